// The multi-image I/O component: attachment and per-item records, the load
// dispatch, the multi-page TIFF save, the parameters dialog and acquisition.
// The frame loaders are in io/iemio_frames.cpp.
#include "io/ietwain.h"
#include "io/iemio.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/ieplatformutils.h"
#include "core/iestreams.h"
#include "formats/tiffilt.h"
#include "io/iedetect.h"
#include "io/iefileformats.h"
#include "io/iepreviews.h"
#include "io/iewia.h"
#include "io/ieurl.h"
#include "io/vizidadio.h"
#include "platform/base/exceptions.h"

namespace {

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The lower-cased extension with its dot ("" when the last part has none).
std::string LowerExtension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// A type whose registry entry can read.
bool ReadableType(TIEFileFormatId type) {
  TIEFileFormatInfo* info = type != ioUnknown ? FindFileFormatInfo(type) : nullptr;
  return info && info->ReadFunction.load() != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, attachment and records

TVizidAdMIO::TVizidAdMIO(TComponent* AOwner)
    : TComponent(AOwner), fTWainParams(std::make_unique<TIETWainParams>(this)) {}

TVizidAdMIO::~TVizidAdMIO() {
  DropView(true);
  while (!fParams.empty()) fParams.pop_back();
}

void TVizidAdMIO::DropView(bool unregister) {
  if (fView && fChangeRecord && unregister) fView->RemoveBitmapChangeEvent(fChangeRecord);
  fChangeRecord = nullptr;
  fView = nullptr;
}

void TVizidAdMIO::SetAttachedMView(TIEAbstractMView* View) {
  DropView(true);
  fView = View;
  if (!View) return;
  fChangeRecord = View->RegisterBitmapChangeEvent(
      [this](TObject* Sender, bool Destroying) { ViewChanged(Sender, Destroying); });
  // Records are made when they are first asked for: attaching to a view of
  // many items costs one empty slot each.
  const int32_t count = View->ImageCount();
  if (ParamsCount() < count) fParams.resize(static_cast<size_t>(count));
}

void TVizidAdMIO::ViewChanged(TObject* /*Sender*/, bool Destroying) {
  if (Destroying) {
    // The view removes the record itself.
    DropView(false);
    return;
  }
  if (!fView) return;
  const int32_t index = fView->GetChangeIndex();
  switch (fView->GetChangeKind()) {
    case iecInsert: InsertParams(index); break;
    case iecDelete: DeleteParams(index); break;
    case iecMove: MoveParams(index, fView->GetChangeIndex2()); break;
    case iecSwap: SwapParams(index, fView->GetChangeIndex2()); break;
    case iecNone: break;
  }
}

TIOParamsVals* TVizidAdMIO::Params(int32_t index) const {
  if (index < 0 || index >= ParamsCount()) return nullptr;
  std::unique_ptr<TIOParamsVals>& slot = fParams[static_cast<size_t>(index)];
  if (!slot) {
    // Made on first use. An item that holds an image of its own (pasted,
    // captured, scanned, prepared) is described by that image; any other
    // starts at the defaults and takes what its reader finds.
    slot = std::make_unique<TIOParamsVals>(nullptr);
    TIEPixelFormat format = ieNull;
    if (fView && index < fView->ImageCount() && fView->OwnImageFormat(index, format))
      IESetParamsLayout(*slot, format);
  }
  return slot.get();
}

void TVizidAdMIO::InsertParams(int32_t index) {
  // An empty slot: the record describes its own item only, never a neighbour.
  const int32_t count = ParamsCount();
  if (index >= 0 && index < count)
    fParams.insert(fParams.begin() + index, nullptr);
  else
    fParams.emplace_back();
}

void TVizidAdMIO::DeleteParams(int32_t index) {
  if (index >= 0 && index < ParamsCount()) fParams.erase(fParams.begin() + index);
}

void TVizidAdMIO::MoveParams(int32_t index, int32_t newIndex) {
  const int32_t count = ParamsCount();
  if (index < 0 || index >= count || newIndex < 0 || index == newIndex) return;
  std::unique_ptr<TIOParamsVals> record = std::move(fParams[static_cast<size_t>(index)]);
  fParams.erase(fParams.begin() + index);
  if (newIndex < count)
    fParams.insert(fParams.begin() + newIndex, std::move(record));
  else
    fParams.push_back(std::move(record));
}

void TVizidAdMIO::SwapParams(int32_t i, int32_t j) {
  const int32_t count = ParamsCount();
  if (i < 0 || j < 0 || i >= count || j >= count) return;
  std::swap(fParams[static_cast<size_t>(i)], fParams[static_cast<size_t>(j)]);
}

void TVizidAdMIO::AssignParamsToAll() {
  if (fParams.empty()) return;
  TIOParamsVals options(nullptr);
  options.AssignCompressionInfo(*Params(0));
  for (int32_t i = 1; i < ParamsCount(); ++i) Params(i)->AssignCompressionInfo(options);
}

// ---------------------------------------------------------------------------
// Finish, progress, view

TVizidAdMIO::TFinishScope::TFinishScope(TVizidAdMIO& mio) : mio_(mio), uncaught_(std::uncaught_exceptions()) {
  ++mio_.fCallDepth;
}

TVizidAdMIO::TFinishScope::~TFinishScope() noexcept(false) {
  if (--mio_.fCallDepth != 0) return;
  if (std::uncaught_exceptions() > uncaught_) {
    try {
      mio_.DoFinishWork();
    } catch (...) {
    }
  } else {
    mio_.DoFinishWork();
  }
}

void TVizidAdMIO::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  // A copy: the handler may free the component.
  if (OnFinishWork) {
    const TNotifyEvent handler = OnFinishWork;
    handler(this);
  }
}

TIOProgressRecord TVizidAdMIO::MakeProgress() {
  TIEProgressEvent progress;
  if (OnProgress) progress = [this](TObject* Sender, int per) {
    if (OnProgress) OnProgress(Sender, per);
  };
  return TIOProgressRecord(std::move(progress), this, &fAborting);
}

void TVizidAdMIO::RefreshView() {
  if (!fView) return;
  fView->Update();
  fView->DoImageChange();
}

void TVizidAdMIO::SetDefaultDPIIfMissing(TIOParamsVals& Params) {
  if (Params.DpiX < 2) Params.SetDpiX(DefaultDPIX);
  if (Params.DpiY < 2) Params.SetDpiY(DefaultDPIY);
}

// ---------------------------------------------------------------------------
// Load dispatch

void TVizidAdMIO::LoadFromFile(const std::string& FileName) {
  TFinishScope finish(*this);
  const std::string name = Trimmed(FileName);
  if (name.empty()) {
    SetAborting(true);
    return;
  }
  if (IEIsURLW(name) != 0) {
    LoadFromURL(name);
    return;
  }
  SetAborting(false);
  const std::string ext = LowerExtension(FileName);
  if (ext == ".gif") return LoadFromFileGIF(FileName);
  if (ext == ".tif" || ext == ".tiff" || ext == ".fax" || ext == ".g3f" || ext == ".g3n" || ext == ".xif")
    return LoadFromFileTIFF(FileName);
  if (ext == ".avi") return LoadFromFileAVI(FileName);
  if (ext == ".ico") return LoadFromFileICO(FileName);
  if (ext == ".dcx") return LoadFromFileDCX(FileName);
  if (ext == ".dicom" || ext == ".dcm" || ext == ".dic" || ext == ".v2") return LoadFromFileDICOM(FileName);
  if (fView && IsKnownFormat(FileName))
    LoadOneItem(FileName);
  else
    LoadFromMediaFile(FileName);
}

void TVizidAdMIO::LoadFromFileAuto(const std::string& FileName) {
  TFinishScope finish(*this);
  const TIEFileFormatId type = FindFileFormat(FileName, false);
  if (type != ioUnknown)
    LoadFromFileFormat(FileName, type);
  else
    LoadFromFile(FileName);
}

void TVizidAdMIO::LoadFromFileFormat(const std::string& FileName, TIEFileFormatId FileType) {
  TFinishScope finish(*this);
  switch (FileType) {
    case ioTIFF: return LoadFromFileTIFF(FileName);
    case ioGIF: return LoadFromFileGIF(FileName);
    case ioICO: return LoadFromFileICO(FileName);
    case ioAVI: return LoadFromFileAVI(FileName);
    case ioDCX: return LoadFromFileDCX(FileName);
    case ioDICOM: return LoadFromFileDICOM(FileName);
    default: break;
  }
  // The type is known: the name's extension must not send it to another
  // loader (a PNG named ".gif" is still a PNG).
  SetAborting(false);
  if (fView && ReadableType(FileType))
    LoadOneItem(FileName);
  else
    LoadFromMediaFile(FileName);
}

void TVizidAdMIO::LoadOneItem(const std::string& FileName) {
  TFinishScope finish(*this);
  if (!fView) {
    SetAborting(true);
    return;
  }
  SetAborting(false);
  const int32_t selected = fView->SelectedImage();
  const int32_t index = selected >= 0 ? selected : fView->ImageCount();
  fView->InsertImage(index);
  if (!fView->LoadImageFromFile(index, FileName, 0)) {
    // No empty item stays behind a failed load.
    fView->DeleteImage(index);
    SetAborting(true);
  }
}

bool TVizidAdMIO::DownloadURL(const std::string& URL, TStream& Stream, std::string& Ext) {
  const bool ok = IEGetFromURL(URL, Stream, ProxyAddress, ProxyUser, ProxyPassword,
                               [this](TObject* Sender, int per) {
                                 if (OnProgress) OnProgress(Sender, per);
                               },
                               this, &fAborting, Ext);
  // A cancel is a failed download too.
  if (!ok) SetAborting(true);
  return ok;
}

std::string TVizidAdMIO::DownloadExtension(const std::string& Ext, TStream& Content) {
  // The server's text is used only when it names a registry extension as it
  // stands (letters and digits only), so it can never reach a path.
  bool plain = !Ext.empty() && Ext.size() <= 10;
  for (char c : Ext)
    if (!std::isalnum(static_cast<unsigned char>(c))) plain = false;
  if (plain && FindFileFormatInfoByExtension(Ext)) {
    std::string lower = Ext;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }
  const TIEFileFormatId type = FindStreamFormat(Content);
  if (type == ioUnknown) return std::string();
  std::string first = FileFormatExtension(type, 0);
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!first.empty() && first[0] == '.') first.erase(0, 1);
  return first;
}

