// The two worlds of the scenario table.
#include "LineWorld.h"

#include <chrono>

#include "support/TestSupport.h"
#include "win/MsgLoop.h"

namespace modemtest {

namespace {

// The UUCP lock files of the tests' devices go to a folder of their own, never /var/lock.
class LockDirEnvironment : public ::testing::Environment {
 public:
  // The final 1 replaces any value inherited from the shell. The folder lives as long as this
  // object, which GoogleTest owns once it is registered.
  void SetUp() override { ::setenv("QVTEL_LOCK_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QVTEL_LOCK_DIR"); }

 private:
  qvtest::TempDir dir_;
};
// The initializer does the registering, so it happens before main runs the tests.
[[maybe_unused]] ::testing::Environment* const kLockDir = ::testing::AddGlobalTestEnvironment(new LockDirEnvironment);

// The enum value is the index into the table, so the names must stand in the order of TLineState,
// and a new state needs its name at the same place.
const char* Name(TLineState s) {
  static const char* names[] = {"lsActivated",      "lsDeactivated",  "lsDisconnected", "lsConnected",
                                "lsProceeding",     "lsDialing",      "lsRemotePartyDisconnected",
                                "lsBusy",           "lsOffering",     "lsRing",         "lsError",
                                "lsOfferedCallDropped", "lsWaitingDisconnection", "lsNoDialTone"};
  return names[static_cast<int>(s)];
}
}  // namespace

std::string Describe(const StateLog& log) {
  std::string s;
  for (auto& [state, p] : log) s += std::string(Name(state)) + "(" + std::to_string(p) + ") ";
  return s;
}

// The handlers keep the address of this recorder, so it must outlive the phone or the handlers
// must be cleared first. Assigning a fresh Recorder to the same variable empties the logs and
// leaves that address valid.
void Recorder::Attach(QvPhone& p) {
  p.OnLineState = [this](vcl::TObject*, TLineState s, int32_t p1) { states.emplace_back(s, p1); };
  p.OnCallerID = [this](vcl::TObject*, int32_t e, const std::string& n, const std::string& nm) {
    callerIds.push_back(std::to_string(e) + ":" + n + ":" + nm);
  };
}

StateLog Recorder::WithoutRings() const {
  StateLog out;
  for (auto& e : states)
    if (e.first != lsRing) out.push_back(e);
  return out;
}

bool Recorder::Saw(TLineState s) const {
  for (auto& e : states)
    if (e.first == s) return true;
  return false;
}

// done() is tested after each round of messages and before the deadline, so it is asked at least
// once even with a time-out of 0, and a result that arrives during the last wait still counts.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The cap of 50 rounds keeps a steady stream of messages from holding off done() and the
    // deadline.
    for (int i = 0; i < 50 && win::DispatchPending() > 0; ++i) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    win::WaitForWork(10);
  }
}

// --- Both worlds ------------------------------------------------------------------------------

LineWorld::~LineWorld() = default;

bool LineWorld::OpenPhones() {
  Recorder* recs[] = {&ra, &rb};
  for (uint32_t line = 0; line < 2; ++line) {
    phones_.push_back(vcl::MakeOwned<QvPhone>(nullptr));
    QvPhone& p = *phones_.back();
    recs[line]->Attach(p);
    p.cfSetMediaMode(TMediaMode::mmData);
    int32_t r = p.LineActive(line, true);
    if (r != 0) {
      ADD_FAILURE() << "LineActive(" << line << ") gave " << r;
      return false;
    }
  }
  // Opening the lines reports states of its own. They are pumped out first and the recorders
  // emptied afterwards, so a scenario's log starts with its own first event.
  Linger();
  ra = Recorder{};
  rb = Recorder{};
  ra.Attach(A());
  rb.Attach(B());
  return true;
}

// The handlers go first, so nothing the phone does while it is torn down reaches the recorder. The
// emptied slot stays in the vector, which keeps the other phone's index; A() or B() must not be
// called for a freed one.
void LineWorld::DestroyPhone(size_t i) {
  phones_.at(i)->OnLineState = nullptr;
  phones_.at(i)->OnCallerID = nullptr;
  phones_.at(i).reset();
}

