// Text encodings at the family's boundaries: UTF-8 (the text of the whole
// program) to and from code points, Windows-1252 (the byte strings stored by
// object and layer streams) and Latin-1 (PNG text chunks, scanner strings).
// Pure functions; every invalid input becomes a replacement, never an error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Appends one code point to UTF-8 text; a surrogate or a value past U+10FFFF
// appends U+FFFD instead, so the text stays valid UTF-8.
void IEAppendUTF8(std::string& out, uint32_t codePoint);

// UTF-8 <-> code points. Invalid UTF-8 bytes each become U+FFFD (overlong
// forms and surrogates included); code points that cannot be encoded become
// U+FFFD.
std::u32string IEUtf8ToText(const std::string& s);
std::string IETextToUtf8(const std::u32string& s);

// Windows-1252: the byte of a code point (false when the code page lacks it;
// code point 0 has none either), and the code point of a byte (the five bytes
// the code page leaves undefined map to the code points of the same value).
bool IECharToCp1252(char32_t c, uint8_t& byte);
char32_t IECp1252ToChar(uint8_t byte);

// Whole strings: UTF-8 to one Windows-1252 byte per character ('?' where the
// code page has none and for each invalid UTF-8 byte), and back.
std::string IEUtf8ToCp1252(const std::string& utf8);
std::string IECp1252ToUtf8(const std::string& cp1252);

// Latin-1 bytes (each byte its own code point) to UTF-8.
std::string IELatin1ToUtf8(const char* s, size_t n);
