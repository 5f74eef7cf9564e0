// Playback on the simulated devices: what reaches the device for a range, the state sequences,
// pause and resume, the position timer, refusals, and stops that happen inside stops.
#include "VoiceFixture.h"

namespace voicetest {
namespace {

using enum TPlayingState;

// --- Ranges ------------------------------------------------------------------------------------

struct RangeCase {
  const char* name;
  uint16_t channels;
  uint32_t dataSize;
  // Byte offsets into the data chunk, not into the file; an end of -1 means the end of the data.
  int32_t start, end;
  uint32_t playedFrom, playedTo;  // the data bytes that must reach the device
};

class PlayRange : public VoiceTest, public ::testing::WithParamInterface<RangeCase> {};

// Positions are reported in bytes of the data, not of the part played: InnerRange sends 2000 bytes
// to the device but must end with ssPlayDone(3000,0). The begin event carries 0 whatever the start
// is.
TEST_P(PlayRange, EveryByteOfTheRangeReachesTheDeviceOnce) {
  const RangeCase& c = GetParam();
  WaveLayout layout;
  layout.channels = c.channels;
  layout.data = Ramp(c.dataSize);
  std::string file = Wave("range.wav", layout);
  Recorder rec;
  QvVoice& v = NewVoice(rec);

  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, c.start, c.end), 0);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == psIdle; }));

  Bytes expected(layout.data.begin() + c.playedFrom, layout.data.begin() + c.playedTo);
  EXPECT_EQ(waves.Played(speaker), expected);
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"ssPlayBegin(0,0)",
                                                     "ssPlayDone(" + std::to_string(c.playedTo) + ",0)"}));
}

// A start inside a frame goes up to the next whole frame and an end goes down, so no sample is
// split and left and right do not change places. With 2-byte mono frames a start of 3 becomes 4;
// with 4-byte stereo frames a start of 2 becomes 4 and an end of 4003 becomes 4000. A start at the
// very end of the data leaves nothing to play and is taken as 0.
INSTANTIATE_TEST_SUITE_P(
    Voice, PlayRange,
    ::testing::Values(
        // 2.5 buffers: the last refill reads the end while a buffer still plays.
        RangeCase{"WholeFile_ThreeBuffers", 1, 80000, 0, -1, 0, 80000},
        RangeCase{"ExactlyTwoBuffers", 1, 64000, 0, -1, 0, 64000},
        RangeCase{"FitsInFirstBuffer", 1, 1000, 0, -1, 0, 1000},
        RangeCase{"OddStart_RaisedToWholeFrame", 1, 10000, 3, -1, 4, 10000},
        RangeCase{"StartAtEnd_PlaysFromZero", 1, 10000, 10000, -1, 0, 10000},
        RangeCase{"EndBeyondData_PlaysToTheEnd", 1, 10000, 0, 50000, 0, 10000},
        RangeCase{"InnerRange", 1, 10000, 1000, 3000, 1000, 3000},
        RangeCase{"Stereo_StartInsideFrame_KeepsChannels", 2, 10000, 2, -1, 4, 10000},
        RangeCase{"Stereo_EndInsideFrame_LoweredToFrame", 2, 10000, 0, 4003, 0, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected size is rate * channels * bits / 8 * 2, for example 96000 * 2 * 3 * 2 = 1152000.
// The row with 16384 Hz gives 65536, one more than 16 bits can hold.
struct BufferCase {
  const char* name;
  uint32_t rate;
  uint16_t channels, bits;
  uint32_t bufferSize;  // two seconds, whole frames
};

class PlayBuffer : public VoiceTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(PlayBuffer, HoldsTwoSecondsWhateverTheRate) {
  const BufferCase& c = GetParam();
  WaveLayout layout;
  layout.rate = c.rate;
  layout.channels = c.channels;
  layout.bits = c.bits;
  // Three frames more, 6 bytes for 16-bit mono and 18 for 24-bit stereo, so the play needs a
  // second buffer that is almost empty and must not drop it or fill it up with other bytes.
  layout.data = Ramp(c.bufferSize + 3 * c.channels * c.bits / 8);  // a little more than one buffer
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), Wave("b.wav", layout), 0, -1), 0);
  // Read while the play is still running, before the loop below lets it end.
  EXPECT_EQ(v.PlayBufferSize(), c.bufferSize);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == psIdle; }));
  EXPECT_TRUE(waves.Played(speaker) == layout.data);
}

