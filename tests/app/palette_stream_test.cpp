// Long screen recordings through the program's Open Image, read in decoder
// processes: every frame becomes an item however long the file, the frames
// stream into the palette's storage (the program's resident memory stays
// bounded during a 300-frame 1080p recording), and Esc ends the read and
// keeps the frames that arrived, with a message that says so.
#include <QApplication>
#include <QShortcut>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/iebitmap.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/fewrows.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// The recordings, made once for the test program by the encoders a screen
// recorder uses, and the last frame of each as an independent reader gives it.
struct TRecording {
  std::string file, lastFrame;  // the last frame as a PPM file
  int32_t width = 0, height = 0;
  bool made = false;
};

// The recordings' screens are this many times smaller each way in the thread
// sanitizer stage's trimmed tables (tests/common/fewrows.h): every frame still
// travels the same parts, decoders and palette worker, and the sanitizer
// reads a quarter-hour into a 1080p recording. The first stage uses the
// screens whole.
int Shrink() { return FewRowsLimit() != 0 ? 4 : 1; }

// n pixels of a whole screen on the recording's screen.
std::string Px(int n) { return std::to_string(n / Shrink()); }

// Frame n of a recording as ffmpeg decodes it, as a PPM file (ImageMagick's
// -coalesce runs out of its resource policy on 300 such frames; Pillow gives
// the same pixels as ffmpeg).
bool FrameAsPPM(const std::string& file, int n, const std::string& ppm) {
  return RunTool("ffmpeg -nostdin -v error -y -i '" + file + "' -vf \"select=eq(n\\," + std::to_string(n) +
                 ")\" -frames:v 1 -pix_fmt rgb24 '" + ppm + "'") == 0;
}

// Removed when the test program ends.
const TempDir& RecordingsDir() {
  static const TempDir dir("lumaris-recordings");
  return dir;
}

const std::string kFFmpeg = "ffmpeg -nostdin -v error -y ";

// A flat 1920x1080 window with a title bar, a moving bar and a moving
// cursor: 300 frames optimised by gifsicle -O3 (about 230 KB). Made once
// for the test program, as are the others.
const TRecording& Window300() {
  static const TRecording* r = [] {
    auto* rec = new TRecording;
    const std::string d = RecordingsDir().Path();
    rec->file = d + "/window300.gif";
    rec->lastFrame = d + "/window300-last.ppm";
    rec->width = 1920 / Shrink();
    rec->height = 1080 / Shrink();
    rec->made =
        RecordingsDir().ok() &&
        RunTool(kFFmpeg + "-f lavfi -i color=c=0xD8D8D8:s=" + Px(1920) + "x" + Px(1080) +
                ":r=30 -f lavfi -i color=c=0x2060C0:s=" + Px(200) + "x" + Px(30) +
                ":r=30 -f lavfi -i color=c=black:s=" + Px(12) + "x" + Px(20) + ":r=30 -filter_complex "
                "\"[0]drawbox=x=0:y=0:w=" + Px(1920) + ":h=" + Px(40) + ":color=0x303060:t=fill[bg];"
                "[bg][1]overlay=x='mod(n*6," + Px(1700) + ")':y=" + Px(600) + ":eval=frame[a];"
                "[a][2]overlay=x='" + Px(200) + "+mod(n*11," + Px(1500) + ")':y='" + Px(300) + "+mod(n*3," + Px(400) +
                ")':eval=frame,format=rgb8\" -frames:v 300 -f gif '" + d + "/window-raw.gif'") == 0 &&
        RunTool("gifsicle -O3 '" + d + "/window-raw.gif' -o '" + rec->file + "'") == 0 &&
        FrameAsPPM(rec->file, 299, rec->lastFrame);
    return rec;
  }();
  return *r;
}

// A white 1920x1080 screen whose cursor shows in every other frame, so that
// no two frames in a row are alike (gifsicle would merge them): 400 frames
// (about 18 KB).
const TRecording& Blink400() {
  static const TRecording* r = [] {
    auto* rec = new TRecording;
    const std::string d = RecordingsDir().Path();
    rec->file = d + "/blink400.gif";
    rec->lastFrame = d + "/blink400-last.ppm";
    rec->width = 1920 / Shrink();
    rec->height = 1080 / Shrink();
    rec->made = RecordingsDir().ok() &&
                RunTool(kFFmpeg + "-f lavfi -i color=c=white:s=" + Px(1920) + "x" + Px(1080) +
                        ":r=2 -f lavfi -i color=c=black:s=2x22:r=2 -filter_complex \"[0][1]overlay=x=" + Px(400) +
                        ":y=" + Px(300) + ":enable='eq(mod(n,2),0)',format=rgb8\" -frames:v 400 -f gif '" + d +
                        "/blink-raw.gif'") == 0 &&
                RunTool("gifsicle -O3 '" + d + "/blink-raw.gif' -o '" + rec->file + "'") == 0 &&
                FrameAsPPM(rec->file, 399, rec->lastFrame);
    return rec;
  }();
  return *r;
}

