// CCITT fax codec: the code-level edge cases, round trips through every
// encoder and its decoder in both fill orders, libtiff-written strips (from
// tests/data/ccitt and the shared test images) and libtiff reading ours, and
// damaged strips.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/ieutils.h"
#include "formats/tifccitt.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/strip_fixtures.h"
#include "tests/common/shortstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SchemeName indexes its table with these values, so both lists must keep the same order.
enum TScheme { kMH, kG3, kG3TwoD, kG4 };
const char* SchemeName(TScheme s) {
  static const char* names[] = {"MH", "G3 1D", "G3 2D", "G4"};
  return names[s];
}

// Rows fill whole bytes: 8 pixels take 1 byte, 9 take 2.
int64_t RowBytes(int width) { return (width + 7) / 8; }

// Encodes rows (1 = black) with one encoder; the strip's bytes.
Bytes EncodeStrip(TScheme scheme, const std::vector<Bytes>& rows, int width, int fillOrder,
                  std::atomic<bool>* aborting = nullptr, TStream* into = nullptr) {
  // The bytes gather in mem unless the caller passes a stream of its own; mem then stays empty,
  // and so does the returned strip.
  TMemoryStream mem;
  TStream& out = into ? *into : mem;
  // Codes need not end on a byte boundary, so the unfinished byte travels from one row's call to
  // the next. The MH encoder takes neither variable because each of its rows starts on a new byte.
  int pending = 0;
  uint8_t pendingByte = 0;
  uint8_t* ref = nullptr;
  for (const Bytes& r : rows) {
    switch (scheme) {
      case kMH: CcittEncodeMHLine(r.data(), width, out, fillOrder, aborting); break;
      case kG3: CcittEncodeG3OneDLine(r.data(), width, out, fillOrder, aborting, pending, pendingByte); break;
      case kG3TwoD:
        CcittEncodeG3TwoDLine(r.data(), width, out, fillOrder, aborting, ref, pending, pendingByte);
        break;
      case kG4: CcittEncodeG4Line(r.data(), width, out, fillOrder, aborting, ref, pending, pendingByte); break;
    }
  }
  // A null row closes the strip for the schemes that carry state between rows. Without this call
  // the last partial byte would be lost. MH has nothing left to finish.
  switch (scheme) {
    case kMH: break;
    case kG3: CcittEncodeG3OneDLine(nullptr, width, out, fillOrder, aborting, pending, pendingByte); break;
    case kG3TwoD: CcittEncodeG3TwoDLine(nullptr, width, out, fillOrder, aborting, ref, pending, pendingByte); break;
    case kG4: CcittEncodeG4Line(nullptr, width, out, fillOrder, aborting, ref, pending, pendingByte); break;
  }
  // The closing call must leave no reference row behind; a pointer still set here would be a leak.
  EXPECT_EQ(ref, nullptr);
  const uint8_t* p = static_cast<const uint8_t*>(mem.Memory());
  return Bytes(p, p + mem.Size());
}

// Decodes `rows` rows (1 = white) from an exactly sized copy of the strip.
std::vector<Bytes> DecodeStrip(TScheme scheme, const Bytes& strip, int width, int rows, int fillOrder,
                               bool eolFlag = false) {
  // The heap block ends exactly where the strip does, so a memory checker can catch a read of even
  // one byte too many. An empty strip still gets one byte, but len stays 0.
  std::unique_ptr<uint8_t[]> data(new uint8_t[std::max<size_t>(strip.size(), 1)]);
  if (!strip.empty()) std::memcpy(data.get(), strip.data(), strip.size());
  const int64_t len = int64_t(strip.size());
  std::vector<Bytes> out;
  // Two-dimensional coding describes a row by its differences from the one above, and the first
  // row is measured against an imaginary white one, hence 0xFF. The buffer is rounded up to 32
  // bits: width 33 takes 8 bytes here but 5 in a row.
  std::vector<uint8_t> ref(size_t((width + 31) / 32 * 4), 0xFF);
  // Counts bytes for MH and bits for the other schemes.
  int64_t pos = 0;
  for (int y = 0; y < rows; ++y) {
    Bytes row(size_t(RowBytes(width)), 0);
    switch (scheme) {
      case kMH: {
        // The MH decoder returns how many bytes it used, and damaged data may carry pos past the
        // end. With len 10 and pos 12, at becomes 10 and the decoder is given 0 bytes, so the
        // pointer never leaves the buffer.
        const int64_t at = std::min<int64_t>(pos, len);
        pos += CcittDecodeMHLine(row.data(), data.get() + at, len - at, fillOrder, width);
        break;
      }
      // Unlike the MH decoder, this one takes the whole strip and returns the new absolute bit
      // position, so pos is assigned and not added to.
      case kG3: pos = CcittDecode1DLine(row.data(), data.get(), len, fillOrder, pos, width); break;
      case kG3TwoD:
      case kG4:
        pos = CcittDecode2DLine(row.data(), data.get(), len, scheme == kG3TwoD || eolFlag, fillOrder, pos,
                                ref.data(), width);
        break;
    }
    // Bit positions may overshoot the strip by no more than 7 bits: a 3-byte strip allows up to
    // 31.
    EXPECT_LE(pos, len * 8 + 7);
    out.push_back(row);
  }
  return out;
}

