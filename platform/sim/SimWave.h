// Simulated wave devices for tests and the demo: output devices that play into memory and input
// devices that record from a scripted source, both paced by the layer's clock (a window timer of
// 20 ms that moves as many bytes as the elapsed time is worth), and the wave devices of a
// simulated telephone line, paced by the exchange's 20 ms audio blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimLineAudio.h"
#include "win/Wave.h"

namespace sim {

class SimExchange;

// What an input device records: fills `out` with the `count` bytes that follow byte `offset` of
// the source's stream, which moves on only while the device records (a tape that stops while
// the device is closed). The default is silence of the format (0x80 for 8 bits, else 0).
using SimWaveSource = std::function<void(uint8_t* out, size_t count, uint64_t offset, const win::WAVEFORMATEX& format)>;

// The bytes of `data` once, then silence.
SimWaveSource SourceBytes(std::vector<uint8_t> data);

// Knobs of a simulated device.
struct SimWaveFaults {
  win::MMRESULT openResult = win::MMSYSERR_NOERROR;  // the next opens fail with this
  bool positionFails = false;                        // position queries fail
  bool lateReturns = false;  // a returned header's message waits for the next tick or a reset
};

// Installs its own device set for its lifetime (the previous set comes back after).
class SimWaveSystem {
 public:
  SimWaveSystem();
  ~SimWaveSystem();
  SimWaveSystem(const SimWaveSystem&) = delete;
  SimWaveSystem& operator=(const SimWaveSystem&) = delete;

  win::UINT AddOut(const std::string& name);
  win::UINT AddIn(const std::string& name, SimWaveSource source = {});
  // Everything played on an output device since it was added.
  const std::vector<uint8_t>& Played(win::UINT outId) const;
  void ClearPlayed(win::UINT outId);
  void SetSource(win::UINT inId, SimWaveSource source);
  SimWaveFaults& OutFaults(win::UINT outId);
  SimWaveFaults& InFaults(win::UINT inId);
  // Devices of this set open now, output and input: a handle nobody closes stays counted.
  int OpenDevices() const;

  struct Device;

 private:
  std::map<win::UINT, std::shared_ptr<Device>> out_, in_;  // by device id
  win::WaveDriverLists previous_;
};

// The wave devices of one simulated telephone line: a "wave/out" whose bytes go onto the line of
// a connected call, and a "wave/in" that records what the far end sends. 8 kHz 16-bit mono only.
// When the call ends, open devices post their close message (a play in progress ends).
// Attach adds both to the current device set, names them in the line's configuration and makes
// them the line's audio end. Detach (or destroy) it while the exchange still exists.
class SimLineWave : public ILineEnd {
 public:
  SimLineWave();
  ~SimLineWave() override;
  void Attach(SimExchange& exchange, win::DWORD line, const std::string& name);
  void Detach();

  win::UINT OutId() const { return outId_; }
  win::UINT InId() const { return inId_; }

  void Speak(int16_t* out, size_t count) override;
  void Hear(const int16_t* in, size_t count) override;
  // The call's audio stops: an open device reports that it ended, as a modem's does.
  void CallEnded(win::DWORD call) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  SimExchange* exchange_ = nullptr;
  win::DWORD line_ = 0;
  win::UINT outId_ = 0, inId_ = 0;
};

}  // namespace sim
