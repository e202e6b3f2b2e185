// Loads in a decoder process: small files whose cost sits where no
// in-process charge reaches (a codec's own structures, the rasterizer, a
// C library's allocation) end refused or read through imgtool and through
// the program's blocking load, with the calling process unaffected; a
// decoder killed mid-load is a refused file and the next load goes on; and
// what comes back is what an in-process load gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iedecoderload.h"
#include "io/iefileimages.h"
#include "io/ieparamsfields.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/loadbudget.h"
#include "platform/base/stream.h"
#include "tests/common/imgtool_info.h"
#include "tests/common/fewrows.h"
#include "tests/common/hostile_files.h"
#include "tests/common/require.h"
#include "tests/common/sanitized.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace decoder_process_test {

using namespace hostilefiles;

// ---- measuring ----


using imgtoolinfo::ToolPath;

using imgtoolinfo::TToolRun;
inline TToolRun RunImgtool(const std::string& file) { return imgtoolinfo::RunImgtoolInfo(file); }

constexpr long kToolPeakKB = 512 * 1024;                // imgtool's own process at most

// ---- the table ----

TEST(DecoderProcess, SmallHostileFilesEndRefusedOrReadWithTheCallerUnaffected) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = row.make();
    ASSERT_LT(bytes.size(), size_t(64 * 1024));
    const std::string file = dir.File(row.file);
    WriteFileBytes(file, bytes);
    if (const char* keep = std::getenv("LUMARIS_KEEP_BOMBS"); keep && *keep)  // a folder to keep the files in
      WriteFileBytes(std::string(keep) + "/" + row.file, bytes);

    // imgtool: refused (1) or read (0), and its own process stays small. A
    // refusal is never a decoder that crashed, and the budget's rows are
    // refused with the budget's reason.
    const TToolRun run = RunImgtool(file);
    EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status;
    EXPECT_LT(run.peakKB, kToolPeakKB);
    EXPECT_EQ(run.said.find(kCrashWords), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find(kNoReasonWords), std::string::npos) << run.said;
    if (row.budget) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.said.find(kBudgetWords), std::string::npos) << run.said;
    }

    // The program's load of the bytes, as a pasted item arrives (the open
    // paths, by name, are the palette's and the preview's tests): refused
    // with a message or read, and this process's memory back where it was.
    {
      const int64_t before = ResidentBytes();
      ASSERT_TRUE(ResetPeakResident());
      {
        TIEDecoderSource source;
        source.FileName = file;
        source.Bytes = bytes.data();
        source.Size = static_cast<int64_t>(bytes.size());
        TIEBitmap image;
        TIOParamsVals params;
        std::string message;
        const bool read = IELoadInDecoder(source, {}, 0, image, params, message);
        if (read) {
          EXPECT_FALSE(image.IsEmpty());
        } else {
          EXPECT_FALSE(message.empty());
          EXPECT_TRUE(image.IsEmpty());
          EXPECT_EQ(message.find(kCrashWords), std::string::npos) << message;
        }
      }
      EXPECT_LT(PeakResidentBytes(), before + kPeakSlack);
      EXPECT_LT(ResidentBytes(), before + kResidentSlack);
    }
  }
}

// A file whose image is stored as it is (uncompressed rows, or runs of at
// most so many pixels) reads whole, and cut short (or a header that claims
// more than the file carries) is refused in the program's decoder with the
// reason: how many bytes of image data its image needs and how many it has.
TEST(DecoderProcess, AFileCutShortSaysHowMuchDataItsImageNeeds) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string picture = dir.File("picture.ppm");
  ASSERT_EQ(RunTool("convert -size 64x48 gradient:red-blue " + picture), 0);
  struct TCase {
    const char* file;
    size_t cut;  // bytes taken off its end: more than a row, its padding and any trailer
  };
  const TCase cases[] = {{"a.ppm", 200}, {"a.pgm", 100}, {"a.pbm", 20},
                         {"a.bmp", 400}, {"a.tga", 400}, {"a.wbmp", 20}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string whole = dir.File(std::string("whole-") + c.file);
    const std::string ext = std::filesystem::path(c.file).extension().string();
    std::string options = ext == ".pbm" || ext == ".wbmp" ? " -monochrome" : ext == ".pgm" ? " -colorspace gray" : "";
    if (ext == ".tga") options += " -compress none";
    ASSERT_EQ(RunTool("convert " + picture + options + " " + whole), 0);
    const std::string bytes = ReadFileBytes(whole);
    ASSERT_GT(bytes.size(), c.cut);
    const std::string cut = dir.File(std::string("cut-") + c.file);
    WriteFileBytes(cut, bytes.substr(0, bytes.size() - c.cut));
    for (const std::string& file : {whole, cut}) {
      TIEDecoderSource source;
      source.FileName = file;
      TIEBitmap image;
      TIOParamsVals params;
      std::string message;
      const bool read = IELoadInDecoder(source, {}, 0, image, params, message);
      if (file == whole) {
        EXPECT_TRUE(read) << message;
        EXPECT_EQ(image.Width(), 64);
        EXPECT_EQ(image.Height(), 48);
      } else {
        EXPECT_FALSE(read);
        EXPECT_NE(message.find("bytes of image data, and the file has"), std::string::npos) << message;
      }
    }
  }
}

