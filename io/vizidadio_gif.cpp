// GIF methods of the I/O component: the frame compositor around the GIF
// reader, and the writer, inside the component's load and save frames.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieprogress.h"
#include "core/zodizevi.h"
#include "formats/giffilter.h"
#include "io/iegifcompose.h"
#include "io/vizidadio.h"

namespace {

// Reads frame GIF_ImageIndex of the stream into Bitmap; an animation's frame
// comes composed on the logical screen (ie24RGB with alpha), as the frames
// before it leave the screen after their disposal. Count gets the frame count.
void ReadGIFBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                 int32_t target, int32_t& Count) {
  const int64_t start = Stream.Position();
  Count = 0;
  TIEGIFCompositor compositor;
  TGIFFramesExtent extent;
  if (ScanGIFFrames(Stream, extent)) compositor.Plan(extent);
  // The reader reports per cent only for the frame asked for when it is the first.
  TIOProgressRecord quiet(nullptr, nullptr, Progress.Aborting);
  // The first read walks the file and indexes its frames; each later frame
  // is read from its own blocks, so frame N costs one walk, not N.
  TGIFFrameIndex index;
  // Each read adds the file's comments: the record keeps one read's.
  const std::vector<std::string> comments = Params.GIF_Comments;
  for (int32_t i = 0;; ++i) {
    TIEBitmap frame;
    std::unique_ptr<TIEMask> mask;
    Stream.SetPosition(start);
    Params.SetImageIndex(i);
    Params.GIF_Comments = comments;
    int frames = 0;
    ReadGIFStream(Stream, &frame, frames, Params, target < 1 ? Progress : quiet, false, mask, false, &index);
    Count = frames;
    if (Progress.IsAborting()) return;
    TVizidAdIO::MaskToAlpha(frame, mask);
    if (frames <= 1) {
      Bitmap.Assign(&frame);
      return;
    }
    // An animation: compose on the logical screen.
    if (!compositor.Add(frame, Params)) return Progress.Abort();
    Progress.Report(int(i * IEProgressFactor(frames)));
    if (i >= target || i + 1 >= frames) {
      TIEBitmap& canvas = compositor.Canvas();
      Bitmap.Assign(&canvas);
      Params.GIF_Disposal = 2;
      Params.GIF_XPosition = Params.GIF_YPosition = 0;
      // The screen shows the colours of every frame so far, not this frame's
      // palette alone: a save keeps them (up to 256).
      Params.BitsPerSample = 8;
      Params.SamplesPerPixel = 1;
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
  SaveStreamFrame(Stream, ioGIF, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteGIFStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::ReadParamsGIF(TStream& Stream, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  int frames = 0;
  ReadGIFStream(Stream, nullptr, frames, Params(), Progress, true, mask, true);
}
