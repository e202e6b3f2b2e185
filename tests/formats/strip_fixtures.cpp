/*
 * Reads coded image strips together with the decoded rows expected from them, and wraps a strip in
 * a small TIFF file. LoadStripIndex turns each index line into a field map; LoadStripData and
 * RowsMatch then take the same directory and fixture, and the shared field picks their source:
 * files named after the fixture, or a byte range of a shared image with a CRC and length for its
 * rows. MinimalTIFF does not use the index: it works out every offset first, then fills one
 * buffer.
 */
#include "tests/formats/strip_fixtures.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <zlib.h>

#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  return ReadFileData(path);
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<TStripFixture> LoadStripIndex(const std::string& dir) {
  std::vector<TStripFixture> out;
  std::ifstream in(TestDataDir() + "/" + dir + "/index.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    TStripFixture fx;
    // Fields are split at white space, so a value cannot hold a space. The first '=' ends the key,
    // and a later one stays in the value.
    while (words >> w) {
      const size_t eq = w.find('=');
      if (eq != std::string::npos) fx.f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    // Blank lines and lines without a name are dropped here, because Name() would throw on them.
    if (fx.f.count("name")) out.push_back(fx);
  }
  return out;
}

bool LoadStripData(const std::string& dir, const TStripFixture& fx, std::vector<uint8_t>& strip, std::string& why) {
  if (!fx.Shared()) {
    strip = ReadWholeFile(TestDataDir() + "/" + dir + "/" + fx.Name() + ".strip");
    return !strip.empty();
  }
  // shared=<path under the shared test images>:<offset>:<count>
  const std::string& s = fx.f.at("shared");
  // Searching from the right lets the path itself hold colons. In "a/b.tif:8:100" b is 9 and a is
  // 7, so offset is 8 and count 100.
  const size_t b = s.rfind(':'), a = s.rfind(':', b - 1);
  const std::string path = TestImagesDir() + "/" + s.substr(0, a);
  const int64_t offset = std::stoll(s.substr(a + 1, b - a - 1)), count = std::stoll(s.substr(b + 1));
  const std::vector<uint8_t> file = ReadWholeFile(path);
  if (file.size() < size_t(offset + count)) {
    why = "missing " + path;
    return false;
  }
  strip.assign(file.begin() + offset, file.begin() + offset + count);
  return true;
}

bool RowsMatch(const std::string& dir, const TStripFixture& fx, const std::vector<uint8_t>& rows) {
  if (!fx.Shared()) return rows == ReadWholeFile(TestDataDir() + "/" + dir + "/" + fx.Name() + ".rows");
  const std::string& c = fx.f.at("crc");
  // The crc field is a hexadecimal CRC, a colon and the decimal byte count of the rows.
  const uint32_t crc = static_cast<uint32_t>(std::stoul(c.substr(0, c.find(':')), nullptr, 16));
  const size_t len = std::stoull(c.substr(c.find(':') + 1));
  return rows.size() == len && crc32(0, rows.data(), static_cast<uInt>(rows.size())) == crc;
}

namespace {
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
}  // namespace

std::vector<uint8_t> MinimalTIFF(const TMinimalTIFF& t, const std::vector<uint8_t>& strip) {
  struct Tag {
    uint16_t id, type;
    uint32_t count, value;
  };
  // Entries stand in ascending tag order, as TIFF requires, and the optional ones below keep it.
  // Type 3 is a 16-bit value, type 4 a 32-bit one.
  std::vector<Tag> tags = {{256, 4, 1, uint32_t(t.width)},
                           {257, 4, 1, uint32_t(t.rows)},
                           {258, 3, 1, uint32_t(t.bits)},
                           {259, 3, 1, uint32_t(t.compression)},
                           {262, 3, 1, uint32_t(t.photometric)},
                           {266, 3, 1, uint32_t(t.fillOrder)},
                           {273, 4, 1, 0},
                           {277, 3, 1, uint32_t(t.samples)},
                           {278, 4, 1, uint32_t(t.rows)},
                           {279, 4, 1, uint32_t(strip.size())}};
  if (t.compression == 3) tags.push_back({292, 4, 1, t.t4Options});
  if (t.compression == 4) tags.push_back({293, 4, 1, t.t6Options});
  if (!t.colormap.empty()) tags.push_back({320, 3, uint32_t(t.colormap.size()), 0});
  // Ten tags without a colour map give 2 + 120 + 4 = 126 bytes, so the strip starts at 134.
  const size_t ifdAt = 8, ifdSize = 2 + tags.size() * 12 + 4;
  const size_t mapAt = ifdAt + ifdSize, stripAt = mapAt + t.colormap.size() * 2;
  // The zero fill also supplies the next-directory offset, where 0 means there is no second page.
  std::vector<uint8_t> out(stripAt + strip.size(), 0);
  out[0] = out[1] = 'I';
  Put16(out, 2, 42);
  Put32(out, 4, uint32_t(ifdAt));
  Put16(out, ifdAt, uint16_t(tags.size()));
  for (size_t i = 0; i < tags.size(); ++i) {
    Tag g = tags[i];
    if (g.id == 273) g.value = uint32_t(stripAt);
    if (g.id == 320) g.value = uint32_t(mapAt);
    const size_t at = ifdAt + 2 + i * 12;
    Put16(out, at, g.id);
    Put16(out, at + 2, g.type);
    Put32(out, at + 4, g.count);
    if (g.type == 3 && g.count == 1)
      Put16(out, at + 8, uint16_t(g.value));
    else
      Put32(out, at + 8, g.value);
  }
  for (size_t i = 0; i < t.colormap.size(); ++i) Put16(out, mapAt + 2 * i, t.colormap[i]);
  std::copy(strip.begin(), strip.end(), out.begin() + stripAt);
  return out;
}
