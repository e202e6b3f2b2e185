// The clipboard's plain bitmaps, over the toolkit's clipboard: whether it
// holds an image, reading it as a 24-bit bitmap with its transparency and
// placing one. Without a GUI application object there is no clipboard (it
// holds nothing, placing does nothing). On the offscreen platform the
// clipboard lives in the process.
#pragma once
#include <cstdint>
#include <vector>

class TBitmap;

// True when the clipboard holds an image in any form the toolkit can read.
bool IEClipboardHasBitmap();

enum TIEClipboardRead { iecrNone, iecrTooLarge, iecrRead };
// The clipboard's image into Bitmap as pf24bit (colour tables resolved; the
// colours as stored, also under transparent pixels). When Alpha is given it
// receives the image's transparency, one byte per pixel (0 transparent, 255
// opaque), rows from the top, Width bytes each; it is left empty for an
// image that is opaque everywhere. An image of more than MaxPixels pixels is
// refused with iecrTooLarge before any copy is made; Bitmap and Alpha change
// only with iecrRead.
TIEClipboardRead IEClipboardReadBitmap(TBitmap& Bitmap, int64_t MaxPixels, std::vector<uint8_t>* Alpha = nullptr);

// Places a copy of the bitmap on the clipboard as an image; false when there
// is no clipboard or the bitmap is empty. Alpha, when not null, holds the
// transparency as IEClipboardReadBitmap gives it (Width x Height bytes): the
// image is offered with its alpha channel (a PNG with alpha to other programs).
bool IEClipboardSetBitmap(const TBitmap& Bitmap, const uint8_t* Alpha = nullptr);
