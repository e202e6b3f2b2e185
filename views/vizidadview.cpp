/*
 * Shows a zoomable, scrollable image by keeping one geometry object per axis, fX and fY, that maps
 * client pixels to bitmap pixels and back. The geometry is rebuilt in a fixed order: extent,
 * visible source, then lookup tables, each step reading what the one before it stored. Property
 * setters store a value and call Update, whose RunUpdate applies automatic zoom, clamps the scroll
 * position, adjusts the bars and marks the back buffer for recomposition. Scrolling takes a
 * shorter path that shifts the back buffer. Lock counts hold back updates and paint requests, and
 * ChangeKind tells RunUpdate whether the layers' drawing caches may stay.
 */
#include "views/vizidadview.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ieutils.h"
#include "io/vizidadio.h"
#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "processing/vizidadproc.h"
#include "views/iecursors.h"
#include "views/iewindowutils.h"

namespace {
// trunc of a real, saturated to the 64-bit range (NaN gives 0).
int64_t Trunc64(double v) {
  if (!(v == v)) return 0;
  // The limits lie just inside the 64-bit range, because casting a double beyond that range is
  // undefined behaviour.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int32_t Sat32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The pixel counts of the 3-D edge, the crop shadow and the soft shadow
// around an auto-fitted image.
constexpr int32_t kEdge3D = 2;
constexpr int32_t kCropShadowMargin = 5;
constexpr int32_t kSoftShadowMargin = 9;
}  // namespace

// ---------------------------------------------------------------------------
// One axis of the geometry

int32_t TIEViewAxis::FullC2B(int64_t p) const {
  // Maps a position in the whole zoomed image to a bitmap pixel, clamped to 0..ImageSize - 1. At
  // zoom 200, position 5 gives pixel 2. At zoom 50, pixels 6 and 7 both fall on position 3 and the
  // answer is 6. The two loops correct a floating-point estimate that lands one pixel off.
  if (ImageSize <= 0 || Zoom <= 0) return 0;
  const double z = Zoom;
  int64_t i;
  if (z > 100.0) {
    // The bitmap pixel under zoomed position p.
    i = Trunc64(static_cast<double>(p) * 100.0 / z);
  } else {
    // Several bitmap pixels share a position: the lowest of them.
    i = Trunc64(std::ceil(static_cast<double>(p) * 100.0 / z));
    while (i > 0 && Trunc64(static_cast<double>(i - 1) * z / 100.0) >= p) --i;
    while (Trunc64(static_cast<double>(i) * z / 100.0) < p) ++i;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(i, 0, ImageSize - 1));
}

// Counterpart of FullC2B, and built to agree with it. At zoom 250 pixel 1 gives ceil(2.5) = 3,
// since positions 0 to 2 still belong to pixel 0. The index is not clamped: UpdateSource passes
// the pixel after the last visible one to learn where the source ends.
int64_t TIEViewAxis::FullB2C(int64_t i) const {
  if (Zoom <= 0) return 0;
  const double z = Zoom;
  if (z <= 100.0) return Trunc64(static_cast<double>(i) * z / 100.0);
  // The first zoomed position of bitmap pixel i.
  int64_t p = Trunc64(std::ceil(static_cast<double>(i) * z / 100.0));
  while (p > 0 && Trunc64(static_cast<double>(p - 1) * 100.0 / z) >= i) --p;
  while (Trunc64(static_cast<double>(p) * 100.0 / z) < i) ++p;
  return p;
}

// Sets how much of the client area the zoomed image fills and where it begins. A 400-pixel image
// at zoom 50 in a client of 300 gives Zoomed 200 and Extent 200, with Offset 50 when centred.
// Offset stays 0 once the image fills the client.
void TIEViewAxis::UpdateExtent(bool center) {
  Zoomed = ImageSize > 0 ? IERound(static_cast<double>(ImageSize) * Zoom / 100.0) : 0;
  const int32_t client = std::max(Client, 0);
  Offset = 0;
  Extent = static_cast<int32_t>(std::min<int64_t>(Zoomed, client));
  if (center && Extent < client) Offset = (client - Extent) / 2;
}

// Chooses the bitmap pixels to draw and the client pixels they cover; needs Zoomed and Extent from
// UpdateExtent. At zoom 250 with View 4, SourceStart is 1 and Snapped is 3, so the image is drawn
// from position 3 although View keeps 4.
void TIEViewAxis::UpdateSource() {
  if (Zoomed <= 0 || ImageSize <= 0 || Extent <= 0) {
    Snapped = 0;
    SourceStart = SourceSize = ScreenSize = 0;
    return;
  }
  // The scroll snaps to whole bitmap pixels: the source starts at the pixel
  // under View, shown from its first client column.
  SourceStart = FullC2B(std::max<int64_t>(View, 0));
  Snapped = FullB2C(SourceStart);
  const double r = static_cast<double>(ImageSize) / static_cast<double>(Zoomed);
  int64_t size = std::max<int64_t>(IERound(r * Extent), 1);
  // Never past the image's end (the maximum scroll may leave a column of
  // background at the right or bottom).
  const bool cut = size > ImageSize - SourceStart;
  // For a 1000-pixel image at zoom 50 with Extent 300 and View 250, the source starts at pixel 500
  // and 600 pixels are wanted. Only 500 remain, and they cover 250 client pixels instead of 300.
  if (cut) size = ImageSize - SourceStart;
  if (Zoom > 100.0) {
    int64_t screen = Trunc64(static_cast<double>(size) * Zoom / 100.0);
    // Rounding can leave the last client columns uncovered, so one more pixel is taken if the
    // image has one. At zoom 250 and Extent 101, 40 pixels cover only 100 columns; 41 cover 102.
    // ScreenSize may therefore exceed Extent.
    if (screen < Extent && SourceStart + size < ImageSize) {
      ++size;
      screen = Trunc64(static_cast<double>(size) * Zoom / 100.0);
    }
    ScreenSize = Sat32(screen);
  } else {
    // A cut source covers only the client pixels of the image's rest.
    ScreenSize = cut ? static_cast<int32_t>(std::min<int64_t>(Extent, FullB2C(SourceStart + size) - Snapped)) : Extent;
  }
  SourceSize = static_cast<int32_t>(size);
}

// Precomputes both mappings for the visible part. C2B is indexed from the first image column on
// the client, B2C from SourceStart, and neither includes Offset. At zoom 250 with Snapped 3, C2B
// begins 1, 1, 2 and B2C begins 0, 2. Both must be rebuilt after a change of View, Zoom or client
// size, or lookups answer for the old view.
void TIEViewAxis::UpdateTables() {
  C2B.clear();
  B2C.clear();
  B2CStart = SourceStart;
  if (ScreenSize <= 0 || ImageSize <= 0) return;
  C2B.resize(static_cast<size_t>(ScreenSize));
  for (int32_t k = 0; k < ScreenSize; ++k) C2B[static_cast<size_t>(k)] = FullC2B(Snapped + k);
  // The bitmap window covers the visible source and every pixel the client
  // window names, so both directions stay inside the windows over the view.
  const int64_t end = std::max<int64_t>(int64_t(SourceStart) + SourceSize, int64_t(C2B.back()) + 1);
  B2C.resize(static_cast<size_t>(std::max<int64_t>(end - SourceStart, 0)));
  for (size_t j = 0; j < B2C.size(); ++j)
    B2C[j] = Sat32(FullB2C(int64_t(SourceStart) + static_cast<int64_t>(j)) - Snapped);
}

// Inside the visible image the table answers, so the result matches what is drawn. Outside it a
// linear estimate is used, which can be negative or lie past the image: with Offset 50, zoom 200
// and SourceStart 0, x = 40 gives -5. Callers that index the bitmap have to check the range
// themselves.
int32_t TIEViewAxis::Scr2Bmp(int32_t x) const {
  const int64_t i = int64_t(x) - Offset;
  if (!C2B.empty() && i >= 0 && i < static_cast<int64_t>(C2B.size())) return C2B[static_cast<size_t>(i)];
  if (Zoom <= 0) return 0;
  int64_t v = Trunc64(static_cast<double>(i) * 100.0 / Zoom + SourceStart);
  // Outside the window the values continue those inside, never crossing them.
  if (!C2B.empty()) v = i < 0 ? std::min<int64_t>(v, C2B.front()) : std::max<int64_t>(v, C2B.back());
  return Sat32(v);
}

int32_t TIEViewAxis::Bmp2Scr(int32_t bx) const {
  const int64_t i = int64_t(bx) - B2CStart;
  if (!B2C.empty() && i >= 0 && i < static_cast<int64_t>(B2C.size()))
    return Sat32(int64_t(B2C[static_cast<size_t>(i)]) + Offset);
  if (Zoom <= 0) return Offset;
  // The negated first visible pixel, so that start + bx counts pixels from the left or top edge of
  // the drawn image.
  const double start = static_cast<double>(IERound(-static_cast<double>(Snapped) * 100.0 / Zoom));
  int64_t v = IERound((start + bx) * Zoom / 100.0 + Offset);
  if (!B2C.empty())
    v = i < 0 ? std::min<int64_t>(v, int64_t(B2C.front()) + Offset) : std::max<int64_t>(v, int64_t(B2C.back()) + Offset);
  return Sat32(v);
}

// ---------------------------------------------------------------------------
// Construction

TVizidAdView::TVizidAdView(QWidget* parent) : TIEView(parent) {
  // The image wraps a 24-bit platform bitmap of the control's size; layer 0
  // holds it (locked, without box).
  auto image = std::make_unique<TIEBitmap>();
  image->SetLocation(ieTBitmap);
  image->Allocate(105, 105, ie24RGB);
  auto layer0 = std::make_unique<TIELayer>(this, true, image.release());
  layer0->ShowBox = false;
  layer0->Locked = true;
  fLayers.push_back(std::move(layer0));
  fLayersCurrent = 0;
  // fIEBitmap points at the bitmap held by layer 0 and does not own it.
  fIEBitmap = fLayers[0]->Bitmap;
  fSelectionMask = std::make_unique<TIEMask>();
  fWallPaper = std::make_unique<TPicture>();
  // The back buffer grows with the client area at the first paint.
  fBackBuffer = std::make_unique<TIEBitmap>();
  fBackBuffer->SetLocation(ieTBitmap);
  fBackBuffer->Allocate(1, 1, ie24RGB);
  fSelectionTimer = new QTimer(this);
  fSelectionTimer->setInterval(IESelectionTimerInterval);
  connect(fSelectionTimer, &QTimer::timeout, this, [this] { SelectionTimerTick(); });
  fFilterTimer = new QTimer(this);
  // A single shot with interval 0 fires once, when control is back in the event loop.
  fFilterTimer->setSingleShot(true);
  fFilterTimer->setInterval(0);
  connect(fFilterTimer, &QTimer::timeout, this, [this] { FilterStep(); });
  // The mouse modes: hover cursors need moves without a button; the
  // auto-scroll and moving-scroll timers live as long as the view.
  viewport()->setMouseTracking(true);
  IELoadViewCursors();
  viewport()->setCursor(IEViewCursor(fCursor));
  fAutoScrollTimer = new QTimer(this);
  fAutoScrollTimer->setInterval(30);
  connect(fAutoScrollTimer, &QTimer::timeout, this, [this] { IEGuardedHandler([this] { AutoScrollTick(); }); });
  fMovingScrollTimer = new QTimer(this);
  fMovingScrollTimer->setInterval(30);
  connect(fMovingScrollTimer, &QTimer::timeout, this, [this] { IEGuardedHandler([this] { MovingScrollTick(); }); });
  setFocusPolicy(Qt::ClickFocus);
  // The update cycle shows and hides the bars.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Qt emits actionTriggered before the bar takes its new value, so OnScrollAction can still
  // replace the position. setValue does not emit it, so positions the view sets itself do not come
  // back as scroll requests.
  connect(horizontalScrollBar(), &QAbstractSlider::actionTriggered, this,
          [this](int action) { OnScrollAction(true, action); });
  connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
          [this](int action) { OnScrollAction(false, action); });
  connect(horizontalScrollBar(), &QAbstractSlider::sliderReleased, this, [this] { OnScrollReleased(true); });
  connect(verticalScrollBar(), &QAbstractSlider::sliderReleased, this, [this] { OnScrollReleased(false); });
  resize(105, 105);
  fDpiX = DefaultDPIX;
  fDpiY = DefaultDPIY;
  Update();
}

