// A race the thread sanitizer stage must report: a worker writes an int that
// the GUI thread reads in a timer slot, with nothing ordering the two. CI runs
// it expecting the sanitizer's report of this race, so a suppression that
// hides races seen through Qt's event loop turns the stage red.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int value = 0;
  std::thread worker([&value] { value = 1; });
  QTimer::singleShot(20, &app, [&] {
    std::printf("the slot read %d\n", value);
    app.quit();
  });
  const int status = app.exec();
  worker.join();
  return status;
}
