// The multi-image I/O component on the headless thumbnail view: records that
// follow the items, the load dispatch, the multi-page TIFF save loop, the
// parameters dialog, acquisition and the names of downloaded files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/iestreams.h"
#include "io/iefileformats.h"
#include "io/iemio.h"
#include "io/iepreviews.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace fs = std::filesystem;

namespace {

// Item id k holds an image k + 1 pixels wide (and a distinct colour); its
// record carries "k" as its file name.
void Tag(TIEAbstractMView& view, TVizidAdMIO& mio, int32_t index, int id) {
  // The id is stored in the width, because position alone cannot identify an item after inserts
  // and moves. Id 0 gives width 1, so the bitmap is never empty; id 3 gives width 4 and fill value
  // 22.
  TIEBitmap b;
  b.Allocate(id + 1, 1, ie24RGB);
  b.Fill(static_cast<double>(id * 7 + 1));
  view.SetIEBitmap(index, &b);
  // The item must already exist, and the component must already follow the view, or there is no
  // record at this index. A fatal assertion here returns from Tag only; the calling test goes on.
  ASSERT_NE(mio.Params(index), nullptr);
  mio.Params(index)->FileName = std::to_string(id);
}

// Reverses Tag by reading the id back from the image itself, independently of the records. A width
// of 4 means id 3. The result means something only for items that went through Tag.
int ItemId(TIEAbstractMView& view, int32_t index) {
  TIEBitmap b;
  view.CopyToIEBitmap(index, &b);
  return b.Width() - 1;
}

// A small PNG made by our own writer.
std::string MakePNG(const std::string& name, int w = 5, int h = 4) {
  TIEBitmap b;
  b.Allocate(w, h, ie24RGB);
  b.Fill(0x336699);
  // The I/O object works on b directly, so b has to outlive it. Declaring b first gives that order
  // of destruction.
  auto io = TVizidAdIO::CreateFromIEBitmap(&b);
  io->SaveToFile(name);
  // A non-fatal check is needed here: the fatal ASSERT macros return without a value and do not
  // compile in a function that returns a string.
  EXPECT_FALSE(io->Aborting());
  return name;
}

// ---------------------------------------------------------------------------
// Records follow the items

struct TOp {
  char kind;  // i insert, d delete, m move, s swap
  // For an insert or delete only a is read, as the index; for a move or swap the two are passed on
  // as its two indices. Out-of-range values are deliberate inputs.
  int a, b;
};
// One named sequence: the view starts with `initial` tagged items, then ops run in order, each on
// the result of the one before.
struct TTrackCase {
  const char* name;
  int initial;
  std::vector<TOp> ops;
};

// Runs the case's operations on a view; moves and swaps need the headless
// view (the widget moves items only on user actions).
void RunTracking(const TTrackCase& c, TIEAbstractMView& view) {
  // The component is attached while the view is still empty, so every record comes from following
  // an insert. After each operation the whole list is compared, which ties a mismatch to the
  // operation that caused it.
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  // Ids are never reused, even after a delete, so two items can't share a width and a record on
  // the wrong item always shows.
  int next = 0;
  for (int k = 0; k < c.initial; ++k) {
    view.InsertImage(k);
    Tag(view, mio, k, next++);
  }
  // Null for a view of another type. The 'm' and 's' cases then stop with a fatal assertion
  // instead of dereferencing it.
  auto* headless = dynamic_cast<THeadlessMView*>(&view);
  for (const TOp& op : c.ops) {
    SCOPED_TRACE(std::string(1, op.kind) + " " + std::to_string(op.a) + " " + std::to_string(op.b));
    switch (op.kind) {
      case 'i': {
        // The count is taken before the insert, since the insert changes it and the expected
        // position depends on the old value.
        const int32_t count = view.ImageCount();
        // Mirrors the clamping expected from the view: with 6 items, index 99 lands at 6 (the
        // end), and -3 lands at 0. The raw op.a still goes to InsertImage, so the view does its
        // own clamping.
        const int32_t at = op.a < 0 ? 0 : std::min(op.a, count);
        view.InsertImage(op.a);
        // Tagging at the clamped position also checks the clamping: if the view put the item
        // elsewhere, another item would be overwritten and a name would no longer match.
        Tag(view, mio, at, next++);
        break;
      }
      case 'd': view.DeleteImage(op.a); break;
      case 'm': ASSERT_NE(headless, nullptr); headless->MoveImage(op.a, op.b); break;
      case 's': ASSERT_NE(headless, nullptr); headless->SwapImages(op.a, op.b); break;
    }
    // Fatal on purpose: with fewer records than items, the loop below would dereference a null
    // record.
    ASSERT_EQ(mio.ParamsCount(), view.ImageCount());
    // Compares the name in the record with the id decoded from the image at the same index, so a
    // record that is shifted, swapped or left behind fails here.
    for (int32_t i = 0; i < view.ImageCount(); ++i)
      EXPECT_EQ(mio.Params(i)->FileName, std::to_string(ItemId(view, i))) << "item " << i;
    // Params must answer null just outside both ends, whatever the last operation did to the list.
    EXPECT_EQ(mio.Params(-1), nullptr);
    EXPECT_EQ(mio.Params(view.ImageCount()), nullptr);
  }
}

// Each case of the suite runs through both tests below, once per kind of view.
class MIORecordTracking : public ::testing::TestWithParam<TTrackCase> {};

TEST_P(MIORecordTracking, ParamsStayWithTheirImage) {
  THeadlessMView view;
  RunTracking(GetParam(), view);
}

TEST_P(MIORecordTracking, OnTheThumbnailView) {
  const TTrackCase& c = GetParam();
  // GTEST_SKIP returns from the test body, so one move or swap anywhere skips the whole case. Here
  // that applies to Moves, Swaps and Mixed; the insert and delete cases run.
  for (const TOp& op : c.ops)
    if (op.kind == 'm' || op.kind == 's') GTEST_SKIP() << "the thumbnail view moves items only on user actions";
  TVizidAdMView view;
  RunTracking(c, view);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, MIORecordTracking,
    ::testing::Values(
        TTrackCase{"InsertFront", 0, {{'i', 0, 0}, {'i', 0, 0}, {'i', 0, 0}}},
        TTrackCase{"InsertMiddleEndOutOfRange", 4, {{'i', 2, 0}, {'i', 5, 0}, {'i', 99, 0}, {'i', -3, 0}}},
        TTrackCase{"DeleteFrontMiddleEndOutOfRange", 6, {{'d', 0, 0}, {'d', 2, 0}, {'d', 3, 0}, {'d', 99, 0}, {'d', -1, 0}}},
        TTrackCase{"Moves", 5,
                   {{'m', 0, 4}, {'m', 4, 0}, {'m', 1, 3}, {'m', 3, 1}, {'m', 2, 5}, {'m', 0, 99}, {'m', -1, 2},
                    {'m', 9, 0}, {'m', 2, 2}, {'m', 2, -1}}},
        TTrackCase{"Swaps", 4, {{'s', 0, 3}, {'s', 1, 2}, {'s', 2, 2}, {'s', 0, 9}, {'s', -1, 0}}},
        TTrackCase{"Mixed", 3, {{'i', 1, 0}, {'m', 0, 3}, {'d', 1, 0}, {'s', 0, 2}, {'i', 0, 0}, {'d', 3, 0}}}),
    [](const ::testing::TestParamInfo<TTrackCase>& info) { return std::string(info.param.name); });

TEST(MIORecords, AttachAddsMissingRecordsAndKeepsExtraOnes) {
  THeadlessMView view;
  for (int k = 0; k < 3; ++k) view.InsertImage(k);
  TVizidAdMIO mio;
  // Records can be created with no view attached. These five are then set against a view with a
  // single item.
  for (int k = 0; k < 5; ++k) mio.InsertParams(k);
  THeadlessMView small;
  small.InsertImage(0);
  mio.SetAttachedMView(&small);
  EXPECT_EQ(mio.ParamsCount(), 5);  // records beyond the item count stay
  TVizidAdMIO fresh;
  fresh.SetAttachedMView(&view);
  // Attaching creates a record for each of the three items that were inserted before the component
  // knew the view.
  EXPECT_EQ(fresh.ParamsCount(), 3);
  // Moving to another view unregisters from the first.
  fresh.SetAttachedMView(&small);
  // An insert into the view it has left must not add a fourth record. The count also stays at 3,
  // although the new view holds one item.
  view.InsertImage(0);
  EXPECT_EQ(fresh.ParamsCount(), 3);
}

// A new record describes its own item: nothing of a neighbour's layout or
// saving options (a 1-bit, gray or CMYK neighbour would make the writers
// reduce the new item's image). "Apply to all" still copies the options.
TEST(MIORecords, NewRecordsStartAtTheDefaultsWhateverTheirNeighbours) {
  TVizidAdMIO mio;
  mio.InsertParams(0);
  // This pointer is kept across the inserts below and compared at the end, so the test also
  // requires that a record does not move in memory when others are added.
  TIOParamsVals* first = mio.Params(0);
  // Each value set here must differ from its default, or a copy taken from this neighbour would go
  // unnoticed.
  first->JPEG_Quality = 41;
  first->BitsPerSample = 1;
  first->SamplesPerPixel = 1;
  first->JPEG_ColorSpace = 3;
  first->BMP_Version = 2;
  const TIOParamsVals defaults;
  // With one record, index 5 is past the end and appends; 0 then inserts in front and moves
  // `first` to index 1; 1 inserts between the two and moves it to index 2.
  for (int at : {5, 0, 1}) {  // appended, in front, in the middle
    mio.InsertParams(at);
    // Finds where the new record went after clamping. For 5, two records now exist, so i is min(5,
    // 1) = 1; for 0 and 1 the index is used as given.
    const int i = std::min(at, mio.ParamsCount() - 1);
    SCOPED_TRACE(at);
    const TIOParamsVals* p = mio.Params(i);
    EXPECT_EQ(p->JPEG_Quality, defaults.JPEG_Quality);
    EXPECT_EQ(p->BitsPerSample, defaults.BitsPerSample);
    EXPECT_EQ(p->SamplesPerPixel, defaults.SamplesPerPixel);
    EXPECT_EQ(p->JPEG_ColorSpace, defaults.JPEG_ColorSpace);
    EXPECT_EQ(p->BMP_Version, defaults.BMP_Version);
  }
  ASSERT_EQ(mio.ParamsCount(), 4);
  // Two of the three inserts went in front of the original record, so it has moved from index 0 to
  // 2 and is still the same object.
  EXPECT_EQ(mio.Params(2), first);

  TIOParamsVals* zero = mio.Params(0);
  zero->JPEG_Quality = 12;
  zero->BitsPerSample = 1;
  zero->Width = 640;  // not a saving option
  // Takes record 0 as the source for the others. Only the saving options may spread, which the
  // Width check in the loop tells apart.
  mio.AssignParamsToAll();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(mio.Params(i)->JPEG_Quality, 12);
    EXPECT_EQ(mio.Params(i)->BitsPerSample, 1);
    EXPECT_EQ(mio.Params(i)->Width, i == 0 ? 640 : defaults.Width);
  }
}

