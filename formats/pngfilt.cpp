// PNG reader and recogniser over libpng 1.6.
//
// libpng reports errors by longjmp. No C++ object with a destructor may live
// in a frame that a longjmp crosses, and no exception may cross libpng. So
// every libpng call that can fail sits in a small function below that holds
// only plain locals and starts with setjmp(png_jmpbuf); the stream callback
// catches whatever the stream raises and turns it into png_error. The image
// is decoded into a bitmap of our own and handed to the caller's bitmap only
// when the whole image was read, so a broken file leaves the caller's image
// as it was.
#include "formats/pngfilt.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/iebitmap.h"
#include "core/ietextcode.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "core/ieparams.h"

namespace {

// Largest single ancillary chunk (or decompressed zTXt/iTXt/iCCP) that libpng
// may allocate: a text or profile bomb stops here.
constexpr png_alloc_size_t kChunkMallocMax = 8u << 20;
// Largest total of the texts of one file (tEXt, zTXt and iTXt, as they are
// once decompressed): many chunks of a few bytes each, each under the chunk
// limit, stop here too. Text chunks past it are passed over.
constexpr int64_t kTextTotalMax = int64_t{8} << 20;

// What libpng sees of the stream. libpng buffers a whole ancillary chunk
// (texts, sPLT, pCAL, eXIf...) before it reads the chunk's data, sized by the
// length the chunk declares; an over-limit length is only a warning to it. So
// the reader walks the chunk headers itself as libpng reads them: an ancillary
// chunk longer than the limit or than what the stream still holds is passed
// over in the stream and never shown to libpng, and a critical chunk longer
// than the rest of the stream ends the read there.
struct PngChunkGate {
  int64_t signatureLeft = 8;  // signature bytes not yet handed to libpng
  int64_t chunkLeft = 0;      // data and CRC bytes of the current chunk not yet handed over
  uint8_t header[8] = {};     // the next chunk's length and type
  int headerGiven = 8;        // header bytes already handed over (8: none pending)
  uint32_t headerLength = 0;
  png_structp png = nullptr;  // for the texts read so far
  png_infop info = nullptr;
};

// The bytes of the texts libpng holds so far (keys and values).
int64_t TextBytes(const PngChunkGate& gate) {
  if (!gate.png || !gate.info) return 0;
  png_textp text = nullptr;
  int n = 0;
  png_get_text(gate.png, gate.info, &text, &n);
  int64_t total = 0;
  for (int i = 0; i < n; ++i)
    total += int64_t(text[i].key ? std::strlen(text[i].key) : 0) + int64_t(text[i].text_length) +
             int64_t(text[i].itxt_length) + int64_t(text[i].lang ? std::strlen(text[i].lang) : 0) +
             int64_t(text[i].lang_key ? std::strlen(text[i].lang_key) : 0);
  return total;
}

bool IsTextChunk(const uint8_t* type) {
  return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0;
}

struct PngReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  TStream* stream = nullptr;
  uint8_t* buffer = nullptr;  // malloc'ed row (or whole-image) buffer for 4 channels
  PngChunkGate gate;
};

void PngErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarningFn(png_structp, png_const_charp) {}

// Exactly count bytes from the stream, or false.
bool ReadExactly(TStream& stream, uint8_t* data, int64_t count) {
  return count == 0 || stream.Read(data, count) == count;
}

// Loads the next chunk header that libpng may see into the gate, passing over
// the ancillary chunks it must not buffer. False where the read must end.
bool LoadChunkHeader(TStream& stream, PngChunkGate& gate) {
  for (;;) {
    if (!ReadExactly(stream, gate.header, 8)) return false;
    const uint32_t length = (uint32_t(gate.header[0]) << 24) | (uint32_t(gate.header[1]) << 16) |
                            (uint32_t(gate.header[2]) << 8) | gate.header[3];
    gate.headerLength = length;
    gate.headerGiven = 0;
    // libpng itself refuses a length of 2^31 or more before using it.
    if (length > 0x7fffffffu) return true;
    const int64_t left = stream.Size() - stream.Position();
    const int64_t body = int64_t(length) + 4;  // data and CRC
    const bool ancillary = (gate.header[4] & 0x20) != 0;
    if (!ancillary) return body <= left;
    // A text chunk gets what is left of the texts' total, decompressed;
    // other chunks the chunk limit.
    int64_t most = int64_t(kChunkMallocMax);
    if (IsTextChunk(gate.header + 4)) most = std::min(most, kTextTotalMax - TextBytes(gate));
    if (gate.png) png_set_chunk_malloc_max(gate.png, png_alloc_size_t(std::max<int64_t>(most, 1)));
    if (body <= left && int64_t(length) <= most) return true;
    // Pass over the chunk; where the stream ends inside it, the next header
    // read fails as for any truncated file.
    if (stream.Seek(body <= left ? body : left, soCurrent) < 0) return false;
  }
}

