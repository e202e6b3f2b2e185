// The program's decoder processes (see decoderstart.h).
#include "app/decoderstart.h"

#include <QGuiApplication>

#include "dialogs/iewords.h"
#include "io/iedecoderload.h"
#include "platform/base/decoderprocess.h"
#include "startup/iestartup.h"

namespace {
int gArgc = 0;
char** gArgv = nullptr;

// What a decoder runs before its first load. The toolkit's warnings of a
// decoder tell the user nothing.
void PrepareDecoder() {
  IERegisterMessageTable();
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Lives as long as the decoder.
  new QGuiApplication(gArgc, gArgv);
  IEInitialize();
}
}  // namespace

void StartProgramDecoders(int argc, char** argv, int warm) {
  gArgc = argc;
  gArgv = argv;
  IEStartDecoderProcesses(&IEDecoderServe, &PrepareDecoder, warm);
}
