// The data of formatted text, shared by the formatted-text editor and the
// vector objects that store memos: the character format record, the counted
// table of shared formats, the text with one format index per character, the
// "VIZIDAD TEXTMEMO" clipboard block and the editor's shortcut keys.
//
// Text is held as code points; every character carries an index into the
// format table, whose records count the characters that use them. No widget
// and no GUI object is involved: everything here runs on any thread (each
// object on one thread at a time).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ietextcode.h"
#include "platform/graphics/color.h"

// One format record in its stored layout (clipboard blocks, object streams),
// little-endian:
//   0  int32   reference count
//   4  byte    font name length, then up to 255 Windows-1252 characters
//   260 int32  font height (negative: character height, positive: cell height)
//   264 byte   style bits (1 bold, 2 italic, 4 underline, 8 strike-out)
//   268 int32  font colour (TColor)
//   272 int32  background colour (TColor)
//   276 byte   background brush style (TBrushStyle, 0..7)
//   277 byte   paragraph alignment (TIETextAlign)
// Padding and the unused rest of the name are zero.
inline constexpr size_t kIETextFormatSize = 280;
// Heights are kept within this magnitude wherever a record comes from outside.
inline constexpr int32_t kIETextMaxFontHeight = 4096;

enum TIETextAlign : uint8_t { ietaLeft = 0, ietaRight = 1, ietaCenter = 2, ietaJustify = 3 };

struct TIETextFormat {
  int32_t RefCount = 0;       // characters that use the record
  std::string FontName;       // UTF-8
  int32_t Height = -12;       // the platform font's height, sign kept
  uint8_t Style = 0;          // TFontStyle bits
  TColor Color = clBlack;     // font colour
  TColor BackColor = clWhite; // text background colour
  uint8_t BrushStyle = 0;     // TBrushStyle of the text background
  uint8_t Alignment = 0;      // TIETextAlign of the paragraph

  // The same format: every field except the reference count.
  bool SameFormat(const TIETextFormat& other) const;
  // Writes the 280-byte stored layout. A font name is stored in Windows-1252
  // ('?' for a character it lacks) and cut at 255 bytes.
  void Store(uint8_t* out) const;
  // Reads a stored record (280 bytes at in), made safe: see Sanitize. The
  // name ends at its length byte or at its first zero byte.
  static TIETextFormat Load(const uint8_t* in);
  // Brush style above 7 and alignment above 3 become 0, the style keeps its
  // four bits, the height's magnitude is kept within 1..kIETextMaxFontHeight
  // (0 becomes 1) and a negative count becomes 0.
  void Sanitize();
};

// The shared formats of one text. Records are addressed by index; Register
// reuses an equal record, so identical formats are stored once.
class TIETextFormats {
public:
  size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  const TIETextFormat& operator[](size_t i) const { return items_[i]; }
  TIETextFormat& operator[](size_t i) { return items_[i]; }
  const std::vector<TIETextFormat>& Items() const { return items_; }
  // Index of a record with the same format, -1 when none.
  int32_t Find(const TIETextFormat& f) const;
  // A character takes format f: the index of the equal record (a copy of f
  // with count 0 appended when there is none), whose count grows by one.
  int32_t Register(const TIETextFormat& f);
  // Appends a record as it is (count included), for readers of stored lists.
  void Append(const TIETextFormat& f) { items_.push_back(f); }
  // A character gave up record i: its count falls by one, not below 0.
  // Indexes out of range are ignored.
  void Release(int32_t i);
  // Removes every record whose count is 0 and answers, for each old index,
  // its new index (-1 for a removed record).
  std::vector<int32_t> Compact();
  void Clear() { items_.clear(); }

private:
  std::vector<TIETextFormat> items_;
};

// A formatted text as an owner hands it to the editor and takes it back:
// code points (line ends are single line feeds), one format index per
// character (empty: none yet), and the formats. Moved in and out whole.
struct TIETextMemo {
  std::u32string Text;
  std::vector<int32_t> FormatIndexes;
  TIETextFormats Formats;
};

// Makes a memo consistent: the index array gets one entry per character
// (missing entries 0), an index outside the table or a text without formats
// gets fallback (registered once when needed), and every count becomes the
// number of characters using the record.
void IENormalizeTextMemo(TIETextMemo& memo, const TIETextFormat& fallback);

// The clipboard format of formatted text, registered by the editor unit's
// start-up.
inline constexpr const char* kIETextMemoClipName = "VIZIDAD TEXTMEMO";
// Its identifier (0 before the start-up).
uint32_t IETextMemoClipFormat();
// The editor unit's start-up and shut-down steps of the family.
void IETextCInit();
void IETextCFree();

// The "VIZIDAD TEXTMEMO" block of characters first .. last - 1 of a memo: the
// n characters in Windows-1252, a zero byte, then n 280-byte records (the
// format of each character, count included), n x 281 + 1 bytes in all.
// False, with out empty, when a character has no Windows-1252 byte (such a
// selection goes to the clipboard as plain text only) or the range is empty
// or outside the text. A character without a valid index is stored with
// fallback.
bool IEBuildTextMemoBlock(const TIETextMemo& memo, size_t first, size_t last, const TIETextFormat& fallback,
                          std::vector<uint8_t>& out);
// Reads a block: accepted only when its size is n x 281 + 1 for the n bytes
// before its first zero byte; then chars holds the n characters and formats
// their n records (made safe by Sanitize, counts as stored). False leaves
// both empty.
bool IEParseTextMemoBlock(const uint8_t* data, size_t size, std::u32string& chars,
                          std::vector<TIETextFormat>& formats);

// The editor's twelve Ctrl shortcuts, process-wide. A value is a key code
// (the platform's virtual key: 'A'..'Z' for letters) with the modifier bits
// below. The defaults are Ctrl with the letters L, E, R, J, C, X, V, F, B, I,
// U, G; the vector objects' start-up sets them again.
using TIEShortCut = uint16_t;
inline constexpr TIEShortCut iescShift = 0x2000;
inline constexpr TIEShortCut iescCtrl = 0x4000;
inline constexpr TIEShortCut iescAlt = 0x8000;
struct TIETextShortcuts {
  TIEShortCut AlignLeft = iescCtrl | 'L';
  TIEShortCut Center = iescCtrl | 'E';
  TIEShortCut AlignRight = iescCtrl | 'R';
  TIEShortCut Justify = iescCtrl | 'J';
  TIEShortCut Copy = iescCtrl | 'C';
  TIEShortCut Cut = iescCtrl | 'X';
  TIEShortCut Paste = iescCtrl | 'V';
  TIEShortCut Font = iescCtrl | 'F';
  TIEShortCut Bold = iescCtrl | 'B';
  TIEShortCut Italic = iescCtrl | 'I';
  TIEShortCut Underline = iescCtrl | 'U';
  TIEShortCut BackColor = iescCtrl | 'G';
};
void IESetTextShortcuts(const TIETextShortcuts& shortcuts);
TIETextShortcuts IEGetTextShortcuts();
