/*
 * Turns bytes into ASCII85, PackBits and Base64. The two memory encoders compare the caller's room
 * with a worst-case size once and then write without further checks, so a size function and its
 * loop must change together. Their overloads that return a string or vector allocate that worst
 * case, run the pointer version and shrink to the count it returns. Base64 goes from stream to
 * stream in blocks and needs no size in advance.
 */
#include "core/ieencoders.h"

#include <algorithm>
#include <cstring>

#include "platform/base/exceptions.h"

// --- ASCII85 ---------------------------------------------------------------

int64_t IEASCII85EncodedMaxSize(int64_t count) {
  if (count < 0) count = 0;
  // A short last group is counted as a full one: 5 zero-free bytes are given 10 + 4 = 14
  // characters, though 5 + 2 + 4 = 11 are written.
  const int64_t chars = (count + 3) / 4 * 5;
  // A break needs at least 75 characters since the one before.
  return chars + 2 * (chars / 75) + 4;
}

int64_t IEASCII85Encode(const uint8_t*& source, int64_t count, char*& output, int64_t outputCapacity,
                        int64_t& counter) {
  if (count < 0) count = 0;
  if (outputCapacity < IEASCII85EncodedMaxSize(count))
    throw EInvalidOperation("IEASCII85Encode: output area too small");
  const uint8_t* src = source;
  char* out = output;
  int line = 0;
  while (count > 0) {
    const int n = static_cast<int>(std::min<int64_t>(count, 4));
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | (i < n ? src[i] : 0u);
    int written;
    // A short group of zeros must not become "z", which stands for four bytes; a single zero byte
    // is written as "!!".
    if (n == 4 && value == 0) {
      *out++ = 'z';
      written = 1;
    } else {
      char digits[5];
      for (int i = 4; i >= 0; --i) {
        digits[i] = static_cast<char>(value % 85 + 33);
        value /= 85;
      }
      // The digits left out come from the zero padding. A single byte 1 becomes 0x01000000, whose
      // first two digits 0 and 27 are written as "!<".
      written = n + 1;
      std::memcpy(out, digits, static_cast<size_t>(written));
      out += written;
    }
    counter += written;
    line += written;
    src += n;
    count -= n;
    if (line > 74) {
      *out++ = '\r';
      *out++ = '\n';
      line = 0;
    }
  }
  std::memcpy(out, "~>\r\n", 4);
  out += 4;
  // Taken before output is advanced, as it is the distance from the old position.
  const int64_t total = out - output;
  source = src;
  output = out;
  return total;
}

std::string IEASCII85Encode(const void* source, int64_t count) {
  if (count < 0) count = 0;
  std::string result(static_cast<size_t>(IEASCII85EncodedMaxSize(count)), '\0');
  const auto* src = static_cast<const uint8_t*>(source);
  char* out = result.data();
  int64_t counter = 0;
  result.resize(static_cast<size_t>(IEASCII85Encode(src, count, out, static_cast<int64_t>(result.size()), counter)));
  return result;
}

// --- PackBits --------------------------------------------------------------

int64_t IERunLengthEncodedMaxSize(int64_t length) {
  if (length < 0) length = 0;
  // The bound can be reached: "abbcc" becomes the literals "ab", "bc" and "c", which take 3 + 3 +
  // 2 bytes, and the end byte makes 9 = 5 + 3 + 1.
  return length + (length + 1) / 2 + 1;
}

int64_t IERunLengthEncode(const uint8_t* source, int64_t length, uint8_t* output, int64_t outputCapacity) {
  if (length < 0) length = 0;
  if (outputCapacity < IERunLengthEncodedMaxSize(length))
    throw EInvalidOperation("IERunLengthEncode: output area too small");
  uint8_t* out = output;
  int64_t j = 0;
  while (j < length) {
    // The limit of 128 keeps the first byte of a group at 129 to 255 for runs and 0 to 127 for
    // literals, so 128 stays free for the end.
    int64_t run = 1;
    while (j + run < length && run < 128 && source[j + run] == source[j]) ++run;
    if (run >= 2) {
      *out++ = static_cast<uint8_t>(257 - run);
      *out++ = source[j];
      j += run;
      continue;
    }
    // The next byte differs here or the input ends, so a one-byte literal occurs only at the very
    // end.
    int64_t k = j + 1;
    while (k < length && k - j < 128 && source[k] != source[k - 1]) ++k;
    const int64_t lit = k - j;
    *out++ = static_cast<uint8_t>(lit - 1);
    std::memcpy(out, source + j, static_cast<size_t>(lit));
    out += lit;
    j = k;
  }
  *out++ = 128;
  return out - output;
}

std::vector<uint8_t> IERunLengthEncode(const void* source, int64_t length) {
  if (length < 0) length = 0;
  std::vector<uint8_t> result(static_cast<size_t>(IERunLengthEncodedMaxSize(length)));
  result.resize(static_cast<size_t>(IERunLengthEncode(static_cast<const uint8_t*>(source), length, result.data(),
                                                      static_cast<int64_t>(result.size()))));
  return result;
}

// --- Base64 ----------------------------------------------------------------

void IEBase64EncodeStream(TStream& stream, TStream& text, int lineLength, const std::string& lineBreak) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A lineLength of 70 gives 18 groups, so 72 characters; 0 or less gives one group.
  const int64_t groupsPerLine = std::max<int64_t>(1, (static_cast<int64_t>(lineLength) + 3) / 4);
  // A multiple of 3, so a full block never ends in a padded group. Its 49152 bytes give 65536
  // characters, enough to reach kOutFlush each time.
  constexpr int64_t kInBlock = 3 * 16384;
  constexpr size_t kOutFlush = 65536;
  std::vector<uint8_t> in(kInBlock);
  std::string out;
  out.reserve(kOutFlush + 256);
  int64_t groups = 0;  // groups on the current line
  for (;;) {
    // Fill the block completely unless the stream ends, so that only the last
    // group can be short.
    int64_t got = 0;
    while (got < kInBlock) {
      const int64_t r = stream.Read(in.data() + got, kInBlock - got);
      if (r <= 0) break;
      got += r;
    }
    for (int64_t i = 0; i < got; i += 3) {
      const int64_t n = std::min<int64_t>(3, got - i);
      // Absent bytes count as zero: the single byte 0x4D gives "TQ==".
      const uint32_t v = (uint32_t(in[i]) << 16) | (n > 1 ? uint32_t(in[i + 1]) << 8 : 0u) |
                         (n > 2 ? uint32_t(in[i + 2]) : 0u);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
      out += n > 2 ? kAlphabet[v & 63] : '=';
      if (++groups == groupsPerLine) {
        out += lineBreak;
        groups = 0;
      }
    }
    if (out.size() >= kOutFlush || got < kInBlock) {
      // Closes a partly filled line only at the end of the stream; groups is 0 after a full line,
      // which already has its break. If the input is an exact number of blocks, this happens on a
      // last pass that reads nothing.
      if (got < kInBlock && groups > 0) {
        out += lineBreak;
        groups = 0;
      }
      text.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
      out.clear();
    }
    if (got < kInBlock) return;
  }
}
