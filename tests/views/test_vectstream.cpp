// The vector-object stream and the container of layers and objects: round
// trips of every kind, what an independent Python reader finds in a written
// stream, streams of older versions made by Python, damaged streams that must
// leave the objects as they were, the container's positions and the undo
// entries of objects and of layers with objects.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "io/ielayerszip.h"
#include "io/ieviewprobes.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "processing/vizidadproc.h"
#include "views/ietextformat.h"
#include "views/ievect.h"
#include "views/ievectstore.h"
#include "views/ievectstream.h"

namespace vstest {

// The command prefix shared by the callers, which append a subcommand and its arguments: "check"
// takes a written stream apart and "build" makes one from JSON. The script's path is shell-quoted
// here, so callers quote only the arguments they add.
std::string Tool() { return "/usr/bin/python3 " + ShellQuote(TestDataDir() + "/vect/ievtool.py"); }

// Builds a picture whose bytes depend only on the arguments, so a test can make the same one again
// and compare with it instead of keeping the first. x counts bytes in the loop over the row, not
// pixels: with seed 3 the three bytes of pixel (3, 2) are 70, 75 and 80. Values past 255 wrap in
// the cast.
std::unique_ptr<TIEBitmap> Pattern(int32_t w, int32_t h, uint8_t seed, bool alpha) {
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < 3 * w; ++x) row[x] = static_cast<uint8_t>(seed + 5 * x + 11 * y);
  }
  if (alpha) {
    TIEBitmap* a = b->GetAlphaChannel();
    // Alpha changes with both coordinates, so swapped axes or a shifted row would show. Pixel (3,
    // 2) gets 3 * 40 + 2 = 122, and from x = 7 on the value wraps past 255.
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) a->SetPixelByte(x, y, static_cast<uint8_t>(x * 40 + y));
    a->Full = false;
  }
  return b;
}

// Pixels and alpha equal.
bool SamePixels(TIEBitmap* a, TIEBitmap* b) {
  // A null bitmap equals nothing, not even another null one, so an object that lost its picture
  // fails the comparison. The size test must come first, because the loops index b by a's extent.
  if (!a || !b || a->Width() != b->Width() || a->Height() != b->Height()) return false;
  for (int32_t y = 0; y < a->Height(); ++y)
    for (int32_t x = 0; x < a->Width(); ++x) {
      const TRGB p = a->GetPixelRGB(x, y), q = b->GetPixelRGB(x, y);
      if (!(p == q)) return false;
      // A bitmap without an alpha channel counts as opaque, 255 everywhere. It therefore equals
      // one that has a channel filled with 255.
      const int pa = a->HasAlphaChannel() ? a->GetAlphaChannel()->GetPixelByte(x, y) : 255;
      const int qa = b->HasAlphaChannel() ? b->GetAlphaChannel()->GetPixelByte(x, y) : 255;
      if (pa != qa) return false;
    }
  return true;
}

// A custom class whose object stores one int32 of its own.
class TCounterObject : public TIEVCustomObject {
public:
  int32_t Value = 0;
  // Not part of the stream and not copied by Clone. It turns true only in InitAfterLoad, which
  // lets ExpectSameRecord tell that the reader called that hook on the object it made.
  bool Initialised = false;
  std::unique_ptr<TIEVCustomObject> Clone() const override {
    auto c = std::make_unique<TCounterObject>();
    c->Value = Value;
    return c;
  }
  // The four raw bytes of Value are the whole of the object's own data, with no length in front.
  // LoadFromStream must take exactly as many, or whatever follows in the records would be read
  // from the wrong place.
  void SaveToStream(TStream& s) override { s.WriteBuffer(&Value, 4); }
  void LoadFromStream(TStream& s) override { s.ReadBuffer(&Value, 4); }
  void InitAfterLoad() override { Initialised = true; }
};

// The zero in the middle is there for code that treats user data as a C string: such a copy would
// stop after one byte and fail the memcmp in ExpectSameRecord.
const uint8_t kUser[] = {9, 0, 255, 'u'};

