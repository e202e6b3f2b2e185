// HD Photo codec over jxrlib. This is the only translation unit that includes
// jxrlib's headers (see hdpcodec.h).
#include "platform/devices/hdpcodec.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/system.h"

// The pixel-format GUIDs are constants of this file (the library is opened
// at run time, so its own copies cannot be linked to).
#define INITGUID
extern "C" {
#include <JXRGlue.h>
}
// jxrlib's glue header defines these as macros; the standard library's
// functions of the same names are used below.
#undef min
#undef max

#include "platform/base/dynlib.h"

namespace {

// jxrlib, opened by the parent on first use; the child processes below
// inherit it.
#define LUMARIS_JXR_SYMBOLS(X)                                                                             \
  X(CreateWS_Memory) X(PKCodecFactory_CreateCodec) X(PKCodecFactory_CreateFormatConverter) X(PixelFormatLookup) \
  X(IID_PKImageWmpDecode) X(IID_PKImageWmpEncode)
IE_SHARED_LIBRARY_TABLE(TJxrApi, JxrApi, LUMARIS_SONAME_JXRGLUE, LUMARIS_JXR_SYMBOLS)

// The opened library: only reached after JxrApi() answered.
const TJxrApi& Jxr() { return *JxrApi(); }

// ---- The stream adapter ----

// Positions are relative to the stream's position at open; the adapter does
// not own the stream (Close only frees the adapter).
struct TStreamAdapter {
  WMPStream ws{};
  TStream* stream = nullptr;
  int64_t base = 0;
  // Set by any failed write or seek: the codec does not check every one.
  bool failed = false;
};

TStreamAdapter* AdapterOf(WMPStream* me) { return static_cast<TStreamAdapter*>(me->state.pvObj); }

ERR AdapterClose(WMPStream** pme) {
  // The adapter is owned by the decoder or encoder object below.
  if (pme) *pme = nullptr;
  return WMP_errSuccess;
}

Bool AdapterEOS(WMPStream* me) {
  TStreamAdapter* a = AdapterOf(me);
  try {
    return a->stream->Position() >= a->stream->Size();
  } catch (...) {
    return TRUE;
  }
}

ERR AdapterRead(WMPStream* me, void* pv, size_t cb) {
  TStreamAdapter* a = AdapterOf(me);
  if (cb > static_cast<size_t>(INT64_MAX)) return WMP_errFileIO;
  try {
    return a->stream->Read(pv, static_cast<int64_t>(cb)) == static_cast<int64_t>(cb) ? WMP_errSuccess
                                                                                      : WMP_errFileIO;
  } catch (...) {
    return WMP_errFileIO;
  }
}

ERR AdapterWrite(WMPStream* me, const void* pv, size_t cb) {
  TStreamAdapter* a = AdapterOf(me);
  if (cb > static_cast<size_t>(INT64_MAX)) return WMP_errFileIO;
  if (cb == 0) return WMP_errSuccess;
  try {
    if (a->stream->Write(pv, static_cast<int64_t>(cb)) == static_cast<int64_t>(cb)) return WMP_errSuccess;
  } catch (...) {
  }
  a->failed = true;
  return WMP_errFileIO;
}

ERR AdapterSetPos(WMPStream* me, size_t offPos) {
  TStreamAdapter* a = AdapterOf(me);
  if (offPos > static_cast<size_t>(INT64_MAX - a->base)) return WMP_errFileIO;
  try {
    const int64_t want = a->base + static_cast<int64_t>(offPos);
    if (a->stream->Seek(want, soBeginning) == want) return WMP_errSuccess;
  } catch (...) {
  }
  a->failed = true;
  return WMP_errFileIO;
}

ERR AdapterGetPos(WMPStream* me, size_t* poffPos) {
  TStreamAdapter* a = AdapterOf(me);
  try {
    const int64_t p = a->stream->Position() - a->base;
    if (p < 0) return WMP_errFileIO;
    *poffPos = static_cast<size_t>(p);
    return WMP_errSuccess;
  } catch (...) {
    return WMP_errFileIO;
  }
}

void InitAdapter(TStreamAdapter& a, TStream& stream) {
  a.ws = WMPStream{};
  a.ws.state.pvObj = &a;
  a.ws.fMem = FALSE;
  a.ws.Close = AdapterClose;
  a.ws.EOS = AdapterEOS;
  a.ws.Read = AdapterRead;
  a.ws.Write = AdapterWrite;
  a.ws.SetPos = AdapterSetPos;
  a.ws.GetPos = AdapterGetPos;
  a.stream = &stream;
  a.base = stream.Position();
}

// ---- Pixel formats ----

struct TFormatGuid {
  THDPPixelFormat format;
  const GUID* guid;
};

const TFormatGuid kFormats[] = {
    {THDPPixelFormat::BlackWhite, &GUID_PKPixelFormatBlackWhite},
    {THDPPixelFormat::Gray8, &GUID_PKPixelFormat8bppGray},
    {THDPPixelFormat::Gray16, &GUID_PKPixelFormat16bppGray},
    {THDPPixelFormat::BGR24, &GUID_PKPixelFormat24bppBGR},
    {THDPPixelFormat::RGB24, &GUID_PKPixelFormat24bppRGB},
    {THDPPixelFormat::BGR32, &GUID_PKPixelFormat32bppBGR},
    {THDPPixelFormat::BGRA32, &GUID_PKPixelFormat32bppBGRA},
    {THDPPixelFormat::BGRA32, &GUID_PKPixelFormat32bppPBGRA},
    {THDPPixelFormat::RGBA32, &GUID_PKPixelFormat32bppRGBA},
    {THDPPixelFormat::RGBA32, &GUID_PKPixelFormat32bppPRGBA},
    {THDPPixelFormat::RGB48, &GUID_PKPixelFormat48bppRGB},
    {THDPPixelFormat::RGBA64, &GUID_PKPixelFormat64bppRGBA},
    {THDPPixelFormat::RGBA64, &GUID_PKPixelFormat64bppPRGBA},
    {THDPPixelFormat::CMYK32, &GUID_PKPixelFormat32bppCMYK},
    {THDPPixelFormat::CMYK64, &GUID_PKPixelFormat64bppCMYK},
    {THDPPixelFormat::CMYKA40, &GUID_PKPixelFormat40bppCMYKAlpha},
    {THDPPixelFormat::CMYKA80, &GUID_PKPixelFormat80bppCMYKAlpha},
    {THDPPixelFormat::RGB555, &GUID_PKPixelFormat16bppRGB555},
    {THDPPixelFormat::RGB565, &GUID_PKPixelFormat16bppRGB565},
    {THDPPixelFormat::RGB101010, &GUID_PKPixelFormat32bppRGB101010},
};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

THDPPixelFormat FormatOfGuid(const GUID& g) {
  for (const TFormatGuid& f : kFormats)
    if (SameGuid(g, *f.guid)) return f.format;
  return THDPPixelFormat::Unsupported;
}

const GUID* GuidOfFormat(THDPPixelFormat format) {
  for (const TFormatGuid& f : kFormats)
    if (f.format == format) return f.guid;
  return nullptr;
}

// Bits per pixel of any codec format (0 when the codec does not know it).
int BitsOfGuid(const GUID& g) {
  if (!JxrApi()) return 0;
  PKPixelInfo pi{};
  pi.pGUIDPixFmt = &g;
  if (Failed(Jxr().PixelFormatLookup(&pi, LOOKUP_FORWARD))) return 0;
  return static_cast<int>(pi.cbitUnit);
}

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// True when the selected frame's coded image (and alpha plane) lie inside the
// bytes: the codec itself does not notice a cut file and decodes whatever its
// reads left in its buffers.
bool CodedDataInside(PKImageDecode* dec, int64_t size) {
  const WmpDEMisc& m = dec->WMP.wmiDEMisc;
  if (m.uImageByteCount == 0 || int64_t{m.uImageOffset} + m.uImageByteCount > size) return false;
  if (m.uAlphaByteCount != 0 && int64_t{m.uAlphaOffset} + m.uAlphaByteCount > size) return false;
  return true;
}

}  // namespace

