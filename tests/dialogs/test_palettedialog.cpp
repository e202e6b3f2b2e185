/*
 * Checks a palette dialog that draws colours as a grid of 32 cells per row, 16 pixels apart, and
 * picks one by mouse. Synthetic mouse events go straight to the dialog, so the selected index can
 * be read right after each move. Hovering sets the selection and a click accepts it, so a move has
 * to come before the click. The last test runs the dialog through Execute and drives it from a
 * timer.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <vector>

#include "dialogs/iepalettedialog.h"

namespace {
// Blue equals the index, so no two entries match while count stays within 256; red alone repeats
// for neighbours, as i / 2 does.
std::vector<TRGB> MakePalette(int count) {
  std::vector<TRGB> p(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    p[static_cast<size_t>(i)].b = static_cast<uint8_t>(i);
    p[static_cast<size_t>(i)].g = static_cast<uint8_t>(255 - i);
    p[static_cast<size_t>(i)].r = static_cast<uint8_t>(i / 2);
  }
  return p;
}

void MoveTo(QWidget& w, int x, int y) {
  QMouseEvent e(QEvent::MouseMove, QPointF(x, y), w.mapToGlobal(QPointF(x, y)), Qt::NoButton, Qt::NoButton,
                Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

void ClickAt(QWidget& w, int x, int y) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(x, y), w.mapToGlobal(QPointF(x, y)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(x, y), w.mapToGlobal(QPointF(x, y)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &release);
}
}  // namespace

TEST(TVizidAdPaletteDialog, FormAndLayout) {
  TVizidAdPaletteDialog d;
  EXPECT_EQ(d.windowTitle(), "Palette");
  EXPECT_EQ(d.size(), QSize(520, 199));
  EXPECT_EQ(d.CancelButton->text(), "&Cancel");
  EXPECT_EQ(d.CancelButton->pos(), QPoint(4, 136));
  EXPECT_EQ(d.SelectedIndex(), -1);

  const auto pal = MakePalette(256);
  d.SetPalette(pal.data(), 256);
  // 256 colours fill 8 rows of 32 cells, each a colour inside a one-pixel frame.
  const QImage img = d.grab().toImage();
  for (const int i : {0, 31, 32, 200, 255}) {
    // The frame's top-left pixel: index 200 is column 8, row 6, giving x = 129 and y = 97. Seven
    // pixels further in lies the colour itself.
    const int x = 16 * (i % 32) + 1, y = 16 * (i / 32) + 1;
    const TRGB& c = pal[static_cast<size_t>(i)];
    EXPECT_EQ(img.pixelColor(x + 7, y + 7), QColor(c.r, c.g, c.b)) << i;
    EXPECT_EQ(img.pixelColor(x, y), QColor(Qt::white)) << i;
  }
  EXPECT_EQ(d.CellAt(16 * 31 + 8, 16 * 7 + 8), 255);
  EXPECT_EQ(d.CellAt(8, 16 * 8 + 8), -1);  // no ninth row
  // Below the eighth row and right of the 32nd column lies the form's background.
  EXPECT_EQ(img.pixelColor(300, 16 * 8 + 8), img.pixelColor(518, 5));
  // Row 7, column 18 is entry 242, a filled cell, which shows that the background match above is
  // no accident.
  EXPECT_NE(img.pixelColor(300, 16 * 7 + 8), img.pixelColor(518, 5));
}

TEST(TVizidAdPaletteDialog, HoverSelectsAndTheSelectionIsOutlined) {
  TVizidAdPaletteDialog d;
  const auto pal = MakePalette(256);
  d.SetPalette(pal.data(), 256);
  MoveTo(d, 16 * 5 + 8, 16 * 2 + 8);
  // Row 2, column 5: 2 * 32 + 5 = 69.
  EXPECT_EQ(d.SelectedIndex(), 69);
  const QImage img = d.grab().toImage();
  EXPECT_EQ(img.pixelColor(16 * 5 + 1, 16 * 2 + 1), QColor(Qt::black));
  // Right of the 32nd column is no cell, not the next row's first.
  MoveTo(d, 515, 8);
  // x = 515 gives column 32, which unchecked would select index 32.
  EXPECT_EQ(d.SelectedIndex(), 69);
}

TEST(TVizidAdPaletteDialog, HoverPastAShortPaletteChangesNothing) {
  TVizidAdPaletteDialog d;
  const auto pal = MakePalette(20);
  d.SetPalette(pal.data(), 20);
  MoveTo(d, 16 * 3 + 8, 8);
  EXPECT_EQ(d.SelectedIndex(), 3);
  // These points would be entries 25, 32 and 223, all beyond the 20 loaded.
  for (const auto& pt : {QPoint(16 * 25 + 8, 8), QPoint(8, 16 + 8), QPoint(500, 100)}) {
    MoveTo(d, pt.x(), pt.y());
    EXPECT_EQ(d.SelectedIndex(), 3);
  }
}

TEST(TVizidAdPaletteDialog, AClickReturnsTheHoveredColour) {
  const auto pal = MakePalette(256);
  {
    TVizidAdPaletteDialog d;
    d.SetPalette(pal.data(), 256);
    // Queued before Execute, because that call returns only once the dialog has ended.
    QTimer::singleShot(0, &d, [&d] {
      ClickAt(d, 300, 180);  // nothing selected yet: a click does nothing
      MoveTo(d, 16 * 10 + 4, 16 * 3 + 4);
      ClickAt(d, 16 * 10 + 4, 16 * 3 + 4);
    });
    EXPECT_TRUE(d.Execute());
    const TRGB& c = pal[3 * 32 + 10];
    EXPECT_EQ(d.ChosenColor, RGB(c.r, c.g, c.b));
  }
  {
    TVizidAdPaletteDialog d;
    d.SetPalette(pal.data(), 256);
    d.CancelButton->setText("&Annulla");
    QTimer::singleShot(0, &d, [&d] { d.CancelButton->click(); });
    EXPECT_FALSE(d.Execute());
  }
}
