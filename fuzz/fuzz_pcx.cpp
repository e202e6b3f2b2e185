// The PCX reader (block sizes of the whole stream and of less), the DCX
// recogniser, page count and page reader (pages 0-3) over any bytes. Each
// read ends in the abort flag or a whole image of the size the parameters
// report; the previous image survives a failed read; the recogniser and the
// count restore the position.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/pcxfilter.h"
#include "platform/base/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The real default pixel limit: a size the data cannot hold is a finding.
  return 0;
}

namespace {

// One read as a load of `bytes` of the format: the load's budget, as the I/O
// component opens it; a load it refuses is failed by the load frame whatever
// the reader reports.
template <class F>
void Check(int64_t bytes, TIEFileFormatId format, F&& read) {
  TIEBitmap bitmap(2, 2, ie24RGB);
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  TIELoadScope load(bytes, IELoadExpansionOf(format));
  read(bitmap, params, progress);
  if (load.Refused() && !aborting.load()) return;
  if (aborting.load()) {
    if (bitmap.Width() != 2 || bitmap.Height() != 2 || bitmap.PixelFormat() != ie24RGB) std::abort();
  } else if (bitmap.Width() != params.Width || bitmap.Height() != params.Height) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  IsDCXStream(ms);
  const int pages = GetDcxPageCount(ms);
  if (ms.Position() != 0 || pages < 0 || pages > 1024) std::abort();
  for (const int64_t block : {int64_t(size), int64_t(size) / 2 + 1}) {
    ms.SetPosition(0);
    Check(block, ioPCX,
          [&](TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) { ReadPCXStream(ms, &b, p, false, pr, block); });
  }
  for (int page = 0; page < 4; ++page) {
    ms.SetPosition(0);
    Check(int64_t(size), ioDCX, [&](TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) {
      p.SetImageIndex(page);
      LoadDcxStream(ms, &b, p, false, pr);
    });
  }
  return 0;
}
