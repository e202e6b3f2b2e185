// Controls that the application's windows make alike, placed at fixed
// positions in their parent.
#pragma once

#include "app/MainUnit.h"

#include <QPointer>

#include <string>

class QColorDialog;
class QFileDialog;
class QFrame;
class QPushButton;
class QWidget;

// A push button that is never the default one: Enter in an edit of the
// window does not press it.
QPushButton* FormButton(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h = 26);

// Fixes the window's size and fills it with the windows' white to endColor
// panel, under the controls made after it.
TGradientPanel* FixedGradientBack(QWidget* form, int width, int height, TColor endColor);

// A boxed colour swatch ("Shape1") that shows a chosen colour as its
// background, 26 pixels high.
QFrame* ColourSwatch(QWidget* parent, int x, int y, int w);

// The window's colour dialog ("ColorDialog1"), Qt's own rather than the
// desktop's.
QColorDialog* OwnColourDialog(QWidget* form);

// Asks for the name of a PDF file to write, in Qt's own file dialog: starts
// in folder with name in the name box (either may be empty: the dialog's own
// then). The chosen path, or "" when the user cancels. The dialog window is
// made at the first call into kept (a child of form) and kept hidden between
// calls, so that Qt writes its settings (a synced file) once, when the form
// goes, rather than on the GUI thread at every close.
std::string AskPdfFileName(QPointer<QFileDialog>& kept, QWidget* form, const QString& title, const char* objectName,
                           const QString& folder, const QString& name);

// The size of a width x height picture fitted into a boxWidth x boxHeight box
// with its proportions kept (the box's width first, its height when that
// makes the picture too high; each side truncated, at least 1). Computed
// from the sizes alone, so a thin picture never passes through the size it
// would have at the box's width. 0 x 0 for an empty picture or box.
void FitInBox(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t& outWidth,
              int32_t& outHeight);

// A busy cursor over the whole program until the event loop next runs: for a
// window or dialog that takes a while to make and show (it composes its first
// page, reads a folder), so that the wait before it appears tells itself.
void BusyUntilShown();

// A busy cursor over the whole program for the life of the object.
struct TBusyCursor {
  TBusyCursor();
  ~TBusyCursor();
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};
