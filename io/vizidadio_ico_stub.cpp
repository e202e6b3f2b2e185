// Stand-in for the icon methods of the I/O component until the icon
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFileICO(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamICO(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToFileICO(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToStreamICO(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsICO(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
