// The process-wide pseudo-random generator of the run-time library: a 32-bit
// linear congruential generator (state = state * 134775813 + 1 mod 2^32) whose
// result for a range n is the high 32 bits of state * n. Effects that must
// reproduce the same sequence rely on it.
#pragma once
#include <cstdint>

uint32_t RandSeed();
void SetRandSeed(uint32_t seed);
// 0 <= result < range (0 when range <= 0).
int32_t Random(int32_t range);
// A value in [0, 1).
double RandomFloat();
void Randomize();
