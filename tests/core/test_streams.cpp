#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/iestreams.h"
#include "core/iezlib.h"
#include "platform/base/fileutil.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace fs = std::filesystem;

namespace test_streams {

namespace {

// A private folder per test, removed afterwards.
class TempDir {
public:
  TempDir() {
    std::string tmpl = TempDirectory() + "/streams-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

private:
  std::string path_;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A memory stream that counts the reads that reach it.
class CountingStream : public TMemoryStream {
public:
  int64_t Read(void* buffer, int64_t count) override {
    ++reads;
    return TMemoryStream::Read(buffer, count);
  }
  int reads = 0;
};

// A stream whose writes fail the way a full or broken disk does.
class FailingStream : public TStream {
public:
  enum Kind { kShort, kNothing, kThrows } kind;
  explicit FailingStream(Kind k) : kind(k) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    if (kind == kThrows) throw EWriteError("Stream write error");
    return kind == kShort ? count / 2 : 0;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

}  // namespace

// ---------------------------------------------------------------------------

TEST(TNulStream, CountsPositionAndSize) {
  TNulStream s;
  EXPECT_EQ(s.Write(nullptr, 10), 10);
  EXPECT_EQ(s.Seek(0, soBeginning), 0);
  EXPECT_EQ(s.Read(nullptr, 4), 4);
  EXPECT_EQ(s.Position(), 4);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Seek(0, soEnd), 10);
  // From the end, a negative offset goes back, as on every other stream; the size stays.
  EXPECT_EQ(s.Seek(-3, soEnd), 7);
  EXPECT_EQ(s.Size(), 10);
  // From the beginning or the current position the size grows to the position.
  EXPECT_EQ(s.Seek(5, soCurrent), 12);
  EXPECT_EQ(s.Size(), 12);
  // 64-bit counts: measuring a file above 4 GB.
  EXPECT_EQ(s.Seek(int64_t{5} << 30, soBeginning), int64_t{5} << 30);
  EXPECT_EQ(s.Write(nullptr, 1), 1);
  EXPECT_EQ(s.Size(), (int64_t{5} << 30) + 1);
  EXPECT_EQ(s.Write(nullptr, -4), 0);
}

TEST(TIEMemStream, ReadsTheCallersBlockAndIgnoresWrites) {
  const char data[] = "abcdefgh";
  TIEMemStream s(data, 8);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(s.Write("zz", 2), 0);
  EXPECT_EQ(std::string(data), "abcdefgh");
  s.SetSize(2);
  EXPECT_EQ(s.Size(), 8);
  EXPECT_EQ(s.Seek(-2, soEnd), 6);
  EXPECT_EQ(s.Read(buf, 16), 2);
  EXPECT_EQ(s.Seek(-100, soCurrent), 0);
  EXPECT_EQ(s.Seek(20, soBeginning), 20);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Memory(), data);
}

// ---------------------------------------------------------------------------

TEST(TIEBufferedReadStream, ReadPastTheEndIsCutAndFlagged) {
  const auto data = Pattern(40);
  TMemoryStream src;
  src.WriteBuffer(data.data(), 40);
  src.SetPosition(0);
  TIEBufferedReadStream s(src, false, 16);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(s.Read(buf.data(), 100), 40);
  EXPECT_TRUE(s.EndReached());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(s.Seek(0, soEnd), 40);
  EXPECT_TRUE(s.EndReached());
  EXPECT_EQ(s.Seek(-26, soEnd), 14);  // a footer 26 bytes before the end
  EXPECT_FALSE(s.EndReached());
  uint8_t b = 0;
  EXPECT_EQ(s.Read(&b, 1), 1);
  EXPECT_EQ(b, data[14]);
  EXPECT_EQ(s.Seek(-5, soBeginning), 0);
  EXPECT_EQ(s.Read(&b, 0), 0);
  EXPECT_EQ(s.Read(&b, -1), 0);
}

TEST(TIEBufferedReadStream, RelativePositionsCountFromTheCreationPoint) {
  const auto data = Pattern(300);
  TMemoryStream src;
  src.WriteBuffer(data.data(), 300);
  src.SetPosition(100);
  TIEBufferedReadStream s(src, true, 16);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 200);
  uint8_t buf[50];
  ASSERT_EQ(s.Read(buf, 50), 50);
  EXPECT_EQ(s.Seek(0, soBeginning), 0);
  uint8_t b = 0;
  ASSERT_EQ(s.Read(&b, 1), 1);
  EXPECT_EQ(b, data[100]);
  EXPECT_EQ(s.Seek(0, soEnd), 200);

