// WaitResponse against a far end that answers over the pty, with later chunks and host actions
// arriving through the message loop during the wait.
#include <functional>
#include <stdexcept>

#include "SerialFixture.h"
#include "win/MsgLoop.h"

namespace qvtest {
namespace {

// Checks how a port waits for one of several registered responses, ended by a delimiter, a maximum
// size, a timeout or an abort. Entries are registered through Add; Wait then writes the first
// chunk to the far end and leaves the later ones to a LoopTimer, which fires from the message loop
// that runs during the wait. The outcome lands in the fixture's response, id and result, which the
// tests compare. Since everything happens inside that loop, host actions such as aborting, nesting
// a wait or freeing the port are tried from callbacks.
struct Entry {
  int32_t id;
  uint32_t maxSize;
  std::string delimiter;
  bool caseSensitive;
};

// Runs `action` from the message loop every `periodMs` while it lives (a host event in a wait).
class LoopTimer {
 public:
  // The window callback holds `this`, so the object must stay where it was built. The action runs
  // just while something processes messages, here the wait itself.
  LoopTimer(uint32_t periodMs, std::function<void()> action) : action_(std::move(action)) {
    window_ = win::AllocateHWnd([this](win::TMessage& m) {
      if (m.Msg == win::WM_TIMER) action_();
    });
    win::SetTimer(window_, 1, periodMs);
  }
  // The destructor body runs before the members go, so the window is gone while action_ still
  // exists.
  ~LoopTimer() { win::DeallocateHWnd(window_); }

