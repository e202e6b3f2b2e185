// Exact turns and mirrors of images of every pixel format: quarter and half
// turns, horizontal and vertical mirrors, and the bit access of 1-bit rows.
// They move pixels without touching their values, so they serve the EXIF
// orientation fix-up of the readers as well as the rotation engines of the
// processing layer (processing/ierotate.h), which build on them.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class TIEBitmap;

// Bit n of a 1-bit row (the leftmost pixel is the most significant bit).
inline bool GetBit(const uint8_t* row, int64_t n) { return (row[n >> 3] & (0x80u >> (n & 7))) != 0; }
inline void SetBit(uint8_t* row, int64_t n, bool value) {
  const uint8_t m = static_cast<uint8_t>(0x80u >> (n & 7));
  if (value) row[n >> 3] |= m;
  else row[n >> 3] &= static_cast<uint8_t>(~m);
}

// Rows of one bitmap held for a pass: their addresses stay valid together
// until Release (or the end of the hold), also for a file-backed image, whose
// held rows are mapped windows.
class TIERowHold {
public:
  explicit TIERowHold(TIEBitmap* b);
  ~TIERowHold() { Release(); }
  TIERowHold(const TIERowHold&) = delete;
  TIERowHold& operator=(const TIERowHold&) = delete;
  uint8_t* Hold(int32_t row);
  void Release();

private:
  TIEBitmap* b_;
  bool file_;
  std::vector<int32_t> held_;
};

// An empty bitmap that takes the same storage decisions as model (its file
// threshold) for the pixels of a result.
std::unique_ptr<TIEBitmap> IENewBitmapLike(TIEBitmap* model);
// The same for a result of model's own size and format (a quarter or half
// turn): a platform bitmap of its own where model owns one (24-bit), so that
// IEAdoptImage moves the result in rather than copying it back.
std::unique_ptr<TIEBitmap> IENewTurnTarget(TIEBitmap* model);

// Gives image the pixels, size, format and palette of result, which is left
// empty or spent; image keeps its alpha plane object, its storage kind where
// it wraps a platform bitmap or a caller's memory, and its own settings. The
// pixels move without a copy unless image wraps a caller's platform bitmap
// or memory, or holds a platform bitmap that result does not.
void IEAdoptImage(TIEBitmap* image, TIEBitmap* result);

// Target becomes the source turned a quarter: counter-clockwise on screen maps
// source (x, y) to (y, W - 1 - x), clockwise to (H - 1 - y, x). The target is
// reallocated at H x W in the source's format (ie8p palette copied); its
// alpha plane is not touched. Every format, 1-bit included.
void RotateBitmapQuarter(TIEBitmap* source, TIEBitmap* target, bool counterClockwise);
// Target becomes the source turned half a turn (same size and format).
void RotateBitmap180(TIEBitmap* source, TIEBitmap* target);

// The quarter turns by their engine names (any format; the names keep the
// 24-bit and 8-bit callers readable).
inline void Rotate90CW24(TIEBitmap* s, TIEBitmap* t) { RotateBitmapQuarter(s, t, false); }
inline void Rotate90CCW24(TIEBitmap* s, TIEBitmap* t) { RotateBitmapQuarter(s, t, true); }
inline void Rotate90CW8(TIEBitmap* s, TIEBitmap* t) { RotateBitmapQuarter(s, t, false); }
inline void Rotate90CCW8(TIEBitmap* s, TIEBitmap* t) { RotateBitmapQuarter(s, t, true); }

// Turns the image in place by quarters * 90 degrees (positive counter-
// clockwise), its alpha plane with it. False (image unchanged) when the
// result could not be allocated.
bool IETurnBitmap(TIEBitmap* bitmap, int quarters);

// Mirrors the image in place: direction 0 horizontally (left and right
// exchange), 1 vertically (top and bottom exchange); the alpha plane is
// mirrored the same way. Any other direction leaves the image as it is.
// Every format; 1-bit rows mirror exactly their width (no padding bits come in).
void FlipBitmap(TIEBitmap* bitmap, int direction);
