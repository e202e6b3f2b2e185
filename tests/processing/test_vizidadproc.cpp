// The processing component: attachment, the operation frame (format check,
// selection, refresh), undo and redo, captions and limits, colour reduction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/iemask.h"
#include "platform/base/stream.h"
#include "platform/base/system.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/image.h"
#include "core/ieconversions.h"
#include "processing/vizidadproc.h"
#include "tests/common/headless_view.h"
#include "tests/common/testutil.h"
#include "tests/processing/rows_snapshot.h"


namespace test_vizidadproc {

namespace {

// ---- Images ----

// A w x h ie24RGB image whose every byte depends on its position and seed.
std::unique_ptr<TIEBitmap> Pattern(int32_t w, int32_t h, int seed = 0, TIEPixelFormat f = ie24RGB) {
  auto b = std::make_unique<TIEBitmap>(w, h, f);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int64_t i = 0; i < b->RowLen(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 13 + seed * 31);
  }
  if (f == ie8p)
    for (int i = 0; i < 256; ++i) b->SetPaletteColor(i, static_cast<uint32_t>(i * 0x010203));
  return b;
}

// ---- Test operations through the frame ----

struct OpArea {
  int32_t x1 = -1, y1 = -1, x2 = -1, y2 = -1;
  int32_t workWidth = 0, workHeight = 0;
  bool ran = false;
};

// Applies fn to every byte of the area's pixels (3 per pixel, ie24RGB).
template <typename Fn>
OpArea ByteOp(TVizidAdProc& p, const std::string& caption, Fn fn, TIEPixelFormatSet accepted = IEFormats24) {
  OpArea a;
  TIEBitmap* work = nullptr;
  TIEMask* mask = nullptr;
  if (!p.BeginOperation(accepted, a.x1, a.y1, a.x2, a.y2, caption, work, mask)) return a;
  a.ran = true;
  a.workWidth = work->Width();
  a.workHeight = work->Height();
  const int bpp = work->BitCount() / 8;
  for (int32_t y = a.y1; y < a.y2; ++y) {
    uint8_t* row = work->GetScanline(y);
    for (int64_t i = int64_t{a.x1} * bpp; i < int64_t{a.x2} * bpp; ++i) row[i] = fn(row[i]);
    if (p.OnProgress) p.OnProgress(&p, (y + 1) * 100 / a.y2);
  }
  p.EndOperation(work, mask);
  p.DoFinishWork();
  return a;
}

OpArea Invert(TVizidAdProc& p, const std::string& caption = "Invert") {
  return ByteOp(p, caption, [](uint8_t v) { return static_cast<uint8_t>(255 - v); });
}
OpArea Add50(TVizidAdProc& p) {
  return ByteOp(p, "Add", [](uint8_t v) { return static_cast<uint8_t>(v + 50); });
}

// ---- Views for the tests ----

// A fake layer: a bitmap, an identifier and a position; records as the
// layer services write them.
struct FakeLayer {
  TIEBitmap Bitmap;
  TIELayerId Id{};
  int32_t PosX = 0;
  // Forged records for the walk's bounds: 0 writes length 0, 1 a length past the end.
  int Forge = -1;
};
TIELayer* AsLayer(FakeLayer* l) { return reinterpret_cast<TIELayer*>(l); }
FakeLayer* AsFake(TIELayer* l) { return reinterpret_cast<FakeLayer*>(l); }

TIELayerServices FakeLayerServices() {
  TIELayerServices s;
  s.Bitmap = [](TIELayer* l) { return &AsFake(l)->Bitmap; };
  s.Identifier = [](TIELayer* l) { return AsFake(l)->Id; };
  s.SaveToStream = [](TIELayer* l, TStream& st, bool withBitmap) {
    FakeLayer* f = AsFake(l);
    const int64_t start = st.Position();
    int32_t length = 0;
    st.Write(&length, 4);
    st.Write(f->Id.data(), 16);
    st.Write(&f->PosX, 4);
    const uint8_t has = withBitmap ? 1 : 0;
    st.Write(&has, 1);
    if (withBitmap) f->Bitmap.SaveRawToStream(&st);
    const int64_t end = st.Position();
    length = f->Forge == 0 ? 0 : f->Forge == 1 ? static_cast<int32_t>(end - start + 1000) : static_cast<int32_t>(end - start);
    st.Seek(start, soBeginning);
    st.Write(&length, 4);
    st.Seek(end, soBeginning);
  };
  s.LoadFromStream = [](TIELayer* l, TStream& st) {
    FakeLayer* f = AsFake(l);
    int32_t length = 0;
    st.Read(&length, 4);
    st.Read(f->Id.data(), 16);
    st.Read(&f->PosX, 4);
    uint8_t has = 0;
    st.Read(&has, 1);
    if (has) f->Bitmap.LoadRawFromStream(&st);
  };
  return s;
}

// Installs the fake layer services for one test.
struct LayerServicesScope {
  LayerServicesScope() : old(IESetLayerServices(FakeLayerServices())) {}
  ~LayerServicesScope() { IESetLayerServices(old); }
  TIELayerServices old;
};

// An editing view with a selection and layers: layer 0 is the view's image
// (kept in the layer's bitmap), the current layer's bitmap is the view's image.
class TTestView : public THeadlessView {
public:
  TTestView() {
    AddLayer();
    fMask.AllocateBits(1, 1, 8);
  }
  ~TTestView() override { NotifyDestroying(); }

  FakeLayer* AddLayer() {
    auto l = std::make_unique<FakeLayer>();
    l->Id.fill(static_cast<uint8_t>(++fNextId));
    fLayers.push_back(std::move(l));
    return fLayers.back().get();
  }
  void DeleteLayer(int32_t i) {
    fLayers.erase(fLayers.begin() + i);
    if (fCurrent >= LayersCount()) fCurrent = LayersCount() - 1;
    CallBitmapChangeEvents();
  }
  FakeLayer* Layer(int32_t i) { return fLayers[static_cast<size_t>(i)].get(); }

  TIEBitmap* GetViewIEBitmap() override { return &fLayers[static_cast<size_t>(fCurrent)]->Bitmap; }
  int32_t LayersCount() override { return static_cast<int32_t>(fLayers.size()); }
  TIELayer* GetLayer(int32_t i) override {
    return i >= 0 && i < LayersCount() ? AsLayer(fLayers[static_cast<size_t>(i)].get()) : nullptr;
  }
  int32_t LayersCurrent() override { return fCurrent; }
  void SetLayersCurrent(int32_t i) override {
    fCurrent = i;
    CallBitmapChangeEvents();
  }

