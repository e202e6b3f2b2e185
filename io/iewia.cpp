// Acquisition through the image-acquisition device manager.
#include "io/iewia.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "core/ieplatformutils.h"
#include "core/ieprogress.h"
#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "formats/jpegfilt.h"
#include "io/vizidadio.h"
#include "platform/base/threads.h"

namespace {

// Deeper trees than this are not walked (a device answering with a cycle
// would otherwise never end).
constexpr int kMaxTreeDepth = 32;
// The depth limit does not bound a very wide tree, so the walk also stops at this many items, the
// starting item included.
constexpr size_t kMaxTreeItems = 100000;

TWiaGUID ToWia(const TGUID& g) {
  TWiaGUID w;
  // The byte copy is valid only while both structs have the same size; ToCore relies on this check
  // too.
  static_assert(sizeof(w) == sizeof(g));
  std::memcpy(static_cast<void*>(&w), &g, sizeof(w));
  return w;
}

TGUID ToCore(const TWiaGUID& w) {
  TGUID g;
  std::memcpy(static_cast<void*>(&g), &w, sizeof(g));
  return g;
}

// A property that is missing and one that is not a string both give an empty text.
std::string TextOf(const TWiaPropertySet& set, uint32_t id) {
  auto it = set.find(id);
  return it != set.end() && it->second.Kind == TWiaPropValue::String ? it->second.Text : std::string();
}

size_t CountItems(const TIEWiaItem* item) {
  size_t n = 1;
  for (const auto& s : item->SubItems) n += CountItems(s.get());
  return n;
}

}  // namespace

// For example, flags 0x5 (bits 0 and 2) set elements 1 and 3, image and folder, and element 20
// joins them, so the result is 0x10000A.
TIEWiaItemTypeSet WiaItemTypeToSet(int32_t ItemType) {
  const uint32_t flags = static_cast<uint32_t>(ItemType);
  TIEWiaItemTypeSet set = 0;
  for (uint32_t k = 0; k <= 17; ++k)
    if (flags & (1u << k)) set |= 1u << (k + 1);
  if (flags & 0x80000000u) set |= 1u << iewiaRemoved;
  if (flags & 0x8003ffffu) set |= 1u << iewiaAnyKnown;
  return set;
}

uint8_t IEWiaDeviceKind(int32_t DeviceType) {
  // The cast comes before the shift so that a negative value brings no sign bits into the high
  // word. The low word plays no part.
  switch (static_cast<uint32_t>(DeviceType) >> 16) {
    case StiDeviceTypeDigitalCamera: return 1;
    case StiDeviceTypeStreamingVideo: return 2;
    default: return 0;
  }
}

// Walks depth first in list order. An image item is returned without looking at its children, and
// the children of an item that is neither image nor folder are not searched.
TIEWiaItem* FindFirstImageItem(TIEWiaItem* Item) {
  if (!Item) return nullptr;
  if (IEWiaInSet(Item->TypeSet, iewiaImage)) return Item;
  if (!IEWiaInSet(Item->TypeSet, iewiaFolder)) return nullptr;
  for (auto& s : Item->SubItems)
    if (TIEWiaItem* found = FindFirstImageItem(s.get())) return found;
  return nullptr;
}

// The same walk with siblings taken from the back, so it finds the newest picture when the device
// lists new items last. An image item still comes before its own children.
TIEWiaItem* FindLastImageItem(TIEWiaItem* Item) {
  if (!Item) return nullptr;
  if (IEWiaInSet(Item->TypeSet, iewiaImage)) return Item;
  if (!IEWiaInSet(Item->TypeSet, iewiaFolder)) return nullptr;
  for (auto it = Item->SubItems.rbegin(); it != Item->SubItems.rend(); ++it)
    if (TIEWiaItem* found = FindLastImageItem(it->get())) return found;
  return nullptr;
}

void CopyAcquiredParams(TIOParamsVals& Dest, const TIOParamsVals& Source, bool WholeRecord) {
  if (WholeRecord) {
    Dest.Assign(Source);
    return;
  }
  // The other fields of Dest keep their values, since only resolution, pixel layout and size are
  // taken over here.
  Dest.SetDpiX(Source.DpiX);
  Dest.SetDpiY(Source.DpiY);
  Dest.BitsPerSample = Source.BitsPerSample;
  Dest.SamplesPerPixel = Source.SamplesPerPixel;
  Dest.Width = Source.Width;
  Dest.Height = Source.Height;
}

