/*
 * Saves the objects of a vector store to a binary stream and builds a new store from such a
 * stream. The writer puts out a header, a table of pictures and then the object records in z-order
 * as one deflated block; the reader takes them in the same order, so WriteRecord and ReadRecord
 * must change together. Damage found while reading unwinds to the catch in Read, which puts the
 * stream back and returns null, so a caller gets a whole store or none. A store that was read is
 * then moved into a live one by Install, or held by TLoadedStore for the I/O component, which can
 * measure it, merge it into a bitmap or install it into a view. The container functions put layers
 * in front of the objects, behind a field that tells where the objects begin.
 */
#include "views/ievectstream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielebytes.h"
#include "core/iestreams.h"
#include "core/iezlib.h"
#include "core/ietextcode.h"
#include "core/zodizevi.h"
#include "io/ielayerszip.h"
#include "io/vizidadio.h"
#include "platform/base/exceptions.h"
#include "platform/base/stream.h"
#include "platform/graphics/fillwork.h"
#include "views/ievectdraw.h"
#include "views/ietextformat.h"

// ---------------------------------------------------------------------------
// Text at the stream's boundary

namespace {

// Little-endian writing into a byte vector, with the stream's strings.
struct TOut : TIELEBytes {
  // Texts kept as UTF-8 (an undo snapshot) rather than in the file's Windows-1252.
  bool Utf8 = false;
  // A text of the objects (UTF-8 in memory) in the stream's encoding.
  std::string Text(const std::string& utf8) const { return Utf8 ? utf8 : IEUtf8ToCp1252(utf8); }
  // A string behind its int32 length (Windows-1252 in a file, UTF-8 in a snapshot).
  void Str(const std::string& bytes) {
    // The length goes out as an int32, so 2147483647 bytes is the most it can state. One byte more
    // would turn negative, and the reader's Count refuses negative lengths.
    if (bytes.size() > 0x7fffffff) throw EWriteError("A vector object's text is too long to be stored");
    I32(static_cast<int32_t>(bytes.size()));
    Raw(bytes.data(), bytes.size());
  }
};

// A damaged stream: unwinds the parse to its one catch.
struct TBad {};

// Little-endian reading from a stream that never passes a limit.
class TIn {
public:
  // The end is an absolute position in s, not a number of bytes from here. Several limits can
  // therefore be laid over one stream, as Read does with the file's size first and the stated end
  // of the objects after it.
  TIn(TStream& s, int64_t end) : s_(s), end_(end) {}
  TStream& Stream() { return s_; }
  // Worked out from the stream's own position each time, so seeks and reads made directly on the
  // stream count too. It goes negative when such a read passed the limit, which ReadRecord tests
  // for after a custom object has loaded.
  int64_t Left() { return end_ - s_.Position(); }
  void Bytes(void* p, int64_t n) {
    // A read that comes back short counts as damage just like one beyond the limit, so callers
    // never go on with a half-filled buffer.
    if (n < 0 || n > Left() || s_.Read(p, n) != n) throw TBad();
  }
  uint8_t U8() {
    uint8_t v;
    Bytes(&v, 1);
    return v;
  }
  int32_t I32() {
    uint8_t b[4];
    Bytes(b, 4);
    // The value is put together byte by byte, which gives the same result on any host byte order.
    // Each byte is widened to uint32 first, because shifting a promoted int by 24 could run into
    // its sign bit.
    return static_cast<int32_t>(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) |
                                (uint32_t(b[3]) << 24));
  }
  // A count or length: not negative, and at least unit bytes each must remain.
  int32_t Count(int64_t unit) {
    const int32_t n = I32();
    // The product is taken in 64 bits so that a large count cannot wrap round and pass. With 100
    // bytes left and a unit of 40, a count of 2 is accepted and 3 is refused.
    if (n < 0 || int64_t{n} * unit > Left()) throw TBad();
    return n;
  }
  double F64() {
    uint8_t b[8];
    Bytes(b, 8);
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= uint64_t(b[i]) << (8 * i);
    double v;
    std::memcpy(&v, &u, 8);
    // Infinities and NaN are refused here, so the radii, angles, margins and curve points read
    // through F64 are finite wherever they are used later.
    if (!std::isfinite(v)) throw TBad();
    return v;
  }
  // A string behind its int32 length, as stored.
  std::string Str() {
    std::string s;
    Grow(s, Count(1));
    // Added up for the pixelBytes result of Read, which leaves texts out of the share it reports
    // for the records.
    text_ += static_cast<int64_t>(s.size());
    return s;
  }
  // Bytes that carry no pixels (texts, names, user data), read so far.
  int64_t TextBytes() const { return text_; }
  void CountText(int64_t n) { text_ += n; }
  // n bytes appended to c as they are read: a length stated in the stream
  // costs no more memory than the data that really follow it.
  template <class C>
  void Grow(C& c, int64_t n) {
    // The container grows by at most 64 KB before the bytes for that piece must arrive. In the
    // records the limit is kIEVMaxRecordBytes rather than the real data, so Count alone would let
    // a short stream state a huge length; here the missing bytes throw after the first piece that
    // cannot be filled.
    constexpr int64_t kPiece = 65536;
    while (n > 0) {
      const int64_t k = std::min(n, kPiece);
      const size_t at = c.size();
      c.resize(at + static_cast<size_t>(k));
      Bytes(c.data() + at, k);
      n -= k;
    }
  }

private:
  TStream& s_;
  int64_t end_;
  int64_t text_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The platform font record

void IEVStoreLogFont(const TIEVLogFont& f, uint8_t* out) {
  // Five int32 fields (20 bytes), eight single bytes and a 32-byte face name make 60 bytes, laid
  // down in the order IEVLoadLogFont picks them up by offset. Adding or moving a field here shifts
  // those offsets.
  TOut o;
  o.I32(f.Height);
  o.I32(0);  // width: the font's own
  o.I32(f.Escapement);
  o.I32(f.Escapement);  // orientation follows the escapement
  o.I32(f.Weight);
  o.U8(f.Italic ? 1 : 0);
  o.U8(f.Underline ? 1 : 0);
  o.U8(f.StrikeOut ? 1 : 0);
  o.U8(0);  // ANSI character set
  o.U8(0);  // default output precision
  o.U8(0);  // default clipping precision
  o.U8(f.Quality);
  o.U8(0);  // default pitch and family
  uint8_t face[32] = {};
  const std::string name = IEUtf8ToCp1252(IEVFaceName(f.FaceName));
  // At most 31 bytes are taken, so the zeroed array keeps a terminating zero. A longer name is cut
  // in the record, which is why a snapshot stores the full name behind it.
  std::memcpy(face, name.data(), std::min<size_t>(name.size(), 31));
  o.Raw(face, 32);
  std::memcpy(out, o.b.data(), kIEVLogFontSize);
}

// Reads the fields by their fixed offsets and keeps those that TIEVLogFont has; the width at 4,
// the orientation at 12 and the character set, precision and pitch bytes are passed over. Height
// and weight are clamped into range rather than refused, so an odd font does not cost the whole
// stream. The caller must supply kIEVLogFontSize readable bytes.
TIEVLogFont IEVLoadLogFont(const uint8_t* in, uint8_t fallbackQuality) {
  auto i32 = [in](size_t at) {
    return static_cast<int32_t>(uint32_t(in[at]) | (uint32_t(in[at + 1]) << 8) | (uint32_t(in[at + 2]) << 16) |
                                (uint32_t(in[at + 3]) << 24));
  };
  TIEVLogFont f;
  // The clamp is symmetric because the height is signed, and the sign must survive it.
  f.Height = std::clamp(i32(0), -kIETextMaxFontHeight, kIETextMaxFontHeight);
  f.Escapement = i32(8);
  f.Weight = std::clamp(i32(16), 0, 1000);
  f.Italic = in[20] != 0;
  f.Underline = in[21] != 0;
  f.StrikeOut = in[22] != 0;
  // Qualities 0 to 6 are taken as stored; a higher value gives way to the caller's fallback, which
  // ReadFont takes from the template's font.
  f.Quality = in[26] <= 6 ? in[26] : fallbackQuality;
  size_t n = 0;
  while (n < 31 && in[28 + n] != 0) ++n;
  f.FaceName = IECp1252ToUtf8(std::string(reinterpret_cast<const char*>(in + 28), n));
  return f;
}

// ---------------------------------------------------------------------------
// The merge of view-less loads

namespace {
// The objects burnt in as the vector view merges them into its image.
void MergeDrawn(TIEVObjectStore& store, TIEBitmap& bitmap) { IEVMergeObjectsIntoBitmap(store, &bitmap, true); }
// One procedure for the whole process, atomic so that it can be replaced while another thread
// merges.
std::atomic<TIEVMergeProc> g_mergeProc{&MergeDrawn};
}  // namespace

// Hands back the former procedure so that the caller can restore it. Null is allowed and turns
// merging off, since TLoadedStore::MergeInto tests for it.
TIEVMergeProc IEVSetMergeProc(TIEVMergeProc proc) { return g_mergeProc.exchange(proc); }

// ---------------------------------------------------------------------------
// Reader and writer, with the store's insides

struct TIEVStreamAccess {
  // ---- Writing ----

