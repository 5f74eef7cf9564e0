// The telephony core: application, line, call and phone tables, request ids, privilege rules,
// structure marshalling, event filtering and the event queue that reaches the applications'
// callbacks through a hidden window of the message loop. Provider knowledge stays behind
// ITapiProvider.
#include "win/Tapi.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "linux/ModemProvider.h"
#include "win/Clock.h"
#include "win/Handles.h"
#include "win/MsgLoop.h"

namespace win {
// Being inline, the namespace lets callers write win::lineOpen without naming tapi.
inline namespace tapi {
namespace {

// The message's WParam carries the number of a queued event, not the event itself, so a message
// that outlives its event finds nothing to deliver.
constexpr UINT WM_TAPI_EVENT = WM_USER + 1;

// One lineInitialize or phoneInitialize. The two kinds share a table, and the phone flag keeps a
// handle of one kind from being accepted by the functions of the other.
struct App {
  bool phone = false;
  LINECALLBACK callback = nullptr;
  // Created in Initialize and released in Shutdown. Events for this application are posted here,
  // so its callback runs from the message loop.
  HWND window;
};

// One lineOpen. Several entries may name the same device, and the provider's device stays open
// until the last of them closes.
struct Line {
  HLINEAPP app = 0;
  DWORD device = 0;
  // The callback instance given to lineOpen, handed back as the instance argument of the line's
  // events.
  DWORD cookie = 0;
  DWORD privileges = 0;
  DWORD mediaModes = 0;
  // Starts at 0, so ringing is not reported until lineSetStatusMessages asks for it.
  DWORD statusMask = 0;  // LINEDEVSTATE_* reported
};

// One line's handle to a provider call. Handles on different lines can share a callId, each with
// its own privilege and monitoring modes.
struct Call {
  HLINE line = 0;
  DWORD callId = 0;          // the provider's call
  DWORD privilege = 0;       // LINECALLPRIVILEGE_OWNER or _MONITOR
  // Set when the provider reports the state, which is before the queued LINE_CALLSTATE reaches the
  // callback. It stays 0 until the first report.
  DWORD state = 0;           // last state reported to the application
  DWORD digitModes = 0;      // monitored digit modes
  DWORD mediaModes = 0;      // monitored media modes
  bool visible = true;       // false until lineMakeCall's reply hands the handle out
};

struct Phone {
  HPHONEAPP app = 0;
  DWORD device = 0;
  DWORD cookie = 0;
  DWORD privilege = 0;
  DWORD statusMask = 0;
};

// An asynchronous request between its acceptance by Async and the delivery of its reply. Closing
// the owning line or phone removes it, and the reply is then not delivered.
struct Request {
  bool phone = false;
  DWORD owner = 0;           // HLINE, or HPHONE for phone requests
  HCALL call = 0;            // lineMakeCall: the call it creates
  // The pointer is kept past the return of lineMakeCall, so the caller's variable must stay alive
  // until the reply is delivered or the line is closed.
  HCALL* outCall = nullptr;  // lineMakeCall: written at completion
};

// A callback invocation held until its message arrives. The line, phone and call fields are there
// only for the checks in Deliver; the callback gets hDevice, msg, instance and the three
// parameters.
struct Event {
  DWORD app = 0;
  DWORD hDevice = 0, msg = 0, instance = 0, p1 = 0, p2 = 0, p3 = 0;
  HLINE line = 0;            // dropped when this line is closed by then (0: not bound)
  HPHONE phone = 0;
  HCALL call = 0;            // dropped when this call is deallocated by then
  DWORD request = 0;         // a reply: completes this request on delivery
};

// Holds the shared tables and receives the provider's reports. A report becomes an Event in Queue,
// which posts its number to the application's window; Deliver later checks that the handles still
// exist and calls the callback. The sink methods therefore never run application code themselves,
// and a handle closed in between silences what was still queued for it. The public functions below
// work on the same tables, and there is no locking here.
class Core : public ITapiSink {
 public:
  ITapiProvider* provider = nullptr;
  // Applications, lines, calls and phones all draw from this counter, so a handle number is not
  // reused when its entry goes, short of the counter wrapping.
  DWORD nextHandle = 0x1000;
  DWORD nextRequest = 0;
  DWORD nextCallId = 0;
  uint64_t nextEvent = 0;
  std::map<DWORD, App> apps;
  std::map<DWORD, Line> lines;
  std::map<DWORD, Call> calls;
  std::map<DWORD, Phone> phones;
  std::map<DWORD, Request> requests;
  std::map<uint64_t, Event> events;

  DWORD NewHandle() { return nextHandle++; }
  DWORD NewRequestId() {
    // The remainder makes the count wrap: 0x7FFFFFFE gives 0x7FFFFFFF, and 0x7FFFFFFF gives 0 + 1
    // = 1. A negative LONG is an error to the callers, so an id must not reach the sign bit.
    nextRequest = nextRequest % 0x7FFFFFFF + 1;  // positive, never 0, below the sign bit
    return nextRequest;
  }

  // Stores the event under a fresh number and posts that number. Events of an application that has
  // already shut down are discarded here.
  void Queue(Event e) {
    auto app = apps.find(e.app);
    if (app == apps.end()) return;
    uint64_t seq = ++nextEvent;
    events[seq] = e;
    PostMessage(app->second.window, WM_TAPI_EVENT, seq, 0);
  }

  // Runs from the application's window procedure. The event is checked against the tables as they
  // stand now, not as they were when it was queued.
  void Deliver(uint64_t seq) {
    auto it = events.find(seq);
    if (it == events.end()) return;
    // Copied and erased before the callback runs, because the callback may call back into these
    // functions and change the tables.
    Event e = it->second;
    events.erase(it);
    auto app = apps.find(e.app);
    if (app == apps.end()) return;
    // LINE_CLOSE is let through because its line entry has already been removed by the time it is
    // queued. Other events of a closed line are dropped.
    if (e.line && !lines.count(e.line) && e.msg != LINE_CLOSE) return;
    if (e.phone && !phones.count(e.phone)) return;
    if (e.call && !calls.count(e.call)) return;
    // A reply settles its request now, not when the provider finished, so a close between the two
    // still cancels it.
    if (e.request) {
      auto r = requests.find(e.request);
      if (r == requests.end()) return;  // cancelled by a close
      Request req = r->second;
      requests.erase(r);
      if (req.call) {
        auto c = calls.find(req.call);
        // The result travels as a DWORD in p2 and is read as signed again: negative means the call
        // failed.
        if (static_cast<LONG>(e.p2) >= 0 && c != calls.end()) {
          // The handle becomes usable and is written to the caller's variable before the callback,
          // so the application can use it while handling LINE_REPLY.
          c->second.visible = true;
          if (req.outCall) *req.outCall = req.call;
        } else if (c != calls.end()) {
          // The call was never made, so its hidden handle goes, and the provider's call with it if
          // no other line holds a handle.
          DropCallEntry(req.call);
        }
      }
    }
    // Read before the call, and nothing of the application's entry is used afterwards, since the
    // callback may shut the application down.
    LINECALLBACK callback = app->second.callback;
    if (callback) callback(e.hDevice, e.msg, e.instance, e.p1, e.p2, e.p3);
  }

  // Forgets one application handle of a call; the provider forgets the call with its last one.
  void DropCallEntry(HCALL h) {
    // An unknown handle is ignored. The callId is saved before the erase, and the search for other
    // holders comes after it so that this handle does not count itself.
    auto it = calls.find(h);
    if (it == calls.end()) return;
    DWORD callId = it->second.callId;
    calls.erase(it);
    bool stillHeld = std::any_of(calls.begin(), calls.end(), [&](auto& c) { return c.second.callId == callId; });
    if (!stillHeld && provider) provider->Deallocate(callId);
  }

  // Matches the phone flag as well as the owner, so that line and phone requests are kept apart. A
  // provider that still finishes a cancelled request finds no entry in RequestDone.
  void CancelRequestsOf(DWORD owner, bool phone) {
    std::erase_if(requests, [&](auto& r) { return r.second.owner == owner && r.second.phone == phone; });
  }

  // Takes down a line with its calls and pending requests. tellProvider is false when the provider
  // closed the device itself or is being replaced; it holds back only CloseLine, while dropping
  // the calls may still reach the provider through Deallocate.
  void CloseLineEntry(HLINE h, bool tellProvider) {
    auto it = lines.find(h);
    if (it == lines.end()) return;
    DWORD device = it->second.device;
    // Handles are gathered first because DropCallEntry erases from the map being walked.
    std::vector<HCALL> own;
    for (auto& [hc, c] : calls)
      if (c.line == h) own.push_back(hc);
    for (HCALL hc : own) DropCallEntry(hc);
    CancelRequestsOf(h, false);
    lines.erase(it);
    // Checked after the erase, so only other handles count. With device 0 open twice, the first
    // close leaves the provider's line open and the second one closes it.
    bool deviceStillOpen = std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.second.device == device; });
    if (tellProvider && !deviceStillOpen && provider) provider->CloseLine(device);
  }

  // The phone counterpart of CloseLineEntry. Phones have no calls, so only the pending requests go
  // with the entry.
  void ClosePhoneEntry(HPHONE h, bool tellProvider) {
    auto it = phones.find(h);
    if (it == phones.end()) return;
    DWORD device = it->second.device;
    CancelRequestsOf(h, true);
    phones.erase(it);
    bool stillOpen = std::any_of(phones.begin(), phones.end(), [&](auto& p) { return p.second.device == device; });
    if (tellProvider && !stillOpen && provider) provider->ClosePhone(device);
  }

  // Returns the line's handle for a provider call, or 0 if it has none. Hidden handles are found
  // too, so a state report during lineMakeCall does not create a second handle.
  HCALL CallOn(HLINE line, DWORD callId) {
    for (auto& [h, c] : calls)
      if (c.line == line && c.callId == callId) return h;
    return 0;
  }

  // Binds the event to its line, and to its call when one is given, so that Deliver drops it once
  // either is gone.
  void LineEvent(HLINE hLine, const Line& line, DWORD hDevice, DWORD msg, DWORD p1, DWORD p2, DWORD p3,
                 HCALL call = 0) {
    Queue(Event{line.app, hDevice, msg, line.cookie, p1, p2, p3, hLine, 0, call, 0});
  }

  // --- ITapiSink -----------------------------------------------------------------------------
  DWORD NewCallId() override { return ++nextCallId; }

  // The request stays in the table here and is removed in Deliver. The reply carries the request
  // id in p1 and the result in p2, with the owner's cookie as instance.
  void RequestDone(DWORD requestId, LONG result) override {
    auto r = requests.find(requestId);
    if (r == requests.end()) return;
    const Request& req = r->second;
    if (req.phone) {
      auto p = phones.find(req.owner);
      if (p == phones.end()) return;
      Queue(Event{p->second.app, 0, PHONE_REPLY, p->second.cookie, requestId, static_cast<DWORD>(result), 0, 0,
                  req.owner, 0, requestId});
    } else {
      auto l = lines.find(req.owner);
      if (l == lines.end()) return;
      Queue(Event{l->second.app, 0, LINE_REPLY, l->second.cookie, requestId, static_cast<DWORD>(result), 0,
                  req.owner, 0, 0, requestId});
    }
  }

  // Reports a state to the lines open on the device. A line without a handle for the call gets one
  // here, which is how incoming calls first reach an application.
  void CallState(DWORD device, DWORD callId, DWORD state, DWORD mode) override {
    // Hidden handles count as well, so a call being made through lineMakeCall already has its
    // owner and other lines get only monitor handles.
    bool ownerTaken = std::any_of(calls.begin(), calls.end(), [&](auto& c) {
      return c.second.callId == callId && c.second.privilege == LINECALLPRIVILEGE_OWNER;
    });
    std::vector<HLINE> targets;
    for (auto& [h, l] : lines)
      if (l.device == device) targets.push_back(h);
    for (HLINE h : targets) {
      const Line& line = lines[h];
      HCALL hc = CallOn(h, callId);
      // Stays 0 for a handle that already existed. Only the event that introduces a handle carries
      // its privilege in p3.
      DWORD newPrivilege = 0;
      if (!hc) {
        if (state == LINECALLSTATE_IDLE) continue;  // never seen: nothing to tell
        hc = NewHandle();
        Call c;
        c.line = h;
        c.callId = callId;
        c.privilege = (!ownerTaken && (line.privileges & LINECALLPRIVILEGE_OWNER)) ? LINECALLPRIVILEGE_OWNER
                                                                                  : LINECALLPRIVILEGE_MONITOR;
        if (c.privilege == LINECALLPRIVILEGE_OWNER) ownerTaken = true;
        calls[hc] = c;
        newPrivilege = c.privilege;
      }
      // Updated at once, so lineAnswer and lineDeallocateCall judge by the provider's latest
      // report even if the application has not yet received it.
      calls[hc].state = state;
      LineEvent(h, line, hc, LINE_CALLSTATE, state, mode, newPrivilege, hc);
    }
  }

  void CallInfoChanged(DWORD callId, DWORD infoState) override {
    for (auto& [hc, c] : calls) {
      // A hidden handle is skipped because the application does not know its number yet.
      if (c.callId != callId || !c.visible) continue;
      auto l = lines.find(c.line);
      if (l != lines.end()) LineEvent(c.line, l->second, hc, LINE_CALLINFO, infoState, 0, 0, hc);
    }
  }

  // Only lines that asked for LINEDEVSTATE_RINGING are told. The event is about the line, so
  // hDevice is the line handle, and the ring count goes in p3.
  void Ringing(DWORD device, DWORD count) override {
    for (auto& [h, l] : lines)
      if (l.device == device && (l.statusMask & LINEDEVSTATE_RINGING))
        LineEvent(h, l, h, LINE_LINEDEVSTATE, LINEDEVSTATE_RINGING, 0, count);
  }

  void Digit(DWORD callId, char digit, DWORD digitMode) override {
    for (auto& [hc, c] : calls) {
      // Reported only to handles whose mask from lineMonitorDigits includes this mode. A new
      // handle has mask 0 and hears nothing.
      if (c.callId != callId || !(c.digitModes & digitMode)) continue;
      auto l = lines.find(c.line);
      // The digit passes through uint8_t so that a char above 127 is not sign-extended into p1.
      if (l != lines.end())
        LineEvent(c.line, l->second, hc, LINE_MONITORDIGITS, static_cast<uint8_t>(digit), digitMode, GetTickCount(), hc);
    }
  }

  void Media(DWORD callId, DWORD mediaMode) override {
    for (auto& [hc, c] : calls) {
      if (c.callId != callId || !(c.mediaModes & mediaMode)) continue;
      auto l = lines.find(c.line);
      if (l != lines.end()) LineEvent(c.line, l->second, hc, LINE_MONITORMEDIA, mediaMode, 0, GetTickCount(), hc);
    }
  }

  // Ends a lineGenerateDigits. That function has no request id, so completion comes as
  // LINE_GENERATE and not as a reply.
  void Generated(DWORD callId) override {
    for (auto& [hc, c] : calls) {
      if (c.callId != callId) continue;
      auto l = lines.find(c.line);
      if (l != lines.end()) LineEvent(c.line, l->second, hc, LINE_GENERATE, 0, 0, GetTickCount(), hc);
    }
  }

  void LineClosed(DWORD device) override {
    std::vector<HLINE> targets;
    for (auto& [h, l] : lines)
      if (l.device == device) targets.push_back(h);
    for (HLINE h : targets) {
      // A copy, because CloseLineEntry erases the entry and the closing event still needs its
      // application and cookie.
      Line line = lines[h];
      CloseLineEntry(h, false);
      // Queued after the close. Events still waiting for the line are then dropped by Deliver,
      // while this one passes its exception for LINE_CLOSE.
      Queue(Event{line.app, h, LINE_CLOSE, line.cookie, 0, 0, 0, h, 0, 0, 0});
    }
  }

  void PhoneState(DWORD device, DWORD changed) override {
    for (auto& [h, p] : phones)
      if (p.device == device && (p.statusMask & changed))
        Queue(Event{p.app, h, PHONE_STATE, p.cookie, changed & p.statusMask, 0, 0, 0, h, 0, 0});
  }
};

// Created on first use and never destroyed, so it stays valid for code that runs while other
// static objects are torn down.
Core& C() {
  static Core* core = new Core;
  return *core;
}

// Returns null for an unknown handle and also for one of the other kind, so a phone application's
// handle fails in the line functions.
App* FindApp(DWORD h, bool phone) {
  auto it = C().apps.find(h);
  if (it == C().apps.end() || it->second.phone != phone) return nullptr;
  return &it->second;
}
Line* FindLine(HLINE h) {
  auto it = C().lines.find(h);
  return it == C().lines.end() ? nullptr : &it->second;
}
// Treats a hidden handle as unknown, so a call cannot be used until the reply of its lineMakeCall
// has been delivered.
Call* FindCall(HCALL h) {
  auto it = C().calls.find(h);
  return it == C().calls.end() || !it->second.visible ? nullptr : &it->second;
}
Phone* FindPhone(HPHONE h) {
  auto it = C().phones.find(h);
  return it == C().phones.end() ? nullptr : &it->second;
}

// Returns null both without a provider and for an id past its line count. Callers that get a
// device back can therefore use the provider without testing it again.
const TapiLineDevice* LineDevice(DWORD device) {
  if (!C().provider || device >= C().provider->LineCount()) return nullptr;
  return C().provider->Line(device);
}

// Lets the provider name, per function, a deliberate distortion of the returned structure, which
// Marshal applies.
TapiStructFault FaultFor(const char* function) {
  return C().provider ? C().provider->StructFault(function) : TapiStructFault::None;
}

// One string or blob of a structure's variable part.
template <class S>
struct VarPart {
  // Pointers to the members that receive the part's length and its offset from the start of the
  // structure.
  DWORD S::*size;
  DWORD S::*offset;
  std::string bytes;
};

// Writes a filled fixed part and its variable parts into the caller's buffer of dwTotalSize
// bytes. The variable part is written only when all of it fits.
template <class S>
LONG Marshal(S* out, S fixed, const std::vector<VarPart<S>>& parts, TapiStructFault fault, LONG tooSmall) {
  if (!out) return LINEERR_INVALPOINTER;
  DWORD total = out->dwTotalSize;
  // Below the size of the fixed part nothing is written, not even the needed size.
  if (total < sizeof(S)) return tooSmall;
  DWORD needed = sizeof(S);
  for (const auto& p : parts) needed += static_cast<DWORD>(p.bytes.size());
  fixed.dwTotalSize = total;
  fixed.dwNeededSize = needed;
  fixed.dwUsedSize = sizeof(S);
  auto* base = reinterpret_cast<uint8_t*>(out);
  // Needed is reported as one more than whatever the caller brought, so a caller that enlarges its
  // buffer and retries is never satisfied.
  if (fault == TapiStructFault::NeededAlwaysGrows) fixed.dwNeededSize = total + 1;
  if (needed <= total && fault != TapiStructFault::NeededAlwaysGrows) {
    DWORD at = sizeof(S);
    for (const auto& p : parts) {
      std::memcpy(base + at, p.bytes.data(), p.bytes.size());
      fixed.*(p.size) = static_cast<DWORD>(p.bytes.size());
      // An empty part gets offset 0 and not a position that holds no data.
      fixed.*(p.offset) = p.bytes.empty() ? 0 : at;
      at += static_cast<DWORD>(p.bytes.size());
    }
    fixed.dwUsedSize = at;
    // The first part's offset is placed 16 bytes past the end of the used data, whereas the data
    // itself was written at the proper place.
    if (fault == TapiStructFault::OffsetBeyondUsed && !parts.empty()) fixed.*(parts[0].offset) = at + 16;
    if (fault == TapiStructFault::ShortIdString && !parts.empty()) fixed.*(parts[0].size) = 2;
  }
  // Copied last, since the loop above fills sizes and offsets into the local copy while writing
  // the data straight to the caller's buffer.
  std::memcpy(out, &fixed, sizeof(S));
  return 0;
}

// The value's four bytes as they lie in memory, for use as binary string data.
std::string Dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

LONG FillVarString(VARSTRING* out, DWORD format, std::string bytes, const char* function) {
  VARSTRING fixed{};
  fixed.dwStringFormat = format;
  return Marshal<VARSTRING>(out, fixed, {{&VARSTRING::dwStringSize, &VARSTRING::dwStringOffset, std::move(bytes)}},
                            FaultFor(function), LINEERR_STRUCTURETOOSMALL);
}

// Sets call and returns 0 only for a visible handle with owner privilege. A monitor's handle gives
// LINEERR_NOTOWNER and not a bad-handle error.
LONG CheckOwner(HCALL hCall, Call*& call) {
  call = FindCall(hCall);
  if (!call || !FindLine(call->line)) return LINEERR_INVALCALLHANDLE;
  if (call->privilege != LINECALLPRIVILEGE_OWNER) return LINEERR_NOTOWNER;
  return 0;
}

// Sends an asynchronous request to the provider; a positive id or the provider's refusal.
template <class Fn>
LONG Async(bool phone, DWORD owner, Fn&& send, HCALL makesCall = 0, HCALL* outCall = nullptr) {
  DWORD id = C().NewRequestId();
  // Entered before sending, because a provider may report RequestDone from inside the call and the
  // entry must be there to be found.
  C().requests[id] = Request{phone, owner, makesCall, outCall};
  LONG r = send(id);
  if (r < 0) {
    // A refusal is returned directly. No entry remains, so no reply follows for this id.
    C().requests.erase(id);
    return r;
  }
  return static_cast<LONG>(id);
}

// Shared by lineInitialize and phoneInitialize; the flag picks the error codes and which device
// count is returned. Without a provider it still succeeds, with 0 devices.
LONG Initialize(bool phone, DWORD* lphApp, LINECALLBACK callback, DWORD* lpdwNumDevs) {
  if (!lphApp || !lpdwNumDevs) return phone ? PHONEERR_INVALPARAM : LINEERR_INVALPOINTER;
  auto& core = C();
  // With no provider installed, the modems configured for the user (if any) are the lines.
  if (!core.provider)
    if (ITapiProvider* modems = qvlinux::ConfiguredModemProvider()) TapiSetProvider(modems);
  if (core.provider) {
    // Done before a handle or window exists, so a refusal leaves nothing to undo.
    LONG r = core.provider->Initialize();
    if (r < 0) return r;
  }
  DWORD h = core.NewHandle();
  App app;
  app.phone = phone;
  app.callback = callback;
  // The handler captures nothing and works from the event number alone; Deliver finds the
  // application through the event.
  app.window = AllocateHWnd([](TMessage& m) {
    if (m.Msg == WM_TAPI_EVENT) C().Deliver(m.WParam);
  });
  core.apps[h] = app;
  *lphApp = h;
  *lpdwNumDevs = !core.provider ? 0 : phone ? core.provider->PhoneCount() : core.provider->LineCount();
  return 0;
}

// The handle must exist, which callers check first. Lines and phones close before the
// application's entry goes, and LINE_CLOSE is not sent, since the application asked for this
// itself.
void Shutdown(DWORD h) {
  auto& core = C();
  std::vector<HLINE> ls;
  for (auto& [hl, l] : core.lines)
    if (l.app == h) ls.push_back(hl);
  for (HLINE hl : ls) core.CloseLineEntry(hl, true);
  std::vector<HPHONE> ps;
  for (auto& [hp, p] : core.phones)
    if (p.app == h) ps.push_back(hp);
  for (HPHONE hp : ps) core.ClosePhoneEntry(hp, true);
  // Messages already posted may remain, but their numbers no longer lead to an event.
  std::erase_if(core.events, [&](auto& e) { return e.second.app == h; });
  DeallocateHWnd(core.apps[h].window);
  core.apps.erase(h);
}

// strchr also matches the terminating zero of the set, so a zero character has to be excluded
// first.
bool IsOneOf(char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

}  // namespace

// An empty address passes, because there is no character to reject. lineBlindTransfer therefore
// tests for empty itself.
bool IsDialableAddress(const std::string& address) {
  return std::all_of(address.begin(), address.end(), [](char c) {
    return (c >= '0' && c <= '9') || IsOneOf(c, "*#ABCDabcd,Ww@!PpTt -()+");
  });
}

// Stricter than the address check: letters A to D in upper case only, and no pauses or separators.
// An empty string passes.
bool IsDtmfDigits(const std::string& digits) {
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || IsOneOf(c, "*#ABCD"); });
}

