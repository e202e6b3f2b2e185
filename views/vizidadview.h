// TVizidAdView: the editing view. One image (the current layer's bitmap),
// zoomed and scrolled inside the viewport, with the update cycle that keeps
// zoom, scroll position, centring and scroll bars consistent, the mouse wheel
// and scroll-bar handling, and the conversions between client and bitmap
// coordinates that selection, layers and the vector view go through.
//
// Coordinates: client pixels are the viewport's device pixels (its logical
// size times DevicePixelRatio); ViewX/ViewY are the client
// pixels of the zoomed image scrolled out at the left and top. Zoom is
// clamped to (0, IEMaxZoom]; values at or below 0 are ignored.
#pragma once
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/iemask.h"
#include "core/ieplatformutils.h"
#include "core/zodizevi.h"
#include "platform/base/stream.h"
#include "processing/ietransitioneffects.h"
#include "views/iebackground.h"
#include "views/ieselection.h"
#include "views/ieview.h"

class QTimer;
class TPicture;
class TVizidAdIO;
class TVizidAdProc;
// What an undo entry holds (the processing component's enumeration).
enum TIEUndoSource : uint8_t;
using TIESaveUndoEvent = std::function<void(TObject* Sender, TIEUndoSource source)>;

// Which scroll bars a view may show.
enum TScrollStyle : uint8_t { ssNone, ssHorizontal, ssVertical, ssBoth };

// The modifier keys of a key event (a set of bits).
enum TShiftStateItem : uint8_t { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = uint8_t;
// A key went down or up: the platform's virtual-key code and key data (bits
// 0-15 the repeat count, 16-23 the scan code, 29 Alt held, 30 the key was
// down before, 31 the key is being released).
using TIEVirtualKeyEvent =
    std::function<void(TObject* Sender, uint32_t VirtualKey, uint32_t KeyData, bool KeyDown)>;
// Whether the view wants a key that would otherwise move the focus or reach
// the dialog (Tab, Enter, Escape, the arrows): Handled keeps it in the view.
using TIESpecialKeyEvent = std::function<void(TObject* Sender, uint32_t CharCode, TShiftState Shift, bool& Handled)>;
// The platform's virtual-key code of a Qt key (0 when it has none).
uint32_t IEQtKeyToVirtualKey(int key, Qt::KeyboardModifiers modifiers);
// Navigator options.
enum : uint32_t { ienoMouseWheelZoom = 1u << 0, ienoMarkOuter = 1u << 1 };

// The editing view unit's start-up and shut-down (a step of the family's):
// the screen's values, the default resolution of 300 dpi and the factory of
// windowless views (views/vizidadview_unit.cpp).
void VizidAdViewInit();
void VizidAdViewFree();
// The screen's colour depth, measured at start-up (24 without a screen), and
// whether the program runs over a remote desktop connection (never here).
extern int32_t IEScreenBitsPerPixel;
extern bool IERemoteSession;


// The selection options (a set of bits).
enum TIESelectionOption : uint32_t {
  iesoAnimated = 1u << 0,
  iesoSizeable = 1u << 1,
  iesoMoveable = 1u << 2,
  iesoFilled = 1u << 3,
  iesoCutBorders = 1u << 4,
  iesoMarkOuter = 1u << 5,
  iesoCanScroll = 1u << 6,
  iesoSelectTranspLayers = 1u << 7,
  iesoRightButtonSelectLayers = 1u << 8,
  iesoRightButtonTerminatePolySelect = 1u << 9,
};
using TIESelectionOptions = uint32_t;

// Whether Select and AddSelectionPoint take client or bitmap coordinates.
enum TIESelectionBase : uint8_t { iesbClientArea, iesbBitmap };

// A mouse drag of the selection: drawing a rectangle, a polygon (a lasso) or
// an ellipse, resizing by a grip, moving (MovingSel 0, -1 when idle) and
// whether a rectangle is being moved; the outline's point count and bounds
// at mouse down.
struct TIESelectionDrag {
  bool RectSelecting = false;
  bool PolySelecting = false;
  bool Lasso = false;
  bool CircleSelecting = false;
  TIEGrip ResizingGrip = ieNone;
  int32_t MovingSel = -1;
  bool RectMoving = false;
  int32_t PointsAtDown = 0;
  TRect BoundsAtDown{};
};

using TIEGripEvent = std::function<void(TObject* Sender, TIEGrip grip)>;
// After each outline edge: the polygon's index, the point's index, the canvas
// drawn on and the point in client pixels.
using TIEDrawPolygonEvent =
    std::function<void(TObject* Sender, int32_t polygon, int32_t point, TCanvas* Canvas, int32_t x, int32_t y)>;

// OnLayerNotify: the layer's index and what happened to it.
using TIELayerNotifyEvent = std::function<void(TObject* Sender, int32_t layer, TIELayerEvent event)>;
// Drawing a layer's box, and one of its grips (0 ... 7 the grips 1 ... 8, 8
// the rotation centre), instead of the view: on ABitmap, the back buffer.
using TIEDrawLayerBoxEvent = std::function<void(TObject* Sender, TBitmap* ABitmap, int32_t layer)>;
using TIEDrawLayerGripEvent =
    std::function<void(TObject* Sender, TBitmap* ABitmap, int32_t layer, int32_t grip, const TRect& rect)>;

// What the mouse does on the view: a set of items, bit n for item n.
enum TIEMouseInteractItems : uint16_t {
  miZoom = 1u << 0,
  miScroll = 1u << 1,
  miSelect = 1u << 2,
  miSelectPolygon = 1u << 3,
  miSelectCircle = 1u << 4,
  miSelectZoom = 1u << 5,
  miSelectMagicWand = 1u << 6,
  miSelectLasso = 1u << 7,
  miMoveLayers = 1u << 8,
  miResizeLayers = 1u << 9,
  miRotateLayers = 1u << 10,
  miMovingScroll = 1u << 11,
};
using TIEMouseInteract = uint16_t;

// A mouse drag of a layer: what it does (0 none, 1 move, 2 rotation centre,
// 3 rotation, 4 resize by Grip), the last pointer position, whether its undo
// entry was saved, the rotation accumulator, the layer's client box and
// corners at mouse down and the height-to-width ratio of a resize.
struct TIELayerDrag {
  int32_t Kind = 0;
  TIEGrip Grip = ieNone;
  int32_t LastX = 0, LastY = 0;
  bool Started = false;
  bool UndoSaved = false;
  double Accumulator = 0;
  TRect BoxAtDown{};
  TPoint CornersAtDown[4]{};
  double Ratio = 0;
};

// The largest zoom of a view, per cent.
constexpr double IEMaxZoom = 25600.0;
// Counts copied into the delayed-filter counters by zoom and scroll changes.
constexpr int32_t DelayedFilterTicks = 4;
constexpr int32_t ScrollQuietTicks = 2;

// Painting events: after each blit (the canvas draws on the window, rect the
// copied client area) and before a background is painted (Handled skips it).
using TIEDrawCanvasEvent = std::function<void(TObject* Sender, TCanvas* Canvas, const TRect& ARect)>;
using TIEDrawBackgroundEvent =
    std::function<void(TObject* Sender, TCanvas* Canvas, const TRect& ARect, bool& Handled)>;
// The smallest zoom (both axes, per cent) at which the pixel grid shows.
constexpr double PixelGridMinZoom = 400.0;
// The interval of the timer that counts the delayed filter down, ms.
constexpr int32_t IESelectionTimerInterval = 210;

// OnViewChange kinds: 0 the scroll position changed, 1 the zoom changed.
using TViewChangeEvent = std::function<void(TObject* Sender, int32_t Change)>;
// OnViewChanging kinds: 0 new ViewX, 1 new ViewY, 2 new zoom.
using TViewChangingEvent = std::function<void(TObject* Sender, int32_t Change, double newValue)>;
// Fired before a zoom by the mouse or the wheel; the handler may change the value.
using TIEZoomEvent = std::function<void(TObject* Sender, double& NewZoom)>;

// One axis of the view's geometry: zoom, scroll position, shown extent, the
// visible part of the bitmap and the windows of the coordinate tables at the
// current scroll position. The conversions read only the windows; their
// values are those of the full tables (which are never built).
struct TIEViewAxis {
  // Inputs.
  double Zoom = 100.0;
  int32_t ImageSize = 0;  // bitmap pixels
  int64_t View = 0;       // scroll position, zoomed pixels
  int32_t Client = 0;     // client size
  // Derived by UpdateExtent.
  int64_t Zoomed = 0;  // round(ImageSize * Zoom / 100)
  int32_t Offset = 0;
  int32_t Extent = 0;
  // Derived by UpdateSource.
  int64_t Snapped = 0;      // first client column of the bitmap pixel holding View
  int32_t SourceStart = 0;  // visible source, bitmap pixels
  int32_t SourceSize = 0;
  int32_t ScreenSize = 0;  // its size on screen
  // The windows (rebuilt by UpdateTables).
  std::vector<int32_t> C2B;  // client offset (from Offset) -> bitmap coordinate
  int32_t B2CStart = 0;
  std::vector<int32_t> B2C;  // bitmap coordinate (from B2CStart) -> client offset (from Offset)

