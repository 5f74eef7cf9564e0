// The printer the PDF tests print on: US letter at 100 dpi, printable area 800 x 1050 from
// (25, 25), so that a rendered page at 100 dpi shows device pixels one for one.
#pragma once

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

}  // namespace edtest
