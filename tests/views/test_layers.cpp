// The editing view's layers: TIELayer, the layer list, composition, hit tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "core/ielayer.h"
#include "io/vizidadio.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

namespace test_layers {

namespace {

// Resizes before showing, then runs the event loop once, so the pending show and resize events are
// handled before a test asks for hits or conversions. The caller owns the view.
std::unique_ptr<TVizidAdView> ShownView(int width = 300, int height = 200) {
  auto v = std::make_unique<TVizidAdView>();
  v->resize(width, height);
  v->show();
  QApplication::processEvents();
  return v;
}

// Fills a 24-bit bitmap with one colour.
void FillRGB(TIEBitmap* b, int32_t w, int32_t h, TColor c) {
  // ASSERT_TRUE needs a void function and returns only from this helper: a failed allocation skips
  // the Fill and marks the test failed, but the caller runs on.
  ASSERT_TRUE(b->Allocate(w, h, ie24RGB));
  b->Fill(static_cast<double>(c));
}

// Packs the channels into a TColor, so a pixel compares directly with the cl constants and with
// RGB().
TColor PixelAt(TIEBitmap* b, int32_t x, int32_t y) {
  const TRGB p = b->GetPixelRGB(x, y);
  return RGB(p.r, p.g, p.b);
}

// Writes a binary PGM: a text header with maximum value 255, then Width() bytes per row. Going row
// by row through GetScanline keeps any padding between rows out of the file. The plane must hold
// one byte per pixel.
bool WritePGM(TIEBitmap& plane, const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P5\n%d %d\n255\n", plane.Width(), plane.Height());
  for (int32_t y = 0; y < plane.Height(); ++y) std::fwrite(plane.GetScanline(y), 1, plane.Width(), f);
  return std::fclose(f) == 0;
}

// Largest channel difference between two 24-bit images of the same size; -1 when the sizes differ.
int MaxDiff(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  int worst = 0;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) {
      const TRGB p = a.GetPixelRGB(x, y), q = b.GetPixelRGB(x, y);
      // Takes the worst single channel, not a sum: (10, 20, 30) against (12, 20, 25) gives 5.
      worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  return worst;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIELayer

TEST(TIELayer, RotationStoresWholeTurnsAsZero) {
  // Only exact multiples of 360 collapse to 0. Other angles are kept as given, so 360.5 is not
  // reduced to 0.5 and -45.25 stays negative. One layer serves all cases, each value replacing the
  // one before.
  TIELayer l(nullptr, false, nullptr);
  struct Case {
    double in, stored;
  } cases[] = {{720, 0}, {360.5, 360.5}, {-360, 0}, {90, 90}, {-45.25, -45.25}, {1080, 0}, {0, 0}};
  for (const auto& c : cases) {
    l.SetRotation(c.in);
    EXPECT_EQ(l.Rotation(), c.stored) << c.in;
  }
}

// Gives source and target different rotations (30 and 10), so a copied rotation would show. The
// other fields of a are set to distinctive values for the same reason.
TEST(TIELayer, AssignKeepsRotationAndGUIDAndCopiesTheRest) {
  TIEBitmap src(4, 3, ie24RGB), dst(1, 1, ie24RGB);
  src.Fill(static_cast<double>(RGB(1, 2, 3)));
  TIELayer a(nullptr, true, new TIEBitmap()), b(nullptr, false, nullptr);
  a.Bitmap->Assign(&src);
  a.PosX = -7;
  a.PosY = 13;
  a.Opacity = 99;
  a.Name = "top";
  a.Locked = true;
  a.IsMask = true;
  a.SetRotation(30);
  a.RotationCenterX = 0.25;
  b.SetRotation(10);
  // Saved before Assign, because the check needs the GUID b had beforehand. The next line proves
  // the two layers start with different GUIDs; otherwise a copied one would go unnoticed.
  const TGUID guid = b.GUID;
  EXPECT_FALSE(IEEqualGUID(a.GUID, b.GUID));
  b.Assign(a);
  EXPECT_EQ(b.Rotation(), 10);
  // Nothing here sets b's centre, so 0.5 is the value from its construction; a's 0.25 must not
  // come across.
  EXPECT_EQ(b.RotationCenterX, 0.5);
  EXPECT_TRUE(IEEqualGUID(b.GUID, guid));
  EXPECT_EQ(b.PosX, -7);
  EXPECT_EQ(b.PosY, 13);
  EXPECT_EQ(b.Opacity, 99);
  EXPECT_EQ(b.Name, "top");
  EXPECT_TRUE(b.Locked);
  EXPECT_TRUE(b.IsMask);
  // The target had no such bitmap before, so both the size and the last pixel, (3, 2) of a 4 by 3
  // image, must come from a.
  EXPECT_EQ(b.Bitmap->Width(), 4);
  EXPECT_EQ(PixelAt(b.Bitmap, 3, 2), RGB(1, 2, 3));
}

// The length decides ownership: with a positive length the layer holds a block that Assign
// duplicates, while with length 0 it keeps just the caller's pointer and Assign passes that same
// pointer on.
TEST(TIELayer, OwnedUserDataIsCopiedByValueAndACallersPointerIsNotOwned) {
  const char text[] = "layer data";
  int callerBlock = 42;
  {
    auto a = std::make_unique<TIELayer>(nullptr, false, nullptr);
    auto b = std::make_unique<TIELayer>(nullptr, false, nullptr);
    // sizeof counts the terminating zero, 11 bytes for ten characters, which EXPECT_STREQ needs
    // further down.
    a->SetUserData(text, sizeof text);
    b->Assign(*a);
    EXPECT_NE(b->UserData(), a->UserData());
    EXPECT_EQ(b->UserDataLen(), static_cast<int32_t>(sizeof text));
    a.reset();  // b's copy stays valid (ASan would see a double free or a use after free)
    EXPECT_STREQ(static_cast<const char*>(b->UserData()), text);
    auto c = std::make_unique<TIELayer>(nullptr, false, nullptr);
    c->SetUserData(&callerBlock, 0);
    // b still holds its own copy of the text here, so this assignment also replaces an owned block
    // with a borrowed pointer.
    b->Assign(*c);
    EXPECT_EQ(b->UserData(), &callerBlock);
    EXPECT_EQ(b->UserDataLen(), 0);
  }
  // Checked after the inner scope has destroyed b and c, both of which pointed at this stack
  // variable. Freeing it there would be an error.
  EXPECT_EQ(callerBlock, 42);
}

TEST(TIELayer, ANewLayerIsShapedLikeItsTemplate) {
  TIEBitmap tmpl(33, 21, ie8g);
  TIELayer l(nullptr, false, &tmpl);
  // With false as second argument the bitmap passed in serves as a pattern only: the layer makes
  // its own of the same size and pixel format, and the caller keeps the template.
  EXPECT_NE(l.Bitmap, &tmpl);
  EXPECT_EQ(l.Bitmap->Width(), 33);
  EXPECT_EQ(l.Bitmap->PixelFormat(), ie8g);
  EXPECT_TRUE(l.OwnsBitmap);
  TIEBitmap wrapped;
  wrapped.SetLocation(ieTBitmap);
  wrapped.Allocate(5, 6, ie24RGB);
  TIELayer w(nullptr, false, &wrapped);
  // The storage location is part of the shape too, so the new layer's bitmap is again an
  // ieTBitmap.
  EXPECT_EQ(w.Bitmap->Location(), ieTBitmap);
  EXPECT_EQ(w.Bitmap->Height(), 6);
}

// ---------------------------------------------------------------------------
// The view's layer list

TEST(TVizidAdViewLayers, LayerZeroIsTheImageLockedWithoutBox) {
  TVizidAdView v;
  ASSERT_EQ(v.LayersCount(), 1);
  EXPECT_EQ(v.GetLayer(0)->Bitmap, v.IEBitmap());
  EXPECT_FALSE(v.GetLayer(0)->ShowBox);
  EXPECT_TRUE(v.GetLayer(0)->Locked);
  // An index outside the list yields null on either side, so callers can test the result.
  EXPECT_EQ(v.GetLayer(1), nullptr);
  EXPECT_EQ(v.GetLayer(-1), nullptr);
}

TEST(TVizidAdViewLayers, EdgeCasesOfTheLayerList) {
  auto v = ShownView();
  FillRGB(v->IEBitmap(), 40, 30, clRed);
  v->Update();
  // Five layers; layer 4 is the mask of layer 3.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(v->LayersAdd(), i);
  // Each LayersAdd makes the new layer current, which is why tests in this file fill a layer
  // through IEBitmap() straight after adding it.
  EXPECT_EQ(v->LayersCurrent(), 4);
  v->GetLayer(4)->IsMask = true;
  // Deleting layer 3 takes its mask, layer 4, along: five layers become three. The current layer
  // was the mask, so the selection falls to the new last index, 2.
  v->LayersDelete(3);
  EXPECT_EQ(v->LayersCount(), 3);
  EXPECT_EQ(v->LayersCurrent(), 2);
  EXPECT_EQ(v->IEBitmap(), v->GetLayer(2)->Bitmap);
  // Out of range and current: ignored.
  v->LayersDelete(7);
  v->SetLayersCurrent(9);
  EXPECT_EQ(v->LayersCurrent(), 2);
  // A layer that cannot be selected gives way to the nearest selectable one below.
  v->SetLayersCurrent(0);
  // Selecting layer 0 first makes the next selection a real change. Asking for 2 then lands on 1,
  // until SelectableLayersOnly is switched off and 2 itself can be chosen.
  v->GetLayer(2)->Selectable = false;
  v->GetLayer(1)->Selectable = true;
  v->SetLayersCurrent(2);
  EXPECT_EQ(v->LayersCurrent(), 1);
  v->SelectableLayersOnly = false;
  v->SetLayersCurrent(2);
  EXPECT_EQ(v->LayersCurrent(), 2);
  // LayersClear: one layer, locked, without box, the image cleared to Background.
  v->GetLayer(0)->ShowBox = true;
  // The box and the position are moved off their defaults so that the reset by LayersClear can be
  // seen.
  v->GetLayer(0)->PosX = 5;
  v->SetBackground(RGB(7, 8, 9));
  v->LayersClear();
  EXPECT_EQ(v->LayersCount(), 1);
  EXPECT_EQ(v->LayersCurrent(), 0);
  EXPECT_TRUE(v->GetLayer(0)->Locked);
  EXPECT_FALSE(v->GetLayer(0)->ShowBox);
  EXPECT_EQ(v->GetLayer(0)->PosX, 0);
  EXPECT_EQ(v->IEBitmap(), v->GetLayer(0)->Bitmap);
  EXPECT_EQ(PixelAt(v->IEBitmap(), 39, 29), RGB(7, 8, 9));
  // The last layer is never deleted.
  v->LayersDelete(0);
  EXPECT_EQ(v->LayersCount(), 1);
}

TEST(TVizidAdViewLayers, DeletingCurrentBelowOrAboveLeavesEachLayerItsOwnPixels) {
  const TColor colours[] = {RGB(10, 0, 0), RGB(20, 0, 0), RGB(30, 0, 0), RGB(40, 0, 0), RGB(50, 0, 0)};
  struct Case {
    // Deleting the current middle layer keeps index 2, which now names the former layer 3.
    // Deleting below shifts the index down with its layer (2 to 1), deleting above leaves it, and
    // deleting the current last layer falls back from 4 to 3.
    int current, deleted, expectCurrent;
  } cases[] = {{2, 2, 2}, {2, 1, 1}, {2, 3, 2}, {4, 4, 3}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("current " + std::to_string(c.current) + " deleted " + std::to_string(c.deleted));
    TVizidAdView v;
    auto* io = v.GetIO();
    FillRGB(v.IEBitmap(), 8, 8, colours[0]);
    for (int i = 1; i < 5; ++i) {
      v.LayersAdd();
      FillRGB(v.IEBitmap(), 8, 8, colours[i]);
    }
    v.SetLayersCurrent(c.current);
    v.LayersDelete(c.deleted);
    ASSERT_EQ(v.LayersCount(), 4);
    EXPECT_EQ(v.LayersCurrent(), c.expectCurrent);
    EXPECT_EQ(v.IEBitmap(), v.GetLayer(v.LayersCurrent())->Bitmap);
    // io was fetched before any layer was added, so it must follow the view whenever the current
    // bitmap changes; a stale pointer could name a deleted layer's bitmap.
    EXPECT_EQ(io->IEBitmap(), v.IEBitmap());
    // The survivors' colours in their old order: with layer 1 deleted, the red values are 10, 30,
    // 40, 50.
    std::vector<TColor> left;
    for (int i = 0; i < 5; ++i)
      if (i != c.deleted) left.push_back(colours[i]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(PixelAt(v.GetLayer(i)->Bitmap, 7, 7), left[static_cast<size_t>(i)]) << i;
    // Every layer has a bitmap of its own.
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) EXPECT_NE(v.GetLayer(i)->Bitmap, v.GetLayer(j)->Bitmap);
  }
}

TEST(TVizidAdViewLayers, AnExternalBitmapIsFreedByItsOwnerAfterTheView) {
  // Declared outside the inner scope so that it outlives the view. Were the view to free it, the
  // Fill after that scope would touch freed memory.
  auto external = std::make_unique<TIEBitmap>(12, 9, ie24RGB);
  {
    TVizidAdView v;
    v.SetExternalBitmap(external.get());
    EXPECT_EQ(v.IEBitmap(), external.get());
    EXPECT_FALSE(v.GetLayer(0)->OwnsBitmap);
    v.SetExternalBitmap(external.get());  // the same again changes nothing
    EXPECT_EQ(v.IEBitmapWidth(), 12);
  }
  external->Fill(0);  // still alive
  external.reset();
  // Nil gives the layer an empty bitmap of its own again.
  TIEBitmap other(3, 3, ie24RGB);
  // Declared after other, so the view is destroyed first and the borrowed bitmap outlives it.
  TVizidAdView v;
  v.SetExternalBitmap(&other);
  v.SetExternalBitmap(nullptr);
  EXPECT_TRUE(v.GetLayer(0)->OwnsBitmap);
  EXPECT_NE(v.IEBitmap(), &other);
  EXPECT_EQ(other.Width(), 3);
}

TEST(TVizidAdViewLayers, LayersSameSizeGrowsEveryLayerToTheLargest) {
  auto v = ShownView();
  v->SetBackground(RGB(5, 6, 7));
  FillRGB(v->IEBitmap(), 20, 10, clRed);
  v->LayersAdd();
  FillRGB(v->IEBitmap(), 8, 25, clBlue);
  v->LayersSameSize = true;
  v->Update();
  // The maximum is taken for each dimension separately: 20 by 10 and 8 by 25 give 20 by 25, a size
  // neither layer had.
  EXPECT_EQ(v->IEBitmapWidth(), 20);
  EXPECT_EQ(v->IEBitmapHeight(), 25);
  for (int i = 0; i < 2; ++i) {
    TIEBitmap* b = v->GetLayer(i)->Bitmap;
    EXPECT_EQ(b->Width(), 20) << i;
    EXPECT_EQ(b->Height(), 25) << i;
    ASSERT_TRUE(b->HasAlphaChannel()) << i;
  }
  TIEBitmap* base = v->GetLayer(0)->Bitmap;
  // Original pixels keep colour and alpha 255, while the added area gets the Background colour
  // with alpha 0, so growing a layer does not hide what lies below. (19, 9) is the last original
  // pixel of the base, (7, 24) that of the top layer.
  EXPECT_EQ(PixelAt(base, 19, 9), clRed);
  EXPECT_EQ(PixelAt(base, 19, 24), RGB(5, 6, 7));
  EXPECT_EQ(base->GetAlpha(19, 24), 0);
  EXPECT_EQ(base->GetAlpha(19, 9), 255);
  TIEBitmap* top = v->GetLayer(1)->Bitmap;
  EXPECT_EQ(PixelAt(top, 19, 0), RGB(5, 6, 7));
  EXPECT_EQ(top->GetAlpha(19, 0), 0);
  EXPECT_EQ(top->GetAlpha(7, 24), 255);
}

// ---------------------------------------------------------------------------
// Composition against ImageMagick

class LayersDrawToOracle : public ::testing::Test {
protected:
  void SetUp() override {
    if (!HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "ImageMagick's convert is not installed";
    ASSERT_TRUE(dir.ok());
    base = SyntheticPhoto(60, 40);
    top = SyntheticPhoto(30, 20);
    // A top layer whose alpha runs from 0 to 255 across it, with an opaque block.
    TIEBitmap* a = top->GetAlphaChannel();
    // The ramp x * 255 / 29 gives 0 at x = 0, 123 at x = 14 and 255 at x = 29. The block of ten
    // columns by five rows tests full opacity beside low alpha values.
    for (int32_t y = 0; y < 20; ++y)
      for (int32_t x = 0; x < 30; ++x) a->SetPixelByte(x, y, static_cast<uint8_t>(x < 10 && y < 5 ? 255 : x * 255 / 29));
    a->Full = false;
    ASSERT_TRUE(WritePPM(*base, dir.File("base.ppm")));
    ASSERT_TRUE(WritePPM(*top, dir.File("top.ppm")));
    ASSERT_TRUE(WritePGM(*a, dir.File("top_a.pgm")));
    // PPM has no alpha, so colour and alpha are written as two files and joined here. With -alpha
    // off, CopyOpacity takes the grey values of the second image as the opacity of the first; PNG
    // can then hold the result.
    ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(dir.File("top.ppm")) + " " + ShellQuote(dir.File("top_a.pgm")) +
                      " -alpha off -compose CopyOpacity -composite " + ShellQuote(dir.File("top.png"))),
              0);
  }

  // The view with base as layer 0 and top as layer 1 at (x, y).
  std::unique_ptr<TVizidAdView> View(int32_t x, int32_t y, int32_t opacity) {
    auto v = ShownView();
    v->IEBitmap()->Assign(base.get());
    // From here IEBitmap() means layer 1, so the next Assign fills the top layer and leaves the
    // base alone.
    v->LayersAdd();
    v->IEBitmap()->Assign(top.get());
    v->GetLayer(1)->PosX = x;
    v->GetLayer(1)->PosY = y;
    v->GetLayer(1)->Opacity = opacity;
    v->Update();
    return v;
  }

  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; callers
  // assert on the pointer instead. Every call overwrites the same out.ppm, which is read back
  // before returning.
  std::unique_ptr<TIEBitmap> Oracle(const std::string& args) {
    const std::string out = dir.File("out.ppm");
    EXPECT_EQ(RunTool("/usr/bin/convert " + args + " " + ShellQuote(out)), 0) << args;
    return ReadPPM(out);
  }

  TempDir dir;
  std::unique_ptr<TIEBitmap> base, top;
};

TEST_F(LayersDrawToOracle, OverAtAPositionEqualsComposite) {
  auto v = View(10, 20, 255);
  // Drawing to a bitmap must not disturb what the view shows, so the zoom is compared before and
  // after.
  const double zoom = v->Zoom();
  TIEBitmap ours;
  v->LayersDrawTo(&ours);
  EXPECT_EQ(v->Zoom(), zoom);
  auto theirs = Oracle(ShellQuote(dir.File("base.ppm")) + " " + ShellQuote(dir.File("top.png")) +
                       " -geometry +10+20 -composite");
  ASSERT_TRUE(theirs);
  // The top layer covers x 10 to 39 and y 20 to 39, inside the base, so the result keeps the
  // base's 60 by 40.
  EXPECT_EQ(ours.Width(), 60);
  EXPECT_EQ(ours.Height(), 40);
  EXPECT_LE(MaxDiff(ours, *theirs), 2);
}

TEST_F(LayersDrawToOracle, HalfOpacityEqualsDissolve) {
  auto v = View(10, 20, 128);
  TIEBitmap ours;
  v->LayersDrawTo(&ours);
  auto theirs = Oracle(ShellQuote(dir.File("base.ppm")) + " " + ShellQuote(dir.File("top.png")) +
                       " -geometry +10+20 -compose dissolve -define compose:args=50 -composite");
  ASSERT_TRUE(theirs);
  // Opacity 128 is 50.2 %, not 50 %, and the renderer rounds each blend once more.
  EXPECT_LE(MaxDiff(ours, *theirs), 3);
}

TEST_F(LayersDrawToOracle, ANegativePositionWidensTheResultAsALayerMerge) {
  auto v = View(-10, -5, 255);
  v->SetBackground(RGB(20, 40, 60));
  const int64_t viewX = v->ViewX();
  const int32_t offsetX = v->OffsetX();
  TIEBitmap ours;
  v->LayersDrawTo(&ours);
  // The union starts at (-10, -5) and ends at (60, 40), hence 70 by 45. The corners that neither
  // layer covers show Background, which the merge gets through -background.
  EXPECT_EQ(ours.Width(), 70);
  EXPECT_EQ(ours.Height(), 45);
  EXPECT_EQ(v->ViewX(), viewX);
  EXPECT_EQ(v->OffsetX(), offsetX);
  auto theirs = Oracle(ShellQuote(dir.File("base.ppm")) + " -page -10-5 " + ShellQuote(dir.File("top.png")) +
                       " -background 'rgb(20,40,60)' -layers merge +repage");
  ASSERT_TRUE(theirs);
  EXPECT_LE(MaxDiff(ours, *theirs), 2);
  // Layer 0 lands at (10, 5).
  EXPECT_EQ(PixelAt(&ours, 10 + 59, 5 + 39), PixelAt(base.get(), 59, 39));
}

TEST(TVizidAdViewLayers, LayersDrawToRefusesAUnionBeyondThePixelLimitAndLeavesTheBitmap) {
  TVizidAdView v;
  FillRGB(v.IEBitmap(), 10, 10, clRed);
  v.LayersAdd();
  FillRGB(v.IEBitmap(), 2, 2, clBlue);
  // Each edge, 2000000002, still fits in 32 bits, but the union would have about 4 * 10^18 pixels.
  v.GetLayer(1)->PosX = 2000000000;
  v.GetLayer(1)->PosY = 2000000000;
  // An odd size and format serve as a marker: if they survive, the call gave up before
  // reallocating its target.
  TIEBitmap out(3, 4, ie8g);
  v.LayersDrawTo(&out);
  EXPECT_EQ(out.Width(), 3);
  EXPECT_EQ(out.PixelFormat(), ie8g);
}

TEST(TVizidAdViewLayers, FlattenLeavesOneLayerWithTheComposition) {
  TVizidAdView v;
  FillRGB(v.IEBitmap(), 10, 10, clRed);
  v.LayersAdd();
  FillRGB(v.IEBitmap(), 4, 4, clBlue);
  v.GetLayer(1)->PosX = 3;
  v.GetLayer(1)->PosY = 2;
  v.LayersFlatten();
  EXPECT_EQ(v.LayersCount(), 1);
  EXPECT_EQ(v.IEBitmap()->Width(), 10);
  EXPECT_EQ(PixelAt(v.IEBitmap(), 0, 0), clRed);
  // The 4 by 4 layer at (3, 2) covers x 3 to 6 and y 2 to 5, so (6, 5) is its last pixel and (7,
  // 6) is base again.
  EXPECT_EQ(PixelAt(v.IEBitmap(), 3, 2), clBlue);
  EXPECT_EQ(PixelAt(v.IEBitmap(), 6, 5), clBlue);
  EXPECT_EQ(PixelAt(v.IEBitmap(), 7, 6), clRed);
}

// ---------------------------------------------------------------------------
// Hit tests and conversions

TEST(TVizidAdViewLayers, LayerAtSkipsInvisibleUnselectableAndTransparentPixels) {
  auto v = ShownView(300, 200);
  // Without centring the image starts at the view's corner, so the points below can be read as
  // image coordinates.
  v->SetCenter(false);
  FillRGB(v->IEBitmap(), 100, 80, clRed);
  v->LayersAdd();
  FillRGB(v->IEBitmap(), 20, 20, clBlue);
  v->GetLayer(1)->PosX = 10;
  v->GetLayer(1)->PosY = 10;
  TIEBitmap* a = v->GetLayer(1)->Bitmap->GetAlphaChannel();
  // FillRect includes its end coordinates: 0 to 9 clears ten of the twenty columns. In the view
  // that is x 10 to 19, so x = 12 falls on transparent pixels and x = 25 on opaque ones.
  a->FillRect(0, 0, 9, 19, 0);  // the left half is transparent
  v->Update();
  struct Case {
    int32_t x, y;
    bool visible, selectable, transparentPicks;
    int32_t expected;
  } cases[] = {
      {25, 15, true, true, false, 1},   // opaque part of the top layer
      {12, 15, true, true, false, 0},   // transparent part: the layer below
      {12, 15, true, true, true, 1},    // transparency ignored
      {25, 15, false, true, false, 0},  // invisible
      {25, 15, true, false, false, 0},  // not selectable
      {50, 50, true, true, false, 0},   // outside the top layer
      {150, 50, true, true, false, -1}, // outside everything
  };
  for (const auto& c : cases) {
    v->GetLayer(1)->Visible = c.visible;
    v->GetLayer(1)->Selectable = c.selectable;
    v->SelectionOptions = c.transparentPicks ? static_cast<int>(iesoSelectTranspLayers) : 0;
    EXPECT_EQ(v->LayerAt(c.x, c.y, true), c.expected) << c.x << "," << c.y;
  }
  // Without the flag an unselectable layer is still hit.
  v->GetLayer(1)->Visible = true;
  v->GetLayer(1)->Selectable = false;
  v->SelectionOptions = 0;
  EXPECT_EQ(v->LayerAt(25, 15, false), 1);
  EXPECT_TRUE(v->IsPointInLayer(25, 15, 1));
  // (5, 5) lies over the base but before the layer's corner at (10, 10). A negative index is
  // answered with false.
  EXPECT_FALSE(v->IsPointInLayer(5, 5, 1));
  EXPECT_FALSE(v->IsPointInLayer(25, 15, -1));
}

TEST(TVizidAdViewLayers, LayerConversionsRoundTripWithinAPixel) {
  // The 16 by 12 bitmap is shown at 32 by 24, twice its size, so one of its pixels spans 1, 2 or 6
  // screen pixels at these zooms. The negative PosX covers a layer reaching past the image's left
  // edge, and the tolerance of 1 absorbs integer rounding.
  for (double zoom : {50.0, 100.0, 300.0}) {
    auto v = ShownView(300, 200);
    FillRGB(v->IEBitmap(), 120, 90, clRed);
    v->LayersAdd();
    FillRGB(v->IEBitmap(), 16, 12, clBlue);
    TIELayer* l = v->GetLayer(1);
    l->PosX = -7;
    l->PosY = 13;
    l->Width = 32;
    l->Height = 24;
    v->SetZoom(zoom);
    for (int32_t bx = 0; bx < 16; ++bx) EXPECT_NEAR(l->LayerXScr2Bmp(l->LayerXBmp2Scr(bx)), bx, 1) << zoom << " " << bx;
    for (int32_t by = 0; by < 12; ++by) EXPECT_NEAR(l->LayerYScr2Bmp(l->LayerYBmp2Scr(by)), by, 1) << zoom << " " << by;
  }
}

TEST(TVizidAdViewLayers, LayerNotifyFiresWithTheIndexAndEvent) {
  TVizidAdView v;
  // Both variables start with values the event does not carry, so the test cannot pass unless the
  // handler runs.
  int32_t got = -1;
  TIELayerEvent ev = ielSelected;
  v.OnLayerNotify = [&](TObject*, int32_t layer, TIELayerEvent e) {
    got = layer;
    ev = e;
  };
  v.DoLayerNotify(0, ielMoved);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ev, ielMoved);
}

TEST(TVizidAdViewLayers, CropLayersTransparentKeepsPositionsAndFullyTransparentLayers) {
  TVizidAdView v;
  FillRGB(v.IEBitmap(), 40, 30, clRed);
  v.LayersAdd();
  FillRGB(v.IEBitmap(), 20, 10, clBlue);
  TIEBitmap* a = v.IEBitmap()->GetAlphaChannel();
  a->Fill(0);
  // Columns 3 to 7 and rows 2 to 5 are opaque, which makes the cropped size 5 by 4.
  a->FillRect(3, 2, 7, 5, 255);
  v.GetLayer(1)->PosX = 4;
  v.LayersAdd();
  FillRGB(v.IEBitmap(), 6, 6, clGreen);
  v.IEBitmap()->GetAlphaChannel()->Fill(0);
  // -1 means all layers, so a single call covers the three cases: no alpha, a partly opaque layer
  // and a fully transparent one.
  v.CropLayersTransparent(-1);
  EXPECT_EQ(v.GetLayer(0)->Bitmap->Width(), 40);  // no alpha: whole image
  EXPECT_EQ(v.GetLayer(1)->Bitmap->Width(), 5);
  EXPECT_EQ(v.GetLayer(1)->Bitmap->Height(), 4);
  // The crop removes three columns on the left, yet PosX stays 4 and is not moved to 7.
  EXPECT_EQ(v.GetLayer(1)->PosX, 4);
  EXPECT_EQ(v.GetLayer(2)->Bitmap->Width(), 6);  // nothing opaque: left as it was
  EXPECT_EQ(v.GetLayer(2)->Bitmap->Height(), 6);
}

TEST(TVizidAdViewLayers, ALayerWithAnExplicitSizeIsDrawnAtItAndApplyLayerSizesResamplesIt) {
  TVizidAdView v;
  FillRGB(v.IEBitmap(), 20, 20, clRed);
  v.LayersAdd();
  FillRGB(v.IEBitmap(), 4, 3, clBlue);
  TIELayer* l = v.GetLayer(1);
  l->PosX = 2;
  l->PosY = 1;
  l->Width = 8;
  l->Height = 6;
  TIEBitmap out;
  v.LayersDrawTo(&out);
  ASSERT_EQ(out.Width(), 20);
  // Drawn at 8 by 6 from (2, 1), the layer covers x 2 to 9 and y 1 to 6. The two red checks sit
  // one pixel past its right and bottom edges.
  EXPECT_EQ(PixelAt(&out, 2, 1), clBlue);
  EXPECT_EQ(PixelAt(&out, 9, 6), clBlue);
  EXPECT_EQ(PixelAt(&out, 10, 6), clRed);
  EXPECT_EQ(PixelAt(&out, 9, 7), clRed);
  v.ApplyLayerSizes(-1);
  // The explicit size is cleared once the pixels have been resampled to it; the bitmap itself is
  // now 8 by 6.
  EXPECT_EQ(l->Width, 0);
  EXPECT_EQ(l->Bitmap->Width(), 8);
  EXPECT_EQ(l->Bitmap->Height(), 6);
  EXPECT_EQ(PixelAt(l->Bitmap, 7, 5), clBlue);
}

TEST(TVizidAdViewLayers, ARotatedLayerHitsByItsCorners) {
  auto v = ShownView(300, 200);
  v->SetCenter(false);
  FillRGB(v->IEBitmap(), 200, 150, clRed);
  v->LayersAdd();
  FillRGB(v->IEBitmap(), 40, 40, clBlue);
  v->GetLayer(1)->PosX = 50;
  v->GetLayer(1)->PosY = 50;
  v->GetLayer(1)->SetRotation(45);
  v->Update();
  // The box's corner is outside the turned square, its centre and the tip of a turned corner inside.
  EXPECT_FALSE(v->IsPointInLayer(51, 51, 1));
  EXPECT_TRUE(v->IsPointInLayer(70, 70, 1));
  EXPECT_TRUE(v->IsPointInLayer(70, 44, 1));
}

TEST(TVizidAdViewLayers, ApplyLayerRotationsTurnsLikeImageMagick) {
  if (!HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "ImageMagick's convert is not installed";
  TempDir dir;
  TVizidAdView v;
  FillRGB(v.IEBitmap(), 50, 50, clRed);
  v.LayersAdd();
  std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(200, 100);
  v.IEBitmap()->Assign(photo.get());
  ASSERT_TRUE(WritePPM(*photo, dir.File("layer.ppm")));
  v.GetLayer(1)->SetRotation(90);
  // A fully transparent layer stays as it was.
  v.LayersAdd();
  FillRGB(v.IEBitmap(), 30, 20, clGreen);
  v.IEBitmap()->GetAlphaChannel()->Fill(0);
  v.GetLayer(2)->SetRotation(90);
  v.ApplyLayerRotations(1);
  TIELayer* l = v.GetLayer(1);
  // The turn now lives in the pixels, so the angle must return to 0 or it would be applied again
  // when drawn.
  EXPECT_EQ(l->Rotation(), 0);
  // ImageMagick turns clockwise for positive angles and the layer counterclockwise, hence -90 for
  // the layer's 90.
  ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(dir.File("layer.ppm")) + " -rotate -90 " +
                    ShellQuote(dir.File("turned.ppm"))),
            0);
  auto theirs = ReadPPM(dir.File("turned.ppm"));
  ASSERT_TRUE(theirs);
  TIEBitmap ours;
  // Works on a copy, so dropping the alpha channel for the comparison leaves the layer as it is.
  ours.Assign(l->Bitmap);
  ours.RemoveAlphaChannel(false);
  // A quarter turn only moves pixels and blends none, so an exact match is demanded here.
  EXPECT_EQ(MaxDiff(ours, *theirs), 0);
  // Turned, but not cropped to nothing.
  v.ApplyLayerRotations(2);
  EXPECT_EQ(v.GetLayer(2)->Bitmap->Width(), 20);
  EXPECT_EQ(v.GetLayer(2)->Bitmap->Height(), 30);
}

}  // namespace test_layers
