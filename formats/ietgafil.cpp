// Targa recogniser, reader and writer. The reader takes colour-mapped,
// true-colour and gray images, plain or run-length, in any row order, with alpha from 32-bit pixels or map
// entries (or the alpha byte of 16-bit gray), the image ID and the TGA 2.0
// extension fields. Sizes from the file are checked against the pixel limit
// and the bytes left; data that ends before the last row sets the abort flag
// and leaves the caller's bitmap as it was. The writer makes 1-bit, 8-bit
// gray or mapped (16 or 256 entries), 24-bit and 32-bit files, plain or
// run-length (packets never cross rows), top row first, with the extension
// area and footer.
#include "formats/ietgafil.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iebytes.h"
#include "core/ieconversions.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/iequantizer.h"
#include "core/iestreams.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "formats/iebytesource.h"

namespace {


// Converts between Targa streams and bitmaps, with the TGA fields of the parameter record carrying
// the metadata both ways. Reading visits the end of the stream first for footer and extension,
// seeks back, checks the header, builds a 256-entry palette, then decodes rows into a local bitmap
// that reaches the caller only after the last row. Writing settles the pixel depth first, since
// header, map and row packing all depend on it, then emits header, ID, map, rows, extension area
// and footer in file order. The writer also changes the record, clearing the compression flag or
// replacing the colour map to match what it writes. Failures are reported through the progress
// record.
struct TTgaHeader {
  uint8_t idLength, mapType, type;
  uint16_t mapFirst, mapLength;
  uint8_t mapEntryBits;
  uint16_t x, y, width, height;
  uint8_t depth, descriptor;
};

// Needs 18 readable bytes. Fields are picked by offset instead of copying the bytes over the
// struct, because the 16-bit fields at offsets 3 and 5 are unaligned and the struct has padding
// there.
TTgaHeader TgaParseHeader(const uint8_t* b) {
  return TTgaHeader{b[0], b[1], b[2], iebytes::U16(b + 3), iebytes::U16(b + 5), b[7], iebytes::U16(b + 8), iebytes::U16(b + 10), iebytes::U16(b + 12), iebytes::U16(b + 14),
                 b[16], b[17]};
}

// The start of a TGA file has no signature, so plausible field values are the whole test. The
// reader applies it too, so code after it can count on a nonzero width and height and on a map
// type of 0 or 1.
bool HeaderValid(const TTgaHeader& h) {
  const bool typeOk = h.type == 1 || h.type == 2 || h.type == 3 || h.type == 9 || h.type == 10 || h.type == 11;
  const bool depthOk = h.depth == 1 || h.depth == 4 || h.depth == 8 || h.depth == 16 || h.depth == 24 || h.depth == 32;
  return typeOk && depthOk && h.mapType <= 1 && h.width != 0 && h.height != 0;
}

// A 5-bit channel on the 0..255 scale (31 gives 255).
inline uint8_t Expand5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }

// Blue is in the low five bits, then green, then red, matching the member order of TRGB; bit 15 is
// ignored. For example 0x7C00 gives 0, 0, 255, which is pure red.
TRGB From16(uint32_t v) { return TRGB{Expand5(v & 31), Expand5((v >> 5) & 31), Expand5((v >> 10) & 31)}; }

// Days from 1899-12-30 of a civil date, plus the time of day as a fraction.
double DateToDays(int y, int m, int d, int hh, int mm, int ss) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. 2000-03-01 gives era 5, yoe 0 and doy 0, hence 5 * 146097 - 719468 = 11017 days
  // from 1970, and 36586 after adding 25569.
  int64_t yy = y - (m <= 2);
  const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const int64_t yoe = yy - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days1970 = era * 146097 + doe - 719468;
  return static_cast<double>(days1970 + 25569) + (hh * 3600 + mm * 60 + ss) / 86400.0;
}

// Catches what a plain day < 32 test lets through, such as 31 April or 29 February 1900; 29
// February 2000 passes because 2000 divides by 400.
bool ValidCalendarDate(int y, int m, int d) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The local date at midnight, with no time of day; it stands in when a file carries no usable
// date.
double Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return DateToDays(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0);
}

