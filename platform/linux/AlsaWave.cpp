// ALSA only: PCM open and parameters, blocking reads and writes on a worker thread per open
// device, recovery from under- and overruns. The worker touches headers only through the layer's
// queue and never calls into a window.
#include "linux/AlsaWave.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if QV_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace win {
// Offers the ALSA devices as wave drivers and moves sound between a WaveQueue and a PCM. Opening a
// driver configures the PCM and hands it to a port, whose worker thread then does the blocking
// transfers until the port is closed. Callers reach the worker through flags set under a mutex and
// a condition variable, and it reports the bytes still to be played through an atomic. Built
// without ALSA, the lists are empty and no driver is made.
WaveDriverLists DefaultWaveDrivers() { return qvlinux::AlsaSoundCards(); }
}  // namespace win

namespace qvlinux {

using namespace win;

#if QV_HAVE_ALSA

namespace {

constexpr unsigned kLatencyUs = 100000;  // the PCM's buffer: a tenth of a second

// ALSA returns negated errno values, hence the sign change: -EBUSY becomes MMSYSERR_ALLOCATED.
MMRESULT OpenError(int err) {
  switch (-err) {
    case EBUSY:
    case EAGAIN: return MMSYSERR_ALLOCATED;
    case ENOENT:
    case ENODEV:
    case ENXIO: return MMSYSERR_BADDEVICEID;
    case ENOMEM: return MMSYSERR_NOMEM;
    case EINVAL: return WAVERR_BADFORMAT;
    default: return MMSYSERR_ERROR;
  }
}

// Only the sample width decides. 24-bit samples are packed in three bytes, so a stereo frame takes
// 6 bytes, not 8.
bool PcmFormat(const WAVEFORMATEX& f, snd_pcm_format_t& out) {
  switch (f.wBitsPerSample) {
    case 8: out = SND_PCM_FORMAT_U8; return true;
    case 16: out = SND_PCM_FORMAT_S16_LE; return true;
    case 24: out = SND_PCM_FORMAT_S24_3LE; return true;
    case 32: out = SND_PCM_FORMAT_S32_LE; return true;
    default: return false;
  }
}

class AlsaPort : public WavePort {
 public:
  AlsaPort(snd_pcm_t* pcm, std::shared_ptr<WaveQueue> queue, bool input, size_t periodFrames, bool canPause)
      : pcm_(pcm), queue_(std::move(queue)), input_(input), frameBytes_(queue_->Format().nBlockAlign),
        periodBytes_(periodFrames * frameBytes_),
        periodTime_(std::max<int64_t>(1, static_cast<int64_t>(periodFrames * 1000 / queue_->Format().nSamplesPerSec))),
        canPause_(canPause) {
    if (!input_) queue_->HoldUntilHeard();
    worker_ = std::thread([this] { input_ ? CaptureLoop() : PlaybackLoop(); });
  }
  ~AlsaPort() override { Close(); }

  void QueueChanged() override {
    Wake();
    if (!input_ && !queue_->Running()) AwaitPause();
  }
  void Dropped() override {
    {
      std::lock_guard lock(mutex_);
      drop_ = true;
    }
    Wake();
  }
  uint64_t Pending() const override { return pending_.load(); }
  void Close() override {
    if (!pcm_) return;
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    Wake();
    worker_.join();
    // Every header was heard or taken back by a reset before a close: nothing left to play.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

 private:
  void Wake() { cv_.notify_all(); }

  // Waits until the worker holds the pause, so the position asked next is the one the pause came
  // at; bounded, for a device that stalls.
  void AwaitPause() {
    std::unique_lock lock(mutex_);
    const uint64_t asked = ++pausesAsked_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return pausesHeld_ >= asked || quit_; });
  }
  uint64_t PausesAsked() {
    std::lock_guard lock(mutex_);
    return pausesAsked_;
  }
  void PausesHeld(uint64_t asked) {
    {
      std::lock_guard lock(mutex_);
      pausesHeld_ = std::max(pausesHeld_, asked);
    }
    cv_.notify_all();
  }

  // Waits until there is work: bytes to play, a started capture, a drop or the end. While
  // played-out headers wait to be heard, it looks at the PCM every period.
  bool WaitForWork() {
    std::unique_lock lock(mutex_);
    auto wait = !input_ && queue_->Unheard() ? periodTime_ : std::chrono::milliseconds(50);
    cv_.wait_for(lock, wait, [this] {
      return quit_ || drop_ || pausesHeld_ != pausesAsked_ || (queue_->Running() && (input_ || queue_->HasBytes()));
    });
    if (drop_) {
      drop_ = false;
      lock.unlock();
      snd_pcm_drop(pcm_);
      snd_pcm_prepare(pcm_);
      pcmPaused_ = hardwarePaused_ = false;
      pending_ = 0;
      return !quit_;
    }
    return !quit_;
  }

