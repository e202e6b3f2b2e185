// The editing view's connections: Assign, the legacy platform bitmap, the
// keys it republishes, the navigator (a second view showing the whole image
// with a rectangle that marks and scrolls the visible part) and video that a
// media graph renders into the view.
#include <QKeyEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cstring>

#include "core/iedraweffects.h"
#include "core/ieutils.h"
#include "io/iedirectshow.h"
#include "io/vizidadio.h"
#include "platform/graphics/bitmap.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"

// ---------------------------------------------------------------------------
// Assign and the legacy bitmap

void TVizidAdView::Assign(TVizidAdView* source) {
  if (!source) {
    Clear();
    return;
  }
  if (source == this) return;
  fIEBitmap->Assign(source->IEBitmap());
  SetBackground(source->Background());
  SetDpi(source->DpiX(), source->DpiY());
  Update();
  DoImageChange();
}

void TVizidAdView::Assign(TBitmap* source) {
  if (!source) {
    Clear();
    return;
  }
  fIEBitmap->CopyFromTBitmap(source);
  const TIEPixelFormat pf = fIEBitmap->PixelFormat();
  if (pf != ie1g && pf != ie24RGB) fIEBitmap->ConvertPixelFormat(ie24RGB);
  Update();
  DoImageChange();
}

void TVizidAdView::SetLegacyBitmap(bool v) {
  if (v == fLegacyBitmap) return;
  if (v) {
    // Formats a platform bitmap cannot hold stay where they are, and so does
    // the setting.
    if (!fIEBitmap->SetLocation(ieTBitmap)) return;
  } else {
    // Memory, or a temporary file for an image above the file threshold.
    fIEBitmap->SetLocation(ieFile);
  }
  fLegacyBitmap = v;
  CallBitmapChangeEvents();
  Update();
}

void TVizidAdView::CallBitmapChangeEvents() {
  // A navigator never keeps showing an image this view let go.
  RepointNavigator(false);
  TIEAbstractView::CallBitmapChangeEvents();
}

// ---------------------------------------------------------------------------
// Keys

uint32_t IEQtKeyToVirtualKey(int key, Qt::KeyboardModifiers modifiers) {
  if (modifiers & Qt::KeypadModifier) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return 0x60 + static_cast<uint32_t>(key - Qt::Key_0);
    switch (key) {
      case Qt::Key_Asterisk: return 0x6A;
      case Qt::Key_Plus: return 0x6B;
      case Qt::Key_Minus: return 0x6D;
      case Qt::Key_Period:
      case Qt::Key_Comma: return 0x6E;
      case Qt::Key_Slash: return 0x6F;
      default: break;
    }
  }
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + static_cast<uint32_t>(key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return '0' + static_cast<uint32_t>(key - Qt::Key_0);
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 0x70 + static_cast<uint32_t>(key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 0x09;
    case Qt::Key_Clear: return 0x0C;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Shift: return 0x10;
    case Qt::Key_Control: return 0x11;
    case Qt::Key_Alt:
    case Qt::Key_AltGr: return 0x12;
    case Qt::Key_Pause: return 0x13;
    case Qt::Key_CapsLock: return 0x14;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Select: return 0x29;
    case Qt::Key_Printer: return 0x2A;
    case Qt::Key_Execute: return 0x2B;
    case Qt::Key_Print: return 0x2C;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_Help: return 0x2F;
    case Qt::Key_Meta:
    case Qt::Key_Super_L: return 0x5B;
    case Qt::Key_Super_R: return 0x5C;
    case Qt::Key_Menu: return 0x5D;
    case Qt::Key_Sleep: return 0x5F;
    case Qt::Key_NumLock: return 0x90;
    case Qt::Key_ScrollLock: return 0x91;
    // The punctuation keys of a US layout, shifted or not.
    case Qt::Key_Semicolon:
    case Qt::Key_Colon: return 0xBA;
    case Qt::Key_Equal:
    case Qt::Key_Plus: return 0xBB;
    case Qt::Key_Comma:
    case Qt::Key_Less: return 0xBC;
    case Qt::Key_Minus:
    case Qt::Key_Underscore: return 0xBD;
    case Qt::Key_Period:
    case Qt::Key_Greater: return 0xBE;
    case Qt::Key_Slash:
    case Qt::Key_Question: return 0xBF;
    case Qt::Key_QuoteLeft:
    case Qt::Key_AsciiTilde: return 0xC0;
    case Qt::Key_BracketLeft:
    case Qt::Key_BraceLeft: return 0xDB;
    case Qt::Key_Backslash:
    case Qt::Key_Bar: return 0xDC;
    case Qt::Key_BracketRight:
    case Qt::Key_BraceRight: return 0xDD;
    case Qt::Key_Apostrophe:
    case Qt::Key_QuoteDbl: return 0xDE;
    // Shifted digits.
    case Qt::Key_Exclam: return '1';
    case Qt::Key_At: return '2';
    case Qt::Key_NumberSign: return '3';
    case Qt::Key_Dollar: return '4';
    case Qt::Key_Percent: return '5';
    case Qt::Key_AsciiCircum: return '6';
    case Qt::Key_Ampersand: return '7';
    case Qt::Key_Asterisk: return '8';
    case Qt::Key_ParenLeft: return '9';
    case Qt::Key_ParenRight: return '0';
    default: return 0;
  }
}

