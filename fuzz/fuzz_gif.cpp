// GIF reader: the first byte chooses the frame asked for (0-7); the rest is
// the file. Read once for parameters (counting the frames) and once in full;
// a failed read leaves the bitmap as it was, a good one matches the record.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "core/zodizevi.h"
#include "formats/giffilter.h"
#include "formats/giflzw.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  for (int preview = 0; preview < 2; ++preview) {
    TMemoryStream s;
    s.Write(data + 1, int64_t(size - 1));
    s.SetPosition(0);
    TIEBitmap bmp(1, 1, ie8g);
    TIOParamsVals params;
    params.GIF_ImageIndex = data[0] & 7;
    params.GIF_LZWDecompress = &GIFLZWDecompress;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    std::unique_ptr<TIEMask> mask;
    int frames = -1;
    ReadGIFStream(s, &bmp, frames, params, progress, preview == 1, mask, preview == 1);
    if (frames < 0) std::abort();
    if (preview == 1 || aborting.load()) {
      if (preview == 1 && (bmp.Width() != 1 || bmp.Height() != 1)) std::abort();
    } else if (bmp.Width() != params.Width || bmp.Height() != params.Height) {
      std::abort();
    }
    if (mask && (mask->Width() != bmp.Width() || mask->Height() != bmp.Height())) std::abort();
  }
  return 0;
}