INSTANTIATE_TEST_SUITE_P(Voice, PlayBuffer,
                         ::testing::Values(BufferCase{"Default_8000_Mono16", 8000, 1, 16, 32000},
                                           BufferCase{"Rate16384_WouldBeZeroIn16Bits", 16384, 1, 16, 65536},
                                           BufferCase{"Stereo16_44100", 44100, 2, 16, 352800},
                                           BufferCase{"Stereo24_96000", 96000, 2, 24, 1152000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoiceTest, DataChunkLongerThanTheFileEndsWhereTheFileDoes) {
  WaveLayout layout;
  layout.data = Ramp(5000);
  // The header promises 200000 bytes but only 5000 follow. The play has to end at the bytes it
  // could read and report 5000, not the promised size.
  layout.declaredData = 200000;
  std::string file = Wave("short.wav", layout);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == psIdle; }, 20000));
  EXPECT_EQ(waves.Played(speaker), layout.data);
  EXPECT_EQ(rec.States().back(), "ssPlayDone(5000,0)");
}

TEST_F(VoiceTest, EndByteZeroShowsTheAbnormalErrorAndEndsBeforeReturning) {
  WaveLayout layout;
  layout.data = Ramp(1000);
  std::string file = Wave("a.wav", layout);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, 0), -93);
  EXPECT_EQ(boxes.Messages(), std::vector<std::string>{"Abnormal error number 145"});
  // No messages are run between Play and this check, so the done event must have come from inside
  // the call, with no begin event before it.
  EXPECT_EQ(rec.States(), std::vector<std::string>{"ssPlayDone(0,0)"});
  EXPECT_EQ(v.PlayingState(), psIdle);
  // The file was closed: it opens exclusively again.
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
}

// --- Refusals ----------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<Bytes()> file;  // nullptr: no file
  // A device of 0 stands for the fixture's speaker and is replaced in the test; -2 and 7 are
  // passed on as they are.
  int32_t device, start, end;
  int32_t code;
};

// Plain PCM in the layout's default format with n bytes of test data. The tests below count on
// 16000 bytes a second from it, so 48000 bytes last three seconds; 0 gives a data chunk without
// content.
WaveLayout Pcm(size_t n = 100) {
  WaveLayout s;
  s.data = Ramp(n);
  return s;
}

class PlayRefusal : public VoiceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PlayRefusal, ReturnsTheCodeAndPlaysNothing) {
  const RefusalCase& c = GetParam();
  std::string path = dir.File("f.wav");
  if (c.file) WriteFile(path, c.file());
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  int32_t device = c.device == 0 ? static_cast<int32_t>(speaker) : c.device;
  EXPECT_EQ(v.Play(device, path, c.start, c.end), c.code);
  // Time for anything queued in spite of the refusal to be heard or to raise its events, which the
  // checks below would then catch.
  RunFor(500);
  EXPECT_TRUE(waves.Played(speaker).empty());
  EXPECT_EQ(v.PlayingState(), psIdle);
  // Only the begin event is ruled out: a refused play may still report ssPlayDone, as the test
  // with the device in use shows.
  EXPECT_FALSE(rec.Has("ssPlayBegin"));
}

