// The I/O unit's remaining operations: acquisition glue, text export, the
// frame counts of multi-image files, the parameters dialog, and the unit's
// start-up and shut-down of its globals.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iecmyk.h"
#include "core/iefilebuffer.h"
#include "core/ieprogress.h"
#include "core/iequantizer.h"
#include "core/iestreams.h"
#include "io/iefileformats.h"
#include "io/ieiounit.h"
#include "io/iepreviews.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "platform/base/exceptions.h"
#include "platform/base/stream.h"
#include "platform/devices/twain.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/sanetest.h"
#include "tests/common/testutil.h"

namespace fs = std::filesystem;

namespace {

// FNV-1a over the rows' pixel bytes, size and format.
uint64_t Checksum(TIEBitmap& b) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  mix(uint8_t(b.PixelFormat()));
  // Only the low byte of each dimension enters the hash, so widths of 4 and 260 mix alike. The
  // images in these tests are at most 10 pixels wide, so for them every change of size counts.
  mix(uint8_t(b.Width()));
  mix(uint8_t(b.Height()));
  // Whole bytes per row, rounded up, without the row's alignment padding, whose content no test
  // sets: 5 pixels of 24 bits give (120 + 7) / 8 = 15, and 6 pixels of 1 bit give 13 / 8 = 1.
  const int64_t bytes = (int64_t(b.Width()) * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int64_t x = 0; x < bytes; ++x) mix(row[x]);
  }
  return h;
}

// Allocates the bitmap anew and fills it with a pattern that differs between neighbouring bytes
// and rows, so a shifted, swapped or lost row changes the checksum. It writes the same bytes that
// Checksum reads: byte 2 of row 1 is 2 * 37 + 11 + 5 = 90.
void Paint(TIEBitmap& b, int32_t w, int32_t h, TIEPixelFormat f) {
  b.Allocate(w, h, f);
  const int64_t bytes = (int64_t(w) * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.GetScanline(y);
    for (int64_t x = 0; x < bytes; ++x) row[x] = uint8_t(x * 37 + y * 11 + 5);
  }
}

// ---------------------------------------------------------------------------
// Acquisition

class TBusyIO : public TVizidAdIO {
public:
  // Sets the busy flag directly, since no acquisition can be kept running here. The flag stays set
  // until ResetAcquireState clears it.
  void SetBusy() { fAcquireBusy.store(true); }
};

// Each failed acquisition must return false, notify once, leave Aborting set and keep the attached
// image as it was. The log files show which path was really tried, because the return value is the
// same for all of them.
TEST(IOAcquire, UnavailableSessionsGiveFalseAndOneFinish) {
  TempDir dir;
  const std::string log = dir.File("debug.log");
  WriteFileBytes(log, "");
  SetIEDebugLogFileName(log);
  const std::string twainLog = dir.File("twain.log");
  SetIETWainLogFileName(twainLog);
  // No source manager can be loaded here, and SANE lists no scanner.
  SetTwainSourceManagerLoader([]() -> TTwainLibrary* { return nullptr; });
  TSaneTestConfig noScanner(0);
  TIEBitmap image;
  Paint(image, 5, 4, ie24RGB);
  const uint64_t before = Checksum(image);
  TBusyIO io;
  io.SetAttachedTIEBitmap(&image);
  int finishes = 0;
  io.OnFinishWork = [&finishes](TObject*) { ++finishes; };
  // The selectors run against one component, so each pass also shows that the failure before it
  // left no busy state behind. The counter is cleared per pass to tie the single finish to its own
  // call.
  for (uint8_t api : {uint8_t(2), uint8_t(0), uint8_t(1), uint8_t(9)}) {
    SCOPED_TRACE(int(api));
    finishes = 0;
    EXPECT_FALSE(io.Acquire(api));
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(Checksum(image), before);
  }
  const std::string lines = ReadFileBytes(log);
  EXPECT_NE(ReadFileBytes(twainLog).find("IETW_Acquire"), std::string::npos);
  // No acquisition device here: the WIA transfer finds no image item.
  EXPECT_NE(lines.find("TIEWia.Transfer: no image item"), std::string::npos);

  // Busy: refused at once (no session is even tried) until ResetAcquireState.
  WriteFileBytes(twainLog, "");
  // The TWAIN log was emptied just before, so anything found in it later comes from the calls
  // below.
  io.SetBusy();
  finishes = 0;
  EXPECT_FALSE(io.Acquire(0));
  EXPECT_FALSE(io.Acquire(0));
  // A refused call still owes its caller a finish, so two refusals give two notifications.
  EXPECT_EQ(finishes, 2);
  // The empty log is what tells a refusal from a failed session, as both return false.
  EXPECT_EQ(ReadFileBytes(twainLog), "");
  io.ResetAcquireState();
  // The result is false again, but now the session is tried, which the new log entry proves.
  EXPECT_FALSE(io.Acquire(0));
  EXPECT_NE(ReadFileBytes(twainLog).find("IETW_Acquire"), std::string::npos);
  // The loader and both log names are global settings and would otherwise carry over into later
  // tests, with the logs pointing into a deleted folder.
  SetTwainSourceManagerLoader(nullptr);
  SetIETWainLogFileName(std::string());
  SetIEDebugLogFileName(std::string());
}

