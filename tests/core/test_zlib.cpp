// The zlib streams and ZDecompressBuffer: round trips, interop with Python's zlib
// in both directions, the stream edges (positions, seeking, misuse, damaged and
// truncated data) and the output limits of ZDecompressBuffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/iezlib.h"
#include "platform/base/fileutil.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_zlib {

namespace {


// Image-like test bytes: gradients with noise and flat stretches, so that every
// level finds matches and literals.
std::vector<uint8_t> ImageRows(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> v(size);
  uint32_t s = seed;
  for (size_t i = 0; i < size; ++i) {
    s = s * 134775813u + 1u;
    const size_t x = i % 3000;
    if ((i / 3000) % 5 == 3) v[i] = 200;
    else v[i] = static_cast<uint8_t>(x / 12 + ((s >> 24) & 7));
  }
  return v;
}

constexpr TCompressionLevel kAllLevels[] = {TCompressionLevel::clNone, TCompressionLevel::clFastest,
                                           TCompressionLevel::clDefault, TCompressionLevel::clMax};

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data,
                              TCompressionLevel level = TCompressionLevel::clDefault) {
  TMemoryStream mem;
  {
    TZCompressionStream z(mem, level);
    z.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    z.Finish();
  }
  return std::vector<uint8_t>(mem.Memory(), mem.Memory() + mem.Size());
}

std::vector<uint8_t> ReadAll(TStream& s, int64_t block = 7000) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(static_cast<size_t>(block));
  for (;;) {
    const int64_t n = s.Read(buf.data(), block);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (n < block) return out;
  }
}

TMemoryStream FromBytes(const std::vector<uint8_t>& a) {
  TMemoryStream m;
  if (!a.empty()) m.WriteBuffer(a.data(), static_cast<int64_t>(a.size()));
  m.SetPosition(0);
  return m;
}


void SaveBytes(const std::string& path, const std::vector<uint8_t>& a) {
  TMemoryStream m = FromBytes(a);
  m.SaveToFile(path);
}

template <class E, class F>
void ExpectRaise(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "expected \"" << text << "\"";
  } catch (const E& e) {
    EXPECT_EQ(e.Message(), text);
  }
}

// ---------------------------------------------------------------------------

TEST(ZLibStreams, RoundTripAtEachLevelAndBlockSize) {
  const auto data = ImageRows(300000);
  for (TCompressionLevel level : kAllLevels) {
    const auto packed = Compress(data, level);
    for (int64_t block : {1, 4096, 65536, 1000000}) {
      TMemoryStream src = FromBytes(packed);
      TZDecompressionStream z(src);
      EXPECT_EQ(ReadAll(z, block), data) << "level " << static_cast<int>(level) << " block " << block;
      EXPECT_EQ(src.Position(), src.Size());
    }
  }
}

TEST(ZLibStreams, OurOutputDecompressesInPython) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 not found";
  TempDir dir;
  const auto data = ImageRows(200000, 7);
  SaveBytes(dir.File("plain"), data);
  const char* names[] = {"l0", "l1", "ld", "l9"};
  int i = 0;
  for (TCompressionLevel level : kAllLevels) SaveBytes(dir.File(names[i++]), Compress(data, level));
  // The empty stream too, written by the destructor alone.
  {
    TMemoryStream mem;
    { TZCompressionStream z(mem); }
    mem.SaveToFile(dir.File("empty"));
  }
  const std::string script =
      "import zlib,sys\n"
      "d=sys.argv[1]\n"
      "plain=open(d+'/plain','rb').read()\n"
      "for n,want in (('l0',plain),('l1',plain),('ld',plain),('l9',plain),('empty',b'')):\n"
      "  o=zlib.decompressobj(); got=o.decompress(open(d+'/'+n,'rb').read())\n"
      "  assert o.eof and o.unused_data==b'' and got==want, n\n";
  SaveBytes(dir.File("check.py"), std::vector<uint8_t>(script.begin(), script.end()));
  EXPECT_EQ(std::system(("/usr/bin/python3 " + dir.File("check.py") + " " + dir.File("")).c_str()), 0);
}

