// cairo (PDF surfaces) and CUPS (job submission) only.
#include "linux/CairoPrinter.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

namespace qvlinux {

namespace {

// Control characters are dropped from what reaches the document's metadata and the queue.
std::string PrintableTitle(const std::string& title) {
  std::string out;
  // The byte is unsigned so that UTF-8 bytes from 0x80 up pass the test; as a signed char they
  // would be negative and be dropped.
  for (unsigned char c : title)
    if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
  return out.empty() ? "qvtel" : out;
}

}  // namespace

std::string WritePdf(const std::string& FileName, const std::string& Title, const std::vector<TPrintedPage>& Pages) {
  if (Pages.empty()) return "no pages";
  const TPrintedPage& first = Pages.front();
  // PDF sizes are in points, 72 to the inch: 2550 pixels at 300 per inch give 612 points. The 72.0
  // also keeps the division from being an integer one. This size only opens the surface; each page
  // sets its own below.
  double w = 72.0 * first.PaperWidth / first.PixelsPerInchX, h = 72.0 * first.PaperHeight / first.PixelsPerInchY;
  cairo_surface_t* pdf = cairo_pdf_surface_create(FileName.c_str(), w, h);
  if (cairo_surface_status(pdf) != CAIRO_STATUS_SUCCESS) {
    std::string error = cairo_status_to_string(cairo_surface_status(pdf));
    cairo_surface_destroy(pdf);
    return error;
  }
  cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_TITLE, PrintableTitle(Title).c_str());
  cairo_t* cr = cairo_create(pdf);
  for (const TPrintedPage& page : Pages) {
    double pw = 72.0 * page.PaperWidth / page.PixelsPerInchX, ph = 72.0 * page.PaperHeight / page.PixelsPerInchY;
    // Must come before anything is drawn on the page, because cairo applies the size to the
    // current page.
    cairo_pdf_surface_set_size(pdf, pw, ph);
    // The image surface borrows the caller's pixels without copying them, so they must stay valid
    // during the call. They are only read as a source, which is why the const_cast does no harm.
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(page.Pixels)), CAIRO_FORMAT_RGB24, page.Width,
        page.Height, page.Stride);
    cairo_save(cr);
    // From here one user unit is one device pixel, so offsets and sizes go in unscaled. The save
    // and restore keep the scale from multiplying from page to page.
    cairo_scale(cr, 72.0 / page.PixelsPerInchX, 72.0 / page.PixelsPerInchY);
    cairo_set_source_surface(cr, image, page.OffsetX, page.OffsetY);
    // Device pixels stay sharp: a fax page must not be smoothed by the viewer.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, page.OffsetX, page.OffsetY, page.Width, page.Height);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the file, so a write error such as a full disk shows in the
  // status only after this call.
  cairo_surface_finish(pdf);
  cairo_status_t status = cairo_surface_status(pdf);
  cairo_surface_destroy(pdf);
  return status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status);
}

std::string SubmitPrintJob(const std::string& Queue, const std::string& FileName, const std::string& Title) {
  int job = cupsPrintFile(Queue.c_str(), FileName.c_str(), PrintableTitle(Title).c_str(), 0, nullptr);
  if (job == 0) return cupsLastErrorString() ? cupsLastErrorString() : "print job refused";
  return "";
}

std::string DefaultPrintQueue() {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (!dest) return "";
  // Copied before the destination, which owns the string, is freed.
  std::string name = dest->name ? dest->name : "";
  cupsFreeDests(1, dest);
  return name;
}

}  // namespace qvlinux
