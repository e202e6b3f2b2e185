// New universally unique identifiers (random, version 4).
#pragma once
#include <array>
#include <cstdint>

// 16 bytes in the standard's order (the first group's most significant byte first).
std::array<uint8_t, 16> IENewUuidBytes();