// Reads exactly what libpng asks for, so the stream stops right after IEND.
bool GatedRead(TStream& stream, PngChunkGate& gate, uint8_t* data, int64_t length) {
  while (length > 0) {
    int64_t n = 0;
    if (gate.signatureLeft > 0) {
      n = std::min(length, gate.signatureLeft);
      if (!ReadExactly(stream, data, n)) return false;
      gate.signatureLeft -= n;
    } else if (gate.chunkLeft > 0) {
      n = std::min(length, gate.chunkLeft);
      if (!ReadExactly(stream, data, n)) return false;
      gate.chunkLeft -= n;
    } else {
      if (gate.headerGiven == 8 && !LoadChunkHeader(stream, gate)) return false;
      n = std::min<int64_t>(length, 8 - gate.headerGiven);
      std::memcpy(data, gate.header + gate.headerGiven, static_cast<size_t>(n));
      gate.headerGiven += static_cast<int>(n);
      if (gate.headerGiven == 8) gate.chunkLeft = int64_t(gate.headerLength) + 4;
    }
    data += n;
    length -= n;
  }
  return true;
}

void PngReadFn(png_structp png, png_bytep data, size_t length) {
  auto* st = static_cast<PngReadState*>(png_get_io_ptr(png));
  bool ok = false;
  try {
    ok = GatedRead(*st->stream, st->gate, data, static_cast<int64_t>(length));
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "short read");
}

// The bytes of image data the file holds from the first IDAT on: read once
// libpng has the header (the gate stands in that chunk), by walking the chunk
// headers that follow. The stream's position is kept; -1 when unknown.
int64_t IDATBytes(PngReadState& st) {
  TStream& s = *st.stream;
  const PngChunkGate& g = st.gate;
  if (g.headerGiven != 8 || std::memcmp(g.header + 4, "IDAT", 4) != 0) return -1;
  try {
    const int64_t at = s.Position(), size = s.Size();
    int64_t total = g.headerLength;
    int64_t next = at + g.chunkLeft;
    uint8_t h[8];
    while (next + 8 <= size) {
      s.SetPosition(next);
      if (!ReadExactly(s, h, 8)) break;
      const int64_t length = (int64_t(h[0]) << 24) | (int64_t(h[1]) << 16) | (int64_t(h[2]) << 8) | h[3];
      if (std::memcmp(h + 4, "IEND", 4) == 0) break;
      if (std::memcmp(h + 4, "IDAT", 4) == 0) total += std::min(length, size - next - 8);
      next += 12 + length;
    }
    s.SetPosition(at);
    return total;
  } catch (...) {
    return -1;
  }
}

// Each function below holds no destructible object: a libpng error longjmps
// back to its setjmp and it answers false.

bool PngReadHeader(PngReadState* st) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  const int64_t limit = IEGetPixelLimit();
  const png_uint_32 side = limit > 0x7fffffff ? 0x7fffffffu : static_cast<png_uint_32>(limit);
  png_set_user_limits(st->png, side, side);
  png_set_chunk_malloc_max(st->png, kChunkMallocMax);
  png_set_read_fn(st->png, st, PngReadFn);
  png_read_info(st->png, st->info);
  return true;
}

// Transformations as chosen by the caller; answers the passes (0 on error).
int PngSetTransforms(PngReadState* st, bool native, int depth, int colorType, bool oneBitGray) {
  if (setjmp(png_jmpbuf(st->png))) return 0;
  if (native) {
    if (depth == 16) png_set_swap(st->png);
  } else if (!oneBitGray) {
    // Palette to RGB, low-depth gray to 8 bits, tRNS to an alpha channel.
    png_set_expand(st->png);
    if (depth == 16) png_set_strip_16(st->png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(st->png);
    png_set_bgr(st->png);
  }
  const int passes = png_set_interlace_handling(st->png);
  png_read_update_info(st->png, st->info);
  return passes;
}

bool PngReadOneRow(PngReadState* st, uint8_t* row) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  png_read_row(st->png, row, nullptr);
  return true;
}

bool PngReadEnd(PngReadState* st) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  png_read_end(st->png, nullptr);
  return true;
}

uint8_t SampleTo8(unsigned v, int depth) {
  if (depth == 16) return static_cast<uint8_t>(v >> 8);
  if (depth >= 8) return static_cast<uint8_t>(v);
  const unsigned maxv = (1u << depth) - 1;
  if (v > maxv) v = maxv;
  return static_cast<uint8_t>(v * 255 / maxv);
}

int32_t PpmToDpi(png_uint_32 ppm) {
  const long double dpi = std::nearbyint(static_cast<long double>(ppm) / 100.0L * 2.54L);
  return dpi > 0x7fffffff ? 0 : static_cast<int32_t>(dpi);
}

