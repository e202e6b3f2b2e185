// Cameras for the image-acquisition device manager, over libgphoto2: the
// camera's folders are folder items and its files image items; a transfer
// sends a file's bytes under its format, take-picture captures an image (an
// item-created event), and deleting an item deletes the file.
#include <gphoto2/gphoto2-version.h>
#include <gphoto2/gphoto2.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/base/dynlib.h"
#include "platform/base/leakcheck.h"
#include "platform/devices/wiadevmgr.h"

// Lists cameras and serves their files as items, through libgphoto2. A source hands out devices
// that hold just a model and a port; creating a device's root connects to the camera, and the root
// and the items made from it share that connection, which closes when the last of them goes. Its
// mutex is held for each listing, capture, deletion and read, and is free again before events or
// data callbacks run. A file's format comes from the type the library reports, or else from its
// first bytes.
std::shared_ptr<TWiaDeviceSource> IEWiaDetectedCameraSource();

namespace {

// libgphoto2 (with its port library), opened when cameras are first listed
// or opened.
#define LUMARIS_GPHOTO2_FUNCTIONS(X)                                                                           \
  X(gp_abilities_list_free) X(gp_abilities_list_get_abilities) X(gp_abilities_list_load)                       \
  X(gp_abilities_list_lookup_model) X(gp_abilities_list_new) X(gp_camera_autodetect) X(gp_camera_capture)      \
  X(gp_camera_exit) X(gp_camera_file_delete) X(gp_camera_file_get) X(gp_camera_folder_list_files)              \
  X(gp_camera_folder_list_folders) X(gp_camera_init) X(gp_camera_new) X(gp_camera_set_abilities)               \
  X(gp_camera_set_port_info) X(gp_camera_unref) X(gp_context_new) X(gp_context_unref)                          \
  X(gp_file_get_data_and_size) X(gp_file_get_mime_type) X(gp_file_new) X(gp_file_unref) X(gp_library_version)  \
  X(gp_list_count) X(gp_list_free) X(gp_list_get_name) X(gp_list_get_value) X(gp_list_new) X(gp_list_reset)    \
  X(gp_port_info_list_free) X(gp_port_info_list_get_info) X(gp_port_info_list_load)                            \
  X(gp_port_info_list_lookup_path) X(gp_port_info_list_new)
IE_SHARED_LIBRARY_TABLE(TGPhotoApi, GPhotoApi, LUMARIS_SONAME_GPHOTO2, LUMARIS_GPHOTO2_FUNCTIONS)

// The opened library: only reached after GPhotoApi() answered.
const TGPhotoApi& GP() { return *GPhotoApi(); }

// One open camera; libgphoto2 calls on it are serialised.
class TGPCamera {
public:
  // Not recursive, and Fetch takes it itself: a method that holds it must not call Fetch or raise
  // an event, whose callback may come back to the same camera.
  std::mutex Lock;
  GPContext* Context = nullptr;
  Camera* Cam = nullptr;

  // Finds the driver by model name and the port by path, gives both to the camera and only then
  // initialises it. Once a step fails the later ones are skipped, and the half-built object is
  // released by its destructor, which copes with a null Cam or Context.
  static std::shared_ptr<TGPCamera> Open(const std::string& model, const std::string& port) {
    if (!GPhotoApi()) return nullptr;
    auto c = std::make_shared<TGPCamera>();
    c->Context = GP().gp_context_new();
    if (!c->Context || GP().gp_camera_new(&c->Cam) < GP_OK) return nullptr;
    CameraAbilitiesList* abilities = nullptr;
    GPPortInfoList* ports = nullptr;
    bool ok = GP().gp_abilities_list_new(&abilities) >= GP_OK &&
              IgnoringForeignLeaks([&] { return GP().gp_abilities_list_load(abilities, c->Context); }) >= GP_OK;
    if (ok) {
      // A negative answer is an error and anything else an index into the list, so 0 is a valid
      // find.
      const int m = GP().gp_abilities_list_lookup_model(abilities, model.c_str());
      CameraAbilities a;
      ok = m >= 0 && GP().gp_abilities_list_get_abilities(abilities, m, &a) >= GP_OK &&
           GP().gp_camera_set_abilities(c->Cam, a) >= GP_OK;
    }
    if (ok)
      ok = GP().gp_port_info_list_new(&ports) >= GP_OK &&
           IgnoringForeignLeaks([&] { return GP().gp_port_info_list_load(ports); }) >= GP_OK;
    if (ok) {
      const int p = GP().gp_port_info_list_lookup_path(ports, port.c_str());
      GPPortInfo info;
      ok = p >= 0 && GP().gp_port_info_list_get_info(ports, p, &info) >= GP_OK &&
           GP().gp_camera_set_port_info(c->Cam, info) >= GP_OK;
    }
    if (abilities) GP().gp_abilities_list_free(abilities);
    if (ports) GP().gp_port_info_list_free(ports);
    if (!ok || IgnoringForeignLeaks([&] { return GP().gp_camera_init(c->Cam, c->Context); }) < GP_OK) return nullptr;
    return c;
  }

