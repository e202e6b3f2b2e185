// TIFF structure handler: real files written back and compared with libtiff's
// tiffcmp and ImageMagick, old-style JPEG pages, an EXIF directory moved
// between files and checked with exiv2, cycles and malformed structures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <regex>
#include <tuple>
#include <string>
#include <vector>

#include "core/iestreams.h"
#include "core/ietiffhandler.h"
#include "platform/base/fileutil.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_tiffhandler {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  return ReadFileData(path);
}



// A private temporary file, removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& suffix = ".tif") {
    std::string base;
    const int fd = CreatePrivateTempFile("", "tiffhandler", &base);
    if (fd >= 0) ::close(fd);
    ::unlink(base.c_str());
    path = base + suffix;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

std::string Pixels(const std::string& file) {
  std::string out;
  if (RunTool("/usr/bin/convert '" + file + "' -depth 8 rgb:- 2>/dev/null", &out) != 0) return "";
  return out;
}

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A little-endian TIFF built entry by entry: the directories first, data after.
struct Entry {
  uint16_t tag, type;
  uint32_t count, value;
};
Bytes MakeTiff(const std::vector<std::vector<Entry>>& ifds, const Bytes& tail, std::vector<uint32_t> links = {}) {
  Bytes b(8, 0);
  b[0] = b[1] = 'I';
  Put16(b, 2, 42);
  Put32(b, 4, 8);
  size_t at = 8;
  for (size_t k = 0; k < ifds.size(); ++k) {
    b.resize(at + 2 + 12 * ifds[k].size() + 4, 0);
    Put16(b, at, uint32_t(ifds[k].size()));
    for (size_t i = 0; i < ifds[k].size(); ++i) {
      const Entry& e = ifds[k][i];
      Put16(b, at + 2 + 12 * i, e.tag);
      Put16(b, at + 4 + 12 * i, e.type);
      Put32(b, at + 6 + 12 * i, e.count);
      Put32(b, at + 10 + 12 * i, e.value);
    }
    const size_t next = b.size();
    Put32(b, at + 2 + 12 * ifds[k].size(), k < links.size() ? links[k] : (k + 1 < ifds.size() ? uint32_t(next) : 0));
    at = next;
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

void Load(TIETIFFHandler& h, const Bytes& b, int64_t prefix = 0) {
  TMemoryStream s;
  Bytes all(size_t(prefix), 0x55);
  all.insert(all.end(), b.begin(), b.end());
  s.WriteBuffer(all.data(), int64_t(all.size()));
  s.SetPosition(prefix);
  h.LoadFromStream(s);
}

Bytes Save(TIETIFFHandler& h, int page = -1) {
  TMemoryStream s;
  h.SaveToStream(s, page);
  return Bytes(s.Memory(), s.Memory() + s.Size());
}

TEST(TIFFHandler, RealFilesWrittenBackShowNoDifferenceInTiffcmp) {
  if (!HaveTool("tiffcmp")) LUMARIS_MISSING() << "tiffcmp missing";
  for (const char* name : {"multipage.tiff", "hopper_lzw.tif", "hopper.tif"}) {
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    TIETIFFHandler h(path);
    ASSERT_GT(h.PageCount(), 0) << name;
    TempFile out;
    h.SaveToFile(out.path, -1);
    std::string diff;
    EXPECT_EQ(RunTool("tiffcmp '" + path + "' '" + out.path + "' 2>&1", &diff), 0) << name << "\n" << diff;
    // tiffcmp names each further directory it compares; anything else is a difference.
    EXPECT_EQ(std::regex_replace(diff, std::regex("Directory [0-9]+:\n"), ""), "") << name;
    // Saving what was saved gives the same bytes.
    TIETIFFHandler again(out.path);
    EXPECT_EQ(Save(again), ReadFile(out.path)) << name;
  }
  LUMARIS_TESTIMAGE(multi, "pillow/multipage.tiff");
  EXPECT_EQ(TIETIFFHandler(multi).PageCount(), 3);
}

TEST(TIFFHandler, TiledAndOldStyleJpegFilesDecodeToTheOriginalPixels) {
  if (!HaveTool("tiffinfo")) LUMARIS_MISSING() << "libtiff tools missing";
  for (const char* name : {"tiff_tiled_raw.tif", "old-style-jpeg-compression.tif"}) {
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    TIETIFFHandler h(path);
    ASSERT_EQ(h.PageCount(), 1) << name;
    TempFile out;
    h.SaveToFile(out.path);
    const std::string want = Pixels(path);
    ASSERT_FALSE(want.empty()) << name;
    EXPECT_TRUE(Pixels(out.path) == want) << name;
  }
}

TEST(TIFFHandler, LoneJpegInterchangeOffsetFollowsTheFirstStrip) {
  LUMARIS_TESTIMAGE(path, "pillow/old-style-jpeg-compression.tif");
  TIETIFFHandler h(path);
  ASSERT_EQ(h.PageCount(), 1);
  // 513 without 514: the strips stay, 513 is an ordinary value equal to strip 0.
  EXPECT_GE(h.FindTag(0, 273), 0);
  EXPECT_EQ(h.GetIntegerValue(h.Pages[0], 513, 0), 768);
  EXPECT_EQ(h.GetIntegerValue(h.Pages[0], 273, 0), 768);
  TMemoryStream s;
  s.WriteBuffer("0123456789", 10);  // written behind other bytes: offsets count from the header
  h.SaveToStream(s);
  s.SetPosition(10);
  TIETIFFHandler back(s);
  ASSERT_EQ(back.PageCount(), 1);
  const int64_t strip = back.GetIntegerValue(back.Pages[0], 273, 0);
  EXPECT_NE(strip, 768);
  EXPECT_EQ(back.GetIntegerValue(back.Pages[0], 513, 0), strip);
  EXPECT_EQ(back.Pages[0][back.FindTag(0, 273)].Blocks, h.Pages[0][h.FindTag(0, 273)].Blocks);

  // Any other lone 513 is dropped.
  h.Pages[0][h.FindTag(0, 513)].Value[0] = 1;
  TIETIFFHandler dropped;
  Load(dropped, Save(h));
  EXPECT_EQ(dropped.FindTag(0, 513), -1);
}

// An old-style JPEG page with strips, JPEG tables and an interchange stream
// whose start of scan lies 6 bytes in.
Bytes OldStyleJpegPage() {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x01, 0xFF, 0xDA, 0x11, 0x22, 0xFF, 0xD9};
  Bytes tail = jpeg;            // at 8 + 2 + 12*9 + 4 = 122
  const uint32_t jif = 122;
  tail.insert(tail.end(), {1, 2, 3, 4});  // strip at 134, table data at 138
  return MakeTiff({{{256, 3, 1, 4},
                    {257, 3, 1, 4},
                    {259, 3, 1, 6},
                    {273, 4, 1, 134},
                    {279, 4, 1, 4},
                    {513, 4, 1, jif},
                    {514, 4, 1, uint32_t(jpeg.size())},
                    {519, 4, 1, 138},
                    {521, 4, 1, 138}}},
                  tail);
}

TEST(TIFFHandler, OldStyleJpegPageGetsStripOffsetsAtItsStartOfScan) {
  TIETIFFHandler h;
  Load(h, OldStyleJpegPage());
  ASSERT_EQ(h.PageCount(), 1);
  EXPECT_EQ(h.FindTag(0, 273), -1);
  EXPECT_EQ(h.FindTag(0, 519), -1);
  EXPECT_EQ(h.FindTag(0, 521), -1);
  EXPECT_GE(h.FindTag(0, 279), 0);
  const Bytes out = Save(h);
  // Read the written directory directly.
  const uint8_t* d = out.data() + Get32(out.data() + 4);
  const int n = d[0] | d[1] << 8;
  EXPECT_EQ(n, 7);  // 256, 257, 259, 273 (added), 279, 513, 514
  int64_t strip = -1, jif = -1;
  for (int i = 0; i < n; ++i) {
    const uint8_t* e = d + 2 + 12 * i;
    const int tag = e[0] | e[1] << 8;
    if (i > 0) {
      EXPECT_GT(tag, d[2 + 12 * (i - 1)] | d[3 + 12 * (i - 1)] << 8);
    }
    if (tag == 273) {
      EXPECT_EQ(e[2] | e[3] << 8, 4);
      EXPECT_EQ(Get32(e + 4), 1u);
      strip = Get32(e + 8);
    }
    if (tag == 513) jif = Get32(e + 8);
  }
  ASSERT_GT(strip, 0);
  EXPECT_EQ(strip, jif + 6);
  EXPECT_EQ(out[size_t(strip)], 0xFF);
  EXPECT_EQ(out[size_t(strip) + 1], 0xDA);
  // The added entry is not kept in the page.
  EXPECT_EQ(h.FindTag(0, 273), -1);

  // Strips that cannot be read: the interchange stream and its tables are
  // handled the same way, and the written page reads back to itself.
  Bytes bad = OldStyleJpegPage();
  Put32(bad, 8 + 2 + 12 * 3 + 8, 0x5D000086);
  TIETIFFHandler x;
  Load(x, bad);
  EXPECT_EQ(x.FindTag(0, 273), -1);
  EXPECT_EQ(x.FindTag(0, 519), -1);
  const Bytes once = Save(x);
  TIETIFFHandler y;
  Load(y, once);
  EXPECT_EQ(Save(y), once);
}

TEST(TIFFHandler, OldStyleJpegWithInterchangeLengthDecodesInImageMagick) {
  // The real old-style file with its private tag 33000 (the last entry)
  // turned into JPEGInterchangeFormatLength: the strips then give way.
  LUMARIS_TESTIMAGE(path, "pillow/old-style-jpeg-compression.tif");
  Bytes b = ReadFile(path);
  const uint32_t ifd = Get32(&b[4]);
  const int n = b[ifd] | b[ifd + 1] << 8;
  const size_t last = ifd + 2 + 12 * size_t(n - 1);
  ASSERT_EQ(b[last] | b[last + 1] << 8, 33000);
  Put16(b, last, 514);
  Put16(b, last + 2, 4);
  Put32(b, last + 4, 1);
  Put32(b, last + 8, 212992);
  TIETIFFHandler h;
  Load(h, b);
  ASSERT_EQ(h.PageCount(), 1);
  EXPECT_EQ(h.FindTag(0, 273), -1);
  TempFile out;
  h.SaveToFile(out.path);
  const std::string want = Pixels(path);
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(Pixels(out.path) == want);
}

// The TIFF structure inside a JPEG's EXIF segment.
Bytes ExifBlock(const std::string& jpeg) {
  const Bytes f = ReadFile(jpeg);
  const char sig[] = "Exif\0\0";
  auto it = std::search(f.begin(), f.end(), sig, sig + 6);
  if (it == f.end()) return {};
  const size_t seg = size_t(it - f.begin()) - 2;  // the segment's length field
  const size_t len = size_t(f[seg] << 8 | f[seg + 1]);
  return Bytes(it + 6, f.begin() + seg + len);
}

std::string Lines(const std::string& text, const std::string& prefix, const std::string& skip) {
  std::string r;
  size_t at = 0;
  while (at < text.size()) {
    size_t e = text.find('\n', at);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(at, e - at);
    if (line.rfind(prefix, 0) == 0 && line.find(skip) == std::string::npos) r += line + "\n";
    at = e + 1;
  }
  return r;
}

TEST(TIFFHandler, ExifDirectoryCopiedIntoAnotherFileKeepsItsValues) {
  if (!HaveTool("exiv2")) LUMARIS_MISSING() << "exiv2 missing";
  LUMARIS_TESTIMAGE(flower, "pillow/flower.jpg");
  LUMARIS_TESTIMAGE(hopper, "pillow/hopper.tif");
  const Bytes exif = ExifBlock(flower);
  ASSERT_FALSE(exif.empty());
  TIETIFFHandler source;
  Load(source, exif);
  ASSERT_GE(source.PageCount(), 1);
  const int index = source.FindTag(0, 34665);
  ASSERT_GE(index, 0);
  EXPECT_EQ(source.Pages[0][index].Kind, ietekSubIFD);

  TIETIFFHandler target(hopper);
  ASSERT_EQ(target.FindTag(0, 34665), -1);
  target.CopyTag(0, index, 0, source);
  ASSERT_GE(target.FindTag(0, 34665), 0);
  TempFile out;
  target.SaveToFile(out.path);

  std::string want, got;
  ASSERT_EQ(RunTool("exiv2 -pt '" + flower + "' 2>/dev/null", &want), 0);
  RunTool("exiv2 -pt '" + out.path + "' 2>/dev/null", &got);
  const std::string photo = Lines(want, "Exif.Photo.", "InteroperabilityTag");
  ASSERT_NE(photo.find("Exif.Photo.MakerNote"), std::string::npos);
  EXPECT_EQ(Lines(got, "Exif.Photo.", "InteroperabilityTag"), photo);
  EXPECT_EQ(Lines(got, "Exif.Iop.", "\x01"), Lines(want, "Exif.Iop.", "\x01"));
  // The picture is untouched.
  if (lumaris_test::NeedTools({"tiffcmp"})) {
    EXPECT_EQ(RunTool("tiffcmp -t '" + hopper + "' '" + out.path + "' >/dev/null 2>&1"), 0);
  }
}

TEST(TIFFHandler, CopyTagRefusesOtherByteOrdersAndMissingIndicesAndReplacesTheTag) {
  const Bytes le = MakeTiff({{{256, 3, 1, 7}, {305, 2, 4, 'a' | 'b' << 8 | 'c' << 16}}}, {});
  Bytes be = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0x31, 0, 2, 0, 0, 0, 4, 'x', 'y', 'z', 0, 0, 0, 0, 0};
  TIETIFFHandler a, b, c;
  Load(a, le);
  Load(b, be);
  Load(c, le);
  ASSERT_EQ(a.PageCount(), 1);
  ASSERT_TRUE(b.BigEndian);
  ASSERT_EQ(b.PageCount(), 1);
  a.CopyTag(0, b.FindTag(0, 305), 0, b);  // byte orders differ
  EXPECT_EQ(a.GetIntegerValue(a.Pages[0], 305, 0), 'a');
  for (auto [dst, idx, src] : {std::tuple{0, -1, 0}, {0, 5, 0}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}}) {
    a.CopyTag(dst, idx, src, c);
    EXPECT_EQ(a.Pages[0].size(), 2u);
  }
  c.AddTag(c.Pages[0], 305, "Lumaris");
  c.AddTag(c.Pages[0], 282, 72.5, 5);
  a.CopyTag(0, c.FindTag(0, 305), 0, c);
  a.CopyTag(0, c.FindTag(0, 282), 0, c);
  a.CopyTag(0, a.FindTag(0, 256), 0, a);  // onto itself: stays one entry
  ASSERT_EQ(a.Pages[0].size(), 3u);
  const Bytes out = Save(a);
  TIETIFFHandler back;
  Load(back, out);
  const TIETIFFEntry& text = back.Pages[0][back.FindTag(0, 305)];
  EXPECT_EQ(std::string(text.Data.begin(), text.Data.end()), std::string("Lumaris\0", 8));
  const TIETIFFEntry& res = back.Pages[0][back.FindTag(0, 282)];
  EXPECT_EQ(Get32(res.Data.data()), 725000u);
  EXPECT_EQ(Get32(res.Data.data() + 4), 10000u);
  EXPECT_EQ(back.GetIntegerValue(back.Pages[0], 256, 0), 7);
}

