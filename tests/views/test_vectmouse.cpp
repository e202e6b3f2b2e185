// Mouse editing of vector objects, driven by real mouse events sent to a
// shown vector view: the object modes, creation of each kind with its
// constraint keys, hit tests, selection by click and by band, grips, moving
// and resizing, polyline editing, angles, the events of a scripted run and
// the rubber band as overlay state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "views/ievect.h"
#include "tests/views/shown_view.h"

namespace vmtest {

// A shown vector view (no frame, not centred) over a white w x h image, so
// that client and bitmap pixels coincide at 100 %.
std::unique_ptr<TVizidAdVect> VectView(int32_t w = 200, int32_t h = 150) { return CornerVectView(300, 200, w, h); }

void Down(TVizidAdVect& v, QPoint p, Qt::KeyboardModifiers m = {}) {
  SendMouse(v, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton, m);
}
void Move(TVizidAdVect& v, QPoint p, Qt::KeyboardModifiers m = {}, bool held = true) {
  SendMouse(v, QEvent::MouseMove, p, Qt::NoButton, held ? Qt::LeftButton : Qt::NoButton, m);
}
void Up(TVizidAdVect& v, QPoint p, Qt::KeyboardModifiers m = {}) {
  SendMouse(v, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton, m);
}
void Click(TVizidAdVect& v, QPoint p, Qt::KeyboardModifiers m = {}) {
  Down(v, p, m);
  Up(v, p, m);
}
// Qt's double click: press, release, the second press flagged, release.
void DoubleClick(TVizidAdVect& v, QPoint p, Qt::KeyboardModifiers m = {}) {
  Click(v, p, m);
  SendMouse(v, QEvent::MouseButtonDblClick, p, Qt::LeftButton, Qt::LeftButton, m);
  Up(v, p, m);
}
void Drag(TVizidAdVect& v, QPoint from, QPoint to, Qt::KeyboardModifiers m = {}, int steps = 4) {
  Down(v, from, m);
  for (int k = 1; k <= steps; ++k) Move(v, from + (to - from) * k / steps, m);
  Up(v, to, m);
}

TRect Corners(TVizidAdVect& v, int32_t h) {
  TIEVObject* o = v.GetObj(h);
  return o ? TRect{o->Left, o->Top, o->Right, o->Bottom} : TRect{-1, -1, -1, -1};
}

QImage Grab(TVizidAdVect& v) {
  QApplication::processEvents();
  return v.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The view as a fresh composition shows it.
QImage FreshGrab(TVizidAdVect& v) {
  v.Update();
  return Grab(v);
}

}  // namespace vmtest

using namespace vmtest;

TEST(VectMouse, ChoosingAModeKeepsOneAndTheViewModesDropObjectModes) {
  struct Case {
    TIEVObjectInteractions from, set, expected;
  };
  const Case cases[] = {
      {0, oiDrawLine | oiDrawBox, oiDrawLine},
      {0, oiDrawBox | oiDrawLabelLine, oiDrawLabelLine},
      {oiDrawLine, oiDrawLine | oiSelectObjects, oiSelectObjects},
      {0, oiDrawPolyline | oiNoClickCreate, oiDrawPolyline | oiNoClickCreate},
      {oiDrawLine, oiDrawLine | oiNoClickCreate, oiDrawLine | oiNoClickCreate},  // no mode is new: as given
      {oiSelectObjects, 0, 0},
      {0, oiEditPolyline | oiDrawCustom, oiDrawCustom},
  };
  auto v = VectView();
  for (const Case& c : cases) {
    v->SetObjMouseInteract(0);
    v->SetObjMouseInteract(c.from);
    v->SetObjMouseInteract(c.set);
    EXPECT_EQ(v->GetObjMouseInteract(), c.expected) << std::hex << c.from << " + " << c.set;
  }
  // An object mode turns the view's own modes off.
  v->SetMouseInteract(miSelect);
  v->SetObjMouseInteract(oiDrawBox);
  EXPECT_EQ(v->MouseInteract(), 0);
  // A view mode keeps the measurements and drops the rest.
  v->SetObjMouseInteract(0);
  v->SetObjMouseInteract(oiMeasureArea);
  v->SetObjMouseInteract(oiMeasureArea | oiSelectObjects);
  ASSERT_EQ(v->GetObjMouseInteract(), oiSelectObjects);
  v->SetObjMouseInteract(0);
  v->SetObjMouseInteract(oiMeasureArea);
  EXPECT_EQ(v->GetObjMouseInteract(), oiMeasureArea);
  v->SetMouseInteract(miSelect);
  EXPECT_EQ(v->GetObjMouseInteract(), oiMeasureArea);
  v->SetObjMouseInteract(oiSelectObjects);
  v->SetMouseInteract(miSelect);
  EXPECT_EQ(v->GetObjMouseInteract(), 0u);
}

TEST(VectMouse, CreationByClickAndDragWithTheConstraintKeys) {
  auto v = VectView();
  const TIEVObjectKind templateKind = v->GetObjKind(IEV_TEMPLATE);
  v->SetObjMouseInteract(oiDrawBox);
  // A click keeps the template's 64 x 64, at the point or centred on it.
  Click(*v, {100, 100});
  ASSERT_EQ(v->ObjectCount(), 1);
  EXPECT_EQ(v->GetObjKind(IEV_LAST), iokBox);
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{100, 100, 163, 163}));
  EXPECT_TRUE(v->IsSelected(IEV_LAST));
  v->CenterNewObjects = true;
  Click(*v, {100, 100});
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{69, 69, 132, 132}));
  v->CenterNewObjects = false;
  // Ctrl squares: both offsets take the value and sign of the larger.
  Drag(*v, {10, 10}, {4, 30}, Qt::ControlModifier);
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{10, 10, 30, 30}));
  // A drag up and left is put in order.
  Drag(*v, {90, 80}, {60, 20});
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{60, 20, 90, 80}));
  EXPECT_EQ(v->SelectedObjectCount(), 1);
  EXPECT_EQ(v->GetObjKind(IEV_TEMPLATE), templateKind) << "the template's kind stays";

  // Lines keep their direction and snap with Ctrl.
  v->SetObjMouseInteract(oiDrawLine);
  Drag(*v, {150, 100}, {110, 60});
  EXPECT_EQ(v->GetObjKind(IEV_LAST), iokLine);
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{150, 100, 110, 60}));
  Drag(*v, {20, 20}, {80, 25}, Qt::ControlModifier);
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{20, 20, 80, 20}));

  // A picture keeps its ratio with Alt, with ForceSquare and with AspectLock.
  v->SetObjMouseInteract(oiDrawBitmap);
  TIEBitmap pic(40, 20, ie24RGB);
  v->SetObjBitmap(IEV_TEMPLATE, &pic);
  Drag(*v, {10, 10}, {50, 90}, Qt::AltModifier);
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{10, 10, 50, 30}));
  v->ForceSquare = true;
  Drag(*v, {10, 100}, {70, 50});
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{10, 70, 70, 100}));
  v->ForceSquare = false;
  Drag(*v, {10, 10}, {50, 90});
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{10, 10, 50, 90}));

  // With oiNoClickCreate a click makes nothing, a drag does.
  const int32_t before = v->ObjectCount();
  v->SetObjMouseInteract(oiDrawEllipse | oiNoClickCreate);
  Click(*v, {50, 50});
  EXPECT_EQ(v->ObjectCount(), before);
  Drag(*v, {50, 50}, {70, 60});
  EXPECT_EQ(v->ObjectCount(), before + 1);
  EXPECT_EQ(v->GetObjKind(IEV_LAST), iokEllipse);
}