  // An absolute wrapper created at the same place reports the source's positions.
  src.SetPosition(100);
  TIEBufferedReadStream a(src, false, 16);
  EXPECT_EQ(a.Position(), 100);
  EXPECT_EQ(a.Size(), 300);
}

TEST(TIEBufferedReadStream, SeekingBackInsideTheBufferReadsNothing) {
  const auto data = Pattern(1000);
  CountingStream src;
  src.WriteBuffer(data.data(), 1000);
  src.SetPosition(0);
  TIEBufferedReadStream s(src, false, 64);
  uint8_t buf[40];
  ASSERT_EQ(s.Read(buf, 40), 40);
  const int reads = src.reads;
  s.Seek(10, soBeginning);
  ASSERT_EQ(s.Read(buf, 20), 20);
  EXPECT_EQ(src.reads, reads);
  EXPECT_EQ(0, std::memcmp(buf, data.data() + 10, 20));
  s.Seek(500, soBeginning);
  ASSERT_EQ(s.Read(buf, 1), 1);
  EXPECT_GT(src.reads, reads);
}

TEST(TIEBufferedReadStream, WritingRaisesAndTheSourceIsLeftAtTheReadersPosition) {
  const auto data = Pattern(100);
  TMemoryStream src;
  src.WriteBuffer(data.data(), 100);
  src.SetPosition(0);
  {
    TIEBufferedReadStream s(src, false, 64);
    uint8_t b;
    s.Read(&b, 1);
    s.Read(&b, 1);
    try {
      s.Write(&b, 1);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "TIEBufferedReadStream cannot write!");
    }
  }
  EXPECT_EQ(src.Position(), 2);
}

// Byte reads through a TStream reference (as readers make them) hand out the
// buffered bytes inline; positions, seeks, the end flag and the source's final
// position stay as the wrapper's other reads keep them, for every buffer size.
TEST(TIEBufferedReadStream, ByteReadsThroughTheBaseClassKeepPositionsAndTheEndFlag) {
  const auto data = Pattern(100);
  for (int64_t bufferSize : {1, 3, 16, 64, 8192}) {
    SCOPED_TRACE(bufferSize);
    TMemoryStream src;
    src.WriteBuffer(data.data(), 100);
    src.SetPosition(5);
    {
      TIEBufferedReadStream buffered(src, true, bufferSize);
      TStream& s = buffered;
      uint8_t b = 0;
      for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(s.ReadByte(b));
        ASSERT_EQ(b, data[5 + i]);
      }
      EXPECT_EQ(s.Position(), 30);
      EXPECT_FALSE(buffered.EndReached());
      // A block read and a seek back continue where the bytes stopped.
      uint8_t block[4];
      ASSERT_EQ(s.Read(block, 4), 4);
      EXPECT_EQ(0, std::memcmp(block, data.data() + 35, 4));
      EXPECT_EQ(s.Seek(-10, soCurrent), 24);
      ASSERT_TRUE(s.ReadByte(b));
      EXPECT_EQ(b, data[29]);
      // To the end: the last byte, then false with the end flag set.
      s.Seek(-1, soEnd);
      ASSERT_TRUE(s.ReadByte(b));
      EXPECT_EQ(b, data[99]);
      EXPECT_FALSE(buffered.EndReached());
      EXPECT_FALSE(s.ReadByte(b));
      EXPECT_TRUE(buffered.EndReached());
      EXPECT_EQ(s.Position(), 95);
      // A seek back clears it; the next byte is read again.
      s.Seek(90, soBeginning);
      EXPECT_FALSE(buffered.EndReached());
      ASSERT_TRUE(s.ReadByte(b));
      EXPECT_EQ(b, data[95]);
    }
    EXPECT_EQ(src.Position(), 96);  // where the reader stopped
  }
  // Streams without a read-ahead buffer answer through their own Read.
  TMemoryStream plain;
  plain.WriteBuffer(data.data(), 2);
  plain.SetPosition(0);
  uint8_t b = 0;
  EXPECT_TRUE(plain.ReadByte(b));
  EXPECT_EQ(b, data[0]);
  EXPECT_TRUE(plain.ReadByte(b));
  EXPECT_FALSE(plain.ReadByte(b));
  EXPECT_EQ(plain.Position(), 2);
}

