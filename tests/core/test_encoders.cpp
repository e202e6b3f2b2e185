// ASCII85, PackBits and Base64: the encodings' edges as tables, and the output
// checked by independent decoders (Python's base64, Ghostscript's filters,
// coreutils base64) on random inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/ieencoders.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_encoders {

namespace {

using Bytes = std::vector<uint8_t>;



void SaveBytes(const std::string& path, const void* p, size_t n) {
  TFileStream f(path, fmCreate);
  f.WriteBuffer(p, static_cast<int64_t>(n));
}
void SaveBytes(const std::string& path, const std::string& s) { SaveBytes(path, s.data(), s.size()); }
void SaveBytes(const std::string& path, const Bytes& b) { SaveBytes(path, b.data(), b.size()); }

std::string LoadString(const std::string& path) {
  TMemoryStream m;
  m.LoadFromFile(path);
  return std::string(reinterpret_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
}

// Random bytes with zero runs, equal runs of every length and equal pairs.
Bytes RandomWithRuns(size_t size, uint32_t& s) {
  Bytes v;
  while (v.size() < size) {
    // A linear congruential step modulo 2^32. The state is the caller's, so successive calls
    // continue one sequence that is the same on every run.
    s = s * 134775813u + 1u;
    const uint32_t kind = (s >> 28) % 4;
    // A zero run is 1 to 300 bytes long, enough to cross PackBits' limit of 128 per run; the other
    // kinds get 1 to 12. Clipping to the room left makes the result exactly size bytes.
    const size_t len = std::min<size_t>(size - v.size(), 1 + (s >> 8) % (kind == 0 ? 300 : 12));
    s = s * 134775813u + 1u;
    const uint8_t b = static_cast<uint8_t>(s >> 24);
    for (size_t i = 0; i < len; ++i) {
      if (kind == 0) v.push_back(0);
      else if (kind == 1) v.push_back(b);
      else if (kind == 2) v.push_back(static_cast<uint8_t>(b + i / 2));  // pairs
      else {
        s = s * 134775813u + 1u;
        v.push_back(static_cast<uint8_t>(s >> 24));
      }
    }
  }
  return v;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// --- ASCII85 ---------------------------------------------------------------

TEST(ASCII85, Edges) {
  // counted is what the encoder adds to its counter: the data characters, without line breaks or
  // the end marker. The 64 bytes of 255 give 86 characters in all but count 16 * 5 = 80.
  struct Case {
    Bytes in;
    std::string out;
    int64_t counted;
  };
  const std::string end = "~>\r\n";
  // 255 255 255 255 is s8W-!; fifteen groups fill the line to 75, then a break.
  std::string ff;
  for (int i = 0; i < 15; ++i) ff += "s8W-!";
  ff += "\r\ns8W-!" + end;
  // A tail of n bytes, n below 4, gives n + 1 characters, and z stands only for a whole zero
  // group. In "sure." the last byte 0x2E is padded to 0x2E000000 = 771751936; its first two
  // base-85 digits are 14 and 66, which with 33 added are / and c.
  const Case cases[] = {
      {{}, end, 0},
      {{0, 0, 0, 0}, "z" + end, 1},
      {{0}, "!!" + end, 2},
      {{0, 0, 0, 0, 0}, "z!!" + end, 3},
      {Bytes(60, 0), std::string(15, 'z') + end, 15},
      {Bytes(64, 255), ff, 80},
      {{'M', 'a', 'n', ' '}, "9jqo^" + end, 5},
      {{'s', 'u', 'r', 'e', '.'}, "F*2M7/c" + end, 7},
  };
  for (const Case& c : cases) {
    const std::string& want = c.out;
    std::vector<char> area(static_cast<size_t>(IEASCII85EncodedMaxSize(static_cast<int64_t>(c.in.size()))));
    const uint8_t* src = c.in.data();
    char* out = area.data();
    // Starting at 100 rather than 0 shows that the encoder adds to the counter instead of setting
    // it.
    int64_t counter = 100;
    // src and out are taken by reference and move past what was read and written; the checks below
    // compare them with the ends of both.
    const int64_t n = IEASCII85Encode(src, static_cast<int64_t>(c.in.size()), out, static_cast<int64_t>(area.size()),
                                      counter);
    EXPECT_EQ(std::string(area.data(), static_cast<size_t>(n)), want) << c.in.size();
    EXPECT_EQ(out, area.data() + n);
    EXPECT_EQ(src, c.in.data() + c.in.size());
    EXPECT_EQ(counter, 100 + c.counted);
    EXPECT_EQ(IEASCII85Encode(c.in.data(), static_cast<int64_t>(c.in.size())), want);
  }
  // An area smaller than the worst case is refused before anything is written.
  const Bytes in(8, 1);
  // Two nonzero groups and the end marker would need 14 characters. The # fill and the unmoved out
  // pointer reveal a write made before the exception.
  std::vector<char> area(10, '#');
  const uint8_t* src = in.data();
  char* out = area.data();
  int64_t counter = 0;
  EXPECT_THROW(IEASCII85Encode(src, 8, out, 10, counter), EInvalidOperation);
  EXPECT_EQ(out, area.data());
  EXPECT_EQ(area[0], '#');
}

TEST(ASCII85, RandomInputsDecodeInPythonWithLinesOf75To79) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 not found";
  TempDir dir;
  uint32_t seed = 12345;
  std::string records;  // per case: input length, input, output length, output
  std::string all;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 at i = 0 to 1000 at i = 299, so all four tail lengths occur.
    const Bytes in = RandomWithRuns(static_cast<size_t>(i * 1000 / 299), seed);
    const std::string out = IEASCII85Encode(in.data(), static_cast<int64_t>(in.size()));
    EXPECT_LE(static_cast<int64_t>(out.size()), IEASCII85EncodedMaxSize(static_cast<int64_t>(in.size())));
    // Every line but the last holds 75 to 79 characters and ends with CR LF.
    size_t pos = 0;
    for (;;) {
      const size_t br = out.find("\r\n", pos);
      ASSERT_NE(br, std::string::npos);
      if (br + 2 == out.size()) break;
      EXPECT_GE(br - pos, 75u) << i;
      // A break follows the group that brings the line to 75 or more, so the longest line is 74
      // characters plus a group of 5, which is 79.
      EXPECT_LE(br - pos, 79u) << i;
      pos = br + 2;
    }
    // Lengths precede the data because the random input can itself contain newlines; the script
    // reads by count.
    records += std::to_string(in.size()) + "\n" + Str(in) + std::to_string(out.size()) + "\n" + out;
  }
  SaveBytes(dir.File("cases"), records);
  // With adobe=True the decoder wants the text to end in ~>, so the closing CR LF is stripped
  // first. The final count catches missing records.
  const std::string script =
      "import base64,sys\n"
      "f=open(sys.argv[1],'rb'); n=0\n"
      "while True:\n"
      "  l=f.readline()\n"
      "  if not l: break\n"
      "  data=f.read(int(l)); out=f.read(int(f.readline()))\n"
      "  assert base64.a85decode(out.rstrip(b'\\r\\n'), adobe=True)==data, n\n"
      "  n+=1\n"
      "assert n==300\n";
  SaveBytes(dir.File("check.py"), script);
  EXPECT_EQ(std::system(("/usr/bin/python3 " + dir.File("check.py") + " " + dir.File("cases")).c_str()), 0);
}

// --- PackBits --------------------------------------------------------------

Bytes UnPackBits(const Bytes& in) {
  Bytes out;
  size_t i = 0;
  while (i < in.size()) {
    // Control byte: below 128, c + 1 literal bytes follow; above 128, the next byte is repeated
    // 257 - c times, so 255 means 2 copies and 129 means 128; 128 itself ends the data.
    const uint8_t c = in[i++];
    if (c == 128) {
      EXPECT_EQ(i, in.size()) << "bytes after the end marker";
      return out;
    }
    if (c < 128) {
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + c + 1));
      i += c + 1;
    } else {
      out.insert(out.end(), static_cast<size_t>(257 - c), in[i++]);
    }
  }
  ADD_FAILURE() << "no end marker";
  return out;
}

