// Demo step: a caller from outside rings a simulated line; the line answers, plays a greeting
// WAVE into the call, then records the caller's reply until two quiet seconds, printing the
// positions and the silence event as they come.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "demo/DemoSteps.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "sim/SimWave.h"
#include "vcl/Forms.h"
#include "voice/UnitQvVoice.h"
#include "win/Mmio.h"

namespace {

using namespace UnitQvVoice;

// Makes seconds times the line rate samples, so one second at 8000 Hz gives 8000. The peak of
// 12000 stays well within the 16-bit limit of 32767.
std::vector<int16_t> Tone(double hz, double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * sim::kLineSampleRate));
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / sim::kLineSampleRate));
  return s;
}

// Writes the samples as an 8 kHz 16-bit mono WAVE file through the multimedia file calls.
bool WriteGreeting(const std::string& path, const std::vector<int16_t>& samples) {
  win::MMIOINFO info;
  win::HMMIO f = win::mmioOpen(path, &info, win::MMIO_CREATE | win::MMIO_WRITE | win::MMIO_EXCLUSIVE);
  if (!f) return false;
  // The byte rate is the sample rate times the 2-byte block of one 16-bit mono sample, 16000 bytes
  // a second at 8000 Hz.
  win::WAVEFORMATEX fmt{win::WAVE_FORMAT_PCM, 1, sim::kLineSampleRate, sim::kLineSampleRate * 2, 2, 16, 0};
  win::MMCKINFO riff, chunk, data;
  // The RIFF chunk is identified by its form type, the two chunks inside it by their ids.
  riff.fccType = win::mmioFOURCC('W', 'A', 'V', 'E');
  chunk.ckid = win::mmioFOURCC('f', 'm', 't', ' ');
  data.ckid = win::mmioFOURCC('d', 'a', 't', 'a');
  const auto bytes = static_cast<win::LONG>(samples.size() * 2);
  // The order is that of the file: format before data, both inside the RIFF chunk. Each mmioAscend
  // closes a chunk and settles its size, so the RIFF chunk is closed last, when its size covers
  // the others. The chain stops at the first call that fails.
  bool ok = win::mmioCreateChunk(f, &riff, win::MMIO_CREATERIFF) == 0 && win::mmioCreateChunk(f, &chunk, 0) == 0 &&
            win::mmioWrite(f, reinterpret_cast<const char*>(&fmt), sizeof fmt) == sizeof fmt &&
            win::mmioAscend(f, &chunk, 0) == 0 && win::mmioCreateChunk(f, &data, 0) == 0 &&
            win::mmioWrite(f, reinterpret_cast<const char*>(samples.data()), bytes) == bytes &&
            win::mmioAscend(f, &data, 0) == 0 && win::mmioAscend(f, &riff, 0) == 0;
  // Reached after a failed chain as well, so the handle is not leaked.
  win::mmioClose(f, 0);
  return ok;
}

// The caller: says its reply when the recording starts, counts what it hears.
class Caller : public sim::ILineEnd {
 public:
  // Fills the whole block, with zeros while the caller is not speaking or once the reply is used
  // up. The position is kept in said, so a reply longer than one block goes on in the next call.
  // The zeros after the reply are the quiet that ends the recording.
  void Speak(int16_t* out, size_t count) override {
    for (size_t i = 0; i < count; ++i) out[i] = speaking && said < reply.size() ? reply[said++] : 0;
  }
  // Counts only samples that are not zero, so silence on the line adds nothing. The tone's own
  // zero samples are missed too, which makes the count a sign of sound and not an exact length.
  void Hear(const int16_t* in, size_t count) override {
    for (size_t i = 0; i < count; ++i) heardSound += in[i] != 0;
  }
  std::vector<int16_t> reply = Tone(600, 1.0);
  // Stays false during the greeting so that the reply is not used up before the recording starts.
  bool speaking = false;
  size_t said = 0;
  size_t heardSound = 0;  // samples of the greeting that reached the caller
};

// Indexed by the enum's value, so the order must match TSoundState.
const char* StateName(TSoundState s) {
  static const char* names[] = {"ssPlayBegin", "ssPlayPaused", "ssPlayResumed", "ssPlayDone", "ssRecBegin",
                                "ssRecPaused", "ssRecResumed", "ssRecDone",     "ssError"};
  return names[static_cast<int>(s)];
}

// Handles messages until done() holds or the limit is used up. The limit is counted in rounds of
// up to 20 ms, so 2000 allows 100 of them. A condition that already holds returns at once, and the
// final call reports the state after the last round.
bool WaitFor(const std::function<bool()>& done, int limitMs) {
  for (int waited = 0; !done() && waited < limitMs; waited += 20) {
    vcl::Application().WaitMessage(20);
    vcl::Application().ProcessMessages();
  }
  return done();
}

