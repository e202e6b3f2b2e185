#include "formats/iepsfilt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iegeom.h"
#include "core/ieencoders.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/iepagecodec.h"

// The two places a document keeps: where the "%%Pages: " line starts and
// where the next page (or the trailer) goes. Failed is set when the header
// could not be written; such a document takes no pages.
struct TIEPSDocument {
  int64_t PagesLine = 0;
  int64_t NextPage = 0;
  int32_t Pages = 0;  // pages written whole, when the stream cannot be read back
  bool Failed = false;
};

namespace {

constexpr char kPsEOL[] = "\r\n";
constexpr int kPagesLabel = 9;   // "%%Pages: "
constexpr int kPagesField = 6;   // the count, padded with spaces

// Writes through the flag: a short write sets it, and once it is set nothing
// more is written.
class TLineWriter {
public:
  TLineWriter(TStream& stream, std::atomic<bool>* flag) : fStream(stream), fFlag(flag) {}
  void Put(const std::string& text) {
    if (!fFlag->load() && !text.empty()) IESafeStreamWrite(fStream, fFlag, text.data(), int64_t(text.size()));
  }
  void Line(const std::string& text) { Put(text + kPsEOL); }
  bool Failed() const { return fFlag->load(); }

private:
  TStream& fStream;
  std::atomic<bool>* fFlag;
};

// "Thu Dec 12 14:05:09 2024" in English whatever the locale, so the file stays
// 7-bit.
std::string PsCreationDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  return text;
}

// A title of printable ASCII as it is; any other as a PostScript string with
// the other bytes as \ooo, so no line break or 8-bit byte reaches the file.
std::string TitleText(const std::string& title) {
  const bool plain = std::all_of(title.begin(), title.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (plain) return title;
  std::string out = "(";
  for (unsigned char c : title) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out + ")";
}

std::string PagesLine(int32_t count) {
  std::string n = std::to_string(count);
  if (n.size() < kPagesField) n.append(kPagesField - n.size(), ' ');
  return "%%Pages: " + n;
}

// The count on the "%%Pages: " line, or the document's own when the stream
// cannot be read back; a field that is no number counts 1.
int32_t ReadPageCount(TIEPSDocument& doc, TStream& stream) {
  char line[15];
  try {
    stream.SetPosition(doc.PagesLine);
    if (stream.Read(line, sizeof line) != static_cast<int64_t>(sizeof line)) return doc.Pages;
  } catch (...) {
    return doc.Pages;
  }
  std::string field(line + kPagesLabel, 5);
  field.erase(0, field.find_first_not_of(' '));
  field.erase(field.find_last_not_of(' ') + 1);
  if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 1;
  return static_cast<int32_t>(std::stol(field));
}

// The page's data: the operator line, then the ASCII85 blocks, each ending
// with its end marker and CR LF. Empty when the encoding failed.
std::string EncodePage(TIEBitmap& bitmap, TIOParamsVals& params, int compression, TIEPageProgress& progress) {
  const int32_t width = bitmap.Width();
  const int32_t height = bitmap.Height();
  const bool bilevel = bitmap.PixelFormat() == ie1g;
  std::string data = bilevel ? "image\r\n" : "colorimage\r\n";
  if (bilevel && compression == 0) {
    // All rows joined, run-length encoded once, ASCII85 encoded once.
    const int64_t k = (static_cast<int64_t>(width) + 7) / 8;
    std::vector<uint8_t> joined(static_cast<size_t>(k * height));
    progress.Record.SetUnits(height);
    for (int32_t y = 0; y < height && !progress.Failed(); ++y) {
      const uint8_t* row = bitmap.GetScanline(y);
      std::copy(row, row + k, joined.begin() + k * y);
      progress.Record.ReportChange(y + 1);
    }
    if (progress.Failed()) return std::string();
    const std::vector<uint8_t> packed = IERunLengthEncode(joined.data(), static_cast<int64_t>(joined.size()));
    data += IEASCII85Encode(packed.data(), static_cast<int64_t>(packed.size()));
    return data;
  }
  if (bilevel || compression == 3) {
    TMemoryStream encoded;
    const bool ok = bilevel ? IEPageEncodeFax(bitmap, compression == 1, encoded, progress)
                            : IEPageEncodeJpeg(bitmap, params, encoded, progress);
    if (!ok) return std::string();
    data += IEASCII85Encode(encoded.Memory(), encoded.Size());
    return data;
  }
  // Run-length planes: red, green and blue of each row as separate blocks.
  std::vector<uint8_t> plane(static_cast<size_t>(width));
  progress.Record.SetUnits(height);
  for (int32_t y = 0; y < height && !progress.Failed(); ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    for (int channel = 2; channel >= 0; --channel) {
      for (int32_t x = 0; x < width; ++x) plane[x] = row[3 * x + channel];
      const std::vector<uint8_t> packed = IERunLengthEncode(plane.data(), width);
      data += IEASCII85Encode(packed.data(), static_cast<int64_t>(packed.size()));
    }
    progress.Record.ReportChange(y + 1);
  }
  if (progress.Failed()) return std::string();
  return data;
}

void AddPage(TIEPSDocument* doc, TStream& stream, TIEBitmap& bitmap, TIEPageProgress& progress,
             TIOParamsVals& params) {
  if (!doc || doc->Failed) {
    progress.Fail();
    return;
  }
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* source = IEPageSource(bitmap, copy);
  if (!source) {
    progress.Fail();
    return;
  }
  const bool bilevel = source->PixelFormat() == ie1g;
  params.BitsPerSample = bilevel ? 1 : 8;
  params.SamplesPerPixel = bilevel ? 1 : 3;
  int compression = params.PS_Compression;
  if (bilevel && compression > 2) compression = 0;  // no other encoding holds 1-bit rows
  const int32_t width = source->Width(), height = source->Height();
  const int32_t paperWidth = params.PS_PaperWidth, paperHeight = params.PS_PaperHeight;
  int32_t fitWidth = 1, fitHeight = 1;
  IEFitSize(width, height, paperWidth, paperHeight, fitWidth, fitHeight);

  const std::string data = EncodePage(*source, params, compression, progress);
  if (data.empty() || progress.Failed()) {
    progress.Fail();
    return;
  }
  const int32_t number = ReadPageCount(*doc, stream) + 1;
  const std::string w = std::to_string(width), h = std::to_string(height);

  stream.SetPosition(doc->NextPage);
  TLineWriter out(stream, progress.Flag());
  out.Line("%%Page: " + std::to_string(number) + " " + std::to_string(number));
  out.Line("0 " + std::to_string(paperHeight) + " translate");
  out.Line(std::to_string(fitWidth) + " -" + std::to_string(fitHeight) + " scale");
  out.Line(w + " " + h + " " + std::to_string(params.BitsPerSample));
  out.Line("[ " + w + " 0 0 " + h + " 0 0 ]");
  if (!bilevel && compression == 3) {
    out.Line("currentfile /ASCII85Decode filter << >> /DCTDecode filter");
    out.Line(params.JPEG_ColorSpace == 1 ? "false 1" : "false 3");
  } else if (!bilevel) {
    for (const char* s : {"rstr", "gstr", "bstr"}) out.Line(std::string("/") + s + " " + w + " string def");
    for (const char* s : {"rstr", "gstr", "bstr"})
      out.Line(std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + s +
               " readstring pop}");
    out.Line("true 3");
  } else if (compression == 0) {
    out.Line("currentfile /ASCII85Decode filter /RunLengthDecode filter");
  } else {
    // The encoder codes the inverted rows, so 0 bits decode as black.
    out.Line(std::string("currentfile /ASCII85Decode filter << /K ") + (compression == 1 ? "-1" : "1") +
             " /BlackIs1 false /Columns " + w + " /Rows " + h +
             " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> /CCITTFaxDecode "
             "filter");
  }
  out.Line("%%BeginData:      " + std::to_string(data.size()) + " ASCII Bytes");
  out.Put(data);
  out.Line("%%EndData");
  out.Line("showpage");
  if (out.Failed()) return;
  const int64_t end = stream.Position();
  // Only a page written whole is counted.
  stream.SetPosition(doc->PagesLine);
  out.Put(PagesLine(number));
  if (out.Failed()) return;
  doc->Pages = number;
  doc->NextPage = end;
  stream.SetPosition(end);
}

// Writes the trailer and frees the handle; false when the trailer could not
// be written whole or the document had failed.
bool CloseDocument(TIEPSDocument*& handle, TStream& stream) {
  if (!handle) return true;
  std::unique_ptr<TIEPSDocument> doc(handle);
  handle = nullptr;
  std::atomic<bool> failed{doc->Failed};
  try {
    stream.SetPosition(doc->NextPage);
    TLineWriter out(stream, &failed);
    out.Line("%%Trailer");
    out.Line("%%EOF");
    // Leaves no bytes of a page that failed after the trailer.
    if (!failed && stream.Size() > stream.Position()) stream.SetSize(stream.Position());
  } catch (...) {
    failed = true;
  }
  return !failed;
}

}  // namespace