TEST(MIORecords, ViewGoingAwayDetaches) {
  TVizidAdMIO mio;
  {
    // The view is the inner object, so it is destroyed while the component is still alive and
    // attached. The component has to drop its pointer by then.
    THeadlessMView view;
    mio.SetAttachedMView(&view);
    view.InsertImage(0);
    EXPECT_EQ(mio.AttachedMView(), &view);
  }
  EXPECT_EQ(mio.AttachedMView(), nullptr);
  // Losing the view doesn't clear the records; the one for the deleted view's item remains.
  EXPECT_EQ(mio.ParamsCount(), 1);
  // And a view's own component follows the view.
  THeadlessMView view;
  // The item is inserted before GetMIO is first called here, so its record shows that the view's
  // own component picks up existing items.
  view.InsertImage(0);
  TVizidAdMIO* own = view.GetMIO();
  EXPECT_EQ(own, view.GetMIO());
  EXPECT_EQ(own->AttachedMView(), &view);
  EXPECT_EQ(own->ParamsCount(), 1);
}

TEST(MIORecords, ThumbnailViewsOwnComponent) {
  // The counters and the image are declared outside the view's scope because the handlers hold
  // references to them and must not outlive them.
  int finishes = 0;
  std::vector<int> progress;
  TIEBitmap image;
  image.Allocate(4, 4, ie24RGB);
  {
    TVizidAdMView view;
    // This handler is set before the component is first asked for, and the progress handler after
    // it. Both must arrive, so the order of setting handlers and calling GetMIO doesn't matter.
    view.SetOnFinishWork([&finishes](TObject*) { ++finishes; });
    TVizidAdMIO* own = view.GetMIO();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own, view.GetMIO());
    EXPECT_EQ(own->AttachedMView(), &view);
    view.SetOnProgress([&progress](TObject*, int per) { progress.push_back(per); });
    for (int k = 0; k < 3; ++k) view.AppendIEBitmap(&image);
    EXPECT_EQ(own->ParamsCount(), 3);
    view.DeleteImage(1);
    EXPECT_EQ(own->ParamsCount(), 2);
    // The view's handlers reach its component.
    own->LoadFromFile("");
    // Loading an empty name still finishes exactly once and reports 100 per cent as its only
    // progress.
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(progress, std::vector<int>{100});
  }
}

