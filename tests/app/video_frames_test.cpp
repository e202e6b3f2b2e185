// Every frame of an ordinary video becomes an item through the program's
// Open Image, in order: as many items as ffprobe counts frames, and the
// first, middle and last items equal to ffmpeg's frames exactly, for the
// containers and codecs videos come in (tests/common/ordinary_videos.h).
// imgtool's reading of the same videos: tests/io/test_video_frames.cpp.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "platform/base/decoderprocess.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ordinary_files.h"
#include "tests/common/ordinary_videos.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace video_frames_test {
namespace {

// One test a video, so that the program's shards share them out.
class OpenVideo : public testing::TestWithParam<size_t> {};

TEST_P(OpenVideo, EveryFrameIsAnItemInOrderAsFFmpegDecodesIt) {
  const ordinaryvideos::TVideo& v = ordinaryvideos::Videos()[GetParam()];
  // The thread sanitizer stage runs the smaller videos: every one travels
  // the same decoder processes and palette worker.
  if (ordinaryvideos::TrimmedAway(v)) GTEST_SKIP() << "a trimmed table (LUMARIS_FEW_ROWS) runs the smaller videos";
  if (!ordinaryvideos::HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  SCOPED_TRACE(v.name);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File(v.file);
  ASSERT_TRUE(ordinaryvideos::Make(v, file));
  const int count = ordinaryvideos::ProbeFrameCount(file);
  ASSERT_GT(count, 2);
  const std::vector<int> picks = {0, count / 2, count - 1};
  std::map<int, ordinaryfiles::TPixels> want;
  ASSERT_TRUE(ordinaryvideos::FFmpegFrames(file, dir.Path(), picks, want));

  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  const int32_t before = palette.ImageCount();
  EXPECT_TRUE(f.OpenImage(file)) << (f.Errors.empty() ? std::string("no error shown") : f.Errors.back());
  ASSERT_EQ(palette.ImageCount() - before, count) << "items in the palette";
  for (int k : picks) {
    TIEBitmap* item = palette.GetIEBitmap(before + k);
    ASSERT_NE(item, nullptr) << "item " << k;
    const std::string d = ordinaryfiles::Differs(*item, want[k], 0);
    palette.ReleaseBitmap(before + k);
    EXPECT_EQ(d, "") << "item " << k << " of " << count;
  }
  // The last frame went on the Easel.
  EXPECT_EQ(ordinaryfiles::Differs(*f.Easel().IEBitmap(), want[count - 1], 0), "") << "the Easel";
}

INSTANTIATE_TEST_SUITE_P(Videos, OpenVideo, testing::Range(size_t{0}, ordinaryvideos::Videos().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           std::string name = ordinaryvideos::Videos()[info.param].file;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace video_frames_test
