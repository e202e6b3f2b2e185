// Loads in a decoder process (see iedecoderload.h): the request, the
// decoder's load, its reply and the checked reading of that reply.
#include "io/iedecoderload.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "core/iebitmap.h"
#include "core/iegeom.h"
#include "core/iestreams.h"
#include "core/ieparams.h"
#include "core/zodizevi.h"
#include "formats/jpegfilt_write.h"
#include "io/iedetect.h"
#include "io/iefileimages.h"
#include "io/ieparamsfields.h"
#include "io/iereplycodec.h"
#include "io/vizidadio.h"
#include "processing/ieresample.h"
#include "platform/base/decoderprocess.h"
#include "platform/base/fileio.h"
#include "platform/base/loadbudget.h"
#include "platform/base/stream.h"
#include "platform/base/system.h"
#include "platform/base/threads.h"
#include "platform/graphics/bitmap.h"

namespace {

constexpr uint32_t kRequestVersion = 0x4C445132;  // "LDQ2"
constexpr uint32_t kReplyVersion = 0x4C445235;    // "LDR5"

// ---- the decoder's side ----

// In a decoder, while it serves a request for a file: the file is read
// through the descriptor the caller opened and handed over, by the
// system's path for that descriptor, never by the user's name for it (what
// became of the name since does not matter, and nothing the name stands for
// is opened here). The name still gives the extension the readers go by,
// and the messages the reply carries name it as the user knows it.
class TReadThrough {
public:
  // False when no regular file came with the request.
  bool Begin(TIEDecoderSource& source) {
    const int input = IEDecoderInputDescriptor();
    TFileStatus status;
    if (input < 0 || !FileDescriptorStatus(input, status) || !status.IsRegular) return false;
    Name() = source.FileName;
    Path() = FileDescriptorPath(input);
    IESetExtensionStandIn(Path(), Name());
    source.FileName = Path();
    source.Size = status.Size;
    return true;
  }
  ~TReadThrough() {
    if (Path().empty()) return;
    IESetExtensionStandIn(std::string(), std::string());
    Path().clear();
    Name().clear();
  }
  // The message with the path read through put back as the user's name.
  static std::string Shown(std::string message) {
    if (Path().empty()) return message;
    for (size_t at = 0; (at = message.find(Path(), at)) != std::string::npos; at += Name().size())
      message.replace(at, Path().size(), Name());
    return message;
  }

private:
  static std::string& Name() {
    static std::string name;
    return name;
  }
  static std::string& Path() {
    static std::string path;
    return path;
  }
};

// One image of a reply, as the decoder writes it.
struct TOutImage {
  TIEBitmap* image;
  // Its whole record as the load left it (none: a new record's).
  const TIOParamsVals* params = nullptr;
  int32_t delay = 0;
  int32_t background = -1;
  int32_t frame = 0;
  int32_t originalWidth = 0, originalHeight = 0;
  // The samples the file stores under a converted image (its record's
  // SourceSamples), handed back so that an unedited save writes them again.
  const TIESourceSamples* source = nullptr;
};

// The source samples of one image as the reply carries them: their record's
// size and digest, a JPEG's sampling, and the samples decoded. Null samples
// when there are none, or when they cannot be had within the kept bound.
struct TOutSource {
  const TIESourceSamples* source = nullptr;
  TIEBitmap* samples = nullptr;  // read only (the bitmap's getters are not const)
  std::unique_ptr<TIEBitmap> decoded;  // owns `samples` when they were decoded here
  const TIEJpegCMYKSource* jpeg = nullptr;
  // The section: kind, then whether the rows are streamed, size, digest,
  // samples' size and format, JPEG fields and the samples' rows (when not
  // streamed).
  int64_t RowBytes() const { return samples ? IEPackedRowBytes(samples->Width(), samples->PixelFormat()) : 0; }
  bool streamed() const { return samples && IEPlaneStreamed(RowBytes() * samples->Height()); }
  size_t Bytes() const {
    if (!samples) return sizeof(uint32_t);
    return 2 * sizeof(uint32_t) + 5 * sizeof(int32_t) + sizeof(uint64_t) + 3 * sizeof(int32_t) + 8 +
           (streamed() ? 0 : static_cast<size_t>(RowBytes() * samples->Height()));
  }
};

TOutSource SourceOf(const TIESourceSamples* source) {
  TOutSource out;
  if (!source || source->Digest == 0) return out;
  out.source = source;
  out.jpeg = dynamic_cast<const TIEJpegCMYKSource*>(source);
  TIEBitmap* samples = nullptr;
  if (const auto* kept = dynamic_cast<const TIEKeptSamples*>(source)) {
    samples = const_cast<TIEBitmap*>(kept->Samples.get());
  } else {
    auto decoded = std::make_unique<TIEBitmap>();
    try {
      if (source->Decode(*decoded)) {
        out.decoded = std::move(decoded);
        samples = out.decoded.get();
      }
    } catch (...) {
    }
  }
  if (!samples || samples->IsEmpty() || samples->Width() != source->Width || samples->Height() != source->Height ||
      IEPackedRowBytes(samples->Width(), samples->PixelFormat()) * samples->Height() > IEMaxKeptSampleBytes)
    return TOutSource{};
  out.samples = samples;
  return out;
}

void PutSource(TIEReplyWriter& out, TIEDecoderReply& reply, const TOutSource& s) {
  auto put = [&out](const void* p, size_t n) { out.Raw(p, n); };
  const uint32_t kind = !s.samples ? 0 : s.jpeg ? 2 : 1;
  put(&kind, sizeof(kind));
  if (!kind) return;
  const uint32_t streamed = s.streamed() ? 1 : 0;
  put(&streamed, sizeof(streamed));
  TIEBitmap* b = s.samples;
  const int32_t head[8] = {s.source->Width,
                           s.source->Height,
                           b->Width(),
                           b->Height(),
                           static_cast<int32_t>(b->PixelFormat()),
                           s.jpeg ? s.jpeg->Components : 0,
                           s.jpeg && s.jpeg->AdjustOrientation ? 1 : 0,
                           s.jpeg ? s.jpeg->Scale : 0};
  put(head, 5 * sizeof(int32_t));
  put(&s.source->Digest, sizeof(uint64_t));
  put(head + 5, 3 * sizeof(int32_t));
  uint8_t sampling[8] = {};
  if (s.jpeg) std::memcpy(sampling, s.jpeg->Sampling, sizeof(sampling));
  put(sampling, sizeof(sampling));
  const size_t row = static_cast<size_t>(IEPackedRowBytes(b->Width(), b->PixelFormat()));
  if (streamed)
    IEStreamPlaneRows(reply, *b, row);
  else
    for (int32_t y = 0; y < b->Height(); ++y) put(b->GetScanline(y), row);
}

// The reply: ok, message, what the budget refused, the count, then each
// image: its record (io/ieparamsfields.h) with its length, delay,
// background, frame, original size, its planes (io/iereplycodec.h: size,
// format, palette, rows, alpha), source samples.
bool WriteReply(TIEDecoderReply& reply, bool ok, const std::string& message, const std::vector<TOutImage>& images,
                const std::string& refusal = std::string()) {
  std::vector<uint8_t> headBytes;
  TIEReplyWriter head(headBytes);
  head.U32(kReplyVersion);
  head.U32(ok ? 1 : 0);
  head.Str(TReadThrough::Shown(message));
  head.Str(TReadThrough::Shown(refusal));
  head.U32(static_cast<uint32_t>(images.size()));
  constexpr size_t kImageFields = 5;
  size_t total = headBytes.size();
  std::vector<TOutSource> sources;
  sources.reserve(images.size());
  std::vector<std::vector<uint8_t>> records;
  const TIOParamsVals none;
  for (const TOutImage& o : images) {
    sources.push_back(SourceOf(o.source));
    total += sources.back().Bytes();
    records.emplace_back();
    IEWriteRecord(o.params ? *o.params : none, records.back());
    total += sizeof(uint32_t) + records.back().size() + kImageFields * sizeof(int32_t) +
             IEPlanesBytes(*o.image, &reply);
  }
  uint8_t* block = reply.Allocate(total);
  if (!block) return false;
  // Samples decoded here for the reply live until it has been read.
  for (TOutSource& source : sources)
    if (source.decoded) reply.Keep(std::shared_ptr<TIEBitmap>(std::move(source.decoded)));
  TIEReplyWriter out(block, total);
  out.Raw(headBytes.data(), headBytes.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const TOutImage& o = images[i];
    out.U32(static_cast<uint32_t>(records[i].size()));
    out.Raw(records[i].data(), records[i].size());
    const int32_t fields[kImageFields] = {o.delay, o.background, o.frame, o.originalWidth, o.originalHeight};
    out.Raw(fields, sizeof(fields));
    IEPutPlanes(out, *o.image, &reply);
    PutSource(out, reply, sources[i]);
  }
  // The block holds exactly what was counted for it.
  return out.Ok() && out.Left() == 0;
}

// The palette's images as a reply carries them (those without pixels left out).
std::vector<TOutImage> OutImagesOf(const std::vector<std::unique_ptr<TIEFileImage>>& images) {
  std::vector<TOutImage> out;
  for (const auto& it : images) {
    if (it->Image.IsEmpty()) continue;
    TOutImage o{&it->Image, it->Params.get()};
    o.source = it->Params->SourceSamples.get();
    o.delay = it->DelayTime;
    o.background = static_cast<int32_t>(it->Background);
    o.frame = it->Frame ? 1 : 0;
    o.originalWidth = it->OriginalWidth;
    o.originalHeight = it->OriginalHeight;
    out.push_back(o);
  }
  return out;
}

// A video by its extension (AVI, MPEG, Windows Media, MP4...), as the frame
// strips name them: read frame by frame through the media graph, whose
// frames are the ones a video player shows.
bool IsMediaFileName(const std::string& name) {
  const std::string ext = IEExtractFileExtW(name, false);
  if (ext.empty()) return false;
  for (const char* media : {"avi", "mpg", "mpeg", "wmv", "mp4", "mov", "mkv", "webm", "m4v", "ogv"})
    if (ext == media) return true;
  return false;
}

// The load the I/O component runs in process, on the request's input. A
// file's type by content, when the caller knows none, may be given as
// `found` (LoadFromFileAuto's own finding, made once).
void LoadAsInProcess(TVizidAdIO& io, const TIEDecoderSource& source, int32_t imageIndex,
                     std::optional<TIEFileFormatId> found = std::nullopt) {
  io.Params().SetImageIndex(imageIndex);
  if (!source.Bytes && IsMediaFileName(source.FileName)) {
    const int32_t frames = io.OpenMediaFile(source.FileName);
    if (frames > 0) {
      io.LoadFromMediaFile(imageIndex);
      io.CloseMediaFile();
      io.Params().ImageCount = frames;
      return;
    }
    // Not a video the media graph opens: the readers' own turn.
    io.CloseMediaFile();
    io.Params().SetImageIndex(imageIndex);
  }
  if (source.Bytes)
    io.LoadFromBuffer(source.Bytes, source.Size, source.FileType);
  else if (source.FileType != ioUnknown)
    io.LoadFromFileFormat(source.FileName, source.FileType);
  else if (found && *found != ioUnknown)
    io.LoadFromFileFormat(source.FileName, *found);
  else if (found)
    io.LoadFromFile(source.FileName);
  else
    io.LoadFromFileAuto(source.FileName);
  // An AVI's frames are counted by its own field: the record carries them as
  // every multi-image file's count.
  if (io.Params().FileType == ioAVI && io.Params().ImageCount <= 0) io.Params().ImageCount = io.Params().AVI_FrameCount;
}

// The record of the source's image `imageIndex` as its header gives it, no
// pixels decoded. False, with what was thrown in `thrown`, when no reader
// knows the content or its header is damaged.
bool ReadParamsInProcess(TVizidAdIO& io, const TIEDecoderSource& source, int32_t imageIndex,
                         std::string& thrown) {
  io.Params().SetImageIndex(imageIndex);
  try {
    if (source.Bytes)
      io.ParamsFromBuffer(source.Bytes, source.Size, source.FileType);
    else if (source.FileType != ioUnknown)
      io.ParamsFromFileFormat(source.FileName, source.FileType);
    else
      io.ParamsFromFile(source.FileName);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "Unknown error";
  }
  return thrown.empty() && !io.Aborting() && io.Params().FileType != ioUnknown;
}

// Makes image fit boxWidth x boxHeight (aspect kept) when it is larger: a
// thumbnail costs the caller the box, whatever the file's image measures.
// False when no smaller image could be had.
bool FitInto(TIEBitmap& image, int32_t boxWidth, int32_t boxHeight) {
  if (boxWidth <= 0 || boxHeight <= 0) return true;
  const int32_t w = image.Width(), h = image.Height();
  if (w <= boxWidth && h <= boxHeight) return true;
  int32_t tw = boxWidth, th = boxHeight;
  IEFitSize(w, h, boxWidth, boxHeight, tw, th);
  TIEBitmap small;
  TIEPixelFormat format = image.PixelFormat();
  if (format != ie1g && format != ie8g && format != ie16g && format != ieRGB48) format = ie24RGB;
  if (!small.Allocate(std::max(tw, 1), std::max(th, 1), format)) return false;
  if (!ResampleBitmap(&image, &small, format == ie1g ? rfNone : rfFastLinear, nullptr, {})) return false;
  small.MoveImageTo(&image);
  return true;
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
// for the decoder's own structures, and time in proportion. The caller,
// which reads no byte of the input, allows for the type it was told or, for
// ioUnknown, for the largest expansion of any; the decoder lowers its limits
// to the type it finds (LowerLimitsToType).
TIEDecoderLimits LimitsOf(int64_t dataBytes, TIEFileFormatId type) {
  const int64_t expansion = IELoadExpansionOf(type);
  int64_t pixels = IELoadFloorPixels;
  if (dataBytes > 0 && expansion > 0)
    pixels = std::max(pixels, dataBytes > std::numeric_limits<int64_t>::max() / expansion
                                  ? std::numeric_limits<int64_t>::max()
                                  : dataBytes * expansion);
  // The pixels the file's bytes may become, before the pixel limit caps
  // them: at the codec's largest expansion (1-bit pixels) they stand for
  // fewer pixels of colour, and bytes that may become more than the pixel
  // limit allows may hold any image it allows, in colour too (below).
  const int64_t uncapped = pixels;
  // A small file of a codec that writes a flat image in a few hundred bytes
  // may make one of IELoadSmallFileImageBytes held (IEInputClaimFlat,
  // loadbudget.h): room for decoding it, as large as 24-bit colour makes it.
  const bool flat = dataBytes >= 0 && dataBytes <= IELoadSmallFileBytes &&
                    (type == ioJPEG || type == ioJP2 || type == ioJ2K || type == ioUnknown);
  if (flat) pixels = std::max(pixels, IELoadSmallFileImageBytes / 3);
  pixels = std::min(pixels, IEGetPixelLimit());
  TIEDecoderLimits l;
  // 256 MB for the decoder's libraries, threads and codec structures, and
  // two bytes a pixel (a 1-bit or gray image of that size, held twice; a
  // colour photo is far below its format's largest expansion): a small file
  // that would become a huge colour image with alpha is refused here, so the
  // program never receives it. A long file's frames come in parts, each a few
  // frames: the limit bounds one image, not the file. Past the pixel limit
  // the two bytes go on up to the largest image that limit allows as held in
  // 24-bit colour with alpha (four bytes a pixel), with its copy: a file
  // large enough for it (a photo of 450 megapixels is a PNG of a few
  // megabytes) is read whole; a small one stays where it was.
  constexpr int64_t kBase = int64_t{256} << 20;
  constexpr int64_t kHeldMost = 4;
  const int64_t heldPixels = std::min(uncapped, IEGetPixelLimit() > std::numeric_limits<int64_t>::max() / kHeldMost
                                                    ? std::numeric_limits<int64_t>::max()
                                                    : IEGetPixelLimit() * kHeldMost);
  l.MemoryBytes = heldPixels > (std::numeric_limits<int64_t>::max() - kBase) / 2
                      ? std::numeric_limits<int64_t>::max()
                      : kBase + heldPixels * 2;
  // A small file's flat image is allowed as it is held (24-bit colour, or
  // with alpha), not at the two bytes above: held as decoded and again in the
  // reply. OpenJPEG decodes into planes of its own at four bytes a sample
  // (four times the image held) first.
  const bool j2k = flat && type != ioJPEG;
  if (flat) l.MemoryBytes = std::max(l.MemoryBytes, kBase + (j2k ? 6 : 2) * IELoadSmallFileImageBytes);
  // At most half the machine's memory, learned once: it does not change
  // while we run, and asking (the kernel writes its memory table and the
  // control groups' limits out as text) cost a third of a thumbnail's
  // request on the caller's side.
  static const int64_t total = [] {
    TPhysicalMemory m;
    if (!GetPhysicalMemory(m)) return int64_t{0};
    return static_cast<int64_t>(std::min<uint64_t>(m.total, std::numeric_limits<int64_t>::max()));
  }();
  if (total > 0) l.MemoryBytes = std::min<int64_t>(l.MemoryBytes, total / 2);
  // A second, and one more for every 20 million pixels: the slower codecs
  // (deflate with its filters, JPEG 2000) and the copies around them decode
  // about 25 million pixels a second on one core, and the largest image the
  // pixel limit allows is to be read too.
  l.CpuMs = 1000 + pixels / 20000;
  // OpenJPEG runs its wavelet and colour transforms over every sample of a
  // flat image as of any other (some 25 ns a sample on one core, 70 on a
  // loaded machine): a small file is allowed a millisecond for every 10,000
  // samples of the largest image it may make (one a byte as held, 512 MB).
  // What a hostile one may cost beyond that transform is bounded by its
  // coding passes, which its data must back (formats/iej2000.cpp).
  if (j2k) l.CpuMs = std::max(l.CpuMs, 1000 + IELoadSmallFileImageBytes / 10000);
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

// The caller could not have the memory for an image the decoder sent.
constexpr char kNoMemoryWords[] = "there is not enough memory for its image";

std::string OutcomeWords(TIEDecoderOutcome o) {
  switch (o) {
    case iedoOverMemory: return "reading it needs more memory than a file of its size may have";
    case iedoOverTime: return "reading it takes longer than a file of its size may take";
    case iedoCrashed: return "its reader stopped on damaged data";
    case iedoStopped: return "its reader was stopped";
    case iedoCancelled: return "the reading was cancelled";
    case iedoUnavailable: return "no reader could be started";
    default: return "not an image, or a damaged one";
  }
}

// One image of a reply, as the caller reads it.
struct TInImage {
  std::unique_ptr<TIEBitmap> image = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>(nullptr);
  int32_t delay = 0;
  int32_t background = -1;
  bool frame = false;
  int32_t originalWidth = 0, originalHeight = 0;
  std::shared_ptr<const TIESourceSamples> source;
};

// Passes over `bytes` of the stream (a plane with no image to go into).
bool SkipStream(TIEDecoderStream& stream, uint64_t bytes) {
  std::vector<uint8_t> scrap(static_cast<size_t>(std::min<uint64_t>(bytes, uint64_t{1} << 20)));
  while (bytes > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, scrap.size()));
    if (!stream.Read(scrap.data(), n)) return false;
    bytes -= n;
  }
  return true;
}

// Whether `rows` rows of `row` bytes are there to be read: in the block
// (blockSize) or on the stream.
bool PlaneFits(int64_t row, int32_t rows, bool streamed, size_t blockSize, const TIEDecoderStream& stream) {
  if (row <= 0 || rows <= 0) return false;
  const uint64_t room = streamed ? stream.Left() : blockSize;
  return static_cast<uint64_t>(row) <= room / static_cast<uint64_t>(rows);
}

// The source samples section of one image (PutSource); false when it does
// not add up. Samples of another size than their record's, or of a format
// no reader keeps, are not samples of this image.
bool ReadSource(TIEReplyReader& r, size_t blockSize, TIEDecoderStream& stream, TInImage& in) {
  const uint32_t kind = r.U32();
  if (!r.Ok() || kind > 2) return false;
  if (kind == 0) return true;
  const uint32_t streamed = r.U32();
  if (!r.Ok() || streamed > 1) return false;
  int32_t head[5] = {};
  r.Raw(head, sizeof(head));
  const uint64_t digest = r.U64();
  int32_t jpegHead[3] = {};
  r.Raw(jpegHead, sizeof(jpegHead));
  uint8_t sampling[8] = {};
  r.Raw(sampling, sizeof(sampling));
  const int32_t w = head[2], h = head[3];
  if (!r.Ok() || w < 1 || h < 1 || head[0] != w || head[1] != h || digest == 0 || !IEPixelCountAllowed(w, h) ||
      (head[4] != ieCMYK && head[4] != ieCIELab) || (kind == 2 && head[4] != ieCMYK))
    return false;
  const TIEPixelFormat format = static_cast<TIEPixelFormat>(head[4]);
  const int64_t row = IEPackedRowBytes(w, format);
  if (!PlaneFits(row, h, streamed != 0, blockSize, stream) || row * h > IEMaxKeptSampleBytes) return false;
  const uint8_t* pixels = streamed ? nullptr : r.Take(static_cast<size_t>(row) * static_cast<size_t>(h));
  if (!r.Ok()) return false;
  auto samples = std::make_shared<TIEBitmap>();
  if (!samples->Allocate(w, h, format))  // the image stands without them
    return !streamed || SkipStream(stream, static_cast<uint64_t>(row) * static_cast<uint64_t>(h));
  if (streamed) {
    if (!IEReadPlaneRows(stream, *samples, static_cast<size_t>(row))) return false;
  } else {
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(samples->GetScanline(y), pixels + static_cast<size_t>(y) * static_cast<size_t>(row),
                  static_cast<size_t>(row));
  }
  std::shared_ptr<TIESourceSamples> source;
  if (kind == 2) {
    auto jpeg = std::make_shared<TIEJpegCMYKSource>();
    jpeg->Components = jpegHead[0];
    jpeg->AdjustOrientation = jpegHead[1] != 0;
    jpeg->Scale = static_cast<uint8_t>(std::clamp(jpegHead[2], 0, 255));
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 2; ++k) {
        const uint8_t v = sampling[2 * c + k];
        if (v < 1 || v > 4) return false;
        jpeg->Sampling[c][k] = v;
      }
    jpeg->Decoded = std::move(samples);
    source = std::move(jpeg);
  } else {
    auto kept = std::make_shared<TIEKeptSamples>();
    kept->Samples = std::move(samples);
    source = std::move(kept);
  }
  source->Width = w;
  source->Height = h;
  source->Digest = digest;
  in.source = std::move(source);
  return true;
}