// One object of every kind (1 to 12) with fields away from their defaults.
void FillStore(TIEVObjectStore& s) {
  // The reader makes custom objects by class name, so this registration has to come before any
  // stream with a TCounterObject is read. Tests that read one call FillStore first for that
  // reason.
  IERegisterCustomObjectClass("TCounterObject", [] { return std::make_unique<TCounterObject>(); });
  // Adds an object and gives it the common fields, several of them derived from the handle so that
  // two records mixed up by the reader would differ. In a fresh store handles run from 0 and the
  // kinds are added in order 1 to 12, so handle h holds kind h + 1; the bitmap, for example, is
  // handle 4.
  auto add = [&s](TIEVObjectKind kind) {
    const int32_t h = s.AddNewObject();
    s.SetObjKind(h, kind);
    TIEVObject* o = s.GetObj(h);
    o->Left = 3 + h;
    o->Top = 4 + 2 * h;
    o->Right = 40 + h;
    o->Bottom = 30 + h;
    // The name holds a two-byte UTF-8 character, so its length in bytes and in characters differ.
    o->Name = "obj \xc3\xa9" + std::to_string(h);
    o->Tag = 100 + h;
    o->PenColor = RGB(10, 20, 30 + h);
    o->PenStyle = psDash;
    o->PenWidth = 3;
    o->BrushColor = RGB(200, 100, h);
    o->BrushStyle = bsSolid;
    o->Transparency = 200;
    o->AspectLock = 1;
    o->BlendOperation = 4;
    o->TextEditable = 0;
    o->Style = ievsVisible | ievsSelectable;
    return h;
  };
  const int32_t line = add(iokLine);
  s.GetObj(line)->StartShape = 1;
  s.GetObj(line)->EndShape = 2;
  s.GetObj(line)->ShapeWidth = 7;
  // add gave this line Right = 40, so Left now lies beyond it. The order of the two ends has to
  // survive the stream and must not be sorted into a normal rectangle.
  s.GetObj(line)->Left = 50;  // drawn right to left
  const int32_t box = add(iokBox);
  *s.GetObjSoftShadow(box) = TIEVSoftShadow{true, 4.5, -3, 6, 70, RGB(1, 2, 3)};
  s.SetObjUserData(box, const_cast<uint8_t*>(kUser));
  s.SetObjUserDataLength(box, sizeof kUser);
  s.GetObj(box)->Highlight = 1;
  add(iokEllipse);
  const int32_t arc = add(iokArc);
  s.GetObj(arc)->ArcStart = 0.25;
  s.GetObj(arc)->ArcEnd = 2.5;
  const int32_t bmp = add(iokBitmap);
  auto pic = Pattern(9, 5, 3, true);
  s.SetObjBitmap(bmp, pic.get());
  s.GetObj(bmp)->BitmapBorder = 1;
  s.GetObj(bmp)->Text = "caption";
  const int32_t text = add(iokText);
  s.SetObjText(text, "curved \xe2\x82\xac text");
  s.GetObj(text)->CurvePoints = {{0, 0.5}, {0.5, 0.1}, {1, 0.5}};
  s.GetObj(text)->CurveCharAngle = 15;
  s.GetObj(text)->TextAlign = 2;
  s.GetObj(text)->TextQuality = 5;
  s.GetObj(text)->Font->Weight = 700;
  s.GetObj(text)->Font->Italic = true;
  s.GetObj(text)->Font->Escapement = 450;
  const int32_t ruler = add(iokRuler);
  s.GetObj(ruler)->RulerUnit = ieuCENTIMETERS;
  s.GetObj(ruler)->RulerType = 0;
  const int32_t poly = add(iokPolyline);
  s.AddPolylinePoint(poly, 5, 6);
  s.AddPolylinePoint(poly, 25, 2);
  s.AddPolylinePoint(poly, 12, 33);
  s.GetObj(poly)->Closed = 1;
  const int32_t angle = add(iokAngle);
  s.GetObj(angle)->AnglePoints[0] = {1, 2};
  s.GetObj(angle)->AnglePoints[1] = {30, 4};
  s.GetObj(angle)->AnglePoints[2] = {8, 28};
  const int32_t memo = add(iokMemo);
  TIEVObject* m = s.GetObj(memo);
  // Six bytes but five characters, since the last one takes two bytes in UTF-8. MemoCharFormats
  // below has five entries: one for each character, the line break included, and not one for each
  // byte.
  m->Text = "ab\nc\xc3\xa9";
  TIETextFormat f1, f2;
  f1.FontName = "Arial";
  f1.Height = -14;
  f2.FontName = "Courier New";
  f2.Style = 3;
  f2.Color = RGB(0, 0, 255);
  m->MemoFormats.Append(f1);
  m->MemoFormats.Append(f2);
  // The counts must agree with MemoCharFormats: format 0 is used at positions 0, 2 and 4, format 1
  // at positions 1 and 3. Change one and the other has to follow.
  m->MemoFormats[0].RefCount = 3;
  m->MemoFormats[1].RefCount = 2;
  m->MemoCharFormats = {0, 1, 0, 1, 0};
  m->MemoUniformFormat = 0;
  m->MemoSpacing = 2;
  m->MemoBorderColor = RGB(9, 8, 7);
  m->MemoBorderStyle = psDot;
  m->MemoFixedHeight = 40;
  m->MemoMargins[0] = 1.5;
  m->MemoMargins[3] = 2.25;
  m->MemoBackStyle = bsCross;
  m->MemoHasBitmap = 1;
  s.SetObjBitmap(memo, pic.get());  // shares the bitmap's picture
  const int32_t label = add(iokLabelLine);
  s.SetObjText(label, "label");
  s.GetObj(label)->LabelBrushColor = RGB(5, 6, 7);
  s.GetObj(label)->LabelBorder = 3;
  s.GetObj(label)->LabelAtEnd = 0;
  s.GetObj(label)->EndShape = 1;
  const int32_t custom = add(iokCustom);
  auto obj = std::make_unique<TCounterObject>();
  obj->Value = 4242;
  s.GetObj(custom)->CustomObject = std::move(obj);
  s.MeasureScale = 2.5;
}

