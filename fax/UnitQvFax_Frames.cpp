// Class 1 fax vocabulary: frames, capability field, identities, training check, page data.
#include "fax/UnitQvFax_Frames.h"

#include <algorithm>
#include <cstdio>

namespace UnitQvFax {

namespace {

constexpr uint8_t kSpace = 0x20;

bool Printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

TBytes WithDleEtx(std::initializer_list<uint8_t> bytes) {
  TBytes f(bytes);
  f.push_back(DLE);
  f.push_back(ETX);
  return f;
}

// Minimum scan-line time by the DIS code (bits 21 to 23), for normal and for fine pages.
constexpr std::array<uint8_t, 8> kScanMsNormal = {20, 5, 10, 20, 40, 40, 10, 0};
// Codes 3, 5 and 6 halve the normal time on fine pages (20 to 10, 40 to 20, 10 to 5 ms); the other
// codes mean the same in both tables.
constexpr std::array<uint8_t, 8> kScanMsFine = {20, 5, 10, 10, 40, 20, 5, 0};

// The DCS code of a scan-line time the sender keeps.
uint8_t DcsScanCode(uint32_t ms) {
  // Each code returned here names the same time in both tables above, so it reads the same whether
  // the page is normal or fine.
  switch (ms) {
    case 0: return 7;
    case 5: return 1;
    case 10: return 2;
    case 20: return 0;
    default: return 4;  // 40 ms
  }
}

const char* FcfName(uint8_t command) {
  struct Row {
    TFcf fcf;
    const char* name;
  };
  static constexpr Row kNames[] = {
      {TFcf::DIS, "DIS"}, {TFcf::CSI, "CSI"}, {TFcf::NSF, "NSF"}, {TFcf::DCS, "DCS"}, {TFcf::TSI, "TSI"},
      {TFcf::CFR, "CFR"}, {TFcf::FTT, "FTT"}, {TFcf::EOM, "EOM"}, {TFcf::MPS, "MPS"}, {TFcf::EOP, "EOP"},
      {TFcf::MCF, "MCF"}, {TFcf::RTP, "RTP"}, {TFcf::RTN, "RTN"}, {TFcf::PIP, "PIP"}, {TFcf::PIN, "PIN"},
      {TFcf::DCN, "DCN"}, {TFcf::CRP, "CRP"},
  };
  for (const auto& r : kNames)
    if (static_cast<uint8_t>(r.fcf) == command) return r.name;
  return "?";
}

}  // namespace

// Steps down the retraining ladder; from index 0 the path is 1, 4, 5, 6, 7 and then -1. Indexes 2
// and 3 join it at 4 and no other index leads to them. Test for -1 before using the result,
// because the kRates.at() lookups throw on it.
int NextLowerRate(int RateIndex) {
  static constexpr std::array<int, kRateCount> kNext = {1, 4, 4, 4, 5, 6, 7, -1};
  return RateIndex >= 0 && RateIndex < kRateCount ? kNext[RateIndex] : -1;
}

std::string CmdFrm(int RateIndex, bool LongTraining) {
  const auto& r = kRates.at(RateIndex);
  return std::string("AT+FRM=") + (LongTraining ? r.LongTraining : r.ShortTraining) + CR;
}

std::string CmdFtm(int RateIndex, bool LongTraining) {
  const auto& r = kRates.at(RateIndex);
  return std::string("AT+FTM=") + (LongTraining ? r.LongTraining : r.ShortTraining) + CR;
}

// --- Frames -----------------------------------------------------------------------------------

TBytes FrameDis() { return WithDleEtx({kAddress, kControlFinal, 0x80, 0x00, 0x6E, 0x78}); }
TBytes FrameMcf() { return WithDleEtx({kAddress, kControlFinal, 0x8C}); }
TBytes FrameDcn() { return WithDleEtx({kAddress, kControlFinal, 0xFB, 0x9A}); }

// The CR comes after DLE ETX, so it lies outside the frame proper.
TBytes FrameCfr() {
  TBytes f = WithDleEtx({kAddress, kControlFinal, 0x84});
  f.push_back(static_cast<uint8_t>(CR));
  return f;
}

TBytes FrameFtt() {
  TBytes f = WithDleEtx({kAddress, kControlFinal, 0x44});
  f.push_back(static_cast<uint8_t>(CR));
  return f;
}

// The code is clamped before it becomes an index, so 0 is sent as EOM and 9 as EOP instead of
// reading outside the table.
TBytes FramePageEnd(int PageEndCode) {
  static constexpr uint8_t kFcf[] = {0x8F, 0x4F, 0x2F};  // EOM, MPS, EOP with the X bit
  return WithDleEtx({kAddress, kControlFinal, kFcf[std::clamp(PageEndCode, 1, 3) - 1]});
}

TBytes FrameIdentity(bool Sender, const std::string& Identity) {
  TBytes f = {kAddress, kControlMore, static_cast<uint8_t>(Sender ? 0x43 : 0x40)};
  // The identity holds printable ASCII only, so it carries no DLE to double.
  f.insert(f.end(), Identity.begin(), Identity.end());
  f.push_back(DLE);
  f.push_back(ETX);
  return f;
}

TBytes FrameDcs(const std::array<uint8_t, 3>& Caps) {
  return WithDleEtx({kAddress, kControlFinal, 0x83, Caps[0], Caps[1], Caps[2]});
}

// Returns a frame only once its DLE ETX has arrived. Until then the result is nullopt, so the
// caller can try again with more bytes. Anything before the first address byte is skipped; Pos and
// End are offsets into Data, with End just past the ETX.
std::optional<TFrame> FindFrame(const uint8_t* Data, size_t Size) {
  const uint8_t* start = std::find(Data, Data + Size, kAddress);
  if (start == Data + Size) return std::nullopt;
  TFrame frame;
  frame.Pos = static_cast<size_t>(start - Data);
  TBytes body;  // control, FCF, FIF and check sequence, unstuffed
  for (size_t i = frame.Pos + 1; i < Size; ++i) {
    if (Data[i] != DLE) {
      body.push_back(Data[i]);
      continue;
    }
    if (i + 1 >= Size) return std::nullopt;  // the byte after the DLE has not come yet
    uint8_t next = Data[++i];
    if (next == ETX) {
      frame.End = i + 1;
      if (body.size() < 2) return std::nullopt;  // no FCF: not a frame
      frame.Control = body[0];
      frame.Fcf = body[1];
      // A body of two or three bytes yields an empty Fif. With six bytes, two are control and FCF,
      // the next two become Fif and the last two are dropped as check bytes.
      size_t fifEnd = body.size() >= 4 ? body.size() - 2 : 2;  // the modem's two check bytes
      frame.Fif.assign(body.begin() + 2, body.begin() + static_cast<std::ptrdiff_t>(fifEnd));
      return frame;
    }
    body.push_back(DLE);  // DLE DLE is one DLE; DLE and any other byte stay as they are
    if (next != DLE) body.push_back(next);
  }
  return std::nullopt;
}

std::string DescribeBytes(const uint8_t* Data, size_t Size) {
  std::string s;
  // Room for a space, two hex digits and the terminating zero.
  char hex[4];
  for (size_t i = 0; i < Size; ++i) {
    std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", Data[i]);
    s += hex;
  }
  return s;
}

std::string DescribeFrame(const TFrame& Frame) {
  std::string s = FcfName(Frame.Command());
  s += Frame.Final() ? " final" : " more";
  if (!Frame.Fif.empty()) s += " fif " + DescribeBytes(Frame.Fif.data(), Frame.Fif.size());
  if ((Frame.Is(TFcf::DIS) || Frame.Is(TFcf::DCS)) && Frame.Fif.size() >= 3) {
    uint32_t caps = CapabilityField(Frame.Fif);
    s += " [rate field " + std::to_string(RateField(caps)) + (FineBit(caps) ? " fine" : " normal") + " width " +
         std::to_string(WidthCode(caps)) + " scan code " + std::to_string((caps >> 4) & 7) + "]";
  }
  if (Frame.Is(TFcf::CSI) || Frame.Is(TFcf::TSI)) s += " \"" + ReadIdentity(Frame.Fif) + "\"";
  return s;
}

// --- Capability field -------------------------------------------------------------------------

uint32_t CapabilityField(const TBytes& Fif) {
  if (Fif.size() < 3) return 0;
  return (uint32_t{Fif[0]} << 16) | (uint32_t{Fif[1]} << 8) | Fif[2];
}

// Several fields can share one index: 4 and 8 both give 0, 6 and 10 both give 1. Fields without a
// rate, and those outside 0 to 15, give -1, which the caller must check before any kRates lookup.
int RateFromDcs(int Field) {
  static constexpr std::array<int, 16> kIndex = {7, 4, 6, 5, 0, -1, 1, -1, 0, 2, 1, 3, -1, -1, -1, -1};
  return Field >= 0 && Field < 16 ? kIndex[Field] : -1;
}

int RateFromDis(int Field) {
  switch (Field) {
    case 0:
    case 2: return 6;
    case 1:
    case 3:
    case 7: return 4;
    default: return 0;
  }
}

TReceiverNeeds NeedsFromDis(uint32_t Caps, bool FinePage) {
  TReceiverNeeds needs;
  needs.Fine = FineBit(Caps);
  const int code = (Caps >> 4) & 7;
  // The fine table counts only when the page is fine and the receiver accepts fine. Code 3 then
  // means 10 ms, otherwise 20 ms.
  needs.MinScanMs = (FinePage && needs.Fine ? kScanMsFine : kScanMsNormal)[code];
  return needs;
}

std::array<uint8_t, 3> BuildDcsCaps(int RateIndex, bool Fine, uint32_t MinScanMs) {
  // The rate field starts at bit 2, so even its largest four-bit value, 15, gives 0x3E and stays
  // clear of the fine bit 0x40. Field 1 gives 0x06, or 0x46 when fine. A RateIndex outside the
  // table throws.
  const uint8_t rate = static_cast<uint8_t>(0x02 + 4 * kRates.at(RateIndex).DcsField + (Fine ? 0x40 : 0));
  return {0x00, rate, static_cast<uint8_t>(DcsScanCode(MinScanMs) << 4)};  // 1728 pixels, A4
}

// --- Identities -------------------------------------------------------------------------------

bool ValidFaxID(const std::string& Id) {
  return Id.size() <= kIdentityLength &&
         std::all_of(Id.begin(), Id.end(), [](char c) { return Printable(static_cast<uint8_t>(c)); });
}

// Writes the identity backwards and fills up with spaces in front: "AB" becomes eighteen spaces
// followed by "BA". ReadIdentity reverses the order again and trims the padding. An empty Id gives
// spaces only.
std::string BuildIdentity(const std::string& Id) {
  std::string out(kIdentityLength, ' ');
  for (size_t pos = kIdentityLength; pos >= 1; --pos)
    if (pos <= Id.size()) out[kIdentityLength - pos] = Id[pos - 1];
  return out;
}

std::string ReadIdentity(const TBytes& Fif) {
  std::string id;
  const size_t n = std::min(Fif.size(), kIdentityLength);
  // Walks from the last byte to the first to undo the reversed order. Testing before the decrement
  // lets the unsigned index stop at 0 without wrapping.
  for (size_t i = n; i-- > 0;)
    if (Printable(Fif[i])) id.push_back(static_cast<char>(Fif[i]));
  size_t first = id.find_first_not_of(static_cast<char>(kSpace));
  if (first == std::string::npos) return "";
  size_t last = id.find_last_not_of(static_cast<char>(kSpace));
  return id.substr(first, last - first + 1);
}

// --- Training check ---------------------------------------------------------------------------

uint32_t TcfBlockCount(int RateIndex) { return kRates.at(RateIndex).BitsPerSecond * 3 / 2 / 80; }

// Accepts the data when it holds exactly one run of four or more zero bytes. Noise before or after
// that run is tolerated, but an error inside it splits it in two and fails the check: 00 00 00 00
// 55 00 00 00 00 is bad. Empty data is bad too; the length of the run is not judged.
bool TcfGood(const uint8_t* Data, size_t Size) {
  static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
  auto findZeros = [&](size_t from) {
    const uint8_t* at = std::search(Data + from, Data + Size, kZeros, kZeros + 4);
    return static_cast<size_t>(at - Data);
  };
  size_t run = findZeros(0);
  if (run >= Size) return false;
  size_t i = run + 4;
  while (i < Size && Data[i] == 0) ++i;
  if (i >= Size) return true;
  return findZeros(i) >= Size;
}

// --- Received page data -----------------------------------------------------------------------

size_t DleUnstuffer::Feed(const uint8_t* Data, size_t Size, TBytes& Out) {
  for (size_t i = 0; i < Size; ++i) {
    uint8_t b = Data[i];
    if (ended_) return i;
    if (!pendingDle_) {
      if (b == DLE)
        pendingDle_ = true;
      else
        Out.push_back(b);
      continue;
    }
    pendingDle_ = false;
    if (b == ETX) {
      ended_ = true;
      return i + 1;
    }
    Out.push_back(DLE);
    if (b != DLE) Out.push_back(b);  // DLE and any other byte stay as data
  }
  return Size;
}

std::optional<size_t> FindPageStart(const uint8_t* Data, size_t Size, size_t From) {
  // The index returned counts from Data, not from From.
  for (size_t i = From; i < Size; ++i)
    if (Data[i] != 0xFF) return i;
  return std::nullopt;
}

// Counts the one bits at the low end of the byte, n, and returns 2 to the power 8 - n: 0x07 has
// three, which gives 32. A byte with bit 0 clear, or 0xFF, offers no boundary to align to and
// gives -1.
int RealignDivisor(uint8_t FirstByte) {
  int n = 0;
  while (n < 8 && (FirstByte >> n) & 1) ++n;
  if (n == 0 || n == 8) return -1;
  return 1 << (8 - n);
}

void Realign(TBytes& Page, int Divisor) {
  if (Divisor <= 0 || Page.size() < 2) return;
  uint8_t previous = Page[0];  // the byte before, as received
  for (size_t k = 1; k < Page.size(); ++k) {
    uint8_t original = Page[k];
    // Dividing by 2 to the power 8 - n moves the data up by n bits and fills the gap with the top
    // n bits of the byte before. With divisor 32, 07 01 gives 0x0107 / 32 = 8, so bit 0 moves to
    // bit 3. This needs the neighbour as received, not as already rewritten. Page[0] stays
    // unchanged and the top n bits of the last byte drop out.
    Page[k] = static_cast<uint8_t>(((uint32_t{original} * 256 + previous) / static_cast<uint32_t>(Divisor)) % 256);
    previous = original;
  }
}

// --- Sent page data ---------------------------------------------------------------------------

namespace {

// Packs bits lowest first, the order in which PadRows reads them. Take fills a last partial byte
// with zero bits and hands over the buffer, so call it once, at the end.
class BitWriter {
 public:
  void Put(bool bit) {
    if (bit) current_ |= static_cast<uint8_t>(1u << used_);
    if (++used_ == 8) {
      out_.push_back(current_);
      current_ = 0;
      used_ = 0;
    }
  }
  void Zeros(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) Put(false);
  }
  TBytes Take() {
    if (used_) out_.push_back(current_);
    return std::move(out_);
  }

