// HD Photo (JPEG XR) files through the platform's HD Photo codec: the reader
// and writer classes that move one frame between the codec and a bitmap, and
// the format routines.
#include "formats/iewic.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "core/iecmyk.h"
#include "core/ieparams.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "formats/tiffexif.h"
#include "formats/tiffilt.h"
#include "platform/devices/hdpcodec.h"

namespace {

constexpr int kHDPFileType = 29;
// The codec's thumbnail: the frame reduced 16 times in each direction.
constexpr int kThumbnailShift = 4;
// The most pixels one byte of an HD Photo file is taken to give: a flat
// 4000 x 4000 image at the encoder's lowest quality keeps about 500.
constexpr int64_t kHDPPixelsPerByte = 4096;

int64_t WicRowBytes(THDPPixelFormat f, int64_t width) { return (width * HDPBitsPerPixel(f) + 7) / 8; }

// The bitmap format a frame of the codec's format is read into, and the codec
// format the rows arrive in.
struct TTarget {
  TIEPixelFormat bitmap = ie24RGB;
  THDPPixelFormat rows = THDPPixelFormat::BGR24;
};

TTarget ChooseTarget(THDPPixelFormat source, bool native) {
  if (source == THDPPixelFormat::BlackWhite) return {ie1g, THDPPixelFormat::BlackWhite};
  if (!native) return {};
  switch (source) {
    case THDPPixelFormat::Gray8: return {ie8g, source};
    case THDPPixelFormat::Gray16: return {ie16g, source};
    case THDPPixelFormat::RGB48: return {ieRGB48, source};
    case THDPPixelFormat::CMYK32: return {ieCMYK, source};
    default: return {};
  }
}

uint16_t Word(const uint8_t* p, int64_t i) {
  uint16_t v;
  std::memcpy(&v, p + i * 2, 2);
  return v;
}

uint32_t Dword(const uint8_t* p, int64_t i) {
  uint32_t v;
  std::memcpy(&v, p + i * 4, 4);
  return v;
}

// One row of a format the codec cannot convert to 24-bit BGR into BGR bytes;
// the alpha of formats that have one is dropped. False for a format without a
// conversion.
bool RowToBGR(THDPPixelFormat f, const uint8_t* s, uint8_t* d, int64_t w, TIOParamsVals* params) {
  switch (f) {
    case THDPPixelFormat::Gray8:
      for (int64_t x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
      return true;
    case THDPPixelFormat::Gray16:
      for (int64_t x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = static_cast<uint8_t>(Word(s, x) >> 8);
      return true;
    case THDPPixelFormat::BGR24: std::memcpy(d, s, static_cast<size_t>(w) * 3); return true;
    case THDPPixelFormat::RGB24:
      for (int64_t x = 0; x < w; ++x) d[3 * x] = s[3 * x + 2], d[3 * x + 1] = s[3 * x + 1], d[3 * x + 2] = s[3 * x];
      return true;
    case THDPPixelFormat::BGR32:
    case THDPPixelFormat::BGRA32:
      for (int64_t x = 0; x < w; ++x) d[3 * x] = s[4 * x], d[3 * x + 1] = s[4 * x + 1], d[3 * x + 2] = s[4 * x + 2];
      return true;
    case THDPPixelFormat::RGBA32:
      for (int64_t x = 0; x < w; ++x) d[3 * x] = s[4 * x + 2], d[3 * x + 1] = s[4 * x + 1], d[3 * x + 2] = s[4 * x];
      return true;
    case THDPPixelFormat::RGB48:
    case THDPPixelFormat::RGBA64: {
      const int n = f == THDPPixelFormat::RGB48 ? 3 : 4;
      for (int64_t x = 0; x < w; ++x) {
        d[3 * x] = static_cast<uint8_t>(Word(s, n * x + 2) >> 8);
        d[3 * x + 1] = static_cast<uint8_t>(Word(s, n * x + 1) >> 8);
        d[3 * x + 2] = static_cast<uint8_t>(Word(s, n * x) >> 8);
      }
      return true;
    }
    case THDPPixelFormat::RGB555:
    case THDPPixelFormat::RGB565:
      for (int64_t x = 0; x < w; ++x) {
        const uint16_t v = Word(s, x);
        const bool six = f == THDPPixelFormat::RGB565;
        const int b = v & 31, g = six ? (v >> 5) & 63 : (v >> 5) & 31, r = six ? (v >> 11) & 31 : (v >> 10) & 31;
        d[3 * x] = static_cast<uint8_t>(b * 255 / 31);
        d[3 * x + 1] = static_cast<uint8_t>(six ? g * 255 / 63 : g * 255 / 31);
        d[3 * x + 2] = static_cast<uint8_t>(r * 255 / 31);
      }
      return true;
    case THDPPixelFormat::RGB101010:
      for (int64_t x = 0; x < w; ++x) {
        const uint32_t v = Dword(s, x);
        d[3 * x] = static_cast<uint8_t>((v & 1023) >> 2);
        d[3 * x + 1] = static_cast<uint8_t>(((v >> 10) & 1023) >> 2);
        d[3 * x + 2] = static_cast<uint8_t>(((v >> 20) & 1023) >> 2);
      }
      return true;
    case THDPPixelFormat::CMYK32:
    case THDPPixelFormat::CMYK64:
    case THDPPixelFormat::CMYKA40:
    case THDPPixelFormat::CMYKA80: {
      // Ink bytes (255 = full ink) through the colour conversion.
      const bool wide = f == THDPPixelFormat::CMYK64 || f == THDPPixelFormat::CMYKA80;
      const int n = f == THDPPixelFormat::CMYKA40 || f == THDPPixelFormat::CMYKA80 ? 5 : 4;
      std::vector<uint8_t> cmyk(static_cast<size_t>(w) * 4);
      for (int64_t x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c)
          cmyk[4 * x + c] = wide ? static_cast<uint8_t>(Word(s, n * x + c) >> 8) : s[n * x + c];
      IEConvertColorFunction.load()(cmyk.data(), 3, d, params, w, 1);
      return true;
    }
    default: return false;
  }
}

// True for the formats RowToBGR converts.
bool HasBGRConversion(THDPPixelFormat f) { return f != THDPPixelFormat::Unsupported && f != THDPPixelFormat::BlackWhite; }

// Bits per sample and samples per pixel of a bitmap format.
void FormatFields(TIEPixelFormat f, int32_t& bits, int32_t& samples) {
  switch (f) {
    case ie1g: bits = 1, samples = 1; break;
    case ie8g: bits = 8, samples = 1; break;
    case ie16g: bits = 16, samples = 1; break;
    case ieRGB48: bits = 16, samples = 3; break;
    case ieCMYK: bits = 8, samples = 4; break;
    default: bits = 8, samples = 3; break;
  }
}

}  // namespace

// ---- TIEWICReader ----

TIEWICReader::TIEWICReader() = default;
TIEWICReader::~TIEWICReader() { Close(); }

bool TIEWICReader::Open(TStream& Stream, int FileType) {
  Close();
  if (FileType != kHDPFileType) return false;
  auto dec = std::make_unique<THDPDecoder>();
  try {
    start_ = Stream.Position();
  } catch (...) {
    return false;
  }
  if (!dec->Open(Stream)) return false;
  decoder_ = std::move(dec);
  stream_ = &Stream;
  return true;
}

int TIEWICReader::FrameCount() const {
  return decoder_ ? static_cast<int>(std::min<uint32_t>(decoder_->FrameCount(), INT32_MAX)) : 0;
}

int64_t TIEWICReader::FrameWidth() const {
  THDPFrameInfo info;
  return decoder_ && decoder_->Info(info) ? info.Width : 0;
}

int64_t TIEWICReader::FrameHeight() const {
  THDPFrameInfo info;
  return decoder_ && decoder_->Info(info) ? info.Height : 0;
}

void TIEWICReader::Close() {
  decoder_.reset();
  stream_ = nullptr;
}

bool TIEWICReader::ReadFrame(int Index, TIEBitmap* Bitmap, TIOProgressRecord& Progress, TIOParamsVals* Params,
                             bool ParamsOnly) {
  if (!decoder_ || Index < 0 || Index >= FrameCount()) return false;
  if (!decoder_->SelectFrame(static_cast<uint32_t>(Index))) return false;
  THDPFrameInfo info;
  if (!decoder_->Info(info)) return false;
  if (info.Format == THDPPixelFormat::Unsupported) return false;  // fixed point, half, float, RGBE, ...

  const bool native = !Params || Params->IsNativePixelFormat;
  const bool thumbnail = Params && Params->UseEmbeddedThumbnail;
  const int shift = thumbnail ? kThumbnailShift : 0;
  const int64_t w = THDPDecoder::ReducedSize(info.Width, shift), h = THDPDecoder::ReducedSize(info.Height, shift);
  TTarget target = ChooseTarget(info.Format, native);

  if (Bitmap && !ParamsOnly) {
    // The frame's full size against the file's bytes, before the image.
    int64_t bytes = -1;
    try {
      bytes = stream_->Size() - start_;
    } catch (...) {
    }
    if (w > INT32_MAX || h > INT32_MAX || !IEPixelCountAllowed(w, h) ||
        !IEInputClaim(info.Width, info.Height, bytes, kHDPPixelsPerByte))
      return false;
    // The codec's converter when it reaches the target, else our conversion
    // from the frame's own rows.
    const bool direct = decoder_->CanDecodeTo(target.rows);
    if (!direct && (target.rows != THDPPixelFormat::BGR24 || !HasBGRConversion(info.Format)))
      return false;
    // Decoded into a scratch image first: a failure leaves the caller's image.
    // Its pixels are shared with the codec's child process, which writes the
    // rows straight into them; where they cannot be (an image in a file or in
    // segments), the rows come back through the codec's own shared block.
    TIEBitmap scratch;
    scratch.MemoryKind = 3;
    const bool allocated = scratch.Allocate(static_cast<int32_t>(w), static_cast<int32_t>(h), target.bitmap);
    scratch.MemoryKind = 2;  // what the image allocates later is ordinary memory
    if (!allocated) return false;
    const bool shared = scratch.Location() == ieMemory && scratch.SegmentCount() == 0 && scratch.AlignedBase();
    const int64_t copy = WicRowBytes(target.rows, w);
    if (copy > scratch.RowLen()) return false;
    const bool invert = target.bitmap == ieCMYK;
    auto row = [&](int64_t y, const uint8_t* bytes) {
      if (y >= h) return true;
      uint8_t* dst = scratch.GetScanline(static_cast<int32_t>(y));
      if (direct) {
        std::memcpy(dst, bytes, static_cast<size_t>(copy));
        // The file's CMYK is ink; ieCMYK holds 255 for no ink.
        if (invert)
          for (int64_t i = 0; i < copy; ++i) dst[i] = static_cast<uint8_t>(255 - dst[i]);
      } else if (!RowToBGR(info.Format, bytes, dst, w, Params)) {
        return false;
      }
      return !Progress.IsAborting();
    };
    const THDPPixelFormat rows = direct ? target.rows : info.Format;
    if (shared) {
      if (!decoder_->DecodeRowsInChild(rows, shift, scratch.AlignedBase(),
                                       static_cast<size_t>(scratch.RowLen()) * static_cast<size_t>(h), row) ||
          Progress.IsAborting())
        return false;
    } else if (!decoder_->Decode(rows, shift, row)) {
      return false;
    }
    if (!IEHandOverImage(scratch, Bitmap)) return false;
  }

  if (Params) {
    // The EXIF fields of the container (a TIFF-structured file), read from
    // where the decoder was opened.
    try {
      const int64_t pos = stream_->Position();
      stream_->Seek(start_, soBeginning);
      IELoadEXIFFromStream(*stream_, *Params);
      stream_->Seek(pos, soBeginning);
    } catch (...) {
      return false;
    }
    const TIEPixelFormat f = Bitmap && !ParamsOnly ? Bitmap->PixelFormat() : target.bitmap;
    FormatFields(f, Params->BitsPerSample, Params->SamplesPerPixel);
    Params->Width = static_cast<int32_t>(w);
    Params->Height = static_cast<int32_t>(h);
    Params->OriginalWidth = static_cast<int32_t>(info.Width);
    Params->OriginalHeight = static_cast<int32_t>(info.Height);
    if (info.DpiX >= 1.0 && info.DpiX < INT32_MAX) Params->SetDpiX(static_cast<int32_t>(info.DpiX));
    if (info.DpiY >= 1.0 && info.DpiY < INT32_MAX) Params->SetDpiY(static_cast<int32_t>(info.DpiY));
  }
  return true;
}

// ---- TIEWICWriter ----

TIEWICWriter::TIEWICWriter() : DpiX(DefaultDPIX), DpiY(DefaultDPIY) {}

bool TIEWICWriter::Open(TStream& Stream, int FileType) {
  if (FileType != kHDPFileType) return false;
  stream_ = &Stream;
  return true;
}

void TIEWICWriter::Close() { stream_ = nullptr; }

bool TIEWICWriter::WriteFrame(TIEBitmap& Bitmap, TIOParamsVals* Params, TIOProgressRecord& Progress) {
  if (!stream_ || Bitmap.Width() <= 0 || Bitmap.Height() <= 0) return false;
  if (Params) {
    if (Params->DpiX > 0) DpiX = Params->DpiX;
    if (Params->DpiY > 0) DpiY = Params->DpiY;
    ImageQuality = Params->HDP_ImageQuality;
    Lossless = Params->HDP_Lossless;
  }
  // Formats outside the six the codec takes go through an ie24RGB copy; the
  // caller's image is never changed.
  TIEBitmap* source = &Bitmap;
  std::unique_ptr<TIEBitmap> copy;
  THDPPixelFormat format;
  switch (Bitmap.PixelFormat()) {
    case ie1g: format = THDPPixelFormat::BlackWhite; break;
    case ie8g: format = THDPPixelFormat::Gray8; break;
    case ie16g: format = THDPPixelFormat::Gray16; break;
    case ie24RGB: format = THDPPixelFormat::BGR24; break;
    case ieRGB48: format = THDPPixelFormat::RGB48; break;
    case ieCMYK: format = THDPPixelFormat::CMYK32; break;
    default:
      copy = std::make_unique<TIEBitmap>();
      if (!copy->Allocate(Bitmap.Width(), Bitmap.Height(), ie24RGB) || !copy->CopyAndConvertFormat(&Bitmap))
        return false;
      source = copy.get();
      format = THDPPixelFormat::BGR24;
      break;
  }
  THDPEncoderOptions o;
  o.DpiX = DpiX;
  o.DpiY = DpiY;
  o.ImageQuality = ImageQuality;
  // Black and white is always written lossless: the codec's lossy form of it
  // flips whole blocks of pixels.
  o.Lossless = Lossless || format == THDPPixelFormat::BlackWhite;
  o.UseCodecOptions = UseCodecOptions;
  o.Quality = Quality;
  o.Overlap = Overlap;
  o.Subsampling = Subsampling;
  o.HorizontalTileSlices = HorizontalTileSlices;
  o.VerticalTileSlices = VerticalTileSlices;
  o.FrequencyOrder = FrequencyOrder;
  const int64_t w = source->Width();
  const int64_t bytes = WicRowBytes(format, w);
  const bool invert = format == THDPPixelFormat::CMYK32;
  if (bytes > source->RowLen()) return false;
  return THDPEncoder::Encode(*stream_, format, w, source->Height(), o, [&](int64_t y, uint8_t* dst) {
    std::memcpy(dst, source->GetScanline(static_cast<int32_t>(y)), static_cast<size_t>(bytes));
    if (invert)
      for (int64_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint8_t>(255 - dst[i]);
    return !Progress.IsAborting();
  });
}

// ---- Format routines ----

void ReadHDPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress) {
  Progress.Report(0);
  try {
    TIEWICReader reader;
    if (!reader.Open(Stream, kHDPFileType) ||
        !reader.ReadFrame(Params.ImageIndex, Bitmap, Progress, &Params, PreviewOnly || !Bitmap))
      return Progress.Abort();
  } catch (...) {
    return Progress.Abort();
  }
  Progress.Report(0);
}

void WriteHDPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  Progress.Report(0);
  try {
    const int64_t start = Stream.Position();
    TIEWICWriter writer;
    if (!writer.Open(Stream, kHDPFileType) || !writer.WriteFrame(Bitmap, &Params, Progress)) return Progress.Abort();
    writer.Close();
    // The record's EXIF tags go into the written file's directory.
    if (Params.EXIF_HasEXIFData) {
      Stream.Seek(start, soBeginning);
      if (!TIFFCopyEXIFToStream(&Stream, &Stream, "", 0, "", Params)) return Progress.Abort();
    }
  } catch (...) {
    return Progress.Abort();
  }
}

int HDPFrameCount(const std::string& FileName) {
  try {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    TIEWICReader reader;
    return reader.Open(file, kHDPFileType) ? reader.FrameCount() : 0;
  } catch (...) {
    return 0;
  }
}

bool IEWICAvailable() { return true; }
