/*
 * Loops on a wake event to run its view's loader cycles; Stop terminates before signalling, so the
 * thread it wakes sees the flag and leaves.
 */
#include "views/iestarter.h"

#include "views/iemview.h"

TIEStarter::TIEStarter() { Start(); }

TIEStarter::~TIEStarter() { Stop(); }

void TIEStarter::Signal() {
  fSignals.fetch_add(1);
  fWake.SetEvent();
}

void TIEStarter::Stop() {
  Terminate();
  fWake.SetEvent();
  if (Started()) WaitFor();
}

void TIEStarter::Execute() {
  fWake.WaitFor();
  while (!Terminated()) {
    if (TVizidAdMView* view = fView.load()) {
      fCycles.fetch_add(1);
      view->LoaderCycle(*this);
    }
    if (!Terminated()) fWake.WaitFor();
  }
}
