// The vector view's measurements and object undo: the unit settings that
// change what the measurement hint shows, the area and length of the view's
// selection, the length of a straight drag, the hint box that follows the
// pointer (overlay state the paint draws last, never read back from the
// screen) and the snapshots of the objects, in the view's own list or in the
// processing component's undo.
#include <QPainter>
#include <QRect>
#include <QWidget>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/iehelpers.h"
#include "core/ielayer.h"
#include "core/iemask.h"
#include "platform/base/stream.h"
#include "processing/vizidadproc.h"
#include "views/ievect.h"
#include "views/ieselection.h"

namespace {

constexpr int32_t kLastPosition = -1000000;

// Set bits of a 1-bit row (most significant bit first) from x1 to x2, both
// included.
int64_t CountRowBits(const uint8_t* row, int32_t x1, int32_t x2) {
  const int32_t b1 = x1 >> 3, b2 = x2 >> 3;
  const uint8_t head = static_cast<uint8_t>(0xFFu >> (x1 & 7));
  const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - (x2 & 7)));
  if (b1 == b2) return std::popcount(static_cast<uint8_t>(row[b1] & head & tail));
  int64_t n = std::popcount(static_cast<uint8_t>(row[b1] & head)) + std::popcount(static_cast<uint8_t>(row[b2] & tail));
  const uint8_t* p = row + b1 + 1;
  const uint8_t* end = row + b2;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    n += std::popcount(w);
  }
  for (; p < end; ++p) n += std::popcount(*p);
  return n;
}

// Set bits of a whole block of bytes.
int64_t CountBlockBits(const uint8_t* p, size_t bytes) {
  int64_t n = 0;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    n += std::popcount(w);
  }
  for (; i < bytes; ++i) n += std::popcount(p[i]);
  return n;
}

// The selected amount of a mask inside its box, in pixels: set bits of a
// 1-bit mask, values / 255 of an 8-bit one.
double MaskPixelArea(const TIEMask& mask) {
  if (mask.IsEmpty() || !mask.Bits() || mask.Width() <= 0 || mask.Height() <= 0) return 0;
  const int32_t x1 = std::max(mask.X1, 0), y1 = std::max(mask.Y1, 0);
  const int32_t x2 = std::min(mask.X2, mask.Width() - 1), y2 = std::min(mask.Y2, mask.Height() - 1);
  if (x2 < x1 || y2 < y1) return 0;
  if (mask.BitsPerPixel() == 1) {
    // Whole rows lie one after another (bottom row first) with zero
    // padding: counted as one block.
    if (x1 == 0 && x2 == mask.Width() - 1) {
      const uint8_t* first = mask.GetScanline(y2);
      return static_cast<double>(CountBlockBits(first, static_cast<size_t>(mask.RowLen()) * static_cast<size_t>(y2 - y1 + 1)));
    }
    int64_t n = 0;
    for (int32_t y = y1; y <= y2; ++y) n += CountRowBits(mask.GetScanline(y), x1, x2);
    return static_cast<double>(n);
  }
  if (mask.BitsPerPixel() == 8) {
    uint64_t sum = 0;
    for (int32_t y = y1; y <= y2; ++y) {
      const uint8_t* row = mask.GetScanline(y);
      uint32_t rowSum = 0;
      for (int32_t x = x1; x <= x2; ++x) rowSum += row[x];
      sum += rowSum;
    }
    return static_cast<double>(sum) / 255.0;
  }
  return 0;
}

bool IsPathSeparator(const TPoint& p) { return p.X == IESelectionSeparator; }

}  // namespace

// ---------------------------------------------------------------------------
// Unit settings

void TVizidAdVect::SetMUnit(TIEUnits v) {
  fStore->SetMUnit(v);
  DrawMeasureHint(kLastPosition, kLastPosition);
}

void TVizidAdVect::SetFloatDigits(int32_t v) {
  fStore->FloatDigits = v;
  DrawMeasureHint(kLastPosition, kLastPosition);
}

void TVizidAdVect::SetFloatPrecision(int32_t v) {
  fStore->FloatPrecision = v;
  DrawMeasureHint(kLastPosition, kLastPosition);
}

