#include "core/ielayer.h"

#include <cmath>
#include <cstring>

#include "core/iebitmap.h"
#include "core/ieview.h"
#include "platform/base/uuid.h"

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
    auto made = std::make_unique<TIEBitmap>();
    if (bitmap) {
      // Shaped like the template: a wrapped platform bitmap stays one.
      made->SetLocation(bitmap->Location());
      if (bitmap->Width() > 0 && bitmap->Height() > 0 && bitmap->PixelFormat() != ieNull)
        made->Allocate(bitmap->Width(), bitmap->Height(), bitmap->PixelFormat());
    }
    Bitmap = made.release();
  }
  OwnsBitmap = true;
  Reset();
}

TIELayer::~TIELayer() {
  if (OwnsBitmap) delete Bitmap;
  Bitmap = nullptr;
}

int32_t TIELayer::GetWidth() const { return Width != 0 ? Width : (Bitmap ? Bitmap->Width() : 0); }
int32_t TIELayer::GetHeight() const { return Height != 0 ? Height : (Bitmap ? Bitmap->Height() : 0); }

void TIELayer::SetRotation(double angle) {
  // Whole turns (no fraction, a multiple of 360) are no rotation.
  if (std::trunc(angle) == angle && std::fmod(angle, 360.0) == 0.0)
    fRotation = 0;
  else
    fRotation = angle;
}

void TIELayer::SetUserData(const void* data, int32_t length) {
  fOwnedUserData.clear();
  if (length > 0 && data) {
    const auto* p = static_cast<const uint8_t*>(data);
    fOwnedUserData.assign(p, p + length);
    fUserData = fOwnedUserData.data();
    fUserDataLen = length;
  } else {
    fUserData = const_cast<void*>(data);
    fUserDataLen = 0;
  }
}

void TIELayer::Reset() {
  Width = Height = 0;
  SetRotation(0);
  MaskCache.reset();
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
  Width = source.Width;
  Height = source.Height;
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
int32_t TruncTo32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}
}  // namespace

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
