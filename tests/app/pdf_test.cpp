// "Save to PDF..." driven through the real window: images opened into the
// palette, some selected, the window's controls typed into and clicked, and
// the file read back with poppler (pdfinfo, pdfimages), qpdf and ImageMagick:
// pages in palette order, the fit and centring at one pixel per point, the
// paper table, the background colour from the colour dialog, and the
// failures that must leave the window open and old files whole.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/PDFUnit.h"
#include "app/PageCompose.h"
#include "core/iebitmap.h"
#include "processing/ieresample.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace {

bool HavePdfTools() {
  return HaveTool("pdfinfo") && HaveTool("pdfimages") && HaveTool("qpdf") && HaveTool("convert") &&
         HaveTool("compare");
}
#define REQUIRE_PDF_TOOLS() \
  if (!HavePdfTools()) LUMARIS_MISSING() << "poppler, qpdf or ImageMagick missing"

// Runs "Save to PDF..." with drive acting on the modal window once it is up;
// the window is cancelled if drive leaves it open. Answers the window's
// result, or -1 when it did not show.
int RunPDF(MainFormFixture& f, const std::function<void(TPDFForm&)>& drive) {
  int rc = -1;
  auto show = f.Form().ShowPDF;
  f.Form().ShowPDF = [&] { return rc = show(); };
  WhenDialogShows<TPDFForm>([&](TPDFForm& d) {
    drive(d);
    if (d.isVisible()) d.done(2);
  });
  f.Click("bt_Adobe");
  f.Form().ShowPDF = show;
  // A window that never came leaves its timer nothing to find.
  for (int i = 0; i < 450; ++i) QApplication::processEvents();
  return rc;
}

// The user's ways into the window's controls.
void TypeName(TPDFForm& d, const std::string& name) {
  d.cb_PDF_Edit->setFocus();
  QTest::keyClick(d.cb_PDF_Edit, Qt::Key_A, Qt::ControlModifier);
  if (name.empty())
    QTest::keyClick(d.cb_PDF_Edit, Qt::Key_Backspace);
  else
    QTest::keyClicks(d.cb_PDF_Edit, QString::fromStdString(name));
}
void Choose(QComboBox* box, int index) {
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Home);
  for (int i = 0; i < index; ++i) QTest::keyClick(box, Qt::Key_Down);
  EXPECT_EQ(box->currentIndex(), index);
}
void Pick(QButtonGroup* group, int id) {
  QAbstractButton* b = group->button(id);
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(7, b->height() / 2));
  EXPECT_TRUE(b->isChecked());
}
void Save(TPDFForm& d) { QTest::mouseClick(d.bt_SavePDF, Qt::LeftButton); }
// Answers the question about replacing a file when it comes.
void AnswerReplace(QMessageBox::StandardButton answer) {
  WhenDialogShows<QMessageBox>([answer](QMessageBox& box) { QTest::mouseClick(box.button(answer), Qt::LeftButton); });
}

// A PNG made by ImageMagick, opened into the palette as the user does.
void OpenMade(MainFormFixture& f, const TempDir& dir, const std::string& name, const std::string& spec) {
  const std::string file = dir.File(name);
  ASSERT_EQ(RunTool("convert -size " + spec + " -depth 8 " + ShellQuote(file)), 0) << spec;
  ASSERT_TRUE(f.OpenImage(file)) << name;
}

std::string Info(const std::string& pdf) { return CaptureOutput("pdfinfo " + ShellQuote(pdf) + " 2>&1"); }

// The page images pdfimages extracts, in order, as RGB bitmaps.
std::vector<std::unique_ptr<TIEBitmap>> PageImages(const TempDir& dir, const std::string& pdf) {
  std::vector<std::unique_ptr<TIEBitmap>> out;
  const std::string prefix = dir.File("img");
  if (RunTool("pdfimages -png " + ShellQuote(pdf) + " " + ShellQuote(prefix)) != 0) return out;
  for (int i = 0;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "-%03d.png", i);
    const std::string png = prefix + name;
    if (!std::filesystem::exists(png)) break;
    const std::string ppm = dir.File("page.ppm");
    if (RunTool("convert " + ShellQuote(png) + " -depth 8 ppm:" + ShellQuote(ppm)) != 0) break;
    out.push_back(ReadPPM(ppm));
    std::filesystem::remove(png);
  }
  return out;
}

