// ZMODEM framing: the pure wire format (see the header).
#include "filetransfer/UnitQvFile_Framing.h"

#include <limits>

namespace UnitQvFile {

namespace {

// Each entry holds what eight shift steps, top bit first, make of one byte in bits 8 to 15. Entry
// 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x11021, which the
// cast cuts to 0x1021.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; bit++) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    t[i] = static_cast<uint16_t>(crc);
  }
  return t;
}

// The mirror image of the CRC-16 table: bits leave at the low end, so the index starts in the low
// byte and the polynomial is written bit-reversed.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    t[i] = crc;
  }
  return t;
}

constexpr auto kCrc16Table = MakeCrc16Table();
constexpr auto kCrc32Table = MakeCrc32Table();
// What the CRC-32 steps leave after running over a block and its own (inverted) CRC.
constexpr uint32_t kCrc32Residue = 0xDEBB20E3u;

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsFlowControl(uint8_t b) { return b == XON || b == XOFF || b == (XON | 0x80) || b == (XOFF | 0x80); }

int HexValue(uint8_t raw) {
  if (raw >= '0' && raw <= '9') return raw - '0';
  if (raw >= 'a' && raw <= 'f') return raw - 'a' + 10;
  return -1;  // upper-case digits are not taken
}

// A decimal field: false when it holds a non-digit or does not fit 63 bits.
bool ParseDecimal(const std::string& s, uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so the product cannot wrap. With 922337203685477580 read so far, a
    // further 7 just reaches INT64_MAX and passes, while an 8 lowers the bound by one and is
    // refused.
    if (value > (uint64_t{std::numeric_limits<int64_t>::max()} - static_cast<uint64_t>(c - '0')) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool IsOctal(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '7') return false;
  return !s.empty();
}

}  // namespace

const std::string kStartString = "rz\r";
const std::string kEndString = "OO";
const std::string kAbortString = std::string(8, static_cast<char>(CAN)) + std::string(8, static_cast<char>(BS));

// The byte enters at the low end and meets the table only two steps later. Data followed by its
// own CRC, high byte first, therefore ends at 0, which both parsers test; a sender must push two
// zero bytes through to get the CRC itself.
uint16_t UpdateCrc16(uint8_t b, uint16_t crc) {
  return static_cast<uint16_t>(kCrc16Table[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ b);
}

uint32_t UpdateCrc32(uint8_t b, uint32_t crc) { return kCrc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8); }

// Mixes each byte with the top of the CRC at once, so no trailing zero bytes are needed. The
// result equals UpdateCrc16 from 0 over the same data and then two zeros.
uint16_t Crc16Of(const uint8_t* data, size_t count) {
  uint16_t crc = 0;
  for (size_t i = 0; i < count; i++)
    crc = static_cast<uint16_t>(kCrc16Table[(crc >> 8) ^ data[i]] ^ static_cast<uint16_t>(crc << 8));
  return crc;
}

uint32_t Crc32Of(const uint8_t* data, size_t count) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; i++) crc = UpdateCrc32(data[i], crc);
  return ~crc;
}

uint32_t THeader::Position() const {
  // The bytes are widened before shifting; a plain uint8_t would become a signed int, and a P[3]
  // of 0x80 or more would be shifted into its sign bit.
  return uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24;
}

THeader THeader::Make(uint8_t type, uint32_t position) {
  THeader h;
  h.Type = type;
  for (int i = 0; i < 4; i++) h.P[i] = static_cast<uint8_t>(position >> (8 * i));
  return h;
}

bool NeedsEscape(uint8_t c, bool escapeControl) {
  if (c == ZDLE || IsFlowControl(c)) return true;
  // Clear bits 5 and 6 mean 0x00 to 0x1F and 0x80 to 0x9F. 0x7F is not among them and goes out
  // plain.
  return escapeControl && (c & 0x60) == 0;
}

void AppendEscaped(std::string& out, uint8_t c, bool escapeControl) {
  if (NeedsEscape(c, escapeControl)) {
    out += static_cast<char>(ZDLE);
    // XON (0x11) becomes 0x51. Whatever is escaped here lands in 0x40 to 0x5F or 0xC0 to 0xDF, so
    // it cannot be mistaken for a subpacket end (0x68 to 0x6B), and Classify gets it back with the
    // same xor.
    out += static_cast<char>(c ^ 0x40);
  } else {
    out += static_cast<char>(c);
  }
}

