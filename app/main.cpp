// Program entry: the application object with its exception guard, then the
// splash, the main window and the message loop (app/MainUnit.h).
#include "app/MainUnit.h"

int main(int argc, char** argv) {
  TLumarisApplication app(argc, argv);
  return LumarisRun(app, SystemSplashClock());
}
