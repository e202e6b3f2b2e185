// The main window's Images Palette commands: open, paste, copy, remove, and
// images between the palette and the Easel.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QEventLoop>
#include <QKeySequence>
#include <QLabel>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstring>
#include <exception>
#include <vector>

#include "app/FormParts.h"
#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/zodizevi.h"
#include "dialogs/ieopensavedlg.h"
#include "io/iedecoderload.h"
#include "io/iedetect.h"
#include "io/iefileimages.h"
#include "io/iemio.h"
#include "platform/devices/clipboard.h"
#include "platform/graphics/bitmap.h"
#include "processing/vizidadproc.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace {

// The file types "Open Image..." offers: a description whose parentheses
// hold the entry's patterns.
const char* const kOpenImageTypes[] = {
    "Common Graphic Files (*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.dcm;*.wmf;*.emf;*.tga;*.pxm;*.wbmp;"
    "*.jp2;*.j2k;*.dcx;*.crw;*.psd;*.iev;*.lyr;*.all;*.avi;*.mpg;*.wmv)",
    "All Files (*.*)",
    "TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)",
    "CompuServe Bitmap (*.gif)",
    "JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif)",
    "PaintBrush (*.pcx)",
    "Windows Bitmap (*.bmp;*.dib;*.rle)",
    "Windows Icon (*.ico)",
    "Windows Cursor (*.cur)",
    "Portable Network Graphics (*.png)",
    "DICOM Bitmap (*.dcm;*.dic;*.dicom;*.v2)",
    "Windows Metafile (*.wmf)",
    "Enhanced Windows Metafile (*.emf)",
    "Targa Bitmap (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)",
    "Portable Pixmap, GrayMap, BitMap (*.pxm;*.ppm;*.pgm;*.pbm)",
    "Wireless Bitmap (*.wbmp)",
    "JPEG2000 (*.jp2)",
    "JPEG2000 Code Stream (*.j2k;*.jpc;*.j2c)",
    "Multipage PCX (*.dcx)",
    "Camera RAW (*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;*.dcr;*.sr2)",
    "Photoshop PSD (*.psd)",
};

std::string OpenImageFilter() {
  std::string filter;
  for (const char* type : kOpenImageTypes) {
    const std::string description = type;
    const size_t open = description.rfind('(');
    const std::string patterns = description.substr(open + 1, description.size() - open - 2);
    if (!filter.empty()) filter += '|';
    filter += description + '|' + patterns;
  }
  return filter;
}

// What the open's worker may have made ready that the GUI thread has not
// taken yet: a few screen-sized frames.
constexpr int64_t kOpenPendingBytes = int64_t{48} << 20;
// What the palette's store may still have to write to its file (the items
// it no longer keeps mapped, on its writer thread) before the open's worker
// hands over more: a file read faster than the disk takes its frames would
// otherwise pile them up in memory.
constexpr int64_t kOpenUnwrittenBytes = int64_t{64} << 20;

int64_t ImageBytes(TIEBitmap& image) {
  return int64_t{image.Width()} * image.Height() * std::max(image.BitCount(), 1) / 8;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr TColor kFrameCaptionBackground = 0xE3F0E3;

// Why a file gave no image, as its read on the worker said: a name that is
// no file to read (a folder, a named pipe, a missing file), an empty file, a
// content no reader knows. Nothing here looks at the file again: this runs
// on the GUI thread, where an open could wait for ever.
std::string OpenFailureReason(const std::string& readError) {
  return !readError.empty() ? readError : "not an image, or a damaged one";
}

}  // namespace

const std::vector<TMainForm::TPaletteButton>& TMainForm::PaletteButtons() {
  static const std::vector<TPaletteButton> buttons = {
      {"bt_OpenImage", &TMainForm::bt_OpenImageClick},
      {"bt_OpenImage2", &TMainForm::bt_OpenImageClick},
      {"bt_PasteToInputPalette", &TMainForm::bt_PasteToInputPaletteClick},
      {"bt_CopyFromOutputPalette", &TMainForm::bt_CopyFromOutputPaletteClick},
      {"bt_DeleteInputImages", &TMainForm::bt_DeleteInputImagesClick},
      {"bt_AddInputImage", &TMainForm::bt_AddInputImageClick},
      {"bt_AddToOutput", &TMainForm::bt_AddToOutputClick},
      {"bt_SaveAs", &TMainForm::bt_SaveAsClick},
      {"bt_Adobe", &TMainForm::bt_AdobeClick},
      {"bt_Print", &TMainForm::bt_PrintClick},
  };
  return buttons;
}

void TMainForm::ConnectPaletteCommands() {
  OpenVizidAdDialog1 = new TOpenVizidAdDialog(this);
  auto button = [this](const char* name) { return findChild<QAbstractButton*>(QString::fromLatin1(name)); };
  for (const TPaletteButton& entry : PaletteButtons())
    if (QAbstractButton* b = button(entry.Name))
      connect(b, &QAbstractButton::clicked, this, [this, handler = entry.Click] { (this->*handler)(); });
  // A removed item's image is freed on another thread, as the Easel's
  // dropped steps are.
  VizidAdMView1->SetOnDropBlock([this](std::shared_ptr<void> block) { fDisposer.Dispose(std::move(block)); });
  // A key does what its button does, and nothing while the button is
  // disabled (a colour window disables the palette and its commands).
  const std::pair<QKeySequence, const char*> keys[] = {
      {QKeySequence::Open, "bt_OpenImage2"},
      {QKeySequence::Copy, "bt_CopyFromOutputPalette"},
      {QKeySequence::Paste, "bt_PasteToInputPalette"},
      {QKeySequence::Delete, "bt_DeleteInputImages"},
  };
  for (const auto& [key, name] : keys) BindKey(key, button(name));
  VizidAdMView1->OnDblClick = [this](TObject*) { VizidAdMView1DblClick(); };
  BasicImage->OnDblClick = [this](TObject*) { BasicImageDblClick(); };
}

void TMainForm::RunPaletteCommand(const std::function<void()>& command) {
  if (PaletteBusy()) {
    // A command that arrives while the palette's images are read or the
    // clipboard's converted runs once that has ended.
    fAfterOpen.push_back(command);
    return;
  }
  GuardedCall([&] {
    command();
    return true;
  });
}