  static void WriteFont(TOut& o, const std::optional<TIEVLogFont>& font) {
    // One byte says whether a record follows. ReadFont takes any value but 1 as no font and reads
    // nothing further.
    o.U8(font ? 1 : 0);
    if (!font) return;
    uint8_t rec[kIEVLogFontSize];
    IEVStoreLogFont(*font, rec);
    o.Raw(rec, sizeof rec);
    // The record's face holds what Windows-1252 holds: a snapshot adds the name.
    if (o.Utf8) o.Str(font->FaceName);
  }

  // The registered name of a custom object's class (empty when none matches).
  static std::string CustomClassName(const TIEVCustomObject& obj) {
    // A class is found by making one object under each registered name and comparing dynamic
    // types. The match is exact, so an object of a class derived from a registered one does not
    // pass for its base, and the first matching name wins.
    for (const std::string& name : IECustomObjectClassNames()) {
      std::unique_ptr<TIEVCustomObject> probe = IECreateCustomObject(name);
      if (!probe) continue;
      const TIEVCustomObject& made = *probe;
      if (typeid(made) == typeid(obj)) return name;
    }
    return std::string();
  }

  // Writes one object as the common fields followed by the blocks its kind needs. Fields carry no
  // tags or lengths of their own, so the reader stays in step only if it tests the same kinds in
  // the same order. The custom stream is scratch space the caller lends, so that one buffer serves
  // all records.
  static void WriteRecord(TOut& o, TIEVObjectStore& store, int32_t h, TStream& custom) {
    const TIEVObject& r = *store.fObjects[static_cast<size_t>(h)];
    const uint8_t k = r.Kind;
    // The reader skips this handle: a loaded object gets a new one from the store it is added to.
    o.I32(h);
    o.I32(r.Left);
    o.I32(r.Top);
    o.I32(r.Right);
    o.I32(r.Bottom);
    o.U8(k);
    o.U8(r.AspectLock);
    o.U8(r.BlendOperation);
    o.U8(r.SoftShadow.Enabled ? 1 : 0);
    o.F64(r.SoftShadow.Radius);
    o.I32(r.SoftShadow.OffsetX);
    o.I32(r.SoftShadow.OffsetY);
    o.I32(r.SoftShadow.Intensity);
    const TColor sc = r.SoftShadow.ShadowColor;
    o.U8(static_cast<uint8_t>(sc >> 16));  // blue, green, red
    o.U8(static_cast<uint8_t>(sc >> 8));
    o.U8(static_cast<uint8_t>(sc));
    o.Str(o.Text(r.Name));
    o.I32(r.Tag);
    o.I32(r.PenColor);
    o.U8(r.PenStyle);
    o.I32(r.PenWidth);
    o.I32(r.BrushColor);
    o.U8(r.BrushStyle);
    o.U8(r.Style);
    o.I32(r.Transparency);
    o.U8(r.Highlight);
    o.U8(r.TextQuality);
    // A caller's block (length 0) is not the object's: it is not stored.
    const int32_t ud = r.UserData ? std::max(r.UserDataLength, 0) : 0;
    o.I32(ud);
    if (ud > 0) o.Raw(r.UserData, static_cast<size_t>(ud));
    if (k == iokLabelLine) {
      o.I32(r.LabelBrushColor);
      o.U8(r.LabelBrushStyle);
      o.U8(r.LabelAtEnd);
      o.U8(r.LabelBorder);
    }
    if (k == iokLine || k == iokLabelLine) {
      o.U8(r.StartShape);
      o.U8(r.EndShape);
      o.I32(r.ShapeWidth);
      o.I32(r.ShapeLength);
    }
    if (k == iokArc) {
      o.F64(r.ArcStart);
      o.F64(r.ArcEnd);
    }
    if (k == iokBitmap) {
      o.I32(r.BitmapIndex);
      o.U8(r.BitmapBorder);
      o.Str(o.Text(r.Text));
    }
    if (k == iokText || k == iokLabelLine || k == iokCustom) {
      o.U8(r.TextAlign);
      o.U8(r.TextAutoSize);
      o.Str(o.Text(r.Text));
      WriteFont(o, r.Font);
      o.I32(static_cast<int32_t>(std::min<size_t>(r.CurvePoints.size(), 0x7fffffff)));
      // The character angle is stored only along with points. For a count of 0 the reader expects
      // nothing more and sets the angle to -10 itself.
      if (!r.CurvePoints.empty()) {
        for (const TIEVCurvePoint& p : r.CurvePoints) {
          o.F64(p.X);
          o.F64(p.Y);
        }
        o.I32(r.CurveCharAngle);
      }
    }
    if (k == iokMemo) {
      const std::string text = o.Text(r.Text);
      o.Str(text);
      WriteFont(o, r.Font);
      const bool perChar = !r.MemoCharFormats.empty();
      o.U8(perChar ? 1 : 0);
      // One format a character (a byte of Windows-1252, a code point of UTF-8).
      const size_t chars = o.Utf8 ? IEUtf8ToText(text).size() : text.size();
      // The reader takes the number of formats from the text's length, not from the stream, so
      // exactly one goes out for each character. A list shorter than the text is filled up with
      // format 0.
      if (perChar)
        for (size_t i = 0; i < chars; ++i) o.I32(i < r.MemoCharFormats.size() ? r.MemoCharFormats[i] : 0);
      o.I32(static_cast<int32_t>(r.MemoFormats.Count()));
      for (const TIETextFormat& f : r.MemoFormats.Items()) {
        uint8_t rec[kIETextFormatSize];
        f.Store(rec);
        o.Raw(rec, sizeof rec);
        if (o.Utf8) o.Str(f.FontName);
      }
      o.U8(r.MemoUniformFormat);
      o.U8(r.TextAutoSize);
      o.I32(r.MemoSpacing);
      o.I32(r.MemoBorderColor);
      o.U8(r.MemoBorderStyle);
      o.U8(r.TextAlign);
      o.I32(r.MemoFixedHeight);
      o.U8(r.MemoHasBitmap);
      // The picture's fields follow only when the flag before them is not zero; ReadRecord makes
      // the same test on the byte it read.
      if (r.MemoHasBitmap) {
        o.I32(r.BitmapIndex);
        o.U8(r.BitmapBorder);
      }
      for (double m : r.MemoMargins) o.F64(m);
      o.U8(r.MemoBackStyle);
    }
    o.U8(r.TextEditable);
    if (k == iokRuler) {
      o.U8(r.RulerUnit);
      o.U8(r.RulerType);
      WriteFont(o, r.Font);
    }
    if (k == iokPolyline) {
      o.I32(static_cast<int32_t>(std::min<size_t>(r.Points.size(), 0x7fffffff)));
      for (const TPoint& p : r.Points) {
        o.I32(p.X);
        o.I32(p.Y);
      }
      o.I32(r.PointsLeft);
      o.I32(r.PointsTop);
      o.I32(r.PointsRight);
      o.I32(r.PointsBottom);
      o.U8(r.Closed);
    }
    if (k == iokAngle) {
      for (const TPoint& p : r.AnglePoints) {
        o.I32(p.X);
        o.I32(p.Y);
      }
      WriteFont(o, r.Font);
    }
    if (k == iokCustom) {
      // An object of a class that is not registered could not be read back:
      // it is stored as a custom record without its object.
      const std::string name = r.CustomObject ? CustomClassName(*r.CustomObject) : std::string();
      o.U8(name.empty() ? 0 : 1);
      if (!name.empty()) {
        o.Str(o.Text(name));
        // The object writes its own data.
        custom.SetSize(0);
        // The stream is emptied and rewound for each object, or the data of the one before would
        // go out again with this one.
        custom.SetPosition(0);
        r.CustomObject->SaveToStream(custom);
        const int64_t n = custom.Size();
        std::vector<uint8_t> data(static_cast<size_t>(n));
        custom.SetPosition(0);
        if (n > 0) custom.ReadBuffer(data.data(), n);
        // No length goes in front of the object's data. Its LoadFromStream must therefore read
        // exactly what its SaveToStream wrote, or the next record starts at the wrong byte.
        o.Raw(data.data(), data.size());
      }
    }
  }

