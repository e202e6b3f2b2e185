// AVI and media-file frames: single frames through the I/O component and
// every frame through the multi-image component, against ffmpeg's own
// decode; counts against ffprobe; damaged, cut and foreign files.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "core/iebitmap.h"
#include "io/iedirectshow.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/devices/mediagraph.h"
#include "tests/common/headless_view.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// ffmpeg makes and decodes the samples and ffprobe counts their frames, so the tests that use real
// video need both.
bool HaveFFmpeg() { return HaveTool("ffmpeg") && HaveTool("ffprobe"); }

// The arguments go into the command line as they stand, so a caller must quote what the shell
// would split, as MakeLevels does with its filter. Only the path is quoted here. A failed run
// gives an empty string, which the callers assert against.
std::string Make(const TempDir& dir, const std::string& name, const std::string& args) {
  const std::string path = dir.File(name);
  if (RunTool("ffmpeg -v error -y " + args + " " + ShellQuote(path)) != 0) return std::string();
  return path;
}

// 10 frames of testsrc at 30000/1001, uncompressed, in pixel format fmt.
std::string MakeAVI(const TempDir& dir, const std::string& name, const std::string& fmt) {
  return Make(dir, name,
              "-f lavfi -i testsrc=size=64x48:rate=30000/1001 -frames:v 10 -c:v rawvideo -pix_fmt " + fmt);
}

// 20 frames whose frame n is flat luma 16 + 8n, H.264 with B-frames and a GOP of 5.
std::string MakeLevels(const TempDir& dir, const std::string& name) {
  // 0.8 s at 25 frames per second gives the 20 frames, from luma 16 up to 16 + 8 * 19 = 168. With
  // scene cuts off, key frames come every 5 frames, so most requested frames lie between two of
  // them and can only be reached by decoding forward.
  return Make(dir, name,
              "-f lavfi -i \"color=c=black:s=64x48:r=25:d=0.8,format=gray,geq=lum='16+8*N'\" -c:v libx264 -bf 2 "
              "-x264-params keyint=5:min-keyint=5:scenecut=0 -pix_fmt yuv420p");
}

// Every frame as ffmpeg decodes it (one run): top row first, B, G, R.
std::vector<std::string> FFmpegFrames(const std::string& path, int width, int height) {
  // Passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, so the
  // position in the output equals the frame number.
  const std::string all = CaptureOutput("ffmpeg -v error -i " + ShellQuote(path) +
                                        " -vsync passthrough -pix_fmt bgr24 -f rawvideo -");
  const size_t size = static_cast<size_t>(width) * height * 3;
  std::vector<std::string> frames;
  // The frames follow each other without headers, 64 * 48 * 3 = 9216 bytes apiece for the samples
  // here. An incomplete frame at the end is dropped, and callers check the count.
  for (size_t at = 0; at + size <= all.size(); at += size) frames.push_back(all.substr(at, size));
  return frames;
}

// Frames are counted by decoding them, not taken from the header. When ffprobe prints nothing the
// result is 0.
int ProbeFrameCount(const std::string& path) {
  return std::atoi(TrimLineEnds(CaptureOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                              "stream=nb_read_frames -of csv=p=0 " + ShellQuote(path)))
                       .c_str());
}

// Takes exactly width * 3 bytes from each row, leaving out row padding, to match ffmpeg's packed
// output. The bitmap must therefore have 24 bits per pixel.
std::string Pixels(TIEBitmap& b) {
  std::string out;
  for (int32_t y = 0; y < b.Height(); ++y)
    out.append(reinterpret_cast<const char*>(b.GetScanline(y)), static_cast<size_t>(b.Width()) * 3);
  return out;
}

// Byte equality without printing megabytes: the first differing offset.
testing::AssertionResult SameBytes(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return testing::AssertionSuccess();
  // When one string is the beginning of the other, the loop stops at the shorter length: sizes
  // 9216 and 18432 can report a first difference at 9216.
  size_t at = 0;
  while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
  return testing::AssertionFailure() << "sizes " << ours.size() << " and " << theirs.size() << ", first difference at "
                                     << at;
}

// The green byte of the middle pixel (a flat gray frame).
int Level(TIEBitmap& b) { return b.GetScanline(b.Height() / 2)[b.Width() / 2 * 3 + 1]; }

