// The thumbnail view's layout, scrolling and painting: cell positions and hit
// tests, the scroll steps, pixels of painted cells, caption shortening, far
// images dropped while their cached thumbnails keep painting, and reading in paint.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <functional>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "platform/base/threads.h"
#include "processing/ieresample.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "tests/views/shown_view.h"

namespace test_mview_paint {

namespace {

// A view whose client area is exactly its size (no frame, no bars).
std::unique_ptr<TVizidAdMView> BareView(int w, int h, int items) {
  auto v = std::make_unique<TVizidAdMView>();
  // Every cell is read during the paint (background reads have tests of their own).
  v->ThreadPoolSize = 0;
  v->SetBorderStyle(bsNone);
  v->SetScrollBars(ssNone);
  v->resize(w, h);
  v->LockPaint();
  for (int i = 0; i < items; ++i) v->InsertImage(i);
  v->UnlockPaint();
  return v;
}

std::unique_ptr<TBitmap> PaintToBitmap(TVizidAdMView& v) {
  auto b = std::make_unique<TBitmap>();
  b->SetPixelFormat(pf24bit);
  b->SetSize(v.width(), v.height());
  v.PaintThumbnails(*b);
  return b;
}

TColor At(TBitmap& b, int x, int y) {
  const uint8_t* p = b.ScanLine(y) + 3 * x;
  return TColor(p[2]) | TColor(p[1]) << 8 | TColor(p[0]) << 16;
}

}  // namespace

TEST(MViewLayout, CellsAndHits) {
  auto v = BareView(400, 300, 10);
  EXPECT_EQ(v->ContentWidth(), 1044);
  EXPECT_EQ(v->ContentHeight(), 108);
  const int32_t xs[] = {4, 108, 212};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v->GetImageCol(i), i);
    EXPECT_EQ(v->GetImageRow(i), 0);
  }
  // Hits: a cell's first and last pixel rows and columns hit it, the gaps nothing.
  struct Hit {
    int x, y, want;
  };
  const Hit hits[] = {{xs[0], 4, 0},  {xs[0] + 99, 103, 0}, {xs[0] + 100, 50, -1}, {xs[1] - 1, 50, -1},
                      {xs[1], 50, 1}, {xs[2] + 50, 104, -1}, {2, 50, -1},          {50, 2, -1}};
  for (const Hit& h : hits) EXPECT_EQ(v->ImageAtPos(h.x, h.y), h.want) << h.x << "," << h.y;

  // As many columns as fit: (250 - 4) div 104 = 2, and at least one on a narrow client.
  struct Grid {
    int width, gridWidth, item, wantRow, wantCol;
  };
  const Grid grids[] = {{250, -1, 2, 1, 0}, {250, -1, 3, 1, 1}, {50, -1, 1, 1, 0}, {400, 3, 4, 1, 1}, {400, 3, 9, 3, 0}};
  for (const Grid& g : grids) {
    auto gv = BareView(g.width, 300, 10);
    gv->SetGridWidth(g.gridWidth);
    EXPECT_EQ(gv->GetImageRow(g.item), g.wantRow) << g.width << " " << g.gridWidth;
    EXPECT_EQ(gv->GetImageCol(g.item), g.wantCol) << g.width << " " << g.gridWidth;
  }
  auto hv = BareView(400, 300, 10);
  hv->SetGridWidth(3);
  EXPECT_EQ(hv->ImageAtPos(4 + 104 + 10, 4 + 104 * 2 + 10), 7);
  EXPECT_EQ(hv->ImageAtGridPos(2, 1), 7);
  // One at a time: every item at (0, 0).
  hv->SetDisplayMode(mdSingle);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hv->GetImageRow(i) + hv->GetImageCol(i), 0);
  EXPECT_EQ(hv->ImageAtPos(50, 50), 0);
}

