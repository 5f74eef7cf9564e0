// Fax page fixtures made by the test: 1728-pixel pages written as Group 3 TIFF, and read back
// row by row for pixel comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

struct FaxPage {
  int width = 1728;
  int rows = 0;
  bool fine = false;                // 196 rows an inch, else 98
  std::vector<std::vector<uint8_t>> bits;  // rows of packed pixels, MSB first, 1 = black
};

// A page of `rows` rows of random black and white runs, the same for the same seed.
FaxPage RunsPage(int rows, bool fine, uint32_t seed);
// Writes the pages as one multi-page Group 3 (1-D) TIFF; false on failure.
bool WriteFaxTiff(const std::string& path, const std::vector<FaxPage>& pages);
// Reads every page of a TIFF; empty when it cannot be read.
std::vector<FaxPage> ReadFaxTiff(const std::string& path);
// One page as a binary PBM (P4) file, and back; a page read back has rows == 0 on failure.
bool WritePbm(const std::string& path, const FaxPage& page);
FaxPage ReadPbm(const std::string& path, bool fine);
// "" when the pages are pixel-equal, else what differs first.
std::string ComparePages(const std::vector<FaxPage>& sent, const std::vector<FaxPage>& received);

}  // namespace simtest
