// "Save Image(s) As..." and "Preferences..." driven through the real windows:
// real files opened into the palette, items selected with clicks, the save
// dialog typed into, the preferences' sliders and list moved with keys, and
// the files read back with libtiff's tiffinfo and ImageMagick: the
// multi-page TIFF and its compressions, the JPEG quality and PNG level by
// extension, numbered files and the question before replacing them, the two
// BMP headers, and failures that leave written files, the bar and the
// palette as they must be.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/PreferencesUnit.h"
#include "core/iebitmap.h"
#include "dialogs/iesavedlg.h"
#include "io/iemio.h"
#include "core/ieparams.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace {

bool HaveSaveAsTools() {
  return HaveTool("tiffinfo") && HaveTool("identify") && HaveTool("compare") && HaveTool("convert");
}
#define REQUIRE_SAVE_AS_TOOLS() \
  if (!HaveSaveAsTools()) LUMARIS_MISSING() << "libtiff tools or ImageMagick missing"

// A file of the shared test images; false when it is missing.
bool SaveAsTestImage(const std::string& rel, std::string& out) {
  const std::string root = TestImagesDir();
  if (root.empty()) return false;
  out = root + "/" + rel;
  return std::filesystem::exists(out);
}

// The palette with real photos and one gradient ImageMagick made; count of
// them opened (1..3), all selected by a click on the first and a Shift-click
// on the last.
struct SaveAsPalette {
  MainFormFixture f;
  TempDir dir;
  bool ready = false;
  explicit SaveAsPalette(int count = 3) {
    std::string hopper, flower;
    if (!SaveAsTestImage("pillow/hopper.png", hopper) || !SaveAsTestImage("pillow/flower.jpg", flower)) return;
    const std::string gradient = dir.File("gradient.png");
    if (RunTool("convert -size 40x30 gradient:white-navy -depth 8 PNG24:" + ShellQuote(gradient)) != 0) return;
    const std::string files[] = {hopper, flower, gradient};
    for (int i = 0; i < count; ++i)
      if (!f.OpenImage(files[i])) return;
    TVizidAdMView& palette = *f.Form().VizidAdMView1;
    MainFormFixture::ClickThumbnail(palette, 0, Qt::NoModifier);
    if (count > 1) MainFormFixture::ClickThumbnail(palette, count - 1, Qt::ShiftModifier);
    ready = palette.ImageCount() == count && palette.SelectedCount() == count;
  }
  TVizidAdMView& Palette() { return *f.Form().VizidAdMView1; }
  // Item i as PNG, written by our own writer (lossless, for comparisons).
  std::string ItemAsPng(int32_t i) {
    const std::string name = dir.File("item" + std::to_string(i) + ".png");
    EXPECT_TRUE(Palette().SaveImageToFile(i, name));
    return name;
  }
};

// "Save Image(s) As..." with the name typed into the dialog (and entry, 0-based,
// chosen first when not negative); answer runs on the question box when one comes.
void SaveAsRun(MainFormFixture& f, const std::string& path, int entry = -1,
               const std::function<void(QMessageBox&)>& answer = {}) {
  WhenDialogShows<QFileDialog>([path, entry, answer](QFileDialog& d) {
    // The program's dialog offers no "Advanced...".
    auto* advanced = d.findChild<QPushButton*>(QStringLiteral("AdvancedButton"));
    EXPECT_TRUE(advanced && !advanced->isVisible());
    if (entry >= 0) ChooseFileType(d, entry);
    if (answer) WhenDialogShows<QMessageBox>([answer](QMessageBox& box) { answer(box); });
    TypeFileName(d, path, true);
  });
  f.Click("bt_SaveAs");
}

void SaveAsAnswer(QMessageBox& box, QMessageBox::StandardButton which) {
  QAbstractButton* b = box.button(which);
  ASSERT_NE(b, nullptr);
  QTest::mouseClick(b, Qt::LeftButton);
}

