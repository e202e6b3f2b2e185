// TWAIN acquisitions from a SANE scanner made of the input bytes: the first
// byte chooses native, memory or file transfer and the pixel format wanted;
// then every sane_start, its parameters (frame format, depth, last frame,
// pixels and bytes per line, lines) and every read come from the bytes that
// follow. Whatever the scanner says, nothing is read outside a buffer; a scan
// that succeeds gives a bitmap of the size its parameters report, and one
// that fails leaves the previous bitmap as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "fuzz/sane_input.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"
#include "tests/common/fakesane.h"

namespace {

TSaneInput g_in;

// The fake flatbed's options, with a scan from the input (TSaneInput).
class TInputSane : public TFakeSane {
public:
  int Start(void* h) override {
    const int status = g_in.Start(p_);
    return status == ssGood ? TFakeSane::Start(h) : status;
  }
  int GetParameters(void*, TSaneParameters& p) override {
    p = p_;
    return ssGood;
  }
  int Read(void*, uint8_t* buffer, int32_t max, int32_t& n) override { return g_in.Read(buffer, max, n); }

private:
  TSaneParameters p_;
};

std::shared_ptr<TInputSane> g_sane;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  g_sane = std::make_shared<TInputSane>();
  g_sane->Devices.push_back(TFakeSane::Scanner("fuzz:0"));
  // Any scan: Start and the reads come from the input.
  g_sane->Scan = std::make_shared<TFakeSane::Page>();
  static TFakeSaneLoader loader(g_sane);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_in = TSaneInput{data + 1, size - 1, 0};
  const uint8_t how = data[0];
  TIEBitmap image(3, 2, ie24RGB);
  image.GetScanline(1)[4] = 77;
  TVizidAdIO io;
  io.SetAttachedTIEBitmap(&image);
  io.SetNativePixelFormat(how & 4);
  TIETWainParams& p = io.TWainParams();
  p.VisibleDialog = false;
  p.BufferedTransfer = (how & 3) == 1;
  p.SetFileTransfer((how & 3) == 2);
  g_sane->Scan->Pages = -1;
  const bool ok = io.Acquire(0);
  if (ok) {
    if (image.IsEmpty() || image.Width() != io.Params().Width || image.Height() != io.Params().Height) std::abort();
  } else if (image.Width() != 3 || image.Height() != 2 || image.GetScanline(1)[4] != 77) {
    std::abort();
  }
  return 0;
}
