// A long screen recording through the program's Open Image, read in decoder
// processes: Esc ends the read and keeps the frames that arrived, with a
// message that says so, and the file then opens whole; a disk slower than
// the read holds the read, not the frames in memory. (That every frame of
// such recordings becomes an item, equal to independent readers' and with
// the program's memory bounded, is the ordinary-files table's part:
// tests/app/ordinary_files_test.cpp.)
#include <QApplication>
#include <QElapsedTimer>
#include <QShortcut>
#include <QTest>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/iefilebuffer.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/fewrows.h"
#include "tests/common/heldwrites.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// A recording, made once for the test program by the encoders a screen
// recorder uses.
struct TRecording {
  std::string file;
  int32_t width = 0, height = 0;
  bool made = false;
};

// The recording's screen is this many times smaller each way in the thread
// sanitizer stage's trimmed tables (tests/common/fewrows.h): every frame still
// travels the same parts, decoders and palette worker, and the sanitizer
// reads a quarter-hour into a 1080p recording. The first stage uses the
// screen whole.
int Shrink() { return FewRowsLimit() != 0 ? 4 : 1; }

// Removed when the test program ends.
const TempDir& RecordingsDir() {
  static const TempDir dir("lumaris-recordings");
  return dir;
}

const std::string kFFmpeg = "ffmpeg -nostdin -v error -y ";

// A flat 1920x1080 window with a title bar, a moving bar and a moving
// cursor, its screen shrink times smaller each way: 300 frames optimised by
// gifsicle -O3 (about 230 KB whole). Made once for the test program.
const TRecording& WindowRecording(int shrink) {
  static std::map<int, TRecording> made;
  auto found = made.find(shrink);
  if (found != made.end()) return found->second;
  TRecording& rec = made[shrink];
  // Each size in a folder of its own: the file's name shows in captions and messages.
  const std::string d = RecordingsDir().Path() + "/screen-" + std::to_string(shrink);
  std::error_code error;
  std::filesystem::create_directories(d, error);
  const std::string raw = d + "/window-raw.gif";
  auto px = [shrink](int n) { return std::to_string(n / shrink); };
  rec.file = d + "/window300.gif";
  rec.width = 1920 / shrink;
  rec.height = 1080 / shrink;
  rec.made =
      RecordingsDir().ok() &&
      RunTool(kFFmpeg + "-f lavfi -i color=c=0xD8D8D8:s=" + px(1920) + "x" + px(1080) +
              ":r=30 -f lavfi -i color=c=0x2060C0:s=" + px(200) + "x" + px(30) +
              ":r=30 -f lavfi -i color=c=black:s=" + px(12) + "x" + px(20) + ":r=30 -filter_complex "
              "\"[0]drawbox=x=0:y=0:w=" + px(1920) + ":h=" + px(40) + ":color=0x303060:t=fill[bg];"
              "[bg][1]overlay=x='mod(n*6," + px(1700) + ")':y=" + px(600) + ":eval=frame[a];"
              "[a][2]overlay=x='" + px(200) + "+mod(n*11," + px(1500) + ")':y='" + px(300) + "+mod(n*3," + px(400) +
              ")':eval=frame,format=rgb8\" -frames:v 300 -f gif '" + raw + "'") == 0 &&
      RunTool("gifsicle -O3 '" + raw + "' -o '" + rec.file + "'") == 0;
  return rec;
}

const TRecording& Window300() { return WindowRecording(Shrink()); }

// The window's Esc (the window system decides which window is active, so
// the key is fired here as the main window's shortcut); how many it has.
int PressEscape(TMainForm& form) {
  int escapes = 0;
  for (QShortcut* k : form.findChildren<QShortcut*>())
    if (k->key() == QKeySequence(Qt::Key_Escape)) {
      ++escapes;
      emit k->activated();
    }
  return escapes;
}

}  // namespace

// Esc while a recording loads ends the read: the frames that arrived stay
// as items and the user reads that the file was read in part, and why. The
// same file then opens whole, and items of it go again with Remove.
TEST(PaletteStream, CancelKeepsTheFramesReadThenTheFileOpensWholeAndItemsGo) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_TOOLS("ffmpeg", "gifsicle");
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
  ASSERT_EQ(PressEscape(form), 1);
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

