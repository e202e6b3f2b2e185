// The acquisition data callback over any bytes: the first byte picks the
// header's format (memory BMP, BMP, JPEG or another), the next four its
// buffer size; then each record is a message byte, a 16-bit offset, a 16-bit
// length and that many bytes of band. Pages decode into a target bitmap; a
// failed page must leave the target as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/iebitmap.h"
#include "io/iewia.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  TIEBitmap target;
  TIEWia wia(nullptr);
  wia.TargetBitmap = &target;
  int delivered = 0;
  wia.PageCallback = [&](TIEBitmap*, TIOParamsVals*&) { ++delivered; };
  TWiaDataCallBack cb(
      [&](const TWiaDataCallbackHeader& h, const uint8_t* b, int64_t n) { return wia.DeliverWiaBuffer(h, b, n); },
      nullptr);
  TWiaDataCallbackHeader header;
  header.lSize = sizeof(header);
  const TWiaGUID* formats[] = {&WiaImgFmt_MEMORYBMP, &WiaImgFmt_BMP, &WiaImgFmt_JPEG, &WiaImgFmt_TIFF};
  header.guidFormatID = *formats[data[0] & 3];
  int32_t bufferSize;
  std::memcpy(&bufferSize, data + 1, 4);
  header.lBufferSize = bufferSize % (1 << 22);
  cb.BandedDataCallback(IT_MSG_DATA_HEADER, 0, 0, 0, sizeof(header), 0, 0, reinterpret_cast<const uint8_t*>(&header));
  size_t at = 5;
  while (at + 5 <= size) {
    const uint8_t msg = data[at];
    const int32_t offset = data[at + 1] | (data[at + 2] << 8);
    int32_t length = data[at + 3] | (data[at + 4] << 8);
    at += 5;
    if (static_cast<size_t>(length) > size - at) length = static_cast<int32_t>(size - at);
    const int32_t m = msg % 8 == 0 ? IT_MSG_NEW_PAGE : msg % 8 == 1 ? IT_MSG_TERMINATION : IT_MSG_DATA;
    const int32_t r = cb.BandedDataCallback(m, 0, 0, offset, length, 0, 0, data + at);
    if (r != 0 && r != 1) std::abort();
    if (m == IT_MSG_DATA) at += static_cast<size_t>(length);
  }
  cb.BandedDataCallback(IT_MSG_TERMINATION, 0, 100, 0, 0, 0, 0, nullptr);
  if (delivered > 0 && target.Width() <= 0) std::abort();
  return 0;
}
