// TIFF LZW: the code stream's shape (Clear first, end code last, early width
// change, Clear when the table fills), hand-made streams for KwKwK and damage,
// byte-for-byte round trips at several row lengths, and libtiff both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ieutils.h"
#include "formats/tiflzw.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/strip_fixtures.h"

namespace test_lzw_tiff {

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes data in calls of rowLength bytes, as a writer does row by row.
Bytes Encode(const Bytes& data, size_t rowLength, std::atomic<bool>* aborting = nullptr) {
  TMemoryStream out;
  TIFFLZWCompState* state = nullptr;
  for (size_t at = 0; at < data.size(); at += rowLength)
    TIFFLZWCompress(data.data() + at, int64_t(std::min(rowLength, data.size() - at)), out, state, aborting);
  static const uint8_t none = 0;
  if (!state) TIFFLZWCompress(&none, 0, out, state, aborting);  // an empty strip still gets its codes
  TIFFLZWCompress(nullptr, 0, out, state, aborting);
  EXPECT_EQ(state, nullptr);
  const uint8_t* p = static_cast<const uint8_t*>(out.Memory());
  return Bytes(p, p + out.Size());
}

// Decodes rows of rowLength bytes from an exactly sized copy of the strip (so
// that ASan sees any read past it). ok is false when a row came back null.
struct Decoded {
  Bytes bytes;
  bool ok = true;
  int rows = 0;  // rows returned non-null
};
Decoded Decode(const Bytes& strip, size_t rowLength, size_t rows, int fillOrder = 1) {
  Decoded d;
  auto copy = std::make_unique<uint8_t[]>(std::max<size_t>(strip.size(), 1));
  if (!strip.empty()) std::memcpy(copy.get(), strip.data(), strip.size());
  TIFFLZWDecompState* state = nullptr;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = TIFFLZWDecompress(copy.get(), int64_t(strip.size()), int64_t(rowLength), state, fillOrder);
    if (!row) {
      d.ok = false;
      break;
    }
    d.bytes.insert(d.bytes.end(), row, row + rowLength);
    ++d.rows;
  }
  TIFFLZWDecompress(nullptr, 0, 0, state, fillOrder);
  EXPECT_EQ(state, nullptr);
  return d;
}

// An independent walk over a code stream, tracking the width as a decoder
// does: the codes and the width each was read at.
struct Code {
  int code, width, nextFree;
};
std::vector<Code> WalkCodes(const Bytes& s) {
  std::vector<Code> out;
  int64_t bit = 0;
  int width = 9, next = 258;
  bool afterClear = false;
  while (bit + width <= int64_t(s.size()) * 8) {
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) code = (code << 1) | ((s[bit >> 3] >> (7 - (bit & 7))) & 1);
    out.push_back({code, width, next});
    if (code == 257) break;
    if (code == 256) {
      width = 9;
      next = 258;
      afterClear = true;
      continue;
    }
    if (!afterClear) ++next;
    afterClear = false;
    width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
  }
  return out;
}

// Writes codes most significant bit first at the widths a decoder expects.
class CodeWriter {
public:
  void Put(int code, int width) {
    for (int i = width - 1; i >= 0; --i) {
      if ((bits_ & 7) == 0) bytes.push_back(0);
      if ((code >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits_ & 7));
      ++bits_;
    }
  }
  Bytes bytes;

private:
  int64_t bits_ = 0;
};

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Photo-like rows: the RGB fixture's rows repeated to the size asked.
Bytes ImageRows(size_t n) {
  const Bytes rows = ReadWholeFile(TestDataDir() + "/tifflzw/rgb.rows");
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = rows.empty() ? uint8_t(i / 7) : rows[i % rows.size()];
  return out;
}

// A stream that takes only its first `room` bytes.
class ShortStream : public TStream {
public:
  explicit ShortStream(int64_t room) : room_(room) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, room_ - pos_));
    pos_ += n;
    return n;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    pos_ = origin == soBeginning ? offset : pos_ + offset;
    return pos_;
  }

private:
  int64_t room_, pos_ = 0;
};

}  // namespace

TEST(TIFFLZW, CodeStreamShape) {
  // Random bytes fill the table quickly: Clear first, Clear again with the
  // next free code at 4,094, the end code last, 10 bits once 511 is next.
  const Bytes data = RandomBytes(200000, 1);
  const Bytes strip = Encode(data, 4096);
  const std::vector<Code> codes = WalkCodes(strip);
  ASSERT_GT(codes.size(), 10u);
  EXPECT_EQ(codes.front().code, 256);
  EXPECT_EQ(codes.back().code, 257);
  int clears = 0;
  bool saw10 = false;
  for (size_t i = 1; i < codes.size(); ++i) {
    if (codes[i].code == 256) {
      ++clears;
      EXPECT_EQ(codes[i].nextFree, 4094) << "code " << i;
      ASSERT_LT(i + 1, codes.size());
      EXPECT_EQ(codes[i + 1].width, 9);
    }
    if (codes[i].width == 10 && !saw10) {
      saw10 = true;
      EXPECT_EQ(codes[i].nextFree, 511);
    }
  }
  EXPECT_GT(clears, 2);
  EXPECT_TRUE(saw10);
  const Decoded d = Decode(strip, data.size(), 1);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, data);
}

