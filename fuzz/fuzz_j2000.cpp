// The JPEG 2000 recognisers, the reader (whole image and parameters only) and
// the stored-sample entry over any bytes. Each read ends in the abort flag
// with the previous image kept, or in a whole image of the size the
// parameters report; the recognisers restore the position.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/iej2000.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The real default pixel limit: a size the data cannot hold is a finding.
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  IsJP2Stream(ms);
  IsJ2KStream(ms);
  if (ms.Position() != 0) std::abort();
  for (const bool preview : {true, false}) {
    ms.SetPosition(0);
    TIEBitmap bitmap(2, 2, ie24RGB);
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadJ2000Stream(ms, &bitmap, params, preview, progress);
    if (aborting.load() || preview) {
      if (bitmap.Width() != 2 || bitmap.Height() != 2 || bitmap.PixelFormat() != ie24RGB) std::abort();
    } else if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) {
      std::abort();
    }
  }
  ms.SetPosition(0);
  TIEBitmap stored(2, 2, ie8g);
  TIEJ2000StoredInfo info;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  if (!ReadJ2000StoredSamples(ms, static_cast<int64_t>(size), stored, info, progress)) {
    if (stored.Width() != 2 || stored.PixelFormat() != ie8g) std::abort();
  } else if (stored.PixelFormat() != (info.Precision > 8 ? ie16g : ie8g)) {
    std::abort();
  }
  return 0;
}
