// The command lines of our tools: help on stdout with 0, usage errors on stderr with 2 before
// anything starts, unusable input files refused with 1, library errors with their message text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/UnitQvCommon.h"
#include "support/TestSupport.h"

namespace {

// Runs one built tool per table row through the shell and compares its exit status and both of its
// output streams with what the row expects. The single test body turns the row's placeholders into
// paths inside a temporary folder, quotes the arguments, sends stdout and stderr to files there
// and reads them back once the tool has ended. Since the folder is made anew for each row, rows
// share no files and can run in any order. A program that is not built fails the row in CI and
// skips it elsewhere.
enum class Stream { Out, Err };

struct CliCase {
  const char* label;
  const char* tool;
  std::vector<std::string> args;  // {file}: a readable file, {dir}: a writable folder, {missing}: no such path
  int exitCode;
  Stream stream;         // where the text goes; the other stream stays empty
  std::string contains;
};

// GoogleTest prints a parameter through this operator, so a failing row shows its label instead of
// a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const CliCase& c) { return os << c.label; }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes one shell word of an argument, whatever characters it holds. A single quote inside closes
// the quoting, adds an escaped quote and opens it again, so it's becomes 'it'\''s'; an empty
// argument becomes '' and still counts as one.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Taken from the library's table, so the port error row follows that wording instead of holding a
// copy of it.
const std::string kModem503 = UnitQvCommon::ErrorMessageTable(503);

class ToolCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(ToolCli, AnswersItsCommandLine) {
  const CliCase& c = GetParam();
  const std::string program = std::string(QV_BINARY_DIR) + "/tools/" + c.tool + "/" + c.tool;
  if (!std::filesystem::exists(program)) {
    if (qvtest::InCi()) FAIL() << "tool not built: " << program;
    GTEST_SKIP() << "tool not built: " << program;
  }
  qvtest::TempDir dir;
  const std::string file = dir.File("input.tif");
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // tool opens it.
  std::ofstream(file) << "II*\0";
  std::string command = program;
  // Copied, because the row itself is const. Only an argument that is a placeholder as a whole is
  // replaced; one with text around it would reach the tool as written.
  for (std::string a : c.args) {
    if (a == "{file}") a = file;
    if (a == "{dir}") a = dir.path().string();
    // The parent folder does not exist either, so a tool can neither open this path nor create it.
    if (a == "{missing}") a = dir.File("missing/nothing");
    command += " " + Quoted(a);
  }
  const std::string out = dir.File("stdout"), err = dir.File("stderr");
  // stdin at its end: a tool that wrongly started ends at once instead of waiting for commands.
  int status = std::system((command + " </dev/null >" + out + " 2>" + err).c_str());
  // The exit status has a meaning only after a normal exit. Where the shell outlives a tool killed
  // by a signal, it exits with 128 plus the signal's number, which matches none of the codes 0, 1
  // and 2 in the rows.
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << command << "\nstderr: " << Slurp(err);
  const std::string said = Slurp(c.stream == Stream::Out ? out : err);
  const std::string other = Slurp(c.stream == Stream::Out ? err : out);
  EXPECT_NE(said.find(c.contains), std::string::npos) << command << "\nsaid: " << said;
  // Compared with nothing at all, so even a stray warning on the wrong stream fails the row.
  EXPECT_EQ(other, "") << command;
  if (c.exitCode == 2) {
    EXPECT_NE(said.find(std::string("usage: ") + c.tool), std::string::npos) << said;
  }
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. A row for a bad option keeps the rest of its command line plausible, as in the
// --max-seconds rows with a readable file, so that the text found names the option at fault.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolCli,
    ::testing::Values(
        CliCase{"qvzm_help", "qvzm", {"--help"}, 0, Stream::Out, "default 600"},
        CliCase{"qvzm_nothing", "qvzm", {}, 2, Stream::Err, "no sub-command"},
        CliCase{"qvzm_unknown_subcommand", "qvzm", {"bogus", "/dev/null", "{file}"}, 2, Stream::Err,
                "unknown sub-command bogus"},
        CliCase{"qvzm_seconds_not_a_number", "qvzm", {"--max-seconds", "x", "send", "/dev/null", "{file}"}, 2,
                Stream::Err, "--max-seconds"},
        CliCase{"qvzm_seconds_zero", "qvzm", {"--max-seconds", "0", "send", "/dev/null", "{file}"}, 2, Stream::Err,
                "--max-seconds"},
        CliCase{"qvzm_send_without_file", "qvzm", {"send", "/dev/null"}, 2, Stream::Err, "no file"},
        CliCase{"qvzm_send_missing_file", "qvzm", {"send", "/dev/null", "{missing}"}, 1, Stream::Err,
                "No such file"},
        CliCase{"qvzm_send_a_folder", "qvzm", {"send", "/dev/null", "{dir}"}, 1, Stream::Err, "not a regular file"},
        CliCase{"qvzm_receive_missing_folder", "qvzm", {"receive", "/dev/null", "{missing}"}, 1, Stream::Err,
                "No such file"},
        CliCase{"qvzm_port_error_has_its_text", "qvzm", {"send", "{missing}", "{file}"}, 1, Stream::Err,
                "503 (" + kModem503 + ")"},
        CliCase{"faxmodemd_help", "faxmodemd", {"--help"}, 0, Stream::Out, "default 300"},
        CliCase{"faxmodemd_seconds_not_a_number", "faxmodemd", {"--pair", "--max-seconds", "x"}, 2, Stream::Err,
                "--max-seconds"},
        CliCase{"faxmodemd_seconds_missing", "faxmodemd", {"--pair", "--max-seconds"}, 2, Stream::Err,
                "needs a value"},
        CliCase{"faxmodemd_pair_and_machine", "faxmodemd", {"--pair", "--send", "{file}"}, 2, Stream::Err,
                "either --pair"},
        CliCase{"faxmodemd_neither", "faxmodemd", {"--once"}, 2, Stream::Err, "either --pair"},
        CliCase{"faxmodemd_unknown_modem", "faxmodemd", {"--send", "{file}", "--modems", "27,28"}, 2, Stream::Err,
                "--modems"},
        CliCase{"faxmodemd_scan_time_out_of_range", "faxmodemd", {"--send", "{file}", "--min-scan", "41"}, 2,
                Stream::Err, "--min-scan"},
        CliCase{"faxmodemd_unknown_option", "faxmodemd", {"--pair", "--fast"}, 2, Stream::Err, "--fast"},
        CliCase{"faxmodemd_send_missing_file", "faxmodemd", {"--send", "{missing}"}, 1, Stream::Err, "No such file"},
        CliCase{"faxmodemd_receive_into_missing_folder", "faxmodemd", {"--receive", "{missing}"}, 1, Stream::Err,
                "cannot write"},
        CliCase{"atmodemd_help", "atmodemd", {"--help"}, 0, Stream::Out, "default 1000"},
        CliCase{"atmodemd_no_modems", "atmodemd", {"--modems", "0"}, 2, Stream::Err, "--modems"},
        CliCase{"atmodemd_rings_not_a_number", "atmodemd", {"--rings", "6x"}, 2, Stream::Err, "--rings"},
        CliCase{"atmodemd_ring_interval_too_short", "atmodemd", {"--ring-ms", "5"}, 2, Stream::Err, "--ring-ms"},
        CliCase{"atmodemd_unknown_option", "atmodemd", {"--bogus", "1"}, 2, Stream::Err, "--bogus"},
        CliCase{"atmodemd_no_such_modem", "atmodemd", {"--outcome", "7=busy"}, 2, Stream::Err, "--outcome"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
