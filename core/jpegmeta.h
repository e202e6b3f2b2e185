// The marker refresh before a JPEG save: the Photoshop resolution, the IPTC
// records, and the XMP packet of the parameter record written into its marker
// list; and the walk over the Photoshop image resources ("8BIM" blocks) of an
// APP13 payload, which reads bytes that came from a file.
#pragma once
#include <cstdint>
#include <vector>

class TIOParamsVals;

// One image resource of an APP13 payload. Offsets count from the payload's
// first byte; End is the offset after the block and its padding.
struct TIEPhotoshopResource {
  uint16_t Id = 0;
  int64_t Start = 0;       // the "8BIM" signature
  int64_t DataOffset = 0;  // the resource data
  int64_t DataSize = 0;    // as stored (without the padding byte)
  int64_t End = 0;
};

// The identifier that opens a Photoshop APP13 payload, with its zero byte.
inline constexpr char IEPhotoshopHeader[] = "Photoshop 3.0";
constexpr int64_t IEPhotoshopHeaderSize = 14;

// Walks the resource blocks of an APP13 payload: "8BIM", the 16-bit id, the
// name (a length byte and the name, padded to an even total), the 32-bit size
// and the data (padded to an even length), all big-endian. Every field must lie
// inside length. Tail is set to the offset where the walk stopped: the blocks
// fill the payload up to it, and what follows is fewer than 12 bytes (too
// short for a block; kept as it is by the routines below).
// False when the payload does not start with the Photoshop identifier or a
// block is malformed (another signature, or a field past the end); blocks
// holds the well-formed blocks before that point.
bool IEWalkPhotoshopResources(const uint8_t* data, int64_t length, std::vector<TIEPhotoshopResource>& blocks,
                              int64_t* tail = nullptr);

// Writes the resolution into the first resolution resource (0x03ED) of an
// APP13 payload: horizontal and vertical resolution as 16.16 fixed point in
// pixels per inch, each followed by unit 1 (per inch) and size unit 1 (inch).
// Only a resource whose 16 bytes lie inside the payload is changed. Nothing is
// changed, and the result is false, when the walk fails or finds no such
// resource. Values are clamped to 1..65535.
bool IEPatchPhotoshopResolution(uint8_t* data, int64_t length, int32_t dpiX, int32_t dpiY);

// A new APP13 payload from an old one and an IPTC block (a "Photoshop 3.0"
// payload holding the 0x0404 IPTC resource, or empty for no IPTC): the other
// resources of the old payload are kept in their order, the first 0x0404
// resource is replaced (further ones dropped), and the new one is appended
// when the old payload had none. An old payload that does not walk cleanly is
// replaced by the IPTC block as a whole. The result is empty when nothing is
// left (no IPTC and no other resource).
std::vector<uint8_t> IEMergePhotoshopIPTC(const uint8_t* oldData, int64_t oldLength, const uint8_t* iptcBlock,
                                          int64_t iptcLength);

// Refreshes Params.JPEG_Markers from the record before a JPEG save, in this
// order: the resolution resource of the first APP13 marker from DpiX and DpiY
// (0 or less: the default resolution); the IPTC resource when the IPTC list
// was changed by the user, or holds records while the marker list is empty;
// the XMP packet (the first XMP APP1 marker is removed, and a new one is
// appended when XMP_Info is not empty). EXIF markers are left as they are.
// False when a refreshed block needs more than one marker can carry: the
// marker list is then left exactly as it was.
bool IEJpegSyncMarkers(TIOParamsVals& Params);
