#include "tests/common/testimages.h"

#include <cstdlib>
#include <filesystem>

std::string TestImagesDir() { return TestImagesDirBeside(LUMARIS_SOURCE_DIR); }

std::string TestImagesDirBeside(const std::string& sourceDir) {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("LUMARIS_TESTIMAGES"); env && *env && fs::is_directory(env)) return env;
  const fs::path p = fs::path(sourceDir).parent_path() / "shared" / "testimages";
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p.string();
  // CI has the images beside its clone: a test that would skip without them
  // fails there instead, so that a run without them cannot pass.
  if (const char* ci = std::getenv("CI"); ci && *ci)
    ADD_FAILURE() << "test images folder not found (LUMARIS_TESTIMAGES or ../shared/testimages), required under CI";
  return std::string();
}

std::string TestDataDir() { return std::string(LUMARIS_SOURCE_DIR) + "/tests/data"; }
