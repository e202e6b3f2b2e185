/*
 * Converts GUIDs, numbers and strings to and from text, and adds small helpers for sorting, file
 * size, text measurement and image orientation. The functions share no mutable state and none must
 * be called before another. Floating-point text takes the longest path: a value is split into
 * rounded decimal digits and an exponent, then laid out in fixed or exponent notation, with
 * thousands separators as an optional last step. Because that path uses std::to_chars and places
 * its own separators, the process locale cannot change the result. Letter-case and digit tests
 * here are plain ASCII comparisons for the same reason.
 */
#include "core/ieplatformutils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "core/ieturn.h"
#include "platform/base/fileio.h"
#include "platform/graphics/canvas.h"

// ---------------------------------------------------------------------------
// GUID

namespace {
const char kHexLower[] = "0123456789abcdef";

// The value of a hex digit, 0 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Reads count hex digits from 1-based position pos; characters past the end count as 0.
uint64_t HexAt(const std::string& s, size_t pos, size_t count) {
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = pos - 1 + i;
    // The shift binds tighter than the or, so each digit moves the earlier ones up four bits: "1f"
    // gives 1, then 0x1f.
    v = v << 4 | static_cast<uint64_t>(at < s.size() ? HexValue(s[at]) : 0);
  }
  return v;
}

// Writes exactly `digits` digits from the highest down, keeping leading zeros and dropping higher
// bits: 0x1F with 4 digits gives "001f".
void AppendHex(std::string& out, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHexLower[(v >> (4 * i)) & 15];
}
}  // namespace

std::string IEGUIDToStr(const TGUID& g) {
  std::string s = "{";
  AppendHex(s, g.D1, 8);
  s += '-';
  AppendHex(s, g.D2, 4);
  s += '-';
  AppendHex(s, g.D3, 4);
  s += '-';
  AppendHex(s, g.D4[0], 2);
  AppendHex(s, g.D4[1], 2);
  s += '-';
  for (int i = 2; i < 8; ++i) AppendHex(s, g.D4[i], 2);
  s += '}';
  return s;
}

void IEStrToGUID(const std::string& text, TGUID& g) {
  // The positions count the opening brace and the dashes, so the text must carry them: D1 is at
  // 2-9, a dash at 10, and D2 starts at 11.
  g.D1 = static_cast<uint32_t>(HexAt(text, 2, 8));
  g.D2 = static_cast<uint16_t>(HexAt(text, 11, 4));
  g.D3 = static_cast<uint16_t>(HexAt(text, 16, 4));
  g.D4[0] = static_cast<uint8_t>(HexAt(text, 21, 2));
  g.D4[1] = static_cast<uint8_t>(HexAt(text, 23, 2));
  for (int i = 0; i < 6; ++i) g.D4[2 + i] = static_cast<uint8_t>(HexAt(text, 26 + 2 * static_cast<size_t>(i), 2));
}

// A bytewise comparison works because the struct has no padding: its fields add up to 4 + 2 + 2 +
// 8 = 16 bytes, the size asserted in the header.
bool IEEqualGUID(const TGUID& a, const TGUID& b) { return std::memcmp(&a, &b, sizeof(TGUID)) == 0; }

uint8_t IELogFontToFontStyles(const LOGFONT* font) {
  if (!font) return 0;
  uint8_t st = 0;
  if (font->lfWeight >= 700) st |= fsBold;
  if (font->lfItalic) st |= fsItalic;
  if (font->lfUnderline) st |= fsUnderline;
  if (font->lfStrikeOut) st |= fsStrikeOut;
  return st;
}

// ---------------------------------------------------------------------------
// Number text, independent of every locale setting (std::to_chars)

namespace {
// A finite non-zero value rounded to `precision` significant digits:
// value = 0.d1d2...dn x 10^(exp + 1), digits without trailing zeros unless kept.
struct Decimal {
  bool negative = false;
  std::string digits;  // at least one digit
  int exp = 0;         // decimal exponent of the first digit
};

// Scientific output has one digit before the point, so precision - 1 decimals give `precision`
// significant digits. 1234.5 at precision 3 prints as "1.23e+03", which becomes digits "123" and
// exp 3. Precision must be at least 1. The exponent is read after rounding, so 9.99 at precision 2
// yields "10" with exp 1.
Decimal ToDecimal(double v, int precision) {
  Decimal d;
  d.negative = std::signbit(v);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, precision - 1);
  const std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.digits += s[i];
  d.exp = std::atoi(s.c_str() + e + 1);
  return d;
}

