// The formatted-text editor: the word-wrapping layout on a plain canvas, the
// shared formats under editing, the real widget driven by keys and the mouse,
// the clipboard in both formats, AutoHeight, and TIEEdit's Tab.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QImage>
#include <QMimeData>
#include <QResizeEvent>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/iegdiplus.h"
#include "platform/base/clipformats.h"
#include "platform/graphics/bitmap.h"
#include "tests/common/testutil.h"
#include "views/ietextc.h"
#include "views/ietextcore.h"

namespace {

const char* kMono = "DejaVu Sans Mono";

TIETextFormat Mono(int32_t height = -13, uint8_t style = 0) {
  TIETextFormat f;
  f.FontName = kMono;
  f.Height = height;
  f.Style = style;
  return f;
}

// The advance of one DejaVu Sans Mono character at height -13.
int MonoWidth() {
  TBitmap b(1, 1, pf32bit);
  b.Canvas().Font.Name = kMono;
  b.Canvas().Font.Height = -13;
  return b.Canvas().TextWidth("M");
}

// A core laid out on a bitmap: the monospaced face, every line 16 pixels.
struct Laid {
  TIETextCore core;
  TBitmap bmp{400, 400, pf32bit};
  Laid(const std::u32string& text, uint8_t align, int32_t width, int32_t height = 300) {
    core.Font.Name = kMono;
    core.Font.Height = -13;
    core.FixedLineHeight = 16;
    core.RecordLines = true;
    TIETextMemo m;
    m.Text = text;
    for (size_t i = 0; i < text.size(); ++i) {
      TIETextFormat f = Mono();
      f.Alignment = align;
      m.FormatIndexes.push_back(m.Formats.Register(f));
    }
    core.SetMemo(std::move(m));
    Draw(width, height);
  }
  int32_t Draw(int32_t width, int32_t height) {
    TIECanvas c(&bmp.Canvas(), true, false);
    return core.LayoutAndDraw(c, 0, 0, width, height);
  }
  // The right edge of character i.
  int32_t Right(int32_t i, int cw) { return core.CharPos(i).X + cw; }
};

TEST(TextLayout, WrapsAndAligns) {
  const int cw = MonoWidth();
  ASSERT_GT(cw, 3);
  // Ten characters fit a line: x + width + 2 < usable width (area - 2).
  const int32_t w = 10 * cw + 5;
  const int32_t wu = w - 2;
  struct Case {
    const char* what;
    std::u32string text;
    std::u32string wrapped;
  };
  const Case cases[] = {
      {"break after the last space", U"hello world again", U"hello \nworld \nagain\n"},
      {"mid-word without a space", U"abcdefghijklmno", U"abcdefghij\nklmno\n"},
      {"line feeds end lines", U"ab\n\ncd", U"ab\n\ncd\n"},
  };
  for (uint8_t align : {ietaLeft, ietaRight, ietaCenter, ietaJustify})
    for (const Case& c : cases) {
      Laid l(c.text, align, w);
      EXPECT_EQ(l.core.WrappedText, c.wrapped) << c.what << " align " << int(align);
    }

  // Positions of "hello world again" under each alignment. Lines: "hello ",
  // "world ", "again"; a line's trailing space does not count.
  {
    Laid l(U"hello world again", ietaLeft, w);
    EXPECT_EQ(l.core.CharPos(0).X, 1);
    EXPECT_EQ(l.core.CharPos(6).X, 1);
    EXPECT_EQ(l.core.CharPos(6).Y, 1 + 16);
    EXPECT_EQ(l.core.CharPos(12).Y, 1 + 32);
  }
  {
    Laid l(U"hello world again", ietaRight, w);
    for (int32_t last : {4, 10, 16}) EXPECT_EQ(l.Right(last, cw), 1 + wu - 1) << last;
  }
  {
    Laid l(U"hello world again", ietaCenter, w);
    const int32_t left = l.core.CharPos(0).X - 1, right = 1 + wu - l.Right(4, cw);
    EXPECT_LE(std::abs(left - right), 1);
  }
  {
    Laid l(U"hello world again", ietaJustify, w);
    // Stretched lines reach the right edge; the paragraph's last line stays left.
    EXPECT_EQ(l.core.CharPos(0).X, 1);
    EXPECT_LE(l.Right(4, cw), 1 + wu);
    EXPECT_GT(l.core.CharPos(4).X, 1 + 4 * cw);
    EXPECT_GT(l.core.CharPos(10).X, 1 + 4 * cw);
    for (int32_t i = 12; i <= 16; ++i) EXPECT_EQ(l.core.CharPos(i).X, 1 + (i - 12) * cw) << i;
    // A paragraph ended by a line feed keeps its last line left too.
    Laid p(U"hello world\nnext", ietaJustify, w);
    EXPECT_EQ(p.core.CharPos(6).X, 1);
    EXPECT_EQ(p.core.CharPos(7).X, 1 + cw);
  }
}

TEST(TextLayout, CharacterWiderThanTheAreaLeavesValidPositions) {
  const int cw = MonoWidth();
  Laid l(U"ab\ncd", ietaLeft, cw + 3);  // not even one character fits
  for (int32_t i = 0; i <= 5; ++i) {
    EXPECT_GE(l.core.CharPos(i).X, 0) << i;
    EXPECT_GE(l.core.CharPos(i).Y, 0) << i;
    EXPECT_GE(l.core.CharLine(i), 0) << i;
  }
  const int32_t hit = l.core.CaretFromPoint(50, 50);
  EXPECT_TRUE(hit >= 0 && hit <= 5) << hit;
  l.core.SetCaret(3);
  EXPECT_TRUE(l.core.KeyDown(iekUp, 0));
  EXPECT_TRUE(l.core.KeyDown(iekDown, 0));
  EXPECT_TRUE(l.core.KeyDown(iekEnd, 0));
  EXPECT_GE(l.core.CaretRect().Left, 0);
  // An area of 1 or less draws and lays out nothing.
  EXPECT_EQ(l.Draw(1, 100), 0);
}

TEST(TextLayout, ZoomScalesPositionsAndIgnoresNonPositive) {
  const int cw = MonoWidth();
  Laid l(U"abc def", ietaLeft, 100);
  const int32_t x1 = l.core.CharPos(2).X;
  l.core.SetZoom(2.0);
  l.Draw(100, 100);
  EXPECT_EQ(l.core.CharPos(2).X, 2 * x1);
  EXPECT_EQ(l.core.CaretRect().Height(), 32);
  for (double bad : {0.0, -1.0}) {
    l.core.SetZoom(bad);
    EXPECT_EQ(l.core.Zoom(), 2.0);
  }
  (void)cw;
}

TEST(TextMetrics, RealMetricsForLargeAndCellHeights) {
  // Pillow's FreeType metrics of DejaVu Sans at 1500 pixels: ascent 1393,
  // descent 354 (beyond a byte).
  TBitmap b(1, 1, pf32bit);
  TCanvas& c = b.Canvas();
  c.Font.Name = "DejaVu Sans";
  c.Font.Height = -1500;
  const TTextMetric m = c.TextMetrics();
  EXPECT_NEAR(m.Ascent, 1393, 2);
  EXPECT_NEAR(m.Descent, 354, 2);
  EXPECT_EQ(m.Height, m.Ascent + m.Descent);
  EXPECT_EQ(m.InternalLeading, m.Height - 1500);

  // A positive height is the cell.
  for (int cell : {12, 40, 300}) {
    c.Font.Height = cell;
    const TTextMetric p = c.TextMetrics();
    EXPECT_LE(p.Height, cell) << cell;
    EXPECT_GE(p.Height, cell - 1) << cell;
    EXPECT_EQ(p.InternalLeading, p.Height - c.Font.PixelHeight()) << cell;
  }

  // The editor's lines take those metrics: the caret of a 1500-px character
  // is a cell high, and the text's bottom asks AutoHeight for room.
  TIETextCore core;
  core.AutoHeight = true;
  TIETextMemo memo;
  memo.Text = U"g";
  TIETextFormat f = Mono(-1500);
  f.FontName = "DejaVu Sans";
  memo.FormatIndexes = {memo.Formats.Register(f)};
  core.SetMemo(std::move(memo));
  TBitmap big(2000, 100, pf32bit);
  TIECanvas ie(&big.Canvas(), true, false);
  const int32_t wanted = core.LayoutAndDraw(ie, 0, 0, 2000, 100);
  EXPECT_EQ(core.CaretRect().Height(), m.Height);
  // Baseline (1 + cell - leading) + descent + a line: 1 + 1747 - 247 + 354 + 1747.
  EXPECT_EQ(wanted, 1 + m.Height - m.InternalLeading + m.Descent + m.Height);
}

TEST(TextFormats, EditingSharesAndCompacts) {
  TIETextCore core;
  core.Font.Name = kMono;
  core.Font.Height = -13;
  core.Reset();
  for (int i = 0; i < 100; ++i) core.KeyPress(U'a' + static_cast<char32_t>(i % 26));
  ASSERT_EQ(core.Formats().Count(), 1u);
  EXPECT_EQ(core.Formats()[0].RefCount, 100);

  // Bold on 10..19: the characters move to a new record; the old keeps 90.
  core.SetSelection(10, 20);
  core.ToggleStyle(0);
  ASSERT_EQ(core.Formats().Count(), 2u);
  EXPECT_EQ(core.Formats()[0].RefCount, 90);
  EXPECT_EQ(core.Formats()[1].RefCount, 10);
  // Bold everywhere: the plain record is left with no character.
  core.SetSelection(0, 100);
  core.ToggleStyle(0);  // the first character is plain: every one becomes bold
  EXPECT_EQ(core.Formats()[0].RefCount, 0);
  EXPECT_EQ(core.Formats()[1].RefCount, 100);
  core.CompactFormats();
  ASSERT_EQ(core.Formats().Count(), 1u);
  EXPECT_EQ(core.Formats()[0].Style, fsBold);
  for (int32_t idx : core.FormatIndexes()) ASSERT_EQ(idx, 0);

  // Deleting lowers counts (a range at once); an owner takes everything back.
  core.SetSelection(0, 40);
  core.DeleteSelection();
  EXPECT_EQ(core.Formats()[0].RefCount, 60);
  const TIETextMemo memo = core.TakeMemo();
  EXPECT_EQ(memo.Text.size(), 60u);
  EXPECT_EQ(memo.FormatIndexes.size(), 60u);
  EXPECT_EQ(core.Length(), 0);
}

// ---------------------------------------------------------------------------
// The widget

// A shown control on the monospaced face, its text typed or handed in.
struct Editor {
  QWidget parent;
  TIETextControl* w;
  explicit Editor(int width = 200, int height = 120) {
    parent.resize(width + 20, 400);
    w = new TIETextControl(&parent);
    w->Font.Name = kMono;
    w->Font.Height = -13;
    w->FixedLineHeight = 16;
    w->FramePen.Style = psClear;
    w->setGeometry(0, 0, width, height);
    w->Reset();
    parent.show();
    w->setFocus();
    // Focus and painting follow once the window is active (under a window
    // manager a round trip after show()).
    parent.activateWindow();
    static_cast<void>(QTest::qWaitForWindowActive(&parent));
  }
  void SetText(const std::u32string& t, std::vector<TIETextFormat> formats = {}) {
    TIETextMemo m;
    m.Text = t;
    for (size_t i = 0; i < t.size(); ++i)
      m.FormatIndexes.push_back(m.Formats.Register(i < formats.size() ? formats[i] : Mono()));
    w->SetMemo(std::move(m));
    QApplication::processEvents();
  }
  std::u32string Text() const { return w->Text(); }
};

struct Key {
  Qt::Key key;
  Qt::KeyboardModifiers mods = Qt::NoModifier;
  const char* text = nullptr;  // typed with keyClicks instead when set
};

// Types each character of a UTF-8 text as the key event a keyboard layout
// would send for it.
void TypeText(QWidget* w, const char* utf8) {
  for (const QChar c : QString::fromUtf8(utf8)) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &release);
  }
}