  // Values of the full tables.
  int32_t FullC2B(int64_t position) const;
  int64_t FullB2C(int64_t index) const;

  void UpdateExtent(bool center);
  void UpdateSource();
  void UpdateTables();
  int32_t Scr2Bmp(int32_t x) const;
  int32_t Bmp2Scr(int32_t bx) const;
  int64_t TableBytes() const { return static_cast<int64_t>((C2B.capacity() + B2C.capacity()) * sizeof(int32_t)); }
};

class TVizidAdView : public TIEView, public TIEAbstractEditView {
  Q_OBJECT
public:
  explicit TVizidAdView(QWidget* parent = nullptr);
  ~TVizidAdView() override;

  // ---- Image ----
  // The current image (never nil).
  TIEBitmap* IEBitmap() const { return fIEBitmap; }
  TBitmap* GetViewBitmap() override;
  TIEBitmap* GetViewIEBitmap() override { return fIEBitmap; }
  TIEBitmap* GetAlphaChannel() override { return fIEBitmap->GetAlphaChannel(); }
  bool HasAlphaChannel() override { return fIEBitmap->HasAlphaChannel(); }
  void RemoveAlphaChannel(bool merge) override;
  // True when the image is narrower than 2 and lower than 2 pixels.
  virtual bool IsEmpty();
  // Fills the image with Background, drops its alpha plane unmerged, Update.
  void Clear();
  // The image becomes 1 x 1, then Clear.
  void Blank() override;
  void SetExternalBitmap(TIEBitmap* bitmap) override;
  bool LegacyBitmap() const { return fLegacyBitmap; }
  // On, the image lives in a platform bitmap that GetViewBitmap answers; off,
  // in memory (or a temporary file when large) and GetViewBitmap is nil. The
  // pixels stay either way.
  virtual void SetLegacyBitmap(bool v);
  // Another view's image, Background and resolution; a platform bitmap's
  // pixels (ie1g or ie24RGB); nil clears the image. A view with more than an
  // image (objects) copies that too.
  virtual void Assign(TVizidAdView* source);
  void Assign(TBitmap* source);
  void Assign(std::nullptr_t) { Clear(); }
  bool DoubleBuffer = true;  // stored only
  std::string VizidAdVersion() const { return "3.1.2"; }
  void SetVizidAdVersion(const std::string&) {}

  // ---- Zoom ----
  double Zoom() const { return fX.Zoom; }
  double ZoomX() const override { return fX.Zoom; }
  double ZoomY() const override { return fY.Zoom; }
  void SetZoom(double z);
  void SetZoomX(double z);
  void SetZoomY(double z);
  // Set the zoom keeping the client centre, without notification or repaint.
  virtual void ApplyZoom(double z);
  virtual void ApplyZoomX(double z);
  virtual void ApplyZoomY(double z);
  // Zoom keeping the point (x, y): centre brings it to the middle, else it
  // stays under the pointer.
  void ZoomAt(int32_t x, int32_t y, bool center, double z);
  // Hides both scroll bars and sets the zoom that fits the image in the control.
  void Fit();
  double GetFitZoom();
  // The zoom of AutoFit/AutoStretch/AutoShrink for an image in an area.
  static double GetAutoFitZoom(int32_t width, int32_t height, bool shrink, bool stretch, int32_t areaWidth,
                               int32_t areaHeight);
  TResampleFilter ZoomFilter() const { return fZoomFilter; }
  void SetZoomFilter(TResampleFilter f);
  bool DelayZoomFilter = false;