// True when every pixel of rows y0..y1 (inclusive) is the colour.
bool RowsAre(TIEBitmap& b, int32_t y0, int32_t y1, uint8_t r, uint8_t g, uint8_t bl) {
  for (int32_t y = y0; y <= y1; ++y) {
    const TRGB* row = b.GetRGBRow(y);
    for (int32_t x = 0; x < b.Width(); ++x)
      if (row[x].r != r || row[x].g != g || row[x].b != bl) return false;
  }
  return true;
}
bool ColumnsAre(TIEBitmap& b, int32_t x0, int32_t x1, uint8_t r, uint8_t g, uint8_t bl) {
  for (int32_t y = 0; y < b.Height(); ++y) {
    const TRGB* row = b.GetRGBRow(y);
    for (int32_t x = x0; x <= x1; ++x)
      if (row[x].r != r || row[x].g != g || row[x].b != bl) return false;
  }
  return true;
}

// PSNR of a rectangle of a page against a file.
double RegionPsnr(const TempDir& dir, TIEBitmap& page, int32_t x, int32_t y, int32_t w, int32_t h,
                  const std::string& want) {
  const std::string full = dir.File("full.ppm"), part = dir.File("part.png");
  if (!WritePPM(page, full)) return 0;
  if (RunTool("convert " + ShellQuote(full) + " -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
              std::to_string(x) + "+" + std::to_string(y) + " +repage " + ShellQuote(part)) != 0)
    return 0;
  const std::string psnr =
      TrimLineEnds(CaptureOutput("compare -metric PSNR " + ShellQuote(part) + " " + ShellQuote(want) + " null: 2>&1"));
  return psnr == "inf" ? 1000 : std::atof(psnr.c_str());
}

size_t FilesIn(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

std::string Home(const char* name) { return QDir(QDir::homePath()).filePath(QString::fromLatin1(name)).toStdString(); }

// The window's controls, lists and defaults; the launcher does nothing on an
// empty palette; the name goes back to the default on every show.
TEST(PDFForm, ControlsDefaultsAndLauncher) {
  MainFormFixture f;
  EXPECT_EQ(RunPDF(f, [](TPDFForm&) { ADD_FAILURE() << "shown with an empty palette"; }), -1);

  TIEBitmap image(30, 20, ie24RGB);
  f.Form().AppendPaletteImage(&image, "Test", clWhite);
  const int rc = RunPDF(f, [](TPDFForm& d) {
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Save Image(s) to Adobe Acrobat format file"));
    EXPECT_EQ(d.size(), QSize(382, 298));
    EXPECT_EQ(d.cb_PDF_Edit->text().toStdString(), Home("My_Image.pdf"));
    EXPECT_EQ(d.cb_PDF_Edit->maxLength(), 4096);
    ASSERT_EQ(d.ComboBox1->count(), kPDFPaperCount);
    EXPECT_EQ(d.ComboBox1->currentText(), QStringLiteral("A4"));
    EXPECT_EQ(d.ComboBox1->itemText(8), QStringLiteral("letter (8.5\"x11\")"));
    EXPECT_EQ(d.ComboBox1->itemText(11), QStringLiteral("11\"x17\""));
    ASSERT_EQ(d.ComboBox2->count(), 4);
    EXPECT_EQ(d.ComboBox2->currentText(), QStringLiteral("RLE"));
    EXPECT_EQ(d.ComboBox2->itemText(3), QStringLiteral("Jpeg"));
    EXPECT_EQ(d.rg_Paper_OrientationItems->checkedButton()->text(), QStringLiteral("Portrait"));
    EXPECT_EQ(d.rg_ResampleMetodItems->checkedButton()->text(), QStringLiteral("Faster"));
    EXPECT_EQ(d.Background(), clWhite);
    // The settings stay for the next use, the typed name does not.
    TypeName(d, "/somewhere/else.pdf");
    Choose(d.ComboBox1, 2);
    Pick(d.rg_Paper_OrientationItems, 1);
    QTest::mouseClick(d.bt_CancelPDF, Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
  });
  EXPECT_EQ(rc, 2);
  RunPDF(f, [](TPDFForm& d) {
    EXPECT_EQ(d.cb_PDF_Edit->text().toStdString(), Home("My_Image.pdf"));
    EXPECT_EQ(d.ComboBox1->currentText(), QStringLiteral("A2"));
    EXPECT_EQ(d.rg_Paper_OrientationItems->checkedId(), 1);
    QTest::keyClick(&d, Qt::Key_Escape);
  });
  EXPECT_TRUE(f.Errors.empty());
}

// Three files opened, two selected (the current one among them), A4, "Jpeg":
// two pages in palette order, the palette as it was, the name back to the
// default at the next show.
TEST(PDFForm, EndToEndTwoSelectedPages) {
  REQUIRE_PDF_TOOLS();
  TempDir dir;
  MainFormFixture f;
  OpenMade(f, dir, "a.png", "1600x1200 xc:red");
  OpenMade(f, dir, "b.png", "800x1200 xc:lime");
  OpenMade(f, dir, "c.png", "300x200 xc:blue");
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 3);
  ASSERT_EQ(palette.SelectedImage(), 2);
  MainFormFixture::ClickThumbnail(palette, 0, Qt::ControlModifier);
  ASSERT_TRUE(palette.IsSelected(0));
  ASSERT_FALSE(palette.IsSelected(1));
  ASSERT_TRUE(palette.IsSelected(2));
  const uint64_t before = MainFormFixture::ListChecksum(palette);

  const std::string pdf = dir.File("two.pdf");
  const int rc = RunPDF(f, [&](TPDFForm& d) {
    TypeName(d, pdf);
    Choose(d.ComboBox1, 4);
    Choose(d.ComboBox2, 3);
    Save(d);
    EXPECT_FALSE(d.isVisible());
  });
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(f.Errors.empty());
  const std::string info = Info(pdf);
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("595 x 842 pts (A4)"), std::string::npos) << info;
  const std::string list = CaptureOutput("pdfimages -list " + ShellQuote(pdf));
  EXPECT_NE(list.find("1     0 image     595   842  rgb     3   8  jpeg"), std::string::npos) << list;
  EXPECT_NE(list.find("2     1 image     595   842  rgb     3   8  jpeg"), std::string::npos) << list;
  EXPECT_EQ(RunTool("qpdf --check " + ShellQuote(pdf) + " >/dev/null 2>&1"), 0);
  // Palette order: the red 1600 x 1200 first (595 x 446 at y 198), then the
  // blue 300 x 200 (595 x 396 at y 223); row 210 tells them apart.
  auto pages = PageImages(dir, pdf);
  ASSERT_EQ(pages.size(), 2u);
  const TRGB red = pages[0]->GetRGBRow(421)[297], blue = pages[1]->GetRGBRow(421)[297];
  EXPECT_GT(red.r, 240);
  EXPECT_LT(red.b, 20);
  EXPECT_GT(blue.b, 240);
  EXPECT_LT(blue.r, 20);
  EXPECT_LT(pages[0]->GetRGBRow(210)[297].g, 30);
  EXPECT_GT(pages[1]->GetRGBRow(210)[297].g, 225);
  EXPECT_EQ(MainFormFixture::ListChecksum(palette), before);
  // The default name again, also after a save under another one.
  RunPDF(f, [](TPDFForm& d) { EXPECT_EQ(d.cb_PDF_Edit->text().toStdString(), Home("My_Image.pdf")); });
}

