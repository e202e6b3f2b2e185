#include "processing/vizidadproc.h"

#include <algorithm>
#include <iterator>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/iemask.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/image.h"
#include "core/ieconversions.h"
#include "core/ieturn.h"


// Targets tried in order for an image whose format an operation does not accept.
const TIEPixelFormat FormatPreferenceTable[IEPixelFormatCount][7] = {
    /* ieNull   */ {ieNull, ieNull, ieNull, ieNull, ieNull, ieNull, ieNull},
    /* ie1g     */ {ie8g, ie16g, ie32f, ie24RGB, ieNull, ieNull, ieNull},
    /* ie8p     */ {ie24RGB, ieCMYK, ieRGB48, ieCIELab, ieNull, ieNull, ieNull},
    /* ie8g     */ {ie16g, ie32f, ie24RGB, ieCMYK, ieRGB48, ieNull, ieNull},
    /* ie16g    */ {ie32f, ie8g, ieRGB48, ie24RGB, ieCMYK, ieNull, ieNull},
    /* ie24RGB  */ {ieCMYK, ieCIELab, ieRGB48, ie8p, ie16g, ie8g, ieNull},
    /* ie32f    */ {ie16g, ie8g, ie24RGB, ieRGB48, ieCIELab, ieNull, ieNull},
    /* ieCMYK   */ {ie24RGB, ieRGB48, ieCIELab, ie8g, ieNull, ieNull, ieNull},
    /* ieRGB48  */ {ie24RGB, ieCMYK, ieCIELab, ie16g, ieNull, ieNull, ieNull},
    /* ieCIELab */ {ie24RGB, ieCMYK, ieRGB48, ie8g, ieNull, ieNull, ieNull},
    /* ie32RGB  */ {ie24RGB, ieCMYK, ieRGB48, ie8g, ieNull, ieNull, ieNull},
};