// In async mode the return value only says that the call was queued. The failure shows up after
// WaitThreads, in Aborting. The counter is atomic because the finish handler runs on the worker.
TEST(IOAcquire, QueuedInTheBackground) {
  TIEBitmap image;
  Paint(image, 3, 3, ie24RGB);
  TVizidAdIO io;
  io.SetAttachedTIEBitmap(&image);
  io.SetAsyncMode(true);
  std::atomic<int> finishes{0};
  io.OnFinishWork = [&finishes](TObject*) { ++finishes; };
  EXPECT_TRUE(io.Acquire(2));  // queued
  io.WaitThreads(false);
  EXPECT_EQ(finishes.load(), 1);
  EXPECT_TRUE(io.Aborting());
}

// OnAcquireBitmap decides what happens to a received image. If it reports the image as handled,
// the component touches neither the view nor the out pointer. Otherwise the pixels replace the
// view's image, the view is updated once and out points to the component's own parameters.
TEST(IOAcquire, ReceivedImagesReplaceTheWorkingBitmap) {
  THeadlessView view;
  TVizidAdIO io;
  io.SetAttachedVizidAd(&view);
  Paint(*view.GetViewIEBitmap(), 2, 2, ie24RGB);
  const uint64_t old = Checksum(*view.GetViewIEBitmap());
  TIEBitmap scan;
  Paint(scan, 7, 5, ie8g);
  const uint64_t scanned = Checksum(scan);

  bool handle = true;
  // The lambda reads handle by reference, so changing the variable below switches the answer
  // without attaching a new handler.
  io.OnAcquireBitmap = [&handle](TObject*, TIEBitmap*, bool& handled) { handled = handle; };
  TIOParamsVals* out = nullptr;
  const int updates = view.UpdateCount;
  io.ReceiveAcquiredBitmap(&scan, out);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Checksum(*view.GetViewIEBitmap()), old);
  EXPECT_EQ(view.UpdateCount, updates);

  handle = false;
  io.ReceiveAcquiredBitmap(&scan, out);
  EXPECT_EQ(out, &io.Params());
  EXPECT_EQ(Checksum(*view.GetViewIEBitmap()), scanned);
  EXPECT_EQ(Checksum(scan), scanned);  // the caller's image is intact
  EXPECT_EQ(view.UpdateCount, updates + 1);
}

// ---------------------------------------------------------------------------
// Text export through a run-time format that encodes to fixed bytes

constexpr TIEFileFormatId kTextType = 93;
// The writer is registered as a plain function pointer and cannot capture anything, so the tests
// hand it its bytes and its failure switch through these globals.
std::string gEncoded;
bool gEncodeFails = false;

void FixedWrite(TStream& s, TIEBitmap&, TIOParamsVals&, TIOProgressRecord& pr) {
  // Stops before the first byte, so a failed encoding produces no output at all.
  if (gEncodeFails) return pr.Abort();
  IESafeStreamWrite(s, pr.Aborting, gEncoded.data(), int64_t(gEncoded.size()));
}
void NoRead(TStream&, TIEBitmap*, TIOParamsVals&, TIOProgressRecord& pr, bool) { pr.Abort(); }
// Never claims a stream, so detection by content cannot choose this format. It is reached only
// through its id.
bool NoTry(TStream&, TIEFileFormatId) { return false; }

