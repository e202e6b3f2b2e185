// The vector objects of a view, without any widget: the object record, the
// template object, the store with its z-order, the shared table of pictures,
// the selection and the accessors. The vector view owns one store and forwards
// to it; loads, merges and tests use a store alone, on any one thread at a time.
//
// Handles: an object is addressed by its index in the object array. -1 is the
// template (every new object starts as a copy of it), -2 the object added
// last; -3 (all) and -4 (none) address no record. Removing an object leaves a
// dead slot, so the handles of the others never change, except that removing
// the last one of the array shortens it (the next object reuses its handle).
// Every accessor checks its handle: for one that names no live record getters
// answer 0, nil or empty and setters do nothing.
//
// Repaints and notifications go through the callbacks below; setters on the
// template never repaint.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/color.h"
#include "views/iesoftshadow.h"
#include "views/ietextformat.h"

class TStream;
class TIEVObjectStore;

// The special handles.
constexpr int32_t IEV_TEMPLATE = -1;
constexpr int32_t IEV_LAST = -2;
constexpr int32_t IEV_ALL = -3;
constexpr int32_t IEV_NONE = -4;

// The value that marks a point not placed.
constexpr int32_t IEV_NOPOINT = -1000000;

// Object kinds (the numbers are stored in object streams; 0 draws nothing).
enum TIEVObjectKind : uint8_t {
  iokNone = 0,
  iokLine = 1,
  iokBox = 2,
  iokEllipse = 3,
  iokArc = 4,
  iokBitmap = 5,
  iokText = 6,
  iokRuler = 7,
  iokPolyline = 8,
  iokAngle = 9,
  iokMemo = 10,
  iokLabelLine = 11,
  iokCustom = 12,
};

// Measurement units.
enum TIEUnits : uint8_t {
  ieuPIXELS,
  ieuINCHES,
  ieuKM,
  ieuMETERS,
  ieuCENTIMETERS,
  ieuMILLIMETERS,
  ieuMICRONS,
  ieuNANOMETERS,
  ieuFEET,
  ieuYARDS,
  ieuMILES,
};

// The bits of an object's Style.
enum TIEVStyle : uint8_t { ievsSelectable = 1, ievsMoveable = 2, ievsSizeable = 4, ievsVisible = 8 };

// An object's font: the platform font record's values (the face at most 31
// characters of UTF-8; the height with the platform's sign: negative is the
// character height in pixels, positive the cell height).
struct TIEVLogFont {
  std::string FaceName;
  int32_t Height = 0;
  int32_t Escapement = 0;  // tenths of a degree
  int32_t Weight = 400;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  uint8_t Quality = 0;
  bool operator==(const TIEVLogFont&) const = default;
};
// The first 31 characters of a UTF-8 text (never splitting a character).
std::string IEVFaceName(const std::string& name);
// A platform font's description as a font record.
TIEVLogFont IEVLogFontFromFont(const TFont& font);

// A point of a text's baseline curve, as fractions of the object's size.
struct TIEVCurvePoint {
  double X = 0;
  double Y = 0;
  bool operator==(const TIEVCurvePoint&) const = default;
};

class TIEVCustomObject;

// The record of one object (and of the template). Coordinates are bitmap
// pixels; colours are TColor values.
struct TIEVObject {
  TIEVObject();
  ~TIEVObject();
  TIEVObject(const TIEVObject&) = delete;
  TIEVObject& operator=(const TIEVObject&) = delete;

