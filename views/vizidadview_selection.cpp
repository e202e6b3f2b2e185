// The editing view's selection: the outline record and its stored form, the
// rules that turn two corners into a rectangle (aspect ratio, square, fixed
// size, keep inside), ellipses, grips, moving, the magic wand, the selection
// stream of undo entries and layer switches, and the getters.
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "core/iegeom.h"
#include "core/ieutils.h"
#include "core/zodizevi.h"
#include "platform/base/stream.h"
#include "platform/graphics/color.h"
#include "processing/iemagicwand.h"
#include "views/ieselection.h"
#include "views/vizidadview.h"

namespace {
// trunc of a real, saturated to the 64-bit range (NaN gives 0).
int64_t Trunc64Sel(double v) {
  // NaN is the one value unequal to itself, so this test catches it before the cast.
  if (!(v == v)) return 0;
  // Casting a real outside the 64-bit range is undefined. 9.2e18 lies just under 2^63 (about
  // 9.223e18), so what gets past both limits fits.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
}  // namespace

// ---------------------------------------------------------------------------
// The outline

void TIESelectionPolygon::Clear() {
  // Shown and the two colours are left as they are; callers set Shown again after they have
  // rebuilt the points.
  Points.clear();
  Bounds = TRect{};
}

// Bounds grows with each point, and right and bottom hold the largest coordinate as given. Since
// outlines use exclusive far edges, a rectangle from 10 to 50 covers the columns 10 to 49.
void TIESelectionPolygon::AddPoint(int32_t x, int32_t y) {
  bool first = true;
  // Looks for an earlier real point rather than an empty list, because separators don't count for
  // the bounds. The first real point must replace the zero rectangle; otherwise 0,0 would be
  // merged into the box.
  for (const TPoint& p : Points)
    if (!IEIsSelectionSeparator(p)) {
      first = false;
      break;
    }
  if (first) {
    Bounds = TRect{x, y, x, y};
  } else {
    Bounds.Left = std::min(Bounds.Left, x);
    Bounds.Top = std::min(Bounds.Top, y);
    Bounds.Right = std::max(Bounds.Right, x);
    Bounds.Bottom = std::max(Bounds.Bottom, y);
  }
  Points.push_back(TPoint{x, y});
}

// A separator ends one polygon and starts the next in the same list. It is skipped on an empty
// list, so callers may ask for one without checking, and Bounds doesn't change.
void TIESelectionPolygon::AddSeparator() {
  if (!Points.empty()) Points.push_back(TPoint{IESelectionSeparator, IESelectionSeparator});
}

void TIESelectionPolygon::DropTrailingSeparators() {
  while (!Points.empty() && IEIsSelectionSeparator(Points.back())) Points.pop_back();
}

// The count includes separators. A negative count empties the list and one beyond the end keeps
// every point; the box is rebuilt in either case, because removed points may have been the ones
// that set it.
void TIESelectionPolygon::Truncate(int32_t count) {
  if (count < 0) count = 0;
  if (count < Count()) Points.resize(static_cast<size_t>(count));
  RecomputeBounds();
}

// Without a real point the result is the zero rectangle.
void TIESelectionPolygon::RecomputeBounds() {
  bool first = true;
  Bounds = TRect{};
  for (const TPoint& p : Points) {
    if (IEIsSelectionSeparator(p)) continue;
    if (first) {
      Bounds = TRect{p.X, p.Y, p.X, p.Y};
      first = false;
    } else {
      Bounds.Left = std::min(Bounds.Left, p.X);
      Bounds.Top = std::min(Bounds.Top, p.Y);
      Bounds.Right = std::max(Bounds.Right, p.X);
      Bounds.Bottom = std::max(Bounds.Bottom, p.Y);
    }
  }
}

// Accepts one upright rectangle with a real width and height, such as (10,10) (30,10) (30,20)
// (10,20). Two rectangles joined by a separator make 9 entries and fail at the count. Grips and
// the outline-only move depend on this answer.
bool TIESelectionPolygon::IsRectangle() const {
  if (Points.size() != 4) return false;
  for (const TPoint& p : Points)
    if (IEIsSelectionSeparator(p)) return false;
  // Edges 0-1, 1-2, 2-3, 3-0 alternate horizontal and vertical (either way round).
  auto horizontal = [&](size_t i) {
    const TPoint& a = Points[i];
    const TPoint& b = Points[(i + 1) % 4];
    return a.Y == b.Y && a.X != b.X;
  };
  auto vertical = [&](size_t i) {
    const TPoint& a = Points[i];
    const TPoint& b = Points[(i + 1) % 4];
    return a.X == b.X && a.Y != b.Y;
  };
  return (horizontal(0) && vertical(1) && horizontal(2) && vertical(3)) ||
         (vertical(0) && horizontal(1) && vertical(2) && horizontal(3));
}

// ---------------------------------------------------------------------------
// The stored form

namespace {

// Low byte first, whatever the byte order of the machine: 300 is stored as 2C 01 00 00. GetI32
// puts the bytes together in the same order.
void PutI32(TStream& s, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                        static_cast<uint8_t>(u >> 24)};
  s.WriteBuffer(b, 4);
}

void PutU8(TStream& s, uint8_t v) { s.WriteBuffer(&v, 1); }

// On a short read v keeps its old value and the caller gives up on the record.
bool GetI32(TStream& s, int32_t& v) {
  uint8_t b[4];
  if (s.Read(b, 4) != 4) return false;
  v = static_cast<int32_t>(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
  return true;
}

// A byte other than 0 or 1 counts as a damaged record and isn't taken for true.
bool GetFlag(TStream& s, bool& v) {
  uint8_t b = 0;
  if (s.Read(&b, 1) != 1 || b > 1) return false;
  v = b != 0;
  return true;
}

int64_t BytesLeft(TStream& s) { return std::max<int64_t>(s.Size() - s.Position(), 0); }

// Rows are rounded up to whole 32-bit words: 33 pixels of 1 bit need (33 + 31) / 32 = 2 words,
// that is 8 bytes.
int64_t MaskRowLen(int32_t width, int32_t bits) { return ((int64_t(width) * bits + 31) / 32) * 4; }

}  // namespace

// The order of the fields is the format: mask size, point count, points, bounds, selected flag,
// layer position, bit depth, mask box, full flag, mask rows. IEReadSelectionRecord takes them back
// in the same order, so a change here needs the same change there.
void IEWriteSelectionRecord(TStream& stream, const TIESelectionPolygon& outline, const TIEMask& mask, bool selected,
                            int32_t layerX, int32_t layerY) {
  // A mask without bits is stored with size 0 x 0 and depth 0, and no rows follow.
  const bool hasBits = mask.Bits() != nullptr;
  const int32_t w = hasBits ? mask.Width() : 0;
  const int32_t h = hasBits ? mask.Height() : 0;
  PutI32(stream, w);
  PutI32(stream, h);
  PutI32(stream, outline.Count());
  for (const TPoint& p : outline.Points) {
    PutI32(stream, p.X);
    PutI32(stream, p.Y);
  }
  PutI32(stream, outline.Bounds.Left);
  PutI32(stream, outline.Bounds.Top);
  PutI32(stream, outline.Bounds.Right);
  PutI32(stream, outline.Bounds.Bottom);
  PutU8(stream, selected ? 1 : 0);
  PutI32(stream, layerX);
  PutI32(stream, layerY);
  PutI32(stream, hasBits ? mask.BitsPerPixel() : 0);
  PutI32(stream, mask.X1);
  PutI32(stream, mask.Y1);
  PutI32(stream, mask.X2);
  PutI32(stream, mask.Y2);
  PutU8(stream, mask.Full ? 1 : 0);
  if (hasBits) stream.WriteBuffer(mask.Bits(), mask.RowLen() * h);
}

// Fills r as it reads, so after false it may be half filled and must be thrown away. r.Mask is set
// as the last step and is there whenever the result is true.
bool IEReadSelectionRecord(TStream& stream, TIESelectionRecord& r) {
  int32_t w = 0, h = 0, n = 0;
  if (!GetI32(stream, w) || !GetI32(stream, h) || !GetI32(stream, n)) return false;
  // Either both sides are 0, meaning no mask bits, or both are positive.
  if (w < 0 || h < 0 || (w == 0) != (h == 0)) return false;
  // Checked before anything is allocated, with the product in 64 bits so that two large sides
  // can't wrap.
  if (int64_t(w) * h > IEGetPixelLimit()) return false;
  // The fixed part after the points is 45 bytes.
  if (n < 0 || int64_t(n) * 8 + 45 > BytesLeft(stream)) return false;
  r.MaskWidth = w;
  r.MaskHeight = h;
  // The count has been held against the bytes left in the stream by now, so a wild number can't
  // ask for a huge list.
  r.Points.assign(static_cast<size_t>(n), TPoint{});
  for (TPoint& p : r.Points)
    if (!GetI32(stream, p.X) || !GetI32(stream, p.Y)) return false;
  if (!GetI32(stream, r.Bounds.Left) || !GetI32(stream, r.Bounds.Top) || !GetI32(stream, r.Bounds.Right) ||
      !GetI32(stream, r.Bounds.Bottom))
    return false;
  if (!GetFlag(stream, r.Selected)) return false;
  int32_t bits = 0;
  TRect box{};
  bool full = false;
  if (!GetI32(stream, r.LayerX) || !GetI32(stream, r.LayerY) || !GetI32(stream, bits)) return false;
  if (!GetI32(stream, box.Left) || !GetI32(stream, box.Top) || !GetI32(stream, box.Right) ||
      !GetI32(stream, box.Bottom) || !GetFlag(stream, full))
    return false;
  // The largest integer in Left marks a box that covers nothing; the same mark is put into X1 and
  // Y1 further down.
  const bool emptyBox = box.Left == std::numeric_limits<int32_t>::max();
  if (w == 0) {
    // A view without mask bits stores none; its box can only be empty.
    if ((bits != 0 && bits != 1 && bits != 8) || !emptyBox || full) return false;
    // The mask object is needed even without bits, because IEPlaceSelectionRecord dereferences
    // r.Mask without a test.
    r.Mask = std::make_unique<TIEMask>();
    return true;
  }
  if (bits != 1 && bits != 8) return false;
  // The mask box is inclusive, unlike the outline's: for a mask 100 wide, Right may be 99 at most.
  if (!emptyBox && (box.Left < 0 || box.Left > box.Right || box.Right >= w || box.Top < 0 || box.Top > box.Bottom ||
                    box.Bottom >= h))
    return false;
  const int64_t rowLen = MaskRowLen(w, bits);
  if (rowLen * h > BytesLeft(stream)) return false;
  auto mask = std::make_unique<TIEMask>();
  // The rows are read as one block, so the mask's own row length must agree with the one worked
  // out for the record.
  if (!mask->AllocateBits(w, h, bits) || mask->RowLen() != rowLen) return false;
  if (stream.Read(mask->Bits(), rowLen * h) != rowLen * h) return false;
  // Row padding stays zero, whatever the record held there.
  const int64_t usedBits = int64_t(w) * bits;
  // Example for 10 pixels of 1 bit: a row has 4 bytes and 10 used bits. Byte 1 keeps its top two
  // bits (0xFF00 >> 2 gives 0xC0 in the low byte), and bytes 2 and 3 are zeroed.
  if (usedBits % 32 != 0) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = mask->GetScanline(y);
      const int64_t firstPadByte = usedBits / 8;
      if (usedBits % 8 != 0) row[firstPadByte] &= static_cast<uint8_t>(0xFF00 >> (usedBits % 8));
      const int64_t clearFrom = (usedBits + 7) / 8;
      std::memset(row + clearFrom, 0, static_cast<size_t>(rowLen - clearFrom));
    }
  }
  // The box and the full flag come from the record; the pixels aren't scanned for them.
  if (emptyBox) {
    mask->X1 = mask->Y1 = std::numeric_limits<int32_t>::max();
    mask->X2 = mask->Y2 = 0;
  } else {
    mask->X1 = box.Left;
    mask->Y1 = box.Top;
    mask->X2 = box.Right;
    mask->Y2 = box.Bottom;
  }
  mask->Full = full;
  r.Mask = std::move(mask);
  return true;
}

