// TIFF structure in memory: load with cycle, depth and size checks, tag copy,
// and the writer that lays the directories and their data out anew.
#include "core/ietiffhandler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>

#include "core/iemakernote.h"
#include "core/iestreams.h"

namespace {

constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagJPEGIF = 513;
constexpr uint16_t kTagJPEGIFLength = 514;
constexpr uint16_t kTagSubIFDs = 330;

// Sub-directories are nested at most this deep (EXIF holds interoperability).
constexpr int kMaxSubIFDDepth = 4;
constexpr int kMaxPages = 65536;
// Directories one SubIFDs tag may name (reduced images, DNG raw planes).
constexpr uint32_t kMaxSubIFDs = 256;

bool IsSubIFDTag(uint16_t tag) { return tag == 34665 || tag == 34853 || tag == 40965; }

uint32_t Get(const uint8_t* p, int bytes, bool le) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[le ? i : bytes - 1 - i]) << (8 * i);
  return v;
}

void Put(uint8_t* p, uint64_t v, int bytes, bool le) {
  for (int i = 0; i < bytes; ++i) p[le ? i : bytes - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

int FindIn(const TIETIFFEntries& entries, uint16_t tag) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].Tag == tag) return static_cast<int>(i);
  return -1;
}

void Erase(TIETIFFEntries& entries, uint16_t tag) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [tag](const TIETIFFEntry& e) { return e.Tag == tag; }),
                entries.end());
}

void SortByTag(TIETIFFEntries& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TIETIFFEntry& a, const TIETIFFEntry& b) { return a.Tag < b.Tag; });
}

// Element `index` of a value or data entry as an integer (the rules of GetIntegerValue).
int64_t ElementOf(const TIETIFFEntry& e, int64_t index, bool le) {
  if (index < 0 || index >= e.Count) return 0;
  const uint8_t* d;
  int64_t have;
  if (e.Kind == ietekValue) {
    d = e.Value;
    have = 4;
  } else if (e.Kind == ietekData) {
    d = e.Data.data();
    have = static_cast<int64_t>(e.Data.size());
  } else {
    return 0;
  }
  const int size = IETIFFTypeSize(e.Type);
  if ((index + 1) * size > have) return 0;
  const uint8_t* p = d + index * size;
  switch (e.Type) {
    case 1: case 2: case 7: return p[0];
    case 6: return static_cast<int8_t>(p[0]);
    case 3: case 8: return Get(p, 2, le);
    case 4: return Get(p, 4, le);
    case 9: return static_cast<int32_t>(Get(p, 4, le));
    default: return 0;
  }
}

// A JPEG interchange stream starts with the SOI marker.
bool IsJpegStream(const std::vector<uint8_t>& block) {
  return block.size() >= 2 && block[0] == 0xFF && block[1] == 0xD8;
}

// Keeps the first entry of each tag, in file order: a repeated tag is ignored,
// as libtiff does, so a later copy can never stand in for the first.
void DropRepeatedTags(TIETIFFEntries& entries) {
  std::set<uint16_t> seen;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&seen](const TIETIFFEntry& e) { return !seen.insert(e.Tag).second; }),
                entries.end());
}

// Reads the structure from a stream; positions count from the TIFF header.
class Loader {
public:
  Loader(TStream& stream, TIETIFFHandler& h) : s_(stream), h_(h) {}

