// The platform bitmap: its four pixel formats with their row layout, row
// addresses that stay put while the bitmap lives, and pixels that are never
// shared with another bitmap.
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/base/exceptions.h"
#include "platform/base/threads.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"

namespace {

struct FormatCase {
  TPixelFormat pf;
  int bits;
  const char* name;
};
const FormatCase kFormats[] = {
    {pf1bit, 1, "pf1bit"}, {pf8bit, 8, "pf8bit"}, {pf24bit, 24, "pf24bit"}, {pf32bit, 32, "pf32bit"}};

std::vector<uint8_t*> Rows(TBitmap& b) {
  std::vector<uint8_t*> rows;
  for (int y = 0; y < b.Height(); ++y) rows.push_back(b.ScanLine(y));
  return rows;
}

// Fills the pixels (not the padding) with a pattern that differs per row.
void FillPattern(TBitmap& b, int bits) {
  const int64_t used = (static_cast<int64_t>(b.Width()) * bits) / 8;
  for (int y = 0; y < b.Height(); ++y)
    for (int64_t i = 0; i < used; ++i) b.ScanLine(y)[i] = static_cast<uint8_t>(i * 31 + y * 7 + 1);
}

// Every byte of every row past the last pixel is zero.
void ExpectZeroPadding(const TBitmap& b, int bits, const std::string& what) {
  const int64_t bitsUsed = static_cast<int64_t>(b.Width()) * bits;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.ScanLine(y);
    int64_t i = bitsUsed / 8;
    if (bitsUsed % 8) {
      EXPECT_EQ(row[i] & (0xFF >> (bitsUsed % 8)), 0) << what << ": trailing bits of row " << y;
      ++i;
    }
    for (; i < b.BytesPerLine(); ++i) ASSERT_EQ(row[i], 0) << what << ": padding byte " << i << " of row " << y;
  }
}

class BitmapFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BitmapFormats, LayoutOfANewBitmap) {
  const FormatCase c = GetParam();
  TBitmap b(13, 5, c.pf);
  EXPECT_EQ(b.PixelFormat(), c.pf);
  EXPECT_EQ(b.Width(), 13);
  EXPECT_EQ(b.Height(), 5);
  EXPECT_EQ(b.BytesPerLine(), (13 * c.bits + 31) / 32 * 4);  // whole 32-bit words
  for (int y = 0; y < 5; ++y) {
    // Row 0 is the top; rows follow each other one BytesPerLine apart.
    EXPECT_EQ(b.ScanLine(y), b.ScanLine(0) + y * b.BytesPerLine());
    for (int64_t i = 0; i < b.BytesPerLine(); ++i) ASSERT_EQ(b.ScanLine(y)[i], 0);
  }
  EXPECT_EQ(b.ScanLine(-1), nullptr);
  EXPECT_EQ(b.ScanLine(5), nullptr);
  const size_t tableSize = c.pf == pf1bit ? 2 : c.pf == pf8bit ? 256 : 0;
  EXPECT_EQ(b.ColorTable().size(), tableSize);
  EXPECT_EQ(b.Monochrome(), c.pf == pf1bit);
}

TEST_P(BitmapFormats, RowAddressesStayWhileTheBitmapLives) {
  const FormatCase c = GetParam();
  TBitmap b(40, 30, c.pf);
  FillPattern(b, c.bits);
  const std::vector<uint8_t*> rows = Rows(b);

  TCanvas& cv = b.Canvas();
  cv.Brush.Color = clWhite;
  cv.FillRect(Rect(2, 2, 20, 20));
  cv.MoveTo(0, 0);
  cv.LineTo(39, 29);
  cv.Pen.Mode = pmXor;
  cv.Rectangle(1, 1, 30, 25);
  cv.TextOut(3, 3, "Ab");
  cv.SetPixel(5, 5, clBlack);
  cv.Draw(10, 10, b);  // the bitmap drawn onto itself
  cv.CopyRect(Rect(0, 0, 8, 8), cv, Rect(8, 8, 16, 16));
  (void)cv.Pixel(1, 1);
  if (!b.ColorTable().empty()) {
    std::vector<TRGBQuad> t = b.ColorTable();
    t[1] = {10, 20, 30, 0};
    b.SetColorTable(t);
  }
  TBitmap copy;
  copy.Assign(b);
  const QImage snapshot = b.ToQImage();
  b.SetHandleType(bmDDB);

  EXPECT_EQ(Rows(b), rows);
  EXPECT_TRUE(b.Image().isDetached());
  ExpectZeroPadding(b, c.bits, "after drawing");
}