int HDPBitsPerPixel(THDPPixelFormat Format) {
  const GUID* g = GuidOfFormat(Format);
  return g ? BitsOfGuid(*g) : 0;
}

// ---- Decoder ----
//
// jxrlib's decoder does not survive damaged coded data: its entropy decoder
// reads (and writes) out of bounds. Every step that lets it parse a file's
// bytes therefore runs in a child process on the parent's copy of them, and
// hands back only plain results through shared memory; a child that crashes
// is a failed read, and whatever it damaged dies with it.

namespace {

// Anonymous memory shared with child processes, zero-filled.
class TSharedBlock {
public:
  explicit TSharedBlock(size_t size) : size_(std::max<size_t>(size, 1)) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~TSharedBlock() {
    if (data_) UnmapInSlices(data_, size_);
  }
  TSharedBlock(const TSharedBlock&) = delete;
  TSharedBlock& operator=(const TSharedBlock&) = delete;
  uint8_t* Data() const { return data_; }

private:
  size_t size_;
  uint8_t* data_ = nullptr;
};

}  // namespace

bool IEHDPRunIsolated(const std::function<bool()>& Work, int64_t LimitMs) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A fault in the codec ends the child at once: no crash handler of the
    // program (or of a sanitizer) is to run for it.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, SIG_DFL);
    bool ok = false;
    try {
      ok = Work();
    } catch (...) {
      ok = false;
    }
    _exit(ok ? 0 : 1);
  }
  // A timed wait: a child still running at the limit (a codec caught in a
  // loop by its data) is killed and the step fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(LimitMs, 0));
  int status = 0;
  int64_t pauseUs = 200;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) break;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    pauseUs = std::min<int64_t>(pauseUs * 2, 20000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Time limits of the child steps: reading a frame's header, and decoding,
// which grows with the frame's pixels.
constexpr int64_t kProbeLimitMs = 10000;
int64_t DecodeLimitMs(int64_t pixels) { return 20000 + pixels / 4000; }

bool RunIsolated(const std::function<bool()>& Work, int64_t LimitMs) { return IEHDPRunIsolated(Work, LimitMs); }

// What the parent learns of a frame.
struct TProbe {
  uint32_t frames;
  int32_t width;
  int32_t height;
  float dpiX;
  float dpiY;
  uint8_t format;        // THDPPixelFormat
  uint32_t convertible;  // bit f: the converter reaches THDPPixelFormat f
};

// The parent's copy of the file's bytes, in a block of its own (a large one
// comes in huge pages, so copying it in faults few).
struct TFileBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  TFileBytes() = default;
  TFileBytes(const TFileBytes&) = delete;
  TFileBytes& operator=(const TFileBytes&) = delete;
  ~TFileBytes() { Free(); }
  bool Allocate(size_t n) {
    Free();
    data = static_cast<uint8_t*>(AlignedAlloc(n));
    size = data ? n : 0;
    return data != nullptr;
  }
  void Free() {
    AlignedFree(data);
    data = nullptr;
    size = 0;
  }
  bool empty() const { return size == 0; }
};

