// JPEG writer over libjpeg (libjpeg-turbo, API 62): stream destination
// manager, colour space and sampling from the parameter record, the record's
// markers written back, rows with progress. Library errors come back through
// the shared error manager's guard, so everything is freed before the
// exception leaves.
#include "formats/jpegfilt_write.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemarkers.h"
#include "core/iestreams.h"
#include "core/ieview.h"
#include "formats/jpegerr.h"
#include "core/iecmyk.h"
#include "core/ieparams.h"

namespace {

constexpr size_t kDestBufferSize = 65536;
constexpr uint8_t kAPP14 = 0xEE;  // Adobe: libjpeg writes its own when the colour space needs one

// Destination manager writing to a TStream through one 64 KiB buffer. A short
// or failed write sets the abort flag; after it nothing more is written.
struct TJpegStreamDest {
  jpeg_destination_mgr pub;
  TStream* stream;
  TIOProgressRecord* progress;
  bool failed;
  JOCTET buffer[kDestBufferSize];
};

void DestWrite(TJpegStreamDest& d, size_t count) {
  if (d.failed || count == 0) return;
  std::atomic<bool> shortWrite{false};
  IESafeStreamWrite(*d.stream, &shortWrite, d.buffer, static_cast<int64_t>(count));
  if (shortWrite.load()) {
    d.failed = true;
    d.progress->Abort();
  }
}

void DestInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegStreamDest*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kDestBufferSize;
}

boolean DestEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegStreamDest*>(cinfo->dest);
  DestWrite(*d, kDestBufferSize);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kDestBufferSize;
  return TRUE;
}

void DestTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegStreamDest*>(cinfo->dest);
  DestWrite(*d, kDestBufferSize - d->pub.free_in_buffer);
}

// The compressor and everything the library points into; destroyed however
// the call ends (longjmp never crosses the frame that owns it).
struct TJpegEncode {
  jpeg_compress_struct cinfo;
  TJpegErrorMgr err;
  TJpegStreamDest dest;
  bool created = false;
  ~TJpegEncode() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

// The JFIF marker is the library's to write, like the Adobe one: a copy from
// the list would be a second one, or would make readers decode an RGB or YCCK
// file as YCbCr.
bool IsJfifMarker(const TIEMarkerList& markers, int i) {
  return markers.MarkerType(i) == 0xE0 && markers.MarkerLength(i) >= 5 &&
         std::memcmp(markers.MarkerData(i), "JFIF", 5) == 0;
}

// How rows reach the library.
enum class TFeed { BGR, Gray, CMYK, CMYKFromBGR };

int32_t DensityOf(int32_t dpi, int32_t fallback) {
  if (dpi <= 0) dpi = fallback;
  return std::clamp(dpi, 1, 65535);  // a 16-bit field
}

}  // namespace

std::string IEJpegMessageText(int code) {
  jpeg_error_mgr table;
  jpeg_std_error(&table);
  if (code < 0 || code > table.last_jpeg_message || !table.jpeg_message_table[code]) return "Corrupted";
  const char* s = table.jpeg_message_table[code];
  std::string out;
  for (size_t i = 0; s[i]; i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '%') {
      out += '%';
      i++;
      continue;
    }
    // A printf conversion: flags, width, precision and length, then the letter.
    size_t j = i + 1;
    while (s[j] && std::strchr("-+ #0123456789.lhzjt", s[j])) j++;
    if (s[j]) i = j;
    else i = j - 1;
    out += '?';
  }
  return out;
}

void SaveJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  SaveJpegStream(Stream, Bitmap, Params, Progress, iejcNoInkIs255);
}

namespace {

// SaveJpegStream with the sampling factors of a source's components for a
// CMYK or YCCK file (Sampling may be null).
void SaveJpeg(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
              TIEJpegCMYKRows CMYKRows, const TIEJpegCMYKSource* Sampling);

}  // namespace

void SaveJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEJpegCMYKRows CMYKRows) {
  SaveJpeg(Stream, Bitmap, Params, Progress, CMYKRows, nullptr);
}

