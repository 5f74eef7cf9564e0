// Printing to a print queue: a private print scheduler of the test's own (unix socket only, its
// own spool, state and logs) takes the job; the job keeps its title as text (control bytes
// dropped, nothing else changed), the queue's output is the PDF, and no shell ever sees the title.
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "EditorFixture.h"
#include "LetterPrinter.h"
#include "support/TestSupport.h"
#include "vcl/Printers.h"
#include "win/Files.h"

extern char** environ;

namespace edtest {
namespace {

constexpr auto kPeerWait = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr const char* kQueue = "qvtest";
// The driver that turns a PDF job into a PDF file; a queue without one writes nothing.
constexpr const char* kPdfDriver = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

std::string ReadAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a program with its arguments as they stand (no shell); its output goes to `log`.
int RunProgram(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SocketAnswers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A print scheduler on a unix socket in `dir`, with its spool, cache, state and logs there too;
// it accepts file: devices so that a queue's output lands in the folder. Stopped with the object
// (and by the kernel should the test process die first).
class TPrivateScheduler {
 public:
  explicit TPrivateScheduler(const qvtest::TempDir& dir) : dir_(dir), socket_(dir.File("cups.sock")) {
    for (const char* sub : {"spool", "cache", "state", "log", "tmp"}) std::filesystem::create_directory(dir.path() / sub);
    std::ofstream(dir.File("cupsd.conf")) << "Listen " << socket_ << "\n"
                                          << "Browsing No\nWebInterface No\nLogLevel info\nDefaultAuthType None\n"
                                          << "DefaultPaperSize Letter\n"  // the paper the test prints on
                                          << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                          << "<Policy default>\n  JobPrivateValues none\n"
                                          << "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    std::ofstream files(dir.File("cups-files.conf"));
    files << "FileDevice Yes\nServerRoot " << dir.path().string() << "\n";
    for (auto [key, sub] : {std::pair{"RequestRoot", "spool"}, {"CacheDir", "cache"}, {"StateDir", "state"},
                            {"TempDir", "tmp"}})
      files << key << " " << dir.File(sub) << "\n";
    for (auto [key, log] : {std::pair{"ErrorLog", "error_log"}, {"AccessLog", "access_log"}, {"PageLog", "page_log"}})
      files << key << " " << (dir.path() / "log" / log).string() << "\n";
    if (geteuid() != 0) files << "User " << geteuid() << "\nGroup " << getegid() << "\n";
  }
  ~TPrivateScheduler() { Stop(); }

  // Starts the scheduler and waits (bounded) until its socket answers; "" or why it did not.
  std::string Start(const std::string& program) {
    std::string conf = dir_.File("cupsd.conf"), files = dir_.File("cups-files.conf"), out = dir_.File("cupsd.out");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      FILE* log = std::freopen(out.c_str(), "w", stdout);
      if (log) dup2(fileno(log), 2);
      execl(program.c_str(), program.c_str(), "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr);
      _exit(127);
    }
    if (pid_ < 0) return "fork failed";
    for (auto end = std::chrono::steady_clock::now() + kPeerWait; std::chrono::steady_clock::now() < end;) {
      if (SocketAnswers(socket_)) return "";
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "the scheduler exited: " + ReadAll(out) + Log();
      }
      std::this_thread::sleep_for(kPoll);
    }
    return "the scheduler did not answer on " + socket_;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + kPeerWait;
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
    pid_ = -1;
  }
  const std::string& Socket() const { return socket_; }
  std::string Log() const { return ReadAll((dir_.path() / "log" / "error_log").string()); }

 private:
  const qvtest::TempDir& dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// The job's name and state as the scheduler holds them.
struct TJobSeen {
  bool found = false;
  std::string title;
  ipp_jstate_t state = IPP_JSTATE_PENDING;
};

TJobSeen FindOnlyJob(const std::string& queue) {
  TJobSeen seen;
  cups_job_t* jobs = nullptr;
  int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  if (count == 1) {
    seen.found = true;
    seen.title = jobs[0].title ? jobs[0].title : "";
    seen.state = jobs[0].state;
  }
  cupsFreeJobs(count, jobs);
  return seen;
}

class CupsPrintTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    QV_REQUIRE_PEER("cupsd");
    QV_REQUIRE_PEER("lpadmin");
    QV_REQUIRE_PEER("pdfinfo");
    QV_REQUIRE_PEER("pdftoppm");
    if (!win::FileExists(kPdfDriver)) {
      if (qvtest::InCi()) FAIL() << "PDF printer driver missing in CI: " << kPdfDriver;
      GTEST_SKIP() << "PDF printer driver not installed: " << kPdfDriver;
    }
    if (std::string error = scheduler.Start(qvtest::FindProgram("cupsd")); !error.empty()) {
      if (qvtest::InCi() || geteuid() == 0) FAIL() << error;
      GTEST_SKIP() << "the print scheduler cannot run as this user: " << error;
    }
    // The client library and lpadmin talk to this scheduler only.
    setenv("CUPS_SERVER", scheduler.Socket().c_str(), 1);
    cupsSetServer(nullptr);
    ASSERT_EQ(RunProgram({"lpadmin", "-p", kQueue, "-E", "-v", "file:" + dir.File("out.pdf"), "-P", kPdfDriver},
                         dir.File("lpadmin.log")),
              0)
        << ReadAll(dir.File("lpadmin.log"));
    printer = new vcl::TPrinter(LetterAt100Dpi());
    printer->OnJobDone = [this](const std::string&, const std::string& error) { answers.push_back(error); };
    delete vcl::SetPrinter(printer);
    std::filesystem::create_directory(printFolder);
    setenv("QVTEL_PRINT_DIR", printFolder.c_str(), 1);
  }
  void TearDown() override {
    delete vcl::SetPrinter(nullptr);
    scheduler.Stop();
    unsetenv("QVTEL_PRINT_DIR");
    unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
    EditorTest::TearDown();
  }
  // Polls the scheduler until the queue's one job is done (bounded).
  TJobSeen WaitForJobDone() {
    TJobSeen seen;
    for (auto end = std::chrono::steady_clock::now() + kPeerWait; std::chrono::steady_clock::now() < end;) {
      seen = FindOnlyJob(kQueue);
      if (seen.found && seen.state >= IPP_JSTATE_STOPPED) return seen;
      std::this_thread::sleep_for(kPoll);
    }
    return seen;
  }
  // The first page of a PDF in grey at 50 dpi, as a binary PGM.
  std::string Render(const std::string& pdf, const std::string& name) {
    EXPECT_EQ(RunProgram({"pdftoppm", "-r", "50", "-gray", "-singlefile", pdf, dir.File(name)}, dir.File("render.log")), 0);
    return ReadAll(dir.File(name + ".pgm"));
  }
  // Prints, then serves the loop until the queue's answer is in.
  void PrintBlackPage() {
    auto page = MakeBWPage(200, 100, [](int, int) { return true; });
    ASSERT_EQ(editor->FileNew(200, 100, false), 0);
    editor->SetGraphic(page.get());
    ASSERT_EQ(editor->Print(pmFullPage, title), 0);
    ASSERT_TRUE(ServeUntilSubmitted(*printer)) << scheduler.Log();
    ASSERT_EQ(answers.size(), 1u);
  }

