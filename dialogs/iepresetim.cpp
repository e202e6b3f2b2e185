/*
 * Keeps one file-wide list of image records whose Data points into constant arrays. The list
 * exists from IEPresetImInit until IEPresetImFree; outside that span IEPresetImages gives null.
 */
#include "dialogs/iepresetim.h"

#include "core/iefiletypes.h"

namespace {
#include "dialogs/data/presetim.inc"

std::unique_ptr<std::vector<std::unique_ptr<TIEPresetImage>>> g_presets;

// N is deduced from the array's type, so DataSize is the array's full length; a plain pointer
// would not match.
template <size_t N>
std::unique_ptr<TIEPresetImage> Preset(const unsigned char (&data)[N], TRect picture) {
  auto p = std::make_unique<TIEPresetImage>();
  p->DataSize = static_cast<int32_t>(N);
  p->Data = data;
  p->FileType = ioPNG;
  p->PictureRect = picture;
  return p;
}
}  // namespace

void IEPresetImInit() {
  auto list = std::make_unique<std::vector<std::unique_ptr<TIEPresetImage>>>();
  list->push_back(Preset(kPresetImage0, Rect(18, 29, 140, 119)));   // white card
  list->push_back(Preset(kPresetImage1, Rect(13, 1, 95, 98)));      // film strip
  list->push_back(Preset(kPresetImage2, Rect(30, 14, 147, 92)));    // notebook page
  list->push_back(Preset(kPresetImage3, Rect(17, 17, 131, 131)));   // picture frame
  // Assigned only once complete; a repeated call frees the earlier list and its records.
  g_presets = std::move(list);
}

void IEPresetImFree() { g_presets.reset(); }

const std::vector<std::unique_ptr<TIEPresetImage>>* IEPresetImages() { return g_presets.get(); }
