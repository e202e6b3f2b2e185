// The palette's Open Image reads in a decoder process: a small file whose
// cost sits where no in-process charge reaches is refused with a message or
// read, the palette keeps what it had and the program's memory is back where
// it was; a decoder killed mid-load is a file refused with a message.
#include <gtest/gtest.h>

#include <signal.h>

#include <QColor>
#include <QImage>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/threads.h"
#include "tests/common/fewrows.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/sanitized.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

using hostilefiles::JPEGArithmeticScans;
using hostilefiles::kPeakSlack;
using hostilefiles::kResidentSlack;
using hostilefiles::PeakResidentBytes;
using hostilefiles::PNGBilevel;
using hostilefiles::ResetPeakResident;
using hostilefiles::ResidentBytes;
using hostilefiles::Rows;
using hostilefiles::TRow;

TEST(PaletteDecoder, SmallHostileFilesAreRefusedWithAMessageOrReadAndThePaletteGoesOn) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  MainFormFixture f;
  f.PutOneImage();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const TRow& row : Rows()) {
    if (row.pasted) continue;
    SCOPED_TRACE(row.name);
    const std::string file = dir.File(row.file);
    WriteFileBytes(file, row.make());
    const int32_t before = f.Form().VizidAdMView1->ImageCount();
    const uint64_t items = MainFormFixture::ListChecksum(*f.Form().VizidAdMView1);
    const size_t errors = f.Errors.size();
    const int64_t resident = ResidentBytes();
    ASSERT_TRUE(ResetPeakResident());
    const bool opened = f.OpenImage(file);
    // What the read cost this process while it ran (its decoder's memory is
    // the decoder's), and the items a file of tiny frames adds at most.
    EXPECT_LT(PeakResidentBytes(), resident + kPeakSlack);
    const int32_t added = f.Form().VizidAdMView1->ImageCount() - before;
    EXPECT_LE(added, row.mostItems);
    if (opened) continue;
    ASSERT_EQ(f.Errors.size(), errors + 1);
    EXPECT_NE(f.Errors.back().find(row.file), std::string::npos) << f.Errors.back();
    // Never as a decoder that crashed nor without a reason; the budget's
    // rows with its reason.
    EXPECT_EQ(f.Errors.back().find(hostilefiles::kCrashWords), std::string::npos) << f.Errors.back();
    EXPECT_EQ(f.Errors.back().find(hostilefiles::kNoReasonWords), std::string::npos) << f.Errors.back();
    if (row.budget) {
      EXPECT_NE(f.Errors.back().find(hostilefiles::kBudgetWords), std::string::npos) << f.Errors.back();
    }
    if (added > 0) {
      // Read in part (the load's budget ended it): the user is told so, and
      // the items read stay.
      EXPECT_NE(f.Errors.back().find("was read only in part"), std::string::npos) << f.Errors.back();
      continue;
    }
    // Refused: the user is told which file and why; nothing else changed.
    EXPECT_NE(f.Errors.back().find("could not be read"), std::string::npos) << f.Errors.back();
    EXPECT_EQ(MainFormFixture::ListChecksum(*f.Form().VizidAdMView1), items);
    EXPECT_LT(ResidentBytes(), resident + kResidentSlack);
  }
}

TEST(PaletteDecoder, ADecoderKilledMidOpenIsAFileRefusedWithAMessageAndThePaletteStays) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  MainFormFixture f;
  f.PutOneImage();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File("slow.jpg");
  WriteFileBytes(file, JPEGArithmeticScans(5000, 5000, 498, 120));
  const uint64_t items = MainFormFixture::ListChecksum(*f.Form().VizidAdMView1);
  const uint64_t killed = IEDecoderCounters().Killed;
  IESetDecoderRequestHook([](pid_t pid) { kill(pid, SIGKILL); });
  const bool opened = f.OpenImage(file);
  IESetDecoderRequestHook(nullptr);
  EXPECT_FALSE(opened);
  EXPECT_GT(IEDecoderCounters().Killed, killed);
  ASSERT_FALSE(f.Errors.empty());
  EXPECT_NE(f.Errors.back().find("slow.jpg could not be read: "), std::string::npos) << f.Errors.back();
  // Killed from outside: the reader was stopped, the file is not called damaged.
  EXPECT_NE(f.Errors.back().find("its reader was stopped"), std::string::npos) << f.Errors.back();
  EXPECT_EQ(f.Errors.back().find(hostilefiles::kCrashWords), std::string::npos) << f.Errors.back();
  EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  EXPECT_EQ(MainFormFixture::ListChecksum(*f.Form().VizidAdMView1), items);

  // The next file opens as ever.
  const std::string good = dir.File("good.png");
  WriteFileBytes(good, PNGBilevel(64, 48));
  EXPECT_TRUE(f.OpenImage(good));
  EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 2);
}

