// Every frame of an animated GIF whose frames carry colour tables of their
// own, opened with the program's Open Image, is the picture Pillow composes
// for it, exactly: frames of more than 256 colours together (sprites put back
// over a photo), whole frames optimised to what changes, and a black-and-white
// frame drawn over a colour picture.
#include <gtest/gtest.h>

#include <string>

#include "core/iebitmap.h"
#include "tests/common/composed_gifs.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace {

std::string ItemRgb(TVizidAdMView& palette, int32_t index, int32_t& w, int32_t& h) {
  TIEBitmap b;
  palette.CopyToIEBitmap(index, &b);
  w = b.Width();
  h = b.Height();
  std::string out;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      out += char(c.r);
      out += char(c.g);
      out += char(c.b);
    }
  return out;
}

}  // namespace

TEST(GifFrames, EveryFrameOpenedIsPillowsComposedFrame) {
  for (const std::string& t : composedgifs::Tools())
    if (!HaveTool(t)) LUMARIS_MISSING() << t << " not found";
  LUMARIS_REQUIRE_PYTHON("PIL");
  TempDir dir;
  ASSERT_TRUE(composedgifs::Make(dir.Path()));
  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  for (const composedgifs::TGif& gif : composedgifs::Gifs()) {
    SCOPED_TRACE(std::string(gif.name) + ": " + gif.what);
    const std::string file = dir.File(gif.name);
    const composedgifs::TFrames want = composedgifs::PillowFrames(file);
    ASSERT_FALSE(want.rgb.empty()) << "Pillow cannot read the fixture";
    if (gif.moreThanATable) {
      EXPECT_GT(composedgifs::ColourCount(want.rgb.back()), 256u) << "the fixture's last frame holds no more than a table";
    }
    const int32_t first = palette.ImageCount();
    ASSERT_TRUE(f.OpenImage(file)) << (f.Errors.empty() ? "" : f.Errors.back());
    ASSERT_EQ(palette.ImageCount() - first, int32_t(want.rgb.size()));
    for (size_t k = 0; k < want.rgb.size(); ++k) {
      int32_t w = 0, h = 0;
      const std::string got = ItemRgb(palette, first + int32_t(k), w, h);
      ASSERT_EQ(w, want.width) << "frame " << k;
      ASSERT_EQ(h, want.height) << "frame " << k;
      size_t differ = 0;
      for (size_t i = 0; i < got.size(); i += 3)
        if (got.compare(i, 3, want.rgb[k], i, 3) != 0) ++differ;
      EXPECT_EQ(differ, 0u) << "frame " << k << ": the item holds " << composedgifs::ColourCount(got)
                            << " colours, Pillow's frame " << composedgifs::ColourCount(want.rgb[k]);
    }
  }
}