void TVizidAdVect::SetMeasureScale(double v) {
  fStore->MeasureScale = v;
  DrawMeasureHint(kLastPosition, kLastPosition);
  Update();
}

void TVizidAdVect::SetDpiX(int32_t v) {
  TVizidAdView::SetDpiX(v);
  DrawMeasureHint(kLastPosition, kLastPosition);
  Update();
}

void TVizidAdVect::SetDpiY(int32_t v) {
  TVizidAdView::SetDpiY(v);
  DrawMeasureHint(kLastPosition, kLastPosition);
  Update();
}

// ---------------------------------------------------------------------------
// Measuring

double TVizidAdVect::MeasureArea() {
  double fx = 1, fy = 1;
  GetUnitFactors(MUnit(), fx, fy);
  const std::vector<TPoint>& pts = SelectionPolygon().Points;
  const size_t n = pts.size();
  if (n > 2) {
    // Shoelace per sub-polygon; each one's own absolute area is added, so
    // polygons drawn in opposite directions do not cancel.
    double total = 0, sum = 0;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (IsPathSeparator(pts[i])) {
        total += std::fabs(sum);
        sum = 0;
        start = i + 1;
        continue;
      }
      const size_t j = (i + 1 < n && !IsPathSeparator(pts[i + 1])) ? i + 1 : start;
      sum += (static_cast<double>(pts[i].X) - pts[j].X) * (static_cast<double>(pts[j].Y) + pts[i].Y);
    }
    total += std::fabs(sum);
    return total * fx * fy / 2;
  }
  TIEMask* mask = SelectionMask();
  if (!mask) return 0;
  return MaskPixelArea(*mask) * fx * fy;
}

double TVizidAdVect::MeasureLength() {
  double fx = 1, fy = 1;
  GetUnitFactors(MUnit(), fx, fy);
  auto dist = [&](const TPoint& a, const TPoint& b) {
    return std::hypot(fx * (static_cast<double>(b.X) - a.X), fy * (static_cast<double>(b.Y) - a.Y));
  };
  const std::vector<TPoint>& pts = SelectionPolygon().Points;
  const size_t n = pts.size();
  double len = 0;
  bool open = false;  // a sub-polygon has begun
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (IsPathSeparator(pts[i])) {
      // Each sub-polygon closes back to its first point.
      if (open) len += dist(pts[i - 1], pts[start]);
      open = false;
      continue;
    }
    if (!open) {
      open = true;
      start = i;
    } else {
      len += dist(pts[i - 1], pts[i]);
    }
  }
  if (open) {
    if (SelectionDrag.PolySelecting) {
      // Still being drawn: up to the pointer.
      const TIELayer* layer = CurrentLayer();
      const TPoint p{layer->LayerXScr2Bmp(fMeasureX), layer->LayerYScr2Bmp(fMeasureY)};
      len += dist(pts[n - 1], p);
    } else if (n > 2) {
      len += dist(pts[n - 1], pts[start]);
    }
  }
  return len;
}

double TVizidAdVect::DragLength(int32_t x0, int32_t y0, int32_t x, int32_t y) const {
  double fx = 1, fy = 1;
  GetUnitFactors(MUnit(), fx, fy);
  const double zx = ZoomX() / 100.0, zy = ZoomY() / 100.0;
  if (!(zx > 0) || !(zy > 0)) return 0;
  return std::hypot((static_cast<double>(x) - x0) * fx / zx, (static_cast<double>(y) - y0) * fy / zy);
}

