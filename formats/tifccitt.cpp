// CCITT fax codec: T.4 modified Huffman, Group 3 one- and two-dimensional and
// T.6 Group 4 rows.
//
// Decoding looks the next 13 bits up in one table per colour (every run code
// is at most 13 bits long); runs of 12 or more zero bits (EOL with fill bits)
// are counted on a 32-bit window. Reads never reach DataLength: the bits past
// the data count as zeros and a code that would need them is "end".
// Encoding writes every code through one bit writer that grows with the row,
// so no row, however busy, can write past its buffer.
#include "formats/tifccitt.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/iestreams.h"
#include "core/ieutils.h"

namespace {

struct TCode {
  uint16_t run;
  uint8_t len;
  uint16_t code;
};

// T.4 table 1: terminating codes, runs 0-63.
constexpr TCode kWhiteTerm[64] = {
    {0, 8, 0x35},  {1, 6, 0x7},   {2, 4, 0x7},   {3, 4, 0x8},   {4, 4, 0xB},   {5, 4, 0xC},   {6, 4, 0xE},
    {7, 4, 0xF},   {8, 5, 0x13},  {9, 5, 0x14},  {10, 5, 0x7},  {11, 5, 0x8},  {12, 6, 0x8},  {13, 6, 0x3},
    {14, 6, 0x34}, {15, 6, 0x35}, {16, 6, 0x2A}, {17, 6, 0x2B}, {18, 7, 0x27}, {19, 7, 0xC},  {20, 7, 0x8},
    {21, 7, 0x17}, {22, 7, 0x3},  {23, 7, 0x4},  {24, 7, 0x28}, {25, 7, 0x2B}, {26, 7, 0x13}, {27, 7, 0x24},
    {28, 7, 0x18}, {29, 8, 0x2},  {30, 8, 0x3},  {31, 8, 0x1A}, {32, 8, 0x1B}, {33, 8, 0x12}, {34, 8, 0x13},
    {35, 8, 0x14}, {36, 8, 0x15}, {37, 8, 0x16}, {38, 8, 0x17}, {39, 8, 0x28}, {40, 8, 0x29}, {41, 8, 0x2A},
    {42, 8, 0x2B}, {43, 8, 0x2C}, {44, 8, 0x2D}, {45, 8, 0x4},  {46, 8, 0x5},  {47, 8, 0xA},  {48, 8, 0xB},
    {49, 8, 0x52}, {50, 8, 0x53}, {51, 8, 0x54}, {52, 8, 0x55}, {53, 8, 0x24}, {54, 8, 0x25}, {55, 8, 0x58},
    {56, 8, 0x59}, {57, 8, 0x5A}, {58, 8, 0x5B}, {59, 8, 0x4A}, {60, 8, 0x4B}, {61, 8, 0x32}, {62, 8, 0x33},
    {63, 8, 0x34}};
constexpr TCode kBlackTerm[64] = {
    {0, 10, 0x37},  {1, 3, 0x2},    {2, 2, 0x3},    {3, 2, 0x2},    {4, 3, 0x3},    {5, 4, 0x3},
    {6, 4, 0x2},    {7, 5, 0x3},    {8, 6, 0x5},    {9, 6, 0x4},    {10, 7, 0x4},   {11, 7, 0x5},
    {12, 7, 0x7},   {13, 8, 0x4},   {14, 8, 0x7},   {15, 9, 0x18},  {16, 10, 0x17}, {17, 10, 0x18},
    {18, 10, 0x8},  {19, 11, 0x67}, {20, 11, 0x68}, {21, 11, 0x6C}, {22, 11, 0x37}, {23, 11, 0x28},
    {24, 11, 0x17}, {25, 11, 0x18}, {26, 12, 0xCA}, {27, 12, 0xCB}, {28, 12, 0xCC}, {29, 12, 0xCD},
    {30, 12, 0x68}, {31, 12, 0x69}, {32, 12, 0x6A}, {33, 12, 0x6B}, {34, 12, 0xD2}, {35, 12, 0xD3},
    {36, 12, 0xD4}, {37, 12, 0xD5}, {38, 12, 0xD6}, {39, 12, 0xD7}, {40, 12, 0x6C}, {41, 12, 0x6D},
    {42, 12, 0xDA}, {43, 12, 0xDB}, {44, 12, 0x54}, {45, 12, 0x55}, {46, 12, 0x56}, {47, 12, 0x57},
    {48, 12, 0x64}, {49, 12, 0x65}, {50, 12, 0x52}, {51, 12, 0x53}, {52, 12, 0x24}, {53, 12, 0x37},
    {54, 12, 0x38}, {55, 12, 0x27}, {56, 12, 0x28}, {57, 12, 0x58}, {58, 12, 0x59}, {59, 12, 0x2B},
    {60, 12, 0x2C}, {61, 12, 0x5A}, {62, 12, 0x66}, {63, 12, 0x67}};
// T.4 table 2: make-up codes, runs 64-1728.
constexpr TCode kWhiteMakeUp[27] = {
    {64, 5, 0x1B},   {128, 5, 0x12},  {192, 6, 0x17},  {256, 7, 0x37},  {320, 8, 0x36},  {384, 8, 0x37},
    {448, 8, 0x64},  {512, 8, 0x65},  {576, 8, 0x68},  {640, 8, 0x67},  {704, 9, 0xCC},  {768, 9, 0xCD},
    {832, 9, 0xD2},  {896, 9, 0xD3},  {960, 9, 0xD4},  {1024, 9, 0xD5}, {1088, 9, 0xD6}, {1152, 9, 0xD7},
    {1216, 9, 0xD8}, {1280, 9, 0xD9}, {1344, 9, 0xDA}, {1408, 9, 0xDB}, {1472, 9, 0x98}, {1536, 9, 0x99},
    {1600, 9, 0x9A}, {1664, 6, 0x18}, {1728, 9, 0x9B}};
constexpr TCode kBlackMakeUp[27] = {
    {64, 10, 0xF},    {128, 12, 0xC8},  {192, 12, 0xC9},  {256, 12, 0x5B},  {320, 12, 0x33},  {384, 12, 0x34},
    {448, 12, 0x35},  {512, 13, 0x6C},  {576, 13, 0x6D},  {640, 13, 0x4A},  {704, 13, 0x4B},  {768, 13, 0x4C},
    {832, 13, 0x4D},  {896, 13, 0x72},  {960, 13, 0x73},  {1024, 13, 0x74}, {1088, 13, 0x75}, {1152, 13, 0x76},
    {1216, 13, 0x77}, {1280, 13, 0x52}, {1344, 13, 0x53}, {1408, 13, 0x54}, {1472, 13, 0x55}, {1536, 13, 0x5A},
    {1600, 13, 0x5B}, {1664, 13, 0x64}, {1728, 13, 0x65}};
// T.4 table 3: extended make-up codes of both colours, runs 1792-2560.
constexpr TCode kExtMakeUp[13] = {{1792, 11, 0x8},  {1856, 11, 0xC},  {1920, 11, 0xD},  {1984, 12, 0x12},
                                  {2048, 12, 0x13}, {2112, 12, 0x14}, {2176, 12, 0x15}, {2240, 12, 0x16},
                                  {2304, 12, 0x17}, {2368, 12, 0x1C}, {2432, 12, 0x1D}, {2496, 12, 0x1E},
                                  {2560, 12, 0x1F}};

constexpr int kLookBits = 13;
constexpr int kEOLLength = 12;

enum TKind : uint8_t { kRun, kIgnore, kEOL, kInvalid, kLong, kEnd };

struct TEntry {
  int16_t run;
  uint8_t len;
  TKind kind;
};

struct TDecodeTables {
  TEntry colour[2][1 << kLookBits];  // 0 white, 1 black
};

// The tables (64 KB) are built by the first decode after the start-up, not by
// the start-up itself: most runs never meet a fax-coded image.
std::atomic<bool> g_ccittStarted{false};
std::atomic<TDecodeTables*> g_tables{nullptr};

void Fill(TEntry* table, uint32_t code, int len, TEntry e) {
  const uint32_t from = code << (kLookBits - len), to = (code + 1) << (kLookBits - len);
  for (uint32_t i = from; i < to; ++i) table[i] = e;
}

void BuildColour(TEntry* table, const TCode* term, const TCode* makeUp) {
  for (int i = 0; i < (1 << kLookBits); ++i) table[i] = {0, 1, kInvalid};
  for (int i = 0; i < 64; ++i) Fill(table, term[i].code, term[i].len, {int16_t(term[i].run), term[i].len, kRun});
  for (int i = 0; i < 27; ++i)
    Fill(table, makeUp[i].code, makeUp[i].len, {int16_t(makeUp[i].run), makeUp[i].len, kRun});
  for (const TCode& c : kExtMakeUp) Fill(table, c.code, c.len, {int16_t(c.run), c.len, kRun});
  // 8, 9 or 10 zero bits and a 1 are ignored; 11 zeros and a 1 is EOL; 12 or
  // more zeros need a longer look (EOL after fill bits).
  for (int zeros = 8; zeros <= 10; ++zeros) Fill(table, 1, zeros + 1, {-1, uint8_t(zeros + 1), kIgnore});
  Fill(table, 1, kEOLLength, {-3, kEOLLength, kEOL});
  table[0] = table[1] = {0, 0, kLong};
}

// Bits of a strip, most significant first after the fill order is applied.
struct TBits {
  const uint8_t* data;
  int64_t length;  // bytes
  int64_t bits;    // length x 8
  bool lsbFirst;