void TVizidAdMIO::LoadFromURL(const std::string& URL) {
  TFinishScope finish(*this);
  SetAborting(false);
  TMemoryStream stream;
  std::string ext;
  if (!DownloadURL(URL, stream, ext)) {
    SetAborting(true);
    return;
  }
  // A cancelled download loads nothing (and still finishes once).
  if (Aborting()) return;
  struct TNameScope {
    std::string& name;
    ~TNameScope() { name.clear(); }
  } nameScope{fCurrentFileName};
  fCurrentFileName = URL;
  stream.SetPosition(0);
  switch (FindStreamFormat(stream)) {
    case ioTIFF: return LoadFromStreamTIFF(stream);
    case ioGIF: return LoadFromStreamGIF(stream);
    case ioICO: return LoadFromStreamICO(stream);
    case ioDCX: return LoadFromStreamDCX(stream);
    case ioDICOM: return LoadFromStreamDICOM(stream);
    default: break;
  }
  const std::string suffix = DownloadExtension(ext, stream);
  if (suffix.empty()) {
    SetAborting(true);
    return;
  }
  const std::string temp = IEGetTempFileName("." + suffix);
  if (temp.empty()) {
    SetAborting(true);
    return;
  }
  struct TTempScope {
    std::string name;
    ~TTempScope() { std::remove(name.c_str()); }
  } tempScope{temp};
  {
    TIEWideFileStream file(temp, ieFileCreateMode);
    stream.SetPosition(0);
    IESafeStreamWrite(file, &fAborting, stream.Memory(), stream.Size());
  }
  if (Aborting()) return;
  // The view's own loader reads the file at once; it is removed afterwards.
  LoadFromFile(temp);
}

