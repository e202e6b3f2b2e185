// Multi-page TIFF files written by the multi-image component through the TIFF
// writer: pages in selection order with their own compressions, checked by
// libtiff and ImageMagick; failures leave an existing file whole.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// A palette image of a few colours, different for each k.
std::unique_ptr<TIEBitmap> PaletteImage(int k) {
  auto b = std::make_unique<TIEBitmap>(40 + k * 3, 30, ie24RGB);
  for (int32_t y = 0; y < b->Height(); ++y)
    for (int32_t x = 0; x < b->Width(); ++x) {
      const int c = (x / 8 + y / 6 + k) % 5;
      b->SetPixelRGB(x, y, TRGB{uint8_t(c * 60), uint8_t(200 - c * 40), uint8_t(k * 70)});
    }
  return b;
}

// Our pixels as R, G, B bytes.
std::string Rgb(TIEBitmap& b) {
  std::string s;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      s += char(c.r);
      s += char(c.g);
      s += char(c.b);
    }
  return s;
}

// A memory stream that takes only the first Limit bytes written.
class TLimitedStream : public TMemoryStream {
public:
  explicit TLimitedStream(int64_t limit) : fLimit(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t room = std::max<int64_t>(0, std::min(count, fLimit - Position()));
    return room > 0 ? TMemoryStream::Write(buffer, room) : 0;
  }

private:
  int64_t fLimit;
};

struct TPagesFixture {
  THeadlessMView view;
  TVizidAdMIO mio;
  std::vector<std::unique_ptr<TIEBitmap>> images;
  explicit TPagesFixture(const std::vector<int>& compressions) {
    mio.SetAttachedMView(&view);
    for (size_t k = 0; k < compressions.size(); ++k) {
      view.InsertImage(int32_t(k));
      images.push_back(PaletteImage(int(k)));
      view.SetIEBitmap(int32_t(k), images.back().get());
      TIOParamsVals* p = mio.Params(int32_t(k));
      p->BitsPerSample = 8;
      p->SamplesPerPixel = 1;
      p->TIFF_Photometric = 3;
      p->TIFF_Compression = uint8_t(compressions[k]);
    }
  }
};

// Three palette items with their own compressions, saved in selection order:
// libtiff lists the compressions in that order and ImageMagick shows each page
// as its item.
TEST(TiffPages, SelectedItemsBecomePagesInOrder) {
  if (!HaveTool("tiffinfo") || !HaveTool("convert")) LUMARIS_MISSING() << "libtiff tools or ImageMagick missing";
  TPagesFixture f({0, 5, 8});
  const std::vector<int32_t> order = {1, 2, 0};
  f.view.SetMultiSelection(order);
  TempDir dir;
  const std::string out = dir.File("pages.tif");
  f.mio.SaveToFileTIFF(out, true);
  ASSERT_FALSE(f.mio.Aborting());
  std::istringstream info(CaptureOutput("tiffinfo " + ShellQuote(out) + " 2>&1"));
  std::vector<std::string> schemes;
  for (std::string line; std::getline(info, line);)
    if (line.find("Compression Scheme:") != std::string::npos) schemes.push_back(line.substr(line.find(':') + 2));
  EXPECT_EQ(schemes, (std::vector<std::string>{"LZW", "PackBits", "None"}));
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string raw = dir.File("p" + std::to_string(k) + ".rgb");
    ASSERT_EQ(RunTool("convert " + ShellQuote(out + "[" + std::to_string(k) + "]") + " -depth 8 rgb:" +
                      ShellQuote(raw)),
              0);
    EXPECT_EQ(ReadFileBytes(raw), Rgb(*f.images[size_t(order[k])])) << "page " << k;
  }
}

// Pages whose records still hold the page numbers of the files they came
// from are numbered afresh, page k of the pages written (libtiff's
// "Page Number" lists them), and the records keep their own numbers.
TEST(TiffPages, PagesNumberedInTheFileWritten) {
  LUMARIS_REQUIRE_TOOLS("tiffinfo");
  TPagesFixture f({5, 5, 5});
  for (int32_t k = 0; k < 3; ++k) {
    f.mio.Params(k)->TIFF_PageNumber = 4 + k;
    f.mio.Params(k)->TIFF_PageCount = 9;
  }
  f.view.SetMultiSelection({2, 0, 1});
  TempDir dir;
  const std::string out = dir.File("numbered.tif");
  f.mio.SaveToFileTIFF(out, true);
  ASSERT_FALSE(f.mio.Aborting());
  std::istringstream info(CaptureOutput("tiffinfo " + ShellQuote(out) + " 2>&1"));
  std::vector<std::string> numbers;
  for (std::string line; std::getline(info, line);)
    if (line.find("Page Number:") != std::string::npos) numbers.push_back(line.substr(line.find(':') + 2));
  EXPECT_EQ(numbers, (std::vector<std::string>{"0-3", "1-3", "2-3"}));
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(f.mio.Params(k)->TIFF_PageNumber, 4 + k);
    EXPECT_EQ(f.mio.Params(k)->TIFF_PageCount, 9);
  }
}

// A page that cannot be written leaves the existing file byte for byte, and a
// stream that fills up anywhere ends in Aborting, whatever the compressions.
TEST(TiffPages, FailuresKeepTheOldFile) {
  TempDir dir;
  const std::string target = dir.File("keep.tif");
  {
    std::ofstream(target, std::ios::binary) << "an older file";
  }
  {
    TPagesFixture f({0, 5, 8});
    TIEBitmap empty;
    f.view.SetIEBitmap(1, &empty);  // the second page fails half-way through the save
    f.view.GetIEBitmap(1)->FreeImage(true);
    f.mio.SaveToFileTIFF(target, false);
    EXPECT_TRUE(f.mio.Aborting());
    EXPECT_EQ(ReadFileBytes(target), "an older file");
  }
  for (int c : {0, 5, 8, 9}) {
    TPagesFixture f({c, c, c});
    TMemoryStream full;
    f.mio.SaveToStreamTIFF(full, false);
    ASSERT_FALSE(f.mio.Aborting()) << c;
    const int64_t size = full.Size();
    for (int64_t n : {int64_t(4), size / 4, size / 2, size * 3 / 4, size - 1}) {
      TLimitedStream s(n);
      f.mio.SaveToStreamTIFF(s, false);
      EXPECT_TRUE(f.mio.Aborting()) << "compression " << c << ", " << n << " of " << size << " bytes";
    }
  }
}

}  // namespace
