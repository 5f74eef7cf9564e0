// Image-file benchmark: load and save a 1728 x 2200 fax page coded Group 3 and Group 4 through
// the TIFF classes, and raw fax data in and out; then, in the same run, the same conversion of
// a 20-page file by tiffcp beside ours, with the ratio (goal: ours within 1.5 times tiffcp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/UnitQvTiff.h"

using namespace UnitQvTiff;
using enum unitQvGraphic::TColorCount;

namespace {

// At 2200 rows a page stays below the 4096-row strip limit used in Write, so each benchmark page
// is coded as a single strip.
constexpr int kWidth = 1728, kHeight = 2200, kPages = 20;

// Writes a page with any compression in one strip per 4096 rows (the writer is protected).
class TBenchTiff : public TTIFFGraphic {
  QV_GRAPHIC_CLASS(TBenchTiff, TTIFFGraphic)
 public:
  int32_t Write(vcl::TStream& s, UnitQvFaxC::TTiffOpenMode mode) {
    return WriteTiffPage(s, mode, std::min(GetHeight(), 4096), false);
  }
};

// A page of text-like marks: lines of words of strokes, with margins.
void MakeTextPage(TTIFFGraphic& g) {
  g.NewImage(kWidth, kHeight, ccBW, nullptr, 200, 200);
  // A set bit is white and palette index 0 is black, so the fill gives blank paper and the strokes
  // below are drawn by writing index 0.
  std::memset(g.Bits, 0xFF, static_cast<size_t>(g.RowBytes) * kHeight);  // white
  uint32_t seed = 12345;
  // The comma expression first steps the generator, then returns bits 16 to 30 of the new seed, a
  // value from 0 to 32767. The low bits are left out because they repeat with short periods in a
  // generator of this kind.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  // Text lines start at rows 100, 136 and so on up to 2044; the next, 2080, would reach 2104 and
  // break the bottom margin of 2100. That makes 55 lines of 24 rows.
  for (int line = 100; line + 24 < kHeight - 100; line += 36) {
    int x = 120;
    while (x < kWidth - 200) {
      // A word is 20 to 139 pixels wide. The last one can start at 1527 and so ends at 1666 at the
      // latest, inside the 1728-pixel row, which is why the inner loops need no clipping.
      int word = 20 + static_cast<int>(next() % 120);
      // The first two columns of every seven are always inked, the others about two times in five.
      // The random draw comes first in the test, so one number is used per pixel whichever part
      // decides.
      for (int y = line; y < line + 24; ++y)
        for (int xx = x; xx < x + word; ++xx)
          if ((next() % 5) < 2 || (xx - x) % 7 < 2) g.SetPaletteIndex(xx, y, 0);
      x += word + 12 + static_cast<int>(next() % 20);
    }
  }
}

// The seed restarts in MakeTextPage, so every page of the file has the same picture. A failed
// write aborts, so no timing is taken on a broken file.
std::vector<uint8_t> PageFile(TTIFFCompression c, int pages) {
  vcl::TMemoryStream m;
  for (int p = 0; p < pages; ++p) {
    auto g = vcl::MakeOwned<TBenchTiff>();
    MakeTextPage(*g);
    g->SetCompression(c);
    m.SetPosition(0);
    if (g->Write(m, p == 0 ? UnitQvFaxC::omWrite : UnitQvFaxC::omAppend) != 0) std::abort();
  }
  return m.Bytes();
}

// The caller owns the returned stream. It is rewound because writing leaves the position at the
// end.
vcl::TMemoryStream* StreamOf(const std::vector<uint8_t>& b) {
  auto* m = new vcl::TMemoryStream;
  m->Write(b.data(), static_cast<int64_t>(b.size()));
  m->SetPosition(0);
  return m;
}

// Every page of the file loaded and written again with its own compression.
void ConvertOurs(const std::vector<uint8_t>& file, int pages) {
  std::unique_ptr<vcl::TMemoryStream> in(StreamOf(file));
  vcl::TMemoryStream out;
  auto g = vcl::MakeOwned<TBenchTiff>();
  // LoadPageFromStream counts pages from 1, unlike the loop in PageFile, so page 1 is the one that
  // starts the output and later pages are appended. The one graphic is reused, each load replacing
  // the page before.
  for (int p = 1; p <= pages; ++p) {
    in->SetPosition(0);
    if (g->LoadPageFromStream(*in, p) != 0) std::abort();
    out.SetPosition(0);
    if (g->Write(out, p == 1 ? UnitQvFaxC::omWrite : UnitQvFaxC::omAppend) != 0) std::abort();
  }
  benchmark::DoNotOptimize(out.Size());
}

void BM_LoadSavePage(benchmark::State& state) {
  const TTIFFCompression c = state.range(0) == 4 ? tcGroup4 : tcGroup3_1d;
  // The file is made before the timed loop, but ConvertOurs builds its input stream and graphic
  // anew, so their cost is part of each iteration.
  const std::vector<uint8_t> file = PageFile(c, 1);
  for (auto _ : state) ConvertOurs(file, 1);
  state.SetLabel(c == tcGroup4 ? "Group 4" : "Group 3");
}
BENCHMARK(BM_LoadSavePage)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_LoadPage(benchmark::State& state) {
  const TTIFFCompression c = state.range(0) == 4 ? tcGroup4 : tcGroup3_1d;
  const std::vector<uint8_t> file = PageFile(c, 1);
  std::unique_ptr<vcl::TMemoryStream> in(StreamOf(file));
  // The stream and graphic outlive the iterations, which leaves only the rewind and the load in
  // the timing.
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  for (auto _ : state) {
    in->SetPosition(0);
    benchmark::DoNotOptimize(g->LoadPageFromStream(*in, 1));
  }
}
BENCHMARK(BM_LoadPage)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_FaxRawOutAndIn(benchmark::State& state) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  MakeTextPage(*g);
  for (auto _ : state) {
    // Both the raw stream and the receiving graphic are made fresh in each pass, so their setup
    // and release are timed along with the coding.
    vcl::TMemoryStream raw;
    g->SaveToFAXStream(raw, true);
    raw.SetPosition(0);
    auto back = vcl::MakeOwned<TFaxGraphic>();
    benchmark::DoNotOptimize(back->LoadPageFromFAXStream(raw, 0, true));
  }
}
BENCHMARK(BM_FaxRawOutAndIn)->Unit(benchmark::kMillisecond);