// How the reading of one image of a reply ended.
enum TImageRead { irRead, irBad, irNoMemory };

TImageRead ReadImage(TIEReplyReader& r, size_t blockSize, TIEDecoderStream& stream, const TIEDecoderReplyBound& bound,
                     TInImage& in) {
  // The record: a record that does not add up is a reply that does not.
  const uint32_t recordBytes = r.U32();
  const uint8_t* record = r.Take(recordBytes);
  if (!r.Ok() || !IEReadRecord(record, recordBytes, *in.params)) return irBad;
  int32_t f[5] = {};
  if (!r.Raw(f, sizeof(f))) return irBad;
  in.delay = f[0];
  in.background = f[1];
  in.frame = f[2] != 0;
  in.originalWidth = std::max(f[3], 0);
  in.originalHeight = std::max(f[4], 0);
  // No larger than the request can make (a thumbnail's box, a header's
  // stand-in, the pixels asked for).
  switch (IEGetPlanes(r, *in.image, &stream, TIEPlanesBound{bound.Width, bound.Height, bound.Pixels, false})) {
    case ieplRead:
      break;
    case ieplNoMemory:
      return irNoMemory;
    case ieplBad:
      return irBad;
  }
  return ReadSource(r, blockSize, stream, in) ? irRead : irBad;
}

