// The vector view's measurements and object undo: the hint's text in each
// unit, areas of outlines (against OpenCV's contourArea) and of 1-bit and
// 8-bit masks, lengths of outlines, the drag length, the hint box on a shown
// view, and object snapshots in the view's own list and in the processing
// component's undo.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLocale>
#include <QMouseEvent>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/iemask.h"
#include "platform/base/stream.h"
#include "processing/vizidadproc.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/ievect.h"
#include "views/ieselection.h"
#include "tests/views/shown_view.h"

namespace test_vectmeasure {
namespace {

// The C locale for the duration of a test (numbers with a point).
struct CLocale {
  QLocale saved;
  CLocale() { QLocale::setDefault(QLocale::c()); }
  ~CLocale() { QLocale::setDefault(saved); }
};

std::unique_ptr<TVizidAdVect> MeasureView(int w = 320, int h = 240, int iw = 200, int ih = 160, bool show = true) {
  return WhiteVectView(w, h, iw, ih, show);
}

// The outline as given (bitmap points, separators between polygons).
void SetOutline(TVizidAdVect& v, const std::vector<TPoint>& pts) {
  TIESelectionPolygon& p = v.SelectionPolygon();
  p.Clear();
  for (const TPoint& q : pts) {
    if (q.X == IESelectionSeparator) p.AddSeparator();
    else p.AddPoint(q.X, q.Y);
  }
}

const TPoint kSep{IESelectionSeparator, IESelectionSeparator};

int32_t AddBox(TVizidAdVect& v, int32_t l, int32_t t, int32_t r, int32_t b) {
  const int32_t h = v.AddNewObject();
  v.SetObjKind(h, iokBox);
  v.SetObjLeft(h, l);
  v.SetObjTop(h, t);
  v.SetObjWidth(h, r - l + 1);
  v.SetObjHeight(h, b - t + 1);
  return h;
}

// The objects of a snapshot, read into a fresh view.
int32_t SnapshotObjects(TMemoryStream* s) {
  if (!s) return -1;
  auto other = std::make_unique<TVizidAdVect>();
  s->Seek(0, soBeginning);
  if (!other->LoadObjectsFromStream(*s)) return -1;
  return other->ObjectCount();
}

std::string StreamBytes(TMemoryStream* s) {
  if (!s) return {};
  return std::string(reinterpret_cast<const char*>(s->Memory()), static_cast<size_t>(s->Size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Units and the hint's text

TEST(VectMeasure, HintTextFollowsUnitResolutionAndScale) {
  CLocale c;
  auto v = MeasureView();
  std::vector<std::string> presented;
  v->OnPresentMeasure = [&](TObject*, std::string& text, double, TIEVValType t) {
    presented.push_back(text);
    EXPECT_EQ(t, ievtLENGTH);
  };
  // A 300-pixel drag at 300 dpi in centimetres; then 864 pixels at 72 dpi in feet.
  v->SetDpi(300, 300);
  v->SetMUnit(ieuCENTIMETERS);
  v->BeginDragLength(0, 0);
  v->DrawMeasureHint(300, 0);
  EXPECT_EQ(v->MeasureHintText(), "2.54 cm");
  v->SetDpi(72, 72);
  v->SetMUnit(ieuFEET);
  v->DrawMeasureHint(0, 864);
  EXPECT_EQ(v->MeasureHintText(), "1.00 feet");
  // The setters show the new value at once.
  v->SetFloatDigits(3);
  EXPECT_EQ(v->MeasureHintText(), "1.000 feet");
  v->SetMeasureScale(2.0);
  EXPECT_EQ(v->MeasureHintText(), "2.000 feet");
  v->SetDpiY(144);
  EXPECT_EQ(v->MeasureHintText(), "1.000 feet");
  v->SetMUnit(ieuINCHES);
  EXPECT_EQ(v->MeasureHintText(), "12.000 inches");
  EXPECT_EQ(presented.back(), "12.000 inches");
  // The user's decimal separator.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  v->SetFloatDigits(2);
  EXPECT_EQ(v->MeasureHintText(), "12,00 inches");
}

TEST(VectMeasure, UnitChangesOnlyTheNextRuler) {
  auto v = MeasureView(320, 240, 200, 160, false);
  v->SetObjKind(-1, iokRuler);
  const int32_t first = v->AddNewObject();
  v->SetMUnit(ieuCENTIMETERS);
  const int32_t second = v->AddNewObject();
  EXPECT_EQ(v->GetObj(first)->RulerUnit, ieuPIXELS);
  EXPECT_EQ(v->GetObj(second)->RulerUnit, ieuCENTIMETERS);
  EXPECT_EQ(v->GetObj(-1)->RulerUnit, ieuCENTIMETERS);
}

// ---------------------------------------------------------------------------
// Area

TEST(VectMeasure, RectangleAreaInTheHint) {
  CLocale c;
  auto v = MeasureView();
  v->SelectionBase = iesbBitmap;
  v->Select(10, 10, 20, 30);
  ASSERT_GT(v->GetSelectionPointCount(), 2);
  v->ShowMeasureHint(iemmArea);
  EXPECT_EQ(v->MeasureHintText(), "200.00 pixels\xC2\xB2");
  double shown = -1;
  std::string hinted;
  v->OnMeasureHint = [&](TObject*, std::string& text, double value) {
    hinted = text;
    shown = value;
    text = "area " + text;
  };
  v->OnPresentMeasure = [&](TObject*, std::string& text, double, TIEVValType t) {
    EXPECT_EQ(t, ievtAREA);
    text += "!";
  };
  // Both handlers may rewrite the text; the second sees the first's text.
  v->SetDpi(100, 100);
  v->SetMUnit(ieuINCHES);
  EXPECT_EQ(hinted, "0.02 inches\xC2\xB2");
  EXPECT_DOUBLE_EQ(shown, 0.02);
  EXPECT_EQ(v->MeasureHintText(), "area 0.02 inches\xC2\xB2!");
}

TEST(VectMeasure, OutlineAreasMatchOpenCV) {
  if (RunTool("/usr/bin/python3 -c 'import cv2' 2>/dev/null") != 0) LUMARIS_MISSING() << "python3-opencv missing";
  auto v = MeasureView(320, 240, 200, 160, false);
  // Star-shaped polygons (angles in order around a centre): simple, of many
  // sizes, some clockwise, some not.
  std::mt19937 rng(1234);
  std::vector<std::vector<TPoint>> polys;
  for (int k = 0; k < 40; ++k) {
    const int n = 3 + static_cast<int>(rng() % 40);
    const double cx = 5000 + rng() % 1000, cy = 5000 + rng() % 1000;
    std::vector<double> angles(static_cast<size_t>(n));
    for (double& a : angles) a = (rng() % 100000) * 2 * M_PI / 100000;
    std::sort(angles.begin(), angles.end());
    if (k % 2) std::reverse(angles.begin(), angles.end());
    std::vector<TPoint> pts;
    for (double a : angles) {
      const double r = 10 + rng() % 4000;
      pts.push_back({static_cast<int32_t>(std::lround(cx + r * std::cos(a))),
                     static_cast<int32_t>(std::lround(cy + r * std::sin(a)))});
    }
    polys.push_back(pts);
  }
  TempDir d("vectmeasure");
  std::ostringstream script;
  script << "import numpy as np, cv2\npolys = [\n";
  for (const auto& p : polys) {
    script << "[";
    for (const TPoint& q : p) script << "[" << q.X << "," << q.Y << "],";
    script << "],\n";
  }
  script << "]\nfor p in polys:\n  print(repr(float(abs(cv2.contourArea(np.array(p, dtype=np.int32).reshape(-1, 1, 2))))))\n";
  WriteFileBytes(d.File("areas.py"), script.str());
  std::istringstream out(CaptureOutput("/usr/bin/python3 " + ShellQuote(d.File("areas.py"))));
  for (size_t k = 0; k < polys.size(); ++k) {
    double expected = -1;
    ASSERT_TRUE(out >> expected) << k;
    SetOutline(*v, polys[k]);
    EXPECT_NEAR(v->MeasureArea(), expected, expected * 1e-9) << k;
  }
}

TEST(VectMeasure, SubPolygonAreasAddWhateverTheirDirection) {
  auto v = MeasureView(320, 240, 200, 160, false);
  // 10 x 20 clockwise, then 5 x 4 counter-clockwise.
  SetOutline(*v, {{0, 0}, {10, 0}, {10, 20}, {0, 20}, kSep, {50, 50}, {50, 54}, {55, 54}, {55, 50}});
  EXPECT_DOUBLE_EQ(v->MeasureArea(), 220.0);
  // In millimetres at 254 dpi: a pixel is a tenth of a millimetre each way.
  v->SetDpi(254, 254);
  v->SetMUnit(ieuMILLIMETERS);
  EXPECT_NEAR(v->MeasureArea(), 2.2, 1e-12);
}

TEST(VectMeasure, MaskAreasCountTheBoxPixels) {
  auto v = MeasureView(320, 240, 200, 160, false);
  v->SetDpi(50, 25);
  v->SetMUnit(ieuINCHES);
  const double fxfy = (1.0 / 50) * (1.0 / 25);
  std::mt19937 rng(99);
  TIEMask* mask = v->SelectionMask();
  ASSERT_NE(mask, nullptr);
  // Boxes that start and end inside bytes, span whole 64-bit words, a single
  // byte, whole rows (one block) and one pixel.
  struct Box {
    int32_t x1, y1, x2, y2;
  };
  const Box boxes[] = {{0, 0, 149, 99}, {3, 7, 141, 60}, {9, 2, 13, 90}, {64, 0, 127, 0},
                       {17, 17, 17, 17}, {0, 40, 149, 41}, {70, 5, 149, 99}};
  for (int bits : {1, 8}) {
    for (const Box& b : boxes) {
      ASSERT_TRUE(mask->AllocateBits(150, 100, bits));
      double expected = 0;
      for (int32_t y = 0; y < 100; ++y)
        for (int32_t x = 0; x < 150; ++x) {
          const uint8_t value = rng() % 3 == 0 ? static_cast<uint8_t>(bits == 1 ? 1 : 1 + rng() % 255) : 0;
          if (!value) continue;
          mask->SetPixel(x, y, value);
          // Pixels outside the box are not counted.
          if (x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2) expected += bits == 1 ? 1 : value / 255.0;
        }
      mask->X1 = b.x1;
      mask->Y1 = b.y1;
      mask->X2 = b.x2;
      mask->Y2 = b.y2;
      SetOutline(*v, {});
      EXPECT_NEAR(v->MeasureArea(), expected * fxfy, 1e-9 * expected * fxfy + 1e-15)
          << bits << " bits, box " << b.x1 << "," << b.y1 << "-" << b.x2 << "," << b.y2;
    }
  }
  // An empty mask and an outline of two points measure nothing.
  mask->Empty();
  SetOutline(*v, {{0, 0}, {10, 10}});
  EXPECT_EQ(v->MeasureArea(), 0.0);
}

// ---------------------------------------------------------------------------
// Length

TEST(VectMeasure, OutlineLengthClosesEachPolygon) {
  auto v = MeasureView(320, 240, 200, 160, false);
  // A 3-4-5 triangle and a 10 x 20 rectangle.
  SetOutline(*v, {{0, 0}, {3, 0}, {3, 4}, kSep, {50, 50}, {60, 50}, {60, 70}, {50, 70}});
  EXPECT_DOUBLE_EQ(v->MeasureLength(), 12.0 + 60.0);
  // Horizontal pixels count twice as much as vertical ones.
  v->SetDpi(50, 100);
  v->SetMUnit(ieuINCHES);
  EXPECT_NEAR(v->MeasureLength(), (3 * 0.02 + std::hypot(0.06, 0.04) + 0.04) + (2 * 0.2 + 2 * 0.2), 1e-12);
}

TEST(VectMeasure, LengthOfAPolygonBeingDrawnReachesThePointer) {
  CLocale c;
  auto v = MeasureView();
  v->SetMouseInteract(miSelectPolygon);
  // Two clicks of a polygon selection at 100 %: the outline is open.
  const int32_t x0 = v->XBmp2Scr(10), y0 = v->YBmp2Scr(10);
  ClickViewport(*v, QPoint(x0, y0));
  ClickViewport(*v, QPoint(x0 + 30, y0));
  ASSERT_TRUE(v->SelectionDrag.PolySelecting);
  v->ShowMeasureHint(iemmLength, x0 + 30, y0 + 40);
  EXPECT_DOUBLE_EQ(v->LastMeasure(), 30.0 + 40.0);
  EXPECT_EQ(v->MeasureHintText(), "70.00 pixels");
  v->DrawMeasureHint(x0 + 30, y0);
  EXPECT_EQ(v->MeasureHintText(), "30.00 pixels");
  // A third point, then finished: the outline closes (30, 40, 50).
  ClickViewport(*v, QPoint(x0 + 30, y0 + 40));
  v->FinishPolygonSelection(false, false);
  ASSERT_FALSE(v->SelectionDrag.PolySelecting);
  v->DrawMeasureHint(x0 + 200, y0 + 100);
  EXPECT_EQ(v->MeasureHintText(), "120.00 pixels");
  // An outline of nothing shows the last value.
  v->Deselect();
  v->DrawMeasureHint(x0, y0);
  EXPECT_EQ(v->MeasureHintText(), "120.00 pixels");
}

// ---------------------------------------------------------------------------
// Drag length

TEST(VectMeasure, DragLengthReadsTheDistanceBothWays) {
  auto v = MeasureView();
  std::vector<double> ends;
  v->OnDragLenEnd = [&](TObject*, double value) { ends.push_back(value); };
  struct Case {
    double zoom;
    int32_t dx, dy;
    double expected;
  };
  const Case cases[] = {{100, 10, 0, 10}, {100, -10, 0, 10}, {100, 0, -10, 10}, {100, 6, -8, 10},
                        {200, -20, 0, 10}, {50, 0, 5, 10}};
  for (const Case& k : cases) {
    v->SetZoom(k.zoom);
    EXPECT_NEAR(v->DragLength(100, 100, 100 + k.dx, 100 + k.dy), k.expected, 1e-12) << k.zoom << " " << k.dx;
    v->BeginDragLength(100, 100);
    v->DrawMeasureHint(100 + k.dx, 100 + k.dy);
    v->EndDragLength();
    EXPECT_FALSE(v->MeasureHintShown());
    ASSERT_FALSE(ends.empty());
    EXPECT_NEAR(ends.back(), k.expected, 1e-12);
  }
  // A still click after a drag reads 0, not the drag's length.
  v->BeginDragLength(40, 40);
  v->EndDragLength();
  EXPECT_EQ(ends.back(), 0.0);
}

// ---------------------------------------------------------------------------
// The hint on a shown view

TEST(VectMeasure, HintBoxStaysInsideAndLeavesNothingBehind) {
  CLocale c;
  auto v = MeasureView(320, 240, 300, 220);
  v->SelectionBase = iesbBitmap;
  v->Select(10, 10, 60, 40);
  v->SelectionOptions &= ~iesoAnimated;
  QApplication::processEvents();
  const QImage before = GrabViewport(*v);
  v->ShowMeasureHint(iemmArea);
  QApplication::processEvents();
  const TRect centre = v->MeasureHintRect();
  ASSERT_GT(centre.Right, centre.Left);
  EXPECT_EQ(centre.Left, 160);
  EXPECT_EQ(centre.Top, 120);
  QImage shot = GrabViewport(*v);
  // The box is in the widget's units, a grab counts device pixels.
  const double dpr = shot.devicePixelRatio();
  auto pixel = [dpr](const QImage& img, int x, int y) {
    return img.pixel(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
  };
  // The box's brush shows inside it.
  EXPECT_EQ(pixel(shot, centre.Left + 8, centre.Bottom - 3), qRgb(255, 255, 96));
  // Far past the bottom right corner the box stays inside the view.
  v->DrawMeasureHint(5000, 5000);
  const TRect corner = v->MeasureHintRect();
  EXPECT_GE(corner.Left, 0);
  EXPECT_GE(corner.Top, 0);
  EXPECT_LE(corner.Right, 320 - 1);
  EXPECT_LE(corner.Bottom, 240 - 1);
  QApplication::processEvents();
  shot = GrabViewport(*v);
  // The box's old place shows the view again, and the picture equals a
  // fresh view's with the hint put there at once.
  for (int y = centre.Top; y < centre.Bottom; ++y)
    for (int x = centre.Left; x < centre.Right; ++x)
      ASSERT_EQ(pixel(shot, x, y), pixel(before, x, y)) << x << "," << y;
  auto fresh = MeasureView(320, 240, 300, 220);
  fresh->SelectionBase = iesbBitmap;
  fresh->Select(10, 10, 60, 40);
  fresh->SelectionOptions &= ~iesoAnimated;
  fresh->ShowMeasureHint(iemmArea, 5000, 5000);
  QApplication::processEvents();
  EXPECT_EQ(GrabViewport(*fresh), shot);
  // Taken off, the paint draws it again at its place (a move that stopped
  // early leaves it there); hidden, the view shows what it showed before.
  v->RemoveMeasureHint();
  QApplication::processEvents();
  EXPECT_EQ(GrabViewport(*v), shot);
  v->DrawMeasureHint(-1000000, -1000000);
  EXPECT_EQ(v->MeasureHintRect().Left, corner.Left);
  v->HideMeasureHint();
  EXPECT_EQ(v->MeasureHintRect().Right, 0);
  QApplication::processEvents();
  EXPECT_EQ(GrabViewport(*v), before);
}

// ---------------------------------------------------------------------------
// Object undo

TEST(VectObjUndo, SeparatedListKeepsTheNewestWithinTheLimit) {
  auto v = MeasureView(320, 240, 200, 160, false);
  std::vector<TIEUndoSource> saved;
  v->SetOnSaveUndo([&](TObject* sender, TIEUndoSource s) {
    EXPECT_EQ(sender, v.get());
    saved.push_back(s);
  });
  v->ObjUndoLimit = 2;
  for (int i = 0; i < 3; ++i) {
    AddBox(*v, 10 * i, 0, 10 * i + 5, 5);
    v->SaveObjUndo();
  }
  ASSERT_EQ(v->ObjUndoCount(), 2);
  EXPECT_EQ(SnapshotObjects(v->ObjUndoSnapshot(0)), 2);
  EXPECT_EQ(SnapshotObjects(v->ObjUndoSnapshot(1)), 3);
  EXPECT_EQ(v->ObjUndoSnapshot(2), nullptr);
  EXPECT_EQ(saved, (std::vector<TIEUndoSource>{ieuObject, ieuObject, ieuObject}));
  // A limit of 0 saves nothing and fires nothing.
  v->ObjUndoLimit = 0;
  v->SaveObjUndo();
  EXPECT_EQ(v->ObjUndoCount(), 2);
  EXPECT_EQ(saved.size(), 3u);
  // Removing objects saves a snapshot first when automatic undo is on.
  v->ObjUndoLimit = 2;
  v->ObjAutoUndo = true;
  v->RemoveAllObjects();
  EXPECT_EQ(SnapshotObjects(v->ObjUndoSnapshot(1)), 3);
  EXPECT_EQ(v->ObjectCount(), 0);
  v->ClearObjUndo();
  EXPECT_EQ(v->ObjUndoCount(), 0);
}

TEST(VectObjUndo, DroppingAnUnusedSnapshotLeavesTheListAsItWas) {
  auto v = MeasureView(320, 240, 200, 160, false);
  v->ObjAutoUndo = true;
  for (int32_t limit : {1, 3}) {
    v->ClearObjUndo();
    v->ObjUndoLimit = limit;
    std::vector<std::string> was;
    for (int i = 0; i < limit; ++i) {
      AddBox(*v, i, i, i + 9, i + 9);
      v->SaveObjUndo();
      was.push_back(StreamBytes(v->ObjUndoSnapshot(i)));
    }
    AddBox(*v, 50, 50, 60, 60);
    // An action that changes nothing: its snapshot goes, the ones it pushed
    // out come back.
    v->AutoSaveObjUndo();
    EXPECT_EQ(v->ObjUndoCount(), limit);
    EXPECT_NE(StreamBytes(v->ObjUndoSnapshot(limit - 1)), was.back());
    v->DropLastObjUndo();
    ASSERT_EQ(v->ObjUndoCount(), limit);
    for (int i = 0; i < limit; ++i) EXPECT_EQ(StreamBytes(v->ObjUndoSnapshot(i)), was[static_cast<size_t>(i)]) << limit;
    // A second drop has nothing of its own to take.
    v->DropLastObjUndo();
    EXPECT_EQ(v->ObjUndoCount(), limit);
  }
  // Without automatic undo nothing is saved.
  v->ObjAutoUndo = false;
  v->AutoSaveObjUndo();
  EXPECT_EQ(v->ObjUndoCount(), 3);
}

TEST(VectObjUndo, SharedModeUsesTheProcessingUndo) {
  auto v = MeasureView(320, 240, 200, 160, false);
  std::vector<TIEUndoSource> saved;
  v->SetOnSaveUndo([&](TObject*, TIEUndoSource s) { saved.push_back(s); });
  v->ObjAutoUndo = true;
  v->ObjUndoMode = ieumShared;
  TVizidAdProc* proc = v->GetProc();
  proc->SetUndoLimit(5);
  AddBox(*v, 10, 10, 20, 20);
  // A change: the entry before it, then the change.
  v->AutoSaveObjUndo();
  ASSERT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(proc->GetUndoSource(0), ieuObject);
  EXPECT_EQ(saved, std::vector<TIEUndoSource>{ieuObject});
  AddBox(*v, 30, 30, 40, 40);
  EXPECT_EQ(v->ObjUndoCount(), 0);
  proc->Undo(true);
  EXPECT_EQ(v->ObjectCount(), 1);
  proc->Redo();
  EXPECT_EQ(v->ObjectCount(), 2);
  // An action that changed nothing removes its own entry only.
  const int32_t before = proc->UndoCount();
  v->AutoSaveObjUndo();
  EXPECT_EQ(proc->UndoCount(), before + 1);
  v->DropLastObjUndo();
  EXPECT_EQ(proc->UndoCount(), before);
  // At the limit, with a redo step: both come back after the drop.
  proc->ClearAllUndo();
  proc->SetUndoLimit(2);
  proc->SaveUndo(ieuImage);
  AddBox(*v, 50, 50, 60, 60);
  proc->SaveUndo(ieuObject);
  proc->Undo(true);
  proc->SetUndoLimit(1);
  ASSERT_EQ(proc->UndoCount(), 1);
  ASSERT_EQ(proc->RedoCount(), 1);
  v->AutoSaveObjUndo();
  EXPECT_EQ(proc->RedoCount(), 0);
  v->DropLastObjUndo();
  ASSERT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(proc->GetUndoSource(0), ieuImage);
  ASSERT_EQ(proc->RedoCount(), 1);
  proc->Redo();
  EXPECT_EQ(v->ObjectCount(), 3);
  // A push the component refuses takes nothing away on the drop.
  proc->SetUndoLimit(5);
  proc->SaveUndo(ieuObject);
  const int32_t held = proc->UndoCount();
  proc->SetUndoLimit(0);
  v->AutoSaveObjUndo();
  v->DropLastObjUndo();
  EXPECT_EQ(proc->UndoCount(), held);
  // Nor does a drop after another entry came on top.
  proc->SetUndoLimit(10);
  v->AutoSaveObjUndo();
  proc->SaveUndo(ieuImage);
  const int32_t withImage = proc->UndoCount();
  v->DropLastObjUndo();
  EXPECT_EQ(proc->UndoCount(), withImage);
}

// Undo snapshots keep every character of the texts (an object file keeps
// what Windows-1252 holds, and stays as it was): the view's own list and the
// processing component's entries, a plain text, a memo with a format a
// character, and an object's name.
TEST(VectObjUndo, SnapshotsKeepTheWholeText) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xCE\xA9 \xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x98\x80";
  auto v = MeasureView(320, 240, 200, 160, false);
  const int32_t box = AddBox(*v, 10, 10, 60, 30);
  v->SetObjKind(box, iokText);
  v->SetObjText(box, text);
  v->GetObj(box)->Name = text;
  const int32_t memo = AddBox(*v, 10, 40, 60, 80);
  v->SetObjKind(memo, iokMemo);
  v->SetObjText(memo, text + "\nsecond line");
  // The view's own list.
  v->ObjUndoLimit = 2;
  v->SaveObjUndo();
  auto other = std::make_unique<TVizidAdVect>();
  ASSERT_TRUE(other->LoadObjectsSnapshot(*v->ObjUndoSnapshot(0)));
  ASSERT_EQ(other->ObjectCount(), 2);
  EXPECT_EQ(other->GetObjText(other->GetObjFromIndex(0)), text);
  EXPECT_EQ(other->GetObj(other->GetObjFromIndex(0))->Name, text);
  EXPECT_EQ(other->GetObjText(other->GetObjFromIndex(1)), text + "\nsecond line");
  // The processing component's entries.
  TVizidAdProc* proc = v->GetProc();
  proc->SetUndoLimit(3);
  proc->SaveUndo(ieuObject);
  v->SetObjText(box, "changed");
  v->SetObjText(memo, "changed");
  proc->Undo(true);
  EXPECT_EQ(v->GetObjText(v->GetObjFromIndex(0)), text);
  EXPECT_EQ(v->GetObjText(v->GetObjFromIndex(1)), text + "\nsecond line");
  proc->Redo();
  EXPECT_EQ(v->GetObjText(v->GetObjFromIndex(0)), "changed");
  // The file form stays Windows-1252: what it cannot hold becomes "?".
  TMemoryStream file;
  v->SetObjText(box, text);
  v->SaveObjectsToStream(file);
  file.Seek(0, soBeginning);
  auto read = std::make_unique<TVizidAdVect>();
  ASSERT_TRUE(read->LoadObjectsFromStream(file));
  EXPECT_EQ(read->GetObjText(read->GetObjFromIndex(0)), "Gr\xC3\xBC\xC3\x9F" "e ? ??? \xE2\x82\xAC ?");
}

// Font names, memo format fonts and layer names come back exactly through
// the undo of the objects and the undo of layers and objects (also of a view
// without objects), and the undo of a name that was changed comes back too;
// only the file forms keep what Windows-1252 holds.
TEST(VectObjUndo, SnapshotsKeepFontAndLayerNames) {
  const std::string names[] = {
      "Noto Sans CJK JP", "Ω", "日本", "Grüße € 😀", "Пример шрифта",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto v = MeasureView(320, 240, 200, 160, false);
    const int32_t text = AddBox(*v, 10, 10, 60, 30);
    v->SetObjKind(text, iokText);
    v->SetObjText(text, name);
    v->SetObjFontName(text, name);
    const int32_t memo = AddBox(*v, 10, 40, 60, 80);
    v->SetObjKind(memo, iokMemo);
    v->SetObjText(memo, "memo");
    TIETextFormat format;
    format.FontName = name;
    v->GetObj(memo)->MemoFormats.Append(format);
    v->LayersAdd();
    v->GetLayer(1)->Name = name;
    auto memoFont = [&] {
      const TIEVObject* o = v->GetObj(v->GetObjFromIndex(1));
      return o->MemoFormats.Empty() ? std::string("(none)") : o->MemoFormats.Items().back().FontName;
    };
    auto state = [&] {
      return std::vector<std::string>{v->GetObjText(v->GetObjFromIndex(0)), v->GetObjFontName(v->GetObjFromIndex(0)),
                                      memoFont(), v->LayersCount() > 1 ? v->GetLayer(1)->Name : "(no layer)"};
    };
    const std::vector<std::string> kept = state();
    ASSERT_EQ(kept, (std::vector<std::string>{name, name, name, name}));
    TVizidAdProc* proc = v->GetProc();
    proc->SetUndoLimit(4);
    for (const TIEUndoSource source : {ieuObject, ieuObjectsAndLayers}) {
      SCOPED_TRACE(source);
      proc->SaveUndo(source);
      v->SetObjText(v->GetObjFromIndex(0), "changed");
      v->SetObjFontName(v->GetObjFromIndex(0), "Arial");
      TIETextFormats& formats = v->GetObj(v->GetObjFromIndex(1))->MemoFormats;
      formats[formats.Count() - 1].FontName = "Arial";
      if (source == ieuObjectsAndLayers) v->GetLayer(1)->Name = "changed";
      const std::vector<std::string> changed = state();
      proc->Undo(true);
      EXPECT_EQ(state(), kept);
      proc->Redo();
      EXPECT_EQ(state(), changed);
      proc->Undo(false);
      EXPECT_EQ(state(), kept);
    }
    // A plain view's layers and objects undo is its layers.
    TVizidAdView view;
    view.IEBitmap()->Allocate(50, 40, ie24RGB);
    view.Update();
    view.LayersAdd();
    view.GetLayer(1)->Name = name;
    TVizidAdProc* plainProc = view.GetProc();
    plainProc->SetUndoLimit(2);
    plainProc->SaveUndo(ieuObjectsAndLayers);
    view.GetLayer(1)->Name = "changed";
    plainProc->Undo(true);
    ASSERT_EQ(view.LayersCount(), 2);
    EXPECT_EQ(view.GetLayer(1)->Name, name);

    // The object file keeps the font name in Windows-1252.
    TMemoryStream file;
    v->SaveObjectsToStream(file);
    file.Seek(0, soBeginning);
    auto read = std::make_unique<TVizidAdVect>();
    ASSERT_TRUE(read->LoadObjectsFromStream(file));
    EXPECT_EQ(read->GetObjFontName(read->GetObjFromIndex(0)), IECp1252ToUtf8(IEUtf8ToCp1252(name)));
  }
}

// One Assign copies the image and the objects, also through the plain
// view's Assign; a plain view as the source leaves no objects.
TEST(VectAssign, CopiesImageAndObjects) {
  auto source = MeasureView(320, 240, 50, 40, false);
  source->IEBitmap()->Fill(0x123456);
  auto rgb = [](TVizidAdView& view) {
    const TRGB p = view.IEBitmap()->GetPixelAsRGB(10, 10);
    return std::vector<int>{p.r, p.g, p.b};
  };
  AddBox(*source, 5, 5, 20, 20);
  AddBox(*source, 25, 5, 40, 20);
  for (bool throughBase : {false, true}) {
    SCOPED_TRACE(throughBase);
    TVizidAdVect copy;
    if (throughBase)
      static_cast<TVizidAdView&>(copy).Assign(source.get());
    else
      copy.Assign(source.get());
    EXPECT_EQ(copy.ObjectCount(), 2);
    ASSERT_EQ(copy.IEBitmap()->Width(), 50);
    ASSERT_EQ(copy.IEBitmap()->Height(), 40);
    EXPECT_EQ(rgb(copy), rgb(*source));
    TVizidAdView plain;
    plain.IEBitmap()->Assign(source->IEBitmap());
    plain.IEBitmap()->Fill(0x654321);
    copy.Assign(&plain);
    EXPECT_EQ(copy.ObjectCount(), 0);
    EXPECT_EQ(rgb(copy), rgb(plain));
  }
}

}  // namespace test_vectmeasure

// ---------------------------------------------------------------------------
// Through the mouse (real events on a shown view)

namespace test_vectmeasure {
namespace {

void MoveTo(TVizidAdVect& v, QPoint p, bool held) {
  SendMouse(v, QEvent::MouseMove, p, Qt::NoButton, held ? Qt::LeftButton : Qt::NoButton);
}
void DragTo(TVizidAdVect& v, QPoint from, QPoint to) {
  SendMouse(v, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  for (int k = 1; k <= 4; ++k) MoveTo(v, from + (to - from) * k / 4, true);
  SendMouse(v, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

}  // namespace

TEST(VectMeasureMouse, DragLengthOfRealDrags) {
  CLocale c;
  auto v = MeasureView();
  std::vector<double> ends;
  v->OnDragLenEnd = [&](TObject*, double value) { ends.push_back(value); };
  v->SetObjMouseInteract(oiDragLength);
  EXPECT_FALSE(v->MeasureHintShown());
  DragTo(*v, {100, 100}, {110, 100});
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_DOUBLE_EQ(ends.back(), 10.0);
  DragTo(*v, {100, 100}, {90, 100});
  EXPECT_DOUBLE_EQ(ends.back(), 10.0);
  EXPECT_FALSE(v->MeasureHintShown());
  // A still click after a drag reads 0.
  ClickViewport(*v, {100, 100});
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends.back(), 0.0);
  // While the button is held the hint follows the pointer with the distance.
  SendMouse(*v, QEvent::MouseButtonPress, {100, 60}, Qt::LeftButton, Qt::LeftButton);
  MoveTo(*v, {100, 90}, true);
  EXPECT_TRUE(v->MeasureHintShown());
  EXPECT_EQ(v->MeasureHintText(), "30.00 pixels");
  // The hint sits at the pointer in the widget's units.
  EXPECT_EQ(v->MeasureHintRect().Left, WidgetPoint(*v, {100, 90}).x());
  EXPECT_EQ(v->MeasureHintRect().Top, WidgetPoint(*v, {100, 90}).y());
  SendMouse(*v, QEvent::MouseButtonRelease, {100, 90}, Qt::LeftButton, Qt::NoButton);
  EXPECT_DOUBLE_EQ(ends.back(), 30.0);
  // Nothing of the box is left on the view.
  QApplication::processEvents();
  auto fresh = MeasureView();
  EXPECT_EQ(GrabViewport(*v), GrabViewport(*fresh));
}

TEST(VectMeasureMouse, MeasuringHintFollowsThePointer) {
  CLocale c;
  auto v = MeasureView();
  v->SelectionBase = iesbBitmap;
  v->Select(10, 10, 20, 30);
  v->SelectionOptions &= ~iesoAnimated;
  v->SetObjMouseInteract(oiMeasureArea);
  EXPECT_TRUE(v->MeasureHintShown());
  EXPECT_EQ(v->MeasureHintRect().Left, 160);
  EXPECT_EQ(v->MeasureHintText(), "200.00 pixels\xC2\xB2");
  MoveTo(*v, {40, 50}, false);
  EXPECT_EQ(v->MeasureHintRect().Left, WidgetPoint(*v, {40, 50}).x());
  EXPECT_EQ(v->MeasureHintRect().Top, WidgetPoint(*v, {40, 50}).y());
  QApplication::processEvents();
  const QImage moved = GrabViewport(*v);
  auto fresh = MeasureView();
  fresh->SelectionBase = iesbBitmap;
  fresh->Select(10, 10, 20, 30);
  fresh->SelectionOptions &= ~iesoAnimated;
  fresh->ShowMeasureHint(iemmArea, 40, 50);
  QApplication::processEvents();
  EXPECT_EQ(GrabViewport(*fresh), moved);
  // Another mode hides it.
  v->SetObjMouseInteract(oiSelectObjects);
  EXPECT_FALSE(v->MeasureHintShown());
  v->SetObjMouseInteract(oiMeasureLength);
  EXPECT_EQ(v->MeasureHintText(), "60.00 pixels");
}

TEST(VectObjUndoMouse, ClicksThatChangeNothingLeaveTheSnapshots) {
  for (TIEVUndoMode mode : {ieumSeparated, ieumShared}) {
    auto v = MeasureView();
    v->ObjAutoUndo = true;
    v->ObjUndoMode = mode;
    TVizidAdProc* proc = v->GetProc();
    proc->SetUndoLimit(5);
    v->SetObjWidth(-1, 40);
    v->SetObjHeight(-1, 40);
    v->SetObjBrushStyle(-1, bsSolid);
    // A new box: a change, its snapshot stays.
    v->SetObjMouseInteract(oiDrawBox);
    const QPoint at(v->XBmp2Scr(30), v->YBmp2Scr(30));
    ClickViewport(*v, at);
    ASSERT_EQ(v->ObjectCount(), 1);
    const int32_t box = v->GetObjFromIndex(0);
    auto count = [&] { return mode == ieumSeparated ? v->ObjUndoCount() : proc->UndoCount(); };
    EXPECT_EQ(count(), 1) << mode;
    const std::string kept = StreamBytes(v->ObjUndoSnapshot(0));
    // A click on nothing in select mode changes no object.
    v->SetObjMouseInteract(oiSelectObjects);
    ClickViewport(*v, QPoint(v->XBmp2Scr(150), v->YBmp2Scr(120)));
    EXPECT_EQ(count(), 1) << mode;
    EXPECT_EQ(StreamBytes(v->ObjUndoSnapshot(0)), kept);
    if (mode == ieumShared) {
      EXPECT_EQ(proc->GetUndoSource(0), ieuObject);
    }
    // Moving the box (from inside, away from its grips) is a change.
    DragTo(*v, QPoint(v->XBmp2Scr(42), v->YBmp2Scr(58)), QPoint(v->XBmp2Scr(72), v->YBmp2Scr(68)));
    EXPECT_EQ(v->GetObjLeft(box), 60) << mode;
    if (mode == ieumShared) {
      ASSERT_EQ(proc->UndoCount(), 2);
      proc->Undo(true);
      EXPECT_EQ(v->GetObjLeft(v->GetObjFromIndex(0)), 30);
      proc->Redo();
      EXPECT_EQ(v->GetObjLeft(v->GetObjFromIndex(0)), 60);
    } else {
      // One snapshot (the limit), taken before the move.
      ASSERT_EQ(v->ObjUndoCount(), 1);
      auto other = std::make_unique<TVizidAdVect>();
      ASSERT_TRUE(other->LoadObjectsFromStream(*v->ObjUndoSnapshot(0)));
      EXPECT_EQ(other->GetObjLeft(other->GetObjFromIndex(0)), 30);
    }
  }
}

}  // namespace test_vectmeasure
