// The work of filling a shape as the raster engine does it, estimated before
// it is done: readers of outside drawings (metafiles, vector objects) charge
// it to the load's budget, so that a few kilobytes of one polygon whose
// edges all cross every row are refused before the rasterizer runs for
// seconds.
//
// The scan converter gathers, row by row, the crossings of the shape's edges
// with the row in a search tree that is not balanced: edges that arrive in
// the order of their crossings (a zig-zag, a comb) make it a list, and each
// crossing walks past all of the row's earlier ones. So a row of c crossings
// costs up to c x c / 2 steps, beside the pixels it paints; and the converter
// walks every edge once for each band of 64 rows its shape spans. The
// estimate takes that worst case, which an ordinary outline (a few crossings
// a row) keeps small whatever its number of points.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class TIEFillWork {
public:
  // A surface of `rows` rows: only the part of an edge on it counts.
  explicit TIEFillWork(int64_t rows) : rows_(rows) {}
  // An edge from y0 to y1 (device pixels, either order). It crosses the rows
  // whose centres lie in [min, max), as the fill samples them.
  void AddEdge(double y0, double y1);
  // Each vertex after the first joined to the one before, and the last to
  // the first (a filled shape is closed). `points` of (x, y) pairs.
  void AddPolygon(const double* xy, size_t points);
  // Steps of the scan conversion of the edges added, in units of one pixel
  // painted (at most INT64_MAX / 4): the rows' crossings as above and the
  // edges' walks per band. Not the pixels of the fill itself.
  int64_t Work() const;
  size_t Edges() const { return edges_.size(); }

private:
  int64_t rows_;
  std::vector<std::pair<int64_t, int64_t>> edges_;  // rows [first, last] crossed
};