// ---------------------------------------------------------------------------
// The multi-page TIFF

int TVizidAdMIO::WriteTIFFPage(TStream& Stream, int Insert, TIEBitmap* Bitmap, TIOParamsVals& Params,
                               TIOProgressRecord& Progress) {
  return SaveTiffStream(Stream, Insert, Bitmap, Params, Progress);
}

namespace {
// The items a save of the view writes: the selected ones in selection
// order, or every item.
std::vector<int32_t> PagesToWrite(TIEAbstractMView* view, bool selectedOnly) {
  std::vector<int32_t> items;
  if (!view) return items;
  const int32_t count = selectedOnly ? view->SelectedCount() : view->ImageCount();
  for (int32_t k = 0; k < count; ++k) items.push_back(selectedOnly ? view->GetMultiSelectedImage(k) : k);
  return items;
}
}  // namespace

void TVizidAdMIO::SaveToFileTIFF(const std::string& FileName, bool SelectedOnly) {
  SaveToFileTIFF(FileName, PagesToWrite(fView, SelectedOnly));
}

void TVizidAdMIO::SaveToStreamTIFF(TStream& Stream, bool SelectedOnly) {
  SaveToStreamTIFF(Stream, PagesToWrite(fView, SelectedOnly));
}

void TVizidAdMIO::SaveToFileTIFF(const std::string& FileName, const std::vector<int32_t>& Items) {
  TFinishScope finish(*this);
  SetAborting(false);
  // Nothing to write: the target is neither created nor truncated.
  if (!fView || Items.empty()) {
    SetAborting(true);
    return;
  }
  TIEWideFileStream file(FileName, ieFileCreateMode, iefcAtomic);
  try {
    SaveToStreamTIFF(file, Items);
  } catch (...) {
    if (file.WriteError() == 0) throw;
  }
  // A write the system refused fails the save with the system's text.
  if (file.WriteError() != 0) {
    SetAborting(true);
    throw EWriteError(std::strerror(file.WriteError()));
  }
  if (!Aborting()) file.Commit();
}