// Sets the preferences through their window: sliders by keys, the TIFF
// choice by keys, then "Ok" (or the close box).
void SaveAsSetPreferences(MainFormFixture& f, int jpeg, int png, int tiff, bool closeBox = false) {
  WhenDialogShows<TPreferencesForm>([=](TPreferencesForm& p) {
    p.tb_JPEG_Compression->setFocus();
    QTest::keyClick(p.tb_JPEG_Compression, Qt::Key_Home);
    for (int i = 0; i < jpeg / 10; ++i) QTest::keyClick(p.tb_JPEG_Compression, Qt::Key_PageUp);
    for (int i = 0; i < jpeg % 10; ++i) QTest::keyClick(p.tb_JPEG_Compression, Qt::Key_Right);
    p.tb_PNG_Compression->setFocus();
    QTest::keyClick(p.tb_PNG_Compression, Qt::Key_Home);
    for (int i = 0; i < png; ++i) QTest::keyClick(p.tb_PNG_Compression, Qt::Key_Right);
    p.cmbTIFF_Compression->setFocus();
    QTest::keyClick(p.cmbTIFF_Compression, Qt::Key_Home);
    for (int i = 0; i < tiff; ++i) QTest::keyClick(p.cmbTIFF_Compression, Qt::Key_Down);
    if (closeBox)
      p.close();
    else
      QTest::mouseClick(p.BitBtn2, Qt::LeftButton);
  });
  f.Click("bt_Preferences");
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The FLEVEL bits of the first IDAT's zlib header, read from the file's
// chunks (-1 when there is no IDAT).
int PngFlevel(const std::string& file) {
  const std::string d = ReadFileBytes(file);
  auto be32 = [&d](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8) | static_cast<uint8_t>(d[at + 3]);
  };
  for (size_t at = 8; at + 8 <= d.size();) {
    const uint32_t length = be32(at);
    if (d.compare(at + 4, 4, "IDAT") == 0) return at + 9 < d.size() ? static_cast<uint8_t>(d[at + 9]) >> 6 : -1;
    at += 12 + static_cast<size_t>(length);
  }
  return -1;
}

}  // namespace

TEST(SaveImagesAs, MultiPageTiffByPreferences) {
  REQUIRE_SAVE_AS_TOOLS();
  SaveAsPalette p;
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  const std::string items[3] = {p.ItemAsPng(0), p.ItemAsPng(1), p.ItemAsPng(2)};
  const uint64_t before = MainFormFixture::ListChecksum(p.Palette());
  struct Case {
    int choice;
    const char* scheme;
    const char* name;
  };
  const Case cases[] = {{-1, "LZW", "a.tif"}, {2, "PackBits", "b.tif"}, {0, "None", "c.tif"}, {1, "LZW", "D.TIF"}};
  for (const Case& c : cases) {
    if (c.choice >= 0) SaveAsSetPreferences(p.f, 95, 7, c.choice);
    const std::string file = p.dir.File(c.name);
    if (std::string(c.name) == "a.tif") {
      // The desktop's Ctrl+S does what the button does; the bar follows the pages.
      int highest = 0;
      QProgressBar* bar = p.f.Form().ProgressBar2;
      QObject::connect(bar, &QProgressBar::valueChanged, bar, [&](int v) { highest = std::max(highest, v); });
      WhenDialogShows<QFileDialog>([file](QFileDialog& d) { TypeFileName(d, file, true); });
      QTest::keyClick(&p.f.Form(), Qt::Key_S, Qt::ControlModifier);
      QObject::disconnect(bar, &QProgressBar::valueChanged, bar, nullptr);
      EXPECT_GT(highest, 0);
    } else {
      SaveAsRun(p.f, file);
    }
    const std::string info = CaptureOutput("tiffinfo " + ShellQuote(file) + " 2>&1");
    EXPECT_EQ(CountLines(info, "=== TIFF directory "), 3) << c.name << info;
    EXPECT_EQ(CountLines(info, std::string("Compression Scheme: ") + c.scheme + "\n"), 3) << c.name << info;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(file + "[" + std::to_string(i) + "]") +
                                           " " + ShellQuote(items[i]) + " null: 2>&1")),
                "0")
          << c.name << " page " << i;
    EXPECT_FALSE(p.f.Form().ProgressBar2->isVisible());
  }
  // Only the asked-for files came: no numbered ones.
  EXPECT_FALSE(std::filesystem::exists(p.dir.File("1_a.tif")));
  EXPECT_EQ(MainFormFixture::ListChecksum(p.Palette()), before);
  EXPECT_TRUE(p.f.Errors.empty());
}