// Saves through a format whose output is known in advance, so the expected text depends only on
// the text export. The image's pixels matter just for ASCII art, which gives the tests their gray
// ramp.
class IOSaveToText : public ::testing::Test {
protected:
  TempDir dir;
  TIEBitmap image;
  std::unique_ptr<TVizidAdIO> io;
  int finishes = 0;
  void SetUp() override {
    IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(kTextType, "Fixed Bytes", "FXB", false, iedpNone, &NoRead,
                                                        &FixedWrite, &NoTry));
    gEncodeFails = false;
    Paint(image, 4, 3, ie24RGB);
    io = TVizidAdIO::CreateFromIEBitmap(&image);
    io->OnFinishWork = [this](TObject*) { ++finishes; };
  }
  // A leftover entry would also be counted by the start-up test, which expects the same number of
  // formats after the table has been torn down and built again.
  void TearDown() override { IEFileFormatRemove(kTextType); }
  // Saves and returns what the file then holds. The component is not in async mode, so the finish
  // can be checked right after the call. After a failed save the result is the file's earlier
  // content.
  std::string Save(const std::string& name, uint8_t format) {
    finishes = 0;
    io->SaveToText(dir.File(name), kTextType, format);
    EXPECT_EQ(finishes, 1);
    return ReadFileBytes(dir.File(name));
  }
};

// Format 0 writes a Pascal constant named after the file, format 1 a plain hex list under a size
// line. The single-byte cases pin down that no comma follows the last value.
TEST_F(IOSaveToText, ThreeBytesAsConstantAndHexList) {
  gEncoded = std::string("\x01\xAB\xFF", 3);
  EXPECT_EQ(Save("logo.bin", 0),
            "const\r\n"
            "  logo_bin_Size = 3;\r\n"
            "  logo_bin : array [0..logo_bin_Size-1] of byte = (\r\n"
            "    $01,$AB,$FF);\r\n");
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().FileName, dir.File("logo.bin"));
  EXPECT_EQ(Save("logo.h", 1), "\\\\ Size=3\r\n0x01,0xAB,0xFF\r\n");
  gEncoded = "\x7F";
  EXPECT_EQ(Save("one", 0), "const\r\n  one_Size = 1;\r\n  one : array [0..one_Size-1] of byte = (\r\n    $7F);\r\n");
  EXPECT_EQ(Save("one.h", 1), "\\\\ Size=1\r\n0x7F\r\n");
}

TEST_F(IOSaveToText, ThousandBytesReadBackByAnIndependentParser) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is needed";
  gEncoded.clear();
  // The factor 7919 is odd, so the low byte runs through all 256 values before it repeats, and
  // 1000 bytes hold each value at least three times. The sequence starts with 13, then 7932 & 255
  // = 252.
  for (int i = 0; i < 1000; ++i) gEncoded += char((i * 7919 + 13) & 255);
  std::string hex;
  // The loop variable is unsigned because a negative char would be widened to an int and print as
  // eight digits, too many for t.
  for (unsigned char c : gEncoded) {
    char t[3];
    std::snprintf(t, sizeof t, "%02x", c);
    hex += t;
  }
  struct TCase {
    uint8_t format;
    const char* script;
  };
  const TCase cases[] = {
      {0, "import re,sys; t=open(sys.argv[1],'rb').read().decode('ascii'); lines=t.split('\\r\\n');"
          "assert lines[0]=='const' and lines[1]=='  big_pas_Size = 1000;';"
          "assert all(len(l)<=80 for l in lines);"
          "print(bytes(int(x,16) for x in re.findall(r'\\$([0-9A-F]{2})', '\\n'.join(lines[3:]))).hex())"},
      {1, "import re,sys; t=open(sys.argv[1],'rb').read().decode('ascii'); lines=t.split('\\r\\n');"
          "assert lines[0]=='\\\\\\\\ Size=1000';"
          "print(bytes(int(x,16) for x in re.findall(r'0x([0-9A-Fa-f]{2})', '\\n'.join(lines[1:]))).hex())"},
  };
  // Each script checks the header before it prints the bytes it parsed as hex. A failed assert
  // ends it without that output, so the comparison with hex fails as well.
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.format));
    Save("big.pas", c.format);
    EXPECT_FALSE(io->Aborting());
    const std::string got =
        TrimLineEnds(CaptureOutput("/usr/bin/python3 -c " + ShellQuote(c.script) + " " + ShellQuote(dir.File("big.pas"))));
    EXPECT_EQ(got, hex);
  }
}

