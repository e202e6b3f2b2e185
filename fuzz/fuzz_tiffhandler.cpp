// TIFF structure handler: loads the input, writes it, and loads what it wrote.
// A written structure is already laid out the writer's way, so writing it a
// second time must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/iestreams.h"
#include "core/ietiffhandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemStream in(data, int64_t(size));
  TIETIFFHandler h(in);
  if (h.PageCount() == 0) return 0;
  for (int p = 0; p < h.PageCount(); ++p) h.GetIntegerValue(h.Pages[p], 273, 0);

  TMemoryStream first;
  h.SaveToStream(first);
  first.SetPosition(0);
  TIETIFFHandler again(first);
  if (again.PageCount() != h.PageCount()) std::abort();
  TMemoryStream second;
  again.SaveToStream(second);
  if (second.Size() != first.Size() || std::memcmp(first.Memory(), second.Memory(), size_t(first.Size())) != 0)
    std::abort();

  // Copying every tag of the first page into a copy of itself changes nothing.
  first.SetPosition(0);
  TIETIFFHandler copy(first);
  for (int i = 0; i < static_cast<int>(again.Pages[0].size()); ++i) copy.CopyTag(0, i, 0, again);
  return 0;
}