// Items selected in another order than the palette's (clicks on the last,
// then the first, then the middle one) are saved in the palette's order,
// both as the pages of one TIFF and as numbered files.
TEST(SaveImagesAs, PagesAndNumberedFilesFollowThePalettesOrder) {
  REQUIRE_SAVE_AS_TOOLS();
  SaveAsPalette p;
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  const std::string items[3] = {p.ItemAsPng(0), p.ItemAsPng(1), p.ItemAsPng(2)};
  MainFormFixture::ClickThumbnail(p.Palette(), 2, Qt::NoModifier);
  MainFormFixture::ClickThumbnail(p.Palette(), 0, Qt::ControlModifier);
  MainFormFixture::ClickThumbnail(p.Palette(), 1, Qt::ControlModifier);
  ASSERT_EQ(p.Palette().SelectedCount(), 3);
  ASSERT_EQ(p.Palette().GetMultiSelectedImage(0), 2);
  auto same = [](const std::string& a, const std::string& b) {
    return TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(a) + " " + ShellQuote(b) + " null: 2>&1"));
  };
  const std::string album = p.dir.File("album.tif");
  SaveAsRun(p.f, album);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(same(album + "[" + std::to_string(i) + "]", items[i]), "0") << "page " << i;
  SaveAsRun(p.f, p.dir.File("n.png"));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(same(p.dir.File(std::to_string(i + 1) + "_n.png"), items[i]), "0") << "file " << i + 1;
  EXPECT_TRUE(p.f.Errors.empty());
}

TEST(SaveImagesAs, JpegQualityForEveryJpegExtension) {
  REQUIRE_SAVE_AS_TOOLS();
  SaveAsPalette p(1);
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  SaveAsSetPreferences(p.f, 80, 7, 1);
  for (const char* name : {"photo.jpg", "photo2.JPG", "photo3.jpeg"}) {
    const std::string file = p.dir.File(name);
    SaveAsRun(p.f, file);
    EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format %Q " + ShellQuote(file))), "80") << name;
  }
  // Quality 0 reaches the writer unchanged (the writer takes it as its
  // lowest); it serves that save only, the item keeps its own.
  const int32_t own = p.Palette().GetMIO()->Params(0)->JPEG_Quality;
  SaveAsSetPreferences(p.f, 0, 7, 1);
  SaveAsRun(p.f, p.dir.File("zero.jpg"));
  EXPECT_TRUE(std::filesystem::exists(p.dir.File("zero.jpg")));
  EXPECT_EQ(p.Palette().GetMIO()->Params(0)->JPEG_Quality, own);
  EXPECT_TRUE(p.f.Errors.empty());
}

TEST(SaveImagesAs, PngLevelsAndNumberedFiles) {
  REQUIRE_SAVE_AS_TOOLS();
  {
    SaveAsPalette p(1);
    if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
    const std::pair<int, int> levels[] = {{1, 0}, {4, 1}, {6, 2}, {9, 3}};
    for (const auto& [level, flevel] : levels) {
      SaveAsSetPreferences(p.f, 95, level, 1);
      const std::string file = p.dir.File("l" + std::to_string(level) + ".PNG");
      SaveAsRun(p.f, file);
      EXPECT_EQ(PngFlevel(file), flevel) << level;
    }
  }
  SaveAsPalette p;
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  SaveAsSetPreferences(p.f, 95, 9, 1);
  SaveAsRun(p.f, p.dir.File("a.png"));
  EXPECT_FALSE(std::filesystem::exists(p.dir.File("a.png")));
  for (int k = 1; k <= 3; ++k) {
    const std::string file = p.dir.File(std::to_string(k) + "_a.png");
    EXPECT_EQ(PngFlevel(file), 3) << file;
    EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(file) + " " +
                                         ShellQuote(p.ItemAsPng(k - 1)) + " null: 2>&1")),
              "0")
        << k;
  }
  EXPECT_TRUE(p.f.Errors.empty());
}

