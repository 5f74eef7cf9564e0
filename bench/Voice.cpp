// Playback throughput: one minute of 44.1 kHz stereo 16-bit audio played from a WAVE file by
// QvVoice, through a simulated device in virtual time (the engine and the layer alone) and
// through ALSA's file plugin into /dev/null (the real backend, unpaced), against sox converting
// the same file to raw data. Prints MB/s for each and our ratios to sox.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "linux/AlsaWave.h"
#include "sim/SimWave.h"
#include "vcl/Forms.h"
#include "voice/UnitQvVoice.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"

// Times one generated WAVE file through three consumers and keeps the best run of each in
// gBestSeconds, from which main computes the throughputs. InputFile builds the file on first use,
// the benchmarks share it and main removes it at the end. In both playback runs the benchmark
// thread pumps messages until the voice is idle, while the sox run waits for a child process to
// exit. Times come from steady_clock, even where playback follows a fake clock.
extern char** environ;

namespace {

using namespace UnitQvVoice;

constexpr uint32_t kRate = 44100, kChannels = 2, kBits = 16, kSeconds = 60;
// 44100 * 2 * 16 / 8 is 176400 bytes a second; 60 seconds make 10584000.
constexpr size_t kBytes = size_t{kRate} * kChannels * kBits / 8 * kSeconds;

std::map<std::string, double> gBestSeconds;  // best run of each benchmark

// Appends the low n bytes of v, lowest first, as WAVE headers need: 44100 (0xAC44) in 4 bytes
// becomes 44 AC 00 00. n may be at most 4, the width of v.
void PutLe(std::vector<char>& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

const std::string& InputFile() {
  // A function-local static, so the lambda runs once and later calls return the same path. The
  // process id keeps simultaneous runs from sharing a file.
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / ("qvtel-bench-voice-" + std::to_string(getpid()) + ".wav");
    std::vector<char> f{'R', 'I', 'F', 'F'};
    // The RIFF size excludes its own tag and size field: the header has 44 bytes, and 44 - 8 = 36.
    PutLe(f, static_cast<uint32_t>(36 + kBytes), 4);
    for (char c : std::string("WAVEfmt ")) f.push_back(c);
    PutLe(f, 16, 4);
    PutLe(f, 1, 2);
    PutLe(f, kChannels, 2);
    PutLe(f, kRate, 4);
    PutLe(f, kRate * kChannels * kBits / 8, 4);
    PutLe(f, kChannels * kBits / 8, 2);
    PutLe(f, kBits, 2);
    for (char c : std::string("data")) f.push_back(c);
    PutLe(f, static_cast<uint32_t>(kBytes), 4);
    size_t header = f.size();
    f.resize(header + kBytes);
    for (size_t i = 0; i < kBytes; ++i) f[header + i] = static_cast<char>(i * 131 + (i >> 11));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(p, std::ios::binary).write(f.data(), static_cast<std::streamsize>(f.size()));
    return p.string();
  }();
  return path;
}

// Keeps the smallest time for main, while the benchmark library is given the time of each run.
void Note(benchmark::State& state, const char* name, double seconds) {
  auto it = gBestSeconds.find(name);
  if (it == gBestSeconds.end() || seconds < it->second) gBestSeconds[name] = seconds;
  state.SetIterationTime(seconds);
}

template <class Clock>
double Since(std::chrono::time_point<Clock> start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PlaySimulated(benchmark::State& state) {
  const std::string& file = InputFile();
  for (auto _ : state) {
    // Declared first and so destroyed last, after the voice and the simulated device that run
    // under it.
    win::ScopedFakeClock clock;
    sim::SimWaveSystem waves;
    win::UINT out = waves.AddOut("bench");
    auto v = vcl::MakeOwned<QvVoice>(nullptr);
    auto start = std::chrono::steady_clock::now();
    if (v->Play(static_cast<int32_t>(out), file, 0, -1) != 0) state.SkipWithError("play failed");
    // Virtual time moves by 500 ms a step, so the minute of sound spans 120 steps, and messages
    // are processed after each one.
    while (v->PlayingState() != TPlayingState::psIdle) {
      clock.Advance(500);
      vcl::Application().ProcessMessages();
    }
    Note(state, "simulated", Since(start));
    // Compares the number of bytes played, not their values.
    if (waves.Played(out).size() != kBytes) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_PlayAlsaFilePlugin(benchmark::State& state) {
  const std::string& file = InputFile();
  for (auto _ : state) {
    win::WaveDriverLists lists;
    lists.out.push_back(qvlinux::AlsaWaveDriver("bench", "file:'/dev/null',raw", false));
    // The replacement drivers go in before the voice exists; the previous ones are kept to be put
    // back after the run.
    auto previous = win::SwapWaveDrivers(std::move(lists));
    auto v = vcl::MakeOwned<QvVoice>(nullptr);
    auto start = std::chrono::steady_clock::now();
    if (v->Play(0, file, 0, -1) != 0) state.SkipWithError("play failed");
    while (v->PlayingState() != TPlayingState::psIdle) {
      vcl::Application().WaitMessage(50);
      vcl::Application().ProcessMessages();
    }
    // Destroyed before the time is taken, so its clean-up is part of the measurement, and before
    // the previous drivers return.
    v.reset();
    Note(state, "alsa", Since(start));
    win::SwapWaveDrivers(std::move(previous));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_SoxToRaw(benchmark::State& state) {
  const std::string& file = InputFile();
  for (auto _ : state) {
    std::vector<std::string> args{"sox", file, "-t", "raw", "/dev/null"};
    // Holds pointers into the strings of args, which therefore must stay unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Covers starting the process as well as the conversion.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("sox missing");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Note(state, "sox", Since(start));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_PlaySimulated)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlayAlsaFilePlugin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SoxToRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Divides by 1048576, so MB means MiB here: about 10.09 for the file, or 100.9 a second for a
  // run of 0.1 s. operator[] would insert a zero for a missing name, hence the count checks below.
  auto mbs = [](const char* name) { return kBytes / 1048576.0 / gBestSeconds[name]; };
  if (gBestSeconds.count("simulated") && gBestSeconds.count("alsa") && gBestSeconds.count("sox")) {
    std::printf("MB/s, best of 3: ours simulated %.1f, ours through ALSA %.1f, sox to raw %.1f\n", mbs("simulated"),
                mbs("alsa"), mbs("sox"));
    std::printf("ratio ours/sox: simulated %.2f, ALSA %.2f\n", mbs("simulated") / mbs("sox"),
                mbs("alsa") / mbs("sox"));
  }
  // If no benchmark asked for the file, this call creates it just before it is removed.
  std::filesystem::remove(InputFile());
  return 0;
}