  // Corners: for lines, rulers, polylines and labelled lines the start and
  // end points (never reordered); for the other kinds put in order when added.
  int32_t Left = 0, Top = 0, Right = 63, Bottom = 63;
  TIEVObjectKind Kind = iokNone;
  int32_t Transparency = 255;  // 0 invisible .. 255 opaque
  // A caller's block (not owned while UserDataLength is 0) or the object's
  // own copy of UserDataLength bytes.
  void* UserData = nullptr;
  int32_t UserDataLength = 0;
  uint8_t AspectLock = 0;
  uint8_t BlendOperation = 0;
  uint8_t StartShape = 0, EndShape = 0;  // 0 none, 1 triangle, 2 arrowhead
  int32_t ShapeWidth = 10, ShapeLength = 20;
  TColor LabelBrushColor = clWhite;
  uint8_t LabelBrushStyle = 0;
  uint8_t LabelAtEnd = 1;
  uint8_t LabelBorder = 1;
  TRect LabelRect{};
  TColor PenColor = clBlack;
  uint8_t PenStyle = 0;  // TPenStyle; 5 (clear) no outline
  int32_t PenWidth = 1;
  TColor BrushColor = clWhite;
  uint8_t BrushStyle = 1;  // TBrushStyle; 1 (clear) no fill
  uint8_t Highlight = 0;
  double ArcStart = 0;
  double ArcEnd = 0;  // 2 pi (set by the constructor)
  int32_t BitmapIndex = -1;  // entry of the store's picture table, -1 none
  uint8_t BitmapBorder = 0;
  std::string Text;  // UTF-8, lines separated by a line feed
  std::optional<TIEVLogFont> Font;
  uint8_t TextQuality = 0;
  uint8_t TextAlign = 0;  // 0 left, 1 right, 2 centre, 3 justified
  uint8_t TextAutoSize = 0;
  uint8_t MemoUniformFormat = 1;
  std::vector<TIEVCurvePoint> CurvePoints;
  int32_t CurveCharAngle = -10;
  uint8_t TextEditable = 1;
  std::vector<int32_t> MemoCharFormats;  // per character of Text, into MemoFormats (may be empty)
  TIETextFormats MemoFormats;             // the memo's shared character formats
  int32_t MemoSpacing = 0;
  TColor MemoBorderColor = clWhite;
  uint8_t MemoBorderStyle = 0;
  int32_t MemoFixedHeight = 0;
  uint8_t MemoHasBitmap = 0;
  double MemoMargins[4] = {0, 0, 0, 0};
  uint8_t MemoBackStyle = 0;
  std::string Name;
  int32_t Tag = 0;
  uint8_t Style = ievsSelectable | ievsMoveable | ievsSizeable | ievsVisible;
  uint8_t RulerUnit = ieuPIXELS;
  uint8_t RulerType = 2;
  std::vector<TPoint> Points;  // a polyline's points, bitmap coordinates as drawn
  int32_t PointsLeft = 0, PointsTop = 0, PointsRight = 0, PointsBottom = 0;
  uint8_t Closed = 0;
  std::vector<TPoint> ScreenPoints;  // the polyline in client coordinates at the last drawing
  TPoint AnglePoints[3] = {{0, 0}, {50, 0}, {50, 50}};
  TRect DragRect{};
  TRect DrawnRect{};
  int32_t DrawnMargin = 0;
  TIEVSoftShadow SoftShadow{false, 3.0, 0, 0, 100, clBlack};
  std::unique_ptr<TIEVCustomObject> CustomObject;

private:
  friend class TIEVObjectStore;
  friend struct TIEVStreamAccess;
  std::unique_ptr<uint8_t[]> fOwnedUserData;
};

// An object of a registered custom class (kind 12). It knows its store, its
// record and its handle (-1 until told).
class TIEVCustomObject {
public:
  virtual ~TIEVCustomObject() = default;
  virtual std::unique_ptr<TIEVCustomObject> Clone() const = 0;
  TIEVObjectStore* Store() const { return fStore; }
  TIEVObject* Record() const { return fRecord; }
  int32_t Handle() const { return fHandle; }
  // Called after the store gave the object its record and handle.
  virtual void HandleAssigned() {}
  virtual void SaveToStream(TStream& stream) {}
  virtual void LoadFromStream(TStream& stream) {}
  // After the whole object was loaded.
  virtual void InitAfterLoad() {}
  virtual void Draw(TBitmap* destination, const TRect& clientRect, double zoomX, double zoomY, bool drawingAlpha) {}
  virtual void MouseDown(int32_t x, int32_t y, uint32_t shift) {}
  virtual void MouseMove(int32_t x, int32_t y, uint32_t shift) {}
  virtual void MouseUp(int32_t x, int32_t y, uint32_t shift) {}
  virtual void MouseEnter() {}
  virtual void MouseLeave() {}
  virtual void KeyDown(uint16_t key, uint32_t shift) {}

private:
  friend class TIEVObjectStore;
  friend struct TIEVStreamAccess;
  TIEVObjectStore* fStore = nullptr;
  TIEVObject* fRecord = nullptr;
  int32_t fHandle = -1;
};

// The process-wide registry of custom classes (made by IEVectInit, freed by
// IEVectFree; callable from any thread). Registering a known name replaces
// its factory. Creating answers nil for a name not registered.
using TIEVCustomObjectFactory = std::function<std::unique_ptr<TIEVCustomObject>()>;
void IERegisterCustomObjectClass(const std::string& className, TIEVCustomObjectFactory factory);
std::unique_ptr<TIEVCustomObject> IECreateCustomObject(const std::string& className);
std::vector<std::string> IECustomObjectClassNames();

