// Text encodings: UTF-8 to and from code points, Windows-1252 bytes and
// strings, Latin-1.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/ietextcode.h"

namespace test_textcode {

TEST(TextCode, Utf8Conversion) {
  EXPECT_EQ(IEUtf8ToText("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(IETextToUtf8(U"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Broken sequences, overlong forms and surrogates each become one U+FFFD.
  EXPECT_EQ(IEUtf8ToText("\xC3"), U"\uFFFD");
  EXPECT_EQ(IEUtf8ToText("\xC0\xAF" "b"), U"\uFFFD\uFFFDb");
  EXPECT_EQ(IEUtf8ToText("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(IETextToUtf8(std::u32string(1, char32_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(TextCode, WindowsCodePage) {
  // Every byte maps to a code point that maps back to it; the five undefined
  // bytes stand for the C1 controls of their value.
  for (int b = 1; b < 256; ++b) {
    uint8_t back = 0;
    ASSERT_TRUE(IECharToCp1252(IECp1252ToChar(static_cast<uint8_t>(b)), back)) << b;
    EXPECT_EQ(back, b);
  }
  EXPECT_EQ(IECp1252ToChar(0x80), U'\u20AC');
  EXPECT_EQ(IECp1252ToChar(0x81), U'\u0081');
  uint8_t b = 0;
  EXPECT_FALSE(IECharToCp1252(0, b));
  EXPECT_FALSE(IECharToCp1252(U'\u03A9', b));

  // Whole strings: one byte per character, '?' for what the code page lacks
  // and for each invalid UTF-8 byte.
  const struct {
    std::string utf8, cp1252;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xE2\x82\xAC 5 \xC3\xA9t\xC3\xA9", "\x80 5 \xE9t\xE9"},
      {"\xCE\xA9mega \xF0\x9F\x98\x80", "?mega ?"},
      {"a\xC3" "b\xC0\xAF", "a?b??"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IEUtf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
    if (c.cp1252.find('?') == std::string::npos) {
      EXPECT_EQ(IECp1252ToUtf8(c.cp1252), c.utf8) << c.utf8;
    }
  }
}

TEST(TextCode, Latin1) {
  EXPECT_EQ(IELatin1ToUtf8("caf\xE9 \x80\xFF", 7), "caf\xC3\xA9 \xC2\x80\xC3\xBF");
  EXPECT_EQ(IELatin1ToUtf8("a\0b", 3), std::string("a\0b", 3));
}

}  // namespace test_textcode
