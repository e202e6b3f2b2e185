// The I/O component: every entry point on a format registered at run time
// (a small header and raw rows), BMP files by extension, type number and
// content, the refusals, failed and throwing reads and writes, the four
// attachments, and the imgtool test tool against ImageMagick.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "platform/graphics/image.h"
#include "tests/common/headless_view.h"
#include "tests/common/hostile_child.h"
#include "tests/common/require.h"
#include "tests/common/streammagic.h"
#include "tests/common/testutil.h"

namespace fs = std::filesystem;

namespace test_vizidadio {

namespace {

// ---- The test format: "TSTF", int32 width, int32 height, int32 dpi, then
// rows of blue-green-red bytes, top row first. ----
constexpr TIEFileFormatId kTestType = 90;
// WriterIgnoresFailures writes with the plain Write and never looks at the
// count, as a careless writer would.
enum class Fault { None, ReaderThrows, WriterAborts, WriterThrows, WriterIgnoresFailures };
// TestRead and TestWrite are registered as plain functions and have no object to carry settings,
// so the fault to play reaches them through this variable. Tests set it just before the call under
// test and clear it right after, because building the test files uses the same writer.
Fault gFault = Fault::None;

// Recognises the format by its first four bytes alone. A file cut later still counts as this type,
// so the failure then comes from TestRead.
bool TestTry(TStream& s, TIEFileFormatId) { return StreamStartsWith(s, "TSTF"); }

// Reads the 16-byte header, then the rows. Bad data is reported through pr.Abort() and a return,
// while the ReaderThrows fault leaves by an exception, so both ways a reader can fail are covered.
void TestRead(TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& pr, bool preview) {
  char magic[4];
  int32_t head[3];
  // The reads run left to right and stop at the first failure, so head is used only when all 12 of
  // its bytes have arrived.
  if (s.Read(magic, 4) != 4 || std::memcmp(magic, "TSTF", 4) != 0 || s.Read(head, 12) != 12) {
    pr.Abort();
    return;
  }
  const int32_t w = head[0], h = head[1];
  // The sizes come from the file, so they are bounded before anything is allocated: zero, negative
  // and above 4096 are refused.
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) {
    pr.Abort();
    return;
  }
  // The record is filled before the preview return, which is how the ParamsFrom calls get width,
  // height and resolution.
  p.Width = w;
  p.Height = h;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  // The file holds one resolution, used for both directions.
  p.SetDpiX(head[2]);
  p.SetDpiY(head[2]);
  // A preview ends before the bitmap is touched.
  if (preview) return;
  b->Allocate(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    // The rows go straight into the bitmap given: a cut file leaves it half
    // written, which the component must never show.
    if (y == 1 && gFault == Fault::ReaderThrows) throw std::runtime_error("reader failed");
    // The width is widened to 64 bits before it is multiplied, and a short read counts as failure.
    // A 5-pixel row takes 15 bytes.
    if (s.Read(b->GetScanline(y), int64_t(w) * 3) != int64_t(w) * 3) {
      pr.Abort();
      return;
    }
  }
}

// Writes the layout TestRead expects. Faults strike at row 1, when the header and row 0 are
// already out, so a failed save always has a partly written output to clean up. That needs an
// image at least two rows high.
void TestWrite(TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) {
  // The writer takes 24-bit images and refuses the rest. A grey image can be saved only because
  // the component hands over a converted copy.
  if (b.PixelFormat() != ie24RGB) {
    pr.Abort();
    return;
  }
  const int32_t head[3] = {b.Width(), b.Height(), p.DpiX};
  // IESafeStreamWrite is given pr.Aborting, so a write that fails is recorded there without a
  // check at each call.
  IESafeStreamWrite(s, pr.Aborting, "TSTF", 4);
  IESafeStreamWrite(s, pr.Aborting, head, 12);
  for (int32_t y = 0; y < b.Height(); ++y) {
    if (y == 1 && gFault == Fault::WriterAborts) {
      pr.Abort();
      return;
    }
    if (y == 1 && gFault == Fault::WriterThrows) throw std::runtime_error("writer failed");
    // The returned count is dropped, so a refused write leaves no trace in pr; the component has
    // to notice it by itself.
    if (gFault == Fault::WriterIgnoresFailures) s.Write(b.GetScanline(y), int64_t(b.Width()) * 3);
    else IESafeStreamWrite(s, pr.Aborting, b.GetScanline(y), int64_t(b.Width()) * 3);
  }
}

// A w x h ie24RGB image whose every pixel differs from its neighbours (seed varies it).
void Paint(TIEBitmap& b, int32_t w, int32_t h, int seed) {
  // With seed 1, pixel (0, 0) is (1, 1, 3) and its right neighbour (31, 1, 3). A shifted row or
  // column, or swapped channels, therefore shows up in SamePixels.
  b.Allocate(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      b.SetPixelRGB(x, y, TRGB{uint8_t(x * 30 + seed), uint8_t(y * 40 + seed), uint8_t(x * y + seed * 3)});
}

// Compares size and RGB values. Pixel format and alpha are not compared, so tests that care about
// them check them separately.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  // Equal sizes come first, as the loops use a's bounds to read from b.
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x)
      if (a.GetPixelAsRGB(x, y) != b.GetPixelAsRGB(x, y)) return false;
  return true;
}

// Counts the regular files directly in the folder. The save tests use it to see that no temporary
// file was left beside the target.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Counts the finish notifications and the last progress per cent.
struct Watch {
  int finishes = 0;
  // Stays at -1 when no progress was reported at all, which keeps that case apart from a report of
  // 0.
  int lastPer = -1;
  // The handlers hold a pointer to this Watch, so it has to be alive during the loads and saves it
  // counts.
  void Attach(TVizidAdIO& io) {
    io.OnFinishWork = [this](TObject*) { ++finishes; };
    io.OnProgress = [this](TObject*, int per) { lastPer = per; };
  }
};

// Registers the test format for each test and removes it again, as the format list outlives a
// single test. Each test also gets a temporary folder of its own, and the helpers make files there
// by saving through the component.
class VizidAdIOTest : public ::testing::Test {
protected:
  void SetUp() override {
    gFault = Fault::None;
    // The list takes over the format record. The extension is registered in capitals while the
    // tests save as ".tst", so lookups by name depend on case being ignored.
    IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(kTestType, "Test Bitmap", "TST", false, iedpNone,
                                                        &TestRead, &TestWrite, &TestTry));
    // A fatal failure in SetUp keeps the test body from running without a folder.
    ASSERT_TRUE(dir.ok());
  }
  void TearDown() override {
    IEFileFormatRemove(kTestType);
    gFault = Fault::None;
  }
  // Saves a 5 x 3 test-format file through the component; its image in `image`.
  std::string MakeTestFile(const std::string& name, TIEBitmap& image, int seed = 1, int32_t dpi = 150) {
    // A component of its own makes the file, so the one under test starts without any state from
    // the save.
    TVizidAdIO io;
    Paint(*io.IEBitmap(), 5, 3, seed);
    // Only the horizontal resolution is set, since TestWrite stores DpiX and TestRead uses it for
    // both directions.
    io.Params().SetDpiX(dpi);
    io.SaveToFile(dir.File(name));
    // ASSERT needs a function that returns void, so a failure here is recorded and the path is
    // still returned.
    EXPECT_FALSE(io.Aborting());
    // The image is copied out because the component's own bitmap goes away with it at the return.
    image.Assign(io.IEBitmap());
    return dir.File(name);
  }
  // Like MakeTestFile, but a 6 x 4 BMP at 96 dpi; the size differs from the 5 x 3 of the test
  // format.
  std::string MakeBMP(const std::string& name, TIEBitmap& image, int seed = 2) {
    TVizidAdIO io;
    Paint(*io.IEBitmap(), 6, 4, seed);
    io.Params().SetDpiX(96);
    io.Params().SetDpiY(96);
    io.SaveToFile(dir.File(name));
    EXPECT_FALSE(io.Aborting());
    image.Assign(io.IEBitmap());
    return dir.File(name);
  }
  TempDir dir{"lumaris-io"};
};