  // Selection: a mask when the tests give one; the stream is the selected flag
  // and a number.
  TIEMask* SelectionMask() override { return &fMask; }
  TIEMask fMask;
  bool Selected() override { return SelectedFlag; }
  void SaveSelectionToStream(TStream& s) override { s.Write(&SelectionValue, 4); }
  bool LoadSelectionFromStream(TStream& s, int32_t mode) override {
    LastLoadMode = mode;
    return s.Read(&SelectionValue, 4) == 4;
  }
  bool LayersSaveToStream(TStream& s, int32_t code) override {
    LastLayersCode = code;
    if (LayersSaveFails) return false;
    return s.Write(&LayersValue, 4) == 4;
  }
  bool LayersLoadFromStream(TStream& s) override { return s.Read(&LayersValue, 4) == 4; }

  bool SelectedFlag = false;
  int32_t SelectionValue = 0;
  int32_t LastLoadMode = -1;
  int32_t LayersValue = 0;
  bool LayersSaveFails = false;
  int32_t LastLayersCode = 0;

private:
  std::vector<std::unique_ptr<FakeLayer>> fLayers;
  int32_t fCurrent = 0;
  int fNextId = 0;
};

// A vector view: objects and layers-with-objects streams.
class TTestVectView : public TTestView, public TIEAbstractVectView {
public:
  bool LoadObjectsFromFile(const std::string&) override { return false; }
  bool LoadObjectsFromStream(TStream& s) override { return s.Read(&ObjectsValue, 4) == 4; }
  void SaveObjectsToStream(TStream& s) override { s.Write(&ObjectsValue, 4); }
  bool LoadLayersAndObjectsFromFile(const std::string&) override { return false; }
  bool LoadLayersAndObjectsFromStream(TStream& s) override { return s.Read(&AllValue, 4) == 4; }
  void SaveLayersAndObjectsToStream(TStream& s, int32_t code) override {
    LastAllCode = code;
    s.Write(&AllValue, 4);
  }
  TRect GetObjectsExtent() override { return {}; }
  void MergeObjectsIntoBackground() override {}
  int32_t ObjectsValue = 0;
  int32_t AllValue = 0;
  int32_t LastAllCode = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Captions

TEST(VizidAdProc, CaptionFormatting) {
  EXPECT_EQ(IEFormatCaption("Rotate %f", 90.0), "Rotate 90.00");
  EXPECT_EQ(IEFormatCaption("WhiteBalance_coef %f, %f, %f", 1.0, 0.5, 1.25), "WhiteBalance_coef 1.00, 0.50, 1.25");
  EXPECT_EQ(IEFormatCaption("Fill (%d, %d, %d)", 1, 2, 3), "Fill (1, 2, 3)");
  EXPECT_EQ(IEFormatCaption("100%% %d", 5), "100% 5");
}

// ---------------------------------------------------------------------------
// Undo and redo sequences

namespace {

enum Click { kOp, kOp2, kUndo, kRedo, kReplace };

struct Sequence {
  const char* name;
  std::vector<Click> clicks;
  // Expected image after each click, for limits 0, 1 and 3: A the original,
  // B = op(A), C = op2(A), D = op2(B), R the replaced image.
  std::string expect0, expect1, expect3;
};

const std::vector<Sequence>& Sequences() {
  static const std::vector<Sequence> s = {
      {"op Undo Undo Redo", {kOp, kUndo, kUndo, kRedo}, "BBBB", "BAAB", "BAAB"},
      {"op Undo op2 Redo", {kOp, kUndo, kOp2, kRedo}, "BBDD", "BACC", "BACC"},
      {"Redo first", {kRedo, kOp, kUndo, kRedo}, "ABBB", "ABAB", "ABAB"},
      {"op Undo Redo Undo", {kOp, kUndo, kRedo, kUndo}, "BBBB", "BABA", "BABA"},
      {"op inverse Undo Undo", {kOp, kOp, kUndo, kUndo}, "BAAA", "BABB", "BABA"},
      {"op replaced Undo Redo", {kOp, kReplace, kUndo, kRedo}, "BRRR", "BRAR", "BRAR"},
      {"op op2 Undo Undo Redo Redo", {kOp, kOp2, kUndo, kUndo, kRedo, kRedo}, "BDDDDD", "BDBBDD", "BDBABD"},
  };
  return s;
}

// Runs every sequence at every limit on the processor that attach() sets up
// around a fresh image, checking the image after each click.
template <typename Attach>
void RunSequences(Attach attach) {
  // The named states.
  std::map<char, std::string> states;
  {
    auto probe = Pattern(9, 7, 1);
    auto proc = TVizidAdProc::CreateFromIEBitmap(probe.get());
    states['A'] = RowsSnapshot(probe.get());
    Invert(*proc);
    states['B'] = RowsSnapshot(probe.get());
    Add50(*proc);
    states['D'] = RowsSnapshot(probe.get());
    auto c = Pattern(9, 7, 1);
    proc->SetAttachedTIEBitmap(c.get());
    Add50(*proc);
    states['C'] = RowsSnapshot(c.get());
    states['R'] = RowsSnapshot(Pattern(5, 4, 9).get());
  }
  for (const Sequence& seq : Sequences())
    for (int limit : {0, 1, 3}) {
      const std::string& expect = limit == 0 ? seq.expect0 : limit == 1 ? seq.expect1 : seq.expect3;
      std::unique_ptr<TVizidAdProc> proc = attach();
      proc->AutoUndo = true;
      proc->SetUndoLimit(limit);
      for (size_t i = 0; i < seq.clicks.size(); ++i) {
        switch (seq.clicks[i]) {
          case kOp: Invert(*proc); break;
          case kOp2: Add50(*proc); break;
          case kUndo: proc->Undo(true); break;
          case kRedo: proc->Redo(); break;
          case kReplace:
            // As crop does: the image changes without an undo entry.
            proc->IEBitmap()->Assign(Pattern(5, 4, 9).get());
            proc->UpdateAttached();
            break;
        }
        EXPECT_EQ(RowsSnapshot(proc->IEBitmap()), states[expect[i]])
            << seq.name << ", limit " << limit << ", after click " << i + 1 << " expected " << expect[i];
        EXPECT_LE(proc->UndoCount(), limit);
        EXPECT_LE(proc->RedoCount(), limit);
      }
    }
}

}  // namespace

TEST(VizidAdProc, UndoRedoSequencesOnCallersBitmap) {
  std::vector<std::unique_ptr<TIEBitmap>> images;
  RunSequences([&] {
    images.push_back(Pattern(9, 7, 1));
    return TVizidAdProc::CreateFromIEBitmap(images.back().get());
  });
}

TEST(VizidAdProc, UndoRedoSequencesOnView) {
  // The fake view's layers go with the fake layer services.
  LayerServicesScope services;
  std::vector<std::unique_ptr<TTestView>> views;
  RunSequences([&] {
    views.push_back(std::make_unique<TTestView>());
    auto img = Pattern(9, 7, 1);
    views.back()->GetViewIEBitmap()->Assign(img.get());
    auto proc = std::make_unique<TVizidAdProc>();
    proc->SetAttachedVizidAd(views.back().get());
    return proc;
  });
}

TEST(VizidAdProc, UndoAtAndRedoAtWalkSeveralSteps) {
  auto img = Pattern(6, 5, 2);
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  proc->AutoUndo = true;
  proc->SetUndoLimit(3);
  const std::string a = RowsSnapshot(img.get());
  Invert(*proc, "one");
  const std::string b = RowsSnapshot(img.get());
  Add50(*proc);
  const std::string d = RowsSnapshot(img.get());
  ASSERT_EQ(proc->UndoCount(), 2);
  proc->UndoAt(2, true);  // out of range: nothing
  EXPECT_EQ(RowsSnapshot(img.get()), d);
  EXPECT_EQ(proc->UndoCount(), 2);
  proc->UndoAt(1, true);  // two undos
  EXPECT_EQ(RowsSnapshot(img.get()), a);
  EXPECT_EQ(proc->UndoCount(), 0);
  EXPECT_EQ(proc->RedoCount(), 2);
  EXPECT_EQ(proc->RedoCaption(0), "one");
  proc->RedoAt(0);
  EXPECT_EQ(RowsSnapshot(img.get()), b);
  proc->RedoAt(0);
  EXPECT_EQ(RowsSnapshot(img.get()), d);
  EXPECT_EQ(proc->UndoCount(), 2);
  EXPECT_EQ(proc->RedoCount(), 0);
  EXPECT_EQ(proc->UndoCaption(1), "one");
  // Without saving redo the undone state is not kept.
  proc->Undo(false);
  EXPECT_EQ(RowsSnapshot(img.get()), b);
  EXPECT_EQ(proc->RedoCount(), 0);
}

TEST(VizidAdProc, UndoRestoresTheFormatTheImageHad) {
  // An 8-bit indexed image is converted for an operation that takes 24 or 48
  // bits; the undo entry holds it before the conversion.
  auto img = Pattern(8, 6, 3, ie8p);
  const std::string before = RowsSnapshot(img.get());
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  proc->AutoUndo = true;
  int saves = 0;
  proc->OnSaveUndo = [&](TObject*, TIEUndoSource) { ++saves; };
  ByteOp(*proc, "GammaCorrect", [](uint8_t v) { return v; }, IEFormats24And48);
  EXPECT_EQ(img->PixelFormat(), ie24RGB);
  ASSERT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(proc->UndoCaption(0), "GammaCorrect");
  proc->Undo(true);
  EXPECT_EQ(RowsSnapshot(img.get()), before);
}

// ---------------------------------------------------------------------------
// Format check

TEST(VizidAdProc, CheckPixelFormatTable) {
  const TIEPixelFormatSet cmyk = IEFormatBit(ieCMYK);
  // Expected format for each accepted set with conversion on; nothing but the
  // accepted formats pass with conversion off.
  for (int f = 0; f < IEPixelFormatCount; ++f) {
    const auto format = static_cast<TIEPixelFormat>(f);
    const TIEPixelFormat with288 = format == ie16g || format == ieRGB48 || format == ieNull ? ieRGB48 : ie24RGB;
    const struct {
      TIEPixelFormatSet set;
      TIEPixelFormat expected;
    } cases[] = {{0, format}, {IEFormats24, ie24RGB}, {IEFormats24And48, with288}, {cmyk, ieCMYK}};
    for (const auto& c : cases)
      for (bool convert : {true, false}) {
        TIEBitmap b;
        if (format != ieNull) b.Allocate(4, 3, format);
        auto proc = TVizidAdProc::CreateFromIEBitmap(&b);
        proc->AutoConvertFormat = convert;
        const bool accepted = c.set == 0 || (c.set & IEFormatBit(format));
        const bool ok = proc->CheckPixelFormat(c.set);
        if (convert) {
          EXPECT_TRUE(ok) << "format " << f << " set " << c.set;
          EXPECT_EQ(b.PixelFormat(), c.expected) << "format " << f << " set " << c.set;
        } else {
          EXPECT_EQ(ok, accepted) << "format " << f << " set " << c.set;
          EXPECT_EQ(b.PixelFormat(), format);
        }
      }
  }
}

TEST(VizidAdProc, RefusedOperationPushesAndFiresNothing) {
  auto img = Pattern(8, 6, 4, ie8g);
  const std::string before = RowsSnapshot(img.get());
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  proc->AutoUndo = true;
  proc->AutoConvertFormat = false;
  proc->SetUndoLimit(3);
  Invert(*proc, "first");  // refused: ie8g is not accepted
  int saves = 0, progress = 0, finishes = 0;
  proc->OnSaveUndo = [&](TObject*, TIEUndoSource) { ++saves; };
  proc->OnProgress = [&](TObject*, int) { ++progress; };
  proc->OnFinishWork = [&](TObject*) { ++finishes; };
  OpArea a = Invert(*proc);
  EXPECT_FALSE(a.ran);
  EXPECT_EQ(proc->UndoCount(), 0);
  EXPECT_EQ(saves + progress + finishes, 0);
  EXPECT_EQ(RowsSnapshot(img.get()), before);
  // A refused operation keeps a redo step too.
  proc->AutoConvertFormat = true;
  Invert(*proc);
  proc->Undo(true);
  ASSERT_EQ(proc->RedoCount(), 1);
  proc->AutoConvertFormat = false;
  Invert(*proc);
  EXPECT_EQ(proc->RedoCount(), 1);
}

// ---------------------------------------------------------------------------
// Captions, limits and stack access

TEST(VizidAdProc, CaptionsAndLimits) {
  auto img = Pattern(6, 5, 5);
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  proc->AutoUndo = true;
  int saves = 0;
  proc->OnSaveUndo = [&](TObject* s, TIEUndoSource src) {
    EXPECT_EQ(s, proc.get());
    EXPECT_EQ(src, ieuImage);
    ++saves;
  };

  // Limit 0: the operation runs, nothing is saved or fired.
  proc->SetUndoLimit(0);
  const std::string a = RowsSnapshot(img.get());
  Invert(*proc, IEFormatCaption("Rotate %f", 90.0));
  EXPECT_NE(RowsSnapshot(img.get()), a);
  EXPECT_EQ(proc->UndoCount(), 0);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(proc->UndoCaption(0), "");

  // Limit 1 with three operations: only the last one's entry.
  proc->SetUndoLimit(1);
  Invert(*proc, "one");
  Invert(*proc, "two");
  Invert(*proc, IEFormatCaption("Rotate %f", 90.0));
  EXPECT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(saves, 3);
  EXPECT_EQ(proc->UndoCaption(0), "Rotate 90.00");
  EXPECT_EQ(proc->UndoCaption(1), "");
  EXPECT_EQ(proc->UndoCaption(-1), "");
  EXPECT_EQ(proc->RedoCaption(0), "");

  // A raised limit keeps entries; a lowered one trims at the next push.
  proc->SetUndoLimit(3);
  Invert(*proc, "four");
  Invert(*proc, "five");
  EXPECT_EQ(proc->UndoCount(), 3);
  proc->SetUndoLimit(1);
  EXPECT_EQ(proc->UndoCount(), 3);
  Invert(*proc, "six");
  EXPECT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(proc->UndoCaption(0), "six");

  // Stack access at the edges.
  proc->SetUndoLimit(3);
  proc->ClearAllUndo();
  Invert(*proc, "a");
  Invert(*proc, "b");
  Invert(*proc, "c");
  EXPECT_EQ(proc->GetUndoSource(0), ieuImage);
  EXPECT_EQ(proc->GetUndoSource(2), ieuImage);
  EXPECT_EQ(proc->GetUndoSource(3), ieuUnknown);
  EXPECT_EQ(proc->GetUndoSource(-1), ieuUnknown);
  proc->ClearUndoAt(3);
  proc->ClearUndoAt(-1);
  EXPECT_EQ(proc->UndoCount(), 3);
  proc->ClearUndoAt(1);  // "b"
  EXPECT_EQ(proc->UndoCount(), 2);
  EXPECT_EQ(proc->UndoCaption(0), "c");
  EXPECT_EQ(proc->UndoCaption(1), "a");
  proc->ClearUndoAt(0);
  EXPECT_EQ(proc->UndoCaption(0), "a");
  proc->ClearOneUndo();
  proc->ClearOneUndo();
  EXPECT_FALSE(proc->CanUndo());
}

TEST(VizidAdProc, OnePixelImageSavesNothing) {
  auto img = Pattern(1, 5, 6);
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  int saves = 0;
  proc->OnSaveUndo = [&](TObject*, TIEUndoSource) { ++saves; };
  proc->SaveUndoCaptioned("x", ieuImage);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(proc->UndoCount(), 0);
  proc->SaveUndo(ieuImage);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(proc->UndoCount(), 0);
}

TEST(VizidAdProc, UndoCopiesComeBackWhole) {
  // Pixels, palette and alpha plane come back, in memory and file storage,
  // whether the image kept its size and format or not.
  for (bool inFile : {false, true})
    for (TIEPixelFormat f : {ie8p, ie24RGB, ie16g, ie1g})
      for (bool withAlpha : {false, true}) {
        IEFileThresholdOverride = inFile ? 0 : -1;
        auto img = Pattern(21, 13, 7, f);
        IEFileThresholdOverride = -1;
        ASSERT_EQ(img->Location(), inFile ? ieFile : ieMemory);
        if (withAlpha)
          for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 21; ++x) img->GetAlphaChannel()->SetPixelByte(x, y, static_cast<uint8_t>(x * y));
        auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
        EXPECT_EQ(proc->UndoLocation(), ieFile);
        proc->SaveUndo(ieuImage);
        ASSERT_EQ(proc->UndoCount(), 1);
        const std::string before = RowsSnapshot(img.get());
        const std::string alphaBefore = withAlpha ? RowsSnapshot(img->GetAlphaChannel()) : "";
        for (int step = 0; step < 2; ++step) {
          // Step 0 changes pixels, palette and alpha in place; step 1 also the size.
          img->Fill(1.0);
          if (f == ie8p) img->SetPaletteColor(1, 0xABCDEF);
          if (withAlpha) {
            img->RemoveAlphaChannel(false);
          } else {
            img->GetAlphaChannel()->Fill(3.0);
          }
          if (step == 1) img->Allocate(5, 4, f);
          proc->Undo(true);
          EXPECT_EQ(RowsSnapshot(img.get()), before) << inFile << " " << int(f) << " " << withAlpha << " " << step;
          ASSERT_EQ(img->HasAlphaChannel(), withAlpha);
          if (withAlpha) {
            EXPECT_EQ(RowsSnapshot(img->GetAlphaChannel()), alphaBefore);
          }
          proc->Redo();
          proc->Undo(true);
          EXPECT_EQ(RowsSnapshot(img.get()), before);
          proc->SaveUndo(ieuImage);
        }
      }
}

TEST(VizidAdProc, AnEntryThatTookTheImageOverTradesPlacesWithIt) {
  // An image replaced whole gives its pixels to the undo entry; Undo and Redo
  // then hand the same pixel blocks back and forth (no copy, no file), with
  // the alpha plane, in memory and in a platform bitmap.
  for (TIELocation location : {ieMemory, ieTBitmap})
    for (bool withAlpha : {false, true}) {
      TIEBitmap img;
      img.SetLocation(location);
      img.Assign(Pattern(21, 13, 3).get());
      if (withAlpha) img.GetAlphaChannel()->Fill(77.0);
      auto proc = TVizidAdProc::CreateFromIEBitmap(&img);
      const std::string before = RowsSnapshot(&img);
      const uint8_t* block = img.GetScanline(0);
      proc->SaveUndoTakingImage();
      ASSERT_EQ(proc->UndoCount(), 1);
      EXPECT_TRUE(img.IsEmpty()) << location;
      // The new image, another size, as a command's result.
      TIEBitmap result;
      result.SetLocation(location);
      result.Assign(Pattern(9, 30, 5).get());
      const std::string after = RowsSnapshot(&result);
      const uint8_t* resultBlock = result.GetScanline(0);
      result.MoveImageTo(&img);
      for (int round = 0; round < 2; ++round) {
        proc->Undo(true);
        EXPECT_EQ(RowsSnapshot(&img), before) << location << withAlpha;
        EXPECT_EQ(img.GetScanline(0), block) << "Undo copied the image " << location;
        ASSERT_EQ(img.HasAlphaChannel(), withAlpha);
        if (withAlpha) {
          EXPECT_EQ(img.GetAlphaChannel()->GetPixelByte(20, 12), 77);
        }
        EXPECT_EQ(img.Location(), location);
        ASSERT_TRUE(proc->CanRedo());
        proc->Redo();
        EXPECT_EQ(RowsSnapshot(&img), after);
        EXPECT_EQ(img.GetScanline(0), resultBlock) << "Redo copied the image " << location;
        EXPECT_FALSE(img.HasAlphaChannel());
        EXPECT_EQ(proc->UndoCount(), 1);
        EXPECT_FALSE(proc->CanRedo());
      }
    }
}

// A view left blank (an image too small for an entry) still undoes to the
// image before it, whether the entry took that image over or holds a copy;
// the blank leaves no redo step.
TEST(VizidAdProc, UndoFromABlankImageGoesBack) {
  for (TIELocation location : {ieMemory, ieTBitmap})
    for (bool taken : {true, false}) {
      SCOPED_TRACE(std::to_string(location) + (taken ? " taken" : " copied"));
      TIEBitmap img;
      img.SetLocation(location);
      img.Assign(Pattern(21, 13, 3).get());
      auto proc = TVizidAdProc::CreateFromIEBitmap(&img);
      const std::string before = RowsSnapshot(&img);
      if (taken)
        proc->SaveUndoTakingImage();
      else
        proc->SaveUndo(ieuImage);
      ASSERT_EQ(proc->UndoCount(), 1);
      img.Allocate(1, 1, ie24RGB);
      proc->Undo(true);
      EXPECT_EQ(RowsSnapshot(&img), before);
      EXPECT_EQ(proc->UndoCount(), 0);
      EXPECT_FALSE(proc->CanRedo());
    }
}

// While alive, no image copy of a megabyte or more can be had: no temporary
// file (the folder is missing), no memory block, no segments.
class NoStorageForCopies {
public:
  explicit NoStorageForCopies(const std::string& missingFolder) {
    IESetTempFolder(missingFolder);
    SetAlignedAllocFailAbove(size_t{1} << 20);
    IESegmentFallback = false;
  }
  ~NoStorageForCopies() {
    IESegmentFallback = true;
    SetAlignedAllocFailAbove(0);
    IESetTempFolder("");
  }
};

TEST(VizidAdProc, UndoAndRedoThatCannotKeepTheCurrentImageChangeNothing) {
  TempDir dir("lumaris-undo");
  ASSERT_TRUE(dir.ok());
  const std::string missing = dir.File("missing");
  // 1.26 MB of pixels: too large for the small-block heap.
  auto img = Pattern(700, 600, 3);
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  proc->SetUndoLimit(3);
  const std::string a = RowsSnapshot(img.get());
  proc->SaveUndo(ieuImage);
  Invert(*proc);
  const std::string b = RowsSnapshot(img.get());
  ASSERT_NE(a, b);
  {
    NoStorageForCopies none(missing);
    proc->Undo(true);
  }
  EXPECT_EQ(RowsSnapshot(img.get()), b);  // the newest image is still there
  EXPECT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(proc->RedoCount(), 0);
  proc->Undo(true);
  EXPECT_EQ(RowsSnapshot(img.get()), a);
  ASSERT_EQ(proc->RedoCount(), 1);
  {
    NoStorageForCopies none(missing);
    proc->Redo();
  }
  EXPECT_EQ(RowsSnapshot(img.get()), a);
  EXPECT_EQ(proc->UndoCount(), 0);
  EXPECT_EQ(proc->RedoCount(), 1);
  proc->Redo();
  EXPECT_EQ(RowsSnapshot(img.get()), b);
  EXPECT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(proc->RedoCount(), 0);
}

// ---------------------------------------------------------------------------
// Attachment

TEST(VizidAdProc, OwnBitmapAndBackground) {
  TComponent owner;
  auto* proc = new TVizidAdProc(&owner);  // freed by its owner
  EXPECT_TRUE(proc->AutoUndo);
  EXPECT_TRUE(proc->OwnsBitmap());
  ASSERT_NE(proc->IEBitmap(), nullptr);
  EXPECT_EQ(proc->UndoLimit(), 1);
  EXPECT_TRUE(proc->AutoConvertFormat);
  EXPECT_EQ(proc->PreviewsParams(), prppShowResetButton | prppHardReset);
  EXPECT_EQ(proc->Background(), 0u);
  proc->IEBitmap()->Allocate(4, 3, ie24RGB);
  proc->SetBackground(0x0000FF);  // red
  proc->Clear();
  EXPECT_EQ(proc->IEBitmap()->GetPixelRGB(2, 1), (TRGB{0, 0, 255}));
  EXPECT_EQ(proc->UndoCaption(0), "Clear");
  TVizidAdProc plain;
  EXPECT_FALSE(plain.AutoUndo);
}

TEST(VizidAdProc, CallersBitmap) {
  auto img = Pattern(5, 4, 8);
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  EXPECT_FALSE(proc->AutoUndo);
  EXPECT_FALSE(proc->OwnsBitmap());
  EXPECT_EQ(proc->IEBitmap(), img.get());
  Invert(*proc);
  EXPECT_EQ(img->GetScanline(0)[0], 255 - static_cast<uint8_t>(8 * 31));
  // Attaching nothing leaves no bitmap: operations then do nothing.
  proc->SetAttachedTIEBitmap(nullptr);
  EXPECT_EQ(proc->IEBitmap(), nullptr);
  EXPECT_FALSE(Invert(*proc).ran);
  proc->Undo(true);
  proc->Clear();
}

TEST(VizidAdProc, ViewAttachment) {
  auto view = std::make_unique<THeadlessView>();
  view->GetViewIEBitmap()->Assign(Pattern(6, 4, 9).get());
  TVizidAdProc proc;
  proc.SetAttachedVizidAd(view.get());
  EXPECT_EQ(view->BitmapChangeEventCount(), 1);
  EXPECT_EQ(proc.IEBitmap(), view->GetViewIEBitmap());
  EXPECT_FALSE(proc.OwnsBitmap());

  // Operations refresh the view.
  const int updates = view->UpdateCount, changes = view->ImageChangeCount;
  Invert(proc);
  EXPECT_EQ(view->UpdateCount, updates + 1);
  EXPECT_EQ(view->ImageChangeCount, changes + 1);

  // Background through the view.
  proc.SetBackground(0x123456);
  EXPECT_EQ(view->Background(), 0x123456u);
  EXPECT_EQ(proc.Background(), 0x123456u);

  // The view replaces its image: the component follows.
  view->ReplaceImage(Pattern(3, 3, 1));
  EXPECT_EQ(proc.IEBitmap(), view->GetViewIEBitmap());
  EXPECT_EQ(proc.IEBitmap()->Width(), 3);

  // An external bitmap shown by the view.
  auto external = Pattern(7, 2, 2);
  view->SetExternalBitmap(external.get());
  EXPECT_EQ(proc.IEBitmap(), external.get());
  view->SetExternalBitmap(nullptr);

  // The view goes away while attached: the component forgets it and keeps working.
  view.reset();
  EXPECT_EQ(proc.AttachedVizidAd(), nullptr);
  ASSERT_NE(proc.IEBitmap(), nullptr);
  EXPECT_TRUE(proc.OwnsBitmap());
  proc.IEBitmap()->Allocate(2, 2, ie24RGB);
  Invert(proc);
  proc.SetBackground(5);
  EXPECT_EQ(proc.Background(), 5u);
}

TEST(VizidAdProc, AttachingOneKindForgetsTheOthers) {
  THeadlessView view;
  TImage image;
  image.Picture()->Bitmap()->SetSize(4, 4);
  auto callers = Pattern(3, 3, 0);
  {
    TVizidAdProc proc;
    proc.SetAttachedVizidAd(&view);
    proc.SetAttachedTImage(&image);
    EXPECT_EQ(view.BitmapChangeEventCount(), 0);
    EXPECT_EQ(proc.AttachedVizidAd(), nullptr);
    EXPECT_EQ(proc.AttachedTImage(), &image);
    proc.SetAttachedVizidAd(&view);
    EXPECT_EQ(proc.AttachedTImage(), nullptr);
    EXPECT_EQ(proc.AttachedGraphic(), nullptr);
    // nil while a view is attached changes nothing.
    proc.SetAttachedTIEBitmap(nullptr);
    EXPECT_EQ(proc.AttachedVizidAd(), &view);
    proc.SetAttachedTIEBitmap(callers.get());
    EXPECT_EQ(proc.AttachedVizidAd(), nullptr);
    EXPECT_EQ(view.BitmapChangeEventCount(), 0);
    EXPECT_EQ(proc.IEBitmap(), callers.get());
    proc.SetAttachedVizidAd(&view);
  }
  // The component gave its record back when it went.
  EXPECT_EQ(view.BitmapChangeEventCount(), 0);
}

TEST(VizidAdProc, ImageControlAttachment) {
  auto image = std::make_unique<TImage>();
  TBitmap* bmp = image->Picture()->Bitmap();
  bmp->SetPixelFormat(pf24bit);
  bmp->SetSize(6, 4);
  for (int y = 0; y < 4; ++y) std::memset(bmp->ScanLine(y), 10 * y, 18);
  TVizidAdProc proc;
  proc.AutoUndo = true;
  proc.SetAttachedTImage(image.get());
  EXPECT_EQ(proc.AttachedGraphic(), bmp);
  ASSERT_EQ(proc.IEBitmap()->Location(), ieTBitmap);
  EXPECT_EQ(proc.IEBitmap()->Width(), 6);

  const int changes = image->ChangeCount();
  Invert(proc);
  EXPECT_EQ(bmp->ScanLine(2)[5], 255 - 20);
  EXPECT_GT(image->ChangeCount(), changes);

  // Someone else resizes the platform bitmap: the next operation sees it.
  bmp->SetSize(8, 5);
  OpArea a = Invert(proc);
  EXPECT_EQ(a.x2, 8);
  EXPECT_EQ(a.y2, 5);

  // Undo writes into the control's bitmap.
  proc.Undo(true);
  EXPECT_EQ(bmp->ScanLine(2)[5], 255 - 20);

  // Formats a platform bitmap cannot hold are no targets: refused, or the
  // next target it can hold.
  proc.ClearAllUndo();
  EXPECT_FALSE(ByteOp(proc, "cmyk", [](uint8_t v) { return v; }, IEFormatBit(ieCMYK)).ran);
  EXPECT_EQ(proc.UndoCount(), 0);
  EXPECT_EQ(bmp->PixelFormat(), pf24bit);
  OpArea gray = ByteOp(proc, "gray", [](uint8_t v) { return v; }, IEFormatBit(ie16g) | IEFormatBit(ie8g));
  EXPECT_TRUE(gray.ran);
  EXPECT_EQ(proc.IEBitmap()->PixelFormat(), ie8g);
  EXPECT_EQ(bmp->PixelFormat(), pf8bit);

  // The control goes away while attached.
  image.reset();
  EXPECT_EQ(proc.AttachedTImage(), nullptr);
  EXPECT_EQ(proc.AttachedGraphic(), nullptr);
  ASSERT_NE(proc.IEBitmap(), nullptr);
  proc.IEBitmap()->Allocate(2, 2, ie24RGB);
  Invert(proc);
}

// ---------------------------------------------------------------------------
// View-based undo sources

TEST(VizidAdProc, StreamSourcesNeedTheirKindOfView) {
  LayerServicesScope services;
  const TIEUndoSource sources[] = {ieuSelection, ieuObject, ieuLayer, ieuFullLayer, ieuObjectsAndLayers, ieuUnknown};
  // Pushed for: caller's bitmap, editing view, vector view.
  const bool pushed[][3] = {{false, true, true}, {false, false, true}, {false, true, true},
                            {false, true, true}, {false, true, true},  {false, false, false}};
  for (int kind = 0; kind < 3; ++kind) {
    auto img = Pattern(4, 4, 1);
    TTestView view;
    TTestVectView vect;
    view.GetViewIEBitmap()->Assign(img.get());
    vect.GetViewIEBitmap()->Assign(img.get());
    TVizidAdProc proc;
    proc.SetUndoLimit(10);
    if (kind == 0) proc.SetAttachedTIEBitmap(img.get());
    if (kind == 1) proc.SetAttachedVizidAd(&view);
    if (kind == 2) proc.SetAttachedVizidAd(&vect);
    int saves = 0;
    proc.OnSaveUndo = [&](TObject*, TIEUndoSource) { ++saves; };
    for (size_t i = 0; i < std::size(sources); ++i) {
      const int before = proc.UndoCount();
      proc.SaveUndo(sources[i]);
      EXPECT_EQ(proc.UndoCount() - before, pushed[i][kind] ? 1 : 0) << "source " << int(sources[i]) << " kind " << kind;
      EXPECT_EQ(saves, static_cast<int>(i) + 1);
    }
  }
}

TEST(VizidAdProc, SelectionObjectsAndLayersStreamsRoundTrip) {
  // The fake view's layers go with the fake layer services.
  LayerServicesScope services;
  TTestVectView vect;
  vect.GetViewIEBitmap()->Assign(Pattern(4, 4, 1).get());
  TVizidAdProc proc;
  proc.SetAttachedVizidAd(&vect);
  proc.SetUndoLimit(5);
  vect.SelectionValue = 11;
  proc.SaveUndo(ieuSelection);
  vect.SelectionValue = 12;
  proc.Undo(true);
  EXPECT_EQ(vect.SelectionValue, 11);
  EXPECT_EQ(vect.LastLoadMode, 1);
  proc.Redo();
  EXPECT_EQ(vect.SelectionValue, 12);

  vect.ObjectsValue = 21;
  proc.SaveUndo(ieuObject);
  vect.ObjectsValue = 22;
  proc.Undo(true);
  EXPECT_EQ(vect.ObjectsValue, 21);

  vect.AllValue = 31;
  proc.SaveUndo(ieuObjectsAndLayers);
  EXPECT_EQ(vect.LastAllCode, -1);
  vect.AllValue = 32;
  proc.Undo(true);
  EXPECT_EQ(vect.AllValue, 31);

  TTestView view;
  view.GetViewIEBitmap()->Assign(Pattern(4, 4, 1).get());
  proc.SetAttachedVizidAd(&view);
  view.LayersValue = 41;
  proc.SaveUndo(ieuObjectsAndLayers);
  EXPECT_EQ(view.LastLayersCode, -2);
  view.LayersValue = 42;
  proc.Undo(true);
  EXPECT_EQ(view.LayersValue, 41);
  // A layers stream that could not be written is no entry.
  view.LayersSaveFails = true;
  const int entries = proc.UndoCount();
  proc.SaveUndo(ieuObjectsAndLayers);
  EXPECT_EQ(proc.UndoCount(), entries);
  view.LayersSaveFails = false;
  // An object entry cannot be restored on a plain editing view: it stays.
  proc.SetAttachedVizidAd(&vect);
  proc.SaveUndo(ieuObject);
  proc.SetAttachedVizidAd(&view);
  const int n = proc.UndoCount();
  proc.Undo(true);
  EXPECT_EQ(proc.UndoCount(), n);
}

TEST(VizidAdProc, LayerEntries) {
  LayerServicesScope services;
  TTestView view;
  view.GetViewIEBitmap()->Assign(Pattern(4, 4, 1).get());
  view.AddLayer()->Bitmap.Assign(Pattern(3, 3, 2).get());
  view.AddLayer()->Bitmap.Assign(Pattern(3, 3, 3).get());
  TVizidAdProc proc;
  proc.SetAttachedVizidAd(&view);
  proc.SetUndoLimit(5);
  view.SetLayersCurrent(1);

  // Positions come back; the full entry also brings the current layer's pixels.
  for (int i = 0; i < 3; ++i) view.Layer(i)->PosX = 10 + i;
  proc.SaveUndo(ieuFullLayer);
  const std::string layer1 = RowsSnapshot(&view.Layer(1)->Bitmap);
  for (int i = 0; i < 3; ++i) view.Layer(i)->PosX = 0;
  view.Layer(1)->Bitmap.Fill(0.0);
  const int updates = view.UpdateCount;
  proc.Undo(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(view.Layer(i)->PosX, 10 + i);
  EXPECT_EQ(RowsSnapshot(&view.Layer(1)->Bitmap), layer1);
  EXPECT_GT(view.UpdateCount, updates);
  proc.Redo();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(view.Layer(i)->PosX, 0);

  // A deleted layer's record is skipped; the others are restored.
  for (int i = 0; i < 3; ++i) view.Layer(i)->PosX = 20 + i;
  proc.SaveUndo(ieuLayer);
  view.DeleteLayer(1);
  view.Layer(0)->PosX = 0;
  view.Layer(1)->PosX = 0;
  proc.Undo(true);
  EXPECT_EQ(view.Layer(0)->PosX, 20);
  EXPECT_EQ(view.Layer(1)->PosX, 22);

  // Records of length 0 or past the end stop the walk (no hang, no overrun).
  for (int forge : {0, 1}) {
    view.Layer(0)->PosX = 30;
    view.Layer(1)->PosX = 31;
    view.Layer(1)->Forge = forge;
    proc.SaveUndo(ieuLayer);
    view.Layer(1)->Forge = -1;
    view.Layer(0)->PosX = 0;
    view.Layer(1)->PosX = 0;
    proc.Undo(true);
    EXPECT_EQ(view.Layer(0)->PosX, 30) << forge;
    EXPECT_EQ(view.Layer(1)->PosX, 0) << forge;
  }
}

TEST(VizidAdProc, ImageEntriesGoBackToTheirLayer) {
  LayerServicesScope services;
  TTestView view;
  view.GetViewIEBitmap()->Assign(Pattern(4, 4, 1).get());
  view.AddLayer()->Bitmap.Assign(Pattern(5, 3, 2).get());
  TVizidAdProc proc;
  proc.AutoUndo = true;
  proc.SetAttachedVizidAd(&view);
  proc.SetUndoLimit(3);
  view.SetLayersCurrent(1);
  const std::string layer0 = RowsSnapshot(&view.Layer(0)->Bitmap);
  const std::string layer1 = RowsSnapshot(&view.Layer(1)->Bitmap);
  Invert(proc);
  EXPECT_NE(RowsSnapshot(&view.Layer(1)->Bitmap), layer1);
  view.SetLayersCurrent(0);
  proc.Undo(true);
  EXPECT_EQ(RowsSnapshot(&view.Layer(1)->Bitmap), layer1);
  EXPECT_EQ(RowsSnapshot(&view.Layer(0)->Bitmap), layer0);

  // The layer is gone: nothing is restored and the stacks stay.
  proc.ClearAllRedo();
  view.SetLayersCurrent(1);
  Invert(proc);
  view.DeleteLayer(1);
  const int undo = proc.UndoCount();
  proc.Undo(true);
  EXPECT_EQ(proc.UndoCount(), undo);
  EXPECT_EQ(proc.RedoCount(), 0);
  EXPECT_EQ(RowsSnapshot(&view.Layer(0)->Bitmap), layer0);
}

// ---------------------------------------------------------------------------
// Selection

TEST(VizidAdProc, OperationOnASelectionChangesOnlyMaskedPixels) {
  // The fake view's layers go with the fake layer services.
  LayerServicesScope services;
  constexpr int W = 64, H = 48;
  TTestView view;
  TIEBitmap* img = view.GetViewIEBitmap();
  img->Assign(Pattern(W, H, 3).get());
  TIEBitmap* alpha = img->GetAlphaChannel();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) alpha->SetPixelByte(x, y, static_cast<uint8_t>(100 + x + y));
  alpha->Full = false;
  TIEBitmap before;
  before.Assign(img);

  // An elliptical 8-bit mask with soft edges, centred off the middle.
  TIEMask& mask = view.fMask;
  ASSERT_TRUE(mask.AllocateBits(W, H, 8));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double dx = (x - 30.0) / 18.0, dy = (y - 22.0) / 12.0;
      const double r = dx * dx + dy * dy;
      const int m = r < 0.6 ? 255 : r < 1.0 ? static_cast<int>((1.0 - r) / 0.4 * 255) : 0;
      if (m) mask.SetPixel(x, y, static_cast<uint8_t>(m));
    }
  ASSERT_FALSE(mask.IsEmpty());
  view.SelectedFlag = true;

