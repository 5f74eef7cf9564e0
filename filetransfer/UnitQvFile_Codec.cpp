// Archive codec: the hash-chain match finder, the block writer with its Huffman code sets, and the
// table-driven decoder. Every working array belongs to one coding run.
#include "filetransfer/UnitQvFile_Codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

namespace UnitQvFile {

namespace {

constexpr int NC = 510;              // C set: 256 literals and 254 match lengths
constexpr int NP = 14;               // distance classes
constexpr int NT = 19;               // codes that send the C lengths
constexpr int CBIT = 9, PBIT = 4, TBIT = 5;
constexpr int kTreeSize = 2 * NC - 1;            // 1019 tree entries
constexpr int kDicSize = kLzhWindowSize;         // 8192
constexpr int kDicMask = kDicSize - 1;
constexpr int kTextSize = 2 * kDicSize + kLzhMaxMatch;  // 16640

constexpr int kBlockBufSize = 16384;
constexpr int kEncodeProgressStep = 5120;
constexpr int kDecodeProgressStep = 10240;
constexpr int32_t kCorrupt = 651;

// Number of significant bits of a distance value: its class.
inline int DistanceClass(unsigned p) {
  int c = 0;
  while (p) {
    p >>= 1;
    ++c;
  }
  return c;
}

// Reads until Count bytes or the end; a failing read counts as the end.
int64_t ReadFully(vcl::TStream& s, uint8_t* to, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    int64_t n = s.Read(to + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// ---------------------------------------------------------------------------------------------
// Bit writer over the 8192-byte output block.

class TBitWriter {
 public:
  explicit TBitWriter(vcl::TStream& out) : out_(out) {}

  // Appends the low N bits of V (0 <= N <= 16), most significant first.
  void PutBits(int n, unsigned v) {
    v &= (1u << n) - 1;
    if (n < free_) {
      free_ -= n;
      holder_ |= static_cast<uint8_t>(v << free_);
      return;
    }
    n -= free_;
    WriteByte(static_cast<uint8_t>(holder_ | (v >> n)));
    if (n < 8) {
      free_ = 8 - n;
      holder_ = static_cast<uint8_t>(v << free_);
    } else {
      WriteByte(static_cast<uint8_t>(v >> (n - 8)));
      free_ = 16 - n;
      holder_ = static_cast<uint8_t>(v << free_);
    }
  }

  // Writes the bytes still in the block. False when the output took fewer bytes than given.
  bool Flush() {
    if (index_ > 0 && !failed_) {
      if (out_.Write(buf_, index_) != index_) failed_ = true;
    }
    index_ = 0;
    return !failed_;
  }
  bool Failed() const { return failed_; }

 private:
  void WriteByte(uint8_t b) {
    if (index_ == kLzhIoBlock) {
      if (!failed_ && out_.Write(buf_, index_) != index_) failed_ = true;
      index_ = 0;
    }
    buf_[index_++] = b;
  }

  vcl::TStream& out_;
  uint8_t buf_[kLzhIoBlock] = {};
  int index_ = 0;         // bytes of buf_ in use
  uint8_t holder_ = 0;    // the byte being filled
  int free_ = 8;          // its bits not yet used
  bool failed_ = false;   // a write stored fewer bytes than given
};

// ---------------------------------------------------------------------------------------------
// Block writer: buffers items, builds each block's code sets and writes the block.

class TBlockWriter {
 public:
  explicit TBlockWriter(vcl::TStream& out) : bits_(out) {}

  // Buffers one item: Symbol 0-255 literal, 256-509 match with distance value P.
  void Emit(unsigned c, unsigned p) {
    if ((mask_ >>= 1) == 0) {
      mask_ = 0x80;
      if (pos_ >= kBlockBufSize - 24) {
        SendBlock();
        pos_ = 0;
      }
      cpos_ = pos_++;
      buf_[cpos_] = 0;
    }
    buf_[pos_++] = static_cast<uint8_t>(c);
    cFreq_[c]++;
    if (c >= 256) {
      buf_[cpos_] |= static_cast<uint8_t>(mask_);
      buf_[pos_++] = static_cast<uint8_t>(p >> 8);
      buf_[pos_++] = static_cast<uint8_t>(p);
      pFreq_[DistanceClass(p)]++;
    }
  }

  // The last block, the padding bits and the buffered bytes. False on a short write.
  bool Finish() {
    SendBlock();
    bits_.PutBits(7, 0);
    return bits_.Flush();
  }
  bool Failed() const { return bits_.Failed(); }

 private:
  // Huffman code set of Count symbols with frequencies Freq (internal nodes use entries from
  // Count on). Returns the root, or the only symbol when fewer than two are used.
  int MakeTree(int count, uint16_t* freq, uint8_t* len, uint16_t* code) {
    n_ = count;
    freq_ = freq;
    int avail = count;
    heapSize_ = 0;
    heap_[1] = 0;
    for (int i = 0; i < count; i++) {
      len[i] = 0;
      if (freq[i]) heap_[++heapSize_] = static_cast<int16_t>(i);
    }
    if (heapSize_ < 2) {
      code[heap_[1]] = 0;
      return heap_[1];
    }
    for (int i = heapSize_ / 2; i >= 1; i--) DownHeap(i);
    int sorted = 0;  // leaves in the order they leave the heap, kept in code[] for now
    int k = 0;
    do {
      int i = heap_[1];
      if (i < count) code[sorted++] = static_cast<uint16_t>(i);
      heap_[1] = heap_[heapSize_--];
      DownHeap(1);
      int j = heap_[1];
      if (j < count) code[sorted++] = static_cast<uint16_t>(j);
      k = avail++;
      freq[k] = static_cast<uint16_t>(freq[i] + freq[j]);
      heap_[1] = static_cast<int16_t>(k);
      DownHeap(1);
      left_[k] = static_cast<uint16_t>(i);
      right_[k] = static_cast<uint16_t>(j);
    } while (heapSize_ > 1);
    MakeLen(k, len, code);
    MakeCode(count, len, code);
    return k;
  }

  void DownHeap(int i) {
    int k = heap_[i];
    int j;
    while ((j = 2 * i) <= heapSize_) {
      if (j < heapSize_ && freq_[heap_[j]] > freq_[heap_[j + 1]]) j++;
      if (freq_[k] <= freq_[heap_[j]]) break;
      heap_[i] = heap_[j];
      i = j;
    }
    heap_[i] = static_cast<int16_t>(k);
  }

  void CountLen(int i, int depth) {
    if (i < n_) {
      lenCnt_[depth < 16 ? depth : 16]++;
    } else {
      CountLen(left_[i], depth + 1);
      CountLen(right_[i], depth + 1);
    }
  }

  // Leaf depths limited to 16 bits, then lengths handed out from the least frequent leaf on.
  void MakeLen(int root, uint8_t* len, const uint16_t* sorted) {
    std::fill(std::begin(lenCnt_), std::end(lenCnt_), 0);
    CountLen(root, 0);
    uint16_t cum = 0;
    for (int i = 16; i > 0; i--) cum = static_cast<uint16_t>(cum + (lenCnt_[i] << (16 - i)));
    while (cum != 0) {
      lenCnt_[16]--;
      for (int i = 15; i > 0; i--) {
        if (lenCnt_[i] != 0) {
          lenCnt_[i]--;
          lenCnt_[i + 1] = static_cast<uint16_t>(lenCnt_[i + 1] + 2);
          break;
        }
      }
      cum--;
    }
    int s = 0;
    for (int i = 16; i > 0; i--) {
      for (int k = lenCnt_[i]; k > 0; k--) len[sorted[s++]] = static_cast<uint8_t>(i);
    }
  }

  void MakeCode(int count, const uint8_t* len, uint16_t* code) {
    uint16_t start[18] = {};
    for (int i = 1; i <= 16; i++) start[i + 1] = static_cast<uint16_t>((start[i] + lenCnt_[i]) << 1);
    for (int i = 0; i < count; i++) code[i] = start[len[i]]++;
  }

  // The C lengths up to the last nonzero one, for both the T counts and the writer.
  int UsedCLen() const {
    int n = NC;
    while (n > 0 && cLen_[n - 1] == 0) n--;
    return n;
  }

  // Visit(k, 0) for each nonzero C length k, Visit(0, count) for each run of zero lengths.
  template <class F>
  void ForEachCLen(F&& visit) const {
    int n = UsedCLen();
    int i = 0;
    while (i < n) {
      int k = cLen_[i++];
      if (k != 0) {
        visit(k, 0);
        continue;
      }
      int count = 1;
      while (i < n && cLen_[i] == 0) {
        i++;
        count++;
      }
      visit(0, count);
    }
  }

  void CountTFreq() {
    std::fill(tFreq_, tFreq_ + NT, 0);
    ForEachCLen([this](int k, int count) {
      if (k != 0) {
        tFreq_[k + 2]++;
      } else if (count <= 2) {
        tFreq_[0] = static_cast<uint16_t>(tFreq_[0] + count);
      } else if (count <= 18) {
        tFreq_[1]++;
      } else if (count == 19) {
        tFreq_[0]++;
        tFreq_[1]++;
      } else {
        tFreq_[2]++;
      }
    });
  }

  void WritePtLen(int n, int nbit, int special) {
    while (n > 0 && ptLen_[n - 1] == 0) n--;
    bits_.PutBits(nbit, static_cast<unsigned>(n));
    int i = 0;
    while (i < n) {
      int k = ptLen_[i++];
      if (k <= 6) {
        bits_.PutBits(3, static_cast<unsigned>(k));
      } else {
        bits_.PutBits(k - 3, (1u << (k - 3)) - 2);
      }
      if (i == special) {
        while (i < 6 && ptLen_[i] == 0) i++;
        bits_.PutBits(2, static_cast<unsigned>((i - 3) & 3));
      }
    }
  }

  void PutT(int t) { bits_.PutBits(ptLen_[t], ptCode_[t]); }

  void WriteCLen() {
    bits_.PutBits(CBIT, static_cast<unsigned>(UsedCLen()));
    ForEachCLen([this](int k, int count) {
      if (k != 0) {
        PutT(k + 2);
      } else if (count <= 2) {
        for (int z = 0; z < count; z++) PutT(0);
      } else if (count <= 18) {
        PutT(1);
        bits_.PutBits(4, static_cast<unsigned>(count - 3));
      } else if (count == 19) {
        PutT(0);
        PutT(1);
        bits_.PutBits(4, 15);
      } else {
        PutT(2);
        bits_.PutBits(CBIT, static_cast<unsigned>(count - 20));
      }
    });
  }

  void EncodeP(unsigned p) {
    int c = DistanceClass(p);
    bits_.PutBits(ptLen_[c], ptCode_[c]);
    if (c > 1) bits_.PutBits(c - 1, p);
  }

  void SendBlock() {
    int root = MakeTree(NC, cFreq_, cLen_, cCode_);
    unsigned size = cFreq_[root];
    bits_.PutBits(16, size);
    if (root >= NC) {
      CountTFreq();
      int t = MakeTree(NT, tFreq_, ptLen_, ptCode_);
      if (t >= NT) {
        WritePtLen(NT, TBIT, 3);
      } else {
        bits_.PutBits(TBIT, 0);
        bits_.PutBits(TBIT, static_cast<unsigned>(t));
      }
      WriteCLen();
    } else {
      bits_.PutBits(TBIT, 0);
      bits_.PutBits(TBIT, 0);
      bits_.PutBits(CBIT, 0);
      bits_.PutBits(CBIT, static_cast<unsigned>(root));
    }
    int p = MakeTree(NP, pFreq_, ptLen_, ptCode_);
    if (p >= NP) {
      WritePtLen(NP, PBIT, -1);
    } else {
      bits_.PutBits(PBIT, 0);
      bits_.PutBits(PBIT, static_cast<unsigned>(p));
    }
    unsigned flags = 0;
    int pos = 0;
    for (unsigned i = 0; i < size; i++) {
      if (i % 8 == 0) {
        flags = buf_[pos++];
      } else {
        flags <<= 1;
      }
      if (flags & 0x80) {
        unsigned c = buf_[pos++] + 256u;
        bits_.PutBits(cLen_[c], cCode_[c]);
        unsigned k = static_cast<unsigned>(buf_[pos] << 8) | buf_[pos + 1];
        pos += 2;
        EncodeP(k);
      } else {
        unsigned c = buf_[pos++];
        bits_.PutBits(cLen_[c], cCode_[c]);
      }
    }
    std::fill(cFreq_, cFreq_ + NC, 0);
    std::fill(pFreq_, pFreq_ + NP, 0);
  }

  TBitWriter bits_;
  uint8_t buf_[kBlockBufSize] = {};   // flag bytes and items of the block being gathered
  int pos_ = 0;                       // next free byte of buf_
  int cpos_ = 0;                      // the current group's flag byte
  unsigned mask_ = 0;                 // the current item's bit in that flag byte
  uint16_t cFreq_[kTreeSize] = {};
  uint16_t pFreq_[2 * NP - 1] = {};
  uint16_t tFreq_[2 * NT - 1] = {};
  uint8_t cLen_[NC] = {};
  uint16_t cCode_[NC] = {};
  uint8_t ptLen_[NT] = {};            // T lengths, then P lengths
  uint16_t ptCode_[NT] = {};
  uint16_t left_[kTreeSize] = {};
  uint16_t right_[kTreeSize] = {};
  int16_t heap_[NC + 1] = {};
  int heapSize_ = 0;
  int n_ = 0;                          // symbols of the set being built
  uint16_t* freq_ = nullptr;
  uint16_t lenCnt_[17] = {};
};

// ---------------------------------------------------------------------------------------------
// Match finder: hash chains over the window.
//
// Every position is linked into chains by its first three, four and eight bytes, or, when it
// starts with three equal bytes, into the chain of its run (Link). Where the lazy rule looks at
// a position's match, the chains are walked newest first and only a longer match replaces the
// one found, so the result is the longest match of up to 256 bytes among the last 8191
// positions, the newest of equals: the same items for the same input, whatever the chains'
// layout. Positions inside a chosen match are only linked: their matches would be thrown away.

class TMatchFinder {
 public:
  using TReader = std::function<int64_t(uint8_t*, int64_t)>;

  explicit TMatchFinder(TReader reader) : reader_(std::move(reader)) {
    std::fill(std::begin(head_), std::end(head_), kNoPosition);
    std::fill(std::begin(head4_), std::end(head4_), kNoPosition);
    std::fill(std::begin(head8_), std::end(head8_), kNoPosition);
    std::fill(std::begin(runHead_), std::end(runHead_), kNoPosition);
    std::fill(std::begin(runList_), std::end(runList_), kNoPosition);
  }

  // Runs the whole input through the finder and the lazy rule, giving each item to Sink; a
  // nonzero result of Sink ends the run with it. Progress, when given, sees the count of bytes
  // read so far (plus Base).
  template <class Sink>
  int32_t Run(Sink&& sink, TLzhProgress* progress, int64_t base) {
    remainder_ = Read(&text_[kDicSize], kDicSize + kLzhMaxMatch);
    pos_ = kDicSize;
    at_ = 0;
    Find();
    Link();
    if (matchLen_ > remainder_) matchLen_ = remainder_;
    while (remainder_ > 0) {
      int lastLen = matchLen_;
      int lastPos = matchPos_;
      Advance(true);
      if (matchLen_ > remainder_) matchLen_ = remainder_;
      if (matchLen_ > lastLen || lastLen < kLzhMinMatch) {
        if (int32_t r = sink(text_[pos_ - 1], 0u)) return r;
      } else {
        if (int32_t r = sink(static_cast<unsigned>(lastLen + 253), static_cast<unsigned>((pos_ - lastPos - 2) & kDicMask)))
          return r;
        // Only the position behind the match needs its own match.
        while (--lastLen > 0) Advance(lastLen == 1);
        if (matchLen_ > remainder_) matchLen_ = remainder_;
      }
      if (progress && base + totalRead_ - progress->LastPosition > kEncodeProgressStep) {
        progress->LastPosition = base + totalRead_;
        if (progress->Point) {
          if (int32_t r = progress->Point(progress->LastPosition)) return r;
        }
      }
    }
    return 0;
  }

  int64_t TotalRead() const { return totalRead_; }

 private:
  static constexpr int kChainBits = 15;
  // Older than any window position: ends every chain.
  static constexpr int32_t kNoPosition = std::numeric_limits<int32_t>::min();

  // Bytes past the end of the input read as 0, so equal inputs always give equal matches.
  int Read(uint8_t* to, int count) {
    int64_t n = reader_(to, count);
    if (n < 0) n = 0;
    std::memset(to + n, 0, static_cast<size_t>(count - n));
    totalRead_ += n;
    return static_cast<int>(n);
  }

  static uint32_t Hash3(const uint8_t* p) {
    const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
    return (v * 0x9E3779B1u) >> (32 - kChainBits);
  }

  // The hash of the first Bytes bytes (4 or 8) at P, for the longer chains.
  template <int Bytes>
  static uint32_t HashLong(const uint8_t* p) {
    uint64_t a = 0;
    if constexpr (Bytes == 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      a = w;
    } else {
      std::memcpy(&a, p, 8);
    }
    return static_cast<uint32_t>((a * 0x9E3779B97F4A7C15ull) >> (64 - kChainBits));
  }

  // Index of the first differing byte of two 8-byte loads (memory order).
  static int FirstDifferentByte(uint64_t diff) {
    if constexpr (std::endian::native == std::endian::little) {
      return std::countr_zero(diff) / 8;
    } else {
      return std::countl_zero(diff) / 8;
    }
  }

  // Equal leading bytes of a and b, at most 256, compared eight at a time.
  static int CommonLength(const uint8_t* a, const uint8_t* b) {
    int n = 0;
    while (n < kLzhMaxMatch) {
      uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) return std::min(n + FirstDifferentByte(x ^ y), kLzhMaxMatch);
      n += 8;
    }
    return kLzhMaxMatch;
  }

  // Bytes equal to B from P on, counted up to Limit (at most 257), eight at a time.
  static int RunLength(const uint8_t* p, uint8_t b, int limit) {
    const uint64_t same = 0x0101010101010101ull * b;
    int n = 0;
    while (n < limit) {
      uint64_t x;
      std::memcpy(&x, p + n, 8);
      if (x != same) return std::min(n + FirstDifferentByte(x ^ same), limit);
      n += 8;
    }
    return limit;
  }

  // Takes a match of Len bytes at input offset At when it is longer than the one found so far.
  bool Offer(int len, int64_t at, int& best) {
    if (len <= best || len < kLzhMinMatch) return false;
    best = len;
    matchPos_ = pos_ - static_cast<int>(at_ - at);
    return best == kLzhMaxMatch;  // nothing older can be longer
  }

  // The longest match of the current position (0 when shorter than 3) and its text index.
  void Find() {
    const uint8_t* cur = &text_[pos_];
    if (cur[0] == cur[1] && cur[1] == cur[2]) {
      FindInRun(cur);
      return;
    }
    // Matches of 4 bytes or more: once one of 8 bytes is found, only positions sharing those
    // bytes can be longer, and they all follow its position in the chain of its first 8 bytes.
    int best = 0;
    const int32_t* links = chain4_;
    for (int32_t q = head4_[HashLong<4>(cur)]; at_ - q < kDicSize; q = links[q & kDicMask]) {
      const uint8_t* cand = cur - (at_ - q);
      if (best > 0 && cand[best] != cur[best]) continue;  // cannot be longer
      const int len = CommonLength(cur, cand);
      if (len < 4) continue;  // another four bytes of the same hash
      if (Offer(len, q, best)) break;
      if (best >= 8) links = chain8_;
    }
    if (best == 0) {
      // No match of 4: the newest position with the same first three bytes, if any.
      for (int32_t q = head_[Hash3(cur)]; at_ - q < kDicSize; q = chain_[q & kDicMask]) {
        if (Offer(CommonLength(cur, cur - (at_ - q)), q, best) || best > 0) break;
      }
    }
    matchLen_ = best;
  }

  // The same for a position that starts a run of one byte B, Rc bytes long (at most 256). Each
  // run position is chained by its byte, its own run length and the byte behind its run, so the
  // only positions that can go further than the current run, those with a run as long and the
  // same byte behind it, are one chain. Failing those, no match is longer than the current run:
  // the newest position reaching as far is the one before (inside the same run) or the one that
  // many bytes before the end of the newest run long enough; failing that, the longest shorter
  // run from its first position.
  void FindInRun(const uint8_t* cur) {
    const uint8_t b = cur[0];
    const int rc = RunLength(cur, b, kLzhMaxMatch);
    const int64_t oldest = std::max<int64_t>(0, at_ - (kDicSize - 1));
    int best = 0;
    if (rc < kLzhMaxMatch) {
      for (int64_t q = runHead_[RunKey(b, rc, cur[rc])]; q >= oldest; q = runChain_[q & kDicMask]) {
        const int len = CommonLength(cur, cur - (at_ - q));
        if (len > rc && Offer(len, q, best)) break;  // shorter ones share only the key's hash
      }
      if (best > 0) {
        matchLen_ = best;
        return;
      }
    }
    if (at_ > 0 && cur[-1] == b) {
      Offer(rc, at_ - 1, best);
    } else {
      int64_t shortAt = 0;
      int shortLen = 0;
      for (int64_t e = runList_[b]; e - kLzhMinMatch >= oldest; e = runBefore_[e & kDicMask]) {
        const int64_t first = std::max<int64_t>(runStartAt_[e & kDicMask], oldest);
        const int len = static_cast<int>(e - first);
        if (len >= rc) {
          shortLen = 0;
          Offer(rc, e - rc, best);
          break;
        }
        if (len > shortLen) {
          shortLen = len;
          shortAt = first;
        }
      }
      if (shortLen > 0) Offer(shortLen, shortAt, best);
    }
    matchLen_ = best;
  }

  static uint32_t RunKey(uint8_t b, int len, uint8_t behind) {
    const uint32_t v = static_cast<uint32_t>(b) | static_cast<uint32_t>(len) << 8 | static_cast<uint32_t>(behind) << 17;
    return (v * 0x9E3779B1u) >> (32 - kChainBits);
  }

  // Links the current position into its chain and keeps the runs of one byte.
  void Link() {
    const uint8_t* t = &text_[pos_];
    const bool continuesRun = at_ > 0 && t[-1] == t[0];
    if (at_ > 0 && !continuesRun) EndRun(t[-1]);
    runStart_[at_ & kDicMask] = continuesRun ? runStart_[(at_ - 1) & kDicMask] : static_cast<int32_t>(at_);
    if (t[0] == t[1] && t[1] == t[2]) {
      // Its run is the previous position's less one, unless that one reached the 256 cap.
      int r;
      if (continuesRun && runLen_ > kLzhMinMatch)
        r = runLen_ < kLzhMaxMatch ? runLen_ - 1 : (t[kLzhMaxMatch - 1] == t[0] ? kLzhMaxMatch : kLzhMaxMatch - 1);
      else
        r = RunLength(t, t[0], kLzhMaxMatch);
      runLen_ = r;
      const uint32_t key = RunKey(t[0], r, r < kLzhMaxMatch ? t[r] : 0);
      runChain_[at_ & kDicMask] = runHead_[key];
      runHead_[key] = static_cast<int32_t>(at_);
      return;
    }
    runLen_ = 0;
    const uint32_t h = Hash3(t), h4 = HashLong<4>(t), h8 = HashLong<8>(t);
    chain_[at_ & kDicMask] = head_[h];
    head_[h] = static_cast<int32_t>(at_);
    chain4_[at_ & kDicMask] = head4_[h4];
    head4_[h4] = static_cast<int32_t>(at_);
    chain8_[at_ & kDicMask] = head8_[h8];
    head8_[h8] = static_cast<int32_t>(at_);
  }

  // The run of byte C ended before the current position: listed when it holds run positions.
  void EndRun(uint8_t c) {
    const int32_t start = runStart_[(at_ - 1) & kDicMask];
    if (at_ - start < kLzhMinMatch) return;
    runStartAt_[at_ & kDicMask] = start;
    runBefore_[at_ & kDicMask] = runList_[c];
    runList_[c] = static_cast<int32_t>(at_);
  }

  void Advance(bool find) {
    remainder_--;
    at_++;
    if (++pos_ == 2 * kDicSize) {
      std::memmove(&text_[0], &text_[kDicSize], kDicSize + kLzhMaxMatch);
      remainder_ += Read(&text_[kDicSize + kLzhMaxMatch], kDicSize);
      pos_ = kDicSize;
    }
    if (find) Find();
    Link();
  }

  TReader reader_;
  int64_t totalRead_ = 0;
  uint8_t text_[kTextSize + 8] = {};      // 8 more bytes for the word-wise comparison
  int32_t head_[1 << kChainBits];         // newest position of each chain
  int32_t chain_[kDicSize] = {};          // by position modulo the window: the next older one
  int32_t head4_[1 << kChainBits];        // the same by the first 4 bytes
  int32_t chain4_[kDicSize] = {};
  int32_t head8_[1 << kChainBits];        // and by the first 8
  int32_t chain8_[kDicSize] = {};
  int32_t runStart_[kDicSize] = {};       // by position modulo the window: where its run of one byte starts
  int32_t runHead_[1 << kChainBits];      // run positions: newest of each (byte, run length, byte behind)
  int32_t runChain_[kDicSize] = {};       // by position: the next older one of the same key
  int32_t runList_[256];                  // by byte: the end of its newest run of 3 or more
  int32_t runBefore_[kDicSize] = {};      // by run end modulo the window: the end of the run before
  int32_t runStartAt_[kDicSize] = {};     // by run end: where that run starts
  int runLen_ = 0;                        // the previous position's run length, 0 when it had none
  int64_t at_ = 0;       // input offset of the current position (below 2^31)
  int pos_ = 0;          // current window position, 8192..16383
  int matchPos_ = 0;     // text index of the match found
  int matchLen_ = 0;
  int remainder_ = 0;    // input bytes from the current position on
};

// ---------------------------------------------------------------------------------------------
// Decoder.

class TDecoder {
 public:
  TDecoder(vcl::TStream& in, int64_t budget) : in_(in), budget_(budget) {}

  int32_t Run(vcl::TStream& out, int64_t length, TLzhProgress* progress) {
    int64_t outPos = out.Position();
    Refill();
    int64_t remaining = length;
    while (remaining > 0) {
      int n = static_cast<int>(std::min<int64_t>(remaining, kDicSize));
      if (int32_t r = DecodeBlock(n)) return r;
      if (out.Write(window_, n) != n) return -92;
      outPos += n;
      remaining -= n;
      if (progress && outPos - progress->LastPosition > kDecodeProgressStep) {
        progress->LastPosition = outPos;
        if (progress->Point) {
          if (int32_t r = progress->Point(outPos)) return r;
        }
      }
    }
    return 0;
  }

 private:
  // The next 16 unread bits, first bit most significant.
  unsigned Peek16() const { return static_cast<unsigned>(acc_ >> 48); }

  void Consume(int n) {
    acc_ <<= n;
    nbits_ -= n;
    if (nbits_ < 32) Refill();
  }

  unsigned GetBits(int n) {
    if (n == 0) return 0;
    unsigned v = static_cast<unsigned>(acc_ >> (64 - n));
    Consume(n);
    return v;
  }

  // Past the end of the coded data the reader supplies zero bytes, counted in pad_.
  void Refill() {
    while (nbits_ <= 56) {
      unsigned b;
      if (inPos_ < inLen_ || LoadInput()) {
        b = inBuf_[inPos_++];
      } else {
        b = 0;
        pad_++;
      }
      acc_ |= static_cast<uint64_t>(b) << (56 - nbits_);
      nbits_ += 8;
    }
  }

  bool LoadInput() {
    if (budget_ <= 0) return false;
    int64_t n = in_.Read(inBuf_, std::min<int64_t>(budget_, kLzhIoBlock));
    if (n <= 0) {
      budget_ = 0;
      return false;
    }
    budget_ -= n;
    inPos_ = 0;
    inLen_ = static_cast<int>(n);
    return true;
  }

  // True once more bits have been consumed than the coded data holds.
  bool Overrun() const { return pad_ != 0 && 8 * pad_ > nbits_; }

  int32_t BuildTable(int nchar, const uint8_t* bitLen, int tableBits, uint16_t* table) {
    uint32_t count[17] = {};
    uint32_t weight[17] = {};
    uint32_t start[18] = {};
    for (int i = 0; i < nchar; i++) count[bitLen[i]]++;
    for (int i = 1; i <= 16; i++) start[i + 1] = start[i] + (count[i] << (16 - i));
    // Exactly full: an oversubscribed or empty set is damage, not a code.
    if (start[17] != 1u << 16) return kCorrupt;
    int jut = 16 - tableBits;
    for (int i = 1; i <= tableBits; i++) {
      start[i] >>= jut;
      weight[i] = 1u << (tableBits - i);
    }
    for (int i = tableBits + 1; i <= 16; i++) weight[i] = 1u << (16 - i);
    for (uint32_t i = start[tableBits + 1] >> jut; i < (1u << tableBits); i++) table[i] = 0;
    int avail = nchar;
    uint32_t mask = 1u << (15 - tableBits);
    for (int ch = 0; ch < nchar; ch++) {
      int len = bitLen[ch];
      if (len == 0) continue;
      uint32_t k = start[len];
      uint32_t nextCode = k + weight[len];
      if (len <= tableBits) {
        for (uint32_t i = k; i < nextCode; i++) table[i] = static_cast<uint16_t>(ch);
      } else {
        uint16_t* p = &table[k >> jut];
        for (int i = len - tableBits; i > 0; i--) {
          if (*p == 0) {
            if (avail >= kTreeSize) return kCorrupt;
            right_[avail] = left_[avail] = 0;
            *p = static_cast<uint16_t>(avail++);
          }
          p = (k & mask) ? &right_[*p] : &left_[*p];
          k <<= 1;
        }
        *p = static_cast<uint16_t>(ch);
      }
      start[len] = nextCode;
    }
    return 0;
  }

  // Follows the tree below a table entry of Bound or more, testing window bits from Mask down.
  int Walk(unsigned j, int bound, unsigned w, unsigned mask) const {
    while (j >= static_cast<unsigned>(bound)) {
      if (mask == 0) return -1;
      j = (w & mask) ? right_[j] : left_[j];
      mask >>= 1;
    }
    return static_cast<int>(j);
  }

  // The single-code form: every length 0 and every lookup gives the one code, taking no bits.
  template <size_t L, size_t T>
  int32_t SingleCode(int nbit, int bound, uint8_t (&len)[L], uint16_t (&table)[T]) {
    unsigned c = GetBits(nbit);
    if (c >= static_cast<unsigned>(bound)) return kCorrupt;
    std::memset(len, 0, sizeof len);
    std::fill(std::begin(table), std::end(table), static_cast<uint16_t>(c));
    return 0;
  }

  int32_t ReadPtLen(int nn, int nbit, int special) {
    int n = static_cast<int>(GetBits(nbit));
    if (n == 0) return SingleCode(nbit, nn, ptLen_, ptTable_);
    if (n > nn) return kCorrupt;
    int i = 0;
    while (i < n) {
      unsigned w = Peek16();
      int c = static_cast<int>(w >> 13);
      if (c == 7) {
        for (unsigned mask = 1u << 12; mask & w; mask >>= 1) c++;
      }
      if (c > 16) return kCorrupt;
      Consume(c < 7 ? 3 : c - 3);
      ptLen_[i++] = static_cast<uint8_t>(c);
      if (i == special) {
        for (int z = static_cast<int>(GetBits(2)); z > 0; z--) ptLen_[i++] = 0;
      }
    }
    while (i < nn) ptLen_[i++] = 0;
    return BuildTable(nn, ptLen_, 8, ptTable_);
  }

  int32_t ReadCLen() {
    int n = static_cast<int>(GetBits(CBIT));
    if (n == 0) return SingleCode(CBIT, NC, cLen_, cTable_);
    if (n > NC) return kCorrupt;
    int i = 0;
    while (i < n) {
      unsigned w = Peek16();
      int c = Walk(ptTable_[w >> 8], NT, w, 1u << 7);
      if (c < 0) return kCorrupt;
      Consume(ptLen_[c]);
      if (c <= 2) {
        int run = c == 0 ? 1 : c == 1 ? static_cast<int>(GetBits(4)) + 3 : static_cast<int>(GetBits(CBIT)) + 20;
        if (i + run > NC) return kCorrupt;
        std::memset(&cLen_[i], 0, static_cast<size_t>(run));
        i += run;
      } else {
        cLen_[i++] = static_cast<uint8_t>(c - 2);
      }
    }
    while (i < NC) cLen_[i++] = 0;
    return BuildTable(NC, cLen_, 12, cTable_);
  }

  int32_t ReadBlockHead() {
    unsigned items = GetBits(16);
    blockLeft_ = items ? items : 65536u;
    if (int32_t r = ReadPtLen(NT, TBIT, 3)) return r;
    if (int32_t r = ReadCLen()) return r;
    return ReadPtLen(NP, PBIT, -1);
  }

  // The next C symbol, or -1 for damage.
  int DecodeC() {
    if (blockLeft_ == 0) {
      if (ReadBlockHead() != 0) return -1;
    }
    blockLeft_--;
    unsigned w = Peek16();
    int j = Walk(cTable_[w >> 4], NC, w, 1u << 3);
    if (j < 0) return -1;
    Consume(cLen_[j]);
    return j;
  }

  // The next distance value, or -1 for damage.
  int DecodeP() {
    unsigned w = Peek16();
    int j = Walk(ptTable_[w >> 8], NP, w, 1u << 7);
    if (j < 0) return -1;
    Consume(ptLen_[j]);
    if (j != 0) j = (1 << (j - 1)) + static_cast<int>(GetBits(j - 1));
    return j;
  }

  // Produces the next Count bytes into window_ from index 0; a pending copy carries over.
  int32_t DecodeBlock(int count) {
    int r = 0;
    if (CopyPending(r, count)) return 0;
    for (;;) {
      int c = DecodeC();
      if (c < 0 || Overrun()) return kCorrupt;
      if (c < 256) {
        window_[r++] = static_cast<uint8_t>(c);
        if (r == count) return 0;
        continue;
      }
      int p = DecodeP();
      if (p < 0 || Overrun()) return kCorrupt;
      copyLeft_ = c - 253;
      copyPos_ = (r - p - 1) & kDicMask;
      if (CopyPending(r, count)) return 0;
    }
  }

  // Copies the pending match byte by byte (it may overlap its own output); true when the chunk
  // is full, with the rest of the copy still pending.
  bool CopyPending(int& r, int count) {
    while (copyLeft_ > 0) {
      window_[r++] = window_[copyPos_];
      copyPos_ = (copyPos_ + 1) & kDicMask;
      copyLeft_--;
      if (r == count) return true;
    }
    return false;
  }

  vcl::TStream& in_;
  int64_t budget_;                  // coded bytes the reader may still take
  uint8_t inBuf_[kLzhIoBlock] = {};
  int inPos_ = 0, inLen_ = 0;
  uint64_t acc_ = 0;                // unread bits, first one in bit 63
  int nbits_ = 0;                   // bits in acc_
  int64_t pad_ = 0;                 // zero bytes supplied past the end of the coded data
  uint16_t cTable_[4096] = {};
  uint8_t cLen_[NC] = {};
  uint16_t ptTable_[256] = {};      // T, then P
  uint8_t ptLen_[NT] = {};
  uint16_t left_[kTreeSize] = {};
  uint16_t right_[kTreeSize] = {};
  uint32_t blockLeft_ = 0;          // items left in the current block
  int copyLeft_ = 0;                // pending copy
  int copyPos_ = 0;
  uint8_t window_[kDicSize] = {};   // output chunk and dictionary at once
};

}  // namespace

int32_t LzhCompress(vcl::TStream& Source, vcl::TStream& Dest, TLzhProgress* Progress) {
  int64_t start = Source.Position();
  int64_t size = Source.Size();
  if (start < 0 || size < 0) return -93;
  int64_t length = std::max<int64_t>(0, size - start);
  // The length field is a signed 32-bit count.
  if (length > std::numeric_limits<int32_t>::max()) return -10;
  uint8_t head[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                     static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  if (Dest.Write(head, 4) != 4) return -92;

  int64_t left = length;  // a source that grows while it is read is cut at its first size
  auto finder = std::make_unique<TMatchFinder>([&Source, &left](uint8_t* to, int64_t count) -> int64_t {
    int64_t n = ReadFully(Source, to, std::min(count, left));
    left -= n;
    return n;
  });
  auto writer = std::make_unique<TBlockWriter>(Dest);
  // A write that fails ends the run at once rather than after coding the rest of the input.
  int32_t r = finder->Run(
      [&writer](unsigned c, unsigned p) -> int32_t {
        writer->Emit(c, p);
        return writer->Failed() ? -92 : 0;
      },
      Progress, start);
  if (r != 0) return r;
  // A source that yields fewer bytes than its size said would not expand to what was announced.
  if (finder->TotalRead() != length) return -93;
  if (!writer->Finish()) return -92;
  return 0;
}

int32_t LzhExpand(vcl::TStream& Source, vcl::TStream& Dest, TLzhProgress* Progress) {
  int64_t start = Source.Position();
  int64_t size = Source.Size();
  uint8_t head[4];
  if (ReadFully(Source, head, 4) != 4) return 650;
  int32_t length = static_cast<int32_t>(static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                                        static_cast<uint32_t>(head[2]) << 16 |
                                        static_cast<uint32_t>(head[3]) << 24);
  if (length < 0) return 650;
  int64_t budget = (start >= 0 && size >= 0) ? size - start - 4 : std::numeric_limits<int64_t>::max();
  auto decoder = std::make_unique<TDecoder>(Source, budget);
  return decoder->Run(Dest, length, Progress);
}

std::vector<TLzhItem> LzhParse(const uint8_t* Data, size_t Size) {
  size_t at = 0;
  auto finder = std::make_unique<TMatchFinder>([&](uint8_t* to, int64_t count) -> int64_t {
    size_t n = std::min(static_cast<size_t>(count), Size - at);
    if (n) std::memcpy(to, Data + at, n);
    at += n;
    return static_cast<int64_t>(n);
  });
  std::vector<TLzhItem> items;
  finder->Run(
      [&items](unsigned c, unsigned p) -> int32_t {
        items.push_back({static_cast<uint16_t>(c), static_cast<uint16_t>(p)});
        return 0;
      },
      nullptr, 0);
  return items;
}

std::vector<uint8_t> LzhCodeItems(const std::vector<TLzhItem>& Items) {
  vcl::TMemoryStream out;
  auto writer = std::make_unique<TBlockWriter>(out);
  for (const TLzhItem& item : Items) writer->Emit(item.Symbol, item.Distance);
  writer->Finish();
  return out.Bytes();
}

}  // namespace UnitQvFile
