// Program entry: starts the imaging family and shows the main window.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include "startup/iestartup.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Lumaris");
  IEInitialize();
  int rc = 0;
  {
    QMainWindow win;
    win.setWindowTitle("Lumaris");
    auto* label = new QLabel("Lumaris is being built: the main window arrives in a later version.", &win);
    label->setAlignment(Qt::AlignCenter);
    win.setCentralWidget(label);
    win.resize(800, 600);
    win.show();
    rc = QApplication::exec();
  }
  IEFinalize();
  return rc;
}
