// Crop, crop to selection, auto-crop and canvas resize of the processing
// component, against ImageMagick's -crop and -extent on RGBA pixels, with
// their undo entries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "platform/base/system.h"
#include "processing/vizidadproc.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "tests/processing/geom_fixtures.h"

using namespace geomtest;

namespace {

// An editing view whose selection the test sets.
class TSelView : public THeadlessView {
public:
  // The view reports the test's own Mask, and Selected follows from its content, so setting pixels
  // in Mask is all it takes to select.
  TIEMask* SelectionMask() override { return &Mask; }
  bool Selected() override { return !Mask.IsEmpty(); }
  TIEMask Mask;
};

// A random ie24RGB image with a random alpha plane.
std::unique_ptr<TIEBitmap> RGBA(int32_t w, int32_t h, uint32_t seed) {
  // The content depends only on size and seed. Tests rely on this: a second call with the same
  // arguments serves as the untouched original after an in-place operation. The plane uses seed +
  // 1 so that it does not mirror the colour data.
  auto b = RandomImage(w, h, ie24RGB, seed);
  b->GetAlphaChannel()->Assign(RandomImage(w, h, ie8g, seed + 1).get());
  b->GetAlphaChannel()->IsAlpha = true;
  return b;
}

// R, G, B, A bytes of every pixel (alpha 255 without a plane).
std::vector<uint8_t> RawRGBA(TIEBitmap* b) {
  // Gives tightly packed rows, top row first, which is the layout ImageMagick reads and writes as
  // 8-bit rgba: data. Going through GetPixelRGB keeps row padding and the stored channel order out
  // of the comparison.
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < b->Height(); ++y)
    for (int32_t x = 0; x < b->Width(); ++x) {
      const TRGB p = b->GetPixelRGB(x, y);
      out.insert(out.end(), {p.r, p.g, p.b, b->HasAlphaChannel() ? b->GetAlphaChannel()->GetPixelByte(x, y)
                                                                  : uint8_t{255}});
    }
  return out;
}

// The "A" or "-" marker makes an image without a plane differ from one with a plane, even if that
// plane is fully opaque. Tests compare these strings to prove that an operation changed nothing or
// was fully undone.
std::string State(TIEBitmap* b) {
  return Snapshot(b) + (b->HasAlphaChannel() ? "A" + Snapshot(b->GetAlphaChannel()) : "-");
}

// A component on the caller's bitmap with undo (limit 5) and a finish counter.
std::unique_ptr<TVizidAdProc> Proc(TIEBitmap* b, int* finished = nullptr) {
  // The component works on the caller's bitmap itself, so b must outlive it, and so must the
  // finished counter, whose address the callback keeps. Tests declare both before the component
  // for that reason.
  auto p = std::make_unique<TVizidAdProc>(nullptr);
  p->SetAttachedTIEBitmap(b);
  p->AutoUndo = true;
  p->SetUndoLimit(5);
  if (finished) p->OnFinishWork = [finished](TObject*) { ++*finished; };
  return p;
}

}  // namespace

TEST(Crop, MatchesImageMagickWithAlpha) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  auto b = RGBA(40, 35, 11);
  ASSERT_TRUE(WriteFile(dir.File("in.raw"), RawRGBA(b.get())));
  ASSERT_EQ(RunTool("convert -size 40x35 -depth 8 rgba:" + dir.File("in.raw") +
                    " -crop 10x20+10+10 +repage -depth 8 rgba:" + dir.File("out.raw")),
            0);
  auto p = Proc(b.get());
  // Crop takes inclusive corners: 10..19 by 10..29 is 10 x 20 pixels, the same rectangle as
  // ImageMagick's 10x20+10+10.
  p->Crop(10, 10, 19, 29);
  ASSERT_EQ(b->Width(), 10);
  ASSERT_EQ(b->Height(), 20);
  EXPECT_EQ(RawRGBA(b.get()), ReadFile(dir.File("out.raw")));
  EXPECT_EQ(p->UndoCaption(0), "Crop 10, 10, 19, 29");
}