TEST(TIFFLZW, HandMadeStreams) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> codes;  // code, width
    size_t rowLength, rows;
    bool ok;          // every row returned
    std::string out;  // the bytes of the rows returned
  };
  // 253 literals after a Clear bring the next free code to 511: the 255th code is 10 bits wide.
  std::vector<std::pair<int, int>> widen = {{256, 9}};
  std::string widenOut;
  for (int i = 0; i < 254; ++i) {
    widen.push_back({'a' + i % 3, 9});
    widenOut += char('a' + i % 3);
  }
  widen.push_back({'z', 10});
  widen.push_back({257, 10});
  widenOut += 'z';
  // No Clear before a full table: 3,838 codes fill entries 258-4095, one more overflows.
  std::vector<std::pair<int, int>> overflow = {{256, 9}};
  int next = 258;
  for (int i = 0; i < 3840; ++i) {
    const int w = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
    overflow.push_back({'q', w});
    if (i > 0) ++next;
  }
  const std::vector<Case> cases = {
      {"KwKwK", {{256, 9}, {'a', 9}, {258, 9}, {257, 9}}, 3, 1, true, "aaa"},
      // "a" "b" "ab" "aba": rows of 3 split the strings; the third row runs out after "a".
      {"row ends inside a string", {{256, 9}, {'a', 9}, {'b', 9}, {258, 9}, {260, 9}, {257, 9}}, 3, 3, false,
       "ababab"},
      {"width grows at 511", widen, widenOut.size(), 1, true, widenOut},
      {"Clear twice", {{256, 9}, {256, 9}, {'a', 9}, {'b', 9}, {257, 9}}, 2, 1, true, "ab"},
      {"no leading Clear", {{'x', 9}, {'y', 9}, {258, 9}, {257, 9}}, 4, 1, true, "xyxy"},
      {"first code 258", {{258, 9}, {'a', 9}}, 2, 1, false, ""},
      {"past the table after Clear", {{256, 9}, {300, 9}}, 2, 1, false, ""},
      {"4,097th entry", overflow, 5000, 1, false, ""},
      {"too large code ends the row quietly", {{256, 9}, {'a', 9}, {'b', 9}, {400, 9}, {'c', 9}, {257, 9}}, 4, 2,
       false, std::string("ab\0\0", 4)},
      {"data end inside the first row", {{256, 9}, {'a', 9}}, 4, 1, false, ""},
      {"no end code after a full last row", {{256, 9}, {'a', 9}, {'b', 9}}, 2, 1, true, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeWriter w;
    for (auto [code, width] : c.codes) w.Put(code, width);
    const Decoded d = Decode(w.bytes, c.rowLength, c.rows);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), c.out);
  }
}

TEST(TIFFLZW, ShortDataZeroFillsTheRow) {
  // The data end after "ab" of a 6-byte row: null, and the row would be a b 0 0 0 0.
  CodeWriter w;
  w.Put(256, 9);
  w.Put('a', 9);
  w.Put('b', 9);
  TIFFLZWDecompState* state = nullptr;
  Bytes strip = w.bytes;
  EXPECT_EQ(TIFFLZWDecompress(strip.data(), int64_t(strip.size()), 6, state, 1), nullptr);
  // A later call of the same strip fails too, and freeing works after a failure.
  EXPECT_EQ(TIFFLZWDecompress(strip.data(), int64_t(strip.size()), 6, state, 1), nullptr);
  TIFFLZWDecompress(nullptr, 0, 0, state, 1);
  EXPECT_EQ(state, nullptr);
}

TEST(TIFFLZW, RoundTripsByteForByte) {
  const size_t n = 1 << 20;
  const struct {
    const char* name;
    Bytes data;
  } inputs[] = {{"random", RandomBytes(n, 7)}, {"one value", Bytes(n, 0x5a)}, {"image rows", ImageRows(n)}};
  for (const auto& in : inputs) {
    for (size_t rowLength : {size_t(1), size_t(3), size_t(4096), n}) {
      SCOPED_TRACE(std::string(in.name) + " rows of " + std::to_string(rowLength));
      const Bytes data(in.data.begin(), in.data.end() - n % rowLength);  // whole rows
      const Bytes strip = Encode(data, rowLength);
      const Decoded d = Decode(strip, rowLength, data.size() / rowLength);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.bytes.size(), data.size());
      EXPECT_TRUE(d.bytes == data);
    }
  }
}

