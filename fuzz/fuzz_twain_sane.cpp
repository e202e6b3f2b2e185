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
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"
#include "tests/common/fakesane.h"

namespace {

struct TInput {
  const uint8_t* data = nullptr;
  size_t size = 0, at = 0;
  bool Take(void* out, size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }
};
TInput g_in;

// The fake flatbed's options, with a scan from the input: Start takes 9
// bytes (a control byte, 1 in 16 fails with a status; frame format, depth,
// last-frame flag, pixels and bytes per line of 16 bits each, lines with
// 0xFF unknown). Read takes a control byte: 0xFF ends with a status (mostly
// end of file), otherwise that many bytes plus one follow.
class TInputSane : public TFakeSane {
public:
  int Start(void* h) override {
    uint8_t b[9];
    if (!g_in.Take(b, sizeof b)) return ssNoDocs;
    if ((b[0] & 15) == 15) return b[0] % 12;
    const int depths[4] = {1, 8, 16, b[2]};
    p_.Format = b[1] % 6;
    p_.Depth = depths[b[2] & 3];
    p_.LastFrame = b[3] & 1;
    p_.PixelsPerLine = (b[4] | b[5] << 8) - (b[3] & 2 ? 4 : 0);
    p_.BytesPerLine = b[6] | b[7] << 8;
    p_.Lines = b[8] == 0xFF ? -1 : b[8];
    return TFakeSane::Start(h);
  }
  int GetParameters(void*, TSaneParameters& p) override {
    p = p_;
    return ssGood;
  }
  int Read(void*, uint8_t* buffer, int32_t max, int32_t& n) override {
    n = 0;
    uint8_t c;
    if (!g_in.Take(&c, 1)) return ssEOF;
    if (c == 0xFF) {
      uint8_t s = ssEOF;
      g_in.Take(&s, 1);
      return s % 12 == ssGood ? ssEOF : s % 12;
    }
    const size_t len = std::min<size_t>({size_t(c) + 1, size_t(max), g_in.size - g_in.at});
    std::memcpy(buffer, g_in.data + g_in.at, len);
    g_in.at += len;
    n = static_cast<int32_t>(len);
    return ssGood;
  }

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
  IESetPixelLimit(1 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_in = TInput{data + 1, size - 1, 0};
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