TEST(VectMouse, ClicksSelectTheNearestUpperObjectAndTheReleaseDecidesOnSelectedOnes) {
  auto v = VectView();
  v->SetObjMouseInteract(oiSelectObjects);
  const int32_t a = AddVectObject(*v, iokBox, 10, 10, 60, 60);
  const int32_t b = AddVectObject(*v, iokBox, 10, 10, 60, 60);  // the same place, above a
  const int32_t c = AddVectObject(*v, iokEllipse, 120, 20, 170, 70);
  v->SetObjBrushStyle(c, bsSolid);
  // The upper of two objects at the same distance.
  double d = -1;
  EXPECT_EQ(v->FindObjectAt(10, 30, true, d), b);
  EXPECT_EQ(d, 0);
  // A press on an unselected object selects it there.
  Down(*v, {145, 45});
  EXPECT_TRUE(v->IsSelected(c));
  Up(*v, {145, 45});
  EXPECT_EQ(v->SelectedObjectCount(), 1);
  // Shift adds; a press on a selected one waits for the release, which makes it the only one.
  Click(*v, {10, 30}, Qt::ShiftModifier);
  ASSERT_EQ(v->SelectedObjectCount(), 2);
  Down(*v, {145, 45});
  EXPECT_EQ(v->SelectedObjectCount(), 2);
  Up(*v, {145, 45});
  EXPECT_EQ(v->SelectedObjectCount(), 1);
  EXPECT_TRUE(v->IsSelected(c));
  // Shift on a selected object takes it out.
  Click(*v, {145, 45}, Qt::ShiftModifier);
  EXPECT_EQ(v->SelectedObjectCount(), 0);
  // Without SelectOnMouseDown the release selects.
  v->SelectOnMouseDown = false;
  Down(*v, {10, 30});
  EXPECT_EQ(v->SelectedObjectCount(), 0);
  Up(*v, {10, 30});
  EXPECT_TRUE(v->IsSelected(b));
  EXPECT_FALSE(v->IsSelected(a));
  // A largest selection distance: far clicks find nothing and deselect.
  v->SelectOnMouseDown = true;
  v->MaxSelectionDistance = 5;
  Click(*v, {100, 120});
  EXPECT_EQ(v->SelectedObjectCount(), 0);
  EXPECT_EQ(v->FindObjectAt(100, 120, true, d), IEV_ALL);
  // An object that is not selectable or not visible is never found.
  v->MaxSelectionDistance = -1;
  v->GetObj(c)->Style &= ~ievsSelectable;
  EXPECT_NE(v->FindObjectAt(145, 45, true, d), c);
  EXPECT_EQ(v->FindObjectAt(145, 45, false, d), c);
  v->GetObj(c)->Style &= ~ievsVisible;
  EXPECT_NE(v->FindObjectAt(145, 45, false, d), c);
}

