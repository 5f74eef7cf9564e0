// Recording on the simulated devices: the file written, pause and continue, the record formats,
// silence detection on 8- and 16-bit audio, a file that cannot be written, stops inside stops,
// and play and record at the same time.
#include <csignal>

#include <sys/resource.h>

#include "VoiceFixture.h"

namespace voicetest {
namespace {

using enum TRecordingState;

// Base for the suites in this file, including the parameterised ones. VoiceTest supplies the
// simulated devices, the temporary folder and the message pumping used below.
class RecordTest : public VoiceTest {
 protected:
  // A microphone whose bytes are Ramp(): every recorded byte tells where it came from.
  void RampMic(size_t n = 2000000) { waves.SetSource(mic, sim::SourceBytes(Ramp(n))); }
  // Rec takes a signed device id (RecRefusals passes -2), so the unsigned id is cast here once for
  // the tests.
  int32_t Mic() const { return static_cast<int32_t>(mic); }
};

TEST_F(RecordTest, FileHoldsTheRecordFormatAndEveryRecordedByte) {
  RampMic();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string file = dir.File("r.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  EXPECT_EQ(v.RecordingState(), rsRecording);
  RunFor(2500);  // two full buffers and part of the third
  v.RecStop();
  EXPECT_EQ(v.RecordingState(), rsIdle);

  RecordedFile r = ParseRecorded(ReadFile(file));
  // 8000 Hz mono 16-bit is 16000 bytes a second, and one buffer holds one second. More than 32000
  // bytes therefore proves that the partly filled third buffer reached the file too.
  ASSERT_GT(r.dataSize, 32000u);
  EXPECT_EQ(r.fmtSize, 18u);
  EXPECT_EQ(+r.format.wFormatTag, 1);
  EXPECT_EQ(+r.format.nChannels, 1);
  EXPECT_EQ(+r.format.nSamplesPerSec, 8000u);
  EXPECT_EQ(+r.format.nAvgBytesPerSec, 16000u);
  EXPECT_EQ(+r.format.nBlockAlign, 2);
  EXPECT_EQ(+r.format.wBitsPerSample, 16);
  EXPECT_EQ(+r.format.cbSize, 0);
  // The RIFF size counts everything after its own 8-byte header: 4 for the WAVE tag, 26 for the
  // format chunk (8 header and 18 body), 8 for the data chunk's header, then the data. No pad byte
  // is due, because 16-bit mono data has an even length.
  EXPECT_EQ(r.riffSize, 4 + 26 + 8 + r.dataSize);
  Bytes ramp = Ramp(r.dataSize);
  EXPECT_EQ(r.data, ramp) << "the partly filled last buffer is written from the buffer that came back";
  // The done event carries the number of data bytes in the file, without the headers.
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"ssRecBegin(0,0)",
                                                     "ssRecDone(" + std::to_string(r.dataSize) + ",0)"}));
  uint32_t size = 0, rate = 0, bits = 0, channels = 0;
  EXPECT_EQ(v.ValidateFile(file, size, rate, bits, channels), 0);
  EXPECT_EQ(size, r.dataSize);
}

