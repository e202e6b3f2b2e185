// Stand-in for the PNG methods of the I/O component until the PNG
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFilePNG(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamPNG(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToFilePNG(const std::string&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::SaveToStreamPNG(TStream&) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsPNG(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
