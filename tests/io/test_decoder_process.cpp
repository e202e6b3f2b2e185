// Loads in a decoder process: small files whose cost sits where no
// in-process charge reaches (a codec's own structures, the rasterizer, a
// C library's allocation) end refused or read through imgtool and through
// the program's blocking load, with the calling process unaffected; a
// decoder killed mid-load is a refused file and the next load goes on; and
// what comes back is what an in-process load gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iedecoderload.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/stream.h"
#include "tests/common/hostile_files.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace decoder_process_test {

using namespace hostilefiles;

// ---- measuring ----


std::string ToolPath() { return std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool"; }

// imgtool run on the file: its exit status (-1: it did not end by itself)
// and its own peak resident memory in KB (its decoders' are theirs).
struct TToolRun {
  int status = -1;
  long peakKB = 0;
};
TToolRun RunImgtool(const std::string& file) {
  TToolRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // A tool that never ends is ended: the test does not hang on it.
    alarm(120);
    const std::string tool = ToolPath();
    execl(tool.c_str(), tool.c_str(), "info", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (pid > 0 && wait4(pid, &status, 0, &use) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKB = use.ru_maxrss;
  }
  return run;
}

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

    // imgtool: refused (1) or read (0), and its own process stays small.
    const TToolRun run = RunImgtool(file);
    EXPECT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status;
    EXPECT_LT(run.peakKB, kToolPeakKB);

    // The program's load of the bytes, as a pasted item arrives (the open
    // paths, by name, are the palette's and the preview's tests): refused
    // with a message or read, and this process's memory back where it was.
    {
      const int64_t before = ResidentBytes();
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
        }
      }
      EXPECT_LT(ResidentBytes(), before + kResidentSlack);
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
  if (images.empty()) GTEST_SKIP() << "the test images are missing";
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
                  0);
    }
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

}  // namespace decoder_process_test
