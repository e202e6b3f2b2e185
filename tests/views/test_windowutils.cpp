/*
 * Checks the window helpers against real Qt widgets that are never shown: placement on the primary
 * screen, the handle search, input state and the scroll bar calls. Widgets are constructed, so a
 * QApplication must exist before the tests run. The scroll bar tests build up state call by call,
 * so later expectations depend on earlier ranges and pages.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include "views/iewindowutils.h"

TEST(IECenterWindow, CentredAcrossAndOneThirdDown) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  struct Case {
    int w, h;
  } cases[] = {{300, 200}, {301, 199}, {area.width() + 101, area.height() + 31}};
  for (const auto& c : cases) {
    QWidget w;
    w.resize(c.w, c.h);
    ASSERT_TRUE(IECenterWindow(&w));
    EXPECT_EQ(w.size(), QSize(c.w, c.h));
    // Division truncates toward zero, which matters for the oversized case: -101 / 2 = -50 and -31
    // / 3 = -10, so that window starts 50 left of and 10 above the area.
    EXPECT_EQ(w.pos(), QPoint(area.left() + (area.width() - c.w) / 2, area.top() + (area.height() - c.h) / 3));
  }
  EXPECT_FALSE(IECenterWindow(nullptr));
}

TEST(IECenterWindow, TheHookReplacesThePlacement) {
  QWidget w;
  w.resize(100, 100);
  w.move(7, 9);
  IECenterWindowHook = [](QWidget* win) {
    win->move(1, 2);
    return false;
  };
  EXPECT_FALSE(IECenterWindow(&w));
  // The hook is global; left set, it would also place windows in later tests.
  IECenterWindowHook = nullptr;
  EXPECT_EQ(w.pos(), QPoint(1, 2));
}

TEST(IEFindHandle, NearestWidgetUpTheParentChain) {
  QWidget top;
  auto* child = new QWidget(&top);
  auto* plain = new QObject(child);
  auto* deeper = new QObject(plain);
  EXPECT_EQ(IEFindHandle(deeper), child);
  EXPECT_EQ(IEFindHandle(child), child);
  QObject orphan;
  EXPECT_EQ(IEFindHandle(&orphan), nullptr);
  EXPECT_EQ(IEFindHandle(nullptr), nullptr);
}

TEST(InputState, ButtonAndClipboard) {
  EXPECT_FALSE(IEIsLeftButtonPressed());
  EXPECT_TRUE(IEOpenClipboard());
}

TEST(ScrollBars, PlatformRangeAndPageOnAScrollArea) {
  QScrollArea area;
  QScrollBar* h = area.horizontalScrollBar();
  QScrollBar* v = area.verticalScrollBar();
  // Range 0..999 with 100 visible: positions 0..900.
  IESetScrollInfo(&area, IE_SB_HORZ, 0, 999, 100, 2000, true, false);
  EXPECT_EQ(h->minimum(), 0);
  EXPECT_EQ(h->maximum(), 900);
  EXPECT_EQ(h->pageStep(), 100);
  // The requested 2000 is clamped to the last position.
  EXPECT_EQ(h->value(), 900);
  IESetScrollPos(&area, IE_SB_HORZ, 250, true, true);
  EXPECT_EQ(h->value(), 250);
  // A new range keeps the page.
  IESetScrollRange(&area, IE_SB_HORZ, 0, 499, true, false);
  // 499 - 100 + 1 = 400; the position 250 still fits, so it stays.
  EXPECT_EQ(h->maximum(), 400);
  EXPECT_EQ(h->value(), 250);
  IESetScrollRange(&area, IE_SB_VERT, 10, 20, true, false);
  EXPECT_EQ(v->minimum(), 10);
  EXPECT_EQ(v->maximum(), 20);
  // Disabling one arrow leaves the bar enabled; only disabling both turns it off.
  IEEnableScrollBar(&area, IE_SB_BOTH, IE_ESB_DISABLE_LTUP, false);
  EXPECT_TRUE(h->isEnabled());
  IEEnableScrollBar(&area, IE_SB_BOTH, IE_ESB_DISABLE_BOTH, false);
  EXPECT_FALSE(h->isEnabled());
  EXPECT_FALSE(v->isEnabled());
  IEShowScrollBar(&area, IE_SB_VERT, false, false);
  EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(area.horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
}

TEST(ScrollBars, ChildBarsAndABarItself) {
  QWidget view;
  auto* h = new QScrollBar(Qt::Horizontal, &view);
  auto* v = new QScrollBar(Qt::Vertical, &view);
  // 9 - 20 + 1 = -10 falls below the minimum, so the maximum becomes 0 and position 5 is pulled to
  // 0.
  IESetScrollInfo(&view, IE_SB_VERT, 0, 9, 20, 5, true, false);  // page larger than the range
  EXPECT_EQ(v->maximum(), 0);
  EXPECT_EQ(v->value(), 0);
  IESetScrollInfo(&view, IE_SB_HORZ, -50, 50, 1, -60, true, false);
  EXPECT_EQ(h->minimum(), -50);
  EXPECT_EQ(h->maximum(), 50);
  EXPECT_EQ(h->value(), -50);
  IESetScrollPos(h, IE_SB_CTL, 7, true, false);
  EXPECT_EQ(h->value(), 7);
  IEShowScrollBar(&view, IE_SB_HORZ, false, false);
  // The parent is never shown, so isVisible() would be false even without the call; isHidden()
  // tells the difference.
  EXPECT_TRUE(h->isHidden());
  // A window without bars, or a bar kind it lacks, is left alone.
  QWidget empty;
  // These three calls have no expectations: they pass by returning without a crash.
  IESetScrollPos(&empty, IE_SB_BOTH, 3, true, false);
  IESetScrollPos(&view, IE_SB_CTL, 3, true, false);
  IESetScrollPos(nullptr, IE_SB_HORZ, 3, true, false);
}