TEST(SaveImagesAs, NumberedTiffsAndTheQuestion) {
  REQUIRE_SAVE_AS_TOOLS();
  SaveAsPalette p;
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  // The bar counts the files as they are written.
  std::vector<int> steps;
  QProgressBar* bar = p.f.Form().ProgressBar2;
  QObject::connect(bar, &QProgressBar::valueChanged, bar, [&](int v) {
    if (bar->maximum() == 3) steps.push_back(v);
  });
  SaveAsRun(p.f, p.dir.File("a.tiff"));
  QObject::disconnect(bar, &QProgressBar::valueChanged, bar, nullptr);
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
  for (int k = 1; k <= 3; ++k) {
    const std::string info = CaptureOutput("tiffinfo " + ShellQuote(p.dir.File(std::to_string(k) + "_a.tiff")));
    EXPECT_EQ(CountLines(info, "Compression Scheme: LZW\n"), 1) << k << info;
  }
  // With one of them there, the question comes once; "No" writes nothing.
  std::filesystem::remove(p.dir.File("1_a.tiff"));
  std::filesystem::remove(p.dir.File("3_a.tiff"));
  WriteFileBytes(p.dir.File("2_a.tiff"), "keep me");
  std::string asked;
  int questions = 0;
  SaveAsRun(p.f, p.dir.File("a.tiff"), -1, [&](QMessageBox& box) {
    ++questions;
    asked = box.text().toStdString();
    SaveAsAnswer(box, QMessageBox::No);
  });
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(asked, "Some of the files 1_a.tiff \xE2\x80\xA6 3_a.tiff already exist. Replace them?");
  EXPECT_EQ(ReadFileBytes(p.dir.File("2_a.tiff")), "keep me");
  EXPECT_FALSE(std::filesystem::exists(p.dir.File("1_a.tiff")));
  EXPECT_FALSE(std::filesystem::exists(p.dir.File("3_a.tiff")));
  // "Yes" replaces.
  SaveAsRun(p.f, p.dir.File("a.tiff"), -1, [&](QMessageBox& box) { SaveAsAnswer(box, QMessageBox::Yes); });
  EXPECT_NE(ReadFileBytes(p.dir.File("2_a.tiff")), "keep me");
  EXPECT_TRUE(std::filesystem::exists(p.dir.File("3_a.tiff")));
  EXPECT_TRUE(p.f.Errors.empty());
}

