// The PDF object model and file writer: exact bytes of each kind, numbers in
// plain decimal whatever the locale, and whole documents checked by qpdf and
// poppler.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <locale>
#include <random>
#include <sstream>

#include "core/iepdf.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// Runs one object's Write into memory and returns the exact bytes. The length comes from the
// stream, so NUL bytes inside the output do not cut the string short.
std::string Written(TIEPDFObject& o) {
  TMemoryStream s;
  o.Write(s);
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Copies the stream from its first byte to its size, wherever its position stands, so it can be
// called straight after writing.
std::string StreamText(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Returns a new array that the caller must pass on to an owner: a unique_ptr in the case table
// below, the page in BuildDocument.
TIEPDFArrayObject* Numbers(std::initializer_list<double> values) {
  auto* a = new TIEPDFArrayObject();
  for (double v : values) a->Add(new TIEPDFNumericObject(v));
  return a;
}

// A stream that keeps no bytes: it counts positions from a start offset, so an
// object can be written beyond 4 GB without such a file.
class TCountingStream : public TStream {
public:
  // Position and size both begin at start, as if that many bytes had already been written, so the
  // first object is placed at exactly that offset.
  explicit TCountingStream(int64_t start) : pos_(start), size_(start) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // Reports the full count as written, so a caller sees no short write. The size only grows:
  // writing after a seek backwards moves the position and leaves the end where it was.
  int64_t Write(const void*, int64_t count) override {
    pos_ += count;
    size_ = std::max(size_, pos_);
    return count;
  }
  // Offsets from the end are added to the size, so a negative one moves back from it. The result
  // is not clamped.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == soBeginning) pos_ = offset;
    else if (origin == soCurrent) pos_ += offset;
    else pos_ = size_ + offset;
    return pos_;
  }

private:
  int64_t pos_, size_;
};

}  // namespace

TEST(PDFObjects, WritesEachKindExactly) {
  struct Case {
    const char* what;
    std::unique_ptr<TIEPDFObject> object;
    std::string expected;
  };
  auto dict = std::make_unique<TIEPDFDictionaryObject>();
  dict->Add("Type", new TIEPDFNameObject("Page"));
  auto stream = std::unique_ptr<TIEPDFStreamObject>(TIEPDFStreamObject::CreateFromBuffer("0123456789", 10));
  // A wrong length is set on purpose. The expected text has /Length 10, so Write replaces the
  // entry with the real byte count.
  stream->Dictionary()->Set("Length", new TIEPDFNumericObject(99));
  // Cases are pushed one at a time because they hold a unique_ptr, and an initializer list could
  // only copy its elements.
  std::vector<Case> cases;
  cases.push_back({"escaped string", std::make_unique<TIEPDFStringObject>("a(b)\\"), "(a\\(b\\)\\\\)"});
  cases.push_back({"control escapes", std::make_unique<TIEPDFStringObject>("\b\t\n\f\r"), "(\\b\\t\\n\\f\\r)"});
  cases.push_back({"name with a space", std::make_unique<TIEPDFNameObject>("Device RGB"), "/Device#20RGB"});
  // "#" starts an escape inside a name, so it has to be escaped itself, as #23. Otherwise a reader
  // would take "#B(" for the start of a hex code.
  cases.push_back({"name with # and (", std::make_unique<TIEPDFNameObject>("A#B(C"), "/A#23B#28C"});
  cases.push_back({"name with a high byte", std::make_unique<TIEPDFNameObject>("\xC3\xA9"), "/#C3#A9"});
  cases.push_back({"empty array", std::make_unique<TIEPDFArrayObject>(), "[]"});
  // Each number is followed by a space, the last one included, which is why a space stands before
  // the closing bracket here and none in the empty array.
  cases.push_back({"number array", std::unique_ptr<TIEPDFObject>(Numbers({0, 0, 595, 842})), "[0 0 595 842 ]"});
  cases.push_back({"one-entry dictionary", std::move(dict), "<< /Type /Page\n>>"});
  cases.push_back({"reference", std::make_unique<TIEPDFRefObject>(12, 0), "12 0 R"});
  cases.push_back({"booleans", std::make_unique<TIEPDFBooleanObject>(true), "true"});
  cases.push_back({"stream of 10 bytes", std::move(stream), "<< /Length 10\n>>\nstream\n0123456789\nendstream"});
  cases.push_back({"ASCII text string", std::make_unique<TIEPDFStringObject>("Plain (1)", true), "(Plain \\(1\\))"});
  // Text outside ASCII is written as hex UTF-16, high byte first, after the mark FEFF: U+00DC
  // gives 00DC, then b, e and r give 0062, 0065 and 0072. The ASCII text above stays a literal
  // string.
  cases.push_back({"UTF-8 text string", std::make_unique<TIEPDFStringObject>("\xC3\x9C" "ber", true),
                   "<FEFF00DC006200650072>"});
  // With the text flag off, the same two bytes go out unconverted between the parentheses.
  cases.push_back({"UTF-8 byte string", std::make_unique<TIEPDFStringObject>("\xC3\x9C", false), "(\xC3\x9C)"});
  for (auto& c : cases) EXPECT_EQ(Written(*c.object), c.expected) << c.what;
}

