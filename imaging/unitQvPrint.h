// Graphic printer: prints one page image as a job on the current printer, at its own size, fitted
// to the page, or stretched over the printable area.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/unitQvGraphic.h"
#include "vcl/Classes.h"
#include "vcl/Graphics.h"

namespace unitQvPrint {

enum class TPrintMode : uint8_t { pmOriginalSize, pmFullPage, pmStretchToPage };
using enum TPrintMode;

// The printer's page geometry in device pixels, read before each job.
struct TPrinterMetrics {
  int32_t Width = 0;         // printable width (HORZRES)
  int32_t Height = 0;        // printable height (VERTRES)
  int32_t XPixelsPerInch = 0;
  int32_t YPixelsPerInch = 0;
  int32_t OffsetDown = 0;    // printable area from the paper's top edge
  int32_t OffsetAcross = 0;  // ... and from its left edge
};

class TQvGraphicPrinter : public vcl::TObject {
 public:
  TQvGraphicPrinter() { SetPrintMode(pmFullPage); }
  void SetPrintMode(TPrintMode Mode) { PrintMode = Mode; }
  // Prints the page as one job: 0; 440 the printer is printing another job; -50, -51, the mapped
  // last error or -1 when a geometry escape fails; -1 when drawing or ending the job raised (the
  // job is aborted).
  int32_t Print(unitQvGraphic::TQvGraphic* Graphic);
  // Reads Metrics from the current printer: 0 or the escape's code.
  int32_t ReadPrinterMetrics();
  // Where Print draws the page for the current Metrics (device pixels of the printable area).
  vcl::TRect DestinationRect(const unitQvGraphic::TQvGraphic& Graphic) const;

  TPrintMode PrintMode = pmFullPage;
  TPrinterMetrics Metrics;
  double MarginX = 0;     // left margin in inches, from the paper's edge (pmOriginalSize)
  double MarginY = 0;     // top margin in inches
  std::string JobTitle;   // the job's name in the print queue
};

}  // namespace unitQvPrint