// A still 1280x720 screen: 60 seconds of x264 (-crf 23, with B-frames) at
// 10 frames a second in AVI.
const TRecording& Still600() {
  static const TRecording* r = [] {
    auto* rec = new TRecording;
    const std::string d = RecordingsDir().Path();
    rec->file = d + "/still600.avi";
    rec->lastFrame = d + "/still600-last.ppm";
    rec->width = 1280 / Shrink();
    rec->height = 720 / Shrink();
    rec->made =
        RecordingsDir().ok() &&
        RunTool("convert -size " + Px(1280) + "x" + Px(720) + " xc:'#D8D8D8' -fill '#303060' -draw 'rectangle 0,0 " +
                Px(1279) + "," + Px(30) + "' -fill '#2060C0' -draw 'rectangle " + Px(100) + "," + Px(300) + " " +
                Px(500) + "," + Px(340) + "' -fill black -draw 'rectangle " + Px(640) + "," + Px(360) + " " +
                Px(651) + "," + Px(379) + "' '" + d + "/still.png'") == 0 &&
        RunTool(kFFmpeg + "-loop 1 -framerate 10 -i '" + d +
                "/still.png' -t 60 -c:v libx264 -crf 23 -pix_fmt yuv420p '" + rec->file + "'") == 0 &&
        FrameAsPPM(rec->file, 599, rec->lastFrame);
    return rec;
  }();
  return *r;
}

// The largest difference of one sample between two images of the same size
// (256 when their sizes differ or one is missing).
int LargestDifference(TIEBitmap& ours, const std::string& oraclePPM, const std::string& scratch) {
  std::unique_ptr<TIEBitmap> oracle = ReadPPM(oraclePPM);
  if (!oracle || !WritePPM(ours, scratch)) return 256;
  std::unique_ptr<TIEBitmap> mine = ReadPPM(scratch);
  if (!mine || mine->Width() != oracle->Width() || mine->Height() != oracle->Height()) return 256;
  int most = 0;
  const size_t row = static_cast<size_t>(mine->Width()) * 3;
  for (int32_t y = 0; y < mine->Height(); ++y) {
    const uint8_t* a = mine->GetScanline(y);
    const uint8_t* b = oracle->GetScanline(y);
    for (size_t x = 0; x < row; ++x) most = std::max(most, std::abs(int(a[x]) - int(b[x])));
  }
  return most;
}


}  // namespace

// Each recording opens with every frame an item; its last item is the
// screen as independent readers show it after the last frame.
TEST(PaletteStream, ScreenRecordingsOpenWithEveryFrame) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_TOOLS("ffmpeg", "gifsicle", "convert");
  struct TRow {
    const TRecording& rec;
    int32_t frames;
    int tolerance;  // a video's colours are converted from YUV by each reader
  } rows[] = {
      {Window300(), 300, 0},
      {Blink400(), 400, 0},
      {Still600(), 600, 2},
  };
  const std::string scratch = RecordingsDir().File("ours.ppm");
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.rec.file);
    ASSERT_TRUE(row.rec.made);
    const int32_t before = palette.ImageCount();
    const int64_t resident = hostilefiles::ResidentBytes();
    const bool peak = hostilefiles::ResetPeakResident();
    EXPECT_TRUE(f.OpenImage(row.rec.file)) << (f.Errors.empty() ? "" : f.Errors.back());
    if (peak && row.frames == 300) {
      EXPECT_LT(hostilefiles::PeakResidentBytes(), resident + hostilefiles::kStreamPeakBound)
          << "peak " << (hostilefiles::PeakResidentBytes() >> 20) << " MB, before " << (resident >> 20) << " MB";
    }
    EXPECT_EQ(palette.ImageCount(), before + row.frames);
    if (palette.ImageCount() != before + row.frames) continue;
    const int32_t last = palette.ImageCount() - 1;
    EXPECT_EQ(palette.GetImageWidth(last), row.rec.width);
    EXPECT_EQ(palette.GetImageHeight(last), row.rec.height);
    const std::string name = row.rec.file.substr(row.rec.file.rfind('/') + 1);
    EXPECT_EQ(f.PaletteTopCaption(before), name + " - frame 1");
    EXPECT_EQ(f.PaletteTopCaption(last), name + " - frame " + std::to_string(row.frames));
    // The last item went on the Easel.
    EXPECT_LE(LargestDifference(*f.Easel().IEBitmap(), row.rec.lastFrame, scratch), row.tolerance);
    TIEBitmap item;
    palette.CopyToIEBitmap(last, &item);
    EXPECT_LE(LargestDifference(item, row.rec.lastFrame, scratch), row.tolerance);
  }
  EXPECT_TRUE(f.Errors.empty());
}

