// The "Red Eye Reduction" window: the pixel rule as a table; the mask dragged,
// resized and reduced through the real widgets (against Pillow's ellipse);
// masks that reach past small images; the window's own history against a
// model of full copies, and its memory; the navigator's geometry; the ways
// of closing; and a photo reduced end to end, checked by Pillow and ImageMagick.
#include <gtest/gtest.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/RedEyeUnit.h"
#include "core/iebitmap.h"
#include "platform/graphics/bitmap.h"
#include "processing/vizidadproc.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

struct Bgr {
  uint8_t b, g, r;
  bool operator==(const Bgr& o) const { return b == o.b && g == o.g && r == o.r; }
};
std::ostream& operator<<(std::ostream& os, const Bgr& p) {
  return os << "(" << int(p.b) << ", " << int(p.g) << ", " << int(p.r) << ")";
}

Bgr Rule(Bgr p, bool useHue = false, TColor hue = 0) {
  ReduceRedEyePixels(&p.b, 1, useHue, hue);
  return p;
}

TEST(RedEyeRule, Table) {
  static_assert(sizeof(Bgr) == 3);
  const struct {
    Bgr in;
    bool useHue;
    TColor hue;
    Bgr out;
  } cases[] = {
      {{40, 30, 200}, false, 0, {40, 30, 35}},       // 200 / 35 > 1.5
      {{0, 0, 10}, false, 0, {1, 1, 1}},             // zeros count as 1 and stay 1 on a red pixel
      {{0, 7, 9}, false, 0, {1, 7, 4}},              // 9 / 4 > 1.5 with the blue counted as 1
      {{100, 100, 150}, false, 0, {100, 100, 150}},  // exactly 1.5 is not red
      {{0, 0, 0}, false, 0, {0, 0, 0}},              // not red: the guarded zeros are not written
      {{0, 200, 1}, false, 0, {0, 200, 1}},
      {{100, 100, 151}, false, 0, {100, 100, 100}},
      {{40, 31, 53}, false, 0, {40, 31, 53}},        // 53 / 35.5 < 1.5 (real division)
      {{40, 31, 54}, false, 0, {40, 31, 35}},        // 54 / 35.5 > 1.5
      {{40, 30, 200}, true, 0x404080, {50, 40, 56}},  // $404080: R 128, G 64, B 64, each a sixth
      {{100, 100, 150}, true, 0x404080, {100, 100, 150}},  // not red: no tint
      {{240, 10, 255}, true, 0xFFFFFF, {255, 52, 167}},    // the tint stops at 255
  };
  for (const auto& c : cases) EXPECT_EQ(Rule(c.in, c.useHue, c.hue), c.out) << c.in;
  // A row of pixels and a bitmap take the same rule, pixel by pixel.
  TBitmap b(3, 2, pf24bit);
  for (int y = 0; y < 2; ++y) std::memcpy(b.ScanLine(y), y ? "\x28\x1e\xc8\x00\x00\x00\x64\x64\x97" : "\x00\x00\x0a\x64\x64\x96\x00\x07\x09", 9);
  ReduceRedEyePixels(b, false, 0);
  const uint8_t want[2][9] = {{1, 1, 1, 100, 100, 150, 1, 7, 4}, {40, 30, 35, 0, 0, 0, 100, 100, 100}};
  for (int y = 0; y < 2; ++y) EXPECT_EQ(std::memcmp(b.ScanLine(y), want[y], 9), 0) << y;
}

// ---- Fixtures ----

// A 24-bit image of a colour with a red disc (radius r) at (cx, cy).
std::unique_ptr<TIEBitmap> Disc(int32_t w, int32_t h, int32_t cx, int32_t cy, int32_t r) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      const bool in = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
      // Red inside (varied so each pixel tells), gray-green outside.
      row[3 * x + 0] = static_cast<uint8_t>(in ? 20 + (x + y) % 30 : 90 + x % 50);
      row[3 * x + 1] = static_cast<uint8_t>(in ? 30 + (x * 3) % 40 : 120 + y % 60);
      row[3 * x + 2] = static_cast<uint8_t>(in ? 180 + (x * y) % 70 : 100 + (x + y) % 40);
    }
  }
  return b;
}

// Every pixel different and reddish enough that most of them count as red.
std::unique_ptr<TIEBitmap> Reddish(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w; ++x) {
      row[3 * x + 0] = static_cast<uint8_t>(10 + (x * 7 + y * 3) % 60);
      row[3 * x + 1] = static_cast<uint8_t>(5 + (x * 5 + y * 11) % 70);
      row[3 * x + 2] = static_cast<uint8_t>(120 + (x * 13 + y * 17) % 136);
    }
  }
  return b;
}

std::vector<uint8_t> Pixels(const TBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + 3 * b.Width());
  return out;
}
std::vector<uint8_t> Pixels(TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < b.Height(); ++y)
    out.insert(out.end(), b.GetScanline(y), b.GetScanline(y) + 3 * size_t(b.Width()));
  return out;
}

