// ALSA only: wave devices on ALSA PCMs behind win/Wave.h. One worker thread per open device
// moves bytes between the header queue and the PCM; it only posts to the GUI thread.
#pragma once

#include <memory>
#include <string>

#include "win/Wave.h"

namespace qvlinux {

// A wave device on an ALSA PCM named by an ALSA device string ("default", "plughw:0,0",
// "file:'/tmp/out.raw',raw"). Output or input.
std::shared_ptr<win::WaveDriver> AlsaWaveDriver(const std::string& name, const std::string& pcm, bool input);

// The sound cards: "default" first, then every card's PCM devices ("plughw:C,D"), named from the
// card and device information. Empty when ALSA is not built in.
win::WaveDriverLists AlsaSoundCards();

}  // namespace qvlinux
