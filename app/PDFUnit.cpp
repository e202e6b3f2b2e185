#include "app/PDFUnit.h"

#include <QButtonGroup>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "app/PageCompose.h"
#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/vizidadio.h"
#include "platform/base/exceptions.h"
#include "processing/vizidadproc.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

TPDFForm* PDFForm = nullptr;

namespace {

const TPDFPaper kPapers[kPDFPaperCount] = {
    {"A0", 2380, 3368},
    {"A1", 1684, 2380},
    {"A2", 1190, 1684},
    {"A3", 842, 1190},
    {"A4", 595, 842},
    {"A5", 421, 595},
    {"A6", 297, 421},
    {"B5", 501, 709},
    {"letter (8.5\"x11\")", 612, 792},
    {"Legal (8.5\"x14\")", 612, 1008},
    {"ledger (17\"x11\")", 1224, 792},
    {"11\"x17\"", 792, 1224},
};
constexpr int kDefaultPaper = 4;  // A4

// The compression list and the page writer's codes.
struct TCompressionItem {
  const char* Caption;
  uint8_t Code;
};
const TCompressionItem kCompressions[] = {{"RLE", 1}, {"G3Fax", 3}, {"G4Fax", 2}, {"Jpeg", 4}};

// Longer than any path the system takes, so a chosen name is never cut.
constexpr int kMaxFileName = 4096;

QGroupBox* Group(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h) {
  auto* g = new QGroupBox(QString::fromUtf8(caption), parent);
  if (name) g->setObjectName(QString::fromLatin1(name));
  g->setGeometry(x, y, w, h);
  return g;
}

// Two radio buttons, one above the other, in a group; the first is checked.
QButtonGroup* Radios(QGroupBox* group, const char* first, const char* second) {
  auto* items = new QButtonGroup(group);
  const char* captions[] = {first, second};
  for (int i = 0; i < 2; ++i) {
    auto* r = new QRadioButton(QString::fromUtf8(captions[i]), group);
    r->setGeometry(10, 20 + 21 * i, 156, 20);
    items->addButton(r, i);
  }
  items->button(0)->setChecked(true);
  return items;
}

// What is said when no palette item is selected; empty when one is.
std::string NothingSelected(TVizidAdMView& palette, const std::string& fileName) {
  for (int32_t i = 0; i < palette.ImageCount(); ++i)
    if (palette.IsSelected(i)) return {};
  return "No image is selected in the Images Palette: there is nothing to save to \"" + fileName + "\".";
}

}  // namespace

const TPDFPaper* PDFPapers() { return kPapers; }

