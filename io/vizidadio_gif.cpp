// GIF methods of the I/O component: the frame compositor around the GIF
// reader, and the writer, inside the component's load and save frames.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieprogress.h"
#include "core/zodizevi.h"
#include "formats/giffilter.h"
#include "io/vizidadio.h"

namespace {

struct TRect32 {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

// The part of r inside a w x h canvas.
TRect32 Clip(TRect32 r, int32_t w, int32_t h) {
  const int32_t x1 = std::max(r.x, 0), y1 = std::max(r.y, 0);
  const int32_t x2 = std::min<int64_t>(int64_t(r.x) + r.w, w), y2 = std::min<int64_t>(int64_t(r.y) + r.h, h);
  return x2 > x1 && y2 > y1 ? TRect32{x1, y1, x2 - x1, y2 - y1} : TRect32{};
}

void FillRect(TIEBitmap& canvas, TRect32 r, const TRGB& colour, uint8_t alpha) {
  r = Clip(r, canvas.Width(), canvas.Height());
  TIEBitmap* a = canvas.GetAlphaChannel();
  for (int32_t y = r.y; y < r.y + r.h; ++y) {
    TRGB* px = canvas.GetRGBRow(y);
    std::fill(px + r.x, px + r.x + r.w, colour);
    std::memset(a->GetScanline(y) + r.x, alpha, size_t(r.w));
  }
}

// The canvas's pixels and alpha inside a rectangle, to restore later.
struct TSavedArea {
  TRect32 rect;
  std::vector<TRGB> pixels;
  std::vector<uint8_t> alpha;
};

TSavedArea SaveArea(TIEBitmap& canvas, TRect32 r) {
  TSavedArea s;
  s.rect = Clip(r, canvas.Width(), canvas.Height());
  TIEBitmap* a = canvas.GetAlphaChannel();
  for (int32_t y = s.rect.y; y < s.rect.y + s.rect.h; ++y) {
    const TRGB* px = canvas.GetRGBRow(y) + s.rect.x;
    s.pixels.insert(s.pixels.end(), px, px + s.rect.w);
    const uint8_t* al = a->GetScanline(y) + s.rect.x;
    s.alpha.insert(s.alpha.end(), al, al + s.rect.w);
  }
  return s;
}

void RestoreArea(TIEBitmap& canvas, const TSavedArea& s) {
  TIEBitmap* a = canvas.GetAlphaChannel();
  for (int32_t y = 0; y < s.rect.h; ++y) {
    std::copy_n(s.pixels.begin() + int64_t(y) * s.rect.w, s.rect.w, canvas.GetRGBRow(s.rect.y + y) + s.rect.x);
    std::memcpy(a->GetScanline(s.rect.y + y) + s.rect.x, s.alpha.data() + int64_t(y) * s.rect.w, size_t(s.rect.w));
  }
}

// Draws an ie24RGB frame onto the canvas through its alpha: transparent pixels
// leave the canvas as it was; the canvas alpha takes the larger value.
void DrawFrame(TIEBitmap& canvas, TIEBitmap& frame, int32_t left, int32_t top) {
  const TRect32 r = Clip(TRect32{left, top, frame.Width(), frame.Height()}, canvas.Width(), canvas.Height());
  TIEBitmap* ca = canvas.GetAlphaChannel();
  TIEBitmap* fa = frame.HasAlphaChannel() ? frame.GetAlphaChannel() : nullptr;
  for (int32_t y = r.y; y < r.y + r.h; ++y) {
    const TRGB* src = frame.GetRGBRow(y - top);
    const uint8_t* sa = fa ? fa->GetScanline(y - top) : nullptr;
    TRGB* dst = canvas.GetRGBRow(y);
    uint8_t* da = ca->GetScanline(y);
    for (int32_t x = r.x; x < r.x + r.w; ++x) {
      const uint8_t alpha = sa ? sa[x - left] : 255;
      if (alpha == 0) continue;
      dst[x] = src[x - left];
      da[x] = std::max(da[x], alpha);
    }
  }
}

// Reads frame GIF_ImageIndex of the stream into Bitmap; an animation's frame
// comes composed on the logical screen (ie24RGB with alpha), as the frames
// before it leave the screen after their disposal. Count gets the frame count.
void ReadGIFBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                 int32_t target, int32_t& Count) {
  const int64_t start = Stream.Position();
  Count = 0;
  TIEBitmap canvas;
  TSavedArea saved;
  TRect32 previous;
  int previousDisposal = 0;
  // The reader reports per cent only for the frame asked for when it is the first.
  TIOProgressRecord quiet(nullptr, nullptr, Progress.Aborting);
  for (int32_t i = 0;; ++i) {
    TIEBitmap frame;
    std::unique_ptr<TIEMask> mask;
    Stream.SetPosition(start);
    Params.SetImageIndex(i);
    int frames = 0;
    ReadGIFStream(Stream, &frame, frames, Params, target < 1 ? Progress : quiet, false, mask, false);
    Count = frames;
    if (Progress.IsAborting()) return;
    const TIEPixelFormat format = frame.PixelFormat();
    TVizidAdIO::MaskToAlpha(frame, mask);
    if (frames <= 1) {
      Bitmap.Assign(&frame);
      return;
    }
    // An animation: compose on the logical screen.
    const int32_t w = std::max(Params.GIF_ScreenWidth, frame.Width()), h = std::max(Params.GIF_ScreenHeight, frame.Height());
    if (canvas.IsEmpty()) {
      if (int64_t(w) * h > IEGetPixelLimit() || !canvas.Allocate(w, h, ie24RGB)) return Progress.Abort();
      FillRect(canvas, TRect32{0, 0, w, h}, Params.GIF_BackgroundColor, 0);
    } else if (previousDisposal == 2) {
      FillRect(canvas, previous, Params.GIF_BackgroundColor, 0);
    } else if (previousDisposal == 3) {
      RestoreArea(canvas, saved);
    }
    const TRect32 here{Params.GIF_XPosition, Params.GIF_YPosition, frame.Width(), frame.Height()};
    if (Params.GIF_Disposal == 3) saved = SaveArea(canvas, here);
    if (format != ie24RGB && !frame.ConvertPixelFormat(ie24RGB)) return Progress.Abort();
    DrawFrame(canvas, frame, here.x, here.y);
    canvas.GetAlphaChannel()->Full = false;
    previous = here;
    previousDisposal = Params.GIF_Disposal;
    Progress.Report(int(i * IEProgressFactor(frames)));
    if (i >= target || i + 1 >= frames) {
      Bitmap.Assign(&canvas);
      Params.GIF_Disposal = 2;
      Params.GIF_XPosition = Params.GIF_YPosition = 0;
      Params.Width = Params.OriginalWidth = canvas.Width();
      Params.Height = Params.OriginalHeight = canvas.Height();
      Params.SetImageIndex(target);
      return;
    }
  }
}

}  // namespace

