// The telephony layer with the simulated exchange as its provider: delivery through the loop,
// request ids, out-handles at completion, monitoring masks, marshalling, address checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/SimExchange.h"
#include "vcl/Forms.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"
#include "win/Tapi.h"

namespace {

using namespace win::tapi;
using win::DWORD;
using win::LONG;

// Drives the line and phone API against a simulated exchange with two lines and checks return
// codes, handles and messages. SetUp registers Record as the callback of both APIs, so line and
// phone messages gather in gEvents in order of arrival. A test makes a request, calls Pump so that
// the loop delivers what is queued, then reads the outcome with Take. Refusals come back at once
// as the function's result. gEvents is global because the callback is a plain function, so SetUp
// empties it first.
struct Event {
  DWORD device, msg, instance, p1, p2, p3;
};
std::vector<Event> gEvents;
void Record(DWORD device, DWORD msg, DWORD instance, DWORD p1, DWORD p2, DWORD p3) {
  gEvents.push_back({device, msg, instance, p1, p2, p3});
}

class TapiLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    gEvents.clear();
    sim::SimLineConfig a;
    a.number = "100";
    sim::SimLineConfig b;
    b.number = "200";
    ex.AddLine(a);
    ex.AddLine(b);
    ASSERT_EQ(lineInitialize(&app, nullptr, &Record, nullptr, &lines), 0);
    ASSERT_EQ(phoneInitialize(&phoneApp, nullptr, &Record, nullptr, &phones), 0);
  }
  // Runs before the fixture's members are destroyed, so the layer is reset while the exchange and
  // the fake clock still exist.
  void TearDown() override { win::TapiResetForTests(); }
  // Uses EXPECT_EQ because ASSERT_EQ needs a function returning void; after a failed open the test
  // still goes on with h.
  HLINE Open(DWORD device, DWORD instance, DWORD privileges = LINECALLPRIVILEGE_OWNER | LINECALLPRIVILEGE_MONITOR) {
    HLINE h = 0;
    EXPECT_EQ(lineOpen(app, device, &h, 0x00020009, 0, instance, privileges, LINEMEDIAMODE_DATAMODEM, nullptr), 0);
    return h;
  }
  void Pump() { win::DispatchPending(); }
  // Copies the matching events and leaves gEvents as it is, so a later Take counts the earlier
  // ones again.
  std::vector<Event> Take(DWORD msg) {
    std::vector<Event> out;
    for (auto& e : gEvents)
      if (e.msg == msg) out.push_back(e);
    return out;
  }

  win::ScopedFakeClock clock;
  sim::SimExchange ex;
  HLINEAPP app = 0;
  HPHONEAPP phoneApp = 0;
  DWORD lines = 0, phones = 0;
};

TEST_F(TapiLayer, RepliesArriveThroughTheLoopAndTheCallHandleAtCompletion) {
  HLINE h = Open(0, 7);
  HCALL call = 0;
  // A positive result is a request id, not success: the outcome follows in a LINE_REPLY whose p1
  // is this id and whose p2 is 0.
  LONG id = lineMakeCall(h, &call, "555", 0, nullptr);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(gEvents.empty());  // nothing inside the call
  // The handle is written through the pointer during Pump, so the variable must outlive the call
  // that was given its address.
  EXPECT_EQ(call, 0u);
  Pump();
  ASSERT_FALSE(Take(LINE_REPLY).empty());
  auto reply = Take(LINE_REPLY)[0];
  EXPECT_EQ(reply.p1, static_cast<DWORD>(id));
  EXPECT_EQ(reply.p2, 0u);
  EXPECT_EQ(reply.instance, 7u);
  EXPECT_NE(call, 0u);
  auto states = Take(LINE_CALLSTATE);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states[0].device, call);
}

TEST_F(TapiLayer, CallHandleIsNeverWrittenOnceTheLineIsClosed) {
  HLINE h = Open(0, 7);
  HCALL call = 0;
  ASSERT_GT(lineMakeCall(h, &call, "555", 0, nullptr), 0);
  // Closing with the request still pending cancels both effects of its completion: Pump neither
  // writes call nor delivers a reply. Otherwise a caller that had already returned would have its
  // old stack overwritten.
  ASSERT_EQ(lineClose(h), 0);
  Pump();
  EXPECT_EQ(call, 0u);
  EXPECT_TRUE(gEvents.empty());
}

