// Windows metafile pictures: our own player for Windows metafiles (plain or
// behind the placeable header) and enhanced metafiles, the platform's metafile
// picture. It draws as the platform's graphics device does, without
// antialiasing: pens, brushes (solid, hatched, DIB patterns), fonts, window and
// viewport mapping with the map modes, the enhanced world transform, saved
// states, lines, polygons, rectangles, ellipses, arcs, chords, pies, Bézier
// curves and paths, text, clip rectangles and DIB blits. Other records are
// skipped by their size. Every size, count, index and nesting depth read from
// the data is checked; a record that does not fit stops playback.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class TMetafile {
public:
  // Takes a copy of the bytes. False (and an empty picture) when they start
  // with neither metafile header. ScreenDpiX/Y: the resolution at which the
  // picture's physical size becomes pixels.
  bool LoadFromBuffer(const uint8_t* Data, size_t Size, int32_t ScreenDpiX, int32_t ScreenDpiY);
  bool Empty() const { return data_.empty(); }
  bool Enhanced() const { return enhanced_; }
  // The picture's own size in pixels: the enhanced frame, or the placeable box
  // over its units per inch, at the screen resolution; a plain metafile's first
  // window extent. 0 when unknown.
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // Plays the picture stretched over a Width x Height surface of 32-bit
  // premultiplied ARGB pixels (0xAARRGGBB, rows top-down, Stride bytes apart),
  // drawing over what it holds. False when a damaged record stopped playback
  // (what was drawn until then stays). Text needs a Qt GUI application object
  // and is left out without one.
  // MaxWork (when 0 or more) bounds the playback's work: every record counts
  // one, and every drawing the surface pixels of its box (an outline its
  // length times its width). Playback stops, false, once the records' work
  // passes it: a few bytes of records that each paint the whole surface
  // end as a damaged file does. The same work is charged to the load open
  // on the thread (platform/base/loadbudget.h), and playback stops when the
  // load's budget refuses it.
  bool Play(uint32_t* Pixels, int32_t Width, int32_t Height, int64_t Stride, int64_t MaxWork = -1) const;

private:
  std::vector<uint8_t> data_;
  bool enhanced_ = false;
  bool placeable_ = false;
  int32_t width_ = 0, height_ = 0;
  int32_t dpiX_ = 96, dpiY_ = 96;
};