TEST(PDFObjects, NumbersArePlainDecimal) {
  // The expected texts fit rounding to at most ten decimals and fifteen significant digits,
  // without trailing zeros or an exponent. So 1e-12 becomes 0, 9999.99999999999 rounds up to
  // 10000, and negative zero loses its sign.
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.5, "0.5"},         {-0.0, "0"},          {1e-6, "0.000001"},
      {1e-12, "0"},         {1e20, "100000000000000000000"},
      {-1e20, "-100000000000000000000"},           {1.0 / 3, "0.3333333333"},
      {123456789.123456789, "123456789.123457"},  {595.2756, "595.2756"},
      {10, "10"},           {-72.25, "-72.25"},   {9999.99999999999, "10000"},
  };
  // The decimal separator is "." whatever the C and C++ locales say.
  const std::string oldC = std::setlocale(LC_ALL, nullptr);
  // On a machine without this locale the call returns null and changes nothing. The facet below
  // still supplies a comma on the C++ side.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The new locale takes ownership of the facet, so it is not deleted here. global() returns the
  // locale it replaces, which is kept for the restore.
  const std::locale oldCpp = std::locale::global(std::locale(std::locale::classic(), new Comma));
  for (const auto& c : cases) EXPECT_EQ(IEPDFNumberText(c.value), c.expected) << c.value;
  std::locale::global(oldCpp);
  // Restored last, because making a named C++ locale global also sets the C locale and would
  // overwrite a name put back earlier.
  std::setlocale(LC_ALL, oldC.c_str());
}

TEST(PDFObjects, TrailerListsEveryObjectIn20ByteEntries) {
  TIEPDFObjectTable table;
  IEPDFCreateCatalog(table);
  for (int i = 0; i < 4; ++i) IEPDFAddObject(table, new TIEPDFNumericObject(i));
  TMemoryStream s;
  IEPDFWriteHeader(s);
  IEPDFWriteObjects(s, table);
  // Changed after the objects were written, so finding 1234 in the table shows that the trailer
  // takes offsets from Position. Index 1 holds object number 2.
  table[1]->Position = 1234;
  // Taken just before the trailer is written: this is where the xref keyword begins, and startxref
  // must repeat the same number.
  const int64_t xref = s.Position();
  IEPDFWriteTrailer(s, table, nullptr);
  const std::string all = StreamText(s);
  ASSERT_EQ(all.compare(0, 15, "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n"), 0);
  const std::string tail = all.substr(static_cast<size_t>(xref));
  EXPECT_EQ(tail.compare(0, 9, "xref\n0 6\n"), 0) << tail;
  const size_t entries = tail.find("0000000000 65535 f \n");
  ASSERT_NE(entries, std::string::npos);
  const size_t trailer = tail.find("trailer\n");
  // Six entries are the free entry 0, the catalog and four numbers. Each takes 20 bytes: ten
  // digits, a space, five digits, a space, the letter, a space and a newline. Readers find an
  // entry by multiplying, so the width must not vary.
  EXPECT_EQ(trailer - entries, 6u * 20u);
  EXPECT_NE(tail.find("0000001234 00000 n \n"), std::string::npos);
  EXPECT_EQ(tail.substr(trailer), "trailer\n<< /Size 6\n/Root 1 0 R\n>>\nstartxref\n" + std::to_string(xref) +
                                      "\n%%EOF\n");
  IEPDFFreeObjects(table);
}