// The window shown (not modal) over an Easel holding a copy of image.
class RedEyeFixture {
public:
  explicit RedEyeFixture(TIEBitmap& image) {
    f.PutOnEasel(image);
    RedEyeForm->show();
    QApplication::processEvents();
  }
  ~RedEyeFixture() {
    if (RedEyeForm->isVisible()) RedEyeForm->done(2);
  }
  TRedEyeForm& D() { return *RedEyeForm; }

  // A point of the visible area as Image1 sees it.
  QPoint At(QPoint visible) { return visible - D().Image1->pos(); }
  // A left-button drag from one point of the visible area to another, in steps.
  void Drag(QPoint from, QPoint to, int steps = 5) {
    QTest::mousePress(D().Image1, Qt::LeftButton, {}, At(from));
    for (int i = 1; i <= steps; ++i) QTest::mouseMove(D().Image1, At(from + (to - from) * i / steps));
    QTest::mouseRelease(D().Image1, Qt::LeftButton, {}, At(to));
  }
  // Drags the mask by its middle so that its box's top left lands on the image point (x, y).
  void MoveMaskTo(int x, int y) {
    const TRedEyeRect m = D().Shape1;
    const QPoint grip(m.X + m.W / 2, m.Y + m.H / 2);
    const QPoint want(x - D().ScrollBox1->horizontalScrollBar()->value() + m.W / 2,
                      y - D().ScrollBox1->verticalScrollBar()->value() + m.H / 2);
    Drag(grip, want);
  }
  void Reduce() { MainFormFixture::Click(D().bt_Reduction); }

  MainFormFixture f;
};

bool InEllipse(int32_t w, int32_t h, int32_t i, int32_t j) {
  int32_t from, to;
  RedEyeEllipseSpan(w, h, j, from, to);
  return i >= from && i < to;
}

// The rows of Pillow's ImageDraw.ellipse((0, 0, w - 1, h - 1)) as strings of 0 and 1.
std::vector<std::string> PillowEllipse(int w, int h) {
  const std::string script =
      "import sys\nfrom PIL import Image, ImageDraw\nw, h = int(sys.argv[1]), int(sys.argv[2])\n"
      "im = Image.new('L', (w, h), 0)\nImageDraw.Draw(im).ellipse((0, 0, w - 1, h - 1), fill=255)\n"
      "for y in range(h): print(''.join('1' if im.getpixel((x, y)) else '0' for x in range(w)))\n";
  std::istringstream rows(CaptureOutput("/usr/bin/python3 -c " + ShellQuote(script) + " " + std::to_string(w) + " " +
                                        std::to_string(h)));
  std::vector<std::string> out;
  for (std::string line; std::getline(rows, line);) out.push_back(line);
  return out;
}

bool HavePillow() { return RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0; }

// True when (i, j) lies on the edge of the Pillow mask: some neighbour (or
// the outside of the box) has the other value.
bool OnPillowEdge(const std::vector<std::string>& m, int i, int j) {
  const int h = int(m.size()), w = int(m[0].size());
  const char here = m[j][i];
  for (int dj = -1; dj <= 1; ++dj)
    for (int di = -1; di <= 1; ++di) {
      const int x = i + di, y = j + dj;
      const char there = x < 0 || y < 0 || x >= w || y >= h ? '0' : m[y][x];
      if (there != here) return true;
    }
  return false;
}

}  // namespace

// ---- The mask through the real widgets ----

