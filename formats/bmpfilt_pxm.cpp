// Portable bitmaps, graymaps and pixmaps (P1 to P6) and wireless bitmaps
// (WBMP type 0): recogniser, readers and writers.
//
// The portable map reader honours the maximum sample value as netpbm does:
// every kind scales v in 0..maxval to 0..255 (or 0..65535 for native 16-bit
// images) as Trunc(v * 255 / maxval) in integers, a sample above the maximum
// counts as the maximum, and comments may stand anywhere, data included.
// Both readers decode into a bitmap of their own and hand it over only when
// the whole image was read: bad or short data sets the abort flag and leaves
// the caller's bitmap as it was.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "formats/iebytesource.h"

namespace {

// ---------------------------------------------------------------------------
// Tokens

bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

enum TTokenKind { tkEnd, tkComment, tkWord };

// The next token: a comment ("#" to the end of the line, its text trimmed) or
// a word of letters and digits (the byte that ends it is consumed).
TTokenKind NextToken(TIEByteSource& src, std::string& text) {
  text.clear();
  int c;
  do {
    c = src.Get();
    if (c < 0) return tkEnd;
  } while (c != '#' && !IsAlnum(c));
  if (c == '#') {
    while ((c = src.Get()) >= 0 && c != '\n' && c != '\r') text += static_cast<char>(c);
    const size_t b = text.find_first_not_of(" \t\f\v");
    const size_t e = text.find_last_not_of(" \t\f\v");
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    return tkComment;
  }
  text += static_cast<char>(c);
  while ((c = src.Get()) >= 0 && IsAlnum(c)) text += static_cast<char>(c);
  return tkWord;
}

// A decimal number of at most 32 bits (0..2147483647); -1 for anything else.
int64_t TokenNumber(const std::string& t) {
  if (t.empty() || t.size() > 10) return -1;
  int64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 0x7FFFFFFF ? v : -1;
}

// The next sample of plain (P2, P3) data: comments are skipped; a word that is
// not a number counts as 0; -1 at the end of the data.
int64_t NextSample(TIEByteSource& src) {
  // A fast path for the common digits-and-spaces text.
  int c;
  do {
    c = src.Get();
    if (c < 0) return -1;
  } while (c != '#' && !IsAlnum(c));
  for (;;) {
    if (c == '#') {
      while ((c = src.Get()) >= 0 && c != '\n' && c != '\r') {
      }
      do {
        c = src.Get();
        if (c < 0) return -1;
      } while (c != '#' && !IsAlnum(c));
      continue;
    }
    int64_t v = 0;
    bool number = true;
    int digits = 0;
    do {
      if (c >= '0' && c <= '9' && number) {
        if (++digits <= 10) v = v * 10 + (c - '0');
      } else {
        number = false;
      }
      c = src.Get();
    } while (c >= 0 && IsAlnum(c));
    if (!number || digits > 10 || v > 0x7FFFFFFF) return 0;
    return v;
  }
}

// ---------------------------------------------------------------------------
// Recogniser

bool IsPXMMagic(const std::string& t) { return t.size() == 2 && t[0] == 'P' && t[1] >= '1' && t[1] <= '6'; }

// The header as the recogniser sees it: magic, width and height (of a
// bitmap) or magic, width, height and one more token, among at most 501
// tokens of the first 64 KB.
bool ScanHeader(TIEByteSource& src) {
  std::string t;
  int stage = 0;  // 0 magic, 1 width, 2 height, 3 maximum
  bool bitmap = false;
  int64_t width = -1, height = -1;
  for (int n = 0; n < 501; ++n) {
    const TTokenKind k = NextToken(src, t);
    if (k == tkEnd) break;
    if (k == tkComment) continue;
    if (stage == 0) {
      if (!IsPXMMagic(t)) return false;
      bitmap = t[1] == '1' || t[1] == '4';
    } else if (stage == 1) {
      width = TokenNumber(t);
    } else if (stage == 2) {
      height = TokenNumber(t);
      if (bitmap) break;
    } else {
      break;
    }
    ++stage;
  }
  return width >= 1 && height >= 1;
}

// ---------------------------------------------------------------------------
// Portable map reader

// Trunc(v * range / maxval) with v limited to the maximum.
inline uint32_t Scale(uint32_t v, uint32_t maxval, uint32_t range) {
  if (v >= maxval) return range;
  return static_cast<uint32_t>(uint64_t{v} * range / maxval);
}

struct TPXMHeader {
  char kind = 0;  // '1'..'6'
  int64_t width = -1, height = -1, maxval = -1;
};

// Reads the header tokens; the comments go into the list.
void ReadHeader(TIEByteSource& src, TPXMHeader& h, std::vector<std::string>& comments) {
  std::string t;
  int stage = 0;
  for (;;) {
    const bool bitmap = h.kind == '1' || h.kind == '4';
    if (stage == 3 && bitmap) {
      h.maxval = 1;
      return;
    }
    if (stage == 4) return;
    const TTokenKind k = NextToken(src, t);
    if (k == tkEnd) return;
    if (k == tkComment) {
      comments.push_back(t);
      continue;
    }
    switch (stage) {
      case 0:
        if (!IsPXMMagic(t)) return;
        h.kind = t[1];
        break;
      case 1: h.width = TokenNumber(t); break;
      case 2: h.height = TokenNumber(t); break;
      case 3: h.maxval = TokenNumber(t); break;
    }
    ++stage;
  }
}

// The finished image into the caller's bitmap.
bool HandOver(TIEBitmap& img, TIEBitmap* Bitmap) {
  if (!IEHandOverImage(img, Bitmap)) return false;
  Bitmap->RemoveAlphaChannel();
  return true;
}

bool ReadPlainBits(TIEByteSource& src, TIEBitmap& img, TIOProgressRecord& Progress) {
  const int32_t w = img.Width(), h = img.Height();
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = img.GetScanline(y);
    for (int32_t x = 0; x < w;) {
      const int c = src.Get();
      if (c < 0) return false;
      if (c == '#') {
        int d;
        while ((d = src.Get()) >= 0 && d != '\n' && d != '\r') {
        }
        continue;
      }
      if (c != '0' && c != '1') continue;
      IESetBit(row, x, c == '0');  // 1 is black in the file, white in ie1g
      ++x;
    }
    Progress.Report(Progress.Percent(y + 1));
    if (Progress.IsAborting()) return false;
  }
  return true;
}

