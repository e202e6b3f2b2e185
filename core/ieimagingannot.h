// Annotations of scanned-document TIFF files (tag 32932): marks drawn over the
// page (lines, text, embedded or referenced pictures) in the named-block format
// of imaging annotation software. The TIFF reader hands the tag's bytes to
// LoadFromStandardBuffer; the TIFF writer writes SaveToStandardBuffer's bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ieevents.h"
#include "platform/graphics/canvas.h"

class TIEBitmap;

// Size of a mark's attribute record.
constexpr int64_t IEAnnotAttribSize = 164;

// Mark types the model interprets.
enum : uint32_t {
  ieaImageEmbedded = 1,   // picture in an "OiDIB" block
  ieaImageReference = 2,  // picture named by an "OiFilNam" block (never opened)
  ieaStraightLine = 3,
  ieaFreehandLine = 4,
  ieaTypedText = 7,       // 7 to 10: text marks
  ieaAttachANote = 10,
  ieaForm = 12,
};

// Converts a packed DIB (header, palette, bits) into a bitmap; false when it
// cannot. Set by the DIB import of the processing unit; while it is unset the
// "OiDIB" block of an image mark stays with the mark as raw bytes and is
// written back unchanged.
using TIEAnnotDIBDecoder = bool (*)(const uint8_t* dib, int64_t length, TIEBitmap& image);
// Builds a packed DIB of the bitmap with the given resolution; false when it cannot.
using TIEAnnotDIBEncoder = bool (*)(TIEBitmap& image, int32_t dpiX, int32_t dpiY, std::vector<uint8_t>& dib);
extern TIEAnnotDIBDecoder IEAnnotDIBDecoder;
extern TIEAnnotDIBEncoder IEAnnotDIBEncoder;

// A named block of a mark.
struct TIEImagingBlock {
  std::string Name;
  // The block's bytes, for blocks the model does not interpret ("OiFilNam",
  // the 56-byte "OiAnoDat" of image and form marks, blocks of other marks...).
  std::vector<uint8_t> Data;
  // The place of a block the model holds as points, text or picture: written
  // from the model, at this place, when saved. A decoded "OiDIB" keeps its
  // bytes in Data as well, written back when no DIB can be made of Image.
  bool Interpreted = false;
  bool operator==(const TIEImagingBlock&) const = default;
};

class TIEImagingObject : public TObject {
public:
  TIEImagingObject();
  ~TIEImagingObject() override;
  TIEImagingObject(const TIEImagingObject&) = delete;
  TIEImagingObject& operator=(const TIEImagingObject&) = delete;

  // The mark-attributes record, byte for byte.
  uint8_t Attrib[IEAnnotAttribSize];
  // Its mark type (32-bit unsigned at offset 0) and font height (the lfHeight
  // of the LOGFONT at offset 48, 32-bit signed).
  uint32_t MarkType() const;
  void SetMarkType(uint32_t type);
  int32_t FontHeight() const;
  void SetFontHeight(int32_t height);

  // Line marks: the points; empty otherwise.
  std::vector<TPoint> Points;
  int32_t PointCount() const { return static_cast<int32_t>(Points.size()); }
  // Text marks: the text (no value when the mark has none).
  std::optional<std::string> Text;
  // Embedded-picture marks: the picture, or nullptr.
  std::unique_ptr<TIEBitmap> Image;
  // The mark's named blocks in file order (see TIEImagingBlock); empty for a
  // mark made in memory.
  std::vector<TIEImagingBlock> Blocks;
};

class TIEImagingAnnot : public TObject {
public:
  TIEImagingAnnot() = default;
  ~TIEImagingAnnot() override = default;
  TIEImagingAnnot(const TIEImagingAnnot&) = delete;
  TIEImagingAnnot& operator=(const TIEImagingAnnot&) = delete;

  // The owning parameter record.
  TObject* Parent = nullptr;
  std::vector<std::unique_ptr<TIEImagingObject>> Objects;
  // Cleared by a load.
  bool UserChanged = false;

  // Frees every object.
  void Clear();
  // Clear, then a copy of each of source's objects (attributes, points, text,
  // picture and kept blocks).
  void Assign(const TIEImagingAnnot& source);

  // Appends the marks of an annotation block (the caller clears first). Every
  // size, count and length is checked against the block: a bad entry ends the
  // parse and keeps the marks read up to it; text without its zero ends at its
  // block's end.
  void LoadFromStandardBuffer(const void* buffer, int64_t length);
  // Builds the block: nullptr and 0 when there are no objects. Image marks
  // without a kept "OiAnoDat" get one with the screen's resolution.
  void SaveToStandardBuffer(std::unique_ptr<uint8_t[]>& buffer, int64_t& length) const;
};
