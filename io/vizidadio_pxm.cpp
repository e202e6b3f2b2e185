// Portable pixmap methods of the I/O component: the PBM/PGM/PPM reader and
// writer inside the component's load and save frames.
#include <algorithm>
#include <memory>
#include <string>

#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "io/vizidadio.h"

namespace {

void ReadPXMBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadPXMStream(Stream, &Bitmap, Params, false, Progress);
}

// The portable map loads leave the view's resolution alone.
TVizidAdIO::TIELoadOptions PXMLoadOptions() {
  TVizidAdIO::TIELoadOptions options;
  options.UpdateViewDPI = false;
  return options;
}

}  // namespace

void TVizidAdIO::LoadFromFilePXM(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFilePXM(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioPXM, ReadPXMBody, PXMLoadOptions());
}

void TVizidAdIO::LoadFromStreamPXM(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamPXM(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioPXM, ReadPXMBody, PXMLoadOptions());
}

void TVizidAdIO::SaveToFilePXM(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFilePXM(FileName); })) return;
  TFinishScope finish(*this);
  // A file keeps 48-bit and 16-bit gray images at 16 bits; other formats but
  // true colour and 1 bit are written from a true-colour copy.
  // The name's .pbm, .pgm or .ppm asks for that kind; any other is written
  // as the image and record have it.
  const std::string ext = IEExtractFileExtW(FileName, false);
  auto same = [&ext](const char* e) { return ext.size() == 3 && std::equal(ext.begin(), ext.end(), e, [](char a, char b) {
                                        return (a | 0x20) == b;
                                      }); };
  const TIEPXMKind kind = same("pbm")   ? TIEPXMKind::Bitmap
                          : same("pgm") ? TIEPXMKind::Graymap
                          : same("ppm") ? TIEPXMKind::Pixmap
                                        : TIEPXMKind::ByImage;
  SaveFileFrame(FileName, ioPXM, false, [this, kind](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    const TIEPixelFormat f = b.PixelFormat();
    if (f == ie24RGB || f == ie1g || f == ieRGB48 || f == ie16g) return WritePXMStream(s, b, Params(), pr, kind);
    TIEBitmap copy;
    if (!copy.Allocate(b.Width(), b.Height(), ie24RGB) || !copy.CopyAndConvertFormat(&b)) return pr.Abort();
    WritePXMStream(s, copy, Params(), pr, kind);
  });
}

void TVizidAdIO::SaveToStreamPXM(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamPXM(Stream); })) return;
  TFinishScope finish(*this);
  // A stream gets true colour or 1 bit (48-bit images are reduced to 8 bits).
  SaveStreamFrame(Stream, ioPXM, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePXMStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::ReadParamsPXM(TStream& Stream, TIOProgressRecord& Progress) {
  ReadPXMStream(Stream, nullptr, Params(), true, Progress);
}
