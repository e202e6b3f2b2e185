// The editing view's selection: rectangle rules, grips, moving, ellipses, the
// magic wand, the selection stream and the getters.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "core/iemask.h"
#include "core/zodizevi.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "processing/iemagicwand.h"
#include "processing/vizidadproc.h"
#include "views/ieselection.h"
#include "views/vizidadview.h"

namespace test_selection {

namespace {

// The view is shown and its events processed before the image is set, so it has a real client size
// when bitmap points are turned into client points. The caller owns the view. SelectionBase is
// left as it is: tests that pass bitmap coordinates to Select set iesbBitmap themselves.
std::unique_ptr<TVizidAdView> MakeView(int32_t w, int32_t h, int width = 300, int height = 220) {
  auto v = std::make_unique<TVizidAdView>();
  v->resize(width, height);
  v->show();
  QApplication::processEvents();
  EXPECT_TRUE(v->IEBitmap()->Allocate(w, h, ie24RGB));
  v->IEBitmap()->Fill(static_cast<double>(RGB(40, 80, 120)));
  v->Update();
  return v;
}

// Client point of a bitmap point of the current layer.
int32_t CX(TVizidAdView& v, int32_t bx) { return v.CurrentLayer()->LayerXBmp2Scr(bx); }
int32_t CY(TVizidAdView& v, int32_t by) { return v.CurrentLayer()->LayerYBmp2Scr(by); }

// A mouse rectangle between two bitmap points, ended as a release ends it.
void DragRect(TVizidAdView& v, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
              Qt::KeyboardModifiers mods = Qt::NoModifier) {
  // The point count at the press marks where this drag's polygon begins. With Shift, each pointer
  // move rewrites the outline from there, leaving earlier polygons in place.
  v.SelectionDrag.PointsAtDown = v.GetSelectionPointCount();
  v.SelectionDrag.RectSelecting = true;
  v.SetFixedOrRectSelection(CX(v, x1), CY(v, y1), CX(v, x2), CY(v, y2), mods);
  // The drag state is cleared before the mask is built, as the view answers from the outline while
  // a drag is on. With Shift the new rectangle is then added to the mask; otherwise it replaces
  // what was there.
  v.SelectionDrag = TIESelectionDrag{};
  v.SelectionMaskFromOutline((mods & Qt::ShiftModifier) != 0);
}

// The mask's box has inclusive right and bottom edges, while the outline's Bounds are exclusive.
// The same rectangle 10..70 therefore gives a Right of 69 here and 70 there.
TRect MaskBox(TVizidAdView& v) {
  const TIEMask* m = v.SelectionMask();
  return TRect{m->X1, m->Y1, m->X2, m->Y2};
}

// Pixels set in a mask.
int64_t MaskArea(const TIEMask& m) {
  // Counting nonzero pixels gives the same area for a 1-bit mask and for an 8-bit mask holding
  // 255.
  int64_t n = 0;
  for (int32_t y = 0; y < m.Height(); ++y)
    for (int32_t x = 0; x < m.Width(); ++x) n += m.GetPixel(x, y) != 0;
  return n;
}

// Masks of different sizes differ. Otherwise set is compared with set, not value with value, so a
// pixel of 1 equals a pixel of 255.
bool SameMaskPixels(const TIEMask& a, const TIEMask& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x)
      if ((a.GetPixel(x, y) != 0) != (b.GetPixel(x, y) != 0)) return false;
  return true;
}

// The whole record as bytes: comparing two of these strings compares outline, flags, box and mask
// rows in one step, which is how the tests below show that a selection is unchanged.
std::string Saved(TVizidAdView& v) {
  TMemoryStream s;
  v.SaveSelectionToStream(s);
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Returns the view's own verdict on the record. An empty string skips the write and leaves an
// empty stream, which is the zero-length case of the prefix test.
bool LoadBytes(TVizidAdView& v, const std::string& bytes, int32_t placement) {
  TMemoryStream s;
  if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, so without this rewind the load would find no bytes.
  s.SetPosition(0);
  return v.LoadSelectionFromStream(s, placement);
}

}  // namespace

// ---------------------------------------------------------------------------
// Two corners to a rectangle

TEST(SelectionRect, RulesTable) {
  struct Case {
    const char* name;
    int32_t imgW, imgH;
    // Height divided by width: at 0.5 a drag 100 wide gives a height of 50. In this table -1
    // leaves the shape free and 0 goes with the fixed-size rows.
    double ratio;  // SelectionAspectRatio
    bool sizeable;
    bool forceSquare;
    Qt::KeyboardModifiers mods;
    int32_t x1, y1, x2, y2;  // drag in bitmap pixels
    TRect want;              // outline bounds (right and bottom exclusive)
  };
  // With a ratio the width leads and the height follows, downwards even when the pointer went up.
  // At the bottom edge the height leads: from y = 10 in a 60-row image 50 rows remain, so a
  // 120-wide drag shrinks to 100. A fixed rectangle is 100 x 100 around the pointer, so x = 80
  // gives 30..130, and near an edge it is shifted whole: x = 190 would give 140..240 and becomes
  // 100..200.
  const Case cases[] = {
      {"free", 200, 150, -1, true, false, Qt::NoModifier, 10, 20, 70, 60, {10, 20, 70, 60}},
      {"free reversed", 200, 150, -1, true, false, Qt::NoModifier, 70, 60, 10, 20, {10, 20, 70, 60}},
      {"clamped", 200, 150, -1, true, false, Qt::NoModifier, 150, 100, 260, 190, {150, 100, 200, 150}},
      {"ratio 0.5", 200, 150, 0.5, true, false, Qt::NoModifier, 10, 10, 110, 50, {10, 10, 110, 60}},
      {"ratio 0.5 other vertical", 200, 150, 0.5, true, false, Qt::NoModifier, 10, 10, 110, 140, {10, 10, 110, 60}},
      {"ratio 0.5 upward drag", 200, 150, 0.5, true, false, Qt::NoModifier, 10, 10, 110, 2, {10, 10, 110, 60}},
      {"ratio at bottom edge", 200, 60, 0.5, true, false, Qt::NoModifier, 10, 10, 130, 59, {10, 10, 110, 60}},
      {"square by Alt", 200, 150, -1, true, false, Qt::AltModifier, 10, 10, 60, 30, {10, 10, 60, 60}},
      {"square forced", 200, 150, -1, true, true, Qt::NoModifier, 10, 10, 60, 30, {10, 10, 60, 60}},
      {"Alt with a ratio is no square", 200, 150, 0.5, true, false, Qt::AltModifier, 10, 10, 60, 30, {10, 10, 60, 35}},
      {"fixed around the pointer", 200, 150, 0, false, false, Qt::NoModifier, 0, 0, 80, 70, {30, 20, 130, 120}},
      {"fixed at the right edge", 200, 150, 0, false, false, Qt::NoModifier, 0, 0, 190, 70, {100, 20, 200, 120}},
      {"fixed at the left edge", 200, 150, 0, false, false, Qt::NoModifier, 0, 0, 5, 70, {0, 20, 100, 120}},
      {"fixed at the top edge", 200, 150, 0, false, false, Qt::NoModifier, 0, 0, 80, 3, {30, 0, 130, 100}},
      {"fixed at the bottom edge", 200, 150, 0, false, false, Qt::NoModifier, 0, 0, 80, 149, {30, 50, 130, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new view for each case keeps one row's ratio, options and outline out of the next.
    auto v = MakeView(c.imgW, c.imgH);
    v->SetSelectionAspectRatio(c.ratio);
    // Set after the ratio, because SetSelectionAspectRatio itself switches iesoSizeable. In the
    // other order the ratio call could undo the table's choice.
    v->SetSelectionOptions(c.sizeable ? (v->SelectionOptions | iesoSizeable) : (v->SelectionOptions & ~iesoSizeable));
    v->ForceSquare = c.forceSquare;
    DragRect(*v, c.x1, c.y1, c.x2, c.y2, c.mods);
    ASSERT_EQ(v->GetSelectionPointCount(), 4);
    EXPECT_EQ(v->SelectionPolygon().Bounds, c.want);
    EXPECT_TRUE(v->Selected());
    // One less on the right and bottom turns the exclusive outline bounds into the mask's
    // inclusive box.
    EXPECT_EQ(MaskBox(*v), (TRect{c.want.Left, c.want.Top, c.want.Right - 1, c.want.Bottom - 1}));
  }
}

TEST(SelectionRect, SelectAddsAndRefusesEmpty) {
  auto v = MakeView(200, 150);
  v->SelectionBase = iesbBitmap;
  // Keep inside shifts a rectangle beyond the edges back whole, up to the last column and row.
  v->SetSelectionRect(150, 100, 230, 170, true, false, 0);
  // The 80 x 70 rectangle keeps its size: it moves left by 30 so that 230 becomes 200, and up by
  // 20 so that 170 becomes 150.
  EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{120, 80, 200, 150}));
  v->SetSelectionRect(-20, -30, 40, 50, true, false, 0);
  EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{0, 0, 60, 80}));
  v->Deselect();
  // Left equals right, so the rectangle has no width. It must leave neither a mask nor stray
  // outline points.
  v->Select(30, 20, 30, 80);
  EXPECT_FALSE(v->Selected());
  EXPECT_EQ(v->GetSelectionPointCount(), 0);

  v->Select(10, 10, 40, 30);
  // The last argument of 1 adds to the selection instead of replacing it.
  v->Select(100, 80, 120, 90, 1);
  // Two rectangles of four points and one separator between them make nine, with the separator at
  // index 4.
  ASSERT_EQ(v->GetSelectionPointCount(), 9);
  EXPECT_TRUE(IEIsSelectionSeparator(v->GetSelectionPoints()[4]));
  // The rectangles don't overlap, so their areas simply add up: 600 + 200 = 800.
  EXPECT_EQ(MaskArea(*v->SelectionMask()), 30 * 20 + 20 * 10);
  EXPECT_EQ(MaskBox(*v), (TRect{10, 10, 119, 89}));

  // Shift on a mouse rectangle adds one polygon, however often the pointer moved.
  v->SelectionDrag.PointsAtDown = v->GetSelectionPointCount();
  v->SelectionDrag.RectSelecting = true;
  for (int32_t x : {150, 160, 170})
    v->SetFixedOrRectSelection(CX(*v, 140), CY(*v, 10), CX(*v, x), CY(*v, 40), Qt::ShiftModifier);
  // Nine points from before, a separator and one rectangle of four. Had each of the three moves
  // appended its own rectangle, there would be 24.
  ASSERT_EQ(v->GetSelectionPointCount(), 14);
  EXPECT_TRUE(IEIsSelectionSeparator(v->GetSelectionPoints()[9]));
  // Index 10 is the new rectangle's first corner and 11 its top-right one, so 170 shows that the
  // last pointer position won.
  EXPECT_EQ(v->GetSelectionPoints()[11].X, 170);
  // Without Shift the outline is replaced.
  v->SetFixedOrRectSelection(CX(*v, 140), CY(*v, 10), CX(*v, 150), CY(*v, 40), Qt::NoModifier);
  EXPECT_EQ(v->GetSelectionPointCount(), 4);
}

