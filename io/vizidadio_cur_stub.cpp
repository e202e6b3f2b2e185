// Stand-in for the cursor methods of the I/O component until the cursor
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFileCUR(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamCUR(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsCUR(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
