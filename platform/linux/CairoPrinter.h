// PDF rendering of printed pages through cairo, the job's own file, and job submission to the
// print system (CUPS).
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

// The file one job's PDF is written to, open for writing until WritePdf closes it.
struct TJobFile {
  std::string Path;
  std::string PrivateFolder;  // the folder made for this file alone, or ""
  int Fd = -1;
};

// A new file whose name nobody can know before it exists. In Folder when one is given; else the
// only file of a folder of its own (mode 0700) in the temporary folder. "" or an error message.
std::string CreateJobFile(const std::string& Folder, TJobFile& File);
// Creates or empties the file the host named. "" or an error message.
std::string OpenJobFile(const std::string& FileName, TJobFile& File);
// Removes the file, and its private folder when it has one.
void RemoveJobFile(const TJobFile& File);

// The title as it reaches the document and the queue: bytes that are not UTF-8 become U+FFFD
// each, control characters are dropped, and an empty result becomes "qvtel".
std::string PrintableTitle(const std::string& Title);
// Writes the pages as a PDF into the job file and closes it; the title goes into the document's
// metadata only. "" or an error message.
std::string WritePdf(TJobFile& File, const std::string& Title, const std::vector<TPrintedPage>& Pages);
// Submits a PDF file to a print queue with the title as the job's name (an attribute of the
// request; no command line is involved). Blocks until the print system has the whole file or
// refused it. "" or an error message.
std::string SubmitPrintJob(const std::string& Queue, const std::string& FileName, const std::string& Title);
// The print system's default destination, or "" when there is none or no print system answers.
std::string DefaultPrintQueue();

}  // namespace qvlinux