// A disk slower than the read: the palette's store writes the frames it no
// longer keeps mapped on its writer thread, and the read waits for the disk
// once a few screens' worth are unwritten, instead of keeping every frame
// in memory until the disk takes it (a recording of 1.8 GB would). Here the
// writes are held: the read stops with a bounded amount unwritten; let go,
// it goes on, and Esc ends it. The screen is whole in every build: only the
// frames up to the bound are read.
TEST(PaletteStream, ADiskSlowerThanTheReadHoldsTheReadNotTheFrames) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_TOOLS("ffmpeg", "gifsicle");
  const TRecording& rec = WindowRecording(1);
  ASSERT_TRUE(rec.made);
  THeldWrites writes;
  MainFormFixture f;
  TLetWritesGo letGo(writes);
  TMainForm& form = f.Form();
  TVizidAdMView& palette = *form.VizidAdMView1;
  const int64_t frame = int64_t{rec.width} * rec.height * 3;
  // What may wait for the disk: the open's bound on unwritten bytes (64 MB),
  // the batches the GUI thread had not taken yet when the read stopped
  // (48 MB) and a frame or two.
  const int64_t bound = (int64_t{112} << 20) + 2 * frame;
  writes.Hold();
  WhenDialogShows<QFileDialog>([&rec](QFileDialog& d) { TypeFileName(d, rec.file, true); });
  MainFormFixture::Click(f.Find<QAbstractButton>("bt_OpenImage2"));
  ASSERT_TRUE(form.Opening());
  // Until the read has stood still for two seconds with its bound reached
  // (or has ended, or has gone far past the bound).
  int64_t most = 0;
  int32_t items = -1;
  QElapsedTimer still, all;
  all.start();
  while (form.Opening() && all.elapsed() < 600000) {
    QTest::qWait(20);
    most = std::max(most, IEQueuedWriteBytes());
    if (most > 8 * bound) break;
    if (palette.ImageCount() != items) {
      items = palette.ImageCount();
      still.start();
    } else if (most >= (int64_t{64} << 20) && still.elapsed() > 2000) {
      break;
    }
  }
  EXPECT_TRUE(form.Opening()) << "the read went on to the end while the disk took nothing";
  EXPECT_LE(most, bound) << "bytes waiting for the disk";
  EXPECT_LT(palette.ImageCount(), 300);
  writes.Release();
  ASSERT_EQ(PressEscape(form), 1);
  MainFormFixture::WaitForPalette();
  EXPECT_GT(palette.ImageCount(), 0);
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_NE(f.Errors.back().find("was read only in part"), std::string::npos) << f.Errors.back();
  EXPECT_EQ(writes.OnCallerWhileHeld(), 0) << "a store wrote on the window's thread";
}

namespace {

// A small animation (60 frames of 320x240, about 4.6 MB of frames), made once.
const TRecording& Animation60() {
  static TRecording rec;
  static bool tried = false;
  if (tried) return rec;
  tried = true;
  const std::string d = RecordingsDir().Path() + "/small";
  std::error_code error;
  std::filesystem::create_directories(d, error);
  rec.file = d + "/anim60.gif";
  rec.width = 320;
  rec.height = 240;
  rec.made = RecordingsDir().ok() &&
             RunTool(kFFmpeg + "-f lavfi -i testsrc=s=320x240:r=25 -frames:v 60 -f gif '" + rec.file + "'") == 0;
  return rec;
}

// The palette's temporary file in a folder while alive.
class TempFolderScope {
public:
  explicit TempFolderScope(const std::string& folder) : old_(IETempFolder()) { IESetTempFolder(folder); }
  ~TempFolderScope() { IESetTempFolder(old_); }
  TempFolderScope(const TempFolderScope&) = delete;
  TempFolderScope& operator=(const TempFolderScope&) = delete;

private:
  std::string old_;
};

// Opens the animation while `during` holds, and checks what a store that
// takes only part of it must give: the frames it kept as items (none
// empty, none missing between), and a message that the file was read in
// part, with how many were kept and why.
void OpenWithAStoreThatFillsUp(MainFormFixture& f, const TRecording& rec) {
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  EXPECT_FALSE(f.OpenImage(rec.file));
  const int32_t kept = palette.ImageCount();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 60);
  for (int32_t i = 0; i < kept; ++i) {
    EXPECT_EQ(palette.GetImageWidth(i), rec.width) << "item " << i;
    EXPECT_EQ(palette.GetImageHeight(i), rec.height) << "item " << i;
  }
  if (kept > 0) {
    EXPECT_EQ(f.PaletteTopCaption(kept - 1), "anim60.gif - frame " + std::to_string(kept));
  }
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_NE(f.Errors[0].find("anim60.gif was read only in part: " + std::to_string(kept) + " images were added."),
            std::string::npos)
      << f.Errors[0];
  EXPECT_NE(f.Errors[0].find("temporary file"), std::string::npos) << f.Errors[0];
}

}  // namespace