namespace {

// Copies the mask's pixels shifted by (dx, dy) into a fresh mask of
// width x height and the same bits; the rest is cut.
bool ShiftedMask(const TIEMask& src, int32_t dx, int32_t dy, int32_t width, int32_t height, TIEMask& out) {
  if (!out.AllocateBits(width, height, src.BitsPerPixel())) return false;
  // The source range whose shifted pixels land inside the target. With a source 100 wide, dx = -30
  // and a target 50 wide, columns 30 to 79 are copied to 0 to 49. When nothing overlaps the range
  // is empty and the loops do nothing.
  const int64_t sx0 = std::max<int64_t>(0, -int64_t(dx));
  const int64_t sx1 = std::min<int64_t>(src.Width(), int64_t(width) - dx);
  const int64_t sy0 = std::max<int64_t>(0, -int64_t(dy));
  const int64_t sy1 = std::min<int64_t>(src.Height(), int64_t(height) - dy);
  for (int64_t y = sy0; y < sy1; ++y) {
    const uint8_t* s = src.GetScanline(static_cast<int32_t>(y));
    uint8_t* d = out.GetScanline(static_cast<int32_t>(y + dy));
    if (src.BitsPerPixel() == 8) {
      if (sx1 > sx0) std::memcpy(d + sx0 + dx, s + sx0, static_cast<size_t>(sx1 - sx0));
    } else {
      // One-bit pixels may shift to another place within a byte, so they go over singly. Just the
      // set bits are written, which counts on the target starting out clear.
      for (int64_t x = sx0; x < sx1; ++x)
        if (IEGetBit(s, x)) IESetBit(d, x + dx, true);
    }
  }
  // The cut may have removed selected pixels, so the box and the full flag are worked out anew.
  out.SyncRect();
  out.SyncFull();
  return true;
}

}  // namespace