// A decoder killed while it works is a refused file with a message; the
// caller's image stays as it was, and the next load reads.
TEST(DecoderProcess, ADecoderKilledMidLoadIsARefusedFileAndTheNextLoadReads) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string slow = dir.File("slow.jpg");
  WriteFileBytes(slow, JPEGArithmeticScans(5000, 5000, 498, 120));
  const std::string good = dir.File("good.png");
  WriteFileBytes(good, PNGBilevel(64, 48));

  const TIEDecoderCounters before = IEDecoderCounters();
  IESetDecoderRequestHook([](pid_t pid) { kill(pid, SIGKILL); });
  TIEBitmap image;
  ASSERT_TRUE(image.Allocate(7, 5, ie24RGB));
  TIOParamsVals params;
  std::string message;
  TIEDecoderSource source;
  source.FileName = slow;
  const bool read = IELoadInDecoder(source, {}, 0, image, params, message);
  IESetDecoderRequestHook(nullptr);
  EXPECT_FALSE(read);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(image.Width(), 7);
  EXPECT_EQ(image.Height(), 5);
  EXPECT_GT(IEDecoderCounters().Killed, before.Killed);

  source.FileName = good;
  ASSERT_TRUE(IELoadInDecoder(source, {}, 0, image, params, message)) << message;
  EXPECT_EQ(image.Width(), 64);
  EXPECT_EQ(image.Height(), 48);
  EXPECT_EQ(params.Width, 64);
  EXPECT_EQ(params.FileType, ioPNG);
}

// A decoder ended by a signal while it reads: ended from outside (killed,
// asked to end, as the out-of-memory killer or a user's kill does) the
// reader was stopped, which says nothing of the file; ended by a fault's
// signal, it stopped on damaged data. Either way the caller's image stays
// as it was and the next load reads.
TEST(DecoderProcess, ADecoderEndedFromOutsideIsStoppedNotDamaged) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string slow = dir.File("slow.jpg");
  WriteFileBytes(slow, JPEGArithmeticScans(5000, 5000, 498, 120));
  const std::string good = dir.File("good.png");
  WriteFileBytes(good, PNGBilevel(64, 48));
  constexpr const char* kStoppedWords = "its reader was stopped";
  const struct {
    int sig;
    const char* words;
  } cases[] = {{SIGKILL, kStoppedWords}, {SIGTERM, kStoppedWords}, {SIGSEGV, kCrashWords}, {SIGABRT, kCrashWords}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    IESetDecoderRequestHook([&](pid_t pid) { kill(pid, c.sig); });
    TIEBitmap image;
    ASSERT_TRUE(image.Allocate(7, 5, ie24RGB));
    TIOParamsVals params;
    std::string message;
    TIEDecoderSource source;
    source.FileName = slow;
    const bool read = IELoadInDecoder(source, {}, 0, image, params, message);
    IESetDecoderRequestHook(nullptr);
    EXPECT_FALSE(read);
    EXPECT_NE(message.find(c.words), std::string::npos) << message;
    EXPECT_EQ(image.Width(), 7);

    source.FileName = good;
    ASSERT_TRUE(IELoadInDecoder(source, {}, 0, image, params, message)) << message;
    EXPECT_EQ(image.Width(), 64);
  }
}

// The decoder's image equals the in-process load's: size, pixel format, every
// row, the palette and the alpha.
void ExpectSameImage(TIEBitmap& got, TIEBitmap& want) {
  ASSERT_EQ(got.Width(), want.Width());
  ASSERT_EQ(got.Height(), want.Height());
  ASSERT_EQ(got.PixelFormat(), want.PixelFormat());
  const size_t row = size_t((int64_t{want.Width()} * want.BitCount() + 7) / 8);
  for (int32_t y = 0; y < want.Height(); ++y)
    ASSERT_EQ(std::memcmp(got.GetScanline(y), want.GetScanline(y), row), 0) << "row " << y;
  if (want.PixelFormat() == ie8p)
    for (int32_t i = 0; i < want.GetPaletteLen(); ++i) {
      EXPECT_EQ(got.GetPaletteColor(i).r, want.GetPaletteColor(i).r);
      EXPECT_EQ(got.GetPaletteColor(i).b, want.GetPaletteColor(i).b);
    }
  ASSERT_EQ(got.HasAlphaChannel(), want.HasAlphaChannel());
  if (want.HasAlphaChannel()) {
    for (int32_t y = 0; y < want.Height(); ++y)
      ASSERT_EQ(std::memcmp(got.GetAlphaChannel()->GetScanline(y), want.GetAlphaChannel()->GetScanline(y),
                            size_t(want.Width())),
                0)
          << "alpha row " << y;
  }
}

// What comes back from a decoder is what the in-process load gives: the
// pixels, palette and alpha, and the record's fields, for the sample images
// of every kind the set has (a palette image, one with alpha, 16-bit, gray,
// a multi-page file's second page).
TEST(DecoderProcess, TheImageAndRecordEqualTheInProcessLoad) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  struct TCase {
    const char* file;
    int32_t index;
  };
  const TCase cases[] = {{"pillow/hopper.png", 0},         {"pillow/rgba.psd", 0},  {"pillow/hopper.gif", 0},
                         {"pillow/16bit.cropped.tif", 0}, {"pillow/hopper.jpg", 0}, {"pillow/multipage.tiff", 1},
                         {"pillow/hopper.bmp", 0},        {"pillow/pil123rgba.png", 0}};
  const std::string images = TestImagesDir();
  if (images.empty()) LUMARIS_MISSING() << "the test images are missing";
  for (const TCase& c : cases) {
    const std::string path = images + "/" + c.file;
    SCOPED_TRACE(path);
    TVizidAdIO io;
    io.Params().SetImageIndex(c.index);
    io.LoadFromFileAuto(path);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& want = *io.IEBitmap();

    TIEDecoderSource source;
    source.FileName = path;
    TIEBitmap got;
    TIOParamsVals params;
    std::string message;
    ASSERT_TRUE(IELoadInDecoder(source, {}, c.index, got, params, message)) << message;
    ExpectSameImage(got, want);
    if (HasFatalFailure()) return;
    const TIOParamsVals& p = io.Params();
    EXPECT_EQ(params.FileType, p.FileType);
    EXPECT_EQ(params.Width, p.Width);
    EXPECT_EQ(params.Height, p.Height);
    EXPECT_EQ(params.BitsPerSample, p.BitsPerSample);
    EXPECT_EQ(params.SamplesPerPixel, p.SamplesPerPixel);
    EXPECT_EQ(params.DpiX, p.DpiX);
    EXPECT_EQ(params.DpiY, p.DpiY);
    EXPECT_EQ(params.ImageCount, p.ImageCount);
    EXPECT_EQ(params.TIFF_Compression, p.TIFF_Compression);
    EXPECT_EQ(params.JPEG_Quality, p.JPEG_Quality);
    EXPECT_EQ(params.ColorMapCount, p.ColorMapCount);
  }
}