// "RLE" is lossless, so the fit and the centring are exact: portrait and
// landscape of a 1600 x 1200 gradient, each against ImageMagick's resize. The
// page is stored run-length coded (qpdf finds the filter, and the file is
// smaller than the raw page), and poppler decodes it.
TEST(PDFForm, FitAndCentreOnThePage) {
  REQUIRE_PDF_TOOLS();
  TempDir dir;
  MainFormFixture f;
  OpenMade(f, dir, "g.png", "1600x1200 gradient:red-blue");
  struct Case {
    const char* name;
    int orientation;  // 0 portrait, 1 landscape
    int method;       // 0 faster, 1 better quality
    int32_t pageW, pageH, x, y, w, h;
  };
  const Case cases[] = {
      {"portrait, faster", 0, 0, 595, 842, 0, 198, 595, 446},
      {"landscape, better quality", 1, 1, 842, 595, 24, 0, 793, 595},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string pdf = dir.File("fit.pdf");
    // The last round's file goes first: a file that exists is asked about.
    std::filesystem::remove(pdf);
    EXPECT_EQ(RunPDF(f,
                     [&](TPDFForm& d) {
                       TypeName(d, pdf);
                       Pick(d.rg_Paper_OrientationItems, k.orientation);
                       Pick(d.rg_ResampleMetodItems, k.method);
                       Save(d);
                     }),
              1);
    const std::string qdf = dir.File("fit.qdf");
    ASSERT_EQ(RunTool("qpdf --qdf --object-streams=disable " + ShellQuote(pdf) + " " + ShellQuote(qdf)), 0);
    EXPECT_NE(ReadFileBytes(qdf).find("/RunLengthDecode"), std::string::npos);
    EXPECT_LT(std::filesystem::file_size(pdf), static_cast<uintmax_t>(k.pageW) * k.pageH * 3);
    const std::string list = CaptureOutput("pdfimages -list " + ShellQuote(pdf));
    EXPECT_NE(list.find("image     " + std::to_string(k.pageW) + "   " + std::to_string(k.pageH) +
                        "  rgb     3   8  image"),
              std::string::npos)
        << list;
    auto pages = PageImages(dir, pdf);
    ASSERT_EQ(pages.size(), 1u);
    TIEBitmap& page = *pages[0];
    ASSERT_EQ(page.Width(), k.pageW);
    ASSERT_EQ(page.Height(), k.pageH);
    if (k.y > 0) {
      EXPECT_TRUE(RowsAre(page, 0, k.y - 1, 255, 255, 255));
      EXPECT_TRUE(RowsAre(page, k.y + k.h, k.pageH - 1, 255, 255, 255));
      EXPECT_FALSE(RowsAre(page, k.y, k.y, 255, 255, 255));
      EXPECT_FALSE(RowsAre(page, k.y + k.h - 1, k.y + k.h - 1, 255, 255, 255));
    }
    if (k.x > 0) {
      EXPECT_TRUE(ColumnsAre(page, 0, k.x - 1, 255, 255, 255));
      EXPECT_TRUE(ColumnsAre(page, k.x + k.w, k.pageW - 1, 255, 255, 255));
      EXPECT_FALSE(ColumnsAre(page, k.x, k.x, 255, 255, 255));
    }
    const std::string want = dir.File("want.png");
    ASSERT_EQ(RunTool("convert " + ShellQuote(dir.File("g.png")) + " -filter Triangle -resize " + std::to_string(k.w) +
                      "x" + std::to_string(k.h) + "! " + ShellQuote(want)),
              0);
    EXPECT_GT(RegionPsnr(dir, page, k.x, k.y, k.w, k.h, want), 30.0);
  }
  EXPECT_TRUE(f.Errors.empty());
}

