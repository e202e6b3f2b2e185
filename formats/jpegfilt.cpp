// JPEG reader over libjpeg (libjpeg-turbo, API 62): error manager, stream
// source manager, output colour space and pixel format, scaling on load, row
// transfer with progress, and the metadata kept in the saved markers.
#include "formats/jpegfilt.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedicomtags.h"
#include "core/ieicc.h"
#include "core/iemarkers.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "formats/jpegerr.h"
#include "core/iecmyk.h"
#include "core/ieplatformutils.h"
#include "formats/tiffexif.h"
#include "core/ieparams.h"

namespace {

constexpr int kSOISearchWindow = 150;   // positions tested by FindJpegSOI with search
constexpr size_t kSrcBufferSize = 65536;
// Scans that no encoder writes: a scan that codes again a coefficient of a
// component already coded to its last bit, or refines one with other bits
// than the next (libjpeg's encoder refuses such a script; its decoder only
// warns). A file stops after this many of them, as djpeg -maxscans does.
constexpr int kMaxBogusScans = 500;
// Each scan walks every block of its components, however few bytes code it.
// A scan script an encoder writes codes each coefficient of each component
// in at most one first scan and one refinement a bit below it (libjpeg:
// bits 10 to 0 of an 8-bit image, 13 to 0 of a 12-bit one), so its walks
// are bounded by that; the scans beyond such a script may walk the image
// (all its components' samples) at most this many times. A progressive
// file as encoders write it walks its image six to fourteen times, one scan
// a coefficient and component some sixty times.
constexpr int64_t kMaxScanWalks = 32;
constexpr long kMaxMemory = 1L << 30;   // libjpeg's own working memory cap
constexpr int kRowBatch = 16;           // rows asked of the library per call (in-memory bitmaps)

// Source manager reading a TStream through one 64 KiB buffer. At the end of
// the data it hands the library a fake end-of-image marker, so a truncated
// file decodes as far as it goes (the library fills the rest and warns).
struct TJpegStreamSrc {
  jpeg_source_mgr pub;
  TStream* stream;
  bool startOfFile;
  bool fakeEnd;  // the buffer holds the made-up end of image, not stream bytes
  int madeUpEnds;  // how often the stream had ended when the library asked for more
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
    src->fakeEnd = true;
    src->madeUpEnds++;
  } else {
    src->fakeEnd = false;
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
  src.fakeEnd = false;
  src.madeUpEnds = 0;
  cinfo->src = &src.pub;
}

// The samples the scans of one decode have walked (the decoder's client
// data) beyond a script an encoder writes, and the most they may; where
// each coefficient of each component was last coded to.
struct TScanWalk {
  int scan = 0;
  int bogusScans = 0;
  int64_t walked = 0;
  int64_t most = -1;  // -1: not bounded (the header is being read)
  // The bit each coefficient of each component was last coded to (-1: not
  // yet coded).
  int8_t lastBit[MAX_COMPONENTS][DCTSIZE2];
  TScanWalk() { std::memset(lastBit, -1, sizeof(lastBit)); }
};

// Whether the scan now read continues a script an encoder writes (as
// libjpeg's encoder checks a script), and keeps where its coefficients are.
bool ScanFollowsScript(j_decompress_ptr d, TScanWalk& walk) {
  const int maxBit = d->data_precision > 8 ? 13 : 10;
  bool follows = true;
  const int ss = d->progressive_mode ? d->Ss : 0, se = d->progressive_mode ? d->Se : DCTSIZE2 - 1;
  const int ah = d->progressive_mode ? d->Ah : 0, al = d->progressive_mode ? d->Al : 0;
  if (ss < 0 || se >= DCTSIZE2 || ss > se || al > maxBit) return false;
  for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
    const jpeg_component_info* c = d->cur_comp_info[i];
    if (!c || c->component_index < 0 || c->component_index >= MAX_COMPONENTS) return false;
    int8_t* bits = walk.lastBit[c->component_index];
    for (int k = ss; k <= se; ++k) {
      if (!d->progressive_mode) {
        if (bits[k] >= 0) follows = false;  // a sequential component is coded once
      } else if (ah == 0) {
        if (bits[k] >= 0) follows = false;  // a first scan of a coefficient already coded
      } else if (bits[k] != ah || al != ah - 1) {
        follows = false;                    // not the next bit
      }
      bits[k] = static_cast<int8_t>(al);
    }
  }
  return follows;
}

