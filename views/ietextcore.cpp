/*
 * Edits, lays out and draws text in which each character has an index into a table of use-counted
 * formats. The text, the indexes and the measures run in parallel, so an edit changes them
 * together and ends in Edited, which clears sizes from the edit on, clamps caret and selection and
 * invalidates the layout. Layout breaks the text into lines and stores a position for each
 * character, with or without drawing. Keys and mouse find their way by those positions, calling
 * EnsureLayout first. Dialogs and the clipboard are virtual methods that do nothing here.
 */
#include "views/ietextcore.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/iegdiplus.h"
#include "platform/graphics/bitmap.h"

// One entry per character plus one for the position after the text. H and W stay unzoomed and
// survive from layout to layout; X, Y and Line are rewritten each time Layout runs through.
struct TIETextCore::Measure {
  int32_t H = 0, W = 0, IL = 0, D = 0;  // 0 in H or W: to be measured again
  int32_t X = -1, Y = -1;               // position after the last layout (zoomed)
  int32_t Line = -1;                    // line of the last layout
};

// Last is inclusive. On the final line it is the text length, so the caret position after the text
// belongs to a line too.
struct TIETextCore::Line {
  int32_t First = 0, Last = 0;  // positions (characters, or the end) on the line
  int32_t Top = 0, Height = 0;  // zoomed
};

namespace {
// A double as an int, NaN as 0 and beyond the range at its ends: sizes and
// margins may come from stored objects.
int32_t ToInt(double v) {
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(v), -1e9, 1e9));
}
// A margin is a percentage: NaN and negative values count as 0, anything above 100 as 100.
double SafeMargin(double m) { return m == m && m > 0 ? std::min(m, 100.0) : 0.0; }

// Space, line feed and the other control characters part words; punctuation counts as part of a
// word.
bool IsSeparator(char32_t c) { return c < 33; }
bool IsPrintable(char32_t c) {
  return c >= 32 && c != 127 && !(c >= 0x80 && c < 0xA0) && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF &&
         c != 0xFFFE && c != 0xFFFF;
}
// A height that is set keeps its sign and is only limited. A height of 0 is replaced by the
// negated pixel height, so formats built from a font do not start with 0.
int32_t FontHeightOf(const TFont& f) {
  if (f.Height != 0) return std::clamp(f.Height, -kIETextMaxFontHeight, kIETextMaxFontHeight);
  return -std::clamp(f.PixelHeight(), 1, kIETextMaxFontHeight);
}
// Flips the three colour bytes and keeps the top byte 0: $0000FF becomes $FFFF00.
TColor Invert(TColor c) { return static_cast<TColor>(~static_cast<uint32_t>(c) & 0xFFFFFF); }
}  // namespace

TIETextCore::TIETextCore() { current_ = DefaultFormat(); }
TIETextCore::~TIETextCore() = default;

// ---------------------------------------------------------------------------
// The text

TIETextFormat TIETextCore::DefaultFormat() const {
  TIETextFormat f;
  f.FontName = Font.Name;
  f.Height = FontHeightOf(Font);
  f.Style = Font.Style & 0x0F;
  f.Color = Font.Color;
  f.BackColor = TextBrush.Color;
  f.BrushStyle = static_cast<uint8_t>(TextBrush.Style);
  f.Alignment = DefaultAlignment <= 3 ? DefaultAlignment : 0;
  return f;
}

// Positions outside the text and indexes outside the table fall back to current_. The result may
// refer into the table, so a caller about to change formats works on a copy, as ChangeFormats
// does.
const TIETextFormat& TIETextCore::CharFormat(int32_t i) const {
  if (i < 0 || i >= Length()) return current_;
  const int32_t idx = memo_.FormatIndexes[static_cast<size_t>(i)];
  if (idx < 0 || static_cast<size_t>(idx) >= memo_.Formats.Count()) return current_;
  return memo_.Formats[static_cast<size_t>(idx)];
}

// Single-format mode leaves the stored formats alone, so they show again once it is switched off.
TIETextFormat TIETextCore::EffectiveFormat(int32_t i) const {
  if (singleFormat_) return DefaultFormat();
  return CharFormat(i);
}

void TIETextCore::SetMemo(TIETextMemo memo) {
  memo_ = std::move(memo);
  Reset();
}

TIETextMemo TIETextCore::TakeMemo() {
  TIETextMemo out = std::move(memo_);
  // A moved-from memo has unspecified contents, so Reset is given a fresh, empty one.
  memo_ = TIETextMemo();
  Reset();
  return out;
}

void TIETextCore::Reset() {
  ClearSelection();
  caret_ = 0;
  IENormalizeTextMemo(memo_, DefaultFormat());
  // Sized after the memo is normalized, with the extra entry for the end of the text.
  measures_.assign(memo_.Text.size() + 1, Measure());
  lines_.clear();
  current_ = DefaultFormat();
  caretRect_ = TRect();
  layoutValid_ = false;
  Invalidate();
}

// map gives each old index its new one, or a negative value for a record that went away. With a
// map of 0, -1, 1 an index of 2 becomes 1; an index without a valid target becomes 0.
void TIETextCore::CompactFormats() {
  const std::vector<int32_t> map = memo_.Formats.Compact();
  for (int32_t& idx : memo_.FormatIndexes)
    idx = idx >= 0 && static_cast<size_t>(idx) < map.size() && map[static_cast<size_t>(idx)] >= 0
              ? map[static_cast<size_t>(idx)]
              : 0;
}