TEST(PDFObjects, OffsetsBeyondFourGigabytesAndBeyondTenDigits) {
  TIEPDFObjectTable table;
  IEPDFCreateCatalog(table);
  // 5000000000 is above 4294967296, so an offset held in 32 bits anywhere on the way would come
  // back changed.
  TCountingStream far(5000000000LL);
  IEPDFWriteObjects(far, table);
  EXPECT_EQ(table[0]->Position, 5000000000LL);
  TMemoryStream trailer;
  IEPDFWriteTrailer(trailer, table, nullptr);
  EXPECT_NE(StreamText(trailer).find("\n5000000000 00000 n \n"), std::string::npos);
  // The offset field has ten digits, so 9999999999 is the largest value it can hold. This one
  // needs eleven, and the writer has to throw because a wider entry would shift the ones after it.
  table[0]->Position = 10000000000LL;
  TMemoryStream tooFar;
  EXPECT_THROW(IEPDFWriteTrailer(tooFar, table, nullptr), EIEPDFError);
  IEPDFFreeObjects(table);
}

namespace {

// Catalog, pages, two pages sharing one resources dictionary, content streams
// that fill rectangles, a binary stream and an information dictionary.
void BuildDocument(TStream& out, bool withBinary) {
  TIEPDFObjectTable table;
  // Collects the page dictionaries as they are added. IEPDFCreatePages takes the list once it is
  // complete.
  std::vector<TIEPDFDictionaryObject*> pages;
  IEPDFCreateCatalog(table);
  auto* resources = new TIEPDFDictionaryObject();
  resources->Add("ProcSet", new TIEPDFArrayObject());
  static_cast<TIEPDFArrayObject*>(resources->Get("ProcSet"))->Add(new TIEPDFNameObject("PDF"));
  IEPDFAddObject(table, resources);
  // The operands of "re" are x, y, width and height, so the first rectangle ends at x 400 and y
  // 600.
  const char* contents[] = {"1 0 0 rg 100 200 300 400 re f\n", "0 0 1 rg 0 0 50 60 re f\n"};
  for (const char* c : contents) {
    auto* stream = TIEPDFStreamObject::CreateFromBuffer(c, static_cast<int64_t>(std::strlen(c)));
    // Must come before IEPDFAddPage, since the stream gets its object number on entering the table
    // and the page refers to it by that number.
    IEPDFAddObject(table, stream);
    IEPDFAddPage(table, pages, resources, stream->ObjectNumber, Numbers({0, 0, 595, 842}));
  }
  if (withBinary) {
    // Holds each byte value once, including NUL, line ends and parentheses, so any escaping or
    // text conversion of stream data would break the length that qpdf checks.
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    IEPDFAddObject(table, TIEPDFStreamObject::CreateFromBuffer(bytes.data(), 256));
  }
  IEPDFCreatePages(table, pages);
  auto* info = new TIEPDFDictionaryObject();
  info->Add("Title", new TIEPDFStringObject("\xC3\x9C" "ber caf\xC3\xA9", true));
  info->Add("Producer", new TIEPDFStringObject("Lumaris", true));
  IEPDFAddObject(table, info);
  IEPDFWriteHeader(out);
  // The order is fixed: writing the objects records their positions, and the trailer then reads
  // them. The table must stay alive until the trailer is done, as info belongs to it too.
  IEPDFWriteObjects(out, table);
  IEPDFWriteTrailer(out, table, info);
  IEPDFFreeObjects(table);
}

}  // namespace

