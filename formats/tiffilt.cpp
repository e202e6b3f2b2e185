// TIFF reader: selects the page (a SubIFD or one tile), reads its tags and
// the EXIF and GPS directories into the parameter record, picks the pixel
// format and hands the pixel data to the decoders.
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/iebitmap.h"
#include "core/iebytes.h"
#include "core/iecmyk.h"
#include "core/ieicc.h"
#include "core/iemakernote.h"
#include "core/iemask.h"
#include "core/ieplatformutils.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "core/ieview.h"
#include "formats/tiffdecode.h"
#include "formats/tiffdir.h"
#include "formats/tiffilt.h"

namespace {

// The largest thumbnail side read in thumbnail mode.
constexpr int32_t kMaxThumbnailSide = 400;


// Returns whatever the lookup left in s, which starts out empty; the lookup's result is not passed
// on, so callers cannot tell a missing tag from an empty text.
std::string Text(const TIFFDirectory& d, uint16_t tag) {
  std::string s;
  TIFFGetTagString(d, tag, true, s);
  return s;
}

std::string Wide(const TIFFDirectory& d, uint16_t tag) {
  std::u16string w;
  TIFFGetTagWideString(d, tag, w);
  return TIFFWideToUTF8(w);
}

// Steps through s one sequence at a time: n is the number of continuation bytes the lead byte
// calls for, or -1 for a byte that cannot start a sequence. The bytes C3 A9 give n = 1 and pass,
// while a lone E9 gives n = 2 and fails because the text ends too soon. An empty string passes.
bool ValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    const int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // For ASCII (n = 0) the limit is raised by one, so the test cannot fire; for longer sequences
    // it catches a text that stops before its last continuation byte.
    if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) return n == 0;
    for (int k = 1; k <= n; ++k)
      if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

std::string Latin1ToUTF8(const std::string& s) {
  std::u16string w(s.begin(), s.end());
  // The range constructor widens plain char, which may be signed: E9 would become FFE9. Writing
  // each unit again from the unsigned byte gives 00E9, the Latin-1 code point.
  for (size_t i = 0; i < s.size(); ++i) w[i] = static_cast<uint8_t>(s[i]);
  return TIFFWideToUTF8(w);
}

// UserComment: an 8-byte character code, then the comment.
void ReadUserComment(const TIFFDirectory& d, TIOParamsVals& p) {
  std::vector<uint8_t> raw;
  // Without the tag both comment fields keep what they held.
  if (TIFFFindTag(37510, d) < 0) return;
  TIFFGetTagRaw(d, 37510, raw);
  // Eight bytes or fewer hold a code at most and no text, so the comment is emptied and the code
  // set to the Unicode one.
  if (raw.size() <= 8) {
    // The explicit length keeps the trailing zero, which is part of the 8-byte code; a plain
    // literal would stop at 7 characters.
    p.EXIF_UserCommentCode = std::string("UNICODE\0", 8);
    p.EXIF_UserComment.clear();
    return;
  }
  p.EXIF_UserCommentCode.assign(reinterpret_cast<const char*>(raw.data()), 8);
  const uint8_t* body = raw.data() + 8;
  const size_t n = raw.size() - 8;
  if (std::memcmp(raw.data(), "UNICODE\0", 8) == 0) {
    // Whole UTF-16 units in the file's byte order, to the first zero unit.
    std::u16string w;
    // The k + 1 < n test drops an odd last byte. In Intel order the bytes 41 00 give 0041, in
    // Motorola order 00 41 gives the same unit.
    for (size_t k = 0; k + 1 < n; k += 2) {
      const char16_t c = d.IsIntel ? char16_t(body[k] | (body[k + 1] << 8)) : char16_t((body[k] << 8) | body[k + 1]);
      if (c == 0) break;
      w.push_back(c);
    }
    p.EXIF_UserComment = TIFFWideToUTF8(w);
  } else {
    // Any other code is handled as bytes: the text is cut at its first zero, kept if it has the
    // form of UTF-8, and otherwise converted as Latin-1.
    std::string s(reinterpret_cast<const char*>(body), n);
    const size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
    p.EXIF_UserComment = ValidUTF8(s) ? s : Latin1ToUTF8(s);
  }
}

// Reads the IFD a pointer tag of `from` names into `to` (same stream, order, base).
bool ReadPointedIFD(const TIFFDirectory& from, uint16_t tag, TIFFDirectory& to) {
  // The byte order, stream and base must be set before the read below, which gets nothing else but
  // the offset to find and interpret the directory.
  to.IsIntel = from.IsIntel;
  to.Stream = from.Stream;
  to.BaseOffset = from.BaseOffset;
  // A missing pointer tag reads as 0 and ends here as false, so the caller skips that directory
  // without failing the load.
  const int64_t at = TIFFGetTagIntAt(from, tag, 0, 0);
  if (at <= 0) return false;
  return TIFFReadIFDAt(static_cast<uint32_t>(at), to);
}