// One single-image export per paper: pdfinfo's page size is the table's
// ("Landscape" swaps it); a blue background chosen through the colour dialog
// fills the margins.
TEST(PDFForm, PaperTableAndBackground) {
  REQUIRE_PDF_TOOLS();
  TempDir dir;
  MainFormFixture f;
  TIEBitmap image(40, 20, ie24RGB);
  image.Fill(0);
  f.Form().AppendPaletteImage(&image, "Test", clWhite);
  const TPDFPaper* papers = PDFPapers();
  for (int p = 0; p <= kPDFPaperCount; ++p) {
    // The last round: ledger in "Landscape".
    const int paper = p < kPDFPaperCount ? p : 10;
    const bool landscape = p == kPDFPaperCount;
    SCOPED_TRACE(papers[paper].Caption + std::string(landscape ? " landscape" : ""));
    const std::string pdf = dir.File("paper.pdf");
    std::filesystem::remove(pdf);
    EXPECT_EQ(RunPDF(f,
                     [&](TPDFForm& d) {
                       TypeName(d, pdf);
                       Choose(d.ComboBox1, paper);
                       Choose(d.ComboBox2, 3);
                       Pick(d.rg_Paper_OrientationItems, landscape ? 1 : 0);
                       Save(d);
                     }),
              1);
    const int32_t w = landscape ? papers[paper].Height : papers[paper].Width;
    const int32_t h = landscape ? papers[paper].Width : papers[paper].Height;
    const std::string info = Info(pdf);
    EXPECT_NE(info.find(":       " + std::to_string(w) + " x " + std::to_string(h) + " pts"),
              std::string::npos)
        << info;
  }

  // $0000FF through the real colour dialog: red margins above and below the
  // black picture (a 40 x 20 image on A4 is 595 x 297 at y 272).
  const std::string pdf = dir.File("red.pdf");
  EXPECT_EQ(RunPDF(f,
                   [&](TPDFForm& d) {
                     WhenDialogShows<QColorDialog>([](QColorDialog& c) {
                       for (QLineEdit* e : c.findChildren<QLineEdit*>())
                         if (e->text().startsWith(QLatin1Char('#'))) {
                           e->setFocus();
                           QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
                           QTest::keyClicks(e, QStringLiteral("#ff0000"));
                           QTest::keyClick(e, Qt::Key_Tab);
                         }
                       ClickDialogButton(c, QDialogButtonBox::Ok);
                     });
                     QTest::mouseClick(d.bt_PDF_Color, Qt::LeftButton);
                     EXPECT_EQ(d.Background(), static_cast<TColor>(0x0000FF));
                     TypeName(d, pdf);
                     Choose(d.ComboBox1, 4);
                     Choose(d.ComboBox2, 0);
                     Pick(d.rg_Paper_OrientationItems, 0);
                     Save(d);
                   }),
            1);
  auto pages = PageImages(dir, pdf);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(RowsAre(*pages[0], 0, 271, 255, 0, 0));
  EXPECT_TRUE(RowsAre(*pages[0], 272 + 297, 841, 255, 0, 0));
  EXPECT_TRUE(RowsAre(*pages[0], 272, 272 + 296, 0, 0, 0));
  // The colour stays for the next use.
  RunPDF(f, [](TPDFForm& d) { EXPECT_EQ(d.Background(), static_cast<TColor>(0x0000FF)); });
  EXPECT_TRUE(f.Errors.empty());
}