  TBits(const uint8_t* d, int64_t n, int fillOrder)
      : data(d), length(std::max<int64_t>(n, 0)), bits(std::max<int64_t>(n, 0) * 8), lsbFirst(fillOrder == 2) {}

  static uint64_t ReverseEachByte(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    return ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
  }

  // The 32 bits from pos; bits past the data are zero.
  uint32_t Peek(int64_t pos) const {
    const int64_t i = pos >> 3;
    uint64_t v;
    if (i + 8 <= length) {
      std::memcpy(&v, data + i, 8);
      v = __builtin_bswap64(v);
    } else {
      v = 0;
      for (int k = 0; k < 8; ++k) v = (v << 8) | (i + k < length && i + k >= 0 ? data[i + k] : 0);
    }
    if (lsbFirst) v = ReverseEachByte(v);
    return static_cast<uint32_t>((v << (pos & 7)) >> 32);
  }

  int Bit(int64_t pos) const { return pos < bits ? int(Peek(pos) >> 31) : 0; }
};

// The next code of a colour at pos.
TEntry DecodeRun(const TEntry* table, const TBits& b, int64_t pos) {
  if (pos >= b.bits) return {0, 0, kEnd};
  const uint32_t w = b.Peek(pos);
  TEntry e = table[w >> (32 - kLookBits)];
  if (e.kind == kLong) {
    const int zeros = w ? __builtin_clz(w) : 32;
    e = zeros < 32 ? TEntry{-3, uint8_t(zeros + 1), kEOL} : TEntry{0, 1, kInvalid};
  }
  if (pos + e.len > b.bits) return {0, 0, kEnd};
  return e;
}

// ---- pixel rows ----

// A bilevel row of Width pixels, MSB first; blackOne tells the polarity.
struct TLine {
  const uint8_t* p;
  int64_t width;
  bool blackOne;

