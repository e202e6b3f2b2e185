#include "views/iemview.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include "core/iegeom.h"
#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "io/iefileformats.h"
#include "io/vizidadio.h"
#include "core/ieplatformutils.h"
#include "io/iedecoderload.h"
#include "io/iemio.h"
#include "platform/base/system.h"
#include "platform/base/decoderprocess.h"
#include "processing/ieresample.h"
#include "processing/ieresamplers.h"
#include "processing/vizidadproc.h"
#include "views/iestarter.h"

namespace {
using Lock = std::lock_guard<TCriticalSection>;

TIEDecoderSource FileSource(const std::string& path) {
  TIEDecoderSource source;
  source.FileName = path;
  return source;
}
}  // namespace

// ---------------------------------------------------------------------------
// The thumbnail routine

std::unique_ptr<TIEBitmap> IEMakeThumbnail(TIEBaseBitmap* src, int32_t width, int32_t height,
                                           TResampleFilter filter, bool enlarge) {
  if (!src) return nullptr;
  const int32_t sw = src->GetWidth(), sh = src->GetHeight();
  if (!enlarge && sw <= width && sh <= height) return nullptr;
  int32_t tw = width, th = height;
  if (sw > 0 && sh > 0) IEFitSize(sw, sh, width, height, tw, th);
  if (tw == sw && th == sh) return nullptr;
  tw = std::max(tw, 1);
  th = std::max(th, 1);

  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(tw, th, ie24RGB) || out->Width() != tw) return nullptr;
  if (sw <= 0 || sh <= 0) return out;  // nothing to show: an empty (black) cell-sized image

  auto* sb = dynamic_cast<TIEBitmap*>(src);
  const TIEPixelFormat sf = src->GetPixelFormat();
  if (sf == ie1g) {
    if (tw <= sw && th <= sh)
      Shrink1BitToGray24(src, 0, 0, sw - 1, sh - 1, out.get());
    else
      Resample1BitLinear(src, out.get(), nullptr, {});
  } else {
    // Work on a 24-bit copy whose fully transparent pixels are gray; an
    // opaque 24-bit source is read as it is.
    TIEBaseBitmap* work = src;
    std::unique_ptr<TIEBitmap> copy;
    const bool alpha = sb && sb->HasAlphaChannel() && !sb->GetAlphaChannel()->Full;
    if (sf != ie24RGB || alpha) {
      if (!sb) return nullptr;
      copy = std::make_unique<TIEBitmap>();
      if (!copy->Allocate(sw, sh, ie24RGB) || copy->Width() != sw) return nullptr;
      if (sf == ie24RGB) {
        for (int32_t y = 0; y < sh; ++y) std::memcpy(copy->GetScanline(y), sb->GetScanline(y), size_t(sw) * 3);
      } else if (!copy->CopyAndConvertFormat(sb)) {
        return nullptr;
      }
      if (alpha) {
        TIEBitmap* a = copy->GetAlphaChannel();
        TIEBitmap* sa = sb->GetAlphaChannel();
        for (int32_t y = 0; y < sh; ++y) std::memcpy(a->GetScanline(y), sa->GetScanline(y), size_t(sw));
        a->Full = false;
        FillTransparentPixels(copy.get(), 0x808080);
        copy->RemoveAlphaChannel(false);
      }
      work = copy.get();
    }
    if (filter == rfNone)
      _IEBmpStretchEx(work, out.get(), nullptr, {});
    else
      _ResampleEx(work, out.get(), filter, nullptr, {});
  }
  if (sb && sb->HasAlphaChannel()) {
    TIEBitmap* sa = sb->GetAlphaChannel();
    TIEBitmap* ta = out->GetAlphaChannel();
    if (sa->Full) {
      ta->Fill(255);
    } else {
      ResampleGray8(sa, ta, filter == rfNone ? rfFastLinear : filter);
    }
    ta->Full = sa->Full;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Captions

TIEMText::TIEMText(TVizidAdMView* owner, uint8_t kind) : fOwner(owner), fKind(kind) {
  if (owner) {
    Font = kind == 0 ? owner->TopTextFont : kind == 1 ? owner->InfoTextFont : owner->BottomTextFont;
    Background = owner->Background();
  }
}

void TIEMText::SetCaption(const std::string& text) {
  if (fOwner) {
    TCanvas& c = fOwner->MeasureCanvas();
    c.Font = Font;
    fOwner->GrowGapsForCaption(fKind, IETextHeightW(c, text));
  }
  fCaption = text;
}

void TVizidAdMView::GrowGapsForCaption(uint8_t kind, int32_t h) {
  if (kind == 0) {
    if (fUpperGap < h + 2) fUpperGap = h + 2;
  } else if (kind == 1) {
    if (fBottomGap < h + 2) fBottomGap = fStyle == iemsACD ? h + 4 : h + 2;
  }
}

// ---------------------------------------------------------------------------
// Life

TVizidAdMView::TVizidAdMView(QWidget* parent) : TIEView(parent) {
  resize(180, 90);
  fBackground = clBtnFace;
  fDpiX = DefaultDPIX;
  fDpiY = DefaultDPIY;
  fMeasureBitmap.SetPixelFormat(pf24bit);
  fMeasureBitmap.SetSize(1, 1);
  NewLists();
  fSelf = ViewHandle();
  fTransition = std::make_unique<TIETransitionEffects>(this);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  for (bool horizontal : {true, false}) {
    QScrollBar* bar = horizontal ? horizontalScrollBar() : verticalScrollBar();
    connect(bar, &QAbstractSlider::actionTriggered, this, [this, horizontal](int a) { ScrollAction(horizontal, a); });
    connect(bar, &QAbstractSlider::sliderReleased, this, [this, horizontal] { ScrollReleased(horizontal); });
  }
  viewport()->setFocusPolicy(Qt::NoFocus);
  // Clicks and the tab key give the view the focus, and with it the keys.
  setFocusPolicy(Qt::StrongFocus);
  fStarter = std::make_unique<TIEStarter>();
  fStarter->SetView(this);
}

TVizidAdMView::~TVizidAdMView() {
  fDestroying = true;
  fPlayTimer.stop();
  fPlaying = false;
  // The player goes first: a running one holds the view's paint lock.
  fTransition.reset();
  ClearSelection();
  StopLoading();
  // The loader first, so that nothing starts or frees reads any more; then
  // every read still listed is cancelled and freed without the lock (freeing
  // waits for the end of its worker, whose finish handler takes the lock).
  fStarter->Stop();
  std::vector<std::unique_ptr<TIEBackgroundLoad>> rest;
  {
    Lock g(fImageListLock);
    for (auto& l : fRunningLoads) CancelLoad(*l);
    rest.swap(fRunningLoads);
    fRunningCount.store(0);
    fLoadQueue.clear();
    fLookAheadKeys.clear();
  }
  rest.clear();
  fStarter.reset();
  NotifyDestroying();
  fMIO.reset();
  fProc.reset();
  fIO.reset();
  Lock g(fImageListLock);
  fCurrentImage = nullptr;
  fItems.clear();
  fImageList.reset();
  fCacheList.reset();
}

void TVizidAdMView::NewLists() {
  if (fOnDropBlock && (fImageList || fCacheList)) {
    // The stores replaced go whole, their blocks freed where they go.
    struct TStores {
      std::unique_ptr<TIEVirtualImageList> images, cache;
    };
    auto old = std::make_shared<TStores>();
    old->images = std::move(fImageList);
    old->cache = std::move(fCacheList);
    for (TIEVirtualImageList* list : {old->images.get(), old->cache.get()})
      if (list) list->OnDropBlock = nullptr;
    fOnDropBlock(std::move(old));
  }
  fImageList = std::make_unique<TIEVirtualImageList>("ILIST", fFileBacked);
  fImageList->SetMappedLimit(fImageCacheSize);
  fImageList->OnDropBlock = fOnDropBlock;
  fCacheList = std::make_unique<TIEVirtualImageList>("ICACHE", fFileBacked);
  fCellPixels.clear();
}

std::unique_ptr<TIEImageInfo> TVizidAdMView::NewItem() {
  auto it = std::make_unique<TIEImageInfo>();
  it->Key = fNextKey++;
  it->Background = fBackground;
  const TIEMTexts* shared = fSharedTexts.get();
  if (!shared || !(shared->Top.Font == TopTextFont) || !(shared->Info.Font == InfoTextFont) ||
      !(shared->Bottom.Font == BottomTextFont) || shared->Top.Background != Background())
    fSharedTexts = std::make_shared<TIEMTexts>(this);
  it->Texts = fSharedTexts;
  return it;
}

TIEMTexts& TVizidAdMView::OwnTexts(TIEImageInfo& item) {
  if (item.Texts.use_count() > 1) item.Texts = std::make_shared<TIEMTexts>(*item.Texts);
  return *item.Texts;
}

TIEImageInfo* TVizidAdMView::ItemByKey(uint64_t key) {
  for (auto& it : fItems)
    if (it->Key == key) return it.get();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Items

int32_t TVizidAdMView::ImageCount() {
  Lock g(fImageListLock);
  return static_cast<int32_t>(fItems.size());
}

void TVizidAdMView::InsertImage(int32_t index) {
  StopPlayingForEdit();
  {
    Lock g(fImageListLock);
    index = std::clamp<int32_t>(index, 0, static_cast<int32_t>(fItems.size()));
    fItems.insert(fItems.begin() + index, NewItem());
    SelectionInserted(index);
  }
  NotifyChange(iecInsert, index);
  UpdateView(false);
}

void TVizidAdMView::InsertAndSelectImage(int32_t index) {
  StopPlayingForEdit();
  {
    Lock g(fImageListLock);
    index = std::clamp<int32_t>(index, 0, static_cast<int32_t>(fItems.size()));
    fItems.insert(fItems.begin() + index, NewItem());
    SelectionInserted(index);
  }
  const bool adding = fSelectionAdding;
  fSelectionAdding = false;
  SelectItem(index);
  fSelectionAdding = adding;
  NotifyChange(iecInsert, fSelectedImage);
  UpdateView(false);
}

int32_t TVizidAdMView::AppendImage() {
  const int32_t n = ImageCount();
  InsertAndSelectImage(n);
  return n;
}

int32_t TVizidAdMView::AppendIEBitmap(TIEBaseBitmap* bitmap) {
  const int32_t i = AppendImage();
  SetIEBitmapAndRefresh(i, bitmap);
  return i;
}

void TVizidAdMView::DeleteItemAt(int32_t index) {
  Lock g(fImageListLock);
  TIEImageInfo* it = Item(index);
  if (!it) return;
  if (it->Image) {
    if (fCurrentImage && fImageList->CheckOutCount(it->Image) > 0 && index == fSelectedImage) fCurrentImage = nullptr;
    fImageList->DeleteImage(it->Image);  // releases a checked-out copy first
    it->Image = nullptr;
  }
  DropCachedThumbnail(*it);
  fItems.erase(fItems.begin() + index);
}

void TVizidAdMView::DeleteImage(int32_t index) {
  if (index < 0 || index >= ImageCount()) return;
  StopPlayingForEdit();
  // Only this item's read: the others keep their items (they name them by key).
  CancelImageLoad(index);
  const int32_t oldCurrent = fSelectedImage;
  // Cleared without repaint; indexes behind the deleted item move down.
  ClearSelection();
  DeleteItemAt(index);
  if (fRangeAnchor > index)
    --fRangeAnchor;
  else if (fRangeAnchor == index)
    fRangeAnchor = -1;
  const int32_t count = ImageCount();
  int32_t next = -1;
  if (oldCurrent >= 0) {
    if (oldCurrent > index)
      next = oldCurrent - 1;
    else if (oldCurrent < index)
      next = oldCurrent;
    else
      next = index < count ? index : count - 1;
  }
  if (next >= 0) {
    const bool adding = fSelectionAdding;
    fSelectionAdding = false;
    SelectItem(next);
    fSelectionAdding = adding;
  }
  NotifyChange(iecDelete, index);
  UpdateView(false);
}

void TVizidAdMView::SetOnDropBlock(std::function<void(std::shared_ptr<void> block)> drop) {
  Lock g(fImageListLock);
  fOnDropBlock = std::move(drop);
  if (fImageList) fImageList->OnDropBlock = fOnDropBlock;
}

void TVizidAdMView::DeleteSelectedImages() {
  std::vector<int32_t> list = fMultiSelected;
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  LockPaint();
  for (size_t i = list.size(); i-- > 0;) DeleteImage(list[i]);
  UnlockPaintNoRefresh();
  UpdateView(false);
}

void TVizidAdMView::Clear() {
  StopPlayingForEdit();
  ClearSelection();
  UpdateView(false);
  StopLoading();
  if (fOnDropBlock) {
    // The stores go whole to the drop (NewLists below): the items give their
    // areas back to no store one by one (each a shrink of its temporary
    // file, which a busy disk can hold).
    Lock g(fImageListLock);
    fCurrentImage = nullptr;
    for (auto& it : fItems) {
      it->Image = nullptr;
      it->CacheImage = nullptr;
    }
    fCellPixels.clear();
  }
  for (int32_t i = ImageCount() - 1; i >= 0; --i) {
    DeleteItemAt(i);
    NotifyChange(iecDelete, i);
  }
  {
    Lock g(fImageListLock);
    fCurrentImage = nullptr;
    NewLists();
  }
  Update();
}

// ---------------------------------------------------------------------------
// Images

std::unique_ptr<TIEBitmap> TVizidAdMView::ThumbnailFor(TIEBaseBitmap* src) {
  int32_t w, h;
  TResampleFilter f;
  bool enlarge;
  {
    Lock g(fImageListLock);
    if (fStoreType != ietThumb) return nullptr;
    w = fThumbWidth;
    h = fThumbHeight;
    f = fThumbnailResampleFilter;
    enlarge = fEnlargeSmallImages;
  }
  return IEMakeThumbnail(src, w, h, f, enlarge);
}

bool TVizidAdMView::PutImage(TIEImageInfo& item, TIEBaseBitmap* image, int32_t ow, int32_t oh) {
  if (item.Image) {
    fImageList->DeleteImage(item.Image);
    item.Image = nullptr;
  }
  DropCachedThumbnail(item);
  item.Image = fImageList->AddImage(image);
  if (!item.Image) return false;
  fImageList->SetOriginalWidth(item.Image, ow);
  fImageList->SetOriginalHeight(item.Image, oh);
  return true;
}

void TVizidAdMView::SetIEBitmap(int32_t index, TIEBaseBitmap* bitmap) {
  if (!bitmap) return;
  if (!InRange(index)) return;
  std::unique_ptr<TIEBitmap> thumb = ThumbnailFor(bitmap);
  bool current = false;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return;
    if (index == fSelectedImage && fCurrentImage) fCurrentImage = nullptr;
    PutImage(*it, thumb ? thumb.get() : bitmap, bitmap->GetWidth(), bitmap->GetHeight());
    it->Modified = true;
    current = index == fSelectedImage;
  }
  if (current) CallBitmapChangeEvents();
}

void TVizidAdMView::SetIEBitmapAndRefresh(int32_t index, TIEBaseBitmap* bitmap) {
  SetIEBitmap(index, bitmap);
  ReleaseCachedThumbnail(index);
  UpdateView(false);
}

void TVizidAdMView::SetBitmapNoUpdate(int32_t index, TBitmap* bitmap) {
  if (!bitmap) return;
  TIEBitmap wrap;
  if (!wrap.EncapsulateTBitmap(bitmap, true)) return;
  SetIEBitmap(index, &wrap);
}

void TVizidAdMView::SetImage(int32_t index, TBitmap* bitmap) {
  SetBitmapNoUpdate(index, bitmap);
  ReleaseCachedThumbnail(index);
  UpdateView(false);
}

bool TVizidAdMView::StoreImageByKey(uint64_t key, TIEBaseBitmap* image, int32_t ow, int32_t oh,
                                    const TColor* background) {
  return StoreImage(key, image, ow, oh, background, false, 0, 0);
}

bool TVizidAdMView::StoreImage(uint64_t key, TIEBaseBitmap* image, int32_t ow, int32_t oh, const TColor* background,
                               bool wrong, uint64_t stamp, uint64_t expectStamp,
                               std::unique_ptr<TIECellThumbnail> ready) {
  if (!image || fDestroying) return false;
  std::unique_ptr<TIEBitmap> thumb = ThumbnailFor(image);
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = ItemByKey(key);
    if (!it) return false;
    if (expectStamp != 0 && it->WrongStamp != expectStamp) return false;
    // A checked-out image stays what its holder sees until it is given back.
    if (it->Image && fImageList->CheckOutCount(it->Image) > 0) return false;
    if (!PutImage(*it, thumb ? thumb.get() : image, ow > 0 ? ow : image->GetWidth(),
                  oh > 0 ? oh : image->GetHeight()))
      return false;
    if (ready && ready->ImageWidth == fImageList->GetImageWidth(it->Image) &&
        ready->ImageHeight == fImageList->GetImageHeight(it->Image))
      it->ReadyThumbnail = std::move(ready);
    if (background) it->Background = *background;
    it->Corrupted = wrong;
    it->WrongStamp = wrong ? stamp : 0;
  }
  AfterStore(key);
  return true;
}

