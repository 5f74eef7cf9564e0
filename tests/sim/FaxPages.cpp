/*
 * Makes, stores, loads and compares black-and-white fax pages. A page keeps its rows as packed
 * bits, leftmost pixel in the highest bit and 1 for black, and both file formats are handled in
 * that same layout, so rows pass through without conversion. A test typically generates a page,
 * writes it as TIFF or PBM for the sender, reads back what the receiver stored and hands both to
 * ComparePages.
 */
#include "FaxPages.h"

#include <tiffio.h>

#include <fstream>
#include <random>

namespace simtest {

// Fills rows with alternating white and black runs, beginning with white. The generator's sequence
// is fixed by the seed, so equal arguments give equal pages.
FaxPage RunsPage(int rows, bool fine, uint32_t seed) {
  FaxPage page;
  page.rows = rows;
  page.fine = fine;
  std::mt19937 rng(seed);
  // Rounds up to whole bytes: 10 pixels need (10 + 7) / 8 = 2.
  const size_t rowBytes = static_cast<size_t>(page.width + 7) / 8;
  for (int r = 0; r < rows; ++r) {
    std::vector<uint8_t> row(rowBytes, 0);
    bool black = false;
    for (int x = 0; x < page.width;) {
      // Runs are 1 to 96 pixels long; the last one is cut at the right edge by the loop below.
      // Pixel x = 10 goes to byte 1 as 0x80 >> 2 = 0x20.
      int run = 1 + static_cast<int>(rng() % 96);
      for (int i = 0; i < run && x < page.width; ++i, ++x)
        if (black) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
      black = !black;
    }
    page.bits.push_back(std::move(row));
  }
  return page;
}

// Returns false when the file cannot be opened or a row or page cannot be written; a partly
// written file may then remain.
bool WriteFaxTiff(const std::string& path, const std::vector<FaxPage>& pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  bool ok = true;
  for (size_t p = 0; p < pages.size() && ok; ++p) {
    const FaxPage& page = pages[p];
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    // Zero selects one-dimensional coding without fill bits. The tag belongs to the codec, so the
    // compression has to be set before it.
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
    // Zero bits mean white, which matches the page layout without inverting.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip holds the whole page.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.rows);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    // The reader tells the two resolutions apart by a threshold of 150, which lies between these
    // values.
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.fine ? 196.0f : 98.0f);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(p), static_cast<uint16_t>(pages.size()));
    for (int r = 0; r < page.rows && ok; ++r)
      ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(page.bits[static_cast<size_t>(r)].data()),
                             static_cast<uint32_t>(r), 0) == 1;
    // Finishes this page and starts an empty directory, which is why the tags are set again for
    // the next one.
    ok = ok && TIFFWriteDirectory(tif) == 1;
  }
  TIFFClose(tif);
  return ok;
}

// Returns no pages when the file cannot be opened, and also when any row fails to decode, even if
// earlier pages were good.
std::vector<FaxPage> ReadFaxTiff(const std::string& path) {
  std::vector<FaxPage> pages;
  // This setting applies to the whole process, not just to this file.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return pages;
  do {
    FaxPage page;
    uint32_t width = 0, rows = 0;
    float yres = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    // Stays at inches when the tag is absent.
    uint16_t unit = RESUNIT_INCH;
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Converts lines per centimetre to lines per inch: 77 becomes about 195.6 and counts as fine.
    if (unit == RESUNIT_CENTIMETER) yres *= 2.54f;
    page.width = static_cast<int>(width);
    page.rows = static_cast<int>(rows);
    page.fine = yres > 150;
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t r = 0; r < rows; ++r) {
      if (TIFFReadScanline(tif, row.data(), r, 0) != 1) return {};
      page.bits.push_back(row);
    }
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

// PBM rows are padded to whole bytes with 1 as black, so the stored rows are written as they are.
bool WritePbm(const std::string& path, const FaxPage& page) {
  std::ofstream out(path, std::ios::binary);
  out << "P4\n" << page.width << " " << page.rows << "\n";
  for (const auto& row : page.bits) out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  return static_cast<bool>(out);
}

// PBM carries no resolution, so the caller supplies `fine`.
FaxPage ReadPbm(const std::string& path, bool fine) {
  FaxPage page;
  page.fine = fine;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, rows = 0;
  in >> magic >> width >> rows;
  in.get();  // the one white-space byte before the raster
  if (!in || magic != "P4" || width <= 0 || rows <= 0) return page;
  const size_t rowBytes = static_cast<size_t>(width + 7) / 8;
  page.width = width;
  for (int r = 0; r < rows; ++r) {
    std::vector<uint8_t> row(rowBytes);
    // A raster that ends early gives a default page, dropping the rows already read.
    if (!in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(rowBytes))) return FaxPage{};
    page.bits.push_back(std::move(row));
  }
  // Set last, so the row count is stored once all rows are in.
  page.rows = rows;
  return page;
}

// Returns "" for equal pages, otherwise a text naming the first difference. Pages are counted from
// 1 in it, rows from 0.
std::string ComparePages(const std::vector<FaxPage>& sent, const std::vector<FaxPage>& received) {
  // Equal counts are needed before the loop indexes both lists; the row check further down does
  // the same for the rows.
  if (sent.size() != received.size())
    return std::to_string(received.size()) + " pages received for " + std::to_string(sent.size());
  for (size_t p = 0; p < sent.size(); ++p) {
    const FaxPage &s = sent[p], &r = received[p];
    std::string where = "page " + std::to_string(p + 1) + ": ";
    if (s.width != r.width) return where + "width " + std::to_string(r.width);
    if (s.fine != r.fine) return where + "resolution differs";
    if (s.rows != r.rows) return where + std::to_string(r.rows) + " rows for " + std::to_string(s.rows);
    for (int row = 0; row < s.rows; ++row)
      if (s.bits[static_cast<size_t>(row)] != r.bits[static_cast<size_t>(row)])
        return where + "row " + std::to_string(row) + " differs";
  }
  return "";
}

}  // namespace simtest
