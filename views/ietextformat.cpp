/*
 * Holds the data side of formatted text: records of one format, a table that shares them, and the
 * byte blocks that carry them. Store and Load write and read a record at fixed offsets, and the
 * two block functions place one such record per character behind the Windows-1252 text. The table
 * counts the characters using each record and leaves unused ones in place until Compact, so
 * indexes hold in between. The clipboard identifier and the shortcuts are process-wide, each
 * behind its own mutex.
 */
#include "views/ietextformat.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/ietextcode.h"
#include "platform/base/clipformats.h"

namespace {
// Writing byte by byte keeps the stored layout little-endian on any host and needs no alignment of
// p.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t GetLE32(const uint8_t* p) {
  // Each byte is widened to 32 bits before its shift; a plain byte would promote to signed int,
  // and 0x80 << 24 does not fit there.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

std::mutex g_shortcutLock;
TIETextShortcuts g_shortcuts;
uint32_t g_clipFormat = 0;
std::mutex g_clipLock;
}  // namespace

bool TIETextFormat::SameFormat(const TIETextFormat& o) const {
  return FontName == o.FontName && Height == o.Height && Style == o.Style && Color == o.Color &&
         BackColor == o.BackColor && BrushStyle == o.BrushStyle && Alignment == o.Alignment;
}

void TIETextFormat::Store(uint8_t* out) const {
  // Clearing the whole record first is what makes the padding and the rest of the name zero, so
  // out must have room for all 280 bytes.
  std::memset(out, 0, kIETextFormatSize);
  PutLE32(out, static_cast<uint32_t>(RefCount));
  size_t len = 0;
  for (char32_t c : IEUtf8ToText(FontName)) {
    // The length has one byte, and the 255th character lands at offset 259, just before the height
    // at 260.
    if (len == 255) break;
    uint8_t b = '?';
    if (!IECharToCp1252(c, b)) b = '?';
    out[5 + len++] = b;
  }
  out[4] = static_cast<uint8_t>(len);
  PutLE32(out + 260, static_cast<uint32_t>(Height));
  out[264] = Style;
  PutLE32(out + 268, static_cast<uint32_t>(Color));
  PutLE32(out + 272, static_cast<uint32_t>(BackColor));
  out[276] = BrushStyle;
  out[277] = Alignment;
}

TIETextFormat TIETextFormat::Load(const uint8_t* in) {
  TIETextFormat f;
  f.RefCount = static_cast<int32_t>(GetLE32(in));
  std::u32string name;
  // The length byte is at most 255, so even a record with no zero in its name is read no further
  // than offset 259.
  for (size_t i = 0; i < in[4] && in[5 + i] != 0; ++i) name.push_back(IECp1252ToChar(in[5 + i]));
  f.FontName = IETextToUtf8(name);
  f.Height = static_cast<int32_t>(GetLE32(in + 260));
  f.Style = in[264];
  f.Color = static_cast<TColor>(GetLE32(in + 268));
  f.BackColor = static_cast<TColor>(GetLE32(in + 272));
  f.BrushStyle = in[276];
  f.Alignment = in[277];
  f.Sanitize();
  return f;
}

// Heights keep their sign because it tells character height from cell height: -5000 becomes -4096,
// not 4096.
void TIETextFormat::Sanitize() {
  if (BrushStyle > 7) BrushStyle = 0;
  if (Alignment > 3) Alignment = 0;
  Style &= 0x0F;
  if (Height == 0) Height = 1;
  else if (Height > kIETextMaxFontHeight) Height = kIETextMaxFontHeight;
  else if (Height < -kIETextMaxFontHeight) Height = -kIETextMaxFontHeight;
  if (RefCount < 0) RefCount = 0;
}

// A linear scan that answers the first match. Records whose count is 0 match too, so Register can
// bring a released format back into use before Compact drops it.
int32_t TIETextFormats::Find(const TIETextFormat& f) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].SameFormat(f)) return static_cast<int32_t>(i);
  return -1;
}

int32_t TIETextFormats::Register(const TIETextFormat& f) {
  int32_t i = Find(f);
  if (i < 0) {
    items_.push_back(f);
    // The copy brings along whatever count f had; it starts again at 0 so that the increment below
    // makes it 1.
    items_.back().RefCount = 0;
    i = static_cast<int32_t>(items_.size() - 1);
  }
  ++items_[static_cast<size_t>(i)].RefCount;
  return i;
}

void TIETextFormats::Release(int32_t i) {
  if (i < 0 || static_cast<size_t>(i) >= items_.size()) return;
  TIETextFormat& f = items_[static_cast<size_t>(i)];
  if (f.RefCount > 0) --f.RefCount;
}

