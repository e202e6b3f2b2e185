// TVizidAdVect: the editing view with vector objects over its image. The
// objects, the template, the picture table and the selection live in a
// widget-free TIEVObjectStore that the view owns and forwards to; the store
// asks the view to repaint through a callback. The view adds the published
// properties of the objects, their events and the Do slots that fire them.
//
// Drawing the objects, mouse editing, the object stream, measurement and
// object undo, and in-place text editing live in units of their own; the text
// editor's entry points here are hooks that do nothing until it comes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ieview.h"
#include "core/zodizevi.h"
#include "platform/graphics/image.h"
#include "views/ievectdraw.h"
#include "views/ievectstore.h"
#include "views/vizidadview.h"

class QTimer;
class TMemoryStream;
class TIEEdit;
class TIETextControl;

// Where object snapshots go: the view's own list or the processing component's undo.
enum TIEVUndoMode : uint8_t { ieumSeparated, ieumShared };

// What the measurement hint measures: nothing (hidden), the area of the
// view's selection, the length of its outline, or a straight drag.
enum TIEVMeasureMode : uint8_t { iemmNone, iemmArea, iemmLength, iemmDragLength };

using TIEVObjectEvent = std::function<void(TObject* Sender, int32_t hobj)>;
using TIEVMeasureHintEvent = std::function<void(TObject* Sender, std::string& Text, double Value)>;
using TIEVDragLenEndEvent = std::function<void(TObject* Sender, double Value)>;
using TIEVObjectMoveResizeEvent =
    std::function<void(TObject* Sender, int32_t hobj, int32_t Grip, int32_t& OffsetX, int32_t& OffsetY)>;
using TIEVKeyEvent = std::function<void(TObject* Sender, uint16_t& Key, uint32_t Shift)>;

// The object interaction set: what a drag with the left button does on a
// vector view (bit n for mode n; a set of bits).
enum TIEVObjectInteraction : uint32_t {
  oiMeasureArea = 1u << 0,
  oiMeasureLength = 1u << 1,
  oiDrawLine = 1u << 2,
  oiDrawBox = 1u << 3,
  oiDrawEllipse = 1u << 4,
  oiDrawBitmap = 1u << 5,
  oiDrawText = 1u << 6,
  oiSelectObjects = 1u << 7,
  oiDragLength = 1u << 8,
  oiDrawRuler = 1u << 9,
  oiDrawPolyline = 1u << 10,
  oiDrawAngle = 1u << 11,
  oiDrawMemo = 1u << 12,
  oiDrawLabelLine = 1u << 13,
  oiEditPolyline = 1u << 14,
  oiNoClickCreate = 1u << 15,  // a modifier: a click without movement creates nothing
  oiDrawCustom = 1u << 16,
};
using TIEVObjectInteractions = uint32_t;

// The clipboard format the vector view registers at start-up (nothing reads it).
extern uint32_t IEVectClipboardFormat;

// The unit's start-up and shut-down (steps of the family's start-up): the
// clipboard format, the editor shortcuts, the custom-class registry.
void IEVectInit();
void IEVectFree();

class TVizidAdVect : public TVizidAdView, public TIEAbstractVectView {
  Q_OBJECT
public:
  explicit TVizidAdVect(QWidget* parent = nullptr);
  ~TVizidAdVect() override;

  // The objects (usable without the view: loads, merges and workers).
  TIEVObjectStore& Objects() { return *fStore; }

  // ---- Object list ----
  int32_t ObjectCount() const { return fStore->ObjectCount(); }
  int32_t AddNewObject() { return fStore->AddNewObject(); }
  void RemoveObject(int32_t h) { fStore->RemoveObject(h); }
  void RemoveAllObjects() { fStore->RemoveAllObjects(); }
  void CopyObjectsTo(TVizidAdVect* other) {
    SyncEditedText();
    if (other) fStore->CopyObjectsTo(*other->fStore);
  }
  // The source's image, background and resolution as any view copies them,
  // and its objects and measurement scale when it is a vector view (a plain
  // view has none: the objects go). With no source, image and objects go.
  void Assign(TVizidAdView* source) override;
  TIEVObject* GetObj(int32_t h) { return fStore->GetObj(h); }
  int32_t GetObjFromIndex(int32_t index) const { return fStore->GetObjFromIndex(index); }

