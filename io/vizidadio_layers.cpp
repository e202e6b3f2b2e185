// The layer and vector-object files of the I/O component. Layers files (26)
// go into an attached editing view as its layers, or, without one, are
// composed into the working bitmap as the view would flatten them. Vector
// objects (25) go into an attached vector view, whose image takes the
// objects' extent, white and transparent; without one they are merged into a
// white, transparent image of their extent. Layers with objects (27) go into
// an attached vector view, or are composed and merged. The objects are read
// through the objects' services that the widget library installs, so no
// widget is made here; a worker parses and posts the hand-over to the view.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/iestreams.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "io/ielayersstream.h"
#include "io/vizidadio.h"
#include "platform/base/processrole.h"
#include "platform/base/threads.h"
#include "processing/ielayerscompose.h"

namespace {
// The layers' pixels that their blocks' bytes can hold: each block its bytes
// times its encoding's largest expansion. Pixels beyond that lean on the
// floor (a block of a few bytes claiming a megapixel) and buy no canvas.
int64_t BackedPixels(const std::vector<std::unique_ptr<TIELayer>>& layers, const std::vector<int64_t>& blockBytes,
                     int32_t encoding) {
  const int64_t perByte = encoding == -1   ? IEExpansion::Deflate
                          : encoding == -2 ? IEExpansion::Uncompressed
                                           : IELoadExpansionOf(encoding);
  int64_t backed = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    TIEBitmap* b = layers[i]->Bitmap;
    if (!b || b->Width() <= 0 || b->Height() <= 0) continue;
    const int64_t pixels = int64_t{b->Width()} * b->Height();
    const int64_t bytes = i < blockBytes.size() ? blockBytes[i] : 0;
    const int64_t held = bytes > 0 && perByte > 0 && bytes < INT64_MAX / perByte ? bytes * perByte : INT64_MAX;
    backed += std::min(pixels, held);
  }
  return backed;
}

// The body of a view-less load: the layers composed at 100 %, white under them.
bool ComposeLayers(TStream& Stream, TIEBitmap& Bitmap) {
  std::vector<std::unique_ptr<TIELayer>> layers;
  std::vector<TIELayer*> list;
  std::vector<int64_t> blockBytes;
  int32_t encoding = 0;
  TIELayersComposeOptions options;
  if (!IEReadLayersStream(Stream, layers, nullptr, nullptr, false, &blockBytes, &encoding)) return false;
  options.DataPixels = BackedPixels(layers, blockBytes, encoding);
  for (const auto& l : layers) list.push_back(l.get());
  return IEComposeLayers(list, Bitmap, options);
}

void SetImageParams(TIEBitmap& Bitmap, TIOParamsVals& Params) {
  Params.Width = Params.OriginalWidth = Bitmap.Width();
  Params.Height = Params.OriginalHeight = Bitmap.Height();
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = 3;
}

void ComposeBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  if (!ComposeLayers(Stream, Bitmap)) return Progress.Abort();
  SetImageParams(Bitmap, Params);
}

// The most pixels of the objects' image one byte of their stream accounts
// for. Vector objects have no codec to bound them: a changed coordinate
// makes a box of any size. A few hundred bytes (one object) still give an
// image of some ten million pixels, a photograph's size, and larger
// extents need streams of more objects or pictures.
constexpr int64_t kObjectsPixelsPerByte = int64_t{1} << 15;

// Units of merging work (pixels the objects' boxes cover) per pixel the
// objects' bytes account for: objects may overlap, but a few bytes of
// deflated records repeating one large box do not paint it ten thousand times.
constexpr int64_t kObjectsWorkPerPixel = 16;

// The bytes of the objects that account for their image: those that can carry
// pixels when the objects know them, else the stream's Bytes.
int64_t ObjectsBytes(TIELoadedObjects& o, int64_t Bytes) {
  const int64_t own = o.PixelBytes();
  return own >= 0 ? std::min(own, Bytes) : Bytes;
}

// The image of objects: their extent (refused when empty, above the pixel
// limit or beyond what the objects' Bytes account for), white and fully
// transparent.
bool ExtentAllowed(const TRect& e, int64_t Bytes) {
  return e.Right >= 1 && e.Bottom >= 1 && IEInputCanHold(e.Right, e.Bottom, Bytes, kObjectsPixelsPerByte);
}

