#include "tests/common/testutil.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

TempDir::TempDir(const std::string& prefix) {
  std::error_code ec;
  std::string tmpl = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmpl.empty()) tmpl = "/tmp";
  tmpl += "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool HaveTool(const std::string& name) {
  if (!name.empty() && name[0] == '/') return ::access(name.c_str(), X_OK) == 0;
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}
