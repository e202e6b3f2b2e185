// Camera raw files over LibRaw 0.20 (its C++ interface).
//
// LibRaw identifies the camera, unpacks the sensor data, balances, interpolates
// and converts it to linear 16-bit RGB. What lies around that is ours: the
// stream LibRaw reads through, the options and the call order, the output
// stage (white point from the brightness histogram, gamma curve, border cut,
// 8 or 16 bits), the metadata of TIFF-structured files (through the EXIF
// reader) and of Canon CRW files (our own CIFF walker), the embedded preview
// and the colour match to it.
#include "formats/ieraw.h"
#include "platform/base/processrole.h"

#include <immintrin.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieexifheader.h"
#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "core/ieplatformutils.h"
#include "core/iestreams.h"
#include "core/iethreadpool.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "formats/jpegfilt.h"
#include "formats/tiffexif.h"
#include "platform/base/threads.h"

TIERawMatchHistogram IERawMatchHistogram = nullptr;
std::atomic<bool> IERawOutputStageSimd{true};

namespace {

// ---------------------------------------------------------------------------
// The stream LibRaw reads

// LibRaw's view of a TStream: offsets count from the entry position, reads go
// through a buffer of our own (LibRaw reads much of a file a byte at a time),
// and whatever the stream raises becomes a short read. fname() stays null, so
// LibRaw never opens a companion file.
class TIERawDataStream : public LibRaw_abstract_datastream {
public:
  explicit TIERawDataStream(TStream& stream) : stream_(stream) {
    try {
      base_ = stream.Position();
      size_ = std::max<int64_t>(0, stream.Size() - base_);
    } catch (...) {
      size_ = 0;
    }
  }

  int valid() override { return 1; }

  int read(void* ptr, size_t size, size_t nmemb) override {
    if (size == 0 || nmemb == 0) return 0;
    if (nmemb > SIZE_MAX / size) return 0;
    const int64_t want = static_cast<int64_t>(size * nmemb);
    uint8_t* out = static_cast<uint8_t*>(ptr);
    int64_t done = 0;
    while (done < want && pos_ < size_) {
      if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLen_) {
        // A large read past the buffer goes straight to the stream.
        if (want - done >= kBuffer) {
          const int64_t got = RawRead(pos_, out + done, std::min(want - done, size_ - pos_));
          if (got <= 0) break;
          done += got;
          pos_ += got;
          continue;
        }
        if (!Fill(pos_)) break;
      }
      const int64_t n = std::min(want - done, bufStart_ + bufLen_ - pos_);
      std::memcpy(out + done, buf_.data() + (pos_ - bufStart_), static_cast<size_t>(n));
      done += n;
      pos_ += n;
    }
    return static_cast<int>(done / static_cast<int64_t>(size));
  }

  int seek(INT64 o, int whence) override {
    int64_t target = 0;
    switch (whence) {
      case SEEK_SET: target = o; break;
      case SEEK_CUR: target = (o > 0 && pos_ > INT64_MAX - o) ? INT64_MAX : pos_ + o; break;
      case SEEK_END: target = (o > 0) ? size_ : size_ + o; break;
      default: return -1;
    }
    pos_ = std::clamp<int64_t>(target, 0, size_);
    return 0;
  }

  INT64 tell() override { return pos_; }
  INT64 size() override { return size_; }

  int get_char() override {
    if (pos_ >= bufStart_ && pos_ < bufStart_ + bufLen_) return buf_[static_cast<size_t>(pos_++ - bufStart_)];
    unsigned char c;
    return read(&c, 1, 1) == 1 ? c : -1;
  }

  // fgets: at most sz - 1 characters, up to and including a line end.
  char* gets(char* s, int sz) override {
    if (!s || sz <= 0 || pos_ >= size_) return nullptr;
    int n = 0;
    while (n < sz - 1) {
      const int c = get_char();
      if (c < 0) break;
      s[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    s[n] = 0;
    return s;
  }

  // One "%d" or "%f" (the only forms LibRaw asks for) after blanks.
  int scanf_one(const char* fmt, void* val) override {
    if (pos_ >= size_) return -1;
    char text[64];
    const int64_t start = pos_;
    int n = 0;
    while (n < 63) {
      const int c = get_char();
      if (c < 0) break;
      text[n++] = static_cast<char>(c);
    }
    text[n] = 0;
    char* end = text;
    int ok = 0;
    if (fmt && std::strcmp(fmt, "%d") == 0) {
      const long v = std::strtol(text, &end, 10);
      if (end != text) *static_cast<int*>(val) = static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX)), ok = 1;
    } else if (fmt && std::strcmp(fmt, "%f") == 0) {
      const float v = std::strtof(text, &end);
      if (end != text) *static_cast<float*>(val) = v, ok = 1;
    }
    pos_ = start + (end - text);
    return ok;
  }

  int eof() override { return pos_ >= size_; }
  void* make_jas_stream() override { return nullptr; }

private:
  static constexpr int64_t kBuffer = 65536;

  int64_t RawRead(int64_t at, void* out, int64_t count) {
    try {
      stream_.Seek(base_ + at, soBeginning);
      return stream_.Read(out, count);
    } catch (...) {
      return 0;
    }
  }

