// Line noise for the simulated fax line: spandsp's white noise generator only.
#include "sim/SimFaxNoise.h"

#include <algorithm>

#include <spandsp.h>

namespace sim {
namespace {
constexpr float kSignalDbm0 = -14.0f;  // the fax modulations' transmit level, the noise's reference
}

SimFaxNoise::~SimFaxNoise() { Set(0, 0); }

void SimFaxNoise::Set(double snrDb, int seed) {
  if (noise_) awgn_free(noise_);
  noise_ = snrDb > 0 ? awgn_init_dbm0(nullptr, seed, kSignalDbm0 - static_cast<float>(snrDb)) : nullptr;
}

const int16_t* SimFaxNoise::Apply(const int16_t* in, size_t count) {
  if (!noise_) return in;
  heard_.resize(count);
  for (size_t i = 0; i < count; ++i)
    heard_[i] = static_cast<int16_t>(std::clamp<int32_t>(int32_t{in[i]} + awgn(noise_), INT16_MIN, INT16_MAX));
  return heard_.data();
}

}  // namespace sim
