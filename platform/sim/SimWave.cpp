// Simulated wave devices: the layer's clock and window timers only; no sound hardware, no thread.
#include "sim/SimWave.h"

#include <algorithm>
#include <cstring>

#include "sim/SimExchange.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"

namespace sim {

using namespace win;

namespace {

// The timer period only sets how often bytes move; the amount comes from the clock, so a late tick
// catches up.
constexpr UINT kTickMs = 20;

// 8-bit PCM is unsigned and rests at its midpoint; wider samples are signed and rest at zero.
void Silence(uint8_t* out, size_t count, const WAVEFORMATEX& f) {
  std::memset(out, f.wBitsPerSample == 8 ? 0x80 : 0, count);
}

}  // namespace

// The bytes sit behind a shared_ptr so that copies of the returned function share one buffer. The
// offset is compared with the size before subtracting, which keeps the unsigned difference from
// wrapping. With 100 bytes, offset 80 and count 50, it copies 20 bytes and fills 30 with silence.
SimWaveSource SourceBytes(std::vector<uint8_t> data) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(data));
  return [bytes](uint8_t* out, size_t count, uint64_t offset, const WAVEFORMATEX& f) {
    size_t have = offset < bytes->size() ? std::min<size_t>(count, bytes->size() - offset) : 0;
    if (have) std::memcpy(out, bytes->data() + offset, have);
    Silence(out + have, count - have, f);
  };
}

// Shared by the system's map, the driver and each open port, so faults and sources set through the
// system reach ports already open.
struct SimWaveSystem::Device {
  std::string name;
  bool input = false;
  std::vector<uint8_t> played;
  SimWaveSource source;
  uint64_t sourceOffset = 0;  // bytes recorded from the source so far, over every open
  SimWaveFaults faults;
  int open = 0;               // ports not closed yet
};

namespace {

// Moves bytes at the format's rate while the device is active: every tick moves what the time
// since the device became active is worth, minus what it moved already.
class ClockPort : public WavePort {
 public:
  ClockPort(std::shared_ptr<SimWaveSystem::Device> dev, std::shared_ptr<WaveQueue> queue)
      : dev_(std::move(dev)), queue_(std::move(queue)) {
    window_ = AllocateHWnd([this](TMessage& m) {
      if (m.Msg == WM_TIMER)
        Tick();
      else
        m.Result = DefWindowProc(window_, m.Msg, m.WParam, m.LParam);
    });
    SetTimer(window_, 1, kTickMs);
    // Read once per open: changing lateReturns later affects the next open, not this port.
    queue_->SetDeferReturns(dev_->faults.lateReturns);
    Restart();
    ++dev_->open;
  }
  ~ClockPort() override { Close(); }

  // Only the change from idle to active restarts the clock. Restarting on every queue change would
  // discard time already elapsed and slow the stream.
  void QueueChanged() override {
    bool active = Active();
    if (active && !active_) Restart();
    active_ = active;
  }
  // Settles the bytes due up to this moment, which would otherwise be lost when the clock restarts
  // on resume.
  void Pausing() override {
    if (active_) Tick();
  }
  void Dropped() override {
    Restart();
    active_ = Active();
  }
  bool PositionFails() const override { return dev_->faults.positionFails; }
  // The cleared window marks the port closed, so the destructor after an explicit Close doesn't
  // lower the open count twice.
  void Close() override {
    if (!window_) return;
    KillTimer(window_, 1);
    DeallocateHWnd(window_);
    window_ = HWND{};
    --dev_->open;
  }