// The fields a stream carries, equal between two records.
void ExpectSameRecord(const TIEVObject& a, const TIEVObject& b, TIEVObjectStore& sa, TIEVObjectStore& sb,
                      int32_t ha, int32_t hb) {
  // Adds the handle and kind to each failure message below, as the same lines run for every object
  // of a store.
  SCOPED_TRACE("object " + std::to_string(ha) + " kind " + std::to_string(a.Kind));
  EXPECT_EQ(a.Kind, b.Kind);
  EXPECT_EQ(a.Left, b.Left);
  EXPECT_EQ(a.Top, b.Top);
  EXPECT_EQ(a.Right, b.Right);
  EXPECT_EQ(a.Bottom, b.Bottom);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Tag, b.Tag);
  EXPECT_EQ(a.PenColor, b.PenColor);
  EXPECT_EQ(a.PenStyle, b.PenStyle);
  EXPECT_EQ(a.PenWidth, b.PenWidth);
  EXPECT_EQ(a.BrushColor, b.BrushColor);
  EXPECT_EQ(a.BrushStyle, b.BrushStyle);
  EXPECT_EQ(a.Style, b.Style);
  EXPECT_EQ(a.Transparency, b.Transparency);
  EXPECT_EQ(a.Highlight, b.Highlight);
  EXPECT_EQ(a.TextQuality, b.TextQuality);
  EXPECT_EQ(a.AspectLock, b.AspectLock);
  EXPECT_EQ(a.BlendOperation, b.BlendOperation);
  EXPECT_EQ(a.SoftShadow, b.SoftShadow);
  EXPECT_EQ(a.TextEditable, b.TextEditable);
  EXPECT_EQ(a.UserDataLength, b.UserDataLength);
  if (a.UserDataLength > 0 && b.UserData) {
    EXPECT_EQ(0, std::memcmp(a.UserData, b.UserData, static_cast<size_t>(a.UserDataLength)));
  }
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.Font, b.Font);
  // Only the fields that belong to the kind are compared here. Kinds with no fields of their own
  // in the comparison, such as box and ellipse, fall to the default.
  switch (a.Kind) {
    case iokLine:
    case iokLabelLine:
      EXPECT_EQ(a.StartShape, b.StartShape);
      EXPECT_EQ(a.EndShape, b.EndShape);
      EXPECT_EQ(a.ShapeWidth, b.ShapeWidth);
      EXPECT_EQ(a.ShapeLength, b.ShapeLength);
      if (a.Kind == iokLabelLine) {
        EXPECT_EQ(a.LabelBrushColor, b.LabelBrushColor);
        EXPECT_EQ(a.LabelBrushStyle, b.LabelBrushStyle);
        EXPECT_EQ(a.LabelAtEnd, b.LabelAtEnd);
        EXPECT_EQ(a.LabelBorder, b.LabelBorder);
        EXPECT_EQ(a.CurvePoints, b.CurvePoints);
      }
      break;
    case iokArc:
      EXPECT_EQ(a.ArcStart, b.ArcStart);
      EXPECT_EQ(a.ArcEnd, b.ArcEnd);
      break;
    case iokBitmap:
      EXPECT_EQ(a.BitmapBorder, b.BitmapBorder);
      EXPECT_TRUE(SamePixels(sa.GetObjBitmap(ha), sb.GetObjBitmap(hb)));
      break;
    case iokText:
      EXPECT_EQ(a.TextAlign, b.TextAlign);
      EXPECT_EQ(a.CurvePoints, b.CurvePoints);
      EXPECT_EQ(a.CurveCharAngle, b.CurveCharAngle);
      break;
    case iokRuler:
      EXPECT_EQ(a.RulerUnit, b.RulerUnit);
      EXPECT_EQ(a.RulerType, b.RulerType);
      break;
    case iokPolyline:
      EXPECT_EQ(a.Points, b.Points);
      EXPECT_EQ(a.PointsLeft, b.PointsLeft);
      EXPECT_EQ(a.PointsBottom, b.PointsBottom);
      EXPECT_EQ(a.Closed, b.Closed);
      break;
    case iokAngle:
      for (int i = 0; i < 3; ++i) EXPECT_EQ(a.AnglePoints[i], b.AnglePoints[i]);
      break;
    case iokMemo:
      EXPECT_EQ(a.MemoCharFormats, b.MemoCharFormats);
      // Stops this function when the counts differ, because the loop below indexes both lists by
      // a's count. An ASSERT returns from the helper only; the calling test goes on with the next
      // object.
      ASSERT_EQ(a.MemoFormats.Count(), b.MemoFormats.Count());
      for (size_t i = 0; i < a.MemoFormats.Count(); ++i) {
        EXPECT_TRUE(a.MemoFormats[i].SameFormat(b.MemoFormats[i]));
        EXPECT_EQ(a.MemoFormats[i].RefCount, b.MemoFormats[i].RefCount);
      }
      EXPECT_EQ(a.MemoUniformFormat, b.MemoUniformFormat);
      EXPECT_EQ(a.MemoSpacing, b.MemoSpacing);
      EXPECT_EQ(a.MemoBorderColor, b.MemoBorderColor);
      EXPECT_EQ(a.MemoBorderStyle, b.MemoBorderStyle);
      EXPECT_EQ(a.MemoFixedHeight, b.MemoFixedHeight);
      EXPECT_EQ(a.MemoHasBitmap, b.MemoHasBitmap);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(a.MemoMargins[i], b.MemoMargins[i]);
      EXPECT_EQ(a.MemoBackStyle, b.MemoBackStyle);
      EXPECT_TRUE(SamePixels(sa.GetObjBitmap(ha), sb.GetObjBitmap(hb)));
      break;
    case iokCustom: {
      auto* ca = dynamic_cast<TCounterObject*>(a.CustomObject.get());
      auto* cb = dynamic_cast<TCounterObject*>(b.CustomObject.get());
      // dynamic_cast gives null for a missing object or one of another class, so this guards the
      // dereferences that follow.
      ASSERT_TRUE(ca && cb);
      EXPECT_EQ(ca->Value, cb->Value);
      EXPECT_TRUE(cb->Initialised);
      // The loaded object must be tied to its new place, the handle hb in the store sb, and not to
      // the store it was written from.
      EXPECT_EQ(cb->Handle(), hb);
      EXPECT_EQ(cb->Store(), &sb);
      break;
    }
    default:
      break;
  }
}

// Takes everything from the start of the memory up to Size, so the result is the complete stream
// whatever position the writer left behind.
std::string Written(TIEVObjectStore& s) {
  TMemoryStream ms;
  IEVWriteObjectsStream(s, ms);
  return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

// Writing leaves the position at the end, hence the step back to 0 before reading. The result is
// null when the stream is refused. templ supplies values that the stream lacks or that the reader
// rejects, such as the font of an old ruler.
std::unique_ptr<TIEVObjectStore> ReadBytes(const std::string& bytes, TIEVObjectStore& templ) {
  TMemoryStream ms;
  ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  ms.SetPosition(0);
  return IEVReadObjectsStream(ms, templ);
}

}  // namespace vstest

using namespace vstest;

// Writes the stream between two runs of three foreign bytes, so that both the writer and the
// reader have to work from the current position and keep to their own part.
TEST(VectStream, EveryKindRoundTripsWithItsFieldsAndPictures) {
  TIEVObjectStore source;
  FillStore(source);
  TMemoryStream ms;
  const uint8_t before[3] = {1, 2, 3};
  ms.WriteBuffer(before, 3);
  IEVWriteObjectsStream(source, ms);
  const int64_t end = ms.Position();
  EXPECT_EQ(end, ms.Size());
  ms.WriteBuffer(before, 3);  // data after the stream stay unread
  ms.SetPosition(3);
  // The probe must put the position back: the read below starts straight after it with no new
  // SetPosition.
  EXPECT_TRUE(IsIEVStream(ms));
  TIEVObjectStore templ;
  std::unique_ptr<TIEVObjectStore> back = IEVReadObjectsStream(ms, templ);
  ASSERT_TRUE(back);
  // The reader stops exactly where the writer did, at the first of the three trailing bytes, so a
  // caller can go on reading what follows.
  EXPECT_EQ(ms.Position(), end);
  ASSERT_EQ(back->ObjectCount(), source.ObjectCount());
  EXPECT_EQ(back->MeasureScale, 2.5);
  for (int32_t i = 0; i < source.ObjectCount(); ++i) {
    // Objects are paired by their index in drawing order and not by handle, since the reader hands
    // out new handles.
    const int32_t ha = source.GetObjFromIndex(i), hb = back->GetObjFromIndex(i);
    ExpectSameRecord(*source.GetObj(ha), *back->GetObj(hb), source, *back, ha, hb);
  }
  // The bitmap and the memo share one picture again.
  EXPECT_EQ(back->BitmapTableUsed(), 1);
  // Handle 4 is the bitmap object, the fifth one FillStore adds. Its table entry counts two users,
  // itself and the memo, although each record carries only an index.
  EXPECT_EQ(back->BitmapEntry(back->GetObj(4)->BitmapIndex)->RefCount, 2);
}