bool TVizidAdMView::StorePreparedImage(uint64_t key, TIEVirtualArea& area, int32_t ow, int32_t oh,
                                       const TColor* background, bool modified,
                                       std::unique_ptr<TIECellThumbnail> thumbnail) {
  if (area.Empty() || fDestroying) return false;
  const int32_t w = area.Width, h = area.Height;
  bool current = false;
  {
    Lock g(fImageListLock);
    if (fStoreType == ietThumb) return false;
    TIEImageInfo* it = ItemByKey(key);
    if (!it) return false;
    if (it->Image && fImageList->CheckOutCount(it->Image) > 0) return false;
    const int32_t index = IndexOfKey(key);
    current = index == fSelectedImage;
    if (modified && current && fCurrentImage) fCurrentImage = nullptr;
    if (it->Image) {
      fImageList->DeleteImage(it->Image);
      it->Image = nullptr;
    }
    DropCachedThumbnail(*it);
    // A store that cannot take it (its file cannot grow: a full disk, a
    // file-size limit) leaves the item without an image: the caller is told.
    it->Image = fImageList->AddPreparedImage(area);
    if (!it->Image) return false;
    fImageList->SetOriginalWidth(it->Image, ow > 0 ? ow : w);
    fImageList->SetOriginalHeight(it->Image, oh > 0 ? oh : h);
    if (thumbnail && thumbnail->ImageWidth == w && thumbnail->ImageHeight == h) it->ReadyThumbnail = std::move(thumbnail);
    if (background) it->Background = *background;
    if (modified) {
      it->Modified = true;
    } else {
      it->Corrupted = false;
      it->WrongStamp = 0;
    }
  }
  if (!modified) {
    AfterStore(key);
    return true;
  }
  if (current) CallBitmapChangeEvents();
  UpdateView(false);
  return true;
}