std::string IEFormatCaptionV(const char* format, ...) {
  // "%f" without a precision becomes "%.2f"; every other conversion stays.
  std::string fmt;
  for (const char* p = format; *p; ++p) {
    fmt += *p;
    if (*p == '%' && p[1] == '%') {
      fmt += *++p;
    } else if (*p == '%' && p[1] == 'f') {
      fmt += ".2";
    }
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt.c_str(), copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt.c_str(), args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

namespace {

TIELayerServices& LayerServicesStore() {
  static TIELayerServices services;
  return services;
}

// Moves rows between a bitmap and a file-backed copy in blocks of about 1 MB
// instead of one mapped window per row. toFile: the rows of image go into
// copy; else the rows of copy go into image. False when a block cannot be
// mapped or written back; the caller then falls back to the row-by-row path.
bool TransferFileRows(TIEBitmap* image, TIEBitmap* copy, bool toFile) {
  TIEFileBuffer* fb = copy->FileBuffer();
  if (copy->Location() != ieFile || !fb || copy->TopDownRows()) return false;
  const int32_t h = copy->Height();
  const int64_t rowLen = copy->RowLen();
  const int64_t bytes = std::min(rowLen, image->RowLen());
  if (rowLen < 1 || bytes < 1) return false;
  const int32_t rowsPerBlock = static_cast<int32_t>(std::max<int64_t>(1, (int64_t{1} << 20) / rowLen));
  TIEAccessModeScope scope(image, toFile ? iemRead : iemWrite);
  for (int32_t y0 = 0; y0 < h; y0 += rowsPerBlock) {
    const int32_t n = std::min(rowsPerBlock, h - y0);
    auto* block = static_cast<uint8_t*>(fb->Map(toFile ? iefbWrite : iefbRead, n * rowLen, y0 * rowLen));
    if (!block) return false;
    for (int32_t i = 0; i < n; ++i) {
      uint8_t* row = image->GetScanline(y0 + i);
      if (!row) {
        fb->Unmap(block);
        return false;
      }
      if (toFile) std::memcpy(block + i * rowLen, row, static_cast<size_t>(bytes));
      else std::memcpy(row, block + i * rowLen, static_cast<size_t>(bytes));
    }
    if (!fb->Unmap(block)) return false;
  }
  return true;
}

// A copy of image for an undo entry, in location (a temporary file for
// ieFile); nil when it cannot be made whole.
std::unique_ptr<TIEBitmap> MakeUndoCopy(TIEBitmap* image, TIELocation location) {
  const int32_t w = image->Width(), h = image->Height();
  const TIEPixelFormat f = image->PixelFormat();
  auto copy = std::make_unique<TIEBitmap>();
  copy->FileThreshold = 0;
  copy->SetLocation(location == ieTBitmap ? ieFile : location);
  if (!copy->Allocate(w, h, f) || copy->Width() != w || copy->Height() != h || copy->PixelFormat() != f)
    return nullptr;
  if (!TransferFileRows(image, copy.get(), true)) {
    // Memory storage (or a block that failed): row by row through the bitmaps.
    copy->Assign(image);
    if (copy->Width() != w || copy->Height() != h || copy->PixelFormat() != f) return nullptr;
  } else {
    image->CopyPaletteTo(copy.get());
    copy->DitherMethod = image->DitherMethod;
    if (image->HasAlphaChannel()) copy->GetAlphaChannel()->Assign(image->GetAlphaChannel());
  }
  return copy;
}

// Puts an undo copy back into target: in place when size and format are
// unchanged (no new pixel block), else through a new bitmap whose blocks the
// target takes. False, with the target as it was, when no room could be had.
bool RestoreUndoCopy(TIEBitmap* target, TIEBitmap* copy) {
  const int32_t w = copy->Width(), h = copy->Height();
  const TIEPixelFormat f = copy->PixelFormat();
  const bool same = target->Location() != ieTBitmap && target->Width() == w && target->Height() == h &&
                    target->PixelFormat() == f;
  if (same && TransferFileRows(target, copy, false)) {
    copy->CopyPaletteTo(target);
    target->DitherMethod = copy->DitherMethod;
    if (copy->HasAlphaChannel()) target->GetAlphaChannel()->Assign(copy->GetAlphaChannel());
    else target->RemoveAlphaChannel(false);
    return true;
  }
  if (target->Location() == ieTBitmap || target->MemoryNotOwned()) {
    // A wrapped platform bitmap or a caller's block keeps its place.
    target->Assign(copy);
    return target->Width() == w && target->Height() == h && target->PixelFormat() == f;
  }
  auto fresh = IENewBitmapLike(target);
  fresh->Assign(copy);
  if (fresh->Width() != w || fresh->Height() != h || fresh->PixelFormat() != f) return false;
  if (copy->HasAlphaChannel() && (!fresh->HasAlphaChannel() || fresh->GetAlphaChannel()->Width() != w ||
                                  fresh->GetAlphaChannel()->Height() != h))
    return false;
  std::unique_ptr<TIEBitmap> plane = fresh->ReplaceAlphaChannel(nullptr);
  IEAdoptImage(target, fresh.get());
  target->DitherMethod = copy->DitherMethod;
  if (plane) target->ReplaceAlphaChannel(std::move(plane));
  else target->RemoveAlphaChannel(false);
  return true;
}

}  // namespace

TIELayerServices IESetLayerServices(TIELayerServices services) {
  return std::exchange(LayerServicesStore(), std::move(services));
}

const TIELayerServices& IELayerServices() { return LayerServicesStore(); }

// ---------------------------------------------------------------------------
// Construction and attachment

TVizidAdProc::TVizidAdProc(TComponent* AOwner) : TComponent(AOwner) {
  AutoUndo = AOwner != nullptr;
  MakeOwnBitmap();
}

std::unique_ptr<TVizidAdProc> TVizidAdProc::CreateFromIEBitmap(TIEBitmap* bitmap) {
  auto proc = std::make_unique<TVizidAdProc>(nullptr);
  proc->AutoUndo = false;
  proc->SetAttachedTIEBitmap(bitmap);
  return proc;
}

TVizidAdProc::~TVizidAdProc() {
  GiveBackChangeRecord();
  fView = nullptr;
  ForgetTImage();
  ClearAllUndo();
  ClearAllRedo();
  FreeOwnBitmap();
}

TIEAbstractEditView* TVizidAdProc::EditView() const { return dynamic_cast<TIEAbstractEditView*>(fView); }

TIEAbstractVectView* TVizidAdProc::VectView() const { return dynamic_cast<TIEAbstractVectView*>(fView); }

void TVizidAdProc::MakeOwnBitmap() {
  fIEBitmap = new TIEBitmap();
  fOwnsBitmap = true;
}

void TVizidAdProc::FreeOwnBitmap() {
  if (fOwnsBitmap) delete fIEBitmap;
  fIEBitmap = nullptr;
  fOwnsBitmap = false;
}

void TVizidAdProc::GiveBackChangeRecord() {
  if (fView && fChangeRecord) fView->RemoveBitmapChangeEvent(fChangeRecord);
  fChangeRecord = nullptr;
}

void TVizidAdProc::ForgetTImage() {
  if (!fTImage) return;
  RemoveFreeNotification(fTImage);
  fTImage = nullptr;
  fAttachedGraphic = nullptr;
}

void TVizidAdProc::SetAttachedVizidAd(TIEAbstractView* view) {
  if (view == fView) return;
  if (!view) {
    // Detaching a view leaves the component with an own empty bitmap; with no
    // view attached there is nothing to detach.
    GiveBackChangeRecord();
    fView = nullptr;
    fAttachedGraphic = nullptr;
    FreeOwnBitmap();
    MakeOwnBitmap();
    return;
  }
  GiveBackChangeRecord();
  ForgetTImage();
  fView = view;
  FreeOwnBitmap();
  fAttachedGraphic = nullptr;
  fIEBitmap = view->GetViewIEBitmap();
  if (!fIEBitmap) {
    // A view that shows a platform bitmap: work on an own wrapper of it.
    fAttachedGraphic = view->GetViewBitmap();
    MakeOwnBitmap();
    if (fAttachedGraphic) fIEBitmap->EncapsulateTBitmap(fAttachedGraphic, true);
  }
  fChangeRecord = view->RegisterBitmapChangeEvent([this](TObject*, bool destroying) { ViewImageChanged(destroying); });
}

void TVizidAdProc::ViewImageChanged(bool destroying) {
  if (!fView) return;
  if (destroying) {
    // The view removes the record itself; its image goes with it, so the
    // component falls back to an own empty bitmap instead of keeping a
    // pointer into the dead view.
    fChangeRecord = nullptr;
    fView = nullptr;
    fAttachedGraphic = nullptr;
    FreeOwnBitmap();
    MakeOwnBitmap();
    return;
  }
  if (TIEBitmap* b = fView->GetViewIEBitmap()) {
    if (b != fIEBitmap) {
      FreeOwnBitmap();
      fIEBitmap = b;
    }
    fAttachedGraphic = nullptr;
    return;
  }
  TBitmap* g = fView->GetViewBitmap();
  if (!fOwnsBitmap) {
    fIEBitmap = nullptr;
    MakeOwnBitmap();
  }
  if (g != fAttachedGraphic || !g) {
    fIEBitmap->FreeImage(true);
    fAttachedGraphic = g;
  }
  if (g) fIEBitmap->EncapsulateTBitmap(g, true);
}

void TVizidAdProc::SetAttachedTImage(TImage* image) {
  if (!image) {
    // Detaching an image control; nothing else is touched.
    if (!fTImage) return;
    ForgetTImage();
    FreeOwnBitmap();
    MakeOwnBitmap();
    return;
  }
  if (image == fTImage) return;
  GiveBackChangeRecord();
  fView = nullptr;
  ForgetTImage();
  fTImage = image;
  fAttachedGraphic = image->Picture()->Bitmap();
  FreeOwnBitmap();
  MakeOwnBitmap();
  fIEBitmap->EncapsulateTBitmap(fAttachedGraphic, true);
  FreeNotification(image);
}

void TVizidAdProc::SetAttachedTIEBitmap(TIEBitmap* bitmap) {
  // Attaching nothing must not orphan an attached view or control.
  if (!bitmap && (fView || fTImage)) return;
  GiveBackChangeRecord();
  fView = nullptr;
  ForgetTImage();
  ReplaceBitmap(bitmap);
}

void TVizidAdProc::ReplaceBitmap(TIEBitmap* bitmap) {
  fAttachedGraphic = nullptr;
  FreeOwnBitmap();
  fOwnsBitmap = false;
  fIEBitmap = bitmap;
}

void TVizidAdProc::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent != nullptr && AComponent == fTImage) {
    // The control's bitmap is already gone: drop the wrapper without touching it.
    fTImage = nullptr;
    fAttachedGraphic = nullptr;
    FreeOwnBitmap();
    MakeOwnBitmap();
  }
}