// The name typed for several images is not a file that is written: its
// existence asks nothing and it is left alone; the numbered files are what
// the question names. For one multi-page TIFF the question names it.
TEST(SaveImagesAs, TheQuestionIsAboutTheFilesWritten) {
  REQUIRE_SAVE_AS_TOOLS();
  SaveAsPalette p;
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  WriteFileBytes(p.dir.File("holiday.png"), "the typed name");
  std::vector<std::string> asked;
  auto answer = [&](QMessageBox::StandardButton which) {
    return [&asked, which](QMessageBox& box) {
      asked.push_back(box.text().toStdString());
      SaveAsAnswer(box, which);
    };
  };
  SaveAsRun(p.f, p.dir.File("holiday.png"), -1, answer(QMessageBox::No));
  // A question that never came leaves its watcher nothing to find.
  for (int i = 0; i < 450; ++i) QApplication::processEvents();
  EXPECT_EQ(asked, std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(p.dir.File("holiday.png")), "the typed name");
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(std::filesystem::exists(p.dir.File(std::to_string(k) + "_holiday.png")));
  // Again: now the numbered files exist and the question is about them.
  SaveAsRun(p.f, p.dir.File("holiday.png"), -1, answer(QMessageBox::No));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Some of the files 1_holiday.png \xE2\x80\xA6 3_holiday.png already exist. Replace them?");
  // One multi-page file: its own name, and "No" keeps it.
  WriteFileBytes(p.dir.File("album.tif"), "an older album");
  SaveAsRun(p.f, p.dir.File("album.tif"), -1, answer(QMessageBox::No));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "album.tif already exists. Replace it?");
  EXPECT_EQ(ReadFileBytes(p.dir.File("album.tif")), "an older album");
  SaveAsRun(p.f, p.dir.File("album.tif"), -1, answer(QMessageBox::Yes));
  EXPECT_EQ(TrimLineEnds(CaptureOutput("identify " + ShellQuote(p.dir.File("album.tif")) + " | wc -l")), "3");
  EXPECT_TRUE(p.f.Errors.empty());
}

TEST(SaveImagesAs, BitmapHeadersByEntry) {
  REQUIRE_SAVE_AS_TOOLS();
  SaveAsPalette p(1);
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  const std::string item = p.ItemAsPng(0);
  const std::pair<int, int> cases[] = {{6, 12}, {5, 40}};  // OS/2, then Windows
  for (const auto& [entry, header] : cases) {
    const std::string file = p.dir.File("x" + std::to_string(entry) + ".bmp");
    SaveAsRun(p.f, file, entry);
    const std::string bytes = ReadFileBytes(file);
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[14]), header) << entry;
    EXPECT_EQ(bytes.substr(15, 3), std::string(3, '\0')) << entry;
    EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(file) + " " + ShellQuote(item) +
                                         " null: 2>&1")),
              "0")
        << entry;
  }
}

TEST(SaveImagesAs, FailuresReportAndKeepWhatWasWritten) {
  REQUIRE_SAVE_AS_TOOLS();
  SaveAsPalette p;
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  const uint64_t before = MainFormFixture::ListChecksum(p.Palette());
  // A folder that does not exist: one message, no file.
  const std::string missing = p.dir.File("nowhere");
  WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
    // The dialog itself would refuse a missing folder: the name goes in whole.
    auto* box = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(box, nullptr);
    box->setText(QString::fromStdString(missing + "/a.tif"));
    QTest::keyClick(box, Qt::Key_Return);
  });
  p.f.Click("bt_SaveAs");
  ASSERT_EQ(p.f.Errors.size(), 1u);
  EXPECT_NE(p.f.Errors[0].find("nowhere/a.tif"), std::string::npos) << p.f.Errors[0];
  // With the system's reason.
  EXPECT_NE(p.f.Errors[0].find("No such file or directory"), std::string::npos) << p.f.Errors[0];
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(p.f.Form().ProgressBar2->isVisible());

  // A folder named like the second numbered file: the first is written whole,
  // the message names the second, the third never comes.
  std::filesystem::create_directory(p.dir.File("2_a.png"));
  SaveAsRun(p.f, p.dir.File("a.png"), -1, [](QMessageBox& box) { SaveAsAnswer(box, QMessageBox::Yes); });
  ASSERT_EQ(p.f.Errors.size(), 2u);
  EXPECT_NE(p.f.Errors[1].find("2_a.png"), std::string::npos) << p.f.Errors[1];
  EXPECT_NE(p.f.Errors[1].find("Is a directory"), std::string::npos) << p.f.Errors[1];
  EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(p.dir.File("1_a.png")) + " " +
                                       ShellQuote(p.ItemAsPng(0)) + " null: 2>&1")),
            "0");
  EXPECT_FALSE(std::filesystem::exists(p.dir.File("3_a.png")));
  EXPECT_TRUE(std::filesystem::is_directory(p.dir.File("2_a.png")));
  EXPECT_FALSE(p.f.Form().ProgressBar2->isVisible());
  EXPECT_EQ(MainFormFixture::ListChecksum(p.Palette()), before);
}

