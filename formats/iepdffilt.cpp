/*
 * Builds a PDF in memory, one page for each bitmap, and writes it out in one go. PDFCreateDocument
 * sets up the catalog and one resource dictionary shared by the pages, PDFAddImagePage encodes a
 * bitmap into a private store and then links image, content stream and page, and PDFSaveDocument
 * writes everything and uses the document up. Until that save the output stream is untouched, so a
 * page that fails leaves no trace in it. WritePDFStream runs the whole sequence for a single
 * bitmap.
 */
#include "formats/iepdffilt.h"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/iegeom.h"
#include "core/ieencoders.h"
#include "core/ieparams.h"
#include "core/iepdf.h"
#include "core/iestreams.h"
#include "formats/iepagecodec.h"

struct TIEPDFDocument {
  TIEPDFObjectTable Objects;  // owns every object
  // These lists and the pointers below only refer to objects that the table frees, so none of them
  // may be deleted on its own.
  std::vector<TIEPDFDictionaryObject*> Pages;
  std::vector<TIEPDFStreamObject*> Images;
  std::vector<TIEPDFStreamObject*> Contents;
  TIEPDFDictionaryObject* Catalog = nullptr;
  TIEPDFDictionaryObject* Resources = nullptr;
  TIEPDFDictionaryObject* XObjects = nullptr;  // the resources' /XObject entry

  TIEPDFDocument() = default;
  // A copy would free the same objects a second time.
  TIEPDFDocument(const TIEPDFDocument&) = delete;
  TIEPDFDocument& operator=(const TIEPDFDocument&) = delete;
  ~TIEPDFDocument() { IEPDFFreeObjects(Objects); }
};