  // ---- Scrolling ----
  int64_t ViewX() const { return fX.View; }
  int64_t ViewY() const { return fY.View; }
  void SetViewXY(int64_t x, int64_t y);
  void SetViewX(int64_t x);
  void SetViewY(int64_t y);
  void GetMaxViewXY(int64_t& maxX, int64_t& maxY);
  TScrollStyle ScrollBars() const { return fScrollBars; }
  virtual void SetScrollBars(TScrollStyle v);
  bool FlatScrollBars() const { return fFlatScrollBars; }
  void SetFlatScrollBars(bool v);
  bool Center() const { return fCenter; }
  void SetCenter(bool v);
  bool AutoFit() const { return fAutoFit; }
  void SetAutoFit(bool v);
  bool AutoStretch() const { return fAutoStretch; }
  void SetAutoStretch(bool v);
  bool AutoShrink() const { return fAutoShrink; }
  void SetAutoShrink(bool v);
  TIEBackgroundStyle BackgroundStyle() const { return fBackgroundStyle; }
  void SetBackgroundStyle(TIEBackgroundStyle v);
  TIEScrollBarParams& HScrollBarParams() { return fHScrollBarParams; }
  TIEScrollBarParams& VScrollBarParams() { return fVScrollBarParams; }
  TIEMouseWheelParams& MouseWheelParams() { return fMouseWheelParams; }
  // Client pixels per scroll-bar unit.
  double ScrollScaleX() const { return fScrollScaleX; }
  double ScrollScaleY() const { return fScrollScaleY; }

  // ---- Geometry ----
  int32_t OffsetX() const { return fX.Offset; }
  int32_t OffsetY() const { return fY.Offset; }
  int32_t ExtentX() const { return fX.Extent; }
  int32_t ExtentY() const { return fY.Extent; }
  // The drawing area: the client size when the view has a parent window and
  // its window exists; otherwise 50.
  virtual int32_t GetExtentX();
  virtual int32_t GetExtentY();
  // Device pixels per unit of the widget's geometry (2 on a doubled screen).
  // Client pixels, the back buffer and zoom count device pixels, so that
  // 100 % shows one image pixel per pixel of the screen.
  double DevicePixelRatio() const;
  int32_t ToDevice(int32_t logical) const;
  virtual bool HasParentWindow();
  int64_t ZoomedWidth() const { return fX.Zoomed; }
  int64_t ZoomedHeight() const { return fY.Zoomed; }
  // The image size recorded by the last update.
  int32_t IEBitmapWidth() const { return fX.ImageSize; }
  int32_t IEBitmapHeight() const { return fY.ImageSize; }
  // The visible part in bitmap pixels and its size on screen.
  TRect VisibleSource() const;
  int32_t VisibleScreenWidth() const { return fX.ScreenSize; }
  int32_t VisibleScreenHeight() const { return fY.ScreenSize; }
  virtual void UpdateVisibleSource();
  virtual void UpdateCoordinateTables();
  virtual void UpdateImageExtent();
  // Bytes held by the coordinate tables (they follow the client size, not the zoom).
  int64_t CoordinateTableBytes() const { return fX.TableBytes() + fY.TableBytes(); }

  // ---- Conversions ----
  int32_t XScr2Bmp(int32_t x) const override { return fX.Scr2Bmp(x); }
  int32_t YScr2Bmp(int32_t y) const override { return fY.Scr2Bmp(y); }
  int32_t XBmp2Scr(int32_t x) const override { return fX.Bmp2Scr(x); }
  int32_t YBmp2Scr(int32_t y) const override { return fY.Bmp2Scr(y); }

  // ---- Update cycle and locks ----
  void Update() override;
  // Repaints (nothing while paint-locked).
  void Paint();
  void LockUpdate() override { ++fUpdateLockCount; }
  int32_t UnlockUpdate();
  int32_t UnlockUpdateNoRefresh() override;
  int32_t UpdateLockCount() const { return fUpdateLockCount; }
  void LockPaint() override { ++fPaintLockCount; }
  int32_t UnlockPaint() override;
  int32_t UnlockPaintNoRefresh() override;
  int32_t PaintLockCount() const { return fPaintLockCount; }
  // What the pending update is for: 0 content, 1 view, 2 zoom, 3 selection, 4 background.
  uint8_t ChangeKind = 0;
  // Counted down by the painting unit's timer.
  int32_t DelayedFilterCount() const { return fDelayedFilterCount; }
  int32_t ScrollQuietCount() const { return fScrollQuietCount; }
  // The back buffer must be composed again before the next paint.
  bool BackBufferStale() const { return fBackBufferStale; }

  // ---- Mouse wheel ----
  // One wheel step: delta > 0 is a turn away from the user; (x, y) the
  // pointer in client coordinates.
  void HandleWheel(int32_t delta, int32_t x, int32_t y, bool ctrl);

  // ---- Events ----
  TViewChangeEvent OnViewChange;
  TViewChangingEvent OnViewChanging;
  TNotifyEvent OnImageChange;
  TIEZoomEvent OnZoomIn;
  TIEZoomEvent OnZoomOut;
  virtual void DoViewChange(int32_t change);
  virtual void DoViewChanging(int32_t change, double newValue);
  void DoImageChange() override;
  // Re-points the navigator at the current image before the callbacks run.
  void CallBitmapChangeEvents() override;

  // ---- Keys (views/vizidadview_nav.cpp) ----
  // After the view's own handling of each key press and release.
  TIEVirtualKeyEvent OnVirtualKey;
  // Asked before focus and dialog handling for Tab, Backtab, Enter, Escape
  // and the arrows.
  TIESpecialKeyEvent OnSpecialKey;

  // ---- Navigator (views/vizidadview_nav.cpp) ----
  // Makes navigator a second view showing this view's whole image with a
  // rectangle that marks and scrolls the visible part (nil: none); options
  // are ienoMouseWheelZoom and ienoMarkOuter. Either view may be freed first.
  void SetNavigator(TVizidAdView* navigator, uint32_t options = 0);
  TVizidAdView* NavigatorView() const { return fNavigator.data(); }
  // On the navigator: whether it is one, its options and the view it serves.
  bool IsNavigator() const { return fIsNavigator; }
  uint32_t NavigatorOptions() const { return fNavigatorOptions; }
  TVizidAdView* NavigatorMain() const { return fNavigatorMain.data(); }
  // Moves the navigator's rectangle to the visible part (nothing while this
  // view is paint-locked or already updating the navigator).
  void UpdateNavigator();

  // ---- Video (views/vizidadview_nav.cpp) ----
  // A DirectShow frame was grabbed (the object's frame notification is off
  // while the handler runs) and a graph event came, for a connected object.
  TNotifyEvent OnDShowNewFrame;
  TNotifyEvent OnDShowEvent;
  void DoDShowNewFrame(TObject* graph) override;
  void DoDShowEvent(TObject* graph) override;

  // ---- Attached components ----
  TVizidAdIO* GetIO() override;
  TVizidAdProc* GetProc() override;
  void SetOnProgress(TIEProgressEvent e) override;
  void SetOnFinishWork(TNotifyEvent e) override;
  const TIESaveUndoEvent& OnSaveUndo() const { return fOnSaveUndo; }
  void SetOnSaveUndo(TIESaveUndoEvent e);

