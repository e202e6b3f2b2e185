// Stand-in for the HD Photo methods of the I/O component until the HD Photo
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFileHDP(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamHDP(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToFileHDP(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToStreamHDP(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsHDP(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
