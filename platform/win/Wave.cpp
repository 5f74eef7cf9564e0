// Wave devices: the handle tables, header checks, the wave mapper and the shared header queue.
// What a device does with the bytes is its driver's (linux/AlsaWave, sim/SimWave).
#include "win/Wave.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "vcl/Registry.h"
#include "win/MsgLoop.h"

namespace win {

// --- WaveQueue --------------------------------------------------------------------------------

WaveQueue::WaveQueue(HWND window, UINT doneMsg, WPARAM device, const WAVEFORMATEX& format, bool running)
    : window_(window), doneMsg_(doneMsg), device_(device), format_(format), running_(running) {}

// The queue keeps the bare pointer, so the header and its data must stay alive until it comes back
// through Return. Queue has already refused a header that is unprepared or still in a queue.
// Clearing dwBytesRecorded matters for input, where Put uses it as the write position.
void WaveQueue::Add(WAVEHDR* header) {
  std::lock_guard lock(mutex_);
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  header->dwBytesRecorded = 0;
  queue_.push_back(header);
}

bool WaveQueue::Empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && unheard_.empty();
}

bool WaveQueue::HasBytes() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

void WaveQueue::HoldUntilHeard() {
  std::lock_guard lock(mutex_);
  holdUntilHeard_ = true;
}

void WaveQueue::Heard(uint64_t unplayed) {
  std::lock_guard lock(mutex_);
  const uint64_t played = moved_ - std::min(moved_, unplayed);
  while (!unheard_.empty() && unheard_.front().end <= played) {
    Return(unheard_.front().header);
    unheard_.pop_front();
  }
}

bool WaveQueue::Unheard() const {
  std::lock_guard lock(mutex_);
  return !unheard_.empty();
}

void WaveQueue::Untake(uint64_t unplayed) {
  std::lock_guard lock(mutex_);
  unplayed = std::min(unplayed, moved_);
  moved_ -= unplayed;
  while (unplayed > 0) {
    if (offset_ == 0) {  // the rest lies in the headers taken whole, the latest first
      if (unheard_.empty()) break;
      WAVEHDR* h = unheard_.back().header;
      unheard_.pop_back();
      queue_.push_front(h);
      offset_ = h->dwBufferLength;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(offset_, unplayed));
    offset_ -= n;
    unplayed -= n;
  }
}

// Called with mutex_ already held, by Take, Put and ReturnAll; locking here again would deadlock.
// The flags change before the message is posted, so the window that receives it finds the header
// marked done and out of the queue.
void WaveQueue::Return(WAVEHDR* header) {
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  if (defer_)
    deferred_.push_back(header);
  else
    PostMessage(window_, doneMsg_, device_, static_cast<LPARAM>(reinterpret_cast<intptr_t>(header)));
}

// Turning deferral off only affects later returns. Headers already held stay in deferred_ until
// FlushReturns or ReturnAll posts them.
void WaveQueue::SetDeferReturns(bool defer) {
  std::lock_guard lock(mutex_);
  defer_ = defer;
}

// Posts the held headers in the order they finished. defer_ is left as it is, so while it is set,
// headers finishing after this are held again.
void WaveQueue::FlushReturns() {
  std::lock_guard lock(mutex_);
  for (WAVEHDR* h : deferred_)
    PostMessage(window_, doneMsg_, device_, static_cast<LPARAM>(reinterpret_cast<intptr_t>(h)));
  deferred_.clear();
}

size_t WaveQueue::Take(uint8_t* out, size_t count) {
  std::lock_guard lock(mutex_);
  size_t done = 0;
  while (running_ && done < count && !queue_.empty()) {
    WAVEHDR* h = queue_.front();
    size_t n = std::min<size_t>(count - done, h->dwBufferLength - offset_);
    if (n > 0) std::memcpy(out + done, h->lpData + offset_, n);
    done += n;
    offset_ += n;
    if (offset_ >= h->dwBufferLength) {
      queue_.pop_front();
      offset_ = 0;
      if (holdUntilHeard_)
        unheard_.push_back({h, moved_ + done});
      else
        Return(h);
    }
  }
  moved_ += done;
  return done;
}

