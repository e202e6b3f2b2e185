// The shared main of every test binary: a Qt application object (offscreen
// when there is no display) and the imaging family started once around all tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#include "dialogs/iewords.h"
#include "startup/iestartup.h"

namespace {
class FamilyEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    IERegisterMessageTable();
    IEInitialize();
  }
  void TearDown() override { IEFinalize(); }
};
}  // namespace

// The application object of the test binaries. A test program that needs the
// program's own application class defines this function itself.
__attribute__((weak)) std::unique_ptr<QApplication> MakeTestApplication(int& argc, char** argv) {
  return std::make_unique<QApplication>(argc, argv);
}

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::unique_ptr<QApplication> app = MakeTestApplication(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new FamilyEnvironment);
  return RUN_ALL_TESTS();
}