// Null removes the provider. Setting the same one again closes nothing but attaches the core to it
// once more.
void TapiSetProvider(ITapiProvider* provider) {
  auto& core = C();
  if (core.provider && core.provider != provider) {
    // The devices go with their provider: open lines close under their applications (LINE_CLOSE),
    // open phones close, and nothing left can reach the provider that is gone.
    std::vector<HLINE> ls;
    // Handles are copied out because the closing loop erases from the map.
    for (auto& [h, l] : core.lines) ls.push_back(h);
    for (HLINE h : ls) {
      Line line = core.lines[h];
      // Runs while core.provider is still the old one, and dropping calls may call its Deallocate,
      // so the old provider must still be alive here.
      core.CloseLineEntry(h, false);
      core.Queue(Event{line.app, h, LINE_CLOSE, line.cookie, 0, 0, 0, h, 0, 0, 0});
    }
    std::vector<HPHONE> ps;
    for (auto& [h, p] : core.phones) ps.push_back(h);
    for (HPHONE h : ps) core.ClosePhoneEntry(h, false);
  }
  core.provider = provider;
  if (provider) provider->Attach(&C());
}

ITapiProvider* TapiProvider() { return C().provider; }

// The installed provider and the handle and request counters are kept; only applications and what
// hangs on them go.
void TapiResetForTests() {
  auto& core = C();
  std::vector<DWORD> hs;
  for (auto& [h, a] : core.apps) hs.push_back(h);
  for (DWORD h : hs) Shutdown(h);
  core.requests.clear();
  core.events.clear();
}

