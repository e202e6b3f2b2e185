// TIFF writer: one page of a little-endian TIFF stream, as a new file or
// inserted into an existing one, with the descriptive tags and the EXIF and
// GPS directories; without a bitmap, the tags alone (the EXIF block).
//
// Layout: the 8-byte header at the base offset, then every value that does
// not fit in an entry and the strips, each on an even offset, then the page's
// IFD with its entries in ascending tag order. Offsets count from the header;
// one that does not fit in 32 bits fails the save.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include <libdeflate.h>

#include "core/iebitmap.h"
#include "core/iebytes.h"
#include "core/iecmyk.h"
#include "core/ieconversions.h"
#include "core/ieicc.h"
#include "core/ieimagingannot.h"
#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "core/iequantizer.h"
#include "core/iestreams.h"
#include "formats/jpegfilt_write.h"
#include "formats/tifccitt.h"
#include "formats/tiffdir.h"
#include "formats/tiffilt.h"

namespace {

// Strips hold about this many bytes of rows.
constexpr int64_t kTiffStripBytes = 524288;

// One 12-byte entry as written (little-endian value field).
struct TWEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  uint8_t Value[4] = {0, 0, 0, 0};
};


// UTF-8 to UTF-16 code units (invalid bytes become U+FFFD).
std::u16string TiffUtf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    uint32_t cp = 0xFFFD;
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
      ++i;
    } else {
      cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
      bool ok = true;
      for (int k = 1; k <= n; ++k) {
        const uint8_t d = uint8_t(s[i + k]);
        if ((d & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      if (!ok || cp > 0x10FFFF) cp = 0xFFFD;
      i += ok ? n + 1 : 1;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

// Builds the directories of one save and writes their data. Every write goes
// through IESafeStreamWrite; the abort flag stops the rest.
// An unsigned RATIONAL for v: negative or non-finite values give 0, values
// past the largest numerator give it; the family's conversion where it
// reaches (below 2^31), else the closest fraction of the continued fraction
// whose terms fit 32 unsigned bits.
void UnsignedRational(double v, uint32_t& num, uint32_t& den) {
  num = 0, den = 1;
  if (!(v > 0)) return;
  if (v >= 4294967295.0) {
    num = 4294967295u;
    return;
  }
  if (v < 2147483647.0) {
    int32_t n = 0, d = 1;
    IEFloatToRational(n, d, v, 5e-9);
    if (d > 0 && n >= 0) num = uint32_t(n), den = uint32_t(d);
    return;
  }
  uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;  // convergents h/k
  double x = v;
  for (int i = 0; i < 64; ++i) {
    const double a = std::floor(x);
    const double h = a * double(h1) + double(h0), k = a * double(k1) + double(k0);
    if (h > 4294967295.0 || k > 4294967295.0) break;
    h0 = h1, k0 = k1;
    h1 = uint64_t(h), k1 = uint64_t(k);
    if (x - a < 1e-12) break;
    x = 1 / (x - a);
  }
  if (k1 == 0) return;
  num = uint32_t(h1), den = uint32_t(k1);
}

class TTiffOut {
public:
  TTiffOut(TStream& s, int64_t base, std::atomic<bool>* aborting) : fS(s), fBase(base), fAb(aborting) {}

  bool Failed() const { return fAb->load(std::memory_order_acquire); }
  void Fail() { fAb->store(true, std::memory_order_release); }
  TStream& Stream() { return fS; }
  int64_t Base() const { return fBase; }

  void Write(const void* p, int64_t n) {
    if (Failed() || n <= 0) return;
    IESafeStreamWrite(fS, fAb, p, n);
  }
  // The stream position as an offset from the header; fails beyond 32 bits.
  uint32_t Offset() {
    const int64_t rel = fS.Position() - fBase;
    if (rel < 0 || rel > int64_t(UINT32_MAX)) {
      Fail();
      return 0;
    }
    return uint32_t(rel);
  }
  // Pads to an even offset and returns it.
  uint32_t Align() {
    if (Failed()) return 0;
    if ((fS.Position() - fBase) & 1) {
      const uint8_t zero = 0;
      Write(&zero, 1);
    }
    return Offset();
  }
  // Data of an entry: in the field when 4 bytes or less, else written out.
  void Add(std::vector<TWEntry>& list, uint16_t tag, uint16_t type, uint32_t count, const void* data,
           int64_t bytes) {
    if (Failed()) return;
    TWEntry e;
    e.Tag = tag;
    e.Type = type;
    e.Count = count;
    if (bytes <= 4) {
      if (bytes > 0) std::memcpy(e.Value, data, size_t(bytes));
    } else {
      const uint32_t at = Align();
      Write(data, bytes);
      iebytes::Put32(e.Value, at);
    }
    // A tag added again replaces the earlier entry.
    for (TWEntry& old : list)
      if (old.Tag == tag) {
        old = e;
        return;
      }
    list.push_back(e);
  }
  void Long(std::vector<TWEntry>& l, uint16_t tag, uint32_t v) {
    uint8_t b[4];
    iebytes::Put32(b, v);
    Add(l, tag, TIFF_LONG, 1, b, 4);
  }
  void Short(std::vector<TWEntry>& l, uint16_t tag, uint32_t v) {
    uint8_t b[2];
    iebytes::Put16(b, v);
    Add(l, tag, TIFF_SHORT, 1, b, 2);
  }
  void Byte(std::vector<TWEntry>& l, uint16_t tag, uint8_t v) { Add(l, tag, TIFF_BYTE, 1, &v, 1); }
  void Shorts(std::vector<TWEntry>& l, uint16_t tag, const std::vector<uint32_t>& v) {
    std::vector<uint8_t> b(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) iebytes::Put16(&b[i * 2], v[i]);
    Add(l, tag, TIFF_SHORT, uint32_t(v.size()), b.data(), int64_t(b.size()));
  }
  void Longs(std::vector<TWEntry>& l, uint16_t tag, const std::vector<uint32_t>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    for (size_t i = 0; i < v.size(); ++i) iebytes::Put32(&b[i * 4], v[i]);
    Add(l, tag, TIFF_LONG, uint32_t(v.size()), b.data(), int64_t(b.size()));
  }
  void Rationals(std::vector<TWEntry>& l, uint16_t tag, const double* v, int n) {
    std::vector<uint8_t> b(size_t(n) * 8);
    for (int i = 0; i < n; ++i) {
      uint32_t num = 0, den = 1;
      UnsignedRational(v[i], num, den);
      iebytes::Put32(&b[i * 8], num);
      iebytes::Put32(&b[i * 8 + 4], den);
    }
    Add(l, tag, TIFF_RATIONAL, uint32_t(n), b.data(), int64_t(b.size()));
  }
  void Rational(std::vector<TWEntry>& l, uint16_t tag, double v) { Rationals(l, tag, &v, 1); }
  void SRational(std::vector<TWEntry>& l, uint16_t tag, double v) {
    int32_t num = 0, den = 1;
    IEFloatToRational(num, den, std::isfinite(v) ? v : 0.0, 5e-9);
    if (den < 0) num = -num, den = -den;
    if (den == 0) num = 0, den = 1;
    uint8_t b[8];
    iebytes::Put32(b, uint32_t(num));
    iebytes::Put32(b + 4, uint32_t(den));
    Add(l, tag, TIFF_SRATIONAL, 1, b, 8);
  }
  // ASCII text with its closing zero counted; an empty text is not written.
  void Ascii(std::vector<TWEntry>& l, uint16_t tag, const std::string& text) {
    std::string s = text.substr(0, text.find('\0'));
    if (s.empty()) return;
    s.push_back('\0');
    Add(l, tag, TIFF_ASCII, uint32_t(s.size()), s.data(), int64_t(s.size()));
  }
  // The Windows XP texts: UTF-16 little-endian and a zero unit, as BYTE.
  void Wide(std::vector<TWEntry>& l, uint16_t tag, const std::string& utf8) {
    if (utf8.empty()) return;
    const std::u16string w = TiffUtf8ToUtf16(utf8);
    std::vector<uint8_t> b(w.size() * 2 + 2, 0);
    for (size_t i = 0; i < w.size(); ++i) iebytes::Put16(&b[i * 2], w[i]);
    Add(l, tag, TIFF_BYTE, uint32_t(b.size()), b.data(), int64_t(b.size()));
  }
  void Undefined(std::vector<TWEntry>& l, uint16_t tag, const void* data, int64_t n) {
    if (n > int64_t(UINT32_MAX)) return Fail();
    Add(l, tag, TIFF_UNDEFINED, uint32_t(n), data, n);
  }

  // Writes the directory at an even offset: the count, the sorted entries and
  // the next-IFD offset. Returns its offset.
  uint32_t WriteIFD(std::vector<TWEntry>& list, uint32_t next) {
    TIFFSortTagList(list);
    const uint32_t at = Align();
    std::vector<uint8_t> b(2 + list.size() * 12 + 4);
    iebytes::Put16(b.data(), uint32_t(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      uint8_t* p = &b[2 + i * 12];
      iebytes::Put16(p, list[i].Tag);
      iebytes::Put16(p + 2, list[i].Type);
      iebytes::Put32(p + 4, list[i].Count);
      std::memcpy(p + 8, list[i].Value, 4);
    }
    iebytes::Put32(&b[b.size() - 4], next);
    Write(b.data(), int64_t(b.size()));
    return at;
  }

private:
  TStream& fS;
  int64_t fBase;
  std::atomic<bool>* fAb;
};

// ---- EXIF and GPS ----

bool AnyNot(const double* v, int n, double absent) {
  for (int i = 0; i < n; ++i)
    if (v[i] != absent) return true;
  return false;
}

// The page tags of the record's EXIF data.
void AddEXIFPageTags(TTiffOut& o, std::vector<TWEntry>& l, TIOParamsVals& p) {
  o.Ascii(l, 270, p.EXIF_ImageDescription);
  if (p.EXIF_XResolution > 0) o.Rational(l, 282, p.EXIF_XResolution);
  if (p.EXIF_YResolution > 0) o.Rational(l, 283, p.EXIF_YResolution);
  if (p.TIFF_Orientation >= 1 && p.TIFF_Orientation <= 8) o.Short(l, 274, uint32_t(p.TIFF_Orientation));
  o.Short(l, 296, 2);
  o.Ascii(l, 305, p.EXIF_Software);
  if (p.EXIF_Rating >= 0 && p.EXIF_Rating <= 65535) o.Short(l, 18246, uint32_t(p.EXIF_Rating));
  o.Wide(l, 40091, p.EXIF_XPTitle);
  o.Wide(l, 40092, p.EXIF_XPComment);
  o.Wide(l, 40093, p.EXIF_XPAuthor);
  o.Wide(l, 40094, p.EXIF_XPKeywords);
  o.Wide(l, 40095, p.EXIF_XPSubject);
  o.Ascii(l, 315, p.EXIF_Artist);
  o.Ascii(l, 271, p.EXIF_Make);
  o.Ascii(l, 272, p.EXIF_Model);
  o.Ascii(l, 306, p.EXIF_DateTime);
  if (AnyNot(p.EXIF_WhitePoint.data(), 2, -1)) o.Rationals(l, 318, p.EXIF_WhitePoint.data(), 2);
  // 1 (centred) or 2 (co-sited); the absent -1 is not a value.
  if (p.EXIF_YCbCrPositioning > 0 && p.EXIF_YCbCrPositioning <= 65535)
    o.Short(l, 531, uint32_t(p.EXIF_YCbCrPositioning));
  if (AnyNot(p.EXIF_PrimaryChromaticities.data(), 6, -1)) o.Rationals(l, 319, p.EXIF_PrimaryChromaticities.data(), 6);
  if (AnyNot(p.EXIF_YCbCrCoefficients.data(), 3, -1)) o.Rationals(l, 529, p.EXIF_YCbCrCoefficients.data(), 3);
  if (AnyNot(p.EXIF_ReferenceBlackWhite.data(), 6, -1)) o.Rationals(l, 532, p.EXIF_ReferenceBlackWhite.data(), 6);
  o.Ascii(l, 33432, p.EXIF_Copyright);
}

// Four version characters ("0230"): UNDEFINED of count 4.
void AddVersion(TTiffOut& o, std::vector<TWEntry>& l, uint16_t tag, const std::string& v) {
  if (v.empty()) return;
  char b[4] = {'0', '0', '0', '0'};
  std::memcpy(b, v.data(), std::min<size_t>(4, v.size()));
  o.Undefined(l, tag, b, 4);
}

// The EXIF directory; returns its offset (0 when nothing could be written).
uint32_t WriteEXIFDirectory(TTiffOut& o, TIOParamsVals& p) {
  std::vector<TWEntry> l;
  auto present = [&](uint16_t tag) { return p.EXIF_HasTag(tag); };
  auto rat = [&](uint16_t tag, double v) {
    if (present(tag)) o.Rational(l, tag, v);
  };
  auto srat = [&](uint16_t tag, double v) {
    if (present(tag)) o.SRational(l, tag, v);
  };
  auto shrt = [&](uint16_t tag, int32_t v) {
    if (present(tag) && v >= 0 && v <= 65535) o.Short(l, tag, uint32_t(v));
  };
  auto shrtIfSet = [&](uint16_t tag, int32_t v) {
    if (v >= 0 && v <= 65535) o.Short(l, tag, uint32_t(v));
  };
  rat(33434, p.EXIF_ExposureTime);
  rat(33437, p.EXIF_FNumber);
  shrt(34850, p.EXIF_ExposureProgram);
  const int32_t iso0 = p.EXIF_ISOSpeedRatings[0], iso1 = p.EXIF_ISOSpeedRatings[1];
  if (iso1 != 0)
    o.Shorts(l, 34855, {uint32_t(std::clamp(iso0, 0, 65535)), uint32_t(std::clamp(iso1, 0, 65535))});
  else if (iso0 != 0)
    o.Short(l, 34855, uint32_t(std::clamp(iso0, 0, 65535)));
  AddVersion(o, l, 36864, p.EXIF_ExifVersion);
  o.Ascii(l, 36867, p.EXIF_DateTimeOriginal);
  o.Ascii(l, 36868, p.EXIF_DateTimeDigitized);
  rat(37122, p.EXIF_CompressedBitsPerPixel);
  // The APEX values that may be negative are signed, as the standard types them.
  srat(37377, p.EXIF_ShutterSpeedValue);
  rat(37378, p.EXIF_ApertureValue);
  srat(37379, p.EXIF_BrightnessValue);
  srat(37380, p.EXIF_ExposureBiasValue);
  rat(37381, p.EXIF_MaxApertureValue);
  rat(37382, p.EXIF_SubjectDistance);
  shrt(37383, p.EXIF_MeteringMode);
  shrt(37384, p.EXIF_LightSource);
  shrt(37385, p.EXIF_Flash);
  rat(37386, p.EXIF_FocalLength);
  o.Ascii(l, 37520, p.EXIF_SubsecTime);
  o.Ascii(l, 37521, p.EXIF_SubsecTimeOriginal);
  o.Ascii(l, 37522, p.EXIF_SubsecTimeDigitized);
  AddVersion(o, l, 40960, p.EXIF_FlashPixVersion);
  shrt(40961, p.EXIF_ColorSpace);
  if (present(40962) && p.EXIF_PixelXDimension > 0) o.Long(l, 40962, uint32_t(p.EXIF_PixelXDimension));
  if (present(40963) && p.EXIF_PixelYDimension > 0) o.Long(l, 40963, uint32_t(p.EXIF_PixelYDimension));
  o.Ascii(l, 40964, p.EXIF_RelatedSoundFile);
  rat(41486, p.EXIF_FocalPlaneXResolution);
  rat(41487, p.EXIF_FocalPlaneYResolution);
  shrt(41488, p.EXIF_FocalPlaneResolutionUnit);
  rat(41493, p.EXIF_ExposureIndex);
  shrt(41495, p.EXIF_SensingMethod);
  if (present(41728) && p.EXIF_FileSource >= 0 && p.EXIF_FileSource <= 255) {
    const uint8_t v = uint8_t(p.EXIF_FileSource);
    o.Undefined(l, 41728, &v, 1);
  }
  if (present(41729) && p.EXIF_SceneType >= 0 && p.EXIF_SceneType <= 255) {
    const uint8_t v = uint8_t(p.EXIF_SceneType);
    o.Undefined(l, 41729, &v, 1);
  }
  shrtIfSet(41986, p.EXIF_ExposureMode);
  shrtIfSet(41987, p.EXIF_WhiteBalance);
  shrtIfSet(41989, p.EXIF_FocalLengthIn35mmFilm);
  shrtIfSet(41990, p.EXIF_SceneCaptureType);
  shrtIfSet(41991, p.EXIF_GainControl);
  shrtIfSet(41992, p.EXIF_Contrast);
  shrtIfSet(41993, p.EXIF_Saturation);
  shrtIfSet(41994, p.EXIF_Sharpness);
  shrtIfSet(41996, p.EXIF_SubjectDistanceRange);
  if (p.EXIF_DigitalZoomRatio != -1 && p.EXIF_DigitalZoomRatio >= 0) o.Rational(l, 41988, p.EXIF_DigitalZoomRatio);
  o.Ascii(l, 42016, p.EXIF_ImageUniqueID);
  // UserComment: the 8-byte code, then the text.
  if (!p.EXIF_UserComment.empty()) {
    static const char kUnicode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
    static const char kAscii[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
    const std::string& code = p.EXIF_UserCommentCode;
    std::vector<uint8_t> b;
    if (code.empty() || (code.size() >= 8 && std::memcmp(code.data(), kUnicode, 8) == 0)) {
      const std::u16string w = TiffUtf8ToUtf16(p.EXIF_UserComment);
      b.assign(kUnicode, kUnicode + 8);
      for (char16_t c : w) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
      }
      b.push_back(0);
      b.push_back(0);
    } else if (code.size() >= 8 && std::memcmp(code.data(), kAscii, 8) == 0) {
      b.assign(kAscii, kAscii + 8);
      b.insert(b.end(), p.EXIF_UserComment.begin(), p.EXIF_UserComment.end());
      b.push_back(0);
    }
    if (!b.empty()) o.Undefined(l, 37510, b.data(), int64_t(b.size()));
  }
  if (p.EXIF_MakerNote && p.EXIF_MakerNote->RawSize() >= 13 && !o.Failed()) {
    const uint32_t at = o.Align();
    const int64_t n = p.EXIF_MakerNote->WriteToStream(o.Stream(), o.Base());
    if (n > 0) {
      TWEntry e;
      e.Tag = 37500;
      e.Type = TIFF_UNDEFINED;
      e.Count = uint32_t(n);
      iebytes::Put32(e.Value, at);
      l.push_back(e);
    }
  }
  if (l.empty() || o.Failed()) return 0;
  return o.WriteIFD(l, 0);
}

// The GPS directory; 0 when the record has no GPS version.
uint32_t WriteGPSDirectory(TTiffOut& o, TIOParamsVals& p) {
  if (p.EXIF_GPSVersionID.empty()) return 0;
  std::vector<TWEntry> l;
  const std::string ver = TIFFDottedToBytes(p.EXIF_GPSVersionID);
  uint8_t v[4] = {0, 0, 0, 0};
  std::memcpy(v, ver.data(), std::min<size_t>(4, ver.size()));
  o.Add(l, 0, TIFF_BYTE, 4, v, 4);
  auto ref = [&](uint16_t tag, const std::string& s) {
    // One letter and its zero (ASCII of count 2).
    if (s.empty() || s[0] == '\0') return;
    const char b[2] = {s[0], 0};
    o.Add(l, tag, TIFF_ASCII, 2, b, 2);
  };
  // A value is written when it is set or its reference is.
  auto r3 = [&](uint16_t tag, const std::array<double, 3>& a, const std::string& r) {
    if (!r.empty() || AnyNot(a.data(), 3, 0)) o.Rationals(l, tag, a.data(), 3);
  };
  auto r1 = [&](uint16_t tag, double d, const std::string& r) {
    if (!r.empty() || d != 0) o.Rational(l, tag, d);
  };
  ref(1, p.EXIF_GPSLatitudeRef);
  r3(2, p.EXIF_GPSLatitude, p.EXIF_GPSLatitudeRef);
  ref(3, p.EXIF_GPSLongitudeRef);
  r3(4, p.EXIF_GPSLongitude, p.EXIF_GPSLongitudeRef);
  if (!p.EXIF_GPSAltitudeRef.empty()) {
    const int a = std::atoi(p.EXIF_GPSAltitudeRef.c_str());
    o.Byte(l, 5, uint8_t(std::clamp(a, 0, 255)));
  }
  // The record reads an absent altitude or time stamp as 0. An altitude
  // comes with its reference, and the time of day with the date, so 0 (sea
  // level, midnight) is written when those are there; a position alone
  // invents neither.
  r1(6, p.EXIF_GPSAltitude, p.EXIF_GPSAltitudeRef);
  r3(7, p.EXIF_GPSTimeStamp, p.EXIF_GPSDateStamp);
  o.Ascii(l, 8, p.EXIF_GPSSatellites);
  ref(9, p.EXIF_GPSStatus);
  ref(10, p.EXIF_GPSMeasureMode);
  r1(11, p.EXIF_GPSDOP, "");
  ref(12, p.EXIF_GPSSpeedRef);
  r1(13, p.EXIF_GPSSpeed, p.EXIF_GPSSpeedRef);
  ref(14, p.EXIF_GPSTrackRef);
  r1(15, p.EXIF_GPSTrack, p.EXIF_GPSTrackRef);
  ref(16, p.EXIF_GPSImgDirectionRef);
  r1(17, p.EXIF_GPSImgDirection, p.EXIF_GPSImgDirectionRef);
  o.Ascii(l, 18, p.EXIF_GPSMapDatum);
  ref(19, p.EXIF_GPSDestLatitudeRef);
  r3(20, p.EXIF_GPSDestLatitude, p.EXIF_GPSDestLatitudeRef);
  ref(21, p.EXIF_GPSDestLongitudeRef);
  r3(22, p.EXIF_GPSDestLongitude, p.EXIF_GPSDestLongitudeRef);
  ref(23, p.EXIF_GPSDestBearingRef);
  r1(24, p.EXIF_GPSDestBearing, p.EXIF_GPSDestBearingRef);
  ref(25, p.EXIF_GPSDestDistanceRef);
  r1(26, p.EXIF_GPSDestDistance, p.EXIF_GPSDestDistanceRef);
  o.Ascii(l, 29, p.EXIF_GPSDateStamp);
  if (o.Failed()) return 0;
  return o.WriteIFD(l, 0);
}

// ---- Image form ----

// What the page is written as.
struct TForm {
  TIEBitmap* Image = nullptr;   // rows to write (the caller's or Own)
  std::unique_ptr<TIEBitmap> Own;
  int32_t Bits = 8;             // bits per sample
  int32_t Samples = 3;          // samples per pixel, alpha included
  int32_t Photo = 2;            // PhotometricInterpretation tag value
  bool Alpha = false;           // a last, unassociated alpha sample (RGB, 48-bit RGB, CMYK)
  int32_t Compression = 1;      // the Compression tag
  bool TwoD = false;            // G3 two-dimensional
  int32_t Predictor = 1;
  TTIFFLZWCompressProc LZW = nullptr;
  std::unique_ptr<TIEQuantizer> Quantizer;
  TRGB Palette[256];
  int32_t PaletteCount = 0;     // entries of the ColorMap (2^Bits) for palette pages
  bool Pair = false;            // a bilevel page of two colours other than black and white
  int32_t JpegColorSpace = 2;   // the JPEG writer's colour space for 6 and 7
};

// A copy of b in format f (alpha plane kept); null when it cannot be had.
std::unique_ptr<TIEBitmap> TiffConvertedCopy(TIEBitmap* b, TIEPixelFormat f) {
  auto c = std::make_unique<TIEBitmap>();
  if (!c->Allocate(b->Width(), b->Height(), f) || !c->CopyAndConvertFormat(b)) return nullptr;
  return c;
}

bool UseCopy(TForm& f, TIEPixelFormat fmt) {
  if (f.Image->PixelFormat() == fmt) return true;
  auto c = TiffConvertedCopy(f.Image, fmt);
  if (!c) return false;
  f.Own = std::move(c);
  f.Image = f.Own.get();
  return true;
}

// The samples the image was read from, when it is unedited since and they
// are of the format wanted (ieCMYK, ieCIELab), as the page's rows (the
// image's own alpha kept); false when there are none.
bool UseSourceSamples(TForm& f, const TIOParamsVals& p, TIEPixelFormat wanted) {
  if (f.Image->PixelFormat() == wanted) return false;
  auto kept = std::make_unique<TIEBitmap>();
  if (!IESourceSamplesOf(p.SourceSamples.get(), *f.Image, *kept) || kept->PixelFormat() != wanted) return false;
  kept->RemoveAlphaChannel();
  if (f.Image->HasAlphaChannel()) {
    TIEBitmap* from = f.Image->GetAlphaChannel();
    TIEBitmap* to = kept->GetAlphaChannel();
    if (!to || to->Width() != from->Width() || to->Height() != from->Height()) return false;
    for (int32_t y = 0; y < from->Height(); ++y)
      std::memcpy(to->GetScanline(y), from->GetScanline(y), size_t(from->Width()));
  }
  f.Own = std::move(kept);
  f.Image = f.Own.get();
  return true;
}

bool HasTransparency(TIEBitmap* b) {
  if (!b->HasAlphaChannel()) return false;
  TIEBitmap* a = b->GetAlphaChannel();
  for (int32_t y = 0; y < a->Height(); ++y) {
    const uint8_t* r = a->GetScanline(y);
    for (int32_t x = 0; x < a->Width(); ++x)
      if (r[x] != 255) return true;
  }
  return false;
}

// Settles the form of the page from the bitmap and the record (whose bits,
// samples and photometric fields follow what is written). False when a copy
// cannot be had.
bool ChooseForm(TIEBitmap* bitmap, TIOParamsVals& p, TForm& f) {
  f.Image = bitmap;
  int32_t bits = p.BitsPerSample, spp = p.SamplesPerPixel, photo = p.TIFF_Photometric;
  const int tc = p.TIFF_Compression;
  const bool jpeg = tc == 6 || tc == 7;
  const TIEPixelFormat pf0 = bitmap->PixelFormat();
  // Formats no TIFF page holds as they are go through 24-bit RGB.
  if (pf0 == ie32f || pf0 == ieCIELab || pf0 == ie32RGB)
    if (!UseCopy(f, ie24RGB)) return false;

  if (jpeg) {
    // JPEG pages: 8-bit samples in the JPEG writer's colour space.
    int cs = p.TIFF_JPEGColorSpace;
    if (cs > 4) cs = 2;
    f.JpegColorSpace = cs == 4 ? 0 : cs;
    f.Bits = 8;
    if (cs == 1) {
      if (!UseCopy(f, ie8g)) return false;
      f.Samples = 1, f.Photo = 1;
    } else if (cs == 3) {
      if (!UseSourceSamples(f, p, ieCMYK) && !UseCopy(f, ieCMYK)) return false;
      f.Samples = 4, f.Photo = 5;
    } else {
      if (!UseCopy(f, ie24RGB)) return false;
      f.Samples = 3, f.Photo = cs == 2 ? 6 : 2;
    }
    f.Compression = tc;
    p.BitsPerSample = 8, p.SamplesPerPixel = f.Samples;
    p.TIFF_Photometric = uint8_t(f.Photo == 1 ? 1 : f.Photo);
    return true;
  }

  // Bilevel when one sample of one bit is asked for (a transparent image
  // keeps its alpha as RGBA instead).
  if (bits == 1 && spp == 1 && !HasTransparency(f.Image)) {
    if (f.Image->PixelFormat() != ie1g) {
      TRGB c0, c1;
      std::unique_ptr<TIEBitmap> two = TwoColorsTo1Bit(f.Image, c0, c1);
      if (two) {
        f.Own = std::move(two);
        f.Image = f.Own.get();
        // Two other colours keep them as a two-entry palette.
        f.Pair = !(c0 == TRGB{0, 0, 0} && c1 == TRGB{255, 255, 255});
        f.Palette[0] = c0;
        f.Palette[1] = c1;
      } else if (!UseCopy(f, ie1g)) {
        return false;
      }
    }
  } else if (f.Image->PixelFormat() == ie1g) {
    if (!UseCopy(f, ie24RGB)) return false;
  }
  const TIEPixelFormat pf = f.Image->PixelFormat();

  if (pf == ie1g) {
    f.Bits = 1, f.Samples = 1, f.Photo = f.Pair ? 3 : 1;
    if (f.Pair) f.PaletteCount = 2;
  } else if (pf == ieCMYK) {
    f.Bits = 8, f.Samples = 4, f.Photo = 5;
  } else if (pf == ieRGB48) {
    f.Bits = 16, f.Samples = 3, f.Photo = 2;
  } else if (spp == 1 && ((bits >= 2 && bits <= 8) || bits == 16) && !HasTransparency(f.Image)) {
    // (A transparent image keeps its alpha as RGBA instead.)
    // One sample: native gray and palette rows as they are, else indexes.
    if (pf == ie8g && bits == 8) {
      f.Bits = 8, f.Samples = 1, f.Photo = 1;
    } else if (pf == ie16g && bits >= 8) {
      f.Bits = 16, f.Samples = 1, f.Photo = 1;
    } else if (pf == ie8p && bits == 8) {
      f.Bits = 8, f.Samples = 1, f.Photo = 3;
      f.PaletteCount = 256;
      const int32_t n = std::min(f.Image->GetPaletteLen(), 256);
      for (int32_t i = 0; i < n; ++i) f.Palette[i] = f.Image->GetPaletteColor(i);
    } else {
      if (!UseCopy(f, ie24RGB)) return false;
      const int32_t colours = bits >= 8 ? 256 : 1 << bits;
      f.Quantizer = std::make_unique<TIEQuantizer>(f.Image, f.Palette, colours);
      if (f.Quantizer->GrayScale) {
        f.Photo = 1;
        f.Bits = bits;
      } else {
        f.Photo = 3;
        f.Bits = bits == 16 ? 8 : bits;
        f.PaletteCount = 1 << f.Bits;
      }
      f.Samples = 1;
    }
  } else {
    // Colour: 8-bit RGB, CMYK from RGB, or CIELab.
    if ((photo == 5 && UseSourceSamples(f, p, ieCMYK)) || (photo == 7 && UseSourceSamples(f, p, ieCIELab))) {
      f.Bits = 8, f.Samples = photo == 5 ? 4 : 3, f.Photo = photo == 5 ? 5 : 8;
      p.BitsPerSample = f.Bits;
      p.SamplesPerPixel = f.Samples;
      p.TIFF_Photometric = uint8_t(photo);
      return true;
    }
    if (!UseCopy(f, ie24RGB)) return false;
    f.Bits = 8;
    if (photo == 5) {
      f.Samples = 4, f.Photo = 5;
    } else if (photo == 7) {
      f.Samples = 3, f.Photo = 8;
    } else {
      f.Samples = 3, f.Photo = 2;
    }
  }
  p.BitsPerSample = f.Bits;
  p.SamplesPerPixel = f.Samples;
  p.TIFF_Photometric = uint8_t(f.Photo == 8 ? 7 : f.Photo);
  return true;
}

// The Compression tag, predictor and encoder for the record's choice.
void ChooseCompression(TIOParamsVals& p, TForm& f) {
  const bool bilevel = f.Image->PixelFormat() == ie1g;
  const bool indexed = f.Quantizer != nullptr;
  int tc = p.TIFF_Compression;
  // Pages of quantizer indexes take LZW, PackBits or Deflate, or none.
  if (indexed && tc != 5 && tc != 8 && tc != 9 && tc != 10) tc = 0;
  switch (tc) {
    case 1: f.Compression = 2; break;
    case 2: f.Compression = 3; break;
    case 3: f.Compression = 3, f.TwoD = true; break;
    case 4: f.Compression = 4; break;
    case 5: f.Compression = 5; break;
    case 6: f.Compression = 6; break;
    case 7: f.Compression = 7; break;
    case 8: f.Compression = 32773; break;
    case 9: case 10: f.Compression = 32946; break;
    default: f.Compression = 1; break;
  }
  if (f.Compression >= 2 && f.Compression <= 4) {
    if (bilevel) {
      // Fax pages are black and white: a pair of colours becomes them.
      f.Photo = 0;  // WhiteIsZero: the rows are inverted on a copy
      f.Pair = false;
    } else {
      f.Compression = 1, f.TwoD = false;
    }
  }
  if (f.Compression == 5) {
    f.LZW = p.TIFF_LZWCompress ? p.TIFF_LZWCompress : IETIFFLZWCompressProc.load();
    if (!f.LZW) f.Compression = 1;
  }
  const bool alphaForm = f.Quantizer == nullptr && ((f.Photo == 2 && (f.Bits == 8 || f.Bits == 16) && f.Samples == 3) ||
                                                   (f.Photo == 5 && f.Bits == 8 && f.Samples == 4));
  f.Alpha = alphaForm &&
            (f.Compression == 1 || f.Compression == 5 || f.Compression == 32773 || f.Compression == 32946) &&
            HasTransparency(f.Image);
  if (f.Alpha) ++f.Samples;
  f.Predictor = (f.Compression == 5 && f.Photo == 2 && f.Bits == 8 && f.Samples == 3) ? 2 : 1;
  p.SamplesPerPixel = f.Samples;
  if (bilevel) p.TIFF_Photometric = uint8_t(f.Photo);
}

// ---- Strips ----

int64_t TiffRowBytes(const TForm& f, int32_t width) { return (int64_t(width) * f.Samples * f.Bits + 7) / 8; }

// Bytes of one row as the page stores it.
class TRowSource {
public:
  TRowSource(TForm& f, TIOParamsVals& p) : fF(f), fP(p), fW(f.Image->Width()) {
    fRow.assign(size_t(TiffRowBytes(f, fW)), 0);
    if (f.Photo == 5 || f.Photo == 8) fWork.resize(size_t(fW) * 4);
  }
  int64_t Length() const { return int64_t(fRow.size()); }
  const uint8_t* Row(int32_t y) {
    TIEBitmap* b = fF.Image;
    const uint8_t* s = b->GetScanline(y);
    uint8_t* d = fRow.data();
    const TIEPixelFormat pf = b->PixelFormat();
    const TIEConvertColorFunction convert = IEConvertColorFunction.load();
    auto conv = convert ? convert : IEDefaultConvertColor;
    if (pf == ie1g) {
      std::memcpy(d, s, fRow.size());
      if (fF.Photo == 0)
        for (uint8_t& c : fRow) c = uint8_t(~c);
      // Bits past the width stay zero.
      if (fW & 7) fRow.back() &= uint8_t(0xFF << (8 - (fW & 7)));
    } else if (pf == ie8g || pf == ie8p) {
      std::memcpy(d, s, size_t(fW));
    } else if (pf == ieRGB48 && fF.Alpha) {
      // Three 16-bit samples and the alpha byte widened to 16 bits.
      const uint8_t* a = b->GetAlphaChannel()->GetScanline(y);
      const uint16_t* px = reinterpret_cast<const uint16_t*>(s);
      uint16_t* w = reinterpret_cast<uint16_t*>(d);
      for (int32_t x = 0; x < fW; ++x) {
        w[x * 4] = px[x * 3], w[x * 4 + 1] = px[x * 3 + 1], w[x * 4 + 2] = px[x * 3 + 2];
        w[x * 4 + 3] = uint16_t(a[x] * 257);
      }
    } else if (pf == ie16g || pf == ieRGB48) {
      std::memcpy(d, s, fRow.size());
      if (fF.Predictor == 2) Predict16(reinterpret_cast<uint16_t*>(d), pf == ieRGB48 ? 3 : 1);
    } else if (pf == ieCMYK) {
      InkWithAlpha(s, y, d);
    } else if (pf == ieCIELab) {
      std::memcpy(d, s, size_t(fW) * 3);
    } else if (fF.Quantizer) {
      const TRGB* px = reinterpret_cast<const TRGB*>(s);
      if (fF.Bits == 16) {
        uint16_t* w = reinterpret_cast<uint16_t*>(d);
        for (int32_t x = 0; x < fW; ++x) w[x] = uint16_t(fF.Quantizer->RGBIndex(px[x]) * 257);
      } else if (fF.Bits == 8) {
        for (int32_t x = 0; x < fW; ++x) d[x] = uint8_t(fF.Quantizer->RGBIndex(px[x]));
      } else {
        std::memset(d, 0, fRow.size());
        const int bits = fF.Bits;
        const uint32_t mask = (1u << bits) - 1;
        for (int32_t x = 0; x < fW; ++x) {
          const uint32_t v = uint32_t(fF.Quantizer->RGBIndex(px[x])) & mask;
          const int64_t bit = int64_t(x) * bits;
          d[bit >> 3] |= uint8_t(v << (8 - bits - (bit & 7)));
        }
      }
    } else if (fF.Photo == 5) {
      conv(s, 1, fWork.data(), &fP, fW, 2);
      InkWithAlpha(fWork.data(), y, d);
    } else if (fF.Photo == 8) {
      conv(s, 1, d, &fP, fW, 4);
    } else {
      const uint8_t* a = fF.Alpha ? b->GetAlphaChannel()->GetScanline(y) : nullptr;
      const int n = fF.Alpha ? 4 : 3;
      for (int32_t x = 0; x < fW; ++x) {
        uint8_t* q = d + size_t(x) * n;
        q[0] = s[x * 3 + 2], q[1] = s[x * 3 + 1], q[2] = s[x * 3];
        if (a) q[3] = a[x];
      }
      if (fF.Predictor == 2)
        for (int64_t i = int64_t(fW) * n - 1; i >= n; --i) d[i] = uint8_t(d[i] - d[i - n]);
    }
    return d;
  }

private:
  // CMYK of the bitmap's kind (255 = no ink) as the file's ink values, each
  // pixel followed by its alpha when the page has one.
  void InkWithAlpha(const uint8_t* cmyk, int32_t y, uint8_t* d) {
    if (!fF.Alpha) {
      for (int64_t i = 0; i < int64_t(fW) * 4; ++i) d[i] = uint8_t(~cmyk[i]);
      return;
    }
    const uint8_t* a = fF.Image->GetAlphaChannel()->GetScanline(y);
    for (int32_t x = 0; x < fW; ++x) {
      for (int k = 0; k < 4; ++k) d[x * 5 + k] = uint8_t(~cmyk[x * 4 + k]);
      d[x * 5 + 4] = a[x];
    }
  }
  void Predict16(uint16_t* w, int n) {
    for (int64_t i = int64_t(fW) * n - 1; i >= n; --i) w[i] = uint16_t(w[i] - w[i - n]);
  }
  TForm& fF;
  TIOParamsVals& fP;
  int32_t fW;
  std::vector<uint8_t> fRow, fWork;
};

// PackBits: runs of 4 to 128 equal bytes as 1 - n and the byte; the rest in
// literal blocks of up to 128 (n - 1 and the bytes).
void PackBitsRow(const uint8_t* s, int64_t n, std::vector<uint8_t>& out) {
  out.clear();
  int64_t i = 0, lit = 0;  // lit: start of the pending literal block
  auto flush = [&](int64_t end) {
    while (lit < end) {
      const int64_t k = std::min<int64_t>(128, end - lit);
      out.push_back(uint8_t(k - 1));
      out.insert(out.end(), s + lit, s + lit + k);
      lit += k;
    }
  };
  while (i < n) {
    int64_t r = 1;
    while (i + r < n && r < 128 && s[i + r] == s[i]) ++r;
    if (r >= 4) {
      flush(i);
      out.push_back(uint8_t(1 - r));
      out.push_back(s[i]);
      i += r;
      lit = i;
    } else {
      i += r;
    }
  }
  flush(n);
}

// Deflate strips: each strip's rows gathered, then deflated into a zlib
// stream in one call of libdeflate. The compressor and both buffers serve
// every strip of the page.
class TDeflateStrips {
public:
  TDeflateStrips(TTiffOut& o, int level, int64_t stripBytes) : fO(o), fC(libdeflate_alloc_compressor(level)) {
    if (fC) fIn.reserve(size_t(stripBytes));
    else fO.Fail();
  }
  ~TDeflateStrips() {
    if (fC) libdeflate_free_compressor(fC);
  }
  TDeflateStrips(const TDeflateStrips&) = delete;
  TDeflateStrips& operator=(const TDeflateStrips&) = delete;
  void Write(const uint8_t* data, int64_t n) { fIn.insert(fIn.end(), data, data + n); }
  // Writes the strip gathered so far and starts the next one.
  void Finish() {
    if (!fC || fO.Failed()) return;
    fOut.resize(libdeflate_zlib_compress_bound(fC, fIn.size()));
    const size_t n = libdeflate_zlib_compress(fC, fIn.data(), fIn.size(), fOut.data(), fOut.size());
    fIn.clear();
    if (n == 0) return fO.Fail();
    fO.Write(fOut.data(), int64_t(n));
  }
  void Drop() { fIn.clear(); }

private:
  TTiffOut& fO;
  libdeflate_compressor* fC;
  std::vector<uint8_t> fIn, fOut;
};

// Writes the strips; the RowsPerStrip, StripOffsets and StripByteCounts tags
// go to the list.
void WriteStrips(TTiffOut& o, std::vector<TWEntry>& l, TForm& f, TIOParamsVals& p, TIOProgressRecord& pr) {
  TIEBitmap* b = f.Image;
  const int32_t w = b->Width(), h = b->Height();
  TRowSource rows(f, p);
  const int64_t rb = rows.Length();
  int64_t strips = std::max<int64_t>(int64_t(h) * rb / kTiffStripBytes, 1);
  int64_t rps = std::max<int64_t>(h / strips, 1);
  strips = (h + rps - 1) / rps;
  std::vector<uint32_t> offsets, counts;
  std::vector<uint8_t> packed;
  const int fill = p.TIFF_FillOrder == 2 ? 2 : 1;
  // TIFF_ZIPLevel 0, 1, 2: fastest, zlib's default, zlib's best (libdeflate's
  // levels of the same names).
  const int level = p.TIFF_ZIPLevel <= 0 ? 1 : p.TIFF_ZIPLevel >= 2 ? 9 : 6;
  std::unique_ptr<TDeflateStrips> z;
  if (f.Compression == 32946) z = std::make_unique<TDeflateStrips>(o, level, rps * rb);
  pr.SetUnits(h);
  int32_t y = 0;
  for (int64_t s = 0; s < strips && !o.Failed() && !pr.IsAborting(); ++s) {
    const uint32_t at = o.Align();
    const int32_t end = int32_t(std::min<int64_t>(h, y + rps));
    TIFFLZWCompState* lzw = nullptr;
    uint8_t* ref = nullptr;
    int pendingCount = 0;
    uint8_t pendingByte = 0;
    try {
      if (z) z->Drop();
      for (; y < end && !o.Failed() && !pr.IsAborting(); ++y) {
        pr.ReportChange(y);
        const uint8_t* row = rows.Row(y);
        switch (f.Compression) {
          case 2: CcittEncodeMHLine(row, w, o.Stream(), fill, pr.Aborting); break;
          case 3:
            if (f.TwoD)
              CcittEncodeG3TwoDLine(row, w, o.Stream(), fill, pr.Aborting, ref, pendingCount, pendingByte);
            else
              CcittEncodeG3OneDLine(row, w, o.Stream(), fill, pr.Aborting, pendingCount, pendingByte);
            break;
          case 4: CcittEncodeG4Line(row, w, o.Stream(), fill, pr.Aborting, ref, pendingCount, pendingByte); break;
          case 5: f.LZW(row, rb, o.Stream(), lzw, pr.Aborting); break;
          case 32773:
            PackBitsRow(row, rb, packed);
            o.Write(packed.data(), int64_t(packed.size()));
            break;
          case 32946: z->Write(row, rb); break;
          default: o.Write(row, rb); break;
        }
      }
      // The end of the strip.
      switch (f.Compression) {
        case 3:
          if (f.TwoD)
            CcittEncodeG3TwoDLine(nullptr, w, o.Stream(), fill, pr.Aborting, ref, pendingCount, pendingByte);
          else
            CcittEncodeG3OneDLine(nullptr, w, o.Stream(), fill, pr.Aborting, pendingCount, pendingByte);
          break;
        case 4: CcittEncodeG4Line(nullptr, w, o.Stream(), fill, pr.Aborting, ref, pendingCount, pendingByte); break;
        case 5: f.LZW(nullptr, 0, o.Stream(), lzw, pr.Aborting); break;
        case 32946: z->Finish(); break;
        default: break;
      }
    } catch (const std::exception&) {
      // An exception of a codec or a copy.
      if (lzw) f.LZW(nullptr, 0, o.Stream(), lzw, nullptr);
      delete[] ref;
      o.Fail();
      break;
    }
    offsets.push_back(at);
    counts.push_back(o.Offset() - at);
  }
  if (y < h) o.Fail();
  if (o.Failed()) return;
  o.Long(l, 278, uint32_t(rps));
  o.Longs(l, 273, offsets);
  o.Longs(l, 279, counts);
}

// JPEG (7): the whole image as one complete JPEG stream in one strip. Old-style
// JPEG (6): the same JPEG with the interchange-format tags, the strip starting
// at its scan.
void WriteJpeg(TTiffOut& o, std::vector<TWEntry>& l, TForm& f, TIOParamsVals& p, TIOProgressRecord& pr) {
  TIOParamsVals jp;
  jp.JPEG_Quality = std::clamp(p.TIFF_JPEGQuality, 1, 100);
  jp.JPEG_ColorSpace = uint8_t(f.JpegColorSpace);
  jp.JPEG_Subsampling = 1;  // 2 x 2, as YCbCrSubsampling says
  jp.SetDpiX(p.DpiX);
  jp.SetDpiY(p.DpiY);
  // Written to memory first: the old-style tags need the scan's offset.
  TMemoryStream jpg;
  try {
    SaveJpegStream(jpg, *f.Image, jp, pr, iejcInkAmounts);
  } catch (const std::exception&) {
    o.Fail();
  }
  if (o.Failed() || pr.IsAborting() || jpg.Size() <= 0 || jpg.Size() > int64_t(UINT32_MAX)) return o.Fail();
  const uint8_t* data = static_cast<const uint8_t*>(jpg.Memory());
  const uint32_t length = uint32_t(jpg.Size());
  const uint32_t at = o.Align();
  o.Write(data, length);
  if (o.Failed()) return;
  if (f.Compression == 7) {
    o.Long(l, 278, uint32_t(f.Image->Height()));
    o.Long(l, 273, at);
    o.Long(l, 279, length);
  } else {
    // The scan starts at the SOS marker, found by walking the segments.
    uint32_t sos = 0;
    for (uint32_t i = 2; i + 4 <= length && data[i] == 0xFF;) {
      if (data[i + 1] == 0xFF) {
        ++i;
        continue;
      }
      if (data[i + 1] == 0xDA) {
        sos = i;
        break;
      }
      i += 2 + (uint32_t(data[i + 2]) << 8 | data[i + 3]);
    }
    if (sos == 0) return o.Fail();
    o.Long(l, 513, at);
    o.Long(l, 514, length);
    o.Long(l, 278, uint32_t(f.Image->Height()));
    o.Long(l, 273, at + sos);
    o.Long(l, 279, length - sos);
    o.Short(l, 512, 1);
  }
  if (f.Photo == 6) o.Shorts(l, 530, {2, 2});
}

// ---- Insert ----

// Finds, in the "II" TIFF at base, the link to replace: the header's
// first-IFD field or an IFD's next field whose index is Index, or the last
// link when the chain is shorter. False for another byte order, a damaged
// chain or a loop.
bool FindLink(TStream& s, int64_t base, int32_t index, int64_t& linkPos, uint32_t& linkValue, int& pages) {
  const int64_t size = s.Size();
  uint8_t h[8] = {0};
  s.Seek(base, soBeginning);
  if (s.Read(h, 8) != 8 || h[0] != 'I' || h[1] != 'I' || h[2] != 42 || h[3] != 0) return false;
  int64_t pos = base + 4;
  uint32_t value = uint32_t(h[4] | h[5] << 8 | h[6] << 16) | uint32_t(h[7]) << 24;
  pages = 0;
  bool found = false;
  std::set<uint32_t> seen;
  while (value != 0) {
    if (!found && pages == index) {
      linkPos = pos, linkValue = value, found = true;
    }
    if (!seen.insert(value).second || pages >= TIFFMaxIFDs) return false;
    const int64_t at = base + int64_t(value);
    uint8_t c[2];
    s.Seek(at, soBeginning);
    if (at + 2 > size || s.Read(c, 2) != 2) return false;
    const int64_t n = c[0] | c[1] << 8;
    pos = at + 2 + n * 12;
    uint8_t nx[4];
    s.Seek(pos, soBeginning);
    if (pos + 4 > size || s.Read(nx, 4) != 4) return false;
    value = uint32_t(nx[0] | nx[1] << 8 | nx[2] << 16) | uint32_t(nx[3]) << 24;
    ++pages;
  }
  if (!found) linkPos = pos, linkValue = 0;
  return true;
}

}  // namespace

int SaveTiffStream(TStream& Stream, int Insert, TIEBitmap* Bitmap, TIOParamsVals& Params,
                   TIOProgressRecord& Progress) {
  // A private flag sees every failure even when the caller gave none.
  std::atomic<bool> ownFlag{false};
  TIOProgressRecord pr = Progress;
  if (!pr.Aborting) pr.Aborting = &ownFlag;
  if (Bitmap && (Bitmap->IsEmpty() || Bitmap->Width() <= 0 || Bitmap->Height() <= 0)) {
    Progress.Abort();
    return 0;
  }
  const int64_t base = Stream.Position();
  TTiffOut o(Stream, base, pr.Aborting);

  // Where the new IFD is linked in.
  int64_t linkPos = base + 4;
  uint32_t linkNext = 0;
  int result = 1;
  if (Insert) {
    int pages = 0;
    if (!FindLink(Stream, base, std::max(Params.TIFF_ImageIndex, 0), linkPos, linkNext, pages)) {
      Stream.Seek(base, soBeginning);
      pr.Abort();
      return 0;
    }
    result = pages + 1;
    Stream.Seek(Stream.Size(), soBeginning);
  } else {
    const uint8_t placeholder[8] = {0};
    o.Write(placeholder, 8);
  }

  TForm form;
  if (Bitmap) {
    try {
      if (!ChooseForm(Bitmap, Params, form)) o.Fail();
      if (!o.Failed()) ChooseCompression(Params, form);
    } catch (const std::exception&) {
      o.Fail();
    }
    // CCITT rows are written with 1 for black (WhiteIsZero).
  }

  std::vector<TWEntry> l;
  if (Params.EXIF_HasEXIFData) {
    AddEXIFPageTags(o, l, Params);
    const uint32_t exif = WriteEXIFDirectory(o, Params);
    if (exif) o.Long(l, 34665, exif);
    const uint32_t gps = WriteGPSDirectory(o, Params);
    if (gps) o.Long(l, 34853, gps);
  } else {
    o.Ascii(l, 270, Params.TIFF_ImageDescription);
    o.Rational(l, 282, Params.DpiX > 0 ? Params.DpiX : DefaultDPIX);
    o.Rational(l, 283, Params.DpiY > 0 ? Params.DpiY : DefaultDPIY);
    o.Short(l, 296, 2);
    // A turned page keeps its orientation.
    if (Params.TIFF_Orientation >= 2 && Params.TIFF_Orientation <= 8)
      o.Short(l, 274, uint32_t(Params.TIFF_Orientation));
  }

  if (Bitmap && !o.Failed()) {
    TIEBitmap* img = form.Image;
    o.Long(l, 256, uint32_t(img->Width()));
    o.Long(l, 257, uint32_t(img->Height()));
    std::vector<uint32_t> bps(size_t(form.Samples), uint32_t(form.Bits));
    if (bps.size() == 1) o.Short(l, 258, bps[0]); else o.Shorts(l, 258, bps);
    o.Short(l, 259, uint32_t(form.Compression));
    o.Short(l, 262, uint32_t(form.Photo));
    o.Ascii(l, 269, Params.TIFF_DocumentName);
    if (form.Compression >= 2 && form.Compression <= 4) {
      o.Short(l, 266, uint32_t(Params.TIFF_FillOrder == 2 ? 2 : 1));
      o.Short(l, 327, 0);
    }
    o.Short(l, 284, 1);
    try {
      if (form.Compression == 6 || form.Compression == 7)
        WriteJpeg(o, l, form, Params, pr);
      else
        WriteStrips(o, l, form, Params, pr);
    } catch (const std::exception&) {
      o.Fail();
    }
  }

  if (!o.Failed() && !pr.IsAborting()) {
    if (Bitmap) {
      o.Short(l, 277, uint32_t(form.Samples));
      if (form.Alpha) o.Short(l, 338, 2);
      if (form.Predictor == 2) o.Short(l, 317, 2);
      if (form.Compression == 3) o.Long(l, 292, form.TwoD ? 1 : 0);
      if (form.Compression == 4) o.Long(l, 293, 0);
      o.Long(l, 254, 0);
      if (form.Photo == 3) {
        std::vector<uint32_t> map(size_t(form.PaletteCount) * 3, 0);
        const int32_t n = form.PaletteCount;
        for (int32_t i = 0; i < n && i < 256; ++i) {
          map[size_t(i)] = form.Palette[i].r * 257u;
          map[size_t(n + i)] = form.Palette[i].g * 257u;
          map[size_t(2 * n + i)] = form.Palette[i].b * 257u;
        }
        o.Shorts(l, 320, map);
      }
      o.Ascii(l, 285, Params.TIFF_PageName);
      if (Params.TIFF_XPosition > 0) o.Rational(l, 286, Params.TIFF_XPosition);
      if (Params.TIFF_YPosition > 0) o.Rational(l, 287, Params.TIFF_YPosition);
      if (Params.TIFF_PageNumber >= 0 || Params.TIFF_PageCount >= 0)
        o.Shorts(l, 297, {uint32_t(std::clamp(Params.TIFF_PageNumber, 0, 65535)),
                          uint32_t(std::clamp(Params.TIFF_PageCount, 0, 65535))});
      std::unique_ptr<uint8_t[]> buf;
      int64_t len = 0;
      Params.IPTC_Info.SaveToStandardBuffer(buf, len, false);
      if (buf && len > 0) {
        // LONG values: the block padded with zeros to whole values.
        std::vector<uint8_t> padded(size_t((len + 3) / 4 * 4), 0);
        std::memcpy(padded.data(), buf.get(), size_t(len));
        o.Add(l, 33723, TIFF_LONG, uint32_t(padded.size() / 4), padded.data(), int64_t(padded.size()));
      }
      if (!Params.XMP_Info.empty())
        o.Add(l, 700, TIFF_BYTE, uint32_t(Params.XMP_Info.size()), Params.XMP_Info.data(),
              int64_t(Params.XMP_Info.size()));
      if (TIEImagingAnnot* annot = Params.ImagingAnnot()) {
        buf.reset();
        len = 0;
        annot->SaveToStandardBuffer(buf, len);
        if (buf && len > 0) o.Add(l, 32932, TIFF_BYTE, uint32_t(len), buf.get(), len);
      }
      TIEICC* icc = Params.InputICCProfile();
      if (icc && icc->IsValid() && !icc->Applied && icc->RawLength() > 0)
        o.Undefined(l, 34675, icc->Raw(), icc->RawLength());
    }

    // The IFD, linked in where the page goes.
    const uint32_t ifd = o.WriteIFD(l, linkNext);
    if (!o.Failed()) {
      const int64_t end = Stream.Position();
      if (Insert) {
        uint8_t b[4];
        iebytes::Put32(b, ifd);
        Stream.Seek(linkPos, soBeginning);
        o.Write(b, 4);
      } else {
        uint8_t h[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
        iebytes::Put32(h + 4, ifd);
        Stream.Seek(base, soBeginning);
        o.Write(h, 8);
      }
      Stream.Seek(end, soBeginning);
    }
  }
  if (o.Failed() || pr.IsAborting()) {
    Progress.Abort();
    return 0;
  }
  return result;
}