TEST(MViewLayout, ScrollingAHundredThousandItems) {
  TVizidAdMView v;
  v.SetBorderStyle(bsNone);
  v.resize(340, 300);
  v.SetGridWidth(3);
  v.LockPaint();
  for (int i = 0; i < 100000; ++i) v.InsertImage(i);
  v.UnlockPaint();
  int viewChanges = 0;
  v.OnViewChange = [&](TObject*, int32_t change) {
    EXPECT_EQ(change, 0);
    ++viewChanges;
  };
  QScrollBar* bar = v.verticalScrollBar();
  ASSERT_EQ(v.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(bar->maximum(), 65535);
  // Calls move the origin without events.
  v.SetViewY(1000);
  EXPECT_EQ(v.ViewY(), 1000);
  EXPECT_EQ(viewChanges, 0);
  // The bar's end shows the last row.
  bar->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(v.ViewY(), v.GetMaxViewXY().y());
  EXPECT_EQ(v.ImageVisibility(99999), 2);
  EXPECT_EQ(viewChanges, 1);
  // Line and page steps: the defaults, then the settings.
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(v.ViewY(), 104);
  bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  const int client = v.contentsRect().height() - v.horizontalScrollBar()->sizeHint().height() *
                                                     (v.horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(v.ViewY(), 104 + client);
  v.VScrollBarParams.LineSize = 10;
  v.VScrollBarParams.PageSize = 33;
  bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  EXPECT_EQ(v.ViewY(), 104 + client - 43);
  EXPECT_EQ(viewChanges, 6);
  // The wheel: four quarter notches make one step up.
  v.SetViewY(1000);
  for (int i = 0; i < 4; ++i) {
    QWheelEvent e(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 30), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(v.viewport(), &e);
    EXPECT_EQ(v.ViewY(), i < 3 ? 1000 : 1000 - 104);
  }
  EXPECT_EQ(viewChanges, 7);
}

TEST(MViewPaint, CellPixels) {
  auto v = BareView(300, 200, 2);
  v->SetStyle(iemsFlat);
  v->SetThumbnailDisplayFilter(rfNone);
  v->SetEnlargeSmallImages(false);
  v->ThumbnailsBackground = 0x00FF00;
  v->SelectionAntialiased = false;
  TIEBitmap img(40, 30, ie24RGB);
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) img.SetPixelRGB(x, y, TRGB{uint8_t(x * 6), uint8_t(y * 8), 77});
  v->SetIEBitmap(0, &img);
  v->SetSelectedImage(1);
  auto bp = PaintToBitmap(*v);
  TBitmap& b = *bp;
  // The image, pixel-exact and centred in cell 0 at (4, 4).
  const int ix = 4 + (100 - 40) / 2, iy = 4 + (100 - 30) / 2;
  for (int32_t y = 0; y < 30; y += 7)
    for (int32_t x = 0; x < 40; x += 9) {
      const TRGB p = img.GetPixelRGB(x, y);
      EXPECT_EQ(At(b, ix + x, iy + y), TColor(p.r) | TColor(p.g) << 8 | TColor(p.b) << 16) << x << "," << y;
    }
  EXPECT_EQ(At(b, ix - 1, iy), 0x00FF00u);  // the cell's fill around it
  // The selection frame of cell 1 (unfocused: width 1) just outside the cell.
  const int cx = 108;
  EXPECT_EQ(At(b, cx - 1, 50), v->SelectionColor);
  EXPECT_NE(At(b, cx - 2, 50), v->SelectionColor);
  EXPECT_EQ(At(b, cx + 100, 50), v->SelectionColor);
  EXPECT_NE(At(b, cx, 50), v->SelectionColor);
  // Width 2 when the view has the focus.
  v->show();
  v->activateWindow();
  v->setFocus();
  QApplication::processEvents();
  if (v->hasFocus()) {
    auto fp = PaintToBitmap(*v);
  TBitmap& f = *fp;
    EXPECT_EQ(At(f, cx - 2, 50), v->SelectionColor);
    EXPECT_NE(At(f, cx - 3, 50), v->SelectionColor);
  }
  v->hide();

  // 3-D frames: the image sunken (gray top-left, white bottom-right), the cell raised.
  v->SetStyle(iemsACD);
  v->GetImageTopText(0)->SetCaption("top");
  auto ap = PaintToBitmap(*v);
  TBitmap& a = *ap;
  const int32_t upper = v->UpperGap();
  const int aiy = 4 + upper + (100 - v->BottomGap() - upper - 30) / 2;
  EXPECT_EQ(At(a, ix, aiy + 10), 0x808080u);
  EXPECT_EQ(At(a, ix + 39, aiy + 10), 0xFFFFFFu);
  EXPECT_EQ(At(a, ix + 10, aiy), 0x808080u);
  EXPECT_EQ(At(a, ix + 10, aiy + 29), 0xFFFFFFu);
  EXPECT_EQ(At(a, 4, 60), 0xFFFFFFu);
  EXPECT_EQ(At(a, 103, 60), 0x000000u);
  // The internal border follows the image rectangle.
  v->SetStyle(iemsFlat);
  v->ThumbnailsInternalBorder = true;
  v->ThumbnailsInternalBorderColor = 0x0000FF;
  v->Update();
  auto ibp = PaintToBitmap(*v);
  TBitmap& ib = *ibp;
  EXPECT_EQ(At(ib, ix, aiy + 10), 0x0000FFu);
  EXPECT_EQ(At(ib, ix + 39, aiy + 10), 0x0000FFu);

  // A grab of the widget shows the same pixels.
  v->ThumbnailsInternalBorder = false;
  v->SetStyle(iemsFlat);
  v->GetImageTopText(0)->SetCaption("");
  v->SetUpperGap(0);
  const QImage g = GrabInWidgetPixels(*v->viewport());
  auto againp = PaintToBitmap(*v);
  TBitmap& again = *againp;
  for (int y : {iy, iy + 15})
    for (int x : {ix, ix + 20})
      EXPECT_EQ(ColorToRGB(At(again, x, y)),
                TColor(qRed(g.pixel(x, y))) | TColor(qGreen(g.pixel(x, y))) << 8 | TColor(qBlue(g.pixel(x, y))) << 16);
}

TEST(MViewPaint, CaptionShortening) {
  TBitmap b;
  b.SetPixelFormat(pf24bit);
  b.SetSize(4, 4);
  TCanvas& c = b.Canvas();
  c.Font.Height = -12;
  const std::string ten = "abcdefghij";
  // The shortened captions, longest first: the first candidate that fits.
  std::vector<std::string> atEnd{ten}, atStart{ten};
  for (int k = 1; k <= 8; ++k) atEnd.push_back(ten.substr(0, 10 - k - 1) + "...");
  for (int k = 1; k <= 9; ++k) atStart.push_back("..." + ten.substr(k));
  for (int width = 0; width <= c.TextWidth(ten) + 2; width += 3) {
    auto expect = [&](const std::vector<std::string>& seq) {
      for (const auto& s : seq)
        if (c.TextWidth(s) <= width) return s;
      return seq.back();
    };
    EXPECT_EQ(IEShortenCaption(c, ten, width, false), expect(atEnd)) << width;
    EXPECT_EQ(IEShortenCaption(c, ten, width, true), expect(atStart)) << width;
  }
  // Characters are never split, and a 1-pixel cell keeps a non-empty piece.
  const std::string wide = "éa日本b日本é";
  for (int width = 1; width < c.TextWidth(wide); width += 2)
    for (bool start : {false, true}) {
      const std::string s = IEShortenCaption(c, wide, width, start);
      EXPECT_EQ(QString::fromUtf8(s.c_str()).toUtf8().toStdString(), s);
      EXPECT_GT(s.size(), 3u);
      EXPECT_NE(s.find("..."), std::string::npos);
    }
}

TEST(MViewPaint, FarImagesDropWhileCachedThumbnailsPaint) {
  TempDir dir;
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  ASSERT_EQ(RunTool("convert -size 30x20 gradient:red-blue " + dir.File("a.bmp")), 0);
  auto v = BareView(230, 120, 0);
  v->KeepLoadedDistance = 1;
  v->LockPaint();
  for (int i = 0; i < 12; ++i) {
    v->InsertImage(i);
    v->SetImageFileName(i, dir.File("a.bmp"));
  }
  v->UnlockPaint();
  auto firstp = PaintToBitmap(*v);
  TBitmap& first = *firstp;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(v->HasStoredImage(i)) << i;
  EXPECT_FALSE(v->HasStoredImage(5));
  // Item 1 is edited by a caller: it never leaves memory.
  TIEBitmap edited(5, 5, ie24RGB);
  v->SetIEBitmap(1, &edited);
  PaintToBitmap(*v);
  v->SetViewX(v->GetMaxViewXY().x());
  PaintToBitmap(*v);
  EXPECT_FALSE(v->HasStoredImage(0));
  EXPECT_TRUE(v->HasCachedThumbnail(0));
  EXPECT_TRUE(v->HasStoredImage(1));
  v->SetViewX(0);
  auto backp = PaintToBitmap(*v);
  TBitmap& back = *backp;
  EXPECT_FALSE(v->HasStoredImage(0));  // drawn from the cache, not read again
  EXPECT_EQ(At(back, 4 + 35 + 5, 4 + 40 + 5), At(first, 4 + 35 + 5, 4 + 40 + 5));
  EXPECT_EQ(At(back, 4 + 50, 4 + 50), At(first, 4 + 50, 4 + 50));
  // The captions' switch set to what it is changes no cell: the cache stays
  // and nothing is laid out again. Switched, the cells change.
  const int32_t updates = v->UpdateViewCount();
  v->SetShowText(v->ShowText());
  EXPECT_TRUE(v->HasCachedThumbnail(0));
  EXPECT_EQ(v->UpdateViewCount(), updates);
  v->SetShowText(!v->ShowText());
  EXPECT_FALSE(v->HasCachedThumbnail(0));
  EXPECT_GT(v->UpdateViewCount(), updates);
  PaintToBitmap(*v);
  EXPECT_TRUE(v->HasCachedThumbnail(0));
  // A new cell size drops the cache.
  v->SetThumbWidth(90);
  EXPECT_FALSE(v->HasCachedThumbnail(0));
}

// The widget's paint makes thumbnails from stored images up to a share of
// pixels, the first one whatever its size, and leaves the other cells to the
// paints that follow; those come by themselves and draw every cell as a
// paint into a bitmap (which draws every cell at once) does. The thumbnails
// are resampled on the painting thread alone. The share counts what a cell
// costs: large images, and small ones in large cells with a soft shadow.
TEST(MViewPaint, ManyNewCellsTakeSeveralPaints) {
  struct Case {
    const char* name;
    int32_t imageWidth, imageHeight, cell, view;
    bool shadow;
  };
  // 500 x 400: a fifth of a megapixel each. 1 x 1 enlarged to a shadowed
  // 180 x 180 cell.
  for (const Case& c :
       {Case{"large images", 500, 400, 100, 800, false}, Case{"1 x 1 in shadowed cells", 1, 1, 180, 1200, true}}) {
    SCOPED_TRACE(c.name);
    auto v = BareView(c.view, c.view, 0);
    v->SetThumbWidth(c.cell);
    v->SetThumbHeight(c.cell);
    v->SetEnlargeSmallImages(true);
    v->SoftShadow.Enabled = c.shadow;
    v->LockPaint();
    constexpr int kItems = 12;
    for (int i = 0; i < kItems; ++i) {
      v->InsertImage(i);
      TIEBitmap image(c.imageWidth, c.imageHeight, ie24RGB);
      for (int32_t y = 0; y < image.Height(); ++y) {
        uint8_t* row = image.GetScanline(y);
        for (int32_t x = 0; x < image.Width(); ++x) {
          row[3 * x] = static_cast<uint8_t>(x * 3 + i * 20);
          row[3 * x + 1] = static_cast<uint8_t>(y + i * 7);
          row[3 * x + 2] = static_cast<uint8_t>(i * 19);
        }
      }
      v->SetIEBitmap(i, &image);
    }
    v->UnlockPaint();
    ASSERT_EQ(v->ImageCount(), kItems);
    auto cached = [&] {
      int n = 0;
      for (int i = 0; i < kItems; ++i) n += v->HasCachedThumbnail(i) ? 1 : 0;
      return n;
    };
    // Shown with its paint locked (it paints nothing), then one paint.
    v->LockPaint();
    v->show();
    QApplication::processEvents();
    v->UnlockPaintNoRefresh();
    int visible = 0;
    for (int i = 0; i < kItems; ++i) visible += v->IsImageVisible(i) ? 1 : 0;
    ASSERT_GE(visible, 6);
    ASSERT_EQ(cached(), 0);
    const int32_t threads = IEResampleThreadCount.exchange(4);
    int alone = 0, drawn = 0;
    v->OnBeforeImageDraw = [&](TObject*, int32_t, int32_t, int32_t, TCanvas*) {
      ++drawn;
      if (IEResampleThreads() == 1) ++alone;
    };
    v->viewport()->repaint();
    const int first = cached();
    EXPECT_GE(first, 1);
    EXPECT_LT(first, visible) << "one paint made every thumbnail";
    EXPECT_GT(drawn, 0);
    EXPECT_EQ(alone, drawn) << "the paint's thumbnails were resampled on other threads";
    for (int round = 0; round < 200 && cached() < visible; ++round) QApplication::processEvents();
    EXPECT_EQ(cached(), visible);
    IEResampleThreadCount = threads;
    v->OnBeforeImageDraw = nullptr;
    QApplication::processEvents();
    const QImage shown = v->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Where nothing is cached, each paint makes every cell (one left for the
    // next paint would never be reached): one grab shows them all, as the
    // paints above did between them.
    v->ThumbnailCaching = false;
    for (int i = 0; i < kItems; ++i) v->ReleaseCachedThumbnail(i);
    const QImage once = v->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(cached(), 0);
    ASSERT_EQ(once.size(), shown.size());
    int differ = 0;
    for (int y = 0; y < once.height(); ++y)
      for (int x = 0; x < once.width(); ++x) differ += once.pixel(x, y) != shown.pixel(x, y) ? 1 : 0;
    EXPECT_EQ(differ, 0);
  }
}

TEST(MViewPaint, ReadingInPaint) {
  TempDir dir;
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  ASSERT_EQ(RunTool("convert -size 30x20 xc:red " + dir.File("ok.bmp") + " && head -c 40 " + dir.File("ok.bmp") +
                    " > " + dir.File("bad.bmp")),
            0);
  auto v = BareView(600, 120, 0);
  v->UseShellIcons = false;
  v->LockPaint();
  for (int i = 0; i < 5; ++i) {
    v->InsertImage(i);
    v->SetImageFileName(i, dir.File(i == 2 ? "bad.bmp" : "ok.bmp"));
  }
  v->UnlockPaint();
  int all = 0;
  v->OnAllDisplayed = [&](TObject*) { ++all; };
  PaintToBitmap(*v);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(v->HasStoredImage(i));
  EXPECT_TRUE(v->IsImageCorrupted(2));
  PaintToBitmap(*v);
  EXPECT_EQ(all, 1);

  // With RemoveCorrupted the bad item goes right after the paint, its callbacks outside painting.
  // On the screen first (under a window manager a round trip after show()),
  // so that the repaint below paints; the items come after, unread.
  auto w = BareView(600, 120, 0);
  w->UseShellIcons = false;
  w->RemoveCorrupted = true;
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->LockPaint();
  for (int i = 0; i < 5; ++i) {
    w->InsertImage(i);
    w->SetImageFileName(i, dir.File(i == 2 ? "bad.bmp" : "ok.bmp"));
  }
  w->UnlockPaint();
  bool inPaint = false;
  int deletions = 0;
  w->RegisterBitmapChangeEvent([&](TObject*, bool) {
    if (w->GetChangeKind() == iecDelete) {
      ++deletions;
      EXPECT_FALSE(inPaint);
      EXPECT_TRUE(IsGuiThread());
    }
  });
  inPaint = true;
  w->viewport()->repaint();
  inPaint = false;
  EXPECT_EQ(w->ImageCount(), 5);
  for (int round = 0; round < 10 && w->ImageCount() == 5; ++round) QApplication::processEvents();
  EXPECT_EQ(w->ImageCount(), 4);
  EXPECT_EQ(deletions, 1);
  w->hide();

  // A paint-locked view neither lays out nor paints; unlocking updates it.
  auto l = BareView(400, 120, 3);
  const int before = l->UpdateViewCount();
  l->LockPaint();
  l->InsertImage(3);
  l->SetGridWidth(2);
  EXPECT_EQ(l->UpdateViewCount(), before);
  EXPECT_EQ(l->GetImageRow(2), 0);
  l->UnlockPaint();
  EXPECT_GT(l->UpdateViewCount(), before);
  EXPECT_EQ(l->GetImageRow(2), 1);
}

// ---------------------------------------------------------------------------
// The transition player

TEST(MViewTransitions, ThePlayerComesWithTheViewAndForwardsItsEvents) {
  auto v = BareView(80, 60, 0);
  TIETransitionEffects* p = v->TransitionEffects();
  ASSERT_NE(p, nullptr);  // before any event is set
  EXPECT_FALSE(v->OnTransitionStep());
  EXPECT_EQ(v->TransitionEffect, iettNone);
  EXPECT_EQ(v->TransitionDuration, 1000);
  std::vector<int32_t> steps;
  int stops = 0, paints = 0;
  v->SetOnTransitionStep([&](TObject*, int32_t step) { steps.push_back(step); });
  v->SetOnTransitionStop([&](TObject*) { ++stops; });
  v->SetOnTransitionPaint([&](TObject*, TBitmap*, TIETransitionEffects*, int32_t) { ++paints; });
  // The view's events are the player's.
  EXPECT_TRUE(p->OnTransitionStep);
  EXPECT_TRUE(p->OnTransitionStop);
  EXPECT_TRUE(p->OnTransitionPaint);
  EXPECT_TRUE(v->OnTransitionStop());
  EXPECT_EQ(v->TransitionEffects(), p);

  uint32_t now = 0;
  p->TickCount = [&] { return now; };
  TIEBitmap s, t;
  s.Allocate(40, 30, ie24RGB);
  s.Fill(static_cast<double>(RGB(255, 0, 0)));
  t.Allocate(40, 30, ie24RGB);
  t.Fill(static_cast<double>(RGB(0, 0, 255)));
  ASSERT_TRUE(p->Run(&s, &t, iettCrossDissolve));
  EXPECT_EQ(v->PaintLockCount(), 1);
  p->TimerStep();
  now = 500;
  p->TimerStep();
  now = 5000;
  p->TimerStep();
  EXPECT_FALSE(p->Running);
  EXPECT_EQ(v->PaintLockCount(), 0);
  EXPECT_EQ(stops, 1);
  EXPECT_GE(steps.size(), 2u);
  EXPECT_GE(paints, 2);

  // A view freed during a run takes its player with it.
  ASSERT_TRUE(p->Run(&s, &t, iettCrossDissolve));
  v.reset();
}

TEST(MViewPaint, RoundedCornersAndSoftShadowInAGrab) {
  auto v = BareView(200, 120, 1);
  v->SetStyle(iemsFlat);
  v->SetThumbnailDisplayFilter(rfNone);
  v->SetEnlargeSmallImages(false);
  v->ThumbnailsBackground = 0xFFFFFF;
  v->EnableAlphaChannel = true;
  TIEBitmap img(80, 60, ie24RGB);
  for (int32_t y = 0; y < 60; ++y)
    for (int32_t x = 0; x < 80; ++x) img.SetPixelRGB(x, y, TRGB{0, 0, 255});  // red
  v->SetIEBitmap(0, &img);
  const int32_t upper = v->UpperGap();
  const int ix = 4 + (100 - 80) / 2, iy = 4 + upper + (100 - v->BottomGap() - upper - 60) / 2;
  auto grab = [&] {
    v->UpdateView(true);  // thumbnails made again with the new decoration
    return GrabInWidgetPixels(*v->viewport());
  };
  auto isRed = [](QRgb p) { return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60; };
  auto isWhite = [](QRgb p) { return qRed(p) == 255 && qGreen(p) == 255 && qBlue(p) == 255; };

  // Plain: the image reaches its corners.
  QImage g = grab();
  EXPECT_TRUE(isRed(g.pixel(ix, iy)));
  EXPECT_TRUE(isRed(g.pixel(ix + 79, iy + 59)));

  // Corners of radius 100 / 4: the cell's fill shows through them, the
  // middle of each edge stays the image.
  v->ThumbnailCornerDivisor = 4;
  g = grab();
  for (auto [x, y] : {std::pair{ix, iy}, {ix + 79, iy}, {ix, iy + 59}, {ix + 79, iy + 59}, {ix + 3, iy + 3}})
    EXPECT_TRUE(isWhite(g.pixel(x, y))) << x << "," << y;
  for (auto [x, y] : {std::pair{ix + 40, iy}, {ix, iy + 30}, {ix + 79, iy + 30}, {ix + 40, iy + 59}})
    EXPECT_TRUE(isRed(g.pixel(x, y))) << x << "," << y;

  // A soft black shadow: the image shrinks inside its m x o box, and gray
  // pixels darker than the fill lie mostly below and right of it.
  v->SoftShadow.Enabled = true;
  g = grab();
  EXPECT_TRUE(isRed(g.pixel(ix + 40, iy + 30)));
  EXPECT_TRUE(isWhite(g.pixel(ix + 1, iy + 1)));
  int shadowBelowRight = 0, shadowAboveLeft = 0;
  for (int y = iy; y < iy + 60; ++y)
    for (int x = ix; x < ix + 80; ++x) {
      const QRgb p = g.pixel(x, y);
      const bool gray = qRed(p) == qGreen(p) && qGreen(p) == qBlue(p) && qRed(p) < 240;
      if (!gray) continue;
      if (x > ix + 40 && y > iy + 30) ++shadowBelowRight;
      if (x < ix + 40 && y < iy + 30) ++shadowAboveLeft;
    }
  EXPECT_GT(shadowBelowRight, 20);
  EXPECT_LT(shadowAboveLeft * 3, shadowBelowRight);  // the blur reaches a little around, the offset far more
}

TEST(MViewPaint, CachedRepaintsShowTheFirstPaintsPixels) {
  // The first paint draws each cell from its stored image and caches the
  // thumbnail; later paints draw from the cache (and from pixels held in
  // memory). In every configuration, into 24- and 32-bit rows and with cells
  // cut by the edges, they show the same pixels.
  auto gradient = [](int32_t w, int32_t h, TIEPixelFormat f, uint8_t seed) {
    TIEBitmap rgb(w, h, ie24RGB);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        rgb.SetPixelRGB(x, y, TRGB{uint8_t(x * 5 + seed), uint8_t(y * 7), uint8_t((x + y) * 3 + seed)});
    auto b = std::make_unique<TIEBitmap>(w, h, f);
    if (f != ie24RGB) b->CopyAndConvertFormat(&rgb);
    else b->Assign(&rgb);
    return b;
  };
  auto v = BareView(330, 230, 8);
  v->SelectionAntialiased = false;
  std::vector<std::unique_ptr<TIEBitmap>> images;
  images.push_back(gradient(60, 40, ie24RGB, 0));
  images.push_back(gradient(70, 50, ie24RGB, 40));  // gets an alpha plane below
  TIEBitmap* a = images.back()->GetAlphaChannel();
  for (int32_t y = 0; y < 50; ++y)
    for (int32_t x = 0; x < 70; ++x) a->GetScanline(y)[x] = uint8_t(x < 10 ? 0 : x * 3 + y);
  a->Full = false;
  images.push_back(gradient(50, 50, ie8g, 0));
  images.push_back(gradient(100, 100, ie24RGB, 90));
  images.push_back(gradient(130, 20, ie24RGB, 20));
  images.push_back(gradient(20, 90, ie24RGB, 60));
  images.push_back(gradient(45, 45, ie1g, 0));
  images.push_back(gradient(80, 60, ie24RGB, 120));
  for (int32_t i = 0; i < 8; ++i) v->SetIEBitmap(i, images[static_cast<size_t>(i)].get());

  struct Setting {
    const char* name;
    std::function<void(TVizidAdMView&)> apply;
  };
  const Setting settings[] = {
      {"defaults", [](TVizidAdMView&) {}},
      {"flat, internal border", [](TVizidAdMView& w) {
         w.SetStyle(iemsFlat);
         w.ThumbnailsInternalBorder = true;
         w.ThumbnailsInternalBorderColor = 0x0000FF;
       }},
      {"chessboard cells", [](TVizidAdMView& w) {
         w.ThumbnailsBackgroundStyle = iebsChessboard;
         w.ChessboardSize = 7;
       }},
      {"no cell fill, hatched view", [](TVizidAdMView& w) {
         w.FillThumbnail = false;
         w.BackgroundStyle = iebsDiagCross;
       }},
      {"selection and borders", [](TVizidAdMView& w) {
         w.SetSelectedImage(0);
         w.ThumbnailsBorderWidth = 2;
         w.ThumbnailsBorderColor = 0x00FFFF;
       }},
      {"filled selection, captions", [](TVizidAdMView& w) {
         w.SetSelectionStyle(iessACD);
         w.SetSelectedImage(3);
         w.GetImageTopText(0)->SetCaption("top caption");
         w.GetImageBottomText(4)->SetCaption("bottom");
       }},
      {"scrolled: cells cut by the edges", [](TVizidAdMView& w) { w.SetViewY(37); }},
  };
  auto rgbOf = [](TBitmap& b, int x, int y) {
    const uint8_t* p = b.ScanLine(y) + (b.PixelFormat() == pf32bit ? 4 : 3) * x;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  };
  for (const Setting& s : settings) {
    s.apply(*v);
    std::unique_ptr<TBitmap> cached[2];
    for (int k = 0; k < 2; ++k) {
      const TPixelFormat format = k == 0 ? pf24bit : pf32bit;
      v->UpdateView(true);  // the thumbnails are made again
      TBitmap first, again;
      for (TBitmap* b : {&first, &again}) {
        b->SetPixelFormat(format);
        b->SetSize(v->width(), v->height());
        v->PaintThumbnails(*b);
      }
      for (int y = 0; y < v->height(); ++y)
        for (int x = 0; x < v->width(); ++x)
          ASSERT_EQ(rgbOf(again, x, y), rgbOf(first, x, y)) << s.name << ", " << (k ? 32 : 24) << "-bit, at " << x
                                                               << "," << y;
      cached[k] = std::make_unique<TBitmap>();
      cached[k]->Assign(again);
    }
    for (int y = 0; y < v->height(); ++y)
      for (int x = 0; x < v->width(); ++x)
        ASSERT_EQ(rgbOf(*cached[1], x, y), rgbOf(*cached[0], x, y)) << s.name << ", 32 against 24 bits at " << x
                                                                     << "," << y;
  }

  // The pixels held are those of the cells the last paint drew; a new image
  // for an item shows at once, not its old thumbnail.
  int32_t visible = 0;
  for (int32_t i = 0; i < v->ImageCount(); ++i) visible += v->IsImageVisible(i) ? 1 : 0;
  EXPECT_EQ(v->HeldCellPixels(), visible);
  TBitmap before;
  before.SetPixelFormat(pf32bit);
  before.SetSize(v->width(), v->height());
  v->PaintThumbnails(before);
  const int32_t shown = v->ImageAtPos(60, 60);
  ASSERT_GE(shown, 0);
  auto other = gradient(60, 40, ie24RGB, 200);
  v->SetIEBitmap(shown, other.get());
  TBitmap after, fresh;
  for (TBitmap* b : {&after, &fresh}) {
    b->SetPixelFormat(pf32bit);
    b->SetSize(v->width(), v->height());
  }
  v->PaintThumbnails(after);
  v->UpdateView(true);
  v->PaintThumbnails(fresh);
  v->PaintThumbnails(fresh);
  bool changed = false;
  for (int y = 0; y < v->height(); ++y)
    for (int x = 0; x < v->width(); ++x) {
      changed = changed || rgbOf(after, x, y) != rgbOf(before, x, y);
      ASSERT_EQ(rgbOf(after, x, y), rgbOf(fresh, x, y)) << x << "," << y;
    }
  EXPECT_TRUE(changed);
  v->SetViewY(0);
  v->Clear();
  TBitmap empty;
  empty.SetPixelFormat(pf32bit);
  empty.SetSize(v->width(), v->height());
  v->PaintThumbnails(empty);
  EXPECT_EQ(v->HeldCellPixels(), 0);
}

}  // namespace test_mview_paint
