// Starting and stopping the software modems.
#include "ModemPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace modemtest {

std::string ModemPeer::Program() {
  const std::string path = std::string(QV_BINARY_DIR) + "/tools/atmodemd/atmodemd";
  return std::filesystem::exists(path) ? path : "";
}

// Each early return leaves paths_ empty, which is what Started() tests.
ModemPeer::ModemPeer(const std::vector<std::string>& options) {
  const std::string program = Program();
  if (program.empty()) return;
  int toChild[2], fromChild[2];
  // With O_CLOEXEC the daemon keeps only the two ends copied by dup2. If it inherited the write
  // end of its own input, closing in_ would never give it an end of file.
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  std::vector<std::string> args{program};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or go away before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    // _exit leaves out the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  // Stored before the fork result is checked, so the destructor closes both ends even when fork
  // failed.
  in_ = toChild[1];
  out_ = fromChild[0];
  if (pid_ < 0) return;
  // The 5 seconds apply to each line, not to the whole start. From "modem 0 100 /dev/pts/4" the
  // fourth word is kept; paths are numbered by arrival, not by the index word.
  for (std::string line; ReadLine(line, 5000);) {
    if (line == "ready") return;
    std::istringstream words(line);
    std::string tag, index, number, path;
    words >> tag >> index >> number >> path;
    if (tag == "modem") paths_.push_back(path);
  }
  paths_.clear();  // no "ready": not started
}

ModemPeer::~ModemPeer() {
  if (in_ >= 0) close(in_);  // the daemon ends at the end of its input
  if (pid_ > 0) {
    // The daemon gets about 2 seconds (200 times 10 ms) to end by itself, then is killed. Either
    // way waitpid collects it, so no zombie is left.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) close(out_);
}

// Each command is answered by one line, which is read here so that it cannot be taken for the
// answer to the next command.
bool ModemPeer::Tell(const std::string& command) {
  const std::string line = command + "\n";
  if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::string answer;
  return ReadLine(answer, 5000) && answer == "ok";
}

// One deadline covers all the reads of a call. Bytes after the line end wait in pending_: from
// "ok\nre" the caller gets "ok" and "re" starts the next line. A buffered line is returned without
// polling.
bool ModemPeer::ReadLine(std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    // 0 means the daemon closed its output; an unfinished line is not returned.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace modemtest