// Everything after the structures exist. False on any failure.
bool DecodePNG(PngReadState& st, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
               TIOProgressRecord& Progress) {
  if (!PngReadHeader(&st)) return false;
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  if (!png_get_IHDR(st.png, st.info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr))
    return false;

  // Texts.
  Params.PNG_TextKeys.clear();
  Params.PNG_TextValues.clear();
  png_textp text = nullptr;
  int numText = 0;
  png_get_text(st.png, st.info, &text, &numText);
  for (int i = 0; i < numText; ++i) {
    std::string key, value;
    key = IELatin1ToUtf8(text[i].key, std::strlen(text[i].key));
    if (text[i].compression >= PNG_ITXT_COMPRESSION_NONE)
      value.assign(text[i].text ? text[i].text : "", text[i].text ? text[i].itxt_length : 0);
    else if (text[i].text)
      value = IELatin1ToUtf8(text[i].text, text[i].text_length);
    Params.PNG_TextKeys.push_back(std::move(key));
    Params.PNG_TextValues.push_back(std::move(value));
  }

  // Palette.
  png_colorp plte = nullptr;
  int numPlte = 0;
  const bool indexed = colorType == PNG_COLOR_TYPE_PALETTE;
  if (indexed) png_get_PLTE(st.png, st.info, &plte, &numPlte);

  // A 1-bit gray image reads as ie1g, unless its tRNS names a level it holds
  // (0 or 1): then that level becomes transparent through the RGB and alpha
  // path, as the format means. A level out of range matches no pixel.
  bool oneBitGray = depth == 1 && colorType == PNG_COLOR_TYPE_GRAY;
  if (oneBitGray) {
    png_color_16p trans = nullptr;
    if (png_get_tRNS(st.png, st.info, nullptr, nullptr, &trans) && trans && trans->gray <= 1) oneBitGray = false;
  }

  // Background.
  png_color_16p bkgd = nullptr;
  if (png_get_bKGD(st.png, st.info, &bkgd) && bkgd) {
    TRGB c;
    if (indexed) {
      if (plte && bkgd->index < numPlte) {
        c.r = plte[bkgd->index].red;
        c.g = plte[bkgd->index].green;
        c.b = plte[bkgd->index].blue;
      }
    } else if (colorType & PNG_COLOR_MASK_COLOR) {
      c.r = SampleTo8(bkgd->red, depth);
      c.g = SampleTo8(bkgd->green, depth);
      c.b = SampleTo8(bkgd->blue, depth);
    } else {
      c.r = c.g = c.b = SampleTo8(bkgd->gray, depth);
    }
    Params.PNG_Background = c;
  }

  // (A transparent entry or level needs the alpha plane of the true-colour
  // path: native rows would drop it.)
  const bool native = Params.IsNativePixelFormat && (depth == 8 || depth == 16) &&
                      (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_PALETTE) &&
                      !png_get_valid(st.png, st.info, PNG_INFO_tRNS);
  const int passes = PngSetTransforms(&st, native, depth, colorType, oneBitGray);
  if (passes == 0) return false;

  Params.SetImageCount(1);
  Params.Width = Params.OriginalWidth = static_cast<int32_t>(width);
  Params.Height = Params.OriginalHeight = static_cast<int32_t>(height);
  Params.BitsPerSample = depth;
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: Params.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: Params.SamplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: Params.SamplesPerPixel = 4; break;
    default: Params.SamplesPerPixel = 1; break;
  }
  int32_t dpiX = PpmToDpi(png_get_x_pixels_per_meter(st.png, st.info));
  int32_t dpiY = PpmToDpi(png_get_y_pixels_per_meter(st.png, st.info));
  Params.SetDpiX(dpiX ? dpiX : DefaultDPIX);
  Params.SetDpiY(dpiY ? dpiY : DefaultDPIY);
  if (indexed) {
    Params.FreeColorMap();
    // A 1-bit file's palette is padded to two entries with black.
    const int count = (depth == 1 && numPlte < 2) ? 2 : numPlte;
    if (count > 0) {
      Params.ColorMap = std::make_unique<TRGB[]>(count);
      for (int i = 0; i < numPlte; ++i) {
        Params.ColorMap[i].r = plte[i].red;
        Params.ColorMap[i].g = plte[i].green;
        Params.ColorMap[i].b = plte[i].blue;
      }
    }
    Params.ColorMapCount = count;
  }
  Params.PNG_Interlaced = interlace != PNG_INTERLACE_NONE;

  if (PreviewOnly) return true;
  if (!Bitmap) return false;
  // Deflate gives at most 1032 bytes from one: the image data must hold the
  // rows of the size the header claims.
  // The file's own samples (a palette or gray pixel is one), not the channels
  // the read transforms make of them.
  const int64_t fileChannels = (colorType & PNG_COLOR_MASK_PALETTE) ? 1
                               : ((colorType & PNG_COLOR_MASK_COLOR) ? 3 : 1) +
                                     ((colorType & PNG_COLOR_MASK_ALPHA) ? 1 : 0);
  const int64_t bitsPerPixel = fileChannels * depth;
  if (!IEInputClaim(width, height, IDATBytes(st), 1032 * 8 / std::max<int64_t>(bitsPerPixel, 1) + 1))
    return false;

  TIEPixelFormat format = ie24RGB;
  if (oneBitGray)
    format = ie1g;
  else if (native)
    format = indexed ? ie8p : (depth == 16 ? ie16g : ie8g);

  const int channels = png_get_channels(st.png, st.info);
  const size_t pngRowBytes = png_get_rowbytes(st.png, st.info);
  const bool withAlpha = !native && format == ie24RGB && channels == 4;

  TIEBitmap image;
  if (!image.Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), format)) return false;
  if (!withAlpha && static_cast<int64_t>(pngRowBytes) > image.RowLen()) return false;
  if (withAlpha && pngRowBytes != static_cast<size_t>(width) * 4) return false;
  if (format == ie8p) {
    for (int i = 0; i < Params.ColorMapCount && i < 256; ++i) {
      const TRGB& c = Params.ColorMap[i];
      image.SetPaletteColor(i, static_cast<uint32_t>(c.b) | (static_cast<uint32_t>(c.g) << 8) |
                                   (static_cast<uint32_t>(c.r) << 16));
    }
    image.PaletteColorCount = 1 << (depth > 8 ? 8 : depth);
  }

  TIEBitmap* alpha = nullptr;
  const bool interlaced = passes > 1;
  if (withAlpha) {
    const uint64_t bytes = static_cast<uint64_t>(width) * 4 * (interlaced ? height : 1u);
    if (bytes > static_cast<uint64_t>(SIZE_MAX)) return false;
    // Zeroed: an interlaced image is gathered pass by pass in the same buffer.
    st.buffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bytes), 1));
    if (!st.buffer) {
      IELoadNoteRefusal("reading it needs more memory than it may have: " + std::to_string(bytes >> 20) +
                        " MB for its rows with transparency");
      return false;
    }
    alpha = image.GetAlphaChannel();
    if (!alpha) return false;
    alpha->Full = false;
  }

  Progress.SetUnits(static_cast<int64_t>(height) * passes);
  for (int pass = 0; pass < passes; ++pass) {
    Progress.LastPer = -1;  // the first row of every pass reports
    for (png_uint_32 y = 0; y < height; ++y) {
      if (Progress.IsAborting()) return false;
      if (withAlpha) {
        uint8_t* src = st.buffer + (interlaced ? static_cast<size_t>(y) * width * 4 : 0);
        if (!PngReadOneRow(&st, src)) return false;
        if (pass == passes - 1) {
          uint8_t* dst = image.GetScanline(static_cast<int32_t>(y));
          uint8_t* a = alpha->GetScanline(static_cast<int32_t>(y));
          for (png_uint_32 x = 0; x < width; ++x) {
            dst[x * 3] = src[x * 4];
            dst[x * 3 + 1] = src[x * 4 + 1];
            dst[x * 3 + 2] = src[x * 4 + 2];
            a[x] = src[x * 4 + 3];
          }
        }
      } else {
        if (!PngReadOneRow(&st, image.GetScanline(static_cast<int32_t>(y)))) return false;
      }
      Progress.AddRows(1);
    }
  }
  if (Progress.IsAborting()) return false;
  if (!PngReadEnd(&st)) return false;
  return IEHandOverImage(image, Bitmap);
}

}  // namespace

void ReadPNGStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress) {
  PngReadState st;
  st.stream = &Stream;
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorFn, PngWarningFn);
  if (!st.png) {
    Progress.Abort();
    return;
  }
  st.info = png_create_info_struct(st.png);
  st.gate.png = st.png;
  st.gate.info = st.info;
  bool ok = false;
  if (st.info) {
    try {
      ok = DecodePNG(st, Bitmap, Params, PreviewOnly, Progress);
    } catch (...) {
      ok = false;
    }
  }
  std::free(st.buffer);
  png_destroy_read_struct(&st.png, st.info ? &st.info : nullptr, nullptr);
  if (!ok) Progress.Abort();
}

bool IsPNGStream(TStream& Stream) {
  uint8_t sig[8] = {};
  int64_t got = 0;
  try {
    got = Stream.Read(sig, 8);
  } catch (...) {
    return false;
  }
  if (got > 0) Stream.Seek(-got, soCurrent);
  return got >= 4 && png_sig_cmp(sig, 0, 4) == 0;
}