// Rectangles partly outside are clipped; those that keep nothing, inverted
// ones and the whole image change nothing and save nothing.
TEST(Crop, RectangleTable) {
  // Corners are inclusive and the image is 40 x 35. For example, (-100, 3, 5, 300) clips to
  // columns 0..5 and rows 3..34, hence 6 x 32 at (0, 3).
  struct Case {
    int32_t x1, y1, x2, y2;
    bool changes;
    int32_t cx, cy, cw, ch;  // the clipped rectangle
  } cases[] = {
      {-5, -5, 9, 9, true, 0, 0, 10, 10},       {30, 30, 100, 100, true, 30, 30, 10, 5},
      {-100, 3, 5, 300, true, 0, 3, 6, 32},     {50, 50, 60, 60, false, 0, 0, 0, 0},
      {-20, -20, -1, -1, false, 0, 0, 0, 0},    {20, 10, 10, 20, false, 0, 0, 0, 0},
      {0, 0, 39, 34, false, 0, 0, 0, 0},        {-10, -10, 100, 100, false, 0, 0, 0, 0},
      {5, 5, 5, 5, true, 5, 5, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x1) + "," + std::to_string(c.y1) + "," + std::to_string(c.x2) + "," +
                 std::to_string(c.y2));
    auto b = RGBA(40, 35, 21);
    // Crop replaces the content of b, so the comparison below needs its own copy of the source,
    // made from the same seed.
    auto orig = RGBA(40, 35, 21);
    const std::string before = State(b.get());
    int finished = 0;
    auto p = Proc(b.get(), &finished);
    p->Crop(c.x1, c.y1, c.x2, c.y2);
    if (!c.changes) {
      // A crop that does nothing must be invisible: no undo entry for the user to step through and
      // no OnFinishWork call.
      EXPECT_EQ(State(b.get()), before);
      EXPECT_EQ(p->UndoCount(), 0);
      EXPECT_EQ(finished, 0);
      continue;
    }
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(b->Width(), c.cw);
    ASSERT_EQ(b->Height(), c.ch);
    for (int32_t y = 0; y < c.ch; ++y)
      for (int32_t x = 0; x < c.cw; ++x) {
        ASSERT_EQ(b->GetPixelRGB(x, y), orig->GetPixelRGB(c.cx + x, c.cy + y));
        ASSERT_EQ(b->GetAlphaChannel()->GetPixelByte(x, y), orig->GetAlphaChannel()->GetPixelByte(c.cx + x, c.cy + y));
      }
    ASSERT_EQ(p->UndoCount(), 1);
    // One undo step has to bring back the old size together with pixels and alpha, since State
    // covers all of them.
    p->Undo();
    EXPECT_EQ(State(b.get()), before);
  }
}

TEST(Crop, EveryFormatAndFileStorage) {
  for (TIEPixelFormat f : kAllFormats) {
    // A threshold of 0 puts the pixels of b in file storage and -1 keeps the default, so each
    // format is cropped from both kinds of storage. The reference image uses the default.
    for (int64_t threshold : {int64_t{-1}, int64_t{0}}) {
      SCOPED_TRACE(std::to_string(f) + " " + std::to_string(threshold));
      auto b = RandomImage(21, 13, f, 5 + f, threshold);
      auto orig = RandomImage(21, 13, f, 5 + f);
      auto p = TVizidAdProc::CreateFromIEBitmap(b.get());
      p->Crop(3, 2, 17, 9);
      // The callback maps a result pixel to its source: the crop starts at (3, 2), so result (0,
      // 0) comes from there. The inclusive corners 3..17 and 2..9 give 15 x 8.
      EXPECT_EQ(Snapshot(b.get()), Expected(orig.get(), 15, 8, [](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
                  sx = x + 3;
                  sy = y + 2;
                }));
    }
  }
}