// Pixels past the width are not part of a row.
void MaskTail(Bytes& row, int width) {
  // Width 13 leaves 5 pixels in the last byte, so the mask is 0xF8. A width divisible by 8 must
  // skip this, as a shift by 8 would clear the whole byte.
  if (width % 8) row.back() &= uint8_t(0xFF << (8 - width % 8));
}
// Turns decoded rows (1 = white) into the encoders' form (1 = black). The mask has to come after
// the inversion, which sets zero bits past the width to 1.
Bytes Inverted(Bytes row, int width) {
  for (auto& b : row) b = uint8_t(~b);
  MaskTail(row, width);
  return row;
}

std::vector<Bytes> RandomRows(int width, int rows, uint32_t seed, int kind) {
  // The generator is seeded by the caller, so a failing case gives the same rows on every run.
  std::mt19937 rng(seed);
  std::vector<Bytes> out(size_t(rows), Bytes(size_t(RowBytes(width)), 0));
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) {
      bool black;
      // Alternation gives runs of one pixel, and the solid kinds give a single run across the row,
      // which needs make-up codes from 64 pixels on.
      switch (kind) {
        case 0: black = (x + y) % 2 == 1; break;   // dense alternation
        case 1: black = false; break;              // all white
        case 2: black = true; break;               // all black
        case 3: black = rng() % 2; break;          // noise
        default: black = ((x / 7 + y / 5) % 3 == 0) != ((rng() % 13) == 0);  // shapes with specks
      }
      // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1.
      if (black) out[y][x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    MaskTail(out[y], width);
  }
  return out;
}

// The code stream as a string of '0'/'1' in stream order (fill order 1).
std::string BitString(const Bytes& s) {
  std::string out;
  for (uint8_t b : s)
    for (int i = 7; i >= 0; --i) out += ((b >> i) & 1) ? '1' : '0';
  return out;
}

Bytes RowOf(int width, std::initializer_list<std::pair<int, int>> blackSpans) {
  // Spans are half-open: {0, 3} blackens pixels 0 to 2, which gives 0xE0 at width 8.
  Bytes r(size_t(RowBytes(width)), 0);
  for (auto [from, to] : blackSpans)
    for (int x = from; x < to; ++x) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
  return r;
}

}  // namespace

