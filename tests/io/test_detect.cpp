// Format detection against fixtures made by independent tools (ImageMagick,
// ffmpeg, dcmtk), checked with `file --brief --mime-type` where it knows the
// format, plus hand-made byte strings for the stream headers and the edge rules.
//
// Each row names the recogniser that must take its own fixture; a recogniser
// that does not is a failure of the row.
#include <array>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
#include "io/iedetect.h"
#include "io/iefileformats.h"
#include "io/ieviewprobes.h"
#include "io/vizidadio.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const char* const kConvert = "/usr/bin/convert";

bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string Capture(const std::string& command) { return TrimLineEnds(CaptureOutput(command)); }

Bytes ReadFile(const std::string& path) {
  return ReadFileData(path);
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes Str(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }
void PutLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The 12-byte stream header: marker, four zero bytes, little-endian length.
Bytes StreamHeader(const char* marker, const Bytes& data) {
  Bytes h(12, 0);
  std::memcpy(h.data(), marker, 4);
  PutLE32(h, 8, uint32_t(data.size()));
  return Cat(h, data);
}

// A layers-stream header with the given version and no layers.
Bytes LayersHeader(int32_t version) {
  Bytes b = Cat(Str("VIZIDADLAYERS"), Bytes(12, 0));
  PutLE32(b, 13, uint32_t(version));
  PutLE32(b, 17, uint32_t(-2));
  return b;
}

Bytes IEVStream(char version) {
  Bytes b = Cat(Str("IEV"), Bytes(1, uint8_t(version)));
  return Cat(b, Bytes(24, 0));
}

// A layers-with-objects container: the IEV stream's position, the layers
// stream, the IEV stream.
Bytes ALLStream(uint32_t ievAt = 0) {
  Bytes layers = LayersHeader(6);
  Bytes b(4, 0);
  b = Cat(b, layers);
  PutLE32(b, 0, ievAt ? ievAt : uint32_t(b.size()));
  return Cat(b, IEVStream('R'));
}

// Detection of a byte string at position `at` of a memory stream whose first
// `at` bytes are junk; the position must come back unchanged.
TIEFileFormatId Detect(const Bytes& b, size_t at = 0) {
  TMemoryStream m;
  Bytes all = Cat(Fill(at, 0x01), b);
  if (!all.empty()) m.WriteBuffer(all.data(), int64_t(all.size()));
  m.SetPosition(int64_t(at));
  const TIEFileFormatId r = FindStreamFormat(m);
  EXPECT_EQ(m.Position(), int64_t(at));
  return r;
}

// The run-time format the tests register: content "XYZF", extension XYZ.
constexpr TIEFileFormatId kRunTimeType = 1000;
bool TryXYZ(TStream& s, TIEFileFormatId) {
  uint8_t b[4];
  return s.Read(b, 4) == 4 && std::memcmp(b, "XYZF", 4) == 0;
}
void ReadXYZ(TStream&, TIEBitmap*, TIOParamsVals&, TIOProgressRecord&, bool) {}

void AddEntry(TIEFileFormatId type, const char* ext, TIETryRoutine tryFn, TIEReadRoutine read = &ReadXYZ) {
  IEFileFormatAdd(std::make_unique<TIEFileFormatInfo>(type, "Test format", ext, false, iedpNone, read, nullptr,
                                                      tryFn));
}

// A private temporary folder for the fixtures of one test suite.

class Detection : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    IEBuildFormatRegistry();
    dir_ = new TempDir;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { AddEntry(kRunTimeType, "XYZ", &TryXYZ); }
  void TearDown() override {
    for (TIEFileFormatId t : {kRunTimeType, 1001, 1002, 1003}) IEFileFormatRemove(t);
  }

  // Makes a fixture with ImageMagick once per suite; "" when it cannot.
  static std::string Convert(const std::string& args, const std::string& name) {
    const std::string out = dir_->File(name);
    if (fs::exists(out)) return out;
    if (!HaveProgram(kConvert)) return {};
    const std::string cmd = std::string(kConvert) + " " + args + " '" + out + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && fs::exists(out) ? out : std::string();
  }

  static TempDir* dir_;
};
TempDir* Detection::dir_ = nullptr;

// ---- The table of fixtures ----