// Counts the component's finish notifications.
struct TFinishCounter {
  int count = 0;
  // The handler keeps a pointer to this counter, so the counter must not be moved or copied away
  // while io can still finish work.
  void Attach(TVizidAdIO& io) {
    io.OnFinishWork = [this](TObject*) { ++count; };
  }
};

// An AVI file double with the stream information it is given.
class TAVIDouble : public TIEAVIFile {
public:
  explicit TAVIDouble(TIEAVIStreamInfo info) : info_(info) {}
  const TIEAVIStreamInfo& StreamInfo() override { return info_; }
  bool GetFrame(int64_t index, std::vector<uint8_t>& dib) override {
    if (index < 0 || index >= info_.Length) return false;
    // A 2 x 1 24-bit frame whose blue byte is the index.
    dib.assign(40 + 8, 0);
    // The fields of a BITMAPINFOHEADER: its size, width, height, planes and bits per pixel. One
    // byte is enough for each since the values are small and the rest is zero. The 8 bytes after
    // the header are one row, 2 * 3 = 6 bytes padded to a multiple of four.
    dib[0] = 40;
    dib[4] = 2;
    dib[8] = 1;
    dib[12] = 1;
    dib[14] = 24;
    // The first pixel byte carries the frame number, so a test can tell which frame it received.
    // It repeats after 256 frames.
    dib[40] = static_cast<uint8_t>(index);
    return true;
  }

private:
  TIEAVIStreamInfo info_;
};

// The opener is set outside any single component, so the destructor clears it even when a failed
// ASSERT leaves the test early. Otherwise later tests would open the double instead of their
// files.
struct TOpenerScope {
  explicit TOpenerScope(TIEAVIFileOpener opener) { IESetAVIFileOpener(std::move(opener)); }
  ~TOpenerScope() { IESetAVIFileOpener(nullptr); }
};

}  // namespace

TEST(AVIFrames, EveryFrameEqualsFFmpegsDecode) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  TempDir dir;
  const std::string avi = MakeAVI(dir, "t.avi", "bgr24");
  ASSERT_FALSE(avi.empty());
  const std::vector<std::string> expected = FFmpegFrames(avi, 64, 48);
  ASSERT_EQ(expected.size(), 10u);
  TVizidAdIO io;
  EXPECT_EQ(io.OpenAVIFile(avi), 10);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().AVI_FrameCount, 10);
  // 1001 / 30000 s is 33.37 ms, held as whole milliseconds.
  EXPECT_EQ(io.Params().AVI_FrameDelay, 33);
  // Forward, backward and repeated frames.
  for (int k : {0, 1, 2, 7, 3, 3, 9, 0, 5, 6, 8, 4}) {
    // The order visits each of the ten frames, steps back from 7 to 3, asks for 3 twice in a row
    // and returns to 0 from the last frame, so a reader that only decodes forward would fail.
    io.LoadFromAVI(k);
    ASSERT_FALSE(io.Aborting()) << k;
    ASSERT_EQ(io.IEBitmap()->Width(), 64);
    ASSERT_EQ(io.IEBitmap()->Height(), 48);
    EXPECT_TRUE(SameBytes(Pixels(*io.IEBitmap()), expected[size_t(k)])) << "frame " << k;
  }
  EXPECT_EQ(io.Params().BitsPerSample, 8);
  EXPECT_EQ(io.Params().SamplesPerPixel, 3);
  EXPECT_EQ(io.Params().OriginalWidth, 64);
  io.CloseAVIFile();

  // LoadFromFile reads frame ImageIndex.
  TVizidAdIO byName;
  byName.Params().ImageIndex = 5;
  byName.LoadFromFile(avi);
  ASSERT_FALSE(byName.Aborting());
  EXPECT_TRUE(SameBytes(Pixels(*byName.IEBitmap()), expected[5]));
  EXPECT_EQ(byName.Params().FileType, ioAVI);
  EXPECT_EQ(byName.Params().FileName, avi);

  // Found by its content (whatever its name: what the decoder processes and
  // imgtool load by), the same frame.
  const std::string unnamed = dir.File("t.bin");
  // The same bytes under a name that says nothing about video, so the format cannot come from the
  // extension.
  WriteFileBytes(unnamed, ReadFileBytes(avi));
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "by content" : "as an AVI");
    TVizidAdIO byType;
    byType.Params().ImageIndex = 5;
    if (automatic)
      byType.LoadFromFileAuto(unnamed);
    else
      byType.LoadFromFileFormat(unnamed, ioAVI);
    ASSERT_FALSE(byType.Aborting());
    EXPECT_TRUE(SameBytes(Pixels(*byType.IEBitmap()), expected[5]));
    EXPECT_EQ(byType.Params().FileType, ioAVI);
  }

  // Palettised video: 8 bits per sample, one sample; pixels through the palette.
  const std::string pal = MakeAVI(dir, "p.avi", "pal8");
  ASSERT_FALSE(pal.empty());
  TVizidAdIO p8;
  ASSERT_EQ(p8.OpenAVIFile(pal), 10);
  p8.LoadFromAVI(4);
  ASSERT_FALSE(p8.Aborting());
  // The parameters describe the file, one 8-bit sample per pixel, while the bitmap itself arrives
  // with its colours resolved to 24 bits, as Pixels needs.
  EXPECT_EQ(p8.Params().BitsPerSample, 8);
  EXPECT_EQ(p8.Params().SamplesPerPixel, 1);
  EXPECT_TRUE(SameBytes(Pixels(*p8.IEBitmap()), FFmpegFrames(pal, 64, 48).at(4)));
}

