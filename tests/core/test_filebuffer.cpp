// File-backed storage: the temporary-file block store, the temporary file
// names and streams, and TIEBitmap images that live in a temporary file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/ievirtuallist.h"
#include "tests/common/heldwrites.h"
#include "tests/common/sanitized.h"

namespace test_filebuffer {

namespace {

// A private folder, removed with everything in it.
class TempFolder {
public:
  TempFolder() {
    char tmpl[] = "/tmp/lumaris-filebuf-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempFolder() {
    if (!path_.empty()) (void)!std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& Path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }

private:
  std::string path_;
};

// Points $TMPDIR at a folder while alive.
class TmpDirScope {
public:
  explicit TmpDirScope(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirScope() {
    if (had_) ::setenv("TMPDIR", old_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

private:
  bool had_ = false;
  std::string old_;
};

// Every new bitmap goes to a temporary file while alive.
class FileThresholdZero {
public:
  FileThresholdZero() { IEFileThresholdOverride = 0; }
  ~FileThresholdZero() { IEFileThresholdOverride = -1; }
};

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// ---------------------------------------------------------------------------
// TIEFileBuffer, over a file and over memory

class FileBufferStore : public ::testing::TestWithParam<bool> {};

TEST_P(FileBufferStore, WindowsReadAndWriteBackByMode) {
  TIEFileBuffer fb;
  EXPECT_FALSE(fb.IsAllocated());
  ASSERT_TRUE(fb.AllocateFile("T", GetParam(), 4096));
  EXPECT_TRUE(fb.IsAllocated());
  EXPECT_EQ(fb.Size(), 4096);

  // A new store reads zero; a write window starts zero-filled.
  auto* w = static_cast<uint8_t*>(fb.Map(iefbWrite, 100, 1000));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Bytes(w, 100), std::vector<uint8_t>(100, 0));
  std::memset(w, 0xAB, 100);
  EXPECT_EQ(fb.IndexOfMapped(w), 0);
  EXPECT_TRUE(fb.Unmap(w));
  EXPECT_EQ(fb.IndexOfMapped(w), -1);
  EXPECT_FALSE(fb.Unmap(w));

  // Read back; a read-only window is discarded, not written.
  auto* r = static_cast<uint8_t*>(fb.Map(iefbRead, 120, 990));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(r, 10), std::vector<uint8_t>(10, 0));
  EXPECT_EQ(Bytes(r + 10, 100), std::vector<uint8_t>(100, 0xAB));
  EXPECT_EQ(Bytes(r + 110, 10), std::vector<uint8_t>(10, 0));
  std::memset(r, 0x11, 120);
  fb.Unmap(r);
  auto* rw = static_cast<uint8_t*>(fb.Map(iefbReadWrite, 100, 1000));
  EXPECT_EQ(Bytes(rw, 100), std::vector<uint8_t>(100, 0xAB));
  rw[0] = 7;
  fb.UnmapAll();
  EXPECT_EQ(fb.MappedCount(), 0);
  auto* again = static_cast<uint8_t*>(fb.Map(iefbRead, 1, 1000));
  EXPECT_EQ(again[0], 7);

  // Past the end: zeros, and writing there extends the store.
  auto* tail = static_cast<uint8_t*>(fb.Map(iefbReadWrite, 200, 4000));
  EXPECT_EQ(Bytes(tail + 96, 104), std::vector<uint8_t>(104, 0));
  std::memset(tail, 5, 200);
  fb.Unmap(tail);
  EXPECT_EQ(fb.Size(), 4200);

  EXPECT_EQ(fb.Map(iefbRead, 0, 0), nullptr);
  EXPECT_EQ(fb.Map(iefbRead, 10, -1), nullptr);
  fb.Close();
  EXPECT_FALSE(fb.IsAllocated());
  EXPECT_EQ(fb.MappedCount(), 0);
}

TEST_P(FileBufferStore, CopyToMovesWholeMegabyteBlocksAndTheRest) {
  const int64_t size = 2 * 1048576 + 12345;  // two full blocks and a short one
  TIEFileBuffer a, b;
  ASSERT_TRUE(a.AllocateFile("A", GetParam(), size));
  ASSERT_TRUE(b.AllocateFile("B", !GetParam(), size));
  std::vector<uint8_t> pattern(static_cast<size_t>(size));
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  void* w = a.Map(iefbWrite, size, 0);
  std::memcpy(w, pattern.data(), pattern.size());
  // Still mapped: CopyTo writes it back first.
  void* stale = b.Map(iefbWrite, 10, 0);  // unmapped (written back) before the copy
  ASSERT_NE(stale, nullptr);
  EXPECT_TRUE(a.CopyTo(&b, size, 0));
  EXPECT_EQ(a.MappedCount(), 0);
  EXPECT_EQ(b.MappedCount(), 0);
  void* r = b.Map(iefbRead, size, 0);
  EXPECT_EQ(std::memcmp(r, pattern.data(), pattern.size()), 0);
  // Only between two allocated stores.
  TIEFileBuffer none;
  EXPECT_FALSE(a.CopyTo(&none, 10, 0));
}

TEST_P(FileBufferStore, SetSizeGrowsAndShrinks) {
  TIEFileBuffer fb;
  ASSERT_TRUE(fb.AllocateFile("S", GetParam(), 10));
  EXPECT_TRUE(fb.SetSize(5000000));
  EXPECT_EQ(fb.Size(), 5000000);
  EXPECT_TRUE(fb.SetSize(100));
  EXPECT_EQ(fb.Size(), 100);
  EXPECT_FALSE(fb.SetSize(-1));
  EXPECT_EQ(fb.Size(), 100);
  // A new allocation replaces the old store.
  ASSERT_TRUE(fb.AllocateFile("S", GetParam(), 64));
  EXPECT_EQ(fb.Size(), 64);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, FileBufferStore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(FileBuffer, NoSpaceMeansNoStore) {
  // A size the file system cannot reserve fails cleanly, leaving no store.
  TIEFileBuffer fb;
  EXPECT_FALSE(fb.AllocateFile("BIG", true, int64_t{1} << 62));
  EXPECT_FALSE(fb.IsAllocated());
  EXPECT_FALSE(fb.AllocateFile("NEG", true, -5));
  // A folder that does not exist: no store, no exception.
  IESetTempFolder("/nonexistent-lumaris-folder");
  const bool ok = fb.AllocateFile("X", true, 10);
  IESetTempFolder("");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(fb.IsAllocated());
  // Memory stores need no folder.
  IESetTempFolder("/nonexistent-lumaris-folder");
  const bool mem = fb.AllocateFile("X", false, 10);
  IESetTempFolder("");
  EXPECT_TRUE(mem);
}

// ---------------------------------------------------------------------------
// Queued write-backs (UnmapQueued): the caller never waits for the disk, and
// every reader sees the bytes as if each write had been made at once.

namespace {
// Bytes of a period of 65521 (a prime, so that no window size or position of
// the tests lines it up again by chance), shifted by seed.
std::vector<uint8_t> Pattern(size_t n, int seed) {
  constexpr size_t kPeriod = 65521;
  std::vector<uint8_t> v(n);
  const size_t first = std::min(n, kPeriod);
  for (size_t i = 0; i < first; ++i) v[i] = static_cast<uint8_t>((i * 2654435761u >> 13) + seed * 77);
  for (size_t i = first; i < n; i += kPeriod) std::memcpy(v.data() + i, v.data(), std::min(kPeriod, n - i));
  return v;
}

// The store's bytes at [position, position + n) as a new read window shows them.
std::vector<uint8_t> ReadBack(TIEFileBuffer& fb, int64_t n, int64_t position) {
  void* r = fb.Map(iefbRead, n, position);
  if (!r) return {};
  std::vector<uint8_t> out = Bytes(r, static_cast<size_t>(n));
  fb.Unmap(r);
  return out;
}

std::vector<uint8_t> Filled(int64_t n, uint8_t value) { return std::vector<uint8_t>(static_cast<size_t>(n), value); }

std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

TEST(FileBufferQueue, UnmapReturnsBeforeTheWriteAndReadersSeeTheQueuedBytes) {
  THeldWrites writes;
  // Three pieces of the writer and a short one.
  const int64_t size = 3 * 4 * 1048576 + 4321;
  TIEFileBuffer fb;
  TLetWritesGo letGo(writes);
  ASSERT_TRUE(fb.AllocateFile("Q", true, 2 * size));
  writes.Hold();

  std::vector<uint8_t> expect = Pattern(static_cast<size_t>(size), 1);
  void* a = fb.Map(iefbWrite, size, 0);
  ASSERT_NE(a, nullptr);
  std::memcpy(a, expect.data(), expect.size());
  EXPECT_TRUE(fb.UnmapQueued(a));
  EXPECT_EQ(fb.IndexOfMapped(a), -1);
  EXPECT_FALSE(fb.UnmapQueued(a));

  // Whole, in part, across its end (the store's zeros follow), and a newer
  // queued write over part of it.
  EXPECT_EQ(ReadBack(fb, size, 0), expect);
  std::vector<uint8_t> across(expect.end() - 500, expect.end());
  across.resize(1000, 0);
  EXPECT_EQ(ReadBack(fb, 1000, size - 500), across);
  auto* rw = static_cast<uint8_t*>(fb.Map(iefbReadWrite, 100, 5000000));
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(Bytes(rw, 100), std::vector<uint8_t>(expect.begin() + 5000000, expect.begin() + 5000100));
  std::memset(rw, 0xEE, 100);
  EXPECT_TRUE(fb.UnmapQueued(rw));
  std::fill(expect.begin() + 5000000, expect.begin() + 5000100, 0xEE);
  EXPECT_EQ(ReadBack(fb, size, 0), expect);
  // A read window and a discarded one queue nothing.
  auto* ro = static_cast<uint8_t*>(fb.Map(iefbRead, 64, 0));
  std::memset(ro, 0x11, 64);
  EXPECT_TRUE(fb.UnmapQueued(ro));
  void* dropped = fb.Map(iefbWrite, 64, 64);
  std::memset(dropped, 0x22, 64);
  EXPECT_TRUE(fb.Discard(dropped));
  EXPECT_EQ(ReadBack(fb, size, 0), expect);
  // Past the store's end: the queued write grows it.
  void* tail = fb.Map(iefbWrite, 10, 2 * size + 90);
  std::memset(tail, 0x33, 10);
  EXPECT_TRUE(fb.UnmapQueued(tail));
  EXPECT_EQ(fb.Size(), 2 * size + 100);
  EXPECT_EQ(writes.OnCallerWhileHeld(), 0) << "a write-back ran on the caller's thread";

  writes.Release();
  fb.Flush();
  EXPECT_EQ(ReadBack(fb, size, 0), expect);
  EXPECT_EQ(ReadBack(fb, 10, 2 * size + 90), std::vector<uint8_t>(10, 0x33));
  EXPECT_EQ(fb.Size(), 2 * size + 100);
  EXPECT_EQ(writes.OffCaller(), 3);
  EXPECT_FALSE(writes.TimedOut());
}

// A seeded mix of every window operation against a model of the store's
// bytes, with the writer free and with it held while the caller goes on;
// after each step every byte a read shows is the model's.
class FileBufferQueueSequence : public ::testing::TestWithParam<bool> {};

TEST_P(FileBufferQueueSequence, EveryReadShowsTheLatestBytes) {
  const bool useFile = GetParam();
  THeldWrites writes;
  TIEFileBuffer fb, copy;
  TLetWritesGo letGo(writes);
  int64_t reserved = 6 * 1048576;
  ASSERT_TRUE(fb.AllocateFile("M", useFile, reserved));
  ASSERT_TRUE(copy.AllocateFile("C", false, 0));
  std::vector<uint8_t> model(static_cast<size_t>(reserved), 0);
  std::vector<uint8_t> known(model.size(), 1);  // 0: a freed range's byte, anything may be read there
  struct Open {
    uint8_t* address;
    int64_t position, size;
    uint8_t mode;
  };
  std::vector<Open> open;  // in the order mapped, as the buffer keeps them
  std::mt19937 rng(20240611);
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };

  // The model's bytes of a range as a reader must see them (false: unknown).
  const std::vector<uint8_t> zeros(7 * 1048576, 0);
  auto check = [&](const uint8_t* p, int64_t position, int64_t n, const char* what, int step) {
    // Whole runs at once where every byte is known (or past the end).
    const size_t from = static_cast<size_t>(position), inside = static_cast<size_t>(
                                                            std::clamp<int64_t>(static_cast<int64_t>(model.size()) - position, 0, n));
    const bool allKnown = inside == 0 || !std::memchr(known.data() + from, 0, inside);
    if (allKnown && (inside == 0 || std::memcmp(p, model.data() + from, inside) == 0) &&
        std::memcmp(p + inside, zeros.data(), static_cast<size_t>(n) - inside) == 0)
      return true;
    for (int64_t i = 0; i < n; ++i) {
      const size_t at = static_cast<size_t>(position + i);
      const uint8_t want = at < model.size() ? model[at] : 0;
      if (at < model.size() && !known[at]) continue;
      if (p[i] != want) {
        ADD_FAILURE() << what << " at step " << step << ": byte " << position + i << " is " << int(p[i])
                      << ", not " << int(want);
        return false;
      }
    }
    return true;
  };
  auto apply = [&](const Open& w, int64_t offset, int64_t n) {
    const size_t end = static_cast<size_t>(w.position + offset + n);
    if (end > model.size()) {
      known.resize(end, 1);
      model.resize(end, 0);
    }
    std::memcpy(model.data() + w.position + offset, w.address + offset, static_cast<size_t>(n));
    std::memset(known.data() + w.position + offset, 1, static_cast<size_t>(n));
  };
  auto newRange = [&](int64_t* position, int64_t* size) {
    // Mostly small, now and then over a writer's piece, some past the end.
    *size = pick(10) == 0 ? 1 + pick(6 * 1048576) : 1 + pick(70000);
    *position = pick(static_cast<int64_t>(model.size()) + 100000);
  };

  int step = 0;
  // Fewer rounds where every copied byte is checked by a sanitizer.
  const int rounds = kTestSanitized ? 8 : 16;
  for (int round = 0; round < rounds; ++round) {
    // Half the rounds of a file store run with the writer held: only what
    // never waits for it happens then.
    const bool held = useFile && round % 2 == 1;
    if (held) writes.Hold();
    for (int i = 0; i < 25; ++i, ++step) {
      int op = static_cast<int>(pick(held ? 6 : 10));
      // Held, the store may shrink, which waits for nothing (a grow waits for the cut).
      if (held && op == 5) op = 9;
      if (op == 0 || open.empty()) {  // map
        Open w{};
        newRange(&w.position, &w.size);
        w.mode = static_cast<uint8_t>(1 + pick(3));
        w.address = static_cast<uint8_t*>(fb.Map(w.mode, w.size, w.position));
        ASSERT_NE(w.address, nullptr) << step;
        if (w.mode & iefbRead) {
          if (!check(w.address, w.position, w.size, "mapped window", step)) return;
        } else {
          ASSERT_EQ(std::memcmp(w.address, zeros.data(), static_cast<size_t>(w.size)), 0) << step;
        }
        const auto fill = Pattern(static_cast<size_t>(w.size), step);
        std::memcpy(w.address, fill.data(), fill.size());
        open.push_back(w);
      } else if (op == 1 || op == 2) {  // queued unmap, whose write now and then fails (a full disk)
        const size_t k = static_cast<size_t>(pick(static_cast<int64_t>(open.size())));
        // The model takes the window's bytes before the window goes: a
        // failed write loses none of them.
        if (open[k].mode & iefbWrite) apply(open[k], 0, open[k].size);
        const bool fail = useFile && (open[k].mode & iefbWrite) && pick(4) == 0;
        if (fail) writes.FailAt(open[k].position);
        ASSERT_TRUE(fb.UnmapQueued(open[k].address));
        open.erase(open.begin() + static_cast<ptrdiff_t>(k));
        if (fail && !held) {
          fb.Flush();
          writes.Heal();
        }
      } else if (op == 3) {  // a read
        int64_t position, size;
        newRange(&position, &size);
        const auto seen = ReadBack(fb, size, position);
        ASSERT_EQ(static_cast<int64_t>(seen.size()), size) << step;
        if (!check(seen.data(), position, size, "read", step)) return;
      } else if (op == 4) {  // a freed range, or a discarded window
        if (pick(2) == 0) {
          const int64_t position = pick(reserved), size = 1 + pick(reserved - position);
          fb.Drop(position, size);
          std::memset(known.data() + position, 0, static_cast<size_t>(size));
        } else {
          const size_t k = static_cast<size_t>(pick(static_cast<int64_t>(open.size())));
          ASSERT_TRUE(fb.Discard(open[k].address));
          open.erase(open.begin() + static_cast<ptrdiff_t>(k));
        }
      } else if (op == 5) {  // unmapped at once
        const size_t k = static_cast<size_t>(pick(static_cast<int64_t>(open.size())));
        if (open[k].mode & iefbWrite) apply(open[k], 0, open[k].size);
        ASSERT_TRUE(fb.Unmap(open[k].address));
        open.erase(open.begin() + static_cast<ptrdiff_t>(k));
      } else if (op == 6) {  // part of a window written now, part read again
        const Open& w = open[static_cast<size_t>(pick(static_cast<int64_t>(open.size())))];
        const int64_t offset = pick(w.size), n = 1 + pick(w.size - offset);
        if (pick(2) == 0) {
          ASSERT_TRUE(fb.WriteBack(w.address, offset, n));
          apply(w, offset, n);
        } else {
          ASSERT_TRUE(fb.ReadAgain(w.address, offset, n));
          if (!check(w.address + offset, w.position + offset, n, "read again", step)) return;
        }
      } else if (op == 7) {  // copied out (every window unmapped first, the last mapped first)
        for (size_t k = open.size(); k-- > 0;)
          if (open[k].mode & iefbWrite) apply(open[k], 0, open[k].size);
        open.clear();
        const int64_t position = pick(static_cast<int64_t>(model.size())),
                      n = 1 + pick(static_cast<int64_t>(model.size()) - position);
        ASSERT_TRUE(fb.CopyTo(&copy, n, position));
        const auto seen = ReadBack(copy, n, position);
        if (!check(seen.data(), position, n, "copy", step)) return;
      } else {  // the store grows or shrinks
        int64_t size = 1048576 + pick(8 * 1048576);
        if (held) {
          const int64_t now = fb.Size();
          if (now <= 1048576 + 1) continue;
          size = 1048576 + pick(now - 1048576);
        }
        ASSERT_TRUE(fb.SetSize(size));
        reserved = size;
        // Cut or grown to that size, queued writes past it and all.
        model.resize(static_cast<size_t>(size), 0);
        known.resize(model.size(), 1);
      }
      if (!held) {
        EXPECT_EQ(fb.Size(), static_cast<int64_t>(model.size())) << step;
      }
    }
    if (held) {
      EXPECT_EQ(writes.OnCallerWhileHeld(), 0) << "a write-back ran on the caller's thread";
      writes.Release();
      fb.Flush();
      writes.Heal();
    }
  }
  fb.Flush();
  for (size_t k = open.size(); k-- > 0;) {
    if (open[k].mode & iefbWrite) apply(open[k], 0, open[k].size);
    ASSERT_TRUE(fb.Unmap(open[k].address));
  }
  const auto all = ReadBack(fb, static_cast<int64_t>(model.size()), 0);
  check(all.data(), 0, static_cast<int64_t>(model.size()), "the whole store", step);
  EXPECT_FALSE(writes.TimedOut());
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, FileBufferQueueSequence, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

// A queued write that fails (the disk filled) loses nothing: the caller has
// handed its bytes over and holds them nowhere else.
TEST(FileBufferQueue, AFailedQueuedWriteKeepsItsBytesUntilTheyAreWritten) {
  THeldWrites writes;
  TIEFileBuffer fb;
  TLetWritesGo letGo(writes);
  ASSERT_TRUE(fb.AllocateFile("F", true, 1 << 20));
  const auto first = Pattern(4096, 1), second = Pattern(4096, 2);
  auto put = [&](const std::vector<uint8_t>& bytes, int64_t position) {
    void* w = fb.Map(iefbWrite, static_cast<int64_t>(bytes.size()), position);
    std::memcpy(w, bytes.data(), bytes.size());
    return fb.UnmapQueued(w);
  };
  auto part = [](const std::vector<uint8_t>& bytes, size_t from, size_t n) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(from),
                                bytes.begin() + static_cast<ptrdiff_t>(from + n));
  };
  ASSERT_TRUE(put(first, 0));
  ASSERT_TRUE(put(first, 8192));
  fb.Flush();
  writes.FailAt(0);
  writes.FailAt(8192);
  // The caller learns nothing: the write is only queued.
  EXPECT_TRUE(put(second, 0));
  EXPECT_TRUE(put(second, 8192));
  fb.Flush();
  writes.Heal();
  // Every read shows the bytes handed over, neither the old ones nor zeros,
  // in whole, in part, beside them and through a copy.
  EXPECT_EQ(ReadBack(fb, 4096, 0), second);
  EXPECT_EQ(ReadBack(fb, 200, 4000), Joined({part(second, 4000, 96), Filled(104, 0)}));
  TIEFileBuffer copy;
  ASSERT_TRUE(copy.AllocateFile("C", false, 0));
  ASSERT_TRUE(fb.CopyTo(&copy, 12288, 0));
  EXPECT_EQ(ReadBack(copy, 12288, 0), Joined({second, Filled(4096, 0), second}));
  // Written in part again: the rest stays what was handed over.
  const std::vector<uint8_t> half = part(first, 0, 2048);
  void* w = fb.Map(iefbWrite, 2048, 8192);
  std::memcpy(w, half.data(), half.size());
  ASSERT_TRUE(fb.Unmap(w));
  EXPECT_EQ(ReadBack(fb, 4096, 8192), Joined({half, part(second, 2048, 2048)}));
  // The store's next grow, with room, writes them to the file (off the
  // caller's thread) and they read the same.
  const int atZero = writes.OffCallerAt(0), atEight = writes.OffCallerAt(8192);
  ASSERT_TRUE(fb.SetSize(2 << 20));
  fb.Flush();
  EXPECT_EQ(writes.OffCallerAt(0), atZero + 1);
  EXPECT_EQ(writes.OffCallerAt(8192), atEight + 1);
  EXPECT_EQ(ReadBack(fb, 12288, 0), Joined({second, Filled(4096, 0), half, part(second, 2048, 2048)}));
  // A freed range forgets a failed write's bytes.
  writes.FailAt(65536);
  ASSERT_TRUE(put(second, 65536));
  fb.Flush();
  writes.Heal();
  EXPECT_EQ(ReadBack(fb, 4096, 65536), second);
  fb.Drop(65536, 4096);
  EXPECT_EQ(ReadBack(fb, 4096, 65536), Filled(4096, 0));
  // A queued write that fails while a newer one of the same bytes waits
  // behind it loses nothing either.
  writes.Hold();
  writes.FailAt(131072);
  const auto over = Pattern(8192, 3);
  ASSERT_TRUE(put(first, 131072));
  ASSERT_TRUE(put(over, 131072 - 4096));
  writes.Release();
  fb.Flush();
  writes.Heal();
  EXPECT_EQ(ReadBack(fb, 8192, 131072 - 4096), over);
  // Cut off, kept bytes go with the rest past the end.
  writes.FailAt(262144);
  ASSERT_TRUE(put(second, 262144));
  fb.Flush();
  writes.Heal();
  ASSERT_TRUE(fb.SetSize(262144 + 1024));
  fb.Flush();
  EXPECT_EQ(fb.Size(), 262144 + 1024);
  ASSERT_TRUE(fb.SetSize(1 << 20));
  EXPECT_EQ(ReadBack(fb, 4096, 262144), Joined({part(second, 0, 1024), Filled(3072, 0)}));
  EXPECT_FALSE(writes.TimedOut());
}

TEST(FileBufferQueue, DroppedAndClosedStoresWriteNoMore) {
  THeldWrites writes;
  for (const int how : {0, 1, 2}) {
    SCOPED_TRACE(how);
    auto fb = std::make_unique<TIEFileBuffer>();
    TLetWritesGo letGo(writes);
    ASSERT_TRUE(fb->AllocateFile("D", true, 64 << 20));
    // The first write is held on its way; the others wait behind it.
    writes.Hold();
    const int before = writes.OffCaller();
    for (int i = 0; i < 6; ++i) {
      void* w = fb->Map(iefbWrite, 9 << 20, int64_t{i} * (10 << 20));
      std::memset(w, i + 1, 9 << 20);
      ASSERT_TRUE(fb->UnmapQueued(w));
    }
    if (how == 0) {
      // Freed areas: none of their writes is made; the store shrinks past them.
      fb->Drop(0, 64 << 20);
      writes.Release();
      fb->Flush();
      EXPECT_EQ(fb->Size(), 64 << 20);
      ASSERT_TRUE(fb->SetSize(1 << 20));
      EXPECT_EQ(fb->Size(), 1 << 20);
    } else if (how == 1) {
      // Shrunk past them: the writes past the end go, and nothing grows the file again.
      writes.Release();
      ASSERT_TRUE(fb->SetSize(15 << 20));
      fb->Flush();
      EXPECT_EQ(fb->Size(), 15 << 20);
      EXPECT_EQ(ReadBack(*fb, 10, (15 << 20) - 10), std::vector<uint8_t>(10, 2));
      EXPECT_EQ(ReadBack(*fb, 10, 0), std::vector<uint8_t>(10, 1));
    } else {
      // Destroyed with its queue: it stops, and frees every block.
      writes.Release();
      fb.reset();
    }
    // At most the write under way asked to be made (when dropped before it went on).
    if (how == 0) {
      EXPECT_LE(writes.OffCaller() - before, 1);
    }
  }
  EXPECT_FALSE(writes.TimedOut());
}

// ---------------------------------------------------------------------------
// A file store that shrinks leaves the cut to its writer thread: the caller
// (the GUI thread, as the last image of a list goes) never waits for the disk,
// and everything after the shrink reads and writes as if the cut had been made
// at once.

namespace {
constexpr int64_t kMB = 1048576;

// Writes n bytes of value at position through a window, queued or at once.
bool Put(TIEFileBuffer& fb, int64_t position, int64_t n, uint8_t value, bool queued) {
  void* w = fb.Map(iefbWrite, n, position);
  if (!w) return false;
  std::memset(w, value, static_cast<size_t>(n));
  return queued ? fb.UnmapQueued(w) : fb.Unmap(w);
}
}  // namespace

TEST(FileBufferCut, AShrinkReturnsWhileTheCutIsHeldAndWhatFollowsComesAfterIt) {
  THeldWrites writes;
  TIEFileBuffer fb;
  TLetWritesGo letGo(writes);
  ASSERT_TRUE(fb.AllocateFile("T", true, 8 * kMB));
  const auto old = Pattern(static_cast<size_t>(8 * kMB), 5);
  void* all = fb.Map(iefbWrite, 8 * kMB, 0);
  ASSERT_NE(all, nullptr);
  std::memcpy(all, old.data(), old.size());
  ASSERT_TRUE(fb.Unmap(all));
  auto oldAt = [&](int64_t position, int64_t n) {
    return std::vector<uint8_t>(old.begin() + position, old.begin() + position + n);
  };

  writes.Hold();
  // Shrunk: the call returns while the cut waits on the writer (the file
  // still holds the old bytes), yet the size and every read are the new store's.
  ASSERT_TRUE(fb.SetSize(3 * kMB));
  ASSERT_EQ(writes.OnCallerWhileHeld(), 0) << "the file was cut on the caller's thread";
  writes.AwaitCuts(1);
  EXPECT_EQ(fb.Size(), 3 * kMB);
  EXPECT_EQ(ReadBack(fb, 2 * kMB, 2 * kMB), Joined({oldAt(2 * kMB, kMB), Filled(kMB, 0)}));
  // A queued write past the new end grows the store again: the gap reads
  // zeros, never the old bytes.
  ASSERT_TRUE(Put(fb, 5 * kMB, 4096, 0xA5, true));
  EXPECT_EQ(fb.Size(), 5 * kMB + 4096);
  EXPECT_EQ(ReadBack(fb, 2 * kMB + 4096, 3 * kMB), Joined({Filled(2 * kMB, 0), Filled(4096, 0xA5)}));
  // Bytes below the end are written now and stay; a window mapped over the
  // end reads zeros past it and its write-back waits for nothing held.
  auto* w = static_cast<uint8_t*>(fb.Map(iefbReadWrite, 200, kMB - 100));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Bytes(w, 200), oldAt(kMB - 100, 200));
  std::memset(w + 100, 0x5A, 100);
  ASSERT_TRUE(fb.WriteBack(w, 100, 100));
  ASSERT_TRUE(fb.Discard(w));
  // Shrunk again, below the queued write: that write goes with the rest.
  ASSERT_TRUE(fb.SetSize(2 * kMB));
  EXPECT_EQ(fb.Size(), 2 * kMB);
  std::vector<uint8_t> expect = Joined({oldAt(0, 2 * kMB), Filled(4 * kMB, 0)});
  std::fill(expect.begin() + kMB, expect.begin() + kMB + 100, 0x5A);
  EXPECT_EQ(ReadBack(fb, 6 * kMB, 0), expect);
  EXPECT_EQ(writes.OnCallerWhileHeld(), 0) << "the file was cut or written on the caller's thread";

