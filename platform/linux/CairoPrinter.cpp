// cairo (PDF surfaces), CUPS (job submission) and the job files' POSIX calls only.
#include "linux/CairoPrinter.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qvlinux {

namespace {

// Turns page bitmaps into a PDF job file and hands files to CUPS. A caller gets a TJobFile from
// CreateJobFile or OpenJobFile, WritePdf draws the pages through cairo, whose output reaches the
// descriptor by way of WriteToFd, and SubmitPrintJob sends a file by its name. RemoveJobFile takes
// the file away again. The creating, writing and submitting functions return an error text, empty
// on success.
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF)
    n = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // The narrowed second byte is what rejects E0 80 80 (overlong) and, one line down, ED A0 80
    // (the surrogate U+D800).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else
    return 0;
  // Must come before the reads of the following bytes: a sequence cut off by the end of the string
  // counts as malformed.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// cairo's stream callback; closure points at TJobFile::Fd, so that field must stay open until the
// surface is finished. A short write continues with the rest, and a failure becomes the surface's
// status.
cairo_status_t WriteToFd(void* closure, const unsigned char* data, unsigned int length) {
  int fd = *static_cast<int*>(closure);
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string PrintableTitle(const std::string& Title) {
  std::string out;
  for (size_t i = 0; i < Title.size();) {
    size_t n = Utf8SequenceLength(Title, i);
    // Skips one byte, not the whole broken sequence: E2 82 41 gives two U+FFFD and then "A".
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(Title[i]);
    if (n > 1 || (c >= 0x20 && c != 0x7F)) out.append(Title, i, n);
    i += n;
  }
  return out.empty() ? "qvtel" : out;
}

std::string CreateJobFile(const std::string& Folder, TJobFile& File) {
  File = {};
  if (!Folder.empty()) {
    std::string name = (std::filesystem::path(Folder) / "qvtel-print-XXXXXX.pdf").string();
    // The 4 is the length of ".pdf", which has to follow the six X. The call writes the chosen
    // name into the string, so name is the real path afterwards.
    int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) return ErrnoText("cannot create a print file in", Folder);
    File.Path = name;
    File.Fd = fd;
    return "";
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  std::string folder = (temp / "qvtel-print-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return ErrnoText("cannot create a print folder in", temp.string());
  std::string path = (std::filesystem::path(folder) / "job.pdf").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The text is built before rmdir, which may overwrite errno.
    std::string error = ErrnoText("cannot create", path);
    ::rmdir(folder.c_str());
    return error;
  }
  File.Path = path;
  // Set only for a folder made here. RemoveJobFile removes whatever this names, so a folder given
  // by the caller must not be put in it.
  File.PrivateFolder = folder;
  File.Fd = fd;
  return "";
}

std::string OpenJobFile(const std::string& FileName, TJobFile& File) {
  File = {};
  int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoText("cannot create", FileName);
  File.Path = FileName;
  File.Fd = fd;
  return "";
}

// The order matters: rmdir succeeds only on an empty folder, so the file goes first. After
// WritePdf has closed the file, Fd is -1 and the close is skipped.
void RemoveJobFile(const TJobFile& File) {
  if (File.Fd >= 0) ::close(File.Fd);
  if (!File.Path.empty()) ::unlink(File.Path.c_str());
  if (!File.PrivateFolder.empty()) ::rmdir(File.PrivateFolder.c_str());
}

std::string WritePdf(TJobFile& File, const std::string& Title, const std::vector<TPrintedPage>& Pages) {
  if (Pages.empty()) return "no pages";
  const TPrintedPage& first = Pages.front();
  // PDF sizes are in points, 72 to the inch: 2480 x 3508 pixels at 300 per inch give 595.2 x
  // 841.92.
  double w = 72.0 * first.PaperWidth / first.PixelsPerInchX, h = 72.0 * first.PaperHeight / first.PixelsPerInchY;
  cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(WriteToFd, &File.Fd, w, h);
  // Sets Fd to -1 so that RemoveJobFile cannot close the number a second time. The result is
  // passed on because close may be the first call to report a failed write.
  auto closeFile = [&File]() {
    int result = File.Fd >= 0 ? ::close(File.Fd) : 0;
    File.Fd = -1;
    return result;
  };
  if (cairo_surface_status(pdf) != CAIRO_STATUS_SUCCESS) {
    std::string error = cairo_status_to_string(cairo_surface_status(pdf));
    cairo_surface_destroy(pdf);
    closeFile();
    return error;
  }
  cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_TITLE, PrintableTitle(Title).c_str());
  cairo_t* cr = cairo_create(pdf);
  for (const TPrintedPage& page : Pages) {
    double pw = 72.0 * page.PaperWidth / page.PixelsPerInchX, ph = 72.0 * page.PaperHeight / page.PixelsPerInchY;
    cairo_pdf_surface_set_size(pdf, pw, ph);
    // Wraps the caller's pixels without copying them, so they must stay valid while the page is
    // drawn. The const_cast only satisfies cairo's signature; the image serves as a source.
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(page.Pixels)), CAIRO_FORMAT_RGB24, page.Width,
        page.Height, page.Stride);
    cairo_save(cr);
    // From here on units are device pixels, scaled separately per axis, so fax pages with unequal
    // resolutions keep their shape.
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
  // Finishing writes out the remaining data through WriteToFd. The status is therefore read after
  // it, and before destroy gives up the surface.
  cairo_surface_finish(pdf);
  cairo_status_t status = cairo_surface_status(pdf);
  cairo_surface_destroy(pdf);
  if (status != CAIRO_STATUS_SUCCESS) {
    closeFile();
    return cairo_status_to_string(status);
  }
  if (closeFile() != 0) return ErrnoText("cannot write", File.Path);
  return "";
}

std::string SubmitPrintJob(const std::string& Queue, const std::string& FileName, const std::string& Title) {
  int job = cupsPrintFile(Queue.c_str(), FileName.c_str(), PrintableTitle(Title).c_str(), 0, nullptr);
  if (job == 0) return cupsLastErrorString() ? cupsLastErrorString() : "print job refused";
  return "";
}

std::string DefaultPrintQueue() {
  // A null name asks CUPS for the default destination.
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (!dest) return "";
  std::string name = dest->name ? dest->name : "";
  // The name belongs to dest and has been copied by now.
  cupsFreeDests(1, dest);
  return name;
}

}  // namespace qvlinux
