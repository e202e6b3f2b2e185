// The editing view's mouse interaction modes, driven by real mouse and key
// events sent to a shown view: the mode rules, zoom clicks, drag scrolling,
// the selection shapes, the wand, cursors, auto-scroll past the edge, layer
// drags, the moving scroll and the handlers' saved state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "views/iecursors.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"
#include "tests/views/shown_view.h"

namespace {

// A shown view (no frame, not centred) holding a w x h image: left half red,
// right half blue.
std::unique_ptr<TVizidAdView> MouseTestView(int32_t w, int32_t h, int width = 300, int height = 200) {
  auto v = MakeShownView(width, height, false);
  TIEBitmap* b = v->IEBitmap();
  b->Allocate(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    TRGB* row = b->GetRGBRow(y);
    for (int32_t x = 0; x < w; ++x) {
      row[x].r = x < w / 2 ? 255 : 0;
      row[x].g = 0;
      row[x].b = x < w / 2 ? 0 : 255;
    }
  }
  v->Update();
  return v;
}

void MouseSend(TVizidAdView& v, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held,
               Qt::KeyboardModifiers mods) {
  SendMouse(v, type, p, button, held, mods);
}

void MouseDown(TVizidAdView& v, QPoint p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
  MouseSend(v, QEvent::MouseButtonPress, p, b, b, m);
}
void MouseMoveTo(TVizidAdView& v, QPoint p, Qt::MouseButtons held = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
  MouseSend(v, QEvent::MouseMove, p, Qt::NoButton, held, m);
}
void MouseUp(TVizidAdView& v, QPoint p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
  MouseSend(v, QEvent::MouseButtonRelease, p, b, Qt::NoButton, m);
}
void MouseClickAt(TVizidAdView& v, QPoint p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
  MouseDown(v, p, b, m);
  MouseUp(v, p, b, m);
}
// A drag in a few steps.
void MouseDragTo(TVizidAdView& v, QPoint from, QPoint to, Qt::KeyboardModifiers m = {}) {
  MouseDown(v, from, Qt::LeftButton, m);
  for (int k = 1; k <= 4; ++k) MouseMoveTo(v, from + (to - from) * k / 4, Qt::LeftButton, m);
  MouseUp(v, to, Qt::LeftButton, m);
}
// The Shift key going down or up, as the window system reports it: with the
// modifiers from before the key (Qt's modifiers() then tells the state after it).
void ShiftKeySend(TVizidAdView& v, bool down) {
  QKeyEvent ev(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Shift,
               down ? Qt::NoModifier : Qt::ShiftModifier);
  QApplication::sendEvent(&v, &ev);
}

}  // namespace

TEST(MouseModes, ANewModeDropsTheModesItDoesNotCombineWith) {
  struct Case {
    TIEMouseInteract from, set, expected;
  };
  const Case cases[] = {
      {0, miZoom | miSelectPolygon, miSelectPolygon},  // the polygon rule comes before the zoom rule
      {miSelect, miSelect | miScroll, miScroll},
      {miSelect, miSelect | miZoom, miZoom | miSelect},
      {0, miResizeLayers | miRotateLayers, miRotateLayers},
      {miMoveLayers, miMoveLayers | miResizeLayers | miRotateLayers, miMoveLayers | miRotateLayers},
      {0, miMoveLayers | miResizeLayers, miMoveLayers | miResizeLayers},
      {miZoom, miZoom | miSelectMagicWand, miSelectMagicWand},
      {miScroll, miScroll | miSelectCircle | miMovingScroll, miSelectCircle | miMovingScroll},
      {0, miScroll | 0x8000, miScroll | 0x8000},
  };
  auto v = MouseTestView(100, 100);
  for (const Case& c : cases) {
    v->SetMouseInteract(c.from);
    ASSERT_EQ(v->MouseInteract(), c.from);
    v->SetMouseInteract(c.set);
    EXPECT_EQ(v->MouseInteract(), c.expected) << std::hex << c.from << " + " << c.set;
  }
}