// Keeps at least one digit. The exponent belongs to the first digit, so dropping trailing zeros
// does not change the value.
void StripZeros(std::string& digits) {
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Fixed notation of digits x 10^exp with exactly `decimals` decimals (the digits
// already hold no more precision than that).
std::string FixedFrom(const Decimal& d, int decimals) {
  std::string intPart, frac;
  const int n = static_cast<int>(d.digits.size());
  if (d.exp >= 0) {
    // Positions past the stored digits become zeros: "12" with exp 3 gives "1200".
    for (int i = 0; i <= d.exp; ++i) intPart += i < n ? d.digits[static_cast<size_t>(i)] : '0';
    for (int i = d.exp + 1; i < n; ++i) frac += d.digits[static_cast<size_t>(i)];
  } else {
    intPart = "0";
    // A negative exponent puts -exp - 1 zeros between the point and the first digit: "5" with exp
    // -3 gives "0.005".
    frac.assign(static_cast<size_t>(-d.exp - 1), '0');
    frac += d.digits;
  }
  if (static_cast<int>(frac.size()) > decimals) frac.resize(static_cast<size_t>(decimals));
  while (static_cast<int>(frac.size()) < decimals) frac += '0';
  return decimals > 0 ? intPart + "." + frac : intPart;
}

// minDigits only pads: 5 with minDigits 3 and a plus sign gives "+005", while minDigits 0 leaves
// the number at its natural length.
std::string ExponentText(int exp, int minDigits, bool plusSign) {
  std::string s = exp < 0 ? "-" : (plusSign ? "+" : "");
  std::string digits = std::to_string(std::abs(exp));
  while (static_cast<int>(digits.size()) < minDigits) digits.insert(digits.begin(), '0');
  return s + digits;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NAN";
  return v < 0 ? "-INF" : "INF";
}

bool AllZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0' || c == '.' || c == ','; });
}

std::string General(double v, int precision, int expDigits) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return "0";
  Decimal d = ToDecimal(v, precision);
  StripZeros(d.digits);
  std::string body;
  // The test uses the exponent after rounding, so a value just under 1E15 that rounds up at 15
  // digits is written as "1E15" and not as sixteen digits.
  if (d.exp >= precision || d.exp < -5) {
    body = d.digits.substr(0, 1);
    if (d.digits.size() > 1) body += "." + d.digits.substr(1);
    body += "E" + ExponentText(d.exp, expDigits, false);
  } else {
    // Just enough decimals to show the remaining digits: 0.25 has digits "25" and exp -1, giving 2
    // - 1 + 1 = 2. Whole numbers such as 1200 come out negative here and are raised to 0.
    const int decimals = std::max(0, static_cast<int>(d.digits.size()) - 1 - d.exp);
    body = FixedFrom(d, decimals);
  }
  return d.negative ? "-" + body : body;
}

std::string Fixed(double v, int precision, int decimals) {
  decimals = std::clamp(decimals, 0, 18);
  if (v == 0) return FixedFrom(Decimal{false, "0", 0}, decimals);
  Decimal d = ToDecimal(v, precision);
  // The integer part would need more digits than the precision provides, so the general form is
  // used: 1e20 at precision 15 gives "1E20" instead of invented zeros.
  if (d.exp >= precision) return General(v, precision, 0);
  std::string body;
  // The rounded digits reach precision - 1 - exp decimals. Below that count FixedFrom would cut
  // instead of round: 2.678 at precision 15 with 2 decimals would become "2.67", while formatting
  // the value itself gives "2.68". At or above it, only zeros are appended.
  if (decimals < precision - 1 - d.exp) {
    // The decimals round more coarsely than the precision: round once, from the value.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, decimals);
    body.assign(buf, r.ptr);
  } else {
    body = FixedFrom(d, decimals);
  }
  // A negative value that rounds to nothing loses its sign: -0.001 with 2 decimals gives "0.00".
  return d.negative && !AllZero(body) ? "-" + body : body;
}

std::string WithThousands(const std::string& fixed) {
  const size_t start = fixed[0] == '-' ? 1 : 0;
  size_t end = fixed.find('.');
  if (end == std::string::npos) end = fixed.size();
  std::string out = fixed;
  // Works from the point to the left, so an insertion never shifts a position still to be visited.
  // "1234567.89" gets commas at 4 and then 1, giving "1,234,567.89". Counting from `start`
  // prevents a comma right after the minus sign, as in "-123,456".
  for (size_t i = end; i > start + 3;) {
    i -= 3;
    out.insert(i, ",");
  }
  return out;
}
}  // namespace