  TVizidAdProc proc;
  proc.SetAttachedVizidAd(&view);
  OpArea area;
  {
    TIEBitmap* work = nullptr;
    TIEMask* m = nullptr;
    ASSERT_TRUE(proc.BeginOperation(IEFormats24, area.x1, area.y1, area.x2, area.y2, "Invert", work, m));
    EXPECT_EQ(m, &mask);
    EXPECT_NE(work, img);
    EXPECT_EQ(work->Width(), mask.X2 - mask.X1 + 1);
    EXPECT_EQ(work->Height(), mask.Y2 - mask.Y1 + 1);
    EXPECT_EQ(area.x1, 0);
    EXPECT_EQ(area.x2, work->Width());
    EXPECT_EQ(area.y2, work->Height());
    for (int32_t y = area.y1; y < area.y2; ++y) {
      uint8_t* row = work->GetScanline(y);
      for (int32_t i = 0; i < area.x2 * 3; ++i) row[i] = static_cast<uint8_t>(255 - row[i]);
    }
    // The operation clears the alpha of its area.
    TIEBitmap* wa = work->GetAlphaChannel();
    wa->Fill(0.0);
    wa->Full = false;
    proc.EndOperation(work, m);
  }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int m = mask.GetPixel(x, y);
      const TRGB d = before.GetPixelRGB(x, y), got = img->GetPixelRGB(x, y);
      const uint8_t da = before.GetAlphaChannel()->GetPixelByte(x, y);
      const uint8_t ga = img->GetAlphaChannel()->GetPixelByte(x, y);
      if (m == 0) {
        ASSERT_EQ(got, d) << x << "," << y;
        ASSERT_EQ(ga, da) << x << "," << y;
        continue;
      }
      // Partial weights blend d + (m (s - d)) >> 8; a fully selected pixel takes s exactly.
      auto blend = [m](int dv, int sv) {
        return static_cast<uint8_t>(m == 255 ? sv : dv + ((m * (sv - dv)) >> 8));
      };
      ASSERT_EQ(got.r, blend(d.r, 255 - d.r)) << x << "," << y << " m " << m;
      ASSERT_EQ(got.g, blend(d.g, 255 - d.g)) << x << "," << y;
      ASSERT_EQ(got.b, blend(d.b, 255 - d.b)) << x << "," << y;
      ASSERT_EQ(ga, blend(da, 0)) << x << "," << y;
    }
  EXPECT_FALSE(img->GetAlphaChannel()->Full);

  // Clear ignores the selection.
  proc.SetBackground(0);
  proc.Clear();
  EXPECT_EQ(img->GetPixelRGB(0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(img->GetPixelRGB(30, 22), (TRGB{0, 0, 0}));
}

TEST(VizidAdProc, NoSelectionWorksOnTheWholeImage) {
  // The fake view's layers go with the fake layer services.
  LayerServicesScope services;
  TTestView view;
  view.GetViewIEBitmap()->Assign(Pattern(10, 8, 3).get());
  TVizidAdProc proc;
  proc.SetAttachedVizidAd(&view);
  OpArea a = Invert(proc);
  ASSERT_TRUE(a.ran);
  EXPECT_EQ(a.x1, 0);
  EXPECT_EQ(a.y1, 0);
  EXPECT_EQ(a.x2, 10);
  EXPECT_EQ(a.y2, 8);
  EXPECT_EQ(a.workWidth, 10);
}

// ---------------------------------------------------------------------------
// Colour reduction

TEST(VizidAdProc, ConvertToOneBit) {
  // White stays white; gray 128 follows the dither matrix.
  auto white = std::make_unique<TIEBitmap>(16, 8, ie24RGB);
  white->Fill(static_cast<double>(0xFFFFFF));
  auto proc = TVizidAdProc::CreateFromIEBitmap(white.get());
  proc->ConvertTo(2, false);
  ASSERT_EQ(white->PixelFormat(), ie1g);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_TRUE(IEGetBit(white->GetScanline(y), x));

  auto gray = std::make_unique<TIEBitmap>(16, 8, ie24RGB);
  gray->Fill(static_cast<double>(0x808080));
  proc->SetAttachedTIEBitmap(gray.get());
  proc->ConvertTo(1, false);
  ASSERT_EQ(gray->PixelFormat(), ie1g);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(IEGetBit(gray->GetScanline(y), x) != 0, 32 > OrderedDitherMatrix[x % 8][y % 8]) << x << "," << y;

  // Threshold: the pixels at or above the mean gray.
  auto img = Pattern(12, 9, 4);
  TIEBitmap copy;
  copy.Assign(img.get());
  int32_t r, g, b;
  MeanColor(&copy, r, g, b);
  const int32_t mean = IEGrayOf(r, g, b);
  proc->SetAttachedTIEBitmap(img.get());
  int finishes = 0, last = -1;
  proc->OnFinishWork = [&](TObject*) { ++finishes; };
  proc->OnProgress = [&](TObject*, int per) { last = per; };
  proc->ConvertTo(2, true);
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(last, 100);
  ASSERT_EQ(img->PixelFormat(), ie1g);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) {
      const TRGB c = copy.GetPixelRGB(x, y);
      ASSERT_EQ(IEGetBit(img->GetScanline(y), x) != 0, IEGrayOf(c.r, c.g, c.b) >= mean) << x << "," << y;
    }
}

