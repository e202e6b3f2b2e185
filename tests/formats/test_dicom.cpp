// DICOM reader: the transfer syntaxes of one image give the same pixels, gray
// and colour images equal dcm2pnm's, hand-built files show the element
// walking, the window and rescale rules, palettes and frames, and cut or
// unsupported files fail with their tags kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/iedicom.h"
#include "io/iedetect.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/pnm_reader.h"

namespace test_dicom {

namespace {

// Feeds sample files, files converted by command-line tools and byte strings built in memory to
// the DICOM reader, then checks the pixels, parameters and tags it leaves. Most tests go through
// ReadBytes, which gives each read a fresh bitmap and turns the abort flag into ok; the test of
// refused compressed frames calls the reader directly because it needs a bitmap with content
// beforehand. DicomBuilder appends elements to one string, so the order of calls is the order in
// the file and pixel data go in last. Reference pixels come from another sample, from dcmtk or
// djpeg output read as PNM, or from arithmetic in the test.
struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
};

// The reader returns no status here: failure shows as the abort flag being set, and the params and
// tags gathered until then are still handed back for the caller to inspect.
std::unique_ptr<Loaded> ReadBytes(const std::string& bytes, int index = 0, bool preview = false) {
  auto r = std::make_unique<Loaded>();
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  std::atomic<bool> aborting{false};
  // The record is given the address of aborting, so the flag is declared first and outlives it.
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  // The frame is chosen through the params, so the index must be set before the read. It counts
  // from 0.
  r->params.ImageIndex = index;
  ReadDICOMStream(s, r->params, &r->bitmap, preview, progress);
  r->ok = !aborting.load();
  return r;
}

std::unique_ptr<Loaded> ReadFile(const std::string& path, int index = 0) { return ReadBytes(ReadFileBytes(path), index); }

// ---- A builder of small explicit little-endian files ----

struct DicomBuilder {
  std::string b;
  // Leaves out the type code and uses 32-bit lengths for all groups but 2, which stays explicit.
  // It is set after construction, so the constructor's own element is explicit in either case.
  bool implicit = false;
  // Writes 128 zero bytes and the magic, 132 in all, then the transfer syntax element. The syntax
  // text only labels the file: it does not switch the builder's encoding, so a caller wanting
  // implicit elements sets the flag too. Without a preamble the syntax element is still written.
  explicit DicomBuilder(bool preamble = true, const char* syntax = "1.2.840.10008.1.2.1") {
    if (preamble) b = std::string(128, '\0') + "DICM";
    Text(0x0002, 0x0010, "UI", syntax);
  }
  // Low byte first, whatever the byte order of the machine running the test.
  void U16(uint16_t v) { b += char(v & 255), b += char(v >> 8); }
  void U32(uint32_t v) { U16(uint16_t(v & 0xFFFF)), U16(uint16_t(v >> 16)); }
  // Writes the tag, type and length, and leaves the value to the caller, who must append exactly
  // len bytes or the next element starts at the wrong place. Passing 0xFFFFFFFF with a long-form
  // type starts an element of undefined length, which the caller closes with a delimiter.
  void Head(uint16_t g, uint16_t e, const char* vr, uint32_t len) {
    U16(g), U16(e);
    if (implicit && g != 2) return U32(len);
    b += vr;
    // A std::string makes the search below compare characters; two plain char pointers would
    // compare addresses.
    const std::string v = vr;
    static const char* kLong[] = {"OB", "OW", "SQ", "UN", "UT", "OD", "OF", "OL", "OV", "SV", "UC", "UR", "UV"};
    if (std::find_if(std::begin(kLong), std::end(kLong), [&](const char* l) { return v == l; }) != std::end(kLong)) {
      // The long form has two reserved zero bytes before a 32-bit length, so this header takes 12
      // bytes against 8 in the short form.
      U16(0), U32(len);
    } else {
      // The short form holds at most 65535; a larger len would lose its upper bits here.
      U16(uint16_t(len));
    }
  }
  void Text(uint16_t g, uint16_t e, const char* vr, std::string t) {
    // Values have even length: UIDs are padded with a zero byte, other text with a space. The
    // frame count "3" is thus stored as "3 " with length 2, the padding being counted.
    if (t.size() % 2) t += (std::string(vr) == "UI" ? '\0' : ' ');
    Head(g, e, vr, uint32_t(t.size()));
    b += t;
  }
  void Us(uint16_t g, uint16_t e, uint16_t v) {
    Head(g, e, "US", 2);
    U16(v);
  }
  // Writes the image description in ascending tag order. rep is 0 for unsigned and 1 for two's
  // complement samples; stored may be smaller than bits, which leaves spare bits above the value.
  // No high bit, planar or frame count element is written, so a test that needs one adds it
  // itself.
  void Image(int cols, int rows, int bits, int stored, int rep, const char* photometric, int samples = 1) {
    Us(0x0028, 0x0002, uint16_t(samples));
    Text(0x0028, 0x0004, "CS", photometric);
    Us(0x0028, 0x0010, uint16_t(rows));
    Us(0x0028, 0x0011, uint16_t(cols));
    Us(0x0028, 0x0100, uint16_t(bits));
    Us(0x0028, 0x0101, uint16_t(stored));
    Us(0x0028, 0x0103, uint16_t(rep));
  }
  void Pixels16(const std::vector<uint16_t>& v) {
    Head(0x7FE0, 0x0010, "OW", uint32_t(v.size() * 2));
    for (uint16_t x : v) U16(x);
  }
  // The length is the exact byte count with no padding, so 15 pixels give a length of 15.
  void Pixels8(const std::vector<uint8_t>& v) {
    Head(0x7FE0, 0x0010, "OB", uint32_t(v.size()));
    b.append(reinterpret_cast<const char*>(v.data()), v.size());
  }
  // Encapsulated pixel data: an empty offset table, then one fragment per frame.
  void Fragments(const std::vector<std::string>& frames) {
    // The undefined length means a reader finds the end by walking the items up to the sequence
    // delimiter.
    Head(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
    // Items carry a tag and a 32-bit length but no type code, so they bypass Head. The string is
    // taken by value because an odd fragment gets a zero byte appended.
    auto item = [&](std::string f) {
      if (f.size() % 2) f += '\0';
      U16(0xFFFE), U16(0xE000), U32(uint32_t(f.size()));
      b += f;
    };
    item("");
    for (const std::string& f : frames) item(f);
    U16(0xFFFE), U16(0xE0DD), U32(0);
  }
};

// An RLE fragment: the 64-byte header, then the segments.
std::string RleFragment(const std::vector<std::string>& segments) {
  // The header holds the segment count and then one 32-bit offset per segment, unused ones staying
  // zero. There is room for 15 segments; a sixteenth offset would land past the 64 bytes.
  std::string h(64, '\0');
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = char((v >> (8 * i)) & 255);
  };
  put(0, uint32_t(segments.size()));
  // Offsets count from the start of the fragment, so the first is 64. Two segments of 64 bytes
  // each get the offsets 64 and 128.
  uint32_t offset = 64;
  std::string body;
  for (size_t i = 0; i < segments.size(); ++i) {
    put(4 + 4 * i, offset);
    offset += uint32_t(segments[i].size());
    body += segments[i];
  }
  return h + body;
}

// PackBits runs of `count` copies of `value` (runs of up to 128).
std::string Runs(size_t count, uint8_t value) {
  std::string s;
  while (count > 0) {
    const size_t n = std::min<size_t>(count, 128);
    // A control byte of 1 - n repeats the next byte n times: 128 copies give -127. For n = 1 it is
    // 0, which means one literal byte and decodes to the same result. Runs(4000, 7) makes 31 runs
    // of 128 and one of 32, 64 bytes in all.
    s += char(int8_t(1 - int(n))), s += char(value);
    count -= n;
  }
  return s;
}

// A lossless JPEG (process 14, first-order prediction) of one 16-bit
// component whose every difference is 0: one Huffman code of one bit.
std::string LosslessFragment(uint16_t columns, uint16_t rows, size_t scanBytes) {
  std::string j = "\xFF\xD8";
  // JPEG stores its numbers high byte first, the reverse of the builder's U16.
  auto u16 = [&](uint16_t v) { j += char(v >> 8), j += char(v & 255); };
  // The lossless frame header: 16-bit precision, then rows before columns, then one component.
  j += "\xFF\xC3", u16(11), j += char(16), u16(rows), u16(columns), j += char(1);
  j += char(1), j += char(0x11), j += char(0);
  // The Huffman table has a single code, one bit long, for difference category 0, which needs no
  // extra bits.
  j += "\xFF\xC4", u16(2 + 17 + 1), j += char(0);
  j += char(1) + std::string(15, '\0');
  j += char(0);
  j += "\xFF\xDA", u16(8), j += char(1), j += char(1), j += char(0), j += char(1), j += char(0), j += char(0);
  // Each zero bit is one complete pixel, so scanBytes sets how many the scan holds: 512 bytes give
  // 4096 pixels, just enough for 64 x 64. Zero bytes also need no stuffing, as 0xFF would.
  j += std::string(scanBytes, '\0');
  j += "\xFF\xD9";
  return j;
}

// ---- Syntaxes of one image ----

TEST(DicomRead, TransferSyntaxesOfOneImageAgree) {
  LUMARIS_TESTIMAGE(dir, "dicom");
  TempDir tmp;
  // The uncompressed sample is the reference; its format and width are checked first because the
  // comparison below reads 16-bit pixels up to column 63.
  auto ref = ReadFile(dir + "/MR_small.dcm");
  ASSERT_TRUE(ref->ok);
  ASSERT_EQ(ref->bitmap.PixelFormat(), ie16g);
  ASSERT_EQ(ref->bitmap.Width(), 64);
  std::vector<std::string> files;
  for (const char* f : {"MR_small_implicit.dcm", "MR_small_bigendian.dcm", "MR_small_expb.dcm", "MR_small_RLE.dcm",
                        "MR_small_jp2klossless.dcm", "MR_small_padded.dcm"})
    files.push_back(dir + "/" + f);
  if (lumaris_test::NeedTools({"dcmcjpeg"})) {
    // Lossless JPEG, first-order prediction and selection value 1..7.
    for (const char* opt : {"+e1", "+el"}) {
      const std::string out = tmp.File(std::string("lossless") + opt + ".dcm");
      ASSERT_EQ(RunTool("dcmcjpeg " + std::string(opt) + " " + ShellQuote(dir + "/MR_small.dcm") + " " +
                        ShellQuote(out) + " 2>/dev/null"),
                0);
      files.push_back(out);
    }
    // These variants join the list only if the tool accepts the options, while the two plain ones
    // above must succeed. The list size in the name keeps the accepted outputs apart.
    for (const char* opt : {"+el +sv7", "+el +sv4 +pt 0", "+el +ri 64"}) {
      const std::string out = tmp.File("lossless-" + std::to_string(files.size()) + ".dcm");
      if (RunTool("dcmcjpeg " + std::string(opt) + " " + ShellQuote(dir + "/MR_small.dcm") + " " + ShellQuote(out) +
                  " 2>/dev/null") == 0)
        files.push_back(out);
    }
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    auto r = ReadFile(f);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.PixelFormat(), ie16g);
    // Differences are counted and checked once, so a bad decode gives one failure instead of up to
    // 4096.
    int wrong = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) wrong += r->bitmap.GetPixelWord(x, y) != ref->bitmap.GetPixelWord(x, y);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(r->params.DICOM_Tags.Count(), 50);
  }
}