TEST(SelectionRect, AspectRatioTogglesSizeable) {
  auto v = MakeView(50, 50);
  ASSERT_TRUE(v->SelectionOptions & iesoSizeable);
  v->SetSelectionAspectRatio(0);
  EXPECT_FALSE(v->SelectionOptions & iesoSizeable);
  v->SetSelectionAspectRatio(-1);
  EXPECT_TRUE(v->SelectionOptions & iesoSizeable);
  // The option is switched off again first, so that the next check shows a positive ratio turning
  // it on rather than finding it still on from -1.
  v->SetSelectionAspectRatio(0);
  v->SetSelectionAspectRatio(2.5);
  EXPECT_TRUE(v->SelectionOptions & iesoSizeable);
}

// ---------------------------------------------------------------------------
// Grips

TEST(SelectionGrips, HitAreasAtZooms) {
  // Grips are measured in client pixels, so the same offsets around the corners must hold at both
  // zooms.
  for (double zoom : {100.0, 300.0}) {
    SCOPED_TRACE(zoom);
    auto v = MakeView(200, 150);
    v->SetZoom(zoom);
    v->SetViewXY(0, 0);
    v->SelectionBase = iesbBitmap;
    v->Select(20, 20, 60, 50);
    const int32_t l = CX(*v, 20), t = CY(*v, 20), r = CX(*v, 60), b = CY(*v, 50);
    // The grip size is read from the view, so the corner probes follow it if its value changes.
    const int32_t g = v->SelectionGripSize;
    struct Hit {
      int32_t x, y;
      TIEGrip want;
    };
    // A corner reaches a full grip size in both directions, and one pixel more misses. A side
    // reaches 2 client pixels from the edge, and 3 misses. The middle of the selection belongs to
    // no grip.
    const Hit hits[] = {
        {l, t, ieTopLeft},           {l - g, t + g, ieTopLeft},         {r + g, t - g, ieTopRight},
        {r, b, ieBottomRight},       {l + g, b + g, ieBottomLeft},      {l - 2, (t + b) / 2, ieLeftSide},
        {r + 2, (t + b) / 2, ieRightSide}, {(l + r) / 2, t - 2, ieTopSide}, {(l + r) / 2, b + 2, ieBottomSide},
        {l - 3, (t + b) / 2, ieNone}, {(l + r) / 2, b + 3, ieNone},     {(l + r) / 2, (t + b) / 2, ieNone},
        {l - g - 1, t - g - 1, ieNone},
    };
    for (const Hit& h : hits) EXPECT_EQ(v->SelectionGripAt(h.x, h.y, Qt::NoModifier), h.want) << h.x << "," << h.y;
    // The same corner point that hit above is refused while Shift is held, while a rectangle is
    // being drawn, and while the selection isn't sizeable. Each condition is undone before the
    // next, so that each is tested alone.
    EXPECT_EQ(v->SelectionGripAt(l, t, Qt::ShiftModifier), ieNone);
    v->SelectionDrag.RectSelecting = true;
    EXPECT_EQ(v->SelectionGripAt(l, t, Qt::NoModifier), ieNone);
    v->SelectionDrag = TIESelectionDrag{};
    v->SetSelectionOptions(v->SelectionOptions & ~iesoSizeable);
    EXPECT_EQ(v->SelectionGripAt(l, t, Qt::NoModifier), ieNone);
    v->SetSelectionOptions(v->SelectionOptions | iesoSizeable);
    // A polygon has no grips, even a four-point one.
    v->Deselect();
    // The first point is the same (20, 20) corner, so the miss below comes from the shape and not
    // from the position.
    for (TPoint p : {TPoint{20, 20}, TPoint{60, 20}, TPoint{60, 50}, TPoint{30, 50}}) v->AddSelectionPoint(p.X, p.Y);
    v->EndSelect();
    EXPECT_EQ(v->SelectionGripAt(l, t, Qt::NoModifier), ieNone);
  }
}

