// The transfer side of the source manager: image information, memory strips,
// native DIBs and BMP files, answered from sane_start, sane_get_parameters
// and sane_read. A memory transfer of a page in one frame of 8 or 16-bit
// samples (or 1-bit gray) reads each strip's rows straight from the device
// into the application's memory; other pages are read whole on the first
// transfer call (three-pass frames interleaved, unknown lengths grown), then
// served as whole rows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/devices/twainsane.h"
#include "platform/devices/twainsane_source.h"

namespace {

// A device streaming without end is stopped here.
constexpr size_t kMaxPageBytes = size_t(1) << 31;

bool IsFeederValue(const std::string& v) {
  std::string l;
  for (char c : v) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l.find("adf") != std::string::npos || l.find("feeder") != std::string::npos;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

}  // namespace

// A failed SANE call ends the page: CANCELLED is the user's cancel, the rest
// a failure with its condition.
TW_UINT16 TTwainSaneManager::PageError(Source& S, int status) {
  sane_->Cancel(S.Handle);
  S.Page = Source::TPage();
  if (status == ssCancelled) {
    S.State = 7;
    return TWRC_CANCEL;
  }
  const TW_UINT16 rc = Fail(&S, TWSaneCondition(status));
  S.Reason = TWSaneStatusText(status);
  return rc;
}

int TTwainSaneManager::StartPage(Source& S) {
  if (S.Page.Started) return ssGood;
  // Options are read before the scan starts (a device may refuse them while
  // it scans).
  const double xres = Resolution(S, true), yres = Resolution(S, false);
  int st = sane_->Start(S.Handle);
  if (st != ssGood) return st;
  S.Page = Source::TPage();
  S.Page.Started = true;
  S.Page.XRes = xres;
  S.Page.YRes = yres;
  TSaneParameters p;
  st = sane_->GetParameters(S.Handle, p);
  if (st != ssGood) return st;
  S.Page.First = p;
  return ssGood;
}

namespace {

// Whether a frame's rows can hold its pixels: bytes_per_line at least
// pixels x samples x depth / 8, rounded up (1-bit colour rows hold a red, a
// green and a blue byte for every 8 pixels).
bool LineHoldsPixels(const TSaneParameters& p) {
  if (p.PixelsPerLine <= 0 || p.BytesPerLine <= 0) return false;
  const uint64_t pixels = static_cast<uint64_t>(p.PixelsPerLine);
  const uint64_t need = p.Format == sfRGB && p.Depth == 1
                            ? 3 * ((pixels + 7) / 8)
                            : (pixels * (p.Format == sfRGB ? 3 : 1) * static_cast<uint64_t>(p.Depth) + 7) / 8;
  return static_cast<uint64_t>(p.BytesPerLine) >= need;
}

// Sample c (of `samples`) of pixel x in a row of depth 1, 8 or 16 bits,
// scaled to 16 bits. 1-bit colour has its samples in bytes of 8 pixels each,
// red, green and blue in turn; 16-bit samples are in host order, as SANE
// gives them.
uint16_t SampleOf(const uint8_t* row, size_t x, size_t c, size_t samples, int depth) {
  if (depth == 1) return ((row[(x >> 3) * samples + c] >> (7 - (x & 7))) & 1) ? 0xFFFF : 0;
  const size_t i = x * samples + c;
  if (depth == 8) return static_cast<uint16_t>(row[i] * 257);
  uint16_t v;
  std::memcpy(&v, row + 2 * i, 2);
  return v;
}

}  // namespace

int TTwainSaneManager::ReadPage(Source& S) {
  Source::TPage& page = S.Page;
  if (page.Complete) return ssGood;
  int st = StartPage(S);
  if (st != ssGood) return st;
  TSaneParameters p = page.First;
  const bool threePass = p.Format >= sfRed && p.Format <= sfBlue;
  if (p.Format < sfGray || p.Format > sfBlue || (p.Depth != 1 && p.Depth != 8 && p.Depth != 16) ||
      !LineHoldsPixels(p))
    return ssInval;
  std::vector<uint8_t> planes[3];
  std::vector<uint8_t> buffer(65536);
  int32_t frameLines = -1;
  for (int frame = 0; frame < 3; ++frame) {
    if (frame > 0) {
      st = sane_->Start(S.Handle);
      if (st != ssGood) return st;
      st = sane_->GetParameters(S.Handle, p);
      if (st != ssGood) return st;
      // Every frame of a page has the first one's rows and depth.
      if (p.BytesPerLine != page.First.BytesPerLine || p.PixelsPerLine != page.First.PixelsPerLine ||
          p.Depth != page.First.Depth || p.Format < sfRed || p.Format > sfBlue || !LineHoldsPixels(p))
        return ssInval;
    }
    std::vector<uint8_t> data;
    // A known length is read into one block of that length once an eighth
    // of it has come: growing the block piece by piece to the end copies the
    // page over and over and holds up to three times its size at once, and
    // a block of the announced length from the start would let a device
    // that announces a huge page and sends little take that memory. The
    // length is the device's word, so a block it cannot have is not an
    // error.
    const size_t announced =
        p.Lines > 0 ? std::min(static_cast<size_t>(p.Lines) * static_cast<size_t>(p.BytesPerLine), kMaxPageBytes) : 0;
    for (;;) {
      int32_t n = 0;
      st = sane_->Read(S.Handle, buffer.data(), static_cast<int32_t>(buffer.size()), n);
      if (st == ssEOF) break;
      if (st != ssGood) return st;
      if (n < 0 || n > static_cast<int32_t>(buffer.size())) return ssIOError;
      const size_t after = data.size() + static_cast<size_t>(n);
      if (after > kMaxPageBytes) return ssNoMem;
      if (after > data.capacity() && announced > data.capacity() && after >= announced / 8) {
        try {
          data.reserve(announced);
        } catch (const std::bad_alloc&) {
        }
      }
      data.insert(data.end(), buffer.data(), buffer.data() + n);
    }
    // Whole rows only; a known length caps what is kept.
    size_t rows = data.size() / static_cast<size_t>(p.BytesPerLine);
    if (p.Lines >= 0) rows = std::min(rows, static_cast<size_t>(p.Lines));
    data.resize(rows * static_cast<size_t>(p.BytesPerLine));
    if (!threePass) {
      page.Data = std::move(data);
      page.Lines = static_cast<int32_t>(rows);
      page.Stride = static_cast<size_t>(p.BytesPerLine);
      break;
    }
    const int plane = p.Format == sfRed ? 0 : p.Format == sfGreen ? 1 : p.Format == sfBlue ? 2 : -1;
    if (plane < 0 || !planes[plane].empty()) return ssInval;
    frameLines = frameLines < 0 ? static_cast<int32_t>(rows) : std::min<int32_t>(frameLines, static_cast<int32_t>(rows));
    planes[plane] = std::move(data);
    if (p.LastFrame) break;
  }
  const int depth = page.First.Depth;
  const size_t w = static_cast<size_t>(page.First.PixelsPerLine);
  const size_t inStride = static_cast<size_t>(page.First.BytesPerLine);
  // Colour pages become interleaved rows of 8 or 16-bit samples; 1-bit
  // colour (line art in three colours) becomes 8-bit samples of 0 or 255.
  const bool colour = page.First.Format != sfGray;
  const int outDepth = colour && depth == 1 ? 8 : depth;
  if (threePass || (colour && depth == 1)) {
    if (threePass && (planes[0].empty() || planes[1].empty() || planes[2].empty())) return ssInval;
    const size_t lines = threePass ? static_cast<size_t>(frameLines) : static_cast<size_t>(page.Lines);
    const size_t sampleBytes = outDepth == 16 ? 2 : 1;
    std::vector<uint8_t> out(w * 3 * sampleBytes * lines, 0);
    for (size_t y = 0; y < lines; ++y)
      for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < 3; ++c) {
          const uint16_t v = threePass ? SampleOf(planes[c].data() + y * inStride, x, 0, 1, depth)
                                       : SampleOf(page.Data.data() + y * inStride, x, c, 3, depth);
          uint8_t* to = out.data() + (y * w * 3 + x * 3 + c) * sampleBytes;
          if (sampleBytes == 2)
            std::memcpy(to, &v, 2);
          else
            *to = static_cast<uint8_t>(v >> 8);
        }
    page.Data = std::move(out);
    page.Stride = w * 3 * sampleBytes;
    page.Lines = static_cast<int32_t>(lines);
  }
  page.Width = page.First.PixelsPerLine;
  page.Samples = colour ? 3 : 1;
  page.Depth = outDepth;
  // SANE's 1-bit samples are 1 for black; the chocolate flavour has 0 black.
  if (page.Depth == 1 && S.PixelFlavor == TWPF_CHOCOLATE)
    for (uint8_t& b : page.Data) b = static_cast<uint8_t>(~b);
  page.Complete = true;
  page.NextRow = 0;
  return ssGood;
}