TPDFForm::TPDFForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("PDFForm"));
  setWindowTitle(QStringLiteral("Save Image(s) to Adobe Acrobat format file"));
  FixedGradientBack(this, 382, 298, 0xD2FFFF);

  auto* nameLabel = new QLabel(QStringLiteral("1. Select or Enter Output File Name:"), this);
  nameLabel->setGeometry(10, 8, 362, 18);
  cb_PDF_Edit = new QLineEdit(this);
  cb_PDF_Edit->setObjectName(QStringLiteral("cb_PDF_Edit"));
  cb_PDF_Edit->setToolTip(QStringLiteral("Select Output File Name"));
  cb_PDF_Edit->setMaxLength(kMaxFileName);
  cb_PDF_Edit->setGeometry(10, 28, 332, 24);
  cb_PDF_EditButton = new QToolButton(this);
  cb_PDF_EditButton->setObjectName(QStringLiteral("cb_PDF_EditButton"));
  cb_PDF_EditButton->setText(QStringLiteral("..."));
  cb_PDF_EditButton->setToolTip(QStringLiteral("Select Output File Name"));
  cb_PDF_EditButton->setGeometry(346, 28, 26, 24);

  QGroupBox* paper = Group(this, nullptr, "2. Select Paper Size:", 10, 58, 176, 66);
  ComboBox1 = new QComboBox(paper);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->setMaxVisibleItems(kPDFPaperCount);
  ComboBox1->setGeometry(10, 22, 156, 24);
  for (const TPDFPaper& p : kPapers) ComboBox1->addItem(QString::fromUtf8(p.Caption));
  ComboBox1->setCurrentIndex(kDefaultPaper);

  rg_Paper_Orientation = Group(this, "rg_Paper_Orientation", "3. Select Paper Orientation:", 196, 58, 176, 66);
  rg_Paper_OrientationItems = Radios(rg_Paper_Orientation, "Portrait", "Landscape");

  QGroupBox* compression = Group(this, nullptr, "4. Select Compression:", 10, 130, 176, 66);
  ComboBox2 = new QComboBox(compression);
  ComboBox2->setObjectName(QStringLiteral("ComboBox2"));
  ComboBox2->setGeometry(10, 22, 156, 24);
  for (const TCompressionItem& c : kCompressions) ComboBox2->addItem(QString::fromLatin1(c.Caption));
  ComboBox2->setCurrentIndex(0);

  rg_ResampleMetod = Group(this, "rg_ResampleMetod", "5. Select Resample Method:", 196, 130, 176, 66);
  rg_ResampleMetodItems = Radios(rg_ResampleMetod, "Faster", "Better Quality");

  QGroupBox* colour = Group(this, nullptr, "6. Select Background Color:", 10, 202, 362, 54);
  Shape1 = ColourSwatch(colour, 10, 22, 60);
  bt_PDF_Color = FormButton(colour, "bt_PDF_Color", "Color", 80, 22, 80);
  ColorDialog1 = OwnColourDialog(this);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry(10, 267, 176, 18);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->hide();
  bt_SavePDF = FormButton(this, "bt_SavePDF", "Save", 196, 264, 84);
  bt_CancelPDF = FormButton(this, "bt_CancelPDF", "Cancel", 288, 264, 84);


  connect(cb_PDF_EditButton, &QToolButton::clicked, this, [this] { cb_PDF_EditButtonClick(); });
  connect(bt_PDF_Color, &QPushButton::clicked, this, [this] { bt_PDF_ColorClick(); });
  connect(bt_SavePDF, &QPushButton::clicked, this, [this] { bt_SavePDFClick(); });
  connect(bt_CancelPDF, &QPushButton::clicked, this, [this] { bt_CancelPDFClick(); });
  FormCreate();
}

TPDFForm::~TPDFForm() = default;

void TPDFForm::FormCreate() {
  fBackground = clWhite;
  ColorDialog1->setCurrentColor(ColorToQColor(fBackground));
  ShowSwatch();
}

std::string TPDFForm::DefaultFileName() {
  return QDir(QDir::homePath()).filePath(QStringLiteral("My_Image.pdf")).toStdString();
}

void TPDFForm::showEvent(QShowEvent* event) {
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  FormShow();
  QDialog::showEvent(event);
}

void TPDFForm::FormShow() {
  cb_PDF_Edit->setText(QString::fromStdString(DefaultFileName()));
  fConfirmedName.clear();
}

void TPDFForm::ShowSwatch() {
  QPalette p = Shape1->palette();
  p.setColor(QPalette::Window, ColorToQColor(fBackground));
  Shape1->setPalette(p);
  Shape1->update();
}