bool HasJpegSOI(TStream& s) { return FindJpegSOI(s, true) >= 0; }
bool TiffNotRaw(TStream& s) { return IsTIFFStream(s) && !IsRawTIFFStream(s); }
// A TIFF-structured camera raw file, detected once the camera raw test answers.
bool RawTiffReady(TStream& s) {
  const int64_t p = s.Position();
  if (!IsRawTIFFStream(s)) return false;
  s.SetPosition(p);
  return IsRAWStream(s);
}

// A small camera raw file in DNG form: 32 x 32 16-bit samples under an RGGB
// colour filter, with the colour tags a raw decoder needs.
Bytes SmallDng() {
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    Bytes value;
  };
  auto le = [](uint64_t v, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
  };
  auto shorts = [&](std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v) b = Cat(b, le(x, 2));
    return b;
  };
  auto text = [](const char* t) { return Bytes(t, t + std::strlen(t) + 1); };
  const uint32_t w = 32, h = 32;  // raw decoders take nothing below 22 pixels
  Bytes pixels;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pixels = Cat(pixels, le(1000 + 900 * x + 500 * y, 2));
  Bytes matrix, neutral;
  for (int i = 0; i < 9; ++i) matrix = Cat(Cat(matrix, le(i % 4 == 0 ? 10000 : 0, 4)), le(10000, 4));
  for (int i = 0; i < 3; ++i) neutral = Cat(Cat(neutral, le(1, 4)), le(1, 4));
  std::vector<Entry> entries = {
      {254, 4, 1, le(0, 4)},          {256, 4, 1, le(w, 4)},           {257, 4, 1, le(h, 4)},
      {258, 3, 1, le(16, 2)},         {259, 3, 1, le(1, 2)},           {262, 3, 1, le(32803, 2)},
      {271, 2, 8, text("Lumaris")},   {272, 2, 5, text("Test")},       {273, 4, 1, le(8, 4)},
      {274, 3, 1, le(1, 2)},          {277, 3, 1, le(1, 2)},           {278, 4, 1, le(h, 4)},
      {279, 4, 1, le(w * h * 2, 4)},  {284, 3, 1, le(1, 2)},           {33421, 3, 2, shorts({2, 2})},
      {33422, 1, 4, Bytes{0, 1, 1, 2}}, {50706, 1, 4, Bytes{1, 4, 0, 0}}, {50708, 2, 13, text("Lumaris Test")},
      {50717, 3, 1, le(65535, 2)},    {50721, 10, 9, matrix},          {50728, 5, 3, neutral},
      {50778, 3, 1, le(21, 2)},
  };
  // Header, pixels (at 8), the IFD, then the values that do not fit an entry.
  Bytes out = Cat(Bytes{'I', 'I', 42, 0}, le(8 + pixels.size(), 4));
  out = Cat(out, pixels);
  const uint32_t ifd = uint32_t(out.size());
  uint32_t extra = ifd + 2 + uint32_t(entries.size()) * 12 + 4;
  Bytes dir = le(entries.size(), 2), tail;
  for (const Entry& e : entries) {
    dir = Cat(Cat(Cat(dir, le(e.tag, 2)), le(e.type, 2)), le(e.count, 4));
    if (e.value.size() <= 4) {
      Bytes v = e.value;
      v.resize(4, 0);
      dir = Cat(dir, v);
    } else {
      dir = Cat(dir, le(extra + tail.size(), 4));
      tail = Cat(tail, e.value);
      if (tail.size() & 1) tail.push_back(0);
    }
  }
  return Cat(Cat(Cat(out, dir), le(0, 4)), tail);
}

// A TIFF-structured camera raw file that the raw decoder does not take.
bool RawTiffRefused(TStream& s) {
  const int64_t p = s.Position();
  if (!IsRawTIFFStream(s)) return false;
  s.SetPosition(p);
  return !IsRAWStream(s);
}

struct FileRow {
  const char* name;
  // ImageMagick arguments before the output name, or a special maker.
  const char* convertArgs;
  TIEFileFormatId expected;
  bool (*needs)(TStream&);  // the recogniser the row waits for, or null
  std::vector<std::string> mimes;  // what `file` may say for this format
};