// --- Line functions ---------------------------------------------------------------------------

LONG lineInitialize(HLINEAPP* lphLineApp, HINSTANCE, LINECALLBACK lpfnCallback, const char*, DWORD* lpdwNumDevs) {
  return Initialize(false, lphLineApp, lpfnCallback, lpdwNumDevs);
}

LONG lineShutdown(HLINEAPP hLineApp) {
  if (!FindApp(hLineApp, false)) return LINEERR_INVALAPPHANDLE;
  Shutdown(hLineApp);
  return 0;
}

LONG lineNegotiateAPIVersion(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD low, DWORD high, DWORD* lpdwAPIVersion,
                             DWORD* lpExtensionID) {
  if (!FindApp(hLineApp, false)) return LINEERR_INVALAPPHANDLE;
  const TapiLineDevice* dev = LineDevice(dwDeviceID);
  if (!dev) return LINEERR_BADDEVICEID;
  if (!lpdwAPIVersion) return LINEERR_INVALPOINTER;
  // The highest version both sides accept, provided it is not below either minimum. An application
  // range of 0x00010003 to 0x00010004 and a device range of 0x00010004 to 0x00020000 give
  // 0x00010004.
  DWORD top = std::min(high, dev->apiHigh);
  if (top < std::max(low, dev->apiLow)) return LINEERR_INCOMPATIBLEAPIVERSION;
  *lpdwAPIVersion = top;
  if (lpExtensionID) *lpExtensionID = 0;
  return 0;
}

