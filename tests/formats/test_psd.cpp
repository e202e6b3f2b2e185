// Photoshop files: Pillow's samples and ImageMagick's files read with their
// pixels and layers, our files read back natively and by Pillow and
// ImageMagick, PackBits rows, and broken files that fail cleanly.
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
#include "core/iecmyk.h"
#include "core/ieicc.h"
#include "core/ielayer.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/iepsd.h"
#include "io/iedetect.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

#include <zlib.h>

namespace test_psd {

namespace {

// Holds what one read leaves behind: the image, the parameters and the layers, which it owns. ok
// means that the abort flag stayed down, and that flag is how these tests learn of a failed read.
struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::vector<std::unique_ptr<TIELayer>> layers;
};

// Runs the reader over bytes in memory with fresh parameters, so no state carries over from one
// read to the next. Layers arrive in the result when loadLayers is set, and native asks for the
// file's own pixel format instead of a converted one.
std::unique_ptr<Loaded> ReadBytes(const std::string& bytes, bool loadLayers = false, bool native = false) {
  auto r = std::make_unique<Loaded>();
  // A 3 x 3 gray image stands in for the caller's previous picture. A failed read has to leave it
  // alone, so the failure tests look for width 3 afterwards; no file they build is 3 pixels wide.
  r->bitmap.Allocate(3, 3, ie8g);
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  // Has to be set before the read, because the reader takes its options from the same parameter
  // object that it fills in.
  r->params.IsNativePixelFormat = native;
  ReadPSDStream(s, &r->bitmap, r->params, progress, loadLayers, &r->layers);
  r->ok = !aborting.load();
  return r;
}

// Writes to memory and returns the file's bytes, or an empty string when the writer aborts, which
// is why callers assert that the result is not empty. The layer pointers are borrowed: the
// caller's layers must live until the call returns.
std::string Write(TIEBitmap& b, TIOParamsVals& p, const std::vector<TIELayer*>& layers = {}) {
  TMemoryStream s;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  WritePSDStream(s, p, progress, b, layers);
  if (aborting.load()) return {};
  return std::string(reinterpret_cast<const char*>(s.Memory()), size_t(s.Size()));
}

// Pillow's RGBA bytes of the merged image (frame -1) or of layer i (1-based).
std::string PillowRGBA(const std::string& path, int layer, int* x = nullptr, int* y = nullptr,
                       std::string* name = nullptr) {
  // The script prints one text line, "x y name", and then the raw RGBA bytes. Layer 0 means the
  // merged image: the script seeks only for numbers above 0 and prints "0 0 -" otherwise. The
  // header goes out before im.load(), so a picture that fails to decode still gives its position
  // and name, with no pixels after them.
  const std::string out = CaptureOutput(
      "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "i = int(sys.argv[2])\nif i > 0:\n  im.seek(i)\n  l = im.layers[i - 1]\n"
      "  sys.stdout.buffer.write(('%d %d %s\\n' % (l[2][0], l[2][1], l[0])).encode())\nelse:\n"
      "  sys.stdout.buffer.write(b'0 0 -\\n')\nim.load()\nsys.stdout.buffer.write(im.convert('RGBA').tobytes())\" " +
      ShellQuote(path) + " " + std::to_string(layer) + " 2>/dev/null");
  // No line break means that the script stopped before its header, for example because the layer
  // does not exist. The result is then empty, and x, y and name keep the caller's values.
  const size_t nl = out.find('\n');
  if (nl == std::string::npos) return {};
  // Room for 255 characters and the terminator, matching the %255 limit below. The [^\n] set lets
  // a layer name hold spaces, and the zeroed buffer gives an empty name when nothing follows the
  // numbers.
  char nm[256] = {};
  int px = 0, py = 0;
  std::sscanf(out.substr(0, nl).c_str(), "%d %d %255[^\n]", &px, &py, nm);
  if (x) *x = px;
  if (y) *y = py;
  if (name) *name = nm;
  // What follows the first line break is binary and may hold further byte values of 10, so the
  // split is made at the first one only.
  return out.substr(nl + 1);
}

// Largest channel difference from R, G, B (channels 3) or R, G, B, A bytes
// (channels 4, alpha 255 without a plane) of the same size; 1000 when the
// sizes differ. Fully transparent pixels may hold any colour.
int WorstPixels(TIEBitmap& b, const std::string& px, int channels) {
  // Checked before any byte is compared, as the loop indexes px by the bitmap's size. A 40 x 30
  // image with 4 channels needs exactly 4800 bytes. 1000 is out of reach for a real difference,
  // which ends at 255.
  if (px.size() != size_t(b.Width()) * b.Height() * channels) return 1000;
  int worst = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB p = b.GetPixelAsRGB(x, y);
      const uint8_t* q = reinterpret_cast<const uint8_t*>(px.data()) + (size_t(y) * b.Width() + x) * channels;
      int d = std::max({std::abs(p.r - q[0]), std::abs(p.g - q[1]), std::abs(p.b - q[2])});
      if (channels == 4) {
        const int a = b.HasAlphaChannel() ? b.GetAlpha(x, y) : 255;
        // Skipped only when both sides are fully transparent. If one alpha is 0 and the other 10,
        // the pixel still counts, with a difference of at least 10.
        if (q[3] == 0 && a == 0) continue;
        d = std::max(d, std::abs(a - q[3]));
      }
      worst = std::max(worst, d);
    }
  return worst;
}