  // Writes the whole objects stream at the current position and leaves the stream behind its last
  // byte. The stream must be able to seek, because the length in the header is known only at the
  // end. On an exception the bytes written so far stay in the stream.
  static void Write(TIEVObjectStore& store, TStream& stream, bool utf8) {
    store.CompactBitmaps();
    const int64_t start = stream.Position();
    TOut head;
    head.Raw("IEV", 3);
    head.U8(kIEVStreamVersion);
    head.I32(0);  // total length, filled in at the end
    head.F64(store.MeasureScale);
    if (store.fBitmaps.size() > 0x7fffffff) throw EWriteError("Too many pictures to store");
    head.I32(static_cast<int32_t>(store.fBitmaps.size()));
    stream.WriteBuffer(head.b.data(), static_cast<int64_t>(head.b.size()));
    for (size_t i = 0; i < store.fBitmaps.size(); ++i) {
      const TIEVBitmapEntry& e = store.fBitmaps[i];
      // The template's own reference is not counted.
      int32_t count = e.Bitmap ? e.RefCount : 0;
      // The template is not stored as a record, so its hold on a picture must not count. A picture
      // held by two objects and the template has 3 references and is stored with 2; one held by
      // the template alone is stored with 0 and without its pixels.
      if (store.fTemplate.BitmapIndex == static_cast<int32_t>(i)) --count;
      count = std::max(count, 0);
      TOut c;
      c.I32(count);
      // An entry with count 0 still takes its place in the table, because records name their
      // pictures by index and later entries would otherwise move.
      stream.WriteBuffer(c.b.data(), 4);
      if (count > 0) {
        std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(e.Bitmap.get());
        io->SaveToStreamPNG(stream);
        if (io->Aborting()) throw EWriteError("A vector object's picture could not be written");
      }
    }
    // The records, in z-order, through zlib.
    TOut recs;
    recs.Utf8 = utf8;
    std::vector<int32_t> written;
    // Empty entries are sorted out before the count is written, so that the count matches the
    // records behind it.
    for (int32_t h : store.fZOrder)
      if (store.fObjects[static_cast<size_t>(h)]->Kind != iokNone) written.push_back(h);
    recs.I32(static_cast<int32_t>(written.size()));
    TMemoryStream custom;
    for (int32_t h : written) WriteRecord(recs, store, h, custom);
    // The records are gathered in memory and deflated as one block that runs to the end of the
    // stream, which is how Read finds its length without a field for it.
    IELayersDeflate(recs.b.data(), static_cast<int64_t>(recs.b.size()), stream);
    const int64_t end = stream.Position();
    if (end - start > 0xffffffffll) throw EWriteError("The vector objects are too large to be stored");
    TOut total;
    // The length is unsigned in the file and only passes through an int32: 3000000000 goes out as
    // the bits of -1294967296, and Read's cast to uint32 gives the first number back.
    total.I32(static_cast<int32_t>(static_cast<uint32_t>(end - start)));
    // The length field lies 4 bytes in, behind the three signature letters and the version byte.
    // Afterwards the position returns to the end, so the caller can write on.
    stream.Seek(start + 4, soBeginning);
    stream.WriteBuffer(total.b.data(), 4);
    stream.Seek(end, soBeginning);
  }