  // ---- Selection (the mask follows the image size) ----
  // The outline (polygons in bitmap coordinates of the current image) and the
  // mask filled from it, which processing honours. Routines taking client
  // points convert them through the current layer; bitmap points are clamped
  // to 0 ... image size, never rejected.
  TIEMask* SelectionMask() override { return fSelectionMask.get(); }
  bool Selected() override { return !fSelectionMask->IsEmpty(); }
  TIESelectionPolygon& SelectionPolygon() { return fSelectionPolygon; }
  const TPoint* GetSelectionPoints() override { return fSelectionPolygon.Points.data(); }
  int32_t GetSelectionPointCount() override { return fSelectionPolygon.Count(); }
  void SaveSelectionToStream(TStream& stream) override;
  // placement 0 as stored, 1 moved inside a smaller image, 2 relative to the
  // current layer. A short or inconsistent record answers false and leaves
  // the selection as it was.
  bool LoadSelectionFromStream(TStream& stream, int32_t placement) override;
  // A stack of saved selections (layer switches keep the selection on the
  // same image area through it). PopSelection is false when it is empty.
  void PushSelection();
  bool PopSelection(bool remove, int32_t placement);
  int32_t SelectionUndoCount() const { return static_cast<int32_t>(fSelectionUndoList.size()); }
  int32_t SelectionMaskBits = 1;
  int32_t SelectionMaskValue = 1;
  // Whether Select and AddSelectionPoint take client or bitmap coordinates.
  TIESelectionBase SelectionBase = iesbClientArea;
  // SetSelectionOptions also updates the view; a plain write does not.
  TIESelectionOptions SelectionOptions = iesoAnimated | iesoSizeable | iesoMoveable | iesoCanScroll;
  void SetSelectionOptions(TIESelectionOptions v);
  // -1 free (square with Alt), 0 fixed size, > 0 height = width x ratio.
  // Zero removes iesoSizeable, any other new value adds it.
  double SelectionAspectRatio() const { return fSelectionAspectRatio; }
  void SetSelectionAspectRatio(double ratio);
  int32_t FixedSelectionWidth = 100;
  int32_t FixedSelectionHeight = 100;
  bool AdditiveSelection = true;
  bool ForceSquare = false;
  int32_t SelectionGripSize = 5;
  uint8_t SelectionGripShape = 1;  // 0 square, 1 round
  bool SelectionSideGrips = true;
  TColor SelectionGripPenColor = clBlack;
  TColor SelectionGripBrushColor = RGB(255, 255, 186);
  TBrushStyle SelectionGripBrushStyle = bsSolid;
  int32_t SelectionGridDivisions = 1;
  // The outline's colours, also those of the mask's outline.
  void SetSelectionColor1(TColor c);
  void SetSelectionColor2(TColor c);
  TColor SelMaskColor1 = clBlack;
  TColor SelMaskColor2 = clWhite;
  int32_t WandTolerance = 15;
  uint8_t WandMode = 0;  // 0 border outline, 1 inclusive fill, 2 global
  bool WandMaxFilter = false;
  TColor OuterMarkColor = clWhite;
  int32_t OuterMarkOpacity = -1;  // -1 gray checker
  // What a mouse drag of the selection is doing (the mouse modes set and
  // clear it; Deselect clears it).
  TIESelectionDrag SelectionDrag;
  bool SelectionDragInProgress() const;