// One open costs the program its image once: the Easel's image lies on the
// palette item's own pages until one of the two is written (the first edit
// copies only the pages it writes), and the item's area takes the image the
// decoder gave as it copies it. Measured while the Easel's image is read
// whole, so that its pages are all counted. (With the Easel's own copy the
// open's peak was two images and more.)
struct TOpenRow {
  const char* name;
  const char* file;
  // Makes the file; false when a tool it needs is missing (noted).
  std::function<bool(const std::string& file, const std::string& work)> make;
  // Half a gigabyte of pixels: left to the other stages by the thread
  // sanitizer's, whose shadow would hold gigabytes for it (the threads at
  // work are the same for every row).
  bool large = false;
};

// A smooth 24-bit photo of w x h (a small file, a whole image in memory),
// saved by the program's own encoder in the type the file's name gives.
std::function<bool(const std::string&, const std::string&)> SmoothPhoto(int32_t w, int32_t h) {
  return [w, h](const std::string& file, const std::string&) {
    auto image = std::make_unique<TIEBitmap>(w, h, ie24RGB);
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = image->GetScanline(y);
      for (int32_t x = 0; x < w; ++x) {
        row[3 * x] = static_cast<uint8_t>(x / 24);
        row[3 * x + 1] = static_cast<uint8_t>(y / 16);
        row[3 * x + 2] = static_cast<uint8_t>((x + y) / 40);
      }
    }
    auto io = TVizidAdIO::CreateFromIEBitmap(image.get());
    io->Params().PNG_Compression = 1;
    io->SaveToFile(file);
    return !io->Aborting();
  };
}

// A flat black w x h PPM (made by the shell, never in this process) piped to
// or written for a tool.
std::string FlatPpm(int32_t w, int32_t h) {
  return "{ printf 'P6\\n" + std::to_string(w) + " " + std::to_string(h) + "\\n255\\n'; head -c " +
         std::to_string(int64_t{w} * h * 3) + " /dev/zero; }";
}

const std::vector<TOpenRow>& OpenRows() {
  static const std::vector<TOpenRow> all = {
      {"a 24-MP photo", "photo.png", SmoothPhoto(6000, 4000)},
      {"a 100-MP photo", "photo.jpg", SmoothPhoto(12000, 8400), true},
      // A few hundred bytes that decode to half a gigabyte.
      {"a flat 13000x13000 arithmetic-coded JPEG", "flat.jpg",
       [](const std::string& file, const std::string&) {
         if (!lumaris_test::NeedTools({"cjpeg"})) return false;
         return RunTool("sh -c " + ShellQuote(FlatPpm(13000, 13000) + " | cjpeg -arithmetic > " + ShellQuote(file))) ==
                0;
       },
       true},
      {"a flat 12000x12000 GIF", "flat.gif",
       [](const std::string& file, const std::string&) {
         if (!lumaris_test::NeedPython({"PIL"})) return false;
         return RunTool("/usr/bin/python3 -c " +
                        ShellQuote("import sys\nfrom PIL import Image\nImage.new('P', (12000, 12000), 3).save(sys.argv[1])") +
                        " " + ShellQuote(file)) == 0;
       },
       true},
      // The encoder is slow: a smaller image, the same kind of file.
      {"a flat J2K codestream", "flat.j2k",
       [](const std::string& file, const std::string& work) {
         if (!lumaris_test::NeedTools({"opj_compress"})) return false;
         const std::string ppm = work + "/flat.ppm";
         return RunTool("sh -c " + ShellQuote(FlatPpm(4000, 3000) + " > " + ShellQuote(ppm))) == 0 &&
                RunTool("opj_compress -i " + ShellQuote(ppm) + " -o " + ShellQuote(file) + " -r 4000 >/dev/null") == 0;
       }},
  };
  return all;
}

