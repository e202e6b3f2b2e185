// The editing view's layers stream: saving every layer, loading a stream or a
// ".lyr" file in place of the layers.
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "io/ielayersstream.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "platform/base/processrole.h"
#include "views/vizidadview.h"

bool TVizidAdView::LayersSaveToStream(TStream& stream, int32_t encoding) { return LayersWrite(stream, encoding, false); }

bool TVizidAdView::LayersSaveSnapshot(TStream& stream, int32_t encoding) { return LayersWrite(stream, encoding, true); }

bool TVizidAdView::LayersLoadFromStream(TStream& stream) { return LayersRead(stream, false); }

bool TVizidAdView::LayersLoadSnapshot(TStream& stream) {
  // The view's own undo snapshot.
  TIEReadingOwnBytes own(ieobViewStreams);
  return LayersRead(stream, true);
}

bool TVizidAdView::LayersWrite(TStream& stream, int32_t encoding, bool utf8Names) {
  // The layers are written as they are: no layer becomes current on the way,
  // so the current layer, its selection and SelectableLayersOnly stay.
  LayersSync();
  std::vector<TIELayer*> list;
  for (const auto& l : fLayers) list.push_back(l.get());
  return IEWriteLayersStream(stream, list, encoding, utf8Names);
}

bool TVizidAdView::LayersRead(TStream& stream, bool utf8Names) {
  LayersSync();
  std::vector<std::unique_ptr<TIELayer>> read;
  // Everything is decoded before the view changes.
  if (!IEReadLayersStream(stream, read, fLayers[0].get(), this, utf8Names)) return false;
  TIELayer* base = fLayers[0].get();
  if (!IEHandOverImage(*read[0]->Bitmap, base->Bitmap)) return false;
  IECopyStreamedLayerSettings(*base, *read[0]);
  base->ScreenBox = TRect{};
  base->MaskCache.reset();
  // Layer 0 is current while the others are replaced, so the view's image
  // never names a freed bitmap.
  fLayersCurrent = 0;
  LinkCurrentLayer();
  fLayers.resize(1);
  for (size_t i = 1; i < read.size(); ++i) fLayers.push_back(std::move(read[i]));
  const int32_t last = LayersCount() - 1;
  if (last > 0) {
    SetLayersCurrent(last);
  } else {
    CallBitmapChangeEvents();
  }
  if (fIO) {
    TIOParamsVals& p = fIO->Params();
    p.Width = p.OriginalWidth = base->Bitmap->Width();
    p.Height = p.OriginalHeight = base->Bitmap->Height();
  }
  Update();
  return true;
}

bool TVizidAdView::LayersLoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream buffered(file, false, 65536);
  return LayersLoadFromStream(buffered);
}