 private:
  std::function<void()> action_;
  win::HWND window_;
};

class WaitTest : public SerialTest {
 public:
  // EXPECT is used because a fatal ASSERT contains a return statement that a constructor does not
  // allow.
  WaitTest() { EXPECT_EQ(Port().Open(), 0); }
  void Add(const std::vector<Entry>& entries) {
    for (const auto& e : entries) ASSERT_EQ(Port().AddResponse(e.id, e.maxSize, e.delimiter, e.caseSensitive), 0);
  }
  // The far end sends chunks[0] at once and one more chunk every 100 ms during the wait.
  int32_t Wait(const std::vector<std::string>& chunks, uint32_t timeout = 2000) {
    // `next` is declared before the timer that captures it, so the timer is destroyed first. For
    // {"ab", "cOK"}, "ab" is written before the wait and "cOK" after 100 ms; chunks still due when
    // the wait ends are not sent.
    size_t next = 0;
    if (!chunks.empty()) FarWrite(chunks[next++]);
    LoopTimer farEnd(100, [&] {
      if (next < chunks.size()) FarWrite(chunks[next++]);
    });
    return Port().WaitResponse(response, id, timeout, result);
  }
  // The odd start values of response and id let a test see whether the wait wrote to them.
  std::string response = "untouched";
  int32_t id = -99;
  TWaitResult result = TWaitResult::wrTimeOut;
};

// One wait: the entries in order of registration, which decides ties, the chunks from the far end,
// and the expected outcome.
struct WaitCase {
  const char* name;
  std::vector<Entry> entries;
  std::vector<std::string> chunks;
  int32_t id;
  std::string response;
  TWaitResult result;
};

class WaitCaseTest : public WaitTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitCaseTest, EndsAtTheEarliestMatch) {
  const auto& c = GetParam();
  Add(c.entries);
  ASSERT_EQ(Wait(c.chunks), 0);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(id, c.id);
  EXPECT_EQ(response, c.response);
}

// Built from a count and a character, because a string made from the literal "\0" would be empty.
const std::string kNul(1, '\0');

// The match that ends first wins, whatever its place in the list: "ERROR" ends at byte 5, the "OK"
// after it at byte 9. Size counts in the same way: in "ABCDEFGOK" the delimiter ends at byte 9,
// but the limit of 8 is reached first, so the response stops at "ABCDEFGO". In the two-chunk case
// 12 bytes arrive and the first 10 are returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitCaseTest,
    ::testing::Values(
        WaitCase{"EarliestEndWins", {{1, 100, "OK", false}, {2, 100, "ERROR", false}}, {"ERROR\r\nOK"}, 2,
                 "ERROR", TWaitResult::wrDelimiterFound},
        WaitCase{"TieGoesToTheEarlierEntry", {{1, 100, "OK", true}, {2, 100, "ok", false}}, {"OK"}, 1, "OK",
                 TWaitResult::wrDelimiterFound},
        WaitCase{"SizeOverTwoChunks", {{3, 10, "", false}}, {"abcd", "efghijkl"}, 3, "abcdefghij",
                 TWaitResult::wrMaxSizeReached},
        WaitCase{"DelimiterEndingBeyondMaxSize", {{5, 8, "OK", false}}, {"ABCDEFGOK"}, 5, "ABCDEFGO",
                 TWaitResult::wrMaxSizeReached},
        WaitCase{"DelimiterSplitOverChunks", {{6, 100, "CONNECT", false}}, {"\r\nCON", "NECT 9600"}, 6,
                 "\r\nCONNECT", TWaitResult::wrDelimiterFound},
        WaitCase{"ZeroBytesAreKept", {{7, 100, "OK", true}}, {"a" + kNul + "bOK"}, 7, "a" + kNul + "bOK",
                 TWaitResult::wrDelimiterFound},
        WaitCase{"FoldingSeesPastZeroBytes", {{8, 100, "connect", false}}, {kNul + "CONNECT"}, 8,
                 kNul + "CONNECT", TWaitResult::wrDelimiterFound},
        WaitCase{"SizeCountsZeroBytes", {{9, 4, "", false}}, {kNul + kNul + "ab"}, 9, kNul + kNul + "ab",
                 TWaitResult::wrMaxSizeReached}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaitTest, ReAddingAnIdMovesItToTheEnd) {
  // The second add of id 1 replaces the first, leaving the order 2, 1. "OK" matches both at byte
  // 2, entry 2 by ignoring case, so the order decides.
  Add({{1, 100, "OK", true}, {2, 100, "ok", false}, {1, 100, "OK", true}});
  ASSERT_EQ(Port().Responses().size(), 2u);
  ASSERT_EQ(Wait({"OK"}), 0);
  EXPECT_EQ(id, 2) << "entry 1 lost the tie it used to win";
}

TEST_F(WaitTest, DisabledEntriesDoNotTakePart) {
  Add({{1, 100, "OK", false}, {2, 100, "RING", false}});
  Port().DisableResponse(1);
  // Entry 1 would have ended the wait at byte 2. Disabled, it leaves the match to "RING", and the
  // response includes the text before it.
  ASSERT_EQ(Wait({"OK RING"}), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(response, "OK RING");
  Port().EnableResponse(1);
  Port().DeleteResponse(2);
  Port().DeleteResponse(42);  // unknown: nothing happens
  ASSERT_EQ(Wait({"xOK"}), 0);
  EXPECT_EQ(id, 1);
}

TEST_F(WaitTest, TimeOutOnTheMonotonicClockKeepsAllText) {
  Add({{1, 100, "OK", false}});
  const int64_t start = clock_.NowMs();
  ASSERT_EQ(Wait({"nothing", "more"}, 1000), 0);
  EXPECT_EQ(result, TWaitResult::wrTimeOut);
  EXPECT_EQ(response, "nothingmore");
  EXPECT_EQ(id, -99) << "Id unchanged";
  // The limits allow the full 1000 ms and less than one further chunk period of 100 ms.
  EXPECT_GE(clock_.NowMs() - start, 1000);
  EXPECT_LT(clock_.NowMs() - start, 1100);
}

TEST_F(WaitTest, RefusalsAndWhatTheyDoToResponse) {
  // With no entry registered the wait is refused with 512 before response is touched. A list
  // holding just disabled entries counts as empty too.
  EXPECT_EQ(Port().WaitResponse(response, id, 100, result), 512);
  EXPECT_EQ(response, "untouched");
  Add({{1, 100, "OK", false}});
  Port().DisableResponse(1);
  EXPECT_EQ(Port().WaitResponse(response, id, 100, result), 512);
  Port().EnableResponse(1);
  // The zero timeout is refused with -10, but at this point response has already been cleared,
  // unlike with 512.
  EXPECT_EQ(Port().WaitResponse(response, id, 0, result), -10);
  EXPECT_EQ(response, "");
  Port().Close();
  EXPECT_EQ(Port().WaitResponse(response, id, 100, result), 508);
}

TEST_F(WaitTest, AddResponseRefusesSizesBelowTheDelimiter) {
  // "CONNECT" has 7 characters, so a maximum of 5 could not hold it and 7 just does. Zero is
  // refused even without a delimiter. The refused calls leave no entry behind, hence the single
  // one at the end.
  EXPECT_EQ(Port().AddResponse(4, 5, "CONNECT", false), -10);
  EXPECT_EQ(Port().AddResponse(4, 0, "", false), -10);
  EXPECT_EQ(Port().AddResponse(4, 7, "CONNECT", false), 0);
  EXPECT_EQ(Port().Responses().size(), 1u);
}

TEST_F(WaitTest, AbortFromAHostEventEndsTheWait) {
  Add({{1, 100, "OK", false}});
  // An abort must not be remembered for a later wait; otherwise the wait would end before the
  // button fires at 300 ms.
  Port().AbortWaitResponse();  // before the wait: no effect
  LoopTimer button(300, [&] { Port().AbortWaitResponse(); });
  EXPECT_EQ(Port().WaitResponse(response, id, 5000, result), 514);
  EXPECT_LT(clock_.NowMs() - 1'000'000, 1000);
}

TEST_F(WaitTest, NestedWaitIsRefusedAndClearsAPendingAbort) {
  Add({{1, 100, "OK", false}});
  int32_t nested = 0;
  bool once = false;
  LoopTimer host(100, [&] {
    // The timer keeps firing, so the guard limits the abort and the nested wait to the first tick.
    if (once) return;
    once = true;
    // The abort is pending when the nested wait is refused with 513, and that refusal clears it.
    // The outer wait therefore runs on until "OK" arrives at 500 ms; with the abort still set it
    // would end with 514.
    Port().AbortWaitResponse();
    std::string r;
    int32_t i = 0;
    TWaitResult w;
    nested = Port().WaitResponse(r, i, 100, w);
  });
  LoopTimer farEnd(500, [&] { FarWrite("OK"); });
  EXPECT_EQ(Port().WaitResponse(response, id, 5000, result), 0);
  EXPECT_EQ(nested, 513);
  EXPECT_EQ(result, TWaitResult::wrDelimiterFound);
}

TEST_F(WaitTest, UnconsumedRestOfAChunkStartsTheNextWait) {
  Add({{1, 100, "OK", false}, {2, 100, "CONNECT", false}});
  // The wait consumes "OK" and keeps the rest. The second wait takes "\r\nCONNECT" from it,
  // leaving " 9600\r\n", which matches nothing once entry 2 is deleted and comes back with the
  // timeout.
  ASSERT_EQ(Wait({"OK\r\nCONNECT 9600\r\n"}), 0);
  EXPECT_EQ(response, "OK");
  const int64_t before = clock_.NowMs();
  ASSERT_EQ(Port().WaitResponse(response, id, 1000, result), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(response, "\r\nCONNECT");
  EXPECT_EQ(clock_.NowMs(), before) << "answered from the kept bytes";
  Port().DeleteResponse(2);
  ASSERT_EQ(Port().WaitResponse(response, id, 200, result), 0);
  EXPECT_EQ(result, TWaitResult::wrTimeOut);
  EXPECT_EQ(response, " 9600\r\n");
}

TEST_F(WaitTest, MonitoredWaitDeliversOnceAndTicksDoNotPoll) {
  Port().BufferIn()->SetEnabled(true);
  Port().cfSetMonitorReceiveData(true);
  Add({{1, 100, "OK", false}});
  ASSERT_EQ(Wait({"ab", "cOK"}), 0);
  // The wait reads and delivers by itself. A tick polling at the same time could take bytes away
  // from it or deliver them twice, so both the handler's text and the buffer must show exactly 5
  // bytes.
  EXPECT_EQ(Received(), "abcOK");
  EXPECT_EQ(Port().BufferIn()->Used(), 5u);
}

TEST_F(WaitTest, HandlerExceptionPassesOutAndLeavesNoFlagsSet) {
  Port().cfSetMonitorReceiveData(true);
  Port().OnReceiveData = [](vcl::TObject*, const void*, uint32_t, uint32_t&) { throw std::runtime_error("host"); };
  Add({{1, 100, "OK", false}});
  EXPECT_THROW(Wait({"OK"}), std::runtime_error);
  // Puts the recording handler back in place of the throwing one, so the next wait can finish.
  Record(Port());
  EXPECT_EQ(Wait({"OK"}), 0) << "not 513: Waiting was cleared";
  FarWrite("tick");
  Tick(2);
  // Looks at the last four characters because earlier deliveries come before them.
  EXPECT_EQ(Received().substr(Received().size() - 4), "tick") << "not Busy: ticks poll again";
}

TEST_F(WaitTest, HandlerThatFreesThePortDuringTheWait) {
  // Ownership leaves the fixture here, since the handler frees the port and a second delete would
  // follow otherwise.
  QvSerialPort* port = port_.release();
  port->cfSetMonitorReceiveData(true);
  port->OnReceiveData = [&](vcl::TObject*, const void*, uint32_t, uint32_t&) { vcl::Free(port); };
  ASSERT_EQ(port->AddResponse(1, 100, "OK", false), 0);
  FarWrite("OK");
  // The object is gone when the handler returns, so the wait has to notice that without using its
  // members and reports 508, as for a closed port. `port` must not be used after this.
  EXPECT_EQ(port->WaitResponse(response, id, 1000, result), 508);
}

}  // namespace
}  // namespace qvtest