// Fits a record that was read to the present image size. Placement 2 keeps the mask at its place
// relative to the layers and gives up the outline; the others keep the outline and resize the
// mask, and 1 first tries to push the mask's box back inside. False means that bits couldn't be
// allocated or resized. r.Mask must be set.
bool IEPlaceSelectionRecord(TIESelectionRecord& r, int32_t placement, int32_t width, int32_t height, int32_t layerX,
                            int32_t layerY, int32_t bitsWhenEmpty) {
  TIEMask& mask = *r.Mask;
  // There is no image to select in, so the mask gives up its bits, and that counts as success.
  if (width <= 0 || height <= 0) {
    mask.FreeBits();
    return true;
  }
  const bool noBits = mask.Bits() == nullptr;
  // The outline isn't shifted along with the mask but dropped, so the result is a selection made
  // of the mask alone.
  if (placement == 2) {
    r.Points.clear();
    r.Bounds = TRect{};
    auto placed = std::make_unique<TIEMask>();
    if (noBits) {
      if (!placed->AllocateBits(width, height, bitsWhenEmpty)) return false;
    } else {
      // Stored relative to the layer current then; now relative to this one.
      const int64_t dx = int64_t(r.LayerX) - layerX, dy = int64_t(r.LayerY) - layerY;
      // Example: stored with the layer at 40 and loaded with it at 10, dx is 30 and column 5 lands
      // at 35. A shift by the whole mask width or more leaves nothing in view, so the clamp
      // changes no result and makes the value fit 32 bits.
      const int32_t cdx = static_cast<int32_t>(std::clamp<int64_t>(dx, -int64_t(mask.Width()), width));
      const int32_t cdy = static_cast<int32_t>(std::clamp<int64_t>(dy, -int64_t(mask.Height()), height));
      if (!ShiftedMask(mask, cdx, cdy, width, height, *placed)) return false;
    }
    r.Mask = std::move(placed);
    return true;
  }
  // A mask of the right size is kept as it is, box and full flag included.
  if (!noBits && mask.Width() == width && mask.Height() == height) return true;
  // With nothing selected there is nothing to carry over; new bits of the right size will do, in
  // the depth the mask already had if it had bits.
  if (noBits || mask.IsEmpty()) {
    const int32_t bits = noBits ? bitsWhenEmpty : mask.BitsPerPixel();
    return mask.AllocateBits(width, height, bits);
  }
  if (placement == 1 && (mask.X2 >= width || mask.Y2 >= height)) {
    // Back inside, as far as the box allows.
    int32_t dx = mask.X2 >= width ? std::max(width - 1 - mask.X2, -mask.X1) : 0;
    // With height 100 and a box from 90 to 120, dy = max(-21, -90) = -21 and the box becomes 69 to
    // 99. A box from 10 to 150 is too tall: dy = max(-51, -10) = -10 moves it to the top edge, and
    // the Resize below deals with the part that still sticks out.
    int32_t dy = mask.Y2 >= height ? std::max(height - 1 - mask.Y2, -mask.Y1) : 0;
    mask.Translate(dx, dy, false);
  }
  // Resize comes after the shift, so that pixels which can be brought back inside aren't lost
  // first.
  if (!mask.Resize(width, height)) return false;
  mask.SyncRect();
  mask.SyncFull();
  return true;
}

// ---------------------------------------------------------------------------
// View helpers

int32_t TVizidAdView::SelImageWidth() const { return std::max(fIEBitmap->Width(), 0); }
int32_t TVizidAdView::SelImageHeight() const { return std::max(fIEBitmap->Height(), 0); }

// Converts through the current layer's own position and zoom. The result may lie outside the
// image, so callers clamp or test it.
TPoint TVizidAdView::ClientToSelection(int32_t x, int32_t y) const {
  const TIELayer* l = fLayers[static_cast<size_t>(fLayersCurrent)].get();
  return TPoint{l->LayerXScr2Bmp(x), l->LayerYScr2Bmp(y)};
}

// The upper limits are the width and height themselves, not one less, because the outline's far
// edges are exclusive and must be able to take in the last column and row.
void TVizidAdView::ClampSelectionPoint(int32_t& x, int32_t& y) const {
  x = std::clamp(x, 0, SelImageWidth());
  y = std::clamp(y, 0, SelImageHeight());
}

void TVizidAdView::SelectionRedraw() { viewport()->update(); }

// During these drags the outline is ahead of the mask. The position getters ask this to decide
// which of the two to read.
bool TVizidAdView::SelectionDragInProgress() const {
  const TIESelectionDrag& d = SelectionDrag;
  return d.RectSelecting || d.PolySelecting || d.CircleSelecting || d.ResizingGrip != ieNone || d.RectMoving;
}

void TVizidAdView::SetSelectionOptions(TIESelectionOptions v) {
  SelectionOptions = v;
  ChangeKind = 3;
  Update();
}

// A ratio of 0 stands for a fixed-size selection and takes away iesoSizeable; this turns off the
// grips and makes mouse rectangles stay inside the image. Any other ratio gives the option back.
// Setting the same ratio again leaves the options alone.
void TVizidAdView::SetSelectionAspectRatio(double ratio) {
  if (ratio == fSelectionAspectRatio) return;
  fSelectionAspectRatio = ratio;
  SetSelectionOptions(ratio != 0 ? (SelectionOptions | iesoSizeable) : (SelectionOptions & ~uint32_t(iesoSizeable)));
}

// The colour is held twice, for the outline and for the mask, and the two are kept equal here.
void TVizidAdView::SetSelectionColor1(TColor c) {
  fSelectionPolygon.Color1 = c;
  SelMaskColor1 = c;
}

