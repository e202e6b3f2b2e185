#include "io/iedetect.h"
#include "platform/base/processrole.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "formats/iedicom.h"
#include "formats/iej2000.h"
#include "formats/iepsd.h"
#include "formats/ieraw.h"
#include "formats/ietgafil.h"
#include "formats/jpegfilt.h"
#include "formats/pcxfilter.h"
#include "formats/pngfilt.h"
#include "formats/tiffilt.h"
#include "io/ieviewprobes.h"

namespace {

// Reads up to count bytes (fewer only at the end of the stream).
int64_t ReadFull(TStream& s, uint8_t* buf, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    const int64_t n = s.Read(buf + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// The first bytes as a zero-terminated text equal the marker: the marker's
// characters followed by a zero byte.
bool IsMarker(const uint8_t* b, const char* marker) {
  const size_t n = std::strlen(marker);
  return std::memcmp(b, marker, n) == 0 && b[n] == 0;
}

// The tests on fixed offsets from the entry position, over the first bytes
// (avail: the bytes from the entry position to the end; each test needs more
// than it reads, as the stream-header rules ask).
TIEFileFormatId FixedSignature(const uint8_t* b, int64_t avail) {
  if (avail > 12 && IsMarker(b, "JFIF")) return ioJPEG;
  if (avail > 13 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F') return ioGIF;
  if (avail > 12 && IsMarker(b, "PCX2")) return ioPCX;
  if (avail > 4 && IsMarker(b, "PCX")) return ioPCX;
  if (avail > 14 && b[0] == 'B' && b[1] == 'M') return ioBMP;
  // A PCX header: manufacturer 10, version 0..5, encoding 0 (none) or 1 (RLE),
  // 1, 2, 4 or 8 bits per pixel and plane. The last two keep out Targa files
  // whose image-ID field is 10 bytes long (0A 00 02 ...).
  if (avail > 128 && b[0] == 0x0A && b[1] <= 5 && b[2] <= 1 &&
      (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8))
    return ioPCX;
  if (avail > 12 && IsMarker(b, "TIFF")) return ioTIFF;
  return ioUnknown;
}

// The recogniser tests, in order. Each starts at the entry position, whatever
// the one before it left.
TIEFileFormatId Recognisers(TStream& s, int64_t p, int64_t avail) {
  struct Test {
    bool (*probe)(TStream&);
    TIEFileFormatId type;
  };
  s.SetPosition(p);
  if (IsHDPStream(s)) return ioHDP;
  s.SetPosition(p);
  if (IsTIFFStream(s)) {
    // A TIFF-structured camera raw file is left for the camera raw test.
    s.SetPosition(p);
    if (!IsRawTIFFStream(s)) return ioTIFF;
  }
  s.SetPosition(p);
  if (avail > 8 && IsPNGStream(s)) return ioPNG;
  static constexpr Test kTests[] = {
      {&IsDICOMStream, ioDICOM}, {&IsICOStream, ioICO},      {&IsCURStream, ioCUR},   {&IsTGAStream, ioTGA},
      {&IsPXMStream, ioPXM},     {&IsJP2Stream, ioJP2},      {&IsJ2KStream, ioJ2K},   {&IsAVIStream, ioAVI},
      {&IsDCXStream, ioDCX},     {&IsWMFStream, ioWMF},      {&IsEMFStream, ioEMF},   {&IsPSDStream, ioPSD},
      {&IsIEVStream, ioIEV},     {&IsLayersStream, ioLYR},   {&IsALLStream, ioALL},
  };
  for (const Test& t : kTests) {
    s.SetPosition(p);
    if (t.probe(s)) return t.type;
  }
  s.SetPosition(p);
  if (FindJpegSOI(s, true) >= 0) return ioJPEG;
  // Run-time entries (the built-in entries' placeholder answers false).
  for (int i = 0; i < IEFileFormatCount(); ++i) {
    TIEFileFormatInfo* e = IEFileFormatGet(i);
    if (!e || !e->TryFunction) continue;
    s.SetPosition(p);
    if (e->TryFunction(s, e->FileType)) return e->FileType;
  }
  s.SetPosition(p);
  if (IsRAWStream(s)) return ioRAW;
  // A TIFF-structured file that looks like camera raw but that the raw
  // decoder does not take is read as the TIFF it is.
  s.SetPosition(p);
  if (IsTIFFStream(s)) return ioTIFF;
  return ioUnknown;
}

}  // namespace

TIEFileFormatId FindStreamFormat(TStream& Stream) {
  if (!IEOutsideReadMayRun("format detection")) return ioUnknown;
  int64_t p;
  try {
    p = Stream.Position();
  } catch (...) {
    return ioUnknown;
  }
  TIEFileFormatId result = ioUnknown;
  try {
    const int64_t avail = Stream.Size() - p;
    uint8_t head[128] = {};
    if (avail > 0) {
      const int64_t got = ReadFull(Stream, head, std::min<int64_t>(avail, sizeof head));
      // A stream that gives fewer bytes than its size says is as long as it gives.
      result = FixedSignature(head, got < std::min<int64_t>(avail, sizeof head) ? got : avail);
    }
    if (result == ioUnknown) result = Recognisers(Stream, p, avail);
  } catch (...) {
    result = ioUnknown;
  }
  try {
    Stream.SetPosition(p);
  } catch (...) {
  }
  return result;
}

bool IsAVIStream(TStream& Stream) {
  if (!IEOutsideReadMayRun("format detection")) return false;
  int64_t p;
  try {
    p = Stream.Position();
  } catch (...) {
    return false;
  }
  bool result = false;
  try {
    uint8_t b[12];
    result = ReadFull(Stream, b, 12) == 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0;
  } catch (...) {
    result = false;
  }
  try {
    Stream.SetPosition(p);
  } catch (...) {
  }
  return result;
}

TIEFileFormatId FindFileFormatBoth(const std::string& FileName, TIEFileFormatId& verified) {
  verified = ioUnknown;
  if (!IEOutsideReadMayRun("format detection")) return ioUnknown;
  if (FileName.empty() || !IEFileExistsW(FileName)) return ioUnknown;
  // Only regular files are opened: a named pipe would block the caller until
  // someone writes to it, and a device has no content to tell.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(FileName), ec)) return ioUnknown;

  TIEFileFormatInfo* e = FindFileFormatInfoByExtension(IEExtractFileExtW(FileName, false));
  TIEFileFormatId result = ioUnknown;
  bool rawRefused = false;  // camera-raw structure the raw decoder did not take
  try {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    result = FindStreamFormat(f);
    if (result == ioTIFF && e && e->FileType == ioRAW) {
      f.SetPosition(0);
      rawRefused = IsRawTIFFStream(f);
    }
  } catch (...) {
    result = ioUnknown;
  }

  // A TIFF with a camera raw extension is raw, unless the raw decoder has
  // already refused it: then it opens as TIFF.
  if (e && e->FileType == ioRAW && result == ioTIFF && !rawRefused) result = ioRAW;
  if (e && !e->InternalFormat) {
    result = e->FileType;
    verified = result;
  } else if (result != ioUnknown) {
    if (!e)
      verified = ioUnknown;
    else if ((result == ioICO || result == ioCUR) && (e->FileType == ioICO || e->FileType == ioCUR))
      verified = e->FileType;  // icons and cursors share one layout
    else if (e->FileType != result && !rawRefused)  // a refused raw file is a TIFF by its extension too
      verified = ioUnknown;
    else
      verified = result;
  }
  return result;
}

TIEFileFormatId FindFileFormat(const std::string& FileName, bool VerifyExtension) {
  TIEFileFormatId verified = ioUnknown;
  const TIEFileFormatId loose = FindFileFormatBoth(FileName, verified);
  return VerifyExtension ? verified : loose;
}

bool IsKnownFormat(const std::string& FileName) {
  TIEFileFormatInfo* e = FindFileFormatInfoByExtension(IEExtractFileExtW(FileName, false));
  return e && e->ReadFunction.load() != nullptr;
}
