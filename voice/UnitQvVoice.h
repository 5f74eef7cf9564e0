// Voice component: plays byte ranges of WAVE files on wave output devices and records PCM WAVE
// files from wave input devices, double-buffered, with position timers and silence detection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame/UnitQvCommon.h"
#include "vcl/Classes.h"
#include "win/Mmio.h"
#include "win/Types.h"
#include "win/Wave.h"

namespace UnitQvVoice {

enum class TPlayingState : uint8_t { psIdle, psPlaying, psPaused };
enum class TRecordingState : uint8_t { rsIdle, rsRecording, rsPaused };
// Play progress: every stage from dsoFileOpened on names what is open and must be released.
enum class TDeviceOutStage : uint8_t {
  dsoIdle,
  dsoFileOpened,
  dsoDeviceOpened,
  dsoHdrPrepared,
  dsoPlaying,
  dsoPlayPaused,
  dsoPlayed,
};
// Record progress. The paused stage lies below the device stages, so the release steps for an
// open device pass it over.
enum class TDeviceInStage : uint8_t {
  dsiIdle,
  dsiFileOpened,
  dsiRecordPaused,
  dsiDeviceOpened,
  dsiHdrPrepared,
  dsiRecording,
  dsiRecorded,
};
enum class TSoundState : uint8_t {
  ssPlayBegin,
  ssPlayPaused,
  ssPlayResumed,
  ssPlayDone,
  ssRecBegin,
  ssRecPaused,
  ssRecResumed,
  ssRecDone,
  ssError,
};

using TSoundStateEvent =
    std::function<void(vcl::TObject* Sender, TSoundState State, uint32_t BytePosition, int32_t ErrorNumber)>;
using TSoundTimerEvent = std::function<void(vcl::TObject* Sender, uint32_t BytePosition)>;

// --- Timer settings ---------------------------------------------------------------------------

// A window timer's settings: it runs while the host's Enabled and the component's running flag
// are both set and Milliseconds is not 0.
class TTimerPai : public vcl::TPersistent {
  QV_CLASS(TTimerPai, TPersistent)
 public:
  // Window null: a settings-only object that never sets a timer.
  TTimerPai(win::HWND Window, uint32_t ID);
  ~TTimerPai() override;

  // Kills the window timer, then sets it again when Enabled and Milliseconds is not 0, with a
  // period of Milliseconds - 10 (never below 10 ms: a period of 1 to 19 ms ticks every 10 ms).
  void Start();
  void Kill();

  bool Enabled() const { return enabled_; }
  void cfSetEnabled(bool Value);
  bool TimerCanStart() const { return canStart_; }
  void cfSetTimerCanStart(bool Value);
  uint32_t Milliseconds() const { return milliseconds_; }
  // Stores the value; a running timer keeps its period until it is started again.
  void SetMilliseconds(uint32_t Value) { milliseconds_ = Value; }
  // Milliseconds / 1000, to the nearest whole number.
  uint32_t cfGetSecondsInterval() const;
  // 0 to 60; a larger value shows "Interval must be between 0 and 60 seconds" and is not kept.
  void cfSetSecondsInterval(uint32_t Value);

  // The period given to the window timer for a Milliseconds value (0: none).
  static uint32_t TimerPeriod(uint32_t Milliseconds);

  // Copies Enabled and Milliseconds (and Level between silence settings); the window, the id
  // and the running flag stay this object's.
  void Assign(const vcl::TPersistent* Source) override;

 protected:
  win::HWND window_;      // receives WM_TIMER; null for settings only
  uint32_t id_;           // the window timer's id
  bool enabled_ = false;  // the host's switch
  bool canStart_ = false; // the component's switch
  uint32_t milliseconds_ = 0;
};

class TTimerSeconds : public TTimerPai {
  QV_CLASS(TTimerSeconds, TTimerPai)
 public:
  using TTimerPai::TTimerPai;
  uint32_t Seconds() const { return cfGetSecondsInterval(); }
  void SetSeconds(uint32_t Value) { cfSetSecondsInterval(Value); }
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }
};