TMainForm::TPaletteSelection TMainForm::PaletteSelectionNow() {
  TVizidAdMView& palette = *VizidAdMView1;
  TPaletteSelection selection;
  for (int32_t n = 0; n < palette.SelectedCount(); ++n)
    if (const int32_t i = palette.GetMultiSelectedImage(n); i >= 0) selection.Items.push_back(palette.GetImageKey(i));
  if (const int32_t current = palette.SelectedImage(); current >= 0 && current < palette.ImageCount())
    selection.Current = palette.GetImageKey(current);
  return selection;
}

bool TMainForm::SelectAgain(const TPaletteSelection& selection) {
  TVizidAdMView& palette = *VizidAdMView1;
  std::vector<int32_t> items;
  for (const uint64_t key : selection.Items)
    if (const int32_t i = palette.IndexOfKey(key); i >= 0) items.push_back(i);
  const int32_t current = selection.Current != 0 ? palette.IndexOfKey(selection.Current) : -1;
  const bool held = !selection.Items.empty() || selection.Current != 0;
  if (held && items.empty() && current < 0) return false;
  palette.SelectImages(items, current);
  return true;
}

void TMainForm::RunOnSelection(const TPaletteSelection& selection, const std::function<void()>& command) {
  // An open or a paste selects the items it adds as they come: a command
  // that waited for it acts on the items chosen at the click all the same.
  RunPaletteCommand([this, selection, command] {
    if (SelectAgain(selection)) command();
  });
}

void TMainForm::RunSelectionCommand(const std::function<void()>& command) {
  if (!PaletteBusy()) {
    RunPaletteCommand(command);
    return;
  }
  RunOnSelection(PaletteSelectionNow(), command);
}

bool TMainForm::PaletteEmptySaysSo() {
  if (VizidAdMView1->ImageCount() > 0) return false;
  if (ShowMessage) ShowMessage(kEmptyPaletteMessage);
  return true;
}

// ---------------------------------------------------------------------------
// Open

void TMainForm::bt_OpenImageClick() {
  RunPaletteCommand([this] { OpenImages(); });
}

void TMainForm::OpenImages() {
  TOpenVizidAdDialog& dialog = *OpenVizidAdDialog1;
  dialog.MsgLanguage = msEnglish;
  dialog.Options = ofHideReadOnly | ofNoChangeDir;
  dialog.AutoSetFilter = false;
  dialog.Filter = OpenImageFilter();
  // The dialog reads the folder before it shows.
  BusyUntilShown();
  if (!dialog.Execute()) return;
  std::vector<std::string> files;
  for (const std::string& name : dialog.Files)
    if (!name.empty()) files.push_back(name);
  if (files.empty()) return;

  // The files are read on a worker while the window goes on answering: the
  // palette's commands and a close wait until the open has ended (see
  // RunPaletteCommand and closeEvent); the busy cursor shows meanwhile.
  fOpening = true;
  fOpen = std::make_unique<TOpenState>();
  fOpen->PreviousSelection = VizidAdMView1->SelectedImage();
  QApplication::setOverrideCursor(Qt::BusyCursor);
  Panel14->setText(QStringLiteral("Loading Images..."));
  // A hundred steps a file, moved by the read as it goes.
  ProgressBar2->setMaximum(static_cast<int>(files.size()) * 100);
  FeedProgress(0);
  ProgressBar2->setValue(0);
  ProgressBar2->show();

  TVizidAdMView& palette = *VizidAdMView1;
  TIEFileImagesOptions options;
  options.NativePixelFormat = palette.GetMIO()->NativePixelFormat();
  options.AutoAdjustDPI = palette.GetMIO()->AutoAdjustDPI();
  options.FilteredAdjustDPI = palette.GetMIO()->FilteredAdjustDPI();
  options.EnableAdjustOrientation = palette.EnableAdjustOrientation;
  options.Background = palette.Background();
  options.Cancel = &fOpenWorker.CancelFlag();
  // Where the palette keeps whole images, the worker also makes what storing
  // them and putting the last on the Easel take (their copies), so that the
  // GUI thread only hands them over.
  const bool prepare = palette.StoreType() != ietThumb;
  // The cells as they will be once the new items have their captions.
  const TIECellRecipe recipe = palette.CellRecipe(true);
  std::shared_ptr<TOpenFlow> flow = fOpen->Flow;
  fOpenWorker.Run(
      [this, files, options, prepare, recipe, flow] {
        for (size_t k = 0; k < files.size(); ++k) {
          const std::string& name = files[k];
          if (fOpenWorker.Cancelled()) break;
          TIEFileImagesOptions read = options;
          int shown = -1;
          read.Progress = [this, k, &shown](int per) {
            // A step to the GUI thread only when the figure changes.
            if (per == shown) return;
            shown = per;
            FeedProgress(static_cast<int>(k) * 100 + std::clamp(per, 0, 100));
          };
          // The images come in batches as the file is read: each is made
          // ready here and handed to the GUI thread, while no more than
          // kOpenPendingBytes wait there, so a long file never lies whole in
          // memory.
          read.OnImages = [this, &name, prepare, recipe, flow](std::vector<std::unique_ptr<TIEFileImage>>& batch,
                                                               bool last) {
            auto images = std::make_shared<TIEFileImages>();
            images->Images = std::move(batch);
            auto ready = std::make_shared<TReadyImages>();
            // The cells' thumbnails come first: where the batch's images all
            // have one, their items show them while the areas are made.
            bool shownAhead = false;
            if (prepare && MakeThumbnailsAhead(*images, recipe, *ready)) {
              auto shown = std::make_shared<std::vector<std::unique_ptr<TIECellThumbnail>>>();
              for (const auto& made : ready->Thumbnails) {
                auto copy = std::make_unique<TIECellThumbnail>();
                copy->Recipe = made->Recipe;
                copy->ImageWidth = made->ImageWidth;
                copy->ImageHeight = made->ImageHeight;
                copy->Bitmap.Assign(&made->Bitmap);
                copy->Rect = made->Rect;
                shown->push_back(std::move(copy));
              }
              ready->Keys.assign(images->Images.size(), 0);
              shownAhead = true;
              fOpenWorker.Post([this, name, images, ready, shown] {
                OpenStepArrived(TOpenStep{name, images, ready, false, 0, shown});
              });
              if (OnItemsShownAhead) OnItemsShownAhead();
            }
            if (prepare) PrepareForPalette(*images, recipe, *ready, last);
            int64_t bytes = 0;
            for (const TIEVirtualArea& area : ready->Areas) bytes += area.Size;
            for (const auto& image : images->Images) bytes += image->Image.Width() > 0 ? ImageBytes(image->Image) : 0;
            while (!fOpenWorker.Cancelled() &&
                   !IEWaitForQueuedWrites(kOpenUnwrittenBytes, std::chrono::milliseconds(50))) {
            }
            {
              std::unique_lock<std::mutex> lock(flow->Lock);
              // Woken by the GUI thread when it has taken a batch; the
              // cancel (a closing window's too) is looked at meanwhile.
              while (flow->PendingBytes > 0 && flow->PendingBytes + bytes > kOpenPendingBytes &&
                     !fOpenWorker.Cancelled())
                flow->Taken.wait_for(lock, std::chrono::milliseconds(50));
              // Items already shown keep their images, made by now; the
              // read stops after them.
              if (fOpenWorker.Cancelled() && !shownAhead) return false;
              flow->PendingBytes += bytes;
            }
            fOpenWorker.Post([this, name, images, ready, bytes] {
              OpenStepArrived(TOpenStep{name, images, ready, false, bytes, nullptr});
            });
            return true;
          };
          auto outcome = std::make_shared<TIEFileImages>(LoadPaletteFile(name, read));
          // Stopped by the user: the file says so, whatever the read gave as
          // its reason.
          if (fOpenWorker.Cancelled() && outcome->Aborting) outcome->Error = "the reading was cancelled";
          fOpenWorker.Post(
              [this, name, outcome] { OpenStepArrived(TOpenStep{name, outcome, nullptr, true, 0, nullptr}); });
        }
      },
      [this] {
        if (!fOpen) return;
        fOpen->WorkerDone = true;
        if (!fOpen->SlicePosted) TakeOpenSteps();
      });
}