// Stops at the first zero or after n bytes, so a fixed-size field with no terminator is still read
// within its bounds.
std::string CString(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Footer and extension area, when the stream has them.
void ReadExtension(TStream& Stream, int64_t start, TIOParamsVals& Params) {
  // Defaults go in before anything is checked, so each early return below leaves a complete set of
  // values and nothing from a file read earlier.
  Params.TGA_Author.clear();
  Params.TGA_ImageName.clear();
  Params.TGA_Date = Today();
  Params.TGA_Background = TRGB{};
  Params.TGA_AspectRatio = 1.0;
  Params.TGA_Gamma = 2.2;
  const int64_t size = Stream.Size();
  // A header and a footer must both fit, otherwise the last 26 bytes would overlap the header.
  if (size - start < 18 + 26) return;
  uint8_t foot[26];
  Stream.Seek(size - 26, soBeginning);
  if (Stream.Read(foot, 26) != 26) return;
  // The comparison covers 18 bytes: 17 characters and a closing zero. If the last byte is not zero
  // the string is 18 long and does not match.
  if (CString(foot + 8, 18) != "TRUEVISION-XFILE.") return;
  // The footer's offset counts from the start of the TGA data, not of the stream, so an image
  // embedded further in still resolves. Offset 0 means there is no extension area, and all 495
  // bytes must lie inside the stream.
  const int64_t ext = start + iebytes::U32(foot);
  if (iebytes::U32(foot) == 0 || ext < start || ext + 495 > size) return;
  uint8_t e[495];
  Stream.Seek(ext, soBeginning);
  if (Stream.Read(e, 495) != 495) return;
  Params.TGA_Author = CString(e + 2, 41);
  const int month = iebytes::U16(e + 367), day = iebytes::U16(e + 369), year = iebytes::U16(e + 371);
  const int hour = iebytes::U16(e + 373), minute = iebytes::U16(e + 375), second = iebytes::U16(e + 377);
  // A zero month, day or year means the date is unset. A date that fails any of these tests leaves
  // today's date in place.
  if (month && day && year && year < 2500 && month < 13 && day < 32 && hour < 24 && minute < 60 && second < 60 &&
      ValidCalendarDate(year, month, day))
    Params.TGA_Date = DateToDays(year, month, day, hour, minute, second);
  Params.TGA_ImageName = CString(e + 379, 41);
  // The file holds red at 471, green at 472 and blue at 473, while TRGB takes blue first, hence
  // the reversed indexes.
  Params.TGA_Background = TRGB{e[473], e[472], e[471]};
  // A ratio is taken only if both halves are nonzero, which avoids a division by zero and keeps
  // the default for 0/0.
  if (iebytes::U16(e + 474) && iebytes::U16(e + 476)) Params.TGA_AspectRatio = static_cast<double>(iebytes::U16(e + 474)) / iebytes::U16(e + 476);
  if (iebytes::U16(e + 478) && iebytes::U16(e + 480)) Params.TGA_Gamma = static_cast<double>(iebytes::U16(e + 478)) / iebytes::U16(e + 480);
}

// The row decoder: plain or run-length pixels (or bytes at 1 bit) of one
// depth, into converted rows. A run-length packet may continue into the next row.
class TRowDecoder {
public:
  // The source and both palettes are borrowed and must outlive the decoder. The palettes need 256
  // entries, because 8-bit pixels index them with an unchecked byte. At 1 bit the unit is a whole
  // byte of eight pixels, as depth / 8 would give 0.
  TRowDecoder(TIEByteSource& src, int depth, bool rle, bool grayAlpha, const TRGB* palette, const uint8_t* alphaPalette)
      : src_(src), depth_(depth), bytes_(depth == 1 ? 1 : depth / 8), rle_(rle), grayAlpha_(grayAlpha),
        palette_(palette), alphaPalette_(alphaPalette) {}

  // Fills n units (pixels, or bytes at 1 bit) as colour and alpha; false when the data ends.
  bool Row(int64_t n, uint8_t* out, uint8_t* alpha) {
    for (int64_t i = 0; i < n;) {
      if (!rle_) {
        if (!Value()) return false;
        Put(out, alpha, i++);
        continue;
      }
      // A new packet header is read only once the previous packet is used up. With rows of 4
      // pixels, header 0x85 announces a run of 6: this row takes 4, left_ stays at 2, and the next
      // call repeats value_ twice before it reads another header.
      if (left_ == 0) {
        const int h = src_.Get();
        if (h < 0) return false;
        run_ = h & 0x80;
        left_ = (h & 0x7F) + 1;
        // A run stores its pixel once, right after the header, so it is fetched here; a raw packet
        // fetches one value per pixel in the loop below.
        if (run_ && !Value()) return false;
      }
      while (left_ > 0 && i < n) {
        if (!run_ && !Value()) return false;
        Put(out, alpha, i++);
        --left_;
      }
    }
    return true;
  }

private:
  bool Value() {
    if (src_.Read(value_, bytes_) != bytes_) return false;
    return true;
  }
  void Put(uint8_t* out, uint8_t* alpha, int64_t i) {
    switch (depth_) {
      case 1: out[i] = value_[0]; return;
      case 8: {
        const TRGB c = palette_[value_[0]];
        std::memcpy(out + 3 * i, &c, 3);
        if (alpha) alpha[i] = alphaPalette_[value_[0]];
        return;
      }
      case 16: {
        // Gray with alpha holds the gray level in the first byte and alpha in the second. The
        // other 16-bit form is 5-5-5 colour and leaves the alpha row untouched.
        if (grayAlpha_) {
          out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = value_[0];
          if (alpha) alpha[i] = value_[1];
        } else {
          const TRGB c = From16(iebytes::U16(value_));
          std::memcpy(out + 3 * i, &c, 3);
        }
        return;
      }
      // Depths 24 and 32 are stored as blue, green, red, the layout of the output row, so the
      // three bytes are copied unchanged.
      default:
        std::memcpy(out + 3 * i, value_, 3);
        if (alpha && depth_ == 32) alpha[i] = value_[3];
        return;
    }
  }

  TIEByteSource& src_;
  int depth_;
  int64_t bytes_;
  bool rle_, grayAlpha_;
  const TRGB* palette_;
  const uint8_t* alphaPalette_;
  // Holds the pixel of the current run. It has to survive from one Row call to the next, together
  // with run_ and left_, because a run may cross the row end.
  uint8_t value_[4] = {};
  bool run_ = false;
  int64_t left_ = 0;
};

}  // namespace

