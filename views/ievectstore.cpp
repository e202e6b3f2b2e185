/*
 * Keeps vector objects in numbered slots, along with their z-order, the selection and a table of
 * reference-counted pictures. A handle is a slot number. The accessors turn it into a record
 * through Rec, change the record and then call the hooks. New objects are copies made by
 * AddObjectFrom, either of the template record or of an object in another store. A record holds
 * only an index into the picture table, so each index it takes must be released once, which
 * FreeObjectData does. Font conversion, the registry of custom object classes, the stock icons and
 * the picture hashes serve the store.
 */
#include "views/ievectstore.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "core/zodizevi.h"
#include "processing/ieprocunit.h"

// ---------------------------------------------------------------------------
// Fonts

std::string IEVFaceName(const std::string& name) {
  // Counts characters, not bytes: a lead byte starts one, continuation bytes
  // (10xxxxxx) belong to it.
  size_t chars = 0;
  // The cut falls just before the lead byte of the 32nd character, so no character is split. A
  // name of 40 ASCII letters keeps 31 bytes, while one of 31 two-byte letters keeps all 62.
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<uint8_t>(name[i]) & 0xC0) == 0x80) continue;
    if (chars == 31) return name.substr(0, i);
    ++chars;
  }
  return name;
}

// Weight is reduced to 700 or 400, which GetObjFontStyles turns back into bold or not bold. The
// colour has no place in the result, so callers that need it store it in PenColor.
TIEVLogFont IEVLogFontFromFont(const TFont& font) {
  TIEVLogFont f;
  f.FaceName = IEVFaceName(font.Name);
  // A Height of 0 counts as not set and is replaced by the negated pixel height. Any other value,
  // of either sign, is taken as it is.
  f.Height = font.Height != 0 ? font.Height : -font.PixelHeight();
  f.Escapement = font.Orientation;
  f.Weight = (font.Style & fsBold) ? 700 : 400;
  f.Italic = (font.Style & fsItalic) != 0;
  f.Underline = (font.Style & fsUnderline) != 0;
  f.StrikeOut = (font.Style & fsStrikeOut) != 0;
  return f;
}

// ---------------------------------------------------------------------------
// The object record

TIEVObject::TIEVObject() : ArcEnd(2 * std::numbers::pi) {}
TIEVObject::~TIEVObject() = default;

// ---------------------------------------------------------------------------
// Custom classes

namespace {
// Guards the pointer below as well as the list it points to, so each access takes the lock before
// testing for null.
std::mutex g_customLock;
std::vector<std::pair<std::string, TIEVCustomObjectFactory>>* g_customClasses = nullptr;
}  // namespace

// Needed before any registration, because IERegisterCustomObjectClass ignores calls while there is
// no list. Calling it again keeps the classes already registered.
void IEVectCustomClassesInit() {
  std::lock_guard<std::mutex> g(g_customLock);
  if (!g_customClasses) g_customClasses = new std::vector<std::pair<std::string, TIEVCustomObjectFactory>>();
}

// Clearing the pointer makes later lookups return nothing and lets IEVectCustomClassesInit start
// again with an empty list.
void IEVectCustomClassesFree() {
  std::lock_guard<std::mutex> g(g_customLock);
  delete g_customClasses;
  g_customClasses = nullptr;
}

void IERegisterCustomObjectClass(const std::string& className, TIEVCustomObjectFactory factory) {
  std::lock_guard<std::mutex> g(g_customLock);
  if (!g_customClasses || className.empty() || !factory) return;
  // Names stay unique: registering a known name replaces its factory and keeps its place in the
  // list.
  for (auto& c : *g_customClasses)
    if (c.first == className) {
      c.second = std::move(factory);
      return;
    }
  g_customClasses->emplace_back(className, std::move(factory));
}

std::unique_ptr<TIEVCustomObject> IECreateCustomObject(const std::string& className) {
  // The factory is copied under the lock and called after it is released. A factory may therefore
  // use this registry itself; called under the lock, it would block on the non-recursive mutex.
  TIEVCustomObjectFactory factory;
  {
    std::lock_guard<std::mutex> g(g_customLock);
    if (!g_customClasses) return nullptr;
    for (auto& c : *g_customClasses)
      if (c.first == className) factory = c.second;
  }
  // An unknown name leaves the factory empty, and the result is then null.
  return factory ? factory() : nullptr;
}

std::vector<std::string> IECustomObjectClassNames() {
  std::lock_guard<std::mutex> g(g_customLock);
  std::vector<std::string> names;
  if (g_customClasses)
    for (auto& c : *g_customClasses) names.push_back(c.first);
  return names;
}

// ---------------------------------------------------------------------------
// Stock icons: small drawings of our own (no style or theme is asked, so a
// store on a worker thread can make them).

