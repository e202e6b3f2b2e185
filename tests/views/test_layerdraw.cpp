// Layers drawn by their own geometry (rotation, mask layers, magnifiers,
// cropping), the layer box and grips, and mouse editing of layers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"
#include "tests/views/shown_view.h"

namespace {

std::unique_ptr<TVizidAdView> ShownView(int width = 400, int height = 300) {
  return MakeShownView(width, height, false);
}

// What the view shows (client pixels), composed without the window.
std::unique_ptr<TIEBitmap> Composed(TVizidAdView& v, bool decorations = false) {
  // Composing also updates what the layers record about their last drawing, such as DrawnDest,
  // ScreenBox and Corners. Some tests call this for that effect alone and drop the picture.
  auto out = std::make_unique<TIEBitmap>(v.GetExtentX(), v.GetExtentY(), ie24RGB);
  v.ComposeView(out.get(), decorations, true);
  return out;
}

// The largest channel difference of a w x h area of a at (ax, ay) and b at (bx, by).
int AreaDiff(TIEBitmap& a, int32_t ax, int32_t ay, TIEBitmap& b, int32_t bx, int32_t by, int32_t w, int32_t h) {
  // The result 0 means identical pixels. The coordinates are not checked here, so callers must
  // keep both areas inside their bitmaps.
  int worst = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const TRGB p = a.GetPixelAsRGB(ax + x, ay + y), q = b.GetPixelAsRGB(bx + x, by + y);
      worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  return worst;
}

// A view with a white layer 0 of w0 x h0 and layer 1 (made current) from the bitmap at (x, y).
void TwoLayers(TVizidAdView& v, int32_t w0, int32_t h0, TIEBitmap& top, int32_t x, int32_t y) {
  v.IEBitmap()->Allocate(w0, h0, ie24RGB);
  v.IEBitmap()->Fill(static_cast<double>(clWhite));
  // Adding a layer makes it current, so IEBitmap() means layer 0 in the lines above and layer 1
  // from here on. Moving this call would overwrite the wrong bitmap.
  v.LayersAdd();
  v.IEBitmap()->Assign(&top);
  v.GetLayer(1)->PosX = x;
  v.GetLayer(1)->PosY = y;
  v.Update();
}

// A snapshot of a layer, taken before an operation that must leave it alone. Bitmap and alpha
// plane are kept as pointers and compared by identity, so an exchanged bitmap is noticed even if
// it looks the same; changed pixel values are not.
struct TLayerFields {
  int32_t PosX, PosY, Width, Height;
  double Rotation;
  TIEBitmap* Bitmap;
  // Null stands for a bitmap without an alpha plane, so a plane created by the operation shows up
  // as a difference. HasAlphaChannel() is asked first, both here and in Expect().
  TIEBitmap* Alpha;
  int32_t BitmapWidth;
  explicit TLayerFields(TIELayer& l)
      : PosX(l.PosX), PosY(l.PosY), Width(l.Width), Height(l.Height), Rotation(l.Rotation()), Bitmap(l.Bitmap),
        Alpha(l.Bitmap->HasAlphaChannel() ? l.Bitmap->GetAlphaChannel() : nullptr), BitmapWidth(l.Bitmap->Width()) {}
  void Expect(TIELayer& l) const {
    EXPECT_EQ(l.PosX, PosX);
    EXPECT_EQ(l.PosY, PosY);
    EXPECT_EQ(l.Width, Width);
    EXPECT_EQ(l.Height, Height);
    EXPECT_EQ(l.Rotation(), Rotation);
    EXPECT_EQ(l.Bitmap, Bitmap);
    EXPECT_EQ(l.Bitmap->HasAlphaChannel() ? l.Bitmap->GetAlphaChannel() : nullptr, Alpha);
    EXPECT_EQ(l.Bitmap->Width(), BitmapWidth);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Rotation

TEST(LayerDraw, ARotatedLayerIsDrawnTurnedAboutItsCentre) {
  if (!HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "ImageMagick's convert is not installed";
  TempDir dir;
  auto photo = SyntheticPhoto(200, 100);
  ASSERT_TRUE(WritePPM(*photo, dir.File("layer.ppm")));
  // ImageMagick turns clockwise for positive angles, so -90 matches a layer rotation of 90, which
  // is counter-clockwise.
  ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(dir.File("layer.ppm")) + " -rotate -90 " +
                    ShellQuote(dir.File("turned.ppm"))),
            0);
  auto turned = ReadPPM(dir.File("turned.ppm"));
  ASSERT_TRUE(turned);

  // At (0, 0): 100 x 200 with its top-left at (50, -50).
  {
    auto v = ShownView();
    TwoLayers(*v, 300, 250, *photo, 0, 0);
    v->GetLayer(1)->SetRotation(90);
    const TLayerFields before(*v->GetLayer(1));
    Composed(*v);
    // The centre of the 200 x 100 layer is (100, 50). The turned picture is 100 x 200, so it
    // starts at 100 - 50 = 50 and 50 - 100 = -50.
    EXPECT_EQ(v->GetLayer(1)->DrawnDest, Rect(50, -50, 150, 150));
    // The turned position and size are worked out for drawing and must not be written back to the
    // layer.
    before.Expect(*v->GetLayer(1));
  }
  auto v = ShownView();
  TwoLayers(*v, 300, 250, *photo, 60, 80);
  v->GetLayer(1)->SetRotation(90);
  auto shown = Composed(*v);
  EXPECT_EQ(v->GetLayer(1)->DrawnDest, Rect(110, 30, 210, 230));
  // The layer is moved by (60, 80) here, so the whole turned picture is in view. A quarter turn
  // needs no interpolation, hence the exact match.
  EXPECT_EQ(AreaDiff(*shown, 110, 30, *turned, 0, 0, 100, 200), 0);

  // A render step that raises leaves the layer as it was.
  const TLayerFields before(*v->GetLayer(1));
  v->LayerRenderHook = [](int32_t layer) {
    if (layer == 1) throw std::runtime_error("test");
  };
  // The exception has to reach the caller, and the layer's fields and bitmap pointers must be
  // intact even though drawing was cut short.
  EXPECT_THROW(Composed(*v), std::runtime_error);
  before.Expect(*v->GetLayer(1));
  v->LayerRenderHook = nullptr;
}

TEST(LayerDraw, ApplyingARotationChangesNoPixelOnScreen) {
  for (const double angle : {90.0, 30.0, -135.0}) {
    SCOPED_TRACE(angle);
    auto v = ShownView();
    auto photo = SyntheticPhoto(120, 70);
    TwoLayers(*v, 300, 250, *photo, 80, 90);
    v->GetLayer(1)->SetRotation(angle);
    // An off-centre pivot, so that applying the rotation also has to place the result correctly.
    v->GetLayer(1)->RotationCenterX = 0.3;
    v->Update();
    const QImage before = v->viewport()->grab().toImage();
    v->ApplyLayerRotations(1);
    // The angle is reset because the turn now lives in the bitmap. Leaving it set would turn the
    // picture twice.
    EXPECT_EQ(v->GetLayer(1)->Rotation(), 0);
    const QImage after = v->viewport()->grab().toImage();
    EXPECT_TRUE(before == after);
  }
}

// ---------------------------------------------------------------------------
// Mask layers

TEST(LayerDraw, AMaskLayerGivesTheLayerBelowItsOpacity) {
  if (!HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "ImageMagick's convert is not installed";
  TempDir dir;
  auto photo = SyntheticPhoto(100, 100);
  ASSERT_TRUE(WritePPM(*photo, dir.File("L.ppm")));
  // The same gradient is written twice: as PGM for the opacity composite below, and as PPM because
  // the test reads it back with ReadPPM.
  ASSERT_EQ(RunTool("/usr/bin/convert -size 100x100 gradient: -depth 8 " + ShellQuote(dir.File("M.pgm"))), 0);
  ASSERT_EQ(RunTool("/usr/bin/convert -size 100x100 gradient: -depth 8 " + ShellQuote(dir.File("M.ppm"))), 0);
  // The reference puts the photo, with the gradient as its opacity, at (10, 5) on white, which is
  // where the test places layer 1 and the mask.
  ASSERT_EQ(RunTool("/usr/bin/convert -size 140x120 xc:white \\( " + ShellQuote(dir.File("L.ppm")) + " " +
                    ShellQuote(dir.File("M.pgm")) + " -alpha off -compose CopyOpacity -composite \\) -geometry +10+5 " +
                    "-compose over -composite -depth 8 " + ShellQuote(dir.File("want.ppm"))),
            0);
  auto want = ReadPPM(dir.File("want.ppm"));
  auto mask = ReadPPM(dir.File("M.ppm"));
  ASSERT_TRUE(want && mask);

  auto v = ShownView();
  TwoLayers(*v, 140, 120, *photo, 10, 5);
  v->LayersAdd();
  TIEBitmap gray(100, 100, ie8g);
  ASSERT_TRUE(gray.CopyAndConvertFormat(mask.get()));
  v->IEBitmap()->Assign(&gray);
  TIELayer* m = v->GetLayer(2);
  m->IsMask = true;
  m->PosX = 10;
  m->PosY = 5;
  v->Update();
  TIEBitmap maskBefore;
  // A copy of the pixels, so that a mask altered while composing can be told from one that was
  // just read.
  maskBefore.Assign(m->Bitmap);
  auto shown = Composed(*v);
  // One level of difference is allowed for rounding in the blend.
  EXPECT_LE(AreaDiff(*shown, 0, 0, *want, 0, 0, 140, 120), 1);
  // The mask layer keeps its pixels and gets no alpha plane.
  EXPECT_EQ(m->Bitmap->PixelFormat(), ie8g);
  EXPECT_FALSE(m->Bitmap->HasAlphaChannel());
  EXPECT_EQ(AreaDiff(*m->Bitmap, 0, 0, maskBefore, 0, 0, 100, 100), 0);
  // The opacity belongs to the drawing alone: the layer under the mask must not be left with an
  // alpha plane either.
  EXPECT_FALSE(v->GetLayer(1)->Bitmap->HasAlphaChannel());

  // Moving the layer and resizing the mask: the picture follows (the
  // composition without caches says what is right).
  v->GetLayer(1)->PosX += 13;
  v->GetLayer(1)->PosY += 7;
  // The 100 x 100 mask is now stretched to 60 x 130, while the layer below has moved on its own.
  // The two no longer cover the same area.
  m->Width = 60;
  m->Height = 130;
  v->LayerRefreshIndex = 1;
  v->ChangeKind = 1;
  v->Update();
  shown = Composed(*v);
  TIEBitmap flat;
  v->SetBackground(clWhite);
  v->LayersDrawTo(&flat);
  ASSERT_EQ(flat.Width(), 140);
  EXPECT_LE(AreaDiff(*shown, 0, 0, flat, 0, 0, 140, 120), 1);
  // A mask bitmap of another size after an edit of its pixels.
  v->SetLayersCurrent(2);
  // The bitmap shrinks to 50 x 50 and the explicit size set above is cleared. A mask scaled for
  // the earlier size must not be used again.
  m->Bitmap->Resize(50, 50, 0, 255, 0, 0);
  m->Width = m->Height = 0;
  v->Update();
  shown = Composed(*v);
  v->LayersDrawTo(&flat);
  EXPECT_LE(AreaDiff(*shown, 0, 0, flat, 0, 0, 140, 120), 1);
}

// ---------------------------------------------------------------------------
// Magnifiers

TEST(LayerDraw, AMagnifierShowsWhatLiesUnderItsCentreEnlarged) {
  if (!HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "ImageMagick's convert is not installed";
  TempDir dir;
  auto photo = SyntheticPhoto(300, 200);
  ASSERT_TRUE(WritePPM(*photo, dir.File("base.ppm")));
  // The magnifier's centre is (150, 100): the 50 x 50 pixels around it, doubled.
  ASSERT_EQ(RunTool("/usr/bin/convert " + ShellQuote(dir.File("base.ppm")) + " -crop 50x50+125+75 +repage " +
                    "-sample 200% " + ShellQuote(dir.File("want.ppm"))),
            0);
  auto want = ReadPPM(dir.File("want.ppm"));
  ASSERT_TRUE(want);
  // With a single layer under the magnifier, both source settings have to show the same pixels.
  for (const uint8_t source : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(source));
    auto v = ShownView();
    v->IEBitmap()->Assign(photo.get());
    v->LayersAdd();
    v->IEBitmap()->Allocate(100, 100, ie24RGB);
    TIELayer* l = v->GetLayer(1);
    l->PosX = 100;
    l->PosY = 50;
    l->MagnifyEnabled = true;
    // At rate 2 the 100 x 100 layer shows 100 / 2 = 50 pixels each way. Around the centre (150,
    // 100) that area starts at (125, 75), the offset used in the crop above.
    l->MagnifyRate = 2.0;
    l->MagnifySource = source;
    v->Update();
    auto shown = Composed(*v);
    EXPECT_EQ(l->DrawnDest, Rect(100, 50, 200, 150));
    // The match is exact because doubling just repeats pixels; -sample does the same in the
    // reference.
    EXPECT_EQ(AreaDiff(*shown, 100, 50, *want, 0, 0, 100, 100), 0);
    // Style 1: only the inscribed ellipse is opaque.
    l->MagnifyStyle = 1;
    Composed(*v);
    TIEBitmap* a = l->Bitmap->GetAlphaChannel();
    EXPECT_EQ(a->GetPixelByte(0, 0), 0);
    EXPECT_EQ(a->GetPixelByte(99, 99), 0);
    // Inside the square but outside the circle: (8, 8) is about 59 from the centre, and the radius
    // is 50. The points (2, 50) and (50, 97) below are 48 and 47 away and must be opaque.
    EXPECT_EQ(a->GetPixelByte(8, 8), 0);
    EXPECT_EQ(a->GetPixelByte(50, 50), 255);
    EXPECT_EQ(a->GetPixelByte(2, 50), 255);
    EXPECT_EQ(a->GetPixelByte(50, 97), 255);
  }
}

// ---------------------------------------------------------------------------
// Box, grips and the dimmed outside

TEST(LayerDraw, GripRectanglesFollowTheBoxOrTheTurnedCorners) {
  auto v = ShownView();
  TIEBitmap top(40, 30, ie24RGB);
  TwoLayers(*v, 300, 250, top, 20, 10);
  v->LayerGripSize = 3;
  Composed(*v);
  TRect r[9];
  ASSERT_TRUE(v->GetLayerGripRects(1, r));
  // The order is fixed: four corners clockwise from the top left, then left, right, top and bottom
  // side, then the centre. The box spans (20, 10) to (60, 40).
  const TPoint centres[9] = {{20, 10}, {60, 10}, {60, 40}, {20, 40}, {20, 25}, {60, 25}, {40, 10}, {40, 40}, {40, 25}};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(r[k], Rect(centres[k].X - 3, centres[k].Y - 3, centres[k].X + 3, centres[k].Y + 3)) << k;

  v->GetLayer(1)->SetRotation(30);
  v->Update();
  Composed(*v);
  ASSERT_TRUE(v->GetLayerGripRects(1, r));
  const TIELayer* l = v->GetLayer(1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(r[k], Rect(l->Corners[k].X - 3, l->Corners[k].Y - 3, l->Corners[k].X + 3, l->Corners[k].Y + 3));
  // Turned about its centre, the centre stays.
  EXPECT_EQ(r[8], Rect(37, 22, 43, 28));
  // On a turned layer a side grip sits halfway between its two corners, here top left and bottom
  // left, and not on the upright box.
  EXPECT_EQ(r[4].Left + 3, (l->Corners[0].X + l->Corners[3].X) / 2);

  // The first grip that holds the point; the rotation centre only when rotating.
  v->GetLayer(1)->SetRotation(0);
  v->Update();
  Composed(*v);
  v->SetMouseInteract(miResizeLayers);
  EXPECT_EQ(v->LayerGripAt(21, 11), ieTopLeft);
  EXPECT_EQ(v->LayerGripAt(59, 26), ieRightSide);
  EXPECT_EQ(v->LayerGripAt(40, 25), ieNone);
  v->SetMouseInteract(miResizeLayers | miRotateLayers);
  EXPECT_EQ(v->LayerGripAt(40, 25), ieRotationCenter);
  // At size 12 the top-left grip covers y from -2 to 22 and the left-side grip y from 13 to 37, so
  // (20, 18) lies in both.
  v->LayerGripSize = 12;  // overlapping grips: the earlier one wins
  EXPECT_EQ(v->LayerGripAt(20, 18), ieTopLeft);
}

TEST(LayerDraw, AGripHandlerDrawsAllNineAndTheViewNone) {
  auto v = ShownView();
  TIEBitmap top(40, 30, ie24RGB);
  top.Fill(static_cast<double>(clBlue));
  TwoLayers(*v, 300, 250, top, 20, 10);
  auto plain = Composed(*v, true);
  std::vector<int32_t> grips;
  v->OnDrawLayerGrip = [&](TObject*, TBitmap* bitmap, int32_t layer, int32_t grip, const TRect&) {
    EXPECT_NE(bitmap, nullptr);
    EXPECT_EQ(layer, 1);
    grips.push_back(grip);
  };
  // An empty handler takes the place of the view's own box, so that no box lines enter the
  // comparisons.
  v->OnDrawLayerBox = [](TObject*, TBitmap*, int32_t) {};
  v->SetMouseInteract(miMoveLayers | miResizeLayers);
  auto handled = Composed(*v, true);
  EXPECT_EQ(grips, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The handlers drew nothing, so any difference would be grips or a box that the view had drawn
  // in spite of them.
  EXPECT_EQ(AreaDiff(*plain, 0, 0, *handled, 0, 0, plain->Width(), plain->Height()), 0);
  // Without handlers the view draws grips of its own.
  v->OnDrawLayerGrip = nullptr;
  auto drawn = Composed(*v, true);
  // The box handler is still set, so the difference can come from the view's grips alone.
  EXPECT_GT(AreaDiff(*plain, 0, 0, *drawn, 0, 0, plain->Width(), plain->Height()), 0);
}

TEST(LayerDraw, DimOutsideGraysEveryOtherPixelOutsideTheCurrentLayer) {
  auto v = ShownView(120, 90);
  TIEBitmap top(40, 30, ie24RGB);
  top.Fill(static_cast<double>(clBlue));
  TwoLayers(*v, 100, 80, top, 20, 10);
  // The view is larger than the 100 x 80 image. The colour marks the area around it, which has to
  // be dimmed in the same way.
  v->SetBackground(clRed);
  auto plain = Composed(*v, true);
  v->GetLayer(1)->DimOutside = true;
  auto dimmed = Composed(*v, true);
  const TRect box = v->GetLayer(1)->ScreenBox;
  for (int32_t y = 0; y < dimmed->Height(); ++y)
    for (int32_t x = 0; x < dimmed->Width(); ++x) {
      const bool inside = x >= box.Left && x < box.Right && y >= box.Top && y < box.Bottom;
      const TRGB p = dimmed->GetPixelAsRGB(x, y), q = plain->GetPixelAsRGB(x, y);
      const bool gray = p.r == 97 && p.g == 97 && p.b == 97;
      // The dimming is a checkerboard: gray where x + y is even, untouched where it is odd. Inside
      // the box, whose right and bottom edges are excluded, no pixel may change.
      if (!inside && (x + y) % 2 == 0) {
        ASSERT_TRUE(gray) << x << "," << y;
      } else {
        ASSERT_TRUE(p.r == q.r && p.g == q.g && p.b == q.b) << x << "," << y;
      }
    }
}

TEST(LayerDraw, CropToImageCutsDestinationAndSourceInProportion) {
  auto v = ShownView();
  TIEBitmap top(40, 20, ie24RGB);
  TwoLayers(*v, 100, 80, top, -20, 70);
  TIELayer* l = v->GetLayer(1);
  l->Width = 80;
  l->Height = 40;
  l->CropToImage = true;
  v->Update();
  Composed(*v);
  // 20 of the 80 client pixels on the left are cut (10 of 40 source pixels),
  // 30 of the 40 at the bottom (15 of 20).
  EXPECT_EQ(l->DrawnDest, Rect(0, 70, 60, 80));
  // The layer is drawn at twice its bitmap size, so cuts of 20 and 30 on screen are 10 and 15 in
  // the bitmap. That leaves columns 10 to 40 and rows 0 to 5.
  EXPECT_EQ(l->DrawnSource, Rect(10, 0, 40, 5));
}

// ---------------------------------------------------------------------------
// Mouse editing

TEST(LayerEdit, MovingAddsTheBitmapDistanceAndShowsThePosition) {
  for (const double zoom : {50.0, 100.0, 300.0}) {
    SCOPED_TRACE(zoom);
    auto v = ShownView();
    TIEBitmap top(30, 20, ie24RGB);
    TwoLayers(*v, 300, 250, top, 10, 10);
    v->SetZoom(zoom);
    std::vector<TIELayerEvent> events;
    v->OnLayerNotify = [&](TObject*, int32_t layer, TIELayerEvent e) {
      EXPECT_EQ(layer, 1);
      events.push_back(e);
    };
    const int32_t x0 = 40, y0 = 50;
    v->StartLayerMove(x0, y0);
    int32_t x = x0, y = y0;
    int32_t wantX = 10, wantY = 10;
    for (const auto& step : {std::pair{7, 3}, std::pair{-2, 11}, std::pair{25, -4}}) {
      // Both positions are converted and then subtracted. Converting the screen distance instead
      // could round differently: at 300 per cent a step of 7 may be 2 or 3 bitmap pixels,
      // depending on where it starts.
      wantX += v->XScr2Bmp(x + step.first) - v->XScr2Bmp(x);
      wantY += v->YScr2Bmp(y + step.second) - v->YScr2Bmp(y);
      x += step.first;
      y += step.second;
      v->LayerDragTo(x, y, Qt::NoModifier);
    }
    EXPECT_EQ(v->GetLayer(1)->PosX, wantX);
    EXPECT_EQ(v->GetLayer(1)->PosY, wantY);
    EXPECT_EQ(v->InteractionHint(), "X=" + std::to_string(wantX) + " Y=" + std::to_string(wantY));
    // One event for each drag step, three in all.
    EXPECT_EQ(events, (std::vector<TIELayerEvent>{ielMoving, ielMoving, ielMoving}));
    v->EndLayerDrag();
    EXPECT_EQ(v->InteractionHint(), "");
  }
}

TEST(LayerEdit, ResizingByGripsInEachAspectMode) {
  // A 100 x 50 layer at (0, 0) at 100 %; each drag moves its grip by (20, 30).
  struct Case {
    // Mode 0 resizes freely, mode 1 keeps the proportions while Alt is held, mode 2 keeps them for
    // sides and corners alike, and mode 3 for corners but not sides. Width leads at corners: 100 +
    // 20 = 120 gives 60. The bottom side leads with height: 50 + 30 = 80 gives 160.
    int32_t mode;
    TIEGrip grip;
    bool alt;
    // The edge opposite the grip stays put. In mode 2 a top-left drag gives 80 x 40, so y becomes
    // 50 - 40 = 10; in mode 3 the top right grows to 60 and y becomes -10.
    int32_t w, h, x, y;
  } cases[] = {
      {0, ieBottomRight, false, 120, 80, 0, 0},  {0, ieTopLeft, false, 80, 20, 20, 30},
      {0, ieTopRight, false, 120, 20, 0, 30},    {0, ieBottomLeft, false, 80, 80, 20, 0},
      {0, ieRightSide, false, 120, 50, 0, 0},    {0, ieLeftSide, false, 80, 50, 20, 0},
      {0, ieBottomSide, false, 100, 80, 0, 0},   {0, ieTopSide, false, 100, 20, 0, 30},
      {1, ieBottomRight, false, 120, 80, 0, 0},  {1, ieBottomRight, true, 120, 60, 0, 0},
      {2, ieBottomRight, false, 120, 60, 0, 0},  {2, ieRightSide, false, 120, 60, 0, 0},
      {2, ieTopLeft, false, 80, 40, 20, 10},     {2, ieBottomSide, false, 160, 80, 0, 0},
      {3, ieRightSide, false, 120, 50, 0, 0},    {3, ieBottomSide, false, 100, 80, 0, 0},
      {3, ieBottomRight, false, 120, 60, 0, 0},  {3, ieTopRight, false, 120, 60, 0, -10},
      {0, ieTopLeft, false, 1, 1, 0, 0},  // dragged past the opposite corner: at least 1 x 1
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    auto v = ShownView();
    TIEBitmap top(100, 50, ie24RGB);
    TwoLayers(*v, 300, 250, top, 0, 0);
    Composed(*v);
    v->LayerResizeAspectMode = c.mode;
    TRect r[9];
    ASSERT_TRUE(v->GetLayerGripRects(1, r));
    // Grip values start at 1 and the rectangles at 0, hence the subtraction. The drag starts in
    // the middle of the grip, so the pointer distance is exactly the size change.
    const int32_t gx = (r[c.grip - 1].Left + r[c.grip - 1].Right) / 2;
    const int32_t gy = (r[c.grip - 1].Top + r[c.grip - 1].Bottom) / 2;
    // The expected width of 1 marks the last case. It drags the top-left grip by (150, 90),
    // farther than the 100 x 50 layer is large.
    const bool past = c.w == 1;
    const int32_t tx = past ? gx + 150 : gx + 20, ty = past ? gy + 90 : gy + 30;
    v->StartLayerResize(c.grip, gx, gy);
    v->LayerDragTo(tx, ty, c.alt ? Qt::AltModifier : Qt::NoModifier);
    TIELayer* l = v->GetLayer(1);
    EXPECT_EQ(l->GetWidth(), c.w);
    EXPECT_EQ(l->GetHeight(), c.h);
    EXPECT_EQ(l->PosX, c.x);
    EXPECT_EQ(l->PosY, c.y);
    EXPECT_EQ(v->InteractionHint(), std::to_string(c.w) + " x " + std::to_string(c.h));
  }
}

TEST(LayerEdit, RotatingWithShiftSnapsAndALockedLayerStays) {
  auto v = ShownView();
  TIEBitmap top(60, 40, ie24RGB);
  TwoLayers(*v, 300, 250, top, 100, 100);
  Composed(*v);
  v->StartLayerRotation(200, 200);
  std::set<double> seen;
  for (int k = 1; k <= 40; ++k) {
    v->LayerDragTo(200 + 9 * k, 200 + 5 * k, Qt::ShiftModifier);
    const double a = v->GetLayer(1)->Rotation();
    EXPECT_EQ(std::fmod(a, 45.0), 0.0) << a;
    seen.insert(a);
  }
  // More than one angle must turn up. A rotation stuck at 0 would also pass the check for
  // multiples of 45.
  EXPECT_GT(seen.size(), 1u);
  const std::string hint = v->InteractionHint();
  // The degree sign takes two bytes in UTF-8, so the last two characters are compared.
  EXPECT_EQ(hint.substr(hint.size() - 2), "\xc2\xb0");
  v->EndLayerDrag();

  TIELayer* l = v->GetLayer(1);
  l->Locked = true;
  const TLayerFields before(*l);
  v->StartLayerMove(110, 110);
  v->LayerDragTo(150, 160, Qt::NoModifier);
  v->StartLayerRotation(110, 110);
  v->LayerDragTo(150, 160, Qt::NoModifier);
  v->StartLayerResize(ieBottomRight, 160, 140);
  v->LayerDragTo(190, 190, Qt::NoModifier);
  // A single check after the three attempts is enough, since a move, a turn or a resize would each
  // leave its mark on one of the saved fields.
  before.Expect(*l);
}

TEST(LayerEdit, ADragWithLayersUndoSavesOneEntryThatUndoReverts) {
  auto v = ShownView();
  TIEBitmap top(30, 20, ie24RGB);
  TwoLayers(*v, 300, 250, top, 10, 10);
  TVizidAdProc* proc = v->GetProc();
  proc->SetUndoLimit(5);
  v->LayersUndo = true;
  const int before = proc->UndoCount();
  v->StartLayerMove(20, 20);
  // The pointer ends at (40, 35), 20 right of and 15 below its start, so PosX goes from 10 to 30.
  for (int k = 1; k <= 5; ++k) v->LayerDragTo(20 + 4 * k, 20 + 3 * k, Qt::NoModifier);
  v->EndLayerDrag();
  EXPECT_EQ(v->GetLayer(1)->PosX, 30);
  // Five drag steps make one entry, so a single Undo() goes back to the position before the drag
  // and not just one step.
  EXPECT_EQ(proc->UndoCount(), before + 1);
  proc->Undo();
  EXPECT_EQ(v->GetLayer(1)->PosX, 10);
  EXPECT_EQ(v->GetLayer(1)->PosY, 10);
}