// The caller's one open of a file source, before anything else is done
// with it: off the GUI thread (every load here is), without ever waiting on
// what the name stands for. Anything but a regular file is refused at once
// with why, and so is an empty one (no image is in it). The decoder reads
// the file through this descriptor; the load's limits are sized from the
// size it had when opened.
struct TOpenedInput {
  int fd = -1;
  int64_t size = -1;
  std::string why;
  TOpenedInput() = default;
  TOpenedInput(const TOpenedInput&) = delete;
  TOpenedInput& operator=(const TOpenedInput&) = delete;
  ~TOpenedInput() { FileCloseDescriptor(fd); }
};

bool OpenInput(const TIEDecoderSource& s, TOpenedInput& in) {
  if (s.Bytes) {
    in.size = s.Size;
    return true;
  }
  TFileStatus status;
  in.fd = FileOpenUserFile(s.FileName, status, in.why);
  if (in.fd < 0) return false;
  in.size = status.Size;
  if (in.size == 0) {
    in.why = "the file is empty";
    return false;
  }
  return true;
}

enum TMode : uint32_t { kOneImage = 0, kAllImages = 1, kClipboard = 2, kParamsOnly = 3, kTypeOnly = 4 };

// The clipboard's image as a bitmap with its transparency as an alpha plane
// (none for an opaque one).
TIEClipboardRead ConvertClipboard(const TIEClipboardData& data, TIEBitmap& image, int64_t maxPixels,
                                  int64_t* width = nullptr, int64_t* height = nullptr) {
  TBitmap bitmap;
  std::vector<uint8_t> alpha;
  const TIEClipboardRead read = IEClipboardConvert(data, bitmap, maxPixels, &alpha, width, height);
  if (read != iecrRead) return read;
  image.CopyFromTBitmap(&bitmap);
  if (!alpha.empty()) {
    TIEBitmap* plane = image.GetAlphaChannel();
    const size_t w = static_cast<size_t>(image.Width());
    for (int32_t y = 0; y < image.Height(); ++y)
      std::memcpy(plane->GetScanline(y), alpha.data() + static_cast<size_t>(y) * w, w);
    plane->Full = false;
  }
  return read;
}