std::unique_ptr<TIEBitmap> IEVDrawStockIcon(int32_t icon, int32_t width, int32_t height) {
  // Null is the answer for an unknown icon, an empty or too large size and a failed allocation, so
  // callers must test the result.
  if (icon < IEV_ICON_APPLICATION || icon > IEV_ICON_ASTERISK) return nullptr;
  if (width < 1 || height < 1 || !IEPixelCountAllowed(width, height)) return nullptr;
  QImage img(width, height, QImage::Format_RGB32);
  if (img.isNull()) return nullptr;
  img.fill(Qt::white);
  {
    // The painter lives in its own block so that it has finished with the image before the pixel
    // rows are read below.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 32 x 32 grid scaled to the asked size.
    p.scale(width / 32.0, height / 32.0);
    const QColor ink(0, 0, 0);
    p.setPen(QPen(ink, 1.2));
    switch (icon) {
      case IEV_ICON_APPLICATION: {
        p.setBrush(QColor(255, 255, 255));
        p.drawRect(QRectF(3, 5, 26, 22));
        p.setBrush(QColor(0, 0, 160));
        p.drawRect(QRectF(3, 5, 26, 5));
        break;
      }
      case IEV_ICON_HAND: {
        p.setBrush(QColor(220, 30, 30));
        p.drawEllipse(QRectF(2, 2, 28, 28));
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10, 10), QPointF(22, 22));
        p.drawLine(QPointF(22, 10), QPointF(10, 22));
        break;
      }
      case IEV_ICON_QUESTION:
      case IEV_ICON_ASTERISK: {
        p.setBrush(QColor(30, 80, 200));
        p.drawEllipse(QRectF(2, 2, 28, 28));
        p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // The two icons share the blue disc and differ only in the white sign: a hook with a dot
        // for the question, a dot above a bar for the asterisk.
        if (icon == IEV_ICON_QUESTION) {
          QPainterPath hook;
          hook.moveTo(11, 12);
          hook.cubicTo(11, 5, 22, 5, 21, 12);
          hook.cubicTo(20.5, 16, 16, 16, 16, 20);
          p.drawPath(hook);
          p.drawPoint(QPointF(16, 25));
        } else {
          p.drawPoint(QPointF(16, 9));
          p.drawLine(QPointF(16, 14), QPointF(16, 24));
        }
        break;
      }
      case IEV_ICON_EXCLAMATION: {
        p.setBrush(QColor(250, 210, 30));
        const QPointF tri[3] = {{16, 2}, {30, 29}, {2, 29}};
        p.drawPolygon(tri, 3);
        p.setPen(QPen(ink, 3.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(16, 11), QPointF(16, 20));
        p.drawPoint(QPointF(16, 25));
        break;
      }
    }
  }
  // The size is checked after construction because a bitmap that could not be allocated would not
  // have the rows the loop writes to.
  auto b = std::make_unique<TIEBitmap>(width, height, ie24RGB);
  if (b->Width() != width || b->Height() != height) return nullptr;
  for (int32_t y = 0; y < height; ++y) {
    const QRgb* src = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    uint8_t* dst = b->GetScanline(y);
    for (int32_t x = 0; x < width; ++x) {
      // Bytes go in the order blue, green, red. The fourth byte of each QRgb is dropped, so the
      // icon carries no alpha.
      dst[3 * x] = static_cast<uint8_t>(qBlue(src[x]));
      dst[3 * x + 1] = static_cast<uint8_t>(qGreen(src[x]));
      dst[3 * x + 2] = static_cast<uint8_t>(qRed(src[x]));
    }
  }
  return b;
}

// ---------------------------------------------------------------------------
// Picture hashes: equal for every two bitmaps IsSameBitmap finds the same
// (size, format, alpha presence, the pixel bytes of the rows without padding,
// the palette entries an indexed image uses, the alpha rows), so that only a
// matching hash leads to the byte comparison.

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;

// r must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined. The
// callers pass constants in that range.
inline uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
inline uint64_t Round(uint64_t acc, uint64_t in) { return Rotl(acc + in * kP2, 31) * kP1; }
// Each step can be reversed (xor with a shifted copy, multiplication by an odd constant), so
// mixing never makes two different values equal.
inline uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP1;
  return h ^ (h >> 32);
}

// Four independent lanes over 32-byte blocks, the tail byte by byte.
uint64_t HashBytes(const uint8_t* p, size_t n, uint64_t seed) {
  // The seed enters all four lanes, which lets HashRows chain rows by passing the hash of one row
  // as the seed of the next. The same rows in another order therefore give a different chain.
  uint64_t a = seed + kP1 + kP2, b = seed + kP2, c = seed, d = seed - kP1;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    // Copying into w reads the block without requiring p to be aligned for 64-bit access.
    std::memcpy(w, p + i, 32);
    a = Round(a, w[0]);
    b = Round(b, w[1]);
    c = Round(c, w[2]);
    d = Round(d, w[3]);
  }
  // Adding n makes the length count too. With n = 70, two blocks cover 64 bytes and the loop below
  // takes the last 6.
  uint64_t h = Rotl(a, 1) + Rotl(b, 7) + Rotl(c, 12) + Rotl(d, 18) + n;
  for (; i < n; ++i) h = Rotl(h ^ (p[i] * kP1), 11) * kP2;
  return Mix(h);
}

uint64_t HashRows(TIEBitmap* b, uint64_t seed, std::vector<bool>* used) {
  const int32_t w = b->Width(), h = b->Height();
  // Computed in 64 bits, since width times bit count can exceed 32 bits for a wide image.
  const int64_t bits = int64_t{w} * b->BitCount();
  const size_t whole = static_cast<size_t>(bits / 8);
  const int32_t rest = static_cast<int32_t>(bits % 8);
  // Keeps the leading bits of the last, partly used byte. A 1-bit row 10 pixels wide has one whole
  // byte and rest = 2; 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps the two top bits. The
  // unused bits may differ between equal pictures and must not reach the hash.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF00 >> rest);
  uint64_t acc = seed;
  TIEAccessModeScope scope(b, iemRead);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = b->GetScanline(y);
    if (!row) continue;
    acc = HashBytes(row, whole, acc);
    if (rest) acc = Round(acc, row[whole] & lastMask);
    // Marks each byte value as a palette index in use, which holds only for one byte per pixel.
    // BitmapHash passes the vector for ie8p alone, with 256 entries.
    if (used)
      for (size_t i = 0; i < whole; ++i) (*used)[row[i]] = true;
  }
  return acc;
}

