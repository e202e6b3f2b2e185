// A scanner's scan over any bytes: a SANE interface whose scan parameters,
// frames, reads and statuses come from the input, read into a page and made
// into bitmaps directly and through the device manager's scanner (a transfer
// into a target bitmap). A page read whole must transfer, and its bitmap
// must decode to the page's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/iebitmap.h"
#include "io/iewia.h"
#include "platform/devices/twainsane.h"
#include "platform/devices/wiasane.h"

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
int g_handle = 0;

// Start takes 9 bytes: a control byte (1 in 16 fails with a status), the
// frame format, depth, last-frame flag, pixels and bytes per line (16 bits
// each) and lines (-1 unknown). Read takes a control byte: 0xFF ends with a
// status (usually end of file), otherwise that many bytes plus one follow.
class TFuzzSane : public TSaneInterface {
public:
  int Init() override { return ssGood; }
  void Exit() override {}
  int GetDevices(std::vector<TSaneDeviceInfo>& d) override {
    d = {{"fuzz:0", "Fuzz", "scanner", "virtual device"}};
    return ssGood;
  }
  int Open(const std::string&, void*& h) override {
    h = &g_handle;
    return ssGood;
  }
  void Close(void*) override {}
  int OptionCount(void*) override { return 0; }
  bool GetOption(void*, int, TSaneOption&) override { return false; }
  int GetValue(void*, int, TSaneValue&) override { return ssInval; }
  int SetValue(void*, int, const TSaneValue&, int& info) override {
    info = 0;
    return ssInval;
  }
  int Start(void*) override {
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
    return ssGood;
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
    size_t len = std::min<size_t>({size_t(c) + 1, size_t(max), g_in.size - g_in.at});
    std::memcpy(buffer, g_in.data + g_in.at, len);
    g_in.at += len;
    n = static_cast<int32_t>(len);
    return ssGood;
  }
  void Cancel(void*) override {}

private:
  TSaneParameters p_;
};

std::shared_ptr<TWiaDeviceSource> Source() {
  static std::shared_ptr<TWiaDeviceSource> s = [] {
    IEWiaSetCameraDetection(false);
    IEWiaSetScannerDetection(false);
    auto src = IEWiaSaneScannerSource(std::make_shared<TFuzzSane>());
    IEWiaAddDeviceSource(src);
    return src;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source();
  TFuzzSane sane;
  g_in = TInput{data, size, 0};
  TWiaSanePage page;
  const bool read = IEWiaReadSanePage(sane, &g_handle, page) == ssGood;
  if (read) {
    if (page.Width <= 0 || page.Height <= 0 || page.Data.size() != page.Stride * size_t(page.Height)) std::abort();
    for (bool file : {false, true}) {
      size_t header = 0;
      const std::vector<uint8_t> dib = IEWiaPageToDIB(page, 50, 50, file, header);
      if (dib.empty() || header >= dib.size()) std::abort();
    }
  }
  // The same scan through the device manager's scanner and the data callback.
  g_in = TInput{data, size, 0};
  TIEBitmap target;
  TIEWia wia(nullptr);
  wia.TargetBitmap = &target;
  const bool transferred = wia.Transfer(nullptr, false);
  if (read && (!transferred || target.Width() != page.Width || target.Height() != page.Height)) std::abort();
  if (!read && transferred) std::abort();
  return 0;
}
