// The ALSA backend without a sound card: ALSA's file plugin in front of its null device writes
// what is played to a file, and reads what is recorded from one. These run on the real clock
// (ALSA moves the bytes on its own thread), waiting for the device, bounded.
#include <alsa/asoundlib.h>

#include <chrono>

#include "VoiceFixture.h"
#include "linux/AlsaWave.h"

namespace voicetest {
namespace {

class AlsaBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QVTEL_CONFIG_DIR");
    hadConfig_ = old != nullptr;
    if (old) oldConfig_ = old;
    setenv("QVTEL_CONFIG_DIR", config_.path().c_str(), 1);
  }
  void TearDown() override {
    voice_.reset();
    win::SwapWaveDrivers(std::move(previous_));
    if (hadConfig_)
      setenv("QVTEL_CONFIG_DIR", oldConfig_.c_str(), 1);
    else
      unsetenv("QVTEL_CONFIG_DIR");
  }

  // Installs one ALSA output and one ALSA input device.
  void Install(const std::string& outPcm, const std::string& inPcm, qvlinux::PcmOpener open = {}) {
    win::WaveDriverLists lists;
    lists.out.push_back(qvlinux::AlsaWaveDriver("alsa out", outPcm, false, open));
    lists.in.push_back(qvlinux::AlsaWaveDriver("alsa in", inPcm, true, open));
    previous_ = win::SwapWaveDrivers(std::move(lists));
  }
  QvVoice& Voice() {
    voice_ = vcl::MakeOwned<QvVoice>(nullptr);
    rec_.Attach(*voice_);
    return *voice_;
  }
  // Runs the message loop until `done`, at most ten seconds.
  bool WaitFor(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      vcl::Application().WaitMessage(20);
      vcl::Application().ProcessMessages();
    }
    return done();
  }
  std::string FilePcm(const std::string& path) { return "file:'" + path + "',raw"; }

  qvtest::TempDir dir;
  Recorder rec_;
  vcl::Owned<QvVoice> voice_;

 private:
  qvtest::TempDir config_;
  std::string oldConfig_;
  bool hadConfig_ = false;
  win::WaveDriverLists previous_;
};

struct AlsaFormat {
  const char* name;
  uint32_t rate;
  uint16_t channels, bits;
  size_t bytes;
};

class AlsaPlayback : public AlsaBackend, public ::testing::WithParamInterface<AlsaFormat> {};