  // A pause holds what the PCM has queued where the hardware can pause; elsewhere the PCM lets
  // go of it and its unplayed bytes go back to the queue, to be played after the restart. Either
  // way nothing is heard after the pause, and the position stays where it came.
  void FollowPause() {
    bool paused = !queue_->Running();
    if (paused == pcmPaused_) return;
    pcmPaused_ = paused;
    if (!paused) {
      if (hardwarePaused_) snd_pcm_pause(pcm_, 0);
      hardwarePaused_ = false;
      return;
    }
    snd_pcm_state_t st = snd_pcm_state(pcm_);
    if (canPause_ && st == SND_PCM_STATE_RUNNING && snd_pcm_pause(pcm_, 1) == 0) {
      hardwarePaused_ = true;
      return;
    }
    snd_pcm_sframes_t delay = 0;
    if (st == SND_PCM_STATE_XRUN || snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
    queue_->Untake(static_cast<uint64_t>(delay) * frameBytes_);
    pending_ = 0;
  }

  void PlaybackLoop() {
    std::vector<uint8_t> chunk(periodBytes_);
    while (WaitForWork()) {
      const uint64_t pauses = PausesAsked();  // each asked before here is followed below
      FollowPause();
      size_t n = queue_->Take(chunk.data(), chunk.size());
      n -= n % frameBytes_;
      if (n > 0)
        WriteAll(chunk.data(), n / frameBytes_);
      else
        StartWhatWaits();
      ReportPlayed();
      PausesHeld(pauses);
    }
  }

  // A play shorter than the PCM's start threshold would wait in its buffer for good.
  void StartWhatWaits() {
    if (queue_->Running() && queue_->Unheard() && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED)
      snd_pcm_start(pcm_);
  }

  void WriteAll(const uint8_t* data, snd_pcm_uframes_t frames) {
    while (frames > 0) {
      snd_pcm_sframes_t r = snd_pcm_writei(pcm_, data, frames);
      if (r == -EINTR) continue;
      if (r < 0) {
        // Recovery prepares the PCM again after an underrun, and the same frames are then retried.
        if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0) return;  // the rest is lost
        continue;
      }
      // A write may take fewer frames than offered; the loop goes on with the remainder.
      data += static_cast<size_t>(r) * frameBytes_;
      frames -= static_cast<snd_pcm_uframes_t>(r);
    }
  }

  // What the PCM still holds has not been heard; the headers before it have. A PCM that ran
  // dry has played everything (its delay may still count what the server had buffered), and one
  // that cannot tell holds nothing.
  void ReportPlayed() {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_XRUN || snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
    pending_ = static_cast<uint64_t>(delay) * frameBytes_;
    queue_->Heard(pending_);
  }

  void CaptureLoop() {
    std::vector<uint8_t> chunk(periodBytes_);
    bool started = false;
    while (WaitForWork()) {
      if (!queue_->Running()) {
        // Discards what was recorded before the stop, so the next start does not deliver old
        // sound.
        if (started) snd_pcm_drop(pcm_), snd_pcm_prepare(pcm_);
        started = false;
        continue;
      }
      if (!started) {
        snd_pcm_start(pcm_);
        started = true;
      }
      snd_pcm_sframes_t r = snd_pcm_readi(pcm_, chunk.data(), periodBytes_ / frameBytes_);
      if (r == -EINTR || r == -EAGAIN) continue;
      if (r < 0) {
        snd_pcm_recover(pcm_, static_cast<int>(r), 1);
        // Recovery leaves the PCM prepared but not running, so the next pass has to start it
        // again.
        started = false;
        continue;
      }
      queue_->Put(chunk.data(), static_cast<size_t>(r) * frameBytes_);
    }
  }