std::shared_ptr<const TIEJpegCMYKSource> IEJpegMakeCMYKSource(std::vector<uint8_t> Bytes, TIEBitmap& Bitmap,
                                                              const TIOParamsVals& Params) {
  if (Bitmap.PixelFormat() != ie24RGB || Bitmap.IsEmpty()) return nullptr;
  // The first frame header after the start of image: marker segments only
  // (the frame header precedes the entropy-coded data).
  const size_t n = Bytes.size();
  if (n < 4 || Bytes[0] != 0xFF || Bytes[1] != 0xD8) return nullptr;
  size_t p = 2;
  while (p + 4 <= n) {
    if (Bytes[p] != 0xFF) return nullptr;
    const uint8_t m = Bytes[p + 1];
    if (m == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    const size_t len = size_t(Bytes[p + 2]) << 8 | Bytes[p + 3];
    if (len < 2 || p + 2 + len > n) return nullptr;
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      if (len < 8) return nullptr;
      const size_t nf = Bytes[p + 9];
      if (nf != 4 || len < 8 + 3 * nf) return nullptr;
      auto out = std::make_shared<TIEJpegCMYKSource>();
      out->Components = 4;
      for (size_t c = 0; c < 4; ++c) {
        const uint8_t hv = Bytes[p + 11 + 3 * c];
        out->Sampling[c][0] = uint8_t(hv >> 4);
        out->Sampling[c][1] = uint8_t(hv & 15);
        if (out->Sampling[c][0] < 1 || out->Sampling[c][0] > 4 || out->Sampling[c][1] < 1 ||
            out->Sampling[c][1] > 4)
          return nullptr;
      }
      out->Width = Bitmap.Width();
      out->Height = Bitmap.Height();
      out->AdjustOrientation = Params.JPEG_EnableAdjustOrientation;
      out->Scale = Params.JPEG_Scale;
      {
        TIEAccessModeScope mode(&Bitmap, iemRead);
        out->Digest = IEImageDigest(&Bitmap, false);
      }
      out->Bytes = std::move(Bytes);
      return out;
    }
    if (m == 0xDA || m == 0xD9) return nullptr;
    p += 2 + len;
  }
  return nullptr;
}

bool TIEJpegCMYKSource::Decode(TIEBitmap& Out) const {
  // The file's own samples, decoded as they are stored, at the size and in
  // the orientation the image was read.
  if (Decoded) {
    Out.Assign(const_cast<TIEBitmap*>(Decoded.get()));
    return Out.PixelFormat() == ieCMYK && Out.Width() == Width && Out.Height() == Height;
  }
  TIOParamsVals p(nullptr);
  p.JPEG_Scale = Scale;
  p.JPEG_EnableAdjustOrientation = AdjustOrientation;
  std::atomic<bool> failed{false};
  TIOProgressRecord quiet;
  quiet.Aborting = &failed;
  bool incomplete = false;
  TIEMemStream in(Bytes.data(), int64_t(Bytes.size()));
  LoadJpegStream(in, nullptr, &Out, p, quiet, false, false, AdjustOrientation, false, false, false, -1, true,
                 &incomplete);
  return !failed && !incomplete && Out.PixelFormat() == ieCMYK && Out.Width() == Width && Out.Height() == Height;
}

void SaveJpegStreamKeepingCMYK(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params,
                               TIOProgressRecord& Progress) {
  const bool cmykFile = Params.JPEG_ColorSpace == 3 || Params.JPEG_ColorSpace == 4;
  const auto* jpeg = dynamic_cast<const TIEJpegCMYKSource*>(Params.SourceSamples.get());
  if (!cmykFile) return SaveJpeg(Stream, Bitmap, Params, Progress, iejcNoInkIs255, nullptr);
  // Unedited: the source's own CMYK samples.
  TIEBitmap cmyk;
  if (Bitmap.PixelFormat() != ieCMYK && IESourceSamplesOf(Params.SourceSamples.get(), Bitmap, cmyk) &&
      cmyk.PixelFormat() == ieCMYK)
    return SaveJpeg(Stream, cmyk, Params, Progress, iejcNoInkIs255, jpeg);
  SaveJpeg(Stream, Bitmap, Params, Progress, iejcNoInkIs255, jpeg);
}