  // ---- TIEAbstractVectView ----
  // The object stream and the container of layers and objects
  // (views/ievectstream_view.cpp). A load parses the whole stream before
  // anything changes: false leaves objects and layers as they were.
  bool LoadObjectsFromFile(const std::string& fileName) override;
  bool LoadObjectsFromStream(TStream& stream) override;
  void SaveObjectsToStream(TStream& stream) override;
  void SaveObjectsSnapshot(TStream& stream) override;
  bool LoadObjectsSnapshot(TStream& stream) override;
  bool LoadLayersAndObjectsFromFile(const std::string& fileName) override;
  bool LoadLayersAndObjectsFromStream(TStream& stream) override;
  void SaveLayersAndObjectsToStream(TStream& stream, int32_t code) override;
  void SaveLayersAndObjectsSnapshot(TStream& stream, int32_t code) override;
  bool LoadLayersAndObjectsSnapshot(TStream& stream) override;
  // Puts objects read elsewhere (a worker's parse) in place of the view's.
  void InstallObjects(TIEVObjectStore& loaded);
  TRect GetObjectsExtent() override { return fStore->GetObjectsExtent(); }
  void MergeObjectsIntoBackground() override { MergeObjectsIntoBackground(true); }

  // ---- Drawing (ievect_draw.cpp) ----
  // Burns every object into the image in bitmap coordinates (the objects
  // stay), repaints and reports the image change.
  void MergeObjectsIntoBackground(bool antialias);
  // What MergeObjectsIntoBackground burns in, made ready to be drawn on
  // another thread into an image of the view's (a large image takes the
  // window's thread seconds): a copy of the objects, a text open in the
  // editor taken in first, and the drawing settings, without the view's
  // draw events. The answer merges them into the image it is given (false
  // when that image cannot take them); it touches nothing of the view.
  std::function<bool(TIEBitmap& image)> MergeObjectsLater(bool antialias);
  // Draws the objects (a handle or IEV_ALL) onto dest: in client coordinates
  // at the view's zoom, culled to the visible image, or in bitmap coordinates.
  void DrawObjects(TBitmap* dest, bool bitmapCoords, int32_t handle, bool antialias);
  // The objects, the grips of the selected ones and the points of a polyline
  // being edited, in client coordinates, within clip when given.
  void DrawObjectsOnBackBuffer(TBitmap* dest, const TRect* clip = nullptr);
  void ComposeView(TIEBitmap* dest, bool decorations, bool background, const TRect* clip = nullptr) override;
  // The supersampled drawing used while the drawing layer is switched off.
  virtual void SetObjLayeredDrawing(bool v);
  bool ObjLayeredDrawing() const { return fObjLayeredDrawing; }
  // Units per bitmap pixel of a unit at the view's resolution and scale.
  void GetUnitFactors(int32_t unit, double& fx, double& fy) const;
  double MeasureScale() const { return fStore->MeasureScale; }
  // Stores, redraws the measurement hint and repaints.
  void SetMeasureScale(double v);
  bool ObjectDrawing = true;     // objects drawn over the view at all
  bool AllowFastMode = true;     // quick drawing while the left button is held
  bool UprightLabels = true;     // ruler readouts never upside down
  bool ReflexAngles = false;     // angles of 180 degrees or more read 360 minus
  bool PolylineEditing = false;  // the points of a selected polyline are shown
  // The left button's state (replaceable; by default the pointer's real state).
  std::function<bool()> LeftButtonQuery;
  bool FastMode() const { return fFastMode; }
  bool FastModeTimerActive() const;
  // One tick of the fast-mode timer: with the button up, fast mode ends and
  // the view repaints at full quality.
  void FastModeTick();
  // Objects drawn by the last paint, and the renderer behind it.
  int32_t DrawnObjectCount() const;
  TIEVObjectRenderer& Renderer();

