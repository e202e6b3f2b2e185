// Acquisition through the image-acquisition device manager: the device list,
// the connection with its item tree, item properties, take-picture, and the
// banded transfer of one image into a target bitmap through the BMP and JPEG
// readers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ieevents.h"
#include "platform/base/component.h"
#include "platform/devices/wiadevmgr.h"

class TIEBitmap;
class TIOParamsVals;
class TIEWia;

// The set elements WiaItemTypeToSet makes.
enum : uint32_t { iewiaImage = 1, iewiaFile = 2, iewiaFolder = 3, iewiaRoot = 4, iewiaRemoved = 19, iewiaAnyKnown = 20 };
using TIEWiaItemTypeSet = uint32_t;  // bit k = element k
// Bit k of the item-type flags (k = 0 .. 17) becomes element k + 1, the flag
// 0x80000000 element 19, and element 20 joins when any bit of 0x8003ffff is set.
TIEWiaItemTypeSet WiaItemTypeToSet(int32_t ItemType);
inline bool IEWiaInSet(TIEWiaItemTypeSet set, uint32_t element) { return (set >> element) & 1u; }
// The device kind of a device-type property: high word 1 scanner (0),
// 2 camera (1), 3 video (2); anything else 0.
uint8_t IEWiaDeviceKind(int32_t DeviceType);

class TIEWiaDeviceInfo : public TObject {
public:
  std::string DeviceName;
  std::string DeviceId;
  uint8_t DeviceKind = 0;  // 0 scanner, 1 camera, 2 video
  std::string DriverVersion;
  std::string PortName;
  std::string ServerName;
  std::string VendorDescription;
};

class TIEWiaItem : public TObject {
public:
  std::shared_ptr<IWiaItem> ItemInterface;
  std::vector<std::unique_ptr<TIEWiaItem>> SubItems;
  TIEWiaItemTypeSet TypeSet = 0;
};

TIEWiaItem* FindFirstImageItem(TIEWiaItem* Item);
TIEWiaItem* FindLastImageItem(TIEWiaItem* Item);

using TIEWiaPageCallback = std::function<void(TIEBitmap* Bitmap, TIOParamsVals*& Params)>;
using TIEWiaProgressCallback = std::function<bool(int32_t Percent)>;

// Receives the bands of one transfer. Each band is placed at its offset in
// the page's buffer (which grows geometrically, bounded by the header's
// buffer size when it gives one and by the largest page accepted); a page is
// decoded at a new-page or termination message and the buffer then empties.
class TWiaDataCallBack : public IWiaDataCallback {
public:
  // The delivery decodes one page: true when it did.
  using TDeliver = std::function<bool(const TWiaDataCallbackHeader& Header, const uint8_t* Buffer, int64_t Length)>;
  TWiaDataCallBack(TDeliver Deliver, TIEWiaProgressCallback Progress);
  int32_t BandedDataCallback(int32_t lMessage, int32_t lStatus, int32_t lPercentComplete, int32_t lOffset,
                             int32_t lLength, int32_t lReserved, int32_t lResLength,
                             const uint8_t* pbBuffer) override;
  // The largest page buffer accepted.
  static constexpr int64_t MaxBuffer = int64_t(1) << 30;

private:
  bool DeliverPendingPage();
  TWiaDataCallbackHeader fHeader;
  std::vector<uint8_t> fBuffer;
  int64_t fLength = 0;  // the bytes of the page (the end of the furthest band)
  TDeliver fDeliver;
  TIEWiaProgressCallback fProgress;
  bool fPagePending = false;
};

class TWiaEventCallBack : public IWiaEventCallback {
public:
  explicit TWiaEventCallBack(std::weak_ptr<TIEWia*> Wia) : fWia(std::move(Wia)) {}
  int32_t ImageEventCallback(const TWiaGUID& pEventGUID, const std::string& bstrEventDescription,
                             const std::string& bstrDeviceID, const std::string& bstrDeviceDescription,
                             uint32_t dwDeviceType, const std::string& bstrFullItemName, uint32_t* pulEventType,
                             uint32_t ulReserved) override;

private:
  std::weak_ptr<TIEWia*> fWia;
};

class TIEWia : public TObject {
public:
  explicit TIEWia(TObject* Owner);
  ~TIEWia() override;
  TIEWia(const TIEWia&) = delete;
  TIEWia& operator=(const TIEWia&) = delete;

  std::shared_ptr<IWiaDevMgr> DeviceManager() const { return fDeviceManager; }
  const std::vector<std::unique_ptr<TIEWiaDeviceInfo>>& DeviceList() const { return fDeviceList; }
  TIEWiaItem* RootItem() const { return fRootItem.get(); }

  void FillDeviceList();
  void ClearDeviceList() { fDeviceList.clear(); }
  TIEWiaDeviceInfo* GetDeviceInfo(int32_t index);
  bool ConnectTo(int32_t index);
  void EnsureConnected();
  void RefreshItemTree();
  // A text of more than 37 characters shaped "{........-....-....-....-............}"
  // is written as a class id, anything else as it stands.
  bool SetItemProperty(uint32_t PropId, const TWiaPropValue& Value, TIEWiaItem* Item);
  bool SetItemProperty(uint32_t PropId, const std::string& Value, TIEWiaItem* Item);
  bool SetItemPropertyInt(uint32_t PropId, int32_t Value, TIEWiaItem* Item);
  // One image (or, with Multi, each page) into TargetBitmap; true when every
  // page delivered decoded and there was at least one.
  bool Transfer(TIEWiaItem* Item, bool Multi);
  bool ResolveImageItem(TIEWiaItem*& Item, bool Last);
  // Decodes one page (the data callback's delivery).
  bool DeliverWiaBuffer(const TWiaDataCallbackHeader& Header, const uint8_t* Buffer, int64_t Length);
  void FireTreeChanged();

  TIEWiaPageCallback PageCallback;
  TIEWiaProgressCallback ProgressCallback;
  bool CaptureFirst = true;
  bool DeleteCaptured = false;
  std::string RawBufferFile;
  uint8_t RequestedFormat = 0;  // 0 the device's, 1 memory BMP, 2 JPEG
  int32_t DeviceIndex = 0;
  TNotifyEvent OnTreeChanged;
  std::atomic<uint8_t> LastWiaEvent{0};  // 0 none, 1 tree updated, 2 item created, 3 item deleted
  TIEBitmap* TargetBitmap = nullptr;
  int32_t ReceivedDpiX = 0, ReceivedDpiY = 0;

private:
  void BuildWiaItemTree(TIEWiaItem* Item);
  bool WaitForCameraEvent();

  bool fOleStarted = true;
  std::shared_ptr<IWiaDevMgr> fDeviceManager;
  std::vector<std::unique_ptr<TIEWiaDeviceInfo>> fDeviceList;
  std::unique_ptr<TIEWiaItem> fRootItem;
  TObject* fOwner;
  std::vector<std::shared_ptr<void>> fRegistrations;
  std::shared_ptr<TIEWia*> fLife;  // the event callbacks' weak handle
  bool fLastPageJpeg = false;
  int fPagesDecoded = 0;
  bool fDeliveryFailed = false;
};

// Copies what an acquisition received: after a JPEG transfer the whole
// record; otherwise DPI (through the setters), bits per sample, samples per
// pixel, width and height.
void CopyAcquiredParams(TIOParamsVals& Dest, const TIOParamsVals& Source, bool WholeRecord);