double TTwainSaneManager::Resolution(Source& S, bool x) {
  int i = S.Find(x ? "x-resolution" : "y-resolution");
  if (i <= 0 || !S.Options[i].Active()) i = S.Find("resolution");
  TSaneValue v;
  if (i <= 0 || sane_->GetValue(S.Handle, i, v) != ssGood || v.Words.size() != 1) return 0;
  return S.Options[i].Type == svFixed ? v.Words[0] / 65536.0 : v.Words[0];
}

TW_UINT16 TTwainSaneManager::ImageInfo(Source& S, TW_IMAGEINFO* Info) {
  if (!Info) return Fail(&S, TWCC_BADVALUE);
  if (S.State < 6) return Fail(&S, TWCC_SEQERROR);
  int st = StartPage(S);
  if (st != ssGood) return PageError(S, st);
  const TSaneParameters& p = S.Page.First;
  std::memset(Info, 0, sizeof *Info);
  auto fix = [](double v) {
    TW_FIX32 f{};
    const int32_t i = static_cast<int32_t>(std::lround(std::clamp(v, -32767.0, 32767.0) * 65536.0));
    f.Whole = static_cast<TW_INT16>(i >> 16);
    f.Frac = static_cast<TW_UINT16>(i & 0xFFFF);
    return f;
  };
  Info->XResolution = fix(S.Page.XRes);
  Info->YResolution = fix(S.Page.YRes);
  Info->ImageWidth = p.PixelsPerLine;
  // The real length once the page is read; -1 before for a device that does
  // not know it.
  Info->ImageLength = S.Page.Complete && S.Page.Done ? S.Page.Lines : p.Lines;
  const bool gray = p.Format == sfGray;
  int depth = p.Depth;
  // 1-bit colour comes as 8-bit samples of 0 or 255.
  if (depth == 1 && !gray) depth = 8;
  // Native transfers send 16-bit samples as their high bytes.
  if (depth == 16 && S.XferMech == TWSX_NATIVE) depth = 8;
  Info->SamplesPerPixel = static_cast<TW_INT16>(gray ? 1 : 3);
  for (int i = 0; i < Info->SamplesPerPixel; ++i) Info->BitsPerSample[i] = static_cast<TW_INT16>(depth);
  Info->BitsPerPixel = static_cast<TW_INT16>(depth * Info->SamplesPerPixel);
  Info->Planar = 0;
  Info->PixelType = static_cast<TW_INT16>(gray ? (depth == 1 ? TWPT_BW : TWPT_GRAY) : TWPT_RGB);
  Info->Compression = 0;
  return TWRC_SUCCESS;
}

