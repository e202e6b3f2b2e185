// The 12-byte stream header shared by the JPEG, TIFF and PCX stream loads and
// saves: a written header's length equals the bytes the writer produced, a
// load leaves the stream at the first byte after the image, and lengths the
// stream cannot honour fail the load with the previous image kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "io/vizidadio.h"

namespace {

struct HeaderFormat {
  const char* marker;
  void (TVizidAdIO::*save)(TStream&);
  void (TVizidAdIO::*load)(TStream&);
};


const HeaderFormat kFormats[] = {
    {"JFIF", &TVizidAdIO::SaveToStreamJpeg, &TVizidAdIO::LoadFromStreamJpeg},
    {"TIFF", &TVizidAdIO::SaveToStreamTIFF, nullptr},
    {"PCX2", &TVizidAdIO::SaveToStreamPCX, &TVizidAdIO::LoadFromStreamPCX},
};

void Load(TVizidAdIO& io, const HeaderFormat& f, TStream& s) {
  if (f.load) (io.*f.load)(s);
  else io.LoadFromStreamTIFF(s);
}

uint32_t U32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::string Contents(TMemoryStream& ms) {
  return std::string(reinterpret_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size()));
}

}  // namespace

TEST(StreamHeaders, WrittenLengthsAndLoadsThatStopAfterTheImage) {
  for (const HeaderFormat& f : kFormats) {
    SCOPED_TRACE(f.marker);
    TVizidAdIO writer;
    writer.SetStreamHeaders(true);
    TIEBitmap* b = writer.IEBitmap();
    b->Allocate(16, 8, ie24RGB);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) b->SetPixelRGB(x, y, TRGB{uint8_t(x * 15), uint8_t(y * 30), 128});
    TMemoryStream ms;
    ms.WriteBuffer("ABCDE", 5);
    (writer.*f.save)(ms);
    ASSERT_FALSE(writer.Aborting());
    const int64_t end = ms.Size();
    EXPECT_EQ(ms.Position(), end);
    std::string bytes = Contents(ms);
    EXPECT_EQ(bytes.substr(5, 4), f.marker);
    EXPECT_EQ(U32At(bytes, 9), 0u);
    EXPECT_EQ(int64_t{U32At(bytes, 13)}, end - 5 - 12);
    ms.WriteBuffer("TRAILING", 8);

    TVizidAdIO reader;
    reader.SetStreamHeaders(true);
    ms.SetPosition(5);
    Load(reader, f, ms);
    ASSERT_FALSE(reader.Aborting());
    EXPECT_EQ(reader.IEBitmap()->Width(), 16);
    EXPECT_EQ(ms.Position(), end);  // the first trailing byte

    // A negative length, and one that runs past the stream: Aborting, the
    // image kept.
    bytes = Contents(ms);
    for (uint32_t bad : {0xFFFFFFFFu, static_cast<uint32_t>(bytes.size())}) {
      std::string damaged = bytes;
      for (int i = 0; i < 4; ++i) damaged[13 + i] = static_cast<char>(bad >> (8 * i));
      TMemoryStream dm;
      dm.WriteBuffer(damaged.data(), static_cast<int64_t>(damaged.size()));
      dm.SetPosition(5);
      TVizidAdIO io;
      io.SetStreamHeaders(true);
      io.IEBitmap()->Allocate(3, 3, ie8g);
      Load(io, f, dm);
      EXPECT_TRUE(io.Aborting()) << bad;
      EXPECT_EQ(io.IEBitmap()->Width(), 3);
      EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie8g);
    }
  }
}
