// Netpbm and PAM files of any maxval and depth as plain integers, for the
// format tests that compare with tools writing 16-bit or alpha images.
#pragma once
#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>
#include "tests/common/testutil.h"

// A netpbm or PAM image as plain integers, whatever its maxval and depth.
struct Pnm {
  int w = 0, h = 0, depth = 0, maxval = 0;
  std::vector<int> v;  // row by row, depth values per pixel
  int at(int x, int y, int c) const { return v[(size_t(y) * w + x) * depth + c]; }
};

inline bool ReadPnm(const std::string& path, Pnm& out) {
  const std::string b = ReadFileBytes(path);
  size_t i = 0;
  auto word = [&]() {
    while (i < b.size() && (std::isspace(uint8_t(b[i])) || b[i] == '#')) {
      if (b[i] == '#')
        while (i < b.size() && b[i] != '\n') ++i;
      else
        ++i;
    }
    size_t j = i;
    while (j < b.size() && !std::isspace(uint8_t(b[j]))) ++j;
    std::string s = b.substr(i, j - i);
    i = j;
    return s;
  };
  const std::string magic = word();
  if (magic == "P5" || magic == "P6") {
    out.depth = magic == "P5" ? 1 : 3;
    out.w = std::stoi(word());
    out.h = std::stoi(word());
    out.maxval = std::stoi(word());
  } else if (magic == "P7") {
    for (std::string k = word(); k != "ENDHDR" && !k.empty(); k = word()) {
      if (k == "WIDTH") out.w = std::stoi(word());
      else if (k == "HEIGHT") out.h = std::stoi(word());
      else if (k == "DEPTH") out.depth = std::stoi(word());
      else if (k == "MAXVAL") out.maxval = std::stoi(word());
    }
  } else {
    return false;
  }
  ++i;  // the one white-space byte after the header
  const size_t n = size_t(out.w) * out.h * out.depth;
  const int bytes = out.maxval > 255 ? 2 : 1;
  if (b.size() < i + n * bytes) return false;
  out.v.resize(n);
  for (size_t k = 0; k < n; ++k)
    out.v[k] = bytes == 2 ? (uint8_t(b[i + 2 * k]) << 8) | uint8_t(b[i + 2 * k + 1]) : uint8_t(b[i + k]);
  return true;
}