// ---------------------------------------------------------------------------
// The data callback

TWiaDataCallBack::TWiaDataCallBack(TDeliver Deliver, TIEWiaProgressCallback Progress)
    : fDeliver(std::move(Deliver)), fProgress(std::move(Progress)) {}

// Hands over the page collected so far and empties the buffer whether or not it decoded. fHeader
// stays, so a following page without its own header message is read with the same format. Bytes
// with no delivery function to take them count as a failure.
bool TWiaDataCallBack::DeliverPendingPage() {
  bool ok = true;
  // A page with no bytes (a new-page message before any data) delivers nothing.
  if (fLength > 0) ok = fDeliver ? fDeliver(fHeader, fBuffer.data(), fLength) : false;
  // The next page starts from an empty buffer.
  fBuffer.clear();
  // clear alone keeps the capacity; this asks for the memory of a large page to be given back.
  fBuffer.shrink_to_fit();
  fLength = 0;
  return ok;
}

// Collects bands into fBuffer and passes each finished page to DeliverPendingPage. Returns 0 to go
// on and 1 (S_FALSE) after a failure or when the progress callback answers false. Progress is
// reported for every message, including failed and unknown ones.
int32_t TWiaDataCallBack::BandedDataCallback(int32_t lMessage, int32_t, int32_t lPercentComplete, int32_t lOffset,
                                             int32_t lLength, int32_t, int32_t, const uint8_t* pbBuffer) {
  bool failed = false;
  switch (lMessage) {
    case IT_MSG_DATA_HEADER:
      // Reset first, so that an absent or too short header leaves default values and not those of
      // the previous page. Bytes of an undelivered page are dropped as well.
      fHeader = TWiaDataCallbackHeader();
      if (pbBuffer && lLength >= static_cast<int32_t>(sizeof(fHeader))) std::memcpy(&fHeader, pbBuffer, sizeof(fHeader));
      fBuffer.clear();
      fLength = 0;
      fPagePending = true;
      break;
    case IT_MSG_DATA: {
      // Tested before the pointer, so an empty band with a null buffer is not a failure.
      if (lLength == 0) break;
      if (!pbBuffer || lOffset < 0 || lLength < 0) {
        failed = true;
        break;
      }
      // Added in 64 bits, because offset and length may each be close to the int32 maximum.
      const int64_t end = int64_t(lOffset) + lLength;
      // A header size of zero or less means that none was given, and MaxBuffer alone is the bound.
      const int64_t limit = fHeader.lBufferSize > 0 ? std::min<int64_t>(fHeader.lBufferSize, MaxBuffer) : MaxBuffer;
      if (end > limit) {
        failed = true;
        break;
      }
      if (end > static_cast<int64_t>(fBuffer.size())) {
        // With 100 bytes held, a limit of 1000 and a band ending at 130, the buffer grows to 200
        // while fLength becomes 130. The vector can thus be longer than the page, and only fLength
        // tells where the data ends. Gaps between bands read as zero.
        const int64_t doubled = std::min<int64_t>(limit, int64_t(fBuffer.size()) * 2);
        try {
          fBuffer.resize(static_cast<size_t>(std::max(end, doubled)), 0);
        } catch (const std::bad_alloc&) {
          failed = true;
          break;
        }
      }
      std::memcpy(fBuffer.data() + lOffset, pbBuffer, static_cast<size_t>(lLength));
      // A band may land before or inside data already received, so the length must not shrink.
      fLength = std::max(fLength, end);
      fPagePending = true;
      break;
    }
    case IT_MSG_NEW_PAGE:
      // The page received so far is complete; another one follows.
      if (fPagePending && !DeliverPendingPage()) failed = true;
      fPagePending = true;
      break;
    case IT_MSG_TERMINATION:
      // A termination straight after a new-page message finds fLength at 0, which delivers nothing
      // and is no failure.
      if (fPagePending && !DeliverPendingPage()) failed = true;
      fPagePending = false;
      break;
    default:
      break;
  }
  int32_t result = failed ? 1 : 0;
  if (fProgress && !fProgress(lPercentComplete)) result = 1;
  return result;
}