  void Run() {
    base_ = s_.Position();
    size_ = s_.Size() - base_;
    uint8_t head[8];
    if (!ReadAt(0, head, 8)) return;
    if (!((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) return;
    le_ = head[0] == 'I';
    const uint16_t version = static_cast<uint16_t>(Get(head + 2, 2, le_));
    // BigTIFF (43) and anything else lays its directories out differently.
    if (version != 42 && version != 444) return;
    h_.BigEndian = !le_;
    h_.Version = version;
    pairs_ = h_.DataPairs();
    // Every loaded byte counts against a budget a few times the stream's size,
    // so overlapping blocks cannot blow the memory up.
    budget_ = 4 * size_ + (1 << 20);

    int64_t next = Get(head + 4, 4, le_);
    while (next != 0 && static_cast<int>(h_.Pages.size()) < kMaxPages) {
      if (next < 8 || next >= size_ || !visited_.insert(next).second) break;
      TIETIFFEntries page;
      int64_t link = 0;
      if (!ReadIFD(next, 0, page, link)) break;
      LoadDataPairs(page);
      const int comp = FindIn(page, kTagCompression);
      const int jif = FindIn(page, kTagJPEGIF);
      // Old-style JPEG with its interchange stream: the stream replaces the strips
      // and carries its own tables (whose offsets would point nowhere once
      // written), also when the strips were already dropped as unreadable.
      if (comp >= 0 && ElementOf(page[comp], 0, le_) == 6 && jif >= 0 && page[jif].Kind == ietekBlocks &&
          FindIn(page, kTagJPEGIFLength) >= 0) {
        for (uint16_t t : {kTagStripOffsets, uint16_t(519), uint16_t(520), uint16_t(521)}) Erase(page, t);
      }
      SortByTag(page);
      h_.Pages.push_back(std::move(page));
      next = link;
    }
  }

private:
  bool ReadAt(int64_t offset, void* buffer, int64_t count) {
    if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset) return false;
    if (count == 0) return true;
    s_.Seek(base_ + offset, soBeginning);
    return s_.Read(buffer, count) == count;
  }

  bool Take(int64_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
  }

  // Reads the directory at `offset` into entries; false when not even its count
  // can be read. `link` receives the next-directory offset (0 when unreadable).
  bool ReadIFD(int64_t offset, int depth, TIETIFFEntries& entries, int64_t& link) {
    link = 0;
    uint8_t b[12];
    if (!ReadAt(offset, b, 2)) return false;
    const int64_t n = Get(b, 2, le_);
    for (int64_t i = 0; i < n; ++i) {
      // Entries count against the budget too: overlapping directories cannot
      // multiply a small stream into millions of entries.
      if (!ReadAt(offset + 2 + 12 * i, b, 12) || !Take(12)) break;  // truncated directory: keep what was read
      TIETIFFEntry e;
      e.Tag = static_cast<uint16_t>(Get(b, 2, le_));
      e.Type = static_cast<uint16_t>(Get(b + 2, 2, le_));
      e.Count = Get(b + 4, 4, le_);
      std::memcpy(e.Value, b + 8, 4);
      const int64_t bytes = static_cast<int64_t>(IETIFFTypeSize(e.Type)) * e.Count;
      if (IsSubIFDTag(e.Tag) && e.Count == 1 && (e.Type == 4 || e.Type == 13)) {
        const int64_t at = Get(e.Value, 4, le_);
        // A sub-directory that cannot be read, or one already read (a cycle),
        // is dropped: its offset would point nowhere once written.
        if (depth >= kMaxSubIFDDepth || at < 8 || at >= size_ || !visited_.insert(at).second) continue;
        int64_t ignored;
        if (!ReadIFD(at, depth + 1, e.SubIFD, ignored)) continue;
        SortByTag(e.SubIFD);
        e.Kind = ietekSubIFD;
        std::memset(e.Value, 0, 4);
      } else if (e.Tag == kTagSubIFDs) {
        // Read with their strips or tiles, so that the writer can lay them out
        // anew and point the tag at them; a list that cannot be read is dropped.
        if (!ReadSubIFDs(e, depth)) continue;
      } else if (bytes > 4) {
        const int64_t at = Get(e.Value, 4, le_);
        // An entry whose data lies outside the stream is skipped; the
        // entries after it are still read.
        if (at + bytes > size_ || !Take(bytes)) continue;
        e.Data.resize(static_cast<size_t>(bytes));
        if (!ReadAt(at, e.Data.data(), bytes)) continue;
        e.Kind = ietekData;
        std::memset(e.Value, 0, 4);
      }
      entries.push_back(std::move(e));
    }
    DropRepeatedTags(entries);
    b[0] = b[1] = b[2] = b[3] = 0;
    if (ReadAt(offset + 2 + 12 * n, b, 4)) link = Get(b, 4, le_);
    return true;
  }

  // The directories a SubIFDs entry names (LONG or IFD offsets); those that
  // cannot be read, or were read already, are left out. False when none is left.
  bool ReadSubIFDs(TIETIFFEntry& e, int depth) {
    if (depth >= kMaxSubIFDDepth || (e.Type != 4 && e.Type != 13) || e.Count == 0 || e.Count > kMaxSubIFDs)
      return false;
    std::vector<uint8_t> offsets(4 * static_cast<size_t>(e.Count));
    if (e.Count == 1)
      std::memcpy(offsets.data(), e.Value, 4);
    else if (!Take(static_cast<int64_t>(offsets.size())) ||
             !ReadAt(Get(e.Value, 4, le_), offsets.data(), static_cast<int64_t>(offsets.size())))
      return false;
    for (uint32_t k = 0; k < e.Count; ++k) {
      const int64_t at = Get(offsets.data() + 4 * k, 4, le_);
      if (at < 8 || at >= size_ || !visited_.insert(at).second) continue;
      TIETIFFEntries sub;
      int64_t ignored;
      if (!ReadIFD(at, depth + 1, sub, ignored)) continue;
      LoadDataPairs(sub);
      SortByTag(sub);
      e.SubIFDs.push_back(std::move(sub));
    }
    if (e.SubIFDs.empty()) return false;
    e.Kind = ietekSubIFDs;
    e.Count = static_cast<uint32_t>(e.SubIFDs.size());
    std::memset(e.Value, 0, 4);
    return true;
  }

  // Turns each data pair's offset tag into the blocks it points at. A pair
  // whose counts differ, or with a block outside the stream, loses its offset
  // tag; a lone JPEG-interchange offset stays as it is for the writer.
  void LoadDataPairs(TIETIFFEntries& page) {
    for (const TIETIFFDataPair& pair : pairs_) {
      const int io = FindIn(page, pair.OffsetTag);
      if (io < 0) continue;
      const int ic = FindIn(page, pair.CountTag);
      if (ic < 0) {
        if (pair.OffsetTag != kTagJPEGIF) Erase(page, pair.OffsetTag);
        continue;
      }
      TIETIFFEntry& off = page[io];
      const TIETIFFEntry& cnt = page[ic];
      bool ok = off.Count == cnt.Count && off.Kind != ietekSubIFD && cnt.Kind != ietekSubIFD &&
                (off.Type == 3 || off.Type == 4 || off.Type == 13) && (cnt.Type == 3 || cnt.Type == 4);
      // The interchange stream is one block that must be a JPEG stream.
      if (pair.OffsetTag == kTagJPEGIF) ok = ok && off.Count == 1;
      std::vector<std::vector<uint8_t>> blocks;
      std::vector<uint32_t> sources;
      for (int64_t i = 0; ok && i < off.Count; ++i) {
        const int64_t at = ElementOf(off, i, le_);
        const int64_t len = ElementOf(cnt, i, le_);
        if (at + len > size_ || !Take(len)) {
          ok = false;
          break;
        }
        std::vector<uint8_t> block(static_cast<size_t>(len));
        if (!ReadAt(at, block.data(), len)) ok = false;
        blocks.push_back(std::move(block));
        sources.push_back(static_cast<uint32_t>(at));
      }
      if (ok && pair.OffsetTag == kTagJPEGIF) ok = IsJpegStream(blocks[0]);
      if (!ok) {
        Erase(page, pair.OffsetTag);
        continue;
      }
      off.Kind = ietekBlocks;
      off.Type = 4;
      off.Data.clear();
      std::memset(off.Value, 0, 4);
      off.Blocks = std::move(blocks);
      off.SourceOffsets = std::move(sources);
    }
  }

  TStream& s_;
  TIETIFFHandler& h_;
  int64_t base_ = 0;
  int64_t size_ = 0;
  int64_t budget_ = 0;
  bool le_ = true;
  std::vector<TIETIFFDataPair> pairs_;
  std::set<int64_t> visited_;
};

// Lays the structure out in memory; positions count from the TIFF header.
class Writer {
public:
  explicit Writer(bool le) : le_(le) {}
  std::vector<uint8_t> out;

