// The simulated exchange: call life, routing between its lines, scripted faults and the phone
// devices' hook switches. Everything it reports goes through the core's queue.
#include "sim/SimExchange.h"

#include <array>
#include <cstring>
#include <utility>

#include "sim/SimPty.h"
#include "win/Clock.h"
#include "win/Handles.h"
#include "win/MsgLoop.h"

namespace sim {

using namespace win::tapi;

namespace {

// Plays the telephone network for the core: it routes calls between its own lines and gives other
// numbers the scripted outcome of the calling line. A request is usually logged, may be refused at
// once by a fault knob, and otherwise goes through Finish, which reports the reply to the sink and
// then runs the state changes. Two calls of one conversation are separate records that name each
// other in peer, and both links must be kept in step. SetState is the main way to change state,
// and it starts or stops line audio, which a shared timer moves in fixed blocks. An ended record
// stays until it is deallocated or its line is closed.
DWORD GetDword(const std::vector<uint8_t>& b, size_t at) {
  DWORD v;
  // Copying bytes works at any alignment. The offset is not checked here, so the caller must know
  // that four bytes are there.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Only the digits of an address choose the destination; dial modifiers and separators do not.
std::string DigitsOf(const std::string& address) {
  // Both dialled and configured numbers pass through here before they are compared: "T 555-01#"
  // becomes "55501#".
  std::string d;
  for (char c : address)
    if ((c >= '0' && c <= '9') || c == '*' || c == '#') d += c;
  return d;
}

}  // namespace

SimExchange::SimExchange() {
  audioWindow_ = win::AllocateHWnd([this](win::TMessage& m) {
    if (m.Msg == win::WM_TIMER) OnAudioTimer();
  });
  // Registered last, when the timer window already exists.
  win::TapiSetProvider(this);
}

SimExchange::~SimExchange() {
  // Another exchange may have registered since; its registration must stay.
  if (win::TapiProvider() == this) win::TapiSetProvider(nullptr);
  // Ends the audio and closes the descriptors of the remaining calls while the timer window still
  // exists.
  for (auto& [id, c] : calls_) CloseData(c);
  win::DeallocateHWnd(audioWindow_);
}

// The record carries its own key, because the audio code passes c.id to the line ends.
DWORD SimExchange::Insert(DWORD id, CallRec c) {
  c.id = id;
  calls_[id] = std::move(c);
  return id;
}

DWORD SimExchange::AddLine(SimLineConfig config) {
  LineRec rec;
  rec.config = std::move(config);
  DWORD id = static_cast<DWORD>(lines_.size());
  if (rec.config.hasPhone) {
    rec.phone = static_cast<LONG>(phoneLines_.size());
    phoneLines_.push_back(id);
    phones_.push_back(PhoneRec{id});
  }
  lines_.push_back(std::move(rec));
  return id;
}

LONG SimExchange::Initialize() { return SyncFailure("lineInitialize"); }

// The description is filled in again from the config on each call, so a changed config shows at
// the next query. Null for an unknown line.
const win::TapiLineDevice* SimExchange::Line(DWORD device) {
  if (device >= lines_.size()) return nullptr;
  LineRec& l = lines_[device];
  const SimLineConfig& c = l.config;
  win::TapiLineDevice& d = l.device;
  d.name = c.name;
  d.nameAscii = c.nameAscii;
  d.permanentId = 0x51000 + device;
  d.apiLow = c.apiLow;
  d.apiHigh = c.apiHigh;
  d.mediaModes = c.mediaModes;
  d.monitorDigitModes = c.monitorDigitModes;
  d.addressCallerIdFlags = c.callerIdFlags;
  d.hasWave = c.hasWave;
  d.waveIn = c.waveIn;
  d.waveOut = c.waveOut;
  d.hasDataModem = c.hasDataModem;
  d.phoneDevice = l.phone;
  return &d;
}

// Null for an unknown phone, and also when the config says the phone's capabilities are missing.
const win::TapiPhoneDevice* SimExchange::Phone(DWORD device) {
  if (device >= phoneLines_.size()) return nullptr;
  const SimLineConfig& c = lines_[phoneLines_[device]].config;
  return c.phoneCapsMissing ? nullptr : &c.phone;
}

// --- Knobs ------------------------------------------------------------------------------------

bool SimExchange::TakeKnob(std::map<std::string, Knob>& knobs, const std::string& op, LONG& error) {
  // A knob is a counted fault: with times = 2 the operation is hit twice and the knob then
  // disappears. error is left alone when no knob applies.
  auto it = knobs.find(op);
  if (it == knobs.end() || it->second.times <= 0) return false;
  error = it->second.error;
  if (--it->second.times == 0) knobs.erase(it);
  return true;
}

// Takes one use of the knob. 0 means the request may go on.
LONG SimExchange::SyncFailure(const std::string& op) {
  LONG error = 0;
  return TakeKnob(failSync_, op, error) ? error : 0;
}

void SimExchange::Finish(const std::string& op, DWORD requestId, std::function<void()> then) {
  LONG error = 0;
  // A failed reply drops the follow-up, so the call's state does not move.
  if (TakeKnob(failReply_, op, error)) {
    if (TakeKnob(withhold_, op, error)) {
      withheld_.push_back({requestId, error, nullptr});
      return;
    }
    sink_->RequestDone(requestId, error);
    return;
  }
  if (TakeKnob(withhold_, op, error)) {
    // The follow-up waits with the reply. Until ReleaseWithheld runs, the core sees a pending
    // request and an unchanged call.
    withheld_.push_back({requestId, 0, std::move(then)});
    return;
  }
  // The reply comes before the follow-up, so the core hears of success before the state changes it
  // causes.
  sink_->RequestDone(requestId, 0);
  if (then) then();
}

void SimExchange::ReleaseWithheld() {
  // The list is emptied first, so requests withheld while these replies run wait for the next
  // release.
  auto pending = std::move(withheld_);
  withheld_.clear();
  for (auto& w : pending) {
    sink_->RequestDone(w.requestId, w.result);
    if (w.then) w.then();
  }
}

win::TapiStructFault SimExchange::StructFault(const char* function) {
  auto it = faults_.find(function);
  if (it == faults_.end()) return win::TapiStructFault::None;
  auto f = it->second.first;
  // The second value counts the uses left; the fault goes with its last use.
  if (--it->second.second <= 0) faults_.erase(it);
  return f;
}

std::vector<SimRequest> SimExchange::RequestsOf(const std::string& op) const {
  std::vector<SimRequest> out;
  for (const auto& r : requests_)
    if (r.op == op) out.push_back(r);
  return out;
}

// --- Calls ------------------------------------------------------------------------------------

SimExchange::CallRec* SimExchange::Find(DWORD call) {
  auto it = calls_.find(call);
  return it == calls_.end() ? nullptr : &it->second;
}

// Returns 0 when the line has no call that is still going, so 0 cannot serve as a call id.
DWORD SimExchange::CurrentCall(DWORD line) const {
  DWORD newest = 0;
  for (const auto& [id, c] : calls_)
    if (c.line == line && !c.ended) newest = id;
  return newest;
}

// 0 stands for an unknown id as well as for a call that has not reached its first state.
DWORD SimExchange::CallState(DWORD call) const {
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second.state;
}

// The far side's descriptor, or -1 for an unknown call.
int SimExchange::DataPeer(DWORD call) const {
  auto it = calls_.find(call);
  return it == calls_.end() ? -1 : it->second.farFd;
}

// A disconnected call still occupies its line; only idle, which marks it ended, frees it.
bool SimExchange::LineBusy(DWORD line) const { return CurrentCall(line) != 0; }

LONG SimExchange::LineByNumber(const std::string& digits) const {
  // Without this, an empty dial string would match the first line that has no number.
  if (digits.empty()) return -1;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (DigitsOf(lines_[i].config.number) == digits) return static_cast<LONG>(i);
  return -1;
}

void SimExchange::SetState(DWORD call, DWORD state, DWORD mode) {
  CallRec* c = Find(call);
  // Nothing is reported for a call once it has ended, so idle is the last state the core sees.
  if (!c || c->ended) return;
  c->state = state;
  if (state == LINECALLSTATE_IDLE) c->ended = true;
  // Audio runs only in the connected state; any other state stops it.
  if (state == LINECALLSTATE_CONNECTED)
    StartAudio(*c);
  else
    StopAudio(*c);
  // Reported last, so code that calls back from here finds the state and the audio already
  // changed.
  sink_->CallState(c->line, call, state, mode);
}

void SimExchange::CloseData(CallRec& c) {
  // The line ends are told the call is over before their descriptors close.
  StopAudio(c);
  CloseFd(c.dataFd);
  CloseFd(c.farFd);
  CloseFd(c.modemFd);
}

void SimExchange::EndCall(DWORD call) {
  CallRec* c = Find(call);
  if (!c || c->ended) return;
  CloseData(*c);
  SetState(call, LINECALLSTATE_IDLE);
  // Looked up again because the report may have led to the record being removed. A call
  // deallocated while still alive is erased here.
  c = Find(call);
  if (c && c->deallocated) calls_.erase(call);
}

void SimExchange::Connect(DWORD call) {
  CallRec* c = Find(call);
  if (!c || c->ended) return;
  // Modem channels come first: the tests below use modemFd to decide whether a plain pair is
  // needed.
  OpenModemChannel(*c);
  if (c->peer) {
    CallRec* p = Find(c->peer);
    if (!p || p->ended) return;
    OpenModemChannel(*p);
    int master, slave;
    // With no modem at either end, one pair joins the two calls directly: what one application
    // writes, the other reads.
    if (c->modemFd < 0 && p->modemFd < 0 && OpenRawPtyPair(master, slave)) {
      c->dataFd = master;
      p->dataFd = slave;
    }
    // A modem at one end only: the other end's data has nowhere to go, as on a real line.
    for (CallRec* end : {c, p})
      if (end->dataFd < 0 && OpenRawPtyPair(master, slave)) {
        end->dataFd = slave;
        end->farFd = master;
      }
    // Saved before the first report, which may change or remove the record c points to.
    DWORD peer = c->peer;
    SetState(call, LINECALLSTATE_CONNECTED);
    SetState(peer, LINECALLSTATE_CONNECTED);
    return;
  }
  int master, slave;
  // An outside call keeps the far side of the pair, which DataPeer hands out.
  if (c->modemFd < 0 && OpenRawPtyPair(master, slave)) {
    c->dataFd = slave;
    c->farFd = master;
  }
  SetState(call, LINECALLSTATE_CONNECTED);
}

// --- Line audio -------------------------------------------------------------------------------

void SimExchange::SetLineModem(DWORD line, ILineEnd* modem) {
  // The old modem is told its calls are over before it is replaced. The new one joins at the next
  // connect, because StartAudio picks the ends then. A null modem just removes the old one.
  LineRec& l = lines_.at(line);
  if (l.modem && l.modem != modem) DetachEnd(l.modem);
  l.modem = modem;
}

void SimExchange::SetLineAudio(DWORD line, ILineEnd* audio) {
  // Same exchange as for the modem: calls in progress lose the old end and do not pick up the new
  // one.
  LineRec& l = lines_.at(line);
  if (l.audio && l.audio != audio) DetachEnd(l.audio);
  l.audio = audio;
}

void SimExchange::SetOutsideParty(DWORD line, ILineEnd* party) {
  // A replaced party is released from its calls first, so the audio timer no longer reaches it.
  LineRec& l = lines_.at(line);
  if (l.outside && l.outside != party) DetachEnd(l.outside);
  l.outside = party;
}

void SimExchange::DetachEnd(ILineEnd* end) {
  for (auto& [id, c] : calls_) {
    // Only live calls hold pointers to line ends. Each pointer is cleared before the end is told,
    // so the end is not called again for that call.
    if (!c.audioLive) continue;
    if (c.nearEnd == end) {
      c.nearEnd = nullptr;
      end->CallEnded(id);
    }
    if (c.farParty == end) {
      c.farParty = nullptr;
      end->CallEnded(id);
    }
  }
}

// The data channel of a line with a modem runs through the modem: the application's handle is
// one end of a pair of its own, the modem holds the other.
void SimExchange::OpenModemChannel(CallRec& c) {
  ILineEnd* modem = lines_[c.line].modem;
  // Does nothing if the channel is already open, so Connect can call it for both calls without
  // checking.
  if (!modem || !modem->TakesDataChannel() || c.modemFd >= 0) return;
  int master, slave;
  // The new pair is opened before the old descriptor is closed, so a failure leaves the existing
  // channel in place.
  if (!OpenRawPtyPair(master, slave)) return;
  CloseFd(c.dataFd);
  c.dataFd = slave;
  c.modemFd = master;
}

void SimExchange::StartAudio(CallRec& c) {
  // A repeated connected state must not announce the call to its ends twice.
  if (c.audioLive) return;
  const LineRec& l = lines_[c.line];
  c.audioLive = true;
  // The modem speaks for the line only if it took the data channel; otherwise the line's audio
  // device does.
  c.nearEnd = c.modemFd >= 0 ? l.modem : l.audio;
  // An outside party is used only when no other line is on the call.
  c.farParty = c.peer ? nullptr : l.outside;
  if (c.nearEnd) c.nearEnd->CallConnected(c.id, c.modemFd);
  if (c.farParty) c.farParty->CallConnected(c.id, -1);
  // One timer serves all calls. Its clock starts at the current time, so the idle time before the
  // first call is not played.
  if (!audioTimerOn_) {
    audioTimerOn_ = true;
    audioMovedToMs_ = win::NowMs();
    win::SetTimer(audioWindow_, 1, static_cast<win::UINT>(kLineBlockMs));
  }
}

void SimExchange::StopAudio(CallRec& c) {
  if (!c.audioLive) return;
  c.audioLive = false;
  // Both pointers are taken out before either end is told, so a nested call finds the audio
  // already stopped.
  ILineEnd* nearEnd = std::exchange(c.nearEnd, nullptr);
  ILineEnd* farParty = std::exchange(c.farParty, nullptr);
  if (nearEnd) nearEnd->CallEnded(c.id);
  if (farParty) farParty->CallEnded(c.id);
}

void SimExchange::OnAudioTimer() {
  // A real-time run that stalled does not replay the stall: at most a second is caught up.
  constexpr int64_t kMaxCatchUpBlocks = 1000 / kLineBlockMs;
  int64_t now = win::NowMs();
  // With blocks of 20 ms the limit would be 50 blocks: after a stall of 3 seconds the clock jumps
  // to one second ago.
  if (now - audioMovedToMs_ > kMaxCatchUpBlocks * kLineBlockMs)
    audioMovedToMs_ = now - kMaxCatchUpBlocks * kLineBlockMs;
  // Only whole blocks are moved and the rest is carried over. With 20 ms blocks, 50 ms gives two
  // blocks and leaves 10 ms.
  while (audioMovedToMs_ + kLineBlockMs <= now) {
    MoveAudioBlock();
    audioMovedToMs_ += kLineBlockMs;
  }
  bool live = false;
  for (auto& [id, c] : calls_) live = live || c.audioLive;
  // With no live call the timer stops; StartAudio starts it again.
  if (!live) {
    win::KillTimer(audioWindow_, 1);
    audioTimerOn_ = false;
  }
}

// One block each way on every connected call: every end speaks, then every end hears what its
// far end spoke in the same block.
void SimExchange::MoveAudioBlock() {
  using Block = std::array<int16_t, kLineBlockSamples>;
  // Both blocks start as zeros, so a missing end counts as silent.
  struct Live {
    CallRec* call;
    Block near{};  // what this line's end spoke
    Block far{};   // what the outside party spoke
  };
  std::vector<Live> live;
  // These pointers into calls_ are used across Speak and Hear, so a line end must not cause a call
  // to be removed from inside them.
  for (auto& [id, c] : calls_)
    if (c.audioLive) live.push_back(Live{&c});
  for (Live& l : live) {
    if (l.call->nearEnd) l.call->nearEnd->Speak(l.near.data(), kLineBlockSamples);
    if (l.call->farParty) l.call->farParty->Speak(l.far.data(), kLineBlockSamples);
  }
  static const Block kSilence{};
  for (Live& l : live) {
    // Stays silence when the peer has no live audio.
    const Block* heard = &kSilence;
    if (l.call->peer) {
      for (const Live& other : live)
        if (other.call->id == l.call->peer) heard = &other.near;
    } else {
      heard = &l.far;
    }
    if (l.call->nearEnd) l.call->nearEnd->Hear(heard->data(), kLineBlockSamples);
    if (l.call->farParty) l.call->farParty->Hear(l.near.data(), kLineBlockSamples);
  }
}

void SimExchange::Progress(DWORD call, const std::string& address) {
  CallRec* c = Find(call);
  if (!c || c->ended) return;
  DWORD line = c->line;
  SetState(call, LINECALLSTATE_DIALING);
  LONG target = LineByNumber(DigitsOf(address));
  // A line that dials its own number is not routed to itself but gets its scripted outcome.
  if (target >= 0 && static_cast<DWORD>(target) != line) {
    SetState(call, LINECALLSTATE_PROCEEDING);
    // A closed line answers like an occupied one: the caller hears busy.
    if (!lines_[target].open || LineBusy(target)) {
      SetState(call, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY);
      return;
    }
    // The called side gets its own record with the caller's bearer and media modes, and the
    // caller's line supplies the caller id.
    DWORD peer = sink_->NewCallId();
    CallRec p;
    p.line = static_cast<DWORD>(target);
    p.peer = call;
    p.info.bearerMode = Find(call)->info.bearerMode;
    p.info.mediaMode = Find(call)->info.mediaMode;
    p.info.callerIdFlags = LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS;
    p.info.callerId = lines_[line].config.number;
    p.info.callerIdName = lines_[line].config.name;
    Insert(peer, p);
    // Both links are in place before the offer is reported, so an answer given during that report
    // finds the caller.
    Find(call)->peer = peer;
    SetState(peer, LINECALLSTATE_OFFERING);
    sink_->CallInfoChanged(peer, LINECALLINFOSTATE_CALLERID);
    // The caller stays in proceeding until the other line answers.
    return;
  }
  switch (lines_[line].outcome) {
    case SimOutcome::Connect:
      SetState(call, LINECALLSTATE_PROCEEDING);
      Connect(call);
      break;
    case SimOutcome::Ringback:
      SetState(call, LINECALLSTATE_PROCEEDING);
      // Stays here until RemoteAnswer connects the call or somebody ends it.
      SetState(call, LINECALLSTATE_RINGBACK);
      break;
    case SimOutcome::Busy:
      SetState(call, LINECALLSTATE_PROCEEDING);
      SetState(call, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY);
      break;
    case SimOutcome::NoDialTone:
      // Without a dial tone nothing was dialled, so proceeding is skipped.
      SetState(call, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NODIALTONE);
      break;
  }
}

// --- Scripting --------------------------------------------------------------------------------

DWORD SimExchange::Offer(DWORD line, const SimCaller& caller) {
  DWORD id = sink_->NewCallId();
  CallRec c;
  c.line = line;
  c.info.bearerMode = caller.bearerMode;
  c.info.mediaMode = caller.mediaMode;
  c.info.callerIdFlags = caller.flags;
  c.info.callerId = caller.number;
  c.info.callerIdName = caller.name;
  // Inserted before the first state, because SetState ignores unknown ids. The call has no peer,
  // so answering it connects to the outside.
  Insert(id, c);
  SetState(id, LINECALLSTATE_OFFERING);
  sink_->CallInfoChanged(id, LINECALLINFOSTATE_CALLERID);
  return id;
}

void SimExchange::Ring(DWORD line, DWORD count) {
  // Rings on a closed line are dropped; an unknown line throws.
  if (lines_.at(line).open) sink_->Ringing(line, count);
}

void SimExchange::RemoteDigit(DWORD call, char digit, DWORD mode) {
  if (CallRec* c = Find(call); c && !c->ended) sink_->Digit(call, digit, mode);
}

void SimExchange::RemoteTone(DWORD call, DWORD mediaMode) {
  if (CallRec* c = Find(call); c && !c->ended) sink_->Media(call, mediaMode);
}

void SimExchange::RemoteHangup(DWORD call, DWORD mode) {
  CallRec* c = Find(call);
  // A second hang-up is ignored, so the core gets one disconnect with one reason.
  if (!c || c->ended || c->state == LINECALLSTATE_DISCONNECTED) return;
  CloseFd(c->farFd);
  // The call is disconnected but not ended: the line stays busy until the call is dropped.
  SetState(call, LINECALLSTATE_DISCONNECTED, mode);
}

void SimExchange::Abandon(DWORD call) {
  CallRec* c = Find(call);
  if (!c || c->ended) return;
  if (c->peer) {
    // The other call loses its link, so later steps do not look for this record.
    if (CallRec* p = Find(c->peer)) p->peer = 0;
  }
  // Goes straight to idle, with no disconnected state in between.
  EndCall(call);
}

void SimExchange::RemoteAnswer(DWORD call) {
  CallRec* c = Find(call);
  // Only an outside call in ringback can be answered here; calls between lines connect through
  // Answer.
  if (c && !c->ended && !c->peer && c->state == LINECALLSTATE_RINGBACK) Connect(call);
}

void SimExchange::ProviderClose(DWORD line) {
  LineRec& l = lines_.at(line);
  if (!l.open) return;
  l.open = false;
  // The line's calls are marked idle without a report for each; LineClosed below tells the core
  // once. The records stay, so they can still be deallocated.
  for (auto& [id, c] : calls_) {
    if (c.line != line || c.ended) continue;
    CloseData(c);
    c.ended = true;
    c.state = LINECALLSTATE_IDLE;
    if (c.peer)
      if (CallRec* p = Find(c.peer); p && !p->ended) {
        p->peer = 0;
        CloseFd(p->dataFd);
        StopAudio(*p);
        // The state is assigned inside the argument, so the peer's record is up to date before the
        // sink hears of it.
        sink_->CallState(p->line, c.peer, p->state = LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
      }
  }
  sink_->LineClosed(line);
}

void SimExchange::SetHook(DWORD line, DWORD hookSwitchDev, DWORD mode) {
  LONG phone = lines_.at(line).phone;
  // A line without a phone has no hook switch to move.
  if (phone < 0) return;
  PhoneRec& p = phones_[phone];
  // The device value is a bit mask: with both bits set, both modes change and one report names
  // both.
  if (hookSwitchDev & PHONEHOOKSWITCHDEV_HANDSET) p.handsetMode = mode;
  if (hookSwitchDev & PHONEHOOKSWITCHDEV_SPEAKER) p.speakerMode = mode;
  DWORD changed = ((hookSwitchDev & PHONEHOOKSWITCHDEV_HANDSET) ? PHONESTATE_HANDSETHOOKSWITCH : 0) |
                  ((hookSwitchDev & PHONEHOOKSWITCHDEV_SPEAKER) ? PHONESTATE_SPEAKERHOOKSWITCH : 0);
  sink_->PhoneState(static_cast<DWORD>(phone), changed);
}

DWORD SimExchange::HookMode(DWORD line, DWORD hookSwitchDev) const {
  LONG phone = lines_.at(line).phone;
  if (phone < 0) return 0;
  // Any value other than exactly the handset reads the speaker.
  return hookSwitchDev == PHONEHOOKSWITCHDEV_HANDSET ? phones_[phone].handsetMode : phones_[phone].speakerMode;
}

// --- Provider: lines --------------------------------------------------------------------------

LONG SimExchange::OpenLine(DWORD device, DWORD privileges, DWORD mediaModes) {
  // Logged before the knob is asked, so refused attempts are recorded as well.
  Log({"lineOpen", device, "", privileges, mediaModes});
  if (LONG r = SyncFailure("lineOpen")) return r;
  lines_.at(device).open = true;
  return 0;
}

void SimExchange::CloseLine(DWORD device) {
  Log({"lineClose", device, ""});
  LineRec& l = lines_.at(device);
  l.open = false;
  for (auto& [id, c] : calls_) {
    if (c.line != device || c.ended) continue;
    CloseData(c);
    c.ended = true;
    // A peer that is already disconnected is left alone, so it gets no second disconnect.
    if (c.peer)
      if (CallRec* p = Find(c.peer); p && !p->ended && p->state != LINECALLSTATE_DISCONNECTED) {
        p->peer = 0;
        StopAudio(*p);
        sink_->CallState(p->line, c.peer, p->state = LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
      }
  }
  // Erased after the loop, since removing records while walking the map would break the iteration.
  // Unlike ProviderClose, nothing is left to deallocate.
  std::erase_if(calls_, [&](auto& e) { return e.second.line == device; });
}

LONG SimExchange::GetDevConfig(DWORD device, std::vector<uint8_t>& config) {
  if (LONG r = SyncFailure("lineGetDevConfig")) return r;
  config = lines_.at(device).config.devConfig;
  return 0;
}

LONG SimExchange::SetDevConfig(DWORD device, const std::vector<uint8_t>& config) {
  Log({"lineSetDevConfig", device, "", static_cast<DWORD>(config.size())});
  if (LONG r = SyncFailure("lineSetDevConfig")) return r;
  // The block must describe itself consistently before any of it is used.
  if (config.size() < DEVCFG_MIN_SIZE || config.size() > 4096) return LINEERR_INVALPARAM;
  DWORD size = static_cast<DWORD>(config.size());
  // The block opens with its own length, which must equal the number of bytes received, followed
  // by the layout version.
  if (GetDword(config, 0) != size || GetDword(config, 4) != DEVCFG_VERSION) return LINEERR_INVALPARAM;
  // The inner structure's length must reach exactly to the block's end: its offset plus its size
  // is the total.
  if (GetDword(config, DEVCFG_COMMCONFIG_OFFSET) != size - DEVCFG_COMMCONFIG_OFFSET) return LINEERR_INVALPARAM;
  if (GetDword(config, DEVCFG_PROVIDERSUBTYPE_OFFSET) != PST_MODEM) return LINEERR_INVALPARAM;
  DWORD offset = GetDword(config, DEVCFG_PROVIDEROFFSET_OFFSET);
  DWORD psize = GetDword(config, DEVCFG_PROVIDERSIZE_OFFSET);
  // The settings' offset counts from the inner structure, not from the block. Their size must
  // cover the required fields and stay within the bytes that follow.
  if (offset != DEVCFG_MODEMSETTINGS_OFFSET - DEVCFG_COMMCONFIG_OFFSET || psize > size - DEVCFG_MODEMSETTINGS_OFFSET ||
      psize < DEVCFG_MIN_SIZE - DEVCFG_MODEMSETTINGS_OFFSET)
    return LINEERR_INVALPARAM;
  // Speaker mode runs from 0 to 3 and volume from 0 to 2.
  if (GetDword(config, DEVCFG_SPEAKERMODE_OFFSET) > 3 || GetDword(config, DEVCFG_SPEAKERVOLUME_OFFSET) > 2)
    return LINEERR_INVALPARAM;
  // Stored only after every check has passed, so a refused block leaves the old settings in force.
  lines_.at(device).config.devConfig = config;
  return 0;
}

LONG SimExchange::ConfigDialog(DWORD device) {
  Log({"lineConfigDialog", device, ""});
  if (LONG r = SyncFailure("lineConfigDialog")) return r;
  if (OnConfigDialog) return OnConfigDialog(device, lines_.at(device).config.devConfig);
  // With no handler set, the dialog counts as accepted and nothing changes.
  return 0;
}

LONG SimExchange::DataHandle(DWORD callId, win::HANDLE& handle) {
  CallRec* c = Find(callId);
  // There is no handle before the call has a data channel, which Connect opens.
  if (!c || c->ended || c->dataFd < 0) return LINEERR_OPERATIONUNAVAIL;
  handle = CommHandleOverDup(c->dataFd);
  return handle ? 0 : LINEERR_RESOURCEUNAVAIL;
}

LONG SimExchange::MakeCall(DWORD device, DWORD callId, DWORD requestId, const std::string& address,
                           const win::LINECALLPARAMS* params) {
  SimRequest r{"lineMakeCall", device, address};
  if (params) r = SimRequest{"lineMakeCall", device, address, params->dwBearerMode, params->dwMediaMode,
                             params->dwCallParamFlags};
  Log(r);
  if (LONG e = SyncFailure("lineMakeCall")) return e;
  if (LineBusy(device)) {
    // A busy line is reported through the reply, not the return value: the request was accepted
    // and then failed.
    sink_->RequestDone(requestId, LINEERR_CALLUNAVAIL);
    return 0;
  }
  CallRec c;
  c.line = device;
  if (params) {
    c.info.bearerMode = params->dwBearerMode;
    c.info.mediaMode = params->dwMediaMode;
  }
  c.info.callerIdFlags = LINECALLPARTYID_UNKNOWN;
  // Inserted before Finish, whose follow-up looks it up. After a failed reply the record keeps
  // state 0, and Deallocate removes it.
  Insert(callId, c);
  Finish("lineMakeCall", requestId, [this, callId, address] {
    // Without an address the line only goes off hook and waits at dial tone for Dial.
    if (address.empty())
      SetState(callId, LINECALLSTATE_DIALTONE);
    else
      Progress(callId, address);
  });
  return 0;
}

LONG SimExchange::Dial(DWORD callId, DWORD requestId, const std::string& address) {
  Log({"lineDial", callId, address});
  if (LONG e = SyncFailure("lineDial")) return e;
  Finish("lineDial", requestId, [this, callId, address] {
    if (address.empty())
      Connect(callId);  // off hook without dialing: the line is the caller's
    else
      Progress(callId, address);
  });
  return 0;
}

LONG SimExchange::Answer(DWORD callId, DWORD requestId) {
  Log({"lineAnswer", callId, ""});
  if (LONG e = SyncFailure("lineAnswer")) return e;
  CallRec* c = Find(callId);
  // Refused at once, with no reply to follow, unless the call is being offered.
  if (!c || c->state != LINECALLSTATE_OFFERING) return LINEERR_INVALCALLSTATE;
  Finish("lineAnswer", requestId, [this, callId] {
    // Checked again because the reply may have been withheld and the call may have ended
    // meanwhile.
    CallRec* c = Find(callId);
    if (!c || c->ended) return;
    if (c->peer) {
      if (CallRec* p = Find(c->peer); p && !p->ended) {
        // Connecting from the caller's record sets up both ends, and the caller is reported
        // connected first.
        Connect(c->peer);
        return;
      }
    }
    Connect(callId);
  });
  return 0;
}

LONG SimExchange::Drop(DWORD callId, DWORD requestId) {
  Log({"lineDrop", callId, ""});
  if (LONG e = SyncFailure("lineDrop")) return e;
  Finish("lineDrop", requestId, [this, callId] {
    CallRec* c = Find(callId);
    if (!c || c->ended) return;
    if (c->peer) {
      // Both links are cut before anything is reported, so neither record leads to the other while
      // the two calls end separately.
      DWORD peer = c->peer;
      c->peer = 0;
      if (CallRec* p = Find(peer); p && !p->ended) {
        p->peer = 0;
        if (p->state == LINECALLSTATE_OFFERING)
          EndCall(peer);  // the caller gave up before the answer
        else if (p->state != LINECALLSTATE_DISCONNECTED)
          SetState(peer, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
      }
    }
    // Only the dropped call becomes idle; a peer that was disconnected above still has to be
    // dropped by its own side.
    EndCall(callId);
  });
  return 0;
}

LONG SimExchange::BlindTransfer(DWORD callId, DWORD requestId, const std::string& address) {
  Log({"lineBlindTransfer", callId, address});
  if (LONG e = SyncFailure("lineBlindTransfer")) return e;
  Finish("lineBlindTransfer", requestId, [this, callId, address] {
    CallRec* c = Find(callId);
    if (!c || c->ended) return;
    // The party to hand over, or 0 when the call came from outside; the new call then has no peer
    // and connects as an outside call.
    DWORD party = c->peer;
    TapiCallInfo info = c->info;
    c->peer = 0;
    LONG target = LineByNumber(DigitsOf(address));
    // The call being transferred still occupies its own line, so a transfer back to that line
    // fails as busy.
    if (target >= 0 && lines_[target].open && !LineBusy(target)) {
      DWORD id = sink_->NewCallId();
      CallRec t;
      t.line = static_cast<DWORD>(target);
      t.peer = party;
      t.info = info;
      // The new line sees the remaining party as its caller. For an outside party the caller id of
      // the original call is kept.
      if (CallRec* p = Find(party)) {
        p->peer = id;
        t.info.callerId = lines_[p->line].config.number;
        t.info.callerIdName = lines_[p->line].config.name;
        t.info.callerIdFlags = LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS;
      }
      Insert(id, t);
      SetState(id, LINECALLSTATE_OFFERING);
      sink_->CallInfoChanged(id, LINECALLINFOSTATE_CALLERID);
    } else if (CallRec* p = Find(party)) {
      p->peer = 0;
      // If the target cannot take the call, the party is disconnected and does not return to the
      // transferring line.
      SetState(party, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
    }
    // The transferring side ends whether or not the target took the call.
    EndCall(callId);
  });
  return 0;
}

LONG SimExchange::SetCallParams(DWORD callId, DWORD requestId, DWORD bearerMode, DWORD minRate, DWORD maxRate) {
  Log({"lineSetCallParams", callId, "", bearerMode, minRate, maxRate});
  if (LONG e = SyncFailure("lineSetCallParams")) return e;
  CallRec* c = Find(callId);
  if (!c || c->ended) return LINEERR_INVALCALLSTATE;
  Finish("lineSetCallParams", requestId, [this, callId, bearerMode] {
    // Only the bearer mode is kept; the rates are just logged.
    if (CallRec* c = Find(callId)) c->info.bearerMode = bearerMode;
  });
  return 0;
}

void SimExchange::Deallocate(DWORD callId) {
  CallRec* c = Find(callId);
  if (!c) return;
  // A call still in progress is only marked, and EndCall erases it once it becomes idle.
  c->deallocated = true;
  if (c->ended || c->state == 0) {  // over, or a make-call that failed before it began
    CloseData(*c);
    calls_.erase(callId);
  }
}

LONG SimExchange::CallInfo(DWORD callId, win::TapiCallInfo& info) {
  if (LONG e = SyncFailure("lineGetCallInfo")) return e;
  CallRec* c = Find(callId);
  if (!c) return LINEERR_INVALCALLHANDLE;
  info = c->info;
  return 0;
}

LONG SimExchange::GenerateDigits(DWORD callId, const std::string& digits) {
  Log({"lineGenerateDigits", callId, digits});
  if (LONG e = SyncFailure("lineGenerateDigits")) return e;
  CallRec* c = Find(callId);
  if (!c || c->ended) return LINEERR_INVALCALLSTATE;
  // Digits reach the other line one at a time and in order. An outside call has nobody to hear
  // them, yet the end of generation is still reported.
  if (c->peer)
    for (char d : digits) sink_->Digit(c->peer, d, LINEDIGITMODE_DTMF);
  sink_->Generated(callId);
  return 0;
}

// --- Provider: phones -------------------------------------------------------------------------

LONG SimExchange::OpenPhone(DWORD device, DWORD privilege) {
  Log({"phoneOpen", device, "", privilege});
  if (LONG e = SyncFailure("phoneOpen")) return e;
  phones_.at(device).open = true;
  return 0;
}

void SimExchange::ClosePhone(DWORD device) {
  Log({"phoneClose", device, ""});
  phones_.at(device).open = false;
}

LONG SimExchange::PhoneStatus(DWORD device, DWORD& handsetMode, DWORD& speakerMode) {
  if (LONG e = SyncFailure("phoneGetStatus")) return e;
  handsetMode = phones_.at(device).handsetMode;
  speakerMode = phones_.at(device).speakerMode;
  return 0;
}

LONG SimExchange::SetHookSwitch(DWORD device, DWORD requestId, DWORD hookSwitchDevs, DWORD mode) {
  Log({"phoneSetHookSwitch", device, "", hookSwitchDevs, mode});
  if (LONG e = SyncFailure("phoneSetHookSwitch")) return e;
  // The core counts phones while SetHook takes a line, so phoneLines_ translates. The hook change
  // is reported after the reply.
  Finish("phoneSetHookSwitch", requestId,
         [this, device, hookSwitchDevs, mode] { SetHook(phoneLines_.at(device), hookSwitchDevs, mode); });
  return 0;
}

LONG SimExchange::SetVolume(DWORD device, DWORD requestId, DWORD hookSwitchDev, DWORD volume) {
  Log({"phoneSetVolume", device, "", hookSwitchDev, volume});
  // Volume is logged and acknowledged but not kept. Only the reply knobs apply, as there is no
  // immediate failure here.
  Finish("phoneSetVolume", requestId, nullptr);
  return 0;
}

LONG SimExchange::SetGain(DWORD device, DWORD requestId, DWORD hookSwitchDev, DWORD gain) {
  Log({"phoneSetGain", device, "", hookSwitchDev, gain});
  // Gain is handled like volume: a reply and no follow-up.
  Finish("phoneSetGain", requestId, nullptr);
  return 0;
}

}  // namespace sim