// The format rows start from an image that would play and spoil one property of it, so the code
// can be traced to that property. A data chunk that is absent (37) and one that is present but
// empty (-88) are told apart.
INSTANTIATE_TEST_SUITE_P(
    Voice, PlayRefusal,
    ::testing::Values(
        RefusalCase{"DeviceBelowMinusOne_11", [] { return WaveImage(Pcm()); }, -2, 0, -1, 11},
        RefusalCase{"UnknownDevice_11", [] { return WaveImage(Pcm()); }, 7, 0, -1, 11},
        RefusalCase{"EndBelowMinusOne_Minus10", [] { return WaveImage(Pcm()); }, 0, 0, -2, -10},
        RefusalCase{"MissingFile_Minus97", nullptr, 0, 0, -1, -97},
        RefusalCase{"NotRiff_37", [] { return Bytes(64, 'x'); }, 0, 0, -1, 37},
        RefusalCase{"RiffButNotWave_37",
                    [] {
                      // Bytes 8 to 11 hold the form type, after the RIFF mark and the size, so the
                      // file stays valid RIFF of another kind.
                      Bytes b = WaveImage(Pcm());
                      std::memcpy(b.data() + 8, "AVI ", 4);
                      return b;
                    },
                    0, 0, -1, 37},
        RefusalCase{"FmtShorterThan16_37",
                    [] {
                      WaveLayout s = Pcm();
                      // The bits per sample sit at bytes 14 and 15 of the format chunk, so a chunk
                      // of 14 bytes ends just before them.
                      s.fmtSize = 14;
                      return WaveImage(s);
                    },
                    0, 0, -1, 37},
        RefusalCase{"NoDataChunk_37",
                    [] {
                      Bytes b = WaveImage(Pcm(0));
                      // An empty chunk is nothing but its 8-byte header, four for the name and
                      // four for the size, and here it is the last thing in the image.
                      b.resize(b.size() - 8);  // drop the empty data chunk's header
                      return b;
                    },
                    0, 0, -1, 37},
        RefusalCase{"EmptyDataChunk_Minus88", [] { return WaveImage(Pcm(0)); }, 0, 0, -1, -88},
        RefusalCase{"FloatTag_37",
                    [] {
                      WaveLayout s = Pcm();
                      s.tag = 3;
                      s.bits = 32;
                      return WaveImage(s);
                    },
                    0, 0, -1, 37},
        RefusalCase{"ALawTag_37",
                    [] {
                      WaveLayout s = Pcm();
                      // The tag is what must be refused here: 8 bits is a width that does play as
                      // plain PCM.
                      s.tag = 6;
                      s.bits = 8;
                      return WaveImage(s);
                    },
                    0, 0, -1, 37},
        RefusalCase{"TwelveBits_37",
                    [] {
                      WaveLayout s = Pcm();
                      // Not a whole number of bytes, so a frame size worked out as channels * bits
                      // / 8 would be cut from 1.5 to 1.
                      s.bits = 12;
                      return WaveImage(s);
                    },
                    0, 0, -1, 37},
        RefusalCase{"RateNoCardTakes_37",
                    [] {
                      WaveLayout s = Pcm();
                      // 2147483632 Hz at 2 bytes a frame still fits in 32 bits as bytes per
                      // second, but two seconds of it, 8589934528 bytes, do not.
                      s.rate = 0x7FFFFFF0;
                      return WaveImage(s);
                    },
                    0, 0, -1, 37},
        RefusalCase{"NoChannels_37",
                    [] {
                      WaveLayout s = Pcm();
                      // No channels make a frame of zero bytes, which nothing can be rounded to or
                      // divided by.
                      s.channels = 0;
                      return WaveImage(s);
                    },
                    0, 0, -1, 37}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes-per-second field is the file's say alone: a wrong one allocates nothing from it and
// the device refuses the format.
TEST_F(VoiceTest, AWrongByteRateIsRefusedByTheDeviceWithoutAHugeBuffer) {
  Bytes file = WaveImage(Pcm(100));
  // The field's offset is 12 bytes of RIFF header, 8 of chunk header, then tag (2), channels (2)
  // and rate (4), which makes 28.
  file[28] = file[29] = file[30] = file[31] = 0xFF;  // bytes per second
  std::string path = dir.File("rate.wav");
  WriteFile(path, file);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  // The code is 14, not the 37 of a refused file: the file passes the checks and the refusal comes
  // with the opening of the device.
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), path, 0, -1), 14);
  // Worked out from rate, channels and bits, 8000 * 2 * 2, and still readable after the failed
  // play.
  EXPECT_EQ(v.PlayBufferSize(), 32000u);
}

TEST_F(VoiceTest, EmptyFileNameIsRefusedWithMinus10) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), "", 0, -1), -10);
}

TEST_F(VoiceTest, DeviceInUseGivesTenAndClosesTheFile) {
  std::string file = Wave("a.wav", Pcm(1000));
  // The file is already open when the device turns the play down, so this path has to give the
  // file back.
  waves.OutFaults(speaker).openResult = win::MMSYSERR_ALLOCATED;
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 10);
  // A done event without a begin: the host hears of the end even though nothing started.
  EXPECT_EQ(rec.States(), std::vector<std::string>{"ssPlayDone(0,0)"});
  waves.OutFaults(speaker).openResult = win::MMSYSERR_NOERROR;
  // The same file and device work once the fault is lifted, which shows that the refused play held
  // on to neither.
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
}

TEST_F(VoiceTest, AFileBeingRecordedCannotBePlayed) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string file = dir.File("busy.wav");
  ASSERT_EQ(v.Rec(static_cast<int32_t>(mic), file), 0);
  // The file exists but the recording holds it, hence -96 and not the -97 of a missing file. One
  // voice object does both, so playing and recording do not shield each other.
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), -96);
  v.RecStop();
}

// --- States, pause and resume --------------------------------------------------------------------