TEST_F(IOSaveToText, Base64LinesDecodeToTheEncodedImage) {
  if (!HaveTool("base64")) LUMARIS_MISSING() << "base64 is needed";
  gEncoded.clear();
  for (int i = 0; i < 500; ++i) gEncoded += char((i * 31 + 7) & 255);
  const std::string text = Save("b64.txt", 2);
  EXPECT_FALSE(io->Aborting());
  size_t at = 0, lines = 0;
  // Walks the text line by line. Every line, the last one included, must end in a carriage return
  // and line feed, or the search fails the test.
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at, 76u);
    if (end - at < 76) {
      EXPECT_EQ(end + 2, text.size());  // only the last line is shorter
    }
    at = end + 2;
    ++lines;
  }
  // 500 bytes make 167 groups of four characters, 668 in all, which fill 8 lines of 76 and leave
  // 60 for a ninth. The formula gives (666 + 3) / 76 + 1 = 9.
  EXPECT_EQ(lines, (500 * 4 / 3 + 3) / 76 + 1);
  // The carriage returns are removed first because the decoder skips line feeds only.
  EXPECT_EQ(CaptureOutput("tr -d '\\r' < " + ShellQuote(dir.File("b64.txt")) + " | base64 -d"), gEncoded);
}

TEST_F(IOSaveToText, AsciiArtOfBlackAndWhite) {
  image.Allocate(2, 1, ie24RGB);
  image.GetRGBRow(0)[0] = TRGB{0, 0, 0};
  image.GetRGBRow(0)[1] = TRGB{255, 255, 255};
  // Black gives the first character of the ramp and white the last, the byte 8D. The explicit
  // length counts that byte and the line end.
  EXPECT_EQ(Save("art.txt", 3), std::string("W\x8D\r\n", 4));
  // A ramp of grays uses the ten characters in order.
  image.Allocate(10, 1, ie24RGB);
  for (int i = 0; i < 10; ++i) {
    // The division rounds down, so 1 is added to lie just above the exact fraction: for i = 1, 255
    // / 9 is 28.33, cut to 28, and 29 is used. For i = 9 the sum would be 256 and wrap to 0,
    // black, hence the separate 255.
    const uint8_t v = uint8_t(i == 9 ? 255 : i * 255 / 9 + 1);
    image.GetRGBRow(0)[i] = TRGB{v, v, v};
  }
  EXPECT_EQ(Save("ramp.txt", 3), std::string("W@#*+:., \x8D\r\n", 12));
}

// Covers failures before, during and after encoding. In each case the existing file, the
// remembered file name and the folder's content must stay as they were, while Aborting reports the
// failure.
TEST_F(IOSaveToText, FailuresLeaveTheOldFileWhole) {
  struct TCase {
    const char* what;
    std::string encoded;
    bool encodeFails;
    TIEPixelFormat format;
    uint8_t textFormat;
  };
  const TCase cases[] = {
      {"empty encoding", "", false, ie24RGB, 0},
      {"failed encoding", "abc", true, ie24RGB, 1},
      {"failed encoding, Base64", "abc", true, ie24RGB, 2},
      {"ASCII art of a gray image", "abc", false, ie8g, 3},
      {"unknown text format", "abc", false, ie24RGB, 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(dir.File("old.txt"), "old text");
    gEncoded = c.encoded;
    gEncodeFails = c.encodeFails;
    // Gives the image the pixel format of the case. Only the ASCII art case needs this, as it
    // fails on an 8-bit gray image.
    Paint(image, 3, 2, c.format);
    io->Params().FileName = "before";
    EXPECT_EQ(Save("old.txt", c.textFormat), "old text");
    EXPECT_TRUE(io->Aborting());
    EXPECT_EQ(io->Params().FileName, "before");
  }
  // One entry, old.txt itself, means that no failed save left a temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Each byte that is not a letter, digit or underscore becomes an underscore, so the two-byte UTF-8
// letter and the dot after it give three. A leading digit gets an underscore in front.
TEST_F(IOSaveToText, IdentifiersFromTheBaseName) {
  gEncoded = "z";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"img.png", "img_png"},          {"a.b.c", "a_b_c"},        {"my file-1.x", "my_file_1_x"},
      {"9lives.png", "_9lives_png"},   {"noext", "noext"},        {"\xC3\xBC.png", "___png"},
      {"Under_score.2", "Under_score_2"},
  };
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    // The folder name has a dot of its own, which must not show up in the identifier.
    fs::create_directories(dir.File("sub.d"));
    const std::string text = Save("sub.d/" + name, 0);
    EXPECT_EQ(text.substr(0, text.find(" = ")), "const\r\n  " + id + "_Size");
  }
}

