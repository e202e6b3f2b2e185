// Icon and cursor methods of the I/O component: the icon and cursor readers
// and the icon writer inside the component's load and save frames.
#include <memory>
#include <vector>

#include "core/iemask.h"
#include "formats/bmpfilt.h"
#include "io/vizidadio.h"

namespace {

// The reader hands the transparency back apart from the pixels, in mask, so MaskToAlpha must run
// after it to carry the mask into Bitmap; without that step the mask would be lost when this
// function returns.
void ReadICOBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  ReadICOStream(Stream, &Bitmap, Params, false, mask, Progress, false);
  TVizidAdIO::MaskToAlpha(Bitmap, mask);
}

// Same order as for icons: the cursor's mask is merged into Bitmap before it goes out of scope.
void ReadCURBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  ReadCURStream(Stream, &Bitmap, Params, false, mask, Progress, false);
  TVizidAdIO::MaskToAlpha(Bitmap, mask);
}

// One icon per leading entry of ICO_Sizes with a width above 0 (at most 16).
void WriteICOBody(TIOParamsVals& Params, TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress) {
  std::vector<TIOICOSize> sizes;
  std::vector<int32_t> bits;
  // The first width of 0 or less ends the list, and later entries are ignored: widths 32, 16, 0,
  // 48 give two icons. Sizes and bit counts are paired by index, so ICO_BitCounts needs an entry
  // for each size taken. With no leading size, the writer gets two empty lists.
  for (size_t i = 0; i < Params.ICO_Sizes.size() && Params.ICO_Sizes[i].Width > 0; ++i) {
    sizes.push_back(Params.ICO_Sizes[i]);
    bits.push_back(Params.ICO_BitCounts[i]);
  }
  WriteICOStream(Stream, Bitmap, Params, Progress, sizes, bits);
}

}  // namespace

void TVizidAdIO::LoadFromFileICO(const std::string& FileName) {
  // A true result means the call was queued; the lambda later runs this same method again.
  // Returning before TFinishScope is made leaves the finishing to that second run. The name is
  // captured by value because the caller's string may be gone by then.
  if (QueueAsync([this, FileName] { LoadFromFileICO(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioICO, ReadICOBody);
}

void TVizidAdIO::LoadFromStreamICO(TStream& Stream) {
  // The stream is captured by reference, so the caller must keep it alive until a queued load has
  // run.
  if (QueueAsync([this, &Stream] { LoadFromStreamICO(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioICO, ReadICOBody);
}

void TVizidAdIO::SaveToFileICO(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileICO(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioICO, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    // Params() is evaluated when the frame calls the writer, so a queued save uses the sizes set
    // at that moment.
    WriteICOBody(Params(), s, b, pr);
  });
}

void TVizidAdIO::SaveToStreamICO(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamICO(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioICO, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteICOBody(Params(), s, b, pr);
  });
}

void TVizidAdIO::LoadFromFileCUR(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileCUR(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioCUR, ReadCURBody);
}

void TVizidAdIO::LoadFromStreamCUR(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamCUR(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioCUR, ReadCURBody);
}

void TVizidAdIO::ReadParamsICO(TStream& Stream, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  // A null bitmap and the true flags ask for parameters alone, written straight into the
  // component's record. The mask only fills the argument and is dropped.
  ReadICOStream(Stream, nullptr, Params(), true, mask, Progress, true);
}

void TVizidAdIO::ReadParamsCUR(TStream& Stream, TIOProgressRecord& Progress) {
  std::unique_ptr<TIEMask> mask;
  ReadCURStream(Stream, nullptr, Params(), true, mask, Progress, true);
}
