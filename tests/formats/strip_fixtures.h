// Codec test support: the strip fixtures that tests/data/tiffstrips.py pulled
// out of libtiff-written files (index.txt of key=value lines), and a minimal
// single-strip TIFF around a strip of ours, so that libtiff's tools can judge it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TStripFixture {
  std::map<std::string, std::string> f;  // the index line's fields
  std::string Name() const { return f.at("name"); }
  int64_t Int(const std::string& key) const { return f.count(key) ? std::stoll(f.at(key)) : 0; }
  bool Shared() const { return f.count("shared") != 0; }
};

// The fixtures of tests/data/<dir>/index.txt.
std::vector<TStripFixture> LoadStripIndex(const std::string& dir);
// The fixture's strip bytes; false (with a reason) when a shared image is missing.
bool LoadStripData(const std::string& dir, const TStripFixture& fx, std::vector<uint8_t>& strip, std::string& why);
// True when rows equal the uncompressed twin's rows (the .rows file or the CRC).
bool RowsMatch(const std::string& dir, const TStripFixture& fx, const std::vector<uint8_t>& rows);

std::vector<uint8_t> ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

struct TMinimalTIFF {
  int width = 0, rows = 0, samples = 1, bits = 8;
  int photometric = 1, compression = 1, fillOrder = 1;
  uint32_t t4Options = 0, t6Options = 0;
  std::vector<uint16_t> colormap;  // 3 x 2^bits entries for photometric 3
};
// A little-endian TIFF with one page of one strip.
std::vector<uint8_t> MinimalTIFF(const TMinimalTIFF& t, const std::vector<uint8_t>& strip);