namespace {

// The same samples: both records keep none, or both keep samples of one
// size, digest and content.
::testing::AssertionResult SameSource(const TIOParamsVals& got, const TIOParamsVals& want) {
  const TIESourceSamples *g = got.SourceSamples.get(), *w = want.SourceSamples.get();
  if (!g || !w) {
    if (!g && !w) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (w ? "the decoder's record lost the file's own samples"
                                               : "the decoder's record has samples the library's has not");
  }
  if (g->Width != w->Width || g->Height != w->Height || g->Digest != w->Digest)
    return ::testing::AssertionFailure() << "samples of another image";
  TIEBitmap a, b;
  if (!g->Decode(a) || !w->Decode(b)) return ::testing::AssertionFailure() << "samples that cannot be had";
  if (a.PixelFormat() != b.PixelFormat()) return ::testing::AssertionFailure() << "samples of another format";
  const size_t row = size_t((int64_t{a.Width()} * a.BitCount() + 7) / 8);
  for (int32_t y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.GetScanline(y), b.GetScanline(y), row) != 0)
      return ::testing::AssertionFailure() << "samples differ in row " << y;
  return ::testing::AssertionSuccess();
}

// Files whose reader keeps the samples under the colours it shows (CMYK and
// Lab pages, Photoshop files and JPEGs) and two whose reader keeps none.
std::vector<std::string> SourceSampleFiles(TempDir& dir) {
  const std::string images = TestImagesDir();
  std::vector<std::string> files = {images + "/pillow/pil_sample_cmyk.jpg", images + "/pillow/hopper.Lab.tif",
                                    images + "/pillow/tiff_strip_cmyk_jpeg.tif", images + "/pillow/hopper.png",
                                    images + "/pillow/multipage.tiff", images + "/pillow/hopper_orientation_6.jpg",
                                    images + "/pillow/g4_orientation_6.tif"};
  const std::string hopper = ShellQuote(images + "/pillow/hopper.png");
  for (const char* made : {"cmyk.tif", "cmyk_alpha.tif", "cmyk.psd", "lab.psd"}) {
    const std::string name = dir.File(made), n = std::string(made);
    const std::string form = n == "lab.psd" ? " -colorspace Lab" : " -colorspace CMYK";
    const std::string alpha = n == "cmyk_alpha.tif" ? " -alpha set -channel A -fx 'i/w' +channel" : "";
    EXPECT_EQ(RunTool("/usr/bin/convert " + hopper + alpha + form + " -depth 8 -compress zip " + ShellQuote(name) +
                      " 2>/dev/null"),
              0)
        << made;
    files.push_back(name);
  }
  return files;
}

// The first image's samples as ImageMagick reads them: CMYK inks, or RGB
// for a form it does not write as inks. The first image: a Photoshop file's
// merged image (ImageMagick's own files hold its layer too).
std::string SampleBytes(const std::string& file, bool inks) {
  TempDir d;
  const std::string raw = d.File("samples.raw");
  if (RunTool("/usr/bin/convert " + ShellQuote(file + "[0]") + " -depth 8 " + (inks ? "cmyk:" : "rgb:") +
              ShellQuote(raw) + " 2>/dev/null") != 0)
    return "unreadable";
  return ReadFileBytes(raw);
}

}  // namespace

// A load in a decoder hands back the samples the file stores under the
// colours its reader made (a CMYK or Lab page, a CMYK JPEG), as the library's
// load keeps them in process: an unedited save writes them again rather than
// separating the colours anew. The record says the orientation of the image
// it holds: 1 once the load turned it upright (a save would turn it again).
// Both paths the program takes: one image (the preview, imgtool) and every
// image of the file (the palette's Open Image, with the program's options).
TEST(DecoderProcess, TheRecordKeepsTheFilesOwnSamplesAsTheLibraryDoes) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_TOOLS("/usr/bin/convert");
  LUMARIS_REQUIRE(!TestImagesDir().empty()) << "the test images are missing";
  TempDir dir;
  int kept = 0;
  for (const std::string& path : SourceSampleFiles(dir)) {
    SCOPED_TRACE(path);
    TVizidAdIO io;
    io.LoadFromFileAuto(path);
    ASSERT_FALSE(io.Aborting());
    TIEDecoderSource source;
    source.FileName = path;
    TIEBitmap got;
    TIOParamsVals params;
    std::string message;
    ASSERT_TRUE(IELoadInDecoder(source, {}, 0, got, params, message)) << message;
    EXPECT_TRUE(SameSource(params, io.Params())) << "one image";
    kept += io.Params().SourceSamples != nullptr;

    for (bool turned : {false, true}) {
      SCOPED_TRACE(turned ? "native formats, turned upright" : "the default options");
      TIEFileImagesOptions options;
      options.NativePixelFormat = turned;
      options.EnableAdjustOrientation = turned;
      const TIEFileImages here = IEReadFileImages(path, options);
      const TIEFileImages there = IEReadFileImagesInDecoder(path, options);
      ASSERT_EQ(there.Images.size(), here.Images.size());
      for (size_t i = 0; i < here.Images.size(); ++i) {
        const TIOParamsVals &got = *there.Images[i]->Params, &want = *here.Images[i]->Params;
        EXPECT_TRUE(SameSource(got, want)) << "every image, image " << i;
        EXPECT_EQ(got.EXIF_Orientation, want.EXIF_Orientation) << "image " << i;
        EXPECT_EQ(got.TIFF_Orientation, want.TIFF_Orientation) << "image " << i;
        EXPECT_EQ(there.Images[i]->Image.Width(), here.Images[i]->Image.Width()) << "image " << i;
      }
    }
  }
  // The table holds files whose samples are kept, or it shows nothing.
  EXPECT_GE(kept, 5);
}