void TVizidAdMIO::SaveToStreamTIFF(TStream& Stream, const std::vector<int32_t>& Items) {
  TFinishScope finish(*this);
  SetAborting(false);
  const int32_t count = static_cast<int32_t>(Items.size());
  if (!fView || count <= 0) {
    SetAborting(true);
    return;
  }
  TIOProgressRecord progress = MakeProgress();
  TIEBitmap bitmap;
  const int64_t start = Stream.Position();
  const double factor = IEProgressFactor(count);
  for (int32_t k = 0; k < count && !Aborting(); ++k) {
    const int32_t item = Items[static_cast<size_t>(k)];
    TIOParamsVals* record = Params(item);
    if (!record || item < 0 || item >= fView->ImageCount()) {
      SetAborting(true);
      break;
    }
    record->SetImageIndex(k);
    Stream.SetPosition(start);
    fView->CopyToIEBitmap(item, &bitmap);
    bitmap.DitherMethod = fDitherMethod;
    // A page keeps its colours whatever format its record was read from.
    IETakeImageLayout(*record, ioTIFF, bitmap);
    // Each page says where it stands in this file, not in the one it came
    // from; the record keeps its own numbers.
    const int32_t number = record->TIFF_PageNumber, pages = record->TIFF_PageCount;
    record->TIFF_PageNumber = k;
    record->TIFF_PageCount = count;
    try {
      WriteTIFFPage(Stream, k == 0 ? 0 : 1, &bitmap, *record, progress);
    } catch (...) {
      record->TIFF_PageNumber = number;
      record->TIFF_PageCount = pages;
      throw;
    }
    record->TIFF_PageNumber = number;
    record->TIFF_PageCount = pages;
    if (OnProgress) OnProgress(this, IEProgressPercent(k, factor));
  }
}

