// The image-acquisition device manager: the stand-in for the platform's WIA
// 1.0 service. Its interfaces keep the platform's names and identifiers; the
// objects behind them are reference-counted (shared pointers) and answered
// by device sources: scanners from the SANE layer (platform/devices/wiasane.h),
// cameras from libgphoto2's auto-detection (and, through a seam, its
// "Directory Browse" camera over a folder), and whatever sources a caller
// adds (tests' own devices).
//
// Data callbacks run on the calling thread; event callbacks run on the thread
// that raised the event (a take-picture command raises item-created on the
// caller's thread).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A GUID with the platform's layout.
struct TWiaGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
};
bool operator==(const TWiaGUID& a, const TWiaGUID& b);
inline bool operator!=(const TWiaGUID& a, const TWiaGUID& b) { return !(a == b); }

// Identifiers, as the platform stores them.
extern const TWiaGUID CLSID_WiaDevMgr;
extern const TWiaGUID IID_IWiaDevMgr;
extern const TWiaGUID IID_IWiaPropertyStorage;
extern const TWiaGUID IID_IWiaDataTransfer;
extern const TWiaGUID WIA_CMD_TAKE_PICTURE;
extern const TWiaGUID WIA_CMD_SYNCHRONIZE;
extern const TWiaGUID WIA_EVENT_TREE_UPDATED;
extern const TWiaGUID WIA_EVENT_ITEM_CREATED;
extern const TWiaGUID WIA_EVENT_ITEM_DELETED;
extern const TWiaGUID WiaImgFmt_UNDEFINED;
extern const TWiaGUID WiaImgFmt_MEMORYBMP;
extern const TWiaGUID WiaImgFmt_BMP;
extern const TWiaGUID WiaImgFmt_JPEG;
extern const TWiaGUID WiaImgFmt_TIFF;
extern const TWiaGUID WiaImgFmt_PNG;

// Item types (flags).
enum : int32_t {
  WiaItemTypeFree = 0, WiaItemTypeImage = 1, WiaItemTypeFile = 2, WiaItemTypeFolder = 4, WiaItemTypeRoot = 8,
  WiaItemTypeAnalyze = 0x10, WiaItemTypeAudio = 0x20, WiaItemTypeDevice = 0x40, WiaItemTypeDeleted = 0x80,
  WiaItemTypeDisconnected = 0x100, WiaItemTypeHPanorama = 0x200, WiaItemTypeVPanorama = 0x400,
  WiaItemTypeBurst = 0x800, WiaItemTypeStorage = 0x1000, WiaItemTypeTransfer = 0x2000,
  WiaItemTypeGenerated = 0x4000, WiaItemTypeHasAttachments = 0x8000, WiaItemTypeVideo = 0x10000,
  WiaItemTypeRemoved = int32_t(0x80000000u),
};
// Device types (high word of WIA_DIP_DEV_TYPE).
enum : int32_t { StiDeviceTypeDefault = 0, StiDeviceTypeScanner = 1, StiDeviceTypeDigitalCamera = 2,
                 StiDeviceTypeStreamingVideo = 3 };
// Property ids.
enum : uint32_t {
  WIA_DIP_DEV_ID = 2, WIA_DIP_VEND_DESC = 3, WIA_DIP_DEV_DESC = 4, WIA_DIP_DEV_TYPE = 5, WIA_DIP_PORT_NAME = 6,
  WIA_DIP_DEV_NAME = 7, WIA_DIP_SERVER_NAME = 8, WIA_DIP_DRIVER_VERSION = 15,
  WIA_IPA_FORMAT = 4106, WIA_IPA_TYMED = 4108,
};
enum : int32_t { TYMED_CALLBACK = 128, TYMED_MULTIPAGE_CALLBACK = 512 };
// Banded-transfer messages.
enum : int32_t { IT_MSG_DATA_HEADER = 1, IT_MSG_DATA = 2, IT_MSG_STATUS = 3, IT_MSG_TERMINATION = 4,
                 IT_MSG_NEW_PAGE = 5 };
enum : int32_t { WIA_DEVINFO_ENUM_LOCAL = 16 };

// A property value: an integer, a string or a class id.
struct TWiaPropValue {
  enum TKind { Empty, Int, String, ClassId } Kind = Empty;
  int32_t IntValue = 0;
  std::string Text;
  TWiaGUID Guid;
  static TWiaPropValue FromInt(int32_t v);
  static TWiaPropValue FromString(const std::string& v);
  static TWiaPropValue FromGuid(const TWiaGUID& v);
};
using TWiaPropertySet = std::map<uint32_t, TWiaPropValue>;

// The header of a banded transfer (28 bytes as the platform lays it out).
struct TWiaDataCallbackHeader {
  int32_t lSize = 0;
  TWiaGUID guidFormatID;
  int32_t lBufferSize = 0;
  int32_t lPageCount = 0;
};
static_assert(sizeof(TWiaDataCallbackHeader) == 28);

// The description of a banded transfer the caller passes (28 bytes).
struct TWiaDataTransferInfo {
  uint32_t ulSize = 0, ulSection = 0, ulBufferSize = 0;
  int32_t bDoubleBuffer = 0;
  uint32_t ulReserved1 = 0, ulReserved2 = 0, ulReserved3 = 0;
};
static_assert(sizeof(TWiaDataTransferInfo) == 28);