TEST(TIFFHandler, GetIntegerValueFollowsTheTypeRules) {
  const Bytes t = MakeTiff({{{1, 1, 4, 0xFF807F01},
                             {2, 6, 4, 0xFF807F01},
                             {3, 3, 2, 0xFFFF0002},
                             {4, 8, 1, 0xFFFF},
                             {5, 9, 1, 0xFFFFFFFE},
                             {6, 4, 3, 98},
                             {7, 11, 1, 0x3F800000}}},
                           {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  TIETIFFHandler h;
  Load(h, t);
  ASSERT_EQ(h.PageCount(), 1);
  const TIETIFFEntries& p = h.Pages[0];
  const struct {
    uint16_t tag;
    int64_t index, want;
  } cases[] = {{1, 0, 1},    {1, 3, 255}, {1, 4, 0},  {2, 2, -128},        {3, 0, 2},  {3, 1, 65535},
               {4, 0, 65535}, {5, 0, -2}, {6, 1, 2},  {6, 2, 4294967295}, {6, 3, 0},  {7, 0, 0},
               {9, 0, 0},    {6, -1, 0}};
  for (const auto& c : cases) EXPECT_EQ(h.GetIntegerValue(p, c.tag, c.index), c.want) << c.tag << " " << c.index;
}

TEST(TIFFHandler, CyclesAndForeignLayoutsLoadInBoundedTime) {
  for (const char* name : {"multipage_single_frame_loop.tiff", "multipage_multiple_frame_loop.tiff",
                           "hopper_bigtiff.tif", "multipage_out_of_order.tiff", "seek_too_large.tif"}) {
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    TIETIFFHandler h(path);
    EXPECT_LE(h.PageCount(), 3) << name;
    Save(h);
  }
  LUMARIS_TESTIMAGE(single, "pillow/multipage_single_frame_loop.tiff");
  EXPECT_EQ(TIETIFFHandler(single).PageCount(), 1);
  LUMARIS_TESTIMAGE(big, "pillow/hopper_bigtiff.tif");
  EXPECT_EQ(TIETIFFHandler(big).PageCount(), 0);  // BigTIFF directories are not classic ones

  // A self-referencing EXIF directory and an EXIF directory that points back at the page.
  const Bytes selfRef = MakeTiff({{{256, 3, 1, 1}, {34665, 4, 1, 38}}, {{36864, 7, 4, 0x30333230}, {34665, 4, 1, 38}}},
                                 {}, {0, 0});
  const Bytes backRef = MakeTiff({{{256, 3, 1, 1}, {34665, 4, 1, 8}}}, {});
  for (const Bytes* b : {&selfRef, &backRef}) {
    TIETIFFHandler h;
    Load(h, *b);
    ASSERT_EQ(h.PageCount(), 1);
    const int i = h.FindTag(0, 34665);
    if (b == &selfRef) {
      ASSERT_GE(i, 0);
      EXPECT_EQ(h.Pages[0][i].SubIFD.size(), 1u);  // the inner self-reference is dropped
    } else {
      EXPECT_EQ(i, -1);
    }
    TIETIFFHandler back;
    Load(back, Save(h));
    EXPECT_EQ(back.PageCount(), 1);
  }
}

TEST(TIFFHandler, MalformedEntriesAndPairsAreDroppedNotTrusted) {
  // Data ending one byte past the stream is skipped; strips with
  // mismatched counts or outside the stream lose their offsets; an unknown type
  // is kept with one byte per element.
  const Bytes tail(16, 0xAB);
  const uint32_t end = 8 + 2 + 12 * 6 + 4;  // = 86, data at 86..101
  const Bytes b1 = MakeTiff({{{256, 3, 1, 4}, {273, 4, 2, end}, {279, 3, 1, 4}, {700, 99, 6, end},
                              {800, 1, 16, end + 1}, {801, 3, 1, 9}}},
                            tail);
  TIETIFFHandler h;
  Load(h, b1);
  ASSERT_EQ(h.PageCount(), 1);
  EXPECT_EQ(h.FindTag(0, 273), -1);  // 2 offsets, 1 count
  EXPECT_GE(h.FindTag(0, 279), 0);
  ASSERT_GE(h.FindTag(0, 700), 0);
  EXPECT_EQ(h.Pages[0][h.FindTag(0, 700)].Data, Bytes(6, 0xAB));
  EXPECT_EQ(h.FindTag(0, 800), -1);
  EXPECT_GE(h.FindTag(0, 801), 0);  // the entry after the skipped one stays

  const Bytes b2 = MakeTiff({{{273, 4, 1, 38}, {279, 4, 1, 17}}}, tail);  // one byte past the end
  const Bytes b3 = MakeTiff({{{273, 4, 1, 0xFFFFFFF0u}, {279, 4, 1, 0x20}}}, tail);
  const Bytes b4 = MakeTiff({{{273, 4, 1, 8 + 2 + 24 + 4}, {279, 4, 1, 16}}}, tail);
  for (const Bytes* b : {&b2, &b3}) {
    TIETIFFHandler x;
    Load(x, *b);
    ASSERT_EQ(x.PageCount(), 1);
    EXPECT_EQ(x.FindTag(0, 273), -1);
  }
  TIETIFFHandler ok;
  Load(ok, b4);
  ASSERT_GE(ok.FindTag(0, 273), 0);
  EXPECT_EQ(ok.Pages[0][ok.FindTag(0, 273)].Blocks, std::vector<Bytes>{tail});

  // Not TIFF at all.
  for (const Bytes& bad : {Bytes{}, Bytes{'I', 'I'}, Bytes{'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0},
                           Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    TIETIFFHandler x;
    Load(x, bad);
    EXPECT_EQ(x.PageCount(), 0);
  }
}

TEST(TIFFHandler, OnePageIsWrittenAloneAndHDPhotoKeepsItsVersionAndPlanes) {
  LUMARIS_TESTIMAGE(path, "pillow/multipage.tiff");
  TIETIFFHandler h(path);
  ASSERT_EQ(h.PageCount(), 3);
  TIETIFFHandler one;
  Load(one, Save(h, 1));
  ASSERT_EQ(one.PageCount(), 1);
  EXPECT_EQ(one.Pages[0].size(), h.Pages[1].size());
  TIETIFFHandler all;
  Load(all, Save(h, 7));
  EXPECT_EQ(all.PageCount(), 3);

  // HD Photo: version 444 and the image planes 48320/48321 as a data pair.
  Bytes hdp = MakeTiff({{{48320, 4, 1, 8 + 2 + 24 + 4}, {48321, 4, 1, 5}}}, {9, 8, 7, 6, 5});
  hdp[2] = 0xBC;
  hdp[3] = 0x01;
  TIETIFFHandler x;
  Load(x, hdp);
  EXPECT_EQ(x.Version, 444);
  ASSERT_EQ(x.PageCount(), 1);
  EXPECT_EQ(x.Pages[0][0].Kind, ietekBlocks);
  const Bytes out = Save(x);
  EXPECT_EQ(out[2], 0xBC);
  EXPECT_EQ(out[3], 0x01);
  EXPECT_EQ(out, hdp);
}

TEST(TIFFHandler, EveryPrefixOfARealFileLoadsSafely) {
  LUMARIS_TESTIMAGE(path, "pillow/multipage.tiff");
  const Bytes file = ReadFile(path);
  for (size_t n = 0; n <= file.size(); ++n) {
    TIEMemStream s(file.data(), int64_t(n));
    TIETIFFHandler h(s);
    EXPECT_LE(h.PageCount(), 3);
    Save(h);
  }
}

}  // namespace

// An entry whose data lies outside the stream is skipped and the entries after
// it are still read, in a page and in a sub-directory alike.
TEST(TIFFHandler, EntryWithDataOutsideTheStreamIsSkippedAndTheRestKept) {
  const Bytes tail(8, 0x11);
  const uint32_t end = 8 + 2 + 12 * 5 + 4;  // = 74: tail, then the EXIF directory
  const uint32_t exif = end + 8;
  Bytes exifDir(2 + 12 * 3 + 4, 0);
  Put16(exifDir, 0, 3);
  const Entry inner[] = {{33434, 5, 1, 0xFFFFFF00u}, {36867, 2, 20, end + 4}, {37510, 7, 2, 0x4241}};
  for (int i = 0; i < 3; ++i) {
    Put16(exifDir, 2 + 12 * i, inner[i].tag);
    Put16(exifDir, 4 + 12 * i, inner[i].type);
    Put32(exifDir, 6 + 12 * i, inner[i].count);
    Put32(exifDir, 10 + 12 * i, inner[i].value);
  }
  Bytes all = tail;
  all.insert(all.end(), exifDir.begin(), exifDir.end());
  const Bytes b = MakeTiff({{{256, 3, 1, 4}, {270, 2, 64, end}, {305, 2, 8, end}, {315, 2, 1u << 30, 8},
                             {34665, 4, 1, exif}}},
                           all);
  TIETIFFHandler h;
  Load(h, b);
  ASSERT_EQ(h.PageCount(), 1);
  std::vector<uint16_t> tags;
  for (const TIETIFFEntry& e : h.Pages[0]) tags.push_back(e.Tag);
  ASSERT_EQ(tags, (std::vector<uint16_t>{256, 305, 34665}));
  EXPECT_EQ(h.Pages[0][1].Data, Bytes(8, 0x11));
  const TIETIFFEntries& sub = h.Pages[0][2].SubIFD;
  ASSERT_EQ(sub.size(), 2u);  // 33434's rational lies outside
  EXPECT_EQ(sub[0].Tag, 36867);
  EXPECT_EQ(sub[1].Tag, 37510);
}

namespace {

// A page with one 4-byte strip at `stripAt` and the JPEG interchange entries
// given, the strip's bytes at the end of the file.
Bytes PageWithInterchangeEntries(const Bytes& strip, bool stripAtZero, const std::vector<Entry>& jpegEntries) {
  std::vector<Entry> entries = {{256, 3, 1, 2}, {257, 3, 1, 2}, {259, 3, 1, 1}, {273, 4, 1, 0},
                                {279, 4, 1, uint32_t(strip.size())}};
  entries.insert(entries.end(), jpegEntries.begin(), jpegEntries.end());
  const uint32_t end = uint32_t(8 + 2 + 12 * entries.size() + 4);
  entries[3].value = stripAtZero ? 0 : end;
  for (Entry& e : entries)
    if (e.value == 0xEEEEEEEEu) e.value = end;  // "the strip's place"
  return MakeTiff({entries}, strip);
}

}  // namespace

// Whether JPEGInterchangeFormat (513) stays is decided by its type and by
// whether it points at a JPEG stream, never by an offset that moves on save:
// loading what was written and writing it again gives the same bytes, and
// libtiff reads the result.
TEST(TIFFHandler, InterchangeOffsetSavesTheSameBytesTheSecondTime) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  const Bytes other = {1, 2, 3, 4};
  const uint32_t here = 0xEEEEEEEEu;
  struct Case {
    const char* name;
    Bytes strip;
    bool stripAtZero;
    std::vector<Entry> jpegEntries;
    bool kept;  // 513 in the first save
  };
  const Case cases[] = {
      {"unknown type, strip at 0", other, true, {{513, 768, 7, 0}}, false},
      {"unknown type, JPEG strip", jpeg, false, {{513, 768, 7, 0}}, false},
      {"LONG at the strip, no JPEG", other, false, {{513, 4, 1, here}}, false},
      {"LONG at the strip at 0", other, true, {{513, 4, 1, 0}}, false},
      {"LONG at a JPEG strip", jpeg, false, {{513, 4, 1, here}}, true},
      {"SHORT at a JPEG strip", jpeg, false, {{513, 3, 1, here}}, true},
      {"two LONGs at a JPEG strip", jpeg, false, {{513, 4, 2, here}}, false},
      {"duplicates, first right", jpeg, false, {{513, 4, 1, here}, {513, 4, 1, 0}}, true},
      {"duplicates, first wrong", jpeg, false, {{513, 4, 1, 0}, {513, 4, 1, here}}, false},
      {"duplicates at strip 0", other, true, {{513, 768, 7, 0}, {513, 4, 1, 0}}, false},
      {"pair at a JPEG stream", jpeg, false, {{513, 4, 1, here}, {514, 4, 1, 4}}, true},
      {"pair at other bytes", other, false, {{513, 4, 1, here}, {514, 4, 1, 4}}, false},
      {"pair of unknown type", jpeg, false, {{513, 768, 1, here}, {514, 4, 1, 4}}, false},
      {"duplicate pairs", jpeg, false, {{513, 4, 1, here}, {514, 4, 1, 4}, {513, 4, 1, 0}, {514, 4, 1, 2}}, true},
  };
  TempFile file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIETIFFHandler h;
    Load(h, PageWithInterchangeEntries(c.strip, c.stripAtZero, c.jpegEntries));
    ASSERT_EQ(h.PageCount(), 1);
    const Bytes first = Save(h);
    TIETIFFHandler again;
    Load(again, first);
    ASSERT_EQ(again.PageCount(), 1);
    EXPECT_EQ(again.FindTag(0, 513) >= 0, c.kept);
    EXPECT_EQ(Save(again), first);
    if (c.kept) {
      // It points at the JPEG stream where it now lies.
      const int64_t at = again.GetIntegerValue(again.Pages[0], 513, 0);
      ASSERT_LE(at + 2, int64_t(first.size()));
      EXPECT_EQ(first[size_t(at)], 0xFF);
      EXPECT_EQ(first[size_t(at) + 1], 0xD8);
    }
    if (lumaris_test::NeedTools({"tiffdump"})) {
      std::ofstream(file.path, std::ios::binary).write(reinterpret_cast<const char*>(first.data()), first.size());
      std::string out;
      EXPECT_EQ(RunTool("tiffdump '" + file.path + "' 2>&1", &out), 0) << out;
      EXPECT_EQ(out.find("JPEGInterchangeFormat (513)") != std::string::npos, c.kept) << out;
    }
  }
}

// SubIFDs (330) name directories of their own (reduced images, raw planes)
// with their own strips: the written tag points at the re-written directories,
// whose strips are written with them.
TEST(TIFFHandler, SubIFDsPointAtTheRewrittenDirectories) {
  // Page: 330 with two offsets (array at `list`); two sub-directories of one
  // strip each; a third offset pointing outside the stream is left out.
  const Bytes stripA = {10, 20, 30, 40}, stripB = {50, 60, 70, 80, 90, 100};
  const uint32_t end = 8 + 2 + 12 * 3 + 4;  // = 50
  const uint32_t list = end;                // 3 offsets
  const uint32_t subA = list + 12;          // 2 + 12*4 + 4 = 54 bytes each
  const uint32_t subB = subA + 54;
  const uint32_t dataA = subB + 54, dataB = dataA + 4;
  Bytes tail(12, 0);
  Put32(tail, 0, subA);
  Put32(tail, 4, 0x7FFFFFF0u);
  Put32(tail, 8, subB);
  auto sub = [&](uint32_t width, uint32_t at, uint32_t n) {
    Bytes d(54, 0);
    Put16(d, 0, 4);
    const Entry es[] = {{254, 4, 1, 1}, {256, 3, 1, width}, {273, 4, 1, at}, {279, 4, 1, n}};
    for (int i = 0; i < 4; ++i) {
      Put16(d, 2 + 12 * i, es[i].tag);
      Put16(d, 4 + 12 * i, es[i].type);
      Put32(d, 6 + 12 * i, es[i].count);
      Put32(d, 10 + 12 * i, es[i].value);
    }
    return d;
  };
  for (const Bytes& part : {sub(4, dataA, 4), sub(6, dataB, 6), stripA, stripB}) tail.insert(tail.end(), part.begin(), part.end());
  const Bytes b = MakeTiff({{{256, 3, 1, 8}, {330, 4, 3, list}, {65000, 3, 1, 7}}}, tail);

  TIETIFFHandler h;
  Load(h, b);
  ASSERT_EQ(h.PageCount(), 1);
  const int i330 = h.FindTag(0, 330);
  ASSERT_GE(i330, 0);
  ASSERT_EQ(h.Pages[0][size_t(i330)].SubIFDs.size(), 2u);

  // Written behind other bytes: offsets count from the header.
  TMemoryStream s;
  s.WriteBuffer("0123456789", 10);
  h.SaveToStream(s);
  const Bytes out(s.Memory() + 10, s.Memory() + s.Size());
  TIETIFFHandler back;
  Load(back, out);
  ASSERT_EQ(back.PageCount(), 1);
  const int j330 = back.FindTag(0, 330);
  ASSERT_GE(j330, 0);
  const auto& subs = back.Pages[0][size_t(j330)].SubIFDs;
  ASSERT_EQ(subs.size(), 2u);
  const Bytes* strips[] = {&stripA, &stripB};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    TIETIFFHandler one;  // a handler whose page is the sub-directory, to use its look-ups
    one.Pages.push_back(subs[size_t(k)]);
    EXPECT_EQ(one.GetIntegerValue(one.Pages[0], 256, 0), k == 0 ? 4 : 6);
    const int is = one.FindTag(0, 273);
    ASSERT_GE(is, 0);
    EXPECT_EQ(one.Pages[0][size_t(is)].Blocks, std::vector<Bytes>{*strips[k]});
  }
  EXPECT_EQ(Save(back), out);

  // libtiff finds the two directories where the tag says.
  if (!HaveTool("tiffdump")) LUMARIS_MISSING() << "tiffdump missing";
  TempFile file;
  std::ofstream(file.path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
  std::string dump;
  ASSERT_EQ(RunTool("tiffdump '" + file.path + "' 2>&1", &dump), 0) << dump;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex(R"(SubIFD \(330\) LONG \(4\) 2<(\d+) (\d+)>)"))) << dump;
  for (int k = 0; k < 2; ++k) {
    std::string d;
    ASSERT_EQ(RunTool("tiffdump -o " + m[k + 1].str() + " '" + file.path + "' 2>&1", &d), 0) << d;
    EXPECT_NE(d.find("ImageWidth (256) SHORT (3) 1<" + std::to_string(k == 0 ? 4 : 6) + ">"), std::string::npos) << d;
    EXPECT_NE(d.find("StripByteCounts (279) LONG (4) 1<" + std::to_string(k == 0 ? 4 : 6) + ">"), std::string::npos) << d;
  }
}

}  // namespace test_tiffhandler