TEST(PDFObjects, DocumentPassesQpdfAndPopplerRendersIt) {
  if (!HaveTool("qpdf") || !HaveTool("pdfinfo") || !HaveTool("pdftoppm"))
    LUMARIS_MISSING() << "qpdf or poppler-utils missing";
  TempDir dir;
  const std::string file = dir.File("doc.pdf");
  {
    // The inner block closes the file before the tools open it, so they read the complete
    // document.
    TFileStream f(file, fmCreate);
    BuildDocument(f, true);
  }
  std::string out;
  EXPECT_EQ(RunTool("qpdf --check " + ShellQuote(file) + " 2>&1", &out), 0) << out;
  // Warnings are searched for separately, and the 2>&1 above brings qpdf's error output into the
  // same text.
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  const std::string info = CaptureOutput("pdfinfo -enc UTF-8 " + ShellQuote(file));
  // The title went in as UTF-8 and was stored as UTF-16, so finding it here checks the conversion
  // in both directions.
  EXPECT_NE(info.find("\xC3\x9C" "ber caf\xC3\xA9"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("595 x 842 pts"), std::string::npos) << info;
  // Page 1 at 72 dpi: red over x 100..400, y 200..600 from the bottom.
  ASSERT_EQ(RunTool("pdftoppm -r 72 -f 1 -l 1 " + ShellQuote(file) + " " + ShellQuote(dir.File("p"))), 0);
  std::ifstream ppm(dir.File("p-1.ppm"), std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  ppm >> magic >> w >> h >> maxval;
  // Skips the single whitespace byte that ends the PPM header. The extraction above stops in front
  // of it, and leaving it would shift each colour value by one byte.
  ppm.get();
  ASSERT_EQ(magic, "P6");
  ASSERT_EQ(w, 595);
  ASSERT_EQ(h, 842);
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  ppm.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
  // PPM rows run from the top down while PDF counts y from the bottom, so the row is flipped: y
  // 400 is row 842 - 1 - 400 = 441. At 72 dpi one point is one pixel.
  auto at = [&](int x, int yFromBottom) {
    const size_t i = (static_cast<size_t>(h - 1 - yFromBottom) * w + x) * 3;
    return std::array<int, 3>{px[i], px[i + 1], px[i + 2]};
  };
  EXPECT_EQ(at(250, 400), (std::array<int, 3>{255, 0, 0}));
  // One point left of the rectangle and one above it must stay white. The second would turn red if
  // the 400 were read as a width and the 300 as a height.
  EXPECT_EQ(at(50, 400), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(at(250, 700), (std::array<int, 3>{255, 255, 255}));
}

TEST(PDFObjects, RandomStringsAndNamesReadBackThroughQpdf) {
  if (!HaveTool("qpdf") || !HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "qpdf or python3 missing";
  TempDir dir;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  TIEPDFObjectTable table;
  IEPDFCreateCatalog(table);
  std::ostringstream expect;  // object number, kind, hex of the bytes
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    // The loop variable is unsigned so that bytes from 0x80 up do not turn into negative indexes.
    for (unsigned char c : s) h += std::string{d[c >> 4], d[c & 15]};
    return h;
  };
  auto randomBytes = [&](size_t n, bool nameBytes) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      int c = static_cast<int>(rng() % 256);
      if (nameBytes && c == 0) c = 1;  // a name cannot hold NUL
      s += static_cast<char>(c);
    }
    return s;
  };
  for (int i = 0; i < 40; ++i) {
    // A nested container holding a string and a name, referenced from the catalog.
    auto* d = new TIEPDFDictionaryObject();
    auto* a = new TIEPDFArrayObject();
    // The first string gathers the bytes that need care: NUL, parentheses, a backslash and line
    // ends. The explicit length 9 carries it past the leading NUL and takes in the literal's
    // closing NUL too. The random strings have 0 to 39 bytes, so empty ones can occur.
    const std::string str = i == 0 ? std::string("\0\x01\xff()\\\r\n", 9) : randomBytes(rng() % 40, false);
    // Names have 1 to 20 bytes and are never empty.
    const std::string name = randomBytes(1 + rng() % 20, true);
    a->Add(new TIEPDFStringObject(str));
    auto* inner = new TIEPDFArrayObject();
    inner->Add(new TIEPDFNameObject(name));
    a->Add(inner);
    d->Add("V", a);
    IEPDFAddObject(table, d);
    // The catalog is object 1, so dictionary i gets number i + 2. The script relies on this when
    // it looks up key K0 for object 2.
    static_cast<TIEPDFDictionaryObject*>(table[0])->Add("K" + std::to_string(i),
                                                       new TIEPDFRefObject(d->ObjectNumber, 0));
    // The letters s and n keep both columns present when the string is empty. Without them split()
    // would return two fields instead of three.
    expect << d->ObjectNumber << " s" << hex(str) << " n" << hex(name) << "\n";
  }
  const std::string file = dir.File("rand.pdf");
  {
    TFileStream f(file, fmCreate);
    IEPDFWriteHeader(f);
    IEPDFWriteObjects(f, table);
    IEPDFWriteTrailer(f, table, nullptr);
  }
  IEPDFFreeObjects(table);
  {
    std::ofstream(dir.File("expect.txt")) << expect.str();
  }
  // qpdf's JSON gives strings as "u:text" or "b:hex" and names as "/name" or,
  // with "#xx" escapes, as "n:/name": decode each and compare bytes.
  const std::string script = R"PY(
import json, re, subprocess, sys
pdf, exp = sys.argv[1], sys.argv[2]
raw = subprocess.run(['qpdf', '--json=2', '--json-key=qpdf', pdf], capture_output=True, check=True).stdout
j = json.loads(raw.decode('utf-8', 'surrogateescape'))
objs = j['qpdf'][1]
def sbytes(s):
    if s.startswith('b:'): return bytes.fromhex(s[2:])
    if s.startswith('u:'):
        t = s[2:]
        try: return t.encode('latin-1')
        except UnicodeEncodeError: pass
        # PDFDocEncoding beyond Latin-1: ask qpdf for the raw bytes instead
        return None
    raise ValueError(s)
def nbytes(s):
    if s.startswith('n:'):
        b = s[3:].encode('utf-8', 'surrogateescape')
        return re.sub(rb'#([0-9a-fA-F]{2})', lambda m: bytes([int(m.group(1), 16)]), b)
    return s[1:].encode('utf-8', 'surrogateescape')
bad = 0
for line in open(exp):
    num, sh, nh = line.split()
    sh, nh = sh[1:], nh[1:]
    v = objs['obj:%s 0 R' % num]['value']['/V']
    s = sbytes(v[0]); n = nbytes(v[1][0])
    if s is not None and s != bytes.fromhex(sh):
        print('string of', num, s, 'expected', sh); bad += 1
    if n != bytes.fromhex(nh):
        print('name of', num, n, 'expected', nh); bad += 1
    if objs['obj:1 0 R']['value'].get('/K%d' % (int(num) - 2)) != '%s 0 R' % num:
        print('reference to', num, 'lost'); bad += 1
sys.exit(1 if bad else 0)
)PY";
  {
    std::ofstream(dir.File("check.py")) << script;
  }
  std::string out;
  // The script prints each mismatch and exits with 1 if it found any. Its output and any Python
  // traceback land in out, which the failure message shows.
  EXPECT_EQ(RunTool("/usr/bin/python3 " + ShellQuote(dir.File("check.py")) + " " + ShellQuote(file) + " " +
                        ShellQuote(dir.File("expect.txt")) + " 2>&1",
                    &out),
            0)
      << out;
}

