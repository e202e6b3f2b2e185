/*
 * Quarter turns copy pixels in square-ish tiles between held rows, half turns and horizontal
 * mirrors reverse whole rows, and vertical mirrors swap row pairs. The turn functions write into a
 * separate target that is allocated here in the source's size and format. IETurnBitmap builds such
 * targets for the alpha plane and the image, and IEAdoptImage then puts the results into the
 * existing objects. The pixel width in bytes, with 0 standing for 1-bit rows, is worked out once
 * per image and selects the copy routine.
 */
#include "core/ieturn.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/iebitmap.h"

namespace {

// Bytes per pixel; 0 for 1-bit rows.
int PixelBytes(TIEBitmap* b) { return b->PixelFormat() == ie1g ? 0 : b->BitCount() / 8; }

// One tile of a quarter turn: target rows ty0.. (held in trows) from source
// rows y0.. (held in srows). Target row ty is source column x(ty); target
// column tx(y) is fed by source row y.
template <int B>
void TurnTile(uint8_t* const* trows, int32_t ty0, int32_t nty, uint8_t* const* srows, int32_t y0, int32_t ny,
              bool ccw, int32_t w, int32_t h) {
  for (int32_t k = 0; k < nty; ++k) {
    const int32_t ty = ty0 + k;
    // With w = 4 and h = 3, source pixel (3, 1) lands in target row 0, column 1 counter-clockwise,
    // and in target row 3, column 1 clockwise.
    const int64_t x = ccw ? w - 1 - ty : ty;
    uint8_t* t = trows[k];
    if (!t) continue;
    for (int32_t m = 0; m < ny; ++m) {
      const uint8_t* s = srows[m];
      if (!s) continue;
      const int32_t y = y0 + m;
      const int64_t tx = ccw ? y : h - 1 - y;
      // SetBit changes one bit and keeps the other seven, so tiles whose edges share a target byte
      // do not disturb each other.
      if constexpr (B == 0) SetBit(t, tx, GetBit(s, x));
      else std::memcpy(t + tx * B, s + x * B, B);
    }
  }
}

// Turns the run-time pixel size into a template argument, so that each memcpy in the inner loop
// has a constant length. A size without a case copies nothing; a new pixel format of another size
// needs a case here and in ReverseRow.
void TurnTileAny(int bytes, uint8_t* const* trows, int32_t ty0, int32_t nty, uint8_t* const* srows, int32_t y0,
                 int32_t ny, bool ccw, int32_t w, int32_t h) {
  switch (bytes) {
    case 0: TurnTile<0>(trows, ty0, nty, srows, y0, ny, ccw, w, h); break;
    case 1: TurnTile<1>(trows, ty0, nty, srows, y0, ny, ccw, w, h); break;
    case 2: TurnTile<2>(trows, ty0, nty, srows, y0, ny, ccw, w, h); break;
    case 3: TurnTile<3>(trows, ty0, nty, srows, y0, ny, ccw, w, h); break;
    case 4: TurnTile<4>(trows, ty0, nty, srows, y0, ny, ccw, w, h); break;
    case 6: TurnTile<6>(trows, ty0, nty, srows, y0, ny, ccw, w, h); break;
    default: break;
  }
}

// Mirrors n pixels of src into dst (dst pixel x = src pixel n - 1 - x).
template <int B>
void ReversePixels(uint8_t* dst, const uint8_t* src, int64_t n) {
  // Reading starts at the last pixel and walks back: for n = 3 and B = 3 at byte 6, then 3, then
  // 0. The bytes inside a pixel keep their order. The two rows must not overlap.
  const uint8_t* s = src + (n - 1) * B;
  for (int64_t x = 0; x < n; ++x, dst += B, s -= B) std::memcpy(dst, s, B);
}

// dst and src must be different buffers, since pixels at the far end are read after the near end
// has been written. FlipBitmap therefore passes a copy of the row as src.
void ReverseRow(int bytes, uint8_t* dst, const uint8_t* src, int64_t n) {
  switch (bytes) {
    case 0:
      // Bit by bit: exactly n pixels, whatever the padding bits hold.
      for (int64_t x = 0; x < n; ++x) SetBit(dst, x, GetBit(src, n - 1 - x));
      break;
    case 1: ReversePixels<1>(dst, src, n); break;
    case 2: ReversePixels<2>(dst, src, n); break;
    case 3: ReversePixels<3>(dst, src, n); break;
    case 4: ReversePixels<4>(dst, src, n); break;
    case 6: ReversePixels<6>(dst, src, n); break;
    default: break;
  }
}

// Bytes a 1-bit or n-byte row of n pixels occupies (without alignment).
int64_t RowBytes(int bytes, int64_t n) { return bytes == 0 ? (n + 7) / 8 : n * bytes; }

// Besides the return value, the resulting size and format are compared with the request, because
// the callers compute row and pixel positions from w, h and the source's format without further
// checks.
bool AllocateLike(TIEBitmap* source, TIEBitmap* target, int32_t w, int32_t h) {
  target->NeedsRealloc = true;
  const TIEPixelFormat f = source->PixelFormat();
  if (!target->Allocate(w, h, f) || target->Width() != w || target->Height() != h || target->PixelFormat() != f)
    return false;
  if (f == ie8p) source->CopyPaletteTo(target);
  target->DitherMethod = source->DitherMethod;
  return true;
}

}  // namespace