TEST_P(BitmapFormats, CopiesNeverSharePixels) {
  const FormatCase c = GetParam();
  TBitmap a(9, 4, c.pf);
  FillPattern(a, c.bits);
  TBitmap b;
  b.Assign(a);
  ASSERT_EQ(b.PixelFormat(), c.pf);
  ASSERT_EQ(b.Width(), 9);
  EXPECT_NE(b.ScanLine(0), a.ScanLine(0));
  EXPECT_EQ(std::memcmp(b.ScanLine(3), a.ScanLine(3), static_cast<size_t>(a.BytesPerLine())), 0);
  const uint8_t before = a.ScanLine(0)[0];
  b.ScanLine(0)[0] = static_cast<uint8_t>(~before);
  EXPECT_EQ(a.ScanLine(0)[0], before);

  // A Qt copy taken through ToQImage is independent too.
  QImage q = a.ToQImage();
  uint8_t* const row0 = a.ScanLine(0);
  q.scanLine(0)[0] = 0x5A;
  EXPECT_EQ(a.ScanLine(0), row0);
  EXPECT_EQ(a.ScanLine(0)[0], before);
}

TEST_P(BitmapFormats, ResizeKeepsTheOverlapAndZeroesTheRest) {
  const FormatCase c = GetParam();
  TBitmap b(16, 4, c.pf);
  FillPattern(b, c.bits);
  std::vector<uint8_t> row1(b.ScanLine(1), b.ScanLine(1) + 16 * c.bits / 8);
  b.SetSize(21, 6);
  ASSERT_EQ(b.Width(), 21);
  ASSERT_EQ(b.PixelFormat(), c.pf);
  EXPECT_EQ(std::memcmp(b.ScanLine(1), row1.data(), row1.size()), 0);
  for (int y = 4; y < 6; ++y)
    for (int64_t i = 0; i < b.BytesPerLine(); ++i) ASSERT_EQ(b.ScanLine(y)[i], 0) << "new row " << y;
  ExpectZeroPadding(b, c.bits, "after growing");
  b.SetWidth(3);
  EXPECT_EQ(b.Width(), 3);
  ExpectZeroPadding(b, c.bits, "after shrinking");  // cut-off pixels must not linger as padding
  b.SetHeight(0);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.PixelFormat(), c.pf);  // an empty bitmap keeps its format
  b.SetSize(2, 2);
  EXPECT_EQ(b.PixelFormat(), c.pf);
}

TEST_P(BitmapFormats, ASizeThatCannotBeHadLeavesTheBitmapAsItWas) {
  const FormatCase c = GetParam();
  TBitmap b(8, 8, c.pf);
  FillPattern(b, c.bits);
  uint8_t* const row = b.ScanLine(2);
  const uint8_t v = row[0];
  EXPECT_THROW(b.SetSize(2000000000, 2000000000), EOutOfMemory);
  EXPECT_EQ(b.Width(), 8);
  EXPECT_EQ(b.ScanLine(2), row);
  EXPECT_EQ(row[0], v);
}

