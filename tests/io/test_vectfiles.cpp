// Vector-object files (.iev) and files of layers with objects (.all) through
// the I/O component: without a view they become an image of their own (the
// objects' extent, transparent but where the merge drew), also on a worker
// without making a widget; with a vector view attached the view holds them
// as objects and layers; an extent beyond the pixel limit fails the load.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <memory>
#include <string>

#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/iefiletypes.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "views/ievect.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"

namespace vftest {

// Stands in for the objects' drawing: each object's box in its brush colour, opaque.
void BoxMerge(TIEVObjectStore& store, TIEBitmap& bitmap) {
  // The store is walked by index, but GetObj takes a handle, so each index is first turned into
  // one with GetObjFromIndex. Later objects are drawn over earlier ones.
  for (int32_t i = 0; i < store.ObjectCount(); ++i) {
    const TIEVObject& o = *store.GetObj(store.GetObjFromIndex(i));
    bitmap.FillRect(o.Left, o.Top, o.Right, o.Bottom, o.BrushColor);
    // Colour and alpha are separate planes, and filling the first does not make the box opaque.
    // ExpectBoxImage wants 255 at (10, 5) and 0 at (9, 24), so the alpha has to be written for the
    // box's area and no further.
    bitmap.GetAlphaChannel()->FillRect(o.Left, o.Top, o.Right, o.Bottom, 255);
  }
}

// Puts BoxMerge in place as the merge procedure for the life of a local variable. A test that
// expects drawn boxes declares one before it loads; the destructor also runs when an ASSERT leaves
// the test early, so later tests get the former procedure back.
class TMergeScope {
public:
  // IEVSetMergeProc hands back the procedure it replaces, and that one is kept for the destructor.
  TMergeScope() : previous_(IEVSetMergeProc(&BoxMerge)) {}
  ~TMergeScope() { IEVSetMergeProc(previous_); }

private:
  TIEVMergeProc previous_;
};

// One red box from (10, 5) to (39, 24).
void AddRedBox(TIEVObjectStore& s, int32_t right = 39) {
  // AddNewObject returns a handle, which SetObjKind and GetObj then take to reach the new object.
  const int32_t h = s.AddNewObject();
  s.SetObjKind(h, iokBox);
  TIEVObject* o = s.GetObj(h);
  o->Left = 10;
  o->Top = 5;
  // The right edge decides the width of the extent: 39 gives an image 40 wide, and a very large
  // value gives one that cannot be allocated.
  o->Right = right;
  o->Bottom = 24;
  o->BrushColor = clRed;
  o->BrushStyle = bsSolid;
}

// Writes a store with one red box to a file in the given folder and returns its path. The bytes
// come from IEVWriteObjectsStream, so the loads are tested against what the writer really
// produces.
std::string ObjectsFile(TempDir& dir, const std::string& name, int32_t right = 39) {
  TIEVObjectStore s;
  AddRedBox(s, right);
  TMemoryStream ms;
  IEVWriteObjectsStream(s, ms);
  const std::string file = dir.File(name);
  // The memory belongs to the stream, so the bytes are copied out while it is still in scope.
  WriteFileBytes(file, std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size())));
  return file;
}

// The extent runs from the origin to the box's right and bottom edges inclusive: 39 + 1 = 40 wide
// and 24 + 1 = 25 high. A failed ASSERT here leaves just this helper, and the calling test goes
// on.
void ExpectBoxImage(TIEBitmap& b) {
  ASSERT_EQ(b.Width(), 40);
  ASSERT_EQ(b.Height(), 25);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetAlphaChannel()->GetPixelByte(0, 0), 0);
  // One column left of the box, on its last row: the transparent area must reach right up to the
  // edge.
  EXPECT_EQ(b.GetAlphaChannel()->GetPixelByte(9, 24), 0);
  EXPECT_EQ(b.GetAlphaChannel()->GetPixelByte(10, 5), 255);
  const TRGB inside = b.GetPixelRGB(20, 10);
  EXPECT_EQ(inside.r, 255);
  EXPECT_EQ(inside.g, 0);
  const TRGB outside = b.GetPixelRGB(2, 2);
  EXPECT_EQ(outside.g, 255);  // white under alpha 0
}

