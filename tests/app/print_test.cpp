// "Print..." driven through the real window: the composed page at 10 pixels
// per millimetre for each size mode and position, the page setup through its
// seam, the margin marks in a grab of the preview, the input and print lists
// through their buttons, and the jobs written as PDF files that poppler
// renders back; with no printer the window says so and sends nothing.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QCursor>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QPageLayout>
#include <QPageSetupDialog>
#include <QPageSize>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/PrintUnit.h"
#include "core/iebitmap.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/fewrows.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/sanitized.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace print_test {

namespace {

// Runs "Print..." with drive acting on the modal window once it is up; the
// window is cancelled if drive leaves it open. Answers the window's result,
// or -1 when it did not show.
// A large input (a 16000x16000 scan) may take minutes under the thread
// sanitizer: largeInputs waits for it as long as a decoder's read.
int RunPrint(MainFormFixture& f, const std::function<void(TPrintForm&)>& drive, bool largeInputs = false) {
  int rc = -1;
  auto show = f.Form().ShowPrint;
  f.Form().ShowPrint = [&] { return rc = show(); };
  WhenDialogShows<TPrintForm>([&](TPrintForm& d) {
    // The inputs come in on a worker once the window is up.
    auto inputsIn = [&] { return !d.Working(); };
    EXPECT_TRUE(largeInputs ? WaitUntilDecoded(inputsIn) : WaitUntil(inputsIn));
    drive(d);
    if (d.isVisible()) QTest::mouseClick(d.bt_Cancel, Qt::LeftButton);
  });
  f.Click("bt_Print");
  f.Form().ShowPrint = show;
  for (int i = 0; i < 450; ++i) QApplication::processEvents();
  return rc;
}

// True while the application shows the busy cursor.
bool Busy() {
  const QCursor* c = QApplication::overrideCursor();
  return c && (c->shape() == Qt::WaitCursor || c->shape() == Qt::BusyCursor);
}

void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
void Pick(QButtonGroup* group, int id) {
  QAbstractButton* b = group->button(id);
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(7, b->height() / 2));
  EXPECT_TRUE(b->isChecked());
}

// A red-to-blue gradient without a white pixel.
std::unique_ptr<TIEBitmap> Gradient(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    TRGB* row = b->GetRGBRow(y);
    for (int32_t x = 0; x < w; ++x) {
      row[x].r = static_cast<uint8_t>(250 - 200 * x / w);
      row[x].g = static_cast<uint8_t>(40 + 100 * y / h);
      row[x].b = static_cast<uint8_t>(20 + 200 * x / w);
    }
  }
  return b;
}