void Send(TIETextControl* w, const std::vector<Key>& keys) {
  for (const Key& k : keys) {
    if (k.text) TypeText(w, k.text);
    else QTest::keyClick(w, k.key, k.mods);
  }
}

TEST(TextControl, KeyTable) {
  const int cw = MonoWidth();
  // Lines of ten characters at a width of 10 * cw + 5.
  const int width = 10 * cw + 5;
  const Qt::KeyboardModifiers ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
  struct Case {
    const char* what;
    std::u32string text;  // handed in (caret 0)
    std::vector<Key> keys;
    std::u32string want;
    int32_t caret;
    int32_t selStart = 0, selEnd = 0;
  };
  const Case cases[] = {
      {"typing", U"", {{Qt::Key_A, {}, "ab c"}}, U"ab c", 4},
      {"backspace", U"abc", {{Qt::Key_End}, {Qt::Key_Backspace}}, U"ab", 2},
      {"backspace at 0", U"abc", {{Qt::Key_Backspace}}, U"abc", 0},
      {"backspace on a selection", U"abcdef", {{Qt::Key_Right}, {Qt::Key_Right, shift}, {Qt::Key_Right, shift}, {Qt::Key_Backspace}},
       U"adef", 1},
      {"delete", U"abc", {{Qt::Key_Delete}}, U"bc", 0},
      {"delete at the end", U"abc", {{Qt::Key_End}, {Qt::Key_Delete}}, U"abc", 3},
      {"delete on a selection", U"abcdef", {{Qt::Key_End}, {Qt::Key_Left, shift}, {Qt::Key_Left, shift}, {Qt::Key_Delete}},
       U"abcd", 4},
      {"overwrite", U"abc", {{Qt::Key_Insert}, {Qt::Key_X, {}, "X"}}, U"Xbc", 1},
      {"insert again", U"abc", {{Qt::Key_Insert}, {Qt::Key_Insert}, {Qt::Key_X, {}, "X"}}, U"Xabc", 1},
      {"enter", U"ab", {{Qt::Key_Right}, {Qt::Key_Return}}, U"a\nb", 2},
      {"tab inserts nothing", U"ab", {{Qt::Key_Tab}}, U"ab", 0},
      {"ctrl+right to word ends", U"one two three", {{Qt::Key_Right, ctrl}, {Qt::Key_Right, ctrl}}, U"one two three", 7},
      {"ctrl+left to word starts", U"one two three", {{Qt::Key_End, ctrl}, {Qt::Key_Left, ctrl}, {Qt::Key_Left, ctrl}},
       U"one two three", 4},
      // "hello world again" wraps as "hello ", "world ", "again".
      {"end on a wrapped line", U"hello world again", {{Qt::Key_Down}, {Qt::Key_End}}, U"hello world again", 11},
      {"home on a wrapped line", U"hello world again", {{Qt::Key_End, ctrl}, {Qt::Key_Up}, {Qt::Key_Home}},
       U"hello world again", 6},
      {"down keeps x", U"hello world again", {{Qt::Key_Right}, {Qt::Key_Right}, {Qt::Key_Down}, {Qt::Key_Down}},
       U"hello world again", 14},
      {"up keeps x", U"hello world again", {{Qt::Key_End, ctrl}, {Qt::Key_Left}, {Qt::Key_Up}}, U"hello world again", 10},
      {"up on the first line", U"abc", {{Qt::Key_Right}, {Qt::Key_Up}}, U"abc", 1},
      {"shift extends", U"abcdef", {{Qt::Key_Right}, {Qt::Key_Right, shift}, {Qt::Key_Right, shift}}, U"abcdef", 3, 1, 3},
      {"shift back over the anchor", U"abcdef",
       {{Qt::Key_Right}, {Qt::Key_Right}, {Qt::Key_Right, shift}, {Qt::Key_Left, shift}, {Qt::Key_Left, shift}},
       U"abcdef", 1, 1, 2},
      {"ctrl+shift+end selects to the end", U"abc", {{Qt::Key_Right}, {Qt::Key_End, ctrl | shift}}, U"abc", 3, 1, 3},
      {"a move without shift clears", U"abc", {{Qt::Key_Right, shift}, {Qt::Key_Right}}, U"abc", 2},
      {"typing replaces the selection", U"abcdef", {{Qt::Key_Right, shift}, {Qt::Key_Right, shift}, {Qt::Key_Z, {}, "Z"}},
       U"Zcdef", 1},
      {"any printable character", U"", {{Qt::Key_A, {}, "\xC3\xA9\xCE\xA9\xE2\x82\xAC"}}, U"\u00E9\u03A9\u20AC", 3},
  };
  for (const Case& c : cases) {
    Editor e(width);
    e.SetText(c.text);
    Send(e.w, c.keys);
    EXPECT_EQ(e.Text(), c.want) << c.what;
    EXPECT_EQ(e.w->Caret(), c.caret) << c.what;
    EXPECT_EQ(e.w->SelStart(), c.selStart) << c.what;
    EXPECT_EQ(e.w->SelEnd(), c.selEnd) << c.what;
    EXPECT_TRUE(e.w->hasFocus()) << c.what;
  }
}