TEST_F(VoiceTest, PauseHoldsThePositionAndResumePlaysTheRest) {
  WaveLayout layout = Pcm(48000);  // three seconds
  std::string file = Wave("p.wav", layout);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
  RunFor(1000);
  Advance(10);  // between two of the device's steps
  ASSERT_EQ(v.PlayPause(), 0);
  EXPECT_EQ(v.PlayingState(), psPaused);
  size_t heard = waves.Played(speaker).size();
  // 1000 ms and 10 ms more at 16 bytes a millisecond make 16160 bytes.
  EXPECT_EQ(heard, 1010u * 16) << "the position where the pause came, not at the device's last step";
  RunFor(5000);
  EXPECT_EQ(waves.Played(speaker).size(), heard) << "nothing plays while paused";
  EXPECT_EQ(v.PlayPause(), 0) << "pausing twice changes nothing";
  ASSERT_EQ(v.PlayContinue(), 0);
  EXPECT_EQ(v.PlayContinue(), 0) << "continuing while playing changes nothing";
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == psIdle; }));
  // Equal to the whole data, so the pause neither dropped the rest of the buffer it cut nor played
  // a part of it twice.
  EXPECT_EQ(waves.Played(speaker), layout.data);
  std::string paused = "ssPlayPaused(" + std::to_string(heard) + ",0)";
  // One paused and one resumed event, although each call was made twice, and both carry the same
  // position.
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"ssPlayBegin(0,0)", paused,
                                                     "ssPlayResumed(" + std::to_string(heard) + ",0)",
                                                     "ssPlayDone(48000,0)"}));
}

// The device finishes a buffer just before the pause and its message arrives after it.
TEST_F(VoiceTest, ABufferThatComesBackDuringAPauseIsRefilled) {
  // Two and a half buffers of 32000 bytes: the first buffer has to come back and be filled again
  // with the last 16000 bytes.
  WaveLayout layout = Pcm(80000);
  std::string file = Wave("late.wav", layout);
  waves.OutFaults(speaker).lateReturns = true;
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
  // Stops right after the first buffer has been played, while the message that returns it is still
  // on its way.
  ASSERT_TRUE(RunUntil([&] { return waves.Played(speaker).size() >= 32000; }));
  ASSERT_EQ(v.PlayPause(), 0);
  // The message arrives in this time, with the play paused. If it were ignored, the buffer would
  // stay empty and the end of the data would be missing after the resume.
  RunFor(200);
  ASSERT_EQ(v.PlayContinue(), 0);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == psIdle; }, 20000));
  EXPECT_EQ(waves.Played(speaker), layout.data);
}

TEST_F(VoiceTest, PlayWhilePausedStopsThePausedPlayFirst) {
  std::string first = Wave("1.wav", Pcm(48000));
  std::string second = Wave("2.wav", Pcm(2000));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), first, 0, -1), 0);
  RunFor(500);
  ASSERT_EQ(v.PlayPause(), 0);
  size_t heard = waves.Played(speaker).size();
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), second, 0, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == psIdle; }));
  std::string h = std::to_string(heard);
  // The first play ends at its paused position before the second begins, and the second counts
  // from 0 again.
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"ssPlayBegin(0,0)", "ssPlayPaused(" + h + ",0)",
                                                     "ssPlayDone(" + h + ",0)", "ssPlayBegin(0,0)",
                                                     "ssPlayDone(2000,0)"}));
  // The simulated device keeps the bytes of both plays, so the rest of the first file must not
  // show up between them.
  EXPECT_EQ(waves.Played(speaker).size(), heard + 2000);
}

TEST_F(VoiceTest, PlayStopEndsAtOnceAndReportsThePosition) {
  std::string file = Wave("s.wav", Pcm(48000));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 2000, -1), 0);
  RunFor(1000);
  v.PlayStop();
  EXPECT_EQ(v.PlayingState(), psIdle);
  size_t heard = waves.Played(speaker).size();
  // The position counts from the start of the data, so the 2000 bytes skipped at the front are
  // added to what was heard.
  EXPECT_EQ(rec.States().back(), "ssPlayDone(" + std::to_string(2000 + heard) + ",0)");
  // Longer than the rest would need: 46000 bytes last 2.875 seconds and one of them has passed, so
  // a buffer left with the device would be heard.
  RunFor(3000);
  EXPECT_EQ(waves.Played(speaker).size(), heard) << "the buffers were taken back";
  v.PlayStop();
  EXPECT_EQ(rec.States().size(), 2u) << "a second stop reports nothing";
}