TEST(RedEyeForm, ShowControlsAndLook) {
  auto image = Disc(300, 200, 150, 100, 60);
  RedEyeFixture r(*image);
  TRedEyeForm& d = r.D();
  EXPECT_EQ(d.windowTitle(), QStringLiteral("Red Eye Reduction"));
  EXPECT_EQ(d.size(), QSize(763, 503));
  EXPECT_EQ(d.ScrollBox1->size(), QSize(529, 503));
  EXPECT_EQ(d.Panel2->size(), QSize(225, 151));
  // The 65 x 65 mask centred on the image (smaller than the scrolling area,
  // at its top left), the track bars at 65 within 12 .. 100.
  EXPECT_EQ(d.Shape1.W, 65);
  EXPECT_EQ(d.Shape1.H, 65);
  EXPECT_EQ(d.Shape1.X, (300 - 65) / 2);
  EXPECT_EQ(d.Shape1.Y, (200 - 65) / 2);
  // In a grab the mask's middle is on the image's disc (red), not on the
  // pane's background.
  const QImage shot = d.Image1->grab().toImage();
  const QColor middle = shot.pixelColor(d.Shape1.X + d.Shape1.W / 2 - d.Image1->x(),
                                        d.Shape1.Y + d.Shape1.H / 2 - d.Image1->y());
  EXPECT_GT(middle.red(), 2 * middle.green()) << middle.name().toStdString();
  EXPECT_TRUE(d.CheckBox1->isChecked());
  EXPECT_TRUE(d.ViewMask1->isChecked());
  EXPECT_EQ(d.TrackBar1->minimum(), 12);
  EXPECT_EQ(d.TrackBar1->maximum(), 100);
  EXPECT_EQ(d.Label3->text(), QStringLiteral("65"));
  EXPECT_EQ(d.Label5->text(), QStringLiteral("65"));
  // The working image is the Easel's; one snapshot.
  ASSERT_NE(d.Working(), nullptr);
  EXPECT_EQ(Pixels(*d.Working()), Pixels(*image));
  EXPECT_EQ(d.History().Count(), 1);
  EXPECT_EQ(d.History().Name(0), "Image0");
  // The palette: ten colours, black chosen, hints in RGB and hex.
  EXPECT_EQ(d.ColorPaletteItems->buttons().size(), 10);
  EXPECT_EQ(d.ColorPaletteItems->checkedId(), 0);
  EXPECT_EQ(d.SelectedColor(), 0);
  EXPECT_EQ(d.ColorPaletteItems->button(2)->toolTip(), QStringLiteral("RGB(128, 64, 64)\nHex: 804040"));
  EXPECT_EQ(d.ColorPaletteItems->button(8)->toolTip(), QStringLiteral("RGB(166, 202, 240)\nHex: A6CAF0"));
  // The menu's items and keys.
  const struct {
    QAction* a;
    const char* text;
    Qt::Key key;
  } items[] = {{d.Reduction1, "Reduction", Qt::Key_F5},       {d.UndoReduction1, "Undo Reduction", Qt::Key_F6},
               {d.RedoReduction1, "Redo Reduction", Qt::Key_F7}, {d.CenteredMask1, "Centered Mask", Qt::Key_F11},
               {d.ViewMask1, "View Mask", Qt::Key_F12},          {d.Exit1, "Exit", Qt::Key_Escape}};
  for (const auto& i : items) {
    EXPECT_EQ(i.a->text(), QString::fromLatin1(i.text));
    EXPECT_EQ(i.a->shortcut(), QKeySequence(i.key)) << i.text;
  }
  // The lime ellipse is drawn where the mask is: its left-most point and its middle.
  r.MoveMaskTo(100, 60);
  QApplication::processEvents();
  const QImage g = d.Image1->grab().toImage();
  const QPoint tl = QPoint(d.Shape1.X, d.Shape1.Y) - d.Image1->pos();
  EXPECT_EQ(g.pixelColor(tl.x(), tl.y() + 32), QColor(0, 255, 0));
  EXPECT_NE(g.pixelColor(tl.x() + 32, tl.y() + 32), QColor(0, 255, 0));
  EXPECT_NE(g.pixelColor(tl.x(), tl.y()), QColor(0, 255, 0));
  // "View Mask" off hides it and the reduction still works on its place.
  MainFormFixture::Click(d.CheckBox1);
  EXPECT_FALSE(d.ViewMask1->isChecked());
  QApplication::processEvents();
  const QImage hidden = d.Image1->grab().toImage();
  const QPoint c = QPoint(d.Shape1.X, d.Shape1.Y) - d.Image1->pos();
  EXPECT_NE(hidden.pixelColor(c.x(), c.y() + 32), QColor(0, 255, 0));
}

TEST(RedEyeForm, DraggedOverTheDiscAndReduced) {
  if (!HavePillow()) LUMARIS_MISSING() << "Pillow missing";
  auto image = Disc(300, 200, 150, 100, 60);
  const std::vector<uint8_t> original = Pixels(*image);
  for (bool useHue : {false, true}) {
    SCOPED_TRACE(useHue ? "Use Hue with $404080" : "plain");
    RedEyeFixture r(*image);
    TRedEyeForm& d = r.D();
    if (useHue) {
      MainFormFixture::Click(d.CheckBox2);
      MainFormFixture::Click(static_cast<QToolButton*>(d.ColorPaletteItems->button(2)));
      ASSERT_EQ(d.SelectedColor(), 0x404080);
    }
    // The mask's middle over the disc's centre.
    r.MoveMaskTo(150 - 32, 100 - 32);
    const TRedEyeRect box = d.MaskInImage();
    ASSERT_EQ(box.X, 118);
    ASSERT_EQ(box.Y, 68);
    r.Reduce();
    EXPECT_EQ(d.History().Count(), 2);
    const std::vector<uint8_t> now = Pixels(*d.Working());
    const std::vector<std::string> pillow = PillowEllipse(box.W, box.H);
    ASSERT_EQ(int(pillow.size()), box.H);
    int changed = 0;
    for (int32_t y = 0; y < 200; ++y)
      for (int32_t x = 0; x < 300; ++x) {
        const size_t k = (size_t(y) * 300 + x) * 3;
        const Bgr before{original[k], original[k + 1], original[k + 2]};
        const Bgr after{now[k], now[k + 1], now[k + 2]};
        const int i = x - box.X, j = y - box.Y;
        const bool inBox = i >= 0 && j >= 0 && i < box.W && j < box.H;
        if (!inBox || !InEllipse(box.W, box.H, i, j)) {
          ASSERT_EQ(after, before) << x << "," << y;
          continue;
        }
        ASSERT_EQ(after, Rule(before, useHue, 0x404080)) << x << "," << y;
        // Every pixel of the box is red, so the changed pixels are the ellipse.
        ASSERT_FALSE(after == before) << x << "," << y;
        ++changed;
      }
    // Pillow's ellipse agrees but for a one-pixel band along its edge.
    for (int j = 0; j < box.H; ++j)
      for (int i = 0; i < box.W; ++i)
        if (InEllipse(box.W, box.H, i, j) != (pillow[j][i] == '1')) {
          EXPECT_TRUE(OnPillowEdge(pillow, i, j)) << i << "," << j;
        }
    EXPECT_GT(changed, 65 * 65 * 3 / 4);
    // The corners of the box stay.
    for (const QPoint corner : {QPoint(0, 0), QPoint(64, 0), QPoint(0, 64), QPoint(64, 64)})
      EXPECT_FALSE(InEllipse(box.W, box.H, corner.x(), corner.y()));
  }
}

