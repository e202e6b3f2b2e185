// TIFF reader over the real-world sample TIFFs: every file gives ImageMagick's
// pixels (within the stated tolerance) or ends in Aborting with the previous
// image kept; none crashes or hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/vizidadio.h"
#include "tests/common/debuglog_capture.h"
#include "tests/common/fewrows.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/formats/tiff_testutil.h"

using namespace tifftest;

namespace test_tiff_samples {

namespace {

// kMatch: ImageMagick's pixels; kLibTiff: libtiff's (tiff2rgba), where
// ImageMagick 6 errs (2- and 4-bit WhiteIsZero, old-style JPEG); kCMYK:
// ImageMagick's ink natively; kPillow: Pillow's, where ImageMagick and
// libtiff take CIELab's white for D65 or show it without colour management.
enum Expect { kMatch, kAbort, kLoads, kCMYK, kLibTiff, kPillow };

struct Sample {
  const char* name;
  Expect expect;
  int tol;  // per channel
  const char* why;
};

// What each sample must give. Tolerances: 1 for ImageMagick's 16-to-8-bit
// rounding, 2 for JPEG decoders, 10 for Lab (the family's own Lab to RGB
// after the white point's adaptation, against LittleCMS).
const Sample kSamples[] = {
    {"hopper.tif", kMatch, 0, ""},
    {"tiff_16bit_RGB.tiff", kMatch, 1, ""},
    {"tiff_16bit_RGBa.tiff", kMatch, 1, ""},
    {"tiff_tiled_planar_lzw.tiff", kMatch, 0, ""},
    {"tiff_strip_planar_lzw.tiff", kMatch, 1, ""},
    {"pport_g4.tif", kMatch, 1, ""},
    {"g4-multi.tiff", kMatch, 1, ""},
    {"g4-fillorder-test.tif", kMatch, 1, ""},
    {"hopper_g4_500.tif", kMatch, 1, ""},
    {"hopper_g4.tif", kMatch, 1, ""},
    {"hopper_lzw.tif", kMatch, 1, ""},
    {"16bit.MM.deflate.tif", kMatch, 1, ""},
    {"16bit.deflate.tif", kMatch, 1, ""},
    {"16bit.MM.cropped.tif", kMatch, 1, ""},
    {"16bit.cropped.tif", kMatch, 1, ""},
    {"16bit.r.tif", kMatch, 1, ""},
    {"16bit.s.tif", kMatch, 1, "signed levels lifted by half the range"},
    {"8bit.s.tif", kMatch, 0, "signed bytes taken as they are"},
    {"12in16bit.tif", kMatch, 1, "16-bit gray keeps the high byte"},
    {"pil136.tiff", kMatch, 1, ""},
    {"pil168.tif", kMatch, 0, ""},
    {"copyleft.tiff", kMatch, 0, ""},
    {"hopper_gray_4bpp.tif", kMatch, 0, ""},
    {"hopper.Lab.tif", kPillow, 10, "D50 Lab adapted to the family's D65 conversion"},
    {"lab.tif", kPillow, 10, ""},
    {"lab-green.tif", kPillow, 10, ""},
    {"lab-red.tif", kPillow, 10, ""},
    {"hopper_jpg.tif", kMatch, 2, ""},
    {"tiff_strip_raw.tif", kMatch, 0, ""},
    {"tiff_tiled_raw.tif", kMatch, 0, ""},
    {"tiff_strip_planar_raw.tif", kMatch, 0, ""},
    {"tiff_strip_planar_raw_with_overviews.tif", kMatch, 0, ""},
    {"tiff_strip_ycbcr_jpeg_1x1_sampling.tif", kMatch, 2, ""},
    {"tiff_strip_ycbcr_jpeg_2x2_sampling.tif", kMatch, 2, ""},
    {"tiff_tiled_ycbcr_jpeg_1x1_sampling.tif", kMatch, 2, ""},
    {"tiff_tiled_ycbcr_jpeg_2x2_sampling.tif", kMatch, 2, ""},
    {"tiff_strip_cmyk_jpeg.tif", kCMYK, 2, ""},
    {"tiff_tiled_cmyk_jpeg.tif", kCMYK, 2, ""},
    {"tiff_strip_cmyk_16l_jpeg.tif", kCMYK, 2, ""},
    {"tiff_adobe_deflate.tif", kMatch, 0, ""},
    {"compression.tif", kLoads, 0, ""},
    {"no_rows_per_strip.tif", kMatch, 1, "16-bit palette rounding"},
    {"total-pages-zero.tif", kMatch, 0, ""},
    {"multipage.tiff", kMatch, 0, ""},
    {"multipage-lastframe.tif", kMatch, 0, ""},
    {"multipage_out_of_order.tiff", kLoads, 0, ""},
    {"multipage_single_frame_loop.tiff", kMatch, 0, ""},
    {"multipage_multiple_frame_loop.tiff", kMatch, 0, ""},
    {"hopper.iccprofile.tif", kMatch, 0, ""},
    {"hopper.iccprofile_binary.tif", kMatch, 0, ""},
    {"hopper_float_dpi_2.tif", kMatch, 0, ""},
    {"hopper_float_dpi_3.tif", kMatch, 0, ""},
    {"hopper_float_dpi_None.tif", kMatch, 0, ""},
    {"ifd_tag_type.tiff", kMatch, 1, ""},
    {"child_ifd.tiff", kMatch, 0, ""},
    {"child_ifd_jpeg.tiff", kMatch, 2, ""},
    {"rdf.tif", kMatch, 0, ""},
    {"issue_2278.tif", kMatch, 0, ""},
    {"old-style-jpeg-compression.tif", kPillow, 1, "a strip's colour repeated, not smoothed, as libtiff upsamples it"},
    {"old-style-jpeg-compression-no-samplesperpixel.tif", kPillow, 1, ""},
    {"tiff_gray_2_4_bpp/hopper2.tif", kMatch, 0, ""},
    {"tiff_gray_2_4_bpp/hopper4.tif", kMatch, 0, ""},
    {"tiff_gray_2_4_bpp/hopper2I.tif", kLibTiff, 0, ""},
    {"tiff_gray_2_4_bpp/hopper4I.tif", kLibTiff, 0, ""},
    {"tiff_gray_2_4_bpp/hopper2R.tif", kMatch, 0, ""},
    {"tiff_gray_2_4_bpp/hopper4R.tif", kMatch, 0, ""},
    {"tiff_gray_2_4_bpp/hopper2IR.tif", kLibTiff, 0, ""},
    {"tiff_gray_2_4_bpp/hopper4IR.tif", kLibTiff, 0, ""},
    {"uint16_1_4660.tif", kMatch, 1, ""},
    {"16_bit_binary_pgm.tiff", kLoads, 0, "32-bit signed levels: see below"},
    {"16_bit_noise.tif", kMatch, 1, ""},
    {"tiff_wrong_bits_per_sample.tiff", kLoads, 0, ""},
    {"tiff_wrong_bits_per_sample_2.tiff", kLoads, 0, ""},
    {"tiff_wrong_bits_per_sample_3.tiff", kLoads, 0, ""},
    {"separate_planar_extra_samples.tiff", kAbort, 0, "the second plane has no data"},
    {"tiff_tiled_planar_raw.tif", kMatch, 0, ""},
    {"tiff_tiled_planar_16bit_RGB.tiff", kMatch, 1, ""},
    {"tiff_tiled_planar_16bit_RGBa.tiff", kMatch, 1, ""},
    {"tiff_strip_planar_16bit_RGB.tiff", kMatch, 1, ""},
    {"tiff_strip_planar_16bit_RGBa.tiff", kMatch, 1, ""},
    {"12bit.cropped.tif", kMatch, 1, ""},
    {"hopper_lzma.tif", kAbort, 0, "LZMA"},
    {"hopper_webp.tif", kAbort, 0, "WebP"},
    {"10ct_32bit_128.tiff", kLoads, 0, "real levels: ImageMagick refuses the file; see below"},
    {"hopper_bigtiff.tif", kAbort, 0, "BigTIFF"},
    {"hopper_unknown_pixel_mode.tif", kAbort, 0, "no such layout"},
    {"libtiff_segfault.tif", kAbort, 0, "damaged"},
    {"seek_too_large.tif", kAbort, 0, "damaged"},
    {"cmx3g8_wv_1998.260_0745_mcidas.tiff", kLoads, 0, ""},
    {"multipage-mmap.tiff", kLoads, 0, ""},
};

// Pillow's RGBA of each file, from one process ("" where it fails).
const char kPillowRgba[] = R"(
import sys
from PIL import Image
out = sys.argv[1]
for i, f in enumerate(sys.argv[2:]):
    try:
        open('%s/%d.raw' % (out, i), 'wb').write(Image.open(f).convert('RGBA').tobytes())
    except Exception as e:
        print(f, type(e).__name__, e)
)";

// The oracle's bytes of the first page of every file, a few processes for the
// whole table (a process per file costs more than its decode): ImageMagick's
// in `map` (rgba or cmyk), its reading of libtiff's RGBA (tiff2rgba) for
// `libtiff`, Pillow's RGBA for `pillow`. Files ImageMagick cannot read itself
// (JPEG tiles) go through tiffcp -c none first. "" where no oracle read it.
std::vector<std::string> Theirs(const std::vector<std::string>& files, const std::string& map, bool libtiff,
                                bool pillow = false) {
  TempDir tmp;
  if (files.empty() || !tmp.ok()) return std::vector<std::string>(files.size());
  if (pillow) {
    std::ofstream(tmp.File("pillow.py")) << kPillowRgba;
    std::string cmd = "/usr/bin/python3 " + ShellQuote(tmp.File("pillow.py")) + " " + ShellQuote(tmp.Path());
    for (const std::string& f : files) cmd += " " + ShellQuote(f);
    RunTool(cmd + " >/dev/null 2>&1");
    std::vector<std::string> out;
    for (size_t i = 0; i < files.size(); ++i) out.push_back(ReadFileBytes(tmp.File(std::to_string(i) + ".raw")));
    return out;
  }
  // A libtiff tool over each file in one shell: `tool -c none file plain<i>.tif`.
  auto plain = [&](const char* tool, const std::vector<size_t>& which) {
    std::string script;
    for (size_t i : which)
      script += std::string(tool) + " -c none " + ShellQuote(files[i]) + " " +
                ShellQuote(tmp.File("plain" + std::to_string(i) + ".tif")) + " 2>/dev/null\n";
    WriteFileBytes(tmp.File("plain.sh"), script);
    RunTool("sh " + ShellQuote(tmp.File("plain.sh")));
    std::vector<TMagickImage> images;
    for (size_t i : which) images.push_back({tmp.File("plain" + std::to_string(i) + ".tif"), 0});
    return MagickRawBatch(images, "-depth 8", map);
  };
  std::vector<size_t> all(files.size());
  for (size_t i = 0; i < files.size(); ++i) all[i] = i;
  if (libtiff) return plain("tiff2rgba", all);
  std::vector<TMagickImage> images;
  for (const std::string& f : files) images.push_back({f, 0});
  std::vector<std::string> out = MagickRawBatch(images, "-depth 8", map);
  std::vector<size_t> unread;
  for (size_t i = 0; i < files.size(); ++i)
    if (out[i].empty()) unread.push_back(i);
  if (!unread.empty()) {
    const std::vector<std::string> again = plain("tiffcp", unread);
    for (size_t k = 0; k < unread.size(); ++k) out[unread[k]] = again[k];
  }
  return out;
}

TEST(TiffSamples, EqualImageMagickOrAbort) {
  if (!HaveTool("/usr/bin/mogrify") || !HaveTool("tiffcp") || !HaveTool("tiff2rgba"))
    LUMARIS_MISSING() << "ImageMagick or libtiff tools missing";
  if (RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow missing";
  LUMARIS_TESTIMAGE(dir, "pillow");
  // The oracle's pixels: the files of each oracle together, the oracles side by side.
  const Expect oracles[] = {kMatch, kCMYK, kLibTiff, kPillow};
  std::vector<std::future<std::vector<std::string>>> batches;
  std::vector<std::vector<size_t>> rows(std::size(oracles));
  for (size_t o = 0; o < std::size(oracles); ++o) {
    std::vector<std::string> files;
    for (size_t n = 0; n < std::size(kSamples); ++n)
      if (kSamples[n].expect == oracles[o] && RowRuns(n, std::size(kSamples))) {
        rows[o].push_back(n);
        files.push_back(dir + "/" + kSamples[n].name);
      }
    const Expect e = oracles[o];
    batches.push_back(std::async(std::launch::async, [files, e] {
      return Theirs(files, e == kCMYK ? "cmyk" : "rgba", e == kLibTiff, e == kPillow);
    }));
  }
  std::vector<std::string> oracle(std::size(kSamples));
  for (size_t o = 0; o < std::size(oracles); ++o) {
    std::vector<std::string> got = batches[o].get();
    for (size_t k = 0; k < rows[o].size(); ++k) oracle[rows[o][k]] = std::move(got[k]);
  }
  for (size_t n = 0; n < std::size(kSamples); ++n) {
    if (!RowRuns(n, std::size(kSamples))) continue;
    const Sample& s = kSamples[n];
    SCOPED_TRACE(s.name);
    const std::string file = dir + "/" + s.name;
    TVizidAdIO io;
    // A previous image that a failed load must keep.
    io.IEBitmap()->Allocate(3, 2, ie24RGB);
    io.Params().FileType = ioBMP;
    io.Params().IsNativePixelFormat = s.expect == kCMYK;
    io.LoadFromFileTIFF(file);
    if (s.expect == kAbort) {
      EXPECT_TRUE(io.Aborting()) << s.why;
      if (io.Aborting()) {
        EXPECT_EQ(io.IEBitmap()->Width(), 3);
        EXPECT_EQ(io.Params().FileType, ioBMP);
      }
      continue;
    }
    if (io.Aborting()) {
      ADD_FAILURE() << "load failed";
      continue;
    }
    EXPECT_EQ(io.Params().FileType, ioTIFF);
    if (s.expect == kLoads) continue;
    std::string ours;
    const std::string& theirs = oracle[n];
    if (theirs.empty()) {
      ADD_FAILURE() << "no oracle pixels";
      continue;
    }
    if (s.expect == kCMYK) {
      // The family keeps 255 - ink.
      TIEBitmap& b = *io.IEBitmap();
      EXPECT_EQ(b.PixelFormat(), ieCMYK);
      if (b.PixelFormat() != ieCMYK) continue;
      for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* row = b.GetScanline(y);
        for (int64_t i = 0; i < int64_t(b.Width()) * 4; ++i) ours += char(255 - row[i]);
      }
    } else {
      ours = Rgba(*io.IEBitmap());
    }
    int64_t over = 0;
    const int m = MaxDiff(ours, theirs, s.tol, &over);
    EXPECT_GE(m, 0) << "sizes " << io.IEBitmap()->Width() << "x" << io.IEBitmap()->Height();
    EXPECT_EQ(over, 0) << "largest difference " << m;
  }
}

}  // namespace