// A full buffer whose message is still on its way when the host stops: the reset then returns
// it and the partly filled one together, and each is written from its own bytes.
TEST_F(RecordTest, StopWithAFullBufferStillOnItsWayWritesBothBuffersInOrder) {
  RampMic();
  waves.InFaults(mic).lateReturns = true;
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.TimerRec()->SetMilliseconds(1010);  // a tick at 1000 ms, in the same turn as the device's
  v.TimerRec()->cfSetEnabled(true);
  v.OnTimerRec = [&](vcl::TObject*, uint32_t pos) {
    // The timer also ticks at position 0 when recording begins. The test on pos skips that tick,
    // so the stop comes from a later one, with audio already captured.
    if (pos > 0) v.RecStop();
  };
  std::string file = dir.File("late.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  Advance(1100);  // buffer 0 full, buffer 1 partly filled, no message handled yet
  ASSERT_EQ(v.RecordingState(), rsIdle);
  RecordedFile r = ParseRecorded(ReadFile(file));
  // More than one buffer of 16000 bytes shows that the partly filled buffer was written as well.
  // The ramp comparison below would fail if the two were swapped or one were written twice.
  ASSERT_GT(r.dataSize, 16000u);
  EXPECT_EQ(r.data, Ramp(r.dataSize));
}

TEST_F(RecordTest, PauseAndContinueAppendBackToBack) {
  RampMic();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string file = dir.File("p.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  RunFor(1300);
  ASSERT_EQ(v.RecPause(), 0);
  EXPECT_EQ(v.RecordingState(), rsPaused);
  // A second pause, like the second continue below, is a successful call that changes nothing. The
  // count of four states further down proves that neither raises an event.
  EXPECT_EQ(v.RecPause(), 0);
  RunFor(3000);
  ASSERT_EQ(v.RecContinue(), 0);
  EXPECT_EQ(v.RecContinue(), 0);
  RunFor(1700);
  v.RecStop();

  RecordedFile r = ParseRecorded(ReadFile(file));
  EXPECT_EQ(r.data, Ramp(r.dataSize)) << "the microphone's stream, with nothing lost or doubled at the pause";
  auto states = rec.States();
  ASSERT_EQ(states.size(), 4u);
  // Cuts out the part from the parenthesis on, such as "(20800,0)" after 1300 ms at 16000 bytes a
  // second. The resumed event must carry the same text, so the position may not move during the
  // three paused seconds. For the paused event itself only the name is really tested.
  std::string atPause = states[1].substr(states[1].find('('));
  EXPECT_EQ(states[1], "ssRecPaused" + atPause);
  EXPECT_EQ(states[2], "ssRecResumed" + atPause);
  EXPECT_EQ(states[3], "ssRecDone(" + std::to_string(r.dataSize) + ",0)");
}

TEST_F(RecordTest, RecWhileRecordingOrPausedKeepsTheRecordingAndTakesTheDevice) {
  win::UINT mic2 = waves.AddIn("Second Microphone");
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string file = dir.File("a.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  RunFor(500);
  // Rec during a recording succeeds without starting anew: the file name is ignored, no second
  // file appears and the first one goes on growing.
  EXPECT_EQ(v.Rec(Mic(), dir.File("b.wav")), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("b.wav")));
  ASSERT_EQ(v.RecPause(), 0);
  // While paused the file name is ignored as well and the state stays paused, but the device id is
  // remembered for the next continue.
  EXPECT_EQ(v.Rec(static_cast<int32_t>(mic2), dir.File("c.wav")), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("c.wav")));
  EXPECT_EQ(v.RecordingState(), rsPaused);
  // The continue records from the device the last Rec named.
  waves.SetSource(mic2, sim::SourceBytes(Bytes(100000, 0x55)));
  ASSERT_EQ(v.RecContinue(), 0);
  RunFor(1200);
  v.RecStop();
  RecordedFile r = ParseRecorded(ReadFile(file));
  ASSERT_GT(r.dataSize, 16000u);
  // Only the second microphone is given 0x55 here, so the last byte tells which device the
  // continued part came from.
  EXPECT_EQ(r.data.back(), 0x55);
}

// One record format with its expected derived values: blockAlign is channels * bits / 8 and
// bytesPerSec is rate * blockAlign. For 44100 Hz stereo 16-bit that is 2 * 16 / 8 = 4 and 44100 *
// 4 = 176400.
struct FormatCase {
  const char* name;
  uint32_t rate, channels, bits;
  uint32_t blockAlign, bytesPerSec;
};

class RecordFormat : public RecordTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RecordFormat, OneSecondBuffersOfTheFormat) {
  const FormatCase& c = GetParam();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.cfSetRecSamplesPerSec(c.rate);
  v.cfSetRecChannels(c.channels);
  v.cfSetRecBitsPerSample(c.bits);
  EXPECT_EQ(+v.RecFormat().nBlockAlign, c.blockAlign);
  EXPECT_EQ(+v.RecFormat().nAvgBytesPerSec, c.bytesPerSec);
  // A buffer is one second long, so its size equals the byte rate. Cut to 16 bits, 176400 would
  // become 45328 and the buffer would last about a quarter of a second.
  EXPECT_EQ(v.RecBufferSize(), c.bytesPerSec) << "never cut to 16 bits";
  // Silence counts seconds whatever the format.
  v.SilenceDetection()->cfSetEnabled(true);
  std::string file = dir.File("f.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  // Silence is judged on whole one-second buffers. At 2900 ms only two have come back; the third
  // arrives at 3000 ms and completes the three silent seconds, inside the next 200 ms.
  RunFor(2900);
  EXPECT_FALSE(rec.Has("silence"));
  RunFor(200);
  EXPECT_TRUE(rec.Has("silence"));
  v.RecStop();
  RecordedFile r = ParseRecorded(ReadFile(file));
  EXPECT_EQ(+r.format.nAvgBytesPerSec, c.bytesPerSec);
  // The stop cuts the last buffer at an arbitrary moment, yet the data must still end on a whole
  // frame.
  EXPECT_EQ(r.dataSize % c.blockAlign, 0u);
}

// The last two cases probe the size limits: 176400 does not fit an unsigned 16-bit number, and
// 32768 is one more than a signed one can hold.
INSTANTIATE_TEST_SUITE_P(Voice, RecordFormat,
                         ::testing::Values(FormatCase{"Default_8k_Mono16", 8000, 1, 16, 2, 16000},
                                           FormatCase{"Stereo16_8k", 8000, 2, 16, 4, 32000},
                                           FormatCase{"Mono8_8k", 8000, 1, 8, 1, 8000},
                                           FormatCase{"Stereo16_44k1", 44100, 2, 16, 4, 176400},
                                           FormatCase{"Mono16_16384", 16384, 1, 16, 2, 32768}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Silence detection ---------------------------------------------------------------------------

struct SilenceCase {
  const char* name;
  uint32_t bits;
  // Receives a second that is already quiet and changes just the samples the case is about.
  std::function<void(Bytes& second)> fill;  // one second of audio, repeated
  // The count starts again after each event, so unbroken silence gives two events, at 3 and 6
  // seconds.
  int events;                               // silence events in 6 s with Seconds 3
};

// 8-bit PCM is unsigned with its zero line at 0x80, while 16-bit PCM is signed around 0. Zero
// bytes in 8-bit audio would be full negative swing, not silence.
void Quiet(Bytes& s, uint32_t bits) { std::fill(s.begin(), s.end(), bits == 8 ? 0x80 : 0); }

class Silence : public RecordTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, CountsSilentSecondsInARow) {
  const SilenceCase& c = GetParam();
  // Mono at 8000 Hz: 16000 bytes a second with 16 bits, 8000 with 8 bits. This must match the
  // buffer size, so that each buffer holds exactly one copy of the pattern and a loud sample sits
  // at the same offset in each.
  uint32_t perSecond = 8000 * c.bits / 8;
  Bytes second(perSecond);
  Quiet(second, c.bits);
  c.fill(second);
  Bytes stream;
  // Eight seconds outlast the 6.1 seconds of recording, so the source does not run dry during the
  // count.
  for (int i = 0; i < 8; ++i) stream.insert(stream.end(), second.begin(), second.end());
  waves.SetSource(mic, sim::SourceBytes(stream));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.cfSetRecBitsPerSample(c.bits);
  v.SilenceDetection()->cfSetEnabled(true);
  ASSERT_EQ(v.Rec(Mic(), dir.File("s.wav")), 0);
  // The sixth buffer is full at 6000 ms; the extra 100 ms let its message be handled.
  RunFor(6100);
  EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "silence"), c.events);
  v.RecStop();
}

