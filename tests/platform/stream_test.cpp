// Stream semantics that readers and writers rely on, checked on the memory
// stream and the file stream alike: seeking from the three origins, the ends,
// short reads, writes past the end, sizes and 64-bit positions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/base/fileutil.h"
#include "platform/base/stream.h"

namespace {

// A private scratch folder, removed with its files at the end of a test.
class ScratchDir {
public:
  // mkdtemp replaces the X's in tmpl itself, so on success tmpl holds the real folder name. On
  // failure path_ stays empty.
  ScratchDir() {
    std::string tmpl = TempDirectory() + "/lumaris-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  // The empty check keeps a failed constructor from leading to a removal, and the error_code form
  // reports a failed removal without throwing from the destructor.
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

private:
  std::string path_;
};

// make is handed the test's scratch folder because a file stream needs a place on disk; the memory
// stream ignores it.
struct StreamKind {
  const char* name;
  std::function<std::unique_ptr<TStream>(const ScratchDir&)> make;
  bool fileSemantics;  // negative seeks raise; SetSize moves the position to the new end
};

// Streams are made only when make is called inside a test, not when this list is built. The file
// kind reuses one name, so a second make in the same folder would truncate the first file.
std::vector<StreamKind> Kinds() {
  return {
      {"memory", [](const ScratchDir&) { return std::make_unique<TMemoryStream>(); }, false},
      {"file", [](const ScratchDir& d) { return std::make_unique<TFileStream>(d.File("s.bin"), fmCreate); }, true},
  };
}

// Each digit equals its own offset, so the characters read tell where a read began. The position
// is left at 10, the end.
std::unique_ptr<TStream> WithDigits(const StreamKind& k, const ScratchDir& d) {
  auto s = k.make(d);
  s->WriteBuffer("0123456789", 10);
  return s;
}

// The folder belongs to the fixture, so it outlives the streams, which are locals of the test
// bodies.
class StreamSemantics : public ::testing::TestWithParam<StreamKind> {
protected:
  ScratchDir dir_;
};

TEST_P(StreamSemantics, SeekFromEachOriginAndPastTheEnd) {
  auto s = WithDigits(GetParam(), dir_);
  struct Step {
    int64_t offset;
    TSeekOrigin origin;
    int64_t expect;
  };
  // The steps build on each other: 5 from the beginning, then 2 on gives 7, then 7 back gives 0.
  // The last one leaves the position at 15, which the checks after the loop rely on.
  const Step steps[] = {
      {0, soEnd, 10},  {-3, soEnd, 7},  {5, soBeginning, 5}, {2, soCurrent, 7},
      {-7, soCurrent, 0}, {0, soCurrent, 0}, {10, soBeginning, 10}, {5, soEnd, 15},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(s->Seek(st.offset, st.origin), st.expect) << st.offset << " from " << st.origin;
    EXPECT_EQ(s->Position(), st.expect);
  }
  // Past the end: nothing to read, the size is unchanged.
  char c = 'x';
  EXPECT_EQ(s->Read(&c, 1), 0);
  EXPECT_EQ(s->Size(), 10);
  EXPECT_EQ(s->Position(), 15);
}

TEST_P(StreamSemantics, ShortReadsAtTheEnd) {
  auto s = WithDigits(GetParam(), dir_);
  char buf[16] = {};
  s->SetPosition(7);
  EXPECT_EQ(s->Read(buf, 10), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(s->Position(), 10);
  EXPECT_EQ(s->Read(buf, 10), 0);
  EXPECT_EQ(s->Read(buf, 0), 0);

  s->SetPosition(7);
  // Read may return less than asked, but ReadBuffer must deliver all or raise: from 7 only three
  // bytes are left for the four asked. The position is set again afterwards, as the failed read
  // may have moved it.
  EXPECT_THROW(s->ReadBuffer(buf, 4), EReadError);
  s->SetPosition(7);
  EXPECT_NO_THROW(s->ReadBuffer(buf, 3));
  EXPECT_NO_THROW(s->ReadBuffer(buf, 0));  // nothing asked, nothing missing
}

TEST_P(StreamSemantics, WritePastTheEndFillsTheGapWithZeros) {
  auto s = WithDigits(GetParam(), dir_);
  // Five past the end of ten bytes is 15, so the Z lands there, the size becomes 16 and bytes 10
  // to 14 are the gap.
  s->Seek(5, soEnd);
  s->WriteBuffer("Z", 1);
  EXPECT_EQ(s->Size(), 16);
  EXPECT_EQ(s->Position(), 16);
  std::vector<char> all(16);
  s->SetPosition(0);
  s->ReadBuffer(all.data(), 16);
  EXPECT_EQ(std::string(all.data(), 10), "0123456789");
  for (int i = 10; i < 15; ++i) EXPECT_EQ(all[i], 0) << i;
  EXPECT_EQ(all[15], 'Z');

  // Overwriting in the middle keeps the size.
  s->SetPosition(2);
  s->WriteBuffer("ab", 2);
  EXPECT_EQ(s->Size(), 16);
  EXPECT_EQ(s->Position(), 4);
}

TEST_P(StreamSemantics, SetSizeTruncatesAndExtends) {
  auto s = WithDigits(GetParam(), dir_);
  s->SetPosition(8);
  s->SetSize(4);
  EXPECT_EQ(s->Size(), 4);
  EXPECT_EQ(s->Position(), 4);  // never left beyond the end

  // Position 1 is valid before and after growing, so it shows whether SetSize moves the position
  // by itself.
  s->SetPosition(1);
  s->SetSize(12);
  EXPECT_EQ(s->Size(), 12);
  // The class library's file stream moves to the new end; the memory stream stays.
  EXPECT_EQ(s->Position(), GetParam().fileSemantics ? 12 : 1);
  // The buffer starts as x's so that zeros found in it must have come from the stream.
  std::vector<char> all(12, 'x');
  s->SetPosition(0);
  s->ReadBuffer(all.data(), 12);
  EXPECT_EQ(std::string(all.data(), 4), "0123");
  // Bytes 4 to 9 held digits before the stream shrank; growing again must not bring them back.
  for (int i = 4; i < 12; ++i) EXPECT_EQ(all[i], 0) << "byte " << i << " after shrinking and growing";
}

TEST_P(StreamSemantics, SeekBeforeTheStart) {
  auto s = WithDigits(GetParam(), dir_);
  s->SetPosition(3);
  if (GetParam().fileSemantics) {
    // From 3, four back would be -1. The file stream raises and stays at 3, where the memory
    // stream stops at 0.
    EXPECT_THROW(s->Seek(-4, soCurrent), EStreamError);
    EXPECT_EQ(s->Position(), 3);
  } else {
    EXPECT_EQ(s->Seek(-4, soCurrent), 0);
    EXPECT_EQ(s->Seek(-100, soEnd), 0);
  }
}

TEST_P(StreamSemantics, PositionsAre64Bit) {
  auto s = WithDigits(GetParam(), dir_);
  // Five billion does not fit in 32 bits; cut to that width it would come back as 705,032,704.
  const int64_t far = 5'000'000'000LL;
  EXPECT_EQ(s->Seek(far, soBeginning), far);
  EXPECT_EQ(s->Seek(far, soCurrent), 2 * far);
  EXPECT_EQ(s->Seek(-far, soCurrent), far);
  char c;
  EXPECT_EQ(s->Read(&c, 1), 0);
  EXPECT_EQ(s->Size(), 10);  // a seek alone allocates nothing
  // Only the file stream writes here, as the memory stream would have to allocate the whole gap.
  if (GetParam().fileSemantics) {
    s->WriteBuffer("!", 1);  // a sparse file beyond 4 GiB
    EXPECT_EQ(s->Size(), far + 1);
    s->Seek(-1, soEnd);
    s->ReadBuffer(&c, 1);
    EXPECT_EQ(c, '!');
  }
}

TEST_P(StreamSemantics, CopyFrom) {
  auto src = WithDigits(GetParam(), dir_);
  TMemoryStream dst;
  src->SetPosition(6);
  EXPECT_EQ(dst.CopyFrom(*src, 0), 10);  // 0: the whole source from its start
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.Memory()), 10), "0123456789");
  src->SetPosition(6);
  // A positive count copies from the source's current position and writes at the target's own:
  // four bytes from 6 reach the source's end, and the target grows from 10 to 14.
  EXPECT_EQ(dst.CopyFrom(*src, 4), 4);
  EXPECT_EQ(dst.Size(), 14);
  src->SetPosition(6);
  EXPECT_THROW(dst.CopyFrom(*src, 5), EReadError);  // one byte short
  EXPECT_EQ(dst.CopyFrom(*src, -1), 10);              // negative: the whole source too
}