TEST(CropSel, EllipseRectangleAndMask8) {
  const TColor bg = RGB(12, 34, 56);
  const int32_t W = 50, H = 40;
  // Ellipse centred at (25, 20) with radii 15 x 10: box 10..40 x 10..30.
  auto inEllipse = [](int32_t x, int32_t y) {
    // The boundary counts as inside, so (10, 20) and (40, 20) are selected and the box is 31 x 21
    // pixels.
    const double dx = (x - 25) / 15.0, dy = (y - 20) / 10.0;
    return dx * dx + dy * dy <= 1.0;
  };
  for (int bits : {1, 8}) {
    SCOPED_TRACE(bits);
    TSelView view;
    view.SetBackground(bg);
    TIEBitmap* img = view.GetViewIEBitmap();
    img->Assign(RGBA(W, H, 31).get());
    auto orig = RGBA(W, H, 31);
    view.Mask.AllocateBits(W, H, bits);
    // The 8-bit selection varies from 100 to 255 and is nowhere 0 inside the ellipse, so the same
    // pixels are selected at both depths and only their strength differs.
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        if (inEllipse(x, y)) view.Mask.SetPixel(x, y, bits == 1 ? 255 : static_cast<uint8_t>(100 + (x + y) % 156));
    // X1..Y2 are the inclusive bounds of the selected pixels. They are read before the crop and
    // later translate result coordinates back to source ones.
    const int32_t bx = view.Mask.X1, by = view.Mask.Y1;
    const int32_t bw = view.Mask.X2 - bx + 1, bh = view.Mask.Y2 - by + 1;
    TVizidAdProc p(nullptr);
    p.SetAttachedVizidAd(&view);
    p.AutoUndo = true;
    p.SetUndoLimit(3);
    p.CropSel(false);
    ASSERT_EQ(img->Width(), bw);
    ASSERT_EQ(img->Height(), bh);
    ASSERT_TRUE(img->HasAlphaChannel());
    EXPECT_EQ(p.UndoCaption(0), "CropSel");
    for (int32_t y = 0; y < bh; ++y)
      for (int32_t x = 0; x < bw; ++x) {
        const int32_t sx = bx + x, sy = by + y;
        const uint8_t a = img->GetAlphaChannel()->GetPixelByte(x, y);
        // The box holds corners outside the ellipse. There the crop writes the background as well
        // as alpha 0, so no hidden source colour remains. TRGB lists blue first, so RGB(12, 34,
        // 56) reads as {56, 34, 12}.
        if (!inEllipse(sx, sy)) {
          ASSERT_EQ(a, 0);
          ASSERT_EQ(img->GetPixelRGB(x, y), (TRGB{56, 34, 12}));
        } else if (bits == 1) {
          ASSERT_EQ(img->GetPixelRGB(x, y), orig->GetPixelRGB(sx, sy));
          ASSERT_EQ(a, orig->GetAlphaChannel()->GetPixelByte(sx, sy));
        } else {
          // A soft mask limits the existing alpha instead of replacing it: mask 180 over alpha 90
          // stays 90, and mask 100 over alpha 220 becomes 100. The mask is still read in source
          // coordinates after the crop.
          const uint8_t m = view.Mask.GetPixel(sx, sy);
          ASSERT_EQ(a, std::min(m, orig->GetAlphaChannel()->GetPixelByte(sx, sy)));
        }
      }
  }
  // A rectangular selection of an opaque image: no alpha plane left.
  TSelView view;
  TIEBitmap* img = view.GetViewIEBitmap();
  img->Assign(RandomImage(W, H, ie24RGB, 3).get());
  view.Mask.AllocateBits(W, H, 1);
  // Columns 7..30 and rows 5..14 give 24 x 10. The value 1 selects a pixel of a 1-bit mask just as
  // 255 did above.
  for (int32_t y = 5; y <= 14; ++y)
    for (int32_t x = 7; x <= 30; ++x) view.Mask.SetPixel(x, y, 1);
  TVizidAdProc p(nullptr);
  p.SetAttachedVizidAd(&view);
  p.CropSel(false);
  EXPECT_EQ(img->Width(), 24);
  EXPECT_EQ(img->Height(), 10);
  EXPECT_FALSE(img->HasAlphaChannel());
}