// The box of the pixels that are not white: x, y, w, h (w 0 for none).
struct TBox {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const TBox&) const = default;
};
std::ostream& operator<<(std::ostream& o, const TBox& b) {
  return o << b.w << "x" << b.h << " at (" << b.x << ", " << b.y << ")";
}
// A white row is passed over in one comparison; in the others the scan stops
// at the picture's first and last pixels (a sanitizer checks each read the
// loop makes, and the pages are large).
TBox PictureBox(TIEBitmap& page) {
  const int32_t w = page.Width();
  int32_t x0 = w, y0 = page.Height(), x1 = -1, y1 = -1;
  const std::vector<TRGB> white(static_cast<size_t>(std::max(w, 0)), TRGB{255, 255, 255});
  auto isWhite = [](const TRGB& p) { return p.r == 255 && p.g == 255 && p.b == 255; };
  for (int32_t y = 0; y < page.Height(); ++y) {
    const TRGB* row = page.GetRGBRow(y);
    if (w == 0 || std::memcmp(row, white.data(), sizeof(TRGB) * static_cast<size_t>(w)) == 0) continue;
    int32_t first = 0, last = w - 1;
    while (isWhite(row[first])) ++first;
    while (isWhite(row[last])) --last;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

QToolButton* PositionButton(TPrintForm& d, int i) {
  QToolButton* all[9] = {d.bt_LeftTop, d.bt_Top,        d.bt_RightTop, d.bt_Left,       d.bt_Center,
                         d.bt_Right,   d.bt_LeftBottom, d.bt_Bottom,   d.bt_RightBottom};
  return all[i];
}

std::string Top(TVizidAdMView& v, int32_t i) { return v.GetImageTopText(i)->Caption(); }

// The page setup's seam: the dialog's printer gets layout, as a user's
// choices in the dialog would give it.
std::function<int(QDialog&)> SetupGives(const QPageLayout& layout, QPageLayout* seen = nullptr) {
  return [layout, seen](QDialog& d) {
    auto* setup = qobject_cast<QPageSetupDialog*>(&d);
    if (!setup) return d.exec();
    if (seen) *seen = setup->printer()->pageLayout();
    setup->printer()->setPageLayout(layout);
    return static_cast<int>(QDialog::Accepted);
  };
}

// The start setup (A4, 25 mm margins), "Fit to Page" and the centre, as a
// test found it, put back for the next test (the window keeps them).
void ResetSetup(TPrintForm& d) {
  d.PageWidth = 21000;
  d.PageHeight = 29700;
  d.MarginLeft = d.MarginTop = d.MarginRight = d.MarginBottom = 2500;
  d.rg_ImageSizeItems->button(1)->setChecked(true);
  for (int i = 0; i < 9; ++i) PositionButton(d, i)->setChecked(i == 4);
  d.ExecDialog = [](QDialog& dialog) { return dialog.exec(); };
  d.PrintFileForJob = nullptr;
}

// The compose table on a 3000 x 2000 gradient with the start setup: sizes,
// places, the nine positions, all up; the fitted picture against ImageMagick.
TEST(PrintForm, ComposeTable) {
  if (!HaveTool("convert") || !HaveTool("compare")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  MainFormFixture f;
  auto source = Gradient(3000, 2000);
  f.Form().AppendPaletteImage(source.get(), "Test", clWhite);
  const std::string src = dir.File("src.ppm"), want = dir.File("want.png"), got = dir.File("got.ppm");
  ASSERT_TRUE(WritePPM(*source, src));
  ASSERT_EQ(RunTool("convert " + ShellQuote(src) + " -filter Triangle -resize 1600x1066! " + ShellQuote(want)), 0);
  const int rc = RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Print Preview"));
    EXPECT_EQ(d.size(), QSize(753, 548));
    ASSERT_EQ(d.VizidAdMView2->ImageCount(), 1);
    Click(d.bt_AddToView);
    TIEBitmap& page = *d.Page();
    ASSERT_EQ(page.Width(), 2100);
    ASSERT_EQ(page.Height(), 2970);
    EXPECT_EQ(PictureBox(page), (TBox{250, 952, 1600, 1066}));
    // The picture itself, against ImageMagick's resize.
    TIEBitmap picture(1600, 1066, ie24RGB);
    page.CopyRectTo(&picture, 250, 952, 0, 0, 1600, 1066);
    ASSERT_TRUE(WritePPM(picture, got));
    const std::string psnr = TrimLineEnds(
        CaptureOutput("compare -metric PSNR " + ShellQuote(got) + " " + ShellQuote(want) + " null: 2>&1"));
    EXPECT_GT(std::atof(psnr.c_str()), 30.0) << psnr;

    Pick(d.rg_ImageSizeItems, 2);
    EXPECT_EQ(PictureBox(*d.Page()), (TBox{250, 250, 1600, 2470}));
    Pick(d.rg_ImageSizeItems, 0);
    EXPECT_EQ(PictureBox(*d.Page()), (TBox{900, 1385, 300, 200}));
    // The nine positions with "Normal".
    const int32_t xs[3] = {250, 900, 1550}, ys[3] = {250, 1385, 2520};
    for (int i = 0; i < 9; ++i) {
      if (!RowRuns(i, 9)) continue;  // the last position runs in any case
      SCOPED_TRACE(i);
      Click(PositionButton(d, i));
      EXPECT_TRUE(PositionButton(d, i)->isChecked());
      for (int j = 0; j < 9; ++j)
        if (j != i) {
          EXPECT_FALSE(PositionButton(d, j)->isChecked()) << j;
        }
      EXPECT_EQ(PictureBox(*d.Page()), (TBox{xs[i % 3], ys[i / 3], 300, 200}));
    }
    // The down button again: all up, an empty page.
    Click(d.bt_RightBottom);
    for (int j = 0; j < 9; ++j) EXPECT_FALSE(PositionButton(d, j)->isChecked()) << j;
    EXPECT_EQ(PictureBox(*d.Page()), TBox{});
    EXPECT_EQ(d.Page()->Width(), 2100);
    // "Color" (the colour dialog through the seam) recomposes on that colour.
    d.ExecDialog = [](QDialog& dialog) {
      auto* colour = qobject_cast<QColorDialog*>(&dialog);
      if (!colour) return dialog.exec();
      colour->setCurrentColor(QColor(0, 0, 255));
      colour->accept();
      return static_cast<int>(QDialog::Accepted);
    };
    Click(d.bt_PrintColor);
    EXPECT_EQ(d.Background(), static_cast<TColor>(0xFF0000));
    EXPECT_EQ(d.Shape1->palette().color(QPalette::Window), QColor(0, 0, 255));
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{1050, 1485}, std::pair{2099, 2969}})
      EXPECT_EQ(d.Page()->GetRGBRow(y)[x], (TRGB{255, 0, 0})) << x << "," << y;
  });
  EXPECT_EQ(rc, 2);
  // Size mode and positions stay for the next use, the background is white again.
  RunPrint(f, [](TPrintForm& d) {
    EXPECT_EQ(d.rg_ImageSizeItems->checkedId(), 0);
    for (int j = 0; j < 9; ++j) EXPECT_FALSE(PositionButton(d, j)->isChecked()) << j;
    EXPECT_EQ(d.Background(), clWhite);
    ResetSetup(d);
  });
  EXPECT_TRUE(f.Errors.empty());
}

