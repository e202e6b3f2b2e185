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

  // FormCreate: the preview's gradient.
  VizidAdView1->SetGradientEndColor(0xD2FFFF);
  VizidAdView1->Blank();
}

TScanForm::~TScanForm() = default;

void TScanForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TScanForm::FormShow() {
  VizidAdView1->Blank();
  Label5->clear();
  fAcquired = false;
  ComboBox2->clear();
  TIETWainParams& twain = VizidAdView1->GetIO()->TWainParams();
  const int32_t count = twain.SourceCount();
  fHaveSources = count >= 1;
  UpdateControls();
  if (!fHaveSources) {
    // Shown once the window is up; it stays open so that it can be cancelled.
    QTimer::singleShot(0, this, [] {
      if (ShowMessage) ShowMessage(kNoTwain);
    });
    return;
  }
  for (int32_t i = 0; i < count; ++i) ComboBox2->addItem(QString::fromStdString(twain.GetSourceName(i)));
  ComboBox2->setCurrentIndex(0);
}

void TScanForm::UpdateControls() {
  // While an acquisition runs nothing here may start another, accept or
  // close: the transfer writes into the preview.
  const bool idle = !fAcquiring;
  ComboBox2->setEnabled(idle);
  BitBtn3->setEnabled(idle && fHaveSources);
  BitBtn2->setEnabled(idle && fAcquired);
  bt_Cancel->setEnabled(idle);
}

void TScanForm::ComboBox2Change() {
  if (fAcquiring || ComboBox2->currentIndex() < 0) return;
  GuardedCall([this] {
    VizidAdView1->GetIO()->TWainParams().SetSelectedSource(ComboBox2->currentIndex());
    return true;
  });
}

void TScanForm::BitBtn3Click() {
  if (fAcquiring || !fHaveSources) return;
  TVizidAdIO* io = VizidAdView1->GetIO();
  TIETWainParams& twain = io->TWainParams();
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
  if (ok) fAcquired = true;
  UpdateControls();
  VizidAdView1->Update();
  // A cancel (in the source's dialog or by the scanner) ends without an
  // error: nothing to say.
  if (!ok && AcquisitionFailed(twain.LastError) && ShowError)
    ShowError(twain.LastErrorStr.empty() ? IETWConditionText(twain.LastError) : twain.LastErrorStr);
}

void TScanForm::VizidAdView1Progress(TObject*, int) {
  if (!CheckBox3->isChecked()) return;
  // Many events a second arrive while rows come in: one repaint serves them.
  VizidAdView1->viewport()->update();
  TIEBitmap* image = VizidAdView1->IEBitmap();
  Label5->setText(QStringLiteral("Image Size: W= %1, H= %2").arg(image->Width()).arg(image->Height()));
  QCoreApplication::processEvents();
}

void TScanForm::BitBtn2Click() {
  if (fAcquiring || !fAcquired) return;
  done(1);
}

void TScanForm::bt_CancelClick() { done(2); }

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