TEST(DicomRead, UnsupportedAndCutFilesKeepTheirTags) {
  LUMARIS_TESTIMAGE(dir, "dicom");
  for (const char* f : {"MR_small_jpeg_ls_lossless.dcm", "image_dfl.dcm", "JPGExtended.dcm", "MR_truncated.dcm"}) {
    SCOPED_TRACE(f);
    auto r = ReadFile(dir + "/" + f);
    EXPECT_FALSE(r->ok);
    // The bitmap was new and empty before the read, so this shows that no partial image is left
    // behind after a failure.
    EXPECT_TRUE(r->bitmap.IsEmpty());
    EXPECT_GT(r->params.DICOM_Tags.Count(), 5);
  }
}

// ---- Against dcm2pnm ----

// dcm2pnm's 8-bit output; with `stretch` its values spread over 0..255.
bool Dcm2Pnm(const std::string& in, const std::string& out, const std::string& opts, Pnm& pnm) {
  // JPEG files need dcmj2pnm, which has the decoders. The match is case-sensitive and looks at the
  // whole path, so a name with "JPEG2000" still goes to dcm2pnm.
  const bool jpeg = in.find("jpeg") != std::string::npos;
  if (RunTool(std::string(jpeg ? "dcmj2pnm " : "dcm2pnm --no-overlays ") + opts + " " + ShellQuote(in) + " " + ShellQuote(out) + " >/dev/null 2>&1") != 0) return false;
  return ReadPnm(out, pnm);
}

