// The raw image record reader: any bytes, through the buffer form and the
// stream form. A record that loads must save back to a record that loads to
// the same image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEBitmap fromBuffer;
  const uint8_t* p = data;
  const bool a = fromBuffer.LoadRawFromStream(&p, static_cast<int64_t>(size), nullptr);
  if (a != (p != data)) std::abort();

  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  TIEBitmap fromStream;
  const bool b = fromStream.LoadRawFromStream(&ms);
  if (a != b) std::abort();
  if (!a) return 0;

  TMemoryStream out;
  fromBuffer.SaveRawToStream(&out);
  const uint8_t* q = out.Memory();
  TIEBitmap again;
  if (!again.LoadRawFromStream(&q, out.Size(), nullptr)) std::abort();
  TMemoryStream out2;
  again.SaveRawToStream(&out2);
  if (out2.Size() != out.Size() || std::memcmp(out2.Memory(), out.Memory(), static_cast<size_t>(out.Size())) != 0)
    std::abort();
  return 0;
}
