// The DICOM recogniser, the frame counter and the reader (parameters only,
// then frames 0 to 3) over any bytes. Each read ends in the abort flag with
// the previous image kept, or in a whole image of the size the parameters
// report; the recogniser and the counter restore the position.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/iedicom.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The real default pixel limit: a size the data cannot hold is a finding.
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  IsDICOMStream(ms);
  if (ms.Position() != 0) std::abort();
  const int frames = DICOMFrameCount(ms);
  if (ms.Position() != 0 || frames < 0) std::abort();
  {
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioDICOM));
    ReadDICOMStream(ms, params, nullptr, true, progress);
  }
  for (int frame = 0; frame < 4 && frame < frames + 1; ++frame) {
    ms.SetPosition(0);
    TIEBitmap bitmap(2, 2, ie24RGB);
    TIOParamsVals params;
    params.ImageIndex = frame;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    // The load's budget, as the I/O component opens it; a load it refuses
    // is failed by the load frame whatever the reader reports.
    TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioDICOM));
    ReadDICOMStream(ms, params, &bitmap, false, progress);
    if (load.Refused() && !aborting.load()) continue;
    if (aborting.load()) {
      if (bitmap.Width() != 2 || bitmap.Height() != 2 || bitmap.PixelFormat() != ie24RGB) std::abort();
    } else if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) {
      std::abort();
    }
  }
  return 0;
}