// Random bytes fill the code table every 4 KB or so: 24 MB clear it about
// 5,800 times, past the point where the encoder's table generations wrap.
TEST(TIFFLZW, ALongStripOfNoiseRoundTrips) {
  const Bytes data = RandomBytes(24u << 20, 11);
  const size_t rowLength = 24u << 10;
  const Bytes strip = Encode(data, rowLength);
  const Decoded d = Decode(strip, rowLength, data.size() / rowLength);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.bytes == data);
}

TEST(TIFFLZW, FillOrder2ReadsBitReversedBytes) {
  const Bytes data = ImageRows(100000);
  Bytes strip = Encode(data, 1000);
  for (auto& b : strip) b = IEReverseBitsTable[b];
  const Decoded d = Decode(strip, 1000, 100, 2);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.bytes == data);
}

TEST(TIFFLZW, EmptyStripAndOneByte) {
  for (size_t n : {size_t(0), size_t(1)}) {
    const Bytes data(n, 9);
    const Bytes strip = Encode(data, 1);
    const std::vector<Code> codes = WalkCodes(strip);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front().code, 256);
    EXPECT_EQ(codes.back().code, 257);
    EXPECT_EQ(codes.size(), n + 2);
  }
}

TEST(TIFFLZW, EveryPrefixOfARealStripStaysInside) {
  const Bytes strip = ReadWholeFile(TestDataDir() + "/tifflzw/rgb.strip");
  ASSERT_FALSE(strip.empty());
  const Bytes rows = ReadWholeFile(TestDataDir() + "/tifflzw/rgb.rows");
  for (size_t len = 0; len < strip.size(); len += (len < 64 ? 1 : 37)) {
    const Decoded d = Decode(Bytes(strip.begin(), strip.begin() + len), 210, 46);
    EXPECT_FALSE(d.ok);
    // The rows returned are the strip's own rows.
    EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), rows.begin())) << len;
  }
}

TEST(TIFFLZW, ShortWriteSetsTheAbortFlag) {
  const Bytes data = RandomBytes(20000, 3);
  ShortStream out(100);
  std::atomic<bool> aborting{false};
  TIFFLZWCompState* state = nullptr;
  TIFFLZWCompress(data.data(), int64_t(data.size()), out, state, &aborting);
  TIFFLZWCompress(nullptr, 0, out, state, &aborting);
  EXPECT_TRUE(aborting.load());
  EXPECT_EQ(state, nullptr);
}

TEST(TIFFLZW, LibtiffStripsDecode) {
  for (const TStripFixture& fx : LoadStripIndex("tifflzw")) {
    SCOPED_TRACE(fx.Name());
    Bytes strip;
    std::string why;
    if (!LoadStripData("tifflzw", fx, strip, why)) {
      lumaris_test::NoteMissing(fx.Name() + ": " + why);
      continue;
    }
    const Decoded d = Decode(strip, size_t(fx.Int("rowlength")), size_t(fx.Int("rows")), int(fx.Int("fillorder")));
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(RowsMatch("tifflzw", fx, d.bytes));
  }
}

TEST(TIFFLZW, LibtiffReadsOurStrips) {
  if (!HaveTool("tiffcp") || !HaveTool("tiffcmp")) LUMARIS_MISSING() << "libtiff tools missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Bytes rgb = ReadWholeFile(TestDataDir() + "/tifflzw/rgb.rows");
  ASSERT_EQ(rgb.size(), 70u * 46 * 3);
  const struct {
    const char* name;
    int width, rows, samples;
    Bytes data;
  } cases[] = {{"rgb", 70, 46, 3, rgb}, {"random", 300, 200, 1, RandomBytes(60000, 5)},
               {"flat", 2000, 1000, 1, Bytes(2000000, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rowLength = size_t(c.width) * c.samples;
    TMinimalTIFF t;
    t.width = c.width;
    t.rows = c.rows;
    t.samples = c.samples;
    t.photometric = c.samples == 3 ? 2 : 1;
    t.compression = 5;
    const std::string ours = dir.File(std::string(c.name) + "-lzw.tif"),
                      twin = dir.File(std::string(c.name) + "-none.tif"),
                      plain = dir.File(std::string(c.name) + "-plain.tif");
    ASSERT_TRUE(WriteWholeFile(ours, MinimalTIFF(t, Encode(c.data, rowLength))));
    t.compression = 1;
    ASSERT_TRUE(WriteWholeFile(twin, MinimalTIFF(t, c.data)));
    std::string out;
    EXPECT_EQ(RunTool("tiffcp -c none " + ShellQuote(ours) + " " + ShellQuote(plain) + " 2>&1", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(RunTool("tiffcmp " + ShellQuote(twin) + " " + ShellQuote(plain) + " 2>&1", &out), 0) << out;
  }
}

}  // namespace test_lzw_tiff