TEST(SelectionGrips, ResizeMirrorsAndEnds) {
  auto v = MakeView(200, 150);
  v->SelectionBase = iesbBitmap;
  v->Select(20, 20, 60, 50);
  // The right edge follows the pointer, one past it.
  EXPECT_EQ(v->ResizeSelectionByGrip(ieRightSide, CX(*v, 89), CY(*v, 33), false), ieRightSide);
  // The pointer is on column 89, which stays selected, so the exclusive right edge is 90.
  EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{20, 20, 90, 50}));
  // Top-left past the right edge: the top-right grip, one pixel of width.
  EXPECT_EQ(v->ResizeSelectionByGrip(ieTopLeft, CX(*v, 120), CY(*v, 30), false), ieTopRight);
  // The right edge stays at 90 and the left edge stops one pixel before it, at 89, though the
  // pointer is at 120. The returned grip is the one to pass to the next call.
  EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{89, 30, 90, 50}));
  // The drag goes on with the mirrored grip.
  EXPECT_EQ(v->ResizeSelectionByGrip(ieTopRight, CX(*v, 120), CY(*v, 30), false), ieTopRight);
  // The mirrored grip now moves the right edge to the pointer's column plus one, 121, while the
  // left stays at 89.
  EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{89, 30, 121, 50}));
  // Bottom past the top: the top side.
  EXPECT_EQ(v->ResizeSelectionByGrip(ieBottomSide, CX(*v, 100), CY(*v, 5), false), ieTopSide);
  // The top stays at 30 and the bottom is held one row below it, at 31, although the pointer is at
  // row 5.
  EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{89, 30, 121, 31}));

  // Keeping a steep aspect on a small image: no position fits, the loop ends
  // one pixel from the opposite edge.
  auto w = MakeView(100, 100);
  w->SelectionBase = iesbBitmap;
  w->Select(10, 60, 20, 70);
  // At ratio 50 a single column needs 50 rows, but only 40 lie between the top at 60 and the
  // bottom of the image.
  w->SetSelectionAspectRatio(50);
  EXPECT_EQ(w->ResizeSelectionByGrip(ieBottomRight, CX(*w, 40), CY(*w, 90), true), ieBottomRight);
  // The width ends at 1 and the height at the 40 available rows, so the ratio is not met. What
  // counts is that the loop terminates with a rectangle that isn't empty.
  EXPECT_EQ(w->SelectionPolygon().Bounds, (TRect{10, 60, 11, 100}));
  // A ratio that fits keeps it: width 2 x height.
  w->SetSelectionAspectRatio(0.5);
  // Keeping the aspect moves two edges, so a side grip comes back as a corner. Column 49 gives a
  // width of 40 and thus a height of 20; the pointer's row 0 plays no part.
  EXPECT_EQ(w->ResizeSelectionByGrip(ieRightSide, CX(*w, 49), CY(*w, 0), true), ieBottomRight);
  EXPECT_EQ(w->SelectionPolygon().Bounds, (TRect{10, 60, 50, 80}));
  // Column 99 asks for a width of 90 and a height of 45, but 40 rows are left. The height stops at
  // the border and the width is reduced to match.
  EXPECT_EQ(w->ResizeSelectionByGrip(ieBottomRight, CX(*w, 99), CY(*w, 0), true), ieBottomRight);
  const TRect r = w->SelectionPolygon().Bounds;
  EXPECT_EQ(r.Bottom, 100);
  // Whole pixels can miss the exact 2 to 1 by one.
  EXPECT_NEAR(r.Width(), 2 * r.Height(), 1);
}

