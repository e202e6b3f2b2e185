// The editing view's mouse interaction modes: which modes combine
// (SetMouseInteract), what a press, a move and a release do in each mode
// (zoom clicks, drag scrolling, the selection shapes, the magic wand, layer
// moving, resizing and rotation), hover cursors, auto-scroll past the edge
// during a drag and the moving scroll that follows the pointer.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/iegeom.h"
#include "core/ieutils.h"
#include "views/iecursors.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"

namespace {

// The zoom values below 100 % that zoom clicks step through.
constexpr double kZoomSteps[] = {2, 5, 10, 25, 33, 50, 75, 100};

// miSelectZoom is left out on purpose of this set: HoverCursor shows grip and move cursors for the
// modes listed here, while a zoom rectangle is gone again at its release.
constexpr TIEMouseInteract kSelectionModes =
    miSelect | miSelectPolygon | miSelectCircle | miSelectMagicWand | miSelectLasso;
constexpr TIEMouseInteract kLayerModes = miMoveLayers | miResizeLayers | miRotateLayers;
// Kept by every rule: the moving scroll and the bits no item uses.
constexpr TIEMouseInteract kAlwaysKept = miMovingScroll | 0xF000;

int64_t Round64(double v) {
  if (!(v == v)) return 0;
  return static_cast<int64_t>(std::clamp(std::nearbyint(v), -9.2e18, 9.2e18));
}

int64_t Trunc64M(double v) {
  if (!(v == v)) return 0;
  return static_cast<int64_t>(std::clamp(std::trunc(v), -9.2e18, 9.2e18));
}

// Opposite corners and opposite sides share a cursor, because the resize arrows point the same
// way. A grip without a resize direction, such as the rotation centre, gives 0.
int32_t GripCursor(TIEGrip g) {
  switch (g) {
    case ieTopRight:
    case ieBottomLeft: return 1788;
    case ieLeftSide:
    case ieRightSide: return 1789;
    case ieTopSide:
    case ieBottomSide: return 1787;
    case ieTopLeft:
    case ieBottomRight: return 1786;
    default: return 0;
  }
}

// Client coordinates count device pixels.
TPoint EventPoint(const QMouseEvent* e, double ratio) {
  // Rounding down instead of towards zero keeps a position just left of or above the view outside
  // it: -0.4 becomes -1, not 0, and AutoScrollDrag depends on that sign. At a ratio of 1.5 a
  // position of 10.6 is 15.9 and gives pixel 15.
  const QPointF p = e->position() * ratio;
  return TPoint{static_cast<int32_t>(std::floor(p.x())), static_cast<int32_t>(std::floor(p.y()))};
}

}  // namespace

// ---------------------------------------------------------------------------
// The modes

void TVizidAdView::ApplyPendingLayerRotations() {
  // Only when a layer is turned: applying tells every listener that the image changed.
  for (int32_t i = 0; i < LayersCount(); ++i)
    if (fLayers[static_cast<size_t>(i)]->Rotation() != 0) {
      // One turned layer is enough to make the call, and the loop ends with it, so it doesn't walk
      // on through layers the call may have changed.
      ApplyLayerRotations(-1);
      return;
    }
}

// The requested set is reduced by the first rule that matches, so the mode just added wins over
// the ones it can't share the mouse with. Going from miSelect to miSelect | miScroll leaves
// miScroll, while going from miScroll to the same pair leaves miSelect, because a mode already in
// the old set doesn't trigger its rule.
void TVizidAdView::SetMouseInteract(TIEMouseInteract v) {
  const TIEMouseInteract old = fMouseInteract;
  // A polygon being drawn is closed with what it has.
  if ((old & miSelectPolygon) && SelectionDrag.PolySelecting && !SelectionDrag.Lasso) {
    // The last point goes first and then a separator that this may leave at the end.
    // FinishPolygonSelection takes the same steps in the same order when it is called with
    // dropLast.
    fSelectionPolygon.Truncate(fSelectionPolygon.Count() - 1);
    fSelectionPolygon.DropTrailingSeparators();
    fSelectionMask->Empty();
    EndSelect();
    SelectionDrag.PolySelecting = false;
    HideRubberLine();
    MarkStale();
    viewport()->update();
  }
  struct TRule {
    TIEMouseInteract Item;
    TIEMouseInteract Kept;
    bool WhenPresent;  // the rule applies whenever the item is in the set, not only when new
  };
  // The order of the rows is the priority when several modes are new at once. The three layer rows
  // match by presence: asking for move, resize and rotate together meets the miRotateLayers row
  // first, which keeps move and rotate and drops resize.
  static constexpr TRule rules[] = {
      {miScroll, miZoom | miScroll, false},
      {miSelect, miZoom | miSelect, false},
      {miSelectPolygon, miSelectPolygon, false},
      {miSelectCircle, miZoom | miSelectCircle, false},
      {miSelectLasso, miZoom | miSelectLasso, false},
      {miSelectZoom, miZoom | miSelectZoom, false},
      {miZoom, miZoom | miScroll | miSelect | miSelectCircle | miSelectZoom | miSelectLasso, false},
      {miSelectMagicWand, miSelectMagicWand, false},
      {miRotateLayers, miMoveLayers | miRotateLayers, true},
      {miResizeLayers, miMoveLayers | miResizeLayers, true},
      {miMoveLayers, kLayerModes, true},
  };
  for (const TRule& r : rules) {
    if (!(v & r.Item) || (!r.WhenPresent && (old & r.Item))) continue;
    // Only one rule is applied. Running on would let a later row, with its narrower set, remove
    // modes that the winning row has just allowed.
    v = static_cast<TIEMouseInteract>(v & (r.Kept | kAlwaysKept));
    break;
  }
  // The test uses the reduced set, so a rotation mode dropped by a rule counts as left, and the
  // turned layers are then applied. Cropping happens only on the change into rotation, not when
  // the mode is set again.
  if (!(v & miRotateLayers))
    ApplyPendingLayerRotations();
  else if (!(old & miRotateLayers) && CropRotatedLayersOnEnter)
    CropLayersTransparent(-1);
  fMouseInteract = v;
  ChangeKind = 1;
  Update();
}