class TTimerMilliseconds : public TTimerPai {
  QV_CLASS(TTimerMilliseconds, TTimerPai)
 public:
  using TTimerPai::TTimerPai;
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }
};

class TTimerSilence : public TTimerPai {
  QV_CLASS(TTimerSilence, TTimerPai)
 public:
  using TTimerPai::TTimerPai;
  uint32_t Seconds() const { return cfGetSecondsInterval(); }
  void SetSeconds(uint32_t Value) { cfSetSecondsInterval(Value); }
  // Peak below which a second counts as silent, on the 16-bit scale; 0 to 32000, a larger value
  // shows "Level must be between 0 and 32000" and is not kept.
  uint32_t Level() const { return level_; }
  void cfSetLevel(uint32_t Value);
  void Assign(const vcl::TPersistent* Source) override;
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  uint32_t level_ = 0;
};

// --- WAVE files -------------------------------------------------------------------------------

// What a WAVE file's chunks say.
struct TWaveFileInfo {
  win::WAVEFORMATEX Format;  // the first 18 bytes of "fmt " (cbSize 0 when the chunk has 16)
  uint32_t DataSize = 0;     // the "data" chunk's declared size
  uint32_t DataOffset = 0;   // its file offset
};

// Walks an open file from its start: RIFF "WAVE", "fmt " (16 bytes at least), "data" (not
// empty), a PCM format of 1 to 8 channels with 8, 16, 24 or 32 bits and a consistent block
// align. Leaves the file at the start of the data. 0, 37 not a usable PCM WAVE file, -93 a
// short read, -88 an empty data chunk.
int32_t ReadWaveHeader(win::HMMIO File, TWaveFileInfo& Info);

// Library code of a wave device result.
int32_t MMResultToQvResult(win::MMRESULT Code);
// Library code of a multimedia file open result.
int32_t MMIOToQvResult(win::UINT Code, const std::string& FileName);

// The play time of BytePosition bytes as "mm:ss", "mm:ss:t" (Precision 1) or "mm:ss:hh".
std::string FmtByteToTime(uint32_t SamplesPerSec, uint32_t Channels, uint32_t BitsPerSample, uint32_t BytePosition,
                          uint32_t Precision);

// --- The component ----------------------------------------------------------------------------

class QvVoice : public UnitQvCommon::TComponentVCL {
  QV_CLASS(QvVoice, TComponentVCL)
 public:
  explicit QvVoice(vcl::TComponent* AOwner);
  ~QvVoice() override;

  // Published properties, in the order of the property table.
  uint32_t PlayNumberOfDevs() const { return win::waveOutGetNumDevs(); }
  uint32_t RecNumberOfDevs() const { return win::waveInGetNumDevs(); }
  TPlayingState PlayingState() const;
  TRecordingState RecordingState() const;
  TTimerMilliseconds* TimerPlay() const { return timerPlay_; }  // 1000 ms, not enabled
  void SetTimerPlay(const TTimerMilliseconds* Value) { timerPlay_->Assign(Value); }
  TTimerMilliseconds* TimerRec() const { return timerRec_; }    // 1000 ms, not enabled
  void SetTimerRec(const TTimerMilliseconds* Value) { timerRec_->Assign(Value); }
  uint32_t FmtPlaySamplesPerSec() const { return playFormat_.nSamplesPerSec; }
  uint32_t FmtPlayChannels() const { return playFormat_.nChannels; }
  uint32_t FmtPlayBitsPerSample() const { return playFormat_.wBitsPerSample; }
  uint32_t FmtRecSamplesPerSec() const { return recFormat_.nSamplesPerSec; }  // default 8000
  void cfSetRecSamplesPerSec(uint32_t Value);
  uint32_t FmtRecChannels() const { return recFormat_.nChannels; }            // default 1
  void cfSetRecChannels(uint32_t Value);
  uint32_t FmtRecBitsPerSample() const { return recFormat_.wBitsPerSample; }  // default 16
  void cfSetRecBitsPerSample(uint32_t Value);
  TTimerSilence* SilenceDetection() const { return silence_; }  // 3 s, level 6500, not enabled
  void SetSilenceDetection(const TTimerSilence* Value) { silence_->Assign(Value); }