TEST(VectMouse, HitDistancesByKind) {
  auto v = VectView();
  const int32_t none = AddVectObject(*v, iokNone, 0, 0, 199, 149);
  const int32_t line = AddVectObject(*v, iokLine, 10, 10, 110, 10);
  v->GetObj(line)->PenWidth = 5;
  const int32_t box = AddVectObject(*v, iokBox, 20, 40, 60, 80);  // clear brush
  const int32_t text = AddVectObject(*v, iokText, 120, 40, 160, 60);
  struct Case {
    int32_t h, x, y;
    double expected;
  };
  const Case cases[] = {
      {line, 50, 10, 0},  {line, 50, 12, 0},    // inside the wide pen
      {line, 50, 20, 7.5}, {box, 40, 60, 20},   // a clear box is hit on its edges only
      {box, 20, 60, 0},   {text, 140, 50, 0},   {text, 140, 70, 10},
  };
  for (const Case& c : cases) EXPECT_NEAR(v->ObjectDistance(c.h, c.x, c.y), c.expected, 0.01) << c.h;
  // A kind that answers no distance is never found, even alone.
  EXPECT_LT(v->ObjectDistance(none, 5, 5), 0);
  v->RemoveObject(line);
  v->RemoveObject(box);
  v->RemoveObject(text);
  double d = 0;
  EXPECT_EQ(v->FindObjectAt(5, 5, false, d), IEV_ALL);
  // The interior of a clear box with BoxInsideSelectable.
  const int32_t box2 = AddVectObject(*v, iokBox, 20, 40, 60, 80);
  v->BoxInsideSelectable = true;
  EXPECT_EQ(v->ObjectDistance(box2, 40, 60), 0);
}

TEST(VectMouse, TransparentPicturePixelsAreNotHit) {
  auto v = VectView();
  // A 4 x 2 picture stretched over 40 x 20 bitmap pixels: its last column and
  // last row transparent.
  TIEBitmap pic(4, 2, ie24RGB);
  pic.Fill(clRed);
  TIEBitmap* alpha = pic.GetAlphaChannel();
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 4; ++x) alpha->GetScanline(y)[x] = (x == 3 || y == 1) ? 0 : 255;
  const int32_t h = AddVectObject(*v, iokBitmap, 10, 10, 49, 29);
  v->SetObjBitmap(h, &pic);
  ASSERT_TRUE(v->GetObjBitmap(h) && v->GetObjBitmap(h)->HasAlphaChannel());
  struct Case {
    int32_t x, y;
    double expected;
  };
  const Case cases[] = {
      {10, 10, 0}, {39, 19, 0},      // opaque pixels
      {40, 10, 1000}, {49, 10, 1000},  // the transparent right column, to the edge
      {10, 20, 1000}, {49, 29, 1000},  // the bottom row and the corner
      {60, 10, 11},                    // outside: the distance to the rectangle
  };
  for (const Case& c : cases) EXPECT_EQ(v->ObjectDistance(h, c.x, c.y), c.expected) << c.x << "," << c.y;
  v->BitmapAlphaHitTest = false;
  EXPECT_EQ(v->ObjectDistance(h, 49, 29), 0);
  v->BitmapAlphaHitTest = true;
  // A 1 x 1 transparent picture over a large rectangle.
  TIEBitmap one(1, 1, ie24RGB);
  one.GetAlphaChannel()->GetScanline(0)[0] = 0;
  const int32_t h1 = AddVectObject(*v, iokBitmap, 100, 100, 140, 140);
  v->SetObjBitmap(h1, &one);
  EXPECT_EQ(v->ObjectDistance(h1, 100, 100), 1000);
  EXPECT_EQ(v->ObjectDistance(h1, 140, 140), 1000);
  double d = 0;
  // Clicking the transparent part finds the object below it.
  const int32_t below = AddVectObject(*v, iokBox, 35, 5, 55, 35);
  v->SetObjBrushStyle(below, bsSolid);
  EXPECT_EQ(v->FindObjectAt(45, 15, true, d), below);
}