namespace {
TShiftState ShiftOf(Qt::KeyboardModifiers m) {
  TShiftState s = 0;
  if (m & Qt::ShiftModifier) s |= ssShift;
  if (m & Qt::AltModifier) s |= ssAlt;
  if (m & Qt::ControlModifier) s |= ssCtrl;
  return s;
}

bool IsSpecialKey(int key) {
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: return true;
    default: return false;
  }
}
}  // namespace

void TVizidAdView::FireVirtualKey(QKeyEvent* event, bool down) {
  if (!OnVirtualKey) return;
  // A held key repeats its presses only, as the platform's key messages do.
  if (!down && event->isAutoRepeat()) return;
  const uint32_t vk = IEQtKeyToVirtualKey(event->key(), event->modifiers());
  if (vk == 0) return;
  uint32_t data = static_cast<uint32_t>(std::clamp(event->count(), 1, 0xFFFF));
  if (event->modifiers() & Qt::AltModifier) data |= 1u << 29;
  // Bit 30: the key was down before (a repeat, and every release).
  if (event->isAutoRepeat() || !down) data |= 1u << 30;
  if (!down) data |= 1u << 31;
  IEGuardedHandler([&] { OnVirtualKey(this, vk, data, down); });
}

bool TVizidAdView::event(QEvent* event) {
  if (event->type() == QEvent::WinIdChange) fDShowNotifyPending = true;
  if (event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    if (IsSpecialKey(k->key())) {
      // The scroll area's own answer first (it takes the arrows, not the
      // focus and dialog keys), then the handler's.
      const bool arrow = k->key() == Qt::Key_Left || k->key() == Qt::Key_Right || k->key() == Qt::Key_Up ||
                         k->key() == Qt::Key_Down;
      bool handled = arrow;
      if (OnSpecialKey) {
        const uint32_t code = IEQtKeyToVirtualKey(k->key(), k->modifiers());
        const TShiftState shift = ShiftOf(k->modifiers());
        IEGuardedHandler([&] { OnSpecialKey(this, code, shift, handled); });
      }
      if (handled) {
        keyPressEvent(k);
        k->accept();
        return true;
      }
    }
  }
  return TIEView::event(event);
}

// ---------------------------------------------------------------------------
// Navigator

void TVizidAdView::SetNavigator(TVizidAdView* navigator, uint32_t options) {
  if (navigator == this) return;
  ReleaseNavigator();
  if (!navigator) return;
  // A navigator serves one view at a time.
  if (TVizidAdView* previous = navigator->fNavigatorMain.data(); previous && previous != this)
    previous->ReleaseNavigator();
  fNavigator = navigator;
  TVizidAdView* n = navigator;
  n->fIsNavigator = true;
  n->fNavigatorMain = this;
  n->fNavigatorOptions = options;
  n->SetEnableAlphaChannel(fEnableAlphaChannel);
  n->SetAutoFit(true);
  n->SetMouseInteract(miSelect);
  n->SelectionBase = iesbBitmap;
  n->SetSelectionOptions(iesoMoveable | iesoCanScroll);
  n->SetExternalBitmap(fIEBitmap);
  // Cleared when the navigator is released, which this view's destructor does.
  n->OnSelectionChanging = [this](TObject*) { NavigatorScrolled(); };
  UpdateNavigator();
}

