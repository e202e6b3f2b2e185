// The I/O component: attachment, the load and save frames, and the dispatch
// of the entry points to the per-format methods (io/vizidadio_<format>.cpp)
// and to the routines of formats registered at run time.
#include "io/vizidadio.h"
#include "platform/base/processrole.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "core/ieplatformutils.h"
#include "core/iequantizer.h"
#include "core/iestreams.h"
#include "io/iedetect.h"
#include "io/ieiothread.h"
#include "io/ieurl.h"
#include "io/ietwain.h"
#include "platform/base/exceptions.h"
#include "platform/base/threads.h"
#include "platform/graphics/image.h"

namespace {

// True for a name that exists but is not a regular file (a folder, a named
// pipe, a device): opening a pipe would wait for a writer forever, and none
// of them holds an image. A missing name is left to the open, which raises.
bool VizExistsButNotRegular(const std::string& name) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(std::filesystem::path(name), ec);
  if (ec || !std::filesystem::exists(st)) return false;
  return !std::filesystem::is_regular_file(st);
}

// Save-by-extension table: the first entry whose list holds the lower-cased
// extension (with its dot) decides the type.
struct TExtType {
  const char* ext;
  TIEFileFormatId type;
};
constexpr TExtType kSaveExtensions[] = {
    {".jpg", ioJPEG},  {".jpeg", ioJPEG}, {".jpe", ioJPEG},   {".jif", ioJPEG},  {".jp2", ioJP2},
    {".j2k", ioJ2K},   {".jpc", ioJ2K},   {".j2c", ioJ2K},    {".pcx", ioPCX},   {".dcx", ioDCX},
    {".gif", ioGIF},   {".tif", ioTIFF},  {".tiff", ioTIFF},  {".fax", ioTIFF},  {".g3f", ioTIFF},
    {".g3n", ioTIFF},  {".png", ioPNG},   {".bmp", ioBMP},    {".dib", ioBMP},   {".rle", ioBMP},
    {".tga", ioTGA},   {".targa", ioTGA}, {".vda", ioTGA},    {".icb", ioTGA},   {".vst", ioTGA},
    {".win", ioTGA},   {".pxm", ioPXM},   {".pbm", ioPXM},    {".pgm", ioPXM},   {".ppm", ioPXM},
    {".ico", ioICO},   {".wbmp", ioWBMP}, {".ps", ioPS},      {".eps", ioPS},    {".pdf", ioPDF},
    {".psd", ioPSD},   {".hdp", ioHDP},   {".wdp", ioHDP},
};

