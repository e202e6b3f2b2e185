// A scanner's scan over any bytes: a SANE interface whose scan parameters,
// frames, reads and statuses come from the input, read into a page and made
// into bitmaps directly and through the device manager's scanner (a transfer
// into a target bitmap). A page read whole must transfer, and its bitmap
// must decode to the page's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/iebitmap.h"
#include "fuzz/sane_input.h"
#include "io/iewia.h"
#include "platform/devices/twainsane.h"
#include "platform/devices/wiasane.h"

namespace {

TSaneInput g_in;
int g_handle = 0;

// A scanner whose scans come from the input (TSaneInput).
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
  int Start(void*) override { return g_in.Start(p_); }
  int GetParameters(void*, TSaneParameters& p) override {
    p = p_;
    return ssGood;
  }
  int Read(void*, uint8_t* buffer, int32_t max, int32_t& n) override { return g_in.Read(buffer, max, n); }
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
  g_in = TSaneInput{data, size, 0};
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
  g_in = TSaneInput{data, size, 0};
  TIEBitmap target;
  TIEWia wia(nullptr);
  wia.TargetBitmap = &target;
  const bool transferred = wia.Transfer(nullptr, false);
  if (read && (!transferred || target.Width() != page.Width || target.Height() != page.Height)) std::abort();
  if (!read && transferred) std::abort();
  return 0;
}
