// Stand-in for the layers and vector-object methods of the I/O component until the layers and vector-object
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::LoadFromFileLayersObjects(const std::string&, TIEFileFormatId) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::LoadFromStreamLayersObjects(TStream&, TIEFileFormatId) {
  TFinishScope finish(*this);
  SetAborting(true);
}