TEST_F(Detection, FixturesFromIndependentTools) {
  ASSERT_TRUE(dir_->ok());
  const bool haveFile = lumaris_test::NeedTools({"file"});
  const std::vector<FileRow> rows = {
      {"red.gif", "-size 8x8 xc:red", ioGIF, nullptr, {"image/gif"}},
      {"red.bmp", "-size 8x8 xc:red", ioBMP, nullptr, {"image/bmp", "image/x-ms-bmp"}},
      {"red.pcx", "-size 8x8 xc:red", ioPCX, nullptr, {"image/x-pcx", "image/vnd.zbrush.pcx"}},
      {"gray.pcx", "-size 8x8 xc:gray -depth 8 -type grayscale", ioPCX, nullptr, {"image/x-pcx", "image/vnd.zbrush.pcx"}},
      {"bw.pcx", "-size 16x8 pattern:checkerboard -monochrome", ioPCX, nullptr, {"image/x-pcx", "image/vnd.zbrush.pcx"}},
      // A Targa whose 10-byte image ID makes it start 0A 00 02: never PCX.
      {"comment.tga", "-size 200x20 xc:red -set comment 0123456789", ioTGA, &IsTGAStream, {"image/x-tga"}},
      {"red.png", "-size 8x8 xc:red", ioPNG, &IsPNGStream, {"image/png"}},
      {"red.jpg", "-size 8x8 xc:red", ioJPEG, &HasJpegSOI, {"image/jpeg"}},
      {"red.tif", "-size 8x8 xc:red", ioTIFF, &TiffNotRaw, {"image/tiff"}},
      {"red.ico", "-size 16x16 xc:red", ioICO, &IsICOStream, {"image/vnd.microsoft.icon", "image/x-icon"}},
      {"red.tga", "-size 8x8 xc:red", ioTGA, &IsTGAStream, {"image/x-tga"}},
      {"red.ppm", "-size 8x8 xc:red", ioPXM, &IsPXMStream, {"image/x-portable-pixmap"}},
      {"gray.pgm", "-size 8x8 xc:gray", ioPXM, &IsPXMStream, {"image/x-portable-greymap"}},
      {"black.pbm", "-size 8x8 xc:black", ioPXM, &IsPXMStream, {"image/x-portable-bitmap"}},
      {"red.jp2", "-size 8x8 xc:red", ioJP2, &IsJP2Stream, {"image/jp2"}},
      {"red.j2k", "-size 8x8 xc:red", ioJ2K, &IsJ2KStream, {"image/x-jp2-codestream"}},
      {"red.dcx", "-size 8x8 xc:red", ioDCX, &IsDCXStream, {"image/x-dcx"}},
      {"red.psd", "-size 8x8 xc:red", ioPSD, &IsPSDStream, {"image/vnd.adobe.photoshop"}},
      {"red.avi", nullptr, ioAVI, nullptr, {"video/x-msvideo"}},
      {"red.dcm", nullptr, ioDICOM, &IsDICOMStream, {"application/dicom"}},
      // A colour-filter-array TIFF (camera raw) is no plain TIFF: left to the camera raw test.
      {"camera.dng", nullptr, ioRAW, &RawTiffReady, {"image/tiff", "image/x-adobe-dng"}},
      {"red.jxr", nullptr, ioHDP, &IsHDPStream, {"image/jxr", "image/vnd.ms-photo"}},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path;
    if (row.convertArgs) {
      path = Convert(row.convertArgs, row.name);
    } else if (row.expected == ioAVI) {
      path = TestDataDir() + "/detect/red16.avi";  // made by ffmpeg (mjpeg, 16x16, one frame)
    } else if (row.expected == ioRAW) {
      path = dir_->File(row.name);
      WriteFile(path, SmallDng());
    } else if (row.expected == ioHDP) {
      const std::string bmp = Convert("-size 8x8 xc:red -depth 8", "for-jxr.bmp");
      path = dir_->File(row.name);
      if (bmp.empty() || !lumaris_test::NeedTools({"JxrEncApp"}) ||
          std::system(("JxrEncApp -i '" + bmp + "' -o '" + path + "' >/dev/null 2>&1").c_str()) != 0)
        path.clear();
    } else if (row.expected == ioDICOM) {
      const std::string jpg = Convert("-size 8x8 xc:red", "for-dicom.jpg");
      path = dir_->File(row.name);
      if (jpg.empty() || !lumaris_test::NeedTools({"img2dcm"}) ||
          std::system(("img2dcm '" + jpg + "' '" + path + "' >/dev/null 2>&1").c_str()) != 0)
        path.clear();
    }
    if (path.empty()) {
      lumaris_test::NoteMissing(std::string(row.name) + ": its maker (ImageMagick, jxrlib, dcmtk) is missing");
      continue;
    }
    const Bytes b = ReadFile(path);
    ASSERT_FALSE(b.empty());
    if (haveFile) {
      const std::string mime = Capture("file --brief --mime-type '" + path + "'");
      if (mime != "application/octet-stream" && mime != "text/plain") {
        bool known = false;
        for (const std::string& m : row.mimes) known = known || m == mime;
        EXPECT_TRUE(known) << "file says " << mime;
      }
    }
    if (row.needs) {
      TIEMemStream s(b.data(), int64_t(b.size()));
      EXPECT_TRUE(row.needs(s)) << "the recogniser does not take its own fixture";
    }
    for (size_t at : {size_t(0), size_t(100)})
      EXPECT_EQ(Detect(b, at), row.expected) << "at offset " << at;
  }
}