// ---------------------------------------------------------------------------
// Cursors

void TVizidAdView::ApplyCursor(int32_t cursor) {
  fCursor = cursor;
  viewport()->setCursor(IEViewCursor(cursor));
}

// Sets the cursor that temporary ones fall back to. fCursor holds what is shown now and
// fBaseCursor what RestoreBaseCursor returns to; OnSetCursor is told before the cursor is applied.
void TVizidAdView::SetCursor(int32_t cursor) {
  if (OnSetCursor) OnSetCursor(this, cursor);
  fBaseCursor = cursor;
  ApplyCursor(cursor);
}

// Leaves fBaseCursor alone. Recording the temporary cursor there would make RestoreBaseCursor
// bring back a grip or move cursor after the pointer has left the spot.
void TVizidAdView::ShowTempCursor(int32_t cursor) {
  if (OnSetCursor) OnSetCursor(this, cursor);
  ApplyCursor(cursor);
}

void TVizidAdView::RestoreBaseCursor() { ShowTempCursor(fBaseCursor); }

void TVizidAdView::keyPressEvent(QKeyEvent* event) {
  IEGuardedHandler([&] {
    // Qt reports the modifiers as they are after the event, so pressing Shift itself already
    // passes this test, and letting it go passes the one in keyReleaseEvent.
    if ((event->modifiers() & Qt::ShiftModifier) && AdditiveSelection) {
      if (fCursor == 1785) ShowTempCursor(1791);
      if (fCursor == 1793) ShowTempCursor(1794);
    }
  });
  TIEView::keyPressEvent(event);
  FireVirtualKey(event, true);
}

void TVizidAdView::keyReleaseEvent(QKeyEvent* event) {
  IEGuardedHandler([&] {
    if (!(event->modifiers() & Qt::ShiftModifier) && AdditiveSelection) RestoreBaseCursor();
  });
  TIEView::keyReleaseEvent(event);
  FireVirtualKey(event, false);
}

// ---------------------------------------------------------------------------
// Helpers of the handlers

namespace {

// Client coordinates for the selection calls while a handler runs; the
// application's choice comes back however the handler ends.
class TSelectionBaseScope {
public:
  // The application's value is kept twice: in fSaved for the destructor, and in the view's field
  // so that FireSelectionEvent can show it to handlers. A scope opened inside another one saves
  // nothing, since the base it finds may be the client area set by the outer scope.
  TSelectionBaseScope(TIESelectionBase& base, TIESelectionBase& saved, bool& inHandler)
      : fBase(base), fInHandler(inHandler), fOuter(inHandler) {
    if (!fOuter) {
      saved = base;
      fSaved = base;
      inHandler = true;
    }
    base = iesbClientArea;
  }
  ~TSelectionBaseScope() {
    if (!fOuter) {
      fBase = fSaved;
      fInHandler = false;
    }
  }
  TSelectionBaseScope(const TSelectionBaseScope&) = delete;
  TSelectionBaseScope& operator=(const TSelectionBaseScope&) = delete;

private:
  TIESelectionBase& fBase;
  bool& fInHandler;
  // True when another scope was already open as this one was built, not when this one is the
  // outermost.
  bool fOuter;
  TIESelectionBase fSaved = iesbClientArea;
};

}  // namespace

TPoint TVizidAdView::ClampToLayer(int32_t x, int32_t y) {
  // The layer's drawn rectangle is the part of its box the view shows; one
  // pixel beyond its right and bottom edges is allowed.
  TRect r{fX.Offset, fY.Offset, fX.Offset + fX.Extent, fY.Offset + fY.Extent};
  const TRect& b = CurrentLayer()->ScreenBox;
  // An empty ScreenBox is not used, and the drawn area of the view is then the limit.
  if (b.Right > b.Left && b.Bottom > b.Top) {
    r.Left = std::max(r.Left, b.Left);
    r.Top = std::max(r.Top, b.Top);
    // Keeps the right edge from falling below the left one, which std::clamp requires. With a view
    // of 0 to 100 and a layer at -50 to -10, Left is 0 and Right would be -10; it is raised to 0,
    // so x clamps to 0.
    r.Right = std::max(std::min(r.Right, b.Right), r.Left);
    r.Bottom = std::max(std::min(r.Bottom, b.Bottom), r.Top);
  }
  return TPoint{std::clamp(x, r.Left, r.Right), std::clamp(y, r.Top, r.Bottom)};
}

// Takes client coordinates and converts them with ClientToSelection before asking the mask, so
// inside the handlers it relies on the client selection base set by TSelectionBaseScope.
bool TVizidAdView::InsideMovableSelection(int32_t x, int32_t y) {
  if (!(SelectionOptions & iesoMoveable) || !Selected()) return false;
  const TPoint p = ClientToSelection(x, y);
  return fSelectionMask->IsPointInside(p.X, p.Y);
}

// Records outline, mask box and full flag so that the release can tell whether OnSelectionChange
// is due. It runs at each accepted press and again when a polygon is finished, which keeps the
// release after that from reporting the same change twice.
void TVizidAdView::SnapshotSelection() {
  fMouse.SelPoints = fSelectionPolygon.Points;
  fMouse.SelBox = TRect{fSelectionMask->X1, fSelectionMask->Y1, fSelectionMask->X2, fSelectionMask->Y2};
  fMouse.SelFull = fSelectionMask->Full;
}