TVizidAdView::~TVizidAdView() {
  // Listeners hear of the destruction while the whole view still stands.
  NotifyDestroying();
  // The worker reads the image's rows on loan: called back, it stops at its
  // next rows; it is waited for, and its posted result finds no view.
  if (fFilterThread.joinable()) {
    if (fIEBitmap) fIEBitmap->RecallLoans();
    fFilterThread.join();
  }
  fTransition.reset();
  // The navigator goes right after the transition player: it stops showing
  // this view's image; a navigator being freed tells the view it serves.
  ReleaseNavigator();
  // The main view may have been given another navigator since, so its link is cleared only while
  // it still points here.
  if (TVizidAdView* main = fNavigatorMain.data(); main && main->fNavigator.data() == this) main->fNavigator.clear();
  fIO.reset();
  fProc.reset();
  // Each layer frees its own bitmap; a caller's (SetExternalBitmap) stays the caller's.
  fLayers.clear();
}

// ---------------------------------------------------------------------------
// Image

TBitmap* TVizidAdView::GetViewBitmap() {
  // Callers must expect null: a bitmap is returned only with fLegacyBitmap set and the image
  // stored as ieTBitmap.
  return fLegacyBitmap && fIEBitmap->Location() == ieTBitmap ? fIEBitmap->VclBitmap() : nullptr;
}