// ---------------------------------------------------------------------------
// Load dispatch

// Records which loader a name reached instead of loading.
class TRecordingMIO : public TVizidAdMIO {
public:
  std::vector<std::string> Calls;
  int Finishes = 0;
  TRecordingMIO() {
    // The count shows that a load reports its end once, even though it passes through both the
    // dispatcher and a specific loader.
    OnFinishWork = [this](TObject*) { ++Finishes; };
  }
  void LoadFromFileGIF(const std::string& n) override { Record("gif", n); }
  void LoadFromFileTIFF(const std::string& n) override { Record("tiff", n); }
  void LoadFromFileICO(const std::string& n) override { Record("ico", n); }
  void LoadFromFileDCX(const std::string& n) override { Record("dcx", n); }
  void LoadFromFileDICOM(const std::string& n) override { Record("dicom", n); }
  void LoadFromFileAVI(const std::string& n) override { Record("avi", n); }
  void LoadFromMediaFile(const std::string& n) override { Record("media", n); }
  void LoadFromURL(const std::string& n) override { Record("url", n); }

private:
  void Record(const char* what, const std::string&) {
    // Each replaced loader opens its own finish scope inside the dispatcher's call, and the tests
    // still expect a single finish, so nested scopes must not report twice.
    TFinishScope finish(*this);
    Calls.push_back(what);
  }
};

struct TDispatchCase {
  std::string name;
  std::string expect;  // the loader, "view" for the one-item path, "" for none
};

// Apart from the PNG, the local names here don't exist on disk. Their loader is chosen from the
// name alone, in either letter case; the PNG takes the one-item path through the view.
TEST(MIODispatch, LoadFromFileByUrlAndExtension) {
  TempDir dir;
  const std::string png = MakePNG(dir.File("a.png"));
  const std::vector<TDispatchCase> cases = {
      {dir.File("x.GIF"), "gif"},       {dir.File("x.gif"), "gif"},     {dir.File("x.tif"), "tiff"},
      {dir.File("x.TIFF"), "tiff"},     {dir.File("x.xif"), "tiff"},    {dir.File("x.fax"), "tiff"},
      {dir.File("x.g3f"), "tiff"},      {dir.File("x.g3n"), "tiff"},    {dir.File("x.ico"), "ico"},
      {dir.File("x.dcx"), "dcx"},       {dir.File("x.dcm"), "dicom"},   {dir.File("x.DICOM"), "dicom"},
      {dir.File("x.dic"), "dicom"},     {dir.File("x.v2"), "dicom"},    {dir.File("x.avi"), "avi"},
      {dir.File("x.AVI"), "avi"},       {png, "view"},                  {dir.File("x.xyz"), "media"},
      {dir.File("noext"), "media"},     {"http://example.com/a.png", "url"},
      {"FTP://example.com/a.gif", "url"}, {"   ", ""},                  {"", ""},
  };
  for (const TDispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    THeadlessMView view;
    TRecordingMIO mio;
    mio.SetAttachedMView(&view);
    // Claims success without reading anything, so only the choice of path is under test, not
    // decoding.
    view.OnLoadImageFromFile = [](int32_t, const std::string&, int32_t) { return true; };
    mio.LoadFromFile(c.name);
    EXPECT_EQ(mio.Finishes, 1);
    // Blank names reach no loader and no view, but they still set Aborting and finish once, so a
    // caller waiting for the end is not left hanging.
    if (c.expect.empty()) {
      EXPECT_TRUE(mio.Aborting());
      EXPECT_TRUE(mio.Calls.empty());
      EXPECT_TRUE(view.LoadCalls.empty());
    } else if (c.expect == "view") {
      EXPECT_TRUE(mio.Calls.empty());
      ASSERT_EQ(view.LoadCalls.size(), 1u);
      EXPECT_EQ(view.LoadCalls[0].FileName, c.name);
      EXPECT_EQ(view.LoadCalls[0].FrameIndex, 0);
      // The one-item path inserts the item itself before asking the view to load frame 0 into it.
      EXPECT_EQ(view.ImageCount(), 1);
      EXPECT_FALSE(mio.Aborting());
    } else {
      ASSERT_EQ(mio.Calls.size(), 1u);
      EXPECT_EQ(mio.Calls[0], c.expect);
      EXPECT_TRUE(view.LoadCalls.empty());
    }
  }
  // Without a view a readable single image has nowhere to go: the media loader.
  TRecordingMIO alone;
  alone.LoadFromFile(png);
  EXPECT_EQ(alone.Calls, std::vector<std::string>{"media"});
}