TEST(VectMouse, GripsMoveAndResizeAtEveryZoom) {
  struct Case {
    int32_t grip;
    // After a step of (+10, +6) bitmap pixels from (40, 40)-(79, 59), freely
    // and keeping the aspect 39 : 19 (the other side follows, rounded).
    TRect expected, keepingAspect;
  };
  const Case cases[] = {
      {1, {50, 46, 79, 59}, {50, 45, 79, 59}}, {2, {40, 40, 89, 65}, {40, 40, 89, 64}},
      {3, {50, 46, 89, 65}, {50, 46, 89, 65}}, {4, {40, 46, 89, 59}, {40, 35, 89, 59}},
      {5, {50, 40, 79, 65}, {50, 40, 79, 54}}, {6, {50, 40, 79, 59}, {50, 40, 79, 54}},
      {7, {40, 40, 89, 59}, {40, 40, 89, 64}}, {8, {40, 46, 79, 59}, {52, 46, 79, 59}},
      {9, {40, 40, 79, 65}, {40, 40, 91, 65}},
  };
  // The client point of each grip at a zoom.
  auto gripPoint = [](TVizidAdVect& v, int32_t grip) {
    const int32_t l = v.XBmp2Scr(40), t = v.YBmp2Scr(40), r = v.XBmp2Scr(79), b = v.YBmp2Scr(59);
    const int32_t mx = (l + r) / 2, my = (t + b) / 2;
    switch (grip) {
      case 1: return QPoint(l, t);
      case 2: return QPoint(r, b);
      case 3: return QPoint(v.XBmp2Scr(50), t);  // on the clear box's edge, away from the grips
      case 4: return QPoint(r, t);
      case 5: return QPoint(l, b);
      case 6: return QPoint(l, my);
      case 7: return QPoint(r, my);
      case 8: return QPoint(mx, t);
      default: return QPoint(mx, b);
    }
  };
  for (double zoom : {100.0, 200.0}) {
    for (const Case& c : cases)
      for (bool keep : {false, true}) {
      auto v = VectView();
      v->SetZoom(zoom);
      v->SetViewXY(0, 0);
      QApplication::processEvents();
      v->SetObjMouseInteract(oiSelectObjects);
      const int32_t h = AddVectObject(*v, iokBox, 40, 40, 79, 59);
      v->SelectObject(h);
      const QPoint p = gripPoint(*v, c.grip);
      int32_t g = 0;
      ASSERT_EQ(v->GetGripAt(p.x(), p.y(), g), 0) << c.grip;
      ASSERT_EQ(g, c.grip) << "zoom " << zoom;
      const int32_t z = static_cast<int32_t>(zoom / 100);
      Drag(*v, p, p + QPoint(10 * z, 6 * z), keep ? Qt::AltModifier : Qt::NoModifier);
      EXPECT_EQ(Corners(*v, h), keep ? c.keepingAspect : c.expected)
          << "grip " << c.grip << " zoom " << zoom << " aspect " << keep;
      }
  }
}

TEST(VectMouse, GripAspectHandlerAndLimits) {
  auto v = VectView();
  v->SetObjMouseInteract(oiSelectObjects);
  // Keeping the aspect of a 40 x 20 box: the height follows the width.
  const int32_t h = AddVectObject(*v, iokBox, 40, 40, 80, 60);
  v->SelectObject(h);
  Drag(*v, {80, 60}, {100, 62}, Qt::AltModifier);
  EXPECT_EQ(Corners(*v, h), (TRect{40, 40, 100, 70}));
  // Grip 8 (the top) sets the width from the height, moving the left edge.
  v->GetObj(h)->AspectLock = 1;
  Drag(*v, {70, 40}, {70, 30});
  EXPECT_EQ(Corners(*v, h), (TRect{20, 30, 100, 70}));
  v->GetObj(h)->AspectLock = 0;

  // A handler changes each step: only half of x, nothing of y.
  std::vector<int32_t> grips;
  v->OnObjectMoveResize = [&](TObject*, int32_t, int32_t grip, int32_t& dx, int32_t& dy) {
    grips.push_back(grip);
    dx /= 2;
    dy = 0;
  };
  Drag(*v, {40, 70}, {60, 90}, {}, 1);
  EXPECT_EQ(Corners(*v, h), (TRect{30, 30, 110, 70}));
  EXPECT_EQ(grips, std::vector<int32_t>{3});
  v->OnObjectMoveResize = nullptr;

  // Without the resizable bit every grip moves.
  v->GetObj(h)->Style &= ~ievsSizeable;
  int32_t g = 0;
  EXPECT_EQ(v->GetGripAt(110, 70, g), 0);
  EXPECT_EQ(g, 3);
  Drag(*v, {110, 70}, {115, 75});
  EXPECT_EQ(Corners(*v, h), (TRect{35, 35, 115, 75}));
  // Without the movable bit nothing moves.
  v->GetObj(h)->Style &= ~ievsMoveable;
  Drag(*v, {115, 75}, {120, 80});
  EXPECT_EQ(Corners(*v, h), (TRect{35, 35, 115, 75}));
  v->GetObj(h)->Style |= ievsMoveable | ievsSizeable;

  // Moving beyond the image (200 x 150): allowed, and refused when not.
  v->AllowOutOfBitmapMoving = false;
  Drag(*v, {55, 35}, {55, -5}, {}, 1);
  EXPECT_EQ(Corners(*v, h), (TRect{35, 35, 115, 75}));
  Drag(*v, {55, 35}, {55, 10}, {}, 1);
  EXPECT_EQ(Corners(*v, h), (TRect{35, 10, 115, 50}));
  v->AllowOutOfBitmapMoving = true;
  Drag(*v, {55, 10}, {55, -10}, {}, 1);
  EXPECT_EQ(Corners(*v, h), (TRect{35, -10, 115, 30}));
}