void TVizidAdView::RemoveAlphaChannel(bool merge) { fIEBitmap->RemoveAlphaChannel(merge, fBackground); }

// Both sides must be below 2: the 1 by 1 image made by Blank is empty, a 1 by 50 image is not.
bool TVizidAdView::IsEmpty() { return fIEBitmap->Width() < 2 && fIEBitmap->Height() < 2; }

// Keeps the image size; the pixels take the background colour and the alpha plane goes.
void TVizidAdView::Clear() {
  fIEBitmap->Fill(static_cast<double>(ColorToRGB(fBackground)));
  fIEBitmap->RemoveAlphaChannel(false);
  Update();
}

void TVizidAdView::Blank() {
  StopTransition();
  fIEBitmap->Allocate(1, 1, ie24RGB);
  Clear();
}

// ---------------------------------------------------------------------------
// Window

bool TVizidAdView::WindowExists() const { return testAttribute(Qt::WA_WState_Created); }

// A child counts as soon as it has a parent, a top-level window only once its native window was
// created.
bool TVizidAdView::HasParentWindow() { return parentWidget() != nullptr || (isWindow() && WindowExists()); }

double TVizidAdView::DevicePixelRatio() const {
  const double r = viewport()->devicePixelRatioF();
  return r > 0 ? r : 1.0;
}

// The geometry counts device pixels while Qt's widget sizes are logical. At a ratio of 1.5, 101
// logical pixels become 152.
int32_t TVizidAdView::ToDevice(int32_t logical) const {
  return static_cast<int32_t>(std::lround(static_cast<double>(logical) * DevicePixelRatio()));
}

// Until the window exists a nominal 50 stands in, so the geometry and zoom calculations have a
// usable client size.
int32_t TVizidAdView::GetExtentX() { return HasParentWindow() && WindowExists() ? ToDevice(viewport()->width()) : 50; }

int32_t TVizidAdView::GetExtentY() { return HasParentWindow() && WindowExists() ? ToDevice(viewport()->height()) : 50; }

void TVizidAdView::SyncClient() {
  fX.Client = GetExtentX();
  fY.Client = GetExtentY();
}

void TVizidAdView::resizeEvent(QResizeEvent* event) {
  TIEView::resizeEvent(event);
  StopTransition();
  // Showing or hiding a bar inside RunUpdate resizes the viewport and arrives here. RunUpdate
  // compares the viewport size itself and makes a second pass, so no nested update is started.
  if (fUpdating) return;
  ChangeKind = 4;
  Update();
}

// The extents may have been the nominal 50 until now, so the geometry is computed again with the
// real window.
void TVizidAdView::showEvent(QShowEvent* event) {
  TIEView::showEvent(event);
  Update();
}

// ---------------------------------------------------------------------------
// Update cycle and locks

int32_t TVizidAdView::UnlockUpdate() {
  // The count stops at zero, so a surplus unlock does no harm to later locks, though it still runs
  // Update. With nested locks only the last unlock updates.
  if (fUpdateLockCount > 0) --fUpdateLockCount;
  if (fUpdateLockCount == 0) Update();
  return fUpdateLockCount;
}

int32_t TVizidAdView::UnlockUpdateNoRefresh() {
  if (fUpdateLockCount > 0) --fUpdateLockCount;
  return fUpdateLockCount;
}

int32_t TVizidAdView::UnlockPaint() {
  if (fPaintLockCount > 0) --fPaintLockCount;
  if (fPaintLockCount == 0) Update();
  return fPaintLockCount;
}

int32_t TVizidAdView::UnlockPaintNoRefresh() {
  if (fPaintLockCount > 0) --fPaintLockCount;
  return fPaintLockCount;
}

// Only schedules a repaint. A request made under a lock is dropped, not remembered, so whoever
// releases the lock must cause the repaint: UnlockPaint does it through Update, while callers of
// UnlockPaintNoRefresh call Paint themselves.
void TVizidAdView::Paint() {
  if (fPaintLockCount > 0) return;
  fFullCopy = true;
  viewport()->update();
}

// The fUpdating test stops event handlers called from within RunUpdate from starting it again when
// they change a property.
void TVizidAdView::Update() {
  if (fUpdateLockCount > 0 || fUpdating) return;
  RunUpdate();
  // The image may have changed: the navigator shows it again.
  RepointNavigator(true);
  UpdateNavigator();
}

// Margins are per side and in device pixels. In the default case they are half the difference
// between control and viewport, which takes in the frame and any bar on show: 300 against 296
// gives 2.
void TVizidAdView::GetAutoFitMargins(int32_t& mx, int32_t& my) {
  switch (fBackgroundStyle) {
    case iebsCropped:
      mx = my = kEdge3D;
      break;
    case iebsCropShadow:
      mx = my = kCropShadowMargin;
      break;
    case iebsSoftShadow:
      mx = my = kSoftShadowMargin;
      break;
    default:
      if (HasParentWindow() && WindowExists()) {
        mx = (ToDevice(width()) - GetExtentX()) / 2;
        my = (ToDevice(height()) - GetExtentY()) / 2;
      } else {
        mx = my = 0;
      }
      break;
  }
}