  bool Black(int64_t x) const { return x >= 0 && (((p[x >> 3] >> (7 - (x & 7))) & 1) != 0) == blackOne; }

  // The first x in [x, width) of that colour, or width.
  int64_t Find(int64_t x, bool black) const {
    if (x < 0) x = 0;
    if (x >= width) return width;
    const uint8_t flip = (black == blackOne) ? 0 : 0xFF;  // look for a 1 bit after the flip
    int64_t i = x >> 3;
    uint32_t b = uint8_t((p[i] ^ flip) & (0xFF >> (x & 7)));
    while (!b) {
      ++i;
      while ((i + 8) * 8 <= width) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (v != (flip ? ~0ull : 0ull)) break;
        i += 8;
      }
      if (i * 8 >= width) return width;
      b = uint8_t(p[i] ^ flip);
    }
    const int64_t r = i * 8 + (__builtin_clz(b) - 24);
    return r < width ? r : width;
  }

  // b1 and b2 of T.4 for a0 (-1 before the row) whose colour is black or not.
  void Changes(int64_t a0, bool black, int64_t& b1, int64_t& b2) const {
    int64_t s = a0 < 0 ? 0 : a0 + 1;
    if (s > 0 && Black(s - 1) != black) s = Find(s, black);  // inside a run of the other colour
    b1 = Find(s, !black);
    b2 = Find(b1, black);
  }
};