// Writes an uncompressed copy and returns its path, or an empty string when the tool fails, which
// the callers assert on.
std::string Native(const TempDir& tmp, const std::string& path, const std::string& name) {
  const std::string out = tmp.File(name);
  if (RunTool("gdcmconv --raw " + ShellQuote(path) + " " + ShellQuote(out) + " >/dev/null 2>&1") != 0) return {};
  return out;
}

TEST(DicomRead, GrayImagesAgainstDcm2pnm) {
  LUMARIS_TESTIMAGE(dir, "dicom");
  if (!HaveTool("dcm2pnm")) LUMARIS_MISSING() << "dcmtk is not installed";
  TempDir tmp;
  struct Row {
    const char* file;
    bool viaRaw;  // JPEG 2000: dcm2pnm reads gdcmconv's native copy
  };
  const Row rows[] = {{"CT_small.dcm", false},
                      {"MR_small.dcm", false},
                      {"examples_overlay.dcm", false},
                      {"JPEG2000.dcm", true},
                      {"J2K_pixelrep_mismatch.dcm", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string path = dir + "/" + row.file;
    // The reader gets the original file. This must come before path is pointed at the raw copy, or
    // the JPEG 2000 decoder would not be tested.
    auto r = ReadFile(path);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.PixelFormat(), ie16g);
    if (row.viaRaw) {
      if (!lumaris_test::NeedTools({"gdcmconv"})) continue;
      path = Native(tmp, path, std::string("raw-") + row.file);
      ASSERT_FALSE(path.empty());
    }
    // With a window in the file its first one, then a min-max stretch; else
    // the min-max window.
    bool window = false;
    for (const TIEDICOMTag& t : r->params.DICOM_Tags.Tags()) window |= t.Group == 0x0028 && t.Element == 0x1050;
    Pnm pnm;
    // "+Wi 1" applies the file's first window and "+Wm" the min-max window, matching what the
    // reader does in the two cases.
    ASSERT_TRUE(Dcm2Pnm(path, tmp.File("out.pgm"), window ? "+Wi 1" : "+Wm", pnm));
    ASSERT_EQ(pnm.w, r->bitmap.Width());
    ASSERT_EQ(pnm.h, r->bitmap.Height());
    int lo = 255, hi = 0;
    for (int v : pnm.v) lo = std::min(lo, v), hi = std::max(hi, v);
    int worst = 0;
    for (int y = 0; y < pnm.h; ++y)
      for (int x = 0; x < pnm.w; ++x) {
        int want = pnm.at(x, y, 0);
        // Windowed output need not reach 0 and 255, but the reader stretches after windowing, so
        // the reference gets the same stretch. With lo 10 and hi 210, 110 becomes 100 * 255 / 200
        // = 127. A flat image is left alone, which also avoids dividing by zero.
        if (window && hi > lo) want = (want - lo) * 255 / (hi - lo);
        // Scales 16 bits to 8 with rounding: 65535 gives 255, 32768 gives 128 and 32767 gives 127.
        const int ours = (r->bitmap.GetPixelWord(x, y) * 255 + 32767) / 65535;
        worst = std::max(worst, std::abs(ours - want));
      }
    EXPECT_LE(worst, 2);
  }
}

