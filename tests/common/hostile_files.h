// Small files whose cost sits where no in-process charge of the load's
// budget reaches (a codec's own structures, the rasterizer, a C library's
// allocation), each made here: the table the decoder-process tests run
// through imgtool, the program's load, its palette and paste.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "platform/base/stream.h"
#include "tests/common/bytebuild.h"
#include "tests/common/fewrows.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"

#if defined(__SANITIZE_ADDRESS__)
#define LUMARIS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMARIS_TEST_ASAN 1
#endif
#endif
#ifndef LUMARIS_TEST_ASAN
#define LUMARIS_TEST_ASAN 0
#endif
#if LUMARIS_TEST_ASAN
// The sanitizer runtime's own call (its header is not shipped with GCC):
// empties the quarantine and hands free memory back to the system.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace hostilefiles {

using Bytes = std::string;
using testbytes::Deflated;
using testbytes::PNGChunk;
using testbytes::Put16;
using testbytes::Put16BE;
using testbytes::Put32;
using testbytes::Put32BE;

// A JPEG 2000 code stream of w x h whose coding style asks for the smallest
// precincts there are (1 x 1 at the lowest resolution, 2 x 2 above): the
// decoder's precinct structures grow with the image, whatever the bytes.
inline Bytes J2KTinyPrecincts(uint32_t w, uint32_t h) {
  Bytes b = testbytes::J2KFlat(w, h);
  const size_t cod = b.find(std::string("\xff\x52\x00\x0c", 4));
  Bytes c("\xff\x52", 2);
  Put16BE(c, 12 + 6);
  // Scod: precincts given; the rest as the flat stream has it; then one
  // PPx/PPy byte per resolution.
  c += std::string("\x01\x00\x00\x01\x00\x05\x04\x04\x00\x01", 10);
  c += std::string("\x00\x11\x11\x11\x11\x11", 6);
  return b.substr(0, cod) + c + b.substr(cod + 14);
}

// An arithmetic-coded progressive gray JPEG (SOF10) of w x h made of
// `scans` DC scans of `coded` zero bytes each: every scan walks every block
// of the frame, and the coded bytes make the file as large as its image may
// be for the load's budget.
inline Bytes JPEGArithmeticScans(uint32_t w, uint32_t h, int scans, size_t coded) {
  Bytes b("\xff\xd8", 2);
  b += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');
  b += std::string("\xff\xca\x00\x0b\x08", 5);
  Put16BE(b, h);
  Put16BE(b, w);
  b += std::string("\x01\x01\x11\x00", 4);
  for (int i = 0; i < scans; ++i)
    b += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00", 10) + std::string(coded, '\0');
  return b + std::string("\xff\xd9", 2);
}

// An enhanced metafile of a w x h frame (pixels at 96 dots an inch) holding
// one polygon of `points` points that zig-zags from top to bottom: every
// edge crosses every row.
inline Bytes EMFZigZagPolygon(uint32_t w, uint32_t h, uint32_t points) {
  const uint32_t fw = w * 2540 / 96, fh = h * 2540 / 96;
  Bytes r;
  Put32(r, 86);  // EMR_POLYGON16
  Put32(r, 28 + 4 * points);
  for (uint32_t v : {0u, 0u, w - 1, h - 1}) Put32(r, v);
  Put32(r, points);
  for (uint32_t i = 0; i < points; ++i) {
    Put16(r, (i * (w - 1)) / points);
    Put16(r, i % 2 ? h - 1 : 0);
  }
  Put32(r, 14);  // EMR_EOF
  Put32(r, 20);
  Put32(r, 0);
  Put32(r, 16);
  Put32(r, 20);
  Bytes b;
  Put32(b, 1);
  Put32(b, 88);
  for (uint32_t v : {0u, 0u, w - 1, h - 1}) Put32(b, v);
  for (uint32_t v : {0u, 0u, fw, fh}) Put32(b, v);
  Put32(b, 0x464D4520);
  Put32(b, 0x10000);
  Put32(b, uint32_t(88 + r.size()));
  Put32(b, 2);
  Put16(b, 0);
  Put16(b, 0);
  for (uint32_t v : {0u, 0u, 0u, 1000u, 1000u, 100u, 100u}) Put32(b, v);
  return b + r;
}

// The objects file of a store that `fill` fills.
inline Bytes ObjectsFile(const std::function<void(TIEVObjectStore&)>& fill) {
  TIEVObjectStore s;
  fill(s);
  TMemoryStream ms;
  IEVWriteObjectsStream(s, ms);
  return Bytes(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size()));
}

// An objects file of one closed, filled polyline of `points` points that
// zig-zags over w x h: every edge crosses every row of the extent.
inline Bytes ObjectsZigZag(int32_t w, int32_t h, int32_t points) {
  return ObjectsFile([&](TIEVObjectStore& s) {
    const int32_t o = s.AddNewObject();
    s.SetObjKind(o, iokPolyline);
    TIEVObject* line = s.GetObj(o);
    line->Left = 0;
    line->Top = 0;
    line->Right = w;
    line->Bottom = h;
    line->BrushStyle = bsSolid;
    line->Closed = 1;
    line->PenWidth = 3;
    for (int32_t i = 0; i < points; ++i) s.AddPolylinePoint(o, i * (w - 1) / points, i % 2 ? h - 1 : 0);
  });
}