// The position is put back before the verdict is formed, so it is restored after a short read as
// well.
bool IsTGAStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  uint8_t b[18];
  const bool got = Stream.Read(b, 18) == 18;
  Stream.Seek(pos, soBeginning);
  return got && HeaderValid(TgaParseHeader(b));
}

void ReadTGAStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                   bool PreviewOnly, std::unique_ptr<TIEMask>& Mask, bool NoMask) {
  // The extension is at the end of the stream, so it is read first and the position is then reset;
  // the byte source is created only after that and begins at the header.
  const int64_t start = Stream.Position();
  ReadExtension(Stream, start, Params);
  Stream.Seek(start, soBeginning);
  TIEByteSource src(Stream);
  uint8_t hb[18];
  if (src.Read(hb, 18) != 18) return Progress.Abort();
  const TTgaHeader h = TgaParseHeader(hb);
  if (!HeaderValid(h)) return Progress.Abort();
  // Nothing decodes 4-bit pixels.
  if (h.depth == 4) return Progress.Abort();
  Params.TGA_XPosition = h.x;
  Params.TGA_YPosition = h.y;
  std::vector<uint8_t> id(h.idLength);
  if (src.Read(id.data(), h.idLength) != h.idLength) return Progress.Abort();
  Params.TGA_Descriptor = CString(id.data(), id.size());

  TRGB palette[256];
  uint8_t alphaPalette[256];
  bool paletteAlpha = false;
  for (int i = 0; i < 256; ++i) {
    // A fallback palette for indexes the file's map does not define: two bits of the index go to
    // blue, three to green and three to red. Index 37 gives blue 64 * 1 + 60 = 124, green 32 * 1 +
    // 28 = 60 and red 60.
    palette[i] = TRGB{static_cast<uint8_t>(64 * (i % 4) + 60), static_cast<uint8_t>(32 * ((i / 4) % 8) + 28),
                      static_cast<uint8_t>(32 * (i / 32) + 28)};
    alphaPalette[i] = 255;
  }
  // Drops the map of an earlier read, so a file without one does not appear to have it.
  Params.FreeColorMap();
  if (h.mapType == 1) {
    const int eb = h.mapEntryBits;
    if (eb != 15 && eb != 16 && eb != 24 && eb != 32) return Progress.Abort();
    // 15-bit entries occupy two bytes, where 15 / 8 would give one. Entries past index 255 still
    // have to be read, or the pixel data would be taken from the wrong offset.
    const int64_t bytes = eb == 15 ? 2 : eb / 8;
    uint8_t e[4];
    for (int64_t i = 0; i < h.mapLength; ++i) {
      if (src.Read(e, bytes) != bytes) return Progress.Abort();
      const int64_t at = int64_t{h.mapFirst} + i;
      if (at > 255) continue;  // beyond the palette: read and dropped
      if (bytes == 2) palette[at] = From16(iebytes::U16(e));
      else palette[at] = TRGB{e[0], e[1], e[2]};
      if (bytes == 4) {
        // One 32-bit entry is enough to mark the palette as having alpha, which later makes an
        // 8-bit image produce a mask.
        alphaPalette[at] = e[3];
        paletteAlpha = true;
      }
    }
    const int32_t count = std::min<int32_t>(h.mapLength, 256);
    if (count > 0) {
      Params.ColorMapCount = count;
      Params.ColorMap = std::make_unique<TRGB[]>(static_cast<size_t>(count));
      std::copy_n(palette, count, Params.ColorMap.get());
    }
    Params.TGA_GrayLevel = false;
  } else if (h.depth == 8) {
    // Eight-bit pixels without a map are treated as gray levels, whatever the image type says, so
    // a ramp lets the decoder use the same palette lookup for both cases.
    for (int i = 0; i < 256; ++i) palette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    Params.TGA_GrayLevel = true;
  } else if (h.depth == 1) {
    palette[0] = TRGB{0, 0, 0};
    palette[1] = TRGB{255, 255, 255};
  }
  const bool gray = h.type == 3 || h.type == 11;
  const bool grayAlpha = gray && h.depth == 16;
  // The run-length types are the plain types 1, 2 and 3 plus 8, and HeaderValid has already ruled
  // out other values.
  Params.TGA_Compressed = h.type >= 9;
  Params.Width = Params.OriginalWidth = h.width;
  Params.Height = Params.OriginalHeight = h.height;
  Params.SetDpiX(DefaultDPIX);
  Params.SetDpiY(DefaultDPIY);
  Params.SetImageCount(1);
  switch (h.depth) {
    case 1: Params.BitsPerSample = 1; Params.SamplesPerPixel = 1; break;
    case 8: Params.BitsPerSample = 8; Params.SamplesPerPixel = 1; break;
    case 16:
      Params.BitsPerSample = grayAlpha ? 8 : 5;
      Params.SamplesPerPixel = grayAlpha ? 2 : 3;
      break;
    case 24: Params.BitsPerSample = 8; Params.SamplesPerPixel = 3; break;
    default: Params.BitsPerSample = 8; Params.SamplesPerPixel = 4; break;
  }
  // Returns ahead of the pixel limit and data checks, so a preview reports the sizes even of an
  // image too large to decode.
  if (PreviewOnly || !Bitmap) return;

  const int32_t w = h.width, ht = h.height;
  if (!IEPixelCountAllowed(w, ht)) return Progress.Abort();
  const int64_t units = h.depth == 1 ? (int64_t{w} + 7) / 8 : w;
  // Worked example for the size check below: 100 x 50 pixels are 5000 units, so a run-length file
  // needs at least (5000 + 127) / 128 = 40 packets, or 80 bytes. A plain 24-bit file of that size
  // needs 15000.
  const int64_t unitBytes = h.depth == 1 ? 1 : h.depth / 8;
  // A run-length file needs at least two bytes a packet of up to 128 units.
  if (!IEInputHasData(w, ht, src.Remaining(), h.type < 9 ? units * unitBytes * ht : (units * ht + 127) / 128 * 2))
    return Progress.Abort();

  TIEBitmap img;
  if (!img.Allocate(w, ht, h.depth == 1 ? ie1g : ie24RGB)) return Progress.Abort();
  std::unique_ptr<TIEMask> mask;
  // 16-bit colour is left out because its decoder branch writes no alpha, and an 8-bit image
  // qualifies only if its map had 32-bit entries.
  const bool wantAlpha = !NoMask && (h.depth == 32 || grayAlpha || (h.depth == 8 && paletteAlpha));
  std::vector<uint8_t> alpha;
  if (wantAlpha) {
    mask = std::make_unique<TIEMask>();
    if (!mask->AllocateBits(w, ht, 8)) return Progress.Abort();
    mask->Fill(255);
    mask->Full = false;
    alpha.assign(static_cast<size_t>(w), 255);
  }
  std::vector<uint8_t> row(static_cast<size_t>(h.depth == 1 ? units : int64_t{w} * 3));
  // One decoder serves all rows, since an unfinished run-length packet lives in its members.
  TRowDecoder decoder(src, h.depth, h.type >= 9, grayAlpha, palette, alphaPalette);
  const bool topDown = h.descriptor & 0x20, mirror = h.descriptor & 0x10;
  Progress.SetUnits(ht);
  for (int32_t i = 0; i < ht; ++i) {
    if (!decoder.Row(units, row.data(), wantAlpha ? alpha.data() : nullptr)) return Progress.Abort();
    if (mirror) {
      if (h.depth == 1) {
        // The bits are moved one at a time because the padding sits at the end of the last byte;
        // reversing whole bytes would shift the image whenever the width is not a multiple of 8.
        std::vector<uint8_t> bits(row.size(), 0);
        for (int32_t x = 0; x < w; ++x) IESetBit(bits.data(), w - 1 - x, IEGetBit(row.data(), x));
        row.swap(bits);
      } else {
        for (int32_t a = 0, b = w - 1; a < b; ++a, --b) std::swap_ranges(&row[3 * a], &row[3 * a] + 3, &row[3 * b]);
        if (wantAlpha) std::reverse(alpha.begin(), alpha.end());
      }
    }
    // Without descriptor bit 0x20 the first stored row is the bottom one.
    const int32_t y = topDown ? i : ht - 1 - i;
    std::memcpy(img.GetScanline(y), row.data(), row.size());
    // Clears the unused bits after the last pixel. With a width of 10, 0xFF00 >> 2 is 0x3FC0,
    // whose low byte 0xC0 keeps the two leading bits.
    if (h.depth == 1 && (w & 7)) img.GetScanline(y)[units - 1] &= static_cast<uint8_t>(0xFF00u >> (w & 7));
    if (wantAlpha) std::memcpy(mask->GetScanline(y), alpha.data(), alpha.size());
    Progress.Report(Progress.Percent(i + 1));
    if (Progress.IsAborting()) return;
  }
  // The mask's rectangle is brought up to date before the emptiness test. A mask that turns out
  // empty is dropped, and the caller receives null.
  if (mask) {
    mask->SyncRect();
    if (mask->IsEmpty()) mask.reset();
  }
  // The caller's bitmap and mask change only from here on; an abort or a failed row earlier
  // discards the local ones. Alpha leaves through Mask, so the bitmap's own alpha channel is
  // removed.
  if (!IEHandOverImage(img, Bitmap)) return Progress.Abort();
  Bitmap->RemoveAlphaChannel();
  Mask = std::move(mask);
}

