// The voice tests' fixture: the fake clock, simulated wave devices, a private registry folder,
// message capture, WAVE files made on the spot and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/SimWave.h"
#include "support/TestSupport.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/Registry.h"
#include "voice/UnitQvVoice.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"

namespace voicetest {

using namespace UnitQvVoice;
using Bytes = std::vector<uint8_t>;

inline const char* Name(TSoundState s) {
  // Indexed by the enum's numeric value, so the names must stay in the order of TSoundState; a
  // value added there needs a name here.
  static const char* names[] = {"ssPlayBegin", "ssPlayPaused", "ssPlayResumed", "ssPlayDone", "ssRecBegin",
                                "ssRecPaused", "ssRecResumed", "ssRecDone",     "ssError"};
  return names[static_cast<int>(s)];
}

// What a voice component reported, in order: "ssPlayDone(32000,0)", "play@16000", "rec@0",
// "silence".
struct Recorder {
  std::vector<std::string> log;
  // The handlers keep a pointer to this Recorder, so it must stay at its address for as long as
  // the component can raise events.
  void Attach(QvVoice& v) {
    v.OnSoundState = [this](vcl::TObject*, TSoundState s, uint32_t pos, int32_t err) {
      log.push_back(std::string(Name(s)) + "(" + std::to_string(pos) + "," + std::to_string(err) + ")");
    };
    v.OnTimerPlay = [this](vcl::TObject*, uint32_t pos) { log.push_back("play@" + std::to_string(pos)); };
    v.OnTimerRec = [this](vcl::TObject*, uint32_t pos) { log.push_back("rec@" + std::to_string(pos)); };
    v.OnSilenceDetected = [this](vcl::TObject*) { log.push_back("silence"); };
  }
  // Only the state events.
  std::vector<std::string> States() const {
    std::vector<std::string> s;
    // rfind with position 0 matches at the start only. "silence" begins with "si" and so is left
    // out.
    for (const auto& e : log)
      if (e.rfind("ss", 0) == 0) s.push_back(e);
    return s;
  }
  bool Has(const std::string& prefix) const {
    for (const auto& e : log)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Appends the lowest n bytes, low byte first: 8000 is 0x1F40, so n = 4 gives 40 1F 00 00. Higher
// bytes are dropped when n is smaller, and n must not exceed 4.
inline void PutLe(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A RIFF WAVE image: a "fmt " chunk of fmtSize bytes, optional chunks before "data", the data.
struct WaveLayout {
  uint16_t tag = 1, channels = 1, bits = 16;
  uint32_t rate = 8000;
  uint32_t fmtSize = 16;
  Bytes data;
  Bytes extraChunks;          // whole chunks put between "fmt " and "data"
  int64_t declaredData = -1;  // the data chunk's size field, when not data.size()
};

inline Bytes WaveImage(const WaveLayout& w) {
  Bytes fmt;
  // Bytes in one frame: 2 channels of 8 bits give 2. The byte rate below is this times the sample
  // rate.
  uint16_t align = static_cast<uint16_t>(w.channels * w.bits / 8);
  PutLe(fmt, w.tag, 2);
  PutLe(fmt, w.channels, 2);
  PutLe(fmt, w.rate, 4);
  PutLe(fmt, w.rate * align, 4);
  PutLe(fmt, align, 2);
  PutLe(fmt, w.bits, 2);
  // The fields above fill 16 bytes. A larger fmtSize adds zeros, so 18 gives an empty extension
  // size, and a smaller one cuts fields off.
  fmt.resize(w.fmtSize, 0);
  Bytes body{'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  PutLe(body, w.fmtSize, 4);
  body.insert(body.end(), fmt.begin(), fmt.end());
  // RIFF chunks start at even offsets. The padding byte is not counted in the chunk's own size.
  if (w.fmtSize & 1) body.push_back(0);
  body.insert(body.end(), w.extraChunks.begin(), w.extraChunks.end());
  body.insert(body.end(), {'d', 'a', 't', 'a'});
  // declaredData lets a test state a size that differs from the bytes that follow.
  PutLe(body, w.declaredData >= 0 ? static_cast<uint32_t>(w.declaredData) : static_cast<uint32_t>(w.data.size()), 4);
  body.insert(body.end(), w.data.begin(), w.data.end());
  Bytes file{'R', 'I', 'F', 'F'};
  // Written last because it needs the finished body: 1000 data bytes with a 16-byte "fmt " give 4
  // + 8 + 16 + 8 + 1000 = 1036.
  PutLe(file, static_cast<uint32_t>(body.size()), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read at once.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
  // A missing file yields an empty result, not an error.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes 0, 1, 2, ... 255, 0, ... : every position tells where it came from.
inline Bytes Ramp(size_t n) {
  Bytes b(n);
  // Steps by 7 and adds one for each 256 bytes passed: position 1 gives 7, 37 gives 259 cut to 3,
  // and 256 gives 1793 cut to 1. The pattern repeats only after 65536 bytes, so blocks swapped or
  // lost within that span show up.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return b;
}

// The data chunk of a WAVE file we wrote (after the 18-byte "fmt "), and its declared size.
struct RecordedFile {
  uint32_t riffSize = 0, fmtSize = 0, dataSize = 0;
  win::WAVEFORMATEX format{};
  Bytes data;
};
// Reads fixed offsets, as the recorder writes one layout: RIFF size at 4, "fmt " size at 16,
// format at 20, data size at 42, data from 46. The chunk names are not checked.
inline RecordedFile ParseRecorded(const Bytes& f) {
  RecordedFile r;
  // The top byte is widened before the shift by 24, which could overflow a signed int.
  auto le = [&](size_t at) { return uint32_t(f[at]) | f[at + 1] << 8 | f[at + 2] << 16 | uint32_t(f[at + 3]) << 24; };
  // A file without a complete header gives all zeros, so the callers' size checks fail instead of
  // reading past the end.
  if (f.size() < 46) return r;
  r.riffSize = le(4);
  r.fmtSize = le(16);
  std::memcpy(&r.format, f.data() + 20, 18);
  r.dataSize = le(42);
  // Takes no more than the file holds, while dataSize keeps the declared size; a header that
  // promises too much then fails the comparison with Ramp(dataSize).
  r.data.assign(f.begin() + 46, f.begin() + 46 + std::min<size_t>(r.dataSize, f.size() - 46));
  return r;
}

class VoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QVTEL_CONFIG_DIR");
    hadConfig_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (old) oldConfig_ = old;
    setenv("QVTEL_CONFIG_DIR", config_.path().c_str(), 1);
    speaker = waves.AddOut("Sim Speaker");
    mic = waves.AddIn("Sim Microphone");
  }
  void TearDown() override {
    // Components go first, while the simulated devices, the clock and the private folder still
    // exist.
    voices.clear();
    if (hadConfig_)
      setenv("QVTEL_CONFIG_DIR", oldConfig_.c_str(), 1);
    else
      unsetenv("QVTEL_CONFIG_DIR");
  }

  // The reference stays valid when more components are made: the vector may move its owning
  // pointers, but not the objects they own.
  QvVoice& NewVoice(Recorder& rec) {
    voices.push_back(vcl::MakeOwned<QvVoice>(nullptr));
    rec.Attach(*voices.back());
    return *voices.back();
  }
  std::string Wave(const std::string& name, const WaveLayout& layout) {
    std::string path = dir.File(name);
    WriteFile(path, WaveImage(layout));
    return path;
  }
  void SetSoundMapper(const std::string& playback, const std::string& record) {
    vcl::TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(win::kSoundMapperKey, true));
    reg.WriteString("Playback", playback);
    reg.WriteString("Record", record);
  }

  void Pump() {
    // Handlers may post further messages, so it repeats until none are left; the limit of 20
    // rounds keeps a handler that posts without end from hanging the test.
    for (int i = 0; i < 20 && win::DispatchPending() > 0; ++i) {
    }
  }
  // A single jump: everything that falls due within ms is handled together afterwards. Use RunFor
  // when messages must be handled as time passes.
  void Advance(int64_t ms) {
    clock.Advance(ms);
    Pump();
  }
  // Moves the clock in 20 ms steps until `done`, at most `limitMs`. True when done.
  bool RunUntil(const std::function<bool()>& done, int64_t limitMs = 60000) {
    for (int64_t t = 0; t <= limitMs; t += 20) {
      // Messages are handled before the check, so a condition that is already met returns without
      // moving the clock.
      Pump();
      if (done()) return true;
      clock.Advance(20);
    }
    return done();
  }
  void RunFor(int64_t ms) {
    // Time passes in whole steps, so 30 ms runs for 40.
    for (int64_t t = 0; t < ms; t += 20) Advance(20);
  }

  // Members are built in this order and destroyed in reverse, so the fake clock is in place before
  // the simulated devices and outlives them.
  win::ScopedFakeClock clock;
  vcl::ScopedMessageCapture boxes;
  sim::SimWaveSystem waves;
  qvtest::TempDir dir;
  win::UINT speaker = 0, mic = 0;
  std::vector<vcl::Owned<QvVoice>> voices;

 private:
  qvtest::TempDir config_;
  std::string oldConfig_;
  bool hadConfig_ = false;
};

}  // namespace voicetest
