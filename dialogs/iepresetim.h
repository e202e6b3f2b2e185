// The preset images: four decorative frames (a white card, a film strip, a
// notebook page and a picture frame), each a PNG file in the program's
// constant data with the rectangle inside it where a picture is meant to sit.
// The family's start-up builds the list and its shut-down frees it; nothing in
// the program reads it: it is there for an application that frames pictures.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/component.h"
#include "platform/graphics/canvas.h"

class TIEPresetImage : public TObject {
public:
  int32_t DataSize = 0;            // bytes of Data
  const uint8_t* Data = nullptr;   // a complete PNG file (constant data, not owned)
  int32_t FileType = 0;            // always 8 (PNG)
  TRect PictureRect;               // where a picture sits, in image pixels
};

// Builds the list of the four records (family start-up).
void IEPresetImInit();
// Frees the records and the list and clears the reference; nothing when there
// is no list (family shut-down).
void IEPresetImFree();
// The list, or nil outside the family's start-up and shut-down.
const std::vector<std::unique_ptr<TIEPresetImage>>* IEPresetImages();