  void Align() {
    if (out.size() & 1) out.push_back(0);
  }
  int64_t Pos() const { return static_cast<int64_t>(out.size()); }
  void Set(int64_t at, uint64_t v, int bytes) { Put(out.data() + at, v, bytes, le_); }
  void Append(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
    if (out.size() > 0xFFFFFFFFull) throw EWriteError("The TIFF structure exceeds 4 GB");
  }

  // The count and offsets of the entry at `slot`: one offset in the entry,
  // more in an array written at the end.
  void SetOffsets(int64_t slot, const std::vector<int64_t>& positions) {
    Set(slot + 4, positions.size(), 4);
    if (positions.size() == 1) {
      Set(slot + 8, static_cast<uint64_t>(positions[0]), 4);
    } else if (!positions.empty()) {
      Align();
      const int64_t at = Pos();
      out.resize(out.size() + 4 * positions.size());
      for (size_t i = 0; i < positions.size(); ++i) Set(at + 4 * static_cast<int64_t>(i), positions[i], 4);
      Set(slot + 8, static_cast<uint64_t>(at), 4);
    }
  }

  // Writes a directory at the current end; returns the position of its link.
  int64_t WriteIFD(const TIETIFFEntries& src) {
    std::vector<const TIETIFFEntry*> sorted;
    for (const TIETIFFEntry& e : src) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->Tag < b->Tag; });