TEST(VectMouse, LineEndsSnapWithCtrlAndResizingPutsCornersInOrder) {
  auto v = VectView();
  v->SetObjMouseInteract(oiSelectObjects);
  const int32_t line = AddVectObject(*v, iokLine, 20, 20, 100, 20);
  v->SelectObject(line);
  // The end dragged near the diagonal lands on it.
  Drag(*v, {100, 20}, {95, 100}, Qt::ControlModifier);
  TRect r = Corners(*v, line);
  EXPECT_EQ(r.Left, 20);
  EXPECT_EQ(r.Top, 20);
  EXPECT_EQ(r.Right - r.Left, r.Bottom - r.Top);
  // A box turned inside out by its grip comes back ordered; a line keeps its ends.
  v->UnselectAllObjects();
  const int32_t box = AddVectObject(*v, iokBox, 120, 100, 140, 120);
  v->SelectObject(box);
  Drag(*v, {120, 100}, {160, 130});
  EXPECT_EQ(Corners(*v, box), (TRect{140, 120, 160, 130}));
  v->UnselectAllObjects();
  v->SelectObject(line);
  r = Corners(*v, line);
  Drag(*v, {r.Left, r.Top}, {r.Right + 20, r.Top});
  EXPECT_GT(Corners(*v, line).Left, Corners(*v, line).Right);
}

TEST(VectMouse, TheEventsOfAScriptedRun) {
  auto v = VectView();
  std::vector<std::string> trace;
  auto add = [&](const std::string& s) { trace.push_back(s); };
  v->OnNewObject = [&](TObject*, int32_t h) { add("new " + std::to_string(h)); };
  v->OnUserSelectObject = [&](TObject*, int32_t h) { add("usersel " + std::to_string(h)); };
  v->OnUserDeselectObject = [&](TObject*, int32_t h) { add("userdesel " + std::to_string(h)); };
  v->OnSelectObject = [&](TObject*) { add("sel"); };
  v->OnObjectClick = [&](TObject*, int32_t h) { add("click " + std::to_string(h)); };
  v->OnObjectDblClick = [&](TObject*, int32_t h) { add("dbl " + std::to_string(h)); };
  v->OnVectorialChanged = [&](TObject*) { add("changed"); };
  v->OnBeforeVectorialChanged = [&](TObject*) { add("before"); };

  v->SetObjMouseInteract(oiDrawBox);
  Drag(*v, {10, 10}, {50, 40});        // object 0
  Drag(*v, {100, 60}, {140, 100});     // object 1
  std::vector<std::string> expected = {"before", "new 0", "sel", "changed", "before",
                                       "sel",    "new 1", "sel", "changed"};
  EXPECT_EQ(trace, expected);
  trace.clear();

  v->SetObjMouseInteract(oiSelectObjects);
  Click(*v, {10, 33});  // the left edge of box 0, away from its grips
  expected = {"userdesel 1", "sel", "sel", "usersel 0", "click 0"};
  EXPECT_EQ(trace, expected);
  trace.clear();

  Drag(*v, {10, 33}, {20, 43});  // box 0 moves by its edge
  expected = {"before", "changed", "click 0"};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(Corners(*v, 0), (TRect{20, 20, 60, 50}));
  trace.clear();

  DoubleClick(*v, {100, 90});  // box 1's left edge
  expected = {"userdesel 0", "sel", "sel", "usersel 1", "click 1", "dbl 1", "click 1"};
  EXPECT_EQ(trace, expected);
  trace.clear();

  // A band from an empty place around both: each band step reports the
  // selection once when it changed.
  v->MaxSelectionDistance = 3;
  Down(*v, {5, 5});
  Move(*v, {100, 80});
  Move(*v, {160, 120});
  Move(*v, {170, 130});
  Up(*v, {170, 130});
  expected = {"userdesel 1", "sel", "sel", "sel"};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(v->SelectedObjectCount(), 2);
}

TEST(VectMouse, AngleByThreeClicksIsFoundOnItsFarArmAndLiesInTheExtent) {
  auto v = VectView();
  v->SetObjMouseInteract(oiDrawAngle);
  int news = 0;
  v->OnNewObject = [&](TObject*, int32_t) { ++news; };
  Click(*v, {0, 50});
  ASSERT_EQ(v->ObjectCount(), 1);
  EXPECT_EQ(v->BuildingObject(), 0);
  // The vertex snapped to the horizontal from the first point.
  Move(*v, {30, 40}, {}, false);
  EXPECT_TRUE(v->RubberBandShown());
  Click(*v, {50, 53}, Qt::ControlModifier);
  EXPECT_EQ(v->GetObj(0)->AnglePoints[1], (TPoint{50, 50}));
  // The third point snapped to the diagonal from the vertex.
  Click(*v, {88, 10}, Qt::ControlModifier);
  EXPECT_EQ(news, 1);
  EXPECT_EQ(v->BuildingObject(), IEV_NONE);
  EXPECT_FALSE(v->RubberBandShown());
  TIEVObject* o = v->GetObj(0);
  EXPECT_EQ(o->AnglePoints[2], (TPoint{90, 10}));
  // The box holds all three points: the far arm is found.
  EXPECT_EQ(Corners(*v, 0), (TRect{0, 10, 90, 50}));
  double d = -1;
  EXPECT_EQ(v->FindObjectAt(70, 30, true, d), 0);
  EXPECT_LT(d, 1);
  const TRect ext = v->GetObjectsExtent();
  EXPECT_GE(ext.Right, 91);
  EXPECT_GE(ext.Bottom, 51);
  EXPECT_TRUE(v->IsSelected(0));
  // Its points are grips 10 to 12, and moving one keeps the box around them.
  v->SetObjMouseInteract(oiSelectObjects);
  int32_t g = 0;
  ASSERT_EQ(v->GetGripAt(90, 10, g), 0);
  EXPECT_EQ(g, 12);
  Drag(*v, {90, 10}, {120, 5});
  EXPECT_EQ(Corners(*v, 0), (TRect{0, 5, 120, 50}));
}