TColor TVizidAdProc::Background() const { return fView ? fView->Background() : fBackground; }

void TVizidAdProc::SetBackground(TColor c) {
  if (fView) fView->SetBackground(c);
  else fBackground = c;
}

// ---------------------------------------------------------------------------
// Frame

void TVizidAdProc::ReWrapGraphic() {
  // Others may have resized the platform bitmap: read its size and format again.
  if (fAttachedGraphic && fIEBitmap) fIEBitmap->EncapsulateTBitmap(fAttachedGraphic, false);
}

bool TVizidAdProc::ChooseFormat(TIEPixelFormatSet accepted, TIEPixelFormat& target) {
  const TIEPixelFormat f = fIEBitmap->PixelFormat();
  target = f;
  if (accepted == IEAnyFormat) return true;
  if (accepted & IEFormatBit(f)) return true;
  if (!AutoConvertFormat) return false;
  // A wrapped platform bitmap holds no float, CMYK, 48-bit or Lab pixels and
  // keeps 16-bit gray as 8 bits: those targets would fail, or hand the
  // operation rows of another format than it asked for.
  const bool wrapped = fIEBitmap->Location() == ieTBitmap;
  auto usable = [&](int t) {
    if (!(accepted & IEFormatBit(static_cast<TIEPixelFormat>(t)))) return false;
    return !wrapped || !(t == ie16g || t == ie32f || t == ieCMYK || t == ieRGB48 || t == ieCIELab);
  };
  if (f < IEPixelFormatCount)
    for (TIEPixelFormat t : FormatPreferenceTable[f]) {
      if (t == ieNull) break;
      if (usable(t)) {
        target = t;
        return true;
      }
    }
  // ieNull is no target: the fall-back stops at ie1g.
  for (int t = IEPixelFormatCount - 1; t >= 1; --t)
    if (usable(t)) {
      target = static_cast<TIEPixelFormat>(t);
      return true;
    }
  return false;
}