// The channel count has to fit the source of the bytes: PillowRGBA delivers 4 per pixel, while
// ImageMagick's rgb: output and the ImageCms script deliver 3. A wrong pairing ends in the size
// check and gives 1000.
int WorstRGBA(TIEBitmap& b, const std::string& px) { return WorstPixels(b, px, 4); }
int WorstRGB(TIEBitmap& b, const std::string& rgb) { return WorstPixels(b, rgb, 3); }

// Compares the merged image of five samples exactly, alpha included, then reads each file again
// with layers and holds their position and name against Pillow's. Two further files may fail or
// succeed, but must leave a consistent result either way.
TEST(PsdRead, PillowSamplesAndLayers) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is not installed";
  LUMARIS_TESTIMAGE(dir, "pillow");
  for (const char* f : {"hopper.psd", "hopper_merged.psd", "rgba.psd", "five_channels.psd", "negative_layer_count.psd"}) {
    SCOPED_TRACE(f);
    const std::string path = dir + "/" + f;
    auto r = ReadBytes(ReadFileBytes(path));
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(WorstRGBA(r->bitmap, PillowRGBA(path, 0)), 0);
    // With layers: each layer as Pillow's seek(i) gives it.
    auto l = ReadBytes(ReadFileBytes(path), true);
    ASSERT_TRUE(l->ok);
    std::vector<TIELayer*> plain;
    // The reader returns a mask as an entry of its own among the layers. Pillow's numbering has no
    // such entries, so they are dropped here to keep index i in step with Pillow's layer i + 1.
    for (auto& layer : l->layers)
      if (!layer->IsMask) plain.push_back(layer.get());
    for (size_t i = 0; i < plain.size(); ++i) {
      int x = 0, y = 0;
      std::string name;
      // One is added because number 0 asks PillowRGBA for the merged image.
      const std::string px = PillowRGBA(path, int(i) + 1, &x, &y, &name);
      if (px.empty()) continue;  // Pillow has no layer list for this file
      EXPECT_EQ(plain[i]->PosX, x) << i;
      EXPECT_EQ(plain[i]->PosY, y) << i;
      EXPECT_EQ(plain[i]->Name, name) << i;
      // Pillow draws a hidden RGB layer as transparent white and reads the
      // copy layer of hopper.psd with its channels shuffled; rgba.psd, whose
      // channels are deflated, is the one compared pixel for pixel.
      if (std::string(f) == "rgba.psd") { EXPECT_EQ(WorstRGBA(*plain[i]->Bitmap, px), 0) << i; }
    }
  }
  // Files Pillow cannot read fail cleanly or read whole.
  for (const char* f : {"negative_top_left_layer.psd", "combined_larger_than_size.psd"}) {
    auto r = ReadBytes(ReadFileBytes(dir + "/" + f));
    // Either outcome is accepted, but not a mixture: a success must agree with the width in the
    // parameters, and a failure must not have touched the image.
    if (r->ok) {
      EXPECT_EQ(r->bitmap.Width(), r->params.Width) << f;
    } else {
      EXPECT_EQ(r->bitmap.Width(), 3) << f;  // the previous image stays
    }
  }
}