void TVizidAdView::ReleaseNavigator() {
  TVizidAdView* n = fNavigator.data();
  fNavigator.clear();
  if (!n) return;
  n->OnSelectionChanging = nullptr;
  n->fIsNavigator = false;
  n->fNavigatorMain.clear();
  n->SetExternalBitmap(nullptr);
}

void TVizidAdView::RepointNavigator(bool contentChanged) {
  TVizidAdView* n = fNavigator.data();
  if (!n) return;
  // Only the pointers are compared: the navigator's may name a bitmap this
  // view has just freed.
  if (n->fIEBitmap != fIEBitmap)
    n->SetExternalBitmap(fIEBitmap);
  else if (contentChanged)
    n->Update();
}

void TVizidAdView::UpdateNavigator() {
  TVizidAdView* n = fNavigator.data();
  if (!n || fPaintLockCount > 0 || fUpdatingNavigator) return;
  struct TGuard {
    bool& f;
    ~TGuard() { f = false; }
  } guard{fUpdatingNavigator};
  fUpdatingNavigator = true;
  RepointNavigator(false);
  Paint();
  const int32_t x1 = XScr2Bmp(OffsetX()), y1 = YScr2Bmp(OffsetY());
  const int32_t x2 = XScr2Bmp(OffsetX() + ExtentX()), y2 = YScr2Bmp(OffsetY() + ExtentY());
  // A rectangle of fixed size: the user moves it, never resizes it.
  n->FixedSelectionWidth = x2 - x1;
  n->FixedSelectionHeight = y2 - y1;
  n->SetSelectionAspectRatio(0);
  const TIESelectionBase base = n->SelectionBase;
  n->SelectionBase = iesbBitmap;
  n->Select(x1, y1, x2, y2, 0);
  n->SelectionBase = base;
}

void TVizidAdView::NavigatorScrolled() {
  TVizidAdView* n = fNavigator.data();
  if (!n || fUpdatingNavigator) return;
  struct TGuard {
    bool& f;
    ~TGuard() { f = false; }
  } guard{fUpdatingNavigator};
  // The rectangle stays where the user drags it while this view follows.
  fUpdatingNavigator = true;
  SetViewXY(IERound(n->GetSelectionLeft() * Zoom() / 100.0), IERound(n->GetSelectionTop() * Zoom() / 100.0));
}

bool TVizidAdView::NavigatorWheelEvent(QWheelEvent* event) {
  TVizidAdView* main = fNavigatorMain.data();
  if (!main || !(fNavigatorOptions & ienoMouseWheelZoom)) return false;
  const int dy = event->angleDelta().y();
  if (dy == 0) return true;
  fWheelSum += dy;
  const QPoint pos = (event->position() * DevicePixelRatio()).toPoint();
  IEGuardedHandler([&] {
    while (fWheelSum >= 120 && fNavigatorMain) {
      fWheelSum -= 120;
      fNavigatorMain->NavigatorWheel(this, 120, pos.x(), pos.y());
    }
    while (fWheelSum <= -120 && fNavigatorMain) {
      fWheelSum += 120;
      fNavigatorMain->NavigatorWheel(this, -120, pos.x(), pos.y());
    }
  });
  return true;
}

void TVizidAdView::NavigatorWheel(TVizidAdView* navigator, int32_t delta, int32_t x, int32_t y) {
  // The view's wheel zoom, with the navigator's wheel settings and this
  // view's zoom.
  const TIEMouseWheelParams& p = navigator->MouseWheelParams();
  int32_t d = delta > 0 ? -1 : 1;
  if (p.Reverse) d = -d;
  const double z = WheelZoomTarget(p, d);
  if (p.KeepPointer) {
    // The image point under the pointer in the navigator stays where this
    // view shows it.
    const int32_t bx = navigator->XScr2Bmp(x), by = navigator->YScr2Bmp(y);
    ZoomAt(XBmp2Scr(bx), YBmp2Scr(by), false, z);
  } else {
    SetZoom(z);
  }
}