  bool Fill(int64_t at) {
    if (buf_.empty()) buf_.resize(kBuffer);
    bufStart_ = at;
    bufLen_ = std::max<int64_t>(0, RawRead(at, buf_.data(), std::min(kBuffer, size_ - at)));
    return bufLen_ > 0;
  }

  TStream& stream_;
  int64_t base_ = 0;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  int64_t bufStart_ = 0;
  int64_t bufLen_ = 0;
};

// Restores a stream's position on every way out.
class TPositionScope {
public:
  explicit TPositionScope(TStream& s) : s_(s) {
    try {
      pos_ = s.Position();
    } catch (...) {
      pos_ = -1;
    }
  }
  ~TPositionScope() {
    if (pos_ < 0) return;
    try {
      s_.Seek(pos_, soBeginning);
    } catch (...) {
    }
  }
  TPositionScope(const TPositionScope&) = delete;
  TPositionScope& operator=(const TPositionScope&) = delete;
  int64_t Start() const { return pos_; }

private:
  TStream& s_;
  int64_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// The decoder

struct TRawProgress {
  TIOProgressRecord* progress = nullptr;
};

// Reports 70 per cent once the colours are balanced and 85 once they are RGB;
// a set abort flag cancels the decoder.
int RawProgressCallback(void* data, enum LibRaw_progress stage, int iteration, int expected) {
  TRawProgress* p = static_cast<TRawProgress*>(data);
  if (!p || !p->progress) return 0;
  if (p->progress->IsAborting()) return 1;
  if (iteration + 1 >= expected) {
    if (stage == LIBRAW_PROGRESS_SCALE_COLORS) p->progress->Report(70);
    else if (stage == LIBRAW_PROGRESS_CONVERT_RGB) p->progress->Report(85);
  }
  return 0;
}

void RawQuietDataError(void*, const char*, const int) {}

// The most sensor pixels one byte of a raw file is taken to give. Raw data is
// stored at 8 to 16 bits a pixel, or losslessly compressed to a few bits; a
// lossy DNG of a natural scene keeps a bit or two.
constexpr int64_t kRawPixelsPerByte = 64;

// The decoder's limit on raw data: 8 bytes (four 16-bit values) per pixel of
// the pixel limit, and of what the file's bytes can hold (at least 64 MB).
unsigned RawMemoryLimitMb(int64_t fileBytes) {
  int64_t mb = IEGetPixelLimit() / (1 << 17);
  if (fileBytes >= 0) mb = std::min(mb, std::max<int64_t>(64, fileBytes / (1 << 17) * kRawPixelsPerByte));
  return static_cast<unsigned>(std::clamp<int64_t>(mb, 1, UINT_MAX / 2));
}

// The decoder, with what the output stage needs of its insides: the image's
// block, kept (cut to the output's size) as the pixels of the decoded bitmap
// once the output rows are written over it, so the load touches no second
// image's worth of fresh memory.
class TRawDecoder : public LibRaw {
public:
  explicit TRawDecoder(unsigned flags) : LibRaw(flags) {}

  // Before the decoder outlives the decode: the sensor data goes (the image
  // is made), and so do the stream and the progress record, which die with
  // the call.
  void KeepOnlyImage() {
    libraw_rawdata_t& R = imgdata.rawdata;
    if (R.raw_alloc) free(R.raw_alloc);
    R.raw_alloc = nullptr;
    R.raw_image = nullptr;
    R.color3_image = nullptr;
    R.color4_image = nullptr;
    R.float_image = nullptr;
    R.float3_image = nullptr;
    R.float4_image = nullptr;
    libraw_internal_data.internal_data.input = nullptr;
    set_progress_handler(nullptr, nullptr);
  }

