// The camera raw recogniser, the reader (parameters only, then decoding at
// half and at full size, and the embedded preview) and the CIFF walker over
// any bytes, with a small pixel limit. Each read ends in the abort flag with
// the caller's image kept, or in a whole image of the size the parameters
// report; the recogniser and the walker restore the position.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/ieraw.h"
#include "platform/base/stream.h"

namespace {
void Decode(TMemoryStream& ms, bool half, bool preview, bool sixteen) {
  ms.SetPosition(0);
  TIEBitmap bitmap(2, 2, ie24RGB);
  TIOParamsVals params;
  params.RAW_HalfSize = half;
  params.RAW_UseEmbeddedPreview = preview;
  params.IsNativePixelFormat = sixteen;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadRAWStream(ms, &bitmap, params, false, progress);
  if (aborting.load()) {
    if (bitmap.Width() != 2 || bitmap.Height() != 2 || bitmap.PixelFormat() != ie24RGB) std::abort();
  } else if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) {
    std::abort();
  }
  if (ms.Position() != 0) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  const bool raw = IsRAWStream(ms);
  if (ms.Position() != 0) std::abort();
  {
    TIOParamsVals params;
    ReadCRWPreview(ms, params);
    if (ms.Position() != 0) std::abort();
  }
  {
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadRAWStream(ms, nullptr, params, true, progress);
    if (ms.Position() != 0) std::abort();
  }
  if (!raw) return 0;
  Decode(ms, true, false, false);
  Decode(ms, false, false, true);
  Decode(ms, false, true, false);
  return 0;
}
