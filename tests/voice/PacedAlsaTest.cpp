// The ALSA backend on a device that plays in real time without a sound card: a private sound
// server with a null sink, which this fixture starts in its own runtime folder and stops after,
// reached through ALSA's plugin for it. What the sink plays is read back from its monitor. These
// run on the real clock, measuring, with bounded waits for the device.
#include <alsa/asoundlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "VoiceFixture.h"
#include "linux/AlsaWave.h"

extern char** environ;

namespace voicetest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 8000;  // the sink's own format, so what it plays is bit for bit ours

// A sound server of our own: a null sink at 8000 Hz mono 16-bit, anonymous clients on a socket
// in a private folder. Runs as root and without a session bus; one whose test died with it ends
// itself after half a minute without clients.
class SoundServer {
 public:
  explicit SoundServer(const std::filesystem::path& dir) : dir_(dir) {
    std::ofstream(dir / "server.pa") << "load-module module-null-sink sink_name=qvnull rate=" << kRate
                                     << " channels=1 format=s16le norewinds=1\n"
                                     << "set-default-sink qvnull\n"
                                     << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                     << Socket() << "\n";
    std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
                                    "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "PULSE_RUNTIME_PATH=" + dir.string(), "PULSE_STATE_PATH=" + (dir / "state").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {qvtest::FindProgram("pulseaudio"), "--daemonize=no", "-n",
                                     "--file=" + (dir / "server.pa").string(), "--use-pid-file=no",
                                     "--exit-idle-time=30", "--log-target=file:" + (dir / "server.log").string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~SoundServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string Socket() const { return (dir_ / "native").string(); }
  // Waits until the server takes connections, at most ten seconds.
  bool Ready() const {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && Clock::now() < until) {
      if (Accepts()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Log() const {
    Bytes b = ReadFile((dir_ / "server.log").string());
    return std::string(b.begin(), b.end());
  }

 private:
  bool Accepts() const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Socket().c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Records the sink's monitor on a thread of its own, from before the play until told to stop.
class MonitorRecorder {
 public:
  bool Start(const char* pcmName) {
    if (snd_pcm_open(&pcm_, pcmName, SND_PCM_STREAM_CAPTURE, 0) < 0) return false;
    if (snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 0, 50000) < 0)
      return false;
    thread_ = std::thread([this] {
      std::vector<uint8_t> chunk(320);
      while (!stop_) {
        snd_pcm_sframes_t r = snd_pcm_readi(pcm_, chunk.data(), chunk.size() / 2);
        if (r < 0) {
          if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0) break;
          continue;
        }
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.begin() + r * 2);
      }
    });
    return true;
  }
  ~MonitorRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pcm_) snd_pcm_close(pcm_);
  }
  size_t Size() {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  bool Holds(const Bytes& data) { return Holds(data.begin(), data.end()); }
  bool Holds(Bytes::const_iterator from, Bytes::const_iterator to) {
    std::lock_guard lock(mutex_);
    return std::search(bytes_.begin(), bytes_.end(), from, to) != bytes_.end();
  }

 private:
  snd_pcm_t* pcm_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Bytes bytes_;
};

class PacedAlsa : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PEER("pulseaudio");
    server_ = std::make_unique<SoundServer>(runtime_.path());
    ASSERT_TRUE(server_->Ready()) << "the sound server did not start:\n" << server_->Log();
    std::string conf = runtime_.File("asoundrc");
    std::ofstream(conf) << "pcm.qvplay {\n type pulse\n server \"unix:" << server_->Socket() << "\"\n}\n"
                        << "pcm.qvmonitor {\n type pulse\n server \"unix:" << server_->Socket()
                        << "\"\n device \"qvnull.monitor\"\n}\n";
    std::string path = "/usr/share/alsa/alsa.conf:" + conf;
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    snd_config_update_free_global();
    const char* old = std::getenv("QVTEL_CONFIG_DIR");
    hadConfig_ = old != nullptr;
    if (old) oldConfig_ = old;
    setenv("QVTEL_CONFIG_DIR", config_.path().c_str(), 1);
    win::WaveDriverLists lists;
    lists.out.push_back(qvlinux::AlsaWaveDriver("sound server", "qvplay", false));
    previous_ = win::SwapWaveDrivers(std::move(lists));
  }
  void TearDown() override {
    voice_.reset();
    monitor_.reset();
    if (server_) {
      win::SwapWaveDrivers(std::move(previous_));
      unsetenv("ALSA_CONFIG_PATH");
      snd_config_update_free_global();
      if (hadConfig_)
        setenv("QVTEL_CONFIG_DIR", oldConfig_.c_str(), 1);
      else
        unsetenv("QVTEL_CONFIG_DIR");
    }
    server_.reset();
  }
  QvVoice& Voice() {
    voice_ = vcl::MakeOwned<QvVoice>(nullptr);
    rec_.Attach(*voice_);
    return *voice_;
  }
  MonitorRecorder& Monitor() {
    monitor_ = std::make_unique<MonitorRecorder>();
    EXPECT_TRUE(monitor_->Start("qvmonitor"));
    WaitFor([&] { return monitor_->Size() > 0; });  // the monitor runs before the play starts
    return *monitor_;
  }
  // Runs the message loop until `done`, at most ten seconds.
  bool WaitFor(const std::function<bool()>& done) {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < until) {
      vcl::Application().WaitMessage(10);
      vcl::Application().ProcessMessages();
    }
    return done();
  }
  std::string Wave(size_t bytes, Bytes& data) {
    WaveLayout layout;
    layout.rate = kRate;
    layout.data = data = Ramp(bytes);
    std::string path = dir_.File("in.wav");
    WriteFile(path, WaveImage(layout));
    return path;
  }

  Recorder rec_;
  qvtest::TempDir dir_;

 private:
  qvtest::TempDir runtime_, config_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<MonitorRecorder> monitor_;
  vcl::Owned<QvVoice> voice_;
  win::WaveDriverLists previous_;
  std::string oldConfig_;
  bool hadConfig_ = false;
};

