// TIELayer: one layer of an editing view. Its own bitmap (layer 0's is the
// view's image), position and optional display size in layer-0 pixels,
// rotation, opacity, visibility, magnifier and mask options, and what the last
// drawing put where on the client area. The view keeps the ordered list
// (index 0 at the bottom) and converts through its own coordinate conversions.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ieplatformutils.h"
#include "core/zodizevi.h"
#include "platform/graphics/canvas.h"

class TIEBitmap;
class TIEAbstractEditView;
class TStream;

// OnLayerNotify events.
enum TIELayerEvent : uint8_t {
  ielSelected = 0,
  ielMoved = 1,
  ielResized = 2,
  ielMoving = 3,
  ielResizing = 4,
  ielRotating = 5,
  ielRotated = 6,
  ielBeginResizing = 7,
  ielBeginMoving = 8,
};

// Grips of a selection rectangle and of a layer.
enum TIEGrip : uint8_t {
  ieNone = 0,
  ieTopLeft = 1,
  ieTopRight = 2,
  ieBottomRight = 3,
  ieBottomLeft = 4,
  ieLeftSide = 5,
  ieRightSide = 6,
  ieTopSide = 7,
  ieBottomSide = 8,
  ieRotationCenter = 9,
};

// A new identifier (the platform's random UUID in the GUID layout).
TGUID IENewGUID();

// What a drawing cache of a layer was made for: the layer's bitmap, its size,
// position and explicit size, the rotation and its centre, and for a mask
// plane the mask layer's position, explicit size and bitmap size.
struct TIELayerDrawKey {
  const TIEBitmap* Bitmap = nullptr;
  int32_t BitmapWidth = 0, BitmapHeight = 0;
  int32_t PosX = 0, PosY = 0, Width = 0, Height = 0;
  double Angle = 0, CenterX = 0, CenterY = 0;
  int32_t MaskPosX = 0, MaskPosY = 0, MaskWidth = 0, MaskHeight = 0, MaskBitmapWidth = 0, MaskBitmapHeight = 0;
  bool operator==(const TIELayerDrawKey&) const = default;
};

class TIELayer {
public:
  // share: the layer takes bitmap as it is. Otherwise a new bitmap shaped
  // like the template (a wrapped platform bitmap when the template wraps one;
  // else its storage location, size and pixel format; empty without a
  // template). The layer owns its bitmap in both cases.
  TIELayer(TIEAbstractEditView* owner, bool share, TIEBitmap* bitmap);
  ~TIELayer();
  TIELayer(const TIELayer&) = delete;
  TIELayer& operator=(const TIELayer&) = delete;

  // Display size in layer-0 pixels; 0 means the bitmap's own.
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t GetWidth() const;
  int32_t GetHeight() const;

  // Degrees, in the sense of the processing rotation. Whole multiples of 360
  // are stored as 0.
  double Rotation() const { return fRotation; }
  void SetRotation(double angle);
  double RotationCenterX = 0.5;  // fractions of the bitmap size
  double RotationCenterY = 0.5;

  std::unique_ptr<TIEBitmap> MaskCache;  // alpha computed from this layer when it is a mask
  TIELayerDrawKey MaskCacheKey;          // what MaskCache was computed for
  // The turned bitmap a rotated layer is drawn with, where its top-left lies
  // relative to the position, and what it was made for. Dropped when the
  // pixels change (the view's content updates); the key covers the rest.
  std::unique_ptr<TIEBitmap> RotatedCache;
  TPoint RotatedOffset{};
  TIELayerDrawKey RotatedCacheKey;
  // Both caches dropped.
  void DropDrawCaches();
  TIEAbstractEditView* Owner = nullptr;
  TIEBitmap* Bitmap = nullptr;  // freed by the layer when OwnsBitmap
  bool OwnsBitmap = true;
  bool Visible = true;
  bool ShowBox = true;
  int32_t Opacity = 255;
  int32_t PosX = 0;  // top-left in layer-0 pixels, may be negative
  int32_t PosY = 0;
  TRect ScreenBox{};  // client rectangle of the last drawing
  bool CropToImage = false;
  bool Locked = false;
  bool Selectable = true;
  bool MagnifyEnabled = false;
  double MagnifyRate = 2.0;
  uint8_t MagnifyStyle = 0;   // 0 rectangle, 1 ellipse
  uint8_t MagnifySource = 1;  // 0 layer 0's bitmap, 1 what is already composed
  bool RenderFlag = false;
  TResampleFilter ResampleFilter = rfNone;
  bool UseResampleFilter = false;
  std::string Name;
  bool IsMask = false;  // the opacity mask of the layer below
  TRect DrawnDest{};
  TRect DrawnSource{};
  TPoint Corners[4]{};  // client corners of the rotated outline
  bool DimOutside = false;
  TGUID GUID{};

  // Caller data. With a length above 0 the layer keeps its own copy of those
  // bytes (copied again by Assign, freed with the layer); with length 0 it
  // keeps the caller's pointer, never frees it, and Assign copies the pointer.
  void* UserData() const { return fUserData; }
  int32_t UserDataLen() const { return fUserDataLen; }
  void SetUserData(const void* data, int32_t length);

  // The defaults (rotation through its setter), no user data. ResampleFilter,
  // UseResampleFilter and Name are left.
  void Reset();
  // Copies the settings and the bitmap's content of source; rotation, its
  // centre and the GUID stay this layer's.
  void Assign(const TIELayer& source);

  // The layer record (undo entries of the layer kinds): a 32-bit length (this
  // field included), the identifier, the settings, the name in UTF-8, the
  // rotation and its centre, and the bitmap's raw serialisation when asked.
  // The user-data field is written as four zero bytes. Stream errors raise.
  void SaveToStream(TStream& stream, bool withBitmap) const;
  // Reads one record from the stream's position. A record that is too short,
  // runs past the stream's end or holds bad values changes nothing and gives
  // false; the stream is left behind the record in every case (at its end
  // when the record claims more). The user-data field is ignored.
  bool LoadFromStream(TStream& stream);
  // The identifier as the record stores it (little-endian fields).
  std::array<uint8_t, 16> GUIDBytes() const;

  // Client <-> layer-bitmap coordinates through the owner view.
  int32_t LayerXScr2Bmp(int32_t x) const;
  int32_t LayerYScr2Bmp(int32_t y) const;
  int32_t LayerXBmp2Scr(int32_t bx) const;
  int32_t LayerYBmp2Scr(int32_t by) const;

private:
  double fRotation = 0;
  void* fUserData = nullptr;
  int32_t fUserDataLen = 0;
  std::vector<uint8_t> fOwnedUserData;
};