// The stock icons SetObjIcon draws (the platform's resource numbers).
constexpr int32_t IEV_ICON_APPLICATION = 32512;
constexpr int32_t IEV_ICON_HAND = 32513;
constexpr int32_t IEV_ICON_QUESTION = 32514;
constexpr int32_t IEV_ICON_EXCLAMATION = 32515;
constexpr int32_t IEV_ICON_ASTERISK = 32516;
// A stock icon drawn into a new 24-bit bitmap of the size (on a white
// ground); nil for another number or a size the pixel limit refuses.
std::unique_ptr<TIEBitmap> IEVDrawStockIcon(int32_t icon, int32_t width, int32_t height);

// One entry of the picture table: a bitmap and how many objects use it (the
// template counts as one). A free entry has no bitmap.
struct TIEVBitmapEntry {
  std::unique_ptr<TIEBitmap> Bitmap;
  int32_t RefCount = 0;
  uint64_t Hash = 0;
  bool HashValid = false;
};

class TIEVObjectStore {
public:
  // The template with its defaults: its font from fontSource with the face
  // "Arial" (its colour the template's PenColor), and its picture the stock
  // error icon at 64 x 64.
  explicit TIEVObjectStore(const TFont& fontSource = TFont());
  ~TIEVObjectStore();
  TIEVObjectStore(const TIEVObjectStore&) = delete;
  TIEVObjectStore& operator=(const TIEVObjectStore&) = delete;

  // ---- Callbacks (each may be empty) ----
  // A setter or list operation changed what is shown.
  std::function<void()> OnRepaint;
  // The selection list changed.
  std::function<void()> OnSelectionChange;
  // Objects were removed, replaced or copied in (DoVectorialChanged).
  std::function<void()> OnObjectsChanged;
  // Before objects are removed: end text editing, save the automatic snapshot.
  std::function<void()> OnBeforeRemove;

  // ---- Records ----
  // The record of a handle (-1 template, -2 last added, a live handle); nil otherwise.
  TIEVObject* GetObj(int32_t h);
  // The handle h stands for (-2 resolved), or IEV_NONE when it names no live object.
  int32_t ResolveHandle(int32_t h) const;
  bool IsValidObject(int32_t h) const { return ResolveHandle(h) >= 0; }
  // Objects in drawing order (first drawn first).
  int32_t ObjectCount() const { return static_cast<int32_t>(fZOrder.size()); }
  const std::vector<int32_t>& ZOrder() const { return fZOrder; }
  // The handle at a position of the z-order, IEV_NONE outside it.
  int32_t GetObjFromIndex(int32_t index) const;
  // Length of the object array, dead slots included (the next new handle).
  int32_t ObjectArrayCount() const { return static_cast<int32_t>(fObjects.size()); }

  // ---- Object list ----
  // A copy of the template, on top; answers its handle and repaints.
  int32_t AddNewObject();
  // Appends a copy of a record of any store (pictures taken through this
  // store's table: from the same store by index, from another one copied).
  int32_t AddObjectFrom(TIEVObjectStore& sourceStore, const TIEVObject& source);
  void RemoveObject(int32_t h);
  // Every object goes; the table keeps only the template's picture.
  void RemoveAllObjects();
  // Appends a copy of every object, in z-order, to other (each picture copied
  // into a new entry of its table) and repaints it.
  void CopyObjectsTo(TIEVObjectStore& other);
  // Removes every object and copies the source's in; with the measurement scale.
  void Assign(TIEVObjectStore& source);
  // From (0, 0) to the larger corner + 1 over every object in the z-order.
  TRect GetObjectsExtent();

  // ---- Selection ----
  int32_t SelectedObjectCount() const { return static_cast<int32_t>(fSelection.size()); }
  void SelectObject(int32_t h);
  bool IsSelected(int32_t h) const;
  void UnselectObject(int32_t h);
  void UnselectAllObjects();
  // The handle at a position of the selection, IEV_NONE outside it.
  int32_t GetSelectedObject(int32_t index) const;

