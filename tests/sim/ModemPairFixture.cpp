/*
 * Sets up a call between two simulated modems and moves bytes between their application sides.
 * SetUp joins exchange, phones and ports and connects the call; StartCall then runs the opening
 * exchange, which TransferPage needs to have succeeded. Waiting goes through Block, which advances
 * the fake clock, so nothing arrives unless a caller steps it. Answers pile up in DteSide::heard,
 * which is not cleared here, so callers note its size before a command and search from that mark.
 */
#include "ModemPairFixture.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <utility>

#include "win/MsgLoop.h"
#include "win/Tapi.h"

namespace simtest {

std::string Stuffed(const std::string& data) {
  std::string out;
  for (char c : data) {
    out += c;
    if (static_cast<uint8_t>(c) == kDle) out += c;
  }
  out += static_cast<char>(kDle);
  out += static_cast<char>(kEtx);
  return out;
}

std::string Unstuffed(const std::string& framed, bool* complete) {
  std::string out;
  if (complete) *complete = false;
  for (size_t i = 0; i < framed.size(); ++i) {
    // A DLE that is the very last byte has nothing after it to decode, so it is kept as data.
    if (static_cast<uint8_t>(framed[i]) != kDle || i + 1 == framed.size()) {
      out += framed[i];
      continue;
    }
    uint8_t next = static_cast<uint8_t>(framed[++i]);
    if (next == kEtx) {
      if (complete) *complete = true;
      return out;
    }
    // A doubled DLE yields one; a DLE before any other byte is dropped together with that byte.
    if (next == kDle) out += static_cast<char>(kDle);
  }
  return out;
}

std::string PageBytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(count, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

namespace {
// The haystack moved `shift` bits toward its start.
std::string Shifted(const std::string& s, int shift) {
  std::string out;
  // Each output byte needs a following input byte, so the result is one byte shorter, even at
  // shift 0. With shift 3, 08 01 gives 0x0108 >> 3 = 0x21.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    unsigned lo = static_cast<uint8_t>(s[i]), hi = static_cast<uint8_t>(s[i + 1]);
    out += static_cast<char>(((lo | (hi << 8)) >> shift) & 0xFF);
  }
  return out;
}
}  // namespace

long FindBits(const std::string& haystack, const std::string& needle) {
  for (int shift = 0; shift < 8; ++shift) {
    std::string h = Shifted(haystack, shift);
    size_t at = h.find(needle);
    // Byte 2 at shift 3 is bit offset 19. The lowest shift with a match wins, which need not be
    // the earliest offset.
    if (at != std::string::npos) return static_cast<long>(at) * 8 + shift;
  }
  return -1;
}

size_t FewestBitErrors(const std::string& haystack, const std::string& needle) {
  // Every bit wrong is the starting value, and stays the result when the haystack is too short for
  // the needle.
  size_t best = needle.size() * 8;
  for (int shift = 0; shift < 8; ++shift) {
    std::string h = Shifted(haystack, shift);
    for (size_t at = 0; at + needle.size() <= h.size(); ++at) {
      size_t errors = 0;
      for (size_t i = 0; i < needle.size() && errors < best; ++i)
        errors += static_cast<size_t>(__builtin_popcount(static_cast<uint8_t>(h[at + i] ^ needle[i])));
      best = std::min(best, errors);
    }
  }
  return best;
}

void DteSide::Send(const std::string& bytes) {
  size_t done = 0;
  for (int idle = 0; done < bytes.size();) {
    uint32_t room = port->OutFreeSpace();
    if (room == 0) {
      // The count covers the whole Send and is not reset by progress. A failed ASSERT leaves only
      // Send, so the caller still runs on.
      ASSERT_LT(++idle, 2000) << "the modem stopped taking bytes";
      wait();
      continue;
    }
    uint32_t piece = std::min<uint32_t>(room, static_cast<uint32_t>(bytes.size() - done));
    ASSERT_EQ(port->SendData(bytes.data() + done, piece), 0);
    done += piece;
  }
}

void ModemPair::SetUp() {
  sim::SimLineConfig lineA, lineB;
  lineA.number = "100";
  lineB.number = "200";
  win::DWORD idA = exchange.AddLine(lineA), idB = exchange.AddLine(lineB);
  exchange.SetLineModem(idA, &a);
  exchange.SetLineModem(idB, &b);
  for (auto [end, line] : {std::pair{&dteA, idA}, std::pair{&dteB, idB}}) {
    auto* dte = end;  // clang 14 cannot capture a structured binding in a lambda
    dte->phone = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
    dte->phone->cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
    ASSERT_EQ(dte->phone->LineActive(line, true), 0);
    dte->port = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
    dte->port->OnReceiveData = [dte](vcl::TObject*, const void* data, uint32_t n, uint32_t&) {
      dte->heard.append(static_cast<const char*>(data), n);
      dte->reads.push_back(n);
    };
    dte->wait = [this] { Block(); };
  }
  Block();
  ASSERT_EQ(dteA.phone->DialNumber("200"), 0);
  Block();
  ASSERT_EQ(dteB.phone->Answer(), 0);
  Block();
  ASSERT_TRUE(dteA.phone->IsConnected() && dteB.phone->IsConnected());
  // The ports open only after both phones are connected, because the data channel belongs to the
  // call.
  for (DteSide* dte : {&dteA, &dteB}) {
    dte->port->cfSetLinkedTo(dte->phone.get());
    ASSERT_EQ(dte->port->Open(), 0);
    dte->port->cfSetMonitorReceiveData(true);
  }
}

void ModemPair::TearDown() {
  EndCall();
  // Each port goes before the phone it is linked to, and TAPI is reset once both phones are gone.
  for (DteSide* dte : {&dteA, &dteB}) {
    dte->port.reset();
    dte->phone.reset();
  }
  win::TapiResetForTests();
}

void ModemPair::EndCall() {
  if (!dteA.phone || !dteA.phone->IsConnected()) return;
  dteA.phone->Hangup();
  for (int i = 0; i < 10; ++i) Block();
}

void ModemPair::Block() {
  clock.Advance(sim::kLineBlockMs);
  // The cap of 20 rounds keeps handlers that post new messages from holding a step forever.
  for (int i = 0; i < 20 && win::DispatchPending() > 0; ++i) {
  }
  ++blocks;
}

bool ModemPair::RunUntil(const std::function<bool()>& done, int maxBlocks) {
  // The condition is tested before the first step and after the last, so one already true costs no
  // line time.
  for (int i = 0; i < maxBlocks; ++i) {
    if (done()) return true;
    Block();
  }
  return done();
}

bool ModemPair::AwaitText(DteSide& dte, const std::string& text, size_t from, int maxBlocks) {
  return RunUntil([&] { return dte.heard.find(text, from) != std::string::npos; }, maxBlocks);
}

bool ModemPair::StartCall() {
  dteA.Send("AT+FCLASS=1\r");
  dteB.Send("AT+FCLASS=1\r");
  if (!AwaitText(dteA, "OK") || !AwaitText(dteB, "OK")) return false;
  size_t markA = dteA.heard.size(), markB = dteB.heard.size();
  dteA.Send("ATD\r");
  dteB.Send("ATA\r");
  if (!AwaitText(dteB, "CONNECT", markB)) return false;
  markB = dteB.heard.size();
  // The explicit length 6 keeps the zero byte inside the frame, which would otherwise end the
  // string.
  dteB.Send(Stuffed(std::string("\xFF\x13\x80\x00\x6E\x78", 6)));
  return AwaitText(dteB, "OK", markB) && AwaitText(dteA, "OK", markA);
}

std::string ModemPair::TransferPage(int code, const std::string& page, bool* complete) {
  *complete = false;
  std::string cmd = std::to_string(code) + "\r";
  size_t markA = dteA.heard.size(), markB = dteB.heard.size();
  dteB.Send("AT+FRM=" + cmd);
  // A condition that is never true simply runs ten steps, 200 ms.
  RunUntil([] { return false; }, 10);  // the receiver is listening before the carrier starts
  dteA.Send("AT+FTM=" + cmd);
  if (!AwaitText(dteA, "CONNECT", markA)) return {};
  markA = dteA.heard.size();
  dteA.Send(Stuffed(page));
  // There are 50 blocks a second, so 2400 bytes give 400 + 500 = 900; the slowest rate covers the
  // faster codes too.
  int lineBlocks = static_cast<int>(page.size() * 8 * 50 / 2400) + 500;  // blocks at 2400 bit/s, and spare
  if (!AwaitText(dteA, "OK", markA, lineBlocks)) return {};
  // The outcome is ignored: whatever arrived is still returned, and `complete` reports whether its
  // end came.
  AwaitText(dteB, "NO CARRIER", markB, 500);
  size_t at = dteB.heard.find("CONNECT\r\n", markB);
  return at == std::string::npos ? std::string() : Unstuffed(dteB.heard.substr(at + 9), complete);
}

}  // namespace simtest