void TIETextCore::SetZoom(double z) {
  // Written as !(z > 0) so that NaN is refused along with 0 and negative values.
  if (!(z > 0) || !std::isfinite(z) || z == zoom_) return;
  zoom_ = z;
  Update();
}

void TIETextCore::SetSingleFormat(bool on) {
  singleFormat_ = on;
  // Widths measured with the other set of fonts no longer hold, so all are taken again.
  Update();
}

void TIETextCore::Update() {
  ClearMeasuresFrom(0);
  layoutValid_ = false;
  Invalidate();
}

// Zero in H and W is the mark that makes Layout measure a character again; entries before i keep
// their sizes.
void TIETextCore::ClearMeasuresFrom(int32_t i) {
  measures_.resize(memo_.Text.size() + 1);
  for (size_t k = static_cast<size_t>(std::max(0, i)); k < measures_.size(); ++k) measures_[k].H = measures_[k].W = 0;
}

// The common end of each change to text or formats. Sizes before from stay valid, and caret and
// selection are clamped because the text may have become shorter.
void TIETextCore::Edited(int32_t from) {
  ClearMeasuresFrom(from);
  caret_ = std::clamp(caret_, 0, Length());
  selStart_ = std::clamp(selStart_, 0, Length());
  selEnd_ = std::clamp(selEnd_, 0, Length());
  layoutValid_ = false;
  Invalidate();
}

// ---------------------------------------------------------------------------
// Caret and selection

void TIETextCore::SetCaret(int32_t c) { caret_ = std::clamp(c, 0, Length()); }

// The selection is half-open: start is selected, end is not. The ends may be given in either
// order.
void TIETextCore::SetSelection(int32_t start, int32_t end) {
  start = std::clamp(start, 0, Length());
  end = std::clamp(end, 0, Length());
  if (end < start) std::swap(start, end);
  selStart_ = start;
  selEnd_ = end;
}

// Expects caret_ to be at its new place already. An end of 0 stands for no selection yet.
// Shift+Left from 5 to 4 selects 4 to 5; a further step to 3 moves the start, giving 3 to 5, and a
// step back to 4 shrinks it to 4 to 5 again.
void TIETextCore::ExtendSelection(int32_t oldCaret, uint8_t shift) {
  if (!(shift & iessShift)) {
    ClearSelection();
    return;
  }
  const int32_t now = caret_;
  if (selEnd_ == 0) {
    selStart_ = oldCaret;
    selEnd_ = now;
  } else if (oldCaret < now) {
    if (selEnd_ < now) selEnd_ = now;
    else selStart_ = now;
  } else {
    if (now < selStart_) selStart_ = now;
    else selEnd_ = now;
  }
  if (selEnd_ < selStart_) std::swap(selStart_, selEnd_);
}

// New text continues the format of the character left of the caret, or of the first character at
// position 0. An empty text keeps current_. The copy stands outside the table, so it carries no
// use count.
void TIETextCore::CurrentFromCaret() {
  if (memo_.Text.empty()) return;
  current_ = CharFormat(caret_ > 0 ? caret_ - 1 : 0);
  current_.RefCount = 0;
}

// ---------------------------------------------------------------------------
// Editing

void TIETextCore::InsertChar(char32_t c) { InsertText(std::u32string(1, c), {}); }

// formats may be shorter than chars: each given format becomes current_, and the remaining
// characters go on using the last one. Five characters with two formats give the last four the
// second format.
void TIETextCore::InsertText(const std::u32string& chars, const std::vector<TIETextFormat>& formats) {
  if (chars.empty()) return;
  const int32_t at = std::clamp(caret_, 0, Length());
  const size_t n = chars.size();
  std::vector<int32_t> idx(n);
  for (size_t k = 0; k < n; ++k) {
    if (k < formats.size()) {
      current_ = formats[k];
      current_.RefCount = 0;
    }
    // Registered once per character, so that a later deletion can release exactly one use.
    idx[k] = memo_.Formats.Register(current_);
  }
  memo_.Text.insert(static_cast<size_t>(at), chars);
  memo_.FormatIndexes.insert(memo_.FormatIndexes.begin() + at, idx.begin(), idx.end());
  // The new entries have size 0 and are measured at the next layout; inserting them keeps the
  // array in step with the text.
  measures_.insert(measures_.begin() + std::min<ptrdiff_t>(at, static_cast<ptrdiff_t>(measures_.size())), n, Measure());
  caret_ = at + static_cast<int32_t>(n);
  Edited(at);
}

void TIETextCore::DeleteChar(int32_t index) {
  if (index < 0 || index >= Length()) return;
  // Released before the erase below, which would lose the index. An index outside the text has
  // already returned, so Delete at the end of the text does nothing.
  memo_.Formats.Release(memo_.FormatIndexes[static_cast<size_t>(index)]);
  memo_.Text.erase(static_cast<size_t>(index), 1);
  memo_.FormatIndexes.erase(memo_.FormatIndexes.begin() + index);
  if (static_cast<size_t>(index) < measures_.size()) measures_.erase(measures_.begin() + index);
  // A caret behind the character moves back with it; one standing right before it stays.
  if (caret_ > index) --caret_;
  Edited(index);
}

