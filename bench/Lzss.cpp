// Archive codec speed and ratio on 20 MB of text (the system's copyright files) and 20 MB of
// binaries (shared libraries), in memory. With --qv-compress IN OUT or --qv-expand IN OUT it
// codes one file instead, for bench/lzss-compare.sh to time against the LHA tools and gzip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "filetransfer/UnitQvFile_Codec.h"
#include "frame/UnitQvCommon.h"
#include "vcl/Streams.h"

namespace {

namespace fs = std::filesystem;
// 20 << 20 is 20,971,520 bytes.
constexpr size_t kInputSize = 20u << 20;

// Files of the folders (in name order) concatenated, repeated if need be, up to 20 MB.
std::vector<uint8_t> Gather(const std::vector<std::string>& folders, const std::string& nameHas, bool recurse) {
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    // With the error code, a folder that is missing or cannot be opened adds no files instead of
    // throwing. For the same reason the loops step with increment(ec) rather than ++.
    std::error_code ec;
    if (recurse) {
      for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file() && it->path().filename().string().find(nameHas) != std::string::npos)
          files.push_back(it->path());
    } else {
      // is_regular_file follows links, so links are ruled out separately; otherwise a library
      // reachable under several linked names would be read once for each.
      for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink() &&
            it->path().filename().string().find(nameHas) != std::string::npos)
          files.push_back(it->path());
    }
  }
  // Directory order is unspecified, so sorting is what makes the input the same on each run over
  // the same files.
  std::sort(files.begin(), files.end());
  std::vector<uint8_t> out;
  // The test for no files keeps this from looping forever when nothing matched; the result is then
  // empty.
  while (!files.empty() && out.size() < kInputSize) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (out.size() >= kInputSize) break;
    }
  }
  // The last file usually runs past the limit and is cut here. The min stops resize from padding a
  // shorter result with zeros.
  out.resize(std::min(out.size(), kInputSize));
  return out;
}

const std::vector<uint8_t>& Input(int kind) {
  // Both inputs are gathered on the first call, whichever kind is asked for, and kept until the
  // program ends. The benchmarks call this before their timed loops, so the disk reads are not
  // measured.
  static const std::vector<uint8_t> text = Gather({"/usr/share/doc"}, "copyright", true);
  static const std::vector<uint8_t> binary = Gather({"/usr/lib/x86_64-linux-gnu", "/usr/bin"}, "", false);
  return kind == 0 ? text : binary;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& in) {
  vcl::TMemoryStream src, dst;
  src.Write(in.data(), static_cast<int64_t>(in.size()));
  src.SetPosition(0);
  UnitQvFile::LzhCompress(src, dst);
  return dst.Bytes();
}

void BM_Compress(benchmark::State& state) {
  const auto& in = Input(static_cast<int>(state.range(0)));
  vcl::TMemoryStream src;
  src.Write(in.data(), static_cast<int64_t>(in.size()));
  size_t packed = 0;
  for (auto _ : state) {
    // A new output stream per pass keeps results from piling up, while the source is filled once
    // and just rewound.
    vcl::TMemoryStream dst;
    src.SetPosition(0);
    UnitQvFile::LzhCompress(src, dst);
    packed = dst.Bytes().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  // Packed size as a percentage of the input, so lower is better: 5 MB from 20 MB gives 25.
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(packed) / static_cast<double>(in.size());
  state.SetLabel(state.range(0) == 0 ? "text" : "binary");
}

void BM_Expand(benchmark::State& state) {
  const auto& in = Input(static_cast<int>(state.range(0)));
  // Packing is done once, ahead of the loop, so only expansion is timed.
  std::vector<uint8_t> packed = Compress(in);
  vcl::TMemoryStream src;
  src.Write(packed.data(), static_cast<int64_t>(packed.size()));
  for (auto _ : state) {
    vcl::TMemoryStream dst;
    src.SetPosition(0);
    if (UnitQvFile::LzhExpand(src, dst) != 0) state.SkipWithError("decode failed");
  }
  // Counts the expanded bytes, not the packed ones, so the speed is on the same scale as in
  // BM_Compress.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(state.range(0) == 0 ? "text" : "binary");
}

// Argument 0 is text and 1 is binary, as in Input. A single pass over 20 MB is slow, so the
// minimum time asks for a full second of measuring per case.
BENCHMARK(BM_Compress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Expand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Returns the process exit code: 0 when the file was coded, 1 when opening, creating or coding
// gave an error. The comma in the error returns prints the message, drops fprintf's count and
// yields 1.
int CodeFile(bool compress, const char* from, const char* to) {
  int32_t err = 0;
  auto in = vcl::MakeOwned<UnitQvCommon::TQvFileStream>(from, 0, err);
  if (err) return std::fprintf(stderr, "open %s: %d\n", from, err), 1;
  auto out = vcl::MakeOwned<UnitQvCommon::TQvFileStream>(to, 0xFFFF, err);
  if (err) return std::fprintf(stderr, "create %s: %d\n", to, err), 1;
  int32_t r = compress ? UnitQvFile::LzhCompress(*in, *out) : UnitQvFile::LzhExpand(*in, *out);
  if (r) return std::fprintf(stderr, "coding %s: %d\n", from, r), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The file modes are checked before benchmark::Initialize and return directly, so no benchmark
  // runs with them. With a different argument count the switch is not taken and control goes on to
  // the benchmarks.
  if (argc == 4 && (!std::strcmp(argv[1], "--qv-compress") || !std::strcmp(argv[1], "--qv-expand")))
    return CodeFile(!std::strcmp(argv[1], "--qv-compress"), argv[2], argv[3]);
  if (argc == 3 && !std::strcmp(argv[1], "--qv-write-inputs")) {
    for (int kind : {0, 1}) {
      // Writes the very bytes the benchmarks use, so outside tools can be timed on the same data.
      // The folder must already exist, since ofstream does not create it.
      std::ofstream out(std::string(argv[2]) + (kind == 0 ? "/text" : "/binary"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(Input(kind).data()), static_cast<std::streamsize>(Input(kind).size()));
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
