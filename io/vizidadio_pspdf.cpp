// PostScript and PDF methods of the I/O component: one-page documents inside
// the save frames, and the multi-page PDF file built one page at a time.
#include "core/iestreams.h"
#include "formats/iepdffilt.h"
#include "formats/iepsfilt.h"
#include "io/vizidadio.h"

void TVizidAdIO::SaveToFilePS(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFilePS(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioPS, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePSStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::SaveToStreamPS(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamPS(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioPS, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePSStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::SaveToFilePDF(const std::string& FileName) {
  if (QueueAsync([this, FileName] { SaveToFilePDF(FileName); })) return;
  TFinishScope finish(*this);
  SaveFileFrame(FileName, ioPDF, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePDFStream(s, b, Params(), pr);
  });
}

void TVizidAdIO::SaveToStreamPDF(TStream& Stream) {
  if (QueueAsync([this, &Stream] { SaveToStreamPDF(Stream); })) return;
  TFinishScope finish(*this);
  SaveStreamFrame(Stream, ioPDF, true, [this](TStream& s, TIEBitmap& b, TIOProgressRecord& pr) {
    WritePDFStream(s, b, Params(), pr);
  });
}

TIEPDFDocument* TVizidAdIO::CreatePDFFile(const std::string& FileName) {
  if (fPDFDocument || fPDFStream) ClosePDFFile();
  SetAborting(false);
  // Raises the creation error when the folder does not take the file.
  auto stream = std::make_unique<TIEWideFileStream>(FileName, ieFileCreateMode, iefcAtomic);
  fPDFDocument = PDFCreateDocument();
  fPDFStream = std::move(stream);
  fPDFFailed = false;
  return fPDFDocument;
}

void TVizidAdIO::AddPDFPage() {
  if (!fPDFDocument || !MakeConsistentBitmap(0)) {
    // Nothing to write to or nothing to write: the document would lack the page.
    if (fPDFDocument) fPDFFailed = true;
    SetAborting(true);
    return;
  }
  SetAborting(false);
  TIOProgressRecord progress = MakeProgress();
  try {
    // The page writer encodes formats other than ie1g and ie24RGB from an
    // ie24RGB copy, so the working bitmap keeps its format and pixels.
    PDFAddImagePage(fPDFDocument, *fIEBitmap, Params(), progress);
  } catch (...) {
    SetAborting(true);
  }
  if (Aborting()) fPDFFailed = true;
}

void TVizidAdIO::ClosePDFFile() {
  if (!fPDFDocument) {
    fPDFStream.reset();
    return;
  }
  if (fPDFFailed) {
    PDFFreeDocument(fPDFDocument);
    SetAborting(true);
  } else {
    SetAborting(false);
    TIOProgressRecord progress = MakeProgress();
    try {
      PDFSaveDocument(fPDFDocument, *fPDFStream, Params(), progress);
      if (!Aborting()) fPDFStream->Commit();
    } catch (...) {
      SetAborting(true);
    }
    PDFFreeDocument(fPDFDocument);  // only when the save itself raised
  }
  // An uncommitted file goes with its stream; the target stays as it was.
  fPDFStream.reset();
  fPDFFailed = false;
}

void TVizidAdIO::ClosePSFile() {
  if (fPSHandle) {
    TNulStream nowhere;  // a handle without its file is only freed
    PSCloseFile(fPSHandle, fPSStream ? *fPSStream : nowhere);
  }
  fPSHandle = nullptr;
  fPSStream.reset();
}

void TVizidAdIO::CloseDocumentsOnDestroy() noexcept {
  try {
    ClosePSFile();
  } catch (...) {
    fPSHandle = nullptr;
    fPSStream.reset();
  }
  try {
    ClosePDFFile();
  } catch (...) {
    PDFFreeDocument(fPDFDocument);
    fPDFStream.reset();
  }
}