  // Cuts the image's block to `bytes` (a smaller size never moves it far:
  // whatever the allocator does, the contents stay) and returns its address.
  void* ShrinkImage(size_t bytes) {
    if (void* p = realloc(imgdata.image, bytes)) imgdata.image = static_cast<ushort(*)[4]>(p);
    return imgdata.image;
  }
};

// One decoder per call: it is large, so it lives on the heap.
std::unique_ptr<TRawDecoder> NewDecoder(const TIOParamsVals* Params, TRawProgress* progress, int64_t fileBytes) {
  auto lr = std::make_unique<TRawDecoder>(LIBRAW_OPTIONS_NONE);
  libraw_output_params_t& o = lr->imgdata.params;
  o.max_raw_memory_mb = RawMemoryLimitMb(fileBytes);
  o.shot_select = 0;
  o.user_qual = 0;
  o.use_fuji_rotate = 1;
  o.user_flip = 0;
  if (Params) {
    o.four_color_rgb = Params->RAW_FourColorRGB ? 1 : 0;
    o.use_auto_wb = Params->RAW_AutoWB ? 1 : 0;
    o.use_camera_wb = Params->RAW_CameraWB ? 1 : 0;
    o.half_size = Params->RAW_HalfSize ? 1 : 0;
  }
  if (progress) lr->set_progress_handler(&RawProgressCallback, progress);
  // Data errors show in the result, not on the console.
  lr->set_dataerror_handler(&RawQuietDataError, nullptr);
  return lr;
}

std::string FieldText(const char* s, size_t max) { return std::string(s, strnlen(s, max)); }

// The size of the decoded image as the decoder will make it: half size on a
// filter array, the Fuji SuperCCD turn, the pixel-aspect stretch, then the
// 1-pixel border of an interpolated filter array cut on every side.
void RawOutputSize(LibRaw& lr, bool half, int32_t& width, int32_t& height, int32_t& border) {
  const libraw_image_sizes_t& S = lr.imgdata.sizes;
  const bool filters = lr.imgdata.idata.filters != 0;
  const int shrink = (filters && half) ? 1 : 0;
  double w = (S.width + shrink) >> shrink;
  double h = (S.height + shrink) >> shrink;
  int fuji = lr.is_fuji_rotated();
  if (fuji) {
    fuji = (fuji - 1 + shrink) >> shrink;
    w = static_cast<int>(fuji / std::sqrt(0.5));
    h = static_cast<int>((h - fuji) / std::sqrt(0.5));
  } else {
    const double aspect = S.pixel_aspect;
    if (aspect > 0 && aspect < 0.995) h = static_cast<int>(h / aspect + 0.5);
    if (aspect > 1.005) w = static_cast<int>(w * aspect + 0.5);
  }
  border = (filters && !shrink) ? 1 : 0;
  width = std::max<int32_t>(0, static_cast<int32_t>(w) - 2 * border);
  height = std::max<int32_t>(0, static_cast<int32_t>(h) - 2 * border);
}

// Steps before identification: the EXIF of a TIFF-structured file or the CIFF
// walk of a CRW file, through an 8192-byte buffered reader. True when the
// metadata gave a resolution.
bool ReadRawMetadata(TStream& Stream, TIOParamsVals& Params) {
  TPositionScope keep(Stream);
  try {
    TIEBufferedReadStream buffered(Stream, true, 8192);
    const int64_t tiff = IEFindTIFFHeader(buffered);
    if (tiff < 0) {
      buffered.Seek(0, soBeginning);
      ReadCRWPreview(buffered, Params);
      return false;
    }
    buffered.Seek(tiff, soBeginning);
    if (!IELoadEXIFFromRawStream(buffered, Params)) return false;
    const double unit = Params.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
    const double x = Params.EXIF_XResolution * unit, y = Params.EXIF_YResolution * unit;
    if (!(x >= 1 && y >= 1 && x < INT32_MAX && y < INT32_MAX)) return false;
    Params.SetDpiX(static_cast<int32_t>(x));
    Params.SetDpiY(static_cast<int32_t>(y));
    return true;
  } catch (...) {
    return false;
  }
}

// Identification and what it gives the record (steps 3 and 4). Null when the
// decoder does not know the file or its size is over the pixel limit.
std::unique_ptr<TRawDecoder> IdentifyRaw(TIERawDataStream& data, TIOParamsVals& Params, bool gotDpi,
                                         TRawProgress* progress) {
  const int64_t fileBytes = data.size();
  std::unique_ptr<TRawDecoder> lr = NewDecoder(&Params, progress, fileBytes);
  if (lr->open_datastream(&data) != LIBRAW_SUCCESS) return nullptr;
  // The sensor's sizes against the file before anything of their size is made.
  const libraw_image_sizes_t& S = lr->imgdata.sizes;
  if (!IEInputCanHold(S.raw_width, S.raw_height, fileBytes, kRawPixelsPerByte) ||
      !IEInputCanHold(S.width, S.height, fileBytes, kRawPixelsPerByte))
    return nullptr;
  // The camera's white balance, or the automatic one where the file has none.
  if (Params.RAW_CameraWB && !(lr->imgdata.color.cam_mul[0] > 0 && lr->imgdata.color.cam_mul[1] > 0))
    lr->imgdata.params.use_auto_wb = 1;
  const libraw_iparams_t& P = lr->imgdata.idata;
  Params.RAW_Camera = FieldText(P.make, sizeof P.make) + " " + FieldText(P.model, sizeof P.model) + " " +
                      FieldText(lr->imgdata.color.model2, sizeof lr->imgdata.color.model2);
  if (!gotDpi) {
    Params.SetDpiX(DefaultDPIX);
    Params.SetDpiY(DefaultDPIY);
  }
  Params.FreeColorMap();
  int32_t w = 0, h = 0, border = 0;
  RawOutputSize(*lr, Params.RAW_HalfSize, w, h, border);
  Params.Width = w;
  Params.Height = h;
  RawOutputSize(*lr, false, w, h, border);
  Params.OriginalWidth = w + 2 * border;
  Params.OriginalHeight = h + 2 * border;
  Params.BitsPerSample = Params.IsNativePixelFormat ? 16 : 8;
  Params.SamplesPerPixel = 3;
  Params.SetImageCount(1);
  return lr;
}

bool HasThumbnail(const TIOParamsVals& Params) {
  return Params.EXIF_Bitmap && !Params.EXIF_Bitmap->IsEmpty() && Params.EXIF_Bitmap->Width() > 0;
}

// LibRaw spells the maker "Fujifilm" where the file says "FUJIFILM".
bool IsFujifilm(const LibRaw& lr) {
  return IEStrLICompare(lr.imgdata.idata.make, "FUJIFILM", sizeof lr.imgdata.idata.make) == 0;
}

// The whole decode; false for every failure (the caller sets the flag).
bool DecodeRaw(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
               TIOProgressRecord& Progress) {
  TPositionScope keep(Stream);
  const int64_t start = keep.Start();
  if (start < 0) return false;

  // The embedded preview in place of decoding.
  if (Params.RAW_UseEmbeddedPreview && !PreviewOnly) {
    if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
    Params.EXIF_Bitmap->FreeImage(true);
    const bool gotDpi = ReadRawMetadata(Stream, Params);
    {
      TIERawDataStream data(Stream);
      IdentifyRaw(data, Params, gotDpi, nullptr);
    }
    Stream.Seek(start, soBeginning);
    if (HasThumbnail(Params)) {
      if (Bitmap) {
        TIEBitmap copy;
        copy.Assign(Params.EXIF_Bitmap.get());
        if (!IEHandOverImage(copy, Bitmap)) return false;
      }
      Params.Width = Params.EXIF_Bitmap->Width();
      Params.Height = Params.EXIF_Bitmap->Height();
      Params.BitsPerSample = 8;
      Params.SamplesPerPixel = 3;
      Params.SetImageCount(1);
      Progress.Report(100);
      return true;
    }
  }

  const bool gotDpi = ReadRawMetadata(Stream, Params);
  TRawProgress cb{&Progress};
  TIERawDataStream data(Stream);
  std::unique_ptr<TRawDecoder> lr = IdentifyRaw(data, Params, gotDpi, &cb);
  if (!lr) return false;
  if (PreviewOnly) return true;
  if (Progress.IsAborting()) return false;
  // The picture about to be made, claimed against the load once (the
  // identification only checked the sizes).
  if (!IEInputClaim(lr->imgdata.sizes.width, lr->imgdata.sizes.height, data.size(), kRawPixelsPerByte)) return false;

  if (lr->unpack() != LIBRAW_SUCCESS) return false;
  if (lr->dcraw_process() != LIBRAW_SUCCESS) return false;
  if (Progress.IsAborting()) return false;
  const libraw_image_sizes_t& S = lr->imgdata.sizes;
  if (!lr->imgdata.image || lr->imgdata.idata.colors < 3) return false;
  const bool filters = lr->imgdata.idata.filters != 0;
  const int32_t border = (filters && !(Params.RAW_HalfSize && filters)) ? 1 : 0;

  TIERawCurveParams curve;
  curve.Gamma = Params.RAW_Gamma;
  curve.Bright = (Params.RAW_AutoAdjustColors && HasThumbnail(Params)) ? 0.5 : Params.RAW_Bright;
  curve.RedScale = Params.RAW_RedScale;
  curve.BlueScale = Params.RAW_BlueScale;
  curve.WhiteFraction = IsFujifilm(*lr) ? 0.005 : 0.01;
  curve.Sixteen = Params.IsNativePixelFormat;
  TIEBitmap out;
  // The output rows may go over the decoder's image, whose block the bitmap
  // then keeps, together with the decoder that frees it.
  std::shared_ptr<TRawDecoder> decoder(std::move(lr));
  const TIERawHandOver handOver = [&decoder](size_t bytes, std::function<void()>& release) -> void* {
    decoder->KeepOnlyImage();
    void* block = decoder->ShrinkImage(bytes);
    release = [kept = decoder]() mutable { kept.reset(); };
    return block;
  };
  if (!IERawOutputStage(decoder->imgdata.image, S.iwidth, S.iheight, border, curve, out, handOver)) return false;
  decoder.reset();
  Progress.Report(90);

  if (Params.RAW_AutoAdjustColors && HasThumbnail(Params) && IERawMatchHistogram)
    IERawMatchHistogram(Params.EXIF_Bitmap.get(), &out);
  Params.Width = out.Width();
  Params.Height = out.Height();
  Params.BitsPerSample = curve.Sixteen ? 16 : 8;
  if (Bitmap && !IEHandOverImage(out, Bitmap)) return false;
  Progress.Report(100);
  return true;
}

// ---------------------------------------------------------------------------
// The CIFF walker

constexpr int kCiffMaxDepth = 8;
constexpr int kCiffMaxRecords = 256;

struct TCiffWalk {
  TStream* s = nullptr;
  int64_t size = 0;
  bool big = false;
  std::set<std::pair<int64_t, int64_t>> visited;  // start and length of each heap walked
  TIOParamsVals* params = nullptr;
  int64_t previewOffset = -1, previewLength = 0;
  int32_t previewWidth = INT32_MAX, previewHeight = INT32_MAX;
  std::vector<std::pair<uint16_t, std::vector<uint16_t>>> makerTags;