  // ---- Accessors ----
  void SetObjKind(int32_t h, int32_t kind);
  TIEVObjectKind GetObjKind(int32_t h);
  void SetObjLeft(int32_t h, int32_t v);
  void SetObjTop(int32_t h, int32_t v);
  void SetObjWidth(int32_t h, int32_t v);
  void SetObjHeight(int32_t h, int32_t v);
  int32_t GetObjLeft(int32_t h);
  int32_t GetObjTop(int32_t h);
  int32_t GetObjWidth(int32_t h);   // Right - Left + 1
  int32_t GetObjHeight(int32_t h);  // Bottom - Top + 1
  void SetObjPenColor(int32_t h, TColor v);
  void SetObjPenStyle(int32_t h, TPenStyle v);
  void SetObjBrushColor(int32_t h, TColor v);
  void SetObjBrushStyle(int32_t h, TBrushStyle v);
  TColor GetObjBrushColor(int32_t h);
  void SetObjTransparency(int32_t h, int32_t v);
  int32_t GetObjTransparency(int32_t h);
  // The object's own shadow parameters, to change in place (nil for a bad handle).
  TIEVSoftShadow* GetObjSoftShadow(int32_t h);
  // A caller's block, not owned (an owned copy is dropped first).
  void SetObjUserData(int32_t h, void* data);
  // n > 0 copies n bytes of the current block (zeros without one) into a
  // block the object owns; 0 or less drops the owned copy.
  void SetObjUserDataLength(int32_t h, int32_t n);
  // The font's description; PenColor becomes the font's colour.
  void SetObjFont(int32_t h, const TFont& font);
  int32_t GetObjFontHeight(int32_t h);
  void SetObjFontHeight(int32_t h, int32_t v);
  std::string GetObjFontName(int32_t h);
  void SetObjFontName(int32_t h, const std::string& name);
  uint8_t GetObjFontStyles(int32_t h);  // TFontStyle bits
  void SetObjFontStyles(int32_t h, uint8_t styles);
  std::string GetObjText(int32_t h);
  // Drops the old text and the memo formats; carriage returns are left out.
  void SetObjText(int32_t h, const std::string& text);
  void SetObjTextAlign(int32_t h, uint8_t v);
  void SetObjTextAutoSize(int32_t h, bool v);
  // Releases the old picture, then shares or copies the new one (nil: none).
  void SetObjBitmap(int32_t h, TIEBitmap* bitmap);
  // The picture of an object (the table's own bitmap; nil without one).
  TIEBitmap* GetObjBitmap(int32_t h);
  // Points the object at an entry of the table (negative: none); an index
  // naming no picture is ignored.
  void SetObjBitmapIndex(int32_t h, int32_t index);
  // A stock icon of that size as the object's picture.
  void SetObjIcon(int32_t h, int32_t icon, int32_t width, int32_t height);
  void ClearObjPoints(int32_t h);
  void AddPolylinePoint(int32_t h, int32_t x, int32_t y);

  // ---- Picture table ----
  bool ShareBitmaps() const { return fShareBitmaps; }
  void SetShareBitmaps(bool v) { fShareBitmaps = v; }
  int32_t BitmapTableCount() const { return static_cast<int32_t>(fBitmaps.size()); }
  // Entries holding a picture.
  int32_t BitmapTableUsed() const;
  const TIEVBitmapEntry* BitmapEntry(int32_t index) const;
  // Entries with a picture keep their order and get consecutive indexes;
  // the template's and the objects' indexes follow.
  void CompactBitmaps();

  // ---- Measurement settings ----
  TIEUnits MUnit() const { return fMUnit; }
  // Also the template's ruler unit.
  void SetMUnit(TIEUnits v);
  int32_t FloatDigits = 2;
  int32_t FloatPrecision = 15;
  double MeasureScale = 1.0;

private:
  // The object stream's reader and writer (views/ievectstream.cpp).
  friend struct TIEVStreamAccess;
  TIEVObject* Rec(int32_t h);
  const TIEVObject* Rec(int32_t h) const;
  void Repaint(int32_t h);
  void Changed();
  void SelectionChanged();
  void FreeObjectData(TIEVObject& o);
  // A reference to a picture for an object: the index of its entry.
  int32_t AcquireBitmap(TIEBitmap* bitmap);
  int32_t AcquireIndex(int32_t index);
  int32_t AddBitmapEntry(std::unique_ptr<TIEBitmap> bitmap, uint64_t hash, bool hashValid);
  void ReleaseBitmap(int32_t index);
  void InitTemplate(const TFont& fontSource);

  std::vector<std::unique_ptr<TIEVObject>> fObjects;  // nil: a dead slot
  std::vector<int32_t> fZOrder;
  std::vector<int32_t> fSelection;
  std::vector<TIEVBitmapEntry> fBitmaps;
  TIEVObject fTemplate;
  bool fShareBitmaps = true;
  TIEUnits fMUnit = ieuPIXELS;
};
