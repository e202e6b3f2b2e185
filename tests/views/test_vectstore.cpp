// Vector objects without a widget: handles, records, copies, the shared
// picture table, the selection and the extent; the view's events; the store
// on a second thread.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "platform/base/clipformats.h"
#include "processing/ieprocunit.h"
#include "views/ietextformat.h"
#include "views/ievect.h"
#include "views/ievectstore.h"

namespace {

// The bytes depend only on the size and the seed, so two calls with equal arguments give equal
// pictures in separate memory, which the sharing tests need. The sum wraps at 256 through the
// cast. With seed 3, the byte at x 1, y 1 is 3 + 7 + 13 = 23.
std::unique_ptr<TIEBitmap> Picture(int32_t w, int32_t h, uint8_t seed) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    // The row pointer is fetched anew for each line, so the loop assumes nothing about how rows
    // follow each other in memory; 3 * w is the three bytes of each 24-bit pixel.
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < 3 * w; ++x) row[x] = static_cast<uint8_t>(seed + 7 * x + 13 * y);
  }
  return b;
}

// An 8-bit indexed picture whose pixels are all index 1, with a palette
// entry 1 of the colour given.
std::unique_ptr<TIEBitmap> IndexedPicture(TRGB colour) {
  auto b = std::make_unique<TIEBitmap>(6, 4, ie8p);
  for (int32_t y = 0; y < 4; ++y) std::memset(b->GetScanline(y), 1, 6);
  b->SetPaletteColor(1, RGB(colour.r, colour.g, colour.b));
  return b;
}

// The object is first made from the template and only then given its kind, so a test that changed
// the template sees those values in the new object before the kind is applied.
int32_t Add(TIEVObjectStore& s, TIEVObjectKind kind) {
  const int32_t h = s.AddNewObject();
  s.SetObjKind(h, kind);
  return h;
}

// A custom class that counts its instances and remembers its handle.
struct TTestCustom : TIEVCustomObject {
  static inline int live = 0;
  int assigned = 0;
  int value = 0;
  TTestCustom() { ++live; }
  ~TTestCustom() override { --live; }
  std::unique_ptr<TIEVCustomObject> Clone() const override {
    auto c = std::make_unique<TTestCustom>();
    c->value = value;
    return c;
  }
  void HandleAssigned() override { ++assigned; }
};

}  // namespace

TEST(VectStore, HandlesStayAcrossRemovalAndTheLastOneIsReused) {
  TIEVObjectStore s;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.AddNewObject(), i);
  // Slot 3 stays behind as a dead one: four objects remain, yet the next handle is 5, not 3 or 4.
  // A caller that holds handle 4 can go on using it.
  s.RemoveObject(3);
  EXPECT_EQ(s.ObjectCount(), 4);
  for (int32_t h : {0, 1, 2, 4}) EXPECT_TRUE(s.IsValidObject(h)) << h;
  EXPECT_FALSE(s.IsValidObject(3));
  EXPECT_EQ(s.ZOrder(), (std::vector<int32_t>{0, 1, 2, 4}));
  EXPECT_EQ(s.AddNewObject(), 5);
  // Removing the last-added one lets the next take its handle.
  s.RemoveObject(IEV_LAST);
  EXPECT_EQ(s.AddNewObject(), 5);
  EXPECT_EQ(s.ObjectCount(), 5);
}

TEST(VectStore, AccessorsIgnoreHandlesThatNameNoObject) {
  TIEVObjectStore s;
  // -2 with no object at all.
  s.SetObjText(IEV_LAST, "x");
  EXPECT_EQ(s.GetObjText(IEV_LAST), "");
  s.AddNewObject();
  s.AddNewObject();
  s.RemoveObject(0);  // a dead slot
  int repaints = 0;
  // The hook is attached only after the objects are set up, so the count covers just the calls in
  // the loop.
  s.OnRepaint = [&] { ++repaints; };
  // These are a removed slot, an index past the end of the array, two special values that name no
  // single object here, and a negative number with no meaning. Setters must do nothing with them
  // and getters must answer the neutral value.
  for (int32_t h : {0, 7, IEV_NONE, IEV_ALL, -9}) {
    SCOPED_TRACE(h);
    s.SetObjText(h, "t");
    s.SetObjKind(h, iokText);
    s.SetObjLeft(h, 5);
    s.SetObjWidth(h, 5);
    s.SetObjBrushColor(h, clRed);
    s.SetObjTransparency(h, 9);
    s.SetObjFontName(h, "X");
    s.SetObjUserDataLength(h, 4);
    // The template's picture is passed so that a setter which wrongly took hold of it would raise
    // its reference count, which is checked after the loop.
    s.SetObjBitmap(h, s.GetObjBitmap(IEV_TEMPLATE));
    s.SetObjBitmapIndex(h, 0);
    s.AddPolylinePoint(h, 1, 1);
    s.SelectObject(h);
    s.RemoveObject(h);
    EXPECT_EQ(s.GetObj(h), nullptr);
    EXPECT_EQ(s.GetObjText(h), "");
    EXPECT_EQ(s.GetObjKind(h), iokNone);
    EXPECT_EQ(s.GetObjBrushColor(h), 0);
    EXPECT_EQ(s.GetObjTransparency(h), 0);
    EXPECT_EQ(s.GetObjFontHeight(h), 0);
    EXPECT_EQ(s.GetObjSoftShadow(h), nullptr);
    EXPECT_EQ(s.GetObjBitmap(h), nullptr);
    EXPECT_FALSE(s.IsSelected(h));
  }
  EXPECT_EQ(repaints, 0);
  EXPECT_EQ(s.ObjectCount(), 1);
  EXPECT_EQ(s.SelectedObjectCount(), 0);
  EXPECT_EQ(s.BitmapEntry(0)->RefCount, 1);  // only the template's picture
  // -2 names object 1 (the last of the array); the template never repaints.
  s.SetObjText(IEV_LAST, "last");
  EXPECT_EQ(s.GetObjText(1), "last");
  EXPECT_EQ(repaints, 1);
  s.SetObjText(IEV_TEMPLATE, "tpl");
  s.SetObjLeft(IEV_TEMPLATE, 3);
  EXPECT_EQ(repaints, 1);
}

