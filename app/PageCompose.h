// The picture of a printed or PDF page, made from an image as the palette
// stores it (any pixel format, with or without an alpha plane) without a
// full-size colour copy of it: a 16000x16000 drawing scan stored at one bit a
// pixel would need 768 MB as ie24RGB, and twice that once resampled from a
// copy. The image is converted to colour and laid on the page's background a
// band of rows at a time, on the way into the resampler; the result is the
// one converting the whole image, merging its alpha and resampling would
// give, byte for byte. Any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "core/zodizevi.h"
#include "platform/graphics/color.h"

class TIEBitmap;

// Resamples source into target (made width x height, ie24RGB) with filter;
// transparent pixels lie on background. progress, when set, is told the
// percent done on the calling thread. False when it could not be made
// (memory, an empty side) or cancel was set meanwhile. source is not changed.
bool ResamplePicture(TIEBitmap& source, TIEBitmap& target, int32_t width, int32_t height, TResampleFilter filter,
                     TColor background, const std::atomic<bool>* cancel = nullptr,
                     const std::function<void(int percent)>& progress = {});
