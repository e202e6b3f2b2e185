// Builds small TIFF files by hand, in either byte order, for what the
// oracle tools do not write: odd types, hostile counts, broken chains.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TiffBuilder {
public:
  explicit TiffBuilder(bool intel) : intel_(intel) {
    buf_ = intel ? std::string("II") : std::string("MM");
    Put16(42);
    Put32(0);  // first IFD, patched by Build
  }

  // Appends raw bytes (pixel data and the like) and returns their offset.
  uint32_t Blob(const std::string& bytes) {
    if (buf_.size() & 1) buf_.push_back('\0');
    const uint32_t at = static_cast<uint32_t>(buf_.size());
    buf_ += bytes;
    return at;
  }

  // Starts a new IFD; fields go to the last one started.
  TiffBuilder& Ifd() {
    ifds_.emplace_back();
    return *this;
  }
  // A field of any type whose values are given as numbers (each written in
  // the type's element size; RATIONAL values as numerator, denominator pairs).
  TiffBuilder& Field(uint16_t tag, uint16_t type, const std::vector<uint64_t>& values, int64_t count = -1) {
    const int size = ElemSize(type);
    const int per = (type == 5 || type == 10) ? 2 : 1;
    std::string data;
    for (uint64_t v : values) data += Encode(v, (type == 5 || type == 10) ? 4 : size);
    Drop(tag);
    ifds_.back().push_back({tag, type, count >= 0 ? uint32_t(count) : uint32_t(values.size() / per), data, false, 0});
    return *this;
  }
  TiffBuilder& Short(uint16_t tag, const std::vector<uint64_t>& v) { return Field(tag, 3, v); }
  TiffBuilder& Long(uint16_t tag, const std::vector<uint64_t>& v) { return Field(tag, 4, v); }
  TiffBuilder& Byte(uint16_t tag, const std::vector<uint64_t>& v) { return Field(tag, 1, v); }
  TiffBuilder& Ascii(uint16_t tag, const std::string& s) { return Bytes(tag, 2, s); }
  // A field whose data are the given bytes as they stand.
  TiffBuilder& Bytes(uint16_t tag, uint16_t type, const std::string& bytes, int64_t count = -1) {
    const int size = ElemSize(type);
    Drop(tag);
    ifds_.back().push_back(
        {tag, type, count >= 0 ? uint32_t(count) : uint32_t(bytes.size() / size), bytes, false, 0});
    return *this;
  }
  // A field whose value field holds Raw as given (an offset or junk), with no data.
  TiffBuilder& RawEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t raw) {
    Drop(tag);
    ifds_.back().push_back({tag, type, count, std::string(), true, raw});
    return *this;
  }

  // Lays out every IFD after the data written so far, each chained to the next.
  // next(i) may redirect IFD i's next offset (for loops): -1 keeps the chain.
  std::string Build(const std::vector<int64_t>& nextOverride = {}) {
    std::vector<uint32_t> at(ifds_.size());
    std::vector<size_t> nextPos(ifds_.size());
    for (size_t i = 0; i < ifds_.size(); ++i) {
      auto& fields = ifds_[i];
      std::vector<uint32_t> valueField(fields.size());
      for (size_t k = 0; k < fields.size(); ++k) {
        const auto& f = fields[k];
        if (f.raw) {
          valueField[k] = f.rawValue;
        } else if (f.data.size() > 4) {
          valueField[k] = Blob(f.data);
        }
      }
      if (buf_.size() & 1) buf_.push_back('\0');
      at[i] = static_cast<uint32_t>(buf_.size());
      Put16(static_cast<uint16_t>(fields.size()));
      for (size_t k = 0; k < fields.size(); ++k) {
        const auto& f = fields[k];
        Put16(f.tag);
        Put16(f.type);
        Put32(f.count);
        if (!f.raw && f.data.size() <= 4) {
          std::string v = f.data;
          v.resize(4, '\0');
          buf_ += v;
        } else {
          Put32(valueField[k]);
        }
      }
      nextPos[i] = buf_.size();
      Put32(0);
    }
    if (!ifds_.empty()) Patch32(4, at[0]);
    for (size_t i = 0; i < ifds_.size(); ++i) {
      int64_t next = i + 1 < ifds_.size() ? at[i + 1] : 0;
      if (i < nextOverride.size() && nextOverride[i] >= 0) next = at[size_t(nextOverride[i])];
      Patch32(nextPos[i], static_cast<uint32_t>(next));
    }
    return buf_;
  }

  // Offset of the IFD i once built (IFDs follow in order).
  std::string Encode(uint64_t v, int size) const {
    std::string s(size, '\0');
    for (int i = 0; i < size; ++i) {
      const int shift = intel_ ? 8 * i : 8 * (size - 1 - i);
      s[i] = static_cast<char>((v >> shift) & 0xFF);
    }
    return s;
  }

private:
  struct F {
    uint16_t tag, type;
    uint32_t count;
    std::string data;
    bool raw;
    uint32_t rawValue;
  };
  // A field given again replaces the earlier one.
  void Drop(uint16_t tag) {
    auto& f = ifds_.back();
    for (size_t i = 0; i < f.size(); ++i)
      if (f[i].tag == tag) {
        f.erase(f.begin() + long(i));
        return;
      }
  }
  static int ElemSize(uint16_t type) {
    static const int sizes[14] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type <= 13 ? sizes[type] : 1;
  }
  void Put16(uint16_t v) { buf_ += Encode(v, 2); }
  void Put32(uint32_t v) { buf_ += Encode(v, 4); }
  void Patch32(size_t pos, uint32_t v) { buf_.replace(pos, 4, Encode(v, 4)); }

  bool intel_;
  std::string buf_;
  std::vector<std::vector<F>> ifds_;
};
