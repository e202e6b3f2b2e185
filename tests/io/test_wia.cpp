// Acquisition through the image-acquisition device manager: the data
// callback's pages and bands, the tables, a fake device behind the platform
// interface (scanner and camera), no service at all, SANE's `test` backend
// (scans checked against scanimage), and libgphoto2's directory camera over
// a folder of JPEGs.
#include "io/iewia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/ieplatformutils.h"
#include "core/ieprogress.h"
#include "core/ieutils.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "platform/base/threads.h"
#include "platform/devices/twainsane.h"
#include "platform/devices/wiadevmgr.h"
#include "platform/devices/wiasane.h"
#include "tests/common/require.h"
#include "tests/common/sanetest.h"
#include "tests/common/testutil.h"

namespace fs = std::filesystem;

namespace test_wia {

namespace {

// An image w x h with a colour per pixel, as BMP (file) bytes by our writer.
std::string MakeBMP(int w, int h, uint32_t seed, int dpi = 0) {
  // Rows are filled through GetScanline, so the pattern depends only on the size and the seed. Two
  // calls with the same arguments give the same pixels, which lets a test rebuild the page it
  // expects.
  TIEBitmap b;
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.GetScanline(y) + 3 * x;
      // The casts wrap modulo 256. One channel follows x, one follows y and one their product, so
      // a swapped axis or a shifted row shows up in a comparison. With seed 10, pixel (1,1) holds
      // 19, 47 and 11.
      p[0] = static_cast<uint8_t>(seed + x * 9);
      p[1] = static_cast<uint8_t>(seed * 3 + y * 17);
      p[2] = static_cast<uint8_t>(x * y + seed);
    }
  auto io = TVizidAdIO::CreateFromIEBitmap(&b);
  // With dpi 0 the writer keeps the resolution that the new object starts with; a value goes into
  // the parameters before saving because the BMP header is written from them.
  if (dpi) {
    io->Params().SetDpiX(dpi);
    io->Params().SetDpiY(dpi);
  }
  TMemoryStream s;
  io->SaveToStreamBMP(s);
  // The stream owns its memory and ends with this function, so the bytes are copied into the
  // string. The length is passed explicitly because BMP data contains zero bytes.
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// A JPEG with plenty of detail, so that cutting it short loses real picture data. JPEG is lossy,
// so the tests use these bytes only to see whether decoding succeeds and never compare pixels with
// the formulas below.
std::string MakeJPEG(int w, int h) {
  TIEBitmap b;
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.GetScanline(y) + 3 * x;
      p[0] = static_cast<uint8_t>(x * 37 + y * 11);
      p[1] = static_cast<uint8_t>((x ^ y) * 29);
      p[2] = static_cast<uint8_t>(x * y * 7);
    }
  auto io = TVizidAdIO::CreateFromIEBitmap(&b);
  TMemoryStream s;
  io->SaveToStreamJpeg(s);
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// The header that opens a transfer. A bufferSize of 0 announces no size, so the callback has only
// its own page limit to check bands against; a positive value also bounds every band's offset plus
// length.
TWiaDataCallbackHeader Header(const TWiaGUID& format, int32_t bufferSize = 0) {
  TWiaDataCallbackHeader h;
  h.lSize = sizeof(h);
  h.guidFormatID = format;
  h.lBufferSize = bufferSize;
  h.lPageCount = 1;
  return h;
}

// One piece of a page. The offset counts from the start of that page, not from the previous band,
// so the pieces can be sent in any order.
struct TBand {
  int32_t offset;
  std::string bytes;
};

// Bands of n bytes in order.
std::vector<TBand> Bands(const std::string& data, size_t n) {
  std::vector<TBand> out;
  // substr cuts the last band short by itself: 40 bytes in bands of 17 give offsets 0, 17 and 34
  // with 17, 17 and 6 bytes. Empty data gives no band. n must not be 0, or the loop would not
  // advance.
  for (size_t at = 0; at < data.size(); at += n) out.push_back({int32_t(at), data.substr(at, n)});
  return out;
}

// Sends every band even after one was refused and joins the answers with OR, so the result is 0
// only if all were accepted. The percentage is fixed at 50, which the test with a refusing
// progress function relies on.
int32_t Send(IWiaDataCallback& cb, const std::vector<TBand>& bands) {
  int32_t r = 0;
  for (const TBand& b : bands)
    r |= cb.BandedDataCallback(IT_MSG_DATA, 0, 50, b.offset, int32_t(b.bytes.size()), 0, 0,
                               reinterpret_cast<const uint8_t*>(b.bytes.data()));
  return r;
}

// The header travels as raw bytes through the same entry point as the data, with its size as the
// length. It has to come before the first band, since it tells the callback the format and the
// buffer size.
int32_t SendHeader(IWiaDataCallback& cb, const TWiaDataCallbackHeader& h) {
  return cb.BandedDataCallback(IT_MSG_DATA_HEADER, 0, 0, 0, sizeof(h), 0, 0, reinterpret_cast<const uint8_t*>(&h));
}

// Two bitmaps without any width count as different, so a page that was never delivered cannot
// match an equally empty expectation.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Width() == 0) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x)
      if (a.GetPixelAsRGB(x, y) != b.GetPixelAsRGB(x, y)) return false;
  return true;
}

// Expected pixels come from the file reader, so a transferred page is measured against what
// loading the same bytes directly gives.
void Decode(const std::string& bmp, TIEBitmap& out) {
  auto io = TVizidAdIO::CreateFromIEBitmap(&out);
  io->LoadFromBuffer(bmp.data(), int64_t(bmp.size()), 0);
}

// A TIEWia that sees only the given sources (no camera or scanner
// detection), or with Scanners the scanners of SANE's configuration too.
struct TSources {
  // Kept so that the destructor can take back exactly the sources this object registered; a source
  // left behind would appear in the device list of the next test.
  std::vector<std::shared_ptr<TWiaDeviceSource>> added;
  explicit TSources(bool Scanners = false) {
    // Both switches are global, not tied to a TIEWia, so this object must exist before the devices
    // are listed. The destructor sets both to true rather than to their earlier state, so two
    // overlapping objects would disturb each other.
    IEWiaSetCameraDetection(false);
    IEWiaSetScannerDetection(Scanners);
  }
  void Add(std::shared_ptr<TWiaDeviceSource> s) {
    // Registered before it is stored: the next line moves the pointer out of s, which is empty
    // afterwards.
    IEWiaAddDeviceSource(s);
    added.push_back(std::move(s));
  }
  ~TSources() {
    for (auto& s : added) IEWiaRemoveDeviceSource(s);
    IEWiaSetCameraDetection(true);
    IEWiaSetScannerDetection(true);
  }
};

// ---------------------------------------------------------------------------
// The data callback

struct TPageLog {
  // Collects what a TIEWia delivers. The lambdas hold this and the TIEWia holds pointers to
  // target, so the object has to stay where it was built.
  TIEBitmap target;
  std::vector<std::unique_ptr<TIEBitmap>> pages;
  TIOParamsVals record;
  // Declared last and therefore destroyed first, while the target and the record it points to
  // still exist.
  TIEWia wia{nullptr};
  TPageLog() {
    wia.TargetBitmap = &target;
    wia.PageCallback = [this](TIEBitmap* b, TIOParamsVals*& p) {
      pages.push_back(std::make_unique<TIEBitmap>());
      // Each page is copied, so that the first can still be compared after the second has arrived.
      pages.back()->Assign(b);
      // Handing out a pointer here makes the page's parameters land in record. There is a single
      // record for all pages, so after a transfer it describes the last one.
      p = &record;
    };
  }
  // Builds the callback under test with this log's TIEWia as its receiver: a finished page goes to
  // DeliverWiaBuffer, and a false from there becomes a cancel answer. The log must outlive the
  // returned object.
  TWiaDataCallBack Callback(TIEWiaProgressCallback progress = nullptr) {
    return TWiaDataCallBack(
        [this](const TWiaDataCallbackHeader& h, const uint8_t* b, int64_t n) { return wia.DeliverWiaBuffer(h, b, n); },
        std::move(progress));
  }
};

// Runs four combinations, file or memory bitmap with bands forwards or backwards. The two pages
// differ in size, so bytes left over from the first would spoil the second.
TEST(WiaDataCallback, TwoPagesDecodeOneAfterTheOtherInAnyBandOrder) {
  const std::string p1 = MakeBMP(7, 5, 10), p2 = MakeBMP(12, 3, 99);
  TIEBitmap e1, e2;
  Decode(p1, e1);
  Decode(p2, e2);
  for (bool reversed : {false, true}) {
    for (bool memory : {false, true}) {
      SCOPED_TRACE(std::string(reversed ? "reversed" : "in order") + (memory ? " memory" : " file"));
      TPageLog log;
      TWiaDataCallBack cb = log.Callback();
      // A BMP file begins with a 14-byte file header that a memory bitmap does not have; dropping
      // it turns the same page into the other format, so one expectation serves both.
      const std::string a = memory ? p1.substr(14) : p1, b = memory ? p2.substr(14) : p2;
      EXPECT_EQ(SendHeader(cb, Header(memory ? WiaImgFmt_MEMORYBMP : WiaImgFmt_BMP)), 0);
      // Band sizes of 17 and 23 cut through headers and pixel rows alike, so nothing can depend on
      // a band starting at a convenient place.
      std::vector<TBand> ba = Bands(a, 17), bb = Bands(b, 23);
      if (reversed) {
        // Reversed, the short last band arrives first, so the page must be put together by offset
        // and its length taken from the furthest end seen.
        std::reverse(ba.begin(), ba.end());
        std::reverse(bb.begin(), bb.end());
      }
      EXPECT_EQ(Send(cb, ba), 0);
      // This message closes the first page and the next offsets start at 0 again. No new header is
      // sent, so the format stays in force for the second page; the termination message closes
      // that one.
      EXPECT_EQ(cb.BandedDataCallback(IT_MSG_NEW_PAGE, 0, 50, 0, 0, 0, 0, nullptr), 0);
      EXPECT_EQ(Send(cb, bb), 0);
      EXPECT_EQ(cb.BandedDataCallback(IT_MSG_TERMINATION, 0, 100, 0, 0, 0, 0, nullptr), 0);
      ASSERT_EQ(log.pages.size(), 2u);
      EXPECT_TRUE(SamePixels(*log.pages[0], e1));
      EXPECT_TRUE(SamePixels(*log.pages[1], e2));
      EXPECT_TRUE(SamePixels(log.target, e2));
      // The record was filled twice; 12 is the width of the second page.
      EXPECT_EQ(log.record.Width, 12);
    }
  }
}

TEST(WiaDataCallback, BadBandsAndFailedPagesAnswerCancel) {
  const std::string page = MakeBMP(4, 4, 1);
  {
    // Past the header's buffer size: cancel, and no large allocation.
    TPageLog log;
    TWiaDataCallBack cb = log.Callback();
    SendHeader(cb, Header(WiaImgFmt_BMP, int32_t(page.size())));
    // The end, 0x7ffffff0 + 8 = 0x7ffffff8, still fits in 32 bits, so the band has to be refused
    // for its position and not because a sum overflowed.
    EXPECT_EQ(cb.BandedDataCallback(IT_MSG_DATA, 0, 0, 0x7ffffff0, 8, 0, 0,
                                    reinterpret_cast<const uint8_t*>(page.data())),
              1);
    // Starts inside the page but ends 2 bytes past the announced size, so checking the offset
    // alone is not enough.
    EXPECT_EQ(cb.BandedDataCallback(IT_MSG_DATA, 0, 0, int32_t(page.size()) - 2, 4, 0, 0,
                                    reinterpret_cast<const uint8_t*>(page.data())),
              1);
    // The end of this band is -4 + 4 = 0, which lies within any limit, so a negative offset needs
    // a check of its own.
    EXPECT_EQ(cb.BandedDataCallback(IT_MSG_DATA, 0, 0, -4, 4, 0, 0, reinterpret_cast<const uint8_t*>(page.data())), 1);
  }
  {
    // Without a buffer size, the page limit still holds.
    TPageLog log;
    TWiaDataCallBack cb = log.Callback();
    SendHeader(cb, Header(WiaImgFmt_BMP));
    EXPECT_EQ(cb.BandedDataCallback(IT_MSG_DATA, 0, 0, 0x7ffffff0, 8, 0, 0,
                                    reinterpret_cast<const uint8_t*>(page.data())),
              1);
  }
  {
    // A page that does not decode answers 1 whatever progress says; the
    // target stays as it was.
    TPageLog log;
    log.target.Allocate(2, 2, ie24RGB);
    TWiaDataCallBack cb = log.Callback([](int32_t) { return true; });
    SendHeader(cb, Header(WiaImgFmt_BMP));
    // Half a file is still a series of valid bands; that the page is incomplete can only come out
    // when the termination message has it decoded.
    Send(cb, Bands(page.substr(0, page.size() / 2), 10));
    EXPECT_EQ(cb.BandedDataCallback(IT_MSG_TERMINATION, 0, 100, 0, 0, 0, 0, nullptr), 1);
    EXPECT_TRUE(log.pages.empty());
    EXPECT_EQ(log.target.Width(), 2);
  }
  {
    // Progress answering false stops the transfer.
    TPageLog log;
    // The header is sent with 0 percent, so progress answers true and the transfer starts. Send
    // reports 50 percent, and since 50 < 50 is false the first band is answered with 1.
    TWiaDataCallBack cb = log.Callback([](int32_t per) { return per < 50; });
    EXPECT_EQ(SendHeader(cb, Header(WiaImgFmt_BMP)), 0);
    EXPECT_EQ(Send(cb, Bands(page, 1000)), 1);
  }
}

// Feeds shortened pages straight to DeliverWiaBuffer, without the callback. Every cut must answer
// false and report no page, because a partly filled picture would otherwise pass for a good scan.
TEST(WiaDataCallback, PrefixesOfABitmapAndAJPEGNeverDecode) {
  for (const std::string& page : {MakeBMP(9, 7, 3), MakeJPEG(48, 32)}) {
    // A JPEG stream starts with the byte 0xFF, a BMP file with the letter B. Both sides of the
    // comparison are char, so it holds whether char is signed or not.
    const bool jpeg = page[0] == '\xff';
    // For the BMP, 14 bytes are just its file header, and 40 bytes end inside the info header that
    // follows it. The two fractions cut into the picture data, where the headers are complete and
    // only pixels are lacking.
    for (size_t n : {size_t(0), size_t(1), size_t(14), size_t(40), page.size() / 2, page.size() * 3 / 4}) {
      SCOPED_TRACE(std::to_string(n) + (jpeg ? " jpeg" : " bmp"));
      TPageLog log;
      const TWiaDataCallbackHeader h = Header(jpeg ? WiaImgFmt_JPEG : WiaImgFmt_BMP);
      EXPECT_FALSE(log.wia.DeliverWiaBuffer(h, reinterpret_cast<const uint8_t*>(page.data()), int64_t(n)));
      EXPECT_TRUE(log.pages.empty());
    }
    // The counterpart to the cuts: the same bytes at full length must decode, otherwise the
    // refusals above would prove nothing.
    TPageLog whole;
    EXPECT_TRUE(whole.wia.DeliverWiaBuffer(Header(jpeg ? WiaImgFmt_JPEG : WiaImgFmt_BMP),
                                           reinterpret_cast<const uint8_t*>(page.data()), int64_t(page.size())));
  }
}

// ---------------------------------------------------------------------------
// Tables

TEST(WiaTables, ItemTypesDeviceKindsAndPropertyTexts) {
  // Each row pairs a flag word with the elements expected in the set. Among these rows the low
  // flags map bit n to element n + 1, while bit 31 maps to 19. Element 20 accompanies every
  // non-empty result, and 0x40000 gives the empty set.
  struct {
    int32_t flags;
    std::vector<uint32_t> elements;
  } types[] = {
      {1, {1, 20}},  {2, {2, 20}},          {4, {3, 20}}, {8, {4, 20}}, {int32_t(0x80000000u), {19, 20}},
      {0x40000, {}}, {1 | 4 | 8, {1, 3, 4, 20}}, {0, {}},  {0x20000, {18, 20}},
  };
  for (const auto& t : types) {
    TIEWiaItemTypeSet expect = 0;
    // An element is its bit number in the set. The row 1 | 4 | 8 expects elements 1, 3, 4 and 20,
    // which is 0x2 + 0x8 + 0x10 + 0x100000 = 0x10001A.
    for (uint32_t e : t.elements) expect |= 1u << e;
    EXPECT_EQ(WiaItemTypeToSet(t.flags), expect) << std::hex << t.flags;
  }
  // The device type sits in the high 16 bits. Types 1, 2 and 3 become kinds 0, 1 and 2; anything
  // else, here 4 and 0, falls back to kind 0.
  EXPECT_EQ(IEWiaDeviceKind(1 << 16), 0);
  EXPECT_EQ(IEWiaDeviceKind(2 << 16), 1);
  EXPECT_EQ(IEWiaDeviceKind(3 << 16), 2);
  EXPECT_EQ(IEWiaDeviceKind(4 << 16), 0);
  EXPECT_EQ(IEWiaDeviceKind(0), 0);
}

// ---------------------------------------------------------------------------
// A fake device behind the platform interface

struct TFakeState {
  // The state is shared between the test, the device and all its items. The test sets the
  // behaviour before the transfer and reads the counters and writes afterwards, without needing
  // access to the items themselves.
  std::vector<std::string> pages;  // delivered in one transfer
  TWiaGUID format = WiaImgFmt_MEMORYBMP;
  bool acceptMultiPage = false;
  bool canCapture = false;
  // Holds every attempted write in order, including those that were then refused, so a test can
  // follow a fall-back from one value to the next.
  std::vector<std::pair<uint32_t, TWiaPropValue>> writes;
  int captures = 0, deletes = 0;
  int32_t type = StiDeviceTypeScanner << 16;
  std::string id = "fake:0";
};

// Item and data transfer in one object. It has to be created through make_shared, because
// DataTransfer calls shared_from_this, which needs an owning shared pointer to exist already.
class TFakeItem : public IWiaItem, public IWiaDataTransfer, public std::enable_shared_from_this<TFakeItem> {
public:
  TFakeItem(std::shared_ptr<TFakeState> s, int32_t type, TWiaEventSink events, int pages = 0)
      : s_(std::move(s)), type_(type), events_(std::move(events)) {
    // The children are built with the default of 0 pages, so the tree is one level deep and the
    // constructor does not recurse further. They share the state and the event sink of their
    // parent.
    for (int i = 0; i < pages; ++i)
      children_.push_back(std::make_shared<TFakeItem>(s_, WiaItemTypeImage | WiaItemTypeFile, events_));
  }
  bool GetItemType(int32_t& t) override {
    t = type_;
    return true;
  }
  bool EnumChildItems(std::vector<std::shared_ptr<IWiaItem>>& c) override {
    c.assign(children_.begin(), children_.end());
    return true;
  }
  bool DeviceCommand(const TWiaGUID& cmd, std::shared_ptr<IWiaItem>& item) override {
    // Cleared first and left null even after a successful capture, so the caller has to find the
    // new picture through the event or by listing the children again.
    item.reset();
    if (cmd == WIA_CMD_SYNCHRONIZE) return true;
    if (cmd != WIA_CMD_TAKE_PICTURE || !s_->canCapture) return false;
    ++s_->captures;
    // The child is added before the event is sent, so a listener that reads the tree during the
    // event already finds the new item.
    children_.push_back(std::make_shared<TFakeItem>(s_, WiaItemTypeImage | WiaItemTypeFile, events_));
    if (events_) events_(WIA_EVENT_ITEM_CREATED, "new");
    return true;
  }
  bool DeleteItem() override {
    // Only counts; the child stays in its parent's list, so a listing after a delete still shows
    // it.
    ++s_->deletes;
    return true;
  }
  bool WriteProperty(uint32_t id, const TWiaPropValue& v) override {
    // Recorded before the decision, so a refused value also appears in writes. The single-page
    // value is always accepted, 512 only with acceptMultiPage; other properties accept whatever
    // they are given.
    s_->writes.push_back({id, v});
    if (id == WIA_IPA_TYMED) return v.IntValue == TYMED_CALLBACK || (s_->acceptMultiPage && v.IntValue == 512);
    return true;
  }
  bool ReadProperty(uint32_t, TWiaPropValue&) override { return false; }
  std::shared_ptr<IWiaDataTransfer> DataTransfer() override {
    // Only image items carry data; the root is a folder and answers null.
    if (!(type_ & WiaItemTypeImage)) return nullptr;
    // The aliasing constructor returns a pointer to the transfer interface that shares ownership
    // with the item, so the item lives as long as its transfer is in use.
    return std::shared_ptr<IWiaDataTransfer>(shared_from_this(), static_cast<IWiaDataTransfer*>(this));
  }
  bool idtGetBandedData(const TWiaDataTransferInfo& info, IWiaDataCallback& cb) override {
    // The caller must have filled in the structure's size; a missing or different value fails
    // before anything is sent.
    if (info.ulSize != 28) return false;
    if (SendHeader(cb, Header(s_->format)) != 0) return false;
    // The new-page message goes between pages only, so two pages give header, bands, new page,
    // bands, termination. With no pages the header is followed directly by the termination. Any
    // answer other than 0 ends the transfer as failed.
    for (size_t p = 0; p < s_->pages.size(); ++p) {
      if (p > 0 && cb.BandedDataCallback(IT_MSG_NEW_PAGE, 0, 50, 0, 0, 0, 0, nullptr) != 0) return false;
      if (Send(cb, Bands(s_->pages[p], 100)) != 0) return false;
    }
    return cb.BandedDataCallback(IT_MSG_TERMINATION, 0, 100, 0, 0, 0, 0, nullptr) == 0;
  }

private:
  std::shared_ptr<TFakeState> s_;
  int32_t type_;
  TWiaEventSink events_;
  std::vector<std::shared_ptr<IWiaItem>> children_;
};

class TFakeDevice : public TWiaDevice {
public:
  explicit TFakeDevice(std::shared_ptr<TFakeState> s, int images) : s_(std::move(s)), images_(images) {}
  TWiaPropertySet Properties() override {
    TWiaPropertySet p;
    p[WIA_DIP_DEV_ID] = TWiaPropValue::FromString(s_->id);
    p[WIA_DIP_DEV_NAME] = TWiaPropValue::FromString("Fake " + s_->id);
    p[WIA_DIP_DEV_TYPE] = TWiaPropValue::FromInt(s_->type);
    // The texts are derived from the property numbers, so a value read from the wrong property is
    // noticed: the driver version is x15, the port x6, the server x8 and the vendor x3.
    for (uint32_t id : {WIA_DIP_DRIVER_VERSION, WIA_DIP_PORT_NAME, WIA_DIP_SERVER_NAME, WIA_DIP_VEND_DESC})
      p[id] = TWiaPropValue::FromString("x" + std::to_string(id));
    return p;
  }
  std::shared_ptr<IWiaItem> CreateRoot(TWiaEventSink events) override {
    // The root has no image flag, so a transfer has to go down to one of its images_ children.
    // Each call builds a new tree over the same state.
    return std::make_shared<TFakeItem>(s_, WiaItemTypeRoot | WiaItemTypeFolder, std::move(events), images_);
  }

private:
  std::shared_ptr<TFakeState> s_;
  int images_;
};

class TFakeSource : public TWiaDeviceSource {
public:
  explicit TFakeSource(std::shared_ptr<TWiaDevice> d) : d_(std::move(d)) {}
  void Devices(std::vector<std::shared_ptr<TWiaDevice>>& out) override { out.push_back(d_); }

private:
  std::shared_ptr<TWiaDevice> d_;
};

struct TFakeOwner {
  TSources sources;
  void Add(std::shared_ptr<TFakeState> s, int images = 1) {
    // One source per device, so a test that adds several devices also checks that the sources are
    // merged in the order they were added.
    sources.Add(std::make_shared<TFakeSource>(std::make_shared<TFakeDevice>(std::move(s), images)));
  }
};

TEST(WiaNoService, NothingListedAndEveryStepFails) {
  // SANE without a backend, and no camera.
  TSaneTestConfig noScanner(0);
  TSources none(true);
  TIEWia wia(nullptr);
  wia.FillDeviceList();
  EXPECT_TRUE(wia.DeviceList().empty());
  EXPECT_EQ(wia.GetDeviceInfo(0), nullptr);
  EXPECT_FALSE(wia.ConnectTo(0));
  TIEBitmap target;
  target.Allocate(3, 3, ie24RGB);
  // The target is given a size beforehand, so that it can be seen to survive the failed transfer
  // untouched.
  wia.TargetBitmap = &target;
  EXPECT_FALSE(wia.Transfer(nullptr, false));
  EXPECT_EQ(target.Width(), 3);

  TIEBitmap image;
  image.Allocate(5, 4, ie24RGB);
  image.Fill(0x123456);
  auto io = TVizidAdIO::CreateFromIEBitmap(&image);
  int finishes = 0;
  // The finish event is expected exactly once even when Acquire fails, so code that waits for it
  // is not left hanging; Aborting then tells failure from success.
  io->OnFinishWork = [&](TObject*) { ++finishes; };
  EXPECT_FALSE(io->Acquire(1));
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(image.Width(), 5);
  EXPECT_EQ(image.GetPixelAsRGB(2, 2), image.GetPixelAsRGB(0, 0));
}

TEST(WiaFakeDevice, KindsAndPropertiesAreListed) {
  TFakeOwner owner;
  const int32_t kinds[] = {1, 2, 3, 4, 0};
  for (int i = 0; i < 5; ++i) {
    auto s = std::make_shared<TFakeState>();
    // The shift binds tighter than the OR, so the type goes into the high word and 7 into the low
    // one, 2 giving 0x20007. The low word must have no influence on the kind.
    s->type = kinds[i] << 16 | 7;
    s->id = "fake:" + std::to_string(i);
    owner.Add(s);
  }
  TIEWia wia(nullptr);
  // Asks for the last device without calling FillDeviceList first, so GetDeviceInfo has to fill
  // the list itself. The assertion guards the loop below, which uses the pointers without checking
  // them.
  ASSERT_EQ(wia.GetDeviceInfo(4) != nullptr, true);
  const uint8_t expect[] = {0, 1, 2, 0, 0};
  for (int i = 0; i < 5; ++i) {
    TIEWiaDeviceInfo* d = wia.GetDeviceInfo(i);
    EXPECT_EQ(d->DeviceKind, expect[i]) << i;
    EXPECT_EQ(d->DeviceId, "fake:" + std::to_string(i));
    EXPECT_EQ(d->DeviceName, "Fake fake:" + std::to_string(i));
    EXPECT_EQ(d->DriverVersion, "x15");
    EXPECT_EQ(d->PortName, "x6");
    EXPECT_EQ(d->ServerName, "x8");
    EXPECT_EQ(d->VendorDescription, "x3");
  }
  // A scanner keeps CaptureFirst; a camera clears it.
  EXPECT_TRUE(wia.ConnectTo(0));
  EXPECT_TRUE(wia.CaptureFirst);
  EXPECT_TRUE(wia.ConnectTo(1));
  EXPECT_FALSE(wia.CaptureFirst);
  EXPECT_FALSE(wia.ConnectTo(5));
}

TEST(WiaFakeDevice, AcquireFillsTheImageAndItsRecord) {
  TFakeOwner owner;
  auto s = std::make_shared<TFakeState>();
  // A BMP file keeps its resolution in pixels per metre. 300 dpi is stored as 11811, which
  // converts back to 299.9994, so the reader has to round to arrive at 300 again.
  const std::string page = MakeBMP(9, 6, 42, 300);
  // The fake announces a memory bitmap by default, hence the page without its 14-byte file header.
  // The complete file stays in page for decoding the expected picture.
  s->pages = {page.substr(14)};
  owner.Add(s);
  TIEBitmap image;
  auto io = TVizidAdIO::CreateFromIEBitmap(&image);
  int finishes = 0;
  io->OnFinishWork = [&](TObject*) { ++finishes; };
  ASSERT_TRUE(io->Acquire(1));
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(finishes, 1);
  TIEBitmap expect;
  Decode(page, expect);
  EXPECT_TRUE(SamePixels(image, expect));
  EXPECT_EQ(io->Params().Width, 9);
  EXPECT_EQ(io->Params().Height, 6);
  EXPECT_EQ(io->Params().DpiX, 300);
  EXPECT_EQ(io->GetWiaObject()->ReceivedDpiX, 300);
  // Single page: TYMED 128 only.
  ASSERT_FALSE(s->writes.empty());
  // The transfer medium has to be the first property written.
  EXPECT_EQ(s->writes[0].first, uint32_t(WIA_IPA_TYMED));
  EXPECT_EQ(s->writes[0].second.IntValue, 128);
}

TEST(WiaFakeDevice, FailedTransfersLeaveTheTarget) {
  struct TCase {
    const char* what;
    TWiaGUID format;
    std::vector<std::string> pages;
  };
  const std::string jpeg = MakeJPEG(16, 16);
  // The first page is a valid BMP announced under another format, so the announced format decides
  // and the content is not guessed. The last case ends the transfer without any band, which must
  // count as a failure too.
  const std::vector<TCase> cases = {
      {"unknown format", WiaImgFmt_TIFF, {MakeBMP(4, 4, 1)}},
      {"truncated JPEG", WiaImgFmt_JPEG, {jpeg.substr(0, jpeg.size() / 2)}},
      {"no page", WiaImgFmt_BMP, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TFakeOwner owner;
    auto s = std::make_shared<TFakeState>();
    s->format = c.format;
    s->pages = c.pages;
    owner.Add(s);
    TIEWia wia(nullptr);
    TIEBitmap target;
    target.Allocate(3, 2, ie24RGB);
    target.Fill(0x010203);
    wia.TargetBitmap = &target;
    EXPECT_FALSE(wia.Transfer(nullptr, false));
    EXPECT_EQ(target.Width(), 3);
    EXPECT_EQ(target.GetPixelAsRGB(1, 1), target.GetPixelAsRGB(0, 0));
  }
}

TEST(WiaFakeDevice, MultiPageFallsBackToSinglePageTymed) {
  for (bool feeder : {false, true}) {
    TFakeOwner owner;
    auto s = std::make_shared<TFakeState>();
    s->acceptMultiPage = feeder;
    // The fake delivers both pages whichever medium was accepted, so the two runs differ only in
    // the writes they leave behind. The widths 3 and 5 show that the target ends up with the last
    // page.
    s->pages = {MakeBMP(3, 3, 1).substr(14), MakeBMP(5, 2, 2).substr(14)};
    owner.Add(s);
    TIEWia wia(nullptr);
    TIEBitmap target;
    wia.TargetBitmap = &target;
    int pages = 0;
    wia.PageCallback = [&](TIEBitmap*, TIOParamsVals*&) { ++pages; };
    EXPECT_TRUE(wia.Transfer(nullptr, true));
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(target.Width(), 5);
    std::vector<int32_t> tymed;
    for (auto& w : s->writes)
      if (w.first == WIA_IPA_TYMED) tymed.push_back(w.second.IntValue);
    // A device that accepts 512 sees that one write. One that refuses it sees 512 first and then
    // 128, and the transfer goes on.
    EXPECT_EQ(tymed, (feeder ? std::vector<int32_t>{512} : std::vector<int32_t>{512, 128}));
  }
}

TEST(WiaFakeDevice, PropertyTextsThatLookLikeGuidsBecomeClassIds) {
  TFakeOwner owner;
  auto s = std::make_shared<TFakeState>();
  owner.Add(s);
  TIEWia wia(nullptr);
  const std::string guid = "{B96B3CAE-0728-11D3-9D7B-0000F81EF32E}";
  ASSERT_TRUE(wia.SetItemProperty(WIA_IPA_FORMAT, guid, nullptr));
  // The full text has 38 characters: 32 digits, 4 hyphens and 2 braces. Keeping 37 drops the
  // closing brace, so the text no longer has the form of a GUID and must be written as a plain
  // string.
  ASSERT_TRUE(wia.SetItemProperty(WIA_IPA_FORMAT, guid.substr(0, 37), nullptr));
  ASSERT_TRUE(wia.SetItemPropertyInt(4107, 7, nullptr));
  ASSERT_EQ(s->writes.size(), 3u);
  EXPECT_EQ(s->writes[0].second.Kind, TWiaPropValue::ClassId);
  EXPECT_TRUE(s->writes[0].second.Guid == WiaImgFmt_JPEG);
  EXPECT_EQ(s->writes[1].second.Kind, TWiaPropValue::String);
  EXPECT_EQ(s->writes[1].second.Text, guid.substr(0, 37));
  EXPECT_EQ(s->writes[2].second.Kind, TWiaPropValue::Int);
}

TEST(WiaFakeDevice, CameraCaptureTakesTheNewItemAndDeletesItWhenAsked) {
  TFakeOwner owner;
  auto s = std::make_shared<TFakeState>();
  s->type = StiDeviceTypeDigitalCamera << 16;
  s->canCapture = true;
  s->format = WiaImgFmt_BMP;
  s->pages = {MakeBMP(6, 6, 5)};
  owner.Add(s, 0);  // an empty card
  TIEWia wia(nullptr);
  int trees = 0;
  wia.OnTreeChanged = [&](TObject*) { ++trees; };
  ASSERT_TRUE(wia.ConnectTo(0));
  EXPECT_FALSE(wia.CaptureFirst);
  TIEBitmap target;
  wia.TargetBitmap = &target;
  EXPECT_FALSE(wia.Transfer(nullptr, false));  // nothing stored, no capture
  // Set after ConnectTo, because connecting to a camera clears CaptureFirst; set earlier, it would
  // be lost and no picture would be taken.
  wia.CaptureFirst = true;
  wia.DeleteCaptured = true;
  EXPECT_TRUE(wia.Transfer(nullptr, false));
  EXPECT_EQ(s->captures, 1);
  EXPECT_EQ(s->deletes, 1);
  // The fake sends a single event, the one for the created item, and 2 is the number expected for
  // it.
  EXPECT_EQ(wia.LastWiaEvent.load(), 2);
  EXPECT_EQ(target.Width(), 6);
  // The tree-changed event reaches the GUI thread.
  EXPECT_TRUE(IEWiaWaitFor([&] { return trees == 1; }, 5000));
}

TEST(WiaMIO, TheObjectIsMadeOnceWithTheComponentsProgress) {
  TVizidAdMIO mio;
  std::vector<int> progress;
  mio.OnProgress = [&](TObject*, int per) { progress.push_back(per); };
  TIEWia* wia = mio.GetWiaObject();
  ASSERT_NE(wia, nullptr);
  EXPECT_EQ(mio.GetWiaObject(), wia);
  ASSERT_TRUE(wia->ProgressCallback);
  EXPECT_TRUE(wia->ProgressCallback(30));
  // While aborting, the callback answers false but still passes the percentage on, which is why 40
  // appears in the list next to 30.
  mio.SetAborting(true);
  EXPECT_FALSE(wia->ProgressCallback(40));
  EXPECT_EQ(progress, (std::vector<int>{30, 40}));
}

// ---------------------------------------------------------------------------
// SANE's `test` backend

// A PNM file from scanimage (P4, P5 or P6; a 16-bit sample keeps its high
// byte; a set P4 bit is black) as 8-bit samples.
struct TPnm {
  // Samples are stored row by row without padding, with channels values per pixel: 3 for P6 and 1
  // for P4 and P5.
  int32_t w = 0, h = 0, channels = 0;
  std::vector<uint8_t> px;
};

bool ReadPnm(const std::string& bytes, TPnm& out) {
  size_t at = 0;
  // Each call continues at the shared position at, so the order of the calls is the order of the
  // header fields. At the end of the input it returns an empty string, which atoi turns into 0 and
  // the size check then rejects.
  auto token = [&]() -> std::string {
    // Loops because white space and comment lines may alternate; it leaves only when the next byte
    // is neither.
    for (;;) {
      while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
      if (at >= bytes.size() || bytes[at] != '#') break;
      while (at < bytes.size() && bytes[at] != '\n') ++at;
    }
    const size_t from = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    return bytes.substr(from, at - from);
  };
  const std::string magic = token();
  if (magic != "P4" && magic != "P5" && magic != "P6") return false;
  out.w = std::atoi(token().c_str());
  out.h = std::atoi(token().c_str());
  // P4 has no maximum value in its header; reading a token there would swallow the first samples.
  const int maxval = magic == "P4" ? 1 : std::atoi(token().c_str());
  // Exactly one byte is skipped. Skipping all white space would also remove leading samples that
  // happen to have the value of a space or a line feed.
  ++at;  // the one white-space byte before the samples
  if (out.w <= 0 || out.h <= 0 || maxval <= 0) return false;
  out.channels = magic == "P6" ? 3 : 1;
  const size_t n = size_t(out.w) * size_t(out.h) * size_t(out.channels);
  out.px.assign(n, 0);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (magic == "P4") {
    // P4 packs eight pixels into a byte, most significant bit first, and pads each row to a whole
    // byte: 157 pixels take (157 + 7) / 8 = 20 bytes. Pixel 10 of a row is byte 1, shifted right
    // by 5.
    const size_t stride = (size_t(out.w) + 7) / 8;
    if (bytes.size() < at + stride * size_t(out.h)) return false;
    for (size_t y = 0; y < size_t(out.h); ++y)
      for (size_t x = 0; x < size_t(out.w); ++x)
        out.px[y * size_t(out.w) + x] = (b[at + y * stride + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    return true;
  }
  const size_t bytesPerSample = maxval > 255 ? 2 : 1;
  // The length is checked before any sample is read, so a scan that broke off answers false
  // instead of reading past the end.
  if (bytes.size() < at + n * bytesPerSample) return false;
  // 16-bit samples are stored high byte first, so the byte at i * 2 is the high one. Values are
  // taken as they are, without scaling to the maximum.
  for (size_t i = 0; i < n; ++i) out.px[i] = b[at + i * bytesPerSample];
  return true;
}

// The largest difference of a sample between the bitmap and the PNM; -1
// when the sizes differ.
int WorstDifference(TIEBitmap& b, const TPnm& p) {
  // The -1 also fails the comparisons with 0 in the tests, so a wrong size cannot pass as a
  // perfect match.
  if (b.Width() != p.w || b.Height() != p.h) return -1;
  int worst = 0;
  for (int32_t y = 0; y < p.h; ++y)
    for (int32_t x = 0; x < p.w; ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      const uint8_t* q = p.px.data() + (size_t(y) * size_t(p.w) + size_t(x)) * size_t(p.channels);
      const int rgb[3] = {c.r, c.g, c.b};
      // A gray file has one sample per pixel, which is compared with red, green and blue alike; a
      // tint in the bitmap therefore counts as a difference.
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(rgb[k] - int(q[p.channels == 3 ? k : 0])));
    }
  return worst;
}

// The test scanner's shipped defaults (its test.conf): without them its
// resolution is the raw word 50, a 1x1 scan.
const std::string kTestDefaults = "resolution 50.0\n";

// What scanimage scans from test:0 with the same configuration.
bool ScanImage(const TSaneTestConfig& config, TPnm& out) {
  // The environment prefix gives the command the same configuration as this process. Error
  // messages are dropped; a failed scan leaves output that ReadPnm rejects.
  return ReadPnm(CaptureOutput(config.Env() + "scanimage -d test:0 --format=pnm 2>/dev/null"), out);
}

TEST(WiaSane, TwoTestScannersWithTheirSevenProperties) {
  TSaneTestConfig config(2);
  TSources scanners(true);
  TIEWia wia(nullptr);
  wia.FillDeviceList();
  ASSERT_EQ(wia.DeviceList().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    TIEWiaDeviceInfo* d = wia.GetDeviceInfo(i);
    EXPECT_EQ(d->DeviceId, "test:" + std::to_string(i));
    EXPECT_EQ(d->DeviceKind, 0);
    EXPECT_EQ(d->PortName, std::to_string(i));
    EXPECT_EQ(d->DriverVersion, "SANE test");
    EXPECT_EQ(d->ServerName, "local");
    EXPECT_EQ(d->VendorDescription, "Noname");
  }
  // Named as the TWAIN sources are: vendor and model, made unique.
  EXPECT_EQ(wia.GetDeviceInfo(0)->DeviceName, "Noname frontend-tester");
  EXPECT_EQ(wia.GetDeviceInfo(1)->DeviceName, "Noname frontend-tester (2)");
  // The seven properties as the manager gives them; the type's high word is 1.
  std::vector<TWiaPropertySet> sets;
  ASSERT_TRUE(wia.DeviceManager()->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, sets));
  ASSERT_EQ(sets.size(), 2u);
  for (uint32_t id : {WIA_DIP_DEV_ID, WIA_DIP_DEV_NAME, WIA_DIP_DEV_TYPE, WIA_DIP_DRIVER_VERSION, WIA_DIP_PORT_NAME,
                      WIA_DIP_SERVER_NAME, WIA_DIP_VEND_DESC})
    EXPECT_EQ(sets[1].count(id), 1u) << id;
  // The type is compared after shifting, since only the high word carries the kind of device.
  EXPECT_EQ(sets[1][WIA_DIP_DEV_TYPE].IntValue >> 16, StiDeviceTypeScanner);

  // A root folder with one image item; the scanner takes no picture.
  ASSERT_TRUE(wia.ConnectTo(1));
  EXPECT_TRUE(wia.CaptureFirst);
  TIEWiaItem* root = wia.RootItem();
  EXPECT_TRUE(IEWiaInSet(root->TypeSet, iewiaRoot));
  EXPECT_TRUE(IEWiaInSet(root->TypeSet, iewiaFolder));
  ASSERT_EQ(root->SubItems.size(), 1u);
  EXPECT_TRUE(IEWiaInSet(root->SubItems[0]->TypeSet, iewiaImage));
  // The folder itself has no data to transfer; that belongs to its image item. The capture below
  // must fail without handing out an item.
  EXPECT_EQ(root->ItemInterface->DataTransfer(), nullptr);
  std::shared_ptr<IWiaItem> made;
  EXPECT_FALSE(root->ItemInterface->DeviceCommand(WIA_CMD_TAKE_PICTURE, made));
  EXPECT_EQ(made, nullptr);
}

TEST(WiaSane, AcquireScansWhatScanimageScans) {
  if (ScanInChild()) return;  // the test backend can hang a process that scans
  if (!HaveTool("scanimage")) LUMARIS_MISSING() << "scanimage missing";
  TSaneTestConfig config(2, kTestDefaults);
  TPnm expect;
  ASSERT_TRUE(ScanImage(config, expect));
  TSources scanners(true);
  TIEBitmap image;
  // Starts at 2 x 2, so the size check in WorstDifference also proves that the scan replaced the
  // old picture.
  image.Allocate(2, 2, ie24RGB);
  auto io = TVizidAdIO::CreateFromIEBitmap(&image);
  int finishes = 0;
  io->OnFinishWork = [&](TObject*) { ++finishes; };
  // CaptureFirst stays set for a scanner: the refused picture changes nothing.
  ASSERT_TRUE(io->Acquire(1));
  EXPECT_EQ(finishes, 1);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(WorstDifference(image, expect), 0);
  EXPECT_EQ(io->Params().Width, expect.w);
  EXPECT_EQ(io->Params().Height, expect.h);
  EXPECT_EQ(io->Params().DpiX, 50);
  EXPECT_EQ(io->Params().DpiY, 50);
  EXPECT_EQ(io->GetWiaObject()->ReceivedDpiX, 50);
  EXPECT_EQ(io->GetWiaObject()->ReceivedDpiY, 50);
}

TEST(WiaSane, ModesDepthsAndFramesAsScanimageHasThem) {
  if (ScanInChild()) return;  // the test backend can hang a process that scans
  if (!HaveTool("scanimage")) LUMARIS_MISSING() << "scanimage missing";
  const struct {
    const char* what;
    const char* conf;  // test.conf lines
    int dpi;
  } cases[] = {
      {"colour", "mode Color\ntest-picture \"Color pattern\"\n", 50},
      {"gray 16 bits", "depth 16\ntest-picture \"Color pattern\"\nresolution 75.0\n", 75},
      {"colour 16 bits", "mode Color\ndepth 16\ntest-picture \"Color pattern\"\n", 50},
      {"line art", "depth 1\ntest-picture \"Grid\"\nbr_x 81.0\n", 50},
      {"three frames", "mode Color\nthree-pass true\nthree-pass-order GBR\ntest-picture \"Color pattern\"\n", 50},
      {"unknown length", "mode Color\nhand-scanner true\ntest-picture \"Color pattern\"\n", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lines of a case come after the defaults, so a later entry wins: the case with resolution
    // 75.0 overrides the 50.0 and expects 75 dpi.
    TSaneTestConfig config(1, kTestDefaults + c.conf);
    TPnm expect;
    ASSERT_TRUE(ScanImage(config, expect));
    TSources scanners(true);
    TIEWia wia(nullptr);
    TIEBitmap target;
    wia.TargetBitmap = &target;
    ASSERT_TRUE(wia.Transfer(nullptr, false));
    EXPECT_EQ(WorstDifference(target, expect), 0);
    EXPECT_EQ(wia.ReceivedDpiX, c.dpi);
  }
  // Colour line art (which scanimage does not write): a set bit is full
  // intensity there, while in gray line art it is black.
  for (const char* picture : {"Solid white", "Solid black"}) {
    for (const char* mode : {"Color", "Gray"}) {
      SCOPED_TRACE(std::string(mode) + " " + picture);
      TSaneTestConfig config(1, kTestDefaults + "depth 1\nmode " + mode + "\ntest-picture \"" + picture + "\"\n");
      TSources scanners(true);
      TIEWia wia(nullptr);
      TIEBitmap target;
      wia.TargetBitmap = &target;
      ASSERT_TRUE(wia.Transfer(nullptr, false));
      // Index 6 is the first letter after "Solid ", so w selects 255 and b selects 0 for both
      // modes.
      const uint8_t v = picture[6] == 'w' ? 255 : 0;
      TPnm solid;
      // The expected scan size with the default settings at 50 dpi. One channel is enough for a
      // solid picture, since WorstDifference compares it with all three colours.
      solid.w = 157;
      solid.h = 196;
      solid.channels = 1;
      solid.px.assign(157 * 196, v);
      EXPECT_EQ(WorstDifference(target, solid), 0);
    }
  }
}

TEST(WiaSane, FormatsAndTheMultiPageFallBackOnTheFlatbed) {
  if (ScanInChild()) return;  // the test backend can hang a process that scans
  TSaneTestConfig config(1, kTestDefaults + "mode Color\ntest-picture \"Color pattern\"\n");
  TSources scanners(true);
  TIEWia wia(nullptr);
  TempDir dir;
  // Keeps the bytes as they arrived, so the test can see which format was really delivered; the
  // decoded pictures are the same either way.
  wia.RawBufferFile = dir.File("raw");
  TIEBitmap first, second;
  int pages = 0;
  wia.PageCallback = [&](TIEBitmap*, TIOParamsVals*&) { ++pages; };
  // JPEG is refused: the scan comes as a memory bitmap.
  wia.RequestedFormat = 2;
  wia.TargetBitmap = &first;
  ASSERT_TRUE(wia.Transfer(nullptr, false));
  // A memory bitmap starts with its info header, whose first field is its own size, 40 or 0x28, in
  // little-endian order. The explicit length 4 is needed because the literal contains zero bytes.
  EXPECT_EQ(ReadFileBytes(dir.File("raw")).substr(0, 4), std::string("\x28\0\0\0", 4));
  // A BMP file when FORMAT asks.
  wia.RequestedFormat = 0;
  ASSERT_TRUE(wia.SetItemProperty(WIA_IPA_FORMAT, "{B96B3CAB-0728-11D3-9D7B-0000F81EF32E}", nullptr));
  wia.TargetBitmap = &second;
  ASSERT_TRUE(wia.Transfer(nullptr, false));
  EXPECT_EQ(ReadFileBytes(dir.File("raw")).substr(0, 2), "BM");
  EXPECT_TRUE(SamePixels(first, second));
  EXPECT_EQ(pages, 2);

  // Several pages only from a feeder: on the flatbed TYMED falls back to 128
  // and the one page arrives.
  TIEWiaItem* item = nullptr;
  // Passing false picks the first image item, true the last. The result points into the tree that
  // wia owns, so it is only good while that tree exists.
  ASSERT_TRUE(wia.ResolveImageItem(item, false));
  // Writing directly shows that the flatbed itself refuses the value; the transfer below then has
  // to meet the same refusal and recover from it.
  EXPECT_FALSE(item->ItemInterface->WriteProperty(WIA_IPA_TYMED, TWiaPropValue::FromInt(TYMED_MULTIPAGE_CALLBACK)));
  pages = 0;
  ASSERT_TRUE(wia.Transfer(nullptr, true));
  EXPECT_EQ(pages, 1);
  TWiaPropValue tymed;
  ASSERT_TRUE(item->ItemInterface->ReadProperty(WIA_IPA_TYMED, tymed));
  EXPECT_EQ(tymed.IntValue, TYMED_CALLBACK);
}

// libsane with the device's source set to its document feeder when opened.
class TFeederSane : public TSaneInterface {
public:
  int Init() override { return s_->Init(); }
  void Exit() override { s_->Exit(); }
  int GetDevices(std::vector<TSaneDeviceInfo>& d) override { return s_->GetDevices(d); }
  int Open(const std::string& name, void*& h) override {
    // A failed open is passed on at once, since the handle must not be used then.
    const int st = s_->Open(name, h);
    if (st != ssGood) return st;
    // Option 0 holds the number of options in SANE, so the search starts at 1. The source is found
    // by name because its position depends on the backend.
    for (int i = 1; i < s_->OptionCount(h); ++i) {
      TSaneOption o;
      if (!s_->GetOption(h, i, o) || o.Name != "source") continue;
      TSaneValue v;
      v.Text = "Automatic Document Feeder";
      int info = 0;
      s_->SetValue(h, i, v, info);
    }
    return st;
  }
  void Close(void* h) override { s_->Close(h); }
  int OptionCount(void* h) override { return s_->OptionCount(h); }
  bool GetOption(void* h, int i, TSaneOption& o) override { return s_->GetOption(h, i, o); }
  int GetValue(void* h, int i, TSaneValue& v) override { return s_->GetValue(h, i, v); }
  int SetValue(void* h, int i, const TSaneValue& v, int& info) override { return s_->SetValue(h, i, v, info); }
  int Start(void* h) override { return s_->Start(h); }
  int GetParameters(void* h, TSaneParameters& p) override { return s_->GetParameters(h, p); }
  int Read(void* h, uint8_t* b, int32_t n, int32_t& got) override { return s_->Read(h, b, n, got); }
  void Cancel(void* h) override { s_->Cancel(h); }

private:
  std::shared_ptr<TSaneInterface> s_ = CreateLibSaneInterface();
};

TEST(WiaSane, TheFeederGivesEveryPageWithTheMultiPageTymed) {
  if (ScanInChild()) return;  // the test backend can hang a process that scans
  TSaneTestConfig config(1, kTestDefaults + "test-picture \"Grid\"\n");
  // Detection stays off, so the only device listed is the one behind the feeder wrapper.
  TSources sources;
  sources.Add(IEWiaSaneScannerSource(std::make_shared<TFeederSane>()));
  TIEWia wia(nullptr);
  TIEBitmap target;
  wia.TargetBitmap = &target;
  std::vector<int32_t> heights;
  wia.PageCallback = [&](TIEBitmap* b, TIOParamsVals*&) { heights.push_back(b->Height()); };
  // The test scanner's feeder holds ten sheets.
  ASSERT_TRUE(wia.Transfer(nullptr, true));
  // Compares with ten copies of the first height, which checks the count and the equal size
  // together. With no page at all the expected list still has ten entries, so the test fails
  // without reading heights[0].
  EXPECT_EQ(heights, std::vector<int32_t>(10, heights.empty() ? 0 : heights[0]));
  EXPECT_GT(target.Width(), 0);
  TIEWiaItem* item = nullptr;
  ASSERT_TRUE(wia.ResolveImageItem(item, false));
  TWiaPropValue tymed;
  ASSERT_TRUE(item->ItemInterface->ReadProperty(WIA_IPA_TYMED, tymed));
  EXPECT_EQ(tymed.IntValue, TYMED_MULTIPAGE_CALLBACK);
}

// ---------------------------------------------------------------------------
// libgphoto2's directory camera

TEST(WiaDirectoryCamera, TreeTransferAndTheRefusedCapture) {
  if (!HaveTool("convert") || !HaveTool("exiftool")) LUMARIS_MISSING() << "convert or exiftool missing";
  TempDir dir;
  const std::string folder = dir.File("DCIM/100TEST");
  fs::create_directories(folder);
  const std::string first = folder + "/IMG_0001.JPG", second = folder + "/IMG_0002.JPG";
  // The commands are joined with &&, so a failure in any step gives a result other than 0. Only
  // the first picture gets a Make, and the sizes 24 x 16 and 10 x 30 tell the two apart.
  ASSERT_EQ(RunTool("convert -size 24x16 plasma:fractal -seed 2 -quality 95 " + ShellQuote(first) + " && convert "
                    "-size 10x30 gradient:yellow-navy " + ShellQuote(second) + " && exiftool -q -overwrite_original "
                    "-Make=LumarisTestCam " + ShellQuote(first)),
            0);
  TSources sources;
  // The camera's root is the temporary folder itself, so the tree shows DCIM, then 100TEST, then
  // the pictures. The folder is declared before the sources and so outlives them.
  sources.Add(IEWiaDirectoryCameraSource(dir.Path()));
  TIEBitmap image;
  auto io = TVizidAdIO::CreateFromIEBitmap(&image);
  // The object that Acquire uses internally, so the connection made here is the one the
  // acquisition works with.
  TIEWia* wia = io->GetWiaObject();
  TIEWiaDeviceInfo* info = wia->GetDeviceInfo(0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->DeviceKind, 1);
  ASSERT_TRUE(wia->ConnectTo(0));
  EXPECT_FALSE(wia->CaptureFirst);
  TIEWiaItem* root = wia->RootItem();
  ASSERT_EQ(root->SubItems.size(), 1u);
  TIEWiaItem* dcim = root->SubItems[0].get();
  EXPECT_TRUE(IEWiaInSet(dcim->TypeSet, iewiaFolder));
  ASSERT_EQ(dcim->SubItems.size(), 1u);
  TIEWiaItem* test = dcim->SubItems[0].get();
  ASSERT_EQ(test->SubItems.size(), 2u);
  for (auto& item : test->SubItems) EXPECT_TRUE(IEWiaInSet(item->TypeSet, iewiaImage));

  // The first picture, decoded as Pillow decodes it (within 1), with its Make.
  TempDir dbg;
  WriteFileBytes(dbg.File("d.log"), "");
  // The log covers just this acquisition, so that its text can explain a failure in the assertion
  // below.
  SetIEDebugLogFileName(dbg.File("d.log"));
  const bool acquired = io->Acquire(1);
  SetIEDebugLogFileName(std::string());
  ASSERT_TRUE(acquired) << ReadFileBytes(dbg.File("d.log"));
  ASSERT_EQ(image.Width(), 24);
  ASSERT_EQ(image.Height(), 16);
  EXPECT_EQ(io->Params().EXIF_Make, "LumarisTestCam");
  const std::string pil = CaptureOutput("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                                        "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" " +
                                        ShellQuote(first));
  // Raw RGB without row padding, 24 * 16 * 3 = 1152 bytes. Any other length means that the command
  // failed, and the loop below would read outside the string.
  ASSERT_EQ(pil.size(), size_t(24 * 16 * 3));
  int worst = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      const TRGB c = image.GetPixelAsRGB(x, y);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(pil.data()) + (y * 24 + x) * 3;
      worst = std::max({worst, std::abs(int(c.r) - p[0]), std::abs(int(c.g) - p[1]), std::abs(int(c.b) - p[2])});
    }
  EXPECT_LE(worst, 1);

  TIEWiaItem* last = nullptr;
  ASSERT_TRUE(wia->ResolveImageItem(last, true));
  // The last item in tree order is the second file, which the width of 10 confirms after the
  // transfer.
  EXPECT_EQ(last, test->SubItems[1].get());
  TIEBitmap second_;
  wia->TargetBitmap = &second_;
  EXPECT_TRUE(wia->Transfer(last, false));
  EXPECT_EQ(second_.Width(), 10);

  // Capture refused by the directory camera: no wait, and the first picture
  // still transfers.
  TempDir logDir;
  const std::string oldLog = IEDebugLogFileName();
  WriteFileBytes(logDir.File("debug.log"), "");  // the log is written only to a file that exists
  SetIEDebugLogFileName(logDir.File("debug.log"));
  // Set by hand, because connecting to the camera had cleared it.
  wia->CaptureFirst = true;
  TIEBitmap third;
  wia->TargetBitmap = &third;
  EXPECT_TRUE(wia->Transfer(nullptr, false));
  SetIEDebugLogFileName(oldLog);
  EXPECT_EQ(third.Width(), 24);
  // The log shows which path was taken, so the test needs no time measurement: the refusal must be
  // recorded and the waiting message must be absent.
  const std::string log = ReadFileBytes(logDir.File("debug.log"));
  EXPECT_NE(log.find("take picture refused, no wait"), std::string::npos) << log;
  EXPECT_EQ(log.find("waiting for the camera"), std::string::npos) << log;
}

}  // namespace

}  // namespace test_wia