  // ---- Selection ----
  int32_t SelectedObjectCount() const { return fStore->SelectedObjectCount(); }
  void SelectObject(int32_t h) { fStore->SelectObject(h); }
  bool IsSelected(int32_t h) const { return fStore->IsSelected(h); }
  void UnselectObject(int32_t h) { fStore->UnselectObject(h); }
  void UnselectAllObjects() { fStore->UnselectAllObjects(); }
  int32_t GetSelectedObject(int32_t index) const { return fStore->GetSelectedObject(index); }

  // ---- Accessors (-1 the template, -2 the last added) ----
  void SetObjKind(int32_t h, int32_t kind) { fStore->SetObjKind(h, kind); }
  TIEVObjectKind GetObjKind(int32_t h) { return fStore->GetObjKind(h); }
  void SetObjLeft(int32_t h, int32_t v) { fStore->SetObjLeft(h, v); }
  void SetObjTop(int32_t h, int32_t v) { fStore->SetObjTop(h, v); }
  void SetObjWidth(int32_t h, int32_t v) { fStore->SetObjWidth(h, v); }
  void SetObjHeight(int32_t h, int32_t v) { fStore->SetObjHeight(h, v); }
  int32_t GetObjLeft(int32_t h) { return fStore->GetObjLeft(h); }
  int32_t GetObjTop(int32_t h) { return fStore->GetObjTop(h); }
  int32_t GetObjWidth(int32_t h) { return fStore->GetObjWidth(h); }
  int32_t GetObjHeight(int32_t h) { return fStore->GetObjHeight(h); }
  void SetObjPenColor(int32_t h, TColor v) { fStore->SetObjPenColor(h, v); }
  void SetObjPenStyle(int32_t h, TPenStyle v) { fStore->SetObjPenStyle(h, v); }
  void SetObjBrushColor(int32_t h, TColor v) { fStore->SetObjBrushColor(h, v); }
  void SetObjBrushStyle(int32_t h, TBrushStyle v) { fStore->SetObjBrushStyle(h, v); }
  TColor GetObjBrushColor(int32_t h) { return fStore->GetObjBrushColor(h); }
  void SetObjTransparency(int32_t h, int32_t v) { fStore->SetObjTransparency(h, v); }
  int32_t GetObjTransparency(int32_t h) { return fStore->GetObjTransparency(h); }
  TIEVSoftShadow* GetObjSoftShadow(int32_t h) { return fStore->GetObjSoftShadow(h); }
  void SetObjUserData(int32_t h, void* data) { fStore->SetObjUserData(h, data); }
  void SetObjUserDataLength(int32_t h, int32_t n) { fStore->SetObjUserDataLength(h, n); }
  void SetObjFont(int32_t h, const TFont& font) { fStore->SetObjFont(h, font); }
  int32_t GetObjFontHeight(int32_t h) { return fStore->GetObjFontHeight(h); }
  void SetObjFontHeight(int32_t h, int32_t v) { fStore->SetObjFontHeight(h, v); }
  std::string GetObjFontName(int32_t h) { return fStore->GetObjFontName(h); }
  void SetObjFontName(int32_t h, const std::string& name) { fStore->SetObjFontName(h, name); }
  uint8_t GetObjFontStyles(int32_t h) { return fStore->GetObjFontStyles(h); }
  void SetObjFontStyles(int32_t h, uint8_t styles) { fStore->SetObjFontStyles(h, styles); }
  std::string GetObjText(int32_t h) { return fStore->GetObjText(h); }
  void SetObjText(int32_t h, const std::string& text) { fStore->SetObjText(h, text); }
  void SetObjTextAlign(int32_t h, uint8_t v) { fStore->SetObjTextAlign(h, v); }
  void SetObjTextAutoSize(int32_t h, bool v) { fStore->SetObjTextAutoSize(h, v); }
  void SetObjBitmap(int32_t h, TIEBitmap* bitmap) { fStore->SetObjBitmap(h, bitmap); }
  TIEBitmap* GetObjBitmap(int32_t h) { return fStore->GetObjBitmap(h); }
  void SetObjBitmapIndex(int32_t h, int32_t index) { fStore->SetObjBitmapIndex(h, index); }
  void SetObjIcon(int32_t h, int32_t icon, int32_t width, int32_t height) {
    fStore->SetObjIcon(h, icon, width, height);
  }
  void ClearObjPoints(int32_t h) { fStore->ClearObjPoints(h); }
  void AddPolylinePoint(int32_t h, int32_t x, int32_t y) { fStore->AddPolylinePoint(h, x, y); }

