// A name that stands for no file to read (a named pipe, a socket, a device,
// a folder, a file gone before its load) ends each load at once, refused with
// why: through the program's loads (one image, the header alone, every image
// of the file) and through imgtool. And a file is read in the decoder
// through the descriptor the caller opened, whatever became of its name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iedecoderload.h"
#include "io/iefileimages.h"
#include "platform/base/decoderprocess.h"
#include "tests/common/hostile_files.h"
#include "tests/common/imgtool_info.h"
#include "tests/common/special_paths.h"
#include "tests/common/testutil.h"

namespace {

using imgtoolinfo::RunImgtoolInfo;
using imgtoolinfo::TToolRun;

}  // namespace

TEST(SpecialPaths, EveryLoadOfANameThatIsNoFileEndsAtOnceWithWhy) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  specialpaths::TTable table(dir.Path());
  ASSERT_TRUE(table.ok());
  for (const specialpaths::TRow& row : table.Rows()) {
    SCOPED_TRACE(row.name);
    specialpaths::TWatchdog watchdog(table);
    TIEDecoderSource source;
    source.FileName = row.path;
    TIEBitmap image;
    TIOParamsVals params;
    std::string message;
    EXPECT_FALSE(IELoadInDecoder(source, {}, 0, image, params, message));
    EXPECT_NE(message.find(row.why), std::string::npos) << "one image: " << message;
    message.clear();
    EXPECT_FALSE(IEReadParamsInDecoder(source, {}, 0, params, message));
    EXPECT_NE(message.find(row.why), std::string::npos) << "the header: " << message;
    const TIEFileImages images = IEReadFileImagesInDecoder(row.path, {});
    EXPECT_TRUE(images.Aborting);
    EXPECT_TRUE(images.Images.empty());
    EXPECT_NE(images.Error.find(row.why), std::string::npos) << "every image: " << images.Error;
    const TToolRun run = RunImgtoolInfo(row.path);
    EXPECT_EQ(run.status, 1) << run.said;
    EXPECT_NE(run.said.find(row.why), std::string::npos) << "imgtool: " << run.said;
    EXPECT_FALSE(watchdog.Expired()) << "a load waited on it";
  }
}

// The caller opens the file once and hands the descriptor over: the decoder
// reads that file, even when the name has meanwhile gone to another file or
// to none (here as soon as the request has reached the decoder); the record
// names the file as the user named it.
TEST(SpecialPaths, TheDecoderReadsTheFileTheCallerOpenedNotTheName) {
  ASSERT_TRUE(IEDecoderProcessesAvailable());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.File("photo.png");
  const std::string other = dir.File("other.png");
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the name given to another file" : "the name removed");
    WriteFileBytes(file, hostilefiles::PNGBilevel(64, 48));
    WriteFileBytes(other, hostilefiles::PNGBilevel(16, 8));
    IESetDecoderRequestHook([&](pid_t) {
      if (replaced)
        std::rename(other.c_str(), file.c_str());
      else
        std::remove(file.c_str());
    });
    TIEDecoderSource source;
    source.FileName = file;
    TIEBitmap image;
    TIOParamsVals params;
    std::string message;
    const bool read = IELoadInDecoder(source, {}, 0, image, params, message);
    IESetDecoderRequestHook(nullptr);
    ASSERT_TRUE(read) << message;
    EXPECT_EQ(image.Width(), 64);
    EXPECT_EQ(image.Height(), 48);
    EXPECT_EQ(params.FileName, file);
  }
}