// The page setup through its seam: the dialog starts from the window's setup
// in millimetres; Letter with 10 mm margins, margins that fill the page, a
// tiny image in "Normal".
TEST(PrintForm, PageSetupThroughTheSeam) {
  MainFormFixture f;
  auto source = Gradient(300, 200);
  f.Form().AppendPaletteImage(source.get(), "Test", clWhite);
  TIEBitmap tiny(5, 5, ie24RGB);
  tiny.Fill(0);
  f.Form().AppendPaletteImage(&tiny, "Tiny", clWhite);
  RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    // The palette's current item (the tiny one) is the only input.
    ASSERT_EQ(d.VizidAdMView2->ImageCount(), 1);
    Pick(d.rg_ImageSizeItems, 0);
    EXPECT_EQ(PictureBox(*d.Page()), (TBox{1049, 1484, 1, 1}));

    QPageLayout seen;
    d.ExecDialog = SetupGives(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                          QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter),
                              &seen);
    Pick(d.rg_ImageSizeItems, 2);
    Click(d.bt_PageSetup);
    const QRectF a4 = seen.fullRect(QPageLayout::Millimeter);
    EXPECT_NEAR(a4.width(), 210.0, 0.01);
    EXPECT_NEAR(a4.height(), 297.0, 0.01);
    EXPECT_NEAR(seen.margins(QPageLayout::Millimeter).left(), 25.0, 0.01);
    EXPECT_EQ(d.PageWidth, 21590);
    EXPECT_EQ(d.PageHeight, 27940);
    EXPECT_EQ(d.MarginLeft, 1000);
    EXPECT_EQ(d.Page()->Width(), 2159);
    EXPECT_EQ(d.Page()->Height(), 2794);
    EXPECT_EQ(PictureBox(*d.Page()), (TBox{100, 100, 1959, 2594}));

    // Left and right margins of 150 mm each leave no area: background only.
    d.ExecDialog = SetupGives(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(150, 10, 150, 10),
                                          QPageLayout::Millimeter, QMarginsF(0, 0, 0, 0)));
    Click(d.bt_PageSetup);
    EXPECT_EQ(d.MarginLeft, 15000);
    EXPECT_EQ(d.MarginRight, 15000);
    EXPECT_EQ(d.Page()->Width(), 2100);
    EXPECT_EQ(PictureBox(*d.Page()), TBox{});
    // A cancelled setup changes nothing.
    d.ExecDialog = [](QDialog&) { return static_cast<int>(QDialog::Rejected); };
    Click(d.bt_PageSetup);
    EXPECT_EQ(d.MarginLeft, 15000);
  });
  // The setup stays for the next use.
  RunPrint(f, [](TPrintForm& d) {
    EXPECT_EQ(d.MarginLeft, 15000);
    ResetSetup(d);
  });
  EXPECT_TRUE(f.Errors.empty());
}

// The real page-setup dialog shows the window's setup (A4, 25 mm margins),
// also after a print job (which sets the printer to no margins); OK applies
// what it shows, with a margin the user changed.
TEST(PrintForm, PageSetupDialogStartsFromTheWindowsSetup) {
  TempDir dir;
  MainFormFixture f;
  auto source = Gradient(300, 200);
  f.Form().AppendPaletteImage(source.get(), "Test", clWhite);
  struct TShown {
    double left = -1, top = -1, right = -1, bottom = -1;
    QString unit;
  };
  // Reads the dialog's margins, sets the left one to left and presses OK.
  auto setup = [](TShown& shown, double left) {
    WhenDialogShows<QPageSetupDialog>([&shown, left](QPageSetupDialog& dialog) {
      auto margin = [&](const char* name) {
        auto* box = dialog.findChild<QDoubleSpinBox*>(QString::fromLatin1(name));
        return box ? box->value() : -1.0;
      };
      if (auto* unit = dialog.findChild<QComboBox*>(QStringLiteral("unitCombo"))) shown.unit = unit->currentText();
      shown.left = margin("leftMargin");
      shown.top = margin("topMargin");
      shown.right = margin("rightMargin");
      shown.bottom = margin("bottomMargin");
      if (auto* box = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("leftMargin"))) {
        box->selectAll();
        QTest::keyClicks(box, QString::number(left));
        QTest::keyClick(box, Qt::Key_Tab);
      }
      ClickDialogButton(dialog, QDialogButtonBox::Ok);
    });
  };
  RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    TShown first;
    setup(first, 30);
    Click(d.bt_PageSetup);
    EXPECT_TRUE(first.unit.contains(QStringLiteral("mm"))) << first.unit.toStdString();
    EXPECT_NEAR(first.left, 25, 0.01);
    EXPECT_NEAR(first.top, 25, 0.01);
    EXPECT_NEAR(first.right, 25, 0.01);
    EXPECT_NEAR(first.bottom, 25, 0.01);
    EXPECT_EQ(d.MarginLeft, 3000);
    EXPECT_EQ(d.MarginTop, 2500);
    EXPECT_EQ(d.MarginRight, 2500);
    EXPECT_EQ(d.MarginBottom, 2500);
    EXPECT_EQ(d.PageWidth, 21000);
    EXPECT_EQ(d.PageHeight, 29700);
    // A print job between two setups.
    Click(d.bt_AddToPrint);
    d.PrintFileForJob = [&] { return dir.File("job.pdf"); };
    Click(d.bt_Print);
    TShown second;
    setup(second, 20);
    Click(d.bt_PageSetup);
    EXPECT_NEAR(second.left, 30, 0.01);
    EXPECT_NEAR(second.top, 25, 0.01);
    EXPECT_EQ(d.MarginLeft, 2000);
    EXPECT_EQ(d.MarginTop, 2500);
    ResetSetup(d);
  });
  EXPECT_TRUE(f.Errors.empty());
}

