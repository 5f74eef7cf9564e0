// The software modems of tools/atmodemd as a test peer: started per test, their pty paths read
// from its output, its knobs worked through its stdin. Every wait on it is bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace modemtest {

class ModemPeer {
 public:
  // Starts the daemon with the given options ("--ring-ms", "100", ...). Check Started().
  explicit ModemPeer(const std::vector<std::string>& options = {});
  ~ModemPeer();
  ModemPeer(const ModemPeer&) = delete;
  ModemPeer& operator=(const ModemPeer&) = delete;

  static std::string Program();  // the daemon built beside the tests, "" when it was not built
  bool Started() const { return !paths_.empty(); }
  const std::string& Path(int modem) const { return paths_.at(modem); }
  // A stdin command; true when the daemon acknowledged it.
  bool Tell(const std::string& command);

 private:
  bool ReadLine(std::string& line, int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  std::vector<std::string> paths_;
};

}  // namespace modemtest