bool TVizidAdView::SelectionChangedSinceDown() {
  const TRect box{fSelectionMask->X1, fSelectionMask->Y1, fSelectionMask->X2, fSelectionMask->Y2};
  return fMouse.SelPoints != fSelectionPolygon.Points || !(fMouse.SelBox == box) || fMouse.SelFull != fSelectionMask->Full;
}

void TVizidAdView::FireSelectionEvent(const TNotifyEvent& e) {
  if (!e) return;
  // The application's handlers see the selection base it set.
  const TIESelectionBase inside = SelectionBase;
  // fAppSelectionBase holds the application's value only while a handler scope is open; outside
  // one, SelectionBase already is that value. TBack puts the handler's base back even if the
  // callback throws, so the code after the event goes on in client coordinates.
  if (fInHandler) SelectionBase = fAppSelectionBase;
  struct TBack {
    TIESelectionBase& b;
    TIESelectionBase v;
    ~TBack() { b = v; }
  } back{SelectionBase, inside};
  e(this);
}

void TVizidAdView::DoSelectionChanging() { FireSelectionEvent(OnSelectionChanging); }

// Keeps the remembered points over the same image spot after the view has moved. When the view
// goes from 100 to 110, the content shifts 10 pixels to the left and a press stored at X 50
// becomes 40. CurRaw is left out because the pointer itself did not move.
void TVizidAdView::OffsetSelectionCoords(int32_t dx, int32_t dy) {
  for (TPoint* p : {&fMouse.DownRaw, &fMouse.DownImage, &fMouse.Down, &fMouse.LastRaw, &fMouse.Last}) {
    p->X -= dx;
    p->Y -= dy;
  }
}

// ---------------------------------------------------------------------------
// Auto-scroll and moving scroll

void TVizidAdView::StopAutoScroll() {
  if (fAutoScrollTimer) fAutoScrollTimer->stop();
}

// Scrolls by the distance between the pointer and the nearest edge pixel, so a pointer further out
// scrolls faster. With offset 0 and extent 200 the last pixel is 199: a pointer at 205 gives dx 6,
// and one at -3 gives -3. Returns true when the view really moved. Callers clamp the pointer again
// afterwards, because the layer's box may have shifted with the view.
bool TVizidAdView::AutoScrollDrag() {
  // Outside a drag, or a second call within one move: nothing.
  if (fMouse.Button == Qt::NoButton || fMouse.ScrollStepTaken) return false;
  fMouse.ScrollStepTaken = true;
  // The sums below are made in 64 bits so that offset plus extent can't overflow.
  const int64_t x = fMouse.CurRaw.X, y = fMouse.CurRaw.Y;
  int64_t dx = 0, dy = 0;
  if (x < fX.Offset)
    dx = x - fX.Offset;
  else if (x > int64_t(fX.Offset) + fX.Extent - 1)
    dx = x - (int64_t(fX.Offset) + fX.Extent - 1);
  if (y < fY.Offset)
    dy = y - fY.Offset;
  else if (y > int64_t(fY.Offset) + fY.Extent - 1)
    dy = y - (int64_t(fY.Offset) + fY.Extent - 1);
  if (dx == 0 && dy == 0) {
    StopAutoScroll();
    return false;
  }
  const int64_t oldX = fX.View, oldY = fY.View;
  AutoScrolling = true;
  struct TOff {
    bool& f;
    ~TOff() { f = false; }
  } off{AutoScrolling};
  SetViewXY(oldX + dx, oldY + dy);
  // The remembered points must follow what the view actually did, not what was asked for: a view
  // that stops at its limit may move less than dx and dy, or not at all, and then the timer has
  // nothing left to do.
  const int64_t sx = fX.View - oldX, sy = fY.View - oldY;
  if (sx == 0 && sy == 0) {
    StopAutoScroll();
    return false;
  }
  OffsetSelectionCoords(static_cast<int32_t>(std::clamp<int64_t>(sx, INT32_MIN, INT32_MAX)),
                        static_cast<int32_t>(std::clamp<int64_t>(sy, INT32_MIN, INT32_MAX)));
  // Keeps the scroll going while the pointer rests outside the view and sends no more move events;
  // AutoScrollTick supplies them instead.
  if (!fAutoScrollTimer->isActive()) fAutoScrollTimer->start();
  return true;
}

void TVizidAdView::AutoScrollTick() {
  if (fMouse.Button != Qt::LeftButton) {
    StopAutoScroll();
    return;
  }
  // Replays the last pointer position as a move. HandleMouseMove clears ScrollStepTaken, so a tick
  // can take one scroll step and extend the selection to the newly shown part.
  HandleMouseMove(fMouse.CurRaw.X, fMouse.CurRaw.Y, fMouse.Mods);
}

bool TVizidAdView::AutoScrollTimerActive() const { return fAutoScrollTimer->isActive(); }

// The target is stored before the timer test, so a running glide turns towards the new target on
// its next tick. From rest, the first step is taken at once rather than after one interval.
void TVizidAdView::MovingScrollTo(int64_t x, int64_t y) {
  fMovingScrollX = x;
  fMovingScrollY = y;
  if (fMovingScrollTimer->isActive()) return;
  fMovingScrollTimer->start();
  MovingScrollTick();
}

// Covers a part of the remaining distance per tick, which slows the glide towards its end. With a
// divisor of 4, a view at 100 and a target of 200, the view goes to 125, then to 144 (125 + 18.75,
// rounded). When a step rounds to no movement the timer stops.
void TVizidAdView::MovingScrollTick() {
  // A divisor of zero or less becomes 1, which jumps to the target in one step and avoids dividing
  // by zero.
  const double d = SmoothScrollDivisor > 0 ? SmoothScrollDivisor : 1;
  const int64_t oldX = fX.View, oldY = fY.View;
  const int64_t nx = Round64(double(oldX) - double(oldX - fMovingScrollX) / d);
  const int64_t ny = Round64(double(oldY) - double(oldY - fMovingScrollY) / d);
  if (IEIsLeftButtonPressed()) {
    fMovingScrollTimer->stop();
    return;
  }
  SetViewXY(nx, ny);
  // Settled: the timer stops here and is made to run again by the next target.
  if (fX.View == oldX && fY.View == oldY) fMovingScrollTimer->stop();
}

