// GIF LZW decoder: the first three bytes choose the width and height (1 to
// 256 each) and interlacing, the rest stands at the code size byte. A success
// must leave the stream inside the data; a decoded image is encoded again and
// must decode to the same indexes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/giflzw.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t width = 1 + data[0], height = 1 + (data[1] & 0xFF);
  const bool interlaced = (data[2] & 1) != 0;
  TMemoryStream s;
  s.Write(data + 3, int64_t(size - 3));
  s.SetPosition(0);
  std::vector<uint8_t> px(size_t(width) * height);
  GIFLZWDecompress(s, height, width, interlaced, px.data());
  const int64_t end = s.Position();
  if (end < 0 || end > int64_t(size - 3)) std::abort();
  if (end == 0) return 0;
  TMemoryStream again;
  GIFLZWCompress(again, height, width, 8, px.data(), !interlaced, nullptr);
  again.SetPosition(0);
  std::vector<uint8_t> back(px.size());
  GIFLZWDecompress(again, height, width, !interlaced, back.data());
  if (again.Position() != again.Size() || back != px) std::abort();
  return 0;
}
