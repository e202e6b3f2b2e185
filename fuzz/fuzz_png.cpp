// PNG reader: the input is a PNG stream. It is read once for parameters only
// and once in full, plain and native; a failed read must leave the bitmap as
// it was, a good one must match the size the parameters report.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "formats/pngfilt.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 3; ++mode) {
    TMemoryStream s;
    if (size) s.Write(data, static_cast<int64_t>(size));
    s.SetPosition(0);
    TIEBitmap bmp(1, 1, ie8g);
    TIOParamsVals params;
    params.IsNativePixelFormat = mode == 2;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadPNGStream(s, &bmp, params, mode == 0, progress);
    if (mode == 0 || aborting.load()) {
      if (bmp.Width() != 1 || bmp.Height() != 1 || bmp.PixelFormat() != ie8g) std::abort();
    } else if (bmp.Width() != params.Width || bmp.Height() != params.Height) {
      std::abort();
    }
    if (s.Position() > static_cast<int64_t>(size)) std::abort();
  }
  return 0;
}
