// PNG writer over libpng 1.6.
//
// libpng reports errors by longjmp. No C++ object with a destructor may live
// in a frame that a longjmp crosses, and no exception may cross libpng. So
// every libpng call that can fail sits in a small function below that holds
// only plain locals and starts with setjmp(png_jmpbuf); the write callback
// goes through IESafeStreamWrite, which catches whatever the stream raises.
// Everything of ours (copies, quantizer, rows, text copies) lives in
// EncodePNG and is freed by its destructors; the libpng structures are
// destroyed by WritePNGStream on every path before it raises.
#include "formats/pngfiltw.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/iestreams.h"
#include "core/ieutils.h"
#include "core/ieparams.h"
#include "core/ieconversions.h"
#include "core/iequantizer.h"

namespace {

struct PngWriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  TStream* stream = nullptr;
  std::atomic<bool>* aborting = nullptr;  // the caller's flag, may be null
  bool shortWrite = false;
};

// Everything png_write_info needs, in plain storage.
struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int depth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  int interlace = PNG_INTERLACE_NONE;
  png_color palette[256] = {};
  int paletteCount = 0;
  png_byte trans[1] = {0};
  int transCount = 0;
  png_color_16 background = {};
  bool hasBackground = false;
  png_uint_32 ppmX = 0, ppmY = 0;
  bool hasPhys = false;
  int filter = -1;  // -1: libpng's own choice
  int level = 5;
  png_text* texts = nullptr;
  int textCount = 0;
  bool bgr = false;
};

void PngWriteErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWriteWarningFn(png_structp, png_const_charp) {}

// A short or failed write sets the abort flag; later blocks are dropped.
void PngWriteFn(png_structp png, png_bytep data, size_t length) {
  auto* st = static_cast<PngWriteState*>(png_get_io_ptr(png));
  if (st->shortWrite) return;
  bool failed = false;
  IESafeStreamWrite(*st->stream, &failed, data, static_cast<int64_t>(length));
  if (failed) {
    st->shortWrite = true;
    if (st->aborting) st->aborting->store(true, std::memory_order_release);
  }
}
void PngFlushFn(png_structp) {}

// Each function below holds no destructible object: a libpng error longjmps
// back to its setjmp and it answers false (0).

// Sets up the file's header chunks and writes them; answers the passes.
int PngWriteHeader(PngWriteState* st, const PngHeader* h) {
  if (setjmp(png_jmpbuf(st->png))) return 0;
  png_set_write_fn(st->png, st, PngWriteFn, PngFlushFn);
  png_set_IHDR(st->png, st->info, h->width, h->height, h->depth, h->colorType, h->interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (h->paletteCount > 0) png_set_PLTE(st->png, st->info, h->palette, h->paletteCount);
  if (h->transCount > 0) png_set_tRNS(st->png, st->info, h->trans, h->transCount, nullptr);
  if (h->hasPhys) png_set_pHYs(st->png, st->info, h->ppmX, h->ppmY, PNG_RESOLUTION_METER);
  if (h->hasBackground) png_set_bKGD(st->png, st->info, &h->background);
  if (h->textCount > 0) png_set_text(st->png, st->info, h->texts, h->textCount);
  if (h->filter >= 0) png_set_filter(st->png, PNG_FILTER_TYPE_BASE, h->filter);
  png_set_compression_level(st->png, h->level);
  png_write_info(st->png, st->info);
  if (h->bgr) png_set_bgr(st->png);
  return png_set_interlace_handling(st->png);
}

bool PngWriteOneRow(PngWriteState* st, const uint8_t* row) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  png_write_row(st->png, row);
  return true;
}

bool PngWriteEnd(PngWriteState* st) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  png_write_end(st->png, nullptr);
  return true;
}

// ---- Texts ----

// UTF-8 to Latin-1; false when the text holds a character Latin-1 has not or
// is not UTF-8.
bool Utf8ToLatin1(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// A keyword in Latin-1: characters Latin-1 has not become '?'; bytes that are
// not UTF-8 are taken as Latin-1.
std::string KeywordLatin1(const std::string& s) {
  std::string out;
  if (Utf8ToLatin1(s, out)) return out;
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (int k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (len == 1)
      out += static_cast<char>(c);
    else if (len == 2 && c <= 0xC3)
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
    else
      out += '?';
    i += static_cast<size_t>(len);
  }
  return out;
}

// libpng refuses (with an error) a keyword with no printable character left.
bool KeywordUsable(const std::string& latin1) {
  for (char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c > 32 && c < 127) || c > 160) return true;
  }
  return false;
}