// The layouts that keep their levels natively equal ImageMagick's levels:
// signed 16-bit gray (lifted by half the range), signed bytes (as they are)
// and 12-bit gray (widened to 16 bits); 32-bit real gray keeps Pillow's values.
TEST(TiffSamples, NativeLevelsOfSignedTwelveBitAndRealGray) {
  if (!HaveTool("/usr/bin/convert") || !HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "ImageMagick or Pillow missing";
  LUMARIS_TESTIMAGE(dir, "pillow");
  TempDir tmp;
  for (const char* name : {"16bit.s.tif", "12bit.cropped.tif", "8bit.s.tif"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + "/" + name, out = tmp.File("levels.raw");
    const bool eight = std::string(name) == "8bit.s.tif";
    ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(file) + " -depth " + (eight ? "8" : "16") +
                      " -endian LSB gray:" + ShellQuote(out)),
              0);
    const std::string theirs = ReadFileBytes(out);
    TVizidAdIO io;
    io.Params().IsNativePixelFormat = true;
    io.LoadFromFileTIFF(file);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.PixelFormat(), eight ? ie8g : ie16g);
    std::string ours;
    for (int32_t y = 0; y < b.Height(); ++y)
      ours.append(reinterpret_cast<const char*>(b.GetScanline(y)), size_t(b.Width()) * (eight ? 1 : 2));
    EXPECT_EQ(ours, theirs);
  }
  // Pillow's raw samples of a file, and our native read of it.
  auto pillowBytes = [&](const std::string& file) {
    const std::string out = tmp.File("pillow.raw");
    EXPECT_EQ(RunTool("/usr/bin/python3 -c \"import sys\nfrom PIL import Image\n"
                      "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).tobytes())\" " +
                      ShellQuote(file) + " " + ShellQuote(out)),
              0);
    return ReadFileBytes(out);
  };
  auto readNative = [](TVizidAdIO& io, const std::string& file) {
    io.Params().IsNativePixelFormat = true;
    io.LoadFromFileTIFF(file);
    EXPECT_FALSE(io.Aborting());
    return io.IEBitmap();
  };
  {
    // 32-bit signed levels of a 16-bit image: Pillow's numbers.
    const std::string file = dir + "/16_bit_binary_pgm.tiff";
    const std::string theirs = pillowBytes(file);
    TVizidAdIO io;
    TIEBitmap& b = *readNative(io, file);
    ASSERT_EQ(b.PixelFormat(), ie16g);
    ASSERT_EQ(theirs.size(), size_t(b.Width()) * b.Height() * 4);
    int wrong = 0;
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) {
        int32_t v;
        std::memcpy(&v, theirs.data() + (size_t(y) * b.Width() + x) * 4, 4);
        wrong += reinterpret_cast<const uint16_t*>(b.GetScanline(y))[x] != std::clamp(v, 0, 65535);
      }
    EXPECT_EQ(wrong, 0);
  }
  {
    const std::string file = dir + "/10ct_32bit_128.tiff";
    const std::string theirs = pillowBytes(file);
    TVizidAdIO io;
    TIEBitmap& b = *readNative(io, file);
    ASSERT_EQ(b.PixelFormat(), ie32f);
    std::string ours;
    for (int32_t y = 0; y < b.Height(); ++y)
      ours.append(reinterpret_cast<const char*>(b.GetScanline(y)), size_t(b.Width()) * 4);
    EXPECT_EQ(ours, theirs);
  }
}

// Files of what is not read say why in the debug log; an old-style JPEG page
// without a sample count has its three colour samples.
TEST(TiffSamples, RefusalsSayWhyAndOldJpegSamples) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  for (const auto& [name, word] : {std::pair<const char*, const char*>{"hopper_lzma.tif", "LZMA"},
                                   {"hopper_webp.tif", "WebP"},
                                   {"hopper_bigtiff.tif", "BigTIFF"}}) {
    SCOPED_TRACE(name);
    TDebugLogCapture log;
    TVizidAdIO io;
    io.LoadFromFileTIFF(dir + "/" + name);
    EXPECT_TRUE(io.Aborting());
    const std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(word), std::string::npos) << lines.back();
  }
  TVizidAdIO io;
  io.LoadFromFileTIFF(dir + "/old-style-jpeg-compression-no-samplesperpixel.tif");
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().SamplesPerPixel, 3);
  EXPECT_EQ(io.IEBitmap()->Width(), 4160);
}

}  // namespace test_tiff_samples