// The kind's name becomes part of the test name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Platform, StreamSemantics, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<StreamKind>& i) { return std::string(i.param.name); });

TEST(MemoryStream, GrowthThatCannotBeHadRaisesAndKeepsTheStream) {
  TMemoryStream s;
  s.WriteBuffer("abc", 3);
  // The failed growth must leave the old block and size in place, which the checks below confirm.
  EXPECT_THROW(s.SetSize(INT64_MAX), EOutOfMemory);
  EXPECT_EQ(s.Size(), 3);
  s.Seek(INT64_MAX, soBeginning);
  EXPECT_THROW(s.Write("x", 1), EOutOfMemory);  // the end would overflow
  EXPECT_EQ(s.Seek(INT64_MAX, soCurrent), INT64_MAX);  // saturates rather than wrapping
  EXPECT_EQ(s.Size(), 3);
  EXPECT_EQ(std::memcmp(s.Memory(), "abc", 3), 0);
}

TEST(MemoryStream, LoadAndSaveThroughFiles) {
  ScratchDir d;
  TMemoryStream empty;
  EXPECT_NE(empty.Memory(), nullptr);  // zero-byte copies from it stay defined
  TMemoryStream a;
  std::vector<uint8_t> bytes(70000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  a.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  a.SaveToFile(d.File("m.bin"));
  TMemoryStream b;
  b.LoadFromFile(d.File("m.bin"));
  // The sizes must agree before memcmp reads that many bytes from both, hence the ASSERT.
  ASSERT_EQ(b.Size(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(b.Position(), 0);
  EXPECT_EQ(std::memcmp(b.Memory(), bytes.data(), bytes.size()), 0);
}

TEST(FileStream, OpenModesAndErrors) {
  ScratchDir d;
  // The blocks below depend on this file and on each other: "hello" becomes "Jello", is read back,
  // and is then truncated. Each scope closes its stream before the next opens the file.
  const std::string f = d.File("f.bin");
  { TFileStream w(f, fmCreate); w.WriteBuffer("hello", 5); }
  {  // fmOpenWrite does not truncate
    TFileStream w(f, fmOpenWrite | fmShareExclusive);
    w.WriteBuffer("J", 1);
    EXPECT_EQ(w.Size(), 5);
    char c;
    EXPECT_EQ(w.Read(&c, 1), 0);  // not open for reading
  }
  {
    TFileStream r(f, fmOpenRead | fmShareDenyWrite);
    char buf[5];
    r.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "Jello");
    // Write reports a refused write as a count of 0; WriteBuffer turns the same shortfall into
    // EWriteError.
    EXPECT_EQ(r.Write("x", 1), 0);  // not open for writing
    EXPECT_THROW(r.WriteBuffer("x", 1), EWriteError);
    EXPECT_EQ(r.FileName(), f);
  }
  {  // fmCreate truncates an existing file
    TFileStream w(f, fmCreate);
    EXPECT_EQ(w.Size(), 0);
  }
  // The create flag says which exception is due: EFCreateError for fmCreate, EFOpenError
  // otherwise. Both must name the path in their message.
  const struct {
    std::string path;
    uint32_t mode;
    bool create;
  } bad[] = {
      {d.File("missing.bin"), fmOpenRead, false},
      {d.Path(), fmOpenRead, false},  // a folder is no file
      {d.File("no/such/folder.bin"), fmCreate, true},
  };
  for (const auto& b : bad) {
    try {
      TFileStream s(b.path, b.mode);
      ADD_FAILURE() << "opened " << b.path;
    } catch (const EFOpenError& e) {
      EXPECT_FALSE(b.create) << e.what();
      EXPECT_NE(std::string(e.what()).find(b.path), std::string::npos) << e.what();
    } catch (const EFCreateError& e) {
      EXPECT_TRUE(b.create) << e.what();
      EXPECT_NE(std::string(e.what()).find(b.path), std::string::npos) << e.what();
    }
  }
}

TEST(HandleStream, LeavesTheDescriptorOpen) {
  const int fd = CreateAnonymousTempFile();
  ASSERT_GE(fd, 0);
  {
    THandleStream s(fd);
    s.WriteBuffer("abc", 3);
    EXPECT_EQ(s.Size(), 3);
  }
  // On a closed descriptor lseek would return -1. The stream only borrows the descriptor, so
  // closing it is left to the caller.
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 3);  // still open
  ::close(fd);
}

TEST(TempFiles, PrivateAndUnpredictable) {
  ScratchDir d;
  std::string p1, p2;
  const int a = CreatePrivateTempFile(d.Path(), "img-", &p1);
  const int b = CreatePrivateTempFile(d.Path(), "img-", &p2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(p1, p2);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(p1.rfind(d.Path() + "/img-", 0), 0u) << p1;
  struct stat st{};
  ASSERT_EQ(::fstat(a, &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
  ::close(a);
  ::close(b);

  // The anonymous kind leaves no name behind.
  const int c = CreateAnonymousTempFile(d.Path());
  ASSERT_GE(c, 0);
  ASSERT_EQ(::fstat(c, &st), 0);
  // A link count of zero means that no folder entry refers to the file, so its space is released
  // once the descriptor closes.
  EXPECT_EQ(st.st_nlink, 0u);
  ::close(c);

  // A folder that does not exist gives -1 rather than an exception, and the name pointer may be
  // null.
  EXPECT_EQ(CreatePrivateTempFile(d.File("missing"), "x", nullptr), -1);
}

TEST(FileUtil, AbsolutePath) {
  EXPECT_EQ(AbsolutePath("/a/b"), "/a/b");
  const std::string rel = AbsolutePath("x/y.png");
  EXPECT_EQ(rel.front(), '/');
  // The current folder varies, so only the last eight characters, the length of "/x/y.png", are
  // compared.
  EXPECT_EQ(rel.substr(rel.size() - 8), "/x/y.png");
}

}  // namespace