// Random reads and seeks from all three origins give the same bytes, positions
// and end flags through the wrapper as through a plain file stream.
TEST(TIEBufferedReadStream, AgreesWithAPlainFileStream) {
  TempDir dir;
  const std::string path = dir / "data.bin";
  constexpr int64_t kSize = 1 << 20;
  const auto data = Pattern(kSize, 7);
  WriteFileBytes(path, std::string(data.begin(), data.end()));
  for (const int64_t bufferSize : {1, 16, 8192}) {
    for (const bool relative : {false, true}) {
      SCOPED_TRACE(testing::Message() << "buffer " << bufferSize << (relative ? " relative" : " absolute"));
      TFileStream src(path, fmOpenRead);
      TFileStream plain(path, fmOpenRead);
      const int64_t base = relative ? 12345 : 0;
      src.SetPosition(12345);
      plain.SetPosition(12345);
      TIEBufferedReadStream s(src, relative, bufferSize);
      std::mt19937_64 rng(bufferSize * 2 + relative);
      std::vector<uint8_t> a(70000), b(70000);
      for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 4);
        if (op < 2) {
          // Mostly small reads, some across buffer edges, a few large.
          const int64_t n = rng() % 10 == 0 ? static_cast<int64_t>(rng() % 70000) : static_cast<int64_t>(rng() % 40);
          const int64_t r1 = s.Read(a.data(), n);
          const int64_t r2 = plain.Read(b.data(), n);
          ASSERT_EQ(r1, r2) << "step " << step;
          ASSERT_EQ(0, std::memcmp(a.data(), b.data(), static_cast<size_t>(r1)));
          ASSERT_EQ(s.EndReached(), r2 < n) << "step " << step;
        } else {
          const auto origin = static_cast<TSeekOrigin>(rng() % 3);
          const int64_t off = static_cast<int64_t>(rng() % (kSize + 200)) - 100 - (origin == soEnd ? kSize : 0);
          // The wrapper's rule: below 0 goes to 0, at or past the end to the end.
          int64_t target = origin == soBeginning ? base + off : origin == soCurrent ? plain.Position() + off : kSize + off;
          const bool atEnd = std::max<int64_t>(target, 0) >= kSize;
          target = std::clamp<int64_t>(target, 0, kSize);
          ASSERT_EQ(s.Seek(off, origin), plain.Seek(target, soBeginning) - base) << "step " << step;
          ASSERT_EQ(s.EndReached(), atEnd);
        }
        ASSERT_EQ(s.Position(), plain.Position() - base);
      }
    }
  }
}

// ---------------------------------------------------------------------------

TEST(TIEWideFileStream, MissingFileAndMissingFolderRaiseWithTheirTexts) {
  TempDir dir;
  const std::string missing = dir / "Ωmega ü.bmp";
  try {
    TIEWideFileStream s(missing, fmOpenRead | fmShareDenyWrite);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  const std::string inMissingFolder = dir / "no such folder/new.bmp";
  for (const TIEFileCreation c : {iefcDirect, iefcAtomic}) {
    try {
      TIEWideFileStream s(inMissingFolder, ieFileCreateMode, c);
      FAIL() << "no exception";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + inMissingFolder + "\". No such file or directory");
    }
  }
  // A relative name is reported by its absolute form.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  try {
    TIEWideFileStream s("no-such-file-here.tif", 0);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + std::string(cwd) + "/no-such-file-here.tif\". No such file or directory");
  }
}