LONG lineGetDevCaps(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD, DWORD, LINEDEVCAPS* caps) {
  if (!FindApp(hLineApp, false)) return LINEERR_INVALAPPHANDLE;
  const TapiLineDevice* dev = LineDevice(dwDeviceID);
  if (!dev) return LINEERR_BADDEVICEID;
  LINEDEVCAPS fixed{};
  fixed.dwPermanentLineID = dev->permanentId;
  fixed.dwStringFormat = dev->nameAscii ? STRINGFORMAT_ASCII : 2;
  fixed.dwNumAddresses = 1;
  fixed.dwBearerModes = dev->bearerModes;
  fixed.dwMaxRate = 57600;
  fixed.dwMediaModes = dev->mediaModes;
  fixed.dwMonitorDigitModes = dev->monitorDigitModes;
  fixed.dwGenerateDigitModes = LINEDIGITMODE_DTMF;
  std::vector<VarPart<LINEDEVCAPS>> parts;
  // The name is stored with its terminating zero, which counts in its size: "Modem" takes 6 bytes.
  // Without a name, size and offset stay 0.
  if (!dev->name.empty())
    parts.push_back({&LINEDEVCAPS::dwLineNameSize, &LINEDEVCAPS::dwLineNameOffset, dev->name + std::string(1, '\0')});
  return Marshal(caps, fixed, parts, FaultFor("lineGetDevCaps"), LINEERR_STRUCTURETOOSMALL);
}