TEST(AVIFrames, MultiImageLoadGivesOneItemPerFrame) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  TempDir dir;
  const std::string avi = MakeAVI(dir, "t.avi", "bgr24");
  ASSERT_FALSE(avi.empty());
  const std::vector<std::string> expected = FFmpegFrames(avi, 64, 48);
  ASSERT_EQ(expected.size(), 10u);
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  int finishes = 0;
  mio.OnFinishWork = [&](TObject*) { ++finishes; };
  mio.LoadFromFile(avi);
  ASSERT_FALSE(mio.Aborting());
  // One notification for the whole file, not one per frame.
  EXPECT_EQ(finishes, 1);
  ASSERT_EQ(view.ImageCount(), 10);
  EXPECT_EQ(view.ReservedCount, 9);
  // A count of zero shows that each paint lock taken during the load was released.
  EXPECT_EQ(view.PaintLockCount(), 0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(view.GetItem(i).DelayTime, 33);
    TIOParamsVals* r = mio.Params(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ImageIndex, i);
    EXPECT_EQ(r->FileType, ioAVI);
    EXPECT_EQ(r->FileName, avi);
    // The same delay in another unit: 33 ms becomes 3 hundredths, with the rest cut off.
    EXPECT_EQ(r->GIF_DelayTime, 3);  // hundredths of a second
    EXPECT_TRUE(SameBytes(Pixels(*view.GetItem(i).Image), expected[size_t(i)])) << "item " << i;
  }
}

TEST(AVIFrames, H264LevelsInMP4AndMatroska) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  TempDir dir;
  const std::string mp4 = MakeLevels(dir, "c.mp4");
  ASSERT_FALSE(mp4.empty());
  const std::string mkv = dir.File("c.mkv");
  // The streams are copied without encoding again, so both containers hold the same compressed
  // frames and differ only in how they are indexed and timed.
  ASSERT_EQ(RunTool("ffmpeg -v error -y -i " + ShellQuote(mp4) + " -c copy " + ShellQuote(mkv)), 0);
  for (const std::string& file : {mp4, mkv}) {
    SCOPED_TRACE(file);
    const int expected = ProbeFrameCount(file);
    ASSERT_EQ(expected, 20);
    // ffmpeg's own levels.
    std::vector<int> levels;
    // Green byte of pixel (32, 24), at offset (24 * 64 + 32) * 3 + 1 = 4705. This is the pixel
    // that Level reads from a 64 x 48 bitmap.
    for (const std::string& f : FFmpegFrames(file, 64, 48)) levels.push_back(static_cast<uint8_t>(f[(24 * 64 + 32) * 3 + 1]));
    ASSERT_EQ(levels.size(), 20u);
    TVizidAdIO io;
    TFinishCounter finish;
    finish.Attach(io);
    ASSERT_EQ(io.OpenMediaFile(file), expected);
    EXPECT_TRUE(io.IsMediaFileOpen());
    EXPECT_EQ(io.Params().Media_FrameCount, 20);
    EXPECT_EQ(io.Params().Width, 64);
    for (int k : {13, 0, 19, 4, 5, 5, 11, 2, 17, 1, 8}) {
      // Reset before each load, so a missing notification cannot be hidden by a double one
      // elsewhere.
      finish.count = 0;
      io.LoadFromMediaFile(k);
      ASSERT_FALSE(io.Aborting()) << k;
      EXPECT_EQ(finish.count, 1);
      // Neighbouring frames lie 8 luma steps apart, so a tolerance of 2 allows for differences in
      // colour conversion but not for the wrong frame.
      EXPECT_NEAR(Level(*io.IEBitmap()), levels[size_t(k)], 2) << "frame " << k;
      EXPECT_EQ(io.Params().Media_FrameDelay, 40);
    }
    io.CloseMediaFile();
    EXPECT_FALSE(io.IsMediaFileOpen());

    THeadlessMView view;
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    mio.LoadFromMediaFile(file);
    ASSERT_FALSE(mio.Aborting());
    ASSERT_EQ(view.ImageCount(), 20);
    EXPECT_EQ(view.PaintLockCount(), 0);
    for (int i = 0; i < 20; ++i) {
      EXPECT_NEAR(Level(*view.GetItem(i).Image), levels[size_t(i)], 2) << "item " << i;
      EXPECT_EQ(view.GetItem(i).DelayTime, 40);
      EXPECT_EQ(mio.Params(i)->ImageIndex, i);
      EXPECT_EQ(mio.Params(i)->FileType, ioUnknown);
    }
  }
}