// Writes one loud little-endian sample, 0x7530. The offset must be even, or the two bytes would
// fall into different samples.
void Loud16(Bytes& s, size_t at) {
  s[at] = 0x30;
  s[at + 1] = 0x75;  // 30000
}

// The 8-bit values are read around 0x80: 0x05 is -123 and 0xFA is +122, so loudness counts in both
// directions. The detector does not look at the last 500 bytes of a buffer, which is why a loud
// sample at offset 15500 of 16000 still counts as silence.
INSTANTIATE_TEST_SUITE_P(
    Voice, Silence,
    ::testing::Values(
        SilenceCase{"Quiet16_AfterThreeAndSix", 16, [](Bytes&) {}, 2},
        SilenceCase{"Quiet8_AfterThreeAndSix", 8, [](Bytes&) {}, 2},
        SilenceCase{"LoudAtStart16_Sound", 16, [](Bytes& s) { Loud16(s, 0); }, 0},
        SilenceCase{"LoudAtStart8_Sound", 8, [](Bytes& s) { s[0] = 0x05; }, 0},
        SilenceCase{"Loud8Positive_Sound", 8, [](Bytes& s) { s[500] = 0xFA; }, 0},
        SilenceCase{"LoudOnlyInLast500Bytes16_CountsSilent", 16, [](Bytes& s) { Loud16(s, s.size() - 500); }, 2},
        SilenceCase{"BelowLevel16_Silent", 16,
                    [](Bytes& s) {
                      // Low byte first: 0x1964 is 25 * 256 + 100 = 6500.
                      s[0] = 0x64;
                      s[1] = 0x19;  // 6500: not above the level
                    },
                    2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordTest, SilenceDetectorOffWithoutSecondsOrHandler) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.SilenceDetection()->cfSetEnabled(true);
  // Zero seconds switches the detector off even though it is enabled.
  v.SilenceDetection()->SetSeconds(0);
  ASSERT_EQ(v.Rec(Mic(), dir.File("a.wav")), 0);
  RunFor(4000);
  EXPECT_FALSE(rec.Has("silence"));
  v.RecStop();
  v.SilenceDetection()->SetSeconds(1);
  v.OnSilenceDetected = nullptr;
  ASSERT_EQ(v.Rec(Mic(), dir.File("b.wav")), 0);
  // Two silent buffers pass with no handler assigned. The handler set afterwards sees only the
  // third, which gives one event with Seconds at 1.
  RunFor(2000);
  v.OnSilenceDetected = [&](vcl::TObject*) { rec.log.push_back("silence"); };
  RunFor(1000);
  EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "silence"), 1) << "the count did not run while unassigned";
  v.RecStop();
}