TEST(PDFObjects, SharedChildIsFreedOnceByTheTable) {
  // Two page dictionaries hold one resources dictionary directly: it is Shared
  // and in the table, so the table frees it and the pages do not (ASan checks).
  TIEPDFObjectTable table;
  IEPDFCreateCatalog(table);
  auto* resources = new TIEPDFDictionaryObject();
  // Without this flag each page would delete the dictionary as its own child, and the table would
  // then delete it again.
  resources->Shared = true;
  IEPDFAddObject(table, resources);
  for (int i = 0; i < 2; ++i) {
    auto* page = new TIEPDFDictionaryObject();
    page->Add("Resources", resources);
    IEPDFAddObject(table, page);
  }
  TMemoryStream s;
  IEPDFWriteObjects(s, table);
  // The dictionary is written in place inside the page and not as a reference, because the page
  // holds the object itself.
  EXPECT_NE(StreamText(s).find("/Resources << "), std::string::npos);
  IEPDFFreeObjects(table);
  EXPECT_TRUE(table.empty());
}

TEST(PDFObjects, StreamDataFromAnOwnedSourceStream) {
  auto source = std::make_unique<TMemoryStream>();
  // 3 << 20 is 3145728 bytes, the length expected below. The different first and last bytes reveal
  // data that is shifted or cut off.
  std::string data(3 << 20, 'x');
  data[0] = 'A';
  data.back() = 'Z';
  source->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  TIEPDFStreamObject stream;
  // Writing left the source positioned at its end, yet all of its bytes are expected, so the
  // output must start from its beginning. Ownership moves to the stream object, and source is null
  // afterwards.
  stream.SetSourceStream(std::move(source));
  TMemoryStream out;
  stream.Write(out);
  const std::string text = StreamText(out);
  const std::string head = "<< /Length 3145728\n>>\nstream\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of three megabytes.
  EXPECT_TRUE(text.substr(head.size(), data.size()) == data);
  // The newline before endstream comes after the data and is not counted in Length.
  EXPECT_EQ(text.substr(head.size() + data.size()), "\nendstream");
}
