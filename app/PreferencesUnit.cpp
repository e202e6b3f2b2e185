/*
 * Builds a small dialog whose controls are themselves the settings: two sliders and a list hold
 * the values, and the getters read them at the moment they are asked. No second copy is kept, so
 * the Ok button has nothing to apply and merely closes the window. The change handlers keep the
 * numbers beside the sliders in step. A single global form is made and hooked to the main window's
 * button by CreatePreferencesForm, and the getters can be used through it until
 * FreePreferencesForm.
 */
#include "app/PreferencesUnit.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include "app/FormParts.h"
#include "app/MainUnit.h"

TPreferencesForm* PreferencesForm = nullptr;

namespace {

QGroupBox* PreferencesGroup(QWidget* parent, const char* caption, int top) {
  auto* g = new QGroupBox(QString::fromLatin1(caption), parent);
  g->setGeometry(8, top, 321, 56);
  return g;
}

QSlider* PreferencesSlider(QWidget* parent, const char* name, int maximum, int value, int tickInterval) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setObjectName(QString::fromLatin1(name));
  s->setRange(0, maximum);
  s->setValue(value);
  // Page step and tick spacing share one value, so Page Up and Page Down move the slider by
  // exactly one tick.
  s->setPageStep(tickInterval);
  s->setTickInterval(tickInterval);
  s->setTickPosition(QSlider::TicksBelow);
  s->setGeometry(8, 20, 250, 28);
  return s;
}

QLabel* PreferencesReadOut(QWidget* parent, const char* name, int value) {
  auto* l = new QLabel(QString::number(value), parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(268, 22, 45, 20);
  return l;
}

}  // namespace

TPreferencesForm::TPreferencesForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("PreferencesForm"));
  setWindowTitle(QStringLiteral("Preferences"));
  auto* back = FixedGradientBack(this, 337, 205, 0xD2FFFF);

  QGroupBox* jpeg = PreferencesGroup(back, "JPEG Quality", 4);
  // The start value is given both to the slider and to its label, because the change signals are
  // connected only further down. Change the two numbers together.
  tb_JPEG_Compression = PreferencesSlider(jpeg, "tb_JPEG_Compression", 100, 95, 10);
  Label3 = PreferencesReadOut(jpeg, "Label3", 95);
  QGroupBox* png = PreferencesGroup(back, "PNG Compression", 64);
  tb_PNG_Compression = PreferencesSlider(png, "tb_PNG_Compression", 9, 7, 1);
  Label1 = PreferencesReadOut(png, "Label1", 7);
  QGroupBox* tiff = PreferencesGroup(back, "TIFF Compression", 124);
  // With 50 instead of the shared 56 the group ends at 124 + 50 = 174, just above the Ok button at
  // 176.
  tiff->setFixedHeight(50);
  cmbTIFF_Compression = new QComboBox(tiff);
  cmbTIFF_Compression->setObjectName(QStringLiteral("cmbTIFF_Compression"));
  cmbTIFF_Compression->addItems({QStringLiteral("TIFF_UNCOMPRESSED"), QStringLiteral("TIFF_LZW"),
                                 QStringLiteral("TIFF_PACKBITS")});
  cmbTIFF_Compression->setCurrentIndex(1);
  cmbTIFF_Compression->setGeometry(8, 20, 180, 24);
  BitBtn2 = new QPushButton(QStringLiteral("Ok"), back);
  BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
  BitBtn2->setGeometry(246, 176, 83, 25);
  BitBtn2->setDefault(true);

  connect(tb_JPEG_Compression, &QSlider::valueChanged, this, [this] { tb_JPEG_CompressionChange(); });
  connect(tb_PNG_Compression, &QSlider::valueChanged, this, [this] { tb_PNG_CompressionChange(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
}

TPreferencesForm::~TPreferencesForm() = default;

void TPreferencesForm::tb_JPEG_CompressionChange() { Label3->setText(QString::number(tb_JPEG_Compression->value())); }

void TPreferencesForm::tb_PNG_CompressionChange() { Label1->setText(QString::number(tb_PNG_Compression->value())); }

void TPreferencesForm::BitBtn2Click() { accept(); }

int32_t TPreferencesForm::JpegQuality() const { return tb_JPEG_Compression->value(); }

int32_t TPreferencesForm::PngCompression() const { return tb_PNG_Compression->value(); }

// Row 1 shares the default with -1, the index Qt reports when nothing is chosen, so an empty
// choice also gives LZW.
uint8_t TPreferencesForm::TiffCompression() const {
  switch (cmbTIFF_Compression->currentIndex()) {
    case 0: return 0;
    case 2: return 8;
    default: return 5;
  }
}

void CreatePreferencesForm() {
  PreferencesForm = new TPreferencesForm;
  // Without a main window or its button the form is still made and only the hook is left out. The
  // form is the connection's context, so Qt drops the connection when the form is deleted.
  if (MainForm)
    if (auto* button = MainForm->findChild<QToolButton*>(QStringLiteral("bt_Preferences")))
      QObject::connect(button, &QToolButton::clicked, PreferencesForm, [] { MainForm->bt_PreferencesClick(); });
}

void FreePreferencesForm() {
  delete PreferencesForm;
  PreferencesForm = nullptr;
}
