// BMP methods of the I/O component: the BMP reader and writer inside the
// component's load and save frames.
#include "formats/bmpfilt.h"
#include "io/vizidadio.h"

namespace {

void ReadBMPBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  // The setting decides for plain 32-bit files; a header with an alpha mask
  // states the file's alpha itself.
  const bool alpha = Params.BMP_ReadAlpha || BMPHeaderNamesAlpha(Stream);
  ReadBMPStream(Stream, &Bitmap, 0, Params, Progress, false, false, mask, !alpha);
  TVizidAdIO::MaskToAlpha(Bitmap, mask);
}

}  // namespace

void TVizidAdIO::LoadFromFileBMP(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileBMP(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioBMP, ReadBMPBody);
}

void TVizidAdIO::LoadFromStreamBMP(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamBMP(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioBMP, ReadBMPBody);
}

void TVizidAdIO::SaveToFileBMP(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileBMP(FileName); })) return;
  TFinishScope finish(*this);
  // No conversion: the writer takes every format (others from a copy of its own).
  SaveFileFrame(FileName, ioBMP, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteBMPStream(s, b, Params(), pr, Params().BMP_ReadAlpha);
  });
}

void TVizidAdIO::SaveToStreamBMP(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamBMP(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioBMP, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteBMPStream(s, b, Params(), pr, Params().BMP_ReadAlpha);
  });
}

void TVizidAdIO::ReadParamsBMP(TStream& Stream, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  ReadBMPStream(Stream, nullptr, Stream.Size(), Params(), Progress, true, false, mask, true);
}
