// The shared main of every test binary: a Qt application object (offscreen
// when there is no display) and the imaging family started once around all tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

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

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new FamilyEnvironment);
  return RUN_ALL_TESTS();
}
