// Play and Rec called from the host's handlers while a stop, a pause or a start is running (the
// component turns the message queue and fires events inside them): the old play or recording
// ends wholly, its device and file released, and the new one runs to its own end.
#include "VoiceFixture.h"

namespace voicetest {
namespace {

// Calls `act` from a posted message, in the `turns`-th turn of the queue from now: the turns of
// the component call that follows.
class InTurn {
 public:
  // Posts one message when built and counts down as it is dispatched, so the object has to exist
  // before the component call whose turns it counts, and stay in scope until that call returns.
  InTurn(int turns, std::function<void()> act) : left_(turns), act_(std::move(act)) {
    window_ = win::AllocateHWnd([this](win::TMessage& m) {
      if (m.Msg != win::WM_USER) return;
      // With turns = 2 the first message brings left_ to 1 and posts the next, and the second
      // brings it to 0 and runs act_. Nothing is posted after that, so act_ runs at most once.
      if (--left_ > 0)
        win::PostMessage(window_, win::WM_USER, 0, 0);
      else
        act_();
    });
    win::PostMessage(window_, win::WM_USER, 0, 0);
  }
  ~InTurn() { win::DeallocateHWnd(window_); }

 private:
  win::HWND window_;
  int left_;
  std::function<void()> act_;
};

// An exclusive open fails while another handle still has the file open, and also when the file
// does not exist, so true means that it is there and nobody holds it.
bool OpensExclusively(const std::string& path) {
  win::HMMIO f = win::mmioOpen(path, nullptr, win::MMIO_READ | win::MMIO_EXCLUSIVE);
  if (!f) return false;
  win::mmioClose(f, 0);
  return true;
}

// Gives 5, 18, 31 and so on, wrapping at 256 (i = 20 makes 265, stored as 9), so that the new
// play's data can be told from the old play's Ramp.
Bytes Other(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

class Reentry : public VoiceTest {
 protected:
  // Adds the reaction to the recorder's: `act` runs once, at the first `state`.
  void OnFirst(QvVoice& v, TSoundState state, std::function<void()> act) {
    // The handler already set is called first, so the recorder has logged this state before act
    // starts anything that fires further events.
    TSoundStateEvent base = v.OnSoundState;
    // On the heap so that copies of the handler share one flag, and so that the lambda, which is
    // not mutable, can still change it.
    auto done = std::make_shared<bool>(false);
    v.OnSoundState = [base, state, act, done](vcl::TObject* o, TSoundState s, uint32_t pos, int32_t err) {
      base(o, s, pos, err);
      // The flag goes up before act runs because act can bring the same state again: a Play made
      // from ssPlayBegin leads to the new play's own ssPlayBegin, which would otherwise start yet
      // another play.
      if (s == state && !*done) {
        *done = true;
        act();
      }
    };
  }
};

// --- Playback ----------------------------------------------------------------------------------

enum class PlayInside { StopFirstTurn, StopSecondTurn, ContinueTurn, BeginEvent, PausedEvent, DoneEvent };
struct PlayReentryCase {
  const char* name;
  PlayInside inside;
};

// Takes WithParamInterface rather than TestWithParam, which would add a second testing::Test base
// beside the fixture's.
class PlayReentry : public Reentry, public ::testing::WithParamInterface<PlayReentryCase> {};

TEST_P(PlayReentry, TheOldPlayEndsWhollyAndTheNewOnePlaysToItsEnd) {
  WaveLayout oldWave, newWave;
  oldWave.data = Ramp(64000);  // four seconds, two buffers
  newWave.data = Other(80000); // five seconds: a third buffer follows the first two
  std::string oldFile = Wave("old.wav", oldWave), newFile = Wave("new.wav", newWave);
  const int32_t device = static_cast<int32_t>(speaker);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  // A value the checks do not accept: if the nested call is never reached, it stays 99 and the
  // ASSERT_EQ on nested fails.
  int32_t nested = 99;
  auto playNew = [&] { nested = v.Play(device, newFile, 0, -1); };
  const PlayInside at = GetParam().inside;
  // The reactions are set before the first Play, so that the old play's begin event cannot be
  // missed.
  if (at == PlayInside::BeginEvent) OnFirst(v, TSoundState::ssPlayBegin, playNew);
  if (at == PlayInside::PausedEvent) OnFirst(v, TSoundState::ssPlayPaused, playNew);
  if (at == PlayInside::DoneEvent) OnFirst(v, TSoundState::ssPlayDone, playNew);

  ASSERT_EQ(v.Play(device, oldFile, 0, -1), 0);
  // Half a second into four, so the old play is still under way when the stop or pause comes. In
  // the BeginEvent case the new play has taken over by the end of this wait.
  RunFor(500);
  switch (at) {
    case PlayInside::StopFirstTurn: {
      InTurn later(1, playNew);
      v.PlayStop();
      break;
    }
    case PlayInside::StopSecondTurn: {
      InTurn later(2, playNew);
      v.PlayStop();
      break;
    }
    case PlayInside::ContinueTurn: {
      // Paused before InTurn is built, so that the counted turn belongs to PlayContinue and not to
      // PlayPause.
      ASSERT_EQ(v.PlayPause(), 0);
      InTurn later(1, playNew);
      ASSERT_EQ(v.PlayContinue(), 0);
      break;
    }
    case PlayInside::PausedEvent: ASSERT_EQ(v.PlayPause(), 0); break;
    case PlayInside::DoneEvent: v.PlayStop(); break;
    case PlayInside::BeginEvent: break;
  }
  ASSERT_EQ(nested, 0);
  // The outer stop, pause or continue has returned by now and must have left the new play running,
  // not finished its own work on it.
  EXPECT_EQ(v.PlayingState(), TPlayingState::psPlaying);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == TPlayingState::psIdle; }));