// Failures keep the window open with its settings and leave no file behind:
// an empty name, a folder that does not exist, and a write that fails after
// two pages (the process's file size limit stops the third), which keeps an
// old target byte for byte.
TEST(PDFForm, FailuresLeaveTheWindowOpenAndFilesWhole) {
  REQUIRE_PDF_TOOLS();
  TempDir dir;
  MainFormFixture f;
  for (int i = 0; i < 3; ++i) {
    TIEBitmap image(60 + i, 40, ie24RGB);
    f.Form().AppendPaletteImage(&image, "Test", clWhite);
  }
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  palette.SetSelectedImage(0);
  MainFormFixture::ClickThumbnail(palette, 1, Qt::ControlModifier);
  MainFormFixture::ClickThumbnail(palette, 2, Qt::ControlModifier);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(palette.IsSelected(i)) << i;
  const uint64_t before = MainFormFixture::ListChecksum(palette);

  // Empty name.
  EXPECT_EQ(RunPDF(f,
                   [&](TPDFForm& d) {
                     TypeName(d, "");
                     Save(d);
                     EXPECT_TRUE(d.isVisible());
                   }),
            2);
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_EQ(f.Errors[0], "Enter File Name, please!");

  // A folder that does not exist.
  const std::string missing = dir.File("no/such/folder/x.pdf");
  EXPECT_EQ(RunPDF(f,
                   [&](TPDFForm& d) {
                     TypeName(d, missing);
                     Choose(d.ComboBox1, 5);
                     Save(d);
                     EXPECT_TRUE(d.isVisible());
                     EXPECT_EQ(d.cb_PDF_Edit->text().toStdString(), missing);
                     EXPECT_EQ(d.ComboBox1->currentIndex(), 5);
                   }),
            2);
  ASSERT_EQ(f.Errors.size(), 2u);
  EXPECT_EQ(f.Errors[1].rfind("Cannot create file", 0), 0u) << f.Errors[1];
  EXPECT_FALSE(std::filesystem::exists(dir.File("no")));

  // Three raw A4 pages of 1.5 MB each into a limit that holds two of them
  // (a fax compression leaves colour pages uncompressed).
  const std::string folder = dir.File("out");
  std::filesystem::create_directory(folder);
  const std::string old = folder + "/old.pdf";
  const std::string oldBytes = "an older file of that name";
  WriteFileBytes(old, oldBytes);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(2 * 595 * 842 * 3 + 200000), saved.rlim_max};
  EXPECT_EQ(RunPDF(f,
                   [&](TPDFForm& d) {
                     TypeName(d, old);
                     Choose(d.ComboBox1, 4);
                     Choose(d.ComboBox2, 1);
                     ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                     AnswerReplace(QMessageBox::Yes);
                     Save(d);
                     setrlimit(RLIMIT_FSIZE, &saved);
                     EXPECT_TRUE(d.isVisible());
                   }),
            2);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedSignal);
  ASSERT_EQ(f.Errors.size(), 3u);
  EXPECT_NE(f.Errors[2].find(old), std::string::npos) << f.Errors[2];
  EXPECT_EQ(ReadFileBytes(old), oldBytes);
  EXPECT_EQ(FilesIn(folder), 1u);

  // The same pages without the limit replace the old file.
  EXPECT_EQ(RunPDF(f,
                   [&](TPDFForm& d) {
                     TypeName(d, old);
                     AnswerReplace(QMessageBox::Yes);
                     Save(d);
                   }),
            1);
  EXPECT_NE(Info(old).find("Pages:           3"), std::string::npos);
  EXPECT_EQ(FilesIn(folder), 1u);
  EXPECT_EQ(MainFormFixture::ListChecksum(palette), before);
}

