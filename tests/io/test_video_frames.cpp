// Every frame of an ordinary video, in order: item k is the k-th frame ffmpeg
// decodes, the last one included, through the palette's read in a decoder
// process (what Open Image runs) and through imgtool, for the containers and
// codecs videos come in: program streams with and without B-frames, B-frames
// in AVI (which stores no presentation times), H.264 in MP4 and Matroska, and
// a still video whose few bytes name a large frame hundreds of times.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "io/iedecoderload.h"
#include "io/iefileimages.h"
#include "platform/devices/mediagraph.h"
#include "tests/common/ordinary_files.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

using ordinaryfiles::Differs;
using ordinaryfiles::FromBitmap;
using ordinaryfiles::ImgtoolPath;
using ordinaryfiles::ReadNetpbm;
using ordinaryfiles::TPixels;

bool HaveFFmpeg() { return HaveTool("ffmpeg") && HaveTool("ffprobe"); }

struct TVideo {
  const char* name;
  const char* file;
  const char* make;  // ffmpeg's arguments before the output file
};

const TVideo kVideos[] = {
    {"MPEG-1 program stream", "m1.mpg", "-f lavfi -i testsrc2=s=176x144:r=25:d=4 -c:v mpeg1video -f mpeg"},
    {"MPEG-2 program stream", "m2.mpg", "-f lavfi -i testsrc2=s=176x144:r=25:d=4 -c:v mpeg2video -f mpeg"},
    {"MPEG-2 DVD-style, GOP of 15 with two B-frames", "dvd.mpg",
     "-f lavfi -i testsrc2=s=176x144:r=25:d=6 -c:v mpeg2video -q:v 4 -g 15 -bf 2 -f vob"},
    {"H.264 with B-frames in AVI", "x264.avi", "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -c:v libx264"},
    {"MPEG-4 with two B-frames in AVI", "mpeg4.avi", "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -c:v mpeg4 -bf 2"},
    {"H.264 in MP4", "x264.mp4", "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -c:v libx264"},
    {"H.264 in Matroska", "x264.mkv", "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -c:v libx264"},
    // Some 12 bytes a frame (one key frame, then frames that repeat it) name
    // a frame of 2 megapixels each: the frames together, and what decoding
    // and handing on each of them costs, are far more than the file's bytes
    // can hold; each alone is not.
    {"a still H.264 MP4, 600 frames of 1920x1080 in 17 KB", "still.mp4",
     "-f lavfi -i color=c=gray:s=1920x1080:r=30:d=20 -c:v libx264 -preset ultrafast -g 600"},
};

// The colour conversion the media source makes (swscale's, taking chroma by
// the nearest sample), so that ffmpeg's frames are its exact pixels.
const char* const kConversion = "scale=flags=neighbor,format=rgb24";

int ProbeFrameCount(const std::string& file) {
  return std::atoi(TrimLineEnds(CaptureOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                              "stream=nb_read_frames -of csv=p=0 " +
                                              ShellQuote(file)))
                       .c_str());
}

// ffmpeg's frames `picks` (in ascending order) of `file`, as PPM files in dir.
bool FFmpegFrames(const std::string& file, const std::string& dir, const std::vector<int>& picks,
                  std::map<int, TPixels>& out) {
  std::string select;
  for (int k : picks) select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(k) + ")";
  if (RunTool("ffmpeg -v error -y -i " + ShellQuote(file) + " -vf " +
              ShellQuote("select=" + select + "," + kConversion) + " -vsync passthrough " +
              ShellQuote(dir + "/ff%d.ppm")) != 0)
    return false;
  for (size_t i = 0; i < picks.size(); ++i)
    if (!ReadNetpbm(dir + "/ff" + std::to_string(i + 1) + ".ppm", out[picks[i]])) return false;
  return true;
}