// While it lives, files of this process cannot grow past a few kilobytes,
// and a write past that fails (EFBIG) as on a full disk instead of ending
// the process.
struct SaveAsFileSizeLimit {
  rlimit saved{};
  void (*savedSignal)(int) = SIG_DFL;
  bool set = false;
  SaveAsFileSizeLimit() {
    if (getrlimit(RLIMIT_FSIZE, &saved) != 0) return;
    savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, saved.rlim_max};
    set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~SaveAsFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);
  }
};

// A save the file system refuses (the file-size limit here; a full disk or a
// quota alike) says so with the system's reason, for one file and for one
// multi-page TIFF, and leaves the old files as they were with nothing beside
// them; without the limit the same save replaces the file.
TEST(SaveImagesAs, ARefusedWriteSaysWhyAndKeepsTheOldFile) {
  REQUIRE_SAVE_AS_TOOLS();
  SaveAsPalette p(2);
  if (!p.ready) LUMARIS_MISSING() << "the test images are missing";
  const std::string reason = std::strerror(EFBIG);
  const std::string png = p.dir.File("old.png"), tif = p.dir.File("album.tif");
  WriteFileBytes(png, "an older picture");
  WriteFileBytes(tif, "an older album");
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p.dir.Path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  const auto yes = [](QMessageBox& box) { SaveAsAnswer(box, QMessageBox::Yes); };
  {
    SaveAsFileSizeLimit limit;
    ASSERT_TRUE(limit.set);
    // The multi-page TIFF of both items.
    SaveAsRun(p.f, tif, -1, yes);
    // One item: the first.
    MainFormFixture::ClickThumbnail(p.Palette(), 0, Qt::NoModifier);
    SaveAsRun(p.f, png, -1, yes);
  }
  ASSERT_EQ(p.f.Errors.size(), 2u);
  EXPECT_EQ(p.f.Errors[0], "Cannot save " + tif + ". " + reason + ".");
  EXPECT_EQ(p.f.Errors[1], "Cannot save " + png + ". " + reason + ".");
  EXPECT_EQ(ReadFileBytes(tif), "an older album");
  EXPECT_EQ(ReadFileBytes(png), "an older picture");
  EXPECT_EQ(entries(), before);
  EXPECT_FALSE(p.f.Form().ProgressBar2->isVisible());

  SaveAsRun(p.f, png, -1, yes);
  EXPECT_EQ(p.f.Errors.size(), 2u);
  EXPECT_EQ(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(png) + " " + ShellQuote(p.ItemAsPng(0)) +
                                       " null: 2>&1")),
            "0");
}

TEST(SaveImagesAs, NothingWithoutAnImageOrASelection) {
  MainFormFixture f;
  bool shown = false;
  WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
    shown = true;
    d.reject();
  }, 30);
  f.Click("bt_SaveAs");
  // An image, but none selected or current.
  TIEBitmap image;
  image.Allocate(8, 8, ie24RGB);
  f.Form().VizidAdMView1->AppendIEBitmap(&image);
  f.Form().VizidAdMView1->DeselectAll();
  ASSERT_EQ(f.Form().VizidAdMView1->SelectedImage(), -1);
  f.Click("bt_SaveAs");
  for (int i = 0; i < 40; ++i) QApplication::processEvents();
  EXPECT_FALSE(shown);
  EXPECT_FALSE(f.Form().ProgressBar2->isVisible());
}