// ImageMagick makes the files from its built-in rose: picture and also decodes them to raw
// samples, so the native pixels are checked against an independent reader and no sample file is
// needed.
TEST(PsdRead, NativeDepthsAndModesFromImageMagick) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick is not installed";
  TempDir tmp;
  // 16-bit RGB as ieRGB48, CMYK as ieCMYK (ink bytes inverted).
  const std::string rgb16 = tmp.File("rose16.psd"), cmyk = tmp.File("cmyk.psd");
  ASSERT_EQ(RunTool("convert rose: -depth 16 " + ShellQuote(rgb16) + " 2>/dev/null"), 0);
  ASSERT_EQ(RunTool("convert rose: -colorspace CMYK " + ShellQuote(cmyk) + " 2>/dev/null"), 0);
  {
    auto r = ReadBytes(ReadFileBytes(rgb16), false, true);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.PixelFormat(), ieRGB48);
    // Index [0] picks the merged image; without it ImageMagick would also put out any layers. Each
    // pixel is 6 bytes, three 16-bit samples with the high byte first, which is how the loop below
    // puts them together.
    const std::string raw = CaptureOutput("convert " + ShellQuote(rgb16) + "[0] -depth 16 rgb:-");
    ASSERT_EQ(raw.size(), size_t(r->bitmap.Width()) * r->bitmap.Height() * 6);
    // Mismatches are counted and reported once, so that a broken reader gives one failure with a
    // number instead of thousands of messages.
    int wrong = 0;
    for (int y = 0; y < r->bitmap.Height(); ++y)
      for (int x = 0; x < r->bitmap.Width(); ++x) {
        const TRGB48 p = r->bitmap.GetPixelRGB48(x, y);
        const uint8_t* q = reinterpret_cast<const uint8_t*>(raw.data()) + (size_t(y) * r->bitmap.Width() + x) * 6;
        wrong += p.r != ((q[0] << 8) | q[1]) || p.g != ((q[2] << 8) | q[3]) || p.b != ((q[4] << 8) | q[5]);
      }
    EXPECT_EQ(wrong, 0);
    // Without the native flag: 24-bit.
    EXPECT_EQ(ReadBytes(ReadFileBytes(rgb16))->bitmap.PixelFormat(), ie24RGB);
  }
  {
    auto r = ReadBytes(ReadFileBytes(cmyk), false, true);
    ASSERT_TRUE(r->ok);
    ASSERT_EQ(r->bitmap.PixelFormat(), ieCMYK);
    const std::string raw = CaptureOutput("convert " + ShellQuote(cmyk) + "[0] -depth 8 cmyk:-");
    ASSERT_EQ(raw.size(), size_t(r->bitmap.Width()) * r->bitmap.Height() * 4);
    int wrong = 0;
    for (int y = 0; y < r->bitmap.Height(); ++y) {
      const uint8_t* row = r->bitmap.GetScanline(y);
      // Goes byte by byte over the four inks. Our rows hold the inverse of ImageMagick's values: a
      // raw 30 must be 225 here. The uint8_t cast matters where char is signed, since 0xE1 would
      // otherwise count as -31 and give 286.
      for (int i = 0; i < r->bitmap.Width() * 4; ++i)
        wrong += row[i] != 255 - uint8_t(raw[size_t(y) * r->bitmap.Width() * 4 + i]);
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Writes a patterned 13 x 7 image in each of nine pixel formats, with resolution, XMP and IPTC
// data, and reads it back natively. Pixels must return bit for bit, apart from the 32-bit format,
// which returns as 24-bit.
TEST(PsdWrite, NativeRoundTripsKeepChannelsAndResources) {
  const TIEPixelFormat formats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ieCMYK, ieRGB48, ieCIELab, ie32RGB};
  for (const TIEPixelFormat f : formats) {
    SCOPED_TRACE(int(f));
    // The width of 13 is no multiple of 8 or 4, so mistakes in row padding show up, above all at 1
    // bit per pixel.
    TIEBitmap b(13, 7, f);
    for (int y = 0; y < 7; ++y) {
      uint8_t* row = b.GetScanline(y);
      // The pattern changes along the row and from row to row, so swapped rows, planes or bytes
      // are noticed. Byte 3 of row 1 is 111 + 11 + 200 = 322, stored as 66.
      for (int64_t i = 0; i < b.RowLen(); ++i) row[i] = uint8_t(i * 37 + y * 11 + (i % 3 == 0 ? 200 : 0));
    }
    // At 1 bit, 13 pixels fill byte 0 and the top five bits of byte 1; the mask 0xF8 keeps those
    // five and clears the other three.
    if (f == ie1g)
      for (int y = 0; y < 7; ++y) b.GetScanline(y)[1] &= 0xF8;  // the row's padding bits stay 0
    // Each index gets its own colour. TRGB lists blue, green and red in that order, so entry 7 is
    // blue 7, green 248 and red 21, the red that the end of the test looks for.
    if (f == ie8p)
      for (int i = 0; i < 256; ++i) b.GetPalette()[i] = TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)};
    TIOParamsVals p;
    p.SetDpiX(300);
    p.SetDpiY(300);
    p.XMP_Info = "<x:xmpmeta>test</x:xmpmeta>";
    p.IPTC_Info.AddRecord(2, 5, 5, "title");
    const std::string file = Write(b, p);
    ASSERT_FALSE(file.empty());
    auto r = ReadBytes(file, false, true);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->params.DpiX, 300);
    EXPECT_EQ(r->params.XMP_Info, p.XMP_Info);
    ASSERT_GE(r->params.IPTC_Info.Count(), 1);
    // Looks at the last record, so the check holds even if the reader puts other records before
    // the one written here.
    EXPECT_EQ(r->params.IPTC_Info.GetDataSet(r->params.IPTC_Info.Count() - 1), 5);
    // The fourth byte of a 32-bit pixel does not survive: that format comes back as plain 24-bit
    // RGB. The other eight formats return as they were.
    const TIEPixelFormat expect = f == ie32RGB ? ie24RGB : f;
    ASSERT_EQ(r->bitmap.PixelFormat(), expect);
    int wrong = 0;
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) {
        if (f == ie32RGB) {
          // Red, green and blue come from bytes 2, 1 and 0.
          const uint8_t* s = b.GetScanline(y) + 4 * x;
          const TRGB q = r->bitmap.GetPixelRGB(x, y);
          wrong += q.r != s[2] || q.g != s[1] || q.b != s[0];
          continue;
        }
        const int bytes = f == ie1g ? 0 : b.BitCount() / 8;
        if (f == ie1g) {
          // The leftmost pixel is the top bit. For x = 9 the XOR of both bytes 1 is shifted right
          // by 6, which leaves just that pixel's difference, so padding bits have no say.
          wrong += ((b.GetScanline(y)[x >> 3] ^ r->bitmap.GetScanline(y)[x >> 3]) >> (7 - (x & 7))) & 1;
        } else {
          wrong += std::memcmp(b.GetScanline(y) + x * bytes, r->bitmap.GetScanline(y) + x * bytes, size_t(bytes)) != 0;
        }
      }
    EXPECT_EQ(wrong, 0);
    if (f == ie8p) { EXPECT_EQ(r->bitmap.GetPaletteColor(7).r, 21); }
  }
}