void TVizidAdView::SetSelectionColor2(TColor c) {
  fSelectionPolygon.Color2 = c;
  SelMaskColor2 = c;
}

// ---------------------------------------------------------------------------
// Rectangles, points, the mask

void TVizidAdView::Select(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t operation) {
  // The outline comes first, since EndSelect fills the mask from it. With equal corners no
  // rectangle is added, and EndSelect works on the outline as it stood.
  SetSelectionRect(x1, y1, x2, y2, false, false, operation);
  EndSelect();
  MarkStale();
  Paint();
}

// Builds the outline only; the mask isn't filled until EndSelect or SelectionMaskFromOutline runs.
// Operation 0 replaces the selection and empties the mask, while 1 appends a further rectangle to
// the outline.
void TVizidAdView::SetSelectionRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, bool keepInside, bool square,
                                    int32_t operation) {
  // Tested on the corners as passed, before anything is cleared, so a rectangle without width or
  // height leaves the old selection in place.
  if (x1 == x2 || y1 == y2) return;
  if (SelectionBase == iesbClientArea) {
    const TPoint a = ClientToSelection(x1, y1), b = ClientToSelection(x2, y2);
    x1 = a.X;
    y1 = a.Y;
    x2 = b.X;
    y2 = b.Y;
  }
  const int32_t width = SelImageWidth(), height = SelImageHeight();
  if (operation == 1 && !fSelectionPolygon.Empty())
    fSelectionPolygon.AddSeparator();
  else
    fSelectionPolygon.Clear();
  if (operation == 0) fSelectionMask->Empty();

  // Aspect. Arithmetic in 64 bits: the corners may lie far outside the image.
  int64_t X1 = x1, Y1 = y1, X2 = x2, Y2 = y2;
  const double ratio = fSelectionAspectRatio;
  // The square takes its side from the horizontal distance, sign included: from (50,50) to (80,60)
  // Y2 becomes 80, and to (20,60) it becomes 20.
  if (square && ratio == -1) {
    Y2 = Y1 + (X2 - X1);
  } else if (ratio > 0) {
    // The ratio is height per width. With ratio 0.5, X from 100 to 300, Y1 = 40 and an image 100
    // high, Y2 comes to 140, past the bottom, so X2 is cut to 100 + 60 / 0.5 = 220. Without
    // keepInside the clamp below then sets Y2 to 100.
    Y2 = IERound(double(X2 - X1) * ratio) + Y1;
    // At the bottom or top edge the width follows from the height left.
    if (Y2 >= height)
      X2 = X1 + IERound(double(height - Y1) / ratio);
    else if (Y2 < 0)
      X2 = X1 - IERound(double(Y1) / ratio);
  }
  // Keep inside: shifted back whole; the far edges are exclusive, so the
  // rectangle may take the last column and row.
  if (keepInside) {
    if (X1 < 0) {
      X2 -= X1;
      X1 = 0;
    }
    // With width 100, X from 90 to 130 becomes 60 to 100: the size stays and the place changes.
    if (X2 > width) {
      X1 -= X2 - width;
      X2 = width;
    }
    if (Y1 < 0) {
      Y2 -= Y1;
      Y1 = 0;
    }
    if (Y2 > height) {
      Y1 -= Y2 - height;
      Y2 = height;
    }
  }
  // The corners must be in order before the clamp, because the near and far edges have different
  // upper limits.
  if (X1 > X2) std::swap(X1, X2);
  if (Y1 > Y2) std::swap(Y1, Y2);
  // The near edge is a pixel inside the image, so it ends at width - 1; the far edge is exclusive
  // and may reach the width.
  X1 = std::clamp<int64_t>(X1, 0, std::max(width - 1, 0));
  Y1 = std::clamp<int64_t>(Y1, 0, std::max(height - 1, 0));
  X2 = std::clamp<int64_t>(X2, 0, width);
  Y2 = std::clamp<int64_t>(Y2, 0, height);
  WriteSelectionRect(int32_t(X1), int32_t(Y1), int32_t(X2), int32_t(Y2));
  fSelectionPolygon.Shown = true;
  SelectionRedraw();
}

// The order is top left, top right, bottom right, bottom left. SelectionGripAt matches grips to
// points by this index.
void TVizidAdView::WriteSelectionRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  fSelectionPolygon.AddPoint(x1, y1);
  fSelectionPolygon.AddPoint(x2, y1);
  fSelectionPolygon.AddPoint(x2, y2);
  fSelectionPolygon.AddPoint(x1, y2);
}

// The point is in client or image pixels depending on SelectionBase. The mask isn't touched, so
// the polygon takes effect when EndSelect is called.
void TVizidAdView::AddSelectionPoint(int32_t x, int32_t y) {
  if (SelectionBase == iesbClientArea) {
    const TPoint p = ClientToSelection(x, y);
    x = p.X;
    y = p.Y;
  }
  ClampSelectionPoint(x, y);
  fSelectionPolygon.AddPoint(x, y);
  fSelectionPolygon.Shown = true;
  MarkStale();
  Paint();
}

// Fills into the mask without emptying it, so earlier selected pixels stay; this is what makes
// adding work. If nothing is selected afterwards the outline goes too, so that no outline is left
// around an empty mask.
void TVizidAdView::EndSelect() {
  fSelectionMask->FillPolygons(static_cast<uint8_t>(SelectionMaskValue), fSelectionPolygon.Points);
  if (fSelectionMask->IsEmpty()) fSelectionPolygon.Clear();
}

// Without add the mask is emptied first and the outline alone decides what is selected. That is
// needed once an outline has moved or changed, or the old area would remain.
void TVizidAdView::SelectionMaskFromOutline(bool add) {
  if (!add) fSelectionMask->Empty();
  EndSelect();
}

// The drag state is reset as well, so the getters go back to reading the mask.
void TVizidAdView::Deselect() {
  fSelectionPolygon.Clear();
  fSelectionMask->Empty();
  SelectionDrag = TIESelectionDrag{};
  ChangeKind = 3;
  Update();
}

// ---------------------------------------------------------------------------
// Mouse side

