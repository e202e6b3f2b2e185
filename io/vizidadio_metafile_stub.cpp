// Stand-in for the metafile methods of the I/O component until the metafile
// format is wired: every call fails (Aborting set), loads nothing and writes
// nothing.
#include "io/vizidadio.h"

void TVizidAdIO::ImportMetafile(const std::string&, int32_t, int32_t, bool) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ImportMetafileStream(TStream&, int32_t, int32_t, bool) {
  TFinishScope finish(*this);
  SetAborting(true);
}

void TVizidAdIO::ReadParamsMetafile(TStream&, TIOProgressRecord& Progress) { Progress.Abort(); }