bool TVizidAdMView::ShowThumbnailAhead(uint64_t key, TIECellThumbnail& thumbnail) {
  if (fDestroying || thumbnail.Bitmap.Width() < 1 || thumbnail.Bitmap.Height() < 1) return false;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = ItemByKey(key);
    if (!it || it->Image) return false;
    DropCachedThumbnail(*it);
    // Drawn as a cached thumbnail of the cell it was made for.
    it->CacheImage = fCacheList->AddImage(&thumbnail.Bitmap);
    if (!it->CacheImage) return false;
    it->CacheRecipe = thumbnail.Recipe;
    it->CacheImageWidth = thumbnail.ImageWidth;
    it->CacheImageHeight = thumbnail.ImageHeight;
    it->CacheChecked = true;
    it->ImageRect = thumbnail.Rect;
  }
  viewport()->update();
  return true;
}

void TVizidAdMView::AfterStore(uint64_t key) {
  auto done = [key](TVizidAdMView& v) {
    const int32_t i = v.IndexOfKey(key);
    if (i < 0) return;
    if (i == v.fSelectedImage) v.CallBitmapChangeEvents();
    // A read inside a paint needs no second layout: the paint draws it.
    if (!v.fInPaint) v.UpdateView(false);
  };
  if (IsGuiThread()) {
    done(*this);
  } else {
    IEPostToView(fSelf, [done](TIEAbstractView& v) {
      if (auto* mv = dynamic_cast<TVizidAdMView*>(&v)) done(*mv);
    });
  }
}

TIEBitmap* TVizidAdMView::GetIEBitmap(int32_t index) {
  uint64_t key;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return nullptr;
    if (it->Image) return fImageList->GetBitmap(it->Image);
    key = it->Key;
  }
  // Read without the lock, then check out what landed (if the item is still there).
  ObtainImage(index);
  Lock g(fImageListLock);
  TIEImageInfo* it = ItemByKey(key);
  return it && it->Image ? fImageList->GetBitmap(it->Image) : nullptr;
}

TBitmap* TVizidAdMView::GetBitmap(int32_t index) {
  TIEBitmap* b = GetIEBitmap(index);
  return b ? b->GetVclBitmap() : nullptr;
}

void TVizidAdMView::ReleaseBitmap(int32_t index, bool saveChanges) {
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it || !it->Image || fImageList->CheckOutCount(it->Image) == 0) return;
    // The last check-out of the current item is its current image.
    if (index == fSelectedImage && fCurrentImage && fImageList->CheckOutCount(it->Image) == 1) fCurrentImage = nullptr;
    fImageList->ReleaseImageBitmap(it->Image, saveChanges);
    if (!saveChanges) return;
    it->Modified = true;
    DropCachedThumbnail(*it);
  }
}

void TVizidAdMView::CopyToIEBitmap(int32_t index, TIEBitmap* bitmap) {
  if (!bitmap) return;
  const uint64_t key = GetImageKey(index);
  if (!key) return;
  if (!HasStoredImage(index)) ObtainImage(index);
  CopyStoredByKey(key, bitmap, false);
}

