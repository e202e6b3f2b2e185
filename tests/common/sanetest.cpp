#include "tests/common/sanetest.h"

#include <cstdlib>

#include "tests/common/testutil.h"

namespace {
TempDir& ConfigDir() {
  static TempDir dir("lumaris-sane");
  return dir;
}
}  // namespace

TSaneTestConfig::TSaneTestConfig(int Devices, const std::string& Extra) {
  const TempDir& dir = ConfigDir();
  WriteFileBytes(dir.File("dll.conf"), Devices > 0 ? "test\n" : "");
  WriteFileBytes(dir.File("test.conf"),
                 "number_of_devices " + std::to_string(Devices > 0 ? Devices : 1) + "\n" + Extra);
  // No trailing colon: the system's configuration is not searched.
  setenv("SANE_CONFIG_DIR", dir.Path().c_str(), 1);
}

TSaneTestConfig::~TSaneTestConfig() {
  // An empty dll.conf: a later load finds no scanner.
  WriteFileBytes(ConfigDir().File("dll.conf"), "");
}

const std::string& TSaneTestConfig::Dir() const { return ConfigDir().Path(); }

std::string TSaneTestConfig::Env() const { return "SANE_CONFIG_DIR=" + ShellQuote(Dir()) + " "; }