// Closes the gaps in place and keeps the order of the survivors. Counts 2, 0, 1 give the map 0,
// -1, 1 and a table of two records. Indexes held elsewhere are stale afterwards and must be passed
// through the map.
std::vector<int32_t> TIETextFormats::Compact() {
  std::vector<int32_t> map(items_.size(), -1);
  size_t kept = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].RefCount == 0) continue;
    map[i] = static_cast<int32_t>(kept);
    // The test avoids moving a record onto itself while nothing has been removed yet.
    if (kept != i) items_[kept] = std::move(items_[i]);
    ++kept;
  }
  items_.resize(kept);
  return map;
}

void IENormalizeTextMemo(TIETextMemo& memo, const TIETextFormat& fallback) {
  const size_t n = memo.Text.size();
  // This also cuts surplus entries. Added entries are 0, so they take the first record when the
  // table has one and the fallback only when it is empty.
  memo.FormatIndexes.resize(n, 0);
  int32_t fallbackIndex = -1;
  const int32_t count = static_cast<int32_t>(memo.Formats.Count());
  for (int32_t& idx : memo.FormatIndexes) {
    if (idx >= 0 && idx < count) continue;
    // The fallback is looked up at the first bad index only, so a memo whose indexes are all valid
    // gets no extra record.
    if (fallbackIndex < 0) {
      fallbackIndex = memo.Formats.Find(fallback);
      if (fallbackIndex < 0) {
        memo.Formats.Append(fallback);
        fallbackIndex = static_cast<int32_t>(memo.Formats.Count() - 1);
      }
    }
    idx = fallbackIndex;
  }
  // Counts are rebuilt from nothing, which needs every index to be valid by now. Records no
  // character uses stay in the table with count 0.
  for (size_t i = 0; i < memo.Formats.Count(); ++i) memo.Formats[i].RefCount = 0;
  for (int32_t idx : memo.FormatIndexes) ++memo.Formats[static_cast<size_t>(idx)].RefCount;
}

uint32_t IETextMemoClipFormat() {
  std::lock_guard<std::mutex> g(g_clipLock);
  return g_clipFormat;
}

void IETextCInit() {
  const uint32_t id = RegisterClipboardFormat(kIETextMemoClipName);
  std::lock_guard<std::mutex> g(g_clipLock);
  g_clipFormat = id;
}

void IETextCFree() {}

bool IEBuildTextMemoBlock(const TIETextMemo& memo, size_t first, size_t last, const TIETextFormat& fallback,
                          std::vector<uint8_t>& out) {
  out.clear();
  if (first >= last || last > memo.Text.size()) return false;
  const size_t n = last - first;
  // For two characters the block has 563 bytes: the text at 0 and 1, the zero byte at 2, records
  // at 3 and 283. Filling with zeros already supplies the separator.
  std::vector<uint8_t> block(n * (kIETextFormatSize + 1) + 1, 0);
  for (size_t k = 0; k < n; ++k) {
    uint8_t b = 0;
    if (!IECharToCp1252(memo.Text[first + k], b)) return false;
    block[k] = b;
  }
  for (size_t k = 0; k < n; ++k) {
    const size_t i = first + k;
    const int32_t idx = i < memo.FormatIndexes.size() ? memo.FormatIndexes[i] : -1;
    const TIETextFormat& f =
        idx >= 0 && static_cast<size_t>(idx) < memo.Formats.Count() ? memo.Formats[static_cast<size_t>(idx)] : fallback;
    f.Store(block.data() + n + 1 + k * kIETextFormatSize);
  }
  // The block is handed over only when complete, so a character that fails to convert leaves out
  // empty.
  out = std::move(block);
  return true;
}

bool IEParseTextMemoBlock(const uint8_t* data, size_t size, std::u32string& chars,
                          std::vector<TIETextFormat>& formats) {
  chars.clear();
  formats.clear();
  if (!data || size == 0) return false;
  const void* zero = std::memchr(data, 0, size);
  if (!zero) return false;
  // The first zero byte gives n, and the size has to agree: 563 bytes demand it at offset 2. A
  // single zero byte is a valid block of no characters.
  const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
  // n x 281 + 1 == size, written so that no product can overflow.
  if ((size - 1) % (kIETextFormatSize + 1) != 0 || (size - 1) / (kIETextFormatSize + 1) != n) return false;
  chars.reserve(n);
  formats.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    chars.push_back(IECp1252ToChar(data[k]));
    formats.push_back(TIETextFormat::Load(data + n + 1 + k * kIETextFormatSize));
  }
  return true;
}

void IESetTextShortcuts(const TIETextShortcuts& shortcuts) {
  std::lock_guard<std::mutex> g(g_shortcutLock);
  g_shortcuts = shortcuts;
}

TIETextShortcuts IEGetTextShortcuts() {
  // The set is copied whole under the lock, so a caller never gets a mix of old and new keys.
  std::lock_guard<std::mutex> g(g_shortcutLock);
  return g_shortcuts;
}