  // --- Playback ---
  // Plays bytes StartByte up to EndByte (-1: the end) of FileName's data on output device
  // DeviceID (-1: the default). The start is raised and the end lowered to whole frames. 0 when
  // playing has started; -1 not initialised, 11 bad id, 16 no device, -10 empty name or EndByte
  // below -1, 37 not a usable PCM WAVE file, -88 empty data, -89 to -100 open failures, -93 an
  // empty range or a failed seek or read, or a mapped device result. Once the file was open a
  // failure ends through PlayStop, so ssPlayDone fires before the code is returned.
  int32_t Play(int32_t DeviceID, const std::string& FileName, int32_t StartByte, int32_t EndByte);
  // Stops and releases everything; ssPlayDone when something was open.
  void PlayStop();
  int32_t PlayPause();     // only while playing; 0 or a mapped code
  int32_t PlayContinue();  // only while paused; 0 or a mapped code
  // The device's name (at most 31 characters); DeviceID -1 the default. On failure Name is
  // "ERROR: " and the code's message, and the code is returned (11, 16, mapped).
  int32_t PlayGetDevName(int32_t DeviceID, std::string& Name);

  // --- Recording ---
  // Records from input device DeviceID (-1: the default) into a new file with the record format.
  // 0 when recording has started, or was running or paused already (DeviceID is then kept for
  // RecContinue); -1, 11, 16, -10, -89 to -100, -92 creating a chunk, or a mapped device result.
  int32_t Rec(int32_t DeviceID, const std::string& FileName);
  // Stops, writes the chunk sizes, closes the file; ssRecDone with the total, then ssError -92
  // when the sizes could not be written (the file is then no usable WAVE file).
  void RecStop();
  int32_t RecPause();     // closes the device, keeps the file
  int32_t RecContinue();  // opens the device again and appends
  int32_t RecGetDevName(int32_t DeviceID, std::string& Name);

  // 0 and the data chunk's size and format, or 37, -88, -93, -10, -89 to -100; outputs 0 on failure.
  int32_t ValidateFile(const std::string& FileName, uint32_t& DataSize, uint32_t& SamplesPerSec,
                       uint32_t& BitsPerSample, uint32_t& Channels);
  std::string FmtByteToTime(uint32_t SamplesPerSec, uint32_t Channels, uint32_t BitsPerSample,
                            uint32_t BytePosition, uint32_t Precision) const {
    return UnitQvVoice::FmtByteToTime(SamplesPerSec, Channels, BitsPerSample, BytePosition, Precision);
  }

  // The default output (Kind 1) or input (Kind 2) device: the Sound Mapper's device by name,
  // else 0. 16 when there is no device of the kind.
  int32_t cfGetDefaultSoundCard(int32_t Kind, int32_t& DeviceID);

  // Buffer sizes in bytes: two seconds of the play format, one second of the record format.
  uint32_t PlayBufferSize() const { return play_.bufferSize; }
  uint32_t RecBufferSize() const { return rec_.bufferSize; }
  const win::WAVEFORMATEX& RecFormat() const { return recFormat_; }

  TSoundStateEvent OnSoundState;
  TSoundTimerEvent OnTimerPlay;
  TSoundTimerEvent OnTimerRec;
  vcl::TNotifyEvent OnSilenceDetected;

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  void cfWndProc(win::TMessage& Message) override;