// The browse button runs a save dialog (pdf filter and suffix) whose chosen
// path goes into the edit.
TEST(PDFForm, BrowseButtonPutsTheChosenPath) {
  TempDir dir;
  MainFormFixture f;
  TIEBitmap image(30, 20, ie24RGB);
  f.Form().AppendPaletteImage(&image, "Test", clWhite);
  RunPDF(f, [&](TPDFForm& d) {
    WhenDialogShows<QFileDialog>([&](QFileDialog& fd) {
      EXPECT_EQ(fd.acceptMode(), QFileDialog::AcceptSave);
      EXPECT_TRUE(fd.testOption(QFileDialog::DontUseNativeDialog));
      EXPECT_EQ(fd.nameFilters(), QStringList{QStringLiteral("Adobe Acrobat format files (*.pdf)")});
      TypeFileName(fd, dir.File("chosen"), true);
    });
    QTest::mouseClick(d.cb_PDF_EditButton, Qt::LeftButton);
    EXPECT_EQ(d.cb_PDF_Edit->text().toStdString(), dir.File("chosen.pdf"));
    // Browsed again: the same window (kept hidden between uses, so that
    // closing it writes no settings), in the chosen file's folder with its
    // name in the name box; Cancel leaves the edit as it was.
    QFileDialog* first = d.findChild<QFileDialog*>();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isVisible());
    WhenDialogShows<QFileDialog>([&](QFileDialog& fd) {
      EXPECT_EQ(&fd, first);
      EXPECT_EQ(fd.directory().absolutePath().toStdString(), dir.Path());
      const QLineEdit* box = fd.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->text(), QStringLiteral("chosen.pdf"));
      fd.reject();
    });
    QTest::mouseClick(d.cb_PDF_EditButton, Qt::LeftButton);
    EXPECT_EQ(d.cb_PDF_Edit->text().toStdString(), dir.File("chosen.pdf"));
    EXPECT_EQ(d.findChildren<QFileDialog*>().size(), 1);
  });
  EXPECT_TRUE(f.Errors.empty());
}

}  // namespace

// Images in the palette but none selected: nothing to export is said, the
// window stays and the file of that name is left byte for byte.
TEST(PDFForm, NothingSelectedTouchesNoFile) {
  TempDir dir;
  MainFormFixture f;
  for (int i = 0; i < 2; ++i) {
    TIEBitmap image(30, 20, ie24RGB);
    f.Form().AppendPaletteImage(&image, "Test", clWhite);
  }
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  // Ctrl+click takes the current item out of the selection.
  MainFormFixture::ClickThumbnail(palette, 1, Qt::ControlModifier);
  ASSERT_FALSE(palette.IsSelected(0));
  ASSERT_FALSE(palette.IsSelected(1));
  const std::string old = dir.File("old.pdf");
  const std::string oldBytes = "%PDF-1.4 the user's older document";
  WriteFileBytes(old, oldBytes);
  EXPECT_EQ(RunPDF(f,
                   [&](TPDFForm& d) {
                     TypeName(d, old);
                     Save(d);
                     EXPECT_TRUE(d.isVisible());
                   }),
            2);
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_NE(f.Errors[0].find("nothing to save"), std::string::npos) << f.Errors[0];
  EXPECT_EQ(ReadFileBytes(old), oldBytes);
  EXPECT_EQ(FilesIn(dir.Path()), 1u);
}

// Transparent pixels lie on the page's white: a photo with transparency
// becomes a page whose see-through parts are white, as poppler draws it.
TEST(PDFForm, TransparencyOnWhite) {
  REQUIRE_PDF_TOOLS();
  LUMARIS_TESTIMAGE(transparent, "pillow/transparent.png");
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(transparent));
  const std::string pdf = dir.File("t.pdf");
  EXPECT_EQ(RunPDF(f,
                   [&](TPDFForm& d) {
                     TypeName(d, pdf);
                     Choose(d.ComboBox2, 0);
                     Save(d);
                   }),
            1);
  auto pages = PageImages(dir, pdf);
  ASSERT_EQ(pages.size(), 1u);
  // The 200 x 150 picture fills the A4 width (595 x 446 at y 198); its top
  // left pixel is fully transparent black.
  const TRGB corner = pages[0]->GetRGBRow(200)[2];
  EXPECT_EQ(corner, (TRGB{255, 255, 255})) << int(corner.r) << "," << int(corner.g) << "," << int(corner.b);
}

