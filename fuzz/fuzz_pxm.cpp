// The portable map recogniser and reader and the wireless bitmap reader over
// any bytes, native pixels on and off. Each read ends in the abort flag or a
// whole image of the size the parameters report; the previous image survives
// a failed read; the recogniser leaves the position where it was.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  IsPXMStream(ms);
  if (ms.Position() != 0) std::abort();
  for (int mode = 0; mode < 3; ++mode) {
    ms.SetPosition(0);
    TIEBitmap bitmap(2, 2, ie24RGB);
    TIOParamsVals params;
    params.IsNativePixelFormat = mode == 1;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    // The load's budget, as the I/O component opens it; a load it refuses
    // is failed by the load frame whatever the reader reports.
    TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(mode < 2 ? ioPXM : ioWBMP));
    if (mode < 2) ReadPXMStream(ms, &bitmap, params, false, progress);
    else ReadWBMPStream(ms, &bitmap, params, false, progress);
    if (load.Refused() && !aborting.load()) continue;
    if (aborting.load()) {
      if (bitmap.Width() != 2 || bitmap.Height() != 2 || bitmap.PixelFormat() != ie24RGB) std::abort();
    } else if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) {
      std::abort();
    }
  }
  return 0;
}
