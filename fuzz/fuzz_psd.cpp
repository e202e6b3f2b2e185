// The Photoshop recogniser and reader over any bytes, layers on and off and
// parameters only. Each read ends in the abort flag with the previous image
// kept and no layers, or in a whole merged image of the size the parameters
// report (when the merged image was read) or of the embedded thumbnail (when
// it was asked for); the recogniser restores the position.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/iepsd.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The real default pixel limit: a size the data cannot hold is a finding.
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  IsPSDStream(ms);
  if (ms.Position() != 0) std::abort();
  {
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioPSD));
    ReadPSDStream(ms, nullptr, params, progress, false, nullptr);
  }
  // Layers off and on; then the embedded thumbnail taken as the image.
  for (const int pass : {0, 1, 2}) {
    const bool layers = pass == 1;
    ms.SetPosition(0);
    TIEBitmap bitmap(2, 2, ie24RGB);
    TIOParamsVals params;
    params.UseEmbeddedThumbnail = pass == 2;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    std::vector<std::unique_ptr<TIELayer>> list;
    // The load's budget, as the I/O component opens it; a load it refuses
    // is failed by the load frame whatever the reader reports.
    TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioPSD));
    ReadPSDStream(ms, &bitmap, params, progress, layers, &list);
    if (load.Refused() && !aborting.load()) continue;
    if (aborting.load()) {
      if (bitmap.Width() != 2 || bitmap.Height() != 2 || bitmap.PixelFormat() != ie24RGB || !list.empty())
        std::abort();
    } else if (pass == 2 && params.EXIF_Bitmap) {
      if (bitmap.Width() != params.EXIF_Bitmap->Width() || bitmap.Height() != params.EXIF_Bitmap->Height())
        std::abort();
    } else if (!(bitmap.Width() == 2 && bitmap.Height() == 2) &&
               (bitmap.Width() != params.Width || bitmap.Height() != params.Height)) {
      std::abort();
    }
  }
  return 0;
}
