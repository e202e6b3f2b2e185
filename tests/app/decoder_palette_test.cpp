// The palette's Open Image reads in a decoder process: a small file whose
// cost sits where no in-process charge reaches is refused with a message or
// read, the palette keeps what it had and the program's memory is back where
// it was; a decoder killed mid-load is a file refused with a message.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/hostile_files.h"
#include "tests/common/mainform_fixture.h"
#include "tests/common/sanitized.h"
#include "tests/common/testutil.h"

using hostilefiles::JPEGArithmeticScans;
using hostilefiles::kPeakSlack;
using hostilefiles::kResidentSlack;
using hostilefiles::PeakResidentBytes;
using hostilefiles::PNGBilevel;
using hostilefiles::ResetPeakResident;
using hostilefiles::ResidentBytes;
using hostilefiles::Rows;
using hostilefiles::TRow;

TEST(PaletteDecoder, SmallHostileFilesAreRefusedWithAMessageOrReadAndThePaletteGoesOn) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  MainFormFixture f;
  f.PutOneImage();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const TRow& row : Rows()) {
    if (row.pasted) continue;
    SCOPED_TRACE(row.name);
    const std::string file = dir.File(row.file);
    WriteFileBytes(file, row.make());
    const int32_t before = f.Form().VizidAdMView1->ImageCount();
    const uint64_t items = MainFormFixture::ListChecksum(*f.Form().VizidAdMView1);
    const size_t errors = f.Errors.size();
    const int64_t resident = ResidentBytes();
    ASSERT_TRUE(ResetPeakResident());
    const bool opened = f.OpenImage(file);
    // What the read cost this process while it ran (its decoder's memory is
    // the decoder's), and the items a file of tiny frames adds at most.
    EXPECT_LT(PeakResidentBytes(), resident + kPeakSlack);
    const int32_t added = f.Form().VizidAdMView1->ImageCount() - before;
    EXPECT_LE(added, row.mostItems);
    if (opened) continue;
    ASSERT_EQ(f.Errors.size(), errors + 1);
    EXPECT_NE(f.Errors.back().find(row.file), std::string::npos) << f.Errors.back();
    // Never as a decoder that crashed nor without a reason; the budget's
    // rows with its reason.
    EXPECT_EQ(f.Errors.back().find(hostilefiles::kCrashWords), std::string::npos) << f.Errors.back();
    EXPECT_EQ(f.Errors.back().find(hostilefiles::kNoReasonWords), std::string::npos) << f.Errors.back();
    if (row.budget) {
      EXPECT_NE(f.Errors.back().find(hostilefiles::kBudgetWords), std::string::npos) << f.Errors.back();
    }
    if (added > 0) {
      // Read in part (the load's budget ended it): the user is told so, and
      // the items read stay.
      EXPECT_NE(f.Errors.back().find("was read only in part"), std::string::npos) << f.Errors.back();
      continue;
    }
    // Refused: the user is told which file and why; nothing else changed.
    EXPECT_NE(f.Errors.back().find("could not be read"), std::string::npos) << f.Errors.back();
    EXPECT_EQ(MainFormFixture::ListChecksum(*f.Form().VizidAdMView1), items);
    EXPECT_LT(ResidentBytes(), resident + kResidentSlack);
  }
}

TEST(PaletteDecoder, ADecoderKilledMidOpenIsAFileRefusedWithAMessageAndThePaletteStays) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  MainFormFixture f;
  f.PutOneImage();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File("slow.jpg");
  WriteFileBytes(file, JPEGArithmeticScans(5000, 5000, 498, 120));
  const uint64_t items = MainFormFixture::ListChecksum(*f.Form().VizidAdMView1);
  const uint64_t killed = IEDecoderCounters().Killed;
  IESetDecoderRequestHook([](pid_t pid) { kill(pid, SIGKILL); });
  const bool opened = f.OpenImage(file);
  IESetDecoderRequestHook(nullptr);
  EXPECT_FALSE(opened);
  EXPECT_GT(IEDecoderCounters().Killed, killed);
  ASSERT_FALSE(f.Errors.empty());
  EXPECT_NE(f.Errors.back().find("slow.jpg could not be read: "), std::string::npos) << f.Errors.back();
  // Killed from outside: the reader was stopped, the file is not called damaged.
  EXPECT_NE(f.Errors.back().find("its reader was stopped"), std::string::npos) << f.Errors.back();
  EXPECT_EQ(f.Errors.back().find(hostilefiles::kCrashWords), std::string::npos) << f.Errors.back();
  EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 1);
  EXPECT_EQ(MainFormFixture::ListChecksum(*f.Form().VizidAdMView1), items);

  // The next file opens as ever.
  const std::string good = dir.File("good.png");
  WriteFileBytes(good, PNGBilevel(64, 48));
  EXPECT_TRUE(f.OpenImage(good));
  EXPECT_EQ(f.Form().VizidAdMView1->ImageCount(), 2);
}

// The image the decoder gave, the palette's area and the Easel's copy never
// lie whole in the program all at once: the area takes the received image's
// pages as it copies them. (Made one after the other from the whole image,
// the open's peak was twice the image and more.)
TEST(PaletteDecoder, AnOpenedImageCostsTheProgramLittleMoreThanTheImage) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  MainFormFixture f;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  constexpr int32_t kW = 6000, kH = 4000;
  const std::string file = dir.File("photo.png");
  {
    // A smooth 24-bit image: a small file, a whole image in memory.
    TIEBitmap image(kW, kH, ie24RGB);
    for (int32_t y = 0; y < kH; ++y) {
      uint8_t* row = image.GetScanline(y);
      for (int32_t x = 0; x < kW; ++x) {
        row[3 * x] = static_cast<uint8_t>(x / 24);
        row[3 * x + 1] = static_cast<uint8_t>(y / 16);
        row[3 * x + 2] = static_cast<uint8_t>((x + y) / 40);
      }
    }
    auto io = TVizidAdIO::CreateFromIEBitmap(&image);
    io->Params().PNG_Compression = 1;
    io->SaveToFile(file);
    ASSERT_FALSE(io->Aborting());
  }
  const int64_t imageBytes = int64_t{kW} * kH * 3;
  const int64_t resident = ResidentBytes();
  ASSERT_TRUE(ResetPeakResident());
  ASSERT_TRUE(f.OpenImage(file));
  const int64_t growth = PeakResidentBytes() - resident;
  EXPECT_EQ(f.Easel().IEBitmap()->Width(), kW);
  // Alone in its process the open's peak is 1.3 images; after other tests in
  // the same process it was seen at 2.2 (not yet explained), and under the
  // address sanitizer at three (its allocator keeps what the plain build
  // gives back). The bound guards against the copies coming back; the thread
  // sanitizer's shadow holds four more bytes for every byte touched, and its
  // peak was seen at 9.3 images.
  const int64_t bound = LUMARIS_TEST_TSAN ? imageBytes * 12 : kTestSanitized ? imageBytes * 7 / 2 : imageBytes * 5 / 2;
  EXPECT_LT(growth, bound) << "peak growth " << (growth >> 20) << " MB for an image of "
                                                     << (imageBytes >> 20) << " MB";
}
