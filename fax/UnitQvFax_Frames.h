// Class 1 fax vocabulary: rate tables, modem commands and answers, the control frames as written
// and as read back, the DIS/DCS capability field, station identities, the training check, and
// received page data (DLE framing, page start, bit realignment). Pure functions over bytes: no
// port, clock or event is touched here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace UnitQvFax {

using TBytes = std::vector<uint8_t>;

// Modulations of the page data, fastest first; the rate index of the engine.
enum class TBaudRate : uint8_t { brV17_14400, brV17_12000, brV17_9600, brV17_7200, br9600, br7200, br4800, br2400 };
constexpr int kRateCount = 8;

struct TRateRow {
  const char* ShortTraining;  // "AT+FTM=" / "AT+FRM=" code for page data
  const char* LongTraining;   // the code for the training check and a repeated page request
  const char* Name;           // StrParam2 of fsBPSRate
  uint32_t BitsPerSecond;
  uint8_t DcsField;           // the DCS rate field that names this modulation
};
constexpr std::array<TRateRow, kRateCount> kRates = {{
    {"146", "145", "14400", 14400, 8},
    {"122", "121", "12000", 12000, 10},
    {"98", "97", "9600", 9600, 9},
    {"74", "73", "7200", 7200, 11},
    {"96", "96", "9600", 9600, 1},
    {"72", "72", "7200", 7200, 3},
    {"48", "48", "4800", 4800, 2},
    {"24", "24", "2400", 2400, 0},
}};
static_assert(kRates.size() == static_cast<size_t>(TBaudRate::br2400) + 1);

// The rate after a failed training: 0 -> 1 -> 4 -> 5 -> 6 -> 7 (V.17 9600 and 7200 are skipped);
// -1 at the lowest rate.
int NextLowerRate(int RateIndex);

// --- Commands and answers ---------------------------------------------------------------------
constexpr char CR = '\r';
constexpr uint8_t DLE = 0x10;
constexpr uint8_t ETX = 0x03;
inline const std::string kOK = "OK";
inline const std::string kERROR = "ERROR";
inline const std::string kCONNECT = "CONNECT";
inline const std::string kNOCARRIER = "NO CARRIER";
inline const std::string kFCERROR = "+FCERROR";
inline const std::string kConnectLine = "CONNECT\r\n";  // the answer line before page data
inline const std::string kDleEtx = "\x10\x03";

std::string CmdFrm(int RateIndex, bool LongTraining);  // "AT+FRM=<code>" CR
std::string CmdFtm(int RateIndex, bool LongTraining);  // "AT+FTM=<code>" CR

// --- Frames -----------------------------------------------------------------------------------
constexpr uint8_t kAddress = 0xFF;
constexpr uint8_t kControlMore = 0x03;
constexpr uint8_t kControlFinal = 0x13;

// Facsimile control fields, without the X bit (the low bit a calling station sets on commands).
enum class TFcf : uint8_t {
  DIS = 0x80, CSI = 0x40, NSF = 0x20, DCS = 0x82, TSI = 0x42, CFR = 0x84, FTT = 0x44,
  EOM = 0x8E, MPS = 0x4E, EOP = 0x2E, MCF = 0x8C, RTP = 0xCC, RTN = 0x4C, PIP = 0xAC, PIN = 0x2C,
  DCN = 0xFA, CRP = 0x1A,
};

// Frames the engine writes, each with DLE ETX (the modem adds the check sequence).
TBytes FrameDis();            // FF 13 80 00 6E 78 10 03
TBytes FrameCfr();            // FF 13 84 10 03 0D
TBytes FrameFtt();            // FF 13 44 10 03 0D
TBytes FrameMcf();            // FF 13 8C 10 03
TBytes FrameDcn();            // FF 13 FB 9A 10 03
TBytes FramePageEnd(int PageEndCode);  // 1 EOM FF 13 8F, 2 MPS FF 13 4F, 3 EOP FF 13 2F, with 10 03
// CSI (receiving side, FCF 0x40) or TSI (sending side, 0x43) carrying Identity (20 bytes).
TBytes FrameIdentity(bool Sender, const std::string& Identity);
// DCS FF 13 83 with the three capability bytes.
TBytes FrameDcs(const std::array<uint8_t, 3>& Caps);

// A frame read back from the modem's answer to "AT+FRH=3": address, control, FCF, FIF, the
// modem's two check-sequence bytes, DLE ETX, with every DLE doubled.
struct TFrame {
  size_t Pos = 0;          // the address byte in the searched bytes
  size_t End = 0;          // one past the DLE ETX
  uint8_t Control = 0;
  uint8_t Fcf = 0;         // as received, X bit included
  TBytes Fif;              // unstuffed, without the check sequence
  bool Final() const { return Control == kControlFinal; }
  // The FCF with the X bit cleared, for the frames both stations may send.
  uint8_t Command() const { return static_cast<uint8_t>(Fcf & 0xFE); }
  bool Is(TFcf f) const { return Command() == static_cast<uint8_t>(f); }
};

