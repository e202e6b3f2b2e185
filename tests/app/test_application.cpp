// The program's tests run under the program's own application object, so an
// exception escaping an event handler goes through its guard. One that
// escapes during a test is a failure of that test (never a message box).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/MainUnit.h"

std::unique_ptr<QApplication> MakeTestApplication(int& argc, char** argv) {
  ShowError = [](const std::string& message) { ADD_FAILURE() << "exception escaped an event handler: " << message; };
  return std::make_unique<TLumarisApplication>(argc, argv);
}