// Does nothing without a selection, which lets KeyPress and the paste shortcut call it
// unconditionally.
void TIETextCore::DeleteSelection() {
  const int32_t start = std::clamp(selStart_, 0, Length()), end = std::clamp(selEnd_, 0, Length());
  if (start >= end) return;
  for (int32_t i = start; i < end; ++i) memo_.Formats.Release(memo_.FormatIndexes[static_cast<size_t>(i)]);
  memo_.Text.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
  memo_.FormatIndexes.erase(memo_.FormatIndexes.begin() + start, memo_.FormatIndexes.begin() + end);
  measures_.erase(measures_.begin() + start, measures_.begin() + std::min<ptrdiff_t>(end, static_cast<ptrdiff_t>(measures_.size())));
  caret_ = start;
  ClearSelection();
  Edited(start);
}

// A character's format is changed by registering a changed copy; the record it
// leaves loses that character, so CompactFormats can drop records no one uses.
void TIETextCore::ChangeFormats(int32_t first, int32_t last, const std::function<void(TIETextFormat&)>& change) {
  first = std::clamp(first, 0, Length());
  last = std::clamp(last, 0, Length());
  for (int32_t i = first; i < last; ++i) {
    int32_t& idx = memo_.FormatIndexes[static_cast<size_t>(i)];
    // Copied because Register below may change the table that CharFormat's reference points into.
    TIETextFormat f = CharFormat(i);
    change(f);
    const int32_t old = idx;
    // The new record is registered before the old one is released, so if both are the same record
    // its use count does not touch zero in between.
    idx = memo_.Formats.Register(f);
    memo_.Formats.Release(old);
  }
  if (first < last) Edited(first);
}

// Without a selection only current_ changes, which affects the text typed next; with one, both do.
void TIETextCore::FormatSelection(const std::function<void(TIETextFormat&)>& change) {
  if (HasSelection()) ChangeFormats(selStart_, selEnd_, change);
  change(current_);
  Invalidate();
}

// The sign is kept while the size grows: -12 becomes -13 and 12 becomes 13, up to the limit.
void TIETextCore::GrowFont() {
  FormatSelection([](TIETextFormat& f) {
    if (f.Height < 0) f.Height = std::max(f.Height - 1, -kIETextMaxFontHeight);
    else f.Height = std::min(f.Height + 1, kIETextMaxFontHeight);
  });
}

void TIETextCore::ShrinkFont() {
  FormatSelection([](TIETextFormat& f) {
    if (f.Height < 0) ++f.Height;
    else if (f.Height > 0) --f.Height;
    // Height 0 means not set to FontHeightOf, so the smallest result is 1, reached from -1 as well
    // as from 1.
    if (f.Height == 0) f.Height = 1;
  });
}

// Background colour, brush style and alignment are left as they were.
void TIETextCore::ApplyFont(const TFont& font) {
  const int32_t h = FontHeightOf(font);
  FormatSelection([&](TIETextFormat& f) {
    f.FontName = font.Name;
    f.Height = h;
    f.Style = font.Style & 0x0F;
    f.Color = font.Color;
  });
}

void TIETextCore::ApplyBackColor(TColor color) {
  FormatSelection([&](TIETextFormat& f) { f.BackColor = color; });
}

void TIETextCore::ToggleStyle(int bit) {
  if (bit < 0 || bit > 3) return;
  const uint8_t mask = static_cast<uint8_t>(1u << bit);
  if (!HasSelection()) {
    current_.Style ^= mask;
    Invalidate();
    return;
  }
  // The first selected character decides for all of them.
  const uint8_t style = CharFormat(selStart_).Style ^ mask;
  // The whole style byte is written, not just one bit: if the first character has style 1 and bit
  // 1 is toggled, each selected character ends up with 3.
  FormatSelection([&](TIETextFormat& f) { f.Style = style; });
}

// Covers the caret's paragraph whatever is selected. In "ab", line feed, "cd" a caret at 1 changes
// characters 0 to 2, line feed included, and a caret at 4 changes 3 and 4. The whole paragraph is
// set because Layout reads a line's alignment from one character near its end.
void TIETextCore::SetParagraphAlignment(uint8_t a) {
  if (a > 3) return;
  const std::u32string& t = memo_.Text;
  int32_t first = std::clamp(caret_, 0, Length());
  while (first > 0 && t[static_cast<size_t>(first - 1)] != U'\n') --first;
  int32_t last = std::clamp(caret_, 0, Length());
  while (last < Length() && t[static_cast<size_t>(last)] != U'\n') ++last;
  if (last < Length()) ++last;  // the paragraph's line feed with it
  ChangeFormats(first, last, [&](TIETextFormat& f) { f.Alignment = a; });
  current_.Alignment = a;
  Invalidate();
}

// ---------------------------------------------------------------------------
// Clipboard