LONG lineGetAddressCaps(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAddressID, DWORD, DWORD, LINEADDRESSCAPS* caps) {
  if (!FindApp(hLineApp, false)) return LINEERR_INVALAPPHANDLE;
  const TapiLineDevice* dev = LineDevice(dwDeviceID);
  if (!dev) return LINEERR_BADDEVICEID;
  // Address 0 is the only one, matching the dwNumAddresses of 1 in lineGetDevCaps.
  if (dwAddressID != 0) return LINEERR_INVALPARAM;
  LINEADDRESSCAPS fixed{};
  fixed.dwLineDeviceID = dwDeviceID;
  fixed.dwCallerIDFlags = dev->addressCallerIdFlags;
  fixed.dwMaxNumActiveCalls = 1;
  return Marshal<LINEADDRESSCAPS>(caps, fixed, {}, TapiStructFault::None, LINEERR_STRUCTURETOOSMALL);
}

LONG lineOpen(HLINEAPP hLineApp, DWORD dwDeviceID, HLINE* lphLine, DWORD dwAPIVersion, DWORD, DWORD dwCallbackInstance,
              DWORD dwPrivileges, DWORD dwMediaModes, const LINECALLPARAMS*) {
  if (!FindApp(hLineApp, false)) return LINEERR_INVALAPPHANDLE;
  const TapiLineDevice* dev = LineDevice(dwDeviceID);
  if (!dev) return LINEERR_BADDEVICEID;
  if (!lphLine) return LINEERR_INVALPOINTER;
  if (dwAPIVersion < dev->apiLow || dwAPIVersion > dev->apiHigh) return LINEERR_INCOMPATIBLEAPIVERSION;
  // LINECALLPRIVILEGE_NONE is removed before the test for unknown bits, so it is accepted alone or
  // beside the others.
  DWORD priv = dwPrivileges & ~LINECALLPRIVILEGE_NONE;
  if (priv & ~(LINECALLPRIVILEGE_MONITOR | LINECALLPRIVILEGE_OWNER)) return LINEERR_INVALPRIVSELECT;
  if (priv & LINECALLPRIVILEGE_OWNER) {
    // An owner must name at least one media mode, and only modes the device has, or UNKNOWN.
    // Without owner privilege the modes are not checked.
    if (dwMediaModes == 0 || (dwMediaModes & ~(dev->mediaModes | LINEMEDIAMODE_UNKNOWN)))
      return LINEERR_INVALMEDIAMODE;
  }
  auto& core = C();
  // The provider hears only of the first open of a device. If it refuses, no handle has been made
  // and *lphLine is untouched.
  bool deviceOpen = std::any_of(core.lines.begin(), core.lines.end(), [&](auto& l) { return l.second.device == dwDeviceID; });
  if (!deviceOpen && core.provider) {
    LONG r = core.provider->OpenLine(dwDeviceID, dwPrivileges, dwMediaModes);
    if (r < 0) return r;
  }
  HLINE h = core.NewHandle();
  core.lines[h] = Line{hLineApp, dwDeviceID, dwCallbackInstance, priv, dwMediaModes, 0};
  *lphLine = h;
  return 0;
}

LONG lineClose(HLINE hLine) {
  if (!FindLine(hLine)) return LINEERR_INVALLINEHANDLE;
  C().CloseLineEntry(hLine, true);
  return 0;
}

LONG lineSetStatusMessages(HLINE hLine, DWORD dwLineStates, DWORD) {
  Line* line = FindLine(hLine);
  if (!line) return LINEERR_INVALLINEHANDLE;
  // Replaces the earlier mask and is not added to it, so 0 turns the reports off.
  line->statusMask = dwLineStates;
  return 0;
}

LONG lineGetDevConfig(DWORD dwDeviceID, VARSTRING* lpDeviceConfig, const char* lpszDeviceClass) {
  if (!LineDevice(dwDeviceID)) return LINEERR_BADDEVICEID;
  if (!lpszDeviceClass || std::strcmp(lpszDeviceClass, "comm/datamodem") != 0) return LINEERR_INVALPARAM;
  std::vector<uint8_t> config;
  LONG r = C().provider->GetDevConfig(dwDeviceID, config);
  if (r < 0) return r;
  return FillVarString(lpDeviceConfig, STRINGFORMAT_BINARY, std::string(config.begin(), config.end()), "lineGetDevConfig");
}

