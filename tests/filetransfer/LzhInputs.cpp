// Deterministic test inputs for the codec.
#include "LzhInputs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lhatest {

namespace {

// The state must not be 0, since the shifts and XORs would keep it 0 forever. Callers therefore
// pass seed | 1, which makes an even seed and the next odd one, such as 12 and 13, give the same
// sequence.
struct Rng {
  uint32_t s;
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// Repeats one random core, so a match for later bytes lies exactly one period back.
std::vector<uint8_t> Periodic(size_t period, size_t size, uint32_t seed) {
  std::vector<uint8_t> core = RandomBytes(period, seed);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i++) out[i] = core[i % period];
  return out;
}

}  // namespace

// Takes one generator step per byte and keeps its top 8 bits, so a shorter result is a prefix of a
// longer one with the same seed.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  Rng r{seed | 1};
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(r.Next() >> 24);
  return out;
}

// Builds text from a small word list so that it has many short matches. The committed fixtures are
// compared with this output, so a change to the words, their order or the sequence of draws makes
// them stale.
std::vector<uint8_t> Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "the", "line", "modem", "answers", "a", "call", "and", "sends", "fax", "pages", "to", "remote",
      "station", "with", "of", "in", "archive", "file", "compressed", "window", "is", "transfer",
      "serial", "port", "phone", "voice", "record", "message", "when", "data", "arrives", "it",
      "buffer", "history", "Telephony", "components", "for", "applications", "packet", "header"};
  Rng r{seed | 1};
  std::vector<uint8_t> out;
  int column = 0;
  while (out.size() < size) {
    std::string w = kWords[r.Next() % std::size(kWords)];
    uint32_t k = r.Next() % 16;
    if (k == 0) w += ",";
    if (k == 1) w += ".";
    for (char c : w) out.push_back(static_cast<uint8_t>(c));
    column += static_cast<int>(w.size()) + 1;
    // The separator is counted too: at column 70 the word "fax" brings it to 74, so a newline
    // takes the place of the space.
    if (column > 72) {
      out.push_back('\n');
      column = 0;
    } else {
      out.push_back(' ');
    }
  }
  // The loop may overshoot, so the last word or its separator can be cut off.
  out.resize(size);
  return out;
}

// Mixes five kinds of section, drawn at random, to alternate between data that compresses well and
// data that does not.
std::vector<uint8_t> Binary(size_t size, uint32_t seed) {
  Rng r{seed | 1};
  std::vector<uint8_t> out;
  // Shared by all tables, so a later table goes on from where the previous one stopped.
  uint32_t counter = 0x1000;
  while (out.size() < size) {
    switch (r.Next() % 5) {
      case 0:  // a table of growing little-endian words
        for (int i = 0; i < 16; i++) {
          counter += r.Next() % 64;
          for (int b = 0; b < 4; b++) out.push_back(static_cast<uint8_t>(counter >> (8 * b)));
        }
        break;
      case 1:  // padding
        // The count can be 0; the loop then simply draws another section.
        out.insert(out.end(), r.Next() % 48, 0);
        break;
      case 2: {  // a repeated instruction-like pattern with a varying operand
        uint8_t op = static_cast<uint8_t>(0x48 + r.Next() % 4);
        for (int i = 0; i < 8; i++) {
          out.insert(out.end(), {op, 0x89, static_cast<uint8_t>(0xC0 + (r.Next() % 8)), 0xE8});
          uint32_t rel = r.Next() % 4096;
          for (int b = 0; b < 4; b++) out.push_back(static_cast<uint8_t>(rel >> (8 * b)));
        }
        break;
      }
      case 3:  // noise
        for (int i = r.Next() % 32; i > 0; i--) out.push_back(static_cast<uint8_t>(r.Next()));
        break;
      default: {  // a short string
        const char* s = (r.Next() & 1) ? "GetLastError" : "libqvtel.so.1";
        for (const char* p = s; *p; p++) out.push_back(static_cast<uint8_t>(*p));
        out.push_back(0);
      }
    }
  }
  out.resize(size);
  return out;
}

// Built on the first call and shared afterwards. Each name becomes a test name, an archive member
// and a fixture file name, so it must be unique and use only letters, digits and underscores. The
// last field tells whether a fixture exists; without one, LhaToolStreamDecodes is skipped.
const std::vector<NamedInput>& CodecInputs() {
  static const std::vector<NamedInput> inputs = [] {
    std::vector<NamedInput> v;
    v.push_back({"empty", {}, false});
    v.push_back({"one_byte", {0x41}, false});
    v.push_back({"three_bytes", {'a', 'b', 'c'}, false});
    v.push_back({"zeros_4mb", std::vector<uint8_t>(4u << 20, 0), true});
    v.push_back({"run_across_chunks", [] {
                   std::vector<uint8_t> d = Text(8000, 7);
                   // The run fills bytes 8000 to 8699, so a 256-byte match starting at 8001 ends
                   // at 8256, past the chunk's edge.
                   d.insert(d.end(), 700, 'x');  // a copy pending across the 8192-byte output chunk
                   std::vector<uint8_t> t = Text(3000, 8);
                   d.insert(d.end(), t.begin(), t.end());
                   return d;
                 }(), true});
    // The encoder's matches reach back at most 8191 positions, so this period is just within reach
    // and the next two are beyond it.
    v.push_back({"period_8191", Periodic(8191, 3 * 8191 + 500, 11), true});
    v.push_back({"period_8192", Periodic(8192, 3 * 8192 + 500, 12), true});
    v.push_back({"period_8193", Periodic(8193, 3 * 8193 + 500, 13), false});
    v.push_back({"text", Text(40000, 21), true});
    v.push_back({"binary", Binary(40000, 22), true});
    v.push_back({"several_blocks", Text(400000, 23), false});
    v.push_back({"random", RandomBytes(30000, 24), false});
    return v;
  }();
  return inputs;
}

// With QV_LZH_DUMP_INPUTS=<dir> set, writes every input as <dir>/<name> (make-fixtures.sh).
TEST(LzhInputs, DumpForFixtureScript) {
  const char* dir = std::getenv("QV_LZH_DUMP_INPUTS");
  if (!dir) GTEST_SKIP() << "only for make-fixtures.sh";
  for (const NamedInput& in : CodecInputs()) {
    // Inputs without a fixture are not written, so the script gets only the flagged ones.
    if (!in.fixture) continue;
    // The directory must already exist, as opening a file does not create it.
    std::ofstream out(std::filesystem::path(dir) / in.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(in.data.data()), static_cast<std::streamsize>(in.data.size()));
  }
}

}  // namespace lhatest