std::string BuildHexHeader(const THeader& h) {
  uint8_t body[5] = {h.Type, h.P[0], h.P[1], h.P[2], h.P[3]};
  uint16_t crc = Crc16Of(body, 5);
  uint8_t all[7] = {body[0], body[1], body[2], body[3], body[4], static_cast<uint8_t>(crc >> 8),
                    static_cast<uint8_t>(crc)};
  std::string out = {static_cast<char>(ZPAD), static_cast<char>(ZPAD), static_cast<char>(ZDLE), static_cast<char>(ZHEX)};
  for (uint8_t b : all) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  out += '\r';
  out += static_cast<char>(0x8A);
  if (h.Type != ZFIN && h.Type != ZACK) out += static_cast<char>(XON);
  return out;
}

namespace {
void AppendCrc32(std::string& out, uint32_t crc, bool escapeControl) {
  for (int i = 0; i < 4; i++) AppendEscaped(out, static_cast<uint8_t>(crc >> (8 * i)), escapeControl);
}
}  // namespace

std::string BuildBinHeader(const THeader& h, bool escapeControl, bool crc32) {
  uint8_t body[5] = {h.Type, h.P[0], h.P[1], h.P[2], h.P[3]};
  std::string out = {static_cast<char>(ZPAD), static_cast<char>(ZDLE), static_cast<char>(crc32 ? ZBIN32 : ZBIN)};
  // The CRC is taken over the bare bytes in body, not over their escaped form, because the
  // receiver feeds decoded bytes to its CRC.
  for (uint8_t b : body) AppendEscaped(out, b, escapeControl);
  if (crc32) {
    AppendCrc32(out, Crc32Of(body, 5), escapeControl);
    return out;
  }
  uint16_t crc = Crc16Of(body, 5);
  AppendEscaped(out, static_cast<uint8_t>(crc >> 8), escapeControl);
  AppendEscaped(out, static_cast<uint8_t>(crc), escapeControl);
  return out;
}

void AppendSubpacket(std::string& out, const uint8_t* data, size_t count, uint8_t end, bool escapeControl,
                     bool crc32) {
  if (crc32) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; i++) {
      crc = UpdateCrc32(data[i], crc);
      AppendEscaped(out, data[i], escapeControl);
    }
    // ZDLE and the end byte bypass AppendEscaped: this bare pair is what marks the end. The CRC
    // covers the end byte but not the ZDLE, as the receiving parser passes over ZDLE.
    out += static_cast<char>(ZDLE);
    out += static_cast<char>(end);
    AppendCrc32(out, ~UpdateCrc32(end, crc), escapeControl);
    return;
  }
  uint16_t crc = 0;
  for (size_t i = 0; i < count; i++) {
    crc = UpdateCrc16(data[i], crc);
    AppendEscaped(out, data[i], escapeControl);
  }
  out += static_cast<char>(ZDLE);
  out += static_cast<char>(end);
  crc = UpdateCrc16(end, crc);
  // Two zeros flush the last bytes through UpdateCrc16. For an empty block ending in 0x68 the CRC
  // goes 0x0068, 0x6800, then table entry 0x68, the same as Crc16Of over that one byte.
  crc = UpdateCrc16(0, crc);
  crc = UpdateCrc16(0, crc);
  AppendEscaped(out, static_cast<uint8_t>(crc >> 8), escapeControl);
  AppendEscaped(out, static_cast<uint8_t>(crc), escapeControl);
}

// ---------------------------------------------------------------------------------------------
// Detectors and decoding

TSequenceMatcher TSequenceMatcher::Of(const std::string& bytes) {
  TSequenceMatcher m;
  // A sequence longer than the eight bytes of the array is cut, and only its start is then
  // matched.
  m.Length = static_cast<uint32_t>(std::min(bytes.size(), m.Bytes.size()));
  for (uint32_t i = 0; i < m.Length; i++) m.Bytes[i] = static_cast<uint8_t>(bytes[i]);
  return m;
}

// Position stays below Length between calls, since both a mismatch and a full match set it back to
// 0. An empty sequence never matches.
bool MatchSequenceByte(uint8_t b, TSequenceMatcher& m) {
  if (m.Length == 0) return false;
  if (b != m.Bytes[m.Position]) {
    m.Position = 0;
    return false;
  }
  if (++m.Position < m.Length) return false;
  m.Position = 0;
  return true;
}

TByteDecoder::TByte TByteDecoder::Classify(uint8_t b) const {
  // Control is judged on the raw byte: ZDLE followed by 0x51 decodes to XON but is still data. An
  // escape that none of the cases below knows keeps its raw value.
  TByte out{b, b, b == ZDLE || IsFlowControl(b), lastByte_};
  if (lastByte_ == ZDLE) {
    if (b == 'l')
      out.Decoded = 0x7F;
    else if (b == 'm')
      out.Decoded = 0xFF;
    else if (b >= ZCRCE && b <= ZCRCW)
      out.Decoded = b;
    else if ((b & 0x60) == 0x40)
      out.Decoded = b ^ 0x40;
  }
  return out;
}