TIEFileFormatId SaveTypeOfExtension(const std::string& ext) {
  for (const TExtType& e : kSaveExtensions)
    if (ext == e.ext) return e.type;
  return ioUnknown;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and attachment

TVizidAdIO::TVizidAdIO(TComponent* AOwner) : TComponent(AOwner) {
  fWorker = TIEIOThread::Create(this);
  fLife = std::make_shared<TVizidAdIO*>(this);
  fParams = std::make_unique<TIOParamsVals>(this);
  fTWainParams = std::make_unique<TIETWainParams>(this);
  NewOwnedBitmap();
}

std::unique_ptr<TVizidAdIO> TVizidAdIO::CreateFromIEBitmap(TIEBitmap* Bitmap) {
  auto io = std::make_unique<TVizidAdIO>(nullptr);
  io->SetAttachedTIEBitmap(Bitmap);
  return io;
}

TVizidAdIO::~TVizidAdIO() {
  // No background call outlives the component (one that frees it from the
  // worker is the last to run); calls posted to the GUI thread find it gone.
  WaitThreads(false);
  // Documents left open are completed (failures only remove their files).
  CloseDocumentsOnDestroy();
  fWorker->Release();
  fLife.reset();
  DropView(true);
  if (fAttachedTImage) RemoveFreeNotification(fAttachedTImage);
  fAttachedTImage = nullptr;
  fAttachedGraphic = nullptr;
  fParams.reset();
  FreeOwnedBitmap();
}

void TVizidAdIO::NewOwnedBitmap() {
  fAttachedGraphic = nullptr;
  auto b = std::make_unique<TIEBitmap>();
  b->DitherMethod = fDitherMethod;
  fIEBitmap = b.get();
  fOwnedBitmap = std::move(b);
}

void TVizidAdIO::FreeOwnedBitmap() {
  if (fOwnedBitmap && fIEBitmap == fOwnedBitmap.get()) fIEBitmap = nullptr;
  fOwnedBitmap.reset();
}

void TVizidAdIO::DropView(bool unregister) {
  if (fAttachedView && fChangeRecord && unregister) fAttachedView->RemoveBitmapChangeEvent(fChangeRecord);
  fChangeRecord = nullptr;
  fAttachedView = nullptr;
  fViewHandle = TIEViewHandle();
}

void TVizidAdIO::DropTImage() {
  if (fAttachedTImage) RemoveFreeNotification(fAttachedTImage);
  fAttachedTImage = nullptr;
}

void TVizidAdIO::SetAttachedVizidAd(TIEAbstractView* View) {
  if (!View) {
    // Detaching: the component goes back to an image of its own. (An image
    // control attachment is not a view's and stays.)
    if (fAttachedView) {
      DropView(true);
      NewOwnedBitmap();
    }
    return;
  }
  DropView(true);
  DropTImage();
  fAttachedView = View;
  fViewHandle = View->ViewHandle();
  if (TIEBitmap* vb = View->GetViewIEBitmap()) {
    FreeOwnedBitmap();
    fIEBitmap = vb;
    fAttachedGraphic = nullptr;
  } else {
    // A view without an image of this family: follow its platform bitmap
    // through an owned bitmap that wraps it.
    NewOwnedBitmap();
    if (TBitmap* g = View->GetViewBitmap())
      if (fIEBitmap->EncapsulateTBitmap(g, true)) fAttachedGraphic = g;
  }
  fChangeRecord = View->RegisterBitmapChangeEvent([this](TObject* Sender, bool Destroying) {
    ViewBitmapChanged(Sender, Destroying);
  });
}

void TVizidAdIO::ViewBitmapChanged(TObject* /*Sender*/, bool Destroying) {
  if (Destroying) {
    // Background calls work on the view's image: stop them before it goes.
    if (fWorker->RequestStop()) WaitThreads(true);
    // The view removes the record itself; nothing of it may be used again.
    fChangeRecord = nullptr;
    DropView(false);
    NewOwnedBitmap();
    return;
  }
  if (!fAttachedView) return;
  if (TIEBitmap* vb = fAttachedView->GetViewIEBitmap()) {
    if (fIEBitmap != vb) {
      FreeOwnedBitmap();
      fIEBitmap = vb;
    }
    fAttachedGraphic = nullptr;
  } else {
    // Re-wrap the view's current platform bitmap; never a nil working bitmap.
    if (!fOwnedBitmap || fIEBitmap != fOwnedBitmap.get()) NewOwnedBitmap();
    TBitmap* g = fAttachedView->GetViewBitmap();
    if (g && fIEBitmap->EncapsulateTBitmap(g, true)) {
      fAttachedGraphic = g;
    } else {
      fAttachedGraphic = nullptr;
      fIEBitmap->FreeImage(true);
    }
  }
  fParams->SetDpiX(fAttachedView->DpiX());
  fParams->SetDpiY(fAttachedView->DpiY());
}

void TVizidAdIO::SetAttachedTImage(TImage* Image) {
  if (!Image) {
    if (fAttachedTImage) {
      DropTImage();
      NewOwnedBitmap();
    }
    return;
  }
  DropView(true);
  if (fAttachedTImage != Image) DropTImage();
  fAttachedTImage = Image;
  // Wrapped in a bitmap of our own, so that a caller's or a view's image is
  // never emptied by the wrapping.
  NewOwnedBitmap();
  TBitmap* g = Image->Picture()->Bitmap();
  if (fIEBitmap->EncapsulateTBitmap(g, true)) fAttachedGraphic = g;
  FreeNotification(Image);
}

void TVizidAdIO::SetAttachedTIEBitmap(TIEBitmap* Bitmap) {
  if (!Bitmap) {
    if (fAttachedView || fAttachedTImage) return;
    NewOwnedBitmap();
    return;
  }
  DropView(true);
  DropTImage();
  ReplaceIEBitmap(Bitmap);
}

void TVizidAdIO::ReplaceIEBitmap(TIEBitmap* Bitmap) {
  fAttachedGraphic = nullptr;
  if (!Bitmap) {
    NewOwnedBitmap();
    return;
  }
  if (fOwnedBitmap && Bitmap == fOwnedBitmap.get()) return;
  FreeOwnedBitmap();
  fIEBitmap = Bitmap;
}

void TVizidAdIO::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent && AComponent == fAttachedTImage) {
    // The control (and its picture) is going away: forget its bitmap too.
    fAttachedTImage = nullptr;
    NewOwnedBitmap();
  }
}

TBitmap* TVizidAdIO::GetTBitmap() {
  if (fIEBitmap && fIEBitmap->Location() == ieTBitmap) return fIEBitmap->VclBitmap();
  return fAttachedGraphic;
}

TIEViewHandle TVizidAdIO::AttachedViewHandle() { return fViewHandle; }

TColor TVizidAdIO::Background() const { return fAttachedView ? fAttachedView->Background() : fBackground; }

void TVizidAdIO::SetBackground(TColor c) {
  if (!fAttachedView) fBackground = c;
}

void TVizidAdIO::SetDitherMethod(uint8_t v) {
  fDitherMethod = v;
  if (fIEBitmap) fIEBitmap->DitherMethod = v;
}

// ---------------------------------------------------------------------------
// Progress, finish, view updates

TVizidAdIO::TFinishScope::~TFinishScope() noexcept(false) {
  if (--io_.fCallDepth != 0) return;
  if (std::uncaught_exceptions() > uncaught_) {
    try {
      io_.DoFinishWork();
    } catch (...) {
    }
  } else {
    io_.DoFinishWork();
  }
}

TVizidAdIO::TIEStreamHeader TVizidAdIO::ReadStreamHeader(TStream& Stream, const char* Marker, int64_t& Length) {
  Length = 0;
  const int64_t start = Stream.Position();
  uint8_t header[12] = {};
  if (Stream.Read(header, 12) != 12 || std::memcmp(header, Marker, 4) != 0) {
    Stream.Seek(start, soBeginning);
    return TIEStreamHeader::None;
  }
  const int32_t stored = static_cast<int32_t>(uint32_t{header[8]} | uint32_t{header[9]} << 8 |
                                              uint32_t{header[10]} << 16 | uint32_t{header[11]} << 24);
  if (stored < 0 || start + 12 + stored > Stream.Size()) {
    Stream.Seek(start, soBeginning);
    return TIEStreamHeader::Invalid;
  }
  Length = stored;
  return TIEStreamHeader::Valid;
}