TEST(MIODispatch, ByContentAndByType) {
  TempDir dir;
  const std::string png = MakePNG(dir.File("a.png"));
  // The same PNG bytes under a misleading and an unknown extension, so that type, content and name
  // can disagree.
  fs::copy_file(png, dir.File("png.gif"));
  fs::copy_file(png, dir.File("png.xyz"));
  struct TTypeCase {
    TIEFileFormatId type;
    std::string expect;
  };
  // An explicit type decides alone. Types with a loader of their own go there, PNG and JPEG become
  // one item in the view, and the rest fall through to the media loader.
  const std::vector<TTypeCase> types = {{ioTIFF, "tiff"}, {ioGIF, "gif"},     {ioICO, "ico"},    {ioAVI, "avi"},
                                        {ioDCX, "dcx"},   {ioDICOM, "dicom"}, {ioPNG, "view"},   {ioJPEG, "view"},
                                        {ioPS, "media"},  {250, "media"}};
  for (const TTypeCase& c : types) {
    SCOPED_TRACE(c.type);
    THeadlessMView view;
    view.OnLoadImageFromFile = [](int32_t, const std::string&, int32_t) { return true; };
    TRecordingMIO mio;
    mio.SetAttachedMView(&view);
    // The name's extension never overrules the type.
    mio.LoadFromFileFormat(dir.File("png.gif"), c.type);
    EXPECT_EQ(mio.Finishes, 1);
    if (c.expect == "view") {
      EXPECT_TRUE(mio.Calls.empty());
      EXPECT_EQ(view.LoadCalls.size(), 1u);
    } else {
      EXPECT_EQ(mio.Calls, std::vector<std::string>{c.expect});
    }
  }
  // By content: a PNG named ".gif" or ".xyz" is one item the view loads.
  for (const char* name : {"png.gif", "png.xyz", "a.png"}) {
    SCOPED_TRACE(name);
    THeadlessMView view;
    view.OnLoadImageFromFile = [](int32_t, const std::string&, int32_t) { return true; };
    TRecordingMIO mio;
    mio.SetAttachedMView(&view);
    mio.LoadFromFileAuto(dir.File(name));
    EXPECT_TRUE(mio.Calls.empty());
    EXPECT_EQ(view.LoadCalls.size(), 1u);
    EXPECT_EQ(mio.Finishes, 1);
  }
  // Content that tells nothing goes by extension.
  WriteFileBytes(dir.File("junk.tif"), "not an image at all");
  // No view is attached here: a TIFF name reaches its loader without one.
  TRecordingMIO mio;
  mio.LoadFromFileAuto(dir.File("junk.tif"));
  EXPECT_EQ(mio.Calls, std::vector<std::string>{"tiff"});
  EXPECT_EQ(mio.Finishes, 1);
}

TEST(MIODispatch, OneItemGoesBeforeTheSelectedItemAndFailsWithoutTrace) {
  TempDir dir;
  const std::string png = MakePNG(dir.File("a.png"));
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  for (int k = 0; k < 3; ++k) {
    view.InsertImage(k);
    Tag(view, mio, k, k);
  }
  // The view's loader reads the file into the item.
  view.OnLoadImageFromFile = [&view](int32_t index, const std::string& name, int32_t) {
    TIEBitmap b;
    auto io = TVizidAdIO::CreateFromIEBitmap(&b);
    io->LoadFromFile(name);
    if (io->Aborting()) return false;
    view.SetIEBitmap(index, &b);
    return true;
  };
  // With item 1 selected, the new item takes index 1 and the old item 1 moves to 2. That is why
  // record 2 carries the name "1" afterwards; width 5 is MakePNG's default.
  view.SetSelectedImage(1);
  mio.LoadFromFile(png);
  EXPECT_FALSE(mio.Aborting());
  ASSERT_EQ(view.ImageCount(), 4);
  EXPECT_EQ(view.GetItem(1).Image->Width(), 5);
  EXPECT_EQ(view.LoadCalls.at(0).Index, 1);
  EXPECT_EQ(mio.Params(2)->FileName, "1");

  // A load that fails leaves no empty item behind.
  view.OnLoadImageFromFile = [](int32_t, const std::string&, int32_t) { return false; };
  // With no selection the attempt has no item to go before. Both counts must return to 4, so the
  // item inserted for the load and its record are removed together.
  view.ClearSelection();
  mio.LoadFromFile(png);
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(view.ImageCount(), 4);
  EXPECT_EQ(mio.ParamsCount(), 4);
}

// ---------------------------------------------------------------------------
// The multi-page TIFF save loop

struct TPage {
  // One call of the page writer as it looked on entry: 0 for the first page of a file and 1 for a
  // page added to it.
  int insert;
  int itemId;
  TIOParamsVals* record;
  // Copied at the time of writing, whereas `record` is a pointer whose contents can change later.
  // This proves the index was set before the writer ran, not after the save.
  int32_t imageIndex;
  uint8_t dither;
  int64_t position;
};

class TPageRecordingMIO : public TVizidAdMIO {
public:
  std::vector<TPage> Pages;
  std::vector<int> Progress;
  int Finishes = 0;
  // Compared with the exact reported value, so it has to be one the loop really reports. For three
  // pages those are 0, 33, 66 and 100; with 50 nothing would stop.
  int AbortAt = -1;  // sets Aborting from OnProgress at this per cent
  int FailAt = -1;   // the writer fails on this page
  TPageRecordingMIO() {
    OnProgress = [this](TObject*, int per) {
      Progress.push_back(per);
      if (per == AbortAt) SetAborting(true);
    };
    OnFinishWork = [this](TObject*) { ++Finishes; };
  }

protected:
  // Replaces the encoder with a few bytes of text, so the order, records and positions of the save
  // loop can be checked without reading a TIFF.
  int WriteTIFFPage(TStream& s, int insert, TIEBitmap* b, TIOParamsVals& p, TIOProgressRecord& pr) override {
    // Checked before the page is recorded, so FailAt = 1 means the second call fails and Pages
    // holds just one entry.
    if (static_cast<int>(Pages.size()) == FailAt) {
      pr.Abort();
      return 0;
    }
    Pages.push_back({insert, b->Width() - 1, &p, p.ImageIndex, b->DitherMethod, s.Position()});
    // Later pages go after the ones before, as a TIFF appends them.
    if (insert == 1) s.Seek(0, soEnd);
    // Numbered after the push, so three pages give "page1page2page3" and a file's contents show
    // which pages were written and in what order.
    const std::string bytes = "page" + std::to_string(Pages.size());
    s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    return static_cast<int>(Pages.size());
  }
};

// The view is declared before the component, so the component is destroyed first. Items 0 to 2
// carry ids equal to their index.
struct TSaveFixture {
  THeadlessMView view;
  TPageRecordingMIO mio;
  TSaveFixture() {
    mio.SetAttachedMView(&view);
    for (int k = 0; k < 3; ++k) {
      view.InsertImage(k);
      Tag(view, mio, k, k);
    }
  }
};

