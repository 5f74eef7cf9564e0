// Wave devices: waveOut*/waveIn* with window callbacks (MM_WOM_*/MM_WIM_* posted to the window),
// WAVEHDR queues, device caps and the wave mapper, over drivers that a backend registers (ALSA
// for sound cards, simulated devices for tests and the demo, a telephone line's wave devices).
//
// Rules every driver gets from the layer: a header comes back (DONE/DATA posted, flags set) in
// the order it was queued; a reset returns every queued header before it returns; positions are
// bytes, frozen while paused, 0 after a reset; a message never runs inside the call that caused it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/Types.h"

namespace win {

using MMRESULT = UINT;
constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;
constexpr MMRESULT WAVERR_SYNC = 35;

constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;  // the default device of the Sound Mapper settings
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_WINDOW = 0x00010000;

// Messages posted to the callback window: wParam is the device handle's id, lParam the header.
constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_OPEN = 0x3BE;
constexpr UINT MM_WIM_CLOSE = 0x3BF;
constexpr UINT MM_WIM_DATA = 0x3C0;

constexpr WORD WAVE_FORMAT_PCM = 1;

constexpr DWORD WHDR_DONE = 0x01;
constexpr DWORD WHDR_PREPARED = 0x02;
constexpr DWORD WHDR_INQUEUE = 0x10;

constexpr UINT TIME_MS = 0x01;
constexpr UINT TIME_SAMPLES = 0x02;
constexpr UINT TIME_BYTES = 0x04;

#pragma pack(push, 1)
// 18 bytes, little-endian, as stored in a "fmt " chunk.
struct WAVEFORMATEX {
  WORD wFormatTag = 0;
  WORD nChannels = 0;
  DWORD nSamplesPerSec = 0;
  DWORD nAvgBytesPerSec = 0;
  WORD nBlockAlign = 0;
  WORD wBitsPerSample = 0;
  WORD cbSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

struct WAVEHDR {
  char* lpData = nullptr;
  DWORD dwBufferLength = 0;   // bytes to play, or room to record into
  DWORD dwBytesRecorded = 0;  // bytes recorded into lpData
  uintptr_t dwUser = 0;       // the application's
  DWORD dwFlags = 0;          // WHDR_*
  DWORD dwLoops = 0;
  WAVEHDR* lpNext = nullptr;
  uintptr_t reserved = 0;
};

struct MMTIME {
  UINT wType = TIME_BYTES;
  union {
    DWORD ms;
    DWORD sample;
    DWORD cb;
  } u{};
};

struct WAVEOUTCAPS {
  WORD wMid = 0;
  WORD wPid = 0;
  DWORD vDriverVersion = 0;
  char szPname[32] = {};  // the device's name, cut to 31 characters
  DWORD dwFormats = 0;
  WORD wChannels = 0;
  DWORD dwSupport = 0;
};
struct WAVEINCAPS {
  WORD wMid = 0;
  WORD wPid = 0;
  DWORD vDriverVersion = 0;
  char szPname[32] = {};
  DWORD dwFormats = 0;
  WORD wChannels = 0;
};

using HWAVEOUT = TypedHandle<struct HWaveOutTag>;
using HWAVEIN = TypedHandle<struct HWaveInTag>;

// --- Output -----------------------------------------------------------------------------------
UINT waveOutGetNumDevs();
MMRESULT waveOutGetDevCaps(UINT uDeviceID, WAVEOUTCAPS* pwoc, UINT cbwoc);
MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, HWND dwCallback,
                     uintptr_t dwInstance, DWORD fdwOpen);
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutPause(HWAVEOUT hwo);
MMRESULT waveOutRestart(HWAVEOUT hwo);
MMRESULT waveOutReset(HWAVEOUT hwo);
MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* pmmt, UINT cbmmt);
MMRESULT waveOutClose(HWAVEOUT hwo);

// --- Input ------------------------------------------------------------------------------------
UINT waveInGetNumDevs();
MMRESULT waveInGetDevCaps(UINT uDeviceID, WAVEINCAPS* pwic, UINT cbwic);
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, HWND dwCallback,
                    uintptr_t dwInstance, DWORD fdwOpen);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInStop(HWAVEIN hwi);
MMRESULT waveInReset(HWAVEIN hwi);
MMRESULT waveInGetPosition(HWAVEIN hwi, MMTIME* pmmt, UINT cbmmt);
MMRESULT waveInClose(HWAVEIN hwi);

// The Sound Mapper's default devices: the string values "Playback" and "Record" under this key of
// the current user, each a device name (empty or unknown: device 0).
constexpr const char* kSoundMapperKey = "\\Software\\Microsoft\\Multimedia\\Sound Mapper";

// ============================================================================================
// Driver side

// The header queue of one open device, shared by the layer (GUI thread) and the driver (any
// thread). Moving bytes completes headers in order and posts their messages.
class WaveQueue {
 public:
  WaveQueue(HWND window, UINT doneMsg, WPARAM device, const WAVEFORMATEX& format, bool running);
  const WAVEFORMATEX& Format() const { return format_; }

