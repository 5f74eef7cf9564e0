// A fax machine at the far end of a simulated call: spandsp's T.30 terminal with its own
// modems, on the line's 8 kHz audio. It sends pages from a TIFF file or receives them into one,
// and reports what the call came to: the completion code, the pages, the rate, the DIS and DCS
// it saw and every frame both ways.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimLineAudio.h"
#include "sim/SimT31Modem.h"

namespace sim {

struct SimFaxTerminalOptions {
  bool calling = false;          // true: it places the call (CNG, waits for DIS); false: it answers
  std::string sendFile;          // a TIFF whose pages it sends; "" sends nothing
  std::string receiveFile;       // where received pages go (TIFF); "" receives nothing
  unsigned modulations = kFaxAllModulations;  // its modem set: the fastest common one is chosen
  bool fineResolution = true;    // false: it receives normal resolution only
  int minScanLineMs = 0;         // the minimum scan-line time it asks for as a receiver (0, 5 .. 40)
  // > 0: the highest rate it gets through. Above it the fast signal is garbled once the modem
  // has trained (what it hears as a receiver, what it sends as a sender), so the training check
  // fails and the call falls back; this forces the rates a modem set alone cannot.
  int maxBitRate = 0;
  std::string localId;           // its identity (CSI/TSI), up to 20 characters
  double noiseSnrDb = 0;         // > 0: white noise on what it hears (see SimT31ModemOptions)
  int noiseSeed = 1;
};

// One HDLC frame of the call: address, control, FCF and FIF, without the check bytes.
struct SimFaxFrame {
  bool incoming = false;  // heard from the far end (false: sent by the terminal)
  int64_t atMs = 0;       // line time since the call connected
  std::vector<uint8_t> bytes;
};

struct SimFaxResult {
  bool finished = false;        // the T.30 session has ended
  int completion = -1;          // its completion code (spandsp's T30_ERR_*, 0 = OK), -1 while running
  std::string completionText;   // the code's description
  int pagesSent = 0;
  int pagesReceived = 0;
  int bitRate = 0;              // bit/s of the last page phase
  int yResolution = 0;          // rows per metre of the last page
  int badRows = 0;              // rows of the last received page that failed to decode
  int rtnEvents = 0;            // RTN sent or received
  std::string remoteId;         // the far end's identity, as it sent it
  std::vector<uint8_t> dis;     // the last DIS heard (address to FIF), empty when none
  std::vector<uint8_t> dcs;     // the last DCS heard or sent
  std::vector<SimFaxFrame> frames;
  int64_t lineMs = 0;           // line time from connect to the end of the session
  std::vector<int64_t> pageEndMs;  // line time at the end of each page's post-page exchange
};

class SimFaxTerminal : public ILineEnd {
 public:
  explicit SimFaxTerminal(SimFaxTerminalOptions options = {});
  ~SimFaxTerminal() override;
  SimFaxTerminal(const SimFaxTerminal&) = delete;
  SimFaxTerminal& operator=(const SimFaxTerminal&) = delete;

  // Applies to the next call.
  void SetOptions(const SimFaxTerminalOptions& options) { options_ = options; }
  const SimFaxTerminalOptions& Options() const { return options_; }

  // A session starts at every connect; a hang-up before its end ends it as a dropped call.
  void CallConnected(win::DWORD call, int dataFd) override;
  void CallEnded(win::DWORD call) override;
  void Speak(int16_t* out, size_t count) override;
  void Hear(const int16_t* in, size_t count) override;

  // Starts a session without an exchange (a pump of its own, a daemon).
  void Start() { CallConnected(0, -1); }
  bool InCall() const { return session_ != nullptr; }
  bool Finished() const { return result_.finished; }
  const SimFaxResult& Result() const { return result_; }
  // The last lines of the T.30 trace, oldest first, for failure messages.
  const std::vector<std::string>& RecentLog() const { return log_; }

  struct Session;  // spandsp's terminal and the session's counters (in the .cpp)

 private:
  friend struct Session;
  void EndSession();

  SimFaxTerminalOptions options_;
  std::unique_ptr<Session> session_;
  SimFaxResult result_;
  std::vector<std::string> log_;
};

}  // namespace sim