void TMainForm::CancelOpen() {
  if (fOpening) fOpenWorker.Cancel();
}

TIEFileImages TMainForm::LoadPaletteFile(const std::string& path, const TIEFileImagesOptions& options) {
  // In a decoder process: a file that runs over its limits there costs the
  // program and its palette nothing.
  return IEReadFileImagesInDecoder(path, options);
}

bool TMainForm::ThumbnailAhead(TIEBitmap& image) { return int64_t{image.Width()} * image.Height() >= 1000000; }

std::unique_ptr<TIECellThumbnail> TMainForm::CellThumbnailAhead(TIEBitmap& image, const TIECellRecipe& recipe) {
  if (!ThumbnailAhead(image)) return nullptr;
  // Made from the image as the item gives it back: a transparency only
  // where it is not all opaque.
  std::unique_ptr<TIEBitmap> opaque;
  if (image.HasAlphaChannel() && image.GetAlphaChannel()->Full) opaque = image.ReplaceAlphaChannel(nullptr);
  std::unique_ptr<TIECellThumbnail> thumbnail = TVizidAdMView::MakeCellThumbnail(recipe, image);
  if (opaque) image.ReplaceAlphaChannel(std::move(opaque));
  return thumbnail;
}

bool TMainForm::MakeThumbnailsAhead(TIEFileImages& images, const TIECellRecipe& recipe, TReadyImages& ready) {
  const size_t count = images.Images.size();
  ready.Thumbnails.resize(count);
  bool all = count > 0;
  for (size_t j = 0; j < count; ++j) {
    ready.Thumbnails[j] = CellThumbnailAhead(images.Images[j]->Image, recipe);
    all = all && ready.Thumbnails[j];
  }
  return all;
}

void TMainForm::PrepareForPalette(TIEFileImages& images, const TIECellRecipe& recipe, TReadyImages& ready,
                                  bool last) {
  const size_t count = images.Images.size();
  ready.Areas.resize(count);
  ready.Thumbnails.resize(count);
  for (size_t j = 0; j < count; ++j)
    PrepareImage(images.Images[j]->Image, recipe, ready.Areas[j], ready.Thumbnails[j],
                 last && j + 1 == count ? &ready.Easel : nullptr);
}

void TMainForm::PrepareImage(TIEBitmap& image, const TIECellRecipe& recipe, TIEVirtualArea& area,
                             std::unique_ptr<TIECellThumbnail>& thumbnail, std::unique_ptr<TIEBitmap>* easel) {
  // The thumbnail comes first (unless made already); the area then, taking
  // the image's pages as it copies them, with the Easel's image on the
  // area's own pages. Where they cannot share pages the Easel's copy is made
  // before the area, so that the image, its area and the Easel's copy never
  // lie in memory all at once.
  if (!thumbnail) thumbnail = CellThumbnailAhead(image, recipe);
  std::unique_ptr<TIEBitmap> opaque;
  // The Easel's image shares the area's pages until one of them is written:
  // the image lies in memory once.
  if (easel) area = TIEVirtualImageList::PrepareSharedArea(image, *easel);
  if (easel && !*easel) {
    if (image.HasAlphaChannel() && image.GetAlphaChannel()->Full) opaque = image.ReplaceAlphaChannel(nullptr);
    *easel = EaselCopy(image);
    if (opaque) image.ReplaceAlphaChannel(std::move(opaque));
  }
  if (area.Empty()) area = TIEVirtualImageList::PrepareArea(image, true);
  if (!area.Empty()) {
    image.FreeImage(true);
    return;
  }
  // No area: the GUI thread stores the image itself, as the item gives it back.
  thumbnail.reset();
  if (image.HasAlphaChannel() && image.GetAlphaChannel()->Full) image.RemoveAlphaChannel(false);
}

void TMainForm::OpenStepArrived(TOpenStep step) {
  if (!fOpen) return;
  fOpen->Steps.push_back(std::move(step));
  // Taken in the next slice: steps that arrive together (the worker's posts
  // come in a row) never make one long event.
  PostOpenSlice();
}

