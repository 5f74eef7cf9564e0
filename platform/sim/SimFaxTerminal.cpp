// The simulated fax machine: spandsp's T.30 terminal (fax_state_t) and its audio only.
#include "sim/SimFaxTerminal.h"

#include <algorithm>
#include <cstring>

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include "sim/SimFaxNoise.h"

namespace sim {
namespace {

constexpr size_t kLogLines = 200;      // trace lines kept for failure messages
constexpr uint8_t kFcfDis = 0x80;      // frame control fields, with the X bit cleared
constexpr uint8_t kFcfDcs = 0x82;
constexpr uint8_t kFcfRtn = 0x4C;

// spandsp's trace handler has no context; the terminal that is running sets itself here.
thread_local std::vector<std::string>* tLogSink = nullptr;

void KeepLogLine(int level, const char* text) {
  if (!tLogSink || !text) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Past 200 lines the oldest goes first, so the log keeps the end of the call.
  if (tLogSink->size() >= kLogLines) tLogSink->erase(tLogSink->begin());
  tLogSink->push_back(std::move(line));
}

// Points the thread's trace sink at one terminal's log for the length of a spandsp call. Restoring
// the previous sink keeps terminals that share a thread from writing into each other's logs.
class LogScope {
 public:
  explicit LogScope(std::vector<std::string>* sink) : previous_(tLogSink) { tLogSink = sink; }
  ~LogScope() { tLogSink = previous_; }

 private:
  std::vector<std::string>* previous_;
};

// The DCS rate field (T.30 bits 11 to 14): its bit rate and the long training of its modulation.
struct DcsRate {
  int field;
  int bitRate;
  int trainingMs;
};
// A bit rate can stand under several fields because modulations differ in training time: 9600
// trains for 260 ms under field 1 and 1400 ms under field 9.
constexpr DcsRate kDcsRates[] = {
    {0, 2400, 950},  {2, 4800, 710},   {1, 9600, 260},   {3, 7200, 260},   {8, 14400, 1400},
    {9, 9600, 1400}, {10, 12000, 1400}, {11, 7200, 1400}, {4, 14400, 1400}, {6, 12000, 1400},
};

// Bytes 0 to 2 are address, control and FCF, so byte 4 is the second FIF byte. With 0x04 there,
// the shift gives field 1, which is 9600 bit/s. A short frame or an unlisted field gives nullptr,
// and then no limit applies.
const DcsRate* RateOfDcs(const std::vector<uint8_t>& dcs) {
  if (dcs.size() < 5) return nullptr;
  int field = (dcs[4] >> 2) & 0xF;
  for (const DcsRate& r : kDcsRates)
    if (r.field == field) return &r;
  return nullptr;
}

// Garbles a modulated signal while keeping its power: the polarity flips every 10 ms.
void Garble(int16_t* samples, size_t count, int64_t firstSample) {
  // 80 samples are 10 ms at 8 kHz. Counting from the line position rather than the block start
  // keeps the flips evenly spaced across blocks of any size. Adding 1 before negating maps -32768
  // to 32767, where plain negation would not fit in 16 bits.
  for (size_t i = 0; i < count; ++i)
    if (((firstSample + static_cast<int64_t>(i)) / 80) % 2) samples[i] = static_cast<int16_t>(-(samples[i] + 1));
}

int T30Modems(unsigned modulations) {
  int set = 0;
  if (modulations & kFaxV27ter) set |= T30_SUPPORT_V27TER;
  if (modulations & kFaxV29) set |= T30_SUPPORT_V29;
  if (modulations & kFaxV17) set |= T30_SUPPORT_V17;
  return set;
}

}  // namespace

struct SimFaxTerminal::Session {
  SimFaxTerminal* owner;
  fax_state_t* fax = nullptr;
  SimFaxNoise noise;
  int64_t samples = 0;  // line samples since connect
  int64_t fastTxSamples = 0;  // samples sent since the fast transmitter started, 0 when it is off
  std::vector<int16_t> heard;  // the received block when it is garbled

  explicit Session(SimFaxTerminal* o) : owner(o) {}
  ~Session() {
    if (fax) fax_free(fax);
  }
  t30_state_t* T30() const { return fax_get_t30_state(fax); }

