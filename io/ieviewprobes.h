// Probes for the three byte formats of the views that the I/O component reads
// from files: the vector-object stream ("IEV"), the layers stream
// ("VIZIDADLAYERS") and the container of layers and objects. They live here,
// beside detection, so that detection needs nothing of the views; the views'
// own members call them. Each reads from the stream's position, answers
// without raising and leaves the position where it found it.
#pragma once
#include "platform/base/stream.h"

// "IEV" and a version byte from '1' to 'R' in the first four bytes.
bool IsIEVStream(TStream& Stream);

// A 25-byte layers header: "VIZIDADLAYERS" and a little-endian int32 version of
// at least 1.
bool IsLayersStream(TStream& Stream);

// A layers-with-objects container: a little-endian uint32 that does not exceed
// the stream size, a layers stream right after it, and an IEV stream at the
// absolute position the uint32 names (the container starts at position 0 of
// its stream).
bool IsALLStream(TStream& Stream);