 private:
  TBytes out_;
  uint8_t current_ = 0;
  int used_ = 0;
};

}  // namespace

// Stretches short rows with zero bits ahead of their end-of-line code until each takes MinBits.
// Zeros are held back because only the next one bit tells whether they were row data or part of
// such a code. The added bits need not be a multiple of eight, so later codes may start anywhere
// within a byte.
TBytes PadRows(const TBytes& Page, uint32_t MinBits) {
  if (MinBits == 0) return Page;
  BitWriter out;
  uint32_t zeros = 0;        // zero bits held back: they may be the start of an end-of-line code
  uint32_t rowBits = 0;      // bits of the current row written since its end-of-line code
  bool rowHasData = false;   // a one bit other than the end-of-line code's own
  for (uint8_t byte : Page) {
    for (int b = 0; b < 8; ++b) {
      bool bit = (byte >> b) & 1;
      if (!bit) {
        ++zeros;
        continue;
      }
      if (zeros >= 11) {  // an end-of-line code ends the row before it
        const uint32_t period = rowBits + zeros + 1;  // data, fill and end-of-line code
        // With 100 data bits and 11 zeros the period is 112; for MinBits 192 another 80 zeros go
        // out. Rows without data are not padded, so end-of-line codes that follow one another
        // directly stay together.
        if (rowHasData && period < MinBits) out.Zeros(MinBits - period);
        out.Zeros(zeros);
        out.Put(true);
        rowBits = 0;
        rowHasData = false;
      } else {
        out.Zeros(zeros);
        out.Put(true);
        rowBits += zeros + 1;
        rowHasData = true;
      }
      zeros = 0;
    }
  }
  // Zeros after the last one bit are still held back here; without this the end of the page would
  // be cut short.
  out.Zeros(zeros);
  return out.Take();
}

// Doubles every DLE so that page data cannot be taken for a DLE ETX end mark; DleUnstuffer
// reverses this. Run it after PadRows, which would treat the doubled bytes as image bits. The end
// mark itself is not appended.
TBytes StuffDle(const TBytes& Page) {
  TBytes out;
  // The reserve is only an estimate; a page with more DLE bytes simply makes the buffer grow.
  out.reserve(Page.size() + Page.size() / 64 + 2);
  for (uint8_t b : Page) {
    out.push_back(b);
    if (b == DLE) out.push_back(DLE);
  }
  return out;
}

}  // namespace UnitQvFax