bool TVizidAdMView::CopyStoredByKey(uint64_t key, TIEBitmap* bitmap, bool skipCheckedOut) {
  // A large image is copied a band of rows at a time (2 MB), the list's lock
  // held for one band only: a worker's copy of a 100-megapixel item (a page
  // of a PDF, a print, a cell) keeps the window's paints and commands on the
  // palette waiting for one band, not for the whole image. A band that finds
  // the item's image gone, stored into or checked out since the first copies
  // what it is then, whole, under the lock.
  constexpr int64_t kBandBytes = int64_t{2} << 20;
  TIEVirtualImage* image = nullptr;
  uint64_t stamp = 0;
  int32_t width = 0, height = 0;
  TIEPixelFormat format = ieNull;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = ItemByKey(key);
    if (!it || !it->Image) return false;
    if (skipCheckedOut && fImageList->CheckOutCount(it->Image) > 0) return false;
    if (it->Image->CheckedOut || it->Image->Size <= 2 * kBandBytes) {
      fImageList->CopyToBitmap(it->Image, bitmap);
      return true;
    }
    image = it->Image;
    stamp = image->Stamp;
    width = image->Width;
    height = image->Height;
    format = image->PixelFormat;
  }
  bitmap->Allocate(width, height, format);
  if (bitmap->GetWidth() != width || bitmap->GetHeight() != height || bitmap->GetPixelFormat() != format)
    return false;
  const int64_t rowBytes = std::max<int64_t>(1, bitmap->GetRowLen());
  const int32_t band = static_cast<int32_t>(std::clamp<int64_t>(kBandBytes / rowBytes, 1, height));
  for (int32_t from = 0; from < height; from += band) {
    // The band's rows are mapped in before the lock is taken: under it, the
    // copy only copies.
    const int32_t to = std::min(height, from + band);
    uint8_t* first = bitmap->GetScanline(from);
    uint8_t* last = bitmap->GetScanline(to - 1);
    uint8_t* low = std::min(first, last);
    const size_t span = static_cast<size_t>(std::max(first, last) - low) + static_cast<size_t>(rowBytes);
    if (span == static_cast<size_t>(to - from) * static_cast<size_t>(rowBytes))
      PrefaultForWriting(low, span);
    else
      for (int32_t y = from; y < to; ++y) PrefaultForWriting(bitmap->GetScanline(y), static_cast<size_t>(rowBytes));
    bool failed = false;
    {
      Lock g(fImageListLock);
      TIEImageInfo* it = ItemByKey(key);
      const bool gone = !it || !it->Image || (skipCheckedOut && fImageList->CheckOutCount(it->Image) > 0);
      if (!gone && (it->Image != image || image->Stamp != stamp || image->CheckedOut)) {
        fImageList->CopyToBitmap(it->Image, bitmap);
        return true;
      }
      failed = gone || !fImageList->CopyBandToBitmap(image, *bitmap, from, to);
    }
    // Freed with the lock let go (a large block takes a while to free).
    if (failed) {
      bitmap->FreeImage(true);
      return false;
    }
    if (from + band < height) {
      DoBandCopied(from + band);
      // The lock is not fair: taken again at once, it would go to this
      // thread band after band while the window's thread waited for it.
      // A moment between bands lets a thread that waits take it.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading items

int32_t IEFrameDelay(bool mediaFile, int32_t fileType, int32_t gifDelayTime, int32_t mediaFrameDelay) {
  if (mediaFile) return mediaFrameDelay;  // already milliseconds
  if (fileType == ioGIF) return gifDelayTime * 10;
  return 0;
}

namespace {
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string e = path.substr(dot);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}
}  // namespace

bool TVizidAdMView::IsMetafileName(const std::string& path) {
  const std::string ext = LowerExtension(path);
  return ext == ".emf" || ext == ".wmf";
}

void TVizidAdMView::PrepareRead(TVizidAdIO& io, TIEBitmap* bitmap, TColor background, bool inBackground) {
  io.SetAttachedTIEBitmap(bitmap);
  io.SetBackground(background);
  if (!inBackground)
    io.OnProgress = [this](TObject*, int per) {
      if (OnIOProgress) OnIOProgress(this, per);
    };
  TIOParamsVals& p = io.Params();
  int32_t tw, th;
  TIEStoreType st;
  {
    Lock g(fImageListLock);
    tw = fThumbWidth;
    th = fThumbHeight;
    st = fStoreType;
  }
  if (st == ietThumb) {
    p.JPEG_Scale = 0;      // the smallest scale that still covers the cell
    p.JPEG_DCTMethod = 1;  // fast
    p.Width = tw;
    p.Height = th;
    const bool embedded = tw <= 200 && th <= 200 && UseEmbeddedThumbnails;
    p.SetUseEmbeddedThumbnail(embedded);
    p.SetRawUseEmbeddedPreview(embedded);
  } else {
    p.JPEG_Scale = 1;
  }
  p.SetEnableAdjustOrientation(EnableAdjustOrientation);
}

std::shared_ptr<TVizidAdIO> TVizidAdMView::AcquireOwnIO() {
  if (!fIO) fIO = std::make_shared<TVizidAdIO>();
  // A read started from a handler of a running read gets a component of its own.
  if (fIOBusy) return std::make_shared<TVizidAdIO>();
  return fIO;
}

void TVizidAdMView::ReadBox(int32_t& width, int32_t& height) {
  Lock g(fImageListLock);
  const bool thumbs = fStoreType == ietThumb || FitReadsToCells.load();
  width = thumbs ? fThumbWidth : 0;
  height = thumbs ? fThumbHeight : 0;
}

int32_t TVizidAdMView::DecoderRead(TVizidAdIO& io, const TIEDecoderSource& source, int32_t frame, int32_t boxWidth,
                                   int32_t boxHeight, TIEBitmap& bitmap, const std::atomic<bool>* cancel) {
  const TIOParamsVals& p = io.Params();
  std::vector<std::string> fields = {"JPEG_Scale=" + std::to_string(p.JPEG_Scale),
                                     "JPEG_DCTMethod=" + std::to_string(p.JPEG_DCTMethod),
                                     "UseEmbeddedThumbnail=" + std::string(p.UseEmbeddedThumbnail ? "1" : "0"),
                                     "RAW_UseEmbeddedPreview=" + std::string(p.RAW_UseEmbeddedPreview ? "1" : "0")};
  if (boxWidth > 0 && boxHeight > 0) {
    fields.push_back("Width=" + std::to_string(boxWidth));
    fields.push_back("Height=" + std::to_string(boxHeight));
  }
  TIOParamsVals record;
  std::string why;
  TIEBitmap image;
  if (!IELoadFittedInDecoder(source, fields, std::max(frame, 0), boxWidth, boxHeight, image, record, why, cancel) ||
      (cancel && cancel->load())) {
    io.SetAborting(true);
    return -1;
  }
  image.MoveImageTo(&bitmap);
  io.Params().Assign(record);
  io.SetAborting(false);
  // A video's frames come through the media graph, which counts them.
  const bool media = record.FileType != ioGIF && record.Media_FrameCount > 0;
  return IEFrameDelay(media, record.FileType, record.GIF_DelayTime, record.Media_FrameDelay);
}

bool TVizidAdMView::ObtainImage(int32_t index) {
  // The own and frame I/O components serve the GUI thread only.
  if (!IsGuiThread() || fDestroying) return false;
  uint64_t key;
  int32_t imageId, frame, tw;
  std::string path;
  TColor background;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return false;
    key = it->Key;
    imageId = it->ImageID;
    path = it->FileName;
    frame = it->FrameIndex;
    background = it->Background;
    tw = fThumbWidth;
  }
  if (imageId >= 0 && OnImageIDRequest) {
    TBitmap* b = nullptr;
    OnImageIDRequest(this, imageId, b);
    TIEBitmap wrap;
    if (b && wrap.EncapsulateTBitmap(b, true)) StoreImageByKey(key, &wrap);
    return true;
  }
  if (imageId >= 0 && OnImageIDRequestEx) {
    TIEBitmap* b = nullptr;
    OnImageIDRequestEx(this, imageId, b);
    if (b) StoreImageByKey(key, b);
    return true;
  }
  if (path.empty()) return true;
  // A frame of a user's file is read in a decoder process, which the
  // window's thread never waits for while it serves events: the loaders
  // read it (the caller gets nothing now, and the item is not marked as
  // unreadable).
  if (frame >= 0 && IEDecoderProcessesAvailable() && IsServingWindowEvents()) {
    QueueImageLoad(index, 0);
    return false;
  }

  // Read into a private bitmap without the lock, in a decoder process: the
  // file's bytes are parsed there, never here. The component stays alive for
  // the read even if a handler clears the view meanwhile.
  TIEBitmap bitmap;
  std::shared_ptr<TVizidAdIO> io = AcquireOwnIO();
  const bool own = io == fIO;
  if (own) fIOBusy = true;
  // The record describes this read alone: nothing of the file read before.
  io->Params().SetDefaultParams();
  PrepareRead(*io, &bitmap, background);
  if (fMIO) io->SetAutoAdjustDPI(fMIO->AutoAdjustDPI());
  int32_t boxWidth = 0, boxHeight = 0;
  ReadBox(boxWidth, boxHeight);
  bool failed = false;
  int32_t delay = 0;
  try {
    if (frame >= 0) {
      // A frame of a user's multi-image file: read in a decoder process.
      delay = DecoderRead(*io, FileSource(path), frame, boxWidth, boxHeight, bitmap, nullptr);
      failed = delay < 0;
    } else {
      // A library caller's file item: read here, as it asks.
      io->Params().SetImageIndex(0);
      if (IsMetafileName(path))
        io->ImportMetafile(path, tw, -1, true);
      else
        io->LoadFromFileAuto(path);
      failed = io->Aborting();
    }
  } catch (...) {
    failed = true;
  }
  if (own) fIOBusy = false;
  const TColor ioBackground = io->Background();
  const int32_t ow = io->Params().OriginalWidth, oh = io->Params().OriginalHeight;
  io->SetAttachedTIEBitmap(nullptr);
  io->OnProgress = nullptr;

  const int32_t now = IndexOfKey(key);
  if (now < 0) return false;  // deleted (or the view cleared) during the read
  if (failed) {
    DoWrongImage(&bitmap, now);
    return false;
  }
  if (frame >= 0) SetImageDelayTime(now, delay);
  if (TIOParamsVals* p = GetMIO()->Params(now)) p->Assign(io->Params());
  return StoreImage(key, &bitmap, ow, oh, &ioBackground, false, 0, 0);
}