// The margin marks: a dotted rectangle in a grab of the preview at the
// rounded positions of the page's margins; none on an empty preview.
TEST(PrintForm, MarginMarksInThePreview) {
  MainFormFixture f;
  auto source = Gradient(300, 200);
  f.Form().AppendPaletteImage(source.get(), "Test", clWhite);
  RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    Click(d.bt_AddToView);
    TVizidAdView& view = *d.PrintView;
    const QImage shot = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(shot.width(), view.GetExtentX());
    const double ox = view.OffsetX(), oy = view.OffsetY();
    const double vw = view.GetExtentX(), vh = view.GetExtentY();
    const double s = 2100 / (vw - 2 * ox);
    const int left = static_cast<int>(std::nearbyint(250 / s + ox)), top = static_cast<int>(std::nearbyint(250 / s + oy));
    const int right = static_cast<int>(std::nearbyint(vw - ox - 250 / s));
    const int bottom = static_cast<int>(std::nearbyint(vh - oy - 250 / s));
    ASSERT_LT(left + 10, right);
    ASSERT_LT(top + 10, bottom);
    auto dark = [&](int x, int y) { return qGray(shot.pixel(x, y)) < 64; };
    // The top edge lies in the white margin: every other pixel dark, and the
    // rows beside it white.
    int darkOnEdge = 0, darkBeside = 0;
    for (int x = left + 2; x < right - 2; ++x) {
      darkOnEdge += dark(x, top) ? 1 : 0;
      darkBeside += (dark(x, top - 1) ? 1 : 0) + (dark(x, top + 1) ? 1 : 0);
      EXPECT_NE(dark(x, top), dark(x + 1, top)) << x;
    }
    EXPECT_GT(darkOnEdge, (right - left) / 3);
    EXPECT_EQ(darkBeside, 0);
    // The bottom edge too, and the left edge between them.
    int darkBottom = 0, darkLeft = 0;
    for (int x = left + 2; x < right - 2; ++x) darkBottom += dark(x, bottom - 1) ? 1 : 0;
    for (int y = top + 2; y < top + 40; ++y) darkLeft += dark(left, y) ? 1 : 0;
    EXPECT_GT(darkBottom, (right - left) / 3);
    EXPECT_EQ(darkLeft, 19);

    // An empty preview: no marks (the grab is the view without its hook).
    view.Blank();
    int32_t l, t, r, b;
    EXPECT_FALSE(d.MarginMarks(l, t, r, b));
    const QImage withHook = view.viewport()->grab().toImage();
    auto hook = view.OnDrawBackBuffer;
    view.OnDrawBackBuffer = nullptr;
    view.Update();
    const QImage without = view.viewport()->grab().toImage();
    view.OnDrawBackBuffer = hook;
    EXPECT_EQ(withHook, without);
  });
  EXPECT_TRUE(f.Errors.empty());
}

// The lists through the real buttons: three inputs, "Add All", a removal.
TEST(PrintForm, ListsThroughTheButtons) {
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  for (int i = 0; i < 3; ++i) {
    auto source = Gradient(40 + i, 30);
    f.Form().AppendPaletteImage(source.get(), "Test", clWhite);
  }
  MainFormFixture::ClickThumbnail(palette, 0, Qt::ControlModifier);
  MainFormFixture::ClickThumbnail(palette, 1, Qt::ControlModifier);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(palette.IsSelected(i)) << i;
  RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    TVizidAdMView& inputs = *d.VizidAdMView2;
    TVizidAdMView& list = *d.VizidAdMView1;
    ASSERT_EQ(inputs.ImageCount(), 3);
    EXPECT_EQ(d.Label1->text(), QStringLiteral("Input Image(s): 3"));
    EXPECT_EQ(d.Label3->text(), QStringLiteral("Image(s) for Print: 0"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Top(inputs, i), Top(palette, i));
    EXPECT_EQ(inputs.SelectedImage(), 2);
    Click(d.bt_AddAll);
    ASSERT_EQ(list.ImageCount(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Top(list, i), "Image " + std::to_string(i + 1) + " for Print");
    EXPECT_EQ(d.Label3->text(), QStringLiteral("Image(s) for Print: 3"));
    EXPECT_EQ(list.SelectedImage(), 2);
    // Each page is its input's: the widths 40, 41, 42 give different heights.
    for (int i = 0; i < 3; ++i) {
      TIEBitmap page;
      list.CopyToIEBitmap(i, &page);
      EXPECT_EQ(PictureBox(page).h, 1600 * 30 / (40 + i)) << i;
    }
    // The current page removed.
    Click(d.bt_DeleteAll);
    EXPECT_EQ(list.ImageCount(), 2);
    EXPECT_EQ(d.Label3->text(), QStringLiteral("Image(s) for Print: 2"));
    // "Add" on the right appends the preview.
    Click(d.bt_AddToPrint);
    EXPECT_EQ(list.ImageCount(), 3);
    EXPECT_EQ(Top(list, 2), "Image 3 for Print");
  });
  // The lists are empty at the next show.
  RunPrint(f, [](TPrintForm& d) {
    EXPECT_EQ(d.VizidAdMView1->ImageCount(), 0);
    EXPECT_EQ(d.VizidAdMView2->ImageCount(), 3);
  });
  EXPECT_TRUE(f.Errors.empty());
}