// Each field is set whether or not its tag exists; the second argument is the value that marks a
// missing tag. It differs by field, so a change here must agree with whoever tests the record for
// absence.
void ReadEXIF(const TIFFDirectory& e, TIOParamsVals& p) {
  auto r = [&](uint16_t tag, double def) { return TIFFGetTagRational(e, tag, def); };
  auto i = [&](uint16_t tag, int32_t def) { return static_cast<int32_t>(TIFFGetTagIntAt(e, tag, 0, def)); };
  p.SetEXIF_ExposureTime(r(33434, -1));
  p.SetEXIF_FNumber(r(33437, -1));
  p.SetEXIF_ExposureProgram(i(34850, -1));
  // The speed tag may hold two values; a missing first or second one becomes 0.
  p.SetEXIF_ISOSpeedRatings(0, static_cast<int32_t>(TIFFGetTagIntAt(e, 34855, 0, 0)));
  p.SetEXIF_ISOSpeedRatings(1, static_cast<int32_t>(TIFFGetTagIntAt(e, 34855, 1, 0)));
  TIFFGetTagString(e, 36864, false, p.EXIF_ExifVersion);
  p.EXIF_DateTimeOriginal = Text(e, 36867);
  p.EXIF_DateTimeDigitized = Text(e, 36868);
  p.SetEXIF_CompressedBitsPerPixel(r(37122, 0));
  p.SetEXIF_ShutterSpeedValue(r(37377, -1));
  p.SetEXIF_ApertureValue(r(37378, -1));
  // Brightness and exposure bias can properly be -1, so -1000 stands for a missing value here
  // instead of the -1 used for most other fields.
  p.SetEXIF_BrightnessValue(r(37379, -1000));
  p.SetEXIF_ExposureBiasValue(r(37380, -1000));
  p.SetEXIF_MaxApertureValue(r(37381, -1000));
  p.SetEXIF_SubjectDistance(r(37382, -1));
  p.SetEXIF_MeteringMode(i(37383, -1));
  p.SetEXIF_LightSource(i(37384, -1));
  p.SetEXIF_Flash(i(37385, -1));
  p.SetEXIF_FocalLength(r(37386, -1));
  p.EXIF_SubsecTime = Text(e, 37520);
  p.EXIF_SubsecTimeOriginal = Text(e, 37521);
  p.EXIF_SubsecTimeDigitized = Text(e, 37522);
  TIFFGetTagString(e, 40960, false, p.EXIF_FlashPixVersion);
  p.SetEXIF_ColorSpace(i(40961, -1));
  p.SetEXIF_PixelXDimension(i(40962, 0));
  p.SetEXIF_PixelYDimension(i(40963, 0));
  p.EXIF_RelatedSoundFile = Text(e, 40964);
  p.SetEXIF_FocalPlaneXResolution(r(41486, -1));
  p.SetEXIF_FocalPlaneYResolution(r(41487, -1));
  p.SetEXIF_FocalPlaneResolutionUnit(i(41488, -1));
  p.SetEXIF_ExposureIndex(r(41493, -1));
  p.SetEXIF_SensingMethod(i(41495, -1));
  p.SetEXIF_FileSource(i(41728, -1));
  p.SetEXIF_SceneType(i(41729, -1));
  p.EXIF_ExposureMode = i(41986, -1);
  p.EXIF_WhiteBalance = i(41987, -1);
  p.EXIF_DigitalZoomRatio = r(41988, -1);
  p.EXIF_FocalLengthIn35mmFilm = i(41989, -1);
  p.EXIF_SceneCaptureType = i(41990, -1);
  p.EXIF_GainControl = i(41991, -1);
  p.EXIF_Contrast = i(41992, -1);
  p.EXIF_Saturation = i(41993, -1);
  p.EXIF_Sharpness = i(41994, -1);
  p.EXIF_SubjectDistanceRange = i(41996, -1);
  p.EXIF_ImageUniqueID = Text(e, 42016);
  ReadUserComment(e, p);
  // The maker note is read only when the record already carries an object to receive it.
  if (p.EXIF_MakerNote) TIFFReadMakerNote(e, 37500, *p.EXIF_MakerNote);
}

void ReadGPS(const TIFFDirectory& g, TIOParamsVals& p) {
  auto r = [&](uint16_t tag) { return TIFFGetTagRational(g, tag, 0); };
  // Reads three rationals, such as degrees, minutes and seconds: 48/1, 51/1, 30/1 become {48, 51,
  // 30}. Parts that are missing become 0, so an absent position looks like zeros and the Ref text
  // has to tell them apart.
  auto r3 = [&](uint16_t tag, std::array<double, 3>& a) {
    for (int k = 0; k < 3; ++k) a[k] = TIFFGetTagRationalAt(g, tag, k, 0);
  };
  // The version is stored as bytes, not text, so it is fetched into a temporary string and then
  // written out in dotted form.
  std::string ver;
  TIFFGetTagString(g, 0, false, ver);
  p.EXIF_GPSVersionID = TIFFBytesToDotted(ver);
  p.EXIF_GPSLatitudeRef = Text(g, 1);
  r3(2, p.EXIF_GPSLatitude);
  p.EXIF_GPSLongitudeRef = Text(g, 3);
  r3(4, p.EXIF_GPSLongitude);
  // The reference is a number in the file but text in the record. An absent tag gives an empty
  // string, which keeps it distinct from a stored 0, which gives "0".
  p.EXIF_GPSAltitudeRef = TIFFFindTag(5, g) >= 0 ? std::to_string(TIFFGetTagIntAt(g, 5, 0, 0)) : std::string();
  p.EXIF_GPSAltitude = r(6);
  r3(7, p.EXIF_GPSTimeStamp);
  p.EXIF_GPSSatellites = Text(g, 8);
  p.EXIF_GPSStatus = Text(g, 9);
  p.EXIF_GPSMeasureMode = Text(g, 10);
  p.EXIF_GPSDOP = r(11);
  p.EXIF_GPSSpeedRef = Text(g, 12);
  p.EXIF_GPSSpeed = r(13);
  p.EXIF_GPSTrackRef = Text(g, 14);
  p.EXIF_GPSTrack = r(15);
  p.EXIF_GPSImgDirectionRef = Text(g, 16);
  p.EXIF_GPSImgDirection = r(17);
  p.EXIF_GPSMapDatum = Text(g, 18);
  p.EXIF_GPSDestLatitudeRef = Text(g, 19);
  r3(20, p.EXIF_GPSDestLatitude);
  p.EXIF_GPSDestLongitudeRef = Text(g, 21);
  r3(22, p.EXIF_GPSDestLongitude);
  p.EXIF_GPSDestBearingRef = Text(g, 23);
  p.EXIF_GPSDestBearing = r(24);
  p.EXIF_GPSDestDistanceRef = Text(g, 25);
  p.EXIF_GPSDestDistance = r(26);
  p.EXIF_GPSDateStamp = Text(g, 29);
}