// ---------------------------------------------------------------------------
// Writer

namespace {


// A ratio as 16-bit numerator and denominator: the largest denominator of
// 10000, 1000, 100, 10 and 1 that keeps the numerator within 65535 (2.2 is
// 22000/10000, 8.0 is 8000/1000); negative or not finite values give 0/0.
void Ratio16(double v, uint8_t* p) {
  uint32_t num = 0, den = 0;
  if (std::isfinite(v) && v >= 0) {
    for (const uint32_t d : {10000u, 1000u, 100u, 10u, 1u}) {
      // The small addend makes up for products that land just below a whole number, which
      // truncation would otherwise lower by one. Values of 65536 and more fit no denominator and
      // end as 0/0, which the reader takes as not set.
      const double n = std::trunc(v * d + 1e-9);
      if (n <= 65535) {
        num = static_cast<uint32_t>(n);
        den = d;
        break;
      }
    }
  }
  iebytes::Put16(p, num);
  iebytes::Put16(p + 2, den);
}

// Year, month, day, hour, minute, second of a day count from 1899-12-30.
void DaysToDate(double days, int& y, int& m, int& d, int& hh, int& mm, int& ss) {
  // Days that are not finite or out of range give all zeros, and a zero month makes the reader
  // ignore the date.
  y = m = d = hh = mm = ss = 0;
  if (!std::isfinite(days) || days < -657434 || days > 2958465) return;
  const double whole = std::floor(days);
  // The inverse of DateToDays, again on years that begin in March. Day 36586 gives z = 730485, era
  // 5 and doe 0, which leads back to day 1, month 3, year 2000.
  int64_t z = static_cast<int64_t>(whole) - 25569 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
  int secs = static_cast<int>(std::lround((days - whole) * 86400));
  // Rounding can reach a full day: a fraction of 0.999999 is 86399.91 seconds and rounds to 86400.
  // It is held at 23:59:59, because the date above is already fixed.
  if (secs >= 86400) secs = 86399;
  hh = secs / 3600;
  mm = secs / 60 % 60;
  ss = secs % 60;
  if (y < 0 || y > 65535) y = m = d = 0;
}

// One row run-length encoded by itself: runs of 2 to 128 equal pixels, raw
// packets up to the first pixel that equals the one after it (at most 128).
void EncodeRow(const uint8_t* px, int64_t n, int bytes, std::vector<uint8_t>& out) {
  auto same = [&](int64_t a, int64_t b) { return std::memcmp(px + a * bytes, px + b * bytes, bytes) == 0; };
  int64_t i = 0;
  while (i < n) {
    int64_t run = 1;
    while (i + run < n && run < 128 && same(i, i + run)) ++run;
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
      out.insert(out.end(), px + i * bytes, px + (i + 1) * bytes);
      i += run;
      continue;
    }
    // The raw packet ends before a pixel that equals its successor, leaving that pair to become a
    // run. For A B C C the output is 0x01 A B, then 0x81 C.
    int64_t raw = 1;
    while (i + raw < n && raw < 128 && !(i + raw + 1 < n && same(i + raw, i + raw + 1))) ++raw;
    out.push_back(static_cast<uint8_t>(raw - 1));
    out.insert(out.end(), px + i * bytes, px + (i + raw) * bytes);
    i += raw;
  }
}

}  // namespace

void WriteTGAStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEMask* Mask) {
  if (Bitmap.IsEmpty()) return Progress.Abort();
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  // Width and height are 16-bit fields in the header.
  if (w > 65535 || h > 65535) return Progress.Abort();
  // The footer's extension offset is measured from here, as the reader expects.
  const int64_t start = Stream.Position();
  // Every format but true colour and 1 bit is written from a true-colour copy.
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = &Bitmap;
  // The new bitmap is filled from src before it replaces copy, because src may point at the old
  // copy, which is destroyed by the move. On failure both stay as they were.
  auto toFormat = [&](TIEPixelFormat f) {
    if (src->PixelFormat() == f) return true;
    auto c = std::make_unique<TIEBitmap>();
    if (!c->Allocate(w, h, f) || !c->CopyAndConvertFormat(src)) return false;
    copy = std::move(c);
    src = copy.get();
    return true;
  };
  const int32_t spp = Params.SamplesPerPixel, bps = Params.BitsPerSample;
  int depth;
  int mapEntries = 0;  // 2, 16 or 256 for a colour-mapped file
  bool gray8 = false;
  // A 1-bit image of colours other than black and white: its bits index a
  // two-entry map (a 1-bit TGA is black and white for every reader).
  bool pairMap = false;
  TRGB palette[256] = {};
  std::unique_ptr<TIEQuantizer> quantizer;
  std::vector<TRGB> exactPalette;
  std::vector<uint8_t> exactIndexes;  // the image's own colours, when they fit the map
  // A mask of another size, or one without bits, is ignored and the image is written as if it had
  // none.
  const bool alpha = Mask && Mask->Width() == w && Mask->Height() == h && Mask->Bits();
  // A transparent image is written in true colour with its alpha, whatever
  // bit depth the record holds: a colour map has no transparency readers
  // honour.
  bool clear = false;
  for (int32_t y = 0; alpha && y < h && !clear; ++y) {
    const uint8_t* a = Mask->GetScanline(y);
    for (int32_t x = 0; x < w && !clear; ++x) clear = a[x] != 255;
  }
  // This test comes before the depth choices below, so one pixel with alpha other than 255
  // overrides a 1-bit, gray or mapped request.
  if (clear) {
    if (!toFormat(ie24RGB)) return Progress.Abort();
    depth = 32;
    Params.TGA_Compressed = false;
  } else if (spp == 1 && bps == 1) {
    depth = 1;
    if (src->PixelFormat() != ie1g) {
      if (!toFormat(ie24RGB)) return Progress.Abort();
      TRGB c0, c1;
      // When the image reduces to two colours, c0 belongs to bit 0 and c1 to bit 1. Red and white,
      // for instance, become an 8-bit file with a two-entry map; a null result falls back to the
      // ordinary 1-bit conversion.
      std::unique_ptr<TIEBitmap> two = TwoColorsTo1Bit(src, c0, c1);
      if (two) {
        copy = std::move(two);
        src = copy.get();
        pairMap = !(c0 == TRGB{0, 0, 0} && c1 == TRGB{255, 255, 255});
      } else if (!toFormat(ie1g)) {
        return Progress.Abort();
      }
      if (pairMap) {
        depth = 8;
        mapEntries = 2;
        palette[0] = c0;
        palette[1] = c1;
      }
    }
    // A two-entry map file has 8-bit pixels and may stay run-length, but a true 1-bit file is
    // written plain.
    if (!pairMap) Params.TGA_Compressed = false;
  } else if (spp == 1) {
    if (!toFormat(ie24RGB)) return Progress.Abort();
    depth = 8;
    if (bps != 4 && Params.TGA_GrayLevel) {
      gray8 = true;
    } else {
      // 4 bits: an 8-bit file with a 16-entry map, which every reader takes.
      mapEntries = bps == 4 ? 16 : 256;
      // Colours that fit the map are kept exactly; more are quantised.
      if (IEExactPalette(src, nullptr, mapEntries, exactPalette, exactIndexes))
        std::copy(exactPalette.begin(), exactPalette.end(), palette);
      else
        quantizer = std::make_unique<TIEQuantizer>(src, palette, mapEntries);
      // The record receives the map that is written, so its colours agree with the file
      // afterwards.
      Params.FreeColorMap();
      Params.ColorMapCount = mapEntries;
      Params.ColorMap = std::make_unique<TRGB[]>(static_cast<size_t>(mapEntries));
      std::copy_n(palette, mapEntries, Params.ColorMap.get());
      if (bps == 4) Params.TGA_Compressed = false;
    }
  } else {
    if (!toFormat(ie24RGB)) return Progress.Abort();
    // A usable mask gives 32 bits here even if all its values are 255.
    depth = alpha ? 32 : 24;
    if (alpha) Params.TGA_Compressed = false;
  }
  // Only 8-bit and 24-bit rows are packed. The header type below derives from this same flag, so
  // both must agree or readers would misparse the rows.
  const bool rle = Params.TGA_Compressed && (depth == 8 || depth == 24);

  // Header, ID (at most 254 bytes and a zero), map.
  std::string id = Params.TGA_Descriptor.substr(0, std::min<size_t>(Params.TGA_Descriptor.find('\0'), 254));
  uint8_t hd[18] = {};
  // The length counts the closing zero appended below, so with at most 254 characters it still
  // fits one byte.
  hd[0] = static_cast<uint8_t>(id.size() + 1);
  if (depth == 1 || gray8) {
    hd[2] = rle ? 11 : 3;
  } else if (mapEntries) {
    hd[1] = 1;
    hd[2] = rle ? 9 : 1;
    iebytes::Put16(hd + 5, static_cast<uint32_t>(mapEntries));
    hd[7] = 24;
  } else {
    hd[2] = rle ? 10 : 2;
  }
  iebytes::Put16(hd + 8, static_cast<uint32_t>(Params.TGA_XPosition));
  iebytes::Put16(hd + 10, static_cast<uint32_t>(Params.TGA_YPosition));
  iebytes::Put16(hd + 12, static_cast<uint32_t>(w));
  iebytes::Put16(hd + 14, static_cast<uint32_t>(h));
  hd[16] = static_cast<uint8_t>(depth);
  // Bit 0x20 marks the top row as first, the bit the reader tests as topDown; the 8 in 0x28
  // declares eight alpha bits per pixel.
  hd[17] = depth == 32 ? 0x28 : 0x20;
  bool failed = false;
  IESafeStreamWrite(Stream, &failed, hd, 18);
  id.push_back('\0');
  IESafeStreamWrite(Stream, &failed, id.data(), static_cast<int64_t>(id.size()));
  if (mapEntries) IESafeStreamWrite(Stream, &failed, palette, int64_t{mapEntries} * 3);

  // Rows, top first.
  const int bytes = depth == 1 ? 1 : depth / 8;
  const int64_t units = depth == 1 ? (int64_t{w} + 7) / 8 : w;
  std::vector<uint8_t> row(static_cast<size_t>(units * bytes)), packed;
  TIEAccessModeScope mode(src, iemRead);
  for (int32_t y = 0; y < h && !failed; ++y) {
    const uint8_t* s = src->GetScanline(y);
    if (depth == 1) {
      std::memcpy(row.data(), s, row.size());
    } else if (depth == 8 && pairMap) {
      // Spreads the packed bits to one index byte per pixel, highest bit first: pixel 10 is bit 5
      // of byte 1.
      for (int32_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>((s[x >> 3] >> (7 - (x & 7))) & 1);
    } else if (depth == 8) {
      const TRGB* px = reinterpret_cast<const TRGB*>(s);
      // The index source follows the choice made earlier: gray level, quantizer, or the stored
      // index of an image whose own colours fit the map. exactIndexes is row-major without
      // padding, hence y * w + x.
      for (int32_t x = 0; x < w; ++x)
        row[x] = static_cast<uint8_t>(gray8            ? TRGBToGray(px[x])
                                      : quantizer      ? quantizer->RGBIndex(px[x])
                                                       : exactIndexes[size_t(y) * size_t(w) + size_t(x)]);
    } else if (depth == 24) {
      std::memcpy(row.data(), s, row.size());
    } else {
      const uint8_t* a = Mask->GetScanline(y);
      for (int32_t x = 0; x < w; ++x) {
        std::memcpy(&row[4 * x], s + 3 * x, 3);
        row[4 * x + 3] = a[x];
      }
    }
    if (rle) {
      packed.clear();
      EncodeRow(row.data(), units, bytes, packed);
      IESafeStreamWrite(Stream, &failed, packed.data(), static_cast<int64_t>(packed.size()));
    } else {
      IESafeStreamWrite(Stream, &failed, row.data(), static_cast<int64_t>(row.size()));
    }
    Progress.Report(static_cast<int>(int64_t{y + 1} * 100 / h));
  }

  // Extension area and footer.
  const int64_t extension = Stream.Position() - start;
  uint8_t e[495] = {};
  // Cut to 40 characters, so the zero-filled buffer leaves a terminator in the 41-byte fields.
  const std::string author = Params.TGA_Author.substr(0, 40), job = Params.TGA_ImageName.substr(0, 40);
  std::memcpy(e + 2, author.data(), author.size());
  std::memcpy(e + 379, job.data(), job.size());
  int yy, mo, dd, hh, mi, ss;
  DaysToDate(Params.TGA_Date, yy, mo, dd, hh, mi, ss);
  iebytes::Put16(e + 367, static_cast<uint32_t>(mo));
  iebytes::Put16(e + 369, static_cast<uint32_t>(dd));
  iebytes::Put16(e + 371, static_cast<uint32_t>(yy));
  iebytes::Put16(e + 373, static_cast<uint32_t>(hh));
  iebytes::Put16(e + 375, static_cast<uint32_t>(mi));
  iebytes::Put16(e + 377, static_cast<uint32_t>(ss));
  e[471] = Params.TGA_Background.r;
  e[472] = Params.TGA_Background.g;
  e[473] = Params.TGA_Background.b;
  Ratio16(Params.TGA_AspectRatio, e + 474);
  Ratio16(Params.TGA_Gamma, e + 478);
  IESafeStreamWrite(Stream, &failed, e, 495);
  uint8_t foot[26] = {};
  const uint32_t off = static_cast<uint32_t>(extension);
  foot[0] = static_cast<uint8_t>(off);
  foot[1] = static_cast<uint8_t>(off >> 8);
  foot[2] = static_cast<uint8_t>(off >> 16);
  foot[3] = static_cast<uint8_t>(off >> 24);
  // Only the 17 characters are copied; the zero that completes the signature comes from the
  // cleared buffer.
  std::memcpy(foot + 8, "TRUEVISION-XFILE.", 17);
  IESafeStreamWrite(Stream, &failed, foot, 26);
  // One flag gathers the result of all writes, so a failure in the header or in the footer ends in
  // the same abort.
  if (failed) Progress.Abort();
}