void TVizidAdView::SetFixedOrRectSelection(int32_t startX, int32_t startY, int32_t x, int32_t y,
                                           Qt::KeyboardModifiers mods) {
  AutoScrollDrag();
  if (fSelectionAspectRatio == 0) {
    // The fixed size in client pixels, around the pointer.
    const int64_t w = Trunc64Sel(FixedSelectionWidth * fX.Zoom / 100.0);
    const int64_t h = Trunc64Sel(FixedSelectionHeight * fY.Zoom / 100.0);
    // Example: a fixed width of 200 at zoom 50 gives w = 100, and a pointer at 300 gives 250 to
    // 350. The far edge is taken from the start plus w, not from the pointer plus w / 2, so an odd
    // size keeps its last pixel.
    startX = static_cast<int32_t>(std::clamp<int64_t>(x - w / 2, INT32_MIN, INT32_MAX));
    startY = static_cast<int32_t>(std::clamp<int64_t>(y - h / 2, INT32_MIN, INT32_MAX));
    x = static_cast<int32_t>(std::clamp<int64_t>(int64_t(startX) + w, INT32_MIN, INT32_MAX));
    y = static_cast<int32_t>(std::clamp<int64_t>(int64_t(startY) + h, INT32_MIN, INT32_MAX));
  }
  const bool add = (mods & Qt::ShiftModifier) && AdditiveSelection;
  // PointsAtDown is the point count the drag started with. With 4 points then, one move makes 4 +
  // 1 + 4 = 9; the next move cuts back to 4 before it adds its own rectangle, so the moves don't
  // pile up.
  if (add && fSelectionPolygon.Count() != SelectionDrag.PointsAtDown) {
    // The rectangle of the previous move goes.
    fSelectionPolygon.Truncate(SelectionDrag.PointsAtDown);
    // SetSelectionRect puts in its own separator, so one left at the end would make two in a row.
    fSelectionPolygon.DropTrailingSeparators();
  }
  const bool square = (mods & Qt::AltModifier) || ForceSquare;
  const bool keepInside = !(SelectionOptions & iesoSizeable);
  // Mouse positions are client pixels whatever base the program has chosen, so the base is
  // switched for this one call and then put back.
  const TIESelectionBase saved = SelectionBase;
  SelectionBase = iesbClientArea;
  SetSelectionRect(startX, startY, x, y, keepInside, square, add ? 1 : 0);
  SelectionBase = saved;
  DoSelectionChanging();
}

void TVizidAdView::SetCircleSelection(int32_t startX, int32_t startY, int32_t x, int32_t y,
                                      Qt::KeyboardModifiers mods) {
  AutoScrollDrag();
  // With a fixed size the pointer is the centre, and the second point lies half the zoomed size
  // away on each axis.
  if (fSelectionAspectRatio == 0) {
    startX = x;
    startY = y;
    x = static_cast<int32_t>(std::clamp<int64_t>(int64_t(startX) + Trunc64Sel(FixedSelectionWidth * fX.Zoom / 100.0) / 2,
                                                 INT32_MIN, INT32_MAX));
    y = static_cast<int32_t>(std::clamp<int64_t>(int64_t(startY) + Trunc64Sel(FixedSelectionHeight * fY.Zoom / 100.0) / 2,
                                                 INT32_MIN, INT32_MAX));
  }
  const bool add = (mods & Qt::ShiftModifier) && AdditiveSelection;
  if (add) {
    if (fSelectionPolygon.Count() != SelectionDrag.PointsAtDown) {
      fSelectionPolygon.Truncate(SelectionDrag.PointsAtDown);
      fSelectionPolygon.DropTrailingSeparators();
    }
    fSelectionPolygon.AddSeparator();
  } else {
    fSelectionPolygon.Clear();
  }
  const double dx = std::abs(double(x) - startX), dy = std::abs(double(y) - startY);
  double rx = dx, ry = dy;
  // Radii in screen pixels. Alt or ForceSquare gives a circle with the larger distance; a positive
  // ratio derives the height from it: distances 40 and 60 with ratio 0.5 give rx = 60 and ry = 30.
  if (((mods & Qt::AltModifier) || ForceSquare) && fSelectionAspectRatio == -1) {
    rx = ry = std::max(dx, dy);
  } else if (fSelectionAspectRatio > 0) {
    rx = std::max(dx, dy);
    ry = static_cast<double>(IERound(rx * fSelectionAspectRatio));
  }
  // To bitmap pixels; the drag start is the centre.
  rx = rx * 100.0 / fX.Zoom;
  // Each axis is divided by its own zoom, so the shape drawn with the mouse holds on screen even
  // when the zooms differ. A radius of 60 at zoom 200 is 30 image pixels.
  ry = ry * 100.0 / fY.Zoom;
  const TPoint c = ClientToSelection(startX, startY);
  // About one point for each pixel around a circle of the smaller radius, and at least 50: radii
  // 30 and 60 give 188 points, while radius 5 would give 31 and gets 50.
  const int64_t count = std::max<int64_t>(Trunc64Sel(std::min(rx, ry) * 2 * std::numbers::pi), 50);
  for (int64_t k = 0; k < count; ++k) {
    const double a = 2 * std::numbers::pi * double(k) / double(count);
    int32_t px = IERound32(c.X + std::cos(a) * rx);
    int32_t py = IERound32(c.Y + std::sin(a) * ry);
    // Each point is clamped by itself, so an ellipse that crosses the border is flattened along it
    // and keeps its centre.
    ClampSelectionPoint(px, py);
    fSelectionPolygon.AddPoint(px, py);
  }
  fSelectionPolygon.Shown = true;
  SelectionRedraw();
  DoSelectionChanging();
}

// Grips exist just for a single visible rectangle that may be resized. Shift turns them off.
TIEGrip TVizidAdView::SelectionGripAt(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  if (mods & Qt::ShiftModifier) return ieNone;
  if (!fSelectionPolygon.Shown || !(SelectionOptions & iesoSizeable) || !fSelectionPolygon.IsRectangle() ||
      SelectionDrag.RectSelecting)
    return ieNone;
  const TIELayer* l = CurrentLayer();
  TPoint c[4];
  for (int i = 0; i < 4; ++i) {
    const TPoint& p = fSelectionPolygon.Points[static_cast<size_t>(i)];
    // The test is made in screen pixels, so the grips are as easy to hit at any zoom.
    c[i] = TPoint{l->LayerXBmp2Scr(p.X), l->LayerYBmp2Scr(p.Y)};
  }
  // Same order as the points from WriteSelectionRect. Corners are tried before sides, since a
  // corner also lies on two of them.
  static constexpr TIEGrip corners[4] = {ieTopLeft, ieTopRight, ieBottomRight, ieBottomLeft};
  for (int i = 0; i < 4; ++i)
    if (std::abs(int64_t(x) - c[i].X) <= SelectionGripSize && std::abs(int64_t(y) - c[i].Y) <= SelectionGripSize)
      return corners[i];
  // Sides of the box through the corners.
  const int32_t left = std::min({c[0].X, c[1].X, c[2].X, c[3].X});
  const int32_t right = std::max({c[0].X, c[1].X, c[2].X, c[3].X});
  const int32_t top = std::min({c[0].Y, c[1].Y, c[2].Y, c[3].Y});
  const int32_t bottom = std::max({c[0].Y, c[1].Y, c[2].Y, c[3].Y});
  if (IEDistPointSegment(x, y, left, top, left, bottom) < 3) return ieLeftSide;
  if (IEDistPointSegment(x, y, right, top, right, bottom) < 3) return ieRightSide;
  if (IEDistPointSegment(x, y, left, top, right, top) < 3) return ieTopSide;
  if (IEDistPointSegment(x, y, left, bottom, right, bottom) < 3) return ieBottomSide;
  return ieNone;
}