// Each tag holds the index an object had in the first store, which identifies it after the handles
// were given out anew.
TEST(VectStream, ZOrderReloadsAsConsecutiveHandlesInDrawingOrder) {
  TIEVObjectStore s;
  for (int i = 0; i < 3; ++i) {
    const int32_t h = s.AddNewObject();
    s.SetObjKind(h, iokBox);
    s.GetObj(h)->Tag = i;
  }
  // Drawing order 2, 0, 1: the first two are taken out and appended again.
  TIEVObjectStore reordered;
  // Handles follow the order of adding, so the second store draws first the object tagged 2, then
  // 0, then 1.
  for (int32_t h : {2, 0, 1}) reordered.AddObjectFrom(s, *s.GetObj(h));
  TIEVObjectStore templ;
  auto back = ReadBytes(Written(reordered), templ);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->ObjectCount(), 3);
  // After the reload handle 0 must carry tag 2, handle 1 tag 0 and handle 2 tag 1: position,
  // handle and drawing order are the same number.
  const int32_t tags[] = {2, 0, 1};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->GetObjFromIndex(i), i);
    EXPECT_EQ(back->GetObj(i)->Tag, tags[i]);
  }
}

// The store holds two objects, but only the ellipse has a kind. It had handle 1 and comes back as
// handle 0, so a skipped object leaves no gap in the numbering.
TEST(VectStream, ObjectsOfKindZeroAreNotWritten) {
  TIEVObjectStore s;
  s.AddNewObject();  // the template's kind: none
  const int32_t h = s.AddNewObject();
  s.SetObjKind(h, iokEllipse);
  TIEVObjectStore templ;
  auto back = ReadBytes(Written(s), templ);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->ObjectCount(), 1);
  EXPECT_EQ(back->GetObj(0)->Kind, iokEllipse);
}

// A round trip alone would pass if writer and reader shared the same mistake. Here a separate
// Python program parses the bytes, and pngcheck and Pillow judge the picture it extracts.
TEST(VectStream, AnIndependentReaderFindsTheLayoutAndThePictures) {
  if (!HaveTool("pngcheck")) LUMARIS_MISSING() << "pngcheck missing";
  TempDir dir;
  TIEVObjectStore s;
  FillStore(s);
  // The custom object's own data mean nothing to an outside reader.
  s.RemoveObject(s.ObjectCount() - 1);
  // A picture only the template uses: its entry is written with count 0.
  auto other = Pattern(4, 4, 90, false);
  // The template's picture goes into the same table as those of the objects, so the table now has
  // two entries while only the first is named by a written record.
  s.SetObjBitmap(IEV_TEMPLATE, other.get());
  WriteFileBytes(dir.File("objects.iev"), Written(s));
  std::string report;
  ASSERT_EQ(0, RunTool(Tool() + " check " + ShellQuote(dir.File("objects.iev")) + " " + ShellQuote(dir.Path()),
                       &report))
      << report;
  EXPECT_NE(report.find("\"version\": \"R\""), std::string::npos);
  EXPECT_NE(report.find("\"scale\": 2.5"), std::string::npos);
  // The template's first picture went when it took another; the table is
  // compacted: the shared picture (two users) and the template's (none
  // written).
  EXPECT_NE(report.find("\"counts\": [2, 0]"), std::string::npos) << report;
  int records = 0;
  // Counts the records by their "kind" key in the report. Each search starts one character past
  // the last hit, or it would find the same one for ever. With the custom object removed, 11 are
  // expected.
  for (size_t at = report.find("\"kind\": "); at != std::string::npos; at = report.find("\"kind\": ", at + 1))
    ++records;
  EXPECT_EQ(records, s.ObjectCount());
  EXPECT_EQ(0, RunTool("pngcheck -q " + ShellQuote(dir.File("pic0.png"))));
  // Pillow reads our pixels and alpha.
  std::string px = CaptureOutput("/usr/bin/python3 -c " +
                                 ShellQuote("from PIL import Image; im = Image.open('" + dir.File("pic0.png") +
                                            "').convert('RGBA'); print(im.size, im.getpixel((3, 2)))"));
  // The same arguments as in FillStore give the same pixels, so this copy stands for the source.
  // At (3, 2) the alpha to be found in the PNG is 122.
  auto pic = Pattern(9, 5, 3, true);
  const TRGB p = pic->GetPixelRGB(3, 2);
  std::ostringstream want;
  want << "(9, 5) (" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", "
       << int(pic->GetAlphaChannel()->GetPixelByte(3, 2)) << ")";
  EXPECT_EQ(TrimLineEnds(px), want.str());
}

namespace vstest {
// A stream that the Python encoder makes from a JSON description.
std::string PythonStream(TempDir& dir, const std::string& json) {
  // Writes the description to a file, lets the tool build the stream and returns its bytes. Any
  // picture that the JSON names must already be in the directory's files.
  WriteFileBytes(dir.File("spec.json"), json);
  const std::string out = dir.File("made.iev");
  std::string err;
  if (RunTool(Tool() + " build " + ShellQuote(dir.File("spec.json")) + " " + ShellQuote(out) + " 2>&1", &err) != 0) {
    // ADD_FAILURE and not FAIL, because FAIL returns without a value and works only in void
    // functions. The message is the tool's own, since "2>&1" folds its error output into err, and
    // the caller gets an empty string.
    ADD_FAILURE() << err;
    return std::string();
  }
  return ReadFileBytes(out);
}
}  // namespace vstest

