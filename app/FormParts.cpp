/*
 * Makes controls and dialogs as children of the widget passed in, which then owns and frees them,
 * and holds two helpers beside them: the fitting of a picture into a box and the busy cursor. Qt
 * stacks override cursors, so each one set here is matched by one restore.
 */
#include "app/FormParts.h"

#include <QApplication>
#include <QColorDialog>
#include <QFileDialog>
#include <QFrame>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

QPushButton* FormButton(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  // Inside a QDialog a push button starts with autoDefault on and could become the default one by
  // taking the focus, so both properties are turned off.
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

std::string AskPdfFileName(QPointer<QFileDialog>& kept, QWidget* form, const QString& title, const char* objectName,
                           const QString& folder, const QString& name) {
  // The QPointer turns null when the form deletes its child dialog, so a stale pointer is never
  // reused and the dialog is made anew.
  if (!kept) {
    kept = new QFileDialog(form);
    kept->setObjectName(QString::fromLatin1(objectName));
    kept->setOption(QFileDialog::DontUseNativeDialog, true);
    kept->setAcceptMode(QFileDialog::AcceptSave);
    kept->setFileMode(QFileDialog::AnyFile);
    kept->setNameFilter(QStringLiteral("Adobe Acrobat format files (*.pdf)"));
    kept->setDefaultSuffix(QStringLiteral("pdf"));
  }
  QFileDialog& dialog = *kept;
  dialog.setWindowTitle(title);
  // With an empty folder the kept dialog stays in the directory it had.
  if (!folder.isEmpty()) dialog.setDirectory(folder);
  // The name box as a new window would have it: the given name or empty.
  dialog.selectFile(name);
  if (dialog.exec() != QDialog::Accepted) return std::string();
  const QStringList chosen = dialog.selectedFiles();
  return chosen.isEmpty() ? std::string() : chosen.first().toStdString();
}

void FitInBox(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t& outWidth,
              int32_t& outHeight) {
  // Set before the checks so that the early return leaves 0 x 0.
  outWidth = outHeight = 0;
  if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) return;
  // The products are 64-bit because two int32_t sides can overflow 32 bits. For 4000 x 3000 in 200
  // x 100, h is 150, over the box, so h becomes 100 and w 100 * 4000 / 3000 = 133. For 1000 x 2 in
  // 100 x 100, h truncates to 0 and is raised to 1.
  int64_t w = boxWidth, h = std::max<int64_t>(1, int64_t{boxWidth} * height / width);
  if (h > boxHeight) {
    h = boxHeight;
    w = std::max<int64_t>(1, int64_t{boxHeight} * width / height);
  }
  outWidth = static_cast<int32_t>(w);
  outHeight = static_cast<int32_t>(h);
}

void BusyUntilShown() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // A timer object rather than a posted call: a dialog run from inside the
  // delivery of a posted call would hold a posted call back until it closed.
  auto* timer = new QTimer(qApp);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, qApp, [timer] {
    QApplication::restoreOverrideCursor();
    // Deleted later, not at once, because the timer is still emitting its signal here.
    timer->deleteLater();
  });
  timer->start(0);
}

TBusyCursor::TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
TBusyCursor::~TBusyCursor() { QApplication::restoreOverrideCursor(); }
