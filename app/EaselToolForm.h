// The Easel's modal tool windows (resample, crop border, text, red eye):
// made once at start-up, shown by their launchers through the main window's
// EaselTools entries, and closed through FormCloseQuery however they close
// (OK, Cancel, Esc, the title bar).
#pragma once
#include <QDialog>

#include <functional>
#include <memory>

#include "app/MainUnit.h"

class TIEBitmap;
class TVizidAdProc;

class TEaselToolForm : public QDialog {
public:

  explicit TEaselToolForm(QWidget* parent = nullptr);
  ~TEaselToolForm() override;

  // A window that works on its own copy of the Easel's image (CopiesEasel)
  // has it made on the main window's worker before it shows (the busy cursor
  // on, the user's input held), so that no copy of a large image holds the
  // window's thread; then runs modally.
  int exec() override;

  // Runs FormCloseQuery (an exception in it is reported, not thrown into Qt),
  // then closes with result; a close asked for from within FormCloseQuery is
  // ignored.
  void done(int result) override;
  void reject() override { done(2); }

protected:
  // Fills the window with the tool windows' white to light blue panel (in a
  // layout without margins) and answers it, to hold the window's controls.
  TGradientPanel* AddGradientBack();

  // What closing does to the window and the Easel: result 1 accepted, 2 cancelled.
  virtual void FormCloseQuery(int result) = 0;

  // "Accept": the window's result written into the Easel's image by write,
  // through the main window's one path for changes of the Easel (exactly one
  // undo step, the redo step dropped, the Easel marked edited). False when
  // there is no Easel image or write raised: the message has been shown and
  // the Easel is as it was. An "Accept" that changes nothing does not call it.
  static bool AcceptOntoEasel(const std::function<void(TIEBitmap& image, TVizidAdProc& proc)>& write);

  // Whether the window shows a copy of the Easel's image of its own.
  virtual bool CopiesEasel() const { return false; }
  // Its copy of the Easel's image into into (from its opening): the one exec
  // made, else made here on the worker. Nothing with an empty Easel.
  void TakeEaselCopy(TIEBitmap& into);

private:
  void CopyEasel(TIEBitmap& into);
  std::unique_ptr<TIEBitmap> fEaselCopy;
  bool fClosing = false;
};

// Makes the window and points its launcher entry (show, in EaselTools) at
// it: the entry answers the window's result, 2 when there is no window.
template <class F>
void CreateEaselToolForm(F*& form, std::function<int()> TEaselTools::*show) {
  form = new F;
  if (MainForm) MainForm->EaselTools.*show = [&form] { return form ? form->exec() : 2; };
}

// Unhooks the launcher entry and frees the window.
template <class F>
void FreeEaselToolForm(F*& form, std::function<int()> TEaselTools::*show) {
  if (MainForm) MainForm->EaselTools.*show = nullptr;
  delete form;
  form = nullptr;
}