TIEPSDocument* PSCreateFile(TStream& Stream, TIOParamsVals& Params) {
  auto* doc = new TIEPSDocument();
  std::atomic<bool> failed{false};
  try {
    TLineWriter out(Stream, &failed);
    out.Line("%!PS-Adobe-3.0");
    out.Line("%%Creator: VizidAd by DuDoduvivure");
    out.Line("%%Title: " + TitleText(Params.PS_Title));
    out.Line("%%CreationDate: " + PsCreationDate());
    out.Line("%%DocumentData: Clean7Bit");
    out.Line("%%LanguageLevel: 2");
    doc->PagesLine = Stream.Position();
    out.Line(PagesLine(0));
    out.Line("%%BoundingBox: 0 0 " + std::to_string(Params.PS_PaperWidth) + " " +
             std::to_string(Params.PS_PaperHeight));
    out.Line("%%EndComments");
    doc->NextPage = Stream.Position();
  } catch (...) {
    failed = true;
  }
  doc->Failed = failed;
  return doc;
}

void PSAddPage(TIEPSDocument* Handle, TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress,
               TIOParamsVals& Params) {
  TIEPageProgress progress(Progress);
  try {
    AddPage(Handle, Stream, Bitmap, progress, Params);
  } catch (...) {
    // Out of memory or a stream that cannot seek: the page is not counted.
    progress.Fail();
  }
}

void PSCloseFile(TIEPSDocument*& Handle, TStream& Stream) { CloseDocument(Handle, Stream); }

void WritePSStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  TIEPageProgress progress(Progress);
  TIEPSDocument* doc = PSCreateFile(Stream, Params);
  if (doc->Failed) progress.Fail();
  PSAddPage(doc, Stream, Bitmap, progress.Record, Params);
  if (!CloseDocument(doc, Stream)) progress.Fail();
}