uint64_t BitmapHash(TIEBitmap* b) {
  // Width, height, format and the presence of alpha go in first, so pictures with the same bytes
  // but another shape or format start from different seeds.
  uint64_t h = Round(Round(Round(kP1, static_cast<uint64_t>(b->Width())), static_cast<uint64_t>(b->Height())),
                     (static_cast<uint64_t>(b->PixelFormat()) << 1) | (b->HasAlphaChannel() ? 1 : 0));
  const bool indexed = b->PixelFormat() == ie8p;
  std::vector<bool> used(indexed ? 256 : 0, false);
  // The rows must be hashed before the palette, because this pass fills in which entries are used.
  // Two pictures that differ only in an unused palette entry thus get the same hash.
  h = HashRows(b, h, indexed ? &used : nullptr);
  if (indexed)
    for (int i = 0; i < 256; ++i)
      if (used[static_cast<size_t>(i)]) {
        const TRGB c = b->GetPaletteColor(i);
        h = Round(h, (uint64_t{c.r} << 16) | (uint64_t{c.g} << 8) | c.b);
      }
  if (b->HasAlphaChannel()) h = HashRows(b->GetAlphaChannel(), h, nullptr);
  return Mix(h);
}

}  // namespace

// ---------------------------------------------------------------------------
// The store

TIEVObjectStore::TIEVObjectStore(const TFont& fontSource) { InitTemplate(fontSource); }

// Runs while the picture table still exists, because FreeObjectData gives each record's reference
// back to it.
TIEVObjectStore::~TIEVObjectStore() {
  for (auto& o : fObjects)
    if (o) FreeObjectData(*o);
  FreeObjectData(fTemplate);
}

// Sets what a new object starts with: an Arial font in the source font's size and style, its
// colour as pen colour, the current unit and a hand icon as picture. The template holds a
// reference to that icon like any object.
void TIEVObjectStore::InitTemplate(const TFont& fontSource) {
  TFont f = fontSource;
  f.Name = "Arial";
  fTemplate.Font = IEVLogFontFromFont(f);
  fTemplate.PenColor = f.Color;
  fTemplate.RulerUnit = fMUnit;
  if (auto icon = IEVDrawStockIcon(IEV_ICON_HAND, 64, 64)) fTemplate.BitmapIndex = AcquireBitmap(icon.get());
}

// The one way from a handle to a record. The template is tested first because it has no slot. A
// null result means an unknown or removed object, and the accessors then do nothing or return a
// neutral value.
TIEVObject* TIEVObjectStore::Rec(int32_t h) {
  if (h == IEV_TEMPLATE) return &fTemplate;
  const int32_t r = ResolveHandle(h);
  // The record is allocated on its own, so the pointer survives growth of the list and ends only
  // with the object's removal.
  return r >= 0 ? fObjects[static_cast<size_t>(r)].get() : nullptr;
}

const TIEVObject* TIEVObjectStore::Rec(int32_t h) const { return const_cast<TIEVObjectStore*>(this)->Rec(h); }

TIEVObject* TIEVObjectStore::GetObj(int32_t h) { return Rec(h); }

int32_t TIEVObjectStore::ResolveHandle(int32_t h) const {
  // In an empty store this gives -1, which the range test below turns into IEV_NONE.
  if (h == IEV_LAST) h = static_cast<int32_t>(fObjects.size()) - 1;
  if (h < 0 || h >= static_cast<int32_t>(fObjects.size())) return IEV_NONE;
  return fObjects[static_cast<size_t>(h)] ? h : IEV_NONE;
}

int32_t TIEVObjectStore::GetObjFromIndex(int32_t index) const {
  // index is a position in the z-order, not a handle. The two part ways once objects have been
  // removed or reordered.
  if (index < 0 || index >= ObjectCount()) return IEV_NONE;
  return fZOrder[static_cast<size_t>(index)];
}

void TIEVObjectStore::Repaint(int32_t h) {
  // The template is not drawn, so changing it asks for no repaint.
  if (h != IEV_TEMPLATE && OnRepaint) OnRepaint();
}

void TIEVObjectStore::Changed() {
  if (OnObjectsChanged) OnObjectsChanged();
}

void TIEVObjectStore::SelectionChanged() {
  if (OnSelectionChange) OnSelectionChange();
}

void TIEVObjectStore::FreeObjectData(TIEVObject& o) {
  // The index is set to -1 right after the release, so a second call on the same record cannot
  // give up a reference that belongs to another object.
  if (o.BitmapIndex >= 0) ReleaseBitmap(o.BitmapIndex);
  o.BitmapIndex = -1;
  o.Name.clear();
  o.Font.reset();
  o.Text.clear();
  o.MemoCharFormats.clear();
  o.MemoFormats.Clear();
  o.CurvePoints.clear();
  o.Points.clear();
  o.ScreenPoints.clear();
  o.CustomObject.reset();
  // A caller's block (length 0) is never freed; the object's own copy is.
  o.fOwnedUserData.reset();
  o.UserData = nullptr;
  o.UserDataLength = 0;
}

// ---------------------------------------------------------------------------
// Picture table

int32_t TIEVObjectStore::AddBitmapEntry(std::unique_ptr<TIEBitmap> bitmap, uint64_t hash, bool hashValid) {
  // The first empty slot is reused before the table grows, and filled entries do not move, so
  // indexes held by objects stay valid. Growth can move the entries in memory, though: a reference
  // to one must not be used after this call.
  size_t i = 0;
  while (i < fBitmaps.size() && fBitmaps[i].Bitmap) ++i;
  if (i == fBitmaps.size()) fBitmaps.emplace_back();
  TIEVBitmapEntry& e = fBitmaps[i];
  e.Bitmap = std::move(bitmap);
  // The first reference belongs to the caller, who must store the index and release it later.
  e.RefCount = 1;
  e.Hash = hash;
  e.HashValid = hashValid;
  return static_cast<int32_t>(i);
}