TEST(MouseModes, LeavingPolygonClosesItAndLeavingRotationAppliesIt) {
  auto v = MouseTestView(200, 150);
  v->SetMouseInteract(miSelectPolygon);
  MouseClickAt(*v, {10, 10});
  MouseClickAt(*v, {100, 10});
  MouseClickAt(*v, {100, 100});
  MouseMoveTo(*v, {50, 120}, Qt::NoButton);
  ASSERT_TRUE(v->SelectionDrag.PolySelecting);
  ASSERT_FALSE(v->Selected());
  v->SetMouseInteract(miScroll);
  EXPECT_FALSE(v->SelectionDrag.PolySelecting);
  // Closed with what it had (the last point dropped): a triangle of two points is nothing.
  EXPECT_FALSE(v->Selected());
  v->SetMouseInteract(miSelectPolygon);
  for (QPoint p : {QPoint(10, 10), QPoint(100, 10), QPoint(100, 100), QPoint(10, 100)}) MouseClickAt(*v, p);
  v->SetMouseInteract(miSelect);
  EXPECT_TRUE(v->Selected());
  EXPECT_EQ(v->GetSelectionLeft(), 10);
  EXPECT_EQ(v->GetSelectionRight(), 99);

  // A rotated layer is turned into its bitmap when rotation mode ends.
  TIEBitmap top(40, 20, ie24RGB);
  top.Fill(static_cast<double>(clGreen));
  v->LayersAdd();
  v->IEBitmap()->Assign(&top);
  v->SetMouseInteract(miRotateLayers);
  v->CurrentLayer()->SetRotation(90);
  v->SetMouseInteract(miMoveLayers);
  EXPECT_EQ(v->CurrentLayer()->Rotation(), 0);
  EXPECT_EQ(v->CurrentLayer()->Bitmap->Width(), 20);
  EXPECT_EQ(v->CurrentLayer()->Bitmap->Height(), 40);
}

TEST(MouseModes, ZoomClicksStepAndKeepThePixelUnderThePointer) {
  struct Case {
    double from;
    Qt::MouseButton button;
    double to;
  };
  const Case cases[] = {{30, Qt::LeftButton, 33},    {100, Qt::LeftButton, 200}, {250, Qt::RightButton, 150},
                        {150, Qt::RightButton, 100}, {2, Qt::RightButton, 2},    {25600, Qt::LeftButton, 25600},
                        {75, Qt::LeftButton, 100},   {33, Qt::RightButton, 25}};
  auto v = MouseTestView(1000, 800);
  v->SetMouseInteract(miZoom);
  for (const Case& c : cases) {
    v->SetZoom(c.from);
    MouseClickAt(*v, {150, 100}, c.button);
    EXPECT_EQ(v->Zoom(), c.to) << c.from;
  }
  // The clicked pixel stays under the pointer.
  v->SetZoom(100);
  v->SetViewXY(200, 100);
  const int32_t bx = v->XScr2Bmp(150), by = v->YScr2Bmp(100);
  MouseClickAt(*v, {150, 100});
  ASSERT_EQ(v->Zoom(), 200);
  EXPECT_NEAR(v->XScr2Bmp(150), bx, 1);
  EXPECT_NEAR(v->YScr2Bmp(100), by, 1);
  // OnZoomIn may change the value.
  v->OnZoomIn = [](TObject*, double& z) { z = 400; };
  MouseClickAt(*v, {150, 100});
  EXPECT_EQ(v->Zoom(), 400);
  v->OnZoomIn = nullptr;

  // A click that moved is no zoom click.
  v->SetZoom(100);
  MouseDown(*v, {150, 100});
  MouseMoveTo(*v, {160, 100});
  MouseUp(*v, {160, 100});
  EXPECT_EQ(v->Zoom(), 100);
  // A right click during a left drag does nothing.
  MouseDown(*v, {150, 100});
  MouseSend(*v, QEvent::MouseButtonPress, {150, 100}, Qt::RightButton, Qt::LeftButton | Qt::RightButton, {});
  MouseSend(*v, QEvent::MouseButtonRelease, {150, 100}, Qt::RightButton, Qt::LeftButton, {});
  EXPECT_EQ(v->Zoom(), 100);
  MouseUp(*v, {150, 100});
  EXPECT_EQ(v->Zoom(), 200);
  // Without miZoom (and without iesoRightButtonSelectLayers) the right button does nothing.
  v->SetMouseInteract(miSelect);
  v->Select(10, 10, 50, 50);
  MouseClickAt(*v, {30, 30}, Qt::RightButton);
  EXPECT_EQ(v->Zoom(), 200);
  EXPECT_TRUE(v->Selected());
}