  qvtest::TempDir dir;
  const std::string printFolder = dir.File("print");
  std::vector<std::string> answers;
  TPrivateScheduler scheduler{dir};
  vcl::TPrinter* printer = nullptr;
  // Quotes, a semicolon, command substitutions and control bytes: each would do something in a
  // shell or a path; in a job they are only text.
  const std::string shellRan = dir.File("shell-ran");
  const std::string title = "Fax \"12\"; it's $(touch " + shellRan + ") `touch " + shellRan + "`\npage\t1\x7F/../x";
  const std::string titleAsText = "Fax \"12\"; it's $(touch " + shellRan + ") `touch " + shellRan + "`page1/../x";
};

TEST_F(CupsPrintTest, TheJobKeepsItsTitleAsTextAndTheQueuePrintsThePdf) {
  printer->SetQueue(kQueue);
  PrintBlackPage();
  EXPECT_EQ(answers[0], "");
  TJobSeen job = WaitForJobDone();
  ASSERT_TRUE(job.found) << scheduler.Log();
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << scheduler.Log();
  EXPECT_EQ(job.title, titleAsText);
  EXPECT_FALSE(win::FileExists(shellRan));

  std::string out = dir.File("out.pdf");
  ASSERT_TRUE(win::FileExists(out)) << scheduler.Log();
  ASSERT_EQ(RunProgram({"pdfinfo", out}, dir.File("pdfinfo.log")), 0);
  std::string info = ReadAll(dir.File("pdfinfo.log"));
  EXPECT_NE(info.find("612 x 792 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  // What the queue printed looks exactly like the page we handed it.
  // The print folder keeps the job's file.
  std::string printed = Render(out, "printed"), ours = Render(printer->JobFile(), "ours");
  EXPECT_FALSE(ours.empty());
  EXPECT_TRUE(printed == ours) << "the printed page differs from the submitted one";
}

TEST_F(CupsPrintTest, AJobFileOfItsOwnGoesOnceTheQueueHasTheJob) {
  unsetenv("QVTEL_PRINT_DIR");
  std::filesystem::create_directory(dir.File("tmp-jobs"));
  setenv("TMPDIR", dir.File("tmp-jobs").c_str(), 1);
  printer->SetQueue(kQueue);
  PrintBlackPage();
  unsetenv("TMPDIR");
  EXPECT_EQ(answers[0], "");
  EXPECT_TRUE(FindOnlyJob(kQueue).found);
  EXPECT_FALSE(win::FileExists(printer->JobFile()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("tmp-jobs"))) << "the private folder is left";
}

TEST_F(CupsPrintTest, AQueueThatDoesNotExistIsReportedThroughTheLoopAndKeepsTheFile) {
  printer->SetQueue("no-such-queue");
  PrintBlackPage();
  EXPECT_NE(answers[0], "");
  EXPECT_FALSE(FindOnlyJob(kQueue).found);
  EXPECT_FALSE(win::FileExists(dir.File("out.pdf")));
  EXPECT_TRUE(win::FileExists(printer->JobFile()));
}

}  // namespace
}  // namespace edtest