TEST(DicomRead, ColourImagesAgainstDcm2pnm) {
  LUMARIS_TESTIMAGE(dir, "dicom");
  if (!HaveTool("dcm2pnm")) LUMARIS_MISSING() << "dcmtk is not installed";
  TempDir tmp;
  struct Row {
    const char* file;
    int tolerance;
    bool viaRaw;
  };
  // Lossy JPEG rows may differ by 2 per channel, since two decoders can round differently; the
  // other rows must match exactly.
  const Row rows[] = {{"examples_rgb_color.dcm", 0, false}, {"examples_palette.dcm", 0, false},
                      {"ExplVR_BigEnd.dcm", 0, false},      {"SC_rgb_small_odd.dcm", 0, false},
                      {"SC_rgb_small_odd_big_endian.dcm", 0, false}, {"SC_rgb_rle.dcm", 0, false},
                      {"SC_rgb_jpeg_dcmtk.dcm", 2, false},  {"examples_jpeg2k.dcm", 0, true},
                      // RGB JPEG frames without a marker naming a colour transform.
                      {"SC_jpeg_no_color_transform.dcm", 2, false}, {"SC_jpeg_no_color_transform_2.dcm", 2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string path = dir + "/" + row.file;
    auto r = ReadFile(path);
    ASSERT_TRUE(r->ok);
    if (row.viaRaw) {
      if (!lumaris_test::NeedTools({"gdcmconv"})) continue;
      path = Native(tmp, path, std::string("raw-") + row.file);
      ASSERT_FALSE(path.empty());
    }
    Pnm pnm;
    ASSERT_TRUE(Dcm2Pnm(path, tmp.File("out.ppm"), "", pnm));
    // The comparison reads channels 0 to 2, so a gray result has to stop the test here.
    ASSERT_EQ(pnm.depth, 3);
    ASSERT_EQ(pnm.w, r->bitmap.Width());
    ASSERT_EQ(pnm.h, r->bitmap.Height());
    int worst = 0;
    for (int y = 0; y < pnm.h; ++y)
      for (int x = 0; x < pnm.w; ++x) {
        const TRGB p = r->bitmap.GetPixelAsRGB(x, y);
        worst = std::max({worst, std::abs(p.r - pnm.at(x, y, 0)), std::abs(p.g - pnm.at(x, y, 1)),
                          std::abs(p.b - pnm.at(x, y, 2))});
      }
    EXPECT_LE(worst, row.tolerance);
  }
}

TEST(DicomRead, JpegFromImg2dcmGivesDjpegsPixels) {
  if (!HaveTool("img2dcm") || !HaveTool("djpeg") || !HaveTool("convert")) LUMARIS_MISSING() << "tools missing";
  TempDir tmp;
  for (const char* type : {"-type truecolor", "-colorspace gray"}) {
    SCOPED_TRACE(type);
    const std::string jpg = tmp.File("in.jpg"), dcm = tmp.File("in.dcm"), pnm = tmp.File("in.pnm");
    ASSERT_EQ(RunTool("convert -size 40x30 plasma:fractal -seed 3 " + std::string(type) + " " + ShellQuote(jpg) +
                      " 2>/dev/null"),
              0);
    // img2dcm wraps the existing JPEG data instead of encoding the pixels again, so the reader and
    // djpeg decode the same stream and an exact match can be asked for.
    ASSERT_EQ(RunTool("img2dcm " + ShellQuote(jpg) + " " + ShellQuote(dcm) + " 2>/dev/null"), 0);
    ASSERT_EQ(RunTool("djpeg -outfile " + ShellQuote(pnm) + " " + ShellQuote(jpg)), 0);
    Pnm want;
    ASSERT_TRUE(ReadPnm(pnm, want));
    auto r = ReadFile(dcm);
    ASSERT_TRUE(r->ok);
    // Gray images are stretched to the full range after reading.
    int lo = 255, hi = 0;
    for (int v : want.v) lo = std::min(lo, v), hi = std::max(hi, v);
    int worst = 0;
    for (int y = 0; y < want.h; ++y)
      for (int x = 0; x < want.w; ++x) {
        const TRGB p = r->bitmap.GetPixelAsRGB(x, y);
        // Colour is compared directly. For gray the red channel is enough, and djpeg's value is
        // first stretched from lo..hi to 0..255, with a divisor of at least 1 for a flat image.
        if (want.depth == 3)
          worst = std::max({worst, std::abs(p.r - want.at(x, y, 0)), std::abs(p.g - want.at(x, y, 1)),
                            std::abs(p.b - want.at(x, y, 2))});
        else
          worst = std::max(worst, std::abs(p.r - (want.at(x, y, 0) - lo) * 255 / std::max(1, hi - lo)));
      }
    EXPECT_EQ(worst, 0);
  }
}

// ---- Hand-built files ----

TEST(DicomRead, RampsOverlaysAndSigns) {
  // An unsigned ramp over the whole range comes back unchanged.
  std::vector<uint16_t> ramp(256 * 4);
  // The ramp runs 0, 64, 128 and so on up to exactly 65535. Since it already touches both ends,
  // the min-max stretch changes nothing and equality can be tested.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint16_t(i * 65535 / (ramp.size() - 1));
  {
    DicomBuilder d;
    d.Image(256, 4, 16, 16, 0, "MONOCHROME2");
    d.Pixels16(ramp);
    auto r = ReadBytes(d.b);
    ASSERT_TRUE(r->ok);
    int wrong = 0;
    for (int i = 0; i < 1024; ++i) wrong += r->bitmap.GetPixelWord(i % 256, i / 256) != ramp[i];
    EXPECT_EQ(wrong, 0);
  }
  // Signed 12-bit data with overlay bits above: the overlay is dropped and
  // the sign extended, so -2048 is black and 2047 white.
  {
    DicomBuilder d;
    d.Image(3, 1, 16, 12, 1, "MONOCHROME2");
    // The low 12 bits are 0x800, 0x000 and 0x7FF. If the upper four bits were kept, the second and
    // third values would no longer be 0 and 2047.
    d.Pixels16({uint16_t(0xF800), uint16_t(0x7000), uint16_t(0x87FF)});  // -2048, 0 + overlay, 2047 + overlay
    auto r = ReadBytes(d.b);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->bitmap.GetPixelWord(0, 0), 0);
    // Zero lies 2048 steps above the minimum of a range of 4095: 2048 * 65535 / 4095 is about
    // 32775.
    EXPECT_NEAR(r->bitmap.GetPixelWord(1, 0), 32775, 20);
    EXPECT_EQ(r->bitmap.GetPixelWord(2, 0), 65535);
  }
}

