// Recognition of the EXIF identifier that opens an APP1 payload.
#pragma once
#include <cstdint>

// True when the block holds at least the five bytes "Exif", 0. Never reads past
// length; a null address or a shorter block is not EXIF.
bool IEIsExifHeader(const void* data, int64_t length);