TEST(MouseModes, ADragScrollsTheImageWithThePointer) {
  auto v = MouseTestView(1000, 800);
  v->SetMouseInteract(miScroll);
  v->SetViewXY(300, 200);
  MouseDown(*v, {150, 100});
  EXPECT_EQ(v->Cursor(), 1782);
  MouseMoveTo(*v, {100, 80});
  EXPECT_EQ(v->ViewX(), 350);
  EXPECT_EQ(v->ViewY(), 220);
  MouseUp(*v, {50, 130});
  EXPECT_EQ(v->ViewX(), 400);
  EXPECT_EQ(v->ViewY(), 170);
  EXPECT_EQ(v->Cursor(), 1785);
  EXPECT_FALSE(v->Selected());
  // DragScrollFactor scales the distance.
  v->DragScrollFactor = 2;
  MouseDragTo(*v, {150, 100}, {140, 100});
  EXPECT_EQ(v->ViewX(), 420);
}

TEST(MouseModes, SelectionShapesByDrags) {
  auto v = MouseTestView(400, 300, 420, 320);
  std::vector<std::string> events;
  v->OnBeforeSelectionChange = [&](TObject*) { events.push_back("before"); };
  v->OnSelectionChanging = [&](TObject*) {
    if (events.empty() || events.back() != "changing") events.push_back("changing");
  };
  v->OnSelectionChange = [&](TObject*) { events.push_back("change"); };

  // Rectangle.
  v->SetMouseInteract(miSelect);
  MouseDragTo(*v, {20, 30}, {120, 80});
  EXPECT_EQ(events, (std::vector<std::string>{"before", "changing", "change"}));
  ASSERT_TRUE(v->Selected());
  EXPECT_EQ(v->GetSelectionLeft(), 20);
  EXPECT_EQ(v->GetSelectionTop(), 30);
  EXPECT_EQ(v->GetSelectionRight(), 119);
  EXPECT_EQ(v->GetSelectionBottom(), 79);
  // Shift adds a second rectangle.
  MouseDragTo(*v, {200, 150}, {250, 200}, Qt::ShiftModifier);
  EXPECT_EQ(v->GetSelectionLeft(), 20);
  EXPECT_EQ(v->GetSelectionRight(), 249);
  EXPECT_TRUE(v->SelectionMask()->IsPointInside(50, 50));
  EXPECT_TRUE(v->SelectionMask()->IsPointInside(220, 170));
  EXPECT_FALSE(v->SelectionMask()->IsPointInside(150, 120));
  // A still click outside deselects.
  events.clear();
  MouseClickAt(*v, {300, 20});
  EXPECT_FALSE(v->Selected());
  EXPECT_EQ(events, (std::vector<std::string>{"before", "changing", "change"}));

  // Ellipse: the drag start is the centre.
  v->SetMouseInteract(miSelectCircle);
  MouseDragTo(*v, {200, 150}, {260, 190});
  ASSERT_TRUE(v->Selected());
  EXPECT_NEAR(v->GetSelectionLeft(), 140, 1);
  EXPECT_NEAR(v->GetSelectionRight(), 260, 1);
  EXPECT_NEAR(v->GetSelectionTop(), 110, 1);
  EXPECT_TRUE(v->SelectionMask()->IsPointInside(200, 150));
  EXPECT_FALSE(v->SelectionMask()->IsPointInside(145, 115));

  // Lasso: the points of the drag.
  v->SetMouseInteract(miSelectLasso);
  MouseDown(*v, {10, 10});
  for (QPoint p : {QPoint(100, 10), QPoint(100, 100), QPoint(10, 100)}) MouseMoveTo(*v, p);
  MouseUp(*v, {10, 100});
  ASSERT_TRUE(v->Selected());
  EXPECT_FALSE(v->SelectionDrag.PolySelecting);
  EXPECT_EQ(v->GetSelectionLeft(), 10);
  EXPECT_TRUE(v->SelectionMask()->IsPointInside(50, 50));
  // A still lasso click deselects.
  MouseClickAt(*v, {300, 250});
  EXPECT_FALSE(v->Selected());
}

