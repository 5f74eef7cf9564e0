// Test inputs shared by the codec tests in both directions (our encoder -> LHA tools, LHA tools ->
// our decoder), generated deterministically so fixtures made from them can be checked again.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace lhatest {

struct NamedInput {
  std::string name;
  std::vector<uint8_t> data;
  // make-fixtures.sh stores an LHA archive of it under tests/data/filetransfer. The lha tool
  // stores tiny and incompressible inputs uncompressed (-lh0-); those rows, and the 400 KB one
  // (the binary and zeros fixtures already hold several blocks), have no fixture.
  bool fixture;
};

const std::vector<NamedInput>& CodecInputs();

// Deterministic generators.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed);
std::vector<uint8_t> Text(size_t size, uint32_t seed);
std::vector<uint8_t> Binary(size_t size, uint32_t seed);

}  // namespace lhatest

namespace lhatest {
// Test names print the input's name, not its bytes.
inline void PrintTo(const NamedInput& in, std::ostream* os) { *os << in.name << " (" << in.data.size() << " bytes)"; }
}  // namespace lhatest