TEST(VectStore, SelectionKeepsOrderAndAnswersNoneOutside) {
  TIEVObjectStore s;
  for (int i = 0; i < 4; ++i) s.AddNewObject();
  int changes = 0;
  s.OnSelectionChange = [&] { ++changes; };
  s.SelectObject(2);
  s.SelectObject(IEV_LAST);  // 3
  s.SelectObject(2);         // already selected: no change
  // Three calls give two events, because selecting object 2 again neither reports a change nor
  // moves it behind object 3.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(s.GetSelectedObject(0), 2);
  EXPECT_EQ(s.GetSelectedObject(1), 3);
  EXPECT_EQ(s.GetSelectedObject(5), IEV_NONE);
  EXPECT_EQ(s.GetSelectedObject(-1), IEV_NONE);
  // An object that is not selectable never enters.
  s.GetObj(0)->Style &= static_cast<uint8_t>(~ievsSelectable);
  s.SelectObject(0);
  EXPECT_FALSE(s.IsSelected(0));
  // Removing a selected object takes it out of the selection.
  s.RemoveObject(2);
  // The third event comes from the removal itself, with no call to unselect. Object 3 is then the
  // only one selected.
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(s.SelectedObjectCount(), 1);
  s.UnselectAllObjects();
  s.UnselectAllObjects();
  // Only the first of the two calls had something to unselect, so the count goes from 3 to 4 and
  // not to 5.
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(s.SelectedObjectCount(), 0);
}