TEST(TextControl, FormattingKeys) {
  Editor e;
  // Ctrl+B on a selection whose first character is bold and italic: every
  // selected character becomes italic and not bold.
  e.SetText(U"abc", {Mono(-13, fsBold | fsItalic), Mono(-13, 0), Mono(-13, fsBold | fsUnderline)});
  QTest::keyClick(e.w, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(e.w, Qt::Key_B, Qt::ControlModifier);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(e.w->CharFormat(i).Style, fsItalic) << i;
  EXPECT_EQ(e.w->CurrentFormat().Style, fsItalic);

  struct Case {
    const char* what;
    int32_t height;
    Qt::Key key;
    int32_t want;
  };
  const Case heights[] = {{"grow -12", -12, Qt::Key_F2, -13}, {"shrink 1", 1, Qt::Key_F1, 1},
                          {"shrink -1", -1, Qt::Key_F1, 1},   {"grow 20", 20, Qt::Key_F2, 21},
                          {"shrink 20", 20, Qt::Key_F1, 19}};
  for (const Case& c : heights) {
    Editor h;
    h.SetText(U"xy", {Mono(c.height), Mono(c.height)});
    h.w->CurrentFormat().Height = c.height;
    QTest::keyClick(h.w, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(h.w, c.key, Qt::ShiftModifier);
    EXPECT_EQ(h.w->CurrentFormat().Height, c.want) << c.what;
    EXPECT_EQ(h.w->CharFormat(0).Height, c.want) << c.what;
    EXPECT_EQ(h.w->CharFormat(1).Height, c.height) << c.what;  // not selected
  }

  // Alignment keys act on the caret's paragraph only.
  e.SetText(U"ab\ncd\nef");
  QTest::keyClick(e.w, Qt::Key_Down);
  QTest::keyClick(e.w, Qt::Key_R, Qt::ControlModifier);
  const uint8_t want[] = {ietaLeft, ietaLeft, ietaLeft, ietaRight, ietaRight, ietaRight, ietaLeft, ietaLeft};
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(e.w->CharFormat(i).Alignment, want[i]) << i;

  // The font and colour choosers are hooks: accepted values apply to the selection.
  IESetTextFontDialog([](QWidget*, TFont& f) {
    f.Name = "DejaVu Serif";
    f.Height = -20;
    return true;
  });
  IESetTextColorDialog([](QWidget*, TColor& c) {
    c = clRed;
    return true;
  });
  QTest::keyClick(e.w, Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClick(e.w, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(e.w, Qt::Key_F, Qt::ControlModifier);
  QTest::keyClick(e.w, Qt::Key_G, Qt::ControlModifier);
  EXPECT_EQ(e.w->CharFormat(0).FontName, "DejaVu Serif");
  EXPECT_EQ(e.w->CharFormat(0).Height, -20);
  EXPECT_EQ(e.w->CharFormat(0).BackColor, clRed);
  EXPECT_EQ(e.w->CharFormat(1).FontName, kMono);
  // With one format for all, neither chooser runs.
  int asked = 0;
  IESetTextFontDialog([&](QWidget*, TFont&) { return ++asked, false; });
  e.w->SetSingleFormat(true);
  QTest::keyClick(e.w, Qt::Key_F, Qt::ControlModifier);
  EXPECT_EQ(asked, 0);
  IESetTextFontDialog(nullptr);
  IESetTextColorDialog(nullptr);
}

TEST(TextControl, MouseSelectsWords) {
  const int cw = MonoWidth();
  Editor e(30 * cw);
  e.SetText(U"one two three");
  // A double click in "two" selects it.
  QTest::mouseDClick(e.w, Qt::LeftButton, Qt::NoModifier, QPoint(1 + 5 * cw + cw / 2, 8));
  EXPECT_EQ(e.w->SelStart(), 4);
  EXPECT_EQ(e.w->SelEnd(), 7);
  // The last word is selected whole.
  QTest::mouseDClick(e.w, Qt::LeftButton, Qt::NoModifier, QPoint(1 + 10 * cw + cw / 2, 8));
  EXPECT_EQ(e.w->SelStart(), 8);
  EXPECT_EQ(e.w->SelEnd(), 13);
  // A press puts the caret before the character under the pointer; Shift
  // with a press extends from the previous press.
  int changes = 0;
  e.w->OnCaretChange = [&](TIETextCore&) { ++changes; };
  QTest::mouseClick(e.w, Qt::LeftButton, Qt::NoModifier, QPoint(1 + 2 * cw + 1, 8));
  EXPECT_EQ(e.w->Caret(), 2);
  EXPECT_FALSE(e.w->HasSelection());
  QTest::mouseClick(e.w, Qt::LeftButton, Qt::ShiftModifier, QPoint(1 + 9 * cw + 1, 8));
  EXPECT_EQ(e.w->SelStart(), 2);
  EXPECT_EQ(e.w->SelEnd(), 9);
  EXPECT_EQ(changes, 2);
}

// Ink (dark pixels) in the cells of characters first .. last - 1 of line 0,
// in the widget's pixels (a grab on a doubled screen counts device pixels:
// four of them make one).
int Ink(const QImage& img, int first, int last, int cw) {
  const int r = std::max(1, static_cast<int>(img.devicePixelRatio()));
  int n = 0;
  for (int y = r; y < 17 * r; ++y)
    for (int x = (1 + first * cw) * r; x < (1 + last * cw) * r; ++x)
      if (qGray(img.pixel(x, y)) < 128) ++n;
  return n / (r * r);
}

TEST(TextControl, GrabShowsBoldWhereTheFormatsSay) {
  const int cw = MonoWidth();
  Editor e;
  QTest::keyClicks(e.w, "ll");
  QTest::keyClick(e.w, Qt::Key_B, Qt::ControlModifier);
  QTest::keyClicks(e.w, "ll");
  EXPECT_EQ(e.w->CharFormat(0).Style, 0);
  EXPECT_EQ(e.w->CharFormat(2).Style, fsBold);
  e.w->clearFocus();  // no caret in the picture
  QApplication::processEvents();
  const QImage img = e.w->grab().toImage();
  const int plain = Ink(img, 0, 2, cw), bold = Ink(img, 2, 4, cw);
  EXPECT_GT(plain, 0);
  EXPECT_GT(bold, plain + plain / 4);
  // A selection is drawn inverted: dark cells.
  e.w->SetSelection(0, 1);
  e.w->Update();
  QApplication::processEvents();
  const QImage sel = e.w->grab().toImage();
  EXPECT_GT(Ink(sel, 0, 1, cw), (cw * 16) / 2);
}

TEST(TextControl, Clipboard) {
  QClipboard* cb = QGuiApplication::clipboard();
  ASSERT_NE(cb, nullptr);
  const QString memoType = QString::fromStdString(ClipboardFormatMimeType("VIZIDAD TEXTMEMO"));
  EXPECT_EQ(memoType, "application/x-vizidad-textmemo");
  EXPECT_NE(IETextMemoClipFormat(), 0u);

  Editor e;
  QTest::keyClicks(e.w, "ab");
  QTest::keyClick(e.w, Qt::Key_Return);
  QTest::keyClick(e.w, Qt::Key_B, Qt::ControlModifier);
  QTest::keyClicks(e.w, "c");
  QTest::keyClick(e.w, Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(e.w, Qt::Key_C, Qt::ControlModifier);
  const QMimeData* mime = cb->mimeData();
  ASSERT_NE(mime, nullptr);
  EXPECT_EQ(mime->data("text/plain"), QByteArray("ab\nc"));
  const QByteArray block = mime->data(memoType);
  ASSERT_EQ(block.size(), 1125);
  EXPECT_EQ(block.left(4), QByteArray("ab\nc"));
  EXPECT_EQ(block[4], '\0');
  auto le32 = [&](int at) {
    return static_cast<int32_t>(uint32_t(uint8_t(block[at])) | uint32_t(uint8_t(block[at + 1])) << 8 |
                                uint32_t(uint8_t(block[at + 2])) << 16 | uint32_t(uint8_t(block[at + 3])) << 24);
  };
  EXPECT_EQ(le32(5 + 260), -13);
  EXPECT_EQ(block[5 + 264], '\0');
  EXPECT_EQ(block[5 + 3 * 280 + 264], char(fsBold));  // c is bold
  EXPECT_EQ(le32(5 + 268), clBlack);
  EXPECT_EQ(le32(5 + 272), clWhite);

  // Pasted into an empty control: the same characters with the same formats.
  Editor f;
  QTest::keyClick(f.w, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(f.Text(), U"ab\nc");
  for (int32_t i = 0; i < 4; ++i) EXPECT_TRUE(f.w->CharFormat(i).SameFormat(e.w->CharFormat(i))) << i;
  EXPECT_EQ(f.w->CurrentFormat().Style, fsBold);  // the last pasted format stays current

  struct Case {
    const char* what;
    QByteArray plain;
    QByteArray memo;  // none when empty
    std::u32string want;
  };
  QByteArray badBrush = block;
  badBrush[5 + 276] = 9;
  const Case pastes[] = {
      {"plain text drops carriage returns", "a\r\nb", {}, U"a\nb"},
      {"short block: plain text", "plain", block.left(1124), U"plain"},
      {"block without a zero: plain text", "plain", QByteArray(1125, 'z'), U"plain"},
      {"zero at 0: plain text", "plain", QByteArray(1, '\0') + block.mid(1), U"plain"},
      {"brush 9 pastes as solid", "x", badBrush, U"ab\nc"},
  };
  for (const Case& c : pastes) {
    auto* m = new QMimeData;
    m->setData("text/plain", c.plain);
    if (!c.memo.isEmpty()) m->setData(memoType, c.memo);
    cb->setMimeData(m);
    Editor p;
    QTest::keyClick(p.w, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(p.Text(), c.want) << c.what;
    if (!c.memo.isEmpty() && c.want == U"ab\nc") {
      EXPECT_EQ(p.w->CharFormat(0).BrushStyle, bsSolid) << c.what;
    }
  }

  // The euro sign goes out in both formats; omega only as plain text, and
  // comes back from it.
  for (const char* text : {"\xE2\x82\xAC", "\xCE\xA9"}) {
    Editor s;
    TypeText(s.w, text);
    QTest::keyClick(s.w, Qt::Key_Home, Qt::ShiftModifier);
    QTest::keyClick(s.w, Qt::Key_X, Qt::ControlModifier);  // cut
    EXPECT_EQ(s.Text(), U"") << text;
    const QMimeData* out = cb->mimeData();
    EXPECT_EQ(out->data("text/plain"), QByteArray(text)) << text;
    const bool euro = std::string(text) == "\xE2\x82\xAC";
    EXPECT_EQ(out->hasFormat(memoType), euro) << text;
    if (euro) {
      EXPECT_EQ(out->data(memoType).left(2), QByteArray("\x80\0", 2));
    }
    QTest::keyClick(s.w, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(IETextToUtf8(s.Text()), text);
  }
}

class ResizeCounter : public QObject {
public:
  int resizes = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) ++resizes;
    return false;
  }
};

TEST(TextControl, AutoHeightGrowsOnceAfterPainting) {
  Editor e(200, 40);
  e.w->AutoHeight = true;
  ResizeCounter counter;
  e.w->installEventFilter(&counter);
  // Six lines of 16 pixels do not fit 40.
  e.SetText(U"1\n2\n3\n4\n5\n6");
  for (int round = 0; round < 5; ++round) QApplication::processEvents();
  EXPECT_EQ(counter.resizes, 1);
  EXPECT_GE(e.w->height(), 1 + 6 * 16);
  // The grown control shows every line: the last character lies inside it.
  EXPECT_LT(e.w->CharPos(10).Y + 16, e.w->height());
  // Without AutoHeight nothing grows.
  Editor f(200, 40);
  f.SetText(U"1\n2\n3\n4\n5\n6");
  QApplication::processEvents();
  EXPECT_EQ(f.w->height(), 40);
}

TEST(TextEdit, TabIsSwallowed) {
  QWidget parent;
  auto* edit = new TIEEdit(&parent);
  auto* other = new QLineEdit(&parent);
  other->move(0, 40);
  parent.show();
  edit->setFocus();
  parent.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&parent));
  QTest::keyClicks(edit, "ab");
  QTest::keyClick(edit, Qt::Key_Tab);
  QTest::keyClick(edit, Qt::Key_Backtab, Qt::ShiftModifier);
  QTest::keyClicks(edit, "c");
  EXPECT_EQ(edit->text(), "abc");
  EXPECT_TRUE(edit->hasFocus());
  QTest::keyClick(edit, Qt::Key_Left);
  QTest::keyClick(edit, Qt::Key_Home);
  QTest::keyClicks(edit, "x");
  EXPECT_EQ(edit->text(), "xabc");
}

}  // namespace