TEST(RedEyeForm, MaskBandsTrackBarsAndLink) {
  auto image = Disc(300, 200, 150, 100, 60);
  RedEyeFixture r(*image);
  TRedEyeForm& d = r.D();
  r.MoveMaskTo(100, 50);
  ASSERT_EQ(d.MaskInImage().X, 100);
  // The right band, dragged far, widens the mask to the image's right edge.
  const TRedEyeRect m = d.Shape1;
  r.Drag(QPoint(m.X + m.W - 2, m.Y + m.H / 2), QPoint(m.X + m.W + 400, m.Y + m.H / 2));
  EXPECT_EQ(d.MaskInImage().X, 100);
  EXPECT_EQ(d.MaskInImage().X + d.MaskInImage().W, 300);
  EXPECT_EQ(d.Shape1.H, 65);
  // The bottom band stops at the image's bottom edge; the top-left corner at its top.
  r.Drag(QPoint(d.Shape1.X + 20, d.Shape1.Y + d.Shape1.H - 1), QPoint(d.Shape1.X + 20, d.Shape1.Y + 600));
  EXPECT_EQ(d.MaskInImage().Y + d.MaskInImage().H, 200);
  r.Drag(QPoint(d.Shape1.X + 1, d.Shape1.Y + 1), QPoint(d.Shape1.X - 500, d.Shape1.Y - 500));
  EXPECT_EQ(d.MaskInImage().X, 0);
  EXPECT_EQ(d.MaskInImage().Y, 0);
  EXPECT_EQ(d.MaskInImage().W, 300);
  EXPECT_EQ(d.MaskInImage().H, 200);
  // Shrinking stops at 12.
  r.Drag(QPoint(d.Shape1.X + d.Shape1.W - 1, d.Shape1.Y + 50), QPoint(d.Shape1.X - 100, d.Shape1.Y + 50));
  EXPECT_EQ(d.Shape1.W, 12);
  // Moving keeps the mask inside the scrolling area, 18 short of its far edges.
  r.Drag(QPoint(d.Shape1.X + 6, d.Shape1.Y + 100), QPoint(d.Shape1.X + 2000, d.Shape1.Y + 2000));
  EXPECT_EQ(d.Shape1.X, 529 - 12 - 18);
  EXPECT_EQ(d.Shape1.Y, 503 - 200 - 18);
  // "&Centered": on the image.
  MainFormFixture::Click(d.bt_Centered);
  EXPECT_EQ(d.Shape1.X, (300 - 12) / 2);
  EXPECT_EQ(d.Shape1.Y, 0);
  // The track bars set the size; "Link" couples them.
  d.TrackBar1->setValue(40);
  EXPECT_EQ(d.Shape1.W, 40);
  EXPECT_EQ(d.Label3->text(), QStringLiteral("40"));
  EXPECT_EQ(d.Shape1.H, 200);
  MainFormFixture::Click(d.EqualCheckBox);
  EXPECT_EQ(d.TrackBar2->value(), 40);
  EXPECT_EQ(d.Shape1.H, 40);
  d.TrackBar2->setValue(90);
  EXPECT_EQ(d.Shape1.W, 90);
  EXPECT_EQ(d.Label3->text(), QStringLiteral("90"));
  // Undo sets the track bars to the mask's size and leaves the mask as it is.
  MainFormFixture::Click(d.bt_UndoRedEye);
  EXPECT_EQ(d.Shape1.W, 90);
  EXPECT_EQ(d.Label5->text(), QStringLiteral("90"));
}

// Masks that reach past the image touch only the image's own pixels (the
// sanitizer build reads and writes nothing outside it).
TEST(RedEyeForm, MaskBeyondSmallImages) {
  {
    SCOPED_TRACE("40 x 30, the mask moved wholly off it");
    auto image = Reddish(40, 30);
    RedEyeFixture r(*image);
    // It starts on the image, over all of it.
    EXPECT_EQ(r.D().MaskInImage().X, 0);
    EXPECT_EQ(r.D().MaskInImage().Y, 0);
    r.MoveMaskTo(200, 100);
    ASSERT_GE(r.D().MaskInImage().X, 40);
    r.Reduce();
    EXPECT_EQ(Pixels(*r.D().Working()), Pixels(*image));
    EXPECT_EQ(r.D().History().Count(), 1);
  }
  {
    SCOPED_TRACE("100 x 80, the mask half off its right and bottom edges");
    auto image = Reddish(100, 80);
    RedEyeFixture r(*image);
    r.MoveMaskTo(100 - 32, 80 - 32);
    const TRedEyeRect box = r.D().MaskInImage();
    ASSERT_EQ(box.X, 68);
    ASSERT_EQ(box.Y, 48);
    r.Reduce();
    EXPECT_EQ(r.D().History().Count(), 2);
    const std::vector<uint8_t> was = Pixels(*image), now = Pixels(*r.D().Working());
    int changed = 0;
    for (int32_t y = 0; y < 80; ++y)
      for (int32_t x = 0; x < 100; ++x) {
        const size_t k = (size_t(y) * 100 + x) * 3;
        const Bgr before{was[k], was[k + 1], was[k + 2]}, after{now[k], now[k + 1], now[k + 2]};
        const int i = x - box.X, j = y - box.Y;
        const bool in = i >= 0 && j >= 0 && InEllipse(box.W, box.H, i, j);
        EXPECT_EQ(after, in ? Rule(before) : before) << x << "," << y;
        changed += !(after == before);
      }
    EXPECT_GT(changed, 100);
  }
}