// ---- Alpha ----

// The transparency the file takes: AlphaMask when given (8 bits, or 1 bit as
// 0 and 255), else the bitmap's own alpha plane. Active only when some value
// is below 255.
class AlphaSource {
public:
  AlphaSource(TIEBitmap& Bitmap, TIEMask* AlphaMask) {
    const int32_t w = Bitmap.Width(), h = Bitmap.Height();
    if (AlphaMask) {
      // A mask of another size says nothing about these pixels.
      if (AlphaMask->Width() != w || AlphaMask->Height() != h || !AlphaMask->Bits() || AlphaMask->Full) return;
      mask_ = AlphaMask;
      if (mask_->BitsPerPixel() == 1) expanded_.resize(static_cast<size_t>(w));
    } else if (Bitmap.HasAlphaChannel()) {
      TIEBitmap* a = Bitmap.GetAlphaChannel();
      if (!a || a->Width() != w || a->Height() != h || a->PixelFormat() != ie8g) return;
      plane_ = a;
      mode_ = std::make_unique<TIEAccessModeScope>(plane_, iemRead);
    } else {
      return;
    }
    width_ = w;
    for (int32_t y = 0; y < h && !active_; ++y) {
      const uint8_t* row = Row(y);
      for (int32_t x = 0; x < w; ++x)
        if (row[x] != 255) {
          active_ = true;
          break;
        }
    }
  }
  bool Active() const { return active_; }
  // Row y (from the top), one byte per pixel.
  const uint8_t* Row(int32_t y) {
    if (plane_) return plane_->GetScanline(y);
    const uint8_t* m = mask_->GetScanline(y);
    if (mask_->BitsPerPixel() != 1) return m;
    for (int32_t x = 0; x < width_; ++x) expanded_[static_cast<size_t>(x)] = IEGetBit(m, x) ? 255 : 0;
    return expanded_.data();
  }

private:
  TIEBitmap* plane_ = nullptr;
  TIEMask* mask_ = nullptr;
  std::unique_ptr<TIEAccessModeScope> mode_;
  std::vector<uint8_t> expanded_;
  int32_t width_ = 0;
  bool active_ = false;
};

// ---- Sources ----

std::unique_ptr<TIEBitmap> ConvertedCopy(TIEBitmap& source, TIEPixelFormat format) {
  auto copy = std::make_unique<TIEBitmap>();
  if (!copy->Allocate(source.Width(), source.Height(), format)) return nullptr;
  if (!copy->CopyAndConvertFormat(&source)) return nullptr;
  copy->RemoveAlphaChannel();
  return copy;
}

// A 16-bit gray sample as ie16g rows hold it (the machine's byte order).
inline uint16_t LoadSample16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

png_uint_32 DpiToPpm(int32_t dpi) {
  const long double ppm = std::nearbyint(static_cast<long double>(dpi) * 100.0L / 2.54L);
  return ppm > static_cast<long double>(PNG_UINT_31_MAX) ? PNG_UINT_31_MAX : static_cast<png_uint_32>(ppm);
}

enum class Kind { Gray1, Gray8, Gray16, Indexed, IndexedAlpha, RGB, RGBA };