namespace {

// Where a page's image data waits until the document is saved: a private
// temporary file, or memory when no such file can be made.
std::unique_ptr<TStream> NewImageStore() {
  // Only a failure to create the file falls back to memory; errors in later writes are not handled
  // here.
  try {
    return std::make_unique<TIETemporaryFileStream>();
  } catch (...) {
    return std::make_unique<TMemoryStream>();
  }
}

TIEPDFArrayObject* NumberArray(std::initializer_list<double> values) {
  auto* a = new TIEPDFArrayObject();
  for (double v : values) a->Add(new TIEPDFNumericObject(v));
  return a;
}

TIEPDFNameObject* Name(const char* name) { return new TIEPDFNameObject(name); }

// The whole LZW code stream of Rows() rows; each row is prepared by MakeRow.
template <class MakeRow>
bool EncodeLZW(TTIFFLZWCompressProc lzw, int32_t height, int64_t rowBytes, TStream& out, TIEPageProgress& progress,
               MakeRow makeRow) {
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  TIFFLZWCompState* state = nullptr;
  progress.Record.SetUnits(height);
  for (int32_t y = 0; y < height && !progress.Failed(); ++y) {
    makeRow(y, row.data());
    lzw(row.data(), rowBytes, out, state, progress.Flag());
    progress.Record.ReportChange(y + 1);
  }
  // The loop may have stopped early, but this call is still needed to free the state.
  lzw(nullptr, 0, out, state, progress.Flag());  // ends the code stream, frees the state
  return !progress.Failed();
}

// Rows written as they are (after makeRow), no filter.
template <class MakeRow>
bool EncodePlain(int32_t height, int64_t rowBytes, TStream& out, TIEPageProgress& progress, MakeRow makeRow) {
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  progress.Record.SetUnits(height);
  for (int32_t y = 0; y < height && !progress.Failed(); ++y) {
    makeRow(y, row.data());
    IESafeStreamWrite(out, progress.Flag(), row.data(), rowBytes);
    progress.Record.ReportChange(y + 1);
  }
  return !progress.Failed();
}

// All rows joined and run-length encoded as one block (RunLengthDecode).
template <typename MakeRow>
bool EncodeRunLength(int32_t height, int64_t rowBytes, TStream& out, TIEPageProgress& progress, MakeRow makeRow) {
  // The whole image is held in memory here: 3000 x 2000 RGB pixels take 9000 * 2000 = 18,000,000
  // bytes. Nothing reaches out until every row is prepared, so a cancel during the loop writes no
  // data.
  std::vector<uint8_t> joined(static_cast<size_t>(rowBytes * height));
  progress.Record.SetUnits(height);
  for (int32_t y = 0; y < height && !progress.Failed(); ++y) {
    makeRow(y, joined.data() + rowBytes * y);
    progress.Record.ReportChange(y + 1);
  }
  if (progress.Failed()) return false;
  std::vector<uint8_t> packed = IERunLengthEncode(joined.data(), static_cast<int64_t>(joined.size()));
  IESafeStreamWrite(out, progress.Flag(), packed.data(), static_cast<int64_t>(packed.size()));
  return !progress.Failed();
}

std::string CreationDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 202403. The time is local
  // and carries no zone.
  std::snprintf(text, sizeof text, "D:%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

// The caller owns the result and ends it with PDFSaveDocument or PDFFreeDocument. Resources goes
// into the object table so that pages can share it, while the XObject dictionary stays nested
// inside it and is freed with it. The XObjects pointer is kept because each added page enters its
// image there.
TIEPDFDocument* PDFCreateDocument() {
  auto* doc = new TIEPDFDocument();
  doc->Catalog = IEPDFCreateCatalog(doc->Objects);
  doc->Resources = new TIEPDFDictionaryObject();
  auto* procSet = new TIEPDFArrayObject();
  procSet->Add(Name("PDF"));
  procSet->Add(Name("ImageB"));
  doc->Resources->Add("ProcSet", procSet);
  doc->XObjects = new TIEPDFDictionaryObject();
  doc->Resources->Add("XObject", doc->XObjects);
  IEPDFAddObject(doc->Objects, doc->Resources);
  return doc;
}

namespace {
// Encodes the image completely before touching Document, so a failed or cancelled page leaves the
// document as it was. Params is not protected in this way: BitsPerSample, SamplesPerPixel and, for
// some bilevel pages, PDF_Compression are changed in the caller's record even when the page fails
// later.
void AddImagePage(TIEPDFDocument* Document, TIEBitmap& Bitmap, TIOParamsVals& Params, TIEPageProgress& progress) {
  if (!Document) {
    progress.Fail();
    return;
  }
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* source = IEPageSource(Bitmap, copy);
  if (!source) {
    progress.Fail();
    return;
  }
  const int32_t width = source->Width();
  const int32_t height = source->Height();
  const bool bilevel = source->PixelFormat() == ie1g;
  Params.BitsPerSample = bilevel ? 1 : 8;
  Params.SamplesPerPixel = bilevel ? 1 : 3;

  // A compressor in the record wins over the global one. Both may be null, and compression 5 then
  // writes plain rows.
  TTIFFLZWCompressProc lzw = Params.TIFF_LZWCompress ? Params.TIFF_LZWCompress : IETIFFLZWCompressProc.load();
  std::unique_ptr<TStream> data = NewImageStore();
  auto image = std::make_unique<TIEPDFStreamObject>();
  TIEPDFDictionaryObject* dict = image->Dictionary();
  dict->Remove("Length");  // written last, when the data is written
  dict->Add("Type", Name("XObject"));
  dict->Add("Subtype", Name("Image"));

  bool complete = false;
  if (bilevel) {
    // Rows are packed 8 pixels to a byte and rounded up: a width of 10 gives 17 / 8 = 2 bytes.
    const int64_t k = (static_cast<int64_t>(width) + 7) / 8;
    // JPEG cannot hold 1-bit samples, so a bilevel page asked for as JPEG becomes two-dimensional
    // Group 3 fax.
    if (Params.PDF_Compression == 4) Params.PDF_Compression = 3;
    const auto copyRow = [&](int32_t y, uint8_t* row) {
      const uint8_t* s = source->GetScanline(y);
      std::copy(s, s + k, row);
    };
    switch (Params.PDF_Compression) {
      case 1: {
        complete = EncodeRunLength(height, k, *data, progress, copyRow);
        auto* filter = new TIEPDFArrayObject();
        filter->Add(Name("RunLengthDecode"));
        dict->Add("Filter", filter);
        break;
      }
      case 2:
      case 3: {
        complete = IEPageEncodeFax(*source, Params.PDF_Compression == 2, *data, progress);
        dict->Add("Filter", Name("CCITTFaxDecode"));
        auto* parms = new TIEPDFDictionaryObject();
        // K has to match the encoder chosen above: negative means Group 4, positive means mixed
        // one- and two-dimensional Group 3. Both tests compare with 2 and must change together.
        parms->Add("K", new TIEPDFNumericObject(Params.PDF_Compression == 2 ? -1 : 1));
        // The encoder codes the inverted rows, so 0 bits decode as black.
        parms->Add("BlackIs1", new TIEPDFBooleanObject(false));
        // A reader would assume 1728 columns without this entry.
        parms->Add("Columns", new TIEPDFNumericObject(width));
        parms->Add("Rows", new TIEPDFNumericObject(height));
        parms->Add("EndOfLine", new TIEPDFBooleanObject(false));
        parms->Add("Uncompressed", new TIEPDFBooleanObject(true));
        parms->Add("EncodedByteAlign", new TIEPDFBooleanObject(false));
        // With no end-of-block code promised, the reader relies on Rows to know where the image
        // stops.
        parms->Add("EndOfBlock", new TIEPDFBooleanObject(false));
        dict->Add("DecodeParms", parms);
        break;
      }
      case 5:
        if (lzw) {
          complete = EncodeLZW(lzw, height, k, *data, progress, copyRow);
          dict->Add("Filter", Name("LZWDecode"));
          break;
        }
        [[fallthrough]];  // no LZW encoder: uncompressed
      default:
        complete = EncodePlain(height, k, *data, progress, copyRow);
        break;
    }
    // In DeviceGray a 1 bit is white, so the run-length, LZW and plain branches can store the
    // bitmap's bits without inverting them.
    dict->Add("ColorSpace", Name("DeviceGray"));
    dict->Add("BitsPerComponent", new TIEPDFNumericObject(1));
  } else {
    const int64_t rowBytes = static_cast<int64_t>(width) * 3;
    const auto rgbRow = [&](int32_t y, uint8_t* row) { IEPageRowToRGB(source->GetScanline(y), width, row); };
    const char* space = "DeviceRGB";
    // The fax values 2 and 3 have no meaning for colour and end in the plain branch, as does 5
    // without a compressor.
    if (Params.PDF_Compression == 5 && lzw) {
      complete = EncodeLZW(lzw, height, rowBytes, *data, progress, rgbRow);
      dict->Add("Filter", Name("LZWDecode"));
    } else if (Params.PDF_Compression == 4) {
      complete = IEPageEncodeJpeg(*source, Params, *data, progress);
      dict->Add("Filter", Name("DCTDecode"));
      // The colour space must name as many components as the JPEG data has: one for grey,
      // otherwise three, since IEPageEncodeJpeg replaces the four-component settings.
      if (Params.JPEG_ColorSpace == 1) space = "DeviceGray";
    } else if (Params.PDF_Compression == 1) {
      // Run-length coding suits the flat areas of a page round a picture.
      complete = EncodeRunLength(height, rowBytes, *data, progress, rgbRow);
      auto* filter = new TIEPDFArrayObject();
      filter->Add(Name("RunLengthDecode"));
      dict->Add("Filter", filter);
    } else {
      complete = EncodePlain(height, rowBytes, *data, progress, rgbRow);
    }
    dict->Add("ColorSpace", Name(space));
    dict->Add("BitsPerComponent", new TIEPDFNumericObject(8));
  }
  // An incomplete encoding also sets the flag, so callers need to test only that. The image and
  // its store are released on return.
  if (!complete || progress.Failed()) {
    progress.Fail();
    return;
  }
  dict->Add("Width", new TIEPDFNumericObject(width));
  dict->Add("Height", new TIEPDFNumericObject(height));
  image->SetSourceStream(std::move(data));

  const int32_t paperWidth = Params.PDF_PaperWidth;
  const int32_t paperHeight = Params.PDF_PaperHeight;
  int32_t fitWidth = 1, fitHeight = 1;
  IEFitSize(width, height, paperWidth, paperHeight, fitWidth, fitHeight);

  // From here on nothing can fail: the page is added whole.
  TIEPDFStreamObject* imageObject = image.release();
  IEPDFAddObject(Document->Objects, imageObject);
  Document->Images.push_back(imageObject);
  // Counted after the push, so the first image is lm1. The content stream and the XObject entry
  // must use the same name or the page would not find its image.
  const std::string n = std::to_string(Document->Images.size());
  // PDF measures from the bottom left, so the offset paperHeight - fitHeight puts the image at the
  // top left. A 595 x 446 fit on 595 x 842 paper gives "595 0 0 446 0 396 cm", which scales the
  // unit square of the image to that size.
  const std::string text = "q\n" + std::to_string(fitWidth) + " 0 0 " + std::to_string(fitHeight) + " 0 " +
                           std::to_string(static_cast<int64_t>(paperHeight) - fitHeight) + " cm\n/lm" + n +
                           " Do\nQ";
  TIEPDFStreamObject* content = TIEPDFStreamObject::CreateFromBuffer(text.data(), static_cast<int64_t>(text.size()));
  IEPDFAddObject(Document->Objects, content);
  Document->Contents.push_back(content);
  // Reads ObjectNumber, so the image must already be in the object table.
  Document->XObjects->Add("lm" + n, new TIEPDFRefObject(imageObject->ObjectNumber, 0));
  IEPDFAddPage(Document->Objects, Document->Pages, Document->Resources, content->ObjectNumber,
               NumberArray({0, 0, static_cast<double>(paperWidth), static_cast<double>(paperHeight)}));
}
}  // namespace

void PDFAddImagePage(TIEPDFDocument* Document, TIEBitmap& Bitmap, TIOParamsVals& Params,
                     TIOProgressRecord& Progress) {
  TIEPageProgress progress(Progress);
  try {
    AddImagePage(Document, Bitmap, Params, progress);
  } catch (...) {
    // Out of memory or a stream error: the page is not added.
    progress.Fail();
  }
}

void PDFSaveDocument(TIEPDFDocument*& Document, TStream& Stream, TIOParamsVals& Params,
                     TIOProgressRecord& Progress) {
  // A null document is ignored without setting the abort flag.
  if (!Document) return;
  std::unique_ptr<TIEPDFDocument> doc(Document);
  // From here doc frees the document on success and failure alike, and the caller's pointer can no
  // longer reach it.
  Document = nullptr;
  try {
    // The page tree and the info dictionary must be in the table before IEPDFWriteObjects writes
    // it out.
    IEPDFCreatePages(doc->Objects, doc->Pages);
    auto* info = new TIEPDFDictionaryObject();
    IEPDFAddObject(doc->Objects, info);
    const std::pair<const char*, const std::string*> fields[] = {
        {"Title", &Params.PDF_Title},       {"Author", &Params.PDF_Author},   {"Subject", &Params.PDF_Subject},
        {"Keywords", &Params.PDF_Keywords}, {"Creator", &Params.PDF_Creator}, {"Producer", &Params.PDF_Producer},
    };
    for (const auto& [key, value] : fields)
      if (!value->empty()) info->Add(key, new TIEPDFStringObject(*value, true));
    info->Add("CreationDate", new TIEPDFStringObject(CreationDate()));
    IEPDFWriteHeader(Stream);
    IEPDFWriteObjects(Stream, doc->Objects);
    IEPDFWriteTrailer(Stream, doc->Objects, info);
  } catch (...) {
    // Stream may already hold part of the file at this point.
    Progress.Abort();
  }
}

void PDFFreeDocument(TIEPDFDocument*& Document) {
  delete Document;
  Document = nullptr;
}

void WritePDFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress) {
  // PDFAddImagePage wraps this record again but keeps its flag, which is never null, so a failure
  // there is seen by the test below even when the caller gave no flag.
  TIEPageProgress progress(Progress);
  TIEPDFDocument* doc = PDFCreateDocument();
  PDFAddImagePage(doc, Bitmap, Params, progress.Record);
  if (progress.Failed()) {
    PDFFreeDocument(doc);
    return;
  }
  // No free is needed afterwards, as saving takes the document over.
  PDFSaveDocument(doc, Stream, Params, progress.Record);
}