// The first complete frame in Data[0 .. Size): it starts at the first 0xFF and ends at the first
// DLE ETX after it. Nothing when there is no 0xFF or the frame is not complete yet; every byte
// read lies inside the given range.
std::optional<TFrame> FindFrame(const uint8_t* Data, size_t Size);

// "DIS ctl 13 fif 00 6E 78 [rate V17 fine width 1728 scan 0ms]" and the like, for traces.
std::string DescribeFrame(const TFrame& Frame);
std::string DescribeBytes(const uint8_t* Data, size_t Size);

// --- Capability field -------------------------------------------------------------------------
// The 24-bit value of the first three FIF bytes (first byte in bits 16 to 23); 0 for a shorter FIF.
uint32_t CapabilityField(const TBytes& Fif);
inline int RateField(uint32_t Caps) { return (Caps >> 10) & 0xF; }
inline bool FineBit(uint32_t Caps) { return Caps & 0x4000; }
inline int WidthCode(uint32_t Caps) { return Caps & 3; }

// Receive side: DCS rate field -> rate index; -1 for a field outside the table (305).
int RateFromDcs(int Field);
// Send side: DIS rate field -> the rate index to start with.
int RateFromDis(int Field);

// What a receiver's DIS asks of the pages sent to it.
struct TReceiverNeeds {
  bool Fine = false;          // it accepts 200 x 200 dpi pages
  uint32_t MinScanMs = 0;     // least time for one coded row, at the resolution of the page
};
TReceiverNeeds NeedsFromDis(uint32_t Caps, bool FinePage);

// The DCS capability bytes for the rate index and resolution: 1728 pixels, A4 length, and the
// scan-line time the sender keeps (MinScanMs, one of 0, 5, 10, 20, 40).
std::array<uint8_t, 3> BuildDcsCaps(int RateIndex, bool Fine, uint32_t MinScanMs = 0);

// --- Identities -------------------------------------------------------------------------------
constexpr size_t kIdentityLength = 20;
// True when every byte of Id is printable ASCII (0x20 to 0x7E) and there are at most 20.
bool ValidFaxID(const std::string& Id);
// The 20 identity bytes: Id reversed, padded with spaces in front.
std::string BuildIdentity(const std::string& Id);
// The remote identity from a CSI or TSI information field: read last to first, printable ASCII
// only, outer spaces removed. Bytes outside 0x20 to 0x7E are dropped: the text comes from the
// line and goes to the host.
std::string ReadIdentity(const TBytes& Fif);

// --- Training check ---------------------------------------------------------------------------
// Zero bytes of the training check sent at the rate index (1.5 s of data, in blocks of ten).
uint32_t TcfBlockCount(int RateIndex);
// The check of received training data: a run of zeros that no second run of zeros follows
// after a gap.
bool TcfGood(const uint8_t* Data, size_t Size);

// --- Received page data -----------------------------------------------------------------------
// Removes the modem's DLE doubling from page data chunk by chunk. A DLE that ends one chunk is
// held until the next one, so DLE DLE and DLE ETX split across chunks are read as written.
class DleUnstuffer {
 public:
  // Appends the data of Data[0 .. Size) to Out. Returns the count of bytes of Data consumed:
  // Size while the page goes on, or one past the DLE ETX that ended it.
  size_t Feed(const uint8_t* Data, size_t Size, TBytes& Out);
  bool Ended() const { return ended_; }
  void Reset() { pendingDle_ = ended_ = false; }

 private:
  bool pendingDle_ = false;  // the last byte seen was a lone DLE
  bool ended_ = false;       // DLE ETX seen
};

// The first page byte at or after From (just past "CONNECT" CR LF): the first byte that is not
// 0xFF fill. Nothing when there is none yet.
std::optional<size_t> FindPageStart(const uint8_t* Data, size_t Size, size_t From);

// Realignment of a page whose first byte has n low one bits: divisor 2^(8-n), or -1 for n = 0.
int RealignDivisor(uint8_t FirstByte);
// Rewrites bytes 1 .. end from the bytes as received: b[k] = ((b[k] * 256 + b[k-1]) / d) mod 256.
void Realign(TBytes& Page, int Divisor);

// --- Sent page data ---------------------------------------------------------------------------
// Pads each coded row of raw page data (line bit order, rows starting with end-of-line codes)
// with zero fill before the next end-of-line code so that it takes at least MinBits bits. Empty
// rows (the end-of-page sequence) are left as they are.
TBytes PadRows(const TBytes& Page, uint32_t MinBits);
// Doubles every DLE.
TBytes StuffDle(const TBytes& Page);

}  // namespace UnitQvFax
