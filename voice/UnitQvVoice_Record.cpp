// Voice component: recording into a new PCM WAVE file, pause and continue, silence detection.
#include <cstdlib>

#include "voice/UnitQvVoice.h"

namespace UnitQvVoice {

using namespace win;
using enum TDeviceInStage;

namespace {
constexpr FOURCC kWave = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC kFmt = mmioFOURCC('f', 'm', 't', ' ');
constexpr FOURCC kData = mmioFOURCC('d', 'a', 't', 'a');
constexpr uint32_t kSilenceStep = 500;  // bytes between the samples the detector looks at
}  // namespace

int32_t QvVoice::Rec(int32_t DeviceID, const std::string& FileName) {
  rec_.deviceID = DeviceID;
  if (!InitCheck()) return -1;
  // A running or paused recording goes on; a paused one is never abandoned with its file open,
  // nor one that a handler inside RecPause sees pausing.
  if (rec_.stage == dsiRecording || rec_.stage == dsiRecordPaused || (rec_.pausing && rec_.stage == dsiRecorded))
    return 0;
  if (rec_.stopping) {
    // Called from a handler inside a stop: the old recording ends first, wholly, with the
    // buffers the stop took back written.
    const uint32_t ended = rec_.ended;
    if (rec_.stage == dsiRecorded) TurnQueue();
    if (rec_.ended == ended) FinishRec();
    if (rec_.stage != dsiIdle) return 0;  // a handler meanwhile started another
  }
  if (DeviceID < -1) return 11;
  if (DeviceID == -1) {
    int32_t code = cfGetDefaultSoundCard(2, DeviceID);
    if (code != 0) return code;
  }
  int32_t code = OpenRecFile(FileName);
  if (code != 0) return code;
  code = OpenRecDevice(static_cast<UINT>(DeviceID));
  if (code != 0) return code;
  rec_.current = 0;
  rec_.total = 0;
  rec_.silence = 0;
  rec_.base = 0;
  rec_.writeFailed = false;
  const uint32_t ended = rec_.ended;
  MMRESULT r = waveInStart(rec_.device);
  if (r != MMSYSERR_NOERROR) {
    RecStop();
    return MMResultToQvResult(r);
  }
  // Recording from here on: a buffer that comes back while the handlers below turn the queue is
  // queued again, and a stop from a handler takes the buffers back.
  rec_.stage = dsiRecording;
  FireState(TSoundState::ssRecBegin, 0, 0);
  if (rec_.ended == ended && rec_.stage == dsiRecording && timerRec_->Milliseconds() != 0 && OnTimerRec) {
    if (timerRec_->Enabled()) FireTimerRec(0);
    timerRec_->cfSetTimerCanStart(true);
  }
  return 0;
}

int32_t QvVoice::OpenRecFile(const std::string& FileName) {
  if (FileName.empty()) {
    RecStop();
    return -10;
  }
  MMIOINFO info;
  rec_.file = mmioOpen(FileName, &info, MMIO_CREATE | MMIO_WRITE | MMIO_EXCLUSIVE);
  if (!rec_.file) {
    RecStop();
    return MMIOToQvResult(info.wErrorRet, FileName);
  }
  rec_.stage = dsiFileOpened;
  rec_.riff = MMCKINFO{};
  rec_.riff.fccType = kWave;
  MMCKINFO fmt;
  fmt.ckid = kFmt;
  fmt.cksize = sizeof(WAVEFORMATEX);
  rec_.data = MMCKINFO{};
  rec_.data.ckid = kData;
  bool ok = mmioCreateChunk(rec_.file, &rec_.riff, MMIO_CREATERIFF) == MMSYSERR_NOERROR &&
            mmioCreateChunk(rec_.file, &fmt, 0) == MMSYSERR_NOERROR &&
            mmioWrite(rec_.file, reinterpret_cast<const char*>(&recFormat_), sizeof(WAVEFORMATEX)) ==
                static_cast<LONG>(sizeof(WAVEFORMATEX)) &&
            mmioAscend(rec_.file, &fmt, 0) == MMSYSERR_NOERROR &&
            mmioCreateChunk(rec_.file, &rec_.data, 0) == MMSYSERR_NOERROR;
  if (!ok) {
    RecStop();
    return -92;
  }
  return 0;
}

// Rec and RecContinue: open the device, make and queue both buffers. A failure ends through
// RecStop with the mapped code.
int32_t QvVoice::OpenRecDevice(UINT Device) {
  MMRESULT r = waveInOpen(&rec_.device, Device, &recFormat_, WindowHandle, 0, CALLBACK_WINDOW);
  if (r != MMSYSERR_NOERROR) {
    rec_.device = HWAVEIN{};
    RecStop();
    return MMResultToQvResult(r);
  }
  rec_.stage = dsiDeviceOpened;
  for (int i = 0; i < 2; ++i) {
    rec_.buffers[i].assign(rec_.bufferSize, 0);
    rec_.headers[i] = WAVEHDR{};
    rec_.headers[i].lpData = rec_.buffers[i].data();
    rec_.headers[i].dwBufferLength = rec_.bufferSize;
    rec_.prepared[i] = false;
  }
  for (int i = 0; i < 2; ++i) {
    r = waveInPrepareHeader(rec_.device, &rec_.headers[i], sizeof(WAVEHDR));
    if (r != MMSYSERR_NOERROR) {
      RecStop();
      return MMResultToQvResult(r);
    }
    rec_.prepared[i] = true;
  }
  rec_.stage = dsiHdrPrepared;
  for (int i = 0; i < 2; ++i) {
    r = waveInAddBuffer(rec_.device, &rec_.headers[i], sizeof(WAVEHDR));
    if (r != MMSYSERR_NOERROR) {
      RecStop();
      return MMResultToQvResult(r);
    }
  }
  return 0;
}

bool QvVoice::SilenceDetectionActive() const {
  return silence_->Seconds() > 0 && silence_->Enabled() && OnSilenceDetected;
}

// Looks at one sample every 500 bytes, scaled to 16 bits: 8-bit samples are unsigned around 128,
// wider ones count by their top 16 bits. Silent unless a sample above the level lies more than
// 500 bytes before the end of the buffer.
bool QvVoice::BufferIsSilent(const WAVEHDR& Header) const {
  const uint32_t bytesPerSample = recFormat_.wBitsPerSample / 8 ? recFormat_.wBitsPerSample / 8 : 1;
  const uint32_t step = kSilenceStep - kSilenceStep % bytesPerSample;
  const auto* p = reinterpret_cast<const uint8_t*>(Header.lpData);
  const int64_t level = silence_->Level();
  for (uint32_t q = 0; q + bytesPerSample <= Header.dwBytesRecorded; q += step) {
    int32_t value;
    if (bytesPerSample == 1)
      value = (static_cast<int32_t>(p[q]) - 128) * 256;
    else
      value = static_cast<int16_t>(p[q + bytesPerSample - 2] | p[q + bytesPerSample - 1] << 8);
    if (std::abs(value) > level) return !(q + kSilenceStep < rec_.bufferSize);
  }
  return true;
}

void QvVoice::MMWimData(TMessage& Message) {
  auto* header = reinterpret_cast<WAVEHDR*>(static_cast<intptr_t>(Message.LParam));
  // Only our device's own headers: a late message of a closed device finds nothing here.
  if (!rec_.device || Message.WParam != rec_.device.id || !rec_.file) return;
  int index = header == &rec_.headers[0] ? 0 : header == &rec_.headers[1] ? 1 : -1;
  if (index < 0) return;
  // After a failed write the file ends where its good data ends: a buffer that comes back
  // during the stop would follow a gap, and would report the same failure again.
  if (rec_.writeFailed) return;
  // Written from the buffer that came back, which need not be the one expected next when a
  // reset returns a full buffer and a partly filled one.
  const LONG n = static_cast<LONG>(header->dwBytesRecorded);
  LONG written = n > 0 ? mmioWrite(rec_.file, header->lpData, n) : 0;
  if (written != n) {
    // Keep the data chunk whole frames, so the file stays a valid WAVE file with what it holds.
    LONG kept = written > 0 ? written - written % recFormat_.nBlockAlign : 0;
    if (written > 0) mmioSeek(rec_.file, kept - written, SEEK_CUR);
    rec_.total += static_cast<uint32_t>(kept);
    rec_.writeFailed = true;
    RecStop();
    FireState(TSoundState::ssError, 0, -93);
    return;
  }
  rec_.total += static_cast<uint32_t>(n);
  if (rec_.stage != dsiRecording) return;
  bool detect = SilenceDetectionActive();
  if (detect) rec_.silence = BufferIsSilent(*header) ? rec_.silence + 1 : 0;
  MMRESULT r = waveInAddBuffer(rec_.device, header, sizeof(WAVEHDR));
  if (r != MMSYSERR_NOERROR) {
    RecStop();
    FireState(TSoundState::ssError, 0, MMResultToQvResult(r));
    return;
  }
  rec_.current = 1 - index;
  if (detect && rec_.silence >= silence_->Seconds()) {
    rec_.silence = 0;
    if (!destroying_) {
      vcl::TNotifyEvent handler = OnSilenceDetected;
      handler(this);
    }
  }
}

void QvVoice::ReleaseRecDevice() {
  // Buffers still queued (a stop before recording began) come back first; their late messages
  // find the device closed and are dropped.
  if (rec_.device) waveInReset(rec_.device);
  for (int i = 0; i < 2; ++i) {
    if (rec_.prepared[i]) waveInUnprepareHeader(rec_.device, &rec_.headers[i], sizeof(WAVEHDR));
    rec_.prepared[i] = false;
  }
  if (rec_.device) waveInClose(rec_.device);
  rec_.device = HWAVEIN{};
}

bool QvVoice::CloseRecFile() {
  if (!rec_.file) return true;
  bool sized = mmioAscend(rec_.file, &rec_.data, 0) == MMSYSERR_NOERROR;
  sized = mmioAscend(rec_.file, &rec_.riff, 0) == MMSYSERR_NOERROR && sized;
  mmioClose(rec_.file, 0);
  rec_.file = HMMIO{};
  return sized;
}

void QvVoice::RecStop() {
  // A stop inside a stop (a write failure or a handler during the queue turn) leaves the work
  // to the outer one. A recording started from such a handler ends this one first (FinishRec);
  // the outer stop then finds its recording ended and leaves the new one alone.
  if (rec_.stage == dsiIdle) return;
  if (rec_.stopping) {
    rec_.stopAgain = true;
    return;
  }
  rec_.stopping = true;
  const uint32_t ended = rec_.ended;
  // A file whose chunks could not even be made has had its failure returned by Rec already.
  const bool reportSizes = rec_.stage != dsiFileOpened;
  if (rec_.stage >= dsiRecording) {
    rec_.stage = dsiRecorded;
    timerRec_->cfSetTimerCanStart(false);
    if (rec_.device) waveInReset(rec_.device);
    TurnQueue();  // the returned buffers are written
    if (rec_.ended != ended) return;
  }
  ReleaseRecDevice();
  rec_.sizesFailed = !CloseRecFile() && reportSizes;
  rec_.stage = dsiIdle;
  TurnQueue();
  if (rec_.ended != ended) return;
  FinishRec();
}

void QvVoice::FinishRec() {
  ReleaseRecDevice();
  if (!CloseRecFile()) rec_.sizesFailed = true;
  rec_.stage = dsiIdle;
  rec_.stopping = false;
  rec_.stopAgain = false;
  ++rec_.ended;
  const bool sizesFailed = rec_.sizesFailed;
  rec_.sizesFailed = false;
  if (RecTimerReports()) FireTimerRec(rec_.total);
  FireState(TSoundState::ssRecDone, rec_.total, 0);
  // The file holds the recording, but its chunk sizes do not say so: no usable WAVE file.
  if (sizesFailed) FireState(TSoundState::ssError, 0, -92);
}

int32_t QvVoice::RecPause() {
  if (rec_.stage != dsiRecording) return 0;
  timerRec_->cfSetTimerCanStart(false);
  rec_.stage = dsiRecorded;
  // A failure while the buffers are written waits for the end of the pause, and a Rec from a
  // handler meanwhile finds the recording paused.
  rec_.stopping = rec_.pausing = true;
  MMRESULT r = waveInReset(rec_.device);
  TurnQueue();
  rec_.stopping = false;
  if (rec_.stopAgain || rec_.stage != dsiRecorded) {  // a buffer could not be written
    rec_.pausing = false;
    RecStop();
    return 0;
  }
  for (int i = 0; i < 2 && r == MMSYSERR_NOERROR; ++i) {
    r = waveInUnprepareHeader(rec_.device, &rec_.headers[i], sizeof(WAVEHDR));
    if (r == MMSYSERR_NOERROR) rec_.prepared[i] = false;
  }
  if (r == MMSYSERR_NOERROR) r = waveInClose(rec_.device);
  if (r != MMSYSERR_NOERROR) {
    rec_.pausing = false;
    RecStop();
    return MMResultToQvResult(r);
  }
  rec_.device = HWAVEIN{};
  if (RecTimerReports()) FireTimerRec(rec_.total);
  FireState(TSoundState::ssRecPaused, rec_.total, 0);
  rec_.pausing = false;
  if (rec_.stage == dsiRecorded) rec_.stage = dsiRecordPaused;
  return 0;
}

int32_t QvVoice::RecContinue() {
  if (rec_.stage != dsiRecordPaused) return 0;
  // The device kept from Rec, unresolved: -1 is the wave mapper, which picks the default device
  // from the same Sound Mapper settings as Rec did.
  UINT device = rec_.deviceID == -1 ? WAVE_MAPPER : static_cast<UINT>(rec_.deviceID);
  int32_t code = OpenRecDevice(device);
  if (code != 0) return code;
  rec_.current = 0;
  rec_.base = rec_.total;
  MMRESULT r = waveInStart(rec_.device);
  if (r != MMSYSERR_NOERROR) {
    RecStop();
    return MMResultToQvResult(r);
  }
  rec_.stage = dsiRecording;
  if (timerRec_->Milliseconds() != 0 && OnTimerRec) {
    if (timerRec_->Enabled()) FireTimerRec(rec_.total);
    timerRec_->cfSetTimerCanStart(true);
  }
  if (rec_.stage == dsiRecording) FireState(TSoundState::ssRecResumed, rec_.total, 0);
  return 0;
}

}  // namespace UnitQvVoice