TEST(CropSel, TransparentOnlyAndNoSelection) {
  TSelView view;
  TIEBitmap* img = view.GetViewIEBitmap();
  img->Assign(RandomImage(30, 20, ie24RGB, 8).get());
  const std::string pixels = Snapshot(img);
  TVizidAdProc p(nullptr);
  p.SetAttachedVizidAd(&view);
  p.AutoUndo = true;
  // With room for a single entry, any further save would push "mine" out. Its survival therefore
  // proves that CropSel saved nothing.
  p.SetUndoLimit(1);
  int finished = 0;
  p.OnFinishWork = [&](TObject*) { ++finished; };
  // No selection: nothing changes and the user's undo entry survives.
  p.SaveUndoCaptioned("mine");
  p.CropSel(false);
  p.CropSel(true);
  EXPECT_EQ(Snapshot(img), pixels);
  EXPECT_FALSE(img->HasAlphaChannel());
  ASSERT_EQ(p.UndoCount(), 1);
  EXPECT_EQ(p.UndoCaption(0), "mine");
  // Unlike a Crop that keeps nothing, CropSel without a selection still reports that it finished,
  // once per call.
  EXPECT_EQ(finished, 2);

  view.Mask.AllocateBits(30, 20, 8);
  // Two separate pixels of different strength: a version that only copied the selection's box, or
  // treated it as on or off, would fail the comparison below.
  view.Mask.SetPixel(3, 4, 200);
  view.Mask.SetPixel(10, 11, 255);
  // With true, the selection becomes the alpha plane and the size stays. The image was opaque, so
  // the plane equals the mask exactly: 200, 255 and 0 elsewhere.
  p.CropSel(true);
  EXPECT_EQ(Snapshot(img), pixels);  // size and pixels kept
  ASSERT_TRUE(img->HasAlphaChannel());
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) ASSERT_EQ(img->GetAlphaChannel()->GetPixelByte(x, y), view.Mask.GetPixel(x, y));
  // The plane was created by the operation, so undo has to remove it and not merely reset its
  // values.
  p.Undo();
  EXPECT_FALSE(img->HasAlphaChannel());
}

TEST(AlphaBoundingBox, OnePixelAndImageMagick) {
  auto b = std::make_unique<TIEBitmap>(100, 100, ie24RGB);
  // Without a plane the image counts as opaque and the box covers it all, with inclusive corners.
  EXPECT_EQ(AlphaBoundingBox(b.get()), (TRect{0, 0, 99, 99}));
  b->GetAlphaChannel()->Fill(0);
  // A fully transparent plane gives an inverted box, left = width and right = -1. Code using the
  // result has to test for Right < Left before computing a size.
  EXPECT_EQ(AlphaBoundingBox(b.get()), (TRect{100, 100, -1, -1}));
  b->GetAlphaChannel()->SetPixelByte(30, 40, 255);
  EXPECT_EQ(AlphaBoundingBox(b.get()), (TRect{30, 40, 30, 40}));

  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  std::mt19937 rng(4);
  for (int round = 0; round < 3; ++round) {
    auto c = RGBA(60, 45, 70 + round);
    TIEBitmap* a = c->GetAlphaChannel();
    // Transparent corners: only a random inner rectangle keeps its alpha.
    const int32_t l = rng() % 20, t = rng() % 15, r = 40 + rng() % 20, btm = 30 + rng() % 15;
    // The borders fall in 0..19, 0..14, 40..59 and 30..44, so the inner rectangle is never
    // inverted. The extra test on (x + y) % 3 punches holes in it, which must not shrink the box.
    for (int32_t y = 0; y < 45; ++y)
      for (int32_t x = 0; x < 60; ++x)
        if (x < l || x > r || y < t || y > btm || (x + y) % 3 == 0) a->SetPixelByte(x, y, 0);
    ASSERT_TRUE(WriteFile(dir.File("in.raw"), RawRGBA(c.get())));
    // The %@ format prints the trim box as WxH+X+Y. The inclusive corners of AlphaBoundingBox need
    // + 1 to compare with that width and height.
    const std::string info = TrimLineEnds(CaptureOutput("convert -size 60x45 -depth 8 rgba:" + dir.File("in.raw") +
                                                        " -alpha extract -format %@ info:"));
    const TRect box = AlphaBoundingBox(c.get());
    EXPECT_EQ(info, std::to_string(box.Right - box.Left + 1) + "x" + std::to_string(box.Bottom - box.Top + 1) + "+" +
                        std::to_string(box.Left) + "+" + std::to_string(box.Top));
  }
}