// Translates the TIFF compression code into the record's own numbering, which does not follow the
// file's order; codes not listed become 11.
int32_t MapCompression(int32_t c, uint32_t t4) {
  switch (c) {
    case 1: return 0;
    case 2: return 1;
    // Bit 0 of the T4 options marks two-dimensional Group 3 coding, so code 3 maps to 3 with the
    // bit set and to 2 without it.
    case 3: return (t4 & 1) ? 3 : 2;
    case 4: return 4;
    case 5: return 5;
    case 6: return 6;
    case 7: return 7;
    // Deflate has two codes in TIFF files, 8 and 32946, and the record keeps them apart as 10 and
    // 9.
    case 8: return 10;
    case 32773: return 8;
    case 32946: return 9;
    default: return 11;
  }
}

// Resolution in dots per inch: the value, x 2.54 for centimetres; a zero,
// negative or non-finite result gives the default.
double ToInch(double v, int32_t unit) { return unit == 3 ? v * 2.54 : v; }

// Reads the page's tags into the decoder record.
bool ReadVars(const TIFFDirectory& d, TTIFFVars& v, bool tile) {
  // A missing size reads as 0 and is not refused here; LoadTiffStream checks it later, so a
  // tags-only read of such a page still works.
  v.ImageWidth = static_cast<int32_t>(TIFFGetTagIntAt(d, 256, 0, 0));
  v.ImageHeight = static_cast<int32_t>(TIFFGetTagIntAt(d, 257, 0, 0));
  v.SamplesPerPixel = static_cast<int32_t>(TIFFGetTagIntAt(d, 277, 0, 1));
  // The first value, as libtiff reads it (a stray extra value such as 8, 8, 8, 1
  // for three samples is ignored).
  v.BitsPerSample = static_cast<int32_t>(TIFFGetTagIntAt(d, 258, 0, 1));
  // The -1 default marks a page without tiles; later tests for a value above 0 tell tiled pages
  // from stripped ones.
  v.TileWidth = static_cast<int32_t>(TIFFGetTagIntAt(d, 322, 0, -1));
  v.TileLength = static_cast<int32_t>(TIFFGetTagIntAt(d, 323, 0, -1));
  // The full page size is saved before a single tile's size may replace ImageWidth and ImageHeight
  // below, since the tile's place in the page depends on it.
  v.PageWidth = v.ImageWidth;
  v.PageHeight = v.ImageHeight;
  if (tile && v.TileWidth > 0 && v.TileLength > 0) {
    v.ImageWidth = v.TileWidth;
    v.ImageHeight = v.TileLength;
  }
  const int64_t rps = TIFFGetTagIntAt(d, 278, 0, 0);
  // Zero, the all-ones "one strip" value and anything taller than the image all mean a single
  // strip. With a height of 100, a stored 4294967295 becomes 100. This must follow the tile
  // adjustment above, as it uses the final ImageHeight.
  v.RowsPerStrip = (rps <= 0 || rps == 0xFFFFFFFF || rps > v.ImageHeight) ? v.ImageHeight : rps;
  v.Photometric = static_cast<int32_t>(TIFFGetTagIntAt(d, 262, 0, 2));
  v.PlanarConfig = static_cast<int32_t>(TIFFGetTagIntAt(d, 284, 0, 1));
  v.Orientation = static_cast<int32_t>(TIFFGetTagIntAt(d, 274, 0, 1));
  v.Compression = static_cast<int32_t>(TIFFGetTagIntAt(d, 259, 0, 1));
  v.Predictor = static_cast<int32_t>(TIFFGetTagIntAt(d, 317, 0, 1));
  v.ResolutionUnit = static_cast<int32_t>(TIFFGetTagIntAt(d, 296, 0, 2));
  v.XResolution = TIFFGetTagRational(d, 282, 0);
  v.YResolution = TIFFGetTagRational(d, 283, 0);
  v.T4Options = static_cast<uint32_t>(TIFFGetTagIntAt(d, 292, 0, 0));
  v.T6Options = static_cast<uint32_t>(TIFFGetTagIntAt(d, 293, 0, 0));
  v.FillOrder = static_cast<int32_t>(TIFFGetTagIntAt(d, 266, 0, 1));
  // Values other than 1 and 2 are treated as 1, the default bit order.
  if (v.FillOrder != 1 && v.FillOrder != 2) v.FillOrder = 1;
  v.XPosition = TIFFGetTagRational(d, 286, 0);
  v.YPosition = TIFFGetTagRational(d, 287, 0);
  v.YCbCrSubsampling[0] = static_cast<int32_t>(TIFFGetTagIntAt(d, 530, 0, 2));
  v.YCbCrSubsampling[1] = static_cast<int32_t>(TIFFGetTagIntAt(d, 530, 1, 2));
  // A stored zero is replaced by the default of 2, so both subsampling factors leave here nonzero.
  for (int32_t& s : v.YCbCrSubsampling)
    if (s == 0) s = 2;
  v.JPEGProc = static_cast<int32_t>(TIFFGetTagIntAt(d, 512, 0, 0));
  v.JPEGInterchangeFormat = static_cast<uint32_t>(TIFFGetTagIntAt(d, 513, 0, 0));
  v.JPEGInterchangeFormatLength = static_cast<uint32_t>(TIFFGetTagIntAt(d, 514, 0, 0));
  v.SampleFormat = static_cast<int32_t>(TIFFGetTagIntAt(d, 339, 0, 1));
  // Old-style JPEG pages without a sample count hold three colour samples,
  // as libtiff corrects them.
  if (TIFFFindTag(277, d) < 0 && v.Compression == 6 && (v.Photometric == 6 || v.Photometric == 2))
    v.SamplesPerPixel = 3;
  // With the tag present, a value that cannot be read keeps the white already in the record;
  // without it both stay as they were.
  if (TIFFFindTag(318, d) >= 0) {
    v.LabWhite[0] = TIFFGetTagRationalAt(d, 318, 0, v.LabWhite[0]);
    v.LabWhite[1] = TIFFGetTagRationalAt(d, 318, 1, v.LabWhite[1]);
  }
  const int ie = TIFFFindTag(338, d);
  if (ie >= 0) {
    // The count comes from the file, so it is capped at 10 before it bounds the writes into
    // ExtraSamplesValues.
    v.ExtraSamplesCount = static_cast<int32_t>(std::min<uint32_t>(d.Entries[ie].Count, 10));
    for (int k = 0; k < v.ExtraSamplesCount; ++k)
      v.ExtraSamplesValues[k] = static_cast<int32_t>(TIFFEntryIntAt(d, ie, k, 0));
    v.ExtraSamples = v.ExtraSamplesValues[0];
  }
  TIFFGetTagArray(d, v.StripOffsets, 273);
  TIFFGetTagArray(d, v.StripByteCounts, 279);
  TIFFGetTagArray(d, v.TileOffsets, 324);
  TIFFGetTagArray(d, v.TileByteCounts, 325);
  // A bilevel page marked RGB is read as WhiteIsZero.
  if (v.SamplesPerPixel == 1 && v.BitsPerSample == 1 && v.Compression >= 1 && v.Compression <= 4 &&
      v.Photometric == 2)
    v.Photometric = 0;
  std::vector<uint8_t> tables;
  if (TIFFGetTagRaw(d, 347, tables)) v.JPEGTables = std::move(tables);
  // Palette: 2^bits entries of red, then green, then blue values.
  if (v.Photometric == 3) {
    // Palette pages need 1 to 8 bits a sample. This also bounds the shift below, so n is between 2
    // and 256.
    if (v.BitsPerSample < 1 || v.BitsPerSample > 8) return false;
    std::vector<uint32_t> map;
    const int64_t n = int64_t(1) << v.BitsPerSample;
    // At 4 bits n is 16, so 48 values are needed; a shorter map fails the page, and values beyond
    // 3 * n are ignored.
    if (TIFFGetTagArray(d, map, 320) < 3 * n) return false;
    uint32_t largest = 0;
    // The scale is chosen from the whole map, not entry by entry: a dark 16-bit entry of 200 must
    // still be scaled when another entry is above 255.
    for (int64_t k = 0; k < 3 * n; ++k) largest = std::max(largest, map[k]);
    // 16-bit values scaled to 8 bits as libtiff and ImageMagick scale them
    // (x x 255 / 65535, truncated); a map whose values all fit in 8 bits is
    // taken as 8-bit, as some writers store it.
    auto to8 = [largest](uint32_t x) {
      // In a 16-bit map 65535 gives 255 and 32768 gives 127. The cap at 65535 also keeps the
      // product within 32 bits.
      return static_cast<uint8_t>(largest < 256 ? x : std::min<uint32_t>(x, 65535) * 255 / 65535);
    };
    v.Palette.resize(n);
    for (int64_t k = 0; k < n; ++k) {
      v.Palette[k].r = to8(map[k]);
      v.Palette[k].g = to8(map[n + k]);
      v.Palette[k].b = to8(map[2 * n + k]);
    }
  }
  return true;
}