TEST(ZLibStreams, PythonOutputAfterHeaderAndBeforeJunk) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 not found";
  TempDir dir;
  const auto data = ImageRows(150000, 3);
  SaveBytes(dir.File("plain"), data);
  const std::string junk = "JUNK after the compressed data";
  const std::string script =
      "import zlib,sys\n"
      "d=sys.argv[1]\n"
      "plain=open(d+'/plain','rb').read()\n"
      "for lv in (0,1,6,9):\n"
      "  open(d+'/py%d'%lv,'wb').write(bytes([0xAB])*100+zlib.compress(plain,lv)+b'" + junk + "')\n";
  SaveBytes(dir.File("make.py"), std::vector<uint8_t>(script.begin(), script.end()));
  ASSERT_EQ(std::system(("/usr/bin/python3 " + dir.File("make.py") + " " + dir.File("")).c_str()), 0);

  for (int lv : {0, 1, 6, 9}) {
    SCOPED_TRACE("python level " + std::to_string(lv));
    TFileStream src(dir.File("py" + std::to_string(lv)), fmOpenRead);
    const int64_t junkAt = src.Size() - static_cast<int64_t>(junk.size());
    src.SetPosition(100);
    TZDecompressionStream z(src);
    std::vector<uint8_t> got(data.size() + 500);
    EXPECT_EQ(z.Read(got.data(), static_cast<int64_t>(got.size())), static_cast<int64_t>(data.size()));
    got.resize(data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(src.Position(), junkAt);
    char c = 0;
    EXPECT_EQ(src.Read(&c, 1), 1);
    EXPECT_EQ(c, 'J');
    // Reading on at the end leaves the source where its next reader put it.
    EXPECT_EQ(z.Read(got.data(), 10), 0);
    EXPECT_EQ(src.Position(), junkAt + 1);

    // Restarting goes back to the start of the data, not of the file.
    EXPECT_EQ(z.Seek(0, soBeginning), 0);
    EXPECT_EQ(src.Position(), 100);
    std::vector<uint8_t> head(5000);
    z.ReadBuffer(head.data(), 5000);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    EXPECT_EQ(z.Position(), 5000);
  }
}

