// CCITT fax codec of the TIFF reader and writer (and the PostScript and PDF
// writers): bilevel rows to and from the run-length codes of ITU-T T.4
// (modified Huffman, Group 3 one- and two-dimensional) and T.6 (Group 4).
//
// The caller keeps the state between the rows of a strip: the bit position and
// reference line when decoding; the pending bits and the reference line when
// encoding. Decoded rows have 1 bits for white (the row is filled white and
// black runs cleared); rows to encode have 1 bits for black. Fill order 1 takes
// each byte's bits from the most significant one, fill order 2 from the least.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/base/stream.h"

// Starts the codec (family start-up): the white and black run-length
// decoding tables are built by the first decode after it.
void TifCCITTInit();
// Frees them (family shut-down). Decoders called without the codec started
// leave the row white and return the end of the data.
void TifCCITTFree();

// ---- decoding; Row takes ceil(Width / 8) bytes. Nothing is read at or past
// DataLength: missing bits count as zero bits (the end of the data) ----

// One modified Huffman row (Compression 2) from bit 0 of Data; returns the bytes used.
int64_t CcittDecodeMHLine(uint8_t* Row, const uint8_t* Data, int64_t DataLength, int FillOrder, int32_t Width);
// One one-dimensional row from BitPos; returns the bit position after it.
int64_t CcittDecode1DLine(uint8_t* Row, const uint8_t* Data, int64_t DataLength, int FillOrder, int64_t BitPos,
                          int32_t Width);
// One two-dimensional row against RefLine (the previous row, all white before
// the first row, ceil(Width / 32) x 4 bytes); the row becomes the new reference
// line. EOLFlag: rows start with EOL and a tag bit (G3 two-dimensional).
int64_t CcittDecode2DLine(uint8_t* Row, const uint8_t* Data, int64_t DataLength, bool EOLFlag, int FillOrder,
                          int64_t BitPos, uint8_t* RefLine, int32_t Width);

// ---- encoding: the whole bytes go to Stream through IESafeStreamWrite (a
// short write sets *Aborting); a partial last byte stays pending between the
// rows of a strip ----

// One row one-dimensionally, padded with zero bits to a byte (Compression 2).
void CcittEncodeMHLine(const uint8_t* Row, int32_t Width, TStream& Stream, int FillOrder,
                       std::atomic<bool>* Aborting);
// One row as EOL and the row one-dimensionally (Compression 3). A null Row ends
// the strip: the pending bits are written padded to a byte.
void CcittEncodeG3OneDLine(const uint8_t* Row, int32_t Width, TStream& Stream, int FillOrder,
                           std::atomic<bool>* Aborting, int& PendingCount, uint8_t& PendingByte);
// G3 two-dimensional (Compression 3, T4Options bit 0): the first row of a strip
// as EOL, tag 1 and one-dimensional codes, the others as EOL, tag 0 and
// two-dimensional codes. RefLine is null at the start of a strip; the encoder
// owns it until a null Row ends the strip with one EOL and frees it.
void CcittEncodeG3TwoDLine(const uint8_t* Row, int32_t Width, TStream& Stream, int FillOrder,
                           std::atomic<bool>* Aborting, uint8_t*& RefLine, int& PendingCount, uint8_t& PendingByte);
// G4 (Compression 4): each row two-dimensionally against the previous one
// (all white first); a null Row ends the strip with EOFB, pads to a byte and
// frees RefLine.
void CcittEncodeG4Line(const uint8_t* Row, int32_t Width, TStream& Stream, int FillOrder,
                       std::atomic<bool>* Aborting, uint8_t*& RefLine, int& PendingCount, uint8_t& PendingByte);