 private:
  // Input keeps running with no buffers queued, so its source moves on regardless; output with
  // nothing queued is idle and its clock must not run.
  bool Active() const { return queue_->Running() && (dev_->input || !queue_->Empty()); }
  // Both values change together, because moved_ counts bytes since epochMs_.
  void Restart() {
    epochMs_ = NowMs();
    moved_ = 0;
  }
  void Tick() {
    queue_->FlushReturns();
    bool active = Active();
    if (!active || !active_) {
      active_ = active;
      Restart();
      return;
    }
    const WAVEFORMATEX& f = queue_->Format();
    // The total is computed from the epoch and cut to whole sample frames, so rounding never
    // accumulates. At 22050 bytes a second with 2-byte frames, 20 ms gives 441, cut to 440; at 40
    // ms the total is 882, so 442 more move.
    uint64_t due = static_cast<uint64_t>(NowMs() - epochMs_) * f.nAvgBytesPerSec / 1000;
    due -= due % f.nBlockAlign;
    if (due <= moved_) return;
    size_t n = static_cast<size_t>(due - moved_);
    buffer_.resize(n);
    if (dev_->input) {
      if (dev_->source)
        dev_->source(buffer_.data(), n, dev_->sourceOffset, f);
      else
        Silence(buffer_.data(), n, f);
      // The offset advances by the full n, whatever the queue does with the bytes.
      dev_->sourceOffset += n;
      queue_->Put(buffer_.data(), n);
      moved_ += n;
      return;
    }
    // Take may deliver less than asked, and just what it delivered counts as played: 200 of 320
    // bytes adds 200, then the clock restarts.
    size_t got = queue_->Take(buffer_.data(), n);
    dev_->played.insert(dev_->played.end(), buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(got));
    moved_ += got;
    if (got < n) {  // ran dry: the next write starts on its own time
      active_ = Active();
      Restart();
    }
  }

  std::shared_ptr<SimWaveSystem::Device> dev_;
  std::shared_ptr<WaveQueue> queue_;
  HWND window_;
  bool active_ = false;
  int64_t epochMs_ = 0;  // when the device last became active
  uint64_t moved_ = 0;   // bytes moved since then
  std::vector<uint8_t> buffer_;
};

class ClockDriver : public WaveDriver {
 public:
  explicit ClockDriver(std::shared_ptr<SimWaveSystem::Device> dev) : dev_(std::move(dev)) {}
  std::string Name() const override { return dev_->name; }
  // Accepts any format. The fault is checked at each open, before a port exists, so a failed open
  // leaves the device's open count alone.
  MMRESULT Open(const WAVEFORMATEX&, std::shared_ptr<WaveQueue> queue, std::unique_ptr<WavePort>& port) override {
    if (dev_->faults.openResult != MMSYSERR_NOERROR) return dev_->faults.openResult;
    port = std::make_unique<ClockPort>(dev_, std::move(queue));
    return MMSYSERR_NOERROR;
  }

 private:
  std::shared_ptr<SimWaveSystem::Device> dev_;
};

}  // namespace

// Starts from an empty device set and keeps the previous one. Nested systems must be destroyed in
// reverse order, or the wrong set comes back.
SimWaveSystem::SimWaveSystem() { previous_ = SwapWaveDrivers({}); }
SimWaveSystem::~SimWaveSystem() { SwapWaveDrivers(std::move(previous_)); }

UINT SimWaveSystem::AddOut(const std::string& name) {
  auto dev = std::make_shared<Device>();
  dev->name = name;
  UINT id = AddWaveOutDriver(std::make_shared<ClockDriver>(dev));
  out_[id] = dev;
  return id;
}

UINT SimWaveSystem::AddIn(const std::string& name, SimWaveSource source) {
  auto dev = std::make_shared<Device>();
  dev->name = name;
  dev->input = true;
  dev->source = std::move(source);
  UINT id = AddWaveInDriver(std::make_shared<ClockDriver>(dev));
  in_[id] = dev;
  return id;
}


// An id that this system didn't add for output makes at() throw std::out_of_range. The returned
// reference is live and grows as ticks play more.
const std::vector<uint8_t>& SimWaveSystem::Played(UINT outId) const { return out_.at(outId)->played; }
void SimWaveSystem::ClearPlayed(UINT outId) { out_.at(outId)->played.clear(); }
// The recorded offset is not reset: after 320 bytes, the new source is first asked for offset 320,
// so a SourceBytes source skips its first 320 bytes.
void SimWaveSystem::SetSource(UINT inId, SimWaveSource source) { in_.at(inId)->source = std::move(source); }
SimWaveFaults& SimWaveSystem::OutFaults(UINT outId) { return out_.at(outId)->faults; }
SimWaveFaults& SimWaveSystem::InFaults(UINT inId) { return in_.at(inId)->faults; }