TEST(ZLibStreams, Edges) {
  const auto data = ImageRows(100000, 5);
  const auto packed = Compress(data);

  // An empty stream is complete whether finished explicitly or by destruction.
  for (bool finish : {true, false}) {
    TMemoryStream mem;
    {
      TZCompressionStream z(mem, TCompressionLevel::clMax);
      if (finish) z.Finish();
    }
    EXPECT_GT(mem.Size(), 0);
    mem.SetPosition(0);
    TZDecompressionStream d(mem);
    uint8_t b;
    EXPECT_EQ(d.Read(&b, 1), 0);
    EXPECT_EQ(mem.Position(), mem.Size());
  }

  {  // Position counts uncompressed bytes taken in, whatever reached the destination.
    TMemoryStream mem;
    TZCompressionStream z(mem);
    z.WriteBuffer(data.data(), 100);
    EXPECT_EQ(z.Position(), 100);
    EXPECT_EQ(z.Size(), 100);
    z.WriteBuffer(data.data(), 50);
    EXPECT_EQ(z.Position(), 150);
  }

  {  // Forward seeks skip, backward seeks raise, the end gives the full size.
    TMemoryStream src = FromBytes(packed);
    TZDecompressionStream z(src);
    std::vector<uint8_t> buf(20);
    z.ReadBuffer(buf.data(), 20);
    ExpectRaise<EZDecompressionError>([&] { z.Seek(10, soBeginning); }, "Invalid ZStream operation!");
    ExpectRaise<EZDecompressionError>([&] { z.Seek(-1, soCurrent); }, "Invalid ZStream operation!");
    ExpectRaise<EZDecompressionError>([&] { z.Seek(-5, soEnd); }, "Invalid ZStream operation!");
    EXPECT_EQ(z.Seek(30, soCurrent), 50);
    EXPECT_EQ(z.Seek(70000, soBeginning), 70000);
    z.ReadBuffer(buf.data(), 20);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 70000));
    EXPECT_EQ(z.Seek(0, soEnd), static_cast<int64_t>(data.size()));
    EXPECT_EQ(z.Seek(0, soBeginning), 0);
    EXPECT_EQ(z.Size(), static_cast<int64_t>(data.size()));  // from position 0 it may restart
    EXPECT_EQ(ReadAll(z), data);
    // Skipping past the end of the data is a read error.
    z.Seek(0, soBeginning);
    EXPECT_THROW(z.Seek(static_cast<int64_t>(data.size()) + 1, soCurrent), EReadError);
  }

  {  // Wrong-direction calls.
    TMemoryStream mem;
    TZCompressionStream c(mem);
    uint8_t b = 0;
    ExpectRaise<EZCompressionError>([&] { c.Read(&b, 1); }, "Invalid ZStream operation!");
    c.Finish();
    ExpectRaise<EZCompressionError>([&] { c.Write(&b, 1); }, "Invalid ZStream operation!");
    c.Finish();  // a second Finish does nothing
    mem.SetPosition(0);
    TZDecompressionStream d(mem);
    ExpectRaise<EZDecompressionError>([&] { d.Write(&b, 1); }, "Invalid ZStream operation!");
  }

  {  // Corrupt data: a stream and the buffer routine both report "data error".
    auto bad = packed;
    bad[0] = 0x79;  // header check fails
    TMemoryStream src = FromBytes(bad);
    TZDecompressionStream z(src);
    std::vector<uint8_t> buf(100);
    ExpectRaise<EZDecompressionError>([&] { z.Read(buf.data(), 100); }, "data error");
    std::vector<uint8_t> out;
    int64_t outBytes = -1;
    ExpectRaise<EZDecompressionError>([&] { ZDecompressBuffer(bad.data(), 100, out, 0, outBytes); }, "data error");
    EXPECT_TRUE(out.empty());
    // A stream that asks for a preset dictionary is damaged data here.
    const std::vector<uint8_t> dict = {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00};
    TMemoryStream dsrc = FromBytes(dict);
    TZDecompressionStream dz(dsrc);
    ExpectRaise<EZDecompressionError>([&] { dz.Read(buf.data(), 100); }, "data error");
  }
}

TEST(ZLibStreams, UnderlyingStreamIsReestablishedAndProgressReported) {
  const auto data = ImageRows(400000, 9);
  TMemoryStream mem;
  int writes = 0;
  {
    TZCompressionStream z(mem, TCompressionLevel::clNone);  // stored blocks: several full buffers
    z.OnProgress = [&](TObject* sender) {
      EXPECT_EQ(sender, static_cast<TObject*>(&z));
      ++writes;
    };
    for (size_t off = 0; off < data.size(); off += 10000) {
      z.WriteBuffer(data.data() + off, 10000);
      mem.SetPosition(0);  // someone else moves the destination meanwhile
    }
    z.Finish();
  }
  EXPECT_GE(writes, 5);

  mem.SetPosition(0);
  TZDecompressionStream z(mem);
  int reads = 0;
  z.OnProgress = [&](TObject*) { ++reads; };
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(10000);
  for (;;) {
    const int64_t n = z.Read(buf.data(), 10000);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
    mem.SetPosition(3);
    if (n < 10000) break;
  }
  EXPECT_EQ(got, data);
  EXPECT_GE(reads, 6);
}