// A host handler that runs inside PlayStop's queue turn and stops again.
TEST_F(VoiceTest, StopInsideStopReleasesOnceAndReportsOnce) {
  std::string file = Wave("n.wav", Pcm(48000));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  win::HWND helper = win::AllocateHWnd([&](win::TMessage& m) {
    if (m.Msg == win::WM_USER) v.PlayStop();
  });
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
  RunFor(300);
  // Posted before the stop, so it is already waiting when PlayStop runs the queue and the handler
  // calls PlayStop a second time from inside the first.
  win::PostMessage(helper, win::WM_USER, 0, 0);
  v.PlayStop();
  // Empties the queue while the window and the voice that its handler uses still exist.
  Pump();
  win::DeallocateHWnd(helper);
  auto states = rec.States();
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](auto& s) { return s.rfind("ssPlayDone", 0) == 0; }), 1);
  // Everything was released: the same device and file play again.
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, 1000), 0);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == psIdle; }));
}

TEST_F(VoiceTest, StopFromTheBeginEventLeavesNothingQueued) {
  std::string file = Wave("b.wav", Pcm(48000));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.OnSoundState = [&](vcl::TObject*, TSoundState s, uint32_t, int32_t) {
    rec.log.push_back(Name(s));
    if (s == TSoundState::ssPlayBegin) v.PlayStop();
  };
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
  // The full three seconds of the file, so a buffer that stayed queued after the stop would be
  // heard.
  RunFor(3000);
  EXPECT_TRUE(waves.Played(speaker).empty());
  EXPECT_EQ(rec.log, (std::vector<std::string>{"ssPlayBegin", "ssPlayDone"}));
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, 100), 0) << "the device was closed";
}

// --- Position timer ------------------------------------------------------------------------------

TEST_F(VoiceTest, PlayTimerReportsGrowingPositionsFromTheStartByte) {
  // Ten seconds of sound, 9.5 of them after the start byte; the waits below add up to 5.1 seconds,
  // so the play is still going at the last check.
  std::string file = Wave("t.wav", Pcm(160000));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.TimerPlay()->cfSetEnabled(true);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 8000, -1), 0);
  RunFor(2100);
  std::vector<uint32_t> ticks;
  for (auto& e : rec.log)
    if (e.rfind("play@", 0) == 0) ticks.push_back(static_cast<uint32_t>(std::stoul(e.substr(5))));
  ASSERT_GE(ticks.size(), 3u);
  // The first tick comes at the start of the play, not one interval later, and already counts from
  // the start byte.
  EXPECT_EQ(ticks[0], 8000u);
  // 990 ms apart: about 15840 bytes a tick at 16000 bytes a second.
  EXPECT_NEAR(static_cast<double>(ticks[1]), 8000 + 15840, 400);
  // The tolerance of 400 bytes is 25 ms of sound.
  EXPECT_NEAR(static_cast<double>(ticks[2]), 8000 + 2 * 15840, 400);

  v.TimerPlay()->cfSetEnabled(false);
  size_t before = rec.log.size();
  // Room for two intervals of 990 ms, so a timer that was still on would have added to the log.
  RunFor(2000);
  EXPECT_EQ(rec.log.size(), before) << "disabled: no ticks";
  // Switched on in the middle of a play, the timer must start again without a new call of Play.
  v.TimerPlay()->cfSetEnabled(true);
  RunFor(1000);
  EXPECT_TRUE(rec.log.size() > before && rec.log.back().rfind("play@", 0) == 0);
}

TEST_F(VoiceTest, PlayTimerBelowTenMillisecondsStillTicks) {
  std::string file = Wave("t.wav", Pcm(16000));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.TimerPlay()->SetMilliseconds(5);
  v.TimerPlay()->cfSetEnabled(true);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
  RunFor(200);
  auto ticks = std::count_if(rec.log.begin(), rec.log.end(), [](auto& e) { return e.rfind("play@", 0) == 0; });
  // A loose bound: an interval of 5 or 10 ms would give about 20 ticks or more in 200 ms. It asks
  // only that a short interval does not silence the timer, not which interval is used.
  EXPECT_GE(ticks, 5);
}

TEST_F(VoiceTest, FailedPositionQueryStopsTheTimerWithCode50) {
  std::string file = Wave("t.wav", Pcm(48000));
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.TimerPlay()->cfSetEnabled(true);
  waves.OutFaults(speaker).positionFails = true;
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
  // Long enough for a second and third tick at 990 ms, which would repeat the error, yet shorter
  // than the three seconds of sound, so the state checked below is still that of a running play.
  RunFor(2500);
  auto states = rec.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "ssError(0,50)"), 1) << "one report, then the timer is off";
  EXPECT_EQ(v.PlayingState(), psPlaying) << "the play goes on";
}

}  // namespace
}  // namespace voicetest
