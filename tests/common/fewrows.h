// Big tables in the thread sanitizer stage. A few tests run a long table of
// files or settings whose threaded part (the codecs' pool, the oracle tools
// started four at a time) is the same for every row: CI runs those tables
// whole in its first stage and, under the thread sanitizer, a few rows of
// each. The stage sets LUMARIS_FEW_ROWS to the count of rows (.ci/run); the
// rows run are spread over the table, its first and last included. Without
// the variable every row runs.
#pragma once

#include <cstddef>
#include <cstdlib>

// The count of rows a trimmed table runs, or 0 for all of them.
inline size_t FewRowsLimit() {
  const char* env = std::getenv("LUMARIS_FEW_ROWS");
  if (!env || !*env) return 0;
  const long n = std::strtol(env, nullptr, 10);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether row i of a table of count rows runs.
inline bool RowRuns(size_t i, size_t count) {
  const size_t n = FewRowsLimit();
  if (n == 0 || n >= count) return true;
  if (n == 1) return i == 0;
  for (size_t k = 0; k < n; ++k)
    if ((k * (count - 1) + (n - 1) / 2) / (n - 1) == i) return true;
  return false;
}
