// Voice component: double-buffered playback of a byte range of a WAVE file's data.
#include <algorithm>

#include "vcl/Dialogs.h"
#include "voice/UnitQvVoice.h"

namespace UnitQvVoice {

using namespace win;
using enum TDeviceOutStage;

int32_t QvVoice::Play(int32_t DeviceID, const std::string& FileName, int32_t StartByte, int32_t EndByte) {
  if (!InitCheck()) return -1;
  if (DeviceID < -1) return 11;
  if (EndByte < -1) return -10;
  if (DeviceID == -1) {
    int32_t code = cfGetDefaultSoundCard(1, DeviceID);
    if (code != 0) return code;
  }
  if (play_.stage == dsoPlaying || play_.stage == dsoPlayPaused)
    PlayStop();
  else if (play_.stopping)
    FinishPlay();  // called from a handler inside a stop: the old play ends first, wholly
  const uint32_t ended = play_.ended;
  int32_t code = cfReadPlayFile(FileName, StartByte, EndByte);
  if (code != 0) return code;

  MMRESULT r = waveOutOpen(&play_.device, static_cast<UINT>(DeviceID), &playFormat_, WindowHandle, 0, CALLBACK_WINDOW);
  if (r != MMSYSERR_NOERROR) {
    play_.device = HWAVEOUT{};
    PlayStop();
    return MMResultToQvResult(r);
  }
  play_.stage = dsoDeviceOpened;
  for (int i = 0; i < 2; ++i) {
    play_.headers[i] = WAVEHDR{};
    play_.headers[i].lpData = play_.buffers[i].data();
    play_.headers[i].dwBufferLength = play_.bufferSize;
    play_.prepared[i] = false;
  }
  for (int i = 0; i < 2; ++i) {
    r = waveOutPrepareHeader(play_.device, &play_.headers[i], sizeof(WAVEHDR));
    if (r != MMSYSERR_NOERROR) {
      PlayStop();  // unprepares what was prepared
      return MMResultToQvResult(r);
    }
    play_.prepared[i] = true;
  }
  play_.stage = dsoHdrPrepared;
  play_.current = 0;
  play_.atEnd = false;
  play_.stage = dsoPlaying;
  code = OutNextBuffer();
  if (code != 0) {
    StopPlayOf(ended);
    return code;
  }
  if (timerPlay_->Milliseconds() != 0 && OnTimerPlay) {
    if (timerPlay_->Enabled()) FireTimerPlay(play_.start);
    timerPlay_->cfSetTimerCanStart(true);
  }
  if (play_.ended == ended) FireState(TSoundState::ssPlayBegin, 0, 0);
  // The handlers above may have stopped or paused the play, or started another in its place;
  // then buffer 1 waits, or belongs to the new play.
  if (play_.ended != ended || (play_.stage != dsoPlaying && play_.stage != dsoPlayPaused)) return 0;
  if (play_.atEnd) {
    play_.current = 0;
    return 0;
  }
  play_.current = 1;
  code = OutNextBuffer();
  if (code != 0) {
    StopPlayOf(ended);
    return code;
  }
  play_.current = 0;
  return 0;
}

void QvVoice::StopPlayOf(uint32_t Ended) {
  if (play_.ended == Ended) PlayStop();
}

int32_t QvVoice::cfReadPlayFile(const std::string& FileName, int32_t StartByte, int32_t EndByte) {
  play_.stage = dsoIdle;
  if (FileName.empty()) return -10;
  MMIOINFO info;
  play_.file = mmioOpen(FileName, &info, MMIO_READ | MMIO_EXCLUSIVE);
  if (!play_.file) {
    int32_t code = MMIOToQvResult(info.wErrorRet, FileName);
    return code == -1 ? -89 : code;
  }
  play_.stage = dsoFileOpened;
  auto fail = [this](int32_t code) {
    mmioClose(play_.file, 0);
    play_.file = HMMIO{};
    play_.stage = dsoIdle;
    return code;
  };
  TWaveFileInfo wave;
  int32_t code = ReadWaveHeader(play_.file, wave);
  if (code != 0) return fail(code);
  playFormat_.nChannels = wave.Format.nChannels;
  playFormat_.nSamplesPerSec = wave.Format.nSamplesPerSec;
  playFormat_.nAvgBytesPerSec = wave.Format.nAvgBytesPerSec;
  playFormat_.nBlockAlign = wave.Format.nBlockAlign;
  playFormat_.wBitsPerSample = wave.Format.wBitsPerSample;
  const uint32_t align = playFormat_.nBlockAlign;
  // Two seconds in 32 bits: a 16-bit size would cut fast formats to slivers or 0. Counted from
  // the rate and the frame, which the reader bounds, not from the file's own bytes-per-second.
  play_.bufferSize = 2 * playFormat_.nSamplesPerSec * align;

  // The range in whole frames: a start inside a frame would swap channels or play noise.
  uint32_t end = EndByte == -1 || static_cast<uint32_t>(EndByte) >= wave.DataSize ? wave.DataSize
                                                                                     : static_cast<uint32_t>(EndByte);
  end -= end % align;
  int64_t start = StartByte;
  if (start > 0 && start % align != 0) start += align - start % align;
  if (start >= end || start < 0) start = 0;
  play_.start = play_.next = static_cast<uint32_t>(start);
  play_.end = end;
  play_.position = play_.start;
  if (start > 0 && mmioSeek(play_.file, static_cast<LONG>(start), SEEK_CUR) < 0) return fail(-93);
  for (auto& b : play_.buffers) b.assign(play_.bufferSize, 0);
  return 0;
}

int32_t QvVoice::OutNextBuffer() {
  const uint32_t ended = play_.ended;
  int32_t code = ReadWaveBuffer();
  if (code != 0) return code;
  MMRESULT r = waveOutWrite(play_.device, &play_.headers[play_.current], sizeof(WAVEHDR));
  if (r != MMSYSERR_NOERROR) {
    StopPlayOf(ended);
    return MMResultToQvResult(r);
  }
  return 0;
}

int32_t QvVoice::ReadWaveBuffer() {
  if (play_.next >= play_.end) {
    vcl::ShowMessage("Abnormal error number 145");
    return -93;
  }
  WAVEHDR& h = play_.headers[play_.current];
  LONG want = static_cast<LONG>(std::min<uint32_t>(play_.end - play_.next, play_.bufferSize));
  LONG got = mmioRead(play_.file, h.lpData, want);
  if (got < 0) {
    PlayStop();
    return -93;
  }
  // A data chunk that declares more than the file holds ends where the file does.
  if (got < want) play_.end = play_.next + static_cast<uint32_t>(got - got % playFormat_.nBlockAlign);
  h.dwBufferLength = static_cast<DWORD>(std::min<LONG>(got, static_cast<LONG>(play_.end - play_.next)));
  play_.next += h.dwBufferLength;
  h.dwFlags = WHDR_PREPARED;
  h.dwUser = 0;
  if (play_.next >= play_.end) {
    h.dwUser = 1;
    play_.atEnd = true;
  }
  return 0;
}

void QvVoice::MMWomDone(TMessage& Message) {
  // A buffer that finished just before a pause comes back after it: it is refilled all the
  // same (the device holds it until the restart), or the play would lose a buffer for good.
  if ((play_.stage != dsoPlaying && play_.stage != dsoPlayPaused) || Message.WParam != play_.device.id) return;
  auto* header = reinterpret_cast<WAVEHDR*>(static_cast<intptr_t>(Message.LParam));
  int index = header == &play_.headers[0] ? 0 : header == &play_.headers[1] ? 1 : -1;
  if (index < 0) return;
  play_.current = index;
  if (!play_.atEnd) {
    const uint32_t ended = play_.ended;
    int32_t code = OutNextBuffer();
    if (code != 0) {
      StopPlayOf(ended);
      FireState(TSoundState::ssError, 0, code);
      return;
    }
  } else if (play_.headers[play_.current].dwUser == 1) {
    // The buffer with the range's last byte has played. Only a buffer that came back while the
    // end was already read can be the last: a refill just above may read the end itself, and
    // then its buffer and the one still playing have yet to be heard.
    PlayStop();
    return;
  }
  play_.current = 1 - play_.current;
}

void QvVoice::MMWomClose(TMessage& Message) {
  if (play_.stage == dsoPlaying && Message.WParam == play_.device.id) PlayStop();
}

void QvVoice::QueryPlayPosition() {
  MMTIME t;
  t.wType = TIME_BYTES;
  if (play_.device && waveOutGetPosition(play_.device, &t, sizeof t) == MMSYSERR_NOERROR)
    play_.position = play_.start + t.u.cb;
}

void QvVoice::ReleasePlayDevice() {
  if (play_.device) waveOutReset(play_.device);  // buffers written before the play began
  for (int i = 0; i < 2; ++i) {
    if (play_.prepared[i]) waveOutUnprepareHeader(play_.device, &play_.headers[i], sizeof(WAVEHDR));
    play_.prepared[i] = false;
  }
  if (play_.device) waveOutClose(play_.device);
  play_.device = HWAVEOUT{};
}

void QvVoice::PlayStop() {
  // A stop inside a stop (from a handler run by the queue turns below) leaves the work to the
  // outer one, which releases each thing once. A play started from such a handler ends this one
  // first (FinishPlay); the outer stop then finds its play ended and leaves the new one alone.
  if (play_.stage == dsoIdle || play_.stopping) return;
  play_.stopping = true;
  const uint32_t ended = play_.ended;
  timerPlay_->cfSetTimerCanStart(false);
  if (play_.stage >= dsoPlaying) {
    QueryPlayPosition();
    play_.stage = dsoPlayed;
    if (play_.device) waveOutReset(play_.device);
    TurnQueue();
    if (play_.ended != ended) return;
  }
  ReleasePlay();
  TurnQueue();
  if (play_.ended != ended) return;
  FinishPlay();
}

void QvVoice::ReleasePlay() {
  ReleasePlayDevice();
  if (play_.file) mmioClose(play_.file, 0);
  play_.file = HMMIO{};
  play_.stage = dsoIdle;
}

void QvVoice::FinishPlay() {
  ReleasePlay();  // nothing left to release after a stop's own turns
  play_.stopping = false;
  ++play_.ended;
  if (PlayTimerReports()) FireTimerPlay(play_.position);
  FireState(TSoundState::ssPlayDone, play_.position, 0);
}

int32_t QvVoice::PlayPause() {
  if (play_.stage != dsoPlaying) return 0;
  timerPlay_->cfSetTimerCanStart(false);
  MMRESULT r = waveOutPause(play_.device);
  if (r != MMSYSERR_NOERROR) {
    PlayStop();
    return MMResultToQvResult(r);
  }
  play_.stage = dsoPlayPaused;
  const uint32_t ended = play_.ended;
  QueryPlayPosition();
  if (PlayTimerReports()) FireTimerPlay(play_.position);
  if (play_.ended == ended) FireState(TSoundState::ssPlayPaused, play_.position, 0);
  return 0;
}

int32_t QvVoice::PlayContinue() {
  if (play_.stage != dsoPlayPaused) return 0;
  MMRESULT r = waveOutRestart(play_.device);
  if (r != MMSYSERR_NOERROR) {
    PlayStop();
    return MMResultToQvResult(r);
  }
  play_.stage = dsoPlaying;
  const uint32_t ended = play_.ended;
  uint32_t pausedAt = play_.position;
  if (timerPlay_->Milliseconds() != 0 && OnTimerPlay) timerPlay_->cfSetTimerCanStart(true);
  TurnQueue();
  if (play_.ended == ended && play_.stage == dsoPlaying) FireState(TSoundState::ssPlayResumed, pausedAt, 0);
  return 0;
}

}  // namespace UnitQvVoice