    const int is = FindIn(src, kTagStripOffsets);
    const int ij = FindIn(src, kTagJPEGIF);
    const TIETIFFEntry* strips = is >= 0 && src[is].Kind == ietekBlocks ? &src[is] : nullptr;
    const int ic = FindIn(src, kTagCompression);
    const bool jpegBlocks = ij >= 0 && src[ij].Kind == ietekBlocks;
    // An old-style JPEG page gets a StripOffsets entry at its start of scan.
    const bool addStrips = jpegBlocks && is < 0 && ic >= 0 && ElementOf(src[ic], 0, le_) == 6;
    // A lone interchange offset (one SHORT or LONG) is kept only when it names
    // the first strip and that strip is a JPEG stream; it then tells where the
    // strip is written.
    const bool loneJpegKept = ij >= 0 && !jpegBlocks && strips && !strips->SourceOffsets.empty() &&
                              src[ij].Kind == ietekValue && (src[ij].Type == 3 || src[ij].Type == 4) &&
                              src[ij].Count == 1 && ElementOf(src[ij], 0, le_) == strips->SourceOffsets[0] &&
                              IsJpegStream(strips->Blocks[0]);

    // Slots: nullptr is the StripOffsets entry added for the interchange stream.
    std::vector<const TIETIFFEntry*> slots;
    for (const TIETIFFEntry* e : sorted) {
      if (e->Tag == kTagJPEGIF && !jpegBlocks && !loneJpegKept) continue;
      if (e->Tag > kTagStripOffsets && addStrips &&
          std::find(slots.begin(), slots.end(), nullptr) == slots.end())
        slots.push_back(nullptr);
      slots.push_back(e);
    }