  bool ReadAt(int64_t at, void* out, int64_t n) {
    if (at < 0 || n < 0 || at > size || n > size - at) return false;
    try {
      s->Seek(at, soBeginning);
      return s->Read(out, n) == n;
    } catch (...) {
      return false;
    }
  }
  uint32_t U16(const uint8_t* p) const { return big ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8); }
  uint32_t U32(const uint8_t* p) const {
    return big ? (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]
               : p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
  }
  std::vector<uint8_t> Value(int64_t at, int64_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    if (!ReadAt(at, v.data(), n)) v.clear();
    return v;
  }

  void Walk(int64_t start, int64_t length, int depth);
  void Record(uint32_t type, int64_t at, int64_t len, int depth);
};

// The text at the front of a value, up to its first zero byte.
std::string CiffText(const std::vector<uint8_t>& v, size_t from = 0) {
  if (from >= v.size()) return std::string();
  const uint8_t* b = v.data() + from;
  const size_t n = strnlen(reinterpret_cast<const char*>(b), v.size() - from);
  return std::string(reinterpret_cast<const char*>(b), n);
}

void TCiffWalk::Record(uint32_t type, int64_t at, int64_t len, int depth) {
  switch (type) {
    case 0x0805:
      params->EXIF_ImageDescription = CiffText(Value(at, len));
      return;
    case 0x080A: {
      const std::vector<uint8_t> v = Value(at, len);
      params->EXIF_Make = CiffText(v);
      params->EXIF_Model = CiffText(v, params->EXIF_Make.size() + 1);
      return;
    }
    case 0x080B:
      params->EXIF_Software = CiffText(Value(at, len));
      return;
    case 0x1810: {
      uint8_t b[8];
      if (len < 8 || !ReadAt(at, b, 8)) return;
      params->SetEXIF_PixelXDimension(static_cast<int32_t>(std::min<uint32_t>(U32(b), INT32_MAX)));
      params->SetEXIF_PixelYDimension(static_cast<int32_t>(std::min<uint32_t>(U32(b + 4), INT32_MAX)));
      return;
    }
    case 0x102A:
    case 0x102D: {
      const std::vector<uint8_t> v = Value(at, len / 2 * 2);
      std::vector<uint16_t> words(v.size() / 2);
      for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(U16(v.data() + 2 * i));
      makerTags.emplace_back(type == 0x102A ? 4 : 1, std::move(words));
      return;
    }
    case 0x2007:
    case 0x2008: {
      TMemoryStream jpeg;
      const std::vector<uint8_t> v = Value(at, len);
      if (v.empty()) return;
      jpeg.WriteBuffer(v.data(), static_cast<int64_t>(v.size()));
      jpeg.SetPosition(0);
      TIOParamsVals q;
      std::atomic<bool> abort{false};
      TIOProgressRecord pr(nullptr, nullptr, &abort);
      LoadJpegStream(jpeg, nullptr, nullptr, q, pr, true, false, false, false, false, false, -1, false);
      if (abort || q.Width <= 0 || q.Height <= 0) return;
      if (q.Width < previewWidth && q.Height < previewHeight) {
        previewWidth = q.Width;
        previewHeight = q.Height;
        previewOffset = at;
        previewLength = len;
      }
      return;
    }
    case 0x2800: case 0x2807: case 0x3000: case 0x3002: case 0x3003:
    case 0x3004: case 0x300A: case 0x300B:
      Walk(at, len, depth + 1);
      return;
    default:
      // Other texts are read and dropped: nothing to keep.
      return;
  }
}