TEST(VizidAdProc, ConvertToFewerColoursWithUndo) {
  auto img = Pattern(32, 24, 5, ie8p);
  const std::string before = RowsSnapshot(img.get());
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  proc->AutoUndo = true;
  proc->ConvertTo(16, false);
  ASSERT_EQ(img->PixelFormat(), ie24RGB);
  std::set<uint32_t> colours;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) colours.insert(TRGBToPacked(img->GetPixelRGB(x, y)));
  EXPECT_LE(colours.size(), 16u);
  EXPECT_GT(colours.size(), 1u);
  EXPECT_EQ(proc->UndoCaption(0), "ConvertTo 16");
  proc->Undo(true);
  EXPECT_EQ(RowsSnapshot(img.get()), before);

  // Above 1024 colours the image keeps its colours but the step is recorded.
  auto rgb = Pattern(8, 8, 6);
  const std::string rgbBefore = RowsSnapshot(rgb.get());
  proc->SetAttachedTIEBitmap(rgb.get());
  proc->ClearAllUndo();
  int finishes = 0;
  proc->OnFinishWork = [&](TObject*) { ++finishes; };
  proc->ConvertTo(2000, false);
  EXPECT_EQ(RowsSnapshot(rgb.get()), rgbBefore);
  EXPECT_EQ(proc->UndoCount(), 1);
  EXPECT_EQ(finishes, 1);

  // A refused conversion does nothing.
  auto g8 = Pattern(8, 8, 6, ie8g);
  const std::string g8Before = RowsSnapshot(g8.get());
  proc->SetAttachedTIEBitmap(g8.get());
  proc->AutoConvertFormat = false;
  proc->ConvertTo(2, false);
  EXPECT_EQ(RowsSnapshot(g8.get()), g8Before);
  EXPECT_EQ(finishes, 1);
}