// ---------------------------------------------------------------------------
// Moving

TEST(SelectionMove, StopsOrCutsAtTheBorder) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    auto v = MakeView(200, 150);
    v->SelectionBase = iesbBitmap;
    v->SetSelectionOptions(cut ? v->SelectionOptions | iesoCutBorders : v->SelectionOptions & ~iesoCutBorders);
    v->Select(10, 10, 50, 40);
    // The left edge is at 10, so a shift of -30 would carry it to -20. Stopping limits the shift
    // to -10 and keeps the width of 40; cutting applies it in full and drops the 20 columns beyond
    // the border.
    v->MoveSelection(-30, 5);
    if (!cut) {
      EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{0, 15, 40, 45}));
      EXPECT_EQ(MaskBox(*v), (TRect{0, 15, 39, 44}));
    } else {
      EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{0, 15, 20, 45}));
      EXPECT_EQ(MaskBox(*v), (TRect{0, 15, 19, 44}));
      EXPECT_EQ(MaskArea(*v->SelectionMask()), 20 * 30);
    }
    // During a drag a rectangle moves as an outline, its mask rebuilt at the end.
    v->SelectionDrag.MovingSel = 0;
    v->MoveSelection(0, 10);
    EXPECT_TRUE(v->SelectionDrag.RectMoving);
    // While the drag is on, the getter reads the outline, which has moved from 15 to 25.
    EXPECT_EQ(v->GetSelectionTop(), 25);
    // The drag state is dropped without rebuilding the mask, so the getter goes back to the mask,
    // still at 15. A real drag has to rebuild the mask as it ends.
    v->SelectionDrag = TIESelectionDrag{};
    EXPECT_EQ(v->GetSelectionTop(), 15);
  }
}

TEST(SelectionMove, PolygonMaskMovesWithItsPoints) {
  auto v = MakeView(200, 150);
  v->SelectionBase = iesbBitmap;
  for (TPoint p : {TPoint{30, 20}, TPoint{90, 40}, TPoint{40, 100}}) v->AddSelectionPoint(p.X, p.Y);
  v->EndSelect();
  v->MoveSelection(25, -12);
  const std::vector<TPoint> pts(v->GetSelectionPoints(), v->GetSelectionPoints() + v->GetSelectionPointCount());
  // Every point moves by (25, -12): (30, 20) becomes (55, 8).
  EXPECT_EQ(pts, (std::vector<TPoint>{{55, 8}, {115, 28}, {65, 88}}));
  TIEMask expect;
  // A reference mask filled straight from the moved points. The view's mask must match it pixel
  // for pixel, so moving gives the same result as drawing the polygon in its new place.
  ASSERT_TRUE(expect.AllocateBits(200, 150, 1));
  expect.FillPolygons(1, pts);
  EXPECT_TRUE(SameMaskPixels(*v->SelectionMask(), expect));
  // Without cutting the shift is limited to the border.
  v->MoveSelection(0, -20);
  // The topmost point is at row 8, so a shift of -20 is limited to -8.
  EXPECT_EQ(v->GetSelectionPoints()[0], (TPoint{55, 0}));
}

// ---------------------------------------------------------------------------
// Ellipses

