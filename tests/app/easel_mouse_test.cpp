// The Easel under the mouse: it scrolls by a drag (its only mouse mode) and
// never selects.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include "core/iebitmap.h"
#include "tests/common/mainform_fixture.h"
#include "views/vizidadview.h"

namespace {

// Delivers one event straight to the viewport and returns once it is handled. held is the button
// state after the event: left for press and moves, none for the release.
void EaselMouseSend(TVizidAdView& v, QEvent::Type type, QPoint p, Qt::MouseButtons held) {
  QWidget* vp = v.viewport();
  // Qt reports a move with no causing button; the dragging one shows only in held.
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent ev(type, QPointF(p), QPointF(vp->mapToGlobal(p)), button, held, Qt::NoModifier);
  QApplication::sendEvent(vp, &ev);
}

}  // namespace

TEST(EaselMouse, ADragScrollsThePictureWithThePointerAndSelectsNothing) {
  MainFormFixture f;
  TVizidAdView& easel = f.Easel();
  EXPECT_EQ(easel.MouseInteract(), miScroll);
  // A picture larger than the Easel, every pixel of a row different.
  TIEBitmap picture(3000, 2000, ie24RGB);
  for (int32_t y = 0; y < picture.Height(); ++y) {
    uint8_t* row = picture.GetScanline(y);
    for (int32_t x = 0; x < picture.Width(); ++x) {
      // The column is split over two bytes, so x = 700 gives 188 and 2, and columns 256 apart
      // still differ.
      row[3 * x + 0] = static_cast<uint8_t>(x);
      row[3 * x + 1] = static_cast<uint8_t>(x >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(y);
    }
  }
  f.PutOnEasel(picture);
  easel.SetZoom(100);
  // Starts away from the picture's edges, so the drag has room to scroll.
  easel.SetViewXY(500, 300);
  QApplication::processEvents();
  const QImage before = easel.viewport()->grab().toImage();
  const int64_t viewX = easel.ViewX(), viewY = easel.ViewY();
  const QPoint start(easel.viewport()->width() / 2, easel.viewport()->height() / 2);
  EaselMouseSend(easel, QEvent::MouseButtonPress, start, Qt::LeftButton);
  for (int k = 1; k <= 4; ++k) EaselMouseSend(easel, QEvent::MouseMove, start - QPoint(25 * k, 0), Qt::LeftButton);
  // Released where the last move ended, so the whole drag is 100 pixels.
  EaselMouseSend(easel, QEvent::MouseButtonRelease, start - QPoint(100, 0), Qt::NoButton);
  QApplication::processEvents();
  EXPECT_EQ(easel.ViewX(), viewX + 100);
  EXPECT_EQ(easel.ViewY(), viewY);
  EXPECT_FALSE(easel.Selected());
  // The picture moved 100 pixels left with the pointer.
  const QImage after = easel.viewport()->grab().toImage();
  ASSERT_EQ(after.size(), before.size());
  // Leaves at least 51 columns to compare, so zero differences can't come from an empty loop.
  ASSERT_GT(after.width(), 150);
  int differing = 0;
  for (int y = 10; y < after.height() - 10; y += 7)
    for (int x = 0; x < after.width() - 100; x += 5)
      if (after.pixel(x, y) != before.pixel(x + 100, y)) ++differing;
  EXPECT_EQ(differing, 0);
  // A blank or unmoved view fails here.
  EXPECT_NE(after.pixel(0, 10), before.pixel(0, 10));
}
