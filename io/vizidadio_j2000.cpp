// JPEG 2000 methods of the I/O component: one reader for JP2 files and code
// streams, and the writer with the codec format of the method (0 JP2, 1 code
// stream), inside the component's load and save frames.
#include "formats/iej2000.h"
#include "io/vizidadio.h"

namespace {

// The reader isn't told whether it gets a JP2 file or a bare code stream, so both pairs of load
// methods share this body and differ only in the format id they pass to the frame.
void ReadJ2000Body(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  ReadJ2000Stream(Stream, &Bitmap, Params, false, Progress);
}

}  // namespace

void TVizidAdIO::LoadFromFileJP2(const std::string& FileName) {
  // A queued call returns here, before TFinishScope exists; the queued run enters the method again
  // with its own copy of the name and does the finishing.
  if (QueueAsync([this, FileName] { LoadFromFileJP2(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioJP2, ReadJ2000Body);
}

void TVizidAdIO::LoadFromStreamJP2(TStream& Stream) {
  // Only a reference to the stream is queued, so it must outlive the pending load.
  if (QueueAsync([this, &Stream] { LoadFromStreamJP2(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioJP2, ReadJ2000Body);
}

void TVizidAdIO::LoadFromFileJ2K(const std::string& FileName) {
  if (QueueAsync([this, FileName] { LoadFromFileJ2K(FileName); })) return;
  TFinishScope finish(*this);
  LoadFileFrame(FileName, ioJ2K, ReadJ2000Body);
}

void TVizidAdIO::LoadFromStreamJ2K(TStream& Stream) {
  if (QueueAsync([this, &Stream] { LoadFromStreamJ2K(Stream); })) return;
  TFinishScope finish(*this);
  LoadStreamFrame(Stream, ioJ2K, ReadJ2000Body);
}

void TVizidAdIO::SaveToFileJP2(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileJP2(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioJP2, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    // The 0 has to agree with ioJP2 above: the frame gets the format id and the writer the codec
    // number, and nothing here checks one against the other.
    WriteJ2000Stream(s, b, Params(), 0, pr);
  });
}

void TVizidAdIO::SaveToStreamJP2(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamJP2(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioJP2, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteJ2000Stream(s, b, Params(), 0, pr);
  });
}

void TVizidAdIO::SaveToFileJ2K(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFileJ2K(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioJ2K, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    // Here 1 goes with ioJ2K; passing 0 would write JP2 data under the code stream's format id.
    WriteJ2000Stream(s, b, Params(), 1, pr);
  });
}

void TVizidAdIO::SaveToStreamJ2K(TStream& Stream) {
  // As with loading, the caller's stream must stay valid until the queued save has written to it.
  if (QueueAsync([this, &Stream] { SaveToStreamJ2K(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioJ2K, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WriteJ2000Stream(s, b, Params(), 1, pr);
  });
}

// Serves both formats, since the reader is the same. With no bitmap to fill, the results go into
// the component's record, and Progress is the only argument left to signal an abort, as the method
// returns nothing.
void TVizidAdIO::ReadParamsJ2000(TStream& Stream, TIOProgressRecord& Progress) {
  ReadJ2000Stream(Stream, nullptr, Params(), true, Progress);
}
