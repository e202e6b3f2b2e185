// The other side of the load budget's limits (the bombs are in
// test_hostile_containers.cpp here and tests/io/test_hostile_*.cpp):
// ordinary files at the edges of the expansion table, each made here by
// independent tools, must load whole. Long animations optimised so that each
// frame costs a few bytes, PSDs that carry Photoshop's JPEG thumbnail, a
// still video, a long fax TIFF and very large photos. Each loads through the
// palette's Open Image (every frame or page an item), through a view's frame
// N (read in a decoder process, as the program reads one image) and through
// imgtool's `dump --frame N`, and is compared with an
// independent decoder on a few frames, pixel for pixel, and on the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "io/iedecoderload.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "tests/common/fewrows.h"
#include "tests/common/ordinary_files.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"
#include "views/vizidadview.h"

namespace test_budget_edges {

namespace {

using namespace ordinaryfiles;

const std::vector<TRow>& Rows() { return EdgeRows(); }


// The files, made once per run of the test program. One test a row, so that
// the program's shards share the rows out.
class BudgetEdges : public testing::TestWithParam<size_t> {
protected:
  static TempDir& Dir() {
    static TempDir dir("lumaris-edges");
    return dir;
  }
  // The row's file, made the first time it is asked for ("" when a tool is missing or failed).
  static std::string FileOf(const TRow& row) {
    static std::map<std::string, std::string> made;
    auto it = made.find(row.file);
    if (it != made.end()) return it->second;
    std::string file;
    bool have = Need(Python()) && Need(ImgtoolPath());
    if (have && !lumaris_test::MissingPythonModules({"PIL"}).empty())
      have = lumaris_test::NoteMissing("Pillow is missing");
    for (const std::string& t : row.tools) have = Need(t) && have;
    if (have) {
      const std::string work = Dir().File(std::string(row.file) + ".work");
      std::filesystem::create_directories(work);
      file = Dir().File(row.file);
      if (!row.make(file, work)) {
        ADD_FAILURE() << row.name << ": the file could not be made";
        file.clear();
      }
    }
    made[row.file] = file;
    return file;
  }
};

// Loads whole: every frame an item of the palette, frame N in a view and
// through imgtool, each equal to the oracle's.
TEST_P(BudgetEdges, LegitimateFileAtTheTableEdgesLoadsWhole) {
  // The rows' threaded part (the palette's decoders, a view's read, imgtool)
  // is the same for each but the video's: the thread sanitizer stage
  // (tests/common/fewrows.h) runs the rows marked few; the first stage runs all.
  if (TrimmedAway(Rows()[GetParam()])) return;
  {
    const TRow& row = Rows()[GetParam()];
    SCOPED_TRACE(row.name);
    const std::string file = FileOf(row);
    if (file.empty()) return;
    const std::string work = Dir().File(std::string(row.file) + ".oracle");
    std::filesystem::create_directories(work);
    // The oracle's count first where frames are counted from the end, then
    // the frames asked for (a large single picture is decoded once).
    std::map<int32_t, TPixels> want;
    int32_t count = 0;
    if (std::any_of(row.frames.begin(), row.frames.end(), [](int32_t k) { return k < 0; })) {
      std::map<int32_t, TPixels> first;
      ASSERT_TRUE(Oracle(row, file, work, {0}, first, count)) << "the oracle cannot read the file";
    }
    std::vector<int32_t> frames;
    for (int32_t k : row.frames) frames.push_back(k < 0 ? count + k : k);
    ASSERT_TRUE(Oracle(row, file, work, frames, want, count));

    // The palette's Open Image. In process: the program's read of every
    // frame in one decoder reply holds them all at once (the 1000 screens of
    // the long GIF are over a decoder's memory limit).
    {
      TVizidAdMView palette;
      palette.GetMIO()->LoadFromFileAuto(file);
      EXPECT_FALSE(palette.GetMIO()->Aborting()) << "the palette's load was cut short: " << IELoadLastRefusal();
      EXPECT_EQ(palette.ImageCount(), count) << "items in the palette";
      for (int32_t k : frames) {
        if (k >= palette.ImageCount()) continue;
        TIEBitmap* item = palette.GetIEBitmap(k);
        ASSERT_NE(item, nullptr) << "item " << k;
        const std::string d = Differs(*item, want[k], row.tolerance);
        palette.ReleaseBitmap(k);
        EXPECT_EQ(d, "") << "palette item " << k;
      }
    }
    // A view's frame N, as the program loads one image: in a decoder process.
    for (int32_t k : frames) {
      TVizidAdView view;
      TIEDecoderSource source;
      source.FileName = file;
      std::string why;
      EXPECT_TRUE(IELoadInDecoder(source, {}, k, *view.IEBitmap(), view.GetIO()->Params(), why))
          << "frame " << k << " in a view: " << why;
      EXPECT_EQ(Differs(*view.IEBitmap(), want[k], row.tolerance), "") << "frame " << k << " in a view";
    }
    // imgtool, the program a user runs on the file.
    std::vector<int32_t> dumped;
    if (!row.video) dumped.push_back(frames.front());
    if (!row.video && frames.back() != frames.front()) dumped.push_back(frames.back());
    for (int32_t k : dumped) {
      const std::string pam = work + "/imgtool" + std::to_string(k) + ".pam";
      std::string said;
      const int status = RunTool(ShellQuote(ImgtoolPath()) + " dump " + ShellQuote(file) + " " + ShellQuote(pam) +
                                     " --frame " + std::to_string(k) + " 2>&1",
                                 &said);
      EXPECT_EQ(status, 0) << "imgtool dump --frame " << k << ": " << said;
      TPixels got;
      if (status != 0 || !ReadNetpbm(pam, got)) continue;
      EXPECT_EQ(Differs(got, want[k], row.tolerance), "") << "imgtool dump --frame " << k;
      std::filesystem::remove(pam);
    }
    std::filesystem::remove_all(work);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BudgetEdges, testing::Range(size_t{0}, Rows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           std::string name = Rows()[info.param].file;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace

}  // namespace test_budget_edges