  snd_pcm_t* pcm_;
  std::shared_ptr<WaveQueue> queue_;
  const bool input_;
  const size_t frameBytes_;
  const size_t periodBytes_;
  const std::chrono::milliseconds periodTime_;
  const bool canPause_;      // the hardware holds its queue on a pause
  bool pcmPaused_ = false;       // the worker follows a pause; worker thread only
  bool hardwarePaused_ = false;  // the PCM holds its buffer; worker thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool drop_ = false;
  uint64_t pausesAsked_ = 0, pausesHeld_ = 0;
  // Atomic because the worker writes it while Pending reads it without the mutex.
  std::atomic<uint64_t> pending_{0};
  std::thread worker_;
};

class AlsaDriver : public WaveDriver {
 public:
  AlsaDriver(std::string name, std::string pcm, bool input, PcmOpener open)
      : name_(std::move(name)), pcm_(std::move(pcm)), input_(input), open_(std::move(open)) {
    if (!open_) open_ = [](snd_pcm_t** pcm, const char* name, int stream, int mode) {
      return snd_pcm_open(pcm, name, static_cast<snd_pcm_stream_t>(stream), mode);
    };
  }
  std::string Name() const override { return name_; }

  MMRESULT Open(const WAVEFORMATEX& f, std::shared_ptr<WaveQueue> queue, std::unique_ptr<WavePort>& port) override {
    snd_pcm_format_t format;
    if (!PcmFormat(f, format)) return WAVERR_BADFORMAT;
    snd_pcm_t* pcm = nullptr;
    // A blocking open of a card in use waits until its holder lets go, and the message loop
    // with it; without waiting it fails with EBUSY. The worker then moves bytes blocking.
    int err = open_(&pcm, pcm_.c_str(), input_ ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return OpenError(err);
    err = snd_pcm_nonblock(pcm, 0);
    if (err < 0) {
      snd_pcm_close(pcm);
      return OpenError(err);
    }
    err = snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, f.nChannels, f.nSamplesPerSec, 1,
                             kLatencyUs);
    if (err < 0) {
      snd_pcm_close(pcm);
      return err == -EINVAL ? WAVERR_BADFORMAT : OpenError(err);
    }
    snd_pcm_uframes_t bufferFrames = 0, periodFrames = 0;
    if (snd_pcm_get_params(pcm, &bufferFrames, &periodFrames) < 0 || periodFrames == 0)
      periodFrames = f.nSamplesPerSec / 50 ? f.nSamplesPerSec / 50 : 1;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    bool canPause = snd_pcm_hw_params_current(pcm, hw) == 0 && snd_pcm_hw_params_can_pause(hw) == 1;
    port = std::make_unique<AlsaPort>(pcm, std::move(queue), input_, periodFrames, canPause);
    return MMSYSERR_NOERROR;
  }

 private:
  std::string name_, pcm_;
  bool input_;
  PcmOpener open_;
};

// Every PCM device of the cards that has the stream, as "plughw:C,D".
void AddCardDevices(WaveDriverLists& lists) {
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    std::string hw = "hw:" + std::to_string(card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* cardInfo;
    snd_ctl_card_info_alloca(&cardInfo);
    std::string cardName = snd_ctl_card_info(ctl, cardInfo) == 0 ? snd_ctl_card_info_get_name(cardInfo) : hw;
    int device = -1;
    while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
      for (bool input : {false, true}) {
        snd_pcm_info_t* info;
        snd_pcm_info_alloca(&info);
        snd_pcm_info_set_device(info, static_cast<unsigned>(device));
        snd_pcm_info_set_subdevice(info, 0);
        snd_pcm_info_set_stream(info, input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
        if (snd_ctl_pcm_info(ctl, info) < 0) continue;
        std::string name = cardName + ": " + snd_pcm_info_get_name(info);
        std::string pcm = "plughw:" + std::to_string(card) + "," + std::to_string(device);
        (input ? lists.in : lists.out).push_back(AlsaWaveDriver(name, pcm, input));
      }
    }
    snd_ctl_close(ctl);
  }
}

}  // namespace

std::shared_ptr<WaveDriver> AlsaWaveDriver(const std::string& name, const std::string& pcm, bool input,
                                           PcmOpener open) {
  return std::make_shared<AlsaDriver>(name, pcm, input, std::move(open));
}

WaveDriverLists AlsaSoundCards() {
  WaveDriverLists lists;
  // The default device comes first in both lists, ahead of the cards' own devices.
  lists.out.push_back(AlsaWaveDriver("default", "default", false));
  lists.in.push_back(AlsaWaveDriver("default", "default", true));
  AddCardDevices(lists);
  return lists;
}

#else

std::shared_ptr<WaveDriver> AlsaWaveDriver(const std::string&, const std::string&, bool, PcmOpener) { return nullptr; }
WaveDriverLists AlsaSoundCards() { return {}; }

#endif

}  // namespace qvlinux
