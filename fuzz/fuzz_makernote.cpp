// Maker-note reader: the first byte chooses the file's byte order, the next two
// (little-endian) how far into the TIFF structure the note lies; the rest is the
// note. A note that reads is
// written again and must read back to the same entries and data.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/iemakernote.h"
#include "core/iestreams.h"

namespace {

bool SameData(TIETagsHandler& a, int i, TIETagsHandler& b, int j) {
  const TIEMakerNoteEntry& x = a.Entries[i];
  const TIEMakerNoteEntry& y = b.Entries[j];
  if (x.Tag != y.Tag || x.Type != y.Type || x.Count != y.Count) return false;
  const int64_t n = int64_t(IETIFFTypeSize(x.Type)) * x.Count;
  if (n <= 4) return x.Value == y.Value;
  if (x.Value + n > a.TagStream.Size() || y.Value + n > b.TagStream.Size()) return false;
  return std::memcmp(a.TagStream.Memory() + x.Value, b.TagStream.Memory() + y.Value, size_t(n)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool le = data[0] & 1;
  const int64_t headerPos = -int64_t(data[1] | data[2] << 8);
  TIEMemStream in(data + 3, int64_t(size - 3));
  TIETagsHandler h;
  h.ReadFromStream(in, int64_t(size - 3), le, headerPos);
  if (h.EntryCount() == 0) return 0;

  TMemoryStream out;
  out.SetSize(40);
  out.SetPosition(40);
  const int64_t len = h.WriteToStream(out, 16);
  if (len == 0) return 0;
  if (out.Size() != 40 + len) std::abort();
  out.SetPosition(40);
  TIETagsHandler back;
  // Written notes of mode 0 are little-endian.
  back.ReadFromStream(out, len, true, 16);
  if (back.EntryCount() != h.EntryCount()) std::abort();
  for (int i = 0; i < h.EntryCount(); ++i)
    if (!SameData(h, i, back, i)) std::abort();
  return 0;
}