// The record's fields from the page's tags.
void FillParams(const TIFFDirectory& d, const TTIFFVars& v, TIOParamsVals& p, int pageCount) {
  p.BitsPerSample = v.BitsPerSample;
  p.SamplesPerPixel = v.SamplesPerPixel;
  p.Width = p.OriginalWidth = v.ImageWidth;
  p.Height = p.OriginalHeight = v.ImageHeight;
  p.TIFF_ByteOrderIntel = d.IsIntel;
  p.SetImageCount(pageCount);
  p.SetTIFFOrientation(v.Orientation);
  p.TIFF_Compression = static_cast<uint8_t>(MapCompression(v.Compression, v.T4Options));
  // Values 0 to 6 are stored as they are and 8 (CIELab) becomes 7; for others the record keeps its
  // previous value.
  if (v.Photometric >= 0 && v.Photometric <= 6) p.TIFF_Photometric = static_cast<uint8_t>(v.Photometric);
  if (v.Photometric == 8) p.TIFF_Photometric = 7;
  p.TIFF_PlanarConfig = v.PlanarConfig;
  p.TIFF_DocumentName = Text(d, 269);
  p.TIFF_ImageDescription = Text(d, 270);
  p.TIFF_PageName = Text(d, 285);
  const int ipn = TIFFFindTag(297, d);
  if (ipn >= 0) {
    p.TIFF_PageNumber = static_cast<int32_t>(TIFFEntryIntAt(d, ipn, 0, 0));
    p.TIFF_PageCount = static_cast<int32_t>(TIFFEntryIntAt(d, ipn, 1, 0));
  }
  p.TIFF_FillOrder = v.FillOrder;
  const double f = v.ResolutionUnit == 3 ? 2.54 : 1.0;
  // Infinities and NaN become 0 first, because clamp lets NaN through and converting that to an
  // integer is undefined. The clamp to 2e9 then keeps the result inside int32_t.
  auto finite = [](double x) { return std::isfinite(x) ? x : 0.0; };
  p.TIFF_XPosition = static_cast<int32_t>(std::clamp(finite(v.XPosition * f), -2e9, 2e9));
  p.TIFF_YPosition = static_cast<int32_t>(std::clamp(finite(v.YPosition * f), -2e9, 2e9));
  // With unit 3, 118.11 dots per centimetre become 299.9994 per inch: the whole-number field gets
  // 300 and the EXIF field keeps 299.9994.
  const double dx = finite(ToInch(v.XResolution, v.ResolutionUnit));
  const double dy = finite(ToInch(v.YResolution, v.ResolutionUnit));
  // Beyond a million dots per inch a resolution is taken as damaged.
  const int32_t ix = dx > 0 && dx < 1e6 ? IERound32(dx) : 0, iy = dy > 0 && dy < 1e6 ? IERound32(dy) : 0;
  // The whole-number resolution is rounded; the EXIF reals keep the fraction.
  p.SetDpiX(ix > 0 ? ix : DefaultDPIX);
  p.SetDpiY(iy > 0 ? iy : DefaultDPIY);
  if (ix > 0) p.EXIF_XResolution = dx;
  if (iy > 0) p.EXIF_YResolution = dy;
  p.EXIF_ResolutionUnit = v.ResolutionUnit;
  p.EXIF_ImageDescription = p.TIFF_ImageDescription;
  p.EXIF_Make = Text(d, 271);
  p.EXIF_Model = Text(d, 272);
  p.EXIF_DateTime = Text(d, 306);
  p.EXIF_Software = Text(d, 305);
  p.EXIF_Artist = Text(d, 315);
  p.EXIF_Copyright = Text(d, 33432);
  p.EXIF_XPTitle = Wide(d, 40091);
  p.EXIF_XPComment = Wide(d, 40092);
  p.EXIF_XPAuthor = Wide(d, 40093);
  p.EXIF_XPKeywords = Wide(d, 40094);
  p.EXIF_XPSubject = Wide(d, 40095);
  p.EXIF_Rating = static_cast<int32_t>(TIFFGetTagIntAt(d, 18246, 0, -1));
  // In these four loops -1 marks each missing element, so a tag with too few values is filled only
  // in part.
  for (int k = 0; k < 2; ++k) p.SetEXIF_WhitePoint(k, TIFFGetTagRationalAt(d, 318, k, -1));
  for (int k = 0; k < 6; ++k) p.SetEXIF_PrimaryChromaticities(k, TIFFGetTagRationalAt(d, 319, k, -1));
  for (int k = 0; k < 3; ++k) p.SetEXIF_YCbCrCoefficients(k, TIFFGetTagRationalAt(d, 529, k, -1));
  for (int k = 0; k < 6; ++k) p.SetEXIF_ReferenceBlackWhite(k, TIFFGetTagRationalAt(d, 532, k, -1));
  p.EXIF_YCbCrPositioning = static_cast<int32_t>(TIFFGetTagIntAt(d, 531, 0, -1));
  // IPTC: count x the type's size, as stored.
  p.IPTC_Info.Clear();
  std::vector<uint8_t> raw;
  if (TIFFGetTagRaw(d, 33723, raw) && !raw.empty())
    p.IPTC_Info.LoadFromStandardBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  // Cleared before the lookup so that a page without XMP does not keep the packet of a page read
  // earlier into the same record.
  p.XMP_Info.clear();
  const int ix2 = TIFFFindTag(700, d);
  // Only BYTE and UNDEFINED data are taken as an XMP packet; other field types leave XMP_Info
  // empty.
  if (ix2 >= 0 && (d.Entries[ix2].Type == 1 || d.Entries[ix2].Type == 7) && TIFFGetTagRaw(d, 700, raw))
    p.XMP_Info.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
  TIFFReadAnnotations(d, p);
  TIFFReadICC(d, &p);
  // The old map is freed and replaced by a copy, with the count set to match. Pages without a
  // palette leave the record's map untouched.
  if (!v.Palette.empty()) {
    p.FreeColorMap();
    p.ColorMap = std::make_unique<TRGB[]>(v.Palette.size());
    for (size_t k = 0; k < v.Palette.size(); ++k) p.ColorMap[k] = v.Palette[k];
    p.ColorMapCount = static_cast<int32_t>(v.Palette.size());
  }
}

