// Helpers of the marker, IPTC and XMP tests: a JPEG segment walker, private
// temporary copies, and the exiv2 command-line tool as an independent reader.
#pragma once
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/base/fileutil.h"
#include "tests/common/testutil.h"

namespace markers_test {

using Bytes = std::vector<uint8_t>;

struct Segment {
  uint8_t type = 0;
  size_t offset = 0;  // of the 0xFF byte
  Bytes payload;      // the bytes after the two length bytes
};

inline Bytes ReadFile(const std::string& path) {
  return ReadFileData(path);
}

inline bool WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

// The segments before the first scan (start of scan included), in file order.
inline std::vector<Segment> JpegSegments(const Bytes& d) {
  std::vector<Segment> out;
  size_t p = 2;
  while (p + 4 <= d.size() && d[p] == 0xFF) {
    const uint8_t m = d[p + 1];
    if (m == 0xFF) { ++p; continue; }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { p += 2; continue; }
    const size_t len = (size_t(d[p + 2]) << 8) | d[p + 3];
    if (len < 2 || p + 2 + len > d.size()) break;
    out.push_back({m, p, Bytes(d.begin() + p + 4, d.begin() + p + 2 + len)});
    if (m == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

inline std::vector<Bytes> PayloadsOf(const Bytes& jpeg, uint8_t type) {
  std::vector<Bytes> r;
  for (auto& s : JpegSegments(jpeg))
    if (s.type == type) r.push_back(s.payload);
  return r;
}

// A copy of jpeg whose segment at index seg has the new payload.
inline Bytes ReplaceSegment(const Bytes& jpeg, const Segment& seg, const uint8_t* data, size_t n) {
  Bytes out(jpeg.begin(), jpeg.begin() + seg.offset);
  out.push_back(0xFF);
  out.push_back(seg.type);
  out.push_back(static_cast<uint8_t>((n + 2) >> 8));
  out.push_back(static_cast<uint8_t>(n + 2));
  out.insert(out.end(), data, data + n);
  out.insert(out.end(), jpeg.begin() + seg.offset + 4 + seg.payload.size(), jpeg.end());
  return out;
}

// A private temporary file holding bytes; removed when the object goes.
class TempCopy {
public:
  explicit TempCopy(const Bytes& b) {
    const int fd = CreatePrivateTempFile("", "markers-test-", &path_);
    if (fd >= 0) {
      ::close(fd);
      if (!WriteFile(path_, b)) path_.clear();
    }
  }
  ~TempCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::string& Path() const { return path_; }

private:
  std::string path_;
};

constexpr const char* kExiv2 = "/usr/bin/exiv2";
inline bool HaveExiv2() { return ::access(kExiv2, X_OK) == 0; }

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Output of exiv2 with the given options on a file; stderr discarded.
inline std::string RunExiv2(const std::string& options, const std::string& path, int* status = nullptr) {
  const std::string cmd = std::string(kExiv2) + " " + options + " " + Quote(path) + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int st = ::pclose(f);
    if (status) *status = st;
  }
  return out;
}

struct IptcRecord {
  int record = 0;
  int dataset = 0;
  Bytes value;
  bool operator==(const IptcRecord&) const = default;
};

inline int IptcRecordNumber(const std::string& group) {
  if (group == "Envelope") return 1;
  if (group == "Application2") return 2;
  if (group == "NewsPhoto") return 3;
  if (group == "PreObjData") return 7;
  if (group == "ObjData") return 8;
  if (group == "PostObjData") return 9;
  return -1;
}

// The IPTC records exiv2 lists, with their stored bytes. exiv2 dumps Short
// values in host order; they are swapped back to the big-endian bytes of the file.
inline std::vector<IptcRecord> Exiv2Iptc(const std::string& path) {
  std::vector<IptcRecord> out;
  std::istringstream in(RunExiv2("-PIxgysh", path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0x", 0) != 0) continue;
    std::istringstream h(line);
    std::string tag, group, type;
    size_t size = 0;
    h >> tag >> group >> type >> size;
    IptcRecord r;
    r.record = IptcRecordNumber(group);
    r.dataset = static_cast<int>(std::stoul(tag, nullptr, 16));
    while (r.value.size() < size && std::getline(in, line)) {
      for (size_t i = 0; i < 16 && r.value.size() < size; ++i) {
        const size_t col = 8 + 3 * i;
        if (col + 2 > line.size()) break;
        r.value.push_back(static_cast<uint8_t>(std::stoul(line.substr(col, 2), nullptr, 16)));
      }
    }
    if (type == "Short")
      for (size_t i = 0; i + 1 < r.value.size(); i += 2) std::swap(r.value[i], r.value[i + 1]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace markers_test