bool TVizidAdMView::LoadInto(int32_t index, const std::function<void(TVizidAdIO&)>& read) {
  if (index < 0 || index >= ImageCount() || !IsGuiThread()) return false;
  const uint64_t key = GetImageKey(index);
  TIEBitmap bitmap;
  std::shared_ptr<TVizidAdIO> io = AcquireOwnIO();
  const bool own = io == fIO;
  if (own) fIOBusy = true;
  io->Params().SetDefaultParams();
  PrepareRead(*io, &bitmap, GetImageBackground(index));
  io->SetAutoAdjustDPI(GetMIO()->AutoAdjustDPI());
  bool failed;
  try {
    read(*io);
    failed = io->Aborting();
  } catch (...) {
    failed = true;
  }
  if (own) fIOBusy = false;
  const TColor ioBackground = io->Background();
  const int32_t ow = io->Params().OriginalWidth, oh = io->Params().OriginalHeight;
  io->SetAttachedTIEBitmap(nullptr);
  io->OnProgress = nullptr;
  const int32_t now = IndexOfKey(key);
  if (now < 0) return false;
  bool ok = false;
  if (failed) {
    DoWrongImage(&bitmap, now);
  } else {
    if (TIOParamsVals* p = GetMIO()->Params(now)) p->Assign(io->Params());
    ok = StoreImage(key, &bitmap, ow, oh, &ioBackground, false, 0, 0);
  }
  ReleaseCachedThumbnail(now);
  UpdateView(false);
  return ok;
}

bool TVizidAdMView::LoadImageFromFile(int32_t index, const std::string& fileName, int32_t frameIndex) {
  return LoadInto(index, [&](TVizidAdIO& io) {
    int32_t boxWidth = 0, boxHeight = 0;
    ReadBox(boxWidth, boxHeight);
    DecoderRead(io, FileSource(fileName), frameIndex, boxWidth, boxHeight, *io.IEBitmap(), nullptr);
  });
}

bool TVizidAdMView::LoadImageFromStream(int32_t index, TStream& stream, int32_t frameIndex) {
  return LoadInto(index, [&](TVizidAdIO& io) {
    // The rest of the stream, handed to a decoder as bytes.
    const int64_t size = std::max<int64_t>(stream.Size() - stream.Position(), 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size > 0 && stream.Read(bytes.data(), size) != size) {
      io.SetAborting(true);
      return;
    }
    TIEDecoderSource source;
    source.Bytes = bytes.data();
    source.Size = size;
    int32_t boxWidth = 0, boxHeight = 0;
    ReadBox(boxWidth, boxHeight);
    DecoderRead(io, source, frameIndex, boxWidth, boxHeight, *io.IEBitmap(), nullptr);
  });
}

bool TVizidAdMView::SaveImageToFile(int32_t index, const std::string& fileName, std::string* error,
                                    const std::function<void(const std::function<void()>& write)>& run) {
  if (error) error->clear();
  if (!IsGuiThread()) return false;
  // The item's record as its load left it: its layout never narrows the
  // image written in another format.
  const TIEFileFormatId target = FileTypeOfExtension(IEExtractFileExtW(fileName, true));
  if (run && HasStoredImage(index)) {
    // All of it elsewhere: a copy of what the item stores (taken there, not
    // checked out here, which would load the whole image on this thread),
    // written by a component of its own and freed there.
    auto io = std::make_shared<TVizidAdIO>();
    if (TIOParamsVals* p = GetMIO()->Params(index)) io->Params().Assign(*p);
    bool ok = false;
    std::string failure;
    try {
      run([&] {
        TIEBitmap copy;
        CopyToIEBitmap(index, &copy);
        if (copy.Width() < 1 || copy.Height() < 1) return;
        IETakeImageLayout(io->Params(), target, copy);
        io->SetAttachedTIEBitmap(&copy);
        try {
          io->SaveToFile(fileName);
          ok = !io->Aborting();
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
        }
        io->SetAttachedTIEBitmap(nullptr);
      });
    } catch (const std::exception& e) {
      ok = false;
      failure = e.what();
    }
    if (error) *error = failure;
    return ok;
  }
  TIEBitmap* image = GetIEBitmap(index);
  if (!image) return false;
  // Written elsewhere: a component of its own, which no read of the view's
  // meanwhile shares.
  std::shared_ptr<TVizidAdIO> io = run ? std::make_shared<TVizidAdIO>() : AcquireOwnIO();
  if (TIOParamsVals* p = GetMIO()->Params(index)) io->Params().Assign(*p);
  IETakeImageLayout(io->Params(), target, *image);
  io->SetAttachedTIEBitmap(image);
  bool ok = false;
  std::string failure;
  auto write = [&] {
    try {
      io->SaveToFile(fileName);
      ok = !io->Aborting();
    } catch (const std::exception& e) {
      ok = false;
      failure = e.what();
    } catch (...) {
      ok = false;
    }
  };
  try {
    if (run)
      run(write);
    else
      write();
  } catch (const std::exception& e) {
    ok = false;
    failure = e.what();
  }
  if (error) *error = failure;
  io->SetAttachedTIEBitmap(nullptr);
  // Given back unchanged: saving never changes the image.
  Lock g(fImageListLock);
  if (TIEImageInfo* it = Item(index); it && it->Image) {
    if (index == fSelectedImage && fCurrentImage == image && fImageList->CheckOutCount(it->Image) == 1)
      fCurrentImage = nullptr;
    fImageList->ReleaseBitmap(image, false);
  }
  return ok;
}

