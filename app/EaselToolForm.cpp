#include "app/EaselToolForm.h"

#include <QVBoxLayout>

#include "views/iewindowutils.h"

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