TEST_P(AlsaPlayback, TheFilePluginReceivesExactlyTheDataPlayed) {
  const AlsaFormat& f = GetParam();
  std::string out = dir.File("played.raw");
  Install(FilePcm(out), "null");
  WaveLayout layout;
  layout.rate = f.rate;
  layout.channels = f.channels;
  layout.bits = f.bits;
  layout.data = Ramp(f.bytes);
  std::string wav = dir.File("in.wav");
  WriteFile(wav, WaveImage(layout));
  QvVoice& v = Voice();
  ASSERT_EQ(v.Play(0, wav, 0, -1), 0);
  ASSERT_TRUE(WaitFor([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  EXPECT_EQ(rec_.States().back(), "ssPlayDone(" + std::to_string(f.bytes) + ",0)");
  voice_.reset();
  Bytes played = ReadFile(out);
  EXPECT_EQ(played.size(), layout.data.size());
  EXPECT_TRUE(played == layout.data);
}

INSTANTIATE_TEST_SUITE_P(Voice, AlsaPlayback,
                         ::testing::Values(AlsaFormat{"Mono16_8000_ThreeBuffers", 8000, 1, 16, 80000},
                                           AlsaFormat{"Mono8_8000", 8000, 1, 8, 20000},
                                           AlsaFormat{"Stereo16_44100", 44100, 2, 16, 200000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlsaBackend, PauseAndResumeLoseAndRepeatNothing) {
  std::string out = dir.File("played.raw");
  Install(FilePcm(out), "null");
  WaveLayout layout;
  layout.data = Ramp(96000);
  std::string wav = dir.File("in.wav");
  WriteFile(wav, WaveImage(layout));
  QvVoice& v = Voice();
  ASSERT_EQ(v.Play(0, wav, 0, -1), 0);
  ASSERT_EQ(v.PlayPause(), 0);
  vcl::Application().WaitMessage(50);
  vcl::Application().ProcessMessages();
  ASSERT_EQ(v.PlayContinue(), 0);
  ASSERT_TRUE(WaitFor([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  voice_.reset();
  EXPECT_TRUE(ReadFile(out) == layout.data);
}

TEST_F(AlsaBackend, UnknownPcmGivesTheMappedDeviceCode) {
  Install("no_such_pcm_device", "no_such_pcm_device");
  WaveLayout layout;
  layout.data = Ramp(100);
  std::string wav = dir.File("in.wav");
  WriteFile(wav, WaveImage(layout));
  QvVoice& v = Voice();
  EXPECT_EQ(v.Play(0, wav, 0, -1), 11);
  EXPECT_EQ(v.Rec(0, dir.File("r.wav")), 11);
  EXPECT_EQ(v.PlayingState(), TPlayingState::psIdle);
}

// A sound card's PCM as the kernel opens it while another program holds it: an open that may
// wait sleeps until the holder lets go (here it fails, and is counted, instead of hanging the
// test); one that may not wait fails with EBUSY. Once let go, it opens the real PCM.
struct HeldCard {
  bool held = true;
  int waitingOpens = 0;
  qvlinux::PcmOpener Opener() {
    return [this](snd_pcm_t** pcm, const char* name, int stream, int mode) {
      if (held && !(mode & SND_PCM_NONBLOCK)) {
        ++waitingOpens;
        return -EDEADLK;
      }
      if (held) return -EBUSY;
      return snd_pcm_open(pcm, name, static_cast<snd_pcm_stream_t>(stream), mode);
    };
  }
};

TEST_F(AlsaBackend, ACardInUseGivesTheBusyCodeAtOnceAndPlaysOnceFree) {
  HeldCard card;
  std::string out = dir.File("played.raw");
  Install(FilePcm(out), "null", card.Opener());
  WaveLayout layout;
  layout.data = Ramp(20000);
  std::string wav = dir.File("in.wav");
  WriteFile(wav, WaveImage(layout));
  QvVoice& v = Voice();
  EXPECT_EQ(v.Play(0, wav, 0, -1), 10);
  EXPECT_EQ(v.Rec(0, dir.File("r.wav")), 10);
  EXPECT_EQ(card.waitingOpens, 0) << "an open that waits for the card holds the message loop";
  EXPECT_EQ(v.PlayingState(), TPlayingState::psIdle);
  EXPECT_EQ(v.RecordingState(), TRecordingState::rsIdle);

  card.held = false;  // the other program lets go; the device moves its bytes as before
  ASSERT_EQ(v.Play(0, wav, 0, -1), 0);
  ASSERT_TRUE(WaitFor([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  voice_.reset();
  EXPECT_TRUE(ReadFile(out) == layout.data);
}

// ALSA reads its configuration once; this test adds a capture device to it: the file plugin
// reading the recorded bytes from a file in front of the null device.
TEST_F(AlsaBackend, RecordingFromTheFilePluginWritesItsBytes) {
  std::string source = dir.File("source.raw");
  // Within the two queued buffers: the null device runs faster than real time, so what arrives
  // while both buffers wait to be written is lost, as from a real device that overruns.
  Bytes sound = Ramp(30000);
  WriteFile(source, sound);
  std::string conf = dir.File("asoundrc");
  {
    std::ofstream c(conf);
    c << "pcm.qvcapture {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \"" << source
      << "\"\n format \"raw\"\n}\n";
  }
  std::string path = "/usr/share/alsa/alsa.conf:" + conf;
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  snd_config_update_free_global();
  Install("null", "qvcapture");
  QvVoice& v = Voice();
  std::string file = dir.File("rec.wav");
  ASSERT_EQ(v.Rec(0, file), 0);
  bool got = WaitFor([&] {
    return ParseRecorded(ReadFile(file)).dataSize == 0 && ReadFile(file).size() >= 46 + sound.size();
  });
  v.RecStop();
  unsetenv("ALSA_CONFIG_PATH");
  snd_config_update_free_global();
  ASSERT_TRUE(got) << "nothing recorded";
  RecordedFile r = ParseRecorded(ReadFile(file));
  ASSERT_GE(r.data.size(), sound.size());
  size_t firstDiff = std::mismatch(sound.begin(), sound.end(), r.data.begin()).first - sound.begin();
  EXPECT_EQ(firstDiff, sound.size()) << "the recording starts with the file's bytes; got " << int(r.data[0]) << " " << int(r.data[1]) << " " << int(r.data[2]) << " size " << r.data.size();
}

TEST_F(AlsaBackend, StopWhilePlayingTakesTheBuffersBack) {
  std::string out = dir.File("played.raw");
  Install(FilePcm(out), "null");
  WaveLayout layout;
  layout.data = Ramp(800000);
  std::string wav = dir.File("in.wav");
  WriteFile(wav, WaveImage(layout));
  QvVoice& v = Voice();
  ASSERT_EQ(v.Play(0, wav, 0, -1), 0);
  v.PlayStop();
  EXPECT_EQ(v.PlayingState(), TPlayingState::psIdle);
  EXPECT_EQ(rec_.States().back().rfind("ssPlayDone(", 0), 0u);
  voice_.reset();
  Bytes played = ReadFile(out);
  EXPECT_LT(played.size(), layout.data.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), layout.data.begin())) << "a prefix of the data, in order";
}

}  // namespace
}  // namespace voicetest
