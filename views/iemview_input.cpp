// The thumbnail view's interactive side: selection by clicks, dragging and
// keys, moving the current item across the grid, and playing the items.
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QTimerEvent>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "views/iemview.h"

namespace {
using Lock = std::lock_guard<TCriticalSection>;

// Restores a flag when the scope ends (also when a handler throws).
class TFlagRestore {
public:
  explicit TFlagRestore(bool& f) : fFlag(f), fSaved(f) {}
  ~TFlagRestore() { fFlag = fSaved; }
  TFlagRestore(const TFlagRestore&) = delete;
  TFlagRestore& operator=(const TFlagRestore&) = delete;

private:
  bool& fFlag;
  bool fSaved;
};

constexpr Qt::KeyboardModifiers kAddingModifiers = Qt::ControlModifier | Qt::ShiftModifier;
}  // namespace

// ---------------------------------------------------------------------------
// Selection by position

void TVizidAdMView::SelectAtPos(int32_t x, int32_t y, Qt::KeyboardModifiers shift) {
  const TFlagRestore adding(fSelectionAdding);
  if (shift & kAddingModifiers) fSelectionAdding = true;
  const int32_t i = ImageAtPos(x, y);
  if (i < 0) return;
  const int32_t cur = fSelectedImage;
  if (fEnableMultiSelect && (shift & Qt::ShiftModifier) && (i != cur || fSelectionAdding)) {
    // Shift set the adding flag: an unlisted item is appended and becomes current.
    auto pick = [&](int32_t k) {
      if (k != cur && k != i && InRange(k) && !fPlaying) AddUnlisted(k);
    };
    if (MultiSelectionOptions & iemoRegion) {
      // The block of the grid between the two cells, row by row.
      const int32_t r0 = cur >= 0 ? GetImageRow(cur) : 0, c0 = cur >= 0 ? GetImageCol(cur) : 0;
      const int32_t r1 = GetImageRow(i), c1 = GetImageCol(i);
      for (int32_t r = std::min(r0, r1); r <= std::max(r0, r1); ++r)
        for (int32_t c = std::min(c0, c1); c <= std::max(c0, c1); ++c) pick(ImageAtGridPos(r, c));
    } else if (cur < i) {
      for (int32_t k = cur + 1; k < i; ++k) pick(k);
    } else {
      for (int32_t k = cur - 1; k > i; --k) pick(k);
    }
  }
  SelectItem(i);
  // No cell moves with the selection: a repaint shows it (no new layout).
  if (VisibleSelection && fLockPaint == 0 && !fDestroying) viewport()->update();
  CallBitmapChangeEvents();
}

// ---------------------------------------------------------------------------
// Moving the current item

