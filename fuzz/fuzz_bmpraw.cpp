// The headerless raw pixel reader with settings and a pixel format taken from
// the first bytes and the rest as data: it fills the bitmap it was given
// (never another size or format) or sets the abort flag; hexadecimal text for
// float samples is the one case that raises.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "platform/base/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int32_t w = 1 + data[0] % 64, h = 1 + data[1] % 64;
  const auto format = static_cast<TIEPixelFormat>(1 + data[2] % (IEPixelFormatCount - 1));
  TIOParamsVals params;
  params.BMPRAW_ChannelOrderBGR = data[3] & 1;
  params.BMPRAW_Planar = (data[3] >> 1) & 1;
  static const int32_t aligns[] = {8, 16, 32, 24};
  params.BMPRAW_RowAlign = aligns[(data[3] >> 2) & 3];
  params.BMPRAW_DataFormat = static_cast<uint8_t>((data[3] >> 4) & 3);
  params.BMPRAW_HeaderSize = static_cast<int8_t>(data[4]) / 4;
  (void)data[5];  // reserved for later settings
  TMemoryStream ms;
  if (size > 6) ms.WriteBuffer(data + 6, static_cast<int64_t>(size - 6));
  ms.SetPosition(0);
  TIEBitmap bitmap(w, h, format);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  try {
    ReadRawPixelsStream(ms, &bitmap, params, progress);
  } catch (const Exception&) {
    if (!(format == ie32f && params.BMPRAW_DataFormat == 2)) std::abort();
  }
  if (bitmap.Width() != w || bitmap.Height() != h || bitmap.PixelFormat() != format) std::abort();
  if (ms.Position() < 0 || ms.Position() > ms.Size()) std::abort();
  return 0;
}