  // Two corners (client or bitmap per SelectionBase); operation 0 replaces
  // the selection, 1 adds a polygon. x1 = x2 or y1 = y2 selects nothing.
  void Select(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t operation = 0);
  void SetSelectionRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, bool keepInside, bool square,
                        int32_t operation);
  void AddSelectionPoint(int32_t x, int32_t y);
  // Fills the mask from the outline; an empty result clears the outline.
  void EndSelect();
  // The mask from the outline again (emptied first unless add).
  void SelectionMaskFromOutline(bool add);
  void Deselect();
  // Mouse side: client points and the event's modifiers.
  void SetFixedOrRectSelection(int32_t startX, int32_t startY, int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  void SetCircleSelection(int32_t startX, int32_t startY, int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  TIEGrip SelectionGripAt(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  // Returns the grip the drag continues with (the mirror once the moved edge
  // passed the opposite one).
  TIEGrip ResizeSelectionByGrip(TIEGrip grip, int32_t x, int32_t y, bool keepAspect);
  // Bitmap pixels; cut at the borders with iesoCutBorders.
  void MoveSelection(int32_t dx, int32_t dy);
  void MagicWandAt(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  // One auto-scroll step of a mouse drag whose pointer lies outside the
  // image: the view scrolls by the distance, the drag's stored positions
  // follow (OffsetSelectionCoords) and a 30-ms timer repeats the step while
  // the pointer stays out. True when it scrolled; false outside a drag.
  virtual bool AutoScrollDrag();
  void ZoomSelection(bool equalAxes, bool fireOnZoomIn);
  // Bitmap coordinates: the outline's bounds during a drag (right and bottom
  // inclusive), else the mask's box.
  int32_t GetSelectionLeft();
  int32_t GetSelectionTop();
  int32_t GetSelectionRight();
  int32_t GetSelectionBottom();
  // The selected part (the whole image without a selection); with fill the
  // unselected pixels of the box take Background.
  void CopySelectionToIEBitmap(TIEBitmap* destination, bool fill);
  TNotifyEvent OnBeforeSelectionChange;
  TNotifyEvent OnSelectionChanging;
  TNotifyEvent OnSelectionChange;
  TNotifyEvent OnMouseInSel;
  TIEGripEvent OnMouseInResizingGrip;
  TIEDrawPolygonEvent OnDrawPolygon;
  virtual void DoSelectionChanging();

  // ---- Selection display ----
  // Set by the mouse while a drag scrolls the view: nothing of the selection is drawn.
  bool AutoScrolling = false;
  // The rubber line of a polygon being drawn, from its last point to the
  // pointer (client pixels), inverting what lies beneath it.
  void SetRubberLine(int32_t x, int32_t y);
  void HideRubberLine();
  bool RubberLineShown() const { return fRubberShown; }
  // Draws the outlines, grips and grid on a canvas over the window, inside
  // clip (client pixels): nothing while painting is locked or during auto-scroll.
  void DrawSelectionOutlines(TCanvas& canvas, const TRect& clip);
  // The division grid of the rectangle (client pixels, right and bottom exclusive).
  void DrawSelectionGrid(TCanvas& canvas, int32_t left, int32_t top, int32_t right, int32_t bottom);
  // Milliseconds of a monotonic clock (a steady clock when unset); the mask
  // outline's draw time sets the timer's interval to max(210, 5 x that time).
  std::function<double()> SelectionClock;
  // Outline pixels visited by the last outline walk (only those inside the clip are).
  int64_t SelectionOutlineVisits() const { return fOutlineVisits; }
  int32_t SelectionTimerInterval() const;

  // ---- Layers ----
  // At least one; layer 0 (the bottom) holds the image the view started with.
  int32_t LayersCount() override { return static_cast<int32_t>(fLayers.size()); }
  // nil out of range.
  TIELayer* GetLayer(int32_t index) override;
  TIELayer* CurrentLayer() { return fLayers[static_cast<size_t>(fLayersCurrent)].get(); }
  int32_t LayersCurrent() override { return fLayersCurrent; }
  // Ignored out of range or when already current. With SelectableLayersOnly a
  // layer that is not selectable gives way to the nearest selectable one below.
  void SetLayersCurrent(int32_t index) override;
  // A new layer shaped like the current image, appended, made current, cleared.
  int32_t LayersAdd() override;
  // Removes the layer (and first the mask layer above it); ignored out of
  // range or with fewer than two layers.
  void LayersDelete(int32_t index);
  // Only layer 0 is left: reset, locked, without box, the image cleared.
  void LayersClear() override;
  // The visible layers composed into bitmap (resized to their union, filled
  // with Background); the bitmap is left as it was when the union cannot be had.
  void LayersDrawTo(TIEBitmap* bitmap) override;
  // The layers composed into one image of the current image's size.
  void LayersFlatten() override;
  // The topmost visible layer at the client point, or -1.
  int32_t LayerAt(int32_t x, int32_t y, bool selectableOnly);
  bool IsPointInLayer(int32_t x, int32_t y, int32_t index);
  // Resamples each layer with an explicit size (index, or -1 for all) to that
  // size with its own filter (or ZoomFilter); the explicit size returns to 0.
  void ApplyLayerSizes(int32_t index);
  // Turns each rotated layer's bitmap (index, or -1 for all) by its rotation,
  // places it where its outline showed and crops it to its visible pixels.
  void ApplyLayerRotations(int32_t index);
  // Crops each layer's bitmap (index, or -1 for all) to its pixels that are
  // not fully transparent; positions stay. A fully transparent layer stays as it was.
  void CropLayersTransparent(int32_t index);
  virtual void DoLayerNotify(int32_t layer, TIELayerEvent event);
  TIELayerNotifyEvent OnLayerNotify;
  bool SelectableLayersOnly = true;
  bool LayersSameSize = false;
  bool LayersUndo = false;
  bool ShowAllLayerBoxes = false;
  int32_t LayerBoundaryMode = 0;
  int32_t LayerBoundaryValue = 60;
  int32_t MinLayerDrawSize = 2;
  int32_t LayerGripSize = 5;
  int32_t LayerGripShape = 1;
  TColor LayerGripPenColor = clBlack;
  TColor LayerGripBrushColor = RGB(255, 255, 186);
  TBrushStyle LayerGripBrushStyle = bsSolid;
  double LayerRotateSnap = 45;
  int32_t LayerResizeAspectMode = 1;
  double LayerResizeAspectRatio = 0;
  bool CropRotatedLayersOnEnter = true;
  uint8_t RotateAntialias[2] = {0, 0};
  int32_t LayerRefreshIndex = -1;
  // Client boxes and corners of every layer at the current geometry.
  void UpdateLayerBoxes();
  // The mouse modes. A new mode drops the modes it does not combine with;
  // leaving miSelectPolygon closes a polygon being drawn, leaving
  // miRotateLayers applies the layers' rotations (views/vizidadview_mouse.cpp).
  TIEMouseInteract MouseInteract() const { return fMouseInteract; }
  virtual void SetMouseInteract(TIEMouseInteract v);
  // Dotted, inverting: drawn twice it leaves no trace.
  TPen LayerBoxPen{clBlack, 1, psDot, pmNot};
  TIEDrawLayerBoxEvent OnDrawLayerBox;
  TIEDrawLayerGripEvent OnDrawLayerGrip;
  // Client squares of side 2 x LayerGripSize: [0..3] around the corners
  // (top-left, top-right, bottom-right, bottom-left; the turned corners of a
  // rotated layer), [4], [5] the middles of the left and right sides, [6], [7]
  // of the top and bottom, [8] the rotation centre. False for a missing layer.
  bool GetLayerGripRects(int32_t layer, TRect rects[9]);
  // The current layer's first grip under the point (the rotation centre only
  // with miRotateLayers), or ieNone.
  TIEGrip LayerGripAt(int32_t x, int32_t y);
  // Mouse editing of the current layer on client points. A drag starts with
  // one of the Start calls, goes on with LayerDragTo for each move and ends
  // with EndLayerDrag. Locked layers do not change. With LayersUndo the first
  // move saves one undo entry (ieuLayer; ieuFullLayer for a rotation).
  void StartLayerMove(int32_t x, int32_t y);
  void StartLayerRotationCenterMove(int32_t x, int32_t y);
  void StartLayerRotation(int32_t x, int32_t y);
  // Applies the layer's pending rotation first; notifies ielBeginResizing.
  void StartLayerResize(TIEGrip grip, int32_t x, int32_t y);
  void LayerDragTo(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  void EndLayerDrag();
  const TIELayerDrag& LayerDrag() const { return fLayerDrag; }
  // The resize step of a drag: the pointer, and whether the aspect is kept
  // (Alt or ForceSquare, for LayerResizeAspectMode 1).
  void ResizeLayerByGrip(int32_t x, int32_t y, bool keepAspect);
  // Called right before each layer is rendered (tests make it throw).
  std::function<void(int32_t layer)> LayerRenderHook;
  // The layers stream ("VIZIDADLAYERS", io/ielayersstream.h) of every layer:
  // raw (-2), zlib (-1) or a file format's pixels (1 is written as 8). False
  // when the encoding cannot be written or a write failed; the current layer
  // and SelectableLayersOnly are as before in every case.
  bool LayersSaveToStream(TStream& stream, int32_t encoding) override;
  // Replaces the layers by those of a layers stream (layer 0's pixels go into
  // its own bitmap); the last layer becomes current. A damaged stream gives
  // false and leaves layers, current layer and image as they were.
  bool LayersLoadFromStream(TStream& stream) override;
  // The undo snapshot form of the two: names kept whole in UTF-8.
  bool LayersSaveSnapshot(TStream& stream, int32_t encoding) override;
  bool LayersLoadSnapshot(TStream& stream) override;
  // The same from a file (opened for reading; a missing file raises).
  bool LayersLoadFromFile(const std::string& fileName) override;

  void PaintBackgroundTo(TCanvas& canvas) override;

  // ---- Mouse interaction (views/vizidadview_mouse.cpp) ----
  // The cursor: a number of the view cursor table (views/iecursors.h),
  // 1785 by default. Setting it makes it the base cursor, which the view
  // shows again after a temporary one (grips, moving, Shift, dragging).
  int32_t Cursor() const { return fCursor; }
  int32_t BaseCursor() const { return fBaseCursor; }
  void SetCursor(int32_t cursor);
  // Called with every cursor number the view is about to show; may change it.
  std::function<void(TObject* Sender, int32_t& Cursor)> OnSetCursor;
  // Scroll distance per pointer distance of a miScroll drag.
  double DragScrollFactor = 1.0;
  // miSelectZoom zooms both axes alike.
  bool ZoomSelectionKeepAspect = true;
  // A moving-scroll step covers this fraction of the way to its target.
  int32_t SmoothScrollDivisor = 8;
  // Subtracts (dx, dy) from the client positions a drag has stored (the
  // press and the last move), so that after a scroll they name the same
  // bitmap pixels.
  virtual void OffsetSelectionCoords(int32_t dx, int32_t dy);
  // One tick of the auto-scroll timer: the last move of the drag again.
  void AutoScrollTick();
  bool AutoScrollTimerActive() const;
  // miMovingScroll: the target (client pixels of ViewX/ViewY) and one step
  // of the smooth scroll towards it.
  void MovingScrollTo(int64_t x, int64_t y);
  void MovingScrollTick();
  bool MovingScrollTimerActive() const;
  int64_t MovingScrollTargetX() const { return fMovingScrollX; }
  int64_t MovingScrollTargetY() const { return fMovingScrollY; }
  // Ends a polygon being drawn (not a lasso): into the mask, added to it with
  // add; dropLast first drops the last point (a double click's second press).
  void FinishPolygonSelection(bool add, bool dropLast);
  // Whether a mouse button drag is in progress.
  bool MouseDragging() const { return fMouse.Button != Qt::NoButton; }

  // ---- Painting and composition ----
  // Composes background and visible layers into dest (ie24RGB) at the view's
  // geometry; clip (client pixels, right and bottom excluded) limits what is
  // written. The back buffer is composed with decorations and background.
  virtual void ComposeView(TIEBitmap* dest, bool decorations, bool background, const TRect* clip = nullptr);
  // The back buffer (pf24bit, client size after the first paint).
  TBitmap* GetBackBuffer();
  // Marks the rectangle of the back buffer stale and repaints it.
  void InvalidateRecompose(const TRect& r);
  // The filtered frame: a zoom filter that resamples the image is applied on
  // a worker (which reads the visible source from the image's lent rows)
  // while the view shows the unfiltered frame; the view shows the filtered one
  // when it is ready. Pending: one is wanted and not yet shown.
  bool FilteredFramePending() const;
  // The worker and its helper threads run at background priority, so that
  // they never take the GUI thread's core while it handles input (off: at the
  // priority of other threads, as the benchmark's peer measure runs it).
  bool FilterInBackground = true;
  // Makes the wanted filtered frame now, waiting for its worker, and marks
  // the back buffer for it (tests and callers that need the final frame).
  void WaitFilteredFrame();
  // Ends the filtered frame's work: a worker that runs is waited for, and
  // none starts before the next paint asks (call with the paint locked,
  // before another thread reads the image).
  void StopFilterWork();
  TColor GradientEndColor() const { return fGradientEndColor; }
  void SetGradientEndColor(TColor c);
  int32_t ChessboardSize() const { return fChessboardSize; }
  TBrushStyle ChessboardBrushStyle() const { return fChessboardBrushStyle; }
  // Stores both without repainting; a size below 1 is ignored.
  void SetChessboardStyle(int32_t size, TBrushStyle brushStyle);
  // The view's own wallpaper picture (empty: none).
  TPicture* WallPaper() { return fWallPaper.get(); }
  // Copies the picture into the view's wallpaper (nil or empty: none).
  void SetWallPaper(const TBitmap* picture);
  TIEWallPaperStyle WallPaperStyle() const { return fWallPaperStyle; }
  void SetWallPaperStyle(TIEWallPaperStyle v);
  bool EnableAlphaChannel() const { return fEnableAlphaChannel; }
  void SetEnableAlphaChannel(bool v);
  bool DrawVersion() const { return fDrawVersion; }
  void SetDrawVersion(bool v);
  // The hint shown while layers are dragged: text at client (x, y), sized by
  // sizingText. An empty text hides it.
  void SetInteractionHint(const std::string& text, int32_t x, int32_t y, const std::string& sizingText);
  const std::string& InteractionHint() const { return fHintText; }
  bool EnableInteractionHints = true;
  bool PixelGridVisible = false;
  TPoint MarkedPixel{-1, -1};
  void SetBackground(TColor c) override;

  // ---- Transitions ----
  // The transition player, made when a transition event is first set (nil
  // before); a run stops when the view is resized or blanked.
  TIETransitionEffects* TransitionEffects() const { return fTransition.get(); }
  TIETransitionStepEvent OnTransitionStep() const;
  void SetOnTransitionStep(TIETransitionStepEvent e);
  TNotifyEvent OnTransitionStop() const;
  void SetOnTransitionStop(TNotifyEvent e);
  TIEOnTransitionPaint OnTransitionPaint() const;
  void SetOnTransitionPaint(TIEOnTransitionPaint e);

  // One tick of the selection timer: counts the delayed filter and the
  // scroll-quiet countdowns down; the delayed filter's end updates the view.
  void SelectionTimerTick();
  bool SelectionTimerActive() const;
  TNotifyEvent OnDrawBackBuffer;
  TIEDrawCanvasEvent OnDrawCanvas;
  TNotifyEvent OnPaint;
  TIEDrawBackgroundEvent OnDrawBackground;

protected:
  void PaintView(QPainter& painter, const QRect& exposed) override;
  // Copies the area (the widget's own units) of the back buffer to the
  // painter, composing it first when stale.
  virtual void BlitBackBuffer(QPainter& painter, const QRect& area);
  // A rectangle of the widget's units in client (device) pixels, grown to whole pixels.
  QRect ToDeviceRect(const QRect& logical) const;
  // The background under the layers (skipped under an opaque first layer
  // covering dest); firstRect is that layer's drawn rectangle.
  void PaintBackgroundPart(TIEBitmap* dest, const TRect* clip, const TRect* firstRect, bool firstOpaque);
  void DrawPixelGrid(TIEBitmap* dest, const TRect& clip);
  void DrawVersionCaption(QPainter& painter);
  // Re-wraps the legacy bitmap, re-links the current layer to the image and
  // records the image size (layer 0's, or the largest with LayersSameSize).
  virtual void LayersSync();
  // The view's image becomes the current layer's bitmap.
  void LinkCurrentLayer();
  // Draws layer i by its own geometry into dest within clip: drawn and
  // source from LayerDrawGeometry, cut to layer 0 with CropToImage, under the
  // mask layer above it. False when nothing was drawn.
  bool DrawLayerByGeometry(TIEBitmap* dest, size_t i, const TRect& drawn, TIEBitmap* source, const TRect& clip,
                           TResampleFilter filter, bool rowRepeat);
  // A rotated layer's Corners at the current geometry.
  void UpdateRotatedCorners(TIELayer* l);
  // A magnifier layer's bitmap made anew from what lies under its centre.
  void MagnifyLayer(TIEBitmap* dest, size_t i);
  // Where layer i is drawn (client), and, for a rotated layer, its turned
  // bitmap (cached); false when it has no size.
  bool LayerDrawGeometry(size_t i, TRect& dest, TIEBitmap*& source, TResampleFilter filter);
  // Box, grips, rotation handle and the dimmed outside of the current layer.
  void DrawLayerDecorations(TIEBitmap* dest, const TRect& clip);
  void DrawOutsideCurrentLayer(TIEBitmap* dest, const TRect& clip);
  // Drops the drawing caches the content update names (LayerRefreshIndex,
  // all for -1; the mask above a layer too) and resets it to -1.
  void DropLayerDrawCaches();
  bool WindowExists() const;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // The mouse modes' press, move and release; a double click runs the press,
  // finishes a polygon, then the base's handling (OnDblClick).
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // Shift shows the adding cursors.
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  // Special keys go to OnSpecialKey before focus and dialog handling.
  bool event(QEvent* event) override;
  // OnVirtualKey for a key event (down or up).
  void FireVirtualKey(QKeyEvent* event, bool down);
  // The handlers' bodies, on client (device) points.
  virtual void HandleMouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int32_t x, int32_t y,
                               Qt::KeyboardModifiers mods);
  virtual void HandleMouseMove(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  virtual void HandleMouseUp(Qt::MouseButton button, int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  // Shows a cursor until the next one without making it the base cursor.
  void ShowTempCursor(int32_t cursor);
  void RestoreBaseCursor();

private:
  // The layers stream in its file form or its snapshot form (UTF-8 names).
  bool LayersWrite(TStream& stream, int32_t encoding, bool utf8Names);
  bool LayersRead(TStream& stream, bool utf8Names);
  // Navigator: the wheel over a navigator (true when it zoomed its main
  // view), the main view's side of the wheel and of a moved rectangle, the
  // navigator shown the current image again (updated when content changed),
  // and the release of a navigator.
  bool NavigatorWheelEvent(QWheelEvent* event);
  void NavigatorWheel(TVizidAdView* navigator, int32_t delta, int32_t x, int32_t y);
  // The zoom one wheel notch in direction d (+1 in, -1 out) leads to under the
  // wheel settings p, after OnZoomIn / OnZoomOut had their say, at most the
  // largest zoom.
  double WheelZoomTarget(const TIEMouseWheelParams& p, int32_t d);
  void NavigatorScrolled();
  void RepointNavigator(bool contentChanged);
  void ReleaseNavigator();
  // The navigator's darkened outside: the back buffer's area with the parts
  // outside the rectangle shaded, or nil when not wanted.
  TBitmap* DarkenedOutside(TBitmap* backBuffer, const QRect& area);
  // Video rendered into this view: positioned at the current layer and drawn
  // over the blitted back buffer; the graph learns this view after a blit.
  void PaintVideo(QPainter& painter);
  // The progress and finish handlers copied into the attached components:
  // they call the view's handlers on the GUI thread and post calls arriving
  // from other threads.
  TIEProgressEvent ProgressForwarder();
  TNotifyEvent FinishWorkForwarder();
  void OnScrollAction(bool horizontal, int action);
  void OnScrollReleased(bool horizontal);
  void RunUpdate();
  void UpdateScrollBars();
  void SyncClient();
  void GetAutoFitMargins(int32_t& mx, int32_t& my);
  void StartDelayedFilter(double newZoom = 100.0);
  void MoveScrollBars();
  void SetViewAxes(int64_t x, int64_t y, bool setX, bool setY);
  // The whole back buffer must be composed again.
  void MarkStale();
  // What a filtered frame was made for: the source, its generation (every
  // update is a new one), the destination and source rectangles and sizes.
  struct TFilterKey {
    const TIEBitmap* Source = nullptr;
    uint64_t Generation = 0;
    int32_t X = 0, Y = 0, W = 0, H = 0, SX = 0, SY = 0, SW = 0, SH = 0, DestW = 0, DestH = 0;
    TResampleFilter Filter = rfNone;
    bool RowRepeat = false;
    bool operator==(const TFilterKey&) const = default;
  };
  struct TFilterJob;
  // Starts the worker of the wanted frame, lending it the image's rows.
  void FilterStep();
  void FilterDone(const std::shared_ptr<TFilterJob>& job);
  void StartFilterWorker(std::shared_ptr<TFilterJob> job);
  // The worker's part: the frame from the lent rows; false when the image was
  // touched meanwhile or a buffer could not be had.
  static bool MakeFilteredFrame(TFilterJob& job, TIEBitmap& frame);
  // Shifts the back buffer by the scroll (content moved by dx, dy client
  // pixels) and marks the uncovered bands stale; false when the frame cannot
  // simply move (then the whole back buffer is composed again).
  bool ShiftBackBuffer(int32_t dx, int32_t dy);
  // Runs fn(canvas, bitmap) on a pf24bit platform bitmap holding dest's
  // pixels (dest's own when it wraps one; else a copy written back inside clip).
  void WithDestCanvas(TIEBitmap* dest, const TRect& clip, const std::function<void(TCanvas&, TBitmap*)>& fn);

  TIEViewAxis fX;
  TIEViewAxis fY;
  std::vector<std::unique_ptr<TIELayer>> fLayers;
  int32_t fLayersCurrent = 0;
  TIEMouseInteract fMouseInteract = 0;
  TIELayerDrag fLayerDrag;
  // A mouse drag: the button, the press raw and clamped (to the shown image
  // and to the current layer), the last positions, the scroll at the press,
  // the modifiers of the last event, whether the pointer moved, the
  // selection at the press (to tell whether it changed) and the zoom filter
  // and selection base the handlers switch.
  struct TIEMouseState {
    Qt::MouseButton Button = Qt::NoButton;
    TPoint DownRaw{}, DownImage{}, Down{};
    TPoint LastRaw{}, Last{};
    TPoint CurRaw{};
    int64_t DownViewX = 0, DownViewY = 0;
    Qt::KeyboardModifiers Mods;
    bool Moved = false;
    bool FilterSwitched = false;
    bool ScrollStepTaken = false;
    std::vector<TPoint> SelPoints;
    TRect SelBox{};
    bool SelFull = false;
  };
  TIEMouseState fMouse;
  bool fInHandler = false;
  bool fInDoubleClickBase = false;
  TIESelectionBase fAppSelectionBase = iesbClientArea;
  int32_t fCursor = 1785;
  int32_t fBaseCursor = 1785;
  QTimer* fAutoScrollTimer = nullptr;
  QTimer* fMovingScrollTimer = nullptr;
  int64_t fMovingScrollX = 0, fMovingScrollY = 0;
  bool fHaveLastHover = false;
  TPoint fLastHover{};
  void ApplyCursor(int32_t cursor);
  void ApplyPendingLayerRotations();
  TPoint ClampToLayer(int32_t x, int32_t y);
  bool InsideMovableSelection(int32_t x, int32_t y);
  void HoverCursor(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  void SnapshotSelection();
  bool SelectionChangedSinceDown();
  void FireSelectionEvent(const TNotifyEvent& e);
  void ZoomClick(bool in, int32_t x, int32_t y);
  void StopAutoScroll();
  TIEBitmap* fIEBitmap = nullptr;
  std::unique_ptr<TIEMask> fSelectionMask;
  TIESelectionPolygon fSelectionPolygon;
  double fSelectionAspectRatio = -1.0;
  std::vector<std::unique_ptr<TMemoryStream>> fSelectionUndoList;
  // Selection helpers (bitmap coordinates of the current image).
  int32_t SelImageWidth() const;
  int32_t SelImageHeight() const;
  TPoint ClientToSelection(int32_t x, int32_t y) const;
  void ClampSelectionPoint(int32_t& x, int32_t& y) const;
  void SelectionRedraw();
  void WriteSelectionRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  // Selection display.
  bool fRubberShown = false;
  TPoint fRubberPointer{};
  int32_t fSelMaskStep = 0;
  int64_t fOutlineVisits = 0;
  // Composes the filled and outer-area marking into dest (the back buffer).
  void DrawSelectionMask(TIEBitmap* dest, const TRect& clip);
  // The overlay over the blitted back buffer (rubber line, outlines, grips).
  void PaintSelectionOverlay(QPainter& painter, const QRect& area);
  // Whether an animated outline shows, which keeps the timer running.
  bool SelectionAnimating();
  void StartSelectionTimer();
  // A tick's step of the animation: phase and step counter, the outline's update.
  void SelectionAnimateTick();
  // The client rectangle the outline takes (for a tick's update).
  TRect SelectionOutlineClientRect();
  TRect RubberLineRect(TPoint pointer);
  TPoint SelectionPointToClient(const TPoint& p);
  void WalkOutlineEdge(const TPoint& a, const TPoint& b, int32_t phase, const TRect& clip,
                       std::vector<TPoint>& dots1, std::vector<TPoint>& dots2);
  bool fLegacyBitmap = true;
  int32_t fLastWidth = -1;
  int32_t fLastHeight = -1;

  TResampleFilter fZoomFilter = rfNone;
  TResampleFilter fSavedZoomFilter = rfNone;  // restored after a mouse drag
  TColor fGradientEndColor = RGB(0, 0, 255);
  int32_t fChessboardSize = 16;
  TBrushStyle fChessboardBrushStyle = bsSolid;
  std::unique_ptr<TPicture> fWallPaper;
  TIEWallPaperStyle fWallPaperStyle = iewoNormal;
  bool fEnableAlphaChannel = true;
  bool fDrawVersion = false;
  std::string fHintText;
  std::string fHintSizingText;
  int32_t fHintX = 0;
  int32_t fHintY = 0;
  std::unique_ptr<TIEBitmap> fBackBuffer;
  QImage fPresent;  // the back buffer in the window's format
  bool fPresentAll = true;             // fPresent must be taken whole from the back buffer
  std::vector<TRect> fPresentDirty;    // else these rectangles of it
  bool fFullCopy = false;
  bool fStalePartial = false;  // only fStaleRects of the back buffer are stale
  std::vector<TRect> fStaleRects;
  uint64_t fGeneration = 0;
  TFilterKey fFilterWanted;
  bool fFilterWantedValid = false;
  TFilterKey fFilteredKey;
  std::unique_ptr<TIEBitmap> fFiltered;  // the filtered frame (client size), valid for fFilteredKey
  std::shared_ptr<TFilterJob> fRunning;  // the job on the worker
  std::thread fFilterThread;
  QTimer* fFilterTimer = nullptr;
  QTimer* fSelectionTimer = nullptr;
  std::unique_ptr<TIETransitionEffects> fTransition;
  TIETransitionEffects* Transition();
  void StopTransition();
  TScrollStyle fScrollBars = ssBoth;
  bool fFlatScrollBars = false;
  bool fCenter = true;
  bool fAutoFit = false;
  bool fAutoStretch = false;
  bool fAutoShrink = false;
  TIEBackgroundStyle fBackgroundStyle = iebsSolid;
  TIEScrollBarParams fHScrollBarParams;
  TIEScrollBarParams fVScrollBarParams;
  TIEMouseWheelParams fMouseWheelParams;
  double fScrollScaleX = 1.0;
  double fScrollScaleY = 1.0;
  bool fHBarShown = false;
  bool fVBarShown = false;
  int32_t fWheelSum = 0;

  int32_t fUpdateLockCount = 0;
  int32_t fPaintLockCount = 0;
  int32_t fDelayedFilterCount = 0;
  int32_t fScrollQuietCount = 0;
  bool fUpdating = false;
  bool fBackBufferStale = true;

  std::unique_ptr<TVizidAdIO> fIO;
  std::unique_ptr<TVizidAdProc> fProc;
  TIESaveUndoEvent fOnSaveUndo;

  QPointer<TVizidAdView> fNavigator;      // this view's navigator
  QPointer<TVizidAdView> fNavigatorMain;  // on a navigator: the view it serves
  bool fIsNavigator = false;
  uint32_t fNavigatorOptions = 0;
  bool fUpdatingNavigator = false;
  std::unique_ptr<TBitmap> fNavigatorWork;
  bool fDShowNotifyPending = true;
};