// Delivers calls posted to the GUI thread. One handled call may post another, hence several
// rounds. processEvents does not wait for work still to come, so WaitThreads has to run first.
void PumpPostedCalls() {
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
}

}  // namespace vftest

using namespace vftest;

TEST(VectFiles, ObjectsWithoutAViewBecomeTheirExtentMergedOnTransparent) {
  TempDir dir;
  TMergeScope merge;
  // Counted before the loads and compared after them: a reader that built a hidden vector view and
  // kept it would raise the number.
  const int widgets = static_cast<int>(QApplication::allWidgets().size());
  {
    TVizidAdIO io;
    io.LoadFromFile(ObjectsFile(dir, "box.iev"));
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioIEV);
    EXPECT_EQ(io.Params().Width, 40);
    ExpectBoxImage(*io.IEBitmap());
  }
  {
    // Found by content under another name.
    TVizidAdIO io;
    io.LoadFromFileAuto(ObjectsFile(dir, "box.bin"));
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioIEV);
    ExpectBoxImage(*io.IEBitmap());
  }
  EXPECT_EQ(static_cast<int>(QApplication::allWidgets().size()), widgets);
}

TEST(VectFiles, ObjectsLoadOnAWorkerWithoutAWidget) {
  TempDir dir;
  TMergeScope merge;
  const std::string file = ObjectsFile(dir, "box.iev");
  const int widgets = static_cast<int>(QApplication::allWidgets().size());
  TIEBitmap target;
  // A size unlike the expected 40 x 25, so that an untouched target cannot pass.
  target.Allocate(2, 2, ie24RGB);
  auto io = TVizidAdIO::CreateFromIEBitmap(&target);
  io->SetAsyncMode(true);
  io->LoadFromFile(file);
  // The worker writes into target, so nothing may be read from it before this returns.
  io->WaitThreads(false);
  EXPECT_FALSE(io->Aborting());
  ExpectBoxImage(target);
  EXPECT_EQ(static_cast<int>(QApplication::allWidgets().size()), widgets);
}

TEST(VectFiles, AVectorViewHoldsThemAsObjectsAlsoFromAWorker) {
  TempDir dir;
  const std::string file = ObjectsFile(dir, "box.iev");
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "worker" : "GUI thread");
    TVizidAdVect view;
    // A 3 x 3 start image shows that the load resizes the view's bitmap to the extent.
    view.IEBitmap()->Allocate(3, 3, ie24RGB);
    TVizidAdIO* io = view.GetIO();
    io->SetAsyncMode(async);
    io->LoadFromFile(file);
    io->WaitThreads(false);
    // After a load on a worker, the view's part may still be waiting as posted calls; the object
    // count is checked after they have run.
    PumpPostedCalls();
    EXPECT_FALSE(io->Aborting());
    ASSERT_EQ(view.ObjectCount(), 1);
    EXPECT_EQ(view.GetObj(0)->BrushColor, clRed);
    // The image is the extent, white and transparent: the objects stay objects.
    EXPECT_EQ(view.IEBitmap()->Width(), 40);
    EXPECT_EQ(view.IEBitmap()->Height(), 25);
    // (20, 10) lies inside the box. A merged image would have alpha 255 there, so 0 shows that the
    // box was not drawn into the pixels.
    EXPECT_EQ(view.IEBitmap()->GetAlphaChannel()->GetPixelByte(20, 10), 0);
    EXPECT_EQ(view.IEBitmap()->GetPixelRGB(20, 10).g, 255);
  }
}