TEST_F(TapiLayer, DevicesCloseWithTheirProvider) {
  HLINE h = Open(0, 7);
  HCALL call = 0;
  ASSERT_GT(lineMakeCall(h, &call, "555", 0, nullptr), 0);
  Pump();
  ASSERT_NE(call, 0u);
  HPHONE phone = 0;
  ASSERT_EQ(phoneOpen(phoneApp, 0, &phone, 0x00020009, 0, 9, PHONEPRIVILEGE_OWNER), 0);
  gEvents.clear();
  win::TapiSetProvider(nullptr);  // the exchange goes away under open devices
  Pump();
  auto closes = Take(LINE_CLOSE);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].device, h);
  EXPECT_EQ(closes[0].instance, 7u);
  // The call, line and phone handles end with the provider, and each kind is refused with its own
  // error code.
  EXPECT_EQ(lineDrop(call, nullptr, 0), LINEERR_INVALCALLHANDLE);
  HCALL next = 0;
  EXPECT_EQ(lineMakeCall(h, &next, "555", 0, nullptr), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(phoneSetHookSwitch(phone, PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_MIC), PHONEERR_INVALPHONEHANDLE);
}

TEST_F(TapiLayer, RequestIdsArePositiveAndUniqueAcrossLineAndPhone) {
  HLINE h = Open(0, 7);
  HPHONE ph = 0;
  ASSERT_EQ(phoneOpen(phoneApp, 0, &ph, 0x00020009, 0, 8, PHONEPRIVILEGE_OWNER), 0);
  std::vector<LONG> ids;
  HCALL call = 0;
  ids.push_back(lineMakeCall(h, &call, "555", 0, nullptr));
  // The same request three times over must still give three ids. No Pump runs in this test, so
  // replies are outstanding together, which is when a repeated id would confuse them.
  for (int i = 0; i < 3; ++i) ids.push_back(phoneSetGain(ph, PHONEHOOKSWITCHDEV_HANDSET, 100));
  ids.push_back(phoneSetHookSwitch(ph, PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_MIC));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(ids[i], 0);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

TEST_F(TapiLayer, DeallocatedCallHandleIsInvalid) {
  HLINE h = Open(0, 7);
  HCALL call = 0;
  ASSERT_GT(lineMakeCall(h, &call, "555", 0, nullptr), 0);
  Pump();
  EXPECT_EQ(lineDeallocateCall(call), LINEERR_INVALCALLSTATE);  // still up: drop it first
  // The drop is asynchronous: a positive result says it was accepted, and Pump must run before the
  // handle can be freed.
  ASSERT_GT(lineDrop(call, nullptr, 0), 0);
  Pump();
  EXPECT_EQ(lineDeallocateCall(call), 0);
  LINECALLINFO info{};
  info.dwTotalSize = sizeof info;
  EXPECT_EQ(lineGetCallInfo(call, &info), LINEERR_INVALCALLHANDLE);
}

TEST_F(TapiLayer, RingsOnlyAfterStatusMessagesAndDigitsOnlyWhileMonitored) {
  HLINE h = Open(0, 7);
  // No status mask is set yet, so this ring is discarded, not held back: the one event seen later
  // has p3 = 2, from the second ring.
  ex.Ring(0, 1);
  Pump();
  EXPECT_TRUE(Take(LINE_LINEDEVSTATE).empty());
  ASSERT_EQ(lineSetStatusMessages(h, LINEDEVSTATE_RINGING, 0), 0);
  ex.Ring(0, 2);
  Pump();
  ASSERT_EQ(Take(LINE_LINEDEVSTATE).size(), 1u);
  EXPECT_EQ(Take(LINE_LINEDEVSTATE)[0].p3, 2u);

  DWORD c = ex.Offer(0, {"9", "X"});
  Pump();
  HCALL call = Take(LINE_CALLSTATE).back().device;
  ex.RemoteDigit(c, '5');
  ex.RemoteTone(c, LINEMEDIAMODE_G3FAX);
  Pump();
  EXPECT_TRUE(Take(LINE_MONITORDIGITS).empty());
  EXPECT_TRUE(Take(LINE_MONITORMEDIA).empty());
  ASSERT_EQ(lineMonitorDigits(call, LINEDIGITMODE_DTMF), 0);
  ASSERT_EQ(lineMonitorMedia(call, LINEMEDIAMODE_G4FAX), 0);
  ex.RemoteDigit(c, '5');
  ex.RemoteDigit(c, '6', LINEDIGITMODE_PULSE);
  ex.RemoteTone(c, LINEMEDIAMODE_G3FAX);
  Pump();
  // Three digits were sent and one is reported: the first '5' came before monitoring began, and
  // the pulse '6' is outside the DTMF mask.
  ASSERT_EQ(Take(LINE_MONITORDIGITS).size(), 1u);
  EXPECT_EQ(Take(LINE_MONITORDIGITS)[0].p1, static_cast<DWORD>('5'));
  EXPECT_TRUE(Take(LINE_MONITORMEDIA).empty());
}

TEST_F(TapiLayer, PhoneStatesFollowTheirMask) {
  HPHONE ph = 0;
  ASSERT_EQ(phoneOpen(phoneApp, 0, &ph, 0x00020009, 0, 8, PHONEPRIVILEGE_OWNER), 0);
  ex.SetHook(0, PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_MIC);
  Pump();
  EXPECT_TRUE(Take(PHONE_STATE).empty());
  ASSERT_EQ(phoneSetStatusMessages(ph, PHONESTATE_HANDSETHOOKSWITCH, 0, 0), 0);
  // Two changes, one match: the speaker's is outside the handset mask, so the single PHONE_STATE
  // is the handset going on hook.
  ex.SetHook(0, PHONEHOOKSWITCHDEV_SPEAKER, PHONEHOOKSWITCHMODE_MIC);
  ex.SetHook(0, PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_ONHOOK);
  Pump();
  ASSERT_EQ(Take(PHONE_STATE).size(), 1u);
  EXPECT_EQ(Take(PHONE_STATE)[0].p1, PHONESTATE_HANDSETHOOKSWITCH);
}

TEST_F(TapiLayer, VariableStructuresReportWhatTheyNeed) {
  // Three buffer sizes give three answers. Below the fixed part the call fails; at exactly the
  // fixed part it returns 0 but asks for more; at the needed size it also fills in the name. A
  // caller must compare dwNeededSize with dwTotalSize even after a 0.
  std::vector<uint8_t> small(sizeof(LINEDEVCAPS) - 4, 0);
  auto* caps = reinterpret_cast<LINEDEVCAPS*>(small.data());
  caps->dwTotalSize = static_cast<DWORD>(small.size());
  EXPECT_EQ(lineGetDevCaps(app, 0, 0x00020009, 0, caps), LINEERR_STRUCTURETOOSMALL);

  std::vector<uint8_t> fixed(sizeof(LINEDEVCAPS), 0);
  caps = reinterpret_cast<LINEDEVCAPS*>(fixed.data());
  caps->dwTotalSize = sizeof(LINEDEVCAPS);
  ASSERT_EQ(lineGetDevCaps(app, 0, 0x00020009, 0, caps), 0);
  EXPECT_GT(caps->dwNeededSize, caps->dwTotalSize);
  EXPECT_EQ(caps->dwUsedSize, sizeof(LINEDEVCAPS));
  EXPECT_EQ(caps->dwLineNameSize, 0u);  // nothing of the variable part when it does not fit

  // caps still points into fixed here, so the needed size is read before caps moves to the new
  // buffer.
  std::vector<uint8_t> whole(caps->dwNeededSize, 0);
  caps = reinterpret_cast<LINEDEVCAPS*>(whole.data());
  caps->dwTotalSize = static_cast<DWORD>(whole.size());
  ASSERT_EQ(lineGetDevCaps(app, 0, 0x00020009, 0, caps), 0);
  EXPECT_EQ(caps->dwUsedSize, caps->dwNeededSize);
  ASSERT_LE(caps->dwLineNameOffset + caps->dwLineNameSize, caps->dwUsedSize);
  EXPECT_STREQ(reinterpret_cast<const char*>(whole.data() + caps->dwLineNameOffset), "Simulated Modem");
}

TEST_F(TapiLayer, AddressesAndDigitsOutsideTheDialableAlphabetNeverReachTheProvider) {
  // The address alphabet is wider than the digit one: "W123" and "*70,,555#" pass as addresses but
  // fail as digits over the W and the commas, while "ABCD" passes both because A to D are DTMF
  // tones. Line ends, escape and ';' fail both.
  struct Case {
    const char* text;
    bool address, digits;
  } cases[] = {
      {"5551234", true, true},     {"W123", true, false},         {"+1 (555) 123-4567", true, false},
      {"*70,,555#", true, false},   {"123\r\nATZ", false, false},  {"12\n", false, false},
      {"1;2", false, false},       {"ABCD", true, true},          {"12\x1b", false, false},
      {"", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDialableAddress(c.text), c.address) << c.text;
    EXPECT_EQ(IsDtmfDigits(c.text), c.digits) << c.text;
  }
  HLINE h = Open(0, 7);
  HCALL call = 0;
  // A modem ends a command at a carriage return, so this text would dial 555 and then hang up with
  // ATH. RequestsOf shows that the exchange got no request.
  EXPECT_EQ(lineMakeCall(h, &call, "555\rATH", 0, nullptr), LINEERR_INVALADDRESS);
  EXPECT_TRUE(ex.RequestsOf("lineMakeCall").empty());
  ASSERT_GT(lineMakeCall(h, &call, "555", 0, nullptr), 0);
  Pump();
  EXPECT_EQ(lineGenerateDigits(call, LINEDIGITMODE_DTMF, "1\r\n2", 0), LINEERR_INVALDIGITS);
  EXPECT_EQ(lineBlindTransfer(call, "2\n00", 0), LINEERR_INVALADDRESS);
  EXPECT_TRUE(ex.RequestsOf("lineGenerateDigits").empty());
  EXPECT_TRUE(ex.RequestsOf("lineBlindTransfer").empty());
}

TEST_F(TapiLayer, MonitorHandlesCannotCommandTheCall) {
  HLINE owner = Open(0, 7);
  HLINEAPP other = 0;
  DWORD n = 0;
  ASSERT_EQ(lineInitialize(&other, nullptr, &Record, nullptr, &n), 0);
  HLINE watcher = 0;
  ASSERT_EQ(lineOpen(other, 0, &watcher, 0x00020009, 0, 9, LINECALLPRIVILEGE_MONITOR, 0, nullptr), 0);
  ex.Offer(0, {"1", "A"});
  Pump();
  HCALL watched = 0, owned = 0;
  // Both open lines report the same offered call, each under its own handle, so the instance given
  // at opening decides which variable gets it.
  for (auto& e : Take(LINE_CALLSTATE)) (e.instance == 9 ? watched : owned) = e.device;
  ASSERT_NE(watched, 0u);
  ASSERT_NE(owned, 0u);
  EXPECT_EQ(lineAnswer(watched, nullptr, 0), LINEERR_NOTOWNER);
  EXPECT_GT(lineAnswer(owned, nullptr, 0), 0);
  (void)owner;
}

TEST_F(TapiLayer, ProviderRefusesMalformedDeviceConfigurations) {
  auto good = sim::ModemDevConfig();
  // Copies the good blob and overwrites four bytes at one offset, so a case made with it differs
  // in a single field.
  auto with = [&](size_t at, DWORD v) {
    auto b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    LONG result;
  } cases[] = {
      {"good", good, 0},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 40), LINEERR_INVALPARAM},
      {"size field lies", with(0, 4000), LINEERR_INVALPARAM},
      {"wrong version", with(4, 7), LINEERR_INVALPARAM},
      {"not a modem", with(DEVCFG_PROVIDERSUBTYPE_OFFSET, 1), LINEERR_INVALPARAM},
      {"provider data outside", with(DEVCFG_PROVIDERSIZE_OFFSET, 0x7FFFFFFF), LINEERR_INVALPARAM},
      {"speaker mode unknown", with(DEVCFG_SPEAKERMODE_OFFSET, 9), LINEERR_INVALPARAM},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lineSetDevConfig(0, c.blob.data(), static_cast<DWORD>(c.blob.size()), "comm/datamodem"), c.result)
        << c.name;
}