void PaintBlack(uint8_t* row, int64_t from, int64_t to) {  // decoded rows: black is 0
  if (from >= to) return;
  int64_t i = from >> 3;
  const int64_t last = (to - 1) >> 3;
  const uint8_t head = uint8_t(0xFF >> (from & 7)), tail = uint8_t(0xFF << (7 - ((to - 1) & 7)));
  if (i == last) {
    row[i] &= uint8_t(~(head & tail));
    return;
  }
  row[i++] &= uint8_t(~head);
  if (last > i) std::memset(row + i, 0, size_t(last - i));
  row[last] &= uint8_t(~tail);
}

int64_t CcittRowBytes(int32_t width) { return (int64_t(width) + 7) / 8; }

// One-dimensional decoding of a row from pos (the row is filled white first).
int64_t Decode1D(const TDecodeTables& t, uint8_t* row, const TBits& b, int64_t pos, int32_t width) {
  std::memset(row, 0xFF, size_t(CcittRowBytes(width)));
  const int64_t rowStart = pos;
  int colour = 0;
  int64_t col = 0;
  bool makeUp = false;
  while ((col < width || makeUp) && pos < b.bits) {
    const TEntry e = DecodeRun(t.colour[colour], b, pos);
    if (e.kind == kEnd) break;
    if (e.kind == kInvalid) {
      ++pos;  // resynchronise one bit on
      continue;
    }
    if (e.kind == kIgnore) {
      pos += e.len;
      continue;
    }
    if (e.kind == kEOL) {
      if (pos == rowStart) {
        pos += e.len;
        continue;
      }
      // The next row's EOL: this one ends here and the next starts with it.
      if (colour == 1) PaintBlack(row, std::min<int64_t>(col, width), width);
      break;
    }
    pos += e.len;
    if (colour == 1) PaintBlack(row, std::min<int64_t>(col, width), std::min<int64_t>(col + e.run, width));
    col += e.run;
    if (e.run < 64) {
      colour ^= 1;
      makeUp = false;
    } else {
      makeUp = true;
    }
  }
  return pos;
}

// A run of a colour with its make-up codes; -1 (position left at the failing
// code) when something other than a run code comes.
int64_t ReadRunTotal(const TEntry* table, const TBits& b, int64_t& pos) {
  int64_t total = 0;
  for (;;) {
    const TEntry e = DecodeRun(table, b, pos);
    if (e.kind == kIgnore) {
      pos += e.len;
      continue;
    }
    if (e.kind != kRun) return -1;
    pos += e.len;
    total += e.run;
    if (e.run < 64) return total;
  }
}

enum TCcittMode { mPass, mHorizontal, mVertical, mExtension, mEOL, mInvalid, mEnd };

struct TModeCode {
  TCcittMode mode;
  int len;
  int offset;  // vertical: a1 - b1
};

TModeCode ReadMode(const TBits& b, int64_t pos) {
  if (pos >= b.bits) return {mEnd, 0, 0};
  const uint32_t w = b.Peek(pos);
  TModeCode m;
  if (w >> 31) m = {mVertical, 1, 0};
  else if ((w >> 29) == 3) m = {mVertical, 3, 1};
  else if ((w >> 29) == 2) m = {mVertical, 3, -1};
  else if ((w >> 29) == 1) m = {mHorizontal, 3, 0};
  else if ((w >> 28) == 1) m = {mPass, 4, 0};
  else if ((w >> 26) == 3) m = {mVertical, 6, 2};
  else if ((w >> 26) == 2) m = {mVertical, 6, -2};
  else if ((w >> 25) == 3) m = {mVertical, 7, 3};
  else if ((w >> 25) == 2) m = {mVertical, 7, -3};
  else {
    const int zeros = w ? __builtin_clz(w) : 32;
    if (zeros == 7) m = {mExtension, 10, 0};        // two-dimensional extension 0000001xxx
    else if (zeros == 8) m = {mExtension, 12, 0};   // one-dimensional extension 000000001xxx
    else if (zeros >= 11 && zeros < 32) m = {mEOL, zeros + 1, 0};  // EOL, after any fill bits
    else if (zeros == 32) m = {mEOL, 32, 0};  // fill bits go on: skip them, the EOL comes later
    else m = {mInvalid, 1, 0};
  }
  if (pos + m.len > b.bits) return {mEnd, 0, 0};
  return m;
}