TEST(SelectionEllipse, SmallRadiusGetsFiftyPoints) {
  auto v = MakeView(200, 150);
  // The first point is the centre and the second sets the radii, here 10 across and 3 down. That
  // gives the 40..60 by 47..53 box checked below.
  v->SetCircleSelection(CX(*v, 50), CY(*v, 50), CX(*v, 60), CY(*v, 53), Qt::NoModifier);
  EXPECT_EQ(v->GetSelectionPointCount(), 50);
  for (int32_t i = 0; i < v->GetSelectionPointCount(); ++i) {
    const TPoint p = v->GetSelectionPoints()[i];
    EXPECT_TRUE(p.X >= 40 && p.X <= 60 && p.Y >= 47 && p.Y <= 53) << p.X << "," << p.Y;
  }
  // Alt gives a circle; Shift adds a second ellipse after a separator.
  v->SelectionDrag.PointsAtDown = v->GetSelectionPointCount();
  // The pointer is 10 across and 20 down from the centre. Alt takes the larger distance for both
  // radii, so the circle reaches 160 on the right and 90 at the bottom.
  v->SetCircleSelection(CX(*v, 140), CY(*v, 70), CX(*v, 150), CY(*v, 90), Qt::ShiftModifier | Qt::AltModifier);
  const int32_t n = v->GetSelectionPointCount();
  // Fifty points and the separator make 51, so more than that means the second ellipse has points
  // of its own.
  ASSERT_GT(n, 51);
  EXPECT_TRUE(IEIsSelectionSeparator(v->GetSelectionPoints()[50]));
  // The bounds span both ellipses: left and top come from the first, right and bottom from the
  // second, whose top is only at 50.
  EXPECT_EQ(v->SelectionPolygon().Bounds, (TRect{40, 47, 160, 90}));
}

TEST(SelectionEllipse, AreaMatchesImageMagick) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const int32_t W = 200, H = 150;
  struct Case {
    int32_t cx, cy, rx, ry;
  };
  // ImageMagick's ellipse comes out about a third of a pixel wider in each
  // radius than the geometric one, which alone is 2 % at a radius of 20.
  for (const Case& c : {Case{100, 75, 25, 40}, Case{90, 70, 60, 25}, Case{100, 75, 70, 70}}) {
    SCOPED_TRACE(testing::Message() << c.rx << "x" << c.ry);
    auto v = MakeView(W, H);
    v->SetCircleSelection(CX(*v, c.cx), CY(*v, c.cy), CX(*v, c.cx + c.rx), CY(*v, c.cy + c.ry), Qt::NoModifier);
    v->EndSelect();
    const std::string out = dir.File("e.gray");
    // The output is raw 8-bit gray without a header, one byte per pixel, which is why the size
    // check below is exactly W x H.
    ASSERT_EQ(RunTool("convert -size " + std::to_string(W) + "x" + std::to_string(H) +
                      " xc:black -fill white -draw \"ellipse " + std::to_string(c.cx) + "," + std::to_string(c.cy) +
                      " " + std::to_string(c.rx) + "," + std::to_string(c.ry) + " 0,360\" -depth 8 gray:" +
                      ShellQuote(out)),
              0);
    const std::string px = ReadFileBytes(out);
    ASSERT_EQ(px.size(), size_t(W) * H);
    int64_t white = 0;
    // The cast is needed where char is signed: 255 would read as -1 and not count. Antialiased
    // edge pixels count as inside from 128 up.
    for (char ch : px) white += static_cast<uint8_t>(ch) > 127;
    const int64_t ours = MaskArea(*v->SelectionMask());
    EXPECT_NEAR(double(ours), double(white), 0.02 * double(white)) << ours << " vs " << white;
    // The geometric area has the tighter limit: for radii 25 and 40 it is about 3142 pixels, so
    // some 31 may differ.
    EXPECT_NEAR(double(ours), 3.14159265 * c.rx * c.ry, 0.01 * double(ours));
  }
}

// ---------------------------------------------------------------------------
// Magic wand

TEST(SelectionWand, ModesGiveTheRoutinesMasks) {
  LUMARIS_TESTIMAGE(file, "pillow/hopper.bmp");
  auto v = MakeView(10, 10);
  // Loading through the view's own I/O object replaces the 10 x 10 image, so the sizes are read
  // afterwards.
  v->GetIO()->LoadFromFile(file);
  ASSERT_EQ(v->IEBitmap()->Width(), 128);
  const int32_t W = v->IEBitmap()->Width(), H = v->IEBitmap()->Height();
  const TPoint a{30, 40}, b{100, 110};
  for (uint8_t mode : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(int(mode));
    v->Deselect();
    v->WandMode = mode;
    v->WandTolerance = 20;
    // One reference mask for both clicks of a mode: the second region is added to the first, as
    // Shift does in the view.
    TIEMask expect;
    ASSERT_TRUE(expect.AllocateBits(W, H, 1));
    // Runs the routine that belongs to the mode with the view's tolerance. Modes 1 and 2 write
    // into the mask directly; mode 0 returns a border, which has to be filled as a polygon.
    auto routine = [&](TPoint p) {
      if (mode == 1) MagicWandFill(*v->IEBitmap(), p.X, p.Y, 1, expect, 20, false);
      if (mode == 2) MagicWandGlobal(*v->IEBitmap(), p.X, p.Y, 1, expect, 20);
      if (mode == 0) {
        int32_t count = 0;
        const std::vector<TPoint> border = MagicWandBorder(*v->IEBitmap(), p.X, p.Y, false, 20, count);
        expect.FillPolygons(1, border.data(), count);
      }
    };
    routine(a);
    v->MagicWandAt(CX(*v, a.X), CY(*v, a.Y), Qt::NoModifier);
    ASSERT_TRUE(v->Selected());
    EXPECT_TRUE(SameMaskPixels(*v->SelectionMask(), expect));
    // Shift adds the second region.
    routine(b);
    v->MagicWandAt(CX(*v, b.X), CY(*v, b.Y), Qt::ShiftModifier);
    EXPECT_TRUE(SameMaskPixels(*v->SelectionMask(), expect));
    // A click outside the image changes nothing.
    const std::string before = Saved(*v);
    // Both clicks lie just beyond the left and right image edges. They carry no Shift, so a click
    // that was accepted would replace the selection and change the saved bytes.
    v->MagicWandAt(CX(*v, 0) - 3, CY(*v, 5), Qt::NoModifier);
    v->MagicWandAt(CX(*v, W) + 1, CY(*v, 5), Qt::NoModifier);
    EXPECT_EQ(Saved(*v), before);
  }
}

