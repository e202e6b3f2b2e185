// The TWAIN session's image transfers (IETW_XferReady, IETW_XferReadyMulti)
// against a scripted source made of the input bytes: the first two bytes set
// up the session (single or multi image, native, memory or file transfer,
// pointer or handle buffers, progress and abort), then every triplet the
// session sends is answered from the bytes that follow: image information
// (sizes including -1, bits, samples, planar, pixel type), buffer sizes,
// memory strips (offsets, columns, rows, bytes per row, bytes written and
// their data), DIBs, files, return codes, conditions, pending counts and the
// caption. When the bytes run out every triplet fails, so a round ends.
// Whatever the source says, nothing is written outside a buffer, a received
// memory-transfer image has the width the source reported and the rows that
// came (at most the length it reported), a received image and its parameters
// agree, a handed-on page is never empty, and the temporary file of a file
// transfer is gone afterwards.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "core/zodizevi.h"
#include "io/ietwain.h"
#include "startup/iestartup.h"
#include "tests/io/twain_script.h"

namespace {

// The input bytes, read front to back; zeros once they run out.
struct TBytes {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t U8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  // A count or size: mostly small, sometimes any 16- or 32-bit value.
  uint32_t Size() {
    const uint8_t b = U8();
    switch (b >> 6) {
      case 0:
      case 1:
        return b & 0x7F;
      case 2:
        return U16();
      default:
        return (b & 1) ? U32() : 0xFFFFFFFFu - (b & 0x3F);
    }
  }
  std::vector<uint8_t> Take(size_t count) {
    count = std::min(count, n);
    std::vector<uint8_t> out(p, p + count);
    p += count;
    n -= count;
    return out;
  }
};

// Row bytes of an image of the given width and bits per pixel.
uint32_t RowBytes(int64_t width, int bpp) {
  if (width <= 0 || bpp <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>((width * bpp + 7) / 8, 0xFFFFFFFF));
}

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = x & 0xFF;
  v[at + 1] = x >> 8;
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = (x >> (8 * i)) & 0xFF;
}

// A DIB: either the input's bytes as they are, or a header made from a few
// bytes (width, height, bits, colours used) followed by the input's bytes.
std::vector<uint8_t> MakeDib(TBytes& in, bool fileHeader) {
  const uint8_t how = in.U8();
  std::vector<uint8_t> dib;
  if (how & 1) {
    dib = in.Take(in.U16());
  } else {
    static const uint16_t kBits[] = {1, 4, 8, 16, 24, 32, 48, 0};
    const int32_t w = static_cast<int8_t>(in.U8());
    const int32_t h = static_cast<int8_t>(in.U8());
    const uint16_t bits = kBits[(how >> 1) & 7];
    const uint32_t used = (how & 0x10) ? in.U8() : 0;
    dib.assign(40, 0);
    Put32(dib, 0, 40);
    Put32(dib, 4, static_cast<uint32_t>(w));
    Put32(dib, 8, static_cast<uint32_t>(h));
    Put16(dib, 12, 1);
    Put16(dib, 14, bits);
    Put32(dib, 32, used);
    const std::vector<uint8_t> rest = in.Take(in.U16());
    dib.insert(dib.end(), rest.begin(), rest.end());
  }
  if (fileHeader) {
    std::vector<uint8_t> file(14, 0);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file, 2, static_cast<uint32_t>(14 + dib.size()));
    // The pixels follow the header and the colour table.
    const uint16_t bits = dib.size() >= 16 ? static_cast<uint16_t>(dib[14] | (dib[15] << 8)) : 0;
    uint32_t colours = dib.size() >= 36 ? (dib[32] | (dib[33] << 8) | (dib[34] << 16) | (uint32_t{dib[35]} << 24)) : 0;
    if (colours == 0 && bits <= 8) colours = 1u << bits;
    Put32(file, 10, static_cast<uint32_t>(std::min<uint64_t>(14 + 40 + uint64_t{colours} * 4, 0xFFFFFFFF)));
    if (how & 0x20) Put32(file, 10, in.U32());
    file.insert(file.end(), dib.begin(), dib.end());
    return file;
  }
  return dib;
}