TEST(MouseModes, PolygonEndsByDoubleClickOrRightButton) {
  auto v = MouseTestView(400, 300, 420, 320);
  int changes = 0;
  v->OnSelectionChange = [&](TObject*) { ++changes; };
  v->SetMouseInteract(miSelectPolygon);
  int dblClicks = 0;
  v->OnDblClick = [&](TObject*) { ++dblClicks; };
  // Clicks at A and B, a double click at C: the triangle A, B, C.
  MouseClickAt(*v, {20, 20});
  MouseClickAt(*v, {200, 20});
  MouseClickAt(*v, {200, 150});
  EXPECT_EQ(changes, 0);
  MouseSend(*v, QEvent::MouseButtonDblClick, {200, 150}, Qt::LeftButton, Qt::LeftButton, {});
  MouseUp(*v, {200, 150});
  EXPECT_EQ(dblClicks, 1);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(v->SelectionDrag.PolySelecting);
  ASSERT_EQ(v->GetSelectionPointCount(), 3);
  EXPECT_TRUE(v->SelectionMask()->IsPointInside(150, 40));
  EXPECT_FALSE(v->SelectionMask()->IsPointInside(40, 140));

  // The right button ends it when the option says so; Shift adds it.
  v->SelectionOptions |= iesoRightButtonTerminatePolySelect;
  MouseClickAt(*v, {300, 200}, Qt::LeftButton, Qt::ShiftModifier);
  MouseClickAt(*v, {380, 200});
  MouseClickAt(*v, {380, 280});
  MouseClickAt(*v, {300, 280}, Qt::RightButton, Qt::ShiftModifier);
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(v->SelectionDrag.PolySelecting);
  EXPECT_TRUE(v->SelectionMask()->IsPointInside(150, 40));
  EXPECT_TRUE(v->SelectionMask()->IsPointInside(350, 240));
}

TEST(MouseModes, SelectZoomZoomsToTheRectangleAndRestoresTheSelection) {
  auto v = MouseTestView(200, 150, 300, 200);
  v->Select(5, 5, 15, 15);
  v->SetMouseInteract(miSelectZoom);
  // 60 x 50 bitmap pixels in a 300 x 200 view.
  MouseDragTo(*v, {50, 40}, {110, 90});
  // Zoom counts device pixels: 60 x 50 pixels fill a doubled screen's view at 800 %.
  EXPECT_EQ(v->Zoom(), 400 * v->DevicePixelRatio());
  EXPECT_EQ(v->SelectionUndoCount(), 0);
  ASSERT_TRUE(v->Selected());
  EXPECT_EQ(v->GetSelectionLeft(), 5);
  EXPECT_EQ(v->GetSelectionRight(), 14);
}

TEST(MouseModes, TheWandShowsTheWaitCursorWhileItWorks) {
  auto v = MouseTestView(200, 100);
  v->SetMouseInteract(miSelectMagicWand);
  std::vector<std::pair<int32_t, bool>> shown;
  v->OnSetCursor = [&](TObject*, int32_t& c) { shown.push_back({c, QApplication::overrideCursor() != nullptr}); };
  int changes = 0;
  v->OnSelectionChange = [&](TObject*) { ++changes; };
  MouseClickAt(*v, {30, 30});
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::make_pair(crHourGlass, false));
  EXPECT_EQ(shown[1], std::make_pair(1785, true));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(v->Selected());
  EXPECT_EQ(v->GetSelectionLeft(), 0);
  EXPECT_EQ(v->GetSelectionRight(), 99);
}