bool TVizidAdProc::ConvertWorkingBitmap(TIEPixelFormat target) {
  if (target == fIEBitmap->PixelFormat()) return true;
  return fIEBitmap->SetPixelFormat(target) && fIEBitmap->PixelFormat() == target;
}

bool TVizidAdProc::SaveUndoAndConvert(const std::string& caption, TIEPixelFormat target) {
  if (target == fIEBitmap->PixelFormat()) {
    if (AutoUndo) SaveUndoCaptioned(caption, ieuImage);
    return true;
  }
  if (!AutoUndo) return ConvertWorkingBitmap(target);
  // The entry is made of the image as it is now but pushed only once the
  // conversion succeeded, so a failed conversion leaves both stacks alone.
  const bool saving = fUndoLimit > 0 && fIEBitmap->Width() >= 2 && fIEBitmap->Height() >= 2;
  Entry entry;
  const bool made = saving && MakeEntry(ieuImage, entry);
  if (!ConvertWorkingBitmap(target)) return false;
  if (made) {
    entry.Caption = caption;
    Push(fUndo, std::move(entry));
    Drop(fRedo, 0, fRedo.size());
  }
  if (saving && OnSaveUndo) OnSaveUndo(this, ieuImage);
  return true;
}

bool TVizidAdProc::CheckPixelFormat(TIEPixelFormatSet accepted) {
  if (!fIEBitmap) return false;
  TIEPixelFormat target;
  if (!ChooseFormat(accepted, target)) return false;
  return ConvertWorkingBitmap(target);
}

bool TVizidAdProc::PrepareBitmap(TIEPixelFormatSet accepted) {
  if (!fIEBitmap) return false;
  ReWrapGraphic();
  return CheckPixelFormat(accepted);
}

bool TVizidAdProc::GetSelectionArea(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2, const TPoint*& points,
                                    int32_t& pointCount, TIEMask*& mask) {
  ReWrapGraphic();
  pointCount = 0;
  points = nullptr;
  mask = nullptr;
  x1 = 0;
  y1 = 0;
  x2 = fIEBitmap ? fIEBitmap->Width() : 0;
  y2 = fIEBitmap ? fIEBitmap->Height() : 0;
  TIEAbstractEditView* ev = EditView();
  if (!ev) return false;
  // A view that reports no selection selects the whole image, whatever its
  // mask still holds.
  if (!ev->Selected()) return false;
  mask = ev->SelectionMask();
  if (mask && !mask->IsEmpty()) {
    x1 = mask->X1;
    y1 = mask->Y1;
    x2 = mask->X2 + 1;
    y2 = mask->Y2 + 1;
  }
  points = ev->GetSelectionPoints();
  pointCount = ev->GetSelectionPointCount();
  return true;
}

bool TVizidAdProc::BeginOperation(TIEPixelFormatSet accepted, int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2,
                                  const std::string& caption, TIEBitmap*& work, TIEMask*& mask) {
  work = nullptr;
  mask = nullptr;
  if (!fIEBitmap) return false;
  ReWrapGraphic();
  // Decide first, so that a refused operation leaves the stacks alone; the
  // undo entry then holds the image in the format it had.
  TIEPixelFormat target;
  if (!ChooseFormat(accepted, target)) return false;
  if (!SaveUndoAndConvert(caption, target)) return false;

  const TPoint* points = nullptr;
  int32_t count = 0;
  GetSelectionArea(x1, y1, x2, y2, points, count, mask);
  if (!mask || mask->IsEmpty()) {
    work = fIEBitmap;
    return true;
  }
  // Work on a copy of the selection's box; EndOperation writes it back through the mask.
  const int32_t w = mask->X2 - mask->X1 + 1;
  const int32_t h = mask->Y2 - mask->Y1 + 1;
  auto copy = std::make_unique<TIEBitmap>(w, h, fIEBitmap->PixelFormat());
  if (copy->Width() != w || copy->Height() != h) return false;
  if (fIEBitmap->PixelFormat() == ie8p) fIEBitmap->CopyPaletteTo(copy.get());
  fIEBitmap->CopyRectTo(copy.get(), mask->X1, mask->Y1, 0, 0, w, h);
  if (fIEBitmap->HasAlphaChannel()) {
    TIEBitmap* alpha = copy->GetAlphaChannel();
    fIEBitmap->GetAlphaChannel()->CopyRectTo(alpha, mask->X1, mask->Y1, 0, 0, w, h);
    IESyncFull(alpha);
  }
  x1 = 0;
  y1 = 0;
  x2 = w;
  y2 = h;
  work = copy.release();
  return true;
}