TEST_F(TapiLayer, DataHandleOfAConnectedCallIsACommChannelOverAPty) {
  HLINE h = Open(0, 7);
  HCALL call = 0;
  ASSERT_GT(lineMakeCall(h, &call, "555", 0, nullptr), 0);
  Pump();
  std::vector<uint8_t> buf(64, 0);
  auto* vs = reinterpret_cast<VARSTRING*>(buf.data());
  // Claims the header alone although buf holds 64 bytes. The call still returns 0, and
  // dwNeededSize tells the caller to ask again with more room.
  vs->dwTotalSize = sizeof(VARSTRING);
  ASSERT_EQ(lineGetID(0, 0, call, LINECALLSELECT_CALL, vs, "comm/datamodem"), 0);
  EXPECT_GT(vs->dwNeededSize, sizeof(VARSTRING));  // too small: no handle handed out
  vs->dwTotalSize = 64;
  ASSERT_EQ(lineGetID(0, 0, call, LINECALLSELECT_CALL, vs, "comm/datamodem"), 0);
  ASSERT_GE(vs->dwStringSize, 8u);
  uint64_t id;
  // Copied with memcpy because the string's offset need not be aligned for a 64-bit value.
  std::memcpy(&id, buf.data() + vs->dwStringOffset, 8);
  EXPECT_NE(id, 0u);
}

}  // namespace
