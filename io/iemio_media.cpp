// The video loaders of the multi-image component: every frame of an AVI file
// (through the platform's AVI file services) or of any other video file
// (through a media graph) becomes an item of the attached view.
#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedib.h"
#include "core/ieutils.h"
#include "core/zodizevi.h"
#include "io/iedirectshow.h"
#include "io/iemio.h"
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

// Claims a decoded frame against the load's bytes: a video's frames add up,
// so a short file that names a frame a thousand times is cut short.
bool ClaimFrame(TIEBitmap& frame) {
  return IELoadClaimPixels(int64_t{frame.Width()} * frame.Height(), -1, IELoadExpansionOf(ioAVI));
}

// Positions in a row that may give the frame before again (a frame that
// lasts longer than the average) before the decoded time counts as stopped.
constexpr int32_t kMaxRepeatedFrames = 16;

// Inserts item i for a frame and answers its record; without one (or when
// the component lost the view) the item goes again, Aborting is set and the
// answer is nullptr.
TIOParamsVals* InsertFrameItem(TVizidAdMIO& mio, TIEAbstractMView* view, int32_t i) {
  if (!IEChargeViewItem()) {
    mio.SetAborting(true);
    return nullptr;
  }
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
        // Frames come in order: each one decodes forward from the one before.
        const int32_t bits = avi->GetFrame(k, dib) ? DIBToIEBitmap(dib, &frame) : 0;
        if (bits == 0) {
          // The frames end at the first one that cannot be had (a header may
          // claim more than the file holds); without any, the load failed.
          if (k == 0) SetAborting(true);
          break;
        }
        if (!ClaimFrame(frame) || !IELoadChargeWork(int64_t{frame.Width()} * frame.Height())) {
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
  TIEDirectShow ds;
  ds.SourceFileName = FileName;
  const TIEMediaFrames frames = IEConnectMediaFrames(ds);
  if (frames.Count <= 0) {
    // No duration or no frames.
    SetAborting(true);
    return;
  }
  const int64_t count = std::min<int64_t>(frames.Count, INT32_MAX);
  const int32_t delay = static_cast<int32_t>(
      std::clamp(std::trunc(static_cast<double>(frames.Duration) / 10000000.0 / static_cast<double>(count) * 1000.0),
                 0.0, double(INT32_MAX)));
  int32_t i = view->SelectedImage();
  if (i < 0) i = view->ImageCount();
  TIEBitmap frame;
  int64_t lastTime = -1;
  int32_t repeats = 0;
  for (int64_t j = 0; j < count && !Aborting(); ++j, ++i) {
    // Positions ascend: the graph decodes forward from the frame before. The
    // frames end at the first one that cannot be had (a raised duration
    // promises more than there is; without any frame the load failed). A
    // position that gives the frame before again adds no item, and when the
    // decoded time stops advancing (a forged frame rate) the frames end.
    if (!ds.SetPosition(IEMediaFramePosition(frames, j))) {
      if (j == 0) SetAborting(true);
      break;
    }
    const int64_t time = ds.GetSampleTime();
    if (j > 0 && time <= lastTime) {
      if (++repeats > kMaxRepeatedFrames) break;
      --i;
      continue;
    }
    repeats = 0;
    lastTime = time;
    ds.GetSample(&frame, false);
    if (frame.IsEmpty() || !ClaimFrame(frame) || !IELoadChargeWork(int64_t{frame.Width()} * frame.Height())) {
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
      view->ReserveImageSpace(w, h, ReserveCount(count, w, h), frame.BitCount());
    }
    if (OnProgress) OnProgress(this, static_cast<int>(j * 100 / count));
  }
  ds.Disconnect();
}