void TByteDecoder::Consumed(const TByte& b) {
  // ZDLE is remembered although it is a control byte, or no escape would be recognised. A
  // flow-control byte is not, so ZDLE, XON, 0x58 still decodes to 0x18. The raw value is kept, so
  // that decoded 0x18 does not start another escape.
  if (b.Raw == ZDLE || !b.Control) lastByte_ = b.Raw;
}

// ---------------------------------------------------------------------------------------------
// Header parser

void THeaderParser::Clear() {
  kind_ = 0;
  position_ = 0;
  count_ = 0;
  nibble_ = 0;
  body_ = {};
  crc16_ = 0;
  crc32_ = 0;
}

THeaderParser::TResult THeaderParser::Feed(const TByteDecoder::TByte& b) {
  if (kind_ == 0) {
    switch (position_) {
      case 0:
        if (b.Raw == ZPAD) position_ = 1;
        break;
      case 1:
        // Step 2 is reached by ZPAD ZDLE (binary) or ZPAD ZPAD (hex). It tells them apart by
        // LastByte, so ZPAD ZPAD followed by the letter A opens nothing.
        position_ = (b.Raw == ZPAD || b.Raw == ZDLE) ? 2 : 0;
        break;
      case 2:
        if ((b.Raw == ZBIN || b.Raw == ZBIN32) && b.LastByte == ZDLE) {
          kind_ = b.Raw;
          count_ = 0;
          crc16_ = 0;
          crc32_ = 0xFFFFFFFFu;
        } else {
          position_ = (b.Raw == ZDLE && b.LastByte == ZPAD) ? 3 : 0;
        }
        break;
      default:
        if (b.Raw == ZHEX) {
          kind_ = ZHEX;
          count_ = 0;
          crc16_ = 0;
        } else {
          position_ = 0;
        }
        break;
    }
    return TResult::None;
  }
  if (kind_ == ZHEX) {
    int v = HexValue(b.Raw);
    // A non-digit drops the header silently, with None and not Bad. Flow-control bytes do so too,
    // because the hex branch comes before the Control test.
    if (v < 0) {
      Clear();
      return TResult::None;
    }
    if (count_ % 2 == 0) {
      nibble_ = static_cast<uint8_t>(v);
    } else {
      uint8_t byte = static_cast<uint8_t>(nibble_ << 4 | v);
      body_[count_ / 2] = byte;
      crc16_ = UpdateCrc16(byte, crc16_);
    }
    // Fourteen digits are seven bytes: type, P0 to P3 and two CRC bytes. Binary headers count
    // bytes instead, seven with CRC-16 and nine with CRC-32.
    return ++count_ == 14 ? Complete() : TResult::None;
  }
  if (b.Control) return TResult::None;
  body_[count_] = b.Decoded;
  if (kind_ == ZBIN32) {
    crc32_ = UpdateCrc32(b.Decoded, crc32_);
    return ++count_ == 9 ? Complete() : TResult::None;
  }
  crc16_ = UpdateCrc16(b.Decoded, crc16_);
  return ++count_ == 7 ? Complete() : TResult::None;
}

THeaderParser::TResult THeaderParser::Complete() {
  // Must be worked out before Clear() wipes the kind and the CRCs. The header is copied even when
  // the check fails, so Header() is meaningful only after Good.
  bool good = kind_ == ZBIN32 ? crc32_ == kCrc32Residue : crc16_ == 0;
  header_.Type = body_[0];
  for (int i = 0; i < 4; i++) header_.P[i] = body_[1 + i];
  lastKind_ = kind_;
  Clear();
  return good ? TResult::Good : TResult::Bad;
}

// ---------------------------------------------------------------------------------------------
// Subpacket parser

void TSubpacketParser::Clear() {
  count_ = 0;
  length_ = 0;
  end_ = 0;
  endSeen_ = false;
  crcLeft_ = 0;
  crc_ = 0;
  crc32Value_ = 0xFFFFFFFFu;
}

TSubpacketParser::TResult TSubpacketParser::Feed(const TByteDecoder::TByte& b) {
  if (b.Control) return TResult::None;
  // Both CRCs run over the data, the end byte and the CRC bytes alike; crc32_ only picks which is
  // judged. Unlike the header parser, this one does not start over after a result: Clear() has to
  // come before the next subpacket.
  crc_ = UpdateCrc16(b.Decoded, crc_);
  crc32Value_ = UpdateCrc32(b.Decoded, crc32Value_);
  if (endSeen_) {
    if (--crcLeft_ > 0) return TResult::None;
    bool good = crc32_ ? crc32Value_ == kCrc32Residue : crc_ == 0;
    return good ? TResult::Good : TResult::Bad;
  }
  // A plain 'h' in the data has some other byte before it; only one right after ZDLE ends the
  // data. Once endSeen_ is set this test is no longer reached, so CRC bytes cannot count as an
  // end.
  if (b.LastByte == ZDLE && b.Decoded >= ZCRCE && b.Decoded <= ZCRCW) {
    endSeen_ = true;
    end_ = b.Decoded;
    length_ = count_;
    crcLeft_ = crc32_ ? 4 : 2;
    return TResult::None;
  }
  // A longer subpacket than the sender may send is damaged (a lost end byte joined two).
  if (count_ == (crc32_ ? kMaxReceiveBlock : kMaxCrc16Block)) return TResult::Bad;
  // The count is below the limit here: a full block still gets its end byte accepted, and only one
  // more data byte is Bad.
  data_[count_++] = b.Decoded;
  return TResult::None;
}