// Reads the video as Open Image and as imgtool do (see below); a failure
// ends this video's checks only.
void CheckVideo(const TVideo& v) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File(v.file);
  ASSERT_EQ(RunTool(std::string("ffmpeg -v error -y ") + v.make + " " + ShellQuote(file)), 0);
  const int count = ProbeFrameCount(file);
  ASSERT_GT(count, 2);
  const std::vector<int> picks = {0, count / 2, count - 1};
  std::map<int, TPixels> want;
  ASSERT_TRUE(FFmpegFrames(file, dir.Path(), picks, want));

  // Open Image: every item, handed over in batches as the palette takes them.
  int items = 0;
  std::map<int, std::unique_ptr<TIEBitmap>> got;
  TIEFileImagesOptions options;
  options.OnImages = [&](std::vector<std::unique_ptr<TIEFileImage>>& images, bool) {
    for (auto& image : images) {
      if (want.count(items)) {
        got[items] = std::make_unique<TIEBitmap>();
        got[items]->Assign(&image->Image);
      }
      ++items;
    }
    return true;
  };
  const TIEFileImages read = IEReadFileImagesInDecoder(file, options);
  EXPECT_FALSE(read.Aborting) << read.Error << read.BudgetRefusal;
  EXPECT_EQ(items, count);
  for (int k : picks) {
    if (!got.count(k)) {
      ADD_FAILURE() << "no item " << k;
      continue;
    }
    TIEBitmap copy;
    EXPECT_EQ(Differs(FromBitmap(*got[k], copy), want[k], 0), "") << "item " << k;
  }

  // imgtool: the count, then frame k by itself (a process each).
  const std::string info = CaptureOutput(ShellQuote(ImgtoolPath()) + " info " + ShellQuote(file) + " 2>/dev/null");
  EXPECT_NE(info.find("ImageCount=" + std::to_string(count) + "\n"), std::string::npos) << info;
  for (int k : picks) {
    const std::string pam = dir.File("frame" + std::to_string(k) + ".pam");
    TPixels frame;
    if (RunTool(ShellQuote(ImgtoolPath()) + " dump " + ShellQuote(file) + " " + ShellQuote(pam) + " --frame " +
                std::to_string(k) + " 2>/dev/null") != 0 ||
        !ReadNetpbm(pam, frame)) {
      ADD_FAILURE() << "imgtool has no frame " << k;
      continue;
    }
    EXPECT_EQ(Differs(frame, want[k], 0), "") << "frame " << k;
  }
  EXPECT_NE(RunTool(ShellQuote(ImgtoolPath()) + " dump " + ShellQuote(file) + " " + ShellQuote(dir.File("past.pam")) +
                    " --frame " + std::to_string(count) + " 2>/dev/null"),
            0);
}

}  // namespace

// Each video's item count is ffprobe's, and its first, middle and last items
// are ffmpeg's frames exactly, read as Open Image reads (the palette's read in
// a decoder process) and as imgtool reads one frame (its count, then frame k).
// A frame past the last is no frame.
TEST(VideoFrames, EveryFrameInOrderAsFFmpegDecodesIt) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  ASSERT_TRUE(lumaris_test::FileExists(ImgtoolPath())) << ImgtoolPath();
  for (const TVideo& v : kVideos) {
    SCOPED_TRACE(v.name);
    CheckVideo(v);
  }
}

// A time in a program stream gives the frame shown then, also in its first
// group of pictures and after a seek back: a seek there lands on the key
// frame its packets name, which may come after the time asked for.
TEST(VideoFrames, ATimeInAProgramStreamGivesTheFrameShownThen) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File("dvd.mpg");
  ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i testsrc2=s=176x144:r=25:d=6 -c:v mpeg2video -q:v 4 -g 15 -bf 2 "
                    "-f vob " +
                    ShellQuote(file)),
            0);
  ASSERT_EQ(ProbeFrameCount(file), 150);
  const std::vector<int> picks = {0, 3, 14, 20, 75, 149};
  std::map<int, TPixels> want;
  ASSERT_TRUE(FFmpegFrames(file, dir.Path(), picks, want));
  std::unique_ptr<TIEMediaSource> source = IEOpenMediaFile(file);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(source->AverageTimePerFrame(), 400000);
  // Forward, a jump ahead, back to the first group, and to the last frame.
  for (int k : {0, 3, 14, 20, 75, 3, 149, 0, 14}) {
    TIEVideoFrame frame;
    // A quarter of a frame after its start.
    ASSERT_TRUE(source->FrameAt(int64_t{k} * 400000 + 100000, frame)) << "frame " << k;
    TIEBitmap image;
    ASSERT_TRUE(image.Allocate(frame.Width, frame.Height, ie24RGB));
    for (int32_t y = 0; y < frame.Height; ++y)
      std::memcpy(image.GetScanline(y), frame.Bits.data() + frame.RowLen * (frame.Height - 1 - y),
                  size_t(frame.Width) * 3);
    TIEBitmap copy;
    EXPECT_EQ(Differs(FromBitmap(image, copy), want[k], 0), "") << "frame " << k;
  }
}
