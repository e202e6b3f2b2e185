/*
 * Runs a colour window that scales the red, green and blue channels separately, each with a check
 * box, a slider and a spin edit. The sliders hold the values: a typed number is passed to its
 * slider, and the slider's change signal calls TrackBarChanged. Operation turns the check boxes
 * and sliders into three factors and hands them on as a function to run on an image processor. The
 * window is reached through a launcher hook in the main form, set on creation and cleared before
 * deletion.
 */
#include "app/WhiteBalanceUnit.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

#include "app/MainUnit.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

TWhiteBalanceForm* WhiteBalanceForm = nullptr;

TWhiteBalanceForm::TWhiteBalanceForm(QWidget* parent)
    : TColourToolForm(parent, "WhiteBalanceForm", "Color Balance", 479, 308, 308) {
  PreviewImage->setObjectName(QStringLiteral("WhiteBalanceImage"));
  // Holds the addresses of the member pointers, so the loop below can create each control and
  // store it in its member.
  const struct {
    const char* caption;
    QCheckBox** check;
    QSlider** track;
    QSpinBox** spin;
    const char *checkName, *trackName, *spinName;
  } columns[] = {
      {"Red", &cb_Red, &tb_Red, &se_Red, "cb_Red", "tb_Red", "se_Red"},
      {"Green", &cb_Green, &tb_Green, &se_Green, "cb_Green", "tb_Green", "se_Green"},
      {"Blue", &cb_Blue, &tb_Blue, &se_Blue, "cb_Blue", "tb_Blue", "se_Blue"},
  };
  for (int i = 0; i < 3; ++i) {
    // Columns start at x = 314, 368 and 422, each 50 wide with a gap of 4.
    const int x = 314 + i * 54;
    auto* percent = new QLabel(QStringLiteral("%"), this);
    percent->setAlignment(Qt::AlignCenter);
    percent->setGeometry(x, 2, 50, 14);
    auto* caption = new QLabel(QString::fromLatin1(columns[i].caption), this);
    caption->setAlignment(Qt::AlignCenter);
    caption->setGeometry(x, 16, 50, 14);
    auto* check = new QCheckBox(this);
    check->setObjectName(QString::fromLatin1(columns[i].checkName));
    check->setChecked(true);
    check->setGeometry(x + 18, 32, 15, 15);
    *columns[i].check = check;
    *columns[i].track = MakeColourTrackBar(this, columns[i].trackName, 0, 200, 10, 100);
    (*columns[i].track)->setGeometry(x + 10, 50, 30, 152);
    *columns[i].spin = MakeColourSpinEdit(this, columns[i].spinName, 0, 200, 100);
    (*columns[i].spin)->setGeometry(x, 206, 50, 24);
  }
  // Connected only after the controls have their starting values, so building the window runs none
  // of these handlers.
  for (QSlider* t : {tb_Red, tb_Green, tb_Blue}) connect(t, &QSlider::valueChanged, this, [this] { tb_RedChange(); });
  connect(se_Red, &QSpinBox::valueChanged, this, [this] { se_RedChange(); });
  connect(se_Green, &QSpinBox::valueChanged, this, [this] { se_GreenChange(); });
  connect(se_Blue, &QSpinBox::valueChanged, this, [this] { se_BlueChange(); });
  connect(cb_Red, &QCheckBox::clicked, this, [this] { cb_RedClick(); });
  connect(cb_Green, &QCheckBox::clicked, this, [this] { cb_GreenClick(); });
  connect(cb_Blue, &QCheckBox::clicked, this, [this] { cb_BlueClick(); });
}

// Setting a slider to the value it already has emits no signal, which ends the exchange between
// the two controls.
void TWhiteBalanceForm::se_RedChange() { tb_Red->setValue(se_Red->value()); }
void TWhiteBalanceForm::se_GreenChange() { tb_Green->setValue(se_Green->value()); }
void TWhiteBalanceForm::se_BlueChange() { tb_Blue->setValue(se_Blue->value()); }

// The slider keeps its value while disabled, so checking the channel again brings back its former
// factor.
void TWhiteBalanceForm::ChannelClick(int channel) {
  QCheckBox* checks[] = {cb_Red, cb_Green, cb_Blue};
  QSlider* tracks[] = {tb_Red, tb_Green, tb_Blue};
  QSpinBox* spins[] = {se_Red, se_Green, se_Blue};
  const bool on = checks[channel]->isChecked();
  tracks[channel]->setEnabled(on);
  spins[channel]->setEnabled(on);
  TrackBarChanged();
}

void TWhiteBalanceForm::cb_RedClick() { ChannelClick(0); }
void TWhiteBalanceForm::cb_GreenClick() { ChannelClick(1); }
void TWhiteBalanceForm::cb_BlueClick() { ChannelClick(2); }

// A slider at 150 gives 1.5; an unchecked channel gives 0.0 wherever its slider stands.
double TWhiteBalanceForm::Factor(int channel) const {
  const QCheckBox* checks[] = {cb_Red, cb_Green, cb_Blue};
  const QSlider* tracks[] = {tb_Red, tb_Green, tb_Blue};
  return checks[channel]->isChecked() ? tracks[channel]->value() / 100.0 : 0.0;
}

void TWhiteBalanceForm::TrackBarsToSpinEdits() {
  // Without the blockers each setValue would call the spin edit's handler, which writes back to
  // the slider.
  const QSignalBlocker b1(se_Red), b2(se_Green), b3(se_Blue);
  if (cb_Red->isChecked()) se_Red->setValue(tb_Red->value());
  if (cb_Green->isChecked()) se_Green->setValue(tb_Green->value());
  if (cb_Blue->isChecked()) se_Blue->setValue(tb_Blue->value());
}

void TWhiteBalanceForm::ResetControls() {
  // Blocked so that the reset does not call TrackBarChanged once per moved slider. The check boxes
  // need no blocker, as setChecked does not emit clicked.
  const QSignalBlocker b1(tb_Red), b2(tb_Green), b3(tb_Blue);
  // Checked before the final call, because TrackBarsToSpinEdits skips unchecked channels and would
  // leave their old numbers standing.
  for (QCheckBox* c : {cb_Red, cb_Green, cb_Blue}) c->setChecked(true);
  for (QSlider* t : {tb_Red, tb_Green, tb_Blue}) {
    t->setEnabled(true);
    t->setValue(100);
  }
  for (QSpinBox* s : {se_Red, se_Green, se_Blue}) s->setEnabled(true);
  TrackBarsToSpinEdits();
}

std::function<void(TVizidAdProc& proc)> TWhiteBalanceForm::Operation() {
  // Captured by value, so the returned function keeps these factors even if the controls move
  // later.
  const double red = Factor(0), green = Factor(1), blue = Factor(2);
  return [red, green, blue](TVizidAdProc& proc) { proc.WhiteBalance_coef(red, green, blue); };
}

void CreateWhiteBalanceForm() {
  WhiteBalanceForm = new TWhiteBalanceForm(MainForm);
  if (MainForm)
    MainForm->EaselTools.ShowWhiteBalance = [] {
      if (WhiteBalanceForm) WhiteBalanceForm->Open();
    };
}

void FreeWhiteBalanceForm() {
  // The hook goes first, so the launcher cannot open the window while it is being taken down.
  if (MainForm) MainForm->EaselTools.ShowWhiteBalance = nullptr;
  if (WhiteBalanceForm) WhiteBalanceForm->CancelIfShowing();
  delete WhiteBalanceForm;
  WhiteBalanceForm = nullptr;
}
