// Program entry: the application object with its exception guard, then the
// splash, the main window and the message loop (app/MainUnit.h).
#include "app/MainUnit.h"
#include "app/decoderstart.h"
#include "platform/base/processrole.h"
#include "platform/base/system.h"

int main(int argc, char** argv) {
  // The program reads no outside byte itself: it asks its decoders.
  IESetProcessRole(ieprCaller);
  // First, before any thread starts: the decoder processes that outside
  // input is read in.
  StartProgramDecoders(argc, argv);
  // The window's thread then grows and returns its heap seldom.
  IESteadyHeap();
  // Before anything writes a file (the toolkit's caches, the palette's
  // temporary file): under a file-size limit a write fails, not the program.
  IEIgnoreFileSizeSignal();
  TLumarisApplication app(argc, argv);
  return LumarisRun(app, SystemSplashClock());
}
