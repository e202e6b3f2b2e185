// Stand-in for the DICOM methods of the I/O component until the DICOM
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFileDICOM(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamDICOM(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsDICOM(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