// Three pages printed into three PDF files; without a printer the window
// says so and nothing is written.
TEST(PrintForm, PrintingToFilesAndWithoutAPrinter) {
  if (!HaveTool("pdfinfo") || !HaveTool("pdftoppm")) LUMARIS_MISSING() << "poppler missing";
  TempDir dir;
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  const TColor colours[3] = {0x0000C0, 0x00C000, 0xC00000};  // red, green, blue
  for (TColor c : colours) {
    TIEBitmap image(60, 40, ie24RGB);
    image.Fill(c);
    f.Form().AppendPaletteImage(&image, "Test", clWhite);
  }
  MainFormFixture::ClickThumbnail(palette, 0, Qt::ControlModifier);
  MainFormFixture::ClickThumbnail(palette, 1, Qt::ControlModifier);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(palette.IsSelected(i)) << i;
  RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    Click(d.bt_AddAll);
    ASSERT_EQ(d.VizidAdMView1->ImageCount(), 3);

    // No printer: a PDF file is offered; cancelled, nothing is written and
    // the lists and window stay.
    d.DefaultPrinterExists = [] { return false; };
    std::string title;
    WhenDialogShows<QFileDialog>([&](QFileDialog& dialog) {
      title = dialog.windowTitle().toStdString();
      dialog.reject();
    });
    Click(d.bt_Print);
    EXPECT_EQ(title, "No printer is set up: print to a PDF file");
    EXPECT_TRUE(f.Errors.empty());
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.VizidAdMView1->ImageCount(), 3);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0);
    // A name typed: the whole print list, a page each, in that file.
    const std::string all = dir.File("all");
    WhenDialogShows<QFileDialog>([&](QFileDialog& dialog) { TypeFileName(dialog, all, true); });
    Click(d.bt_Print);
    EXPECT_TRUE(f.Errors.empty());
    EXPECT_TRUE(d.isVisible());

    // Printing the seam's file per job, which the message guards.
    d.PrintFileForJob = [] { return std::string(); };
    Click(d.bt_Print);
    ASSERT_EQ(f.Errors.size(), 1u);
    EXPECT_EQ(f.Errors[0], "There is no default printer currently selected");

    int job = 0;
    d.PrintFileForJob = [&] { return dir.File("job" + std::to_string(++job) + ".pdf"); };
    Click(d.bt_Print);
    EXPECT_EQ(job, 3);
    EXPECT_TRUE(d.isVisible());
  });
  EXPECT_EQ(f.Errors.size(), 1u);
  // The file without a printer: three A4 pages (the suffix added).
  const std::string allPdf = dir.File("all.pdf");
  const std::string allInfo = CaptureOutput("pdfinfo " + ShellQuote(allPdf) + " 2>&1");
  EXPECT_NE(allInfo.find("Pages:           3"), std::string::npos) << allInfo;
  EXPECT_NE(allInfo.find("595 x 842 pts (A4)"), std::string::npos) << allInfo;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Jobs 1 to 3 in their own files, then the pages of the one file.
    const bool own = i < 3;
    const int n = own ? i : i - 3;
    const std::string pdf = own ? dir.File("job" + std::to_string(i + 1) + ".pdf") : allPdf;
    if (own) {
      const std::string info = CaptureOutput("pdfinfo " + ShellQuote(pdf) + " 2>&1");
      EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    }
    const std::string prefix = dir.File("r" + std::to_string(i));
    const std::string pageNo = std::to_string(own ? 1 : n + 1);
    ASSERT_EQ(RunTool("pdftoppm -r 72 -png -singlefile -f " + pageNo + " -l " + pageNo + " " + ShellQuote(pdf) + " " +
                      ShellQuote(prefix)),
              0);
    ASSERT_EQ(RunTool("convert " + ShellQuote(prefix + ".png") + " -depth 8 ppm:" + ShellQuote(prefix + ".ppm")), 0);
    std::unique_ptr<TIEBitmap> page = ReadPPM(prefix + ".ppm");
    ASSERT_TRUE(page);
    EXPECT_NEAR(page->Width(), 595, 1);
    EXPECT_NEAR(page->Height(), 842, 1);
    const TRGB centre = page->GetRGBRow(page->Height() / 2)[page->Width() / 2];
    const TRGB want{GetBValue(colours[n]), GetGValue(colours[n]), GetRValue(colours[n])};
    EXPECT_NEAR(centre.r, want.r, 4);
    EXPECT_NEAR(centre.g, want.g, 4);
    EXPECT_NEAR(centre.b, want.b, 4);
    for (const auto& [x, y] : {std::pair{3, 3}, std::pair{page->Width() - 4, 3}, std::pair{3, page->Height() - 4},
                               std::pair{page->Width() - 4, page->Height() - 4}}) {
      // White (the render's edge pixels may blend a step).
      const TRGB corner = page->GetRGBRow(y)[x];
      EXPECT_GE(std::min({corner.r, corner.g, corner.b}), 252) << x << "," << y;
    }
  }
}