// The user's path end to end: imgtool (which loads in a decoder) converts an
// unedited CMYK or Lab file to its own format twice, and ImageMagick reads
// the same samples in every generation.
TEST(DecoderProcess, ImgtoolSavesAnUneditedFileFromItsOwnSamples) {
  LUMARIS_REQUIRE_TOOLS(ToolPath().c_str(), "/usr/bin/convert");
  LUMARIS_REQUIRE(!TestImagesDir().empty()) << "the test images are missing";
  TempDir dir;
  for (const std::string& src : SourceSampleFiles(dir)) {
    const std::string ext = src.substr(src.rfind('.'));
    if (ext == ".jpg" || src.find("cmyk_jpeg") != std::string::npos || src.find("hopper.png") != std::string::npos ||
        src.find("multipage") != std::string::npos)
      continue;  // lossy, or nothing kept
    SCOPED_TRACE(src);
    const bool inks = src.find("cmyk") != std::string::npos;
    const std::string samples = SampleBytes(src, inks);
    ASSERT_GT(samples.size(), 1000u);
    std::string from = src;
    for (int generation = 1; generation <= 2; ++generation) {
      const std::string out = dir.File("gen" + std::to_string(generation) + ext);
      ASSERT_EQ(RunTool(ShellQuote(ToolPath()) + " convert " + ShellQuote(from) + " " + ShellQuote(out) +
                        " >/dev/null 2>&1"),
                0);
      EXPECT_TRUE(SampleBytes(out, inks) == samples) << "generation " << generation;
      from = out;
    }
  }
}


namespace {

// How an image differs from another ("" when it does not): size, format,
// rows, palette, alpha.
std::string ImageDifference(TIEBitmap& got, TIEBitmap& want) {
  if (got.Width() != want.Width() || got.Height() != want.Height() || got.PixelFormat() != want.PixelFormat())
    return "image " + std::to_string(got.Width()) + "x" + std::to_string(got.Height()) + "/" +
           std::to_string(int(got.PixelFormat())) + " against " + std::to_string(want.Width()) + "x" +
           std::to_string(want.Height()) + "/" + std::to_string(int(want.PixelFormat()));
  const size_t row = size_t((int64_t{want.Width()} * want.BitCount() + 7) / 8);
  for (int32_t y = 0; y < want.Height(); ++y)
    if (std::memcmp(got.GetScanline(y), want.GetScanline(y), row) != 0) return "pixels of row " + std::to_string(y);
  if (want.PixelFormat() == ie8p || want.PixelFormat() == ie1g)
    for (int32_t i = 0; i < want.GetPaletteLen(); ++i)
      if (!(got.GetPaletteColor(i) == want.GetPaletteColor(i))) return "palette entry " + std::to_string(i);
  if (got.HasAlphaChannel() != want.HasAlphaChannel()) return "an alpha plane on one side only";
  if (want.HasAlphaChannel())
    for (int32_t y = 0; y < want.Height(); ++y)
      if (std::memcmp(got.GetAlphaChannel()->GetScanline(y), want.GetAlphaChannel()->GetScanline(y),
                      size_t(want.Width())) != 0)
        return "alpha of row " + std::to_string(y);
  return std::string();
}

// The differences of a record by the record table, each with where it was met.
void AddRecordDifferences(const TIOParamsVals& got, const TIOParamsVals& want, const std::string& where,
                          std::vector<std::string>& faults) {
  for (const std::string& d : IERecordDifferences(got, want)) faults.push_back(where + ": " + d);
}

// One file both ways: every image index the program's load asks for (the
// first, then each further frame or page the first's record counts) by the
// library in process and by IELoadInDecoder, and the palette's read of every
// image by IEReadFileImages and IEReadFileImagesInDecoder; the header's
// record alone by ParamsFromFile and IEReadParamsInDecoder. Returns the
// number of images compared.
int CompareFileBothWays(const std::string& path, const std::string& name, std::vector<std::string>& faults) {
  int compared = 0;
  int32_t count = 1;
  for (int32_t index = 0; index < count; ++index) {
    const std::string where = name + " image " + std::to_string(index);
    TVizidAdIO io;
    io.Params().SetImageIndex(index);
    io.LoadFromFileAuto(path);
    const bool here = !io.Aborting() && !io.IEBitmap()->IsEmpty();
    TIOParamsVals want;
    want.Assign(io.Params());
    if (index == 0) count = std::max(io.Params().ImageCount, 1);
    TIEDecoderSource source;
    source.FileName = path;
    TIEBitmap got;
    TIOParamsVals params;
    std::string message;
    const bool there = IELoadInDecoder(source, {}, index, got, params, message);
    // The header alone (imgtool info --params-only), both ways.
    {
      TVizidAdIO head;
      head.Params().SetImageIndex(index);
      head.ParamsFromFile(path);
      const bool headHere = !head.Aborting() && head.Params().FileType != ioUnknown;
      TIOParamsVals headParams;
      std::string why;
      const bool headThere = IEReadParamsInDecoder(source, {}, index, headParams, why);
      if (headHere != headThere)
        faults.push_back(where + " header: read " + (headHere ? "in process only" : "in the decoder only") + " " + why);
      if (headHere && headThere) {
        TIOParamsVals headWant;
        headWant.Assign(head.Params());
        headWant.Media_FrameCount = head.Params().Media_FrameCount;
        headWant.Media_FrameDelay = head.Params().Media_FrameDelay;
        AddRecordDifferences(headParams, headWant, where + " header", faults);
      }
    }
    if (here != there) {
      faults.push_back(where + ": read " + (here ? "in process only" : "in the decoder only") + " " + message);
      continue;
    }
    if (!here) continue;
    ++compared;
    const std::string image = ImageDifference(got, *io.IEBitmap());
    if (!image.empty()) faults.push_back(where + ": " + image);
    AddRecordDifferences(params, want, where, faults);
  }
  for (bool native : {false, true}) {
    TIEFileImagesOptions options;
    options.NativePixelFormat = native;
    options.EnableAdjustOrientation = native;
    const std::string where = name + (native ? " palette (native, upright)" : " palette");
    const TIEFileImages here = IEReadFileImages(path, options);
    const TIEFileImages there = IEReadFileImagesInDecoder(path, options);
    if (here.Images.size() != there.Images.size() || here.Aborting != there.Aborting) {
      faults.push_back(where + ": " + std::to_string(there.Images.size()) + " images against " +
                       std::to_string(here.Images.size()));
      continue;
    }
    for (size_t i = 0; i < here.Images.size(); ++i) {
      const TIEFileImage &w = *here.Images[i], &g = *there.Images[i];
      const std::string at = where + " image " + std::to_string(i);
      ++compared;
      const std::string image = ImageDifference(const_cast<TIEBitmap&>(g.Image), const_cast<TIEBitmap&>(w.Image));
      if (!image.empty()) faults.push_back(at + ": " + image);
      if (g.DelayTime != w.DelayTime || g.Background != w.Background || g.Frame != w.Frame ||
          g.OriginalWidth != w.OriginalWidth || g.OriginalHeight != w.OriginalHeight)
        faults.push_back(at + ": delay, background, frame or original size");
      AddRecordDifferences(*g.Params, *w.Params, at, faults);
    }
  }
  return compared;
}

}  // namespace