void TPDFForm::bt_PDF_ColorClick() {
  ColorDialog1->setCurrentColor(ColorToQColor(fBackground));
  if (ColorDialog1->exec() != QDialog::Accepted) return;
  const QColor c = ColorDialog1->selectedColor();
  if (!c.isValid()) return;
  fBackground = RGB(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
  ShowSwatch();
}

void TPDFForm::cb_PDF_EditButtonClick() {
  const QString current = cb_PDF_Edit->text();
  QString folder, name;
  if (!current.isEmpty()) {
    const QFileInfo info(current);
    folder = info.absolutePath();
    name = info.fileName();
  }
  const std::string chosen =
      AskPdfFileName(fPicker, this, QStringLiteral("Select Output File Name"), "PdfFileDialog", folder, name);
  if (chosen.empty()) return;
  cb_PDF_Edit->setText(QString::fromStdString(chosen));
  // The picker has asked about replacing this name already.
  fConfirmedName = chosen;
}

void TPDFForm::PaperSize(int32_t& width, int32_t& height) const {
  int index = ComboBox1->currentIndex();
  if (index < 0 || index >= kPDFPaperCount) index = kDefaultPaper;
  width = kPapers[index].Width;
  height = kPapers[index].Height;
  if (rg_Paper_OrientationItems->checkedId() == 1) std::swap(width, height);
}

// What the worker needs to write the file: the items to read, the page's
// settings, and where it reports.
struct TPDFForm::TPDFJob {
  TVizidAdMView* Palette = nullptr;
  std::vector<int32_t> Items;  // palette indices, in palette order
  std::string FileName;
  int32_t PaperWidth = 0, PaperHeight = 0;
  uint8_t Compression = 1;
  TResampleFilter Filter = rfFastLinear;
  TColor Background = clWhite;
  std::shared_ptr<TVizidAdIO> IO;
  // The bar's figure, in hundredths of the whole; moved on the GUI thread.
  QPointer<QProgressBar> Bar;
  int Shown = -1;
};

std::string TPDFForm::WritePages(TPDFJob& job, TGuiWorker& worker) {
  TVizidAdIO* io = job.IO.get();
  const std::atomic<bool>& cancel = worker.CancelFlag();
  const int count = static_cast<int>(job.Items.size());
  std::string error;
  bool open = false;
  TIEBitmap page;
  try {
    io->CreatePDFFile(job.FileName);
    open = true;
    io->SetAttachedTIEBitmap(&page);
    for (int n = 0; n < count && error.empty() && !cancel.load(); ++n) {
      const int32_t i = job.Items[static_cast<size_t>(n)];
      auto report = [&job, &worker, n, count](int percent) {
        const int whole = (n * 100 + std::clamp(percent, 0, 100)) * 100 / std::max(1, count * 100);
        if (whole == job.Shown) return;
        job.Shown = whole;
        worker.Post([bar = job.Bar, whole] {
          if (bar) bar->setValue(whole);
        });
      };
      report(0);
      // The item as the palette stores it, copied here as a save copies it;
      // only the page's picture is made in colour, band by band.
      TIEBitmap source;
      job.Palette->CopyToIEBitmap(i, &source);
      if (source.Width() < 1 || source.Height() < 1)
        throw Exception("The image of item " + std::to_string(i + 1) + " could not be read.");
      // The page width first, keeping the proportions; the page height when
      // that makes the picture too high (sized once, from the two boxes).
      int32_t fitWidth = 0, fitHeight = 0;
      FitInBox(source.Width(), source.Height(), job.PaperWidth, job.PaperHeight, fitWidth, fitHeight);
      TIEBitmap picture;
      if (!ResamplePicture(source, picture, fitWidth, fitHeight, job.Filter, job.Background, &cancel, report)) {
        if (cancel.load()) break;
        throw Exception("Not enough memory for the picture of item " + std::to_string(i + 1) + ".");
      }
      source.FreeImage(true);
      if (!page.Allocate(job.PaperWidth, job.PaperHeight, ie24RGB) || page.Width() != job.PaperWidth ||
          page.Height() != job.PaperHeight)
        throw Exception("Not enough memory for a page of " + std::to_string(job.PaperWidth) + " x " +
                        std::to_string(job.PaperHeight) + " pixels.");
      page.Fill(static_cast<double>(job.Background));
      const int32_t x = (job.PaperWidth - picture.Width()) / 2;
      const int32_t y = (job.PaperHeight - picture.Height()) / 2;
      picture.CopyRectTo(&page, 0, 0, x, y, picture.Width(), picture.Height());
      picture.FreeImage(true);
      io->Params().PDF_PaperWidth = job.PaperWidth;
      io->Params().PDF_PaperHeight = job.PaperHeight;
      io->Params().PDF_Compression = job.Compression;
      io->AddPDFPage();
      if (io->Aborting()) error = "A page of \"" + job.FileName + "\" could not be written.";
    }
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  if (open) {
    // A document that lacks a page is never written: an add without a working
    // bitmap marks it failed, so the close leaves the target as it was.
    if ((!error.empty() || cancel.load()) && !io->Aborting()) {
      TIEBitmap none;
      io->SetAttachedTIEBitmap(&none);
      io->AddPDFPage();
    }
    io->SetAttachedTIEBitmap(nullptr);
    try {
      io->ClosePDFFile();
    } catch (const std::exception& e) {
      if (error.empty()) error = e.what();
    } catch (...) {
      if (error.empty()) error = "Unknown error";
    }
    if (error.empty() && io->Aborting() && !cancel.load())
      error = "The file \"" + job.FileName + "\" could not be written.";
  }
  io->SetAttachedTIEBitmap(nullptr);
  return error;
}

void TPDFForm::ShowWorking(bool working) {
  for (QWidget* w : std::initializer_list<QWidget*>{cb_PDF_Edit, cb_PDF_EditButton, ComboBox1, rg_Paper_Orientation,
                                                    ComboBox2, rg_ResampleMetod, bt_PDF_Color, bt_SavePDF})
    w->setEnabled(!working);
  if (working) ProgressBar1->setValue(0);
  ProgressBar1->setVisible(working);
}

std::string TPDFForm::WritePDF(const std::string& fileName) {
  TVizidAdMView& palette = *MainForm->VizidAdMView1;
  // No page, no document: the target is not touched.
  if (const std::string none = NothingSelected(palette, fileName); !none.empty()) return none;
  TPDFJob job;
  job.Palette = &palette;
  job.FileName = fileName;
  PaperSize(job.PaperWidth, job.PaperHeight);
  int compression = ComboBox2->currentIndex();
  if (compression < 0 || compression >= static_cast<int>(std::size(kCompressions))) compression = 0;
  job.Compression = kCompressions[compression].Code;
  job.Filter = rg_ResampleMetodItems->checkedId() == 1 ? rfLanczos3 : rfFastLinear;
  job.Background = fBackground;
  job.Bar = ProgressBar1;
  for (int32_t i = 0; i < palette.ImageCount(); ++i) {
    if (!palette.IsSelected(i)) continue;
    job.Items.push_back(i);
    // An item whose image is still in its file is read here first.
    if (!palette.HasStoredImage(i)) palette.ObtainImage(i);
  }
  job.IO = std::make_shared<TVizidAdIO>();

  // The pages are made and written on a worker while the window goes on
  // answering: the palette paints nothing from the images the work reads,
  // and the window's controls wait but "Cancel".
  fStopped = false;
  QApplication::setOverrideCursor(Qt::BusyCursor);
  palette.LockPaint();
  // The Easel shares an item's pixels: it paints nothing from them either.
  TVizidAdView* easel = MainForm->BasicImage;
  easel->LockPaint();
  ShowWorking(true);
  struct TAfter {
    TPDFForm* form;
    TVizidAdMView* palette;
    TVizidAdView* easel;
    ~TAfter() {
      form->ShowWorking(false);
      easel->UnlockPaintNoRefresh();
      easel->viewport()->update();
      palette->UnlockPaintNoRefresh();
      palette->viewport()->update();
      QApplication::restoreOverrideCursor();
    }
  } after{this, &palette, easel};
  std::string error;
  TEscapeWatch escape(this, [this] { reject(); });
  RunAndWait(fWorker, [&] { error = WritePages(job, fWorker); });
  fStopped = fStopped || fWorker.Cancelled();
  return fStopped ? std::string() : error;
}

void TPDFForm::bt_SavePDFClick() {
  const std::string fileName = cb_PDF_Edit->text().toStdString();
  if (fileName.empty()) {
    ShowError("Enter File Name, please!");
    return;
  }
  if (!MainForm) return;
  if (const std::string none = NothingSelected(*MainForm->VizidAdMView1, fileName); !none.empty()) {
    ShowError(none);
    return;
  }
  // A name typed in or left at the default is asked about here, as the
  // picker asks about the one it gives.
  std::error_code ec;
  if (fileName != fConfirmedName && std::filesystem::exists(std::filesystem::path(fileName), ec) &&
      !AskYesNoOnTop(QStringLiteral("Confirm"),
                     std::filesystem::path(fileName).filename().string() + " already exists. Replace it?", this))
    return;
  const std::string error = WritePDF(fileName);
  if (fStopped) {
    // Stopped by "Cancel", Esc or the close box: nothing written, the window goes.
    done(2);
    return;
  }
  if (!error.empty()) {
    ShowError(error);
    return;
  }
  done(1);
}

void TPDFForm::bt_CancelPDFClick() { reject(); }

void TPDFForm::reject() {
  if (fWorker.Running()) {
    // The work stops at its next band of rows; the window closes after it.
    fStopped = true;
    fWorker.Cancel();
    return;
  }
  done(2);
}

void CreatePDFForm() {
  PDFForm = new TPDFForm;
  if (MainForm) MainForm->ShowPDF = [] { return PDFForm ? PDFForm->exec() : 2; };
}

void FreePDFForm() {
  if (MainForm) MainForm->ShowPDF = nullptr;
  delete PDFForm;
  PDFForm = nullptr;
}
