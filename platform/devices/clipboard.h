// The clipboard's plain bitmaps, over the toolkit's clipboard: whether it
// holds an image, reading it as a 24-bit bitmap with its transparency and
// placing one. Without a GUI application object there is no clipboard (it
// holds nothing, placing does nothing). On the offscreen platform the
// clipboard lives in the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TBitmap;

// True when the clipboard holds an image in any form the toolkit can read.
bool IEClipboardHasBitmap();

enum TIEClipboardRead { iecrNone, iecrTooLarge, iecrUnreadable, iecrRead };
// The clipboard's image into Bitmap as pf24bit (colour tables resolved; the
// colours as stored, also under transparent pixels). When Alpha is given it
// receives the image's transparency, one byte per pixel (0 transparent, 255
// opaque), rows from the top, Width bytes each; it is left empty for an
// image that is opaque everywhere. An image of more than MaxPixels pixels is
// refused with iecrTooLarge before any copy is made, and so is one too large
// for the toolkit to decode or convert (another program's offer, whose size
// its header states); Width and Height, when given, then receive its size
// (0 where unknown). An offered image that cannot be decoded otherwise is
// iecrUnreadable. Bitmap and Alpha change only with iecrRead.
TIEClipboardRead IEClipboardReadBitmap(TBitmap& Bitmap, int64_t MaxPixels, std::vector<uint8_t>* Alpha = nullptr,
                                       int64_t* Width = nullptr, int64_t* Height = nullptr);

// The two halves of IEClipboardReadBitmap, so that the transfer and the
// conversion of a large image run off the GUI thread. What the clipboard
// holds, taken on the GUI thread without decoding it: the program's own
// image, or what another program offers. Under X nothing is asked of
// another program here: what it offers, and the bytes of the image type
// chosen, are read from it on first use, on the using thread's own
// connection to the display (iecrNone / iecfNone then when it offers no
// image); elsewhere the bytes are copied here. More than MaxBytes offered
// are refused as too large (see IEClipboardMaxBytes). Empty when the
// clipboard holds no image as far as can be told without asking.
class TIEClipboardData {
public:
  bool Empty() const { return !fImpl; }
  struct TImpl;
  std::shared_ptr<const TImpl> fImpl;
};
TIEClipboardData IEClipboardFetch(int64_t MaxBytes);
// The most bytes an offered image of MaxPixels pixels can take in any form
// (8 bytes a pixel, uncompressed 16-bit RGBA, and 1 MB of headers).
inline int64_t IEClipboardMaxBytes(int64_t MaxPixels) { return MaxPixels * 8 + (int64_t{1} << 20); }
// The fetched image into Bitmap, as IEClipboardReadBitmap gives it (the size
// checked before it is decoded). Any thread.
TIEClipboardRead IEClipboardConvert(const TIEClipboardData& Data, TBitmap& Bitmap, int64_t MaxPixels,
                                    std::vector<uint8_t>* Alpha = nullptr, int64_t* Width = nullptr,
                                    int64_t* Height = nullptr);

// The encoded bytes of fetched data (what another program offers, read from
// it now under X: any thread but the GUI thread); empty for an image the
// program placed itself (nothing to decode), and for bytes that could not be
// read, Fetched then saying why. And data made of such bytes, converted as
// fetched data are (in a decoder process, which reads what another program
// offers there rather than in the program).
enum TIEClipboardFetched { iecfRead, iecfNone, iecfTooLarge, iecfTimedOut, iecfNotSent };
std::vector<uint8_t> IEClipboardEncodedBytes(const TIEClipboardData& Data, TIEClipboardFetched* Fetched = nullptr);
TIEClipboardData IEClipboardDataFromBytes(const void* Bytes, size_t Size);

// The two halves of IEClipboardSetBitmap, so that the encoding runs off the
// GUI thread: an image made ready to be placed, with the PNG other programs
// ask for already encoded (at a fast compression level), so that serving it
// encodes nothing. Any thread. Empty for an empty bitmap.
class TIEClipboardOffer {
public:
  bool Empty() const { return !fImpl; }
  struct TImpl;
  std::shared_ptr<const TImpl> fImpl;
};
TIEClipboardOffer IEClipboardPrepare(const TBitmap& Bitmap, const uint8_t* Alpha = nullptr);
// Places a prepared offer (GUI thread); false when there is no clipboard or the offer is empty.
bool IEClipboardPlace(const TIEClipboardOffer& Offer);

// Places a copy of the bitmap on the clipboard as an image; false when there
// is no clipboard or the bitmap is empty. Alpha, when not null, holds the
// transparency as IEClipboardReadBitmap gives it (Width x Height bytes): the
// image is offered with its alpha channel (a PNG with alpha to other programs).
bool IEClipboardSetBitmap(const TBitmap& Bitmap, const uint8_t* Alpha = nullptr);
