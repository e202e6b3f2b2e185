// TIFF directory layer: walks every IFD of the input and calls each getter on
// each entry, with the TIFF header at the start of the data and at a position
// inside it (the first input byte chooses it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/iemakernote.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/tiffdir.h"

namespace {

void WalkAll(TIEMemStream& s, int64_t base) {
  uint8_t h[8] = {0};
  s.SetPosition(base);
  if (s.Read(h, 8) != 8) return;
  TIFFDirectory d;
  d.IsIntel = h[0] == 'I';
  d.Stream = &s;
  d.BaseOffset = base;
  const uint32_t first = d.IsIntel ? (h[4] | h[5] << 8 | h[6] << 16 | uint32_t(h[7]) << 24)
                                   : (uint32_t(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7]);
  int count = 0;
  TIFFReadIFD(0, first, d, count);
  if (count > TIFFMaxIFDs) std::abort();
  const int pages = count < 64 ? count : 64;
  TIOParamsVals params;
  TIETagsHandler notes;
  for (int p = 0; p < pages; ++p) {
    int again = 0;
    if (!TIFFReadIFD(p, first, d, again)) continue;
    if (again != count) std::abort();
    for (int i = 0; i < d.EntryCount; ++i) {
      const uint16_t tag = d.Entries[i].Tag;
      std::vector<uint32_t> a;
      std::vector<uint8_t> raw;
      std::string text;
      std::u16string wide;
      TIFFGetTagInt(d, tag, 0);
      TIFFEntryValue(d, i);
      TIFFGetTagIntAt(d, tag, 1, 0);
      TIFFGetTagArray(d, a, tag);
      TIFFGetTagRational(d, tag, 0);
      TIFFGetTagRationalAt(d, tag, 2, 0);
      if (TIFFGetTagRaw(d, tag, raw) && int64_t(raw.size()) > s.Size()) std::abort();
      TIFFGetTagString(d, tag, true, text);
      TIFFGetTagInlineString(d, i);
      TIFFGetTagWideString(d, tag, wide);
      TIFFWideToUTF8(wide);
      TIFFBytesToDotted(text);
      // The IFD at an entry's value, as the SubIFD, EXIF and GPS pointers are read.
      TIFFDirectory sub;
      sub.IsIntel = d.IsIntel;
      sub.Stream = &s;
      sub.BaseOffset = base;
      if (tag == 330 || tag == 34665 || tag == 34853) TIFFReadIFDAt(uint32_t(TIFFEntryIntAt(d, i, 0)), sub);
    }
    TIFFReadMakerNote(d, 37500, notes);
    TIFFReadAnnotations(d, params);
    TIFFReadICC(d, &params);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream s(data, int64_t(size));
  WalkAll(s, 0);
  if (size > 1) WalkAll(s, data[size - 1] % size);
  return 0;
}