// Everything after the libpng structures exist. False on a libpng error or a
// failed conversion; true otherwise, also when the write was cut short (the
// abort flag says so).
bool EncodePNG(PngWriteState& st, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
               TIEMask* AlphaMask) {
  if (Bitmap.IsEmpty() || Bitmap.Width() <= 0 || Bitmap.Height() <= 0) return false;
  const int32_t width = Bitmap.Width(), height = Bitmap.Height();

  // A single-sample file has 1, 8 or 16 bits.
  if (Params.SamplesPerPixel == 1 && Params.BitsPerSample != 1 && Params.BitsPerSample != 8 &&
      Params.BitsPerSample != 16)
    Params.BitsPerSample = 8;

  AlphaSource alphaSource(Bitmap, AlphaMask);
  AlphaSource* alpha = nullptr;
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = &Bitmap;
  auto useCopy = [&](TIEPixelFormat f) {
    copy = ConvertedCopy(Bitmap, f);
    src = copy.get();
    return src != nullptr;
  };

  Kind kind;
  // Two colours other than black and white: the 1-bit rows index a
  // two-entry palette.
  bool pair = false;
  TRGB pairColour[2] = {};
  // (A transparent image keeps its alpha through the palette below.)
  if (Params.SamplesPerPixel == 1 && Params.BitsPerSample == 1 && !alphaSource.Active()) {
    kind = Kind::Gray1;
    if (Bitmap.PixelFormat() != ie1g) {
      copy = TwoColorsTo1Bit(&Bitmap, pairColour[0], pairColour[1]);
      src = copy.get();
      pair = src && !(pairColour[0] == TRGB{0, 0, 0} && pairColour[1] == TRGB{255, 255, 255});
      if (!src && !useCopy(ie1g)) return false;
    }
  } else if (Params.SamplesPerPixel == 1) {
    if (alphaSource.Active()) {
      alpha = &alphaSource;
      // Palette with a transparent entry 0: colours through the 24-bit path
      // whatever the source format, so an indexed source keeps its colours.
      kind = Kind::IndexedAlpha;
      if (Bitmap.PixelFormat() != ie24RGB && !useCopy(ie24RGB)) return false;
    } else {
      switch (Bitmap.PixelFormat()) {
        case ie8p:
        case ie8g:
        case ie16g:
        case ie24RGB: break;
        case ie1g:
          if (!useCopy(ie8g)) return false;
          break;
        case ie32f:
          if (!useCopy(ie16g)) return false;
          break;
        default:
          if (!useCopy(ie24RGB)) return false;
          break;
      }
      const TIEPixelFormat f = src->PixelFormat();
      bool gray = f == ie8g || f == ie16g;
      if (!gray) {
        TIEAccessModeScope mode(src, iemRead);
        gray = src->IsGrayScale();
      }
      if (gray) {
        kind = Params.BitsPerSample == 16 ? Kind::Gray16 : Kind::Gray8;
      } else {
        // A palette holds at most 256 entries: 8 bits, whatever was asked.
        kind = Kind::Indexed;
        Params.BitsPerSample = 8;
      }
    }
  } else {
    if (alphaSource.Active()) alpha = &alphaSource;
    kind = alpha ? Kind::RGBA : Kind::RGB;
    if (Bitmap.PixelFormat() != ie24RGB && !useCopy(ie24RGB)) return false;
  }

  TIEAccessModeScope srcMode(src, iemRead);
  PngHeader h;
  h.width = static_cast<png_uint_32>(width);
  h.height = static_cast<png_uint_32>(height);
  h.interlace = Params.PNG_Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  const TRGB bg = Params.PNG_Background;

  // Palette.
  std::unique_ptr<TIEQuantizer> quantizer;
  TRGB qpal[256];
  bool exact = false;  // the image's own colours, indexes below
  std::vector<TRGB> exactPalette;
  std::vector<uint8_t> exactIndexes;
  std::vector<uint8_t> grayOfIndex;  // ie8p gray source: entry to level
  switch (kind) {
    case Kind::Gray1:
    case Kind::Gray8:
    case Kind::Gray16: {
      if (pair) {
        h.colorType = PNG_COLOR_TYPE_PALETTE;
        h.depth = 1;
        for (int i = 0; i < 2; ++i) h.palette[i] = png_color{pairColour[i].r, pairColour[i].g, pairColour[i].b};
        h.paletteCount = 2;
        h.background.index = static_cast<png_byte>(NearestPaletteIndex(pairColour, 2, TRGBToPacked(bg)));
        h.hasBackground = true;
        break;
      }
      h.colorType = PNG_COLOR_TYPE_GRAY;
      h.depth = kind == Kind::Gray1 ? 1 : kind == Kind::Gray8 ? 8 : 16;
      const int32_t g = std::clamp(IEGrayOf(bg.r, bg.g, bg.b), 0, 255);
      h.background.gray = static_cast<png_uint_16>(kind == Kind::Gray1 ? (g >= 128 ? 1 : 0)
                                                   : kind == Kind::Gray8 ? g
                                                                         : g * 257);
      h.hasBackground = true;
      if (src->PixelFormat() == ie8p) {
        grayOfIndex.resize(256);
        for (int i = 0; i < 256; ++i) grayOfIndex[static_cast<size_t>(i)] = src->GetPaletteColor(i).r;
      }
      break;
    }
    case Kind::IndexedAlpha: {
      h.colorType = PNG_COLOR_TYPE_PALETTE;
      h.depth = 8;
      // Visible colours that fit beside the transparent entry are kept
      // exactly; more are quantised.
      int n;
      exact = IEExactPalette(
          src, [alpha](int32_t y) { return alpha->Row(y); }, 255, exactPalette, exactIndexes);
      if (exact) {
        n = std::max<int>(1, int(exactPalette.size()));
        for (size_t i = 0; i < exactPalette.size(); ++i) qpal[i] = exactPalette[i];
        if (exactPalette.empty()) qpal[0] = bg;
      } else {
        quantizer = std::make_unique<TIEQuantizer>(src, qpal, 255);
        n = std::clamp(quantizer->PaletteCount(), 1, 255);
      }
      h.palette[0] = png_color{bg.r, bg.g, bg.b};
      for (int i = 0; i < n; ++i) h.palette[i + 1] = png_color{qpal[i].r, qpal[i].g, qpal[i].b};
      h.paletteCount = n + 1;
      h.trans[0] = 0;
      h.transCount = 1;
      h.background.index = 0;  // entry 0 holds the background colour
      h.hasBackground = true;
      break;
    }
    case Kind::Indexed: {
      h.colorType = PNG_COLOR_TYPE_PALETTE;
      h.depth = 8;
      int n;
      if (src->PixelFormat() == ie8p) {
        // The source's own palette, as far as its pixels reach.
        int maxIndex = 0;
        for (int32_t y = 0; y < height && maxIndex < 255; ++y) {
          const uint8_t* row = src->GetScanline(y);
          for (int32_t x = 0; x < width; ++x) maxIndex = std::max<int>(maxIndex, row[x]);
        }
        n = maxIndex + 1;
        for (int i = 0; i < n; ++i) qpal[i] = src->GetPaletteColor(i);
        h.background.index = static_cast<png_byte>(NearestPaletteIndex(qpal, n, TRGBToPacked(bg)));
      } else if ((exact = IEExactPalette(src, nullptr, 256, exactPalette, exactIndexes))) {
        // Colours that fit the table are kept exactly.
        n = int(exactPalette.size());
        for (int i = 0; i < n; ++i) qpal[i] = exactPalette[size_t(i)];
        h.background.index = static_cast<png_byte>(NearestPaletteIndex(qpal, n, TRGBToPacked(bg)));
      } else {
        quantizer = std::make_unique<TIEQuantizer>(src, qpal, 256);
        n = std::clamp(quantizer->PaletteCount(), 1, 256);
        h.background.index = static_cast<png_byte>(std::clamp(quantizer->RGBIndex(bg), 0, n - 1));
      }
      for (int i = 0; i < n; ++i) h.palette[i] = png_color{qpal[i].r, qpal[i].g, qpal[i].b};
      h.paletteCount = n;
      h.hasBackground = true;
      break;
    }
    case Kind::RGB:
    case Kind::RGBA:
      h.colorType = kind == Kind::RGBA ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      h.depth = 8;
      h.background.red = bg.r;
      h.background.green = bg.g;
      h.background.blue = bg.b;
      h.hasBackground = true;
      h.bgr = true;
      break;
  }

  if (Params.DpiX > 0 && Params.DpiY > 0) {
    h.ppmX = DpiToPpm(Params.DpiX);
    h.ppmY = DpiToPpm(Params.DpiY);
    h.hasPhys = true;
  }
  switch (Params.PNG_Filter) {
    case 0: h.filter = PNG_FILTER_NONE; break;
    case 1: h.filter = PNG_FILTER_SUB; break;
    case 2: h.filter = PNG_FILTER_PAETH; break;
    default: h.filter = -1; break;
  }
  h.level = Params.PNG_Compression == -1 ? -1 : std::clamp<int32_t>(Params.PNG_Compression, 0, 9);

  // Texts: pairs up to the shorter list. Latin-1 text goes into tEXt, text
  // Latin-1 cannot hold into iTXt as UTF-8.
  const size_t pairs = std::min(Params.PNG_TextKeys.size(), Params.PNG_TextValues.size());
  std::vector<std::string> keys, values;
  keys.reserve(pairs);
  values.reserve(pairs);
  std::vector<png_text> texts;
  for (size_t i = 0; i < pairs; ++i) {
    std::string key = KeywordLatin1(Params.PNG_TextKeys[i]);
    if (!KeywordUsable(key)) continue;
    std::string latin1;
    const bool plain = Utf8ToLatin1(Params.PNG_TextValues[i], latin1);
    keys.push_back(std::move(key));
    values.push_back(plain ? std::move(latin1) : Params.PNG_TextValues[i]);
    png_text t{};
    t.compression = plain ? PNG_TEXT_COMPRESSION_NONE : PNG_ITXT_COMPRESSION_NONE;
    texts.push_back(t);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    texts[i].key = keys[i].data();
    texts[i].text = values[i].data();
    if (texts[i].compression == PNG_TEXT_COMPRESSION_NONE)
      texts[i].text_length = values[i].size();
    else
      texts[i].itxt_length = values[i].size();
  }
  h.texts = texts.empty() ? nullptr : texts.data();
  h.textCount = static_cast<int>(texts.size());

  const int passes = PngWriteHeader(&st, &h);
  if (passes == 0) return false;

  // Rows.
  std::vector<uint8_t> buffer;
  switch (kind) {
    case Kind::Gray16: buffer.resize(static_cast<size_t>(width) * 2); break;
    case Kind::RGBA: buffer.resize(static_cast<size_t>(width) * 4); break;
    case Kind::Gray8:
    case Kind::Indexed:
    case Kind::IndexedAlpha: buffer.resize(static_cast<size_t>(width)); break;
    default: break;
  }
  const TIEPixelFormat sf = src->PixelFormat();
  uint8_t* out = buffer.data();

  Progress.SetUnits(static_cast<int64_t>(height) * passes);
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t y = 0; y < height; ++y) {
      if (Progress.IsAborting() || st.shortWrite) return true;
      const uint8_t* s = src->GetScanline(y);
      const uint8_t* row = out;
      switch (kind) {
        case Kind::Gray1:
        case Kind::RGB: row = s; break;
        case Kind::Gray8:
          if (sf == ie8g)
            row = s;
          else if (sf == ie16g)
            for (int32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(LoadSample16(s + 2 * x) >> 8);
          else if (sf == ie8p)
            for (int32_t x = 0; x < width; ++x) out[x] = grayOfIndex[s[x]];
          else
            for (int32_t x = 0; x < width; ++x) out[x] = s[3 * x];
          break;
        case Kind::Gray16:
          // Big-endian samples; 8-bit levels g become g x 257 so white stays white.
          for (int32_t x = 0; x < width; ++x) {
            uint16_t v;
            if (sf == ie16g)
              v = LoadSample16(s + 2 * x);
            else if (sf == ie8g)
              v = static_cast<uint16_t>(s[x] * 257);
            else if (sf == ie8p)
              v = static_cast<uint16_t>(grayOfIndex[s[x]] * 257);
            else
              v = static_cast<uint16_t>(s[3 * x] * 257);
            out[2 * x] = static_cast<uint8_t>(v >> 8);
            out[2 * x + 1] = static_cast<uint8_t>(v);
          }
          break;
        case Kind::Indexed:
          if (sf == ie8p)
            row = s;
          else if (exact)
            row = &exactIndexes[size_t(y) * size_t(width)];
          else
            for (int32_t x = 0; x < width; ++x)
              out[x] = static_cast<uint8_t>(quantizer->RGBIndex(TRGB{s[3 * x], s[3 * x + 1], s[3 * x + 2]}));
          break;
        case Kind::IndexedAlpha: {
          const uint8_t* a = alpha->Row(y);
          const uint8_t* e = exact ? &exactIndexes[size_t(y) * size_t(width)] : nullptr;
          for (int32_t x = 0; x < width; ++x)
            out[x] = a[x] == 255 && e ? static_cast<uint8_t>(e[x] + 1)
                     : a[x] == 255
                         ? static_cast<uint8_t>(quantizer->RGBIndex(TRGB{s[3 * x], s[3 * x + 1], s[3 * x + 2]}) + 1)
                         : 0;
          break;
        }
        case Kind::RGBA: {
          const uint8_t* a = alpha->Row(y);
          for (int32_t x = 0; x < width; ++x) {
            out[4 * x] = s[3 * x];
            out[4 * x + 1] = s[3 * x + 1];
            out[4 * x + 2] = s[3 * x + 2];
            out[4 * x + 3] = a[x];
          }
          break;
        }
      }
      if (!PngWriteOneRow(&st, row)) return false;
      ++Progress.Counter;
      if (Progress.OnProgress) Progress.Report(Progress.Percent(Progress.Counter));
    }
  }
  if (Progress.IsAborting() || st.shortWrite) return true;
  if (!PngWriteEnd(&st)) return false;
  return true;
}

}  // namespace

void WritePNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEMask* AlphaMask) {
  PngWriteState st;
  st.stream = &Stream;
  st.aborting = Progress.Aborting;
  bool ok = false;
  st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngWriteErrorFn, PngWriteWarningFn);
  if (st.png) {
    st.info = png_create_info_struct(st.png);
    if (st.info) {
      try {
        ok = EncodePNG(st, Bitmap, Params, Progress, AlphaMask);
      } catch (...) {
        ok = false;
      }
    }
    png_destroy_write_struct(&st.png, st.info ? &st.info : nullptr);
  }
  if (!ok) {
    Progress.Abort();
    throw EInvalidGraphic("Error on creating PNG");
  }
}