// End to end: two of three opened files selected, "Print..." shows the busy
// panel until the window is up, a position button, "Add", "Print" into a
// file, "Cancel"; the printed page holds hopper's centre; palette and Easel
// as they were.
TEST(PrintForm, EndToEnd) {
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.png");
  if (!HaveTool("pdfinfo") || !HaveTool("pdftoppm") || !HaveTool("convert")) LUMARIS_MISSING() << "tools missing";
  TempDir dir;
  MainFormFixture f;
  const std::string a = dir.File("a.png"), b = dir.File("b.png");
  ASSERT_EQ(RunTool("convert -size 90x60 xc:orange " + ShellQuote(a)), 0);
  ASSERT_EQ(RunTool("convert -size 50x70 xc:navy " + ShellQuote(b)), 0);
  ASSERT_TRUE(f.OpenImage(a));
  ASSERT_TRUE(f.OpenImage(hopper));
  ASSERT_TRUE(f.OpenImage(b));
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  MainFormFixture::ClickThumbnail(palette, 1, Qt::ControlModifier);
  ASSERT_FALSE(palette.IsSelected(0));
  ASSERT_TRUE(palette.IsSelected(1));
  ASSERT_TRUE(palette.IsSelected(2));
  const uint64_t easel = f.EaselChecksum();
  std::vector<uint64_t> items;
  for (int32_t i = 0; i < 3; ++i) {
    TIEBitmap copy;
    palette.CopyToIEBitmap(i, &copy);
    items.push_back(MainFormFixture::Checksum(copy));
  }

  bool busyBefore = false, busyInside = true;
  auto show = f.Form().ShowPrint;
  f.Form().ShowPrint = [&] {
    busyBefore = f.Form().BasicStatusPanel->isVisible();
    return show();
  };
  const std::string pdf = dir.File("hopper.pdf");
  RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    busyInside = f.Form().BasicStatusPanel->isVisible();
    EXPECT_EQ(d.Label1->text(), QStringLiteral("Input Image(s): 2"));
    // Hopper, the first input, composed; square, so "Left" centres it too.
    TVizidAdMView& inputs = *d.VizidAdMView2;
    MainFormFixture::ClickThumbnail(inputs, 0);
    Click(d.bt_AddToView);
    Click(d.bt_Left);
    Click(d.bt_AddToPrint);
    d.PrintFileForJob = [&] { return pdf; };
    Click(d.bt_Print);
    TVizidAdMView* lists[2] = {d.VizidAdMView1, d.VizidAdMView2};
    Click(d.bt_Cancel);
    EXPECT_FALSE(d.isVisible());
    for (TVizidAdMView* l : lists) EXPECT_EQ(l->ImageCount(), 0);
  });
  f.Form().ShowPrint = show;
  EXPECT_TRUE(busyBefore);
  EXPECT_FALSE(busyInside);
  EXPECT_FALSE(f.Form().BasicStatusPanel->isVisible());
  EXPECT_TRUE(f.Errors.empty());

  EXPECT_NE(CaptureOutput("pdfinfo " + ShellQuote(pdf)).find("Pages:           1"), std::string::npos);
  const std::string prefix = dir.File("r");
  ASSERT_EQ(RunTool("pdftoppm -r 72 -png -singlefile " + ShellQuote(pdf) + " " + ShellQuote(prefix)), 0);
  // The centre 8 x 8 of the render (about 2 x 2 of hopper's pixels) against hopper's centre 2 x 2, both averaged by ImageMagick.
  auto mean = [](const std::string& file, const char* crop) {
    return TrimLineEnds(CaptureOutput("convert " + ShellQuote(file) + " -gravity center -crop " + crop +
                                      "+0+0 +repage -scale 1x1! -format '%[fx:int(255*r)] %[fx:int(255*g)] "
                                      "%[fx:int(255*b)]' info:"));
  };
  int r1, g1, b1, r2, g2, b2;
  ASSERT_EQ(std::sscanf(mean(prefix + ".png", "8x8").c_str(), "%d %d %d", &r1, &g1, &b1), 3);
  ASSERT_EQ(std::sscanf(mean(hopper, "2x2").c_str(), "%d %d %d", &r2, &g2, &b2), 3);
  EXPECT_NEAR(r1, r2, 25);
  EXPECT_NEAR(g1, g2, 25);
  EXPECT_NEAR(b1, b2, 25);

  EXPECT_EQ(f.EaselChecksum(), easel);
  ASSERT_EQ(palette.ImageCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    TIEBitmap copy;
    palette.CopyToIEBitmap(i, &copy);
    EXPECT_EQ(MainFormFixture::Checksum(copy), items[static_cast<size_t>(i)]) << i;
  }
}


// Transparent pixels lie on the page's background: a photo whose edges are
// transparent black comes out white there, its opaque middle in colour.
TEST(PrintForm, TransparencyOnThePageBackground) {
  LUMARIS_TESTIMAGE(transparent, "pillow/transparent.png");
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(transparent));
  RunPrint(f, [](TPrintForm& d) {
    ResetSetup(d);
    Click(d.bt_AddToView);
    // The 200 x 150 photo fitted to 1600 x 1200 at (250, 885): its corner
    // (transparent) is white, its middle (opaque) is not.
    EXPECT_EQ(d.Page()->GetRGBRow(890)[255], (TRGB{255, 255, 255}));
    EXPECT_NE(d.Page()->GetRGBRow(885 + 600)[250 + 800], (TRGB{255, 255, 255}));
  });
  EXPECT_TRUE(f.Errors.empty());
}