int32_t TVizidAdIO::LoadFromFileGIF(const std::string& FileName) {
  int32_t count = 0;
  if (QueueAsync([this, FileName] { LoadFromFileGIF(FileName); })) return -1;
  const int32_t target = Params().GIF_ImageIndex;
  TFinishScope finish(*this);
  TIELoadOptions options;
  options.UpdateViewDPI = false;
  const bool ok = LoadFileFrame(
      FileName, ioGIF,
      [&](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) { ReadGIFBody(s, b, p, pr, target, count); },
      options);
  if (ok) SetBackground(TRGBToTColor(Params().GIF_HasTransparency ? Params().GIF_TransparentColor
                                                                  : Params().GIF_BackgroundColor));
  return count;
}

int32_t TVizidAdIO::LoadFromStreamGIF(TStream& Stream) {
  int32_t count = 0;
  if (QueueAsync([this, &Stream] { LoadFromStreamGIF(Stream); })) return -1;
  const int32_t target = Params().GIF_ImageIndex;
  TFinishScope finish(*this);
  TIELoadOptions options;
  options.UpdateViewDPI = false;
  const bool ok = LoadStreamFrame(
      Stream, ioGIF,
      [&](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) { ReadGIFBody(s, b, p, pr, target, count); },
      options);
  if (ok) SetBackground(TRGBToTColor(Params().GIF_HasTransparency ? Params().GIF_TransparentColor
                                                                  : Params().GIF_BackgroundColor));
  return count;
}

void TVizidAdIO::SaveToFileGIF(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileGIF(FileName); })) return;
  TFinishScope finish(*this);
  // No conversion: the writer quantises a copy when it must.
  SaveFileFrame(FileName, ioGIF, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteGIFStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::SaveToStreamGIF(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamGIF(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteGIFStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::ReadParamsGIF(TStream& Stream, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  int frames = 0;
  ReadGIFStream(Stream, nullptr, frames, Params(), Progress, true, mask, true);
}