void TVizidAdView::RunUpdate() {
  // Resets the state on leaving by whatever path. If an event handler throws, a fUpdating left at
  // true would block later updates.
  struct Scope {
    TVizidAdView* v;
    ~Scope() {
      v->ChangeKind = 0;
      v->fUpdating = false;
    }
  } scope{this};
  fUpdating = true;
  // A content change drops the layers' drawing caches it names; view,
  // zoom and background changes keep them.
  if (ChangeKind == 0)
    DropLayerDrawCaches();
  else
    LayerRefreshIndex = -1;
  DiscardCanvas();
  // The second pass recomputes the layout when the bars changed the viewport. It accepts the
  // outcome even if the size changes again, so bars that keep altering each other's space cannot
  // loop forever.
  for (int pass = 0; pass < 2; ++pass) {
    SyncClient();
    LayersSync();
    const int32_t w = fX.ImageSize;
    const int32_t h = fY.ImageSize;

    // Automatic zoom.
    if ((fAutoFit || fAutoStretch || fAutoShrink) && w > 0 && h > 0) {
      DoViewChanging(2, fX.Zoom);
      double z = 100.0;
      // A 1 by 1 image, as Blank leaves it, stays at 100 instead of being stretched over the
      // window.
      if (w > 1 || h > 1) {
        int32_t mx = 0, my = 0;
        GetAutoFitMargins(mx, my);
        z = GetAutoFitZoom(w, h, fAutoShrink || fAutoFit, fAutoStretch || fAutoFit, fX.Client - 2 * mx,
                           fY.Client - 2 * my);
      }
      // The lower bound also catches the negative zoom that can result when the margins are wider
      // than the client area.
      z = std::clamp(z, 1.0, IEMaxZoom);
      fX.Zoom = fY.Zoom = z;
      UpdateImageExtent();
      UpdateVisibleSource();
      UpdateCoordinateTables();
      DoViewChange(1);
      // The geometry was just recomputed for the automatic zoom, so the counts set by
      // StartDelayedFilter are dropped.
      fDelayedFilterCount = fScrollQuietCount = 0;
    }

    // A new image size: the selection mask and the alpha plane follow.
    if (w != fLastWidth || h != fLastHeight) {
      fLastWidth = w;
      fLastHeight = h;
      if (w > 0 && h > 0 && (fSelectionMask->Width() != w || fSelectionMask->Height() != h)) {
        // An existing selection is resized along with the image. Without one, or when Resize
        // fails, the mask is allocated anew.
        if (Selected() && fSelectionMask->Resize(w, h)) {
          fSelectionMask->SyncRect();
          fSelectionMask->SyncFull();
        } else {
          fSelectionMask->AllocateBits(w, h, SelectionMaskBits);
        }
      }
    }
    // An alpha plane that lost its image's size (the current image may be a
    // layer of another size than layer 0) is opaque again at that size.
    if (fIEBitmap->HasAlphaChannel()) {
      const int32_t iw = fIEBitmap->Width(), ih = fIEBitmap->Height();
      TIEBitmap* alpha = fIEBitmap->GetAlphaChannel();
      if (iw > 0 && ih > 0 && (alpha->Width() != iw || alpha->Height() != ih)) {
        alpha->Allocate(iw, ih, ie8g);
        alpha->Fill(255);
      }
    }

    // Scroll position and scroll bars.
    if (WindowExists() && HasParentWindow()) {
      int64_t mx = 0, my = 0;
      GetMaxViewXY(mx, my);
      bool moved = false;
      // A smaller image or a larger client lowers the maximum, so the old position may now lie
      // beyond it. Handlers hear the new value before it is stored and the change after the
      // geometry fits it.
      if (fX.View > mx) {
        DoViewChanging(0, static_cast<double>(mx));
        fX.View = mx;
        moved = true;
      }
      if (fY.View > my) {
        DoViewChanging(1, static_cast<double>(my));
        fY.View = my;
        moved = true;
      }
      if (moved) {
        UpdateImageExtent();
        UpdateVisibleSource();
        UpdateCoordinateTables();
        DoViewChange(0);
      }
      const QSize before = viewport()->size();
      UpdateScrollBars();
      // Showing or hiding a bar changed the client size: once more.
      if (viewport()->size() != before && pass == 0) continue;
    }

    UpdateImageExtent();
    UpdateVisibleSource();
    UpdateCoordinateTables();
    break;
  }
  // The painting unit composes the back buffer again before the next paint;
  // a filtered frame made before now may show an image that changed.
  ++fGeneration;
  MarkStale();
  viewport()->update();
}

void TVizidAdView::UpdateScrollBars() {
  int64_t mx = 0, my = 0;
  GetMaxViewXY(mx, my);
  auto one = [&](bool horizontal) {
    const int bar = horizontal ? IE_SB_HORZ : IE_SB_VERT;
    const bool wanted = fScrollBars == ssBoth || fScrollBars == (horizontal ? ssHorizontal : ssVertical);
    const int64_t max = horizontal ? mx : my;
    bool& shown = horizontal ? fHBarShown : fVBarShown;
    // The bar is hidden only if the view has shown it. Repeating the call would be needless, and
    // the shown flags are what MoveScrollBars relies on.
    if (!wanted || max < 1) {
      if (shown) IEShowScrollBar(this, bar, false, fFlatScrollBars);
      shown = false;
      return;
    }
    const int32_t client = horizontal ? GetExtentX() : GetExtentY();
    double& scale = horizontal ? fScrollScaleX : fScrollScaleY;
    // Bars run over a fixed 0..65535 whatever the image size, and scale converts bar units to
    // zoomed pixels. With client 500 and maximum 1500 it is 2000 / 65536, so the page is 16384 and
    // View 1500 maps to 49152, which is exactly the highest position IESetScrollInfo allows for
    // that page.
    scale = static_cast<double>(client + max) / 65536.0;
    const int64_t view = horizontal ? fX.View : fY.View;
    IESetScrollInfo(this, bar, 0, 65535, Sat32(Trunc64(client / scale)), Sat32(Trunc64(view / scale)), true,
                    fFlatScrollBars);
    IEEnableScrollBar(this, bar, IE_ESB_ENABLE_BOTH, fFlatScrollBars);
    if (!shown) IEShowScrollBar(this, bar, true, fFlatScrollBars);
    shown = true;
  };
  try {
    one(true);
    one(false);
  } catch (...) {
    // A fault of the scroll bars never stops the update.
  }
}

// Moves the thumbs only. Range and scale stay as UpdateScrollBars left them, so this fits a change
// of View but not one of zoom, image or client size.
void TVizidAdView::MoveScrollBars() {
  if (fHBarShown && fScrollScaleX > 0)
    IESetScrollPos(this, IE_SB_HORZ, Sat32(Trunc64(fX.View / fScrollScaleX)), true, fFlatScrollBars);
  if (fVBarShown && fScrollScaleY > 0)
    IESetScrollPos(this, IE_SB_VERT, Sat32(Trunc64(fY.View / fScrollScaleY)), true, fFlatScrollBars);
}

// First of three steps; UpdateVisibleSource and UpdateCoordinateTables have to follow in that
// order, since each reads results of the step before.
void TVizidAdView::UpdateImageExtent() {
  SyncClient();
  fX.UpdateExtent(fCenter);
  fY.UpdateExtent(fCenter);
}

