// Every frame of an ordinary video, in order: frame k is the k-th frame
// ffmpeg decodes, the last one included, through imgtool, for the containers
// and codecs videos come in (tests/common/ordinary_videos.h); and a time in a
// program stream gives the frame shown then.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "platform/devices/mediagraph.h"
#include "tests/common/ordinary_files.h"
#include "tests/common/ordinary_videos.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

using ordinaryfiles::Differs;
using ordinaryfiles::FromBitmap;
using ordinaryfiles::ImgtoolPath;
using ordinaryfiles::ReadNetpbm;
using ordinaryfiles::TPixels;
using ordinaryvideos::FFmpegFrames;
using ordinaryvideos::HaveFFmpeg;
using ordinaryvideos::ProbeFrameCount;
using ordinaryvideos::TVideo;

// One test a video, so that the program's shards share them out.
class VideoFrames : public testing::TestWithParam<size_t> {};

std::string VideoName(const testing::TestParamInfo<size_t>& info) {
  std::string name = ordinaryvideos::Videos()[info.param].file;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace

// imgtool's count of a video's frames is ffprobe's, and its first, middle
// and last frames (each read by itself, a process each) are ffmpeg's frames
// exactly; a frame past the last is no frame. (Open Image's items of the
// same videos: tests/app/video_frames_test.cpp.)
TEST_P(VideoFrames, ImgtoolCountsAndReadsEveryFrameAsFFmpegDecodesIt) {
  const TVideo& v = ordinaryvideos::Videos()[GetParam()];
  if (ordinaryvideos::TrimmedAway(v)) GTEST_SKIP() << "a trimmed table (LUMARIS_FEW_ROWS) runs the smaller videos";
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  ASSERT_TRUE(lumaris_test::FileExists(ImgtoolPath())) << ImgtoolPath();
  SCOPED_TRACE(v.name);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File(v.file);
  ASSERT_TRUE(ordinaryvideos::Make(v, file));
  const int count = ProbeFrameCount(file);
  ASSERT_GT(count, 2);
  const std::vector<int> picks = {0, count / 2, count - 1};
  std::map<int, TPixels> want;
  ASSERT_TRUE(FFmpegFrames(file, dir.Path(), picks, want));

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

INSTANTIATE_TEST_SUITE_P(Videos, VideoFrames, testing::Range(size_t{0}, ordinaryvideos::Videos().size()),
                         VideoName);

// A time in a program stream gives the frame shown then, also in its first
// group of pictures and after a seek back: a seek there lands on the key
// frame its packets name, which may come after the time asked for.
TEST(VideoFrameTimes, ATimeInAProgramStreamGivesTheFrameShownThen) {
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
