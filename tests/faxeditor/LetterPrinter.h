// The printer the PDF tests print on: US letter at 100 dpi, printable area 800 x 1050 from
// (25, 25), so that a rendered page at 100 dpi shows device pixels one for one; and the wait for
// the queue's answers, which come back through the message loop.
#pragma once

#include <chrono>
#include <thread>

#include "vcl/Forms.h"
#include "vcl/Printers.h"

namespace edtest {

inline vcl::TPrinterMetrics LetterAt100Dpi() {
  vcl::TPrinterMetrics m;
  m.PixelsPerInchX = m.PixelsPerInchY = 100;
  m.PhysicalWidth = 850;
  m.PhysicalHeight = 1100;
  m.OffsetX = m.OffsetY = 25;
  m.PrintableWidth = 800;
  m.PrintableHeight = 1050;
  return m;
}

// Serves the message loop until every job handed to a queue has its answer delivered; false
// when the print system has not answered within `limit`.
inline bool ServeUntilSubmitted(const vcl::TPrinter& printer, std::chrono::seconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    vcl::Application().ProcessMessages();
    if (printer.SubmissionsPending() == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace edtest