  // ---- Reading ----

  // Where a PNG at the position ends: its chunks are walked to IEND.
  static int64_t PngEnd(TIn& in) {
    TStream& s = in.Stream();
    const int64_t start = s.Position();
    static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t sig[8];
    in.Bytes(sig, 8);
    if (std::memcmp(sig, kSig, 8) != 0) throw TBad();
    for (;;) {
      uint8_t h[8];
      in.Bytes(h, 8);
      // Chunk lengths in PNG are big-endian, unlike the other numbers of this stream.
      const int64_t len = (int64_t{h[0]} << 24) | (int64_t{h[1]} << 16) | (int64_t{h[2]} << 8) | h[3];
      if (len > 0x7fffffff || len + 4 > in.Left()) throw TBad();
      // The length covers the chunk's data alone, and a 4-byte checksum follows it. A 13-byte IHDR
      // is passed by skipping 17 bytes, and IEND with length 0 by skipping 4, which leaves the
      // position at the file's end.
      s.Seek(len + 4, soCurrent);
      if (std::memcmp(h + 4, "IEND", 4) == 0) break;
    }
    const int64_t end = s.Position();
    s.SetPosition(start);
    return end;
  }

  // Where a BMP file at the position ends: its header, then its rows (or the
  // stored size of run-length data) from the pixel offset.
  static int64_t BmpEnd(TIn& in) {
    TStream& s = in.Stream();
    const int64_t start = s.Position();
    // The 14 bytes of the file header and the first 16 of the info header, enough for the sizes
    // and bit count of either header form.
    uint8_t h[30];
    in.Bytes(h, 30);
    auto u16 = [&h](int at) { return uint32_t(h[at]) | (uint32_t(h[at + 1]) << 8); };
    auto u32 = [u16](int at) { return u16(at) | (u16(at + 2) << 16); };
    if (h[0] != 'B' || h[1] != 'M') throw TBad();
    const int64_t offBits = u32(10);
    const uint32_t infoSize = u32(14);
    int64_t width, height, bits;
    uint32_t compression = 0, sizeImage = 0;
    // The old 12-byte header has unsigned 16-bit sizes; the later ones have signed 32-bit sizes,
    // with compression and data size following the 30 bytes already read.
    if (infoSize == 12) {
      width = u16(18);
      height = u16(20);
      bits = u16(24);
    } else if (infoSize >= 40) {
      uint8_t more[16];
      in.Bytes(more, 16);
      width = static_cast<int32_t>(u32(18));
      height = static_cast<int32_t>(u32(22));
      bits = u16(28);
      compression = uint32_t(more[0]) | (uint32_t(more[1]) << 8) | (uint32_t(more[2]) << 16) | (uint32_t(more[3]) << 24);
      sizeImage = uint32_t(more[4]) | (uint32_t(more[5]) << 8) | (uint32_t(more[6]) << 16) | (uint32_t(more[7]) << 24);
    } else {
      throw TBad();
    }
    // A negative height marks rows stored from the top down. The sign does not matter for the
    // size, and in 64 bits even the lowest int32 can be negated.
    height = height < 0 ? -height : height;
    if (width < 1 || height < 1 || !IEPixelCountAllowed(width, height)) throw TBad();
    int64_t data;
    if (compression == 0 || compression == 3) {
      if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) throw TBad();
      // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4
      // gives 16 bytes for 15 bytes of pixels.
      data = (width * bits + 31) / 32 * 4 * height;
    } else if (compression == 1 || compression == 2) {
      // The length of run-length data does not follow from the picture's size, so the header's
      // figure has to be taken.
      data = sizeImage;
    } else {
      throw TBad();
    }
    const int64_t end = start + offBits + data;
    s.SetPosition(start);
    // Pixels cannot begin before byte 26, the 14-byte file header plus the smallest info header of
    // 12.
    if (offBits < 26 || end > s.Position() + in.Left()) throw TBad();
    return end;
  }

  // One picture of the table into bitmap, stopping at its end.
  static void ReadPicture(TIn& in, uint8_t version, TIEBitmap& bitmap) {
    TStream& s = in.Stream();
    const bool png = version > '2';
    const int64_t start = s.Position();
    const int64_t end = png ? PngEnd(in) : BmpEnd(in);
    TMemoryStream file;
    file.SetSize(end - start);
    in.Bytes(file.Memory(), end - start);
    file.SetPosition(0);
    std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(&bitmap);
    if (png)
      io->LoadFromStreamPNG(file);
    else
      io->LoadFromStreamBMP(file);
    if (io->Aborting() || bitmap.IsEmpty()) throw TBad();
    // Only versions '7' to '<' carry a separate alpha plane behind the picture; it must be
    // consumed there, or the next table entry would be read from the middle of it.
    if (version >= '7' && version <= '<') {
      // The alpha plane: rows of the width rounded up to 4 bytes, last row first.
      const int32_t length = in.Count(1);
      std::vector<uint8_t> packed(static_cast<size_t>(length));
      in.Bytes(packed.data(), length);
      const int32_t w = bitmap.Width(), ht = bitmap.Height();
      const int64_t rowLen = (int64_t{w} + 3) / 4 * 4;
      const int64_t want = rowLen * ht;
      // One byte more than needed is asked for, so that a plane that is too long shows up as a
      // wrong size instead of being cut to fit. For a width of 5 and 10 rows, rowLen is 8 and 80
      // bytes are wanted.
      const std::vector<uint8_t> plane = IELayersInflate(packed.data(), length, want + 1);
      if (static_cast<int64_t>(plane.size()) != want) throw TBad();
      TIEBitmap* alpha = bitmap.GetAlphaChannel();
      if (!alpha) throw TBad();
      for (int32_t y = 0; y < ht; ++y)
        std::memcpy(alpha->GetScanline(ht - 1 - y), plane.data() + rowLen * y, static_cast<size_t>(w));
      alpha->Full = false;
    }
  }

  // What the record reader carries through its recursion: the limited input, the version, the
  // store being filled and the template that supplies values for fields out of range. The record
  // counter is shared by all nesting levels, so groups cannot get round the limit.
  struct TReadState {
    TIn* in;
    uint8_t v;
    TIEVObjectStore* store;
    const TIEVObject* templ;
    bool utf8 = false;  // texts as UTF-8 (an undo snapshot)
    int64_t records = 0;
    // A text of the stream in memory's UTF-8.
    std::string Text(const std::string& raw) const { return utf8 ? raw : IECp1252ToUtf8(raw); }
  };