TEST(CropTransparentBorders, CropsWithoutUndo) {
  auto b = RGBA(30, 20, 9);
  b->GetAlphaChannel()->Fill(0);
  // Inclusive corners again: 4..12 by 5..9 leaves 9 x 5. The value 77 shows that partly
  // transparent pixels count as content.
  b->GetAlphaChannel()->FillRect(4, 5, 12, 9, 77);
  auto p = Proc(b.get());
  p->CropTransparentBorders();
  EXPECT_EQ(b->Width(), 9);
  EXPECT_EQ(b->Height(), 5);
  EXPECT_EQ(p->UndoCount(), 0);
  // The crop adds no entry even though AutoUndo is on, and the flag must read true afterwards so
  // that later operations still save theirs.
  EXPECT_TRUE(p->AutoUndo);
  // No alpha, and all-zero alpha: nothing changes.
  auto c = RandomImage(30, 20, ie24RGB, 2);
  const std::string before = State(c.get());
  auto q = Proc(c.get());
  q->CropTransparentBorders();
  EXPECT_EQ(State(c.get()), before);
  // With zero alpha throughout, the bounding box is empty, and cropping to it would leave no
  // image; the call has to do nothing instead.
  c->GetAlphaChannel()->Fill(0);
  const std::string zero = State(c.get());
  q->CropTransparentBorders();
  EXPECT_EQ(State(c.get()), zero);
  EXPECT_EQ(q->UndoCount(), 0);
}

TEST(ImageResize, MatchesExtent) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  const TColor bg = RGB(200, 100, 50);
  // For ha and va, 0 keeps the old image at the left or top, 1 centres it and 2 puts it at the
  // right or bottom; gravity names the same placement for ImageMagick. The cases grow both sides,
  // shrink both, and widen while lowering the height.
  struct Case {
    int32_t w, h, ha, va, alpha;
    const char* gravity;
  } cases[] = {{200, 100, 1, 1, 0, "center"}, {60, 30, 2, 2, 0, "southeast"}, {140, 30, 0, 2, 0, "southwest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gravity);
    auto b = RandomImage(100, 50, ie24RGB, 12);
    // The raw input has to be written before ImageResize, which changes b in place.
    ASSERT_TRUE(WriteFile(dir.File("in.raw"), RawRGBA(b.get())));
    auto p = Proc(b.get());
    p->SetBackground(bg);
    // New pixels take the background colour with the given alpha, here 0, which matches the
    // rgba(200,100,50,0) background below. Kept pixels stay opaque.
    p->ImageResize(c.w, c.h, c.ha, c.va, c.alpha);
    ASSERT_EQ(b->Width(), c.w);
    ASSERT_EQ(b->Height(), c.h);
    EXPECT_EQ(p->UndoCaption(0), "ImageResize " + std::to_string(c.w) + "," + std::to_string(c.h));
    // The input was written as RGBA above, so ImageMagick reads it as RGBA too.
    ASSERT_EQ(RunTool("convert -size 100x50 -depth 8 rgba:" + dir.File("in.raw") +
                      " -background 'rgba(200,100,50,0)' -gravity " + c.gravity + " -extent " + std::to_string(c.w) +
                      "x" + std::to_string(c.h) + " -depth 8 rgba:" + dir.File("out.raw")),
              0);
    EXPECT_EQ(RawRGBA(b.get()), ReadFile(dir.File("out.raw")));
  }
}