TEST(MIOSaveTIFF, AllItemsInOrderWithTheirRecords) {
  TSaveFixture f;
  f.mio.SetDitherMethod(0);
  TMemoryStream stream;
  // Four bytes already in the stream move the start of the TIFF to position 4, which shows that
  // the loop keeps the caller's position and does not assume zero.
  stream.Write("HEAD", 4);
  f.mio.SaveToStreamTIFF(stream, false);
  EXPECT_FALSE(f.mio.Aborting());
  ASSERT_EQ(f.mio.Pages.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const TPage& p = f.mio.Pages[static_cast<size_t>(k)];
    EXPECT_EQ(p.insert, k == 0 ? 0 : 1);
    EXPECT_EQ(p.itemId, k);
    EXPECT_EQ(p.record, f.mio.Params(k));
    EXPECT_EQ(p.imageIndex, k);
    EXPECT_EQ(p.dither, 0);
    EXPECT_EQ(p.position, 4);  // every page is given the file's start
  }
  // Page k of n reports k * 100 / n in whole numbers, so 1 * 100 / 3 gives 33; a final 100 closes
  // the save.
  EXPECT_EQ(f.mio.Progress, (std::vector<int>{0, 33, 66, 100}));
  EXPECT_EQ(f.mio.Finishes, 1);
}

TEST(MIOSaveTIFF, SelectedOnlyFollowsTheSelectionOrder) {
  TSaveFixture f;
  // The selection is given in reverse of the item order, so a loop that walked the items by index
  // would write item 0 first and fail.
  f.view.SetMultiSelection({2, 0});
  TMemoryStream stream;
  f.mio.SaveToStreamTIFF(stream, true);
  ASSERT_EQ(f.mio.Pages.size(), 2u);
  EXPECT_EQ(f.mio.Pages[0].itemId, 2);
  EXPECT_EQ(f.mio.Pages[0].record, f.mio.Params(2));
  EXPECT_EQ(f.mio.Pages[0].insert, 0);
  EXPECT_EQ(f.mio.Pages[1].itemId, 0);
  EXPECT_EQ(f.mio.Pages[1].record, f.mio.Params(0));
  EXPECT_EQ(f.mio.Pages[1].insert, 1);
  // Each saved record learns its page.
  EXPECT_EQ(f.mio.Params(2)->ImageIndex, 0);
  EXPECT_EQ(f.mio.Params(0)->ImageIndex, 1);
  // No dither method is set in this test, so 1 is the component's default arriving in the page's
  // bitmap.
  EXPECT_EQ(f.mio.Pages[1].dither, 1);
  EXPECT_EQ(f.mio.Progress, (std::vector<int>{0, 50, 100}));
}

TEST(MIOSaveTIFF, OnTheThumbnailView) {
  TVizidAdMView view;
  TPageRecordingMIO mio;
  mio.SetAttachedMView(&view);
  for (int k = 0; k < 3; ++k) {
    view.InsertImage(k);
    // Ids start at 4 here, so an item's id can't be mistaken for its index or its page number.
    Tag(view, mio, k, k + 4);
  }
  TMemoryStream stream;
  mio.SaveToStreamTIFF(stream, false);
  ASSERT_EQ(mio.Pages.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(mio.Pages[static_cast<size_t>(k)].itemId, k + 4);
    EXPECT_EQ(mio.Pages[static_cast<size_t>(k)].record, mio.Params(k));
  }
  EXPECT_EQ(mio.Progress, (std::vector<int>{0, 33, 66, 100}));
  view.SetEnableMultiSelect(true);
  view.SetSelectedImage(2);
  // Clearing the recorder restarts its page count, so the second save is checked alone.
  mio.Pages.clear();
  mio.SaveToStreamTIFF(stream, true);
  ASSERT_EQ(mio.Pages.size(), 1u);
  EXPECT_EQ(mio.Pages[0].itemId, 6);
  // The first save left 2 in this record. Saved as the only selected item it becomes page 0, so
  // the index counts pages, not items.
  EXPECT_EQ(mio.Params(2)->ImageIndex, 0);
}

TEST(MIOSaveTIFF, FileIsReplacedOnlyWhenEveryPageWasWritten) {
  TempDir dir;
  const std::string target = dir.File("m.tif");
  WriteFileBytes(target, "old contents");
  {
    TSaveFixture f;
    // Page index 1 of three reports 33, and by then two pages have been recorded. The partial
    // output must not reach the target.
    f.mio.AbortAt = 33;  // stop after the second page
    f.mio.SaveToFileTIFF(target, false);
    EXPECT_TRUE(f.mio.Aborting());
    EXPECT_EQ(f.mio.Pages.size(), 2u);
    EXPECT_EQ(f.mio.Finishes, 1);
    EXPECT_EQ(ReadFileBytes(target), "old contents");
  }
  {
    TSaveFixture f;
    f.mio.SaveToFileTIFF(target, false);
    EXPECT_FALSE(f.mio.Aborting());
    EXPECT_EQ(ReadFileBytes(target), "page1page2page3");
  }
  // Only the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(MIOSaveTIFF, NothingToWriteCreatesNoFile) {
  TempDir dir;
  const std::string existing = dir.File("old.tif");
  WriteFileBytes(existing, "keep me");
  struct TCase {
    const char* what;
    int items;
    bool attach;
    bool selectedOnly;
  };
  // The last case has items and a view but selects nothing, and asks for the selection only. That
  // must count as nothing to write and not fall back to all items.
  for (const TCase& c : {TCase{"no view", 0, false, false}, TCase{"no items", 0, true, false},
                         TCase{"no selection", 3, true, true}}) {
    SCOPED_TRACE(c.what);
    THeadlessMView view;
    TPageRecordingMIO mio;
    if (c.attach) mio.SetAttachedMView(&view);
    for (int k = 0; k < c.items; ++k) view.InsertImage(k);
    mio.SaveToFileTIFF(dir.File("new.tif"), c.selectedOnly);
    EXPECT_TRUE(mio.Aborting());
    EXPECT_FALSE(fs::exists(dir.File("new.tif")));
    EXPECT_EQ(mio.Finishes, 1);
    mio.SaveToFileTIFF(existing, c.selectedOnly);
    EXPECT_EQ(ReadFileBytes(existing), "keep me");
    TMemoryStream s;
    mio.SaveToStreamTIFF(s, c.selectedOnly);
    EXPECT_EQ(s.Size(), 0);
    EXPECT_TRUE(mio.Pages.empty());
    // One finish for each of the three saves: new file, existing file and stream.
    EXPECT_EQ(mio.Finishes, 3);
  }
}