TEST_F(Detection, StreamHeadersAndViewStreams) {
  const Bytes payload = Fill(40, 0x55);
  struct Row {
    const char* what;
    Bytes bytes;
    TIEFileFormatId expected;
    bool anywhere = true;  // the container of layers and objects starts at 0 by definition
  };
  const std::vector<Row> rows = {
      {"JPEG stream header", StreamHeader("JFIF", payload), ioJPEG},
      {"TIFF stream header", StreamHeader("TIFF", payload), ioTIFF},
      {"PCX stream header", StreamHeader("PCX2", payload), ioPCX},
      {"older PCX header", Cat(Bytes{'P', 'C', 'X', 0}, payload), ioPCX},
      {"vector objects, version R", IEVStream('R'), ioIEV},
      {"vector objects, version 1", IEVStream('1'), ioIEV},
      {"layers, version 6", Cat(LayersHeader(6), payload), ioLYR},
      {"layers, version 1", LayersHeader(1), ioLYR},
      {"layers and objects", ALLStream(), ioALL, false},
      {"AVI header", Cat(Str("RIFF"), Cat(Bytes{1, 0, 0, 0}, Str("AVI LIST"))), ioAVI},
      {"run-time format", Cat(Str("XYZF"), payload), kRunTimeType},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Detect(r.bytes), r.expected);
    if (r.anywhere) {
      EXPECT_EQ(Detect(r.bytes, 100), r.expected);
    }
  }
}