// The writer produces version 'R' only in these tests, so the older layouts come from the Python
// encoder. Each block picks a version that lacks certain fields and checks what the reader puts in
// their place.
TEST(VectStream, OlderVersionsMadeByPythonTakeTheirDefaults) {
  TempDir dir;
  auto pic = Pattern(6, 3, 40, false);
  {
    // PPM through our own test helper is not needed: Pillow draws the picture.
    RunTool("/usr/bin/python3 -c " +
            ShellQuote("from PIL import Image; im = Image.new('RGB', (6, 3));\n"
                       "[im.putpixel((x, y), ((x * 40) % 256, y * 70, 200)) for x in range(6) for y in range(3)]\n"
                       "im.save('" + dir.File("pic.png") + "')"));
  }
  // Version '1': an int32 scale and BMP pictures.
  std::string v1 = PythonStream(dir, R"({"version": "1", "scale": 2, "pictures": [{"count": 1, "image": "pic.png"}],
      "records": [{"kind": 5, "rect": [1, 2, 30, 20], "BitmapIndex": 0, "Name": "b"},
                  {"kind": 7, "rect": [0, 0, 50, 0]}]})");
  TIEVObjectStore templ;
  auto s1 = ReadBytes(v1, templ);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->MeasureScale, 2.0);
  ASSERT_EQ(s1->ObjectCount(), 2);
  TIEBitmap* b = s1->GetObjBitmap(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Width(), 6);
  EXPECT_EQ(b->Height(), 3);
  // Pillow drew red as x * 40 and green as y * 70, so pixel (2, 1) must give 80 and 70. Red and
  // green differ, which would show up swapped channels or axes.
  EXPECT_EQ(b->GetPixelRGB(2, 1).r, 80);
  EXPECT_EQ(b->GetPixelRGB(2, 1).g, 70);
  // A ruler of version '1' has no font: the template's, height 12, Arial.
  ASSERT_TRUE(s1->GetObj(1)->Font);
  EXPECT_EQ(s1->GetObj(1)->Font->Height, 12);
  EXPECT_EQ(s1->GetObj(1)->Font->FaceName, "Arial");
  EXPECT_EQ(s1->GetObj(1)->SoftShadow, (TIEVSoftShadow{false, 3.0, 2, 2, 100, clBlack}));

  // Version '<': shadows of offsets 2 and 2 (objects made here start at 0),
  // full opacity, an alpha block after the picture.
  std::string v2 = PythonStream(dir, R"({"version": "<", "scale": 1.5, "pictures": [{"count": 1, "image": "pic.png"}],
      "records": [{"kind": 2, "rect": [0, 0, 9, 9]}, {"kind": 5, "BitmapIndex": 0},
                  {"kind": 8, "rect": [0, 0, 9, 9], "Points": [[1, 1], [5, 5]]}]})");
  auto s2 = ReadBytes(v2, templ);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->GetObj(0)->SoftShadow.OffsetX, 2);
  EXPECT_EQ(s2->GetObj(0)->SoftShadow.OffsetY, 2);
  EXPECT_EQ(s2->GetObj(0)->Transparency, 255);
  // Shows that the offset of 2 above is a rule for old streams and not the ordinary default: a new
  // object in a fresh store has 0.
  TIEVObjectStore fresh;
  EXPECT_EQ(fresh.GetObj(fresh.AddNewObject())->SoftShadow.OffsetX, 0);
  ASSERT_TRUE(s2->GetObjBitmap(1));
  EXPECT_TRUE(s2->GetObjBitmap(1)->HasAlphaChannel());
  EXPECT_EQ(s2->GetObj(2)->Points.size(), 2u);

  // Below '8' a polyline carries no points.
  std::string v7 = PythonStream(dir, R"({"version": "7", "records": [{"kind": 8, "rect": [0, 0, 9, 9]}]})");
  auto s7 = ReadBytes(v7, templ);
  ASSERT_TRUE(s7);
  EXPECT_TRUE(s7->GetObj(0)->Points.empty());
  EXPECT_EQ(s7->GetObj(0)->Closed, 0);

  // Version bytes '0' and 'S' are refused by the probe and the reader.
  for (char v : {'0', 'S'}) {
    std::string bad = v7;
    bad[3] = v;
    TMemoryStream ms;
    ms.WriteBuffer(bad.data(), static_cast<int64_t>(bad.size()));
    ms.SetPosition(0);
    EXPECT_FALSE(IsIEVStream(ms)) << v;
    EXPECT_FALSE(IEVReadObjectsStream(ms, templ)) << v;
    EXPECT_EQ(ms.Position(), 0);
  }
}

namespace vstest {

// A stream of one record whose bytes the test wants damaged: built by hand,
// with the records block replaced.
std::string WithRecords(const std::string& records, uint8_t version = 'R') {
  // The records block is deflated and stands last in the stream. What the caller passes must begin
  // with the int32 count of the records.
  TMemoryStream packed;
  IELayersDeflate(records.data(), static_cast<int64_t>(records.size()), packed);
  std::string s = "IEV";
  s += static_cast<char>(version);
  // Room for the total length, which is known only once everything has been appended. The header
  // is 20 bytes: four of signature and version, four of length, eight of scale and four of picture
  // count.
  s.append(4, '\0');
  const double scale = 1.0;
  s.append(reinterpret_cast<const char*>(&scale), 8);
  s.append(4, '\0');  // no pictures
  s.append(reinterpret_cast<const char*>(packed.Memory()), static_cast<size_t>(packed.Size()));
  // The length covers the whole stream, header included, and goes into bytes 4 to 7.
  const uint32_t total = static_cast<uint32_t>(s.size());
  std::memcpy(&s[4], &total, 4);
  return s;
}

std::string I32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// One record of version 'R' of the kind, its later fields given raw.
std::string Record(uint8_t kind, const std::string& tail, const std::string& userLen = I32(0)) {
  // Tests overwrite single fields by offset, so the sizes here are fixed: the kind is at 20, the
  // blend operation at 22, the name's length at 47, the pen style at 59, the user data length at
  // 76 and the tail at 80. An inserted or widened field moves all that follow.
  std::string r = I32(0) + I32(1) + I32(2) + I32(30) + I32(20);
  r += static_cast<char>(kind);
  // Zero bytes are given by count, since a "\0" literal passed as a C string would end at once and
  // add nothing.
  r += std::string(2, '\0');                      // aspect lock, blend
  r += std::string(1, '\0') + std::string(8, '\0') + I32(0) + I32(0);  // shadow
  r += I32(100) + std::string(3, '\0');
  r += I32(0);                                    // name
  r += I32(0) + I32(0) + std::string(1, '\0') + I32(1) + I32(0) + std::string(1, '\1');  // tag, pen, brush
  r += std::string(1, '\x0f') + I32(255) + std::string(2, '\0');                         // style .. quality
  r += userLen;
  r += tail;
  return r;
}

}  // namespace vstest