class IWiaDataCallback {
public:
  virtual ~IWiaDataCallback() = default;
  // 0 continues, 1 asks the device to stop.
  virtual int32_t BandedDataCallback(int32_t lMessage, int32_t lStatus, int32_t lPercentComplete, int32_t lOffset,
                                     int32_t lLength, int32_t lReserved, int32_t lResLength,
                                     const uint8_t* pbBuffer) = 0;
};

class IWiaEventCallback {
public:
  virtual ~IWiaEventCallback() = default;
  virtual int32_t ImageEventCallback(const TWiaGUID& pEventGUID, const std::string& bstrEventDescription,
                                     const std::string& bstrDeviceID, const std::string& bstrDeviceDescription,
                                     uint32_t dwDeviceType, const std::string& bstrFullItemName,
                                     uint32_t* pulEventType, uint32_t ulReserved) = 0;
};

class IWiaDataTransfer {
public:
  virtual ~IWiaDataTransfer() = default;
  // Sends the item's data through Callback (header, bands, new pages,
  // termination); false when the transfer failed or was stopped.
  virtual bool idtGetBandedData(const TWiaDataTransferInfo& Info, IWiaDataCallback& Callback) = 0;
};

class IWiaItem {
public:
  virtual ~IWiaItem() = default;
  virtual bool GetItemType(int32_t& Type) = 0;
  virtual bool EnumChildItems(std::vector<std::shared_ptr<IWiaItem>>& Children) = 0;
  // A command on the item; Item receives an item the command made (or nil).
  virtual bool DeviceCommand(const TWiaGUID& Command, std::shared_ptr<IWiaItem>& Item) = 0;
  virtual bool DeleteItem() = 0;
  // The property storage: one property by id.
  virtual bool WriteProperty(uint32_t PropId, const TWiaPropValue& Value) = 0;
  virtual bool ReadProperty(uint32_t PropId, TWiaPropValue& Value) = 0;
  // The data transfer interface; nil when the item has none.
  virtual std::shared_ptr<IWiaDataTransfer> DataTransfer() = 0;
};

// Raised by a device: the event and the item's full name.
using TWiaEventSink = std::function<void(const TWiaGUID& Event, const std::string& FullItemName)>;

// One device a source offers.
class TWiaDevice {
public:
  virtual ~TWiaDevice() = default;
  // At least the seven device properties (2, 7, 5, 15, 6, 8, 3).
  virtual TWiaPropertySet Properties() = 0;
  // The device's root item; nil when it cannot be opened.
  virtual std::shared_ptr<IWiaItem> CreateRoot(TWiaEventSink Events) = 0;
};

class TWiaDeviceSource {
public:
  virtual ~TWiaDeviceSource() = default;
  virtual void Devices(std::vector<std::shared_ptr<TWiaDevice>>& Out) = 0;
};

class IWiaDevMgr {
public:
  virtual ~IWiaDevMgr() = default;
  // The properties of each device (Flag: WIA_DEVINFO_ENUM_LOCAL).
  virtual bool EnumDeviceInfo(int32_t Flag, std::vector<TWiaPropertySet>& Devices) = 0;
  virtual bool CreateDevice(const std::string& DeviceID, std::shared_ptr<IWiaItem>& Root) = 0;
  // Registers Callback for Event of every device (DeviceID empty); the
  // registration lasts as long as EventObject.
  virtual bool RegisterEventCallbackInterface(int32_t Flags, const std::string& DeviceID, const TWiaGUID& Event,
                                              std::shared_ptr<IWiaEventCallback> Callback,
                                              std::shared_ptr<void>& EventObject) = 0;
};

// The device manager (the local server of CLSID_WiaDevMgr): the scanners
// libsane lists, the cameras libgphoto2 detects and the added sources, in
// that order. Never nil.
std::shared_ptr<IWiaDevMgr> IECreateWiaDevMgr();

// Adds (or removes) a source of devices for the managers made afterwards.
void IEWiaAddDeviceSource(const std::shared_ptr<TWiaDeviceSource>& Source);
void IEWiaRemoveDeviceSource(const std::shared_ptr<TWiaDeviceSource>& Source);
// Leaves out libgphoto2's auto-detection (tests that must see no camera).
void IEWiaSetCameraDetection(bool Enabled);
// Leaves out the scanners libsane lists (tests that must see no scanner).
void IEWiaSetScannerDetection(bool Enabled);

// libgphoto2's "Directory Browse" camera over Folder (its "disk:" port).
std::shared_ptr<TWiaDeviceSource> IEWiaDirectoryCameraSource(const std::string& Folder);

// Helpers of the devices' banded transfers. The header message (lSize 28);
// false when the callback asked to stop.
bool IEWiaSendHeader(IWiaDataCallback& Callback, const TWiaGUID& Format, int32_t BufferSize, int32_t PageCount);
// One page's bytes as data messages at their offsets: the first FirstBand
// bytes alone (when not 0), then bands of at most Band bytes, each with the
// per cent of the page sent; false when the callback asked to stop.
bool IEWiaSendBands(IWiaDataCallback& Callback, const uint8_t* Bytes, size_t Size, size_t FirstBand, size_t Band);

// Waits until Done answers true or TimeoutMs pass; true when Done did. On the
// GUI thread the application's events and posted calls keep running; every
// thread wakes when a device raises an event.
bool IEWiaWaitFor(const std::function<bool()>& Done, int64_t TimeoutMs);