TEST(VizidAdProc, ConvertToPaletteGivesThePalette) {
  auto img = Pattern(20, 10, 7);
  auto proc = TVizidAdProc::CreateFromIEBitmap(img.get());
  proc->AutoUndo = true;
  std::vector<TRGB> palette(256, TRGB{1, 2, 3});

  proc->ConvertToPalette(0, palette, false);  // nothing at all
  EXPECT_EQ(proc->UndoCount(), 0);
  EXPECT_EQ(img->PixelFormat(), ie24RGB);

  proc->ConvertToPalette(5, palette, false);
  EXPECT_EQ(proc->UndoCaption(0), "ConvertToPalette");
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      const TRGB c = img->GetPixelRGB(x, y);
      ASSERT_NE(std::find(palette.begin(), palette.begin() + 5, c), palette.begin() + 5) << x << "," << y;
    }
  EXPECT_EQ(palette[5], (TRGB{1, 2, 3}));

  // A short array gets the entries it holds.
  auto img2 = Pattern(20, 10, 8);
  proc->SetAttachedTIEBitmap(img2.get());
  std::vector<TRGB> two(2, TRGB{9, 9, 9});
  proc->ConvertToPalette(2, two, true);
  EXPECT_EQ(img2->PixelFormat(), ie1g);
  EXPECT_EQ(two[0], (TRGB{0, 0, 0}));
  EXPECT_EQ(two[1], (TRGB{255, 255, 255}));
  std::vector<TRGB> one(1, TRGB{9, 9, 9});
  auto img3 = Pattern(20, 10, 9);
  proc->SetAttachedTIEBitmap(img3.get());
  proc->ConvertToPalette(40, one, false);
  EXPECT_NE(one[0], (TRGB{9, 9, 9}));
}

}  // namespace test_vizidadproc