namespace {

// A page whose rows the application takes as the device sends them: one
// frame of 8 or 16-bit gray or colour, or 1-bit gray. Three-pass frames and
// 1-bit colour are rebuilt from the whole page first.
bool StreamsAsSent(const TSaneParameters& p) {
  if (!LineHoldsPixels(p)) return false;
  if (p.Format == sfGray) return p.Depth == 1 || p.Depth == 8 || p.Depth == 16;
  return p.Format == sfRGB && (p.Depth == 8 || p.Depth == 16);
}

// The application's memory for one strip: a pointer, or a handle locked
// while the strip is written (and unlocked when this goes), with the bytes it
// holds. Dest() is null when there is nothing to write to.
class TStripMemory {
 public:
  explicit TStripMemory(const TW_MEMORY& m)
      : mem_(m.TheMem), handle_((m.Flags & TWMF_HANDLE) != 0), room_(m.Length) {
    if (handle_) {
      room_ = std::min(room_, TWGlobalSize(mem_));
      dest_ = static_cast<uint8_t*>(TWGlobalLock(mem_));
    } else {
      dest_ = static_cast<uint8_t*>(mem_);
    }
  }
  ~TStripMemory() {
    if (handle_ && dest_) TWGlobalUnlock(mem_);
  }
  TStripMemory(const TStripMemory&) = delete;
  TStripMemory& operator=(const TStripMemory&) = delete;
  uint8_t* Dest() const { return dest_; }
  size_t Room() const { return room_; }