  // ---- Published properties ----
  TIEUnits MUnit() const { return fStore->MUnit(); }
  // Also the template's ruler unit (rulers already placed keep theirs); the
  // measurement hint shows the new unit. (ievect_measure.cpp)
  void SetMUnit(TIEUnits v);
  int32_t FloatDigits() const { return fStore->FloatDigits; }
  void SetFloatDigits(int32_t v);
  int32_t FloatPrecision() const { return fStore->FloatPrecision; }
  void SetFloatPrecision(int32_t v);
  bool ShareBitmaps() const { return fStore->ShareBitmaps(); }
  void SetShareBitmaps(bool v) { fStore->SetShareBitmaps(v); }
  bool ZoomObjectsWidth() const { return fZoomObjectsWidth; }
  void SetZoomObjectsWidth(bool v);
  TResampleFilter BitmapResampleFilter() const { return fBitmapResampleFilter; }
  void SetBitmapResampleFilter(TResampleFilter v);
  int32_t ObjUndoLimit = 1;
  bool ObjAutoUndo = false;
  TIEVUndoMode ObjUndoMode = ieumSeparated;
  bool ObjAntialias() const { return fObjAntialias; }
  // Repaints only on a change.
  void SetObjAntialias(bool v);
  bool SelectOnMouseDown = true;
  // The picture drawn for every grip (empty: drawn grips).
  TPicture* ObjGripImage() { return &fGripImage; }
  // Copies the picture; the grips' half-size becomes half its larger side.
  void SetObjGripImage(const TBitmap* picture);
  bool CenterMoveGrip = false;

  // Grips, measurement hint and rubber band (drawn by the later units).
  int32_t GripSize = 5;  // half-size in client pixels
  bool CircularGrips = true;
  TPen GripPen{clBlack, 1, psSolid, pmCopy};
  TBrush GripBrush{RGB(255, 255, 186), bsSolid};
  TFont MeasureHintFont;
  TBrush MeasureHintBrush{RGB(255, 255, 96), bsSolid};
  TColor MeasureHintBorder1 = RGB(128, 128, 128);
  TColor MeasureHintBorder2 = clWhite;
  TPen RubberBandPen{clBlack, 1, psSolid, pmNot};