void TVizidAdIO::WriteStreamHeader(TStream& Stream, const char* Marker, TIOProgressRecord& Progress,
                                   const std::function<void()>& Body) {
  const int64_t start = Stream.Position();
  uint8_t header[12] = {};
  std::memcpy(header, Marker, 4);
  IESafeStreamWrite(Stream, Progress.Aborting, header, sizeof header);
  if (Progress.IsAborting()) return;
  Body();
  if (Progress.IsAborting()) return;
  const int64_t end = Stream.Position();
  const int64_t length = end - start - 12;
  if (length < 0 || length > INT32_MAX) return Progress.Abort();
  for (int i = 0; i < 4; i++) header[8 + i] = static_cast<uint8_t>(length >> (8 * i));
  Stream.Seek(start, soBeginning);
  IESafeStreamWrite(Stream, Progress.Aborting, header, sizeof header);
  Stream.Seek(end, soBeginning);
}

void TVizidAdIO::MaskToAlpha(TIEBitmap& Bitmap, std::unique_ptr<TIEMask>& Mask) {
  if (!Mask) return;
  std::unique_ptr<TIEMask> mask = std::move(Mask);
  const int32_t bpp = mask->BitsPerPixel();
  if (Bitmap.IsEmpty() || (bpp != 1 && bpp != 8)) return;
  TIEBitmap* alpha = Bitmap.GetAlphaChannel();
  if (!alpha) return;
  alpha->CopyFromTIEMask(mask.get());
  // The plane keeps the image's size; where the mask does not reach, the
  // image stays opaque.
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const int32_t aw = alpha->Width(), ah = alpha->Height();
  if (aw != w || ah != h) {
    alpha->SetWidth(w);
    alpha->SetHeight(h);
    if (aw < w) alpha->FillRect(aw, 0, w - 1, h - 1, 255);
    if (ah < h) alpha->FillRect(0, ah, w - 1, h - 1, 255);
    alpha->Full = false;
  }
}

TIOProgressRecord TVizidAdIO::MakeProgress() {
  return TIOProgressRecord([this](TObject* Sender, int per) { DoProgress(Sender, per); }, this, &fAborting);
}

void TVizidAdIO::DoProgress(TObject* Sender, int per) {
  if (!OnProgress || (fQuietProgress && per < 100)) return;
  if (fAttachedView && !IsGuiThread()) {
    PostViewMessage(IEM_PROGRESS, per);
    return;
  }
  OnProgress(Sender, per);
}

void TVizidAdIO::DoFinishWork() {
  fWorker->NoteFinish();
  if (fAttachedTImage && !IsGuiThread()) PostImageControlChange();
  DoProgress(this, 100);
  if (!OnFinishWork) return;
  if (fAttachedView && !IsGuiThread()) {
    PostViewMessage(IEM_FINISHWORK);
    return;
  }
  // A copy: the handler may free the component (a background call's handler
  // runs on the worker).
  const TNotifyEvent handler = OnFinishWork;
  handler(this);
}

void TVizidAdIO::UpdateViewDPI() {
  if (!fAttachedView) return;
  const int32_t x = fParams->DpiX, y = fParams->DpiY;
  auto apply = [x, y](TIEAbstractView& view) {
    auto* edit = dynamic_cast<TIEAbstractEditView*>(&view);
    if (!edit) return;
    edit->LockUpdate();
    edit->SetDpiX(x);
    edit->SetDpiY(y);
    edit->UnlockUpdateNoRefresh();
  };
  if (IsGuiThread())
    apply(*fAttachedView);
  else
    IEPostToView(fViewHandle, apply);
}

void TVizidAdIO::DoUpdate() {
  if (fAttachedGraphic && fIEBitmap) fIEBitmap->RemoveAlphaChannel(false);
  if (fAttachedView) {
    auto apply = [](TIEAbstractView& view) {
      view.Update();
      view.DoImageChange();
    };
    if (IsGuiThread())
      apply(*fAttachedView);
    else
      PostToView(apply);
  } else if (fAttachedTImage && IsGuiThread()) {
    // (From another thread the control is told when the call finishes.)
    fAttachedTImage->Invalidate();
  }
}

bool TVizidAdIO::MakeConsistentBitmap(TIEPixelFormatSet AllowedFormats) {
  if (!fIEBitmap) return false;
  if (fAttachedGraphic) fIEBitmap->EncapsulateTBitmap(fAttachedGraphic, false);
  if (AllowedFormats == 0) return true;
  const TIEPixelFormat f = fIEBitmap->PixelFormat();
  return f < 16 && (AllowedFormats & IEPixelFormatBit(f)) != 0;
}

// ---------------------------------------------------------------------------
// The load frame

bool TVizidAdIO::InstallImage(TIEBitmap& Scratch) {
  // An attached image control's bitmap is wrapped again (others may have
  // changed it); IEHandOverImage then copies into it.
  if (fAttachedGraphic && fIEBitmap->VclBitmap() != fAttachedGraphic)
    if (!fIEBitmap->EncapsulateTBitmap(fAttachedGraphic, true)) return false;
  return IEHandOverImage(Scratch, fIEBitmap);
}