TEST(VectMouse, PolylinesPointByPointFreehandAndEdited) {
  auto v = VectView();
  v->SetObjMouseInteract(oiDrawPolyline);
  Click(*v, {10, 10});
  Click(*v, {60, 10});
  Move(*v, {80, 40}, {}, false);
  EXPECT_TRUE(v->RubberBandShown());
  DoubleClick(*v, {60, 60});
  ASSERT_EQ(v->ObjectCount(), 1);
  TIEVObject* o = v->GetObj(0);
  EXPECT_EQ(o->Kind, iokPolyline);
  EXPECT_EQ(o->Points, (std::vector<TPoint>{{10, 10}, {60, 10}, {60, 60}}));
  EXPECT_EQ(Corners(*v, 0), (TRect{10, 10, 60, 60}));
  EXPECT_EQ(v->BuildingObject(), IEV_NONE);
  EXPECT_TRUE(v->IsSelected(0));

  // Freehand, ended by the release.
  v->PolylineEndMode = 2;
  Drag(*v, {100, 100}, {140, 120}, {}, 4);
  ASSERT_EQ(v->ObjectCount(), 2);
  EXPECT_EQ(v->GetObj(1)->Points.size(), 5u);
  EXPECT_EQ(v->BuildingObject(), IEV_NONE);

  // Editing: a point inserted on a segment, points deleted with Ctrl down to two.
  v->SetObjMouseInteract(oiEditPolyline);
  v->UnselectAllObjects();
  v->SelectObject(0);
  Click(*v, {35, 10});
  ASSERT_EQ(o->Points.size(), 4u);
  EXPECT_EQ(o->Points[1], (TPoint{35, 10}));
  Click(*v, {35, 10}, Qt::ControlModifier);
  EXPECT_EQ(o->Points.size(), 3u);
  Click(*v, {60, 10}, Qt::ControlModifier);
  EXPECT_EQ(o->Points.size(), 2u);
  Click(*v, {60, 60}, Qt::ControlModifier);
  EXPECT_EQ(o->Points.size(), 2u);
  // A point dragged.
  Drag(*v, {60, 60}, {70, 80});
  EXPECT_EQ(o->Points.back(), (TPoint{70, 80}));
  EXPECT_EQ(Corners(*v, 0), (TRect{10, 10, 70, 80}));

  // A polyline of zero width (and a rectangle of zero width) edited without a crash.
  const int32_t flat = v->AddNewObject();
  v->SetObjKind(flat, iokPolyline);
  v->ClearObjPoints(flat);
  TIEVObject* f = v->GetObj(flat);
  f->Points = {{100, 20}, {100, 60}};
  f->PointsLeft = f->PointsRight = 100;
  f->PointsTop = 20;
  f->PointsBottom = 60;
  f->Left = f->Right = 150;
  f->Top = 20;
  f->Bottom = 60;
  v->UnselectAllObjects();
  v->SelectObject(flat);
  Click(*v, {150, 40});
  ASSERT_EQ(f->Points.size(), 3u);
  EXPECT_EQ(f->Points[1], (TPoint{100, 40}));
  f->Right = f->Left;
  f->PointsRight = f->PointsLeft + 10;  // a zero scale
  Click(*v, {150, 50});
  EXPECT_EQ(f->Points.size(), 4u);
  Drag(*v, {150, 20}, {160, 20});
  EXPECT_EQ(f->Points.size(), 4u);
}

