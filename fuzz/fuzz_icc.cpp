// ICC profile bytes from outside (a JPEG, TIFF or PSD file's embedded
// profile): TIEICC parses the tag table and texts and opens the profile in the
// colour system; a profile that opens then converts a few pixels of every
// code to sRGB and back through a whole small bitmap. Anything but a clean
// refusal is a finding.
#include <cstddef>
#include <cstdint>

#include "core/iebitmap.h"
#include "core/ieicc.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEICC icc;
  icc.LoadFromBuffer(data, static_cast<int64_t>(size));
  (void)icc.Description().size();
  (void)icc.Copyright().size();
  TMemoryStream saved;
  icc.SaveToStream(saved, false);
  if (!icc.IsValid()) return 0;

  TIEICC srgb;
  srgb.LoadSRGBProfile();
  uint8_t src[4 * 8 * 2], dst[4 * 8 * 2];
  for (size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i * 37);
  for (int32_t in = 0; in <= 8; ++in) {
    icc.Transform(srgb, in, 4, dst, src, 0, 0, 1);
    srgb.Transform(icc, 1, 4, dst, src, 0, 0, in);
  }
  TIEBitmap bmp(5, 3, ie24RGB);
  srgb.ConvertBitmap(&bmp, ie24RGB, icc);
  TIEICC copy;
  copy.Assign(&icc);
  return 0;
}