// How a decoder tells the caller the clipboard's image was too large: these
// words, then its size when known ("too large 16000 15000").
const char kTooLarge[] = "too large";
// Offered bytes that give no image: damaged, or their decoding ran out of
// the memory its limit allows (the toolkit's reader does not say which). The
// caller shows its own words for it.
const char kClipboardUnreadable[] = "not an image the toolkit can read";

// The outcome of one request as the caller reads it.
struct TDecoded {
  bool ran = false;  // the decoder answered (else `message` says why not)
  bool ok = false;
  std::string message;
  std::string refusal;
  std::vector<TInImage> images;
};

// A decoder's reply into d. The decoder has read outside input and may be
// anything by now: every count and size is checked against the block, and a
// reply that does not add up is a decoder that failed.
// Its large planes come on the decoder's stream, read into the images here.
// `bound`: what the request can make.
void ReadReply(const uint8_t* data, size_t size, TIEDecoderStream& stream, TDecoded& d,
               const TIEDecoderReplyBound& bound = {}) {
  TIEReplyReader r(data, size);
  const uint32_t version = r.U32();
  d.ok = r.U32() != 0;
  d.message = r.Str(4096);
  d.refusal = r.Str(4096);
  const uint32_t count = r.U32();
  if (!r.Ok() || version != kReplyVersion) {
    d.ok = false;
    d.message = OutcomeWords(iedoCrashed);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    TInImage in;
    const TImageRead read = ReadImage(r, size, stream, bound, in);
    if (read != irRead) {
      // Each ending in its own words: a cancel that reached the stream, an
      // image this process could not hold, a reply that does not add up (or
      // a decoder that ended before its stream did).
      d.ok = false;
      d.images.clear();
      d.message = stream.Cancelled()     ? OutcomeWords(iedoCancelled)
                  : read == irNoMemory ? std::string(kNoMemoryWords)
                                       : OutcomeWords(iedoCrashed);
      return;
    }
    d.images.push_back(std::move(in));
  }
  d.ran = true;
  if (!d.ok && d.message.empty()) d.message = OutcomeWords(iedoFailed);
}