// A decoder over the bytes with frame Index selected (in the child, which
// exits without cleaning up).
PKImageDecode* OpenInChild(TFileBytes& bytes, uint32_t Index, uint32_t* Frames) {
  WMPStream* ws = nullptr;
  PKImageDecode* dec = nullptr;
  if (bytes.empty() || Failed(Jxr().CreateWS_Memory(&ws, bytes.data, bytes.size)) || !ws) return nullptr;
  if (Failed(Jxr().PKCodecFactory_CreateCodec(Jxr().IID_PKImageWmpDecode, reinterpret_cast<void**>(&dec))) || !dec)
    return nullptr;
  if (Failed(dec->Initialize(dec, ws))) return nullptr;
  U32 count = 0;
  if (Failed(dec->GetFrameCount(dec, &count))) count = 1;
  if (Frames) *Frames = count;
  if (Index >= count) return nullptr;
  if (Index > 0 && Failed(dec->SelectFrame(dec, Index))) return nullptr;
  return CodedDataInside(dec, static_cast<int64_t>(bytes.size)) ? dec : nullptr;
}

bool ProbeInChild(TFileBytes& bytes, uint32_t Index, TProbe& out) {
  PKImageDecode* dec = OpenInChild(bytes, Index, &out.frames);
  if (!dec) return false;
  I32 w = 0, h = 0;
  Float rx = 0, ry = 0;
  PKPixelFormatGUID g{};
  if (Failed(dec->GetSize(dec, &w, &h)) || Failed(dec->GetPixelFormat(dec, &g)) || w <= 0 || h <= 0) return false;
  if (Failed(dec->GetResolution(dec, &rx, &ry))) rx = ry = 0;
  out.width = w;
  out.height = h;
  out.dpiX = rx;
  out.dpiY = ry;
  out.format = static_cast<uint8_t>(FormatOfGuid(g));
  out.convertible = 0;
  if (FormatOfGuid(g) == THDPPixelFormat::Unsupported) return true;
  for (const TFormatGuid& f : kFormats) {
    bool ok = SameGuid(g, *f.guid);
    if (!ok) {
      PKFormatConverter* fc = nullptr;
      char ext[] = "";
      ok = !Failed(Jxr().PKCodecFactory_CreateFormatConverter(&fc)) && fc &&
           !Failed(fc->InitializeConvert(fc, g, ext, *f.guid));
    }
    if (ok) out.convertible |= 1u << static_cast<unsigned>(f.format);
  }
  return true;
}

