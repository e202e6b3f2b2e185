// Packed-DIB and video-frame reader: the input is a packed DIB (header, table
// or masks, rows or frame) as the clipboard, annotations and frame grabbers
// hand it over. The input is copied to a block of exactly its size, so any
// read past the length is caught. A DIB that reads is written back as a DIB,
// which must read again to the same size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "core/iedib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> dib(data, data + size);
  TIEBitmap bmp;
  const int32_t bits = DIBToIEBitmap(dib.data(), static_cast<int64_t>(dib.size()), &bmp);
  if (bits == 0) {
    if (!bmp.IsEmpty()) std::abort();
    return 0;
  }
  if (bmp.PixelFormat() != ie1g && bmp.PixelFormat() != ie24RGB) std::abort();
  const std::vector<uint8_t> out = _CopyBitmaptoDIBEx(&bmp, 0, 0, 0, 0, 72, 72);
  TIEBitmap back;
  if (out.empty() || DIBToIEBitmap(out, &back) == 0) std::abort();
  if (back.Width() != bmp.Width() || back.Height() != bmp.Height()) std::abort();
  return 0;
}
