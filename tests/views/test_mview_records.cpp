// The thumbnail view's parameter records: each item's layout comes from its
// own file or its own image, whatever was read or added before it.
#include <gtest/gtest.h>

#include <string>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "tests/common/testimages.h"
#include "views/iemview.h"

namespace test_mview_records {
namespace {

struct TLayout {
  int32_t bits, samples, jpegColorSpace;
  bool operator==(const TLayout&) const = default;
};
std::ostream& operator<<(std::ostream& o, const TLayout& l) {
  return o << l.bits << "/" << l.samples << " JPEG colour space " << l.jpegColorSpace;
}
TLayout LayoutOf(TVizidAdMView& v, int32_t index) {
  const TIOParamsVals* p = v.GetMIO()->Params(index);
  return p ? TLayout{p->BitsPerSample, p->SamplesPerPixel, p->JPEG_ColorSpace} : TLayout{-1, -1, -1};
}

}  // namespace

// Files read one after another through the view's own reader, and images
// added between them: a colour PNG after a gray or CMYK JPEG is a colour
// image, a pasted photo after a 1-bit page is a photo, a 1-bit image added is
// 1-bit, and the MIO's own frame loader gives each page its own layout.
TEST(MViewRecords, EachItemHasItsOwnLayout) {
  LUMARIS_TESTIMAGE(root, "pillow");
  TVizidAdMView v;
  struct Step {
    std::string file;            // read into a new item, or
    TIEPixelFormat added;        // an image of this format added
    TLayout expected;
  } const steps[] = {
      {root + "/hopper_gray.jpg", ieNull, {8, 1, 1}},
      {root + "/hopper.png", ieNull, {8, 3, 2}},
      {root + "/pil_sample_cmyk.jpg", ieNull, {8, 4, 4}},  // YCCK
      {root + "/hopper.png", ieNull, {8, 3, 2}},
      {"", ie24RGB, {8, 3, 2}},
      {root + "/hopper_gray.jpg", ieNull, {8, 1, 1}},
      {"", ie1g, {1, 1, 1}},
      {"", ie24RGB, {8, 3, 2}},
      {"", ie8g, {8, 1, 1}},
  };
  for (const Step& s : steps) {
    const int32_t i = v.ImageCount();
    SCOPED_TRACE(std::to_string(i) + " " + (s.file.empty() ? IEPixelFormatName(s.added) : s.file));
    if (s.file.empty()) {
      TIEBitmap image(6, 4, s.added);
      ASSERT_EQ(v.AppendIEBitmap(&image), i);
    } else {
      v.InsertImage(i);
      ASSERT_TRUE(v.LoadImageFromFile(i, s.file, 0));
    }
    EXPECT_EQ(LayoutOf(v, i), s.expected);
  }
  // Every record kept its own layout.
  for (int32_t i = 0; i < v.ImageCount(); ++i) EXPECT_EQ(LayoutOf(v, i), steps[i].expected) << i;

  // The pages of a multi-page TIFF through the component's frame loader,
  // after the CMYK and gray items: one-colour 1-bit palette pages and a
  // following photo.
  TVizidAdMIO& mio = *v.GetMIO();
  const int32_t before = v.ImageCount();
  v.DeselectAll();
  mio.LoadFromFile(root + "/multipage.tiff");
  ASSERT_FALSE(mio.Aborting());
  ASSERT_EQ(v.ImageCount(), before + 3);
  for (int32_t i = before; i < before + 3; ++i) {
    EXPECT_EQ(mio.Params(i)->BitsPerSample, 1) << i;
    EXPECT_EQ(mio.Params(i)->SamplesPerPixel, 1) << i;
    EXPECT_EQ(mio.Params(i)->JPEG_ColorSpace, TIOParamsVals().JPEG_ColorSpace) << i;
  }
  TIEBitmap photo(6, 4, ie24RGB);
  const int32_t pasted = v.AppendIEBitmap(&photo);
  EXPECT_EQ(LayoutOf(v, pasted), (TLayout{8, 3, 2}));
}

}  // namespace test_mview_records