namespace {

void SaveJpeg(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
              TIEJpegCMYKRows CMYKRows, const TIEJpegCMYKSource* Sampling) {
  // A private flag sees every failure even when the caller gave none; it is
  // copied to the caller's flag at the end.
  std::atomic<bool> failedFlag{false};
  TIOProgressRecord local;
  local.Aborting = &failedFlag;
  auto stopped = [&] { return local.IsAborting() || Progress.IsAborting(); };

  const int32_t width = Bitmap.Width(), height = Bitmap.Height();
  if (width <= 0 || height <= 0 || Bitmap.PixelFormat() == ieNull) {
    Progress.Abort();
    return;
  }

  // The markers in writing order. One segment holds at most 65,533 bytes; a
  // longer payload is never cut, the save fails instead.
  TIEMarkerList markers;
  markers.Assign(&Params.JPEG_Markers);
  markers.Sort();
  for (int i = 0; i < markers.Count(); i++)
    if (markers.MarkerLength(i) > IEMaxMarkerPayload) {
      Progress.Abort();
      return;
    }

  int colorSpace = Params.JPEG_ColorSpace;
  if (colorSpace < 0 || colorSpace > 4) colorSpace = 0;
  const bool cmykFile = colorSpace == 3 || colorSpace == 4;

  // The rows to encode: the bitmap's own, or those of a converted copy.
  TIEBitmap* source = &Bitmap;
  std::unique_ptr<TIEBitmap> copy;
  TFeed feed;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf == ieCMYK && cmykFile) {
    feed = TFeed::CMYK;
  } else if (pf == ie8g && colorSpace == 1) {
    feed = TFeed::Gray;
  } else {
    feed = cmykFile ? TFeed::CMYKFromBGR : TFeed::BGR;
    if (pf != ie24RGB) {
      TIEBitmap* from = &Bitmap;
      std::unique_ptr<TIEBitmap> inverted;
      if (pf == ieCMYK && CMYKRows == iejcInkAmounts) {
        // Ink amounts become the ieCMYK convention before the conversion.
        inverted = std::make_unique<TIEBitmap>();
        if (!inverted->Allocate(width, height, ieCMYK)) {
          Progress.Abort();
          return;
        }
        for (int32_t y = 0; y < height; y++) {
          const uint8_t* s = Bitmap.GetScanline(y);
          uint8_t* d = inverted->GetScanline(y);
          for (int64_t x = 0; x < int64_t(width) * 4; x++) d[x] = uint8_t(~s[x]);
        }
        from = inverted.get();
      }
      copy = std::make_unique<TIEBitmap>();
      if (!copy->Allocate(width, height, ie24RGB) || !copy->CopyAndConvertFormat(from)) {
        Progress.Abort();
        return;
      }
      source = copy.get();
    }
  }

  std::vector<uint8_t> work;
  if (feed == TFeed::CMYKFromBGR || (feed == TFeed::CMYK && CMYKRows == iejcInkAmounts))
    work.resize(static_cast<size_t>(width) * 4);

  auto e = std::make_unique<TJpegEncode>();
  j_compress_ptr cinfo = &e->cinfo;
  std::memset(cinfo, 0, sizeof(*cinfo));
  InitJpegErrorMgr(e->err, &local);
  cinfo->err = &e->err.pub;