// All damaged streams are loaded into one filled view. At the end the view is saved again and its
// bytes compared with the first save, which covers every written field of every object at once.
TEST(VectStream, DamagedStreamsLeaveTheObjectsAsTheyWere) {
  TVizidAdVect view;
  FillStore(view.Objects());
  TMemoryStream good;
  view.SaveObjectsToStream(good);
  const std::string written(reinterpret_cast<const char*>(good.Memory()), static_cast<size_t>(good.Size()));
  const std::string before = written;
  const std::string boxTail = std::string(1, '\1');  // TextEditable
  std::string nested;
  // A record of kind 0 announces one child, and the next record is that child. A row of these
  // therefore nests ever deeper instead of standing side by side.
  for (int i = 0; i < 10000; ++i) nested += Record(0, I32(1) + std::string(1, '\1'));
  // The tail ends in the class name's length, the name and four bytes of the object's own data. As
  // no length precedes those data, a reader that doesn't know the class cannot tell where the
  // record ends.
  const std::string unknownCustom =
      Record(12, std::string(2, '\0') + I32(0) + std::string(1, '\0') + I32(0) + std::string(1, '\1') +
                     std::string(1, '\1') + I32(4) + "Nope" + I32(7));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"kind 13", WithRecords(I32(1) + Record(13, boxTail))},
      {"record count past the data", WithRecords(I32(0x7fffffff) + Record(2, boxTail))},
      {"negative record count", WithRecords(I32(-1))},
      {"huge user data", WithRecords(I32(1) + Record(2, boxTail, I32(0x7ffffff0)))},
      {"negative user data", WithRecords(I32(1) + Record(2, boxTail, I32(-5)))},
      {"huge name", [] {
         std::string r = Record(2, std::string(1, '\1'));
         // Offset 47 is the name's length; the four bytes make it 0x7fffffff, the largest int32.
         std::memcpy(&r[47], "\xff\xff\xff\x7f", 4);
         return WithRecords(I32(1) + r);
       }()},
      {"huge point count", WithRecords(I32(1) + Record(8, I32(0x10000000)))},
      {"negative format count",
       WithRecords(I32(1) + Record(10, I32(0) + std::string(1, '\0') + std::string(1, '\0') + I32(-1)))},
      {"10,000 nested groups", WithRecords(I32(1) + nested)},
      {"a megabyte of zeros behind the last record", WithRecords(I32(1) + Record(2, boxTail) + std::string(1 << 20, '\0'))},
      {"one byte behind the last record", WithRecords(I32(1) + Record(2, boxTail) + std::string(1, '\1'))},
      {"unregistered custom class", WithRecords(I32(1) + unknownCustom)},
      {"records that do not inflate", [&] {
         std::string s = written;
         // The last bytes of a written stream belong to the deflated records, so these flips leave
         // the header and the pictures intact.
         s[s.size() - 10] ^= 0x55;
         s[s.size() - 11] ^= 0x55;
         return s;
       }()},
      {"total length past the end", [&] {
         std::string s = written;
         const uint32_t t = static_cast<uint32_t>(s.size() + 1);
         std::memcpy(&s[4], &t, 4);
         return s;
       }()},
      {"negative picture count", [&] {
         std::string s = written;
         // Offset 16 is the picture count, after signature, version, length and scale. Four bytes
         // 0xff are -1.
         std::memcpy(&s[16], "\xff\xff\xff\xff", 4);
         return s;
       }()},
  };
  for (const Case& c : cases) {
    TMemoryStream ms;
    ms.WriteBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    ms.SetPosition(0);
    EXPECT_FALSE(view.LoadObjectsFromStream(ms)) << c.what;
    EXPECT_EQ(ms.Position(), 0) << c.what;
  }
  // Every prefix of a written stream.
  for (size_t n = 0; n < written.size(); n += (n < 64 ? 1 : 7)) {
    TMemoryStream ms;
    ms.WriteBuffer(written.data(), static_cast<int64_t>(n));
    ms.SetPosition(0);
    EXPECT_FALSE(view.LoadObjectsFromStream(ms)) << n;
  }
  // The same records, well formed, do load: a registered class, and groups
  // nested 60 deep around a box.
  const std::string knownCustom =
      Record(12, std::string(2, '\0') + I32(0) + std::string(1, '\0') + I32(0) + std::string(1, '\1') +
                     std::string(1, '\1') + I32(14) + "TCounterObject" + I32(7));
  std::string groups;
  for (int i = 0; i < 60; ++i) groups += Record(0, I32(1) + std::string(1, '\1'));
  groups += Record(2, boxTail);
  // Controls for the refusals above: were the hand-made records themselves malformed, those cases
  // would prove nothing. They go into a store of their own, which leaves the view untouched for
  // the comparison below.
  for (const std::string& ok : {knownCustom, groups}) {
    TIEVObjectStore templ;
    auto loaded = ReadBytes(WithRecords(I32(1) + ok), templ);
    ASSERT_TRUE(loaded);
    // The 60 groups don't count as objects; only the box inside them does.
    EXPECT_EQ(loaded->ObjectCount(), 1);
  }
  TMemoryStream after;
  view.SaveObjectsToStream(after);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.Memory()), static_cast<size_t>(after.Size())), before);
}

