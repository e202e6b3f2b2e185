// The bounded reader, the writer and the planes' codec of what decoder
// processes send back (see iereplycodec.h).
#include "io/iereplycodec.h"

#include <algorithm>

#include "core/iebitmap.h"
#include "platform/base/decoderprocess.h"

namespace {

// Planes of this many bytes or more go on the decoder's stream, straight
// into the caller's image; smaller ones travel in the reply block.
constexpr int64_t kStreamPlaneLeast = int64_t{64} << 10;

// The values that come before an image's palette and rows.
constexpr size_t kPlanesHeadBytes = 7 * sizeof(int32_t);

// Whether `rows` rows of `row` bytes fit in `room` bytes (what is left of
// the block, or of the stream).
bool PlanesFit(int64_t row, int32_t rows, size_t room) {
  return row > 0 && rows > 0 && static_cast<uint64_t>(row) <= room / static_cast<uint64_t>(rows);
}

int32_t PaletteLenOf(TIEBitmap& b) {
  const TIEPixelFormat f = b.PixelFormat();
  return f == ie8p || f == ie1g ? std::clamp(b.GetPaletteLen(), 0, 256) : 0;
}

}  // namespace

bool IEPlaneStreamed(int64_t bytes) { return bytes >= kStreamPlaneLeast && TIEDecoderReply::CanStream(); }

void IEStreamPlaneRows(TIEDecoderReply& reply, TIEBitmap& b, size_t row) {
  TIEBitmap* image = &b;
  reply.Stream([image](int32_t y) -> const uint8_t* { return image->GetScanline(y); }, row, b.Height(),
               b.Location() != ieFile);
}

bool IEReadPlaneRows(TIEDecoderStream& stream, TIEBitmap& b, size_t row) {
  // A file-backed image's rows are mapped one at a time.
  if (b.Location() == ieFile) {
    for (int32_t y = 0; y < b.Height(); ++y)
      if (!stream.Read(b.GetScanline(y), row)) return false;
    return true;
  }
  return stream.ReadRows([&b](int32_t y) { return b.GetScanline(y); }, row, b.Height());
}

size_t IEPlanesBytes(TIEBitmap& b, const TIEDecoderReply* reply) {
  if (b.IsEmpty()) return kPlanesHeadBytes;
  const int64_t rowsBytes = IEPackedRowBytes(b.Width(), b.PixelFormat()) * b.Height();
  const int64_t alphaBytes = b.HasAlphaChannel() ? int64_t{b.Width()} * b.Height() : 0;
  return kPlanesHeadBytes + static_cast<size_t>(PaletteLenOf(b)) * sizeof(TRGB) +
         (reply && IEPlaneStreamed(rowsBytes) ? 0 : static_cast<size_t>(rowsBytes)) +
         (reply && IEPlaneStreamed(alphaBytes) ? 0 : static_cast<size_t>(alphaBytes));
}

void IEPutPlanes(TIEReplyWriter& out, TIEBitmap& b, TIEDecoderReply* reply) {
  if (b.IsEmpty()) {
    const int32_t none[7] = {};
    out.Raw(none, sizeof(none));
    return;
  }
  const TIEPixelFormat f = b.PixelFormat();
  const int32_t paletteLen = PaletteLenOf(b);
  TIEBitmap* a = b.HasAlphaChannel() ? b.GetAlphaChannel() : nullptr;
  const size_t row = static_cast<size_t>(IEPackedRowBytes(b.Width(), f));
  const bool rowsStreamed = reply && IEPlaneStreamed(static_cast<int64_t>(row) * b.Height());
  const bool alphaStreamed = a && reply && IEPlaneStreamed(int64_t{b.Width()} * b.Height());
  const int32_t head[7] = {b.Width(),
                           b.Height(),
                           static_cast<int32_t>(f),
                           paletteLen,
                           a ? 1 : 0,
                           a && a->Full ? 1 : 0,
                           (rowsStreamed ? 1 : 0) | (alphaStreamed ? 2 : 0)};
  out.Raw(head, sizeof(head));
  if (paletteLen > 0) out.Raw(b.GetPalette(), static_cast<size_t>(paletteLen) * sizeof(TRGB));
  if (rowsStreamed)
    IEStreamPlaneRows(*reply, b, row);
  else
    for (int32_t y = 0; y < b.Height(); ++y) out.Raw(b.GetScanline(y), row);
  const size_t alphaRow = static_cast<size_t>(b.Width());
  if (alphaStreamed)
    IEStreamPlaneRows(*reply, *a, alphaRow);
  else if (a)
    for (int32_t y = 0; y < b.Height(); ++y) out.Raw(a->GetScanline(y), alphaRow);
}

