// TIFF LZW (Compression 5): variable-width codes of 9 to 12 bits, most
// significant bit first, with the early change of width that TIFF 6.0 asks
// for (the width grows one code before the table needs it).
//
// The decoder keeps its dictionary as prefix chains (code -> previous code +
// last byte), so no string is ever allocated; each entry also holds its
// string's first eight bytes, written in one store, and a longer string's
// tail is written backwards from its known length. The encoder is the hashing
// scheme of the classic compress program, so its code stream is the one every
// TIFF writer of that lineage produces.
#include "formats/tiflzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/iestreams.h"
#include "core/ieutils.h"

namespace {

constexpr int kClear = 256;
constexpr int kTifEnd = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;

}  // namespace

struct TIFFLZWDecompState {
  // One dictionary entry. A string is written from its first eight bytes
  // (one store, enough for most codes of a photograph) and, when longer, from
  // its end backwards, four bytes per step: its last four bytes and the code
  // four links up its chain (each meaningful only while the string is longer
  // than what it skips). prefix2 and prefix3 only serve to find prefix4.
  struct Entry {
    uint64_t first8;  // the first min(length, 8) bytes, the first in the low byte
    uint32_t last4;   // the last min(length, 4) bytes, the last in the low byte
    uint16_t length;
    uint16_t prefix, prefix2, prefix3, prefix4;
  };

  const uint8_t* data = nullptr;
  int64_t dataLength = 0;
  int64_t bytePos = 0;    // the next byte to go into the bit buffer
  uint64_t bitBuf = 0;    // bits not yet read, from the top
  int bitCount = 0;       // how many of them are valid
  int fillOrder = 1;
  int width = kMinWidth;
  int prev = -1;  // previous code, -1 at the start and after Clear's reset
  int next = kFirstFree;
  bool failed = false;  // a damaged stream: every further call gives null
  bool ended = false;   // end-of-information or the end of the data was reached
  std::vector<uint8_t> out;  // decoded bytes; the surplus beyond a row stays for the next
  int64_t held = 0;
  int64_t rowLength = 0;  // length of the row last returned
  // The 256 literals; an entry from kFirstFree on is written by Add before
  // any read, so the rest is left as allocated.
  Entry table[kTableSize];

  TIFFLZWDecompState() {
    for (int i = 0; i < 256; ++i) table[i] = Entry{uint64_t(i), uint32_t(i), 1, 0, 0, 0, 0};
    table[kClear] = table[kTifEnd] = Entry{0, 0, 0, 0, 0, 0, 0};
  }
};