int SimWaveSystem::OpenDevices() const {
  int n = 0;
  for (const auto* list : {&out_, &in_})
    for (const auto& [id, dev] : *list) n += dev->open;
  return n;
}

// --- Line devices -----------------------------------------------------------------------------

struct SimLineWave::Shared {
  // A null slot means that device is closed. LineDriver::Open fills it, LinePort::Close empties
  // it, and Speak and Hear test it on each block.
  std::shared_ptr<WaveQueue> out, in;
};

namespace {

// Holds a reference into Shared, so Shared has to outlive the port; the drivers and the
// SimLineWave keep it alive.
class LinePort : public WavePort {
 public:
  LinePort(std::shared_ptr<WaveQueue>& slot) : slot_(slot) {}
  ~LinePort() override { Close(); }
  void Close() override { slot_.reset(); }

 private:
  std::shared_ptr<WaveQueue>& slot_;
};

class LineDriver : public WaveDriver {
 public:
  LineDriver(std::shared_ptr<SimLineWave::Shared> shared, bool input, std::string name)
      : shared_(std::move(shared)), input_(input), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  MMRESULT Open(const WAVEFORMATEX& f, std::shared_ptr<WaveQueue> queue, std::unique_ptr<WavePort>& port) override {
    // Line blocks are copied to and from the queue without conversion, so no other format can be
    // accepted.
    if (f.nSamplesPerSec != kLineSampleRate || f.nChannels != 1 || f.wBitsPerSample != 16) return WAVERR_BADFORMAT;
    std::shared_ptr<WaveQueue>& slot = input_ ? shared_->in : shared_->out;
    // One open per direction; output and input have separate slots and can be open together.
    if (slot) return MMSYSERR_ALLOCATED;
    slot = std::move(queue);
    port = std::make_unique<LinePort>(slot);
    return MMSYSERR_NOERROR;
  }

 private:
  std::shared_ptr<SimLineWave::Shared> shared_;
  bool input_;
  std::string name_;
};

}  // namespace

SimLineWave::SimLineWave() : shared_(std::make_shared<Shared>()) {}
SimLineWave::~SimLineWave() { Detach(); }

// The drivers are added first because the line's configuration needs their ids. The exchange is
// kept by pointer for Detach.
void SimLineWave::Attach(SimExchange& exchange, DWORD line, const std::string& name) {
  exchange_ = &exchange;
  line_ = line;
  outId_ = AddWaveOutDriver(std::make_shared<LineDriver>(shared_, false, name + " (out)"));
  inId_ = AddWaveInDriver(std::make_shared<LineDriver>(shared_, true, name + " (in)"));
  SimLineConfig& c = exchange.LineConfig(line);
  c.hasWave = true;
  c.waveOut = outId_;
  c.waveIn = inId_;
  exchange.SetLineAudio(line, this);
}

void SimLineWave::Detach() {
  if (exchange_) exchange_->SetLineAudio(line_, nullptr);
  exchange_ = nullptr;
}

// A block of 160 samples is 320 bytes; if the queue gives 200, the last 120 are zeroed. With the
// device closed the whole block is silence.
void SimLineWave::Speak(int16_t* out, size_t count) {
  size_t got = shared_->out ? shared_->out->Take(reinterpret_cast<uint8_t*>(out), count * 2) : 0;
  std::memset(reinterpret_cast<uint8_t*>(out) + got, 0, count * 2 - got);
}

// With no input device open, the far end's block is dropped.
void SimLineWave::Hear(const int16_t* in, size_t count) {
  if (shared_->in) shared_->in->Put(reinterpret_cast<const uint8_t*>(in), count * 2);
}

// The slots stay filled here; a device counts as open until its port is closed.
void SimLineWave::CallEnded(DWORD) {
  if (shared_->out) shared_->out->PostEnded();
  if (shared_->in) shared_->in->PostEnded();
}

}  // namespace sim