std::string IEFloatToStrDot(double value) { return General(value, 15, 0); }

std::string IEFloatToDotStr(double value) { return General(value, 15, 0); }

std::string IEFloatToStrF(double value, TFloatFormat format, int precision, int digits) {
  precision = std::clamp(precision, 1, 17);
  if (!std::isfinite(value)) return NonFinite(value);
  switch (format) {
    case ffExponent: {
      digits = std::clamp(digits, 0, 4);
      // Trailing zeros are kept here, unlike in the general form: 1500 at precision 4 with 3
      // exponent digits gives "1.500E+003". Zero gets its own digits, so it prints with the same
      // width.
      Decimal d = value == 0 ? Decimal{false, std::string(static_cast<size_t>(precision), '0'), 0} : ToDecimal(value, precision);
      std::string body = d.digits.substr(0, 1);
      if (d.digits.size() > 1) body += "." + d.digits.substr(1);
      body += "E" + ExponentText(d.exp, digits, true);
      return d.negative ? "-" + body : body;
    }
    case ffFixed:
      return Fixed(value, precision, digits);
    case ffNumber:
    case ffCurrency: {
      const std::string f = Fixed(value, precision, digits);
      // Fixed may have fallen back to exponent notation for a large value, which must not be
      // grouped.
      return f.find('E') == std::string::npos ? WithThousands(f) : f;
    }
    case ffGeneral:
    default:
      return General(value, precision, std::clamp(digits, 0, 4));
  }
}

// ---------------------------------------------------------------------------

int IEIsURL(const std::string& name) {
  // Only the name is lowered, so the prefixes passed in must be lower case. The match is anchored
  // at the first character, so a leading blank makes it fail.
  auto starts = [&](const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (name.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts("http://")) return 1;
  if (starts("https://")) return 2;
  if (starts("ftp://")) return 3;
  return 0;
}

int IEIsURLW(const std::string& name) { return IEIsURL(name); }

// compare must be a consistent ordering that returns 0 for an item against itself, because the
// inner scans have no bounds test and rely on the pivot to stop them. Equal items may change their
// relative order.
void IEQuickSort(int count, const std::function<void(int, int)>& swap, const std::function<int(int, int)>& compare) {
  // Hoare partitioning about the middle item. The smaller part is sorted by
  // recursion and the larger by looping, so the depth stays logarithmic; the
  // parts are independent, so the result is the same in either order.
  std::function<void(int, int)> sort = [&](int l, int r) {
    while (l < r) {
      int i = l, j = r, p = l + (r - l) / 2;
      do {
        while (compare(i, p) < 0) ++i;
        while (compare(j, p) > 0) --j;
        if (i <= j) {
          if (i != j) {
            swap(i, j);
            // The pivot is known only by index, so p must follow its item when a swap moves it;
            // otherwise later comparisons would use a different item.
            if (p == i) p = j;
            else if (p == j) p = i;
          }
          ++i;
          --j;
        }
      } while (i <= j);
      // The parts left are l..j and i..r; an item between them is already in place.
      if (j - l < r - i) {
        if (l < j) sort(l, j);
        l = i;
      } else {
        if (i < r) sort(i, r);
        r = j;
      }
    }
  };
  if (count > 1) sort(0, count - 1);
}

int64_t IEGetFileSize(const std::string& fileName) {
  TFileStatus st;
  // Returning -1 for failures and folders keeps them distinct from an empty file, which gives 0.
  if (fileName.empty() || !FilePathStatus(fileName, st) || st.IsDirectory) return -1;
  return st.Size;
}

bool IEHasMMX() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("mmx");
#else
  return false;
#endif
}

bool IEIsRemoteSession() { return false; }

int IETextWidthW(TCanvas& canvas, const std::string& text) { return canvas.TextWidth(text); }

int IETextHeightW(TCanvas& canvas, const std::string& text) { return canvas.TextHeight(text); }

// ---------------------------------------------------------------------------
// Run-time wrappers

std::string IETrim(const std::string& s) {
  // Trims blanks and control characters, as the run-time's Trim does.
  size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
  // For all-blank text a meets b, and the result is empty.
  return s.substr(a, b - a);
}