// Bytes inflated ahead do not bring damage forward: a read fails only when it
// reaches the damage, and every read before it delivers what zlib itself does.
TEST(ZLibStreams, DamageSurfacesInTheReadThatReachesIt) {
  const auto data = ImageRows(600000, 17);
  // Damage after 400,000 good bytes: their blocks end on a byte boundary, then
  // comes a block of the reserved type.
  std::vector<uint8_t> midDamage(compressBound(600000));
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 1), Z_OK);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = 400000;
  zs.next_out = midDamage.data();
  zs.avail_out = static_cast<uInt>(midDamage.size());
  ASSERT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
  midDamage.resize(zs.total_out);
  deflateEnd(&zs);
  midDamage.insert(midDamage.end(), {0x07, 0x00, 0x00, 0x00});
  // All the data, then a wrong checksum.
  auto badCheck = Compress(data);
  badCheck.back() ^= 1;

  for (const auto& [bad, good] : {std::pair{midDamage, int64_t(400000)}, std::pair{badCheck, int64_t(600000)}}) {
    for (int64_t block : {int64_t(1000), TZDecompressionStream::AheadSize + 1}) {
      TMemoryStream src = FromBytes(bad);
      TZDecompressionStream z(src);
      std::vector<uint8_t> got, buf(static_cast<size_t>(block));
      ExpectRaise<EZDecompressionError>(
          [&] {
            for (;;) {
              z.ReadBuffer(buf.data(), block);
              got.insert(got.end(), buf.begin(), buf.end());
            }
          },
          "data error");
      EXPECT_EQ(static_cast<int64_t>(got.size()), good / block * block) << block;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    }
  }
}

TEST(ZLibStreams, EveryPrefixEndsInShortReadOrError) {
  // Smooth rows with sparse noise: 100 KB that pack into a few KB, so that every
  // prefix can be tried.
  std::vector<uint8_t> data(100 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i % 3000) / 12 + (i % 97 == 0 ? i % 7 : 0));
  const auto packed = Compress(data, TCompressionLevel::clMax);
  std::vector<uint8_t> buf(data.size() + 1);
  for (size_t len = 0; len < packed.size(); ++len) {
    TMemoryStream src;
    src.WriteBuffer(packed.data(), static_cast<int64_t>(len));
    src.SetPosition(0);
    TZDecompressionStream z(src);
    try {
      const int64_t n = z.Read(buf.data(), static_cast<int64_t>(buf.size()));
      // Only the end code and the checksum may be missing when everything came out.
      ASSERT_LE(n, static_cast<int64_t>(data.size())) << "prefix " << len;
      if (n == static_cast<int64_t>(data.size())) {
        ASSERT_GE(len + 8, packed.size());
      }
      ASSERT_EQ(std::memcmp(buf.data(), data.data(), static_cast<size_t>(n)), 0) << "prefix " << len;
    } catch (const EZDecompressionError&) {
    }
    std::vector<uint8_t> out;
    int64_t outBytes = 0;
    EXPECT_THROW(ZDecompressBuffer(packed.data(), static_cast<int64_t>(len), out, 0, outBytes), EZDecompressionError)
        << "prefix " << len;
  }
}

// ---------------------------------------------------------------------------

// A zlib stream of `megabytes` MB of zero bytes, plus `extra` zero bytes: one
// megabyte is deflated once, ended on a byte boundary with a reset history, and
// its blocks are repeated, so that a gigabyte costs no gigabyte of work.
std::vector<uint8_t> Zeros(int megabytes, int extra = 0) {
  const std::vector<uint8_t> zeros(1 << 20);
  std::vector<uint8_t> buf(1 << 21);
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  auto run = [&](int64_t n, int flush) {
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    EXPECT_GE(deflate(&z, flush), 0);
    return std::vector<uint8_t>(buf.begin(), buf.end() - z.avail_out);
  };
  std::vector<uint8_t> out = run(0, Z_FULL_FLUSH);  // the two header bytes
  const std::vector<uint8_t> block = run(1 << 20, Z_FULL_FLUSH);
  for (int i = 0; i < megabytes; ++i) out.insert(out.end(), block.begin(), block.end());
  // The tail (a short block and the end) is deflated with the checksum of the
  // bytes above combined in.
  const std::vector<uint8_t> tail = run(extra, Z_FINISH);
  deflateEnd(&z);
  uLong adler = adler32(1, nullptr, 0);
  const uLong mb = adler32(1, zeros.data(), static_cast<uInt>(zeros.size()));
  for (int i = 0; i < megabytes; ++i) adler = adler32_combine(adler, mb, 1 << 20);
  adler = adler32_combine(adler, adler32(1, zeros.data(), static_cast<uInt>(extra)), extra);
  out.insert(out.end(), tail.begin(), tail.end() - 4);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(adler >> shift));
  return out;
}