TEST(VectMouse, RubberBandsAreOverlayOnly) {
  auto v = VectView();
  const int32_t h = AddVectObject(*v, iokBox, 120, 90, 150, 120);
  v->SetObjBrushStyle(h, bsSolid);
  v->SetObjBrushColor(h, clBlue);
  v->SetObjMouseInteract(oiSelectObjects);
  v->MaxSelectionDistance = 3;
  const QImage start = FreshGrab(*v);
  int composed = 0;
  v->OnDrawBackBuffer = [&](TObject*) { ++composed; };
  // A band over an empty part: shown while dragging, never composed.
  Down(*v, {10, 10});
  (void)Grab(*v);
  composed = 0;
  Move(*v, {40, 30});
  Move(*v, {60, 50});
  const QImage during = Grab(*v);
  EXPECT_EQ(composed, 0);
  EXPECT_TRUE(v->RubberBandShown());
  EXPECT_NE(during, start);
  EXPECT_NE(during.pixel(60, 30), start.pixel(60, 30));  // the band's right edge
  EXPECT_EQ(during.pixel(30, 30), start.pixel(30, 30));  // inside stays
  Up(*v, {60, 50});
  EXPECT_FALSE(v->RubberBandShown());
  EXPECT_EQ(Grab(*v), FreshGrab(*v));

  // After a creation drag and a move drag, nothing of a band is left.
  v->SetObjMouseInteract(oiDrawEllipse);
  Drag(*v, {20, 20}, {80, 60});
  EXPECT_EQ(Grab(*v), FreshGrab(*v));
  v->SetObjMouseInteract(oiSelectObjects);
  Drag(*v, {130, 100}, {100, 80});
  EXPECT_EQ(Grab(*v), FreshGrab(*v));
  v->SetObjMouseInteract(oiDrawRuler);
  const QImage beforeRuler = FreshGrab(*v);
  Down(*v, {10, 130});
  Move(*v, {100, 135});
  EXPECT_NE(Grab(*v), beforeRuler);
  Up(*v, {100, 135});
  EXPECT_EQ(Grab(*v), FreshGrab(*v));
  EXPECT_EQ(v->GetObjKind(IEV_LAST), iokRuler);
  // Cancelling takes a band off.
  v->SetObjMouseInteract(oiDrawBox);
  Down(*v, {10, 10});
  Move(*v, {50, 50});
  v->CancelInteraction();
  EXPECT_FALSE(v->RubberBandShown());
  EXPECT_EQ(v->CreatingKind(), 0);
}

TEST(VectMouse, CursorsFollowTheGrips) {
  auto v = VectView();
  v->SetObjMouseInteract(oiSelectObjects);
  const int32_t h = AddVectObject(*v, iokBox, 40, 40, 80, 60);
  v->SelectObject(h);
  struct Case {
    QPoint p;
    int32_t cursor;
  };
  const Case cases[] = {{{40, 40}, 1786}, {{80, 60}, 1786}, {{80, 40}, 1788}, {{40, 50}, 1789},
                        {{60, 60}, 1787}, {{70, 40}, 1790}, {{150, 120}, 1785}};
  for (const Case& c : cases) {
    Move(*v, c.p, {}, false);
    EXPECT_EQ(v->Cursor(), c.cursor) << c.p.x() << "," << c.p.y();
  }
}

namespace vmtest {

// A view that records the calls of the undo, measurement and text-editor hooks.
class THookedVect : public TVizidAdVect {
public:
  std::vector<std::string> Calls;
  bool Editing = false;

protected:
  void AutoSaveObjUndo() override { Calls.push_back("save"); }
  void DropLastObjUndo() override { Calls.push_back("drop"); }
  void BeginMeasureHint() override { Calls.push_back("hint on"); }
  void EndMeasureHint() override { Calls.push_back("hint off"); }
  void DrawMeasureHint(int32_t, int32_t) override {}
  double LastMeasureValue() const override { return 42.5; }
  void OpenTextEditor(int32_t h) override {
    Calls.push_back("edit " + std::to_string(h));
    Editing = true;
  }
  bool IsEditingText() const override { return Editing; }
  void CloseTextEditor() override {
    if (Editing) Calls.push_back("close");
    Editing = false;
  }
};

// A custom object that records its mouse notices.
class TRecordingCustom : public TIEVCustomObject {
public:
  explicit TRecordingCustom(std::vector<std::string>* log) : fLog(log) {}
  std::unique_ptr<TIEVCustomObject> Clone() const override { return std::make_unique<TRecordingCustom>(fLog); }
  void MouseDown(int32_t x, int32_t y, uint32_t) override { fLog->push_back("down " + Xy(x, y)); }
  void MouseMove(int32_t x, int32_t y, uint32_t) override { fLog->push_back("move " + Xy(x, y)); }
  void MouseUp(int32_t x, int32_t y, uint32_t) override { fLog->push_back("up " + Xy(x, y)); }
  void MouseEnter() override { fLog->push_back("enter"); }
  void MouseLeave() override { fLog->push_back("leave"); }

private:
  static std::string Xy(int32_t x, int32_t y) { return std::to_string(x) + "," + std::to_string(y); }
  std::vector<std::string>* fLog;
};

}  // namespace vmtest

