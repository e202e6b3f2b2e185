// The layers stream and the layer record: what a saved stream holds (read by
// an independent Python reader), round trips through a fresh view, damaged
// streams that must leave the view as it was, layer undo, and ".lyr" files
// through the I/O component.
#include <gtest/gtest.h>

#include <QApplication>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/headless_view.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "io/iedetect.h"
#include "io/ielayersstream.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "processing/ielayerscompose.h"
#include "processing/vizidadproc.h"
#include "views/vizidadview.h"

namespace test_layersstream {

namespace {

// Builds views with known layers, saves them to memory or disk, and compares what comes back with
// the source. MakeLayers supplies the common content, Saved and Load turn a view into bytes and
// back, and the byte helpers patch saved streams at computed offsets. Refused input is checked
// against a snapshot taken beforehand, because a load must either succeed whole or change nothing.
// Raw saves double as that snapshot, since comparing two strings covers settings and pixels
// together. Tests that need Python or an image converter build or read their files through a shell
// command.
const char kUserData[] = {'\x01', '\x00', '\xfe', 'u', 'd'};

// Gives only the start of a command line; callers append "check" or "build" and their own quoted
// arguments.
std::string Tool() { return "/usr/bin/python3 " + ShellQuote(TestDataDir() + "/layers/lyrtool.py"); }

// Three layers: a photo, a half-transparent named layer with user data above
// it, and a small gray layer with the other flags set, at a negative position.
void MakeLayers(TVizidAdView& v) {
  // IEBitmap() is the current layer's bitmap, and LayersAdd makes the new layer current, so the
  // same call fills a different layer after each add.
  v.IEBitmap()->Assign(SyntheticPhoto(24, 16).get());
  v.LayersAdd();
  v.IEBitmap()->Assign(SyntheticPhoto(12, 8).get());
  TIEBitmap* a = v.IEBitmap()->GetAlphaChannel();
  // Alpha rises by 23 per column and ends at 11 * 23 = 253, so it still fits a byte. Tests read
  // column 11 back, and any row gives the same value.
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 12; ++x) a->SetPixelByte(x, y, static_cast<uint8_t>(x * 23));
  // The plane now holds partial values, so it must not count as fully opaque; the round trip test
  // compares this flag.
  a->Full = false;
  TIELayer* l1 = v.GetLayer(1);
  l1->PosX = 7;
  l1->PosY = 5;
  l1->Opacity = 200;
  l1->Name = "Ebene \xc3\xa9";
  // The data contains a zero byte, so its length is passed explicitly and must never be taken from
  // a terminator.
  l1->SetUserData(kUserData, sizeof kUserData);
  // The stated size, 14 x 9, differs on purpose from the 12 x 8 bitmap, so a reader that mixes up
  // the two is noticed.
  l1->Width = 14;
  l1->Height = 9;
  l1->ResampleFilter = rfBilinear;
  l1->UseResampleFilter = true;
  v.LayersAdd();
  v.IEBitmap()->Allocate(8, 6, ie8g);
  // The largest value is 30 * 7 + 5 = 215, so no pixel wraps around.
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 8; ++x) v.IEBitmap()->SetPixelByte(x, y, static_cast<uint8_t>(30 * x + y));
  TIELayer* l2 = v.GetLayer(2);
  l2->PosX = -3;
  l2->PosY = -2;
  l2->Locked = true;
  l2->Selectable = false;
  l2->DimOutside = true;
  l2->CropToImage = true;
  l2->Visible = false;
  l2->MagnifyEnabled = true;
  l2->MagnifyRate = 3.5;
  l2->MagnifyStyle = 1;
  l2->MagnifySource = 0;
  l2->Name = "gray";
  // Layer 2 was current after the last add. Later tests count on layer 1 being current, for undo
  // and for the check after a failed save.
  v.SetLayersCurrent(1);
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// result. The string is built from pointer and size, so zero bytes in the stream survive.
std::string Saved(TVizidAdView& v, int32_t encoding) {
  TMemoryStream ms;
  EXPECT_TRUE(v.LayersSaveToStream(ms, encoding));
  return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

// Writing leaves the position at the end, so it is set back to 0 before the load. Empty input
// skips the write and presents a stream of length 0.
bool Load(TVizidAdView& v, const std::string& bytes) {
  TMemoryStream ms;
  if (!bytes.empty()) ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  ms.SetPosition(0);
  return v.LayersLoadFromStream(ms);
}

// The loop variable is unsigned so that bytes from 0x80 up give indexes 0 to 15: 0xc3 becomes
// "c3", where a signed char would index below the table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Largest channel difference of two bitmaps of one size (-1 for other sizes).
int MaxDiff(TIEBitmap& a, TIEBitmap& b) {
  // Pixels are compared as RGB, so a gray bitmap can be held against a colour one. Alpha is not
  // looked at and needs its own check.
  if (a.Width() != b.Width() || a.Height() != b.Height()) return -1;
  int worst = 0;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) {
      const TRGB p = a.GetPixelAsRGB(x, y), q = b.GetPixelAsRGB(x, y);
      worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  return worst;
}

// Peak signal-to-noise ratio in decibels over the three colour channels. Both bitmaps must have
// the same size, as b is read at a's coordinates. A mean squared error of 1 gives about 48.1; the
// limit of 35 used below corresponds to an error of about 20.6.
double Psnr(TIEBitmap& a, TIEBitmap& b) {
  double se = 0;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x) {
      const TRGB p = a.GetPixelAsRGB(x, y), q = b.GetPixelAsRGB(x, y);
      se += (p.r - q.r) * (p.r - q.r) + (p.g - q.g) * (p.g - q.g) + (p.b - q.b) * (p.b - q.b);
    }
  const double mse = se / (3.0 * a.Width() * a.Height());
  // Identical bitmaps would divide by zero, so they get 99, which lies above the limit in use.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The Python reader's "key=value" fields per line ("version" line and "layerI" lines).
std::map<std::string, std::map<std::string, std::string>> ParseReport(const std::string& text) {
  // A line such as "layer1 x=7 y=5" fills out["layer1"]. A line whose first word already has an
  // equals sign goes under "header", and that word is stored as a field too. Values end at white
  // space, which is why names and user data are compared as hex.
  std::map<std::string, std::map<std::string, std::string>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, w;
    words >> first;
    const size_t eq = first.find('=');
    std::string key = eq == std::string::npos ? first : "header";
    if (eq != std::string::npos) out[key][first.substr(0, eq)] = first.substr(eq + 1);
    while (words >> w) {
      const size_t e = w.find('=');
      if (e != std::string::npos) out[key][w.substr(0, e)] = w.substr(e + 1);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// What is written, read by an independent reader

TEST(LayersStream, AnIndependentReaderFindsTheHeadersAndBlocks) {
  if (!HaveTool("/usr/bin/python3")) LUMARIS_MISSING() << "python3 is not installed";
  TVizidAdView v;
  MakeLayers(v);
  // Pairs the encoding asked for with the one the header must show. They differ for 1, which is
  // stored as 8.
  struct Case {
    int32_t encoding, stored;
  } cases[] = {{-2, -2}, {-1, -1}, {8, 8}, {1, 8}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    // A new directory for each encoding, so pictures left by an earlier case cannot stand in for
    // missing ones.
    TempDir dir;
    const std::string file = dir.File("x.lyr");
    WriteFileBytes(file, Saved(v, c.encoding));
    std::string report;
    ASSERT_EQ(RunTool(Tool() + " check " + ShellQuote(file) + " " + ShellQuote(dir.Path()), &report), 0) << report;
    // Looking up an absent key in the map yields an empty string, so a missing field shows up as a
    // failed comparison.
    auto r = ParseReport(report);
    EXPECT_EQ(r["header"]["version"], "6");
    EXPECT_EQ(r["header"]["encoding"], std::to_string(c.stored));
    EXPECT_EQ(r["header"]["count"], "3");
    EXPECT_EQ(r["layer1"]["x"], "7");
    EXPECT_EQ(r["layer1"]["y"], "5");
    EXPECT_EQ(r["layer1"]["opacity"], "200");
    EXPECT_EQ(r["layer1"]["width"], "14");
    // The stream holds names as Windows-1252: the reader decodes "é" from it.
    EXPECT_EQ(r["layer1"]["name"], Hex("Ebene \xc3\xa9"));
    EXPECT_EQ(r["layer1"]["userdata"], Hex(std::string(kUserData, sizeof kUserData)));
    EXPECT_EQ(r["layer2"]["x"], "-3");
    EXPECT_EQ(r["layer2"]["locked"], "1");
    EXPECT_EQ(r["layer2"]["selectable"], "0");
    EXPECT_EQ(r["layer2"]["dim"], "1");
    EXPECT_EQ(r["layer2"]["visible"], "0");
    // Positive encodings hold image files that the reader unpacks to PPM; for the negative ones
    // this test stops at the header fields.
    if (c.stored > 0) {
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto theirs = ReadPPM(dir.File("layer" + std::to_string(i) + ".ppm"));
        ASSERT_TRUE(theirs);
        TIEBitmap* ours = v.GetLayer(i)->Bitmap;
        if (c.stored == 8) {
          EXPECT_EQ(MaxDiff(*ours, *theirs), 0);
        } else {
          // A JPEG block holds no alpha: a layer with alpha is written over white.
          ASSERT_EQ(theirs->Width(), ours->Width());
          bool failed = false;
          // A null result with failed still false means there was nothing to flatten, and the
          // layer's own bitmap is compared instead.
          std::unique_ptr<TIEBitmap> flat = IEComposedOverWhite(*ours, failed);
          ASSERT_FALSE(failed);
          EXPECT_GT(Psnr(flat ? *flat : *ours, *theirs), 35.0);
        }
      }
      if (c.stored == 8) {
        // PNG keeps layer 1's alpha plane.
        auto alpha = ReadPPM(dir.File("layer1_a.ppm"));
        ASSERT_TRUE(alpha);
        // The alpha plane arrives as a picture of its own, so any colour channel carries the
        // value; column 11 must hold 253.
        EXPECT_EQ(alpha->GetPixelRGB(11, 3).r, 11 * 23);
        EXPECT_EQ(r["layer2"]["mode"], "L");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Round trips

TEST(LayersStream, SaveLoadSaveGivesTheSameBytesAndSettings) {
  TVizidAdView v;
  MakeLayers(v);
  // These three encodings are lossless, so pixels can be compared with no tolerance.
  for (const int32_t encoding : {-2, -1, 8}) {
    SCOPED_TRACE(encoding);
    const std::string first = Saved(v, encoding);
    TVizidAdView w;
    // Starts from an image of another size, so leftovers of the old content would show in the
    // pixel comparison.
    w.IEBitmap()->Allocate(3, 3, ie24RGB);
    ASSERT_TRUE(Load(w, first));
    ASSERT_EQ(w.LayersCount(), 3);
    // The last layer is asked for; it is not selectable, so the one below it is current.
    EXPECT_EQ(w.LayersCurrent(), 1);
    // The second save must repeat the first byte for byte for the negative encodings; for 8 the
    // comparison rests on the pixels and settings below.
    if (encoding < 0) {
      EXPECT_EQ(Saved(w, encoding), first);
    }
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      TIELayer* a = v.GetLayer(i);
      TIELayer* b = w.GetLayer(i);
      EXPECT_EQ(MaxDiff(*a->Bitmap, *b->Bitmap), 0);
      // A plane marked Full counts the same as no plane at all, since both mean an opaque layer.
      EXPECT_EQ(a->Bitmap->HasAlphaChannel() && !a->Bitmap->GetAlphaChannel()->Full,
                b->Bitmap->HasAlphaChannel() && !b->Bitmap->GetAlphaChannel()->Full);
      EXPECT_EQ(b->Name, a->Name);
      EXPECT_EQ(b->PosX, a->PosX);
      EXPECT_EQ(b->PosY, a->PosY);
      EXPECT_EQ(b->Opacity, a->Opacity);
      EXPECT_EQ(b->Width, a->Width);
      EXPECT_EQ(b->Locked, a->Locked);
      EXPECT_EQ(b->Selectable, a->Selectable);
      EXPECT_EQ(b->Visible, a->Visible);
      EXPECT_EQ(b->DimOutside, a->DimOutside);
      EXPECT_EQ(b->CropToImage, a->CropToImage);
      EXPECT_EQ(b->MagnifyRate, a->MagnifyRate);
      EXPECT_EQ(b->MagnifySource, a->MagnifySource);
      EXPECT_EQ(b->ResampleFilter, a->ResampleFilter);
      EXPECT_EQ(b->UseResampleFilter, a->UseResampleFilter);
      // Fatal on purpose: the memcmp below reads a's length from both buffers.
      ASSERT_EQ(b->UserDataLen(), a->UserDataLen());
      if (a->UserDataLen() > 0) {
        EXPECT_EQ(std::memcmp(a->UserData(), b->UserData(), a->UserDataLen()), 0);
      }
      // Loaded layers must belong to the view that loaded them, not to the one that saved them.
      EXPECT_EQ(b->Owner, &w);
    }
    // MaxDiff ignores alpha, so one alpha value is checked here directly.
    EXPECT_EQ(w.GetLayer(1)->Bitmap->GetAlphaChannel()->GetPixelByte(11, 3), 11 * 23);
    EXPECT_EQ(w.IEBitmap(), w.GetLayer(1)->Bitmap);
  }
}

TEST(LayersStream, OlderVersionsLoadWithoutTheFieldsTheyLack) {
  if (!HaveTool("/usr/bin/python3") || !HaveTool("/usr/bin/convert")) LUMARIS_MISSING() << "python3 or convert missing";
  TempDir dir;
  const std::string l0 = dir.File("l0.png"), l1 = dir.File("l1.png");
  ASSERT_EQ(RunTool("/usr/bin/convert -size 40x30 xc:'rgb(10,200,30)' " + ShellQuote(l0)), 0);
  ASSERT_EQ(RunTool("/usr/bin/convert -size 8x6 xc:'rgb(250,0,5)' " + ShellQuote(l1)), 0);
  for (const int version : {2, 5}) {
    SCOPED_TRACE(version);
    const std::string file = dir.File("v" + std::to_string(version) + ".lyr");
    // A layer argument is a path, optionally followed by ":x,y" and ":name", so the second layer
    // lands at 4,3 and is named "café". The first has neither.
    ASSERT_EQ(RunTool(Tool() + " build " + std::to_string(version) + " " + ShellQuote(file) + " " + ShellQuote(l0) +
                      " " + ShellQuote(l1 + ":4,3:caf\xc3\xa9")),
              0);
    TVizidAdView w;
    w.IEBitmap()->Allocate(2, 2, ie24RGB);
    // These values on layer 0 reveal which fields a load touches: what the file's version lacks
    // must keep them, what it has must replace them.
    w.GetLayer(0)->Name = "kept";
    w.GetLayer(0)->DimOutside = true;
    w.GetLayer(0)->MagnifySource = 0;
    ASSERT_TRUE(w.LayersLoadFromFile(file));
    ASSERT_EQ(w.LayersCount(), 2);
    EXPECT_EQ(w.GetLayer(0)->Bitmap->Width(), 40);
    EXPECT_EQ(w.GetLayer(1)->PosX, 4);
    EXPECT_EQ(w.GetLayer(1)->PosY, 3);
    const TRGB p = w.GetLayer(1)->Bitmap->GetPixelAsRGB(2, 2);
    EXPECT_EQ(p.r, 250);
    // Missing from both: DimOutside; from version 2 also names and the magnifier source.
    EXPECT_TRUE(w.GetLayer(0)->DimOutside);
    // Version 5 does store a name, and the first layer's is empty, so "kept" is overwritten;
    // version 2 leaves it alone.
    EXPECT_EQ(w.GetLayer(0)->Name, version == 2 ? "kept" : "");
    EXPECT_EQ(w.GetLayer(0)->MagnifySource, version == 2 ? 0 : 1);
    EXPECT_EQ(w.GetLayer(1)->Name, version == 2 ? "" : "caf\xc3\xa9");
  }
}

// ---------------------------------------------------------------------------
// Damaged streams

namespace {
// Writes little-endian over four existing bytes without changing the length, so later offsets stay
// valid. The value 30 becomes 1e 00 00 00.
void PutI32(std::string& s, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
}
int32_t GetI32(const std::string& s, size_t at) {
  uint32_t u = 0;
  // Going through uint8_t stops sign extension, which would set the upper bits for any byte from
  // 0x80 up. The bytes fb ff ff ff read as -5.
  for (int i = 0; i < 4; ++i) u |= uint32_t(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return static_cast<int32_t>(u);
}
// Offsets inside a version-6 layer header that starts at h.
constexpr size_t kNameLen = 38;
// Finds the block position field of the header at h by stepping over the name length k, k name
// bytes, the user data length u, u bytes and 3 more. With both lengths 0 it lies at h + 49, so at
// 74 for a header at 25. Use it on undamaged streams, since it trusts k and u.
size_t PositionField(const std::string& s, size_t h) {
  const int32_t k = GetI32(s, h + kNameLen);
  const int32_t u = GetI32(s, h + kNameLen + 4 + k);
  return h + kNameLen + 4 + k + 4 + u + 3;
}
}  // namespace

TEST(LayersStream, DamagedStreamsLeaveTheViewAsItWas) {
  TVizidAdView src;
  MakeLayers(src);
  const std::string raw = Saved(src, -2), zip = Saved(src, -1);
  // The first layer header starts at 25, right after the version at 13, the encoding at 17 and the
  // count at 21, four bytes each.
  const size_t pos0 = PositionField(raw, 25);
  const int32_t block0 = GetI32(raw, pos0);
  // The position field is 8 bytes long and ends its header, so the next header follows directly.
  const size_t h1 = pos0 + 8;
  // Walks from header to header up to the third layer's position field. GetI32 takes the low half
  // of the position, which is enough for streams this small.
  const int32_t lastBlock = GetI32(zip, PositionField(zip, PositionField(zip, PositionField(zip, 25) + 8) + 8));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Takes the stream by value, so an edit damages its own copy and the cases stay independent of
  // each other.
  auto with = [&](const char* what, std::string s, const std::function<void(std::string&)>& edit) {
    edit(s);
    cases.push_back({what, std::move(s)});
  };
  with("wrong signature", raw, [](std::string& s) { s[3] = 'X'; });
  with("version 7", raw, [](std::string& s) { PutI32(s, 13, 7); });
  with("version 0", raw, [](std::string& s) { PutI32(s, 13, 0); });
  with("n = 2^31 - 1", raw, [](std::string& s) { PutI32(s, 21, 0x7fffffff); });
  with("n = 0", raw, [](std::string& s) { PutI32(s, 21, 0); });
  with("k = -1", raw, [](std::string& s) { PutI32(s, 25 + kNameLen, -1); });
  with("k past the end", raw, [&](std::string& s) { PutI32(s, h1 + kNameLen, static_cast<int32_t>(s.size())); });
  // The user data length follows the name, so its offset depends on the name length read from the
  // undamaged header.
  with("u past the end", raw, [&](std::string& s) {
    PutI32(s, h1 + kNameLen + 4 + GetI32(s, h1 + kNameLen), static_cast<int32_t>(s.size()));
  });
  // A block begins with its 4-byte length s, and the data follows at block0 + 4.
  with("s past the end", raw, [&](std::string& s) { PutI32(s, static_cast<size_t>(block0), 0x7ffffff0); });
  with("s negative", raw, [&](std::string& s) { PutI32(s, static_cast<size_t>(block0), -5); });
  // Offset 30 lies within the first layer header, which starts at 25, so no block can begin there.
  with("position inside the headers", raw, [&](std::string& s) { PutI32(s, pos0, 30); });
  // Sets the upper half of the 64-bit position to 1, which moves the block 4 GiB further on.
  with("position past the end", raw, [&](std::string& s) { PutI32(s, pos0 + 4, 1); });
  with("encoding 26", raw, [](std::string& s) { PutI32(s, 17, 26); });
  with("encoding 0", raw, [](std::string& s) { PutI32(s, 17, 0); });
  with("raw block with a bad signature", raw, [&](std::string& s) { s[static_cast<size_t>(block0) + 4] = 'X'; });
  // The stream keeps its full length and just the stated block size is halved, so the damage
  // appears when the zlib data ends too early.
  with("cut zlib block", zip, [&](std::string& s) {
    PutI32(s, static_cast<size_t>(lastBlock), GetI32(s, static_cast<size_t>(lastBlock)) / 2);
  });
  with("empty", "", [](std::string&) {});

  TVizidAdView v;
  v.IEBitmap()->Assign(SyntheticPhoto(9, 7).get());
  v.LayersAdd();
  v.IEBitmap()->Allocate(3, 2, ie8g);
  v.GetLayer(1)->Name = "before";
  const std::string before = Saved(v, -2);
  // Kept as a pointer because a refused load must leave the same bitmap object in place, not an
  // equal copy.
  TIEBitmap* image = v.IEBitmap();
  auto expectUnchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(v.LayersCount(), 2);
    EXPECT_EQ(v.LayersCurrent(), 1);
    EXPECT_EQ(v.IEBitmap(), image);
    EXPECT_EQ(Saved(v, -2), before);
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Load(v, c.bytes)) << c.what;
    expectUnchanged(c.what);
  }
  // Every prefix of three whole streams.
  for (const int32_t encoding : {-2, -1, 8}) {
    const std::string whole = Saved(src, encoding);
    // Stops one byte short of the whole stream, which is valid and would load.
    for (size_t n = 0; n < whole.size(); ++n) {
      if (Load(v, whole.substr(0, n))) {
        ADD_FAILURE() << "prefix of " << n << " of " << whole.size() << " bytes, encoding " << encoding << " loaded";
        // Once a prefix has loaded, the view's content is replaced, so further prefixes would say
        // nothing about the starting state.
        break;
      }
    }
    expectUnchanged("prefixes");
  }
}

TEST(LayersStream, AnEncodingWithoutWriterFailsAndKeepsTheCurrentLayer) {
  TVizidAdView v;
  MakeLayers(v);
  const bool selectableOnly = v.SelectableLayersOnly;
  for (const int32_t encoding : {0, 26, 17, 9999}) {
    TMemoryStream ms;
    EXPECT_FALSE(v.LayersSaveToStream(ms, encoding)) << encoding;
    // The refusal has to come before the header is written, so the caller's stream stays empty.
    EXPECT_EQ(ms.Size(), 0);
  }
  // A failed save must also put back the selection state; layer 1 was current and the setting is
  // compared with its value from before.
  EXPECT_EQ(v.LayersCurrent(), 1);
  EXPECT_EQ(v.SelectableLayersOnly, selectableOnly);
}

// ---------------------------------------------------------------------------
// The layer record

TEST(LayerRecord, ABadRecordChangesNothingAndAGoodOneKeepsOwnedUserData) {
  TIELayer source(nullptr, false, nullptr);
  source.Bitmap->Assign(SyntheticPhoto(5, 4).get());
  source.PosX = 11;
  source.Name = "n\xc3\xa9";
  source.SetRotation(30);
  source.RotationCenterX = 0.25;
  source.SetUserData(kUserData, 3);
  TMemoryStream ms;
  source.SaveToStream(ms, true);
  const std::string record(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));

  TIELayer target(nullptr, false, nullptr);
  const char mine[] = "mine";
  // Four bytes without the terminator. They differ from the source's user data, so it is clear at
  // the end whose bytes the layer holds.
  target.SetUserData(mine, 4);
  target.Bitmap->Allocate(2, 2, ie8g);
  auto loadFrom = [&](const std::string& bytes) {
    TMemoryStream in;
    in.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Bytes after the record show whether a good load stops exactly at its end. They are too few
    // to satisfy the case that claims 100 bytes more than there are.
    in.WriteBuffer("tail", 4);
    in.SetPosition(0);
    const bool ok = target.LoadFromStream(in);
    return std::make_pair(ok, in.Position());
  };
  struct Bad {
    const char* what;
    int32_t length;
  } bads[] = {{"length 0", 0}, {"past the end", static_cast<int32_t>(record.size()) + 100}, {"below the head", 100}};
  for (const Bad& b : bads) {
    std::string bytes = record;
    PutI32(bytes, 0, b.length);
    EXPECT_FALSE(loadFrom(bytes).first) << b.what;
    EXPECT_EQ(target.PosX, 0) << b.what;
    EXPECT_EQ(target.Bitmap->Width(), 2) << b.what;
  }
  // Both the stated length and the data lose ten bytes, so the load has to notice that the content
  // is incomplete and still keep the 2 x 2 bitmap.
  std::string cutBitmap = record;
  PutI32(cutBitmap, 0, static_cast<int32_t>(record.size()) - 10);
  EXPECT_FALSE(loadFrom(cutBitmap.substr(0, record.size() - 10)).first);
  EXPECT_EQ(target.Bitmap->Width(), 2);

  // The same target is used after all the refused records, so this also shows that they left it
  // able to load.
  const auto [ok, position] = loadFrom(record);
  ASSERT_TRUE(ok);
  EXPECT_EQ(position, static_cast<int64_t>(record.size()));
  EXPECT_EQ(target.PosX, 11);
  EXPECT_EQ(target.Name, source.Name);
  EXPECT_EQ(target.Rotation(), 30);
  EXPECT_EQ(target.RotationCenterX, 0.25);
  // The record carries the layer's identity, so the loaded layer takes over the source's GUID.
  EXPECT_EQ(target.GUIDBytes(), source.GUIDBytes());
  EXPECT_EQ(MaxDiff(*target.Bitmap, *source.Bitmap), 0);
  // The record's user-data field means nothing here: the layer keeps its own bytes.
  ASSERT_EQ(target.UserDataLen(), 4);
  EXPECT_EQ(std::memcmp(target.UserData(), mine, 4), 0);
  // Field 86 is written as zeros.
  EXPECT_EQ(GetI32(record, 86), 0);
}

TEST(LayerRecord, LayerUndoPutsAMovedAndARotatedLayerBack) {
  TVizidAdView v;
  MakeLayers(v);
  TVizidAdProc* proc = v.GetProc();
  proc->SetUndoLimit(4);
  // The pointer is used again after Undo, so undo has to restore the settings within this layer
  // object.
  TIELayer* l = v.GetLayer(1);
  proc->SaveUndo(ieuLayer);
  ASSERT_TRUE(proc->CanUndo());
  l->PosX += 13;
  l->PosY -= 7;
  l->SetRotation(45);
  proc->Undo();
  EXPECT_EQ(l->PosX, 7);
  EXPECT_EQ(l->PosY, 5);
  EXPECT_EQ(l->Rotation(), 0);

  // With the current layer's pixels.
  proc->SaveUndo(ieuFullLayer);
  // Taken after SaveUndo but before the changes, so it describes exactly the state that undo must
  // bring back.
  const std::string pixels = Saved(v, -2);
  v.IEBitmap()->Fill(0);
  l->Opacity = 3;
  proc->Undo();
  EXPECT_EQ(l->Opacity, 200);
  EXPECT_EQ(Saved(v, -2), pixels);
}

// ---------------------------------------------------------------------------
// ".lyr" files through the I/O component

TEST(LayersFile, LoadsByContentIntoAViewOrFlattened) {
  TempDir dir;
  TVizidAdView src;
  MakeLayers(src);
  // Layer 2 is hidden by MakeLayers; showing it makes all three layers count in the composed
  // picture.
  src.GetLayer(2)->Visible = true;
  // The name gives no hint of the format, so the automatic load has to recognise it from the
  // bytes.
  const std::string file = dir.File("layers.bin");
  WriteFileBytes(file, Saved(src, -1));
  TIEBitmap expected;
  // The flattened load is expected to match a drawing over white, so the reference must use the
  // same background.
  src.SetBackground(clWhite);
  src.LayersDrawTo(&expected);
  ASSERT_FALSE(expected.IsEmpty());

  {
    TVizidAdIO io;
    io.LoadFromFileAuto(file);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, ioLYR);
    EXPECT_EQ(MaxDiff(*io.IEBitmap(), expected), 0);
  }
  {
    TVizidAdView w;
    // This component belongs to a view, so the load yields separate layers where the one above
    // gave a flat picture.
    TVizidAdIO* io = w.GetIO();
    WriteFileBytes(dir.File("x.lyr"), ReadFileBytes(file));
    io->LoadFromFile(dir.File("x.lyr"));
    ASSERT_FALSE(io->Aborting());
    EXPECT_EQ(io->Params().FileType, ioLYR);
    ASSERT_EQ(w.LayersCount(), 3);
    // This is the bottom layer's own width.
    EXPECT_EQ(io->Params().Width, 24);
    EXPECT_EQ(w.GetLayer(1)->Name, "Ebene \xc3\xa9");
  }
  {
    // A damaged file: the component's image stays.
    std::string bytes = ReadFileBytes(file);
    bytes.resize(bytes.size() - 3);
    WriteFileBytes(file + ".cut", bytes);
    TVizidAdIO io;
    io.IEBitmap()->Allocate(3, 3, ie8g);
    // The format is named outright, so the refusal must come from reading the layers and not from
    // detecting the type.
    io.LoadFromFileFormat(file + ".cut", ioLYR);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
  }
}

TEST(LayersFile, ABackgroundLoadWithoutAViewMakesNoWidget) {
  TempDir dir;
  TVizidAdView src;
  MakeLayers(src);
  const std::string file = dir.File("x.lyr");
  WriteFileBytes(file, Saved(src, 8));
  TIEBitmap expected;
  src.SetBackground(clWhite);
  src.LayersDrawTo(&expected);
  // Counted while src already exists, so its widgets are in both counts and a difference can come
  // only from the load.
  const int widgets = static_cast<int>(QApplication::allWidgets().size());
  // Declared before io, so it outlives the component that writes into it.
  TIEBitmap target;
  target.Allocate(2, 2, ie24RGB);
  auto io = TVizidAdIO::CreateFromIEBitmap(&target);
  io->SetAsyncMode(true);
  io->LoadFromFile(file);
  // The load runs in the background; target and the parameters may be read only after this wait.
  io->WaitThreads(false);
  EXPECT_FALSE(io->Aborting());
  EXPECT_EQ(io->Params().FileType, ioLYR);
  EXPECT_EQ(MaxDiff(target, expected), 0);
  EXPECT_EQ(static_cast<int>(QApplication::allWidgets().size()), widgets);
}

// A layers file composes to a result its layers' pixels account for: a few
// bytes placing two small layers far apart are refused before anything of
// that size is allocated, the image kept; layers spread within reach compose.
TEST(LayersFile, LayersFarApartAreRefusedAndNearOnesCompose) {
  TempDir dir;
  TIEBitmap small(2, 2, ie24RGB), base(200, 200, ie24RGB);
  small.Fill(0x0000FF);
  base.Fill(0x00FF00);
  ASSERT_TRUE(WritePPM(small, dir.File("small.ppm")));
  ASSERT_TRUE(WritePPM(base, dir.File("base.ppm")));
  // The width is the span of both layers: -20000 to 20000 + 2 gives 40002. The strip is 40002 x 7
  // = 280,014 pixels from 8 and passes despite its ratio. The last row needs 1,988,100 pixels,
  // below 64 * 40,004 = 2,560,256.
  const struct {
    const char* first;
    const char* second;
    int width;  // 0: refused
  } rows[] = {
      {"small.ppm:0,0", "small.ppm:29998,29998", 0},
      {"small.ppm:-20000,-20000", "small.ppm:20000,20000", 0},
      // A long thin strip stays under the guard's floor.
      {"small.ppm:-20000,0", "small.ppm:20000,5", 40002},
      {"small.ppm:0,0", "small.ppm:500,300", 502},
      // 1410 x 1410 from 40,004 pixels of layers: within 64 to one.
      {"base.ppm:0,0", "small.ppm:1408,1408", 1410},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.first) + " " + row.second);
    const std::string file = dir.File("two.lyr");
    // The position suffix is part of the string given to dir.File, so it stays attached to the
    // path for the tool to split off.
    ASSERT_EQ(RunTool(Tool() + " build 6 " + ShellQuote(file) + " " + ShellQuote(dir.File(row.first)) + " " +
                      ShellQuote(dir.File(row.second))),
              0);
    TVizidAdIO io;
    io.IEBitmap()->Allocate(3, 3, ie8g);
    io.LoadFromFileAuto(file);
    if (row.width == 0) {
      EXPECT_TRUE(io.Aborting());
      EXPECT_EQ(io.IEBitmap()->Width(), 3);
    } else {
      ASSERT_FALSE(io.Aborting());
      EXPECT_EQ(io.IEBitmap()->Width(), row.width);
    }
  }
}

// A layer stretched and turned is bounded alike: its turned bitmap would be
// as large as its stated size.
TEST(LayersFile, AStretchedRotatedLayerIsRefusedBeyondReach) {
  TVizidAdView v;
  v.IEBitmap()->Allocate(10, 10, ie24RGB);
  v.LayersAdd();
  TIELayer* l = v.GetLayer(1);
  l->Bitmap->Allocate(2, 2, ie24RGB);
  // Four real pixels claim 900 million, so the limit must go by the stated size and not by the
  // bitmap's.
  l->Width = 30000;
  l->Height = 30000;
  l->SetRotation(30);
  std::vector<TIELayer*> list{v.GetLayer(0), l};
  TIEBitmap out;
  out.Allocate(4, 4, ie24RGB);
  EXPECT_FALSE(IEComposeLayers(list, out, TIELayersComposeOptions()));
  // The output bitmap must come through a refusal untouched.
  EXPECT_EQ(out.Width(), 4);
  l->Width = 40;
  l->Height = 40;
  ASSERT_TRUE(IEComposeLayers(list, out, TIELayersComposeOptions()));
  // A 40 x 40 square turned by 30 degrees spans 40 * (cos 30 + sin 30), about 54.6, so the result
  // must be wider than the layer's stated size.
  EXPECT_GT(out.Width(), 40);
}

}  // namespace test_layersstream
