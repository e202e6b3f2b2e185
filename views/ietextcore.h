// The formatted-text editor without its widget: the text and its formats,
// caret and selection, editing, formatting, keys and mouse in client
// coordinates, the clipboard data, and the word-wrapping layout that draws
// the text on a drawing-layer canvas. TIETextControl puts a widget around
// it; the vector objects use it directly to draw memos. No widget is
// involved, so an object may live and draw on any thread (one at a time).
//
// Coordinates of positions, the caret and mouse points are those of the last
// LayoutAndDraw: the canvas's, zoomed by Zoom about its left-top corner.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/canvas.h"
#include "views/ietextformat.h"

class TIECanvas;
class TBitmap;

// Modifier state of keys and mouse presses.
enum TIETextShift : uint8_t { iessShift = 1, iessAlt = 2, iessCtrl = 4 };
// The key codes the editor handles (the platform's virtual keys; letters are
// 'A'..'Z').
enum TIETextKey : uint16_t {
  iekBack = 8,
  iekTab = 9,
  iekReturn = 13,
  iekEnd = 35,
  iekHome = 36,
  iekLeft = 37,
  iekUp = 38,
  iekRight = 39,
  iekDown = 40,
  iekInsert = 45,
  iekDelete = 46,
  iekF1 = 112,
  iekF2 = 113,
};

class TIETextCore {
public:
  TIETextCore();
  virtual ~TIETextCore();
  TIETextCore(const TIETextCore&) = delete;
  TIETextCore& operator=(const TIETextCore&) = delete;

  // --- the text ---
  // Takes a memo (text, per-character format indexes, formats) and runs Reset.
  void SetMemo(TIETextMemo memo);
  // Gives the memo back and leaves the editor empty (Reset).
  TIETextMemo TakeMemo();
  const std::u32string& Text() const { return memo_.Text; }
  const std::vector<int32_t>& FormatIndexes() const { return memo_.FormatIndexes; }
  const TIETextFormats& Formats() const { return memo_.Formats; }
  // The format of character i (the current format when i is outside the text).
  const TIETextFormat& CharFormat(int32_t i) const;
  int32_t Length() const { return static_cast<int32_t>(memo_.Text.size()); }
  // Makes the editor consistent with the text it holds: selection cleared,
  // caret 0, missing indexes 0 and a missing format list given one format
  // from Font, TextBrush and DefaultAlignment (counts recounted), measures
  // forgotten, the current format built from Font, TextBrush and DefaultAlignment.
  void Reset();
  // Removes the formats no character uses and renumbers the indexes.
  void CompactFormats();

  // --- settings ---
  TFont Font;             // the format of a new text and, in SingleFormat mode, of all text
  TBrush TextBrush;       // text background of a new text (SingleFormat: of all text)
  TPen FramePen;          // frame around the text area
  TBrush Background;      // fill of the whole area
  bool InsertMode = true;  // false: a typed character replaces the one at the caret
  uint8_t DefaultAlignment = 0;
  bool KeepCanvasColors = false;  // drawing keeps the canvas's font, brush and frame colours
  bool AutoHeight = false;        // layout asks for the height that shows every line
  int32_t LineSpacing = 0;        // extra pixels between lines
  int32_t FixedLineHeight = 0;    // when not 0, every character's height (metrics not asked)
  bool RecordLines = false;       // layout records the drawn text into WrappedText
  std::u32string WrappedText;     // the drawn text, a line feed after every line
  double MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;  // per cent of the area
  std::function<void(TIETextCore&)> OnCaretChange;  // after every mouse press or drag

  double Zoom() const { return zoom_; }
  void SetZoom(double z);  // values <= 0 are ignored
  bool SingleFormat() const { return singleFormat_; }
  void SetSingleFormat(bool on);

  // --- caret and selection ---
  int32_t Caret() const { return caret_; }
  void SetCaret(int32_t c);  // clamped to 0 .. Length
  // Selected characters are SelStart .. SelEnd - 1; SelEnd 0 means none.
  int32_t SelStart() const { return selStart_; }
  int32_t SelEnd() const { return selEnd_; }
  bool HasSelection() const { return selStart_ < selEnd_; }
  void SetSelection(int32_t start, int32_t end);  // clamped, ordered
  void ClearSelection() { selStart_ = selEnd_ = 0; }
  // The format typed and pasted characters receive.
  TIETextFormat& CurrentFormat() { return current_; }
  // Extends the selection after a caret move from oldCaret to the caret,
  // or clears it without Shift.
  void ExtendSelection(int32_t oldCaret, uint8_t shift);