void TCiffWalk::Walk(int64_t start, int64_t length, int depth) {
  if (depth > kCiffMaxDepth || length < 6 || start < 0 || start > size || length > size - start) return;
  if (!visited.insert({start, length}).second) return;
  uint8_t b[10];
  if (!ReadAt(start + length - 4, b, 4)) return;
  const int64_t table = start + U32(b);
  if (table < start || table + 2 > start + length - 4) return;
  if (!ReadAt(table, b, 2)) return;
  const int64_t count = std::min<int64_t>(U16(b), kCiffMaxRecords);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t rec = table + 2 + 10 * i;
    if (rec + 10 > start + length - 4) return;
    if (!ReadAt(rec, b, 10)) return;
    const uint32_t type = U16(b);
    int64_t at, len;
    if (type >= 0x4000) {
      at = rec + 2;
      len = 8;
    } else {
      len = U32(b + 2);
      at = start + U32(b + 6);
      // Values stay inside their heap.
      if (at < start || len > start + length - at) continue;
    }
    Record(type, at, len, depth);
  }
}

// The maker-note records as the handler's directory: the count, 12-byte
// entries (tag, type 3, count, offset of the values) and the values.
void StoreCiffMakerNote(const std::vector<std::pair<uint16_t, std::vector<uint16_t>>>& tags,
                        TIOParamsVals& Params) {
  if (tags.empty() || !Params.EXIF_MakerNote) return;
  TIETagsHandler& h = *Params.EXIF_MakerNote;
  h.Clear();
  std::vector<uint8_t> d;
  auto put = [&d](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const size_t n = std::min<size_t>(tags.size(), 0xFFFF);
  put(n, 2);
  size_t data = 2 + 12 * n;
  std::vector<size_t> where(n);
  for (size_t i = 0; i < n; ++i) {
    where[i] = data;
    data += tags[i].second.size() * 2;
  }
  for (size_t i = 0; i < n; ++i) {
    const std::vector<uint16_t>& w = tags[i].second;
    put(tags[i].first, 2);
    put(3, 2);
    put(w.size(), 4);
    if (w.size() <= 2) {
      put(w.size() > 0 ? w[0] : 0, 2);
      put(w.size() > 1 ? w[1] : 0, 2);
    } else {
      put(where[i], 4);
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (tags[i].second.size() > 2)
      for (uint16_t v : tags[i].second) put(v, 2);
  h.TagStream.WriteBuffer(d.data(), static_cast<int64_t>(d.size()));
  h.TagStream.SetPosition(0);
  h.ReadEntryTable();
}

}  // namespace

// ---------------------------------------------------------------------------

int ReadCRWPreview(TStream& Stream, TIOParamsVals& Params) {
  TPositionScope keep(Stream);
  try {
    const int64_t start = keep.Start();
    if (start < 0) return 0;
    // Offsets inside the file count from its first byte.
    TIEBufferedReadStream rel(Stream, true, 8192);
    TCiffWalk w;
    w.s = &rel;
    w.size = rel.Size();
    w.params = &Params;
    uint8_t head[14];
    if (!w.ReadAt(0, head, 14)) return 0;
    if (!((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) return 0;
    if (std::memcmp(head + 6, "HEAPCCDR", 8) != 0) return 0;
    w.big = head[0] == 'M';
    const int64_t hlen = w.U32(head + 2);
    w.Walk(hlen, w.size - hlen, 0);

    if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
    Params.EXIF_Bitmap->FreeImage(true);
    if (w.previewOffset >= 0) {
      const std::vector<uint8_t> v = w.Value(w.previewOffset, w.previewLength);
      if (!v.empty()) {
        TMemoryStream jpeg;
        jpeg.WriteBuffer(v.data(), static_cast<int64_t>(v.size()));
        jpeg.SetPosition(0);
        TIOParamsVals q;
        std::atomic<bool> abort{false};
        TIOProgressRecord pr(nullptr, nullptr, &abort);
        TIEBitmap preview;
        LoadJpegStream(jpeg, nullptr, &preview, q, pr, false, false, false, false, false, false, -1, false);
        if (!abort && !preview.IsEmpty()) Params.EXIF_Bitmap->Assign(&preview);
      }
    }
    StoreCiffMakerNote(w.makerTags, Params);
    return 1;
  } catch (...) {
    return 0;
  }
}

bool IsRAWStream(TStream& Stream) {
  if (!IEOutsideReadMayRun("camera raw detection")) return false;
  TPositionScope keep(Stream);
  if (keep.Start() < 0) return false;
  try {
    TIERawDataStream data(Stream);
    std::unique_ptr<TRawDecoder> lr = NewDecoder(nullptr, nullptr, data.size());
    return lr->open_datastream(&data) == LIBRAW_SUCCESS;
  } catch (...) {
    return false;
  }
}

void ReadRAWStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress) {
  bool ok = false;
  try {
    ok = DecodeRaw(Stream, Bitmap, Params, PreviewOnly, Progress);
  } catch (...) {
    ok = false;
  }
  if (!ok) Progress.Abort();
}

// ---------------------------------------------------------------------------
// The output stage

double IERawWhitePoint(const int64_t* histogram, int64_t perc) {
  int64_t total = 0;
  int bin = IERawHistogramBins - 1;
  for (; bin > 0; --bin) {
    total += histogram[bin];
    if (total > perc) break;
  }
  return bin > 0 ? bin * 16.0 : 1.0;
}

namespace {

// One band of the output stage's work on a worker of the thread pool.
class TRawStageBand : public TThread {
public:
  TRawStageBand(const std::function<void(int64_t, int64_t, int)>& work, int64_t begin, int64_t end, int band)
      : work_(work), begin_(begin), end_(end), band_(band) {}

protected:
  void Execute() override { work_(begin_, end_, band_); }

private:
  const std::function<void(int64_t, int64_t, int)>& work_;
  int64_t begin_, end_;
  int band_;
};

// Splits [0, count) into `bands` bands of consecutive items and runs
// work(begin, end, band) for each, the last on this thread and the others on
// the pool's workers; returns when all are done. A band that cannot be handed
// to a worker runs here.
void RawRunBands(int64_t count, int bands, const std::function<void(int64_t, int64_t, int)>& work) {
  if (bands <= 1 || count <= 1) {
    work(0, count, 0);
    return;
  }
  TIEThreadPool pool;
  for (int b = 0; b < bands; ++b) {
    const int64_t begin = count * b / bands, end = count * (b + 1) / bands;
    if (b == bands - 1) {
      work(begin, end, b);
      break;
    }
    try {
      pool.Add(std::make_unique<TRawStageBand>(work, begin, end, b));
    } catch (...) {
      work(begin, end, b);
    }
  }
  pool.WaitAll();
}

// Bands for a pass over `rows` rows: one per core, at least 16 rows each.
int RawBandCount(int64_t rows) {
  return static_cast<int>(std::clamp<int64_t>(rows / 16, 1, std::max(1, IEGetProcessorCoreCount())));
}

// The output stage's per-pixel arithmetic with AVX2, four doubles at a time.
// Every value is the plain code's exactly: the sums of squares are whole
// numbers below 2^53 (exact in any order), the square root is correctly
// rounded either way, and the clip and the cut keep the plain code's
// outcome for every product, infinities and NaN included.
bool RawStageAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && IERawOutputStageSimd.load(std::memory_order_relaxed);
}

// r² + g² + b² of two pixels, in the two lanes.
__attribute__((target("avx2"))) inline __m128d RawSumSquares2(const uint16_t* px) {
  const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px)),
                                  _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0));
  const __m256d a = _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(v));
  const __m256d b = _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
  const __m256d h = _mm256_hadd_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));  // a0²+a1², b0²+b1², a2², b2²
  return _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
}