// The thumbnail goes out as resource 1036 (row bytes padded to 4, a JPEG
// that exiftool extracts) and comes back as the EXIF bitmap, or as the image
// itself when the embedded thumbnail is asked for.
TEST(PsdWrite, ThumbnailRoundTrip) {
  // Checks the thumbnail three ways: the resource's header fields in the raw file, the bitmap that
  // a normal read returns, and the picture that a read of the embedded thumbnail returns. With
  // exiftool present, the stored JPEG is compared byte for byte too.
  TIEBitmap b(40, 30, ie24RGB);
  b.Fill(0x203040);
  TIOParamsVals p;
  // A width of 15 gives rows of 45 bytes, so the padding to 48 can be seen in the header; a width
  // of 16 would need none.
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(15, 10, ie24RGB);
  p.EXIF_Bitmap->Fill(0x0000C8);  // red 200
  const std::string file = Write(b, p);
  ASSERT_FALSE(file.empty());
  // 0x040C is 1036 with its high byte first. The search covers the signature and the number
  // together, so another resource cannot match by its signature alone.
  const size_t at = file.find(std::string("8BIM\x04\x0C", 6));
  ASSERT_NE(at, std::string::npos);
  // Reads four bytes, high byte first, as an unsigned number: 00 00 01 E0 gives 480. It does not
  // check the file's length, so the offset must lie inside the file.
  auto be32 = [&](size_t i) {
    const auto* q = reinterpret_cast<const uint8_t*>(file.data()) + i;
    return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
  };
  // The fields take 4 + 2 + 2 + 4 = 12 bytes. The resource's size is the last of them and so
  // starts at offset 8, where a later check reads it.
  const size_t data = at + 12;  // signature, id, empty name, size
  EXPECT_EQ(be32(data), 1u);
  EXPECT_EQ(be32(data + 4), 15u);
  EXPECT_EQ(be32(data + 8), 10u);
  EXPECT_EQ(be32(data + 12), 48u);  // 45 bytes padded to 4
  // The unpacked size counts padded rows: 48 bytes times 10 rows.
  EXPECT_EQ(be32(data + 16), 480u);
  // The JPEG's length is the resource size less the 28-byte header that precedes it, which is also
  // why the JPEG is looked for at data + 28.
  EXPECT_EQ(be32(data + 20), be32(at + 8) - 28);
  // FF D8 is the marker that every JPEG starts with.
  EXPECT_EQ(file.substr(data + 28, 2), "\xFF\xD8");

  auto r = ReadBytes(file);
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->bitmap.Width(), 40);
  ASSERT_TRUE(r->params.EXIF_Bitmap);
  ASSERT_EQ(r->params.EXIF_Bitmap->Width(), 15);
  ASSERT_EQ(r->params.EXIF_Bitmap->Height(), 10);
  // A pixel from the middle of an evenly filled picture. JPEG does not keep colours exactly, hence
  // the tolerance of 4 levels.
  const TRGB c = r->params.EXIF_Bitmap->GetPixelAsRGB(7, 5);
  EXPECT_NEAR(c.r, 200, 4);
  EXPECT_NEAR(c.g, 0, 4);
  EXPECT_NEAR(c.b, 0, 4);

  // The embedded thumbnail as the image.
  auto t = std::make_unique<Loaded>();
  TIEMemStream s(file.data(), int64_t(file.size()));
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  // ReadBytes has no parameter for this option, so the stream and abort flag are set up by hand
  // here. Layers are requested as well, yet the result must still be the 15 x 10 thumbnail.
  t->params.UseEmbeddedThumbnail = true;
  ReadPSDStream(s, &t->bitmap, t->params, progress, true, &t->layers);
  EXPECT_FALSE(aborting.load());
  EXPECT_EQ(t->bitmap.Width(), 15);
  EXPECT_EQ(t->bitmap.Height(), 10);

  if (!lumaris_test::NeedTools({"exiftool"})) return;
  TempDir tmp;
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before exiftool opens it.
  std::ofstream(tmp.File("t.psd"), std::ios::binary) << file;
  const std::string jpeg = CaptureOutput("exiftool -b -PhotoshopThumbnail " + ShellQuote(tmp.File("t.psd")));
  EXPECT_EQ(jpeg, file.substr(data + 28, be32(data + 20)));
}

// Photoshop's own thumbnail in hopper.psd: the JPEG that exiftool extracts,
// decoded by ImageMagick.
TEST(PsdRead, PhotoshopThumbnailAgainstExiftool) {
  LUMARIS_TESTIMAGE(path, "pillow/hopper.psd");
  if (!HaveTool("exiftool") || !HaveTool("convert")) LUMARIS_MISSING() << "exiftool and ImageMagick are needed";
  auto r = ReadBytes(ReadFileBytes(path));
  ASSERT_TRUE(r->ok);
  ASSERT_TRUE(r->params.EXIF_Bitmap);
  std::string rgb;
  // The shell reports the status of the last command in the pipe. If exiftool delivers nothing,
  // convert has no JPEG to decode and the step fails there.
  ASSERT_EQ(RunTool("exiftool -b -PhotoshopThumbnail " + ShellQuote(path) + " | convert jpeg:- -depth 8 rgb:-", &rgb), 0);
  // The height needs no check of its own: WorstRGB returns 1000 when the number of bytes does not
  // fit the bitmap's size. The allowance of 2 covers differences between two JPEG decoders.
  EXPECT_EQ(r->params.EXIF_Bitmap->Width(), 128);
  EXPECT_LE(WorstRGB(*r->params.EXIF_Bitmap, rgb), 2);
}

