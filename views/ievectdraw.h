// Drawing vector objects without a widget: the objects of a TIEVObjectStore
// drawn onto a platform bitmap, in client coordinates of a view (zoomed,
// culled to what is visible) or in bitmap coordinates (the merge), with their
// grips and the points of a polyline being edited; the merge that burns the
// objects into a TIEBitmap of any pixel format; the measurement units.
//
// Shapes go through the drawing layer (TIECanvas), text through the canvas's
// font. Objects that need transparency of text, a soft shadow, a highlighter
// or a blend operation are drawn into a work area the size of what they touch
// (colour and coverage) and composited. A renderer keeps its work area between
// drawings; use one renderer on one thread at a time (texts need a
// QGuiApplication).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "platform/base/component.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "views/ievectstore.h"

class TIECanvas;

// What a measurement value is.
enum TIEVValType : uint8_t { ievtAREA, ievtLENGTH };

using TIEVPresentMeasureEvent =
    std::function<void(TObject* Sender, std::string& Text, double Value, TIEVValType ValType)>;
using TIEVDrawObjectEvent = std::function<void(TObject* Sender, int32_t hobj, TBitmap* destination,
                                               const TRect& destRect, bool drawingAlpha, bool& handled)>;

// ---- Units ----
// Units per bitmap pixel horizontally and vertically for a unit at a
// resolution (dots per inch), times scale. Pixels give 1 (times nothing); a
// unit number past the last unit reads as pixels.
void IEVGetUnitFactors(int32_t unit, double dpiX, double dpiY, double scale, double& fx, double& fy);
// "pixels", "inches", "km", "mt", "cm", "mm", "microns", "nanometers",
// "feet", "yards", "miles" (pixels past the last unit).
const char* IEVUnitLabel(int32_t unit);
// A value in fixed notation with digits decimals (precision significant
// digits at most before falling back to an exponent), the user's decimal
// separator.
std::string IEVFormatFloat(double value, int32_t precision, int32_t digits);
// The text of a measurement: the number, a blank, the unit's label, and for
// areas the superscript two.
std::string IEVMeasureText(double value, int32_t precision, int32_t digits, int32_t unit, bool area);

// How one drawing goes. Client coordinates come from the conversions; without
// them coordinates are bitmap pixels (zoom 1).
struct TIEVDrawSettings {
  std::function<int32_t(int32_t)> XBmp2Scr, YBmp2Scr, XScr2Bmp, YScr2Bmp;
  double ZoomX = 1.0, ZoomY = 1.0;  // fractions: 1.0 is 100 %
  // Objects whose client area misses Visible are skipped (when Cull is on).
  bool Cull = false;
  TRect Visible{};
  bool FastMode = false;       // no antialiasing, no work area, no shadows
  bool ZoomObjectsWidth = true;
  TResampleFilter BitmapResampleFilter = rfNone;
  bool Dragging = false;       // bitmap objects stretch without a filter
  bool UprightLabels = true;   // ruler readouts never upside down
  bool ReflexAngles = false;   // angles of 180 degrees or more read 360 minus
  // The supersampled path (used when the drawing layer is switched off).
  bool LayeredDrawing = false;
  double DpiX = 300, DpiY = 300, MeasureScale = 1.0;
  int32_t FloatPrecision = 15, FloatDigits = 2;
  int32_t EditingHandle = IEV_NONE;   // the object open in the in-place editor
  int32_t CreatingHandle = IEV_NONE;  // the memo being created
  TObject* Sender = nullptr;
  TIEVDrawObjectEvent OnBeforeDrawObject, OnAfterDrawObject;
  TIEVPresentMeasureEvent OnPresentMeasure;
};

// Which way an object was drawn (for callers that show or test it).
enum TIEVDrawPath : uint8_t { ievpNone, ievpDirect, ievpAlpha, ievpLayered };

class TIEVObjectRenderer {
public:
  TIEVObjectRenderer();
  ~TIEVObjectRenderer();
  TIEVObjectRenderer(const TIEVObjectRenderer&) = delete;
  TIEVObjectRenderer& operator=(const TIEVObjectRenderer&) = delete;