namespace {

// Swaps left and right for a drag that crossed the opposite edge. The top and bottom sides have no
// horizontal part and come back unchanged.
TIEGrip MirrorH(TIEGrip g) {
  switch (g) {
    case ieTopLeft: return ieTopRight;
    case ieTopRight: return ieTopLeft;
    case ieBottomLeft: return ieBottomRight;
    case ieBottomRight: return ieBottomLeft;
    case ieLeftSide: return ieRightSide;
    case ieRightSide: return ieLeftSide;
    default: return g;
  }
}

TIEGrip MirrorV(TIEGrip g) {
  switch (g) {
    case ieTopLeft: return ieBottomLeft;
    case ieBottomLeft: return ieTopLeft;
    case ieTopRight: return ieBottomRight;
    case ieBottomRight: return ieTopRight;
    case ieTopSide: return ieBottomSide;
    case ieBottomSide: return ieTopSide;
    default: return g;
  }
}

// A corner is in two of these groups, one horizontal and one vertical, which lets the resize treat
// the two edges one after the other.
bool MovesLeft(TIEGrip g) { return g == ieTopLeft || g == ieBottomLeft || g == ieLeftSide; }
bool MovesRight(TIEGrip g) { return g == ieTopRight || g == ieBottomRight || g == ieRightSide; }
bool MovesTop(TIEGrip g) { return g == ieTopLeft || g == ieTopRight || g == ieTopSide; }
bool MovesBottom(TIEGrip g) { return g == ieBottomLeft || g == ieBottomRight || g == ieBottomSide; }

}  // namespace

// Moves the edges held by the grip to the pointer and returns the grip to go on with, which
// differs from the one passed when the pointer crossed the opposite edge or a side became a
// corner. The caller should use it for the next move. Just the outline changes; the mask has to be
// filled from it afterwards.
TIEGrip TVizidAdView::ResizeSelectionByGrip(TIEGrip grip, int32_t x, int32_t y, bool keepAspect) {
  if (grip == ieNone || grip > ieBottomSide || fSelectionPolygon.Empty()) return grip;
  const int64_t width = SelImageWidth(), height = SelImageHeight();
  if (width < 1 || height < 1) return grip;
  const TRect b = fSelectionPolygon.Bounds;
  int64_t left = b.Left, top = b.Top, right = b.Right, bottom = b.Bottom;  // right and bottom exclusive
  const TPoint p = ClientToSelection(x, y);
  // The pointer is held to real pixels, so a far edge, set to the pixel plus one, can reach the
  // image size but not pass it.
  const int64_t bx = std::clamp<int64_t>(p.X, 0, width - 1), by = std::clamp<int64_t>(p.Y, 0, height - 1);

  // width / height kept while resizing with the aspect.
  double aspect = 0;
  if (keepAspect) {
    if (fSelectionAspectRatio > 0) {
      // The property is height per width, while aspect is width per height, hence the inverse.
      aspect = 1.0 / fSelectionAspectRatio;
    } else {
      // The proportions come from the start of the drag, because taking them from the latest
      // rounded rectangle would let small errors add up with each move. If no box was noted there,
      // the present one serves.
      const TRect& d = SelectionDrag.BoundsAtDown;
      const TRect& r = d.Right > d.Left && d.Bottom > d.Top ? d : b;
      aspect = r.Bottom > r.Top ? double(r.Right - r.Left) / double(r.Bottom - r.Top) : 1.0;
    }
    // aspect is a divisor below, so zero, negative and non-finite values are replaced by 1.
    if (!(aspect > 0) || !std::isfinite(aspect)) aspect = 1.0;
    // With the aspect kept both sizes change, so a side grip acts as the corner that holds its
    // edge.
    if (grip == ieLeftSide || grip == ieTopSide) grip = ieTopLeft;
    if (grip == ieRightSide || grip == ieBottomSide) grip = ieBottomRight;
  }

  // The horizontal edge; a moved edge stays one pixel from the opposite one
  // and past it the grip becomes its mirror.
  if (MovesLeft(grip)) {
    // With right = 50, a pointer at 49 gives left = 49, one pixel wide. At 50 left stays 49 and
    // the grip turns into its right-hand twin, so the next move drags the other edge.
    if (bx < right) {
      left = bx;
    } else {
      left = right - 1;
      grip = MirrorH(grip);
    }
  } else if (MovesRight(grip)) {
    // The pointer's own pixel belongs to the selection, hence the + 1. With left = 20, a pointer
    // at 20 gives right = 21; at 19 the edge is held at 21 and the grip is mirrored.
    if (bx + 1 > left) {
      right = bx + 1;
    } else {
      right = left + 1;
      grip = MirrorH(grip);
    }
  }

  if (keepAspect) {
    // The vertical edge follows the width; the moved horizontal edge steps
    // back one pixel at a time until the derived one lies inside the image,
    // and stops one pixel from the opposite edge when none does.
    const bool top_moves = MovesTop(grip);
    for (;;) {
      // With aspect 2 and a width of 100, h is 50. If the bottom is at 40, top would be -10, so
      // the width shrinks until h is down to 40, at a width of about 80.
      const int64_t h = std::max<int64_t>(1, IERound(double(right - left) / aspect));
      if (top_moves) {
        top = bottom - h;
        if (top >= 0) break;
      } else {
        bottom = top + h;
        if (bottom <= height) break;
      }
      // One pixel wide is the limit. The derived edge is then put on the image border, which also
      // guarantees that the loop ends.
      if (right - left <= 1) {
        if (top_moves)
          top = 0;
        else
          bottom = height;
        break;
      }
      if (MovesLeft(grip))
        ++left;
      else
        --right;
    }
  } else if (MovesTop(grip)) {
    // The same rule as for the horizontal edges: one pixel at least, and the mirrored grip once
    // the pointer has crossed.
    if (by < bottom) {
      top = by;
    } else {
      top = bottom - 1;
      grip = MirrorV(grip);
    }
  } else if (MovesBottom(grip)) {
    if (by + 1 > top) {
      bottom = by + 1;
    } else {
      bottom = top + 1;
      grip = MirrorV(grip);
    }
  }

  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  // The near edges leave room for one pixel, and the far edges start one past them, so the result
  // can't be empty or leave the image.
  left = std::clamp<int64_t>(left, 0, width - 1);
  top = std::clamp<int64_t>(top, 0, height - 1);
  right = std::clamp<int64_t>(right, left + 1, width);
  bottom = std::clamp<int64_t>(bottom, top + 1, height);
  // The whole outline is replaced by the one rectangle.
  fSelectionPolygon.Clear();
  WriteSelectionRect(int32_t(left), int32_t(top), int32_t(right), int32_t(bottom));
  fSelectionPolygon.Shown = true;
  SelectionRedraw();
  return grip;
}

