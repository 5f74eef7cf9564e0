// White noise on a simulated fax line's received audio, at a signal-to-noise ratio against the
// fax modulations' transmit level (-14 dBm0) and from a fixed seed, so that a noisy run repeats
// exactly. Steady noise at 30 dB or less is above the receivers' carrier detection (about
// -44 dBm0): carrier loss is then never seen and calls stall, so such noise belongs in bursts
// (during a training or a page), as a test switches it on and off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct awgn_state_s;

namespace sim {

class SimFaxNoise {
 public:
  SimFaxNoise() = default;
  ~SimFaxNoise();
  SimFaxNoise(const SimFaxNoise&) = delete;
  SimFaxNoise& operator=(const SimFaxNoise&) = delete;

  // snrDb <= 0 turns the noise off. Setting it again restarts the noise from its seed.
  void Set(double snrDb, int seed);
  // The samples as heard: `in` with the noise added (`in` itself when there is none).
  const int16_t* Apply(const int16_t* in, size_t count);

 private:
  awgn_state_s* noise_ = nullptr;
  std::vector<int16_t> heard_;
};

}  // namespace sim
