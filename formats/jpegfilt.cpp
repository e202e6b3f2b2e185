// JPEG reader over libjpeg (libjpeg-turbo, API 62): error manager, stream
// source manager, output colour space and pixel format, scaling on load, row
// transfer with progress, and the metadata kept in the saved markers.
#include "formats/jpegfilt.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedicomtags.h"
#include "core/ieicc.h"
#include "core/iemarkers.h"
#include "core/zodizevi.h"
#include "formats/jpegerr.h"
#include "io/iecmyk.h"
#include "io/ieparams.h"

namespace {

constexpr int kSOISearchWindow = 150;   // positions tested by FindJpegSOI with search
constexpr size_t kSrcBufferSize = 65536;
constexpr int kMaxScans = 500;          // a progressive file stops after this many scans
constexpr long kMaxMemory = 1L << 30;   // libjpeg's own working memory cap

// Source manager reading a TStream through one 64 KiB buffer. At the end of
// the data it hands the library a fake end-of-image marker, so a truncated
// file decodes as far as it goes (the library fills the rest and warns).
struct TJpegStreamSrc {
  jpeg_source_mgr pub;
  TStream* stream;
  bool startOfFile;
  JOCTET buffer[kSrcBufferSize];
};

void SrcInit(j_decompress_ptr cinfo) { reinterpret_cast<TJpegStreamSrc*>(cinfo->src)->startOfFile = true; }

boolean SrcFill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TJpegStreamSrc*>(cinfo->src);
  int64_t got = 0;
  try {
    got = src->stream->Read(src->buffer, kSrcBufferSize);
  } catch (...) {
    got = 0;  // a failing stream counts as its end
  }
  if (got < 1) {
    if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<size_t>(got);
  src->startOfFile = false;
  return TRUE;
}

void SrcSkip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<TJpegStreamSrc*>(cinfo->src);
  if (count <= 0) return;
  while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
    count -= static_cast<long>(src->pub.bytes_in_buffer);
    SrcFill(cinfo);
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

void SrcTerm(j_decompress_ptr) {}

void AimSource(TJpegStreamSrc& src, j_decompress_ptr cinfo, TStream* stream) {
  src.pub.init_source = SrcInit;
  src.pub.fill_input_buffer = SrcFill;
  src.pub.skip_input_data = SrcSkip;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = SrcTerm;
  src.pub.next_input_byte = nullptr;
  src.pub.bytes_in_buffer = 0;
  src.stream = stream;
  src.startOfFile = true;
  cinfo->src = &src.pub;
}

// Stops a progressive file with an absurd number of scans (a cheap way for a
// small damaged file to take minutes), as djpeg -maxscans does.
void JpegProgressMonitor(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (cinfo->is_decompressor && d->input_scan_number > kMaxScans) ERREXIT(cinfo, JERR_NOT_COMPILED);
}

// Every libjpeg call goes through one of these guards: the only frames that
// longjmp crosses are the library's and this function's, none of which owns
// a destructor. Each returns false when the library raised an error.
bool GuardCreate(j_decompress_ptr cinfo, TJpegErrorMgr& err) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(cinfo);
  return true;
}

bool GuardReadHeader(j_decompress_ptr cinfo, TJpegErrorMgr& err, bool requireImage, int* result) {
  if (setjmp(err.jump)) return false;
  *result = jpeg_read_header(cinfo, requireImage ? TRUE : FALSE);
  return true;
}

bool GuardSaveMarkers(j_decompress_ptr cinfo, TJpegErrorMgr& err) {
  if (setjmp(err.jump)) return false;
  jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; m++) jpeg_save_markers(cinfo, JPEG_APP0 + m, 0xFFFF);
  return true;
}

bool GuardStart(j_decompress_ptr cinfo, TJpegErrorMgr& err) {
  if (setjmp(err.jump)) return false;
  jpeg_start_decompress(cinfo);
  return true;
}

bool GuardReadRow(j_decompress_ptr cinfo, TJpegErrorMgr& err, JSAMPROW row, JDIMENSION* got) {
  if (setjmp(err.jump)) return false;
  JSAMPROW rows[1] = {row};
  *got = jpeg_read_scanlines(cinfo, rows, 1);
  return true;
}

