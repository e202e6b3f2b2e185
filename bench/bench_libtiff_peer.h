// libtiff, the peer of the TIFF benchmarks (present when LUMARIS_HAVE_LIBTIFF).
#pragma once

#ifdef LUMARIS_HAVE_LIBTIFF
#include <tiffio.h>

#include <cstdint>
#include <string>

// A new TIFF file at path for one width x height image of 8-bit RGB samples,
// contiguous, with the given compression; null when it cannot be made.
inline TIFF* OpenRgbTiffForWrite(const std::string& path, int32_t width, int32_t height, uint16_t compression) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return nullptr;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  return t;
}
#endif
