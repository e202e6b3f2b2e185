// Formatted-text data: the stored format record, the counted format table, a
// memo made consistent, the clipboard block and its parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "views/ietextformat.h"

namespace {

uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

TIETextFormat Fmt(const char* name, int32_t height, uint8_t style, TColor color = clBlack) {
  TIETextFormat f;
  f.FontName = name;
  f.Height = height;
  f.Style = style;
  f.Color = color;
  return f;
}

// a, b, line feed, c: a and b share a bold format, line feed and c a second one.
TIETextMemo FourChars() {
  TIETextMemo m;
  m.Text = U"ab\nc";
  TIETextFormat bold = Fmt("DejaVu Sans", -13, 1, 0x123456);
  bold.BackColor = 0x00ABCDEF;
  bold.BrushStyle = 1;
  bold.Alignment = ietaCenter;
  const TIETextFormat plain = Fmt("DejaVu Sans Mono", 20, 2 | 4);
  for (char32_t c : m.Text) m.FormatIndexes.push_back(m.Formats.Register(c == U'a' || c == U'b' ? bold : plain));
  return m;
}

TEST(TextFormat, StoredRecordLayoutAndRoundTrip) {
  const TIETextMemo m = FourChars();
  std::vector<uint8_t> block;
  ASSERT_TRUE(IEBuildTextMemoBlock(m, 0, 4, TIETextFormat(), block));
  ASSERT_EQ(block.size(), 1125u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "ab\nc");
  EXPECT_EQ(block[4], 0);
  // The first record at 5: count, name, height +260, style +264, colours +268/+272.
  const size_t r = 5;
  EXPECT_EQ(LE32(block, r), 2u);  // the count as held: two characters use it
  EXPECT_EQ(block[r + 4], 11);
  EXPECT_EQ(std::string(block.begin() + r + 5, block.begin() + r + 16), "DejaVu Sans");
  EXPECT_EQ(block[r + 16], 0);
  EXPECT_EQ(static_cast<int32_t>(LE32(block, r + 260)), -13);
  EXPECT_EQ(block[r + 264], 1);
  EXPECT_EQ(LE32(block, r + 268), 0x123456u);
  EXPECT_EQ(LE32(block, r + 272), 0xABCDEFu);
  EXPECT_EQ(block[r + 276], 1);
  EXPECT_EQ(block[r + 277], ietaCenter);
  // The fourth record is c's.
  EXPECT_EQ(static_cast<int32_t>(LE32(block, r + 3 * 280 + 260)), 20);

  std::u32string chars;
  std::vector<TIETextFormat> formats;
  ASSERT_TRUE(IEParseTextMemoBlock(block.data(), block.size(), chars, formats));
  EXPECT_EQ(chars, m.Text);
  ASSERT_EQ(formats.size(), 4u);
  for (size_t k = 0; k < 4; ++k)
    EXPECT_TRUE(formats[k].SameFormat(m.Formats[static_cast<size_t>(m.FormatIndexes[k])])) << k;

  // A part of the text: "b\nc" only.
  ASSERT_TRUE(IEBuildTextMemoBlock(m, 1, 4, TIETextFormat(), block));
  EXPECT_EQ(block.size(), 3u * 281 + 1);
}

TEST(TextFormat, WindowsCodePageDecidesTheBlock) {
  TIETextMemo m;
  m.Text = U"x\u20AC\u00E9";  // x, euro sign (0x80), e acute (0xE9)
  IENormalizeTextMemo(m, TIETextFormat());
  std::vector<uint8_t> block;
  ASSERT_TRUE(IEBuildTextMemoBlock(m, 0, 3, TIETextFormat(), block));
  EXPECT_EQ(block[0], 'x');
  EXPECT_EQ(block[1], 0x80);
  EXPECT_EQ(block[2], 0xE9);
  std::u32string chars;
  std::vector<TIETextFormat> formats;
  ASSERT_TRUE(IEParseTextMemoBlock(block.data(), block.size(), chars, formats));
  EXPECT_EQ(chars, m.Text);

  // Omega has no byte in the code page: no block at all.
  m.Text = U"a\u03A9";
  IENormalizeTextMemo(m, TIETextFormat());
  EXPECT_FALSE(IEBuildTextMemoBlock(m, 0, 2, TIETextFormat(), block));
  EXPECT_TRUE(block.empty());
  EXPECT_FALSE(IEBuildTextMemoBlock(m, 1, 1, TIETextFormat(), block));  // empty range
  EXPECT_FALSE(IEBuildTextMemoBlock(m, 0, 3, TIETextFormat(), block));  // beyond the text
}

// Each malformed block pastes nothing from the block; each odd record is made safe.
TEST(TextFormat, MalformedBlocks) {
  std::vector<uint8_t> good;
  {
    TIETextMemo m = FourChars();
    ASSERT_TRUE(IEBuildTextMemoBlock(m, 0, 2, TIETextFormat(), good));  // "ab", 563 bytes
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> shortBlock(good.begin(), good.end() - 1);
  std::vector<uint8_t> longBlock = good;
  longBlock.push_back(7);
  std::vector<uint8_t> noZero(good.size(), 'z');
  std::vector<uint8_t> zeroAtStart = good;
  zeroAtStart[0] = 0;
  std::vector<uint8_t> zeroEarly = good;
  zeroEarly[1] = 0;
  const Case rejected[] = {{"empty", {}},       {"short", shortBlock},        {"long", longBlock},
                           {"no zero", noZero}, {"zero at 0", zeroAtStart},   {"zero at 1", zeroEarly}};
  for (const Case& c : rejected) {
    std::u32string chars = U"keep";
    std::vector<TIETextFormat> formats(1);
    EXPECT_FALSE(IEParseTextMemoBlock(c.bytes.data(), c.bytes.size(), chars, formats)) << c.what;
    EXPECT_TRUE(chars.empty() && formats.empty()) << c.what;
  }
  // A lone zero byte is a valid block of no characters.
  const uint8_t lone = 0;
  std::u32string chars;
  std::vector<TIETextFormat> formats;
  EXPECT_TRUE(IEParseTextMemoBlock(&lone, 1, chars, formats));
  EXPECT_TRUE(chars.empty());

  struct Field {
    const char* what;
    size_t offset;
    uint32_t value;
    int width;  // 1 or 4 bytes
    int32_t height;
    uint8_t style, brush, align;
    int32_t count;
  };
  const Field fields[] = {
      {"brush 9", 276, 9, 1, -13, 1, 0, ietaCenter, 2},
      {"brush 7 kept", 276, 7, 1, -13, 1, 7, ietaCenter, 2},
      {"alignment 7", 277, 7, 1, -13, 1, 1, 0, 2},
      {"style 0xFF", 264, 0xFF, 1, -13, 0x0F, 1, ietaCenter, 2},
      {"height 2^31-1", 260, 0x7FFFFFFF, 4, kIETextMaxFontHeight, 1, 1, ietaCenter, 2},
      {"height -2^31", 260, 0x80000000, 4, -kIETextMaxFontHeight, 1, 1, ietaCenter, 2},
      {"height 0", 260, 0, 4, 1, 1, 1, ietaCenter, 2},
      {"negative count", 0, 0xFFFFFFFF, 4, -13, 1, 1, ietaCenter, 0},
  };
  for (const Field& f : fields) {
    std::vector<uint8_t> b = good;
    const size_t at = 3 + f.offset;  // the first record of a two-character block
    if (f.width == 1) b[at] = static_cast<uint8_t>(f.value);
    else PutLE32(b, at, f.value);
    ASSERT_TRUE(IEParseTextMemoBlock(b.data(), b.size(), chars, formats)) << f.what;
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0].Height, f.height) << f.what;
    EXPECT_EQ(formats[0].Style, f.style) << f.what;
    EXPECT_EQ(formats[0].BrushStyle, f.brush) << f.what;
    EXPECT_EQ(formats[0].Alignment, f.align) << f.what;
    EXPECT_EQ(formats[0].RefCount, f.count) << f.what;
  }
  // A name whose length byte runs past its zero ends at the zero.
  std::vector<uint8_t> b = good;
  b[3 + 4] = 255;
  ASSERT_TRUE(IEParseTextMemoBlock(b.data(), b.size(), chars, formats));
  EXPECT_EQ(formats[0].FontName, "DejaVu Sans");
}