// With colour management on, a CMYK file's embedded profile converts it to
// sRGB as Pillow's ImageCms does (lcms, perceptual, built-in sRGB); with it
// off, the plain conversion is used and the profile stays unapplied.
TEST(PsdRead, EmbeddedProfileConvertsWithColourManagement) {
  const std::string profile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  if (!HaveTool("convert") || !std::ifstream(profile).good() ||
      RunTool("/usr/bin/python3 -c 'from PIL import ImageCms'") != 0)
    LUMARIS_MISSING() << "ImageMagick, Ghostscript's CMYK profile and Pillow are needed";
  TempDir tmp;
  const std::string f = tmp.File("cmyk.psd");
  ASSERT_EQ(RunTool("convert rose: -colorspace CMYK -profile " + ShellQuote(profile) + " " + ShellQuote(f)), 0);
  std::string rgb;
  ASSERT_EQ(RunTool("/usr/bin/python3 -c \"import io,sys\nfrom PIL import Image, ImageCms\n"
                    "im = Image.open(sys.argv[1])\n"
                    "out = ImageCms.profileToProfile(im, io.BytesIO(im.info['icc_profile']), "
                    "ImageCms.createProfile('sRGB'), renderingIntent=0, outputMode='RGB')\n"
                    "sys.stdout.buffer.write(out.tobytes())\" " +
                        ShellQuote(f),
                    &rgb),
            0);
  const std::string bytes = ReadFileBytes(f);
  // The switch is global to the program. Its old value is saved here and put back before the first
  // ASSERT after the reads, because a failing ASSERT leaves the test at once and later tests would
  // run with the changed setting.
  const bool before = UseICCInColorConversion.exchange(true);
  auto managed = ReadBytes(bytes);
  UseICCInColorConversion.store(false);
  auto plain = ReadBytes(bytes);
  UseICCInColorConversion.store(before);
  ASSERT_TRUE(managed->ok);
  ASSERT_TRUE(plain->ok);
  ASSERT_EQ(managed->bitmap.PixelFormat(), ie24RGB);
  EXPECT_TRUE(managed->params.InputICCProfile()->Applied);
  EXPECT_FALSE(plain->params.InputICCProfile()->Applied);
  EXPECT_LE(WorstRGB(managed->bitmap, rgb), 2);
  // The plain conversion has to be clearly off. If both results lay close to the reference, the
  // check above would not show that the profile had any effect.
  EXPECT_GT(WorstRGB(plain->bitmap, rgb), 10);
}

