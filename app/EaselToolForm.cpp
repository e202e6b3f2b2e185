#include "app/EaselToolForm.h"

#include "views/iewindowutils.h"

void TEaselToolForm::done(int result) {
  if (fClosing) return;
  fClosing = true;
  IEGuardedHandler([&] { FormCloseQuery(result); });
  fClosing = false;
  QDialog::done(result);
}
