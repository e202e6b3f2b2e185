// Stand-in for the JPEG methods of the I/O component until the JPEG
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFileJpeg(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamJpeg(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToFileJpeg(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToStreamJpeg(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsJpeg(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
