// Hostile TIFF pages, layers files and objects files in a child process: a
// few bytes claiming a 30000 x 30000 page, layers far apart or stretched, a
// 30000 x 30000 box, object records padded into a deflate bomb. Each load
// runs in a child under the hostile-input limits (tests/common/hostile_child.h:
// address space, image-sized blocks, a watchdog) and must end by itself,
// refused, within a few tens of megabytes. Here, where the widget library
// installs the objects loader.
//
// Then files that fan out into the palette's items (pages, frames, icon
// entries) which all share the same few bytes: the palette's Open Image reads
// each file under one load budget, so the items stop where the bytes stop,
// whatever the count a header gives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "core/ielayer.h"
#include "core/iestreams.h"
#include "io/ielayersstream.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/bytebuild.h"
#include "tests/common/hostile_child.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "tests/formats/tiff_builder.h"
#include "views/iemview.h"
#include "views/ievect.h"
#include "views/ievectstream.h"

namespace test_hostile_containers {

namespace {

constexpr uint32_t kBig = 30000;

std::string Bytes(TMemoryStream& ms) {
  return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

// A 30000 x 30000 8-bit gray page over `data`, laid out by `layout`.
std::string Tiff(int compression, const std::function<void(TiffBuilder&, uint32_t)>& layout, const std::string& data) {
  TiffBuilder b(true);
  const uint32_t at = b.Blob(data);
  b.Ifd().Long(256, {kBig}).Long(257, {kBig}).Short(258, {8}).Short(259, {uint64_t(compression)});
  b.Short(262, {1}).Short(277, {1});
  layout(b, at);
  return b.Build();
}

const std::string kEmptyLZW("\x80\x00\x20\x20", 4);  // a clear code, then the end code

// A layers stream of 2 x 2 layers, each at (x, y) with its stated size (0:
// the bitmap's) and turn.
struct TSpec {
  int32_t x, y, w, h;
  double turn;
};
std::string Layers(const std::vector<TSpec>& specs) {
  std::vector<std::unique_ptr<TIELayer>> own;
  std::vector<TIELayer*> list;
  for (const TSpec& s : specs) {
    own.push_back(std::make_unique<TIELayer>(nullptr, false, nullptr));
    TIELayer& l = *own.back();
    l.Bitmap->Allocate(2, 2, ie24RGB);
    l.PosX = s.x;
    l.PosY = s.y;
    l.Width = s.w;
    l.Height = s.h;
    if (s.turn != 0) l.SetRotation(s.turn);
    list.push_back(&l);
  }
  TMemoryStream ms;
  EXPECT_TRUE(IEWriteLayersStream(ms, list, -2));
  return Bytes(ms);
}

void AddBox(TIEVObjectStore& s, int32_t side) {
  const int32_t h = s.AddNewObject();
  s.SetObjKind(h, iokBox);
  TIEVObject* o = s.GetObj(h);
  o->Right = side;
  o->Bottom = side;
}

std::string Box(int32_t side) {
  TIEVObjectStore s;
  AddBox(s, side);
  TMemoryStream ms;
  IEVWriteObjectsStream(s, ms);
  return Bytes(ms);
}

// One small box whose records are followed by `zeros` zero bytes inside their
// deflate block (which follows the picture table's empty entries).
std::string PaddedRecords(size_t zeros) {
  const std::string s = Box(10);
  uint32_t pictures = 0;
  std::memcpy(&pictures, s.data() + 16, 4);
  const size_t at = 20 + 4 * size_t(pictures);
  std::string plain(1 << 16, '\0');
  uLongf plainLen = plain.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLen,
                       reinterpret_cast<const Bytef*>(s.data() + at), uLong(s.size() - at)),
            Z_OK);
  plain.resize(plainLen);
  plain.append(zeros, '\0');
  uLongf packedLen = compressBound(uLong(plain.size()));
  std::string packed(packedLen, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLen,
                      reinterpret_cast<const Bytef*>(plain.data()), uLong(plain.size()), 9),
            Z_OK);
  packed.resize(packedLen);
  std::string out = s.substr(0, at) + packed;
  const uint32_t total = static_cast<uint32_t>(out.size());
  std::memcpy(&out[4], &total, 4);
  return out;
}

// Layers far apart beside a small box, as a vector view saves them.
std::string FarLayersWithObjects() {
  TVizidAdVect view;
  view.IEBitmap()->Allocate(2, 2, ie24RGB);
  view.LayersAdd();
  TIELayer* l = view.GetLayer(1);
  l->Bitmap->Allocate(2, 2, ie24RGB);
  l->PosX = 29998;
  l->PosY = 29998;
  AddBox(view.Objects(), 10);
  TMemoryStream ms;
  view.SaveLayersAndObjectsToStream(ms, -2);
  return Bytes(ms);
}

using testbytes::Put16;
using testbytes::Put32;
using testbytes::Put32BE;