bool TIETextCore::SelectionClipData(std::string& plain, std::vector<uint8_t>& block) const {
  plain.clear();
  block.clear();
  const int32_t start = std::clamp(selStart_, 0, Length()), end = std::clamp(selEnd_, 0, Length());
  // An empty selection leaves both outputs empty, and CopyToClipboard then does not touch the
  // clipboard.
  if (start >= end) return false;
  plain = IETextToUtf8(memo_.Text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  if (singleFormat_) {
    // Every character is drawn with the one format: that is what goes out.
    TIETextMemo one;
    one.Text = memo_.Text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    IENormalizeTextMemo(one, DefaultFormat());
    IEBuildTextMemoBlock(one, 0, one.Text.size(), DefaultFormat(), block);
  } else {
    IEBuildTextMemoBlock(memo_, static_cast<size_t>(start), static_cast<size_t>(end), current_, block);
  }
  return true;
}

bool TIETextCore::PasteClipData(const std::vector<uint8_t>* block, const std::string* plain) {
  std::u32string chars;
  std::vector<TIETextFormat> formats;
  // The formatted block wins when it parses, even if it turns out to be empty; the plain text is
  // used when there is no block or it cannot be parsed.
  if (block && IEParseTextMemoBlock(block->data(), block->size(), chars, formats)) {
    if (chars.empty()) return false;
    InsertText(chars, formats);
    return true;
  }
  if (!plain) return false;
  // Dropping carriage returns turns CR LF into the single line feed that ends a paragraph here.
  for (char32_t c : IEUtf8ToText(*plain))
    if (c != U'\r') chars.push_back(c);
  if (chars.empty()) return false;
  InsertText(chars, {});
  return true;
}

void TIETextCore::CopyToClipboard() {
  std::string plain;
  std::vector<uint8_t> block;
  if (SelectionClipData(plain, block)) PutClipboard(plain, block);
}

void TIETextCore::PasteFromClipboard() {
  std::vector<uint8_t> block;
  std::string plain;
  bool hasBlock = false, hasPlain = false;
  if (!GetClipboard(block, hasBlock, plain, hasPlain)) return;
  PasteClipData(hasBlock ? &block : nullptr, hasPlain ? &plain : nullptr);
}

// The defaults act like a cancelled dialog and an empty clipboard, so the core runs without a
// widget.
bool TIETextCore::ExecuteFontDialog(TFont&) { return false; }
bool TIETextCore::ExecuteColorDialog(TColor&) { return false; }
void TIETextCore::PutClipboard(const std::string&, const std::vector<uint8_t>&) {}
bool TIETextCore::GetClipboard(std::vector<uint8_t>&, bool&, std::string&, bool&) { return false; }

// ---------------------------------------------------------------------------
// Keys and mouse

int32_t TIETextCore::PreviousWordStart(int32_t from) const {
  const std::u32string& t = memo_.Text;
  const int32_t n = Length();
  if (n == 0) return 0;
  int32_t i = std::clamp(from, 0, n) - 1;
  if (i < 0) return 0;
  while (i > 0 && IsSeparator(t[static_cast<size_t>(i)])) --i;
  while (i > 0 && !IsSeparator(t[static_cast<size_t>(i)])) --i;
  // The loops stop on the separator before the word or at 0. In "ab cd" a start at 5 stops at 2
  // and gives 3; a start at 3 runs to 0, which is already the first letter of a word.
  if (IsSeparator(t[static_cast<size_t>(i)])) ++i;
  return std::clamp(i, 0, n - 1);
}

int32_t TIETextCore::NextWordEnd(int32_t from) const {
  const std::u32string& t = memo_.Text;
  const int32_t n = Length();
  if (n == 0) return 0;
  // Starting one further on lets a caret at a word's end go to the next one: in "ab cd ef" 0 leads
  // to 2, and 2 leads to 5.
  int32_t i = std::clamp(from, 0, n) + 1;
  while (i < n && IsSeparator(t[static_cast<size_t>(i)])) ++i;
  while (i < n && !IsSeparator(t[static_cast<size_t>(i)])) ++i;
  return std::clamp(i, 0, n - 1);
}

// True means the key was used. On false the widget goes on to type the key's text, so plain
// letters must end up there.
bool TIETextCore::KeyDown(uint16_t key, uint8_t shift) {
  const int32_t old = caret_;
  const bool ctrl = shift & iessCtrl;
  bool navigation = false;
  switch (key) {
    case iekBack:
      if (HasSelection()) DeleteSelection();
      else if (caret_ > 0) {
        // Moved first, so that DeleteChar sees the caret at the deleted index and does not move it
        // a second time.
        --caret_;
        DeleteChar(caret_);
      }
      return true;
    case iekReturn:
      InsertChar(U'\n');
      return true;
    case iekEnd:
      navigation = true;
      if (ctrl) caret_ = Length();
      else {
        // Lines are those of the layout, wrapped ones included. Without any layout CharLine gives
        // -1 and the loop ends at once, leaving the caret in place.
        EnsureLayout();
        while (caret_ < Length() && CharLine(caret_ + 1) == CharLine(caret_) && CharLine(caret_) >= 0) ++caret_;
      }
      break;
    case iekHome:
      navigation = true;
      if (ctrl) caret_ = 0;
      else {
        EnsureLayout();
        while (caret_ > 0 && CharLine(caret_ - 1) == CharLine(caret_) && CharLine(caret_) >= 0) --caret_;
      }
      break;
    case iekLeft:
      navigation = true;
      caret_ = ctrl ? PreviousWordStart(caret_) : std::max(0, caret_ - 1);
      break;
    case iekRight:
      navigation = true;
      caret_ = ctrl ? NextWordEnd(caret_) : std::min(Length(), caret_ + 1);
      break;
    case iekUp:
    case iekDown: {
      navigation = true;
      EnsureLayout();
      const int32_t line = CharLine(caret_);
      const int32_t target = key == iekUp ? line - 1 : line + 1;
      if (line < 0 || target < 0 || static_cast<size_t>(target) >= lines_.size()) break;
      // The caret goes to the position on the target line whose X is nearest: with positions at 0,
      // 10 and 20, a caret at 14 lands on 10. On a tie the earlier position stays.
      const int32_t cx = CharPos(caret_).X;
      const Line& l = lines_[static_cast<size_t>(target)];
      int32_t best = l.First;
      for (int32_t i = l.First; i <= l.Last; ++i)
        if (std::abs(CharPos(i).X - cx) < std::abs(CharPos(best).X - cx)) best = i;
      caret_ = best;
      break;
    }
    case iekInsert:
      InsertMode = !InsertMode;
      return true;
    case iekDelete:
      if (HasSelection()) DeleteSelection();
      else DeleteChar(caret_);
      return true;
    case iekF1:
      if (!(shift & iessShift)) return false;
      ShrinkFont();
      return true;
    case iekF2:
      if (!(shift & iessShift)) return false;
      GrowFont();
      return true;
    default: {
      // The key code and the modifier bits form one value, compared with the shortcuts as they are
      // set at this moment.
      const TIEShortCut sc = static_cast<TIEShortCut>(key | ((shift & iessShift) ? iescShift : 0) |
                                                      (ctrl ? iescCtrl : 0) | ((shift & iessAlt) ? iescAlt : 0));
      const TIETextShortcuts s = IEGetTextShortcuts();
      if (sc == s.AlignLeft) SetParagraphAlignment(ietaLeft);
      else if (sc == s.Center) SetParagraphAlignment(ietaCenter);
      else if (sc == s.AlignRight) SetParagraphAlignment(ietaRight);
      else if (sc == s.Justify) SetParagraphAlignment(ietaJustify);
      else if (sc == s.Copy) CopyToClipboard();
      else if (sc == s.Cut) {
        CopyToClipboard();
        DeleteSelection();
      } else if (sc == s.Paste) {
        DeleteSelection();
        PasteFromClipboard();
      } else if (sc == s.Font) {
        // The shortcut counts as used but opens nothing, since the formats it would change are not
        // shown in this mode.
        if (singleFormat_) return true;
        TFont f;
        f.Name = current_.FontName;
        f.Height = current_.Height;
        f.Style = current_.Style;
        f.Color = current_.Color;
        if (ExecuteFontDialog(f)) ApplyFont(f);
      } else if (sc == s.Bold) ToggleStyle(0);
      else if (sc == s.Italic) ToggleStyle(1);
      else if (sc == s.Underline) ToggleStyle(2);
      else if (sc == s.BackColor) {
        if (singleFormat_) return true;
        TColor c = current_.BackColor;
        if (ExecuteColorDialog(c)) ApplyBackColor(c);
      } else return false;
      return true;
    }
  }
  // A caret that could not move, such as Left at position 0, keeps the selection and the current
  // format.
  if (navigation && caret_ != old) {
    CurrentFromCaret();
    ExtendSelection(old, shift);
    Invalidate();
  }
  return navigation;
}

// Control characters are dropped, so a Tab that KeyDown did not take inserts nothing.
void TIETextCore::KeyPress(char32_t c) {
  if (!IsPrintable(c)) return;
  DeleteSelection();
  if (!InsertMode && caret_ < Length()) DeleteChar(caret_);
  InsertChar(c);
}

int32_t TIETextCore::CaretFromPoint(int32_t x, int32_t y) {
  EnsureLayout();
  if (lines_.empty()) return caret_;
  // The last line whose top lies above the point, then left along it while
  // the point is left of the character.
  size_t li = 0;
  while (li + 1 < lines_.size() && lines_[li + 1].Top <= y) ++li;
  const Line& l = lines_[li];
  // The -1 lets a point one pixel short of a character still take it: with characters at 10, 18
  // and 26, x = 25 gives the third and x = 24 the second.
  int32_t i = l.Last;
  while (i > l.First && x < CharPos(i).X - 1) --i;
  int32_t c = std::clamp(i, 0, Length());
  return c;
}

void TIETextCore::MouseDown(int32_t x, int32_t y, uint8_t shift) {
  if (shift & iessShift) {
    // The fixed end comes from the point of the previous press, looked up in the present layout.
    const int32_t old = CaretFromPoint(press_.X, press_.Y);
    caret_ = CaretFromPoint(x, y);
    ExtendSelection(old, iessShift);
  } else {
    ClearSelection();
    caret_ = CaretFromPoint(x, y);
  }
  CurrentFromCaret();
  // Stored only now, because the Shift branch above still needs the previous point; MouseDrag then
  // selects from here.
  press_ = {x, y};
  Invalidate();
  if (OnCaretChange) OnCaretChange(*this);
}

void TIETextCore::MouseDrag(int32_t x, int32_t y) {
  // Rebuilt from the press point at each move, so the selection can shrink again or change sides.
  ClearSelection();
  const int32_t from = CaretFromPoint(press_.X, press_.Y);
  caret_ = CaretFromPoint(x, y);
  if (from != caret_) SetSelection(from, caret_);
  CurrentFromCaret();
  Invalidate();
  if (OnCaretChange) OnCaretChange(*this);
}

// The word under the point: its characters up to the separators on either
// side (a point right after a word takes that word).
void TIETextCore::DoubleClick(int32_t x, int32_t y) {
  const std::u32string& t = memo_.Text;
  int32_t c = CaretFromPoint(x, y);
  if (c >= Length() || IsSeparator(t[static_cast<size_t>(c)])) {
    // A click behind "ab" in "ab cd" gives 2, the space; stepping back to 1 selects 0 to 2.
    if (c > 0 && !IsSeparator(t[static_cast<size_t>(c - 1)])) --c;
    else return;
  }
  int32_t s = c, e = c;
  while (s > 0 && !IsSeparator(t[static_cast<size_t>(s - 1)])) --s;
  while (e < Length() && !IsSeparator(t[static_cast<size_t>(e)])) ++e;
  SetSelection(s, e);
  caret_ = e;
  CurrentFromCaret();
  Invalidate();
  if (OnCaretChange) OnCaretChange(*this);
}

// ---------------------------------------------------------------------------
// Layout

TPoint TIETextCore::CharPos(int32_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= measures_.size()) return {-1, -1};
  return {measures_[static_cast<size_t>(i)].X, measures_[static_cast<size_t>(i)].Y};
}

