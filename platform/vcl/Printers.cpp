// The class library's printer over memory pages; finished jobs go to PDF and the print system.
#include "vcl/Printers.h"

#include <cstdlib>
#include <thread>

#include "linux/CairoPrinter.h"
#include "vcl/Dialogs.h"
#include "win/MsgLoop.h"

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

constexpr win::UINT kSubmissionDone = win::WM_USER + 1;  // wParam: the submission's id

// The job's PDF file: the host's, or a new one nobody could name beforehand.
std::string MakeJobFile(const std::string& outputFile, qvlinux::TJobFile& file) {
  if (!outputFile.empty()) return qvlinux::OpenJobFile(outputFile, file);
  const char* dir = std::getenv("QVTEL_PRINT_DIR");
  return qvlinux::CreateJobFile(dir && *dir ? dir : "", file);
}

}  // namespace

// One job on its way to the queue. The worker writes Error, then posts; the GUI thread reads it
// after joining the worker.
struct TPrinter::TSubmission {
  qvlinux::TJobFile File;  // closed; PrivateFolder set when the file goes once queued
  std::string Error;
  std::thread Worker;
};

TPrinter::TPrinter(const TPrinterMetrics& Metrics)
    : metrics_(Metrics), window_(win::AllocateHWnd([this](win::TMessage& m) {
        if (m.Msg == kSubmissionDone) SubmissionDone(static_cast<uint64_t>(m.WParam));
        m.Result = 0;
      })) {}

// Jobs still on their way are waited for, so none is lost; their answers are not delivered.
TPrinter::~TPrinter() {
  win::DeallocateHWnd(window_);
  for (auto& [id, submission] : submissions_) {
    submission->Worker.join();
    if (submission->Error.empty() && !submission->File.PrivateFolder.empty()) qvlinux::RemoveJobFile(submission->File);
  }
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
  printing_ = false;
  if (canvas_) canvas_->SetHandle({});
  std::vector<qvlinux::TPrintedPage> pages;
  for (auto& page : pages_) {
    qvlinux::TPrintedPage p;
    p.Pixels = page->bits;
    p.Width = metrics_.PrintableWidth;
    p.Height = metrics_.PrintableHeight;
    p.Stride = metrics_.PrintableWidth * 4;
    p.PixelsPerInchX = metrics_.PixelsPerInchX;
    p.PixelsPerInchY = metrics_.PixelsPerInchY;
    p.PaperWidth = metrics_.PhysicalWidth;
    p.PaperHeight = metrics_.PhysicalHeight;
    p.OffsetX = metrics_.OffsetX;
    p.OffsetY = metrics_.OffsetY;
    pages.push_back(p);
  }
  qvlinux::TJobFile file;
  if (std::string error = MakeJobFile(outputFile_, file); !error.empty()) throw EPrinter(error);
  if (std::string error = qvlinux::WritePdf(file, title_, pages); !error.empty()) {
    // A file made for this job alone is no use half written.
    if (outputFile_.empty()) qvlinux::RemoveJobFile(file);
    throw EPrinter(error);
  }
  jobFile_ = file.Path;
  if (!queue_.empty()) Submit(file.Path, file.PrivateFolder);
}

// The print system may take its time (or a dead server its time-outs): the GUI thread goes on,
// and the answer comes back as a message.
void TPrinter::Submit(const std::string& JobFile, const std::string& PrivateFolder) {
  uint64_t id = ++nextSubmission_;
  auto submission = std::make_unique<TSubmission>();
  submission->File.Path = JobFile;
  submission->File.PrivateFolder = PrivateFolder;
  TSubmission* s = submission.get();
  submissions_.emplace(id, std::move(submission));
  s->Worker = std::thread([s, id, window = window_, queue = queue_, title = title_] {
    s->Error = qvlinux::SubmitPrintJob(queue, s->File.Path, title);
    win::PostMessage(window, kSubmissionDone, id, 0);
  });
}

void TPrinter::SubmissionDone(uint64_t Id) {
  auto found = submissions_.find(Id);
  if (found == submissions_.end()) return;
  std::unique_ptr<TSubmission> submission = std::move(found->second);
  submissions_.erase(found);
  submission->Worker.join();
  // The queue holds its own copy once it has the job; a refused job keeps its file for the user.
  if (submission->Error.empty() && !submission->File.PrivateFolder.empty()) qvlinux::RemoveJobFile(submission->File);
  if (OnJobDone)
    OnJobDone(submission->File.Path, submission->Error);
  else if (!submission->Error.empty())
    ShowMessage("The print queue refused the job (" + submission->Error + "); its file is " + submission->File.Path);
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