// ---------------------------------------------------------------------------
// Frame counts

TEST(IOFrameCounts, MissingFilesAndRealFiles) {
  TempDir dir;
  // A GIF that does not exist counts as 0 images, while the other three counters raise. Callers
  // have to handle both.
  EXPECT_EQ(GIFFileImageCount(dir.File("missing.gif")), 0);
  EXPECT_THROW(TIFFFileImageCount(dir.File("missing.tif")), Exception);
  EXPECT_THROW(DCXFileImageCount(dir.File("missing.dcx")), Exception);
  EXPECT_THROW(ICOFileImageCount(dir.File("missing.ico")), Exception);
  // Checked only here, so that the cases above run even where the tools are not installed.
  if (!HaveTool("convert") || !HaveTool("tiffcp")) LUMARIS_MISSING() << "ImageMagick and tiffcp are needed";
  ASSERT_EQ(RunTool("cd " + ShellQuote(dir.Path()) +
                    " && convert -size 4x3 xc:red a.tif && convert -size 5x2 xc:blue -depth 8 -type grayscale b.tif"
                    " && tiffcp a.tif b.tif a.tif b.tif m.tif"
                    " && convert -delay 10 -size 4x4 xc:red xc:blue xc:lime anim.gif"),
            0);
  // The four pages alternate between two sizes and pixel types, so the count cannot rely on pages
  // being alike.
  EXPECT_EQ(TIFFFileImageCount(dir.File("m.tif")), 4);
  EXPECT_EQ(GIFFileImageCount(dir.File("anim.gif")), 3);
  EXPECT_EQ(TIFFFileImageCount(dir.File("anim.gif")), 0);  // not a TIFF
}

// ---------------------------------------------------------------------------
// The parameters dialog

struct TSeenDialog {
  int shown = 0;
  // The value -1 cannot be a real height, so it shows that no dialog has been run yet.
  int32_t pageHeight = -1, formHeight = -1;
  TIEPixelFormat previewFormat = ieNull;
  TIOParamsVals* params = nullptr;
  int ioPreview = 0;
};

// Stands in for the real dialog: it shows nothing, answers at once with a fixed result and notes
// what it was given. The notes go to a TSeenDialog outside, because a new dialog is created for
// each call and handed over to the caller.
class TRecordingDialog : public TfIOPreviews {
public:
  TRecordingDialog(TSeenDialog& seen, int result) : fSeen(seen), fResult(result) {}
  void ApplyLanguage(TMsgLanguage) override {}
  void SetPreviewImage(TIEBitmap* image) override { fSeen.previewFormat = image ? image->PixelFormat() : ieNull; }
  int ShowModal() override {
    ++fSeen.shown;
    // Read at this moment because the sizes and parameters have to be in place by the time the
    // dialog is shown.
    fSeen.pageHeight = PageControlHeight;
    fSeen.formHeight = FormHeight;
    fSeen.params = Params;
    return fResult;
  }

private:
  TSeenDialog& fSeen;
  int fResult;
};

// Installs the recording factory and puts back the former factory and screen DPI at the end, even
// when a test returns early. The factory captures this, so the object must stay where it is while
// installed and must not be copied.
struct TDialogScope {
  TSeenDialog seen;
  TIEPreviewsFactory old;
  int32_t oldDpi = IEScreenDPIY;
  TDialogScope() {
    old = IESetPreviewsFactory(
        [this](TComponent*) { return std::unique_ptr<TfIOPreviews>(new TRecordingDialog(seen, 1)); });
  }
  ~TDialogScope() {
    IESetPreviewsFactory(old);
    IEScreenDPIY = oldDpi;
  }
};

