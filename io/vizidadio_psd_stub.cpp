// Stand-in for the Photoshop methods of the I/O component until the Photoshop
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFilePSD(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamPSD(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToFilePSD(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToStreamPSD(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsPSD(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
