// PDF rendering of printed pages through cairo, and job submission to the print system (CUPS).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvlinux {

// One printed page: 32-bit pixels (0x00RRGGBB), Width x Height at the given resolution, placed
// on paper of PaperWidth x PaperHeight device pixels at (OffsetX, OffsetY).
struct TPrintedPage {
  const uint32_t* Pixels = nullptr;
  int32_t Width = 0, Height = 0, Stride = 0;  // stride in bytes
  int32_t PixelsPerInchX = 300, PixelsPerInchY = 300;
  int32_t PaperWidth = 0, PaperHeight = 0, OffsetX = 0, OffsetY = 0;
};

// Writes the pages as a PDF file; the title goes into the document's metadata only. "" or an
// error message.
std::string WritePdf(const std::string& FileName, const std::string& Title, const std::vector<TPrintedPage>& Pages);
// Submits a PDF file to a print queue with the title as the job's name (an attribute of the
// request; no command line is involved). "" or an error message.
std::string SubmitPrintJob(const std::string& Queue, const std::string& FileName, const std::string& Title);
// The print system's default destination, or "" when there is none or no print system answers.
std::string DefaultPrintQueue();

}  // namespace qvlinux