// Files that promise more frames than they hold: an AVI whose headers claim
// 100000 frames, a Matroska file whose duration is raised a thousandfold. The
// multi-image loads give exactly the real frames, as a success; a single
// frame past the real ones fails instead of repeating the last one.
TEST(AVIFrames, ClaimedFramesBeyondTheRealOnesGiveNoItems) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  TempDir dir;
  const std::string avi = MakeAVI(dir, "t.avi", "bgr24");
  const std::string mkv = Make(dir, "t.mkv", "-f lavfi -i testsrc=size=32x24:rate=10 -frames:v 10 -c:v mjpeg");
  ASSERT_FALSE(avi.empty());
  ASSERT_FALSE(mkv.empty());
  // Stores the value with its lowest byte first, the byte order of RIFF files.
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 255);
  };
  std::string bytes = ReadFileBytes(avi);
  const size_t avih = bytes.find("avih"), strh = bytes.find("strh");
  ASSERT_NE(avih, std::string::npos);
  ASSERT_NE(strh, std::string::npos);
  // The position found is that of the chunk's name. Adding 8 skips the name and the chunk size,
  // and 16 is the field's offset in the main header. The stream header's length field is reached
  // the same way, at offset 32.
  put32(bytes, avih + 8 + 16, 100000);  // dwTotalFrames
  put32(bytes, strh + 8 + 32, 100000);  // dwLength
  const std::string longAVI = dir.File("long.avi");
  WriteFileBytes(longAVI, bytes);
  // Matroska's segment duration (element 0x4489, a float in milliseconds).
  bytes = ReadFileBytes(mkv);
  const size_t d = bytes.find("\x44\x89");
  ASSERT_NE(d, std::string::npos);
  // The byte after the element's identifier gives its length, with a marker bit on top: 0x88 means
  // 8 bytes and 0x84 means 4. A Matroska float of this kind is one of the two.
  const int size = uint8_t(bytes[d + 2]) & 0x0F;
  ASSERT_TRUE(size == 4 || size == 8);
  if (size == 8) {
    uint64_t raw = 0;
    // Matroska stores numbers with the highest byte first. Shifting them together gives the right
    // value on any host, and memcpy then views the same bits as a floating-point number. The loop
    // below writes them back from the last byte to the first.
    for (int i = 0; i < 8; ++i) raw = raw << 8 | uint8_t(bytes[d + 3 + i]);
    double ms;
    std::memcpy(&ms, &raw, 8);
    ms *= 1000;
    std::memcpy(&raw, &ms, 8);
    for (int i = 7; i >= 0; --i, raw >>= 8) bytes[d + 3 + i] = char(raw & 255);
  } else {
    uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw = raw << 8 | uint8_t(bytes[d + 3 + i]);
    float ms;
    std::memcpy(&ms, &raw, 4);
    ms *= 1000;
    std::memcpy(&raw, &ms, 4);
    for (int i = 3; i >= 0; --i, raw >>= 8) bytes[d + 3 + i] = char(raw & 255);
  }
  const std::string longMKV = dir.File("long.mkv");
  WriteFileBytes(longMKV, bytes);

  for (const std::string& file : {longAVI, longMKV}) {
    SCOPED_TRACE(file);
    THeadlessMView view;
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    // The two files take different loaders, since the claim is tested separately for AVI and for
    // general media files.
    if (file == longAVI)
      mio.LoadFromFileAVI(file);
    else
      mio.LoadFromMediaFile(file);
    EXPECT_FALSE(mio.Aborting());
    EXPECT_EQ(view.ImageCount(), 10);
    EXPECT_EQ(view.PaintLockCount(), 0);
  }
  TVizidAdIO io;
  // The opened count still follows the header's claim, so the loads below pass a check against
  // that count and must fail on the missing frame itself.
  ASSERT_GT(io.OpenAVIFile(longAVI), 10);
  io.LoadFromAVI(9);
  EXPECT_FALSE(io.Aborting());
  // Marks the loaded bitmap. If a failed load replaced or cleared it, the mark would be gone.
  io.IEBitmap()->GetScanline(0)[0] = 1;
  // Index 10 is the first one past the real frames, and 50000 is far past them but still below the
  // 100000 in the header.
  for (int past : {10, 50000}) {
    io.LoadFromAVI(past);
    EXPECT_TRUE(io.Aborting()) << past;
    EXPECT_EQ(io.IEBitmap()->GetScanline(0)[0], 1) << past;
  }
}