// Decodes frame Index of the bytes into rows of `target`, reduced by
// 2^Shift (tw x th), in the child. With `out`, the rows land there, rowBytes
// apart; else each row is handed to Row, top to bottom.
bool DecodeFrameInChild(TFileBytes& bytes, uint32_t Index, const GUID& target, int Shift, int64_t tw, int64_t th,
                        size_t rowBytes, uint8_t* out, const std::function<bool(int64_t, const uint8_t*)>* Row) {
  PKImageDecode* dec = OpenInChild(bytes, Index, nullptr);
  if (!dec) return false;
  I32 w = 0, h = 0;
  PKPixelFormatGUID src{};
  if (Failed(dec->GetSize(dec, &w, &h)) || Failed(dec->GetPixelFormat(dec, &src)) || w <= 0 || h <= 0) return false;
  if (THDPDecoder::ReducedSize(w, Shift) != tw || THDPDecoder::ReducedSize(h, Shift) != th) return false;

  // The whole frame, optionally reduced (the codec's thumbnail decode).
  dec->WMP.wmiI.cROILeftX = 0;
  dec->WMP.wmiI.cROITopY = 0;
  dec->WMP.wmiI.cROIWidth = static_cast<size_t>(w);
  dec->WMP.wmiI.cROIHeight = static_cast<size_t>(h);
  dec->WMP.wmiI.cThumbnailWidth = static_cast<size_t>(tw);
  dec->WMP.wmiI.cThumbnailHeight = static_cast<size_t>(th);
  dec->WMP.wmiI.bSkipFlexbits = FALSE;
  dec->WMP.wmiI.cPostProcStrength = 0;
  dec->WMP.wmiSCP.sbSubband = SB_ALL;

  PKFormatConverter* fc = nullptr;
  char ext[] = "";
  if (Failed(Jxr().PKCodecFactory_CreateFormatConverter(&fc)) || !fc || Failed(fc->Initialize(fc, dec, ext, target)))
    return false;

  // Without a conversion the frame is decoded straight into the shared rows
  // in one call, as the codec's own tools do.
  if (out && SameGuid(src, target)) {
    PKRect rect{0, 0, static_cast<I32>(tw), static_cast<I32>(th)};
    return !Failed(fc->Copy(fc, &rect, out, static_cast<U32>(rowBytes)));
  }
  // Otherwise the codec decodes into a buffer in the source format and
  // converts in place, so a row holds the wider of the two; the frame goes
  // through it in bands of macroblock rows.
  const int srcBits = BitsOfGuid(src), dstBits = BitsOfGuid(target);
  if (srcBits <= 0 || dstBits <= 0) return false;
  const size_t stride =
      AlignUp((static_cast<size_t>(tw) * static_cast<size_t>(std::max(srcBits, dstBits)) + 7) / 8, 128);
  const int64_t band = std::max<int64_t>(1, 64 >> Shift);
  // A spare band below the rows asked for: a macroblock row is the codec's
  // unit of work.
  std::vector<uint8_t> buffer(stride * static_cast<size_t>(band * 2), 0);
  for (int64_t y = 0; y < th; y += band) {
    const int64_t rows = std::min(band, th - y);
    PKRect rect{0, static_cast<I32>(y), static_cast<I32>(tw), static_cast<I32>(rows)};
    if (Failed(fc->Copy(fc, &rect, buffer.data(), static_cast<U32>(stride)))) return false;
    for (int64_t r = 0; r < rows; ++r) {
      const uint8_t* row = buffer.data() + static_cast<size_t>(r) * stride;
      if (out) std::memcpy(out + static_cast<size_t>(y + r) * rowBytes, row, rowBytes);
      else if (!(*Row)(y + r, row)) return false;
    }
  }
  return true;
}

