// Stand-in for the TIFF methods of the I/O component until the TIFF
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

int32_t TVizidAdIO::LoadFromFileTIFF(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
  return 0;
}

int32_t TVizidAdIO::LoadFromStreamTIFF(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
  return 0;
}

void TVizidAdIO::SaveToFileTIFF(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToStreamTIFF(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsTIFF(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