void TVizidAdMView::MoveSelection(int32_t direction) {
  const int32_t count = ImageCount();
  if (count == 0) return;
  const QSize client = ClientSize();
  const int32_t columns = Columns();  // 0: one row
  // At least one row, also in a view lower than one cell; with one row of
  // items a page is the cells that fit across.
  const int32_t rows = std::max(1, (client.height() - fVertBorder) / std::max(1, fVertBorder + fThumbHeight));
  const int32_t page = fGridWidth == 0
                           ? std::max(1, (client.width() - fHorizBorder) / std::max(1, fHorizBorder + fThumbWidth))
                           : std::max(1, columns) * rows;
  const int32_t cur = fSelectedImage;
  enum { kPrevious, kNext, kUp, kDown, kFirst } scroll = kFirst;
  switch (direction) {
    case 0:
      if (cur < 0) return;
      SetSelectedImage(cur - 1);
      scroll = kPrevious;
      break;
    case 1:
      SetSelectedImage(cur < 0 ? 0 : cur + 1);
      scroll = kNext;
      break;
    case 2:
      if (cur < 0) return;
      if (fGridWidth == 0)
        SetSelectedImage(cur - 1);
      else if (cur - columns >= 0)
        SetSelectedImage(cur - columns);
      scroll = kUp;
      break;
    case 3:
      if (fGridWidth == 0)
        SetSelectedImage(cur + 1);
      else if (cur + columns < count)
        SetSelectedImage(cur + columns);
      scroll = kDown;
      break;
    case 4:
      SetSelectedImage(0);
      scroll = kFirst;
      break;
    case 5:
      SetSelectedImage(count - 1);
      scroll = kDown;
      break;
    case 6:
      SetSelectedImage(std::min(cur + page, count - 1));
      scroll = kDown;
      break;
    case 7:
      if (cur < 0) return;
      SetSelectedImage(std::max(cur - page, 0));
      scroll = kUp;
      break;
    default: return;
  }

  // The new current cell into view, unless it is wholly visible already.
  const int32_t sel = fSelectedImage;
  if (sel < 0 || ImageVisibility(sel) == 2) return;
  int32_t x, y;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(sel);
    if (!it) return;
    x = it->X;
    y = it->Y;
  }
  const int32_t cw = ClientSize().width(), ch = ClientSize().height();
  switch (scroll) {
    case kPrevious: SetViewXY(x - fHorizBorder, y - fVertBorder); break;
    case kNext: SetViewXY(x + fThumbWidth + fHorizBorder - cw, y + fThumbHeight + fVertBorder - ch); break;
    case kUp:
      SetViewY(y - fVertBorder);
      if (ImageVisibility(sel) != 2) SetViewX(x - fHorizBorder);
      break;
    case kDown:
      SetViewY(y + fThumbHeight + fVertBorder - ch);
      if (ImageVisibility(sel) != 2) SetViewX(x + fThumbWidth + fHorizBorder - cw);
      break;
    case kFirst: SetViewXY(0, 0); break;
  }
}

// ---------------------------------------------------------------------------
// Mouse

bool TVizidAdMView::PressStartsDoubleClick(const QMouseEvent& event) {
  // The platform reports a double click as a press followed by the double
  // click itself; this is the test it makes to tell one.
  const QStyleHints* hints = QGuiApplication::styleHints();
  const uint64_t t = event.timestamp();
  const QPointF g = event.globalPosition();
  const double distance = hints->mouseDoubleClickDistance();
  const bool opens = t != 0 && fLastPressButton == event.button() && t >= fLastPressTime &&
                     t - fLastPressTime < static_cast<uint64_t>(hints->mouseDoubleClickInterval()) &&
                     std::abs(g.x() - fLastPressGlobal.x()) <= distance &&
                     std::abs(g.y() - fLastPressGlobal.y()) <= distance;
  // The press after a double click starts afresh.
  fLastPressButton = opens ? Qt::NoButton : event.button();
  fLastPressTime = t;
  fLastPressGlobal = g;
  return opens;
}

void TVizidAdMView::mousePressEvent(QMouseEvent* event) {
  const TUserActionScope userAction(*this);
  event->accept();
  // The press that comes with a double click changes nothing.
  if (fDoubleClick) {
    fDoubleClick = false;
    return;
  }
  if (event->type() == QEvent::MouseButtonPress && PressStartsDoubleClick(*event)) return;

  if (isEnabled() && (focusPolicy() & Qt::ClickFocus)) setFocus(Qt::MouseFocusReason);
  const QPoint p = event->position().toPoint();
  fPressPoint = p;
  fPressViewX = fViewX;
  fPressViewY = fViewY;
  fPressItem = fDragItem = ImageAtPos(p.x(), p.y());
  fDoneOnPress = false;
  fMouseDown = true;
  fSelectionChanged = false;
  if ((MultiSelectionOptions & iemoSelectOnMouseUp) || event->button() != Qt::LeftButton ||
      !(fMouseInteract & mmiSelect))
    return;

  const int32_t i = fPressItem;
  if ((event->modifiers() & Qt::ShiftModifier) && fEnableMultiSelect) {
    // A run from the anchor to the item under the pointer.
    {
      const TFlagRestore keep(fKeepOnToggle);
      fKeepOnToggle = true;
      {
        const TFlagRestore adding(fSelectionAdding);
        fSelectionAdding = false;
        ClearSelection();
        SelectItem(fRangeAnchor < 0 ? 0 : fRangeAnchor);
      }
      SelectAtPos(p.x(), p.y(), event->modifiers());
    }
    fDoneOnPress = true;
  } else if (IsSelected(i)) {
    // The selection stays, so that it can be dragged; the release reduces it.
    fRangeAnchor = i;
  } else {
    fRangeAnchor = i;
    SelectAtPos(p.x(), p.y(), event->modifiers());
  }
}