  // ---- Mouse editing (ievect_mouse.cpp) ----
  // Chooses one mode of the set (the first newly set bit by the modes'
  // priority, with oiNoClickCreate kept); cancels what is in progress.
  void SetObjMouseInteract(TIEVObjectInteractions v);
  TIEVObjectInteractions GetObjMouseInteract() const { return fObjMouseInteract; }
  TIEVObjectInteractions ObjMouseInteract() const { return fObjMouseInteract; }
  // A view mode set drops every object mode but the measurements and oiNoClickCreate.
  void SetMouseInteract(TIEMouseInteract v) override;
  // The visible (and, when asked, selectable) object nearest the bitmap
  // point, the upper one of equal distances; -3 for none.
  int32_t FindObjectAt(int32_t x, int32_t y, bool selectableOnly, double& distance);
  // The hit distance of an object to a bitmap point (negative: no hit).
  double ObjectDistance(int32_t h, int32_t x, int32_t y);
  // The grip (1 to 12) of a selected object under the client point: the
  // object's position in the selection, or -4 with grip 0.
  int32_t GetGripAt(int32_t x, int32_t y, int32_t& grip);
  // Selects, adds or removes the object at the client point as a click does.
  void SelectAt(Qt::KeyboardModifiers shift, int32_t x, int32_t y, bool atMouseDown);
  // The rubber bands: overlay state that the paint draws over the blitted
  // view (erase takes the band off, otherwise it shows at its new place).
  virtual void DrawLineRubberBand(bool erase);
  virtual void DrawBoxRubberBand(bool erase);
  virtual void DrawEllipseRubberBand(bool erase);
  virtual void DrawRulerRubberBand(bool erase);
  virtual void DrawAngleRubberBand(bool erase);
  // Shifts the stored drag points; the rubber band's end follows (auto-scroll).
  void OffsetSelectionCoords(int32_t dx, int32_t dy) override;
  // Ends creation and grip dragging, closes the in-place editor.
  void CancelInteraction();
  // What is under way: the kind being created (1 also for a drag length),
  // the grip being dragged, the polyline or angle being built.
  int32_t CreatingKind() const { return fVM.Creating; }
  int32_t DraggedGrip() const { return fVM.Grip; }
  int32_t BuildingObject() const { return fVM.Building; }
  // Whether a rubber band shows, and its client corners.
  bool RubberBandShown() const { return fVM.Band != 0; }
  TRect RubberBand() const { return {fVM.BandStart.X, fVM.BandStart.Y, fVM.BandEnd.X, fVM.BandEnd.Y}; }
  // Settings of the mouse editing.
  bool AllowOutOfBitmapMoving = true;       // objects may be moved beyond the image
  bool EnableRangeObjectsSelection = true;  // a drag in select mode selects by a band
  bool AutoEditNewText = true;              // new texts and memos open the in-place editor
  bool CenterNewObjects = false;            // a click places a new object centred on it
  bool ClampObjPoints = true;               // polyline points stay inside the image
  int32_t PolylineEndMode = 0;              // 0 a double click ends a polyline, 2 the release
  bool BoxInsideSelectable = false;         // a clear box is hit inside too
  bool BitmapAlphaHitTest = true;           // transparent picture pixels are not hit
  int32_t MaxSelectionDistance = -1;        // client pixels; -1 any distance

  // ---- Events ----
  TNotifyEvent OnSelectObject;
  TIEVObjectEvent OnUserSelectObject;
  TIEVObjectEvent OnUserDeselectObject;
  TIEVMeasureHintEvent OnMeasureHint;
  TIEVPresentMeasureEvent OnPresentMeasure;
  TNotifyEvent OnVectorialChanged;
  TNotifyEvent OnBeforeVectorialChanged;
  TIEVDragLenEndEvent OnDragLenEnd;
  TIEVObjectEvent OnNewObject;
  TIEVObjectMoveResizeEvent OnObjectMoveResize;
  TIEVObjectEvent OnObjectClick;
  TIEVObjectEvent OnObjectDblClick;
  TIEVObjectEvent OnObjectOver;
  TIEVKeyEvent OnTextKeyDown;
  TNotifyEvent OnActivateTextEdit;
  TNotifyEvent OnDeactivateTextEdit;
  TIEVDrawObjectEvent OnBeforeDrawObject;
  TIEVDrawObjectEvent OnAfterDrawObject;