  TIEVDrawSettings Settings;

  // Draws the objects of the z-order (or the one handle) onto dest (pf24bit),
  // within clip when given. With destAlpha (an 8-bit plane of dest's size)
  // every object goes through the work area and adds its coverage to the
  // plane (source over), newly covered pixels taking the object's colour.
  void DrawObjects(TIEVObjectStore& store, TBitmap* dest, int32_t handle, bool antialias, const TRect* clip = nullptr,
                   TIEBitmap* destAlpha = nullptr);
  // The grips of the selected objects and, with polylineEditing and one
  // selected polyline, its points.
  void DrawGrips(TIEVObjectStore& store, TBitmap* dest, const TBitmap* gripImage, int32_t gripSize, bool circular,
                 const TPen& gripPen, const TBrush& gripBrush, bool centerMoveGrip, const TRect* clip = nullptr);
  void DrawPolylinePoints(TIEVObjectStore& store, TBitmap* dest, const TRect* clip = nullptr);

  // Objects drawn by the last DrawObjects and the way each went (handle, path).
  int32_t DrawnCount() const { return fDrawnCount; }
  const std::vector<std::pair<int32_t, TIEVDrawPath>>& Paths() const { return fPaths; }

  // The zoomed pen width of an object.
  int32_t ZoomedPenWidth(const TIEVObject& o) const;
  // The client rectangle of an object (corners converted, not reordered).
  TRect ClientRect(const TIEVObject& o) const;

private:
  struct Work;
  bool NeedsWorkArea(const TIEVObject& o) const;
  bool DrawObject(TIEVObjectStore& store, TIEVObject& o, int32_t h, TBitmap* target, TCanvas& canvas, int32_t ox,
                  int32_t oy, bool drawingAlpha, bool cull, const TRect& visible);
  void DrawKind(TIEVObjectStore& store, TIEVObject& o, int32_t h, TCanvas& canvas, TIECanvas& ie, const TRect& cr,
                int32_t w, bool drawingAlpha, int32_t ox, int32_t oy, TBitmap* target);
  void DrawThroughWork(TIEVObjectStore& store, TIEVObject& o, int32_t h, TBitmap* dest, const TRect& clip,
                       TIEBitmap* destAlpha, int s);
  void DrawPicture(TIEVObjectStore& store, TIEVObject& o, int32_t h, TCanvas& canvas, TIECanvas& ie, const TRect& cr,
                   int32_t w, bool drawingAlpha, int32_t ox, int32_t oy, TBitmap* target);
  void DrawText(TIEVObject& o, int32_t h, TCanvas& canvas, TIECanvas& ie, const TRect& cr, int32_t w,
                bool drawingAlpha);
  void DrawMemo(TIEVObject& o, int32_t h, TCanvas& canvas, TIECanvas& ie, const TRect& cr, bool drawingAlpha);
  void DrawRuler(TIEVObject& o, TCanvas& canvas, TIECanvas& ie, const TRect& cr);
  void DrawAngle(TIEVObject& o, TCanvas& canvas, TIECanvas& ie);
  // A rectangle holding every pixel the object may touch (client pixels).
  TRect Reach(TIEVObject& o) const;

  int32_t fDrawnCount = 0;
  std::vector<std::pair<int32_t, TIEVDrawPath>> fPaths;
  bool fAntialias = true;
  int fScale = 1;  // the supersampling factor of the current drawing
  bool fOnDest = false;  // drawing straight onto the destination (within fClip)
  TRect fClip{};
  std::unique_ptr<TBitmap> fColor, fAlpha;  // the work area's planes (pf32bit)
};

// Burns every object of the store into image in bitmap coordinates, without
// culling (the objects stay). A 24-bit image is drawn on directly; another
// format through a 24-bit copy whose changed pixels go back converted, so
// every pixel no object drew keeps its value. An alpha plane takes the
// objects' coverage. settings may be nil (defaults). False for an empty image
// or a format the conversions cannot reach.
bool IEVMergeObjectsIntoBitmap(TIEVObjectStore& store, TIEBitmap* image, bool antialias,
                               const TIEVDrawSettings* settings = nullptr);
