// XMP packets between APP1 payloads and the XMP_Info text, checked against exiv2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/iedicomtags.h"
#include "core/iemarkers.h"
#include "tests/common/testimages.h"
#include "tests/core/test_markers_jpeg.h"

using markers_test::Bytes;

namespace test_xmp {

namespace {

// The explicit length keeps the closing zero byte: 28 characters plus the zero make 29. Without it
// the string would stop at 28 and every offset below would be one short.
const std::string kId("http://ns.adobe.com/xap/1.0/\0", 29);

Bytes Payload(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Stands for the parameter record's XMP field.
struct Record {
  std::string XMP_Info;
};

}  // namespace

TEST(XMP, FindPacket) {
  struct Case {
    const char* name;
    std::string payload;
    // Offset of the first text byte, just past the first zero that follows the identifier. With
    // "extra" after the 28 characters, the zero is at 33 and the text at 34. It may equal the
    // payload size, as in the 31-byte case, where the packet is found but empty.
    int64_t packetAt;  // -1: no packet
  } cases[] = {
      {"identifier and text", kId + "<x/>", 29},
      {"one byte of text", kId + "<", 29},
      {"identifier alone (29 bytes)", kId, -1},
      {"no zero byte in the payload", std::string("http://ns.adobe.com/xap/1.0/<x:xmpmeta>"), -1},
      {"identifier differing after 24 bytes", std::string("http://ns.adobe.com/xap/2.0/extra\0<x/>", 38), 34},
      {"differing inside the first 24 bytes", std::string("http://ns.adobe.org/xap/1.0/\0<x/>", 33), -1},
      {"zero as the last byte", std::string("http://ns.adobe.com/xap/1.0/ab\0", 31), 31},
      {"EXIF payload", std::string("Exif\0\0II*\0\x08\0\0\0 and more bytes than thirty", 40), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = Payload(c.payload);  // exact size, so ASan sees any overread
    const uint8_t* p = IEFindXMPPacket(b.data(), static_cast<int64_t>(b.size()));
    if (c.packetAt < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      EXPECT_EQ(p - b.data(), c.packetAt);
    }
    // The preset text shows that a failed load leaves the field as it was.
    Record r{"before"};
    EXPECT_EQ(IELoadXMPFromBuffer(b.data(), static_cast<int64_t>(b.size()), r), c.packetAt >= 0);
    // substr accepts a position equal to the size, so the 31-byte case expects "before" to be
    // replaced by an empty string.
    EXPECT_EQ(r.XMP_Info, c.packetAt < 0 ? std::string("before") : c.payload.substr(static_cast<size_t>(c.packetAt)));
  }
  EXPECT_EQ(IEFindXMPPacket(nullptr, 100), nullptr);
}

TEST(XMP, SaveBuildsThePayload) {
  std::unique_ptr<uint8_t[]> buf;
  int64_t len = 0;
  IESaveXMPToBuffer(Record{}, buf, len);
  // An empty record still yields the identifier, a payload that IEFindXMPPacket rejects in the
  // table above.
  ASSERT_EQ(len, 29);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.get()), 29), kId);

  IESaveXMPToBuffer(std::string("<x/>"), buf, len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.get()), static_cast<size_t>(len)), kId + "<x/>");

  // A packet too large for one segment is built, and the marker list refuses it.
  const std::string big(IEMaxMarkerPayload - 29 + 1, ' ');
  // The text is IEMaxMarkerPayload - 28 bytes long, so with the 29-byte identifier the payload is
  // exactly one byte over the limit.
  IESaveXMPToBuffer(big, buf, len);
  TIEMarkerList markers;
  EXPECT_FALSE(markers.AddMarker(0xE1, buf.get(), len));
  EXPECT_EQ(markers.Count(), 0);
}

TEST(XMP, RealPayloadsMatchExiv2AndSaveBack) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  const bool exiv2 = markers_test::HaveExiv2();
  for (const char* name : {"xmp_test.jpg", "xmp_padded.jpg"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    Bytes payload;
    int found = 0;
    for (const Bytes& p : markers_test::PayloadsOf(markers_test::ReadFile(path), 0xE1)) {
      // APP1 segments also carry EXIF, so payloads without an XMP packet are passed over.
      if (!IEFindXMPPacket(p.data(), static_cast<int64_t>(p.size()))) continue;
      payload = p;
      ++found;
    }
    // Exactly one match means payload holds the file's only packet, not the last of several.
    ASSERT_EQ(found, 1);
    Record r;
    ASSERT_TRUE(IELoadXMPFromBuffer(payload.data(), static_cast<int64_t>(payload.size()), r));
    if (exiv2) {
      EXPECT_EQ(r.XMP_Info, markers_test::RunExiv2("-pX", path));
    }
    // Only the identifier is removed; any padding around the text must survive, or the save below
    // could not match.
    EXPECT_EQ(r.XMP_Info.size(), payload.size() - 29);

    std::unique_ptr<uint8_t[]> buf;
    int64_t len = 0;
    IESaveXMPToBuffer(r, buf, len);
    // Must stop the test on a mismatch, because memcmp reads payload.size() bytes from buf.
    ASSERT_EQ(len, static_cast<int64_t>(payload.size()));
    EXPECT_EQ(std::memcmp(buf.get(), payload.data(), payload.size()), 0);
  }
}

}  // namespace test_xmp
