// Loads in a decoder process (see iedecoderload.h): the request, the
// decoder's load, its reply and the checked reading of that reply.
#include "io/iedecoderload.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "io/iedetect.h"
#include "io/ieparamsfields.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/loadbudget.h"
#include "platform/base/stream.h"
#include "platform/base/system.h"

namespace {

constexpr uint32_t kRequestVersion = 0x4C445131;  // "LDQ1"
constexpr uint32_t kReplyVersion = 0x4C445231;    // "LDR1"

// ---- bytes in and out ----

class TWriter {
public:
  void U32(uint32_t v) { Raw(&v, sizeof(v)); }
  void I32(int32_t v) { Raw(&v, sizeof(v)); }
  void I64(int64_t v) { Raw(&v, sizeof(v)); }
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Raw(s.data(), s.size());
  }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  std::vector<uint8_t> bytes;
};

// Reads what the other process wrote; every length is checked against what
// is left, and a short read fails every later one.
class TReader {
public:
  TReader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool Raw(void* out, size_t n) {
    if (!ok_ || n > left_) return ok_ = false;
    std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  uint32_t U32() {
    uint32_t v = 0;
    Raw(&v, sizeof(v));
    return v;
  }
  int32_t I32() {
    int32_t v = 0;
    Raw(&v, sizeof(v));
    return v;
  }
  int64_t I64() {
    int64_t v = 0;
    Raw(&v, sizeof(v));
    return v;
  }
  std::string Str(size_t most = 1 << 20) {
    const uint32_t n = U32();
    if (!ok_ || n > left_ || n > most) {
      ok_ = false;
      return std::string();
    }
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  // A pointer to the next n bytes, skipped.
  const uint8_t* Take(size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  bool Ok() const { return ok_; }

private:
  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

// The record fields a load sets from what it decoded, carried back as the
// decoder's load left them.
struct TCommonFields {
  int32_t BitsPerSample, SamplesPerPixel, Width, Height, DpiX, DpiY, FileType, ImageIndex, ImageCount,
      OriginalWidth, OriginalHeight;
};

TCommonFields CommonOf(const TIOParamsVals& p) {
  return TCommonFields{p.BitsPerSample, p.SamplesPerPixel, p.Width,     p.Height,        p.DpiX,          p.DpiY,
                       p.FileType,      p.ImageIndex,      p.ImageCount, p.OriginalWidth, p.OriginalHeight};
}

void SetCommon(TIOParamsVals& p, const TCommonFields& c) {
  p.BitsPerSample = c.BitsPerSample;
  p.SamplesPerPixel = c.SamplesPerPixel;
  p.Width = c.Width;
  p.Height = c.Height;
  p.SetDpiX(c.DpiX);
  p.SetDpiY(c.DpiY);
  p.FileType = c.FileType;
  p.ImageIndex = c.ImageIndex;
  p.ImageCount = c.ImageCount;
  p.OriginalWidth = c.OriginalWidth;
  p.OriginalHeight = c.OriginalHeight;
}

// Bytes of one packed row of a format.
int64_t PackedRow(int32_t width, TIEPixelFormat format) {
  return (int64_t{width} * IEBitsPerPixel(format) + 7) / 8;
}

// ---- the decoder's side ----

// The reply: ok, message, then (when ok) the common fields and the image.
bool WriteReply(TIEDecoderReply& reply, bool ok, const std::string& message, TVizidAdIO* io) {
  TWriter head;
  head.U32(kReplyVersion);
  head.U32(ok ? 1 : 0);
  head.Str(message);
  TIEBitmap* b = ok ? io->IEBitmap() : nullptr;
  int64_t pixelBytes = 0, alphaBytes = 0;
  int32_t paletteLen = 0;
  if (b) {
    const TCommonFields c = CommonOf(io->Params());
    head.Raw(&c, sizeof(c));
    const TIEPixelFormat f = b->PixelFormat();
    head.I32(b->Width());
    head.I32(b->Height());
    head.U32(f);
    paletteLen = f == ie8p || f == ie1g ? std::clamp(b->GetPaletteLen(), 0, 256) : 0;
    head.I32(paletteLen);
    TIEBitmap* a = b->HasAlphaChannel() ? b->GetAlphaChannel() : nullptr;
    head.U32(a ? 1 : 0);
    head.U32(a && a->Full ? 1 : 0);
    pixelBytes = PackedRow(b->Width(), f) * b->Height();
    alphaBytes = a ? int64_t{b->Width()} * b->Height() : 0;
  }
  const size_t total = head.bytes.size() + static_cast<size_t>(paletteLen) * sizeof(TRGB) +
                       static_cast<size_t>(pixelBytes + alphaBytes);
  uint8_t* out = reply.Allocate(total);
  if (!out) return false;
  std::memcpy(out, head.bytes.data(), head.bytes.size());
  out += head.bytes.size();
  if (!b) return true;
  if (paletteLen > 0) {
    std::memcpy(out, b->GetPalette(), static_cast<size_t>(paletteLen) * sizeof(TRGB));
    out += static_cast<size_t>(paletteLen) * sizeof(TRGB);
  }
  const size_t row = static_cast<size_t>(PackedRow(b->Width(), b->PixelFormat()));
  for (int32_t y = 0; y < b->Height(); ++y, out += row) std::memcpy(out, b->GetScanline(y), row);
  if (alphaBytes) {
    TIEBitmap* a = b->GetAlphaChannel();
    const size_t w = static_cast<size_t>(b->Width());
    for (int32_t y = 0; y < b->Height(); ++y, out += w) std::memcpy(out, a->GetScanline(y), w);
  }
  return true;
}

// The load the I/O component runs in process, on the request's input.
void LoadAsInProcess(TVizidAdIO& io, const TIEDecoderSource& source, int32_t imageIndex) {
  io.Params().SetImageIndex(imageIndex);
  if (source.Bytes)
    io.LoadFromBuffer(source.Bytes, source.Size, source.FileType);
  else if (source.FileType != ioUnknown)
    io.LoadFromFileFormat(source.FileName, source.FileType);
  else
    io.LoadFromFileAuto(source.FileName);
}

// Why an in-process load failed, in the user's words (no trailing stop).
std::string FailureOf(TVizidAdIO& io, const std::string& thrown) {
  if (!thrown.empty()) return thrown;
  std::string why = IELoadLastRefusal();
  (void)io;
  while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
  return why;
}

// ---- the caller's side ----

// The limits of one load from its budget: the pixels its bytes may become
// (as the in-process budget allows them, capped by the pixel limit), a base
// for the decoder's own structures, and time in proportion.
TIEDecoderLimits LimitsOf(int64_t dataBytes, TIEFileFormatId type) {
  const int64_t expansion = IELoadExpansionOf(type);
  int64_t pixels = IELoadFloorPixels;
  if (dataBytes > 0 && expansion > 0)
    pixels = std::max(pixels, dataBytes > std::numeric_limits<int64_t>::max() / expansion
                                  ? std::numeric_limits<int64_t>::max()
                                  : dataBytes * expansion);
  pixels = std::min(pixels, IEGetPixelLimit());
  TIEDecoderLimits l;
  // 256 MB for the decoder's libraries, threads and codec structures, and two
  // bytes a pixel (a 1-bit or gray image of that size, held twice; a colour
  // photo is far below its format's largest expansion).
  l.MemoryBytes = (int64_t{256} << 20) + pixels * 2;
  TPhysicalMemory m;
  if (GetPhysicalMemory(m) && m.total > 0)
    l.MemoryBytes = std::min<int64_t>(l.MemoryBytes, static_cast<int64_t>(m.total / 2));
  // A second, and one more for every 50 million pixels (a codec decodes
  // several times that in a second).
  l.CpuMs = 1000 + pixels / 50000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  l.CpuMs *= 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  l.CpuMs *= 4;
#endif
#endif
  l.WallMs = l.CpuMs + 3000;
  return l;
}

std::string OutcomeWords(TIEDecoderOutcome o) {
  switch (o) {
    case iedoOverMemory: return "reading it needs more memory than a file of its size may have";
    case iedoOverTime: return "reading it takes longer than a file of its size may take";
    case iedoCrashed: return "its reader stopped on damaged data";
    case iedoCancelled: return "the reading was cancelled";
    case iedoUnavailable: return "no reader could be started";
    default: return "not an image, or a damaged one";
  }
}

bool ReadImage(TReader& r, size_t blockSize, TIEBitmap& out, TCommonFields& common) {
  r.Raw(&common, sizeof(common));
  const int32_t w = r.I32(), h = r.I32();
  const uint32_t f = r.U32();
  const int32_t paletteLen = r.I32();
  const uint32_t hasAlpha = r.U32(), alphaFull = r.U32();
  if (!r.Ok() || w < 1 || h < 1 || f == ieNull || f >= IEPixelFormatCount || paletteLen < 0 || paletteLen > 256 ||
      !IEPixelCountAllowed(w, h))
    return false;
  const TIEPixelFormat format = static_cast<TIEPixelFormat>(f);
  const int64_t row = PackedRow(w, format);
  // Each size against the block before anything is allocated for it.
  if (row <= 0 || static_cast<uint64_t>(row) > blockSize / static_cast<uint64_t>(h)) return false;
  const TRGB* palette = reinterpret_cast<const TRGB*>(r.Take(static_cast<size_t>(paletteLen) * sizeof(TRGB)));
  const uint8_t* pixels = r.Take(static_cast<size_t>(row) * static_cast<size_t>(h));
  const uint8_t* alpha = hasAlpha ? r.Take(static_cast<size_t>(w) * static_cast<size_t>(h)) : nullptr;
  if (!r.Ok()) return false;
  TIEBitmap b;
  if (!b.Allocate(w, h, format)) return false;
  for (int32_t i = 0; i < paletteLen; ++i) {
    TRGB c;
    std::memcpy(&c, palette + i, sizeof(c));
    b.SetPaletteColor(i, static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 |
                             static_cast<uint32_t>(c.b) << 16);
  }
  for (int32_t y = 0; y < h; ++y)
    std::memcpy(b.GetScanline(y), pixels + static_cast<size_t>(y) * static_cast<size_t>(row), static_cast<size_t>(row));
  if (alpha) {
    TIEBitmap* a = b.GetAlphaChannel();
    if (!a || a->Width() != w || a->Height() != h) return false;
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(a->GetScanline(y), alpha + static_cast<size_t>(y) * static_cast<size_t>(w), static_cast<size_t>(w));
    a->Full = alphaFull != 0;
  }
  b.MoveImageTo(&out);
  return true;
}

int64_t SourceBytes(const TIEDecoderSource& s) {
  if (s.Bytes) return s.Size;
  try {
    TFileStream f(s.FileName, fmOpenRead | fmShareDenyWrite);
    return f.Size();
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

bool IEDecoderServe(const uint8_t* request, size_t size, TIEDecoderReply& reply) {
  TReader r(request, size);
  if (r.U32() != kRequestVersion) return false;
  TIEDecoderSource source;
  source.FileName = r.Str();
  const int64_t byteCount = r.I64();
  const uint8_t* bytes = byteCount >= 0 ? r.Take(static_cast<size_t>(byteCount)) : nullptr;
  source.FileType = r.I32();
  const int32_t imageIndex = r.I32();
  const int64_t pixelLimit = r.I64();
  const uint32_t fieldCount = r.U32();
  std::vector<std::string> fields;
  for (uint32_t i = 0; i < fieldCount && r.Ok(); ++i) fields.push_back(r.Str());
  if (!r.Ok()) return false;
  if (byteCount >= 0) {
    source.Bytes = bytes;
    source.Size = byteCount;
  }
  IESetPixelLimit(pixelLimit);
  TVizidAdIO io;
  std::string error, thrown;
  if (!IESetParamsFields(io.Params(), fields, error)) return WriteReply(reply, false, error, &io);
  try {
    LoadAsInProcess(io, source, imageIndex);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "Unknown error";
  }
  const bool ok = thrown.empty() && !io.Aborting() && !io.IEBitmap()->IsEmpty();
  return WriteReply(reply, ok, ok ? std::string() : FailureOf(io, thrown), &io);
}

bool IELoadInDecoder(const TIEDecoderSource& source, const std::vector<std::string>& fields, int32_t imageIndex,
                     TIEBitmap& bitmap, TIOParamsVals& params, std::string& message,
                     const std::atomic<bool>* cancel) {
  message.clear();
  TVizidAdIO io;
  std::string error;
  if (!IESetParamsFields(io.Params(), fields, error)) {
    message = error;
    return false;
  }
  if (!IEDecoderProcessesAvailable()) {
    // In process, as the I/O component loads.
    std::string thrown;
    try {
      LoadAsInProcess(io, source, imageIndex);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    if (!thrown.empty() || io.Aborting() || io.IEBitmap()->IsEmpty()) {
      message = FailureOf(io, thrown);
      if (message.empty()) message = OutcomeWords(iedoFailed);
      return false;
    }
    io.IEBitmap()->MoveImageTo(&bitmap);
    params.Assign(io.Params());
    return true;
  }
  // The type by content here (a header read) sizes the limits.
  TIEFileFormatId type = source.FileType;
  if (type == ioUnknown) {
    if (source.Bytes) {
      TIEMemStream probe(const_cast<void*>(source.Bytes), source.Size);
      type = FindStreamFormat(probe);
    } else {
      type = FindFileFormat(source.FileName, false);
    }
  }
  TWriter w;
  w.U32(kRequestVersion);
  w.Str(source.FileName);
  w.I64(source.Bytes ? source.Size : -1);
  if (source.Bytes) w.Raw(source.Bytes, static_cast<size_t>(source.Size));
  w.I32(source.FileType);
  w.I32(imageIndex);
  w.I64(IEGetPixelLimit());
  w.U32(static_cast<uint32_t>(fields.size()));
  for (const std::string& f : fields) w.Str(f);
  const TIEDecoderResult result =
      IERunInDecoder(w.bytes.data(), w.bytes.size(), LimitsOf(SourceBytes(source), type), cancel);
  if (result.Outcome != iedoDone) {
    message = OutcomeWords(result.Outcome);
    return false;
  }
  TReader r(result.Data(), result.Size());
  const uint32_t version = r.U32();
  const uint32_t ok = r.U32();
  message = r.Str(4096);
  if (!r.Ok() || version != kReplyVersion) {
    message = OutcomeWords(iedoCrashed);
    return false;
  }
  if (!ok) {
    if (message.empty()) message = OutcomeWords(iedoFailed);
    return false;
  }
  TIEBitmap decoded;
  TCommonFields common{};
  if (!ReadImage(r, result.Size(), decoded, common)) {
    message = OutcomeWords(iedoCrashed);
    return false;
  }
  // The record: the parameters-only read of the same options, then the
  // fields the decoder's load set from what it decoded.
  io.Params().SetImageIndex(imageIndex);
  if (source.Bytes)
    io.ParamsFromBuffer(source.Bytes, source.Size, source.FileType);
  else if (source.FileType != ioUnknown)
    io.ParamsFromFileFormat(source.FileName, source.FileType);
  else
    io.ParamsFromFile(source.FileName);
  SetCommon(io.Params(), common);
  if (!source.Bytes) io.Params().FileName = source.FileName;
  params.Assign(io.Params());
  decoded.MoveImageTo(&bitmap);
  return true;
}