TEST(PackBits, Edges) {
  const uint8_t A = 'A', B = 'B', C = 'C';
  struct Case {
    Bytes in, out;
  };
  Bytes lit128, lit129;
  for (int i = 0; i < 129; ++i) (i < 128 ? lit128 : lit129).push_back(static_cast<uint8_t>(i));
  Bytes literalOut;
  literalOut.reserve(1 + lit128.size());
  literalOut.push_back(127);
  literalOut.insert(literalOut.end(), lit128.begin(), lit128.end());
  Bytes in129 = lit128;
  in129.push_back(128);
  Bytes out129 = literalOut;
  // The 129th byte needs a literal of its own: header 0, then the data byte 128, then the end
  // marker, which is also 128.
  out129.insert(out129.end(), {0, 128, 128});
  // The expected bytes fix the encoder's choices, not just a valid packing. A literal under way
  // takes the first byte of an equal pair, so A B C C gives the literal A B C and then a lone C,
  // not a run of two.
  const Case cases[] = {
      {{}, {128}},
      {{A}, {0, A, 128}},
      {{A, A}, {255, A, 128}},
      {{A, A, A, B}, {254, A, 0, B, 128}},
      {Bytes(130, A), {129, A, 255, A, 128}},
      {Bytes(128, A), {129, A, 128}},
      {Bytes(129, A), {129, A, 0, A, 128}},
      {{A, B, C, C}, {2, A, B, C, 0, C, 128}},
      {{A, B, B, C, C}, {1, A, B, 1, B, C, 0, C, 128}},
      {lit128, [&] { Bytes o = literalOut; o.push_back(128); return o; }()},
      {in129, out129},
  };
  for (const Case& c : cases) {
    const Bytes got = IERunLengthEncode(c.in.data(), static_cast<int64_t>(c.in.size()));
    EXPECT_EQ(got, c.out) << "input of " << c.in.size();
    Bytes area(static_cast<size_t>(IERunLengthEncodedMaxSize(static_cast<int64_t>(c.in.size()))));
    EXPECT_EQ(IERunLengthEncode(c.in.data(), static_cast<int64_t>(c.in.size()), area.data(),
                                static_cast<int64_t>(area.size())),
              static_cast<int64_t>(c.out.size()));
  }
  // These four equal bytes would pack into 3, yet an area of 4 is refused: the check is against
  // the worst case for the length, not the actual result.
  Bytes area(4);
  const Bytes in(4, 7);
  EXPECT_THROW(IERunLengthEncode(in.data(), 4, area.data(), 4), EInvalidOperation);
}

