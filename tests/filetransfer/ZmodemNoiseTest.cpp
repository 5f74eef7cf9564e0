// The core transfers through the relay at 115200 bit/s with seeded line noise in both
// directions (about one damaged byte in 20 000: flipped bits, a dropped byte, short bursts):
// every file arrives intact after the retries, with lrzsz on the other side. A line that loses
// escape bytes only joins subpackets, which no CRC-16 check sees.
#include <filesystem>

#include "ZmodemHarness.h"

namespace {

using namespace zmtest;
using namespace UnitQvFile;

// One case serves both directions: NoisySend writes the files to our folder, NoisyReceive to the
// peer's.
struct NoiseCase {
  const char* name;
  std::vector<std::pair<std::string, Bytes>> files;
  // Relay options for the damage only; RelayOptions adds the line rate.
  std::vector<std::string> noise;
};

// Puts the common rate in front of the case's own options, so OneFileFlips gives --rate 115200
// --seed 31 --flip both:20000.
std::vector<std::string> RelayOptions(const NoiseCase& c) {
  std::vector<std::string> o = {"--rate", "115200"};
  o.insert(o.end(), c.noise.begin(), c.noise.end());
  return o;
}

// Joins the options for the failure text, where the seed tells which noise to run again.
std::string Describe(const std::vector<std::string>& options) {
  std::string s;
  for (const auto& o : options) s += o + " ";
  return s;
}

const std::vector<NoiseCase> kCases = {
    {"OneFileFlips", {{"one.bin", RandomBytes(60000, 31)}}, {"--seed", "31", "--flip", "both:20000"}},
    {"BatchDropsAndBursts",
     {{"first.bin", RandomBytes(30000, 32)}, {"empty.dat", {}}, {"name with spaces.txt", RandomBytes(20000, 33)}},
     {"--seed", "32", "--drop", "both:40000", "--burst", "both:40000"}},
    {"EveryByteValueFlips", {{"bytes.bin", AllByteValues(200)}}, {"--seed", "34", "--flip", "both:20000"}},
    // A lost ZDLE before a subpacket's end joins two subpackets; CRC-32 must catch every one.
    {"LostEscapeBytes", {{"escapes.bin", RandomBytes(60000, 35)}}, {"--seed", "35", "--drop-value", "both:18:300"}},
};

class NoisySend : public ::testing::TestWithParam<NoiseCase> {};
class NoisyReceive : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoisySend, ArrivesIntact) {
  QV_REQUIRE_LRZSZ();
  const NoiseCase& c = GetParam();
  Folders f;
  Relay relay(RelayOptions(c));
  Station us(relay.SlaveA());
  ASSERT_TRUE(us.Opened());
  std::string list;
  for (const auto& [name, data] : c.files) {
    WriteFile(f.ours + "/" + name, data);
    list += (list.empty() ? "" : "|") + f.ours + "/" + name;
  }
  Peer rz({"rz", "-b"}, relay.SlaveB(), f.peer);
  ASSERT_EQ(us.File().TransferSend(list), 0);
  // The limit leaves room for repeated data: 60000 bytes need over four seconds at 115200 bit/s
  // even without framing or retries.
  bool done = us.PumpUntil([&] { return us.Ended() && rz.Ended(); }, 120000);
  // Built after the wait so that it holds the trace and log of the whole run, and before the first
  // check because all the checks below print it.
  std::string context = Describe(RelayOptions(c)) + "\n" + us.Trace() + "\n" + rz.Log();
  ASSERT_TRUE(done) << context;
  // The streamed part is evaluated only when the check fails, so the relay is stopped here just in
  // that case, after both ends have finished or the assertion above has left the test.
  EXPECT_EQ(us.EndParam(), 0) << context << relay.Stop();
  // Comparing inside EXPECT_TRUE keeps tens of thousands of bytes out of the failure output.
  for (const auto& [name, data] : c.files) EXPECT_TRUE(ReadFile(f.peer + "/" + name) == data) << name << context;
}

TEST_P(NoisyReceive, ArrivesIntact) {
  QV_REQUIRE_LRZSZ();
  const NoiseCase& c = GetParam();
  Folders f;
  Relay relay(RelayOptions(c));
  Station us(relay.SlaveA());
  ASSERT_TRUE(us.Opened());
  us.File().Transfer()->cfSetReceiveFolder(f.ours);
  std::vector<std::string> sz = {"sz", "-b"};
  for (const auto& [name, data] : c.files) {
    WriteFile(f.peer + "/" + name, data);
    sz.push_back(name);
  }
  // The files are already written and our side listens before sz is started, because sz opens the
  // exchange on its own.
  ASSERT_EQ(us.File().TransferListenMode(true), 0);
  Peer peer(sz, relay.SlaveB(), f.peer);
  bool done = us.PumpUntil([&] { return us.Ended() && peer.Ended(); }, 120000);
  std::string context = Describe(RelayOptions(c)) + "\n" + us.Trace() + "\n" + peer.Log();
  ASSERT_TRUE(done) << context;
  EXPECT_EQ(us.EndParam(), 0) << context << relay.Stop();
  for (const auto& [name, data] : c.files) EXPECT_TRUE(ReadFile(f.ours + "/" + name) == data) << name << context;
}

// Shared by both suites; the suite name in front keeps the two sets of test names apart.
auto CaseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Lrzsz, NoisySend, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Lrzsz, NoisyReceive, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