TEST(DicomRead, WindowRulesAndBlankFrames) {
  std::vector<uint16_t> v(101);
  for (int i = 0; i <= 100; ++i) v[i] = uint16_t(i * 2);  // 0..200
  struct Row {
    const char* what;
    const char* centre;
    const char* width;
    int black;   // values up to this are 0
    int white;   // values from this are 65535
  };
  // The window result is stretched afterwards, which sets these bounds. Centre 0 and width 100
  // cover -50..50, so the data's lowest value, 0, would be mid-gray but is stretched to black, and
  // 50 and above are white. Centre 40 and width 20 give 30..50; taking 400 and 5000 instead would
  // leave 50 far from white.
  const Row rows[] = {
      {"centre 0 width 100 is a window", "0", "100", 0, 50},
      {"the first of two values", "40\\400", "20\\5000", 30, 50},
      {"a width below 1 is no window", "40", "0.5", 0, 200},
      {"no window: the stretch", nullptr, nullptr, 0, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DicomBuilder d;
    d.Image(101, 1, 16, 16, 0, "MONOCHROME2");
    // A null centre leaves out both window elements, which is the case of a file without a window.
    if (row.centre) {
      d.Text(0x0028, 0x1050, "DS", row.centre);
      d.Text(0x0028, 0x1051, "DS", row.width);
    }
    d.Pixels16(v);
    auto r = ReadBytes(d.b);
    ASSERT_TRUE(r->ok);
    for (int i = 0; i <= 100; ++i) {
      const int x = v[i], got = r->bitmap.GetPixelWord(i, 0);
      if (x <= row.black) { EXPECT_EQ(got, 0) << x; }
      if (x >= row.white) { EXPECT_EQ(got, 65535) << x; }
    }
    // Values in between rise steadily.
    for (int i = 1; i <= 100; ++i) EXPECT_GE(r->bitmap.GetPixelWord(i, 0), r->bitmap.GetPixelWord(i - 1, 0));
  }
  // A blank frame keeps its one value; MONOCHROME1 inverts it.
  for (const char* photometric : {"MONOCHROME2", "MONOCHROME1"}) {
    // With equal minimum and maximum there is no range to stretch, so 700 stays 700 and its
    // inverse is 64835.
    DicomBuilder d;
    d.Image(4, 4, 16, 16, 0, photometric);
    d.Pixels16(std::vector<uint16_t>(16, 700));
    auto r = ReadBytes(d.b);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->bitmap.GetPixelWord(2, 2), std::string(photometric) == "MONOCHROME1" ? 65535 - 700 : 700);
  }
}