// Every image of the real-world set, and every frame and page of the
// multi-frame ones, loads through a decoder as the library loads it in
// process: the same pixels, and the same record, field by field by the
// record table (the decoder hands back the whole record; nothing of it is
// read again in the program). Both of the program's loads: one image by its
// index (the preview, imgtool, a frame the user picks) and every image of a
// file (the palette's Open Image). The files are spread over a few threads,
// which share the program's pool of decoders.
TEST(DecoderProcess, EveryTestImageAndFrameComesBackWithTheLibrarysRecord) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  const std::string root = TestImagesDir();
  if (root.empty()) LUMARIS_MISSING() << "the test images are missing";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 500u);
  // The thread sanitizer stage's trimmed tables (tests/common/fewrows.h) take
  // one file in eight: every file goes through the same decoders, from the
  // same three threads.
  const bool few = FewRowsLimit() != 0;
  if (few) {
    std::vector<std::string> some;
    for (size_t i = 0; i < files.size(); i += 8) some.push_back(files[i]);
    files.swap(some);
  }
  std::atomic<size_t> next{0};
  std::atomic<int> compared{0};
  std::mutex lock;
  std::vector<std::string> faults;
  auto work = [&] {
    for (size_t i; (i = next++) < files.size();) {
      std::vector<std::string> mine;
      compared += CompareFileBothWays(files[i], files[i].substr(root.size() + 1), mine);
      std::lock_guard<std::mutex> hold(lock);
      faults.insert(faults.end(), mine.begin(), mine.end());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  std::sort(faults.begin(), faults.end());
  std::string shown;
  for (size_t i = 0; i < faults.size() && i < 60; ++i) shown += faults[i] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " differences, the first:\n" << shown;
  // The set holds its images, frames and pages, or the test shows nothing.
  EXPECT_GT(compared.load(), few ? static_cast<int>(files.size()) / 2 : 1000);
}

}  // namespace decoder_process_test

namespace decoder_process_test {

// The reply seeds of the fuzz target read as the images they hold, and every
// reply cut short reads as a decoder that failed (no image, nothing read past
// the block): the checked reading of a reply on its main path and its edge.
// A reply whose rows and alpha are said to follow on the decoder's stream
// reads as failed when there is no stream.
TEST(DecoderProcess, RepliesReadWholeOrNotAtAll) {
  const std::string dir = std::string(LUMARIS_SOURCE_DIR) + "/fuzz/corpus/decoder_reply/";
  const struct {
    const char* name;
    int images;
  } seeds[] = {{"rgb_alpha", 1},      {"palette_frames", 2}, {"refused", 0},
               {"cmyk_kept", 1},      {"jpeg_cmyk_kept", 1}, {"rgb_alpha_streamed", -1}};
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    const std::string bytes = ReadFileBytes(dir + seed.name);
    ASSERT_FALSE(bytes.empty());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(IEReadDecoderReply(data, bytes.size()), seed.images);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      // A copy of exactly the bytes left, so that a read past them is seen.
      std::vector<uint8_t> part(data, data + cut);
      ASSERT_EQ(IEReadDecoderReply(part.data(), part.size()), -1) << "cut to " << cut << " bytes";
    }
  }
}

// ---- the wall clock ----

// The wall-clock limit counts what the decoder did, not what it waited for
// a CPU: on a loaded machine a file is not refused for the machine's load.
// A decoder that sleeps or blocks is over it as on a quiet machine, and the
// whole time, waits included, has a hard bound.
TEST(DecoderProcess, TheWallClockLimitCountsNoWaitForACPU) {
  TIEDecoderLimits limits;
  limits.CpuMs = 3000;
  limits.WallMs = 6000;
  const int64_t hard = limits.WallMs * IEDecoderWaitFactor;
  const struct {
    const char* what;
    int64_t elapsedMs, waitedMs;
    bool over;
  } cases[] = {
      {"a quiet machine, within the limit", 5999, 0, false},
      {"a quiet machine, at the limit", 6000, 0, true},
      {"a decoder that sleeps or blocks on a pipe", 6500, 0, true},
      {"a loaded machine: 13 s, of which 10 s waiting for a CPU", 13000, 10000, false},
      {"a loaded machine: 13 s, of which 6 s waiting, 7 s working", 13000, 6000, true},
      {"waiting just under the hard bound", hard - 1, hard - 100, false},
      {"waiting up to the hard bound", hard, hard - 100, true},
      {"a wait read as longer than the time elapsed", 7000, 9000, false},
      {"a negative wait counts none", 6000, -5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IEDecoderOverWallClock(limits, c.elapsedMs, c.waitedMs), c.over);
  }
}

