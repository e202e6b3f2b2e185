// Every reader into a bitmap that wraps a caller's platform bitmap: the
// platform bitmap itself must show the new image (the same pixels as a read
// into a bitmap of its own), not keep its old pixels behind a moved image.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/ieparams.h"
#include "formats/bmpfilt.h"
#include "formats/giffilter.h"
#include "formats/iedicom.h"
#include "formats/iej2000.h"
#include "formats/iepsd.h"
#include "formats/ietgafil.h"
#include "formats/iewic.h"
#include "formats/jpegfilt.h"
#include "formats/pcxfilter.h"
#include "formats/pngfilt.h"
#include "formats/tiffilt.h"
#include "platform/base/stream.h"
#include "platform/graphics/bitmap.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_wrapped_readers {

namespace {

using TReader = std::function<void(TStream&, TIEBitmap*, TIOParamsVals&, TIOProgressRecord&)>;

// In the table one of extension and file is always the empty string. SourceFile tests file first,
// so a case with a file never reaches the ImageMagick path.
struct ReaderCase {
  const char* name;
  const char* extension;  // the source made by ImageMagick ("" = file below)
  const char* file;       // a file of the test images folder
  TReader read;
};

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid. Each lambda adapts one reader's own argument list to the common TReader
// shape and drops outputs the test does not compare, such as masks and frame counts.
const std::vector<ReaderCase>& Cases() {
  static const std::vector<ReaderCase> cases = {
      {"BMP", "bmp", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) {
         std::unique_ptr<TIEMask> m;
         ReadBMPStream(s, b, -1, p, g, false, false, m, false);
       }},
      {"ICO", "ico", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) {
         std::unique_ptr<TIEMask> m;
         ReadICOStream(s, b, p, false, m, g, false);
       }},
      {"PCX", "pcx", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) { ReadPCXStream(s, b, p, false, g, -1); }},
      {"PNG", "png", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) { ReadPNGStream(s, b, p, false, g); }},
      {"GIF", "gif", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) {
         int frames = 0;
         std::unique_ptr<TIEMask> m;
         ReadGIFStream(s, b, frames, p, g, false, m, true);
       }},
      {"TIFF", "tif", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) {
         int pages = 0;
         LoadTiffStream(b, s, pages, &p, g, false, nullptr, false, true, false);
       }},
      {"JPEG", "jpg", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) {
         LoadJpegStream(s, nullptr, b, p, g, false, false, false, true, false, false, 0, false);
       }},
      {"JPEG 2000", "jp2", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) { ReadJ2000Stream(s, b, p, false, g); }},
      {"PSD", "psd", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) {
         ReadPSDStream(s, b, p, g, false, nullptr);
       }},
      {"TGA", "tga", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) {
         std::unique_ptr<TIEMask> m;
         ReadTGAStream(s, b, p, g, false, m, true);
       }},
      {"PNM", "ppm", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) { ReadPXMStream(s, b, p, false, g); }},
      {"PNM 16-bit", "pgm16", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) {
         // Asks for the file's own pixel format, so that the read can give ie16g, which the test
         // compares by its high bytes.
         p.IsNativePixelFormat = true;
         ReadPXMStream(s, b, p, false, g);
       }},
      {"DICOM", "", "dicom/CT_small.dcm",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) { ReadDICOMStream(s, p, b, false, g); }},
      {"HD Photo", "jxr", "",
       [](TStream& s, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& g) { ReadHDPStream(s, b, p, false, g); }},
  };
  return cases;
}

// The file of a case in dir; empty when it cannot be had.
std::string SourceFile(const ReaderCase& c, TempDir& dir) {
  // The path is returned without a check that the file exists. Only a missing images folder gives
  // the empty string here.
  if (*c.file) {
    const std::string images = TestImagesDir();
    return images.empty() ? std::string() : images + "/" + c.file;
  }
  const std::string ext = c.extension;
  const std::string src = dir.File("src.ppm");
  if (RunTool("convert -size 13x7 gradient:'rgb(250,20,10)-rgb(0,90,240)' -depth 8 " + src) != 0) return {};
  const std::string out = dir.File("src." + ext);
  // For "ppm" the output name would be src.ppm again, so the source is handed back before any tool
  // converts a file onto itself.
  if (ext == "ppm") return src;
  if (ext == "pgm16") {
    // The extension "pgm16" names no ImageMagick format, so the output format is given by the pgm:
    // prefix instead of the file name.
    return RunTool("convert " + src + " -colorspace gray -depth 16 pgm:" + out) == 0 ? out : std::string();
  }
  if (ext == "jxr") {
    // Written by our own writer: the case is about handing the image over.
    TIEBitmap b;
    TMemoryStream in;
    const std::string bytes = ReadFileBytes(src);
    in.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Writing leaves the position at the end of the stream, and without this step the reader would
    // start there.
    in.SetPosition(0);
    TIOParamsVals p;
    std::atomic<bool> aborting{false};
    TIOProgressRecord g(nullptr, nullptr, &aborting);
    // The record p filled by this read is passed on to the writer below, with only the lossless
    // flag added.
    ReadPXMStream(in, &b, p, false, g);
    TMemoryStream written;
    p.HDP_Lossless = true;
    WriteHDPStream(written, b, p, g);
    // An abort in either the read or the write ends here. The empty path then fails the test,
    // since only cases with a file may be skipped.
    if (aborting || written.Size() == 0) return {};
    std::string data(static_cast<size_t>(written.Size()), '\0');
    written.SetPosition(0);
    written.Read(data.data(), written.Size());
    WriteFileBytes(out, data);
    return out;
  }
  return RunTool("convert " + src + " " + out) == 0 ? out : std::string();
}