bool TVizidAdIO::RunLoad(TStream& Stream, TIEFileFormatId FileType, const std::string& FileName,
                         const TIELoadBody& Body, const TIELoadOptions& Options) {
  // Outside input is read in a decoder process; a caller reads none.
  if (!IEOutsideReadMayRun("a load of the I/O component")) {
    SetAborting(true);
    return false;
  }
  SetAborting(false);
  TIEBitmap scratch;
  scratch.DitherMethod = fIEBitmap->DitherMethod;
  if (Options.PresetScratch && !fIEBitmap->IsEmpty()) {
    scratch.Allocate(fIEBitmap->Width(), fIEBitmap->Height(), fIEBitmap->PixelFormat());
    fIEBitmap->CopyPaletteTo(&scratch);
  }
  // The reader fills a copy: Params keeps its values until the read succeeded.
  TIOParamsVals params(nullptr);
  params.Assign(*fParams);
  params.ResetInfo();
  TIOProgressRecord progress = MakeProgress();
  {
    // The load's one budget: everything the reader allocates or decodes,
    // and the copy handed to the caller, is charged to it (a load nested
    // in another, such as a layer's image, charges the outer one).
    TIELoadScope load(IELoadDataBytes(Stream), IELoadExpansionOf(FileType));
    try {
      Body(Stream, scratch, params, progress);
    } catch (...) {
      SetAborting(true);
    }
    if (load.Refused()) SetAborting(true);
    if (Aborting()) return false;
    // The alpha plane's "Full" mark follows its samples, whichever reader
    // wrote them: a plane still marked opaque after a reader filled it in
    // would be dropped by whatever trusts the mark (the palette's store).
    if (scratch.HasAlphaChannel()) IESyncFull(scratch.GetAlphaChannel());
    if (Options.DpiDefault) {
      if (params.DpiX < 2) params.SetDpiX(DefaultDPIX);
      if (params.DpiY < 2) params.SetDpiY(DefaultDPIY);
    }
    if (!InstallImage(scratch) || load.Refused()) {
      SetAborting(true);
      return false;
    }
  }
  params.FileName = FileName;
  params.FileType = FileType;
  // The resolution reaches the view below, by the format's rule, not through
  // the record's own setters.
  TIOParamsOwner* owner = fParams->Owner;
  fParams->Owner = nullptr;
  fParams->Assign(params);
  fParams->Owner = owner;
  if (Options.AdjustDPI && fAutoAdjustDPI) AdjustDPI();
  if (Options.UpdateViewDPI) UpdateViewDPI();
  DoUpdate();
  return true;
}

bool TVizidAdIO::LoadFileFrame(const std::string& FileName, TIEFileFormatId FileType, const TIELoadBody& Body,
                               const TIELoadOptions& Options) {
  TFinishScope finish(*this);
  SetAborting(true);
  if (!MakeConsistentBitmap(0)) return false;
  if (VizExistsButNotRegular(FileName)) return false;
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream buffered(file, true, 8192);
  return RunLoad(buffered, FileType, FileName, Body, Options);
}

bool TVizidAdIO::LoadStreamFrame(TStream& Stream, TIEFileFormatId FileType, const TIELoadBody& Body,
                                 const TIELoadOptions& Options) {
  TFinishScope finish(*this);
  SetAborting(true);
  if (!MakeConsistentBitmap(0)) return false;
  return RunLoad(Stream, FileType, std::string(), Body, Options);
}

// ---------------------------------------------------------------------------
// The save frame

namespace {
// Whether the writer of a type keeps the image's alpha when it writes with
// the record's settings. Run-time formats decide for themselves.
bool WriterKeepsAlpha(TIEFileFormatId type, const TIOParamsVals& p) {
  switch (type) {
    case ioJPEG: case ioPCX: case ioPXM: case ioWBMP: case ioDCX: case ioHDP: case ioPS: case ioPDF:
      return false;
    case ioBMP:  // 32 bits only
      return p.BitsPerSample != 1 && p.BitsPerSample != 4 && p.SamplesPerPixel != 1;
    case ioTIFF:  // not in JPEG pages nor in CIELab ones
      return p.TIFF_Compression != 6 && p.TIFF_Compression != 7 && p.TIFF_Photometric != 7;
    default:
      return true;
  }
}

// The image a writer gets: the working bitmap, or a 24-bit copy of it; for a
// writer that drops alpha, composed over white first (a copy), so that the
// colours under transparent pixels never show.
TIEBitmap* SaveSource(TIEBitmap* working, TIEFileFormatId type, const TIOParamsVals& params, bool convert24,
                      std::unique_ptr<TIEBitmap>& copy) {
  if (!WriterKeepsAlpha(type, params)) {
    bool failed = false;
    std::unique_ptr<TIEBitmap> flat = IEComposedOverWhite(*working, failed);
    if (failed) return nullptr;
    if (flat) {
      copy = std::move(flat);
      working = copy.get();
    }
  }
  const TIEPixelFormat f = working->PixelFormat();
  if (!convert24 || f == ie24RGB || f == ie1g) return working;
  if (working->IsEmpty()) return nullptr;
  auto converted = std::make_unique<TIEBitmap>();
  if (!converted->Allocate(working->Width(), working->Height(), ie24RGB)) return nullptr;
  if (!converted->CopyAndConvertFormat(working)) return nullptr;
  copy = std::move(converted);
  return copy.get();
}
}  // namespace