// Input side: fills the front header from its dwBytesRecorded onwards and returns it once full.
// With one 100-byte header, two calls of 60 bytes store 60 and then 40; the second result of 40
// tells the caller that 20 bytes found no room. A partly filled header stays at the front for the
// next call.
size_t WaveQueue::Put(const uint8_t* in, size_t count) {
  std::lock_guard lock(mutex_);
  if (!running_) return 0;
  size_t done = 0;
  while (done < count && !queue_.empty()) {
    WAVEHDR* h = queue_.front();
    size_t n = std::min<size_t>(count - done, h->dwBufferLength - h->dwBytesRecorded);
    std::memcpy(h->lpData + h->dwBytesRecorded, in + done, n);
    h->dwBytesRecorded += static_cast<DWORD>(n);
    done += n;
    if (h->dwBytesRecorded >= h->dwBufferLength) {
      queue_.pop_front();
      Return(h);
    }
  }
  moved_ += done;
  return done;
}

void WaveQueue::ReturnAll() {
  std::lock_guard lock(mutex_);
  bool defer = defer_;
  defer_ = false;  // everything comes back now, the held ones first
  for (WAVEHDR* h : deferred_)
    PostMessage(window_, doneMsg_, device_, static_cast<LPARAM>(reinterpret_cast<intptr_t>(h)));
  deferred_.clear();
  for (const Unplayed& u : unheard_) Return(u.header);
  unheard_.clear();
  for (WAVEHDR* h : queue_) Return(h);
  defer_ = defer;
  queue_.clear();
  offset_ = 0;
  moved_ = 0;
}

// The direction is read from doneMsg_: a queue that reports MM_WOM_DONE is an output, and
// otherwise the input close message is posted.
void WaveQueue::PostEnded() const {
  PostMessage(window_, doneMsg_ == MM_WOM_DONE ? MM_WOM_CLOSE : MM_WIM_CLOSE, device_, 0);
}

void WaveQueue::SetRunning(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

bool WaveQueue::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

uint64_t WaveQueue::Moved() const {
  std::lock_guard lock(mutex_);
  return moved_;
}

// Checks that the derived fields agree with the basic ones, since Position divides by them. For
// 16-bit stereo at 44100 Hz, nBlockAlign must be 2 * 16 / 8 = 4 and nAvgBytesPerSec 44100 * 4 =
// 176400.
bool IsPlayablePcm(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f.nChannels < 1 || f.nChannels > 8) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16 && f.wBitsPerSample != 24 && f.wBitsPerSample != 32)
    return false;
  if (f.nSamplesPerSec == 0 || f.nSamplesPerSec > 384000) return false;
  if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
  return f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

// --- Device tables ----------------------------------------------------------------------------

namespace {

struct OpenDevice {
  bool input = false;
  HWND window;
  std::shared_ptr<WaveQueue> queue;
  std::unique_ptr<WavePort> port;
};

// GUI thread only, like the calls that use them.
struct Tables {
  bool installed = false;
  WaveDriverLists drivers;
  std::map<uint64_t, OpenDevice> open;
  // Incremented before use, so the first id is 1 and 0 remains the null handle. Inputs and outputs
  // share the counter.
  uint64_t nextId = 0;
};

// Allocated on first use and not destroyed at exit, so the tables stay usable while other static
// objects are being torn down.
Tables& T() {
  static auto* t = new Tables;
  return *t;
}

// Builds the default drivers on first need, unless SwapWaveDrivers has installed a set before. The
// reference points into the tables, so a later swap or addition changes what it shows.
const std::vector<std::shared_ptr<WaveDriver>>& Drivers(bool input) {
  Tables& t = T();
  if (!t.installed) {
    t.drivers = DefaultWaveDrivers();
    t.installed = true;
  }
  return input ? t.drivers.in : t.drivers.out;
}

// An id opened for the other direction counts as unknown, so an input handle passed to an output
// function gives MMSYSERR_INVALHANDLE. The pointer holds until the entry is erased in Close.
OpenDevice* Find(uint64_t id, bool input) {
  auto it = T().open.find(id);
  if (it == T().open.end() || it->second.input != input) return nullptr;
  return &it->second;
}

// The device the Sound Mapper names for a kind, 0 when the name is empty or unknown.
UINT MapperDevice(bool input) {
  std::string wanted;
  try {
    vcl::TRegistry reg;
    if (reg.OpenKeyReadOnly(kSoundMapperKey)) wanted = reg.ReadString(input ? "Record" : "Playback");
  } catch (const std::exception&) {
    // An unreadable setting is treated like an empty one and selects device 0.
    wanted.clear();
  }
  if (wanted.empty()) return 0;
  // Names are compared after cutting to 31 characters, the length Caps reports. If two devices
  // share those characters, the first one wins.
  const auto& list = Drivers(input);
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]->Name().substr(0, 31) == wanted) return static_cast<UINT>(i);
  return 0;
}