  ~TGPCamera() {
    // The camera goes before the context, because gp_camera_exit still uses it.
    if (Cam) {
      GP().gp_camera_exit(Cam, Context);
      GP().gp_camera_unref(Cam);
    }
    if (Context) GP().gp_context_unref(Context);
  }
};

std::vector<std::string> ListNames(CameraList* list) {
  std::vector<std::string> out;
  // A negative count is an error code; the loop then does not run and the result is empty.
  const int n = GP().gp_list_count(list);
  for (int i = 0; i < n; ++i) {
    const char* name = nullptr;
    if (GP().gp_list_get_name(list, i, &name) >= GP_OK && name) out.push_back(name);
  }
  return out;
}

// The root already ends in a slash: "/" and "a.jpg" give "/a.jpg", while "/DCIM" and "a.jpg" give
// "/DCIM/a.jpg".
std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

TWiaGUID FormatOfMime(const char* mime) {
  const std::string m = mime ? mime : "";
  if (m == "image/jpeg") return WiaImgFmt_JPEG;
  if (m == "image/bmp" || m == "image/x-ms-bmp" || m == "image/x-bmp") return WiaImgFmt_BMP;
  if (m == "image/tiff") return WiaImgFmt_TIFF;
  if (m == "image/png") return WiaImgFmt_PNG;
  return WiaImgFmt_UNDEFINED;
}

// The length is checked first, so an empty or very short file matches nothing. TIFF has two forms
// because 42 is stored in the file's own byte order.
TWiaGUID FormatOfSignature(const std::vector<uint8_t>& b) {
  auto starts = [&](std::initializer_list<uint8_t> sig) {
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  if (starts({0xFF, 0xD8, 0xFF})) return WiaImgFmt_JPEG;
  if (starts({'B', 'M'})) return WiaImgFmt_BMP;
  if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return WiaImgFmt_TIFF;
  if (starts({0x89, 'P', 'N', 'G'})) return WiaImgFmt_PNG;
  return WiaImgFmt_UNDEFINED;
}

// Holds a path, not an open file. It must be owned by a shared_ptr, since DataTransfer calls
// shared_from_this. type_ decides which calls work: folders list children, files transfer and
// delete, and only the root takes pictures.
class TGPItem : public IWiaItem, public IWiaDataTransfer, public std::enable_shared_from_this<TGPItem> {
public:
  TGPItem(std::shared_ptr<TGPCamera> cam, std::string folder, std::string name, int32_t type, TWiaEventSink events)
      : cam_(std::move(cam)), folder_(std::move(folder)), name_(std::move(name)), type_(type),
        events_(std::move(events)) {}

  bool GetItemType(int32_t& Type) override {
    Type = type_;
    return true;
  }

  bool EnumChildItems(std::vector<std::shared_ptr<IWiaItem>>& Children) override {
    Children.clear();
    if (!(type_ & WiaItemTypeFolder)) return false;
    // The root has no name, so its path is folder_ itself. Below it, DCIM has folder "/" and path
    // "/DCIM", and a child 100 of that gets folder "/DCIM" and path "/DCIM/100".
    const std::string path = name_.empty() ? folder_ : Join(folder_, name_);
    std::vector<std::string> folders, files;
    {
      std::lock_guard<std::mutex> g(cam_->Lock);
      CameraList* list = nullptr;
      if (GP().gp_list_new(&list) < GP_OK) return false;
      // A listing the camera refuses counts as empty and the call still returns true, so no
      // children does not prove an empty folder.
      if (GP().gp_camera_folder_list_folders(cam_->Cam, path.c_str(), list, cam_->Context) >= GP_OK)
        folders = ListNames(list);
      // Without the reset the folder names could turn up again among the files.
      GP().gp_list_reset(list);
      if (GP().gp_camera_folder_list_files(cam_->Cam, path.c_str(), list, cam_->Context) >= GP_OK)
        files = ListNames(list);
      GP().gp_list_free(list);
    }
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    for (const std::string& f : folders)
      Children.push_back(std::make_shared<TGPItem>(cam_, path, f, WiaItemTypeFolder, events_));
    for (const std::string& f : files)
      Children.push_back(std::make_shared<TGPItem>(cam_, path, f, WiaItemTypeImage | WiaItemTypeFile, events_));
    return true;
  }

  bool DeviceCommand(const TWiaGUID& Command, std::shared_ptr<IWiaItem>& Item) override {
    Item.reset();
    // Nothing to do, since EnumChildItems asks the camera anew on each call.
    if (Command == WIA_CMD_SYNCHRONIZE) return true;
    if (Command != WIA_CMD_TAKE_PICTURE || !(type_ & WiaItemTypeRoot)) return false;
    CameraFilePath path;
    {
      std::lock_guard<std::mutex> g(cam_->Lock);
      if (GP().gp_camera_capture(cam_->Cam, GP_CAPTURE_IMAGE, &path, cam_->Context) < GP_OK) return false;
    }
    auto made = std::make_shared<TGPItem>(cam_, path.folder, path.name, WiaItemTypeImage | WiaItemTypeFile, events_);
    // The lock is free by now, so a callback may list or read from the camera. It runs before Item
    // is set, so the caller gets the new item only after the event.
    if (events_) events_(WIA_EVENT_ITEM_CREATED, Join(path.folder, path.name));
    Item = made;
    return true;
  }

  bool DeleteItem() override {
    if (!(type_ & WiaItemTypeFile)) return false;
    {
      std::lock_guard<std::mutex> g(cam_->Lock);
      if (GP().gp_camera_file_delete(cam_->Cam, folder_.c_str(), name_.c_str(), cam_->Context) < GP_OK) return false;
    }
    // Raised only once the camera has reported success. The item object itself keeps its type and
    // path.
    if (events_) events_(WIA_EVENT_ITEM_DELETED, Join(folder_, name_));
    return true;
  }

  bool WriteProperty(uint32_t PropId, const TWiaPropValue& Value) override {
    if (!(type_ & WiaItemTypeFile)) return false;
    // One page through the callback, in the file's own format.
    if (PropId == WIA_IPA_TYMED) return Value.Kind == TWiaPropValue::Int && Value.IntValue == TYMED_CALLBACK;
    // Nothing is stored: the write succeeds only when the asked format is the one the file already
    // has. Finding that out reads the whole file from the camera, so the value's kind is tested
    // first and a wrong kind costs no read.
    if (PropId == WIA_IPA_FORMAT) {
      std::vector<uint8_t> bytes;
      TWiaGUID format;
      return Value.Kind == TWiaPropValue::ClassId && Fetch(bytes, format) && Value.Guid == format;
    }
    return false;
  }

  bool ReadProperty(uint32_t PropId, TWiaPropValue& Value) override {
    if (!(type_ & WiaItemTypeFile)) return false;
    if (PropId == WIA_IPA_TYMED) {
      Value = TWiaPropValue::FromInt(TYMED_CALLBACK);
      return true;
    }
    return false;
  }

  std::shared_ptr<IWiaDataTransfer> DataTransfer() override {
    if (!(type_ & WiaItemTypeFile)) return nullptr;
    // Points at this item's other base but shares its ownership, so the interface keeps the item
    // and its camera alive.
    return std::shared_ptr<IWiaDataTransfer>(shared_from_this(), static_cast<IWiaDataTransfer*>(this));
  }

  bool idtGetBandedData(const TWiaDataTransferInfo&, IWiaDataCallback& Callback) override {
    std::vector<uint8_t> bytes;
    TWiaGUID format;
    // The whole file is in memory before the first message, so the callbacks run without the
    // camera lock. Sizes travel as int32_t, hence the limit.
    if (!Fetch(bytes, format) || bytes.size() > 0x7fffffffu) return false;
    // A file of 150000 bytes goes out as a header, bands of 65536, 65536 and 18928 bytes, and a
    // termination. A non-zero answer to the header or a band ends the transfer without a
    // termination; an empty file sends no bands.
    if (!IEWiaSendHeader(Callback, format, static_cast<int32_t>(bytes.size()), 1) ||
        !IEWiaSendBands(Callback, bytes.data(), bytes.size(), 0, 65536))
      return false;
    return Callback.BandedDataCallback(IT_MSG_TERMINATION, 0, 100, 0, 0, 0, 0, nullptr) == 0;
  }

private:
  bool Fetch(std::vector<uint8_t>& bytes, TWiaGUID& format) {
    std::lock_guard<std::mutex> g(cam_->Lock);
    CameraFile* file = nullptr;
    if (GP().gp_file_new(&file) < GP_OK) return false;
    bool ok = GP().gp_camera_file_get(cam_->Cam, folder_.c_str(), name_.c_str(), GP_FILE_TYPE_NORMAL, file,
                                 cam_->Context) >= GP_OK;
    const char* data = nullptr;
    unsigned long size = 0;
    ok = ok && GP().gp_file_get_data_and_size(file, &data, &size) >= GP_OK;
    if (ok) {
      // Copied, because data belongs to file and goes with the unref below.
      bytes.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
      const char* mime = nullptr;
      // If this call fails, mime stays null, FormatOfMime answers undefined and the signature is
      // tried.
      GP().gp_file_get_mime_type(file, &mime);
      format = FormatOfMime(mime);
      // Some camera drivers name no type: the file's signature tells.
      if (format == WiaImgFmt_UNDEFINED) format = FormatOfSignature(bytes);
    }
    GP().gp_file_unref(file);
    return ok;
  }

  std::shared_ptr<TGPCamera> cam_;
  std::string folder_, name_;  // the root: folder "/", no name
  int32_t type_;
  TWiaEventSink events_;
};

class TGPDevice : public TWiaDevice {
public:
  TGPDevice(std::string model, std::string port) : model_(std::move(model)), port_(std::move(port)) {}
  TWiaPropertySet Properties() override {
    TWiaPropertySet p;
    // A device can be described without the library, since TDirectoryCamera does not check for it;
    // the driver version is then empty.
    const char** version = GPhotoApi() ? GP().gp_library_version(GP_VERSION_SHORT) : nullptr;
    // CreateDevice finds the device by this text, so it must come out the same on each call. A
    // folder camera over /photos gives "gphoto2:Directory Browse@disk:/photos".
    p[WIA_DIP_DEV_ID] = TWiaPropValue::FromString("gphoto2:" + model_ + "@" + port_);
    p[WIA_DIP_DEV_NAME] = TWiaPropValue::FromString(model_);
    // The type sits in the high word: 2 << 16 is 131072.
    p[WIA_DIP_DEV_TYPE] = TWiaPropValue::FromInt(StiDeviceTypeDigitalCamera << 16);
    p[WIA_DIP_DRIVER_VERSION] = TWiaPropValue::FromString(version && version[0] ? version[0] : "");
    p[WIA_DIP_PORT_NAME] = TWiaPropValue::FromString(port_);
    p[WIA_DIP_SERVER_NAME] = TWiaPropValue::FromString("local");
    p[WIA_DIP_VEND_DESC] = TWiaPropValue::FromString("libgphoto2");
    return p;
  }
  std::shared_ptr<IWiaItem> CreateRoot(TWiaEventSink Events) override {
    // Each call opens a connection of its own, which the root item then holds and passes on to its
    // children.
    auto cam = TGPCamera::Open(model_, port_);
    if (!cam) return nullptr;
    return std::make_shared<TGPItem>(cam, "/", "", WiaItemTypeRoot | WiaItemTypeFolder | WiaItemTypeDevice,
                                     std::move(Events));
  }

private:
  std::string model_, port_;
};

class TDetectedCameras : public TWiaDeviceSource {
public:
  void Devices(std::vector<std::shared_ptr<TWiaDevice>>& Out) override {
    if (!GPhotoApi()) return;  // no library, no camera
    GPContext* context = GP().gp_context_new();
    CameraList* list = nullptr;
    if (context && GP().gp_list_new(&list) >= GP_OK &&
        IgnoringForeignLeaks([&] { return GP().gp_camera_autodetect(list, context); }) >= GP_OK) {
      const int n = GP().gp_list_count(list);
      for (int i = 0; i < n; ++i) {
        // Both will point into the list; TGPDevice takes them as strings of its own before the
        // list is freed.
        const char* model = nullptr;
        const char* port = nullptr;
        if (GP().gp_list_get_name(list, i, &model) >= GP_OK && GP().gp_list_get_value(list, i, &port) >= GP_OK &&
            model && port)
          Out.push_back(std::make_shared<TGPDevice>(model, port));
      }
    }
    if (list) GP().gp_list_free(list);
    if (context) GP().gp_context_unref(context);
  }
};

class TDirectoryCamera : public TWiaDeviceSource {
public:
  explicit TDirectoryCamera(std::string folder) : folder_(std::move(folder)) {}
  void Devices(std::vector<std::shared_ptr<TWiaDevice>>& Out) override {
    // Offered without any check of the folder or the library; a missing library shows only when
    // CreateRoot returns nil.
    Out.push_back(std::make_shared<TGPDevice>("Directory Browse", "disk:" + folder_));
  }

private:
  std::string folder_;
};

}  // namespace

std::shared_ptr<TWiaDeviceSource> IEWiaDetectedCameraSource() { return std::make_shared<TDetectedCameras>(); }

std::shared_ptr<TWiaDeviceSource> IEWiaDirectoryCameraSource(const std::string& Folder) {
  return std::make_shared<TDirectoryCamera>(Folder);
}