TEST(DicomRead, ElementWalking) {
  // A UT element (32-bit length) and an undefined-length sequence holding an
  // icon image before the real one: the tags list all, the icon is not read.
  DicomBuilder d;
  // 70000 does not fit in 16 bits: a reader that kept only the low half would skip 4464 bytes and
  // then take text for tags.
  const std::string longText(70000, 'x');
  d.Head(0x0008, 0x0119, "UT", uint32_t(longText.size()));
  d.b += longText;
  d.Head(0x0088, 0x0200, "SQ", 0xFFFFFFFF);
  // The item has undefined length as well, so the walker must go through its elements to find
  // where it ends. The item delimiter (FFFE,E00D) closes it, then (FFFE,E0DD) closes the sequence.
  d.U16(0xFFFE), d.U16(0xE000), d.U32(0xFFFFFFFF);
  d.Image(2, 2, 8, 8, 0, "MONOCHROME2");
  d.Pixels8({1, 2, 3, 4});
  d.U16(0xFFFE), d.U16(0xE00D), d.U32(0);
  d.U16(0xFFFE), d.U16(0xE0DD), d.U32(0);
  d.Image(5, 3, 8, 8, 0, "MONOCHROME2");
  d.Pixels8(std::vector<uint8_t>(15, 77));
  auto r = ReadBytes(d.b);
  ASSERT_TRUE(r->ok);
  // The icon is 2 wide, so 5 shows that the nested elements did not set the image's size.
  EXPECT_EQ(r->params.Width, 5);
  EXPECT_EQ(r->bitmap.Width(), 5);
  EXPECT_EQ(r->bitmap.GetPixelByte(4, 2), 77);
  int uts = 0, nestedRows = 0, pixelData = 0;
  for (const TIEDICOMTag& t : r->params.DICOM_Tags.Tags()) {
    uts += t.Group == 0x0008 && t.Element == 0x0119 && t.Length == 70000;
    nestedRows += t.Group == 0x0028 && t.Element == 0x0010;
    pixelData += t.Group == 0x7FE0;
  }
  EXPECT_EQ(uts, 1);
  // Rows and pixel data each occur twice, once in the icon and once in the real image.
  EXPECT_EQ(nestedRows, 2);
  EXPECT_EQ(pixelData, 2);
  // An element running past the end aborts with the tags before it kept.
  std::string cut = d.b.substr(0, 132 + 40);
  auto c = ReadBytes(cut);
  EXPECT_FALSE(c->ok);
  EXPECT_GE(c->params.DICOM_Tags.Count(), 1);
}