// Stops a progressive file whose scans go beyond any encoder's script: too
// many of them (a cheap way for a small damaged file to take minutes), or
// ones that walk its blocks far more often than any encoder's (a few hundred
// empty scans over a large frame fit in a few dozen kilobytes).
void JpegProgressMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* walk = static_cast<TScanWalk*>(cinfo->client_data);
  if (!walk || d->input_scan_number == walk->scan) return;
  walk->scan = d->input_scan_number;
  if (ScanFollowsScript(d, *walk)) return;
  if (++walk->bogusScans > kMaxBogusScans) {
    IELoadNoteRefusal("it has more scans than any encoder writes: over " + std::to_string(kMaxBogusScans) +
                      " beyond its scan script");
    ERREXIT(cinfo, JERR_NOT_COMPILED);
  }
  if (walk->most < 0) return;
  for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
    if (const jpeg_component_info* c = d->cur_comp_info[i])
      walk->walked += int64_t{c->width_in_blocks} * c->height_in_blocks * DCTSIZE2;
  if (walk->walked > walk->most) {
    IELoadNoteRefusal("its scans go over its image more often than any encoder's: " + std::to_string(walk->walked) +
                      " samples walked beyond its scan script by scan " + std::to_string(walk->scan) + ", " +
                      std::to_string(walk->most) + " allowed");
    ERREXIT(cinfo, JERR_NOT_COMPILED);
  }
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

bool GuardReadRows(j_decompress_ptr cinfo, TJpegErrorMgr& err, JSAMPARRAY rows, JDIMENSION count,
                   JDIMENSION* got) {
  if (setjmp(err.jump)) return false;
  *got = jpeg_read_scanlines(cinfo, rows, count);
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

// ICC_PROFILE chunks of APP2 segments, kept by sequence number and joined in
// that order. A chunk whose segment is shorter than 16 bytes (no payload
// after the 14-byte header), numbered 0 or above its announced count, or
// repeating a number already seen, is skipped.
class TJpegICCChunks {
public:
  // data/length: the segment's data after its two length bytes.
  void Add(const uint8_t* data, size_t length) {
    static const char kTag[] = "ICC_PROFILE";  // compared with its terminating zero
    if (length < 14 || std::memcmp(data, kTag, 12) != 0) return;
    const int seq = data[12], count = data[13];
    expected_ = count;
    if (seq == 0 || seq > count || chunks_.count(seq)) return;
    chunks_[seq].assign(data + 14, data + length);
  }
  // True once as many chunks were taken as the last one announced.
  bool Complete() const { return expected_ > 0 && static_cast<int>(chunks_.size()) >= expected_; }
  std::vector<uint8_t> Join() const {
    std::vector<uint8_t> all;
    for (const auto& [seq, data] : chunks_) all.insert(all.end(), data.begin(), data.end());
    return all;
  }

private:
  std::map<int, std::vector<uint8_t>> chunks_;
  int expected_ = 0;
};

std::vector<uint8_t> CollectICC(j_decompress_ptr cinfo) {
  TJpegICCChunks chunks;
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 2) chunks.Add(m->data, m->data_length);
  return chunks.Join();
}

// Loads a joined profile into the record (the container made only when there
// is something to load).
void StoreICC(const std::vector<uint8_t>& icc, TIOParamsVals& Params) {
  if (!icc.empty()) Params.GetInputICCProfile()->LoadFromBuffer(icc.data(), static_cast<int64_t>(icc.size()));
}

// One byte of a marker walk; false at the end of the data.
bool WalkByte(TIEBufferedReadStream& s, uint8_t& b) { return s.Read(&b, 1) == 1; }

// The code of the next marker: bytes up to a 0xFF are passed over, and so are
// fill bytes (0xFF repeated); false at the end of the data.
bool NextMarker(TIEBufferedReadStream& s, uint8_t& marker) {
  uint8_t b = 0;
  do {
    if (!WalkByte(s, b)) return false;
  } while (b != 0xFF);
  do {
    if (!WalkByte(s, b)) return false;
  } while (b == 0xFF);
  marker = b;
  return true;
}