// The container's first directory names the coded image (0xBCC0 offset,
// 0xBCC1 byte count); true when it lies inside the bytes. Checked before any
// child is started, so that cut or foreign files fail cheaply.
bool ContainerLooksWhole(const TFileBytes& bytes) {
  const uint8_t* b = bytes.data;
  const size_t size = bytes.size;
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (size < 8 || b[0] != 'I' || b[1] != 'I' || b[2] != 0xBC) return false;
  const size_t ifd = u32(4);
  if (ifd > size - 2) return false;
  const size_t n = u16(ifd);
  if (n == 0 || n > (size - ifd - 2) / 12) return false;
  uint64_t offset = 0, count = 0;
  bool haveOffset = false, haveCount = false;
  for (size_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t tag = u16(e), type = u16(e + 2);
    const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 0xBCC0) offset = value, haveOffset = true;
    if (tag == 0xBCC1) count = value, haveCount = true;
  }
  return haveOffset && haveCount && count > 0 && offset + count <= size;
}

}  // namespace

struct THDPDecoder::TImpl {
  TFileBytes bytes;  // the stream from its position at open to its end
  bool open = false;
  uint32_t index = 0;
  TProbe probe{};

  bool Probe(uint32_t Index) {
    TSharedBlock shared(sizeof(TProbe));
    if (!shared.Data()) return false;
    TProbe* p = reinterpret_cast<TProbe*>(shared.Data());
    if (!RunIsolated([&] { return ProbeInChild(bytes, Index, *p); }, kProbeLimitMs)) return false;
    probe = *p;
    index = Index;
    return probe.frames > 0;
  }
};

THDPDecoder::THDPDecoder() : impl_(std::make_unique<TImpl>()) {}
THDPDecoder::~THDPDecoder() = default;

bool THDPDecoder::Open(TStream& Stream) {
  Close();
  if (!JxrApi()) return false;
  try {
    const int64_t left = Stream.Size() - Stream.Position();
    // The codec's offsets are 32-bit: nothing it can address lies further.
    if (left <= 8) return false;
    if (!impl_->bytes.Allocate(static_cast<size_t>(std::min<int64_t>(left, int64_t{UINT32_MAX})))) return false;
    const int64_t pos = Stream.Position();
    const int64_t got = Stream.Read(impl_->bytes.data, static_cast<int64_t>(impl_->bytes.size));
    Stream.Seek(pos, soBeginning);
    if (got != static_cast<int64_t>(impl_->bytes.size)) {
      impl_->bytes.Free();
      return false;
    }
  } catch (...) {
    impl_->bytes.Free();
    return false;
  }
  impl_->open = ContainerLooksWhole(impl_->bytes) && impl_->Probe(0);
  if (!impl_->open) Close();
  return impl_->open;
}

void THDPDecoder::Close() {
  impl_->open = false;
  impl_->bytes.Free();
  impl_->probe = TProbe{};
}

uint32_t THDPDecoder::FrameCount() const { return impl_->open ? impl_->probe.frames : 0; }

bool THDPDecoder::SelectFrame(uint32_t Index) {
  if (!impl_->open || Index >= impl_->probe.frames) return false;
  if (Index == impl_->index) return true;
  return impl_->Probe(Index);
}

bool THDPDecoder::Info(THDPFrameInfo& Out) const {
  if (!impl_->open) return false;
  Out.Width = impl_->probe.width;
  Out.Height = impl_->probe.height;
  Out.DpiX = impl_->probe.dpiX;
  Out.DpiY = impl_->probe.dpiY;
  Out.Format = static_cast<THDPPixelFormat>(impl_->probe.format);
  return Out.Width > 0 && Out.Height > 0;
}

bool THDPDecoder::CanDecodeTo(THDPPixelFormat Target) const {
  return impl_->open && GuidOfFormat(Target) && (impl_->probe.convertible >> static_cast<unsigned>(Target) & 1u);
}