// ---------------------------------------------------------------------------
// The selection stream

TEST(SelectionStream, LayoutReadByStruct) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string files, want;
  for (int32_t bits : {1, 8}) {
    auto v = MakeView(10, 10);
    // Set before the image is allocated and updated, so that the mask made for the new size has
    // this depth. The assertion below confirms it before anything is selected.
    v->SelectionMaskBits = bits;
    ASSERT_TRUE(v->IEBitmap()->Allocate(37, 23, ie24RGB));
    v->Update();
    ASSERT_EQ(v->SelectionMask()->BitsPerPixel(), bits);
    v->SelectionBase = iesbBitmap;
    v->SelectionMaskValue = 255;
    v->Select(2, 3, 12, 9);
    v->Select(20, 10, 30, 20, 1);
    const std::string file = dir.File("sel" + std::to_string(bits) + ".bin");
    WriteFileBytes(file, Saved(*v));
    files += " " + ShellQuote(file);
    // A set pixel reads back as 1 from a 1-bit row, but as the mask value 255 from an 8-bit one.
    const std::string on = bits == 1 ? "1" : "255";
    // The line the script prints for one file: size, nine points with the separator at 4,
    // exclusive bounds 2 3 30 20, selected flag, inclusive box 2 3 29 19 and full flag. The last
    // five values probe pixels: (11, 8) and (29, 19) are the last ones inside each rectangle, and
    // (12, 8) and (30, 19) are just outside.
    want += "37 23 9 [4] 2 3 30 20 1 0 0 " + std::to_string(bits) + " 2 3 29 19 0 " + on + " " + on + " 0 " + on +
            " 0\n";
  }
  // An independent reader of the format: little-endian fields without padding, so the one-byte
  // flag puts the next integers at an odd offset. Mask rows are padded to 4 bytes and stored
  // bottom row first; a width of 37 takes 8 bytes at 1 bit and 40 at 8 bits.
  const std::string script = R"PY(
import struct, sys
for name in sys.argv[1:]:
    d = open(name, 'rb').read()
    w, h, n = struct.unpack_from('<iii', d, 0)
    pts = [struct.unpack_from('<ii', d, 12 + 8 * i) for i in range(n)]
    o = 12 + 8 * n
    l, t, r, b = struct.unpack_from('<iiii', d, o)
    sel = d[o + 16]
    lx, ly, bits = struct.unpack_from('<iii', d, o + 17)
    x1, y1, x2, y2 = struct.unpack_from('<iiii', d, o + 29)
    full = d[o + 45]
    rowlen = ((w * bits + 31) // 32) * 4
    rows = d[o + 46:]
    assert len(rows) == rowlen * h, (len(rows), rowlen * h)
    def px(x, y):
        row = rows[(h - 1 - y) * rowlen:]
        return (row[x // 8] >> (7 - x % 8)) & 1 if bits == 1 else row[x]
    seps = [i for i, p in enumerate(pts) if p == (1048575, 1048575)]
    print(w, h, n, seps, l, t, r, b, sel, lx, ly, bits, x1, y1, x2, y2, full,
          px(2, 3), px(11, 8), px(12, 8), px(29, 19), px(30, 19))
)PY";
  const std::string pyFile = dir.File("parse.py");
  WriteFileBytes(pyFile, script);
  std::string out;
  // Both files go to one run in loop order, so the output lines come in the order in which the
  // expected text was built.
  ASSERT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(pyFile) + files, &out), 0) << out;
  EXPECT_EQ(out, want);
}

TEST(SelectionStream, RoundTripAndPlacement) {
  auto v = MakeView(200, 150);
  v->SelectionBase = iesbBitmap;
  v->Select(150, 100, 190, 140);
  v->Select(10, 10, 30, 20, 1);
  const std::string first = Saved(*v);
  v->Deselect();
  ASSERT_TRUE(LoadBytes(*v, first, 0));
  // Saving again must give the same bytes, which also covers the separator and both rectangles'
  // mask pixels.
  EXPECT_EQ(Saved(*v), first);
  EXPECT_EQ(v->GetSelectionPointCount(), 9);

  // Placement 1 on a smaller image moves the box back inside; placement 0 cuts it.
  ASSERT_TRUE(v->IEBitmap()->Allocate(120, 90, ie24RGB));
  v->Update();
  v->Deselect();
  // A second view at the original size makes a record with one rectangle, whose box is easy to
  // follow when it is placed on the smaller image.
  auto single = MakeView(200, 150);
  single->SelectionBase = iesbBitmap;
  single->Select(150, 100, 190, 140);
  const std::string box = Saved(*single);
  ASSERT_TRUE(LoadBytes(*v, box, 1));
  // The mask takes the size of the current image, not the 200 x 150 of the record.
  EXPECT_EQ(v->SelectionMask()->Width(), 120);
  // The 40 x 40 box keeps its size and moves by 70 and 50: its exclusive edges 190 and 140 become
  // 120 and 90.
  EXPECT_EQ(MaskBox(*v), (TRect{80, 50, 119, 89}));
  // Unmoved, the box starts at column 150, beyond the 120 columns, so no pixel is left. The load
  // still succeeds; it just selects nothing.
  ASSERT_TRUE(LoadBytes(*v, box, 0));
  EXPECT_FALSE(v->Selected());
  // Outline points stay inside the image.
  for (int32_t i = 0; i < v->GetSelectionPointCount(); ++i) EXPECT_LE(v->GetSelectionPoints()[i].X, 120);
}

