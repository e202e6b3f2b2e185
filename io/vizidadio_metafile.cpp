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

// The metafile at the stream's position into Bitmap. A picture without a
// size, a size over the pixel limit or a damaged record fails through Progress.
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
  if (w <= 0 || h <= 0 || w * h > IEGetPixelLimit()) return Progress.Abort();
  if (!Bitmap.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), ie24RGB)) return Progress.Abort();

  // First over the background, for the colours.
  std::vector<uint32_t> surface(static_cast<size_t>(w * h));
  const TColor bg = Background;
  const uint32_t fill = 0xFF000000u | ((bg & 0xFF) << 16) | (bg & 0xFF00) | ((bg >> 16) & 0xFF);
  std::fill(surface.begin(), surface.end(), fill);
  if (!picture.Play(surface.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), w * 4)) return Progress.Abort();
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* row = Bitmap.GetScanline(static_cast<int32_t>(y));
    const uint32_t* src = surface.data() + y * w;
    for (int64_t x = 0; x < w; ++x) {
      row[3 * x] = static_cast<uint8_t>(src[x]);
      row[3 * x + 1] = static_cast<uint8_t>(src[x] >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(src[x] >> 16);
    }
  }
  Bitmap.RemoveAlphaChannel(false);
  if (WithAlpha) {
    // Then on a transparent surface: what the picture drew is opaque.
    std::fill(surface.begin(), surface.end(), 0u);
    picture.Play(surface.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), w * 4);
    TIEBitmap* alpha = Bitmap.GetAlphaChannel();
    if (!alpha) return Progress.Abort();
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* row = alpha->GetScanline(static_cast<int32_t>(y));
      const uint32_t* src = surface.data() + y * w;
      for (int64_t x = 0; x < w; ++x) row[x] = (src[x] >> 24) != 0 ? 255 : 0;
    }
    IESyncFull(alpha);
  }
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