TEST(DicomRead, PalettesFollowTheirDescriptors) {
  for (const bool shortLut : {false, true}) {
    SCOPED_TRACE(shortLut ? "short table" : "full table");
    DicomBuilder d;
    d.Image(4, 1, 8, 8, 0, "PALETTE COLOR");
    const int entries = shortLut ? 2 : 4;
    for (uint16_t e : {uint16_t(0x1101), uint16_t(0x1102), uint16_t(0x1103)}) {
      d.Head(0x0028, e, "US", 6);
      // The descriptor holds the number of entries, the first pixel value mapped and the bits per
      // entry.
      d.U16(uint16_t(entries)), d.U16(1), d.U16(16);  // first mapped value 1
    }
    for (int c = 0; c < 3; ++c) {
      d.Head(0x0028, uint16_t(0x1201 + c), "OW", uint32_t(entries * 2));
      // Entry i of channel c is (i + 1) * (c + 1) * 0x1000, so a wrong entry or a swapped table
      // shows in the result. The largest value, 0xC000, fits in 16 bits.
      for (int i = 0; i < entries; ++i) d.U16(uint16_t((i + 1) * 0x1000 * (c + 1)));
    }
    d.Pixels8({0, 1, 2, 200});
    auto r = ReadBytes(d.b);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.PixelFormat(), ie24RGB);
    // Index 0 clamps to the first entry, 200 to the last one there is.
    EXPECT_EQ(r->bitmap.GetPixelRGB(0, 0).r, 0x10);
    EXPECT_EQ(r->bitmap.GetPixelRGB(1, 0).r, 0x10);
    // Pixel value 2 is entry 1 because the table starts at 1; its green is 2 * 0x2000 = 0x4000,
    // and the high byte is 0x40.
    EXPECT_EQ(r->bitmap.GetPixelRGB(2, 0).g, 0x40);
    // The last entry's blue is 0xC0 with four entries and 0x60 with two.
    EXPECT_EQ(r->bitmap.GetPixelRGB(3, 0).b, (entries * 0x3000) >> 8);
  }
  // A palette image without tables fails.
  DicomBuilder d;
  d.Image(2, 1, 8, 8, 0, "PALETTE COLOR");
  d.Pixels8({0, 1});
  EXPECT_FALSE(ReadBytes(d.b)->ok);
}

TEST(DicomRead, FramesAndCounts) {
  // Three native frames, each one value.
  DicomBuilder d;
  d.Text(0x0028, 0x0008, "IS", "3");
  d.Image(2, 2, 8, 8, 0, "MONOCHROME2");
  d.Pixels8({10, 10, 10, 10, 20, 20, 20, 20, 30, 30, 30, 30});
  // Index 5 lies past the three frames and gives the last one, 30, instead of failing.
  for (const int index : {0, 2, 5}) {
    auto r = ReadBytes(d.b, index);
    ASSERT_TRUE(r->ok) << index;
    EXPECT_EQ(r->params.ImageCount, 3);
    EXPECT_EQ(r->bitmap.GetPixelByte(1, 1), index == 0 ? 10 : 30) << index;
  }
  TIEMemStream s(d.b.data(), int64_t(d.b.size()));
  s.Seek(7, soBeginning);
  // From the position: a stream that starts 7 bytes in is not a file.
  EXPECT_EQ(DICOMFrameCount(s), 0);
  // Counting puts the stream back where it was, both when it finds no file and when it succeeds,
  // so a caller can go on to read from the same place.
  EXPECT_EQ(s.Position(), 7);
  s.Seek(0, soBeginning);
  EXPECT_EQ(DICOMFrameCount(s), 3);
  EXPECT_EQ(s.Position(), 0);
  s.Seek(0, soBeginning);
  EXPECT_EQ(FindStreamFormat(s), ioDICOM);
  // Without (0028,0008): one frame.
  DicomBuilder one;
  one.Image(1, 1, 8, 8, 0, "MONOCHROME2");
  one.Pixels8({5});
  TIEMemStream s1(one.b.data(), int64_t(one.b.size()));
  EXPECT_EQ(DICOMFrameCount(s1), 1);
}

TEST(DicomRead, MultiFrameSamplesAndOpenByExtension) {
  LUMARIS_TESTIMAGE(dir, "dicom");
  // Every frame of the 30-frame colour file and the 2-frame RLE file reads.
  for (const char* f : {"SC_rgb_rle_2frame.dcm", "examples_ybr_color.dcm"}) {
    SCOPED_TRACE(f);
    const std::string bytes = ReadFileBytes(dir + "/" + f);
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    const int frames = DICOMFrameCount(s);
    EXPECT_EQ(frames, std::string(f).find("2frame") != std::string::npos ? 2 : 30);
    // Samples the frames: 2 frames step by 1, 30 step by 7 and read 0, 7, 14, 21 and 28. The
    // maximum keeps the step above zero, as 2 / 4 is 0 and the loop would not end.
    for (int i = 0; i < frames; i += std::max(1, frames / 4)) EXPECT_TRUE(ReadBytes(bytes, i)->ok) << i;
  }
  // A file without preamble or meta header opens by its extension.
  TempDir tmp;
  DicomBuilder d(false, "1.2.840.10008.1.2");
  d.implicit = true;
  // Drops the syntax element the constructor wrote, leaving implicit elements from the first byte
  // on.
  d.b.clear();
  d.Image(3, 2, 8, 8, 0, "MONOCHROME2");
  d.Pixels8({1, 2, 3, 4, 5, 6});
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(tmp.File("bare.dcm"), std::ios::binary) << d.b;
  TVizidAdIO io;
  io.LoadFromFile(tmp.File("bare.dcm"));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ioDICOM);
  EXPECT_GT(io.IEBitmap()->Width(), 0);
}