// ---- A run-time format through every entry point ----

TEST_F(VizidAdIOTest, RunTimeFormatLoadsThroughEveryEntryPoint) {
  TIEBitmap expected;
  const std::string file = MakeTestFile("a.tst", expected);
  const std::string bytes = ReadFileBytes(file);
  // Makes sure the file really holds the test format before the loads that find it by content rely
  // on that.
  ASSERT_EQ(bytes.substr(0, 4), "TSTF");

  struct Case {
    const char* name;
    std::function<void(TVizidAdIO&)> load;
    std::string fileName;  // what Params.FileName must hold afterwards
  };
  const Case cases[] = {
      {"LoadFromFile", [&](TVizidAdIO& io) { io.LoadFromFile(file); }, file},
      {"LoadFromFileAuto", [&](TVizidAdIO& io) { io.LoadFromFileAuto(file); }, file},
      {"LoadFromFileFormat", [&](TVizidAdIO& io) { io.LoadFromFileFormat(file, kTestType); }, file},
      {"LoadFromStream",
       [&](TVizidAdIO& io) {
         // The stream reads from the memory of bytes, which outlives each call.
         TIEMemStream s(bytes.data(), int64_t(bytes.size()));
         io.LoadFromStream(s);
       },
       ""},
      {"LoadFromStreamFormat",
       [&](TVizidAdIO& io) {
         TIEMemStream s(bytes.data(), int64_t(bytes.size()));
         io.LoadFromStreamFormat(s, kTestType);
       },
       ""},
      {"LoadFromBuffer detect", [&](TVizidAdIO& io) { io.LoadFromBuffer(bytes.data(), int64_t(bytes.size()), 0); },
       ""},
      {"LoadFromBuffer typed",
       [&](TVizidAdIO& io) { io.LoadFromBuffer(bytes.data(), int64_t(bytes.size()), kTestType); }, ""},
  };
  // Each entry point gets a fresh component, so no case can pass on what an earlier one loaded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVizidAdIO io;
    Watch w;
    w.Attach(io);
    // A stale name: loads from a file must replace it with the path, and loads from a stream or
    // buffer must empty it.
    io.Params().FileName = "old";
    c.load(io);
    EXPECT_FALSE(io.Aborting());
    // One notification for each call, even where the component first detects the type and then
    // reads.
    EXPECT_EQ(w.finishes, 1);
    EXPECT_EQ(w.lastPer, 100);
    EXPECT_TRUE(SamePixels(*io.IEBitmap(), expected));
    EXPECT_EQ(io.Params().FileType, kTestType);
    EXPECT_EQ(io.Params().FileName, c.fileName);
    EXPECT_EQ(io.Params().Width, 5);
    EXPECT_EQ(io.Params().DpiX, 150);
  }
}

TEST_F(VizidAdIOTest, RunTimeFormatSavesToFileAndStreamAlike) {
  TVizidAdIO io;
  Watch w;
  w.Attach(io);
  Paint(*io.IEBitmap(), 4, 2, 7);
  io.Params().SetDpiX(72);
  io.SaveToFile(dir.File("b.TST"));  // the extension's case does not matter
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(w.finishes, 1);
  EXPECT_EQ(io.Params().FileType, kTestType);
  EXPECT_EQ(io.Params().FileName, dir.File("b.TST"));

  TMemoryStream ms;
  // Saving to a stream has no file name to record, so this value must come through unchanged.
  io.Params().FileName = "kept";
  io.SaveToStream(ms, kTestType);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(w.finishes, 2);
  // Byte for byte the same output, so the way through a file adds and loses nothing.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size())), ReadFileBytes(dir.File("b.TST")));
  EXPECT_EQ(io.Params().FileName, "kept");
}

