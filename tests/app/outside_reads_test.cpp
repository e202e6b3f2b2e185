// The program's process reads no byte of outside input: it is a caller, and
// every kind of parser planted in it (a reader, a frame count, detection, a
// metadata parse, the toolkit's decoder, a file opened by name to read) is
// refused and counted. The test runner's watch (tests/common/test_main.cpp)
// holds every other test of this program to no such read, the ordinary and
// hostile files through Open Image, the open dialog, paste and imgtool
// included.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QString>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieicc.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/iedicom.h"
#include "formats/ieraw.h"
#include "formats/pngfilt.h"
#include "formats/tiffexif.h"
#include "formats/tiffilt.h"
#include "io/iedetect.h"
#include "io/ieiounit.h"
#include "io/vizidadio.h"
#include "platform/base/processrole.h"
#include "platform/base/stream.h"
#include "platform/devices/clipboard.h"
#include "platform/devices/mediagraph.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/common/toolkit_opens.h"

namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A little-endian TIFF of one 1x1 gray page.
std::vector<uint8_t> OnePageTiff() {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0, 4, 0};
  auto entry = [&t](uint16_t tag, uint16_t type, uint32_t value) {
    const uint8_t e[12] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(type), 0, 1, 0, 0, 0,
                           uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    t.insert(t.end(), e, e + 12);
  };
  entry(256, 3, 1);
  entry(257, 3, 1);
  entry(273, 4, 8 + 2 + 4 * 12 + 4);
  entry(279, 4, 1);
  t.insert(t.end(), {0, 0, 0, 0, 0x80});
  return t;
}

struct TPlanted {
  const char* kind;
  // Runs the read; true when it gave anything.
  std::function<bool()> read;
};

}  // namespace

TEST(OutsideReads, EveryKindOfReadPlantedInTheProgramsProcessIsRefused) {
  ASSERT_EQ(IEProcessRole(), ieprCaller);
  const std::string png = TestDataDir() + "/png/gray8.png";
  const std::string icc = TestDataDir() + "/icc/sRGB_free.icc";
  const std::vector<uint8_t> pngBytes = FileBytes(png), tiffBytes = OnePageTiff(), iccBytes = FileBytes(icc);
  ASSERT_GT(pngBytes.size(), 8u);
  ASSERT_GT(iccBytes.size(), 128u);
  TempDir dir;
  const std::string video = dir.File("clip.avi");
  ASSERT_EQ(RunTool("ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=5:duration=1 -c:v mjpeg " + ShellQuote(video)), 0);
  std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
  exif.insert(exif.end(), tiffBytes.begin(), tiffBytes.end());
  auto mem = [](const std::vector<uint8_t>& b) { return TIEMemStream(const_cast<uint8_t*>(b.data()), b.size()); };

  const TPlanted planted[] = {
      {"the I/O component's load of a file", [&] {
         TVizidAdIO io;
         try {
           io.LoadFromFile(png);
         } catch (...) {
           return false;
         }
         return !io.Aborting() && !io.IEBitmap()->IsEmpty();
       }},
      {"the I/O component's load of bytes", [&] {
         TVizidAdIO io;
         io.LoadFromBuffer(pngBytes.data(), static_cast<int64_t>(pngBytes.size()), ioPNG);
         return !io.Aborting() && !io.IEBitmap()->IsEmpty();
       }},
      {"the I/O component's header read", [&] {
         TVizidAdIO io;
         io.ParamsFromBuffer(pngBytes.data(), static_cast<int64_t>(pngBytes.size()), ioUnknown);
         return io.Params().Width > 0;
       }},
      {"a format's reader on a file opened by name", [&] {
         try {
           TFileStream file(png, fmOpenRead);
           TIEBitmap b;
           TIOParamsVals p;
           std::atomic<bool> abort{false};
           TIOProgressRecord pr(nullptr, nullptr, &abort);
           ReadPNGStream(file, &b, p, false, pr);
           return !abort && !b.IsEmpty();
         } catch (...) {
           return false;
         }
       }},
      {"a frame count of a file", [&] { return GIFFileImageCount(png) > 0 || TIFFFileImageCount(png) > 0; }},
      {"a frame count of bytes", [&] {
         TIEMemStream s = mem(tiffBytes);
         return TIFFImageCount(s) > 0;
       }},
      {"detection of a file", [&] { return FindFileFormat(png, false) != ioUnknown; }},
      {"detection of bytes", [&] {
         TIEMemStream s = mem(pngBytes);
         return FindStreamFormat(s) != ioUnknown;
       }},
      {"camera raw detection", [&] {
         TIEMemStream s = mem(tiffBytes);
         return IsRAWStream(s);
       }},
      {"an EXIF parse", [&] {
         TIOParamsVals p;
         return IELoadEXIFFromBuffer(exif.data(), static_cast<int64_t>(exif.size()), p);
       }},
      {"a colour profile's parse", [&] {
         TIEICC profile;
         profile.LoadFromBuffer(iccBytes.data(), static_cast<int64_t>(iccBytes.size()));
         return profile.IsValid() || !profile.Description().empty();
       }},
      {"a media file's open", [&] {
         TVizidAdIO io;
         return io.OpenMediaFile(video) > 0;
       }},
      {"an AVI file's open", [&] { return IEAVIFileOpen(video) != nullptr; }},
      {"the toolkit's image decoder", [&] {
         TBitmap b;
         return IEClipboardConvert(IEClipboardDataFromBytes(pngBytes.data(), pngBytes.size()), b, 1 << 20) ==
                iecrRead;
       }},
  };
  for (const TPlanted& p : planted) {
    SCOPED_TRACE(p.kind);
    const uint64_t before = IEOutsideReadCounters().Refused;
    bool got = false;
    try {
      got = p.read();
    } catch (...) {  // a refused open of a file by name raises, as a missing file does
    }
    EXPECT_FALSE(got) << "read outside input in the caller's own process";
    EXPECT_GT(IEOutsideReadCounters().Refused, before) << "not counted";
  }
  // Refused on purpose: the runner's watch is not to count them.
  IEResetOutsideReadCounters();
}