// A locked row is recorded when the bitmap is file-backed, so that Release can give back each
// lock. Holding the same row twice records it twice and unlocks it twice. A null result is passed
// on, and the copy loops skip such rows.
uint8_t* TIERowHold::Hold(int32_t row) {
  uint8_t* p = b_->LockScanline(row);
  if (file_ && p) held_.push_back(row);
  return p;
}

// Unlocks in the reverse order of locking. Clearing the list makes a second Release, such as the
// one in the destructor, do nothing, and lets the same hold serve the next band.
void TIERowHold::Release() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) b_->UnlockScanline(*it);
  held_.clear();
}

// The storage kind is read once here, so the bitmap must not change its location while the hold is
// in use.
TIERowHold::TIERowHold(TIEBitmap* b) : b_(b), file_(b->Location() == ieFile) {}

// A null model gives a bitmap with default settings. No pixels are allocated here; AllocateLike
// does that later.
std::unique_ptr<TIEBitmap> IENewBitmapLike(TIEBitmap* model) {
  auto b = std::make_unique<TIEBitmap>();
  if (model) {
    b->FileThreshold = model->FileThreshold;
    b->DitherMethod = model->DitherMethod;
    b->IsAlpha = model->IsAlpha;
    if (model->Location() != ieTBitmap) b->SetRowAlignment(model->RowAlignment());
  }
  return b;
}

namespace {

// A platform bitmap that belongs to its TIEBitmap alone: another may take its
// place.
bool OwnsPlatformBitmap(TIEBitmap* b) {
  return b->Location() == ieTBitmap && b->VclBitmap() && !b->TBitmapNotOwned() && !b->MemoryNotOwned();
}

}  // namespace

std::unique_ptr<TIEBitmap> IENewTurnTarget(TIEBitmap* model) {
  std::unique_ptr<TIEBitmap> b = IENewBitmapLike(model);
  // Other formats keep the default storage even when the model owns a platform bitmap;
  // IEAdoptImage then copies the result in instead of moving it.
  if (model && model->PixelFormat() == ie24RGB && OwnsPlatformBitmap(model)) b->SetLocation(ieTBitmap);
  return b;
}

void IEAdoptImage(TIEBitmap* image, TIEBitmap* result) {
  if (!image || !result || image == result || result->IsEmpty()) return;
  const bool platformMoves = OwnsPlatformBitmap(image) && OwnsPlatformBitmap(result);
  if ((image->Location() == ieTBitmap && !platformMoves) || image->MemoryNotOwned()) {
    // A wrapped platform bitmap or a caller's block stays where it is.
    image->AssignImage(result);
    return;
  }
  // The alpha plane is taken out before the move and put back after it, so the same plane object
  // stays attached. It still has its old pixels and size at that point; IETurnBitmap adopts the
  // turned plane afterwards.
  std::unique_ptr<TIEBitmap> alpha = image->ReplaceAlphaChannel(nullptr);
  const bool isAlpha = image->IsAlpha;
  result->MoveImageTo(image);
  image->IsAlpha = isAlpha;
  image->Full = false;
  image->NeedsRealloc = true;
  if (alpha) image->ReplaceAlphaChannel(std::move(alpha));
}

void RotateBitmapQuarter(TIEBitmap* source, TIEBitmap* target, bool counterClockwise) {
  if (!source || !target || source == target || source->IsEmpty()) return;
  const int32_t w = source->Width(), h = source->Height();
  // Width and height change places: the target has w rows of h pixels.
  if (!AllocateLike(source, target, h, w)) return;
  const int bytes = PixelBytes(source);
  TIEAccessModeScope sm(source, iemRead);
  TIEAccessModeScope tm(target, iemReadWrite);
  // Tiles of 64 x 64 pixels keep both sides in the cache. A file-backed target
  // holds a taller band of rows (up to about 32 MB) so the source rows are
  // mapped fewer times.
  int32_t band = 64;
  if (target->Location() == ieFile)
    band = static_cast<int32_t>(std::clamp<int64_t>((int64_t{32} << 20) / std::max<int64_t>(1, target->RowLen()), 64,
                                                    w));
  constexpr int32_t kBlock = 64;
  // The target rows stay held while the whole source passes by in blocks, so the two holds are
  // released at different rates.
  TIERowHold thold(target), shold(source);
  std::vector<uint8_t*> trows(static_cast<size_t>(band)), srows(kBlock);
  for (int32_t ty0 = 0; ty0 < w; ty0 += band) {
    const int32_t nty = std::min(band, w - ty0);
    for (int32_t k = 0; k < nty; ++k) trows[static_cast<size_t>(k)] = thold.Hold(ty0 + k);
    for (int32_t y0 = 0; y0 < h; y0 += kBlock) {
      // The last block may be short: h = 150 gives blocks of 64, 64 and 22 rows.
      const int32_t ny = std::min(kBlock, h - y0);
      for (int32_t m = 0; m < ny; ++m) srows[static_cast<size_t>(m)] = shold.Hold(y0 + m);
      TurnTileAny(bytes, trows.data(), ty0, nty, srows.data(), y0, ny, counterClockwise, w, h);
      shold.Release();
    }
    thold.Release();
  }
}