LONG lineSetDevConfig(DWORD dwDeviceID, const void* lpDeviceConfig, DWORD dwSize, const char* lpszDeviceClass) {
  if (!LineDevice(dwDeviceID)) return LINEERR_BADDEVICEID;
  if (!lpszDeviceClass || std::strcmp(lpszDeviceClass, "comm/datamodem") != 0) return LINEERR_INVALPARAM;
  // Null is accepted with size 0 and gives the provider an empty configuration.
  if (!lpDeviceConfig && dwSize) return LINEERR_INVALPOINTER;
  auto* p = static_cast<const uint8_t*>(lpDeviceConfig);
  return C().provider->SetDevConfig(dwDeviceID, std::vector<uint8_t>(p, p + dwSize));
}

LONG lineConfigDialog(DWORD dwDeviceID, HWND, const char*) {
  if (!LineDevice(dwDeviceID)) return LINEERR_BADDEVICEID;
  return C().provider->ConfigDialog(dwDeviceID);
}

// Gives the id of the device of another class that belongs to a line or call. The selector decides
// which handle is used, and the other one is ignored.
LONG lineGetID(HLINE hLine, DWORD, HCALL hCall, DWORD dwSelect, VARSTRING* lpDeviceID, const char* lpszDeviceClass) {
  if (!lpszDeviceClass) return LINEERR_INVALPARAM;
  std::string cls = lpszDeviceClass;
  const TapiLineDevice* dev = nullptr;
  Call* call = nullptr;
  if (dwSelect == LINECALLSELECT_CALL) {
    call = FindCall(hCall);
    if (!call) return LINEERR_INVALCALLHANDLE;
    dev = LineDevice(C().lines[call->line].device);
  } else if (dwSelect == LINECALLSELECT_LINE || dwSelect == LINECALLSELECT_ADDRESS) {
    Line* line = FindLine(hLine);
    if (!line) return LINEERR_INVALLINEHANDLE;
    dev = LineDevice(line->device);
  } else {
    return LINEERR_INVALPARAM;
  }
  if (!dev) return LINEERR_NODEVICE;
  const char* fn = "lineGetID";
  if (cls == "wave/in" || cls == "wave/out") {
    if (!dev->hasWave) return LINEERR_NODEVICE;
    return FillVarString(lpDeviceID, STRINGFORMAT_BINARY, Dword(cls == "wave/in" ? dev->waveIn : dev->waveOut), fn);
  }
  if (cls == "tapi/phone") {
    if (dev->phoneDevice < 0) return LINEERR_NODEVICE;
    return FillVarString(lpDeviceID, STRINGFORMAT_BINARY, Dword(static_cast<DWORD>(dev->phoneDevice)), fn);
  }
  if (cls == "comm/datamodem") {
    if (!dev->hasDataModem) return LINEERR_NODEVICE;
    // Without a call there is no connection to hand out, so a line or address selection gets the
    // permanent id in place of a handle.
    if (!call) return FillVarString(lpDeviceID, STRINGFORMAT_BINARY, Dword(dev->permanentId), fn);
    HANDLE handle;
    LONG r = C().provider->DataHandle(call->callId, handle);
    if (r < 0) return r;
    // The handle (an id of the handle table, 8 bytes), then the device's name.
    std::string bytes(reinterpret_cast<const char*>(&handle.id), 8);
    bytes += dev->name + std::string(1, '\0');
    if (!lpDeviceID) return LINEERR_INVALPOINTER;
    // Keeps the size the caller offered, for comparison with the needed size once the structure
    // has been overwritten.
    VARSTRING probe = *lpDeviceID;
    LONG m = FillVarString(lpDeviceID, STRINGFORMAT_BINARY, bytes, fn);
    // A caller whose buffer was too small gets no handle: it would never learn to close it.
    if (m < 0 || lpDeviceID->dwNeededSize > probe.dwTotalSize || lpDeviceID->dwStringSize < 8) CloseHandle(handle);
    return m;
  }
  return LINEERR_NODEVICE;
}

// The call gets its handle at once but stays hidden. Deliver reveals it and fills *lphCall on
// success, or removes it on failure, so a positive return is only a request id.
LONG lineMakeCall(HLINE hLine, HCALL* lphCall, const char* lpszDestAddress, DWORD, const LINECALLPARAMS* lpCallParams) {
  Line* line = FindLine(hLine);
  if (!line) return LINEERR_INVALLINEHANDLE;
  if (!lphCall) return LINEERR_INVALPOINTER;
  if (!(line->privileges & LINECALLPRIVILEGE_OWNER)) return LINEERR_NOTOWNER;
  std::string address = lpszDestAddress ? lpszDestAddress : "";
  if (!IsDialableAddress(address)) return LINEERR_INVALADDRESS;
  const TapiLineDevice* dev = LineDevice(line->device);
  // A media mode of 0 in the parameters is not checked and is left to the provider.
  if (lpCallParams && lpCallParams->dwMediaMode &&
      (lpCallParams->dwMediaMode & ~(dev->mediaModes | LINEMEDIAMODE_UNKNOWN)))
    return LINEERR_INVALMEDIAMODE;
  auto& core = C();
  DWORD callId = core.NewCallId();
  HCALL hc = core.NewHandle();
  Call call;
  call.line = hLine;
  call.callId = callId;
  call.privilege = LINECALLPRIVILEGE_OWNER;
  call.visible = false;
  // Entered before the provider is asked, so state reports made during MakeCall find this handle
  // instead of creating another.
  core.calls[hc] = call;
  DWORD device = line->device;
  LONG r = Async(
      false, hLine, [&](DWORD id) { return core.provider->MakeCall(device, callId, id, address, lpCallParams); }, hc,
      lphCall);
  // Refused at once: the entry is erased directly, without Deallocate, since the provider did not
  // take the call.
  if (r < 0) core.calls.erase(hc);
  return r;
}

LONG lineDial(HCALL hCall, const char* lpszDestAddress, DWORD) {
  Call* call;
  // The declared r takes the error and a non-zero value returns it; 0 falls through with call set.
  if (LONG r = CheckOwner(hCall, call)) return r;
  std::string address = lpszDestAddress ? lpszDestAddress : "";
  if (!IsDialableAddress(address)) return LINEERR_INVALADDRESS;
  DWORD callId = call->callId;
  return Async(false, call->line, [&](DWORD id) { return C().provider->Dial(callId, id, address); });
}