// The byte rules of the fixed-offset tests and the probes, at their edges.
TEST_F(Detection, SignatureEdges) {
  auto pcx = [](uint8_t version, uint8_t encoding, uint8_t bpp, size_t size) {
    Bytes b(size, 0);
    b[0] = 0x0A;
    b[1] = version;
    b[2] = encoding;
    b[3] = bpp;
    return b;
  };
  Bytes layersV0 = LayersHeader(0), layersNeg = LayersHeader(-1);
  Bytes allPastEnd = ALLStream(), allNotIEV = ALLStream(4);
  PutLE32(allPastEnd, 0, uint32_t(allPastEnd.size() + 1));
  struct Row {
    const char* what;
    Bytes bytes;
    TIEFileFormatId expected;
  };
  const std::vector<Row> rows = {
      {"empty", {}, ioUnknown},
      {"lone 12-byte JPEG header", StreamHeader("JFIF", {}), ioUnknown},
      {"JPEG header and one byte", StreamHeader("JFIF", {0}), ioJPEG},
      {"JFIF without its zero", Cat(Str("JFIFX"), Fill(20, 0)), ioUnknown},
      {"lone TIFF header", StreamHeader("TIFF", {}), ioUnknown},
      {"lone PCX2 header", StreamHeader("PCX2", {}), ioUnknown},
      {"older PCX header alone", Bytes{'P', 'C', 'X', 0}, ioUnknown},
      {"older PCX header and a byte", Bytes{'P', 'C', 'X', 0, 0}, ioPCX},
      {"PCX1 is no header", Cat(Str("PCX1"), Fill(20, 0)), ioUnknown},
      {"GIF in 13 bytes", Cat(Str("GIF89a"), Fill(7, 0)), ioUnknown},
      {"GIF in 14 bytes", Cat(Str("GIF89a"), Fill(8, 0)), ioGIF},
      {"BM in 14 bytes", Cat(Str("BM"), Fill(12, 0)), ioUnknown},
      {"BM in 15 bytes", Cat(Str("BM"), Fill(13, 0)), ioBMP},
      {"PCX version 5", pcx(5, 1, 8, 200), ioPCX},
      {"PCX version 0, no RLE, 1 bit", pcx(0, 0, 1, 200), ioPCX},
      {"PCX version 6", pcx(6, 1, 8, 200), ioUnknown},
      {"PCX in 128 bytes", pcx(5, 1, 8, 128), ioUnknown},
      {"PCX in 129 bytes", pcx(5, 1, 8, 129), ioPCX},
      {"PCX encoding 2", pcx(5, 2, 8, 200), ioUnknown},
      {"PCX 3 bits per pixel", pcx(5, 1, 3, 200), ioUnknown},
      {"PCX 24 bits per pixel", pcx(5, 1, 24, 200), ioUnknown},
      {"Targa with a 10-byte ID", pcx(0, 2, 0, 200), ioUnknown},
      {"Targa with a 10-byte ID and a colour map", pcx(1, 1, 0, 200), ioUnknown},
      {"IEV version 0", IEVStream('0'), ioUnknown},
      {"IEV version S", IEVStream('S'), ioUnknown},
      {"IEV cut after the signature", Str("IEV"), ioUnknown},
      {"layers version 0", layersV0, ioUnknown},
      {"layers version -1", layersNeg, ioUnknown},
      {"layers header cut to 24 bytes", Bytes(layersV0.begin(), layersV0.begin() + 24), ioUnknown},
      {"container offset past the end", allPastEnd, ioUnknown},
      {"container offset not at an IEV stream", allNotIEV, ioUnknown},
      {"RIFF WAVE", Cat(Str("RIFF"), Cat(Bytes{1, 0, 0, 0}, Str("WAVEfmt "))), ioUnknown},
      {"RIFF AVI cut", Cat(Str("RIFF"), Cat(Bytes{1, 0, 0, 0}, Str("AVI"))), ioUnknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Detect(r.bytes), r.expected);
  }
}

TEST_F(Detection, JpegAfterJunkOnceTheSearchExists) {
  Bytes jpeg = Cat(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, Str("JFIF"));
  jpeg = Cat(jpeg, Fill(200, 0));
  const Bytes junked = Cat(Bytes{0x00, 0x00, 0x07, 0x09, 0x11}, jpeg);
  TIEMemStream s(junked.data(), int64_t(junked.size()));
  ASSERT_GE(FindJpegSOI(s, true), 0);
  EXPECT_EQ(Detect(junked), ioJPEG);
  EXPECT_EQ(Detect(junked, 100), ioJPEG);
}

// A stream of a given virtual size whose first bytes are given and the rest zero.
class SparseStream : public TStream {
public:
  SparseStream(Bytes head, int64_t size) : head_(std::move(head)), size_(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - pos_));
    for (int64_t i = 0; i < n; ++i)
      static_cast<uint8_t*>(buffer)[i] = pos_ + i < int64_t(head_.size()) ? head_[size_t(pos_ + i)] : 0;
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    pos_ = std::max<int64_t>(0, (origin == soBeginning ? 0 : origin == soCurrent ? pos_ : size_) + offset);
    return pos_;
  }
  int64_t Size() override { return size_; }

private:
  Bytes head_;
  int64_t size_;
  int64_t pos_ = 0;
};

// A stream that raises on every read after the first `reads`.
class FailingStream : public SparseStream {
public:
  FailingStream(Bytes head, int reads) : SparseStream(std::move(head), 1000), reads_(reads) {}
  int64_t Read(void* buffer, int64_t count) override {
    if (reads_-- <= 0) throw EReadError("Stream read error");
    return SparseStream::Read(buffer, count);
  }

private:
  int reads_;
};

