// Program entry: the application object with its exception guard, then the
// splash, the main window and the message loop (app/MainUnit.h).
#include <QGuiApplication>

#include "app/MainUnit.h"
#include "dialogs/iewords.h"
#include "io/iedecoderload.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/system.h"
#include "startup/iestartup.h"

namespace {
int gArgc = 0;
char** gArgv = nullptr;

// What a decoder process runs before its first load: the family's start-up
// under an offscreen GUI application (files that draw text need fonts).
void PrepareDecoder() {
  IERegisterMessageTable();
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  qputenv("QT_QPA_PLATFORM", "offscreen");
  new QGuiApplication(gArgc, gArgv);
  IEInitialize();
}
}  // namespace

int main(int argc, char** argv) {
  // First, before any thread starts: the decoder processes that outside
  // input is read in.
  gArgc = argc;
  gArgv = argv;
  IEStartDecoderProcesses(&IEDecoderServe, &PrepareDecoder);
  // Before anything writes a file (the toolkit's caches, the palette's
  // temporary file): under a file-size limit a write fails, not the program.
  IEIgnoreFileSizeSignal();
  TLumarisApplication app(argc, argv);
  return LumarisRun(app, SystemSplashClock());
}
