// The screen's pixels (the platform's screen device context, bit-block
// transfer from it and its system palette): a rectangle of the desktop
// copied into a 24-bit bitmap. The copy goes through a replaceable grabber so
// that tests can stand in for the screen.
#pragma once
#include <cstdint>
#include <functional>

class TBitmap;

// Copies the desktop's rectangle (x, y, w, h), in the desktop's coordinates,
// into Bitmap as pf24bit. False, Bitmap untouched, when there is no screen,
// the size is empty or the grab gives nothing.
using TScreenGrabber = std::function<bool(int32_t x, int32_t y, int32_t w, int32_t h, TBitmap& Bitmap)>;
bool IEGrabScreenRect(int32_t x, int32_t y, int32_t w, int32_t h, TBitmap& Bitmap);
// Replaces the grabber (nullptr: the screen's own, QScreen::grabWindow).
void IESetScreenGrabber(TScreenGrabber grabber);

// The number of entries of the screen's system palette: 0, no screen here is
// palettised.
int32_t IEScreenPaletteSize();