// The decoding tables: built on the first call after TifCCITTInit (by
// whichever thread comes first), nullptr before it or without memory.
const TDecodeTables* CcittTables() {
  TDecodeTables* t = g_tables.load(std::memory_order_acquire);
  if (t || !g_ccittStarted.load(std::memory_order_acquire)) return t;
  t = new (std::nothrow) TDecodeTables;
  if (!t) return nullptr;
  BuildColour(t->colour[0], kWhiteTerm, kWhiteMakeUp);
  BuildColour(t->colour[1], kBlackTerm, kBlackMakeUp);
  TDecodeTables* none = nullptr;
  if (g_tables.compare_exchange_strong(none, t, std::memory_order_acq_rel)) return t;
  delete t;  // another thread built them first
  return none;
}

}  // namespace

void TifCCITTInit() { g_ccittStarted.store(true, std::memory_order_release); }

void TifCCITTFree() {
  g_ccittStarted.store(false, std::memory_order_release);
  delete g_tables.exchange(nullptr);
}

int64_t CcittDecodeMHLine(uint8_t* Row, const uint8_t* Data, int64_t DataLength, int FillOrder, int32_t Width) {
  if (Width <= 0) return 0;
  const TDecodeTables* t = CcittTables();
  const TBits b(Data, DataLength, FillOrder);
  if (!t) {
    std::memset(Row, 0xFF, size_t(CcittRowBytes(Width)));
    return b.length;
  }
  return (Decode1D(*t, Row, b, 0, Width) + 7) / 8;
}

int64_t CcittDecode1DLine(uint8_t* Row, const uint8_t* Data, int64_t DataLength, int FillOrder, int64_t BitPos,
                          int32_t Width) {
  if (Width <= 0) return BitPos;
  const TDecodeTables* t = CcittTables();
  const TBits b(Data, DataLength, FillOrder);
  if (!t) {
    std::memset(Row, 0xFF, size_t(CcittRowBytes(Width)));
    return b.bits;
  }
  return Decode1D(*t, Row, b, std::max<int64_t>(BitPos, 0), Width);
}

int64_t CcittDecode2DLine(uint8_t* Row, const uint8_t* Data, int64_t DataLength, bool EOLFlag, int FillOrder,
                          int64_t BitPos, uint8_t* RefLine, int32_t Width) {
  if (Width <= 0) return BitPos;
  const TDecodeTables* t = CcittTables();
  const TBits b(Data, DataLength, FillOrder);
  const int64_t rowBytes = CcittRowBytes(Width);
  if (!t) {
    std::memset(Row, 0xFF, size_t(rowBytes));
    std::memcpy(RefLine, Row, size_t(rowBytes));
    return b.bits;
  }
  std::memset(Row, 0xFF, size_t(rowBytes));
  const TLine ref{RefLine, Width, false};
  int64_t pos = std::max<int64_t>(BitPos, 0);
  int64_t a0 = -1;
  bool black = false, first = true;
  while (a0 < Width && pos < b.bits) {
    const TModeCode m = ReadMode(b, pos);
    if (m.mode == mEnd) break;
    const int64_t start = std::max<int64_t>(a0, 0);
    switch (m.mode) {
      case mEOL: {
        if (m.len == 32) {  // only zeros so far: fill bits before an EOL
          pos += 32;
          continue;
        }
        if (first && EOLFlag) {
          pos += m.len;
          const int tag = b.Bit(pos);
          if (pos < b.bits) ++pos;
          if (tag) {
            pos = Decode1D(*t, Row, b, pos, Width);
            a0 = Width;
          }
          first = false;
          continue;
        }
        // A later EOL (or EOFB) ends the row; the next row starts with it.
        if (black) PaintBlack(Row, start, Width);
        a0 = Width;
        continue;
      }
      case mPass: {
        pos += m.len;
        int64_t b1, b2;
        ref.Changes(a0, black, b1, b2);
        b2 = std::clamp<int64_t>(b2, start, Width);
        if (black) PaintBlack(Row, start, b2);
        a0 = b2;
        break;
      }
      case mHorizontal: {
        pos += m.len;
        const int64_t r1 = ReadRunTotal(t->colour[black ? 1 : 0], b, pos);
        if (r1 < 0) break;
        const int64_t r2 = ReadRunTotal(t->colour[black ? 0 : 1], b, pos);
        if (r2 < 0) break;
        const int64_t a1 = std::min<int64_t>(start + r1, Width), a2 = std::min<int64_t>(a1 + r2, Width);
        if (black)
          PaintBlack(Row, start, a1);
        else
          PaintBlack(Row, a1, a2);
        a0 = a2;
        break;
      }
      case mVertical: {
        pos += m.len;
        int64_t b1, b2;
        ref.Changes(a0, black, b1, b2);
        const int64_t a1 = std::clamp<int64_t>(b1 + m.offset, start, Width);
        if (black) PaintBlack(Row, start, a1);
        a0 = a1;
        black = !black;
        break;
      }
      case mExtension: {
        // Uncompressed mode: its codes move the position without painting.
        pos += m.len;
        int64_t x = start;
        while (pos < b.bits) {
          const uint32_t w = b.Peek(pos);
          const int zeros = w ? __builtin_clz(w) : 32;
          if (zeros > 11) break;
          pos += zeros + 1;
          if (zeros <= 5) {
            x += zeros;
          } else if (zeros == 6) {
            x += 5;
          } else {
            black = b.Bit(pos) != 0;
            if (pos < b.bits) ++pos;
            x += zeros - 7;
            break;
          }
        }
        a0 = std::min<int64_t>(x, Width);
        break;
      }
      default:
        ++pos;  // resynchronise one bit on
        break;
    }
    first = false;
  }
  std::memcpy(RefLine, Row, size_t(rowBytes));
  return pos;
}

