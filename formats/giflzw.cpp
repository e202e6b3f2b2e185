// GIF's variable-length LZW: codes of (root + 1) to 12 bits, least
// significant bit first, in data sub-blocks of at most 255 bytes; clear and
// end codes; rows in natural or interlaced order.
//
// The decoder gathers the frame's sub-blocks into one array (grown by
// doubling, never beyond what the stream holds), then decodes strings through
// prefix chains into the rows. The encoder is the hashing scheme of the
// classic compress program, so its code stream is the one GIF writers of that
// lineage produce.
#include "formats/giflzw.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/iestreams.h"

namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxBits = 12;

// The rows of the image in the order the data sends them: natural, or GIF's
// four interlace passes (0, 8, 16...; 4, 12...; 2, 6...; 1, 3...), a pass with
// no rows skipped.
std::vector<int32_t> RowOrder(int32_t height, bool interlaced) {
  std::vector<int32_t> rows;
  rows.reserve(size_t(height));
  if (!interlaced) {
    for (int32_t y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  static const int32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int32_t y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  return rows;
}

// Reads the sub-blocks up to the terminator (or the end of the stream).
bool GatherSubBlocks(TStream& s, std::vector<uint8_t>& data) {
  const int64_t remaining = std::max<int64_t>(s.Size() - s.Position(), 0);
  size_t total = 0;
  uint8_t block[256];
  for (;;) {
    uint8_t len = 0;
    if (!s.ReadByte(len) || len == 0) break;
    const int64_t got = s.Read(block, len);
    if (got <= 0) break;
    if (total + size_t(got) > data.size()) {
      size_t grow = std::max<size_t>(data.size() * 2, 4096);
      grow = std::min<size_t>(grow, size_t(remaining) + 256);
      grow = std::max(grow, total + size_t(got));
      try {
        data.resize(grow);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    std::memcpy(data.data() + total, block, size_t(got));
    total += size_t(got);
    if (got < len) break;
  }
  data.resize(total);
  return true;
}

struct TGIFDecoder {
  uint16_t prefix[kMaxCodes];
  uint16_t length[kMaxCodes];
  uint8_t suffix[kMaxCodes];
  uint8_t first[kMaxCodes];
  uint8_t stack[kMaxCodes];
};

}  // namespace

void GIFLZWDecompress(TStream& Stream, int32_t Height, int32_t Width, bool Interlaced, uint8_t* Buffer) {
  const int64_t start = Stream.Position();
  if (Width <= 0 || Height <= 0 || !Buffer) return;
  const int64_t pixels = int64_t(Width) * Height;
  std::memset(Buffer, 0, size_t(pixels));
  uint8_t root = 0;
  // Roots past 8 name indexes beyond any colour table, yet other readers take
  // them (up to 11, whose clear code still fits in 12 bits); a pixel keeps its
  // low 8 bits.
  if (Stream.Read(&root, 1) != 1 || root < 2 || root > 11) {
    Stream.SetPosition(start);
    return;
  }
  std::vector<uint8_t> data;
  if (!GatherSubBlocks(Stream, data)) {
    Stream.SetPosition(start);
    return;
  }
  std::unique_ptr<TGIFDecoder> t(new (std::nothrow) TGIFDecoder);
  if (!t) {
    Stream.SetPosition(start);
    return;
  }
  const int clear = 1 << root, end = clear + 1;
  for (int i = 0; i < clear; ++i) {
    t->prefix[i] = 0;
    t->length[i] = 1;
    t->suffix[i] = uint8_t(i);
    t->first[i] = uint8_t(i);
  }
  const std::vector<int32_t> rows = RowOrder(Height, Interlaced);

  // Output: pixels go row by row in the data's row order.
  size_t rowIndex = 0;
  int32_t col = 0;
  uint8_t* out = Buffer + int64_t(rows[0]) * Width;
  int64_t done = 0;
  auto put = [&](const uint8_t* p, int n) {
    while (n > 0 && done < pixels) {
      const int k = int(std::min<int64_t>(n, Width - col));
      std::memcpy(out + col, p, size_t(k));
      p += k;
      n -= k;
      col += k;
      done += k;
      if (col == Width && ++rowIndex < rows.size()) {
        col = 0;
        out = Buffer + int64_t(rows[rowIndex]) * Width;
      }
    }
  };

  // Bit reader, least significant bit first; bits past the data are missing.
  const int64_t totalBits = int64_t(data.size()) * 8;
  // Three zero bytes after the data let every code be read with one load.
  data.resize(data.size() + 3, 0);
  const uint8_t* bytes = data.data();
  int64_t bitPos = 0;
  int size = root + 1;
  int next = end + 1;
  int prev = -1;  // as if a clear code had been read
  bool failed = false;
  while (done < pixels) {
    if (bitPos + size > totalBits) {
      failed = true;  // the data end before the image is full
      break;
    }
    const uint8_t* at = bytes + (bitPos >> 3);
    const uint32_t window = uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16);
    const int code = int((window >> (bitPos & 7)) & ((1u << size) - 1));
    bitPos += size;
    if (code == clear) {
      size = root + 1;
      next = end + 1;
      prev = -1;
      continue;
    }
    if (code == end) {
      failed = true;  // an end code before the last pixel
      break;
    }
    if (prev < 0) {
      // The first code after a clear is a root code (anything else reads as 0).
      const uint8_t pixel = code < clear ? uint8_t(code) : 0;
      put(&pixel, 1);
      prev = pixel;
      continue;
    }
    int emit = code;
    if (code > next || (code == next && next >= kMaxCodes)) {
      failed = true;
      break;
    }
    if (next < kMaxCodes) {
      // KwKwK: the code being defined is prev's string and its own first pixel.
      const uint8_t c = code == next ? t->first[prev] : t->first[code];
      t->prefix[next] = uint16_t(prev);
      t->suffix[next] = c;
      t->first[next] = t->first[prev];
      t->length[next] = uint16_t(t->length[prev] + 1);
      ++next;
      if (next == (1 << size) && size < kMaxBits) ++size;
    }
    // A full table keeps decoding without new entries until a clear code comes.
    const int n = t->length[emit];
    if (n <= Width - col && done + n < pixels) {
      // The string fits in the current row, and a pixel follows it in the
      // image: written straight into the row, last pixel first.
      uint8_t* p = out + col + n;
      while (emit >= clear) {
        *--p = t->suffix[emit];
        emit = t->prefix[emit];
      }
      *--p = uint8_t(emit);
      col += n;
      done += n;
      if (col == Width && ++rowIndex < rows.size()) {
        col = 0;
        out = Buffer + int64_t(rows[rowIndex]) * Width;
      }
    } else if (n == 1) {
      const uint8_t pixel = t->suffix[emit];
      put(&pixel, 1);
    } else {
      uint8_t* p = t->stack + n;
      while (emit >= clear) {
        *--p = t->suffix[emit];
        emit = t->prefix[emit];
      }
      *--p = uint8_t(emit);
      put(p, n);
    }
    prev = code;
  }
  // The pixels not reached stay 0 (the buffer was cleared); the caller learns
  // of the failure from the position.
  if (failed) Stream.SetPosition(start);
}

// ---- encoder ----

namespace {

constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;
constexpr int kPacket = 254;

struct TGIFEncoder {
  TStream* stream;
  std::atomic<bool>* aborting;
  int initBits, bits, maxCode, clear, end, next;
  bool clearPending = false;
  uint32_t acc = 0;
  int accBits = 0;
  int packetCount = 0;
  uint8_t packet[kPacket + 1];
  int32_t hashKeys[kHashSize];
  uint16_t hashCodes[kHashSize];

  void FlushPacket() {
    if (packetCount == 0) return;
    packet[0] = uint8_t(packetCount);
    IESafeStreamWrite(*stream, aborting, packet, packetCount + 1);
    packetCount = 0;
  }
  void PutByte(uint8_t b) {
    packet[1 + packetCount++] = b;
    if (packetCount >= kPacket) FlushPacket();
  }
  void Put(int code) {
    acc |= uint32_t(code) << accBits;
    accBits += bits;
    while (accBits >= 8) {
      PutByte(uint8_t(acc));
      acc >>= 8;
      accBits -= 8;
    }
    if (next > maxCode || clearPending) {
      if (clearPending) {
        bits = initBits;
        maxCode = (1 << bits) - 1;
        clearPending = false;
      } else {
        ++bits;
        maxCode = bits == kMaxBits ? kMaxCodes : (1 << bits) - 1;
      }
    }
  }
  void EmptyHash() { std::fill(std::begin(hashKeys), std::end(hashKeys), -1); }
};

}  // namespace

void GIFLZWCompress(TStream& Stream, int32_t Height, int32_t Width, int32_t BitsPerPixel, const uint8_t* Data,
                   bool Interlaced, std::atomic<bool>* Aborting) {
  if (BitsPerPixel < 1 || BitsPerPixel > 8) {
    if (Aborting) Aborting->store(true);
    return;
  }
  const int codeSize = std::max(BitsPerPixel, 2);
  const int64_t pixels = (Width > 0 && Height > 0) ? int64_t(Width) * Height : 0;
  if (pixels > 0 && !Data) {
    if (Aborting) Aborting->store(true);
    return;
  }
  // A pixel the code size cannot hold would corrupt the stream: refuse it all.
  if (codeSize < 8) {
    uint8_t any = 0;
    const uint8_t high = uint8_t(0xFF << codeSize);
    for (int64_t i = 0; i < pixels; ++i) any |= Data[i] & high;
    if (any) {
      if (Aborting) Aborting->store(true);
      return;
    }
  }
  std::unique_ptr<TGIFEncoder> e(new (std::nothrow) TGIFEncoder);
  if (!e) {
    if (Aborting) Aborting->store(true);
    return;
  }
  const uint8_t sizeByte = uint8_t(codeSize);
  IESafeStreamWrite(Stream, Aborting, &sizeByte, 1);
  e->stream = &Stream;
  e->aborting = Aborting;
  e->initBits = codeSize + 1;
  e->bits = e->initBits;
  e->maxCode = (1 << e->bits) - 1;
  e->clear = 1 << codeSize;
  e->end = e->clear + 1;
  e->next = e->clear + 2;
  e->EmptyHash();
  e->Put(e->clear);

  if (pixels > 0) {
    const std::vector<int32_t> rows = RowOrder(Height, Interlaced);
    int prefix = -1;
    for (int32_t y : rows) {
      const uint8_t* p = Data + int64_t(y) * Width;
      int32_t x = 0;
      if (prefix < 0) prefix = p[x++];
      for (; x < Width; ++x) {
        const int c = p[x];
        const int32_t key = (int32_t(c) << 12) + prefix;
        int slot = (c << kHashShift) ^ prefix;
        if (e->hashKeys[slot] == key) {
          prefix = e->hashCodes[slot];
          continue;
        }
        if (e->hashKeys[slot] >= 0) {
          const int disp = slot == 0 ? 1 : kHashSize - slot;
          bool hit = false;
          do {
            slot -= disp;
            if (slot < 0) slot += kHashSize;
            if (e->hashKeys[slot] == key) {
              hit = true;
              break;
            }
          } while (e->hashKeys[slot] > 0);
          if (hit) {
            prefix = e->hashCodes[slot];
            continue;
          }
        }
        e->Put(prefix);
        if (e->next < kMaxCodes) {
          e->hashCodes[slot] = uint16_t(e->next++);
          e->hashKeys[slot] = key;
        } else {
          e->EmptyHash();
          e->next = e->clear + 2;
          e->clearPending = true;
          e->Put(e->clear);
        }
        prefix = c;
      }
    }
    e->Put(prefix);
  }
  e->Put(e->end);
  if (e->accBits > 0) e->PutByte(uint8_t(e->acc));
  e->FlushPacket();
  const uint8_t terminator = 0;
  IESafeStreamWrite(Stream, Aborting, &terminator, 1);
}
