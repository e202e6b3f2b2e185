// In-place editing of vector texts and memos, driven by real key and mouse
// events on a shown vector view: where and how the editor opens at each zoom,
// Enter and Esc with their events, TextAutoSize against the font's metrics,
// the view's F2 and Esc, the memo editor's shortcuts, streams and copies made
// while editing, the merge, and the editor's life against removals, loads,
// resizes and the view's destruction.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ietextcode.h"
#include "platform/base/stream.h"
#include "views/ievect.h"
#include "views/ietextc.h"
#include "tests/views/shown_view.h"

namespace vtetest {

std::unique_ptr<TVizidAdVect> VectView(double zoom = 100) {
  auto v = CornerVectView(400, 300, 300, 200);
  v->activateWindow();
  // Focus follows only in the active window; under a window manager it
  // becomes active a round trip later.
  static_cast<void>(QTest::qWaitForWindowActive(v.get()));
  // The zoom is set before any object exists, and the queued events are run, so the tests start
  // from a view already settled at that zoom. Object rectangles are then given in bitmap
  // coordinates and mapped through XBmp2Scr and YBmp2Scr.
  v->SetZoom(zoom);
  v->Update();
  QApplication::processEvents();
  v->SetObjMouseInteract(oiSelectObjects);
  return v;
}

// Qt's double click: press, release, the second press flagged, release.
void DoubleClick(TVizidAdVect& v, QPoint p) {
  ClickViewport(v, p);
  SendMouse(v, QEvent::MouseButtonDblClick, p, Qt::LeftButton, Qt::LeftButton);
  SendMouse(v, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
}

// Builds an object with a known font, so sizes can be predicted. A negative height is the pixel
// size of the characters at 100 %: -20 opens a 20 pixel editor font there and a 40 pixel one at
// 200 %. The fields are written straight into the object after it is added.
int32_t AddText(TVizidAdVect& v, TIEVObjectKind kind, int32_t l, int32_t t, int32_t r, int32_t b, int32_t height,
                const std::string& text = "Old") {
  const int32_t h = AddVectObject(v, kind, l, t, r, b);
  TIEVObject* o = v.GetObj(h);
  TIEVLogFont lf;
  lf.FaceName = "DejaVu Sans";
  lf.Height = height;
  o->Font = lf;
  o->Text = text;
  o->PenColor = clBlack;
  return h;
}

// The client centre of an object.
QPoint Centre(TVizidAdVect& v, int32_t h) {
  // Both edges are mapped first and then averaged, so the point lies inside the object at any
  // zoom, whatever offset the view adds.
  TIEVObject* o = v.GetObj(h);
  return QPoint((v.XBmp2Scr(o->Left) + v.XBmp2Scr(o->Right)) / 2, (v.YBmp2Scr(o->Top) + v.YBmp2Scr(o->Bottom)) / 2);
}

// Counts the view's events. The handlers capture the address of this struct, so it must stay in
// place while events can fire. Assigning {} to it zeroes the numbers and leaves the handlers
// attached.
struct Counts {
  int changed = 0, activated = 0, deactivated = 0;
  void Attach(TVizidAdVect& v) {
    v.OnVectorialChanged = [this](TObject*) { ++changed; };
    v.OnActivateTextEdit = [this](TObject*) { ++activated; };
    v.OnDeactivateTextEdit = [this](TObject*) { ++deactivated; };
  }
};

// Compares three bytes per pixel, so both images must be 24 bit. Padding at the end of a row is
// left out, as its bytes may differ between equal images.
bool SameImage(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.GetScanline(y), b.GetScanline(y), static_cast<size_t>(a.Width()) * 3) != 0) return false;
  return true;
}

// Tells a drawn bitmap from a blank one, so that an image comparison can't pass on two empty
// pages.
bool AllWhite(TIEBitmap& a) {
  for (int32_t y = 0; y < a.Height(); ++y) {
    const uint8_t* p = a.GetScanline(y);
    for (int32_t x = 0; x < a.Width() * 3; ++x)
      if (p[x] != 255) return false;
  }
  return true;
}