// The scripted source's state between triplets.
struct TSource {
  TBytes in;
  TW_IMAGEINFO info{};  // the last image information given
  int64_t nextRow = 0;  // the row the next well-formed strip starts at
  std::string file;     // the name the session gave for a file transfer
  std::vector<std::string> files;
};

TW_UINT16 ReturnCode(uint8_t b, bool transfer) {
  switch (b & 7) {
    case 0:
    case 1:
    case 2:
      return TWRC_SUCCESS;
    case 3:
    case 4:
      return transfer ? TWRC_XFERDONE : TWRC_SUCCESS;
    case 5:
      return TWRC_CANCEL;
    case 6:
      return TWRC_CHECKSTATUS;
    default:
      return TWRC_FAILURE;
  }
}

int32_t ImageSide(TBytes& in) {
  const uint8_t b = in.U8();
  switch (b >> 6) {
    case 0:
      return b & 0x3F;
    case 1:
      return -1;
    case 2:
      return static_cast<int16_t>(in.U16());
    default:
      return static_cast<int32_t>(in.U32());
  }
}

bool Answer(TSource& src, TTwainScript& script, const TTwainCall& c, void* data, TW_UINT16& rc) {
  TBytes& in = src.in;
  // Out of bytes: every transfer triplet fails and nothing is pending.
  if (in.Empty()) {
    if (c.DAT == DAT_PENDINGXFERS && data) static_cast<TW_PENDINGXFERS*>(data)->Count = 0;
    rc = (c.DAT == DAT_PENDINGXFERS) ? TWRC_SUCCESS : TWRC_FAILURE;
    return true;
  }
  script.Condition = in.U8() & 0x1F;
  switch (c.DAT) {
    case DAT_IMAGEINFO: {
      rc = ReturnCode(in.U8(), false);
      auto* info = static_cast<TW_IMAGEINFO*>(data);
      static const int16_t kBpp[] = {1, 8, 16, 24, 48, 2, 4, 32};
      const uint8_t shape = in.U8();
      info->ImageWidth = ImageSide(in);
      info->ImageLength = ImageSide(in);
      info->BitsPerPixel = (shape & 8) ? static_cast<int16_t>(in.U16()) : kBpp[shape & 7];
      info->SamplesPerPixel = static_cast<int16_t>(info->BitsPerPixel >= 24 ? 3 : 1);
      if (shape & 0x10) info->SamplesPerPixel = static_cast<int16_t>(in.U16());
      for (int i = 0; i < 8; ++i) info->BitsPerSample[i] = static_cast<int16_t>(i < info->SamplesPerPixel ? info->BitsPerPixel / std::max<int>(1, info->SamplesPerPixel) : 0);
      info->Planar = (shape & 0x20) ? 1 : 0;
      info->PixelType = static_cast<int16_t>((shape & 0x40) ? in.U8() : (info->BitsPerPixel == 1 ? 0 : info->SamplesPerPixel == 3 ? 2 : 1));
      info->Compression = (shape & 0x80) ? in.U8() : 0;
      info->XResolution = TW_FIX32{static_cast<int16_t>(in.U16()), 0};
      info->YResolution = info->XResolution;
      src.info = *info;
      src.nextRow = 0;
      return true;
    }
    case DAT_SETUPMEMXFER: {
      rc = ReturnCode(in.U8(), false);
      auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
      const uint8_t how = in.U8();
      const uint32_t row = RowBytes(src.info.ImageWidth, src.info.BitsPerPixel);
      setup->MinBufSize = row;
      setup->MaxBufSize = 0xFFFFFFFFu;
      // A few rows, or a size of the input's choosing (limited to 1 MiB,
      // so the input and not the buffer size decides what is exercised).
      setup->Preferred = (how & 1) ? std::min<uint32_t>(in.Size(), 1u << 20)
                                   : static_cast<uint32_t>(std::min<uint64_t>(uint64_t{row} * ((how >> 1) & 7), 1u << 20));
      return true;
    }
    case DAT_IMAGEMEMXFER: {
      rc = ReturnCode(in.U8(), true);
      auto* x = static_cast<TW_IMAGEMEMXFER*>(data);
      const uint8_t how = in.U8();
      const uint32_t length = x->Memory.Length;
      const uint32_t row = RowBytes(src.info.ImageWidth, src.info.BitsPerPixel);
      x->Compression = 0;
      if ((how & 3) != 3 && row > 0) {
        // A well-formed strip of whole rows, with one field perhaps spoilt.
        const uint32_t rows = std::max<uint32_t>(1, std::min<uint32_t>((how >> 2) & 7, row ? length / row : 0));
        x->Columns = static_cast<uint32_t>(src.info.ImageWidth);
        x->BytesPerRow = row;
        x->Rows = rows;
        x->XOffset = 0;
        x->YOffset = static_cast<uint32_t>(src.nextRow);
        x->BytesWritten = row * rows;
        switch (how >> 5) {
          case 1: x->Columns = in.Size(); break;
          case 2: x->BytesPerRow = in.Size(); break;
          case 3: x->Rows = in.Size(); break;
          case 4: x->XOffset = in.Size(); break;
          case 5: x->YOffset = in.Size(); break;
          case 6: x->BytesWritten = in.Size(); break;
          default: break;
        }
        src.nextRow += rows;
      } else {
        x->Columns = in.Size();
        x->BytesPerRow = in.Size();
        x->Rows = in.Size();
        x->XOffset = in.Size();
        x->YOffset = in.Size();
        x->BytesWritten = in.Size();
      }
      // The strip's bytes (never more than the buffer holds).
      uint8_t* buffer = nullptr;
      const bool handle = (x->Memory.Flags & TWMF_HANDLE) != 0;
      if (handle) {
        buffer = static_cast<uint8_t*>(TWGlobalLock(x->Memory.TheMem));
        if (buffer && TWGlobalSize(x->Memory.TheMem) < length) std::abort();
      } else {
        buffer = static_cast<uint8_t*>(x->Memory.TheMem);
      }
      if (buffer) {
        const std::vector<uint8_t> bytes = in.Take(std::min<uint32_t>(in.U16(), length));
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
      }
      if (handle && buffer) TWGlobalUnlock(x->Memory.TheMem);
      return true;
    }
    case DAT_IMAGENATIVEXFER: {
      rc = ReturnCode(in.U8(), true);
      auto* h = static_cast<TW_HANDLE*>(data);
      if (rc == TWRC_XFERDONE && !(in.U8() & 0x80)) *h = MakeBlock(MakeDib(in, false));
      return true;
    }
    case DAT_SETUPFILEXFER: {
      rc = ReturnCode(in.U8(), false);
      auto* setup = static_cast<TW_SETUPFILEXFER*>(data);
      if (c.MSG == MSG_GET) {
        const uint8_t f = in.U8();
        setup->Format = (f & 0x80) ? TW_UINT16{f} : TW_UINT16{TWFF_BMP};
      } else if (c.MSG == MSG_SET) {
        src.file.assign(setup->FileName, strnlen(setup->FileName, sizeof setup->FileName));
        src.files.push_back(src.file);
      }
      return true;
    }
    case DAT_IMAGEFILEXFER: {
      rc = ReturnCode(in.U8(), true);
      const uint8_t how = in.U8();
      if (!src.file.empty() && !(how & 0x80)) {
        const std::vector<uint8_t> bytes = (how & 1) ? in.Take(in.U16()) : MakeDib(in, true);
        if (FILE* f = std::fopen(src.file.c_str(), "wb")) {
          if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
          std::fclose(f);
        }
      }
      return true;
    }
    case DAT_PENDINGXFERS: {
      rc = ReturnCode(in.U8(), false);
      auto* p = static_cast<TW_PENDINGXFERS*>(data);
      const uint8_t b = in.U8();
      p->Count = c.MSG == MSG_RESET ? 0 : (b & 0x80) ? 0xFFFF : (b & 3);
      return true;
    }
    case DAT_CAPABILITY: {
      // The caption: a container of the input's bytes.
      rc = ReturnCode(in.U8(), false);
      auto* cap = static_cast<TW_CAPABILITY*>(data);
      const uint8_t how = in.U8();
      cap->ConType = (how & 0x80) ? TW_UINT16{TWON_ONEVALUE} : static_cast<TW_UINT16>(3 + (how & 3));
      cap->hContainer = (how & 0x40) ? nullptr : MakeBlock(in.Take(in.U8()));
      return true;
    }
    default:
      rc = ReturnCode(in.U8(), false);
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t setup = data[0], more = data[1];
  auto script = std::make_shared<TTwainScript>();
  auto src = std::make_shared<TSource>();
  src->in = TBytes{data + 2, size - 2};
  script->Answer = [script = script.get(), src](const TTwainCall& c, void* d, TW_UINT16& rc) {
    return Answer(*src, *script, c, d, rc);
  };
  TIETWainParams params(nullptr);
  params.UseMemoryPointer = (setup & 0x10) != 0;
  TIOParamsVals ioParams(nullptr);
  TIEBitmap bitmap;

  TIETWSession S;
  IETW_InitSession(S);
  TScriptedDSM dsm(script);
  S.Library = &dsm;
  S.HasEntry = true;
  S.State = 6;
  S.MultiImage = (setup & 1) != 0;
  S.TransferMode = (setup >> 1) & 3;
  if (S.TransferMode == 3) S.TransferMode = 1;
  S.Native = (setup & 8) != 0;
  S.Invert = (setup & 0x80) != 0;
  S.NoUI = (more & 1) != 0;
  S.Params = (more & 2) ? &params : nullptr;
  S.IOParams = (more & 4) ? &ioParams : nullptr;
  S.Bitmap = &bitmap;
  // Progress: reports counted, the abort flag raised after a number of them.
  std::atomic<bool> aborting{false};
  int reports = 0;
  const int abortAfter = (more >> 4) & 7;
  TIOProgressRecord progress([&](TObject*, int) {
    if (++reports >= abortAfter && abortAfter != 0) aborting = true;
  }, nullptr, &aborting);
  if (setup & 0x20) S.Progress = &progress;

  int pages = 0;
  // The image information may turn a memory transfer into a native one.
  auto memory = [&S] { return S.TransferMode == 1; };
  // A memory-transfer image has the reported width and the rows that came,
  // never more than the reported length.
  auto reportedSize = [&S](TIEBitmap& b) {
    return b.Width() == S.ImageInfo.ImageWidth && b.Height() >= 1 && b.Height() <= S.ImageInfo.ImageLength;
  };
  S.Callback = [&](TIEBitmap* page, TIOParamsVals*&) {
    if (!page || page->IsEmpty()) std::abort();
    if (memory() && !reportedSize(*page)) std::abort();
    ++pages;
  };
  if (S.MultiImage)
    IETW_XferReadyMulti(S);
  else
    IETW_XferReady(S);

  if (!S.MultiImage && S.ImageReceived) {
    if (bitmap.IsEmpty()) std::abort();
    if (memory() && !reportedSize(bitmap)) std::abort();
    // The parameters describe the image received.
    if (S.IOParams && (ioParams.Width != bitmap.Width() || ioParams.Height != bitmap.Height())) std::abort();
  }
  if (S.MultiImage && S.ImageReceived != (pages > 0)) std::abort();
  // Every temporary file of a file transfer is deleted.
  for (const std::string& f : src->files) {
    if (f.empty()) continue;
    if (std::FILE* stale = std::fopen(f.c_str(), "rb")) {
      std::fclose(stale);
      std::abort();
    }
  }
  S.Library = nullptr;
  IETW_EmptyMessageQueue(S);
  return 0;
}