// A large image's item comes into the palette with its thumbnail before its
// area (the palette's copy of the image) is made: the worker is held there
// until the window has looked. The item shows the photo's thumbnail and its
// size, holds no image yet, and once the open has ended it holds the image,
// which is on the Easel too; also when Esc cancels the open while the item
// shows (the image was read whole). (Before, the item came only with its
// area, most of the time from the file's name to its thumbnail.)
TEST(PaletteDecoder, ALargeImageShowsItsThumbnailBeforeItsAreaIsMade) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  MainFormFixture f;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File("photo.png");
  ASSERT_TRUE(SmoothPhoto(2000, 1500)(file, dir.Path()));
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Esc while the item shows" : "the open as it goes");
    const int32_t item = palette.ImageCount();
    std::promise<void> lookedAt;
    std::shared_future<void> looked = lookedAt.get_future().share();
    bool held = false, seen = false;
    f.Form().OnItemsShownAhead = [looked, &held] {
      held = looked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    // What the window shows the first time the item is there.
    int32_t widthThen = -1;
    bool thumbnailThen = false;
    std::string sizeThen;
    QColor middle;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (seen || palette.ImageCount() <= item) return;
      seen = true;
      widthThen = palette.GetImageWidth(item);
      thumbnailThen = palette.HasCachedThumbnail(item);
      sizeThen = f.PaletteInfoCaption(item);
      // The middle of the item's cell, as the window paints it now.
      palette.SetViewXY(0, 0);
      const QImage shown = palette.viewport()->grab().toImage();
      int left = shown.width(), top = shown.height(), right = -1, bottom = -1;
      for (int y = 0; y < palette.viewport()->height(); y += 2)
        for (int x = 0; x < palette.viewport()->width(); x += 2)
          if (palette.ImageAtPos(x, y) == item) {
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
          }
      if (right >= left) {
        const double ratio = shown.devicePixelRatio();
        middle = shown.pixelColor(static_cast<int>((left + right) / 2 * ratio),
                                  static_cast<int>((top + bottom) / 2 * ratio));
      }
      if (escape) f.Form().CancelOpen();
      lookedAt.set_value();
    });
    watch.start();
    ASSERT_TRUE(f.OpenImage(file)) << (f.Errors.empty() ? "" : f.Errors.back());
    watch.stop();
    f.Form().OnItemsShownAhead = nullptr;
    EXPECT_TRUE(held) << "the worker made the area before the window saw the item";
    ASSERT_TRUE(seen);
    EXPECT_EQ(widthThen, 0) << "the item had its image already";
    EXPECT_TRUE(thumbnailThen);
    EXPECT_EQ(sizeThen, "2000 x 1500");
    // The photo's middle (x / 24, y / 16, (x + y) / 40 in blue, green, red),
    // a smooth gradient: the thumbnail's middle is near it.
    ASSERT_TRUE(middle.isValid());
    EXPECT_NEAR(middle.blue(), 1000 / 24, 6);
    EXPECT_NEAR(middle.green(), 750 / 16, 6);
    EXPECT_NEAR(middle.red(), 1750 / 40, 6);
    ASSERT_EQ(palette.ImageCount(), item + 1);
    EXPECT_EQ(palette.GetImageWidth(item), 2000);
    EXPECT_EQ(palette.GetImageHeight(item), 1500);
    EXPECT_EQ(f.PaletteInfoCaption(item), "2000 x 1500");
    TIEBitmap copy;
    palette.CopyToIEBitmap(item, &copy);
    EXPECT_EQ(MainFormFixture::Checksum(copy), f.EaselChecksum());
    EXPECT_TRUE(f.NoErrors());
  }
}