TEST_F(Detection, StreamOfFourGibibytesSkipsNoTest) {
  // The low 32 bits of this size are 5: too short for a GIF test if they were used.
  SparseStream s(Cat(Str("GIF89a"), Fill(10, 0)), (int64_t(1) << 32) + 5);
  EXPECT_EQ(FindStreamFormat(s), ioGIF);
  EXPECT_EQ(s.Position(), 0);
}

TEST_F(Detection, PositionComesBack) {
  {
    TMemoryStream empty;
    EXPECT_EQ(FindStreamFormat(empty), ioUnknown);
    EXPECT_EQ(empty.Position(), 0);
  }
  {
    // Standing past the end.
    TMemoryStream m;
    const Bytes gif = Cat(Str("GIF89a"), Fill(20, 0));
    m.WriteBuffer(gif.data(), int64_t(gif.size()));
    m.SetPosition(500);
    EXPECT_EQ(FindStreamFormat(m), ioUnknown);
    EXPECT_EQ(m.Position(), 500);
  }
  {
    // A stream that raises part-way: 0, position kept.
    FailingStream f(Cat(Str("XYZF"), Fill(10, 0)), 1);
    f.SetPosition(3);
    EXPECT_EQ(FindStreamFormat(f), ioUnknown);
    EXPECT_EQ(f.Position(), 3);
  }
}

// Run-time recognisers that move the stream, check where they start, or raise.
int64_t g_entry = -1;
int g_wrongStarts = 0;
bool MoveAndRefuse(TStream& s, TIEFileFormatId) {
  if (s.Position() != g_entry) ++g_wrongStarts;
  uint8_t b[3];
  s.Read(b, 3);
  s.Seek(7, soCurrent);
  return false;
}
bool CheckStartAndAccept(TStream& s, TIEFileFormatId t) {
  if (s.Position() != g_entry) ++g_wrongStarts;
  s.Seek(11, soCurrent);
  return true;
}
bool Raise(TStream& s, TIEFileFormatId) {
  s.Seek(5, soCurrent);
  throw std::runtime_error("recogniser failed");
}

TEST_F(Detection, RunTimeRecognisersStartAtTheEntryPosition) {
  IEFileFormatRemove(kRunTimeType);
  AddEntry(1001, "", &MoveAndRefuse);
  AddEntry(1002, "", &CheckStartAndAccept);
  // Bytes no built-in recogniser takes (0x01 everywhere would pass for a Targa header).
  const Bytes junk = Fill(60, 0xEE);
  g_entry = 100;
  g_wrongStarts = 0;
  EXPECT_EQ(Detect(junk, 100), 1002);
  EXPECT_EQ(g_wrongStarts, 0);

  // A recogniser that raises ends detection with 0; the position still comes back.
  IEFileFormatRemove(1002);
  AddEntry(1003, "", &Raise);
  AddEntry(1002, "", &CheckStartAndAccept);
  EXPECT_EQ(Detect(junk, 100), ioUnknown);
  EXPECT_EQ(Detect({}, 0), ioUnknown);
}

TEST_F(Detection, ViewProbesRestoreThePosition) {
  const std::vector<std::pair<Bytes, bool (*)(TStream&)>> cases = {
      {IEVStream('R'), &IsIEVStream},   {Str("IE"), &IsIEVStream},       {LayersHeader(6), &IsLayersStream},
      {LayersHeader(0), &IsLayersStream}, {ALLStream(), &IsALLStream},     {ALLStream(4), &IsALLStream},
      {Bytes{1, 2}, &IsALLStream},
  };
  for (const auto& [bytes, probe] : cases) {
    TMemoryStream m;
    const Bytes all = Cat(Fill(9, 0), bytes);
    m.WriteBuffer(all.data(), int64_t(all.size()));
    m.SetPosition(9);
    probe(m);
    EXPECT_EQ(m.Position(), 9);
  }
  // The container's IEV position counts from the stream's start.
  TMemoryStream m;
  Bytes all = ALLStream();
  m.WriteBuffer(all.data(), int64_t(all.size()));
  m.SetPosition(0);
  EXPECT_TRUE(IsALLStream(m));
  EXPECT_FALSE(IsLayersStream(m));
  EXPECT_FALSE(IsIEVStream(m));
}

// ---- Files ----