TIEPlanesRead IEGetPlanes(TIEReplyReader& in, TIEBitmap& b, TIEDecoderStream* stream, const TIEPlanesBound& bound) {
  int32_t head[7] = {};
  if (!in.Raw(head, sizeof(head))) return ieplBad;
  const int32_t w = head[0], h = head[1], format = head[2], paletteLen = head[3];
  const int32_t hasAlpha = head[4], alphaFull = head[5], streamed = head[6];
  if (w == 0 && h == 0) {
    if (!bound.Empty || format != 0 || paletteLen != 0 || hasAlpha != 0 || alphaFull != 0 || streamed != 0)
      return ieplBad;
    b.FreeImage(true);
    return ieplRead;
  }
  const bool rowsStreamed = (streamed & 1) != 0, alphaStreamed = (streamed & 2) != 0;
  if (w < 1 || h < 1 || format <= ieNull || format >= IEPixelFormatCount || paletteLen < 0 || paletteLen > 256 ||
      !IEPixelCountAllowed(w, h) || hasAlpha < 0 || hasAlpha > 1 || alphaFull < 0 || alphaFull > 1 ||
      (streamed & ~3) != 0 || (alphaStreamed && !hasAlpha) || (streamed != 0 && !stream))
    return ieplBad;
  // No larger than the request can make (a thumbnail's box, a header's
  // stand-in, the pixels asked for): nothing is allocated for more.
  if ((bound.Width > 0 && w > bound.Width) || (bound.Height > 0 && h > bound.Height) ||
      (bound.Pixels > 0 && int64_t{w} * h > bound.Pixels))
    return ieplBad;
  const TIEPixelFormat f = static_cast<TIEPixelFormat>(format);
  const int64_t row = IEPackedRowBytes(w, f);
  // Each size against the bytes left, or the stream, before anything is
  // allocated for it.
  const uint64_t streamLeft = stream ? stream->Left() : 0;
  if (!PlanesFit(row, h, rowsStreamed ? streamLeft : in.Left()) || (alphaStreamed && !PlanesFit(w, h, streamLeft)))
    return ieplBad;
  const uint64_t onStream = (rowsStreamed ? static_cast<uint64_t>(row) * static_cast<uint64_t>(h) : 0) +
                            (alphaStreamed ? static_cast<uint64_t>(w) * static_cast<uint64_t>(h) : 0);
  if (onStream > streamLeft) return ieplBad;
  const uint8_t* palette = in.Take(static_cast<size_t>(paletteLen) * sizeof(TRGB));
  const uint8_t* pixels = rowsStreamed ? nullptr : in.Take(static_cast<size_t>(row) * static_cast<size_t>(h));
  const uint8_t* alpha =
      hasAlpha && !alphaStreamed ? in.Take(static_cast<size_t>(w) * static_cast<size_t>(h)) : nullptr;
  if (!in.Ok()) return ieplBad;
  if (!b.Allocate(w, h, f)) return ieplNoMemory;
  for (int32_t i = 0; i < paletteLen; ++i) {
    TRGB c;
    std::memcpy(&c, palette + static_cast<size_t>(i) * sizeof(TRGB), sizeof(c));
    // The colour as SetPaletteColor takes it: blue in the low byte.
    b.SetPaletteColor(i, static_cast<uint32_t>(c.b) | static_cast<uint32_t>(c.g) << 8 |
                             static_cast<uint32_t>(c.r) << 16);
  }
  if (rowsStreamed) {
    if (!IEReadPlaneRows(*stream, b, static_cast<size_t>(row))) return ieplBad;
  } else {
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(b.GetScanline(y), pixels + static_cast<size_t>(y) * static_cast<size_t>(row),
                  static_cast<size_t>(row));
  }
  if (!hasAlpha) return ieplRead;
  TIEBitmap* a = b.GetAlphaChannel();
  if (!a || a->IsEmpty()) return ieplNoMemory;
  if (a->Width() != w || a->Height() != h) return ieplBad;
  if (alphaStreamed) {
    if (!IEReadPlaneRows(*stream, *a, static_cast<size_t>(w))) return ieplBad;
  } else {
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(a->GetScanline(y), alpha + static_cast<size_t>(y) * static_cast<size_t>(w), static_cast<size_t>(w));
  }
  a->Full = alphaFull != 0;
  return ieplRead;
}