// Merging the objects stays within the work their bytes account for; the
// work is charged to the load.
bool MergeAllowed(TIELoadedObjects& o, int64_t Bytes) {
  const int64_t allowed = std::max(IEInputFloorPixels, Bytes * kObjectsPixelsPerByte) * kObjectsWorkPerPixel;
  const int64_t work = o.DrawWork();
  // Work over the objects' own bound is refused before it is charged (the
  // load never holds work it will not do), with its reason.
  if (work > allowed) {
    IELoadNoteRefusal("drawing the objects needs more work than its data can hold: " + std::to_string(work) +
                      " units, " + std::to_string(allowed) + " allowed");
    return false;
  }
  return IELoadChargeWork(work);
}

bool BlankObjectsImage(TIEBitmap& Bitmap, const TRect& e, int64_t Bytes) {
  // The image is made here: its pixels are claimed against the load.
  if (e.Right < 1 || e.Bottom < 1 || !IEInputClaim(e.Right, e.Bottom, Bytes, kObjectsPixelsPerByte) ||
      !Bitmap.Allocate(e.Right, e.Bottom, ie24RGB))
    return false;
  Bitmap.Fill(0xFFFFFF);
  TIEBitmap* alpha = Bitmap.GetAlphaChannel();
  if (!alpha) return false;
  alpha->Fill(0);
  alpha->Full = false;
  return true;
}

// Objects merged into a white, transparent image of their extent.
void ObjectsBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  const int64_t start = Stream.Position();
  std::unique_ptr<TIELoadedObjects> objects = IELoadObjects(Stream);
  if (!objects) return Progress.Abort();
  const int64_t bytes = ObjectsBytes(*objects, Stream.Position() - start);
  if (!MergeAllowed(*objects, bytes) || !BlankObjectsImage(Bitmap, objects->Extent(), bytes)) return Progress.Abort();
  objects->MergeInto(Bitmap);
  SetImageParams(Bitmap, Params);
}

// The container's first field: the absolute position of its objects, behind
// at least a layers header.
bool ReadContainerHead(TStream& Stream, int64_t& Objects) {
  const int64_t start = Stream.Position();
  uint8_t b[4];
  if (Stream.Read(b, 4) != 4) return false;
  Objects = int64_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
  if (Objects >= start + 4 + 25 && Objects < Stream.Size()) return true;
  IELoadNoteRefusal("its objects are said to start at byte " + std::to_string(Objects) +
                    ", which is not behind its layers' header within the file's " + std::to_string(Stream.Size()) +
                    " bytes");
  return false;
}

// Layers composed, then the objects merged into them.
void LayersObjectsBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  int64_t objectsAt = 0;
  if (!ReadContainerHead(Stream, objectsAt)) return Progress.Abort();
  // Objects first: a damaged part fails before any pixels are composed.
  const int64_t layersAt = Stream.Position();
  Stream.SetPosition(objectsAt);
  std::unique_ptr<TIELoadedObjects> objects = IELoadObjects(Stream);
  if (!objects || !MergeAllowed(*objects, ObjectsBytes(*objects, Stream.Position() - objectsAt)))
    return Progress.Abort();
  const int64_t end = Stream.Position();
  Stream.SetPosition(layersAt);
  if (!ComposeLayers(Stream, Bitmap)) return Progress.Abort();
  objects->MergeInto(Bitmap);
  Stream.SetPosition(end);
  SetImageParams(Bitmap, Params);
}

// A vector view's image for its objects: their extent, white, transparent.
void ShowObjectsImage(TIEAbstractView& v, const TRect& e, int64_t Bytes) {
  auto* ev = dynamic_cast<TIEAbstractEditView*>(&v);
  TIEBitmap* image = ev ? ev->GetViewIEBitmap() : nullptr;
  if (!image || !BlankObjectsImage(*image, e, Bytes)) return;
  if (TVizidAdIO* io = ev->GetIO()) {
    TIOParamsVals& p = io->Params();
    p.Width = p.OriginalWidth = e.Right;
    p.Height = p.OriginalHeight = e.Bottom;
  }
  ev->CallBitmapChangeEvents();
  ev->Update();
}
}  // namespace

