// Drawing a 1728x2200 one-bit fax page: 1:1 onto a 32-bit window surface, and stretched to 50 %
// (the page's own HALFTONE draw, and COLORONCOLOR onto a one-bit display copy), beside
// ImageMagick's `convert -sample 50%` on the same page in the same run. Goals: a 1:1 paint under
// 5 ms, our stretch no slower than ImageMagick's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "imaging/unitQvGraphic.h"
#include "vcl/Graphics.h"
#include "win/Gdi.h"

using namespace unitQvGraphic;

namespace {

constexpr int kW = 1728, kH = 2200;

// A page with text-like black runs on white.
TQvGraphic* Page() {
  // Built on the first call and then shared by every benchmark and the comparison. The static
  // pointer keeps the page for the whole process, so callers must not free it or draw on it.
  static TQvGraphic* page = [] {
    auto* g = vcl::Create<TQvGraphic>();
    g->NewImage(kW, kH, ccBW, nullptr, 200, 200);
    std::memset(g->Bits, 0xFF, size_t(g->RowBytes) * kH);
    // The fixed seed gives the same page on every run, which keeps timings comparable.
    std::mt19937 rng(1728);
    for (int y = 100; y < kH - 100; ++y) {
      // Rows are taken in bands of 24, and odd bands stay white: rows 100 to 119 fall in band 4
      // and get ink, rows 120 to 143 in band 5 are blank.
      if ((y / 24) % 2) continue;  // lines of "text"
      uint8_t* row = g->GetScanLine(y);
      for (int x = 80; x < kW - 80;) {
        int run = 1 + static_cast<int>(rng() % 12), gap = 1 + static_cast<int>(rng() % 20);
        // Clears one bit per black pixel, the leftmost pixel being the high bit. For x = 83 the
        // byte is 10 and the mask is the inverse of 0x10, or 0xEF. The second test cuts a run off
        // at the right margin.
        for (int k = 0; k < run && x < kW - 80; ++k, ++x) row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
        x += gap;
      }
    }
    return g;
  }();
  return page;
}

struct Window {
  win::HWND window{0xB0B0};
  win::HDC dc;
  vcl::TCanvas canvas;
  Window() {
    // The surface gets the full page size before its DC is fetched, so a 1:1 draw covers all the
    // page's pixels.
    win::SetWindowSurfaceSize(window, kW, kH);
    dc = win::GetDC(window);
    canvas.SetHandle(dc);
  }
  ~Window() {
    // The canvas member is destroyed only after this body, so it must let go of the DC before the
    // DC is released.
    canvas.SetHandle({});
    win::ReleaseDC(window, dc);
  }
};

void BM_Paint1To1OnWindow(benchmark::State& state) {
  Window w;
  // Fetched ahead of the loop so that building the page on first use is not timed.
  TQvGraphic* page = Page();
  for (auto _ : state) w.canvas.Draw(0, 0, page);
}
BENCHMARK(BM_Paint1To1OnWindow)->Unit(benchmark::kMillisecond);

void BM_DrawHalfSizeHalftoneOnWindow(benchmark::State& state) {
  Window w;
  TQvGraphic* page = Page();
  for (auto _ : state) w.canvas.StretchDraw(vcl::Rect(0, 0, kW / 2, kH / 2), page);
}
BENCHMARK(BM_DrawHalfSizeHalftoneOnWindow)->Unit(benchmark::kMillisecond);

// The editor's display copy at zoom 50: one StretchDIBits onto a one-bit page, nearest sampling.
void StretchToDisplayCopy(TQvGraphic& copy) {
  TQvGraphic* page = Page();
  // COLORONCOLOR drops the surplus rows and columns instead of combining them, which is what makes
  // this nearest sampling. It is set on every call, so the function does not depend on the mode
  // the DC was left in.
  win::SetStretchBltMode(copy.ImageDC, win::COLORONCOLOR);
  win::StretchDIBits(copy.ImageDC, 0, 0, kW / 2, kH / 2, 0, 0, kW, kH, page->Bits, page->BitmapInfo.Info(),
                     win::DIB_RGB_COLORS, win::SRCCOPY);
}

void BM_StretchHalfSizeToOneBit(benchmark::State& state) {
  auto copy = vcl::MakeOwned<TQvGraphic>();
  // The target is exactly the 864 x 1100 that StretchToDisplayCopy fills, and 100 dpi keeps the
  // paper size of the 200 dpi page. It is made once, outside the timing.
  copy->NewImage(kW / 2, kH / 2, ccBW, nullptr, 100, 100);
  for (auto _ : state) StretchToDisplayCopy(*copy);
}
BENCHMARK(BM_StretchHalfSizeToOneBit)->Unit(benchmark::kMillisecond);

// Needs at least one run; the odd counts used here have a true middle, such as element 10 of 21.
template <class F>
double MedianMs(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The page as a raw PBM for the peer (1 = black).
void WritePbm(const std::string& path) {
  TQvGraphic* page = Page();
  std::ofstream f(path, std::ios::binary);
  f << "P4\n" << kW << " " << kH << "\n";
  for (int y = 0; y < kH; ++y) {
    // A PBM row is packed with no padding beyond the last byte, so just 1728 / 8 = 216 bytes are
    // written, whatever the length of the page's own rows.
    std::vector<char> row(kW / 8);
    const uint8_t* src = page->GetScanLine(y);
    // The page has 0 for black and PBM has 1, so each byte is inverted: 0xEF, one black pixel,
    // becomes 0x10.
    for (int i = 0; i < kW / 8; ++i) row[i] = static_cast<char>(~src[i]);
    f.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

void CompareWithImageMagick() {
  // The process id in the name keeps runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("qvtel-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string in = (dir / "page.pbm").string(), out = (dir / "half.pbm").string();
  // This also builds the shared page, so the medians below do not include that work.
  WritePbm(in);
  auto copy = vcl::MakeOwned<TQvGraphic>();
  copy->NewImage(kW / 2, kH / 2, ccBW, nullptr, 100, 100);
  double ours = MedianMs(21, [&] { StretchToDisplayCopy(*copy); });
  Window w;
  double oursHalftone = MedianMs(11, [&] { w.canvas.StretchDraw(vcl::Rect(0, 0, kW / 2, kH / 2), Page()); });
  double paint = MedianMs(21, [&] { w.canvas.Draw(0, 0, Page()); });
  std::string cmd = "convert " + in + " -sample 50% " + out + " 2>/dev/null";
  bool peer = std::system(("command -v convert >/dev/null 2>&1")) == 0;
  // The peer's time covers starting the shell and convert and reading and writing the PBM files,
  // while ours is the stretch in memory alone. The 0.0 used without a peer is never divided by,
  // since the ratios are printed only when convert was found.
  double magick = peer ? MedianMs(7, [&] { (void)std::system(cmd.c_str()); }) : 0.0;
  std::printf("\n1728x2200 one-bit page\n");
  std::printf("  1:1 paint on a 32-bit window       %8.2f ms  (goal < 5 ms)\n", paint);
  std::printf("  50%% stretch, ours (COLORONCOLOR)   %8.2f ms\n", ours);
  std::printf("  50%% stretch, ours (HALFTONE draw)  %8.2f ms\n", oursHalftone);
  if (peer) {
    std::printf("  50%% sample, ImageMagick convert     %8.2f ms\n", magick);
    std::printf("  ratio ours/ImageMagick              %8.3f  (goal <= 1)\n", ours / magick);
    std::printf("  ratio ours HALFTONE/ImageMagick     %8.3f\n", oursHalftone / magick);
  } else {
    std::printf("  ImageMagick convert not installed: no ratio\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the registered benchmarks whatever filter was given to them; its ratios are printed
  // and do not change the exit code.
  CompareWithImageMagick();
  return 0;
}