TDecoded RunRequest(TMode mode, const TIEDecoderSource& source, const std::vector<std::string>& fields,
                    int32_t imageIndex, const std::atomic<bool>* cancel, const TIEFileImagesOptions* options = nullptr,
                    int64_t pixelLimit = -1, const std::function<void(int)>& progress = nullptr,
                    const std::function<bool(TDecoded& part)>& onPart = nullptr,
                    int32_t boxWidth = 0, int32_t boxHeight = 0) {
  TDecoded d;
  // The window's thread never waits on a decoder while it serves events:
  // each must end at once. A request made there is a caller's mistake,
  // refused before it is sent.
  if (IsServingWindowEvents()) {
    std::fprintf(stderr, "lumaris: a decoder request on the window's thread was refused\n");
    d.message = "it was asked for on the window's thread, which never waits for a reader";
    return d;
  }
  TOpenedInput input;
  if (!OpenInput(source, input)) {
    d.message = input.why;
    return d;
  }
  std::vector<uint8_t> requestBytes;
  TIEReplyWriter w(requestBytes);
  w.U32(kRequestVersion);
  w.U32(mode);
  w.Str(source.FileName);
  w.I64(source.Bytes ? source.Size : -1);
  if (source.Bytes) w.Raw(source.Bytes, static_cast<size_t>(source.Size));
  w.I32(source.FileType);
  w.I32(imageIndex);
  w.I64(pixelLimit > 0 ? pixelLimit : IEGetPixelLimit());
  w.U32(static_cast<uint32_t>(fields.size()));
  for (const std::string& f : fields) w.Str(f);
  const TIEFileImagesOptions none;
  const TIEFileImagesOptions& o = options ? *options : none;
  for (bool b : {o.NativePixelFormat, o.AutoAdjustDPI, o.FilteredAdjustDPI, o.EnableAdjustOrientation}) w.U32(b ? 1 : 0);
  w.I32(static_cast<int32_t>(o.Background));
  w.I32(boxWidth);
  w.I32(boxHeight);
  // The parts a request sends before its reply (a long file's frames), each
  // read as a reply is.
  // What each image can be: a thumbnail no larger than its box, a header's
  // record with its one-pixel stand-in, a clipboard image of the pixels
  // allowed.
  TIEDecoderReplyBound bound;
  if (mode == kParamsOnly || mode == kTypeOnly) bound = TIEDecoderReplyBound{1, 1, 1};
  if (mode == kOneImage && boxWidth > 0 && boxHeight > 0) bound = TIEDecoderReplyBound{boxWidth, boxHeight, 0};
  if (pixelLimit > 0) bound.Pixels = bound.Pixels > 0 ? std::min(bound.Pixels, pixelLimit) : pixelLimit;
  // A part that could not be read ends the request with why (the words
  // the request's own end would not have).
  std::string partEnding;
  std::function<bool(const uint8_t*, size_t, TIEDecoderStream&)> readPart;
  if (onPart)
    readPart = [&onPart, &partEnding, &bound](const uint8_t* data, size_t size, TIEDecoderStream& stream) {
      TDecoded part;
      ReadReply(data, size, stream, part, bound);
      if (!part.ran || !part.ok) {
        partEnding = part.message.empty() ? OutcomeWords(iedoCrashed) : part.message;
        return false;
      }
      return onPart(part);
    };
  TIEDecoderLimits limits = LimitsOf(input.size, source.FileType);
  // The decoder lowers these to the type it finds (LowerLimitsToType).
  limits.Narrows = source.FileType == ioUnknown && mode != kClipboard;
  TIEDecoderResult result =
      IERunInDecoder(requestBytes.data(), requestBytes.size(), limits, cancel, progress, readPart, input.fd);
  if (result.Outcome != iedoDone) {
    d.message = !partEnding.empty() ? partEnding : OutcomeWords(result.Outcome);
    return d;
  }
  ReadReply(result.Data(), result.Size(), result.Stream(), d, bound);
  // Every byte streamed belongs to an image the reply describes.
  if (d.ran && result.Stream().Left() > 0) {
    d = TDecoded();
    d.message = OutcomeWords(iedoCrashed);
  }
  return d;
}

}  // namespace

