#include "app/ScanUnit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

TScanForm* ScanForm = nullptr;

namespace {

// The message of a machine without any TWAIN source (blanks included).
const char* const kNoTwain = "   TWAIN interface not detected!   ";

// Whether the session's last failed call ended the acquisition. LastError
// holds the last failed TWAIN call of the session, and a source that lacks an
// optional capability fails its negotiation with one of the capability
// conditions without ending anything: after a cancel that is all there is.
bool AcquisitionFailed(int32_t condition) {
  switch (condition) {
    case TWCC_SUCCESS:
    case TWCC_BADCAP:
    case TWCC_CAPUNSUPPORTED:
    case TWCC_CAPBADOPERATION:
    case TWCC_CAPSEQERROR:
      return false;
    default:
      return true;
  }
}

}  // namespace

TScanForm::TScanForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ScanForm"));
  setWindowTitle(QStringLiteral("Acquire..."));
  FixedGradientBack(this, 414, 443, 0xD2FFFF);

  GroupBox1 = new QGroupBox(QStringLiteral(" Select device"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setGeometry(8, 4, 398, 78);
  ComboBox2 = new QComboBox(GroupBox1);
  ComboBox2->setObjectName(QStringLiteral("ComboBox2"));
  ComboBox2->setGeometry(10, 20, 280, 24);
  BitBtn3 = FormButton(GroupBox1, "BitBtn3", "Acquire", 298, 18, 90, 28);
  CheckBox3 = new QCheckBox(QStringLiteral("Real time image display"), GroupBox1);
  CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
  CheckBox3->setGeometry(10, 50, 280, 20);
  CheckBox3->setChecked(true);

  Label5 = new QLabel(this);
  Label5->setObjectName(QStringLiteral("Label5"));
  Label5->setAlignment(Qt::AlignCenter);
  Label5->setGeometry(8, 86, 398, 18);

  VizidAdView1 = new TVizidAdView(this);
  VizidAdView1->setObjectName(QStringLiteral("VizidAdView1"));
  VizidAdView1->setGeometry(8, 108, 398, 288);
  VizidAdView1->SetBackground(0xF4FFFF);
  VizidAdView1->SetBackgroundStyle(iebsGradient);
  // A scan is larger than the preview: it is shown whole.
  VizidAdView1->SetAutoShrink(true);
  VizidAdView1->SetOnProgress([this](TObject* s, int per) { VizidAdView1Progress(s, per); });

  BitBtn2 = FormButton(this, "BitBtn2", "Accept", 214, 406, 92, 28);
  bt_Cancel = FormButton(this, "bt_Cancel", "Cancel", 314, 406, 92, 28);

  connect(ComboBox2, qOverload<int>(&QComboBox::activated), this, [this](int) { ComboBox2Change(); });
  connect(BitBtn3, &QPushButton::clicked, this, [this] { BitBtn3Click(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
  connect(bt_Cancel, &QPushButton::clicked, this, [this] { bt_CancelClick(); });

  fSearchPoll = new QTimer(this);
  fSearchPoll->setInterval(40);
  connect(fSearchPoll, &QTimer::timeout, this, [this] {
    if (!fSearchEnded.load(std::memory_order_acquire)) return;
    const std::vector<std::string> names = std::move(fFound);
    SearchDone(names);
  });

  // FormCreate: the preview's gradient.
  VizidAdView1->SetGradientEndColor(0xD2FFFF);
  VizidAdView1->Blank();
}

TScanForm::~TScanForm() {
  // The search reads the view's TWAIN settings: it ends before they go.
  if (fSearch.joinable()) fSearch.join();
}

void TScanForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TScanForm::FormShow() {
  VizidAdView1->Blank();
  Label5->clear();
  fAcquired = false;
  ComboBox2->clear();
  fHaveSources = false;
  // A search still running from an earlier show fills this one's list.
  if (!fSearching) {
    fSearching = true;
    TIETWainParams* twain = &VizidAdView1->GetIO()->TWainParams();
    // Nothing on the GUI thread touches the TWAIN settings until the search
    // has ended (the controls that would are disabled meanwhile).
    fSearchEnded.store(false);
    fFound.clear();
    fSearch = std::thread([this, twain] {
      std::vector<std::string> names;
      try {
        const int32_t count = twain->SourceCount();
        for (int32_t i = 0; i < count; ++i) names.push_back(twain->GetSourceName(i));
      } catch (...) {
        names.clear();
      }
      fFound = std::move(names);
      fSearchEnded.store(true, std::memory_order_release);
    });
    fSearchPoll->start();
  }
  ComboBox2->setPlaceholderText(QStringLiteral("Searching for scanners..."));
  setCursor(Qt::BusyCursor);
  UpdateControls();
}

void TScanForm::SearchDone(const std::vector<std::string>& names) {
  fSearchPoll->stop();
  if (fSearch.joinable()) fSearch.join();
  fSearching = false;
  unsetCursor();
  ComboBox2->setPlaceholderText(QString());
  // Closed meanwhile: the next show lists the sources again (a list that was
  // found is kept, so that takes no time).
  if (!isVisible()) return;
  ComboBox2->clear();
  fHaveSources = !names.empty();
  for (const std::string& name : names) ComboBox2->addItem(QString::fromStdString(name));
  if (fHaveSources) ComboBox2->setCurrentIndex(0);
  UpdateControls();
  // The window stays open so that it can be cancelled.
  if (!fHaveSources && ShowMessage) ShowMessage(kNoTwain);
}

void TScanForm::UpdateControls() {
  // While an acquisition runs nothing here may start another, accept or
  // close: the transfer writes into the preview. "Cancel" ends the scan then.
  // While the search runs the list is not there yet.
  const bool idle = !fAcquiring;
  ComboBox2->setEnabled(idle && !fSearching);
  BitBtn3->setEnabled(idle && !fSearching && fHaveSources);
  BitBtn2->setEnabled(idle && fAcquired);
  bt_Cancel->setEnabled(true);
}

void TScanForm::ComboBox2Change() {
  if (fAcquiring || fSearching || ComboBox2->currentIndex() < 0) return;
  GuardedCall([this] {
    VizidAdView1->GetIO()->TWainParams().SetSelectedSource(ComboBox2->currentIndex());
    return true;
  });
}

void TScanForm::BitBtn3Click() {
  if (fAcquiring || fSearching || !fHaveSources) return;
  TVizidAdIO* io = VizidAdView1->GetIO();
  TIETWainParams& twain = io->TWainParams();
  fPreviewBefore = std::make_unique<TIEBitmap>();
  fPreviewBefore->Assign(VizidAdView1->IEBitmap());
  fLabelBefore = Label5->text();
  fRowsShown = 0;
  fLastPreviewUpdate.invalidate();
  fAcquiring = true;
  UpdateControls();
  bool ok = false;
  GuardedCall([&] {
    twain.SetSelectedSource(ComboBox2->currentIndex() < 0 ? 0 : ComboBox2->currentIndex());
    twain.VisibleDialog = true;
    twain.SetProgressIndicators(true);
    ok = io->Acquire(0);
    return ok;
  });
  fAcquiring = false;
  if (ok) {
    fAcquired = true;
    if (CheckBox3->isChecked()) {
      TIEBitmap* image = VizidAdView1->IEBitmap();
      Label5->setText(QStringLiteral("Image Size: W= %1, H= %2").arg(image->Width()).arg(image->Height()));
    }
  } else if (fPreviewBefore) {
    // Rows of a scan that brought no image are not left in the preview.
    VizidAdView1->IEBitmap()->Assign(fPreviewBefore.get());
    Label5->setText(fLabelBefore);
  }
  fPreviewBefore.reset();
  UpdateControls();
  VizidAdView1->Update();
  // A cancel (in the source's dialog or by the scanner) ends without an
  // error: nothing to say.
  if (!ok && AcquisitionFailed(twain.LastError) && ShowError)
    ShowError(twain.LastErrorStr.empty() ? IETWConditionText(twain.LastError) : twain.LastErrorStr);
}

void TScanForm::VizidAdView1Progress(TObject*, int) {
  if (fAcquiring && CheckBox3->isChecked()) ShowReceivedRows();
  // The window answers while the rows come in, "Cancel" above all.
  QCoreApplication::processEvents();
}

void TScanForm::ShowReceivedRows() {
  const TIEBitmap* scan = VizidAdView1->GetIO()->AcquisitionImage();
  if (!scan) return;
  auto* source = const_cast<TIEBitmap*>(scan);
  const int32_t w = source->Width(), h = source->Height();
  if (w <= 1 || h <= 1) return;
  TIEBitmap* preview = VizidAdView1->IEBitmap();
  if (preview->Width() != w || preview->Height() != h || preview->PixelFormat() != source->PixelFormat()) {
    // The page's size as the scan's image has it (the image grows with the
    // rows that arrive, up to the page's announced size): the rows not
    // received yet are paper white, and the preview follows each growth.
    if (!preview->Allocate(w, h, source->PixelFormat())) return;
    switch (source->PixelFormat()) {
      case ie1g:
        preview->Fill(1);
        break;
      case ie8g:
        preview->Fill(255);
        break;
      case ie16g:
        preview->Fill(65535);
        break;
      default:
        preview->Fill(0xFFFFFF);
        break;
    }
    fRowsShown = 0;
  }
  const int32_t received = std::clamp<int32_t>(VizidAdView1->GetIO()->TWainParams().AcquiredRows, 0, h);
  const size_t rowBytes = static_cast<size_t>(std::min(source->RowLen(), preview->RowLen()));
  for (int32_t y = fRowsShown; y < received; ++y)
    std::memcpy(preview->GetScanline(y), source->GetScanline(y), rowBytes);
  fRowsShown = std::max(fRowsShown, received);
  Label5->setText(QStringLiteral("Image Size: W= %1, H= %2").arg(w).arg(h));
  // Many events a second arrive while rows come in, and each redraw scales
  // the whole page: a few a second follow the scan well enough.
  if (!fLastPreviewUpdate.isValid() || fLastPreviewUpdate.elapsed() >= 150 || received >= h) {
    VizidAdView1->Update();
    fLastPreviewUpdate.start();
  }
}

void TScanForm::BitBtn2Click() {
  if (fAcquiring || !fAcquired) return;
  done(1);
}

void TScanForm::bt_CancelClick() {
  if (fAcquiring) {
    // The transfer stops at its next strip and the source ends the page.
    VizidAdView1->GetIO()->SetAborting(true);
    return;
  }
  done(2);
}

bool TScanForm::FormCloseQuery(int result) {
  if (fAcquiring) return false;
  if (result == 1 && fAcquired && MainForm) {
    GuardedCall([this] {
      MainForm->AppendPaletteImage(VizidAdView1->IEBitmap(), "Scan", clWhite);
      MainForm->VizidAdMView1DblClick();
      MainForm->VizidAdMView1->repaint();
      return true;
    });
    QCoreApplication::processEvents();
  }
  ComboBox2->clear();
  VizidAdView1->Blank();
  fAcquired = false;
  return true;
}

void TScanForm::done(int result) {
  if (!FormCloseQuery(result)) return;
  QDialog::done(result);
}

void TScanForm::reject() { done(2); }

void TScanForm::closeEvent(QCloseEvent* event) {
  if (fAcquiring) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void TMainForm::bt_ScanClick() {
  if (!ScanForm) return;
  GuardedCall([] {
    ScanForm->exec();
    return true;
  });
}

void CreateScanForm() {
  ScanForm = new TScanForm;
  if (MainForm)
    if (auto* button = MainForm->findChild<QToolButton*>(QStringLiteral("bt_Scan")))
      QObject::connect(button, &QToolButton::clicked, ScanForm, [] { MainForm->bt_ScanClick(); });
}

void FreeScanForm() {
  delete ScanForm;
  ScanForm = nullptr;
}
