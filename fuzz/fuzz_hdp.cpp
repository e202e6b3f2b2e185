// The HD Photo reader over any bytes: parameters only, then one of the whole
// frame in the converted format, in the native format, or the 1/16 thumbnail
// (chosen by the input's length: each read starts child processes, which are
// slow under the fuzzer). Each read ends in the abort flag with the previous
// image kept, or in a whole image of the size the parameters report.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/iewic.h"
#include "platform/base/stream.h"

namespace {

struct TMode {
  bool preview, native, thumbnail;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  const TMode full[] = {{false, false, false}, {false, true, false}, {false, false, true}};
  for (const TMode m : {TMode{true, false, false}, full[size % 3]}) {
    ms.SetPosition(0);
    TIEBitmap bitmap(2, 2, ie24RGB);
    TIOParamsVals params;
    params.IsNativePixelFormat = m.native;
    params.SetUseEmbeddedThumbnail(m.thumbnail);
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadHDPStream(ms, m.preview ? nullptr : &bitmap, params, m.preview, progress);
    if (aborting.load() || m.preview) {
      if (bitmap.Width() != 2 || bitmap.Height() != 2) std::abort();
      if (aborting.load() && bitmap.PixelFormat() != ie24RGB) std::abort();
    } else if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) {
      std::abort();
    }
    if (aborting.load() && m.preview) break;  // the header did not load: the rest fails the same way
  }
  return 0;
}