  // ---- Do slots: each fires its event when assigned ----
  // Marks the objects changed, re-arms the before-change notification, fires.
  virtual void DoVectorialChanged();
  // Fires OnBeforeVectorialChanged once until the next DoVectorialChanged.
  virtual void DoBeforeVectorialChanged();
  virtual void DoObjectMoveResize(int32_t hobj, int32_t grip, int32_t& offsetX, int32_t& offsetY);
  virtual void DoObjectClick(int32_t hobj);
  virtual void DoObjectDblClick(int32_t hobj);
  virtual void DoObjectOver(int32_t hobj);
  virtual void DoNewObject(int32_t hobj);
  virtual void DoUserSelectObject(int32_t hobj);
  virtual void DoUserDeselectObject(int32_t hobj);
  // ---- In-place text editing (ievect_textedit.cpp) ----
  // Lays the in-place editor over the edited object at the view's zoom.
  virtual void PlaceTextEditor();
  // The edited object (IEV_NONE when none) and the two editors (children of the viewport).
  int32_t EditedObject() const { return fEditedObj; }
  TIEEdit* TextEdit() const { return fTextEdit; }
  TIETextControl* MemoEditor() const { return fMemoEdit; }
  // Copies what the open editor holds into its object (streams and copies read it).
  void SyncEditedText();
  // The editor follows every update and view change.
  void Update() override;
  void DoViewChange(int32_t change) override;
  // The objects changed since the flag was last cleared (object undo reads it).
  bool ObjectsChanged() const { return fObjectsChanged; }
  void SetObjectsChanged(bool v) { fObjectsChanged = v; }

  // ---- Measurement (ievect_measure.cpp) ----
  // The resolution's setters of the view base, then the measurement hint is
  // redrawn and the view repaints (rulers read in the new factors).
  void SetDpiX(int32_t v) override;
  void SetDpiY(int32_t v) override;
  // The area of the view's selection in MUnit squared: the outline's polygons
  // (each sub-polygon's own absolute area, added), or without an outline of
  // three points the mask's pixels (an 8-bit mask's values / 255) in its box.
  double MeasureArea();
  // The length of the selection outline in MUnit: every sub-polygon closed,
  // and while a polygon is being drawn the edge to the pointer.
  double MeasureLength();
  // The distance in MUnit between two client points at the view's zoom.
  double DragLength(int32_t x0, int32_t y0, int32_t x, int32_t y) const;
  // The hint box that follows the pointer (client pixels). Showing chooses
  // what it measures and forgets the last value; iemmNone hides it.
  void ShowMeasureHint(TIEVMeasureMode mode, int32_t x, int32_t y);
  // At the centre of the control.
  void ShowMeasureHint(TIEVMeasureMode mode);
  void HideMeasureHint() { ShowMeasureHint(iemmNone, 0, 0); }
  TIEVMeasureMode MeasureHintMode() const { return fMeasureMode; }
  bool MeasureHintShown() const { return fMeasureMode != iemmNone; }
  // Measures again and moves the box to (x, y) (-1000000: where it was;
  // negative values become 0), while the hint is shown. A value of 0 shows
  // the last value. OnMeasureHint and OnPresentMeasure may rewrite the text.
  virtual void DrawMeasureHint(int32_t x, int32_t y);
  // Repaints what lies under the box; the paint draws it again at its last
  // place until DrawMeasureHint moves it or the hint is hidden.
  virtual void RemoveMeasureHint();
  // The text and value shown, and the box in client pixels (empty when none).
  const std::string& MeasureHintText() const { return fMeasureText; }
  double LastMeasure() const { return fLastMeasure; }
  TRect MeasureHintRect() const;
  // A drag-length drag: starts at a client point with the last value
  // cleared (a still click reads 0), ends hiding the hint and firing
  // OnDragLenEnd with the last value.
  void BeginDragLength(int32_t x0, int32_t y0);
  void EndDragLength();
  virtual void DoMeasureHint(std::string& text, double value);
  virtual void DoPresentMeasure(std::string& text, double value, TIEVValType valType);
  virtual void DoDragLenEnd(double value);