// ---- History ----

TEST(RedEyeForm, HistoryKeepsTwentyOne) {
  auto image = Reddish(200, 150);
  RedEyeFixture r(*image);
  TRedEyeForm& d = r.D();
  std::vector<std::vector<uint8_t>> taken{Pixels(*d.Working())};
  for (int i = 0; i < 25; ++i) {
    r.MoveMaskTo(5 + 5 * i, 3 + 3 * i);
    r.Reduce();
    taken.push_back(Pixels(*d.Working()));
  }
  EXPECT_EQ(d.History().Count(), 21);
  EXPECT_EQ(d.History().Name(0), "Image20");
  for (int i = 0; i < 30; ++i) MainFormFixture::Click(d.bt_UndoRedEye);
  EXPECT_EQ(d.History().Position(), 20);
  // Twenty steps back from the 25th reduction is the 5th.
  EXPECT_EQ(Pixels(*d.Working()), taken[5]);
  MainFormFixture::Click(d.bt_RedoRedEye);
  EXPECT_EQ(Pixels(*d.Working()), taken[6]);
}

// Drags, scrolls, reductions, undos and redos in a random order: the working
// image always shows what a history of 21 full copies shows.
TEST(RedEyeForm, HistoryMatchesFullCopies) {
  auto image = Reddish(700, 600);
  RedEyeFixture r(*image);
  TRedEyeForm& d = r.D();
  std::vector<std::vector<uint8_t>> model{Pixels(*d.Working())};  // newest first
  size_t position = 0;
  std::mt19937 rng(1234);
  auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE(step);
    const int what = pick(10);
    if (what < 2) {
      r.MoveMaskTo(pick(700) - 30, pick(600) - 30);
    } else if (what < 3) {
      d.ScrollBox1->horizontalScrollBar()->setValue(pick(d.ScrollBox1->horizontalScrollBar()->maximum() + 1));
      d.ScrollBox1->verticalScrollBar()->setValue(pick(d.ScrollBox1->verticalScrollBar()->maximum() + 1));
    } else if (what < 4) {
      d.TrackBar1->setValue(12 + pick(89));
      d.TrackBar2->setValue(12 + pick(89));
    } else if (what < 7) {
      const TRedEyeRect box = d.MaskInImage();
      const bool onImage = box.X < 700 && box.Y < 600 && box.X + box.W > 0 && box.Y + box.H > 0;
      r.Reduce();
      if (onImage) {
        if (model.size() > 20) model.pop_back();
        model.insert(model.begin(), Pixels(*d.Working()));
        position = 0;
      }
    } else if (what < 9) {
      MainFormFixture::Click(d.bt_UndoRedEye);
      position = std::min(position + 1, model.size() - 1);
    } else {
      MainFormFixture::Click(d.bt_RedoRedEye);
      if (position > 0) --position;
    }
    ASSERT_EQ(d.History().Count(), int(model.size()));
    ASSERT_EQ(d.History().Position(), int(position));
    ASSERT_TRUE(Pixels(*d.Working()) == model[position]);
  }
  // The navigator, kept up to date piece by piece, shows what a window opened
  // on the result shows.
  const QImage navigator = d.NavigatorPicture().copy();
  MainFormFixture::Click(d.bt_AcceptText);
  ASSERT_FALSE(d.isVisible());
  d.show();
  QApplication::processEvents();
  EXPECT_EQ(d.NavigatorPicture(), navigator);
}

TEST(RedEyeForm, HistoryMemoryOnALargeImage) {
  auto image = Reddish(6000, 4000);
  RedEyeFixture r(*image);
  TRedEyeForm& d = r.D();
  for (int i = 0; i < 21; ++i) {
    r.MoveMaskTo(10 + 20 * i, 10 + 15 * i);
    r.Reduce();
  }
  EXPECT_EQ(d.History().Count(), 21);
  EXPECT_LT(d.History().Bytes(), 2 * 1024 * 1024);
  // Undone all the way and reduced there: the new step holds only where it
  // differs from the newest snapshot (the 20 masks and the new one).
  for (int i = 0; i < 20; ++i) MainFormFixture::Click(d.bt_UndoRedEye);
  r.MoveMaskTo(3000, 2000);
  r.Reduce();
  EXPECT_LT(d.History().Bytes(), 4 * 1024 * 1024);
}