// A page setup after pages went into "Image(s) for Print" lays them out
// again: the PDF written without a printer holds the new paper, and each page
// as the preview shows it (its picture where the new margins put it), as
// poppler renders it at 10 pixels per millimetre.
TEST(PrintForm, PageSetupLaysOutThePagesAlreadyForPrint) {
  if (!HaveTool("pdfinfo") || !HaveTool("pdftoppm") || !HaveTool("convert")) LUMARIS_MISSING() << "tools missing";
  TempDir dir;
  MainFormFixture f;
  auto source = Gradient(300, 200);
  f.Form().AppendPaletteImage(source.get(), "Test", clWhite);
  const std::string pdf = dir.File("after-setup.pdf");
  TBox preview[2];
  RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    // Two pages for print on A4: "Fit" in the centre, "Normal" at the top left.
    Click(d.bt_AddToPrint);
    Pick(d.rg_ImageSizeItems, 0);
    Click(d.bt_LeftTop);
    Click(d.bt_AddToPrint);
    ASSERT_EQ(d.VizidAdMView1->ImageCount(), 2);
    // Letter with 10 mm margins; the window then shows "Normal" at the top left.
    d.ExecDialog = SetupGives(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                          QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter));
    Click(d.bt_PageSetup);
    ASSERT_EQ(d.Page()->Width(), 2159);
    preview[1] = PictureBox(*d.Page());
    EXPECT_EQ(preview[1], (TBox{100, 100, 30, 20}));
    // The first page's choices again, for the preview of how it must print.
    Pick(d.rg_ImageSizeItems, 1);
    Click(d.bt_Center);
    preview[0] = PictureBox(*d.Page());
    EXPECT_EQ(preview[0], (TBox{100, 744, 1959, 1306}));
    // Each page of the list is now that page.
    for (int32_t i = 0; i < 2; ++i) {
      TIEBitmap item;
      d.VizidAdMView1->CopyToIEBitmap(i, &item);
      EXPECT_EQ(item.Width(), 2159) << i;
      EXPECT_EQ(item.Height(), 2794) << i;
      EXPECT_EQ(PictureBox(item), preview[i]) << i;
    }
    // No printer: the print list into one PDF file.
    d.DefaultPrinterExists = [] { return false; };
    d.AskPdfFile = [&] { return pdf; };
    Click(d.bt_Print);
    ResetSetup(d);
  });
  EXPECT_TRUE(f.Errors.empty());
  const std::string info = CaptureOutput("pdfinfo " + ShellQuote(pdf) + " 2>&1");
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string prefix = dir.File("p" + std::to_string(i));
    const std::string pageNo = std::to_string(i + 1);
    ASSERT_EQ(RunTool("pdftoppm -r 254 -png -singlefile -f " + pageNo + " -l " + pageNo + " " + ShellQuote(pdf) +
                      " " + ShellQuote(prefix)),
              0);
    // Near-white edge pixels of the render count as paper.
    ASSERT_EQ(RunTool("convert " + ShellQuote(prefix + ".png") + " -depth 8 -white-threshold 97% ppm:" +
                      ShellQuote(prefix + ".ppm")),
              0);
    std::unique_ptr<TIEBitmap> page = ReadPPM(prefix + ".ppm");
    ASSERT_TRUE(page);
    EXPECT_NEAR(page->Width(), 2159, 1);
    EXPECT_NEAR(page->Height(), 2794, 1);
    // The render smooths the page's edges over a few pixels; the old layout
    // shrunk onto the new paper lies tens of pixels away (page 1 at (257, 235),
    // page 0 1645 x 1003).
    const TBox printed = PictureBox(*page);
    EXPECT_NEAR(printed.x, preview[i].x, 6) << printed;
    EXPECT_NEAR(printed.y, preview[i].y, 6) << printed;
    EXPECT_NEAR(printed.w, preview[i].w, 12) << printed;
    EXPECT_NEAR(printed.h, preview[i].h, 12) << printed;
  }
}