// Returns an index that already carries a reference for the caller, or -1 for a null bitmap or a
// failed copy. The caller keeps its bitmap, since the table stores a copy or finds an equal one.
int32_t TIEVObjectStore::AcquireBitmap(TIEBitmap* bitmap) {
  if (!bitmap) return -1;
  uint64_t hash = 0;
  if (fShareBitmaps) {
    hash = BitmapHash(bitmap);
    for (size_t i = fBitmaps.size(); i-- > 0;) {
      TIEVBitmapEntry& e = fBitmaps[i];
      if (!e.Bitmap) continue;
      // Entries stored without a hash get it here, the first time a shared lookup meets them. This
      // covers those added while sharing was off and the template's picture after
      // RemoveAllObjects.
      if (!e.HashValid) {
        e.Hash = BitmapHash(e.Bitmap.get());
        e.HashValid = true;
      }
      // The hash only rules out candidates. Different pictures can have the same one, so the full
      // comparison decides.
      if (e.Hash == hash && IsSameBitmap(e.Bitmap.get(), bitmap)) {
        ++e.RefCount;
        return static_cast<int32_t>(i);
      }
    }
  }
  auto copy = std::make_unique<TIEBitmap>();
  copy->Assign(bitmap);
  // A copy whose size differs did not succeed; nothing has been added to the table at this point.
  if (copy->Width() != bitmap->Width() || copy->Height() != bitmap->Height()) return -1;
  return AddBitmapEntry(std::move(copy), hash, fShareBitmaps);
}

// Takes one more reference to a picture already in the table. With sharing off the caller gets a
// private copy, so the index returned differs from the one passed in.
int32_t TIEVObjectStore::AcquireIndex(int32_t index) {
  if (index < 0 || index >= BitmapTableCount() || !fBitmaps[static_cast<size_t>(index)].Bitmap) return -1;
  TIEVBitmapEntry& e = fBitmaps[static_cast<size_t>(index)];
  if (fShareBitmaps) {
    ++e.RefCount;
    return index;
  }
  auto copy = std::make_unique<TIEBitmap>();
  copy->Assign(e.Bitmap.get());
  // The copy has the same pixels, so the hash stays right for it. Both values are read before
  // AddBitmapEntry, which may move the entry e refers to.
  const uint64_t hash = e.Hash;
  const bool valid = e.HashValid;
  return AddBitmapEntry(std::move(copy), hash, valid);
}

void TIEVObjectStore::ReleaseBitmap(int32_t index) {
  if (index < 0 || index >= BitmapTableCount()) return;
  TIEVBitmapEntry& e = fBitmaps[static_cast<size_t>(index)];
  if (!e.Bitmap) return;
  // The last reference frees the pixels but leaves the slot in place. Erasing it would shift the
  // later indexes stored in objects; CompactBitmaps is where slots are removed and indexes
  // corrected.
  if (e.RefCount <= 1) {
    e.Bitmap.reset();
    e.RefCount = 0;
    e.HashValid = false;
  } else {
    --e.RefCount;
  }
}

int32_t TIEVObjectStore::BitmapTableUsed() const {
  int32_t n = 0;
  for (const auto& e : fBitmaps)
    if (e.Bitmap) ++n;
  return n;
}

const TIEVBitmapEntry* TIEVObjectStore::BitmapEntry(int32_t index) const {
  if (index < 0 || index >= BitmapTableCount()) return nullptr;
  return &fBitmaps[static_cast<size_t>(index)];
}

void TIEVObjectStore::CompactBitmaps() {
  // Maps old index to new. For a table of A, empty, B it becomes 0, -1, 1, so an object that held
  // index 2 ends up with 1. An index remembered outside the records is not corrected.
  std::vector<int32_t> remap(fBitmaps.size(), -1);
  std::vector<TIEVBitmapEntry> kept;
  for (size_t i = 0; i < fBitmaps.size(); ++i)
    if (fBitmaps[i].Bitmap) {
      remap[i] = static_cast<int32_t>(kept.size());
      kept.push_back(std::move(fBitmaps[i]));
    }
  fBitmaps = std::move(kept);
  auto fix = [&](TIEVObject& o) {
    if (o.BitmapIndex >= 0)
      o.BitmapIndex = o.BitmapIndex < static_cast<int32_t>(remap.size()) ? remap[static_cast<size_t>(o.BitmapIndex)] : -1;
  };
  // The template holds an index too and would point to another picture if it were left out.
  fix(fTemplate);
  for (auto& o : fObjects)
    if (o) fix(*o);
}

// ---------------------------------------------------------------------------
// Object list

int32_t TIEVObjectStore::AddNewObject() {
  // AddObjectFrom calls no repaint hook itself, so its callers ask once, after one object or after
  // a whole batch.
  const int32_t h = AddObjectFrom(*this, fTemplate);
  if (OnRepaint) OnRepaint();
  return h;
}