  // The rate of the last DCS when it is above the machine's limit, else nullptr.
  const DcsRate* RateAboveLimit() const {
    // A limit of 0 or less means unlimited, and a rate equal to the limit still passes.
    int limit = owner->options_.maxBitRate;
    const DcsRate* rate = limit > 0 ? RateOfDcs(owner->result_.dcs) : nullptr;
    return rate && rate->bitRate > limit ? rate : nullptr;
  }
  // The modems' current types are T.30 modem types (T30_MODEM_*).
  static bool Fast(int t30ModemType) { return t30ModemType >= T30_MODEM_V27TER && t30ModemType <= T30_MODEM_V17; }
  void LimitSent(int16_t* out, size_t count) {
    const bool fast = Fast(fax->modems.current_tx_type);
    // Any block without a fast transmitter resets the count, so each new training is measured from
    // its own start.
    fastTxSamples = fast ? fastTxSamples + static_cast<int64_t>(count) : 0;
    const DcsRate* rate = RateAboveLimit();
    // Training plus a 100 ms margin goes out intact, at 8 samples per ms. For a 260 ms training
    // that is 2880 samples, or 18 blocks, so garbling starts with the 19th.
    if (fast && rate && fastTxSamples > (rate->trainingMs + 100) * 8) Garble(out, count, samples);
  }
  const int16_t* LimitHeard(const int16_t* in, size_t count) {
    // The signal stays intact until the receiver has trained, as garbling earlier would stop it
    // from training at all. The caller's samples are const, so the garbled version is made in a
    // copy.
    if (!(fax->t30.rx_trained && Fast(fax->modems.current_rx_type) && RateAboveLimit())) return in;
    heard.assign(in, in + count);
    Garble(heard.data(), count, samples);
    return heard.data();
  }
  int64_t LineMs() const { return samples * 1000 / kLineSampleRate; }

  void TakeStatistics() {
    t30_stats_t stats;
    std::memset(&stats, 0, sizeof stats);
    t30_get_transfer_statistics(T30(), &stats);
    SimFaxResult& r = owner->result_;
    r.pagesSent = stats.pages_tx;
    r.pagesReceived = stats.pages_rx;
    r.bitRate = stats.bit_rate;
    r.yResolution = stats.y_resolution;
    r.badRows = stats.bad_rows;
  }

  // Returning T30_ERR_OK lets the session carry on after the page.
  static int PhaseD(t30_state_t*, void* user, int) {
    auto* s = static_cast<Session*>(user);
    s->owner->result_.pageEndMs.push_back(s->LineMs());
    s->TakeStatistics();
    return T30_ERR_OK;
  }

  // Runs either as spandsp's callback or straight from EndSession; setting `finished` is what
  // keeps EndSession from recording a second ending.
  static void PhaseE(t30_state_t* t30, void* user, int completion) {
    auto* s = static_cast<Session*>(user);
    s->TakeStatistics();
    SimFaxResult& r = s->owner->result_;
    r.finished = true;
    r.completion = completion;
    r.completionText = t30_completion_code_to_str(completion);
    const char* ident = t30_get_rx_ident(t30);
    r.remoteId = ident ? ident : "";
    r.lineMs = s->LineMs();
  }