  static std::optional<TIEVLogFont> ReadFont(TReadState& st) {
    if (st.in->U8() != 1) return std::nullopt;
    uint8_t rec[kIEVLogFontSize];
    st.in->Bytes(rec, sizeof rec);
    const uint8_t q = st.templ->Font ? st.templ->Font->Quality : 0;
    TIEVLogFont font = IEVLoadLogFont(rec, q);
    // The name behind the record replaces its face, which was cut to 31 bytes and to the
    // characters Windows-1252 has.
    if (st.utf8) font.FaceName = st.in->Str();
    return font;
  }

  // A byte of an enumeration: the template's value when out of range.
  static uint8_t Enum(TIn& in, uint8_t max, uint8_t fallback) {
    // The byte is consumed even when its value is refused, so the following fields stay in place.
    const uint8_t b = in.U8();
    return b <= max ? b : fallback;
  }

  // Reads one record into a local object, adds that to the store, and then attaches what needs the
  // stored object: caption, user data and custom object. A version test guards each field that
  // came later than the first version. Versions compare as character codes, so after '9' come ':'
  // to '@' and then 'A'.
  static void ReadRecord(TReadState& st, int32_t depth) {
    TIn& in = *st.in;
    const uint8_t v = st.v;
    const TIEVObject& t = *st.templ;
    // Group records count as well, though they add no object.
    if (++st.records > kIEVMaxRecords) throw TBad();
    TIEVObject r;
    // What older streams lack.
    r.SoftShadow = TIEVSoftShadow{false, 3.0, 2, 2, 100, clBlack};
    r.Transparency = 255;
    r.LabelBorder = 0;
    r.AnglePoints[0] = r.AnglePoints[1] = r.AnglePoints[2] = TPoint{0, 0};
    // Read only to move past it; other objects of the new store may already have that number.
    if (v > ';') in.I32();  // the handle it had
    r.Left = in.I32();
    r.Top = in.I32();
    r.Right = in.I32();
    r.Bottom = in.I32();
    const uint8_t kind = in.U8();
    if (kind > iokCustom) throw TBad();
    r.Kind = static_cast<TIEVObjectKind>(kind);
    if (v > 'L') r.AspectLock = in.U8();
    if (v > 'Q') r.BlendOperation = Enum(in, 42, t.BlendOperation);
    if (v > '<') {
      r.SoftShadow.Enabled = in.U8() != 0;
      r.SoftShadow.Radius = in.F64();
      r.SoftShadow.OffsetX = in.I32();
      r.SoftShadow.OffsetY = in.I32();
    }
    if (v > 'N') {
      r.SoftShadow.Intensity = in.I32();
      uint8_t bgr[3];
      in.Bytes(bgr, 3);
      r.SoftShadow.ShadowColor = RGB(bgr[2], bgr[1], bgr[0]);
    }
    r.Name = st.Text(in.Str());
    r.Tag = in.I32();
    r.PenColor = in.I32();
    r.PenStyle = Enum(in, psInsideFrame, t.PenStyle);
    r.PenWidth = in.I32();
    r.BrushColor = in.I32();
    r.BrushStyle = Enum(in, bsDiagCross, t.BrushStyle);
    r.Style = in.U8();
    if (v > '<') r.Transparency = in.I32();
    if (v > '?') r.Highlight = in.U8();
    if (v > 'P') r.TextQuality = Enum(in, 6, t.TextQuality);
    // Held aside until the object is in the store, which then owns its own copy of the block.
    std::vector<uint8_t> userData;
    if (v > 'H') {
      in.Grow(userData, in.Count(1));
      in.CountText(static_cast<int64_t>(userData.size()));
    }
    int32_t nested = 0;
    // A record of this kind is a group, with the number of its members here and the members behind
    // its remaining fields. 40 bytes is the least a record takes in the first version: 16 for the
    // box, 1 for the kind, 4 for an empty name and 19 for tag, pen, brush and style.
    if (kind == iokNone) nested = in.Count(40);
    if (kind == iokLabelLine) {
      r.LabelBrushColor = in.I32();
      r.LabelBrushStyle = Enum(in, bsDiagCross, t.LabelBrushStyle);
      r.LabelAtEnd = in.U8();
      if (v > 'O') r.LabelBorder = Enum(in, 3, t.LabelBorder);
    }
    if (kind == iokLine || kind == iokLabelLine) {
      r.StartShape = Enum(in, 2, t.StartShape);
      r.EndShape = Enum(in, 2, t.EndShape);
      r.ShapeWidth = in.I32();
      r.ShapeLength = in.I32();
    }
    if (kind == iokArc) {
      r.ArcStart = in.F64();
      r.ArcEnd = in.F64();
    }
    std::string text;  // as stored
    if (kind == iokBitmap) {
      r.BitmapIndex = in.I32();
      if (v > 'A') r.BitmapBorder = in.U8();
      if (v > 'E') text = in.Str();
    }
    std::vector<int32_t> charFormats;
    if (kind == iokText || kind == iokLabelLine || kind == iokCustom) {
      if (v > '3') r.TextAlign = Enum(in, 3, t.TextAlign);
      if (v > '8') r.TextAutoSize = in.U8();
      text = in.Str();
      r.Font = ReadFont(st);
      if (v > '>') {
        // Read without Count because a count of zero or below is valid here and means that no
        // curve follows.
        const int32_t n = in.I32();
        if (n > 0) {
          // Each point takes 16 bytes and the angle behind them 4, so 10 points need 164 bytes to
          // remain.
          if (int64_t{n} * 16 + 4 > in.Left()) throw TBad();
          for (int32_t i = 0; i < n; ++i) {
            TIEVCurvePoint p;
            p.X = in.F64();
            p.Y = in.F64();
            r.CurvePoints.push_back(p);
          }
          r.CurveCharAngle = in.I32();
        } else {
          r.CurveCharAngle = -10;
        }
      }
    }
    if (kind == iokMemo) {
      text = in.Str();
      r.Font = ReadFont(st);
      // Up to version 'B' there is no flag, and formats for each character are always present.
      const bool perChar = v > 'B' ? in.U8() == 1 : true;
      if (perChar) {
        // Must count characters the way WriteRecord does, code points in a snapshot and bytes
        // otherwise, or everything behind the formats is misread.
        const size_t chars = st.utf8 ? IEUtf8ToText(text).size() : text.size();
        if (int64_t(chars) * 4 > in.Left()) throw TBad();
        charFormats.resize(chars);
        for (int32_t& f : charFormats) f = in.I32();
      }
      const int32_t nf = in.Count(static_cast<int64_t>(kIETextFormatSize));
      for (int32_t i = 0; i < nf; ++i) {
        uint8_t rec[kIETextFormatSize];
        in.Bytes(rec, sizeof rec);
        TIETextFormat format = TIETextFormat::Load(rec);
        if (st.utf8) format.FontName = in.Str();
        r.MemoFormats.Append(format);
      }
      // Indices that point outside the format list fall back to the first format. This has to wait
      // until the list's length is known, as the indices come before it in the stream.
      for (int32_t& f : charFormats)
        if (f < 0 || f >= nf) f = 0;
      r.MemoUniformFormat = in.U8();
      r.TextAutoSize = in.U8();
      r.MemoSpacing = in.I32();
      r.MemoBorderColor = in.I32();
      r.MemoBorderStyle = Enum(in, psInsideFrame, t.MemoBorderStyle);
      r.TextAlign = Enum(in, 3, t.TextAlign);
      r.MemoFixedHeight = in.I32();
      if (v > 'H') r.MemoHasBitmap = in.U8();
      if (r.MemoHasBitmap) {
        r.BitmapIndex = in.I32();
        if (v > 'A') r.BitmapBorder = in.U8();
      }
      if (v > 'G')
        for (double& m : r.MemoMargins) m = in.F64();
      if (v > 'K') r.MemoBackStyle = Enum(in, bsDiagCross, t.MemoBackStyle);
    }
    // Objects from streams without this field count as editable.
    r.TextEditable = v > 'I' ? in.U8() : 1;
    if (kind == iokRuler) {
      if (v > '4') {
        r.RulerUnit = Enum(in, ieuMILES, t.RulerUnit);
        r.RulerType = Enum(in, 3, t.RulerType);
      }
      // 0x40 is '@', so the ruler's font is present from version 'A' on.
      if (v > 0x40) r.Font = ReadFont(st);
    }
    if (kind == iokPolyline && v > '7') {
      const int32_t n = in.Count(8);
      for (int32_t i = 0; i < n; ++i) {
        TPoint p;
        p.X = in.I32();
        p.Y = in.I32();
        r.Points.push_back(p);
      }
      r.PointsLeft = in.I32();
      r.PointsTop = in.I32();
      r.PointsRight = in.I32();
      r.PointsBottom = in.I32();
      if (v > ':') r.Closed = in.U8();
    }
    if (kind == iokAngle) {
      if (v > '9')
        for (TPoint& p : r.AnglePoints) {
          p.X = in.I32();
          p.Y = in.I32();
        }
      if (v > 'J') r.Font = ReadFont(st);
    }
    std::unique_ptr<TIEVCustomObject> custom;
    // The order of the tests matters: the presence byte may be read only for a custom object of a
    // version that has it. The object's own data comes next in the stream but is loaded further
    // down, once the object has its record, so nothing may be read in between.
    if (kind == iokCustom && v > 'M' && in.U8() != 0) {
      // A class that is not registered has data of unknown length: the
      // stream cannot be read on.
      custom = IECreateCustomObject(st.Text(in.Str()));
      if (!custom) throw TBad();
    }
    // Texts in memory: UTF-8 with line feeds only (a carriage return goes,
    // with its character format).
    std::vector<int32_t> keptFormats;
    // Text and formats are filtered in one pass to keep them paired. "a", CR, LF, "b" with formats
    // 1, 2, 3, 4 becomes "a", LF, "b" with 1, 3, 4. The snapshot's text is split into code points
    // first, since its formats count those and not bytes.
    if (st.utf8) {
      const std::u32string chars = IEUtf8ToText(text);
      std::u32string kept;
      for (size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] == U'\r') continue;
        kept += chars[i];
        if (i < charFormats.size()) keptFormats.push_back(charFormats[i]);
      }
      r.Text = IETextToUtf8(kept);
    } else {
      std::string kept;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        kept += text[i];
        // Here the formats are either absent or as many as the text has bytes, so an index into
        // the text fits both.
        if (!charFormats.empty()) keptFormats.push_back(charFormats[i]);
      }
      r.Text = IECp1252ToUtf8(kept);
    }
    r.MemoCharFormats = std::move(keptFormats);
    // A font the drawing needs but the stream does not give.
    const bool needsFont = kind == iokText || kind == iokLabelLine || kind == iokCustom || kind == iokMemo ||
                           kind == iokRuler || kind == iokAngle;
    if (needsFont && !r.Font) {
      r.Font = t.Font ? *t.Font : TIEVLogFont{};
      // Rulers and angles keep the template's other font attributes but get a size and face of
      // their own.
      if (kind == iokRuler || kind == iokAngle) {
        r.Font->Height = kind == iokRuler ? 12 : 10;
        r.Font->FaceName = "Arial";
      }
    }

    if (kind == iokNone) {
      // Limits the recursion, so that deeply nested groups cannot exhaust the call stack.
      if (depth >= kIEVMaxGroupDepth) throw TBad();
      // Members are added to the store directly and the group itself is dropped, so a loaded store
      // holds a flat list in stream order.
      for (int32_t i = 0; i < nested; ++i) ReadRecord(st, depth + 1);
      return;
    }
    TIEVObjectStore& store = *st.store;
    const int32_t h = store.AddObjectFrom(store, r);
    TIEVObject& o = *store.fObjects[static_cast<size_t>(h)];
    // Adding copies no picture caption: the stream gives it.
    if (kind == iokBitmap) o.Text = r.Text;
    if (!userData.empty()) {
      // The object owns this block through fOwnedUserData while UserData only points into it. The
      // length is set above 0, which marks the data as the object's own, so WriteRecord will store
      // it again.
      o.fOwnedUserData = std::make_unique<uint8_t[]>(userData.size());
      std::memcpy(o.fOwnedUserData.get(), userData.data(), userData.size());
      o.UserData = o.fOwnedUserData.get();
      o.UserDataLength = static_cast<int32_t>(userData.size());
    }
    if (custom) {
      // Store, record and handle are linked before any method of the object is called, so that it
      // can reach them in HandleAssigned and while it loads.
      custom->fStore = &store;
      custom->fRecord = &o;
      custom->fHandle = h;
      o.CustomObject = std::move(custom);
      o.CustomObject->HandleAssigned();
      // The object reads from the bare stream, where TIn's limit does not apply; the check behind
      // it catches an overrun afterwards.
      o.CustomObject->LoadFromStream(in.Stream());
      // A custom object may not read past the records.
      if (in.Left() < 0) throw TBad();
      o.CustomObject->InitAfterLoad();
    }
  }

  // Returns a new store that the caller owns, with the stream placed behind the objects, or null
  // with the stream back where it started. No exception leaves it. templSource only supplies
  // replacement values and is not filled. pixelBytes may be null and is written only once
  // everything has been read.
  static std::unique_ptr<TIEVObjectStore> Read(TStream& stream, TIEVObjectStore& templSource, bool utf8,
                                               int64_t* pixelBytes) {
    int64_t start = 0;
    try {
      start = stream.Position();
    } catch (...) {
      return nullptr;
    }
    try {
      const int64_t size = stream.Size();
      TIn head(stream, size);
      char sig[3];
      head.Bytes(sig, 3);
      const uint8_t v = head.U8();
      if (std::memcmp(sig, "IEV", 3) != 0 || v < '1' || v > kIEVStreamVersion) {
        IELoadNoteRefusal("it does not start with the signature of an objects stream of a version that is read");
        throw TBad();
      }
      const int64_t total = static_cast<uint32_t>(head.I32());
      const int64_t end = start + total;
      // The stated length counts from the signature. 16 bytes is the least a stream can have:
      // signature, version and length take 8, and the first version adds a 4-byte scale and a
      // 4-byte picture count.
      if (total < 16 || end > size) {
        IELoadNoteRefusal("its objects stream says it has " + std::to_string(total) + " bytes, and the file has " +
                          std::to_string(size - start) + " from its start");
        throw TBad();
      }
      TIn in(stream, end);
      auto store = std::make_unique<TIEVObjectStore>(TFont());
      // The new table holds only what the stream brings.
      store->fBitmaps.clear();
      store->fTemplate.BitmapIndex = -1;
      // The first version stores the scale as an int32, later ones as a double.
      store->MeasureScale = v == '1' ? static_cast<double>(in.I32()) : in.F64();
      const int32_t n = in.Count(4);
      for (int32_t i = 0; i < n; ++i) {
        // Counts are rebuilt as records take the pictures.
        store->fBitmaps.emplace_back();
        // Only whether the count is above zero matters here; it tells that a picture follows.
        if (in.I32() > 0) {
          auto picture = std::make_unique<TIEBitmap>();
          ReadPicture(in, v, *picture);
          store->fBitmaps.back().Bitmap = std::move(picture);
        }
      }
      // The records, inflated as they are read: counts and lengths are
      // checked against the most the records may hold, and what they state
      // is allocated only as its bytes arrive, so a few bytes claiming much
      // cost little; nothing but the records' own contents is kept.
      const int64_t packedLen = in.Left();
      std::vector<uint8_t> packed(static_cast<size_t>(packedLen));
      in.Bytes(packed.data(), packedLen);
      TIEMemStream packedStream(packed.data(), packedLen);
      TZDecompressionStream records(packedStream);
      // This limit is in inflated bytes, since the decompressing stream reports its position in
      // those. Running out of packed data earlier shows up as a short read.
      TIn rin(records, kIEVMaxRecordBytes);
      TReadState st{&rin, v, store.get(), templSource.GetObj(IEV_TEMPLATE), utf8};
      const int32_t count = rin.Count(40);
      for (int32_t i = 0; i < count; ++i) ReadRecord(st, 0);
      // Bytes behind the last record are damage (or the padding of a bomb).
      uint8_t extra = 0;
      if (records.Read(&extra, 1) != 0) throw TBad();
      // For a stream of 1000 bytes with 300 of them packed records, inflated to 900 of which 700
      // are text, the result is 700 + 200 = 900. Had the texts been only 500, the 400 left over
      // would be cut to 300, giving 1000.
      if (pixelBytes) {
        // The header and pictures as stored; the records but their texts,
        // and no more than they were deflated into.
        const int64_t inflated = kIEVMaxRecordBytes - rin.Left();
        *pixelBytes = (end - start - packedLen) + std::clamp<int64_t>(inflated - rin.TextBytes(), 0, packedLen);
      }
      // Pictures no record took are dropped.
      for (TIEVBitmapEntry& e : store->fBitmaps)
        if (e.RefCount <= 0) {
          // The entry itself stays, empty, so that the picture indices of the objects remain
          // right.
          e.Bitmap.reset();
          e.RefCount = 0;
        }
      stream.SetPosition(end);
      return store;
    } catch (...) {
      try {
        // Going back can fail too, on a stream that is itself broken; that is swallowed so that
        // the caller still gets null.
        stream.SetPosition(start);
      } catch (...) {
      }
      return nullptr;
    }
  }

  // Moves the loaded objects, order and pictures into the target and leaves the loaded store
  // empty. The target's old objects are freed, while its template stays along with the template's
  // picture. Listeners are told only at the end, when the tables fit together again.
  static void Install(TIEVObjectStore& target, TIEVObjectStore& loaded) {
    if (&target == &loaded) return;
    // The template's picture outlives the old table as a copy.
    std::unique_ptr<TIEBitmap> templatePicture;
    if (const TIEVBitmapEntry* e = target.BitmapEntry(target.fTemplate.BitmapIndex); e && e->Bitmap) {
      templatePicture = std::make_unique<TIEBitmap>();
      templatePicture->Assign(e->Bitmap.get());
    }
    // Remembered because the selection is emptied without notice here; SelectionChanged follows
    // once the new objects are in place.
    const bool hadSelection = !target.fSelection.empty();
    target.fSelection.clear();
    for (auto& o : target.fObjects)
      if (o) target.FreeObjectData(*o);
    target.fObjects = std::move(loaded.fObjects);
    target.fZOrder = std::move(loaded.fZOrder);
    target.fBitmaps = std::move(loaded.fBitmaps);
    loaded.fObjects.clear();
    loaded.fZOrder.clear();
    loaded.fBitmaps.clear();
    loaded.fSelection.clear();
    loaded.fTemplate.BitmapIndex = -1;
    // Custom objects point back to their store. They must be turned to the target before the
    // loaded store goes away, or they would hold a dangling pointer. Their record pointers stay
    // valid, as the records themselves do not move.
    for (auto& o : target.fObjects)
      if (o && o->CustomObject) o->CustomObject->fStore = &target;
    target.fTemplate.BitmapIndex = -1;
    if (templatePicture) {
      const bool share = target.fShareBitmaps;
      // The picture is taken into the new table with sharing on, whatever the target's setting,
      // which is put back right after.
      target.fShareBitmaps = true;
      target.fTemplate.BitmapIndex = target.AcquireBitmap(templatePicture.get());
      target.fShareBitmaps = share;
    }
    target.MeasureScale = loaded.MeasureScale;
    if (hadSelection) target.SelectionChanged();
    target.Changed();
    if (target.OnRepaint) target.OnRepaint();
  }
};

