// ZMODEM framing: CRC-16/32, ZDLE escaping, header and subpacket builders, the byte decoder and
// the header and subpacket parsers, the start and abort detectors and the ZFILE information.
// Pure code: no port, clock or event, so table tests and the fuzz target drive it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace UnitQvFile {

// Bytes with a fixed role.
constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t BS = 0x08;

// Header kinds: the byte after ZPAD ZDLE.
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';

// Frame types.
constexpr uint8_t ZRQINIT = 0;
constexpr uint8_t ZRINIT = 1;
constexpr uint8_t ZSINIT = 2;
constexpr uint8_t ZACK = 3;
constexpr uint8_t ZFILE = 4;
constexpr uint8_t ZSKIP = 5;
constexpr uint8_t ZNAK = 6;
constexpr uint8_t ZFIN = 8;
constexpr uint8_t ZRPOS = 9;
constexpr uint8_t ZDATA = 10;
constexpr uint8_t ZEOF = 11;
constexpr uint8_t ZCHALLENGE = 14;

// Subpacket ends, sent after ZDLE.
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';

// ZRINIT capability bits (P3) and what this receiver announces: full duplex, overlapped I/O,
// break, 0x10, and CRC-32, which a sender should then use for its binary headers and data: a
// lost ZDLE before a subpacket's end joins it to the next, and CRC-16 (which starts at zero and
// is zero again after a subpacket and its own CRC) passes the joined pair as good.
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANBRK = 0x04;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;
constexpr uint8_t kRInitCapabilities = 0x17 | CANFC32;

// Largest data subpacket the component sends.
constexpr size_t kMaxSendBlock = 1024;
// Largest data subpacket accepted with CRC-16 (the published protocol's largest) and with
// CRC-32 (a sender asked for long blocks may send 8 KiB ones); anything longer is a damaged
// subpacket, most likely two joined by a lost end.
constexpr size_t kMaxCrc16Block = 1024;
constexpr size_t kMaxReceiveBlock = 8192;
// Positions travel as 32 bits, so no file of 4 GiB or more can be transferred.
constexpr uint64_t kMaxTransferFileSize = 0xFFFFFFFFull;

uint16_t UpdateCrc16(uint8_t b, uint16_t crc);
uint32_t UpdateCrc32(uint8_t b, uint32_t crc);
// CRC-16/XMODEM of a buffer (what a sender puts behind a header or subpacket).
uint16_t Crc16Of(const uint8_t* data, size_t count);
// CRC-32 as sent: started at 0xFFFFFFFF, run over the buffer, inverted.
uint32_t Crc32Of(const uint8_t* data, size_t count);

// A header: type and the four data bytes P0..P3.
struct THeader {
  uint8_t Type = 0;
  std::array<uint8_t, 4> P{};
  // P0..P3 as a 32-bit little-endian value (file positions).
  uint32_t Position() const;
  static THeader Make(uint8_t type, uint32_t position = 0);
};

// Escaped form of one byte: ZDLE and byte xor 0x40 for XON, XOFF, ZDLE and their bit-7 forms,
// and, when the receiver asks for it (escapeControl), for every other control byte too.
bool NeedsEscape(uint8_t c, bool escapeControl);
void AppendEscaped(std::string& out, uint8_t c, bool escapeControl);

// "**" ZDLE "B", 14 lower-case hex digits, CR, 0x8A and XON (not after ZFIN and ZACK).
std::string BuildHexHeader(const THeader& h);
// "*" ZDLE "A", then type, P0..P3 and CRC-16 (high byte first), escaped; with crc32, "*" ZDLE
// "C" and the CRC-32 (low byte first).
std::string BuildBinHeader(const THeader& h, bool escapeControl, bool crc32 = false);
// Appends one data subpacket: escaped data, ZDLE and the end byte, the CRC-16 (or CRC-32)
// escaped.
void AppendSubpacket(std::string& out, const uint8_t* data, size_t count, uint8_t end, bool escapeControl,
                     bool crc32 = false);

// The start string, the end string and the abort sequence.
extern const std::string kStartString;  // "rz" CR
extern const std::string kEndString;    // "OO"
extern const std::string kAbortString;  // eight CAN, eight BS

// A detector for a short sequence. A byte that breaks the sequence is not tried again as its
// first byte, so "rrz" CR does not match "rz" CR.
struct TSequenceMatcher {
  uint32_t Position = 0;
  uint32_t Length = 0;
  std::array<uint8_t, 8> Bytes{};
  static TSequenceMatcher Of(const std::string& bytes);
};
bool MatchSequenceByte(uint8_t b, TSequenceMatcher& m);