  // --- editing (each invalidates) ---
  // Forgets every character's measures.
  virtual void Update();
  void InsertChar(char32_t c);
  // Inserts characters at the caret, each with its own format (one entry per
  // character; the current format when formats is empty). The last format
  // becomes current.
  void InsertText(const std::u32string& chars, const std::vector<TIETextFormat>& formats);
  void DeleteChar(int32_t index);  // nothing outside the text
  void DeleteSelection();
  void SetParagraphAlignment(uint8_t a);
  void GrowFont();
  void ShrinkFont();
  void ApplyFont(const TFont& font);
  void ApplyBackColor(TColor color);
  void ToggleStyle(int bit);  // 0 bold, 1 italic, 2 underline, 3 strike-out

  // --- clipboard ---
  // The selection as UTF-8 plain text with line-feed ends, and as a
  // "VIZIDAD TEXTMEMO" block when every selected character has a
  // Windows-1252 byte (block empty otherwise). False without a selection.
  bool SelectionClipData(std::string& plain, std::vector<uint8_t>& block) const;
  // Pastes at the caret: the block when it parses, else the plain text
  // (UTF-8) without carriage returns. False when neither gave characters.
  bool PasteClipData(const std::vector<uint8_t>* block, const std::string* plain);
  void CopyToClipboard();
  void PasteFromClipboard();

  // --- keys and mouse ---
  // The key-down handling: true when the key did something.
  bool KeyDown(uint16_t key, uint8_t shift);
  // A typed character: printable characters replace the selection (and in
  // overwrite mode the character at the caret) and are inserted.
  void KeyPress(char32_t c);
  void MouseDown(int32_t x, int32_t y, uint8_t shift);
  void MouseDrag(int32_t x, int32_t y);
  void DoubleClick(int32_t x, int32_t y);
  // The caret index nearest a point.
  int32_t CaretFromPoint(int32_t x, int32_t y);
  int32_t PreviousWordStart(int32_t from) const;
  int32_t NextWordEnd(int32_t from) const;

  // --- layout ---
  // Lays out and draws the text into (left, top) .. (left + width x Zoom,
  // top + height x Zoom); nothing when width or height is 1 or less. Answers
  // the height (in canvas pixels) the area should have to show every line
  // when AutoHeight is on and the text does not fit, else 0.
  int32_t LayoutAndDraw(TIECanvas& canvas, int32_t left, int32_t top, int32_t width, int32_t height);
  // The same layout without drawing (on a private canvas), when an edit or
  // Update made the last one stale. Keys and mouse call it themselves.
  void EnsureLayout();
  // The area the next EnsureLayout lays out in (LayoutAndDraw sets it too).
  void SetLayoutArea(int32_t left, int32_t top, int32_t width, int32_t height);
  // Position of character i (the entry at Length is the caret after the last
  // character), and the line it lies on; -1 before any layout.
  TPoint CharPos(int32_t i) const;
  int32_t CharLine(int32_t i) const;
  TRect CaretRect() const;  // x, y, x + 1, y + caret height

protected:
  // Hooks of the widget. Invalidate: the drawn text is stale.
  virtual void Invalidate() {}
  // Font and colour choosers: true when the user accepted.
  virtual bool ExecuteFontDialog(TFont& font);
  virtual bool ExecuteColorDialog(TColor& color);
  // The clipboard: put plain text and, when not empty, the block; read them.
  virtual void PutClipboard(const std::string& plain, const std::vector<uint8_t>& block);
  virtual bool GetClipboard(std::vector<uint8_t>& block, bool& hasBlock, std::string& plain, bool& hasPlain);

private:
  struct Measure;
  struct Line;
  TIETextFormat DefaultFormat() const;
  TIETextFormat EffectiveFormat(int32_t i) const;  // what character i is drawn with
  void ClearMeasuresFrom(int32_t i);
  void ChangeFormats(int32_t first, int32_t last, const std::function<void(TIETextFormat&)>& change);
  void FormatSelection(const std::function<void(TIETextFormat&)>& change);
  void CurrentFromCaret();
  void Edited(int32_t from);
  // Measures on cv; draws through draw unless it is nullptr.
  int32_t Layout(TCanvas& cv, TIECanvas* draw, int32_t left, int32_t top, int32_t width, int32_t height);

  TIETextMemo memo_;
  TIETextFormat current_;
  int32_t caret_ = 0;
  int32_t selStart_ = 0, selEnd_ = 0;
  TPoint press_;
  double zoom_ = 1.0;
  bool singleFormat_ = false;
  std::vector<Measure> measures_;  // Length + 1 entries
  std::vector<Line> lines_;
  bool layoutValid_ = false;
  int32_t lastLeft_ = 0, lastTop_ = 0, lastWidth_ = 0, lastHeight_ = 0;
  TRect caretRect_;
  std::unique_ptr<TBitmap> scratch_;  // the canvas of layouts that draw nothing
};