TEST(MIOSaveTIFF, FailingWriterLeavesTheTargetWhole) {
  TempDir dir;
  const std::string target = dir.File("m.tif");
  WriteFileBytes(target, "old contents");
  TSaveFixture f;
  // Zero-based, so the second page fails. Unlike the abort from OnProgress, the stop here comes
  // from inside the writer through its progress record.
  f.mio.FailAt = 1;
  f.mio.SaveToFileTIFF(target, false);
  EXPECT_TRUE(f.mio.Aborting());
  EXPECT_EQ(f.mio.Pages.size(), 1u);  // no page after the failing one
  EXPECT_EQ(f.mio.Finishes, 1);
  EXPECT_EQ(ReadFileBytes(target), "old contents");
}

TEST(MIOSaveTIFF, PagesReadBackInIndependentReaders) {
  // This test uses the real page writer, and the sizes are read by an external tool so that writer
  // and reader can't share the same mistake.
  if (!HaveTool("identify")) LUMARIS_MISSING() << "ImageMagick is needed";
  TempDir dir;
  const std::string target = dir.File("pages.tif");
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  for (int k = 0; k < 3; ++k) {
    view.InsertImage(k);
    TIEBitmap b;
    b.Allocate(10 + k, 5 + k, ie24RGB);
    // The fill value holds blue in its high byte and red in its low byte. Adding k up to 2 changes
    // red only, from F0 to F2, with no carry into green.
    b.Fill(0x2040F0 + k);
    view.SetIEBitmap(k, &b);
  }
  mio.SaveToFileTIFF(target, false);
  ASSERT_FALSE(mio.Aborting());
  EXPECT_EQ(TrimLineEnds(CaptureOutput("identify -format '%wx%h ' " + ShellQuote(target))), "10x5 11x6 12x7 ");
  // And back through the frame loader.
  THeadlessMView back;
  TVizidAdMIO reader;
  reader.SetAttachedMView(&back);
  reader.LoadFromFile(target);
  EXPECT_FALSE(reader.Aborting());
  ASSERT_EQ(back.ImageCount(), 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(back.GetItem(k).Image->Width(), 10 + k);
    // Size and colour both depend on k, so swapped pages or swapped red and blue channels would
    // fail.
    const TRGB c = back.GetItem(k).Image->GetPixelAsRGB(1, 1);
    EXPECT_EQ(c.r, 0xF0 + k);
    EXPECT_EQ(c.b, 0x20);
  }
}

// ---------------------------------------------------------------------------
// The parameters dialog

class TTestPreviews : public TfIOPreviews {
public:
  // Lives outside the dialog and collects what happened to it, because the component creates and
  // destroys the dialog itself and a test never holds it.
  struct TSeen {
    int created = 0, shown = 0;
    TMsgLanguage language = msSystem;
    int previewWidth = -1;
    struct {
      bool DefaultLockPreview = false, ApplyButtonVisible = false, Simplified = false;
      TIOParamsVals* Params = nullptr;
      int32_t PageControlHeight = 0, FormHeight = 0;
      // Starts at a value the tests never expect, so a dither method that was not passed on is
      // noticed.
      uint8_t DitherMethod = 9;
      TFont Font;
    } settings;
  };
  explicit TTestPreviews(TSeen& seen, int result) : fSeen(seen), fResult(result) { ++fSeen.created; }
  void ApplyLanguage(TMsgLanguage l) override { fSeen.language = l; }
  void SetPreviewImage(TIEBitmap* image) override { fSeen.previewWidth = image ? image->Width() : -1; }
  // Stands in for the user: notes the settings, changes one option in the record and closes at
  // once with the preset result. Settings are copied here because the component must have filled
  // them in before showing.
  int ShowModal() override {
    ++fSeen.shown;
    CopySettings();
    if (Params) Params->JPEG_Quality = 33;  // the user's edit
    return fResult;
  }
  // Copies the settings once more, so those of a dialog that was created but never shown are
  // recorded too.
  ~TTestPreviews() override { CopySettings(); }

private:
  void CopySettings() {
    fSeen.settings.DefaultLockPreview = DefaultLockPreview;
    fSeen.settings.ApplyButtonVisible = ApplyButtonVisible;
    fSeen.settings.Params = Params;
    fSeen.settings.Simplified = Simplified;
    fSeen.settings.PageControlHeight = PageControlHeight;
    fSeen.settings.FormHeight = FormHeight;
    fSeen.settings.DitherMethod = DitherMethod;
    fSeen.settings.Font = Font;
  }
  // A reference, so the TSeen must outlive every dialog made with it.
  TSeen& fSeen;
  int fResult;
};

TEST(MIOPreviews, SelectPagesAddsThePageOfTheFileType) {
  struct TCase {
    TIEFileFormatId type;
    uint16_t page;
  };
  const std::vector<TCase> cases = {{ioTIFF, iedpTIFF}, {ioGIF, iedpGIF},  {ioJPEG, iedpJPEG}, {ioPCX, iedpPCX},
                                    {ioBMP, iedpBMP},   {ioPNG, iedpPNG},  {ioTGA, iedpTGA},   {ioJP2, iedpJ2000},
                                    {ioJ2K, iedpJ2000}, {ioICO, iedpNone}, {ioDCX, iedpNone},  {ioUnknown, iedpNone}};
  TTestPreviews::TSeen seen;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.type);
    TIOParamsVals p;
    p.FileType = c.type;
    TTestPreviews d(seen, 1);
    d.Params = &p;
    // True only when a page was added for the type. A PNG ends with the file-type request plus the
    // PNG page; an ICO ends with the request alone and gets false.
    EXPECT_EQ(d.SelectPages(iedpFileType), c.page != iedpNone);
    EXPECT_EQ(d.Pages(), iedpFileType | c.page);
    // Without the file-type request nothing is added, and any set but exactly {2} shows.
    EXPECT_TRUE(d.SelectPages(iedpJPEG));
    EXPECT_EQ(d.Pages(), iedpJPEG);
    EXPECT_TRUE(d.SelectPages(iedpNone));
  }
}