// Writes four layers and one mask covering the special cases: an offset, a mask, a hidden layer,
// partial opacity and a position outside the canvas. The same bytes are then read by our reader,
// ImageMagick and, without the masked layer, Pillow.
TEST(PsdWrite, LayersReadBackHereAndInOtherReaders) {
  TIEBitmap merged(40, 30, ie24RGB);
  std::vector<std::unique_ptr<TIELayer>> layers;
  // The seed sets one channel outright and scales another, so each layer has its own content and a
  // mix-up between layers is seen in the pixels. Products above 255 wrap, as 11 * 30 = 330 does to
  // 74.
  auto make = [&](int w, int h, uint8_t seed) {
    auto l = std::make_unique<TIELayer>(nullptr, true, new TIEBitmap(w, h, ie24RGB));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) l->Bitmap->SetPixelRGB(x, y, TRGB{uint8_t(x * seed), uint8_t(y * 7), seed});
    return l;
  };
  layers.push_back(make(40, 30, 3));
  layers[0]->Name = "base";
  layers.push_back(make(8, 6, 9));  // masked
  layers[1]->Name = "masked";
  layers[1]->PosX = 4;
  layers[1]->PosY = 5;
  auto mask = std::make_unique<TIELayer>(nullptr, true, new TIEBitmap(8, 6, ie8g));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) mask->Bitmap->SetPixelByte(x, y, uint8_t(x * 30));
  mask->IsMask = true;
  mask->PosX = 4;
  mask->PosY = 5;
  // The mask follows directly after the layer it covers, with the same size and position. The read
  // is expected to return it in this same place, at index 2.
  layers.push_back(std::move(mask));
  layers.push_back(make(5, 5, 20));
  layers[3]->Name = "hidden";
  layers[3]->Visible = false;
  layers.push_back(make(12, 9, 30));
  layers[4]->Name = "moved";
  // The layer is 12 wide, so it covers columns -10 to 1 and lies mostly outside the canvas. Its
  // negative position must survive as a signed number, and its pixels must not be cropped.
  layers[4]->PosX = -10;
  layers[4]->PosY = 20;
  layers[4]->Opacity = 128;
  // Plain pointers to the layers owned above, in writing order. They stay valid while the vector
  // of owners is left alone.
  std::vector<TIELayer*> list;
  for (auto& l : layers) list.push_back(l.get());
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) merged.SetPixelRGB(x, y, TRGB{uint8_t(x), uint8_t(y), 100});
  TIOParamsVals p;
  const std::string file = Write(merged, p, list);
  ASSERT_FALSE(file.empty());
  // Ours: four layers and the mask, in order, with their settings.
  auto r = ReadBytes(file, true, true);
  ASSERT_TRUE(r->ok);
  ASSERT_EQ(r->layers.size(), 5u);
  const char* names[] = {"base", "masked", "", "hidden", "moved"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    TIELayer& got = *r->layers[i];
    TIELayer& want = *layers[i];
    EXPECT_EQ(got.IsMask, want.IsMask);
    // Name, visibility and opacity are compared for real layers only, so the empty name at index 2
    // is a placeholder that is never looked at.
    if (!want.IsMask) { EXPECT_EQ(got.Name, names[i]); }
    EXPECT_EQ(got.PosX, want.PosX);
    EXPECT_EQ(got.PosY, want.PosY);
    if (!want.IsMask) { EXPECT_EQ(got.Visible, want.Visible); }
    if (!want.IsMask) { EXPECT_EQ(got.Opacity, want.Opacity); }
    // An ASSERT, since the row comparison below takes its length from the wanted bitmap and would
    // read past a narrower row.
    ASSERT_EQ(got.Bitmap->Width(), want.Bitmap->Width());
    int wrong = 0;
    // Compares the pixel bytes of each row, one per pixel for the mask and three for the others,
    // and leaves out any padding at the row's end.
    for (int y = 0; y < got.Bitmap->Height(); ++y)
      wrong += std::memcmp(got.Bitmap->GetScanline(y), want.Bitmap->GetScanline(y),
                           size_t(want.Bitmap->Width() * (want.IsMask ? 1 : 3))) != 0;
    EXPECT_EQ(wrong, 0);
  }
  // The caller's bitmaps are untouched: still 24-bit without alpha.
  EXPECT_EQ(layers[1]->Bitmap->PixelFormat(), ie24RGB);
  EXPECT_FALSE(layers[1]->Bitmap->HasAlphaChannel());
  // ImageMagick sees the merged image and four layers; Pillow the layers' names and offsets.
  TempDir tmp;
  const std::string path = tmp.File("layers.psd");
  std::ofstream(path, std::ios::binary) << file;
  // One line for the merged image and one for each of the four layers; the mask adds no line.
  if (lumaris_test::NeedTools({"identify"}))
    { EXPECT_EQ(TrimLineEnds(CaptureOutput("identify " + ShellQuote(path) + " 2>/dev/null | wc -l")), "5"); }
  if (lumaris_test::NeedTools({"/usr/bin/python3"})) {
    // Pillow reads no user masks (channel -2): it gets the file without one.
    const std::string plainPath = tmp.File("plain.psd");
    // Entries 1 and 2, the masked layer and its mask, are left out. That makes "moved" the third
    // layer, the number asked for below.
    std::ofstream(plainPath, std::ios::binary) << Write(merged, p, {list[0], list[3], list[4]});
    int x = 0, y = 0;
    std::string name;
    PillowRGBA(plainPath, 3, &x, &y, &name);
    EXPECT_EQ(name, "moved");
    EXPECT_EQ(x, -10);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(WorstRGBA(merged, PillowRGBA(plainPath, 0)), 0);
  }
}

