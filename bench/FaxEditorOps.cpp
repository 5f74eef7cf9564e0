// Fax editor operations on a 1728 x 2200 page: rotate 90, convert to black and white (from a grey
// page), resize to 50 %, a zoom-50 redraw, and a 2 000-character memo laid out in an 800-pixel
// box, once as words and once without a space (a long URL); the second must stay within 10 times
// the first. Google Benchmark by default; --qv-write-pages DIR
// writes the same pages as PBM/PGM for the peer tools, and --qv-time prints the best time of each
// operation in milliseconds (used by bench/faxeditor-compare.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "faxeditor/UnitQvFaxEditor.h"
#include "imaging/unitQvGraphic.h"

namespace {

using namespace UnitQvFaxEditor;
using unitQvGraphic::TQvGraphic;

constexpr int kW = 1728, kH = 2200;

// A fax-like page: text-sized strokes on white, the same every run.
vcl::Owned<TQvGraphic> FaxPage() {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(kW, kH, unitQvGraphic::ccBW, nullptr, 200, 200);
  uint32_t seed = 12345;
  for (int y = 0; y < kH; ++y) {
    uint8_t* line = g->GetScanLine(y);
    for (int b = 0; b < g->RowBytes; ++b) {
      seed = seed * 1103515245u + 12345u;
      bool ink = (y / 24) % 2 == 0 && ((seed >> 16) & 7) == 0;
      line[b] = ink ? static_cast<uint8_t>(seed >> 8) : 0xFF;
    }
  }
  return g;
}

// The same page in 256 greys (a scanned page), for conversion to black and white.
vcl::Owned<TQvGraphic> GreyPage() {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(kW, kH, unitQvGraphic::ccGray256, nullptr, 200, 200);
  for (int y = 0; y < kH; ++y) {
    uint8_t* line = g->GetScanLine(y);
    for (int x = 0; x < kW; ++x) line[x] = static_cast<uint8_t>((x * 3 + y * 5) & 0xFF);
  }
  return g;
}

// 2 000 characters of words, and 2 000 without a space.
std::string SpacedText() {
  std::string text;
  const char* words[] = {"fax ", "page ", "sent ", "from ", "the ", "office ", "today ", "with ", "notes "};
  for (size_t i = 0; text.size() < 2000; ++i) text += words[i % 9];
  return text.substr(0, 2000);
}
std::string UnspacedText() {
  std::string text = "https://example.org/";
  for (size_t i = 0; text.size() < 2000; ++i) text += static_cast<char>('a' + (i * 7) % 26);
  return text.substr(0, 2000);
}

struct TBench {
  vcl::Owned<QvFaxEditor> editor = vcl::MakeOwned<QvFaxEditor>(nullptr);
  vcl::Owned<TQvGraphic> fax = FaxPage();
  vcl::Owned<TQvGraphic> grey = GreyPage();
  TBench() {
    editor->SetBounds(0, 0, 800, 600);
    editor->SetNumberOfUndos(0);  // the operation alone, no snapshot copy
  }
  void Page(TQvGraphic* g) { editor->SetGraphic(g); }
};

TBench& Bench() {
  static TBench* bench = [] {
    unitQvGraphic::Initialization();
    return new TBench;
  }();
  return *bench;
}

// Each operation with its page set up before the timed part.
struct TOp {
  const char* name;
  std::function<void(TBench&)> setup;
  std::function<void(TBench&)> run;
};
const std::vector<TOp>& Ops() {
  static const std::vector<TOp> ops = {
      {"rotate90", [](TBench& b) { b.Page(b.fax.get()); }, [](TBench& b) { b.editor->Rotate(90); }},
      {"bw", [](TBench& b) { b.Page(b.grey.get()); }, [](TBench& b) { b.editor->ConvertToBW(); }},
      {"resize50", [](TBench& b) { b.Page(b.fax.get()); },
       [](TBench& b) { b.editor->PictureResize(kW / 2, kH / 2, true); }},
      {"zoom50",
       [](TBench& b) {
         b.Page(b.fax.get());
         b.editor->SetZoom(100);
         b.editor->Update();
       },
       [](TBench& b) {
         b.editor->SetZoom(50);
         b.editor->Update();  // the window painted from the new display copy
       }},
      {"memo_spaced", [](TBench& b) { b.editor->FileNew(kW, kH, false); },
       [](TBench& b) { b.editor->Text()->WriteMemo(100, 100, 900, -1, SpacedText()); }},
      {"memo_unspaced", [](TBench& b) { b.editor->FileNew(kW, kH, false); },
       [](TBench& b) { b.editor->Text()->WriteMemo(100, 100, 900, -1, UnspacedText()); }},
  };
  return ops;
}

void RunOp(benchmark::State& state, const TOp* op) {
  TBench& b = Bench();
  for (auto _ : state) {
    state.PauseTiming();
    op->setup(b);
    state.ResumeTiming();
    op->run(b);
  }
}

void WritePnm(const std::string& file, const TQvGraphic& g) {
  std::ofstream out(file, std::ios::binary);
  bool bw = g.ColorCount == unitQvGraphic::ccBW;
  out << (bw ? "P4\n" : "P5\n") << g.GetWidth() << " " << g.GetHeight() << "\n" << (bw ? "" : "255\n");
  for (int y = 0; y < g.GetHeight(); ++y) {
    const uint8_t* line = g.GetScanLine(y);
    if (bw) {
      // PBM: 1 is black; our palette entry 0 is black.
      std::string row((g.GetWidth() + 7) / 8, '\0');
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<char>(~line[i]);
      out << row;
    } else {
      out.write(reinterpret_cast<const char*>(line), g.GetWidth());
    }
  }
}

int WritePages(const std::string& dir) {
  TBench& b = Bench();
  WritePnm(dir + "/page.pbm", *b.fax);
  WritePnm(dir + "/page.pgm", *b.grey);
  auto one = vcl::MakeOwned<TQvGraphic>();
  one->NewImage(1, 1, unitQvGraphic::ccBW, nullptr, 200, 200);
  WritePnm(dir + "/one.pbm", *one);
  one->NewImage(1, 1, unitQvGraphic::ccGray256, nullptr, 200, 200);
  WritePnm(dir + "/one.pgm", *one);
  return 0;
}

// Best of 15 in-process runs of each operation, in ms.
int PrintTimes() {
  TBench& b = Bench();
  std::map<std::string, double> times;
  for (const TOp& op : Ops()) {
    double best = 1e9;
    for (int i = 0; i < 15; ++i) {
      op.setup(b);
      auto start = std::chrono::steady_clock::now();
      op.run(b);
      std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
      best = std::min(best, ms.count());
    }
    std::printf("%s %.3f\n", op.name, best);
    times[op.name] = best;
  }
  std::printf("memo_unspaced/memo_spaced %.2f (goal: at most 10)\n", times["memo_unspaced"] / times["memo_spaced"]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--qv-write-pages") == 0) return WritePages(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--qv-time") == 0) return PrintTimes();
  for (const TOp& op : Ops())
    benchmark::RegisterBenchmark(op.name, RunOp, &op)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