// `pages` RGB pages of 1024 x 1024 (each within the one-megapixel floor)
// whose one strip is the same deflated page of zeros (3 KB).
std::string TiffPagesOnOneStrip(int pages) {
  const std::string raw(size_t{1024} * 1024 * 3, '\0');
  uLongf n = compressBound(uLong(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
  z.resize(n);
  TiffBuilder b(true);
  const uint32_t at = b.Blob(z);
  for (int i = 0; i < pages; ++i) {
    b.Ifd().Long(256, {1024}).Long(257, {1024}).Short(258, {8, 8, 8}).Short(259, {8}).Short(262, {2});
    b.Long(273, {at}).Short(277, {3}).Long(278, {1024}).Long(279, {uint64_t(z.size())});
  }
  return b.Build();
}

// A DCX whose `pages` offsets all name one 1024 x 1024 8-bit PCX page, its
// rows of zeros in runs of 63.
std::string DcxPagesOnOnePage(int pages) {
  std::string pcx("\x0a\x05\x01\x08", 4);
  for (uint32_t v : {0u, 0u, 1023u, 1023u, 72u, 72u}) Put16(pcx, v);
  pcx += std::string(48, '\0');
  pcx += '\0';
  pcx += '\x01';
  Put16(pcx, 1024);
  Put16(pcx, 1);
  pcx += std::string(58, '\0');
  std::string row;
  for (int i = 0; i < 16; ++i) row += std::string("\xff\x00", 2);
  row += std::string("\xd0\x00", 2);  // 16 more: 1024
  for (int y = 0; y < 1024; ++y) pcx += row;
  pcx += '\x0c';
  pcx += std::string(768, '\0');
  std::string b;
  Put32(b, 0x3ADE68B1);
  const uint32_t at = 4 + 4 * uint32_t(pages + 1);
  for (int i = 0; i < pages; ++i) Put32(b, at);
  Put32(b, 0);
  return b + pcx;
}

using testbytes::PNGChunk;

// An icon of `entries` entries that all name one 2000 x 2000 gray PNG of
// zeros, deflated as far as deflate goes.
std::string IcoEntriesOnOnePNG(int entries) {
  constexpr uint32_t side = 2000;
  std::string ihdr;
  Put32BE(ihdr, side);
  Put32BE(ihdr, side);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  const std::string raw(size_t(side + 1) * side, '\0');
  uLongf n = compressBound(uLong(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
  z.resize(n);
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) + PNGChunk("IHDR", ihdr) + PNGChunk("IDAT", z) + PNGChunk("IEND", "");
  std::string b;
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, uint32_t(entries));
  const uint32_t at = 6 + 16 * uint32_t(entries);
  for (int i = 0; i < entries; ++i) {
    b += std::string(4, '\0');  // 256 x 256, no colours, reserved
    Put16(b, 1);
    Put16(b, 32);
    Put32(b, uint32_t(png.size()));
    Put32(b, at);
  }
  return b + png;
}

// A DICOM file (explicit little endian) of `frames` native 8-bit frames of
// one pixel each: each item costs its record, whatever its pixels.
std::string DicomFramesOfOnePixel(int frames) {
  std::string b = std::string(128, '\0') + "DICM";
  auto head = [&](uint16_t g, uint16_t e, const char* vr, uint32_t len) {
    Put16(b, g);
    Put16(b, e);
    b += vr;
    if (std::string(vr) == "OB") {
      Put16(b, 0);
      Put32(b, len);
    } else {
      Put16(b, len);
    }
  };
  auto text = [&](uint16_t g, uint16_t e, const char* vr, std::string t) {
    if (t.size() % 2) t += std::string(vr) == "UI" ? '\0' : ' ';
    head(g, e, vr, uint32_t(t.size()));
    b += t;
  };
  auto us = [&](uint16_t e, uint16_t v) {
    head(0x0028, e, "US", 2);
    Put16(b, v);
  };
  text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  us(0x0002, 1);
  text(0x0028, 0x0004, "CS", "MONOCHROME2");
  text(0x0028, 0x0008, "IS", std::to_string(frames));
  us(0x0010, 1);
  us(0x0011, 1);
  us(0x0100, 8);
  us(0x0101, 8);
  us(0x0103, 0);
  head(0x7FE0, 0x0010, "OB", uint32_t(frames + frames % 2));
  return b + std::string(size_t(frames + frames % 2), '\x40');
}

}  // namespace

// The palette's Open Image of a file whose pages or entries all share the
// same bytes. Loaded here, not in a child: the budget's counters tell what
// the load was given (memory counted over the load: a block freed and asked
// again counts again; work in pixels), so the row holds in every build, and
// the items stop after tens of megabytes of store instead of gigabytes.
TEST(HostileContainers, PaletteItemsStopWhereTheSharedBytesStop) {
  struct TRow {
    const char* name;
    std::string bytes;
    const char* ext;
    int32_t most;  // the items the bytes can hold at most
  };
  std::vector<TRow> rows = {
      {"TIFF: 400 RGB pages on one shared deflated strip", TiffPagesOnOneStrip(400), ".tif", 40},
      {"DCX: 1023 offsets to one 1024 x 1024 page", DcxPagesOnOnePage(1023), ".dcx", 20},
      {"ICO: 20 entries on one 2000 x 2000 PNG", IcoEntriesOnOnePNG(20), ".ico", 2},
      // Items of one pixel: each costs its record, which the bytes pay for.
      {"DICOM: 60000 frames of one pixel", DicomFramesOfOnePixel(60000), ".dcm", 20000},
  };
  TempDir dir;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LT(row.bytes.size(), size_t(64 * 1024));
    const std::string file = dir.File(std::string("palette") + row.ext);
    WriteFileBytes(file, row.bytes);
    TVizidAdMView palette;
    IEResetLoadBudgetCounters();
    palette.GetMIO()->LoadFromFileAuto(file);
    const int32_t items = palette.ImageCount();
    const TIELoadBudgetCounters budget = IELoadBudgetCounters();

    EXPECT_GE(items, 1) << "the file's first item is real";
    EXPECT_LE(items, row.most);
    EXPECT_GE(budget.LoadsOpened, 1u) << "the file's items were read in a load";
    EXPECT_GE(budget.RefusedCharges, 1u);
    EXPECT_LE(budget.PeakLoadBytes, uint64_t{256} << 20);
    EXPECT_LE(budget.PeakLoadWork, uint64_t{64} << 20);
  }
}

