// Targa methods of the I/O component: the Targa reader and writer inside the
// component's load and save frames.
#include <cstring>
#include <memory>

#include "core/iemask.h"
#include "formats/ietgafil.h"
#include "io/vizidadio.h"

namespace {

void ReadTGABody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  // The reader hands transparency back through this pointer as a separate mask, which MaskToAlpha
  // then applies to the bitmap.
  std::unique_ptr<TIEMask> mask;
  ReadTGAStream(Stream, &Bitmap, Params, Progress, false, mask, false);
  TVizidAdIO::MaskToAlpha(Bitmap, mask);
}

// The alpha plane, when there is one, goes to the writer as an 8-bit mask.
void WriteTGABody(TIOParamsVals& Params, TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress) {
  // Stays null for a bitmap without alpha, so the writer then gets nullptr.
  std::unique_ptr<TIEMask> mask;
  if (Bitmap.HasAlphaChannel()) {
    TIEBitmap* alpha = Bitmap.GetAlphaChannel();
    mask = std::make_unique<TIEMask>();
    // A failed allocation aborts here, before WriteTGAStream has been given the stream.
    if (!mask->AllocateBits(Bitmap.Width(), Bitmap.Height(), 8)) return Progress.Abort();
    // Copies one byte per pixel, so a 100-pixel row takes 100 bytes; going row by row, the two
    // buffers need not share a stride.
    for (int32_t y = 0; y < Bitmap.Height(); ++y)
      std::memcpy(mask->GetScanline(y), alpha->GetScanline(y), static_cast<size_t>(Bitmap.Width()));
    mask->SyncRect();
  }
  WriteTGAStream(Stream, Bitmap, Params, Progress, mask.get());
}

}  // namespace

void TVizidAdIO::LoadFromFileTGA(const std::string& FileName) {
  // A queued call returns at once and the lambda enters the method again later; the name is
  // captured by value so that it outlives the caller's string.
  if (QueueAsync([this, FileName] { LoadFromFileTGA(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioTGA, ReadTGABody);
}

void TVizidAdIO::LoadFromStreamTGA(TStream& Stream) {
  // Only a reference is captured, so the caller must keep the stream alive until a queued load has
  // run.
  if (QueueAsync([this, &Stream] { LoadFromStreamTGA(Stream); })) return;
  TFinishScope finish(*this);
  // A stream load leaves the view's resolution alone.
  TIELoadOptions options;
  options.UpdateViewDPI = false;
  LoadStreamFrame(Stream, ioTGA, ReadTGABody, options);
}

void TVizidAdIO::SaveToFileTGA(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileTGA(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioTGA, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteTGABody(Params(), s, b, pr);
  });
}

void TVizidAdIO::SaveToStreamTGA(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamTGA(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioTGA, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteTGABody(Params(), s, b, pr);
  });
}

void TVizidAdIO::ReadParamsTGA(TStream& Stream, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  // With no bitmap to fill, the mask only satisfies the signature and is dropped on return.
  ReadTGAStream(Stream, nullptr, Params(), Progress, true, mask, true);
}
