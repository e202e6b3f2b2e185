// JPEG methods of the I/O component: the JPEG writer inside the component's
// save frames, after the marker list has been refreshed from the record.
#include <cstdint>
#include <cstring>

#include "core/iestreams.h"
#include "formats/jpegfilt.h"
#include "formats/jpegmeta.h"
#include "io/vizidadio.h"

namespace {

// The record's resolution, IPTC and XMP into its markers, then the image. A
// refreshed block too big for one marker fails the save before anything is
// written.
void WriteJpegBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  if (!IEJpegSyncMarkers(Params)) {
    Progress.Abort();
    return;
  }
  SaveJpegStream(Stream, Bitmap, Params, Progress);
}

}  // namespace

void TVizidAdIO::SaveToFileJpeg(const std::string& FileName) {
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioJPEG, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteJpegBody(s, b, Params(), pr);
  });
}

void TVizidAdIO::SaveToStreamJpeg(TStream& Stream) {
  TFinishScope finish(*this);
  const bool headers = StreamHeaders();
  SaveStreamFrame(Stream, true, [this, headers](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    if (!headers) {
      WriteJpegBody(s, b, Params(), pr);
      return;
    }
    // "JFIF", four zero bytes and the little-endian length of the data that
    // follows; a placeholder first, filled in once the length is known.
    const int64_t start = s.Position();
    uint8_t header[12] = {'J', 'F', 'I', 'F', 0, 0, 0, 0, 0, 0, 0, 0};
    IESafeStreamWrite(s, pr.Aborting, header, sizeof header);
    if (pr.IsAborting()) return;
    WriteJpegBody(s, b, Params(), pr);
    if (pr.IsAborting()) return;
    const int64_t end = s.Position();
    const int64_t length = end - start - 12;
    if (length < 0 || length > INT32_MAX) {
      pr.Abort();
      return;
    }
    for (int i = 0; i < 4; i++) header[8 + i] = uint8_t(length >> (8 * i));
    s.Seek(start, soBeginning);
    IESafeStreamWrite(s, pr.Aborting, header, sizeof header);
    s.Seek(end, soBeginning);
  });
}
