// Metafile methods of the I/O component: Windows and enhanced metafiles played
// by the platform's metafile picture into the working bitmap, at their own or
// a requested size, over the component's background; with alpha, transparent
// where the picture drew nothing.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "io/ieiounit.h"
#include "io/vizidadio.h"
#include "platform/base/system.h"
#include "platform/graphics/metafile.h"

namespace {

// Every byte from the stream's position to its end; false when there are
// none or more than a metafile may hold.
bool ReadRest(TStream& Stream, std::vector<uint8_t>& bytes) {
  constexpr int64_t kMaxBytes = int64_t{1} << 30;
  const int64_t rest = Stream.Size() - Stream.Position();
  if (rest <= 0 || rest > kMaxBytes) return false;
  bytes.assign(static_cast<size_t>(rest), 0);
  int64_t got = 0;
  while (got < rest) {
    const int64_t n = Stream.Read(bytes.data() + got, rest - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// The rendered size. Width or Height below 0 follows the picture's aspect
// ratio; both below 0 keep its own size. The larger side is kept within
// IEMetafileMaxSize, the other scaled alike.
void MetafileSize(int64_t ownW, int64_t ownH, int32_t Width, int32_t Height, int64_t& w, int64_t& h) {
  w = ownW;
  h = ownH;
  if (Width > 0 && Height > 0) {
    w = Width;
    h = Height;
  } else if (Width < 0 && Height > 0) {
    h = Height;
    w = ownW * Height / ownH;
  } else if (Height < 0 && Width > 0) {
    w = Width;
    h = ownH * Width / ownW;
  }
  const int64_t maxSize = std::max<int32_t>(IEMetafileMaxSize.load(), 1);
  if (w > maxSize || h > maxSize) {
    if (w >= h) {
      h = h * maxSize / w;
      w = maxSize;
    } else {
      w = w * maxSize / h;
      h = maxSize;
    }
  }
}

}  // namespace

// The most work one playback of a metafile may do, in pixels its records
// paint (a record counts at least one): some sixteen times an 8000 x 8000
// surface. Records past it end the playback as a damaged record does, so a
// few kilobytes of records that each fill the whole frame end within a
// second instead of running for minutes.
constexpr int64_t kMetafileWorkMax = int64_t{1} << 30;

// The metafile at the stream's position into Bitmap. A picture without a
// size, a size over the pixel limit, a damaged record or records past the
// work bound fail through Progress. The picture is played into one 32-bit
// block that becomes the bitmap's pixels (its rows turned into 24-bit ones in
// place): no second surface of the image's size.
static void ReadMetafileBody(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params,
                             TIOProgressRecord& Progress, int32_t Width, int32_t Height, bool WithAlpha,
                             TColor Background, bool& Enhanced) {
  std::vector<uint8_t> bytes;
  TMetafile picture;
  if (!ReadRest(Stream, bytes) || !picture.LoadFromBuffer(bytes.data(), bytes.size(), IEScreenDPIX, IEScreenDPIY))
    return Progress.Abort();
  Enhanced = picture.Enhanced();
  if (picture.Width() <= 0 || picture.Height() <= 0) return Progress.Abort();
  int64_t w = 0, h = 0;
  MetafileSize(picture.Width(), picture.Height(), Width, Height, w, h);
  if (w <= 0 || h <= 0 || !IEPixelCountAllowed(w, h)) return Progress.Abort();

  // The block is charged to the load as a whole before it is asked for.
  const size_t blockBytes = static_cast<size_t>(w * h * 4);
  if (!IELoadChargeMemory(static_cast<int64_t>(blockBytes)) || !IELoadChargeWork(w * h)) return Progress.Abort();
  uint32_t* block = nullptr;
  {
    TIELoadPrecharged charged;
    block = static_cast<uint32_t*>(AlignedAlloc(blockBytes));
  }
  if (!block) return Progress.Abort();
  TIEBitmap image;
  image.AdoptMemory(block, static_cast<int32_t>(w), static_cast<int32_t>(h), ie24RGB, [block] { AlignedFree(block); });
  const int64_t rowLen = image.RowLen();
  if (image.Width() != w || rowLen > w * 4) return Progress.Abort();
  auto* base = reinterpret_cast<uint8_t*>(block);

  if (WithAlpha) {
    // First on a transparent surface: what the picture drew is opaque.
    std::memset(block, 0, blockBytes);
    if (!picture.Play(block, static_cast<int32_t>(w), static_cast<int32_t>(h), w * 4, kMetafileWorkMax))
      return Progress.Abort();
    TIEBitmap* alpha = image.GetAlphaChannel();
    if (!alpha) return Progress.Abort();
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* row = alpha->GetScanline(static_cast<int32_t>(y));
      if (!row) return Progress.Abort();  // its storage could not be had (the load's budget)
      const uint32_t* src = block + y * w;
      for (int64_t x = 0; x < w; ++x) row[x] = (src[x] >> 24) != 0 ? 255 : 0;
    }
    IESyncFull(alpha);
  }
  // Then over the background, for the colours.
  const TColor bg = Background;
  const uint32_t fill = 0xFF000000u | ((bg & 0xFF) << 16) | (bg & 0xFF00) | ((bg >> 16) & 0xFF);
  std::fill(block, block + w * h, fill);
  if (!picture.Play(block, static_cast<int32_t>(w), static_cast<int32_t>(h), w * 4, kMetafileWorkMax))
    return Progress.Abort();
  // Blue, green, red of each pixel moved forward within the same block: the
  // 24-bit row y starts at y x rowLen, never after where its 32-bit row
  // starts, and each byte is read before anything is written over it.
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = base + y * w * 4;
    uint8_t* row = base + y * rowLen;
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
    std::memset(row + 3 * w, 0, static_cast<size_t>(rowLen - 3 * w));
  }
  if (!IEHandOverImage(image, &Bitmap)) return Progress.Abort();
  if (!WithAlpha) Bitmap.RemoveAlphaChannel(false);
  Params.FileName.clear();
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = 3;
  Params.Width = Params.OriginalWidth = static_cast<int32_t>(w);
  Params.Height = Params.OriginalHeight = static_cast<int32_t>(h);
  Params.SetDpiX(DefaultDPIX);
  Params.SetDpiY(DefaultDPIY);
  Params.FreeColorMap();
}

// The common body of the file and stream imports: Load runs a load frame
// (file or stream) with the given options and metafile body.
void TVizidAdIO::ImportMetafileFrom(int32_t Width, int32_t Height, bool WithAlpha,
                                    const std::function<bool(const TIELoadOptions&, const TIELoadBody&)>& load) {
  TFinishScope finish(*this);
  // A requested side of 0 loads nothing.
  if (Width == 0 || Height == 0) {
    SetAborting(true);
    return;
  }
  // A size the caller asks for is not the file's claim: the load may have
  // that frame whatever its bytes.
  std::optional<TIELoadScope> asked;
  if (Width > 0 && Height > 0) asked.emplace(int64_t{Width} * Height, 1);
  TIELoadOptions options;
  options.AdjustDPI = false;
  bool enhanced = false;
  const TColor background = Background();
  const TIELoadBody body = [&](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr) {
    ReadMetafileBody(s, b, p, pr, Width, Height, WithAlpha, background, enhanced);
  };
  if (load(options, body)) Params().FileType = enhanced ? ioEMF : ioWMF;
}

void TVizidAdIO::ImportMetafile(const std::string& FileName, int32_t Width, int32_t Height, bool WithAlpha) {
  if (QueueAsync([this, FileName, Width, Height, WithAlpha] { ImportMetafile(FileName, Width, Height, WithAlpha); }))
    return;
  ImportMetafileFrom(Width, Height, WithAlpha, [&](const TIELoadOptions& options, const TIELoadBody& body) {
    return LoadFileFrame(FileName, ioWMF, body, options);
  });
}

void TVizidAdIO::ImportMetafileStream(TStream& Stream, int32_t Width, int32_t Height, bool WithAlpha) {
  ImportMetafileFrom(Width, Height, WithAlpha, [&](const TIELoadOptions& options, const TIELoadBody& body) {
    return LoadStreamFrame(Stream, ioWMF, body, options);
  });
}

void TVizidAdIO::ReadParamsMetafile(TStream& Stream, TIOProgressRecord& Progress) {
  // The picture's own size, without playing it.
  const int64_t start = Stream.Position();
  std::vector<uint8_t> bytes;
  TMetafile picture;
  const bool ok = ReadRest(Stream, bytes) &&
                  picture.LoadFromBuffer(bytes.data(), bytes.size(), IEScreenDPIX, IEScreenDPIY) &&
                  picture.Width() > 0 && picture.Height() > 0;
  Stream.Seek(start, soBeginning);
  if (!ok) return Progress.Abort();
  TIOParamsVals& p = Params();
  p.FileType = picture.Enhanced() ? ioEMF : ioWMF;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  p.Width = p.OriginalWidth = picture.Width();
  p.Height = p.OriginalHeight = picture.Height();
  p.SetDpiX(DefaultDPIX);
  p.SetDpiY(DefaultDPIY);
}