// Unlike a wrong count or length, a value out of range doesn't put the reader out of step. The
// stream is accepted, and just that field falls back, mostly to the template's value.
TEST(VectStream, OutOfRangeValuesAreMended) {
  TIEVObjectStore templ;
  // A picture index naming no picture, enumeration bytes past their range,
  // a memo format index past the formats and a face without a zero.
  std::string font(1, '\1');
  // The font's 60 bytes follow the Windows LOGFONT layout: five int32, eight single bytes and a
  // 32-byte face. 0x63 is the quality, past its range, and the face fills all 32 bytes with no
  // ending zero.
  std::string lf = I32(-20) + I32(0) + I32(0) + I32(0) + I32(400) + std::string(3, '\0') + std::string(3, '\0') +
                   std::string(1, '\x63') + std::string(1, '\0') + std::string(32, 'F');
  font += lf;
  // The stream has no pictures, so index 3 names none and must become -1.
  std::string bitmap = Record(5, I32(3) + std::string(1, '\0') + I32(0) + std::string(1, '\1'));
  // The two characters carry the format indices 0 and 7, but one format follows, so only index 0
  // exists and the 7 becomes 0. The bytes 0x40, 0x09 and 0x33 further on are the enumeration
  // values that give way to the template's.
  std::string memo = Record(10, I32(2) + "ab" + font + std::string(1, '\1') + I32(0) + I32(7) + I32(1) +
                                    std::string(kIETextFormatSize, '\0') + std::string(2, '\0') + I32(0) + I32(0) +
                                    std::string(1, '\x40') + std::string(1, '\x09') + I32(0) + std::string(1, '\0') +
                                    std::string(32, '\0') + std::string(1, '\x33') + std::string(1, '\1'));
  std::string line = Record(1, std::string(1, '\x07') + std::string(1, '\1') + I32(10) + I32(20) + std::string(1, '\1'));
  line[22] = '\x63';  // blend operation past 42
  line[59] = '\x20';  // pen style past clear
  auto s = ReadBytes(WithRecords(I32(3) + bitmap + memo + line), templ);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetObj(0)->BitmapIndex, -1);
  const TIEVObject& m = *s->GetObj(1);
  EXPECT_EQ(m.MemoCharFormats, (std::vector<int32_t>{0, 0}));
  ASSERT_TRUE(m.Font);
  // The last byte is given up for the ending zero, which leaves 31 characters of the 32.
  EXPECT_EQ(m.Font->FaceName, std::string(31, 'F'));
  EXPECT_EQ(m.Font->Quality, templ.GetObj(IEV_TEMPLATE)->Font->Quality);
  EXPECT_EQ(m.MemoBorderStyle, templ.GetObj(IEV_TEMPLATE)->MemoBorderStyle);
  EXPECT_EQ(m.TextAlign, templ.GetObj(IEV_TEMPLATE)->TextAlign);
  EXPECT_EQ(m.MemoBackStyle, templ.GetObj(IEV_TEMPLATE)->MemoBackStyle);
  const TIEVObject& l = *s->GetObj(2);
  EXPECT_EQ(l.StartShape, templ.GetObj(IEV_TEMPLATE)->StartShape);
  // The end shape stands right behind the bad start shape and keeps its own value, 1: mending one
  // byte leaves its neighbours alone.
  EXPECT_EQ(l.EndShape, 1);
  EXPECT_EQ(l.BlendOperation, templ.GetObj(IEV_TEMPLATE)->BlendOperation);
  EXPECT_EQ(l.PenStyle, templ.GetObj(IEV_TEMPLATE)->PenStyle);
}

// The container starts with four bytes that hold the position of the objects part. That position
// counts from the start of the stream and not of the container, so it depends on where the
// container is written.
TEST(VectStream, TheContainerKeepsWhatPrecedesItAndItsPositionsAbsolute) {
  TVizidAdVect view;
  view.IEBitmap()->Assign(Pattern(20, 12, 7, false).get());
  view.LayersAdd();
  view.IEBitmap()->Assign(Pattern(6, 5, 77, true).get());
  view.GetLayer(1)->PosX = 4;
  FillStore(view.Objects());

  TMemoryStream at0;
  view.SaveLayersAndObjectsToStream(at0, -1);
  uint32_t first = 0;
  std::memcpy(&first, at0.Memory(), 4);
  // Makes sure the three bytes compared next lie inside the stream.
  ASSERT_LT(first + 3, at0.Size());
  EXPECT_EQ(0, std::memcmp(at0.Memory() + first, "IEV", 3));
  at0.SetPosition(0);
  EXPECT_TRUE(IsALLStream(at0));

  TMemoryStream at100;
  const std::string lead(100, 'x');
  at100.WriteBuffer(lead.data(), 100);
  view.SaveLayersAndObjectsToStream(at100, -1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(at100.Memory()), 100), lead);
  uint32_t pos = 0;
  std::memcpy(&pos, at100.Memory() + 100, 4);
  // The same content written 100 bytes further on gives a position larger by exactly 100.
  EXPECT_EQ(pos, first + 100);
  EXPECT_EQ(0, std::memcmp(at100.Memory() + pos, "IEV", 3));

  TVizidAdVect other;
  at100.SetPosition(100);
  ASSERT_TRUE(other.LoadLayersAndObjectsFromStream(at100));
  EXPECT_EQ(at100.Position(), at100.Size());
  EXPECT_EQ(other.LayersCount(), 2);
  EXPECT_EQ(other.GetLayer(1)->PosX, 4);
  EXPECT_TRUE(SamePixels(other.GetLayer(0)->Bitmap, view.GetLayer(0)->Bitmap));
  EXPECT_EQ(other.ObjectCount(), view.ObjectCount());

  // A damaged objects part changes neither layers nor objects.
  TVizidAdVect third;
  const int32_t h = third.AddNewObject();
  third.SetObjKind(h, iokBox);
  std::string bytes(reinterpret_cast<const char*>(at0.Memory()), static_cast<size_t>(at0.Size()));
  // Byte 3 of the objects part is its version, and 'S' is refused. The layers part is still in
  // order, so a reader that applied it before checking the objects would leave two layers here
  // instead of one.
  bytes[first + 3] = 'S';
  TMemoryStream bad;
  bad.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  bad.SetPosition(0);
  EXPECT_FALSE(third.LoadLayersAndObjectsFromStream(bad));
  EXPECT_EQ(third.LayersCount(), 1);
  EXPECT_EQ(third.ObjectCount(), 1);
}