// Bytes are compared as unsigned, so those from 0x80 up sort after ASCII. A text that ends first
// sorts first, since its NUL is below every other byte.
int IEStrLICompare(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : int{c}; };
    const int ca = lower(static_cast<unsigned char>(a[i])), cb = lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

std::string IEUpperCase(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string IELowerCase(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string IEIntToStr(int64_t value) { return std::to_string(value); }

// The sign comes before the base prefix, so "-$10" gives -16. A sign or prefix with no digits
// after it returns the default, as does any stray character.
int32_t IEStrToIntDef(const std::string& s, int32_t def) {
  const std::string t = IETrim(s);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  int base = 10;
  if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return def;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    int dgt;
    const char c = t[i];
    if (c >= '0' && c <= '9') dgt = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') dgt = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') dgt = c - 'A' + 10;
    else return def;
    v = v * base + dgt;
    // Stopping here keeps v far from 64-bit overflow however long the text is; the exact 32-bit
    // range is tested after the loop.
    if (v > (int64_t{1} << 32)) return def;
  }
  // Unsigned hexadecimal text may use all 32 bits as a pattern: "$FFFFFFFF" gives -1, whereas
  // decimal "4294967295" returns the default.
  if (base == 16 && !neg && v <= 0xFFFFFFFF) return static_cast<int32_t>(static_cast<uint32_t>(v));
  if (neg) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return def;
  return static_cast<int32_t>(v);
}

// An index below 1 is moved to 1 without shortening count, so index 0 with count 2 on "abcdef"
// gives "ab".
std::string IECopy(const std::string& s, int64_t index, int64_t count) {
  if (index < 1) index = 1;
  const int64_t len = static_cast<int64_t>(s.size());
  if (count <= 0 || index > len) return std::string();
  // Limiting count by the remaining length avoids adding index and count, which could overflow for
  // a very large count.
  count = std::min(count, len - index + 1);
  return s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

int64_t IEPos(const std::string& sub, const std::string& s) {
  // std::string::find reports an empty text at offset 0, which would come out as position 1; here
  // it counts as absent.
  if (sub.empty()) return 0;
  const size_t p = s.find(sub);
  return p == std::string::npos ? 0 : static_cast<int64_t>(p) + 1;
}

namespace {
std::string Hex(uint64_t v, int digits) {
  static const char kUpper[] = "0123456789ABCDEF";
  std::string r;
  // Running the body once before testing makes zero print as "0" even when digits is 0.
  do {
    r.insert(r.begin(), kUpper[v & 15]);
    v >>= 4;
  } while (v);
  while (static_cast<int>(r.size()) < digits) r.insert(r.begin(), '0');
  return r;
}
}  // namespace

// Going through uint32_t prevents sign extension to 64 bits: -1 gives "FFFFFFFF", not sixteen
// digits.
std::string IEIntToHex(int32_t value, int digits) { return Hex(static_cast<uint32_t>(value), digits); }

std::string IEIntToHex(int64_t value, int digits) { return Hex(static_cast<uint64_t>(value), digits); }

std::string IEExtractFileExt(const std::string& fileName, bool withDot) { return IEExtractFileExtW(fileName, withDot); }

std::string IEExtractFileExtS(const std::string& fileName, bool withDot) { return IEExtractFileExtW(fileName, withDot); }

void IEAdjustOrientation(TIEBitmap* bitmap, int orientation) {
  if (!bitmap || bitmap->IsEmpty()) return;
  switch (orientation) {
    case 2: FlipBitmap(bitmap, 0); break;
    case 3: IETurnBitmap(bitmap, 2); break;
    case 4: FlipBitmap(bitmap, 1); break;
    // In a W x H image the turn takes pixel (x, y) to (H-1-y, x), and the mirror then takes it to
    // (y, x). The mirror runs only if the turn returns true, since on its own it would give a
    // different orientation.
    case 5:  // transpose: a clockwise quarter turn, then a left-right mirror
      if (IETurnBitmap(bitmap, -1)) FlipBitmap(bitmap, 0);
      break;
    case 6: IETurnBitmap(bitmap, -1); break;
    // Here the turn takes (x, y) to (y, W-1-x), and the mirror takes that to (H-1-y, W-1-x).
    case 7:  // transverse: a counter-clockwise quarter turn, then a left-right mirror
      if (IETurnBitmap(bitmap, 1)) FlipBitmap(bitmap, 0);
      break;
    case 8: IETurnBitmap(bitmap, 1); break;
    default: break;
  }
}
