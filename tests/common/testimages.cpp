#include "tests/common/testimages.h"

#include <cstdlib>
#include <filesystem>

std::string TestImagesDir() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("LUMARIS_TESTIMAGES"); env && *env && fs::is_directory(env)) return env;
  const fs::path p = fs::path(LUMARIS_SOURCE_DIR).parent_path() / "shared" / "testimages";
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p.string();
  return std::string();
}

std::string TestDataDir() { return std::string(LUMARIS_SOURCE_DIR) + "/tests/data"; }