bool ReadPlainSamples(TIEByteSource& src, TIEBitmap& img, int channels, uint32_t maxval, TIOProgressRecord& Progress) {
  const int32_t w = img.Width(), h = img.Height();
  // Samples up to 65535 through a table; larger maxima are refused earlier.
  std::vector<uint8_t> table(static_cast<size_t>(maxval) + 1);
  for (uint32_t v = 0; v <= maxval; ++v) table[v] = static_cast<uint8_t>(Scale(v, maxval, 255));
  auto sample = [&](uint8_t& out) {
    const int64_t v = NextSample(src);
    if (v < 0) return false;
    out = table[static_cast<size_t>(std::min<int64_t>(v, maxval))];
    return true;
  };
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = img.GetScanline(y);
    for (int32_t x = 0; x < w; ++x, p += 3) {
      if (channels == 1) {
        if (!sample(p[0])) return false;
        p[1] = p[2] = p[0];
      } else if (!sample(p[2]) || !sample(p[1]) || !sample(p[0])) {
        return false;
      }
    }
    Progress.Report(Progress.Percent(y + 1));
    if (Progress.IsAborting()) return false;
  }
  return true;
}

bool ReadBinary(TIEByteSource& src, TIEBitmap& img, char kind, uint32_t maxval, TIOProgressRecord& Progress) {
  const int32_t w = img.Width(), h = img.Height();
  const int channels = kind == '6' ? 3 : 1;
  const bool wide = maxval > 255;
  const TIEPixelFormat f = img.PixelFormat();
  const int64_t rowBytes = kind == '4' ? (int64_t{w} + 7) / 8 : int64_t{w} * channels * (wide ? 2 : 1);
  std::vector<uint8_t> buf(static_cast<size_t>(rowBytes));
  std::vector<uint8_t> table8;
  if (kind != '4' && !wide && maxval != 255) {
    table8.resize(256);
    for (uint32_t v = 0; v < 256; ++v) table8[v] = static_cast<uint8_t>(Scale(v, maxval, 255));
  }
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = img.GetScanline(y);
    if (kind == '4') {
      if (src.Read(row, rowBytes) != rowBytes) return false;
      for (int64_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
      // The padding bits of the last byte stay 0.
      if (w & 7) row[rowBytes - 1] &= static_cast<uint8_t>(0xFF00u >> (w & 7));
    } else if (!wide && kind == '6') {
      if (src.Read(row, rowBytes) != rowBytes) return false;
      if (!table8.empty())
        for (int64_t i = 0; i < rowBytes; ++i) row[i] = table8[row[i]];
      for (int64_t i = 0; i < rowBytes; i += 3) std::swap(row[i], row[i + 2]);
    } else {
      if (src.Read(buf.data(), rowBytes) != rowBytes) return false;
      const uint8_t* s = buf.data();
      if (!wide) {
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t g = table8.empty() ? s[x] : table8[s[x]];
          row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = g;
        }
      } else {
        auto word = [&](int64_t i) { return static_cast<uint32_t>((s[2 * i] << 8) | s[2 * i + 1]); };
        if (f == ie16g) {
          auto* d = reinterpret_cast<uint16_t*>(row);
          for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint16_t>(Scale(word(x), maxval, 65535));
        } else if (f == ieRGB48) {
          auto* d = reinterpret_cast<uint16_t*>(row);
          for (int64_t i = 0; i < int64_t{w} * 3; ++i) d[i] = static_cast<uint16_t>(Scale(word(i), maxval, 65535));
        } else if (channels == 1) {
          for (int32_t x = 0; x < w; ++x)
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<uint8_t>(Scale(word(x), maxval, 255));
        } else {
          for (int32_t x = 0; x < w; ++x) {
            row[3 * x + 2] = static_cast<uint8_t>(Scale(word(3 * x), maxval, 255));
            row[3 * x + 1] = static_cast<uint8_t>(Scale(word(3 * x + 1), maxval, 255));
            row[3 * x] = static_cast<uint8_t>(Scale(word(3 * x + 2), maxval, 255));
          }
        }
      }
    }
    Progress.Report(Progress.Percent(y + 1));
    if (Progress.IsAborting()) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Wireless bitmap

// A multi-byte integer of at most four bytes; false when it runs longer or past the end.
bool ReadMBI(TIEByteSource& src, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = src.Get();
    if (c < 0) return false;
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) return true;
  }
  return false;
}

