/*
 * Creates a view's layers, converts coordinates between the client area and a layer's bitmap, and
 * writes and reads a layer as one length-prefixed binary record. The constructor settles which
 * bitmap the layer holds, then Reset gives the settings their defaults. Reset, Assign and a
 * successful load all drop the drawing caches, which would otherwise show the old state.
 * SaveToStream and LoadFromStream share fixed byte offsets, so a field moved in one must move in
 * the other. Loading checks the whole record before it changes any of the layer's settings.
 */
#include "core/iebytes.h"
#include "core/ielayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/iebitmap.h"
#include "core/ieview.h"
#include "platform/base/exceptions.h"
#include "platform/base/stream.h"
#include "platform/base/uuid.h"

// The UUID bytes are taken high byte first: b[0] to b[3] of 00 11 22 33 give D1 = 0x00112233.
// GUIDBytes stores that field low byte first, as 33 22 11 00, so the two layouts must not be
// mixed.
TGUID IENewGUID() {
  const std::array<uint8_t, 16> b = IENewUuidBytes();
  TGUID g;
  g.D1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  g.D2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.D3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(g.D4, b.data() + 8, 8);
  return g;
}

TIELayer::TIELayer(TIEAbstractEditView* owner, bool share, TIEBitmap* bitmap) : Owner(owner) {
  GUID = IENewGUID();
  if (share && bitmap) {
    Bitmap = bitmap;
  } else {
    // The unique_ptr keeps the new bitmap until release(), so it is freed if shaping it throws.
    auto made = std::make_unique<TIEBitmap>();
    if (bitmap) {
      // Shaped like the template: a wrapped platform bitmap stays one.
      made->SetLocation(bitmap->Location());
      if (bitmap->Width() > 0 && bitmap->Height() > 0 && bitmap->PixelFormat() != ieNull)
        made->Allocate(bitmap->Width(), bitmap->Height(), bitmap->PixelFormat());
    }
    Bitmap = made.release();
  }
  // Holds for a passed bitmap too: the destructor deletes it unless OwnsBitmap is cleared later.
  OwnsBitmap = true;
  Reset();
}

TIELayer::~TIELayer() {
  if (OwnsBitmap) delete Bitmap;
  Bitmap = nullptr;
}

int32_t TIELayer::GetWidth() const { return Width != 0 ? Width : (Bitmap ? Bitmap->Width() : 0); }
int32_t TIELayer::GetHeight() const { return Height != 0 ? Height : (Bitmap ? Bitmap->Height() : 0); }

// Other angles are kept unreduced: 450 stays 450. -720 becomes 0, because fmod gives -0.0, which
// compares equal to 0.0.
void TIELayer::SetRotation(double angle) {
  // Whole turns (no fraction, a multiple of 360) are no rotation.
  if (std::trunc(angle) == angle && std::fmod(angle, 360.0) == 0.0)
    fRotation = 0;
  else
    fRotation = angle;
}

void TIELayer::DropDrawCaches() {
  MaskCache.reset();
  RotatedCache.reset();
}

void TIELayer::SetUserData(const void* data, int32_t length) {
  fOwnedUserData.clear();
  if (length > 0 && data) {
    const auto* p = static_cast<const uint8_t*>(data);
    fOwnedUserData.assign(p, p + length);
    fUserData = fOwnedUserData.data();
    fUserDataLen = length;
  } else {
    // A null pointer with a positive length also ends here and is recorded with length 0, so a
    // stored length above 0 means that the layer holds its own copy.
    fUserData = const_cast<void*>(data);
    fUserDataLen = 0;
  }
}

// Owner, Bitmap and GUID are not touched, which lets the constructor call this after setting them.
void TIELayer::Reset() {
  Width = Height = 0;
  SetRotation(0);
  DropDrawCaches();
  Visible = true;
  ShowBox = true;
  Opacity = 255;
  PosX = PosY = 0;
  ScreenBox = TRect{};
  CropToImage = false;
  Locked = false;
  Selectable = true;
  MagnifyEnabled = false;
  MagnifyRate = 2.0;
  MagnifyStyle = 0;
  MagnifySource = 1;
  RenderFlag = false;
  SetUserData(nullptr, 0);
  IsMask = false;
  DrawnDest = DrawnSource = TRect{};
  for (TPoint& c : Corners) c = TPoint{};
  DimOutside = false;
  RotationCenterX = RotationCenterY = 0.5;
}