int RunVoiceDemo() {
  auto folder = qvdemo::RunFolder("voice");
  const std::string greeting = (folder / "greeting.wav").string(), reply = (folder / "reply.wav").string();
  std::filesystem::remove(greeting);
  std::filesystem::remove(reply);
  if (!WriteGreeting(greeting, Tone(440, 1.0))) return 1;

  // The wave system and the exchange are declared before the phone and the voice component, so
  // they are destroyed after them and the devices outlast their users.
  sim::SimWaveSystem waves;
  sim::SimExchange exchange;
  sim::SimLineConfig config;
  config.name = "Answering machine";
  config.number = "300";
  win::DWORD line = exchange.AddLine(config);
  sim::SimLineWave lineWave;
  lineWave.Attach(exchange, line, "Answering machine");
  Caller caller;
  exchange.SetOutsideParty(line, &caller);

  auto phone = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
  auto voice = vcl::MakeOwned<QvVoice>(nullptr);
  UnitQvPhone::TLineCaps caps;
  if (phone->LineActive(line, true) != 0 || phone->GetLineCaps(line, caps) != 0) return 1;
  std::printf("  wave devices of the line: play %d, record %d\n", phone->WavePlayID(), phone->WaveRecID());
  // The messages are processed before Answer so that the phone has seen the offered call.
  exchange.Offer(line, {"5550100", "CALLER"});
  vcl::Application().ProcessMessages();
  if (phone->Answer() != 0) return 1;
  WaitFor([&] { return phone->IsConnected(); }, 2000);
  if (!phone->IsConnected()) return 1;

  bool silence = false;
  voice->OnSoundState = [&](vcl::TObject*, TSoundState s, uint32_t pos, int32_t err) {
    // Positions are in bytes. At 8000 Hz, mono and 16 bits, a second takes 16000 bytes, so byte
    // 8000 is half a second in.
    std::printf("  %s at byte %u (%s)%s\n", StateName(s), pos, FmtByteToTime(8000, 1, 16, pos, 2).c_str(),
                err ? (" error " + std::to_string(err)).c_str() : "");
  };
  voice->OnTimerPlay = [](vcl::TObject*, uint32_t pos) { std::printf("  playing: %u bytes\n", pos); };
  voice->OnTimerRec = [](vcl::TObject*, uint32_t pos) { std::printf("  recording: %u bytes\n", pos); };
  voice->OnSilenceDetected = [&](vcl::TObject*) {
    std::printf("  silence detected\n");
    silence = true;
  };
  voice->TimerPlay()->SetMilliseconds(500);
  voice->TimerPlay()->cfSetEnabled(true);
  voice->TimerRec()->SetMilliseconds(500);
  voice->TimerRec()->cfSetEnabled(true);
  // The caller's tone lasts one second, so with two quiet seconds after it the recording should
  // end after about three, well within the 10-second limit below.
  voice->SilenceDetection()->SetSeconds(2);
  voice->SilenceDetection()->cfSetEnabled(true);

  if (int32_t r = voice->Play(phone->WavePlayID(), greeting, 0, -1)) {
    std::printf("  play failed: %d\n", r);
    return 1;
  }
  // Play returns while the sound is still running, and the playback moves on as messages are
  // handled here. The greeting lasts one second, so five are ample.
  WaitFor([&] { return voice->PlayingState() == TPlayingState::psIdle; }, 5000);
  std::printf("  the caller heard %zu samples of the greeting\n", caller.heardSound);

  // Set just before recording starts, so that little of the reply is spoken before the recorder
  // listens.
  caller.speaking = true;
  if (int32_t r = voice->Rec(phone->WaveRecID(), reply)) {
    std::printf("  record failed: %d\n", r);
    return 1;
  }
  // If the limit passes without silence, the recording is still stopped and checked, but the flag
  // stays false and the step fails.
  WaitFor([&] { return silence; }, 10000);
  // The recording has to be stopped before ValidateFile reads the file.
  voice->RecStop();
  phone->Hangup();
  vcl::Application().ProcessMessages();
  uint32_t size = 0, rate = 0, bits = 0, channels = 0;
  int32_t valid = voice->ValidateFile(reply, size, rate, bits, channels);
  std::printf("  reply.wav: %u bytes, %u Hz, %u bits, %u channel(s), %s long\n", size, rate, bits, channels,
              FmtByteToTime(rate, channels, bits, size, 1).c_str());
  std::filesystem::remove_all(folder);
  // Needs all three: silence detected, a valid reply file, and some of the greeting heard by the
  // caller.
  return silence && valid == 0 && caller.heardSound > 0 ? 0 : 1;
}

}  // namespace

QV_DEMO_STEP(60, "voice: greeting played into a call, the reply recorded until silence", RunVoiceDemo);
