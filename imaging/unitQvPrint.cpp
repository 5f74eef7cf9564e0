// Graphic printer: page geometry from the printer, the destination rectangle per mode, the job.
#include "imaging/unitQvPrint.h"

#include "frame/UnitQvCommon.h"
#include "vcl/Printers.h"
#include "win/Errors.h"

namespace unitQvPrint {

namespace {

// An escape's failure value as a library code.
int32_t EscapeError(int32_t result) {
  int32_t code;
  // Two failure values have fixed codes, and -1 takes the system's last error. Any other value, 0
  // included, returns -1 without passing through gfWindowsErrorTreat.
  switch (result) {
    case -5: code = 8; break;
    case -4: code = 112; break;
    case -1: code = static_cast<int32_t>(win::GetLastError()); break;
    default: return -1;
  }
  UnitQvCommon::gfWindowsErrorTreat(code);
  return code;
}

}  // namespace

int32_t TQvGraphicPrinter::ReadPrinterMetrics() {
  vcl::TPrinter* printer = vcl::Printer();
  Metrics.Width = printer->DeviceCaps(win::HORZRES);
  Metrics.Height = printer->DeviceCaps(win::VERTRES);
  Metrics.XPixelsPerInch = printer->DeviceCaps(win::LOGPIXELSX);
  Metrics.YPixelsPerInch = printer->DeviceCaps(win::LOGPIXELSY);
  win::POINT offset, paper;
  // An escape result of 0 counts as failure too. The sizes and resolutions above have been updated
  // by then, so after an error Metrics can mix new and old values.
  if (int32_t r = printer->Escape(vcl::GETPRINTINGOFFSET, offset); r <= 0) return EscapeError(r);
  Metrics.OffsetAcross = offset.x;
  Metrics.OffsetDown = offset.y;
  if (int32_t r = printer->Escape(vcl::GETPHYSPAGESIZE, paper); r <= 0) return EscapeError(r);
  return 0;
}

// The page must not be empty, because pmFullPage divides by its width and height; Print checks
// this first.
vcl::TRect TQvGraphicPrinter::DestinationRect(const unitQvGraphic::TQvGraphic& Graphic) const {
  const double iw = Graphic.GetWidth(), ih = Graphic.GetHeight();
  int32_t W = 0, H = 0, dx = 0, dy = 0;
  switch (PrintMode) {
    case pmOriginalSize: {
      double xdpi = Graphic.GetXDotsPerInch(), ydpi = Graphic.GetYDotsPerInch();
      // A page without a resolution prints at the printer's own.
      if (xdpi <= 0) xdpi = Metrics.XPixelsPerInch;
      if (ydpi <= 0) ydpi = Metrics.YPixelsPerInch;
      // 1700 pixels at 200 dpi on a 600 dpi printer give 1700 * 3 = 5100. If only 2550 fit across
      // and the height is no tighter, f is 0.5 and W becomes 2550. A page that fits is never
      // enlarged.
      W = static_cast<int32_t>(iw * (Metrics.XPixelsPerInch / xdpi));
      H = static_cast<int32_t>(ih * (Metrics.YPixelsPerInch / ydpi));
      if (W > 0 && H > 0) {
        float f = std::min(static_cast<float>(double(Metrics.Width) / W), static_cast<float>(double(Metrics.Height) / H));
        if (f < 1) {
          W = static_cast<int32_t>(W * f);
          H = static_cast<int32_t>(H * f);
        }
      }
      // Margins count from the paper's edge, but drawing starts at the printable area. Half an
      // inch at 600 dpi with an offset of 100 gives 300 - 100 = 200; a margin inside the
      // unprintable border gives 0.
      dx = std::max(0, static_cast<int32_t>(Metrics.XPixelsPerInch * MarginX) - Metrics.OffsetAcross);
      dy = std::max(0, static_cast<int32_t>(Metrics.YPixelsPerInch * MarginY) - Metrics.OffsetDown);
      break;
    }
    case pmFullPage:
      W = Metrics.Width;
      // The width is filled first. A 1000 x 2000 page on 4800 x 6400 would be 9600 high, so the
      // height is set to 6400 and the width to 3200.
      H = static_cast<int32_t>(ih * Metrics.Width / iw);
      if (H >= Metrics.Height) {
        H = Metrics.Height;
        W = static_cast<int32_t>(iw * Metrics.Height / ih);
      }
      break;
    case pmStretchToPage:
      W = Metrics.Width - 1;
      H = Metrics.Height - 1;
      break;
  }
  return vcl::Rect(dx, dy, W + dx, H + dy);
}

int32_t TQvGraphicPrinter::Print(unitQvGraphic::TQvGraphic* Graphic) {
  vcl::TPrinter* printer = vcl::Printer();
  if (printer->Printing()) return 440;
  // The metrics must be fresh before DestinationRect uses them, as the current printer may have
  // changed since the last job.
  if (int32_t code = ReadPrinterMetrics(); code != 0) return code;
  if (!Graphic || Graphic->IsEmpty()) return -1;
  vcl::TRect dest = DestinationRect(*Graphic);
  printer->SetTitle(JobTitle);
  try {
    printer->BeginDoc();
  } catch (const std::exception&) {
    return -1;
  }
  try {
    printer->Canvas()->StretchDraw(dest, Graphic);
    printer->EndDoc();
  } catch (const std::exception&) {
    // EndDoc may already have ended the job when it raises, so Abort is called only while the
    // printer is still printing.
    if (printer->Printing()) printer->Abort();
    return -1;
  }
  return 0;
}

}  // namespace unitQvPrint