TEST(SelectionStream, LayerSwitchKeepsTheImageArea) {
  auto v = MakeView(200, 150);
  const int32_t top = v->LayersAdd();
  v->GetLayer(top)->PosX = -7;
  v->GetLayer(top)->PosY = 13;
  v->SetLayersCurrent(0);
  v->SelectionBase = iesbBitmap;
  v->Select(20, 30, 60, 70);
  const int64_t area = MaskArea(*v->SelectionMask());
  v->SetLayersCurrent(top);
  // The selection stays in place over the picture while its coordinates become those of the
  // shifted layer: x gains 7 and y loses 13, so (20, 30) becomes (27, 17).
  EXPECT_EQ(MaskBox(*v), (TRect{27, 17, 66, 56}));
  EXPECT_EQ(MaskArea(*v->SelectionMask()), area);
  v->SetLayersCurrent(0);
  EXPECT_EQ(MaskBox(*v), (TRect{20, 30, 59, 69}));
  EXPECT_EQ(MaskArea(*v->SelectionMask()), area);
  // Converting the mask on a layer switch must not leave an undo entry behind.
  EXPECT_EQ(v->SelectionUndoCount(), 0);
}

TEST(SelectionStream, UndoBringsTheSelectionBack) {
  auto v = MakeView(200, 150);
  v->SelectionBase = iesbBitmap;
  v->Select(20, 30, 60, 70);
  const std::string first = Saved(*v);
  // The undo state has to be saved before the selection changes, since it is the state that Undo
  // brings back.
  v->GetProc()->SaveUndo(ieuSelection);
  v->Select(100, 100, 150, 140);
  v->GetProc()->Undo();
  EXPECT_EQ(Saved(*v), first);
}

TEST(SelectionStream, DamagedRecordsLeaveTheSelection) {
  auto v = MakeView(40, 30);
  v->SelectionBase = iesbBitmap;
  v->Select(3, 4, 20, 25);
  v->Select(25, 2, 35, 8, 1);
  const std::string good = Saved(*v);
  // The target view holds a different selection of its own, so a load that fails halfway would
  // show up as a change in its saved bytes.
  auto other = MakeView(40, 30);
  other->SelectionBase = iesbBitmap;
  other->Select(1, 1, 9, 9);
  const std::string kept = Saved(*other);

  // Every prefix fails and changes nothing; the whole record loads.
  for (size_t len = 0; len < good.size(); ++len) {
    ASSERT_FALSE(LoadBytes(*other, good.substr(0, len), 0)) << len;
    ASSERT_EQ(Saved(*other), kept) << len;
  }
  ASSERT_TRUE(LoadBytes(*other, good, 0));
  EXPECT_EQ(Saved(*other), good);

  // Inconsistent fields. n = 9 here: the fields after the points start at 84.
  const size_t after = 12 + 8 * 9;
  // Returns a copy of the good record with one 32-bit field overwritten, lowest byte first. The
  // unsigned conversion makes the shifts well defined for negative values too.
  auto patched = [&](size_t at, int32_t value) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((uint32_t(value) >> (8 * i)) & 0xFF);
    return b;
  };
  auto patchedByte = [&](size_t at, uint8_t value) {
    std::string b = good;
    b[at] = static_cast<char>(value);
    return b;
  };
  struct Bad {
    const char* name;
    std::string bytes;
  };
  // Each row breaks one field and leaves the rest valid. The image has 40 columns, so an inclusive
  // right edge of 40 is one too far; the box ends at 34, so a left edge of 36 lies past it. A
  // count of 1 << 28 points would need 2^31 bytes, more than a signed 32-bit size can hold.
  const Bad bad[] = {
      {"negative width", patched(0, -40)},
      {"width over the rows", patched(0, 4000)},
      {"zero width", patched(0, 0)},
      {"beyond the pixel limit", patched(4, 0x7FFFFFFF)},
      {"point count beyond the bytes", patched(8, 1 << 28)},
      {"negative point count", patched(8, -1)},
      {"selected flag 2", patchedByte(after + 16, 2)},
      {"4 bits per pixel", patched(after + 25, 4)},
      {"box right past the width", patched(after + 37, 40)},
      {"box left after right", patched(after + 29, 36)},
      {"negative box top", patched(after + 33, -1)},
      {"full flag 7", patchedByte(after + 45, 7)},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(LoadBytes(*other, b.bytes, 0)) << b.name;
    // The good record was loaded just before the table, so that is the selection each failed load
    // must leave in place.
    EXPECT_EQ(Saved(*other), good) << b.name;
  }
}

// ---------------------------------------------------------------------------
// Getters and copies

