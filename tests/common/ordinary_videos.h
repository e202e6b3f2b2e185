// Ordinary videos, made at test time by ffmpeg, and ffmpeg's own reading of
// them (the frame count, frame k as the program converts it), for the tests
// that read every frame of a video through imgtool and through Open Image:
// program streams with and without B-frames, B-frames in AVI (which stores
// no presentation times), H.264 in MP4 and Matroska, and a still video whose
// few bytes name a large frame hundreds of times.
#pragma once
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/common/fewrows.h"
#include "tests/common/ordinary_files.h"
#include "tests/common/testutil.h"

namespace ordinaryvideos {

struct TVideo {
  const char* name;
  const char* file;
  const char* make;  // ffmpeg's arguments before the output file
  // Runs when the table is trimmed (the thread sanitizer stage): the files
  // whose frames come by the paths the others share.
  bool few = false;
};

inline const std::vector<TVideo>& Videos() {
  static const std::vector<TVideo> videos = {
      {"MPEG-1 program stream", "m1.mpg", "-f lavfi -i testsrc2=s=176x144:r=25:d=4 -c:v mpeg1video -f mpeg"},
      {"MPEG-2 program stream", "m2.mpg", "-f lavfi -i testsrc2=s=176x144:r=25:d=4 -c:v mpeg2video -f mpeg"},
      {"MPEG-2 DVD-style, GOP of 15 with two B-frames", "dvd.mpg",
       "-f lavfi -i testsrc2=s=176x144:r=25:d=6 -c:v mpeg2video -q:v 4 -g 15 -bf 2 -f vob", true},
      {"H.264 with B-frames in AVI", "x264.avi", "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -c:v libx264", true},
      {"MPEG-4 with two B-frames in AVI", "mpeg4.avi", "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -c:v mpeg4 -bf 2"},
      {"H.264 in MP4", "x264.mp4", "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -c:v libx264", true},
      {"H.264 in Matroska", "x264.mkv", "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -c:v libx264"},
      // Some 12 bytes a frame (one key frame, then frames that repeat it)
      // name a frame of 2 megapixels each: the frames together, and what
      // decoding and handing on each of them costs, are far more than the
      // file's bytes can hold; each alone is not.
      {"a still H.264 MP4, 600 frames of 1920x1080 in 17 KB", "still.mp4",
       "-f lavfi -i color=c=gray:s=1920x1080:r=30:d=20 -c:v libx264 -preset ultrafast -g 600"},
  };
  return videos;
}

// Whether the trimmed table (tests/common/fewrows.h) leaves the video out.
inline bool TrimmedAway(const TVideo& v) { return FewRowsLimit() != 0 && !v.few; }

inline bool HaveFFmpeg() { return HaveTool("ffmpeg") && HaveTool("ffprobe"); }

// Writes the video to file; false when ffmpeg failed.
inline bool Make(const TVideo& v, const std::string& file) {
  return RunTool(std::string("ffmpeg -nostdin -v error -y ") + v.make + " " + ShellQuote(file)) == 0;
}

// The colour conversion the media source makes (swscale's, taking chroma by
// the nearest sample), so that ffmpeg's frames are its exact pixels.
inline const char* const kConversion = "scale=flags=neighbor,format=rgb24";

// The frames ffprobe decodes.
inline int ProbeFrameCount(const std::string& file) {
  return std::atoi(TrimLineEnds(CaptureOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                              "stream=nb_read_frames -of csv=p=0 " +
                                              ShellQuote(file)))
                       .c_str());
}

// ffmpeg's frames `picks` (in ascending order) of `file`, through PPM files
// in dir.
inline bool FFmpegFrames(const std::string& file, const std::string& dir, const std::vector<int>& picks,
                         std::map<int, ordinaryfiles::TPixels>& out) {
  std::string select;
  for (int k : picks) select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(k) + ")";
  if (RunTool("ffmpeg -nostdin -v error -y -i " + ShellQuote(file) + " -vf " +
              ShellQuote("select=" + select + "," + kConversion) + " -vsync passthrough " +
              ShellQuote(dir + "/ff%d.ppm")) != 0)
    return false;
  for (size_t i = 0; i < picks.size(); ++i)
    if (!ordinaryfiles::ReadNetpbm(dir + "/ff" + std::to_string(i + 1) + ".ppm", out[picks[i]])) return false;
  return true;
}

}  // namespace ordinaryvideos
