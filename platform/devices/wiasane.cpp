// Scanners for the image-acquisition device manager over the SANE layer:
// the device list and the seven device properties from SANE's device
// records, a root folder with one image item per scanner, and a transfer
// that scans one page (or, from a feeder with the multi-page TYMED, every
// page the feeder holds) and sends it as a memory bitmap or a BMP file in
// bands of whole rows.
#include "platform/devices/wiasane.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/devices/twainsane.h"

std::shared_ptr<TWiaDeviceSource> IEWiaDetectedScannerSource();

namespace {

// The largest page accepted (as the data callback's own bound): a device
// streaming without end is stopped here.
constexpr size_t kMaxWiaPageBytes = size_t(1) << 30;
// Bands hold whole rows, about this many bytes.
constexpr size_t kBandBytes = 65536;

std::string LowerWia(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An open SANE device, shared by the items of one connection. SANE calls on
// one handle are serialised.
class TSaneDevice {
public:
  TSaneDevice(std::shared_ptr<TSaneInterface> sane, void* handle) : Sane(std::move(sane)), Handle(handle) {}
  ~TSaneDevice() { Sane->Close(Handle); }
  TSaneDevice(const TSaneDevice&) = delete;
  TSaneDevice& operator=(const TSaneDevice&) = delete;

  // The index of the active option Name (and its descriptor), -1 when the
  // device has none.
  int Find(const std::string& Name, TSaneOption& Option) {
    const int n = Sane->OptionCount(Handle);
    for (int i = 1; i < n; ++i)
      if (Sane->GetOption(Handle, i, Option) && Option.Name == Name) return Option.Active() ? i : -1;
    return -1;
  }

  // The resolution in dpi (0 when the device names none).
  double Resolution(bool X) {
    for (const char* name : {X ? "x-resolution" : "y-resolution", "resolution"}) {
      TSaneOption o;
      const int i = Find(name, o);
      TSaneValue v;
      if (i < 0 || (o.Type != svInt && o.Type != svFixed) || Sane->GetValue(Handle, i, v) != ssGood ||
          v.Words.size() != 1)
        continue;
      const double dpi = o.Type == svFixed ? v.Words[0] / 65536.0 : v.Words[0];
      return dpi > 0 ? dpi : 0;
    }
    return 0;
  }

  // Whether the current source is a document feeder.
  bool Feeder() {
    TSaneOption o;
    const int i = Find("source", o);
    TSaneValue v;
    if (i < 0 || o.Type != svString || Sane->GetValue(Handle, i, v) != ssGood) return false;
    const std::string s = LowerWia(v.Text);
    return s.find("adf") != std::string::npos || s.find("feeder") != std::string::npos ||
           s.find("automatic document") != std::string::npos;
  }

  std::mutex Lock;
  std::shared_ptr<TSaneInterface> Sane;
  void* Handle;
};

// The root (a folder) and its image item.
class TSaneItem : public IWiaItem, public IWiaDataTransfer, public std::enable_shared_from_this<TSaneItem> {
public:
  TSaneItem(std::shared_ptr<TSaneDevice> device, bool root) : device_(std::move(device)), root_(root) {
    if (root_) image_ = std::make_shared<TSaneItem>(device_, false);
  }

  bool GetItemType(int32_t& Type) override {
    Type = root_ ? WiaItemTypeRoot | WiaItemTypeFolder | WiaItemTypeDevice : WiaItemTypeImage | WiaItemTypeFile;
    return true;
  }

  bool EnumChildItems(std::vector<std::shared_ptr<IWiaItem>>& Children) override {
    Children.clear();
    if (!root_) return false;
    Children.push_back(image_);
    return true;
  }

  // A scanner takes no picture; synchronising has nothing to do.
  bool DeviceCommand(const TWiaGUID& Command, std::shared_ptr<IWiaItem>& Item) override {
    Item.reset();
    return Command == WIA_CMD_SYNCHRONIZE;
  }

  bool DeleteItem() override { return false; }

  bool WriteProperty(uint32_t PropId, const TWiaPropValue& Value) override {
    if (root_) return false;
    if (PropId == WIA_IPA_TYMED) {
      if (Value.Kind != TWiaPropValue::Int) return false;
      if (Value.IntValue == TYMED_MULTIPAGE_CALLBACK) {
        // Several pages come only from a feeder.
        std::lock_guard<std::mutex> g(device_->Lock);
        if (!device_->Feeder()) return false;
      } else if (Value.IntValue != TYMED_CALLBACK) {
        return false;
      }
      tymed_ = Value.IntValue;
      return true;
    }
    if (PropId == WIA_IPA_FORMAT) {
      if (Value.Kind != TWiaPropValue::ClassId || (Value.Guid != WiaImgFmt_MEMORYBMP && Value.Guid != WiaImgFmt_BMP))
        return false;
      format_ = Value.Guid;
      return true;
    }
    return false;
  }

  bool ReadProperty(uint32_t PropId, TWiaPropValue& Value) override {
    if (root_) return false;
    if (PropId == WIA_IPA_TYMED) {
      Value = TWiaPropValue::FromInt(tymed_);
      return true;
    }
    if (PropId == WIA_IPA_FORMAT) {
      Value = TWiaPropValue::FromGuid(format_);
      return true;
    }
    return false;
  }

  std::shared_ptr<IWiaDataTransfer> DataTransfer() override {
    if (root_) return nullptr;
    return std::shared_ptr<IWiaDataTransfer>(shared_from_this(), static_cast<IWiaDataTransfer*>(this));
  }

  bool idtGetBandedData(const TWiaDataTransferInfo&, IWiaDataCallback& Callback) override {
    std::lock_guard<std::mutex> g(device_->Lock);
    TSaneInterface& sane = *device_->Sane;
    void* h = device_->Handle;
    // The feeder may have been changed since TYMED was written.
    const bool multi = tymed_ == TYMED_MULTIPAGE_CALLBACK && device_->Feeder();
    const bool file = format_ == WiaImgFmt_BMP;
    // Read before the scan starts (a device may refuse options while it scans).
    const double dpiX = device_->Resolution(true), dpiY = device_->Resolution(false);
    bool ok = true, headerSent = false;
    for (int page = 0; ok; ++page) {
      TWiaSanePage p;
      const int st = IEWiaReadSanePage(sane, h, p);
      if (st != ssGood) {
        // An empty feeder after the first page ends the job.
        ok = page > 0 && multi && st == ssNoDocs;
        break;
      }
      size_t headerBytes = 0;
      const std::vector<uint8_t> dib = IEWiaPageToDIB(p, dpiX, dpiY, file, headerBytes);
      if (dib.empty() || dib.size() > kMaxWiaPageBytes) {
        ok = false;
        break;
      }
      if (!headerSent) {
        headerSent = true;
        // Pages of a feeder may differ in length: their size is not given.
        if (!IEWiaSendHeader(Callback, file ? WiaImgFmt_BMP : WiaImgFmt_MEMORYBMP,
                             multi ? 0 : static_cast<int32_t>(dib.size()), multi ? 0 : 1)) {
          ok = false;
          break;
        }
      } else if (Callback.BandedDataCallback(IT_MSG_NEW_PAGE, 0, 0, 0, 0, 0, 0, nullptr) != 0) {
        ok = false;
        break;
      }
      // The header alone, then bands of whole rows.
      const size_t row = (dib.size() - headerBytes) / static_cast<size_t>(p.Height);
      ok = IEWiaSendBands(Callback, dib.data(), dib.size(), headerBytes, std::max<size_t>(1, kBandBytes / row) * row);
      if (!multi) break;
    }
    // Every page was read to its end: cancelling now only ends the job.
    sane.Cancel(h);
    return ok && Callback.BandedDataCallback(IT_MSG_TERMINATION, 0, 100, 0, 0, 0, 0, nullptr) == 0;
  }

private:
  std::shared_ptr<TSaneDevice> device_;
  bool root_;
  std::shared_ptr<TSaneItem> image_;
  int32_t tymed_ = TYMED_CALLBACK;
  TWiaGUID format_ = WiaImgFmt_MEMORYBMP;
};

class TSaneScanner : public TWiaDevice {
public:
  TSaneScanner(std::shared_ptr<TSaneInterface> sane, TSaneDeviceInfo info, std::string name)
      : sane_(std::move(sane)), info_(std::move(info)), name_(std::move(name)) {}

  TWiaPropertySet Properties() override {
    TWiaPropertySet p;
    const size_t colon = info_.Name.find(':');
    p[WIA_DIP_DEV_ID] = TWiaPropValue::FromString(info_.Name);
    p[WIA_DIP_DEV_NAME] = TWiaPropValue::FromString(name_);
    p[WIA_DIP_DEV_TYPE] = TWiaPropValue::FromInt(StiDeviceTypeScanner << 16);
    // The backend that drives the device, and its port (the rest of the name).
    p[WIA_DIP_DRIVER_VERSION] = TWiaPropValue::FromString("SANE " + info_.Name.substr(0, colon));
    p[WIA_DIP_PORT_NAME] =
        TWiaPropValue::FromString(colon == std::string::npos ? info_.Name : info_.Name.substr(colon + 1));
    p[WIA_DIP_SERVER_NAME] = TWiaPropValue::FromString("local");
    p[WIA_DIP_VEND_DESC] = TWiaPropValue::FromString(info_.Vendor);
    return p;
  }

  std::shared_ptr<IWiaItem> CreateRoot(TWiaEventSink) override {
    void* h = nullptr;
    if (sane_->Open(info_.Name, h) != ssGood || !h) return nullptr;
    return std::make_shared<TSaneItem>(std::make_shared<TSaneDevice>(sane_, h), true);
  }

private:
  std::shared_ptr<TSaneInterface> sane_;
  TSaneDeviceInfo info_;
  std::string name_;
};

// SANE stays initialised while any of its devices (or their items) lives:
// the interface exits when the last of them is released.
class TSaneScanners : public TWiaDeviceSource {
public:
  explicit TSaneScanners(std::function<std::shared_ptr<TSaneInterface>()> make) : make_(std::move(make)) {}
  void Devices(std::vector<std::shared_ptr<TWiaDevice>>& Out) override {
    std::shared_ptr<TSaneInterface> sane = make_();
    if (!sane || sane->Init() != ssGood) return;
    std::vector<TSaneDeviceInfo> devices;
    if (sane->GetDevices(devices) != ssGood) return;
    // The names the TWAIN sources have: vendor and model, made unique.
    const std::vector<std::string> names = TTwainSaneManager::SourceNames(devices);
    for (size_t i = 0; i < devices.size(); ++i)
      Out.push_back(std::make_shared<TSaneScanner>(sane, devices[i], names[i]));
  }

private:
  std::function<std::shared_ptr<TSaneInterface>()> make_;
};

// One frame read to SANE's end of file: whole rows only, at most the lines
// the parameters announced.
int ReadFrame(TSaneInterface& sane, void* h, const TSaneParameters& p, std::vector<uint8_t>& data, size_t& rows) {
  data.clear();
  std::vector<uint8_t> buffer(kBandBytes);
  for (;;) {
    int32_t n = 0;
    const int st = sane.Read(h, buffer.data(), static_cast<int32_t>(buffer.size()), n);
    if (st == ssEOF) break;
    if (st != ssGood) return st;
    if (data.size() + static_cast<size_t>(n) > kMaxWiaPageBytes) return ssNoMem;
    data.insert(data.end(), buffer.data(), buffer.data() + n);
  }
  rows = data.size() / static_cast<size_t>(p.BytesPerLine);
  if (p.Lines >= 0) rows = std::min(rows, static_cast<size_t>(p.Lines));
  return ssGood;
}

// The rest of a frame that cannot be used, read and dropped: a scan is
// cancelled only after its data ended (some backends cannot stop a page
// midway safely).
int Drain(TSaneInterface& sane, void* h, int status) {
  std::vector<uint8_t> buffer(kBandBytes);
  for (size_t total = 0; total <= kMaxWiaPageBytes;) {
    int32_t n = 0;
    if (sane.Read(h, buffer.data(), static_cast<int32_t>(buffer.size()), n) != ssGood) break;
    total += static_cast<size_t>(n);
  }
  return status;
}

// Sample k of a row as 8 bits: 16-bit samples (the machine's byte order)
// keep their high byte; a set 1-bit sample is black in a gray frame and full
// intensity in a colour one.
uint8_t Sample(const uint8_t* row, size_t k, int depth, bool gray) {
  if (depth == 8) return row[k];
  if (depth == 16) {
    uint16_t v;
    std::memcpy(&v, row + 2 * k, 2);
    return static_cast<uint8_t>(v >> 8);
  }
  const bool set = (row[k >> 3] >> (7 - (k & 7))) & 1;
  return set != gray ? 255 : 0;
}

}  // namespace

int IEWiaReadSanePage(TSaneInterface& Sane, void* Handle, TWiaSanePage& Page) {
  Page = TWiaSanePage();
  int st = Sane.Start(Handle);
  if (st != ssGood) return st;
  TSaneParameters first;
  st = Sane.GetParameters(Handle, first);
  if (st != ssGood) return Drain(Sane, Handle, st);
  const bool threePass = first.Format >= sfRed && first.Format <= sfBlue;
  const int depth = first.Depth;
  const size_t spp = first.Format == sfRGB ? 3 : 1;  // samples per pixel of a frame
  if ((depth != 1 && depth != 8 && depth != 16) || first.PixelsPerLine <= 0 || first.BytesPerLine <= 0 ||
      first.Format < sfGray || first.Format > sfBlue)
    return Drain(Sane, Handle, ssInval);
  const size_t width = static_cast<size_t>(first.PixelsPerLine);
  if (static_cast<size_t>(first.BytesPerLine) < (width * spp * static_cast<size_t>(depth) + 7) / 8)
    return Drain(Sane, Handle, ssInval);
  const size_t bpl = static_cast<size_t>(first.BytesPerLine);

  std::vector<uint8_t> frames[3];
  size_t rows = 0;
  if (!threePass) {
    st = ReadFrame(Sane, Handle, first, frames[0], rows);
    if (st != ssGood) return st;
  } else {
    // Three frames, one per colour, each started by sane_start; the page has
    // the lines all three have.
    TSaneParameters p = first;
    bool seen[3] = {false, false, false};
    for (int f = 0; f < 3; ++f) {
      if (f > 0) {
        st = Sane.Start(Handle);
        if (st != ssGood) return st;
        st = Sane.GetParameters(Handle, p);
        if (st != ssGood) return Drain(Sane, Handle, st);
        if (p.BytesPerLine != first.BytesPerLine || p.PixelsPerLine != first.PixelsPerLine || p.Depth != depth)
          return Drain(Sane, Handle, ssInval);
      }
      const int plane = p.Format - sfRed;
      if (plane < 0 || plane > 2 || seen[plane]) return Drain(Sane, Handle, ssInval);
      seen[plane] = true;
      size_t n = 0;
      st = ReadFrame(Sane, Handle, p, frames[plane], n);
      if (st != ssGood) return st;
      rows = f == 0 ? n : std::min(rows, n);
      if (p.LastFrame && f < 2) return ssInval;
    }
  }
  if (rows == 0) return ssInval;

  Page.Width = first.PixelsPerLine;
  Page.Height = static_cast<int32_t>(rows);
  Page.Channels = first.Format == sfGray ? 1 : 3;
  if (first.Format == sfGray && depth == 1) {
    // Kept as bits, turned so that a set bit is white (palette entry 1).
    Page.Depth = 1;
    Page.Stride = (width + 7) / 8;
    Page.Data.assign(Page.Stride * rows, 0);
    for (size_t y = 0; y < rows; ++y)
      for (size_t i = 0; i < Page.Stride; ++i) Page.Data[y * Page.Stride + i] = static_cast<uint8_t>(~frames[0][y * bpl + i]);
    if (width % 8)
      for (size_t y = 0; y < rows; ++y) Page.Data[y * Page.Stride + Page.Stride - 1] &= static_cast<uint8_t>(0xFF00 >> (width % 8));
    return ssGood;
  }
  Page.Depth = 8;
  Page.Stride = width * static_cast<size_t>(Page.Channels);
  Page.Data.assign(Page.Stride * rows, 0);
  for (size_t y = 0; y < rows; ++y) {
    uint8_t* out = Page.Data.data() + y * Page.Stride;
    if (threePass) {
      for (size_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) out[x * 3 + c] = Sample(frames[c].data() + y * bpl, x, depth, false);
    } else {
      const uint8_t* row = frames[0].data() + y * bpl;
      for (size_t k = 0; k < Page.Stride; ++k) out[k] = Sample(row, k, depth, first.Format == sfGray);
    }
  }
  return ssGood;
}

std::vector<uint8_t> IEWiaPageToDIB(const TWiaSanePage& Page, double DpiX, double DpiY, bool FileHeader,
                                    size_t& HeaderBytes) {
  HeaderBytes = 0;
  const bool rgb = Page.Channels == 3;
  const int bits = rgb ? 24 : Page.Depth;
  if (Page.Width <= 0 || Page.Height <= 0 || (!rgb && bits != 1 && bits != 8) || (rgb && Page.Depth != 8))
    return {};
  const size_t width = static_cast<size_t>(Page.Width), height = static_cast<size_t>(Page.Height);
  const size_t used = (width * static_cast<size_t>(bits) + 7) / 8;
  if (Page.Stride < used || Page.Data.size() < Page.Stride * height) return {};
  const size_t stride = (width * static_cast<size_t>(bits) + 31) / 32 * 4;
  const size_t colours = rgb ? 0 : (bits == 1 ? 2 : 256);
  const size_t fileHeader = FileHeader ? 14 : 0;
  HeaderBytes = fileHeader + 40 + 4 * colours;
  if (stride * height > kMaxWiaPageBytes) return {};
  std::vector<uint8_t> out(HeaderBytes + stride * height, 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  auto ppm = [](double dpi) {
    const double v = std::nearbyint(dpi / 0.0254);
    return v > 0 && v < 2147483647.0 ? static_cast<uint32_t>(v) : 0u;
  };
  if (FileHeader) {
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<uint32_t>(out.size()));
    put32(10, static_cast<uint32_t>(HeaderBytes));
  }
  const size_t ih = fileHeader;
  put32(ih, 40);
  put32(ih + 4, static_cast<uint32_t>(width));
  put32(ih + 8, static_cast<uint32_t>(height));  // bottom-up
  put16(ih + 12, 1);
  put16(ih + 14, static_cast<uint16_t>(bits));
  put32(ih + 20, static_cast<uint32_t>(stride * height));
  put32(ih + 24, ppm(DpiX));
  put32(ih + 28, ppm(DpiY));
  put32(ih + 32, static_cast<uint32_t>(colours));
  for (size_t i = 0; i < colours; ++i) {
    const uint8_t g = static_cast<uint8_t>(colours == 2 ? i * 255 : i);
    uint8_t* q = out.data() + ih + 40 + 4 * i;
    q[0] = q[1] = q[2] = g;
  }
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* src = Page.Data.data() + y * Page.Stride;
    uint8_t* dst = out.data() + HeaderBytes + (height - 1 - y) * stride;
    if (rgb) {
      for (size_t x = 0; x < width; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    } else {
      std::memcpy(dst, src, used);
    }
  }
  return out;
}

std::shared_ptr<TWiaDeviceSource> IEWiaSaneScannerSource(std::shared_ptr<TSaneInterface> Sane) {
  // Each listing initialises the given interface anew (its Init is counted).
  return std::make_shared<TSaneScanners>([Sane] { return Sane; });
}

std::shared_ptr<TWiaDeviceSource> IEWiaDetectedScannerSource() {
  return std::make_shared<TSaneScanners>([] { return CreateLibSaneInterface(); });
}