// Needs at least one run. With 7 runs the sorted element 3 is returned, so a few slow outliers do
// not move the figure.
double MedianMs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// tiffcp and ours on the same 20-page file, each converting every page with its coding.
int ComparePeer() {
  // A missing tiffcp is not a failure: the comparison is left out and the exit code stays 0.
  if (std::system("command -v tiffcp > /dev/null 2>&1") != 0) {
    std::printf("tiffcp not installed: no comparison\n");
    return 0;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qvtel-bench-imagefiles";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    TTIFFCompression c;
    const char* tiffcpCoding;
  } cases[] = {{"Group 3", tcGroup3_1d, "g3:1d"}, {"Group 4", tcGroup4, "g4"}};
  for (const Case& k : cases) {
    const std::vector<uint8_t> file = PageFile(k.c, kPages);
    const std::string in = (dir / "in.tif").string(), out = (dir / "out.tif").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before tiffcp reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    const std::string cmd = std::string("tiffcp -c ") + k.tiffcpCoding + " " + in + " " + out + " 2>/dev/null";
    // This time includes starting the shell and tiffcp and its file reads and writes, while
    // ConvertOurs works in memory; read the ratio with that in mind.
    double peer = MedianMs(7, [&] {
      if (std::system(cmd.c_str()) != 0) std::abort();
    });
    double ours = MedianMs(7, [&] { ConvertOurs(file, kPages); });
    std::printf("%s, %d pages of %dx%d: ours %.1f ms, tiffcp %.1f ms, ratio %.2f (goal <= 1.50)\n", k.name, kPages,
                kWidth, kHeight, ours, peer, ours / peer);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows, so anything left over is a mistyped argument and ends
  // the run before any work.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return ComparePeer();
}
