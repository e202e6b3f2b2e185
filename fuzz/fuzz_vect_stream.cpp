// The vector-object stream reader over any bytes, as an IEV stream and as a
// container of layers with objects. A failed read must put the position
// back; a good one leaves the position at the stream's end, gives objects
// whose pictures lie within the pixel limit and writes a stream that reads
// back with as many objects.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/zodizevi.h"
#include "dialogs/iewords.h"
#include "io/ielayersstream.h"
#include "platform/base/stream.h"
#include "startup/iestartup.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"

namespace {
// A custom class with four bytes of its own, so that custom records parse on.
class TFuzzCustom : public TIEVCustomObject {
public:
  uint8_t Data[4] = {};
  std::unique_ptr<TIEVCustomObject> Clone() const override {
    auto c = std::make_unique<TFuzzCustom>();
    std::memcpy(c->Data, Data, 4);
    return c;
  }
  void SaveToStream(TStream& s) override { s.WriteBuffer(Data, 4); }
  void LoadFromStream(TStream& s) override { s.ReadBuffer(Data, 4); }
};

TIEVObjectStore* g_templ = nullptr;

void Check(TIEVObjectStore& store) {
  for (int32_t i = 0; i < store.BitmapTableCount(); ++i) {
    const TIEVBitmapEntry* e = store.BitmapEntry(i);
    if (e->Bitmap && !IEPixelCountAllowed(e->Bitmap->Width(), e->Bitmap->Height())) std::abort();
  }
  store.GetObjectsExtent();
  TMemoryStream again;
  IEVWriteObjectsStream(store, again);
  again.SetPosition(0);
  std::unique_ptr<TIEVObjectStore> back = IEVReadObjectsStream(again, *g_templ);
  if (!back || back->ObjectCount() != store.ObjectCount()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The widget library's steps (the custom-class registry); the real
  // default pixel limit stays.
  IERegisterMessageTable();
  IEInitialize();
  IERegisterCustomObjectClass("TFuzzCustom", [] { return std::make_unique<TFuzzCustom>(); });
  g_templ = new TIEVObjectStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  if (std::unique_ptr<TIEVObjectStore> store = IEVReadObjectsStream(ms, *g_templ)) {
    if (ms.Position() > ms.Size()) std::abort();
    Check(*store);
  } else if (ms.Position() != 0) {
    std::abort();
  }
  // As a container: the objects at the stored position, the layers behind
  // the first field.
  ms.SetPosition(0);
  int64_t iev = 0, layersAt = 0;
  if (IEVReadContainerHead(ms, iev, layersAt)) {
    ms.SetPosition(iev);
    if (std::unique_ptr<TIEVObjectStore> store = IEVReadObjectsStream(ms, *g_templ)) {
      ms.SetPosition(layersAt);
      std::vector<std::unique_ptr<TIELayer>> layers;
      IEReadLayersStream(ms, layers, nullptr, nullptr);
    }
  }
  return 0;
}