bool GuardFinish(j_decompress_ptr cinfo, TJpegErrorMgr& err, bool complete) {
  if (setjmp(err.jump)) return false;
  if (complete)
    jpeg_finish_decompress(cinfo);
  else
    jpeg_abort_decompress(cinfo);
  return true;
}

// Joins the ICC_PROFILE chunks of the saved APP2 markers in sequence order.
// A chunk shorter than the 14-byte header plus payload, with number 0, above
// the announced count, or repeating a number already seen, is skipped.
std::vector<uint8_t> CollectICC(j_decompress_ptr cinfo) {
  std::map<int, std::vector<uint8_t>> chunks;
  static const char kTag[] = "ICC_PROFILE";  // compared with its terminating zero
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 2 || m->data_length < 14) continue;
    if (std::memcmp(m->data, kTag, 12) != 0) continue;
    const int seq = m->data[12], count = m->data[13];
    if (seq == 0 || seq > count || chunks.count(seq)) continue;
    chunks[seq].assign(m->data + 14, m->data + m->data_length);
  }
  std::vector<uint8_t> all;
  for (auto& [seq, data] : chunks) all.insert(all.end(), data.begin(), data.end());
  return all;
}

int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

int64_t FindJpegSOI(TStream& Stream, bool Search) {
  int64_t start = 0;
  uint8_t buf[kSOISearchWindow + 2];
  int64_t got = 0;
  try {
    start = Stream.Position();
    got = Stream.Read(buf, Search ? sizeof(buf) : 3);
    Stream.Seek(start, soBeginning);
  } catch (...) {
    try {
      Stream.Seek(start, soBeginning);
    } catch (...) {
    }
    return -1;
  }
  const int64_t positions = Search ? kSOISearchWindow : 1;
  for (int64_t i = 0; i < positions && i + 3 <= got; i++)
    if (buf[i] == 0xFF && buf[i + 1] == 0xD8 && buf[i + 2] == 0xFF) return Search ? start + i : 0;
  return -1;
}

namespace {

// The decoder's state for one call; plain data only, freed by Release.
struct TJpegDecode {
  jpeg_decompress_struct cinfo;
  TJpegErrorMgr err;
  jpeg_progress_mgr monitor;
  TJpegStreamSrc* src = nullptr;
  bool created = false;
};

}  // namespace

int LoadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap* Bitmap, TIOParamsVals& Params,
                   TIOProgressRecord& Progress, bool ParamsOnly, bool KeepYCbCr, bool ReadMetadata,
                   bool InvertCMYK, bool DropAppliedICCMarkers, bool ReadICC, int MaxLines,
                   bool NativePixelFormat) {
  // A private flag catches the library's errors even when the caller gave
  // none; it is copied to the caller's flag.
  std::atomic<bool> failed{false};
  TIOProgressRecord local;
  local.Aborting = &failed;

  const int64_t soi = FindJpegSOI(Stream, true);
  if (soi < 0) {
    Progress.Abort();
    return 0;
  }
  try {
    Stream.Seek(soi, soBeginning);
  } catch (...) {
    Progress.Abort();
    return 0;
  }

  auto d = std::make_unique<TJpegDecode>();
  auto src = std::make_unique<TJpegStreamSrc>();
  j_decompress_ptr cinfo = &d->cinfo;
  std::memset(cinfo, 0, sizeof(*cinfo));
  InitJpegErrorMgr(d->err, &local);
  cinfo->err = &d->err.pub;

  int rowsRead = 0;
  bool started = false;
  std::vector<uint8_t> work;

  do {
    if (!GuardCreate(cinfo, d->err)) break;
    d->created = true;
    cinfo->mem->max_memory_to_use = kMaxMemory;
    d->monitor.progress_monitor = JpegProgressMonitor;
    cinfo->progress = &d->monitor;

    int hdr = 0;
    if (TablesStream && TablesStream != &Stream) {
      AimSource(*src, cinfo, TablesStream);
      if (!GuardReadHeader(cinfo, d->err, false, &hdr)) break;
    }
    AimSource(*src, cinfo, &Stream);
    if (!GuardSaveMarkers(cinfo, d->err)) break;
    if (!GuardReadHeader(cinfo, d->err, true, &hdr) || hdr != JPEG_HEADER_OK) {
      local.Abort();
      break;
    }
    if (Progress.IsAborting()) break;

    Params.SetImageCount(1);
    Params.BitsPerSample = 8;
    const J_COLOR_SPACE fileCS = cinfo->jpeg_color_space;
    switch (fileCS) {
      case JCS_GRAYSCALE:
        Params.JPEG_ColorSpace = 1;
        Params.SamplesPerPixel = 1;
        cinfo->out_color_space = JCS_GRAYSCALE;
        break;
      case JCS_RGB:
        Params.JPEG_ColorSpace = 0;
        Params.SamplesPerPixel = 3;
        cinfo->out_color_space = JCS_EXT_BGR;  // libjpeg-turbo delivers rows in bitmap order
        break;
      case JCS_YCbCr:
        Params.JPEG_ColorSpace = 2;
        Params.SamplesPerPixel = 3;
        cinfo->out_color_space = KeepYCbCr ? JCS_YCbCr : JCS_EXT_BGR;
        break;
      case JCS_CMYK:
        Params.JPEG_ColorSpace = 3;
        Params.SamplesPerPixel = 4;
        cinfo->out_color_space = JCS_CMYK;
        break;
      case JCS_YCCK:
        Params.JPEG_ColorSpace = 4;
        Params.SamplesPerPixel = 4;
        cinfo->out_color_space = JCS_CMYK;
        break;
      default:
        // A colour space the bitmap cannot hold: refuse instead of
        // returning nothing as if it were fine.
        local.Abort();
        break;
    }
    if (local.IsAborting()) break;
    if (Params.JPEG_DCTMethod == 0)
      cinfo->dct_method = JDCT_ISLOW;
    else if (Params.JPEG_DCTMethod == 1)
      cinfo->dct_method = JDCT_IFAST;
    else if (Params.JPEG_DCTMethod == 2)
      cinfo->dct_method = JDCT_FLOAT;

    if (cinfo->saw_JFIF_marker) {
      if (cinfo->density_unit == 0 || cinfo->density_unit == 1) {
        Params.SetDpiX(cinfo->X_density);
        Params.SetDpiY(cinfo->Y_density);
      } else if (cinfo->density_unit == 2) {
        Params.SetDpiX(RoundHalfEven(cinfo->X_density * 2.54));
        Params.SetDpiY(RoundHalfEven(cinfo->Y_density * 2.54));
      }
    }
    Params.FreeColorMap();
    Params.JPEG_Progressive = cinfo->progressive_mode != 0;
    Params.OriginalWidth = static_cast<int32_t>(cinfo->image_width);
    Params.OriginalHeight = static_cast<int32_t>(cinfo->image_height);

    if (ReadICC) {
      std::vector<uint8_t> icc = CollectICC(cinfo);
      // The record makes no profile container on demand yet; load only into one it has.
      TIEICC* profile = Params.GetInputICCProfile();
      if (!icc.empty() && profile) profile->LoadFromBuffer(icc.data(), static_cast<int64_t>(icc.size()));
    }

    int denom = 1;
    switch (Params.JPEG_Scale) {
      case 1: denom = 1; break;
      case 2: denom = 2; break;
      case 3: denom = 4; break;
      case 4: denom = 8; break;
      case 0:
        if (Params.Width > 0 && Params.Height > 0) {
          for (int n = 3; n >= 0; n--)
            if (static_cast<int64_t>(cinfo->image_width >> n) >= Params.Width &&
                static_cast<int64_t>(cinfo->image_height >> n) >= Params.Height) {
              denom = 1 << n;
              break;
            }
        }
        break;
      default: break;
    }
    cinfo->scale_num = 1;
    cinfo->scale_denom = static_cast<unsigned>(denom);
    Params.JPEG_ScaleUsed = denom;

    if (ParamsOnly || !Bitmap) {
      Params.Width = static_cast<int32_t>(cinfo->image_width);
      Params.Height = static_cast<int32_t>(cinfo->image_height);
      break;
    }

    // The output size is known before any pixel memory is taken.
    jpeg_calc_output_dimensions(cinfo);
    const int32_t ow = static_cast<int32_t>(cinfo->output_width);
    const int32_t oh = static_cast<int32_t>(cinfo->output_height);
    if (!IEPixelCountAllowed(ow, oh)) {
      local.Abort();
      break;
    }
    if (!GuardStart(cinfo, d->err)) break;
    started = true;
    if (Progress.IsAborting()) break;
    Params.Width = ow;
    Params.Height = oh;
    work.assign(static_cast<size_t>(ow) * 4, 0);

    const J_COLOR_SPACE outCS = cinfo->out_color_space;
    TIEPixelFormat pf = ie24RGB;
    if (NativePixelFormat) {
      if (outCS == JCS_GRAYSCALE) pf = ie8g;
      else if (outCS == JCS_CMYK) pf = ieCMYK;
    }
    if (!Bitmap->Allocate(ow, oh, pf)) {
      local.Abort();
      break;
    }
    if (MaxLines < 0) MaxLines = Bitmap->Height();
    Progress.SetUnits(oh);

    const TIEConvertColorFunction convert = IEConvertColorFunction.load();
    while (static_cast<int32_t>(cinfo->output_scanline) < oh && rowsRead < MaxLines) {
      const int32_t y = static_cast<int32_t>(cinfo->output_scanline);
      uint8_t* dst = Bitmap->GetScanline(y);
      JDIMENSION got = 0;
      const bool direct = (outCS == JCS_GRAYSCALE && pf == ie8g) || (outCS == JCS_CMYK && pf == ieCMYK) ||
                          outCS == JCS_EXT_BGR || outCS == JCS_YCbCr;
      if (!GuardReadRow(cinfo, d->err, direct ? dst : work.data(), &got)) break;
      if (got == 0) break;
      if (!direct) {
        if (outCS == JCS_GRAYSCALE) {
          for (int32_t x = 0; x < ow; x++) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = work[x];
        } else {  // CMYK rows become blue, green, red through the conversion routine
          if (InvertCMYK)
            for (auto& b : work) b = static_cast<uint8_t>(~b);
          (convert ? convert : IEDefaultConvertColor)(work.data(), 2, dst, &Params, ow, 1);
        }
      }
      rowsRead++;
      Progress.AddRows(1);
      if (Progress.IsAborting()) break;
    }
    if (rowsRead < MaxLines) local.Abort();
  } while (false);

  // End, on every path: markers, finish or abort, destroy.
  if (d->created) {
    Params.JPEG_Markers.Clear();
    bool firstAPP0 = true;
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
      if (m->marker == JPEG_APP0 && firstAPP0) {
        firstAPP0 = false;
        continue;
      }
      Params.JPEG_Markers.AddMarker(m->marker, m->data, m->data_length);
    }
    if (DropAppliedICCMarkers && UseICCInColorConversion.load() && Params.InputICCProfile() &&
        Params.InputICCProfile()->IsTransformReady()) {
      Params.InputICCProfile()->FreeTransform();
      for (int i = Params.JPEG_Markers.Count() - 1; i >= 0; i--)
        if (Params.JPEG_Markers.MarkerType(i) == JPEG_APP0 + 2) Params.JPEG_Markers.DeleteMarker(i);
    }
    if (started) {
      d->err.progress = nullptr;  // errors while finishing are ignored
      const bool complete = !local.IsAborting() && cinfo->output_scanline >= cinfo->output_height;
      GuardFinish(cinfo, d->err, complete);
    }
    jpeg_destroy_decompress(cinfo);
  }
  if (local.IsAborting()) Progress.Abort();

  if (ReadMetadata) {
    const int n = Params.JPEG_Markers.Count();
    for (int i = 0; i < n; i++)
      if (Params.JPEG_Markers.MarkerType(i) == JPEG_APP0 + 13 &&
          Params.IPTC_Info.LoadFromStandardBuffer(Params.JPEG_Markers.MarkerData(i),
                                                  Params.JPEG_Markers.MarkerLength(i)))
        break;
    for (int i = 0; i < n; i++)
      if (Params.JPEG_Markers.MarkerType(i) == JPEG_APP0 + 1 &&
          IEFindXMPPacket(Params.JPEG_Markers.MarkerData(i), Params.JPEG_Markers.MarkerLength(i)) &&
          IELoadXMPFromBuffer(Params.JPEG_Markers.MarkerData(i), Params.JPEG_Markers.MarkerLength(i),
                              Params.XMP_Info))
        break;
  }
  return rowsRead;
}