 private:
  TW_MEMREF mem_;
  bool handle_;
  size_t room_;
  uint8_t* dest_ = nullptr;
};

// Tells the application what a strip holds: rows uncompressed rows of
// stride bytes and width pixels, the first being the page's row firstRow.
void DescribeStrip(TW_IMAGEMEMXFER* X, size_t stride, int32_t width, size_t firstRow, size_t rows) {
  X->Compression = 0;
  X->BytesPerRow = static_cast<TW_UINT32>(stride);
  X->Columns = static_cast<TW_UINT32>(width);
  X->Rows = static_cast<TW_UINT32>(rows);
  X->XOffset = 0;
  X->YOffset = static_cast<TW_UINT32>(firstRow);
  X->BytesWritten = static_cast<TW_UINT32>(rows * stride);
}

}  // namespace

TW_UINT16 TTwainSaneManager::MemoryStrip(Source& S, TW_IMAGEMEMXFER* X) {
  if (!X) return Fail(&S, TWCC_BADVALUE);
  if (S.State != 6 && S.State != 7) return Fail(&S, TWCC_SEQERROR);
  if (!S.Page.Complete) {
    const int started = StartPage(S);
    if (started != ssGood) return PageError(S, started);
    if (S.Page.Streaming || StreamsAsSent(S.Page.First)) return StreamStrip(S, X);
  }
  int st = ReadPage(S);
  if (st != ssGood) return PageError(S, st);
  Source::TPage& page = S.Page;
  const size_t stride = page.Stride;
  const size_t left = static_cast<size_t>(page.Lines) - page.NextRow;
  size_t rows = 0;
  {
    const TStripMemory memory(X->Memory);
    if (!memory.Dest() || (left > 0 && memory.Room() < stride)) return Fail(&S, TWCC_BADVALUE);
    rows = stride ? std::min(left, memory.Room() / stride) : 0;
    if (rows) std::memcpy(memory.Dest(), page.Data.data() + page.NextRow * stride, rows * stride);
  }
  DescribeStrip(X, stride, page.Width, page.NextRow, rows);
  page.NextRow += rows;
  if (page.NextRow < static_cast<size_t>(page.Lines)) {
    S.State = 7;
    return TWRC_SUCCESS;
  }
  page.Done = true;
  S.State = 7;
  return TWRC_XFERDONE;
}

// A strip read from the device straight into the application's memory:
// as many whole rows as it holds, up to the lines the device announced. The
// page ends at the device's end of data (a partial last row is dropped, as a
// whole page drops it); rows past the announced lines are read and dropped.
TW_UINT16 TTwainSaneManager::StreamStrip(Source& S, TW_IMAGEMEMXFER* X) {
  Source::TPage& page = S.Page;
  const TSaneParameters& p = page.First;
  if (!page.Streaming) {
    page.Streaming = true;
    page.Stride = static_cast<size_t>(p.BytesPerLine);
    page.Width = p.PixelsPerLine;
    page.Samples = p.Format == sfGray ? 1 : 3;
    page.Depth = p.Depth;
    page.Lines = 0;
    page.NextRow = 0;
    page.Bytes = 0;
  }
  const size_t stride = page.Stride;
  const TStripMemory memory(X->Memory);
  uint8_t* const dest = memory.Dest();
  const size_t room = memory.Room();
  if (!dest || room < stride) return Fail(&S, TWCC_BADVALUE);
  const size_t cap = p.Lines >= 0 ? static_cast<size_t>(p.Lines) : SIZE_MAX;
  const size_t want = std::min(room / stride, cap - page.NextRow) * stride;
  size_t filled = 0;
  bool end = false;
  // Reads len bytes at most into to; false with st set on a failure.
  int st = ssGood;
  auto read = [&](uint8_t* to, size_t len, size_t& got) {
    int32_t n = 0;
    const int32_t ask = static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
    st = sane_->Read(S.Handle, to, ask, n);
    got = 0;
    if (st == ssEOF) return true;
    if (st != ssGood) return false;
    if (n < 0 || n > ask) {
      st = ssIOError;
      return false;
    }
    if (page.Bytes + static_cast<size_t>(n) > kMaxPageBytes) {
      st = ssNoMem;
      return false;
    }
    page.Bytes += static_cast<size_t>(n);
    got = static_cast<size_t>(n);
    return true;
  };
  while (filled < want) {
    size_t got = 0;
    if (!read(dest + filled, want - filled, got)) return PageError(S, st);
    if (st == ssEOF) {
      end = true;
      break;
    }
    filled += got;
  }
  const size_t rows = filled / stride;
  if (!end && page.NextRow + rows >= cap) {
    // The announced lines are all here: the rest of the page is dropped.
    std::vector<uint8_t> rest(65536);
    for (;;) {
      size_t got = 0;
      if (!read(rest.data(), rest.size(), got)) return PageError(S, st);
      if (st == ssEOF) break;
    }
    end = true;
  }
  // SANE's 1-bit samples are 1 for black; the chocolate flavour has 0 black.
  if (page.Depth == 1 && S.PixelFlavor == TWPF_CHOCOLATE)
    for (size_t i = 0; i < rows * stride; ++i) dest[i] = static_cast<uint8_t>(~dest[i]);
  DescribeStrip(X, stride, page.Width, page.NextRow, rows);
  page.NextRow += rows;
  page.Lines = static_cast<int32_t>(page.NextRow);
  S.State = 7;
  if (!end) return TWRC_SUCCESS;
  page.Complete = true;
  page.Done = true;
  return TWRC_XFERDONE;
}