TEST_F(Detection, FileFormatByContentAndExtension) {
  ASSERT_TRUE(dir_->ok());
  const std::string gif = Convert("-size 8x8 xc:red", "file.gif");
  if (gif.empty()) LUMARIS_MISSING() << "ImageMagick is missing";
  const Bytes g = ReadFile(gif);
  auto named = [&](const std::string& name, const Bytes& b) {
    const std::string p = dir_->File(name);
    WriteFile(p, b);
    return p;
  };
  struct Row {
    std::string path;
    TIEFileFormatId verified, unverified;
  };
  const std::string folder = dir_->File("folder.gif");
  fs::create_directories(folder);
  const std::string fifo = dir_->File("pipe.gif");
  ::mkfifo(fifo.c_str(), 0600);
  const std::vector<Row> rows = {
      {gif, ioGIF, ioGIF},
      {named("gif-as.jpg", g), ioUnknown, ioGIF},
      {named("gif-as.JPG", g), ioUnknown, ioGIF},
      {named("gif-as.unknownext", g), ioUnknown, ioGIF},
      {named("gif-without-extension", g), ioUnknown, ioGIF},
      {named("gif-as.xyz", g), kRunTimeType, kRunTimeType},   // a run-time entry's extension wins
      {named("gif-as.XYZ", g), kRunTimeType, kRunTimeType},
      {named("xyz-as.gif", Cat(Str("XYZF"), Fill(20, 0))), ioUnknown, kRunTimeType},
      {named("empty.gif", {}), ioUnknown, ioUnknown},
      {named("junk.gif", Fill(300, 0xEE)), ioUnknown, ioUnknown},
      {named("ünïcode.gif", g), ioGIF, ioGIF},
      {folder, ioUnknown, ioUnknown},
      {fifo, ioUnknown, ioUnknown},  // never opened: it would block
      {dir_->File("missing.gif"), ioUnknown, ioUnknown},
      {"", ioUnknown, ioUnknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(FindFileFormat(r.path, true), r.verified);
    EXPECT_EQ(FindFileFormat(r.path, false), r.unverified);
  }
}

// A copy of a little-endian TIFF whose first IFD gains DNGVersion 1.4.0.0
// (BYTE x 4): a new IFD 0 at the end, the old entries and the new one.
Bytes DngLike(Bytes t) {
  if (t.size() < 8 || t[0] != 'I') return t;
  const uint32_t first = uint32_t(t[4] | t[5] << 8 | t[6] << 16) | uint32_t(t[7]) << 24;
  if (first + 2 > t.size()) return t;
  const uint16_t n = uint16_t(t[first] | t[first + 1] << 8);
  if (first + 2 + n * 12u + 4 > t.size()) return t;
  if (t.size() & 1) t.push_back(0);
  const uint32_t at = uint32_t(t.size());
  std::vector<std::array<uint8_t, 12>> entries(n);
  for (uint16_t i = 0; i < n; ++i) std::copy_n(t.begin() + first + 2 + i * 12, 12, entries[i].begin());
  entries.push_back({0x12, 0xC6, 1, 0, 4, 0, 0, 0, 1, 4, 0, 0});  // 50706, BYTE, 4, {1, 4, 0, 0}
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return (a[0] | a[1] << 8) < (b[0] | b[1] << 8); });
  const uint16_t m = uint16_t(entries.size());
  t.push_back(uint8_t(m));
  t.push_back(uint8_t(m >> 8));
  for (const auto& e : entries) t.insert(t.end(), e.begin(), e.end());
  for (int k = 0; k < 4; ++k) t.push_back(0);
  for (int k = 0; k < 4; ++k) t[4 + k] = uint8_t(at >> (8 * k));
  return t;
}