// Compressed frames whose header claims more than their data can hold are
// refused before anything of the frame's size is allocated, with the caller's
// bitmap kept; the same layouts load when the data are there.
TEST(DicomRead, CompressedFramesHoldWhatTheirHeaderClaims) {
  const char* rle = "1.2.840.10008.1.2.5";
  const char* lossless = "1.2.840.10008.1.2.4.70";
  struct Row {
    const char* what;
    const char* syntax;
    int side;
    int bits;
    std::string fragment;
    bool loads;
  };
  // A side of 64 needs 4096 pixels. The 4000-byte run is 96 short, and 16-bit RLE needs two
  // segments of 4096, one per byte of the sample, so 100 in the second is too few. The 30000 x
  // 30000 frames claim 900 million pixels, while 8 bytes of RLE expand to 512 and 64 bytes of scan
  // hold 512 one-bit codes.
  const Row rows[] = {
      {"RLE segment of 8 bytes for 30000 x 30000", rle, 30000, 8, RleFragment({Runs(512, 7)}), false},
      {"RLE segment that ends before its frame", rle, 64, 8, RleFragment({Runs(4000, 7)}), false},
      {"RLE with a second segment cut short", rle, 64, 16, RleFragment({Runs(4096, 1), Runs(100, 2)}), false},
      {"RLE segments whole", rle, 64, 16, RleFragment({Runs(4096, 1), Runs(4096, 2)}), true},
      {"lossless JPEG of 30000 x 30000 from 64 bytes", lossless, 30000, 16, LosslessFragment(30000, 30000, 64),
       false},
      {"lossless JPEG whose scan is there", lossless, 64, 16, LosslessFragment(64, 64, 512), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DicomBuilder d(true, row.syntax);
    d.Image(row.side, row.side, row.bits, row.bits, 0, "MONOCHROME2");
    d.Fragments({row.fragment});
    TIEMemStream s(d.b.data(), int64_t(d.b.size()));
    TIEBitmap bitmap(5, 3, ie24RGB);
    // A marker byte in the second row: finding it after a refused read shows that the pixels, and
    // not just the size, were left alone.
    bitmap.GetScanline(1)[4] = 9;
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    ReadDICOMStream(s, params, &bitmap, false, progress);
    // Refusal must show as an abort; the checks below then tell a replaced bitmap from an
    // untouched one.
    EXPECT_EQ(!aborting.load(), row.loads);
    if (row.loads) {
      EXPECT_EQ(bitmap.Width(), row.side);
      EXPECT_EQ(bitmap.Height(), row.side);
    } else {
      EXPECT_EQ(bitmap.Width(), 5);
      EXPECT_EQ(bitmap.PixelFormat(), ie24RGB);
      EXPECT_EQ(bitmap.GetScanline(1)[4], 9);
    }
  }
}

TEST(DicomRead, EveryPrefixFailsCleanlyOrGivesAWholeImage) {
  LUMARIS_TESTIMAGE(dir, "dicom");
  for (const char* f : {"MR_small_RLE.dcm", "SC_rgb_small_odd_jpeg.dcm", "MR_small_jp2klossless.dcm"}) {
    SCOPED_TRACE(f);
    const std::string bytes = ReadFileBytes(dir + "/" + f);
    // Tries each length up to 2000, where a cut can fall inside any header field, then every
    // seventh to keep the run short. The full length is left out.
    for (size_t n = 0; n < bytes.size(); n += (n < 2000 ? 1 : 7)) {
      auto r = ReadBytes(bytes.substr(0, n));
      // A failed read needs no further check, since getting here without a crash or a hang is the
      // test. If a prefix does load, the bitmap must have the full size given in the params.
      if (r->ok && !r->bitmap.IsEmpty()) {
        EXPECT_EQ(r->bitmap.Width(), r->params.Width) << n;
        EXPECT_EQ(r->bitmap.Height(), r->params.Height) << n;
      }
    }
  }
}

}  // namespace

}  // namespace test_dicom