  // A grow and a write past the end come after the cuts: they wait for them
  // (on a thread of their own here, the writer being held), and neither is
  // undone by a cut made late.
  bool grew = false, wrote = false;
  std::thread later([&] {
    grew = fb.SetSize(6 * kMB);
    wrote = Put(fb, 4 * kMB, 4096, 0x77, false);
  });
  writes.Release();
  later.join();
  EXPECT_TRUE(grew);
  EXPECT_TRUE(wrote);
  fb.Flush();
  EXPECT_EQ(fb.Size(), 6 * kMB);
  std::fill(expect.begin() + 4 * kMB, expect.begin() + 4 * kMB + 4096, 0x77);
  EXPECT_EQ(ReadBack(fb, 6 * kMB, 0), expect);
  EXPECT_EQ(writes.CutsOffCaller(), 3) << "two cuts and the grow after them";
  // A grow the disk cannot hold still says so at once, the size left as it was.
  ASSERT_TRUE(fb.SetSize(kMB));
  EXPECT_FALSE(fb.SetSize(int64_t{1} << 62));
  EXPECT_EQ(fb.Size(), kMB);
  expect.resize(static_cast<size_t>(kMB));
  EXPECT_EQ(ReadBack(fb, 2 * kMB, 0), Joined({expect, Filled(kMB, 0)}));
  EXPECT_FALSE(writes.TimedOut());
}

// A large image grows the palette's store by a gigabyte: reserving that much
// of a busy disk held the window for 100 ms and more.
TEST(FileBufferCut, AGrowReturnsWhileItsBlocksAreReservedOffTheCaller) {
  THeldWrites writes;
  TIEFileBuffer fb;
  TLetWritesGo letGo(writes);
  ASSERT_TRUE(fb.AllocateFile("T", true, kMB));
  ASSERT_TRUE(Put(fb, 0, kMB, 0x21, false));

  writes.Hold();
  // Grown: the call returns while the grow waits on the writer, yet the size
  // and every read are the grown store's.
  ASSERT_TRUE(fb.SetSize(64 * kMB));
  ASSERT_EQ(writes.OnCallerWhileHeld(), 0) << "the file was grown on the caller's thread";
  writes.AwaitCuts(1);
  EXPECT_EQ(fb.Size(), 64 * kMB);
  EXPECT_EQ(ReadBack(fb, 2 * kMB, 0), Joined({Filled(kMB, 0x21), Filled(kMB, 0)}));
  // A write into the new part queues behind the grow; a grow the disk cannot
  // hold is refused at once, the size kept.
  ASSERT_TRUE(Put(fb, 40 * kMB, 4096, 0x42, true));
  EXPECT_FALSE(fb.SetSize(int64_t{1} << 62));
  EXPECT_EQ(fb.Size(), 64 * kMB);
  EXPECT_EQ(ReadBack(fb, 8192, 40 * kMB - 4096), Joined({Filled(4096, 0), Filled(4096, 0x42)}));
  EXPECT_EQ(writes.OnCallerWhileHeld(), 0);

  writes.Release();
  fb.Flush();
  EXPECT_EQ(fb.Size(), 64 * kMB);
  EXPECT_EQ(ReadBack(fb, kMB + 4096, 0), Joined({Filled(kMB, 0x21), Filled(4096, 0)}));
  EXPECT_EQ(ReadBack(fb, 3 * 4096, 40 * kMB - 4096), Joined({Filled(4096, 0), Filled(4096, 0x42), Filled(4096, 0)}));
  EXPECT_EQ(ReadBack(fb, 4096, 64 * kMB - 4096), Filled(4096, 0));
  EXPECT_FALSE(writes.TimedOut());
}

TEST(FileBufferCut, AFailedCutLeavesTheOldBytesUnreadable) {
  THeldWrites writes;
  TIEFileBuffer fb;
  TLetWritesGo letGo(writes);
  ASSERT_TRUE(fb.AllocateFile("T", true, 4 * kMB));
  ASSERT_TRUE(Put(fb, 0, 4 * kMB, 0x3C, false));
  writes.FailCutTo(kMB);
  ASSERT_TRUE(fb.SetSize(kMB));
  fb.Flush();
  writes.Heal();
  // The file kept its old bytes past the cut: they read as lost, not as the store's.
  EXPECT_EQ(ReadBack(fb, 100, kMB - 100), Filled(100, 0x3C));
  EXPECT_EQ(fb.Map(iefbRead, 200, kMB - 100), nullptr);
  // A cut that is made, and writes, bring them back; a grow reads zeros.
  ASSERT_TRUE(fb.SetSize(2 * kMB));
  ASSERT_TRUE(fb.SetSize(3 * kMB));
  ASSERT_TRUE(Put(fb, kMB, kMB, 0x4D, true));
  fb.Flush();
  EXPECT_EQ(ReadBack(fb, 3 * kMB, 0), Joined({Filled(kMB, 0x3C), Filled(kMB, 0x4D), Filled(kMB, 0)}));
  EXPECT_FALSE(writes.TimedOut());
}

// The palette's case of a full disk: a large prepared image (the user's
// edit) grows the store, which answers "room" at once; the disk fills before
// the writer reserves the new blocks, and the image's write then fails too.
// The image stays whole for every reader (a save copies it out), and the
// store's next grow, once there is room, writes it to the file.
TEST(FileBufferCut, AFailedReservationUnderAHeldWriterKeepsThePreparedImage) {
  THeldWrites writes;
  TIEVirtualImageList list("PREP", true);
  TLetWritesGo letGo(writes);
  list.SetMappedLimit(0);
  TIEBitmap picture{1500, 1000, ie24RGB};
  for (int32_t y = 0; y < 1000; ++y) {
    uint8_t* row = picture.GetScanline(y);
    for (int32_t i = 0; i < 4500; ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 13);
  }
  auto sameAsPicture = [&picture](TIEBitmap& b) {
    if (b.GetWidth() != 1500 || b.GetHeight() != 1000 || b.GetPixelFormat() != ie24RGB) return false;
    for (int32_t y = 0; y < 1000; ++y)
      if (std::memcmp(b.GetScanline(y), picture.GetScanline(y), 4500) != 0) return false;
    return true;
  };

  writes.Hold();
  TIEVirtualArea area = TIEVirtualImageList::PrepareArea(picture);
  TIEVirtualImage* image = list.AddPreparedImage(area);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(writes.OnCallerWhileHeld(), 0) << "the store grew on the caller's thread";
  writes.AwaitCuts(1);
  // The disk fills meanwhile: the grow's blocks cannot be had, nor the room
  // for the image's bytes.
  writes.FailCutTo(list.StoreSize());
  writes.FailAt(image->Position);
  // The next item (small: the grown store holds it) sends the image to the store.
  TIEBitmap small{8, 8, ie24RGB};
  small.Fill(0x102030);
  TIEVirtualArea smallArea = TIEVirtualImageList::PrepareArea(small);
  ASSERT_NE(list.AddPreparedImage(smallArea), nullptr);
  EXPECT_EQ(image->Address, nullptr);
  writes.Release();
  list.Buffer()->Flush();
  EXPECT_GE(writes.OffCallerAt(image->Position), 1);

  // Read back as a save reads it, and as the palette shows it.
  TIEBitmap saved;
  list.CopyToBitmap(image, &saved);
  EXPECT_TRUE(sameAsPicture(saved));
  TIEBitmap* shown = list.GetBitmap(image);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(sameAsPicture(*shown));
  list.ReleaseBitmap(shown, false);

  // Room again: the next grow reserves on the caller's thread and writes the
  // image's bytes to the file.
  writes.Heal();
  const int written = writes.OffCallerAt(image->Position);
  TIEBitmap another{1200, 1000, ie24RGB};
  another.Fill(0x445566);
  ASSERT_NE(list.AddImage(&another), nullptr);
  list.Buffer()->Flush();
  EXPECT_EQ(writes.OffCallerAt(image->Position), written + 1);
  TIEBitmap again;
  list.CopyToBitmap(image, &again);
  EXPECT_TRUE(sameAsPicture(again));
  EXPECT_FALSE(writes.TimedOut());
}

// The palette's case: the last image goes and the list's store shrinks back
// to one step; the list is then used again and destroyed with the cut held.
TEST(FileBufferCut, AListWhoseLastImageGoesShrinksOffTheCallerAndGoesCleanly) {
  THeldWrites writes;
  auto list = std::make_unique<TIEVirtualImageList>("CUT", true);
  TLetWritesGo letGo(writes);
  list->SetMappedLimit(1);
  std::vector<TIEVirtualImage*> images;
  for (int i = 0; i < 4; ++i) {
    TIEBitmap b{1500, 1000, ie24RGB};
    b.Fill(static_cast<double>(i + 1));
    images.push_back(list->AddImage(&b));
    ASSERT_NE(images.back(), nullptr);
  }
  list->Buffer()->Flush();
  const int64_t grown = list->Buffer()->Size();

  writes.Hold();
  for (TIEVirtualImage* image : images) list->DeleteImage(image);
  EXPECT_EQ(list->ImageCount(), 0);
  EXPECT_LT(list->StoreSize(), grown);
  EXPECT_EQ(list->Buffer()->Size(), list->StoreSize());
  ASSERT_EQ(writes.OnCallerWhileHeld(), 0) << "the store was cut or written on the caller's thread";
  writes.AwaitCuts(1);
  // Used again while the cut is held: a new image reads back whole.
  TIEBitmap small{40, 30, ie24RGB};
  small.Fill(0x123456);
  TIEVirtualImage* again = list->AddImage(&small);
  ASSERT_NE(again, nullptr);
  TIEBitmap* back = list->GetBitmap(again);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::memcmp(back->GetScanline(29), small.GetScanline(29), 120), 0);
  list->ReleaseBitmap(back, false);
  // Destroyed with the cut still held: it waits for the writer, which stops.
  std::thread gone([&] { list.reset(); });
  writes.Release();
  gone.join();
  EXPECT_EQ(writes.OnCallerWhileHeld(), 0);
  EXPECT_FALSE(writes.TimedOut());
}

// ---------------------------------------------------------------------------
// Temporary files and names

TEST(TemporaryFiles, StreamHasNoNameAndRaisesWhereItCannotBeMade) {
  TempFolder dir;
  {
    TIETemporaryFileStream s(dir.Path(), "ietemp");
    EXPECT_TRUE(dir.Entries().empty());
    const char text[] = "positional";
    EXPECT_EQ(s.WriteAt(text, 10, 100), 10);
    char back[10];
    EXPECT_EQ(s.ReadAt(back, 10, 100), 10);
    EXPECT_EQ(std::memcmp(back, text, 10), 0);
    EXPECT_EQ(s.Position(), 0);  // positional transfers leave the position alone
    EXPECT_TRUE(s.Reserve(1 << 20));
    EXPECT_EQ(s.Size(), 1 << 20);
    struct stat st{};
    ASSERT_EQ(::fstat(s.Handle(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 1 << 20);  // the blocks are reserved
  }
  EXPECT_TRUE(dir.Entries().empty());
  try {
    TIETemporaryFileStream s("/nonexistent-lumaris-folder", "ietemp");
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create /nonexistent-lumaris-folder/ietemp");
  }
}

TEST(TemporaryFiles, NamesAreNewPrivateFilesWithTheSuffix) {
  TempFolder other;
  IESetTempFolder(other.Path());
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const std::string n = IEGetTempFileName(".bmp");
    ASSERT_FALSE(n.empty());
    EXPECT_TRUE(names.insert(n).second) << "name repeated: " << n;
    // folder/ietemp-XXXXXXXX.tmp.bmp
    const std::string base = n.substr(other.Path().size() + 1);
    EXPECT_EQ(n.substr(0, other.Path().size() + 1), other.Path() + "/");
    ASSERT_EQ(base.size(), std::string("ietemp-12345678.tmp.bmp").size()) << base;
    EXPECT_EQ(base.substr(0, 7), "ietemp-");
    EXPECT_EQ(base.substr(15), ".tmp.bmp");
    for (char c : base.substr(7, 8)) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << base;
    struct stat st{};
    ASSERT_EQ(::lstat(n.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  IESetTempFolder("");
  EXPECT_EQ(other.Entries().size(), 50u);
  const std::string plain = IEMakeTempFileName("IMG", other.Path());
  EXPECT_EQ(plain.substr(plain.size() - 4), ".tmp");
  // No way out of the folder through the prefix or suffix; no file where none can be made.
  EXPECT_EQ(IEMakeTempFileName("../x", other.Path()), "");
  EXPECT_EQ(IEMakeTempFileName("x", other.Path(), "/../y"), "");
  EXPECT_EQ(IEMakeTempFileName("x", "/nonexistent-lumaris-folder"), "");
}

// Makes file-backed bitmaps and a file-backed image list.
struct LiveStores {
  FileThresholdZero zero;
  TIEBitmap big{300, 200, ie24RGB};
  TIEBitmap other{50, 50, ie8p};
  TIEVirtualImageList list{"ILIST", true};
  LiveStores() {
    big.GetScanline(7)[0] = 1;
    other.Assign(&big);
    list.AddImage(&big);
  }
};

TEST(TemporaryFiles, NothingIsLeftInTheFolderAliveFreedOrKilled) {
  TempFolder dir;
  TmpDirScope scope(dir.Path());
  {
    LiveStores live;
    ASSERT_EQ(live.big.Location(), ieFile);
    ASSERT_EQ(live.other.Location(), ieFile);
    ASSERT_TRUE(live.list.Buffer()->IsAllocated());
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});

  // A child that holds them is killed: still nothing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    LiveStores live;
    const char ok = live.big.Location() == ieFile && live.list.Buffer()->IsAllocated() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

TEST(TemporaryFiles, TheFolderOverrideWins) {
  TempFolder tmpdir, over;
  TmpDirScope scope(tmpdir.Path());
  EXPECT_EQ(IETempFolder(), "");
  EXPECT_EQ(IEGetTempFolder(), tmpdir.Path());
  IESetTempFolder(over.Path() + "/");
  EXPECT_EQ(IEGetTempFolder(), over.Path());
  const std::string n = IEGetTempFileName();
  IESetTempFolder("");
  EXPECT_EQ(n.substr(0, over.Path().size()), over.Path());
  EXPECT_TRUE(tmpdir.Entries().empty());
}

// ---------------------------------------------------------------------------
// TIEBitmap in file storage: the storage cases of every format

const TIEPixelFormat kAllFormats[] = {ie1g,  ie8p,   ie8g,    ie16g,    ie24RGB, ie32f,
                                      ieCMYK, ieRGB48, ieCIELab, ie32RGB};

uint8_t PatternByte(int32_t y, int64_t i) { return static_cast<uint8_t>((y * 131 + i * 7 + 1) & 0xFF); }

void WritePattern(TIEBitmap& b) {
  const int64_t n = b.RowLen();
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.GetScanline(y);
    ASSERT_NE(row, nullptr);
    for (int64_t i = 0; i < n; ++i) row[i] = PatternByte(y, i);
  }
}

std::vector<uint8_t> Snapshot(TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    out.insert(out.end(), row, row + b.RowLen());
  }
  return out;
}

class IEBitmapFileStorage : public ::testing::TestWithParam<TIEPixelFormat> {
protected:
  static constexpr int32_t W = 37, H = 29;
  FileThresholdZero zero_;
};

TEST_P(IEBitmapFileStorage, SameBytesAsMemory) {
  const TIEPixelFormat f = GetParam();
  TIEBitmap file;
  ASSERT_TRUE(file.Allocate(W, H, f));
  EXPECT_EQ(file.Location(), ieFile);
  EXPECT_TRUE(file.FileBuffer()->IsAllocated());
  EXPECT_EQ(file.FileBuffer()->Size(), file.RowLen() * H);
  EXPECT_EQ(file.RowLen(), IEBitmapRowLen(W, IEBitsPerPixel(f), 32));
  // Fresh pixels, padding included, read zero.
  EXPECT_EQ(Snapshot(file), std::vector<uint8_t>(static_cast<size_t>(file.RowLen() * H), 0));
  WritePattern(file);
  if (f == ie8p) file.SetPaletteColor(9, 0xA1B2C3);

  TIEBitmap memory;
  memory.FileThreshold = int64_t{1} << 40;
  memory.SetLocation(ieMemory);
  ASSERT_TRUE(memory.Allocate(W, H, f));
  ASSERT_EQ(memory.Location(), ieMemory);
  WritePattern(memory);
  EXPECT_EQ(Snapshot(file), Snapshot(memory));

  // Locked rows are their own blocks and read the same bytes.
  uint8_t* a = file.LockScanline(3);
  uint8_t* b = file.LockScanline(4);
  ASSERT_NE(a, b);
  EXPECT_EQ(Bytes(a, static_cast<size_t>(file.RowLen())), Bytes(memory.GetScanline(3), static_cast<size_t>(file.RowLen())));
  EXPECT_EQ(Bytes(b, static_cast<size_t>(file.RowLen())), Bytes(memory.GetScanline(4), static_cast<size_t>(file.RowLen())));
  file.UnlockScanline(4);
  file.UnlockScanline(3);

  // File to file (whole-store copy), file to memory, memory to file.
  TIEBitmap copy;
  copy.Assign(&file);
  EXPECT_EQ(copy.Location(), ieFile);
  EXPECT_EQ(Snapshot(copy), Snapshot(memory));
  if (f == ie8p) {
    EXPECT_EQ(copy.GetPaletteColor(9), (TRGB{0xC3, 0xB2, 0xA1}));
  }
  memory.Assign(&copy);
  EXPECT_EQ(Snapshot(memory), Snapshot(file));
  TIEBitmap fromMemory;
  fromMemory.Assign(&memory);
  EXPECT_EQ(fromMemory.Location(), ieFile);
  EXPECT_EQ(Snapshot(fromMemory), Snapshot(file));
}

TEST_P(IEBitmapFileStorage, AlignmentAndLocationStayAndPixelsWithThem) {
  const TIEPixelFormat f = GetParam();
  TIEBitmap b(W, H, f);
  ASSERT_EQ(b.Location(), ieFile);
  WritePattern(b);
  const std::vector<uint8_t> before = Snapshot(b);
  const int64_t rowLen = b.RowLen();

  b.SetRowAlignment(8);
  EXPECT_EQ(b.RowLen(), rowLen);
  EXPECT_EQ(b.Location(), ieFile);
  EXPECT_EQ(Snapshot(b), before);

  // Above the threshold memory is refused: still a file, same pixels.
  EXPECT_FALSE(b.SetLocation(ieMemory));
  EXPECT_EQ(b.Location(), ieFile);
  EXPECT_EQ(b.PixelFormat(), f);
  EXPECT_EQ(Snapshot(b), before);
}

TEST_P(IEBitmapFileStorage, ReadOnlyAccessWritesNothingBack) {
  TIEBitmap b(W, H, GetParam());
  WritePattern(b);
  const std::vector<uint8_t> before = Snapshot(b);
  b.AccessMode = iemRead;
  for (int32_t y = 0; y < H; ++y) std::memset(b.GetScanline(y), 0xEE, static_cast<size_t>(b.RowLen()));
  uint8_t* locked = b.LockScanline(5);
  std::memset(locked, 0xEE, static_cast<size_t>(b.RowLen()));
  b.UnlockScanline(5);
  b.AccessMode = iemReadWrite;
  EXPECT_EQ(Snapshot(b), before);
  // Writing rows, then moving to another row, writes the first back.
  b.GetScanline(2)[0] = 0x42;
  b.GetScanline(3);
  EXPECT_EQ(b.GetScanline(2)[0], 0x42);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, IEBitmapFileStorage, ::testing::ValuesIn(kAllFormats),
                         [](const auto& info) { return std::string(IEPixelFormatName(info.param)); });

TEST(IEBitmapFile, AlphaPlaneFollowsIntoTheFile) {
  FileThresholdZero zero;
  TIEBitmap b(20, 10, ie24RGB);
  TIEBitmap* a = b.GetAlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Location(), ieFile);
  EXPECT_TRUE(a->Full);
  EXPECT_EQ(a->GetScanline(9)[19], 255);
  a->GetScanline(4)[3] = 17;
  TIEBitmap c;
  c.Assign(&b);
  ASSERT_TRUE(c.HasAlphaChannel());
  EXPECT_EQ(c.GetAlphaChannel()->GetScanline(4)[3], 17);
  EXPECT_EQ(c.GetAlphaChannel()->GetScanline(4)[4], 255);
}

// GetScanline maps passes over a file-backed image in bands of rows; whatever
// the order of rows, the access modes and locked rows in between, every row
// must read and keep what one window per row gave: a row taken for reading
// shows the file's bytes, one taken for writing only starts zero-filled, and
// only rows handed out for writing change. A model of the rows checks a long
// seeded mix of passes up and down, single rows, repeated rows and locked rows.
TEST(IEBitmapFile, RowBandsKeepTheRowsOfOneWindowPerRow) {
  FileThresholdZero zero;
  constexpr int32_t W = 4000, H = 300;  // about 87 rows to a band
  TIEBitmap b(W, H, ie24RGB);
  ASSERT_EQ(b.Location(), ieFile);
  const size_t len = static_cast<size_t>(b.RowLen());
  std::vector<std::vector<uint8_t>> model(H, std::vector<uint8_t>(len, 0));
  std::mt19937 rng(138);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const uint8_t modes[] = {iemRead, iemWrite, iemReadWrite};
  uint8_t stamp = 1;
  // Takes row y in the mode, checks what it shows and writes a stamp over a
  // part of it when the mode writes.
  auto touch = [&](int32_t y, uint8_t mode) {
    b.AccessMode = mode;
    uint8_t* row = b.GetScanline(y);
    ASSERT_NE(row, nullptr) << "row " << y;
    std::vector<uint8_t>& m = model[static_cast<size_t>(y)];
    if (mode == iemWrite) std::fill(m.begin(), m.end(), 0);
    ASSERT_EQ(std::memcmp(row, m.data(), len), 0) << "row " << y << " mode " << int(mode);
    if (mode & iemWrite) {
      const size_t from = static_cast<size_t>(pick(int(len))), n = std::min(len - from, size_t(1 + pick(500)));
      std::memset(row + from, ++stamp, n);
      std::memset(m.data() + from, stamp, n);
    }
  };
  for (int step = 0; step < 400; ++step) {
    const uint8_t mode = modes[pick(3)];
    switch (pick(4)) {
      case 0: {  // a pass up or down
        const int32_t from = pick(H), n = 1 + pick(200), dir = pick(2) ? 1 : -1;
        for (int32_t k = 0, y = from; k < n && y >= 0 && y < H; ++k, y += dir) touch(y, mode);
        break;
      }
      case 1:  // one row, taken twice
        for (int32_t y = pick(H), k = 0; k < 2; ++k) touch(y, k ? modes[pick(3)] : mode);
        break;
      case 2:  // one row
        touch(pick(H), mode);
        break;
      default: {  // a row locked for writing while a pass below it maps a band over it
        const int32_t y = 8 + pick(H - 8);
        b.AccessMode = iemReadWrite;
        uint8_t* locked = b.LockScanline(y);
        ASSERT_NE(locked, nullptr);
        for (int32_t r = y - 8; r < y; ++r) touch(r, iemRead);
        std::memset(locked, ++stamp, len);
        std::fill(model[static_cast<size_t>(y)].begin(), model[static_cast<size_t>(y)].end(), stamp);
        b.UnlockScanline(y);
        touch(y, iemRead);
        break;
      }
    }
    if (HasFatalFailure()) return;
  }
  b.AccessMode = iemReadWrite;
  for (int32_t y = H; y-- > 0;) ASSERT_EQ(std::memcmp(b.GetScanline(y), model[static_cast<size_t>(y)].data(), len), 0) << y;
  EXPECT_EQ(b.FileBuffer()->MappedCount(), 1);
  // The bytes went to the file: a copy made through the store shows them.
  TIEBitmap copy;
  copy.Assign(&b);
  ASSERT_EQ(copy.Location(), ieFile);
  for (int32_t y = 0; y < H; ++y) ASSERT_EQ(std::memcmp(copy.GetScanline(y), model[static_cast<size_t>(y)].data(), len), 0) << y;
}

TEST(IEBitmapFile, EightWorkersHoldDistinctRowsAtOnce) {
  FileThresholdZero zero;
  constexpr int32_t W = 257, H = 512;
  TIEBitmap b(W, H, ie24RGB);
  ASSERT_EQ(b.Location(), ieFile);
  const int64_t len = b.RowLen();
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&b, t, len] {
      for (int32_t y = t; y < H; y += 8) {
        uint8_t* row = b.LockScanline(y);
        if (!row) continue;
        for (int64_t i = 0; i < len; ++i) row[i] = PatternByte(y, i);
        b.UnlockScanline(y);
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int32_t y = 0; y < H; ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int64_t i = 0; i < len; ++i) ASSERT_EQ(row[i], PatternByte(y, i)) << "row " << y << " byte " << i;
  }
  EXPECT_EQ(b.FileBuffer()->MappedCount(), 1);  // only GetScanline's row
}

}  // namespace

}  // namespace test_filebuffer