// The derived destructors call this because their own members, the exchange or the provider, are
// gone by the time the base destructor runs. Slots emptied by DestroyPhone are skipped.
void LineWorld::ClosePhones() {
  for (auto& p : phones_) {
    if (!p) continue;
    p->OnLineState = nullptr;
    p->OnCallerID = nullptr;
  }
  phones_.clear();
  win::TapiResetForTests();
}

// --- The simulated exchange -------------------------------------------------------------------

SimWorld::~SimWorld() { ClosePhones(); }

bool SimWorld::Start() {
  for (const char* number : {"100", "200"}) {
    sim::SimLineConfig c;
    c.number = number;
    c.name = std::string("MODEM ") + number;  // as the modem peer names its callers
    ex_.AddLine(c);
  }
  return OpenPhones();
}

void SimWorld::SetFarEnd(FarEnd far) {
  // Indexed by FarEnd, so both orders must agree: NoAnswer is 3 and picks Ringback, which rings on
  // until FarEndGivesUp ends the call.
  static const sim::SimOutcome outcomes[] = {sim::SimOutcome::Connect, sim::SimOutcome::Busy,
                                             sim::SimOutcome::NoDialTone, sim::SimOutcome::Ringback};
  ex_.SetOutcome(0, outcomes[static_cast<int>(far)]);
}

void SimWorld::FarEndGivesUp() { ex_.RemoteHangup(ex_.CurrentCall(0), win::LINEDISCONNECTMODE_NOANSWER); }

// No real time passes here: after at most 20 rounds of dispatching, done() is asked once and its
// answer is final.
bool SimWorld::Settle(const std::function<bool()>& done) {
  for (int i = 0; i < 20 && win::DispatchPending() > 0; ++i) {
  }
  return done();
}

// --- The modem peer ---------------------------------------------------------------------------

qvlinux::ModemProvider::Timing PeerTiming() {
  qvlinux::ModemProvider::Timing t;
  t.commandMs = 500;
  t.hangupMs = 2000;
  t.dtrLowMs = 100;
  t.ringSilenceMs = 1000;
  t.proceedingMs = 600;  // the peer reports busy, no dial tone and no answer well before
  t.tickMs = 10;
  return t;
}

ModemWorld::ModemWorld(std::vector<std::string> peerOptions)
    : peer_(std::make_unique<ModemPeer>(peerOptions)) {}

ModemWorld::~ModemWorld() {
  // The phones close while the provider still exists, and the provider goes before the peer whose
  // ptys it was given.
  ClosePhones();
  provider_.reset();
  peer_.reset();
}

bool ModemWorld::Start() {
  if (!peer_->Started()) {
    ADD_FAILURE() << "the modem peer did not start";
    return false;
  }
  std::vector<qvlinux::ModemConfig> modems{{peer_->Path(0), "", "", ""}, {peer_->Path(1), "", "", ""}};
  provider_ = std::make_unique<qvlinux::ModemProvider>(modems, PeerTiming());
  // TAPI gets a plain pointer and provider_ stays the owner. This must come before OpenPhones,
  // which opens its lines through it.
  win::TapiSetProvider(provider_.get());
  return OpenPhones();
}

void ModemWorld::SetFarEnd(FarEnd far) {
  static const char* outcomes[] = {"normal", "busy", "nodialtone", "noanswer"};
  // For Busy the peer is told "outcome 0 busy". A refusal is recorded as a failure, but the test
  // runs on.
  EXPECT_TRUE(peer_->Tell(std::string("outcome 0 ") + outcomes[static_cast<int>(far)]));
}

bool ModemWorld::Settle(const std::function<bool()>& done) { return PumpUntil(done, 8000); }

void ModemWorld::Linger() { PumpUntil([] { return false; }, 300); }

}  // namespace modemtest