  static void Frame(t30_state_t*, void* user, int incoming, const uint8_t* msg, int len) {
    auto* s = static_cast<Session*>(user);
    if (!msg || len <= 0) return;
    SimFaxFrame f{incoming != 0, s->LineMs(), std::vector<uint8_t>(msg, msg + len)};
    SimFaxResult& r = s->owner->result_;
    if (len >= 3) {
      // Masking the lowest bit makes a frame match whichever side sent it: 0x83 and 0x82 both
      // count as DCS.
      uint8_t fcf = msg[2] & 0xFE;
      // Only an incoming DIS is kept, so the terminal's own does not replace the far end's. DCS
      // and RTN count in both directions.
      if (fcf == kFcfDis && f.incoming) r.dis = f.bytes;
      if (fcf == kFcfDcs) r.dcs = f.bytes;
      if (fcf == kFcfRtn) ++r.rtnEvents;
    }
    r.frames.push_back(std::move(f));
  }
};

SimFaxTerminal::SimFaxTerminal(SimFaxTerminalOptions options) : options_(std::move(options)) {}

SimFaxTerminal::~SimFaxTerminal() = default;

void SimFaxTerminal::CallConnected(win::DWORD call, int dataFd) {
  // The old session must end before the result and log are cleared, because its ending still
  // writes to both.
  EndSession();
  result_ = SimFaxResult();
  log_.clear();
  LogScope scope(&log_);
  auto s = std::make_unique<Session>(this);
  s->fax = fax_init(nullptr, options_.calling ? 1 : 0);
  // Without a session the terminal stays on the line but speaks silence and ignores what it hears.
  if (!s->fax) return;
  fax_set_transmit_on_idle(s->fax, 1);
  t30_state_t* t30 = s->T30();
  logging_state_t* log = t30_get_logging_state(t30);
  span_log_set_message_handler(log, &KeepLogLine);
  span_log_set_level(log, SPAN_LOG_FLOW | SPAN_LOG_SHOW_TAG);
  span_log_set_tag(log, options_.calling ? "caller" : "answerer");
  if (!options_.localId.empty()) t30_set_tx_ident(t30, options_.localId.substr(0, 20).c_str());
  if (!options_.sendFile.empty()) t30_set_tx_file(t30, options_.sendFile.c_str(), -1, -1);
  if (!options_.receiveFile.empty()) t30_set_rx_file(t30, options_.receiveFile.c_str(), -1);
  t30_set_supported_modems(t30, T30Modems(options_.modulations));
  t30_set_ecm_capability(t30, 0);  // class 1 fax without error correction
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION);
  t30_set_supported_resolutions(
      t30, T30_SUPPORT_STANDARD_RESOLUTION | (options_.fineResolution ? T30_SUPPORT_FINE_RESOLUTION : 0));
  t30_set_minimum_scan_line_time(t30, options_.minScanLineMs);
  // The handlers hold a raw Session pointer. It stays valid when the unique_ptr is moved into
  // session_, since the object itself does not move.
  t30_set_phase_d_handler(t30, &Session::PhaseD, s.get());
  t30_set_phase_e_handler(t30, &Session::PhaseE, s.get());
  t30_set_real_time_frame_handler(t30, &Session::Frame, s.get());
  s->noise.Set(options_.noiseSnrDb, options_.noiseSeed);
  session_ = std::move(s);
}

void SimFaxTerminal::CallEnded(win::DWORD call) { EndSession(); }

// A session the line left before its end ends as a dropped call.
void SimFaxTerminal::EndSession() {
  if (!session_) return;
  LogScope scope(&log_);
  // Terminating may run PhaseE through the callback, so `finished` is tested again before a
  // dropped call is recorded by hand. The session is freed only after that, as PhaseE reads from
  // it.
  if (!result_.finished) t30_terminate(session_->T30());
  if (!result_.finished) Session::PhaseE(session_->T30(), session_.get(), T30_ERR_CALLDROPPED);
  session_.reset();
}

void SimFaxTerminal::Speak(int16_t* out, size_t count) {
  int made = 0;
  if (session_) {
    LogScope scope(&log_);
    // A negative count is treated as nothing made, and the rest of the block is filled with
    // silence.
    made = std::max(fax_tx(session_->fax, out, static_cast<int>(count)), 0);
  }
  std::fill(out + made, out + count, int16_t{0});
  if (session_) session_->LimitSent(out, count);
}

void SimFaxTerminal::Hear(const int16_t* in, size_t count) {
  if (!session_) return;
  LogScope scope(&log_);
  // Noise goes on first and garbling second; each returns its input pointer unchanged when it has
  // nothing to do.
  const int16_t* heard = session_->LimitHeard(session_->noise.Apply(in, count), count);
  fax_rx(session_->fax, const_cast<int16_t*>(heard), static_cast<int>(count));
  // The line clock advances only here, after fax_rx, so frames reported during a block carry its
  // start time, and Speak and Hear garble the same block from the same position.
  session_->samples += static_cast<int64_t>(count);
}

}  // namespace sim