TBitmap* TVizidAdView::DarkenedOutside(TBitmap* backBuffer, const QRect& area) {
  if (!fIsNavigator || !(fNavigatorOptions & ienoMarkOuter) || !Selected() || fSelectionPolygon.Empty()) return nullptr;
  const int32_t cw = backBuffer->Width(), ch = backBuffer->Height();
  if (!fNavigatorWork) fNavigatorWork = std::make_unique<TBitmap>();
  TBitmap& work = *fNavigatorWork;
  if (work.PixelFormat() != pf24bit) work.SetPixelFormat(pf24bit);
  if (work.Width() != cw || work.Height() != ch) work.SetSize(cw, ch);
  const QRect a = area & QRect(0, 0, cw, ch);
  for (int32_t y = a.top(); y <= a.bottom(); ++y)
    std::memcpy(work.ScanLine(y) + 3 * int64_t{a.left()}, backBuffer->ScanLine(y) + 3 * int64_t{a.left()},
                static_cast<size_t>(a.width()) * 3);
  const TRect& b = fSelectionPolygon.Bounds;
  const TPoint tl = SelectionPointToClient(TPoint{b.Left, b.Top});
  const TPoint br = SelectionPointToClient(TPoint{b.Right, b.Bottom});
  IEShadeOutsideRect(&work.Canvas(), a.x(), a.y(), a.width(), a.height(), tl.X, tl.Y, br.X, br.Y);
  return &work;
}

// ---------------------------------------------------------------------------
// Video

void TVizidAdView::DoDShowNewFrame(TObject* graph) {
  auto* ds = dynamic_cast<TIEDirectShow*>(graph);
  if (!ds) return;
  // No further frame messages are posted while the handler runs; they come
  // back after it, unless the handler freed the object.
  const std::weak_ptr<TIEDirectShow*> life = ds->Life();
  ds->SetFrameNotifyEnabled(false);
  struct TBack {
    const std::weak_ptr<TIEDirectShow*>& life;
    ~TBack() {
      if (auto alive = life.lock()) (*alive)->SetFrameNotifyEnabled(true);
    }
  } back{life};
  if (ds->IsConnected() && OnDShowNewFrame) OnDShowNewFrame(this);
}

void TVizidAdView::DoDShowEvent(TObject* graph) {
  auto* ds = dynamic_cast<TIEDirectShow*>(graph);
  if (ds && ds->IsConnected() && OnDShowEvent) OnDShowEvent(this);
}

void TVizidAdView::PaintVideo(QPainter& painter) {
  if (!fIO) return;
  if (fDShowNotifyPending) {
    fDShowNotifyPending = false;
    fIO->UpdateDShowNotifyWindow();
  }
  TIEDirectShow* ds = fIO->DirectShowObject();
  if (!ds || !ds->HasVideoRenderer() || !ds->IsNotStopped()) return;
  if (ds->NotifyWindow().Get() != static_cast<TIEAbstractView*>(this)) return;
  int32_t w = 0, h = 0;
  if (ds->GetNativeVideoSize(w, h) && w > 0 && h > 0) {
    // The frame part that matches the image part shown, at the current
    // layer's place.
    const TIELayer* l = CurrentLayer();
    const double sx = static_cast<double>(fIEBitmap->Width()) / w;
    const double sy = static_cast<double>(fIEBitmap->Height()) / h;
    if (sx > 0 && sy > 0) {
      const auto t = [](double v) { return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0)); };
      const int32_t x = t(l->DrawnSource.Left / sx), y = t(l->DrawnSource.Top / sy);
      const int32_t sw = t(l->DrawnSource.Width() / sx), sh = t(l->DrawnSource.Height() / sy);
      ds->SetVideoPosition(Rect(x, y, x + sw, y + sh), l->DrawnDest);
    }
  }
  // Client rectangles count device pixels.
  const double dpr = DevicePixelRatio();
  painter.save();
  painter.scale(1.0 / dpr, 1.0 / dpr);
  {
    TCanvas canvas(&painter);
    ds->RepaintVideo(&canvas);
  }
  painter.restore();
}