// The brightness of pixels [0, n - n % 4): the histogram counts and the
// fourth words. Returns how many pixels it did.
__attribute__((target("avx2"))) int64_t RawBrightnessAvx2(uint16_t (*p)[4], int64_t n, int64_t* histogram) {
  alignas(16) uint32_t m[4];
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d sq = _mm256_set_m128d(RawSumSquares2(p[i + 2]), RawSumSquares2(p[i]));
    _mm_store_si128(reinterpret_cast<__m128i*>(m), _mm256_cvttpd_epi32(_mm256_sqrt_pd(sq)));
    for (int k = 0; k < 4; ++k) {
      ++histogram[std::min<uint32_t>(m[k] >> 4, IERawHistogramBins - 1)];
      p[i + k][3] = static_cast<uint16_t>(std::min<uint32_t>(m[k], 65535));
    }
  }
  return i;
}

// One pixel's three values times f, clipped to [0, top] and cut to whole
// numbers, in the first three 32-bit lanes (NaN becomes 0, as in the plain
// code).
__attribute__((target("avx2"))) inline __m128i RawScalePixel(const uint16_t* px, double f, __m256d top) {
  const __m256d c = _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(px))));
  const __m256d v = _mm256_mul_pd(c, _mm256_set1_pd(f));
  return _mm256_cvttpd_epi32(_mm256_max_pd(_mm256_min_pd(top, v), _mm256_setzero_pd()));
}