// ---- encoding ----

namespace {

// Codes go MSB first into whole bytes; the buffer grows with the row.
class TBitWriter {
public:
  TBitWriter(int pendingCount, uint8_t pendingByte, int32_t width) {
    bytes_.reserve(size_t(width) / 2 + 64);
    if (pendingCount > 0 && pendingCount < 8) {
      acc_ = uint64_t(pendingByte) >> (8 - pendingCount);
      n_ = pendingCount;
    }
  }
  void Put(uint32_t code, int len) {
    acc_ = (acc_ << len) | (code & ((1u << len) - 1));
    n_ += len;
    while (n_ >= 8) {
      n_ -= 8;
      bytes_.push_back(uint8_t(acc_ >> n_));
    }
    acc_ &= (1ull << n_) - 1;
  }
  void PutRun(int colour, int64_t run) {
    const TCode* term = colour ? kBlackTerm : kWhiteTerm;
    const TCode* makeUp = colour ? kBlackMakeUp : kWhiteMakeUp;
    while (run >= 64) {
      if (run > 2560) {
        Put(kExtMakeUp[12].code, kExtMakeUp[12].len);
        run -= 2560;
        continue;
      }
      const int64_t m = run / 64;
      const TCode& c = m <= 27 ? makeUp[m - 1] : kExtMakeUp[m - 28];
      Put(c.code, c.len);
      run -= m * 64;
    }
    Put(term[run].code, term[run].len);
  }
  void PadToByte() {
    if (n_ > 0) Put(0, 8 - n_);
  }
  // Writes the whole bytes; the partial one stays pending.
  void Write(TStream& s, int fillOrder, std::atomic<bool>* aborting, int& pendingCount, uint8_t& pendingByte) {
    if (fillOrder == 2)
      for (auto& x : bytes_) x = IEReverseBitsTable[x];
    if (!bytes_.empty()) IESafeStreamWrite(s, aborting, bytes_.data(), int64_t(bytes_.size()));
    bytes_.clear();
    pendingCount = n_;
    pendingByte = n_ ? uint8_t(acc_ << (8 - n_)) : 0;
  }

private:
  std::vector<uint8_t> bytes_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

void Encode1D(TBitWriter& w, const uint8_t* row, int32_t width) {
  const TLine line{row, width, true};
  int64_t x = 0;
  int colour = 0;
  while (x < width) {
    const int64_t next = line.Find(x, colour == 0);
    w.PutRun(colour, next - x);
    x = next;
    colour ^= 1;
  }
}

void Encode2D(TBitWriter& w, const uint8_t* row, const uint8_t* refRow, int32_t width) {
  const TLine line{row, width, true}, ref{refRow, width, true};
  int64_t a0 = -1;
  bool black = false;
  while (a0 < width) {
    const int64_t start = std::max<int64_t>(a0, 0);
    const int64_t a1 = line.Find(a0 < 0 ? 0 : a0 + 1, !black);
    int64_t b1, b2;
    ref.Changes(a0, black, b1, b2);
    if (b2 < a1) {
      w.Put(1, 4);  // pass 0001
      a0 = b2;
      continue;
    }
    const int64_t d = a1 - b1;
    if (d >= -3 && d <= 3) {
      static const struct {
        uint8_t code, len;
      } kV[7] = {{2, 7}, {2, 6}, {2, 3}, {1, 1}, {3, 3}, {3, 6}, {3, 7}};
      w.Put(kV[d + 3].code, kV[d + 3].len);
      a0 = a1;
      black = !black;
      continue;
    }
    const int64_t a2 = line.Find(a1, black);
    w.Put(1, 3);  // horizontal 001
    w.PutRun(black ? 1 : 0, a1 - start);
    w.PutRun(black ? 0 : 1, a2 - a1);
    a0 = a2;
  }
}

uint8_t* NewReferenceLine(int32_t width) {
  return new (std::nothrow) uint8_t[size_t((int64_t(width) + 31) / 32 * 4)]();
}

}  // namespace

void CcittEncodeMHLine(const uint8_t* Row, int32_t Width, TStream& Stream, int FillOrder,
                       std::atomic<bool>* Aborting) {
  if (!Row || Width <= 0) return;
  TBitWriter w(0, 0, Width);
  Encode1D(w, Row, Width);
  w.PadToByte();
  int count = 0;
  uint8_t byte = 0;
  w.Write(Stream, FillOrder, Aborting, count, byte);
}

void CcittEncodeG3OneDLine(const uint8_t* Row, int32_t Width, TStream& Stream, int FillOrder,
                           std::atomic<bool>* Aborting, int& PendingCount, uint8_t& PendingByte) {
  TBitWriter w(PendingCount, PendingByte, std::max(Width, 0));
  if (!Row) {
    w.PadToByte();
  } else if (Width > 0) {
    w.Put(1, kEOLLength);
    Encode1D(w, Row, Width);
  }
  w.Write(Stream, FillOrder, Aborting, PendingCount, PendingByte);
}

void CcittEncodeG3TwoDLine(const uint8_t* Row, int32_t Width, TStream& Stream, int FillOrder,
                           std::atomic<bool>* Aborting, uint8_t*& RefLine, int& PendingCount, uint8_t& PendingByte) {
  TBitWriter w(PendingCount, PendingByte, std::max(Width, 0));
  if (!Row) {
    w.Put(1, kEOLLength);
    w.PadToByte();
    delete[] RefLine;
    RefLine = nullptr;
  } else if (Width > 0) {
    w.Put(1, kEOLLength);
    if (!RefLine) {
      RefLine = NewReferenceLine(Width);
      if (!RefLine) {
        if (Aborting) Aborting->store(true);
        return;
      }
      w.Put(1, 1);
      Encode1D(w, Row, Width);
    } else {
      w.Put(0, 1);
      Encode2D(w, Row, RefLine, Width);
    }
    std::memcpy(RefLine, Row, size_t(CcittRowBytes(Width)));
  }
  w.Write(Stream, FillOrder, Aborting, PendingCount, PendingByte);
}

void CcittEncodeG4Line(const uint8_t* Row, int32_t Width, TStream& Stream, int FillOrder,
                       std::atomic<bool>* Aborting, uint8_t*& RefLine, int& PendingCount, uint8_t& PendingByte) {
  TBitWriter w(PendingCount, PendingByte, std::max(Width, 0));
  if (!Row) {
    w.Put(1, kEOLLength);  // EOFB: two EOLs
    w.Put(1, kEOLLength);
    w.PadToByte();
    delete[] RefLine;
    RefLine = nullptr;
  } else if (Width > 0) {
    if (!RefLine) {
      RefLine = NewReferenceLine(Width);
      if (!RefLine) {
        if (Aborting) Aborting->store(true);
        return;
      }
    }
    Encode2D(w, Row, RefLine, Width);
    std::memcpy(RefLine, Row, size_t(CcittRowBytes(Width)));
  }
  w.Write(Stream, FillOrder, Aborting, PendingCount, PendingByte);
}