void TVizidAdView::UpdateVisibleSource() {
  fX.UpdateSource();
  fY.UpdateSource();
}

void TVizidAdView::UpdateCoordinateTables() {
  fX.UpdateTables();
  fY.UpdateTables();
  UpdateLayerBoxes();
}

// The right and bottom edges are exclusive.
TRect TVizidAdView::VisibleSource() const {
  return Rect(fX.SourceStart, fY.SourceStart, fX.SourceStart + fX.SourceSize, fY.SourceStart + fY.SourceSize);
}

// ---------------------------------------------------------------------------
// Maximum scroll

void TVizidAdView::GetMaxViewXY(int64_t& maxX, int64_t& maxY) {
  maxX = maxY = 0;
  const int32_t w = fX.ImageSize;
  const int32_t h = fY.ImageSize;
  const int32_t cw = GetExtentX();
  const int32_t ch = GetExtentY();
  int64_t a = Trunc64(static_cast<double>(w) * fX.Zoom / 100.0);
  int64_t b = Trunc64(static_cast<double>(h) * fY.Zoom / 100.0);
  if (a < 1 || b < 1) return;
  const bool real = WindowExists() && HasParentWindow();
  const int32_t fullW = real ? ToDevice(width()) : cw;
  const int32_t fullH = real ? ToDevice(height()) : ch;
  // A maximum that maps to bitmap column 0 scrolls nothing.
  auto axisMax = [](int64_t size, int32_t client, double zoom) -> int64_t {
    const int64_t m = size - client;
    // At zoom 1000 a surplus of 5 positions is half a bitmap pixel and gives 0, while a surplus of
    // 10 reaches pixel 1 and counts.
    if (m < 0 || Trunc64(static_cast<double>(m) * 100.0 / zoom) == 0) return 0;
    return m;
  };
  if (fX.Zoom != fY.Zoom) {
    // One extra bitmap pixel makes up for the snapping in UpdateSource. Take 1000 pixels at zoom
    // 200 and a client of 1501: a maximum of 499 would snap to 498 and leave position 1999 out of
    // view. With the extra pixel it is 501, which snaps to 500 and shows the end.
    if (a - cw > 10) a = Trunc64(static_cast<double>(w + 1) * fX.Zoom / 100.0);
    if (b - ch > 10) b = Trunc64(static_cast<double>(h + 1) * fY.Zoom / 100.0);
    maxX = axisMax(a, cw, fX.Zoom);
    maxY = axisMax(b, ch, fY.Zoom);
    if (fullW >= a) maxX = 0;
    if (fullH >= b) maxY = 0;
  } else {
    if ((a - cw > 10 || b - ch > 10) && fScrollBars != ssNone) {
      a = Trunc64(static_cast<double>(w + 1) * fX.Zoom / 100.0);
      b = Trunc64(static_cast<double>(h + 1) * fY.Zoom / 100.0);
    }
    maxX = axisMax(a, cw, fX.Zoom);
    maxY = axisMax(b, ch, fY.Zoom);
    // The comparison uses the whole control, not the client area, so that bars do not stay merely
    // because they take up space themselves. A zoomed image of 295 by 295 in a 300 by 300 control
    // needs none, even if the bars on show leave only 285. With equal zooms both axes must fit;
    // with different zooms each is judged alone.
    if (fullW >= a && fullH >= b) maxX = maxY = 0;
  }
}

// ---------------------------------------------------------------------------
// Zoom

void TVizidAdView::StartDelayedFilter(double newZoom) {
  // A zoom change counts when either the old or the new zoom is not 100.
  if (DelayZoomFilter && fZoomFilter != rfNone && (fX.Zoom != 100.0 || fY.Zoom != 100.0 || newZoom != 100.0))
    fDelayedFilterCount = DelayedFilterTicks;
  fScrollQuietCount = ScrollQuietTicks;
  // An active timer is left alone, because start() would begin its interval afresh and frequent
  // scrolling would keep putting off the tick.
  if (fSelectionTimer && !fSelectionTimer->isActive()) fSelectionTimer->start();
}

void TVizidAdView::SetZoom(double z) {
  // A zoom ends the smooth scroll towards a target of the old zoom.
  if (fMovingScrollTimer) fMovingScrollTimer->stop();
  // Handlers hear the value as requested, before it is checked and capped, so a refused zoom is
  // announced too.
  DoViewChanging(2, z);
  // Written this way so that NaN is refused along with zero and negative values.
  if (!(z > 0)) return;
  z = std::min(z, IEMaxZoom);
  if (z == fX.Zoom && z == fY.Zoom) return;
  StartDelayedFilter(z);
  LockPaint();
  // With automatic zoom on, the Update that follows replaces this zoom with the computed one.
  ApplyZoom(z);
  ChangeKind = 2;
  Update();
  // RunUpdate has set ChangeKind back to 0. Left so, the next run would take this for a content
  // change and drop the layers' drawing caches.
  ChangeKind = 2;
  Update();
  UpdateVisibleSource();
  UpdateCoordinateTables();
  UnlockPaintNoRefresh();
  Paint();
  DoViewChange(1);
}

// Same sequence as SetZoom for one axis. Once the zooms differ, GetMaxViewXY decides about
// scrolling separately for each axis.
void TVizidAdView::SetZoomX(double z) {
  DoViewChanging(2, z);
  if (!(z > 0)) return;
  z = std::min(z, IEMaxZoom);
  if (z == fX.Zoom) return;
  StartDelayedFilter(z);
  LockPaint();
  ApplyZoomX(z);
  ChangeKind = 2;
  Update();
  UnlockPaintNoRefresh();
  Paint();
  DoViewChange(1);
}

void TVizidAdView::SetZoomY(double z) {
  DoViewChanging(2, z);
  if (!(z > 0)) return;
  z = std::min(z, IEMaxZoom);
  if (z == fY.Zoom) return;
  StartDelayedFilter(z);
  LockPaint();
  ApplyZoomY(z);
  ChangeKind = 2;
  Update();
  UnlockPaintNoRefresh();
  Paint();
  DoViewChange(1);
}

namespace {
// The scroll position that keeps the client centre on the same bitmap pixel.
int64_t CentreKeepingView(const TIEViewAxis& a, int32_t extent, double z) {
  // With extent 400, View 300, Offset 0 and zoom 100 the centre lies on pixel 500. For zoom 200
  // the result is 1000 - 200 = 800, whose centre is again pixel 500. The value may be negative or
  // too large, so callers clamp it.
  const double c = extent / 2.0 + static_cast<double>(a.View) - a.Offset;
  const int64_t b = IERound(c * 100.0 / a.Zoom);
  return Trunc64(static_cast<double>(b) * z / 100.0 - extent / 2.0);
}
}  // namespace