void TVizidAdMView::mouseMoveEvent(QMouseEvent* event) {
  const TUserActionScope userAction(*this);
  event->accept();
  if (!fMouseDown) return;
  const QPoint p = event->position().toPoint();
  if ((fMouseInteract & mmiSelect) && fEnableMultiSelect) {
    const int32_t i = ImageAtPos(p.x(), p.y());
    if (i != -1 && i != fDragItem) {
      fDragItem = i;
      // The selection becomes the run from the item at the press to this one.
      {
        const TFlagRestore keep(fKeepOnToggle);
        fKeepOnToggle = true;
        {
          const TFlagRestore adding(fSelectionAdding);
          fSelectionAdding = false;
          ClearSelection();
          SelectItem(fPressItem < 0 ? 0 : fPressItem);
        }
        SelectAtPos(p.x(), p.y(), event->modifiers() | Qt::ShiftModifier);
      }
      fDoneOnPress = true;
    }
  }
  if ((fMouseInteract & mmiScroll) && p != fPressPoint) {
    SetViewXY(fPressViewX + fPressPoint.x() - p.x(), fPressViewY + fPressPoint.y() - p.y());
    DoViewChange(0);
  }
}

void TVizidAdMView::mouseReleaseEvent(QMouseEvent* event) {
  const TUserActionScope userAction(*this);
  event->accept();
  if (!fMouseDown) return;
  fMouseDown = false;
  if (fPlaying || event->button() != Qt::LeftButton) return;
  const QPoint p = event->position().toPoint();
  const bool onRelease = MultiSelectionOptions & iemoSelectOnMouseUp;
  if (onRelease && !fDoneOnPress && (fMouseInteract & mmiSelect)) SelectAtPos(p.x(), p.y(), event->modifiers());
  // The press selected nothing (a click inside a selection, or a drag that
  // only scrolled): the item under the pointer is selected now.
  if (!onRelease && !fSelectionChanged) SelectAtPos(p.x(), p.y(), event->modifiers());
  if (fMouseInteract & mmiScroll)
    SetViewXY(fPressViewX + fPressPoint.x() - p.x(), fPressViewY + fPressPoint.y() - p.y());
}

void TVizidAdMView::mouseDoubleClickEvent(QMouseEvent* event) {
  const TUserActionScope userAction(*this);
  // OnDblClick, then the press the double click also is, which the flag
  // swallows; the flag is down again afterwards whatever the handler did.
  fDoubleClick = false;
  const TFlagRestore cleared(fDoubleClick);
  fDoubleClick = true;
  TIEView::mouseDoubleClickEvent(event);
}

// ---------------------------------------------------------------------------
// Keys