TEST(TIEWideFileStream, OpenModes) {
  TempDir dir;
  const std::string path = dir / "Ωmega ü.bmp";
  {
    TIEWideFileStream s(path, ieFileCreateMode);
    s.WriteBuffer("hello world", 11);
    EXPECT_EQ(s.Seek(-5, soEnd), 6);
    char buf[5];
    s.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_THROW(s.Seek(-1, soBeginning), EStreamError);
  }
  EXPECT_EQ(ReadFileBytes(path), "hello world");
  struct Case {
    uint32_t mode;
    bool opens, writes;
  } cases[] = {
      {0x00, true, false},  {0x01, true, true},  {0x02, true, true},  {0x20, true, false},
      {0x42, true, true},   {0x4E, true, true},  {0x03, false, false}, {0x43, false, false},
      {80, false, false},   {0x4F, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    if (!c.opens) {
      EXPECT_THROW(TIEWideFileStream(path, c.mode), EFOpenError);
      EXPECT_EQ(IEFileOpenW(path, c.mode), -1);
      continue;
    }
    TIEWideFileStream s(path, c.mode);
    EXPECT_EQ(s.Write("H", 1), c.writes ? 1 : 0);
    const int fd = IEFileOpenW(path, c.mode);
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(ReadFileBytes(path), "Hello world");
  // A folder is not a file.
  EXPECT_THROW(TIEWideFileStream(dir.path(), fmOpenRead), EFOpenError);
  TIEWideFileStream t(path, fmOpenReadWrite);
  t.SetSize(5);
  EXPECT_EQ(t.Size(), 5);
  EXPECT_EQ(t.Position(), 5);
  EXPECT_NE(dynamic_cast<THandleStream*>(&t), nullptr);
  EXPECT_THROW(TIEWideFileStream(path, fmOpenRead, iefcAtomic), EInvalidOperation);
}

TEST(TIEWideFileStream, AtomicCreationReplacesOnlyOnCommit) {
  TempDir dir;
  const std::string target = dir / "photo.jpg";
  WriteFileBytes(target, "old contents");
  ::chmod(target.c_str(), 0640);
  {
    TIEWideFileStream s(target, ieFileCreateMode, iefcAtomic);
    s.WriteBuffer("new", 3);
    EXPECT_EQ(ReadFileBytes(target), "old contents");
    EXPECT_EQ(dir.Entries().size(), 2u);
    s.Commit();
    EXPECT_TRUE(s.Committed());
    s.Commit();
  }
  EXPECT_EQ(ReadFileBytes(target), "new");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"photo.jpg"});
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  {
    TIEWideFileStream s(target, ieFileCreateMode, iefcAtomic);
    s.WriteBuffer("never committed", 15);
  }
  EXPECT_EQ(ReadFileBytes(target), "new");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"photo.jpg"});

  // A new file gets the usual permissions; a link is kept and its file replaced.
  const std::string fresh = dir / "fresh.png";
  {
    TIEWideFileStream s(fresh, ieFileCreateMode, iefcAtomic);
    s.WriteBuffer("png", 3);
    s.Commit();
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  const std::string link = dir / "link.jpg";
  ASSERT_EQ(::symlink("photo.jpg", link.c_str()), 0);
  {
    TIEWideFileStream s(link, ieFileCreateMode, iefcAtomic);
    s.WriteBuffer("via link", 8);
    s.Commit();
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileBytes(target), "via link");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fresh.png", "link.jpg", "photo.jpg"}));
}

// The child half of the file-size test: a 4 KB limit, SIGXFSZ ignored (so a
// write past the limit fails with EFBIG), an atomic save of `total` bytes in
// blocks. Exits 0 when the first block went through, a later one raised the
// abort flag, the stream kept EFBIG and a commit that ignores the failure is
// refused with the system's text.
[[noreturn]] void SaveUnderFileSizeLimit(const std::string& target, int block, int blocks) {
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  std::signal(SIGXFSZ, SIG_IGN);
  std::atomic<bool> aborting{false};
  bool firstOk = false;
  {
    TIEWideFileStream s(target, ieFileCreateMode, iefcAtomic);
    const std::vector<uint8_t> data(static_cast<size_t>(block), 'n');
    for (int i = 0; i < blocks; ++i) {
      IESafeStreamWrite(s, &aborting, data.data(), block);
      if (i == 0) firstOk = !aborting;
    }
    if (s.WriteError() != EFBIG) std::_Exit(2);
    // A saver that commits anyway is refused: the file is incomplete.
    try {
      s.Commit();
      std::_Exit(3);
    } catch (const EWriteError& e) {
      if (std::string(e.what()).find(std::strerror(EFBIG)) == std::string::npos) std::_Exit(4);
    }
  }
  std::_Exit((blocks == 1 || firstOk) && aborting ? 0 : 1);
}