void TIELayer::Assign(const TIELayer& source) {
  if (&source == this) return;
  DropDrawCaches();
  Width = source.Width;
  Height = source.Height;
  // The content goes into the bitmap this layer already has, so no ownership moves. If either side
  // has no bitmap, only the settings are taken over.
  if (Bitmap && source.Bitmap) Bitmap->Assign(source.Bitmap);
  Visible = source.Visible;
  ShowBox = source.ShowBox;
  Selectable = source.Selectable;
  Opacity = source.Opacity;
  PosX = source.PosX;
  PosY = source.PosY;
  ScreenBox = source.ScreenBox;
  CropToImage = source.CropToImage;
  Locked = source.Locked;
  MagnifyEnabled = source.MagnifyEnabled;
  MagnifyRate = source.MagnifyRate;
  MagnifyStyle = source.MagnifyStyle;
  MagnifySource = source.MagnifySource;
  RenderFlag = source.RenderFlag;
  // Owned bytes are copied by value, a caller's pointer as it is.
  SetUserData(source.fUserData, source.fUserDataLen);
  ResampleFilter = source.ResampleFilter;
  UseResampleFilter = source.UseResampleFilter;
  Name = source.Name;
  IsMask = source.IsMask;
  DimOutside = source.DimOutside;
}

namespace {
// Casting a double outside the int32_t range is undefined in C++, so NaN becomes 0 and large
// values stop at the limits. Other values are cut toward zero: -2.7 gives -2.
int32_t TruncTo32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}
}  // namespace

// The position is removed in client pixels first, then the owner converts to layer-0 pixels, and
// the last step scales from display size to bitmap size. With PosX 40 at zoom 50 the shift is 20;
// if the owner turns x - 20 into 200, a layer shown 400 wide with an 800-wide bitmap gives 400.
// Rotation plays no part.
int32_t TIELayer::LayerXScr2Bmp(int32_t x) const {
  const int32_t lw = GetWidth();
  if (!Owner || lw == 0 || !Bitmap) return 0;
  const int32_t shift = TruncTo32(PosX * Owner->ZoomX() / 100.0);
  return TruncTo32(static_cast<double>(Owner->XScr2Bmp(x - shift)) / lw * Bitmap->Width());
}

int32_t TIELayer::LayerYScr2Bmp(int32_t y) const {
  const int32_t lh = GetHeight();
  if (!Owner || lh == 0 || !Bitmap) return 0;
  const int32_t shift = TruncTo32(PosY * Owner->ZoomY() / 100.0);
  return TruncTo32(static_cast<double>(Owner->YScr2Bmp(y - shift)) / lh * Bitmap->Height());
}

// The inverse path: bitmap column 400 of 800 in a layer shown 400 wide is layer-0 offset 200,
// which the owner converts before the shift is added. The bitmap's width is the divisor here, so
// it is what must not be 0.
int32_t TIELayer::LayerXBmp2Scr(int32_t bx) const {
  if (!Owner || !Bitmap || Bitmap->Width() == 0) return 0;
  const int32_t shift = TruncTo32(PosX * Owner->ZoomX() / 100.0);
  return Owner->XBmp2Scr(TruncTo32(static_cast<double>(bx) / Bitmap->Width() * GetWidth())) + shift;
}

int32_t TIELayer::LayerYBmp2Scr(int32_t by) const {
  if (!Owner || !Bitmap || Bitmap->Height() == 0) return 0;
  const int32_t shift = TruncTo32(PosY * Owner->ZoomY() / 100.0);
  return Owner->YBmp2Scr(TruncTo32(static_cast<double>(by) / Bitmap->Height() * GetHeight())) + shift;
}

// ---------------------------------------------------------------------------
// The layer record