void TVizidAdView::ApplyZoom(double z) {
  if (!(z > 0)) return;
  z = std::min(z, IEMaxZoom);
  // Both positions are computed before Zoom changes, because they divide by the old zoom. The
  // maxima are fetched afterwards, because they depend on the new one.
  const int64_t vx = CentreKeepingView(fX, GetExtentX(), z);
  const int64_t vy = CentreKeepingView(fY, GetExtentY(), z);
  fX.Zoom = fY.Zoom = z;
  int64_t mx = 0, my = 0;
  GetMaxViewXY(mx, my);
  fX.View = std::clamp<int64_t>(vx, 0, mx);
  fY.View = std::clamp<int64_t>(vy, 0, my);
  UpdateImageExtent();
  UpdateVisibleSource();
  UpdateCoordinateTables();
}

void TVizidAdView::ApplyZoomX(double z) {
  if (!(z > 0)) return;
  z = std::min(z, IEMaxZoom);
  const int64_t vx = CentreKeepingView(fX, GetExtentX(), z);
  fX.Zoom = z;
  int64_t mx = 0, my = 0;
  GetMaxViewXY(mx, my);
  // Only the horizontal position is clamped here; if the vertical maximum shrank as well, the next
  // RunUpdate brings fY.View back inside.
  fX.View = std::clamp<int64_t>(vx, 0, mx);
  UpdateImageExtent();
  UpdateVisibleSource();
  UpdateCoordinateTables();
}

void TVizidAdView::ApplyZoomY(double z) {
  if (!(z > 0)) return;
  z = std::min(z, IEMaxZoom);
  const int64_t vy = CentreKeepingView(fY, GetExtentY(), z);
  fY.Zoom = z;
  int64_t mx = 0, my = 0;
  GetMaxViewXY(mx, my);
  fY.View = std::clamp<int64_t>(vy, 0, my);
  UpdateImageExtent();
  UpdateVisibleSource();
  UpdateCoordinateTables();
}

void TVizidAdView::ZoomAt(int32_t x, int32_t y, bool center, double z) {
  LockPaint();
  DoViewChanging(2, x);
  DoViewChanging(2, y);
  // The bitmap pixel has to be read before SetZoom, which rebuilds the tables for the new zoom.
  const int32_t bx = XScr2Bmp(x);
  const int32_t by = YScr2Bmp(y);
  SetZoom(z);
  const double zx = fX.Zoom;
  const double zy = fY.Zoom;
  int64_t vx, vy;
  if (center) {
    vx = Trunc64(bx * zx / 100.0 - GetExtentX() / 2.0);
    vy = Trunc64(by * zy / 100.0 - GetExtentY() / 2.0);
  } else {
    // Puts the pixel beside the pointer. With pixel 50 under x = 100 and a new zoom of 400, vx is
    // 200 - 100 + 4 = 104, so the pixel covers client columns 96 to 99.
    vx = Trunc64(bx * zx / 100.0 - x + zx / 100.0);
    vy = Trunc64(by * zy / 100.0 - y + zy / 100.0);
  }
  SetViewXY(vx, vy);
  UnlockPaint();
  UpdateVisibleSource();
  UpdateCoordinateTables();
}

double TVizidAdView::GetAutoFitZoom(int32_t width, int32_t height, bool shrink, bool stretch, int32_t areaWidth,
                                    int32_t areaHeight) {
  // The side that is tighter decides. An 800 by 600 image in a 400 by 400 area has ratios 2 and
  // 1.5, giving 50 if shrinking is allowed and 100 if not. A 100 by 50 image there gives 400 if
  // stretching is allowed.
  if (width == 0 || height == 0 || areaWidth == 0 || areaHeight == 0) return 100.0;
  const double rx = static_cast<double>(width) / areaWidth;
  const double ry = static_cast<double>(height) / areaHeight;
  const double fit = std::min(static_cast<double>(areaWidth) * 100.0 / width, static_cast<double>(areaHeight) * 100.0 / height);
  if (!std::isfinite(fit)) return 100.0;
  const double dominant = std::max(rx, ry);
  if (dominant > 1.0) return shrink ? fit : 100.0;
  if (dominant < 1.0) return stretch ? fit : 100.0;
  return 100.0;
}

// Measures against the whole control less its margins, not the current client area, because Fit
// hides the bars before zooming.
double TVizidAdView::GetFitZoom() {
  const int32_t w = fIEBitmap->Width();
  const int32_t h = fIEBitmap->Height();
  if (w <= 0 || h <= 0) return 100.0;
  int32_t mx, my;
  switch (fBackgroundStyle) {
    case iebsCropped:
    case iebsCropShadow:
    case iebsSoftShadow:
      GetAutoFitMargins(mx, my);
      break;
    default:
      mx = my = ToDevice(frameWidth());
      break;
  }
  return std::min(static_cast<double>(ToDevice(width()) - 2 * mx) * 100.0 / w,
                  static_cast<double>(ToDevice(height()) - 2 * my) * 100.0 / h);
}

void TVizidAdView::Fit() {
  if (fIEBitmap->Width() <= 0 || fIEBitmap->Height() <= 0) return;
  IEShowScrollBar(this, IE_SB_BOTH, false, fFlatScrollBars);
  // The flags must match the bars just hidden, or UpdateScrollBars would not show them again when
  // needed.
  fHBarShown = fVBarShown = false;
  SetZoom(GetFitZoom());
}

void TVizidAdView::SetZoomFilter(TResampleFilter f) {
  fSavedZoomFilter = f;
  if (f == fZoomFilter) return;
  fZoomFilter = f;
  Update();
}

// ---------------------------------------------------------------------------
// Scrolling