// In a child whose file-size limit is small, the safe write raises the abort
// flag and the uncommitted atomic save leaves the old target byte-identical and
// no temporary file behind.
TEST(TIEWideFileStream, FileSizeLimitEndsTheSaveAsAnAbort) {
  TempDir dir;
  const std::string target = dir / "big.tif";
  const std::string old(10000, 'o');
  WriteFileBytes(target, old);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SaveUnderFileSizeLimit(target, 3000, 3), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFileBytes(target), old);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"big.tif"});
  EXPECT_EXIT(SaveUnderFileSizeLimit(target, 9000, 1), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFileBytes(target), old);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"big.tif"});
}

// A full device: the write moves nothing and the stream keeps ENOSPC; a
// stream whose writes all went through has no error.
TEST(TIEWideFileStream, KeepsTheErrorOfAFailedWrite) {
  if (!fs::exists("/dev/full")) LUMARIS_MISSING() << "no /dev/full";
  TIEWideFileStream full("/dev/full", fmOpenWrite);
  EXPECT_EQ(full.WriteError(), 0);
  EXPECT_LT(full.Write("abcd", 4), 4);
  EXPECT_EQ(full.WriteError(), ENOSPC);
  TempDir dir;
  TIEWideFileStream fine(dir / "fine.bin", ieFileCreateMode);
  fine.WriteBuffer("abcd", 4);
  EXPECT_EQ(fine.WriteError(), 0);
}

// ---------------------------------------------------------------------------

TEST(IESafeStreamWrite, EveryFailedWriteSetsTheFlagAndNothingClearsIt) {
  const char data[8] = {};
  for (const auto kind : {FailingStream::kShort, FailingStream::kNothing, FailingStream::kThrows}) {
    FailingStream s(kind);
    std::atomic<bool> aborting{false};
    EXPECT_NO_THROW(IESafeStreamWrite(s, &aborting, data, 8));
    EXPECT_TRUE(aborting);
    bool plain = false;
    IESafeStreamWrite(s, &plain, data, 8);
    EXPECT_TRUE(plain);
  }
  TIEMemStream ro(data, 8);
  std::atomic<bool> aborting{false};
  IESafeStreamWrite(ro, &aborting, data, 8);
  EXPECT_TRUE(aborting);
  TMemoryStream ok;
  IESafeStreamWrite(ok, &aborting, data, 8);
  EXPECT_TRUE(aborting);  // never cleared
  EXPECT_EQ(ok.Size(), 8);
  std::atomic<bool> fresh{false};
  IESafeStreamWrite(ok, &fresh, data, 8);
  EXPECT_FALSE(fresh);
  IESafeStreamWrite(ro, static_cast<std::atomic<bool>*>(nullptr), data, 8);
}

TEST(IEStrToStream, RoundTripsAndWritesTheLayout) {
  TMemoryStream m;
  IEWriteStrToStream(m, "");
  EXPECT_EQ(m.Size(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 4), std::string(4, '\0'));
  IEWriteStrToStream(m, "Layer ü");
  EXPECT_EQ(m.Memory()[4], 8);
  m.SetPosition(0);
  EXPECT_EQ(IEReadStrFromStream(m), "");
  std::string s;
  IEReadStrFromStream(m, s);
  EXPECT_EQ(s, "Layer ü");
}

TEST(IEStrToStream, EveryPrefixAndEveryBadLengthFailsCleanly) {
  TMemoryStream rec;
  IEWriteStrToStream(rec, "a layer name");
  for (int64_t n = 0; n < rec.Size(); ++n) {
    TIEMemStream prefix(rec.Memory(), n);
    std::string text = "unchanged";
    EXPECT_THROW(IEReadStrFromStream(prefix, text), EReadError) << n;
    EXPECT_EQ(text, "unchanged");
  }
  const struct {
    uint8_t len[4];
  } bad[] = {{{0xFF, 0xFF, 0xFF, 0xFF}}, {{0, 0, 0, 0x80}}, {{0xFF, 0xFF, 0xFF, 0x7F}}, {{5, 0, 0, 0}}};
  for (const auto& b : bad) {
    uint8_t buf[8] = {b.len[0], b.len[1], b.len[2], b.len[3], 'a', 'b', 'c', 'd'};
    TIEMemStream s(buf, 8);
    EXPECT_THROW(IEReadStrFromStream(s), EReadError);
  }
}

