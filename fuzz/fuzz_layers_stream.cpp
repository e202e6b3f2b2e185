// The layers stream reader over any bytes, then the composition of what it
// read and the layer record reader over the same bytes. A failed read must
// give no layers; a good one gives layers with bitmaps under the pixel limit.
// The record reader must leave the stream inside it, behind the record.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/zodizevi.h"
#include "io/ielayersstream.h"
#include "platform/base/stream.h"
#include "processing/ielayerscompose.h"
#include "startup/iestartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The raster encodings read through the format registry. The real default
  // pixel limit stays: a size the data cannot hold is a finding.
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream ms;
  if (size > 0) ms.WriteBuffer(data, static_cast<int64_t>(size));
  ms.SetPosition(0);
  std::vector<std::unique_ptr<TIELayer>> layers;
  if (!IEReadLayersStream(ms, layers, nullptr, nullptr)) {
    if (!layers.empty()) std::abort();
  } else {
    std::vector<TIELayer*> list;
    for (const auto& l : layers) {
      if (!l->Bitmap || !IEPixelCountAllowed(l->Bitmap->Width(), l->Bitmap->Height())) std::abort();
      list.push_back(l.get());
    }
    // Positions place layers anywhere: the composition must bound its canvas
    // by what the layers hold, whatever their positions.
    TIEBitmap out;
    IEComposeLayers(list, out, TIELayersComposeOptions());
  }
  ms.SetPosition(0);
  TIELayer record(nullptr, false, nullptr);
  record.LoadFromStream(ms);
  if (ms.Position() > ms.Size()) std::abort();
  return 0;
}