TEST(MouseModes, HoverCursors) {
  auto v = MouseTestView(400, 300, 420, 320);
  v->SetMouseInteract(miSelect);
  EXPECT_EQ(v->Cursor(), 1785);
  // Shift turns the default into its adding form and back.
  ShiftKeySend(*v, true);
  EXPECT_EQ(v->Cursor(), 1791);
  ShiftKeySend(*v, false);
  EXPECT_EQ(v->Cursor(), 1785);

  v->SelectionOptions = iesoSizeable | iesoMoveable;
  v->Select(50, 50, 150, 120);
  struct Case {
    QPoint at;
    int32_t cursor;
  };
  const Case cases[] = {{{50, 50}, 1786},   {{150, 120}, 1786}, {{150, 50}, 1788}, {{50, 120}, 1788},
                        {{50, 85}, 1789},   {{150, 85}, 1789},  {{100, 50}, 1787}, {{100, 120}, 1787},
                        {{100, 85}, 1790},  {{250, 200}, 1785}};
  std::vector<TIEGrip> grips;
  v->OnMouseInResizingGrip = [&](TObject*, TIEGrip g) { grips.push_back(g); };
  for (const Case& c : cases) {
    MouseMoveTo(*v, c.at, Qt::NoButton);
    EXPECT_EQ(v->Cursor(), c.cursor) << c.at.x() << "," << c.at.y();
  }
  EXPECT_EQ(grips.front(), ieTopLeft);
  EXPECT_EQ(grips.back(), ieNone);
  MouseMoveTo(*v, {250, 200}, Qt::NoButton, Qt::ShiftModifier);
  EXPECT_EQ(v->Cursor(), 1791);
  EXPECT_EQ(v->BaseCursor(), 1785);

  // OnSetCursor may replace a number.
  v->OnSetCursor = [](TObject*, int32_t& c) {
    if (c == 1790) c = 1793;
  };
  MouseMoveTo(*v, {100, 85}, Qt::NoButton);
  EXPECT_EQ(v->Cursor(), 1793);
  v->SetCursor(1790);
  EXPECT_EQ(v->BaseCursor(), 1793);

  // Rotation quadrants around the rotation centre of the current layer.
  v->OnSetCursor = nullptr;
  v->SetCursor(1785);
  v->Deselect();
  TIEBitmap top(40, 40, ie24RGB);
  v->LayersAdd();
  v->IEBitmap()->Assign(&top);
  v->CurrentLayer()->PosX = 100;
  v->CurrentLayer()->PosY = 100;
  v->Update();
  v->SetMouseInteract(miRotateLayers);
  const Case quadrants[] = {{{20, 20}, 1814}, {{20, 250}, 1811}, {{300, 20}, 1812}, {{300, 250}, 1813},
                            {{120, 120}, 1785}};
  for (const Case& c : quadrants) {
    MouseMoveTo(*v, c.at, Qt::NoButton);
    EXPECT_EQ(v->Cursor(), c.cursor) << c.at.x() << "," << c.at.y();
  }
  // Layer grips and a movable layer.
  v->SetMouseInteract(miMoveLayers | miResizeLayers);
  MouseMoveTo(*v, {100, 100}, Qt::NoButton);
  EXPECT_EQ(v->Cursor(), 1786);
  MouseMoveTo(*v, {120, 140}, Qt::NoButton);
  EXPECT_EQ(v->Cursor(), 1787);
  MouseMoveTo(*v, {120, 120}, Qt::NoButton);
  EXPECT_EQ(v->Cursor(), 1790);
  // Every number of the table has a cursor; the default is one of our pictures.
  for (int32_t n = IEFirstViewCursor; n <= IELastViewCursor; ++n) EXPECT_FALSE(IEViewCursor(n).shape() == Qt::ArrowCursor) << n;
  EXPECT_TRUE(IEViewCursorIsPicture(1785));
  EXPECT_EQ(IEViewCursor(1785).shape(), Qt::BitmapCursor);
}

