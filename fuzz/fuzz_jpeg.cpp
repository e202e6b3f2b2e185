// JPEG reader: the input is a whole file. The first byte picks the mode
// (header only, a scaled decode, native pixel format); the rest is the file.
// A read either fills every row it claims or sets the abort flag. The
// stand-alone profile walk and the stream-length walk run over the same bytes
// and must restore the position and stay within the data.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/zodizevi.h"
#include "formats/jpegfilt.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  TMemoryStream s;
  if (size > 1) s.WriteBuffer(data + 1, static_cast<int64_t>(size - 1));
  s.SetPosition(0);
  {
    TIOParamsVals walked;
    ReadJpegICCProfile(s, walked);
    const int64_t length = JpegStreamLength(s);
    if (s.Position() != 0 || length < 0 || length > s.Size()) std::abort();
  }
  TIEBitmap bmp;
  TIOParamsVals params;
  params.JPEG_Scale = static_cast<uint8_t>((mode >> 1) % 5);
  params.Width = 16;
  params.Height = 16;
  std::atomic<bool> abort{false};
  TIOProgressRecord progress(nullptr, nullptr, &abort);
  const bool paramsOnly = mode & 1;
  // The load's budget, as the I/O component opens it; a load it refuses is
  // failed by the load frame whatever the reader reports.
  TIELoadScope load(static_cast<int64_t>(size - 1), IELoadExpansionOf(ioJPEG));
  const int rows = LoadJpegStream(s, nullptr, &bmp, params, progress, paramsOnly, false, true, (mode & 0x40) != 0,
                                  true, true, -1, (mode & 0x80) != 0);
  if (load.Refused() && !abort.load()) return 0;
  if (paramsOnly && (rows != 0 || !bmp.IsEmpty())) std::abort();
  if (!paramsOnly && !abort.load() && rows != bmp.Height()) std::abort();
  return 0;
}