    const int64_t ifd = Pos();
    const int64_t n = static_cast<int64_t>(slots.size());
    out.resize(static_cast<size_t>(ifd + 2 + 12 * n + 4), 0);
    Set(ifd, static_cast<uint64_t>(n), 2);
    int64_t addedSlot = -1;
    int64_t firstStrip = -1;
    for (int64_t k = 0; k < n; ++k) {
      const int64_t slot = ifd + 2 + 12 * k;
      const TIETIFFEntry* e = slots[static_cast<size_t>(k)];
      if (!e) {
        addedSlot = slot;
        Set(slot, kTagStripOffsets, 2);
        Set(slot + 2, 4, 2);
        Set(slot + 4, 1, 4);
        continue;
      }
      Set(slot, e->Tag, 2);
      Set(slot + 2, e->Type, 2);
      Set(slot + 4, e->Count, 4);
      switch (e->Kind) {
        case ietekValue:
          if (e->Tag == kTagJPEGIF) {  // the kept lone offset: the first strip's new place
            Set(slot + 2, 4, 2);
            Set(slot + 4, 1, 4);
            Set(slot + 8, static_cast<uint64_t>(std::max<int64_t>(firstStrip, 0)), 4);
          } else {
            std::memcpy(out.data() + slot + 8, e->Value, 4);
          }
          break;
        case ietekData: {
          Align();
          const int64_t at = Pos();
          Append(e->Data.data(), e->Data.size());
          Set(slot + 8, static_cast<uint64_t>(at), 4);
          break;
        }
        case ietekSubIFD: {
          Align();
          const int64_t at = Pos();
          WriteIFD(e->SubIFD);  // its link stays 0
          Set(slot + 8, static_cast<uint64_t>(at), 4);
          break;
        }
        case ietekSubIFDs: {
          std::vector<int64_t> positions;
          for (const TIETIFFEntries& sub : e->SubIFDs) {
            Align();
            positions.push_back(Pos());
            WriteIFD(sub);  // its link stays 0
          }
          SetOffsets(slot, positions);
          break;
        }
        case ietekBlocks: {
          std::vector<int64_t> positions;
          for (const auto& block : e->Blocks) {
            positions.push_back(Pos());
            Append(block.data(), block.size());
          }
          Set(slot + 2, 4, 2);
          SetOffsets(slot, positions);
          if (e->Tag == kTagStripOffsets && !positions.empty()) firstStrip = positions[0];
          if (e->Tag == kTagJPEGIF && addedSlot >= 0 && !positions.empty()) {
            // StripOffsets of the old-style JPEG page: its start of scan.
            const auto& block = e->Blocks[0];
            int64_t sos = 0;
            for (size_t i = 0; i + 1 < block.size(); ++i)
              if (block[i] == 0xFF && block[i + 1] == 0xDA) {
                sos = static_cast<int64_t>(i);
                break;
              }
            Set(addedSlot + 8, static_cast<uint64_t>(positions[0] + sos), 4);
          }
          break;
        }
      }
    }
    return ifd + 2 + 12 * n;
  }

private:
  bool le_;
};

}  // namespace

TIETIFFHandler::TIETIFFHandler(const std::string& fileName) { LoadFromFile(fileName); }

TIETIFFHandler::TIETIFFHandler(TStream& stream) { LoadFromStream(stream); }

std::unique_ptr<TIETIFFHandler> TIETIFFHandler::CreateFromFile(const std::string& fileName) {
  return std::make_unique<TIETIFFHandler>(fileName);
}

std::unique_ptr<TIETIFFHandler> TIETIFFHandler::CreateFromStream(TStream& stream) {
  return std::make_unique<TIETIFFHandler>(stream);
}

std::vector<TIETIFFDataPair> TIETIFFHandler::DataPairs() const {
  std::vector<TIETIFFDataPair> p = {{273, 279}, {324, 325}, {513, 514}};
  if (Version == 444) {
    p.push_back({48320, 48321});
    p.push_back({48322, 48323});
  }
  return p;
}

void TIETIFFHandler::Clear() {
  Pages.clear();
  BigEndian = false;
  Version = 0;
}

void TIETIFFHandler::LoadFromStream(TStream& stream) {
  Clear();
  try {
    Loader(stream, *this).Run();
  } catch (const EStreamError&) {
    // A stream that fails part-way: keep the pages read so far.
  } catch (const std::bad_alloc&) {
  }
}

void TIETIFFHandler::LoadFromFile(const std::string& fileName) {
  Clear();
  if (!IEFileExists(fileName)) return;
  TIEWideFileStream f(fileName, fmOpenRead | fmShareDenyNone);
  LoadFromStream(f);
}

int TIETIFFHandler::FindTag(int page, uint16_t tag) const {
  if (page < 0 || page >= PageCount()) return -1;
  return FindIn(Pages[static_cast<size_t>(page)], tag);
}