// One edit widget serves both texts: the pointer taken for the first is checked again after the
// second double click, which moves the editor while it is still open.
TEST(VectTextEdit, ADoubleClickOpensTheEditOverTheTextAtEveryZoom) {
  for (double zoom : {50.0, 100.0, 200.0}) {
    SCOPED_TRACE(zoom);
    auto v = VectView(zoom);
    const int32_t h = AddText(*v, iokText, 20, 30, 120, 60, -20);
    const int32_t h0 = AddText(*v, iokText, 20, 100, 160, 130, 0);
    v->GetObj(h)->BrushStyle = bsSolid;
    v->GetObj(h)->BrushColor = RGB(255, 255, 0);
    v->GetObj(h)->PenColor = RGB(0, 0, 255);
    DoubleClick(*v, Centre(*v, h));
    TIEEdit* e = v->TextEdit();
    ASSERT_EQ(v->EditedObject(), h);
    ASSERT_TRUE(e->isVisible());
    EXPECT_EQ(e->parentWidget(), v->viewport());
    EXPECT_FALSE(e->hasFrame());
    // The size is the difference of the mapped edges, not a scaled width, so it rounds as the
    // drawn object does. The 100 pixel wide text is 50, 100 and 200 wide at the three zooms.
    const QRect want(v->XBmp2Scr(20), v->YBmp2Scr(30), v->XBmp2Scr(120) - v->XBmp2Scr(20),
                     v->YBmp2Scr(60) - v->YBmp2Scr(30));
    EXPECT_EQ(e->geometry(), want);
    // The font scales with the view: a height of -20 gives 10, 20 and 40 pixels at 50, 100 and 200
    // %.
    EXPECT_EQ(e->font().pixelSize(), static_cast<int>(std::lround(20 * zoom / 100)));
    EXPECT_EQ(e->font().family(), QString("DejaVu Sans"));
    EXPECT_EQ(e->text(), QString("Old"));
    EXPECT_EQ(e->palette().color(QPalette::Text), QColor(0, 0, 255));
    EXPECT_EQ(e->palette().color(QPalette::Base), QColor(255, 255, 0));
    // A stored height of 0 takes the rectangle's height; a clear brush shows the view's background.
    DoubleClick(*v, Centre(*v, h0));
    ASSERT_EQ(v->EditedObject(), h0);
    EXPECT_EQ(e->font().pixelSize(), e->height());
    EXPECT_EQ(e->height(), v->YBmp2Scr(130) - v->YBmp2Scr(100));
    const TColor bg = v->Background();
    EXPECT_EQ(e->palette().color(QPalette::Base), QColor(GetRValue(bg), GetGValue(bg), GetBValue(bg)));
  }
}

TEST(VectTextEdit, EnterKeepsTheTypingAndEscRestoresTheText) {
  auto v = VectView();
  Counts c;
  c.Attach(*v);
  const int32_t h = AddText(*v, iokText, 20, 30, 200, 60, -20);
  // Clears what adding the object may have counted, so the numbers below belong to this one edit.
  c = {};
  DoubleClick(*v, Centre(*v, h));
  TIEEdit* e = v->TextEdit();
  ASSERT_TRUE(e->isVisible());
  e->selectAll();
  QTest::keyClicks(e, "Hello");
  QTest::keyClick(e, Qt::Key_Tab);  // never inserted
  EXPECT_EQ(e->text(), QString("Hello"));
  // Typing stays in the widget; the object keeps its old text until Enter.
  EXPECT_EQ(v->GetObjText(h), "Old");
  QTest::keyClick(e, Qt::Key_Return);
  EXPECT_EQ(v->GetObjText(h), "Hello");
  EXPECT_FALSE(e->isVisible());
  EXPECT_EQ(v->EditedObject(), IEV_NONE);
  // Enter gives two changes where the same double click ended by Esc gives one further down, so a
  // stored text is told apart from a dropped one.
  EXPECT_EQ(c.changed, 2);
  EXPECT_EQ(c.activated, 1);
  EXPECT_EQ(c.deactivated, 1);
  EXPECT_EQ(QApplication::focusWidget(), v.get());  // focus back to the view

  c = {};
  DoubleClick(*v, Centre(*v, h));
  ASSERT_TRUE(e->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), e);
  // The view taking the focus passes it on to the open editor.
  v->setFocus();
  EXPECT_EQ(QApplication::focusWidget(), e);
  // End puts the caret behind the text and drops any selection, so the editor holds "Hello world"
  // when Esc throws the addition away.
  QTest::keyClick(e, Qt::Key_End);
  QTest::keyClicks(e, " world");
  QTest::keyClick(e, Qt::Key_Escape);
  EXPECT_EQ(v->GetObjText(h), "Hello");
  EXPECT_FALSE(e->isVisible());
  EXPECT_EQ(c.changed, 1);
  EXPECT_EQ(c.activated, 1);
  EXPECT_EQ(c.deactivated, 1);

  // The key handler comes first and can swallow a key.
  v->OnTextKeyDown = [](TObject*, uint16_t& key, uint32_t) {
    // The key comes by reference, and zeroing it stops the character from being inserted: "aXb"
    // leaves "ab".
    if (key == 'X') key = 0;
  };
  DoubleClick(*v, Centre(*v, h));
  e->selectAll();
  QTest::keyClicks(e, "aXb");
  // The keypad's Enter must store the text just as Return does above.
  QTest::keyClick(e, Qt::Key_Enter);
  EXPECT_EQ(v->GetObjText(h), "ab");
}