namespace {

// The decoding loop over one row, on local copies of the state (the bytes it
// stores could alias any member, which would then be read again after every
// store). Returns false for a damaged stream; sets *quietEnd for a code far
// past the table, which ends the row only.
bool DecodeRow(TIFFLZWDecompState& s, int64_t rowLength, bool* quietEnd) {
  using Entry = TIFFLZWDecompState::Entry;
  Entry* const tab = s.table;
  const uint8_t* const data = s.data;
  const int64_t dataLength = s.dataLength;
  const bool reversed = s.fillOrder == 2;
  int64_t bytePos = s.bytePos;
  uint64_t bitBuf = s.bitBuf;
  int bitCount = s.bitCount;
  int width = s.width;
  int prev = s.prev;
  int next = s.next;
  uint8_t* const out = s.out.data();
  int64_t held = s.held;
  bool ended = false, ok = true;

  // The next code of the current width, or -1 when the data hold no whole code.
  // Bits come through a 64-bit buffer, filled with whole bytes most
  // significant first (bit-reversed bytes with fill order 2); the bits below
  // the valid ones are zero or the true bits that follow them.
  auto readCode = [&]() -> int {
    if (bitCount < width) {
      if (!reversed && bytePos + 8 <= dataLength) {
        uint64_t w;
        std::memcpy(&w, data + bytePos, 8);
        w = __builtin_bswap64(w);
        bitBuf |= w >> bitCount;
        bytePos += (63 - bitCount) >> 3;
        bitCount |= 56;
      } else {
        while (bitCount <= 56 && bytePos < dataLength) {
          const uint8_t b = data[bytePos++];
          bitBuf |= uint64_t(reversed ? IEReverseBitsTable[b] : b) << (56 - bitCount);
          bitCount += 8;
        }
        if (bitCount < width) return -1;
      }
    }
    const int code = static_cast<int>(bitBuf >> (64 - width));
    bitBuf <<= width;
    bitCount -= width;
    return code;
  };
  // Adds prev's string + c; false when the table is full.
  auto add = [&](uint8_t c) -> bool {
    if (next >= kTableSize) return false;
    const Entry& p = tab[prev];
    const int n = p.length;
    tab[next] = Entry{n < 8 ? p.first8 | (uint64_t(c) << (8 * n)) : p.first8, (p.last4 << 8) | c,
                      static_cast<uint16_t>(n + 1), static_cast<uint16_t>(prev), p.prefix, p.prefix2, p.prefix3};
    ++next;
    if (next == 511)
      width = 10;
    else if (next == 1023)
      width = 11;
    else if (next == 2047)
      width = 12;
    return true;
  };
  // Appends code's string (room for it and 8 bytes more is reserved).
  auto emit = [&](int code) {
    const Entry& e = tab[code];
    const int n = e.length;
    uint8_t* const start = out + held;
    std::memcpy(start, &e.first8, 8);  // bytes past a short string are scratch
    if (n > 8) {
      // The rest from the end back, four bytes per link, while more than
      // eight remain unwritten; the last step may rewrite true bytes.
      uint8_t* p = start + n;
      int left = n;
      const Entry* c = &e;
      while (left > 8) {
        const uint32_t b = __builtin_bswap32(c->last4);
        std::memcpy(p - 4, &b, 4);
        p -= 4;
        left -= 4;
        c = &tab[c->prefix4];
      }
    }
    held += n;
  };

  while (held < rowLength && !ended) {
    int code = readCode();
    if (code < 0 || code == kTifEnd) {
      ended = true;
      break;
    }
    if (code == kClear) {
      next = kFirstFree;
      width = kMinWidth;
      prev = -1;
      do code = readCode();  // Clear again changes nothing
      while (code == kClear);
      if (code < 0 || code == kTifEnd) {
        ended = true;
        break;
      }
      if (code >= next) {
        ok = false;
        break;
      }
      emit(code);
      prev = code;
      continue;
    }
    if (prev < 0) {
      // No Clear before the first code: a literal starts the string chain, a
      // table code cannot be known yet.
      if (code >= kFirstFree) {
        ok = false;
        break;
      }
      emit(code);
      prev = code;
      continue;
    }
    if (code >= next) {
      if (code > next) {
        *quietEnd = true;  // a code far past the table ends this row only
        break;
      }
      // KwKwK: the code being defined is prev's string + its own first byte.
      if (!add(static_cast<uint8_t>(tab[prev].first8))) {
        ok = false;
        break;
      }
      emit(code);
    } else {
      emit(code);
      if (!add(static_cast<uint8_t>(tab[code].first8))) {
        ok = false;
        break;
      }
    }
    prev = code;
  }
  s.bytePos = bytePos;
  s.bitBuf = bitBuf;
  s.bitCount = bitCount;
  s.width = width;
  s.prev = prev;
  s.next = next;
  s.held = held;
  s.ended = s.ended || ended;
  return ok;
}

}  // namespace