void TVizidAdView::MoveSelection(int32_t dx, int32_t dy) {
  // Nothing to move, so no repaint either.
  if (dx == 0 && dy == 0) return;
  const bool cut = SelectionOptions & iesoCutBorders;
  const int64_t width = SelImageWidth(), height = SelImageHeight();
  TIESelectionPolygon& o = fSelectionPolygon;
  if (o.Empty()) {
    // A selection without outline (the wand's fills): the mask alone.
    if (!Selected()) return;
    fSelectionMask->Translate(dx, dy, cut);
    MarkStale();
    Paint();
    return;
  }
  const TRect b = o.Bounds;
  int64_t sx = dx, sy = dy;
  if (!cut) {
    // With width 100 and bounds from 20 to 50, sx is held between -20 and 50, so the selection
    // stops at the border with its shape whole.
    sx = std::clamp<int64_t>(sx, -int64_t(b.Left), width - b.Right);
    sy = std::clamp<int64_t>(sy, -int64_t(b.Top), height - b.Bottom);
    if (b.Left + sx < 0 || b.Right + sx > width || b.Top + sy < 0 || b.Bottom + sy > height) return;
  } else {
    // Only limited where nothing would be left inside.
    if (b.Left + sx >= width) sx = width - 1 - b.Left;
    // With Right = 50 and sx = -80 the shift becomes -49, which leaves Right at 1 and one column
    // inside. In the same way, Left = 20 and sx = 90 in a width of 100 give 79, which leaves Left
    // at 99.
    if (b.Right + sx <= 0) sx = 1 - int64_t(b.Right);
    if (b.Top + sy >= height) sy = height - 1 - b.Top;
    if (b.Bottom + sy <= 0) sy = 1 - int64_t(b.Bottom);
  }
  if (sx == 0 && sy == 0) return;
  const bool rectangle = o.IsRectangle();
  // The mask itself is shifted here rather than filled again, because the points below are clamped
  // at the border and may no longer describe the same shape.
  if (!rectangle) {
    int32_t mdx = static_cast<int32_t>(sx), mdy = static_cast<int32_t>(sy);
    fSelectionMask->Translate(mdx, mdy, cut);
  }
  for (TPoint& p : o.Points) {
    // Shifting a separator would turn it into an ordinary point and join two polygons.
    if (IEIsSelectionSeparator(p)) continue;
    p.X = static_cast<int32_t>(std::clamp<int64_t>(p.X + sx, 0, width));
    p.Y = static_cast<int32_t>(std::clamp<int64_t>(p.Y + sy, 0, height));
  }
  o.Bounds.Left = static_cast<int32_t>(std::clamp<int64_t>(b.Left + sx, 0, width));
  o.Bounds.Right = static_cast<int32_t>(std::clamp<int64_t>(b.Right + sx, 0, width));
  o.Bounds.Top = static_cast<int32_t>(std::clamp<int64_t>(b.Top + sy, 0, height));
  o.Bounds.Bottom = static_cast<int32_t>(std::clamp<int64_t>(b.Bottom + sy, 0, height));
  // While RectMoving is set the getters read the outline and CopySelectionToIEBitmap refills the
  // mask, so the delay isn't seen from outside.
  if (rectangle) {
    // A rectangle moves as an outline; the mask follows from it at the end
    // of the drag, or at once outside one.
    if (SelectionDrag.MovingSel == 0)
      SelectionDrag.RectMoving = true;
    else
      SelectionMaskFromOutline(false);
  }
  MarkStale();
  SelectionRedraw();
}

// Modes 1 and 2 write straight into the mask and leave no outline of their own; any other mode
// traces a border, makes it the outline and fills the mask from that.
void TVizidAdView::MagicWandAt(int32_t x, int32_t y, Qt::KeyboardModifiers mods) {
  const bool add = (mods & Qt::ShiftModifier) && AdditiveSelection;
  const TPoint p = ClientToSelection(x, y);
  // A click outside the image changes nothing, not even the present selection.
  if (p.X < 0 || p.Y < 0 || p.X >= SelImageWidth() || p.Y >= SelImageHeight()) return;
  const uint8_t value = static_cast<uint8_t>(SelectionMaskValue);
  switch (WandMode) {
    case 1:
    case 2:
      if (!add) {
        fSelectionPolygon.Clear();
        fSelectionMask->Empty();
      }
      if (WandMode == 1)
        MagicWandFill(*fIEBitmap, p.X, p.Y, value, *fSelectionMask, WandTolerance, WandMaxFilter);
      else
        MagicWandGlobal(*fIEBitmap, p.X, p.Y, value, *fSelectionMask, WandTolerance);
      fSelectionMask->SyncFull();
      break;
    default: {
      int32_t count = 0;
      const std::vector<TPoint> border = MagicWandBorder(*fIEBitmap, p.X, p.Y, WandMaxFilter, WandTolerance, count);
      // Nothing is cleared before a border has been found, so a failed try keeps the old
      // selection.
      if (count <= 0) break;
      if (add) {
        fSelectionPolygon.AddSeparator();
      } else {
        fSelectionPolygon.Clear();
        fSelectionMask->Empty();
      }
      // The border has its own count, which may differ from the vector's size, so the loop
      // respects both.
      for (int32_t i = 0; i < count && i < static_cast<int32_t>(border.size()); ++i) {
        int32_t bx = border[static_cast<size_t>(i)].X, by = border[static_cast<size_t>(i)].Y;
        ClampSelectionPoint(bx, by);
        fSelectionPolygon.AddPoint(bx, by);
      }
      fSelectionPolygon.Shown = true;
      EndSelect();
      break;
    }
  }
  MarkStale();
  Paint();
}