  // ---- Object undo (ievect_measure.cpp) ----
  // A snapshot of the objects (an object stream) at the end of the view's
  // own list, the oldest dropped beyond ObjUndoLimit (0 saves nothing), then
  // OnSaveUndo(ieuObject).
  void SaveObjUndo();
  // With ObjAutoUndo: a snapshot in the own list (ieumSeparated) or an
  // ieuObject entry of the processing component (ieumShared). Runs before
  // each possible user change.
  virtual void AutoSaveObjUndo();
  // Takes back the snapshot the last AutoSaveObjUndo made (a user action that
  // changed nothing): the own list, or the processing component's stacks, as
  // they were before it. Never an older step.
  virtual void DropLastObjUndo();
  void ClearObjUndo();
  int32_t ObjUndoCount() const { return static_cast<int32_t>(fObjUndo.size()); }
  // Snapshot at index (0 the oldest), read from its start with
  // LoadObjectsSnapshot; nil out of range.
  TMemoryStream* ObjUndoSnapshot(int32_t index);

protected:
  // Before objects are removed the in-place editor closes (a hook of the text
  // editing unit) and an automatic snapshot is saved.
  virtual void CloseTextEditor();
  // Opens the in-place editor on a text or memo.
  virtual void OpenTextEditor(int32_t hobj);
  // Whether the in-place editor is open on an object.
  virtual bool IsEditingText() const;
  // Shows the measurement hint for the chosen object mode (the area, the
  // length, or a drag length from the press) with the last value cleared,
  // and hides it (ievect_measure.cpp).
  virtual void BeginMeasureHint();
  virtual void EndMeasureHint() { HideMeasureHint(); }
  // The value the hint measured last (a drag length's end reports it).
  virtual double LastMeasureValue() const { return fLastMeasure; }
  // The mouse handlers of the editing view, extended by the object editing.
  void HandleMouseDown(Qt::MouseButton button, Qt::MouseButtons buttons, int32_t x, int32_t y,
                       Qt::KeyboardModifiers mods) override;
  void HandleMouseMove(int32_t x, int32_t y, Qt::KeyboardModifiers mods) override;
  void HandleMouseUp(Qt::MouseButton button, int32_t x, int32_t y, Qt::KeyboardModifiers mods) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Esc and F2 of the in-place editing, then the editing view's keys; the
  // focus passes on to an open editor.
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  // The container in its file form or its snapshot form (texts and names in UTF-8).
  void WriteLayersAndObjects(TStream& stream, int32_t code, bool snapshot);
  bool ReadLayersAndObjects(TStream& stream, bool snapshot);
  // The measurement hint's overlay, drawn last by PaintView.
  void PaintMeasureHint(QPainter& painter);
  double MeasureValue(TIEVMeasureMode mode, int32_t x, int32_t y);
  TRect HintBoxAt(int32_t x, int32_t y, const std::string& text) const;
  void UpdateHintArea(const TRect& r);
  // Appends a snapshot; keepTrimmed holds the ones it pushes out for a drop.
  void PushObjSnapshot(bool keepTrimmed);
  TIEVMeasureMode fMeasureMode = iemmNone;
  int32_t fMeasureX = 0, fMeasureY = 0;
  TPoint fDragStart{};
  double fLastMeasure = 0;
  std::string fMeasureText;
  TRect fMeasureBox{};  // client pixels, right and bottom exclusive
  TBitmap fMeasureSaved;
  std::vector<std::unique_ptr<TMemoryStream>> fObjUndo;
  // Snapshots the last automatic one pushed out of the list (given back when
  // it is dropped).
  std::vector<std::unique_ptr<TMemoryStream>> fObjUndoTrimmed;
  // What the last AutoSaveObjUndo did: pushed a snapshot into the own list,
  // or into the processing component.
  bool fAutoSavedOwn = false;
  bool fAutoSavedShared = false;

