// The printer: the stand-in for the platform's printer object over Qt's print
// support. A document is begun and ended by its user; between the two, Canvas()
// draws on the current page in device pixels at Resolution() dots per inch,
// with (0, 0) at the top left of the printable area. Output goes to the
// system's print queue, or to a PDF file (SetPdfOutput), which tests use.
#pragma once
#include <memory>
#include <string>

class QPrinter;
class QPainter;
class TCanvas;

class TPrinter {
public:
  TPrinter();
  ~TPrinter();
  TPrinter(const TPrinter&) = delete;
  TPrinter& operator=(const TPrinter&) = delete;

  // Settings, applied before BeginDoc.
  // Output into a PDF file; an empty path sends the next documents to the
  // system's default printer again.
  void SetPdfOutput(const std::string& path);
  void SetResolution(int dpi);
  int Resolution() const;
  // Paper of width x height inches (portrait).
  void SetPageSizeInches(double width, double height);
  // Full page: the printable area is the whole paper, no device margins.
  void SetFullPage(bool fullPage);
  void SetTitle(const std::string& title);

  // False when the document could not be begun (nothing printed).
  bool BeginDoc();
  void NewPage();
  void EndDoc();
  // Ends the document, discarding what was not yet sent.
  void Abort();
  bool Printing() const { return painter_ != nullptr; }
  // The page's canvas while printing, nullptr otherwise.
  TCanvas* Canvas() const { return canvas_.get(); }
  // The printable area in device pixels.
  int PageWidth() const;
  int PageHeight() const;

  // Qt access, for the platform layer only.
  QPrinter* Device() const { return printer_.get(); }

private:
  std::unique_ptr<QPrinter> printer_;
  std::unique_ptr<QPainter> painter_;
  std::unique_ptr<TCanvas> canvas_;
};

// What a canvas's device tells of itself: its resolution (a printer's, or an
// image's dots per inch) and its drawable size in device pixels (a printer's
// printable area). False, all 0, for a canvas without a device.
bool IEGetCanvasDeviceCaps(TCanvas* canvas, int& dpiX, int& dpiY, int& width, int& height);

// True when the system names a default printer (none without a print
// system or with no queue).
bool IEHaveDefaultPrinter();

// The process-wide printer (created on first use; needs a GUI application).
TPrinter* Printer();
// Frees the process-wide printer (at shut-down).
void FreePrinter();
