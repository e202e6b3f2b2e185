// The icon and cursor recognisers, the image count and both readers over any
// bytes, with and without the resource layout, at the first few indexes. Each
// read ends in the abort flag or a whole image of the size the parameters
// report (a mask of that size, when one comes back); the previous image
// survives a failed read; the recognisers and the count restore the position.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  IsICOStream(ms);
  IsCURStream(ms);
  const int count = ICOImageCount(ms);
  if (ms.Position() != 0 || count < 0) std::abort();
  for (const bool cursor : {false, true})
    for (const bool resource : {false, true})
      for (int index = 0; index < (resource ? 1 : 3); ++index)
        for (const bool preview : {false, true}) {
          ms.SetPosition(0);
          TIEBitmap bitmap(2, 2, ie24RGB);
          TIOParamsVals params;
          params.NoFileHeader = resource;
          params.IsNativePixelFormat = index == 1;
          params.SetImageIndex(index);
          std::atomic<bool> aborting{false};
          TIOProgressRecord progress(nullptr, nullptr, &aborting);
          std::unique_ptr<TIEMask> mask;
          if (cursor)
            ReadCURStream(ms, &bitmap, params, preview, mask, progress, preview);
          else
            ReadICOStream(ms, &bitmap, params, preview, mask, progress, preview);
          const bool untouched = bitmap.Width() == 2 && bitmap.Height() == 2 && bitmap.PixelFormat() == ie24RGB;
          if (aborting.load() || preview) {
            if (!untouched || mask) std::abort();
          } else {
            if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) std::abort();
            if (mask && (mask->Width() != bitmap.Width() || mask->Height() != bitmap.Height())) std::abort();
          }
        }
  return 0;
}
