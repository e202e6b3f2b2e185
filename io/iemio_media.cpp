// The video loaders of the multi-image component: every frame of an AVI file
// (through the platform's AVI file services) or of any other video file
// (through the platform's media source) becomes an item of the attached view,
// in the order the decoder shows them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedib.h"
#include "core/ieutils.h"
#include "core/zodizevi.h"
#include "io/iedirectshow.h"
#include "io/iemio.h"
#include "platform/base/loadbudget.h"
#include "platform/devices/mediagraph.h"

namespace {

// The number of further frames of width x height worth reserving space for:
// count - 1, but no more than the global pixel limit holds.
int32_t ReserveCount(int64_t count, int32_t width, int32_t height) {
  const int64_t pixels = std::max<int64_t>(int64_t{width} * height, 1);
  const int64_t fits = IEGetPixelLimit() / pixels;
  return static_cast<int32_t>(std::clamp<int64_t>(std::min(count - 1, fits), 0, INT32_MAX));
}

// Bytes of a file, or -1 when they cannot be learned.
int64_t FileBytes(const std::string& name) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(std::filesystem::u8path(name), ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Whether a decoded frame is one the load's bytes may make. Each frame is
// judged alone: a video's frames stream out into the palette's storage one
// by one, so the bound is what one frame costs, not how many the file has (a
// still video names one frame hundreds of times in a few bytes each). For
// the same reason what a frame's decoding and copies charge to the load is
// one part of it (TIELoadPart), given back once the frame is an item; the
// items themselves add up (IEChargeViewItem).
bool FrameFits(TIEBitmap& frame) {
  return IELoadCanClaimPixels(int64_t{frame.Width()} * frame.Height(), -1, IELoadExpansionOf(ioAVI));
}

// A decoded frame (bottom-up B, G, R rows) as a 24-bit bitmap.
bool FrameBitmap(const TIEVideoFrame& decoded, TIEBitmap& frame) {
  const int32_t w = decoded.Width, h = decoded.Height;
  if (w <= 0 || h <= 0 || decoded.RowLen < int64_t{w} * 3 ||
      static_cast<int64_t>(decoded.Bits.size()) < decoded.RowLen * h)
    return false;
  if (frame.PixelFormat() != ie24RGB || frame.Width() != w || frame.Height() != h)
    if (!frame.Allocate(w, h, ie24RGB)) return false;
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(frame.GetScanline(y), decoded.Bits.data() + decoded.RowLen * (h - 1 - y),
                static_cast<size_t>(w) * 3);
  return true;
}

// Inserts item i for a frame (charged to the load beforehand) and answers
// its record; without one (or when the component lost the view) the item
// goes again, Aborting is set and the answer is nullptr.
TIOParamsVals* InsertFrameItem(TVizidAdMIO& mio, TIEAbstractMView* view, int32_t i) {
  view->InsertImage(i);
  TIOParamsVals* record = mio.Params(i);
  if (record && mio.AttachedMView() == view) return record;
  view->DeleteImage(i);
  mio.SetAborting(true);
  return nullptr;
}

// Paint-locks the view for a load; unlocks it (after a refresh while the
// component still has it) on every way out.
class TViewLoadLock {
public:
  TViewLoadLock(TVizidAdMIO& mio, TIEAbstractMView* view) : mio_(mio), view_(view) { view_->LockPaint(); }
  ~TViewLoadLock() {
    if (mio_.AttachedMView() == view_) mio_.RefreshView();
    view_->UnlockPaint();
  }
  TViewLoadLock(const TViewLoadLock&) = delete;
  TViewLoadLock& operator=(const TViewLoadLock&) = delete;

private:
  TVizidAdMIO& mio_;
  TIEAbstractMView* view_;
};

}  // namespace

void TVizidAdMIO::LoadFromFileAVI(const std::string& FileName) {
  TFinishScope finish(*this);
  TIEAbstractMView* view = fView;
  if (!view) {
    SetAborting(true);
    return;
  }
  bool fallBack = false;
  {
    TIELoadScope load(FileBytes(FileName), IELoadExpansionOf(ioAVI));
    TViewLoadLock lock(*this, view);
    SetAborting(false);
    IEAVIFileInit();
    TIEAVIOpenResult opened = aviNotOpened;
    std::unique_ptr<TIEAVIFile> avi = IEAVIFileOpen(FileName, &opened);
    if (!avi) {
      SetAborting(true);
      // A file that opens but holds no usable video stream goes to the media graph.
      fallBack = opened == aviNoVideoStream;
    } else {
      const TIEAVIStreamInfo info = avi->StreamInfo();
      const int64_t count = std::min<int64_t>(info.Length, INT32_MAX);
      // A stream without rate or scale plays frames of 100 ms.
      const int32_t frameDelay = IEAVIFrameDelay(info.Rate, info.Scale);
      const int32_t delay = frameDelay > 0 ? frameDelay : 100;
      int32_t i = view->SelectedImage();
      if (i < 0) i = view->ImageCount();
      std::vector<uint8_t> dib;
      TIEBitmap frame;
      for (int64_t k = 0; k < count && !Aborting(); ++k, ++i) {
        if (!IEChargeViewItem()) {
          SetAborting(true);
          break;
        }
        TIELoadPart part;
        // Frames come in order: each one decodes forward from the one before.
        const int32_t bits = avi->GetFrame(k, dib) ? DIBToIEBitmap(dib, &frame) : 0;
        if (bits == 0) {
          // The frames end at the first one that cannot be had (a header may
          // claim more than the file holds); without any, the load failed.
          if (k == 0) SetAborting(true);
          break;
        }
        if (!FrameFits(frame) || !IELoadChargeWork(int64_t{frame.Width()} * frame.Height())) {
          SetAborting(true);
          break;
        }
        TIOParamsVals* record = InsertFrameItem(*this, view, i);
        if (!record) break;
        view->SetIEBitmap(i, &frame);
        if (k == 0)
          view->ReserveImageSpace(frame.Width(), frame.Height(), ReserveCount(count, frame.Width(), frame.Height()),
                                  bits);
        view->SetImageDelayTime(i, delay);
        // The record keeps the delay in GIF_DelayTime's unit, hundredths of a second.
        record->GIF_DelayTime = static_cast<int32_t>((int64_t{delay} + 5) / 10);
        IEAVIBitsPerSample(bits, record->BitsPerSample, record->SamplesPerPixel);
        record->SetImageIndex(i);
        record->SetDpiX(DefaultDPIX);
        record->SetDpiY(DefaultDPIY);
        record->Width = frame.Width();
        record->Height = frame.Height();
        record->FileName = FileName;
        record->FileType = ioAVI;
        record->FreeColorMap();
        if (OnProgress) OnProgress(this, static_cast<int>(k * 100 / count));
      }
    }
  }
  if (fallBack) LoadFromMediaFile(FileName);
}

void TVizidAdMIO::LoadFromMediaFile(const std::string& FileName) {
  TFinishScope finish(*this);
  TIEAbstractMView* view = fView;
  if (!view) {
    SetAborting(true);
    return;
  }
  SetAborting(false);
  TIELoadScope load(FileBytes(FileName), IELoadExpansionOf(ioAVI));
  TViewLoadLock lock(*this, view);
  std::unique_ptr<TIEMediaSource> source = IEOpenMediaFile(FileName);
  if (!source) {
    SetAborting(true);
    return;
  }
  // The frames are decoded in order from the first to the last, each once:
  // item k is the k-th frame the decoder shows, whatever the timestamps say.
  // What the header tells of the count (the container's, else its duration
  // over the frame time) only paces the progress and the space reserved.
  const int64_t frameTime = source->AverageTimePerFrame();
  int64_t expected = source->FrameCount();
  if (expected <= 0 && frameTime > 0) expected = source->Duration() / frameTime;
  expected = std::clamp<int64_t>(expected, 1, INT32_MAX);
  // A stream without a frame rate plays frames of 100 ms.
  const int32_t delay =
      frameTime > 0 ? static_cast<int32_t>(std::min<int64_t>(frameTime / 10000, INT32_MAX)) : 100;
  int32_t i = view->SelectedImage();
  if (i < 0) i = view->ImageCount();
  TIEVideoFrame decoded;
  TIEBitmap frame;
  for (int64_t j = 0; j < INT32_MAX && !Aborting(); ++j, ++i) {
    if (!IEChargeViewItem()) {
      SetAborting(true);
      break;
    }
    TIELoadPart part;
    // The frames end at the first one that cannot be had; without any, the
    // load failed.
    if (!source->FrameByIndex(j, decoded)) {
      if (j == 0) SetAborting(true);
      break;
    }
    if (!FrameBitmap(decoded, frame) || !FrameFits(frame) ||
        !IELoadChargeWork(int64_t{frame.Width()} * frame.Height())) {
      SetAborting(true);
      break;
    }
    TIOParamsVals* record = InsertFrameItem(*this, view, i);
    if (!record) break;
    record->SetImageIndex(i);
    record->FileType = ioUnknown;
    record->FileName = FileName;
    record->IsNativePixelFormat = fNativePixelFormat;
    view->SetIEBitmap(i, &frame);
    view->SetImageDelayTime(i, delay);
    if (j == 0) {
      const bool thumbs = view->StoreType() == ietThumb;
      const int32_t w = thumbs ? view->ThumbWidth() : frame.Width();
      const int32_t h = thumbs ? view->ThumbHeight() : frame.Height();
      view->ReserveImageSpace(w, h, ReserveCount(expected, w, h), frame.BitCount());
    }
    if (OnProgress) OnProgress(this, static_cast<int>(std::min<int64_t>(j, expected) * 100 / expected));
  }
}