// ---------------------------------------------------------------------------------------------
// Numbers and the file information

std::string IntToOctal(uint64_t N) {
  std::string s;
  for (; N > 0; N >>= 3) s.insert(s.begin(), static_cast<char>('0' + (N & 7)));
  return s;
}

int64_t OctalToInt(const std::string& S) {
  if (!IsOctal(S)) return 0;
  int64_t v = 0;
  for (char c : S) {
    // At exactly INT64_MAX >> 3 a last digit of 7 still gives INT64_MAX; anything larger would
    // overflow in the next line.
    if (v > (std::numeric_limits<int64_t>::max() >> 3)) return std::numeric_limits<int64_t>::max();
    v = v * 8 + (c - '0');
  }
  return v;
}

// Fields are optional from the right, and info may be partly filled when -10 is returned. After
// the name, "1024 0 0 0 2 5000" gives Size 1024, no known time, FilesLeft 2 and BytesLeft 5000.
int32_t ParseFileInfo(const uint8_t* data, size_t count, TFileInfo& info) {
  info = TFileInfo{};
  size_t nul = 0;
  while (nul < count && data[nul] != 0) nul++;
  if (nul == count) return -10;
  info.Name.assign(reinterpret_cast<const char*>(data), nul);
  size_t end = nul + 1;
  while (end < count && data[end] != 0) end++;
  std::string rest(reinterpret_cast<const char*>(data) + nul + 1, end - nul - 1);
  std::string fields[6];
  int n = 0;
  // Runs of spaces count as one separator, and whatever follows the sixth field is ignored.
  for (size_t i = 0; i < rest.size() && n < 6;) {
    while (i < rest.size() && rest[i] == ' ') i++;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ') j++;
    if (j > i) fields[n++] = rest.substr(i, j - i);
    i = j;
  }
  if (n >= 1) {
    if (!ParseDecimal(fields[0], info.Size)) return -10;
    info.SizeKnown = true;
  }
  if (n >= 2) {
    if (!IsOctal(fields[1])) return -10;
    int64_t t = OctalToInt(fields[1]);
    info.TimeKnown = t != 0;
    info.UnixTime = t;
  }
  if (n >= 5) {
    uint64_t files = 0;
    if (!ParseDecimal(fields[4], files) || files > 0xFFFFFFFFull) return -10;
    info.FilesLeft = static_cast<uint32_t>(files);
    info.CountsKnown = true;
    if (n >= 6 && !ParseDecimal(fields[5], info.BytesLeft)) return -10;
  }
  return 0;
}

std::string BuildFileInfo(const std::string& name, uint64_t size, int64_t unixTime, uint32_t filesLeft,
                          uint64_t bytesLeft) {
  std::string out = name;
  out += '\0';
  out += std::to_string(size) + ' ';
  // IntToOctal(0) is empty, and an empty field would vanish between the spaces and move the later
  // ones forward.
  out += unixTime > 0 ? IntToOctal(static_cast<uint64_t>(unixTime)) : "0";
  out += " 0 0 " + std::to_string(filesLeft) + ' ' + std::to_string(bytesLeft);
  out += '\0';
  return out;
}

std::string ReduceToPlainName(const std::string& name) {
  size_t cut = name.find_last_of("/\\:");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.empty() || base == "." || base == ".." || base.size() > 255) return "";
  // Read as unsigned char, so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and
  // get refused as control bytes.
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7F) return "";
  return base;
}

const char* FrameTypeName(uint8_t type) {
  // Indexed by the frame type's value, so the order must follow the numbers: ZFIN is entry 8,
  // ZCHALLENGE entry 14.
  static const char* const kNames[] = {"ZRQINIT", "ZRINIT", "ZSINIT", "ZACK",  "ZFILE",   "ZSKIP",
                                       "ZNAK",    "ZABORT", "ZFIN",   "ZRPOS", "ZDATA",   "ZEOF",
                                       "ZFERR",   "ZCRC",   "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT",
                                       "ZCOMMAND", "ZSTDERR"};
  return type < std::size(kNames) ? kNames[type] : "?";
}

}  // namespace UnitQvFile
