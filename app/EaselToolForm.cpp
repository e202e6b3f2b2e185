/*
 * Carries the Easel's image into a modal tool window and the window's result back. exec takes the
 * copy before the dialog shows, TakeEaselCopy hands it over, and done runs FormCloseQuery before
 * the dialog closes. AcceptOntoEasel writes back through ChangeEaselImage.
 */
#include "app/EaselToolForm.h"

#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

#include "core/iebitmap.h"
#include "processing/vizidadproc.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"

TEaselToolForm::TEaselToolForm(QWidget* parent) : QDialog(parent) {}

TEaselToolForm::~TEaselToolForm() = default;

int TEaselToolForm::exec() {
  // Drops a copy left untaken by an earlier showing, so the window cannot open on an old image.
  fEaselCopy.reset();
  if (CopiesEasel() && MainForm && MainForm->BasicImage && !MainForm->BasicImage->IsEmpty()) {
    auto copy = std::make_unique<TIEBitmap>();
    CopyEasel(*copy);
    fEaselCopy = std::move(copy);
  }
  return QDialog::exec();
}

void TEaselToolForm::CopyEasel(TIEBitmap& into) {
  TIEBitmap* easel = MainForm->BasicImage->IEBitmap();
  MainForm->WaitForEaselWork([&] {
    into.Assign(easel);
    // A copy of another size than the Easel's counts as failed for want of memory.
    if (into.Width() != easel->Width() || into.Height() != easel->Height())
      throw std::runtime_error("There is not enough memory for a copy of the image on the Easel.");
  });
}

void TEaselToolForm::TakeEaselCopy(TIEBitmap& into) {
  // The move empties the member, so a second call copies the Easel as it is then.
  std::unique_ptr<TIEBitmap> copy = std::move(fEaselCopy);
  if (copy)
    copy->MoveImageTo(&into);
  else if (MainForm && MainForm->BasicImage && !MainForm->BasicImage->IsEmpty())
    CopyEasel(into);
}

void TEaselToolForm::done(int result) {
  if (fClosing) return;
  fClosing = true;
  IEGuardedHandler([&] { FormCloseQuery(result); });
  // Cleared again because the same window object is shown many times; left set, the next close
  // would be ignored.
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
