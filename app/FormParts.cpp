#include "app/FormParts.h"

#include <QColorDialog>
#include <QFrame>
#include <QPushButton>

QPushButton* FormButton(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  b->setDefault(false);
  b->setGeometry(x, y, w, h);
  return b;
}

TGradientPanel* FixedGradientBack(QWidget* form, int width, int height, TColor endColor) {
  form->setFixedSize(width, height);
  auto* back = new TGradientPanel(form);
  back->StartColor = clWhite;
  back->EndColor = endColor;
  back->setGeometry(0, 0, width, height);
  return back;
}

QFrame* ColourSwatch(QWidget* parent, int x, int y, int w) {
  auto* swatch = new QFrame(parent);
  swatch->setObjectName(QStringLiteral("Shape1"));
  swatch->setFrameShape(QFrame::Box);
  swatch->setAutoFillBackground(true);
  swatch->setGeometry(x, y, w, 26);
  return swatch;
}

QColorDialog* OwnColourDialog(QWidget* form) {
  auto* dialog = new QColorDialog(form);
  dialog->setObjectName(QStringLiteral("ColorDialog1"));
  dialog->setOption(QColorDialog::DontUseNativeDialog, true);
  return dialog;
}
