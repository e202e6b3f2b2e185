// Text export of the I/O component: the encoded image as a program constant,
// a hexadecimal list or Base64 lines, or the image as ASCII art.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "core/iebitmap.h"
#include "core/ieencoders.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "io/vizidadio.h"

namespace {

// The identifier of a file's data: its base name with the first "." as "_",
// any other character that cannot stand in an identifier as "_", and "_"
// before a leading digit ("img.png" gives "img_png").
std::string DataIdentifier(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name[dot] = '_';
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) name.insert(0, "_");
  return name;
}

std::string Hex2(uint8_t b) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", b);
  return t;
}

// The bytes as lines of items, each line flushed once longer than 70
// characters; the last byte closes the last line.
void WriteByteLines(TStream& out, const uint8_t* data, int64_t n, const std::string& indent,
                    const std::string& prefix, const std::string& close) {
  std::string line;
  for (int64_t i = 0; i + 1 < n; ++i) {
    line += prefix + Hex2(data[i]) + ",";
    if (line.size() > 70) {
      IEWriteLine(out, indent + line);
      line.clear();
    }
  }
  IEWriteLine(out, indent + line + prefix + Hex2(data[n - 1]) + close);
}

}  // namespace

void TVizidAdIO::SaveToText(const std::string& FileName, TIEFileFormatId FileType, uint8_t Format) {
  TFinishScope finish(*this);
  SetAborting(false);
  if (Format > 3) {
    SetAborting(true);
    return;
  }
  TMemoryStream encoded;
  if (Format <= 2) {
    SaveToStream(encoded, FileType);
    if (Aborting() || encoded.Size() == 0) {
      SetAborting(true);
      return;
    }
  } else if (!MakeConsistentBitmap(IEPixelFormatBit(ie24RGB))) {
    SetAborting(true);
    return;
  }
  TIEWideFileStream out(FileName, ieFileCreateMode, iefcAtomic);
  const uint8_t* data = encoded.Memory();
  const int64_t n = encoded.Size();
  const std::string name = DataIdentifier(FileName);
  switch (Format) {
    case 0:
      IEWriteLine(out, "const");
      IEWriteLine(out, "  " + name + "_Size = " + std::to_string(n) + ";");
      IEWriteLine(out, "  " + name + " : array [0.." + name + "_Size-1] of byte = (");
      WriteByteLines(out, data, n, "    ", "$", ");");
      break;
    case 1:
      IEWriteLine(out, "\\\\ Size=" + std::to_string(n));
      WriteByteLines(out, data, n, "", "0x", "");
      break;
    case 2:
      encoded.SetPosition(0);
      IEBase64EncodeStream(encoded, out, 76, "\r\n");
      break;
    case 3: {
      static const char kRamp[10] = {'W', '@', '#', '*', '+', ':', '.', ',', ' ', char(0x8D)};
      TIEBitmap& b = *fIEBitmap;
      std::string line;
      for (int32_t y = 0; y < b.Height(); ++y) {
        const TRGB* px = b.GetRGBRow(y);
        line.clear();
        for (int32_t x = 0; x < b.Width(); ++x) {
          const int32_t gray =
              (px[x].r * IEGrayWeightRed + px[x].g * IEGrayWeightGreen + px[x].b * IEGrayWeightBlue) / 100;
          const int index = std::min(9, std::max(0, static_cast<int>(gray / 255.0 * 9)));
          line += kRamp[index];
        }
        IEWriteLine(out, line);
      }
      break;
    }
  }
  out.Commit();
  Params().FileName = FileName;
}
