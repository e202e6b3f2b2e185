// The clipboard's plain bitmaps, over the toolkit's clipboard: whether it
// holds an image, reading it as a 24-bit bitmap and placing one. Without a GUI
// application object there is no clipboard (it holds nothing, placing does
// nothing). On the offscreen platform the clipboard lives in the process.
#pragma once
#include <cstdint>

class TBitmap;

// True when the clipboard holds an image in any form the toolkit can read.
bool IEClipboardHasBitmap();

enum TIEClipboardRead { iecrNone, iecrTooLarge, iecrRead };
// The clipboard's image into Bitmap as pf24bit (colour tables resolved, alpha
// dropped). An image of more than MaxPixels pixels is refused with
// iecrTooLarge before any copy is made; Bitmap changes only with iecrRead.
TIEClipboardRead IEClipboardReadBitmap(TBitmap& Bitmap, int64_t MaxPixels);

// Places a copy of the bitmap on the clipboard as an image; false when there
// is no clipboard or the bitmap is empty.
bool IEClipboardSetBitmap(const TBitmap& Bitmap);