TEST(VectTextEdit, TextAutoSizeFollowsTheTypingByTheFontMetrics) {
  for (double zoom : {100.0, 200.0}) {
    SCOPED_TRACE(zoom);
    auto v = VectView(zoom);
    // Starts from an empty text in a 30 pixel wide box, so the right edge checked after each key
    // comes from the typing and not from the starting width.
    const int32_t h = AddText(*v, iokText, 10, 20, 40, 50, -18, "");
    v->SetObjTextAutoSize(h, true);
    v->SelectObject(h);
    QTest::keyClick(v.get(), Qt::Key_F2);
    TIEEdit* e = v->TextEdit();
    ASSERT_TRUE(e->isVisible());
    QFont f("DejaVu Sans");
    // Rebuilds the editor's font at its zoomed size, 18 or 36 pixels, because the expected widths
    // are measured in screen pixels.
    f.setPixelSize(static_cast<int>(std::lround(18 * zoom / 100)));
    const QFontMetrics fm(f);
    const double z = zoom / 100;
    QString typed;
    for (QChar ch : QString("Wide text, iii")) {
      QTest::keyClick(e, ch.toLatin1());
      typed += ch;
      ASSERT_EQ(e->text(), typed);
      // While typing, the box keeps room for one extra "M". The sum is divided by the zoom and
      // truncated: if the text took 60 pixels and the M 31 at 200 %, 91 / 2 gives 45 and Right
      // would be 55.
      EXPECT_EQ(v->GetObj(h)->Right,
                10 + static_cast<int32_t>(std::trunc((fm.horizontalAdvance(typed) + fm.horizontalAdvance("M")) / z)))
          << typed.toStdString();
    }
    QTest::keyClick(e, Qt::Key_Return);
    // Enter takes the spare "M" away, so the box ends at the text's own width. The left edge stays
    // put throughout.
    EXPECT_EQ(v->GetObj(h)->Right, 10 + static_cast<int32_t>(std::trunc(fm.horizontalAdvance(typed) / z)));
    EXPECT_EQ(v->GetObj(h)->Left, 10);
  }
}

TEST(VectTextEdit, F2EscAndTextEditableOnTheView) {
  auto v = VectView();
  const int32_t box = v->AddNewObject();
  v->SetObjKind(box, iokBox);
  const int32_t text = AddText(*v, iokText, 20, 100, 200, 130, -20);
  // A box selected first, a text second: nothing opens.
  v->SelectObject(box);
  // Selection order decides: F2 looks at the object selected first, here the box, which has no
  // text to edit.
  v->SelectObject(text);
  QTest::keyClick(v.get(), Qt::Key_F2);
  EXPECT_FALSE(v->TextEdit()->isVisible());
  EXPECT_EQ(v->EditedObject(), IEV_NONE);
  // The text first: it opens; Esc on the view closes.
  v->UnselectAllObjects();
  v->SelectObject(text);
  v->SelectObject(box);
  QTest::keyClick(v.get(), Qt::Key_F2);
  EXPECT_TRUE(v->TextEdit()->isVisible());
  EXPECT_EQ(v->EditedObject(), text);
  // The key is sent to the view itself, not to the editor, so this covers the view's own Esc
  // handling.
  QTest::keyClick(v.get(), Qt::Key_Escape);
  EXPECT_FALSE(v->TextEdit()->isVisible());
  EXPECT_EQ(v->EditedObject(), IEV_NONE);

  // TextEditable 0 never opens: double click, F2, creation.
  Counts c;
  c.Attach(*v);
  v->GetObj(text)->TextEditable = 0;
  DoubleClick(*v, Centre(*v, text));
  EXPECT_FALSE(v->TextEdit()->isVisible());
  v->UnselectAllObjects();
  v->SelectObject(text);
  QTest::keyClick(v.get(), Qt::Key_F2);
  EXPECT_FALSE(v->TextEdit()->isVisible());
  // Handle -1 holds the settings that the next inserted object takes, so the memo made by the
  // click below starts out not editable.
  v->GetObj(-1)->TextEditable = 0;
  v->SetObjMouseInteract(oiDrawMemo);
  const int32_t before = v->ObjectCount();
  ClickViewport(*v, {300, 20});
  // Shows that the click did create a memo; without this, a click that did nothing would pass the
  // checks that follow.
  EXPECT_EQ(v->ObjectCount(), before + 1);
  EXPECT_FALSE(v->MemoEditor()->isVisible());
  EXPECT_EQ(v->EditedObject(), IEV_NONE);
  EXPECT_EQ(c.activated, 0);
}