TEST(CCITT, CodeEdgeCases) {
  // The end-of-line code is eleven zeros and a one.
  const std::string eol = "000000000001";
  struct Case {
    const char* name;
    TScheme scheme;
    int width;
    std::vector<Bytes> rows;
    std::string prefix, suffix;  // the bit string starts and ends so
  };
  // A coded row opens with a white run, so one that starts black begins with the code for white 0.
  // In the third case that is followed by black 3 (10) and white 5 (1100). In G3 2D the bit after
  // an EOL tells how the next row is coded, and 1 means one-dimensionally.
  const std::vector<Case> cases = {
      // White 2600 = extended make-up 2560 (000000011111) + terminating 40 (00101001).
      {"white run of 2600", kMH, 2600, {RowOf(2600, {})}, "00000001111100101001", ""},
      // White 0 (00110101), black 64 = make-up 64 (0000001111) + terminating 0 (0000110111).
      {"black run of 64", kMH, 64, {RowOf(64, {{0, 64}})}, "0011010100000011110000110111", ""},
      {"a row starting black", kMH, 8, {RowOf(8, {{0, 3}})}, "00110101" "10" "1100", ""},
      {"G3 2D strip: EOL, tag 1 ... one EOL", kG3TwoD, 16, {RowOf(16, {{2, 5}}), RowOf(16, {{2, 5}})},
       eol + "1", eol},
      {"G3 1D rows start with EOL", kG3, 16, {RowOf(16, {})}, eol + "101010", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fill order 1 is needed because BitString reads each byte from its top bit down.
    const std::string bits = BitString(EncodeStrip(c.scheme, c.rows, c.width, 1));
    EXPECT_EQ(bits.substr(0, c.prefix.size()), c.prefix);
    if (!c.suffix.empty()) {
      // The strip ends with the suffix and zero padding.
      const size_t end = bits.find_last_of('1') + 1;
      // Stops the test before the subtraction below could wrap around in size_t.
      ASSERT_GE(end, c.suffix.size());
      EXPECT_EQ(bits.substr(end - c.suffix.size(), c.suffix.size()), c.suffix);
      // Eight or more zeros after the last 1 would mean a spare byte beyond the padding.
      EXPECT_LT(bits.size() - end, 8u);
    }
  }
  // A G4 strip ends with EOFB and zero bits to a byte.
  const Bytes g4 = EncodeStrip(kG4, RandomRows(40, 5, 1, 4), 40, 1);
  const std::string bits = BitString(g4);
  const size_t end = bits.find_last_of('1') + 1;
  // EOFB is two EOL codes, 24 bits in all. It ends in a 1, so the last 1 of the strip marks its
  // end.
  EXPECT_EQ(bits.substr(end - 24, 24), eol + eol);
  EXPECT_LT(bits.size() - end, 8u);
  EXPECT_EQ(bits.size() % 8, 0u);
}

TEST(CCITT, FillZerosBeforeEOLAreSkipped) {
  // A G3 row: up to 32 bits of zeros in all, then 1, then white 16 (101010) and padding.
  for (int zeros : {11, 15, 24, 31}) {
    // Eleven zeros make a bare EOL, and the larger counts add fill in front of it. With 31 zeros
    // the EOL ends at bit 32.
    SCOPED_TRACE(zeros);
    const std::string bits = std::string(size_t(zeros), '0') + "1" + "101010" + "0000000";
    Bytes strip((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i] == '1') strip[i >> 3] |= uint8_t(0x80 >> (i & 7));
    Bytes row(2, 0);
    const int64_t pos = CcittDecode1DLine(row.data(), strip.data(), int64_t(strip.size()), 1, 0, 16);
    // The position must stop right after the white code, leaving the padding unread: 11 zeros give
    // 11 + 1 + 6 = 18.
    EXPECT_EQ(pos, zeros + 1 + 6);
    EXPECT_EQ(row, Bytes({0xFF, 0xFF}));
  }
}

TEST(CCITT, RoundTripsThroughEveryEncoder) {
  // The widths sit on and beside byte and 32-bit boundaries; 64 is the first run length that needs
  // a make-up code.
  const int widths[] = {1, 2, 3, 5, 7, 8, 9, 13, 14, 15, 16, 17, 31, 32, 33, 63, 64, 1728, 4961};
  for (TScheme scheme : {kMH, kG3, kG3TwoD, kG4}) {
    for (int fillOrder : {1, 2}) {
      for (int width : widths) {
        for (int kind = 0; kind < 5; ++kind) {
          SCOPED_TRACE(std::string(SchemeName(scheme)) + " fill order " + std::to_string(fillOrder) + " width " +
                       std::to_string(width) + " kind " + std::to_string(kind));
          const int rows = width > 1000 ? 6 : 12;
          const std::vector<Bytes> in = RandomRows(width, rows, uint32_t(width * 7 + kind), kind);
          const Bytes strip = EncodeStrip(scheme, in, width, fillOrder);
          const std::vector<Bytes> out = DecodeStrip(scheme, strip, width, rows, fillOrder);
          // The decoder's polarity is the reverse of the encoder's, so the rows are inverted
          // before they are compared.
          for (int y = 0; y < rows; ++y) ASSERT_EQ(Inverted(out[y], width), in[y]) << "row " << y;
        }
      }
    }
  }
  // Every width from 1 to 64 with random rows.
  for (int width = 1; width <= 64; ++width)
    for (TScheme scheme : {kMH, kG3, kG3TwoD, kG4}) {
      SCOPED_TRACE(std::string(SchemeName(scheme)) + " width " + std::to_string(width));
      const std::vector<Bytes> in = RandomRows(width, 8, uint32_t(width), 3);
      const std::vector<Bytes> out = DecodeStrip(scheme, EncodeStrip(scheme, in, width, 1), width, 8, 1);
      for (int y = 0; y < 8; ++y) ASSERT_EQ(Inverted(out[y], width), in[y]) << "row " << y;
    }
}

namespace {
// Maps the index's TIFF compression number to a scheme. Bit 0 of t4 picks two-dimensional G3, and
// since Int() gives 0 for an absent field, a fixture without t4 counts as one-dimensional.
TScheme SchemeOf(const TStripFixture& fx) {
  if (fx.Int("compression") == 2) return kMH;
  if (fx.Int("compression") == 4) return kG4;
  return (fx.Int("t4") & 1) ? kG3TwoD : kG3;
}
}  // namespace

TEST(CCITT, LibtiffStripsDecode) {
  for (const TStripFixture& fx : LoadStripIndex("ccitt")) {
    SCOPED_TRACE(fx.Name());
    Bytes strip;
    std::string why;
    if (!LoadStripData("ccitt", fx, strip, why)) {
      // A missing image is recorded and the loop moves on, so the remaining fixtures are still
      // decoded.
      lumaris_test::NoteMissing(fx.Name() + ": " + why);
      continue;
    }
    const int width = int(fx.Int("width")), rows = int(fx.Int("rows"));
    const std::vector<Bytes> out =
        DecodeStrip(SchemeOf(fx), strip, width, rows, int(fx.Int("fillorder")), (fx.Int("t6") & 4) != 0);
    // libtiff's uncompressed rows have 0 where the code has white.
    Bytes all;
    for (const Bytes& r : out) {
      const Bytes inv = Inverted(r, width);
      all.insert(all.end(), inv.begin(), inv.end());
    }
    // This check does not end the test, so the loop below can go on to name the first row that
    // differs.
    EXPECT_TRUE(RowsMatch("ccitt", fx, all));
    // Shared fixtures carry only a CRC and a length, so there are no rows to compare one by one.
    if (!fx.Shared()) {
      const Bytes want = ReadWholeFile(TestDataDir() + "/ccitt/" + fx.Name() + ".rows");
      // The second condition stops after the last whole row of the file, so a short .rows file is
      // not read past its end.
      for (int y = 0; y < rows && size_t(y + 1) * RowBytes(width) <= want.size(); ++y) {
        const Bytes w(want.begin() + y * RowBytes(width), want.begin() + (y + 1) * RowBytes(width));
        Bytes masked = w;
        // Inverted clears the bits past the width on our side, so they are cleared here as well.
        MaskTail(masked, width);
        ASSERT_EQ(Inverted(out[y], width), masked) << "first differing row " << y;
      }
    }
  }
}

TEST(CCITT, LibtiffReadsOurStrips) {
  if (!HaveTool("tiffcp") || !HaveTool("tiffcmp")) LUMARIS_MISSING() << "libtiff tools missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // 301 is 37 x 8 + 5, so every row ends in a partly used byte.
  const int width = 301, rows = 40;
  const std::vector<Bytes> in = RandomRows(width, rows, 9, 4);
  Bytes plain;
  for (const Bytes& r : in) plain.insert(plain.end(), r.begin(), r.end());
  for (TScheme scheme : {kMH, kG3, kG3TwoD, kG4}) {
    for (int fillOrder : {1, 2}) {
      SCOPED_TRACE(std::string(SchemeName(scheme)) + " fill order " + std::to_string(fillOrder));
      TMinimalTIFF t;
      t.width = width;
      t.rows = rows;
      t.bits = 1;
      t.photometric = 0;  // WhiteIsZero: the rows' 1 bits are black
      t.fillOrder = fillOrder;
      // TIFF numbers MH as 2, both G3 forms as 3 and G4 as 4. Only bit 0 of the T4 options tells
      // the G3 forms apart.
      t.compression = scheme == kMH ? 2 : scheme == kG4 ? 4 : 3;
      t.t4Options = scheme == kG3TwoD ? 1 : 0;
      const std::string ours = dir.File("ours.tif"), twin = dir.File("twin.tif"), out = dir.File("out.tif");
      ASSERT_TRUE(WriteWholeFile(ours, MinimalTIFF(t, EncodeStrip(scheme, in, width, fillOrder))));
      // The same description now serves the uncompressed twin. Its fill order goes back to 1
      // because the plain rows hold their first pixel in the top bit, while the photometric value
      // stays the same in both files.
      t.compression = 1;
      t.fillOrder = 1;
      ASSERT_TRUE(WriteWholeFile(twin, MinimalTIFF(t, plain)));
      std::string msg;
      EXPECT_EQ(RunTool("tiffcp -c none " + ShellQuote(ours) + " " + ShellQuote(out) + " 2>&1", &msg), 0);
      // The command joins stderr to its output, so a mere warning from tiffcp fails the test even
      // when it exits with 0.
      EXPECT_EQ(msg, "");
      EXPECT_EQ(RunTool("tiffcmp " + ShellQuote(twin) + " " + ShellQuote(out) + " 2>&1", &msg), 0) << msg;
    }
  }
}

TEST(CCITT, EveryPrefixOfARealStripStaysInside) {
  for (const TStripFixture& fx : LoadStripIndex("ccitt")) {
    // Of the shared fixtures only these two are cut; those with their own .strip file all are.
    if (fx.Shared() && fx.Name() != "hopper_g4" && fx.Name() != "compression") continue;
    SCOPED_TRACE(fx.Name());
    Bytes strip;
    std::string why;
    if (!LoadStripData("ccitt", fx, strip, why)) continue;
    const int width = int(fx.Int("width")), rows = int(fx.Int("rows"));
    // Strips above 600 bytes are cut at every seventh length, shorter ones at every length.
    const size_t step = strip.size() > 600 ? 7 : 1;
    for (size_t len = 0; len < strip.size(); len += step) {
      // The decoders return for every row; ASan sees any read past the copy.
      DecodeStrip(SchemeOf(fx), Bytes(strip.begin(), strip.begin() + len), width, rows, int(fx.Int("fillorder")));
    }
  }
}

// There is no right picture for garbage, so nothing is compared. What is tested is the position
// check in DecodeStrip, and that no decoder reads or writes outside its buffers.
TEST(CCITT, GarbageDecodesWithinTheRow) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const int width = 1 + int(rng() % 200);
    Bytes junk(1 + rng() % 300);
    // About one byte in four is forced to zero, and the rest are random.
    for (auto& b : junk) b = uint8_t(rng() % 4 ? rng() : 0);  // zero bytes make EOL-like runs
    for (TScheme scheme : {kMH, kG3, kG3TwoD, kG4}) DecodeStrip(scheme, junk, width, 10, 1 + int(rng() % 2));
  }
}