double TVizidAdVect::MeasureValue(TIEVMeasureMode mode, int32_t x, int32_t y) {
  switch (mode) {
    case iemmArea: return MeasureArea();
    case iemmLength: return MeasureLength();
    case iemmDragLength: {
      // A drag of the mouse measures from its press (which follows an
      // auto-scroll); BeginDragLength's start otherwise.
      const TPoint s = fVM.DragLength ? fVM.DownPoint : fDragStart;
      return DragLength(s.X, s.Y, x, y);
    }
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// The hint

void TVizidAdVect::DoMeasureHint(std::string& text, double value) {
  if (OnMeasureHint) OnMeasureHint(this, text, value);
}

void TVizidAdVect::DoPresentMeasure(std::string& text, double value, TIEVValType valType) {
  if (OnPresentMeasure) OnPresentMeasure(this, text, value, valType);
}

void TVizidAdVect::DoDragLenEnd(double value) {
  if (OnDragLenEnd) OnDragLenEnd(this, value);
}

TRect TVizidAdVect::HintBoxAt(int32_t x, int32_t y, const std::string& text) const {
  // Measured as the paint's canvas measures, and kept inside the widget as
  // IEDrawMeasureHint keeps it.
  TBitmap scratch(1, 1, pf24bit);
  TCanvas& c = scratch.Canvas();
  c.Font = MeasureHintFont;
  const int32_t w = c.TextWidth(text) + 12, h = c.TextHeight(text) + 12;
  const double dpr = DevicePixelRatio();
  int32_t lx = static_cast<int32_t>(x / dpr), ly = static_cast<int32_t>(y / dpr);
  lx = std::min(std::max(lx, 0), viewport()->width() - w - 1);
  ly = std::min(std::max(ly, 0), viewport()->height() - h - 1);
  return {lx, ly, lx + w, ly + h};
}

void TVizidAdVect::UpdateHintArea(const TRect& r) {
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  viewport()->update(QRect(r.Left - 1, r.Top - 1, r.Right - r.Left + 2, r.Bottom - r.Top + 2));
}

TRect TVizidAdVect::MeasureHintRect() const {
  if (fMeasureMode == iemmNone || fMeasureText.empty()) return {};
  return fMeasureBox;
}

void TVizidAdVect::ShowMeasureHint(TIEVMeasureMode mode, int32_t x, int32_t y) {
  RemoveMeasureHint();
  fMeasureMode = mode;
  fMeasureText.clear();
  if (mode == iemmNone) return;
  fLastMeasure = 0;
  DrawMeasureHint(x, y);
}

void TVizidAdVect::BeginMeasureHint() {
  // By the object mode: the area first, then the length, then a drag length.
  const TIEVObjectInteractions mi = fObjMouseInteract;
  const TIEVMeasureMode mode = (mi & oiMeasureArea)     ? iemmArea
                               : (mi & oiMeasureLength) ? iemmLength
                               : fVM.DragLength         ? iemmDragLength
                                                        : iemmNone;
  RemoveMeasureHint();
  fMeasureMode = mode;
  fMeasureText.clear();
  fLastMeasure = 0;
}

void TVizidAdVect::ShowMeasureHint(TIEVMeasureMode mode) { ShowMeasureHint(mode, GetExtentX() / 2, GetExtentY() / 2); }

void TVizidAdVect::DrawMeasureHint(int32_t x, int32_t y) {
  if (fMeasureMode == iemmNone) return;
  if (x == kLastPosition) x = fMeasureX;
  if (y == kLastPosition) y = fMeasureY;
  fMeasureX = std::max(x, 0);
  fMeasureY = std::max(y, 0);
  double value = MeasureValue(fMeasureMode, fMeasureX, fMeasureY);
  if (value == 0) value = fLastMeasure;
  fLastMeasure = value;
  const bool area = fMeasureMode == iemmArea;
  std::string text = IEVMeasureText(value, FloatPrecision(), FloatDigits(), MUnit(), area);
  DoMeasureHint(text, value);
  DoPresentMeasure(text, value, area ? ievtAREA : ievtLENGTH);
  // A handler may have hidden the hint.
  if (fMeasureMode == iemmNone) return;
  const TRect old = MeasureHintRect();
  fMeasureText = std::move(text);
  fMeasureBox = HintBoxAt(fMeasureX, fMeasureY, fMeasureText);
  UpdateHintArea(old);
  UpdateHintArea(fMeasureBox);
}

void TVizidAdVect::RemoveMeasureHint() {
  // The area under the box is painted again from the back buffer; the paint
  // puts the box back where it was, as the platform's paint did, until
  // DrawMeasureHint moves it or the hint is hidden.
  UpdateHintArea(MeasureHintRect());
}

void TVizidAdVect::BeginDragLength(int32_t x0, int32_t y0) {
  fDragStart = TPoint{x0, y0};
  ShowMeasureHint(iemmDragLength, x0, y0);
}

void TVizidAdVect::EndDragLength() {
  if (fMeasureMode != iemmDragLength) return;
  const double value = fLastMeasure;
  HideMeasureHint();
  DoDragLenEnd(value);
}

void TVizidAdVect::PaintMeasureHint(QPainter& painter) {
  if (fMeasureMode == iemmNone || fMeasureText.empty()) return;
  try {
    TCanvas canvas(&painter);
    // The box as placed; the hint routine keeps it inside the widget.
    int32_t x = fMeasureBox.Left, y = fMeasureBox.Top;
    IEDrawMeasureHint(canvas, x, y, fMeasureText, MeasureHintFont, MeasureHintBrush, fMeasureSaved,
                      viewport()->width(), viewport()->height(), MeasureHintBorder1, MeasureHintBorder2);
    // Nothing of the screen is kept: the covered area comes back from the
    // back buffer when the box moves.
    fMeasureSaved.SetSize(1, 1);
  } catch (...) {
    // A hint that cannot be drawn leaves the view as it is.
  }
}

// ---------------------------------------------------------------------------
// Object undo

void TVizidAdVect::SaveObjUndo() {
  fAutoSavedOwn = fAutoSavedShared = false;
  PushObjSnapshot(false);
}

void TVizidAdVect::PushObjSnapshot(bool keepTrimmed) {
  fObjUndoTrimmed.clear();
  if (ObjUndoLimit <= 0) return;
  auto snapshot = std::make_unique<TMemoryStream>();
  SaveObjectsSnapshot(*snapshot);
  const size_t limit = static_cast<size_t>(ObjUndoLimit);
  while (fObjUndo.size() >= limit) {
    fObjUndoTrimmed.push_back(std::move(fObjUndo.front()));
    fObjUndo.erase(fObjUndo.begin());
  }
  fObjUndo.push_back(std::move(snapshot));
  if (!keepTrimmed) fObjUndoTrimmed.clear();
  if (OnSaveUndo()) OnSaveUndo()(this, ieuObject);
}

void TVizidAdVect::AutoSaveObjUndo() {
  fAutoSavedOwn = fAutoSavedShared = false;
  fObjUndoTrimmed.clear();
  if (!ObjAutoUndo) return;
  if (ObjUndoMode == ieumSeparated) {
    if (ObjUndoLimit <= 0) return;
    // What it pushes out is kept until the action ends: a drop gives it back.
    PushObjSnapshot(true);
    fAutoSavedOwn = true;
    return;
  }
  TVizidAdProc* proc = GetProc();
  if (!proc) return;
  proc->SaveUndo(ieuObject);
  fAutoSavedShared = proc->LastSaveUndoPushed();
}

void TVizidAdVect::DropLastObjUndo() {
  if (ObjAutoUndo) {
    if (fAutoSavedOwn && !fObjUndo.empty()) {
      fObjUndo.pop_back();
      // The list as it was before the snapshot.
      for (size_t i = fObjUndoTrimmed.size(); i-- > 0;) fObjUndo.insert(fObjUndo.begin(), std::move(fObjUndoTrimmed[i]));
    }
    if (fAutoSavedShared) {
      // Only the entry this action pushed, when it is still the newest; the
      // entries its push dropped come back.
      if (TVizidAdProc* proc = GetProc()) proc->TakeBackObjectUndo();
    }
  }
  fAutoSavedOwn = fAutoSavedShared = false;
  fObjUndoTrimmed.clear();
}

void TVizidAdVect::ClearObjUndo() {
  fObjUndo.clear();
  fObjUndoTrimmed.clear();
  fAutoSavedOwn = false;
}

TMemoryStream* TVizidAdVect::ObjUndoSnapshot(int32_t index) {
  if (index < 0 || index >= ObjUndoCount()) return nullptr;
  TMemoryStream* s = fObjUndo[static_cast<size_t>(index)].get();
  s->Seek(0, soBeginning);
  return s;
}