  // What the old play sent may come first here, so the new data is compared with the last 80000
  // bytes. The size check before it keeps played.end() - 80000 inside the buffer.
  const Bytes& played = waves.Played(speaker);
  ASSERT_GE(played.size(), newWave.data.size());
  EXPECT_TRUE(std::equal(newWave.data.begin(), newWave.data.end(), played.end() - newWave.data.size()))
      << "the new play reached the device whole, and last";
  auto states = rec.States();
  ASSERT_GE(states.size(), 3u);
  // The position at which the old play was cut off depends on timing, so just the start of the
  // text is compared.
  EXPECT_EQ(states[states.size() - 3].rfind("ssPlayDone(", 0), 0u) << "the old play ended before the new began";
  EXPECT_EQ(states[states.size() - 2], "ssPlayBegin(0,0)");
  EXPECT_EQ(states.back(), "ssPlayDone(80000,0)");
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](auto& s) { return s.rfind("ssPlayDone", 0) == 0; }), 2);
  EXPECT_EQ(waves.OpenDevices(), 0) << "a device was left open";
  EXPECT_TRUE(OpensExclusively(oldFile)) << "the old play's file was left open";
  EXPECT_TRUE(OpensExclusively(newFile));
}

INSTANTIATE_TEST_SUITE_P(Voice, PlayReentry,
                         ::testing::Values(PlayReentryCase{"InsideTheStopsFirstTurn", PlayInside::StopFirstTurn},
                                           PlayReentryCase{"InsideTheStopsSecondTurn", PlayInside::StopSecondTurn},
                                           PlayReentryCase{"InsideTheContinuesTurn", PlayInside::ContinueTurn},
                                           PlayReentryCase{"FromTheBeginEvent", PlayInside::BeginEvent},
                                           PlayReentryCase{"FromThePausedEvent", PlayInside::PausedEvent},
                                           PlayReentryCase{"FromTheDoneEvent", PlayInside::DoneEvent}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Recording ---------------------------------------------------------------------------------

enum class RecInside { StopFirstTurn, StopSecondTurn, BeginEvent, DoneEvent };
struct RecReentryCase {
  const char* name;
  RecInside inside;
};

class RecReentry : public Reentry, public ::testing::WithParamInterface<RecReentryCase> {};

TEST_P(RecReentry, TheOldRecordingIsCompletedAndTheNewOneRecords) {
  waves.SetSource(mic, sim::SourceBytes(Ramp(2000000)));
  std::string oldFile = dir.File("old.wav"), newFile = dir.File("new.wav");
  const int32_t device = static_cast<int32_t>(mic);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  int32_t nested = 99;
  auto recNew = [&] { nested = v.Rec(device, newFile); };
  const RecInside at = GetParam().inside;
  // The old recording is stopped and replaced inside its own begin event. The new one fires
  // ssRecBegin too, but OnFirst reacts once, so it is not stopped in turn.
  if (at == RecInside::BeginEvent) OnFirst(v, TSoundState::ssRecBegin, [&] {
      v.RecStop();
      recNew();
    });
  if (at == RecInside::DoneEvent) OnFirst(v, TSoundState::ssRecDone, recNew);

  ASSERT_EQ(v.Rec(device, oldFile), 0);
  RunFor(1510);  // one buffer written, the next partly filled
  switch (at) {
    case RecInside::StopFirstTurn: {
      InTurn later(1, recNew);
      v.RecStop();
      break;
    }
    case RecInside::StopSecondTurn: {
      InTurn later(2, recNew);
      v.RecStop();
      break;
    }
    case RecInside::DoneEvent: v.RecStop(); break;
    case RecInside::BeginEvent: break;
  }
  ASSERT_EQ(nested, 0);
  EXPECT_EQ(v.RecordingState(), TRecordingState::rsRecording);
  RunFor(1500);
  // This fires the second ssRecDone. In the DoneEvent case the reaction is already spent, so no
  // third recording starts.
  v.RecStop();

  auto states = rec.States();
  std::vector<std::string> done;
  for (auto& s : states)
    if (s.rfind("ssRecDone", 0) == 0) done.push_back(s);
  // Has to abort the test on failure, as done[0] and done[1] are indexed below.
  ASSERT_EQ(done.size(), 2u) << "each recording ended once";
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](auto& s) { return s.rfind("ssRecBegin", 0) == 0; }), 2);
  EXPECT_EQ(waves.OpenDevices(), 0) << "a device was left open";
  ASSERT_TRUE(OpensExclusively(oldFile)) << "the old recording's file was left open";
  ASSERT_TRUE(OpensExclusively(newFile));
  RecordedFile old = ParseRecorded(ReadFile(oldFile)), fresh = ParseRecorded(ReadFile(newFile));
  EXPECT_EQ(done[0], "ssRecDone(" + std::to_string(old.dataSize) + ",0)") << "the old file got its sizes";
  EXPECT_EQ(old.data, Ramp(old.dataSize)) << "with every byte it recorded, the taken-back buffers too";
  // In the BeginEvent case the old recording ends as soon as it begins and may hold next to
  // nothing; the others let it run for 1510 ms.
  if (at != RecInside::BeginEvent) {
    EXPECT_GT(old.dataSize, 16000u);
  }
  EXPECT_EQ(done[1], "ssRecDone(" + std::to_string(fresh.dataSize) + ",0)");
  EXPECT_GT(fresh.dataSize, 0u);
  // The RIFF size leaves out its own 8-byte header: 4 for the form type, 26 for the format chunk
  // (8 of header, 18 of content), 8 for the data chunk's header, then the data. With 24000 data
  // bytes it is 24038.
  EXPECT_EQ(fresh.riffSize, 4 + 26 + 8 + fresh.dataSize);
}