TEST(AVIFrames, FailuresSetAbortingAndFinishOnce) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  TempDir dir;
  const std::string avi = MakeAVI(dir, "t.avi", "bgr24");
  ASSERT_FALSE(avi.empty());

  // The rate patched to 0: the frames still come (the header's frame period stands in).
  std::string bytes = ReadFileBytes(avi);
  const size_t strh = bytes.find("strh");
  ASSERT_NE(strh, std::string::npos);
  // The rate lies 24 bytes into the stream header, after the 8 bytes of chunk name and size.
  std::memset(&bytes[strh + 32], 0, 4);
  const std::string zeroRate = dir.File("zero.avi");
  WriteFileBytes(zeroRate, bytes);
  {
    TVizidAdIO io;
    ASSERT_EQ(io.OpenAVIFile(zeroRate), 10);
    io.LoadFromAVI(9);
    EXPECT_FALSE(io.Aborting());
    EXPECT_TRUE(SameBytes(Pixels(*io.IEBitmap()), FFmpegFrames(avi, 64, 48).at(9)));
  }

  // Index and file failures of LoadFromAVI.
  {
    TVizidAdIO io;
    TFinishCounter finish;
    finish.Attach(io);
    io.LoadFromAVI(0);  // no file
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(finish.count, 1);
    ASSERT_EQ(io.OpenAVIFile(avi), 10);
    // Below the range, the first index after the last frame, and a very large one. Each must abort
    // and still notify exactly once.
    for (int bad : {-1, 10, 1 << 30}) {
      finish.count = 0;
      io.LoadFromAVI(bad);
      EXPECT_TRUE(io.Aborting()) << bad;
      EXPECT_EQ(finish.count, 1) << bad;
    }
    // An AVI file is open at this point, but it does not serve as the open media file.
    io.LoadFromMediaFile(0);  // no media file
    EXPECT_TRUE(io.Aborting());
  }

  // Files that are not AVI under an ".avi" name; a video without frames.
  const std::string mp4 = MakeLevels(dir, "c.mp4");
  ASSERT_FALSE(mp4.empty());
  const std::string fakeAVI = dir.File("fake.avi");
  WriteFileBytes(fakeAVI, ReadFileBytes(mp4));
  const std::string text = dir.File("notes.mp4");
  WriteFileBytes(text, "plain text, no video at all\n");
  {
    TVizidAdIO io;
    EXPECT_EQ(io.OpenAVIFile(fakeAVI), 0);
    EXPECT_TRUE(io.Aborting());
    // Marker values: a load that fails must leave the name and type of the previous image as they
    // were.
    io.Params().FileName = "before";
    io.Params().FileType = ioPNG;
    TFinishCounter finish;
    finish.Attach(io);
    io.LoadFromFile(fakeAVI);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(finish.count, 1);
    EXPECT_EQ(io.Params().FileName, "before");
    EXPECT_EQ(io.Params().FileType, ioPNG);
    EXPECT_EQ(io.OpenMediaFile(text), 0);
    EXPECT_TRUE(io.Aborting());
    finish.count = 0;
    io.LoadFromMediaFile(0);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(finish.count, 1);
  }
  {
    // The multi-image loaders: no view, a file that does not open, no video.
    TVizidAdMIO alone;
    int finishes = 0;
    alone.OnFinishWork = [&](TObject*) { ++finishes; };
    // Without an attached view there is nowhere to put the frames, so both loads abort, yet each
    // still reports its end. That makes the two notifications counted below.
    alone.LoadFromFileAVI(avi);
    EXPECT_TRUE(alone.Aborting());
    alone.LoadFromMediaFile(mp4);
    EXPECT_TRUE(alone.Aborting());
    EXPECT_EQ(finishes, 2);
    THeadlessMView view;
    TVizidAdMIO mio;
    mio.SetAttachedMView(&view);
    finishes = 0;
    mio.OnFinishWork = [&](TObject*) { ++finishes; };
    mio.LoadFromFileAVI(dir.File("missing.avi"));
    EXPECT_TRUE(mio.Aborting());
    mio.LoadFromMediaFile(text);
    EXPECT_TRUE(mio.Aborting());
    EXPECT_EQ(finishes, 2);
    EXPECT_EQ(view.ImageCount(), 0);
    EXPECT_EQ(view.PaintLockCount(), 0);
  }
}

