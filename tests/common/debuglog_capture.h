// The library's debug log of one test, written to a private file and read
// back: made at the start of a test, it sets the log's file; gone, it turns
// the log off.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "core/ieprogress.h"
#include "tests/common/testutil.h"

class TDebugLogCapture {
public:
  TDebugLogCapture() {
    path_ = dir_.File("debug.log");
    std::ofstream(path_).flush();  // the log is written only to a file that exists
    SetIEDebugLogFileName(path_);
  }
  ~TDebugLogCapture() {
    SetIEDebugLogFileName("");
    IEDebugLogClose();
  }
  TDebugLogCapture(const TDebugLogCapture&) = delete;
  TDebugLogCapture& operator=(const TDebugLogCapture&) = delete;

  // The messages so far (the text after " : " of each line).
  std::vector<std::string> Lines() {
    IEDebugLogClose();
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const size_t p = line.find(" : ");
      out.push_back(p == std::string::npos ? line : line.substr(p + 3));
    }
    return out;
  }
  // Whether msg is one of the messages.
  bool Has(const std::string& msg) {
    for (const std::string& l : Lines())
      if (l == msg) return true;
    return false;
  }

private:
  TempDir dir_;
  std::string path_;
};