void TMainForm::PostOpenSlice() {
  if (!fOpen || fOpen->SlicePosted) return;
  fOpen->SlicePosted = true;
  // A timer, not a posted call: the window's own timers and input come
  // between two slices (posted calls would run in one row with the
  // worker's).
  QTimer::singleShot(1, this, [this] { TakeOpenSteps(); });
}

void TMainForm::TakeOpenSteps() {
  if (!fOpen) return;
  fOpen->SlicePosted = false;
  // A slice of the GUI thread's time at most, then the window's other
  // events: a file of thousands of frames fills the palette over many.
  QElapsedTimer clock;
  clock.start();
  constexpr int64_t kSliceMs = 30;
  TVizidAdMView& palette = *VizidAdMView1;
  bool locked = false;
  while (fOpen && !fOpen->Steps.empty() && (!locked || clock.elapsed() < kSliceMs)) {
    TOpenStep& step = fOpen->Steps.front();
    bool done = true;
    if (step.FileEnd) {
      OpenFileEnded(step);
    } else {
      if (!locked) {
        palette.SetShowText(true);
        palette.LockPaint();
        locked = true;
      }
      done = TakeOpenItems(step, fOpen->NextItem, kSliceMs - clock.elapsed());
      if (done) {
        // The worker may hand over the next batch.
        std::lock_guard<std::mutex> lock(fOpen->Flow->Lock);
        fOpen->Flow->PendingBytes -= step.Bytes;
        fOpen->Flow->Taken.notify_all();
      }
    }
    if (!done) break;
    fOpen->Steps.pop_front();
    fOpen->NextItem = 0;
  }
  // Laid out for the new cells; the thumbnails the cells have (those made
  // ahead on the worker among them) stay.
  if (locked && palette.UnlockPaintNoRefresh() == 0) palette.UpdateView(false);
  if (!fOpen) return;
  if (!fOpen->Steps.empty()) {
    PostOpenSlice();
    return;
  }
  if (fOpen->WorkerDone) OpenEnded();
}

namespace {
// A file's items are its frames from its second item on (the first,
// captioned alone, is captioned again then); a frame's caption is on green
// (the fill is painted only with a solid background).
std::string CaptionOpenItem(TVizidAdMView& palette, int32_t index, const std::string& base, int32_t number,
                            bool frame) {
  const std::string text = frame ? base + " - frame " + std::to_string(number) : base;
  if (TIEMText* top = palette.GetImageTopText(index)) {
    top->SetCaption(text);
    top->Background = frame ? kFrameCaptionBackground : clWhite;
    top->BackgroundStyle = frame ? bsSolid : bsClear;
  }
  return text;
}
}  // namespace

int32_t TMainForm::PlaceOpenItem(TOpenStep& step, size_t j) {
  TVizidAdMView& palette = *VizidAdMView1;
  const TIEFileImages& images = *step.Images;
  const std::string base = BaseName(step.Name);
  const int32_t index = palette.ImageCount();
  palette.InsertImage(index);
  const uint64_t key = palette.GetImageKey(index);
  const int32_t number = ++fOpen->FileItems;
  if (number == 1) {
    fOpen->FileFirstKey = key;
  } else if (number == 2) {
    // The file has frames: its first item says so too.
    const int32_t first = palette.IndexOfKey(fOpen->FileFirstKey);
    if (first >= 0) {
      const std::string text = CaptionOpenItem(palette, first, base, 1, true);
      for (auto& added : fOpen->Added)
        if (added.first == fOpen->FileFirstKey) added.second = text;
    }
  }
  // A frame of a file of many (as its reader counts them, or as they come)
  // is captioned so at once, also when the read ends after it.
  const bool frame = number >= 2 || images.Images.size() >= 2 || images.Images[j]->Params->ImageCount >= 2;
  fOpen->Added.emplace_back(key, CaptionOpenItem(palette, index, base, number, frame));
  return index;
}

void TMainForm::UnplaceOpenItem(uint64_t key) {
  TVizidAdMView& palette = *VizidAdMView1;
  if (const int32_t index = palette.IndexOfKey(key); index >= 0) palette.DeleteImage(index);
  auto added = std::find_if(fOpen->Added.begin(), fOpen->Added.end(), [key](const auto& a) { return a.first == key; });
  if (added == fOpen->Added.end()) return;
  fOpen->Added.erase(added);
  --fOpen->FileItems;
}

void TMainForm::DropItemsAhead() {
  std::vector<uint64_t> ahead;
  ahead.swap(fOpen->Ahead);
  for (const uint64_t key : ahead) UnplaceOpenItem(key);
}