TEST(VectTextEdit, MemoShortcutsEscAndStreamsWhileEditing) {
  auto v = VectView();
  const int32_t h = AddText(*v, iokMemo, 20, 30, 220, 120, -16, "");
  // With uniform format off, the memo keeps a format for each character, which the check below
  // reads back.
  v->GetObj(h)->MemoUniformFormat = 0;
  DoubleClick(*v, Centre(*v, h));
  TIETextControl* m = v->MemoEditor();
  ASSERT_TRUE(m->isVisible());
  EXPECT_EQ(m->parentWidget(), v->viewport());
  // Unlike the single-line edit, the memo editor covers the right and bottom edges too: 220 - 20 +
  // 1 = 201 and 120 - 30 + 1 = 91.
  EXPECT_EQ(m->geometry(), QRect(20, 30, 201, 91));
  QTest::keyClicks(m, "abc def");
  QTest::keyClick(m, Qt::Key_Tab);  // never inserted
  // Selects from the caret back to the start, so Ctrl+B and Ctrl+E act on all seven characters.
  // They set bold and alignment 2.
  QTest::keyClick(m, Qt::Key_Home, Qt::ShiftModifier);
  QTest::keyClick(m, Qt::Key_B, Qt::ControlModifier);
  QTest::keyClick(m, Qt::Key_E, Qt::ControlModifier);
  ASSERT_EQ(m->Text(), U"abc def");
  ASSERT_TRUE(m->CharFormat(0).Style & fsBold);
  ASSERT_EQ(m->CharFormat(0).Alignment, 2);

  // A stream and a copy made now carry the typing and its formats.
  auto check = [](TVizidAdVect& w, int32_t hh) {
    TIEVObject* o = w.GetObj(hh);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Text, "abc def");
    ASSERT_EQ(o->MemoCharFormats.size(), 7u);
    // Formats are stored indirectly: MemoCharFormats has one entry per character, seven for "abc
    // def", and each is an index into MemoFormats.
    const TIETextFormat& f = o->MemoFormats[static_cast<size_t>(o->MemoCharFormats[0])];
    EXPECT_TRUE(f.Style & fsBold);
    EXPECT_EQ(f.Alignment, 2);
  };
  TMemoryStream ms;
  v->SaveObjectsToStream(ms);
  // Saving leaves the position at the end; loading has to start from the beginning.
  ms.SetPosition(0);
  auto loaded = VectView();
  ASSERT_TRUE(loaded->LoadObjectsFromStream(ms));
  ASSERT_EQ(loaded->ObjectCount(), 1);
  // The object is looked up by index, as its handle in another view need not be the one it had
  // here.
  check(*loaded, loaded->GetObjFromIndex(0));
  auto copied = VectView();
  v->CopyObjectsTo(copied.get());
  check(*copied, copied->GetObjFromIndex(0));
  // Saving and copying took the pending typing without closing the editor.
  EXPECT_TRUE(m->isVisible());

  // Esc keeps the typing.
  Counts c;
  c.Attach(*v);
  // Esc differs by editor: the single-line edit restores the old text, while the memo stores what
  // was typed and reports one change.
  QTest::keyClick(m, Qt::Key_Escape);
  EXPECT_FALSE(m->isVisible());
  check(*v, h);
  EXPECT_EQ(c.changed, 1);
  EXPECT_EQ(c.deactivated, 1);
}

TEST(VectTextEdit, AMergeWithATextOpenBurnsInTheTyping) {
  auto typed = [](bool enter) {
    auto v = VectView();
    const int32_t h = AddText(*v, iokText, 20, 30, 200, 70, -24);
    DoubleClick(*v, Centre(*v, h));
    v->TextEdit()->selectAll();
    QTest::keyClicks(v->TextEdit(), "Hi there");
    if (enter) QTest::keyClick(v->TextEdit(), Qt::Key_Return);
    // With enter false the editor is still open here, so the merge itself has to store the text
    // and close the editor before drawing. Both paths must then give the same pixels.
    v->MergeObjectsIntoBackground();
    EXPECT_FALSE(v->TextEdit()->isVisible());
    EXPECT_EQ(v->GetObjText(h), "Hi there");
    return v;
  };
  auto open = typed(false);
  auto entered = typed(true);
  EXPECT_FALSE(AllWhite(*open->IEBitmap()));
  EXPECT_TRUE(SameImage(*open->IEBitmap(), *entered->IEBitmap()));
}