// --- Failures ------------------------------------------------------------------------------------

// The file system refuses to grow the file past a limit (as a full disk would).
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so keep the object's scope tight. SIGXFSZ is ignored
  // before the limit drops, because its default action ends the process; ignored, it lets the
  // write fail with an error the recorder can handle.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  // Undoes the steps in reverse: the limit goes up before the signal gets its old handling back.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit old_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(RecordTest, UnwritableFileStopsWithMinus93AndKeepsAValidWaveFile) {
  RampMic();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string file = dir.File("full.wav");
  {
    FileSizeLimit limit(30001);  // 46 header bytes, one buffer and most of the next, an odd end
    ASSERT_EQ(v.Rec(Mic(), file), 0);
    RunFor(3000);
  }
  EXPECT_EQ(v.RecordingState(), rsIdle);
  auto states = rec.States();
  // Begin, done, error: the recording is closed and reported before the failure is.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2], "ssError(0,-93)");
  Bytes bytes = ReadFile(file);
  RecordedFile r = ParseRecorded(bytes);
  // 30001 - 46 leaves 29955 bytes of data. The odd last byte is half a sample, so the size is cut
  // to 29954: all 16000 bytes of the first buffer and 13954 of the second.
  EXPECT_EQ(r.dataSize, 29954u) << "whole frames of what was written";
  EXPECT_EQ(states[1], "ssRecDone(29954,0)");
  EXPECT_EQ(r.riffSize, 4 + 26 + 8 + r.dataSize);
  EXPECT_EQ(r.data, Ramp(r.dataSize));
  uint32_t size = 0, rate = 0, bits = 0, channels = 0;
  EXPECT_EQ(v.ValidateFile(file, size, rate, bits, channels), 0);
}

// A slow device hands the next buffer back after the failed one: the file ends at its good
// data all the same, and the failure is reported once.
TEST_F(RecordTest, AWriteFailureIsReportedOnce) {
  RampMic();
  waves.InFaults(mic).lateReturns = true;
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string file = dir.File("full.wav");
  {
    FileSizeLimit limit(30001);
    ASSERT_EQ(v.Rec(Mic(), file), 0);
    RunFor(3000);
  }
  EXPECT_EQ(v.RecordingState(), rsIdle);
  auto states = rec.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "ssError(0,-93)"), 1);
  RecordedFile r = ParseRecorded(ReadFile(file));
  EXPECT_EQ(r.dataSize, 29954u);
  EXPECT_EQ(r.data, Ramp(r.dataSize));
}