TEST(IOPreviews, HandledSizesAndPages) {
  TDialogScope scope;
  TIEBitmap image;
  Paint(image, 4, 4, ie24RGB);
  auto io = TVizidAdIO::CreateFromIEBitmap(&image);
  io->OnIOPreview = [&scope](TObject*, TfIOPreviews* d) {
    EXPECT_NE(d, nullptr);
    ++scope.seen.ioPreview;
  };
  io->OnDoPreviews = [](TObject*, bool& handled) { handled = true; };
  // A handler that reports the request as handled makes the call succeed without any dialog being
  // created.
  EXPECT_TRUE(io->DoPreviews(iedpAll));
  EXPECT_EQ(scope.seen.shown, 0);
  io->OnDoPreviews = nullptr;

  // The heights scale with the screen's DPI from their values at 96: at 144 the factor is 1.5, so
  // 122 becomes 183 and 360 becomes 540.
  for (auto [dpi, page, form] : {std::tuple{96, 122, 360}, std::tuple{144, 183, 540}}) {
    SCOPED_TRACE(dpi);
    IEScreenDPIY = dpi;
    EXPECT_TRUE(io->DoPreviews(iedpAll));
    EXPECT_EQ(scope.seen.pageHeight, page);
    EXPECT_EQ(scope.seen.formHeight, form);
    EXPECT_EQ(scope.seen.params, &io->Params());
  }
  // One event per dialog shown. The handled request above must not have raised it.
  EXPECT_EQ(scope.seen.ioPreview, 2);
  // Nothing to show: no dialog.
  io->Params().FileType = ioICO;
  const int shown = scope.seen.shown;
  EXPECT_FALSE(io->DoPreviews(iedpFileType));
  EXPECT_EQ(scope.seen.shown, shown);
  // No factory: no dialog.
  TIEPreviewsFactory mine = IESetPreviewsFactory(nullptr);
  EXPECT_FALSE(io->DoPreviews(iedpAll));
  IESetPreviewsFactory(mine);
}

// The dialog gets a 24-bit version of the image, except for 1-bit images, which it gets as they
// are. The conversion must work on a copy, so the original's format and pixels are compared
// afterwards.
TEST(IOPreviews, DeepImagesKeepTheirFormat) {
  TDialogScope scope;
  for (TIEPixelFormat f : {ieRGB48, ie16g, ieCMYK, ie8g, ie1g}) {
    SCOPED_TRACE(int(f));
    TIEBitmap image;
    Paint(image, 6, 3, f);
    const uint64_t before = Checksum(image);
    auto io = TVizidAdIO::CreateFromIEBitmap(&image);
    EXPECT_TRUE(io->DoPreviews(iedpAll));
    EXPECT_EQ(image.PixelFormat(), f);
    EXPECT_EQ(Checksum(image), before);
    EXPECT_EQ(scope.seen.previewFormat, f == ie1g ? ie1g : ie24RGB);
  }
}

// ---------------------------------------------------------------------------
// The unit's start-up and shut-down

TEST(IOUnit, InitRestoresTheGlobalsAndFreeTearsDown) {
  // Every global gets a value other than its default first, so that the checks after VizidAdIOInit
  // prove a real reset.
  IEQuantizerMethod = 3;
  IEQuantizerQuality = 7;
  UseCMYKProfile.store(false);
  UseICCInColorConversion.store(true);
  IEConvertColorFunction.store(nullptr);
  IEMetafileMaxSize.store(12);
  IESetTempFolder("/nowhere");
  IEGIFLZWDecompressProc.store(nullptr);
  IETIFFLZWCompressProc.store(nullptr);
  // Taken while the table is already filled, to show that a further init adds nothing.
  const int entries = IEFileFormatCount();
  VizidAdIOInit();
  EXPECT_EQ(IEQuantizerMethod, -1);
  EXPECT_EQ(IEQuantizerQuality, -1);
  EXPECT_TRUE(UseCMYKProfile.load());
  EXPECT_FALSE(UseICCInColorConversion.load());
  EXPECT_EQ(IEConvertColorFunction.load(), &IEDefaultConvertColor);
  EXPECT_EQ(IEMetafileMaxSize.load(), 8000);
  EXPECT_EQ(IETempFolder(), "");
  EXPECT_NE(IEGIFLZWDecompressProc.load(), nullptr);
  EXPECT_NE(IETIFFLZWCompressProc.load(), nullptr);
  EXPECT_EQ(IEFileFormatCount(), entries);  // built once, not twice
  ASSERT_NE(IEFormatPlugins(), nullptr);

  SetIEDebugLogFileName("/some/log");
  VizidAdIOFree();
  EXPECT_EQ(IEFileFormatCount(), 0);
  EXPECT_EQ(FindFileFormatInfo(ioJPEG), nullptr);
  EXPECT_EQ(IEFormatPlugins(), nullptr);
  EXPECT_EQ(IEDebugLogFileName(), "");
  // Init must be able to rebuild everything after a tear-down. It also leaves the format table
  // filled for tests that run later in the same process.
  VizidAdIOInit();
  EXPECT_EQ(IEFileFormatCount(), entries);
  EXPECT_NE(FindFileFormatInfo(ioJPEG), nullptr);
}

}  // namespace