// The stream holds no mark of its text encoding, so whoever reads it must pass the same utf8Texts
// value that was given here.
void IEVWriteObjectsStream(TIEVObjectStore& store, TStream& stream, bool utf8Texts) {
  TIEVStreamAccess::Write(store, stream, utf8Texts);
}

std::unique_ptr<TIEVObjectStore> IEVReadObjectsStream(TStream& stream, TIEVObjectStore& templ, bool utf8Texts,
                                                     int64_t* pixelBytes) {
  return TIEVStreamAccess::Read(stream, templ, utf8Texts, pixelBytes);
}

void IEVInstallObjects(TIEVObjectStore& target, TIEVObjectStore& loaded) { TIEVStreamAccess::Install(target, loaded); }

// ---------------------------------------------------------------------------
// The container

void IEVWriteContainer(TStream& stream, const std::function<bool(TStream&)>& writeLayers, TIEVObjectStore& store,
                       bool utf8Texts) {
  // Lays out a 4-byte position, the layers and then the objects. The position is not known until
  // the layers are written, so zeros hold its place. A false result from writeLayers ends the work
  // with an exception and leaves the zeros there.
  const int64_t start = stream.Position();
  const uint8_t zero[4] = {0, 0, 0, 0};
  stream.WriteBuffer(zero, 4);
  if (!writeLayers(stream)) throw EWriteError("The layers could not be written");
  // This is the absolute position in the stream, not an offset from the container. For a container
  // at 100 with 500 bytes of layers the field holds 604, and the layers start at 104.
  const int64_t iev = stream.Position();
  if (iev > 0xffffffffll) throw EWriteError("The layers are too large to be stored with objects");
  TOut at;
  at.I32(static_cast<int32_t>(static_cast<uint32_t>(iev)));
  // The position goes into the container's own first field, wherever the
  // container starts.
  stream.Seek(start, soBeginning);
  stream.WriteBuffer(at.b.data(), 4);
  stream.Seek(iev, soBeginning);
  IEVWriteObjectsStream(store, stream, utf8Texts);
}