int64_t TIETIFFHandler::GetIntegerValue(const TIETIFFEntries& entries, uint16_t tag, int64_t index) const {
  const int i = FindIn(entries, tag);
  if (i < 0) return 0;
  const TIETIFFEntry& e = entries[static_cast<size_t>(i)];
  if (e.Kind == ietekBlocks)
    return index >= 0 && index < static_cast<int64_t>(e.SourceOffsets.size()) ? e.SourceOffsets[index] : 0;
  return ElementOf(e, index, !BigEndian);
}

void TIETIFFHandler::AddTag(TIETIFFEntries& entries, uint16_t tag, double value, uint16_t type) {
  const bool le = !BigEndian;
  Erase(entries, tag);
  TIETIFFEntry e;
  e.Tag = tag;
  e.Type = type;
  e.Count = 1;
  uint8_t b[8] = {0};
  int n = IETIFFTypeSize(type);
  switch (type) {
    case 5: case 10: {
      const double num = std::trunc(value * 10000);
      Put(b, static_cast<uint64_t>(static_cast<int64_t>(num)), 4, le);
      Put(b + 4, 10000, 4, le);
      break;
    }
    case 11: {
      const float f = static_cast<float>(value);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      Put(b, u, 4, le);
      break;
    }
    case 12: {
      uint64_t u;
      std::memcpy(&u, &value, 8);
      Put(b, u, 8, le);
      break;
    }
    default:
      Put(b, static_cast<uint64_t>(static_cast<int64_t>(value)), n, le);
      break;
  }
  if (n > 4) {
    e.Kind = ietekData;
    e.Data.assign(b, b + n);
  } else {
    std::memcpy(e.Value, b, 4);
  }
  entries.push_back(std::move(e));
}

void TIETIFFHandler::AddTag(TIETIFFEntries& entries, uint16_t tag, const std::string& text) {
  Erase(entries, tag);
  TIETIFFEntry e;
  e.Tag = tag;
  e.Type = 2;
  e.Count = static_cast<uint32_t>(text.size() + 1);
  std::vector<uint8_t> d(text.begin(), text.end());
  d.push_back(0);
  if (d.size() > 4) {
    e.Kind = ietekData;
    e.Data = std::move(d);
  } else {
    std::memcpy(e.Value, d.data(), d.size());
  }
  entries.push_back(std::move(e));
}

void TIETIFFHandler::CopyTag(int destinationPage, int sourceIndex, int sourcePage, const TIETIFFHandler& source) {
  if (sourceIndex < 0 || sourcePage < 0 || sourcePage >= source.PageCount() || destinationPage < 0 ||
      destinationPage >= PageCount() || source.BigEndian != BigEndian)
    return;
  const TIETIFFEntries& from = source.Pages[static_cast<size_t>(sourcePage)];
  if (sourceIndex >= static_cast<int>(from.size())) return;
  TIETIFFEntry copy = from[static_cast<size_t>(sourceIndex)];  // blocks and sub-directories duplicated
  TIETIFFEntries& to = Pages[static_cast<size_t>(destinationPage)];
  Erase(to, copy.Tag);
  to.push_back(std::move(copy));
}

void TIETIFFHandler::SaveToStream(TStream& stream, int page) {
  Writer w(!BigEndian);
  w.out.resize(8, 0);
  w.out[0] = w.out[1] = BigEndian ? 'M' : 'I';
  w.Set(2, Version, 2);
  std::vector<size_t> written;
  if (page < 0 || page >= PageCount()) {
    written.resize(Pages.size());
    std::iota(written.begin(), written.end(), 0);
  } else {
    written.push_back(static_cast<size_t>(page));
  }
  int64_t link = 4;  // the header's first-directory offset
  for (size_t p : written) {
    w.Align();
    w.Set(link, static_cast<uint64_t>(w.Pos()), 4);
    link = w.WriteIFD(Pages[p]);
  }
  stream.WriteBuffer(w.out.data(), w.Pos());
}

void TIETIFFHandler::SaveToFile(const std::string& fileName, int page) {
  TIEWideFileStream f(fileName, ieFileCreateMode, iefcAtomic);
  SaveToStream(f, page);
  f.Commit();
}