namespace {

// In a decoder: the type of a request's input by content when the caller
// knows none (found here, never in the caller), and the decoder's limits
// lowered to that type's (the caller's allowed for any type). A file's type
// is given back in `found` for the load (as LoadFromFileAuto finds it);
// bytes are found again by their load. False when this decoder cannot give
// the type's limits: the request is handed back, and the work ends at once.
bool LowerLimitsToType(const TIEDecoderSource& source, std::optional<TIEFileFormatId>* found = nullptr) {
  if (source.FileType != ioUnknown) return true;
  TIEFileFormatId type = ioUnknown;
  if (source.Bytes) {
    TIEMemStream probe(const_cast<void*>(source.Bytes), source.Size);
    type = FindStreamFormat(probe);
  } else {
    type = FindFileFormat(source.FileName, false);
  }
  if (!IEDecoderLowerLimits(LimitsOf(source.Size, type))) return false;
  if (found && !source.Bytes) *found = type;
  return true;
}

}  // namespace

bool IEDecoderServe(const uint8_t* request, size_t size, TIEDecoderReply& reply) {
  TIEReplyReader r(request, size);
  if (r.U32() != kRequestVersion) return false;
  const uint32_t mode = r.U32();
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
  TIEFileImagesOptions options;
  options.NativePixelFormat = r.U32() != 0;
  options.AutoAdjustDPI = r.U32() != 0;
  options.FilteredAdjustDPI = r.U32() != 0;
  options.EnableAdjustOrientation = r.U32() != 0;
  options.Background = static_cast<TColor>(r.I32());
  const int32_t boxWidth = r.I32(), boxHeight = r.I32();
  if (!r.Ok()) return false;
  TReadThrough through;
  if (byteCount >= 0) {
    source.Bytes = bytes;
    source.Size = byteCount;
  } else if (!through.Begin(source)) {
    return false;
  }
  IESetPixelLimit(pixelLimit);
  // What a reply streams is read from the images it came from: the reply
  // keeps them until the caller has read it.
  if (mode == kClipboard) {
    auto held = std::make_shared<TIEBitmap>();
    TIEBitmap& image = *held;
    reply.Keep(held);
    int64_t width = 0, height = 0;
    const TIEClipboardRead read = ConvertClipboard(
        IEClipboardDataFromBytes(source.Bytes, static_cast<size_t>(source.Size)), image, pixelLimit, &width, &height);
    if (read != iecrRead)
      return WriteReply(reply, false,
                        read == iecrTooLarge ? std::string(kTooLarge) + " " + std::to_string(width) + " " +
                                                   std::to_string(height)
                                             : kClipboardUnreadable,
                        {});
    return WriteReply(reply, true, std::string(), {TOutImage{&image}}) ||
           WriteReply(reply, false, OutcomeWords(iedoOverMemory), {});
  }
  if (mode == kAllImages) {
    // The palette's own read of a file, its progress told to the caller and
    // its images sent as they are read, a batch a part: the decoder holds a
    // batch at a time, and each part has the request's limits anew.
    options.Progress = [](int percent) { IEDecoderReportProgress(percent); };
    options.OnImages = [](std::vector<std::unique_ptr<TIEFileImage>>& batch, bool) {
      TIEDecoderReply part;
      return WriteReply(part, true, std::string(), OutImagesOf(batch)) && IEDecoderSendPart(part);
    };
    if (!LowerLimitsToType(source)) return false;
    auto held = std::make_shared<TIEFileImages>(IEReadFileImages(source.FileName, options));
    TIEFileImages& images = *held;
    reply.Keep(held);
    return WriteReply(reply, !images.Aborting, images.Error, OutImagesOf(images.Images), images.BudgetRefusal) ||
           WriteReply(reply, false, OutcomeWords(iedoOverMemory), {});
  }
  auto held = std::make_shared<TVizidAdIO>();
  TVizidAdIO& io = *held;
  reply.Keep(held);
  std::string error, thrown;
  if (!IESetParamsFields(io.Params(), fields, error)) return WriteReply(reply, false, error, {});
  if (mode == kTypeOnly) {
    // The type by content alone, in a record with a one-pixel stand-in.
    std::optional<TIEFileFormatId> type;
    if (!LowerLimitsToType(source, &type)) return false;
    io.Params().FileType = type.value_or(ioUnknown);
    TIEBitmap stand;
    stand.Allocate(1, 1, ie24RGB);
    return WriteReply(reply, true, std::string(), {TOutImage{&stand, &io.Params()}});
  }
  if (mode == kParamsOnly) {
    // The header's record alone; it travels with a one-pixel stand-in image.
    if (!LowerLimitsToType(source)) return false;
    if (!ReadParamsInProcess(io, source, imageIndex, thrown))
      return WriteReply(reply, false, FailureOf(io, thrown), {});
    TIEBitmap stand;
    stand.Allocate(1, 1, ie24RGB);
    return WriteReply(reply, true, std::string(), {TOutImage{&stand, &io.Params()}}) ||
           WriteReply(reply, false, OutcomeWords(iedoOverMemory), {});
  }
  std::optional<TIEFileFormatId> found;
  bool lowered = true;
  try {
    lowered = LowerLimitsToType(source, &found);
    if (lowered) LoadAsInProcess(io, source, imageIndex, found);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "Unknown error";
  }
  if (!lowered) return false;
  const bool ok = thrown.empty() && !io.Aborting() && !io.IEBitmap()->IsEmpty();
  if (!ok) return WriteReply(reply, false, FailureOf(io, thrown), {});
  if (!FitInto(*io.IEBitmap(), boxWidth, boxHeight))
    return WriteReply(reply, false, OutcomeWords(iedoOverMemory), {});
  io.Params().Width = io.IEBitmap()->Width();
  io.Params().Height = io.IEBitmap()->Height();
  // The images may be had where their copy for the caller cannot.
  TOutImage o{io.IEBitmap(), &io.Params()};
  o.source = io.Params().SourceSamples.get();
  return WriteReply(reply, true, std::string(), {o}) || WriteReply(reply, false, OutcomeWords(iedoOverMemory), {});
}