// ---------------------------------------------------------------------------
// The event callback

int32_t TWiaEventCallBack::ImageEventCallback(const TWiaGUID& pEventGUID, const std::string&, const std::string&,
                                              const std::string&, uint32_t, const std::string&, uint32_t*,
                                              uint32_t) {
  // The handle expires when the TIEWia resets fLife; an event that comes later is ignored.
  std::shared_ptr<TIEWia*> life = fWia.lock();
  if (!life) return 0;
  uint8_t kind = 0;
  if (pEventGUID == WIA_EVENT_TREE_UPDATED)
    kind = 1;
  else if (pEventGUID == WIA_EVENT_ITEM_CREATED)
    kind = 2;
  else if (pEventGUID == WIA_EVENT_ITEM_DELETED)
    kind = 3;
  // Other events leave LastWiaEvent alone, so they cannot end the wait in WaitForCameraEvent.
  if (kind == 0) return 0;
  (*life)->LastWiaEvent.store(kind);
  // The tree-changed event runs on the GUI thread, while the object lives.
  std::weak_ptr<TIEWia*> wia = fWia;
  // The posted call holds only the weak handle and locks it again when it runs, because the object
  // may be destroyed while the call is queued.
  PostToGuiThread([wia] {
    if (std::shared_ptr<TIEWia*> w = wia.lock()) (*w)->FireTreeChanged();
  });
  return 0;
}

// ---------------------------------------------------------------------------
// TIEWia

TIEWia::TIEWia(TObject* Owner) : fOwner(Owner) {
  // Made before the registrations, since each event callback receives it as its weak handle.
  fLife = std::make_shared<TIEWia*>(this);
  fDeviceManager = IECreateWiaDevMgr();
  if (fDeviceManager) {
    for (const TWiaGUID* event : {&WIA_EVENT_ITEM_CREATED, &WIA_EVENT_ITEM_DELETED, &WIA_EVENT_TREE_UPDATED}) {
      std::shared_ptr<void> registration;
      if (fDeviceManager->RegisterEventCallbackInterface(0, std::string(), *event,
                                                         std::make_shared<TWiaEventCallBack>(fLife), registration))
        fRegistrations.push_back(std::move(registration));
    }
  }
}

TIEWia::~TIEWia() {
  // Released first: no event callback runs once this returns.
  fRegistrations.clear();
  // Tree-changed calls still queued for the GUI thread now find an expired handle and do nothing.
  fLife.reset();
  fRootItem.reset();
  fDeviceList.clear();
  fDeviceManager.reset();
}

void TIEWia::FireTreeChanged() {
  if (OnTreeChanged) OnTreeChanged(this);
}

void TIEWia::FillDeviceList() {
  if (!fDeviceManager) return;
  std::vector<TWiaPropertySet> devices;
  if (!fDeviceManager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, devices)) return;
  // Cleared only after a successful enumeration, so a failed one keeps the old list. From here on,
  // pointers obtained from GetDeviceInfo are invalid.
  fDeviceList.clear();
  for (const TWiaPropertySet& p : devices) {
    auto info = std::make_unique<TIEWiaDeviceInfo>();
    info->DeviceId = TextOf(p, WIA_DIP_DEV_ID);
    info->DeviceName = TextOf(p, WIA_DIP_DEV_NAME);
    auto type = p.find(WIA_DIP_DEV_TYPE);
    // A missing or non-integer type is passed as 0, which gives kind 0, a scanner.
    info->DeviceKind = IEWiaDeviceKind(type != p.end() && type->second.Kind == TWiaPropValue::Int ? type->second.IntValue : 0);
    info->DriverVersion = TextOf(p, WIA_DIP_DRIVER_VERSION);
    info->PortName = TextOf(p, WIA_DIP_PORT_NAME);
    info->ServerName = TextOf(p, WIA_DIP_SERVER_NAME);
    info->VendorDescription = TextOf(p, WIA_DIP_VEND_DESC);
    fDeviceList.push_back(std::move(info));
  }
}