// An objects file of one box of w x h: the merge of the objects onto a
// background works on copies of that size.
inline Bytes ObjectsBox(int32_t w, int32_t h) {
  return ObjectsFile([&](TIEVObjectStore& s) {
    const int32_t o = s.AddNewObject();
    s.SetObjKind(o, iokBox);
    TIEVObject* box = s.GetObj(o);
    box->Right = w;
    box->Bottom = h;
  });
}

// An interlaced (Adam7) 1-bit palette PNG of w x h with a transparency
// entry, all zero: its reader expands it to colour with alpha at once.
inline Bytes PNGInterlacedPaletteWithTransparency(uint32_t w, uint32_t h) {
  Bytes ihdr;
  Put32BE(ihdr, w);
  Put32BE(ihdr, h);
  ihdr += Bytes("\x01\x03\x00\x00\x01", 5);
  Bytes raw;
  const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
  const uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
  for (int p = 0; p < 7; ++p) {
    const uint32_t pw = w > x0[p] ? (w - x0[p] + dx[p] - 1) / dx[p] : 0;
    const uint32_t ph = h > y0[p] ? (h - y0[p] + dy[p] - 1) / dy[p] : 0;
    if (pw && ph) raw.append(size_t(ph) * ((pw + 7) / 8 + 1), '\0');
  }
  return Bytes("\x89PNG\r\n\x1a\n", 8) + PNGChunk("IHDR", ihdr) + PNGChunk("PLTE", Bytes("\0\0\0\xff\xff\xff", 6)) +
         PNGChunk("tRNS", Bytes("\x00", 1)) + PNGChunk("IDAT", Deflated(raw)) + PNGChunk("IEND", "");
}

// A 1-bit gray PNG of w x h, all zero (what a pasted bilevel image is).
inline Bytes PNGBilevel(uint32_t w, uint32_t h) {
  Bytes ihdr;
  Put32BE(ihdr, w);
  Put32BE(ihdr, h);
  ihdr += Bytes("\x01\x00\x00\x00\x00", 5);
  const Bytes rows(size_t(h) * ((w + 7) / 8 + 1), '\0');
  return Bytes("\x89PNG\r\n\x1a\n", 8) + PNGChunk("IHDR", ihdr) + PNGChunk("IDAT", Deflated(rows)) +
         PNGChunk("IEND", "");
}

struct TRow {
  const char* name;
  const char* file;
  std::function<Bytes()> make;
  bool pasted = false;  // an image a user pastes rather than opens
};

// The rows, trimmed to a few in the thread sanitizer stage (tests/common/
// fewrows.h): what runs on the program's threads is the same for every row.
inline const std::vector<TRow>& Rows() {
  static const std::vector<TRow> all = {
      {"J2K: the smallest precincts over 1000x1000 in 108 bytes", "a.j2k", [] { return J2KTinyPrecincts(1000, 1000); }},
      {"J2K: the smallest precincts over 12000x12000", "b.j2k", [] { return J2KTinyPrecincts(12000, 12000); }},
      {"JPEG: 498 arithmetic progressive scans of 5000x5000 in 65 KB", "a.jpg",
       [] { return JPEGArithmeticScans(5000, 5000, 498, 120); }},
      {"EMF: one polygon of 2000 points zig-zagging over 4000x4000", "a.emf",
       [] { return EMFZigZagPolygon(4000, 4000, 2000); }},
      {"objects: one filled polyline of 2000 points zig-zagging over 4000x4000", "a.iev",
       [] { return ObjectsZigZag(4000, 4000, 2000); }},
      {"objects: one box of 20000x20000", "b.iev", [] { return ObjectsBox(20000, 20000); }},
      {"PNG: interlaced 1-bit palette with transparency, 20000x20000", "a.png",
       [] { return PNGInterlacedPaletteWithTransparency(20000, 20000); }},
      {"PNG: 1-bit 5600x5600 (a pasted bilevel image)", "b.png", [] { return PNGBilevel(5600, 5600); }, true},
  };
  static const std::vector<TRow> rows = [] {
    std::vector<TRow> run;
    for (size_t i = 0; i < all.size(); ++i)
      if (RowRuns(i, all.size())) run.push_back(all[i]);
    return run;
  }();
  return rows;
}

// This process's resident memory in bytes (-1 when it cannot be read). Under
// AddressSanitizer freed blocks wait in its quarantine, still resident: they
// are handed back first, so that what is measured is what the process holds.
inline int64_t ResidentBytes() {
#if LUMARIS_TEST_ASAN
  __sanitizer_purge_allocator();
#endif
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}
// How far the program's resident memory may be from where it was once a
// hostile file has been refused.
constexpr int64_t kResidentSlack = int64_t{64} << 20;

}  // namespace hostilefiles