TEST(SelectionGetters, RightAtRestAndDuringADrag) {
  auto v = MakeView(200, 150);
  v->SelectionBase = iesbBitmap;
  v->Select(20, 30, 60, 70);
  EXPECT_EQ(v->GetSelectionLeft(), 20);
  EXPECT_EQ(v->GetSelectionRight(), 59);
  EXPECT_EQ(v->GetSelectionBottom(), 69);
  v->SelectionDrag.RectSelecting = true;
  v->SetFixedOrRectSelection(CX(*v, 20), CY(*v, 30), CX(*v, 90), CY(*v, 80), Qt::NoModifier);
  // With a rectangle being drawn the getters follow the outline, still returning inclusive edges:
  // 90 and 80 give 89 and 79.
  EXPECT_EQ(v->GetSelectionRight(), 89);
  EXPECT_EQ(v->GetSelectionBottom(), 79);
  // The mask is emptied for the new rectangle until the drag ends.
  EXPECT_FALSE(v->Selected());
  // A copy during the drag takes the outline's rectangle.
  TIEBitmap part;
  v->CopySelectionToIEBitmap(&part, false);
  // The mask is empty at this point, so the size has to come from the outline: 90 - 20 = 70 wide
  // and 80 - 30 = 50 high.
  EXPECT_EQ(part.Width(), 70);
  EXPECT_EQ(part.Height(), 50);
  v->SelectionDrag = TIESelectionDrag{};
  // Clearing the drag state must not change the answer.
  EXPECT_EQ(v->GetSelectionRight(), 89);
}

TEST(SelectionGetters, CopySelectionToIEBitmap) {
  auto v = MakeView(10, 10);
  std::unique_ptr<TIEBitmap> photo = SyntheticPhoto(120, 90);
  v->IEBitmap()->Assign(static_cast<TIEBaseBitmap*>(photo.get()));
  v->Update();
  v->SetBackground(RGB(1, 2, 3));

  TIEBitmap whole;
  // Nothing is selected yet, so the copy takes the whole image.
  v->CopySelectionToIEBitmap(&whole, true);
  ASSERT_EQ(whole.Width(), 120);
  ASSERT_EQ(whole.Height(), 90);
  EXPECT_EQ(whole.GetPixelRGB(77, 55).r, photo->GetPixelRGB(77, 55).r);

  // A triangle: its box holds the selected pixels, the rest is background
  // (with fill) or transparent (without).
  v->SelectionBase = iesbBitmap;
  const std::vector<TPoint> tri{{10, 10}, {70, 10}, {10, 60}};
  for (TPoint p : tri) v->AddSelectionPoint(p.X, p.Y);
  v->EndSelect();
  TIEMask m;
  // A reference mask built without the view. It supplies both the expected box and the inside test
  // for each pixel.
  ASSERT_TRUE(m.AllocateBits(120, 90, 1));
  m.FillPolygons(1, tri);
  TIEBitmap filled, plain;
  v->CopySelectionToIEBitmap(&filled, true);
  v->CopySelectionToIEBitmap(&plain, false);
  // The reference box is inclusive, so its width is the difference plus one.
  ASSERT_EQ(filled.Width(), m.X2 - m.X1 + 1);
  ASSERT_EQ(filled.Height(), m.Y2 - m.Y1 + 1);
  ASSERT_EQ(plain.Width(), filled.Width());
  int mismatches = 0;
  for (int32_t y = 0; y < filled.Height(); ++y)
    for (int32_t x = 0; x < filled.Width(); ++x) {
      const bool in = m.GetPixel(x + m.X1, y + m.Y1) != 0;
      const TRGB src = photo->GetPixelRGB(x + m.X1, y + m.Y1);
      const TRGB f = filled.GetPixelRGB(x, y);
      // TRGB lists blue first, so {3, 2, 1} is the background RGB(1, 2, 3) set above.
      const TRGB want = in ? src : TRGB{3, 2, 1};
      mismatches += f.r != want.r || f.g != want.g || f.b != want.b;
      const TRGB p = plain.GetPixelRGB(x, y);
      // Without fill, colours are compared only inside the triangle; outside it the alpha is what
      // has to be right.
      if (in) mismatches += p.r != src.r || p.g != src.g || p.b != src.b;
      // Alpha must be nonzero exactly where the reference mask is set.
      mismatches += (plain.GetAlphaChannel()->GetScanline(y)[x] != 0) != in;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(SelectionZoom, ZoomSelectionCentresIt) {
  // Larger than the client also on a doubled screen: the scroll bars show
  // before and after the zoom.
  auto v = MakeView(800, 600, 300, 220);
  v->SelectionBase = iesbBitmap;
  v->Select(100, 100, 150, 140);
  v->ZoomSelection(true, false);
  EXPECT_FALSE(v->Selected());
  // The selection is 50 x 40, and the smaller of the two fitting zooms shows it whole. A 300 x 220
  // client would allow 600 % across and 550 % down, so 550 % is used.
  const double z = std::min(v->GetExtentX() * 100.0 / 50, v->GetExtentY() * 100.0 / 40);
  EXPECT_DOUBLE_EQ(v->Zoom(), z);
  // The selection's centre is near the client's centre.
  EXPECT_NEAR(v->XBmp2Scr(125), v->GetExtentX() / 2, z / 100 + 1);
  // (125, 120) is the middle of the selection. The tolerance is one bitmap pixel at this zoom plus
  // one client pixel, because the view position is rounded.
  EXPECT_NEAR(v->YBmp2Scr(120), v->GetExtentY() / 2, z / 100 + 1);
}

}  // namespace test_selection