TEST(MouseModes, AutoScrollPastTheEdgeStepsPerTickAndKeepsTheAnchor) {
  // Twice as wide on a doubled screen, whose view shows twice the pixels.
  const int32_t iw = static_cast<int32_t>(800 * qApp->devicePixelRatio());
  auto v = MouseTestView(iw, 200, 300, 200);
  v->SetMouseInteract(miSelect);
  const int32_t outside = v->ExtentX() + 40;
  int64_t mx = 0, my = 0;
  v->GetMaxViewXY(mx, my);
  ASSERT_GT(mx, 400);
  MouseDown(*v, {100, 50});
  MouseMoveTo(*v, {200, 100});
  EXPECT_EQ(v->ViewX(), 0);
  EXPECT_FALSE(v->AutoScrollTimerActive());
  // The pointer parked 40 pixels right of the view.
  MouseMoveTo(*v, {outside, 100});
  const int64_t first = v->ViewX();
  EXPECT_GT(first, 0);
  EXPECT_TRUE(v->AutoScrollTimerActive());
  EXPECT_EQ(v->GetSelectionLeft(), 100);
  // A posted call runs between steps: the event loop is not held.
  bool ran = false;
  QTimer::singleShot(0, [&] { ran = true; });
  QApplication::processEvents();
  EXPECT_TRUE(ran);
  v->AutoScrollTick();
  const int64_t second = v->ViewX();
  EXPECT_GT(second, first);
  EXPECT_EQ(v->GetSelectionLeft(), 100);
  // The rectangle reaches the last pixel shown.
  EXPECT_EQ(v->GetSelectionRight(), static_cast<int32_t>(second) + v->ExtentX() - 1);
  for (int k = 0; k < 100 && v->AutoScrollTimerActive(); ++k) v->AutoScrollTick();
  EXPECT_FALSE(v->AutoScrollTimerActive());
  EXPECT_EQ(v->ViewX(), mx);
  EXPECT_FALSE(v->AutoScrolling);
  MouseUp(*v, {outside, 100});
  ASSERT_TRUE(v->Selected());
  EXPECT_EQ(v->GetSelectionLeft(), 100);
  EXPECT_EQ(v->GetSelectionRight(), iw - 1);
  // Back inside, the timer stops; after the release ticks do nothing.
  v->AutoScrollTick();
  EXPECT_EQ(v->ViewX(), mx);
}

TEST(MouseModes, LayerDragsReachTheLayerCalls) {
  auto v = MouseTestView(300, 200);
  TIEBitmap top(40, 40, ie24RGB);
  top.Fill(static_cast<double>(clGreen));
  v->LayersAdd();
  v->IEBitmap()->Assign(&top);
  v->CurrentLayer()->PosX = 50;
  v->CurrentLayer()->PosY = 50;
  v->LayersAdd();
  v->IEBitmap()->Assign(&top);
  v->CurrentLayer()->PosX = 150;
  v->CurrentLayer()->PosY = 50;
  v->Update();
  std::vector<std::pair<int32_t, TIELayerEvent>> notes;
  v->OnLayerNotify = [&](TObject*, int32_t l, TIELayerEvent e) {
    if (notes.empty() || notes.back() != std::make_pair(l, e)) notes.push_back({l, e});
  };
  v->SetMouseInteract(miMoveLayers);
  MouseDragTo(*v, {60, 60}, {80, 90});
  const std::vector<std::pair<int32_t, TIELayerEvent>> moved = {
      {1, ielSelected}, {1, ielBeginMoving}, {1, ielMoving}, {1, ielMoved}};
  EXPECT_EQ(notes, moved);
  EXPECT_EQ(v->LayersCurrent(), 1);
  EXPECT_EQ(v->GetLayer(1)->PosX, 70);
  EXPECT_EQ(v->GetLayer(1)->PosY, 80);
  EXPECT_EQ(v->Cursor(), 1785);

  // Resizing by the bottom-right grip.
  notes.clear();
  v->SetMouseInteract(miMoveLayers | miResizeLayers);
  MouseDragTo(*v, {110, 120}, {130, 130});
  const std::vector<std::pair<int32_t, TIELayerEvent>> resized = {
      {1, ielBeginResizing}, {1, ielResizing}, {1, ielResized}};
  EXPECT_EQ(notes, resized);
  EXPECT_EQ(v->GetLayer(1)->GetWidth(), 60);
  EXPECT_EQ(v->GetLayer(1)->GetHeight(), 50);

  // Rotating: a drag outside the layer.
  notes.clear();
  v->SetMouseInteract(miRotateLayers);
  MouseDragTo(*v, {250, 180}, {250, 120});
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), std::make_pair(1, ielRotating));
  EXPECT_EQ(notes.back(), std::make_pair(1, ielRotated));
  EXPECT_NE(v->GetLayer(1)->Rotation(), 0);
  // A still click picks the layer under the pointer.
  notes.clear();
  MouseClickAt(*v, {160, 60});
  EXPECT_EQ(v->LayersCurrent(), 2);
  EXPECT_EQ(notes.back(), std::make_pair(2, ielSelected));
}

