// ALSA only: wave devices on ALSA PCMs behind win/Wave.h. One worker thread per open device
// moves bytes between the header queue and the PCM; it only posts to the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "win/Wave.h"

struct _snd_pcm;

namespace qvlinux {

// How a device opens its PCM, as snd_pcm_open (stream and mode are ALSA's values). A test puts
// a card that another program holds in its place.
using PcmOpener = std::function<int(_snd_pcm** pcm, const char* name, int stream, int mode)>;

// A wave device on an ALSA PCM named by an ALSA device string ("default", "plughw:0,0",
// "file:'/tmp/out.raw',raw"). Output or input. The PCM is opened without waiting, so a card in
// use gives MMSYSERR_ALLOCATED at once instead of holding the caller until it is free.
std::shared_ptr<win::WaveDriver> AlsaWaveDriver(const std::string& name, const std::string& pcm, bool input,
                                                PcmOpener open = {});

// The sound cards: "default" first, then every card's PCM devices ("plughw:C,D"), named from the
// card and device information. Empty when ALSA is not built in.
win::WaveDriverLists AlsaSoundCards();

}  // namespace qvlinux