TEST(VectMouse, HooksOfUndoMeasurementAndTextEditing) {
  auto v = std::make_unique<THookedVect>();
  v->SetCenter(false);
  ShowFrameless(*v, 300, 200);
  v->IEBitmap()->Allocate(200, 150, ie24RGB);
  v->IEBitmap()->Fill(clWhite);
  v->Update();
  QApplication::processEvents();
  auto& calls = v->Calls;

  // A drag length: the hint shows from the press and goes with the release,
  // which reports the last value.
  double reported = 0;
  v->OnDragLenEnd = [&](TObject*, double value) { reported = value; };
  v->SetObjMouseInteract(oiDragLength);
  calls.clear();
  Drag(*v, {10, 10}, {60, 40});
  EXPECT_EQ(calls, (std::vector<std::string>{"save", "hint on", "hint off"}));
  EXPECT_EQ(reported, 42.5);
  EXPECT_EQ(v->ObjectCount(), 0);
  // Measuring modes show the hint; another mode hides it.
  calls.clear();
  v->SetObjMouseInteract(oiMeasureLength);
  v->SetObjMouseInteract(oiDrawText);
  EXPECT_EQ(calls, (std::vector<std::string>{"hint on", "hint off"}));

  // A new text opens the editor instead of reporting a change; the next press closes it.
  int changes = 0;
  v->OnVectorialChanged = [&](TObject*) { ++changes; };
  calls.clear();
  Click(*v, {20, 20});
  EXPECT_EQ(calls, (std::vector<std::string>{"save", "edit 0"}));
  EXPECT_EQ(changes, 0);
  v->AutoEditNewText = false;
  calls.clear();
  Click(*v, {100, 100});
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "save"}));
  EXPECT_EQ(changes, 1);
  // A double click inside a text opens the editor on it.
  v->SetObjMouseInteract(oiSelectObjects);
  calls.clear();
  DoubleClick(*v, {30, 30});
  EXPECT_EQ(calls.back(), "edit 0");
  EXPECT_TRUE(v->IsSelected(0));
  EXPECT_EQ(v->SelectedObjectCount(), 1);

  // A click that changes nothing drops the snapshot its press saved (with ObjAutoUndo).
  v->ObjAutoUndo = true;
  v->CancelInteraction();
  calls.clear();
  Click(*v, {150, 140});
  EXPECT_EQ(calls, (std::vector<std::string>{"save", "drop"}));
  calls.clear();
  Drag(*v, {100, 110}, {110, 120});  // the second text moves: kept
  EXPECT_EQ(calls, (std::vector<std::string>{"save"}));
}

TEST(VectMouse, CustomObjectsGetTheMouse) {
  auto v = VectView();
  std::vector<std::string> log;
  const int32_t h = AddVectObject(*v, iokCustom, 50, 50, 100, 90);
  v->GetObj(h)->CustomObject = std::make_unique<TRecordingCustom>(&log);
  v->SetObjMouseInteract(oiSelectObjects);
  Move(*v, {20, 20}, {}, false);
  Move(*v, {60, 60}, {}, false);
  Down(*v, {60, 60});
  Up(*v, {60, 60});
  Move(*v, {120, 120}, {}, false);
  EXPECT_EQ(log, (std::vector<std::string>{"enter", "move 60,60", "down 60,60", "up 60,60", "leave"}));
}

// Client pixels count device pixels: on a doubled screen a drag of the
// pointer covers twice as many bitmap pixels at 100 %, and the band is drawn
// where the pointer went.
TEST(HiDpi, VectMouseBandAndCreationInDevicePixels) {
  auto v = VectView();
  const double dpr = v->DevicePixelRatio();
  const int32_t k = static_cast<int32_t>(dpr);
  ASSERT_EQ(k, dpr);
  v->SetObjMouseInteract(oiDrawBox);
  const QImage start = FreshGrab(*v);
  // Points of the client pixels, which count device pixels.
  Down(*v, {10 * k, 10 * k});
  Move(*v, {40 * k, 30 * k});
  Move(*v, {60 * k, 50 * k});
  const QImage during = Grab(*v);
  ASSERT_EQ(during.width(), start.width());
  EXPECT_NE(during.pixel(60 * k, 30 * k), start.pixel(60 * k, 30 * k));
  EXPECT_EQ(during.pixel(30 * k, 30 * k), start.pixel(30 * k, 30 * k));
  Up(*v, {60 * k, 50 * k});
  EXPECT_EQ(Corners(*v, IEV_LAST), (TRect{10 * k, 10 * k, 60 * k, 50 * k}));
  EXPECT_EQ(Grab(*v), FreshGrab(*v));
}

TEST(VectMouse, ACreationDragPastTheEdgeScrollsAndKeepsItsStart) {
  auto v = VectView(900, 600);
  ASSERT_EQ(v->ViewX(), 0);
  v->SetObjMouseInteract(oiDrawBox);
  Down(*v, {100, 100});
  Move(*v, {200, 120});
  Move(*v, {v->ExtentX() + 40, 120});
  EXPECT_GT(v->ViewX(), 0);
  const int64_t scrolled = v->ViewX();
  // The band's start stays on the bitmap point of the press.
  EXPECT_EQ(v->RubberBand().Left, 100 - scrolled);
  Up(*v, {v->ExtentX() + 40, 120});
  TIEVObject* o = v->GetObj(IEV_LAST);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Left, 100);
  EXPECT_EQ(o->Top, 100);
  EXPECT_GT(o->Right, v->ExtentX());
  EXPECT_FALSE(v->AutoScrollTimerActive());
}
