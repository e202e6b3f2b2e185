// TWAIN image transfers. Until the transfers are wired, a transfer round is
// aborted: the source is told to drop its pending images.
#include "io/ietwain.h"

void IETW_XferReady(TIETWSession& S) {
  IETWainLog("IETW_XferReady");
  if (S.NoUI) S.Stop = true;
  IETW_AbortAllPendingXfers(S);
  IETWainLog("  IETW_XferReady : end");
}

void IETW_XferReadyMulti(TIETWSession& S) {
  IETWainLog("IETW_XferReadyMulti");
  S.Stop = true;
  IETW_AbortAllPendingXfers(S);
  IETWainLog("  IETW_XferReadyMulti : end");
}
