// The work of filling a shape as the raster engine does it (see fillwork.h).
#include "platform/graphics/fillwork.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / 4;
constexpr int64_t kBandRows = 64;

int64_t Add(int64_t a, int64_t b) { return a > kMost - b ? kMost : a + b; }
}  // namespace

void TIEFillWork::AddEdge(double y0, double y1) {
  if (!std::isfinite(y0) || !std::isfinite(y1) || rows_ <= 0) return;
  const double top = std::min(y0, y1), bottom = std::max(y0, y1);
  // Rows y with top <= y + 0.5 < bottom.
  const double first = std::ceil(top - 0.5), last = std::ceil(bottom - 0.5) - 1;
  if (last < 0 || first > static_cast<double>(rows_ - 1) || first > last) return;
  edges_.emplace_back(static_cast<int64_t>(std::max(first, 0.0)),
                      static_cast<int64_t>(std::min(last, static_cast<double>(rows_ - 1))));
}

void TIEFillWork::AddPolygon(const double* xy, size_t points) {
  if (!xy || points < 2) return;
  for (size_t i = 1; i < points; ++i) AddEdge(xy[2 * i - 1], xy[2 * i + 1]);
  AddEdge(xy[2 * points - 1], xy[1]);
}

int64_t TIEFillWork::Work() const {
  if (edges_.empty()) return 0;
  // The crossings change only where an edge begins or ends: a sweep over
  // those rows, in the order of the rows (memory by edges, not by rows).
  std::vector<std::pair<int64_t, int64_t>> changes;
  changes.reserve(edges_.size() * 2);
  int64_t top = edges_[0].first, bottom = edges_[0].second;
  for (const auto& [first, last] : edges_) {
    changes.emplace_back(first, 1);
    changes.emplace_back(last + 1, -1);
    top = std::min(top, first);
    bottom = std::max(bottom, last);
  }
  std::sort(changes.begin(), changes.end());
  int64_t work = 0, crossings = 0;
  for (size_t i = 0; i < changes.size();) {
    const int64_t row = changes[i].first;
    for (; i < changes.size() && changes[i].first == row; ++i) crossings += changes[i].second;
    if (i == changes.size() || crossings <= 0) continue;
    // Rows row .. next - 1 have this many crossings each.
    const int64_t rows = changes[i].first - row;
    const int64_t c = std::min<int64_t>(crossings, int64_t{1} << 30);
    const int64_t perRow = c * c / 2 + c;
    work = Add(work, rows > kMost / perRow ? kMost : rows * perRow);
  }
  const int64_t bands = (bottom - top) / kBandRows + 1;
  const int64_t edges = static_cast<int64_t>(edges_.size());
  return Add(work, edges > kMost / bands ? kMost : edges * bands);
}