struct TPreviewsFixture {
  THeadlessMView view;
  TVizidAdMIO mio;
  TTestPreviews::TSeen seen;
  // Read when the factory runs, not when it is installed, so a test can change the answer between
  // two dialogs.
  int result = 1;
  TIEPreviewsFactory old;
  int32_t oldDpi = IEScreenDPIY;
  TPreviewsFixture() {
    // The dialog heights expected in the tests (122 and 330) are for 96 dpi; fixing the value
    // keeps them independent of the machine.
    IEScreenDPIY = 96;
    // The factory is global and captures this fixture, so it must be taken out before the fixture
    // dies. The returned previous factory is kept for that.
    old = IESetPreviewsFactory(
        [this](TComponent*) { return std::unique_ptr<TfIOPreviews>(new TTestPreviews(seen, result)); });
    mio.SetAttachedMView(&view);
    for (int k = 0; k < 3; ++k) {
      view.InsertImage(k);
      // Ids 10 to 12 give widths 11 to 13, which lets previewWidth tell whose image the dialog was
      // given.
      Tag(view, mio, k, k + 10);
    }
  }
  ~TPreviewsFixture() {
    IESetPreviewsFactory(old);
    IEScreenDPIY = oldDpi;
  }
};

TEST(MIOPreviews, WithoutFactoryOrViewNoDialog) {
  TIEPreviewsFactory old = IESetPreviewsFactory(nullptr);
  THeadlessMView view;
  view.InsertImage(0);
  TVizidAdMIO mio;
  EXPECT_FALSE(mio.DoPreviews(0, iedpAll));  // no view
  mio.SetAttachedMView(&view);
  EXPECT_FALSE(mio.DoPreviews(0, iedpAll));  // no factory
  bool asked = false;
  // With still no factory installed, a handler that sets handled makes DoPreviews return true
  // without any dialog.
  mio.OnDoPreviews = [&asked](TObject*, bool& handled) {
    asked = true;
    handled = true;
  };
  EXPECT_TRUE(mio.DoPreviews(0, iedpAll));
  EXPECT_TRUE(asked);
  IESetPreviewsFactory(old);
}

TEST(MIOPreviews, DialogEditsTheItemsRecord) {
  TPreviewsFixture f;
  f.mio.SetPreviewsParams(ioppApplyButton);
  f.mio.SetDitherMethod(0);
  TFont font;
  font.Name = "Test Font";
  f.mio.SetPreviewFont(font);
  f.mio.SetMsgLanguage(msItalian);
  EXPECT_EQ(f.view.SelectedImage(), -1);
  // The index picks the record to edit, while the preview image comes from the selected item. Here
  // that is record 2 with the image of item 0, whose id 10 gives width 11.
  EXPECT_TRUE(f.mio.DoPreviews(2, iedpAll));
  EXPECT_EQ(f.view.SelectedImage(), 0);  // item 0 selected when none was
  EXPECT_EQ(f.seen.shown, 1);
  EXPECT_EQ(f.seen.previewWidth, 11);  // the selected item's image
  EXPECT_EQ(f.seen.settings.Params, f.mio.Params(2));
  EXPECT_EQ(f.mio.Params(2)->JPEG_Quality, 33);
  EXPECT_NE(f.mio.Params(1)->JPEG_Quality, 33);
  EXPECT_TRUE(f.seen.settings.Simplified);
  EXPECT_EQ(f.seen.settings.PageControlHeight, 122);
  EXPECT_EQ(f.seen.settings.FormHeight, 330);
  EXPECT_FALSE(f.seen.settings.DefaultLockPreview);
  EXPECT_TRUE(f.seen.settings.ApplyButtonVisible);
  EXPECT_EQ(f.seen.settings.DitherMethod, 0);
  EXPECT_EQ(f.seen.settings.Font.Name, "Test Font");
  EXPECT_EQ(f.seen.language, msItalian);

  // Cancelled: false; a page set of exactly the file-type request shows nothing.
  f.result = 2;
  EXPECT_FALSE(f.mio.DoPreviews(0, iedpAll));
  EXPECT_EQ(f.seen.shown, 2);
  f.result = 1;
  EXPECT_FALSE(f.mio.DoPreviews(0, iedpFileType));
  EXPECT_EQ(f.seen.shown, 2);
  // Index beyond the records: no dialog.
  EXPECT_FALSE(f.mio.DoPreviews(7, iedpAll));
  EXPECT_EQ(f.seen.shown, 2);
}

TEST(MIOPreviews, AllItemsTakeItemZerosOptions) {
  TPreviewsFixture f;
  f.mio.SetSimplifiedParamsDialogs(false);
  f.view.SetSelectedImage(1);
  // Index -1 edits record 0 and then spreads its options to all. The preview still follows the
  // selection: item 1 has id 11 and so width 12.
  EXPECT_TRUE(f.mio.DoPreviews(-1, iedpAll));
  EXPECT_EQ(f.seen.settings.Params, f.mio.Params(0));
  EXPECT_EQ(f.seen.previewWidth, 12);
  EXPECT_FALSE(f.seen.settings.Simplified);
  EXPECT_EQ(f.seen.settings.FormHeight, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.mio.Params(i)->JPEG_Quality, 33) << i;
}

// ---------------------------------------------------------------------------
// Acquisition

TEST(MIOAcquire, AcquiredImagesBecomeItems) {
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  for (int k = 0; k < 2; ++k) {
    view.InsertImage(k);
    Tag(view, mio, k, k);
  }
  TIEBitmap scan;
  scan.Allocate(9, 3, ie24RGB);
  scan.Fill(0x123456);
  // Nine pixels of three bytes make 27, the first row without any padding. It is compared at the
  // end to detect a change to the caller's image.
  const std::string before(reinterpret_cast<const char*>(scan.GetScanline(0)), 27);
  std::vector<int32_t> told;
  mio.OnAfterAcquireBitmap = [&told](TObject*, int32_t index) { told.push_back(index); };
  bool handle = true;
  mio.OnAcquireBitmap = [&handle](TObject*, TIEBitmap*, bool& handled) { handled = handle; };

  TIOParamsVals* out = nullptr;
  // With handled set, the component adds no item, leaves the out pointer alone and does not call
  // OnAfterAcquireBitmap.
  mio.ReceiveAcquiredBitmap(&scan, out);
  EXPECT_EQ(view.ImageCount(), 2);  // the handler kept it
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(told.empty());

  handle = false;
  struct TCase {
    int32_t acquireIndex;
    int32_t expectItem;
  };
  // Starting from 2 items, -5 is clamped to 0 and makes 3; 99 is clamped to the end at 3 and makes
  // 4; 1 is in range and makes 5.
  for (const TCase& c : {TCase{-5, 0}, TCase{99, 3}, TCase{1, 1}}) {
    SCOPED_TRACE(c.acquireIndex);
    mio.SetAcquireIndex(c.acquireIndex);
    mio.ReceiveAcquiredBitmap(&scan, out);
    EXPECT_EQ(out, mio.Params(c.expectItem));
    EXPECT_EQ(view.GetItem(c.expectItem).Image->Width(), 9);
    EXPECT_EQ(view.GetItem(c.expectItem).DelayTime, 100);
    EXPECT_EQ(told.back(), c.expectItem);
    // The index moves past the new item, so a run of acquired pages lands in order and not
    // reversed.
    EXPECT_EQ(mio.AcquireIndex(), c.expectItem + 1);
  }
  EXPECT_EQ(view.ImageCount(), 5);
  EXPECT_EQ(mio.ParamsCount(), 5);
  // The caller's bitmap is untouched.
  EXPECT_EQ(scan.Width(), 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(scan.GetScanline(0)), 27), before);
  // No view: nothing.
  TVizidAdMIO alone;
  out = nullptr;
  alone.ReceiveAcquiredBitmap(&scan, out);
  EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------------------