// Output pixels [0, ow - ow % 2) of a row, 16-bit RGB or 8-bit BGR; returns
// how many it did. Writes only those pixels' bytes.
__attribute__((target("avx2"))) int32_t RawRowAvx2(const uint16_t (*src)[4], int32_t ow, const double* table,
                                                   bool sixteen, uint8_t* row) {
  const __m256d top = _mm256_set1_pd(sixteen ? 65535.0 : 255.0);
  const __m128i order = sixteen ? _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1)
                                : _mm_setr_epi8(4, 2, 0, 12, 10, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const size_t step = sixteen ? 12 : 6;
  int32_t x = 0;
  for (; x + 2 <= ow; x += 2, row += step) {
    const __m128i a = RawScalePixel(src[x], table[src[x][3]], top);
    const __m128i b = RawScalePixel(src[x + 1], table[src[x + 1][3]], top);
    const __m128i packed = _mm_shuffle_epi8(_mm_packus_epi32(a, b), order);
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), packed);
    std::memcpy(row, bytes, step);
  }
  return x;
}

}  // namespace

bool IERawOutputStage(uint16_t (*image)[4], int32_t width, int32_t height, int32_t border,
                      const TIERawCurveParams& curve, TIEBitmap& Out, const TIERawHandOver& handOver) {
  if (!image || width <= 0 || height <= 0 || border < 0) return false;
  const int32_t ow = width - 2 * border, oh = height - 2 * border;
  if (ow <= 0 || oh <= 0 || !IEPixelCountAllowed(ow, oh)) return false;

  // Scales, brightness and its histogram, each band of rows counting its own
  // (the sums are the same in any order).
  const int inBands = RawBandCount(height);
  std::vector<std::vector<int64_t>> histograms(static_cast<size_t>(inBands),
                                               std::vector<int64_t>(IERawHistogramBins, 0));
  const bool scaleRed = curve.RedScale != 1.0, scaleBlue = curve.BlueScale != 1.0;
  RawRunBands(height, inBands, [&](int64_t y0, int64_t y1, int band) {
    int64_t* histogram = histograms[static_cast<size_t>(band)].data();
    uint16_t(*p)[4] = image + y0 * width;
    uint16_t(*const end)[4] = image + y1 * width;
    if (!scaleRed && !scaleBlue && RawStageAvx2()) p += RawBrightnessAvx2(p, end - p, histogram);
    for (; p != end; ++p) {
      uint16_t* q = *p;
      if (scaleRed) q[0] = static_cast<uint16_t>(std::clamp(q[0] * curve.RedScale, 0.0, 65535.0));
      if (scaleBlue) q[2] = static_cast<uint16_t>(std::clamp(q[2] * curve.BlueScale, 0.0, 65535.0));
      const double sq = double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2];
      const uint32_t m = static_cast<uint32_t>(std::sqrt(sq));
      ++histogram[std::min<uint32_t>(m >> 4, IERawHistogramBins - 1)];
      q[3] = static_cast<uint16_t>(std::min<uint32_t>(m, 65535));
    }
  });
  std::vector<int64_t>& histogram = histograms[0];
  for (size_t b = 1; b < histograms.size(); ++b)
    for (int i = 0; i < IERawHistogramBins; ++i) histogram[static_cast<size_t>(i)] += histograms[b][static_cast<size_t>(i)];
  const int64_t perc = static_cast<int64_t>(curve.WhiteFraction * width * height);
  const double white = IERawWhitePoint(histogram.data(), perc);

  // The curve, one multiplier per brightness.
  std::vector<double> table(65536);
  const double scale = curve.Bright * 442.0 / white;
  table[0] = 0;
  RawRunBands(65535, RawBandCount(65535 / 64), [&](int64_t i0, int64_t i1, int) {
    for (int64_t i = i0 + 1; i <= i1; ++i) {
      double t = std::pow(2.0 * static_cast<double>(i) / white, curve.Gamma - 1.0) * scale;
      if (curve.Sixteen) t = t / 255.0 * 65535.0;
      table[static_cast<size_t>(i)] = t;
    }
  });

  const TIEPixelFormat format = curve.Sixteen ? ieRGB48 : ie24RGB;
  const int64_t pixelBytes = curve.Sixteen ? 6 : 3;
  const double top = curve.Sixteen ? 65535.0 : 255.0;
  auto value = [top](uint16_t c, double f) {
    const double v = c * f;
    return v >= top ? top : (v > 0 ? std::trunc(v) : 0.0);
  };
  // One output row from its source row (the border cut); the row's padding
  // bytes are zero.
  const bool simd = RawStageAvx2();
  auto writeRow = [&](const uint16_t (*src)[4], uint8_t* row, int64_t rowLen) {
    const int32_t done = simd ? RawRowAvx2(src, ow, table.data(), curve.Sixteen, row) : 0;
    if (curve.Sixteen) {
      uint16_t* d = reinterpret_cast<uint16_t*>(row) + int64_t{done} * 3;
      for (int32_t x = done; x < ow; ++x, d += 3) {
        const double f = table[src[x][3]];
        d[0] = static_cast<uint16_t>(value(src[x][0], f));
        d[1] = static_cast<uint16_t>(value(src[x][1], f));
        d[2] = static_cast<uint16_t>(value(src[x][2], f));
      }
    } else {
      uint8_t* d = row + int64_t{done} * 3;
      for (int32_t x = done; x < ow; ++x, d += 3) {
        const double f = table[src[x][3]];
        d[0] = static_cast<uint8_t>(value(src[x][2], f));
        d[1] = static_cast<uint8_t>(value(src[x][1], f));
        d[2] = static_cast<uint8_t>(value(src[x][0], f));
      }
    }
    const int64_t used = ow * pixelBytes;
    if (rowLen > used) std::memset(row + used, 0, static_cast<size_t>(rowLen - used));
  };

  TIEBitmap out;
  const int64_t rowLen = IEBitmapRowLen(ow, IEBitsPerPixel(format), 32);
  const int64_t srcRowLen = int64_t{width} * 8;
  const int64_t outBytes = rowLen * oh;
  if (handOver && outBytes <= srcRowLen * height && out.StoresInMemory(outBytes)) {
    // Output row y lies at y * rowLen from the image's start, before its
    // source row y + border (rows are shorter than source rows). Rows whose
    // output ends before the first source row any of them reads can run
    // together once the rows above are done; a row that would reach its own
    // source row (without a border, at the top) is made from a copy of it.
    uint8_t* const base = reinterpret_cast<uint8_t*>(image);
    std::vector<uint16_t> copy;
    for (int64_t y = 0; y < oh;) {
      const int64_t end = std::min<int64_t>(oh, (y + border) * srcRowLen / rowLen);
      if (end <= y) {
        const uint16_t(*src)[4] = image + (y + border) * width + border;
        copy.assign(&src[0][0], &src[0][0] + int64_t{ow} * 4);
        writeRow(reinterpret_cast<const uint16_t(*)[4]>(copy.data()), base + y * rowLen, rowLen);
        ++y;
        continue;
      }
      const int64_t first = y;
      RawRunBands(end - first, RawBandCount(end - first), [&](int64_t a, int64_t b, int) {
        for (int64_t r = first + a; r < first + b; ++r)
          writeRow(image + (r + border) * width + border, base + r * rowLen, rowLen);
      });
      y = end;
    }
    std::function<void()> release;
    void* block = handOver(static_cast<size_t>(outBytes), release);
    if (!block) {
      if (release) release();
      return false;
    }
    out.AdoptMemory(block, ow, oh, format, std::move(release));
    if (out.RowLen() != rowLen) return false;
    out.MoveImageTo(&Out);
    return true;
  }

  if (!out.Allocate(ow, oh, format)) return false;
  // Rows of a file-backed image are mapped one at a time: one band there.
  std::atomic<bool> failed{false};
  const int64_t outRowLen = out.RowLen();
  RawRunBands(oh, out.Location() == ieFile ? 1 : RawBandCount(oh), [&](int64_t y0, int64_t y1, int) {
    for (int64_t y = y0; y < y1; ++y) {
      uint8_t* row = out.LockScanline(static_cast<int32_t>(y));
      if (!row) {
        failed = true;
        return;
      }
      writeRow(image + (y + border) * width + border, row, outRowLen);
      out.UnlockScanline(static_cast<int32_t>(y));
    }
  });
  if (failed) return false;
  out.MoveImageTo(&Out);
  return true;
}
