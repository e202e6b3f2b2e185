/*
 * Steps one process-wide seed by a compare-exchange loop, so concurrent callers each take a
 * distinct step.
 */
#include "platform/base/random.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<uint32_t> g_seed{0};

uint32_t Next() {
  uint32_t s = g_seed.load(std::memory_order_relaxed);
  uint32_t n;
  do {
    n = s * 134775813u + 1u;
  } while (!g_seed.compare_exchange_weak(s, n, std::memory_order_relaxed));
  return n;
}
}  // namespace

uint32_t RandSeed() { return g_seed.load(); }
void SetRandSeed(uint32_t seed) { g_seed.store(seed); }

int32_t Random(int32_t range) {
  // Stepped before the range test, so a call with range 0 still advances the sequence.
  const uint32_t s = Next();
  if (range <= 0) return 0;
  // Scales without division: s = 0x80000000 with range 10 gives 5.
  return static_cast<int32_t>((static_cast<uint64_t>(s) * static_cast<uint32_t>(range)) >> 32);
}

double RandomFloat() { return static_cast<double>(Next()) / 4294967296.0; }

void Randomize() {
  g_seed.store(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
}