// Downloads

TEST(MIODownload, TemporaryNamesComeFromTheRegistry) {
  TempDir dir;
  const std::string png = ReadFileBytes(MakePNG(dir.File("a.png")));
  struct TCase {
    std::string ext;      // as the download reported it
    std::string content;  // "png" or "junk"
    std::string expect;   // the extension used, "" for none
  };
  // A known extension wins even over differing content and is returned in lower case. Anything
  // else, such as "png;q=1" or a path, is dropped and the content decides; unrecognised content
  // then gives an empty result.
  const std::vector<TCase> cases = {
      {"png", "png", "png"},      {"../x", "png", "png"},     {"png;q=1", "png", "png"},
      {"", "png", "png"},         {"gif", "png", "gif"},      {"GIF", "png", "gif"},
      {"../../x", "png", "png"},  {"x/../../etc", "png", "png"}, {"jpeg", "junk", "jpeg"},
      {"", "junk", ""},           {"exe", "junk", ""},        {"../x", "junk", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("'" + c.ext + "' " + c.content);
    TMemoryStream s;
    // The two branches differ in kind, so the expression yields a temporary string; binding it to
    // a const reference keeps it alive to the end of the loop body.
    const std::string& bytes = c.content == "png" ? png : std::string("no image here");
    s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Writing leaves the position at the end. The check after the call requires that looking at
    // the content puts the position back to 0.
    s.SetPosition(0);
    const std::string got = TVizidAdMIO::DownloadExtension(c.ext, s);
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(s.Position(), 0);
    if (!got.empty()) {
      EXPECT_NE(FindFileFormatInfoByExtension(got), nullptr);
    }
  }
}

class TDownloadMIO : public TVizidAdMIO {
public:
  std::string Bytes, Ext;
  // Connect = false fails before a byte is written. Cancel delivers the whole file and still
  // returns true, but with Aborting set, so the caller has to look at both.
  bool Connect = true, Cancel = false;
  int Finishes = 0;
  TDownloadMIO() {
    OnFinishWork = [this](TObject*) { ++Finishes; };
  }

protected:
  bool DownloadURL(const std::string&, TStream& s, std::string& ext) override {
    if (!Connect) return false;
    s.Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    ext = Ext;
    if (Cancel) SetAborting(true);
    return true;
  }
};

TEST(MIODownload, DownloadedFileIsLoadedFromTheTemporaryFolderThenRemoved) {
  // The source PNG gets its own folder, so whatever appears in temp was put there by the
  // component.
  TempDir source, temp;
  const std::string oldTemp = IETempFolder();
  // A global setting, put back on the last line of the test; later tests in the same process would
  // otherwise use a folder that is gone.
  IESetTempFolder(temp.Path());
  const std::string png = ReadFileBytes(MakePNG(source.File("a.png"), 6, 2));
  for (const std::string ext : {"png", "../../x", "png;q=1", ""}) {
    SCOPED_TRACE(ext);
    THeadlessMView view;
    TDownloadMIO mio;
    mio.SetAttachedMView(&view);
    mio.Bytes = png;
    mio.Ext = ext;
    std::string loaded;
    // Keeps the temporary name for the checks below and decodes right away, because the file is
    // removed once the load ends.
    view.OnLoadImageFromFile = [&](int32_t index, const std::string& name, int32_t) {
      loaded = name;
      TIEBitmap b;
      auto io = TVizidAdIO::CreateFromIEBitmap(&b);
      io->LoadFromFile(name);  // decoded while the file exists
      view.SetIEBitmap(index, &b);
      return !io->Aborting();
    };
    mio.LoadFromURL("http://example.com/img");
    EXPECT_FALSE(mio.Aborting());
    EXPECT_EQ(mio.Finishes, 1);
    // For the extension "../../x" this shows that no part of the reported text found its way into
    // the path.
    EXPECT_EQ(fs::path(loaded).parent_path(), fs::path(temp.Path()));
    EXPECT_EQ(fs::path(loaded).extension(), ".png");
    ASSERT_EQ(view.ImageCount(), 1);
    EXPECT_EQ(view.GetItem(0).Image->Width(), 6);
    EXPECT_TRUE(mio.CurrentFileName().empty());
  }
  EXPECT_TRUE(fs::is_empty(temp.Path()));

  struct TCase {
    const char* what;
    bool connect, cancel;
    std::string bytes;
    bool aborting;
  };
  // Ext stays empty in these cases, so for the last one only the content can decide, and it
  // matches no image format.
  for (const TCase& c : {TCase{"no connection", false, false, png, true},
                         TCase{"cancelled", true, true, png, true},
                         TCase{"unknown content", true, false, "<html>error</html>", true}}) {
    SCOPED_TRACE(c.what);
    THeadlessMView view;
    TDownloadMIO mio;
    mio.SetAttachedMView(&view);
    mio.Connect = c.connect;
    mio.Cancel = c.cancel;
    mio.Bytes = c.bytes;
    // Goes in through LoadFromFile, so the address is recognised and passed on to the download,
    // and still just one finish is reported.
    mio.LoadFromFile("https://example.com/x");
    EXPECT_EQ(mio.Aborting(), c.aborting);
    EXPECT_EQ(mio.Finishes, 1);
    // A failed download must leave no item, ask the view for nothing and keep no temporary file.
    EXPECT_EQ(view.ImageCount(), 0);
    EXPECT_TRUE(view.LoadCalls.empty());
    EXPECT_TRUE(fs::is_empty(temp.Path()));
  }
  IESetTempFolder(oldTemp);
}

}  // namespace