// A file that exists is replaced only when the user says so, whichever way
// its name came: typed in, or the default name left as it is ("No" leaves
// the file byte for byte and the window open); a name the file picker gave
// was asked about there and is not asked again.
TEST(PDFForm, AsksBeforeReplacingAFile) {
  REQUIRE_PDF_TOOLS();
  TempDir dir;
  MainFormFixture f;
  TIEBitmap image(30, 20, ie24RGB);
  f.Form().AppendPaletteImage(&image, "Test", clWhite);
  // The default name is in the home folder: a home of the test's own.
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", QByteArray::fromStdString(dir.Path()));
  struct THomeBack {
    QByteArray home;
    ~THomeBack() { qputenv("HOME", home); }
  } homeBack{savedHome};
  const std::string typed = dir.File("typed.pdf"), byDefault = dir.File("My_Image.pdf"),
                    picked = dir.File("picked.pdf");
  const std::string oldBytes = "%PDF-1.4 the user's older document";
  struct TWay {
    const char* name;
    std::string file;
    std::function<void(TPDFForm&)> name_it;
  };
  const TWay ways[] = {
      {"typed", typed, [&](TPDFForm& d) { TypeName(d, typed); }},
      {"default", byDefault, [](TPDFForm&) {}},
  };
  for (const TWay& way : ways) {
    SCOPED_TRACE(way.name);
    WriteFileBytes(way.file, oldBytes);
    std::string asked;
    auto answer = [&asked](QMessageBox::StandardButton b) {
      WhenDialogShows<QMessageBox>([&asked, b](QMessageBox& box) {
        asked = box.text().toStdString();
        QTest::mouseClick(box.button(b), Qt::LeftButton);
      });
    };
    EXPECT_EQ(RunPDF(f,
                     [&](TPDFForm& d) {
                       way.name_it(d);
                       EXPECT_EQ(d.cb_PDF_Edit->text().toStdString(), way.file);
                       answer(QMessageBox::No);
                       Save(d);
                       EXPECT_TRUE(d.isVisible());
                     }),
              2);
    EXPECT_EQ(asked, std::filesystem::path(way.file).filename().string() + " already exists. Replace it?");
    EXPECT_EQ(ReadFileBytes(way.file), oldBytes);
    asked.clear();
    EXPECT_EQ(RunPDF(f,
                     [&](TPDFForm& d) {
                       way.name_it(d);
                       answer(QMessageBox::Yes);
                       Save(d);
                     }),
              1);
    EXPECT_FALSE(asked.empty());
    EXPECT_NE(Info(way.file).find("Pages:           1"), std::string::npos);
  }
  // The picker asks (its own question, answered "Yes"); Save asks no more.
  WriteFileBytes(picked, oldBytes);
  int questions = 0;
  EXPECT_EQ(RunPDF(f,
                   [&](TPDFForm& d) {
                     WhenDialogShows<QFileDialog>([&](QFileDialog& fd) {
                       WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
                         ++questions;
                         QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton);
                       });
                       TypeFileName(fd, picked, true);
                     });
                     QTest::mouseClick(d.cb_PDF_EditButton, Qt::LeftButton);
                     ASSERT_EQ(d.cb_PDF_Edit->text().toStdString(), picked);
                     WhenDialogShows<QMessageBox>([&](QMessageBox& box) {
                       ++questions;
                       box.reject();
                     });
                     Save(d);
                   }),
            1);
  EXPECT_EQ(questions, 1);
  EXPECT_NE(Info(picked).find("Pages:           1"), std::string::npos);
  EXPECT_TRUE(f.Errors.empty());
}

namespace {

// A picture of each stored format, every pixel differing from its
// neighbours (so that a row or band out of place shows).
std::unique_ptr<TIEBitmap> Pattern(TIEPixelFormat format, int32_t w, int32_t h, bool alpha) {
  auto b = std::make_unique<TIEBitmap>(w, h, format);
  if (format == ie8p)
    for (int32_t i = 0; i < 256; ++i) b->SetPaletteColor(i, static_cast<uint32_t>(i * 0x010203u * 7) & 0xFFFFFFu);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t v = static_cast<uint32_t>(x * 7 + y * 13 + (x * y) % 31);
      switch (format) {
        case ie1g:
          if (((x / 3 + y / 5) & 1) != 0) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
          break;
        case ie8p:
        case ie8g:
          row[x] = static_cast<uint8_t>(v);
          break;
        case ie16g:
          reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(v * 97);
          break;
        default:
          row[3 * x] = static_cast<uint8_t>(v);
          row[3 * x + 1] = static_cast<uint8_t>(v * 3 + y);
          row[3 * x + 2] = static_cast<uint8_t>(x ^ y);
          break;
      }
    }
  }
  if (alpha) {
    TIEBitmap* a = b->GetAlphaChannel();
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) a->GetScanline(y)[x] = static_cast<uint8_t>((x * 5 + y) & 255);
    a->Full = false;
  }
  return b;
}

}  // namespace

