// JPEG methods of the I/O component: the JPEG reader inside the component's
// load frames (with the optional "JFIF" stream header), and the JPEG writer
// inside its save frames, after the marker list has been refreshed from the record.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ieexifheader.h"
#include "core/iestreams.h"
#include "formats/tiffexif.h"
#include "formats/jpegfilt.h"
#include "formats/jpegfilt_write.h"
#include "core/jpegmeta.h"
#include "io/vizidadio.h"

namespace {

// The most bytes of a CMYK file kept for a save of the unedited image.
constexpr int64_t kMaxKeptCMYKBytes = int64_t{256} << 20;

// The reader as the component calls it: metadata, ICC profile (its markers
// dropped once applied) and the record's native-format choice. A file that
// ends inside its image data fails the load (the reader alone would fill the
// rest with gray), so the component never shows a cut image as loaded.
//
// A CMYK or YCCK file leaves its data and sampling in the record, so that a
// save of the image as read writes its own CMYK samples again
// (SaveJpegStreamKeepingCMYK).
void ReadJpegBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  bool incomplete = false;
  const int64_t start = Stream.Position();
  LoadJpegStream(Stream, nullptr, &Bitmap, Params, Progress, false, false, true, false, true, true, -1,
                 Params.IsNativePixelFormat, &incomplete);
  if (incomplete) Progress.Abort();
  Params.SourceSamples.reset();
  if (Progress.IsAborting() || (Params.JPEG_ColorSpace != 3 && Params.JPEG_ColorSpace != 4)) return;
  const int64_t end = Stream.Position();
  try {
    Stream.Seek(start, soBeginning);
    const int64_t soi = FindJpegSOI(Stream, true);
    const int64_t size = Stream.Size();
    if (soi >= start && size > soi && size - soi <= kMaxKeptCMYKBytes) {
      std::vector<uint8_t> bytes(static_cast<size_t>(size - soi));
      Stream.Seek(soi, soBeginning);
      if (Stream.Read(bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size()))
        Params.SourceSamples = IEJpegMakeCMYKSource(std::move(bytes), Bitmap, Params);
    }
  } catch (...) {
    Params.SourceSamples.reset();
  }
  Stream.Seek(end, soBeginning);
}

// The record's EXIF, refreshed with the resolution and size of what is
// written, replaces the first EXIF APP1 marker (or becomes one), so that a
// re-saved file never keeps a stale resolution. Nothing without EXIF data.
bool SyncEXIFMarker(TIEBitmap& Bitmap, TIOParamsVals& Params) {
  if (!Params.EXIF_HasEXIFData) return true;
  TIOParamsVals copy;
  copy.Assign(Params);
  copy.EXIF_XResolution = Params.DpiX > 0 ? Params.DpiX : DefaultDPIX;
  copy.EXIF_YResolution = Params.DpiY > 0 ? Params.DpiY : DefaultDPIY;
  copy.EXIF_ResolutionUnit = 2;
  // The size, where the block gives one (an EXIF directory is not made for it).
  if (copy.EXIF_HasTag(0xA002)) copy.SetEXIF_PixelXDimension(Bitmap.Width());
  if (copy.EXIF_HasTag(0xA003)) copy.SetEXIF_PixelYDimension(Bitmap.Height());
  std::vector<uint8_t> block;
  if (!IESaveEXIFToBuffer(copy, true, block) || int64_t(block.size()) > IEMaxMarkerPayload) return false;
  TIEMarkerList& m = Params.JPEG_Markers;
  for (int i = 0; i < m.Count(); ++i)
    if (m.MarkerType(i) == 0xE1 && IEIsExifHeader(m.MarkerData(i), m.MarkerLength(i)))
      return m.SetMarker(i, 0xE1, int64_t(block.size()), block.data());
  return m.AddMarker(0xE1, block.data(), int64_t(block.size()));
}

// The record's resolution, IPTC, XMP and EXIF into its markers, then the
// image. A refreshed block too big for one marker fails the save before
// anything is written.
void WriteJpegBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  if (!IEJpegSyncMarkers(Params) || !SyncEXIFMarker(Bitmap, Params)) {
    Progress.Abort();
    return;
  }
  SaveJpegStreamKeepingCMYK(Stream, Bitmap, Params, Progress);
}

}  // namespace

void TVizidAdIO::LoadFromFileJpeg(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileJpeg(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioJPEG, ReadJpegBody);
}

void TVizidAdIO::LoadFromStreamJpeg(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamJpeg(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioJPEG, [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) {
    // An optional "JFIF" header, recognised whether or not StreamHeaders is
    // set; one whose length the stream cannot honour fails the load.
    const int64_t start = s.Position();
    int64_t length = 0;
    const TVizidAdIO::TIEStreamHeader header = TVizidAdIO::ReadStreamHeader(s, "JFIF", length);
    if (header == TVizidAdIO::TIEStreamHeader::Invalid) {
      pr.Abort();
      return;
    }
    const bool hasHeader = header == TVizidAdIO::TIEStreamHeader::Valid;
    ReadJpegBody(s, b, p, pr);
    // Just after the image data, whatever the reader consumed.
    if (hasHeader) s.Seek(start + 12 + length, soBeginning);
  });
}

void TVizidAdIO::ReadParamsJpeg(TStream& Stream, TIOProgressRecord& Progress) {
  LoadJpegStream(Stream, nullptr, nullptr, Params(), Progress, true, false, true, false, true, true, -1,
                 Params().IsNativePixelFormat);
}

void TVizidAdIO::SaveToFileJpeg(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileJpeg(FileName); })) return;
  TFinishScope finish(*this);
  // The writer takes the image as it is (a CMYK or gray image keeps its own
  // rows; others it converts itself): no true-colour copy first, which would
  // separate a CMYK image's inks again from their RGB rendering.
  SaveFileFrame(FileName, ioJPEG, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteJpegBody(s, b, Params(), pr);
  });
}

void TVizidAdIO::SaveToStreamJpeg(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamJpeg(Stream); })) return;
  TFinishScope finish(*this);
  const bool headers = StreamHeaders();
  SaveStreamFrame(Stream, ioJPEG, false, [this, headers](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    if (!headers) {
      WriteJpegBody(s, b, Params(), pr);
      return;
    }
    // "JFIF", four zero bytes and the little-endian length of the data that follows.
    TVizidAdIO::WriteStreamHeader(s, "JFIF", pr, [&] { WriteJpegBody(s, b, Params(), pr); });
  });
}