  bool libraryError = false;
  do {
    if (!JpegGuard(e->err, [&] { jpeg_create_compress(cinfo); })) {
      libraryError = true;
      break;
    }
    e->created = true;
    e->dest.pub.init_destination = DestInit;
    e->dest.pub.empty_output_buffer = DestEmpty;
    e->dest.pub.term_destination = DestTerm;
    e->dest.stream = &Stream;
    e->dest.progress = &local;
    e->dest.failed = false;
    cinfo->dest = &e->dest.pub;
    if (stopped()) break;

    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    switch (feed) {
      case TFeed::BGR:
        // Rows go to the library in bitmap order; it reorders them itself
        // for every file colour space, RGB included.
        cinfo->input_components = 3;
        cinfo->in_color_space = JCS_EXT_BGR;
        break;
      case TFeed::Gray:
        cinfo->input_components = 1;
        cinfo->in_color_space = JCS_GRAYSCALE;
        break;
      case TFeed::CMYK:
      case TFeed::CMYKFromBGR:
        cinfo->input_components = 4;
        cinfo->in_color_space = JCS_CMYK;
        break;
    }
    J_COLOR_SPACE fileCS = JCS_RGB;
    switch (colorSpace) {
      case 1: fileCS = JCS_GRAYSCALE; break;
      case 2: fileCS = JCS_YCbCr; break;
      case 3: fileCS = JCS_CMYK; break;
      case 4: fileCS = JCS_YCCK; break;
      default: fileCS = JCS_RGB; break;
    }

    const bool setUp = JpegGuard(e->err, [&] {
      jpeg_set_defaults(cinfo);
      jpeg_set_colorspace(cinfo, fileCS);
      // CMYK files also carry the JFIF marker: it holds their resolution.
      if (colorSpace == 3) cinfo->write_JFIF_header = TRUE;
      cinfo->density_unit = 1;
      cinfo->X_density = static_cast<UINT16>(DensityOf(Params.DpiX, DefaultDPIX));
      cinfo->Y_density = static_cast<UINT16>(DensityOf(Params.DpiY, DefaultDPIY));
      switch (Params.JPEG_DCTMethod) {
        case 0: cinfo->dct_method = JDCT_ISLOW; break;
        case 1: cinfo->dct_method = JDCT_IFAST; break;
        case 2: cinfo->dct_method = JDCT_FLOAT; break;
        default: break;
      }
      cinfo->optimize_coding = Params.JPEG_OptimalHuffman ? TRUE : FALSE;
      cinfo->smoothing_factor = std::clamp(Params.JPEG_Smoothing, 0, 100);
      jpeg_set_quality(cinfo, std::clamp(Params.JPEG_Quality, 1, 100), TRUE);
      if (colorSpace == 2) {
        int h = 2, v = 2;
        switch (Params.JPEG_Subsampling) {
          case 0: h = 2; v = 1; break;
          case 1: h = 2; v = 2; break;
          case 2: h = 1; v = 1; break;
          default: break;
        }
        cinfo->comp_info[0].h_samp_factor = h;
        cinfo->comp_info[0].v_samp_factor = v;
        for (int c = 1; c < 3; c++) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
      }
      // A CMYK or YCCK file keeps the sampling of the file it was read from
      // (the library's default would halve YCCK's colour planes).
      if (cmykFile && Sampling && Sampling->Components == cinfo->num_components)
        for (int c = 0; c < cinfo->num_components; c++) {
          cinfo->comp_info[c].h_samp_factor = Sampling->Sampling[c][0];
          cinfo->comp_info[c].v_samp_factor = Sampling->Sampling[c][1];
        }
      if (Params.JPEG_Progressive) jpeg_simple_progression(cinfo);
      jpeg_start_compress(cinfo, TRUE);
    });
    if (!setUp) {
      libraryError = true;
      break;
    }

    const bool wroteMarkers = JpegGuard(e->err, [&] {
      for (int i = 0; i < markers.Count(); i++) {
        if (markers.MarkerType(i) == kAPP14 || IsJfifMarker(markers, i)) continue;
        jpeg_write_marker(cinfo, markers.MarkerType(i), markers.MarkerData(i),
                          static_cast<unsigned>(markers.MarkerLength(i)));
      }
    });
    if (!wroteMarkers) {
      libraryError = true;
      break;
    }

    Progress.SetUnits(height);
    const TIEConvertColorFunction convert = IEConvertColorFunction.load();
    while (cinfo->next_scanline < cinfo->image_height && !stopped()) {
      const int32_t y = static_cast<int32_t>(cinfo->next_scanline);
      uint8_t* row = source->GetScanline(y);
      if (feed == TFeed::CMYKFromBGR) {
        (convert ? convert : IEDefaultConvertColor)(row, 1, work.data(), nullptr, width, 2);
        row = work.data();
      } else if (feed == TFeed::CMYK && CMYKRows == iejcInkAmounts) {
        for (size_t x = 0; x < work.size(); x++) work[x] = uint8_t(~row[x]);
        row = work.data();
      }
      JSAMPROW rows[1] = {row};
      if (!JpegGuard(e->err, [&] { jpeg_write_scanlines(cinfo, rows, 1); })) {
        libraryError = true;
        break;
      }
      Progress.AddRows(1);
    }
    if (libraryError || stopped()) break;
    if (!JpegGuard(e->err, [&] { jpeg_finish_compress(cinfo); })) libraryError = true;
  } while (false);

  const int code = e->err.pub.msg_code;
  e.reset();  // the compressor goes before anything else
  work.clear();
  copy.reset();
  if (local.IsAborting() || libraryError) Progress.Abort();
  if (libraryError) throw EIEJpegException(IEJpegMessageText(code));
}

}  // namespace
