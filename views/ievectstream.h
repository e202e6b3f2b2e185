// The vector objects' byte form: the "IEV" stream (a header, the shared
// picture table with each picture as a PNG, then the object records through
// zlib) and the container of a layers stream followed by an IEV stream.
// Everything here works on a widget-free object store, on any thread (one
// store on one thread at a time); the vector view's stream members and the
// loads of the I/O component go through it.
//
// Reading is checked throughout: every length and count is held against the
// bytes that remain before anything is allocated, groups nest at most
// kIEVMaxGroupDepth deep, and the whole stream is parsed into a new store
// before a caller's objects change, so damaged data answers false (nil) and
// changes nothing. Strings are Windows-1252 in the stream and UTF-8 in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "views/ievectstore.h"

class TStream;

// The version byte written; readers take '1' up to it.
constexpr uint8_t kIEVStreamVersion = 'R';
constexpr int32_t kIEVMaxGroupDepth = 64;
// The most object records one stream may hold, and the most bytes its records
// may inflate to: far above what a view holds, far below what would exhaust
// the machine.
constexpr int64_t kIEVMaxRecords = 262144;
constexpr int64_t kIEVMaxRecordBytes = int64_t{256} << 20;

// The 60-byte platform font record (heights, escapement, weight, the style
// bytes, quality and a 32-byte Windows-1252 face ending in a zero).
constexpr size_t kIEVLogFontSize = 60;
void IEVStoreLogFont(const TIEVLogFont& font, uint8_t* out);
// A face without a zero keeps its first 31 characters; a height's magnitude
// is kept within the formatted text's limit; a quality above 6 becomes
// fallbackQuality.
TIEVLogFont IEVLoadLogFont(const uint8_t* in, uint8_t fallbackQuality);

// Writes the store's objects as an IEV stream at the stream's position and
// leaves the position at its end. The picture table is compacted first.
// Objects of kind 0 are not written. Raises when the stream cannot be
// written or a picture cannot be encoded. With utf8Texts the texts and the
// font names stay UTF-8 (every character kept; the font records' own
// Windows-1252 faces are followed by the whole names): a form for snapshots
// in memory, read back only with utf8Texts too, never for a file.
void IEVWriteObjectsStream(TIEVObjectStore& store, TStream& stream, bool utf8Texts = false);

// Reads an IEV stream at the stream's position into a new store whose records
// take what the stream lacks from templ (the template of the store the
// objects are meant for). Nil for anything wrong, with the position put
// back; on success the position is the stream's end. Never raises.
// pixelBytes, when given, receives the bytes of the stream that can carry
// pixels: the pictures, and the records' bytes but their texts, names and
// user data, counted at most as stored (a deflated record counts as the
// bytes it was deflated into).
std::unique_ptr<TIEVObjectStore> IEVReadObjectsStream(TStream& stream, TIEVObjectStore& templ,
                                                     bool utf8Texts = false, int64_t* pixelBytes = nullptr);

// Puts the objects, picture table and measurement scale of loaded (left
// empty) in place of target's; target keeps its template, its callbacks
// fire as for a replacement of all objects.
void IEVInstallObjects(TIEVObjectStore& target, TIEVObjectStore& loaded);

// The container at the stream's position: a uint32 with the absolute
// position of the IEV part, the layers stream that writeLayers writes (false:
// it could not), then the IEV stream of store (with utf8Texts as above).
// Raises when a part cannot be written whole.
void IEVWriteContainer(TStream& stream, const std::function<bool(TStream&)>& writeLayers, TIEVObjectStore& store,
                       bool utf8Texts = false);
// The absolute position of a container's IEV part and where its layers
// stream starts, read at the stream's position (left after the uint32). False
// when the uint32 is missing or points outside the stream or into the
// container's own first bytes.
bool IEVReadContainerHead(TStream& stream, int64_t& ievPosition, int64_t& layersPosition);

// Hands loaded objects to a vector view (false, nothing done, for another
// view); defined with the view's stream members.
class TIEAbstractView;
bool IEVInstallIntoView(TIEAbstractView& view, TIEVObjectStore& loaded);

// The widget library's start-up step: installs the objects' services of the
// I/O component (loads without a view). The free step removes them.
void IEVectStreamInit();
void IEVectStreamFree();

// What the I/O component's view-less loads merge objects with: by default the
// objects' drawing, burnt in as the vector view merges them into its image
// (antialiased); answers the one it replaces.
using TIEVMergeProc = void (*)(TIEVObjectStore& store, TIEBitmap& bitmap);
TIEVMergeProc IEVSetMergeProc(TIEVMergeProc proc);
