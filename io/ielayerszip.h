// zlib for the layers stream's pixel blocks, apart from the units that see
// the colour names (the compression levels share two of them).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

class TStream;

// Deflates n bytes at the default level and appends them to out.
void IELayersDeflate(const void* data, int64_t n, TStream& out);
// Deflates at the default level what write puts into the stream it is given,
// as it comes, and appends it to out.
void IELayersDeflateFrom(const std::function<void(TStream&)>& write, TStream& out);
// Inflates a whole zlib block; at most maxOut bytes come out. Raises on
// damaged data.
std::vector<uint8_t> IELayersInflate(const void* data, int64_t n, int64_t maxOut);