// The big-endian length that follows a marker (it counts its own two bytes);
// false at the end of the data or for a length below 2.
bool WalkLength(TIEBufferedReadStream& s, int& length) {
  uint8_t hi = 0, lo = 0;
  if (!WalkByte(s, hi) || !WalkByte(s, lo)) return false;
  length = hi << 8 | lo;
  return length >= 2;
}

// True when what the decoder received makes up the whole image, so that an
// end of data met afterwards (a missing end-of-image marker) lost nothing:
// every coefficient of a progressive file refined to its last bit, or the one
// scan of a sequential file carrying every component. Arithmetic-coded data
// does not tell when it ran short, so it never counts as whole here. Valid
// until the decompression is finished (the progression table goes with it).
bool ScansComplete(j_decompress_ptr cinfo) {
  if (cinfo->arith_code) return false;
  if (cinfo->progressive_mode) {
    if (!cinfo->coef_bits) return false;
    for (int c = 0; c < cinfo->num_components; c++)
      for (int k = 0; k < DCTSIZE2; k++)
        if (cinfo->coef_bits[c][k] != 0) return false;
    return true;
  }
  return cinfo->input_scan_number == 1 && cinfo->comps_in_scan == cinfo->num_components;
}

// The bytes of entropy-coded data (inside the scans, restart markers and
// stuffed zeros included) from the start of image at `soi` up to its end of
// image, counted no further than `enough`: tables, comments, application
// segments (an EXIF thumbnail, a profile) and whatever follows the image carry
// no pixels of it. -1 for a stream without a size. The stream's position is
// kept.
int64_t EntropyCodedBytes(TStream& Stream, int64_t soi, int64_t enough) {
  int64_t keep = 0, count = 0;
  try {
    keep = Stream.Position();
    if (Stream.Size() < 0) return -1;
    Stream.Seek(soi, soBeginning);
    TIEBufferedReadStream s(Stream, false, 65536);
    uint8_t b = 0;
    bool inScan = false, more = WalkByte(s, b);
    while (more && count < enough) {
      if (b != 0xFF) {
        if (inScan) count++;
        more = WalkByte(s, b);
        continue;
      }
      if (!WalkByte(s, b)) break;
      if (b == 0xFF) continue;  // fill byte
      if (inScan && (b == 0x00 || (b >= 0xD0 && b <= 0xD7))) {
        count += 2;  // a stuffed zero or a restart marker: still the scan
        more = WalkByte(s, b);
        continue;
      }
      inScan = false;
      if (b == 0xD9) break;
      if (b == 0xD8 || b == 0x01 || (b >= 0xD0 && b <= 0xD7)) {
        more = WalkByte(s, b);
        continue;
      }
      int length = 0;
      if (!WalkLength(s, length)) break;
      s.Seek(length - 2, soCurrent);
      inScan = b == 0xDA;
      more = WalkByte(s, b);
    }
  } catch (...) {
    count = -1;
  }
  try {
    Stream.Seek(keep, soBeginning);
  } catch (...) {
  }
  return count;
}