// The toolkit's image reader handed a file's name cannot be made to refuse
// (its decoders are bound inside its own libraries), so the runner's watch
// sees the file it opened instead, whichever of its decoders, built in or a
// plugin, takes the file.
TEST(OutsideReads, TheToolkitsReaderOfAFileByNameIsSeen) {
  if (!ToolkitOpensWatched()) GTEST_SKIP() << "the open watch is left out of this build";
  ASSERT_EQ(IEProcessRole(), ieprCaller);
  TempDir dir;
  const std::string jpeg = dir.File("photo.jpg");
  ASSERT_EQ(RunTool("/usr/bin/convert -size 16x16 xc:red " + ShellQuote(jpeg)), 0);
  const std::string files[] = {TestDataDir() + "/png/gray8.png", jpeg};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const QString name = QString::fromStdString(file);
    uint64_t before = ToolkitImageOpens();
    const QImage image(name);
    EXPECT_GT(ToolkitImageOpens(), before) << "a file the toolkit read by name went unseen";
    EXPECT_EQ(ToolkitImageOpenLast(), file);
    before = ToolkitImageOpens();
    const QPixmap pixmap(name);
    EXPECT_GT(ToolkitImageOpens(), before) << "a file the toolkit read by name went unseen";
  }
  // Seen on purpose: the runner's watch is not to count them.
  ResetToolkitImageOpens();
}

// The program's own bytes pass by their named allowance, and only while it
// is held.
TEST(OutsideReads, TheProgramsOwnBytesPassByTheirAllowance) {
  const std::string png = TestDataDir() + "/png/gray8.png";
  const std::vector<uint8_t> bytes = FileBytes(png);
  TVizidAdIO io;
  {
    TIEReadingOwnBytes own(ieobSavePreview);
    io.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), ioPNG);
  }
  EXPECT_FALSE(io.Aborting());
  EXPECT_FALSE(io.IEBitmap()->IsEmpty());
  EXPECT_GT(IEOutsideReadCounters().OwnBytes, 0u);
  TVizidAdIO after;
  after.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), ioPNG);
  EXPECT_TRUE(after.Aborting());
  IEResetOutsideReadCounters();
}