  void Add(WAVEHDR* header);
  // No header held: none queued, none waiting to be heard.
  bool Empty() const;
  // Output: a header with bytes still to take.
  bool HasBytes() const;
  // Output: copies up to `count` queued bytes to `out` (the start of the front header's rest),
  // returning each header it empties. Nothing while paused.
  size_t Take(uint8_t* out, size_t count);
  // Input: stores up to `count` bytes into the queued headers, returning each one it fills.
  // What finds no header is lost. Nothing while stopped.
  size_t Put(const uint8_t* in, size_t count);
  // Returns every queued header now, in order (a partly filled record header with what it
  // holds), and sets the position back to 0.
  void ReturnAll();

  // Output through a buffer of the driver's own (a sound card's): a header that Take empties is
  // held until Heard says its last byte has been played, so its message means "heard", and a
  // stop after the last buffer cuts nothing off.
  void HoldUntilHeard();
  // All but the last `unplayed` bytes taken since the open or the last reset have been played:
  // returns every held header those cover, in order.
  void Heard(uint64_t unplayed);
  // Output: headers taken whole but not heard yet.
  bool Unheard() const;
  // Output: the device let go of the last `unplayed` bytes it had taken, unheard (a pause on a
  // device that cannot hold its buffer): they go back to the queue's front, to be taken again.
  void Untake(uint64_t unplayed);

  // Holds the messages of returned headers until FlushReturns or a reset, as a slow driver
  // would deliver them (a test device uses it to return a full buffer late).
  void SetDeferReturns(bool defer);
  void FlushReturns();

  // The device ended by itself (a telephone line's call ended): posts its close message while
  // the handle stays the application's to close.
  void PostEnded() const;

  void SetRunning(bool running);  // output: not paused; input: started
  bool Running() const;
  // Bytes moved since the open or the last reset.
  uint64_t Moved() const;

 private:
  void Return(WAVEHDR* header);  // with the lock held
  struct Unplayed {
    WAVEHDR* header;
    uint64_t end;  // moved_ once its last byte was taken
  };

  const HWND window_;
  const UINT doneMsg_;
  const WPARAM device_;
  const WAVEFORMATEX format_;
  mutable std::mutex mutex_;
  std::deque<WAVEHDR*> queue_;
  size_t offset_ = 0;   // bytes of the front header already moved
  uint64_t moved_ = 0;  // since open or reset
  bool running_;
  bool defer_ = false;
  std::vector<WAVEHDR*> deferred_;  // returned, message not posted yet
  bool holdUntilHeard_ = false;
  std::deque<Unplayed> unheard_;    // taken whole, not played yet, in order
};

// A driver's side of one open device. The layer calls it on the GUI thread after changing the
// queue; a driver that moves bytes on a thread of its own wakes it there.
class WavePort {
 public:
  virtual ~WavePort() = default;
  // A header was added, or running changed. A driver that moves bytes on a thread of its own
  // has applied a pause before it returns, so the position asked next is the one it holds.
  virtual void QueueChanged() {}
  // Output is about to pause: a driver that moves bytes in steps moves what is due by now, so
  // the position held is where the pause came.
  virtual void Pausing() {}
  virtual void Dropped() {}       // a reset emptied the queue
  // Bytes taken from the queue that have not been heard yet (output latency).
  virtual uint64_t Pending() const { return 0; }
  virtual bool PositionFails() const { return false; }
  // Stops using the queue for good; called before the port is destroyed.
  virtual void Close() {}
};

// One wave device of a kind (output or input).
class WaveDriver {
 public:
  virtual ~WaveDriver() = default;
  virtual std::string Name() const = 0;
  // Opens the device for a PCM format the layer has checked for consistency. The port moves
  // bytes through `queue`. A driver that refuses returns the MMRESULT (BADFORMAT, ALLOCATED...).
  virtual MMRESULT Open(const WAVEFORMATEX& format, std::shared_ptr<WaveQueue> queue,
                        std::unique_ptr<WavePort>& port) = 0;
};

struct WaveDriverLists {
  std::vector<std::shared_ptr<WaveDriver>> out, in;
};
// Installs a whole set of devices (device ids are the positions) and returns the previous set.
// Until a set is installed, the first query installs the platform's default set.
WaveDriverLists SwapWaveDrivers(WaveDriverLists lists);
// Appends a device and returns its id.
UINT AddWaveOutDriver(std::shared_ptr<WaveDriver> driver);
UINT AddWaveInDriver(std::shared_ptr<WaveDriver> driver);
// The platform's default set (the sound cards), installed at the first query.
WaveDriverLists DefaultWaveDrivers();

// True for a format the layer accepts: PCM, 1 to 8 channels, 8/16/24/32 bits, consistent block
// align and byte rate.
bool IsPlayablePcm(const WAVEFORMATEX& format);

}  // namespace win