INSTANTIATE_TEST_SUITE_P(Platform, BitmapFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// Converting between formats keeps the colours each format can hold, and the
// converted rows carry zero padding.
TEST(Bitmap, PixelFormatConversions) {
  TBitmap b(5, 3, pf24bit);  // 15 bytes per row of 16
  const uint8_t bgr[3] = {0x10, 0x80, 0xF0};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) std::memcpy(b.ScanLine(y) + 3 * x, bgr, 3);
  b.SetPixelFormat(pf32bit);
  ASSERT_EQ(b.PixelFormat(), pf32bit);
  EXPECT_EQ(b.ScanLine(2)[4 * 4 + 0], 0x10);  // B, G, R, X
  EXPECT_EQ(b.ScanLine(2)[4 * 4 + 1], 0x80);
  EXPECT_EQ(b.ScanLine(2)[4 * 4 + 2], 0xF0);
  b.SetPixelFormat(pf24bit);
  EXPECT_EQ(std::memcmp(b.ScanLine(1) + 12, bgr, 3), 0);
  ExpectZeroPadding(b, 24, "32 to 24 bits");

  // Black and white survive the trip through 1 bit; a 1-bit row is MSB first.
  TBitmap m(10, 1, pf24bit);
  std::memset(m.ScanLine(0), 0xFF, 3);  // pixel 0 white
  m.SetPixelFormat(pf1bit);
  ASSERT_EQ(m.PixelFormat(), pf1bit);
  EXPECT_EQ(m.ScanLine(0)[0], 0x80);
  EXPECT_EQ(m.ScanLine(0)[1], 0x00);
  ExpectZeroPadding(m, 1, "24 to 1 bit");
  m.SetPixelFormat(pf8bit);
  ASSERT_EQ(m.PixelFormat(), pf8bit);
  const std::vector<TRGBQuad> t = m.ColorTable();
  ASSERT_EQ(t.size(), 256u);
  const TRGBQuad white = t[m.ScanLine(0)[0]], black = t[m.ScanLine(0)[1]];
  EXPECT_EQ(white.rgbRed + white.rgbGreen + white.rgbBlue, 3 * 255);
  EXPECT_EQ(black.rgbRed + black.rgbGreen + black.rgbBlue, 0);

  // Formats the platform folds into the four.
  TBitmap d;
  d.SetPixelFormat(pfDevice);
  EXPECT_EQ(d.PixelFormat(), pf32bit);
  d.SetPixelFormat(pf4bit);
  EXPECT_EQ(d.PixelFormat(), pf8bit);
}

TEST(Bitmap, MonochromeMeansABlackAndWhiteTable) {
  TBitmap b(4, 4, pf1bit);
  EXPECT_TRUE(b.Monochrome());
  b.SetColorTable({{0, 0, 255, 0}, {0, 255, 0, 0}});  // red and green
  EXPECT_FALSE(b.Monochrome());
  EXPECT_EQ(b.ColorTable()[0].rgbRed, 255);
  EXPECT_EQ(b.ColorTable()[1].rgbGreen, 255);
}

}  // namespace

// A large bitmap hands its pages back before its image is freed; an image
// that still shares those pixels (a copy of Image() taken by a caller) keeps
// them whole, whichever thread frees the bitmap, and a bitmap whose old image
// goes at a resize loses nothing of the new one.
TEST(Bitmap, FreeingALargeBitmapLeavesWhatOthersHoldWhole) {
  constexpr int kW = 4096, kH = 1536;  // 24 MB at 32 bits: over the size whose pages go back in slices
  auto pattern = [](int y) { return static_cast<uint8_t>((y * 7 + 1) & 0xFF); };
  for (const bool onWorker : {true, false}) {
    SCOPED_TRACE(onWorker ? "freed on a worker" : "freed on this thread");
    QImage shared;
    auto b = std::make_unique<TBitmap>(kW, kH, pf32bit);
    for (int y = 0; y < kH; ++y) std::memset(b->ScanLine(y), pattern(y), static_cast<size_t>(b->BytesPerLine()));
    shared = b->Image();
    if (onWorker) std::thread([&] { b.reset(); }).join();
    else b.reset();
    // Whatever the releaser was handed has run once a later task has.
    std::promise<void> turn;
    BackgroundReleaser().Release([&] { turn.set_value(); });
    turn.get_future().wait();
    ASSERT_EQ(shared.height(), kH);
    for (int y = 0; y < kH; y += 97) {
      SCOPED_TRACE(y);
      const uint8_t* row = shared.constScanLine(y);
      EXPECT_EQ(row[0], pattern(y));
      EXPECT_EQ(row[shared.bytesPerLine() - 1], pattern(y));
    }
  }
  TBitmap c(kW, kH, pf32bit);
  std::memset(c.ScanLine(kH - 1), 0x33, static_cast<size_t>(c.BytesPerLine()));
  c.SetSize(kW, kH + 1);
  EXPECT_EQ(c.ScanLine(kH - 1)[0], 0x33);
  EXPECT_EQ(c.ScanLine(kH)[0], 0);
}