struct PlayLength {
  const char* name;
  uint32_t ms;
};

class PacedPlay : public PacedAlsa, public ::testing::WithParamInterface<PlayLength> {};

TEST_P(PacedPlay, EndsOnlyOnceItsLastByteHasBeenHeard) {
  Bytes data;
  std::string wav = Wave(kRate * 2 * GetParam().ms / 1000, data);
  MonitorRecorder& monitor = Monitor();
  QvVoice& v = Voice();
  Clock::time_point done{};
  v.OnSoundState = [&](vcl::TObject*, TSoundState s, uint32_t pos, int32_t err) {
    if (s == TSoundState::ssPlayDone) done = Clock::now();
    rec_.log.push_back(std::string(Name(s)) + "(" + std::to_string(pos) + "," + std::to_string(err) + ")");
  };
  auto start = Clock::now();
  ASSERT_EQ(v.Play(0, wav, 0, -1), 0);
  ASSERT_TRUE(WaitFor([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  EXPECT_EQ(rec_.States().back(), "ssPlayDone(" + std::to_string(data.size()) + ",0)");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(done - start).count();
  EXPECT_GE(took, GetParam().ms) << "the end came before the audio could have been heard";
  EXPECT_TRUE(WaitFor([&] { return monitor.Holds(data); })) << "the sink did not play every byte, in order";
}

INSTANTIATE_TEST_SUITE_P(Voice, PacedPlay,
                         ::testing::Values(PlayLength{"LongerThanTheDeviceBuffer", 400},
                                           PlayLength{"ShorterThanTheDeviceBuffer", 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sink is the clock: a pause holds the position it came at, nothing more is heard until the
// restart, and then the rest follows without a byte lost or repeated.
TEST_F(PacedAlsa, APauseHoldsWhereItCameAndTheRestFollows) {
  Bytes data;
  std::string wav = Wave(kRate * 2 * 4 / 10, data);
  MonitorRecorder& monitor = Monitor();
  QvVoice& v = Voice();
  ASSERT_EQ(v.Play(0, wav, 0, -1), 0);
  ASSERT_TRUE(WaitFor([&] { return monitor.Holds(data.begin(), data.begin() + 1600); }));
  ASSERT_EQ(v.PlayPause(), 0);
  const std::string paused = rec_.States().back();
  ASSERT_EQ(paused.rfind("ssPlayPaused(", 0), 0u);
  const size_t at = std::stoul(paused.substr(13));
  const size_t later = monitor.Size() + kRate * 2 * 15 / 100;
  ASSERT_TRUE(WaitFor([&] { return monitor.Size() >= later; }));  // 0.15 s of the sink's time
  ASSERT_EQ(v.PlayContinue(), 0);
  ASSERT_TRUE(WaitFor([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  EXPECT_EQ(rec_.States().back(), "ssPlayDone(" + std::to_string(data.size()) + ",0)");
  ASSERT_TRUE(WaitFor([&] { return monitor.Holds(data.end() - 320, data.end()); }));

  // Heard before the pause: the longest start of the data the sink played in one piece; after
  // it: the longest end.
  auto heard = [&](auto holds) {
    size_t lo = 0, hi = data.size() / 2;  // in frames: holds(lo) is true, holds(hi + 1) false
    while (lo < hi) {
      size_t mid = (lo + hi + 1) / 2;
      if (holds(mid * 2)) lo = mid; else hi = mid - 1;
    }
    return lo * 2;
  };
  size_t before = heard([&](size_t n) { return monitor.Holds(data.begin(), data.begin() + n); });
  size_t after = data.size() - heard([&](size_t n) { return monitor.Holds(data.end() - n, data.end()); });
  EXPECT_EQ(before, after) << "the pause lost or repeated bytes";
  constexpr size_t kSlack = kRate * 2 / 50;  // 20 ms: the server's latency is an estimate
  EXPECT_LE(before, at + kSlack) << "the sink went on past the position the pause reported";
  EXPECT_GE(before + kSlack, at) << "the pause reported more than was heard";
}

}  // namespace
}  // namespace voicetest