// The stop writes the chunk sizes last; a file that cannot take them (here its pad byte) is no
// WAVE file, and the host hears so.
TEST_F(RecordTest, ChunkSizesThatCannotBeWrittenAtTheStopAreReported) {
  RampMic();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.cfSetRecBitsPerSample(8);
  v.cfSetRecSamplesPerSec(8001);  // one buffer of 8001 bytes: an odd data chunk
  std::string file = dir.File("odd.wav");
  {
    // Room for the header and the 8001 data bytes exactly. The pad byte an odd chunk needs would
    // be byte 8048, so the data goes in and only the finishing step fails.
    FileSizeLimit limit(46 + 8001);
    ASSERT_EQ(v.Rec(Mic(), file), 0);
    RunFor(1000);
    v.RecStop();
  }
  // The done event still reports the 8001 bytes written. The error then differs from the -93 of a
  // failed data write.
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"ssRecBegin(0,0)", "ssRecDone(8001,0)", "ssError(0,-92)"}));
}

TEST_F(RecordTest, RecRefusals) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  // Both ids give 11 but at different stages: -2 is refused before a file is made, while 9 fails
  // at the device after that. Hence only 9 adds to the done events counted below.
  EXPECT_EQ(v.Rec(-2, dir.File("a.wav")), 11);
  EXPECT_EQ(v.Rec(9, dir.File("a.wav")), 11);
  EXPECT_EQ(v.Rec(Mic(), ""), -10);
  EXPECT_EQ(v.Rec(Mic(), dir.File("no/such/folder.wav")), -97);
  waves.InFaults(mic).openResult = win::MMSYSERR_ALLOCATED;
  EXPECT_EQ(v.Rec(Mic(), dir.File("b.wav")), 10);
  v.cfSetRecBitsPerSample(12);
  // With the injected fault cleared, the next refusal comes from the 12-bit format alone.
  waves.InFaults(mic).openResult = win::MMSYSERR_NOERROR;
  EXPECT_EQ(v.Rec(Mic(), dir.File("c.wav")), 14);
  EXPECT_EQ(v.RecordingState(), rsIdle);
  // Failures after the file was made end through RecStop: the file is complete and closed.
  EXPECT_EQ(ParseRecorded(ReadFile(dir.File("b.wav"))).fmtSize, 18u);
  auto states = rec.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "ssRecDone(0,0)"), 3) << "bad id 9, in use, bad format";
}

TEST_F(RecordTest, StopInsideStopWritesOnceAndReportsOnce) {
  RampMic();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  // A window whose procedure stops the recording. It lets a stop arrive through the message queue
  // while another stop may still be running.
  win::HWND helper = win::AllocateHWnd([&](win::TMessage& m) {
    if (m.Msg == win::WM_USER) v.RecStop();
  });
  std::string file = dir.File("n.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  RunFor(1500);
  // Posted, not sent: it waits in the queue until something handles messages, which may be the
  // RecStop on the next line.
  win::PostMessage(helper, win::WM_USER, 0, 0);
  v.RecStop();
  // Delivers the helper's message if the stop did not already, so the second RecStop has run
  // before the window goes away.
  Pump();
  win::DeallocateHWnd(helper);
  auto states = rec.States();
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](auto& s) { return s.rfind("ssRecDone", 0) == 0; }), 1);
  RecordedFile r = ParseRecorded(ReadFile(file));
  EXPECT_EQ(r.data, Ramp(r.dataSize));
  EXPECT_EQ(v.Rec(Mic(), dir.File("again.wav")), 0) << "the device was released";
  v.RecStop();
}

TEST_F(RecordTest, StopFromTheBeginEventCompletesTheFile) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  // Replaces the handler that NewVoice attached and logs bare names, so the whole log can be
  // compared.
  v.OnSoundState = [&](vcl::TObject*, TSoundState s, uint32_t, int32_t) {
    rec.log.push_back(Name(s));
    if (s == TSoundState::ssRecBegin) v.RecStop();
  };
  std::string file = dir.File("b.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  // Time for any late buffer or event to show up; the log must still hold just the two entries.
  RunFor(2000);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"ssRecBegin", "ssRecDone"}));
  EXPECT_EQ(ParseRecorded(ReadFile(file)).fmtSize, 18u);
  EXPECT_EQ(v.Rec(Mic(), dir.File("c.wav")), 0) << "the device was released";
  v.RecStop();
}