// ---- The navigator ----

TEST(RedEyeForm, NavigatorFollowsTheScrollBars) {
  const struct {
    int32_t w, h;
  } sizes[] = {{1200, 900}, {1, 2000}, {3000, 40}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s.w << " x " << s.h);
    auto image = Reddish(s.w, s.h);
    RedEyeFixture r(*image);
    TRedEyeForm& d = r.D();
    const TRedEyeRect t = d.Thumb;
    // The thumbnail keeps the proportions inside 225 x 151, centred; no side below 1.
    if (225.0 / 151 > double(s.w) / s.h) {
      EXPECT_EQ(t.H, 151);
      EXPECT_EQ(t.W, std::max(1, int(std::nearbyint(151.0 * s.w / s.h))));
    } else {
      EXPECT_EQ(t.W, 225);
      EXPECT_EQ(t.H, std::max(1, int(std::nearbyint(225.0 * s.h / s.w))));
    }
    EXPECT_EQ(t.X, (225 - t.W) / 2);
    EXPECT_EQ(t.Y, (151 - t.H) / 2);
    EXPECT_EQ(d.NavigatorPicture().size(), QSize(t.W, t.H));
    EXPECT_EQ(d.Shape2.W, std::min(t.W, std::max(1, int(std::nearbyint(511.0 * t.W / s.w)))));
    QScrollBar* hb = d.ScrollBox1->horizontalScrollBar();
    QScrollBar* vb = d.ScrollBox1->verticalScrollBar();
    EXPECT_EQ(hb->maximum(), std::max(0, s.w - d.ScrollBox1->viewport()->width()));
    EXPECT_EQ(vb->maximum(), std::max(0, s.h - d.ScrollBox1->viewport()->height()));
    for (int f : {1, 2, 3}) {
      hb->setValue(hb->maximum() * f / 3);
      vb->setValue(vb->maximum() * f / 3);
      EXPECT_EQ(d.Shape2.X, t.X + int(std::nearbyint(hb->value() / (double(s.w) / t.W))));
      EXPECT_EQ(d.Shape2.Y, t.Y + int(std::nearbyint(vb->value() / (double(s.h) / t.H))));
    }
  }
}

TEST(RedEyeForm, NavigatorDragScrollsAndKeepsTheMask) {
  auto image = Reddish(2400, 1800);
  RedEyeFixture r(*image);
  TRedEyeForm& d = r.D();
  r.MoveMaskTo(100, 120);
  const TRedEyeRect mask = d.Shape1;
  const TRedEyeRect t = d.Thumb, s0 = d.Shape2;
  const QPoint grip(s0.X + s0.W / 2, s0.Y + s0.H / 2);
  // The drag is made of synthetic events, which move no real pointer; where
  // the window holds the pointer back at the edge (under X) it moves the real
  // one. Start the real pointer at the grip (on the screen, away from its
  // edges), so that the two agree and the hold-back shows as a movement of it.
  QCursor::setPos(d.Panel2->mapToGlobal(grip));
  ASSERT_EQ(QCursor::pos(), d.Panel2->mapToGlobal(grip));
  QTest::mousePress(d.Panel2, Qt::LeftButton, {}, grip);
  QTest::mouseMove(d.Panel2, grip + QPoint(30, 20));
  EXPECT_EQ(d.Shape2.X, s0.X + 30);
  EXPECT_EQ(d.Shape2.Y, s0.Y + 20);
  EXPECT_EQ(d.ScrollBox1->horizontalScrollBar()->value(), int(std::trunc(2400.0 / t.W * 30)));
  EXPECT_EQ(d.ScrollBox1->verticalScrollBar()->value(), int(std::trunc(1800.0 / t.H * 20)));
  EXPECT_EQ(d.Shape1.X, mask.X);
  EXPECT_EQ(d.Shape1.Y, mask.Y);
  // Far past the thumbnail's corner it stops at the edge, and turns back at
  // once: the next movement counts from where the pointer is, so five pixels
  // back move the rectangle five pixels. Under X the window holds the pointer
  // back one pixel toward the thumbnail; the synthetic pointer follows it as
  // the real one would.
  const QPoint before = QCursor::pos();
  QTest::mouseMove(d.Panel2, grip + QPoint(900, 900));
  EXPECT_EQ(d.Shape2.X + d.Shape2.W, t.X + t.W);
  EXPECT_EQ(d.Shape2.Y + d.Shape2.H, t.Y + t.H);
  const QPoint held = QCursor::pos() - before;
  EXPECT_EQ(held, QGuiApplication::platformName() == QLatin1String("xcb") ? QPoint(-1, -1) : QPoint(0, 0));
  const QPoint back = grip + QPoint(900, 900) + held - QPoint(5, 0);
  QTest::mouseMove(d.Panel2, back);
  EXPECT_EQ(d.Shape2.X + d.Shape2.W, t.X + t.W - 5);
  EXPECT_EQ(d.Shape2.Y + d.Shape2.H, t.Y + t.H);
  QTest::mouseRelease(d.Panel2, Qt::LeftButton, {}, back);
  EXPECT_EQ(d.Shape1.X, mask.X);
}

