/*
 * Turns a list of layers into one stream and back: a fixed start, all the layer headers, then all
 * the pixel blocks. The writer builds the headers in memory with an empty eight-byte slot for each
 * block's position and fills a slot once its block's place is known. The reader parses every
 * header first, through a reader that cannot pass the stream's end, then takes the blocks in
 * order. Writer, reader, settings copy and smallest header size all follow one field list, so a
 * new field must go into each of them and be tied to a version.
 */
#include "io/ielayersstream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "core/iefiletypes.h"
#include "core/ielayer.h"
#include "core/ielebytes.h"
#include "core/ietextcode.h"
#include "core/zodizevi.h"
#include "io/iefileformats.h"
#include "io/ielayerszip.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"

namespace {

constexpr char kSignature[13] = {'V', 'I', 'Z', 'I', 'D', 'A', 'D', 'L', 'A', 'Y', 'E', 'R', 'S'};
constexpr int64_t kHeaderSize = 25;

// Little-endian reading from a stream that never passes a limit.
class TLayersReader {
public:
  // The end is an absolute stream position, not a length. What is left is worked out from the
  // stream's own position at each read, so seeks made outside this class are taken into account.
  TLayersReader(TStream& s, int64_t end) : s_(s), end_(end) {}
  int64_t Left() const { return end_ - s_.Position(); }
  // A negative or too long request fails before the stream is touched: with 3 bytes left, I32
  // returns false and the position stays where it was.
  bool Bytes(void* p, int64_t n) { return n >= 0 && n <= Left() && s_.Read(p, n) == n; }
  bool U8(uint8_t& v) { return Bytes(&v, 1); }
  bool Bool(bool& v) {
    uint8_t b;
    if (!U8(b)) return false;
    v = b != 0;
    return true;
  }
  bool I32(int32_t& v) {
    uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    // The bytes are widened to unsigned before the shift, so a high top byte reaches the sign bit
    // without signed overflow: FF FF FF FF gives -1.
    v = static_cast<int32_t>(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
    return true;
  }
  bool F64(double& v) {
    uint8_t b[8];
    if (!Bytes(b, 8)) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= uint64_t(b[i]) << (8 * i);
    // Copies the bit pattern instead of converting the number: 0x3FF0000000000000 becomes 1.0.
    std::memcpy(&v, &u, 8);
    return true;
  }

private:
  TStream& s_;
  int64_t end_;
};

// The smallest layer header a version can have (empty name, no user data).
int64_t MinLayerHeader(int32_t version) {
  // Version 1 has 26 bytes up to the magnify style, 9 for the render flag and size, and 8 for the
  // block position. Version 3 adds 12: source, filter and its switch, two 32-bit lengths and the
  // mask flag. A version 6 header thus takes at least 57 bytes.
  int64_t n = 43;
  if (version > 2) n += 12;
  if (version > 3) n += 1;
  if (version > 5) n += 1;
  return n;
}

// The I/O parameters of a raster block, by the layer's pixel format.
void SetBlockParams(TVizidAdIO& io, TIEBitmap& bitmap) {
  TIOParamsVals& p = io.Params();
  switch (bitmap.PixelFormat()) {
    case ie1g:
      p.BitsPerSample = 1;
      p.SamplesPerPixel = 1;
      break;
    case ie8g:
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 1;
      p.JPEG_ColorSpace = 1;
      break;
    // Formats other than the two grey ones all get three 8-bit samples, whatever their own depth.
    default:
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 3;
      p.JPEG_ColorSpace = 2;
      break;
  }
}

// One pixel block at the stream's position.
bool WriteBlock(TStream& stream, TIELayer& layer, int32_t encoding) {
  TIEBitmap* bitmap = layer.Bitmap;
  if (!bitmap) return false;
  if (encoding == -1 || encoding == -2) {
    // The raw record (deflated for -1) goes straight into the stream behind
    // its size, which is filled in once known: no copy of the whole record
    // in memory, no second one for the deflated bytes.
    const int64_t sizeAt = stream.Position();
    TIELEBytes size;
    size.I32(0);
    stream.WriteBuffer(size.b.data(), 4);
    if (encoding == -1) {
      IELayersDeflateFrom([bitmap](TStream& z) { bitmap->SaveRawToStream(&z); }, stream);
    } else {
      bitmap->SaveRawToStream(&stream);
    }
    const int64_t end = stream.Position();
    // The size field is a signed 32-bit number that does not count its own 4 bytes: a block
    // starting at 100 and ending at 1104 stores 1000. A longer record cannot be described, so the
    // write fails with the size still 0.
    if (end - sizeAt - 4 > 0x7fffffff) return false;
    TIELEBytes written;
    written.I32(static_cast<int32_t>(end - sizeAt - 4));
    stream.Seek(sizeAt, soBeginning);
    stream.WriteBuffer(written.b.data(), 4);
    stream.Seek(end, soBeginning);
    return true;
  }
  std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(bitmap);
  SetBlockParams(*io, *bitmap);
  io->SaveToStream(stream, encoding);
  return !io->Aborting();
}

// One pixel block at the stream's position, read into bitmap. The block ends
// at `size` at the latest: a file's reader sees its own block's bytes and no
// others (not the next block's, nor any it could search its start in).
bool ReadBlock(TStream& stream, int64_t size, TIEBitmap& bitmap, int32_t encoding, bool isMask) {
  if (encoding == -1 || encoding == -2) {
    // Here size is the block's absolute end, so a record length that runs into the next block is
    // refused before memory is taken for it.
    TLayersReader r(stream, size);
    int32_t s = 0;
    if (!r.I32(s) || s < 0 || s > r.Left()) return false;
    // The block's bytes in memory, so that a raw header is checked against the
    // data that are really there before its image is allocated.
    // (The read fills every byte: no zero fill first.)
    std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(std::max(s, 1))]);
    if (!r.Bytes(block.get(), s)) return false;
    if (encoding == -1) {
      // No raw record of an allowed image is longer than this.
      const int64_t cap = IEGetPixelLimit() * 8 + (int64_t{1} << 20);
      // The cap allows 8 bytes per pixel of the limit plus 1 MiB for the rest of the record; with
      // a limit of 100,000,000 that is 801,048,576 bytes. It keeps a small deflated block from
      // growing without bound.
      const std::vector<uint8_t> data = IELayersInflate(block.get(), s, cap);
      // The deflated bytes are released before the image is built, so they do not add to the peak
      // memory.
      block.reset();
      const uint8_t* p = data.data();
      return bitmap.LoadRawFromStream(&p, static_cast<int64_t>(data.size()), nullptr);
    }
    const uint8_t* p = block.get();
    return bitmap.LoadRawFromStream(&p, s, nullptr);
  }
  // An image file has no size field in front of it; its length is whatever lies between the
  // current position and the block's end.
  const int64_t length = size - stream.Position();
  if (length <= 0) return false;
  std::vector<uint8_t> block(static_cast<size_t>(length));
  if (stream.Read(block.data(), length) != length) return false;
  TIEMemStream own(block.data(), length);
  std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(&bitmap);
  io->SetNativePixelFormat(isMask);
  io->LoadFromStreamFormat(own, encoding);
  // A load can end without an abort and still leave no pixels, so the bitmap is checked as well.
  return !io->Aborting() && !bitmap.IsEmpty();
}

