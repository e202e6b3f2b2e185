// Stand-in for the JPEG load methods of the I/O component until the JPEG
// reader is wired: every call fails (Aborting set) and loads nothing. The save
// methods are in vizidadio_jpeg.cpp.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFileJpeg(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamJpeg(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsJpeg(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