// "Print" paints its pages on a worker while the window answers: the bar
// moves under the busy cursor as the pages go out, both into one PDF file
// (no printer) and a job each; Esc while they go stops the printing and
// closes the window, and the file being written, incomplete, is removed.
TEST(PrintForm, PrintingGoesOnWhileTheWindowAnswers) {
  if (!HaveTool("pdfinfo")) LUMARIS_MISSING() << "poppler missing";
  TempDir dir;
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  for (int i = 0; i < 3; ++i) {
    auto source = Gradient(300 + 10 * i, 200);
    f.Form().AppendPaletteImage(source.get(), "Test", clWhite);
  }
  for (int i = 0; i < 2; ++i) MainFormFixture::ClickThumbnail(palette, i, Qt::ControlModifier);
  struct TWay {
    const char* name;
    bool oneFile;
  };
  for (const TWay way : {TWay{"one PDF file", true}, TWay{"a job each", false}}) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (stop ? ", stopped" : ""));
      const std::string prefix = dir.File(std::string(way.oneFile ? "all" : "job") + (stop ? "-stopped" : ""));
      int moves = 0, movesNotBusy = 0;
      bool visibleAfter = true;
      const int rc = RunPrint(f, [&](TPrintForm& d) {
        ResetSetup(d);
        Click(d.bt_AddAll);
        ASSERT_EQ(d.VizidAdMView1->ImageCount(), 3);
        int job = 0;
        if (way.oneFile) {
          d.DefaultPrinterExists = [] { return false; };
          d.AskPdfFile = [&] { return prefix + ".pdf"; };
        } else {
          d.PrintFileForJob = [&] { return prefix + std::to_string(++job) + ".pdf"; };
        }
        // The bar is moved by steps the worker posts: seen only while the
        // window serves its events during the printing.
        QObject::connect(d.ProgressBar1, &QProgressBar::valueChanged, &d, [&](int value) {
          if (value == 0) return;  // the bar set back for the next work
          ++moves;
          if (!Busy() || !d.Working()) ++movesNotBusy;
          if (stop && moves == 1) QTest::keyClick(d.VizidAdMView2, Qt::Key_Escape);
        });
        Click(d.bt_Print);
        d.ProgressBar1->disconnect(&d);
        visibleAfter = d.isVisible();
        d.PrintFileForJob = nullptr;
      });
      EXPECT_GT(moves, 0) << "the bar did not move while the pages were printed";
      EXPECT_EQ(movesNotBusy, 0) << "the bar moved without the busy cursor";
      EXPECT_FALSE(Busy());
      EXPECT_TRUE(f.Errors.empty());
      const std::vector<std::string> files =
          way.oneFile ? std::vector<std::string>{prefix + ".pdf"}
                      : std::vector<std::string>{prefix + "1.pdf", prefix + "2.pdf", prefix + "3.pdf"};
      if (stop) {
        EXPECT_FALSE(visibleAfter) << "Esc left the window open";
        EXPECT_EQ(rc, 2);
        for (const std::string& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
        continue;
      }
      EXPECT_TRUE(visibleAfter);
      for (const std::string& file : files) {
        const std::string info = CaptureOutput("pdfinfo " + ShellQuote(file) + " 2>&1");
        EXPECT_NE(info.find(way.oneFile ? "Pages:           3" : "Pages:           1"), std::string::npos) << info;
      }
    }
  }
}

// The 50 KB Group 4 TIFF of a 16000x16000 drawing scan printed into a PDF
// file: its input thumbnail, its page and the page's print are made from
// the palette's one-bit pixels, so the program's peak stays within 512 MB
// of where it was before "Print..." (a colour copy of the scan alone is
// 768 MB).
TEST(PrintForm, LargeDrawingScanPrintsWithoutFullSizeCopies) {
  if (!HaveTool("pdfinfo")) LUMARIS_MISSING() << "poppler missing";
  LUMARIS_REQUIRE_PYTHON("PIL");
  if (!hostilefiles::ResetPeakResident()) LUMARIS_MISSING() << "no /proc/self/clear_refs";
  TempDir dir;
  const std::string fax = dir.File("drawing.tif"), pdf = dir.File("drawing.pdf");
  ASSERT_TRUE(MakeDrawingScan(fax));
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(fax));
  ASSERT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  ASSERT_TRUE(hostilefiles::ResetPeakResident());
  const int64_t start = hostilefiles::ResidentBytes();
  RunPrint(f, [&](TPrintForm& d) {
    ResetSetup(d);
    Click(d.bt_AddAll);
    ASSERT_EQ(d.VizidAdMView1->ImageCount(), 1);
    d.DefaultPrinterExists = [] { return false; };
    d.AskPdfFile = [&] { return pdf; };
    Click(d.bt_Print);
  }, true);
  const int64_t peak = hostilefiles::PeakResidentBytes();
  EXPECT_TRUE(f.Errors.empty()) << (f.Errors.empty() ? "" : f.Errors[0]);
  ASSERT_GT(start, 0);
  ASSERT_GT(peak, 0);
  // Under a sanitizer its shadow memory and quarantine come on top: the
  // thread sanitizer's shadow holds four bytes for every byte touched, and
  // under the address sanitizer with CI's options (the fake stacks of
  // detect_stack_use_after_return on every worker) the rise was 784 MB
  // where the plain build's is 242. There the bound only tells the pages
  // from a colour copy of the scan, which would come on top.
  const int64_t bound = (kTestThreadSanitized ? int64_t{2560} : kTestSanitized ? int64_t{1152} : int64_t{512}) << 20;
  ::testing::Test::RecordProperty("peak_rise_mb", std::to_string((peak - start) >> 20));
  EXPECT_LT(peak - start, bound) << "the peak rose by " << ((peak - start) >> 20) << " MB";
  const std::string info = CaptureOutput("pdfinfo " + ShellQuote(pdf) + " 2>&1");
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
  EXPECT_NE(info.find("595 x 842 pts (A4)"), std::string::npos) << info;
}

}  // namespace

}  // namespace print_test
