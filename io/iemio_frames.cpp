// The frame loaders of the multi-image component: one common frame that
// turns every frame or page of a stream into an item of the attached view,
// driven by the GIF, TIFF, icon, multi-page PCX and DICOM readers, and the
// file openers around them.
#include <filesystem>
#include <memory>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/iestreams.h"
#include "core/ieutils.h"
#include "formats/bmpfilt.h"
#include "formats/giffilter.h"
#include "formats/iedicom.h"
#include "formats/pcxfilter.h"
#include "formats/tiffilt.h"
#include "io/iegifcompose.h"
#include "io/iemio.h"

namespace {

// A name that exists but is not a regular file (a folder, a pipe, a device)
// holds no image, and opening a pipe would wait for a writer.
bool ExistsButNotRegular(const std::string& name) {
  std::error_code ec;
  const auto st = std::filesystem::status(std::filesystem::path(name), ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st);
}

}  // namespace

// ---------------------------------------------------------------------------
// File openers

void TVizidAdMIO::LoadFileWith(const std::string& FileName, void (TVizidAdMIO::*StreamLoader)(TStream&)) {
  TFinishScope finish(*this);
  SetAborting(false);
  if (ExistsButNotRegular(FileName)) {
    SetAborting(true);
    return;
  }
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream buffered(file, true, 65536);
  struct TNameScope {
    std::string& name;
    ~TNameScope() { name.clear(); }
  } nameScope{fCurrentFileName};
  fCurrentFileName = FileName;
  (this->*StreamLoader)(buffered);
}

void TVizidAdMIO::LoadFromFileGIF(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamGIF);
}
void TVizidAdMIO::LoadFromFileTIFF(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamTIFF);
}
void TVizidAdMIO::LoadFromFileICO(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamICO);
}
void TVizidAdMIO::LoadFromFileDCX(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamDCX);
}
void TVizidAdMIO::LoadFromFileDICOM(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamDICOM);
}

// ---------------------------------------------------------------------------
// The stream loaders

void TVizidAdMIO::LoadFromStreamGIF(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioGIF;
  r.DefaultDPI = false;
  r.ComposeGIF = true;
  r.Read = [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>& m,
              int& count) { ReadGIFStream(s, &b, count, p, pr, false, m, false); };
  LoadFrames(Stream, r);
}

void TVizidAdMIO::LoadFromStreamTIFF(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioTIFF;
  r.Read = [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>& m,
              int& count) { LoadTiffStream(&b, s, count, &p, pr, false, &m, true, false, false); };
  LoadFrames(Stream, r);
}

void TVizidAdMIO::LoadFromStreamICO(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioICO;
  r.DefaultDPI = false;
  r.AdjustDPI = false;
  r.Count = [](TStream& s) { return ICOImageCount(s); };
  r.Read = [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>& m,
              int&) { ReadICOStream(s, &b, p, false, m, pr, false); };
  LoadFrames(Stream, r);
}

void TVizidAdMIO::LoadFromStreamDCX(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioDCX;
  r.ZeroCountRunsFrame0 = false;
  r.Count = [](TStream& s) { return GetDcxPageCount(s); };
  r.Read = [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>&,
              int&) { LoadDcxStream(s, &b, p, false, pr); };
  LoadFrames(Stream, r);
}

void TVizidAdMIO::LoadFromStreamDICOM(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioDICOM;
  r.ZeroCountRunsFrame0 = false;
  r.Count = [](TStream& s) { return DICOMFrameCount(s); };
  r.Read = [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>&,
              int&) { ReadDICOMStream(s, p, &b, false, pr); };
  LoadFrames(Stream, r);
}

// ---------------------------------------------------------------------------
// The common frame

void TVizidAdMIO::LoadFrames(TStream& Stream, const TIEMIOFrameReader& Reader) {
  TFinishScope finish(*this);
  if (!fView || !Reader.Read) {
    SetAborting(true);
    return;
  }
  TIEAbstractMView* view = fView;
  // Whatever way the load ends, the view is refreshed and unlocked once.
  view->LockPaint();
  struct TUnlock {
    TVizidAdMIO& mio;
    TIEAbstractMView* view;
    ~TUnlock() {
      if (mio.fView == view) mio.RefreshView();
      view->UnlockPaint();
    }
  } unlock{*this, view};

  SetAborting(false);
  TIOProgressRecord progress = MakeProgress();
  const int64_t start = Stream.Position();
  int32_t i = view->SelectedImage();
  if (i < 0) i = view->ImageCount();
  int count = 0;
  if (Reader.Count) {
    count = Reader.Count(Stream);
    Stream.SetPosition(start);
    if (count <= 0 && !Reader.ZeroCountRunsFrame0) return;
  }

  std::unique_ptr<TIEGIFCompositor> compositor;
  int32_t previousDelay = 100;
  for (int32_t j = 0;; ++j, ++i) {
    view->InsertImage(i);
    // The item being filled goes again unless it was stored.
    struct TItemScope {
      TIEAbstractMView* view;
      int32_t index;
      bool keep = false;
      ~TItemScope() {
        if (!keep) view->DeleteImage(index);
      }
    } item{view, i};
    TIOParamsVals* record = Params(i);
    if (!record || fView != view) {
      SetAborting(true);
      break;
    }
    TIEBitmap bitmap;
    Stream.SetPosition(start);
    record->SetImageIndex(j);
    record->IsNativePixelFormat = fNativePixelFormat;
    std::unique_ptr<TIEMask> mask;
    int frames = count;
    Reader.Read(Stream, bitmap, *record, progress, mask, frames);
    if (!Reader.Count) count = frames;
    TVizidAdIO::MaskToAlpha(bitmap, mask);
    if (Reader.DefaultDPI) SetDefaultDPIIfMissing(*record);
    // (The DPI adjustment of AutoAdjustDPI comes with the printing services.)
    record->SetImageIndex(i);
    record->FileType = Reader.FileType;
    record->FileName = fCurrentFileName;
    // A reader that gives no pixels for a frame that exists has failed,
    // whatever it reported.
    if (count > 0 && bitmap.IsEmpty()) SetAborting(true);
    if (Aborting() || count <= 0) break;

    int32_t delay = 100;
    TIEBitmap* image = &bitmap;
    TIEBitmap converted;
    if (Reader.ComposeGIF) {
      if (count > 1) {
        // The item holds the whole screen as it looks after this frame, in
        // the frame's own pixel format; the canvas stays 24-bit.
        const TIEPixelFormat format = bitmap.PixelFormat();
        if (!compositor) compositor = std::make_unique<TIEGIFCompositor>();
        if (!compositor->Add(bitmap, *record)) {
          SetAborting(true);
          break;
        }
        image = &compositor->Canvas();
        if (format != ie24RGB) {
          converted.Assign(image);
          if (!converted.ConvertPixelFormat(format)) {
            SetAborting(true);
            break;
          }
          image = &converted;
        }
        record->GIF_Disposal = 2;
        record->GIF_XPosition = record->GIF_YPosition = 0;
        record->Width = record->OriginalWidth = image->Width();
        record->Height = record->OriginalHeight = image->Height();
      }
      delay = record->GIF_DelayTime < 1 ? previousDelay : record->GIF_DelayTime * 10;
      previousDelay = delay;
      view->SetImageBackground(i, TRGBToTColor(record->GIF_BackgroundColor));
    }
    view->SetIEBitmap(i, image);
    view->SetImageDelayTime(i, delay);
    item.keep = true;
    if (OnProgress) OnProgress(this, IEProgressPercent(j, IEProgressFactor(count)));
    if (Aborting() || j + 1 >= count) break;
  }
}