TEST(PsdWrite, PackBitsRows) {
  struct Row {
    const char* what;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  // Both runs count upwards, so no two neighbours are equal and no repeat can form. One is exactly
  // the longest literal, the other is 2 bytes longer.
  std::vector<uint8_t> lit128(128), lit130(130);
  for (int i = 0; i < 130; ++i) lit130[size_t(i)] = uint8_t(i);
  for (int i = 0; i < 128; ++i) lit128[size_t(i)] = uint8_t(i);
  // A literal starts with its length less 1: 127 announces 128 bytes. The 130-byte row goes on
  // with a second literal, where 1 announces the last two bytes, 128 and 129.
  std::vector<uint8_t> out128{127};
  out128.insert(out128.end(), lit128.begin(), lit128.end());
  std::vector<uint8_t> out130 = out128;
  out130.insert(out130.end(), {1, 128, 129});
  // In the first row the leading 7 of the output is the count for 8 literal bytes, not a pixel:
  // three equal bytes do not start a repeat there. A repeat stores 1 less than its length as a
  // negative number, so four 9s become -3, 9 and five 5s become -4, 5.
  const Row rows[] = {
      {"3 equal + 5 different: one literal", {7, 7, 7, 1, 2, 3, 4, 5}, {7, 7, 7, 7, 1, 2, 3, 4, 5}},
      {"4 equal: a repeat", {9, 9, 9, 9}, {uint8_t(-3), 9}},
      {"a 128-byte literal", lit128, out128},
      {"a 130-byte literal splits", lit130, out130},
      {"literal, repeat, literal", {1, 5, 5, 5, 5, 5, 2}, {0, 1, uint8_t(-4), 5, 0, 2}},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> got;
    PSDPackBitsRow(r.in.data(), r.in.size(), got);
    EXPECT_EQ(got, r.out) << r.what;
  }
}

// A one-layer 4 x 2 gray file with raw channels, for the failure table.
std::string SmallFile(int32_t right = 4, uint32_t channelLength = 2 + 8) {
  std::string b = "8BPS";
  auto u16 = [&](uint16_t v) { b += char(v >> 8), b += char(v & 255); };
  auto u32 = [&](uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); };
  // Fixes the offsets that other tests patch: the version is in bytes 4 and 5, the height in 14 to
  // 17 and the width in 18 to 21, all with the high byte first.
  u16(1), u16(0), u32(0), u16(1), u32(2), u32(4), u16(8), u16(1);
  u32(0);  // colour mode data
  u32(0);  // resources
  std::string rec;
  std::string layer;
  auto r16 = [&](std::string& s, uint16_t v) { s += char(v >> 8), s += char(v & 255); };
  auto r32 = [&](std::string& s, uint32_t v) { r16(s, uint16_t(v >> 16)), r16(s, uint16_t(v)); };
  // The rectangle is top, left, bottom, right. With left at 0, a right edge of -3 gives a negative
  // width.
  r32(rec, 0), r32(rec, 0), r32(rec, 2), r32(rec, uint32_t(right));
  // One channel, numbered 0. Its default length of 10 is the 2-byte compression code plus 8
  // pixels; a larger value claims data that the section does not have.
  r16(rec, 1), r16(rec, 0), r32(rec, channelLength);
  rec += "8BIMnorm";
  rec += char(255), rec += char(0), rec += char(0), rec += char(0);
  // The extra data are 12 bytes: two empty blocks with 4-byte lengths, then the name's length byte
  // and its three letters.
  r32(rec, 12), r32(rec, 0), r32(rec, 0), rec += char(3), rec += "abc";
  std::string data;
  r16(data, 0);
  data += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  std::string info;
  r16(info, 1);
  info += rec + data;
  std::string section;
  // Lengths come before their contents, so the inner parts are built first and measured. Here the
  // info is 2 + 52 + 10 = 64 bytes, and the section with its two length fields is 72.
  r32(section, uint32_t(info.size()));
  section += info;
  r32(section, 0);
  u32(uint32_t(section.size()));
  b += section;
  u16(0);
  b += std::string("\x10\x20\x30\x40\x50\x60\x70\x80", 8);
  return b;
}

// A gray 8-bit file of w x h: one layer of lw x lh (none when 0) whose one
// channel holds `channel` (compression first), then the merged image's
// `merged` bytes (compression first).
std::string SizedFile(uint32_t w, uint32_t h, uint32_t lw, uint32_t lh, const std::string& channel,
                      const std::string& merged) {
  std::string b = "8BPS";
  auto p16 = [](std::string& s, uint16_t v) { s += char(v >> 8), s += char(v & 255); };
  auto p32 = [&](std::string& s, uint32_t v) { p16(s, uint16_t(v >> 16)), p16(s, uint16_t(v)); };
  p16(b, 1), p16(b, 0), p32(b, 0), p16(b, 1), p32(b, h), p32(b, w), p16(b, 8), p16(b, 1);
  p32(b, 0), p32(b, 0);
  std::string section;
  // A width of 0 leaves the section empty, and its length is written as 0. The merged image then
  // follows directly.
  if (lw > 0) {
    std::string info;
    p16(info, 1);
    p32(info, 0), p32(info, 0), p32(info, lh), p32(info, lw);
    // The stated length is the true length of the channel's bytes, so these files are well formed
    // as containers. What can be wrong is how the data relate to the layer's width and height.
    p16(info, 1), p16(info, 0), p32(info, uint32_t(channel.size()));
    info += "8BIMnorm";
    info += char(255), info += char(0), info += char(0), info += char(0);
    p32(info, 12), p32(info, 0), p32(info, 0), info += char(0), info += std::string(3, '\0');
    info += channel;
    p32(section, uint32_t(info.size()));
    section += info;
    p32(section, 0);
  }
  p32(b, uint32_t(section.size()));
  return b + section + merged;
}

// Puts the 2-byte compression code, high byte first, before the data. The tests use 0 for raw
// rows, 1 for PackBits and 2 for Deflate.
std::string Compression(uint16_t c, const std::string& data) {
  return std::string(1, char(c >> 8)) + char(c & 255) + data;
}

// Gives a zlib stream of the wanted number of zero bytes. n goes in as the buffer's capacity and
// comes back as the length used, so the string has to be cut to it. Zeros pack very tightly, which
// lets a small file hold millions of pixels.
std::string Deflated(size_t zeros) {
  const std::string plain(zeros, '\0');
  uLongf n = compressBound(uLong(zeros));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(plain.data()), uLong(zeros), 9);
  out.resize(n);
  return out;
}

