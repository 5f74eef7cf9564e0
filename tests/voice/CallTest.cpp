// The telephone line's wave devices: found by the phone, carrying a connected call's audio both
// ways between two lines of the simulated exchange, and between a line and a caller outside.
#include "VoiceFixture.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"

namespace voicetest {
namespace {

using UnitQvPhone::QvPhone;
using UnitQvPhone::TLineCap;
using UnitQvPhone::TLineCaps;

// Samples as little-endian bytes, as a WAVE file holds them.
Bytes SampleBytes(const std::vector<int16_t>& s) {
  // Two bytes are set aside for each sample, so the offsets and sizes in these tests count bytes:
  // 20000 samples give 40000.
  Bytes b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

// A voice-like signal that never repeats within a few seconds and has no zero sample.
std::vector<int16_t> Speech(size_t n, int seed) {
  // A linear congruential generator, so the same seed gives the same samples in each run. x wraps
  // modulo 2^32, which is well defined for uint32_t. The upper 16 bits modulo 20000 give 0 to
  // 19999, and adding 1000 moves that to 1000 to 20999, which fits int16_t and keeps clear of
  // zero, the value these tests take for silence.
  std::vector<int16_t> s(n);
  uint32_t x = 12345u + static_cast<uint32_t>(seed);
  for (auto& v : s) {
    x = x * 1103515245u + 12345u;
    v = static_cast<int16_t>(((x >> 16) % 20000) + 1000);
  }
  return s;
}

// A caller outside the exchange: says its samples, then stays quiet; keeps what it hears.
class Caller : public sim::ILineEnd {
 public:
  explicit Caller(std::vector<int16_t> says) : says_(std::move(says)) {}
  void Speak(int16_t* out, size_t count) override {
    // said_ moves on only while samples are left, so speech carries over from one block to the
    // next and the zeros can begin in the middle of a block.
    for (size_t i = 0; i < count; ++i) out[i] = said_ < says_.size() ? says_[said_++] : 0;
  }
  // Blocks are appended in order of arrival, silence included, so a test has to look for its
  // greeting inside heard and not compare the two whole.
  void Hear(const int16_t* in, size_t count) override { heard.insert(heard.end(), in, in + count); }
  std::vector<int16_t> heard;

 private:
  std::vector<int16_t> says_;
  size_t said_ = 0;
};

// Where `part` starts inside `whole`, or npos; everything before it must be silence.
size_t FindAfterSilence(const Bytes& whole, const Bytes& part) {
  // The search runs over bytes and gives the first match. A missing or altered byte inside the
  // part leaves no match at all, so a hit proves that the audio came through whole and in order.
  auto it = std::search(whole.begin(), whole.end(), part.begin(), part.end());
  if (it == whole.end()) return std::string::npos;
  // A match is not enough: if the start of the audio had been sent twice, or noise came first,
  // there would be nonzero bytes before it, and that counts as not found.
  if (!std::all_of(whole.begin(), it, [](uint8_t b) { return b == 0; })) return std::string::npos;
  return static_cast<size_t>(it - whole.begin());
}

// Two lines of one exchange, each with its own wave device and its own phone. A test connects the
// call through the phones first, then takes the wave IDs from them to play and record.
class CallTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    sim::SimLineConfig a, b;
    a.name = "Line A";
    a.number = "100";
    b.name = "Line B";
    b.number = "200";
    lineA = ex.AddLine(a);
    lineB = ex.AddLine(b);
    // Attach needs the ID that AddLine returned, and it comes before the phones open the lines, so
    // the wave devices are there when a phone asks for its line's capabilities.
    waveA.Attach(ex, lineA, "Line A");
    waveB.Attach(ex, lineB, "Line B");
    phoneA = vcl::MakeOwned<QvPhone>(nullptr);
    phoneB = vcl::MakeOwned<QvPhone>(nullptr);
    ASSERT_EQ(phoneA->LineActive(lineA, true), 0);
    ASSERT_EQ(phoneB->LineActive(lineB, true), 0);
    // Pump handles what opening the lines may have queued, so a test starts with an empty queue.
    Pump();
  }
  // Undoes SetUp from the top down: voices that may still use a line's wave device go first, then
  // the phones, then the devices themselves. The TAPI reset waits until both phones are gone, and
  // the base fixture ends last because it was set up first.
  void TearDown() override {
    voices.clear();
    phoneA.reset();
    phoneB.reset();
    waveA.Detach();
    waveB.Detach();
    win::TapiResetForTests();
    VoiceTest::TearDown();
  }

