// JPEG 2000 recognisers, reader and writer over OpenJPEG. The codec reads and
// writes the caller's stream through callbacks (no temporary files); the
// reader turns the codec's components (any precision, sign and sampling) into
// a 1-bit or 24-bit bitmap with an optional alpha plane, and the writer makes
// gray, RGB or RGBA images, lossless or at a rate, in layer or resolution
// order. Sizes are checked against the pixel limit before anything decodes.
#include "formats/iej2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iebytes.h"
#include "core/ieview.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"

namespace {

// ---- YCbCr tables ----

struct TYCbCrTables {
  int CrToR[256], CbToB[256], CrToG[256], CbToG[256];
};

TYCbCrTables BuildYCbCrTables() {
  TYCbCrTables t{};
  // The factors are computed in single precision from the luma weights.
  const float wr = 0.299f, wg = 0.587f, wb = 0.114f;
  const float kCrR = 2.0f - 2.0f * wr;
  const float kCbB = 2.0f - 2.0f * wb;
  const float kCrG = wr * kCrR / wg;
  const float kCbG = wb * kCbB / wg;
  for (int v = 0; v < 256; ++v) {
    const float d = static_cast<float>(v - 128);
    t.CrToR[v] = static_cast<int>(std::nearbyint(kCrR * d));
    t.CbToB[v] = static_cast<int>(std::nearbyint(kCbB * d));
    t.CrToG[v] = -static_cast<int>(std::nearbyint(kCrG * d));
    t.CbToG[v] = -static_cast<int>(std::nearbyint(kCbG * d));
  }
  return t;
}

const TYCbCrTables& YCbCrTables() {
  static const TYCbCrTables tables = BuildYCbCrTables();
  return tables;
}

inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// ---- The codec's stream over ours ----

// Offsets the codec asks for count from the position the stream had when the
// codec got it; reads stop at `end`.
struct TOpjStreamState {
  TStream* stream = nullptr;
  int64_t start = 0;
  int64_t end = 0;  // reading only
  bool failed = false;
};

OPJ_SIZE_T OpjRead(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* st = static_cast<TOpjStreamState*>(user);
  try {
    const int64_t left = st->end - st->stream->Position();
    if (left <= 0) return static_cast<OPJ_SIZE_T>(-1);
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(count));
    const int64_t got = st->stream->Read(buffer, n);
    if (got <= 0) return static_cast<OPJ_SIZE_T>(-1);
    return static_cast<OPJ_SIZE_T>(got);
  } catch (...) {
    st->failed = true;
    return static_cast<OPJ_SIZE_T>(-1);
  }
}

OPJ_SIZE_T OpjWrite(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* st = static_cast<TOpjStreamState*>(user);
  try {
    const int64_t put = st->stream->Write(buffer, static_cast<int64_t>(count));
    if (put == static_cast<int64_t>(count)) return count;
  } catch (...) {
  }
  st->failed = true;
  return static_cast<OPJ_SIZE_T>(-1);
}

OPJ_OFF_T OpjSkip(OPJ_OFF_T count, void* user) {
  auto* st = static_cast<TOpjStreamState*>(user);
  try {
    const int64_t target = st->stream->Position() + count;
    if (target < st->start) return -1;
    st->stream->Seek(target, soBeginning);
    return count;
  } catch (...) {
    st->failed = true;
    return -1;
  }
}

OPJ_BOOL OpjSeek(OPJ_OFF_T offset, void* user) {
  auto* st = static_cast<TOpjStreamState*>(user);
  try {
    if (offset < 0) return OPJ_FALSE;
    st->stream->Seek(st->start + offset, soBeginning);
    return OPJ_TRUE;
  } catch (...) {
    st->failed = true;
    return OPJ_FALSE;
  }
}

// The codec's messages go to the debug log, never to the terminal.
void OpjMessage(const char* msg, void*) {
  if (!msg) return;
  std::string text = msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  IEDebugLog("JPEG 2000: " + text);
}
void OpjQuiet(const char*, void*) {}

struct TCodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TStreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TCodecPtr = std::unique_ptr<opj_codec_t, TCodecDeleter>;
using TOpjStreamPtr = std::unique_ptr<opj_stream_t, TStreamDeleter>;
using TImagePtr = std::unique_ptr<opj_image_t, TImageDeleter>;

void InstallHandlers(opj_codec_t* codec) {
  opj_set_error_handler(codec, OpjMessage, nullptr);
  opj_set_warning_handler(codec, OpjQuiet, nullptr);
  opj_set_info_handler(codec, OpjQuiet, nullptr);
}