bool TVizidAdView::MovingScrollTimerActive() const { return fMovingScrollTimer->isActive(); }

// ---------------------------------------------------------------------------
// Qt's events

void TVizidAdView::mousePressEvent(QMouseEvent* event) {
  event->accept();
  // The base's double click calls this again: the press was handled there.
  if (fInDoubleClickBase) return;
  const TPoint p = EventPoint(event, DevicePixelRatio());
  IEGuardedHandler([&] { HandleMouseDown(event->button(), event->buttons(), p.X, p.Y, event->modifiers()); });
}

void TVizidAdView::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  const TPoint p = EventPoint(event, DevicePixelRatio());
  IEGuardedHandler([&] { HandleMouseMove(p.X, p.Y, event->modifiers()); });
}

void TVizidAdView::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  const TPoint p = EventPoint(event, DevicePixelRatio());
  IEGuardedHandler([&] { HandleMouseUp(event->button(), p.X, p.Y, event->modifiers()); });
}

void TVizidAdView::mouseDoubleClickEvent(QMouseEvent* event) {
  const TPoint p = EventPoint(event, DevicePixelRatio());
  IEGuardedHandler([&] {
    // Qt sends the second press of a double click as this event instead of a press, so it goes
    // through the normal press handling first. In polygon mode that adds a point, which the call
    // below takes away again with dropLast.
    HandleMouseDown(event->button(), event->buttons(), p.X, p.Y, event->modifiers());
    if (event->button() == Qt::LeftButton && SelectionDrag.PolySelecting && !SelectionDrag.Lasso) {
      const TSelectionBaseScope scope(SelectionBase, fAppSelectionBase, fInHandler);
      FinishPolygonSelection((event->modifiers() & Qt::ShiftModifier) && AdditiveSelection, true);
    }
  });
  // The default double click handler of a Qt widget calls mousePressEvent. The flag makes that
  // call return early; without it this press would be handled twice.
  fInDoubleClickBase = true;
  struct TOff {
    bool& f;
    ~TOff() { f = false; }
  } off{fInDoubleClickBase};
  TIEView::mouseDoubleClickEvent(event);
}

// ---------------------------------------------------------------------------
// Button down