void TVizidAdIO::LoadFromFileLayersObjects(const std::string& FileName, TIEFileFormatId FileType) {
  auto* view = dynamic_cast<TIEAbstractEditView*>(AttachedVizidAd());
  auto* vect = dynamic_cast<TIEAbstractVectView*>(AttachedVizidAd());
  if (FileType == ioLYR && view && IsGuiThread()) {
    // Into the view's layers, here on the view's thread.
    TFinishScope finish(*this);
    SetAborting(true);
    const bool ok = view->LayersLoadFromFile(FileName);
    Params().FileType = FileType;
    SetAborting(!ok);
    return;
  }
  if (FileType == ioALL && vect && IsGuiThread()) {
    TFinishScope finish(*this);
    SetAborting(true);
    const bool ok = vect->LoadLayersAndObjectsFromFile(FileName);
    Params().FileType = FileType;
    SetAborting(!ok);
    return;
  }
  if (QueueAsync([this, FileName, FileType] { LoadFromFileLayersObjects(FileName, FileType); })) return;
  TFinishScope finish(*this);
  std::error_code sizeError;
  const auto fileBytes = std::filesystem::file_size(std::filesystem::u8path(FileName), sizeError);
  TIELoadScope load(sizeError ? -1 : static_cast<int64_t>(fileBytes), IELoadExpansionOf(FileType));
  if (FileType != ioLYR && FileType != ioIEV && FileType != ioALL) return SetAborting(true);
  if (FileType == ioIEV && vect) {
    // Parsed here (on any thread); the view takes the objects and its image
    // the objects' extent on its own thread.
    SetAborting(true);
    std::shared_ptr<TIELoadedObjects> objects;
    int64_t bytes = 0;
    {
      TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
      TIEBufferedReadStream buffered(file, false, 65536);
      objects = IELoadObjects(buffered);
      bytes = buffered.Position();
    }
    if (!objects) return;
    bytes = ObjectsBytes(*objects, bytes);
    const TRect extent = objects->Extent();
    if (!ExtentAllowed(extent, bytes)) return;
    Params().FileType = FileType;
    SetAborting(false);
    auto install = [objects, extent, bytes](TIEAbstractView& v) {
      if (objects->InstallInto(v)) ShowObjectsImage(v, extent, bytes);
    };
    if (IsGuiThread())
      install(*AttachedVizidAd());
    else
      PostToView(install);
    return;
  }
  if ((FileType == ioLYR && view) || (FileType == ioALL && vect)) {
    // On a worker: the file is read and checked here, and the view takes its
    // layers (and objects) on its own thread.
    SetAborting(true);
    auto data = std::make_shared<TMemoryStream>();
    {
      TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
      data->CopyFrom(file, 0);
    }
    data->SetPosition(0);
    int64_t objectsAt = 0;
    if (FileType == ioALL) {
      if (!ReadContainerHead(*data, objectsAt)) return;
      const int64_t layersAt = data->Position();
      data->SetPosition(objectsAt);
      if (!IELoadObjects(*data)) return;
      data->SetPosition(layersAt);
    }
    std::vector<std::unique_ptr<TIELayer>> check;
    if (!IEReadLayersStream(*data, check, nullptr, nullptr)) return;
    check.clear();
    Params().FileType = FileType;
    SetAborting(false);
    PostToView([data, FileType](TIEAbstractView& v) {
      data->SetPosition(0);
      if (FileType == ioALL) {
        if (auto* vv = dynamic_cast<TIEAbstractVectView*>(&v)) vv->LoadLayersAndObjectsFromStream(*data);
      } else if (auto* ev = dynamic_cast<TIEAbstractEditView*>(&v)) {
        ev->LayersLoadFromStream(*data);
      }
    });
    return;
  }
  if (FileType == ioLYR)
    LoadFileFrame(FileName, ioLYR, ComposeBody);
  else if (FileType == ioIEV)
    LoadFileFrame(FileName, ioIEV, ObjectsBody);
  else
    LoadFileFrame(FileName, ioALL, LayersObjectsBody);
}

void TVizidAdIO::LoadFromStreamLayersObjects(TStream& Stream, TIEFileFormatId FileType) {
  TFinishScope finish(*this);
  auto* view = dynamic_cast<TIEAbstractEditView*>(AttachedVizidAd());
  auto* vect = dynamic_cast<TIEAbstractVectView*>(AttachedVizidAd());
  Params().FileType = FileType;
  if (!IEOutsideReadMayRun("a layers or objects stream")) return SetAborting(true);
  TIELoadScope load(IELoadDataBytes(Stream), IELoadExpansionOf(FileType));
  // Only into a view of the right kind, on its thread; without one nothing
  // is loaded.
  if (!IsGuiThread()) return SetAborting(true);
  if (FileType == ioLYR && view) return SetAborting(!view->LayersLoadFromStream(Stream));
  if (FileType == ioIEV && vect) return SetAborting(!vect->LoadObjectsFromStream(Stream));
  if (FileType == ioALL && vect) return SetAborting(!vect->LoadLayersAndObjectsFromStream(Stream));
  SetAborting(true);
}