// ---------------------------------------------------------------------------
// The parameters dialog and acquisition

bool TVizidAdMIO::DoPreviews(int32_t index, uint16_t pages) {
  if (OnDoPreviews) {
    bool handled = false;
    OnDoPreviews(this, handled);
    if (handled) return true;
  }
  if (!fView) return false;
  if (fView->ImageCount() > 0 && fView->SelectedImage() < 0) fView->SetSelectedImage(0);
  // The preview gets a copy of the selected item's image (the view's own
  // image, or its platform bitmap when it keeps no image of the family).
  TIEBitmap preview;
  if (TIEBitmap* image = fView->GetViewIEBitmap()) {
    preview.Assign(image);
  } else if (TBitmap* bitmap = fView->GetViewBitmap()) {
    preview.CopyFromTBitmap(bitmap);
  } else {
    return false;
  }
  TIOParamsVals* record = Params(std::max(index, 0));
  if (!record) return false;
  std::unique_ptr<TfIOPreviews> dialog = IECreatePreviews(this);
  if (!dialog) return false;
  dialog->DefaultLockPreview = (fPreviewsParams & ioppDefaultLockPreview) != 0;
  dialog->ApplyButtonVisible = (fPreviewsParams & ioppApplyButton) != 0;
  dialog->Simplified = fSimplifiedParamsDialogs;
  if (fSimplifiedParamsDialogs) {
    dialog->PageControlHeight = static_cast<int32_t>(std::trunc(IEScreenDPIY * 1.2708333333333333));
    dialog->FormHeight = static_cast<int32_t>(std::trunc(IEScreenDPIY * 3.4375));
  }
  dialog->DitherMethod = fDitherMethod;
  dialog->Params = record;
  dialog->ApplyLanguage(fMsgLanguage);
  dialog->Font = fPreviewFont;
  dialog->SetPreviewImage(&preview);
  bool result = false;
  if (dialog->SelectPages(pages)) result = dialog->ShowModal() == 1;
  dialog.reset();
  if (index < 0) AssignParamsToAll();
  RefreshView();
  return result;
}

void TVizidAdMIO::ReceiveAcquiredBitmap(TIEBitmap* Bitmap, TIOParamsVals*& ParamsOut) {
  bool handled = false;
  if (OnAcquireBitmap) OnAcquireBitmap(this, Bitmap, handled);
  if (handled || !fView || !Bitmap) return;
  fAcquireIndex = std::max(std::min(fAcquireIndex, fView->ImageCount()), 0);
  fView->InsertImage(fAcquireIndex);
  ParamsOut = Params(fAcquireIndex);
  // With AutoAdjustDPI the item gets a copy with equal resolutions; the
  // caller's bitmap stays as it is.
  std::unique_ptr<TIEBitmap> adjusted;
  if (fAutoAdjustDPI && ParamsOut) {
    ParamsOut->Width = Bitmap->Width();
    ParamsOut->Height = Bitmap->Height();
    TIEBitmap* result = ::AdjustDPI(Bitmap, ParamsOut, fFilteredAdjustDPI);
    if (result != Bitmap) adjusted.reset(result);
  }
  fView->SetIEBitmap(fAcquireIndex, adjusted ? adjusted.get() : Bitmap);
  fView->SetImageDelayTime(fAcquireIndex, 100);
  if (OnAfterAcquireBitmap) OnAfterAcquireBitmap(this, fAcquireIndex);
  ++fAcquireIndex;
}

TIEWia* TVizidAdMIO::GetWiaObject() {
  if (!fWia) {
    fWia = std::make_shared<TIEWia>(this);
    fWia->ProgressCallback = [this](int32_t per) {
      if (OnProgress) OnProgress(this, per);
      return !Aborting();
    };
  }
  return fWia.get();
}