void IETakeImageLayout(TIOParamsVals& Params, TIEFileFormatId Target, TIEBitmap& Image) {
  if (Params.FileType == ioUnknown || Params.FileType == Target || Params.SamplesPerPixel != 1) return;
  if (Image.IsEmpty() || Image.PixelFormat() != ie24RGB) return;
  // One sample of b bits holds 2^b colours (a palette) or gray levels, at
  // most 256; an image with no more keeps them exactly in it.
  const int32_t bits = Params.BitsPerSample;
  const int32_t held = bits >= 8 ? 256 : bits >= 1 ? 1 << bits : 256;
  TRGB palette[256];
  if (CollectExactPalette(&Image, held, palette)) return;
  Params.SamplesPerPixel = 3;
  Params.BitsPerSample = 8;
}

bool TVizidAdIO::SaveFileFrame(const std::string& FileName, TIEFileFormatId FileType, bool Convert24,
                               const TIESaveBody& Body) {
  TFinishScope finish(*this);
  SetAborting(true);
  if (!MakeConsistentBitmap(0)) return false;
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* source = SaveSource(fIEBitmap, FileType, *fParams, Convert24, copy);
  if (!source) return false;
  // A writer's exception reaches the caller once the private file is gone,
  // with Aborting set and the finish notified. A write the system refused (a
  // full disk, a quota, the file-size limit, EIO) is a failure whatever the
  // writer made of it, reported with the system's own text.
  std::exception_ptr failure;
  {
    // A private file beside the target; renamed over it only when complete.
    TIEWideFileStream file(FileName, ieFileCreateMode, iefcAtomic);
    SetAborting(false);
    TIOProgressRecord progress = MakeProgress();
    try {
      Body(file, *source, progress);
      if (!Aborting() && file.WriteError() == 0) file.Commit();
    } catch (...) {
      SetAborting(true);
      failure = std::current_exception();
    }
    if (file.WriteError() != 0) {
      SetAborting(true);
      failure = std::make_exception_ptr(EWriteError(std::strerror(file.WriteError())));
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (Aborting()) return false;
  fParams->FileName = FileName;
  fParams->FileType = FileType;
  return true;
}

bool TVizidAdIO::SaveStreamFrame(TStream& Stream, TIEFileFormatId FileType, bool Convert24, const TIESaveBody& Body) {
  TFinishScope finish(*this);
  SetAborting(true);
  if (!MakeConsistentBitmap(0)) return false;
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* source = SaveSource(fIEBitmap, FileType, *fParams, Convert24, copy);
  if (!source) return false;
  SetAborting(false);
  TIOProgressRecord progress = MakeProgress();
  try {
    Body(Stream, *source, progress);
  } catch (...) {
    SetAborting(true);
    throw;
  }
  return !Aborting();
}

// ---------------------------------------------------------------------------
// Dispatch to the per-format methods

bool TVizidAdIO::LoadFileByType(const std::string& FileName, TIEFileFormatId FileType) {
  switch (FileType) {
    case ioTIFF: LoadFromFileTIFF(FileName); return true;
    case ioGIF: LoadFromFileGIF(FileName); return true;
    case ioJPEG: LoadFromFileJpeg(FileName); return true;
    case ioPCX: LoadFromFilePCX(FileName); return true;
    case ioBMP: LoadFromFileBMP(FileName); return true;
    case ioICO: LoadFromFileICO(FileName); return true;
    case ioCUR: LoadFromFileCUR(FileName); return true;
    case ioPNG: LoadFromFilePNG(FileName); return true;
    case ioWMF:
    case ioEMF: ImportMetafile(FileName, -1, -1, true); return true;
    case ioTGA: LoadFromFileTGA(FileName); return true;
    case ioPXM: LoadFromFilePXM(FileName); return true;
    case ioJP2: LoadFromFileJP2(FileName); return true;
    case ioJ2K: LoadFromFileJ2K(FileName); return true;
    case ioWBMP: LoadFromFileWBMP(FileName); return true;
    case ioDCX: LoadFromFileDCX(FileName); return true;
    case ioRAW: LoadFromFileRAW(FileName); return true;
    case ioBMPRAW: LoadFromFileBMPRAW(FileName); return true;
    case ioPSD: LoadFromFilePSD(FileName); return true;
    case ioIEV:
    case ioLYR:
    case ioALL: LoadFromFileLayersObjects(FileName, FileType); return true;
    case ioDICOM: LoadFromFileDICOM(FileName); return true;
    case ioHDP: LoadFromFileHDP(FileName); return true;
    default: return false;
  }
}

bool TVizidAdIO::LoadStreamByType(TStream& Stream, TIEFileFormatId FileType) {
  switch (FileType) {
    case ioTIFF: LoadFromStreamTIFF(Stream); return true;
    case ioGIF: LoadFromStreamGIF(Stream); return true;
    case ioJPEG: LoadFromStreamJpeg(Stream); return true;
    case ioPCX: LoadFromStreamPCX(Stream); return true;
    case ioBMP: LoadFromStreamBMP(Stream); return true;
    case ioICO: LoadFromStreamICO(Stream); return true;
    case ioCUR: LoadFromStreamCUR(Stream); return true;
    case ioPNG: LoadFromStreamPNG(Stream); return true;
    case ioWMF:
    case ioEMF: ImportMetafileStream(Stream, -1, -1, true); return true;
    case ioTGA: LoadFromStreamTGA(Stream); return true;
    case ioPXM: LoadFromStreamPXM(Stream); return true;
    case ioJP2: LoadFromStreamJP2(Stream); return true;
    case ioJ2K: LoadFromStreamJ2K(Stream); return true;
    case ioWBMP: LoadFromStreamWBMP(Stream); return true;
    case ioDCX: LoadFromStreamDCX(Stream); return true;
    case ioRAW: LoadFromStreamRAW(Stream); return true;
    case ioBMPRAW: LoadFromStreamBMPRAW(Stream); return true;
    case ioPSD: LoadFromStreamPSD(Stream); return true;
    case ioIEV:
    case ioLYR:
    case ioALL: LoadFromStreamLayersObjects(Stream, FileType); return true;
    case ioDICOM: LoadFromStreamDICOM(Stream); return true;
    case ioHDP: LoadFromStreamHDP(Stream); return true;
    default: return false;
  }
}

bool TVizidAdIO::SaveFileByType(const std::string& FileName, TIEFileFormatId FileType) {
  switch (FileType) {
    case ioTIFF: SaveToFileTIFF(FileName); return true;
    case ioGIF: SaveToFileGIF(FileName); return true;
    case ioJPEG: SaveToFileJpeg(FileName); return true;
    case ioPCX: SaveToFilePCX(FileName); return true;
    case ioBMP: SaveToFileBMP(FileName); return true;
    case ioICO: SaveToFileICO(FileName); return true;
    case ioPNG: SaveToFilePNG(FileName); return true;
    case ioTGA: SaveToFileTGA(FileName); return true;
    case ioPXM: SaveToFilePXM(FileName); return true;
    case ioJP2: SaveToFileJP2(FileName); return true;
    case ioJ2K: SaveToFileJ2K(FileName); return true;
    case ioWBMP: SaveToFileWBMP(FileName); return true;
    case ioDCX: SaveToFileDCX(FileName); return true;
    case ioPSD: SaveToFilePSD(FileName); return true;
    case ioHDP: SaveToFileHDP(FileName); return true;
    case ioPS: SaveToFilePS(FileName); return true;
    case ioPDF: SaveToFilePDF(FileName); return true;
    default: return false;
  }
}

bool TVizidAdIO::SaveStreamByType(TStream& Stream, TIEFileFormatId FileType) {
  switch (FileType) {
    case ioTIFF: SaveToStreamTIFF(Stream); return true;
    case ioGIF: SaveToStreamGIF(Stream); return true;
    case ioJPEG: SaveToStreamJpeg(Stream); return true;
    case ioPCX: SaveToStreamPCX(Stream); return true;
    case ioBMP: SaveToStreamBMP(Stream); return true;
    case ioICO: SaveToStreamICO(Stream); return true;
    case ioPNG: SaveToStreamPNG(Stream); return true;
    case ioTGA: SaveToStreamTGA(Stream); return true;
    case ioPXM: SaveToStreamPXM(Stream); return true;
    case ioJP2: SaveToStreamJP2(Stream); return true;
    case ioJ2K: SaveToStreamJ2K(Stream); return true;
    case ioWBMP: SaveToStreamWBMP(Stream); return true;
    case ioDCX: SaveToStreamDCX(Stream); return true;
    case ioPSD: SaveToStreamPSD(Stream); return true;
    case ioHDP: SaveToStreamHDP(Stream); return true;
    case ioPS: SaveToStreamPS(Stream); return true;
    case ioPDF: SaveToStreamPDF(Stream); return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Run-time formats: through the registry entry's routines

void TVizidAdIO::LoadWithRoutine(TStream* Stream, const std::string& FileName, TIEFileFormatInfo* Entry) {
  TFinishScope finish(*this);
  TIEReadRoutine read = Entry->ReadFunction.load();
  if (!read) {
    SetAborting(true);
    return;
  }
  TIELoadBody body = [read](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) {
    read(s, &b, p, pr, false);
  };
  TIELoadOptions options;
  options.DpiDefault = false;
  if (Stream)
    LoadStreamFrame(*Stream, Entry->FileType, body, options);
  else
    LoadFileFrame(FileName, Entry->FileType, body, options);
}

void TVizidAdIO::SaveWithRoutine(TStream* Stream, const std::string& FileName, TIEFileFormatInfo* Entry) {
  TFinishScope finish(*this);
  TIEWriteRoutine write = Entry->WriteFunction.load();
  if (!write) {
    SetAborting(true);
    return;
  }
  TIESaveBody body = [this, write](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    write(s, b, *fParams, pr);
  };
  if (Stream) {
    if (SaveStreamFrame(*Stream, Entry->FileType, true, body)) fParams->FileType = Entry->FileType;
  } else {
    SaveFileFrame(FileName, Entry->FileType, true, body);
  }
}

// ---------------------------------------------------------------------------
// Entry points

void TVizidAdIO::LoadFromFile(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFile(FileName); })) return;
  TFinishScope finish(*this);
  SetAborting(true);
  if (FileName.empty()) return;
  if (IEIsURLW(FileName)) {
    LoadFromURL(FileName);
    return;
  }
  const std::string ext = IEExtractFileExtW(FileName, true);
  if (ext == ".avi") {
    LoadFromFileAVIFrame(FileName);
    return;
  }
  TIEFileFormatInfo* e = FindFileFormatInfoByExtension(ext);
  if (!e) return;
  if (e->InternalFormat) {
    // Headerless raw pixels need their layout set: only LoadFromFileFormat
    // reads them. PostScript and PDF have no reader.
    if (e->FileType != ioBMPRAW) LoadFileByType(FileName, e->FileType);
    return;
  }
  LoadWithRoutine(nullptr, FileName, e);
}

void TVizidAdIO::LoadFromURL(const std::string& URL) {
  if (QueueAsync([this, URL] { LoadFromURL(URL); })) return;
  TFinishScope finish(*this);
  SetAborting(false);
  TMemoryStream stream;
  std::string ext;  // content detection decides
  const bool ok = IEGetFromURL(URL, stream, ProxyAddress, ProxyUser, ProxyPassword,
                               [this](TObject* Sender, int per) { DoProgress(Sender, per); }, this, &fAborting, ext);
  // A cancel fails the download: nothing partial is loaded.
  if (!ok || Aborting()) {
    SetAborting(true);
    return;
  }
  stream.SetPosition(0);
  struct TQuiet {
    bool& flag;
    ~TQuiet() { flag = false; }
  } quiet{fQuietProgress};
  fQuietProgress = true;
  LoadFromStream(stream);
}

void TVizidAdIO::LoadFromFileAuto(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileAuto(FileName); })) return;
  TFinishScope finish(*this);
  SetAborting(true);
  const TIEFileFormatId t = FindFileFormat(FileName, false);
  if (t != ioUnknown)
    LoadFromFileFormat(FileName, t);
  else
    LoadFromFile(FileName);
}

