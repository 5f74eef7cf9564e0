// efax, an independent class 1 fax program, against the simulated fax machine through the
// simulated modem on a pseudo-terminal, in real time: one short page each way, compared pixel by
// pixel with what was sent.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FaxPages.h"
#include "support/TestSupport.h"

namespace simtest {
namespace {

const std::string kDaemon = std::string(QV_BINARY_DIR) + "/tools/faxmodemd/faxmodemd";

// faxmodemd, started with `args` under a time limit; reads its lines.
class Daemon {
 public:
  explicit Daemon(const std::string& args, const std::string& log)
      : pipe_(::popen(("timeout 150 " + kDaemon + " " + args + " 2>" + log).c_str(), "r")) {}
  ~Daemon() {
    if (pipe_) ::pclose(pipe_);
  }
  // The next line that starts with `prefix`, "" at the end of its output.
  std::string LineStarting(const std::string& prefix) {
    char line[512];
    while (pipe_ && std::fgets(line, sizeof line, pipe_)) {
      std::string s(line);
      if (s.rfind(prefix, 0) == 0) return s;
    }
    return "";
  }
  // The pty of modem `name` ("A", "B") as the daemon announces it, "" when it did not.
  std::string Pty(const std::string& name) {
    std::string line = LineStarting("modem " + name + " ");
    size_t from = name.size() + 7;
    return line.size() > from ? line.substr(from, line.find('\n') - from) : "";
  }

 private:
  FILE* pipe_;
};

std::string Field(const std::string& line, const std::string& name) {
  size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  size_t from = at + name.size() + 1;
  return line.substr(from, line.find(' ', from) - from);
}

int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Tail(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char line[512];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof line, f)) lines.push_back(line);
    std::fclose(f);
    for (size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i) out += lines[i];
  }
  return out;
}

// The last `rows` rows of a page, as a page of their own: efax puts its header rows above.
FaxPage LastRows(const FaxPage& page, int rows) {
  FaxPage out = page;
  if (page.rows < rows) return out;
  out.bits.erase(out.bits.begin(), out.bits.begin() + (page.rows - rows));
  out.rows = rows;
  return out;
}

class EfaxPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PEER("efax");
    QV_REQUIRE_PEER("efix");
    page = RunsPage(120, true, 21);
  }
  std::string Efax(const std::string& pty, const std::string& what, const std::string& log = "efax") {
    return "timeout 120 efax -d " + pty + " -o1 -x " + dir.File("LCK.." + log) + " -l \"+1 555 0100\" -v ewinchmr " +
           what + " >" + dir.File(log + ".log") + " 2>&1";
  }
  qvtest::TempDir dir;
  FaxPage page;
};

TEST_F(EfaxPeerTest, EfaxSendsAPageToTheMachine) {
  ASSERT_TRUE(WritePbm(dir.File("page.pbm"), page));
  Daemon daemon("--receive " + dir.File("rx.tif") + " --max-seconds 120", dir.File("daemon.log"));
  std::string pty = daemon.Pty("A");
  ASSERT_FALSE(pty.empty()) << Tail(dir.File("daemon.log"));
  EXPECT_EQ(RunCommand(Efax(pty, "-h \"\" -t 123 " + dir.File("page.pbm"))), 0) << Tail(dir.File("efax.log"));
  std::string result = daemon.LineStarting("result ");
  EXPECT_EQ(Field(result, "completion"), "0") << result;
  EXPECT_EQ(Field(result, "pages_received"), "1") << result;
  std::vector<FaxPage> received = ReadFaxTiff(dir.File("rx.tif"));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(ComparePages({page}, {LastRows(received[0], page.rows)}), "");
}

TEST_F(EfaxPeerTest, TheMachineSendsAPageToEfax) {
  ASSERT_TRUE(WriteFaxTiff(dir.File("page.tif"), {page}));
  Daemon daemon("--send " + dir.File("page.tif") + " --calls --id \"+1 555 0199\" --max-seconds 120",
                dir.File("daemon.log"));
  std::string pty = daemon.Pty("A");
  ASSERT_FALSE(pty.empty()) << Tail(dir.File("daemon.log"));
  EXPECT_EQ(RunCommand(Efax(pty, "-r " + dir.File("rx"))), 0) << Tail(dir.File("efax.log"));
  std::string result = daemon.LineStarting("result ");
  EXPECT_EQ(Field(result, "completion"), "0") << result;
  EXPECT_EQ(Field(result, "pages_sent"), "1") << result;
  ASSERT_EQ(RunCommand("efix -o pbm " + dir.File("rx.001") + " >" + dir.File("rx.pbm") + " 2>/dev/null"), 0);
  FaxPage received = ReadPbm(dir.File("rx.pbm"), true);
  EXPECT_EQ(ComparePages({page}, {received}), "");
}

// Two efax programs fax each other through the modem pair: the receiver answers first and waits,
// the sender dials.
TEST_F(EfaxPeerTest, TwoEfaxFaxThroughTheModemPair) {
  ASSERT_TRUE(WritePbm(dir.File("page.pbm"), page));
  Daemon daemon("--pair --once --max-seconds 120", dir.File("daemon.log"));
  std::string ptyA = daemon.Pty("A"), ptyB = daemon.Pty("B");
  ASSERT_FALSE(ptyA.empty() || ptyB.empty()) << Tail(dir.File("daemon.log"));
  FILE* receiver = ::popen(Efax(ptyB, "-r " + dir.File("rx"), "efaxrx").c_str(), "r");
  ASSERT_NE(receiver, nullptr);
  int sent = RunCommand(Efax(ptyA, "-h \"\" -t 200 " + dir.File("page.pbm"), "efaxtx"));
  int status = ::pclose(receiver);
  EXPECT_EQ(sent, 0) << Tail(dir.File("efaxtx.log"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Tail(dir.File("efaxrx.log"));
  ASSERT_EQ(RunCommand("efix -o pbm " + dir.File("rx.001") + " >" + dir.File("rx.pbm") + " 2>/dev/null"), 0);
  FaxPage received = ReadPbm(dir.File("rx.pbm"), true);
  EXPECT_EQ(ComparePages({page}, {LastRows(received, page.rows)}), "");
}

}  // namespace
}  // namespace simtest
