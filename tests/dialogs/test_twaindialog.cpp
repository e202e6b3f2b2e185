// The TWAIN source's dialog on SANE's `test` backend, offscreen: Cancel ends
// the session with the device closed; settings confirmed with OK are kept
// and given back at the next open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <functional>
#include <string>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "dialogs/ietwaindialog.h"
#include "io/ietwain.h"
#include "tests/common/dialogdriver.h"
#include "tests/common/sanetest.h"
#include "tests/common/testutil.h"

namespace test_twaindialog {

namespace {

void Click(TIETwainSourceDialog& d, const char* name) {
  auto* b = d.findChild<QPushButton*>(name);
  ASSERT_NE(b, nullptr) << name;
  b->click();
}

bool Acquire(TIETWainParams& p) {
  TIEBitmap bmp;
  TIOParamsVals params(nullptr);
  return IETW_Acquire(&bmp, false, &p, nullptr, &params, nullptr, &p.Globals, nullptr, false);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(TwainSourceDialog, CancelClosesTheDevice) {
  TSaneTestConfig config(1);
  IERegisterTwainUI();
  TempDir dir;
  SetIETWainLogFileName(dir.File("twain.log"));
  TIETWainParams p(nullptr);
  p.VisibleDialog = true;
  bool shown = false;
  WhenDialogShows<TIETwainSourceDialog>([&](TIETwainSourceDialog& d) {
    shown = true;
    EXPECT_NE(d.findChild<QPushButton*>("Scan"), nullptr);
    EXPECT_NE(d.findChild<QComboBox*>("Mode"), nullptr);
    Click(d, "Cancel");
  });
  EXPECT_FALSE(Acquire(p));
  EXPECT_TRUE(shown);
  // A second session opens the same device again.
  shown = false;
  WhenDialogShows<TIETwainSourceDialog>([&](TIETwainSourceDialog& d) {
    shown = true;
    Click(d, "Cancel");
  });
  EXPECT_FALSE(Acquire(p));
  EXPECT_TRUE(shown);
  const std::string log = ReadFileBytes(dir.File("twain.log"));
  EXPECT_EQ(Count(log, "IETW_OpenSource : Ok"), 3u);  // the fetch and two sessions
  EXPECT_EQ(Count(log, "IETW_OpenSource : FAILED!"), 0u);
  EXPECT_EQ(Count(log, "processed MSG_CLOSEDSREQ"), 2u);
  SetIETWainLogFileName(std::string());
  IETWainLogClose();
}

TEST(TwainSourceDialog, SettingsOnlyAreSavedAndRestored) {
  TSaneTestConfig config(1);
  IERegisterTwainUI();
  TIETWainParams p(nullptr);
  p.VisibleDialog = true;
  p.ShowSettingsOnly = true;
  double shownResolution = 0;
  WhenDialogShows<TIETwainSourceDialog>([&](TIETwainSourceDialog& d) {
    EXPECT_NE(d.findChild<QPushButton*>("OK"), nullptr);
    EXPECT_EQ(d.findChild<QPushButton*>("Scan"), nullptr);
    auto* res = d.findChild<QDoubleSpinBox*>("Resolution");
    ASSERT_NE(res, nullptr);
    shownResolution = res->value();
    res->setValue(150);
    Click(d, "OK");
  });
  EXPECT_FALSE(Acquire(p));  // settings only: no image
  EXPECT_NE(shownResolution, 150);  // the backend's default
  const std::string saved(reinterpret_cast<const char*>(p.SourceSettings.Memory()),
                          static_cast<size_t>(p.SourceSettings.Size()));
  EXPECT_NE(saved.find("resolution=" + std::to_string(150 << 16) + "\n"), std::string::npos);
  // SANE starts afresh (the device forgets its values); the next open gets
  // the saved settings back.
  IETW_FreeResources(&p.Globals, nullptr);
  WhenDialogShows<TIETwainSourceDialog>([&](TIETwainSourceDialog& d) {
    auto* res = d.findChild<QDoubleSpinBox*>("Resolution");
    ASSERT_NE(res, nullptr);
    shownResolution = res->value();
    Click(d, "Cancel");
  });
  EXPECT_FALSE(Acquire(p));
  EXPECT_EQ(shownResolution, 150);
}

}  // namespace test_twaindialog
