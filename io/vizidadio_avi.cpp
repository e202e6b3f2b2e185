// AVI and media-file frames of the I/O component: AVI files read any frame
// by index through the platform's AVI file services, any other video through
// the platform's media source, frame by frame in the decoder's order. Also the capture
// object, the frame or page count of a file and the file type of an extension.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/iedib.h"
#include "core/iestreams.h"
#include "core/ieplatformutils.h"
#include "formats/iedicom.h"
#include "formats/iewic.h"
#include "io/iedirectshow.h"
#include "io/ieiounit.h"
#include "io/vizidadio.h"
#include "platform/devices/mediagraph.h"

struct TVizidAdIO::TIEMediaState {
  // The open AVI file (its first video stream and frame decompressor).
  std::unique_ptr<TIEAVIFile> AVIFile;
  TIEAVIStreamInfo AVIInfo;
  // The open media file: its frames by index, in the order the decoder shows them.
  std::unique_ptr<TIEMediaSource> MediaFile;
  int64_t MediaFrameCount = 0;
  double MediaFrameDuration = 0;  // milliseconds
  // The capture object.
  std::unique_ptr<TIEDirectShow> Capture;
};

TVizidAdIO::TIEMediaState& TVizidAdIO::Media() {
  if (!fMedia) fMedia = std::make_shared<TIEMediaState>();
  return *fMedia;
}

int32_t IEAVIFrameDelay(uint32_t Rate, uint32_t Scale) {
  if (Rate == 0 || Scale == 0) return 0;
  const uint64_t ms = uint64_t{1000} * Scale / Rate;
  return static_cast<int32_t>(std::min<uint64_t>(ms, INT32_MAX));
}

void IEAVIBitsPerSample(int32_t BitCount, int32_t& BitsPerSample, int32_t& SamplesPerPixel) {
  switch (BitCount) {
    case 1: BitsPerSample = 1; SamplesPerPixel = 1; return;
    case 4: BitsPerSample = 4; SamplesPerPixel = 1; return;
    case 8: BitsPerSample = 8; SamplesPerPixel = 1; return;
    case 15: BitsPerSample = 5; SamplesPerPixel = 3; return;
    default: BitsPerSample = 8; SamplesPerPixel = 3; return;
  }
}

// ---------------------------------------------------------------------------
// AVI files

int32_t TVizidAdIO::OpenAVIFile(const std::string& FileName) {
  SetAborting(false);
  CloseAVIFile();
  fParams->AVI_FrameCount = 0;
  fParams->FileName = FileName;
  fParams->FileType = ioUnknown;
  IEAVIFileInit();
  TIEMediaState& m = Media();
  m.AVIFile = IEAVIFileOpen(FileName);
  if (!m.AVIFile) {
    SetAborting(true);
    return 0;
  }
  m.AVIInfo = m.AVIFile->StreamInfo();
  const int32_t count = static_cast<int32_t>(std::clamp<int64_t>(m.AVIInfo.Length, 0, INT32_MAX));
  fParams->AVI_FrameCount = count;
  fParams->AVI_FrameDelay = IEAVIFrameDelay(m.AVIInfo.Rate, m.AVIInfo.Scale);
  return count;
}

void TVizidAdIO::CloseAVIFile() {
  if (!fMedia) return;
  fMedia->AVIFile.reset();
  fMedia->AVIInfo = TIEAVIStreamInfo();
}

