// Drives modal dialogs and windows of the program offscreen, the way a user
// would: a zero timer finds the dialog once its modal loop runs, then keys go
// into its edits and clicks into its lists and buttons through QTest.
//
//   WhenDialogShows<QFileDialog>([&](QFileDialog& d) {
//     EXPECT_TRUE(SelectFileByClick(d, "b.png"));
//     ClickDialogButton(d, QDialogButtonBox::Open);
//   });
//   dialog.Execute();  // runs the modal loop in which the timer fires
#pragma once
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAbstractItemView;
class QFileDialog;

// Runs act on the application's modal widget once it is a T. The zero timer
// re-arms itself a bounded number of rounds while there is none (the code
// under test has not reached its modal loop yet). While the busy cursor
// shows, the program may work on a worker before its window comes up (a copy
// of the Easel's image): those rounds are not counted (for a minute at most).
template <class T = QWidget>
void WhenDialogShows(std::function<void(T&)> act, int rounds = 400,
                     QDeadlineTimer busyUntil = QDeadlineTimer(60000)) {
  QTimer::singleShot(0, [act = std::move(act), rounds, busyUntil]() mutable {
    if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
      act(*d);
    } else if (QApplication::overrideCursor() && !busyUntil.hasExpired()) {
      WhenDialogShows<T>(std::move(act), rounds, busyUntil);
    } else if (rounds > 0) {
      WhenDialogShows<T>(std::move(act), rounds - 1, busyUntil);
    }
  });
}

// Processes events until pred holds or a generous bound passes (for work the
// toolkit does on its own threads, such as listing a folder). Answers pred's
// last value; nothing is timed.
bool WaitUntil(const std::function<bool()>& pred);
// The same for what a decoder process reads (a preview, a frame): it may
// take as long as the decoder's own limits allow, which a loaded machine and
// the sanitizers stretch; the dialog answers meanwhile.
bool WaitUntilDecoded(const std::function<bool()>& pred);

// A button of the dialog: a QDialogButtonBox's standard button, or a button
// found by its object name. The click goes through QTest.
void ClickDialogButton(QWidget& dialog, QDialogButtonBox::StandardButton which);
void ClickButtonNamed(QWidget& dialog, const char* objectName);

// Answers the next message box (a question such as "Remove it anyway?") by
// a click on its button; text, when given, receives what it asked. For a
// command that asks for sure: a box that never comes leaves the timer
// looking for a while.
void AnswerMessageBox(int button, std::string* text = nullptr);

// ---- File dialogs (Qt's own widgets) ----

// Types text into the file-name box (replacing what it held) and, with
// pressReturn, presses Return in it.
void TypeFileName(QFileDialog& dialog, const std::string& text, bool pressReturn = false);
// The view that lists the files (list or detail, whichever is shown).
QAbstractItemView* FileListView(QFileDialog& dialog);
// The names the dialog lists in its current folder, sorted (folders included).
std::vector<std::string> ListedNames(QFileDialog& dialog);
// Clicks the name in the file list (with modifiers, such as Ctrl for adding
// to the selection), waiting for the folder to be listed first. False when
// the name is not listed.
bool SelectFileByClick(QFileDialog& dialog, const std::string& name,
                       Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Picks entry index (0-based) of the file-type list as a user does.
void ChooseFileType(QFileDialog& dialog, int index);
// The entries of the file-type list as shown.
std::vector<std::string> FileTypeEntries(QFileDialog& dialog);