// Returns the next RowLength decoded bytes. A stream that ends before the row
// is full gives the bytes decoded so far, the rest zero, and null, so that the
// reader stops with the rows before it.
uint8_t* TIFFLZWDecompress(const uint8_t* Data, int64_t DataLength, int64_t RowLength, TIFFLZWDecompState*& State,
                           int FillOrder) {
  if (!Data) {
    delete State;
    State = nullptr;
    return nullptr;
  }
  if (RowLength <= 0) return nullptr;
  if (!State) {
    State = new (std::nothrow) TIFFLZWDecompState;
    if (!State) return nullptr;
    State->data = Data;
    State->dataLength = std::max<int64_t>(DataLength, 0);
    State->fillOrder = FillOrder;
  }
  TIFFLZWDecompState& s = *State;
  // The surplus of the previous row moves to the front.
  const int64_t surplus = s.held > s.rowLength ? s.held - s.rowLength : 0;
  if (surplus > 0 && s.rowLength > 0) std::memmove(s.out.data(), s.out.data() + s.rowLength, size_t(surplus));
  s.held = surplus;
  s.rowLength = RowLength;
  // The row, the longest string past its end and the 8 bytes a string's
  // first store may write beyond it.
  const size_t need = size_t(RowLength) + kTableSize + 8;
  if (s.out.size() < need) {
    try {
      s.out.resize(need);
    } catch (const std::bad_alloc&) {
      s.failed = true;
    }
  }
  if (s.failed) return nullptr;

  bool quietEnd = false;
  if (!s.ended && !DecodeRow(s, RowLength, &quietEnd)) {
    s.failed = true;
    return nullptr;
  }
  if (s.held < RowLength) {
    std::memset(s.out.data() + s.held, 0, size_t(RowLength - s.held));
    s.held = RowLength;
    if (!quietEnd) return nullptr;
  }
  return s.out.data();
}

// ---- encoder ----

namespace {
// The hashing of compress with a larger table (as libtiff has it): the codes
// found, and so the code stream, are the same as with 5,003 slots, but the
// table stays under half full and probes stay short.
constexpr int kTifHashSize = 9001;
constexpr int kTifHashShift = 5;
constexpr int kClearAt = 4094;  // the next code at which the table is cleared
constexpr int kTifPacket = 254;
}  // namespace

struct TIFFLZWCompState {
  TStream* output = nullptr;
  std::atomic<bool>* aborting = nullptr;
  int width = kMinWidth;
  int maxCode = (1 << kMinWidth) - 1;
  int next = kFirstFree;
  int prefix = -1;  // -1 until the first byte
  uint32_t acc = 0;
  int accBits = 0;
  int outCount = 0;
  uint8_t outBuf[kTifPacket + 4];
  // A slot holds the table's generation in its top 12 bits and the string's
  // key (c x 4096 + prefix) below; a slot of another generation is free.
  // Clearing the table starts a new generation instead of emptying 72 KB.
  static constexpr int kKeyBits = 20;
  static constexpr uint32_t kGenMask = ~((1u << kKeyBits) - 1);
  uint32_t gen = 1u << kKeyBits;
  struct Slot {
    uint32_t key;
    int32_t code;
  };
  Slot hash[kTifHashSize];  // key and code side by side: one cache line a probe

  TIFFLZWCompState() {
    std::memset(hash, 0, sizeof(hash));
    std::memset(outBuf, 0, sizeof(outBuf));
  }

  // Ready for a new strip: the table of the last one is dropped by starting
  // a new generation.
  void Reset() {
    width = kMinWidth;
    maxCode = (1 << kMinWidth) - 1;
    next = kFirstFree;
    prefix = -1;
    acc = 0;
    accBits = 0;
    outCount = 0;
    NewGeneration();
  }

  void NewGeneration() {
    gen += 1u << kKeyBits;
    if (gen == 0) {  // the generations wrapped: empty the table for real
      std::memset(hash, 0, sizeof(hash));
      gen = 1u << kKeyBits;
    }
  }

  void Flush() {
    if (outCount > 0) IESafeStreamWrite(*output, aborting, outBuf, outCount);
    outCount = 0;
  }