// Pins the calling thread to one CPU; false where that cannot be done.
bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// This thread's CPU time in ms.
int64_t ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// The wait for a CPU is read from what the system counts: two threads of
// this process that each need 40 ms of CPU on one CPU, both runnable from
// the same moment, make one of them wait (the run delay of the longest
// waiting thread), whatever else the machine runs.
TEST(DecoderProcess, AProcessMadeToWaitForACPUIsSeenWaiting) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  if (!std::ifstream("/proc/self/schedstat")) GTEST_SKIP() << "the system keeps no run delay";

  TIERunQueueWait wait;
  wait.Start(getpid());
  // The threads stay until their wait is read (a thread's count ends with it).
  std::mutex lock;
  std::condition_variable changed;
  int pinned = 0, spun = 0;
  bool pinnedAll = true, read = false;
  auto spin = [&] {
    const bool ok = PinToCpu(cpu);
    {
      std::unique_lock<std::mutex> g(lock);
      pinnedAll = pinnedAll && ok;
      ++pinned;
      changed.notify_all();
      changed.wait(g, [&] { return pinned == 2; });
    }
    const int64_t from = ThreadCpuMs();
    volatile uint64_t sink = 0;
    while (ThreadCpuMs() - from < 40) sink = sink + 1;
    std::unique_lock<std::mutex> g(lock);
    ++spun;
    changed.notify_all();
    changed.wait(g, [&] { return read; });
  };
  std::thread a(spin), b(spin);
  int64_t waited = 0, again = 0;
  {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return spun == 2; });
    waited = wait.Ms();
    again = wait.Ms();
    read = true;
    changed.notify_all();
  }
  a.join();
  b.join();
  ASSERT_TRUE(pinnedAll);
  EXPECT_GE(waited, 10);
  // Never less than an earlier answer.
  EXPECT_GE(again, waited);
}

// ---- replies of every size, loads on several threads ----

// A 24-bit BMP of w x h whose pixels tell their place, written in process.
std::string PatternFile(const TempDir& dir, int32_t w, int32_t h) {
  TIEBitmap b;
  if (!b.Allocate(w, h, ie24RGB)) return std::string();
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = static_cast<uint8_t*>(b.GetScanline(y));
    for (int32_t x = 0; x < w * 3; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 13);
  }
  const std::string name = dir.File("pattern" + std::to_string(w) + "x" + std::to_string(h) + ".bmp");
  TVizidAdIO::CreateFromIEBitmap(&b)->SaveToFile(name);
  return name;
}

// The decoder's load of the file against the in-process one, pixel for pixel.
void ExpectSameAsInProcess(const std::string& file) {
  SCOPED_TRACE(file);
  TVizidAdIO io;
  io.LoadFromFileAuto(file);
  ASSERT_FALSE(io.Aborting());
  TIEBitmap& want = *io.IEBitmap();
  TIEDecoderSource source;
  source.FileName = file;
  TIEBitmap got;
  TIOParamsVals params;
  std::string message;
  ASSERT_TRUE(IELoadInDecoder(source, {}, 0, got, params, message)) << message;
  EXPECT_EQ(params.Width, want.Width());
  ExpectSameImage(got, want);
}

// The shared memory this process holds open by descriptor: none once the
// replies are read (a reply block stays mapped, its descriptor closed).
int OpenSharedMemoryFds() {
  int count = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (!lec && target.rfind("/memfd:lumaris", 0) == 0) ++count;
  }
  return count;
}

// A decoder answers in its reply block, which grows with the replies, and a
// reply larger than that block may grow to comes in a block of its own; a
// small reply after those is whole again. The sizes step over each bound:
// under 1 MB, 1.4 MB (the block grows), 10 MB (a block of its own), 2 KB.
TEST(DecoderProcess, RepliesOfEverySizeArriveWhole) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const int32_t sizes[][2] = {{300, 300}, {800, 600}, {2100, 1600}, {25, 25}, {800, 600}};
  for (const auto& s : sizes) {
    const std::string file = PatternFile(dir, s[0], s[1]);
    ASSERT_FALSE(file.empty());
    ExpectSameAsInProcess(file);
    EXPECT_EQ(OpenSharedMemoryFds(), 0) << s[0] << " x " << s[1];
  }
}

// A decoder killed at any point of a request, its reply block half written
// included, gives a refused file with a message, never a reply read as
// whole: the caller reads a reply (or a part of one: the image comes in a
// part ahead of the reply) only once the decoder has said it is complete.
// An image whose part had come before the kill took the decoder stays, as a
// cancelled read keeps what arrived, and is whole; so is one whose reply
// came before the kill. The next load reads. The kills follow the decoder's progress reports: at the
// first, halfway, and at the last (the decoder then writes its reply, 3.4 MB
// into its reply block, while the kill is on its way).
TEST(DecoderProcess, ADecoderKilledMidReplyGivesNoHalfReply) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = PatternFile(dir, 1400, 860);
  ASSERT_FALSE(file.empty());
  TIEFileImages here = IEReadFileImages(file, {});
  ASSERT_EQ(here.Images.size(), 1u);
  TIEBitmap& want = here.Images[0]->Image;
  std::atomic<pid_t> decoder{-1};
  IESetDecoderRequestHook([&](pid_t pid) { decoder = pid; });
  int refused = 0;
  for (int at : {1, 50, 100, 100, 100, 100}) {
    SCOPED_TRACE("killed at " + std::to_string(at) + "%");
    const uint64_t killedBefore = IEDecoderCounters().Killed;
    bool sent = false;
    TIEFileImagesOptions options;
    options.Progress = [&](int percent) {
      const pid_t pid = decoder.load();
      if (!sent && percent >= at && pid > 0) {
        sent = true;
        kill(pid, SIGKILL);
      }
    };
    decoder = -1;
    TIEFileImages there = IEReadFileImagesInDecoder(file, options);
    if (there.Aborting) {
      ++refused;
      EXPECT_FALSE(there.Error.empty());
      EXPECT_GT(IEDecoderCounters().Killed, killedBefore);
      ASSERT_LE(there.Images.size(), 1u);
    } else {
      ASSERT_EQ(there.Images.size(), 1u);
    }
    if (!there.Images.empty()) {
      TIEBitmap& got = there.Images[0]->Image;
      ASSERT_EQ(got.Width(), want.Width());
      ASSERT_EQ(got.Height(), want.Height());
      ASSERT_EQ(got.PixelFormat(), want.PixelFormat());
      const size_t row = size_t(want.Width()) * 3;
      for (int32_t y = 0; y < want.Height(); ++y)
        ASSERT_EQ(std::memcmp(got.GetScanline(y), want.GetScanline(y), row), 0) << "row " << y;
    }
    // The next load reads, whatever became of the killed decoder.
    ExpectSameAsInProcess(PatternFile(dir, 64, 48));
    EXPECT_EQ(OpenSharedMemoryFds(), 0);
  }
  IESetDecoderRequestHook(nullptr);
  // The kills do land before the reply is complete (the first, at the
  // decoder's first report, has the whole decode and reply still to come).
  EXPECT_GE(refused, 1);
}