// Receive-side classification of one byte. ControlByte: XON, XOFF, ZDLE and their bit-7 forms,
// which the parsers pass over. Decoded: the byte's value after a preceding ZDLE.
class TByteDecoder {
 public:
  struct TByte {
    uint8_t Raw;
    uint8_t Decoded;
    bool Control;
    uint8_t LastByte;  // the byte before, as the parsers see it
  };
  TByte Classify(uint8_t b) const;
  // After the byte was handled: XON, XOFF and their bit-7 forms never become LastByte.
  void Consumed(const TByte& b);
  void Reset() { lastByte_ = 0; }
  uint8_t LastByte() const { return lastByte_; }

 private:
  uint8_t lastByte_ = 0;
};

// The header parser. Feed returns Good once a complete header with a good CRC is in Header(),
// Bad for a complete header whose CRC failed; the parser starts over after either.
class THeaderParser {
 public:
  enum class TResult : uint8_t { None, Good, Bad };
  TResult Feed(const TByteDecoder::TByte& b);
  void Clear();
  const THeader& Header() const { return header_; }
  // The kind of the last complete header ("A", "B" or "C").
  uint8_t Kind() const { return lastKind_; }
  // A header has been opened and is not complete yet.
  bool InProgress() const { return kind_ != 0 || position_ != 0; }

 private:
  TResult Complete();
  uint8_t kind_ = 0;            // 0 while the opening is being looked for
  uint8_t lastKind_ = 0;
  uint32_t position_ = 0;       // step within the opening
  uint32_t count_ = 0;          // body bytes (or hex digits) taken
  uint8_t nibble_ = 0;          // high nibble of a hex pair
  std::array<uint8_t, 9> body_{};
  uint16_t crc16_ = 0;
  uint32_t crc32_ = 0;
  THeader header_;
};

// The data subpacket parser: data bytes until ZDLE and an end byte, then two CRC bytes (four
// with CRC-32).
class TSubpacketParser {
 public:
  enum class TResult : uint8_t { None, Good, Bad };
  TResult Feed(const TByteDecoder::TByte& b);
  // Forgets the subpacket; the CRC kind stays.
  void Clear();
  // The CRC the subpackets after a header carry: CRC-32 after a ZBIN32 header.
  void SetCrc32(bool crc32) { crc32_ = crc32; }
  bool Crc32() const { return crc32_; }
  // Bytes stored of the current subpacket.
  size_t Stored() const { return count_; }
  const uint8_t* Data() const { return data_.data(); }
  size_t Length() const { return length_; }
  uint8_t End() const { return end_; }

 private:
  std::array<uint8_t, kMaxReceiveBlock> data_{};
  size_t count_ = 0;
  size_t length_ = 0;
  uint8_t end_ = 0;
  bool endSeen_ = false;
  bool crc32_ = false;
  uint32_t crcLeft_ = 0;
  uint16_t crc_ = 0;
  uint32_t crc32Value_ = 0xFFFFFFFFu;
};

// Octal digits of N without leading zeros; 0 gives "".
std::string IntToOctal(uint64_t N);
// Octal digits accumulated; any other character, and the empty string, give 0. Saturates at
// INT64_MAX.
int64_t OctalToInt(const std::string& S);

// The file information of ZFILE.
struct TFileInfo {
  std::string Name;            // as sent, up to the first NUL
  bool SizeKnown = false;
  uint64_t Size = 0;
  bool TimeKnown = false;      // a time field that is neither empty nor "0"
  int64_t UnixTime = 0;        // seconds since 1970 (UTC)
  bool CountsKnown = false;    // the files-left and bytes-left fields were sent
  uint32_t FilesLeft = 0;
  uint64_t BytesLeft = 0;
};
// 0, or -10 for information that is no file information: no NUL behind the name, a size or
// count that is not a decimal number or does not fit, a time that is not an octal number.
int32_t ParseFileInfo(const uint8_t* data, size_t count, TFileInfo& info);
// "name" NUL "size mtime 0 0 filesleft bytesleft" NUL; an mtime of 0 or less goes out as "0".
std::string BuildFileInfo(const std::string& name, uint64_t size, int64_t unixTime, uint32_t filesLeft,
                          uint64_t bytesLeft);

// One plain file name from a name a remote or a handler gave: the part after the last "/", "\"
// or ":". "" when that is empty, "." or "..", holds a control byte or is longer than 255 bytes.
std::string ReduceToPlainName(const std::string& name);

// Names a header type for traces.
const char* FrameTypeName(uint8_t type);

}  // namespace UnitQvFile