void TVizidAdIO::LoadFromAVI(int32_t Index) {
  if (QueueAsync([this, Index] { LoadFromAVI(Index); })) return;
  TFinishScope finish(*this);
  SetAborting(false);
  TIEAVIFile* avi = fMedia ? fMedia->AVIFile.get() : nullptr;
  if (!MakeConsistentBitmap(0) || !avi || Index < 0 || Index >= fMedia->AVIInfo.Length) {
    SetAborting(true);
    return;
  }
  TIELoadScope load(-1, IELoadExpansionOf(ioAVI));  // the file's size is the opener's: counted, not bounded
  const TIEAVIStreamInfo& info = fMedia->AVIInfo;
  fParams->AVI_FrameCount = static_cast<int32_t>(std::min<int64_t>(info.Length, INT32_MAX));
  fParams->AVI_FrameDelay = IEAVIFrameDelay(info.Rate, info.Scale);
  std::vector<uint8_t> dib;
  TIEBitmap frame;
  int32_t bits = 0;
  if (avi->GetFrame(Index, dib)) bits = DIBToIEBitmap(dib, &frame);
  if (bits == 0 || !InstallImage(frame)) {
    SetAborting(true);
    return;
  }
  IEAVIBitsPerSample(bits, fParams->BitsPerSample, fParams->SamplesPerPixel);
  fParams->SetDpiX(DefaultDPIX);
  fParams->SetDpiY(DefaultDPIY);
  fParams->Width = fParams->OriginalWidth = fIEBitmap->Width();
  fParams->Height = fParams->OriginalHeight = fIEBitmap->Height();
  fParams->FreeColorMap();
  DoUpdate();
}

// LoadFromFile of an ".avi" name: frame Params.ImageIndex. A file that does
// not open or a frame that cannot be read leaves FileName and FileType alone.
void TVizidAdIO::LoadFromFileAVIFrame(const std::string& FileName) {
  TFinishScope finish(*this);
  const std::string oldName = fParams->FileName;
  const TIEFileFormatId oldType = fParams->FileType;
  // The file's bytes are the frame's budget (the frame load joins it), and
  // a frame the file's size cannot hold is refused with the reason.
  TIELoadScope load(IEGetFileSize(FileName), IELoadExpansionOf(ioAVI));
  OpenAVIFile(FileName);
  if (!Aborting()) LoadFromAVI(fParams->ImageIndex);
  const bool failed = Aborting();
  CloseAVIFile();
  if (failed) {
    fParams->FileName = oldName;
    fParams->FileType = oldType;
    SetAborting(true);
    return;
  }
  fParams->FileName = FileName;
  fParams->FileType = ioAVI;
}

// ---------------------------------------------------------------------------
// Media files

int32_t TVizidAdIO::OpenMediaFile(const std::string& FileName) {
  CloseMediaFile();
  SetAborting(true);
  TIEMediaState& m = Media();
  m.MediaFile = IEOpenMediaFile(FileName);
  // The frames the decoder shows, counted without decoding them.
  const int64_t frames = m.MediaFile ? m.MediaFile->CountFrames() : 0;
  if (frames <= 0) {
    m.MediaFile.reset();
    return 0;
  }
  const int64_t count = std::min<int64_t>(frames, INT32_MAX);
  TIEMediaSource& source = *m.MediaFile;
  m.MediaFrameCount = count;
  // A frame lasts the stream's duration over its frames, else its frame time.
  const int64_t duration = source.Duration();
  m.MediaFrameDuration = duration > 0 ? static_cast<double>(duration) / 10000.0 / static_cast<double>(count)
                                      : static_cast<double>(source.AverageTimePerFrame()) / 10000.0;
  SetAborting(false);
  fParams->Media_FrameCount = static_cast<int32_t>(count);
  fParams->FileType = ioUnknown;
  fParams->FileName = FileName;
  if (source.Width() > 0 && source.Height() > 0) {
    fParams->Width = fParams->OriginalWidth = source.Width();
    fParams->Height = fParams->OriginalHeight = source.Height();
  }
  return static_cast<int32_t>(count);
}

