#include "tests/common/dialogdriver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QPushButton>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/common/guiwait.h"
#include "tests/common/sanitized.h"

namespace {

QFileSystemModel* Model(QFileDialog& dialog) {
  if (QAbstractItemView* v = FileListView(dialog)) return qobject_cast<QFileSystemModel*>(v->model());
  return nullptr;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred) { return GuiWaitFor(pred, 20000); }

// Two minutes, ten under a sanitizer: a decoder's wall clock leaves out the
// time it waits for a processor, and under the thread sanitizer a strip's
// first frame of a 12000x12000 screen took over two minutes on a loaded
// two-core machine (the test's own time limit still ends a hang).
bool WaitUntilDecoded(const std::function<bool()>& pred) {
  return GuiWaitFor(pred, kTestSanitized ? 600000 : 120000);
}

void ClickDialogButton(QWidget& dialog, QDialogButtonBox::StandardButton which) {
  for (QDialogButtonBox* box : dialog.findChildren<QDialogButtonBox*>())
    if (QAbstractButton* b = box->button(which)) {
      if (b->isVisible() && b->isEnabled()) {
        QTest::mouseClick(b, Qt::LeftButton);
        return;
      }
    }
  ADD_FAILURE() << "no enabled button " << static_cast<int>(which);
}

void ClickButtonNamed(QWidget& dialog, const char* objectName) {
  if (auto* b = dialog.findChild<QAbstractButton*>(QString::fromLatin1(objectName))) {
    QTest::mouseClick(b, Qt::LeftButton);
    return;
  }
  ADD_FAILURE() << "no button " << objectName;
}

void AnswerMessageBox(int button, std::string* text) {
  WhenDialogShows<QMessageBox>([button, text](QMessageBox& box) {
    if (text) *text = box.text().toStdString();
    QAbstractButton* b = box.button(static_cast<QMessageBox::StandardButton>(button));
    if (!b) {
      ADD_FAILURE() << "the message box has no button " << button;
      box.reject();
      return;
    }
    QTest::mouseClick(b, Qt::LeftButton);
  });
}

namespace {

// Gives box the keyboard focus in the dialog's active window. A window
// manager may hand the activation back to the window behind a moment after
// the dialog had it (the one a closed dialog returned to): asked again, a
// bounded number of times.
bool FocusInto(QWidget& dialog, QWidget* box) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    dialog.raise();
    dialog.activateWindow();
    if (!GuiWaitFor([&] { return QApplication::activeWindow() == &dialog; }, 2000)) continue;
    box->setFocus(Qt::OtherFocusReason);
    QCoreApplication::processEvents();
    if (box->hasFocus()) return true;
  }
  return false;
}

}  // namespace

void TypeFileName(QFileDialog& dialog, const std::string& text, bool pressReturn) {
  auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (!edit) {
    ADD_FAILURE() << "no file-name box";
    return;
  }
  // A path goes in as a user enters one: its folder first, then the name
  // (typed whole, the dialog's completion would cut the folder off).
  QString typed = QString::fromUtf8(text.c_str());
  const qsizetype slash = typed.lastIndexOf(QLatin1Char('/'));
  if (slash >= 0) {
    dialog.setDirectory(slash == 0 ? QStringLiteral("/") : typed.left(slash));
    typed = typed.mid(slash + 1);
  }
  // The box's completer lists the folder on a thread of its own and pops up
  // its list whenever that listing arrives, on a real X server also after
  // the last key, and a Return then takes the list's entry. The keys of a
  // test come faster than any listing: the name goes in without it, as it
  // does for a user who types it whole.
  edit->setCompleter(nullptr);
  // The user's keys go to the active window's focused box. Without the
  // focus the dialog puts the name of a file the typing matches into the
  // box (with a save's default suffix, "saved" matches "saved.jpg", and
  // "saved.png" came out as "saved.jpg.png"): the focus is made sure of, and
  // a name that did not come out as typed is typed again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!FocusInto(dialog, edit)) ADD_FAILURE() << "the file dialog's name box did not get the keyboard focus";
    if (QAbstractItemView* view = FileListView(dialog)) view->clearSelection();
    edit->clear();
    QTest::keyClicks(edit, typed);
    // A name typed into a window that has the focus leaves no other name
    // selected in the list (the list's selection would win over the typing).
    if (QAbstractItemView* view = FileListView(dialog)) view->clearSelection();
    if (edit->text() == typed) break;
  }
  EXPECT_EQ(edit->text().toStdString(), typed.toStdString()) << "the name did not go into the file dialog";
  if (pressReturn) QTest::keyClick(edit, Qt::Key_Return);
}

QAbstractItemView* FileListView(QFileDialog& dialog) {
  for (const char* name : {"listView", "treeView"})
    if (auto* v = dialog.findChild<QAbstractItemView*>(QString::fromLatin1(name)))
      if (v->isVisible()) return v;
  return dialog.findChild<QAbstractItemView*>(QStringLiteral("listView"));
}

std::vector<std::string> ListedNames(QFileDialog& dialog) {
  std::vector<std::string> out;
  QAbstractItemView* view = FileListView(dialog);
  QFileSystemModel* model = Model(dialog);
  if (!view || !model) return out;
  const QString folder = dialog.directory().absolutePath();
  // The folder's listing arrives from the model's own thread.
  WaitUntil([&] {
    const QModelIndex root = model->index(folder);
    return !model->canFetchMore(root) && model->rowCount(root) > 0;
  });
  const QModelIndex root = view->rootIndex();
  for (int r = 0; r < model->rowCount(root); ++r) out.push_back(model->index(r, 0, root).data().toString().toStdString());
  std::sort(out.begin(), out.end());
  return out;
}

bool SelectFileByClick(QFileDialog& dialog, const std::string& name, Qt::KeyboardModifiers modifiers) {
  QAbstractItemView* view = FileListView(dialog);
  QFileSystemModel* model = Model(dialog);
  if (!view || !model) return false;
  const QString path = dialog.directory().absoluteFilePath(QString::fromUtf8(name.c_str()));
  QModelIndex index;
  WaitUntil([&] {
    index = model->index(path);
    return index.isValid() && index.parent() == view->rootIndex();
  });
  if (!index.isValid() || index.parent() != view->rootIndex()) return false;
  view->scrollTo(index);
  const QRect rect = view->visualRect(index);
  if (rect.isEmpty()) return false;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, rect.center());
  return true;
}

void ChooseFileType(QFileDialog& dialog, int index) {
  auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
  if (!combo || index < 0 || index >= combo->count()) {
    ADD_FAILURE() << "no file-type entry " << index;
    return;
  }
  // What a pick in the drop-down list does: the index changes, then the
  // combo box reports the activation.
  combo->setCurrentIndex(index);
  emit combo->activated(index);
  emit combo->textActivated(combo->itemText(index));
  // The list is filtered anew on a zero timer.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

std::vector<std::string> FileTypeEntries(QFileDialog& dialog) {
  std::vector<std::string> out;
  if (auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
    for (int i = 0; i < combo->count(); ++i) out.push_back(combo->itemText(i).toStdString());
  return out;
}