namespace {

// A load's record into the caller's, with the frame fields a record's copy
// leaves (they describe the open media file).
void TakeRecord(TIOParamsVals& params, const TIOParamsVals& got) {
  params.Assign(got);
  params.Media_FrameDelay = got.Media_FrameDelay;
  params.Media_FrameCount = got.Media_FrameCount;
}

// Whether a load in process may go on with the source: a file that is not
// a regular one, or an empty one, is refused as a decoder's load refuses it
// (why in `message`).
bool InProcessSourceFits(const TIEDecoderSource& source, std::string& message) {
  TOpenedInput input;
  if (OpenInput(source, input)) return true;
  message = input.why;
  return false;
}

// The one image of a decoder's reply and its record (the name is the
// caller's own); null with why in `message` for a reply without it.
TInImage* TakeOnlyImage(TDecoded& d, const TIEDecoderSource& source, TIOParamsVals& params, std::string& message) {
  if (!d.ok || d.images.size() != 1) {
    message = d.ok ? OutcomeWords(iedoCrashed) : d.message;
    return nullptr;
  }
  TIOParamsVals& got = *d.images[0].params;
  if (!source.Bytes) got.FileName = source.FileName;
  TakeRecord(params, got);
  return &d.images[0];
}

}  // namespace

bool IELoadInDecoder(const TIEDecoderSource& source, const std::vector<std::string>& fields, int32_t imageIndex,
                     TIEBitmap& bitmap, TIOParamsVals& params, std::string& message,
                     const std::atomic<bool>* cancel) {
  return IELoadFittedInDecoder(source, fields, imageIndex, 0, 0, bitmap, params, message, cancel);
}

bool IELoadFittedInDecoder(const TIEDecoderSource& source, const std::vector<std::string>& fields,
                           int32_t imageIndex, int32_t boxWidth, int32_t boxHeight, TIEBitmap& bitmap,
                           TIOParamsVals& params, std::string& message, const std::atomic<bool>* cancel) {
  message.clear();
  TVizidAdIO io;
  std::string error;
  if (!IESetParamsFields(io.Params(), fields, error)) {
    message = error;
    return false;
  }
  if (!IEDecoderProcessesAvailable()) {
    // In process, as the I/O component loads, once the file is known to be
    // one.
    if (!InProcessSourceFits(source, message)) return false;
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
    if (!FitInto(*io.IEBitmap(), boxWidth, boxHeight)) {
      message = OutcomeWords(iedoOverMemory);
      return false;
    }
    io.Params().Width = io.IEBitmap()->Width();
    io.Params().Height = io.IEBitmap()->Height();
    io.IEBitmap()->MoveImageTo(&bitmap);
    TakeRecord(params, io.Params());
    return true;
  }
  TDecoded d = RunRequest(kOneImage, source, fields, imageIndex, cancel, nullptr, -1, nullptr, nullptr, boxWidth, boxHeight);
  // The record as the decoder's load left it.
  TInImage* in = TakeOnlyImage(d, source, params, message);
  if (!in) return false;
  params.SourceSamples = std::move(in->source);
  in->image->MoveImageTo(&bitmap);
  return true;
}