 private:
  // Playback: what is open, the buffers and the range.
  struct TPlay {
    TDeviceOutStage stage = TDeviceOutStage::dsoIdle;
    win::HWAVEOUT device;                   // null when closed
    win::HMMIO file;                        // null when closed
    std::array<std::vector<char>, 2> buffers;
    std::array<win::WAVEHDR, 2> headers{};
    std::array<bool, 2> prepared{};         // header i is prepared
    int current = 0;                        // the buffer whose completion comes next
    uint32_t start = 0;                     // first byte of the range in the data chunk
    uint32_t next = 0;                      // next byte to read
    uint32_t end = 0;                       // byte after the range
    bool atEnd = false;                     // the range's last byte has been read
    uint32_t position = 0;                  // start + device position at the last query
    uint32_t bufferSize = 32000;            // bytes a buffer holds
    bool stopping = false;                  // PlayStop is running
    uint32_t ended = 0;                     // plays ended so far: a step that ran handlers
                                            // finds by it that its play is gone
  };
  // Recording: what is open, the buffers and the counts.
  struct TRec {
    TDeviceInStage stage = TDeviceInStage::dsiIdle;
    win::HWAVEIN device;
    win::HMMIO file;
    win::MMCKINFO riff{}, data{};           // the chunks being written
    std::array<std::vector<char>, 2> buffers;
    std::array<win::WAVEHDR, 2> headers{};
    std::array<bool, 2> prepared{};
    int current = 0;                        // the buffer that comes back next
    uint32_t total = 0;                     // bytes written to the data chunk since Rec
    uint32_t base = 0;                      // total at the last start or continue
    uint32_t silence = 0;                   // silent seconds in a row
    int32_t deviceID = -1;                  // as given to Rec, for RecContinue
    uint32_t bufferSize = 16000;            // bytes a buffer holds
    bool stopping = false;                  // RecStop or RecPause is running
    bool pausing = false;                   // RecPause is running
    bool stopAgain = false;                 // a stop was asked for meanwhile
    bool writeFailed = false;               // the file took no more: it keeps what it holds
    bool sizesFailed = false;               // the stop could not write the chunk sizes
    uint32_t ended = 0;                     // recordings ended so far, as for playback
  };

  // Playback steps.
  int32_t cfReadPlayFile(const std::string& FileName, int32_t StartByte, int32_t EndByte);
  int32_t OutNextBuffer();
  int32_t ReadWaveBuffer();
  void MMWomDone(win::TMessage& Message);
  void MMWomClose(win::TMessage& Message);
  void QueryPlayPosition();
  void ReleasePlayDevice();
  // Closes the device and the file; the play is idle.
  void ReleasePlay();
  // The last steps of a stop: releases what is still open, reports the end.
  void FinishPlay();
  // PlayStop, unless the play that `Ended` counted from has ended already (a handler may have
  // stopped it and started the next).
  void StopPlayOf(uint32_t Ended);
  // Recording steps.
  int32_t OpenRecFile(const std::string& FileName);
  int32_t OpenRecDevice(win::UINT Device);
  void MMWimData(win::TMessage& Message);
  void MMWimClose(win::TMessage& Message) {}
  bool BufferIsSilent(const win::WAVEHDR& Header) const;
  bool SilenceDetectionActive() const;
  void ReleaseRecDevice();
  // Writes both chunk sizes and closes the file; false when the sizes could not be written.
  bool CloseRecFile();
  void FinishRec();
  void RecalcRecFormat();
  // Timers and events.
  void OnPositionTimer(uint64_t Id);
  bool PlayTimerReports() const;
  bool RecTimerReports() const;
  void FireState(TSoundState State, uint32_t Position, int32_t Error);
  void FireTimerPlay(uint32_t Position);
  void FireTimerRec(uint32_t Position);
  bool InitCheck() const;
  int32_t DevName(bool Input, int32_t DeviceID, std::string& Name);
  void TurnQueue();

  TTimerMilliseconds* timerPlay_ = nullptr;
  TTimerMilliseconds* timerRec_ = nullptr;
  TTimerSilence* silence_ = nullptr;
  win::WAVEFORMATEX playFormat_{};  // tag 1; the rest from the file last opened for playing
  win::WAVEFORMATEX recFormat_{};   // 8000 Hz, 1 channel, 16 bits
  TPlay play_;
  TRec rec_;
  int32_t sentinel_ = 0;            // 22 once the constructor has finished
  bool destroying_ = false;
};

void Register();

}  // namespace UnitQvVoice
