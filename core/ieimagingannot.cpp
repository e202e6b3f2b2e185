// Annotation block parser and writer.
#include "core/iebytes.h"
#include "core/ieimagingannot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/iebitmap.h"
#include "core/ieview.h"

// Both hooks start as null. Without a decoder, embedded pictures stay as raw blocks; without an
// encoder, the writer falls back to the bytes kept from reading.
TIEAnnotDIBDecoder IEAnnotDIBDecoder = nullptr;
TIEAnnotDIBEncoder IEAnnotDIBEncoder = nullptr;

namespace {

// Position of the font height inside the attribute bytes; FontHeight and SetFontHeight both use
// it.
constexpr int64_t kLogFontHeightOffset = 48;
constexpr uint32_t kEntryDefaultBlock = 2;
constexpr uint32_t kEntryAttributes = 5;
constexpr uint32_t kEntryMarkBlock = 6;


void Put32(std::vector<uint8_t>& out, uint32_t v) {
  // Writes the low byte first on any machine: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool IsText(uint32_t type) { return type >= 7 && type <= 10; }
bool IsLine(uint32_t type) { return type == ieaStraightLine || type == ieaFreehandLine; }

int32_t ClampToInt32(double v) {
  // The negated comparison is true for NaN as well. Both limits are tested before the cast because
  // converting an out-of-range double is undefined.
  if (!(v >= -2147483648.0)) return INT32_MIN;  // also NaN
  if (v > 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// What a mark being read has collected.
struct PendingMark {
  uint8_t attrib[IEAnnotAttribSize] = {};
  std::vector<TIEImagingBlock> blocks;
  // These flags tell a block that was read but empty from one that never came, and they make the
  // first block of each kind the one that is interpreted.
  bool hasPoints = false, hasText = false, hasImage = false;
  std::vector<TPoint> points;
  std::string text;
  int32_t textScale = 0;
  std::unique_ptr<TIEBitmap> image;

  uint32_t Type() const { return iebytes::U32(attrib); }
};

void WriteNamedBlock(std::vector<uint8_t>& out, uint32_t entry, const std::string& name, const uint8_t* data,
                     size_t size) {
  Put32(out, entry);
  Put32(out, 12);
  char n[8] = {};
  // Names are cut or zero-padded to 8 bytes. "OiAnoDat" fills all 8 and has no terminator, which
  // is why the reader limits its name length as well.
  std::memcpy(n, name.data(), std::min<size_t>(8, name.size()));
  out.insert(out.end(), n, n + 8);
  Put32(out, static_cast<uint32_t>(size));
  // An empty block may come with a null data pointer, so the insert is skipped.
  if (size) out.insert(out.end(), data, data + size);
}

void WriteText(std::vector<uint8_t>& out, uint32_t entry, const std::string& name, const std::string& text) {
  std::vector<uint8_t> d(text.begin(), text.end());
  // The terminator counts in the block size, so "0" is written as 2 bytes.
  d.push_back(0);
  WriteNamedBlock(out, entry, name, d.data(), d.size());
}

}  // namespace

TIEImagingObject::TIEImagingObject() { std::memset(Attrib, 0, sizeof Attrib); }

TIEImagingObject::~TIEImagingObject() = default;

uint32_t TIEImagingObject::MarkType() const { return iebytes::U32(Attrib); }

void TIEImagingObject::SetMarkType(uint32_t type) {
  for (int i = 0; i < 4; ++i) Attrib[i] = static_cast<uint8_t>(type >> (8 * i));
}

int32_t TIEImagingObject::FontHeight() const { return static_cast<int32_t>(iebytes::U32(Attrib + kLogFontHeightOffset)); }

void TIEImagingObject::SetFontHeight(int32_t height) {
  const uint32_t v = static_cast<uint32_t>(height);
  for (int i = 0; i < 4; ++i) Attrib[kLogFontHeightOffset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void TIEImagingAnnot::Clear() { Objects.clear(); }

void TIEImagingAnnot::Assign(const TIEImagingAnnot& source) {
  // Clear would otherwise destroy the marks that are about to be copied.
  if (&source == this) return;
  Clear();
  for (const auto& s : source.Objects) {
    auto o = std::make_unique<TIEImagingObject>();
    std::memcpy(o->Attrib, s->Attrib, sizeof o->Attrib);
    o->Points = s->Points;
    o->Text = s->Text;
    o->Blocks = s->Blocks;
    if (s->Image) {
      // The picture is copied into a bitmap of its own, so the two sets can be changed or freed
      // separately.
      o->Image = std::make_unique<TIEBitmap>();
      o->Image->Assign(s->Image.get());
    }
    Objects.push_back(std::move(o));
  }
}

// Walks the entries after an 8-byte header and adds the marks to those already in Objects. An
// attributes entry starts a mark, and the named blocks after it belong to that mark. Truncated or
// inconsistent data ends the walk, and the mark collected so far is still kept.
void TIEImagingAnnot::LoadFromStandardBuffer(const void* buffer, int64_t length) {
  if (length <= 0 || !buffer) return;
  UserChanged = false;
  if (length < 8) return;
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  const bool shortIntegers = iebytes::U32(b + 4) == 0;  // 16-bit blocks carry 4 more bytes after the size

  PendingMark mark;
  auto finish = [&]() {
    // Type 0 means that no attributes were read, so blocks that come before the first mark are
    // dropped here.
    if (mark.Type() >= 1) {
      auto o = std::make_unique<TIEImagingObject>();
      std::memcpy(o->Attrib, mark.attrib, sizeof o->Attrib);
      const uint32_t type = mark.Type();
      if (type == ieaImageEmbedded && mark.hasImage) o->Image = std::move(mark.image);
      if (IsLine(type) && mark.hasPoints) o->Points = std::move(mark.points);
      if (IsText(type) && mark.hasText) {
        o->Text = std::move(mark.text);
        // The font height was stored for the creation scale; bring it to 7500.
        // Integer arithmetic truncates exactly where floating point would
        // drift by one for large heights.
        const int64_t scale = mark.textScale != 0 ? mark.textScale : 7500;
        // A height of 100 stored at scale 1000 gives h1 = 100 and ends as 750. A scale of 0 is
        // read as 7500, which also avoids dividing by zero.
        const int64_t h1 = 1000 * static_cast<int64_t>(o->FontHeight()) / scale;
        o->SetFontHeight(ClampToInt32(static_cast<double>(-((-h1 * 7500) / 1000))));
      }
      o->Blocks = std::move(mark.blocks);
      Objects.push_back(std::move(o));
    }
    // Resets the flags and replaces the members that were just moved from, so nothing leaks into
    // the next mark.
    mark = PendingMark();
  };

  int64_t p = 8;
  while (p < length) {
    if (length - p < 8) break;
    const uint32_t entry = iebytes::U32(b + p);
    p += 8;
    if (entry == kEntryAttributes) {
      // The previous mark is complete only when the next one begins, so it is stored before its
      // attributes are overwritten.
      finish();
      if (length - p < IEAnnotAttribSize) break;
      std::memcpy(mark.attrib, b + p, IEAnnotAttribSize);
      p += IEAnnotAttribSize;
    } else if (entry == kEntryDefaultBlock || entry == kEntryMarkBlock) {
      const int64_t head = shortIntegers ? 16 : 12;
      if (length - p < head) break;
      const char* n = reinterpret_cast<const char*>(b + p);
      // strnlen stops at 8 because a full-length name has no terminator.
      const std::string name(n, strnlen(n, 8));
      const int64_t size = iebytes::U32(b + p + 8);
      const int64_t at = p + head;
      // Both sides are 64-bit, so a huge size can't wrap around and pass.
      if (size > length - at) break;
      const uint8_t* d = b + at;
      // Moved on before the block is interpreted, so a skipped or undecoded block still leads to
      // the next entry.
      p = at + size;
      // Default blocks (group and index of the whole set) are written anew; a
      // mark's own group and index blocks stay with it as read.
      if (entry == kEntryDefaultBlock) continue;
      const uint32_t type = mark.Type();
      bool interpreted = false;
      if (name == "OiAnoDat" && IsLine(type) && !mark.hasPoints) {
        if (size < 8) break;
        const int64_t count = iebytes::U32(d + 4);
        // Checked before the resize, so a false count can't cause a huge allocation. A block of 24
        // bytes has room for 2 points.
        if (count > (size - 8) / 8) break;
        mark.points.resize(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i)
          mark.points[i] = {static_cast<int32_t>(iebytes::U32(d + 8 + 8 * i)), static_cast<int32_t>(iebytes::U32(d + 12 + 8 * i))};
        mark.hasPoints = interpreted = true;
      } else if (name == "OiAnText" && IsText(type) && !mark.hasText) {
        if (size < 16) break;
        mark.textScale = static_cast<int32_t>(iebytes::U32(d + 8));
        // The stored length is limited to what the block holds after its 16 bytes of numbers, and
        // the text also ends at the first zero.
        const int64_t len = std::min<int64_t>(iebytes::U32(d + 12), size - 16);
        const char* t = reinterpret_cast<const char*>(d + 16);
        mark.text.assign(t, strnlen(t, static_cast<size_t>(len)));
        mark.hasText = interpreted = true;
      } else if (name == "OiDIB" && type == ieaImageEmbedded && !mark.hasImage && IEAnnotDIBDecoder) {
        auto image = std::make_unique<TIEBitmap>();
        // If the decoder refuses the picture, the block stays uninterpreted and keeps its raw
        // bytes.
        if (IEAnnotDIBDecoder(d, size, *image)) {
          mark.image = std::move(image);
          mark.hasImage = interpreted = true;
        }
      }
      // Interpreted blocks are listed too, mostly without data. They hold the place where the
      // writer puts the regenerated block.
      TIEImagingBlock block;
      block.Name = name;
      block.Interpreted = interpreted;
      // A decoded picture keeps its bytes too: they are written back when no
      // DIB can be made of the picture.
      if (!interpreted || name == "OiDIB") block.Data.assign(d, d + size);
      mark.blocks.push_back(std::move(block));
    }
    // Other entries: only their 8 bytes are skipped.
  }
  // No attributes entry follows the last mark, so it is stored here.
  finish();
  UserChanged = false;
}

void TIEImagingAnnot::SaveToStandardBuffer(std::unique_ptr<uint8_t[]>& buffer, int64_t& length) const {
  buffer.reset();
  length = 0;
  // An empty set gives a null buffer and length 0, not a bare header.
  if (Objects.empty()) return;
  std::vector<uint8_t> out;
  Put32(out, 0);
  // The value must not be zero: the reader takes a zero here as the sign of blocks with the longer
  // 16-byte head.
  Put32(out, 1);
  WriteText(out, kEntryDefaultBlock, "OiGroup", "0");
  WriteText(out, kEntryDefaultBlock, "OiIndex", "1");

  for (size_t i = 0; i < Objects.size(); ++i) {
    const TIEImagingObject& o = *Objects[i];
    const uint32_t type = o.MarkType();
    Put32(out, kEntryAttributes);
    Put32(out, static_cast<uint32_t>(IEAnnotAttribSize));
    out.insert(out.end(), o.Attrib, o.Attrib + IEAnnotAttribSize);

    bool wrotePoints = false, wroteText = false, wroteImage = false;
    auto points = [&]() {
      std::vector<uint8_t> d;
      // The count is written twice, and the reader uses the second one. Three points make a block
      // of 8 + 24 = 32 bytes.
      Put32(d, static_cast<uint32_t>(o.Points.size()));
      Put32(d, static_cast<uint32_t>(o.Points.size()));
      for (const TPoint& pt : o.Points) {
        Put32(d, static_cast<uint32_t>(pt.X));
        Put32(d, static_cast<uint32_t>(pt.Y));
      }
      WriteNamedBlock(out, kEntryMarkBlock, "OiAnoDat", d.data(), d.size());
      wrotePoints = true;
    };
    auto text = [&]() {
      std::vector<uint8_t> d;
      Put32(d, 0);
      Put32(d, 1000);
      // 7500 is the scale to which the reader brings font heights, so it is the one that belongs
      // to the height in memory.
      Put32(d, 7500);
      // The length leaves out the terminator that is added after the text.
      Put32(d, static_cast<uint32_t>(o.Text->size()));
      d.insert(d.end(), o.Text->begin(), o.Text->end());
      d.push_back(0);
      WriteNamedBlock(out, kEntryMarkBlock, "OiAnText", d.data(), d.size());
      wroteText = true;
    };
    // The picture, as a packed DIB at 200 x 200 DPI; false when it cannot be made.
    auto image = [&]() {
      std::vector<uint8_t> dib;
      // On failure nothing has been written and wroteImage is still false, so the caller can write
      // the old bytes instead.
      if (!o.Image || !IEAnnotDIBEncoder || !IEAnnotDIBEncoder(*o.Image, 200, 200, dib)) return false;
      WriteNamedBlock(out, kEntryMarkBlock, "OiDIB", dib.data(), dib.size());
      wroteImage = true;
      return true;
    };

    if (type == ieaImageEmbedded &&
        std::none_of(o.Blocks.begin(), o.Blocks.end(),
                     [](const TIEImagingBlock& b) { return !b.Interpreted && b.Name == "OiAnoDat"; })) {
      // An image mark made here: its resolution is the screen's.
      std::vector<uint8_t> d;
      for (uint32_t v : {1u, 1000u, uint32_t(IEScreenDPIX), uint32_t(IEScreenDPIY), uint32_t(IEScreenDPIX),
                         uint32_t(IEScreenDPIY), 0u, 0u})
        Put32(d, v);
      // The eight values take 32 bytes; the rest of the 56 is zero.
      d.resize(56, 0);
      WriteNamedBlock(out, kEntryMarkBlock, "OiAnoDat", d.data(), d.size());
    }
    // Keeps the order in which the blocks were read. Raw ones go out as they are, and interpreted
    // ones are rebuilt from the mark's current fields. A placeholder that no longer fits the
    // mark's type matches no branch and is left out.
    for (const TIEImagingBlock& b : o.Blocks) {
      if (!b.Interpreted) {
        // A raw picture gives way to the mark's own picture when one is set.
        if (type == ieaImageEmbedded && b.Name == "OiDIB" && !wroteImage && image()) continue;
        WriteNamedBlock(out, kEntryMarkBlock, b.Name, b.Data.data(), b.Data.size());
      } else if (b.Name == "OiAnoDat" && IsLine(type) && !wrotePoints) {
        points();
      } else if (b.Name == "OiAnText" && IsText(type) && o.Text && !wroteText) {
        text();
      } else if (b.Name == "OiDIB" && type == ieaImageEmbedded && !wroteImage) {
        if (!image()) WriteNamedBlock(out, kEntryMarkBlock, b.Name, b.Data.data(), b.Data.size());
        // Set in the fallback case too, so that a second picture block is not written.
        wroteImage = true;
      }
    }
    // Covers marks that have no placeholder, such as those created in the program. A line without
    // points still gets a block, with both counts 0.
    if (IsLine(type) && !wrotePoints) points();
    if (IsText(type) && o.Text && !wroteText) text();
    if (type == ieaImageEmbedded && !wroteImage &&
        std::none_of(o.Blocks.begin(), o.Blocks.end(), [](const TIEImagingBlock& b) { return b.Name == "OiDIB"; }))
      image();

    // A mark read with a group or an index keeps it (written above with its
    // other blocks); others get group "0" and their place in the list.
    auto has = [&](const char* name) {
      return std::any_of(o.Blocks.begin(), o.Blocks.end(), [&](const TIEImagingBlock& b) { return b.Name == name; });
    };
    if (!has("OiGroup")) WriteText(out, kEntryMarkBlock, "OiGroup", "0");
    // The index is the position in Objects, counted from 0.
    if (!has("OiIndex")) WriteText(out, kEntryMarkBlock, "OiIndex", std::to_string(i));
  }
  length = static_cast<int64_t>(out.size());
  // The caller owns the new buffer and gets its size through length.
  buffer = std::make_unique<uint8_t[]>(out.size());
  std::memcpy(buffer.get(), out.data(), out.size());
}