// The pixel format the page is decoded into.
TIEPixelFormat ChooseFormat(const TTIFFVars& v, bool native) {
  const int s = v.SamplesPerPixel, b = v.BitsPerSample, p = v.Photometric;
  // Bilevel pages stay 1-bit even when native formats are not asked for; a 1-bit palette page goes
  // on to the tests below because its two colours may be anything.
  if (s == 1 && b == 1 && p != 3) return ie1g;
  if (!native) return ie24RGB;
  if (p == 3 && b <= 8 && s == 1) return ie8p;
  if (s == 1 && b == 8 && p <= 1) return ie8g;
  if (s == 1 && b > 8 && b <= 16 && p <= 1) return ie16g;
  // 32-bit signed integer samples are delivered as 16-bit grey, while 32-bit floating-point ones
  // keep their own format on the next line.
  if (s == 1 && b == 32 && v.SampleFormat == 2 && p <= 1) return ie16g;
  // Photometric 2 is allowed here, unlike in the grey tests above; it is also what ReadVars gives
  // when the tag is missing.
  if (s == 1 && b == 32 && v.SampleFormat == 3 && p <= 2) return ie32f;
  if (p == 5 && b == 8 && s > 3) return ieCMYK;
  // 16-bit CMYK also ends up in ieCMYK, which holds 8 bits a sample, four bytes a pixel.
  if (p == 5 && b == 16 && s == 4) return ieCMYK;
  if (p == 2 && b == 16 && s == 3) return ieRGB48;
  return ie24RGB;
}