namespace {
// What a decode of the open frame gives: the target format, the size at the
// shift and the bytes of one row.
struct TDecodePlan {
  const GUID* target = nullptr;
  int64_t width = 0, height = 0;
  size_t rowBytes = 0;
};
// False when the decoder cannot give Target, the shift is out of range or
// the rows would pass 1 TB.
bool PlanDecode(const THDPDecoder& decoder, int64_t frameWidth, int64_t frameHeight, THDPPixelFormat Target,
                int Shift, TDecodePlan& plan) {
  plan.target = GuidOfFormat(Target);
  if (!plan.target || Shift < 0 || Shift > 8 || !decoder.CanDecodeTo(Target)) return false;
  plan.width = THDPDecoder::ReducedSize(frameWidth, Shift);
  plan.height = THDPDecoder::ReducedSize(frameHeight, Shift);
  plan.rowBytes = (static_cast<size_t>(plan.width) * static_cast<size_t>(BitsOfGuid(*plan.target)) + 7) / 8;
  return plan.rowBytes > 0 && static_cast<uint64_t>(plan.height) <= (uint64_t{1} << 40) / plan.rowBytes;
}
}  // namespace

bool THDPDecoder::Decode(THDPPixelFormat Target, int Shift,
                         const std::function<bool(int64_t Row, const uint8_t* Bytes)>& Row) {
  TDecodePlan plan;
  if (!PlanDecode(*this, impl_->probe.width, impl_->probe.height, Target, Shift, plan)) return false;
  const GUID* const target = plan.target;
  const int64_t tw = plan.width, th = plan.height;
  const size_t rowBytes = plan.rowBytes;
  TSharedBlock rows(rowBytes * static_cast<size_t>(th));
  if (!rows.Data()) return false;
  const uint32_t index = impl_->index;
  uint8_t* out = rows.Data();
  auto decode = [&] { return DecodeFrameInChild(impl_->bytes, index, *target, Shift, tw, th, rowBytes, out, nullptr); };
  if (!RunIsolated(decode, DecodeLimitMs(tw * th)))
    return false;
  for (int64_t y = 0; y < th; ++y)
    if (!Row(y, rows.Data() + static_cast<size_t>(y) * rowBytes)) return false;
  return true;
}

bool THDPDecoder::DecodeRowsInChild(THDPPixelFormat Target, int Shift, void* Shared, size_t SharedBytes,
                                    const std::function<bool(int64_t Row, const uint8_t* Bytes)>& Row) {
  TDecodePlan plan;
  if (!PlanDecode(*this, impl_->probe.width, impl_->probe.height, Target, Shift, plan)) return false;
  const GUID* const target = plan.target;
  const int64_t tw = plan.width, th = plan.height;
  const size_t rowBytes = plan.rowBytes;
  const uint32_t index = impl_->index;
  return RunIsolated(
      [&] {
        // The child's view of the shared pixels starts unmapped.
        PrefaultForWriting(Shared, SharedBytes);
        return DecodeFrameInChild(impl_->bytes, index, *target, Shift, tw, th, rowBytes, nullptr, &Row);
      },
      DecodeLimitMs(tw * th));
}

// ---- Encoder ----

