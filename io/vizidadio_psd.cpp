// Photoshop methods of the I/O component: the merged image into the load
// frame, the layers into an attached editing view once the read succeeded,
// and saves of the view's layers with their composite, or of the image alone.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/ieview.h"
#include "formats/iepsd.h"
#include "io/vizidadio.h"
#include "processing/vizidadproc.h"

namespace {

using TLayerList = std::vector<std::unique_ptr<TIELayer>>;

// The one layer's alpha, placed at its position and clipped to the image
// (negative positions included); the rest of the plane is transparent.
void AlphaFromLayer(TIEBitmap& Bitmap, TIELayer& Layer) {
  if (!Layer.Bitmap || !Layer.Bitmap->HasAlphaChannel() || Bitmap.IsEmpty()) return;
  TIEBitmap* src = Layer.Bitmap->GetAlphaChannel();
  TIEBitmap* dst = Bitmap.GetAlphaChannel();
  for (int32_t y = 0; y < dst->Height(); ++y) std::memset(dst->GetScanline(y), 0, size_t(dst->Width()));
  for (int32_t y = 0; y < src->Height(); ++y) {
    const int32_t ty = y + Layer.PosY;
    if (ty < 0 || ty >= dst->Height()) continue;
    const uint8_t* s = src->GetScanline(y);
    uint8_t* d = dst->GetScanline(ty);
    for (int32_t x = 0; x < src->Width(); ++x) {
      const int32_t tx = x + Layer.PosX;
      if (tx >= 0 && tx < dst->Width()) d[tx] = s[x];
    }
  }
}

}  // namespace

void TVizidAdIO::LoadFromFilePSD(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFilePSD(FileName); })) return;
  TFinishScope finish(*this);
  auto layers = std::make_shared<TLayerList>();
  const bool ok = LoadFileFrame(FileName, ioPSD, [layers](TStream& s, TIEBitmap& b, TIOParamsVals& p,
                                                          TIOProgressRecord& pr) {
    ReadPSDStream(s, &b, p, pr, p.PSD_LoadLayers, layers.get());
    if (!pr.IsAborting() && layers->size() == 1 && !p.PSD_LoadLayers) AlphaFromLayer(b, *(*layers)[0]);
  });
  if (ok) InstallPSDLayers(*layers);
}

void TVizidAdIO::LoadFromStreamPSD(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamPSD(Stream); })) return;
  TFinishScope finish(*this);
  auto layers = std::make_shared<TLayerList>();
  const bool ok = LoadStreamFrame(Stream, ioPSD, [layers](TStream& s, TIEBitmap& b, TIOParamsVals& p,
                                                          TIOProgressRecord& pr) {
    ReadPSDStream(s, &b, p, pr, p.PSD_LoadLayers, layers.get());
    if (!pr.IsAborting() && layers->size() == 1 && !p.PSD_LoadLayers) AlphaFromLayer(b, *(*layers)[0]);
  });
  if (ok) InstallPSDLayers(*layers);
}

// After a good read with layers: the view's layers are replaced (or added to).
void TVizidAdIO::InstallPSDLayers(std::vector<std::unique_ptr<TIELayer>>& Layers) {
  auto* view = dynamic_cast<TIEAbstractEditView*>(AttachedVizidAd());
  if (!view || !Params().PSD_LoadLayers || Layers.empty()) return;
  int32_t a = 0;
  if (Params().PSD_ReplaceLayers)
    view->LayersClear();
  else
    a = view->LayersAdd();
  TIELayer* target = view->GetLayer(a);
  if (!target) return;
  if (Layers[0]->PosX != 0 || Layers[0]->PosY != 0) {
    // A base layer of the document's size, transparent, under the first one.
    target->Reset();
    if (target->Bitmap) {
      target->Bitmap->Allocate(Params().Width, Params().Height, ie24RGB);
      TIEBitmap* alpha = target->Bitmap->GetAlphaChannel();
      for (int32_t y = 0; y < alpha->Height(); ++y) std::memset(alpha->GetScanline(y), 0, size_t(alpha->Width()));
    }
    target = view->GetLayer(view->LayersAdd());
    if (!target) return;
  }
  target->Assign(*Layers[0]);
  for (size_t i = 1; i < Layers.size(); ++i) {
    TIELayer* l = view->GetLayer(view->LayersAdd());
    if (l) l->Assign(*Layers[i]);
  }
}

namespace {

void WritePSDBody(TVizidAdIO& io, TIOParamsVals& Params, TStream& Stream, TIEBitmap& Bitmap,
                  TIOProgressRecord& Progress) {
  auto* view = dynamic_cast<TIEAbstractEditView*>(io.AttachedVizidAd());
  if (!view || view->LayersCount() == 0) return WritePSDStream(Stream, Params, Progress, Bitmap, {});
  // The composite of the layers, in layer 0's pixel format.
  TIEBitmap composite;
  view->LayersDrawTo(&composite);
  TIELayer* first = view->GetLayer(0);
  if (first && first->Bitmap && !first->Bitmap->IsEmpty() && composite.PixelFormat() != first->Bitmap->PixelFormat() &&
      first->Bitmap->PixelFormat() != ie32f) {
    TIEBitmap converted(composite.Width(), composite.Height(), first->Bitmap->PixelFormat());
    if (converted.CopyAndConvertFormat(&composite)) converted.MoveImageTo(&composite);
  }
  // A layer shown at a size other than its bitmap's goes out resampled to it
  // (with its own filter when it has one), from a copy: the view's layers
  // stay as they are.
  std::vector<std::unique_ptr<TIELayer>> resized;
  std::vector<TIELayer*> list;
  for (int32_t i = 0; i < view->LayersCount(); ++i) {
    TIELayer* l = view->GetLayer(i);
    if (l && !l->IsMask && l->Bitmap && !l->Bitmap->IsEmpty() &&
        (l->GetWidth() != l->Bitmap->Width() || l->GetHeight() != l->Bitmap->Height()) && l->GetWidth() > 0 &&
        l->GetHeight() > 0) {
      auto copy = std::make_unique<TIELayer>(nullptr, false, nullptr);
      copy->Assign(*l);
      TVizidAdProc proc;
      proc.SetAttachedTIEBitmap(copy->Bitmap);
      proc.Resample(l->GetWidth(), l->GetHeight(), l->UseResampleFilter ? l->ResampleFilter : rfNone);
      copy->Width = copy->Height = 0;
      l = copy.get();
      resized.push_back(std::move(copy));
    }
    list.push_back(l);
  }
  WritePSDStream(Stream, Params, Progress, composite, list);
}

}  // namespace

void TVizidAdIO::SaveToFilePSD(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFilePSD(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioPSD, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePSDBody(*this, Params(), s, b, pr);
  });
}

void TVizidAdIO::SaveToStreamPSD(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamPSD(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioPSD, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePSDBody(*this, Params(), s, b, pr);
  });
}

void TVizidAdIO::ReadParamsPSD(TStream& Stream, TIOProgressRecord& Progress) {
  ReadPSDStream(Stream, nullptr, Params(), Progress, false, nullptr);
}
