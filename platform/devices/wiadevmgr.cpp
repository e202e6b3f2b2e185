// The image-acquisition device manager over its device sources.
#include "platform/devices/wiadevmgr.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/base/threads.h"

// The cameras libgphoto2 detects (platform/devices/wiagphoto.cpp) and the
// scanners libsane lists (platform/devices/wiasane.cpp).
std::shared_ptr<TWiaDeviceSource> IEWiaDetectedCameraSource();
std::shared_ptr<TWiaDeviceSource> IEWiaDetectedScannerSource();

namespace {
constexpr TWiaGUID G(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                     uint8_t f, uint8_t g, uint8_t h) {
  return TWiaGUID{d1, d2, d3, {a, b, c, d, e, f, g, h}};
}
}  // namespace

// The initialisers are constant expressions, so these values are set before static constructors in
// other files could read them. A new constant here also needs its extern declaration in the
// header, which gives it external linkage.
const TWiaGUID CLSID_WiaDevMgr = G(0xA1F4E726, 0x8CF1, 0x11D1, 0xBF, 0x92, 0x00, 0x60, 0x08, 0x1E, 0xD8, 0x11);
const TWiaGUID IID_IWiaDevMgr = G(0x5EB2502A, 0x8CF1, 0x11D1, 0xBF, 0x92, 0x00, 0x60, 0x08, 0x1E, 0xD8, 0x11);
const TWiaGUID IID_IWiaPropertyStorage = G(0x98B5E8A0, 0x29CC, 0x491A, 0xAA, 0xC0, 0xE6, 0xDB, 0x4F, 0xDC, 0xCE, 0xB6);
const TWiaGUID IID_IWiaDataTransfer = G(0xA6CEF998, 0xA5B0, 0x11D2, 0xA0, 0x8F, 0x00, 0xC0, 0x4F, 0x72, 0xDC, 0x3C);
const TWiaGUID WIA_CMD_TAKE_PICTURE = G(0xAF933CAC, 0xACAD, 0x11D2, 0xA0, 0x93, 0x00, 0xC0, 0x4F, 0x72, 0xDC, 0x3C);
const TWiaGUID WIA_CMD_SYNCHRONIZE = G(0x9B26B7B2, 0xACAD, 0x11D2, 0xA0, 0x93, 0x00, 0xC0, 0x4F, 0x72, 0xDC, 0x3C);
const TWiaGUID WIA_EVENT_TREE_UPDATED = G(0xC9859B91, 0x4AB2, 0x4CD6, 0xA1, 0xFC, 0x58, 0x2E, 0xEC, 0x55, 0xE5, 0x85);
const TWiaGUID WIA_EVENT_ITEM_CREATED = G(0x4C8F4EF5, 0xE14F, 0x11D2, 0xB3, 0x26, 0x00, 0xC0, 0x4F, 0x68, 0xCE, 0x61);
const TWiaGUID WIA_EVENT_ITEM_DELETED = G(0x1D22A559, 0xE14F, 0x11D2, 0xB3, 0x26, 0x00, 0xC0, 0x4F, 0x68, 0xCE, 0x61);
const TWiaGUID WiaImgFmt_UNDEFINED = G(0xB96B3CA9, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TWiaGUID WiaImgFmt_MEMORYBMP = G(0xB96B3CAA, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TWiaGUID WiaImgFmt_BMP = G(0xB96B3CAB, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TWiaGUID WiaImgFmt_JPEG = G(0xB96B3CAE, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TWiaGUID WiaImgFmt_TIFF = G(0xB96B3CB1, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TWiaGUID WiaImgFmt_PNG = G(0xB96B3CAF, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);

bool operator==(const TWiaGUID& a, const TWiaGUID& b) {
  return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
}

TWiaPropValue TWiaPropValue::FromInt(int32_t v) {
  TWiaPropValue p;
  p.Kind = Int;
  p.IntValue = v;
  return p;
}
TWiaPropValue TWiaPropValue::FromString(const std::string& v) {
  TWiaPropValue p;
  p.Kind = String;
  p.Text = v;
  return p;
}
TWiaPropValue TWiaPropValue::FromGuid(const TWiaGUID& v) {
  TWiaPropValue p;
  p.Kind = ClassId;
  p.Guid = v;
  return p;
}

namespace {

// Guards the source list and both detection flags. It is held only to copy or change them, not
// while a source lists its devices.
std::mutex gDevMgrLock;
std::vector<std::shared_ptr<TWiaDeviceSource>> gSources;
bool gDetectCameras = true;
bool gDetectScanners = true;

// Wakes the waiters of IEWiaWaitFor after each event.
std::mutex gWaitLock;
std::condition_variable gWaitWake;
uint64_t gEventCount = 0;

void WakeWaiters() {
  {
    std::lock_guard<std::mutex> g(gWaitLock);
    ++gEventCount;
  }
  gWaitWake.notify_all();
}

// The event registrations of one manager, shared with the sinks of the
// devices it created (which may outlive it).
class TRegistry {
public:
  struct TEntry {
    uint64_t Id;
    TWiaGUID Event;
    std::string DeviceID;  // empty: every device
    std::shared_ptr<IWiaEventCallback> Callback;
  };
  uint64_t Add(const TWiaGUID& event, const std::string& device, std::shared_ptr<IWiaEventCallback> cb) {
    std::lock_guard<std::mutex> g(lock_);
    entries_.push_back(TEntry{++last_, event, device, std::move(cb)});
    return last_;
  }
  void Remove(uint64_t id) {
    std::shared_ptr<IWiaEventCallback> gone;  // released outside the lock
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->Id == id) {
        gone = std::move(it->Callback);
        entries_.erase(it);
        break;
      }
  }
  // Under the lock, so that a registration released meanwhile is never
  // called after its release returned.
  void Raise(const TWiaGUID& event, const std::string& device, const std::string& name, const std::string& desc,
             uint32_t type) {
    {
      // Callbacks run with lock_ held and the mutex is not recursive, so a callback must not
      // register on the same manager, release one of its registrations or raise another event
      // through it.
      std::lock_guard<std::mutex> g(lock_);
      for (TEntry& e : entries_) {
        if (e.Event != event || (!e.DeviceID.empty() && e.DeviceID != device)) continue;
        uint32_t eventType = 1;
        e.Callback->ImageEventCallback(event, std::string(), device, desc, type, name, &eventType, 0);
      }
    }
    // Comes after the callbacks, so that a woken waiter's Done can see what they changed. It runs
    // even when no entry matched.
    WakeWaiters();
  }

private:
  std::mutex lock_;
  std::vector<TEntry> entries_;
  uint64_t last_ = 0;
};

std::string TextOf(const TWiaPropertySet& set, uint32_t id) {
  auto it = set.find(id);
  return it != set.end() && it->second.Kind == TWiaPropValue::String ? it->second.Text : std::string();
}

// devices_ is the list of the last refresh and has no lock, so calls that enumerate or create on
// one manager must not overlap. Events go through the registry, which has its own lock.
class TDevMgr : public IWiaDevMgr {
public:
  bool EnumDeviceInfo(int32_t Flag, std::vector<TWiaPropertySet>& Devices) override {
    Devices.clear();
    Refresh();
    for (auto& d : devices_) Devices.push_back(d->Properties());
    return true;
  }

  bool CreateDevice(const std::string& DeviceID, std::shared_ptr<IWiaItem>& Root) override {
    Root.reset();
    // A filled list is searched as it stands, so a device that appeared since the last enumeration
    // is found only after EnumDeviceInfo runs again.
    if (devices_.empty()) Refresh();
    for (auto& d : devices_) {
      const TWiaPropertySet props = d->Properties();
      if (TextOf(props, WIA_DIP_DEV_ID) != DeviceID) continue;
      // Weak, because a device may keep the sink longer than the manager lives; from then on its
      // events reach no callback and wake no waiter.
      std::weak_ptr<TRegistry> registry = registry_;
      const std::string desc = TextOf(props, WIA_DIP_DEV_NAME);
      auto type = props.find(WIA_DIP_DEV_TYPE);
      const uint32_t devType = type != props.end() ? static_cast<uint32_t>(type->second.IntValue) : 0;
      Root = d->CreateRoot([registry, DeviceID, desc, devType](const TWiaGUID& event, const std::string& name) {
        if (auto r = registry.lock()) r->Raise(event, DeviceID, name, desc, devType);
      });
      return Root != nullptr;
    }
    return false;
  }

  bool RegisterEventCallbackInterface(int32_t, const std::string& DeviceID, const TWiaGUID& Event,
                                      std::shared_ptr<IWiaEventCallback> Callback,
                                      std::shared_ptr<void>& EventObject) override {
    if (!Callback) return false;
    const uint64_t id = registry_->Add(Event, DeviceID, std::move(Callback));
    std::weak_ptr<TRegistry> registry = registry_;
    // The pointer is null, yet shared_ptr still runs the deleter when the last copy goes, and that
    // ends the registration. EventObject therefore compares equal to null even on success: callers
    // must go by the returned bool and keep the object.
    EventObject = std::shared_ptr<void>(nullptr, [registry, id](void*) {
      if (auto r = registry.lock()) r->Remove(id);
    });
    return true;
  }

private:
  void Refresh() {
    std::vector<std::shared_ptr<TWiaDeviceSource>> sources;
    bool cameras, scanners;
    {
      // Copied under the lock, so the sources below run without it and may themselves add or
      // remove sources. The flags are read on each refresh, so a change also reaches managers that
      // already exist.
      std::lock_guard<std::mutex> g(gDevMgrLock);
      sources = gSources;
      cameras = gDetectCameras;
      scanners = gDetectScanners;
    }
    // Both inserts go to the front, so the scanners, inserted last, end up ahead of the cameras,
    // and the added sources follow in the order they were added.
    if (cameras) sources.insert(sources.begin(), IEWiaDetectedCameraSource());
    if (scanners) sources.insert(sources.begin(), IEWiaDetectedScannerSource());
    devices_.clear();
    for (auto& s : sources)
      if (s) s->Devices(devices_);
  }

  std::shared_ptr<TRegistry> registry_ = std::make_shared<TRegistry>();
  std::vector<std::shared_ptr<TWiaDevice>> devices_;
};

}  // namespace

std::shared_ptr<IWiaDevMgr> IECreateWiaDevMgr() { return std::make_shared<TDevMgr>(); }

void IEWiaAddDeviceSource(const std::shared_ptr<TWiaDeviceSource>& Source) {
  std::lock_guard<std::mutex> g(gDevMgrLock);
  gSources.push_back(Source);
}

void IEWiaRemoveDeviceSource(const std::shared_ptr<TWiaDeviceSource>& Source) {
  std::lock_guard<std::mutex> g(gDevMgrLock);
  // Drops each copy of a source that was added twice; an unknown one changes nothing. Devices a
  // manager has already listed stay until its next refresh.
  gSources.erase(std::remove(gSources.begin(), gSources.end(), Source), gSources.end());
}

void IEWiaSetCameraDetection(bool Enabled) {
  std::lock_guard<std::mutex> g(gDevMgrLock);
  gDetectCameras = Enabled;
}

void IEWiaSetScannerDetection(bool Enabled) {
  std::lock_guard<std::mutex> g(gDevMgrLock);
  gDetectScanners = Enabled;
}

bool IEWiaSendHeader(IWiaDataCallback& Callback, const TWiaGUID& Format, int32_t BufferSize, int32_t PageCount) {
  // Lives on this stack frame, so a callback that needs the header later must copy it.
  TWiaDataCallbackHeader header;
  header.lSize = sizeof(header);
  header.guidFormatID = Format;
  header.lBufferSize = BufferSize;
  header.lPageCount = PageCount;
  return Callback.BandedDataCallback(IT_MSG_DATA_HEADER, 0, 0, 0, sizeof(header), 0, 0,
                                     reinterpret_cast<const uint8_t*>(&header)) == 0;
}

bool IEWiaSendBands(IWiaDataCallback& Callback, const uint8_t* Bytes, size_t Size, size_t FirstBand, size_t Band) {
  // Offsets and lengths go out as int32_t, hence the upper limit, and a zero Band would never
  // advance the loop. Size 0 succeeds without sending a message, so the division below never sees
  // a zero.
  if (Size > 0x7fffffffu || Band == 0) return false;
  for (size_t at = 0; at < Size;) {
    // With Size 100, FirstBand 40 and Band 50 the messages carry 40 bytes at 0 (40 per cent), 50
    // at 40 (90) and 10 at 90 (100). The outer min cuts the last band, and also a FirstBand larger
    // than the page.
    const size_t n = std::min(at == 0 && FirstBand ? FirstBand : Band, Size - at);
    const int32_t per = static_cast<int32_t>((at + n) * 100 / Size);
    if (Callback.BandedDataCallback(IT_MSG_DATA, 0, per, static_cast<int32_t>(at), static_cast<int32_t>(n), 0, 0,
                                    Bytes + at) != 0)
      return false;
    at += n;
  }
  return true;
}

bool IEWiaWaitFor(const std::function<bool()>& Done, int64_t TimeoutMs) {
  using Clock = std::chrono::steady_clock;
  // A negative timeout counts as 0. Done is asked before the deadline is checked, so a condition
  // that already holds gives true even then.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, TimeoutMs));
  QCoreApplication* app = QCoreApplication::instance();
  const bool gui = IsGuiThread();
  for (;;) {
    if (Done()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // Handlers and posted calls run inside this wait, so the caller's state can change under it.
    // Done is asked again because they may have met the condition, which saves a sleep.
    if (gui) {
      ProcessPostedCalls();
      if (app) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (Done()) return true;
    }
    // Until an event, or a slice of the time left (the GUI thread comes back
    // to its events after each slice).
    std::unique_lock<std::mutex> lk(gWaitLock);
    // An event raised after Done was asked but before this read does not count as new; the slice
    // limits that delay to 20 ms on the GUI thread and 100 ms elsewhere. lk is released at the end
    // of each pass, so Done runs without gWaitLock.
    const uint64_t seen = gEventCount;
    const Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::milliseconds(gui ? 20 : 100));
    gWaitWake.wait_until(lk, until, [&] { return gEventCount != seen; });
  }
}