void TVizidAdIO::LoadFromFileFormat(const std::string& FileName, TIEFileFormatId FileType) {
  if (QueueAsync([this, FileName, FileType] { LoadFromFileFormat(FileName, FileType); })) return;
  TFinishScope finish(*this);
  SetAborting(true);
  if (FileName.empty()) return;
  // An AVI file (found by its content, whatever its name) has no entry of
  // its own: its frame Params.ImageIndex, as its extension loads it.
  if (FileType == ioAVI) {
    LoadFromFileAVIFrame(FileName);
    return;
  }
  TIEFileFormatInfo* e = FindFileFormatInfo(FileType);
  if (!e) return;
  if (e->InternalFormat) {
    if (!LoadFileByType(FileName, FileType)) LoadFromFile(FileName);
    return;
  }
  LoadWithRoutine(nullptr, FileName, e);
}

void TVizidAdIO::LoadFromStream(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStream(Stream); })) return;
  TFinishScope finish(*this);
  SetAborting(true);
  const int64_t pos = Stream.Position();
  const TIEFileFormatId t = FindStreamFormat(Stream);
  TIEFileFormatInfo* e = FindFileFormatInfo(t);
  if (!e) return;  // unknown content
  Stream.SetPosition(pos);
  if (e->InternalFormat) {
    // Wireless bitmaps and raw pixels have no signature to trust; PostScript
    // and PDF no reader.
    if (t == ioWBMP || t == ioBMPRAW) return;
    LoadStreamByType(Stream, t);
    return;
  }
  LoadWithRoutine(&Stream, std::string(), e);
}

