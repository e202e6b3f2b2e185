#include "app/EaselToolForm.h"

#include <QVBoxLayout>

#include "processing/vizidadproc.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"

void TEaselToolForm::done(int result) {
  if (fClosing) return;
  fClosing = true;
  IEGuardedHandler([&] { FormCloseQuery(result); });
  fClosing = false;
  QDialog::done(result);
}

TGradientPanel* TEaselToolForm::AddGradientBack() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* back = new TGradientPanel(this);
  back->StartColor = clWhite;
  back->EndColor = 0xCCE6FF;
  outer->addWidget(back, 1);
  return back;
}

bool TEaselToolForm::AcceptOntoEasel(const std::function<void(TIEBitmap& image, TVizidAdProc& proc)>& write) {
  if (!MainForm || !MainForm->BasicImage) return false;
  // write runs on a worker, on the component's copy of the Easel's image.
  return MainForm->ChangeEaselImage([&](TVizidAdProc& proc) { write(*proc.IEBitmap(), proc); });
}