TEST(CCITT, ShortWriteSetsTheAbortFlag) {
  using ShortStream = TShortWriteStream;
  for (TScheme scheme : {kMH, kG3, kG3TwoD, kG4}) {
    SCOPED_TRACE(SchemeName(scheme));
    ShortStream s(100);
    std::atomic<bool> aborting{false};
    // Noise breaks into very short runs and hardly shrinks, so each scheme has plenty to write;
    // the raw rows alone are 20 x 25 = 500 bytes. The returned strip is empty and is ignored.
    EncodeStrip(scheme, RandomRows(200, 20, 3, 3), 200, 1, &aborting, &s);
    EXPECT_TRUE(aborting.load());
  }
}

TEST(CCITT, InitAndFreeAgain) {
  // The tables are built by the family start-up; building and freeing them
  // again (as a second start-up would) leaves nothing behind and decodes.
  TifCCITTFree();
  TifCCITTInit();
  // The second call runs with the tables already built, so the round trips below cover a repeated
  // start-up as well as one after a free.
  TifCCITTInit();
  // Every scheme still encodes and decodes the rows exactly.
  for (TScheme scheme : {kMH, kG3, kG3TwoD, kG4}) {
    SCOPED_TRACE(SchemeName(scheme));
    const std::vector<Bytes> in = RandomRows(50, 4, 2, 4);
    const std::vector<Bytes> out = DecodeStrip(scheme, EncodeStrip(scheme, in, 50, 1), 50, 4, 1);
    ASSERT_EQ(out.size(), 4u);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(Inverted(out[y], 50), in[y]) << "row " << y;
  }
  // Frees once after the double start-up, then builds the tables again so that tests running later
  // in this process find them.
  TifCCITTFree();
  TifCCITTInit();
}