// SaveUndo records the state before a change, so each call stands ahead of the edits that Undo has
// to take back.
TEST(VectStream, UndoEntriesOfObjectsAndOfLayersWithObjectsRestoreThem) {
  TVizidAdVect view;
  view.IEBitmap()->Assign(Pattern(16, 10, 1, false).get());
  TVizidAdProc* proc = view.GetProc();
  proc->SetUndoLimit(2);
  int32_t h = view.AddNewObject();
  view.SetObjKind(h, iokBox);
  view.GetObj(h)->Tag = 1;
  // The entry holds the box. The ellipse that replaces it afterwards must be gone after Undo, not
  // joined by the box, hence the count of one.
  proc->SaveUndo(ieuObject);
  view.RemoveAllObjects();
  h = view.AddNewObject();
  view.SetObjKind(h, iokEllipse);
  proc->Undo();
  ASSERT_EQ(view.ObjectCount(), 1);
  EXPECT_EQ(view.GetObj(0)->Kind, iokBox);
  EXPECT_EQ(view.GetObj(0)->Tag, 1);

  // Empties both lists so that the next Undo can only reach the entry made below.
  proc->ClearAllUndo();
  proc->ClearAllRedo();
  proc->SaveUndo(ieuObjectsAndLayers);
  // Both parts change after the entry, a layer more and no objects left, and a single Undo must
  // bring both back.
  view.LayersAdd();
  view.RemoveAllObjects();
  EXPECT_EQ(view.LayersCount(), 2);
  proc->Undo();
  EXPECT_EQ(view.LayersCount(), 1);
  ASSERT_EQ(view.ObjectCount(), 1);
  EXPECT_EQ(view.GetObj(0)->Kind, iokBox);
}

// The objects' image is as large as their extent only where the stream's
// bytes account for it: one box of 30000 x 30000 in a few bytes is refused
// with and without a view, the view's image kept; a box of a photograph's
// size in the same few bytes loads.
TEST(VectStream, AnObjectsImageBeyondWhatItsStreamAccountsForIsRefused) {
  TempDir dir;
  auto boxFile = [&](int32_t side) {
    TIEVObjectStore s;
    const int32_t h = s.AddNewObject();
    s.SetObjKind(h, iokBox);
    TIEVObject* o = s.GetObj(h);
    o->Right = side;
    o->Bottom = side;
    const std::string file = dir.File("box" + std::to_string(side) + ".iev");
    WriteFileBytes(file, Written(s));
    return file;
  };
  // In 24-bit colour the large box would need an image of about 2.7 GB (30000 * 30000 * 3 bytes),
  // asked for by a file of a few bytes.
  const std::string huge = boxFile(30000), photo = boxFile(1200);
  {
    TVizidAdIO io;
    // A small known size, so that the width of 3 after the refused load shows the old image was
    // kept.
    io.IEBitmap()->Allocate(3, 3, ie24RGB);
    io.LoadFromFile(huge);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
    io.LoadFromFile(photo);
    // The same object has just failed to load the other file, so a new load has to clear the abort
    // state first.
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 1201);  // the extent holds its right edge
  }
  {
    TVizidAdVect view;
    view.IEBitmap()->Allocate(3, 3, ie24RGB);
    view.GetIO()->LoadFromFile(huge);
    EXPECT_TRUE(view.GetIO()->Aborting());
    EXPECT_EQ(view.IEBitmap()->Width(), 3);
    view.GetIO()->LoadFromFile(photo);
    ASSERT_FALSE(view.GetIO()->Aborting());
    EXPECT_EQ(view.IEBitmap()->Width(), 1201);
    // Only the second file's box is there: the refused load added no object.
    EXPECT_EQ(view.Objects().ObjectCount(), 1);
  }
}

// With no view to hold the objects, the loader draws them into the bitmap itself, and the alpha
// channel tells drawn pixels from empty ones.
TEST(VectStream, AFileLoadedWithoutAViewHasTheObjectsDrawnOnTransparentWhite) {
  TempDir dir;
  TIEVObjectStore s;
  const int32_t h = s.AddNewObject();
  s.SetObjKind(h, iokBox);
  TIEVObject* o = s.GetObj(h);
  o->Left = 10;
  o->Top = 5;
  o->Right = 39;
  o->Bottom = 24;
  o->BrushColor = clRed;
  o->BrushStyle = bsSolid;
  o->PenColor = clRed;
  const std::string file = dir.File("box.iev");
  WriteFileBytes(file, Written(s));
  TVizidAdIO io;
  io.LoadFromFile(file);
  ASSERT_FALSE(io.Aborting());
  TIEBitmap& b = *io.IEBitmap();
  // The extent runs from the origin and not from the box's own corner, and includes the right and
  // bottom edges: 39 + 1 = 40 and 24 + 1 = 25. Without the margin the width would be 30.
  ASSERT_EQ(b.Width(), 40);
  ASSERT_EQ(b.Height(), 25);
  ASSERT_TRUE(b.HasAlphaChannel());
  // (2, 2) lies above and left of the box, so it stays transparent; (25, 15) is well inside 10 to
  // 39 and 5 to 24, so it is opaque.
  EXPECT_EQ(b.GetAlphaChannel()->GetPixelByte(2, 2), 0);
  EXPECT_EQ(b.GetAlphaChannel()->GetPixelByte(25, 15), 255);
  const TRGB inside = b.GetPixelRGB(25, 15);
  EXPECT_EQ(inside.r, 255);
  EXPECT_EQ(inside.g, 0);
  EXPECT_EQ(inside.b, 0);
}