TEST(AVIFrames, StreamWithoutRateGivesNoDelay) {
  TIEAVIStreamInfo info;
  info.Rate = 0;
  info.Scale = 1;
  info.Length = 3;
  info.Width = 2;
  info.Height = 1;
  // The opener ignores the name it is given, so no file has to exist for the loads below.
  TOpenerScope scope([info](const std::string&, TIEAVIOpenResult& r) {
    r = aviOpened;
    return std::make_unique<TAVIDouble>(info);
  });
  TVizidAdIO io;
  EXPECT_EQ(io.OpenAVIFile("any.avi"), 3);
  // With a rate of 0 no frame time can be computed, and the delay is reported as 0 instead of
  // dividing by it.
  EXPECT_EQ(io.Params().AVI_FrameDelay, 0);
  io.LoadFromAVI(2);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->GetScanline(0)[0], 2);
  EXPECT_EQ(io.Params().AVI_FrameDelay, 0);

  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  // Frames are inserted before the selected item.
  view.InsertImage(0);
  // The item already in the view is pushed behind the three frames. That gives four items in all,
  // with the frames at 0 to 2 in file order.
  view.SetSelectedImage(0);
  mio.LoadFromFileAVI("any.avi");
  ASSERT_FALSE(mio.Aborting());
  ASSERT_EQ(view.ImageCount(), 4);
  for (int i = 0; i < 3; ++i) {
    // Items in the view get 100 ms when the stream gives no delay, unlike the parameters above,
    // which keep 0.
    EXPECT_EQ(view.GetItem(i).DelayTime, 100);
    EXPECT_EQ(mio.Params(i)->ImageIndex, i);
    EXPECT_EQ(view.GetItem(i).Image->GetScanline(0)[0], i);
  }
}

TEST(AVIFrames, HugeHeaderCountReservesOnlyWhatThePixelLimitHolds) {
  TIEAVIStreamInfo info;
  info.Rate = 25;
  info.Scale = 1;
  // One more than a signed 32-bit integer can hold, so a count narrowed carelessly would turn
  // negative.
  info.Length = int64_t{1} << 31;
  TOpenerScope scope([info](const std::string&, TIEAVIOpenResult& r) {
    r = aviOpened;
    return std::make_unique<TAVIDouble>(info);
  });
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  // Stops after a few frames.
  mio.OnProgress = [&](TObject*, int) {
    // Ends the load from inside its own progress call. Without it the loop would go on through two
    // thousand million frames, as the double delivers each one.
    if (view.ImageCount() >= 4) mio.SetAborting(true);
  };
  mio.LoadFromFileAVI("huge.avi");
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(view.ImageCount(), 4);
  // A frame of the double is 2 x 1, so every reserved item stands for 2 pixels. The product is
  // formed in 64 bits so that it cannot overflow.
  EXPECT_LE(int64_t{view.ReservedCount} * 2, IEGetPixelLimit());
  EXPECT_EQ(view.PaintLockCount(), 0);
}