TEST(VectFiles, AnExtentBeyondThePixelLimitFailsAndKeepsTheImage) {
  TempDir dir;
  // With this right edge the extent would be 2000000001 x 25 pixels.
  const std::string file = ObjectsFile(dir, "huge.iev", 2000000000);
  {
    TVizidAdIO io;
    // Size and pixel format both differ from what a load would leave, so either one gives away a
    // replaced image.
    io.IEBitmap()->Allocate(3, 3, ie8g);
    io.LoadFromFile(file);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
    EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie8g);
  }
  {
    TVizidAdVect view;
    view.IEBitmap()->Allocate(3, 3, ie24RGB);
    // An object for the failed load to lose. Its right edge of 39 tells it from the file's box,
    // whose edge is at 2000000000.
    AddRedBox(view.Objects());
    view.GetIO()->LoadFromFile(file);
    EXPECT_TRUE(view.GetIO()->Aborting());
    EXPECT_EQ(view.IEBitmap()->Width(), 3);
    ASSERT_EQ(view.ObjectCount(), 1);
    EXPECT_EQ(view.GetObj(0)->Right, 39);
  }
}

TEST(VectFiles, LayersWithObjectsComposeAndMergeOrFillAVectorView) {
  TempDir dir;
  TMergeScope merge;
  TVizidAdVect src;
  src.IEBitmap()->Allocate(50, 30, ie24RGB);
  src.IEBitmap()->Fill(RGB(0, 0, 255));
  src.LayersAdd();
  // After LayersAdd, IEBitmap means the new layer's image, so this sizes layer 1 and leaves layer
  // 0 at 50 x 30.
  src.IEBitmap()->Allocate(4, 4, ie24RGB);
  src.IEBitmap()->Fill(RGB(0, 255, 0));
  // Layer 1 covers x 44 to 47 and y 1 to 4, clear of the box, which ends at x 39. Each pixel
  // checked below therefore belongs to one source: (2, 2) to layer 0, (45, 2) to layer 1 and (20,
  // 10) to the box.
  src.GetLayer(1)->PosX = 44;
  src.GetLayer(1)->PosY = 1;
  AddRedBox(src.Objects());
  TMemoryStream ms;
  src.SaveLayersAndObjectsToStream(ms, -1);
  const std::string file = dir.File("scene.all");
  WriteFileBytes(file, std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size())));
  {
    TVizidAdIO io;
    io.LoadFromFile(file);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioALL);
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), 50);
    ASSERT_EQ(b.Height(), 30);
    EXPECT_EQ(b.GetPixelRGB(2, 2).b, 255);   // layer 0
    EXPECT_EQ(b.GetPixelRGB(45, 2).g, 255);  // layer 1
    EXPECT_EQ(b.GetPixelRGB(20, 10).r, 255);  // the merged box
  }
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "worker" : "GUI thread");
    TVizidAdVect view;
    view.GetIO()->SetAsyncMode(async);
    view.GetIO()->LoadFromFile(file);
    view.GetIO()->WaitThreads(false);
    PumpPostedCalls();
    EXPECT_FALSE(view.GetIO()->Aborting());
    // Unlike the load without a view, nothing is flattened: both layers and the object arrive
    // separately.
    EXPECT_EQ(view.LayersCount(), 2);
    EXPECT_EQ(view.ObjectCount(), 1);
    EXPECT_EQ(view.GetLayer(0)->Bitmap->Width(), 50);
  }
}

TEST(VectFiles, TheCommandLineToolReadsAnObjectsFile) {
  const std::string tool = std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool";
  if (!HaveTool(tool)) LUMARIS_MISSING() << "imgtool not built";
  TempDir dir;
  const std::string info = CaptureOutput(ShellQuote(tool) + " info " + ShellQuote(ObjectsFile(dir, "box.iev")));
  // The line break is part of each text searched for, so that Width=40 cannot match a longer
  // number such as Width=400.
  EXPECT_NE(info.find("FileType=25\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Width=40\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height=25\n"), std::string::npos) << info;
}