// Fills the list on first use, and tries again on each call while it is empty. The list owns the
// result, so a refill or ClearDeviceList ends its life.
TIEWiaDeviceInfo* TIEWia::GetDeviceInfo(int32_t index) {
  if (fDeviceList.empty()) FillDeviceList();
  if (index < 0 || static_cast<size_t>(index) >= fDeviceList.size()) return nullptr;
  return fDeviceList[static_cast<size_t>(index)].get();
}

bool TIEWia::ConnectTo(int32_t index) {
  if (!fDeviceManager) return false;
  // The old connection goes first, so a failed attempt leaves no device connected. DeviceIndex
  // takes the new index even then.
  fRootItem.reset();
  DeviceIndex = index;
  TIEWiaDeviceInfo* info = GetDeviceInfo(index);
  if (!info) return false;
  auto root = std::make_unique<TIEWiaItem>();
  if (!fDeviceManager->CreateDevice(info->DeviceId, root->ItemInterface) || !root->ItemInterface) return false;
  // Each connection overwrites CaptureFirst: false for a camera, true for scanners and video. A
  // caller who wants a camera to take a picture must set it after connecting.
  CaptureFirst = info->DeviceKind != 1;
  fRootItem = std::move(root);
  BuildWiaItemTree(fRootItem.get());
  return true;
}

// Connects to the first device when there is none. The outcome is not reported, so callers test
// for a root or an item afterwards.
void TIEWia::EnsureConnected() {
  if (!fRootItem) ConnectTo(0);
}

void TIEWia::RefreshItemTree() {
  if (!fRootItem) return;
  // Destroys every item below the root, so TIEWiaItem pointers into the tree must not be used
  // after a refresh. The root and its device connection stay.
  fRootItem->SubItems.clear();
  BuildWiaItemTree(fRootItem.get());
}

void TIEWia::BuildWiaItemTree(TIEWiaItem* Item) {
  struct TWalk {
    size_t count = 0;
    void Run(TIEWiaItem* item, int depth) {
      int32_t type = 0;
      if (item->ItemInterface && item->ItemInterface->GetItemType(type)) item->TypeSet = WiaItemTypeToSet(type);
      // An item at the depth limit still gets its type, but its children are not listed.
      if (!item->ItemInterface || depth >= kMaxTreeDepth) return;
      std::vector<std::shared_ptr<IWiaItem>> children;
      if (!item->ItemInterface->EnumChildItems(children)) return;
      for (auto& c : children) {
        // The count is shared by the whole walk: once it passes the limit, the loops of the
        // enclosing levels stop at their next child too.
        if (!c || ++count > kMaxTreeItems) return;
        auto sub = std::make_unique<TIEWiaItem>();
        sub->ItemInterface = c;
        TIEWiaItem* raw = sub.get();
        item->SubItems.push_back(std::move(sub));
        int32_t childType = 0;
        // Set here because only folders are walked further; for other children this is the one
        // place that fills TypeSet.
        if (c->GetItemType(childType)) raw->TypeSet = WiaItemTypeToSet(childType);
        if (childType & WiaItemTypeFolder) Run(raw, depth + 1);
      }
    }
  } walk;
  walk.count = CountItems(Item);
  walk.Run(Item, 0);
}

// Fills in a null Item from the tree through the reference. An item the caller supplies is
// accepted without checking that it is an image.
bool TIEWia::ResolveImageItem(TIEWiaItem*& Item, bool Last) {
  if (!Item) Item = Last ? FindLastImageItem(fRootItem.get()) : FindFirstImageItem(fRootItem.get());
  return Item != nullptr;
}

bool TIEWia::SetItemProperty(uint32_t PropId, const TWiaPropValue& Value, TIEWiaItem* Item) {
  EnsureConnected();
  if (!ResolveImageItem(Item, false) || !Item->ItemInterface) return false;
  return Item->ItemInterface->WriteProperty(PropId, Value);
}

bool TIEWia::SetItemProperty(uint32_t PropId, const std::string& Value, TIEWiaItem* Item) {
  // The length test comes first, so that index 37, the closing brace of a 38-character class id,
  // exists. Only braces and dashes are checked here, not the digits between them.
  const bool guid = Value.size() > 37 && Value[0] == '{' && Value[9] == '-' && Value[14] == '-' && Value[19] == '-' &&
                    Value[24] == '-' && Value[37] == '}';
  if (!guid) return SetItemProperty(PropId, TWiaPropValue::FromString(Value), Item);
  TGUID g;
  IEStrToGUID(Value, g);
  return SetItemProperty(PropId, TWiaPropValue::FromGuid(ToWia(g)), Item);
}