TEST(HostileContainers, EveryRowEndsRefusedWithinTheLimits) {
  auto strip = [](TiffBuilder& b, uint32_t at) { b.Long(273, {at}).Long(278, {kBig}).Long(279, {10}); };
  auto oneTile = [](TiffBuilder& b, uint32_t at) {
    b.Long(322, {kBig}).Long(323, {kBig}).Long(324, {at}).Long(325, {10});
  };
  auto sharedTiles = [](TiffBuilder& b, uint32_t at) {
    const uint64_t n = ((kBig + 1023) / 1024) * ((kBig + 1023) / 1024);
    b.Long(322, {1024}).Long(323, {1024});
    b.Long(324, std::vector<uint64_t>(n, at)).Long(325, std::vector<uint64_t>(n, 4));
  };
  struct TRow {
    const char* name;
    std::string bytes;
    TIEFileFormatId type;
  };
  const TRow rows[] = {
      {"TIFF: 10 bytes of strip", Tiff(1, strip, std::string(10, '\x80')), ioTIFF},
      {"TIFF: an empty LZW strip", Tiff(5, strip, kEmptyLZW), ioTIFF},
      {"TIFF: one tile of the page's size", Tiff(1, oneTile, std::string(10, '\x80')), ioTIFF},
      {"TIFF: LZW tiles sharing one chunk", Tiff(5, sharedTiles, kEmptyLZW), ioTIFF},
      {"layers file: two small layers far apart", Layers({{0, 0, 0, 0, 0}, {29998, 29998, 0, 0, 0}}), ioLYR},
      {"layers file: a turned layer stretched to 30000", Layers({{0, 0, 0, 0, 0}, {0, 0, 30000, 30000, 30}}), ioLYR},
      {"objects file: one 30000 x 30000 box", Box(30000), ioIEV},
      {"objects file: records padded with 32 MB of zeros", PaddedRecords(size_t{32} << 20), ioIEV},
      {"layers and objects file: layers far apart", FarLayersWithObjects(), ioALL},
  };
  TempDir dir;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_LT(row.bytes.size(), size_t(64 * 1024));
    const std::string file = dir.File("row.bin");
    WriteFileBytes(file, row.bytes);
    // Through the I/O component without a view (imgtool, thumbnails, the
    // open dialog's preview of layers).
    hostile::TResult res = hostile::Run([&] {
      TVizidAdIO io;
      io.LoadFromFileFormat(file, row.type);
      return !io.Aborting();
    });
    EXPECT_EQ(res.outcome, hostile::TOutcome::Refused) << res.Describe();
    // The reader ran inside a load, whose budget gave it little.
    EXPECT_GE(res.budget.LoadsOpened, 1u) << "no load ran a reader";
    EXPECT_LE(res.budget.PeakLoadBytes, uint64_t{64} << 20);
    EXPECT_LE(res.budget.PeakLoadWork, uint64_t{16} << 20);
    if (!hostile::kSanitized) {
      EXPECT_LT(res.growthKB, hostile::kGrowthLimitKB);
    }
    // An objects file into a vector view (the program and the open dialog's
    // preview): made here, loaded in the child.
    if (row.type == ioIEV) {
      TVizidAdVect view;
      res = hostile::Run([&] {
        view.GetIO()->LoadFromFileFormat(file, ioIEV);
        return !view.GetIO()->Aborting();
      });
      EXPECT_EQ(res.outcome, hostile::TOutcome::Refused) << "into a vector view: " << res.Describe();
      EXPECT_GE(res.budget.LoadsOpened, 1u) << "into a vector view: no load ran a reader";
      EXPECT_LE(res.budget.PeakLoadBytes, uint64_t{64} << 20) << "into a vector view";
      if (!hostile::kSanitized) {
        EXPECT_LT(res.growthKB, hostile::kGrowthLimitKB) << "into a vector view";
      }
    }
  }
}

}  // namespace test_hostile_containers