// Every block of a Huffman-coded image takes at least one bit (its DC code
// in the first scan that covers it): entropy-coded data shorter than that
// cannot hold even a first scan, and such a file (a few hundred bytes
// claiming a huge image, whose scans would each walk every block and whose
// scaled decode still decodes them all) fails before any work. Only the
// scans' bytes count. The image is then held to the JPEG entry of the
// expansion table and claimed against the load (core/zodizevi.h), so that
// the images of one load (a layers file's blocks, a container's pages) add
// up. An arithmetic coder has no such floor: it drops trailing zero bytes,
// so an image of nothing but most-probable decisions (a flat one, 4000x3000
// in some forty bytes of scan) is coded in next to nothing; its image is
// held to what a small file may make instead (IEInputClaimFlat).
bool DataCanHoldImage(j_decompress_ptr cinfo, TStream& Stream, int64_t soi) {
  int64_t blocks = 0;
  for (int c = 0; c < cinfo->num_components; c++)
    blocks += static_cast<int64_t>(cinfo->comp_info[c].width_in_blocks) * cinfo->comp_info[c].height_in_blocks;
  const int64_t w = cinfo->image_width, h = cinfo->image_height;
  const int64_t needed = (blocks + 7) / 8;
  const int64_t held = (w * h + IEExpansion::JPEG - 1) / IEExpansion::JPEG;
  const int64_t available = EntropyCodedBytes(Stream, soi, std::max(needed, held));
  if (cinfo->arith_code)
    return IEInputClaimFlat(w, h, available, IEExpansion::JPEG, cinfo->num_components == 4 ? 4 : 3);
  if (w * h > IEInputFloorPixels && available >= 0 && available < needed) {
    IELoadNoteRefusal("its image of " + std::to_string(w) + "x" + std::to_string(h) +
                      " is larger than its data can hold: " + std::to_string(available) + " bytes of scans, " +
                      std::to_string(needed) + " needed");
    return false;
  }
  return IEInputClaim(w, h, available, IEExpansion::JPEG);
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

void ReadJpegICCProfile(TStream& Stream, TIOParamsVals& Params) {
  int64_t start = 0;
  TJpegICCChunks chunks;
  try {
    start = Stream.Position();
    TIEBufferedReadStream s(Stream, false, 8192);
    uint8_t b = 0;
    while (!chunks.Complete() && NextMarker(s, b)) {
      if (b <= 0xBF || (b >= 0xD0 && b <= 0xD8)) continue;
      if (b == 0xE2) {
        int length = 0;
        if (!WalkLength(s, length)) break;
        std::vector<uint8_t> data(static_cast<size_t>(length - 2));
        if (s.Read(data.data(), static_cast<int64_t>(data.size())) != static_cast<int64_t>(data.size())) break;
        chunks.Add(data.data(), data.size());
      } else if (b == 0xC4 || b == 0xC8 || b == 0xCC || b >= 0xDA) {
        int length = 0;
        if (!WalkLength(s, length)) break;
        s.Seek(length - 2, soCurrent);
      } else {
        break;  // a frame header or the end of the image: no profile follows
      }
    }
  } catch (...) {
    // a failing stream ends the walk; what was read so far still counts
  }
  try {
    Stream.Seek(start, soBeginning);
  } catch (...) {
  }
  StoreICC(chunks.Join(), Params);
}

bool JpegFrameSize(TStream& Stream, int32_t& Width, int32_t& Height) {
  Width = Height = 0;
  int64_t start = 0;
  bool found = false;
  try {
    start = Stream.Position();
    const int64_t soi = FindJpegSOI(Stream, true);
    if (soi < 0) return false;
    Stream.Seek(soi, soBeginning);
    TIEBufferedReadStream s(Stream, false, 4096);
    uint8_t b = 0;
    while (NextMarker(s, b)) {
      if (b == 0xD8 || b == 0x01 || (b >= 0xD0 && b <= 0xD7)) continue;
      if (b == 0xD9 || b == 0xDA) break;  // no frame header before the first scan
      int length = 0;
      if (!WalkLength(s, length)) break;
      if (b >= 0xC0 && b <= 0xCF && b != 0xC4 && b != 0xC8 && b != 0xCC) {
        uint8_t h[5];
        if (length < 7 || s.Read(h, 5) != 5) break;
        Height = h[1] << 8 | h[2];
        Width = h[3] << 8 | h[4];
        found = true;
        break;
      }
      s.Seek(length - 2, soCurrent);
    }
  } catch (...) {
    found = false;
  }
  try {
    Stream.Seek(start, soBeginning);
  } catch (...) {
  }
  return found;
}

bool JpegFrameFits(TStream& Stream, const char* part, int64_t partWidth, int64_t partHeight, int64_t maxWidth,
                   int64_t maxHeight, bool exact) {
  int32_t w = 0, h = 0;
  const std::string size =
      partWidth > 0 && partHeight > 0 ? " of " + std::to_string(partWidth) + "x" + std::to_string(partHeight) : "";
  if (!JpegFrameSize(Stream, w, h)) {
    IELoadNoteRefusal(std::string("the JPEG data of its ") + part + size + " have no frame header");
    return false;
  }
  if (exact ? (w == partWidth && h == partHeight) : (w <= maxWidth && h <= maxHeight)) return true;
  std::string why = std::string("its ") + part + size + " holds a JPEG of " + std::to_string(w) + "x" +
                    std::to_string(h);
  if (!exact && (maxWidth != partWidth || maxHeight != partHeight))
    why += ", larger than the " + std::to_string(maxWidth) + "x" + std::to_string(maxHeight) +
           " it may be with padding";
  else if (!exact)
    why += ", larger than itself";
  else
    why += ", not one of its size";
  IELoadNoteRefusal(why);
  return false;
}

int64_t JpegStreamLength(TStream& Stream) {
  int64_t start = 0, length = 0;
  try {
    start = Stream.Position();
    TIEBufferedReadStream s(Stream, false, 8192);
    uint8_t b = 0;
    while (NextMarker(s, b)) {
      if (b == 0xD9) break;
      if ((b >= 0xC0 && b <= 0xCF) || b >= 0xDA) {
        int segment = 0;
        if (!WalkLength(s, segment)) break;
        s.Seek(segment - 2, soCurrent);
      }
    }
    length = s.Position() - start;
  } catch (...) {
    length = 0;
  }
  try {
    Stream.Seek(start, soBeginning);
  } catch (...) {
  }
  return length;
}

namespace {

// The decoder's state for one call; plain data only, freed by Release.
struct TJpegDecode {
  jpeg_decompress_struct cinfo;
  TJpegErrorMgr err;
  jpeg_progress_mgr monitor;
  TScanWalk walk;
  TJpegStreamSrc* src = nullptr;
  bool created = false;
};

// After the EXIF block was read: the resolution from EXIF when the JFIF
// header gave none (no JFIF marker, or only an aspect ratio), else the JFIF
// one kept; then, with JPEG_EnableAdjustOrientation, the decoded image turned
// upright and the record made to describe it (sides and resolution swapped by
// a quarter turn, orientation 1).
void ApplyEXIF(TIEBitmap* Bitmap, TIOParamsVals& Params, bool densityFromJFIF, int32_t dpiX, int32_t dpiY,
               bool decoded) {
  // The TIFF reader gave the EXIF resolution in dots per inch already.
  const double ex = Params.EXIF_XResolution, ey = Params.EXIF_YResolution;
  if (!densityFromJFIF && std::isfinite(ex) && std::isfinite(ey) && ex >= 1 && ey >= 1 && ex < 1e6 && ey < 1e6) {
    Params.SetDpiX(static_cast<int32_t>(ex));
    Params.SetDpiY(static_cast<int32_t>(ey));
  } else {
    Params.SetDpiX(dpiX);
    Params.SetDpiY(dpiY);
  }
  const int o = Params.EXIF_Orientation;
  if (!Params.JPEG_EnableAdjustOrientation || !Bitmap || !decoded || o < 2 || o > 8) return;
  IEAdjustOrientation(Bitmap, o);
  if (o >= 5) {
    std::swap(Params.Width, Params.Height);
    std::swap(Params.OriginalWidth, Params.OriginalHeight);
    const int32_t x = Params.DpiX, y = Params.DpiY;
    Params.SetDpiX(y);
    Params.SetDpiY(x);
  }
  Params.SetEXIFOrientation(1);
}

}  // namespace

int LoadJpegStream(TStream& Stream, TStream* TablesStream, TIEBitmap* Bitmap, TIOParamsVals& Params,
                   TIOProgressRecord& Progress, bool ParamsOnly, bool KeepYCbCr, bool ReadMetadata,
                   bool InvertCMYK, bool DropAppliedICCMarkers, bool ReadICC, int MaxLines,
                   bool NativePixelFormat, bool* Incomplete, bool ReplicateChroma) {
  if (Incomplete) *Incomplete = false;
  // A private flag catches the library's errors even when the caller gave
  // none; it is copied to the caller's flag.
  std::atomic<bool> failed{false};
  TIOProgressRecord local;
  local.Aborting = &failed;

  // Without a start of image the record is left entirely as it was.
  const int64_t soi = FindJpegSOI(Stream, true);
  if (soi < 0) {
    Progress.Abort();
    return 0;
  }
  // The EXIF thumbnail in place of the image, when there is one.
  if (Params.JPEG_UseEXIFThumbnail && Bitmap && !ParamsOnly) {
    if (Params.EXIF_Bitmap) Params.EXIF_Bitmap->FreeImage(true);
    Params.SetUseEmbeddedThumbnail(false);
    const int32_t w = Params.Width, h = Params.Height;
    try {
      Stream.Seek(soi, soBeginning);
      LoadJpegStream(Stream, TablesStream, nullptr, Params, Progress, true, KeepYCbCr, true, InvertCMYK,
                     DropAppliedICCMarkers, false, -1, NativePixelFormat);
      Stream.Seek(soi, soBeginning);
    } catch (...) {
    }
    Params.SetUseEmbeddedThumbnail(true);
    if (Params.EXIF_Bitmap && !Params.EXIF_Bitmap->IsEmpty() && Params.EXIF_Bitmap->Width() > 0) {
      Bitmap->Assign(Params.EXIF_Bitmap.get());
      return 0;
    }
    Params.Width = Params.OriginalWidth = w;
    Params.Height = Params.OriginalHeight = h;
  }
  Params.JPEG_WarningTot = 0;
  Params.JPEG_WarningCode = 0;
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
  bool densityFromJFIF = false;
  bool started = false;
  std::vector<uint8_t> work;

  do {
    if (!GuardCreate(cinfo, d->err)) break;
    d->created = true;
    cinfo->mem->max_memory_to_use = kMaxMemory;
    d->monitor.progress_monitor = JpegProgressMonitor;
    cinfo->progress = &d->monitor;
    cinfo->client_data = &d->walk;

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
    if (ReplicateChroma) cinfo->do_fancy_upsampling = FALSE;
    if (Params.JPEG_DCTMethod == 0)
      cinfo->dct_method = JDCT_ISLOW;
    else if (Params.JPEG_DCTMethod == 1)
      cinfo->dct_method = JDCT_IFAST;
    else if (Params.JPEG_DCTMethod == 2)
      cinfo->dct_method = JDCT_FLOAT;

    if (cinfo->saw_JFIF_marker) {
      densityFromJFIF = cinfo->density_unit == 1 || cinfo->density_unit == 2;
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
      // From the saved APP2 markers: no second walk of the stream, and a
      // profile placed after the frame header is found too.
      StoreICC(CollectICC(cinfo), Params);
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
    if (!IEPixelCountAllowed(ow, oh) || !DataCanHoldImage(cinfo, Stream, soi)) {
      local.Abort();
      break;
    }
    int64_t samples = 0;
    for (int c = 0; c < cinfo->num_components; c++)
      samples += int64_t{cinfo->comp_info[c].width_in_blocks} * cinfo->comp_info[c].height_in_blocks * DCTSIZE2;
    d->walk.most = kMaxScanWalks * std::max<int64_t>(samples, IEInputFloorPixels);
    if (!GuardStart(cinfo, d->err)) break;
    started = true;
    if (Progress.IsAborting()) break;
    Params.Width = ow;
    Params.Height = oh;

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
    // Rows of a file-backed bitmap are windows written back when released,
    // one at a time; those of an in-memory bitmap stay put, so several can be
    // handed to the library at once.
    TIEAccessModeScope writing(Bitmap, iemWrite);
    const int batch = Bitmap->Location() == ieMemory ? kRowBatch : 1;

    const TIEConvertColorFunction convert = IEConvertColorFunction.load();
    // With colour management on, colour rows go through the conversion
    // routine so the file's profile is applied. The library already gives
    // blue, green, red for RGB and YCbCr files alike, hence format 1 always.
    const bool managed = outCS == JCS_EXT_BGR && pf == ie24RGB && UseICCInColorConversion.load() &&
                         Params.InputICCProfile() != nullptr;
    const bool direct = (outCS == JCS_GRAYSCALE && pf == ie8g) || (outCS == JCS_CMYK && pf == ieCMYK) ||
                        (outCS == JCS_EXT_BGR && !managed) || outCS == JCS_YCbCr;
    const size_t workRow = static_cast<size_t>(ow) * 4;
    if (!direct) work.assign(workRow * static_cast<size_t>(batch), 0);
    JSAMPROW rows[kRowBatch];
    while (static_cast<int32_t>(cinfo->output_scanline) < oh && rowsRead < MaxLines) {
      const int32_t y = static_cast<int32_t>(cinfo->output_scanline);
      const int n = std::min({batch, oh - y, MaxLines - rowsRead});
      for (int i = 0; i < n; i++) rows[i] = direct ? Bitmap->GetScanline(y + i) : work.data() + workRow * i;
      JDIMENSION got = 0;
      if (!GuardReadRows(cinfo, d->err, rows, static_cast<JDIMENSION>(n), &got)) break;
      if (got == 0) break;
      if (!direct) {
        for (JDIMENSION i = 0; i < got; i++) {
          uint8_t* src = rows[i];
          uint8_t* dst = Bitmap->GetScanline(y + static_cast<int32_t>(i));
          if (managed) {
            (convert ? convert : IEDefaultConvertColor)(src, 1, dst, &Params, ow, 1);
          } else if (outCS == JCS_GRAYSCALE) {
            for (int32_t x = 0; x < ow; x++) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
          } else {  // CMYK rows become blue, green, red through the conversion routine
            if (InvertCMYK)
              for (size_t k = 0; k < workRow; k++) src[k] = static_cast<uint8_t>(~src[k]);
            (convert ? convert : IEDefaultConvertColor)(src, 2, dst, &Params, ow, 1);
          }
        }
      }
      rowsRead += static_cast<int>(got);
      Progress.AddRows(static_cast<int32_t>(got));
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
    const bool scansComplete = started && ScansComplete(cinfo);
    if (started) {
      d->err.progress = nullptr;  // errors while finishing are ignored
      const bool complete = !local.IsAborting() && cinfo->output_scanline >= cinfo->output_height;
      GuardFinish(cinfo, d->err, complete);
    }
    // The data ran out before the image did: the library filled the rest.
    if (Incomplete) *Incomplete = d->err.starved || (src->madeUpEnds > 0 && !scansComplete);
    // Give back what the library read ahead but did not use, so the stream
    // stands just after the data read (after the end of image of a complete
    // read): a caller can read what follows the image.
    if (src->stream == &Stream && !src->fakeEnd && src->pub.bytes_in_buffer > 0) {
      try {
        Stream.Seek(-static_cast<int64_t>(src->pub.bytes_in_buffer), soCurrent);
      } catch (...) {
      }
    }
    jpeg_destroy_decompress(cinfo);
    if (d->err.warnings != 0) {
      Params.JPEG_WarningTot = d->err.warnings;
      Params.JPEG_WarningCode = d->err.lastWarning;
    }
  }
  if (local.IsAborting()) Progress.Abort();

  if (ReadMetadata) {
    const int n = Params.JPEG_Markers.Count();
    for (int i = 0; i < n; i++)
      if (Params.JPEG_Markers.MarkerType(i) == JPEG_APP0 + 13 &&
          Params.IPTC_Info.LoadFromStandardBuffer(Params.JPEG_Markers.MarkerData(i),
                                                  Params.JPEG_Markers.MarkerLength(i)))
        break;
    // EXIF: the first APP1 block that holds one.
    const int32_t dpiX = Params.DpiX, dpiY = Params.DpiY;
    for (int i = 0; i < n; i++)
      if (Params.JPEG_Markers.MarkerType(i) == JPEG_APP0 + 1 &&
          IELoadEXIFFromBuffer(Params.JPEG_Markers.MarkerData(i), Params.JPEG_Markers.MarkerLength(i), Params)) {
        ApplyEXIF(Bitmap, Params, densityFromJFIF, dpiX, dpiY, !ParamsOnly && rowsRead > 0);
        break;
      }
    for (int i = 0; i < n; i++)
      if (Params.JPEG_Markers.MarkerType(i) == JPEG_APP0 + 1 &&
          IEFindXMPPacket(Params.JPEG_Markers.MarkerData(i), Params.JPEG_Markers.MarkerLength(i)) &&
          IELoadXMPFromBuffer(Params.JPEG_Markers.MarkerData(i), Params.JPEG_Markers.MarkerLength(i),
                              Params.XMP_Info))
        break;
  }
  return rowsRead;
}