bool ReadSignature(TStream& Stream, uint8_t* buf, int64_t n) {
  const int64_t pos = Stream.Position();
  bool ok = false;
  try {
    ok = Stream.Read(buf, n) == n;
  } catch (...) {
    ok = false;
  }
  Stream.Seek(pos, soBeginning);
  return ok;
}

bool IsJP2Bytes(const uint8_t* b) {
  static const uint8_t sig[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return std::memcmp(b, sig, 12) == 0;
}
bool IsJ2KBytes(const uint8_t* b) { return b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51; }

// ---- Decoding ----

// The most pixels one byte of code stream is taken to give. A flat image codes
// in almost nothing (4000 x 4000 of one gray in 169 bytes), so this is a
// choice, not the codec's bound: far beyond the ratios real files are written
// at (a natural RGB image at 1:5000 gives about 15000 pixels a byte).
constexpr int64_t kJ2KPixelsPerByte = 16384;


// Reads the code stream's image and tile size marker (in a JP2 file, inside
// the first code stream box) and checks it before the codec sees it: the
// image within the pixel limit, at least one component, a tile grid of at
// most 65535 tiles that the data can hold. The codec would otherwise set up
// any forged geometry.
bool TilePartsWhole(TStream& stream, int64_t at, int64_t end, uint64_t tiles, int64_t& tileData);

bool PrecheckSize(TStream& stream, int64_t start, int64_t end, bool jp2, bool* tilePartsWhole,
                  bool* dataHoldsImage, int64_t* imageData) {
  int64_t at = start;
  if (jp2) {
    bool found = false;
    for (int boxes = 0; boxes < 4096 && at + 8 <= end; ++boxes) {
      uint8_t h[16];
      stream.Seek(at, soBeginning);
      if (stream.Read(h, 8) != 8) return false;
      uint64_t len = iebytes::BE32(h);
      int64_t head = 8;
      if (len == 1) {
        if (at + 16 > end || stream.Read(h + 8, 8) != 8) return false;
        len = (uint64_t{iebytes::BE32(h + 8)} << 32) | iebytes::BE32(h + 12);
        head = 16;
      }
      if (std::memcmp(h + 4, "jp2c", 4) == 0) {
        // The code stream box: to its end, or to the file's (length 0).
        if (len >= static_cast<uint64_t>(head) && len <= static_cast<uint64_t>(end - at))
          end = at + static_cast<int64_t>(len);
        at += head;
        found = true;
        break;
      }
      if (len == 0 || len < static_cast<uint64_t>(head) || len > static_cast<uint64_t>(end - at)) return false;
      at += static_cast<int64_t>(len);
    }
    if (!found) return false;
  }
  uint8_t b[42];
  if (end - at < 42) return false;
  stream.Seek(at, soBeginning);
  if (stream.Read(b, 42) != 42) return false;
  if (!IsJ2KBytes(b)) return false;
  const uint32_t xs = iebytes::BE32(b + 8), ys = iebytes::BE32(b + 12), xo = iebytes::BE32(b + 16), yo = iebytes::BE32(b + 20);
  const uint32_t xt = iebytes::BE32(b + 24), yt = iebytes::BE32(b + 28), xto = iebytes::BE32(b + 32), yto = iebytes::BE32(b + 36);
  const uint32_t comps = (uint32_t{b[40]} << 8) | b[41];
  if (xs <= xo || ys <= yo || xt == 0 || yt == 0 || comps == 0 || xto > xo || yto > yo) return false;
  if (!IEPixelCountAllowed(int64_t{xs} - xo, int64_t{ys} - yo)) return false;
  const uint64_t tilesX = (uint64_t{xs} - xto + xt - 1) / xt, tilesY = (uint64_t{ys} - yto + yt - 1) / yt;
  // Every tile has a tile-part of at least 14 bytes: a grid the code stream
  // cannot hold is refused before the codec sets up a record for each tile.
  if (tilesX * tilesY > 65535 || tilesX * tilesY * 14 > static_cast<uint64_t>(end - at)) return false;
  int64_t tileData = 0;
  *tilePartsWhole = TilePartsWhole(stream, at, end, tilesX * tilesY, tileData);
  // The codec decodes the whole image however few bytes code it (one flat
  // colour takes a few bytes a tile): the image is decoded only from tile
  // data large enough for the size it claims. Only the tile-parts' data
  // count: headers, comments and padding between them carry no pixels.
  *dataHoldsImage = IEInputCanHold(int64_t{xs} - xo, int64_t{ys} - yo, tileData, kJ2KPixelsPerByte);
  *imageData = tileData;
  return true;
}


// Walks the code stream from its start at `at`: the main header's marker
// segments, then the tile-parts by their declared lengths. True when every
// tile has a tile-part and none passes the end of the data; the codec would
// otherwise set up (and fill with nothing) tiles of any size from a header
// alone. tileData: the bytes of the tile-parts' data (from each start of data
// to the tile-part's end), their headers not counted.
bool TilePartsWhole(TStream& stream, int64_t at, int64_t end, uint64_t tiles, int64_t& tileData) {
  tileData = 0;
  uint8_t b[12];
  int64_t pos = at + 2;  // after SOC
  // The main header, up to the first tile-part.
  for (;;) {
    if (pos + 4 > end) return false;
    stream.Seek(pos, soBeginning);
    if (stream.Read(b, 4) != 4) return false;
    const uint16_t marker = iebytes::BE16(b);
    if (marker == 0xFF90) break;
    if ((marker & 0xFF00) != 0xFF00) return false;
    const uint16_t len = iebytes::BE16(b + 2);
    if (len < 2) return false;
    pos += 2 + len;
  }
  std::vector<bool> seen(static_cast<size_t>(tiles), false);
  uint64_t missing = tiles;
  while (pos + 2 <= end) {
    stream.Seek(pos, soBeginning);
    if (stream.Read(b, 2) != 2) return false;
    const uint16_t marker = iebytes::BE16(b);
    if (marker != 0xFF90) break;  // the end of the code stream, or what follows it
    if (pos + 12 > end || stream.Read(b + 2, 10) != 10) return false;
    const uint16_t tile = iebytes::BE16(b + 4);
    const uint32_t length = iebytes::BE32(b + 6);
    if (iebytes::BE16(b + 2) != 10 || tile >= tiles) return false;
    if (!seen[tile]) {
      seen[tile] = true;
      --missing;
    }
    // Length 0: the last tile-part, to the end of the code stream.
    const int64_t partEnd = length == 0 ? end : pos + int64_t{length};
    if (length != 0 && (length < 14 || static_cast<int64_t>(length) > end - pos)) return false;
    // The tile-part header's segments, up to its start of data.
    for (int64_t m = pos + 12; m + 2 <= partEnd;) {
      stream.Seek(m, soBeginning);
      if (stream.Read(b, 2) != 2) return false;
      if (iebytes::BE16(b) == 0xFF93) {
        tileData += partEnd - (m + 2);
        break;
      }
      if (b[0] != 0xFF || m + 4 > partEnd || stream.Read(b + 2, 2) != 2 || iebytes::BE16(b + 2) < 2) break;
      m += 2 + iebytes::BE16(b + 2);
    }
    if (length == 0) break;
    pos += length;
  }
  return missing == 0;
}

// The colour interpretation of a decoded (or header) image.
enum class TJ2Space { Gray, RGB, YCbCr, Other };

TJ2Space SpaceOf(const opj_image_t& img) {
  switch (img.color_space) {
    case OPJ_CLRSPC_GRAY:
      return TJ2Space::Gray;
    case OPJ_CLRSPC_SRGB:
      return TJ2Space::RGB;
    case OPJ_CLRSPC_SYCC:
      return TJ2Space::YCbCr;
    case OPJ_CLRSPC_UNSPECIFIED:
    case OPJ_CLRSPC_UNKNOWN:
      if (img.numcomps <= 2) return TJ2Space::Gray;
      if (img.numcomps <= 4) {
        // Three components whose chroma is subsampled are YCbCr in practice.
        if (img.comps[1].dx != 1 || img.comps[1].dy != 1 || img.comps[2].dx != 1 || img.comps[2].dy != 1)
          return TJ2Space::YCbCr;
        return TJ2Space::RGB;
      }
      return TJ2Space::Other;
    default:
      return TJ2Space::Other;
  }
}

// Which components make the colour and which the alpha: the colour ones in
// order, skipping one flagged as opacity; alpha is the flagged one, or the
// fourth of four when none is flagged.
struct TComponentChoice {
  int colour[3] = {-1, -1, -1};
  int colourCount = 0;
  int alpha = -1;
};

bool ChooseComponents(const opj_image_t& img, TJ2Space space, TComponentChoice& c) {
  const int need = space == TJ2Space::Gray ? 1 : 3;
  int flagged = -1;
  for (uint32_t i = 0; i < img.numcomps; ++i)
    if (img.comps[i].alpha) {
      flagged = static_cast<int>(i);
      break;
    }
  for (uint32_t i = 0; i < img.numcomps && c.colourCount < need; ++i)
    if (static_cast<int>(i) != flagged) c.colour[c.colourCount++] = static_cast<int>(i);
  if (c.colourCount < need) return false;
  // Gray with opacity keeps the gray only.
  if (space != TJ2Space::Gray) {
    if (flagged >= 0)
      c.alpha = flagged;
    else if (img.numcomps >= 4)
      c.alpha = 3;
  }
  return true;
}

bool PrecisionUsable(const opj_image_comp_t& c) { return c.prec >= 1 && c.prec <= 31; }

// A sample on the 0..255 scale: signed samples are moved up by half the
// range first; below 8 bits the range is stretched to 0..255, from 8 bits on
// the low bits are dropped.
struct TTo8 {
  int prec = 8;
  int64_t offset = 0;
  int64_t maxv = 255;
  int shift = 0;
  explicit TTo8(const opj_image_comp_t& c) {
    prec = static_cast<int>(c.prec);
    offset = c.sgnd ? (int64_t{1} << (prec - 1)) : 0;
    maxv = (int64_t{1} << prec) - 1;
    shift = prec > 8 ? prec - 8 : 0;
  }
  uint8_t operator()(int32_t s) const {
    int64_t v = static_cast<int64_t>(s) + offset;
    if (v <= 0) return 0;
    if (v > maxv) v = maxv;
    if (prec < 8) return static_cast<uint8_t>((v * 255 + maxv / 2) / maxv);
    return static_cast<uint8_t>(v >> shift);
  }
  // Converts n samples picked through `col` (or in order when col is null).
  void Row(const OPJ_INT32* src, const uint32_t* col, uint32_t n, uint8_t* out) const {
    if (!col && prec == 8 && offset == 0) {
      // The common case: unsigned 8-bit samples in order.
      for (uint32_t x = 0; x < n; ++x) {
        const int32_t v = src[x];
        out[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    } else if (col) {
      for (uint32_t x = 0; x < n; ++x) out[x] = (*this)(src[col[x]]);
    } else {
      for (uint32_t x = 0; x < n; ++x) out[x] = (*this)(src[x]);
    }
  }
};

// Index maps from image columns and rows to a component's samples.
struct TComponentMap {
  const opj_image_comp_t* comp = nullptr;
  std::vector<uint32_t> col;
  bool identity = false;  // same size and origin: column x is sample x

  void Build(const opj_image_t& img, int index, uint32_t width) {
    comp = &img.comps[index];
    col.resize(width);
    identity = comp->dx == 1 && comp->w == width && comp->x0 == img.x0;
    for (uint32_t x = 0; x < width; ++x) col[x] = Index(img.x0, x, comp->dx, comp->x0, comp->w);
  }
  static uint32_t Index(uint32_t origin, uint32_t i, uint32_t step, uint32_t compOrigin, uint32_t size) {
    const int64_t v = (static_cast<int64_t>(origin) + i) / std::max<uint32_t>(step, 1) - compOrigin;
    return (v < 0 || v >= size) ? 0 : static_cast<uint32_t>(v);
  }
  const OPJ_INT32* Row(const opj_image_t& img, uint32_t y) const {
    return comp->data + static_cast<size_t>(Index(img.y0, y, comp->dy, comp->y0, comp->h)) * comp->w;
  }
};

// The decoder around one stream range: header first, then (unless only the
// header is wanted) the pixels. The pixel limit is checked before decoding.
class TJ2Decoder {
public:
  TJ2Decoder(TStream& stream, int64_t length) {
    st_.stream = &stream;
    st_.start = stream.Position();
    const int64_t size = stream.Size();
    st_.end = length >= 0 ? std::min(size, st_.start + length) : size;
  }

  bool ReadHeader() {
    uint8_t sig[12] = {};
    const int64_t avail = st_.end - st_.start;
    const bool jp2 = avail >= 12 && ReadSignature(*st_.stream, sig, 12) && IsJP2Bytes(sig);
    const bool j2k = !jp2 && avail >= 4 && ReadSignature(*st_.stream, sig, 4) && IsJ2KBytes(sig);
    if (!jp2 && !j2k) return false;
    const bool sane = PrecheckSize(*st_.stream, st_.start, st_.end, jp2, &tilePartsWhole_, &dataHoldsImage_,
                                   &imageData_);
    st_.stream->Seek(st_.start, soBeginning);
    if (!sane) return false;
    codec_.reset(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec_) return false;
    InstallHandlers(codec_.get());
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(codec_.get(), &params)) return false;
    stream_.reset(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    if (!stream_) return false;
    opj_stream_set_user_data(stream_.get(), &st_, nullptr);
    opj_stream_set_user_data_length(stream_.get(), static_cast<OPJ_UINT64>(st_.end - st_.start));
    opj_stream_set_read_function(stream_.get(), OpjRead);
    opj_stream_set_skip_function(stream_.get(), OpjSkip);
    opj_stream_set_seek_function(stream_.get(), OpjSeek);
    opj_image_t* img = nullptr;
    if (!opj_read_header(stream_.get(), codec_.get(), &img) || !img) {
      if (img) opj_image_destroy(img);
      return false;
    }
    image_.reset(img);
    if (img->x1 <= img->x0 || img->y1 <= img->y0 || img->numcomps == 0) return false;
    width_ = img->x1 - img->x0;
    height_ = img->y1 - img->y0;
    for (uint32_t i = 0; i < img->numcomps; ++i)
      if (!PrecisionUsable(img->comps[i]) || img->comps[i].dx == 0 || img->comps[i].dy == 0) return false;
    return IEPixelCountAllowed(width_, height_);
  }

  // Decodes at most the first `wanted` components (all when fewer).
  bool Decode(uint32_t wanted) {
    // Missing or cut tile-parts fail before the codec sets up the tiles.
    if (!tilePartsWhole_ || !dataHoldsImage_) return false;
    // The image is decoded now: its pixels are claimed against the load.
    if (!IEInputClaim(width_, height_, imageData_, kJ2KPixelsPerByte)) return false;
    opj_image_t* img = image_.get();
    if (img->numcomps > wanted) {
      std::vector<OPJ_UINT32> idx(wanted);
      for (uint32_t i = 0; i < wanted; ++i) idx[i] = i;
      // Extra components (beyond colour and alpha) are not decoded at all.
      if (!opj_set_decoded_components(codec_.get(), wanted, idx.data(), OPJ_FALSE)) return false;
    }
    if (!opj_decode(codec_.get(), stream_.get(), img)) return false;
    if (!opj_end_decompress(codec_.get(), stream_.get())) return false;
    if (st_.failed) return false;
    // The decoded image must still fit the header's promise.
    if (img->x1 - img->x0 != width_ || img->y1 - img->y0 != height_ || img->numcomps == 0) return false;
    for (uint32_t i = 0; i < img->numcomps; ++i) {
      const opj_image_comp_t& c = img->comps[i];
      if (!c.data || c.w == 0 || c.h == 0 || !PrecisionUsable(c) || c.dx == 0 || c.dy == 0) return false;
    }
    return true;
  }

  opj_image_t& Image() { return *image_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }

private:
  TOpjStreamState st_;
  TCodecPtr codec_;
  TOpjStreamPtr stream_;
  TImagePtr image_;
  uint32_t width_ = 0, height_ = 0;
  bool tilePartsWhole_ = false;
  bool dataHoldsImage_ = false;
  int64_t imageData_ = -1;
};

// Fills Bitmap (ie1g or ie24RGB, with alpha when chosen) from the decoded image.
bool ConvertToBitmap(opj_image_t& img, TJ2Space space, const TComponentChoice& choice, bool oneBit,
                     TIEBitmap& Bitmap, TIOProgressRecord& Progress) {
  const uint32_t w = img.x1 - img.x0, h = img.y1 - img.y0;
  if (!Bitmap.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), oneBit ? ie1g : ie24RGB)) return false;
  const int channels = space == TJ2Space::Gray ? 1 : 3;
  TComponentMap maps[4];
  std::vector<TTo8> to8;
  for (int i = 0; i < channels; ++i) {
    maps[i].Build(img, choice.colour[i], w);
    to8.emplace_back(img.comps[choice.colour[i]]);
  }
  TIEBitmap* alpha = nullptr;
  if (choice.alpha >= 0) {
    maps[3].Build(img, choice.alpha, w);
    to8.resize(4, TTo8(img.comps[choice.alpha]));
    to8[3] = TTo8(img.comps[choice.alpha]);
    alpha = Bitmap.GetAlphaChannel();
    if (!alpha) return false;
  }
  const TYCbCrTables& t = YCbCrTables();
  Progress.SetUnits(h);
  std::vector<uint8_t> v[3];
  for (int i = 0; i < channels; ++i) v[i].resize(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (int i = 0; i < channels; ++i) {
      to8[i].Row(maps[i].Row(img, y), maps[i].identity ? nullptr : maps[i].col.data(), w, v[i].data());
    }
    uint8_t* row = Bitmap.GetScanline(static_cast<int32_t>(y));
    if (oneBit) {
      std::memset(row, 0, (w + 7) / 8);
      for (uint32_t x = 0; x < w; ++x)
        if (v[0][x]) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else if (channels == 1) {
      for (uint32_t x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v[0][x];
    } else if (space == TJ2Space::YCbCr) {
      for (uint32_t x = 0; x < w; ++x) {
        const int Y = v[0][x], cb = v[1][x], cr = v[2][x];
        row[3 * x + 2] = Clamp8(Y + t.CrToR[cr]);
        row[3 * x + 1] = Clamp8(Y + t.CbToG[cb] + t.CrToG[cr]);
        row[3 * x] = Clamp8(Y + t.CbToB[cb]);
      }
    } else {
      for (uint32_t x = 0; x < w; ++x) {
        row[3 * x + 2] = v[0][x];
        row[3 * x + 1] = v[1][x];
        row[3 * x] = v[2][x];
      }
    }
    if (alpha) {
      uint8_t* a = alpha->GetScanline(static_cast<int32_t>(y));
      to8[3].Row(maps[3].Row(img, y), maps[3].identity ? nullptr : maps[3].col.data(), w, a);
    }
    Progress.ReportChange(y + 1);
    if (Progress.IsAborting()) return false;
  }
  return true;
}

// ---- Encoding options ----

struct TJ2Options {
  double rate = 1.0;
  OPJ_PROG_ORDER order = OPJ_LRCP;
};

// Reads "rate=<r>" and "prg=lrcp|rlcp" words; a point is the decimal separator.
TJ2Options ParseOptions(const std::string& text) {
  TJ2Options o;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    const std::string word = text.substr(i, j - i);
    if (word.rfind("rate=", 0) == 0) {
      double r = 0;
      const char* b = word.data() + 5;
      const auto res = std::from_chars(b, word.data() + word.size(), r);
      if (res.ec == std::errc()) o.rate = r;
    } else if (word == "prg=lrcp") {
      o.order = OPJ_LRCP;
    } else if (word == "prg=rlcp") {
      o.order = OPJ_RLCP;
    }
    i = j;
  }
  return o;
}

bool AlphaHasTransparency(TIEBitmap& Bitmap) {
  if (!Bitmap.HasAlphaChannel()) return false;
  TIEBitmap* a = Bitmap.GetAlphaChannel();
  const int32_t w = Bitmap.Width();
  for (int32_t y = 0; y < a->Height(); ++y) {
    const uint8_t* row = a->GetScanline(y);
    for (int32_t x = 0; x < w && x < a->Width(); ++x)
      if (row[x] != 255) return true;
  }
  return false;
}

}  // namespace

// ---- Recognisers ----

bool IsJP2Stream(TStream& Stream) {
  uint8_t b[12];
  return ReadSignature(Stream, b, 12) && IsJP2Bytes(b);
}

bool IsJ2KStream(TStream& Stream) {
  uint8_t b[4];
  return ReadSignature(Stream, b, 4) && IsJ2KBytes(b);
}

// ---- Reader ----

void ReadJ2000Stream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                     TIOProgressRecord& Progress) {
  try {
    TJ2Decoder dec(Stream, -1);
    if (!dec.ReadHeader()) return Progress.Abort();
    opj_image_t& head = dec.Image();
    TJ2Space space = SpaceOf(head);
    TComponentChoice choice;
    if (space == TJ2Space::Other || !ChooseComponents(head, space, choice)) return Progress.Abort();
    Params.Width = static_cast<int32_t>(dec.Width());
    Params.Height = static_cast<int32_t>(dec.Height());
    Params.OriginalWidth = Params.Width;
    Params.OriginalHeight = Params.Height;
    Params.BitsPerSample = static_cast<int32_t>(head.comps[choice.colour[0]].prec);
    Params.SamplesPerPixel = space == TJ2Space::Gray ? 1 : 3;
    Params.SetDpiX(DefaultDPIX);
    Params.SetDpiY(DefaultDPIY);
    Params.SetImageCount(1);
    Params.FreeColorMap();
    if (PreviewOnly || !Bitmap) return;

    uint32_t wanted = 0;
    for (int i = 0; i < choice.colourCount; ++i) wanted = std::max<uint32_t>(wanted, choice.colour[i] + 1);
    if (choice.alpha >= 0) wanted = std::max<uint32_t>(wanted, static_cast<uint32_t>(choice.alpha) + 1);
    if (!dec.Decode(wanted)) return Progress.Abort();

    // A palette box can change the components: choose again on the result.
    opj_image_t& img = dec.Image();
    space = SpaceOf(img);
    choice = TComponentChoice();
    if (space == TJ2Space::Other || !ChooseComponents(img, space, choice)) return Progress.Abort();
    Params.BitsPerSample = static_cast<int32_t>(img.comps[choice.colour[0]].prec);
    Params.SamplesPerPixel = space == TJ2Space::Gray ? 1 : 3;
    const bool oneBit = space == TJ2Space::Gray && Params.BitsPerSample == 1;
    TIEBitmap scratch;
    if (!ConvertToBitmap(img, space, choice, oneBit, scratch, Progress)) return Progress.Abort();
    if (!IEHandOverImage(scratch, Bitmap)) return Progress.Abort();
  } catch (...) {
    Progress.Abort();
  }
}