void TVizidAdMView::LoadFramesOnDemand(const std::string& fileName) {
  // The count as a decoder's read of the first frame gives it.
  TVizidAdIO io;
  TIEBitmap first;
  PrepareRead(io, &first, fBackground, true);
  io.SetAttachedTIEBitmap(nullptr);
  const int32_t read = DecoderRead(io, FileSource(fileName), 0, 1, 1, first, nullptr);
  LoadFramesOnDemand(fileName, read < 0 ? 0 : io.Params().ImageCount);
}

void TVizidAdMView::LoadFramesOnDemand(const std::string& fileName, int32_t frameCount) {
  Clear();
  // At most a fixed number of items, made in one pass (a file of thousands of
  // frames): each told to the listeners as an insert at the end.
  const int32_t count = std::clamp<int32_t>(frameCount, 0, IEMaxFrameItems);
  LockPaint();
  StopPlayingForEdit();
  int32_t first;
  {
    Lock g(fImageListLock);
    first = static_cast<int32_t>(fItems.size());
    fItems.reserve(fItems.size() + static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      std::unique_ptr<TIEImageInfo> it = NewItem();
      it->FileName = fileName;
      it->FrameIndex = i;
      it->ImageID = -1;
      fItems.push_back(std::move(it));
      SelectionInserted(first + i);
    }
  }
  for (int32_t i = 0; i < count; ++i) NotifyChange(iecInsert, first + i);
  UnlockPaint();
}

// ---------------------------------------------------------------------------
// Wrong images

void TVizidAdMView::DrawQuestionMark(TIEBitmap& bitmap, int32_t width, int32_t height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  QImage img(width, height, QImage::Format_RGB888);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    QFont f(QStringLiteral("Arial"));
    f.setBold(true);
    f.setPixelSize(std::max(1, height * 96 / 72));  // ThumbHeight points on a 96-dpi screen
    f.setStyleStrategy(QFont::NoAntialias);
    p.setFont(f);
    const QFontMetrics fm(f);
    const QString q = QStringLiteral("?");
    const int tw = fm.horizontalAdvance(q), th = fm.height();
    const int x = (width - tw) / 2, y = (height - th) / 2;
    p.setPen(QColor(128, 128, 128));
    p.drawText(x + 3, y + 3 + fm.ascent(), q);
    p.setPen(QColor(0, 0, 255));
    p.drawText(x, y + fm.ascent(), q);
  }
  bitmap.Allocate(width, height, ie24RGB);
  for (int32_t y = 0; y < height; ++y) {
    const uchar* s = img.constScanLine(y);
    TRGB* d = bitmap.GetRGBRow(y);
    for (int32_t x = 0; x < width; ++x) d[x] = TRGB{s[3 * x + 2], s[3 * x + 1], s[3 * x]};
  }
}

bool TVizidAdMView::FileIcon(const std::string& fileName, TIEBitmap& out) {
  // Called on the GUI thread only (the icon is rendered there).
  FileIconToBitmap(fileName, &out);
  return !out.IsEmpty();
}

void TVizidAdMView::DoWrongImage(TIEBitmap* bitmap, int32_t index) {
  if (!bitmap) return;
  uint64_t key;
  int32_t tw, th;
  std::string file;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return;
    key = it->Key;
    file = it->FileName;
    tw = fThumbWidth;
    th = fThumbHeight;
  }
  if (!IsGuiThread()) {
    // No handler and no icon look-up here: the "?" at once, the rest posted.
    DrawQuestionMark(*bitmap, tw, th);
    uint64_t stamp;
    {
      Lock g(fImageListLock);
      stamp = fNextStamp++;
    }
    if (!StoreImage(key, bitmap, 0, 0, nullptr, true, stamp, 0)) return;
    if (OnWrongImage || UseShellIcons)
      IEPostToView(fSelf, [key, stamp](TIEAbstractView& v) {
        if (auto* mv = dynamic_cast<TVizidAdMView*>(&v)) mv->ReplaceWrongImage(key, stamp);
      });
    return;
  }
  bool handled = false;
  if (OnWrongImage) {
    bitmap->Allocate(tw, th, ie24RGB);
    bitmap->Fill(0xFFFFFF);
    OnWrongImage(this, bitmap, index, handled);
  }
  if (!handled && !(UseShellIcons && FileIcon(file, *bitmap))) DrawQuestionMark(*bitmap, tw, th);
  StoreImage(key, bitmap, 0, 0, nullptr, true, 0, 0);
}

void TVizidAdMView::ReplaceWrongImage(uint64_t key, uint64_t stamp) {
  const int32_t index = IndexOfKey(key);
  if (index < 0) return;
  std::string file;
  int32_t tw, th;
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = ItemByKey(key);
    if (!it || it->WrongStamp != stamp) return;
    file = it->FileName;
    tw = fThumbWidth;
    th = fThumbHeight;
  }
  TIEBitmap b;
  bool handled = false;
  if (OnWrongImage) {
    b.Allocate(tw, th, ie24RGB);
    b.Fill(0xFFFFFF);
    OnWrongImage(this, &b, index, handled);
  }
  if (!handled && !(UseShellIcons && FileIcon(file, b))) return;  // the "?" stays
  StoreImage(key, &b, 0, 0, nullptr, true, 0, stamp);
}

#define MVIEW_ITEM_GETTER(type, name, expr, fallback) \
  type TVizidAdMView::name(int32_t index) {           \
    Lock g(fImageListLock);                           \
    TIEImageInfo* it = Item(index);                   \
    return it ? (expr) : (fallback);                  \
  }

MVIEW_ITEM_GETTER(int32_t, GetImageWidth, fImageList->GetImageWidth(it->Image), 0)
MVIEW_ITEM_GETTER(int32_t, GetImageHeight, fImageList->GetImageHeight(it->Image), 0)
MVIEW_ITEM_GETTER(int32_t, GetImageOriginalWidth, fImageList->GetOriginalWidth(it->Image), 0)
MVIEW_ITEM_GETTER(int32_t, GetImageOriginalHeight, fImageList->GetOriginalHeight(it->Image), 0)
MVIEW_ITEM_GETTER(int32_t, GetImageRow, it->Row, 0)
MVIEW_ITEM_GETTER(int32_t, GetImageCol, it->Col, 0)
MVIEW_ITEM_GETTER(int32_t, GetImageID, it->ImageID, -1)
MVIEW_ITEM_GETTER(TColor, GetImageBackground, it->Background, 0)
MVIEW_ITEM_GETTER(int32_t, GetImageDelayTime, it->DelayTime, 0)
MVIEW_ITEM_GETTER(TIEMText*, GetImageTopText, &OwnTexts(*it).Top, nullptr)
MVIEW_ITEM_GETTER(TIEMText*, GetImageInfoText, &OwnTexts(*it).Info, nullptr)
MVIEW_ITEM_GETTER(TIEMText*, GetImageBottomText, &OwnTexts(*it).Bottom, nullptr)
MVIEW_ITEM_GETTER(bool, HasStoredImage, it->Image != nullptr, false)
MVIEW_ITEM_GETTER(bool, HasCachedThumbnail, it->CacheImage != nullptr && it->CacheChecked, false)
MVIEW_ITEM_GETTER(bool, IsImageModified, it->Modified, false)
MVIEW_ITEM_GETTER(bool, IsImageCorrupted, it->Corrupted, false)
MVIEW_ITEM_GETTER(uint64_t, GetImageKey, it->Key, 0)
#undef MVIEW_ITEM_GETTER

