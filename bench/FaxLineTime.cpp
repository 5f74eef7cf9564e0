// Fax line time and CPU time per page, on simulated lines in virtual time: the spandsp fax
// machine to a second spandsp fax machine is the baseline; other rows (our fax engine through the
// simulated modem to the spandsp machine, either way) join the same run and the same cases, and
// the summary prints each row beside the baseline with the ratio of line time (goal: at most
// 1.05) and the CPU time.
//
// A row is a function that runs one call for a case and returns its figures; register it in
// kRows. Line time is taken at the spandsp machine that is in every call: the receiver when the
// measured side sends, the sender when it receives, from connect to the end of its session.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fax/UnitQvFax.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "sim/SimFaxLine.h"
#include "sim/SimFaxTerminal.h"
#include "sim/SimT31Modem.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"
#include "win/Tapi.h"

namespace {

namespace fs = std::filesystem;

// --- Cases ----------------------------------------------------------------------------------

enum class Direction { Send, Receive };  // what the measured side does

struct FaxCase {
  const char* name;
  Direction direction;
  bool fine;
  unsigned modulations;  // the spandsp machine's modem set, which forces the rate
  int pages;
};

constexpr FaxCase kCases[] = {
    {"send_text_fine_9600", Direction::Send, true, sim::kFaxV27ter | sim::kFaxV29, 2},
    {"send_text_fine_14400", Direction::Send, true, sim::kFaxAllModulations, 2},
    {"send_text_normal_4800", Direction::Send, false, sim::kFaxV27ter, 2},
    {"receive_text_fine_9600", Direction::Receive, true, sim::kFaxV27ter | sim::kFaxV29, 2},
    {"receive_text_fine_14400", Direction::Receive, true, sim::kFaxAllModulations, 2},
};

// The figures of one call.
struct CallFigures {
  bool ok = false;       // every page arrived and both sides ended well
  double lineMs = 0;     // virtual line time at the spandsp machine, connect to session end
  double cpuMs = 0;      // process CPU time for the whole call
  int pages = 0;
};

// A row: runs one call of `c` with `sendFile` as the document (received pages go to `rxFile`).
using RowRunner = std::function<CallFigures(const FaxCase& c, const std::string& sendFile, const std::string& rxFile)>;

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// --- The document ---------------------------------------------------------------------------

// An A4 page of text-like marks, about 40 KB coded at fine resolution: lines of letters made of
// vertical strokes, some joined at their top and bottom rows, with margins.
std::vector<std::vector<uint8_t>> TextPage(int rows, uint32_t seed) {
  const int width = 1728, rowBytes = width / 8;
  std::vector<std::vector<uint8_t>> page(static_cast<size_t>(rows), std::vector<uint8_t>(rowBytes, 0));
  auto ink = [&page](int y, int from, int to) {
    for (int x = from; x < to; ++x) page[static_cast<size_t>(y)][static_cast<size_t>(x / 8)] |= 0x80 >> (x % 8);
  };
  std::mt19937 rng(seed);
  const int lineHeight = rows > 1500 ? 48 : 24, glyphHeight = lineHeight / 2;
  for (int top = rows / 20; top + glyphHeight < rows - rows / 20; top += lineHeight) {
    std::vector<int> strokes;
    for (int x = 150 + static_cast<int>(rng() % 40); x < width - 200; x += 40 + static_cast<int>(rng() % 60))
      strokes.push_back(x);
    for (int y = top; y < top + glyphHeight; ++y) {
      bool edge = y == top || y == top + glyphHeight - 1;
      for (size_t i = 0; i < strokes.size(); ++i) {
        bool joined = edge && i % 3 == 0 && i + 1 < strokes.size();
        ink(y, strokes[i], joined ? strokes[i + 1] + 3 : strokes[i] + 3);
      }
    }
  }
  return page;
}

// The case's document as a Group 3 TIFF, made once per run.
std::string Document(const FaxCase& c, const fs::path& dir) {
  std::string path = (dir / (std::string(c.fine ? "fine" : "normal") + std::to_string(c.pages) + ".tif")).string();
  if (fs::exists(path)) return path;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  const int rows = c.fine ? 2287 : 1143;
  for (int p = 0; p < c.pages; ++p) {
    auto page = TextPage(rows, 1000 + static_cast<uint32_t>(p));
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // 200 dpi: the resolutions every row accepts (our engine refuses others with 433).
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, c.fine ? 200.0f : 100.0f);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, p, c.pages);
    for (int r = 0; r < rows; ++r) TIFFWriteScanline(tif, page[static_cast<size_t>(r)].data(), static_cast<uint32_t>(r), 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return path;
}

// --- The baseline: spandsp machine to spandsp machine ---------------------------------------

CallFigures SpandspToSpandsp(const FaxCase& c, const std::string& sendFile, const std::string& rxFile) {
  sim::SimFaxTerminalOptions send, receive;
  send.calling = true;
  send.sendFile = sendFile;
  receive.receiveFile = rxFile;
  receive.modulations = c.modulations;  // the same machine settings the other rows meet
  sim::SimFaxTerminal sender(send), receiver(receive);
  const double cpu0 = CpuMs();
  sender.Start();
  receiver.Start();
  for (int block = 0; block < 50 * 600 && !(sender.Finished() && receiver.Finished()); ++block)
    sim::MoveLineBlock(sender, receiver);
  CallFigures f;
  f.cpuMs = CpuMs() - cpu0;
  const sim::SimFaxTerminal& measuredAt = c.direction == Direction::Send ? receiver : sender;
  f.lineMs = static_cast<double>(measuredAt.Result().lineMs);
  f.pages = receiver.Result().pagesReceived;
  f.ok = sender.Result().completion == 0 && receiver.Result().completion == 0 && f.pages == c.pages;
  return f;
}

// --- Our fax engine through the simulated modem to the spandsp machine ---------------------

// QvFax on a line of the simulated exchange, its call going outside to the spandsp machine; the
// whole call runs on a fake clock, the loop's idle waits moving it on.
CallFigures QvFaxToSpandsp(const FaxCase& c, const std::string& sendFile, const std::string& rxFile) {
  CallFigures f;
  win::ScopedFakeClock clock;
  sim::SimFaxTerminalOptions o;
  o.modulations = c.modulations;
  const bool sending = c.direction == Direction::Send;
  o.calling = !sending;
  (sending ? o.receiveFile : o.sendFile) = sending ? rxFile : sendFile;
  sim::SimFaxTerminal machine(o);
  sim::SimT31Modem modem;
  const double cpu0 = CpuMs();
  {
    sim::SimExchange exchange;
    sim::SimLineConfig line;
    line.number = "100";
    const win::DWORD id = exchange.AddLine(line);
    exchange.SetLineModem(id, &modem);
    exchange.SetOutsideParty(id, &machine);
    auto phone = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
    auto pump = [] {
      for (int i = 0; i < 20 && win::DispatchPending() > 0; ++i) {
      }
    };
    phone->LineActive(id, true);
    phone->cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
    pump();
    phone->DialNumber("5551234");
    pump();
    auto fax = vcl::MakeOwned<UnitQvFax::QvFax>(nullptr);
    fax->SetLinkedTo(phone.get());
    int doneParam = -1;
    fax->OnFaxState = [&](vcl::TObject*, UnitQvFax::TFaxState s, int32_t p1, const std::string&) {
      if (s == UnitQvFax::TFaxState::fsFaxDone) doneParam = p1;
    };
    const std::string ourRx = rxFile + ".qvfax.tif";
    fs::remove(ourRx);
    int32_t started = sending ? fax->FaxSend(sendFile, 1, -1) : fax->FaxReceive(ourRx);
    const int64_t limit = clock.NowMs() + 20 * 60 * 1000;
    while (started == 0 && (doneParam < 0 || !machine.Finished()) && clock.NowMs() < limit) {
      win::DispatchPending();
      win::WaitForWork(50);
    }
    f.pages = sending ? machine.Result().pagesReceived : machine.Result().pagesSent;
    if (started != 0 || doneParam != 0) std::fprintf(stderr, "qvfax: start %d, done %d, machine %d\n", started, doneParam, machine.Result().completion);
    f.ok = started == 0 && doneParam == 0 && machine.Result().completion == 0 && f.pages == c.pages;
    fax.reset();
    phone.reset();
    win::TapiResetForTests();
  }
  f.cpuMs = CpuMs() - cpu0;
  f.lineMs = static_cast<double>(machine.Result().lineMs);
  return f;
}

// --- Rows -----------------------------------------------------------------------------------

struct Row {
  const char* name;
  RowRunner run;
};

const std::vector<Row> kRows = {
    {"spandsp", SpandspToSpandsp},
    {"qvfax", QvFaxToSpandsp},
};

// The last figures of each row and case, for the summary.
std::map<std::string, std::map<std::string, CallFigures>> gFigures;

void RunCall(benchmark::State& state, const Row& row, const FaxCase& c, const fs::path& dir) {
  const std::string sendFile = Document(c, dir);
  const std::string rxFile = (dir / (std::string(row.name) + "_" + c.name + "_rx.tif")).string();
  CallFigures f;
  for (auto _ : state) {
    fs::remove(rxFile);
    f = row.run(c, sendFile, rxFile);
    if (!f.ok) {
      state.SkipWithError("the fax call failed");
      break;
    }
  }
  const double pages = f.pages > 0 ? f.pages : 1;
  state.counters["line_s_per_page"] = f.lineMs / 1000.0 / pages;
  state.counters["cpu_ms_per_page"] = f.cpuMs / pages;
  gFigures[row.name][c.name] = f;
}

void PrintSummary() {
  std::printf("\n%-26s %-10s %14s %14s %12s %16s\n", "case", "row", "line s/page", "baseline s/pg", "line ratio",
              "cpu ms/page");
  const auto& baseline = gFigures["spandsp"];
  for (const FaxCase& c : kCases)
    for (const Row& row : kRows) {
      auto it = gFigures[row.name].find(c.name);
      if (it == gFigures[row.name].end() || !it->second.ok) continue;
      const CallFigures& f = it->second;
      auto base = baseline.find(c.name);
      double pages = f.pages, line = f.lineMs / 1000.0 / pages;
      double baseLine = base != baseline.end() && base->second.ok ? base->second.lineMs / 1000.0 / base->second.pages : 0;
      std::printf("%-26s %-10s %14.2f %14.2f %12.3f %16.2f\n", c.name, row.name, line, baseLine,
                  baseLine > 0 ? line / baseLine : 0.0, f.cpuMs / pages);
    }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("qvtel-faxbench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  TIFFSetWarningHandler(nullptr);
  for (const Row& row : kRows)
    for (const FaxCase& c : kCases)
      benchmark::RegisterBenchmark((std::string("FaxCall/") + row.name + "/" + c.name).c_str(),
                                   [&row, &c, dir](benchmark::State& s) { RunCall(s, row, c, dir); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  fs::remove_all(dir);
  return 0;
}