// Loads on several threads at once each have a decoder of their own, and
// the pool keeps them: a second round on as many threads starts no decoder.
// Each request waits in the request hook until all are in their decoders,
// so the rounds do run at once.
TEST(DecoderProcess, ParallelLoadsFindTheirDecodersKeptForTheNextRound) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = PatternFile(dir, 120, 90);
  ASSERT_FALSE(file.empty());
  constexpr int kThreads = 4;
  std::mutex lock;
  std::condition_variable all;
  int arrived = 0;
  bool late = false;
  IESetDecoderRequestHook([&](pid_t) {
    std::unique_lock<std::mutex> g(lock);
    const int round = arrived / kThreads;
    if (++arrived % kThreads == 0) all.notify_all();
    if (!all.wait_for(g, std::chrono::seconds(60), [&] { return arrived >= (round + 1) * kThreads; })) late = true;
  });
  auto runRound = [&] {
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        TIEDecoderSource source;
        source.FileName = file;
        TIEBitmap image;
        TIOParamsVals params;
        std::string message;
        ok[t] = IELoadInDecoder(source, {}, 0, image, params, message) && image.Width() == 120 &&
                image.Height() == 90;
      });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
  };
  // The first round may start decoders (in place of any the earlier tests
  // left grown or killed), the second finds them all.
  runRound();
  runRound();
  const uint64_t started = IEDecoderCounters().Started;
  runRound();
  IESetDecoderRequestHook(nullptr);
  EXPECT_FALSE(late) << "the loads did not all reach their decoders at once";
  EXPECT_EQ(IEDecoderCounters().Started, started);
}

// A large image read through a decoder is held once in the program: its
// rows come from the decoder straight into the program's image, with no
// copy of them in shared memory and no second image on the way. A flat
// 12000x12000 GIF (about 100 KB, as Pillow writes it) read as the palette's
// Open Image reads a file and as the preview and imgtool read one image,
// twice each in turn: the program's resident memory never grows by more
// than 1.3 times the image it got, and no decoder is let go for the next
// large load (what a request held is freed before the next one's limit is
// counted).
TEST(DecoderProcess, ALargeImageIsHeldOnceInTheProgram) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_PYTHON("PIL");
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File("flat.gif");
  ASSERT_EQ(RunTool("/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
                    "Image.new(\"P\", (12000, 12000), 2).save(sys.argv[1])' " +
                    ShellQuote(file)),
            0);
  // The bytes of an image's pixels and alpha as the program holds them.
  // Under the thread sanitizer every byte the program writes has four bytes
  // of shadow, resident as well: the image held once is five times its size.
  constexpr int64_t kResidentPerImageByte = kTestThreadSanitized ? 5 : 1;
  auto heldBytes = [](TIEBitmap& b) {
    int64_t bytes = b.RowLen() * b.Height();
    if (b.HasAlphaChannel()) bytes += b.GetAlphaChannel()->RowLen() * b.Height();
    return bytes;
  };
  const struct {
    const char* name;
    std::function<int64_t()> load;  // the bytes of the image it got, 0 when none
  } loads[] = {
      {"every image of the file (Open Image)",
       [&] {
         TIEFileImages got = IEReadFileImagesInDecoder(file, {});
         if (got.Aborting || got.Images.size() != 1 || got.Images[0]->Image.Width() != 12000) return int64_t{0};
         return heldBytes(got.Images[0]->Image);
       }},
      {"one image (the preview, imgtool)",
       [&] {
         TIEDecoderSource source;
         source.FileName = file;
         TIEBitmap image;
         TIOParamsVals params;
         std::string message;
         if (!IELoadInDecoder(source, {}, 0, image, params, message) || image.Height() != 12000) return int64_t{0};
         return heldBytes(image);
       }},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& load : loads) {
      SCOPED_TRACE(std::string(load.name) + ", round " + std::to_string(round));
      const TIEDecoderCounters before = IEDecoderCounters();
      ASSERT_TRUE(ResetPeakResident());
      const int64_t resident = ResidentBytes();
      // On a thread of its own, as the program reads: what it lets go of
      // is gone when it ends (the window's thread hands large blocks to a
      // releaser).
      int64_t image = 0;
      std::thread([&] { image = load.load(); }).join();
      const int64_t peak = PeakResidentBytes();
      ASSERT_GT(image, int64_t{12000} * 12000 - 1);
      ASSERT_GT(resident, 0);
      EXPECT_LE(peak - resident, image * 13 / 10 * kResidentPerImageByte)
          << "the program grew by " << (peak - resident) / 1048576 << " MB for an image of " << image / 1048576
          << " MB";
      EXPECT_EQ(IEDecoderCounters().Retired, before.Retired);
      EXPECT_EQ(IEDecoderCounters().Killed, before.Killed);
    }
}