// Appends a copy of s and returns its handle. sourceStore must be the store that s belongs to,
// because s.BitmapIndex counts in that store's table. Plain fields are copied one by one, so a
// field added to TIEVObject needs a line here or copies will get its default.
int32_t TIEVObjectStore::AddObjectFrom(TIEVObjectStore& sourceStore, const TIEVObject& s) {
  auto o = std::make_unique<TIEVObject>();
  // Handles go on from the end of the list. Empty slots in the middle are not filled, so an old
  // handle to a removed object there does not come to mean a new one.
  const int32_t h = static_cast<int32_t>(fObjects.size());
  // The values: every plain field of the source.
  o->Left = s.Left;
  o->Top = s.Top;
  o->Right = s.Right;
  o->Bottom = s.Bottom;
  o->Kind = s.Kind;
  o->Transparency = s.Transparency;
  o->AspectLock = s.AspectLock;
  o->BlendOperation = s.BlendOperation;
  o->StartShape = s.StartShape;
  o->EndShape = s.EndShape;
  o->ShapeWidth = s.ShapeWidth;
  o->ShapeLength = s.ShapeLength;
  o->LabelBrushColor = s.LabelBrushColor;
  o->LabelBrushStyle = s.LabelBrushStyle;
  o->LabelAtEnd = s.LabelAtEnd;
  o->LabelBorder = s.LabelBorder;
  o->LabelRect = s.LabelRect;
  o->PenColor = s.PenColor;
  o->PenStyle = s.PenStyle;
  o->PenWidth = s.PenWidth;
  o->BrushColor = s.BrushColor;
  o->BrushStyle = s.BrushStyle;
  o->Highlight = s.Highlight;
  o->ArcStart = s.ArcStart;
  o->ArcEnd = s.ArcEnd;
  o->BitmapBorder = s.BitmapBorder;
  o->TextQuality = s.TextQuality;
  o->TextAlign = s.TextAlign;
  o->TextAutoSize = s.TextAutoSize;
  o->MemoUniformFormat = s.MemoUniformFormat;
  o->CurveCharAngle = s.CurveCharAngle;
  o->TextEditable = s.TextEditable;
  o->MemoSpacing = s.MemoSpacing;
  o->MemoBorderColor = s.MemoBorderColor;
  o->MemoBorderStyle = s.MemoBorderStyle;
  o->MemoFixedHeight = s.MemoFixedHeight;
  o->MemoHasBitmap = s.MemoHasBitmap;
  std::copy(std::begin(s.MemoMargins), std::end(s.MemoMargins), std::begin(o->MemoMargins));
  o->MemoBackStyle = s.MemoBackStyle;
  o->Tag = s.Tag;
  o->Style = s.Style;
  o->RulerUnit = s.RulerUnit;
  o->RulerType = s.RulerType;
  o->Closed = s.Closed;
  std::copy(std::begin(s.AnglePoints), std::end(s.AnglePoints), std::begin(o->AnglePoints));
  o->DragRect = s.DragRect;
  o->DrawnRect = s.DrawnRect;
  o->DrawnMargin = s.DrawnMargin;
  o->SoftShadow = s.SoftShadow;
  // What the source owns is not shared: no user data, picture, cached
  // points; text, font, curve and memo data only as their kind keeps them.
  // The picture of a bitmap or of a memo that shows one.
  if (s.Kind == iokBitmap || (s.Kind == iokMemo && s.MemoHasBitmap)) {
    // Within one store the picture follows the sharing rule of AcquireIndex. From another store
    // the pixels are copied into an entry of their own, and the hash comes along so that later
    // lookups need not compute it.
    if (&sourceStore == this) {
      o->BitmapIndex = AcquireIndex(s.BitmapIndex);
    } else if (const TIEVBitmapEntry* e = sourceStore.BitmapEntry(s.BitmapIndex); e && e->Bitmap) {
      auto copy = std::make_unique<TIEBitmap>();
      copy->Assign(e->Bitmap.get());
      o->BitmapIndex = AddBitmapEntry(std::move(copy), e->Hash, e->HashValid);
    }
  }
  switch (s.Kind) {
    case iokText:
    case iokLabelLine:
    case iokCustom:
      o->Text = s.Text;
      o->Font = s.Font;
      o->CurvePoints = s.CurvePoints;
      break;
    case iokMemo:
      o->Text = s.Text;
      o->Font = s.Font;
      o->MemoCharFormats = s.MemoCharFormats;
      o->MemoFormats = s.MemoFormats;
      break;
    case iokRuler:
    case iokAngle:
      o->Font = s.Font;
      break;
    default:
      break;
  }
  o->Name = s.Name;
  // For these kinds the corners are a start and an end point, and swapping them would reverse the
  // line.
  const bool keepsPointOrder =
      s.Kind == iokLine || s.Kind == iokRuler || s.Kind == iokPolyline || s.Kind == iokLabelLine;
  if (!keepsPointOrder) {
    // Other kinds are stored with ordered corners: a box with Left 50 and Right 10 becomes 10 to
    // 50. Each axis is ordered by itself.
    if (o->Left > o->Right) std::swap(o->Left, o->Right);
    if (o->Top > o->Bottom) std::swap(o->Top, o->Bottom);
  }
  if (s.Kind == iokPolyline) {
    o->Points = s.Points;
    o->PointsLeft = s.PointsLeft;
    o->PointsTop = s.PointsTop;
    o->PointsRight = s.PointsRight;
    o->PointsBottom = s.PointsBottom;
  }
  if (s.CustomObject) o->CustomObject = s.CustomObject->Clone();
  // Moving the unique_ptr into the list leaves the record where it is, so rec stays usable after o
  // has been emptied.
  TIEVObject* rec = o.get();
  fObjects.push_back(std::move(o));
  fZOrder.push_back(h);
  // Done last, so that HandleAssigned finds the object in the list and in the z-order and can use
  // its handle with the store. The clone must be bound to the new record, not to the one it was
  // cloned from.
  if (rec->CustomObject) {
    rec->CustomObject->fStore = this;
    rec->CustomObject->fRecord = rec;
    rec->CustomObject->fHandle = h;
    rec->CustomObject->HandleAssigned();
  }
  return h;
}

void TIEVObjectStore::RemoveObject(int32_t h) {
  h = ResolveHandle(h);
  if (h < 0) return;
  if (OnBeforeRemove) OnBeforeRemove();
  h = ResolveHandle(h);  // the hook may have removed it already
  if (h < 0) return;
  // Must come while the slot is still filled: ResolveHandle answers IEV_NONE for an empty one, and
  // the handle would stay in the selection.
  UnselectObject(h);
  FreeObjectData(*fObjects[static_cast<size_t>(h)]);
  fZOrder.erase(std::remove(fZOrder.begin(), fZOrder.end(), h), fZOrder.end());
  // Only the last slot is removed; one in the middle is left empty so that later handles keep
  // their objects. With objects 0, 1 and 2, removing 1 leaves 2 valid and the next object gets 3;
  // removing 2 instead lets the next object take 2 again.
  if (h == static_cast<int32_t>(fObjects.size()) - 1)
    fObjects.pop_back();
  else
    fObjects[static_cast<size_t>(h)].reset();
  Changed();
  if (OnRepaint) OnRepaint();
}