// ---- Closing and keys, through the launcher ----

namespace {

// Runs "Red Eye Remove..." with drive acting on the modal window; the window
// is cancelled if drive leaves it open. Answers the window's result.
int RunRedEye(MainFormFixture& f, const std::function<void(TRedEyeForm&)>& drive) {
  return RunEaselTool<TRedEyeForm>(f, &TEaselTools::ShowRedEye, RedEyeForm, "bt_RedEye", [&](TRedEyeForm& d) {
    d.activateWindow();
    static_cast<void>(QTest::qWaitForWindowActive(&d));
    drive(d);
  });
}

void DragMask(TRedEyeForm& d, int x, int y) {
  const TRedEyeRect m = d.Shape1;
  const QPoint from = QPoint(m.X + m.W / 2, m.Y + m.H / 2) - d.Image1->pos();
  const QPoint to = QPoint(x + m.W / 2, y + m.H / 2) - d.Image1->pos() -
                    QPoint(d.ScrollBox1->horizontalScrollBar()->value(), d.ScrollBox1->verticalScrollBar()->value());
  QTest::mousePress(d.Image1, Qt::LeftButton, {}, from);
  QTest::mouseMove(d.Image1, (from + to) / 2);
  QTest::mouseMove(d.Image1, to);
  QTest::mouseRelease(d.Image1, Qt::LeftButton, {}, to);
}

}  // namespace