namespace {

// Quantizers by quality tenth (0.0 .. 1.0) for Y, U, V and their high-pass
// bands, as the reference encoder picks them: 8-bit 4:2:0 and 4:2:2, 8-bit
// 4:4:4 (its top rows stretched, see QuantizersForQuality) and 16-bit.
const int kQPs420[11][6] = {{66, 65, 70, 72, 72, 77}, {59, 58, 63, 64, 63, 68}, {52, 51, 57, 56, 56, 61},
                            {48, 48, 54, 51, 50, 55}, {43, 44, 48, 46, 46, 49}, {37, 37, 42, 38, 38, 43},
                            {26, 28, 31, 27, 28, 31}, {16, 17, 22, 16, 17, 21}, {10, 11, 13, 10, 10, 13},
                            {5, 5, 6, 5, 5, 6},       {2, 2, 3, 2, 2, 2}};
const int kQPs8[12][6] = {{67, 79, 86, 72, 90, 98}, {59, 74, 80, 64, 83, 89}, {53, 68, 75, 57, 76, 83},
                          {49, 64, 71, 53, 70, 77}, {45, 60, 67, 48, 67, 74}, {40, 56, 62, 42, 59, 66},
                          {33, 49, 55, 35, 53, 60}, {27, 44, 49, 28, 47, 53}, {20, 36, 42, 20, 38, 44},
                          {13, 27, 34, 13, 28, 34}, {7, 17, 21, 8, 17, 21},   {2, 5, 6, 2, 5, 6}};
const int kQPs16[11][6] = {{197, 203, 210, 202, 207, 213}, {174, 188, 193, 180, 189, 196},
                           {152, 167, 173, 156, 169, 174}, {135, 152, 157, 137, 153, 158},
                           {119, 137, 141, 119, 138, 142}, {102, 120, 125, 100, 120, 124},
                           {82, 98, 104, 79, 98, 103},     {60, 76, 81, 58, 76, 81},
                           {39, 52, 58, 36, 52, 58},       {16, 27, 33, 14, 27, 33},
                           {5, 8, 9, 4, 7, 8}};

void QuantizersForQuality(double quality, bool oneBit, bool wide, COLORFORMAT cf, CWMIStrCodecParam& scp) {
  if (oneBit) {
    scp.uiDefaultQPIndex = static_cast<U8>(8.0f - 5.0f * static_cast<float>(quality) + 0.5f);
    return;
  }
  float q = static_cast<float>(quality);
  const bool sub = cf == YUV_420 || cf == YUV_422;
  if (q > 0.8f && !wide && !sub) q = 0.8f + (q - 0.8f) * 1.5f;
  int qi = static_cast<int>(10.0f * q);
  const int rowsInTable = sub || wide ? 11 : 12;
  qi = std::clamp(qi, 0, rowsInTable - 2);
  const float qf = 10.0f * q - static_cast<float>(qi);
  const int* a = sub ? kQPs420[qi] : wide ? kQPs16[qi] : kQPs8[qi];
  const int* b = sub ? kQPs420[qi + 1] : wide ? kQPs16[qi + 1] : kQPs8[qi + 1];
  auto mix = [&](int k) {
    return static_cast<U8>(std::clamp(0.5f + a[k] * (1.0f - qf) + b[k] * qf, 0.0f, 255.0f));
  };
  scp.uiDefaultQPIndex = mix(0);
  scp.uiDefaultQPIndexU = mix(1);
  scp.uiDefaultQPIndexV = mix(2);
  scp.uiDefaultQPIndexYHP = mix(3);
  scp.uiDefaultQPIndexUHP = mix(4);
  scp.uiDefaultQPIndexVHP = mix(5);
}

}  // namespace