namespace {
// Fixed part up to the name's length field, and what follows the name up to
// the bitmap: IsMask, DimOutside, three doubles, the bitmap-present byte.
constexpr int64_t kRecordHead = 96;
constexpr int64_t kRecordTail = 27;
// 96 + 27 = 123 bytes, the length of a record with an empty name and no bitmap.
constexpr int64_t kRecordMin = kRecordHead + kRecordTail;

void LayerPutI32(uint8_t* p, int32_t v) { iebytes::Put32(p, static_cast<uint32_t>(v)); }
int32_t LayerGetI32(const uint8_t* p) { return static_cast<int32_t>(iebytes::U32(p)); }
// Shifting the bit pattern out byte by byte gives the same little-endian record whatever the
// host's byte order.
void LayerPutF64(uint8_t* p, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
// Any eight bytes are accepted, including those of NaN or infinity; LoadFromStream tests the
// results.
double LayerGetF64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= uint64_t(p[i]) << (8 * i);
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}
void PutRect(uint8_t* p, const TRect& r) {
  LayerPutI32(p, r.Left);
  LayerPutI32(p + 4, r.Top);
  LayerPutI32(p + 8, r.Right);
  LayerPutI32(p + 12, r.Bottom);
}
}  // namespace

std::array<uint8_t, 16> TIELayer::GUIDBytes() const {
  std::array<uint8_t, 16> b{};
  iebytes::Put32(b.data(), GUID.D1);
  b[4] = static_cast<uint8_t>(GUID.D2);
  b[5] = static_cast<uint8_t>(GUID.D2 >> 8);
  b[6] = static_cast<uint8_t>(GUID.D3);
  b[7] = static_cast<uint8_t>(GUID.D3 >> 8);
  std::memcpy(b.data() + 8, GUID.D4, 8);
  return b;
}

void TIELayer::SaveToStream(TStream& stream, bool withBitmap) const {
  const int64_t start = stream.Position();
  const int64_t k = static_cast<int64_t>(Name.size());
  // Keeps the record without its bitmap within a signed 32-bit length, so the cast of k below
  // cannot lose bits.
  if (k > 0x7fffffff - kRecordMin) throw EWriteError("Layer name too long");
  // The zero fill matters: bytes 62 to 68 and 79 to 84 are not assigned below and go out as zeros.
  std::vector<uint8_t> head(static_cast<size_t>(kRecordHead + k + kRecordTail), 0);
  uint8_t* p = head.data();
  // The length is patched once the bitmap is written.
  const std::array<uint8_t, 16> id = GUIDBytes();
  std::memcpy(p + 4, id.data(), 16);
  LayerPutI32(p + 20, Width);
  LayerPutI32(p + 24, Height);
  p[28] = Visible;
  p[29] = ShowBox;
  p[30] = Selectable;
  LayerPutI32(p + 31, Opacity);
  LayerPutI32(p + 35, PosX);
  LayerPutI32(p + 39, PosY);
  PutRect(p + 43, ScreenBox);
  p[59] = CropToImage;
  p[60] = Locked;
  p[61] = MagnifyEnabled;
  LayerPutF64(p + 69, MagnifyRate);
  p[77] = MagnifyStyle;
  p[78] = MagnifySource;
  p[85] = RenderFlag;
  // 86..89: the user-data reference, meaningless outside this process: zeros.
  p[90] = ResampleFilter;
  p[91] = UseResampleFilter;
  LayerPutI32(p + 92, static_cast<int32_t>(k));
  if (k > 0) std::memcpy(p + kRecordHead, Name.data(), static_cast<size_t>(k));
  uint8_t* t = p + kRecordHead + k;
  t[0] = IsMask;
  t[1] = DimOutside;
  LayerPutF64(t + 2, fRotation);
  LayerPutF64(t + 10, RotationCenterX);
  LayerPutF64(t + 18, RotationCenterY);
  t[26] = withBitmap && Bitmap ? 1 : 0;
  stream.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
  if (t[26]) Bitmap->SaveRawToStream(&stream);
  const int64_t end = stream.Position();
  const int64_t length = end - start;
  if (length > 0xffffffffLL) throw EWriteError("Layer record too long");
  uint8_t len[4];
  iebytes::Put32(len, static_cast<uint32_t>(length));
  // The length includes the raw bitmap, whose size is known only after writing it. This needs a
  // seekable stream, and the second seek puts the position back behind the record for whatever is
  // written next.
  stream.Seek(start, soBeginning);
  stream.WriteBuffer(len, 4);
  stream.Seek(end, soBeginning);
}