// The template gets its corners the wrong way round, and each kind is checked for what a new
// object makes of them. Boxes, ellipses, texts and objects without a kind come out with the
// smaller corner first; the line-like kinds keep the order, since for them it is the direction
// from start to end.
TEST(VectStore, CornersOrderByKindAndSizesFollowLeft) {
  struct Case {
    TIEVObjectKind kind;
    TRect stored;
  };
  const Case cases[] = {
      {iokBox, {10, 5, 50, 40}},        {iokEllipse, {10, 5, 50, 40}},    {iokText, {10, 5, 50, 40}},
      {iokNone, {10, 5, 50, 40}},       {iokLine, {50, 40, 10, 5}},       {iokRuler, {50, 40, 10, 5}},
      {iokPolyline, {50, 40, 10, 5}},   {iokLabelLine, {50, 40, 10, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TIEVObjectStore s;
    TIEVObject* t = s.GetObj(IEV_TEMPLATE);
    // The fields are written directly because the setters would interfere: SetObjLeft moves the
    // object and takes the right side along.
    t->Left = 50;
    t->Top = 40;
    t->Right = 10;
    t->Bottom = 5;
    s.SetObjKind(IEV_TEMPLATE, c.kind);
    const int32_t h = s.AddNewObject();
    const TIEVObject* o = s.GetObj(h);
    EXPECT_EQ((TRect{o->Left, o->Top, o->Right, o->Bottom}), c.stored);
  }
  TIEVObjectStore s;
  const int32_t h = Add(s, iokBox);
  s.SetObjLeft(h, 100);
  s.SetObjWidth(h, 20);
  s.SetObjTop(h, 7);
  s.SetObjHeight(h, 1);
  const TIEVObject* o = s.GetObj(h);
  // The right and bottom corners belong to the object, so width 20 from 100 ends at 100 + 20 - 1 =
  // 119, and height 1 puts the bottom on the top, at 7.
  EXPECT_EQ((TRect{o->Left, o->Top, o->Right, o->Bottom}), (TRect{100, 7, 119, 7}));
  s.SetObjLeft(h, 0);  // moves, keeping the size
  EXPECT_EQ(s.GetObjWidth(h), 20);
  EXPECT_EQ(o->Right, 19);
}

TEST(VectStore, TextAndFontAccessors) {
  TIEVObjectStore s;
  const int32_t box = Add(s, iokBox);
  // No font: reads 0 and changes nothing.
  s.SetObjKind(IEV_TEMPLATE, iokBox);
  EXPECT_FALSE(s.GetObj(box)->Font.has_value());
  s.SetObjFontHeight(box, -20);
  s.SetObjFontName(box, "Serif");
  s.SetObjFontStyles(box, fsBold);
  EXPECT_FALSE(s.GetObj(box)->Font.has_value());
  EXPECT_EQ(s.GetObjFontHeight(box), 0);
  EXPECT_EQ(s.GetObjFontName(box), "");
  EXPECT_EQ(s.GetObjFontStyles(box), 0);

  // A text gets a copy of the template's font and an empty text.
  s.SetObjKind(box, iokText);
  ASSERT_TRUE(s.GetObj(box)->Font.has_value());
  EXPECT_EQ(*s.GetObj(box)->Font, *s.GetObj(IEV_TEMPLATE)->Font);
  EXPECT_EQ(s.GetObjFontName(box), "Arial");
  EXPECT_EQ(s.GetObjText(box), "");

  // Line ends are reduced to a plain line feed: the pair becomes one character and the lone
  // carriage return at the end disappears.
  s.SetObjText(box, "a\r\nb\r");
  EXPECT_EQ(s.GetObjText(box), "a\nb");

  // Bold is weight 700 when set and 700 or more when read.
  s.SetObjFontStyles(box, fsBold | fsUnderline);
  EXPECT_EQ(s.GetObj(box)->Font->Weight, 700);
  EXPECT_EQ(s.GetObjFontStyles(box), fsBold | fsUnderline);
  // The weight is written into the record directly to get values the style setter does not store.
  // 650 is below the limit of 700 and reads as not bold, 900 is above it and reads as bold; the
  // underline is not affected by either.
  s.GetObj(box)->Font->Weight = 650;
  EXPECT_EQ(s.GetObjFontStyles(box), fsUnderline);
  s.GetObj(box)->Font->Weight = 900;
  EXPECT_EQ(s.GetObjFontStyles(box), fsBold | fsUnderline);

  // The face keeps 31 characters, whole UTF-8 characters counted.
  const std::string ascii(40, 'f');
  s.SetObjFontName(box, ascii);
  EXPECT_EQ(s.GetObjFontName(box), std::string(31, 'f'));
  std::string accented;
  for (int i = 0; i < 35; ++i) accented += "\xC3\xA9";  // é
  s.SetObjFontName(box, accented);
  // Each é takes two bytes, so 31 characters are 62 bytes. A limit of 31 bytes would have cut the
  // sixteenth character in half.
  EXPECT_EQ(s.GetObjFontName(box), accented.substr(0, 62));

  TFont f;
  f.Name = "Mono";
  f.Height = -17;
  f.Style = fsItalic;
  f.Color = RGB(1, 2, 3);
  f.Orientation = 450;
  s.SetObjFont(box, f);
  EXPECT_EQ(s.GetObjFontHeight(box), -17);
  EXPECT_EQ(s.GetObjFontStyles(box), fsItalic);
  // The font's orientation ends up in the record's escapement, and its colour in the object's pen
  // colour rather than in the font.
  EXPECT_EQ(s.GetObj(box)->Font->Escapement, 450);
  EXPECT_EQ(s.GetObj(box)->PenColor, RGB(1, 2, 3));
}

TEST(VectStore, CopiesOwnTheirDataAndNeverTakeUserData) {
  TIEVObjectStore s;
  TIEVObject* t = s.GetObj(IEV_TEMPLATE);
  s.SetObjKind(IEV_TEMPLATE, iokText);
  s.SetObjText(IEV_TEMPLATE, "template");
  t->CurvePoints = {{0, 0.5}, {1, 0.5}};
  t->Name = "tpl";
  uint8_t callers[4] = {1, 2, 3, 4};
  // The order matters: the first call only stores the pointer, and the length given next makes the
  // store take its own copy of the four bytes.
  s.SetObjUserData(IEV_TEMPLATE, callers);
  s.SetObjUserDataLength(IEV_TEMPLATE, 4);

  const int32_t h = s.AddNewObject();
  TIEVObject* o = s.GetObj(h);
  EXPECT_EQ(o->UserData, nullptr);
  EXPECT_EQ(o->UserDataLength, 0);
  EXPECT_EQ(o->Text, "template");
  EXPECT_EQ(o->Name, "tpl");
  // The copy is changed and the template read afterwards, so any text, font or curve still shared
  // between the two would show up in the checks that follow.
  o->Text += "!";
  o->Font->FaceName = "Other";
  o->CurvePoints[0].Y = 0.9;
  EXPECT_EQ(t->Text, "template");
  EXPECT_EQ(t->Font->FaceName, "Arial");
  EXPECT_EQ(t->CurvePoints[0].Y, 0.5);

  // The template's own copy of the user data does not follow the caller's block.
  callers[0] = 99;
  ASSERT_NE(t->UserData, nullptr);
  EXPECT_NE(t->UserData, static_cast<void*>(callers));
  EXPECT_EQ(static_cast<uint8_t*>(t->UserData)[0], 1);
  EXPECT_EQ(t->UserDataLength, 4);

  // A caller's block with length 0 is the caller's: removing the object
  // (and the store) never frees it (a free would be a fault under the
  // address sanitizer: the block is on the stack).
  uint8_t stackBlock[8] = {};
  s.SetObjUserData(h, stackBlock);
  EXPECT_EQ(s.GetObj(h)->UserData, static_cast<void*>(stackBlock));
  s.RemoveObject(h);
  const int32_t g = s.AddNewObject();
  // This second object is left in place, so the pointer is still held when the store itself is
  // destroyed.
  s.SetObjUserData(g, stackBlock);

  // A memo copies its text, indexes and formats.
  s.SetObjKind(IEV_TEMPLATE, iokMemo);
  TIETextFormat serif;
  serif.FontName = "Serif";
  // The text "template" has 8 characters, so there are 8 indexes, all pointing at format 0.
  // Registering the same format once for each of them yields a single entry with a reference count
  // of 8.
  t->MemoCharFormats.assign(t->Text.size(), 0);
  for (size_t i = 0; i < t->Text.size(); ++i) t->MemoFormats.Register(serif);
  const int32_t m = s.AddNewObject();
  ASSERT_EQ(s.GetObj(m)->MemoFormats.Count(), 1u);
  EXPECT_EQ(s.GetObj(m)->MemoFormats[0].RefCount, 8);
  s.GetObj(m)->MemoFormats[0].FontName = "Mono";
  s.GetObj(m)->MemoCharFormats[0] = 3;
  EXPECT_EQ(t->MemoFormats[0].FontName, "Serif");
  EXPECT_EQ(t->MemoCharFormats[0], 0);
  // Setting the text drops the formats.
  s.SetObjText(m, "new");
  EXPECT_TRUE(s.GetObj(m)->MemoFormats.Empty());
  EXPECT_TRUE(s.GetObj(m)->MemoCharFormats.empty());

  // A box keeps no text, font or curve of the template; its name it keeps.
  s.SetObjKind(IEV_TEMPLATE, iokBox);
  const int32_t b = s.AddNewObject();
  EXPECT_EQ(s.GetObj(b)->Text, "");
  EXPECT_FALSE(s.GetObj(b)->Font.has_value());
  EXPECT_TRUE(s.GetObj(b)->CurvePoints.empty());
  EXPECT_EQ(s.GetObj(b)->Name, "tpl");
}

TEST(VectStore, OwnedUserDataLengthChanges) {
  TIEVObjectStore s;
  const int32_t h = s.AddNewObject();
  uint8_t block[6] = {10, 11, 12, 13, 14, 15};
  s.SetObjUserData(h, block);
  s.SetObjUserDataLength(h, 6);
  auto* own = static_cast<uint8_t*>(s.GetObj(h)->UserData);
  ASSERT_NE(own, block);
  // Growing keeps the bytes it had and adds zeros; shrinking to 0 drops the copy.
  s.SetObjUserDataLength(h, 8);
  // The pointer is read again after each change of length, since the block may have moved and the
  // old pointer may be stale.
  own = static_cast<uint8_t*>(s.GetObj(h)->UserData);
  EXPECT_EQ(std::vector<uint8_t>(own, own + 8), (std::vector<uint8_t>{10, 11, 12, 13, 14, 15, 0, 0}));
  s.SetObjUserDataLength(h, 0);
  EXPECT_EQ(s.GetObj(h)->UserData, nullptr);
  // Without a block a length gives zeros.
  s.SetObjUserDataLength(h, 3);
  own = static_cast<uint8_t*>(s.GetObj(h)->UserData);
  EXPECT_EQ(std::vector<uint8_t>(own, own + 3), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(VectStore, SharedPictureTable) {
  TIEVObjectStore s;
  ASSERT_EQ(s.BitmapTableUsed(), 1);  // the template's icon
  auto pic = Picture(16, 9, 3);
  const int32_t a = Add(s, iokBitmap), b = Add(s, iokBitmap);
  // The table compares contents, not pointers: the two pictures are separate objects with equal
  // pixels and end in one entry with two references. With the template's icon that makes two
  // entries in use.
  s.SetObjBitmap(a, pic.get());
  auto same = Picture(16, 9, 3);
  s.SetObjBitmap(b, same.get());
  EXPECT_EQ(s.GetObj(a)->BitmapIndex, s.GetObj(b)->BitmapIndex);
  const int32_t index = s.GetObj(a)->BitmapIndex;
  EXPECT_EQ(s.BitmapEntry(index)->RefCount, 2);
  EXPECT_EQ(s.BitmapTableUsed(), 2);
  EXPECT_NE(s.GetObjBitmap(a), pic.get());  // a copy
  // Removing one user lowers the count from 2 to 1, and the picture must survive for the other
  // one.
  s.RemoveObject(a);
  ASSERT_NE(s.GetObjBitmap(b), nullptr);
  EXPECT_TRUE(IsSameBitmap(s.GetObjBitmap(b), pic.get()));
  EXPECT_EQ(s.BitmapEntry(index)->RefCount, 1);

  // The object's own picture set again, and its own index, keep it.
  s.SetObjBitmap(b, s.GetObjBitmap(b));
  s.SetObjBitmapIndex(b, s.GetObj(b)->BitmapIndex);
  ASSERT_NE(s.GetObjBitmap(b), nullptr);
  EXPECT_EQ(s.BitmapEntry(s.GetObj(b)->BitmapIndex)->RefCount, 1);

  // An index naming no picture is ignored; a negative one is stored.
  const int32_t before = s.GetObj(b)->BitmapIndex;
  s.SetObjBitmapIndex(b, 40);
  EXPECT_EQ(s.GetObj(b)->BitmapIndex, before);
  // A negative index means no picture. Storing it gives up the last reference, so the entry is
  // emptied but keeps its place, and the indexes of other entries do not shift.
  s.SetObjBitmapIndex(b, -1);
  EXPECT_EQ(s.GetObj(b)->BitmapIndex, -1);
  EXPECT_EQ(s.BitmapEntry(before)->Bitmap, nullptr);  // the entry became free
  // The next picture takes the free entry.
  auto other = Picture(5, 5, 77);
  s.SetObjBitmap(b, other.get());
  EXPECT_EQ(s.GetObj(b)->BitmapIndex, before);
  s.SetObjBitmap(b, nullptr);
  EXPECT_EQ(s.GetObj(b)->BitmapIndex, -1);
}

TEST(VectStore, PicturesThatDifferOnlyInPaletteOrFormatStayApart) {
  TIEVObjectStore s;
  auto red = IndexedPicture({255, 0, 0});
  auto blue = IndexedPicture({0, 0, 255});
  auto gray = std::make_unique<TIEBitmap>(6, 4, ie8g);
  // The bytes are the same index 1 as in the coloured pictures, so only the pixel format tells
  // this one apart.
  for (int32_t y = 0; y < 4; ++y) std::memset(gray->GetScanline(y), 1, 6);
  auto redAgain = IndexedPicture({255, 0, 0});
  redAgain->SetPaletteColor(7, RGB(1, 2, 3));  // an entry no pixel uses
  std::vector<TIEBitmap*> pics{red.get(), blue.get(), gray.get(), redAgain.get()};
  std::vector<int32_t> index;
  for (TIEBitmap* p : pics) {
    const int32_t h = s.AddNewObject();
    s.SetObjBitmap(h, p);
    index.push_back(s.GetObj(h)->BitmapIndex);
  }
  EXPECT_NE(index[0], index[1]);
  EXPECT_NE(index[0], index[2]);
  EXPECT_NE(index[1], index[2]);
  // Palette entry 7 differs from the first red picture, but no pixel uses it, so the two still
  // count as the same picture.
  EXPECT_EQ(index[3], index[0]);
  // With an alpha plane that differs, the same pixels stay apart too.
  auto withAlpha = Picture(4, 4, 9), withOtherAlpha = Picture(4, 4, 9);
  withAlpha->GetAlphaChannel()->Fill(200);
  withOtherAlpha->GetAlphaChannel()->Fill(100);
  const int32_t p = s.AddNewObject(), q = s.AddNewObject();
  s.SetObjBitmap(p, withAlpha.get());
  s.SetObjBitmap(q, withOtherAlpha.get());
  EXPECT_NE(s.GetObj(p)->BitmapIndex, s.GetObj(q)->BitmapIndex);
}

TEST(VectStore, WithoutSharingEveryObjectHasItsOwnCopy) {
  TIEVObjectStore s;
  s.SetShareBitmaps(false);
  auto pic = Picture(8, 8, 1);
  const int32_t a = s.AddNewObject(), b = s.AddNewObject();
  s.SetObjBitmap(a, pic.get());
  s.SetObjBitmap(b, pic.get());
  EXPECT_NE(s.GetObj(a)->BitmapIndex, s.GetObj(b)->BitmapIndex);
  // With sharing off, even an index taken from another object leads to a copy in an entry of its
  // own, so the two indexes still differ.
  s.SetObjBitmapIndex(b, s.GetObj(a)->BitmapIndex);
  EXPECT_NE(s.GetObj(a)->BitmapIndex, s.GetObj(b)->BitmapIndex);
  // A bitmap object made from the template copies the template's picture.
  s.SetObjKind(IEV_TEMPLATE, iokBitmap);
  const int32_t c = s.AddNewObject();
  EXPECT_NE(s.GetObj(c)->BitmapIndex, s.GetObj(IEV_TEMPLATE)->BitmapIndex);
  EXPECT_TRUE(IsSameBitmap(s.GetObjBitmap(c), s.GetObjBitmap(IEV_TEMPLATE)));
  s.SetShareBitmaps(true);
  const int32_t d = s.AddNewObject();
  EXPECT_EQ(s.GetObj(d)->BitmapIndex, s.GetObj(IEV_TEMPLATE)->BitmapIndex);
  // The two references are the template and d. The object c was made while sharing was off and
  // keeps its separate copy, so it does not count here.
  EXPECT_EQ(s.BitmapEntry(s.GetObj(d)->BitmapIndex)->RefCount, 2);
}

TEST(VectStore, RemovingAllKeepsOnlyTheTemplatesPicture) {
  TIEVObjectStore s;
  // The icon is copied beforehand, so the check after the removal does not depend on a pointer
  // into the store.
  std::unique_ptr<TIEBitmap> icon = std::make_unique<TIEBitmap>();
  icon->Assign(s.GetObjBitmap(IEV_TEMPLATE));
  s.SetObjKind(IEV_TEMPLATE, iokBitmap);
  for (int i = 0; i < 3; ++i) {
    const int32_t h = s.AddNewObject();
    // The first object keeps the picture it got from the template and the other two get their own,
    // which makes three entries in use.
    if (i > 0) {
      auto p = Picture(3, 3, static_cast<uint8_t>(i));
      s.SetObjBitmap(h, p.get());
    }
    s.SelectObject(h);
  }
  EXPECT_EQ(s.BitmapTableUsed(), 3);
  int selectionChanges = 0, changes = 0;
  s.OnSelectionChange = [&] { ++selectionChanges; };
  s.OnObjectsChanged = [&] { ++changes; };
  s.RemoveAllObjects();
  EXPECT_EQ(s.ObjectCount(), 0);
  EXPECT_EQ(s.ObjectArrayCount(), 0);
  EXPECT_EQ(s.SelectedObjectCount(), 0);
  // Three objects were selected, but clearing them reports a single change of the selection and a
  // single change of the objects.
  EXPECT_EQ(selectionChanges, 1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(s.BitmapTableCount(), 1);
  EXPECT_EQ(s.GetObj(IEV_TEMPLATE)->BitmapIndex, 0);
  EXPECT_EQ(s.BitmapEntry(0)->RefCount, 1);
  EXPECT_TRUE(IsSameBitmap(s.GetObjBitmap(IEV_TEMPLATE), icon.get()));
  // The array is emptied together with the objects, so handles start again at 0 and those from
  // before the call must not be used any more.
  EXPECT_EQ(s.AddNewObject(), 0);
}

TEST(VectStore, CopiesAndAssignOutliveTheirSource) {
  // Both stores are declared outside the inner block so that the source is destroyed first.
  // Anything they merely borrowed from it would be gone when it is checked.
  auto target = std::make_unique<TIEVObjectStore>();
  auto assigned = std::make_unique<TIEVObjectStore>();
  auto pic = Picture(12, 7, 40);
  // The counter is static and outlives a test run in the same process, so it is set back before
  // counting.
  TTestCustom::live = 0;
  IERegisterCustomObjectClass("TestCustom", [] { return std::make_unique<TTestCustom>(); });
  {
    TIEVObjectStore source;
    source.MeasureScale = 2.5;
    const int32_t a = Add(source, iokBitmap), b = Add(source, iokBitmap);
    source.SetObjBitmap(a, pic.get());
    source.SetObjBitmap(b, pic.get());
    const int32_t t = Add(source, iokText);
    source.SetObjText(t, "hello");
    const int32_t c = Add(source, iokCustom);
    source.GetObj(c)->CustomObject = IECreateCustomObject("TestCustom");
    ASSERT_NE(source.GetObj(c)->CustomObject, nullptr);
    static_cast<TTestCustom*>(source.GetObj(c)->CustomObject.get())->value = 42;
    source.RemoveObject(a);  // the z-order is what is copied: b, t, c

    target->AddNewObject();  // appended after what the target holds
    source.CopyObjectsTo(*target);
    assigned->AddNewObject();
    assigned->Assign(source);
  }
  // The source took its own instance with it, which leaves one clone in each of the two stores.
  EXPECT_EQ(TTestCustom::live, 2);
  for (TIEVObjectStore* s : {target.get(), assigned.get()}) {
    // Copying appends behind the object the target already had, so its copies start at handle 1.
    // Assigning replaces what was there, so they start at 0.
    const int32_t first = s == target.get() ? 1 : 0;
    ASSERT_EQ(s->ObjectCount(), first + 3);
    ASSERT_NE(s->GetObjBitmap(first), nullptr);
    EXPECT_TRUE(IsSameBitmap(s->GetObjBitmap(first), pic.get()));
    EXPECT_EQ(s->GetObjText(first + 1), "hello");
    auto* custom = dynamic_cast<TTestCustom*>(s->GetObj(first + 2)->CustomObject.get());
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->value, 42);
    EXPECT_EQ(custom->Handle(), first + 2);
    EXPECT_EQ(custom->Record(), s->GetObj(first + 2));
    EXPECT_EQ(custom->Store(), s);
    // A clone starts with this at 0, so 1 shows that the receiving store told it about its new
    // handle exactly once.
    EXPECT_EQ(custom->assigned, 1);
  }
  EXPECT_EQ(assigned->MeasureScale, 2.5);
  assigned.reset();
  target.reset();
  EXPECT_EQ(TTestCustom::live, 0);
  EXPECT_EQ(IECreateCustomObject("NoSuchClass"), nullptr);
}

TEST(VectStore, ExtentTakesTheLargerCornerOfEveryKind) {
  TIEVObjectStore s;
  EXPECT_EQ(s.GetObjectsExtent(), (TRect{0, 0, 0, 0}));
  const int32_t line = Add(s, iokLine);
  TIEVObject* o = s.GetObj(line);
  o->Left = 300;  // drawn right to left and bottom to top
  o->Top = 90;
  o->Right = 20;
  o->Bottom = 10;
  const int32_t box = Add(s, iokBox);
  s.SetObjLeft(box, 5);
  s.SetObjTop(box, 100);
  s.SetObjWidth(box, 10);
  s.SetObjHeight(box, 50);
  // The extent starts at the origin, not at the smallest corner, and its right and bottom lie one
  // past the last pixel. The line gives 300 + 1 = 301, the larger of its two x values; the box
  // gives 100 + 50 - 1 + 1 = 150.
  EXPECT_EQ(s.GetObjectsExtent(), (TRect{0, 0, 301, 150}));
  s.RemoveObject(line);
  // Only the box is left, covering x 5 to 14, so the right side falls back to 15.
  EXPECT_EQ(s.GetObjectsExtent(), (TRect{0, 0, 15, 150}));
}

TEST(VectStore, PolylinePointsAndStockIcons) {
  TIEVObjectStore s;
  const int32_t h = Add(s, iokPolyline);
  s.AddPolylinePoint(h, 100, 100);
  s.AddPolylinePoint(h, 100, 100);  // the same as the last: skipped
  s.AddPolylinePoint(h, 120, 90);
  const TIEVObject* o = s.GetObj(h);
  EXPECT_EQ(o->Points.size(), 2u);
  // The bounds of the points are kept apart from the corners of the object. The points span 100 to
  // 120 and 90 to 100, while the corners still begin at 0, 0 and reach out to the furthest point.
  EXPECT_EQ((TRect{o->PointsLeft, o->PointsTop, o->PointsRight, o->PointsBottom}), (TRect{100, 90, 120, 100}));
  EXPECT_EQ((TRect{o->Left, o->Top, o->Right, o->Bottom}), (TRect{0, 0, 120, 100}));
  s.ClearObjPoints(h);
  EXPECT_TRUE(o->Points.empty());
  EXPECT_EQ(o->PointsRight, 0);

  // The template starts with the error icon at 64 x 64, 24 bits: a red disc
  // on white with a white cross.
  TIEBitmap* icon = s.GetObjBitmap(IEV_TEMPLATE);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->Width(), 64);
  EXPECT_EQ(icon->PixelFormat(), ie24RGB);
  // The samples are a corner outside the disc, a point of the disc above the cross, and the centre
  // where the arms meet. Green separates red from white, and the loose limits leave room for the
  // exact shade.
  const TRGB corner = icon->GetPixelRGB(0, 0), disc = icon->GetPixelRGB(32, 12), cross = icon->GetPixelRGB(32, 32);
  EXPECT_EQ((std::vector<int>{corner.r, corner.g, corner.b}), (std::vector<int>{255, 255, 255}));
  EXPECT_GT(disc.r, 180);
  EXPECT_LT(disc.g, 80);
  EXPECT_GT(cross.g, 200);

  const int32_t b = Add(s, iokBitmap);
  // The loop needs the icon numbers to be consecutive from the first constant to the last.
  for (int32_t id = IEV_ICON_APPLICATION; id <= IEV_ICON_ASTERISK; ++id) {
    s.SetObjIcon(b, id, 20, 30);
    ASSERT_NE(s.GetObjBitmap(b), nullptr) << id;
    EXPECT_EQ(s.GetObjBitmap(b)->Width(), 20);
    EXPECT_EQ(s.GetObjBitmap(b)->Height(), 30);
  }
  const int32_t before = s.GetObj(b)->BitmapIndex;
  // An unknown icon number and a width of 0 are both ignored, so the object keeps the picture from
  // the last round of the loop.
  s.SetObjIcon(b, 1, 20, 30);
  s.SetObjIcon(b, IEV_ICON_HAND, 0, 30);
  EXPECT_EQ(s.GetObj(b)->BitmapIndex, before);
}

TEST(VectStore, RunsWithoutAWidgetOnASecondThread) {
  // Two stores, each built and used on its own worker, the way loads build
  // objects off the GUI thread.
  std::vector<int> counts(2, -1);
  std::vector<int> shared(2, 0);  // not vector<bool>: its bits share a word
  auto work = [&](int k) {
    TIEVObjectStore s;
    auto pic = Picture(32, 32, static_cast<uint8_t>(k));
    for (int i = 0; i < 50; ++i) {
      const int32_t h = Add(s, i % 2 ? iokBitmap : iokText);
      if (i % 2)
        s.SetObjBitmap(h, pic.get());
      else
        s.SetObjText(h, "item");
      s.SelectObject(h);
    }
    // Object 1 holds the shared picture until now. Giving it an icon must release just its own
    // reference and leave the other bitmap objects as they are.
    s.SetObjIcon(1, IEV_ICON_QUESTION, 24, 24);
    // This removes 0, 5 and so on up to 45, ten objects of both kinds, which leaves 40.
    for (int i = 0; i < 50; i += 5) s.RemoveObject(i);
    counts[static_cast<size_t>(k)] = s.ObjectCount();
    // Handles 3 and 49 are odd, so they are bitmaps, and not multiples of 5, so they are still
    // there.
    shared[static_cast<size_t>(k)] = s.GetObj(3)->BitmapIndex == s.GetObj(49)->BitmapIndex ? 1 : 0;
  };
  std::thread t0(work, 0), t1(work, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(counts, (std::vector<int>{40, 40}));
  EXPECT_EQ(shared, (std::vector<int>{1, 1}));
}

TEST(VectView, FindsItsFaceAndFiresItsEvents) {
  // The unit's start-up: its clipboard format and the editor's keys.
  EXPECT_EQ(GetClipboardFormatName(IEVectClipboardFormat), "VIZIDAD VECT");
  const TIETextShortcuts keys = IEGetTextShortcuts();
  // Both lists must stay in the same order, since each key is compared with the one at the same
  // position.
  EXPECT_EQ(std::vector<TIEShortCut>({keys.AlignLeft, keys.Center, keys.AlignRight, keys.Justify, keys.Copy, keys.Cut,
                                      keys.Paste, keys.Font, keys.Bold, keys.Italic, keys.Underline, keys.BackColor}),
            std::vector<TIEShortCut>({iescCtrl | 'L', iescCtrl | 'E', iescCtrl | 'R', iescCtrl | 'J', iescCtrl | 'C',
                                      iescCtrl | 'X', iescCtrl | 'V', iescCtrl | 'F', iescCtrl | 'B', iescCtrl | 'I',
                                      iescCtrl | 'U', iescCtrl | 'G'}));
  TVizidAdVect v;
  TIEAbstractEditView* edit = &v;
  // The view is reached through one base and the other is looked up at run time; the result must
  // be the same base object that a direct conversion gives.
  EXPECT_EQ(dynamic_cast<TIEAbstractVectView*>(edit), static_cast<TIEAbstractVectView*>(&v));

  int selects = 0, changed = 0, before = 0;
  std::vector<TObject*> senders;
  v.OnSelectObject = [&](TObject* s) {
    ++selects;
    senders.push_back(s);
  };
  v.OnVectorialChanged = [&](TObject*) { ++changed; };
  v.OnBeforeVectorialChanged = [&](TObject*) { ++before; };
  const int32_t a = v.AddNewObject(), b = v.AddNewObject();
  v.SelectObject(a);
  v.SelectObject(b);
  v.UnselectObject(a);
  v.UnselectAllObjects();
  // The four are two selections, one removal from the selection, and the final clearing, which
  // still had b to unselect.
  EXPECT_EQ(selects, 4);
  EXPECT_EQ(senders.front(), static_cast<TObject*>(&v));

  // A burst fires the before-change event once; the change re-arms it.
  v.DoBeforeVectorialChanged();
  v.DoBeforeVectorialChanged();
  EXPECT_EQ(before, 1);
  v.DoVectorialChanged();
  EXPECT_TRUE(v.ObjectsChanged());
  v.DoBeforeVectorialChanged();
  EXPECT_EQ(before, 2);
  // Both objects were added after the hook was set, so this also shows that adding and selecting
  // do not fire the event; only the explicit call did.
  EXPECT_EQ(changed, 1);
  v.RemoveObject(a);
  EXPECT_EQ(changed, 2);

  TVizidAdVect copy;
  copy.Assign(&v);
  EXPECT_EQ(copy.ObjectCount(), 1);
  // Assigning null empties the view instead of leaving it unchanged.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.ObjectCount(), 0);
  v.SetObjLeft(b, 400);
  v.SetObjWidth(b, 10);
  // The handle b is still good after a was removed. The object covers 400 to 409, and the extent
  // ends one past that.
  EXPECT_EQ(v.GetObjectsExtent().Right, 410);
}