// Waits until the large blocks let go of on this thread so far are given
// back (the background releaser frees them in order).
void WaitForReleases() {
  std::promise<void> done;
  BackgroundReleaser().Release([&done] { done.set_value(); });
  done.get_future().wait();
}

class OpenCost : public testing::TestWithParam<size_t> {};

TEST_P(OpenCost, AnOpenedImageCostsTheProgramLittleMoreThanTheImage) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  const TOpenRow& row = OpenRows()[GetParam()];
  SCOPED_TRACE(row.name);
  // Every row is a test of its own in every build, under one name (the
  // thread sanitizer's stage runs those the first stage saw threads in):
  // the rows a build leaves out are skipped.
  if (!RowRuns(GetParam(), OpenRows().size())) GTEST_SKIP() << "a row the trimmed table leaves out";
  if (LUMARIS_TEST_TSAN && row.large) GTEST_SKIP() << "half a gigabyte of pixels: left to the other stages";
  MainFormFixture f;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File(row.file);
  if (!row.make(file, dir.Path())) return;
  WaitForReleases();
  const int64_t resident = ResidentBytes();
  ASSERT_TRUE(ResetPeakResident());
  ASSERT_TRUE(f.OpenImage(file));
  const uint64_t shown = f.EaselChecksum();
  const int64_t growth = PeakResidentBytes() - resident;
  TIEBitmap& easel = *f.Easel().IEBitmap();
  const int64_t imageBytes = easel.RowLen() * easel.Height();
  ASSERT_GT(imageBytes, int64_t{16} << 20);
  // The plain build's peak is 1.01 to 1.14 images. Under the address
  // sanitizer the image the decoder gave comes from its allocator, which
  // keeps more of it while the area takes it (up to 2.1 images seen), and
  // the fake stacks of the workers an open starts come on top whatever the
  // image (the 34 MB J2K rose 108 MB as the first row of its process); the
  // thread sanitizer's shadow holds four more bytes for every byte touched
  // (with the Easel's own copy its peak was seen at 9.3 images).
  const int64_t bound = LUMARIS_TEST_TSAN ? imageBytes * 12
                        : kTestSanitized  ? imageBytes * 5 / 2 + (int64_t{96} << 20)
                                          : imageBytes * 13 / 10;
  ::testing::Test::RecordProperty("growth_in_images", std::to_string(static_cast<double>(growth) / imageBytes));
  EXPECT_LT(growth, bound) << "peak growth " << (growth >> 20) << " MB for an image of " << (imageBytes >> 20)
                           << " MB";
  if (GetParam() != 0) return;

  // Nothing the user opens or edits is lost or altered: the item is the
  // image, an edit of the Easel leaves the item as it was, "Undo" gives the
  // opened image back, and the edit added as "Image n Prepared" is the
  // edited image.
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 1);
  auto item = [&palette](int32_t i) {
    TIEBitmap b;
    palette.CopyToIEBitmap(i, &b);
    return MainFormFixture::Checksum(b);
  };
  EXPECT_EQ(item(0), shown);
  f.Click("bt_FlipLeft");
  const uint64_t flipped = f.EaselChecksum();
  EXPECT_NE(flipped, shown);
  EXPECT_EQ(item(0), shown);
  f.Click("bt_AddToOutput");
  ASSERT_EQ(palette.ImageCount(), 2);
  EXPECT_EQ(item(1), flipped);
  EXPECT_EQ(item(0), shown);
  f.Click("bt_UndoBasicImage");
  EXPECT_EQ(f.EaselChecksum(), shown);
  // The item put back on the Easel and edited again: the item stays.
  MainFormFixture::DoubleClickThumbnail(palette, 0);
  MainFormFixture::WaitForPalette();
  EXPECT_EQ(f.EaselChecksum(), shown);
  f.Click("bt_FlipLeft");
  EXPECT_EQ(f.EaselChecksum(), flipped);
  EXPECT_EQ(item(0), shown);
  EXPECT_EQ(item(1), flipped);
  EXPECT_TRUE(f.NoErrors());
}

INSTANTIATE_TEST_SUITE_P(PaletteDecoder, OpenCost, testing::Range(size_t{0}, OpenRows().size()));