// Sizes that the data cannot hold are refused before the image or the layer
// is made, with the caller's image kept; the same layouts read when the data
// are there.
TEST(PsdRead, ChannelDataMustHoldTheirRows) {
  // A complete 2 x 2 raw merged image, so that in the layer cases the layer alone decides the
  // outcome.
  const std::string noMerged = Compression(0, std::string(4, '\x11'));
  std::string counts;  // PackBits rows of 30000 bytes said to take 2 bytes each
  for (int i = 0; i < 30000; ++i) counts += "\x00\x02";
  // Raw 30000 x 30000 pixels need 900,000,000 bytes, and the first file brings 64. The 40000 x 1
  // layer does hold its 40000 bytes, so that row tests the limit on a side. The last row unpacks
  // to exactly 2000 * 2000 bytes and must be read.
  const struct {
    const char* what;
    std::string bytes;
    bool ok;
  } rows[] = {
      {"raw merged rows missing", SizedFile(30000, 30000, 0, 0, "", Compression(0, std::string(64, '\1'))), false},
      {"PackBits rows shorter than a row can pack",
       SizedFile(30000, 30000, 0, 0, "", Compression(1, counts + std::string(60000, '\x81'))), false},
      {"Deflate layer channel for 30000 x 30000", SizedFile(2, 2, 30000, 30000, Compression(2, Deflated(100000)), noMerged),
       false},
      {"raw layer channel missing its rows", SizedFile(2, 2, 20000, 20000, Compression(0, "\1\2\3\4"), noMerged), false},
      {"PackBits layer channel without its counts", SizedFile(2, 2, 20000, 20000, Compression(1, "\0\2\xFF\1"), noMerged),
       false},
      {"layer of 40000 x 1", SizedFile(2, 2, 40000, 1, Compression(0, std::string(40000, '\1')), noMerged), false},
      {"layer without channel data is left out", SizedFile(2, 2, 30000, 30000, "", noMerged), true},
      {"Deflate layer channel whose rows are there", SizedFile(2, 2, 2000, 2000, Compression(2, Deflated(4000000)),
                                                               noMerged),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = ReadBytes(row.bytes, true);
    EXPECT_EQ(r->ok, row.ok);
    if (!row.ok) {
      EXPECT_EQ(r->bitmap.Width(), 3);
      EXPECT_EQ(r->bitmap.PixelFormat(), ie8g);
      EXPECT_TRUE(r->layers.empty());
    }
    // Applies to the successful rows as well: the 30000 x 30000 layer without data must not come
    // back at its stated size. The largest layer allowed here is the real one, with 4,000,000
    // pixels.
    for (const auto& l : r->layers) EXPECT_LE(int64_t{l->Bitmap->Width()} * l->Bitmap->Height(), 2000 * 2000);
  }
}

TEST(PsdRead, BrokenFilesFailAndKeepTheImage) {
  // The unchanged file must read first. Otherwise the altered copies below could fail for a reason
  // that has nothing to do with the alteration.
  ASSERT_TRUE(ReadBytes(SmallFile(), true)->ok);
  std::string bigSide = SmallFile();
  // 0x7531 is 30001, written into the low half of the width field, one more than the 30000 used in
  // the test above.
  bigSide[18] = 0, bigSide[19] = 0, bigSide[20] = char(0x75), bigSide[21] = char(0x31);  // width 30001
  std::string version2 = SmallFile();
  version2[5] = 2;
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"channel length past its section", SmallFile(4, 4000)},
      {"right < left", SmallFile(-3)},
      {"a 30001-pixel side", bigSide},
      {"version 2", version2},
  };
  for (const auto& row : rows) {
    auto r = ReadBytes(row.bytes, true);
    EXPECT_FALSE(r->ok) << row.what;
    EXPECT_EQ(r->bitmap.Width(), 3) << row.what;
    EXPECT_TRUE(r->layers.empty()) << row.what;
  }
  TIEMemStream v2(version2.data(), int64_t(version2.size()));
  // The recogniser also looks at the version: the same bytes with version 2 are not taken for a
  // Photoshop file, while version 1 is.
  EXPECT_EQ(FindStreamFormat(v2), ioUnknown);
  const std::string good = SmallFile();
  TIEMemStream s(good.data(), int64_t(good.size()));
  EXPECT_EQ(FindStreamFormat(s), ioPSD);
  // Every prefix of a two-layer file: a clean failure or a whole image.
  TIEBitmap m(6, 4, ie24RGB);
  auto a = std::make_unique<TIELayer>(nullptr, true, new TIEBitmap(6, 4, ie24RGB));
  auto b = std::make_unique<TIELayer>(nullptr, true, new TIEBitmap(3, 2, ie24RGB));
  b->Bitmap->GetAlphaChannel()->Fill(128);
  TIOParamsVals p;
  const std::string two = Write(m, p, {a.get(), b.get()});
  ASSERT_FALSE(two.empty());
  // Stops one byte short of the full file. Small images keep the loop cheap, as it reads once per
  // byte of the file. A cut file may succeed only with both layers, and a failure must leave
  // neither a changed image nor a partial list of layers.
  for (size_t n = 0; n < two.size(); ++n) {
    auto r = ReadBytes(two.substr(0, n), true);
    if (r->ok) {
      EXPECT_EQ(r->layers.size(), 2u) << n;
    } else {
      EXPECT_EQ(r->bitmap.Width(), 3) << n;
      EXPECT_TRUE(r->layers.empty()) << n;
    }
  }
}

}  // namespace

}  // namespace test_psd
