// JPEG 2000 recognisers, reader and writer over OpenJPEG. The codec reads and
// writes the caller's stream through callbacks (no temporary files); the
// reader turns the codec's components (any precision, sign and sampling) into
// a 1-bit or 24-bit bitmap with an optional alpha plane, and the writer makes
// gray, RGB or RGBA images, lossless or at a rate, in layer or resolution
// order. Sizes are checked against the pixel limit before anything decodes.
#include "formats/iej2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iebytes.h"
#include "core/ieview.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"

namespace {

// ---- YCbCr tables ----

struct TYCbCrTables {
  int CrToR[256], CbToB[256], CrToG[256], CbToG[256];
};

TYCbCrTables BuildYCbCrTables() {
  TYCbCrTables t{};
  // The factors are computed in single precision from the luma weights.
  const float wr = 0.299f, wg = 0.587f, wb = 0.114f;
  const float kCrR = 2.0f - 2.0f * wr;
  const float kCbB = 2.0f - 2.0f * wb;
  const float kCrG = wr * kCrR / wg;
  const float kCbG = wb * kCbB / wg;
  for (int v = 0; v < 256; ++v) {
    const float d = static_cast<float>(v - 128);
    t.CrToR[v] = static_cast<int>(std::nearbyint(kCrR * d));
    t.CbToB[v] = static_cast<int>(std::nearbyint(kCbB * d));
    t.CrToG[v] = -static_cast<int>(std::nearbyint(kCrG * d));
    t.CbToG[v] = -static_cast<int>(std::nearbyint(kCbG * d));
  }
  return t;
}

const TYCbCrTables& YCbCrTables() {
  static const TYCbCrTables tables = BuildYCbCrTables();
  return tables;
}

inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// ---- The codec's stream over ours ----

// Offsets the codec asks for count from the position the stream had when the
// codec got it; reads stop at `end`.
struct TOpjStreamState {
  TStream* stream = nullptr;
  int64_t start = 0;
  int64_t end = 0;  // reading only
  bool failed = false;
};

OPJ_SIZE_T OpjRead(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* st = static_cast<TOpjStreamState*>(user);
  try {
    const int64_t left = st->end - st->stream->Position();
    if (left <= 0) return static_cast<OPJ_SIZE_T>(-1);
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(count));
    const int64_t got = st->stream->Read(buffer, n);
    if (got <= 0) return static_cast<OPJ_SIZE_T>(-1);
    return static_cast<OPJ_SIZE_T>(got);
  } catch (...) {
    st->failed = true;
    return static_cast<OPJ_SIZE_T>(-1);
  }
}

OPJ_SIZE_T OpjWrite(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* st = static_cast<TOpjStreamState*>(user);
  try {
    const int64_t put = st->stream->Write(buffer, static_cast<int64_t>(count));
    if (put == static_cast<int64_t>(count)) return count;
  } catch (...) {
  }
  st->failed = true;
  return static_cast<OPJ_SIZE_T>(-1);
}

OPJ_OFF_T OpjSkip(OPJ_OFF_T count, void* user) {
  auto* st = static_cast<TOpjStreamState*>(user);
  try {
    const int64_t target = st->stream->Position() + count;
    if (target < st->start) return -1;
    st->stream->Seek(target, soBeginning);
    return count;
  } catch (...) {
    st->failed = true;
    return -1;
  }
}

OPJ_BOOL OpjSeek(OPJ_OFF_T offset, void* user) {
  auto* st = static_cast<TOpjStreamState*>(user);
  try {
    if (offset < 0) return OPJ_FALSE;
    st->stream->Seek(st->start + offset, soBeginning);
    return OPJ_TRUE;
  } catch (...) {
    st->failed = true;
    return OPJ_FALSE;
  }
}

// The codec's messages go to the debug log, never to the terminal.
void OpjMessage(const char* msg, void*) {
  if (!msg) return;
  std::string text = msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  IEDebugLog("JPEG 2000: " + text);
}
void OpjQuiet(const char*, void*) {}

struct TCodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TStreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TCodecPtr = std::unique_ptr<opj_codec_t, TCodecDeleter>;
using TOpjStreamPtr = std::unique_ptr<opj_stream_t, TStreamDeleter>;
using TImagePtr = std::unique_ptr<opj_image_t, TImageDeleter>;

void InstallHandlers(opj_codec_t* codec) {
  opj_set_error_handler(codec, OpjMessage, nullptr);
  opj_set_warning_handler(codec, OpjQuiet, nullptr);
  opj_set_info_handler(codec, OpjQuiet, nullptr);
}

bool ReadSignature(TStream& Stream, uint8_t* buf, int64_t n) {
  const int64_t pos = Stream.Position();
  bool ok = false;
  try {
    ok = Stream.Read(buf, n) == n;
  } catch (...) {
    ok = false;
  }
  Stream.Seek(pos, soBeginning);
  return ok;
}

