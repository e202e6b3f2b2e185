// Metafile recognition and import through the I/O component: the recognisers,
// the rendered size rules and the pictures against the platform's own
// renderings of the same files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "io/ieiounit.h"
#include "io/vizidadio.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

void Put16(std::string& s, int v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, int64_t v) {
  Put16(s, static_cast<int>(v & 0xFFFF));
  Put16(s, static_cast<int>((v >> 16) & 0xFFFF));
}

TMemoryStream StreamOf(const std::string& bytes) {
  TMemoryStream ms;
  if (!bytes.empty()) ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  ms.SetPosition(0);
  return ms;
}

// A plain metafile: header, the given records, the end record.
std::string PlainWMF(const std::string& records, int objects = 0) {
  std::string s;
  Put16(s, 1);
  Put16(s, 9);
  Put16(s, 0x300);
  Put32(s, static_cast<int64_t>(9 + records.size() / 2 + 3));
  Put16(s, objects);
  Put32(s, 0);
  Put16(s, 0);
  s += records;
  Put32(s, 3);
  Put16(s, 0);
  return s;
}

// A WMF record: size in words, function, parameter words.
std::string WRec(int fn, std::initializer_list<int> words) {
  std::string s;
  Put32(s, static_cast<int64_t>(3 + words.size()));
  Put16(s, fn);
  for (int w : words) Put16(s, w);
  return s;
}

// Per-channel closeness of our rendering to a reference: the share of pixels
// within tolerance on all three channels.
double ShareClose(TIEBitmap& a, TIEBitmap& b, int tolerance) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 0;
  int64_t close = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* pa = a.GetScanline(y);
    const uint8_t* pb = b.GetScanline(y);
    for (int x = 0; x < a.Width(); ++x) {
      bool ok = true;
      for (int c = 0; c < 3; ++c) ok = ok && std::abs(pa[3 * x + c] - pb[3 * x + c]) <= tolerance;
      close += ok;
    }
  }
  return double(close) / (int64_t{a.Width()} * a.Height());
}

}  // namespace

TEST(MetafileDetect, RecognisesByContent) {
  LUMARIS_TESTIMAGE(wmf, "pillow/drawing.wmf");
  LUMARIS_TESTIMAGE(emf, "pillow/drawing.emf");
  LUMARIS_TESTIMAGE(png, "pillow/drawing_wmf_ref.png");
  const std::string wmfBytes = ReadFileBytes(wmf), emfBytes = ReadFileBytes(emf);
  struct Case {
    const char* name;
    std::string bytes;
    bool isWMF, isEMF;
  } cases[] = {
      {"placeable WMF", wmfBytes, true, false},
      {"EMF", emfBytes, false, true},
      {"plain WMF", PlainWMF(WRec(0x020C, {100, 200})), true, false},
      {"90-byte EMF prefix", emfBytes.substr(0, 90), false, false},
      {"PNG", ReadFileBytes(png), false, false},
      {"empty", std::string(), false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream ms = StreamOf("xyz" + c.bytes);
    ms.SetPosition(3);
    EXPECT_EQ(IsWMFStream(ms), c.isWMF);
    EXPECT_EQ(ms.Position(), 3);
    EXPECT_EQ(IsEMFStream(ms), c.isEMF);
    EXPECT_EQ(ms.Position(), 3);
  }
}

TEST(MetafileImport, MatchesThePlatformsRenderings) {
  LUMARIS_TESTIMAGE(wmf, "pillow/drawing.wmf");
  LUMARIS_TESTIMAGE(emf, "pillow/drawing.emf");
  LUMARIS_TESTIMAGE(wmfRef, "pillow/drawing_wmf_ref_144.png");
  LUMARIS_TESTIMAGE(emfRef, "pillow/drawing_emf_ref_72_144.png");
  struct Case {
    std::string file, ref;
    int w, h;
    TIEFileFormatId type;
  } cases[] = {{wmf, wmfRef, 164, 164, ioWMF}, {emf, emfRef, 82, 164, ioEMF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TVizidAdIO ref;
    ref.LoadFromFilePNG(c.ref);
    ASSERT_FALSE(ref.Aborting());
    TVizidAdIO io;
    io.SetBackground(0xFFFFFF);
    io.ImportMetafile(c.file, c.w, c.h, false);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, c.type);
    EXPECT_EQ(io.Params().FileName, c.file);
    TIEBitmap* ours = io.IEBitmap();
    ASSERT_EQ(ours->PixelFormat(), ie24RGB);
    ASSERT_TRUE(ref.IEBitmap()->SetPixelFormat(ie24RGB));
    if (getenv("MF_DUMP")) io.SaveToFilePNG(c.file.substr(c.file.rfind('/')).insert(0, "/tmp") + ".png");
    EXPECT_GE(ShareClose(*ours, *ref.IEBitmap(), 32), 0.98);
  }
}
