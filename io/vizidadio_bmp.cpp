// BMP methods of the I/O component: the BMP reader and writer inside the
// component's load and save frames.
#include <new>

#include "formats/bmpfilt.h"
#include "io/vizidadio.h"

namespace {

// The BMP reader delivers a 32-bit file's alpha straight into the bitmap's
// alpha plane and never fills the mask argument, so the slot it is given is
// only ever empty; it is built in place because the mask class is not part of
// this library yet (an empty slot owns nothing, so nothing needs destroying).
class TEmptyMaskSlot {
public:
  TEmptyMaskSlot() { new (storage_) std::unique_ptr<TIEMask>(); }
  std::unique_ptr<TIEMask>& Get() { return *std::launder(reinterpret_cast<std::unique_ptr<TIEMask>*>(storage_)); }

private:
  alignas(std::unique_ptr<TIEMask>) unsigned char storage_[sizeof(std::unique_ptr<TIEMask>)];
};

void ReadBMPBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  TEmptyMaskSlot mask;
  ReadBMPStream(Stream, &Bitmap, 0, Params, Progress, false, false, mask.Get(), !Params.BMP_ReadAlpha);
}

}  // namespace

void TVizidAdIO::LoadFromFileBMP(const std::string& FileName) {
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioBMP, ReadBMPBody);
}

void TVizidAdIO::LoadFromStreamBMP(TStream& Stream) {
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioBMP, ReadBMPBody);
}

void TVizidAdIO::SaveToFileBMP(const std::string& FileName) {
  TFinishScope finish(*this);
  // No conversion: the writer takes every format (others from a copy of its own).
  SaveFileFrame(FileName, ioBMP, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteBMPStream(s, b, Params(), pr, Params().BMP_ReadAlpha);
  });
}

void TVizidAdIO::SaveToStreamBMP(TStream& Stream) {
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, false, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteBMPStream(s, b, Params(), pr, Params().BMP_ReadAlpha);
  });
}

void TVizidAdIO::ReadParamsBMP(TStream& Stream, TIOProgressRecord& Progress) {
  TEmptyMaskSlot mask;
  ReadBMPStream(Stream, nullptr, Stream.Size(), Params(), Progress, true, false, mask.Get(), true);
}
