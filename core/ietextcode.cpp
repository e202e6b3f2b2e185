/*
 * Converts text between UTF-8, code points and two single-byte encodings. IEUtf8ToText does the
 * decoding and IEAppendUTF8 the encoding of UTF-8, and the whole-string functions loop over these
 * and the per-character Windows-1252 mappings. Both directions of that mapping read the same
 * table, so they agree on 0x80..0x9F.
 */
#include "core/ietextcode.h"

namespace {
// Code points of the bytes 0x80..0x9F of Windows-1252; 0 marks the five bytes
// the code page leaves undefined (they stand for the code point of their value).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

void IEAppendUTF8(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string IEUtf8ToText(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    int extra = 0;
    char32_t c = 0, min = 0;
    if (b < 0x80) { out.push_back(b); ++i; continue; }
    // The lead byte's high bits give the number of continuation bytes. min is the smallest code
    // point that needs this length: C0 80 decodes to 0, below 0x80, and is refused as overlong.
    if ((b & 0xE0) == 0xC0) { extra = 1; c = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { extra = 2; c = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { extra = 3; c = b & 0x07; min = 0x10000; }
    else { out.push_back(0xFFFD); ++i; continue; }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // fails here, before p[i + k] is read.
    bool ok = i + static_cast<size_t>(extra) < n;
    for (int k = 1; ok && k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Skips the lead byte alone, so the bytes after it are tried afresh: E2 41 gives U+FFFD,
      // then 'A'.
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

std::string IETextToUtf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) IEAppendUTF8(out, c);
  return out;
}

bool IECharToCp1252(char32_t c, uint8_t& byte) {
  // On false, byte stays unwritten, so callers must check the result; IEUtf8ToCp1252 turns a NUL
  // into '?' this way.
  if (c == 0) return false;
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    byte = static_cast<uint8_t>(c);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    // A 0 in the table stands for the byte's own value: i = 1 gives U+0081, matching
    // IECp1252ToChar.
    const char32_t mapped = kCp1252High[i] ? kCp1252High[i] : static_cast<char32_t>(0x80 + i);
    if (mapped == c) {
      byte = static_cast<uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

char32_t IECp1252ToChar(uint8_t byte) {
  if (byte < 0x80 || byte >= 0xA0) return byte;
  const char16_t c = kCp1252High[byte - 0x80];
  return c ? c : byte;
}

std::string IEUtf8ToCp1252(const std::string& utf8) {
  const std::u32string text = IEUtf8ToText(utf8);
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    uint8_t b = 0;
    if (!IECharToCp1252(c, b)) b = '?';
    out += static_cast<char>(b);
  }
  return out;
}

std::string IECp1252ToUtf8(const std::string& cp1252) {
  std::string out;
  out.reserve(cp1252.size());
  for (char c : cp1252) IEAppendUTF8(out, IECp1252ToChar(static_cast<uint8_t>(c)));
  return out;
}

std::string IELatin1ToUtf8(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  // Where char is signed, 0xE9 without the cast would widen to 0xFFFFFFE9 and be appended as
  // U+FFFD.
  for (size_t i = 0; i < n; ++i) IEAppendUTF8(out, static_cast<unsigned char>(s[i]));
  return out;
}
