// The class library's printer over memory pages; finished jobs go to PDF and the print system.
#include "vcl/Printers.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "linux/CairoPrinter.h"

namespace vcl {

// Each page is a memory device context holding its own 32-bit bitmap, and the pages pile up in
// pages_ while a job runs. BeginDoc frees the last job's pages and opens the first through
// NewPage; EndDoc passes the pixel pointers to the PDF writer and then, if a queue is set, submits
// the written file. One canvas object is re-pointed at the newest page, so its handle has to be
// cleared before pages are freed. Finished pages stay until the next BeginDoc, an Abort or the
// destructor.
struct TPrinter::TPage {
  win::HDC dc;
  win::HBITMAP bitmap;
  win::HGDIOBJ old;
  uint32_t* bits = nullptr;
};

namespace {

int EscapeSlot(int number) { return number == GETPHYSPAGESIZE ? 0 : 1; }

// A file name of our own for a job: the title never takes part in it.
std::string DefaultOutputFile() {
  static std::atomic<uint32_t> counter{0};
  const char* dir = std::getenv("QVTEL_PRINT_DIR");
  // An unset and an empty variable both lead to the temporary folder.
  std::filesystem::path folder = dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
  // The process id keeps running processes apart and the counter keeps names within one process
  // apart: the first name made in process 4321 ends in qvtel-print-4321-1.pdf.
  return (folder / ("qvtel-print-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".pdf")).string();
}

}  // namespace

TPrinter::TPrinter(const TPrinterMetrics& Metrics) : metrics_(Metrics) {}

TPrinter::~TPrinter() {
  // FreePages still uses the canvas, so the canvas is deleted after it.
  FreePages();
  delete canvas_;
}

void TPrinter::FreePages() {
  if (canvas_) canvas_->SetHandle({});
  for (auto& page : pages_) {
    // GDI does not delete a bitmap that is selected into a device context, so the original object
    // goes back in first.
    win::SelectObject(page->dc, page->old);
    win::DeleteObject(page->bitmap);
    win::DeleteDC(page->dc);
  }
  pages_.clear();
}

void TPrinter::BeginDoc() {
  if (printing_) throw EPrinter("Printing in progress");
  FreePages();
  printing_ = true;
  NewPage();
}

void TPrinter::NewPage() {
  if (!printing_) throw EPrinter("Printer is not currently printing");
  auto page = std::make_unique<TPage>();
  win::BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(win::BITMAPINFOHEADER);
  info.bmiHeader.biWidth = metrics_.PrintableWidth;
  // A negative height makes the bitmap top-down, so the first row in memory is the top of the
  // page.
  info.bmiHeader.biHeight = -metrics_.PrintableHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  page->bitmap = win::CreateDIBSection({}, &info, win::DIB_RGB_COLORS, &bits, {}, 0);
  if (!page->bitmap) {
    // A failed page ends the whole job, earlier pages included, so BeginDoc can be called again.
    printing_ = false;
    FreePages();
    throw EPrinter("Not enough memory for the printer page");
  }
  page->bits = static_cast<uint32_t*>(bits);
  std::fill_n(page->bits, size_t(metrics_.PrintableWidth) * metrics_.PrintableHeight, 0x00FFFFFFu);
  page->dc = win::CreateCompatibleDC({});
  page->old = win::SelectObject(page->dc, page->bitmap);
  pages_.push_back(std::move(page));
  if (canvas_) canvas_->SetHandle(pages_.back()->dc);
}

TCanvas* TPrinter::Canvas() {
  if (!canvas_) canvas_ = new TCanvas;
  canvas_->SetHandle(pages_.empty() ? win::HDC{} : pages_.back()->dc);
  return canvas_;
}

win::HDC TPrinter::Handle() { return pages_.empty() ? win::HDC{} : pages_.back()->dc; }

void TPrinter::Abort() {
  printing_ = false;
  FreePages();
}

void TPrinter::EndDoc() {
  if (!printing_) throw EPrinter("Printer is not currently printing");
  // Cleared before the work that can throw, so a failed EndDoc leaves the printer ready for a new
  // BeginDoc.
  printing_ = false;
  if (canvas_) canvas_->SetHandle({});
  std::vector<qvlinux::TPrintedPage> pages;
  for (auto& page : pages_) {
    qvlinux::TPrintedPage p;
    // The pointer is borrowed from the page's bitmap, so pages_ must stay untouched until WritePdf
    // returns.
    p.Pixels = page->bits;
    p.Width = metrics_.PrintableWidth;
    p.Height = metrics_.PrintableHeight;
    // Bytes per row: the default width of 2380 pixels gives 9520.
    p.Stride = metrics_.PrintableWidth * 4;
    p.PixelsPerInchX = metrics_.PixelsPerInchX;
    p.PixelsPerInchY = metrics_.PixelsPerInchY;
    p.PaperWidth = metrics_.PhysicalWidth;
    p.PaperHeight = metrics_.PhysicalHeight;
    p.OffsetX = metrics_.OffsetX;
    p.OffsetY = metrics_.OffsetY;
    pages.push_back(p);
  }
  if (outputFile_.empty()) outputFile_ = DefaultOutputFile();
  if (std::string error = qvlinux::WritePdf(outputFile_, title_, pages); !error.empty()) throw EPrinter(error);
  if (!queue_.empty())
    if (std::string error = qvlinux::SubmitPrintJob(queue_, outputFile_, title_); !error.empty()) throw EPrinter(error);
}

int32_t TPrinter::DeviceCaps(int Index) const {
  switch (Index) {
    case win::HORZRES: return metrics_.PrintableWidth;
    case win::VERTRES: return metrics_.PrintableHeight;
    case win::LOGPIXELSX: return metrics_.PixelsPerInchX;
    case win::LOGPIXELSY: return metrics_.PixelsPerInchY;
    case win::BITSPIXEL: return 24;
    default: return 0;
  }
}

int32_t TPrinter::Escape(int Number, win::POINT& Out) const {
  if (Number != GETPHYSPAGESIZE && Number != GETPRINTINGOFFSET) return 0;
  // A forced failure returns before Out is written, so the caller's point keeps its old contents.
  if (int32_t failure = escapeFailure_[EscapeSlot(Number)]; failure <= 0) return failure;
  Out = Number == GETPHYSPAGESIZE ? win::POINT{metrics_.PhysicalWidth, metrics_.PhysicalHeight}
                                  : win::POINT{metrics_.OffsetX, metrics_.OffsetY};
  return 1;
}

void TPrinter::FailEscape(int Number, int32_t Result) { escapeFailure_[EscapeSlot(Number)] = Result; }

namespace {
TPrinter*& CurrentPrinter() {
  static TPrinter* printer = nullptr;
  return printer;
}
}  // namespace

TPrinter* Printer() {
  TPrinter*& printer = CurrentPrinter();
  if (!printer) {
    printer = new TPrinter;
    const char* queue = std::getenv("QVTEL_PRINTER");
    // A variable that is set but empty selects no queue, which leaves PDF output only; the system
    // default applies when it is unset.
    printer->SetQueue(queue ? queue : qvlinux::DefaultPrintQueue());
  }
  return printer;
}

TPrinter* SetPrinter(TPrinter* Printer) {
  // Null when no printer has been made or set yet.
  TPrinter* previous = CurrentPrinter();
  CurrentPrinter() = Printer;
  return previous;
}

}  // namespace vcl