TEST(Preferences, SlidersListAndTheirLife) {
  MainFormFixture f;
  TPreferencesForm* p = PreferencesForm;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->windowTitle().toStdString(), "Preferences");
  EXPECT_EQ(p->JpegQuality(), 95);
  EXPECT_EQ(p->PngCompression(), 7);
  EXPECT_EQ(p->cmbTIFF_Compression->currentText().toStdString(), "TIFF_LZW");
  EXPECT_EQ(p->TiffCompression(), 5);
  EXPECT_EQ(p->Label3->text().toStdString(), "95");
  EXPECT_EQ(p->Label1->text().toStdString(), "7");
  EXPECT_EQ(p->tb_JPEG_Compression->tickInterval(), 10);

  // "Ok", then the close box: the values stay and the read-outs follow.
  SaveAsSetPreferences(f, 42, 3, 2);
  EXPECT_EQ(p->JpegQuality(), 42);
  EXPECT_EQ(p->Label3->text().toStdString(), "42");
  EXPECT_EQ(p->Label1->text().toStdString(), "3");
  EXPECT_EQ(p->TiffCompression(), 8);
  SaveAsSetPreferences(f, 100, 9, 0, true);
  EXPECT_EQ(p->JpegQuality(), 100);
  EXPECT_EQ(p->PngCompression(), 9);
  EXPECT_EQ(p->TiffCompression(), 0);
  // Reopened, the window shows them; the grab shows the read-outs painted.
  bool seen = false;
  WhenDialogShows<TPreferencesForm>([&](TPreferencesForm& w) {
    seen = true;
    EXPECT_EQ(w.tb_JPEG_Compression->value(), 100);
    EXPECT_EQ(w.Label3->text().toStdString(), "100");
    EXPECT_EQ(w.cmbTIFF_Compression->currentText().toStdString(), "TIFF_UNCOMPRESSED");
    // The read-out is painted: its label's grab holds dark text pixels.
    const QImage label = w.Label3->grab().toImage();
    int dark = 0;
    for (int y = 0; y < label.height(); ++y)
      for (int x = 0; x < label.width(); ++x) dark += qGray(label.pixel(x, y)) < 100 ? 1 : 0;
    EXPECT_GT(dark, 5);
    QTest::mouseClick(w.BitBtn2, Qt::LeftButton);
  });
  f.Click("bt_Preferences");
  EXPECT_TRUE(seen);
}

TEST(Preferences, BackAtTheirStartValuesInANewProgram) {
  {
    MainFormFixture f;
    SaveAsSetPreferences(f, 10, 1, 0);
    EXPECT_EQ(PreferencesForm->JpegQuality(), 10);
  }
  MainFormFixture f;
  EXPECT_EQ(PreferencesForm->JpegQuality(), 95);
  EXPECT_EQ(PreferencesForm->PngCompression(), 7);
  EXPECT_EQ(PreferencesForm->TiffCompression(), 5);
}

namespace {

// A picture as ImageMagick reads it: "WxH" and its RGBA bytes (the first
// image of the file, composed on its canvas when `coalesce`).
std::string PictureOf(const std::string& file, bool coalesce = false) {
  TempDir d;
  const std::string raw = d.File("picture.rgba");
  const std::string in = ShellQuote(file) + (coalesce ? " -coalesce -delete 1--1" : "");
  std::string size;
  if (RunTool("/usr/bin/convert " + in + " -format '%wx%h' info:", &size) != 0 ||
      RunTool("/usr/bin/convert " + in + " -depth 8 rgba:" + ShellQuote(raw) + " 2>/dev/null") != 0)
    return "unreadable";
  return size + "\n" + ReadFileBytes(raw);
}

}  // namespace

