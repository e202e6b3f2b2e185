// Stand-in for the headerless raw pixel methods of the I/O component until the headerless raw pixel
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFileBMPRAW(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamBMPRAW(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}