TEST_F(VizidAdIOTest, SaveWritesA24BitCopyAndLeavesTheImageAsItWas) {
  TVizidAdIO io;
  TIEBitmap& b = *io.IEBitmap();
  // TestWrite aborts on anything but ie24RGB, so saving this grey image works only through a
  // conversion.
  b.Allocate(3, 2, ie8g);
  // Row 1 becomes 0, 100, 200; the last value is read back below as the grey (200, 200, 200).
  for (int32_t x = 0; x < 3; ++x) b.SetPixelByte(x, 1, uint8_t(x * 100));
  io.SaveToFile(dir.File("g.tst"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(b.PixelFormat(), ie8g);  // the writer got a converted copy
  TVizidAdIO back;
  back.LoadFromFile(dir.File("g.tst"));
  ASSERT_FALSE(back.Aborting());
  EXPECT_EQ(back.IEBitmap()->GetPixelRGB(2, 1), (TRGB{200, 200, 200}));
}

TEST_F(VizidAdIOTest, ParamsOnlyCallsFillTheRecordAndNeverTouchTheImage) {
  TIEBitmap expected;
  // 240 dpi differs from the helper's usual 150, so the value checked has to come from this file.
  const std::string file = MakeTestFile("p.tst", expected, 3, 240);
  const std::string bytes = ReadFileBytes(file);
  const std::function<void(TVizidAdIO&)> calls[] = {
      [&](TVizidAdIO& io) { io.ParamsFromFile(file); },
      [&](TVizidAdIO& io) { io.ParamsFromFileFormat(file, kTestType); },
      [&](TVizidAdIO& io) {
        TIEMemStream s(bytes.data(), int64_t(bytes.size()));
        io.ParamsFromStream(s);
      },
      [&](TVizidAdIO& io) {
        TIEMemStream s(bytes.data(), int64_t(bytes.size()));
        io.ParamsFromStreamFormat(s, kTestType);
      },
      [&](TVizidAdIO& io) { io.ParamsFromBuffer(bytes.data(), int64_t(bytes.size()), 0); },
  };
  int i = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(i++);
    TVizidAdIO io;
    Watch w;
    w.Attach(io);
    // 2 x 2 against the file's 5 x 3: if a call loaded pixels, the size alone would show it.
    Paint(*io.IEBitmap(), 2, 2, 9);
    TIEBitmap before;
    before.Assign(io.IEBitmap());
    call(io);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(w.finishes, 1);
    EXPECT_EQ(io.Params().FileType, kTestType);
    // The record describes the file while the bitmap still holds the old image, so here the two
    // differ on purpose.
    EXPECT_EQ(io.Params().Width, 5);
    EXPECT_EQ(io.Params().Height, 3);
    EXPECT_EQ(io.Params().DpiX, 240);
    EXPECT_TRUE(SamePixels(*io.IEBitmap(), before));
  }
}

// ---- Failed and throwing reads keep the previous image and record ----

TEST_F(VizidAdIOTest, FailedOrThrowingReadKeepsImageAndParams) {
  TIEBitmap image;
  const std::string good = MakeTestFile("good.tst", image);
  const std::string bytes = ReadFileBytes(good);
  const std::string cut = dir.File("cut.tst");
  // The whole file has 16 + 3 * 15 = 61 bytes. Without the last 4, the header and two rows are
  // intact and the third has 11 of its 15 bytes, so the reader fails after it has already written
  // into the bitmap.
  WriteFileBytes(cut, bytes.substr(0, bytes.size() - 4));
  const std::string cutBytes = ReadFileBytes(cut);

  struct Load {
    const char* name;
    // Takes both the path and the bytes, so that file and buffer entry points fit one table; each
    // case uses the one it needs.
    std::function<void(TVizidAdIO&, const std::string&, const std::string&)> run;
  };
  const Load loads[] = {
      {"LoadFromFile", [](TVizidAdIO& io, const std::string& f, const std::string&) { io.LoadFromFile(f); }},
      {"LoadFromFileAuto", [](TVizidAdIO& io, const std::string& f, const std::string&) { io.LoadFromFileAuto(f); }},
      {"LoadFromFileFormat",
       [](TVizidAdIO& io, const std::string& f, const std::string&) { io.LoadFromFileFormat(f, kTestType); }},
      {"LoadFromStream",
       [](TVizidAdIO& io, const std::string&, const std::string& b) {
         TIEMemStream s(b.data(), int64_t(b.size()));
         io.LoadFromStream(s);
       }},
      {"LoadFromBuffer",
       [](TVizidAdIO& io, const std::string&, const std::string& b) {
         io.LoadFromBuffer(b.data(), int64_t(b.size()), kTestType);
       }},
  };
  // Without a fault the cut file makes the reader abort; with ReaderThrows the whole file is read
  // and the exception comes at row 1.
  for (Fault fault : {Fault::None, Fault::ReaderThrows}) {
    for (const Load& l : loads) {
      SCOPED_TRACE(std::string(l.name) + (fault == Fault::None ? " cut" : " throwing"));
      TVizidAdIO io;
      Watch w;
      w.Attach(io);
      Paint(*io.IEBitmap(), 2, 3, 11);
      TIEBitmap before;
      before.Assign(io.IEBitmap());
      // Distinct old values across the record. One taken from the failed file, such as width 5 or
      // 150 dpi, would stand out below.
      io.Params().FileName = "previous.bmp";
      io.Params().FileType = ioBMP;
      io.Params().SetDpiX(33);
      io.Params().Width = 2;
      // The record also owns lists. A marker added here shows that these survive the failure as
      // well as the plain fields.
      io.Params().JPEG_Markers.AddMarker(0xE1, reinterpret_cast<const uint8_t*>("x"), 1);
      gFault = fault;
      if (fault == Fault::None)
        l.run(io, cut, cutBytes);
      else
        l.run(io, good, bytes);
      gFault = Fault::None;
      // The runs are not wrapped in a try, so a reader's exception must have been caught inside
      // the component and turned into Aborting. A writer's exception is passed on instead, as
      // FailedOrThrowingSaveLeavesTheTargetWhole shows.
      EXPECT_TRUE(io.Aborting());
      EXPECT_EQ(w.finishes, 1);
      EXPECT_TRUE(SamePixels(*io.IEBitmap(), before));
      EXPECT_EQ(io.Params().FileName, "previous.bmp");
      EXPECT_EQ(io.Params().FileType, ioBMP);
      EXPECT_EQ(io.Params().DpiX, 33);
      EXPECT_EQ(io.Params().Width, 2);
      EXPECT_EQ(io.Params().JPEG_Markers.Count(), 1);
    }
  }
}

// ---- A failed or throwing write never harms the target ----

TEST_F(VizidAdIOTest, FailedOrThrowingSaveLeavesTheTargetWhole) {
  const std::string target = dir.File("t.tst");
  // A file already stands at the target, so a save that truncated it before the writer had
  // finished would lose these contents.
  WriteFileBytes(target, "previous contents");
  for (Fault fault : {Fault::WriterAborts, Fault::WriterThrows}) {
    SCOPED_TRACE(int(fault));
    TVizidAdIO io;
    Watch w;
    w.Attach(io);
    Paint(*io.IEBitmap(), 3, 3, 5);
    gFault = fault;
    // A writer's exception reaches the caller, after the clean-up.
    if (fault == Fault::WriterThrows) {
      // The state checks after this hold for both faults: Aborting is set and the one finish is
      // sent although the call ends in an exception.
      EXPECT_THROW(io.SaveToFile(target), std::runtime_error);
    }
    else io.SaveToFile(target);
    gFault = Fault::None;
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(w.finishes, 1);
    EXPECT_EQ(ReadFileBytes(target), "previous contents");
    EXPECT_EQ(FilesIn(dir.Path()), 1u);  // no temporary file left
    // The record may take the target's name only after a save that worked.
    EXPECT_NE(io.Params().FileName, target);
  }
}

// A write the file system refuses (here the file-size limit, in a child; a
// full disk or a quota behave alike) fails the save in every writer, also in
// one that ignores the count: the save reports failure with the system's
// text, and the old file stays whole with no temporary file beside it.
TEST_F(VizidAdIOTest, RefusedWriteFailsTheSaveWithTheSystemsReason) {
  const std::string old = "an older file of that name";
  // The text is taken from the system rather than written out, so the comparison does not depend
  // on its wording.
  const std::string reason = std::strerror(EFBIG);
  // The defaults let most rows name just an extension; a fault or an unknown reason is given where
  // it differs.
  struct Case {
    const char* ext;
    Fault fault = Fault::None;
    // PDF pages gather their pixels in a temporary file first, where the
    // limit strikes: the save fails, without the reason.
    bool reasonKnown = true;
  };
  for (const Case& c : {Case{".tst"}, Case{".tst", Fault::WriterIgnoresFailures}, Case{".jpg"}, Case{".png"},
                        Case{".bmp"}, Case{".tif"}, Case{".gif"}, Case{".pcx"}, Case{".tga"}, Case{".ppm"},
                        Case{".psd"}, Case{".pdf", Fault::None, false}}) {
    SCOPED_TRACE(std::string(c.ext) + (c.fault == Fault::None ? "" : " (count ignored)"));
    const std::string target = dir.File(std::string("old") + c.ext);
    WriteFileBytes(target, old);
    // Set before the child starts, so that it holds there too, and cleared in this process
    // afterwards.
    gFault = c.fault;
    // The child's function returns whether the save succeeded. The test expects Refused, an
    // orderly failure, with the exception's text carried back in the note.
    const hostile::TResult r = hostile::Run(
        [&](std::string& note) {
          TVizidAdIO io;
          Watch w;
          w.Attach(io);
          // Noise: no writer packs it into the 16 KB the child may write.
          TIEBitmap& b = *io.IEBitmap();
          // 320 * 240 * 3 = 230400 bytes of pixels against a limit of 16384, so even a packing
          // writer must run into it.
          b.Allocate(320, 240, ie24RGB);
          uint32_t v = 12345;
          for (int32_t y = 0; y < b.Height(); ++y) {
            uint8_t* row = b.GetScanline(y);
            // A linear congruential generator; the unsigned arithmetic wraps by definition. The
            // top byte is used because the low bits of such a generator repeat after short periods
            // and would pack well.
            for (int32_t x = 0; x < b.Width() * 3; ++x) row[x] = uint8_t((v = v * 1103515245u + 12345u) >> 24);
          }
          try {
            io.SaveToFile(target);
          } catch (const std::exception& e) {
            // The exception is kept as text, since its message is what the parent compares with
            // the system's reason.
            note = e.what();
          }
          // A wrong number of finishes is added to the note, so the comparison with the reason
          // fails and shows the count.
          if (w.finishes != 1) note += " (finished " + std::to_string(w.finishes) + " times)";
          return !io.Aborting();
        },
        hostile::TLimits{16384, true});
    gFault = Fault::None;
    EXPECT_EQ(r.outcome, hostile::TOutcome::Refused) << r.Describe();
    if (c.reasonKnown) {
      EXPECT_EQ(r.note, reason);
    }
    EXPECT_TRUE(ReadFileBytes(target) == old);
    EXPECT_EQ(FilesIn(dir.Path()), 1u);  // no temporary file left
    // Removed so that the next extension again starts from an empty folder, where a count of 1
    // means the target alone.
    fs::remove(target);
  }
}

// ---- Refusals: Aborting, one finish, nothing touched ----

TEST_F(VizidAdIOTest, RefusalsSetAbortingFinishOnceAndTouchNothing) {
  const std::string junk = "this is no image at all";
  struct Case {
    const char* name;
    std::function<void(TVizidAdIO&)> call;
    // Null where the call has no target file to look for.
    const char* mustNotExist;  // a file the call must not create
  };
  const Case cases[] = {
      {"load empty name", [](TVizidAdIO& io) { io.LoadFromFile(""); }, nullptr},
      {"load unregistered extension", [&](TVizidAdIO& io) { io.LoadFromFile(dir.File("x.zzz")); }, nullptr},
      {"auto of unknown content",
       [&](TVizidAdIO& io) {
         // Written inside the case, so the file exists and the refusal comes from its content, not
         // from a failed open.
         WriteFileBytes(dir.File("junk.zzz"), junk);
         io.LoadFromFileAuto(dir.File("junk.zzz"));
       },
       nullptr},
      {"load by unknown type", [&](TVizidAdIO& io) { io.LoadFromFileFormat(dir.File("x.bmp"), 77); }, nullptr},
      {"save empty name", [](TVizidAdIO& io) { io.SaveToFile(""); }, nullptr},
      {"save unregistered extension", [&](TVizidAdIO& io) { io.SaveToFile(dir.File("x.zzz")); }, "x.zzz"},
      {"save cursor", [&](TVizidAdIO& io) { io.SaveToFile(dir.File("x.cur")); }, "x.cur"},
      {"save layers", [&](TVizidAdIO& io) { io.SaveToFile(dir.File("x.lyr")); }, "x.lyr"},
      {"save raw pixels to a stream",
       [](TVizidAdIO& io) {
         TMemoryStream ms;
         io.SaveToStream(ms, ioBMPRAW);
         // The refusal has to come before any byte goes out.
         EXPECT_EQ(ms.Size(), 0);
       },
       nullptr},
      {"save to unknown type",
       [](TVizidAdIO& io) {
         TMemoryStream ms;
         io.SaveToStream(ms, 77);
       },
       nullptr},
      {"load nil buffer", [](TVizidAdIO& io) { io.LoadFromBuffer(nullptr, 10, 0); }, nullptr},
      {"load empty buffer", [&](TVizidAdIO& io) { io.LoadFromBuffer(junk.data(), 0, 0); }, nullptr},
      {"params nil buffer", [](TVizidAdIO& io) { io.ParamsFromBuffer(nullptr, 10, 0); }, nullptr},
      {"stream of unknown content",
       [&](TVizidAdIO& io) {
         TIEMemStream s(junk.data(), int64_t(junk.size()));
         io.LoadFromStream(s);
         // Detection reads from the stream, so the position must be set back for a caller who
         // wants to try something else with it.
         EXPECT_EQ(s.Position(), 0);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVizidAdIO io;
    Watch w;
    w.Attach(io);
    Paint(*io.IEBitmap(), 2, 2, 4);
    TIEBitmap before;
    before.Assign(io.IEBitmap());
    // Old values in the record, which a refused call must not clear or replace.
    io.Params().FileName = "previous";
    io.Params().FileType = ioPNG;
    c.call(io);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(w.finishes, 1);
    EXPECT_TRUE(SamePixels(*io.IEBitmap(), before));
    EXPECT_EQ(io.Params().FileName, "previous");
    EXPECT_EQ(io.Params().FileType, ioPNG);
    // A refused save must not leave even an empty file behind.
    if (c.mustNotExist) {
      EXPECT_FALSE(fs::exists(dir.File(c.mustNotExist)));
    }
  }
}

TEST_F(VizidAdIOTest, ParamsOfMissingOrUnknownFileGiveTypeZeroWithoutException) {
  WriteFileBytes(dir.File("junk.bin"), "nothing to see");
  // A path that does not exist, a file of unknown content and an empty name: all three answer
  // alike here.
  for (const std::string& f : {dir.File("missing.bmp"), dir.File("junk.bin"), std::string()}) {
    SCOPED_TRACE(f);
    TVizidAdIO io;
    Watch w;
    w.Attach(io);
    // Set to a known type first, so that ioUnknown afterwards is the call's own answer. A refused
    // load, by contrast, keeps the previous type.
    io.Params().FileType = ioBMP;
    EXPECT_NO_THROW(io.ParamsFromFile(f));
    EXPECT_EQ(io.Params().FileType, ioUnknown);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(w.finishes, 1);
  }
}

TEST_F(VizidAdIOTest, MissingFileRaisesAfterOneFinish) {
  TVizidAdIO io;
  Watch w;
  w.Attach(io);
  // The extension is registered, so the call gets as far as opening the file, and that failure is
  // raised. An empty name or an unknown extension is refused without an exception.
  EXPECT_ANY_THROW(io.LoadFromFile(dir.File("missing.tst")));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(w.finishes, 1);
  Paint(*io.IEBitmap(), 2, 2, 1);
  // The same for a save that cannot create its file. The painted image gives it something to
  // write, and the count goes on from the load's one finish to 2.
  EXPECT_ANY_THROW(io.SaveToFile(dir.Path() + "/no/such/folder/x.tst"));
  EXPECT_EQ(w.finishes, 2);
}

TEST_F(VizidAdIOTest, NamesThatAreNoFilesAreRefusedWithoutWaiting) {
  // The pipe carries the test format's extension, so the name alone gives no ground for refusing
  // it.
  const std::string fifo = dir.File("pipe.tst");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.File("folder.bmp"));
  for (const std::string& name : {fifo, dir.File("folder.bmp")}) {
    SCOPED_TRACE(name);
    TVizidAdIO io;
    Watch w;
    w.Attach(io);
    io.LoadFromFile(name);  // a pipe would block the open until a writer came
    EXPECT_TRUE(io.Aborting());
    io.LoadFromFileAuto(name);
    EXPECT_TRUE(io.Aborting());
    io.LoadFromFileFormat(name, kTestType);
    EXPECT_TRUE(io.Aborting());
    io.ParamsFromFileFormat(name, kTestType);
    EXPECT_EQ(io.Params().FileType, ioUnknown);
    // Three loads and one parameter call, each with its own finish.
    EXPECT_EQ(w.finishes, 4);
  }
}

// A float image read while an image control is attached: the control's
// platform bitmap cannot hold floats, so it gets the 24-bit conversion.
void FloatRead(TStream&, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord&, bool preview) {
  // The size is reported before the preview return and no stream is read; the image is made up
  // from the loops below.
  p.Width = 3;
  p.Height = 2;
  if (preview) return;
  b->Allocate(3, 2, ie32f);
  // The samples run from 0 at (0, 0) to (2 + 3) / 5 = 1 at (2, 1), which must turn into black and
  // white in the 24-bit conversion.
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) b->SetPixelFloat(x, y, float(x + 3 * y) / 5.0f);
}
// Never claims a stream, so this format is reached by its extension and cannot disturb detection
// by content.
bool FloatTry(TStream&, TIEFileFormatId) { return false; }

TEST_F(VizidAdIOTest, ImageControlTakesWhatItsBitmapCanHold) {
  // A null writer is passed, so the format is registered for reading alone.
  IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(kTestType + 1, "Float Bitmap", "FLT", false, iedpNone,
                                                      &FloatRead, nullptr, &FloatTry));
  WriteFileBytes(dir.File("a.flt"), "x");
  TImage control;
  TVizidAdIO io;
  io.SetAttachedTImage(&control);
  io.LoadFromFile(dir.File("a.flt"));
  // Removed before the first ASSERT, so that a failure cannot leave the format registered for
  // later tests.
  IEFileFormatRemove(kTestType + 1);
  ASSERT_FALSE(io.Aborting());
  TBitmap* picture = control.Picture()->Bitmap();
  EXPECT_EQ(picture->Width(), 3);
  EXPECT_EQ(picture->Height(), 2);
  // The component's bitmap wraps the control's, so it too ends up as ie24RGB and not as the ie32f
  // the reader allocated.
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie24RGB);
  EXPECT_EQ(io.IEBitmap()->GetPixelRGB(0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(io.IEBitmap()->GetPixelRGB(2, 1), (TRGB{255, 255, 255}));
}

// ---- BMP: by extension, by type number, by content ----

TEST_F(VizidAdIOTest, BMPDispatchByExtensionTypeAndContent) {
  TIEBitmap image;
  const std::string bmp = MakeBMP("a.bmp", image);
  ASSERT_EQ(ReadFileBytes(bmp).substr(0, 2), "BM");
  // Copies under other names separate the ways of choosing a reader: ".DIB" is a second extension
  // of the same type in capitals, and ".png" names another type altogether.
  fs::copy_file(bmp, dir.File("b.DIB"));
  fs::copy_file(bmp, dir.File("c.png"));  // content wins for the automatic load

  struct Case {
    const char* name;
    std::function<void(TVizidAdIO&)> load;
  };
  const Case cases[] = {
      {"extension", [&](TVizidAdIO& io) { io.LoadFromFile(bmp); }},
      {"capital other extension", [&](TVizidAdIO& io) { io.LoadFromFile(dir.File("b.DIB")); }},
      {"type number", [&](TVizidAdIO& io) { io.LoadFromFileFormat(dir.File("c.png"), ioBMP); }},
      {"content", [&](TVizidAdIO& io) { io.LoadFromFileAuto(dir.File("c.png")); }},
      {"stream",
       [&](TVizidAdIO& io) {
         TFileStream s(bmp, fmOpenRead);
         io.LoadFromStream(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVizidAdIO io;
    Watch w;
    w.Attach(io);
    c.load(io);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(w.finishes, 1);
    // The type is the one whose reader ran, so the copy named c.png must report ioBMP as well.
    EXPECT_EQ(io.Params().FileType, ioBMP);
    EXPECT_EQ(io.Params().DpiX, 96);
    EXPECT_TRUE(SamePixels(*io.IEBitmap(), image));
  }

  // Saving by a capitalised extension and to a stream.
  TVizidAdIO io;
  // Loading first gives the record the file's own settings, so the copies saved next can be
  // compared byte for byte.
  io.LoadFromFile(bmp);
  io.SaveToFile(dir.File("d.BMP"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(ReadFileBytes(dir.File("d.BMP")), ReadFileBytes(bmp));
  TMemoryStream ms;
  io.SaveToStream(ms, ioBMP);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size())), ReadFileBytes(bmp));
  io.ParamsFromFile(dir.File("c.png"));  // extension checked: content and name disagree
  EXPECT_EQ(io.Params().FileType, ioUnknown);
  // Shows that the ioUnknown left by the call before does not stick.
  io.ParamsFromFile(bmp);
  EXPECT_EQ(io.Params().FileType, ioBMP);
  EXPECT_EQ(io.Params().Width, 6);
}

// ---- Attachment ----

TEST_F(VizidAdIOTest, AttachedViewReceivesLoadsAndResolution) {
  TIEBitmap image;
  const std::string bmp = MakeBMP("v.bmp", image);
  // The view is declared before the component and so outlives it; two other tests cover the
  // reverse order and an early end of either one.
  THeadlessView view;
  TVizidAdIO io;
  io.SetAttachedVizidAd(&view);
  EXPECT_EQ(io.AttachedVizidAd(), &view);
  EXPECT_EQ(io.IEBitmap(), view.GetViewIEBitmap());
  // Attaching registers one callback with the view; detaching must bring the count back to 0.
  EXPECT_EQ(view.BitmapChangeEventCount(), 1);
  // Attaching may itself update the view, so the load is measured from here.
  const int updates = view.UpdateCount;
  io.LoadFromFile(bmp);
  ASSERT_FALSE(io.Aborting());
  EXPECT_TRUE(SamePixels(*view.GetViewIEBitmap(), image));
  EXPECT_GT(view.UpdateCount, updates);
  EXPECT_EQ(view.ImageChangeCount, 1);
  EXPECT_EQ(view.DpiX(), 96);
  // Every lock taken during the load has been released; one left over would keep the view from
  // repainting.
  EXPECT_EQ(view.UpdateLockCount(), 0);

  // Background: the view's, and a write leaves it alone.
  view.SetBackground(0x123456);
  io.SetBackground(0x00FF00);
  EXPECT_EQ(io.Background(), TColor(0x123456));
  EXPECT_EQ(view.Background(), TColor(0x123456));

  // The view replaces its image: the component follows it and takes the DPI.
  view.SetDpi(123, 45);
  view.ReplaceImage(std::make_unique<TIEBitmap>(2, 2, ie8g));
  // The callback runs inside ReplaceImage. Without it the component would still point at the
  // bitmap the view has given up.
  EXPECT_EQ(io.IEBitmap(), view.GetViewIEBitmap());
  EXPECT_EQ(io.Params().DpiX, 123);
  EXPECT_EQ(io.Params().DpiY, 45);

  // Detach: an own bitmap, the callback gone.
  io.SetAttachedVizidAd(nullptr);
  EXPECT_EQ(io.AttachedVizidAd(), nullptr);
  EXPECT_EQ(view.BitmapChangeEventCount(), 0);
  EXPECT_NE(io.IEBitmap(), view.GetViewIEBitmap());
  // The same write that was ignored while attached now takes effect, because the background is the
  // component's own again.
  io.SetBackground(0x00FF00);
  EXPECT_EQ(io.Background(), TColor(0x00FF00));
}

TEST_F(VizidAdIOTest, ViewDestroyedThenLoadWorksOnAnOwnBitmap) {
  TIEBitmap image;
  const std::string bmp = MakeBMP("d.bmp", image);
  TVizidAdIO io;
  {
    // The inner scope ends the view first, while the component still refers to it.
    THeadlessView view;
    io.SetAttachedVizidAd(&view);
    io.LoadFromFile(bmp);
  }
  EXPECT_EQ(io.AttachedVizidAd(), nullptr);
  ASSERT_NE(io.IEBitmap(), nullptr);
  // The image went with the view. The component continues with a new empty bitmap, and its pointer
  // is never null.
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());
  io.LoadFromFile(bmp);
  EXPECT_FALSE(io.Aborting());
  EXPECT_TRUE(SamePixels(*io.IEBitmap(), image));
  io.SetBackground(7);
  EXPECT_EQ(io.Background(), TColor(7));
}

TEST_F(VizidAdIOTest, ComponentDestroyedBeforeViewUnregisters) {
  THeadlessView view;
  {
    TVizidAdIO io;
    io.SetAttachedVizidAd(&view);
    EXPECT_EQ(view.BitmapChangeEventCount(), 1);
  }
  // The component's destructor has to withdraw its callback, or the next image change would call
  // into a dead object.
  EXPECT_EQ(view.BitmapChangeEventCount(), 0);
  view.ReplaceImage(std::make_unique<TIEBitmap>(1, 1, ie24RGB));  // calls nothing stale
}

TEST_F(VizidAdIOTest, ImageControlIsWrappedInPlaceUntilItGoesAway) {
  TIEBitmap image;
  const std::string bmp = MakeBMP("i.bmp", image);
  TVizidAdIO io;
  // Held by a pointer so that the test can destroy the control while the component is still
  // attached to it.
  auto control = std::make_unique<TImage>();
  io.SetAttachedTImage(control.get());
  EXPECT_EQ(io.AttachedTImage(), control.get());
  const int changes = control->ChangeCount();
  io.LoadFromFile(bmp);
  ASSERT_FALSE(io.Aborting());
  TBitmap* picture = control->Picture()->Bitmap();
  EXPECT_EQ(picture->Width(), 6);
  EXPECT_EQ(picture->Height(), 4);
  // The control's own platform bitmap is used in place, not a copy, so a load shows up in the
  // control directly.
  EXPECT_EQ(io.GetTBitmap(), picture);
  EXPECT_TRUE(SamePixels(*io.IEBitmap(), image));
  EXPECT_GT(control->ChangeCount(), changes);

  // A failed load leaves the picture as it was.
  const std::string bytes = ReadFileBytes(bmp);
  // A BMP starts with a 14-byte file header and, in the common form, a 40-byte info header, so 40
  // bytes end inside the headers.
  io.LoadFromBuffer(bytes.data(), 40, ioBMP);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(picture->Width(), 6);

  // Attaching a view ends the image-control attachment.
  THeadlessView view;
  // The attachments exclude one another. This checks the change in both directions, and that the
  // view's callback goes when the control takes over.
  io.SetAttachedVizidAd(&view);
  EXPECT_EQ(io.AttachedTImage(), nullptr);
  io.SetAttachedTImage(control.get());
  EXPECT_EQ(io.AttachedVizidAd(), nullptr);
  EXPECT_EQ(view.BitmapChangeEventCount(), 0);

  control.reset();  // the control goes away
  EXPECT_EQ(io.AttachedTImage(), nullptr);
  io.LoadFromFile(bmp);
  EXPECT_FALSE(io.Aborting());
  EXPECT_TRUE(SamePixels(*io.IEBitmap(), image));
}

TEST_F(VizidAdIOTest, CallersBitmapStaysTheCallers) {
  TIEBitmap image;
  const std::string bmp = MakeBMP("c.bmp", image);
  // Declared outside the block so that it outlives the component, which must neither free nor
  // clear it.
  TIEBitmap mine;
  {
    auto io = TVizidAdIO::CreateFromIEBitmap(&mine);
    EXPECT_EQ(io->IEBitmap(), &mine);
    io->LoadFromFile(bmp);
    EXPECT_FALSE(io->Aborting());
  }
  EXPECT_TRUE(SamePixels(mine, image));

  // A view attached, then a caller's bitmap: the view is let go.
  THeadlessView view;
  TVizidAdIO io;
  io.SetAttachedVizidAd(&view);
  io.SetAttachedTIEBitmap(nullptr);  // nil while attached: nothing changes
  EXPECT_EQ(io.AttachedVizidAd(), &view);
  io.SetAttachedTIEBitmap(&mine);
  EXPECT_EQ(io.AttachedVizidAd(), nullptr);
  EXPECT_EQ(view.BitmapChangeEventCount(), 0);
  EXPECT_EQ(io.IEBitmap(), &mine);
  io.SetAttachedTIEBitmap(nullptr);  // back to an own bitmap
  EXPECT_NE(io.IEBitmap(), &mine);
  // Letting go of the caller's bitmap leaves its pixels as they were.
  EXPECT_TRUE(SamePixels(mine, image));
}

TEST_F(VizidAdIOTest, ViewWithoutAnImageIsFollowedThroughAnOwnBitmap) {
  THeadlessMView mview;  // no item selected: no image
  TVizidAdIO io;
  io.SetAttachedVizidAd(&mview);
  ASSERT_NE(io.IEBitmap(), nullptr);
  mview.InsertImage(0);  // a change round while there is still no image
  ASSERT_NE(io.IEBitmap(), nullptr);
  TIEBitmap image;
  io.LoadFromFile(MakeBMP("m.bmp", image));
  EXPECT_FALSE(io.Aborting());
  // The new item goes in at index 1, behind the selected one, so item 0 keeps its index. The
  // change round that the insertion sets off lets the component pick up the selected image.
  mview.SetSelectedImage(0);
  mview.InsertImage(1);  // now the selected item's image is followed
  EXPECT_EQ(io.IEBitmap(), mview.GetIEBitmap(0));
}

TEST_F(VizidAdIOTest, WorkOffTheGuiThreadReachesTheViewOnlyThroughPostedCalls) {
  TIEBitmap image;
  const std::string bytes = ReadFileBytes(MakeBMP("w.bmp", image));
  THeadlessView view;
  int viewFinishes = 0, viewPer = -1;
  // These are the view's own handlers. They must be called with the view as sender, and on the GUI
  // thread.
  view.SetOnFinishWork([&](TObject* s) {
    EXPECT_EQ(s, &view);
    ++viewFinishes;
  });
  view.SetOnProgress([&](TObject*, int per) { viewPer = per; });
  TVizidAdIO io;
  Watch w;
  w.Attach(io);
  io.SetAttachedVizidAd(&view);
  view.SetDpi(10, 10);
  // Delivers what attaching and SetDpi may have posted, so that the counts below change through
  // the load alone.
  RunPostedCalls();
  const int updates = view.UpdateCount;
  std::thread worker([&] { io.LoadFromBuffer(bytes.data(), int64_t(bytes.size()), 0); });
  // After the join the worker's results can be read here without a lock.
  worker.join();
  EXPECT_FALSE(io.Aborting());
  // The pixels are already in the view's bitmap at this point; what waits is the view's reaction
  // to them.
  EXPECT_TRUE(SamePixels(*view.GetViewIEBitmap(), image));
  // Nothing of the view ran on the worker: update, image change, resolution,
  // progress and finish wait for the GUI thread.
  EXPECT_EQ(view.UpdateCount, updates);
  EXPECT_EQ(view.ImageChangeCount, 0);
  EXPECT_EQ(view.DpiX(), 10);
  // The component's own finish handler is held back too, and does not run on the worker.
  EXPECT_EQ(w.finishes, 0);
  RunPostedCalls();
  EXPECT_GT(view.UpdateCount, updates);
  EXPECT_EQ(view.ImageChangeCount, 1);
  EXPECT_EQ(view.DpiX(), 96);
  EXPECT_EQ(viewFinishes, 1);
  EXPECT_EQ(viewPer, 100);
}

TEST_F(VizidAdIOTest, PostedCallsForAViewThatWentAwayAreDropped) {
  TIEBitmap image;
  const std::string bytes = ReadFileBytes(MakeBMP("x.bmp", image));
  TVizidAdIO io;
  {
    // The view dies with the worker's calls still queued, so they come up for delivery when their
    // target is gone.
    THeadlessView view;
    view.SetOnFinishWork([](TObject*) { ADD_FAILURE() << "finish reached a destroyed view"; });
    io.SetAttachedVizidAd(&view);
    std::thread worker([&] { io.LoadFromBuffer(bytes.data(), int64_t(bytes.size()), 0); });
    worker.join();
  }
  RunPostedCalls();
  EXPECT_EQ(io.AttachedVizidAd(), nullptr);
}

TEST_F(VizidAdIOTest, ThrowingFinishHandlerReachesTheCallerOnce) {
  TVizidAdIO io;
  int calls = 0;
  io.OnFinishWork = [&](TObject*) {
    ++calls;
    throw std::runtime_error("handler");
  };
  // An empty name is refused without an exception, so the one caught here can only be the
  // handler's. The count of 1 shows that the clean-up did not call the handler a second time.
  EXPECT_THROW(io.LoadFromFile(""), std::runtime_error);
  EXPECT_EQ(calls, 1);
  // An exception already on its way wins over the handler's.
  EXPECT_THROW(io.LoadFromFile(dir.File("missing.bmp")), EFOpenError);
  // The handler ran for this call as well, though its exception gave way to the open error.
  EXPECT_EQ(calls, 2);
}

TEST(VizidAdIOMask, MaskBecomesTheAlphaPlane) {
  // Both mask depths: a 1-bit mask has to be widened to the range of alpha, while an 8-bit one
  // keeps its values.
  for (int bpp : {1, 8}) {
    SCOPED_TRACE(bpp);
    TIEBitmap b(4, 3, ie24RGB);
    auto mask = std::make_unique<TIEMask>();
    ASSERT_TRUE(mask->AllocateBits(4, 3, bpp));
    mask->Fill(0);
    // The 8-bit value 77 must arrive as 77, and a set bit must become 255, not 1.
    mask->SetPixel(1, 0, bpp == 8 ? 77 : 1);
    mask->SetPixel(3, 2, 255);
    // The mask is passed as a reference to its owning pointer, and the call takes it over: the
    // pointer is null afterwards.
    TVizidAdIO::MaskToAlpha(b, mask);
    EXPECT_EQ(mask, nullptr);
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.GetAlpha(1, 0), bpp == 8 ? 77 : 255);
    EXPECT_EQ(b.GetAlpha(3, 2), 255);
    EXPECT_EQ(b.GetAlpha(0, 0), 0);
    // Full marks an alpha plane that is opaque throughout, which is not so here, as (0, 0) is
    // transparent.
    EXPECT_FALSE(b.GetAlphaChannel()->Full);
  }
  TIEBitmap b(2, 2, ie24RGB);
  // With no mask the bitmap must stay without an alpha plane rather than get an opaque one.
  std::unique_ptr<TIEMask> none;
  TVizidAdIO::MaskToAlpha(b, none);
  EXPECT_FALSE(b.HasAlphaChannel());
}

// ---- imgtool ----

std::string ToolPath() { return std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool"; }

// Runs imgtool through the shell and returns its exit status, or -1 when it could not be started
// or was ended by a signal. A crash therefore never looks like the status 1 of an orderly failure.
// Callers quote the paths themselves.
int RunTool(const std::string& args, std::string* out = nullptr) {
  std::string text;
  FILE* p = ::popen((ToolPath() + " " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The output has been read to its end first; closing the pipe earlier could end the tool while
  // it was still writing.
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pixel bytes of a PAM file, with its header's WIDTH, HEIGHT and TUPLTYPE.
struct Pam {
  int w = 0, h = 0;
  std::string tupl, pixels;
};
// Returns an empty Pam when the file does not start with P7 or has no end of header, so the size
// checks in the tests fail instead of this reader.
Pam ReadPam(const std::string& path) {
  Pam p;
  const std::string s = ReadFileBytes(path);
  const size_t end = s.find("ENDHDR\n");
  // rfind with position 0 looks at the very start and nowhere else, so it tests for a prefix.
  if (s.rfind("P7\n", 0) != 0 || end == std::string::npos) return p;
  std::istringstream head(s.substr(3, end - 3));
  std::string key;
  // The header is pairs of a key and a value. For keys not wanted here, such as DEPTH and MAXVAL,
  // the last branch reads the value away so that the next round starts at a key again.
  while (head >> key) {
    if (key == "WIDTH") head >> p.w;
    else if (key == "HEIGHT") head >> p.h;
    else if (key == "TUPLTYPE") head >> p.tupl;
    else head >> key;
  }
  // "ENDHDR" and its line break are 7 bytes, and the pixels follow directly.
  p.pixels = s.substr(end + 7);
  return p;
}

TEST_F(VizidAdIOTest, ImgtoolInfoConvertDumpAndExitStatus) {
  if (!fs::exists(ToolPath())) LUMARIS_MISSING() << "imgtool not built";
  TIEBitmap image;
  const std::string bmp = MakeBMP("t.bmp", image);
  std::string out;
  ASSERT_EQ(RunTool("info '" + bmp + "'", &out), 0);
  for (const char* line : {"FileType=5\n", "Width=6\n", "Height=4\n", "BitsPerSample=8\n", "SamplesPerPixel=3\n",
                           "DpiX=96\n", "DpiY=96\n", "PixelFormat=ie24RGB\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  ASSERT_EQ(RunTool("info --params-only '" + bmp + "'", &out), 0);
  EXPECT_NE(out.find("Width=6\n"), std::string::npos);
  ASSERT_EQ(RunTool("info '" + bmp + "' BMP_ReadAlpha=1", &out), 0);
  EXPECT_NE(out.find("HasAlpha=0\n"), std::string::npos);  // a 24-bit file has none to read

  // convert sets fields by name; info reads them back.
  ASSERT_EQ(RunTool("convert '" + bmp + "' '" + dir.File("u.bmp") + "' DpiX=200 DpiY=50"), 0);
  ASSERT_EQ(RunTool("info '" + dir.File("u.bmp") + "'", &out), 0);
  EXPECT_NE(out.find("DpiX=200\n"), std::string::npos);
  EXPECT_NE(out.find("DpiY=50\n"), std::string::npos);

  // dump: 8-bit RGB plus an opaque alpha, top row first.
  ASSERT_EQ(RunTool("dump '" + bmp + "' '" + dir.File("t.pam") + "'"), 0);
  const Pam pam = ReadPam(dir.File("t.pam"));
  EXPECT_EQ(pam.tupl, "RGB_ALPHA");
  ASSERT_EQ(pam.w, 6);
  ASSERT_EQ(pam.h, 4);
  // 6 x 4 pixels of 4 bytes make 96. This is an ASSERT because the indexing below relies on it.
  ASSERT_EQ(pam.pixels.size(), 6u * 4u * 4u);
  // The last pixel of the top row starts at byte 5 * 4 = 20. A dump with the bottom row first or
  // with red and blue swapped would give other values there.
  const TRGB corner = image.GetPixelRGB(5, 0);
  EXPECT_EQ(uint8_t(pam.pixels[5 * 4 + 0]), corner.r);
  EXPECT_EQ(uint8_t(pam.pixels[5 * 4 + 2]), corner.b);
  EXPECT_EQ(uint8_t(pam.pixels[5 * 4 + 3]), 255);

  // Exit status 1: cut, missing, unknown, unwritable, bad arguments.
  const std::string bytes = ReadFileBytes(bmp);
  // A 24-bit row of 6 pixels is 18 bytes, padded to 20, so the cut takes half of the last stored
  // row and leaves the headers whole.
  WriteFileBytes(dir.File("cut.bmp"), bytes.substr(0, bytes.size() - 10));
  WriteFileBytes(dir.File("junk.bmp"), "not an image");
  EXPECT_EQ(RunTool("info '" + dir.File("cut.bmp") + "'"), 1);
  EXPECT_EQ(RunTool("dump '" + dir.File("cut.bmp") + "' '" + dir.File("cut.pam") + "'"), 1);
  // A failed dump leaves no output file that could be taken for a result.
  EXPECT_FALSE(fs::exists(dir.File("cut.pam")));
  EXPECT_EQ(RunTool("info '" + dir.File("missing.bmp") + "'"), 1);
  EXPECT_EQ(RunTool("info '" + dir.File("junk.bmp") + "'"), 1);
  EXPECT_EQ(RunTool("info --params-only '" + dir.File("junk.bmp") + "'"), 1);
  EXPECT_EQ(RunTool("convert '" + bmp + "' '" + dir.File("no/such/x.bmp") + "'"), 1);
  EXPECT_EQ(RunTool("convert '" + bmp + "' '" + dir.File("x.cur") + "'"), 1);
  EXPECT_EQ(RunTool("convert '" + bmp + "' '" + dir.File("x.bmp") + "' NoSuchField=1"), 1);
  EXPECT_EQ(RunTool("convert '" + bmp + "' '" + dir.File("x.bmp") + "' DpiX=lots"), 1);
  EXPECT_EQ(RunTool("dump '" + bmp + "' '" + dir.File("y.pam") + "' BMP_ReadAlpha=maybe"), 1);
  EXPECT_EQ(RunTool("frobnicate"), 1);
  EXPECT_EQ(RunTool(""), 1);

  // replay: every file, whatever it holds, ends in status 0.
  ASSERT_EQ(RunTool("replay '" + dir.Path() + "'", &out), 0);
  EXPECT_NE(out.find("t.bmp: load=1 type=5"), std::string::npos) << out;
  EXPECT_NE(out.find("cut.bmp: load=0"), std::string::npos) << out;
}

TEST_F(VizidAdIOTest, ImgtoolDumpEqualsImageMagick) {
  if (!fs::exists(ToolPath())) LUMARIS_MISSING() << "imgtool not built";
  if (!HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "ImageMagick missing";
  struct Case {
    const char* name;
    const char* make;
    // Appended straight to the command, so a value that is not empty starts with a space.
    const char* options;  // reading options given to imgtool
  };
  const Case cases[] = {
      {"rgb24.bmp", "-size 13x7 gradient:red-blue -depth 8 bmp3:", ""},
      {"pal8.bmp", "-size 9x5 plasma:fractal -seed 3 -colors 16 -type palette bmp3:", ""},
      {"gray.bmp", "-size 11x3 gradient:black-white -type grayscale bmp3:", ""},
      {"rgba32.bmp", "-size 5x4 gradient:none-red -depth 8 bmp:", " BMP_ReadAlpha=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.File(c.name);
    // Each make string ends in a format prefix such as "bmp3:", and the quoted path is joined to
    // it without a space, so the shell passes both on as one argument.
    ASSERT_EQ(std::system(("/usr/bin/convert " + std::string(c.make) + "'" + in + "' 2>/dev/null").c_str()), 0);
    const std::string ours = in + ".ours.pam", ref = in + ".ref.pam";
    // The reference gets an alpha channel and 8 bits a sample in any case, which matches the RGB
    // and alpha that imgtool dumps.
    ASSERT_EQ(std::system(("/usr/bin/convert '" + in + "' -alpha on -depth 8 '" + ref + "' 2>/dev/null").c_str()), 0);
    ASSERT_EQ(RunTool("dump '" + in + "' '" + ours + "'" + c.options), 0);
    const Pam a = ReadPam(ours), b = ReadPam(ref);
    EXPECT_EQ(a.w, b.w);
    EXPECT_EQ(a.h, b.h);
    EXPECT_EQ(a.pixels, b.pixels);
  }
}


// "imgtool resample" takes the filter names a user types, in any case and
// with or without "rf"; an unknown one fails with the list of filters, as
// does the usage.
TEST_F(VizidAdIOTest, ImgtoolResampleFilterNames) {
  if (!fs::exists(ToolPath())) LUMARIS_MISSING() << "imgtool not built";
  TIEBitmap image;
  const std::string bmp = MakeBMP("r.bmp", image);
  const std::string out = dir.File("r.png");
  for (const char* name : {"lanczos3", "Bicubic", "rfNearest", "fast-linear", "BILINEAR"}) {
    SCOPED_TRACE(name);
    // Removed first, so that the size check cannot pass on the file of the name before.
    fs::remove(out);
    ASSERT_EQ(RunTool("resample '" + bmp + "' '" + out + "' 12 9 " + name), 0);
    std::string info;
    ASSERT_EQ(RunTool("info '" + out + "'", &info), 0);
    EXPECT_NE(info.find("Width=12\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height=9\n"), std::string::npos) << info;
  }
  // Runs a call that must fail with status 1 and returns its error text. The order of the
  // redirections matters: errors go to the pipe first, and only then is normal output sent to
  // /dev/null.
  auto errors = [](const std::string& args) {
    std::string text;
    FILE* p = ::popen((ToolPath() + " " + args + " 2>&1 >/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = p ? ::pclose(p) : -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << args;
    return text;
  };
  const std::string unknown = errors("resample '" + bmp + "' '" + out + "' 12 9 sinc");
  EXPECT_NE(unknown.find("unknown filter 'sinc'"), std::string::npos) << unknown;
  const std::string usage = errors("resample");
  // Both texts must name the filters, so a user sees the choices after a wrong name as well as
  // after a call without arguments.
  for (const std::string& text : {unknown, usage})
    for (const char* name : {"lanczos3", "bicubic", "bilinear", "nearest", "fastlinear"})
      EXPECT_NE(text.find(name), std::string::npos) << name << " in\n" << text;
}

}  // namespace

}  // namespace test_vizidadio