std::string TVizidAdMView::GetImageFileName(int32_t index) {
  Lock g(fImageListLock);
  TIEImageInfo* it = Item(index);
  if (!it) return {};
  if (it->FrameIndex >= 0) return it->FileName + "::" + std::to_string(it->FrameIndex);
  return it->FileName;
}

int32_t TVizidAdMView::IndexOfKey(uint64_t key) {
  Lock g(fImageListLock);
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i]->Key == key) return static_cast<int32_t>(i);
  return -1;
}

void TVizidAdMView::SetImageOriginalWidth(int32_t index, int32_t w) {
  Lock g(fImageListLock);
  if (TIEImageInfo* it = Item(index)) fImageList->SetOriginalWidth(it->Image, w);
}

void TVizidAdMView::SetImageOriginalHeight(int32_t index, int32_t h) {
  Lock g(fImageListLock);
  if (TIEImageInfo* it = Item(index)) fImageList->SetOriginalHeight(it->Image, h);
}

void TVizidAdMView::SetImageFileName(int32_t index, const std::string& name) {
  Lock g(fImageListLock);
  if (TIEImageInfo* it = Item(index)) {
    it->FileName = name;  // never split: a "::" in a name is part of the name
    it->FrameIndex = -1;
    it->ImageID = -1;
  }
}

void TVizidAdMView::SetImageID(int32_t index, int32_t id) {
  Lock g(fImageListLock);
  if (TIEImageInfo* it = Item(index)) it->ImageID = id;
}

void TVizidAdMView::SetImageBackground(int32_t index, TColor color) {
  {
    Lock g(fImageListLock);
    TIEImageInfo* it = Item(index);
    if (!it) return;
    it->Background = color;
    DropCachedThumbnail(*it);
  }
  UpdateView(false);
}

void TVizidAdMView::SetImageDelayTime(int32_t index, int32_t ms) {
  Lock g(fImageListLock);
  if (TIEImageInfo* it = Item(index)) it->DelayTime = ms;
}

void TVizidAdMView::DropCacheImage(TIEImageInfo& item) {
  if (!item.CacheImage) return;
  fCellPixels.erase(item.CacheImage);
  fCacheList->DeleteImage(item.CacheImage);
  item.CacheImage = nullptr;
}

void TVizidAdMView::DropCachedThumbnail(TIEImageInfo& item) {
  item.ReadyThumbnail.reset();
  ++item.CellSerial;
  DropCacheImage(item);
}

void TVizidAdMView::UncheckCachedThumbnails() {
  // Nothing is copied or freed here: a cached thumbnail and one made ahead
  // both carry the cell they were made for, and the paint checks that against
  // the cell it draws (a cell made another way is made again there). A new
  // layout of thousands of items thus costs the window nothing, and one that
  // keeps the cells keeps their thumbnails: made again, each would copy and
  // resample the item's whole image on the GUI thread (a second for a
  // 100-megapixel one) only to give the same pixels.
  Lock g(fImageListLock);
  for (auto& it : fItems) {
    it->CacheChecked = false;
    // An item without its image would show nothing in a cell made another
    // way: it is read again instead.
    if (it->CacheImage && (!it->Image || it->CacheImageWidth <= 0)) DropCacheImage(*it);
  }
}

void TVizidAdMView::ReleaseCachedThumbnail(int32_t index) {
  Lock g(fImageListLock);
  if (TIEImageInfo* it = Item(index)) DropCachedThumbnail(*it);
}

void TVizidAdMView::ReserveImageSpace(int32_t width, int32_t height, int32_t count, int32_t bitCount) {
  Lock g(fImageListLock);
  fImageList->ReserveSpace(width, height, count, bitCount);
}

// ---------------------------------------------------------------------------
// Selection

void TVizidAdMView::ReleaseCurrentImage() {
  // Set and cleared on the GUI thread only: no lock needed to see it is unset.
  if (!fCurrentImage) return;
  Lock g(fImageListLock);
  if (!fCurrentImage) return;
  TIEImageInfo* it = Item(fSelectedImage);
  if (it && it->Image && fImageList->CheckOutCount(it->Image) > 0) {
    if (IEImageDigest(fCurrentImage) != fCurrentDigest) {
      it->Modified = true;
      DropCachedThumbnail(*it);
    }
    fImageList->ReleaseBitmap(fCurrentImage, true);
  }
  fCurrentImage = nullptr;
}

void TVizidAdMView::SelectionInserted(int32_t index) {
  // Indexes behind the new item move up by one.
  bool moved = false;
  for (int32_t& m : fMultiSelected)
    if (m >= index) {
      ++m;
      moved = true;
    }
  if (moved) fMultiSelectedSet = std::unordered_set<int32_t>(fMultiSelected.begin(), fMultiSelected.end());
  if (fSelectedImage >= index) ++fSelectedImage;
  if (fRangeAnchor >= index) ++fRangeAnchor;
}

void TVizidAdMView::SelectItem(int32_t p) {
  fSelectionChanged = false;
  if (fPlaying || !InRange(p)) return;
  ReleaseCurrentImage();
  if (fEnableMultiSelect) {
    if (!fSelectionAdding) {
      std::vector<int32_t> old;
      old.swap(fMultiSelected);
      fMultiSelectedSet.clear();
      for (int32_t i : old) DoImageDeselect(i);
      fSelectionChanged = true;
    } else if (fMultiSelectedSet.count(p) != 0 &&
               (!(MultiSelectionOptions & iemoLeaveOneSelected) || fMultiSelected.size() > 1)) {
      fMultiSelected.erase(std::find(fMultiSelected.begin(), fMultiSelected.end(), p));
      fMultiSelectedSet.erase(p);
      DoImageDeselect(p);
      fSelectionChanged = true;
      if (!fKeepOnToggle) {
        fSelectedImage = -1;
        return;
      }
    }
    if (fMultiSelectedSet.insert(p).second) fMultiSelected.push_back(p);
    fSelectionChanged = true;
  }
  MakeCurrent(p);
}

void TVizidAdMView::MakeCurrent(int32_t p) {
  fSelectedImage = p;
  fSelectionChanged = true;
  CallBitmapChangeEvents();
  DoImageSelect(p);
}

bool TVizidAdMView::AddUnlisted(int32_t p) {
  // The selection step for an item not yet listed while adding, with one look-up.
  if (!fMultiSelectedSet.insert(p).second) return false;
  ReleaseCurrentImage();
  fMultiSelected.push_back(p);
  MakeCurrent(p);
  return true;
}

void TVizidAdMView::SetSelectedImage(int32_t index) {
  if (fPlaying || !InRange(index)) return;
  if (index == fSelectedImage && !fSelectionAdding) return;
  SelectItem(index);
  UpdateView(false);
}

void TVizidAdMView::ClearSelection() {
  ReleaseCurrentImage();
  if (fEnableMultiSelect) {
    std::vector<int32_t> old;
    old.swap(fMultiSelected);
    fMultiSelectedSet.clear();
    for (int32_t i : old) DoImageDeselect(i);
  } else if (fSelectedImage >= 0) {
    DoImageDeselect(fSelectedImage);
  }
  fMultiSelected.clear();
  fMultiSelectedSet.clear();
  fSelectedImage = -1;
}

void TVizidAdMView::DeselectAll() {
  ClearSelection();
  UpdateView(false);
}

