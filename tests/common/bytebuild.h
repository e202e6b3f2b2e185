// Appending little- and big-endian integers to a byte string: how the tests
// that build hostile files by hand write their headers.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>

namespace testbytes {

inline void Put16(std::string& b, uint32_t v) {
  b += char(v & 0xFF);
  b += char((v >> 8) & 0xFF);
}
inline void Put32(std::string& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline void Put16BE(std::string& b, uint32_t v) {
  b += char((v >> 8) & 0xFF);
  b += char(v & 0xFF);
}
inline void Put32BE(std::string& b, uint32_t v) {
  Put16BE(b, v >> 16);
  Put16BE(b, v & 0xFFFF);
}

// One little-endian TIFF directory entry; a single SHORT value stands in
// the first two bytes of the value field.
inline void PutTIFFEntry(std::string& b, uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
  Put16(b, tag);
  Put16(b, type);
  Put32(b, count);
  if (type == 3 && count == 1) {
    Put16(b, value);
    Put16(b, 0);
  } else {
    Put32(b, value);
  }
}

// A JPEG 2000 code stream of one 8-bit component, one tile, five
// decomposition levels and an empty packet for each resolution: complete,
// and a flat image of any size. A comment of `commentBytes` bytes stands in
// the main header where that is not 0.
inline std::string J2KFlat(uint32_t w, uint32_t h, size_t commentBytes = 0) {
  std::string b("\xff\x4f\xff\x51", 4);
  Put16BE(b, 41);
  Put16BE(b, 0);
  for (uint32_t v : {w, h, 0u, 0u, w, h, 0u, 0u}) Put32BE(b, v);
  Put16BE(b, 1);
  b += std::string("\x07\x01\x01", 3);
  b += std::string("\xff\x52\x00\x0c\x00\x00\x00\x01\x00\x05\x04\x04\x00\x01", 14);  // COD
  b += std::string("\xff\x5c\x00\x13\x40", 5) + std::string(16, '\x48');                   // QCD
  if (commentBytes) {
    b += std::string("\xff\x64", 2);  // COM, Latin-1 text
    Put16BE(b, uint32_t(commentBytes + 4));
    Put16BE(b, 1);
    b += std::string(commentBytes, 'x');
  }
  const std::string body(6, '\0');
  b += std::string("\xff\x90\x00\x0a\x00\x00", 6);
  Put32BE(b, uint32_t(12 + 2 + body.size()));
  b += std::string("\x00\x01\xff\x93", 4);
  return b + body + std::string("\xff\xd9", 2);
}

// A one-component 8-bit JPEG of w x h with the frame marker `sof` (0xC0
// baseline, 0xC9 arithmetic), flat tables and a scan of `coded` zero bytes:
// a flat image of any size.
inline std::string JPEGGray(uint8_t sof, uint32_t w, uint32_t h, size_t coded) {
  std::string b("\xff\xd8", 2);
  b += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');  // DQT
  b += '\xff';
  b += char(sof);
  b += std::string("\x00\x0b\x08", 3);
  Put16BE(b, h);
  Put16BE(b, w);
  b += std::string("\x01\x01\x11\x00", 4);
  b += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);  // SOS
  return b + std::string(coded, '\0') + std::string("\xff\xd9", 2);
}

// A DICOM file (preamble, explicit VR little endian meta and data set) of
// `frames` 8-bit gray frames of rows x columns in transfer syntax `syntax`
// (the frame count element written where it is not 1); the pixel data
// element's tag and VR are written here, `pixelElement` holds its length and
// value (a native length and the pixels, or the undefined length and an
// encapsulated sequence).
inline std::string DICOMGray8(std::string syntax, uint32_t rows, uint32_t columns, const std::string& pixelElement,
                              uint32_t frames = 1) {
  auto element = [](uint16_t group, uint16_t elem, const char* vr, const std::string& value) {
    std::string b;
    Put16(b, group);
    Put16(b, elem);
    b += std::string(vr, 2);
    Put16(b, uint32_t(value.size()));
    return b + value;
  };
  auto us = [](uint32_t v) {
    std::string b;
    Put16(b, v);
    return b;
  };
  if (syntax.size() % 2) syntax += '\0';
  std::string b(128, '\0');
  b += "DICM";
  b += element(0x0002, 0x0010, "UI", syntax);
  b += element(0x0028, 0x0002, "US", us(1));
  b += element(0x0028, 0x0004, "CS", "MONOCHROME2 ");
  if (frames != 1) {
    std::string count = std::to_string(frames);
    if (count.size() % 2) count += ' ';
    b += element(0x0028, 0x0008, "IS", count);
  }
  b += element(0x0028, 0x0010, "US", us(rows));
  b += element(0x0028, 0x0011, "US", us(columns));
  b += element(0x0028, 0x0100, "US", us(8));
  b += element(0x0028, 0x0101, "US", us(8));
  b += element(0x0028, 0x0102, "US", us(7));
  b += element(0x0028, 0x0103, "US", us(0));
  Put16(b, 0x7FE0);
  Put16(b, 0x0010);
  b += "OB";
  Put16(b, 0);
  return b + pixelElement;
}

// The pixel data element's length and value for compressed frames: the
// undefined length, an empty offset table, one fragment holding `frame`
// (padded to an even length) and the sequence's end.
inline std::string DICOMEncapsulated(std::string frame) {
  if (frame.size() % 2) frame += '\0';
  std::string b;
  Put32(b, 0xFFFFFFFF);
  Put16(b, 0xFFFE);
  Put16(b, 0xE000);
  Put32(b, 0);
  Put16(b, 0xFFFE);
  Put16(b, 0xE000);
  Put32(b, uint32_t(frame.size()));
  b += frame;
  Put16(b, 0xFFFE);
  Put16(b, 0xE0DD);
  Put32(b, 0);
  return b;
}

// The bytes deflated (zlib stream, best compression).
inline std::string Deflated(const std::string& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
  z.resize(n);
  return z;
}

// One PNG chunk: length, type, data and CRC.
inline std::string PNGChunk(const char* type, const std::string& data) {
  std::string b;
  Put32BE(b, uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  b += body;
  Put32BE(b, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return b;
}

}  // namespace testbytes