TEST(TextFormat, SharedCountedRecords) {
  TIETextFormats t;
  const TIETextFormat a = Fmt("DejaVu Sans", -12, 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t.Register(a), 0);
  ASSERT_EQ(t.Count(), 1u);
  EXPECT_EQ(t[0].RefCount, 100);

  // Equality ignores the count and sees every other field.
  TIETextFormat other = a;
  other.RefCount = 55;
  EXPECT_TRUE(other.SameFormat(a));
  other.Alignment = ietaJustify;
  EXPECT_FALSE(other.SameFormat(a));
  EXPECT_EQ(t.Register(other), 1);
  EXPECT_EQ(t[1].RefCount, 1);  // registered as a copy counted from 0
  EXPECT_EQ(t.Register(Fmt("DejaVu Sans", -12, 2)), 2);

  t.Release(1);
  t.Release(1);  // not below 0
  t.Release(7);  // out of range: ignored
  EXPECT_EQ(t[1].RefCount, 0);
  const std::vector<int32_t> map = t.Compact();
  EXPECT_EQ(map, (std::vector<int32_t>{0, -1, 1}));
  ASSERT_EQ(t.Count(), 2u);
  EXPECT_EQ(t[1].Style, 2);
}

TEST(TextFormat, NormalizedMemo) {
  const TIETextFormat fallback = Fmt("DejaVu Serif", -10, 0);
  struct Case {
    const char* what;
    std::u32string text;
    std::vector<int32_t> indexes;
    int formats;  // records handed in (each a different height)
    std::vector<int32_t> wantIndexes;
    std::vector<int32_t> wantCounts;
  };
  const Case cases[] = {
      {"no indexes", U"abc", {}, 1, {0, 0, 0}, {3}},
      {"no formats", U"ab", {}, 0, {0, 0}, {2}},
      {"index out of range", U"abc", {0, 5, -1}, 2, {0, 2, 2}, {1, 0, 2}},
      {"too many indexes", U"a", {1, 0, 0}, 2, {1}, {0, 1}},
      {"empty text", U"", {3}, 1, {}, {0}},
  };
  for (const Case& c : cases) {
    TIETextMemo m;
    m.Text = c.text;
    m.FormatIndexes = c.indexes;
    for (int i = 0; i < c.formats; ++i) {
      TIETextFormat f = Fmt("DejaVu Sans", -20 - i, 0);
      f.RefCount = 99;  // wrong counts are recounted
      m.Formats.Append(f);
    }
    IENormalizeTextMemo(m, fallback);
    EXPECT_EQ(m.FormatIndexes, c.wantIndexes) << c.what;
    ASSERT_EQ(m.Formats.Count(), c.wantCounts.size()) << c.what;
    for (size_t i = 0; i < c.wantCounts.size(); ++i) EXPECT_EQ(m.Formats[i].RefCount, c.wantCounts[i]) << c.what;
  }
}

TEST(TextFormat, ShortcutsAreProcessWide) {
  const TIETextShortcuts saved = IEGetTextShortcuts();
  EXPECT_EQ(saved.Bold, iescCtrl | 'B');
  TIETextShortcuts s = saved;
  s.Bold = iescCtrl | iescShift | 'B';
  IESetTextShortcuts(s);
  EXPECT_EQ(IEGetTextShortcuts().Bold, iescCtrl | iescShift | 'B');
  IESetTextShortcuts(saved);
}

}  // namespace