bool TIEWia::SetItemPropertyInt(uint32_t PropId, int32_t Value, TIEWiaItem* Item) {
  return SetItemProperty(PropId, TWiaPropValue::FromInt(Value), Item);
}

bool TIEWia::WaitForCameraEvent() {
  // The device raises its event from its command; the GUI thread's events
  // keep running meanwhile. At most 5 s.
  std::shared_ptr<IWiaItem> root = fRootItem ? fRootItem->ItemInterface : nullptr;
  // The lambda holds its own reference to the root interface, because events handled during the
  // wait could replace fRootItem.
  return IEWiaWaitFor(
      [this, root] {
        // Checked before and after the command: the event may already have come from taking the
        // picture, or be raised by the synchronize command itself.
        if (LastWiaEvent.load() != 0) return true;
        std::shared_ptr<IWiaItem> none;
        if (root) root->DeviceCommand(WIA_CMD_SYNCHRONIZE, none);
        return LastWiaEvent.load() != 0;
      },
      5000);
}

// Prepares an item, takes a picture first when CaptureFirst is set, then runs the banded transfer,
// during which DeliverWiaBuffer decodes the pages.
bool TIEWia::Transfer(TIEWiaItem* Item, bool Multi) {
  if (!fDeviceManager) return false;
  EnsureConnected();
  const bool found = ResolveImageItem(Item, false);
  // Having no image item is acceptable only when a picture is about to be taken, as that can
  // supply one.
  if (!found && !(CaptureFirst && fRootItem)) {
    IEDebugLog("TIEWia.Transfer: no image item");
    return false;
  }
  if (Item) {
    // If the item refuses the multipage setting, the single-page one is written instead.
    if (!Multi || !SetItemPropertyInt(WIA_IPA_TYMED, TYMED_MULTIPAGE_CALLBACK, Item))
      SetItemPropertyInt(WIA_IPA_TYMED, TYMED_CALLBACK, Item);
  }
  // Kept as an interface reference because the refresh below destroys the TIEWiaItem that Item
  // points to.
  std::shared_ptr<IWiaItem> transfer = Item ? Item->ItemInterface : nullptr;
  TIEWiaDeviceInfo* device = GetDeviceInfo(DeviceIndex);
  const bool camera = device && device->DeviceKind == 1;
  if (CaptureFirst && fRootItem) {
    // Cleared before the command, as the device may raise its event while the command runs.
    // Clearing it later would lose that event and prolong the wait.
    LastWiaEvent.store(0);
    std::shared_ptr<IWiaItem> made;
    const bool took = fRootItem->ItemInterface->DeviceCommand(WIA_CMD_TAKE_PICTURE, made);
    if (camera) {
      if (took) {
        // The new picture is the last image item once the camera reports it.
        IEDebugLog("TIEWia.Transfer: waiting for the camera's new picture");
        WaitForCameraEvent();
        RefreshItemTree();
        if (TIEWiaItem* last = FindLastImageItem(fRootItem.get())) transfer = last->ItemInterface;
      } else {
        IEDebugLog("TIEWia.Transfer: take picture refused, no wait");
      }
    }
    // An item returned by the command itself takes precedence over the one found in the tree.
    if (made) transfer = made;
  }
  if (!transfer) {
    IEDebugLog("TIEWia.Transfer: no item to transfer");
    return false;
  }
  // With 0 the device keeps its own format. The result of the write is not needed, since decoding
  // follows the format named in the received header.
  if (RequestedFormat == 1 || RequestedFormat == 2)
    transfer->WriteProperty(WIA_IPA_FORMAT, TWiaPropValue::FromGuid(RequestedFormat == 1 ? WiaImgFmt_MEMORYBMP
                                                                                          : WiaImgFmt_JPEG));
  std::shared_ptr<IWiaDataTransfer> data = transfer->DataTransfer();
  if (!data) {
    IEDebugLog("TIEWia.Transfer: the item has no data transfer");
    return false;
  }
  fPagesDecoded = 0;
  fDeliveryFailed = false;
  TWiaDataCallBack callback(
      [this](const TWiaDataCallbackHeader& h, const uint8_t* b, int64_t n) { return DeliverWiaBuffer(h, b, n); },
      ProgressCallback);
  TWiaDataTransferInfo info;
  info.ulSize = sizeof(info);
  const bool ok = data->idtGetBandedData(info, callback);
  if (CaptureFirst && DeleteCaptured && camera) transfer->DeleteItem();
  if (!ok) IEDebugLog("TIEWia.Transfer: the device's transfer failed");
  // One page that failed to decode makes the whole transfer false, even if others succeeded, and
  // so does a transfer that delivered no page.
  return ok && fPagesDecoded > 0 && !fDeliveryFailed;
}