void TVizidAdIO::LoadFromStreamFormat(TStream& Stream, TIEFileFormatId FileType) {
  if (QueueAsync([this, &Stream, FileType] { LoadFromStreamFormat(Stream, FileType); })) return;
  TFinishScope finish(*this);
  SetAborting(true);
  if (FileType == ioUnknown) {
    LoadFromStream(Stream);
    return;
  }
  TIEFileFormatInfo* e = FindFileFormatInfo(FileType);
  if (!e) return;
  if (e->InternalFormat) {
    if (FileType == ioWMF || FileType == ioEMF) return;
    LoadStreamByType(Stream, FileType);
    return;
  }
  LoadWithRoutine(&Stream, std::string(), e);
}

void TVizidAdIO::LoadFromBuffer(const void* Buffer, int64_t BufferSize, TIEFileFormatId FileType) {
  // A queued call reads its own copy of the block: the caller may free the
  // block as soon as this call returns.
  if (AsyncMode() && !IsInsideAsyncThreads()) {
    std::shared_ptr<std::vector<uint8_t>> copy;
    try {
      const auto* bytes = static_cast<const uint8_t*>(Buffer);
      copy = std::make_shared<std::vector<uint8_t>>();
      if (bytes && BufferSize > 0) copy->assign(bytes, bytes + BufferSize);
    } catch (const std::bad_alloc&) {
      TFinishScope finish(*this);
      SetAborting(true);
      return;
    }
    if (QueueAsync([this, copy, FileType] {
          LoadFromBuffer(copy->empty() ? nullptr : copy->data(), int64_t(copy->size()), FileType);
        }))
      return;
  }
  TFinishScope finish(*this);
  SetAborting(true);
  if (!Buffer || BufferSize <= 0) return;
  TIEMemStream stream(Buffer, BufferSize);
  if (FileType != ioUnknown)
    LoadFromStreamFormat(stream, FileType);
  else
    LoadFromStream(stream);
}

void TVizidAdIO::SaveToFile(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFile(FileName); })) return;
  TFinishScope finish(*this);
  SetAborting(true);
  if (FileName.empty()) return;
  const std::string ext = IEExtractFileExtW(FileName, true);
  const TIEFileFormatId t = SaveTypeOfExtension(ext);
  if (t != ioUnknown) {
    SaveFileByType(FileName, t);
    return;
  }
  TIEFileFormatInfo* e = FindFileFormatInfoByExtension(ext);
  if (!e || !e->WriteFunction.load()) return;
  if (e->InternalFormat) {
    // A built-in extension outside the list (".xif", ".pix"...) is saved by
    // its type's own method; types without one write nothing.
    SaveFileByType(FileName, e->FileType);
    return;
  }
  SaveWithRoutine(nullptr, FileName, e);
}

