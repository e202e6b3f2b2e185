// The layer and vector-object files of the I/O component. Layers files (26)
// go into an attached editing view as its layers, or, without one, are
// composed into the working bitmap as the view would flatten them. Vector
// objects (25) and layers with objects (27) are refused until their stream
// is built.
#include <memory>
#include <vector>

#include "core/ielayer.h"
#include "core/iestreams.h"
#include "io/ielayersstream.h"
#include "io/vizidadio.h"
#include "platform/base/threads.h"
#include "processing/ielayerscompose.h"

namespace {
// The body of a view-less load: the layers composed at 100 %, white under them.
void ComposeBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  std::vector<std::unique_ptr<TIELayer>> layers;
  std::vector<TIELayer*> list;
  TIELayersComposeOptions options;
  if (!IEReadLayersStream(Stream, layers, nullptr, nullptr)) return Progress.Abort();
  for (const auto& l : layers) list.push_back(l.get());
  if (!IEComposeLayers(list, Bitmap, options)) return Progress.Abort();
  Params.Width = Params.OriginalWidth = Bitmap.Width();
  Params.Height = Params.OriginalHeight = Bitmap.Height();
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = 3;
}
}  // namespace

void TVizidAdIO::LoadFromFileLayersObjects(const std::string& FileName, TIEFileFormatId FileType) {
  auto* view = dynamic_cast<TIEAbstractEditView*>(AttachedVizidAd());
  if (FileType == ioLYR && view && IsGuiThread()) {
    // Into the view's layers, here on the view's thread.
    TFinishScope finish(*this);
    SetAborting(true);
    const bool ok = view->LayersLoadFromFile(FileName);
    Params().FileType = FileType;
    SetAborting(!ok);
    return;
  }
  if (QueueAsync([this, FileName, FileType] { LoadFromFileLayersObjects(FileName, FileType); })) return;
  TFinishScope finish(*this);
  if (FileType != ioLYR) return SetAborting(true);
  if (view) {
    // On a worker: the file is read and checked here, and the view takes its
    // layers on its own thread.
    SetAborting(true);
    auto data = std::make_shared<TMemoryStream>();
    {
      TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
      data->CopyFrom(file, 0);
    }
    data->SetPosition(0);
    std::vector<std::unique_ptr<TIELayer>> check;
    if (!IEReadLayersStream(*data, check, nullptr, nullptr)) return;
    check.clear();
    Params().FileType = FileType;
    SetAborting(false);
    PostToView([data](TIEAbstractView& v) {
      if (auto* ev = dynamic_cast<TIEAbstractEditView*>(&v)) {
        data->SetPosition(0);
        ev->LayersLoadFromStream(*data);
      }
    });
    return;
  }
  LoadFileFrame(FileName, ioLYR, ComposeBody);
}

void TVizidAdIO::LoadFromStreamLayersObjects(TStream& Stream, TIEFileFormatId FileType) {
  TFinishScope finish(*this);
  auto* view = dynamic_cast<TIEAbstractEditView*>(AttachedVizidAd());
  Params().FileType = FileType;
  // Only into a view of the right kind; without one nothing is loaded.
  if (FileType != ioLYR || !view || !IsGuiThread()) return SetAborting(true);
  SetAborting(!view->LayersLoadFromStream(Stream));
}