bool TIEWia::DeliverWiaBuffer(const TWiaDataCallbackHeader& Header, const uint8_t* Buffer, int64_t Length) {
  // Written before decoding, so the bytes of a page that cannot be decoded are kept too. Each page
  // replaces the file of the one before.
  if (!RawBufferFile.empty()) {
    std::ofstream raw(RawBufferFile, std::ios::binary | std::ios::trunc);
    raw.write(reinterpret_cast<const char*>(Buffer), static_cast<std::streamsize>(Length));
  }
  bool ok = false;
  TIOParamsVals params;
  TIEBitmap page;
  const TWiaGUID& format = Header.guidFormatID;
  const bool jpeg = format == WiaImgFmt_JPEG;
  if (Buffer && Length > 0 && TargetBitmap) {
    TIEMemStream stream(Buffer, Length);
    // Failure has one flag: the readers get it through the progress record, and exceptions and the
    // JPEG end check set it as well.
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    bool known = true;
    try {
      if (format == WiaImgFmt_MEMORYBMP || format == WiaImgFmt_BMP) {
        std::unique_ptr<TIEMask> alpha;
        // A memory BMP begins at its info header, without the file header of a BMP file, so the
        // two formats are told apart in this call.
        ReadBMPStream(stream, &page, 0, params, progress, false, format == WiaImgFmt_MEMORYBMP, alpha, true);
      } else if (jpeg) {
        auto* io = dynamic_cast<TVizidAdIO*>(fOwner);
        // The owner's pixel format choice is used when the owner is a TVizidAdIO; otherwise it is
        // false.
        params.IsNativePixelFormat = io && io->Params().IsNativePixelFormat;
        LoadJpegStream(stream, nullptr, &page, params, progress, false, false, true, false, true, true, -1,
                       params.IsNativePixelFormat);
        // A page cut short is not a picture: a whole one leaves the stream
        // just after its end-of-image marker.
        const int64_t end = stream.Position();
        // If the reader stops at position 1000, bytes 998 and 999 must be FF D9. The range tests
        // come first to keep both indexes inside the buffer.
        if (end < 2 || end > Length || Buffer[end - 2] != 0xFF || Buffer[end - 1] != 0xD9) aborting.store(true);
      } else {
        known = false;
      }
    } catch (...) {
      aborting.store(true);
    }
    ok = known && !aborting.load() && page.Width() > 0 && page.Height() > 0;
  }
  if (!ok) {
    // Stays set until the next Transfer. The false returned below makes BandedDataCallback answer
    // 1 to the device.
    fDeliveryFailed = true;
    IEDebugLog("TIEWia.DeliverWiaBuffer: the page did not decode (format " + IEGUIDToStr(ToCore(format)) + ", " + std::to_string(Length) + " bytes)");
    return false;
  }
  // The target changes only for a page that decoded.
  TargetBitmap->Assign(&page);
  ++fPagesDecoded;
  if (PageCallback) {
    // The page callback may point this at a record of its own, which then receives the page's
    // parameters; left null, nothing is copied.
    TIOParamsVals* record = nullptr;
    PageCallback(TargetBitmap, record);
    if (record) CopyAcquiredParams(*record, params, jpeg);
  }
  ReceivedDpiX = params.DpiX;
  ReceivedDpiY = params.DpiY;
  // The owner's parameters are updated for each decoded page, so after several pages they describe
  // the last one.
  if (auto* io = dynamic_cast<TVizidAdIO*>(fOwner)) CopyAcquiredParams(io->Params(), params, jpeg);
  return true;
}