bool TIELayer::LoadFromStream(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t size = stream.Size();
  uint8_t len[4];
  if (size - start < 4 || stream.Read(len, 4) != 4) {
    stream.Seek(size, soBeginning);
    return false;
  }
  const int64_t length = iebytes::U32(len);
  // At least the length field is skipped, so a caller reading record after record moves on even
  // when the length is 0: a start of 100 gives 104. A length beyond the stream is cut to its end.
  const int64_t end = std::min(size, start + std::max<int64_t>(length, 4));
  auto fail = [&] {
    stream.Seek(end, soBeginning);
    return false;
  };
  // Once this passes, end equals start + length, which the bitmap check below relies on.
  if (length < kRecordMin || length > size - start) return fail();
  uint8_t head[kRecordHead];
  std::memcpy(head, len, 4);
  if (stream.Read(head + 4, kRecordHead - 4) != kRecordHead - 4) return fail();
  const int32_t k = LayerGetI32(head + 92);
  // Bounds the name before memory is allocated for it: in a record of 133 bytes k can be at most
  // 10.
  if (k < 0 || k > length - kRecordMin) return fail();
  std::string name(static_cast<size_t>(k), '\0');
  if (k > 0 && stream.Read(name.data(), k) != k) return fail();
  uint8_t tail[kRecordTail];
  if (stream.Read(tail, kRecordTail) != kRecordTail) return fail();
  const double rate = LayerGetF64(head + 69);
  const double rotation = LayerGetF64(tail + 2), cx = LayerGetF64(tail + 10), cy = LayerGetF64(tail + 18);
  if (!std::isfinite(rate) || !std::isfinite(rotation) || !std::isfinite(cx) || !std::isfinite(cy)) return fail();
  if (head[90] > rfProjectWB || tail[26] > 1) return fail();
  TIEBitmap pixels;
  if (tail[26]) {
    // The raw reader may run on into what follows a damaged record: whatever it
    // read must lie inside this one.
    if (!pixels.LoadRawFromStream(&stream) || stream.Position() > end) return fail();
  }
  // The last step that can fail, so the settings below are assigned only for an accepted record.
  // Without a bitmap in the record the layer keeps its pixels; without a bitmap in the layer the
  // pixels read are dropped.
  if (tail[26] && Bitmap && !IEHandOverImage(pixels, Bitmap)) return fail();

  GUID.D1 = iebytes::U32(head + 4);
  GUID.D2 = static_cast<uint16_t>(head[8] | (head[9] << 8));
  GUID.D3 = static_cast<uint16_t>(head[10] | (head[11] << 8));
  std::memcpy(GUID.D4, head + 12, 8);
  Width = LayerGetI32(head + 20);
  Height = LayerGetI32(head + 24);
  Visible = head[28] != 0;
  ShowBox = head[29] != 0;
  Selectable = head[30] != 0;
  Opacity = LayerGetI32(head + 31);
  PosX = LayerGetI32(head + 35);
  PosY = LayerGetI32(head + 39);
  ScreenBox = TRect{LayerGetI32(head + 43), LayerGetI32(head + 47), LayerGetI32(head + 51), LayerGetI32(head + 55)};
  CropToImage = head[59] != 0;
  Locked = head[60] != 0;
  MagnifyEnabled = head[61] != 0;
  MagnifyRate = rate;
  MagnifyStyle = head[77];
  MagnifySource = head[78];
  RenderFlag = head[85] != 0;
  ResampleFilter = static_cast<TResampleFilter>(head[90]);
  UseResampleFilter = head[91] != 0;
  Name = std::move(name);
  IsMask = tail[0] != 0;
  DimOutside = tail[1] != 0;
  SetRotation(rotation);
  RotationCenterX = cx;
  RotationCenterY = cy;
  // Settings or pixels changed: what was computed for drawing is stale.
  DropDrawCaches();
  // Goes by the stated length, not by what was read, so extra bytes at the record's end are
  // skipped.
  stream.Seek(start + length, soBeginning);
  return true;
}