std::vector<uint8_t> TTwainSaneManager::PageDIB(Source& S) {
  // A packed DIB, bottom-up, rows padded to 4 bytes: 1 bit with black and
  // white, 8 bits gray, 24 bits BGR; 16-bit samples give their high bytes.
  const Source::TPage& page = S.Page;
  const int outBits = page.Depth == 1 ? 1 : 8 * page.Samples;
  const size_t w = static_cast<size_t>(page.Width);
  const size_t h = static_cast<size_t>(page.Lines);
  const size_t rowBytes = ((w * static_cast<size_t>(outBits) + 31) / 32) * 4;
  const size_t colors = outBits == 1 ? 2 : outBits == 8 ? 256 : 0;
  const size_t header = 40 + colors * 4;
  std::vector<uint8_t> dib(header + rowBytes * h, 0);
  Put32(dib, 0, 40);
  Put32(dib, 4, static_cast<uint32_t>(w));
  Put32(dib, 8, static_cast<uint32_t>(h));
  Put16(dib, 12, 1);
  Put16(dib, 14, static_cast<uint16_t>(outBits));
  Put32(dib, 20, static_cast<uint32_t>(rowBytes * h));
  Put32(dib, 24, static_cast<uint32_t>(std::lround(page.XRes / 0.0254)));
  Put32(dib, 28, static_cast<uint32_t>(std::lround(page.YRes / 0.0254)));
  Put32(dib, 32, static_cast<uint32_t>(colors));
  for (size_t i = 0; i < colors; ++i) {
    // Chocolate 1-bit rows have 0 black; vanilla ones 0 white.
    uint8_t v = colors == 2 ? ((i == 1) != (S.PixelFlavor == TWPF_VANILLA) ? 255 : 0) : static_cast<uint8_t>(i);
    dib[40 + i * 4] = dib[40 + i * 4 + 1] = dib[40 + i * 4 + 2] = v;
  }
  const size_t sb = page.Depth == 16 ? 2 : 1;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = page.Data.data() + y * page.Stride;
    uint8_t* dst = dib.data() + header + (h - 1 - y) * rowBytes;
    if (outBits == 1) {
      std::memcpy(dst, src, std::min(rowBytes, (w + 7) / 8));
      continue;
    }
    for (size_t x = 0; x < w; ++x) {
      if (page.Samples == 1) {
        dst[x] = src[x * sb + sb - 1];
      } else {
        for (int c = 0; c < 3; ++c) dst[x * 3 + static_cast<size_t>(2 - c)] = src[(x * 3 + static_cast<size_t>(c)) * sb + sb - 1];
      }
    }
  }
  return dib;
}

TW_UINT16 TTwainSaneManager::NativeTransfer(Source& S, TW_HANDLE* Out) {
  if (!Out) return Fail(&S, TWCC_BADVALUE);
  if (S.State != 6) return Fail(&S, TWCC_SEQERROR);
  int st = ReadPage(S);
  if (st != ssGood) return PageError(S, st);
  std::vector<uint8_t> dib = PageDIB(S);
  TW_HANDLE h = TWGlobalAlloc(GHND, dib.size());
  void* p = TWGlobalLock(h);
  if (!p) {
    TWGlobalFree(h);
    return Fail(&S, TWCC_LOWMEMORY);
  }
  std::memcpy(p, dib.data(), dib.size());
  TWGlobalUnlock(h);
  *Out = h;
  S.Page.Done = true;
  S.State = 7;
  return TWRC_XFERDONE;
}