TEST(ZDecompressBuffer, EstimateAndGrowth) {
  const std::vector<uint8_t> thousand(1000, 'q');
  const auto small = Compress(thousand, TCompressionLevel::clMax);
  ASSERT_LT(small.size(), 30u);
  for (int64_t estimate : {0, 1, 999, 1000, 5000}) {
    std::vector<uint8_t> out;
    int64_t outBytes = 0;
    ZDecompressBuffer(small.data(), static_cast<int64_t>(small.size()), out, estimate, outBytes);
    EXPECT_EQ(outBytes, 1000) << estimate;
    EXPECT_EQ(out, thousand) << estimate;
    EXPECT_EQ(out.capacity(), 1000u) << estimate;
  }
  // A maximum below the data's size returns that much; one above changes nothing.
  const auto data = ImageRows(500000, 13);
  const auto packed = Compress(data);
  for (int64_t max : {int64_t(1), int64_t(4096), int64_t(499999), int64_t(500000), int64_t(10) << 20}) {
    std::vector<uint8_t> out;
    int64_t outBytes = 0;
    ZDecompressBuffer(packed.data(), static_cast<int64_t>(packed.size()), out, max, outBytes, max);
    const int64_t want = std::min<int64_t>(max, static_cast<int64_t>(data.size()));
    EXPECT_EQ(outBytes, want);
    ASSERT_EQ(out.size(), static_cast<size_t>(want));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  }
}

// An estimate read from a file cannot make a few bytes of input allocate more
// than deflate could ever give back from them.
TEST(ZDecompressBuffer, EstimateBeyondWhatTheInputCanGiveIsNotAllocated) {
  const std::vector<uint8_t> thousand(1000, 'q');
  const auto small = Compress(thousand, TCompressionLevel::clMax);
  std::vector<uint8_t> out;
  int64_t outBytes = 0;
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ZDecompressBuffer(small.data(), static_cast<int64_t>(small.size()), out, int64_t(200) << 20, outBytes);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(out, thousand);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 << 10);  // KB
}

TEST(ZDecompressBuffer, BombIsCappedOrRefused) {
  const auto bomb = Zeros(1024);
  ASSERT_LT(bomb.size(), 1100000u);
  std::vector<uint8_t> out;
  int64_t outBytes = 0;
  ZDecompressBuffer(bomb.data(), static_cast<int64_t>(bomb.size()), out, 0, outBytes, 65536);
  EXPECT_EQ(outBytes, 65536);
  EXPECT_EQ(out.capacity(), 65536u);
  EXPECT_EQ(out, std::vector<uint8_t>(65536, 0));

  // An absurd estimate is held to the maximum too.
  ZDecompressBuffer(bomb.data(), static_cast<int64_t>(bomb.size()), out, int64_t(1) << 40, outBytes, 4096);
  EXPECT_EQ(outBytes, 4096);

  ExpectRaise<EZDecompressionError>(
      [&] { ZDecompressBuffer(bomb.data(), static_cast<int64_t>(bomb.size()), out, 0, outBytes); },
      "insufficient memory");
  EXPECT_TRUE(out.empty());

  // Data exactly as large as the family limit is still accepted.
  const int64_t saved = ZDecompressBufferLimit();
  SetZDecompressBufferLimit(1 << 20);
  const auto exact = Zeros(1);
  ZDecompressBuffer(exact.data(), static_cast<int64_t>(exact.size()), out, 0, outBytes);
  EXPECT_EQ(outBytes, 1 << 20);
  const auto over = Zeros(1, 1);
  ExpectRaise<EZDecompressionError>(
      [&] { ZDecompressBuffer(over.data(), static_cast<int64_t>(over.size()), out, 0, outBytes); },
      "insufficient memory");
  SetZDecompressBufferLimit(saved);
  ZDecompressBuffer(over.data(), static_cast<int64_t>(over.size()), out, 0, outBytes);
  EXPECT_EQ(outBytes, (1 << 20) + 1);
}

}  // namespace

}  // namespace test_zlib