// Reads bytes with the case's reader into bitmap; false when it aborted.
bool ReadInto(const ReaderCase& c, const std::string& bytes, TIEBitmap* bitmap) {
  // Stream, parameters and abort flag are new for each call, so nothing from the read into the
  // plain bitmap can influence the reads into the wrapped ones. The progress record points at the
  // local flag, which is how an abort in the reader gets back to the caller.
  TMemoryStream s;
  s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  TIOParamsVals p;
  std::atomic<bool> aborting{false};
  TIOProgressRecord g(nullptr, nullptr, &aborting);
  c.read(s, bitmap, p, g);
  return !aborting.load();
}

}  // namespace

TEST(ReadersIntoWrappedBitmaps, ThePlatformBitmapShowsTheImage) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  for (const ReaderCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = SourceFile(c, dir);
    // Only the cases that need the images folder are skipped. An empty path from a tool or from
    // the writer fails at the next line.
    if (path.empty() && *c.file) continue;  // no test images folder
    ASSERT_FALSE(path.empty());
    const std::string bytes = ReadFileBytes(path);
    ASSERT_FALSE(bytes.empty());

    // The reference read, into a bitmap that wraps nothing. Its size and pixels are what each
    // wrapped read below has to reproduce.
    TIEBitmap own;
    ASSERT_TRUE(ReadInto(c, bytes, &own));
    ASSERT_FALSE(own.IsEmpty());
    // What a platform bitmap can hold of it.
    // (16-bit gray as its high bytes.)
    TIEBitmap expected;
    // A 16-bit level is cut down to its high byte, so 0xABCD is expected as 0xAB. No rounding is
    // applied, and the comparison below is exact.
    if (own.PixelFormat() == ie16g) {
      ASSERT_TRUE(expected.Allocate(own.Width(), own.Height(), ie8g));
      for (int32_t y = 0; y < own.Height(); ++y)
        for (int32_t x = 0; x < own.Width(); ++x)
          expected.GetScanline(y)[x] = uint8_t(reinterpret_cast<const uint16_t*>(own.GetScanline(y))[x] >> 8);
    } else {
      expected.Assign(&own);
    }
    TIEPixelFormat f = expected.PixelFormat();
    // These five formats are compared as they are. Anything else is expected as ie24RGB, and the
    // wrapped bitmap must then report ie24RGB too.
    if (f != ie1g && f != ie8g && f != ie8p && f != ie24RGB && f != ie32RGB) {
      ASSERT_TRUE(expected.ConvertPixelFormat(ie24RGB));
      f = ie24RGB;
    }

    // Both starting bitmaps are 2 x 3, while the generated images are 13 x 7, so the reader has to
    // resize the platform bitmap. The 1-bit start also makes it change the pixel format for colour
    // images.
    for (TPixelFormat old : {pf32bit, pf1bit}) {
      // Declared before the wrapper, so it is destroyed after it and the wrapper never outlives
      // the bitmap it points to.
      TBitmap platform(2, 3, old);
      TIEBitmap wrapped;
      ASSERT_TRUE(wrapped.EncapsulateTBitmap(&platform, true));
      ASSERT_TRUE(ReadInto(c, bytes, &wrapped));
      // The wrapper must still hold the caller's object. A reader that put a new platform bitmap
      // in its place would fail here even with correct pixels.
      ASSERT_EQ(wrapped.VclBitmap(), &platform);
      ASSERT_EQ(platform.Width(), own.Width());
      ASSERT_EQ(platform.Height(), own.Height());
      ASSERT_EQ(wrapped.PixelFormat(), expected.PixelFormat());
      for (int32_t y = 0; y < own.Height(); ++y) {
        // Equal row addresses prove that both bitmaps use the same memory, so the pixel checks
        // below, made through the wrapper, hold for the platform bitmap as well.
        ASSERT_EQ(platform.ScanLine(y), wrapped.GetScanline(y));
        for (int32_t x = 0; x < own.Width(); ++x) {
          if (f == ie8g) {
            ASSERT_EQ(wrapped.GetScanline(y)[x], expected.GetScanline(y)[x]);  // levels, not colours
          } else {
            // Compared as colours, so palette images may order their palettes differently and
            // still match.
            ASSERT_EQ(wrapped.GetPixelRGB(x, y), expected.GetPixelRGB(x, y));
          }
        }
      }
    }
  }
}

}  // namespace test_wrapped_readers