void TVizidAdView::ZoomSelection(bool equalAxes, bool fireOnZoomIn) {
  if (!Selected()) return;
  const TIEMask& m = *fSelectionMask;
  // The box is inclusive, hence the + 1. The values are copied before Deselect, because m refers
  // to the very mask that call empties.
  const int64_t sx = m.X1, sy = m.Y1, sw = int64_t(m.X2) - m.X1 + 1, sh = int64_t(m.Y2) - m.Y1 + 1;
  if (sw < 2 || sh < 2) return;
  Deselect();
  // A selection 200 by 300 in a view of 800 by 600 gives 400 and 200. The smaller one, 200, shows
  // all of it when both axes share the zoom.
  const double zx = GetExtentX() * 100.0 / double(sw), zy = GetExtentY() * 100.0 / double(sh);
  double z = std::min(zx, zy);
  if (fireOnZoomIn && OnZoomIn) OnZoomIn(this, z);
  if (equalAxes) {
    SetZoom(z);
  } else {
    SetZoomX(zx);
    SetZoomY(zy);
  }
  // Scroll position that centres the selection: its zoomed start less half of the spare room.
  // Start 100, size 200, zoom 200 and 800 client pixels give 200 - (800 - 400) / 2 = 0.
  auto start = [](int64_t s, int64_t size, double zoom, int32_t client) {
    return Trunc64Sel(s * zoom / 100.0) - (client - Trunc64Sel(size * zoom / 100.0)) / 2;
  };
  // Reads the zoom back from the axes after it was set, so the position fits the zoom in force.
  // Negative starts become 0.
  SetViewXY(std::max<int64_t>(0, start(sx, sw, fX.Zoom, GetExtentX())),
            std::max<int64_t>(0, start(sy, sh, fY.Zoom, GetExtentY())));
}

// ---------------------------------------------------------------------------
// Getters

int32_t TVizidAdView::GetSelectionLeft() {
  // During a drag the outline is the newer of the two, otherwise the mask has the say.
  return SelectionDragInProgress() ? fSelectionPolygon.Bounds.Left : fSelectionMask->X1;
}
int32_t TVizidAdView::GetSelectionTop() {
  return SelectionDragInProgress() ? fSelectionPolygon.Bounds.Top : fSelectionMask->Y1;
}
int32_t TVizidAdView::GetSelectionRight() {
  // The outline's right edge is exclusive and the mask's inclusive. Taking off one makes both mean
  // the last selected column: an outline from 10 to 50 gives 49.
  return SelectionDragInProgress() ? fSelectionPolygon.Bounds.Right - 1 : fSelectionMask->X2;
}
int32_t TVizidAdView::GetSelectionBottom() {
  return SelectionDragInProgress() ? fSelectionPolygon.Bounds.Bottom - 1 : fSelectionMask->Y2;
}

void TVizidAdView::CopySelectionToIEBitmap(TIEBitmap* destination, bool fill) {
  if (!destination) return;
  const TIESelectionDrag& d = SelectionDrag;
  // In the middle of such a drag the mask still shows the old area, so it is filled from the
  // outline before it is used.
  if ((d.ResizingGrip != ieNone || d.RectMoving || d.RectSelecting) && !fSelectionPolygon.Empty())
    SelectionMaskFromOutline(false);
  // Without a selection the whole image is copied.
  if (fSelectionMask->IsEmpty()) {
    destination->Assign(static_cast<TIEBaseBitmap*>(fIEBitmap));
    return;
  }
  if (fill)
    fIEBitmap->CopyMaskedToFilled(destination, fSelectionMask.get(), static_cast<double>(ColorToRGB(fBackground)));
  else
    fIEBitmap->CopyMaskedTo(destination, fSelectionMask.get());
}

// ---------------------------------------------------------------------------
// The selection stream

void TVizidAdView::SaveSelectionToStream(TStream& stream) {
  // The layer's position goes into the record so that placement 2 can later put the mask at the
  // same spot from another layer.
  const TIELayer* l = CurrentLayer();
  IEWriteSelectionRecord(stream, fSelectionPolygon, *fSelectionMask, Selected(), l->PosX, l->PosY);
}

// Reads and fits the record in a local copy first, so if either step fails the view keeps its
// selection. The stream has moved on even then.
bool TVizidAdView::LoadSelectionFromStream(TStream& stream, int32_t placement) {
  TIESelectionRecord r;
  if (!IEReadSelectionRecord(stream, r)) return false;
  // The mask follows the size the update cycle gives it.
  const int32_t w = fX.ImageSize > 0 ? fX.ImageSize : SelImageWidth();
  const int32_t h = fY.ImageSize > 0 ? fY.ImageSize : SelImageHeight();
  const TIELayer* l = CurrentLayer();
  if (!IEPlaceSelectionRecord(r, placement, w, h, l->PosX, l->PosY, SelectionMaskBits)) return false;
  // Points of another image size are kept inside this one.
  for (TPoint& p : r.Points)
    if (!IEIsSelectionSeparator(p)) ClampSelectionPoint(p.X, p.Y);
  // Mask, points and bounds belong together, so they are exchanged under the lock and followed by
  // one Update at the end.
  LockUpdate();
  fSelectionMask = std::move(r.Mask);
  fSelectionPolygon.Points = std::move(r.Points);
  fSelectionPolygon.Bounds = r.Bounds;
  SelectionDrag = TIESelectionDrag{};
  // The rule of EndSelect again: no outline without selected pixels. The reverse is allowed, since
  // a mask without outline is a valid selection.
  if (fSelectionMask->IsEmpty()) {
    fSelectionPolygon.Clear();
  }
  fSelectionPolygon.Shown = true;
  UnlockUpdateNoRefresh();
  ChangeKind = 3;
  Update();
  return true;
}

// Each entry is a complete stored record, so later changes to the view don't touch it.
void TVizidAdView::PushSelection() {
  auto s = std::make_unique<TMemoryStream>();
  SaveSelectionToStream(*s);
  fSelectionUndoList.push_back(std::move(s));
}

bool TVizidAdView::PopSelection(bool remove, int32_t placement) {
  if (fSelectionUndoList.empty()) return false;
  TMemoryStream& s = *fSelectionUndoList.back();
  // Writing left the position at the end, and so does an earlier load that kept the entry.
  s.SetPosition(0);
  const bool ok = LoadSelectionFromStream(s, placement);
  // The entry goes after the load because s refers to it, and it goes even if the load failed.
  // Without remove it stays on top and can be loaded again.
  if (remove) fSelectionUndoList.pop_back();
  return ok;
}