TEST(ImageResize, SmallImagesBadSizesAndUndo) {
  // A 1 x 1 image takes the background first.
  auto one = RandomImage(1, 1, ie24RGB, 3);
  auto p = Proc(one.get());
  p->SetBackground(RGB(9, 8, 7));
  // All six pixels are expected in the background colour, including the one that held the old
  // image. An alpha of 255 for the new area leaves no reason for a plane.
  p->ImageResize(3, 2, 0, 0, 255);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(one->GetPixelRGB(x, y), (TRGB{7, 8, 9}));
  EXPECT_FALSE(one->HasAlphaChannel());

  auto b = RGBA(20, 10, 5);
  const std::string before = State(b.get());
  int finished = 0;
  auto q = Proc(b.get(), &finished);
  // Zero, negative and unchanged sizes are ignored without an undo entry or a finish call, so a
  // caller need not filter them.
  for (auto [w, h] : {std::pair{0, 10}, {20, 0}, {-5, 10}, {20, -1}, {20, 10}}) q->ImageResize(w, h, 1, 1, 0);
  EXPECT_EQ(State(b.get()), before);
  EXPECT_EQ(q->UndoCount(), 0);
  EXPECT_EQ(finished, 0);
  // Growing by 10 columns and 6 rows puts 5 columns and 3 rows before the old image. The border
  // takes alpha 128 while the old pixels keep their own.
  q->ImageResize(30, 16, 1, 1, 128);
  EXPECT_EQ(b->GetAlphaChannel()->GetPixelByte(0, 0), 128);
  // The old image sits centred: its (0, 0) at (5, 3).
  EXPECT_EQ(b->GetAlphaChannel()->GetPixelByte(5, 3), RGBA(20, 10, 5)->GetAlphaChannel()->GetPixelByte(0, 0));
  ASSERT_EQ(q->UndoCount(), 1);
  q->Undo();
  EXPECT_EQ(State(b.get()), before);
}

// ---------------------------------------------------------------------------
// The background colour in every pixel format, and failures that leave the
// image as it was

namespace {

// Pixel (x, y) expected when colour (r, g, b) is written into format f by the
// five background paths: the colour for the colour formats, its gray for the
// gray ones, the nearest palette entry, and for 1 bit white only when no
// channel is 0.
uint64_t ColourIn(TIEPixelFormat f, int r, int g, int b, int paletteIndex) {
  // Integer weights of 21, 71 and 8 percent, truncated: (200, 150, 100) gives 15650 / 100 = 156
  // and (0, 160, 255) gives 13400 / 100 = 134.
  const int gray = (r * 21 + g * 71 + b * 8) / 100;
  switch (f) {
    case ie1g: return r && g && b ? 1 : 0;
    case ie8g: return static_cast<uint64_t>(gray);
    // Multiplying by 257 spreads 0..255 over the full 16 bits: 255 becomes 65535 and 156 becomes
    // 40092.
    case ie16g: return static_cast<uint64_t>(gray * 257);
    case ie8p: return static_cast<uint64_t>(paletteIndex);
    case ie32f: {
      // The bits of the float are compared, not its value, so the result must come from the same
      // computation: divide in double, then round to float.
      const float v = static_cast<float>(gray / 255.0);
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      return bits;
    }
    default: return static_cast<uint64_t>(b) | (static_cast<uint64_t>(g) << 8) | (static_cast<uint64_t>(r) << 16);
  }
}

}  // namespace