TW_UINT16 TTwainSaneManager::FileTransfer(Source& S) {
  if (S.State != 6) return Fail(&S, TWCC_SEQERROR);
  if (S.FileName.empty()) return Fail(&S, TWCC_BADVALUE);
  int st = ReadPage(S);
  if (st != ssGood) return PageError(S, st);
  std::vector<uint8_t> dib = PageDIB(S);
  std::vector<uint8_t> file(14, 0);
  file[0] = 'B';
  file[1] = 'M';
  const uint32_t colors = static_cast<uint32_t>(dib[32] | dib[33] << 8);
  Put32(file, 2, static_cast<uint32_t>(14 + dib.size()));
  Put32(file, 10, 14 + 40 + colors * 4);
  file.insert(file.end(), dib.begin(), dib.end());
  // The application named the file (its temporary file): it is written in
  // place, never followed through a symbolic link.
  int fd = ::open(S.FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(&S, static_cast<TW_UINT16>(errno == EACCES ? TWCC_DENIED : int(TWCC_BUMMER)));
  size_t done = 0;
  while (done < file.size()) {
    ssize_t n = ::write(fd, file.data() + done, file.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(fd);
      return Fail(&S, TWCC_BUMMER);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(&S, TWCC_BUMMER);
  S.Page.Done = true;
  S.State = 7;
  return TWRC_XFERDONE;
}

TW_UINT16 TTwainSaneManager::EndTransfer(Source& S, TW_UINT16 MSG, TW_PENDINGXFERS* P) {
  if (!P) return Fail(&S, TWCC_BADVALUE);
  P->EOJ = 0;
  if (MSG == MSG_GET) {
    P->Count = S.State >= 6 ? 0xFFFF : 0;
    return TWRC_SUCCESS;
  }
  if (MSG != MSG_ENDXFER && MSG != MSG_RESET) return Fail(&S, TWCC_BADPROTOCOL);
  if (S.State < 6) return Fail(&S, TWCC_SEQERROR);
  const bool pageDone = S.Page.Done;
  S.Page = Source::TPage();
  // A feeder's next sheet starts at once: more to come (-1, count unknown),
  // or none when the feeder is empty.
  if (MSG == MSG_ENDXFER && pageDone) {
    int source = S.Find("source");
    TSaneValue v;
    if (source > 0 && S.Options[source].Active() && sane_->GetValue(S.Handle, source, v) == ssGood &&
        IsFeederValue(v.Text)) {
      const double xres = Resolution(S, true), yres = Resolution(S, false);
      int st = sane_->Start(S.Handle);
      if (st == ssGood) {
        S.Page.Started = true;
        S.Page.XRes = xres;
        S.Page.YRes = yres;
        TSaneParameters p;
        if (sane_->GetParameters(S.Handle, p) == ssGood) {
          S.Page.First = p;
          P->Count = 0xFFFF;
          S.State = 6;
          return TWRC_SUCCESS;
        }
      }
    }
  }
  sane_->Cancel(S.Handle);
  P->Count = 0;
  S.State = 5;
  return TWRC_SUCCESS;
}

TW_UINT16 TTwainSaneManager::SetupFile(Source& S, TW_UINT16 MSG, TW_SETUPFILEXFER* F) {
  if (!F) return Fail(&S, TWCC_BADVALUE);
  if (MSG == MSG_GET || MSG == MSG_GETDEFAULT || MSG == MSG_GETCURRENT) {
    std::memset(F->FileName, 0, sizeof F->FileName);
    std::memcpy(F->FileName, S.FileName.data(), std::min<size_t>(S.FileName.size(), 255));
    F->Format = TWFF_BMP;
    F->VRefNum = 0;
    return TWRC_SUCCESS;
  }
  if (MSG != MSG_SET) return Fail(&S, TWCC_BADPROTOCOL);
  if (F->Format != TWFF_BMP) return Fail(&S, TWCC_BADVALUE);
  S.FileName.assign(F->FileName, strnlen(F->FileName, sizeof F->FileName));
  return TWRC_SUCCESS;
}