// Turns the mask as the bitmap was turned.
void TurnMask(TIEMask& mask, int orientation) {
  TIEBitmap plane;
  if (!plane.Allocate(mask.Width(), mask.Height(), ie8g)) return;
  for (int32_t y = 0; y < mask.Height(); ++y)
    std::memcpy(plane.GetScanline(y), mask.GetScanline(y), size_t(mask.Width()));
  IEAdjustOrientation(&plane, orientation);
  // The size is taken from the turned plane, since a quarter turn swaps the sides: a 300 x 200
  // mask becomes 200 x 300.
  if (!mask.AllocateBits(plane.Width(), plane.Height(), 8)) return;
  for (int32_t y = 0; y < plane.Height(); ++y)
    std::memcpy(mask.GetScanline(y), plane.GetScanline(y), size_t(plane.Width()));
  // The mask holds real alpha values, so it must not be marked as entirely opaque.
  mask.Full = false;
}

// Bitmap, decoded as CMYK, kept as the record's source samples and turned
// into the true colour the reader gives.
void KeepCMYKAsRead(TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  // After an abort, or if the bitmap is not CMYK, nothing is kept or converted.
  if (Progress.IsAborting() || Bitmap.PixelFormat() != ieCMYK) return;
  auto cmyk = std::make_shared<TIEBitmap>();
  TIEBitmap rgb;
  if (!cmyk->Allocate(Bitmap.Width(), Bitmap.Height(), ieCMYK) ||
      !rgb.Allocate(Bitmap.Width(), Bitmap.Height(), ie24RGB))
    return Progress.Abort();
  // The hook is loaded once, so the whole image is converted by the same function even if it is
  // replaced meanwhile.
  const TIEConvertColorFunction convert = IEConvertColorFunction.load();
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    // The source row is copied before conversion, so the kept samples are exactly those decoded,
    // four bytes a pixel.
    std::memcpy(cmyk->GetScanline(y), Bitmap.GetScanline(y), size_t(Bitmap.Width()) * 4);
    convert(Bitmap.GetScanline(y), 2, rgb.GetScanline(y), &Params, Bitmap.Width(), 1);
  }
  Bitmap.Allocate(rgb.Width(), rgb.Height(), ie24RGB);
  for (int32_t y = 0; y < rgb.Height(); ++y)
    std::memcpy(Bitmap.GetScanline(y), rgb.GetScanline(y), size_t(rgb.Width()) * 3);
  auto kept = std::make_shared<TIEKeptSamples>();
  kept->Width = Bitmap.Width();
  kept->Height = Bitmap.Height();
  // The digest is taken from the finished RGB image, not from the CMYK samples. It ties the
  // samples to those pixels, so it has to come after the copy above and after any turning.
  kept->Digest = IEImageDigest(&Bitmap, false);
  kept->Samples = std::move(cmyk);
  Params.SourceSamples = std::move(kept);
}

// Decides from the tags alone whether a mask is worth creating. A 4-sample RGB page counts even
// without the ExtraSamples tag, and so does a 2-sample 8-bit page; a plain 3-sample page does not.
bool WantsAlpha(const TTIFFVars& v) {
  const int s = v.SamplesPerPixel;
  return (s == 4 && v.ExtraSamples == 2) || (s >= 4 && v.ExtraSamplesCount > 0) ||
         (s == 2 && v.BitsPerSample == 8) || (s >= 2 && v.ExtraSamplesCount > 0 && v.ExtraSamples == 1) ||
         (s == 4 && v.Photometric == 2);
}

}  // namespace