bool IsJP2Bytes(const uint8_t* b) {
  static const uint8_t sig[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  return std::memcmp(b, sig, 12) == 0;
}
bool IsJ2KBytes(const uint8_t* b) { return b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51; }

// ---- Decoding ----

// The most pixels one byte of code stream is taken to give. A flat image codes
// in almost nothing (4000 x 4000 of one gray in 169 bytes), so this is a
// choice, not the codec's bound: far beyond the ratios real files are written
// at (a natural RGB image at 1:5000 gives about 15000 pixels a byte).
constexpr int64_t kJ2KPixelsPerByte = 16384;
// The bytes a pixel of `comps` components takes as the reader holds it:
// 24-bit colour (gray too), and an alpha plane beside it.
int64_t J2KHeldBytesPerPixel(uint32_t comps) { return comps == 2 || comps >= 4 ? 4 : 3; }


// ---- The coding passes the packet headers give ----

// The decoder runs every coding pass a packet header gives a code block over
// every sample of the block, whatever data comes with it: a few bytes a
// block can name 88 passes over 64 x 64 samples. What the headers give is
// counted here, before the codec sees the stream, by walking the packet
// headers of the code stream's structures as most encoders write them; for
// anything else (packed headers, progression changes, coding styles in tile
// headers, segments per pass, several precincts in a position order) the
// walk says it does not know, and nothing is refused for it.
struct TJ2KPasses {
  bool known = false;
  int64_t samplePasses = 0;  // each block's passes x its samples, added up
  int64_t samples = 0;       // the samples of every tile-component
  // The memory the codec's structures of the largest tile take (its
  // precincts, their tag trees and code blocks), from the main header's
  // geometry and coding styles whether or not the walk follows the packets;
  // 0 when the main header does not give them.
  int64_t structureBytes = 0;
};

// What the codec keeps for each precinct of each band (its record, two tag
// trees and its code-block array) and for each code block, in bytes, at the
// least: the smallest precincts make a few bytes of header set up millions.
constexpr int64_t kJ2KPrecinctBandBytes = 256;
constexpr int64_t kJ2KCodeBlockBytes = 128;

// The passes a file may give beyond this many a sample must come with data:
// an encoder's passes carry bits (a lossless 8-bit image has some 30 passes
// a sample and half a byte of data a sample; one coded at 0.01 bit a pixel a
// few passes), while passes given a few bytes a block cost all the same.
constexpr int64_t kJ2KFreePassesPerSample = 8;
constexpr int64_t kJ2KSamplePassesPerByte = 8192;
// Code streams of up to this many bytes are walked: a larger one backs more
// passes with its data than the walk would bound (its decode is held to the
// time its size gives).
constexpr int64_t kJ2KWalkedBytes = int64_t{4} << 20;
// The code blocks the walk keeps (some 40 bytes each): a 100-megapixel RGB
// image has some 75,000 blocks of 64 x 64.
constexpr int64_t kJ2KWalkedBlocks = int64_t{1} << 20;

namespace j2kwalk {

inline int64_t J2kCeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
inline int64_t FloorDivPow(int64_t a, int e) { return a >> e; }
inline int64_t CeilDivPow(int64_t a, int e) { return (a + (int64_t{1} << e) - 1) >> e; }

// Packet header bits (after a byte of 0xFF, the next byte holds seven).
class TBits {
public:
  TBits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Bit(uint32_t& b) {
    if (ct_ == 0) {
      if (at_ >= n_) return false;
      const bool stuffed = last_ == 0xFF;
      last_ = p_[at_++];
      buf_ = last_;
      ct_ = stuffed ? 7 : 8;
    }
    --ct_;
    b = (buf_ >> ct_) & 1u;
    return true;
  }
  bool Bits(int count, uint32_t& v) {
    v = 0;
    for (int i = 0; i < count; ++i) {
      uint32_t b;
      if (!Bit(b)) return false;
      v = (v << 1) | b;
    }
    return true;
  }
  // The end of a header: a last 0xFF byte is followed by a stuffed one.
  size_t Align() {
    ct_ = 0;
    if (last_ == 0xFF && at_ < n_) ++at_;
    last_ = 0;
    return at_;
  }
  void Restart(size_t at) {
    at_ = at;
    ct_ = 0;
    last_ = 0;
  }

private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
  int ct_ = 0;
  uint32_t buf_ = 0;
  uint8_t last_ = 0;
};

// A tag tree over w x h leaves, decoded as packet headers code it.
class TTagTree {
public:
  TTagTree(int64_t w, int64_t h) {
    for (;;) {
      levels_.push_back({w, h, size_t(0)});
      if (w == 1 && h == 1) break;
      w = (w + 1) / 2;
      h = (h + 1) / 2;
    }
    size_t total = 0;
    for (auto& l : levels_) {
      l.at = total;
      total += size_t(l.w * l.h);
    }
    value_.assign(total, kUnknown);
    low_.assign(total, 0);
  }
  // Whether the leaf's value is below threshold, reading what it takes;
  // false in `ok` when the bits run out.
  bool Below(TBits& bits, int64_t x, int64_t y, int32_t threshold, bool& ok) {
    int32_t low = 0;
    for (size_t l = levels_.size(); l-- > 0;) {
      const size_t i = levels_[l].at + size_t((y >> l) * levels_[l].w + (x >> l));
      if (low > low_[i]) low_[i] = low;
      else low = low_[i];
      while (low < threshold && low < value_[i]) {
        uint32_t b;
        if (!bits.Bit(b)) {
          ok = false;
          return false;
        }
        if (b) value_[i] = low;
        else ++low;
      }
      low_[i] = low;
      if (l == 0) return value_[i] < threshold;
    }
    return false;
  }

private:
  static constexpr int32_t kUnknown = INT32_MAX;
  struct TLevel {
    int64_t w, h;
    size_t at;
  };
  std::vector<TLevel> levels_;
  std::vector<int32_t> value_, low_;
};

// The coding style of a component.
struct TStyle {
  int levels = 0;
  int xcb = 6, ycb = 6;  // code-block size exponents
  int cblkStyle = 0;
  bool precincts = false;
  uint8_t ppx[33] = {}, ppy[33] = {};
};

// One band of a precinct: its code blocks, their tag trees and states.
struct TBandBlocks {
  int64_t x0 = 0, y0 = 0, w = 0, h = 0;  // the grid of blocks
  std::vector<int64_t> area;             // each block's samples
  std::vector<uint8_t> included;
  std::vector<uint8_t> lblock;
  std::vector<uint8_t> segPasses;  // the passes of the block's open segment
  std::unique_ptr<TTagTree> inclusion, zero;
};

struct TGeometry {
  int64_t x0, y0, x1, y1;
};

// The band rectangles of resolution r of a tile-component (1 band at r 0).
int Bands(const TGeometry& tc, int levels, int r, TGeometry out[3]) {
  if (r == 0) {
    out[0] = {CeilDivPow(tc.x0, levels), CeilDivPow(tc.y0, levels), CeilDivPow(tc.x1, levels),
              CeilDivPow(tc.y1, levels)};
    return 1;
  }
  const int nb = levels - r + 1;
  const int64_t half = int64_t{1} << (nb - 1);
  const int xob[3] = {1, 0, 1}, yob[3] = {0, 1, 1};
  for (int b = 0; b < 3; ++b)
    out[b] = {CeilDivPow(tc.x0 - half * xob[b], nb), CeilDivPow(tc.y0 - half * yob[b], nb),
              CeilDivPow(tc.x1 - half * xob[b], nb), CeilDivPow(tc.y1 - half * yob[b], nb)};
  return 3;
}

// A tile's walk: its packets in order from the data of its tile-parts.
class TTileWalk {
public:
  TTileWalk(const std::vector<TGeometry>& comps, const std::vector<TStyle>& styles, int progression, int layers,
            bool sop, bool eph, int64_t& blocksLeft)
      : comps_(comps), styles_(styles), progression_(progression), layers_(layers), sop_(sop), eph_(eph),
        blocksLeft_(blocksLeft) {}

  // Adds the passes the tile's packets give; false when the walk cannot
  // follow them (the data ends inside a header, or a structure it does not
  // take).
  bool Walk(const uint8_t* data, size_t size, int64_t& samplePasses) {
    data_ = data;
    size_ = size;
    const int comps = int(comps_.size());
    int maxLevels = 0;
    for (const TStyle& s : styles_) maxLevels = std::max(maxLevels, s.levels);
    // The precinct grid of every resolution of every component.
    grids_.assign(size_t(comps), {});
    bool onePrecinct = true;
    for (int c = 0; c < comps; ++c) {
      const TStyle& s = styles_[size_t(c)];
      for (int r = 0; r <= s.levels; ++r) {
        const int shift = s.levels - r;
        const TGeometry res{CeilDivPow(comps_[size_t(c)].x0, shift), CeilDivPow(comps_[size_t(c)].y0, shift),
                            CeilDivPow(comps_[size_t(c)].x1, shift), CeilDivPow(comps_[size_t(c)].y1, shift)};
        const int px = s.precincts ? s.ppx[r] : 15, py = s.precincts ? s.ppy[r] : 15;
        TGrid g;
        g.px = px;
        g.py = py;
        g.x0 = FloorDivPow(res.x0, px);
        g.y0 = FloorDivPow(res.y0, py);
        g.nx = res.x1 > res.x0 ? CeilDivPow(res.x1, px) - g.x0 : 0;
        g.ny = res.y1 > res.y0 ? CeilDivPow(res.y1, py) - g.y0 : 0;
        // Precincts that no data could give a header are a code stream this
        // walk does not follow (the codec's own structures are the other
        // row of this table).
        if (g.nx * g.ny > int64_t(size) * 8 + 1) return false;
        if (g.nx * g.ny > 1) onePrecinct = false;
        grids_[size_t(c)].push_back(g);
      }
    }
    bits_ = std::make_unique<TBits>(data, size);
    // A packet that fails ends the walk: where the data ran out (the codec
    // takes the packets after as empty), what was counted stands.
    auto packet = [&](int l, int r, int c, int64_t p) {
      if (c >= comps || r > styles_[size_t(c)].levels) return true;
      const TGrid& g = grids_[size_t(c)][size_t(r)];
      if (p >= g.nx * g.ny) return true;
      return Packet(l, r, c, p, samplePasses);
    };
    switch (progression_) {
      case 0:  // LRCP
        for (int l = 0; l < layers_; ++l)
          for (int r = 0; r <= maxLevels; ++r)
            for (int c = 0; c < comps; ++c)
              for (int64_t p = 0; r <= styles_[size_t(c)].levels && p < Count(c, r); ++p)
                if (!packet(l, r, c, p)) return ended_;
        return true;
      case 1:  // RLCP
        for (int r = 0; r <= maxLevels; ++r)
          for (int l = 0; l < layers_; ++l)
            for (int c = 0; c < comps; ++c)
              for (int64_t p = 0; r <= styles_[size_t(c)].levels && p < Count(c, r); ++p)
                if (!packet(l, r, c, p)) return ended_;
        return true;
      case 2:  // RPCL: with one precinct a resolution, resolutions, components, layers
        if (!onePrecinct) return false;
        for (int r = 0; r <= maxLevels; ++r)
          for (int c = 0; c < comps; ++c)
            for (int l = 0; l < layers_; ++l)
              if (!packet(l, r, c, 0)) return ended_;
        return true;
      case 3:  // PCRL
      case 4:  // CPRL: with one precinct a resolution, components, resolutions, layers
        if (!onePrecinct) return false;
        for (int c = 0; c < comps; ++c)
          for (int r = 0; r <= styles_[size_t(c)].levels; ++r)
            for (int l = 0; l < layers_; ++l)
              if (!packet(l, r, c, 0)) return ended_;
        return true;
      default: return false;
    }
  }

private:
  struct TGrid {
    int px = 15, py = 15;
    int64_t x0 = 0, y0 = 0, nx = 0, ny = 0;
  };

  int64_t Count(int c, int r) const {
    const TGrid& g = grids_[size_t(c)][size_t(r)];
    return g.nx * g.ny;
  }

  // The code blocks of the precinct p of resolution r of component c, band
  // by band, made when its first packet with data comes.
  std::vector<TBandBlocks>* Precinct(int r, int c, int64_t p) {
    const uint64_t key = (uint64_t(c) << 40) | (uint64_t(r) << 34) | uint64_t(p);
    auto it = precincts_.find(key);
    if (it != precincts_.end()) return &it->second;
    const TStyle& s = styles_[size_t(c)];
    const TGrid& g = grids_[size_t(c)][size_t(r)];
    TGeometry bands[3];
    const int nb = Bands(comps_[size_t(c)], s.levels, r, bands);
    // The precinct in band coordinates (halved above resolution 0).
    const int cpx = r == 0 ? g.px : g.px - 1, cpy = r == 0 ? g.py : g.py - 1;
    if (cpx < 0 || cpy < 0) {
      ended_ = false;
      return nullptr;
    }
    const int xcb = std::min(s.xcb, cpx), ycb = std::min(s.ycb, cpy);
    const int64_t px = g.x0 + p % g.nx, py = g.y0 + p / g.nx;
    std::vector<TBandBlocks> blocks(static_cast<size_t>(nb));
    TGeometry rects[3];
    int64_t total = 0;
    for (int b = 0; b < nb; ++b) {
      const TGeometry& band = bands[b];
      rects[b] = {std::max(band.x0, px << cpx), std::max(band.y0, py << cpy), std::min(band.x1, (px + 1) << cpx),
                  std::min(band.y1, (py + 1) << cpy)};
      if (rects[b].x1 > rects[b].x0 && rects[b].y1 > rects[b].y0)
        total += (CeilDivPow(rects[b].x1, xcb) - FloorDivPow(rects[b].x0, xcb)) *
                 (CeilDivPow(rects[b].y1, ycb) - FloorDivPow(rects[b].y0, ycb));
    }
    // The walk keeps a few bytes a block: past its share of blocks it stops
    // and does not know.
    if (total > blocksLeft_) {
      ended_ = false;
      return nullptr;
    }
    blocksLeft_ -= total;
    for (int b = 0; b < nb; ++b) {
      const int64_t x0 = rects[b].x0, y0 = rects[b].y0, x1 = rects[b].x1, y1 = rects[b].y1;
      TBandBlocks& bb = blocks[size_t(b)];
      if (x1 <= x0 || y1 <= y0) continue;
      bb.x0 = FloorDivPow(x0, xcb);
      bb.y0 = FloorDivPow(y0, ycb);
      bb.w = CeilDivPow(x1, xcb) - bb.x0;
      bb.h = CeilDivPow(y1, ycb) - bb.y0;
      bb.area.resize(size_t(bb.w * bb.h));
      for (int64_t j = 0; j < bb.h; ++j)
        for (int64_t i = 0; i < bb.w; ++i) {
          const int64_t bx0 = std::max(x0, (bb.x0 + i) << xcb), bx1 = std::min(x1, (bb.x0 + i + 1) << xcb);
          const int64_t by0 = std::max(y0, (bb.y0 + j) << ycb), by1 = std::min(y1, (bb.y0 + j + 1) << ycb);
          bb.area[size_t(j * bb.w + i)] = std::max<int64_t>(bx1 - bx0, 0) * std::max<int64_t>(by1 - by0, 0);
        }
      bb.included.assign(bb.area.size(), 0);
      bb.lblock.assign(bb.area.size(), 3);
      bb.segPasses.assign(bb.area.size(), 0);
      bb.inclusion = std::make_unique<TTagTree>(bb.w, bb.h);
      bb.zero = std::make_unique<TTagTree>(bb.w, bb.h);
    }
    return &precincts_.emplace(key, std::move(blocks)).first->second;
  }

  // One packet's header, and its body skipped. False at the end of the data
  // (ended_) or at what the walk does not follow.
  bool Packet(int l, int r, int c, int64_t p, int64_t& samplePasses) {
    const uint8_t* d = data_;
    if (sop_ && at_ + 6 <= size_ && d[at_] == 0xFF && d[at_ + 1] == 0x91) at_ += 6;
    ended_ = true;  // until the header is read whole
    if (at_ >= size_) return false;
    bits_->Restart(at_);
    uint32_t present;
    if (!bits_->Bit(present)) return false;
    int64_t body = 0;
    if (present) {
      std::vector<TBandBlocks>* bands = Precinct(r, c, p);
      if (!bands) return false;
      for (TBandBlocks& bb : *bands)
        for (int64_t j = 0; j < bb.h; ++j)
          for (int64_t i = 0; i < bb.w; ++i) {
            const size_t k = size_t(j * bb.w + i);
            bool ok = true;
            uint32_t in = 0;
            if (bb.included[k]) {
              if (!bits_->Bit(in)) return false;
            } else {
              in = bb.inclusion->Below(*bits_, i, j, l + 1, ok) ? 1 : 0;
              if (!ok) return false;
              if (in) {
                // The zero bit planes: read as the codec reads them.
                int32_t t = 1;
                while (!bb.zero->Below(*bits_, i, j, t, ok)) {
                  if (!ok) return false;
                  if (++t > 74) {
                    ended_ = false;
                    return false;
                  }
                }
                bb.included[k] = 1;
              }
            }
            if (!in) continue;
            uint32_t v, passes;
            if (!bits_->Bit(v)) return false;
            if (!v) passes = 1;
            else if (!bits_->Bit(v)) return false;
            else if (!v) passes = 2;
            else if (!bits_->Bits(2, v)) return false;
            else if (v < 3) passes = 3 + v;
            else if (!bits_->Bits(5, v)) return false;
            else if (v < 31) passes = 6 + v;
            else if (!bits_->Bits(7, v)) return false;
            else passes = 37 + v;
            for (;;) {
              if (!bits_->Bit(v)) return false;
              if (!v) break;
              if (++bb.lblock[k] > 32) {
                ended_ = false;
                return false;
              }
            }
            // One length for each segment the passes fill (109 passes a
            // segment without the styles that end one at each pass).
            for (uint32_t left = passes; left > 0;) {
              const uint32_t n = std::min<uint32_t>(kSegmentPasses - bb.segPasses[k], left);
              int log2 = 0;
              while ((n >> (log2 + 1)) != 0) ++log2;
              if (bb.lblock[k] + log2 > 32 || !bits_->Bits(bb.lblock[k] + log2, v)) return false;
              body += v;
              bb.segPasses[k] = uint8_t((bb.segPasses[k] + n) % kSegmentPasses);
              left -= n;
            }
            samplePasses += int64_t{passes} * bb.area[k];
          }
    }
    ended_ = false;
    at_ = bits_->Align();
    if (eph_ && at_ + 2 <= size_ && d[at_] == 0xFF && d[at_ + 1] == 0x92) at_ += 2;
    at_ += size_t(std::min<int64_t>(body, int64_t(size_)));
    return true;
  }

  static constexpr uint32_t kSegmentPasses = 109;

  const std::vector<TGeometry>& comps_;
  const std::vector<TStyle>& styles_;
  int progression_, layers_;
  bool sop_, eph_;
  int64_t& blocksLeft_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool ended_ = false;
  std::unique_ptr<TBits> bits_;
  size_t at_ = 0;
  std::vector<std::vector<TGrid>> grids_;
  std::map<uint64_t, std::vector<TBandBlocks>> precincts_;
};

// The coding style of a COD (whole = true) or COC segment's style bytes.
bool ReadStyle(const uint8_t* b, size_t n, bool precincts, TStyle& s) {
  if (n < 5) return false;
  s.levels = b[0];
  s.xcb = (b[1] & 0x0F) + 2;
  s.ycb = (b[2] & 0x0F) + 2;
  s.cblkStyle = b[3];
  s.precincts = precincts;
  if (s.levels > 32 || s.xcb + s.ycb > 12) return false;
  if (precincts) {
    if (n < size_t(5 + s.levels + 1)) return false;
    for (int r = 0; r <= s.levels; ++r) {
      s.ppx[r] = b[5 + r] & 0x0F;
      s.ppy[r] = b[5 + r] >> 4;
      if (r > 0 && (s.ppx[r] == 0 || s.ppy[r] == 0)) return false;
    }
  }
  return true;
}

// The codec's structures (kJ2KPrecinctBandBytes, kJ2KCodeBlockBytes) for a
// tile of w x h whatever its place: a grid at any offset has at most one
// precinct and one code block more in each direction than its size needs.
int64_t StructureBytes(int64_t w, int64_t h, const std::vector<std::pair<int, int>>& sub,
                       const std::vector<TStyle>& styles) {
  int64_t bytes = 0;
  for (size_t c = 0; c < sub.size(); ++c) {
    const TStyle& s = styles[c];
    const int64_t cw = J2kCeilDiv(w, sub[c].first), ch = J2kCeilDiv(h, sub[c].second);
    for (int r = 0; r <= s.levels; ++r) {
      const int shift = s.levels - r;
      const int64_t rw = CeilDivPow(cw, shift), rh = CeilDivPow(ch, shift);
      if (rw == 0 || rh == 0) continue;
      const int px = s.precincts ? s.ppx[r] : 15, py = s.precincts ? s.ppy[r] : 15;
      const int64_t nx = CeilDivPow(rw, px) + (rw > 1 ? 1 : 0), ny = CeilDivPow(rh, py) + (rh > 1 ? 1 : 0);
      // Above resolution 0 three bands of half the size, their precincts and
      // blocks halved too.
      const int bands = r == 0 ? 1 : 3;
      const int down = r == 0 ? 0 : 1;
      const int64_t bw = CeilDivPow(rw, down), bh = CeilDivPow(rh, down);
      const int xcb = std::min(s.xcb, std::max(px - down, 0)), ycb = std::min(s.ycb, std::max(py - down, 0));
      const int64_t blocks = (CeilDivPow(bw, xcb) + nx) * (CeilDivPow(bh, ycb) + ny);
      bytes = std::min(bytes + bands * (nx * ny * kJ2KPrecinctBandBytes + blocks * kJ2KCodeBlockBytes),
                       int64_t{1} << 60);
    }
  }
  return bytes;
}

}  // namespace j2kwalk

// Walks the code stream from `at` (SOC) to `end` and adds up the coding
// passes its packet headers give.
TJ2KPasses CountCodingPasses(TStream& stream, int64_t at, int64_t end) {
  using namespace j2kwalk;
  TJ2KPasses out;
  if (end - at < 4 || end - at > kJ2KWalkedBytes) return out;
  std::vector<uint8_t> b(static_cast<size_t>(end - at));
  stream.Seek(at, soBeginning);
  if (stream.Read(b.data(), int64_t(b.size())) != int64_t(b.size())) return out;
  auto be16 = [&](size_t i) { return uint32_t(b[i]) << 8 | b[i + 1]; };
  auto be32 = [&](size_t i) { return be16(i) << 16 | be16(i + 2); };
  // The main header.
  size_t pos = 2;
  uint32_t xs = 0, ys = 0, xo = 0, yo = 0, xt = 0, yt = 0, xto = 0, yto = 0;
  std::vector<std::pair<int, int>> sub;
  TStyle base;
  std::vector<TStyle> styles;
  std::vector<bool> own;
  int progression = 0, layers = 0;
  bool sop = false, eph = false, haveCod = false, walkable = true;
  for (;;) {
    if (pos + 4 > b.size()) return out;
    const uint32_t marker = be16(pos);
    if (marker == 0xFF90) break;
    const size_t len = be16(pos + 2);
    if (len < 2 || pos + 2 + len > b.size()) return out;
    const uint8_t* seg = b.data() + pos + 4;
    const size_t n = len - 2;
    if (marker == 0xFF51) {
      if (n < 36 || !sub.empty()) return out;
      xs = be32(pos + 6), ys = be32(pos + 10), xo = be32(pos + 14), yo = be32(pos + 18);
      xt = be32(pos + 22), yt = be32(pos + 26), xto = be32(pos + 30), yto = be32(pos + 34);
      const uint32_t comps = be16(pos + 38);
      if (comps == 0 || n < 36 + 3 * size_t(comps)) return out;
      for (uint32_t c = 0; c < comps; ++c) {
        const int dx = seg[36 + 3 * c + 1], dy = seg[36 + 3 * c + 2];
        if (dx == 0 || dy == 0) return out;
        sub.push_back({dx, dy});
      }
      styles.assign(comps, TStyle());
      own.assign(comps, false);
    } else if (marker == 0xFF52) {
      if (n < 5 + 5 || sub.empty()) return out;
      progression = seg[1];
      layers = int(uint32_t(seg[2]) << 8 | seg[3]);
      sop = seg[0] & 2;
      eph = seg[0] & 4;
      if (!ReadStyle(seg + 5, n - 5, seg[0] & 1, base)) return out;
      for (size_t c = 0; c < styles.size(); ++c)
        if (!own[c]) styles[c] = base;
      haveCod = true;
    } else if (marker == 0xFF53) {
      const size_t cb = sub.size() < 257 ? 1 : 2;
      if (n < cb + 1 + 5 || sub.empty()) return out;
      const size_t c = cb == 1 ? seg[0] : be16(pos + 4);
      if (c >= styles.size() || !ReadStyle(seg + cb + 1, n - cb - 1, seg[cb] & 1, styles[c])) return out;
      own[c] = true;
    } else if (marker == 0xFF5F || marker == 0xFF60) {
      walkable = false;  // progression changes, packed packet headers
    }
    pos += 2 + len;
  }
  if (!haveCod || layers < 1 || xt == 0 || yt == 0 || xs <= xo || ys <= yo || styles.size() != sub.size())
    return out;
  out.structureBytes = StructureBytes(std::min<int64_t>(xt, int64_t{xs} - xo), std::min<int64_t>(yt, int64_t{ys} - yo),
                                      sub, styles);
  if (!walkable) return out;
  for (const TStyle& s : styles)
    if (s.cblkStyle & 0x05) return out;  // segments per pass (bypass, termination on each pass)
  const uint64_t tilesX = (uint64_t{xs} - xto + xt - 1) / xt, tilesY = (uint64_t{ys} - yto + yt - 1) / yt;
  if (tilesX * tilesY > 65535) return out;
  // Each tile's data: its tile-parts' data, in order.
  std::vector<std::vector<std::pair<size_t, size_t>>> tiles(size_t(tilesX * tilesY));
  while (pos + 12 <= b.size() && be16(pos) == 0xFF90) {
    const uint32_t tile = be16(pos + 4), length = be32(pos + 6);
    if (be16(pos + 2) != 10 || tile >= tiles.size()) return out;
    const size_t partEnd = length == 0 ? b.size() : pos + length;
    if (length != 0 && (length < 14 || partEnd > b.size())) return out;
    size_t m = pos + 12;
    for (;;) {
      if (m + 2 > partEnd) return out;
      const uint32_t marker = be16(m);
      if (marker == 0xFF93) {
        m += 2;
        break;
      }
      if (m + 4 > partEnd || be16(m + 2) < 2) return out;
      // Coding styles, progression changes or packed headers of the tile.
      if (marker == 0xFF52 || marker == 0xFF53 || marker == 0xFF5F || marker == 0xFF61) return out;
      m += 2 + be16(m + 2);
    }
    tiles[tile].push_back({m, partEnd - m});
    if (length == 0) break;
    pos = partEnd;
  }
  int64_t blocksLeft = kJ2KWalkedBlocks;
  for (uint64_t t = 0; t < tiles.size(); ++t) {
    const uint64_t p = t % tilesX, q = t / tilesX;
    const int64_t tx0 = std::max<int64_t>(xto + int64_t(p) * xt, xo), tx1 = std::min<int64_t>(xto + int64_t(p + 1) * xt, xs);
    const int64_t ty0 = std::max<int64_t>(yto + int64_t(q) * yt, yo), ty1 = std::min<int64_t>(yto + int64_t(q + 1) * yt, ys);
    std::vector<TGeometry> comps;
    for (const auto& s : sub) {
      const TGeometry g{J2kCeilDiv(tx0, s.first), J2kCeilDiv(ty0, s.second), J2kCeilDiv(tx1, s.first), J2kCeilDiv(ty1, s.second)};
      out.samples += std::max<int64_t>(g.x1 - g.x0, 0) * std::max<int64_t>(g.y1 - g.y0, 0);
      comps.push_back(g);
    }
    if (tiles[t].empty()) continue;
    std::vector<uint8_t> joined;
    const uint8_t* data = b.data() + tiles[t][0].first;
    size_t size = tiles[t][0].second;
    if (tiles[t].size() > 1) {
      for (const auto& part : tiles[t]) joined.insert(joined.end(), b.begin() + std::ptrdiff_t(part.first),
                                                      b.begin() + std::ptrdiff_t(part.first + part.second));
      data = joined.data();
      size = joined.size();
    }
    TTileWalk walk(comps, styles, progression, layers, sop, eph, blocksLeft);
    if (!walk.Walk(data, size, out.samplePasses)) {
      TJ2KPasses unknown;
      unknown.structureBytes = out.structureBytes;
      return unknown;
    }
  }
  out.known = true;
  return out;
}

// Reads the code stream's image and tile size marker (in a JP2 file, inside
// the first code stream box) and checks it before the codec sees it: the
// image within the pixel limit, at least one component, a tile grid of at
// most 65535 tiles that the data can hold. The codec would otherwise set up
// any forged geometry.
bool TilePartsWhole(TStream& stream, int64_t at, int64_t end, uint64_t tiles, int64_t& tileData);

bool PrecheckSize(TStream& stream, int64_t start, int64_t end, bool jp2, bool* tilePartsWhole,
                  bool* dataHoldsImage, int64_t* imageData, int64_t* codeAt, int64_t* codeEnd) {
  int64_t at = start;
  if (jp2) {
    bool found = false;
    for (int boxes = 0; boxes < 4096 && at + 8 <= end; ++boxes) {
      uint8_t h[16];
      stream.Seek(at, soBeginning);
      if (stream.Read(h, 8) != 8) return false;
      uint64_t len = iebytes::BE32(h);
      int64_t head = 8;
      if (len == 1) {
        if (at + 16 > end || stream.Read(h + 8, 8) != 8) return false;
        len = (uint64_t{iebytes::BE32(h + 8)} << 32) | iebytes::BE32(h + 12);
        head = 16;
      }
      if (std::memcmp(h + 4, "jp2c", 4) == 0) {
        // The code stream box: to its end, or to the file's (length 0).
        if (len >= static_cast<uint64_t>(head) && len <= static_cast<uint64_t>(end - at))
          end = at + static_cast<int64_t>(len);
        at += head;
        found = true;
        break;
      }
      if (len == 0 || len < static_cast<uint64_t>(head) || len > static_cast<uint64_t>(end - at)) return false;
      at += static_cast<int64_t>(len);
    }
    if (!found) return false;
  }
  uint8_t b[42];
  if (end - at < 42) return false;
  stream.Seek(at, soBeginning);
  if (stream.Read(b, 42) != 42) return false;
  if (!IsJ2KBytes(b)) return false;
  const uint32_t xs = iebytes::BE32(b + 8), ys = iebytes::BE32(b + 12), xo = iebytes::BE32(b + 16), yo = iebytes::BE32(b + 20);
  const uint32_t xt = iebytes::BE32(b + 24), yt = iebytes::BE32(b + 28), xto = iebytes::BE32(b + 32), yto = iebytes::BE32(b + 36);
  const uint32_t comps = (uint32_t{b[40]} << 8) | b[41];
  if (xs <= xo || ys <= yo || xt == 0 || yt == 0 || comps == 0 || xto > xo || yto > yo) return false;
  if (!IEPixelCountAllowed(int64_t{xs} - xo, int64_t{ys} - yo)) return false;
  const uint64_t tilesX = (uint64_t{xs} - xto + xt - 1) / xt, tilesY = (uint64_t{ys} - yto + yt - 1) / yt;
  // Every tile has a tile-part of at least 14 bytes: a grid the code stream
  // cannot hold is refused before the codec sets up a record for each tile.
  if (tilesX * tilesY > 65535 || tilesX * tilesY * 14 > static_cast<uint64_t>(end - at)) return false;
  int64_t tileData = 0;
  *tilePartsWhole = TilePartsWhole(stream, at, end, tilesX * tilesY, tileData);
  // The codec decodes the whole image however few bytes code it (one flat
  // colour takes a few bytes a tile): the image is decoded only from tile
  // data large enough for the size it claims. Only the tile-parts' data
  // count: headers, comments and padding between them carry no pixels.
  // An encoder codes a flat image in a few bytes a tile: a small file's
  // image may be larger than that bound (IEInputCanHoldFlat).
  *dataHoldsImage = IEInputCanHoldFlat(int64_t{xs} - xo, int64_t{ys} - yo, tileData, kJ2KPixelsPerByte,
                                       J2KHeldBytesPerPixel(comps));
  *imageData = tileData;
  *codeAt = at;
  *codeEnd = end;
  return true;
}


// Walks the code stream from its start at `at`: the main header's marker
// segments, then the tile-parts by their declared lengths. True when every
// tile has a tile-part and none passes the end of the data; the codec would
// otherwise set up (and fill with nothing) tiles of any size from a header
// alone. tileData: the bytes of the tile-parts' data (from each start of data
// to the tile-part's end), their headers not counted.
bool TilePartsWhole(TStream& stream, int64_t at, int64_t end, uint64_t tiles, int64_t& tileData) {
  tileData = 0;
  uint8_t b[12];
  int64_t pos = at + 2;  // after SOC
  // The main header, up to the first tile-part.
  for (;;) {
    if (pos + 4 > end) return false;
    stream.Seek(pos, soBeginning);
    if (stream.Read(b, 4) != 4) return false;
    const uint16_t marker = iebytes::BE16(b);
    if (marker == 0xFF90) break;
    if ((marker & 0xFF00) != 0xFF00) return false;
    const uint16_t len = iebytes::BE16(b + 2);
    if (len < 2) return false;
    pos += 2 + len;
  }
  std::vector<bool> seen(static_cast<size_t>(tiles), false);
  uint64_t missing = tiles;
  while (pos + 2 <= end) {
    stream.Seek(pos, soBeginning);
    if (stream.Read(b, 2) != 2) return false;
    const uint16_t marker = iebytes::BE16(b);
    if (marker != 0xFF90) break;  // the end of the code stream, or what follows it
    if (pos + 12 > end || stream.Read(b + 2, 10) != 10) return false;
    const uint16_t tile = iebytes::BE16(b + 4);
    const uint32_t length = iebytes::BE32(b + 6);
    if (iebytes::BE16(b + 2) != 10 || tile >= tiles) return false;
    if (!seen[tile]) {
      seen[tile] = true;
      --missing;
    }
    // Length 0: the last tile-part, to the end of the code stream.
    const int64_t partEnd = length == 0 ? end : pos + int64_t{length};
    if (length != 0 && (length < 14 || static_cast<int64_t>(length) > end - pos)) return false;
    // The tile-part header's segments, up to its start of data.
    for (int64_t m = pos + 12; m + 2 <= partEnd;) {
      stream.Seek(m, soBeginning);
      if (stream.Read(b, 2) != 2) return false;
      if (iebytes::BE16(b) == 0xFF93) {
        tileData += partEnd - (m + 2);
        break;
      }
      if (b[0] != 0xFF || m + 4 > partEnd || stream.Read(b + 2, 2) != 2 || iebytes::BE16(b + 2) < 2) break;
      m += 2 + iebytes::BE16(b + 2);
    }
    if (length == 0) break;
    pos += length;
  }
  return missing == 0;
}

// The colour interpretation of a decoded (or header) image.
enum class TJ2Space { Gray, RGB, YCbCr, Other };

TJ2Space SpaceOf(const opj_image_t& img) {
  switch (img.color_space) {
    case OPJ_CLRSPC_GRAY:
      return TJ2Space::Gray;
    case OPJ_CLRSPC_SRGB:
      return TJ2Space::RGB;
    case OPJ_CLRSPC_SYCC:
      return TJ2Space::YCbCr;
    case OPJ_CLRSPC_UNSPECIFIED:
    case OPJ_CLRSPC_UNKNOWN:
      if (img.numcomps <= 2) return TJ2Space::Gray;
      if (img.numcomps <= 4) {
        // Three components whose chroma is subsampled are YCbCr in practice.
        if (img.comps[1].dx != 1 || img.comps[1].dy != 1 || img.comps[2].dx != 1 || img.comps[2].dy != 1)
          return TJ2Space::YCbCr;
        return TJ2Space::RGB;
      }
      return TJ2Space::Other;
    default:
      return TJ2Space::Other;
  }
}

// Which components make the colour and which the alpha: the colour ones in
// order, skipping one flagged as opacity; alpha is the flagged one, or the
// fourth of four when none is flagged.
struct TComponentChoice {
  int colour[3] = {-1, -1, -1};
  int colourCount = 0;
  int alpha = -1;
};

bool ChooseComponents(const opj_image_t& img, TJ2Space space, TComponentChoice& c) {
  const int need = space == TJ2Space::Gray ? 1 : 3;
  int flagged = -1;
  for (uint32_t i = 0; i < img.numcomps; ++i)
    if (img.comps[i].alpha) {
      flagged = static_cast<int>(i);
      break;
    }
  for (uint32_t i = 0; i < img.numcomps && c.colourCount < need; ++i)
    if (static_cast<int>(i) != flagged) c.colour[c.colourCount++] = static_cast<int>(i);
  if (c.colourCount < need) return false;
  // Gray with opacity keeps the gray only.
  if (space != TJ2Space::Gray) {
    if (flagged >= 0)
      c.alpha = flagged;
    else if (img.numcomps >= 4)
      c.alpha = 3;
  }
  return true;
}

bool PrecisionUsable(const opj_image_comp_t& c) { return c.prec >= 1 && c.prec <= 31; }

// A sample on the 0..255 scale: signed samples are moved up by half the
// range first; below 8 bits the range is stretched to 0..255, from 8 bits on
// the low bits are dropped.
struct TTo8 {
  int prec = 8;
  int64_t offset = 0;
  int64_t maxv = 255;
  int shift = 0;
  explicit TTo8(const opj_image_comp_t& c) {
    prec = static_cast<int>(c.prec);
    offset = c.sgnd ? (int64_t{1} << (prec - 1)) : 0;
    maxv = (int64_t{1} << prec) - 1;
    shift = prec > 8 ? prec - 8 : 0;
  }
  uint8_t operator()(int32_t s) const {
    int64_t v = static_cast<int64_t>(s) + offset;
    if (v <= 0) return 0;
    if (v > maxv) v = maxv;
    if (prec < 8) return static_cast<uint8_t>((v * 255 + maxv / 2) / maxv);
    return static_cast<uint8_t>(v >> shift);
  }
  // Converts n samples picked through `col` (or in order when col is null).
  void Row(const OPJ_INT32* src, const uint32_t* col, uint32_t n, uint8_t* out) const {
    if (!col && prec == 8 && offset == 0) {
      // The common case: unsigned 8-bit samples in order.
      for (uint32_t x = 0; x < n; ++x) {
        const int32_t v = src[x];
        out[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    } else if (col) {
      for (uint32_t x = 0; x < n; ++x) out[x] = (*this)(src[col[x]]);
    } else {
      for (uint32_t x = 0; x < n; ++x) out[x] = (*this)(src[x]);
    }
  }
};

// Index maps from image columns and rows to a component's samples.
struct TComponentMap {
  const opj_image_comp_t* comp = nullptr;
  std::vector<uint32_t> col;
  bool identity = false;  // same size and origin: column x is sample x

  void Build(const opj_image_t& img, int index, uint32_t width) {
    comp = &img.comps[index];
    col.resize(width);
    identity = comp->dx == 1 && comp->w == width && comp->x0 == img.x0;
    for (uint32_t x = 0; x < width; ++x) col[x] = Index(img.x0, x, comp->dx, comp->x0, comp->w);
  }
  static uint32_t Index(uint32_t origin, uint32_t i, uint32_t step, uint32_t compOrigin, uint32_t size) {
    const int64_t v = (static_cast<int64_t>(origin) + i) / std::max<uint32_t>(step, 1) - compOrigin;
    return (v < 0 || v >= size) ? 0 : static_cast<uint32_t>(v);
  }
  const OPJ_INT32* Row(const opj_image_t& img, uint32_t y) const {
    return comp->data + static_cast<size_t>(Index(img.y0, y, comp->dy, comp->y0, comp->h)) * comp->w;
  }
};

// The decoder around one stream range: header first, then (unless only the
// header is wanted) the pixels. The pixel limit is checked before decoding.
class TJ2Decoder {
public:
  TJ2Decoder(TStream& stream, int64_t length) {
    st_.stream = &stream;
    st_.start = stream.Position();
    const int64_t size = stream.Size();
    st_.end = length >= 0 ? std::min(size, st_.start + length) : size;
  }

  bool ReadHeader() {
    uint8_t sig[12] = {};
    const int64_t avail = st_.end - st_.start;
    const bool jp2 = avail >= 12 && ReadSignature(*st_.stream, sig, 12) && IsJP2Bytes(sig);
    const bool j2k = !jp2 && avail >= 4 && ReadSignature(*st_.stream, sig, 4) && IsJ2KBytes(sig);
    if (!jp2 && !j2k) return false;
    const bool sane = PrecheckSize(*st_.stream, st_.start, st_.end, jp2, &tilePartsWhole_, &dataHoldsImage_,
                                   &imageData_, &codeAt_, &codeEnd_);
    st_.stream->Seek(st_.start, soBeginning);
    if (!sane) return false;
    codec_.reset(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec_) return false;
    InstallHandlers(codec_.get());
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(codec_.get(), &params)) return false;
    stream_.reset(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    if (!stream_) return false;
    opj_stream_set_user_data(stream_.get(), &st_, nullptr);
    opj_stream_set_user_data_length(stream_.get(), static_cast<OPJ_UINT64>(st_.end - st_.start));
    opj_stream_set_read_function(stream_.get(), OpjRead);
    opj_stream_set_skip_function(stream_.get(), OpjSkip);
    opj_stream_set_seek_function(stream_.get(), OpjSeek);
    opj_image_t* img = nullptr;
    if (!opj_read_header(stream_.get(), codec_.get(), &img) || !img) {
      if (img) opj_image_destroy(img);
      return false;
    }
    image_.reset(img);
    if (img->x1 <= img->x0 || img->y1 <= img->y0 || img->numcomps == 0) return false;
    width_ = img->x1 - img->x0;
    height_ = img->y1 - img->y0;
    for (uint32_t i = 0; i < img->numcomps; ++i)
      if (!PrecisionUsable(img->comps[i]) || img->comps[i].dx == 0 || img->comps[i].dy == 0) return false;
    return IEPixelCountAllowed(width_, height_);
  }

  // Decodes at most the first `wanted` components (all when fewer).
  bool Decode(uint32_t wanted) {
    // Missing or cut tile-parts fail before the codec sets up the tiles.
    if (!tilePartsWhole_) return false;
    // Refused with the reason the guard noted.
    if (!dataHoldsImage_) return false;
    // The image is decoded now: its pixels are claimed against the load.
    if (!IEInputClaimFlat(width_, height_, imageData_, kJ2KPixelsPerByte, J2KHeldBytesPerPixel(image_->numcomps)))
      return false;
    if (!PassesBacked()) return false;
    opj_image_t* img = image_.get();
    if (img->numcomps > wanted) {
      std::vector<OPJ_UINT32> idx(wanted);
      for (uint32_t i = 0; i < wanted; ++i) idx[i] = i;
      // Extra components (beyond colour and alpha) are not decoded at all.
      if (!opj_set_decoded_components(codec_.get(), wanted, idx.data(), OPJ_FALSE)) return false;
    }
    if (!opj_decode(codec_.get(), stream_.get(), img)) return false;
    if (!opj_end_decompress(codec_.get(), stream_.get())) return false;
    if (st_.failed) return false;
    // The decoded image must still fit the header's promise.
    if (img->x1 - img->x0 != width_ || img->y1 - img->y0 != height_ || img->numcomps == 0) return false;
    for (uint32_t i = 0; i < img->numcomps; ++i) {
      const opj_image_comp_t& c = img->comps[i];
      if (!c.data || c.w == 0 || c.h == 0 || !PrecisionUsable(c) || c.dx == 0 || c.dy == 0) return false;
    }
    return true;
  }

  opj_image_t& Image() { return *image_; }
  uint32_t Width() const { return width_; }

  // Whether the coding passes the packet headers give are backed by the
  // tile data (see TJ2KPasses); the stream is left where the codec has it.
  bool PassesBacked() {
    const int64_t keep = st_.stream->Position();
    const TJ2KPasses passes = CountCodingPasses(*st_.stream, codeAt_, codeEnd_);
    st_.stream->Seek(keep, soBeginning);
    // The codec's structures are the load's memory before it sets them up.
    if (!IELoadChargeMemory(passes.structureBytes)) return false;
    if (!passes.known) return true;
    const int64_t free = kJ2KFreePassesPerSample * std::max<int64_t>(passes.samples, 0);
    const int64_t backed = kJ2KSamplePassesPerByte * std::max<int64_t>(imageData_, 0);
    if (passes.samplePasses <= free + backed) return true;
    IELoadNoteRefusal("its packet headers give more coding passes than its data can hold: " +
                      std::to_string(passes.samplePasses) + " sample passes, " + std::to_string(free + backed) +
                      " allowed");
    return false;
  }
  uint32_t Height() const { return height_; }

private:
  TOpjStreamState st_;
  TCodecPtr codec_;
  TOpjStreamPtr stream_;
  TImagePtr image_;
  uint32_t width_ = 0, height_ = 0;
  bool tilePartsWhole_ = false;
  bool dataHoldsImage_ = false;
  int64_t imageData_ = -1;
  int64_t codeAt_ = 0, codeEnd_ = 0;  // the code stream in the stream
};

// Fills Bitmap (ie1g or ie24RGB, with alpha when chosen) from the decoded image.
bool ConvertToBitmap(opj_image_t& img, TJ2Space space, const TComponentChoice& choice, bool oneBit,
                     TIEBitmap& Bitmap, TIOProgressRecord& Progress) {
  const uint32_t w = img.x1 - img.x0, h = img.y1 - img.y0;
  if (!Bitmap.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), oneBit ? ie1g : ie24RGB)) return false;
  const int channels = space == TJ2Space::Gray ? 1 : 3;
  TComponentMap maps[4];
  std::vector<TTo8> to8;
  for (int i = 0; i < channels; ++i) {
    maps[i].Build(img, choice.colour[i], w);
    to8.emplace_back(img.comps[choice.colour[i]]);
  }
  TIEBitmap* alpha = nullptr;
  if (choice.alpha >= 0) {
    maps[3].Build(img, choice.alpha, w);
    to8.resize(4, TTo8(img.comps[choice.alpha]));
    to8[3] = TTo8(img.comps[choice.alpha]);
    alpha = Bitmap.GetAlphaChannel();
    if (!alpha) return false;
  }
  const TYCbCrTables& t = YCbCrTables();
  Progress.SetUnits(h);
  std::vector<uint8_t> v[3];
  for (int i = 0; i < channels; ++i) v[i].resize(w);
  for (uint32_t y = 0; y < h; ++y) {
    for (int i = 0; i < channels; ++i) {
      to8[i].Row(maps[i].Row(img, y), maps[i].identity ? nullptr : maps[i].col.data(), w, v[i].data());
    }
    uint8_t* row = Bitmap.GetScanline(static_cast<int32_t>(y));
    if (oneBit) {
      std::memset(row, 0, (w + 7) / 8);
      for (uint32_t x = 0; x < w; ++x)
        if (v[0][x]) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else if (channels == 1) {
      for (uint32_t x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v[0][x];
    } else if (space == TJ2Space::YCbCr) {
      for (uint32_t x = 0; x < w; ++x) {
        const int Y = v[0][x], cb = v[1][x], cr = v[2][x];
        row[3 * x + 2] = Clamp8(Y + t.CrToR[cr]);
        row[3 * x + 1] = Clamp8(Y + t.CbToG[cb] + t.CrToG[cr]);
        row[3 * x] = Clamp8(Y + t.CbToB[cb]);
      }
    } else {
      for (uint32_t x = 0; x < w; ++x) {
        row[3 * x + 2] = v[0][x];
        row[3 * x + 1] = v[1][x];
        row[3 * x] = v[2][x];
      }
    }
    if (alpha) {
      uint8_t* a = alpha->GetScanline(static_cast<int32_t>(y));
      to8[3].Row(maps[3].Row(img, y), maps[3].identity ? nullptr : maps[3].col.data(), w, a);
    }
    Progress.ReportChange(y + 1);
    if (Progress.IsAborting()) return false;
  }
  return true;
}

// ---- Encoding options ----

struct TJ2Options {
  double rate = 1.0;
  OPJ_PROG_ORDER order = OPJ_LRCP;
};

// Reads "rate=<r>" and "prg=lrcp|rlcp" words; a point is the decimal separator.
TJ2Options ParseOptions(const std::string& text) {
  TJ2Options o;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    const std::string word = text.substr(i, j - i);
    if (word.rfind("rate=", 0) == 0) {
      double r = 0;
      const char* b = word.data() + 5;
      const auto res = std::from_chars(b, word.data() + word.size(), r);
      if (res.ec == std::errc()) o.rate = r;
    } else if (word == "prg=lrcp") {
      o.order = OPJ_LRCP;
    } else if (word == "prg=rlcp") {
      o.order = OPJ_RLCP;
    }
    i = j;
  }
  return o;
}

bool AlphaHasTransparency(TIEBitmap& Bitmap) {
  if (!Bitmap.HasAlphaChannel()) return false;
  TIEBitmap* a = Bitmap.GetAlphaChannel();
  const int32_t w = Bitmap.Width();
  for (int32_t y = 0; y < a->Height(); ++y) {
    const uint8_t* row = a->GetScanline(y);
    for (int32_t x = 0; x < w && x < a->Width(); ++x)
      if (row[x] != 255) return true;
  }
  return false;
}

}  // namespace

// ---- Recognisers ----

bool IsJP2Stream(TStream& Stream) {
  uint8_t b[12];
  return ReadSignature(Stream, b, 12) && IsJP2Bytes(b);
}

bool IsJ2KStream(TStream& Stream) {
  uint8_t b[4];
  return ReadSignature(Stream, b, 4) && IsJ2KBytes(b);
}

// ---- Reader ----

void ReadJ2000Stream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                     TIOProgressRecord& Progress) {
  try {
    TJ2Decoder dec(Stream, -1);
    if (!dec.ReadHeader()) return Progress.Abort();
    opj_image_t& head = dec.Image();
    TJ2Space space = SpaceOf(head);
    TComponentChoice choice;
    if (space == TJ2Space::Other || !ChooseComponents(head, space, choice)) return Progress.Abort();
    Params.Width = static_cast<int32_t>(dec.Width());
    Params.Height = static_cast<int32_t>(dec.Height());
    Params.OriginalWidth = Params.Width;
    Params.OriginalHeight = Params.Height;
    Params.BitsPerSample = static_cast<int32_t>(head.comps[choice.colour[0]].prec);
    Params.SamplesPerPixel = space == TJ2Space::Gray ? 1 : 3;
    Params.SetDpiX(DefaultDPIX);
    Params.SetDpiY(DefaultDPIY);
    Params.SetImageCount(1);
    Params.FreeColorMap();
    if (PreviewOnly || !Bitmap) return;

    uint32_t wanted = 0;
    for (int i = 0; i < choice.colourCount; ++i) wanted = std::max<uint32_t>(wanted, choice.colour[i] + 1);
    if (choice.alpha >= 0) wanted = std::max<uint32_t>(wanted, static_cast<uint32_t>(choice.alpha) + 1);
    if (!dec.Decode(wanted)) return Progress.Abort();

    // A palette box can change the components: choose again on the result.
    opj_image_t& img = dec.Image();
    space = SpaceOf(img);
    choice = TComponentChoice();
    if (space == TJ2Space::Other || !ChooseComponents(img, space, choice)) return Progress.Abort();
    Params.BitsPerSample = static_cast<int32_t>(img.comps[choice.colour[0]].prec);
    Params.SamplesPerPixel = space == TJ2Space::Gray ? 1 : 3;
    const bool oneBit = space == TJ2Space::Gray && Params.BitsPerSample == 1;
    TIEBitmap scratch;
    if (!ConvertToBitmap(img, space, choice, oneBit, scratch, Progress)) return Progress.Abort();
    if (!IEHandOverImage(scratch, Bitmap)) return Progress.Abort();
  } catch (...) {
    Progress.Abort();
  }
}