LONG lineAnswer(HCALL hCall, const char*, DWORD) {
  Call* call;
  if (LONG r = CheckOwner(hCall, call)) return r;
  // Only a call still offering or accepted can be answered; a connected or idle one is refused
  // before a request is made.
  if (call->state != LINECALLSTATE_OFFERING && call->state != LINECALLSTATE_ACCEPTED) return LINEERR_INVALCALLSTATE;
  DWORD callId = call->callId;
  return Async(false, call->line, [&](DWORD id) { return C().provider->Answer(callId, id); });
}

LONG lineDrop(HCALL hCall, const char*, DWORD) {
  Call* call;
  if (LONG r = CheckOwner(hCall, call)) return r;
  DWORD callId = call->callId;
  return Async(false, call->line, [&](DWORD id) { return C().provider->Drop(callId, id); });
}

LONG lineBlindTransfer(HCALL hCall, const char* lpszDestAddress, DWORD) {
  Call* call;
  if (LONG r = CheckOwner(hCall, call)) return r;
  std::string address = lpszDestAddress ? lpszDestAddress : "";
  if (address.empty() || !IsDialableAddress(address)) return LINEERR_INVALADDRESS;
  DWORD callId = call->callId;
  return Async(false, call->line, [&](DWORD id) { return C().provider->BlindTransfer(callId, id, address); });
}

LONG lineSetCallParams(HCALL hCall, DWORD dwBearerMode, DWORD dwMinRate, DWORD dwMaxRate, const LINEDIALPARAMS*) {
  Call* call;
  if (LONG r = CheckOwner(hCall, call)) return r;
  DWORD callId = call->callId;
  return Async(false, call->line,
               [&](DWORD id) { return C().provider->SetCallParams(callId, id, dwBearerMode, dwMinRate, dwMaxRate); });
}

// A monitor may let go of its handle in any state. The provider's call ends its life here only if
// no other line still holds a handle.
LONG lineDeallocateCall(HCALL hCall) {
  auto it = C().calls.find(hCall);
  if (it == C().calls.end()) return LINEERR_INVALCALLHANDLE;
  // The owner of a live call must drop it first.
  if (it->second.privilege == LINECALLPRIVILEGE_OWNER && it->second.state != LINECALLSTATE_IDLE && it->second.visible)
    return LINEERR_INVALCALLSTATE;
  C().DropCallEntry(hCall);
  return 0;
}

LONG lineGetCallInfo(HCALL hCall, LINECALLINFO* lpCallInfo) {
  Call* call = FindCall(hCall);
  if (!call) return LINEERR_INVALCALLHANDLE;
  TapiCallInfo info;
  // A non-zero result is returned before the caller's buffer is touched.
  if (LONG r = C().provider->CallInfo(call->callId, info)) return r;
  LINECALLINFO fixed{};
  fixed.hLine = call->line;
  fixed.dwLineDeviceID = C().lines[call->line].device;
  fixed.dwBearerMode = info.bearerMode;
  fixed.dwRate = info.rate;
  fixed.dwMediaMode = info.mediaMode;
  fixed.dwCallPrivilege = call->privilege;
  fixed.dwCallerIDFlags = info.callerIdFlags;
  std::vector<VarPart<LINECALLINFO>> parts;
  // Number and name are added independently, so either may be missing and then keeps size and
  // offset 0.
  if (!info.callerId.empty())
    parts.push_back({&LINECALLINFO::dwCallerIDSize, &LINECALLINFO::dwCallerIDOffset, info.callerId + std::string(1, '\0')});
  if (!info.callerIdName.empty())
    parts.push_back(
        {&LINECALLINFO::dwCallerIDNameSize, &LINECALLINFO::dwCallerIDNameOffset, info.callerIdName + std::string(1, '\0')});
  return Marshal(lpCallInfo, fixed, parts, FaultFor("lineGetCallInfo"), LINEERR_STRUCTURETOOSMALL);
}

LONG lineMonitorDigits(HCALL hCall, DWORD dwDigitModes) {
  Call* call = FindCall(hCall);
  if (!call) return LINEERR_INVALCALLHANDLE;
  if (dwDigitModes & ~(LINEDIGITMODE_PULSE | LINEDIGITMODE_DTMF)) return LINEERR_INVALPARAM;
  // Replaces the earlier mask; 0 stops the digits. The provider is then told both masks, since
  // digit and media monitoring share one notification.
  call->digitModes = dwDigitModes;
  C().provider->MonitoringChanged(call->callId, call->digitModes, call->mediaModes);
  return 0;
}

LONG lineMonitorMedia(HCALL hCall, DWORD dwMediaModes) {
  Call* call = FindCall(hCall);
  if (!call) return LINEERR_INVALCALLHANDLE;
  call->mediaModes = dwMediaModes;
  C().provider->MonitoringChanged(call->callId, call->digitModes, call->mediaModes);
  return 0;
}

LONG lineGenerateDigits(HCALL hCall, DWORD dwDigitMode, const char* lpszDigits, DWORD) {
  Call* call;
  if (LONG r = CheckOwner(hCall, call)) return r;
  if (dwDigitMode != LINEDIGITMODE_DTMF && dwDigitMode != LINEDIGITMODE_PULSE) return LINEERR_INVALPARAM;
  std::string digits = lpszDigits ? lpszDigits : "";
  if (!IsDtmfDigits(digits)) return LINEERR_INVALDIGITS;
  // Returns the provider's result directly and creates no request; the end of the tones is
  // reported through Generated.
  return C().provider->GenerateDigits(call->callId, digits);
}

// --- Phone functions --------------------------------------------------------------------------

LONG phoneInitialize(HPHONEAPP* lphPhoneApp, HINSTANCE, PHONECALLBACK lpfnCallback, const char*, DWORD* lpdwNumDevs) {
  return Initialize(true, lphPhoneApp, lpfnCallback, lpdwNumDevs);
}

LONG phoneShutdown(HPHONEAPP hPhoneApp) {
  if (!FindApp(hPhoneApp, true)) return PHONEERR_INVALAPPHANDLE;
  Shutdown(hPhoneApp);
  return 0;
}

