// Text and run-length encoders: ASCII85 and PackBits for the PostScript and PDF
// page writers, Base64 for the text export of an encoded image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/stream.h"

// --- ASCII85 (as PostScript's ASCII85Decode reads it) ---
// Groups of 4 bytes (first byte most significant; the last group may hold 1 to 3)
// give 5 base-85 digits + 33, n + 1 of them for a short last group, "z" for a full
// group of zeros. CR LF follows a group once the line holds more than 74
// characters (lines of 75 to 79). The data ends with "~>" CR LF; an empty input
// writes only that end.

// The most characters IEASCII85Encode writes for count input bytes.
int64_t IEASCII85EncodedMaxSize(int64_t count);

// Encodes count bytes at source into output, advancing both; outputCapacity is
// the room at output and must be at least IEASCII85EncodedMaxSize(count), else
// EInvalidOperation is raised before anything is written. The characters of the
// groups (not the breaks nor the end) are added to counter. Returns the characters
// written, breaks and end included.
int64_t IEASCII85Encode(const uint8_t*& source, int64_t count, char*& output, int64_t outputCapacity,
                        int64_t& counter);
// The same into a new string.
std::string IEASCII85Encode(const void* source, int64_t count);

// --- PackBits with the end-of-data byte 128 (PostScript RunLengthDecode) ---
// A run of 2 to 128 equal bytes gives 257 - run and the byte; otherwise a literal
// of up to 128 bytes gives length - 1 and the bytes. A literal extends while each
// byte differs from the one before; it ends with the first byte of an equal pair,
// and the next group starts at the pair's second byte.

// The most bytes IERunLengthEncode writes for length input bytes. Literals split
// at equal pairs can be as short as 2 bytes, so this is length + ceil(length / 2) + 1.
int64_t IERunLengthEncodedMaxSize(int64_t length);

// Encodes length bytes at source into output (outputCapacity bytes of room, at
// least IERunLengthEncodedMaxSize(length), else EInvalidOperation before anything
// is written). Returns the bytes written, the end byte included.
int64_t IERunLengthEncode(const uint8_t* source, int64_t length, uint8_t* output, int64_t outputCapacity);
// The same into a new vector.
std::vector<uint8_t> IERunLengthEncode(const void* source, int64_t length);

// --- Base64 (standard alphabet, '=' padding) ---
// Encodes stream from its current position to its end into text: lines of
// ceil(lineLength / 4) groups of 4 characters (at least one), each line ended by
// lineBreak. An empty stream writes nothing. Output goes out in large blocks; a
// short write raises EWriteError.
void IEBase64EncodeStream(TStream& stream, TStream& text, int lineLength, const std::string& lineBreak = "\n");