bool ReadJ2000StoredSamples(TStream& Stream, int64_t Length, TIEBitmap& Bitmap, TIEJ2000StoredInfo& Info,
                            TIOProgressRecord& Progress) {
  try {
    TJ2Decoder dec(Stream, Length);
    if (!dec.ReadHeader()) return false;
    if (dec.Image().comps[0].prec > 16) return false;
    if (!dec.Decode(1)) return false;
    opj_image_t& img = dec.Image();
    const opj_image_comp_t& c = img.comps[0];
    if (c.prec > 16) return false;
    Info.Precision = static_cast<int32_t>(c.prec);
    Info.Signed = c.sgnd != 0;
    const uint32_t w = dec.Width(), h = dec.Height();
    const bool wide = c.prec > 8;
    TIEBitmap scratch;
    if (!scratch.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), wide ? ie16g : ie8g)) return false;
    TComponentMap map;
    map.Build(img, 0, w);
    Progress.SetUnits(h);
    for (uint32_t y = 0; y < h; ++y) {
      const OPJ_INT32* src = map.Row(img, y);
      uint8_t* row = scratch.GetScanline(static_cast<int32_t>(y));
      if (wide) {
        auto* out = reinterpret_cast<uint16_t*>(row);
        for (uint32_t x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(src[map.col[x]]);
      } else {
        for (uint32_t x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(src[map.col[x]]);
      }
      Progress.ReportChange(y + 1);
      if (Progress.IsAborting()) return false;
    }
    scratch.MoveImageTo(&Bitmap);
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Writer ----

std::string IEJ2000OptionsText(double Rate, int Order) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, Rate);
  std::string text = "rate=" + std::string(buf, res.ptr);
  if (Order == 0) text += " prg=lrcp";
  if (Order == 1) text += " prg=rlcp";
  return text;
}

void WriteJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int Format,
                      TIOProgressRecord& Progress) {
  try {
    const int32_t w = Bitmap.Width(), h = Bitmap.Height();
    if (w <= 0 || h <= 0) return Progress.Abort();
    // Other formats are written from a 24-bit copy; the caller's image stays.
    TIEBitmap* src = &Bitmap;
    std::unique_ptr<TIEBitmap> copy;
    const TIEPixelFormat pf = Bitmap.PixelFormat();
    if (pf != ie24RGB && pf != ie1g) {
      copy = std::make_unique<TIEBitmap>();
      if (!copy->Allocate(w, h, ie24RGB) || !copy->CopyAndConvertFormat(&Bitmap)) return Progress.Abort();
      src = copy.get();
    }
    const bool oneBit = src->PixelFormat() == ie1g;
    // The caller's record is read, never changed. Precision is that of the
    // samples written (8 bits of a true-colour copy, 1 of a bilevel image),
    // never the record's BitsPerSample: a 1-bit or 4-bit palette image is
    // written from its 24-bit colours and would lose them at 1 or 4 bits.
    int bits = 8;
    int colorSpace = Params.J2000_ColorSpace;
    if (oneBit) {
      bits = 1;
      colorSpace = 0;
    }
    const bool gray = colorSpace == 0;
    const bool withAlpha = !gray && AlphaHasTransparency(Bitmap);
    const int numcomps = gray ? 1 : (withAlpha ? 4 : 3);
    // 0..255 to 0..2^bits - 1, truncating.
    OPJ_INT32 scale[256];
    for (int v = 0; v < 256; ++v) scale[v] = static_cast<OPJ_INT32>(v * ((int64_t{1} << bits) - 1) / 255);

    opj_image_cmptparm_t parms[4];
    std::memset(parms, 0, sizeof parms);
    for (int i = 0; i < numcomps; ++i) {
      parms[i].dx = parms[i].dy = 1;
      parms[i].w = static_cast<OPJ_UINT32>(w);
      parms[i].h = static_cast<OPJ_UINT32>(h);
      parms[i].prec = static_cast<OPJ_UINT32>(bits);
      parms[i].sgnd = 0;
    }
    TImagePtr image(opj_image_create(static_cast<OPJ_UINT32>(numcomps), parms,
                                     gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!image) return Progress.Abort();
    image->x0 = image->y0 = 0;
    image->x1 = static_cast<OPJ_UINT32>(w);
    image->y1 = static_cast<OPJ_UINT32>(h);
    if (withAlpha) image->comps[3].alpha = 1;

    TIEBitmap* alpha = withAlpha ? Bitmap.GetAlphaChannel() : nullptr;
    Progress.SetUnits(h);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* row = src->GetScanline(y);
      const size_t base = static_cast<size_t>(y) * static_cast<size_t>(w);
      if (oneBit) {
        OPJ_INT32* d = image->comps[0].data + base;
        for (int32_t x = 0; x < w; ++x) d[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
      } else if (gray) {
        OPJ_INT32* d = image->comps[0].data + base;
        for (int32_t x = 0; x < w; ++x) {
          const int g = (row[3 * x + 2] * IEGrayWeightRed + row[3 * x + 1] * IEGrayWeightGreen +
                         row[3 * x] * IEGrayWeightBlue) /
                        100;
          d[x] = scale[std::clamp(g, 0, 255)];
        }
      } else {
        OPJ_INT32* r = image->comps[0].data + base;
        OPJ_INT32* g = image->comps[1].data + base;
        OPJ_INT32* b = image->comps[2].data + base;
        for (int32_t x = 0; x < w; ++x) {
          r[x] = scale[row[3 * x + 2]];
          g[x] = scale[row[3 * x + 1]];
          b[x] = scale[row[3 * x]];
        }
        if (alpha) {
          const uint8_t* arow = alpha->GetScanline(y);
          OPJ_INT32* a = image->comps[3].data + base;
          for (int32_t x = 0; x < w; ++x) a[x] = scale[arow[x]];
        }
      }
      Progress.ReportChange(y + 1);
      if (Progress.IsAborting()) return;
    }

    const TJ2Options opt = ParseOptions(IEJ2000OptionsText(Params.J2000_Rate, Params.J2000_ProgressionOrder));
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.cp_disto_alloc = 1;
    cp.tcp_rates[0] = (opt.rate > 0 && opt.rate < 1) ? static_cast<float>(1.0 / opt.rate) : 0.0f;
    cp.irreversible = 0;  // the 5/3 wavelet at every rate
    cp.prog_order = opt.order;
    cp.tcp_mct = numcomps >= 3 ? 1 : 0;
    // Small images get fewer resolution levels than the default six.
    int levels = 1;
    while (levels < 6 && (1 << levels) <= std::min(w, h)) ++levels;
    cp.numresolution = levels;

    TCodecPtr codec(opj_create_compress(Format == 1 ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
    if (!codec) return Progress.Abort();
    InstallHandlers(codec.get());
    if (!opj_setup_encoder(codec.get(), &cp, image.get())) return Progress.Abort();
    TOpjStreamState st;
    st.stream = &Stream;
    st.start = Stream.Position();
    TOpjStreamPtr os(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
    if (!os) return Progress.Abort();
    opj_stream_set_user_data(os.get(), &st, nullptr);
    opj_stream_set_write_function(os.get(), OpjWrite);
    opj_stream_set_skip_function(os.get(), OpjSkip);
    opj_stream_set_seek_function(os.get(), OpjSeek);
    const bool ok = opj_start_compress(codec.get(), image.get(), os.get()) && opj_encode(codec.get(), os.get()) &&
                    opj_end_compress(codec.get(), os.get());
    os.reset();  // flushes what the codec still holds
    if (!ok || st.failed) return Progress.Abort();
  } catch (...) {
    Progress.Abort();
  }
}

// ---- Start-up ----

void IEJ2000Init() { YCbCrTables(); }

void IEJ2000Free() {}

void IEJ2000YCbCrToRGB(uint8_t Y, uint8_t Cb, uint8_t Cr, uint8_t& R, uint8_t& G, uint8_t& B) {
  const TYCbCrTables& t = YCbCrTables();
  R = Clamp8(Y + t.CrToR[Cr]);
  G = Clamp8(Y + t.CbToG[Cb] + t.CrToG[Cr]);
  B = Clamp8(Y + t.CbToB[Cb]);
}