LONG phoneGetDevCaps(HPHONEAPP hPhoneApp, DWORD dwDeviceID, DWORD, DWORD, PHONECAPS* caps) {
  if (!FindApp(hPhoneApp, true)) return PHONEERR_INVALAPPHANDLE;
  auto* provider = C().provider;
  // Tests the provider as well as the count, so without a provider each id is a bad device.
  if (!provider || dwDeviceID >= provider->PhoneCount()) return PHONEERR_BADDEVICEID;
  const TapiPhoneDevice* dev = provider->Phone(dwDeviceID);
  if (!dev) return PHONEERR_NODEVICE;
  PHONECAPS fixed{};
  fixed.dwPermanentPhoneID = dwDeviceID;
  fixed.dwStringFormat = STRINGFORMAT_ASCII;
  fixed.dwHookSwitchDevs = dev->hookSwitchDevs;
  fixed.dwHandsetHookSwitchModes = dev->handsetModes;
  fixed.dwSpeakerHookSwitchModes = dev->speakerModes;
  fixed.dwVolumeFlags = dev->volumeFlags;
  fixed.dwGainFlags = dev->gainFlags;
  return Marshal<PHONECAPS>(caps, fixed, {}, TapiStructFault::None, PHONEERR_STRUCTURETOOSMALL);
}

LONG phoneOpen(HPHONEAPP hPhoneApp, DWORD dwDeviceID, HPHONE* lphPhone, DWORD, DWORD, DWORD dwCallbackInstance,
               DWORD dwPrivilege) {
  if (!FindApp(hPhoneApp, true)) return PHONEERR_INVALAPPHANDLE;
  auto& core = C();
  if (!core.provider || dwDeviceID >= core.provider->PhoneCount()) return PHONEERR_BADDEVICEID;
  if (dwPrivilege != PHONEPRIVILEGE_MONITOR && dwPrivilege != PHONEPRIVILEGE_OWNER) return PHONEERR_INVALPRIVILEGE;
  if (!lphPhone) return PHONEERR_INVALPARAM;
  // As with lines, the provider opens the phone only for its first handle, with the privilege that
  // this first caller asked for.
  bool open = std::any_of(core.phones.begin(), core.phones.end(), [&](auto& p) { return p.second.device == dwDeviceID; });
  if (!open) {
    LONG r = core.provider->OpenPhone(dwDeviceID, dwPrivilege);
    if (r < 0) return r;
  }
  HPHONE h = core.NewHandle();
  core.phones[h] = Phone{hPhoneApp, dwDeviceID, dwCallbackInstance, dwPrivilege, 0};
  *lphPhone = h;
  return 0;
}

LONG phoneClose(HPHONE hPhone) {
  if (!FindPhone(hPhone)) return PHONEERR_INVALPHONEHANDLE;
  C().ClosePhoneEntry(hPhone, true);
  return 0;
}

LONG phoneSetStatusMessages(HPHONE hPhone, DWORD dwPhoneStates, DWORD, DWORD) {
  Phone* phone = FindPhone(hPhone);
  if (!phone) return PHONEERR_INVALPHONEHANDLE;
  phone->statusMask = dwPhoneStates;
  return 0;
}

LONG phoneGetStatus(HPHONE hPhone, PHONESTATUS* lpPhoneStatus) {
  Phone* phone = FindPhone(hPhone);
  if (!phone) return PHONEERR_INVALPHONEHANDLE;
  PHONESTATUS fixed{};
  // The provider writes the hook modes straight into the fixed part, before the caller's buffer is
  // looked at.
  if (LONG r = C().provider->PhoneStatus(phone->device, fixed.dwHandsetHookSwitchMode, fixed.dwSpeakerHookSwitchMode))
    return r;
  return Marshal<PHONESTATUS>(lpPhoneStatus, fixed, {}, TapiStructFault::None, PHONEERR_STRUCTURETOOSMALL);
}

namespace {
// The common path of the phone setters: checks handle and privilege, then sends through Async with
// the phone as owner, so closing the phone cancels the request.
template <class Fn>
LONG PhoneRequest(HPHONE hPhone, bool needsOwner, Fn&& send) {
  Phone* phone = FindPhone(hPhone);
  if (!phone) return PHONEERR_INVALPHONEHANDLE;
  if (needsOwner && phone->privilege != PHONEPRIVILEGE_OWNER) return PHONEERR_NOTOWNER;
  DWORD device = phone->device;
  return Async(true, hPhone, [&](DWORD id) { return send(device, id); });
}
// Volume and gain apply to one device at a time, so a mask with both bits set is refused, though
// phoneSetHookSwitch accepts it.
bool OneHookSwitchDev(DWORD dev) { return dev == PHONEHOOKSWITCHDEV_HANDSET || dev == PHONEHOOKSWITCHDEV_SPEAKER; }
}  // namespace

LONG phoneSetHookSwitch(HPHONE hPhone, DWORD dwHookSwitchDevs, DWORD dwHookSwitchMode) {
  if (!dwHookSwitchDevs || (dwHookSwitchDevs & ~(PHONEHOOKSWITCHDEV_HANDSET | PHONEHOOKSWITCHDEV_SPEAKER)))
    return FindPhone(hPhone) ? PHONEERR_INVALHOOKSWITCHDEV : PHONEERR_INVALPHONEHANDLE;
  switch (dwHookSwitchMode) {
    case PHONEHOOKSWITCHMODE_ONHOOK:
    case PHONEHOOKSWITCHMODE_MIC:
    case PHONEHOOKSWITCHMODE_SPEAKER:
    case PHONEHOOKSWITCHMODE_MICSPEAKER:
      break;
    default:
      return FindPhone(hPhone) ? PHONEERR_INVALHOOKSWITCHMODE : PHONEERR_INVALPHONEHANDLE;
  }
  return PhoneRequest(hPhone, true, [&](DWORD device, DWORD id) {
    return C().provider->SetHookSwitch(device, id, dwHookSwitchDevs, dwHookSwitchMode);
  });
}

LONG phoneSetVolume(HPHONE hPhone, DWORD dwHookSwitchDev, DWORD dwVolume) {
  if (!OneHookSwitchDev(dwHookSwitchDev)) return FindPhone(hPhone) ? PHONEERR_INVALHOOKSWITCHDEV : PHONEERR_INVALPHONEHANDLE;
  return PhoneRequest(hPhone, true, [&](DWORD device, DWORD id) {
    // Values above the 16-bit range are limited and not refused: 0x12000 is sent as 0xFFFF.
    return C().provider->SetVolume(device, id, dwHookSwitchDev, std::min<DWORD>(dwVolume, 0xFFFF));
  });
}

LONG phoneSetGain(HPHONE hPhone, DWORD dwHookSwitchDev, DWORD dwGain) {
  if (!OneHookSwitchDev(dwHookSwitchDev)) return FindPhone(hPhone) ? PHONEERR_INVALHOOKSWITCHDEV : PHONEERR_INVALPHONEHANDLE;
  return PhoneRequest(hPhone, true, [&](DWORD device, DWORD id) {
    // Limited in the same way as the volume.
    return C().provider->SetGain(device, id, dwHookSwitchDev, std::min<DWORD>(dwGain, 0xFFFF));
  });
}

}  // namespace tapi
}  // namespace win
