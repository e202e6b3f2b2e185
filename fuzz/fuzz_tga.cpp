// The Targa recogniser and reader over any bytes, the alpha mask on and off.
// Each read ends in the abort flag or a whole image of the size the
// parameters report (with a mask of that size, when one comes back); the
// previous image survives a failed read; the recogniser restores the position.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/ietgafil.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  IsTGAStream(ms);
  if (ms.Position() != 0) std::abort();
  for (const bool noMask : {false, true}) {
    ms.SetPosition(0);
    TIEBitmap bitmap(2, 2, ie24RGB);
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    std::unique_ptr<TIEMask> mask;
    // The load's budget, as the I/O component opens it; a load it refuses
    // is failed by the load frame whatever the reader reports.
    TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioTGA));
    ReadTGAStream(ms, &bitmap, params, progress, false, mask, noMask);
    if (load.Refused() && !aborting.load()) continue;
    if (aborting.load()) {
      if (bitmap.Width() != 2 || bitmap.Height() != 2 || bitmap.PixelFormat() != ie24RGB) std::abort();
    } else {
      if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) std::abort();
      if (mask && (noMask || mask->Width() != bitmap.Width() || mask->Height() != bitmap.Height())) std::abort();
    }
  }
  return 0;
}
