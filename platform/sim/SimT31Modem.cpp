// The simulated class 1 fax modem: spandsp's T.31 modem emulation and AT interpreter behind a
// pseudo-terminal end. spandsp and posix reads and writes only.
#include "sim/SimT31Modem.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include "linux/CommTermios.h"
#include "sim/SimFaxNoise.h"

namespace sim {
namespace {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kCr = 0x0D;
constexpr size_t kDteReadChunk = 256;    // bytes fed to the modem at once: well inside its headroom
constexpr size_t kDteBytesPerBlock = 8192;  // at most this much taken from the DTE per block
constexpr int kSplitGiveUpBlocks = 5;    // a split byte the DTE never read (flushed) stops waiting
constexpr int kAnswerWaitBlocks = 60 * 50;  // an early ATA waits a minute for a call

// The +FTM/+FRM codes and the modulation each belongs to.
struct FastRate {
  int code;
  unsigned modulation;
};
constexpr FastRate kFastRates[] = {
    {24, kFaxV27ter}, {48, kFaxV27ter}, {72, kFaxV29},  {73, kFaxV17},  {74, kFaxV17},  {96, kFaxV29},
    {97, kFaxV17},    {98, kFaxV17},    {121, kFaxV17}, {122, kFaxV17}, {145, kFaxV17}, {146, kFaxV17},
};

const FastRate* FindFastRate(int code) {
  for (const FastRate& r : kFastRates)
    if (r.code == code) return &r;
  return nullptr;
}

std::string CodesOf(unsigned modulations) {
  std::string list;
  for (const FastRate& r : kFastRates)
    if (r.modulation & modulations) list += (list.empty() ? "" : ",") + std::to_string(r.code);
  return list;
}

}  // namespace

struct SimT31Modem::Engine {
  t31_state_t* t31 = nullptr;
  SimFaxNoise noise;
  std::shared_ptr<qvlinux::PtyFlowAccount> flow;  // the DTE pty's accounting, when it is one

  ~Engine() {
    FreeModem();
    if (flow) qvlinux::ClosePtyFlowAccount(flow);
  }

  // t31_free leaves the receive queue that t31_init made.
  void FreeModem() {
    if (!t31) return;
    queue_state_t* rxQueue = t31->rx_queue;
    t31_free(t31);
    if (rxQueue) queue_free(rxQueue);
    t31 = nullptr;
  }

  // A stand-alone call dialled with ';' or answered in class 0 is a voice call: the modem stays
  // in the command state with the call up, and a later ATD or ATA in class 1 starts the fax.
  bool VoiceDial() const { return t31->at_state.command_dial && t31->at_state.fclass_mode == 0; }
  bool VoiceAnswer() const { return t31->at_state.fclass_mode == 0; }

  // The voice call is through (dialled: the number is out): OK, and the command state.
  void EnterVoiceCall() {
    at_put_response_code(&t31->at_state, AT_RESPONSE_CODE_OK);
    at_set_at_rx_mode(&t31->at_state, AT_MODE_OFFHOOK_COMMAND);
  }

  bool InCommandMode() const {
    int mode = t31->at_state.at_rx_mode;
    return mode == AT_MODE_ONHOOK_COMMAND || mode == AT_MODE_OFFHOOK_COMMAND;
  }

