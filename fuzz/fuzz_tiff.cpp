// TIFF reader: the input read as a normal load, parameters only, in thumbnail
// mode, and at a page, SubIFD and tile chosen by the input's last bytes.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/tiffilt.h"

namespace {

void ReadOnce(const uint8_t* data, size_t size, int page, int sub, int tile, bool paramsOnly, bool thumbnail,
              bool native) {
  TIEMemStream s(data, int64_t(size));
  TIEBitmap bmp;
  TIOParamsVals params;
  params.TIFF_ImageIndex = page;
  params.TIFF_SubIndex = sub;
  params.TIFF_TileIndex = tile;
  params.IsNativePixelFormat = native;
  params.TIFF_EnableAdjustOrientation = true;
  std::unique_ptr<TIEMask> mask;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  int pages = 0;
  LoadTiffStream(&bmp, s, pages, &params, pr, paramsOnly, &mask, false, false, thumbnail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parameters only, on every input.
  ReadOnce(data, size, 0, -1, -1, true, false, false);
  ReadOnce(data, size, 0, -1, -1, false, false, false);
  ReadOnce(data, size, 0, -1, -1, false, true, true);
  if (size >= 3) {
    const uint8_t a = data[size - 1], b = data[size - 2], c = data[size - 3];
    ReadOnce(data, size, a % 4, (b % 3) - 1, (c % 5) - 1, false, false, (a & 0x80) != 0);
  }
  return 0;
}