void TVizidAdProc::EndOperation(TIEBitmap* work, TIEMask* mask) {
  if (work && work != fIEBitmap) {
    if (mask && fIEBitmap) {
      mask->CopyBitmap(fIEBitmap, work, false, true, false);
      if (work->HasAlphaChannel()) {
        TIEBitmap* workAlpha = work->GetAlphaChannel();
        if (!workAlpha->Full) {
          TIEBitmap* alpha = fIEBitmap->GetAlphaChannel();
          mask->CopyBitmap(alpha, workAlpha, false, true, false);
          alpha->Full = false;
        }
      }
    }
    delete work;
  }
  UpdateAttached();
}

void TVizidAdProc::UpdateAttached() {
  // A platform bitmap keeps no separate alpha.
  if (fAttachedGraphic && fIEBitmap) fIEBitmap->RemoveAlphaChannel(false);
  if (fView) {
    fView->Update();
    fView->DoImageChange();
  } else if (fAttachedGraphic) {
    fAttachedGraphic->Changed();
    if (fTImage) fTImage->Invalidate();
  }
}

void TVizidAdProc::DoFinishWork() {
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void TVizidAdProc::Clear() {
  if (!PrepareBitmap(IEAnyFormat)) return;
  if (AutoUndo) SaveUndoCaptioned("Clear", ieuImage);
  fIEBitmap->Fill(IEColorToPixelValue(fIEBitmap, Background()));
  UpdateAttached();
  DoFinishWork();
}

// ---------------------------------------------------------------------------
// Colour reduction

bool TVizidAdProc::ReduceColors(int32_t n, bool threshold, const std::string& caption, TRGB* palette) {
  if (!fIEBitmap) return false;
  ReWrapGraphic();
  // As in BeginOperation: decide, save the image as it is, then convert.
  TIEPixelFormat target;
  if (!ChooseFormat(IEFormats24, target)) return false;
  if (!SaveUndoAndConvert(caption, target)) return false;
  TIOProgressRecord progress(OnProgress, this, nullptr);
  if (n < 3) {
    if (threshold) Threshold24To1Bit(fIEBitmap, IEThresholdMeanGray, &progress);
    else Dither24To1Bit(fIEBitmap, &progress);
  } else if (n <= 1024) {
    QuantizeInPlace(fIEBitmap, n, palette, &progress);
  }
  UpdateAttached();
  DoFinishWork();
  return true;
}

void TVizidAdProc::ConvertTo(int32_t n, bool threshold) {
  ReduceColors(n, threshold, "ConvertTo " + std::to_string(n), nullptr);
}

void TVizidAdProc::ConvertToPalette(int32_t n, std::span<TRGB> palette, bool threshold) {
  if (n == 0) return;
  // The quantizer writes up to 256 entries; the caller gets those its array holds.
  std::vector<TRGB> used(256, TRGB{});
  if (!ReduceColors(n, threshold, "ConvertToPalette", used.data())) return;
  if (n < 3) {
    used[0] = TRGB{0, 0, 0};
    used[1] = TRGB{255, 255, 255};
  } else if (n > 1024) {
    return;
  }
  const size_t count = n < 3 ? 2 : static_cast<size_t>(std::min(n, 256));
  std::copy_n(used.begin(), std::min(count, palette.size()), palette.begin());
}

// ---------------------------------------------------------------------------
// Undo and redo

std::string TVizidAdProc::UndoCaption(int32_t position) {
  if (position < 0 || position >= UndoCount()) return {};
  return fUndo[fUndo.size() - 1 - static_cast<size_t>(position)].Caption;
}

std::string TVizidAdProc::RedoCaption(int32_t position) {
  if (position < 0 || position >= RedoCount()) return {};
  return fRedo[fRedo.size() - 1 - static_cast<size_t>(position)].Caption;
}

TIEUndoSource TVizidAdProc::GetUndoSource(int32_t index) {
  if (index < 0 || index >= UndoCount()) return ieuUnknown;
  return fUndo[static_cast<size_t>(index)].Source;
}

void TVizidAdProc::Drop(Stack& stack, size_t first, size_t last) {
  last = std::min(last, stack.size());
  if (first >= last) return;
  if (OnDropImage)
    for (size_t i = first; i < last; ++i)
      if (stack[i].Bitmap) OnDropImage(std::move(stack[i].Bitmap));
  stack.erase(stack.begin() + static_cast<ptrdiff_t>(first), stack.begin() + static_cast<ptrdiff_t>(last));
}

void TVizidAdProc::ClearUndoAt(int32_t position) {
  if (position < 0 || position >= UndoCount()) return;
  fTakeBack = {};
  const size_t i = fUndo.size() - 1 - static_cast<size_t>(position);
  Drop(fUndo, i, i + 1);
}

void TVizidAdProc::ClearOneUndo() {
  fTakeBack = {};
  if (!fUndo.empty()) Drop(fUndo, fUndo.size() - 1, fUndo.size());
}

void TVizidAdProc::ClearAllUndo() {
  fTakeBack = {};
  Drop(fUndo, 0, fUndo.size());
}

void TVizidAdProc::ClearOneRedo() {
  fTakeBack = {};
  if (!fRedo.empty()) Drop(fRedo, fRedo.size() - 1, fRedo.size());
}

void TVizidAdProc::ClearAllRedo() {
  fTakeBack = {};
  Drop(fRedo, 0, fRedo.size());
}

bool TVizidAdProc::MakeEntry(TIEUndoSource source, Entry& entry) {
  entry.Source = source;
  TIEAbstractEditView* ev = EditView();
  TIEAbstractVectView* vv = VectView();
  const TIELayerServices& layers = IELayerServices();
  switch (source) {
    case ieuImage: {
      if (!PrepareBitmap(IEAnyFormat)) return false;
      const int32_t w = fIEBitmap->Width(), h = fIEBitmap->Height();
      if (w < 2 || h < 2) return false;
      // Undo copies live in temporary files, so a large image's states do not
      // stay in memory. A copy that could not be made is not pushed: undoing
      // to it would lose the image.
      std::unique_ptr<TIEBitmap> copy;
      if (fTakeImage) {
        copy = std::make_unique<TIEBitmap>();
        fIEBitmap->MoveImageTo(copy.get());
      } else {
        copy = MakeUndoCopy(fIEBitmap, fUndoLocation);
      }
      if (!copy) return false;
      copy->LayerIndex = ev ? ev->LayersCurrent() : -1;
      if (ev && layers.Installed()) {
        if (TIELayer* layer = ev->GetLayer(copy->LayerIndex)) {
          entry.LayerId = layers.Identifier(layer);
          entry.HasLayerId = true;
        }
      }
      entry.Bitmap = std::move(copy);
      return true;
    }
    case ieuSelection:
      if (!ev) return false;
      entry.Stream = std::make_unique<TMemoryStream>();
      ev->SaveSelectionToStream(*entry.Stream);
      return true;
    case ieuObject:
      if (!vv) return false;
      entry.Stream = std::make_unique<TMemoryStream>();
      vv->SaveObjectsSnapshot(*entry.Stream);
      return true;
    case ieuLayer:
    case ieuFullLayer: {
      if (!ev || !layers.Installed()) return false;
      entry.Stream = std::make_unique<TMemoryStream>();
      const int32_t current = ev->LayersCurrent();
      for (int32_t i = 0; i < ev->LayersCount(); ++i)
        if (TIELayer* layer = ev->GetLayer(i))
          layers.SaveToStream(layer, *entry.Stream, source == ieuFullLayer && i == current);
      return true;
    }
    case ieuObjectsAndLayers:
      if (vv) {
        entry.Stream = std::make_unique<TMemoryStream>();
        vv->SaveLayersAndObjectsSnapshot(*entry.Stream, -1);
        return true;
      }
      if (ev) {
        // A stream that could not be written whole is no state to go back to.
        entry.Stream = std::make_unique<TMemoryStream>();
        return ev->LayersSaveSnapshot(*entry.Stream, -2);
      }
      return false;
    default:
      return false;
  }
}

void TVizidAdProc::Push(Stack& stack, Entry entry, Stack* dropped) {
  fTakeBack = {};
  if (fUndoLimit <= 0) return;
  const size_t limit = static_cast<size_t>(fUndoLimit);
  if (stack.size() >= limit) {
    const auto end = stack.begin() + static_cast<ptrdiff_t>(stack.size() - limit + 1);
    if (dropped) {
      dropped->insert(dropped->end(), std::make_move_iterator(stack.begin()), std::make_move_iterator(end));
      stack.erase(stack.begin(), end);
    } else {
      Drop(stack, 0, static_cast<size_t>(end - stack.begin()));
    }
  }
  stack.push_back(std::move(entry));
}

void TVizidAdProc::SaveUndo(TIEUndoSource source) {
  fLastSavePushed = false;
  fTakeBack = {};
  if (fUndoLimit <= 0) return;
  if (source == ieuImage && !PrepareBitmap(IEAnyFormat)) return;
  Entry entry;
  if (MakeEntry(source, entry)) {
    // An objects entry may be taken back (a mouse action that changed
    // nothing): what its push drops is held until then.
    const bool objects = source == ieuObject && entry.Stream;
    TakeBack held;
    held.Pushed = entry.Stream.get();
    Push(fUndo, std::move(entry), objects ? &held.Dropped : nullptr);
    fLastSavePushed = !fUndo.empty();
    // A new state: the branch that redo would have restored is gone.
    if (objects && fLastSavePushed) {
      held.Redo = std::move(fRedo);
      fTakeBack = std::move(held);
    }
    Drop(fRedo, 0, fRedo.size());
  }
  if (OnSaveUndo) OnSaveUndo(this, source);
}

void TVizidAdProc::SaveUndoTakingImage() {
  fTakeImage = true;
  try {
    SaveUndo(ieuImage);
  } catch (...) {
    fTakeImage = false;
    throw;
  }
  fTakeImage = false;
}

bool TVizidAdProc::TakeBackObjectUndo() {
  TakeBack held = std::move(fTakeBack);
  fTakeBack = {};
  if (!held.Pushed || fUndo.empty() || fUndo.back().Stream.get() != held.Pushed || !fRedo.empty()) return false;
  fUndo.pop_back();
  fUndo.insert(fUndo.begin(), std::make_move_iterator(held.Dropped.begin()), std::make_move_iterator(held.Dropped.end()));
  fRedo = std::move(held.Redo);
  return true;
}

void TVizidAdProc::SaveUndoCaptioned(const std::string& caption, TIEUndoSource source) {
  if (!PrepareBitmap(IEAnyFormat) || fIEBitmap->Width() < 2 || fIEBitmap->Height() < 2) return;
  fLastSavePushed = false;
  SaveUndo(source);
  // Caption only an entry this call pushed.
  if (fLastSavePushed && !fUndo.empty()) fUndo.back().Caption = caption;
}

void TVizidAdProc::SaveRedo(TIEUndoSource source) {
  if (fUndoLimit <= 0) return;
  if (source == ieuImage && !PrepareBitmap(IEAnyFormat)) return;
  Entry entry;
  if (MakeEntry(source, entry)) Push(fRedo, std::move(entry));
}

void TVizidAdProc::SaveRedoCaptioned(const std::string& caption, TIEUndoSource source) {
  if (!PrepareBitmap(IEAnyFormat) || fIEBitmap->Width() < 2 || fIEBitmap->Height() < 2) return;
  if (fUndoLimit <= 0) return;
  Entry entry;
  if (!MakeEntry(source, entry)) return;
  entry.Caption = caption;
  Push(fRedo, std::move(entry));
}

bool TVizidAdProc::CanRestore(const Entry& entry) {
  TIEAbstractEditView* ev = EditView();
  const TIELayerServices& layers = IELayerServices();
  switch (entry.Source) {
    case ieuImage:
      if (!entry.Bitmap || !fIEBitmap) return false;
      if (ev && entry.Bitmap->LayerIndex >= 0 && entry.HasLayerId && layers.Installed()) {
        // The layer the copy came from must still exist.
        for (int32_t i = 0; i < ev->LayersCount(); ++i)
          if (TIELayer* layer = ev->GetLayer(i))
            if (layers.Identifier(layer) == entry.LayerId) return true;
        return false;
      }
      return true;
    case ieuSelection:
      return ev && entry.Stream;
    case ieuObject:
      return VectView() && entry.Stream;
    case ieuLayer:
    case ieuFullLayer:
      return ev && entry.Stream && layers.Installed();
    case ieuObjectsAndLayers:
      return (VectView() || ev) && entry.Stream;
    default:
      return false;
  }
}

void TVizidAdProc::RestoreLayers(TMemoryStream& stream) {
  TIEAbstractEditView* ev = EditView();
  const TIELayerServices& layers = IELayerServices();
  const int64_t size = stream.Size();
  int64_t pos = 0;
  while (pos < size) {
    const int64_t start = pos;
    stream.Seek(start, soBeginning);
    int32_t length = 0;
    TIELayerId id{};
    // A record shorter than its head, or running past the end, ends the walk.
    if (stream.Read(&length, 4) != 4) break;
    if (length < 20 || length > size - start) break;
    if (stream.Read(id.data(), 16) != 16) break;
    for (int32_t i = 0; i < ev->LayersCount(); ++i) {
      TIELayer* layer = ev->GetLayer(i);
      if (layer && layers.Identifier(layer) == id) {
        stream.Seek(start, soBeginning);
        layers.LoadFromStream(layer, stream);
        break;
      }
    }
    pos = start + length;
  }
  ev->Update();
}

TIEBitmap* TVizidAdProc::RestoreTarget(const Entry& entry) {
  TIEAbstractEditView* ev = EditView();
  const TIELayerServices& layers = IELayerServices();
  if (ev && entry.Bitmap->LayerIndex >= 0 && entry.HasLayerId && layers.Installed()) {
    for (int32_t i = 0; i < ev->LayersCount(); ++i) {
      TIELayer* layer = ev->GetLayer(i);
      if (layer && layers.Identifier(layer) == entry.LayerId) return layers.Bitmap(layer);
    }
  }
  return fIEBitmap;
}

bool TVizidAdProc::CanExchange(const Entry& entry) {
  if (entry.Source != ieuImage || !entry.Bitmap || !fIEBitmap || fAttachedGraphic) return false;
  if (RestoreTarget(entry) != fIEBitmap) return false;
  // Only an image that owns its pixels may give them away, and only into
  // storage like its own (a view keeps its kind of image).
  return entry.Bitmap->Location() == fIEBitmap->Location() && !fIEBitmap->MemoryNotOwned() &&
         !fIEBitmap->TBitmapNotOwned() && !entry.Bitmap->MemoryNotOwned() && !entry.Bitmap->TBitmapNotOwned();
}

bool TVizidAdProc::Restore(Entry& entry) {
  TIEAbstractEditView* ev = EditView();
  TIEAbstractVectView* vv = VectView();
  switch (entry.Source) {
    case ieuImage: {
      TIEBitmap* target = RestoreTarget(entry);
      if (!target || !RestoreUndoCopy(target, entry.Bitmap.get())) return false;
      UpdateAttached();
      break;
    }
    case ieuSelection:
      entry.Stream->Seek(0, soBeginning);
      ev->LoadSelectionFromStream(*entry.Stream, 1);
      break;
    case ieuObject:
      entry.Stream->Seek(0, soBeginning);
      vv->LoadObjectsSnapshot(*entry.Stream);
      break;
    case ieuLayer:
    case ieuFullLayer:
      RestoreLayers(*entry.Stream);
      break;
    case ieuObjectsAndLayers:
      entry.Stream->Seek(0, soBeginning);
      if (vv) vv->LoadLayersAndObjectsSnapshot(*entry.Stream);
      else ev->LayersLoadSnapshot(*entry.Stream);
      break;
    default:
      break;
  }
  return true;
}

bool TVizidAdProc::StepBack(Stack& from, Stack* to) {
  fTakeBack = {};
  if (from.empty()) return false;
  if (!CanRestore(from.back())) return false;
  // The state being left goes onto the other stack under the caption of the
  // step it belongs to, so that the other command names the same operation.
  // When it cannot be kept (no temporary file, no memory), the step is not
  // taken: restoring would lose the newest image.
  Entry current;
  // An image too small for an entry (a blank view) is no state to come back
  // to: the step is taken without one. Refusing it would leave the image
  // before the blank out of reach of Undo.
  const bool blank = from.back().Source == ieuImage && (fIEBitmap->Width() < 2 || fIEBitmap->Height() < 2);
  if (blank) to = nullptr;
  if (CanExchange(from.back())) {
    // An entry that took an image over (not a copy in a file) and the image
    // now shown change places: no copy either way, so a step of a large
    // image costs no more than a small one.
    if (to) {
      fTakeImage = true;
      const bool made = MakeEntry(ieuImage, current);
      fTakeImage = false;
      if (!made) return false;
      current.Caption = from.back().Caption;
    }
    Entry taken = std::move(from.back());
    from.pop_back();
    taken.Bitmap->MoveImageTo(fIEBitmap);
    UpdateAttached();
    if (to) Push(*to, std::move(current));
    return true;
  }
  if (to) {
    if (!MakeEntry(from.back().Source, current)) return false;
    current.Caption = from.back().Caption;
  }
  Entry taken = std::move(from.back());
  from.pop_back();
  if (!Restore(taken)) {
    // The state could not be put back: the entry returns to its stack.
    from.push_back(std::move(taken));
    return false;
  }
  if (to) Push(*to, std::move(current));
  return true;
}

void TVizidAdProc::UndoAt(int32_t position, bool saveRedo) {
  if (!PrepareBitmap(IEAnyFormat)) return;
  if (position < 0 || position >= UndoCount()) return;
  for (int32_t i = 0; i <= position; ++i)
    if (!StepBack(fUndo, saveRedo ? &fRedo : nullptr)) break;
}

void TVizidAdProc::RedoAt(int32_t position) {
  if (!PrepareBitmap(IEAnyFormat)) return;
  if (position < 0 || position >= RedoCount()) return;
  for (int32_t i = 0; i <= position; ++i)
    if (!StepBack(fRedo, &fUndo)) break;
}