// Works in stages that each may end the load: header, page lookup, optional SubIFD, tags, EXIF and
// GPS, then pixels, turning and kept samples. The record is filled before the pixel checks, so
// after a late failure Params already holds the page's tags.
void LoadTiffStream(TIEBitmap* Bitmap, TStream& Stream, int& PageCount, TIOParamsVals* Params,
                    TIOProgressRecord& Progress, bool ParamsOnly, std::unique_ptr<TIEMask>* AlphaMask,
                    bool RelativeToPosition, bool IgnoreAlpha, bool ThumbnailMode) {
  PageCount = 0;
  TIFFDirectory dir;
  dir.Stream = &Stream;
  // Offsets in the file count from this base, so with RelativeToPosition a TIFF embedded in a
  // larger stream can be read from where it starts.
  dir.BaseOffset = RelativeToPosition ? Stream.Position() : 0;
  uint8_t header[8] = {0};
  Stream.Seek(dir.BaseOffset, soBeginning);
  if (Stream.Read(header, 8) != 8 || !((header[0] == 'I' && header[1] == 'I') || (header[0] == 'M' && header[1] == 'M')))
    return Progress.Abort();
  dir.IsIntel = header[0] == 'I';
  // BigTIFF's 8-byte offsets are another format.
  const uint16_t magic = dir.IsIntel ? uint16_t(header[2] | header[3] << 8) : uint16_t(header[2] << 8 | header[3]);
  if (magic == 43) {
    IEDebugLog("TIFF: BigTIFF files (64-bit offsets) are not read");
    return Progress.Abort();
  }
  const uint32_t first = iebytes::Get32(header + 4, dir.IsIntel);
  // No first page: nothing to count, and a load of it fails.
  if (first == 0) {
    if (Params) Progress.Abort();
    return;
  }

  const int page = Params ? Params->TIFF_ImageIndex : 0;
  int count = 0;
  const bool found = TIFFReadIFD(page, first, dir, count);
  // Handed back before found is tested, so the caller gets the count even when the requested page
  // does not exist.
  PageCount = count;
  // Counting only.
  if (!Params) return;
  if (!found) return Progress.Abort();

  // A SubIFD of the page.
  if (Params->TIFF_SubIndex >= 0) {
    // A missing SubIFD entry reads as 0, and the main page is then read instead. An entry that is
    // present but unreadable fails the load.
    const int64_t at = TIFFGetTagIntAt(dir, 330, Params->TIFF_SubIndex, 0);
    if (at > 0) {
      // Read into a separate directory that inherits order, stream and base; dir is replaced only
      // once the read has succeeded.
      TIFFDirectory sub;
      sub.IsIntel = dir.IsIntel;
      sub.Stream = &Stream;
      sub.BaseOffset = dir.BaseOffset;
      if (!TIFFReadIFDAt(static_cast<uint32_t>(at), sub)) return Progress.Abort();
      dir = std::move(sub);
    }
  }

  TTIFFVars v;
  v.IsIntel = dir.IsIntel;
  v.Stream = &Stream;
  v.BaseOffset = dir.BaseOffset;
  v.Params = Params;
  v.IgnoreAlpha = IgnoreAlpha;
  v.NativePixelFormat = Params->IsNativePixelFormat;
  v.TileIndex = Params->TIFF_TileIndex;
  if (ThumbnailMode) v.MaxSide = kMaxThumbnailSide;
  // TileIndex must be set before this call, as a value of 0 or more makes ReadVars use the tile's
  // size as the image size.
  if (!ReadVars(dir, v, v.TileIndex >= 0)) return Progress.Abort();

  FillParams(dir, v, *Params, count);
  TIFFDirectory exif, gps;
  if (ReadPointedIFD(dir, 34665, exif)) {
    Params->EXIF_HasEXIFData = true;
    ReadEXIF(exif, *Params);
  }
  if (ReadPointedIFD(dir, 34853, gps)) {
    // A GPS directory alone is EXIF data too: a save writes it back.
    Params->EXIF_HasEXIFData = true;
    ReadGPS(gps, *Params);
  }
  // Tags-only loads end before the size and codec checks, so pages that cannot be decoded still
  // deliver their tags.
  if (ParamsOnly || !Bitmap) return;

  const bool hasSize = v.ImageWidth > 0 && v.ImageHeight > 0;
  // A thumbnail without a size may go on, because the old-style JPEG path below does not need one
  // here; the other path checks hasSize again.
  if (!hasSize && !ThumbnailMode) return Progress.Abort();
  if (v.Compression == 5) {
    // A decoder set in the record takes precedence over the global one; an LZW page with neither
    // fails.
    v.LZWDecompress = Params->TIFF_LZWDecompress ? Params->TIFF_LZWDecompress : IETIFFLZWDecompressProc.load();
    if (!v.LZWDecompress) return Progress.Abort();
  }
  if (ThumbnailMode && (v.ImageWidth > kMaxThumbnailSide || v.ImageHeight > kMaxThumbnailSide))
    return Progress.Abort();
  TIEMask* mask = nullptr;
  bool keepCMYK = false;
  // Stays ieNull on the old-style JPEG path, which keeps the CIELab pass at the end from running
  // for it.
  TIEPixelFormat decodedAs = ieNull;
  bool tiledPage = false;

  // Also takes pages with another compression code that carry a JPEG interchange offset, except
  // LZW ones. A missing JPEGProc tag reads as 0 and passes. The bitmap is not allocated here on
  // this path, and mask stays null.
  if ((v.Compression == 6 || (v.JPEGInterchangeFormat != 0 && v.Compression != 5)) && v.JPEGProc < 2) {
    TIFFDecodeOldJpeg(v, *Bitmap, Progress);
  } else {
    if (!hasSize) return Progress.Abort();
    TIEPixelFormat format = ChooseFormat(v, Params->IsNativePixelFormat);
    // A CMYK page read into true colour is decoded as CMYK first and its
    // samples kept for a save of the unedited image (converted the same way,
    // a pixel at a time).
    if (format == ie24RGB && !ThumbnailMode && ChooseFormat(v, true) == ieCMYK &&
        int64_t(v.ImageWidth) * v.ImageHeight * 4 <= IEMaxKeptSampleBytes) {
      // Set before TIFFCanDecode, so the check, the allocation and the decoder all see the format
      // really used; KeepCMYKAsRead turns the result into true colour at the end.
      format = ieCMYK;
      keepCMYK = true;
    }
    std::string why;
    if (!TIFFCanDecode(v, format, &why)) {
      IEDebugLog("TIFF: the page cannot be read: " + why);
      return Progress.Abort();
    }
    // A page its data cannot fill is refused before it is allocated; the
    // page is claimed against the load.
    if (!TIFFClaimPage(v)) {
      IEDebugLog("TIFF: the page's data are too few for its size");
      return Progress.Abort();
    }
    if (!Bitmap->Allocate(v.ImageWidth, v.ImageHeight, format)) return Progress.Abort();
    // The alpha mask, once the page is known to decode: made when the page
    // has alpha, at the page's size, filled with 255.
    if (!IgnoreAlpha && AlphaMask) {
      // A mask supplied by the caller is used even when the tags show no alpha; a new one is made
      // only when they do.
      if (!*AlphaMask && WantsAlpha(v)) *AlphaMask = std::make_unique<TIEMask>();
      mask = AlphaMask->get();
      if (mask) {
        if (!mask->AllocateBits(v.ImageWidth, v.ImageHeight, 8)) return Progress.Abort();
        for (int32_t y = 0; y < mask->Height(); ++y) std::memset(mask->GetScanline(y), 255, size_t(mask->RowLen()));
        // Full means opaque throughout. If it is still set after decoding, no alpha was stored and
        // the mask is dropped below.
        mask->Full = true;
        v.AlphaMask = mask;
      }
    }
    if (format == ie8p) {
      for (size_t k = 0; k < v.Palette.size() && k < 256; ++k) {
        const TRGB& c = v.Palette[k];
        // Packed with blue in the low byte: r = 12, g = 34, b = 56 in hex gives 123456.
        Bitmap->SetPaletteColor(static_cast<int32_t>(k), uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16));
      }
    }
    // Rows that are never decoded stay zero (white for 1-bit). The strip
    // decoder, and the tile decoder of a whole page, clear what they leave
    // undecoded themselves; rows and tiles they decode are written whole, so
    // only 1-bit and padded rows, JPEG tiles and single tiles are cleared
    // first.
    const bool tiled = v.TileWidth > 0 || v.TileLength > 0;
    decodedAs = format;
    tiledPage = tiled;
    // True when rows have no padding and are not 1-bit: a 24-bit row of 5 pixels needs 15 bytes,
    // so a longer RowLen makes this false and the rows are cleared first.
    const bool whole = format != ie1g && Bitmap->RowLen() == TIFFRowBytes(v.ImageWidth, 1, IEBitsPerPixel(format));
    // Leaves clearing to the tile decoder when it can do so itself, which saves writing the whole
    // bitmap twice.
    v.ClearUndecodedTiles = tiled && whole && v.Compression != 7 && v.TileIndex < 0;
    if ((tiled && !v.ClearUndecodedTiles) || !whole)
      for (int32_t y = 0; y < v.ImageHeight; ++y)
        std::memset(Bitmap->GetScanline(y), format == ie1g ? 0xFF : 0, size_t(Bitmap->RowLen()));
    if (tiled)
      TIFFDecodeTiles(v, *Bitmap, Progress);
    else if (v.StripOffsets.empty())
      return Progress.Abort();
    else
      TIFFDecodeStrips(v, *Bitmap, Progress);
  }
  if (mask && mask->Full) {
    // The page had no alpha sample after all.
    mask = nullptr;
  }
  // Also covers the old-style JPEG path and IgnoreAlpha, where mask was never set, so the caller
  // does not receive a stale mask.
  if (!mask && AlphaMask) AlphaMask->reset();
  // Orientation 1 is already upright, and values outside 2 to 8 are ignored.
  if (Params->TIFF_EnableAdjustOrientation && v.Orientation > 1 && v.Orientation <= 8 && !Progress.IsAborting()) {
    IEAdjustOrientation(Bitmap, v.Orientation);
    if (mask) TurnMask(*mask, v.Orientation);
    // The pixels are upright now, so the record must say 1; otherwise a later reader or save of
    // the record would have them turned twice.
    Params->SetTIFFOrientation(1);
    if (v.Orientation >= 5) {
      // A quarter turn swaps the sides.
      std::swap(Params->Width, Params->Height);
      std::swap(Params->OriginalWidth, Params->OriginalHeight);
    }
  }  if (keepCMYK) KeepCMYKAsRead(*Bitmap, *Params, Progress);
  // A CIELab page relative to the white its writer assumes is decoded once
  // more as stored, and those samples kept for a save of the unedited image.
  const double d50[2] = {0.3457, 0.3585};
  if (decodedAs == ie24RGB && !ThumbnailMode && v.Photometric == 8 && v.SamplesPerPixel == 3 && v.BitsPerSample == 8 &&
      v.Compression != 6 && v.Compression != 7 && v.LabWhite[0] == d50[0] && v.LabWhite[1] == d50[1] &&
      !Progress.IsAborting() && int64_t(v.ImageWidth) * v.ImageHeight * 3 <= IEMaxKeptSampleBytes) {
    auto lab = std::make_shared<TIEBitmap>();
    // The second pass reports to its own flag, so if it fails the samples are simply not kept and
    // the image already decoded stands.
    std::atomic<bool> failed{false};
    TIOProgressRecord quiet(nullptr, nullptr, &failed);
    TTIFFVars again = v;
    // The copied record still points to the finished mask, which may have been turned already;
    // clearing the pointer keeps this pass from writing to it.
    again.AlphaMask = nullptr;
    if (lab->Allocate(v.ImageWidth, v.ImageHeight, ieCIELab)) {
      if (tiledPage)
        TIFFDecodeTiles(again, *lab, quiet);
      else
        TIFFDecodeStrips(again, *lab, quiet);
      // The samples get the same turn as Bitmap, so both agree pixel for pixel.
      if (Params->TIFF_EnableAdjustOrientation && v.Orientation > 1 && v.Orientation <= 8)
        IEAdjustOrientation(lab.get(), v.Orientation);
      // The samples are kept only when the pass succeeded and both sizes match.
      if (!failed.load() && lab->Width() == Bitmap->Width() && lab->Height() == Bitmap->Height()) {
        auto kept = std::make_shared<TIEKeptSamples>();
        kept->Width = Bitmap->Width();
        kept->Height = Bitmap->Height();
        // Taken from the RGB image the caller receives, not from the Lab samples, as in
        // KeepCMYKAsRead.
        kept->Digest = IEImageDigest(Bitmap, false);
        kept->Samples = std::move(lab);
        Params->SourceSamples = std::move(kept);
      }
    }
  }
}
