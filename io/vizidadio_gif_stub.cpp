// Stand-in for the GIF methods of the I/O component until the GIF
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

int32_t TVizidAdIO::LoadFromFileGIF(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
  return 0;
}

int32_t TVizidAdIO::LoadFromStreamGIF(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
  return 0;
}

void TVizidAdIO::SaveToFileGIF(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToStreamGIF(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsGIF(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
