// The class library's printer: one job at a time, pages drawn on a canvas at the printer's
// resolution, device capabilities and the two page-geometry escapes. A finished job is rendered
// to a PDF file and, when a print queue is set, submitted to it off the GUI thread; the queue's
// answer comes back through the message loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vcl/Graphics.h"
#include "win/Gdi.h"

namespace vcl {

// Page geometry of a printer, in device pixels.
struct TPrinterMetrics {
  int32_t PixelsPerInchX = 300;
  int32_t PixelsPerInchY = 300;
  int32_t PhysicalWidth = 2480;   // A4 at 300 dpi
  int32_t PhysicalHeight = 3508;
  int32_t OffsetX = 50;           // printable area from the paper's left edge
  int32_t OffsetY = 50;           // ... and from its top edge
  int32_t PrintableWidth = 2380;
  int32_t PrintableHeight = 3408;
};

// Escape numbers of the two geometry queries; both answer a POINT.
constexpr int GETPHYSPAGESIZE = 12;
constexpr int GETPRINTINGOFFSET = 13;

class TPrinter {
 public:
  explicit TPrinter(const TPrinterMetrics& Metrics = {});
  ~TPrinter();
  TPrinter(const TPrinter&) = delete;
  TPrinter& operator=(const TPrinter&) = delete;

  // True from BeginDoc to EndDoc or Abort.
  bool Printing() const { return printing_; }
  // The job's name as the print queue shows it. It is never part of a file name or a command.
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& Title) { title_ = Title; }
  // Starts a job with one blank (white) page. Raises EPrinter while a job is printing.
  void BeginDoc();
  void NewPage();
  // Renders the job to its PDF file (JobFile) and, when a queue is set, starts handing it to the
  // queue and returns; OnJobDone tells how that ended. Raises EPrinter when the file cannot be
  // written.
  void EndDoc();
  // Drops the job; nothing is written.
  void Abort();
  // The current page's canvas (device pixels, origin at the printable area's top-left).
  TCanvas* Canvas();
  // A device context on the current page for GetDeviceCaps-style queries and escapes.
  win::HDC Handle();

  // HORZRES, VERTRES, LOGPIXELSX, LOGPIXELSY, BITSPIXEL; 0 for others.
  int32_t DeviceCaps(int Index) const;
  // The Win32 escape result: > 0 with Out filled, or the failure value set by FailEscape.
  int32_t Escape(int Number, win::POINT& Out) const;
  // Test hook: escape Number answers Result (0 or below) from now on; 1 restores it.
  void FailEscape(int Number, int32_t Result);

  const TPrinterMetrics& Metrics() const { return metrics_; }
  // A file the host names for every job's PDF (kept; the title never takes part in it). When
  // empty, each job gets a new file of its own: in $QVTEL_PRINT_DIR when that is set (kept),
  // else in a private folder in the temporary folder, removed once the queue has the job (kept
  // when there is no queue, or the queue refused it).
  const std::string& OutputFile() const { return outputFile_; }
  void SetOutputFile(const std::string& FileName) { outputFile_ = FileName; }
  // The PDF file of the last finished job.
  const std::string& JobFile() const { return jobFile_; }
  // The print queue that receives finished jobs ("" = none: PDF file only).
  const std::string& Queue() const { return queue_; }
  void SetQueue(const std::string& Queue) { queue_ = Queue; }
  // Pages of the last finished job.
  int32_t PageCount() const { return static_cast<int32_t>(pages_.size()); }

  // On the GUI thread, from the message loop, once the queue has a job (Error "") or refused it.
  // Without a handler a refusal goes to ShowMessage.
  std::function<void(const std::string& JobFile, const std::string& Error)> OnJobDone;
  // Jobs handed to a queue whose answer has not been delivered yet.
  int32_t SubmissionsPending() const { return static_cast<int32_t>(submissions_.size()); }

 private:
  struct TPage;
  struct TSubmission;
  void FreePages();
  void Submit(const std::string& JobFile, const std::string& PrivateFolder);
  void SubmissionDone(uint64_t Id);
  TPrinterMetrics metrics_;
  std::string title_;
  std::string outputFile_;
  std::string jobFile_;
  std::string queue_;
  win::HWND window_;  // receives the submissions' answers
  uint64_t nextSubmission_ = 0;
  std::map<uint64_t, std::unique_ptr<TSubmission>> submissions_;
  bool printing_ = false;
  int32_t escapeFailure_[2] = {1, 1};  // GETPHYSPAGESIZE, GETPRINTINGOFFSET
  std::vector<std::unique_ptr<TPage>> pages_;
  TCanvas* canvas_ = nullptr;
};

class EPrinter : public Exception {
 public:
  using Exception::Exception;
};

// The application's current printer. Made on first use: A4 at 300 dpi, a PDF file per job as
// OutputFile describes, the queue from $QVTEL_PRINTER or the print system's default destination.
TPrinter* Printer();
// Replaces the current printer (tests: a printer with fixed metrics); returns the previous one,
// which the caller then owns. Null restores the default on next use.
TPrinter* SetPrinter(TPrinter* Printer);

}  // namespace vcl