int32_t TIETextCore::CharLine(int32_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= measures_.size()) return -1;
  return measures_[static_cast<size_t>(i)].Line;
}

TRect TIETextCore::CaretRect() const { return caretRect_; }

// Takes unzoomed sizes. An unchanged area returns early and keeps the layout valid.
void TIETextCore::SetLayoutArea(int32_t left, int32_t top, int32_t width, int32_t height) {
  if (left == lastLeft_ && top == lastTop_ && width == lastWidth_ && height == lastHeight_) return;
  lastLeft_ = left;
  lastTop_ = top;
  lastWidth_ = width;
  lastHeight_ = height;
  layoutValid_ = false;
}

void TIETextCore::EnsureLayout() {
  // With an area of 1 or less in either direction nothing is laid out and the old positions stay.
  if (layoutValid_ || lastWidth_ <= 1 || lastHeight_ <= 1) return;
  // Measuring text needs a canvas even when nothing is drawn; a one-pixel bitmap provides it and
  // is kept for later calls.
  if (!scratch_) scratch_ = std::make_unique<TBitmap>(1, 1, pf32bit);
  TCanvas canvas(scratch_.get());
  Layout(canvas, nullptr, lastLeft_, lastTop_, lastWidth_, lastHeight_);
}

int32_t TIETextCore::LayoutAndDraw(TIECanvas& canvas, int32_t left, int32_t top, int32_t width, int32_t height) {
  return Layout(*canvas.GetCanvas(), &canvas, left, top, width, height);
}

