/*
 * Drives one QPrinter that lives as long as its TPrinter, while the painter and canvas exist only
 * during a document. The painter doubles as the printing state: BeginDoc creates it, EndDoc
 * destroys it, and the other document calls test it first. A shared instance is created on demand
 * under a lock, and a separate query reads the metrics of a canvas's device.
 */
#include "platform/devices/printer.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <mutex>

#include "platform/graphics/canvas.h"

TPrinter::TPrinter() : printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {}

TPrinter::~TPrinter() {
  // A document still open is finished here, not aborted.
  if (Printing()) EndDoc();
}

void TPrinter::SetPdfOutput(const std::string& path) {
  if (path.empty()) {
    printer_->setOutputFileName(QString());
    printer_->setOutputFormat(QPrinter::NativeFormat);
    const QPrinterInfo system = QPrinterInfo::defaultPrinter();
    // Without a default printer the name is left as it was.
    if (!system.isNull()) printer_->setPrinterName(system.printerName());
    return;
  }
  printer_->setOutputFormat(QPrinter::PdfFormat);
  printer_->setOutputFileName(QString::fromStdString(path));
}

void TPrinter::SetResolution(int dpi) {
  if (dpi > 0) printer_->setResolution(dpi);
}

int TPrinter::Resolution() const { return printer_->resolution(); }

void TPrinter::SetPageSizeInches(double width, double height) {
  // ExactMatch keeps the given size instead of snapping to a nearby standard one.
  if (width > 0 && height > 0)
    printer_->setPageSize(QPageSize(QSizeF(width, height), QPageSize::Inch, QString(), QPageSize::ExactMatch));
}

void TPrinter::SetFullPage(bool fullPage) { printer_->setFullPage(fullPage); }

void TPrinter::SetTitle(const std::string& title) { printer_->setDocName(QString::fromStdString(title)); }

bool TPrinter::BeginDoc() {
  if (Printing()) return false;
  auto painter = std::make_unique<QPainter>();
  if (!painter->begin(printer_.get())) return false;
  // Stored only after begin succeeded, so a failed start leaves Printing() false and BeginDoc can
  // be tried again.
  painter_ = std::move(painter);
  canvas_ = std::make_unique<TCanvas>(painter_.get());
  return true;
}

void TPrinter::NewPage() {
  if (Printing()) printer_->newPage();
}

void TPrinter::EndDoc() {
  if (!Printing()) return;
  // The canvas goes first because it was built on the raw painter pointer.
  canvas_.reset();
  painter_->end();
  painter_.reset();
}

void TPrinter::Abort() {
  if (!Printing()) return;
  // Must precede EndDoc, whose painter end would otherwise complete the document normally.
  printer_->abort();
  EndDoc();
}

int TPrinter::PageWidth() const {
  // A printable width of 8 inches at 300 dpi gives 2400.
  return printer_->pageLayout().paintRectPixels(printer_->resolution()).width();
}

int TPrinter::PageHeight() const {
  return printer_->pageLayout().paintRectPixels(printer_->resolution()).height();
}

bool IEGetCanvasDeviceCaps(TCanvas* canvas, int& dpiX, int& dpiY, int& width, int& height) {
  dpiX = dpiY = width = height = 0;
  QPaintDevice* device = canvas ? canvas->Device() : nullptr;
  if (!device) return false;
  // For a printer the size comes from the page layout, matching PageWidth and PageHeight.
  if (auto* printer = dynamic_cast<QPrinter*>(device)) {
    const int res = printer->resolution();
    const QRect area = printer->pageLayout().paintRectPixels(res);
    dpiX = dpiY = res;
    width = area.width();
    height = area.height();
    return true;
  }
  dpiX = device->logicalDpiX();
  dpiY = device->logicalDpiY();
  width = device->width();
  height = device->height();
  return true;
}

bool IEHaveDefaultPrinter() { return !QPrinterInfo::defaultPrinter().isNull(); }

namespace {
std::mutex g_printerLock;
std::unique_ptr<TPrinter> g_printer;
}  // namespace

TPrinter* Printer() {
  std::lock_guard<std::mutex> g(g_printerLock);
  if (!g_printer) g_printer = std::make_unique<TPrinter>();
  return g_printer.get();
}

void FreePrinter() {
  std::lock_guard<std::mutex> g(g_printerLock);
  // Pointers from Printer() dangle after this; a later call creates a new object with default
  // settings.
  g_printer.reset();
}