// ---- the boundary's edges ----

// An image a reply announces larger than its request can make (a
// thumbnail's box, a header's one-pixel stand-in, the pixels asked for) is
// a reply that does not add up: refused before anything is allocated for
// it. The seeds' images are 6 x 4.
TEST(DecoderProcess, AnImageLargerThanItsRequestCanMakeIsRefused) {
  const std::string dir = std::string(LUMARIS_SOURCE_DIR) + "/fuzz/corpus/decoder_reply/";
  const struct {
    const char* seed;
    TIEDecoderReplyBound bound;
    int images;
  } cases[] = {
      {"rgb_alpha", {}, 1},          {"rgb_alpha", {6, 4, 0}, 1},      {"rgb_alpha", {5, 4, 0}, -1},
      {"rgb_alpha", {6, 3, 0}, -1},  {"rgb_alpha", {0, 0, 24}, 1},     {"rgb_alpha", {0, 0, 23}, -1},
      {"rgb_alpha", {1, 1, 1}, -1},  {"palette_frames", {6, 4, 0}, 2}, {"palette_frames", {1, 1, 1}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.seed) + " within " + std::to_string(c.bound.Width) + " x " +
                 std::to_string(c.bound.Height) + ", " + std::to_string(c.bound.Pixels) + " pixels");
    const std::string bytes = ReadFileBytes(dir + c.seed);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(IEReadDecoderReply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), c.bound), c.images);
  }
}

// The starter of the program's decoders killed from outside: the next load
// reads (a starter is started again, the program's own executable run anew
// as one), and so do the loads after it.
TEST(DecoderProcess, AKilledStarterIsStartedAgainForTheNextLoad) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = PatternFile(dir, 64, 48);
  std::atomic<pid_t> decoder{-1};
  IESetDecoderRequestHook([&](pid_t pid) { decoder = pid; });
  ExpectSameAsInProcess(file);
  // The decoder's parent.
  auto parentOf = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t at = all.rfind(')');
    long parent = -1;
    char state = 0;
    if (at == std::string::npos || std::sscanf(all.c_str() + at + 1, " %c %ld", &state, &parent) != 2) return -1L;
    return parent;
  };
  const long starter = parentOf(decoder.load());
  ASSERT_GT(starter, 1);
  ASSERT_EQ(parentOf(static_cast<pid_t>(starter)), long{getpid()});
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(starter), 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(starter), SIGKILL), 0);
  pollfd ended{pidfd, POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 60000), 1);
  close(pidfd);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("load " + std::to_string(i) + " after the kill");
    ExpectSameAsInProcess(file);
    const long now = parentOf(decoder.load());
    EXPECT_NE(now, starter);
    EXPECT_EQ(parentOf(static_cast<pid_t>(now)), long{getpid()});
  }
  IESetDecoderRequestHook(nullptr);
}

// Each way a load ends early has its own words: a decoder that died between
// the parts of a file's images (by a fault of its own, or ended from
// outside) is not a cancelled read; an image this process could not have
// the memory for is not damaged data; a cancel is a cancel.
TEST(DecoderProcess, EachEarlyEndingSaysWhatHappened) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_PYTHON("PIL");
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Four pages, each larger than a part holds: each comes in a part of its own.
  const std::string pages = dir.File("pages.tif");
  ASSERT_EQ(RunTool("/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
                    "p = [Image.new(\"RGB\", (1800, 1800), (60 * i, 90, 200 - 40 * i)) for i in range(4)]\n"
                    "p[0].save(sys.argv[1], save_all=True, append_images=p[1:], compression=\"tiff_deflate\")' " +
                    ShellQuote(pages)),
            0);
  const std::string good = PatternFile(dir, 64, 48);
  std::atomic<pid_t> decoder{-1};
  IESetDecoderRequestHook([&](pid_t pid) { decoder = pid; });
  // A decoder ended between two parts: the first part's images are handed
  // on once the second has come, and the decoder is ended there, waiting for
  // the caller's word to go on.
  for (const auto& [sig, words] : {std::pair{SIGSEGV, kCrashWords}, std::pair{SIGKILL, "its reader was stopped"}}) {
    SCOPED_TRACE(strsignal(sig));
    int handed = 0;
    TIEFileImagesOptions options;
    options.OnImages = [&, sig = sig](std::vector<std::unique_ptr<TIEFileImage>>&, bool) {
      if (handed++ == 0) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, decoder.load(), 0));
        kill(decoder.load(), sig);
        pollfd ended{pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, 60000), 1);
        close(pidfd);
      }
      return true;
    };
    const TIEFileImages got = IEReadFileImagesInDecoder(pages, options);
    EXPECT_GE(handed, 1);
    EXPECT_TRUE(got.Aborting);
    EXPECT_EQ(got.Error, words);
  }
  // The caller could not have the memory for the image: its load's budget
  // on this thread is spent.
  {
    TIELoadScope load(1, 1);
    ASSERT_TRUE(IELoadChargeMemory(IELoadFloorPixels * IELoadBytesPerPixel));
    TIEDecoderSource source;
    source.FileName = good;
    TIEBitmap image;
    TIOParamsVals params;
    std::string message;
    EXPECT_FALSE(IELoadInDecoder(source, {}, 0, image, params, message));
    EXPECT_EQ(message, "there is not enough memory for its image");
  }
  // Cancelled once the request reached its decoder.
  {
    std::atomic<bool> cancel{false};
    IESetDecoderRequestHook([&](pid_t) { cancel = true; });
    TIEDecoderSource source;
    source.FileName = pages;
    TIEBitmap image;
    TIOParamsVals params;
    std::string message;
    EXPECT_FALSE(IELoadInDecoder(source, {}, 0, image, params, message, &cancel));
    EXPECT_EQ(message, "the reading was cancelled");
  }
  IESetDecoderRequestHook(nullptr);
  // The next load reads.
  ExpectSameAsInProcess(good);
}

}  // namespace decoder_process_test
