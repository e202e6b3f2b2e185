// TIFF methods of the I/O component: the TIFF reader and writer inside the
// component's load and save frames (with the "TIFF" stream header when
// StreamHeaders is set).
#include <cstring>

#include "core/iestreams.h"
#include "formats/tiffilt.h"
#include "io/vizidadio.h"

namespace {

// Reads the page Params.TIFF_ImageIndex with the TIFF header at the stream's
// position; the page count goes to *Pages.
void ReadTiffBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                  int32_t* Pages) {
  std::unique_ptr<TIEMask> mask;
  int pages = 0;
  LoadTiffStream(&Bitmap, Stream, pages, &Params, Progress, false, &mask, true, false, false);
  if (Pages) *Pages = pages;
  if (!Progress.IsAborting()) TVizidAdIO::MaskToAlpha(Bitmap, mask);
}

}  // namespace

int32_t TVizidAdIO::LoadFromFileTIFF(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileTIFF(FileName); })) return -1;
  TFinishScope finish(*this);
  int32_t pages = 0;
  LoadFileFrame(FileName, ioTIFF, [&pages](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) {
    ReadTiffBody(s, b, p, pr, &pages);
  });
  return pages;
}

int32_t TVizidAdIO::LoadFromStreamTIFF(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamTIFF(Stream); })) return -1;
  TFinishScope finish(*this);
  int32_t pages = 0;
  const bool headers = StreamHeaders();
  LoadStreamFrame(Stream, ioTIFF, [&pages, headers](TStream& s, TIEBitmap& b, TIOParamsVals& p,
                                                    TIOProgressRecord& pr) {
    if (!headers) {
      ReadTiffBody(s, b, p, pr, &pages);
      return;
    }
    int64_t length = 0;
    const int64_t start = s.Position();
    if (TVizidAdIO::ReadStreamHeader(s, "TIFF", length) != TVizidAdIO::TIEStreamHeader::Valid) {
      pr.Abort();
      return;
    }
    // The TIFF header follows the stream header: offsets count from there.
    ReadTiffBody(s, b, p, pr, &pages);
    s.Seek(start + 12 + length, soBeginning);
  });
  return pages;
}

void TVizidAdIO::SaveToFileTIFF(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileTIFF(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioTIFF, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    SaveTiffStream(s, 0, &b, Params(), pr);
  });
}

void TVizidAdIO::SaveToStreamTIFF(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamTIFF(Stream); })) return;
  TFinishScope finish(*this);
  const bool headers = StreamHeaders();
  SaveStreamFrame(Stream, ioTIFF, false, [this, headers](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    if (!headers) {
      SaveTiffStream(s, 0, &b, Params(), pr);
      return;
    }
    // "TIFF", four zero bytes and the little-endian length of the TIFF that
    // follows; offsets inside count from the TIFF header after it.
    TVizidAdIO::WriteStreamHeader(s, "TIFF", pr, [&] { SaveTiffStream(s, 0, &b, Params(), pr); });
  });
}

void TVizidAdIO::ReadParamsTIFF(TStream& Stream, TIOProgressRecord& Progress) {
  int pages = 0;
  LoadTiffStream(nullptr, Stream, pages, &Params(), Progress, true, nullptr, true, true, false);
}