// A host that turns the queue inside the begin event: the buffers that come back meanwhile go
// round again, so the recording goes on.
TEST_F(RecordTest, BuffersReturnedDuringTheBeginEventAreQueuedAgain) {
  RampMic();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.OnSoundState = [&](vcl::TObject*, TSoundState s, uint32_t, int32_t) {
    // Handles messages for 2.5 seconds while the begin event has not returned yet, so full buffers
    // arrive in the middle of it.
    if (s == TSoundState::ssRecBegin) RunFor(2500);
  };
  std::string file = dir.File("t.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  RunFor(2000);
  v.RecStop();
  RecordedFile r = ParseRecorded(ReadFile(file));
  // 2500 ms and 2000 ms give about 72000 bytes. Four full buffers, 64000 bytes, are the least to
  // expect; buffers not queued again would leave the recording short.
  EXPECT_GE(r.dataSize, 64000u);
  EXPECT_EQ(r.data, Ramp(r.dataSize));
}

// --- Timers --------------------------------------------------------------------------------------

TEST_F(RecordTest, RecordTimerCountsFromTheBaseOfEachStart) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.TimerRec()->cfSetEnabled(true);
  ASSERT_EQ(v.Rec(Mic(), dir.File("t.wav")), 0);
  RunFor(2100);
  ASSERT_EQ(v.RecPause(), 0);
  RunFor(2000);
  ASSERT_EQ(v.RecContinue(), 0);
  RunFor(1100);
  v.RecStop();
  std::vector<uint32_t> ticks;
  // Timer entries look like "rec@15840"; the number after the four-character prefix is the
  // position.
  for (auto& e : rec.log)
    if (e.rfind("rec@", 0) == 0) ticks.push_back(static_cast<uint32_t>(std::stoul(e.substr(4))));
  ASSERT_GE(ticks.size(), 6u);
  EXPECT_EQ(ticks.front(), 0u);
  EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end())) << "positions grow across the pause";
  // Positions are bytes, not milliseconds: 15840 bytes are 990 ms at 16000 bytes a second, and the
  // tolerance of 400 bytes is 25 ms.
  EXPECT_NEAR(static_cast<double>(ticks[1]), 15840, 400);
}

TEST_F(RecordTest, RecordTickAfterTheHandlerWasRemovedDoesNothing) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.TimerRec()->cfSetEnabled(true);
  ASSERT_EQ(v.Rec(Mic(), dir.File("t.wav")), 0);
  v.OnTimerRec = nullptr;
  // Drops what the start logged, so anything found later comes from a tick without a handler.
  rec.log.clear();
  RunFor(3000);
  EXPECT_TRUE(rec.log.empty());
  v.RecStop();
}

// --- Both directions -----------------------------------------------------------------------------

TEST_F(RecordTest, PlayAndRecordAtTheSameTime) {
  RampMic();
  WaveLayout layout;
  layout.data = Ramp(40000);
  std::string play = Wave("play.wav", layout);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string file = dir.File("both.wav");
  ASSERT_EQ(v.Rec(Mic(), file), 0);
  RunFor(500);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), play, 0, -1), 0);
  // Playback ends by itself, and that must leave the recording running.
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  EXPECT_EQ(v.RecordingState(), rsRecording);
  RunFor(500);
  v.RecStop();
  EXPECT_EQ(waves.Played(speaker), layout.data);
  RecordedFile r = ParseRecorded(ReadFile(file));
  // The two fixed runs account for one second, 16000 bytes. The rest must have been recorded while
  // the file was playing.
  EXPECT_GE(r.dataSize, 48000u);
  EXPECT_EQ(r.data, Ramp(r.dataSize));
}

TEST_F(RecordTest, DestroyingWhileRecordingCompletesTheFileSilently) {
  RampMic();
  // Declared outside the block so that it outlives the voice, whose handlers write to it.
  Recorder rec;
  std::string file = dir.File("d.wav");
  {
    auto v = vcl::MakeOwned<QvVoice>(nullptr);
    rec.Attach(*v);
    ASSERT_EQ(v->Rec(Mic(), file), 0);
    RunFor(1200);
    // Clears the begin event. What the log holds after the block can only come from the
    // destructor, which runs at the closing brace with the recording still active.
    rec.log.clear();
  }
  EXPECT_TRUE(rec.log.empty()) << "no events while destroying";
  RecordedFile r = ParseRecorded(ReadFile(file));
  EXPECT_GE(r.dataSize, 16000u);
  EXPECT_EQ(r.data, Ramp(r.dataSize));
}

}  // namespace
}  // namespace voicetest