void TVizidAdView::HandleMouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int32_t x, int32_t y,
                                   Qt::KeyboardModifiers mods) {
  if (window()->isVisible() && focusPolicy() != Qt::NoFocus && !hasFocus()) setFocus(Qt::MouseFocusReason);
  // A right press while the left button is held, or during a left drag, is ignored.
  if (button == Qt::RightButton && ((buttons & Qt::LeftButton) || fMouse.Button == Qt::LeftButton)) return;
  // One button owns the mouse until its own release, so a second button can't reset fMouse in the
  // middle of a drag.
  if (fMouse.Button != Qt::NoButton) return;
  // The modes are read once. An event handler that calls SetMouseInteract during this press
  // therefore doesn't change which branch is being worked through.
  const TIEMouseInteract mi = fMouseInteract;
  if (button == Qt::RightButton && !(mi & miZoom) && !(SelectionOptions & iesoRightButtonSelectLayers)) return;
  if (button != Qt::LeftButton && button != Qt::RightButton && button != Qt::MiddleButton) return;

  const TSelectionBaseScope scope(SelectionBase, fAppSelectionBase, fInHandler);
  fMouse = TIEMouseState{};
  fMouse.Button = button;
  fMouse.Mods = mods;
  bool ok = false;
  // Relies on ok being set on each way out that counts as success, including the early return for
  // the middle button. Any new return added below this point has to set it too, or the drag is
  // cancelled.
  struct TUndo {
    TVizidAdView& v;
    bool& ok;
    ~TUndo() {
      if (ok) return;
      // A press that failed starts no drag and leaves the zoom filter as it was.
      if (v.fMouse.FilterSwitched) v.fZoomFilter = v.fSavedZoomFilter;
      v.fMouse.Button = Qt::NoButton;
      v.StopAutoScroll();
    }
  } undo{*this, ok};

  // Drags other than scrolling draw without the zoom filter. FilterSwitched tells the release, or
  // the undo above, that the saved filter must come back.
  if (!(mi & miScroll) && DelayZoomFilter && fZoomFilter != rfNone) {
    fZoomFilter = rfNone;
    fMouse.FilterSwitched = true;
  }
  // Must come before ClampToLayer, which reads the current layer's ScreenBox.
  UpdateLayerBoxes();
  fMouse.DownRaw = fMouse.LastRaw = fMouse.CurRaw = TPoint{x, y};
  // Three versions of the press are kept: DownRaw as it came, DownImage limited to the drawn area,
  // and Down limited to the current layer. Selections start from Down, while scrolling and the
  // test for movement use DownRaw.
  fMouse.DownImage = TPoint{std::clamp(x, fX.Offset, fX.Offset + fX.Extent), std::clamp(y, fY.Offset, fY.Offset + fY.Extent)};
  fMouse.Down = fMouse.Last = ClampToLayer(x, y);
  fMouse.DownViewX = fX.View;
  fMouse.DownViewY = fY.View;
  SelectionDrag.PointsAtDown = fSelectionPolygon.Count();
  SnapshotSelection();
  // A middle press is recorded but starts nothing in the modes. It still holds the mouse until it
  // is released.
  if (button == Qt::MiddleButton) {
    ok = true;
    return;
  }
  const int32_t cx = fMouse.Down.X, cy = fMouse.Down.Y;
  const bool left = button == Qt::LeftButton;
  const bool add = (mods & Qt::ShiftModifier) && AdditiveSelection;

  if (left && (mi & (miSelectPolygon | miSelectLasso))) {
    ApplyPendingLayerRotations();
    FireSelectionEvent(OnBeforeSelectionChange);
    // Moving is considered only when no polygon is under way; otherwise a click inside an existing
    // selection could not add the next corner. MovingSel 0 marks a move and -1 marks none.
    if (!SelectionDrag.PolySelecting && InsideMovableSelection(cx, cy)) {
      SelectionDrag.MovingSel = 0;
    } else {
      int32_t px = cx, py = cy;
      // Snaps the new edge to a multiple of 45 degrees from the previous corner. Right after a
      // separator there is no previous corner in this outline, so the point is taken as it is.
      if (((mods & Qt::AltModifier) || ForceSquare) && SelectionDrag.PolySelecting && !fSelectionPolygon.Empty() &&
          !IEIsSelectionSeparator(fSelectionPolygon.Points.back())) {
        const TPoint a = SelectionPointToClient(fSelectionPolygon.Points.back());
        IESnapTo45(a.X, a.Y, px, py);
      }
      if (!SelectionDrag.PolySelecting) {
        if (add) {
          fSelectionPolygon.AddSeparator();
        } else {
          Deselect();
        }
        // Counted again, because the separator or the Deselect above has just changed the number
        // of points.
        SelectionDrag.PointsAtDown = fSelectionPolygon.Count();
      }
      AddSelectionPoint(px, py);
      SelectionDrag.PolySelecting = true;
      SelectionDrag.Lasso = (mi & miSelectLasso) != 0;
      DoSelectionChanging();
    }
  } else if (left && (mi & miSelect)) {
    ApplyPendingLayerRotations();
    FireSelectionEvent(OnBeforeSelectionChange);
    // Grips are asked before the inside test: a grip can overlap the selection's interior, and the
    // press would otherwise move the selection instead of resizing it.
    const TIEGrip grip = SelectionGripAt(cx, cy, mods);
    if (grip != ieNone) {
      SelectionDrag.ResizingGrip = grip;
      SelectionDrag.BoundsAtDown = fSelectionPolygon.Bounds;
    } else if (InsideMovableSelection(cx, cy)) {
      SelectionDrag.MovingSel = 0;
    } else {
      SelectionDrag.RectSelecting = true;
      // An aspect ratio of 0 means a selection of fixed size, which can be placed at the press
      // already. Other selections wait for a movement to give them a size.
      if (fSelectionAspectRatio == 0) {
        // With this flag set AutoScrollDrag returns at once, so placing the shape on a press can't
        // scroll the view.
        fMouse.ScrollStepTaken = true;
        SetFixedOrRectSelection(cx, cy, cx, cy, mods);
        fMouse.ScrollStepTaken = false;
      }
    }
    DoSelectionChanging();
  } else if (left && (mi & miSelectZoom)) {
    SelectionDrag.RectSelecting = true;
    DoSelectionChanging();
    // The zoom rectangle borrows the selection. The current one is pushed here and HandleMouseUp
    // pops it after zooming.
    PushSelection();
  } else if (left && (mi & miSelectCircle)) {
    ApplyPendingLayerRotations();
    FireSelectionEvent(OnBeforeSelectionChange);
    if (InsideMovableSelection(cx, cy)) {
      SelectionDrag.MovingSel = 0;
    } else {
      SelectionDrag.CircleSelecting = true;
      fSelectionPolygon.Shown = true;
      if (fSelectionAspectRatio == 0) {
        fMouse.ScrollStepTaken = true;
        SetCircleSelection(cx, cy, cx, cy, mods);
        fMouse.ScrollStepTaken = false;
      }
    }
    DoSelectionChanging();
  } else if (left && (mi & miSelectMagicWand)) {
    ApplyPendingLayerRotations();
    FireSelectionEvent(OnBeforeSelectionChange);
    // The wand itself runs at the release; the press only decides whether an existing selection is
    // being moved instead.
    if (InsideMovableSelection(cx, cy)) SelectionDrag.MovingSel = 0;
  } else if ((left || (SelectionOptions & iesoRightButtonSelectLayers)) && (mi & kLayerModes)) {
    // Layers follow the pointer itself: a rotation starts outside the layer.
    const TIEGrip grip = LayerGripAt(x, y);
    if ((mi & miResizeLayers) && grip >= ieTopLeft && grip <= ieBottomSide && !CurrentLayer()->Locked) {
      StartLayerResize(grip, x, y);
    } else if (mi & (miMoveLayers | miRotateLayers)) {
      // The centre grip is tested first because it can lie inside or outside the layer. After
      // that, a press outside the current layer turns it, and one inside goes on to pick the layer
      // under the pointer.
      if ((mi & miRotateLayers) && grip == ieRotationCenter) {
        StartLayerRotationCenterMove(x, y);
      } else if ((mi & miRotateLayers) && !IsPointInLayer(x, y, fLayersCurrent)) {
        StartLayerRotation(x, y);
      } else {
        const int32_t i = LayerAt(x, y, true);
        if (i >= 0) {
          // The layer becomes current before the notifications and the move start, since those
          // work on fLayersCurrent.
          SetLayersCurrent(i);
          DoLayerNotify(fLayersCurrent, ielSelected);
          DoLayerNotify(fLayersCurrent, ielBeginMoving);
          StartLayerMove(x, y);
          if (!CurrentLayer()->Locked) ShowTempCursor(1790);
        }
      }
    }
  }
  if (left && (mi & miScroll)) {
    int64_t mx = 0, my = 0;
    GetMaxViewXY(mx, my);
    if (mx > 0 || my > 0) ShowTempCursor(1782);
  }
  ok = true;
}