TEST(MouseModes, MovingScrollFollowsThePointerAndSettles) {
  auto v = MouseTestView(1000, 800, 300, 200);
  v->SetMouseInteract(miMovingScroll);
  int64_t mx = 0, my = 0;
  v->GetMaxViewXY(mx, my);
  MouseMoveTo(*v, {150, 100}, Qt::NoButton);
  const double cw = v->GetExtentX(), ch = v->GetExtentY();
  EXPECT_EQ(v->MovingScrollTargetX(), static_cast<int64_t>((150.0 / cw - 0.02) * 1.05 * mx));
  EXPECT_EQ(v->MovingScrollTargetY(), static_cast<int64_t>((100.0 / ch - 0.02) * 1.05 * my));
  EXPECT_TRUE(v->MovingScrollTimerActive());
  // A first step ran at once: an eighth of the way.
  EXPECT_EQ(v->ViewX(), std::llround(v->MovingScrollTargetX() / 8.0));
  for (int k = 0; k < 500 && v->MovingScrollTimerActive(); ++k) v->MovingScrollTick();
  EXPECT_FALSE(v->MovingScrollTimerActive());
  EXPECT_NEAR(static_cast<double>(v->ViewX()), static_cast<double>(v->MovingScrollTargetX()), 4);
  // The left edge targets a slightly negative position, clamped by the scroll.
  MouseMoveTo(*v, {0, 0}, Qt::NoButton);
  EXPECT_LT(v->MovingScrollTargetX(), 0);
  for (int k = 0; k < 500 && v->MovingScrollTimerActive(); ++k) v->MovingScrollTick();
  EXPECT_EQ(v->ViewX(), 0);
  EXPECT_EQ(v->ViewY(), 0);
  // A zoom stops it.
  MouseMoveTo(*v, {299, 199}, Qt::NoButton);
  EXPECT_TRUE(v->MovingScrollTimerActive());
  v->SetZoom(50);
  EXPECT_FALSE(v->MovingScrollTimerActive());
}

TEST(MouseModes, DragStateIsRestoredAfterEveryRelease) {
  auto v = MouseTestView(400, 300, 420, 320);
  v->SetZoomFilter(rfLanczos3);
  v->DelayZoomFilter = true;
  v->SelectionBase = iesbBitmap;
  v->SetMouseInteract(miSelect);
  TIESelectionBase seen = iesbClientArea;
  v->OnSelectionChanging = [&](TObject*) { seen = v->SelectionBase; };
  MouseDown(*v, {20, 20});
  MouseMoveTo(*v, {80, 80});
  EXPECT_EQ(v->ZoomFilter(), rfNone);
  EXPECT_EQ(seen, iesbBitmap);
  MouseUp(*v, {80, 80});
  EXPECT_EQ(v->ZoomFilter(), rfLanczos3);
  EXPECT_EQ(v->SelectionBase, iesbBitmap);

  // A scroll drag keeps the filter.
  v->SetMouseInteract(miScroll);
  MouseDown(*v, {20, 20});
  EXPECT_EQ(v->ZoomFilter(), rfLanczos3);
  MouseUp(*v, {20, 20});

  // A handler that throws leaves neither client coordinates nor rfNone behind.
  std::vector<std::string> reported;
  auto savedHandler = IEHandleException;
  IEHandleException = [&](const std::string& m) { reported.push_back(m); };
  v->SetMouseInteract(miSelect);
  v->OnSelectionChange = [](TObject*) { throw std::runtime_error("handler failed"); };
  MouseDragTo(*v, {30, 30}, {90, 90});
  IEHandleException = savedHandler;
  EXPECT_EQ(reported, std::vector<std::string>{"handler failed"});
  EXPECT_EQ(v->ZoomFilter(), rfLanczos3);
  EXPECT_EQ(v->SelectionBase, iesbBitmap);
  EXPECT_FALSE(v->MouseDragging());
}