// A later frame or page of a multi-frame file, opened through "Open
// Image..." (read in a decoder process), selected and saved through "Save
// Image(s) As...", is the picture an independent reader composes for it:
// the same canvas and the same pixels. A GIF whose later frames are smaller
// than the screen and placed on it (as every optimising encoder writes them)
// saves the composed screen at 0,0, not the frame's own size and place; a
// TIFF and a DCX whose pages differ in size, a DICOM of two frames and an
// icon of three sizes save their last image.
TEST(SaveImagesAs, TheLastFrameOfAMultiFrameFileSavesAsTheComposedPicture) {
  LUMARIS_REQUIRE_TOOLS("/usr/bin/convert", "dcm2pnm");
  const std::string images = TestImagesDir();
  LUMARIS_REQUIRE(!images.empty()) << "the test images are missing";
  TempDir dir;
  const std::string im = "/usr/bin/convert ";
  const std::string pages = " -size 64x48 gradient:red-blue ( -size 30x20 gradient:green-white ) "
                            "( -size 50x70 gradient:yellow-navy ) ";
  struct TCase {
    std::string name;      // the file made or taken
    std::string make;      // how it is made ("" for a test image)
    int frames;
    std::string saveAs;    // the saved file's name
    std::string oracle;    // the oracle's composed picture, written to the file `expected`
  };
  const std::string expected = dir.File("expected.png");
  const std::string dicom = images + "/dicom/SC_rgb_rle_2frame.dcm";
  const std::vector<TCase> cases = {
      {dir.File("partial.gif"),
       im + "-dispose None -delay 10 -size 100x80 xc:red -fill blue -draw 'rectangle 10,10 30,30' "
            "\\( -size 40x30 xc:lime -set page +20+30 \\) \\( -size 40x30 xc:yellow -set page +50+10 \\) "
            "-loop 0 ",
       3, dir.File("frame3.gif"), im + ShellQuote(dir.File("partial.gif")) + " -coalesce -delete 0-1 "},
      {dir.File("pages.tif"), im + "-depth 8 -compress lzw" + pages, 3, dir.File("page3.tif"),
       im + ShellQuote(dir.File("pages.tif") + "[2]") + " "},
      {dir.File("pages.dcx"), im + pages, 3, dir.File("dcx3.png"), im + ShellQuote(dir.File("pages.dcx") + "[2]") + " "},
      {dir.File("sizes.ico"), im + "-size 64x64 gradient:red-blue -define icon:auto-resize=64,32,16 ", 3,
       dir.File("icon3.png"), im + ShellQuote(dir.File("sizes.ico") + "[2]") + " "},
      {dicom, "", 2, dir.File("dicom2.png"),
       "dcm2pnm --all-frames +on " + ShellQuote(dicom) + " " + ShellQuote(dir.File("dicomframe")) + " && mv " +
           ShellQuote(dir.File("dicomframe.1.png")) + " "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A window for each file, so that its images are all in view.
    MainFormFixture f;
    TVizidAdMView& palette = *f.Form().VizidAdMView1;
    if (!c.make.empty()) {
      std::string make = c.make;
      // Parentheses for ImageMagick, escaped for the shell.
      for (size_t at = 0; (at = make.find(" ( ", at)) != std::string::npos; at += 4) make.replace(at, 3, " \\( ");
      for (size_t at = 0; (at = make.find(" ) ", at)) != std::string::npos; at += 4) make.replace(at, 3, " \\) ");
      ASSERT_EQ(RunTool(make + ShellQuote(c.name) + " 2>/dev/null"), 0) << make;
    }
    ASSERT_EQ(RunTool(c.oracle + ShellQuote(expected) + " 2>/dev/null"), 0) << c.oracle;
    const int32_t before = palette.ImageCount();
    ASSERT_TRUE(f.OpenImage(c.name)) << (f.Errors.empty() ? "" : f.Errors.back());
    ASSERT_EQ(palette.ImageCount(), before + c.frames);
    MainFormFixture::ClickThumbnail(palette, palette.ImageCount() - 1);
    ASSERT_EQ(palette.SelectedCount(), 1);
    SaveAsRun(f, c.saveAs);
    ASSERT_TRUE(std::filesystem::exists(c.saveAs));
    EXPECT_TRUE(f.Errors.empty()) << f.Errors.back();
    const std::string got = PictureOf(c.saveAs, true), want = PictureOf(expected);
    EXPECT_EQ(got.substr(0, got.find('\n')), want.substr(0, want.find('\n'))) << "the canvas";
    EXPECT_TRUE(got == want) << "the pixels";
  }
}