bool TMainForm::TakeOpenItems(TOpenStep& step, size_t& next, int64_t sliceMs) {
  TIEFileImages& images = *step.Images;
  TReadyImages* ready = step.Ready.get();
  TVizidAdMView& palette = *VizidAdMView1;
  TVizidAdMIO* mio = palette.GetMIO();
  if (fOpen->FileName != step.Name || fOpen->FileItems == 0) {
    fOpen->FileName = step.Name;
    fOpen->FileItems = 0;
  }
  const size_t count = images.Images.size();
  // Once the palette's store has refused an image, the open ends there:
  // what still arrives is let go (the worker is stopped). The images of a
  // step that only shows items are still the worker's.
  if (!fOpen->StoreRefusal.empty()) {
    if (step.Shown) return true;
    for (; next < count; ++next) images.Images[next]->Image.FreeImage(true);
    return true;
  }
  QElapsedTimer clock;
  clock.start();
  if (step.Shown) {
    // The items come before their images: each shows its thumbnail and its
    // size. The images are the worker's meanwhile: only their records are
    // read here.
    for (; next < count; ++next) {
      if (next > 0 && clock.elapsed() >= sliceMs) return false;
      const size_t j = next;
      const int32_t index = PlaceOpenItem(step, j);
      const uint64_t key = palette.GetImageKey(index);
      TIECellThumbnail& thumbnail = *(*step.Shown)[j];
      ready->Keys[j] = key;
      fOpen->Ahead.push_back(key);
      palette.ShowThumbnailAhead(key, thumbnail);
      if (TIEMText* info = palette.GetImageInfoText(index)) {
        info->SetCaption(std::to_string(thumbnail.ImageWidth) + " x " + std::to_string(thumbnail.ImageHeight));
        info->BackgroundStyle = bsClear;
      }
    }
    return true;
  }
  for (; next < count; ++next) {
    if (next > 0 && clock.elapsed() >= sliceMs) return false;
    const size_t j = next;
    TIEFileImage& image = *images.Images[j];
    // The item added ahead for it, else a new one.
    const uint64_t placed = ready && j < ready->Keys.size() ? ready->Keys[j] : 0;
    int32_t index = placed != 0 ? palette.IndexOfKey(placed) : -1;
    if (index >= 0)
      fOpen->Ahead.erase(std::remove(fOpen->Ahead.begin(), fOpen->Ahead.end(), placed), fOpen->Ahead.end());
    else
      index = PlaceOpenItem(step, j);
    const uint64_t key = palette.GetImageKey(index);
    TIEVirtualArea* area = ready && j < ready->Areas.size() ? &ready->Areas[j] : nullptr;
    std::unique_ptr<TIECellThumbnail> thumbnail;
    if (ready && j < ready->Thumbnails.size()) thumbnail = std::move(ready->Thumbnails[j]);
    const bool pixels = (area && !area->Empty()) || (image.Image.Width() > 0 && image.Image.Height() > 0);
    if (area && !area->Empty()) {
      // Stored as below, from the area the worker made.
      if (image.Frame) {
        palette.SetImageBackground(index, image.Background);
        palette.StorePreparedImage(key, *area, area->Width, area->Height, nullptr, true, std::move(thumbnail));
        palette.SetImageDelayTime(index, image.DelayTime);
      } else {
        palette.StorePreparedImage(key, *area, image.OriginalWidth, image.OriginalHeight, &image.Background, false,
                                   std::move(thumbnail));
      }
    } else if (image.Frame) {
      palette.SetImageBackground(index, image.Background);
      palette.SetIEBitmap(index, &image.Image);
      palette.SetImageDelayTime(index, image.DelayTime);
    } else {
      palette.StoreImageByKey(key, &image.Image, image.OriginalWidth, image.OriginalHeight, &image.Background);
    }
    if (pixels && palette.GetImageWidth(index) < 1) {
      // The palette's temporary file cannot take the image (the disk is full,
      // a file-size limit is reached): no empty item stays (nor one added
      // ahead for an image after it), the read stops, and the file is
      // reported as read in part with what was kept.
      UnplaceOpenItem(key);
      DropItemsAhead();
      fOpen->StoreRefusal =
          "there is no room for more images in the palette's temporary file (the disk is full or a file-size limit "
          "is reached)";
      CancelOpen();
      for (; next < count; ++next) images.Images[next]->Image.FreeImage(true);
      return true;
    }
    if (TIOParamsVals* record = mio->Params(index)) record->Assign(*image.Params);
    image.Image.FreeImage(true);
    if (TIEMText* info = palette.GetImageInfoText(index)) {
      info->SetCaption(PaletteSizeCaption(index));
      info->BackgroundStyle = bsClear;
    }
    if (j + 1 == count && ready && ready->Easel) {
      fOpen->Easel = std::move(ready->Easel);
      fOpen->EaselKey = key;
    }
  }
  return true;
}

void TMainForm::OpenFileEnded(const TOpenStep& step) {
  // Items shown ahead whose images the read did not hand over (it stopped
  // first) go: the file counts what it kept.
  DropItemsAhead();
  FeedProgress(++fOpen->FilesDone * 100);
  const TIEFileImages& images = *step.Images;
  std::string error = images.Error;
  // A file cut short by its load's budget says so.
  if (error.empty() && images.Aborting) error = images.BudgetRefusal;
  // Every file from the one whose image the palette's store refused on ends
  // there, whatever its read gave.
  const bool refused = !fOpen->StoreRefusal.empty();
  if (refused) error = fOpen->StoreRefusal;
  const int32_t count = fOpen->FileName == step.Name ? fOpen->FileItems : 0;
  fOpen->FileName.clear();
  fOpen->FileItems = 0;
  const std::string base = BaseName(step.Name);
  if (count <= 0) {
    fOpen->Messages.push_back(base + " could not be read: " +
                              OpenFailureReason(error) + ".");
    return;
  }
  if (images.Aborting || refused)
    fOpen->Messages.push_back(base + " was read only in part: " + std::to_string(count) +
                              (count == 1 ? " image was" : " images were") + " added." +
                              (error.empty() ? "" : "\n" + error));
}

void TMainForm::OpenEnded() {
  if (!fOpen) return;
  std::unique_ptr<TOpenState> open = std::move(fOpen);
  TVizidAdMView& palette = *VizidAdMView1;
  const bool added = !open->Added.empty();
  if (added) {
    // Items that came from a file are not unsaved work.
    for (int32_t i = 0; i < palette.ImageCount(); ++i)
      if (static_cast<size_t>(i) >= fPaletteUnsaved.size()) SetPaletteUnsaved(i, false);
    SelectLastPaletteItem();
  } else if (open->PreviousSelection >= 0 && open->PreviousSelection < palette.ImageCount()) {
    // Nothing came in: the palette and the Easel stay as they were.
    palette.SetSelectedImage(open->PreviousSelection);
  }
  ProgressBar2->hide();
  FeedProgress(0);
  ProgressBar2->setValue(0);
  Panel14->clear();
  QApplication::restoreOverrideCursor();
  // The last image goes on the Easel, before anything that waited.
  fOpening = false;
  if (added) AddInputImage(std::move(open->Easel), open->EaselKey);
  for (const std::string& message : open->Messages) ShowError(message);
  RunWaitingCommands();
}

