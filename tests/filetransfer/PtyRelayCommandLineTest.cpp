// The relay's command line: --help prints the usage on stdout and succeeds; a malformed option
// or number is refused on stderr with exit code 2 before anything starts; a tap that cannot be
// written fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TestSupport.h"

namespace {

// Runs the built ptyrelay program and judges it by its exit code and its two output streams, kept
// apart. RunRelay sends each stream to a file in the test's temporary folder, waits for the
// program to end and returns both texts in an Outcome. The table of refused arguments and the two
// single tests all go through it.
struct Outcome {
  int code;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Outcome RunRelay(const std::string& args, const qvtest::TempDir& dir) {
  std::string out = dir.File("out"), err = dir.File("err");
  // The arguments go to the shell unquoted, so "--rate 12x" reaches the relay as two words.
  std::string command = std::string(QV_BINARY_DIR) + "/tools/ptyrelay/ptyrelay " + args + " >" + out + " 2>" + err;
  int status = std::system(command.c_str());
  // -1 stands for a command that did not exit normally and equals none of the expected codes 0, 1
  // and 2.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

struct RefusedCase {
  const char* name;
  const char* args;
};

class PtyRelayRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PtyRelayRefuses, WithUsageOnStderr) {
  qvtest::TempDir dir;
  Outcome o = RunRelay(GetParam().args, dir);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "") << "nothing started";
  EXPECT_NE(o.err.find("usage: ptyrelay"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PtyRelayRefuses,
    ::testing::Values(RefusedCase{"UnknownOption", "--bogus 1"}, RefusedCase{"MissingValue", "--rate"},
                      RefusedCase{"RateNotANumber", "--rate 12x"}, RefusedCase{"NegativeSeed", "--seed -1"},
                      RefusedCase{"ZeroOdds", "--flip both:0"}, RefusedCase{"BadDirection", "--drop up:10"},
                      RefusedCase{"ValueNotOneByte", "--drop-value both:1:300"},
                      RefusedCase{"InjectNotHex", "--inject ab:10:zz"},
                      RefusedCase{"RangeWithoutCount", "--drop-range ab:100"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PtyRelay, HelpOnStdout) {
  qvtest::TempDir dir;
  Outcome o = RunRelay("--help", dir);
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("usage: ptyrelay"), std::string::npos);
  EXPECT_NE(o.out.find("--drop-value"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

TEST(PtyRelay, TapThatCannotBeWrittenFails) {
  qvtest::TempDir dir;
  // The folders in this path do not exist, so the tap cannot be created. The option itself is well
  // formed, hence code 1 and not the 2 of a refused command line.
  Outcome o = RunRelay("--tap " + dir.File("missing/folder/tap"), dir);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "") << "no line was opened";
  EXPECT_NE(o.err.find("tap"), std::string::npos);
}

}  // namespace