void TVizidAdIO::LoadFromMediaFile(int32_t Index) {
  TFinishScope finish(*this);
  SetAborting(false);
  TIEMediaSource* source = fMedia ? fMedia->MediaFile.get() : nullptr;
  if (!source || !MakeConsistentBitmap(0) || Index < 0 || Index >= fMedia->MediaFrameCount) {
    SetAborting(true);
    return;
  }
  fParams->SetImageIndex(Index);
  TIELoadScope load(-1, IELoadExpansionOf(ioAVI));  // the file's size is the opener's: counted, not bounded
  // Frame Index as the decoder shows them from the start: the next frame
  // after the last one read decodes one frame, an earlier one decodes again
  // from the start.
  TIEVideoFrame decoded;
  TIEBitmap frame;
  if (!source->FrameByIndex(Index, decoded) || decoded.Width <= 0 || decoded.Height <= 0 ||
      decoded.RowLen < int64_t{decoded.Width} * 3 ||
      static_cast<int64_t>(decoded.Bits.size()) < decoded.RowLen * decoded.Height ||
      !frame.Allocate(decoded.Width, decoded.Height, ie24RGB)) {
    SetAborting(true);
    return;
  }
  for (int32_t y = 0; y < decoded.Height; ++y)
    std::memcpy(frame.GetScanline(y), decoded.Bits.data() + decoded.RowLen * (decoded.Height - 1 - y),
                static_cast<size_t>(decoded.Width) * 3);
  if (!InstallImage(frame)) {
    SetAborting(true);
    return;
  }
  // A file may claim a duration of years for one frame: the delay stays an int.
  fParams->Media_FrameDelay =
      static_cast<int32_t>(std::clamp(std::nearbyint(fMedia->MediaFrameDuration), 0.0, double(INT32_MAX)));
  DoUpdate();
}

void TVizidAdIO::CloseMediaFile() {
  if (!fMedia || !fMedia->MediaFile) return;
  fMedia->MediaFile.reset();
  fMedia->MediaFrameCount = 0;
  fMedia->MediaFrameDuration = 0;
}

bool TVizidAdIO::IsMediaFileOpen() const { return fMedia && fMedia->MediaFile; }

TIEDirectShow* TVizidAdIO::GetDirectShowObject() {
  TIEMediaState& m = Media();
  if (!m.Capture) {
    m.Capture = std::make_unique<TIEDirectShow>();
    if (fAttachedView) m.Capture->SetNotifyWindow(fViewHandle, IEM_NEWFRAME, IEM_EVENT);
  }
  return m.Capture.get();
}

TIEDirectShow* TVizidAdIO::DirectShowObject() const { return fMedia ? fMedia->Capture.get() : nullptr; }

void TVizidAdIO::UpdateDShowNotifyWindow() {
  if (TIEDirectShow* ds = DirectShowObject(); ds && fAttachedView)
    ds->SetNotifyWindow(fViewHandle, IEM_NEWFRAME, IEM_EVENT);
}

// ---------------------------------------------------------------------------
// Frame counts and types of files

TIEFileFormatId FileTypeOfExtension(const std::string& Ext) {
  std::string lower = Ext;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const TIEFileFormatInfo* e = FindFileFormatInfoByExtension(lower);
  return e ? e->FileType : ioUnknown;
}

int32_t FileImageCount(const std::string& FileName) {
  // Only regular files are opened (a named pipe would block the caller).
  if (!IEIsRegularFileW(FileName)) return 0;
  const std::string ext = IEExtractFileExtW(FileName, true);
  const TIEFileFormatInfo* e = FindFileFormatInfoByExtension(ext);
  if (e && e->FileType != ioUnknown && e->FileType != ioAVI) {
    try {
      switch (e->FileType) {
        case ioTIFF: return TIFFFileImageCount(FileName);
        case ioGIF: return GIFFileImageCount(FileName);
        case ioICO: return ICOFileImageCount(FileName);
        case ioDCX: return DCXFileImageCount(FileName);
        case ioDICOM: return DICOMFileFrameCount(FileName);
        case ioHDP: return HDPFrameCount(FileName);
        default: return 1;
      }
    } catch (...) {
      return 0;
    }
  }
  // Anything else as a media file, on a bare component of its own (no view,
  // no widget: any thread may count).
  TVizidAdIO io(nullptr);
  const int32_t count = io.OpenMediaFile(FileName);
  io.CloseMediaFile();
  return count;
}