void RotateBitmap180(TIEBitmap* source, TIEBitmap* target) {
  if (!source || !target || source == target || source->IsEmpty()) return;
  const int32_t w = source->Width(), h = source->Height();
  if (!AllocateLike(source, target, w, h)) return;
  const int bytes = PixelBytes(source);
  TIEAccessModeScope sm(source, iemRead);
  TIEAccessModeScope tm(target, iemReadWrite);
  for (int32_t y = 0; y < h; ++y) {
    // Reading the rows from the bottom up and reversing each one together make the half turn:
    // source (x, y) goes to (w - 1 - x, h - 1 - y).
    const uint8_t* s = source->GetScanline(h - 1 - y);
    uint8_t* t = target->GetScanline(y);
    if (s && t) ReverseRow(bytes, t, s, w);
  }
}

bool IETurnBitmap(TIEBitmap* bitmap, int quarters) {
  if (!bitmap || bitmap->IsEmpty()) return false;
  // Brings any count into 0 to 3, negative ones included, as % keeps the sign: -1 becomes 3 (one
  // clockwise quarter), -6 becomes 2 and 5 becomes 1.
  const int q = ((quarters % 4) + 4) % 4;
  if (q == 0) return true;
  auto turn = [q](TIEBitmap* from) {
    std::unique_ptr<TIEBitmap> to = IENewTurnTarget(from);
    if (q == 2) RotateBitmap180(from, to.get());
    else RotateBitmapQuarter(from, to.get(), q == 1);
    // The rotate functions return nothing, so a target that is still empty is the sign of a failed
    // allocation.
    if (to->IsEmpty()) to.reset();
    return to;
  };
  std::unique_ptr<TIEBitmap> plane;
  // Plane and image are both turned before either is adopted; a failure in one of them then leaves
  // the bitmap as it was.
  if (bitmap->HasAlphaChannel()) {
    plane = turn(bitmap->GetAlphaChannel());
    if (!plane) return false;
  }
  std::unique_ptr<TIEBitmap> image = turn(bitmap);
  if (!image) return false;
  IEAdoptImage(bitmap, image.get());
  if (plane) IEAdoptImage(bitmap->GetAlphaChannel(), plane.get());
  return true;
}

void FlipBitmap(TIEBitmap* bitmap, int direction) {
  if (!bitmap || bitmap->IsEmpty() || (direction != 0 && direction != 1)) return;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  const int bytes = PixelBytes(bitmap);
  // Alignment bytes are left out of the copies. A 1-bit row of 10 pixels takes 2 bytes.
  const size_t len = static_cast<size_t>(RowBytes(bytes, w));
  std::vector<uint8_t> a(len), b(len);
  TIEAccessModeScope mode(bitmap, iemReadWrite);
  if (direction == 0) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = bitmap->GetScanline(y);
      if (!row) continue;
      std::memcpy(a.data(), row, len);
      ReverseRow(bytes, row, a.data(), w);
    }
  } else {
    // The two indexes meet in the middle: with h = 5 rows 0 and 4, then 1 and 3, are exchanged,
    // and row 2 stays.
    for (int32_t y = 0, z = h - 1; y < z; ++y, --z) {
      // Copies first: a file-backed image maps one row at a time.
      uint8_t* top = bitmap->GetScanline(y);
      if (!top) continue;
      std::memcpy(a.data(), top, len);
      uint8_t* bottom = bitmap->GetScanline(z);
      if (!bottom) continue;
      std::memcpy(b.data(), bottom, len);
      std::memcpy(bottom, a.data(), len);
      // The top row is fetched again because fetching the bottom row may have replaced its
      // mapping, which would leave the first pointer stale.
      top = bitmap->GetScanline(y);
      if (top) std::memcpy(top, b.data(), len);
    }
  }
  if (bitmap->HasAlphaChannel()) FlipBitmap(bitmap->GetAlphaChannel(), direction);
}
