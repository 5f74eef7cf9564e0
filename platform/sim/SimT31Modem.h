// A software class 1 fax modem for simulated lines: its DTE side is a pseudo-terminal end, its
// line side 8 kHz audio in 20 ms blocks. Real modulation (V.21 HDLC, V.27ter, V.29, V.17) and a
// real AT command interpreter; it runs on whatever clock drives its audio blocks, so under the
// fake clock a whole fax call passes in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/SimLineAudio.h"

namespace sim {

// The fast modulations a fax modem may have (a bit set).
enum SimFaxModulation : unsigned {
  kFaxV27ter = 1,  // 2400, 4800
  kFaxV29 = 2,     // 7200, 9600
  kFaxV17 = 4,     // 7200 to 14400
  kFaxAllModulations = kFaxV27ter | kFaxV29 | kFaxV17,
};

struct SimT31ModemOptions {
  unsigned modulations = kFaxAllModulations;  // +FTM/+FRM codes of any other modulation get ERROR
  double noiseSnrDb = 0;    // > 0: white noise on the received audio, this far below the signal
  int noiseSeed = 1;        // the noise's fixed seed, so a noisy run repeats exactly
  bool answersDte = true;   // false: a dead modem that neither takes nor answers DTE bytes
  bool splitAnswers = false;  // every byte to the DTE goes out alone, once the DTE read the last
};

class SimT31Modem : public ILineEnd {
 public:
  explicit SimT31Modem(SimT31ModemOptions options = {});
  ~SimT31Modem() override;
  SimT31Modem(const SimT31Modem&) = delete;
  SimT31Modem& operator=(const SimT31Modem&) = delete;

  // The options may change at any time, also in a call; they apply from the next block.
  const SimT31ModemOptions& Options() const { return options_; }
  void SetOptions(const SimT31ModemOptions& options);

  // --- On a line of the simulated exchange ---------------------------------------------------
  // At connect the modem is off hook with the call up, in command mode: ATD (no number needed)
  // starts the calling side's fax dialogue, ATA the answering side's. A remote hang-up gives the
  // DTE NO CARRIER.
  bool TakesDataChannel() const override { return true; }
  void CallConnected(win::DWORD call, int dataFd) override;
  void CallEnded(win::DWORD call) override;
  void Speak(int16_t* out, size_t count) override;
  void Hear(const int16_t* in, size_t count) override;

  // --- Stand-alone, with its own call control (a daemon's modem on a pty) --------------------
  // Takes the DTE side (not owned; non-blocking). The modem starts on hook.
  void AttachDte(int fd);
  void DetachDte();
  // ATD: the number dialled. The owner places the call and later calls FarAnswered, or
  // FarHungUp when it fails. A voice dial (ATD<number>; in class 0) answers OK at once and an
  // ATA in class 0 answers OK: the call is up in the command state, and a later ATD or ATA in
  // class 1 starts the fax dialogue.
  std::function<void(const std::string& number)> OnDial;
  // ATA on a ringing line: the call is now up. An ATA before any call leaves the modem waiting
  // off hook: a call that comes within a minute is answered at its first ring.
  std::function<void()> OnAnswer;
  // The DTE hung up (ATH, ATZ or a dropped DTR).
  std::function<void()> OnHangUp;
  void Ring();         // an incoming call: RING to the DTE
  void FarAnswered();  // the dialled party answered: the fax dialogue starts
  void FarHungUp();    // the far end hung up: NO CARRIER
  bool CallUp() const { return callUp_; }

  // --- Inspection ----------------------------------------------------------------------------
  bool ClearToSend() const { return !ctsHeld_; }
  uint64_t DteBytesTaken() const { return taken_; }  // bytes read from the DTE side

  struct Engine;  // the modem emulation and its helpers (in the .cpp)

 private:
  friend struct Engine;
  void NewModem();
  void PumpFromDte();
  void PumpToDte();
  void FeedModem(const uint8_t* data, size_t count);
  void FeedCommandLine(const std::string& line);
  void ModemOutput(const uint8_t* data, size_t count);
  int ModemControl(int op, const char* num);
  void RunPendingEvents();
  void AnswerCall();

  SimT31ModemOptions options_;
  std::unique_ptr<Engine> engine_;
  int dteFd_ = -1;                  // the DTE side, -1 when detached
  bool exchangeLine_ = false;       // on an exchange line: the call is up from connect
  bool callUp_ = false;             // the line is through to the far end
  bool ringing_ = false;            // an incoming call waits for ATA
  int answerWaitBlocks_ = -1;       // blocks an ATA has waited for a call, -1 when none waits
  bool ctsHeld_ = false;            // the modem's transmit buffer is full: no DTE bytes taken
  bool dleSeen_ = false;            // the last DTE byte fed was an unpaired DLE
  std::string commandLine_;         // a command line held back until its CR (restricted set)
  std::string toDte_;               // modem output not yet written to the DTE side
  uint64_t taken_ = 0;              // DTE bytes taken
  uint64_t given_ = 0;              // bytes written to the DTE side
  int splitWaitBlocks_ = 0;         // blocks since the last split byte went out
  int pendingEvent_ = 0;            // a call event for the modem at the next block, 0 none
  bool voiceCall_ = false;          // stand-alone: dialled with ';' or answered in class 0
  bool voiceOkPending_ = false;     // the voice call's OK goes out at the next block
};

}  // namespace sim