bool IEReadParamsInDecoder(const TIEDecoderSource& source, const std::vector<std::string>& fields,
                           int32_t imageIndex, TIOParamsVals& params, std::string& message,
                           const std::atomic<bool>* cancel) {
  message.clear();
  TVizidAdIO io;
  if (!IESetParamsFields(io.Params(), fields, message)) return false;
  if (!IEDecoderProcessesAvailable()) {
    if (!InProcessSourceFits(source, message)) return false;
    std::string thrown;
    if (!ReadParamsInProcess(io, source, imageIndex, thrown)) {
      message = FailureOf(io, thrown);
      if (message.empty()) message = OutcomeWords(iedoFailed);
      return false;
    }
    TakeRecord(params, io.Params());
    return true;
  }
  TDecoded d = RunRequest(kParamsOnly, source, fields, imageIndex, cancel);
  return TakeOnlyImage(d, source, params, message) != nullptr;
}

bool IEFindFileTypeInDecoder(const TIEDecoderSource& source, TIEFileFormatId& type, std::string& message) {
  message.clear();
  type = ioUnknown;
  if (!IEDecoderProcessesAvailable()) {
    if (!InProcessSourceFits(source, message)) return false;
    if (source.Bytes) {
      TIEMemStream probe(const_cast<void*>(source.Bytes), source.Size);
      type = FindStreamFormat(probe);
    } else {
      type = FindFileFormat(source.FileName, false);
    }
    return true;
  }
  TDecoded d = RunRequest(kTypeOnly, source, {}, 0, nullptr);
  TIOParamsVals params;
  if (!TakeOnlyImage(d, source, params, message)) return false;
  type = params.FileType;
  return true;
}

TIEFileImages IEReadFileImagesInDecoder(const std::string& path, const TIEFileImagesOptions& options) {
  TIEDecoderSource source;
  source.FileName = path;
  if (!IEDecoderProcessesAvailable()) {
    TIEFileImages refused;
    if (InProcessSourceFits(source, refused.Error)) return IEReadFileImages(path, options);
    refused.Aborting = true;
    return refused;
  }
  TIEFileImages images;
  // The decoder's images as the palette takes them: handed on as the parts
  // arrive when the caller takes them so (each part once the next, or the
  // reply, has come: the last one is known then), else kept for the result.
  std::vector<std::unique_ptr<TIEFileImage>> held;
  auto handOn = [&options, &images, &held](bool last) {
    if (held.empty()) return true;
    std::vector<std::unique_ptr<TIEFileImage>> batch = std::move(held);
    held.clear();
    if (options.OnImages) return options.OnImages(batch, last);
    for (auto& image : batch) images.Images.push_back(std::move(image));
    return true;
  };
  auto take = [&path, &held, &handOn](TDecoded& d) {
    if (d.images.empty()) return true;
    if (!handOn(false)) return false;
    for (TInImage& in : d.images) {
      auto image = std::make_unique<TIEFileImage>();
      in.image->MoveImageTo(&image->Image);
      image->Params = std::move(in.params);
      image->Params->FileName = path;
      image->Params->SourceSamples = std::move(in.source);
      image->DelayTime = in.delay;
      image->Background = static_cast<TColor>(in.background);
      image->Frame = in.frame;
      image->OriginalWidth = in.originalWidth;
      image->OriginalHeight = in.originalHeight;
      held.push_back(std::move(image));
    }
    d.images.clear();
    return true;
  };
  TDecoded d = RunRequest(kAllImages, source, {}, 0, options.Cancel, &options, -1, options.Progress, take);
  // The reply's own images, then the last batch: also of a read that
  // failed or was cancelled (what arrived stays).
  const bool taken = take(d) && handOn(true);
  images.Aborting = !d.ok || !taken;
  // A decoder that did not answer says why; the read's own failure without a
  // reason leaves the caller to find one.
  images.Error = d.message == OutcomeWords(iedoFailed) ? std::string() : d.message;
  images.BudgetRefusal = d.refusal;
  return images;
}

TIEClipboardRead IEClipboardConvertInDecoder(const TIEClipboardData& data, TIEBitmap& image, int64_t maxPixels,
                                             std::string& message, int64_t* width, int64_t* height) {
  message.clear();
  TIEClipboardFetched fetched = iecfRead;
  const std::vector<uint8_t> bytes = IEClipboardEncodedBytes(data, &fetched);
  switch (fetched) {
    case iecfRead: break;
    case iecfNone: return iecrNone;
    case iecfTooLarge:
      if (width) *width = 0;
      if (height) *height = 0;
      return iecrTooLarge;
    case iecfTimedOut: message = "the program that offers it did not send it in time"; return iecrUnreadable;
    case iecfNotSent: message = "the program that offers it did not send it"; return iecrUnreadable;
  }
  if (bytes.empty() || !IEDecoderProcessesAvailable()) return ConvertClipboard(data, image, maxPixels, width, height);
  TIEDecoderSource source;
  source.Bytes = bytes.data();
  source.Size = static_cast<int64_t>(bytes.size());
  TDecoded d = RunRequest(kClipboard, source, {}, 0, nullptr, nullptr, std::max<int64_t>(maxPixels, 1));
  if (!d.ok) {
    if (d.message.rfind(kTooLarge, 0) == 0) {
      long long w = 0, h = 0;
      if (std::sscanf(d.message.c_str() + sizeof(kTooLarge) - 1, "%lld %lld", &w, &h) == 2) {
        if (width) *width = w;
        if (height) *height = h;
      }
      return iecrTooLarge;
    }
    if (d.message != kClipboardUnreadable) message = d.message;
    return iecrUnreadable;
  }
  if (d.images.size() != 1) {
    message = OutcomeWords(iedoCrashed);
    return iecrUnreadable;
  }
  d.images[0].image->MoveImageTo(&image);
  return iecrRead;
}

int IEReadDecoderReply(const uint8_t* data, size_t size, const TIEDecoderReplyBound& bound) {
  TDecoded d;
  TIEDecoderStream none;
  ReadReply(data, size, none, d, bound);
  return d.ran ? static_cast<int>(d.images.size()) : -1;
}