  // Members are destroyed in reverse order, so the exchange, declared first, outlives the wave
  // devices and phones that refer to it.
  sim::SimExchange ex;
  sim::SimLineWave waveA, waveB;
  win::DWORD lineA = 0, lineB = 0;
  vcl::Owned<QvPhone> phoneA, phoneB;
};

TEST_F(CallTest, ThePhoneFindsTheLinesWaveDevices) {
  TLineCaps caps;
  // The capabilities are asked for before the wave IDs are read. The other tests here make the
  // same call in the same place, though they don't look at caps afterwards.
  ASSERT_EQ(phoneA->GetLineCaps(lineA, caps), 0);
  EXPECT_TRUE(caps.Contains(TLineCap::lcWavePlayRec));
  EXPECT_EQ(phoneA->WavePlayID(), static_cast<int32_t>(waveA.OutId()));
  EXPECT_EQ(phoneA->WaveRecID(), static_cast<int32_t>(waveA.InId()));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string name;
  EXPECT_EQ(v.PlayGetDevName(phoneA->WavePlayID(), name), 0);
  EXPECT_EQ(name, "Line A (out)");
  // A line carries 8 kHz 16-bit mono only.
  WaveLayout cd;
  cd.rate = 44100;
  cd.channels = 2;
  cd.data = Ramp(4000);
  // The same rate and channel count play on the simulated speaker in PlayTest.cpp, so 14 comes
  // from this device turning the format down and not from a bad file, which gives 37.
  EXPECT_EQ(v.Play(phoneA->WavePlayID(), Wave("cd.wav", cd), 0, -1), 14);
}

TEST_F(CallTest, WhatLineAPlaysIntoTheCallLineBRecords) {
  TLineCaps caps;
  ASSERT_EQ(phoneA->GetLineCaps(lineA, caps), 0);
  ASSERT_EQ(phoneB->GetLineCaps(lineB, caps), 0);
  // Dialling, answering and connecting travel as queued messages. The Pump after the dial lets
  // line B see the call before Answer, and the next one lets both phones reach the connected
  // state.
  ASSERT_EQ(phoneA->DialNumber("200"), 0);
  Pump();
  ASSERT_EQ(phoneB->Answer(), 0);
  Pump();
  ASSERT_TRUE(phoneA->IsConnected() && phoneB->IsConnected());

  Recorder recA, recB;
  QvVoice& player = NewVoice(recA);
  QvVoice& recorder = NewVoice(recB);
  std::string file = dir.File("heard.wav");
  // Recording starts before the play, or the first samples of the greeting could be lost. The 300
  // ms in between become the leading silence that FindAfterSilence accepts.
  ASSERT_EQ(recorder.Rec(phoneB->WaveRecID(), file), 0);
  RunFor(300);
  WaveLayout greeting;
  greeting.data = SampleBytes(Speech(20000, 1));  // 2.5 s: three play buffers
  ASSERT_EQ(player.Play(phoneA->WavePlayID(), Wave("greeting.wav", greeting), 0, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return player.PlayingState() == TPlayingState::psIdle; }));
  // Time for the last samples to cross the line and for some silence to follow them, which the
  // check of the tail needs.
  RunFor(300);
  recorder.RecStop();
  EXPECT_EQ(recA.States().back(), "ssPlayDone(40000,0)");

  RecordedFile r = ParseRecorded(ReadFile(file));
  // Both sides are 16-bit samples at 8 kHz, so the bytes can be compared exactly, with no
  // conversion or tolerance.
  size_t at = FindAfterSilence(r.data, greeting.data);
  ASSERT_NE(at, std::string::npos) << "the recorded samples hold the played ones, after silence only";
  EXPECT_TRUE(std::all_of(r.data.begin() + static_cast<ptrdiff_t>(at + greeting.data.size()), r.data.end(),
                          [](uint8_t b) { return b == 0; }));
}