// The name of a layers stream's encoding, for a reason.
std::string EncodingName(int32_t encoding) {
  if (encoding < 0) return encoding == -1 ? "deflated raw" : "raw";
  const TIEFileFormatInfo* info = FindFileFormatInfo(encoding);
  return info ? info->FullName : "type " + std::to_string(encoding);
}

}  // namespace

bool IELayersEncodingAllowed(int32_t encoding) {
  if (encoding == -1 || encoding == -2) return true;
  // Must follow the test for -1 and -2, as it turns away zero and every other negative value. The
  // layer and object formats are excluded even if the registry can read and write them.
  if (encoding <= 0 || encoding == ioIEV || encoding == ioLYR || encoding == ioALL) return false;
  const TIEFileFormatInfo* info = FindFileFormatInfo(static_cast<TIEFileFormatId>(encoding));
  // Both routines are required in either direction: a format with a reader but no writer is
  // refused when a stream is read, too.
  return info && info->ReadFunction.load() && info->WriteFunction.load();
}

void IECopyStreamedLayerSettings(TIELayer& dest, const TIELayer& source) {
  // These are the fields a layer header holds. The reader uses this copy to give layer 0 its
  // starting values, so a field left out here would fall back to the default when an older version
  // lacks it.
  dest.Visible = source.Visible;
  dest.ShowBox = source.ShowBox;
  dest.Opacity = source.Opacity;
  dest.PosX = source.PosX;
  dest.PosY = source.PosY;
  dest.CropToImage = source.CropToImage;
  dest.Locked = source.Locked;
  dest.MagnifyEnabled = source.MagnifyEnabled;
  dest.MagnifyRate = source.MagnifyRate;
  dest.MagnifyStyle = source.MagnifyStyle;
  dest.MagnifySource = source.MagnifySource;
  dest.RenderFlag = source.RenderFlag;
  dest.Width = source.Width;
  dest.Height = source.Height;
  dest.ResampleFilter = source.ResampleFilter;
  dest.UseResampleFilter = source.UseResampleFilter;
  dest.Name = source.Name;
  dest.SetUserData(source.UserData(), source.UserDataLen());
  dest.IsMask = source.IsMask;
  dest.Selectable = source.Selectable;
  dest.DimOutside = source.DimOutside;
}

