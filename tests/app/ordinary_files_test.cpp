// Ordinary files open whole through the program's Open Image, as a user opens
// them: each made here by real encoders (flat images that JPEG 2000 and
// arithmetic-coded JPEG write in a few hundred bytes, a progressive JPEG of
// one scan a coefficient, long screen-sized recordings, and the files at the
// edges of the load's budget), read in the program's decoder processes, every
// frame or page an item of the palette, the last (and the first) equal to an
// independent reader's. The other side, files that must be refused, is in
// tests/app/decoder_palette_test.cpp and the hostile tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/decoderprocess.h"
#include "platform/base/loadbudget.h"
#include "tests/common/fewrows.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/ordinary_files.h"
#include "tests/common/require.h"
#include "tests/common/sanitized.h"
#include "tests/common/testutil.h"

namespace ordinary_files_test {

namespace {

using namespace ordinaryfiles;

// A white w x h image (gray or RGB) as a Netpbm file by Pillow.
bool MakeWhite(const std::string& file, int w, int h, bool rgb) {
  const char* script =
      "import sys\nfrom PIL import Image\n"
      "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
      "Image.new(sys.argv[4], (w, h), 'white').save(sys.argv[1])\n";
  return RunPython(script, ShellQuote(file) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                               (rgb ? "RGB" : "L")) == 0;
}

// A flat white JPEG 2000 of 10000x10000 by opj_compress's lossless defaults.
bool MakeFlatJ2K(const std::string& file, const std::string& dir, bool rgb) {
  const std::string white = dir + (rgb ? "/white.ppm" : "/white.pgm");
  return MakeWhite(white, 10000, 10000, rgb) &&
         RunTool("opj_compress -i " + ShellQuote(white) + " -o " + ShellQuote(file) + " >/dev/null") == 0;
}

// A colour picture with detail everywhere (gradients and noise), so that
// every coefficient carries data.
bool MakePicture(const std::string& file, int w, int h, bool gray) {
  const char* script =
      "import sys\nfrom PIL import Image\n"
      "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
      "g = Image.linear_gradient('L').resize((w, h))\n"
      "im = Image.merge('RGB', (g, g.transpose(Image.Transpose.ROTATE_90).resize((w, h)),"
      " Image.effect_noise((w, h), 40)))\n"
      "(im.convert('L') if sys.argv[4] == '1' else im).save(sys.argv[1])\n";
  return RunPython(script, ShellQuote(file) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                               (gray ? "1" : "0")) == 0;
}

// A progressive JPEG by cjpeg -scans with the script's lines.
bool MakeScriptedJPEG(const std::string& file, const std::string& dir, bool gray,
                      const std::vector<std::string>& script) {
  const std::string picture = dir + (gray ? "/picture.pgm" : "/picture.ppm"), scans = dir + "/scans.txt";
  std::string text;
  for (const std::string& line : script) text += line + "\n";
  WriteFileBytes(scans, text);
  return MakePicture(picture, 2048, 1536, gray) &&
         RunTool("cjpeg -scans " + ShellQuote(scans) + " -outfile " + ShellQuote(file) + " " + ShellQuote(picture)) ==
             0;
}

// One scan a luma AC coefficient (the DC of all components first, each
// chroma component's AC in one scan): 66 scans.
std::vector<std::string> ScanPerLumaCoefficient() {
  std::vector<std::string> s = {"0,1,2: 0-0, 0, 0;"};
  for (int k = 1; k < 64; ++k) s.push_back("0: " + std::to_string(k) + "-" + std::to_string(k) + ", 0, 0;");
  s.push_back("1: 1-63, 0, 0;");
  s.push_back("2: 1-63, 0, 0;");
  return s;
}

// A gray image's most scans cjpeg takes (100), each walking the whole image:
// the DC in two bits, every AC coefficient's first scan a bit short, and
// refinements of the first 35 of them to their last bit.
std::vector<std::string> GrayRefinedScans() {
  std::vector<std::string> s = {"0: 0-0, 0, 1;", "0: 0-0, 1, 0;"};
  for (int k = 1; k < 64; ++k) s.push_back("0: " + std::to_string(k) + "-" + std::to_string(k) + ", 0, 1;");
  for (int k = 1; k <= 35; ++k) s.push_back("0: " + std::to_string(k) + "-" + std::to_string(k) + ", 1, 0;");
  return s;
}

// A screen recording by Pillow, frame by frame (none kept): argv[5] 'bar'
// is a flat window with a bar that grows and a cursor that moves, 'blink' a
// white screen whose text cursor blinks.
const char* kRecording =
    "import sys\nfrom PIL import Image, ImageDraw\n"
    "out, w, h, n, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]\n"
    "pal = [255, 255, 255, 0, 0, 0, 60, 110, 200, 225, 225, 225] + [0] * 756\n"
    "def frame(i):\n"
    "    im = Image.new('P', (w, h), 0 if kind == 'blink' else 3)\n"
    "    im.putpalette(pal)\n"
    "    d = ImageDraw.Draw(im)\n"
    "    if kind == 'blink':\n"
    "        if i % 2 == 0: d.rectangle([200, 300, 201, 321], fill=1)\n"
    "        return im\n"
    "    d.rectangle([100, 100, w - 100, h - 100], fill=0)\n"
    "    d.rectangle([200, h // 2, 200 + (w - 400) * (i + 1) // n, h // 2 + 30], fill=2)\n"
    "    x, y = 300 + (i * 5) % (w - 600), 200 + (i * 3) % (h - 400)\n"
    "    d.polygon([(x, y), (x, y + 18), (x + 5, y + 13), (x + 12, y + 13)], fill=1)\n"
    "    return im\n"
    "frame(0).save(out, save_all=True, append_images=(frame(i) for i in range(1, n)), duration=100, loop=0)\n";

bool MakeRecording(const std::string& file, int w, int h, int frames, const char* kind) {
  return RunPython(kRecording, ShellQuote(file) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                                   std::to_string(frames) + " " + kind) == 0;
}

// The rows this table adds to the budget's edge files.
const std::vector<TRow>& OwnRows() {
  static const std::vector<TRow> rows = {
      {"JPEG 2000: flat white gray 10000x10000 by opj_compress", "flatgray.jp2", {"opj_compress", "opj_decompress"},
       [](const std::string& f, const std::string& dir) { return MakeFlatJ2K(f, dir, false); },
       TOracle::OpjDecompress, {0}},
      {"JPEG 2000: flat white RGB 10000x10000 by opj_compress", "flatrgb.jp2", {"opj_compress", "opj_decompress"},
       [](const std::string& f, const std::string& dir) { return MakeFlatJ2K(f, dir, true); },
       TOracle::OpjDecompress, {0}},
      {"JPEG: flat white 4000x3000, arithmetic-coded by cjpeg", "arith.jpg", {"cjpeg", "djpeg"},
       [](const std::string& f, const std::string& dir) {
         const std::string white = dir + "/white.ppm";
         return MakeWhite(white, 4000, 3000, true) &&
                RunTool("cjpeg -arithmetic -outfile " + ShellQuote(f) + " " + ShellQuote(white)) == 0;
       },
       TOracle::Djpeg, {0}},
      {"JPEG: progressive 2048x1536, one scan a luma coefficient (66 scans)", "perluma.jpg", {"cjpeg", "djpeg"},
       [](const std::string& f, const std::string& dir) {
         return MakeScriptedJPEG(f, dir, false, ScanPerLumaCoefficient());
       },
       TOracle::Djpeg, {0}},
      {"JPEG: progressive gray 2048x1536, 100 scans with refinements", "refined.jpg", {"cjpeg", "djpeg"},
       [](const std::string& f, const std::string& dir) { return MakeScriptedJPEG(f, dir, true, GrayRefinedScans()); },
       TOracle::Djpeg, {0}},
  };
  return rows;
}

// Screen-sized recordings: all their frames at once are more than one
// decoder's limits; they open whole as the frames stream out of the decoder
// in parts, each within the limits of its own.
const std::vector<TRow>& RecordingRows() {
  static const std::vector<TRow> rows = {
      {"GIF: 300 frames of a 1920x1080 window with a moving bar and cursor, gifsicle -O3", "window.gif",
       {"gifsicle"},
       [](const std::string& f, const std::string& dir) {
         return MakeRecording(dir + "/plain.gif", 1920, 1080, 300, "bar") &&
                RunTool("gifsicle -O3 " + ShellQuote(dir + "/plain.gif") + " -o " + ShellQuote(f)) == 0;
       },
       TOracle::Pillow, {0, -1}},
      {"GIF: 400 frames of a white 1920x1080 screen with a blinking cursor", "blink.gif", {},
       [](const std::string& f, const std::string&) { return MakeRecording(f, 1920, 1080, 400, "blink"); },
       TOracle::Pillow, {0, -1}},
      {"AVI: a still x264 video of 60 seconds, 600 frames of 1280x720", "still60.avi", {"ffmpeg", "ffprobe"},
       [](const std::string& f, const std::string& dir) {
         const std::string still = dir + "/still.png";
         return RunTool("ffmpeg -v error -y -f lavfi -i "
                        "gradients=s=1280x720:c0=0x2040a0:c1=0xe0c020:x0=0:y0=0:x1=1279:y1=719 -frames:v 1 " +
                        ShellQuote(still)) == 0 &&
                RunTool("ffmpeg -v error -y -loop 1 -i " + ShellQuote(still) +
                        " -t 60 -r 10 -c:v libx264 -crf 23 -pix_fmt yuv420p " + ShellQuote(f)) == 0;
       },
       TOracle::Ffmpeg, {0, -1}, 4, true},
  };
  return rows;
}

// What the largest photo's test holds at once: this process peaked at 5.3 GB
// (the oracle's pixels, the palette's item and the Easel's image, 1.35 GB
// each) while its decoder held 2.7 GB; with room for the system besides.
// A sanitizer's shadow and quarantine come on top.
constexpr int64_t kLargestNeeds = int64_t{10} << 30;

// A photo of 450 megapixels in RGB (a PNG of some 6 MB): its decoder holds
// the image and its copy for the program, 2.7 GB, which the decoder's
// limits allow a file of its size.
const std::vector<TRow>& LargestRows() {
  static const std::vector<TRow> rows = {
      {"PNG: RGB of 450 megapixels (21214x21214)", "huge.png", {},
       [](const std::string& f, const std::string&) {
         const char* script =
             "import sys\nfrom PIL import Image, ImageDraw\nImage.MAX_IMAGE_PIXELS = None\n"
             "n = 21214\nim = Image.new('RGB', (n, n), (40, 90, 160)); d = ImageDraw.Draw(im)\n"
             "for i in range(0, n, 997): d.rectangle([i, i // 2, i + 400, n - i // 3 - 1], fill=(i % 256, 200, 30))\n"
             "im.save(sys.argv[1], compress_level=1)\n";
         return RunPython(script, ShellQuote(f)) == 0;
       },
       TOracle::Pillow, {0}},
  };
  return rows;
}

std::vector<TRow> AllRows() {
  std::vector<TRow> all = OwnRows();
  for (const TRow& r : RecordingRows()) all.push_back(r);
  for (const TRow& r : EdgeRows()) all.push_back(r);
  return all;
}

// The table's files, each made once per run of the test program in one
// private folder ("" where a tool is missing or failed).
TempDir& Dir() {
  static TempDir dir("lumaris-ordinary");
  return dir;
}

std::string FileOf(const TRow& row) {
  static std::map<std::string, std::string> made;
  auto it = made.find(row.file);
  if (it != made.end()) return it->second;
  std::string file;
  bool have = Need(Python());
  if (have && !lumaris_test::MissingPythonModules({"PIL"}).empty()) have = lumaris_test::NoteMissing("Pillow is missing");
  for (const std::string& t : row.tools) have = Need(t) && have;
  if (have) {
    const std::string work = Dir().File(std::string(row.file) + ".work");
    std::filesystem::create_directories(work);
    file = Dir().File(row.file);
    if (!row.make(file, work)) {
      ADD_FAILURE() << row.name << ": the file could not be made";
      file.clear();
    }
    std::filesystem::remove_all(work);
  }
  made[row.file] = file;
  return file;
}

bool IsRecording(const TRow& row) {
  for (const TRow& r : RecordingRows())
    if (std::string(r.file) == row.file) return true;
  return false;
}

// Opens the row's file through Open Image: every frame an item, the first and
// the last equal to the oracle's. A recording streams into the palette while
// the program's resident memory stays within hostilefiles::kStreamPeakBound
// of where it was (its reasoning is there).
void OpensWhole(const TRow& row) {
  SCOPED_TRACE(row.name);
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  const std::string file = FileOf(row);
  if (file.empty()) return;
  const std::string work = Dir().File(std::string(row.file) + ".oracle");
  std::filesystem::create_directories(work);
  int32_t count = 0;
  std::map<int32_t, TPixels> first;
  ASSERT_TRUE(Oracle(row, file, work, {0}, first, count)) << "the oracle cannot read the file";
  std::map<int32_t, TPixels> want;
  if (count > 1) {
    ASSERT_TRUE(Oracle(row, file, work, {count - 1}, want, count));
  }
  want[0] = std::move(first[0]);

  MainFormFixture f;
  TVizidAdMView& palette = *f.Form().VizidAdMView1;
  const int32_t before = palette.ImageCount();
  const int64_t resident = hostilefiles::ResidentBytes();
  const bool peak = IsRecording(row) && hostilefiles::ResetPeakResident();
  const bool opened = f.OpenImage(file);
  EXPECT_TRUE(opened) << (f.Errors.empty() ? std::string("no error shown") : f.Errors.back());
  if (peak) {
    const int64_t most = hostilefiles::PeakResidentBytes();
    std::printf("[ memory   ] %s: the program's peak %lld MB, %lld MB above where it was\n", row.name,
                static_cast<long long>(most >> 20), static_cast<long long>((most - resident) >> 20));
    EXPECT_LT(most, resident + hostilefiles::kStreamPeakBound)
        << "peak " << (most >> 20) << " MB, before " << (resident >> 20) << " MB";
  }
  EXPECT_EQ(palette.ImageCount() - before, count) << "items in the palette";
  for (const auto& [k, pixels] : want) {
    if (before + k >= palette.ImageCount()) continue;
    TIEBitmap* item = palette.GetIEBitmap(before + k);
    ASSERT_NE(item, nullptr) << "item " << k;
    const std::string d = Differs(*item, pixels, row.tolerance);
    palette.ReleaseBitmap(before + k);
    EXPECT_EQ(d, "") << "palette item " << k << " of " << count;
  }
  if (count > 1 && palette.ImageCount() - before == count) {
    // The frames are captioned as such, and the last went on the Easel.
    const std::string name = row.file;
    EXPECT_EQ(f.PaletteTopCaption(before), name + " - frame 1");
    EXPECT_EQ(f.PaletteTopCaption(before + count - 1), name + " - frame " + std::to_string(count));
    EXPECT_EQ(Differs(*f.Easel().IEBitmap(), want[count - 1], row.tolerance), "") << "the Easel";
  }
  std::filesystem::remove_all(work);
}

std::string RowName(const std::vector<TRow>& rows, size_t i) {
  std::string name = rows[i].file;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// One test a row, so that the program's shards share the rows out.
class OrdinaryFiles : public testing::TestWithParam<size_t> {};

TEST_P(OrdinaryFiles, OpenImageReadsEveryFrameAsAnIndependentReaderDoes) {
  static const std::vector<TRow> rows = AllRows();
  // The trimmed tables of the thread sanitizer stage (tests/common/fewrows.h)
  // run the rows marked few: every row goes through the same decoders and
  // palette worker, and a 10000x10000 JPEG 2000 or a 600-frame video costs
  // a quarter of an hour there. The recordings' streamed open runs in that
  // stage through tests/app/palette_stream_test.cpp.
  if (TrimmedAway(rows[GetParam()])) return;
  OpensWhole(rows[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrdinaryFiles, testing::Range(size_t{0}, AllRows().size()),
                         [](const testing::TestParamInfo<size_t>& info) { return RowName(AllRows(), info.param); });

// The largest photo.
class OrdinaryFilesLargest : public testing::TestWithParam<size_t> {};

TEST_P(OrdinaryFilesLargest, OpenImageReadsEveryFrameAsAnIndependentReaderDoes) {
  const TRow& row = LargestRows()[GetParam()];
  // The trimmed tables of the thread sanitizer stage (tests/common/fewrows.h)
  // leave it out: its threads are the other rows' and it would cost minutes.
  if (FewRowsLimit() != 0) GTEST_SKIP() << "a trimmed table (LUMARIS_FEW_ROWS) runs the smaller rows";
  // Under a sanitizer its 1.35 GB image, held twice with the shadow of each,
  // would take a CI machine's memory and many minutes beside the other
  // shards: the plain build runs it.
  if (kTestSanitized) GTEST_SKIP() << "the 450-megapixel row runs in the plain build";
  // A machine with less memory to spare does not try it.
  LUMARIS_REQUIRE_MEMORY(kLargestNeeds);
  OpensWhole(row);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrdinaryFilesLargest, testing::Range(size_t{0}, LargestRows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return RowName(LargestRows(), info.param);
                         });

}  // namespace

}  // namespace ordinary_files_test