INSTANTIATE_TEST_SUITE_P(Voice, RecReentry,
                         ::testing::Values(RecReentryCase{"InsideTheStopsFirstTurn", RecInside::StopFirstTurn},
                                           RecReentryCase{"InsideTheStopsSecondTurn", RecInside::StopSecondTurn},
                                           RecReentryCase{"RestartFromTheBeginEvent", RecInside::BeginEvent},
                                           RecReentryCase{"FromTheDoneEvent", RecInside::DoneEvent}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recording being paused is a paused recording: Rec keeps it, as it keeps any paused one.
TEST_F(Reentry, RecInsideAPauseKeepsThePausedRecording) {
  waves.SetSource(mic, sim::SourceBytes(Ramp(2000000)));
  std::string oldFile = dir.File("old.wav"), newFile = dir.File("new.wav");
  const int32_t device = static_cast<int32_t>(mic);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  // A list, because Rec is tried twice during one pause, from a turn of the queue and from the
  // paused event. Comparing with two zeros also proves that both tries ran.
  std::vector<int32_t> nested;
  OnFirst(v, TSoundState::ssRecPaused, [&] { nested.push_back(v.Rec(device, newFile)); });
  ASSERT_EQ(v.Rec(device, oldFile), 0);
  RunFor(1510);
  {
    InTurn later(1, [&] { nested.push_back(v.Rec(device, newFile)); });
    ASSERT_EQ(v.RecPause(), 0);
  }
  EXPECT_EQ(nested, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(v.RecordingState(), TRecordingState::rsPaused);
  // Rec returned 0 both times, so its result alone does not show that the call was ignored; the
  // absent file does.
  EXPECT_FALSE(std::filesystem::exists(newFile));
  ASSERT_EQ(v.RecContinue(), 0);
  RunFor(1000);
  v.RecStop();
  EXPECT_EQ(waves.OpenDevices(), 0);
  RecordedFile old = ParseRecorded(ReadFile(oldFile));
  EXPECT_EQ(rec.States().back(), "ssRecDone(" + std::to_string(old.dataSize) + ",0)");
  EXPECT_GT(old.dataSize, 16000u * 2);
  EXPECT_EQ(old.data, Ramp(old.dataSize)) << "before and after the pause, back to back";
}

}  // namespace
}  // namespace voicetest