void TVizidAdView::SetViewAxes(int64_t x, int64_t y, bool setX, bool setY) {
  if (setX) DoViewChanging(0, static_cast<double>(x));
  if (setY) DoViewChanging(1, static_cast<double>(y));
  int64_t nx = setX ? x : fX.View;
  int64_t ny = setY ? y : fY.View;
  // Checked before and after clamping, so that a request beyond the end, made while already there,
  // costs no repaint and raises no change event.
  if (nx == fX.View && ny == fY.View) return;
  int64_t mx = 0, my = 0;
  GetMaxViewXY(mx, my);
  nx = std::clamp<int64_t>(nx, 0, mx);
  ny = std::clamp<int64_t>(ny, 0, my);
  if (nx == fX.View && ny == fY.View) return;
  // Taken before View changes, since the shift is measured as a difference. At zoom 250, going
  // from View 4 to 5 moves Snapped from 3 to 5 and the content by -2; going from 3 to 4 moves
  // nothing.
  const int64_t oldX = fX.Offset - fX.Snapped, oldY = fY.Offset - fY.Snapped;
  fX.View = nx;
  fY.View = ny;
  StartDelayedFilter();
  UpdateImageExtent();
  UpdateVisibleSource();
  UpdateCoordinateTables();
  // The content moves by the change of the first pixel's client position.
  const int64_t dx = fX.Offset - fX.Snapped - oldX, dy = fY.Offset - fY.Snapped - oldY;
  if (!ShiftBackBuffer(static_cast<int32_t>(std::clamp<int64_t>(dx, -(1 << 30), 1 << 30)),
                       static_cast<int32_t>(std::clamp<int64_t>(dy, -(1 << 30), 1 << 30))))
    MarkStale();
  Paint();
  DoViewChange(0);
  MoveScrollBars();
}

void TVizidAdView::SetViewXY(int64_t x, int64_t y) { SetViewAxes(x, y, true, true); }
void TVizidAdView::SetViewX(int64_t x) { SetViewAxes(x, 0, true, false); }
void TVizidAdView::SetViewY(int64_t y) { SetViewAxes(0, y, false, true); }

void TVizidAdView::SetScrollBars(TScrollStyle v) {
  fScrollBars = v;
  // Bars no longer permitted vanish at once, while a permitted one appears only when
  // UpdateScrollBars finds something to scroll.
  if (v != ssVertical && v != ssBoth) {
    IEShowScrollBar(this, IE_SB_VERT, false, fFlatScrollBars);
    fVBarShown = false;
  }
  if (v != ssHorizontal && v != ssBoth) {
    IEShowScrollBar(this, IE_SB_HORZ, false, fFlatScrollBars);
    fHBarShown = false;
  }
  ChangeKind = 4;
  Update();
}

void TVizidAdView::SetFlatScrollBars(bool v) {
  if (v == fFlatScrollBars) return;
  fFlatScrollBars = v;
  Update();
}

void TVizidAdView::SetCenter(bool v) {
  if (v == fCenter) return;
  fCenter = v;
  ChangeKind = 1;
  Update();
}

// Switching an automatic mode off keeps the zoom it computed last. Auto-fit both shrinks and
// stretches; the two modes below allow one direction each.
void TVizidAdView::SetAutoFit(bool v) {
  if (v == fAutoFit) return;
  fAutoFit = v;
  Update();
}

void TVizidAdView::SetAutoStretch(bool v) {
  if (v == fAutoStretch) return;
  fAutoStretch = v;
  Update();
}

void TVizidAdView::SetAutoShrink(bool v) {
  if (v == fAutoShrink) return;
  fAutoShrink = v;
  Update();
}

void TVizidAdView::SetBackgroundStyle(TIEBackgroundStyle v) {
  fBackgroundStyle = v;
  ChangeKind = 4;
  Update();
}

void TVizidAdView::OnScrollAction(bool horizontal, int action) {
  TIEViewAxis& a = horizontal ? fX : fY;
  const TIEScrollBarParams& p = horizontal ? fHScrollBarParams : fVScrollBarParams;
  QScrollBar* sb = horizontal ? horizontalScrollBar() : verticalScrollBar();
  const double scale = horizontal ? fScrollScaleX : fScrollScaleY;
  // A step is the zoomed size of one bitmap pixel, at least 1: at zoom 350 it is 3, so a LineSize
  // of 5 scrolls 15. A size of -1 selects the default, one such step per line and the client
  // extent per page.
  const int64_t unit = std::max<int64_t>(Trunc64(a.Zoom / 100.0), 1);
  const int64_t line = p.LineSize == -1 ? unit : unit * p.LineSize;
  const int64_t page = p.PageSize == -1 ? (horizontal ? GetExtentX() : GetExtentY()) : unit * p.PageSize;
  int64_t v = a.View;
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
      v += line;
      break;
    case QAbstractSlider::SliderSingleStepSub:
      v -= line;
      break;
    case QAbstractSlider::SliderPageStepAdd:
      v += page;
      break;
    case QAbstractSlider::SliderPageStepSub:
      v -= page;
      break;
    case QAbstractSlider::SliderToMinimum:
      v = 0;
      break;
    case QAbstractSlider::SliderToMaximum: {
      int64_t mx = 0, my = 0;
      GetMaxViewXY(mx, my);
      v = horizontal ? mx : my;
      break;
    }
    case QAbstractSlider::SliderMove:
      // Dragging the thumb scrolls only with TrackThumb; else on release.
      if (!p.TrackThumb) return;
      v = IERound(sb->sliderPosition() * scale);
      break;
    default:
      break;
  }
  // SetViewX and SetViewY clamp v, so steps past either end need no check above.
  if (horizontal)
    SetViewX(v);
  else
    SetViewY(v);
  // The bar shows the view's position, not its own step.
  if (action != QAbstractSlider::SliderMove && scale > 0) sb->setSliderPosition(Sat32(Trunc64(a.View / scale)));
}

void TVizidAdView::OnScrollReleased(bool horizontal) {
  QScrollBar* sb = horizontal ? horizontalScrollBar() : verticalScrollBar();
  const double scale = horizontal ? fScrollScaleX : fScrollScaleY;
  // Sets the final thumb position, which is the only scroll of a drag without TrackThumb.
  const int64_t v = IERound(sb->sliderPosition() * scale);
  if (horizontal)
    SetViewX(v);
  else
    SetViewY(v);
}

// ---------------------------------------------------------------------------
// Mouse wheel

void TVizidAdView::wheelEvent(QWheelEvent* event) {
  // Accepted first, so that a wheel the view chooses not to act on does not travel on to the
  // parent widget.
  event->accept();
  if (fIsNavigator && NavigatorWheelEvent(event)) return;
  if (fMouseWheelParams.WheelAction == 0 || fAutoFit) return;
  const int dy = event->angleDelta().y();
  if (dy == 0) {
    // A horizontal wheel: the platform's default handling.
    event->ignore();
    return;
  }
  // Touchpads send fractions of a notch: act once per whole notch.
  fWheelSum += dy;
  // Client coordinates count device pixels.
  const QPoint pos = (event->position() * DevicePixelRatio()).toPoint();
  const bool ctrl = (event->modifiers() & Qt::ControlModifier) != 0;
  // Three events of 50 add up to 150, which makes one notch and leaves 30 for later. The notch is
  // deducted before it is handled, so it is not counted twice if handling throws.
  while (fWheelSum >= 120) {
    fWheelSum -= 120;
    HandleWheel(120, pos.x(), pos.y(), ctrl);
  }
  while (fWheelSum <= -120) {
    fWheelSum += 120;
    HandleWheel(-120, pos.x(), pos.y(), ctrl);
  }
}