TEST(BackgroundColour, FivePathsInEveryFormat) {
  struct Colour {
    // The two colours differ in the 1-bit case: the first has no zero channel and becomes white,
    // the second has red 0 and becomes black although its gray is 134.
    int r, g, b, index;  // index: the nearest entry of the palette below
  } colours[] = {{200, 150, 100, 7}, {0, 160, 255, 42}};
  const TIEPixelFormat formats[] = {ie1g, ie8g, ie16g, ie8p, ie24RGB, ie32f};
  const char* paths[] = {"Clear", "ImageResize", "CropSel", "Fill", "Rotate"};
  for (const Colour& c : colours)
    for (TIEPixelFormat f : formats)
      for (const char* path : paths) {
        SCOPED_TRACE(std::string(path) + " format " + std::to_string(f) + " colour " + std::to_string(c.r) + "," +
                     std::to_string(c.g) + "," + std::to_string(c.b));
        const TColor colour = RGB(c.r, c.g, c.b);
        TSelView view;
        // View and component get the same background, so the expected value holds whichever of the
        // two a path reads.
        view.SetBackground(colour);
        TIEBitmap* img = view.GetViewIEBitmap();
        img->Assign(RandomImage(20, 16, f, 3).get());
        if (f == ie8p) {
          // The remaining entries are black, which leaves 7, 42 and 255 as the only other
          // candidates. Entries 7 and 42 are close to the two colours but not equal, so an
          // exact-match lookup would fail.
          for (int i = 0; i < 256; ++i) img->SetPaletteColor(i, 0);
          img->SetPaletteColor(7, 0xC69863);   // 198, 152, 99
          img->SetPaletteColor(42, 0x059EFA);  // 5, 158, 250
          img->SetPaletteColor(255, 0xFFFFFF);
        }
        TVizidAdProc p(nullptr);
        p.SetAttachedVizidAd(&view);
        p.SetBackground(colour);
        // The default (0, 0) serves CropSel and Rotate, whose corners lie outside the shape.
        // ImageResize keeps the old 20 columns at the left, so x = 23 is in the added part.
        int32_t x = 0, y = 0;  // a pixel that gets the background
        const std::string name = path;
        if (name == "Clear") {
          p.Clear();
          x = 13;
          y = 9;
        } else if (name == "ImageResize") {
          p.ImageResize(26, 16, 0, 0, 255);
          ASSERT_EQ(img->Width(), 26);
          x = 23;
        } else if (name == "CropSel") {
          // An ellipse: the box's corners lie outside it.
          view.Mask.AllocateBits(20, 16, 1);
          for (int32_t my = 0; my < 16; ++my)
            for (int32_t mx = 0; mx < 20; ++mx) {
              // Radii 8 and 6 around (10, 8) select columns 2..18, which is the width of 17
              // checked below.
              const double dx = (mx - 10) / 8.0, dy = (my - 8) / 6.0;
              if (dx * dx + dy * dy <= 1.0) view.Mask.SetPixel(mx, my, 1);
            }
          p.CropSel(false);
          ASSERT_EQ(img->Width(), 17);
        } else if (name == "Fill") {
          // Fill takes its colour packed with red in bits 16 to 23, so the value is put together
          // here instead of passing colour.
          p.Fill((static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | static_cast<uint32_t>(c.b));
          x = 5;
          y = 11;
        } else {
          // Turning by 30 degrees enlarges the canvas, and the old rectangle no longer reaches its
          // corners, so (0, 0) shows the fill colour.
          p.Rotate(30, false, 0, colour);
          ASSERT_GT(img->Width(), 20);
        }
        ASSERT_EQ(img->PixelFormat(), f);
        EXPECT_EQ(Pixel(img, x, y), ColourIn(f, c.r, c.g, c.b, c.index));
      }
}

namespace {

// While alive, no memory block of a megabyte or more can be had and nothing
// falls back to segments or files, while new bitmaps of a default threshold
// (and undo copies) still go to temporary files.
class NoLargeMemoryBlocks {
public:
  // With true, undo copies can still be stored while the result image cannot be allocated; with
  // false, the file route is left at its current setting. These are process-wide settings, so the
  // object should live only around the call under test.
  NoLargeMemoryBlocks(bool newBitmapsToFiles) {
    if (newBitmapsToFiles) IEFileThresholdOverride = 0;
    SetAlignedAllocFailAbove(size_t{1} << 20);
    IESegmentFallback = false;
    IEFileFallback = false;
  }
  ~NoLargeMemoryBlocks() {
    // Puts back fixed default values, not the ones found at construction, so two of these objects
    // must not be nested.
    IEFileFallback = true;
    IESegmentFallback = true;
    SetAlignedAllocFailAbove(0);
    IEFileThresholdOverride = -1;
  }
};

}  // namespace

TEST(GeometryFailures, CropAndUndoWithoutMemoryLoseNothing) {
  // 1.26 MB of pixels in memory; every result below needs a block over 1 MB.
  const int32_t W = 700, H = 600;
  for (const char* op : {"Crop", "CropSel"}) {
    SCOPED_TRACE(op);
    TSelView view;
    TIEBitmap* img = view.GetViewIEBitmap();
    img->Assign(RGBA(W, H, 17).get());
    const std::string before = State(img);
    view.Mask.AllocateBits(W, H, 1);
    // The selection covers columns 3..696 and rows 2..597, the same rectangle that Crop gets
    // below. At 3 bytes a pixel, 694 x 596 needs about 1.24 million bytes, above the limit of
    // 1048576.
    for (int32_t y = 2; y < H - 2; ++y)
      for (int32_t x = 3; x < W - 3; ++x) view.Mask.SetPixel(x, y, 1);
    TVizidAdProc p(nullptr);
    p.SetAttachedVizidAd(&view);
    p.AutoUndo = true;
    p.SetUndoLimit(1);
    // The limit is 1, so an operation that saves its own entry first and then fails would have
    // cost the user this one.
    p.SaveUndoCaptioned("mine");
    {
      // The inner braces end the shortage before State runs, because building the snapshot needs
      // memory too.
      NoLargeMemoryBlocks none(true);
      if (std::string(op) == "Crop") p.Crop(3, 2, W - 4, H - 3);
      else p.CropSel(false);
    }
    EXPECT_EQ(State(img), before);
    ASSERT_EQ(p.UndoCount(), 1);
    EXPECT_EQ(p.UndoCaption(0), "mine");
  }

  // Undo that cannot allocate the restored image: the entry stays for later.
  auto u = RGBA(W, H, 23);
  const std::string whole = State(u.get());
  auto q = Proc(u.get());
  // The cropped image is only 10 x 10, so the current image is small and it is the restored 700 x
  // 600 one that cannot be allocated.
  q->Crop(0, 0, 9, 9);
  const std::string cropped = State(u.get());
  ASSERT_EQ(q->UndoCount(), 1);
  {
    NoLargeMemoryBlocks none(false);
    // A failed undo must leave the cropped image, keep its entry and add no redo entry. The same
    // call after the braces then succeeds and moves the step to the redo side.
    q->Undo(true);
  }
  EXPECT_EQ(State(u.get()), cropped);
  EXPECT_EQ(q->UndoCount(), 1);
  EXPECT_EQ(q->RedoCount(), 0);
  q->Undo(true);
  EXPECT_EQ(State(u.get()), whole);
  EXPECT_EQ(q->RedoCount(), 1);
}