TEST(VectTextEdit, EditorsOutliveNothing) {
  // Removing the edited memo, reloading the objects and resizing close the editor.
  auto v = VectView();
  Counts c;
  c.Attach(*v);
  int32_t memo = AddText(*v, iokMemo, 20, 30, 220, 120, -16, "memo");
  DoubleClick(*v, Centre(*v, memo));
  ASSERT_TRUE(v->MemoEditor()->isVisible());
  QTest::keyClicks(v->MemoEditor(), "xy");
  v->RemoveObject(memo);
  EXPECT_FALSE(v->MemoEditor()->isVisible());
  EXPECT_EQ(v->EditedObject(), IEV_NONE);
  // Runs whatever closing the editor left queued, now that the edited object is gone.
  QApplication::processEvents();

  const int32_t text = AddText(*v, iokText, 20, 30, 220, 60, -16, "text");
  TMemoryStream ms;
  v->SaveObjectsToStream(ms);
  DoubleClick(*v, Centre(*v, text));
  ASSERT_TRUE(v->TextEdit()->isVisible());
  c = {};
  ms.SetPosition(0);
  ASSERT_TRUE(v->LoadObjectsFromStream(ms));
  EXPECT_FALSE(v->TextEdit()->isVisible());
  // Loading replaces the objects and closes the editor without the deactivate event.
  EXPECT_EQ(c.deactivated, 0);
  QApplication::processEvents();

  // Placed below the reloaded text, which ends at 60, so the double click hits the memo alone.
  memo = AddText(*v, iokMemo, 20, 80, 220, 160, -16, "memo");
  DoubleClick(*v, Centre(*v, memo));
  ASSERT_TRUE(v->MemoEditor()->isVisible());
  v->resize(350, 250);
  QApplication::processEvents();
  EXPECT_FALSE(v->MemoEditor()->isVisible());
  EXPECT_EQ(v->GetObjText(memo), "memo");

  // Destroying the view while editing fires nothing.
  DoubleClick(*v, Centre(*v, memo));
  ASSERT_TRUE(v->MemoEditor()->isVisible());
  QTest::keyClicks(v->MemoEditor(), "z");
  // Zeroed after the typing, so a count above 0 can come only from the destruction. The counters
  // outlive the view here, as its handlers point at them.
  c = {};
  v.reset();
  QApplication::processEvents();
  EXPECT_EQ(c.changed, 0);
  EXPECT_EQ(c.deactivated, 0);
}

// Writes each key it receives as "code/shift" to a log it does not own. A clone shares the same
// log, so the entries arrive whichever copy the view keeps, and the log must exist whenever keys
// are delivered.
class TKeyCustom : public TIEVCustomObject {
public:
  explicit TKeyCustom(std::vector<std::string>* log) : fLog(log) {}
  std::unique_ptr<TIEVCustomObject> Clone() const override { return std::make_unique<TKeyCustom>(fLog); }
  void KeyDown(uint16_t key, uint32_t shift) override {
    fLog->push_back(std::to_string(key) + "/" + std::to_string(shift));
  }

private:
  std::vector<std::string>* fLog;
};

TEST(VectTextEdit, TheViewsKeysReachALoneSelectedCustomObject) {
  auto v = VectView();
  std::vector<std::string> log;
  const int32_t custom = v->AddNewObject();
  v->SetObjKind(custom, iokCustom);
  v->GetObj(custom)->CustomObject = std::make_unique<TKeyCustom>(&log);
  const int32_t box = v->AddNewObject();
  v->SetObjKind(box, iokBox);
  QTest::keyClick(v.get(), Qt::Key_A);  // nothing selected
  v->SelectObject(custom);
  QTest::keyClick(v.get(), Qt::Key_A);
  QTest::keyClick(v.get(), Qt::Key_Left, Qt::ShiftModifier);
  // Adds the box to the selection instead of replacing it, so the custom object is no longer alone
  // and the next key must not reach it.
  v->SelectObject(box);
  QTest::keyClick(v.get(), Qt::Key_B);  // two selected
  // Four keys were sent and two arrive: 65 is A without modifiers, 37 is the left arrow, and 1 is
  // Shift. A single "65/0" shows that the A sent before anything was selected was not delivered.
  EXPECT_EQ(log, (std::vector<std::string>{"65/0", "37/1"}));
}

}  // namespace vtetest