// Rows that need a format's recogniser; each runs once its recogniser answers.
TEST_F(Detection, FileFormatRowsOfTheFormats) {
  ASSERT_TRUE(dir_->ok());
  const std::string png = Convert("-size 8x8 xc:red", "ext.png");
  const std::string ico = Convert("-size 16x16 xc:red", "ext.ico");
  const std::string tif = Convert("-size 8x8 xc:red", "ext.tif");
  if (png.empty() || ico.empty() || tif.empty()) LUMARIS_MISSING() << "ImageMagick is missing";
  Bytes icoBytes = ReadFile(ico), curBytes = icoBytes;
  curBytes[2] = 2;  // the directory's type: 1 icon, 2 cursor
  auto named = [&](const std::string& name, const Bytes& b) {
    const std::string p = dir_->File(name);
    WriteFile(p, b);
    return p;
  };
  struct Row {
    std::string path;
    bool (*needs)(TStream&);
    TIEFileFormatId verified, unverified;
  };
  const std::vector<Row> rows = {
      {named("png-as.jpg", ReadFile(png)), &IsPNGStream, ioUnknown, ioPNG},
      {named("icon-as.cur", icoBytes), &IsICOStream, ioCUR, ioICO},
      {named("cursor-as.ico", curBytes), &IsCURStream, ioICO, ioCUR},
      // The swap is between icons and cursors only.
      {named("icon-as.jpg", icoBytes), &IsICOStream, ioUnknown, ioICO},
      {named("tiff-as.nef", ReadFile(tif)), &TiffNotRaw, ioRAW, ioRAW},
      // DNG has no extension in the registry: only the content speaks.
      {named("camera.dng", SmallDng()), &RawTiffReady, ioUnknown, ioRAW},
      {named("camera.nef", SmallDng()), &RawTiffReady, ioRAW, ioRAW},
      // Raw-like, refused by the raw decoder: opened as the TIFF it is, also
      // under a camera raw extension.
      {named("dng-like.dng", DngLike(ReadFile(tif))), &RawTiffRefused, ioUnknown, ioTIFF},
      {named("dng-like.nef", DngLike(ReadFile(tif))), &RawTiffRefused, ioTIFF, ioTIFF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const Bytes b = ReadFile(r.path);
    TIEMemStream s(b.data(), int64_t(b.size()));
    EXPECT_TRUE(r.needs(s)) << "the fixture is not of the kind the row is about";
    EXPECT_EQ(FindFileFormat(r.path, true), r.verified);
    EXPECT_EQ(FindFileFormat(r.path, false), r.unverified);
  }
  // The refused raw-like file opens under its camera raw name, as the TIFF
  // it is.
  TVizidAdIO io;
  io.LoadFromFile(dir_->File("dng-like.nef"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  EXPECT_EQ(io.IEBitmap()->Width(), 8);
}

TEST_F(Detection, KnownFormatByExtension) {
  AddEntry(1001, "QQQ", &TryXYZ, nullptr);  // run-time, write-only
  struct Row {
    const char* name;
    bool known;
  };
  const Row rows[] = {
      {"a.jpg", true},       {"/x/y/A.JPEG", true}, {"a.tif", true},  {"a.xyz", true},  {"a.ps", false},
      {"a.pdf", false},      {"a.qqq", false},      {"a.none", false}, {"a", false},     {"", false},
      {"/x.jpg/file", false}, {"a.", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsKnownFormat(r.name), r.known) << r.name;
}

// Every prefix of a few real files, each in a buffer of exactly its size: no
// crash, no read past the end, position kept, and a prefix is either not
// recognised or recognised as the whole file is.
TEST_F(Detection, TruncatedRealFiles) {
  LUMARIS_TESTIMAGE(root, "");
  const char* files[] = {
      "pillow/test_extents.gif",   "pillow/bmp/g/pal1wb.bmp",      "pillow/01r_00.pcx",
      "pillow/7x13.png",           "pillow/multiple_exif.jpg",     "pillow/multipage-lastframe.tif",
      "pillow/hopper_draw.ico",    "pillow/five_channels.psd",     "pillow/comment.jp2",
      "pillow/tga/common/200x32_l_tl_rle.tga",
  };
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const Bytes whole = ReadFile(root + name);
    if (whole.empty()) {
      lumaris_test::NoteMissing(std::string(name) + " is missing");
      continue;
    }
    TIEMemStream full(whole.data(), int64_t(whole.size()));
    const TIEFileFormatId type = FindStreamFormat(full);
    for (size_t n = 0; n <= whole.size(); ++n) {
      std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
      std::memcpy(cut.get(), whole.data(), n);
      TIEMemStream s(cut.get(), int64_t(n));
      const TIEFileFormatId got = FindStreamFormat(s);
      ASSERT_EQ(s.Position(), 0) << n << " bytes";
      ASSERT_TRUE(got == ioUnknown || got == type) << n << " bytes gave " << got << ", the whole file " << type;
    }
  }
}

}  // namespace