  std::unique_ptr<TIEVObjectStore> fStore;
  void PaintView(QPainter& painter, const QRect& exposed) override;
  TIEVDrawSettings DrawSettings(bool bitmapCoords);
  std::unique_ptr<TIEVObjectRenderer> fRenderer;
  QTimer* fFastTimer = nullptr;  // a child of the view
  bool fFastMode = false;
  bool fObjLayeredDrawing = false;
  bool fZoomObjectsWidth = true;
  TResampleFilter fBitmapResampleFilter = rfNone;
  bool fObjAntialias = true;
  TPicture fGripImage;
  bool fObjectsChanged = false;
  bool fBeforeChangeArmed = true;

  // ---- Mouse editing state (ievect_mouse.cpp) ----
  TIEVObjectInteractions fObjMouseInteract = 0;
  struct TIEVMouseState {
    bool Down = false;           // the left button went down on the view
    bool PendingDblClick = false;
    bool DblClick = false;       // the press is a double click's second
    bool SkipMove = false;       // the first move after a double click
    int32_t Creating = 0;        // the kind being created (1 also for a drag length)
    bool DragLength = false;
    int32_t Grip = 0;
    int32_t Building = IEV_NONE;  // the polyline or angle being built
    TPoint LastPolyPoint{};       // client
    TPoint DownPoint{};           // the press, client
    TPoint Pointer{};             // the last pointer, client
    bool HavePointer = false;
    TPoint BandStart{}, BandEnd{};
    int32_t Band = 0;             // the band shown: 0 none, 1 line, 2 box, 3 ellipse, 4 ruler, 5 angle
    int32_t AppliedX = 0, AppliedY = 0;  // the drag offset already applied, bitmap pixels
    bool ClickOnSelected = false;
    int32_t PolyPoint = -1, PolySegment = -1;
    bool Dragging = false;
    int32_t CustomUnder = IEV_NONE;
  };
  TIEVMouseState fVM;
  bool fBatchSelecting = false;  // OnSelectObject waits for the end of a band step
  std::unique_ptr<TIEVObjectStore> fBandStore;
  std::unique_ptr<TIEVObjectRenderer> fBandRenderer;
  std::unique_ptr<TBitmap> fBandScratch;
  TPoint ClampToImage(int32_t x, int32_t y) const;
  TPoint ToBitmap(const TPoint& p) const { return {XScr2Bmp(p.X), YScr2Bmp(p.Y)}; }
  void ConstrainBandEnd(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  void SetBand(int32_t kind, bool erase);
  TRect BandClientRect() const;
  void UpdateBandArea();
  void PaintRubberBand(QPainter& painter, const QRect& exposed);
  void MoveResizeSelected(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  void ResizeByGrip(TIEVObject& o, int32_t grip, int32_t dx, int32_t dy, bool keepAspect);
  void MovePolylinePoint(int32_t x, int32_t y);
  void BandSelect(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  void HoverObjects(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  void FinishCreation(int32_t x, int32_t y, Qt::KeyboardModifiers mods, bool moved);
  void EditPolylineOnRelease(int32_t x, int32_t y, Qt::KeyboardModifiers mods);
  void NotifyCustomUnder(int32_t x, int32_t y, Qt::KeyboardModifiers mods, int event);
  std::vector<TPoint> PolylineClientPoints(const TIEVObject& o) const;

  // ---- In-place text editing state (ievect_textedit.cpp) ----
  friend class TIEVTextEditFilter;
  TIEEdit* fTextEdit = nullptr;         // children of the viewport, deleted by the destructor
  TIETextControl* fMemoEdit = nullptr;
  QObject* fEditFilter = nullptr;
  int32_t fEditedObj = IEV_NONE;
  bool fEditorOpen = false;
  bool fEditingMemo = false;
  bool fDestroying = false;
  bool fSettingEditText = false;
  std::string fTextAtOpen;              // what Esc in the text edit restores
  void CreateTextEditors();
  void DestroyTextEditors();
  void EndTextEditing(bool events);
  // Ends editing as Enter does: the object changed, reported twice.
  void AcceptTextEditor();
  void TextEditChanged();
  bool EditorKey(QObject* editor, QKeyEvent* event);
};