void TMainForm::RunWaitingCommands() {
  std::vector<std::function<void()>> waiting;
  waiting.swap(fAfterOpen);
  for (size_t i = 0; i < waiting.size(); ++i) {
    RunPaletteCommand(waiting[i]);
    if (PaletteBusy()) {
      // That command works on: the rest wait for it.
      fAfterOpen.insert(fAfterOpen.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(i) + 1, waiting.end());
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Clipboard

const char* const kPasteUnreadableMessage =
    "The image on the clipboard cannot be read: it is damaged or in a form Lumaris does not know.";

std::string PasteUnreadableMessage(const std::string& why) {
  if (why.empty()) return kPasteUnreadableMessage;
  return "The image on the clipboard cannot be read: " + why + ".";
}

std::string PasteTooLargeMessage(int64_t width, int64_t height) {
  const std::string size = width > 0 && height > 0
                               ? " (" + std::to_string(width) + " x " + std::to_string(height) + " pixels)"
                               : std::string();
  // Past the pixels any image may have, a file will not do either.
  if (width * height > IEGetPixelLimit())
    return "The image on the clipboard" + size + " is larger than the " + std::to_string(IEGetPixelLimit()) +
           " pixels an image may have.";
  return "The image on the clipboard" + size +
         " is too large to paste. Save it to a file in the program it comes from and open that file with "
         "\"Open Image...\".";
}

void TMainForm::bt_PasteToInputPaletteClick() {
  RunPaletteCommand([this] {
    // What the clipboard holds is taken here; another program's bytes are
    // read from it, decoded and made into the palette's form on a worker,
    // the busy cursor meanwhile.
    const TIEClipboardData data = IEClipboardFetch(IEClipboardMaxBytes(IEGetPixelLimit()));
    if (data.Empty()) return;
    struct TPasted {
      TIEClipboardRead read = iecrNone;
      TIEBitmap image;
      int64_t width = 0, height = 0;  // of an image too large
      std::string why;                // of an image that could not be read
      // Made here too: the palette's area and the Easel's copy.
      TIEVirtualArea area;
      std::unique_ptr<TIECellThumbnail> thumbnail;
      std::shared_ptr<TIEBitmap> easel;
    };
    auto pasted = std::make_shared<TPasted>();
    const int64_t limit = IEGetPixelLimit();
    const bool prepare = VizidAdMView1->StoreType() != ietThumb;
    const TIECellRecipe recipe = VizidAdMView1->CellRecipe(true);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    fClipboardWorker.Run(
        [data, pasted, limit, prepare, recipe] {
          // Another program's bytes are decoded in a decoder process, under
          // the limits of a file of their size.
          pasted->read =
              IEClipboardConvertInDecoder(data, pasted->image, limit, pasted->why, &pasted->width, &pasted->height);
          if (pasted->read != iecrRead || !prepare) return;
          std::unique_ptr<TIEBitmap> easel;
          PrepareImage(pasted->image, recipe, pasted->area, pasted->thumbnail, &easel);
          pasted->easel = std::move(easel);
        },
        [this, pasted] {
          QApplication::restoreOverrideCursor();
          GuardedCall([&] {
            if (pasted->read == iecrTooLarge)
              ShowError(PasteTooLargeMessage(pasted->width, pasted->height));
            else if (pasted->read == iecrUnreadable)
              ShowError(PasteUnreadableMessage(pasted->why));
            else if (pasted->read == iecrRead) {
              const int32_t index =
                  AppendPaletteImage(&pasted->image, "Clipboard", VizidAdMView1->Background(), &pasted->area,
                                     &pasted->thumbnail);
              if (index >= 0) AddInputImage(std::move(pasted->easel), VizidAdMView1->GetImageKey(index));
            }
            return true;
          });
          RunWaitingCommands();
        });
  });
}

void TMainForm::bt_CopyFromOutputPaletteClick() {
  RunSelectionCommand([this] {
    TVizidAdMView& palette = *VizidAdMView1;
    const int32_t current = palette.SelectedImage();
    if (palette.ImageCount() == 0 || current < 0) return;
    // A copy in colour with its transparency; the item itself is not touched.
    // Read out of the palette's store on a worker (a large image takes a
    // good part of a second), the palette painting nothing from it meanwhile.
    auto copy = std::make_shared<TIEBitmap>();
    WaitForPaletteWork([&palette, current, &copy] { palette.CopyToIEBitmap(current, copy.get()); });
    if (copy->Width() < 1 || copy->Height() < 1) return;
    // Made ready on a worker, the PNG that other programs ask for included:
    // serving it later encodes nothing on the GUI thread.
    auto offer = std::make_shared<TIEClipboardOffer>();
    QApplication::setOverrideCursor(Qt::BusyCursor);
    fClipboardWorker.Run(
        [copy, offer] {
          std::vector<uint8_t> alpha;
          if (copy->HasAlphaChannel()) {
            TIEBitmap* plane = copy->GetAlphaChannel();
            const size_t w = static_cast<size_t>(copy->Width());
            alpha.resize(w * static_cast<size_t>(copy->Height()));
            for (int32_t y = 0; y < copy->Height(); ++y)
              std::memcpy(alpha.data() + static_cast<size_t>(y) * w, plane->GetScanline(y), w);
          }
          if (copy->PixelFormat() != ie24RGB && !copy->ConvertPixelFormat(ie24RGB)) return;
          TBitmap* bitmap = copy->GetVclBitmap();
          if (bitmap) *offer = IEClipboardPrepare(*bitmap, alpha.empty() ? nullptr : alpha.data());
        },
        [this, offer] {
          QApplication::restoreOverrideCursor();
          IEClipboardPlace(*offer);
          RunWaitingCommands();
        });
  });
}

// ---------------------------------------------------------------------------
// Remove, and the palette and the Easel

void TMainForm::bt_DeleteInputImagesClick() {
  if (!PaletteBusy()) {
    RunPaletteCommand([this] { RemoveSelectedImages(true); });
    return;
  }
  // Items are being added: the question is about the items selected now,
  // asked now, and they go once the adding has ended.
  const TPaletteSelection selection = PaletteSelectionNow();
  int32_t selected = 0;
  const int32_t unsaved = UnsavedSelected(selected);
  if (selected == 0) return;
  if (unsaved > 0 && !AskYesNoOnTop(QStringLiteral("Lumaris"), RemoveUnsavedQuestion(unsaved, selected), this))
    return;
  RunOnSelection(selection, [this] { RemoveSelectedImages(false); });
}

int32_t TMainForm::UnsavedSelected(int32_t& selected) {
  TVizidAdMView& palette = *VizidAdMView1;
  int32_t unsaved = 0;
  selected = 0;
  for (int32_t i = 0; i < palette.ImageCount(); ++i)
    if (palette.IsSelected(i)) {
      ++selected;
      if (static_cast<size_t>(i) < fPaletteUnsaved.size() && fPaletteUnsaved[static_cast<size_t>(i)]) ++unsaved;
    }
  return unsaved;
}

void TMainForm::RemoveSelectedImages(bool ask) {
  TVizidAdMView& palette = *VizidAdMView1;
  if (palette.ImageCount() == 0) return;
  // An item that exists in no file is gone for good once removed: one
  // question, as Exit asks, and "No" keeps everything.
  int32_t selected = 0;
  const int32_t unsaved = UnsavedSelected(selected);
  // Nothing selected: nothing to remove, and the Easel stays.
  if (selected == 0) return;
  if (ask && unsaved > 0 &&
      !AskYesNoOnTop(QStringLiteral("Lumaris"), RemoveUnsavedQuestion(unsaved, selected), this))
    return;
  // Another image goes on the Easel: asked before anything is removed.
  if (!MayDropEaselEdit(false)) return;
  for (int32_t i = std::min<int32_t>(palette.ImageCount(), static_cast<int32_t>(fPaletteUnsaved.size())) - 1;
       i >= 0; --i)
    if (palette.IsSelected(i)) fPaletteUnsaved.erase(fPaletteUnsaved.begin() + i);
  palette.DeleteSelectedImages();
  // The new current item replaces the Easel's image (a blank Easel when
  // none is left); either way the image it had is the undo step.
  const int32_t current = palette.SelectedImage();
  if (palette.ImageCount() > 0 && current >= 0)
    PutPaletteItemOnEasel(current);
  else
    ReplaceEaselImage(nullptr);
  UpdateZoomLabel();
}

std::string TMainForm::RemoveUnsavedQuestion(int32_t unsaved, int32_t selected) {
  if (selected <= 1) return "This image has not been saved and cannot be brought back once removed. Remove it anyway?";
  const std::string them = unsaved == selected ? "All " + std::to_string(selected) + " selected images have"
                           : unsaved == 1      ? "1 of the " + std::to_string(selected) + " selected images has"
                                               : std::to_string(unsaved) + " of the " + std::to_string(selected) +
                                                     " selected images have";
  return them + " not been saved and cannot be brought back once removed. Remove them anyway?";
}

void TMainForm::bt_AddInputImageClick() { AddInputImage(nullptr, 0); }

void TMainForm::AddInputImage(std::shared_ptr<TIEBitmap> ready, uint64_t readyKey) {
  RunSelectionCommand([this, ready, readyKey] {
    // A colour window's preview is on the Easel until it closes.
    if (ColourToolShowing()) return;
    TVizidAdMView& palette = *VizidAdMView1;
    const int32_t current = palette.SelectedImage();
    if (palette.ImageCount() == 0 || current < 0) return;
    // The copy made ready on a worker from what the item stores is moved
    // onto the Easel: no read of the item, no copy here. It goes only into
    // storage like the Easel's own (else it is copied there); process memory
    // and a platform bitmap are alike for that (an image that shares the
    // item's pages is in memory).
    if (ready && readyKey != 0 && palette.GetImageKey(current) == readyKey && !ready->IsEmpty()) {
      const auto held = [](TIELocation l) { return l == ieMemory || l == ieTBitmap; };
      const TIELocation to = BasicImage->IEBitmap()->Location();
      ReplaceEaselImage(ready.get(), ready->Location() == to || (held(ready->Location()) && held(to)));
      ready->FreeImage(true);
      UpdateZoomLabel();
      return;
    }
    PutPaletteItemOnEasel(current);
    UpdateZoomLabel();
  });
}

bool TMainForm::PutPaletteItemOnEasel(int32_t index) {
  TVizidAdMView& palette = *VizidAdMView1;
  // Asked before the work, not after it.
  if (!MayDropEaselEdit(false)) return false;
  const int32_t w = palette.GetImageWidth(index), h = palette.GetImageHeight(index);
  if (palette.HasStoredImage(index) && w > 0 && h > 0) {
    // The item's pixels are copied once, by a worker, straight into the
    // Easel's kind of storage; the Easel then takes the copy over. The
    // palette paints nothing meanwhile (a paint would wait on its list).
    auto copy = std::make_unique<TIEBitmap>();
    copy->SetLocation(BasicImage->IEBitmap()->Location());
    TIEBitmap* target = copy.get();
    palette.LockPaint();
    // Unlocked without the full refresh, which would make every cell's
    // thumbnail again from its image.
    auto unlock = [&palette] {
      palette.UnlockPaintNoRefresh();
      palette.viewport()->update();
    };
    try {
      WaitForEaselWork([&palette, index, target] { palette.CopyToIEBitmap(index, target); });
    } catch (...) {
      unlock();
      throw;
    }
    unlock();
    if (copy->Width() == w && copy->Height() == h) return ReplaceEaselImage(copy.get(), true);
  }
  // Read and copied here: an item the palette must read first, or one the
  // Easel's storage cannot hold as it is (it is converted).
  TIEBitmap* image = palette.GetIEBitmap(index);
  const bool done = image && ReplaceEaselImage(image);
  // Only read: nothing to write back into the palette's list.
  if (image) palette.ReleaseBitmap(index, false);
  return done;
}

std::unique_ptr<TIEBitmap> TMainForm::EaselCopy(TIEBitmap& image) {
  if (image.Width() < 1 || image.Height() < 1) return nullptr;
  // The item gives back a transparency only where it is not all opaque.
  if (image.HasAlphaChannel() && image.GetAlphaChannel()->Full) image.RemoveAlphaChannel(false);
  auto copy = std::make_unique<TIEBitmap>();
  // The Easel's image wraps a platform bitmap (see TVizidAdView).
  copy->SetLocation(ieTBitmap);
  copy->Assign(&image);
  if (copy->Width() != image.Width() || copy->Height() != image.Height()) return nullptr;
  return copy;
}

bool TMainForm::ReplaceEaselImage(TIEBaseBitmap* image, bool move) {
  // The image the Easel shows is the step "Undo" goes back to, so no
  // sequence of commands loses it; an edit the step would drop is asked for.
  if (!MayDropEaselEdit(false)) return false;
  // The step takes the image over where nothing needs it on the Easel
  // afterwards: a moved image replaces it, a blank Easel drops it. (Copied
  // into the step's file, a large image held the GUI thread for seconds.)
  PushEaselStep(false, move || !image);
  // A fresh image: nothing of it is edited.
  fEaselEdited = false;
  if (image) {
    auto* own = move ? dynamic_cast<TIEBitmap*>(image) : nullptr;
    if (own)
      own->MoveImageTo(BasicImage->IEBitmap());
    else
      BasicImage->IEBitmap()->Assign(image);
    BasicImage->Update();
  } else {
    BasicImage->Blank();
  }
  return true;
}

void TMainForm::VizidAdMView1DblClick() { bt_AddInputImageClick(); }

const char* const kAddPreparedWaitMessage =
    "Images are being added to the Images Palette: add the prepared image once they are all in (Esc stops the "
    "opening).";

void TMainForm::bt_AddToOutputClick() {
  // The preview of a colour window is no image of the Easel's yet.
  if (ColourToolShowing()) return;
  if (PaletteBusy()) {
    // Its item would land among the ones being added, and it would be
    // taken from an Easel the open is about to change.
    if (ShowMessage) ShowMessage(kAddPreparedWaitMessage);
    return;
  }
  RunPaletteCommand([this] { AddPreparedImage(); });
}

void TMainForm::AddPreparedImage() {
  if (ColourToolShowing()) return;
  if (BasicImage->IsEmpty()) {
    if (ShowMessage) ShowMessage(kNoEaselImageMessage);
    return;
  }
  TVizidAdMView& palette = *VizidAdMView1;
  TIEBitmap* easel = BasicImage->IEBitmap();
  TIEVirtualArea area;
  std::unique_ptr<TIECellThumbnail> thumbnail;
  if (palette.StoreType() != ietThumb) {
    // The palette's copy of the Easel's image, and the cell's thumbnail of a
    // large one, are made on a worker (the Easel's image stays as it is).
    const TIECellRecipe recipe = palette.CellRecipe(true);
    WaitForEaselWork([&] {
      area = TIEVirtualImageList::PrepareArea(*easel);
      // The thumbnail as the item gives the image back: an all-opaque
      // transparency is dropped there, so such an image's cell is painted.
      const bool opaquePlane = easel->HasAlphaChannel() && easel->GetAlphaChannel()->Full;
      if (!area.Empty() && !opaquePlane && ThumbnailAhead(*easel))
        thumbnail = TVizidAdMView::MakeCellThumbnail(recipe, *easel);
    });
  }
  // The edits now live on in the palette's new item.
  if (AppendPaletteImage(easel, "Prepared", palette.Background(), &area, &thumbnail) >= 0) fEaselEdited = false;
}

void TMainForm::BasicImageDblClick() {
  // A double click on an empty Easel is no command.
  if (!BasicImage->IsEmpty()) bt_AddToOutputClick();
}

int32_t TMainForm::AppendPaletteImage(TIEBaseBitmap* image, const std::string& source, TColor background,
                                      TIEVirtualArea* prepared, std::unique_ptr<TIECellThumbnail>* thumbnail) {
  if (!image) return -1;
  TVizidAdMView& palette = *VizidAdMView1;
  palette.DeselectAll();
  const bool fromArea = prepared && !prepared->Empty();
  const bool pixels = fromArea || (image->GetWidth() > 0 && image->GetHeight() > 0);
  int32_t index;
  if (fromArea) {
    // As AppendIEBitmap, with the area made ahead.
    index = palette.AppendImage();
    if (index >= 0 && !palette.StorePreparedImage(palette.GetImageKey(index), *prepared, 0, 0, nullptr, true,
                                                  thumbnail ? std::move(*thumbnail) : nullptr)) {
      palette.DeleteImage(index);
      index = palette.AppendIEBitmap(image);
    }
  } else {
    index = palette.AppendIEBitmap(image);
  }
  // The palette keeps its images in a temporary file: where that cannot
  // grow, the item would be an empty one. The image is not dropped without
  // a word: the item goes and the user is told.
  if (index >= 0 && pixels && palette.GetImageWidth(index) < 1) {
    palette.DeleteImage(index);
    ShowError("The image could not be added to the Images Palette: there is no room for it in the palette's "
              "temporary file (the disk is full or a file-size limit is reached).");
    return -1;
  }
  // An image that exists in no file until it is saved.
  SetPaletteUnsaved(index, true);
  if (TIEMText* top = palette.GetImageTopText(index)) {
    top->SetCaption("Image " + std::to_string(palette.ImageCount()) + " " + source);
    top->Background = background;
    top->BackgroundStyle = bsClear;
  }
  if (TIEMText* info = palette.GetImageInfoText(index)) {
    info->SetCaption(PaletteSizeCaption(index));
    info->Background = background;
    info->BackgroundStyle = bsClear;
  }
  palette.repaint();
  SelectLastPaletteItem();
  return index;
}

std::string TMainForm::PaletteSizeCaption(int32_t index) {
  return std::to_string(VizidAdMView1->GetImageWidth(index)) + " x " +
         std::to_string(VizidAdMView1->GetImageHeight(index));
}

void TMainForm::SelectLastPaletteItem() {
  // The last item becomes the current one and is scrolled into view.
  VizidAdMView1->MoveSelection(5);
}

// ---------------------------------------------------------------------------
// The PDF and print windows

void TMainForm::bt_AdobeClick() {
  RunSelectionCommand([this] {
    if (!ShowPDF) return;
    if (PaletteEmptySaysSo()) return;
    // The window composes its first page before it shows.
    BusyUntilShown();
    ShowPDF();
  });
}

void TMainForm::bt_PrintClick() {
  RunSelectionCommand([this] {
    if (!ShowPrint) return;
    if (PaletteEmptySaysSo()) return;
    ShowBusyPanel();
    BusyUntilShown();
    ShowPrint();
    // Hidden also when the window could not take over.
    BasicStatusPanel->hide();
  });
}
