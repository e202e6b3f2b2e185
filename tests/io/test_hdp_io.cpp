// HD Photo through the I/O component: saves with EXIF that exiftool and our
// reader see and JxrDecApp still decodes, a failed save, and params-only loads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/shortstream.h"
#include "tests/common/testutil.h"

TEST(HDPIO, SaveWithEXIFAndLoadBack) {
  TempDir dir;
  const std::string file = dir.File("exif.wdp");
  TVizidAdIO io;
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_TRUE(b.Allocate(40, 30, ie24RGB));
  // The largest products are 39 * 6 = 234 and 29 * 8 = 232, so each channel fits a byte without
  // wrapping.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) b.SetPixelRGB(x, y, TRGB{uint8_t(x * 6), uint8_t(y * 8), 90});
  io.Params().EXIF_HasEXIFData = true;
  io.Params().EXIF_Make = "Lumaris Camera Works";
  io.Params().EXIF_Model = "LX-1";
  io.Params().EXIF_DateTime = "2024:05:06 07:08:09";
  // 0.004 s is 1/250, the form looked for in exiftool's output below.
  io.Params().SetEXIF_ExposureTime(0.004);
  // The exact comparison of the corner pixel after loading, (234, 232, 90), depends on this.
  io.Params().HDP_Lossless = true;
  io.SaveToFileHDP(file);
  ASSERT_FALSE(io.Aborting());

  TVizidAdIO back;
  back.LoadFromFileHDP(file);
  ASSERT_FALSE(back.Aborting());
  EXPECT_EQ(back.IEBitmap()->Width(), 40);
  EXPECT_EQ(back.IEBitmap()->GetPixelRGB(39, 29), b.GetPixelRGB(39, 29));
  EXPECT_EQ(back.Params().EXIF_Make, "Lumaris Camera Works");
  EXPECT_EQ(back.Params().EXIF_Model, "LX-1");
  EXPECT_EQ(back.Params().EXIF_DateTime, "2024:05:06 07:08:09");
  EXPECT_NEAR(back.Params().EXIF_ExposureTime, 0.004, 1e-6);

  if (lumaris_test::NeedTools({"exiftool"})) {
    const std::string out = CaptureOutput("exiftool -s -Make -Model -ModifyDate -ExposureTime " + ShellQuote(file));
    EXPECT_NE(out.find("Lumaris Camera Works"), std::string::npos) << out;
    EXPECT_NE(out.find("LX-1"), std::string::npos) << out;
    EXPECT_NE(out.find("2024:05:06 07:08:09"), std::string::npos) << out;
    EXPECT_NE(out.find("1/250"), std::string::npos) << out;
  }
  if (lumaris_test::NeedTools({"JxrDecApp"}))
    { EXPECT_EQ(RunTool("JxrDecApp -i " + ShellQuote(file) + " -o " + ShellQuote(dir.File("d.bmp")) + " >/dev/null 2>&1"),
              0); }

  // Params only: the size without the pixels.
  TVizidAdIO params;
  // A fresh object, so the size checked below can't be left over from the full load.
  params.ParamsFromFile(file);
  EXPECT_FALSE(params.Aborting());
  EXPECT_EQ(params.Params().Width, 40);
  EXPECT_EQ(params.Params().Height, 30);

  // A stream that takes only part of the file fails the save.
  for (int64_t limit : {int64_t{0}, int64_t{100}}) {
    // io still holds the image and EXIF that saved without error above, so only the stream differs
    // here.
    TShortWriteStream s(limit);
    io.SaveToStreamHDP(s);
    EXPECT_TRUE(io.Aborting()) << limit;
  }
}

// A black-and-white image saved with the record's defaults (lossy at its
// quality) is written lossless: every pixel comes back, through our reader
// and through jxrlib's.
TEST(HDPIO, BilevelImagesAreWrittenLossless) {
  TempDir dir;
  const std::string file = dir.File("bilevel.wdp");
  TVizidAdIO io;
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_TRUE(b.Allocate(48, 32, ie1g));
  // A stripe pattern inverted in the 8 x 8 blocks on the diagonal. At (0, 0) both sides are true,
  // giving black; at (8, 0) 56 % 11 = 1 is below 5 but the blocks differ, giving white. The same
  // lambda fills the image and checks both decodes.
  auto white = [](int x, int y) { return ((x * 7 + y * 3) % 11 < 5) != (x / 8 == y / 8); };
  for (int y = 0; y < 32; ++y) {
    uint8_t* row = b.GetScanline(y);  // 1 is white
    // The loop below only sets bits, so black pixels and any padding depend on this clearing.
    std::memset(row, 0, size_t(b.RowLen()));
    // The leftmost pixel is the top bit: x = 10 goes to byte 1 with mask 0x20.
    for (int x = 0; x < 48; ++x)
      if (white(x, y)) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  // Were lossless already on by default, the test would no longer show that a lossy setting is
  // overridden.
  ASSERT_FALSE(io.Params().HDP_Lossless);
  io.SaveToFile(file);
  ASSERT_FALSE(io.Aborting());
  TVizidAdIO back;
  back.LoadFromFile(file);
  ASSERT_FALSE(back.Aborting());
  ASSERT_EQ(back.IEBitmap()->Width(), 48);
  int wrong = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) wrong += back.IEBitmap()->GetPixelAsRGB(x, y).r != (white(x, y) ? 255 : 0);
  EXPECT_EQ(wrong, 0);
  // Placed after the check through our own reader, so that one runs even without these tools.
  LUMARIS_REQUIRE_TOOLS("JxrDecApp", "/usr/bin/convert");
  // Despite its name, bmp is the path of a TIFF, which convert then turns into headerless gray
  // bytes.
  const std::string bmp = dir.File("bilevel.tif"), gray = dir.File("bilevel.gray");
  ASSERT_EQ(RunTool("JxrDecApp -i " + ShellQuote(file) + " -o " + ShellQuote(bmp) + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(bmp) + " -depth 8 gray:" + ShellQuote(gray)), 0);
  const std::string g = ReadFileBytes(gray);
  // One byte per pixel, 1536 in all; the indexing below relies on it.
  ASSERT_EQ(g.size(), size_t(48 * 32));
  wrong = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) wrong += uint8_t(g[size_t(y * 48 + x)]) != (white(x, y) ? 255 : 0);
  EXPECT_EQ(wrong, 0);
}