bool IEWriteLayersStream(TStream& stream, const std::vector<TIELayer*>& layers, int32_t encoding, bool utf8Names) {
  if (encoding == 1) encoding = ioPNG;
  if (!IELayersEncodingAllowed(encoding) || layers.empty() || layers.size() > 0x7fffffff) return false;
  // Checked for the whole list before the first byte goes out, so a missing bitmap in a late layer
  // does not leave half a stream behind.
  for (const TIELayer* l : layers)
    if (!l || !l->Bitmap) return false;
  try {
    TIELEBytes head;
    head.Raw(kSignature, 13);
    head.I32(IELayersStreamVersion);
    head.I32(encoding);
    head.I32(static_cast<int32_t>(layers.size()));
    // Where each header's block position goes, from the stream's start.
    std::vector<size_t> slots;
    for (const TIELayer* l : layers) {
      head.Bool(l->Visible);
      head.Bool(l->ShowBox);
      head.I32(l->Opacity);
      head.I32(l->PosX);
      head.I32(l->PosY);
      head.Bool(l->CropToImage);
      head.Bool(l->Locked);
      head.Bool(l->MagnifyEnabled);
      head.F64(l->MagnifyRate);
      head.U8(l->MagnifyStyle);
      head.U8(l->MagnifySource);
      head.Bool(l->RenderFlag);
      head.I32(l->Width);
      head.I32(l->Height);
      head.U8(l->ResampleFilter);
      head.Bool(l->UseResampleFilter);
      // The length is taken after the conversion, since it counts stored bytes: an e with an acute
      // accent is 2 bytes in UTF-8 and 1 in Windows-1252.
      const std::string name = utf8Names ? l->Name : IEUtf8ToCp1252(l->Name);
      if (name.size() > 0x7fffffff) return false;
      head.I32(static_cast<int32_t>(name.size()));
      head.Raw(name.data(), name.size());
      const int32_t u = std::max(l->UserDataLen(), 0);
      head.I32(u);
      if (u > 0) head.Raw(l->UserData(), static_cast<size_t>(u));
      head.Bool(l->IsMask);
      head.Bool(l->Selectable);
      head.Bool(l->DimOutside);
      // Noted before the two zeros are added, so it is the offset of the position field itself.
      // For a single layer with no name or user data it is 74, in a header part of 82 bytes.
      slots.push_back(head.b.size());
      head.I32(0);
      head.I32(0);
    }
    const int64_t start = stream.Position();
    stream.WriteBuffer(head.b.data(), static_cast<int64_t>(head.b.size()));
    for (size_t i = 0; i < layers.size(); ++i) {
      // The block's absolute position goes into its header's reservation.
      const int64_t pos = stream.Position();
      // Positions count from the beginning of the whole stream, not of the layers part: written at
      // offset 1000, the first block of that single-layer example is stored as 1082. The bytes
      // therefore cannot be moved to another offset without changing the slots.
      TIELEBytes at;
      at.I32(static_cast<int32_t>(pos & 0xffffffff));
      at.I32(static_cast<int32_t>(pos >> 32));
      stream.Seek(start + static_cast<int64_t>(slots[i]), soBeginning);
      stream.WriteBuffer(at.b.data(), 8);
      stream.Seek(pos, soBeginning);
      if (!WriteBlock(stream, *layers[i], encoding)) return false;
      // The next block is appended at the stream's end, wherever the block's writer left the
      // position.
      stream.Seek(0, soEnd);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool IEReadLayersStream(TStream& stream, std::vector<std::unique_ptr<TIELayer>>& layers, const TIELayer* base,
                        TIEAbstractEditView* owner, bool utf8Names, std::vector<int64_t>* blockBytes,
                        int32_t* encodingRead) {
  // The result is gathered in local lists and handed over only after the last block, so a failure
  // at any point leaves layers empty.
  layers.clear();
  std::vector<int64_t> sizes;
  std::vector<std::unique_ptr<TIELayer>> read;
  try {
    const int64_t size = stream.Size();
    TLayersReader r(stream, size);
    char signature[13];
    int32_t version = 0, encoding = 0, count = 0;
    if (!r.Bytes(signature, 13) || std::memcmp(signature, kSignature, 13) != 0) {
      IELoadNoteRefusal("it does not start with a layers stream's signature");
      return false;
    }
    if (!r.I32(version) || !r.I32(encoding) || !r.I32(count)) return false;
    if (version < 1 || version > IELayersStreamVersion) {
      IELoadNoteRefusal("its layers stream is of version " + std::to_string(version) + ", and versions 1 to " +
                        std::to_string(IELayersStreamVersion) + " are read");
      return false;
    }
    if (!IELayersEncodingAllowed(encoding)) return false;
    // Set as soon as the encoding is accepted, so the caller can have it even when a later step
    // fails.
    if (encodingRead) *encodingRead = encoding;
    // Bounds the count by the bytes present before any layer is made: 1000 layers of version 6
    // need at least 57,000. The product is 64-bit, so a huge count cannot wrap round.
    if (count < 1 || int64_t{count} * MinLayerHeader(version) > r.Left()) return false;
    std::vector<int64_t> positions;
    for (int32_t i = 0; i < count; ++i) {
      auto l = std::make_unique<TIELayer>(owner, false, nullptr);
      if (i == 0 && base) IECopyStreamedLayerSettings(*l, *base);
      uint8_t style = 0, source = 0, filter = 0;
      // The chain reads strictly from left to right and stops at the first failure; its order is
      // the stream's field order.
      bool ok = r.Bool(l->Visible) && r.Bool(l->ShowBox) && r.I32(l->Opacity) && r.I32(l->PosX) && r.I32(l->PosY) &&
                r.Bool(l->CropToImage) && r.Bool(l->Locked) && r.Bool(l->MagnifyEnabled) && r.F64(l->MagnifyRate) &&
                r.U8(style);
      if (!ok) return false;
      l->MagnifyStyle = style;
      if (version > 2) {
        if (!r.U8(source)) return false;
        l->MagnifySource = source;
      }
      if (!r.Bool(l->RenderFlag) || !r.I32(l->Width) || !r.I32(l->Height)) return false;
      if (version > 2) {
        bool use = false;
        int32_t k = 0;
        if (!r.U8(filter) || !r.Bool(use) || !r.I32(k)) return false;
        // The filter is compared with the highest accepted value before it is cast to the enum,
        // and the name length with the bytes left before the string is allocated.
        if (filter > rfProjectWB || k < 0 || k > r.Left()) return false;
        l->ResampleFilter = static_cast<TResampleFilter>(filter);
        l->UseResampleFilter = use;
        std::string name(static_cast<size_t>(k), '\0');
        if (!r.Bytes(name.data(), k)) return false;
        l->Name = utf8Names ? name : IECp1252ToUtf8(name);
        int32_t u = 0;
        if (!r.I32(u) || u < 0 || u > r.Left()) return false;
        if (u > 0) {
          std::vector<uint8_t> data(static_cast<size_t>(u));
          if (!r.Bytes(data.data(), u)) return false;
          l->SetUserData(data.data(), u);
        } else if (l->UserDataLen() > 0) {
          // Layer 0 may have taken user data from base; a stored length of zero means none, so it
          // is dropped.
          l->SetUserData(nullptr, 0);
        }
        if (!r.Bool(l->IsMask)) return false;
      }
      if (version > 3 && !r.Bool(l->Selectable)) return false;
      if (version > 5 && !r.Bool(l->DimOutside)) return false;
      int32_t low = 0, high = 0;
      if (!r.I32(low) || !r.I32(high)) return false;
      // Any eight bytes form a double, so infinities and NaN are refused here.
      if (!std::isfinite(l->MagnifyRate)) return false;
      // The halves pass through unsigned types, as a low half of 0x80000000 or more would
      // otherwise be sign-extended over the high one. A value too large for a signed position
      // turns negative and fails the range check below.
      positions.push_back(static_cast<int64_t>((uint64_t(uint32_t(high)) << 32) | uint32_t(low)));
      l->ScreenBox = {};
      read.push_back(std::move(l));
    }
    // Blocks lie behind the headers, each after the one before it and ending
    // where the next one starts, so that no byte is part of two blocks and no
    // pixels are decoded twice.
    int64_t next = stream.Position();
    for (int32_t i = 0; i < count; ++i) {
      const int64_t pos = positions[static_cast<size_t>(i)];
      if (pos < next || pos >= size) return false;
      const int64_t blockEnd = i + 1 < count ? positions[static_cast<size_t>(i) + 1] : size;
      // With blocks at 139 and 300 in a stream of 500 bytes, the first may use 161 bytes and the
      // second 200. Equal or falling positions fail.
      if (blockEnd <= pos || blockEnd > size) return false;
      stream.Seek(pos, soBeginning);
      TIEBitmap pixels;
      if (!ReadBlock(stream, blockEnd, pixels, encoding, read[static_cast<size_t>(i)]->IsMask)) {
        const int64_t bytes = blockEnd - pos;
        IELoadNoteRefusalUnlessNoted("the block of its layer " + std::to_string(i + 1) + ", " +
                                     std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " up to " +
                                     (i + 1 < count ? "where the next begins" : "its end") + ", holds no " +
                                     EncodingName(encoding) + " image that could be read");
        return false;
      }
      // A raw block ends where its size says.
      next = encoding < 0 ? stream.Position() : blockEnd;
      // For raw blocks this counts the 4 size bytes and the record but no gap behind it; for image
      // files it is the whole stretch up to the next block.
      sizes.push_back(next - pos);
      if (!IEHandOverImage(pixels, read[static_cast<size_t>(i)]->Bitmap)) return false;
    }
  } catch (...) {
    // Damaged deflated data raises in the inflater and ends up here.
    return false;
  }
  layers = std::move(read);
  if (blockBytes) *blockBytes = std::move(sizes);
  return true;
}
