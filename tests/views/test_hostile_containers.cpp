// Hostile TIFF pages, layers files and objects files in a child process: a
// few bytes claiming a 30000 x 30000 page, layers far apart or stretched, a
// 30000 x 30000 box, object records padded into a deflate bomb. Each load
// runs in a child under the hostile-input limits (tests/common/hostile_child.h:
// address space, image-sized blocks, a watchdog) and must end by itself,
// refused, within a few tens of megabytes. Here, where the widget library
// installs the objects loader.
#include <gtest/gtest.h>
#include <zlib.h>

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
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/hostile_child.h"
#include "tests/common/testutil.h"
#include "tests/formats/tiff_builder.h"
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

}  // namespace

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
      if (!hostile::kSanitized) {
        EXPECT_LT(res.growthKB, hostile::kGrowthLimitKB) << "into a vector view";
      }
    }
  }
}

}  // namespace test_hostile_containers