void TVizidAdMView::SelectImages(const std::vector<int32_t>& items, int32_t current) {
  if (fPlaying) return;
  ClearSelection();
  if (fEnableMultiSelect) {
    for (const int32_t i : items)
      if (InRange(i) && fMultiSelectedSet.insert(i).second) fMultiSelected.push_back(i);
    if (InRange(current) && fMultiSelectedSet.insert(current).second) fMultiSelected.push_back(current);
  }
  if (InRange(current)) MakeCurrent(current);
  fSelectionChanged = true;
  UpdateView(false);
}

bool TVizidAdMView::IsSelected(int32_t index) {
  return (index == fSelectedImage && index >= 0) || fMultiSelectedSet.count(index) != 0;
}

int32_t TVizidAdMView::GetMultiSelectedImage(int32_t n) {
  return n >= 0 && n < static_cast<int32_t>(fMultiSelected.size()) ? fMultiSelected[static_cast<size_t>(n)] : -1;
}

void TVizidAdMView::SetEnableMultiSelect(bool v) {
  if (v == fEnableMultiSelect) return;
  fEnableMultiSelect = v;
  Update();
}

void TVizidAdMView::DoImageSelect(int32_t idx) {
  if (fUserAction && OnImageSelect) OnImageSelect(this, idx);
}

void TVizidAdMView::DoImageDeselect(int32_t idx) {
  if (fUserAction && !fDestroying && OnImageDeselect) OnImageDeselect(this, idx);
}

void TVizidAdMView::DoViewChange(int32_t change) {
  if (fUserAction && OnViewChange) OnViewChange(this, change);
}

// ---------------------------------------------------------------------------
// Companions and notification

bool TVizidAdMView::OwnImageFormat(int32_t index, TIEPixelFormat& format) {
  Lock g(fImageListLock);
  TIEImageInfo* it = Item(index);
  if (!it || !it->Image || !it->FileName.empty() || it->FrameIndex >= 0 || it->ImageID >= 0 || it->Corrupted)
    return false;
  format = fImageList->GetImagePixelFormat(it->Image);
  return format != ieNull;
}

TVizidAdMIO* TVizidAdMView::GetMIO() {
  if (!fMIO) {
    fMIO = std::make_unique<TVizidAdMIO>();
    fMIO->SetAttachedMView(this);
    fMIO->OnProgress = fOnProgress;
    fMIO->OnFinishWork = fOnFinishWork;
  }
  return fMIO.get();
}

TVizidAdProc* TVizidAdMView::GetProc() {
  if (!fProc) {
    fProc = std::make_unique<TVizidAdProc>();
    fProc->SetAttachedVizidAd(this);
    fProc->OnProgress = fOnProgress;
    fProc->OnFinishWork = fOnFinishWork;
  }
  if (fSelectedImage < 0 && ImageCount() > 0) SelectItem(0);
  if (!fCurrentImage) {
    // Attached again, so that it works on the current image.
    fProc->SetAttachedVizidAd(nullptr);
    fProc->SetAttachedVizidAd(this);
  }
  return fProc.get();
}

void TVizidAdMView::SetOnProgress(TIEProgressEvent e) {
  fOnProgress = std::move(e);
  if (fProc) fProc->OnProgress = fOnProgress;
  if (fMIO) fMIO->OnProgress = fOnProgress;
}

void TVizidAdMView::SetOnFinishWork(TNotifyEvent e) {
  fOnFinishWork = std::move(e);
  if (fProc) fProc->OnFinishWork = fOnFinishWork;
  if (fMIO) fMIO->OnFinishWork = fOnFinishWork;
}

void TVizidAdMView::NotifyChange(TIEChangeKind kind, int32_t index) {
  fChangeKind = kind;
  fChangeIndex = index;
  fChangeIndex2 = 0;
  CallBitmapChangeEvents();
}

void TVizidAdMView::CallBitmapChangeEvents() {
  TIEAbstractView::CallBitmapChangeEvents();
  fChangeKind = iecNone;
}

TIEBitmap* TVizidAdMView::GetViewIEBitmap() {
  if (fSelectedImage < 0) return nullptr;
  if (!fCurrentImage) {
    fCurrentImage = GetIEBitmap(fSelectedImage);
    fCurrentDigest = IEImageDigest(fCurrentImage);
  }
  return fCurrentImage;
}

TBitmap* TVizidAdMView::GetViewBitmap() {
  TIEBitmap* b = GetViewIEBitmap();
  return b ? b->GetVclBitmap() : nullptr;
}

// ---------------------------------------------------------------------------
// Update and paint lock

void TVizidAdMView::LockPaint() { ++fLockPaint; }

int32_t TVizidAdMView::UnlockPaint() {
  if (fLockPaint > 0) --fLockPaint;
  if (fLockPaint == 0) Update();
  return fLockPaint;
}

int32_t TVizidAdMView::UnlockPaintNoRefresh() {
  if (fLockPaint > 0) --fLockPaint;
  return fLockPaint;
}

void TVizidAdMView::Update() { UpdateView(true); }

void TVizidAdMView::SetBackground(TColor c) {
  TIEView::SetBackground(c);
  Update();
}

// ---------------------------------------------------------------------------
// Properties

void TVizidAdMView::SetStoreType(TIEStoreType v) {
  Lock g(fImageListLock);
  fStoreType = v;
}

void TVizidAdMView::SetThumbWidth(int32_t v) {
  {
    Lock g(fImageListLock);
    fThumbWidth = v;
  }
  Update();
}

void TVizidAdMView::SetThumbHeight(int32_t v) {
  {
    Lock g(fImageListLock);
    fThumbHeight = v;
  }
  Update();
}

void TVizidAdMView::SetHorizBorder(int32_t v) {
  fHorizBorder = v;
  Update();
}

void TVizidAdMView::SetVertBorder(int32_t v) {
  fVertBorder = v;
  Update();
}

void TVizidAdMView::SetUpperGap(int32_t v) {
  fUpperGap = fUserUpperGap = v;
  Update();
}

void TVizidAdMView::SetBottomGap(int32_t v) {
  fBottomGap = fUserBottomGap = v;
  Update();
}

void TVizidAdMView::SetShowText(bool v) {
  // Set to what it is, it changes no cell: the thumbnails stay (a full
  // update copies every cached one out of the cache and drops the cache).
  if (v == fShowText) return;
  fShowText = v;
  Update();
}

void TVizidAdMView::SetStyle(TIEMStyle v) {
  fStyle = v;
  Update();
}

void TVizidAdMView::SetSelectionStyle(TIESStyle v) {
  fSelectionStyle = v;
  Update();
}

void TVizidAdMView::SetEnlargeSmallImages(bool v) {
  Lock g(fImageListLock);
  fEnlargeSmallImages = v;
}

void TVizidAdMView::SetThumbnailResampleFilter(TResampleFilter v) {
  Lock g(fImageListLock);
  fThumbnailResampleFilter = v;
}

void TVizidAdMView::SetThumbnailDisplayFilter(TResampleFilter v) {
  fThumbnailDisplayFilter = v;
  Update();
}

void TVizidAdMView::SetImageCacheSize(int32_t v) {
  Lock g(fImageListLock);
  fImageCacheSize = v;
  fImageList->SetMappedLimit(v);
}

void TVizidAdMView::SetDisplayMode(TIEMDisplayMode v) {
  // While playing, the mode to go back to when playing stops.
  if (fPlaying) {
    fSavedDisplayMode = v;
    return;
  }
  fDisplayMode = v;
  Update();
}

void TVizidAdMView::SetGridWidth(int32_t v) {
  fGridWidth = v;
  Update();
}

void TVizidAdMView::SetScrollBars(TScrollStyle v) {
  fScrollBars = v;
  Update();
}