// Tells whether a container head stands at the current position, and where its two parts begin.
// The stream is not put back: after a full read it stands at the layers, whatever the result. The
// two positions may be used only when the result is true.
bool IEVReadContainerHead(TStream& stream, int64_t& ievPosition, int64_t& layersPosition) {
  try {
    const int64_t start = stream.Position();
    uint8_t b[4];
    if (stream.Read(b, 4) != 4) return false;
    ievPosition = int64_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
    layersPosition = start + 4;
    // At least a layers header lies between the two.
    return ievPosition >= layersPosition + 25 && ievPosition < stream.Size();
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// The objects' services of the I/O component

namespace {

// Owns a store read from a file and offers it to the I/O component, which can weigh its cost by
// PixelBytes and DrawWork before it merges or installs it.
class TLoadedStore : public TIELoadedObjects {
public:
  TLoadedStore(std::unique_ptr<TIEVObjectStore> store, int64_t pixelBytes)
      : store_(std::move(store)), pixelBytes_(pixelBytes) {}
  TRect Extent() override { return store_->GetObjectsExtent(); }
  int64_t PixelBytes() override { return pixelBytes_; }
  // Estimates the cost of drawing as a number of pixels touched, without drawing anything. Handles
  // without an object add nothing.
  int64_t DrawWork() override {
    // Each object's box, within the extent; and a polyline's scan
    // conversion (platform/graphics/fillwork.h): its fill when closed, and
    // a wide pen's outline, filled as two edges along each of its own.
    const TRect e = store_->GetObjectsExtent();
    int64_t work = 0;
    for (int32_t i = 0; i < store_->ObjectCount(); ++i) {
      const TIEVObject* o = store_->GetObj(store_->GetObjFromIndex(i));
      if (!o) continue;
      // The corners may be stored in either order, so they are sorted before clipping. Both edges
      // belong to the box: from 10 to 19 is 10 columns, hence the + 1 in the area.
      const int64_t l = std::clamp<int64_t>(std::min(o->Left, o->Right), 0, e.Right);
      const int64_t r = std::clamp<int64_t>(std::max(o->Left, o->Right), 0, e.Right);
      const int64_t t = std::clamp<int64_t>(std::min(o->Top, o->Bottom), 0, e.Bottom);
      const int64_t b = std::clamp<int64_t>(std::max(o->Top, o->Bottom), 0, e.Bottom);
      // The running sum is capped at 2 to the 61st. One box adds at most 2 to the 62nd, so the sum
      // still fits into an int64 before it is capped.
      work = std::min(work + (r - l + 1) * (b - t + 1), int64_t{1} << 61);
      if (o->Kind == iokPolyline && o->Points.size() > 1) {
        // An open line with a thin pen gives 0 passes, a closed one 1, an open one with a wide pen
        // 2, and a closed one with a wide pen 3.
        const int sides = (o->Closed ? 1 : 0) + (o->PenWidth > 1 ? 2 : 0);
        const int64_t ph = int64_t{o->PointsBottom} - o->PointsTop;
        // Maps the points' own range to the object's box. With points from 0 to 100 and a box from
        // 50 to 250 the factor is 2, and a point at 30 lands at 110. A range of no height uses 1.0
        // instead of dividing by zero.
        const double sy = ph != 0 ? static_cast<double>(int64_t{o->Bottom} - o->Top) / static_cast<double>(ph) : 1.0;
        std::vector<double> xy;
        xy.reserve(o->Points.size() * 2);
        for (const TPoint& p : o->Points) {
          xy.push_back(p.X);
          xy.push_back((p.Y - o->PointsTop) * sy + o->Top);
        }
        TIEFillWork fill(int64_t{e.Bottom} + 1);
        for (int k = 0; k < sides; ++k) fill.AddPolygon(xy.data(), o->Points.size());
        work = std::min(work + fill.Work(), int64_t{1} << 61);
      }
    }
    return work;
  }
  void MergeInto(TIEBitmap& bitmap) override {
    // The procedure is loaded once into a local, so a replacement by another thread cannot slip in
    // between the test and the call.
    if (TIEVMergeProc merge = g_mergeProc.load()) merge(*store_, bitmap);
  }
  bool InstallInto(TIEAbstractView& view) override;

private:
  std::unique_ptr<TIEVObjectStore> store_;
  int64_t pixelBytes_;
};

}  // namespace

bool TLoadedStore::InstallInto(TIEAbstractView& view) { return IEVInstallIntoView(view, *store_); }

// Registers the loader through which the I/O component reads objects without a view. It reads
// texts as Windows-1252, as files hold them. The template is a plain default store that is needed
// only during the read, so it may end with the call.
void IEVectStreamInit() {
  IESetObjectsLoader([](TStream& stream) -> std::unique_ptr<TIELoadedObjects> {
    TIEVObjectStore templ;
    int64_t pixelBytes = -1;
    std::unique_ptr<TIEVObjectStore> store = IEVReadObjectsStream(stream, templ, false, &pixelBytes);
    if (!store) return nullptr;
    return std::make_unique<TLoadedStore>(std::move(store), pixelBytes);
  });
}

// Takes the loader out again; the counterpart of IEVectStreamInit.
void IEVectStreamFree() { IESetObjectsLoader(nullptr); }