TEST_F(CallTest, APlayEndsWhenTheCallerHangsUp) {
  // With nothing to say, this caller sends zeros from the first block on.
  Caller caller({});
  ex.SetOutsideParty(lineB, &caller);
  TLineCaps caps;
  ASSERT_EQ(phoneB->GetLineCaps(lineB, caps), 0);
  win::DWORD call = ex.Offer(lineB, {"5550100", "ALICE"});
  Pump();
  ASSERT_EQ(phoneB->Answer(), 0);
  Pump();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  WaveLayout greeting;
  greeting.data = SampleBytes(Speech(80000, 4));  // ten seconds
  ASSERT_EQ(v.Play(phoneB->WavePlayID(), Wave("long.wav", greeting), 0, -1), 0);
  RunFor(1000);
  ex.RemoteHangup(call);
  // About nine of the ten seconds are still unplayed, so going idle within 2000 ms can't be the
  // natural end of the file.
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == TPlayingState::psIdle; }, 2000));
  auto states = rec.States();
  // Begin and done, with no error state between them: a hangup counts as an ordinary end of the
  // play.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].rfind("ssPlayDone(", 0), 0u);
  // "ssPlayDone(" is 11 characters long, and stoul stops at the comma, which leaves the position.
  // One second is about 16000 bytes, so 40000 leaves a wide margin and is still far from the full
  // 160000.
  EXPECT_LT(std::stoul(states[1].substr(11)), 40000u) << "it ended where the call did";
  phoneB->Hangup();
  Pump();
}

TEST_F(CallTest, AnOutsideCallerHearsTheGreetingAndItsReplyIsRecordedUntilSilence) {
  std::vector<int16_t> reply = Speech(12000, 2);  // 1.5 s of speech, then quiet
  Caller caller(reply);
  ex.SetOutsideParty(lineB, &caller);
  TLineCaps caps;
  ASSERT_EQ(phoneB->GetLineCaps(lineB, caps), 0);
  std::vector<char> digits;
  // The handler refers to a local vector while the phone lives until TearDown, so the call has to
  // be over before this test returns.
  phoneB->OnDigitDetected = [&](vcl::TObject*, char d) { digits.push_back(d); };
  ex.Offer(lineB, {"5550100", "ALICE"});
  Pump();
  ASSERT_EQ(phoneB->Answer(), 0);
  Pump();
  ASSERT_TRUE(phoneB->IsConnected());

  Recorder rec;
  QvVoice& v = NewVoice(rec);
  WaveLayout greeting;
  greeting.data = SampleBytes(Speech(8000, 3));
  ASSERT_EQ(v.Play(phoneB->WavePlayID(), Wave("greeting.wav", greeting), 0, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  // Taken before the caller is replaced further down, because the assignment there clears heard as
  // well.
  Bytes heard = SampleBytes(caller.heard);
  EXPECT_NE(FindAfterSilence(heard, greeting.data), std::string::npos) << "the caller heard the greeting";

  std::string file = dir.File("reply.wav");
  v.SilenceDetection()->cfSetEnabled(true);
  bool silent = false;
  v.OnSilenceDetected = [&](vcl::TObject*) {
    silent = true;
    // Stopping from inside the event is part of what is tested: the recorder has to bear being
    // stopped by its own handler.
    v.RecStop();
  };
  // The first reply was used up while the greeting played. Assigning in place rewinds said_ and
  // keeps the object's address, so the pointer given to SetOutsideParty still holds.
  caller = Caller(reply);  // the caller starts speaking as the recording starts
  ASSERT_EQ(v.Rec(phoneB->WaveRecID(), file), 0);
  // Sent while the recording runs, to show that digits still reach the phone then.
  ex.RemoteDigit(ex.CurrentCall(lineB), '5');
  // Speech of 1.5 s and three quiet seconds come to about 4.5 s, well inside the limit of 10000
  // ms.
  ASSERT_TRUE(RunUntil([&] { return silent; }, 10000));
  EXPECT_EQ(v.RecordingState(), TRecordingState::rsIdle);
  EXPECT_EQ(digits, std::vector<char>{'5'});
  RecordedFile r = ParseRecorded(ReadFile(file));
  // The reply is 24000 bytes, so the size check below asks for 24000 + 48000 - 16000 = 56000:
  // three seconds of silence less one second of slack.
  Bytes said = SampleBytes(reply);
  ASSERT_GE(r.data.size(), said.size());
  EXPECT_NE(FindAfterSilence(r.data, said), std::string::npos) << "the reply was recorded";
  // Silence came three quiet seconds after the reply, not before its end.
  EXPECT_GE(r.dataSize, said.size() + 3 * 16000 - 16000);
  phoneB->Hangup();  // the caller lives in this test
  Pump();
}

}  // namespace
}  // namespace voicetest
