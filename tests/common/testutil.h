// Small helpers shared by the test binaries: a private scratch folder and a
// check for an oracle program on the PATH.
#pragma once
#include <string>

// A private folder under the system's temporary folder, removed with the object.
class TempDir {
public:
  explicit TempDir(const std::string& prefix = "lumaris-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// True when a program of that name is on the PATH (or an absolute path is executable).
bool HaveTool(const std::string& name);