// Breaks the text into lines, places each character, draws when draw is given, and finds the
// caret. Sizes and positions are unzoomed until the drawing is done and are then scaled in place.
// Returns the height AutoHeight asks for, or 0 when it is off or the area is too small.
int32_t TIETextCore::Layout(TCanvas& cv, TIECanvas* draw, int32_t L, int32_t T, int32_t W, int32_t H) {
  if (W <= 1 || H <= 1) return 0;
  lastLeft_ = L;
  lastTop_ = T;
  lastWidth_ = W;
  lastHeight_ = H;
  const double z = zoom_;
  const int32_t n = Length();
  const std::u32string& text = memo_.Text;
  measures_.resize(static_cast<size_t>(n) + 1);
  if (draw && RecordLines) WrappedText.clear();

  const TFont savedFont = cv.Font;
  const TBrush savedBrush = cv.Brush;
  // Taken before the frame code can change them: with KeepCanvasColors the caller's colours are
  // used in place of those of the formats.
  const TColor keptFontColor = cv.Font.Color, keptBrushColor = cv.Brush.Color;

  // The frame and the fill of the whole area.
  if (draw) {
    TIEPen& pen = draw->Pen();
    pen.SetWidth(1);
    if (!KeepCanvasColors) {
      cv.Font.Color = Font.Color;
      pen.SetColor(FramePen.Color);
    }
    pen.SetStyle(FramePen.Style);
    pen.SetMode(pmCopy);
    if (!KeepCanvasColors) draw->Brush().SetColor(Background.Color);
    draw->Brush().SetStyle(Background.Style);
    draw->Rectangle(L, T, L + static_cast<int32_t>(std::lround(std::clamp(W * z, -1e9, 1e9))),
                    T + static_cast<int32_t>(std::lround(std::clamp(H * z, -1e9, 1e9))));
    pen.SetStyle(psSolid);
  }

  // The text area inside the margins.
  const double ml = SafeMargin(MarginLeft), mr = SafeMargin(MarginRight);
  const double mt = SafeMargin(MarginTop), mb = SafeMargin(MarginBottom);
  // The 2 leaves one unit on each side, matching the + 1 in x0 and y0. A width of 200 with margins
  // of 5 per cent gives 200 - 10 - 10 - 2 = 178, starting at 11.
  const int32_t wu = ToInt(W - W * mr / 100 - W * ml / 100) - 2;
  const int32_t hu = ToInt(H - H * mb / 100 - H * mt / 100) - 2;
  const int32_t x0 = ToInt(W * ml / 100) + 1, y0 = ToInt(H * mt / 100) + 1;
  const TRect clip{L + x0, T + y0, ToInt(wu * z + L + x0), ToInt(hu * z + T + y0)};

  // Measures of a character, with its own format applied to the canvas.
  int32_t metricKey = std::numeric_limits<int32_t>::min();
  TTextMetric metric;
  auto applyFormat = [&](const TIETextFormat& f) {
    cv.Font.Name = f.FontName;
    cv.Font.Height = f.Height;
    cv.Font.Style = f.Style;
    cv.Font.Orientation = 0;
  };
  auto measure = [&](int32_t i) -> Measure& {
    Measure& m = measures_[static_cast<size_t>(i)];
    // Sizes from an earlier layout are reused, so after typing only characters from the edit on
    // are measured.
    if (m.H != 0 && m.W != 0) return m;
    const int32_t key = singleFormat_ ? -1 : memo_.FormatIndexes[static_cast<size_t>(i)];
    applyFormat(EffectiveFormat(i));
    char32_t c = text[static_cast<size_t>(i)];
    // Control characters, the line feed among them, take the width of a space.
    if (c < 32 || c == 127) c = U' ';
    m.W = cv.TextWidth(IETextToUtf8(std::u32string(1, c)));
    if (FixedLineHeight != 0) {
      m.H = std::min(std::abs(FixedLineHeight), kIETextMaxFontHeight * 4);
      m.IL = m.D = 0;
    } else {
      if (key != metricKey) {
        metric = cv.TextMetrics();
        metricKey = key;
      }
      m.H = std::max(1, std::abs(metric.Height));
      m.IL = std::abs(metric.InternalLeading);
      m.D = std::abs(metric.Descent);
    }
    return m;
  };

  struct Glyph {
    int32_t index, x, baseline, line;
  };
  std::vector<Glyph> glyphs;
  lines_.clear();
  int32_t top = 0;        // line top below y0, unzoomed
  int32_t wanted = 0;     // the height AutoHeight asks for
  int32_t i = 0;
  int32_t lastLaid = -1;  // the last character given a position
  while (i < n) {
    // Measuring: where the line ends.
    int32_t x = 0, lastSpace = -1, end = -1;
    bool stop = false;
    for (int32_t j = i; j < n; ++j) {
      const Measure& m = measure(j);
      const char32_t c = text[static_cast<size_t>(j)];
      if (c == U'\n') {
        end = j + 1;
        break;
      }
      // With wu = 30 and characters 8 wide, "ab cd" reaches x = 24 before the c, and 24 + 8 + 2 is
      // too much. The line ends after the space at 2, so "cd" starts the next one. Without a space
      // the line breaks right before the character that does not fit.
      if (x + m.W + 2 >= wu) {
        if (j == i) stop = true;
        else end = lastSpace >= i ? lastSpace + 1 : j;
        break;
      }
      if (c == U' ') lastSpace = j;
      x += m.W;
    }
    if (stop) break;  // even the first character is wider than the area
    if (end < 0) end = n;

    // The tallest character sets the height of the whole line.
    int32_t lh = 0, il = 0, d = 0;
    for (int32_t j = i; j < end; ++j) {
      const Measure& m = measures_[static_cast<size_t>(j)];
      lh = std::max(lh, m.H);
      il = std::max(il, m.IL);
      d = std::max(d, m.D);
    }
    // Alignment from the line's last character, a final line feed or space left out.
    int32_t k = end - 1;
    const char32_t lastChar = text[static_cast<size_t>(k)];
    const bool trailing = lastChar == U'\n' || lastChar == U' ';
    if (trailing && k > i) --k;
    int32_t xe = 0;
    for (int32_t j = i; j <= k; ++j) xe += measures_[static_cast<size_t>(j)].W;
    // Without this an empty paragraph would be aligned by the width of its line feed.
    if (trailing && k == end - 1) xe = 0;  // nothing but the line feed or space
    const uint8_t align = singleFormat_ ? DefaultAlignment : CharFormat(k).Alignment;
    const bool lastOfParagraph = end >= n || text[static_cast<size_t>(end - 1)] == U'\n';
    int32_t offset = 0;
    double stretch = 1.0;
    switch (align) {
      case ietaRight: offset = wu - xe - 1; break;
      case ietaCenter: offset = (wu - xe) / 2; break;
      case ietaJustify:
        // Each position on the line is stretched, not just the spaces: wu = 178 and a width of 88
        // give 178 / 89 = 2. A paragraph's last line keeps its natural width.
        if (!lastOfParagraph && xe + 1 > 0) stretch = static_cast<double>(wu) / (xe + 1);
        break;
      default: break;
    }

    // Drawing: positions, glyphs and the recorded text.
    const bool visible = top < hu;
    const int32_t lineTop = T + y0 + top;
    const int32_t baseline = lineTop + lh - il;
    const int32_t lineIndex = static_cast<int32_t>(lines_.size());
    int32_t cx = 0;
    for (int32_t j = i; j < end; ++j) {
      Measure& m = measures_[static_cast<size_t>(j)];
      m.X = L + x0 + offset + ToInt(cx * stretch);
      m.Y = lineTop;
      m.Line = lineIndex;
      cx += m.W;
      const char32_t c = text[static_cast<size_t>(j)];
      // Lines that start below the area are placed but not drawn, so the caret can still move into
      // them.
      if (draw && visible) {
        glyphs.push_back({j, m.X, baseline, lineIndex});
        if (RecordLines && c != U'\n') WrappedText.push_back(c);
      }
    }
    // Each drawn line gets its own line end here, which is why the text's line feeds were left out
    // above.
    if (draw && visible && RecordLines) WrappedText.push_back(U'\n');
    // A line reaching below the area asks for room for itself and one more line height, in zoomed
    // units.
    if (baseline - T + d > y0 + hu) wanted = std::max(wanted, ToInt((baseline - T + d + lh) * z));
    lines_.push_back({i, end - 1, lineTop, lh});
    lastLaid = end - 1;
    top += lh + LineSpacing;
    i = end;
  }

  // The positions after the last character laid out: the caret after the
  // text, and every character the area could not take.
  {
    int32_t px = L + x0, py = T + y0, h = 0;
    int32_t line = -1;
    if (lastLaid >= 0) {
      const Measure& m = measures_[static_cast<size_t>(lastLaid)];
      // After a final line feed the caret stands at the start of a new line below; otherwise it
      // stands right behind the last character, on the same line.
      if (text[static_cast<size_t>(lastLaid)] == U'\n') {
        py = T + y0 + top;
        h = m.H;
      } else {
        px = m.X + m.W;
        py = m.Y;
        line = m.Line;
      }
    }
    if (line < 0) {
      // With nothing laid out, as for an empty text, the line takes its height from the format
      // that typing would use, so the caret is still visible.
      if (h == 0) {
        applyFormat(singleFormat_ ? DefaultFormat() : current_);
        h = FixedLineHeight != 0 ? std::abs(FixedLineHeight) : std::max(1, cv.TextMetrics().Height);
      }
      line = static_cast<int32_t>(lines_.size());
      lines_.push_back({lastLaid + 1, n, py, h});
    } else {
      // Extended to the end of the text, so that the arrow keys and the mouse can reach the
      // position behind the last character.
      lines_.back().Last = n;
    }
    for (int32_t j = lastLaid + 1; j <= n; ++j) {
      Measure& m = measures_[static_cast<size_t>(j)];
      m.X = px;
      m.Y = py;
      m.Line = line;
    }
  }

  // Glyphs: runs of one format and selection state along a line.
  if (draw) {
    const TRect zclip = clip;
    size_t g = 0;
    std::vector<int> xs;
    std::u32string run;
    while (g < glyphs.size()) {
      const Glyph& first = glyphs[g];
      const bool sel = first.index >= selStart_ && first.index < selEnd_;
      const int32_t key = singleFormat_ ? -1 : memo_.FormatIndexes[static_cast<size_t>(first.index)];
      size_t e = g;
      xs.clear();
      run.clear();
      while (e < glyphs.size()) {
        const Glyph& q = glyphs[e];
        const bool qsel = q.index >= selStart_ && q.index < selEnd_;
        const int32_t qkey = singleFormat_ ? -1 : memo_.FormatIndexes[static_cast<size_t>(q.index)];
        // A run is drawn with one font and one pair of colours, so it ends where line, selection
        // state or format changes. In single-format mode the key is -1 throughout and does not
        // split runs.
        if (q.line != first.line || qsel != sel || qkey != key) break;
        char32_t c = text[static_cast<size_t>(q.index)];
        if (c < 32 || c == 127) c = U' ';
        run.push_back(c);
        // Each character gets its own x, which keeps alignment and stretching exact at any zoom: L
        // = 10, x = 30 and zoom 1.5 give 40.
        xs.push_back(L + ToInt((q.x - L) * z));
        ++e;
      }
      // The background reaches the next glyph of the line (gaps that
      // justification opens included) or the end of the last one.
      const Glyph& last = glyphs[e - 1];
      int32_t right = e < glyphs.size() && glyphs[e].line == first.line
                          ? L + ToInt((glyphs[e].x - L) * z)
                          : L + ToInt((last.x + measures_[static_cast<size_t>(last.index)].W - L) * z);
      TIETextFormat f = EffectiveFormat(first.index);
      applyFormat(f);
      if (z != 1.0) {
        const double h = f.Height * z;
        cv.Font.Height = std::clamp(ToInt(h), -kIETextMaxFontHeight * 8, kIETextMaxFontHeight * 8);
        // Strong reduction can truncate the height to 0: -12 at zoom 0.05 is -0.6. It is then set
        // to 1 with the sign of the format.
        if (cv.Font.Height == 0) cv.Font.Height = f.Height < 0 ? -1 : 1;
      }
      TColor fc = KeepCanvasColors ? keptFontColor : f.Color;
      TColor bc = KeepCanvasColors ? keptBrushColor : f.BackColor;
      TBrushStyle bs = f.BrushStyle == bsClear ? bsClear : bsSolid;
      if (sel) {
        fc = Invert(fc);
        bc = Invert(bc);
        // Selected text is filled even if its own background is clear, otherwise the inverted
        // colour would not show.
        bs = bsSolid;
      }
      cv.Font.Color = fc;
      cv.Brush.Color = bc;
      cv.Brush.Style = bs;
      cv.TextOutAt(zclip, T + ToInt((first.baseline - T) * z), right, IETextToUtf8(run), xs);
      g = e;
    }
  }
  cv.Font = savedFont;
  cv.Brush = savedBrush;

  // Zoomed positions, the caret and the lines.
  if (z != 1.0) {
    // Done last, because the drawing above still scales the unzoomed positions itself. H and W
    // stay unscaled for the next layout.
    for (Measure& m : measures_) {
      m.X = L + ToInt((m.X - L) * z);
      m.Y = T + ToInt((m.Y - T) * z);
    }
    for (Line& l : lines_) {
      l.Top = T + ToInt((l.Top - T) * z);
      l.Height = ToInt(l.Height * z);
    }
  }
  {
    const int32_t c = std::clamp(caret_, 0, n);
    const Measure& m = measures_[static_cast<size_t>(c)];
    const int32_t line = std::clamp(m.Line, 0, static_cast<int32_t>(lines_.size()) - 1);
    // The caret takes the height of its whole line, not that of a single character.
    const int32_t h = lines_.empty() ? 0 : lines_[static_cast<size_t>(line)].Height;
    caretRect_ = {m.X, m.Y, m.X + 1, m.Y + h};
  }
  // Also asks for more height when only the caret has left the area, as after a line feed typed at
  // the bottom, and adds the largest descent in the text.
  if (AutoHeight && caretRect_.Bottom > ToInt(hu * z)) {
    int32_t d = 0;
    for (const Measure& m : measures_) d = std::max(d, m.D);
    wanted = std::max(wanted, caretRect_.Bottom - T + d);
  }
  // Set by drawing as well, so after a paint keys and clicks use its positions without a layout of
  // their own.
  layoutValid_ = true;
  return AutoHeight ? wanted : 0;
}