  static int AtTx(at_state_t*, void* user, const uint8_t* buf, size_t len) {
    static_cast<SimT31Modem*>(user)->ModemOutput(buf, len);
    return static_cast<int>(len);
  }
  static int Control(t31_state_t*, void* user, int op, const char* num) {
    return static_cast<SimT31Modem*>(user)->ModemControl(op, num);
  }
};

SimT31Modem::SimT31Modem(SimT31ModemOptions options) : engine_(std::make_unique<Engine>()) {
  NewModem();
  SetOptions(options);
}

SimT31Modem::~SimT31Modem() = default;

void SimT31Modem::SetOptions(const SimT31ModemOptions& options) {
  options_ = options;
  engine_->noise.Set(options_.noiseSnrDb, options_.noiseSeed);
}

// A fresh modem: factory settings, on hook, nothing buffered.
void SimT31Modem::NewModem() {
  engine_->FreeModem();
  engine_->t31 = t31_init(nullptr, &Engine::AtTx, this, &Engine::Control, this, nullptr, nullptr);
  t31_set_transmit_on_idle(engine_->t31, 1);
  ctsHeld_ = false;
  dleSeen_ = false;
  ringing_ = false;
  answerWaitBlocks_ = -1;
  pendingEvent_ = 0;
  voiceCall_ = voiceOkPending_ = false;
  commandLine_.clear();
  toDte_.clear();
}

// --- Exchange line ------------------------------------------------------------------------------

void SimT31Modem::CallConnected(win::DWORD call, int dataFd) {
  NewModem();
  exchangeLine_ = true;
  callUp_ = true;
  AttachDte(dataFd);
  at_set_at_rx_mode(&engine_->t31->at_state, AT_MODE_OFFHOOK_COMMAND);
}

void SimT31Modem::CallEnded(win::DWORD call) {
  FarHungUp();
  DetachDte();
  exchangeLine_ = false;
}

// --- Stand-alone call control -------------------------------------------------------------------

void SimT31Modem::AttachDte(int fd) {
  DetachDte();
  dteFd_ = fd;
  taken_ = given_ = 0;
  splitWaitBlocks_ = 0;
  if (fd >= 0) engine_->flow = qvlinux::OpenPtyFlowAccount(fd);
}

void SimT31Modem::DetachDte() {
  if (engine_->flow) qvlinux::ClosePtyFlowAccount(engine_->flow);
  engine_->flow = nullptr;
  dteFd_ = -1;
}

void SimT31Modem::Ring() {
  if (callUp_) return;
  if (answerWaitBlocks_ >= 0) {
    AnswerCall();
    return;
  }
  ringing_ = true;
  t31_call_event(engine_->t31, AT_CALL_EVENT_ALERTING);
  PumpToDte();
}

void SimT31Modem::FarAnswered() {
  callUp_ = true;
  if (!voiceCall_) pendingEvent_ = AT_CALL_EVENT_CONNECTED;  // a voice call stays in the command state
}

void SimT31Modem::FarHungUp() {
  bool wasActive = callUp_ || ringing_;
  callUp_ = ringing_ = false;
  pendingEvent_ = 0;
  voiceCall_ = voiceOkPending_ = false;
  if (wasActive) t31_call_event(engine_->t31, AT_CALL_EVENT_HANGUP);
  PumpToDte();
}

// The modem asks its owner for the line. Calls back into the modem wait for the next block, so
// the AT interpreter finishes its command first.
int SimT31Modem::ModemControl(int op, const char* num) {
  switch (op) {
    case AT_MODEM_CONTROL_CALL:
      if (callUp_)
        pendingEvent_ = AT_CALL_EVENT_CONNECTED;
      else if (OnDial) {
        voiceCall_ = voiceOkPending_ = !exchangeLine_ && engine_->VoiceDial();
        OnDial(num ? num : "");
      }
      else
        pendingEvent_ = AT_CALL_EVENT_NO_DIALTONE;
      return 0;
    case AT_MODEM_CONTROL_ANSWER:
      if (callUp_)
        pendingEvent_ = AT_CALL_EVENT_ANSWERED;  // a repeated ATA answers again
      else if (ringing_)
        AnswerCall();
      else
        answerWaitBlocks_ = 0;
      return 0;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK:
      answerWaitBlocks_ = -1;
      voiceCall_ = voiceOkPending_ = false;
      // On an exchange line the application's telephone owns the call; the modem only stops.
      if (!exchangeLine_ && (callUp_ || ringing_)) {
        callUp_ = ringing_ = false;
        if (OnHangUp) OnHangUp();
      }
      return 0;
    case AT_MODEM_CONTROL_CTS:
      ctsHeld_ = reinterpret_cast<intptr_t>(num) == 0;
      return 0;
    default:
      return 0;  // the other lines and requests need nothing from the owner
  }
}

void SimT31Modem::AnswerCall() {
  ringing_ = false;
  answerWaitBlocks_ = -1;
  callUp_ = true;
  voiceCall_ = voiceOkPending_ = !exchangeLine_ && engine_->VoiceAnswer();
  if (!voiceCall_) pendingEvent_ = AT_CALL_EVENT_ANSWERED;
  if (OnAnswer) OnAnswer();
}

void SimT31Modem::RunPendingEvents() {
  if (std::exchange(voiceOkPending_, false)) engine_->EnterVoiceCall();
  if (pendingEvent_ == 0) return;
  int event = pendingEvent_;
  pendingEvent_ = 0;
  t31_call_event(engine_->t31, event);
}

// --- Audio --------------------------------------------------------------------------------------

void SimT31Modem::Speak(int16_t* out, size_t count) {
  RunPendingEvents();
  PumpFromDte();
  int made = t31_tx(engine_->t31, out, static_cast<int>(count));
  std::fill(out + std::max(made, 0), out + count, int16_t{0});
  PumpToDte();
}

void SimT31Modem::Hear(const int16_t* in, size_t count) {
  t31_rx(engine_->t31, const_cast<int16_t*>(engine_->noise.Apply(in, count)), static_cast<int>(count));
  ++splitWaitBlocks_;
  if (answerWaitBlocks_ >= 0 && ++answerWaitBlocks_ > kAnswerWaitBlocks) {
    answerWaitBlocks_ = -1;
    t31_call_event(engine_->t31, AT_CALL_EVENT_NO_ANSWER);
  }
  PumpToDte();
}

// --- DTE side -----------------------------------------------------------------------------------

// Takes DTE bytes while the modem's buffer has room; what is left waits in the pty, where the
// DTE's output queue shows it.
void SimT31Modem::PumpFromDte() {
  if (dteFd_ < 0 || !options_.answersDte) return;
  uint8_t buf[kDteReadChunk];
  size_t budget = kDteBytesPerBlock;
  while (budget > 0 && !ctsHeld_) {
    ssize_t n = ::read(dteFd_, buf, std::min(sizeof buf, budget));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing more now, or nobody at the DTE side
    taken_ += static_cast<uint64_t>(n);
    if (engine_->flow) engine_->flow->masterTaken += static_cast<uint64_t>(n);
    budget -= static_cast<size_t>(n);
    FeedModem(buf, static_cast<size_t>(n));
  }
}

// Hands DTE bytes to the modem in runs that end after a DLE ETX (the modem drops whatever
// follows the end of data within one call) or after a command line's CR. With a restricted
// modulation set a command line is held back until its CR, so that a rate the modem lacks is
// refused before the modem sees it.
void SimT31Modem::FeedModem(const uint8_t* data, size_t count) {
  const bool restricted = (options_.modulations & kFaxAllModulations) != kFaxAllModulations;
  size_t i = 0;
  while (i < count) {
    const bool command = engine_->InCommandMode();
    if (command && restricted) {
      uint8_t c = data[i++];
      commandLine_ += static_cast<char>(c);
      if (c == kCr) FeedCommandLine(std::exchange(commandLine_, std::string()));
      continue;
    }
    size_t j = i;
    while (j < count) {
      uint8_t c = data[j++];
      if (command && c == kCr) break;
      if (dleSeen_) {
        dleSeen_ = false;
        if (c == kEtx) break;
      } else if (c == kDle) {
        dleSeen_ = true;
      }
    }
    t31_at_rx(engine_->t31, reinterpret_cast<const char*>(data + i), static_cast<int>(j - i));
    i = j;
  }
}

// A whole command line of a modem with a restricted set: +FTM/+FRM of a missing modulation get
// ERROR, their queries list only the codes it has; everything else goes to the interpreter.
void SimT31Modem::FeedCommandLine(const std::string& line) {
  std::string upper;
  for (char c : line)
    if (c != ' ') upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  at_state_t* at = &engine_->t31->at_state;
  for (const char* cmd : {"+FTM=", "+FRM="}) {
    size_t at_pos = upper.find(cmd);
    if (at_pos == std::string::npos) continue;
    size_t arg = at_pos + 5;
    bool refused = false;
    if (arg < upper.size() && upper[arg] == '?') {
      if (at->p.echo) ModemOutput(reinterpret_cast<const uint8_t*>(line.data()), line.size());
      at_put_response(at, CodesOf(options_.modulations).c_str());
      at_put_response_code(at, AT_RESPONSE_CODE_OK);
      PumpToDte();
      return;
    }
    int code = 0;
    size_t k = arg;
    while (k < upper.size() && std::isdigit(static_cast<unsigned char>(upper[k])) && code < 1000)
      code = code * 10 + (upper[k++] - '0');
    const FastRate* rate = FindFastRate(code);
    refused = rate && !(rate->modulation & options_.modulations);
    if (refused) {
      if (at->p.echo) ModemOutput(reinterpret_cast<const uint8_t*>(line.data()), line.size());
      at_put_response_code(at, AT_RESPONSE_CODE_ERROR);
      PumpToDte();
      return;
    }
  }
  t31_at_rx(engine_->t31, line.data(), static_cast<int>(line.size()));
}

void SimT31Modem::ModemOutput(const uint8_t* data, size_t count) {
  toDte_.append(reinterpret_cast<const char*>(data), count);
}

// Writes what the modem said. A split modem writes one byte and waits until the DTE has read it,
// so every byte reaches the DTE in a read of its own.
void SimT31Modem::PumpToDte() {
  if (dteFd_ < 0 || !options_.answersDte) {
    toDte_.clear();
    return;
  }
  while (!toDte_.empty()) {
    size_t want = toDte_.size();
    if (options_.splitAnswers) {
      bool dteCaughtUp = !engine_->flow || engine_->flow->slaveRead >= given_;
      if (!dteCaughtUp && splitWaitBlocks_ < kSplitGiveUpBlocks) return;
      want = 1;
    }
    ssize_t n = ::write(dteFd_, toDte_.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the pty is full: the rest goes at the next block
    toDte_.erase(0, static_cast<size_t>(n));
    given_ += static_cast<uint64_t>(n);
    if (options_.splitAnswers) {
      splitWaitBlocks_ = 0;
      return;
    }
  }
}

}  // namespace sim