MMRESULT Caps(bool input, UINT id, char (&name)[32]) {
  const auto& list = Drivers(input);
  if (id == WAVE_MAPPER) {
    if (list.empty()) return MMSYSERR_BADDEVICEID;
    id = MapperDevice(input);
  }
  if (id >= list.size()) return MMSYSERR_BADDEVICEID;
  std::string n = list[id]->Name().substr(0, 31);
  // At most 31 characters are copied into the 32 zeroed bytes, so the name stays null-terminated.
  std::memset(name, 0, sizeof name);
  std::memcpy(name, n.data(), n.size());
  return MMSYSERR_NOERROR;
}

// The handle is 0 on every failure, and the device enters the table only after its driver has
// accepted the format.
MMRESULT Open(bool input, uint64_t& handle, UINT id, const WAVEFORMATEX* format, HWND window, DWORD flags) {
  handle = 0;
  if (!format) return MMSYSERR_INVALPARAM;
  if ((flags & 0x00070000) != CALLBACK_WINDOW && (flags & 0x00070000) != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
  if ((flags & 0x00070000) == CALLBACK_WINDOW && !IsWindow(window)) return MMSYSERR_INVALPARAM;
  std::shared_ptr<WaveDriver> driver;
  {
    const auto& list = Drivers(input);
    if (list.empty()) return MMSYSERR_NODRIVER;
    if (id == WAVE_MAPPER) id = MapperDevice(input);
    if (id >= list.size()) return MMSYSERR_BADDEVICEID;
    driver = list[id];
  }
  if (!IsPlayablePcm(*format)) return WAVERR_BADFORMAT;
  // Taken before the driver opens because the queue puts the id in its messages. A failed open
  // leaves a gap in the numbers, and the id is not used again.
  uint64_t newId = ++T().nextId;
  // The last argument is the initial running state: outputs play as soon as data is queued, while
  // inputs wait for waveInStart.
  auto queue = std::make_shared<WaveQueue>(window, input ? MM_WIM_DATA : MM_WOM_DONE, newId, *format, !input);
  std::unique_ptr<WavePort> port;
  MMRESULT r = driver->Open(*format, queue, port);
  if (r != MMSYSERR_NOERROR) return r;
  OpenDevice dev;
  dev.input = input;
  dev.window = window;
  dev.queue = std::move(queue);
  dev.port = std::move(port);
  T().open.emplace(newId, std::move(dev));
  handle = newId;
  PostMessage(window, input ? MM_WIM_OPEN : MM_WOM_OPEN, newId, 0);
  return MMSYSERR_NOERROR;
}

// Only sets a flag, but the lpData check here is what lets Take and Put copy without testing the
// pointer, as Queue does not repeat it.
MMRESULT Prepare(bool input, uint64_t handle, WAVEHDR* h, UINT size) {
  if (!Find(handle, input)) return MMSYSERR_INVALHANDLE;
  if (!h || size < sizeof(WAVEHDR) || !h->lpData) return MMSYSERR_INVALPARAM;
  h->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(bool input, uint64_t handle, WAVEHDR* h, UINT size) {
  if (!Find(handle, input)) return MMSYSERR_INVALHANDLE;
  if (!h || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  h->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT Queue(bool input, uint64_t handle, WAVEHDR* h, UINT size) {
  OpenDevice* dev = Find(handle, input);
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!h || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  if (!(h->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  // Keeps a header from being in a queue twice, which would return it twice and mix up its flags
  // and positions.
  if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  dev->queue->Add(h);
  // Comes after Add, so the port finds the new header, and runs with the queue's mutex released.
  dev->port->QueueChanged();
  return MMSYSERR_NOERROR;
}

// Stopping keeps the queued headers and the position within them, so a restart goes on at the same
// byte.
MMRESULT SetRunning(bool input, uint64_t handle, bool running) {
  OpenDevice* dev = Find(handle, input);
  if (!dev) return MMSYSERR_INVALHANDLE;
  dev->queue->SetRunning(running);
  dev->port->QueueChanged();
  return MMSYSERR_NOERROR;
}

MMRESULT Reset(bool input, uint64_t handle) {
  OpenDevice* dev = Find(handle, input);
  if (!dev) return MMSYSERR_INVALHANDLE;
  // An input stays stopped until waveInStart. An output keeps its running state here, and
  // waveOutReset then sets it to running.
  if (input) dev->queue->SetRunning(false);
  dev->queue->ReturnAll();
  dev->port->Dropped();
  return MMSYSERR_NOERROR;
}

MMRESULT Position(bool input, uint64_t handle, MMTIME* t, UINT size) {
  OpenDevice* dev = Find(handle, input);
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!t || size < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
  if (dev->port->PositionFails()) return MMSYSERR_ERROR;
  uint64_t moved = dev->queue->Moved();
  // Bytes handed to the port but still pending are not counted, and the min keeps the result from
  // going below zero. In 16-bit stereo at 44100 Hz, 17640 moved with 8821 pending gives 8819, cut
  // to whole blocks as 8816: 2204 samples or 49 ms.
  uint64_t bytes = moved - std::min(moved, dev->port->Pending());
  uint32_t align = std::max<uint32_t>(1, dev->queue->Format().nBlockAlign);
  bytes -= bytes % align;
  const WAVEFORMATEX& f = dev->queue->Format();
  switch (t->wType) {
    case TIME_SAMPLES:
      t->u.sample = static_cast<DWORD>(bytes / align);
      break;
    case TIME_MS:
      t->u.ms = static_cast<DWORD>(f.nAvgBytesPerSec ? bytes * 1000 / f.nAvgBytesPerSec : 0);
      break;
    default:
      // Any other requested unit is answered in bytes, and wType is rewritten, so callers must
      // check it before reading the union.
      t->wType = TIME_BYTES;
      t->u.cb = static_cast<DWORD>(bytes);
      break;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT Close(bool input, uint64_t handle) {
  OpenDevice* dev = Find(handle, input);
  if (!dev) return MMSYSERR_INVALHANDLE;
  // Headers still queued block the close; the application has to reset the device or let them
  // finish first.
  if (!dev->queue->Empty()) return WAVERR_STILLPLAYING;
  dev->port->Close();
  // Copied because the erase destroys the entry dev points to, and the close message still needs
  // the window.
  HWND window = dev->window;
  T().open.erase(handle);
  PostMessage(window, input ? MM_WIM_CLOSE : MM_WOM_CLOSE, handle, 0);
  return MMSYSERR_NOERROR;
}

}  // namespace

// Returns the previous lists so that a caller can put them back; they are empty if no set had been
// installed. Devices already open keep their own queue and port.
WaveDriverLists SwapWaveDrivers(WaveDriverLists lists) {
  Tables& t = T();
  if (!t.installed) t.installed = true;  // the caller's set replaces the default before it is made
  std::swap(t.drivers, lists);
  return lists;
}

UINT AddWaveOutDriver(std::shared_ptr<WaveDriver> driver) {
  // Called for its side effect: the default set must be in place before the push, or the first
  // later lookup would overwrite the list and lose this driver.
  Drivers(false);
  T().drivers.out.push_back(std::move(driver));
  return static_cast<UINT>(T().drivers.out.size() - 1);
}

UINT AddWaveInDriver(std::shared_ptr<WaveDriver> driver) {
  Drivers(true);
  T().drivers.in.push_back(std::move(driver));
  return static_cast<UINT>(T().drivers.in.size() - 1);
}

// --- Output -----------------------------------------------------------------------------------

UINT waveOutGetNumDevs() { return static_cast<UINT>(Drivers(false).size()); }

MMRESULT waveOutGetDevCaps(UINT id, WAVEOUTCAPS* caps, UINT size) {
  if (!caps || size < sizeof(WAVEOUTCAPS)) return MMSYSERR_INVALPARAM;
  *caps = WAVEOUTCAPS{};
  caps->wChannels = 2;
  return Caps(false, id, caps->szPname);
}

MMRESULT waveOutOpen(HWAVEOUT* h, UINT id, const WAVEFORMATEX* f, HWND cb, uintptr_t, DWORD flags) {
  if (!h) return MMSYSERR_INVALPARAM;
  uint64_t raw = 0;
  MMRESULT r = Open(false, raw, id, f, cb, flags);
  *h = HWAVEOUT{raw};
  return r;
}
MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* w, UINT n) { return Prepare(false, h.id, w, n); }
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* w, UINT n) { return Unprepare(false, h.id, w, n); }
MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* w, UINT n) { return Queue(false, h.id, w, n); }
MMRESULT waveOutPause(HWAVEOUT h) {
  if (OpenDevice* dev = Find(h.id, false); dev && dev->queue->Running()) dev->port->Pausing();
  return SetRunning(false, h.id, false);
}
MMRESULT waveOutRestart(HWAVEOUT h) { return SetRunning(false, h.id, true); }
MMRESULT waveOutReset(HWAVEOUT h) {
  MMRESULT r = Reset(false, h.id);
  if (r == MMSYSERR_NOERROR) SetRunning(false, h.id, true);  // a reset also ends a pause
  return r;
}
MMRESULT waveOutGetPosition(HWAVEOUT h, MMTIME* t, UINT n) { return Position(false, h.id, t, n); }
MMRESULT waveOutClose(HWAVEOUT h) { return Close(false, h.id); }

// --- Input ------------------------------------------------------------------------------------

UINT waveInGetNumDevs() { return static_cast<UINT>(Drivers(true).size()); }

MMRESULT waveInGetDevCaps(UINT id, WAVEINCAPS* caps, UINT size) {
  if (!caps || size < sizeof(WAVEINCAPS)) return MMSYSERR_INVALPARAM;
  *caps = WAVEINCAPS{};
  caps->wChannels = 2;
  return Caps(true, id, caps->szPname);
}

MMRESULT waveInOpen(HWAVEIN* h, UINT id, const WAVEFORMATEX* f, HWND cb, uintptr_t, DWORD flags) {
  if (!h) return MMSYSERR_INVALPARAM;
  uint64_t raw = 0;
  MMRESULT r = Open(true, raw, id, f, cb, flags);
  *h = HWAVEIN{raw};
  return r;
}
MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* w, UINT n) { return Prepare(true, h.id, w, n); }
MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR* w, UINT n) { return Unprepare(true, h.id, w, n); }
MMRESULT waveInAddBuffer(HWAVEIN h, WAVEHDR* w, UINT n) { return Queue(true, h.id, w, n); }
MMRESULT waveInStart(HWAVEIN h) { return SetRunning(true, h.id, true); }
// Unlike waveInReset, this leaves a partly filled header in the queue, so waveInClose still
// answers WAVERR_STILLPLAYING.
MMRESULT waveInStop(HWAVEIN h) { return SetRunning(true, h.id, false); }
MMRESULT waveInReset(HWAVEIN h) { return Reset(true, h.id); }
MMRESULT waveInGetPosition(HWAVEIN h, MMTIME* t, UINT n) { return Position(true, h.id, t, n); }
MMRESULT waveInClose(HWAVEIN h) { return Close(true, h.id); }

}  // namespace win