// The palette's temporary file under a file-size limit that holds part of a
// long file's frames: the read ends in part with a message, and no item is
// left empty ("0 x 0") for the frames it could not keep.
TEST(PaletteStoreFull, AFileSizeLimitEndsTheReadInPartWithNoEmptyItem) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_TOOLS("ffmpeg");
  const TRecording& rec = Animation60();
  ASSERT_TRUE(rec.made);
  MainFormFixture f;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
  // About a third of the frames.
  const rlimit limit{int64_t{3} << 19, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  OpenWithAStoreThatFillsUp(f, rec);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedSignal);
  // Without the limit the same file opens whole.
  const int32_t before = f.Form().VizidAdMView1->ImageCount();
  EXPECT_TRUE(f.OpenImage(rec.file)) << (f.Errors.empty() ? "" : f.Errors.back());
  EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), before + 60);
}

// Pages large enough that their items show with their thumbnails before
// their areas are made: the page the store cannot take goes from the palette
// again, and the file says it was read in part.
TEST(PaletteStoreFull, APageShownAheadThatTheStoreRefusesGoesAgain) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_TOOLS("convert");
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File("pages.tif");
  ASSERT_EQ(RunTool("convert -size 1200x1000 gradient:red-blue gradient:green-yellow -compress none " +
                    ShellQuote(file)),
            0);
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
  // Room for the first page's 3.6 MB, not for the second's.
  const rlimit limit{int64_t{6} << 20, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_FALSE(f.OpenImage(file));
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedSignal);
  ASSERT_EQ(palette.ImageCount(), 1);
  EXPECT_EQ(palette.GetImageWidth(0), 1200);
  EXPECT_EQ(palette.GetImageHeight(0), 1000);
  EXPECT_EQ(f.PaletteTopCaption(0), "pages.tif - frame 1");
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_NE(f.Errors[0].find("pages.tif was read only in part: 1 image was added."), std::string::npos) << f.Errors[0];
  EXPECT_NE(f.Errors[0].find("temporary file"), std::string::npos) << f.Errors[0];
}

// The same on a small file system that fills up (a tmpfs, which needs root
// to mount), filled so that about a third of the frames have room.
TEST(PaletteStoreFull, AFullFileSystemEndsTheReadInPartWithNoEmptyItem) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  LUMARIS_REQUIRE_TOOLS("ffmpeg");
  const TRecording& rec = Animation60();
  ASSERT_TRUE(rec.made);
  TempDir dir("lumaris-fullfs");
  ASSERT_TRUE(dir.ok());
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (::mount("tmpfs", dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") != 0)
    GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.Path()};
  {
    TempFolderScope folder(dir.Path());
    MainFormFixture f;
    // The windows' stores are made: what is left beside them is filled.
    struct statvfs fs{};
    ASSERT_EQ(::statvfs(dir.Path().c_str(), &fs), 0);
    const int64_t free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    const int64_t room = int64_t{3} << 19;
    ASSERT_GT(free, room);
    const int filler = ::open((dir.Path() + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    EXPECT_EQ(::posix_fallocate(filler, 0, free - room), 0);
    ::close(filler);
    OpenWithAStoreThatFillsUp(f, rec);
  }
}
