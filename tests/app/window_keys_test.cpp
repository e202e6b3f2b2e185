// The main window's keys, taken from the window itself: each one clicks the
// control it stands for (so the key and the button do the same), and none
// does anything while that control is disabled, as when a tool window holds
// the main window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QShortcut>
#include <QTest>
#include <QTimer>

#include <map>
#include <string>
#include <vector>

#include "app/MainUnit.h"
#include "tests/common/mainform_fixture.h"
#include "views/iemview.h"

namespace window_keys_test {

namespace {

// While it lives, every modal window that comes up is counted and closed.
struct TModalCatcher {
  QTimer timer;
  int shown = 0;
  TModalCatcher() {
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        ++shown;
        d->reject();
      }
    });
    timer.start();
  }
};

// The key to the main window, as after a click on it (a dialog closed by an
// earlier key may have left no window active).
void Press(TMainForm& form, const QKeySequence& key) {
  form.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
  QTest::keySequence(&form, key);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  // Work the key started on a worker (a copy's PNG) has ended.
  MainFormFixture::WaitForPalette();
}

}  // namespace

TEST(MainWindowKeys, EachClicksItsControlAndNothingWhileThatIsDisabled) {
  MainFormFixture f;
  TMainForm& form = f.Form();
  QImage picture(24, 16, QImage::Format_RGB32);
  picture.fill(qRgb(200, 120, 40));
  QGuiApplication::clipboard()->setImage(picture);
  f.Click("bt_PasteToInputPalette");
  f.Click("bt_PasteToInputPalette");
  ASSERT_EQ(form.VizidAdMView1->ImageCount(), 2);
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

  // Which controls each click reaches.
  std::vector<QAbstractButton*> clicked;
  for (QAbstractButton* b : form.findChildren<QAbstractButton*>())
    QObject::connect(b, &QAbstractButton::clicked, &form, [&clicked, b] { clicked.push_back(b); });

  std::vector<QShortcut*> keys;
  for (QShortcut* s : form.findChildren<QShortcut*>(Qt::FindDirectChildrenOnly))
    // Esc stands for no control of this window: it cancels a colour window
    // that shows, and does nothing else.
    if (s->key() != QKeySequence(Qt::Key_Escape)) keys.push_back(s);
  ASSERT_GE(keys.size(), 10u);

  std::map<QShortcut*, QAbstractButton*> control;
  for (QShortcut* s : keys) {
    const std::string name = s->key().toString().toStdString();
    SCOPED_TRACE(name);
    TModalCatcher modal;
    clicked.clear();
    Press(form, s->key());
    ASSERT_EQ(clicked.size(), 1u) << "the key clicks no control, or several";
    control[s] = clicked[0];
  }

  for (QShortcut* s : keys) {
    QAbstractButton* target = control[s];
    SCOPED_TRACE(s->key().toString().toStdString() + " with " + target->objectName().toStdString() + " disabled");
    // The control itself disabled, then the panel it is on.
    for (QWidget* off : {static_cast<QWidget*>(target), target->parentWidget()}) {
      off->setEnabled(false);
      TModalCatcher modal;
      clicked.clear();
      const size_t messages = f.Messages.size(), errors = f.Errors.size();
      const uint64_t palette = MainFormFixture::ListChecksum(*form.VizidAdMView1);
      const uint64_t easel = f.EaselChecksum();
      const qint64 board = QGuiApplication::clipboard()->image().cacheKey();
      Press(form, s->key());
      off->setEnabled(true);
      EXPECT_TRUE(clicked.empty());
      EXPECT_EQ(modal.shown, 0) << "a window came up";
      EXPECT_EQ(f.Messages.size(), messages);
      EXPECT_EQ(f.Errors.size(), errors);
      EXPECT_EQ(MainFormFixture::ListChecksum(*form.VizidAdMView1), palette);
      EXPECT_EQ(f.EaselChecksum(), easel);
      EXPECT_EQ(QGuiApplication::clipboard()->image().cacheKey(), board);
    }
  }
}

}  // namespace window_keys_test
