// Record fields by their names (see ieparamsfields.h).
#include "io/ieparamsfields.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "core/ieparams.h"

namespace {

bool ParseInt(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long r = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  v = r;
  return true;
}

bool ParseInt32Field(const std::string& s, int32_t& v) {
  int64_t r;
  if (!ParseInt(s, r) || r < INT32_MIN || r > INT32_MAX) return false;
  v = static_cast<int32_t>(r);
  return true;
}

bool ParseBool(const std::string& s, bool& v) {
  if (s == "1" || s == "true" || s == "True") {
    v = true;
    return true;
  }
  if (s == "0" || s == "false" || s == "False") {
    v = false;
    return true;
  }
  return false;
}

bool ParseDouble(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return *end == '\0';
}

// Record fields that convert can set, by their names.
using TSetter = std::function<bool(TIOParamsVals&, const std::string&)>;

template <typename T>
TSetter IntField(T TIOParamsVals::*field, int64_t lo, int64_t hi) {
  return [field, lo, hi](TIOParamsVals& p, const std::string& s) {
    int64_t v;
    if (!ParseInt(s, v) || v < lo || v > hi) return false;
    p.*field = static_cast<T>(v);
    return true;
  };
}

TSetter BoolField(bool TIOParamsVals::*field) {
  return [field](TIOParamsVals& p, const std::string& s) { return ParseBool(s, p.*field); };
}

TSetter DoubleField(double TIOParamsVals::*field) {
  return [field](TIOParamsVals& p, const std::string& s) { return ParseDouble(s, p.*field); };
}

const std::map<std::string, TSetter>& Setters() {
  static const std::map<std::string, TSetter> setters = {
      {"DpiX", [](TIOParamsVals& p, const std::string& s) {
         int32_t v;
         if (!ParseInt32Field(s, v)) return false;
         p.SetDpiX(v);
         return true;
       }},
      {"DpiY", [](TIOParamsVals& p, const std::string& s) {
         int32_t v;
         if (!ParseInt32Field(s, v)) return false;
         p.SetDpiY(v);
         return true;
       }},
      {"BitsPerSample", IntField(&TIOParamsVals::BitsPerSample, 1, 32)},
      // Before a load: the size the caller shows the image at (a reader may
      // decode no more than that).
      {"Width", IntField(&TIOParamsVals::Width, 0, INT32_MAX)},
      {"Height", IntField(&TIOParamsVals::Height, 0, INT32_MAX)},
      {"UseEmbeddedThumbnail", [](TIOParamsVals& p, const std::string& s) {
         bool v;
         if (!ParseBool(s, v)) return false;
         p.SetUseEmbeddedThumbnail(v);
         return true;
       }},
      {"RAW_UseEmbeddedPreview", [](TIOParamsVals& p, const std::string& s) {
         bool v;
         if (!ParseBool(s, v)) return false;
         p.SetRawUseEmbeddedPreview(v);
         return true;
       }},
      {"SamplesPerPixel", IntField(&TIOParamsVals::SamplesPerPixel, 1, 4)},
      {"ImageIndex", [](TIOParamsVals& p, const std::string& s) {
         int32_t v;
         if (!ParseInt32Field(s, v)) return false;
         p.SetImageIndex(v);
         return true;
       }},
      {"TIFF_Compression", IntField(&TIOParamsVals::TIFF_Compression, 0, 255)},
      {"TIFF_Photometric", IntField(&TIOParamsVals::TIFF_Photometric, 0, 255)},
      {"TIFF_JPEGQuality", IntField(&TIOParamsVals::TIFF_JPEGQuality, 1, 100)},
      {"TIFF_ZIPLevel", IntField(&TIOParamsVals::TIFF_ZIPLevel, 0, 9)},
      {"TIFF_ByteOrderIntel", BoolField(&TIOParamsVals::TIFF_ByteOrderIntel)},
      {"GIF_Interlaced", BoolField(&TIOParamsVals::GIF_Interlaced)},
      // Each use adds one comment line.
      {"GIF_Comments", [](TIOParamsVals& p, const std::string& s) {
         p.GIF_Comments.push_back(s);
         return true;
       }},
      {"JPEG_Quality", IntField(&TIOParamsVals::JPEG_Quality, 1, 100)},
      {"JPEG_ColorSpace", IntField(&TIOParamsVals::JPEG_ColorSpace, 0, 255)},
      {"JPEG_DCTMethod", IntField(&TIOParamsVals::JPEG_DCTMethod, 0, 255)},
      {"JPEG_Subsampling", IntField(&TIOParamsVals::JPEG_Subsampling, 0, 255)},
      {"JPEG_OptimalHuffman", BoolField(&TIOParamsVals::JPEG_OptimalHuffman)},
      {"JPEG_Smoothing", IntField(&TIOParamsVals::JPEG_Smoothing, 0, 100)},
      {"JPEG_Progressive", BoolField(&TIOParamsVals::JPEG_Progressive)},
      {"JPEG_Scale", IntField(&TIOParamsVals::JPEG_Scale, 0, 255)},
      {"J2000_ColorSpace", IntField(&TIOParamsVals::J2000_ColorSpace, 0, 255)},
      {"J2000_Rate", DoubleField(&TIOParamsVals::J2000_Rate)},
      {"J2000_ProgressionOrder", IntField(&TIOParamsVals::J2000_ProgressionOrder, 0, 255)},
      {"PCX_Compression", BoolField(&TIOParamsVals::PCX_Compression)},
      {"BMP_Version", IntField(&TIOParamsVals::BMP_Version, 0, 255)},
      {"BMP_Compression", IntField(&TIOParamsVals::BMP_Compression, 0, 255)},
      {"BMP_ReadAlpha", BoolField(&TIOParamsVals::BMP_ReadAlpha)},
      {"PNG_Interlaced", BoolField(&TIOParamsVals::PNG_Interlaced)},
      {"PNG_Filter", IntField(&TIOParamsVals::PNG_Filter, 0, 255)},
      {"PNG_Compression", IntField(&TIOParamsVals::PNG_Compression, 0, 9)},
      // Each use adds one comment line to those the source brought.
      {"PXM_Comments", [](TIOParamsVals& p, const std::string& s) {
         p.PXM_Comments.push_back(s);
         return true;
       }},
      {"TGA_Compressed", BoolField(&TIOParamsVals::TGA_Compressed)},
      {"TGA_GrayLevel", BoolField(&TIOParamsVals::TGA_GrayLevel)},
      {"TGA_XPosition", IntField(&TIOParamsVals::TGA_XPosition, 0, 65535)},
      {"TGA_YPosition", IntField(&TIOParamsVals::TGA_YPosition, 0, 65535)},
      {"TGA_Descriptor", [](TIOParamsVals& p, const std::string& s) { p.TGA_Descriptor = s; return true; }},
      {"TGA_Author", [](TIOParamsVals& p, const std::string& s) { p.TGA_Author = s; return true; }},
      {"TGA_ImageName", [](TIOParamsVals& p, const std::string& s) { p.TGA_ImageName = s; return true; }},
      {"TGA_Date", DoubleField(&TIOParamsVals::TGA_Date)},
      {"TGA_AspectRatio", DoubleField(&TIOParamsVals::TGA_AspectRatio)},
      {"TGA_Gamma", DoubleField(&TIOParamsVals::TGA_Gamma)},
      // Key colour as red,green,blue.
      {"TGA_Background", [](TIOParamsVals& p, const std::string& s) {
         int r, g, b;
         if (std::sscanf(s.c_str(), "%d,%d,%d", &r, &g, &b) != 3 || r < 0 || g < 0 || b < 0 || r > 255 || g > 255 ||
             b > 255)
           return false;
         p.TGA_Background = TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
         return true;
       }},
      {"PS_Compression", IntField(&TIOParamsVals::PS_Compression, 0, 255)},
      {"PDF_Compression", IntField(&TIOParamsVals::PDF_Compression, 0, 255)},
      {"HDP_ImageQuality", DoubleField(&TIOParamsVals::HDP_ImageQuality)},
      {"HDP_Lossless", BoolField(&TIOParamsVals::HDP_Lossless)},
      {"IsNativePixelFormat", BoolField(&TIOParamsVals::IsNativePixelFormat)},
      {"RAW_HalfSize", BoolField(&TIOParamsVals::RAW_HalfSize)},
  };
  return setters;
}

}  // namespace

bool IEParseInt32(const std::string& s, int32_t& v) { return ParseInt32Field(s, v); }

bool IEIsParamsField(const std::string& a) {
  const size_t eq = a.find('=');
  return eq != std::string::npos && Setters().count(a.substr(0, eq)) != 0;
}

bool IESetParamsFields(TIOParamsVals& p, const std::vector<std::string>& fields, std::string& error) {
  for (const std::string& a : fields) {
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    auto it = Setters().find(name);
    if (eq == std::string::npos || it == Setters().end()) {
      error = "unknown field \"" + name + "\"";
      return false;
    }
    if (!it->second(p, a.substr(eq + 1))) {
      error = "bad value for " + name + ": \"" + a.substr(eq + 1) + "\"";
      return false;
    }
  }
  return true;
}