void TIEVObjectStore::RemoveAllObjects() {
  if (OnBeforeRemove) OnBeforeRemove();
  // The template's picture outlives the table as a private copy.
  std::unique_ptr<TIEBitmap> templatePicture;
  if (const TIEVBitmapEntry* e = BitmapEntry(fTemplate.BitmapIndex); e && e->Bitmap) {
    templatePicture = std::make_unique<TIEBitmap>();
    templatePicture->Assign(e->Bitmap.get());
  }
  // Remembered because the hooks run only at the end, when the lists are empty and the template
  // has its picture back. A hook that reads the store then sees the final state.
  const bool hadSelection = !fSelection.empty();
  fSelection.clear();
  for (auto& o : fObjects)
    if (o) FreeObjectData(*o);
  fObjects.clear();
  fZOrder.clear();
  fBitmaps.clear();
  fTemplate.BitmapIndex = -1;
  // The hash is marked as not valid and is computed when a shared lookup first needs it.
  if (templatePicture) fTemplate.BitmapIndex = AddBitmapEntry(std::move(templatePicture), 0, false);
  if (hadSelection) SelectionChanged();
  Changed();
  if (OnRepaint) OnRepaint();
}

void TIEVObjectStore::CopyObjectsTo(TIEVObjectStore& other) {
  if (&other == this) return;
  // Objects are added after those the other store already has, in z-order, so their stacking among
  // themselves is kept. They get new handles there.
  for (int32_t h : fZOrder) other.AddObjectFrom(*this, *fObjects[static_cast<size_t>(h)]);
  if (other.OnRepaint) other.OnRepaint();
}

void TIEVObjectStore::Assign(TIEVObjectStore& source) {
  if (&source == this) return;
  RemoveAllObjects();
  // After the clearing, handles start at 0 and follow the z-order. A source order of 2, 0 yields
  // handles 0 and 1, so handles of the source must not be used here. The selection and the
  // template are not taken over.
  for (int32_t h : source.fZOrder) AddObjectFrom(source, *source.fObjects[static_cast<size_t>(h)]);
  MeasureScale = source.MeasureScale;
  Changed();
  if (OnRepaint) OnRepaint();
}

TRect TIEVObjectStore::GetObjectsExtent() {
  // The larger corner of each object: a line keeps its start and end point
  // in any order.
  int64_t right = -1, bottom = -1;
  for (int32_t h : fZOrder) {
    const TIEVObject& o = *fObjects[static_cast<size_t>(h)];
    right = std::max<int64_t>(right, std::max(o.Left, o.Right));
    bottom = std::max<int64_t>(bottom, std::max(o.Top, o.Bottom));
  }
  if (fZOrder.empty()) return TRect{0, 0, 0, 0};
  // Corners are inclusive and the result is exclusive, hence the added 1: an object ending at 50
  // gives 51. The sum is made in 64 bits and clamped, so a corner at INT32_MAX does not overflow.
  auto edge = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v + 1, 0, INT32_MAX)); };
  return TRect{0, 0, edge(right), edge(bottom)};
}

// ---------------------------------------------------------------------------
// Selection

void TIEVObjectStore::SelectObject(int32_t h) {
  h = ResolveHandle(h);
  // An object appears in the selection at most once, so UnselectObject has only one entry to
  // erase.
  if (h < 0 || IsSelected(h)) return;
  if (!(fObjects[static_cast<size_t>(h)]->Style & ievsSelectable)) return;
  fSelection.push_back(h);
  // The selection keeps the order in which objects were selected, and GetSelectedObject counts in
  // that order.
  SelectionChanged();
  if (OnRepaint) OnRepaint();
}

bool TIEVObjectStore::IsSelected(int32_t h) const {
  h = ResolveHandle(h);
  return h >= 0 && std::find(fSelection.begin(), fSelection.end(), h) != fSelection.end();
}

void TIEVObjectStore::UnselectObject(int32_t h) {
  h = ResolveHandle(h);
  if (h < 0) return;
  auto it = std::find(fSelection.begin(), fSelection.end(), h);
  if (it == fSelection.end()) return;
  fSelection.erase(it);
  SelectionChanged();
  if (OnRepaint) OnRepaint();
}

void TIEVObjectStore::UnselectAllObjects() {
  // With nothing selected no hook is called, so callers can use this freely without causing a
  // repaint.
  if (fSelection.empty()) return;
  fSelection.clear();
  SelectionChanged();
  if (OnRepaint) OnRepaint();
}

