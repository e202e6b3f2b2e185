#include "tests/common/testutil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

int RunTool(const std::string& cmd, std::string* output) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (output) *output = std::move(out);
  return rc;
}

std::string CaptureOutput(const std::string& cmd) {
  std::string out;
  RunTool(cmd, &out);
  return out;
}

std::string TrimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadFileBytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  if (!f) return {};
  std::ostringstream bytes;
  bytes << f.rdbuf();
  return std::move(bytes).str();
}

std::vector<uint8_t> ReadFileData(const std::string& name) {
  const std::string bytes = ReadFileBytes(name);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void WriteFileBytes(const std::string& name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary);
  f << bytes;
}