void TVizidAdIO::SaveToStream(TStream& Stream, TIEFileFormatId FileType) {
  if (QueueAsync([this, &Stream, FileType] { SaveToStream(Stream, FileType); })) return;
  TFinishScope finish(*this);
  SetAborting(true);
  TIEFileFormatInfo* e = FindFileFormatInfo(FileType);
  if (e && !e->InternalFormat) {
    SaveWithRoutine(&Stream, std::string(), e);
    return;
  }
  SaveStreamByType(Stream, FileType);
}

void TVizidAdIO::ParamsFromFile(const std::string& FileName) {
  TFinishScope finish(*this);
  SetAborting(true);
  try {
    ParamsFromFileFormat(FileName, FindFileFormat(FileName, true));
  } catch (...) {
    fParams->FileType = ioUnknown;
    SetAborting(true);
  }
}

void TVizidAdIO::ParamsFromFileFormat(const std::string& FileName, TIEFileFormatId FileType) {
  TFinishScope finish(*this);
  fParams->FileType = FileType;
  try {
    fParams->ResetInfo();
    fParams->FileType = FileType;
    SetAborting(true);
    TIOProgressRecord progress(TIEProgressEvent(), this, &fAborting);
    if (VizExistsButNotRegular(FileName)) throw EFOpenError("Cannot open file \"" + FileName + "\". Not a file");
    TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    TIEBufferedReadStream buffered(file, true, 8192);
    SetAborting(false);
    ReadParamsByType(buffered, progress);
  } catch (...) {
    fParams->FileType = ioUnknown;
    SetAborting(true);
  }
  if (Aborting()) fParams->FileType = ioUnknown;
  fParams->FileName = FileName;
}

void TVizidAdIO::ParamsFromStream(TStream& Stream) {
  TFinishScope finish(*this);
  SetAborting(true);
  ParamsFromStreamFormat(Stream, FindStreamFormat(Stream));
}

void TVizidAdIO::ParamsFromStreamFormat(TStream& Stream, TIEFileFormatId FileType) {
  TFinishScope finish(*this);
  fParams->FileType = FileType;
  try {
    fParams->ResetInfo();
    fParams->FileType = FileType;
    TIOProgressRecord progress(TIEProgressEvent(), this, &fAborting);
    TIEBufferedReadStream buffered(Stream, true, 8192);
    SetAborting(false);
    ReadParamsByType(buffered, progress);
  } catch (...) {
    fParams->FileType = ioUnknown;
    SetAborting(true);
  }
  if (Aborting()) fParams->FileType = ioUnknown;
}

void TVizidAdIO::ParamsFromBuffer(const void* Buffer, int64_t BufferSize, TIEFileFormatId FileType) {
  TFinishScope finish(*this);
  SetAborting(true);
  if (!Buffer || BufferSize <= 0) return;
  TIEMemStream stream(Buffer, BufferSize);
  if (FileType != ioUnknown)
    ParamsFromStreamFormat(stream, FileType);
  else
    ParamsFromStream(stream);
}

void TVizidAdIO::ReadParamsByType(TStream& Stream, TIOProgressRecord& Progress) {
  // Reading the parameters is a load too (a thumbnail or preview may be
  // decoded on the way): it has its budget, and a refusal fails it.
  if (!IEOutsideReadMayRun("a header read of the I/O component")) return Progress.Abort();
  TIELoadScope load(IELoadDataBytes(Stream), IELoadExpansionOf(fParams->FileType));
  ReadParamsOfType(Stream, Progress);
  if (load.Refused()) Progress.Abort();
}

void TVizidAdIO::ReadParamsOfType(TStream& Stream, TIOProgressRecord& Progress) {
  const TIEFileFormatId t = fParams->FileType;
  switch (t) {
    case ioTIFF: ReadParamsTIFF(Stream, Progress); return;
    case ioGIF: ReadParamsGIF(Stream, Progress); return;
    case ioJPEG: ReadParamsJpeg(Stream, Progress); return;
    case ioPCX: ReadParamsPCX(Stream, Progress); return;
    case ioBMP: ReadParamsBMP(Stream, Progress); return;
    case ioICO: ReadParamsICO(Stream, Progress); return;
    case ioCUR: ReadParamsCUR(Stream, Progress); return;
    case ioPNG: ReadParamsPNG(Stream, Progress); return;
    case ioWMF:
    case ioEMF: ReadParamsMetafile(Stream, Progress); return;
    case ioTGA: ReadParamsTGA(Stream, Progress); return;
    case ioPXM: ReadParamsPXM(Stream, Progress); return;
    case ioJP2:
    case ioJ2K: ReadParamsJ2000(Stream, Progress); return;
    case ioWBMP: ReadParamsWBMP(Stream, Progress); return;
    case ioDCX: ReadParamsDCX(Stream, Progress); return;
    case ioRAW: ReadParamsRAW(Stream, Progress); return;
    case ioPSD: ReadParamsPSD(Stream, Progress); return;
    case ioDICOM: ReadParamsDICOM(Stream, Progress); return;
    case ioHDP: ReadParamsHDP(Stream, Progress); return;
    default: break;
  }
  TIEFileFormatInfo* e = FindFileFormatInfo(t);
  if (!e) {
    Progress.Abort();  // nothing tells what the content is
    return;
  }
  if (e->InternalFormat) return;  // the type is known; its reader tells no more
  if (TIEReadRoutine read = e->ReadFunction.load()) read(Stream, nullptr, *fParams, Progress, true);
}