void TVizidAdMView::keyPressEvent(QKeyEvent* event) {
  const TUserActionScope userAction(*this);
  int32_t direction = -1;
  switch (event->key()) {
    case Qt::Key_PageUp: direction = 7; break;
    case Qt::Key_PageDown: direction = 6; break;
    case Qt::Key_End: direction = 5; break;
    case Qt::Key_Home: direction = 4; break;
    case Qt::Key_Left: direction = 0; break;
    case Qt::Key_Up: direction = 2; break;
    case Qt::Key_Right: direction = 1; break;
    case Qt::Key_Down: direction = 3; break;
    default: break;
  }
  // Every other key goes on to the parent (its shortcuts).
  if (direction < 0 || fPlaying || !(fKeyInteract & mkiMoveSelected)) {
    event->ignore();
    return;
  }
  event->accept();
  const bool modifier = (event->modifiers() & kAddingModifiers) != 0;
  {
    const TFlagRestore adding(fSelectionAdding), keep(fKeepOnToggle);
    if (fEnableMultiSelect && modifier) fSelectionAdding = fKeepOnToggle = true;
    MoveSelection(direction);
    DoViewChange(0);
  }
  if (fEnableMultiSelect && !modifier) fRangeAnchor = fSelectedImage;
  UpdateView(false);
}

// ---------------------------------------------------------------------------
// Playing

void TVizidAdMView::SetPlaying(bool on) {
  if (on == fPlaying) return;
  if (on) {
    fSavedDisplayMode = fDisplayMode;
    fSavedSelected = fSelectedImage;
    fRestorePending = true;
    DeselectAll();
  }
  fPlaying = on;
  PlayStep();
  if (!fPlaying) RestoreAfterPlaying();
}

void TVizidAdMView::RestoreAfterPlaying() {
  if (!fRestorePending) return;
  fRestorePending = false;
  SetDisplayMode(fSavedDisplayMode);
  SetSelectedImage(fSavedSelected);
}

void TVizidAdMView::StopPlayingForEdit() {
  if (fPlaying) SetPlaying(false);
}

void TVizidAdMView::PlayStep() {
  if (fInPlayStep || fDestroying) return;
  fInPlayStep = true;
  struct Leave {
    bool& f;
    ~Leave() { f = false; }
  } leave{fInPlayStep};
  fPlayTimer.stop();
  fPlayDelay = 0;
  if (!fPlaying) return;
  if (fDisplayMode != mdSingle) {
    fDisplayMode = mdSingle;
    Update();
  }
  const int32_t count = ImageCount();
  if (fPlayFrame > count - 1) fPlayFrame = count - 1;
  if (fPlayFrame < 0) return;  // no items
  const int32_t shown = fPlayFrame;
  // A frame the loaders are still reading is waited for rather than passed
  // over (moving on would cancel its read and start the next): the timer
  // looks again while the paint shows what has arrived.
  if (ThreadPoolSize.load() > 0 && !HasStoredImage(shown) && !HasCachedThumbnail(shown) &&
      !GetImageFileName(shown).empty()) {
    PublishVisibleKeys();
    QueueImageLoad(shown, 0);
    fPlayDelay = 10;
    fPlayTimer.start(fPlayDelay, this);
    return;
  }
  if (OnPlayFrame) OnPlayFrame(this, shown);
  // The handler may have stopped playing or changed the items.
  if (!fPlaying || fDestroying) return;
  viewport()->repaint();
  if (shown >= ImageCount() - 1) {
    fPlayFrame = 0;
    CallBitmapChangeEvents();
    if (!PlayLoop) {
      fPlaying = false;
      return;
    }
  } else {
    fPlayFrame = shown + 1;
  }
  fPlayDelay = std::max(GetImageDelayTime(shown), 10);
  fPlayTimer.start(fPlayDelay, this);
  // The next frame is asked of the loaders now: it is read while this one shows.
  if (ThreadPoolSize.load() > 0 && !HasStoredImage(fPlayFrame) && !HasCachedThumbnail(fPlayFrame)) {
    PublishVisibleKeys();
    QueueImageLoad(fPlayFrame, 0);
  }
}

void TVizidAdMView::PlayTimerTick() {
  PlayStep();
  if (!fPlaying) RestoreAfterPlaying();
}

void TVizidAdMView::timerEvent(QTimerEvent* event) {
  if (event->timerId() != fPlayTimer.timerId()) {
    TIEView::timerEvent(event);
    return;
  }
  PlayTimerTick();
}