// Esc while a recording loads ends the read: the frames that arrived stay
// as items and the user reads that the file was read in part, and why. The
// same file then opens whole, and items of it go again with Remove.
TEST(PaletteStream, CancelKeepsTheFramesReadThenTheFileOpensWholeAndItemsGo) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_TOOLS("ffmpeg", "gifsicle", "convert");
  const TRecording& rec = Window300();
  ASSERT_TRUE(rec.made);
  MainFormFixture f;
  TMainForm& form = f.Form();
  TVizidAdMView& palette = *form.VizidAdMView1;
  f.PutOneImage();
  ASSERT_EQ(palette.ImageCount(), 1);

  // The open starts; once its first items are in, Esc. The worker hands the
  // GUI thread a few frames ahead at most, so the read is far from its end.
  WhenDialogShows<QFileDialog>([&rec](QFileDialog& d) { TypeFileName(d, rec.file, true); });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_OpenImage2"));
  ASSERT_TRUE(form.Opening());
  while (form.Opening() && palette.ImageCount() < 5) QTest::qWait(2);
  ASSERT_TRUE(form.Opening()) << "the whole file was read before a frame showed";
  // The window's Esc (the window system decides which window is active, so
  // the key is fired here as the main window's shortcut).
  int escapes = 0;
  for (QShortcut* k : form.findChildren<QShortcut*>())
    if (k->key() == QKeySequence(Qt::Key_Escape)) {
      ++escapes;
      emit k->activated();
    }
  ASSERT_EQ(escapes, 1);
  MainFormFixture::WaitForPalette();
  const int32_t kept = palette.ImageCount() - 1;
  EXPECT_GE(kept, 4);
  EXPECT_LT(kept, 300);
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_NE(f.Errors.back().find("window300.gif was read only in part: " + std::to_string(kept) + " images were added"),
            std::string::npos)
      << f.Errors.back();
  EXPECT_NE(f.Errors.back().find("cancelled"), std::string::npos) << f.Errors.back();
  EXPECT_EQ(f.PaletteTopCaption(1), "window300.gif - frame 1");
  EXPECT_EQ(f.PaletteTopCaption(kept), "window300.gif - frame " + std::to_string(kept));
  // The last frame that arrived is on the Easel.
  EXPECT_EQ(f.Easel().IEBitmap()->Width(), rec.width);

  // Opened again, whole.
  EXPECT_TRUE(f.OpenImage(rec.file)) << (f.Errors.empty() ? "" : f.Errors.back());
  ASSERT_EQ(palette.ImageCount(), 1 + kept + 300);
  EXPECT_EQ(palette.SelectedImage(), palette.ImageCount() - 1);

  // Remove: the current item (the last frame), then the first frames of
  // the cancelled read.
  f.Click("bt_DeleteInputImages");
  ASSERT_EQ(palette.ImageCount(), kept + 300);
  MainFormFixture::ClickThumbnail(palette, 1);
  MainFormFixture::ClickThumbnail(palette, 3, Qt::ShiftModifier);
  f.Click("bt_DeleteInputImages");
  EXPECT_EQ(palette.ImageCount(), kept + 300 - 3);
  EXPECT_EQ(f.PaletteTopCaption(1), "window300.gif - frame 4");
  EXPECT_EQ(f.Easel().IEBitmap()->Width(), palette.GetImageWidth(palette.SelectedImage()));
  EXPECT_EQ(f.Errors.size(), 1u);
}