bool THDPEncoder::Encode(TStream& Stream, THDPPixelFormat Format, int64_t Width, int64_t Height,
                         const THDPEncoderOptions& Options,
                         const std::function<bool(int64_t Row, uint8_t* Bytes)>& FillRow) {
  const GUID* guid = GuidOfFormat(Format);
  if (!guid || !JxrApi() || Width <= 0 || Height <= 0 || Width > INT32_MAX || Height > INT32_MAX) return false;
  switch (Format) {
    case THDPPixelFormat::BlackWhite:
    case THDPPixelFormat::Gray8:
    case THDPPixelFormat::Gray16:
    case THDPPixelFormat::BGR24:
    case THDPPixelFormat::RGB48:
    case THDPPixelFormat::CMYK32: break;
    default: return false;
  }
  const bool oneBit = Format == THDPPixelFormat::BlackWhite;
  const bool gray = oneBit || Format == THDPPixelFormat::Gray8 || Format == THDPPixelFormat::Gray16;
  const bool wide = Format == THDPPixelFormat::Gray16 || Format == THDPPixelFormat::RGB48;

  CWMIStrCodecParam scp{};
  scp.bVerbose = FALSE;
  scp.cfColorFormat = YUV_444;
  scp.bdBitDepth = BD_LONG;
  scp.bfBitstreamFormat = FREQUENCY;
  scp.bProgressiveMode = TRUE;
  scp.olOverlap = OL_ONE;
  scp.cNumOfSliceMinus1H = scp.cNumOfSliceMinus1V = 0;
  scp.sbSubband = SB_ALL;
  scp.uAlphaMode = 0;
  scp.uiDefaultQPIndex = 1;
  scp.uiDefaultQPIndexAlpha = 1;

  const bool lossless = Options.Lossless || (!Options.UseCodecOptions && (Options.ImageQuality < 0 ||
                                                                          Options.ImageQuality >= 1.0));
  if (Options.UseCodecOptions && !Options.Lossless) {
    scp.uiDefaultQPIndex = std::max<uint8_t>(1, Options.Quality);
    scp.olOverlap = static_cast<OVERLAP>(std::min<int>(Options.Overlap, OL_TWO));
    scp.cfColorFormat = static_cast<COLORFORMAT>(std::min<int>(Options.Subsampling, YUV_444));
    scp.bfBitstreamFormat = Options.FrequencyOrder ? FREQUENCY : SPATIAL;
  } else if (!lossless) {
    const double q = std::clamp(Options.ImageQuality, 0.0, 1.0);
    scp.olOverlap = q >= 0.5 || Width < 2 * MB_WIDTH_PIXEL ? OL_ONE : OL_TWO;
    scp.cfColorFormat = q >= 0.5 || wide ? YUV_444 : YUV_420;
    QuantizersForQuality(q, oneBit, wide, scp.cfColorFormat, scp);
  }
  if (Options.UseCodecOptions) {
    // Uniform tiles: the slice counts split the macroblock columns and rows.
    const uint32_t mbw = static_cast<uint32_t>((Width + 15) / 16), mbh = static_cast<uint32_t>((Height + 15) / 16);
    const uint32_t nv = std::min<uint32_t>({Options.VerticalTileSlices, mbw - 1, MAX_TILES - 1});
    const uint32_t nh = std::min<uint32_t>({Options.HorizontalTileSlices, mbh - 1, MAX_TILES - 1});
    scp.cNumOfSliceMinus1V = nv;
    scp.cNumOfSliceMinus1H = nh;
    for (uint32_t i = 0; i <= nv; ++i) scp.uiTileX[i] = mbw * i / (nv + 1);
    for (uint32_t i = 0; i <= nh; ++i) scp.uiTileY[i] = mbh * i / (nh + 1);
  }
  // Gray sources code one channel, CMYK four; sub-sampled chroma needs colour.
  if (gray) scp.cfColorFormat = Y_ONLY;
  else if (Format == THDPPixelFormat::CMYK32) scp.cfColorFormat = CMYK;
  else if (scp.cfColorFormat == Y_ONLY) scp.cfColorFormat = YUV_444;

  TStreamAdapter adapter;
  try {
    InitAdapter(adapter, Stream);
  } catch (...) {
    return false;
  }
  PKImageEncode* enc = nullptr;
  if (Failed(Jxr().PKCodecFactory_CreateCodec(Jxr().IID_PKImageWmpEncode, reinterpret_cast<void**>(&enc))) || !enc)
    return false;
  struct TEncoderGuard {
    PKImageEncode*& enc;
    ~TEncoderGuard() {
      if (enc) enc->Release(&enc);
    }
  } guard{enc};
  if (Failed(enc->Initialize(enc, &adapter.ws, &scp, sizeof(scp)))) return false;
  if (Failed(enc->SetPixelFormat(enc, *guid))) return false;
  if (Failed(enc->SetSize(enc, static_cast<I32>(Width), static_cast<I32>(Height)))) return false;
  if (Failed(enc->SetResolution(enc, static_cast<Float>(Options.DpiX), static_cast<Float>(Options.DpiY))))
    return false;

  const int bits = BitsOfGuid(*guid);
  const size_t rowBytes = (static_cast<size_t>(Width) * static_cast<size_t>(bits) + 7) / 8;
  const size_t stride = AlignUp(rowBytes, 128);
  const int64_t band = 16;
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(stride * band, 0);
  } catch (...) {
    return false;
  }
  if (Failed(enc->WritePixelsBandedBegin(enc, nullptr))) return false;
  for (int64_t y = 0; y < Height; y += band) {
    const int64_t rows = std::min(band, Height - y);
    for (int64_t r = 0; r < rows; ++r) {
      uint8_t* row = buffer.data() + static_cast<size_t>(r) * stride;
      std::memset(row, 0, stride);
      if (!FillRow(y + r, row)) return false;
    }
    const bool last = y + rows >= Height;
    if (Failed(enc->WritePixelsBanded(enc, static_cast<U32>(rows), buffer.data(), static_cast<U32>(stride),
                                      last ? TRUE : FALSE)))
      return false;
  }
  if (Failed(enc->WritePixelsBandedEnd(enc))) return false;
  // Releasing the encoder writes the last of the container.
  enc->Release(&enc);
  return !adapter.failed;
}