  // Appends a code at width w to the bit accumulator (a, bits), moving whole
  // bytes into buf, a full packet on to the stream, and widens (or, for a
  // clear code, narrows) the width for the code after, given the next free
  // code. Encode runs it on local copies of the state, the rest on the
  // members.
  [[gnu::always_inline]] inline void PutCode(int code, int nextCode, uint32_t& a, int& bits, int& w, int& maxC,
                                             uint8_t* buf, int& count) {
    a = (a << w) | static_cast<uint32_t>(code);
    bits += w;
    while (bits >= 8) {
      bits -= 8;
      buf[count++] = static_cast<uint8_t>(a >> bits);
      if (count > kTifPacket - 1) {
        IESafeStreamWrite(*output, aborting, buf, count);
        count = 0;
      }
    }
    a &= (1u << bits) - 1;
    if (code == kClear) {
      w = kMinWidth;
      maxC = (1 << kMinWidth) - 1;
    } else if (nextCode >= maxC && w < kMaxWidth) {
      ++w;
      maxC = (1 << w) - 1;
    }
  }
  void Put(int code) { PutCode(code, next, acc, accBits, width, maxCode, outBuf, outCount); }

  void Encode(const uint8_t* p, int64_t n) {
    int64_t i = 0;
    if (prefix < 0) {
      if (n == 0) return;
      prefix = p[i++];
    }
    // The loop runs on local copies of the state: the output bytes it
    // stores could otherwise alias every member, which the compiler would
    // read again after each store.
    int ent = prefix;
    uint32_t tag = gen;
    int nextCode = next;
    int w = width, maxC = maxCode, bits = accBits, count = outCount;
    uint32_t a = acc;
    uint8_t* const buf = outBuf;
    Slot* const table = hash;
    auto put = [&](int code) { PutCode(code, nextCode, a, bits, w, maxC, buf, count); };
    for (; i < n; ++i) {
      const int c = p[i];
      const uint32_t key = tag | (static_cast<uint32_t>(c) << 12) | static_cast<uint32_t>(ent);
      int slot = (c << kTifHashShift) ^ ent;
      uint32_t k = table[slot].key;
      if (k == key) {
        ent = table[slot].code;
        continue;
      }
      if ((k & kGenMask) == tag) {
        const int disp = slot == 0 ? 1 : kTifHashSize - slot;
        bool found = false;
        do {
          slot -= disp;
          if (slot < 0) slot += kTifHashSize;
          k = table[slot].key;
          if (k == key) {
            found = true;
            break;
          }
        } while ((k & kGenMask) == tag);
        if (found) {
          ent = table[slot].code;
          continue;
        }
      }
      put(ent);
      ent = c;
      if (nextCode >= kClearAt) {
        NewGeneration();
        tag = gen;
        nextCode = kFirstFree;
        put(kClear);
      } else {
        table[slot] = {key, nextCode++};
      }
    }
    next = nextCode;
    prefix = ent;
    width = w;
    maxCode = maxC;
    accBits = bits;
    outCount = count;
    acc = a;
  }

  void Finish() {
    if (prefix >= 0) Put(prefix);
    Put(kTifEnd);
    if (accBits > 0) outBuf[outCount++] = static_cast<uint8_t>(acc << (8 - accBits));
    accBits = 0;
    Flush();
  }
};

namespace {
// The state of the last strip this thread finished, kept for its next strip:
// a writer compresses strip after strip, and a new state would have to empty
// its 72 KB table first.
thread_local std::unique_ptr<TIFFLZWCompState> tSpareLZWState;
}  // namespace

// Compresses Length bytes into the strip's code stream; null Data ends it.
void TIFFLZWCompress(const uint8_t* Data, int64_t Length, TStream& Output, TIFFLZWCompState*& State,
                     std::atomic<bool>* Aborting) {
  if (!Data) {
    if (State) {
      State->aborting = Aborting;
      State->output = &Output;
      State->Finish();
      if (tSpareLZWState)
        delete State;
      else
        tSpareLZWState.reset(State);
      State = nullptr;
    }
    return;
  }
  if (!State) {
    if (tSpareLZWState) {
      State = tSpareLZWState.release();
      State->Reset();
    } else {
      State = new (std::nothrow) TIFFLZWCompState;
    }
    if (!State) {
      if (Aborting) Aborting->store(true);
      return;
    }
    State->output = &Output;
    State->aborting = Aborting;
    State->Put(kClear);
  }
  State->output = &Output;
  State->aborting = Aborting;
  State->Encode(Data, std::max<int64_t>(Length, 0));
}