TEST(IEWriteLine, EndsWithCrLf) {
  TMemoryStream m;
  IEWriteLine(m, "%!PS-Adobe-3.0");
  IEWriteLine(m, "");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size())),
            "%!PS-Adobe-3.0\r\n\r\n");
  FailingStream f(FailingStream::kShort);
  EXPECT_THROW(IEWriteLine(f, "x"), EWriteError);
}

TEST(IECopyStream, CopiesTheWholeSourceOrWhatIsLeft) {
  const auto data = Pattern(500000);
  TMemoryStream src;
  src.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  struct Case {
    int64_t start, count, expected;
  } cases[] = {
      {123, 0, 500000},         // 0: all of it, from the start, whatever the position
      {100, 50, 50},            // part
      {499990, 50, 10},         // limited to what is left
      {400000, 300000, 100000}, // larger than the copy buffer, limited
      {10, -5, 0},
      {500000, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    src.SetPosition(c.start);
    TMemoryStream dst;
    EXPECT_EQ(IECopyStream(dst, src, c.count), c.expected);
    ASSERT_EQ(dst.Size(), c.expected);
    const int64_t from = c.count == 0 ? 0 : c.start;
    if (c.expected) {
      EXPECT_EQ(0, std::memcmp(dst.Memory(), data.data() + from, static_cast<size_t>(c.expected)));
    }
  }
}

// A compression stream's size and position tell nothing about what is left:
// the count is taken as asked, and a source that ends early raises.
TEST(IECopyStream, TakesACompressionStreamsCountAsGiven) {
  const auto data = Pattern(300000);
  TMemoryStream packed;
  {
    TZCompressionStream z(packed);
    z.WriteBuffer(data.data(), 300000);
    IEWriteStrToStream(z, "after the pixels");
    z.Finish();
  }
  packed.SetPosition(0);
  TZDecompressionStream unz(packed);
  TMemoryStream dst;
  EXPECT_EQ(IECopyStream(dst, unz, 300000), 300000);
  EXPECT_EQ(0, std::memcmp(dst.Memory(), data.data(), 300000));
  EXPECT_EQ(IEReadStrFromStream(unz), "after the pixels");
  packed.SetPosition(0);
  TZDecompressionStream again(packed);
  EXPECT_THROW(IECopyStream(dst, again, 400000), EReadError);
}

TEST(FileNameHelpers, SplitAtSlashOnly) {
  struct Case {
    const char* name;
    const char* path;
    const char* file;
    const char* extDot;
    const char* ext;
  } cases[] = {
      {"/home/ann/Photos/IMG_0001.JPG", "/home/ann/Photos/", "IMG_0001.JPG", ".jpg", "jpg"},
      {"http://example.com/a/b.Tiff", "http://example.com/a/", "b.Tiff", ".tiff", "tiff"},
      {"c:picture.bmp", "", "c:picture.bmp", ".bmp", "bmp"},
      {"archive.tar.gz", "", "archive.tar.gz", ".gz", "gz"},
      {"/dir.d/noext", "/dir.d/", "noext", "", ""},
      {"/dir/", "/dir/", "", "", ""},
      {"Ωmega ü.PNG", "", "Ωmega ü.PNG", ".png", "png"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IEExtractFilePathW(c.name), c.path);
    EXPECT_EQ(IEExtractFileNameW(c.name), c.file);
    EXPECT_EQ(IEExtractFileExtW(c.name, true), c.extDot);
    EXPECT_EQ(IEExtractFileExtW(c.name, false), c.ext);
  }
}

TEST(FileNameHelpers, ExistsCreateAndStrings) {
  TempDir dir;
  const std::string f = dir / "ü.raw";
  EXPECT_FALSE(IEFileExistsW(f));
  const int fd = IEFileCreateW(f);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(IEFileExistsW(f));
  EXPECT_TRUE(IEFileExists(f));
  EXPECT_FALSE(IEFileExists(dir.path()));
  EXPECT_FALSE(IEFileExists(""));
  EXPECT_EQ(IEFileCreateW(dir / "missing/x"), -1);

  char buf[16];
  EXPECT_EQ(IEStrCopyW(buf, "abc"), buf);
  EXPECT_STREQ(buf, "abc");
  char* d = IEStrDup("copy");
  EXPECT_STREQ(d, "copy");
  std::free(d);
  EXPECT_EQ(IEStrDup(nullptr), nullptr);
}

}  // namespace test_streams