TEST(AVIFrames, FileImageCountOnAWorkerMakesNoWidget) {
  if (!HaveFFmpeg() || !HaveTool("convert")) LUMARIS_MISSING() << "ffmpeg or ImageMagick not installed";
  TempDir dir;
  const std::string mp4 = MakeLevels(dir, "c.mp4");
  ASSERT_FALSE(mp4.empty());
  const std::string jpg = dir.File("a.jpg");
  const std::string tif = dir.File("pages.tif");
  const std::string txt = dir.File("readme.xyz");
  ASSERT_EQ(RunTool("convert -size 8x8 xc:red " + ShellQuote(jpg)), 0);
  ASSERT_EQ(RunTool("convert -size 8x8 xc:red xc:green xc:blue " + ShellQuote(tif)), 0);
  WriteFileBytes(txt, "nothing to see\n");
  // Qt allows widgets only on the GUI thread. The number is taken before the worker starts and
  // compared after it ends, so a widget left behind by counting would show.
  const int widgets = static_cast<int>(QApplication::allWidgets().size());
  // Starts at -1 because 0 is a valid answer here, for a text file and for a missing one.
  int counts[5] = {-1, -1, -1, -1, -1};
  std::thread worker([&] {
    counts[0] = FileImageCount(jpg);
    counts[1] = FileImageCount(tif);
    counts[2] = FileImageCount(mp4);
    counts[3] = FileImageCount(txt);
    counts[4] = FileImageCount(dir.File("missing.gif"));
  });
  // The worker writes into counts without a lock, so the array may only be read after this join.
  worker.join();
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 3);
  EXPECT_EQ(counts[2], ProbeFrameCount(mp4));
  EXPECT_EQ(counts[3], 0);
  EXPECT_EQ(counts[4], 0);
  EXPECT_EQ(static_cast<int>(QApplication::allWidgets().size()), widgets);
  // The lookup accepts an extension with or without its dot and in either case. AVI is not known
  // to it, although the loaders report ioAVI for such files.
  EXPECT_EQ(FileTypeOfExtension(".JPG"), ioJPEG);
  EXPECT_EQ(FileTypeOfExtension("tif"), ioTIFF);
  EXPECT_EQ(FileTypeOfExtension(".avi"), ioUnknown);
}

TEST(AVIFrames, CutFilesGiveFramesOrAborting) {
  if (!HaveFFmpeg()) LUMARIS_MISSING() << "ffmpeg not installed";
  TempDir dir;
  const std::string avi = MakeAVI(dir, "t.avi", "bgr24");
  const std::string mp4 = MakeLevels(dir, "c.mp4");
  ASSERT_FALSE(avi.empty());
  ASSERT_FALSE(mp4.empty());
  for (const std::string& file : {avi, mp4}) {
    const std::string bytes = ReadFileBytes(file);
    for (int n = 0; n < 16; ++n) {
      const std::string cut = dir.File("cut" + std::to_string(n) + (file == avi ? ".avi" : ".mp4"));
      // Cuts from 0/16 to 15/16 of the size, so the first file is empty and none is complete. The
      // cuts fall in headers, frame data and, for some, the index.
      WriteFileBytes(cut, bytes.substr(0, bytes.size() * n / 16));
      SCOPED_TRACE(cut);
      TVizidAdIO io;
      const int32_t frames = file == avi ? io.OpenAVIFile(cut) : io.OpenMediaFile(cut);
      // A count of 0 must come with Aborting set, and there is then nothing left to load.
      if (frames == 0) {
        EXPECT_TRUE(io.Aborting());
        continue;
      }
      for (int32_t k = 0; k < frames; ++k) {
        if (file == avi) io.LoadFromAVI(k);
        else io.LoadFromMediaFile(k);
        // A frame may be lost to the cut, so an abort is accepted here. What must not happen is a
        // reported success with an empty bitmap.
        if (!io.Aborting()) {
          EXPECT_GT(io.IEBitmap()->Width(), 0);
        }
      }
      THeadlessMView view;
      TVizidAdMIO mio;
      mio.SetAttachedMView(&view);
      mio.LoadFromFile(cut);
      // The multi-image load may give fewer items than the opened count, since claimed frames can
      // be missing, but not more.
      EXPECT_LE(view.ImageCount(), frames);
      EXPECT_EQ(view.PaintLockCount(), 0);
    }
  }
}