int32_t TIEVObjectStore::GetSelectedObject(int32_t index) const {
  if (index < 0 || index >= SelectedObjectCount()) return IEV_NONE;
  return fSelection[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------
// Accessors

void TIEVObjectStore::SetObjKind(int32_t h, int32_t kind) {
  TIEVObject* o = Rec(h);
  if (!o || kind < iokNone || kind > iokCustom) return;
  o->Kind = static_cast<TIEVObjectKind>(kind);
  switch (o->Kind) {
    case iokText:
    case iokLabelLine:
    case iokCustom:
    case iokRuler:
    case iokAngle:
    case iokMemo:
      // AddObjectFrom copies a font only for kinds that show text, so an object that was a plain
      // shape until now may have none. Without one the font setters would do nothing. A font
      // already present is kept.
      if (!o->Font && o != &fTemplate) o->Font = fTemplate.Font;
      break;
    default:
      break;
  }
  Repaint(h);
}

TIEVObjectKind TIEVObjectStore::GetObjKind(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o ? o->Kind : iokNone;
}

void TIEVObjectStore::SetObjLeft(int32_t h, int32_t v) {
  if (TIEVObject* o = Rec(h)) {
    // Moves the object and keeps its width: with Left 10 and Right 19, v = 100 gives Right 109.
    // Right must be computed before Left is overwritten. The points of a polyline are not changed.
    o->Right = static_cast<int32_t>(int64_t{o->Right} - o->Left + v);
    o->Left = v;
    Repaint(h);
  }
}

void TIEVObjectStore::SetObjTop(int32_t h, int32_t v) {
  if (TIEVObject* o = Rec(h)) {
    o->Bottom = static_cast<int32_t>(int64_t{o->Bottom} - o->Top + v);
    o->Top = v;
    Repaint(h);
  }
}

void TIEVObjectStore::SetObjWidth(int32_t h, int32_t v) {
  if (TIEVObject* o = Rec(h)) {
    // Right is inclusive: Left 10 and a width of 5 give Right 14. Left stays where it is.
    o->Right = static_cast<int32_t>(int64_t{o->Left} + v - 1);
    Repaint(h);
  }
}

void TIEVObjectStore::SetObjHeight(int32_t h, int32_t v) {
  if (TIEVObject* o = Rec(h)) {
    o->Bottom = static_cast<int32_t>(int64_t{o->Top} + v - 1);
    Repaint(h);
  }
}

int32_t TIEVObjectStore::GetObjLeft(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o ? o->Left : 0;
}

int32_t TIEVObjectStore::GetObjTop(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o ? o->Top : 0;
}

int32_t TIEVObjectStore::GetObjWidth(int32_t h) {
  const TIEVObject* o = Rec(h);
  // For a line drawn from right to left the result is not positive: Left 50 and Right 10 give -39.
  // Callers that need a size must allow for that.
  return o ? static_cast<int32_t>(int64_t{o->Right} - o->Left + 1) : 0;
}

int32_t TIEVObjectStore::GetObjHeight(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o ? static_cast<int32_t>(int64_t{o->Bottom} - o->Top + 1) : 0;
}

void TIEVObjectStore::SetObjPenColor(int32_t h, TColor v) {
  if (TIEVObject* o = Rec(h)) {
    o->PenColor = v;
    Repaint(h);
  }
}

void TIEVObjectStore::SetObjPenStyle(int32_t h, TPenStyle v) {
  if (TIEVObject* o = Rec(h)) {
    o->PenStyle = static_cast<uint8_t>(v);
    Repaint(h);
  }
}

void TIEVObjectStore::SetObjBrushColor(int32_t h, TColor v) {
  if (TIEVObject* o = Rec(h)) {
    o->BrushColor = v;
    Repaint(h);
  }
}

void TIEVObjectStore::SetObjBrushStyle(int32_t h, TBrushStyle v) {
  if (TIEVObject* o = Rec(h)) {
    o->BrushStyle = static_cast<uint8_t>(v);
    Repaint(h);
  }
}

TColor TIEVObjectStore::GetObjBrushColor(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o ? o->BrushColor : 0;
}

void TIEVObjectStore::SetObjTransparency(int32_t h, int32_t v) {
  if (TIEVObject* o = Rec(h)) {
    o->Transparency = v;
    Repaint(h);
  }
}

int32_t TIEVObjectStore::GetObjTransparency(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o ? o->Transparency : 0;
}

TIEVSoftShadow* TIEVObjectStore::GetObjSoftShadow(int32_t h) {
  TIEVObject* o = Rec(h);
  // Points into the record itself, so it is valid until the object is removed. Changes made
  // through it do not call OnRepaint.
  return o ? &o->SoftShadow : nullptr;
}

void TIEVObjectStore::SetObjUserData(int32_t h, void* data) {
  if (TIEVObject* o = Rec(h)) {
    // From here on the block belongs to the caller. Length 0 marks that, and the object's own
    // copy, if it had one, is gone.
    o->fOwnedUserData.reset();
    o->UserData = data;
    o->UserDataLength = 0;
    Repaint(h);
  }
}

// A positive n turns the data into a copy owned by the object; zero or less gives that copy up.
// When the pointer is the caller's block, n must not exceed its size, because that many bytes are
// read from it.
void TIEVObjectStore::SetObjUserDataLength(int32_t h, int32_t n) {
  TIEVObject* o = Rec(h);
  if (!o) return;
  if (n > 0) {
    auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(n));  // zero-filled
    if (o->UserData) {
      // The current block is either the caller's (of at least n bytes, as the
      // caller says) or the object's own copy (copied up to its length).
      const size_t have = o->fOwnedUserData ? static_cast<size_t>(o->UserDataLength) : static_cast<size_t>(n);
      std::memcpy(block.get(), o->UserData, std::min(have, static_cast<size_t>(n)));
    }
    // This frees the previous own copy, so it has to come after the memcpy that reads from it.
    o->fOwnedUserData = std::move(block);
    o->UserData = o->fOwnedUserData.get();
    o->UserDataLength = n;
  } else {
    // Only a pointer to the object's own copy is cleared, since that block is about to be freed. A
    // caller's pointer stays set.
    if (o->fOwnedUserData) o->UserData = nullptr;
    o->fOwnedUserData.reset();
    o->UserDataLength = 0;
  }
  Repaint(h);
}

void TIEVObjectStore::SetObjFont(int32_t h, const TFont& font) {
  if (TIEVObject* o = Rec(h)) {
    o->Font = IEVLogFontFromFont(font);
    // The font record has no colour, so the text colour is kept as the pen colour.
    o->PenColor = font.Color;
    Repaint(h);
  }
}

int32_t TIEVObjectStore::GetObjFontHeight(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o && o->Font ? o->Font->Height : 0;
}

void TIEVObjectStore::SetObjFontHeight(int32_t h, int32_t v) {
  TIEVObject* o = Rec(h);
  if (!o || !o->Font) return;
  o->Font->Height = v;
  Repaint(h);
}

std::string TIEVObjectStore::GetObjFontName(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o && o->Font ? o->Font->FaceName : std::string();
}

void TIEVObjectStore::SetObjFontName(int32_t h, const std::string& name) {
  TIEVObject* o = Rec(h);
  if (!o || !o->Font) return;
  o->Font->FaceName = IEVFaceName(name);
  Repaint(h);
}

uint8_t TIEVObjectStore::GetObjFontStyles(int32_t h) {
  const TIEVObject* o = Rec(h);
  if (!o || !o->Font) return 0;
  uint8_t s = 0;
  // Any weight from 700 up reads as bold. Setting the styles again writes exactly 700 or 400, so
  // other weights do not survive a round trip.
  if (o->Font->Weight >= 700) s |= fsBold;
  if (o->Font->Italic) s |= fsItalic;
  if (o->Font->Underline) s |= fsUnderline;
  if (o->Font->StrikeOut) s |= fsStrikeOut;
  return s;
}

void TIEVObjectStore::SetObjFontStyles(int32_t h, uint8_t styles) {
  TIEVObject* o = Rec(h);
  if (!o || !o->Font) return;
  o->Font->Weight = (styles & fsBold) ? 700 : 400;
  o->Font->Italic = (styles & fsItalic) != 0;
  o->Font->Underline = (styles & fsUnderline) != 0;
  o->Font->StrikeOut = (styles & fsStrikeOut) != 0;
  Repaint(h);
}

std::string TIEVObjectStore::GetObjText(int32_t h) {
  const TIEVObject* o = Rec(h);
  return o ? o->Text : std::string();
}

void TIEVObjectStore::SetObjText(int32_t h, const std::string& text) {
  TIEVObject* o = Rec(h);
  if (!o) return;
  std::string t;
  t.reserve(text.size());
  for (char c : text)
    if (c != '\r') t += c;
  o->Text = std::move(t);
  // The character formats belong to the old text and would not fit the new one, so the text starts
  // without any.
  o->MemoCharFormats.clear();
  o->MemoFormats.Clear();
  Repaint(h);
}

void TIEVObjectStore::SetObjTextAlign(int32_t h, uint8_t v) {
  if (TIEVObject* o = Rec(h)) {
    o->TextAlign = v;
    Repaint(h);
  }
}

void TIEVObjectStore::SetObjTextAutoSize(int32_t h, bool v) {
  if (TIEVObject* o = Rec(h)) {
    o->TextAutoSize = v ? 1 : 0;
    Repaint(h);
  }
}

void TIEVObjectStore::SetObjBitmap(int32_t h, TIEBitmap* bitmap) {
  TIEVObject* o = Rec(h);
  if (!o) return;
  // The new reference is taken before the old one goes, so that giving an
  // object its own picture again never frees it on the way.
  const int32_t index = AcquireBitmap(bitmap);
  ReleaseBitmap(o->BitmapIndex);
  o->BitmapIndex = index;
}

TIEBitmap* TIEVObjectStore::GetObjBitmap(int32_t h) {
  const TIEVObject* o = Rec(h);
  const TIEVBitmapEntry* e = o ? BitmapEntry(o->BitmapIndex) : nullptr;
  // The bitmap belongs to the table and may be shared by several objects with the same index. It
  // is gone once the last of them releases it.
  return e ? e->Bitmap.get() : nullptr;
}

void TIEVObjectStore::SetObjBitmapIndex(int32_t h, int32_t index) {
  TIEVObject* o = Rec(h);
  if (!o) return;
  // A negative index removes the picture. An index with no picture behind it is ignored and the
  // object keeps the one it has.
  if (index >= 0) {
    const TIEVBitmapEntry* e = BitmapEntry(index);
    if (!e || !e->Bitmap) return;
  }
  // Taken before the old reference is released, for the same reason as in SetObjBitmap. With
  // sharing off the object gets the index of a new copy, not the one passed in.
  const int32_t taken = index >= 0 ? AcquireIndex(index) : index;
  ReleaseBitmap(o->BitmapIndex);
  o->BitmapIndex = taken;
}

void TIEVObjectStore::SetObjIcon(int32_t h, int32_t icon, int32_t width, int32_t height) {
  if (!Rec(h)) return;
  // If the icon cannot be drawn, the object keeps its present picture.
  if (auto picture = IEVDrawStockIcon(icon, width, height)) SetObjBitmap(h, picture.get());
}

void TIEVObjectStore::ClearObjPoints(int32_t h) {
  TIEVObject* o = Rec(h);
  if (!o) return;
  o->Points.clear();
  o->Points.shrink_to_fit();
  // Only the bounds of the points are reset. The object's own rectangle keeps its values, and
  // points added later can only enlarge it.
  o->PointsLeft = o->PointsTop = o->PointsRight = o->PointsBottom = 0;
}

void TIEVObjectStore::AddPolylinePoint(int32_t h, int32_t x, int32_t y) {
  TIEVObject* o = Rec(h);
  if (!o) return;
  // A point equal to the last one is dropped, so there are no segments of length zero. A point
  // equal to an earlier one is kept, which allows a path to return to its start.
  if (!o->Points.empty() && o->Points.back().X == x && o->Points.back().Y == y) return;
  if (o->Points.empty()) {
    // The first point sets the bounds; taking the minimum with the zeros left by ClearObjPoints
    // would pull them to the origin.
    o->PointsLeft = o->PointsRight = x;
    o->PointsTop = o->PointsBottom = y;
  } else {
    o->PointsLeft = std::min(o->PointsLeft, x);
    o->PointsTop = std::min(o->PointsTop, y);
    o->PointsRight = std::max(o->PointsRight, x);
    o->PointsBottom = std::max(o->PointsBottom, y);
  }
  o->Points.push_back(TPoint{x, y});
  // The object's rectangle grows to hold the point but does not shrink: 0 to 100 with a point at x
  // = 150 becomes 0 to 150, and a point at 20 changes nothing.
  o->Left = std::min(o->Left, x);
  o->Top = std::min(o->Top, y);
  o->Right = std::max(o->Right, x);
  o->Bottom = std::max(o->Bottom, y);
}

void TIEVObjectStore::SetMUnit(TIEUnits v) {
  fMUnit = v;
  // New objects copy their unit from the template, so the change reaches those added from now on.
  // Existing objects keep the unit they have.
  fTemplate.RulerUnit = v;
}