void TVizidAdView::HandleWheel(int32_t delta, int32_t x, int32_t y, bool ctrl) {
  const TIEMouseWheelParams& p = fMouseWheelParams;
  if (p.WheelAction == 0 || fAutoFit) return;
  // Turning the wheel forward gives -1, which scrolls towards the top or left and lowers the zoom
  // unless Reverse is set.
  int32_t d = delta > 0 ? -1 : 1;
  if (p.Reverse) d = -d;
  if (p.WheelAction == 1) {
    int64_t mx = 0, my = 0;
    GetMaxViewXY(mx, my);
    // Without Ctrl the wheel still scrolls sideways when that is the only direction with anything
    // to scroll.
    const bool horizontal = ctrl || (mx > 0 && my == 0);
    const TIEViewAxis& a = horizontal ? fX : fY;
    int64_t step;
    // StepKind 0 counts bitmap pixels: 3 at zoom 250 scrolls 3 * 2 = 6. Otherwise the value is a
    // percentage of the client size: 15 of 400 scrolls 60.
    if (p.StepKind == 0)
      step = int64_t(p.StepValue) * std::max<int64_t>(Trunc64(a.Zoom / 100.0), 1);
    else
      step = std::max<int64_t>(IERound((horizontal ? GetExtentX() : GetExtentY()) * double(p.StepValue) / 100.0), 1);
    if (horizontal)
      SetViewX(fX.View + d * step);
    else
      SetViewY(fY.View + d * step);
    return;
  }
  if (p.WheelAction == 2) {
    const double z = WheelZoomTarget(p, d);
    if (p.KeepPointer)
      ZoomAt(x, y, false, z);
    else
      SetZoom(z);
  }
}

// StepKind 0 adds zoom points; otherwise the step is a percentage of the current zoom, at least 1.
// With a value of 10, zoom 80 goes to 88, and zoom 4 goes to 5 because 0.4 rounds to 0. Only the
// horizontal zoom is the basis, yet SetZoom applies the result to both axes. A result of zero or
// less is refused there.
double TVizidAdView::WheelZoomTarget(const TIEMouseWheelParams& p, int32_t d) {
  const double cur = fX.Zoom;
  double z;
  if (p.StepKind == 0)
    z = cur + d * double(p.StepValue);
  else
    z = cur + d * static_cast<double>(std::max<int64_t>(IERound(p.StepValue * cur / 100.0), 1));
  if (z > cur && OnZoomIn) OnZoomIn(this, z);
  if (z < cur && OnZoomOut) OnZoomOut(this, z);
  return std::min(z, IEMaxZoom);
}

// ---------------------------------------------------------------------------
// Events

void TVizidAdView::DoViewChange(int32_t change) {
  // The view's own calls pass 0 after a scroll and 1 after a zoom.
  if (OnViewChange) OnViewChange(this, change);
  UpdateNavigator();
}

// The codes differ from those of DoViewChange: 0 is the horizontal position, 1 the vertical one
// and 2 the zoom.
void TVizidAdView::DoViewChanging(int32_t change, double newValue) {
  if (OnViewChanging) OnViewChanging(this, change, newValue);
}

void TVizidAdView::DoImageChange() {
  if (OnImageChange) OnImageChange(this);
}

// ---------------------------------------------------------------------------
// Attached components

TVizidAdIO* TVizidAdView::GetIO() {
  // Created on first use. Handlers assigned earlier are picked up here, later ones are passed on
  // by SetOnProgress and SetOnFinishWork.
  if (!fIO) {
    fIO = std::make_unique<TVizidAdIO>(nullptr);
    fIO->SetAttachedVizidAd(this);
    fIO->OnProgress = ProgressForwarder();
    fIO->OnFinishWork = FinishWorkForwarder();
  }
  return fIO.get();
}

TVizidAdProc* TVizidAdView::GetProc() {
  if (!fProc) {
    fProc = std::make_unique<TVizidAdProc>(nullptr);
    // The view's own component keeps undo entries, as one with an owner does.
    fProc->AutoUndo = true;
    fProc->SetAttachedVizidAd(this);
    fProc->OnProgress = ProgressForwarder();
    fProc->OnFinishWork = FinishWorkForwarder();
    fProc->OnSaveUndo = fOnSaveUndo;
  }
  return fProc.get();
}

void TVizidAdView::SetOnProgress(TIEProgressEvent e) {
  fOnProgress = std::move(e);
  // The forwarder is built again because ProgressForwarder returns an empty one when no handler is
  // set, and that would stay empty after a handler arrives.
  if (fIO) fIO->OnProgress = ProgressForwarder();
  if (fProc) fProc->OnProgress = ProgressForwarder();
}

void TVizidAdView::SetOnFinishWork(TNotifyEvent e) {
  fOnFinishWork = std::move(e);
  if (fIO) fIO->OnFinishWork = FinishWorkForwarder();
  if (fProc) fProc->OnFinishWork = FinishWorkForwarder();
}


void TVizidAdView::SetOnSaveUndo(TIESaveUndoEvent e) {
  fOnSaveUndo = std::move(e);
  if (fProc) fProc->OnSaveUndo = fOnSaveUndo;
}

TIEProgressEvent TVizidAdView::ProgressForwarder() {
  if (!fOnProgress) return {};
  // A resampling worker may report: its calls reach the handler on the GUI
  // thread, as the progress message, and only while the view exists.
  const TIEViewHandle handle = ViewHandle();
  return [this, handle](TObject* Sender, int per) {
    if (!IsGuiThread()) {
      IEPostViewMessage(handle, IEM_PROGRESS, per);
      return;
    }
    // The handle is asked before fOnProgress is read, since the forwarder may outlive the view.
    // The handler is tested again because it can be cleared after the forwarder was made.
    if (handle.Get() && fOnProgress) fOnProgress(Sender, per);
  };
}

TNotifyEvent TVizidAdView::FinishWorkForwarder() {
  if (!fOnFinishWork) return {};
  const TIEViewHandle handle = ViewHandle();
  // Follows the same route as the progress forwarder. The posted message carries no Sender, so
  // that argument reaches the handler only on the direct path.
  return [this, handle](TObject* Sender) {
    if (!IsGuiThread()) {
      IEPostViewMessage(handle, IEM_FINISHWORK);
      return;
    }
    if (handle.Get() && fOnFinishWork) fOnFinishWork(Sender);
  };
}
