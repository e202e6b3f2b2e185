// The BMP reader over any bytes: with and without the file header, alpha on
// and off. Each read ends in the abort flag or a whole image of the size the
// parameters report; the previous image survives a failed read.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "core/ieparams.h"
#include "platform/base/stream.h"

// The alpha-mask out-argument: its class is only declared here, and this
// reader puts alpha into the bitmap's own plane, so the holder stays empty and
// is never destroyed.
std::unique_ptr<TIEMask>& NoMask() {
  static auto* holder = new std::unique_ptr<TIEMask>();
  return *holder;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 4; ++mode) {
    const bool noFileHeader = mode & 1, alpha = mode & 2;
    TMemoryStream ms;
    if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
    ms.SetPosition(0);
    TIEBitmap bitmap(2, 2, ie24RGB);
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    std::unique_ptr<TIEMask>& mask = NoMask();
    ReadBMPStream(ms, &bitmap, 0, params, progress, false, noFileHeader, mask, !alpha);
    if (aborting.load()) {
      if (bitmap.Width() != 2 || bitmap.Height() != 2) std::abort();
    } else if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) {
      std::abort();
    }
  }
  return 0;
}