// A page's picture is made from the image as the palette stores it, band by
// band, and is byte for byte what a whole colour copy, merged over the
// background and resampled, gives: each stored format, both filters of the
// window, smaller, larger, the same size and only narrower. The images are
// several bands high.
TEST(PDFForm, PictureFromStoredPixelsIsTheColourCopysResample) {
  const int32_t w = 1100, h = 1700;  // several bands of rows
  const struct {
    TIEPixelFormat format;
    bool alpha;
  } sources[] = {{ie1g, false}, {ie8g, false}, {ie8p, false}, {ie16g, false}, {ie24RGB, true}, {ie24RGB, false}};
  const struct {
    int32_t w, h;
  } sizes[] = {{595, 842}, {1300, 2000}, {1100, 1700}, {700, 1700}};
  const TColor background = RGB(20, 200, 90);
  for (const auto& src : sources) {
    std::unique_ptr<TIEBitmap> source = Pattern(src.format, w, h, src.alpha);
    TIEBitmap colour;
    colour.Assign(source.get());
    ASSERT_TRUE(colour.ConvertPixelFormat(ie24RGB));
    if (colour.HasAlphaChannel()) colour.RemoveAlphaChannel(true, background);
    for (const TResampleFilter filter : {rfFastLinear, rfLanczos3})
      for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << "format " << int{src.format} << (src.alpha ? " with alpha" : "")
                                        << ", filter " << int{filter} << ", " << size.w << "x" << size.h);
        TIEBitmap want(size.w, size.h, ie24RGB);
        ASSERT_TRUE(ResampleBitmap(&colour, &want, filter, nullptr, nullptr));
        TIEBitmap got;
        int progress = -1;
        ASSERT_TRUE(ResamplePicture(*source, got, size.w, size.h, filter, background, nullptr,
                                    [&](int per) { progress = per; }));
        EXPECT_LE(progress, 100);
        ASSERT_EQ(got.PixelFormat(), ie24RGB);
        ASSERT_EQ(got.Width(), size.w);
        ASSERT_EQ(got.Height(), size.h);
        EXPECT_FALSE(got.HasAlphaChannel());
        int32_t differ = 0;
        for (int32_t y = 0; y < size.h; ++y)
          if (std::memcmp(got.GetScanline(y), want.GetScanline(y), static_cast<size_t>(size.w) * 3) != 0) ++differ;
        EXPECT_EQ(differ, 0) << "rows that differ";
      }
    // A cancel stops it: nothing is made.
    std::atomic<bool> cancel{true};
    TIEBitmap none;
    EXPECT_FALSE(ResamplePicture(*source, none, 595, 842, rfFastLinear, background, &cancel));
  }
}

// A large-format drawing scan, 16000x16000 at one bit a pixel in a Group 4
// TIFF of some 50 KB, opened and saved as a PDF page: the page is made from
// the palette's stored pixels without a colour copy of the whole image
// (768 MB), so the program's peak stays within 512 MB of where it was; the
// page holds the drawing's grid, grey where the lines were thinned.
TEST(PDFForm, LargeDrawingScanWithoutFullSizeCopies) {
  REQUIRE_PDF_TOOLS();
  LUMARIS_REQUIRE_PYTHON("PIL");
  if (!hostilefiles::ResetPeakResident()) LUMARIS_MISSING() << "no /proc/self/clear_refs";
  TempDir dir;
  const std::string fax = dir.File("drawing.tif"), pdf = dir.File("drawing.pdf");
  ASSERT_TRUE(MakeDrawingScan(fax));
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(fax));
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  ASSERT_EQ(palette.ImageCount(), 1);
  palette.SetSelectedImage(0);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  ASSERT_TRUE(hostilefiles::ResetPeakResident());
  const int64_t start = hostilefiles::ResidentBytes();
  const int rc = RunPDF(f, [&](TPDFForm& d) {
    TypeName(d, pdf);
    Save(d);
  });
  const int64_t peak = hostilefiles::PeakResidentBytes();
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(f.Errors.empty()) << (f.Errors.empty() ? "" : f.Errors[0]);
  ASSERT_GT(start, 0);
  ASSERT_GT(peak, 0);
  // Under a sanitizer its shadow memory and quarantine come on top.
  const int64_t bound = (kTestSanitized ? int64_t{768} : int64_t{512}) << 20;
  ::testing::Test::RecordProperty("peak_rise_mb", std::to_string((peak - start) >> 20));
  EXPECT_LT(peak - start, bound) << "the peak rose by " << ((peak - start) >> 20) << " MB";

  EXPECT_NE(Info(pdf).find("Pages:           1"), std::string::npos) << Info(pdf);
  auto pages = PageImages(dir, pdf);
  ASSERT_EQ(pages.size(), 1u);
  TIEBitmap& page = *pages[0];
  ASSERT_EQ(page.Width(), 595);
  ASSERT_EQ(page.Height(), 842);
  // The square picture in the middle, white above and below; a line every
  // 400 / 16000 of the width (about 14.9 pixels), a tenth of it dark.
  const int32_t top = (842 - 595) / 2;
  EXPECT_TRUE(RowsAre(page, 0, top - 1, 255, 255, 255));
  EXPECT_TRUE(RowsAre(page, top + 595, 841, 255, 255, 255));
  int dark = 0, white = 0;
  const TRGB* row = page.GetRGBRow(top + 7);  // between two lines across
  for (int32_t x = 0; x < 595; ++x) {
    if (row[x].r < 200) ++dark;
    if (row[x].r == 255) ++white;
  }
  EXPECT_GE(dark, 35) << "the lines down the drawing are missing";
  EXPECT_GE(white, 300) << "the paper between the lines is missing";
}