bool ReadJ2000StoredSamples(TStream& Stream, int64_t Length, TIEBitmap& Bitmap, TIEJ2000StoredInfo& Info,
                            TIOProgressRecord& Progress) {
  try {
    TJ2Decoder dec(Stream, Length);
    if (!dec.ReadHeader()) return false;
    if (dec.Image().comps[0].prec > 16) return false;
    if (!dec.Decode(1)) return false;
    opj_image_t& img = dec.Image();
    const opj_image_comp_t& c = img.comps[0];
    if (c.prec > 16) return false;
    Info.Precision = static_cast<int32_t>(c.prec);
    Info.Signed = c.sgnd != 0;
    const uint32_t w = dec.Width(), h = dec.Height();
    const bool wide = c.prec > 8;
    TIEBitmap scratch;
    if (!scratch.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), wide ? ie16g : ie8g)) return false;
    TComponentMap map;
    map.Build(img, 0, w);
    Progress.SetUnits(h);
    for (uint32_t y = 0; y < h; ++y) {
      const OPJ_INT32* src = map.Row(img, y);
      uint8_t* row = scratch.GetScanline(static_cast<int32_t>(y));
      if (wide) {
        auto* out = reinterpret_cast<uint16_t*>(row);
        for (uint32_t x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(src[map.col[x]]);
      } else {
        for (uint32_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(src[map.col[x]]);
      }
      Progress.ReportChange(y + 1);
      if (Progress.IsAborting()) return false;
    }
    scratch.MoveImageTo(&Bitmap);
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Writer ----

std::string IEJ2000OptionsText(double Rate, int Order) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, Rate);
  std::string text = "rate=" + std::string(buf, res.ptr);
  if (Order == 0) text += " prg=lrcp";
  if (Order == 1) text += " prg=rlcp";
  return text;
}

void WriteJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int Format,
                      TIOProgressRecord& Progress) {
  try {
    const int32_t w = Bitmap.Width(), h = Bitmap.Height();
    if (w <= 0 || h <= 0) return Progress.Abort();
    // Other formats are written from a 24-bit copy; the caller's image stays.
    TIEBitmap* src = &Bitmap;
    std::unique_ptr<TIEBitmap> copy;
    const TIEPixelFormat pf = Bitmap.PixelFormat();
    if (pf != ie24RGB && pf != ie1g) {
      copy = std::make_unique<TIEBitmap>();
      if (!copy->Allocate(w, h, ie24RGB) || !copy->CopyAndConvertFormat(&Bitmap)) return Progress.Abort();
      src = copy.get();
    }
    const bool oneBit = src->PixelFormat() == ie1g;
    // The caller's record is read, never changed. Precision is that of the
    // samples written (8 bits of a true-colour copy, 1 of a bilevel image),
    // never the record's BitsPerSample: a 1-bit or 4-bit palette image is
    // written from its 24-bit colours and would lose them at 1 or 4 bits.
    int bits = 8;
    int colorSpace = Params.J2000_ColorSpace;
    if (oneBit) {
      bits = 1;
      colorSpace = 0;
    }
    const bool gray = colorSpace == 0;
    const bool withAlpha = !gray && AlphaHasTransparency(Bitmap);
    const int numcomps = gray ? 1 : (withAlpha ? 4 : 3);
    // 0..255 to 0..2^bits - 1, truncating.
    OPJ_INT32 scale[256];
    for (int v = 0; v < 256; ++v) scale[v] = static_cast<OPJ_INT32>(v * ((int64_t{1} << bits) - 1) / 255);

    opj_image_cmptparm_t parms[4];
    std::memset(parms, 0, sizeof parms);
    for (int i = 0; i < numcomps; ++i) {
      parms[i].dx = parms[i].dy = 1;
      parms[i].w = static_cast<OPJ_UINT32>(w);
      parms[i].h = static_cast<OPJ_UINT32>(h);
      parms[i].prec = static_cast<OPJ_UINT32>(bits);
      parms[i].sgnd = 0;
    }
    TImagePtr image(opj_image_create(static_cast<OPJ_UINT32>(numcomps), parms,
                                     gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!image) return Progress.Abort();
    image->x0 = image->y0 = 0;
    image->x1 = static_cast<OPJ_UINT32>(w);
    image->y1 = static_cast<OPJ_UINT32>(h);
    if (withAlpha) image->comps[3].alpha = 1;

    TIEBitmap* alpha = withAlpha ? Bitmap.GetAlphaChannel() : nullptr;
    Progress.SetUnits(h);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* row = src->GetScanline(y);
      const size_t base = static_cast<size_t>(y) * static_cast<size_t>(w);
      if (oneBit) {
        OPJ_INT32* d = image->comps[0].data + base;
        for (int32_t x = 0; x < w; ++x) d[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
      } else if (gray) {
        OPJ_INT32* d = image->comps[0].data + base;
        for (int32_t x = 0; x < w; ++x) {
          const int g = (row[3 * x + 2] * IEGrayWeightRed + row[3 * x + 1] * IEGrayWeightGreen +
                         row[3 * x] * IEGrayWeightBlue) /
                        100;
          d[x] = scale[std::clamp(g, 0, 255)];
        }
      } else {
        OPJ_INT32* r = image->comps[0].data + base;
        OPJ_INT32* g = image->comps[1].data + base;
        OPJ_INT32* b = image->comps[2].data + base;
        for (int32_t x = 0; x < w; ++x) {
          r[x] = scale[row[3 * x + 2]];
          g[x] = scale[row[3 * x + 1]];
          b[x] = scale[row[3 * x]];
        }
        if (alpha) {
          const uint8_t* arow = alpha->GetScanline(y);
          OPJ_INT32* a = image->comps[3].data + base;
          for (int32_t x = 0; x < w; ++x) a[x] = scale[arow[x]];
        }
      }
      Progress.ReportChange(y + 1);
      if (Progress.IsAborting()) return;
    }

    const TJ2Options opt = ParseOptions(IEJ2000OptionsText(Params.J2000_Rate, Params.J2000_ProgressionOrder));
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.cp_disto_alloc = 1;
    cp.tcp_rates[0] = (opt.rate > 0 && opt.rate < 1) ? static_cast<float>(1.0 / opt.rate) : 0.0f;
    cp.irreversible = 0;  // the 5/3 wavelet at every rate
    cp.prog_order = opt.order;
    cp.tcp_mct = numcomps >= 3 ? 1 : 0;
    // Small images get fewer resolution levels than the default six.
    int levels = 1;
    while (levels < 6 && (1 << levels) <= std::min(w, h)) ++levels;
    cp.numresolution = levels;

    TCodecPtr codec(opj_create_compress(Format == 1 ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    if (!codec) return Progress.Abort();
    InstallHandlers(codec.get());
    if (!opj_setup_encoder(codec.get(), &cp, image.get())) return Progress.Abort();
    TOpjStreamState st;
    st.stream = &Stream;
    st.start = Stream.Position();
    TOpjStreamPtr os(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
    if (!os) return Progress.Abort();
    opj_stream_set_user_data(os.get(), &st, nullptr);
    opj_stream_set_write_function(os.get(), OpjWrite);
    opj_stream_set_skip_function(os.get(), OpjSkip);
    opj_stream_set_seek_function(os.get(), OpjSeek);
    const bool ok = opj_start_compress(codec.get(), image.get(), os.get()) && opj_encode(codec.get(), os.get()) &&
                    opj_end_compress(codec.get(), os.get());
    os.reset();  // flushes what the codec still holds
    if (!ok || st.failed) return Progress.Abort();
  } catch (...) {
    Progress.Abort();
  }
}

// ---- Start-up ----

void IEJ2000Init() { YCbCrTables(); }

void IEJ2000Free() {}

void IEJ2000YCbCrToRGB(uint8_t Y, uint8_t Cb, uint8_t Cr, uint8_t& R, uint8_t& G, uint8_t& B) {
  const TYCbCrTables& t = YCbCrTables();
  R = Clamp8(Y + t.CrToR[Cr]);
  G = Clamp8(Y + t.CbToG[Cb] + t.CrToG[Cr]);
  B = Clamp8(Y + t.CbToB[Cb]);
}