TEST(PackBits, WorstCaseFitsAndEverythingDecodes) {
  // Equal pairs split across literals are the worst case: 3 bytes out for 2 in.
  Bytes pairs = {1};
  // The single 1 in front puts the pairs out of step with the two-byte literals. For 1001 bytes
  // that is 500 literals of 3 bytes, a last one of 2 and the end marker: 1503.
  for (int i = 2; pairs.size() < 1001; ++i) pairs.insert(pairs.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
  const Bytes packed = IERunLengthEncode(pairs.data(), static_cast<int64_t>(pairs.size()));
  EXPECT_EQ(static_cast<int64_t>(packed.size()), IERunLengthEncodedMaxSize(static_cast<int64_t>(pairs.size())));
  EXPECT_EQ(UnPackBits(packed), pairs);
  uint32_t seed = 99;
  for (int i = 0; i < 500; ++i) {
    const Bytes in = RandomWithRuns(static_cast<size_t>(i * 7), seed);
    const Bytes out = IERunLengthEncode(in.data(), static_cast<int64_t>(in.size()));
    ASSERT_LE(static_cast<int64_t>(out.size()), IERunLengthEncodedMaxSize(static_cast<int64_t>(in.size())));
    ASSERT_EQ(UnPackBits(out), in) << i;
  }
}

TEST(PackBits, GhostscriptDecodesASCII85OfPackBits) {
  if (!HaveTool("gs")) LUMARIS_MISSING() << "gs not found";
  TempDir dir;
  uint32_t seed = 4242;
  std::string ps = "/buf 4096 string def\n";
  std::vector<Bytes> inputs;
  for (int i = 0; i < 40; ++i) {
    inputs.push_back(RandomWithRuns(static_cast<size_t>(i == 0 ? 0 : 1 + i * 97), seed));
    const Bytes& in = inputs.back();
    const Bytes rle = IERunLengthEncode(in.data(), static_cast<int64_t>(in.size()));
    const std::string a85 = IEASCII85Encode(rle.data(), static_cast<int64_t>(rle.size()));
    const std::string n = std::to_string(i);
    SaveBytes(dir.File("in" + n), a85);
    // The filters undo the encoders in reverse order, ASCII85 first. The loop writes what
    // readstring returned before testing its flag, so the last, partly filled buffer is not lost.
    ps += "/src (" + dir.File("in" + n) + ") (r) file /ASCII85Decode filter /RunLengthDecode filter def\n"
          "/dst (" + dir.File("out" + n) + ") (w) file def\n"
          "{ src buf readstring exch dst exch writestring not { exit } if } loop\n"
          "dst closefile src closefile\n";
  }
  SaveBytes(dir.File("check.ps"), ps);
  // -dNOSAFER lets the script open the files by name, and the empty standard input keeps gs from
  // waiting for commands.
  ASSERT_EQ(std::system(("gs -q -dNODISPLAY -dNOSAFER -dBATCH " + dir.File("check.ps") + " </dev/null").c_str()), 0);
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(LoadString(dir.File("out" + std::to_string(i))), Str(inputs[i])) << i;
}

// --- Base64 ----------------------------------------------------------------

std::string Base64(const std::string& in, int lineLength, int64_t start = 0, const std::string& br = "\n") {
  TMemoryStream src, text;
  if (!in.empty()) src.WriteBuffer(in.data(), static_cast<int64_t>(in.size()));
  // Writing left the position at the end, and the encoder reads from the current position on.
  src.SetPosition(start);
  IEBase64EncodeStream(src, text, lineLength, br);
  EXPECT_EQ(src.Position(), src.Size());
  return std::string(reinterpret_cast<const char*>(text.Memory()), static_cast<size_t>(text.Size()));
}

TEST(Base64, Edges) {
  struct Case {
    std::string in;
    int lineLength;
    std::string out;
  };
  // A line is broken after a whole group of four once it has reached the length, so 6 gives lines
  // of 8 and 0 breaks after each group. Text that ends exactly at a break gets no second one.
  const Case cases[] = {
      {"", 76, ""},
      {"abc", 76, "YWJj\n"},
      {"ab", 76, "YWI=\n"},
      {"a", 76, "YQ==\n"},
      {"abcdefghijklm", 6, "YWJjZGVm\nZ2hpamts\nbQ==\n"},
      {"abcdef", 8, "YWJjZGVm\n"},
      {"abcdef", 0, "YWJj\nZGVm\n"},
      {std::string("\xff\xfe\x00", 3), 76, "//4A\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64(c.in, c.lineLength), c.out) << c.in << " / " << c.lineLength;
  // From the stream's current position; another line break.
  EXPECT_EQ(Base64("xxabc", 76, 2), "YWJj\n");
  EXPECT_EQ(Base64("abcdefg", 4, 0, "\r\n"), "YWJj\r\nZGVm\r\nZw==\r\n");
}

// Accepts a fixed number of bytes, then writes short.
class ShortStream : public TMemoryStream {
public:
  explicit ShortStream(int64_t room) : room_(room) {}
  int64_t Write(const void* b, int64_t n) override {
    const int64_t w = std::min(n, room_);
    room_ -= w;
    return TMemoryStream::Write(b, w);
  }

private:
  int64_t room_;
};

TEST(Base64, WriteErrorRaises) {
  TMemoryStream src;
  const std::string in(1000, 'x');
  src.WriteBuffer(in.data(), 1000);
  src.SetPosition(0);
  // 1000 bytes encode to 334 * 4 = 1336 characters before line breaks, far more than the 100
  // accepted.
  ShortStream text(100);
  EXPECT_THROW(IEBase64EncodeStream(src, text, 76), EWriteError);
}

TEST(Base64, MatchesCoreutils) {
  if (!HaveTool("base64")) LUMARIS_MISSING() << "base64 not found";
  TempDir dir;
  uint32_t seed = 777;
  // 57 bytes fill one line of 76 characters exactly, and 56 and 58 lie on either side. 49152 is a
  // multiple of 3, while its neighbours end with one and two padding characters.
  for (size_t size : {0, 1, 2, 3, 56, 57, 58, 1000, 49151, 49152, 49153, 200000}) {
    const Bytes in = RandomWithRuns(size, seed);
    SaveBytes(dir.File("in"), in);
    ASSERT_EQ(std::system(("base64 -w 76 " + dir.File("in") + " > " + dir.File("out")).c_str()), 0);
    EXPECT_EQ(Base64(Str(in), 76), LoadString(dir.File("out"))) << size;
  }
}

}  // namespace

}  // namespace test_encoders