// ---------------------------------------------------------------------------
// Pointer move

void TVizidAdView::HoverCursor(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  const TIEMouseInteract mi = fMouseInteract;
  if (mi & kSelectionModes) {
    const TIEGrip grip = SelectionGripAt(x, y, mods);
    if (OnMouseInResizingGrip) OnMouseInResizingGrip(this, grip);
    if (grip != ieNone) {
      ShowTempCursor(GripCursor(grip));
    } else if (InsideMovableSelection(x, y)) {
      ShowTempCursor(1790);
    } else if ((mods & Qt::ShiftModifier) && AdditiveSelection) {
      // Chosen from fBaseCursor, not from the cursor now shown, so leaving a grip with Shift held
      // gives the additive cursor again.
      ShowTempCursor(fBaseCursor == 1785 ? 1791 : fBaseCursor == 1793 ? 1794 : fBaseCursor);
    } else {
      RestoreBaseCursor();
    }
    return;
  }
  if (mi & miRotateLayers) {
    if (IsPointInLayer(x, y, fLayersCurrent)) {
      RestoreBaseCursor();
      return;
    }
    TRect r[9];
    if (!GetLayerGripRects(fLayersCurrent, r)) {
      RestoreBaseCursor();
      return;
    }
    // The quadrant around the centre of the ninth grip rectangle picks the rotation cursor. With
    // that rectangle at 90..110 by 40..60 the centre is (100, 50), and a pointer at (120, 30) is
    // right of it and above, giving 1812.
    const int32_t cx = (r[8].Left + r[8].Right) / 2, cy = (r[8].Top + r[8].Bottom) / 2;
    const bool leftOf = x < cx, above = y < cy;
    ShowTempCursor(leftOf ? (above ? 1814 : 1811) : (above ? 1812 : 1813));
    return;
  }
  if (mi & (miResizeLayers | miMoveLayers)) {
    TIELayer* cur = CurrentLayer();
    const TIEGrip grip = (mi & miResizeLayers) && !cur->Locked ? LayerGripAt(x, y) : ieNone;
    if (grip >= ieTopLeft && grip <= ieBottomSide) {
      ShowTempCursor(GripCursor(grip));
      return;
    }
    if (mi & miMoveLayers) {
      const int32_t i = LayerAt(x, y, true);
      if (i >= 0 && !GetLayer(i)->Locked) {
        ShowTempCursor(1790);
        return;
      }
    }
    RestoreBaseCursor();
  }
}

void TVizidAdView::HandleMouseMove(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  const TSelectionBaseScope scope(SelectionBase, fAppSelectionBase, fInHandler);
  const TIEMouseInteract mi = fMouseInteract;
  fMouse.CurRaw = TPoint{x, y};
  fMouse.Mods = mods;
  fMouse.ScrollStepTaken = false;
  struct TStep {
    bool& f;
    ~TStep() { f = false; }
  } step{fMouse.ScrollStepTaken};
  TPoint c = ClampToLayer(x, y);
  TIESelectionDrag& d = SelectionDrag;

  if (fMouse.Button != Qt::NoButton) {
    // Once set, this stays set for the whole drag, so coming back to the starting pixel doesn't
    // turn the drag into a click.
    if (x != fMouse.DownRaw.X || y != fMouse.DownRaw.Y) fMouse.Moved = true;
    const bool left = fMouse.Button == Qt::LeftButton;
    // Counted from the view position at the press instead of from the last move, so rounding
    // errors don't add up. With a view of 300 at the press, a factor of 2 and the pointer 10 to
    // the right, the view goes to 280.
    if ((mi & miScroll) && left) {
      SetViewXY(fMouse.DownViewX - Round64((double(x) - fMouse.DownRaw.X) * DragScrollFactor),
                fMouse.DownViewY - Round64((double(y) - fMouse.DownRaw.Y) * DragScrollFactor));
    }
    if (d.ResizingGrip != ieNone) {
      AutoScrollDrag();
      c = ClampToLayer(x, y);
      const bool keep = (mods & Qt::AltModifier) || ForceSquare || fSelectionAspectRatio > 0;
      // The call may answer with a different grip, and the next move carries on with that one.
      d.ResizingGrip = ResizeSelectionByGrip(d.ResizingGrip, c.X, c.Y, keep);
      DoSelectionChanging();
    } else if (d.MovingSel != 0) {
      if (d.RectSelecting) {
        AutoScrollDrag();
        c = ClampToLayer(x, y);
        SetFixedOrRectSelection(fMouse.Down.X, fMouse.Down.Y, c.X, c.Y, mods);
      } else if (d.PolySelecting && left) {
        AutoScrollDrag();
        c = ClampToLayer(x, y);
        HideRubberLine();
        const TPoint b = ClientToSelection(c.X, c.Y);
        // The pointer is limited to the image size before comparing, so dragging along outside the
        // image border doesn't pile up equal points.
        const bool same = !fSelectionPolygon.Empty() && fSelectionPolygon.Points.back().X == std::clamp(b.X, 0, SelImageWidth()) &&
                          fSelectionPolygon.Points.back().Y == std::clamp(b.Y, 0, SelImageHeight());
        if (!same) AddSelectionPoint(c.X, c.Y);
        DoSelectionChanging();
      } else if (d.CircleSelecting) {
        AutoScrollDrag();
        c = ClampToLayer(x, y);
        SetCircleSelection(fMouse.Down.X, fMouse.Down.Y, c.X, c.Y, mods);
      } else if (fLayerDrag.Kind != 0) {
        // Layers follow the pointer itself (a rotation drags outside the layer).
        LayerDragTo(x, y, ForceSquare ? (mods | Qt::AltModifier) : mods);
      }
    } else {
      if (SelectionOptions & iesoCanScroll) AutoScrollDrag();
      c = ClampToLayer(x, y);
      // Last was already shifted if AutoScrollDrag moved the view, so the scroll counts as
      // movement. With the pointer held past a right edge at 200 and a scroll of 6, Last is 194
      // and the selection moves on by 6 screen pixels.
      const TPoint a = ClientToSelection(fMouse.Last.X, fMouse.Last.Y), b = ClientToSelection(c.X, c.Y);
      MoveSelection(b.X - a.X, b.Y - a.Y);
      DoSelectionChanging();
    }
  } else {
    const bool polygon = d.PolySelecting && !d.Lasso;
    if (!polygon) HoverCursor(x, y, mods);
    if (polygon) {
      HideRubberLine();
      int32_t px = c.X, py = c.Y;
      if (((mods & Qt::AltModifier) || ForceSquare) && !fSelectionPolygon.Empty() &&
          !IEIsSelectionSeparator(fSelectionPolygon.Points.back())) {
        const TPoint a = SelectionPointToClient(fSelectionPolygon.Points.back());
        IESnapTo45(a.X, a.Y, px, py);
      }
      SetRubberLine(px, py);
      DoSelectionChanging();
    }
    // Acts only when the position differs from the last hover, so repeated events at the same spot
    // don't start the timer again after the glide has settled.
    if ((mi & miMovingScroll) && (!fHaveLastHover || fLastHover.X != x || fLastHover.Y != y)) {
      int64_t mx = 0, my = 0;
      GetMaxViewXY(mx, my);
      const int32_t cw = std::max(GetExtentX(), 1), ch = std::max(GetExtentY(), 1);
      // Maps the pointer to a share of the scroll range, with a margin at both ends. For a view
      // 1000 wide and a maximum of 1000, x 20 gives 0, x 500 gives 504 and x 999 gives 1027, so
      // the end is targeted before the pointer reaches the edge.
      const double fx = double(std::clamp(x, 0, cw - 1)) / cw, fy = double(std::clamp(y, 0, ch - 1)) / ch;
      MovingScrollTo(Trunc64M((fx - 0.02) * 1.05 * double(mx)), Trunc64M((fy - 0.02) * 1.05 * double(my)));
    }
    fHaveLastHover = true;
    fLastHover = TPoint{x, y};
  }
  if (OnMouseInSel && Selected()) {
    const TPoint b = ClientToSelection(c.X, c.Y);
    if (fSelectionMask->IsPointInside(b.X, b.Y)) OnMouseInSel(this);
  }
  fMouse.LastRaw = TPoint{x, y};
  fMouse.Last = c;
}