TEST(RedEyeForm, EveryWayOutButAcceptLeavesTheEasel) {
  MainFormFixture f;
  auto image = Disc(120, 90, 60, 45, 40);
  f.PutOnEasel(*image);
  const uint64_t before = f.EaselChecksum();
  const std::vector<std::pair<const char*, std::function<void(TRedEyeForm&)>>> ways = {
      {"Cancel", [](TRedEyeForm& d) { MainFormFixture::Click(d.bt_Cancel); }},
      {"Esc", [](TRedEyeForm& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"Exit", [](TRedEyeForm& d) { d.Exit1->trigger(); }},
      {"close box", [](TRedEyeForm& d) { d.close(); }},
  };
  for (const auto& [name, close] : ways) {
    SCOPED_TRACE(name);
    bool closed = false;
    const int rc = RunRedEye(f, [&](TRedEyeForm& d) {
      DragMask(d, 28, 13);
      MainFormFixture::Click(d.bt_Reduction);
      EXPECT_EQ(d.History().Count(), 2);
      close(d);
      closed = !d.isVisible();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(f.EaselChecksum(), before);
    EXPECT_EQ(RedEyeForm->Working(), nullptr);
    EXPECT_EQ(RedEyeForm->History().Count(), 0);
  }
  // The keys of the menu: F5 reduces, F6 and F7 undo and redo, F12 toggles
  // the mask, F11 centres it. "Use Hue" and "Link" stay between uses; the
  // colour goes back to black.
  std::vector<uint8_t> reduced;
  RunRedEye(f, [&](TRedEyeForm& d) {
    DragMask(d, 28, 13);
    QTest::keyClick(&d, Qt::Key_F5);
    EXPECT_EQ(d.History().Count(), 2);
    reduced = Pixels(*d.Working());
    QTest::keyClick(&d, Qt::Key_F6);
    EXPECT_EQ(Pixels(*d.Working()), Pixels(*image));
    QTest::keyClick(&d, Qt::Key_F7);
    EXPECT_EQ(Pixels(*d.Working()), reduced);
    QTest::keyClick(&d, Qt::Key_F12);
    EXPECT_FALSE(d.Shape1Visible);
    EXPECT_FALSE(d.CheckBox1->isChecked());
    QTest::keyClick(&d, Qt::Key_F12);
    EXPECT_TRUE(d.Shape1Visible);
    d.Shape1.X = 3;
    QTest::keyClick(&d, Qt::Key_F11);
    EXPECT_EQ(d.Shape1.X, (120 - 65) / 2);
    MainFormFixture::Click(d.CheckBox2);
    MainFormFixture::Click(d.EqualCheckBox);
    MainFormFixture::Click(static_cast<QToolButton*>(d.ColorPaletteItems->button(4)));
    MainFormFixture::Click(d.bt_AcceptText);
  });
  // "Accept" puts the working image on the Easel as one undo step.
  EXPECT_EQ(Pixels(*f.Easel().IEBitmap()), reduced);
  EXPECT_EQ(f.Easel().GetProc()->UndoCount(), 1);
  RunRedEye(f, [](TRedEyeForm& d) {
    EXPECT_TRUE(d.CheckBox2->isChecked());
    EXPECT_TRUE(d.EqualCheckBox->isChecked());
    EXPECT_EQ(d.ColorPaletteItems->checkedId(), 0);
    EXPECT_EQ(d.Shape1.W, 65);
  });
  EXPECT_TRUE(f.Errors.empty());
}

// An Easel image with transparency keeps it when the reduction is accepted.
TEST(RedEyeForm, AcceptKeepsTheAlphaPlane) {
  MainFormFixture f;
  auto image = Disc(100, 80, 50, 40, 30);
  for (int32_t y = 0; y < 80; ++y)
    for (int32_t x = 0; x < 100; ++x) image->SetAlpha(x, y, static_cast<uint8_t>(x + y));
  f.PutOnEasel(*image);
  ASSERT_TRUE(f.Easel().IEBitmap()->HasAlphaChannel());
  RunRedEye(f, [](TRedEyeForm& d) {
    DragMask(d, 18, 8);
    MainFormFixture::Click(d.bt_Reduction);
    MainFormFixture::Click(d.bt_AcceptText);
  });
  TIEBitmap* e = f.Easel().IEBitmap();
  ASSERT_TRUE(e->HasAlphaChannel());
  EXPECT_EQ(e->GetAlpha(7, 9), 16);
  EXPECT_EQ(e->GetAlpha(99, 79), 178);
  EXPECT_NE(Pixels(*e), Pixels(*image));
}

// "Red Eye Remove..." on a photo opened from a file, saved and checked by
// independent tools: outside the ellipse nothing changed, inside it Pillow's
// model of the rule holds (the one-pixel band along the edge may go either way).
TEST(RedEyeForm, EndToEnd) {
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.png");
  if (!HaveTool("compare") || !HaveTool("convert") || !HavePillow()) LUMARIS_MISSING() << "ImageMagick or Pillow missing";
  TempDir dir;
  MainFormFixture f;
  ASSERT_TRUE(f.OpenImage(hopper));
  const std::string before = dir.File("before.png"), after = dir.File("after.png");
  ASSERT_TRUE(f.SaveEasel(before));
  TRedEyeRect box;
  EXPECT_EQ(RunRedEye(f,
                      [&](TRedEyeForm& d) {
                        DragMask(d, 30, 40);
                        box = d.MaskInImage();
                        MainFormFixture::Click(d.bt_Reduction);
                        MainFormFixture::Click(d.bt_AcceptText);
                      }),
            1);
  ASSERT_EQ(box.X, 30);
  ASSERT_EQ(box.Y, 40);
  ASSERT_TRUE(f.SaveEasel(after));
  // Masks made by Pillow: "out" covers everything beyond the ellipse grown by
  // a pixel, "in" the ellipse shrunk by a pixel; the model applies the rule.
  const std::string script = R"PY(
import sys
from PIL import Image, ImageDraw, ImageFilter
before, after, x, y, w, h, folder = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7]), sys.argv[7]
b = Image.open(before).convert('RGB')
ell = Image.new('L', b.size, 0)
ImageDraw.Draw(ell).ellipse((x, y, x + w - 1, y + h - 1), fill=255)
grown = ell.filter(ImageFilter.MaxFilter(3))
shrunk = ell.filter(ImageFilter.MinFilter(3))
def rule(p):
    r, g, bl = p
    g = g or 1
    bl = bl or 1
    if r / ((g + bl) / 2) > 1.5:
        return ((g + bl) // 2, g, bl)
    return p
model = b.copy()
px = model.load()
for j in range(b.size[1]):
    for i in range(b.size[0]):
        if ell.getpixel((i, j)) or grown.getpixel((i, j)):
            px[i, j] = rule(px[i, j])
black = Image.new('RGB', b.size, 0)
a = Image.open(after).convert('RGB')
outside = Image.composite(black, b, grown)
Image.composite(black, a, grown).save(folder + '/after_out.png')
outside.save(folder + '/before_out.png')
Image.composite(a, black, shrunk).save(folder + '/after_in.png')
Image.composite(model, black, shrunk).save(folder + '/model_in.png')
# The band: each pixel is either untouched or reduced.
bad = 0
for j in range(b.size[1]):
    for i in range(b.size[0]):
        if grown.getpixel((i, j)) and not shrunk.getpixel((i, j)):
            q = a.getpixel((i, j))
            if q != b.getpixel((i, j)) and q != rule(b.getpixel((i, j))):
                bad += 1
print(bad)
)PY";
  WriteFileBytes(dir.File("model.py"), script);
  const std::string bad = TrimLineEnds(CaptureOutput(
      "/usr/bin/python3 " + ShellQuote(dir.File("model.py")) + " " + ShellQuote(before) + " " + ShellQuote(after) +
      " " + std::to_string(box.X) + " " + std::to_string(box.Y) + " " + std::to_string(box.W) + " " +
      std::to_string(box.H) + " " + ShellQuote(dir.Path())));
  EXPECT_EQ(bad, "0");
  auto ae = [&](const char* a, const char* b) {
    return TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(dir.File(a)) + " " + ShellQuote(dir.File(b)) +
                                      " null: 2>&1"));
  };
  EXPECT_EQ(ae("after_out.png", "before_out.png"), "0");
  EXPECT_EQ(ae("after_in.png", "model_in.png"), "0");
  // The reduction did something on this photo.
  EXPECT_NE(TrimLineEnds(CaptureOutput("compare -metric AE " + ShellQuote(before) + " " + ShellQuote(after) +
                                       " null: 2>&1")),
            "0");
  EXPECT_TRUE(f.Errors.empty());
}