void AppendMBI(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// The bitmap itself when it has the format, else a converted copy (nullptr
// when none can be made).
TIEBitmap* InFormat(TIEBitmap& Bitmap, TIEPixelFormat format, std::unique_ptr<TIEBitmap>& copy) {
  if (Bitmap.PixelFormat() == format) return &Bitmap;
  if (Bitmap.IsEmpty()) return nullptr;
  copy = std::make_unique<TIEBitmap>();
  if (!copy->Allocate(Bitmap.Width(), Bitmap.Height(), format) || !copy->CopyAndConvertFormat(&Bitmap)) return nullptr;
  return copy.get();
}

// The image at one bit for a kind that holds nothing else, black staying
// black and white white: one or two colours keep their order by brightness
// (the darker is 0) and a single colour keeps its side of mid-gray (the
// bitmap's own conversion thresholds at the image's mean, which turns a flat
// image into ones); other images go through that conversion.
TIEBitmap* Bilevel(TIEBitmap& Bitmap, std::unique_ptr<TIEBitmap>& copy) {
  if (Bitmap.PixelFormat() == ie1g) return &Bitmap;
  if (Bitmap.IsEmpty()) return nullptr;
  TRGB c0, c1;
  copy = TwoColorsTo1Bit(&Bitmap, c0, c1);
  if (!copy) return InFormat(Bitmap, ie1g, copy);
  if (c0 == c1 && IEGrayOf(c0.r, c0.g, c0.b) >= 128) {
    const int64_t rowBytes = (int64_t{copy->Width()} + 7) / 8;
    TIEAccessModeScope mode(copy.get(), iemWrite);
    for (int32_t y = 0; y < copy->Height(); ++y) std::memset(copy->GetScanline(y), 0xFF, size_t(rowBytes));
  }
  return copy.get();
}

// Whether a true-colour image is gray (every pixel's three samples equal),
// and whether it is black and white only.
void GrayShades(TIEBitmap& Bitmap, bool& gray, bool& blackAndWhite) {
  gray = blackAndWhite = Bitmap.PixelFormat() == ie24RGB;
  TIEAccessModeScope mode(&Bitmap, iemRead);
  for (int32_t y = 0; y < Bitmap.Height() && gray; ++y) {
    const uint8_t* p = Bitmap.GetScanline(y);
    for (int32_t x = 0; x < Bitmap.Width(); ++x, p += 3) {
      if (p[0] != p[1] || p[1] != p[2]) {
        gray = blackAndWhite = false;
        break;
      }
      if (p[0] != 0 && p[0] != 255) blackAndWhite = false;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Portable maps

bool IsPXMStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  bool result = false;
  {
    // The header lies at the start: 64 KB are more than any header needs.
    TIEByteSource src(Stream, 65536);
    result = ScanHeader(src);
  }
  Stream.Seek(pos, soBeginning);
  return result;
}

void ReadPXMStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress) {
  TIEByteSource src(Stream);
  Params.PXM_Comments.clear();
  TPXMHeader h;
  ReadHeader(src, h, Params.PXM_Comments);
  if (h.kind == 0 || h.width < 1 || h.height < 1) return Progress.Abort();
  // A maximum of 0 would divide by zero; above 65535 no sample fits two bytes.
  if (h.maxval < 1 || h.maxval > 65535) return Progress.Abort();
  const int32_t w = static_cast<int32_t>(h.width), ht = static_cast<int32_t>(h.height);
  if (!IEPixelCountAllowed(w, ht)) return Progress.Abort();

  Params.FreeColorMap();
  Params.Width = Params.OriginalWidth = w;
  Params.Height = Params.OriginalHeight = ht;
  Params.SetDpiX(DefaultDPIX);
  Params.SetDpiY(DefaultDPIY);
  const bool bitmap = h.kind == '1' || h.kind == '4';
  const bool colour = h.kind == '3' || h.kind == '6';
  const bool binary = h.kind >= '4';
  const bool wide = binary && !bitmap && h.maxval > 255;
  Params.BitsPerSample = bitmap ? 1 : (wide ? 16 : 8);
  Params.SamplesPerPixel = colour ? 3 : 1;
  if (PreviewOnly || !Bitmap) return;

  // The data must be there: binary rows exactly, text at least one character
  // a pixel (P1) or a digit and a separator a sample (P2, P3).
  const int64_t pixels = int64_t{w} * ht;
  const int64_t channels = colour ? 3 : 1;
  int64_t need;
  if (h.kind == '4') need = (int64_t{w} + 7) / 8 * ht;
  else if (binary) need = pixels * channels * (wide ? 2 : 1);
  else if (bitmap) need = pixels;
  else need = pixels * channels * 2 - 1;
  if (!IEInputHasData(w, ht, src.Remaining(), need)) return Progress.Abort();

  TIEPixelFormat format = ie24RGB;
  if (bitmap) format = ie1g;
  else if (wide && Params.IsNativePixelFormat) format = colour ? ieRGB48 : ie16g;
  TIEBitmap img;
  if (!img.Allocate(w, ht, format)) return Progress.Abort();
  Progress.SetUnits(ht);
  const uint32_t maxval = static_cast<uint32_t>(h.maxval);
  bool whole;
  if (h.kind == '1') whole = ReadPlainBits(src, img, Progress);
  else if (!binary) whole = ReadPlainSamples(src, img, colour ? 3 : 1, maxval, Progress);
  else whole = ReadBinary(src, img, h.kind, maxval, Progress);
  if (!whole) return Progress.Abort();
  if (!HandOver(img, Bitmap)) return Progress.Abort();
}

void WritePXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  WritePXMStream(Stream, Bitmap, Params, Progress, TIEPXMKind::ByImage);
}

void WritePXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEPXMKind Kind) {
  if (Bitmap.IsEmpty()) return Progress.Abort();
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  std::string comments;
  for (std::string c : Params.PXM_Comments) {
    // A line break inside an entry would end the comment and start header tokens.
    std::replace(c.begin(), c.end(), '\n', ' ');
    std::replace(c.begin(), c.end(), '\r', ' ');
    comments += "\n# " + c + "\n";
  }
  const TIEPixelFormat f = Bitmap.PixelFormat();
  const int32_t bps = Params.BitsPerSample, spp = Params.SamplesPerPixel;
  // The kind, first match wins; rows come from a copy in the kind's format.
  // The record's one sample is honoured as far as the image allows: a bitmap
  // for black and white, a graymap for gray, and a pixmap for an image in
  // colour (a colour palette image read from a GIF or PNG stays in colour).
  bool gray = false, blackAndWhite = false;
  if (spp == 1 && Kind == TIEPXMKind::ByImage) GrayShades(Bitmap, gray, blackAndWhite);
  enum { kP4, kP5, kP5Wide16, kP6Wide24, kP6Wide48, kP6 } kind;
  if (Kind == TIEPXMKind::Bitmap || (Kind == TIEPXMKind::ByImage && f == ie1g) ||
      (bps == 1 && spp == 1 && blackAndWhite))
    kind = kP4;
  // 16-bit gray (read natively) keeps its precision: a graymap of 65535 levels.
  else if (f == ie16g && Kind != TIEPXMKind::Pixmap) kind = kP5Wide16;
  else if (Kind == TIEPXMKind::Graymap || (spp == 1 && gray)) kind = kP5;
  else if (bps == 16 && spp == 3 && f == ie24RGB) kind = kP6Wide24;
  else if (f == ieRGB48) kind = kP6Wide48;
  else kind = kP6;  // 8 bits and 3 samples, true colour, and whatever else
  const TIEPixelFormat rowFormat =
      kind == kP4 ? ie1g : kind == kP5 ? ie8g : kind == kP5Wide16 ? ie16g : kind == kP6Wide48 ? ieRGB48 : ie24RGB;
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = kind == kP4 ? Bilevel(Bitmap, copy) : InFormat(Bitmap, rowFormat, copy);
  if (!src) return Progress.Abort();

  std::string header = kind == kP4 ? "P4 " : kind == kP5 || kind == kP5Wide16 ? "P5 " : "P6 ";
  header += comments + std::to_string(w) + " " + std::to_string(h);
  if (kind == kP5 || kind == kP6) header += " 255";
  else if (kind != kP4) header += " 65535";
  header += "\n";
  bool failed = false;
  IESafeStreamWrite(Stream, &failed, header.data(), static_cast<int64_t>(header.size()));

  const int64_t rowBytes = kind == kP4   ? (int64_t{w} + 7) / 8
                           : kind == kP5 ? w
                           : kind == kP5Wide16 ? int64_t{w} * 2
                           : kind == kP6 ? int64_t{w} * 3
                                         : int64_t{w} * 6;
  std::vector<uint8_t> out(static_cast<size_t>(rowBytes));
  TIEAccessModeScope mode(src, iemRead);
  for (int32_t y = 0; y < h && !failed; ++y) {
    const uint8_t* row = src->GetScanline(y);
    switch (kind) {
      case kP4:
        for (int64_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(~row[i]);
        if (w & 7) out[rowBytes - 1] &= static_cast<uint8_t>(0xFF00u >> (w & 7));
        break;
      case kP5: std::memcpy(out.data(), row, static_cast<size_t>(rowBytes)); break;
      case kP6:
        for (int64_t i = 0; i < rowBytes; i += 3) {
          out[i] = row[i + 2];
          out[i + 1] = row[i + 1];
          out[i + 2] = row[i];
        }
        break;
      case kP6Wide24:
        for (int32_t x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) {
            // Red, green, blue from the stored blue, green, red; v * 257 high byte first.
            const uint8_t v = row[3 * x + 2 - c];
            out[6 * x + 2 * c] = v;
            out[6 * x + 2 * c + 1] = v;
          }
        break;
      case kP5Wide16:
      case kP6Wide48: {
        // Samples high byte first.
        const auto* words = reinterpret_cast<const uint16_t*>(row);
        for (int64_t i = 0; i < rowBytes / 2; ++i) {
          out[2 * i] = static_cast<uint8_t>(words[i] >> 8);
          out[2 * i + 1] = static_cast<uint8_t>(words[i]);
        }
        break;
      }
    }
    IESafeStreamWrite(Stream, &failed, out.data(), rowBytes);
    Progress.Report(static_cast<int>(int64_t{y + 1} * 100 / h));
  }
  if (failed) Progress.Abort();
}

// ---------------------------------------------------------------------------
// Wireless bitmaps

void ReadWBMPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                    TIOProgressRecord& Progress) {
  TIEByteSource src(Stream);
  uint32_t type, fixed, w, h;
  if (!ReadMBI(src, type) || !ReadMBI(src, fixed) || !ReadMBI(src, w) || !ReadMBI(src, h)) return Progress.Abort();
  if (type != 0 || fixed != 0 || w == 0 || h == 0) return Progress.Abort();
  if (!IEPixelCountAllowed(w, h)) return Progress.Abort();
  Params.BitsPerSample = 1;
  Params.SamplesPerPixel = 1;
  Params.Width = Params.OriginalWidth = static_cast<int32_t>(w);
  Params.Height = Params.OriginalHeight = static_cast<int32_t>(h);
  Params.SetDpiX(DefaultDPIX);
  Params.SetDpiY(DefaultDPIY);
  Params.FreeColorMap();
  if (PreviewOnly || !Bitmap) return;
  const int64_t rowBytes = (int64_t{w} + 7) / 8;
  if (!IEInputHasData(w, h, src.Remaining(), int64_t{rowBytes} * h)) return Progress.Abort();
  TIEBitmap img;
  if (!img.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), ie1g)) return Progress.Abort();
  for (uint32_t y = 0; y < h; ++y) {
    if (src.Read(img.GetScanline(static_cast<int32_t>(y)), rowBytes) != rowBytes) return Progress.Abort();
    Progress.Report(static_cast<int>(int64_t{y} * 100 / h));
    if (Progress.IsAborting()) return Progress.Abort();
  }
  if (!HandOver(img, Bitmap)) return Progress.Abort();
}

void WriteWBMPStream(TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = Bilevel(Bitmap, copy);
  if (!src) return Progress.Abort();
  // The full size: multi-byte integers hold any width and height.
  const int32_t w = src->Width(), h = src->Height();
  std::vector<uint8_t> head;
  AppendMBI(head, 0);
  AppendMBI(head, 0);
  AppendMBI(head, static_cast<uint32_t>(w));
  AppendMBI(head, static_cast<uint32_t>(h));
  bool failed = false;
  IESafeStreamWrite(Stream, &failed, head.data(), static_cast<int64_t>(head.size()));
  const int64_t rowBytes = (int64_t{w} + 7) / 8;
  TIEAccessModeScope mode(src, iemRead);
  for (int32_t y = 0; y < h && !failed; ++y) {
    IESafeStreamWrite(Stream, &failed, src->GetScanline(y), rowBytes);
    Progress.Report(static_cast<int>(int64_t{y} * 100 / h));
  }
  if (failed) Progress.Abort();
}