// ---------------------------------------------------------------------------
// Button up

void TVizidAdView::ZoomClick(bool in, int32_t x, int32_t y) {
  // Up to 100 % the fixed steps apply, above that steps of 100: zooming in takes 60 to 75, 100 to
  // 200 and 250 to 350; zooming out takes 250 to 150, 150 to 100 and 100 to 75. The horizontal
  // zoom decides the step for both axes.
  const double cur = fX.Zoom;
  double z = cur;
  if (in) {
    if (cur >= 100) {
      z = cur + 100;
    } else {
      for (double s : kZoomSteps)
        if (s > cur) {
          z = s;
          break;
        }
    }
    if (OnZoomIn) OnZoomIn(this, z);
  } else {
    if (cur >= 200) {
      z = cur - 100;
    } else {
      z = 2;
      // The steps ascend, so the last one below the current zoom wins.
      for (double s : kZoomSteps)
        if (s < cur) z = s;
    }
    if (OnZoomOut) OnZoomOut(this, z);
  }
  z = std::min(z, IEMaxZoom);
  if (z > 0 && (z != fX.Zoom || z != fY.Zoom)) ZoomAt(x, y, false, z);
}

void TVizidAdView::HandleMouseUp(Qt::MouseButton button, int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  const TSelectionBaseScope scope(SelectionBase, fAppSelectionBase, fInHandler);
  const bool add = (mods & Qt::ShiftModifier) && AdditiveSelection;
  TIESelectionDrag& d = SelectionDrag;
  if (button != fMouse.Button || fMouse.Button == Qt::NoButton) {
    // A right press the modes ignored may still end a polygon.
    if (button == Qt::RightButton && fMouse.Button == Qt::NoButton &&
        (SelectionOptions & iesoRightButtonTerminatePolySelect) && d.PolySelecting && !d.Lasso)
      FinishPolygonSelection(add, false);
    return;
  }
  // The drag is over and the zoom filter back however the handling ends.
  struct TEnd {
    TVizidAdView& v;
    // Runs after the whole release, including its events, so handlers called from here still find
    // the button set and can't start a second press. The view is redrawn only if the filter really
    // changes.
    ~TEnd() {
      const bool filter = v.fMouse.FilterSwitched;
      v.fMouse.Button = Qt::NoButton;
      v.fMouse.FilterSwitched = false;
      v.StopAutoScroll();
      if (filter && v.fZoomFilter != v.fSavedZoomFilter) {
        v.fZoomFilter = v.fSavedZoomFilter;
        v.Update();
      }
    }
  } end{*this};
  SetInteractionHint("", 0, 0, "");
  const TIEMouseInteract mi = fMouseInteract;
  const TPoint c = ClampToLayer(x, y);
  fMouse.CurRaw = TPoint{x, y};
  if (x != fMouse.DownRaw.X || y != fMouse.DownRaw.Y) fMouse.Moved = true;
  const bool left = button == Qt::LeftButton;
  const bool still = !fMouse.Moved;
  // Taken now, because the branches below and the reset of SelectionDrag overwrite MovingSel.
  const bool moving = d.MovingSel == 0;

  // Compares the clamped points rather than asking for a still pointer. Zoom comes before the
  // other modes, so in a combination such as zoom and select a click zooms and a drag selects.
  if ((mi & miZoom) && c.X == fMouse.Down.X && c.Y == fMouse.Down.Y && !IsEmpty() &&
      (left || button == Qt::RightButton)) {
    if (left && (mi & miScroll)) RestoreBaseCursor();
    ZoomClick(left, x, y);
    d.PolySelecting = false;
  } else if (left && (mi & miScroll) && [&] {
               int64_t mx = 0, my = 0;
               GetMaxViewXY(mx, my);
               return mx > 0 || my > 0;
             }()) {
    // The last position is applied again, since the release may come at a point no move event
    // reported.
    SetViewXY(fMouse.DownViewX - Round64((double(x) - fMouse.DownRaw.X) * DragScrollFactor),
              fMouse.DownViewY - Round64((double(y) - fMouse.DownRaw.Y) * DragScrollFactor));
    RestoreBaseCursor();
  } else if (left && (mi & miSelectZoom)) {
    if (!fSelectionPolygon.Empty()) SelectionMaskFromOutline(false);
    d.RectSelecting = false;
    ZoomSelection(ZoomSelectionKeepAspect, true);
    PopSelection(true, 1);
  } else if (left && (mi & miSelect)) {
    // A selection of fixed size was placed by the press, so a click without movement must keep it.
    // For the other rectangles such a click means deselect.
    const bool fixed = d.RectSelecting && fSelectionAspectRatio == 0;
    if (!still || d.ResizingGrip != ieNone || moving || fixed) {
      if (d.RectSelecting || d.ResizingGrip != ieNone) SelectionMaskFromOutline(add);
      d.RectSelecting = false;
      d.ResizingGrip = ieNone;
      ChangeKind = 3;
      Update();
    } else if (Selected() || !fSelectionPolygon.Empty()) {
      Deselect();
    }
  } else if (left && (mi & miSelectCircle)) {
    if (still && !moving && fSelectionAspectRatio != 0) {
      Deselect();
    } else {
      if (d.CircleSelecting) SelectionMaskFromOutline(add);
      d.CircleSelecting = false;
      ChangeKind = 3;
      Update();
    }
  } else if (!left || !(mi & miSelectLasso)) {
    if (left && (mi & miSelectPolygon)) {
      // Ends a possible move of the selection. The polygon itself stays open, and its next corner
      // comes with the next press.
      d.MovingSel = -1;
      ChangeKind = 3;
      Update();
    } else if (left && (mi & miSelectMagicWand)) {
      if (!moving) {
        ShowTempCursor(crHourGlass);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct TWait {
          TVizidAdView& v;
          ~TWait() {
            v.RestoreBaseCursor();
            QApplication::restoreOverrideCursor();
          }
        } wait{*this};
        MagicWandAt(c.X, c.Y, mods);
      } else {
        d.MovingSel = -1;
      }
      ChangeKind = 3;
      Update();
    }
  } else {
    // The left button with miSelectLasso.
    if (still && !moving) {
      Deselect();
    } else {
      if (d.PolySelecting) SelectionMaskFromOutline(add);
      d.PolySelecting = false;
      d.Lasso = false;
      ChangeKind = 3;
      Update();
    }
  }

  if (left) {
    if (d.RectMoving) SelectionMaskFromOutline(false);
    // Read before EndLayerDrag. As the notifications show, 1 is a move, 3 a rotation and 4 a
    // resize.
    const int32_t kind = fLayerDrag.Kind;
    const bool layerMoved = fLayerDrag.Started;
    if (kind == 1) {
      RestoreBaseCursor();
      if (layerMoved) DoLayerNotify(fLayersCurrent, ielMoved);
      viewport()->update();
    } else if (kind == 3) {
      if (fMouse.Moved) DoLayerNotify(fLayersCurrent, ielRotated);
      viewport()->update();
    } else if (kind == 4) {
      if (fMouse.Moved) DoLayerNotify(fLayersCurrent, ielResized);
    }
    // In rotation mode a click without movement selects the layer under it, even outside the
    // current layer, where the press had started a rotation.
    if ((mi & miRotateLayers) && still && kind != 4) {
      const int32_t i = LayerAt(x, y, true);
      if (i >= 0) {
        SetLayersCurrent(i);
        DoLayerNotify(fLayersCurrent, ielSelected);
      }
    }
    if (kind != 0) EndLayerDrag();
    if (kind == 4) Update();
    // Every drag flag clears; a polygon (not a lasso) goes on between clicks.
    const bool polygon = d.PolySelecting && !d.Lasso;
    d = TIESelectionDrag{};
    d.PolySelecting = polygon;
    // An open polygon stays silent here; FinishPolygonSelection reports it once when it closes.
    if (SelectionChangedSinceDown() && !polygon) FireSelectionEvent(OnSelectionChange);
  }
  if (button == Qt::RightButton && (SelectionOptions & iesoRightButtonTerminatePolySelect) && d.PolySelecting &&
      !d.Lasso)
    FinishPolygonSelection(add, false);
}

void TVizidAdView::FinishPolygonSelection(bool add, bool dropLast) {
  TIESelectionDrag& d = SelectionDrag;
  if (!d.PolySelecting || d.Lasso) return;
  HideRubberLine();
  if (dropLast) {
    fSelectionPolygon.Truncate(fSelectionPolygon.Count() - 1);
    fSelectionPolygon.DropTrailingSeparators();
  }
  // The mask is emptied before EndSelect unless the new shape is to be added to what is already
  // selected.
  if (!add) fSelectionMask->Empty();
  EndSelect();
  d.PolySelecting = false;
  ChangeKind = 3;
  Update();
  // What the release of this click compares with.
  SnapshotSelection();
  FireSelectionEvent(OnSelectionChange);
}
