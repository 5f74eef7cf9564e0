// The codec's own rules: exact bytes of the smallest streams, the encoder's choices (runs, newest
// of equal matches, block flush point, code lengths limited to 16 bits), the match finder against a
// brute-force match finder, and damaged or truncated streams.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "LhaContainer.h"
#include "LzhInputs.h"
#include "filetransfer/UnitQvFile_Codec.h"
#include "support/TestSupport.h"

namespace {

using lhatest::Bytes;
using UnitQvFile::TLzhItem;

Bytes Compress(const Bytes& in) { return lhatest::QvCompress(in); }
int32_t Expand(const Bytes& stream, Bytes* out) { return lhatest::QvExpand(stream, out); }

// ---------------------------------------------------------------------------------------------
// Exact streams and encoder choices

TEST(CodecStream, EmptyInputIsLengthAndOneEmptyBlock) {
  EXPECT_EQ(Compress({}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CodecStream, OneByteUsesTheSingleSymbolForm) {
  // item count 1; T single code 0; C single symbol 0x41; P single class 0; the item costs no bits.
  EXPECT_EQ(Compress({0x41}), (Bytes{1, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}));
}

TEST(CodecStream, RunIsOneLiteralThenDistanceOneMatches) {
  Bytes run(1000, 'z');
  auto items = UnitQvFile::LzhParse(run.data(), run.size());
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0], (TLzhItem{'z', 0}));
  size_t covered = 1;
  for (size_t i = 1; i < items.size(); i++) {
    ASSERT_GE(items[i].Symbol, 256) << "item " << i;
    EXPECT_EQ(items[i].Distance, 0) << "item " << i;
    covered += items[i].Symbol - 253;
  }
  EXPECT_EQ(items[1].Symbol, 256 + 253);  // the longest match, 256 bytes
  EXPECT_EQ(covered, run.size());         // the last match is clipped to the input's end
}

TEST(CodecStream, NewestOfEqualMatchesIsUsed) {
  std::string s = "abcdefg1abcdefg2abcdefg";
  auto items = UnitQvFile::LzhParse(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  ASSERT_FALSE(items.empty());
  // The last 7 bytes repeat both earlier copies; the one 8 bytes back is taken (value 7).
  EXPECT_EQ(items.back(), (TLzhItem{7 + 253, 7}));
}

TEST(CodecStream, BlockIsFlushedWhenAGroupWouldStartAt16360) {
  // A counter written as 16-bit words repeats no 3 bytes, so every item is a literal: groups of 9
  // bytes, and the first block ends after 1818 groups, 14544 items.
  Bytes words;
  for (uint32_t c = 0; c < 10000; c++) words.insert(words.end(), {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
  Bytes coded = Compress(words);
  EXPECT_EQ((coded[4] << 8) | coded[5], 14544);
}

TEST(CodecStream, DeepTreeIsLimitedTo16BitsAndStillDecodes) {
  // Literal frequencies along the Fibonacci series make a Huffman tree 18 levels deep.
  std::vector<TLzhItem> items;
  Bytes expect;
  uint32_t a = 1, b = 1;
  for (int sym = 0; sym < 19; sym++) {
    for (uint32_t k = 0; k < a; k++) {
      items.push_back({static_cast<uint16_t>(sym), 0});
      expect.push_back(static_cast<uint8_t>(sym));
    }
    uint32_t n = a + b;
    a = b;
    b = n;
  }
  Bytes packed = UnitQvFile::LzhCodeItems(items);
  Bytes out;
  ASSERT_EQ(Expand(lhatest::WithLengthPrefix(static_cast<uint32_t>(expect.size()), packed), &out), 0);
  EXPECT_TRUE(out == expect);
  if (qvtest::FindProgram("lhasa").empty() && !qvtest::InCi()) return;
  qvtest::TempDir dir;
  lhatest::WriteFile(dir.File("deep.lzh"), lhatest::WrapLevel0("deep", expect, packed));
  std::string log;
  EXPECT_EQ(lhatest::Run("lhasa t '" + dir.File("deep.lzh") + "'", &log), 0) << log;
}

// ---------------------------------------------------------------------------------------------
// The match finder against a brute-force one: the longest match of up to 256 bytes among the last 8191
// positions, the newest of equals, bytes past the input's end taken as 0; the same lazy rule.

std::vector<TLzhItem> BruteForceParse(const Bytes& data) {
  const int n = static_cast<int>(data.size());
  auto at = [&](int i) -> uint8_t { return i < n ? data[i] : 0; };
  std::vector<std::vector<int>> buckets(1 << 16);
  auto key = [&](int i) { return ((at(i) << 8) ^ (at(i + 1) << 4) ^ at(i + 2)) & 0xFFFF; };
  int inserted = 0;
  auto find = [&](int i, int* len, int* pos) {
    for (; inserted < i; inserted++) buckets[key(inserted)].push_back(inserted);
    *len = 0;
    const auto& b = buckets[key(i)];
    for (auto it = b.rbegin(); it != b.rend() && *it >= i - 8191; ++it) {
      int j = *it, l = 0;
      while (l < 256 && at(i + l) == at(j + l)) l++;
      if (l >= 3 && l > *len) {
        *len = l;
        *pos = j;
      }
      if (l == 256) break;  // nothing older can be longer
    }
  };
  std::vector<TLzhItem> items;
  int i = 0, remainder = n, len = 0, pos = 0;
  find(0, &len, &pos);
  len = std::min(len, remainder);
  auto advance = [&] {
    remainder--;
    i++;
    find(i, &len, &pos);
  };
  while (remainder > 0) {
    int lastLen = len, lastPos = pos;
    advance();
    len = std::min(len, remainder);
    if (len > lastLen || lastLen < 3) {
      items.push_back({data[i - 1], 0});
    } else {
      items.push_back({static_cast<uint16_t>(lastLen + 253), static_cast<uint16_t>((i - lastPos - 2) & 0x1FFF)});
      while (--lastLen > 0) advance();
      len = std::min(len, remainder);
    }
  }
  return items;
}

struct OracleCase {
  const char* name;
  Bytes data;
};

class MatchFinderOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(MatchFinderOracle, SameItemsAndBytesAsBruteForce) {
  const Bytes& data = GetParam().data;
  auto expected = BruteForceParse(data);
  auto actual = UnitQvFile::LzhParse(data.data(), data.size());
  size_t first = 0;
  while (first < expected.size() && first < actual.size() && expected[first] == actual[first]) first++;
  ASSERT_TRUE(first == expected.size() && first == actual.size())
      << "items differ at " << first << " of " << expected.size() << "/" << actual.size();
  Bytes coded = Compress(data);
  EXPECT_TRUE(Bytes(coded.begin() + 4, coded.end()) == UnitQvFile::LzhCodeItems(expected));
}

Bytes SmallAlphabet(size_t size, uint32_t seed, int letters) {
  Bytes r = lhatest::RandomBytes(size, seed);
  for (auto& b : r) b = static_cast<uint8_t>('a' + b % letters);
  return r;
}

// Runs of a few byte values with lengths drawn from Lengths.
Bytes Runs(size_t size, uint32_t seed, const std::vector<size_t>& lengths) {
  Bytes pick = lhatest::RandomBytes(2 * size, seed);
  Bytes out;
  for (size_t k = 0; out.size() < size; k += 2) {
    const uint8_t value = static_cast<uint8_t>("\0\0\xFF" "AB"[pick[k % pick.size()] % 5]);
    out.insert(out.end(), lengths[pick[(k + 1) % pick.size()] % lengths.size()], value);
  }
  out.resize(size);
  return out;
}

Bytes Repeat(const Bytes& unit, size_t size) {
  Bytes out;
  while (out.size() < size) out.insert(out.end(), unit.begin(), unit.end());
  out.resize(size);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MatchFinderOracle,
    ::testing::Values(OracleCase{"four_letters", SmallAlphabet(12000, 3, 4)},
                      OracleCase{"sixteen_letters", SmallAlphabet(30000, 4, 16)},
                      OracleCase{"text_across_slides", lhatest::Text(30000, 5)},
                      OracleCase{"binary", lhatest::Binary(30000, 6)},
                      OracleCase{"period_8191", Repeat(lhatest::RandomBytes(8191, 7), 20000)},
                      OracleCase{"period_8193", Repeat(lhatest::RandomBytes(8193, 8), 20000)},
                      OracleCase{"near_repeats_of_256", [] {
                                   Bytes unit = lhatest::RandomBytes(300, 9);
                                   Bytes out;
                                   for (int k = 0; k < 60; k++) {
                                     unit[static_cast<size_t>(k * 37) % unit.size()] ^= 1;
                                     out.insert(out.end(), unit.begin(), unit.end());
                                   }
                                   return out;
                                 }()},
                      OracleCase{"zeros", Bytes(5000, 0)},
                      // Runs of one byte: shorter, as long as and longer than the current one,
                      // followed by equal or other bytes, cut by the window's edge or at 256.
                      OracleCase{"short_runs", Runs(6000, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})},
                      OracleCase{"runs_near_256", Runs(6000, 12, {3, 4, 12, 200, 255, 256, 257, 300})},
                      OracleCase{"runs_longer_than_the_window", Runs(20000, 11, {3, 4, 5, 6, 7, 9000})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Damaged and truncated streams

// Builds coded bits most significant first, behind a 4-byte length.
class Bits {
 public:
  explicit Bits(uint32_t length) {
    for (int i = 0; i < 4; i++) bytes_.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  Bits& Put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; i--) {
      if (used_ == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
    return *this;
  }
  Bytes Done() const { return bytes_; }

 private:
  Bytes bytes_;
  int used_ = 0;
};

// A block head whose T set is the single code 3, so every C length read is 1 without bits.
Bits& TSingle(Bits& b, int t) { return b.Put(16, 1).Put(5, 0).Put(5, static_cast<uint32_t>(t)); }
Bits& TwoSymbolC(Bits& b) { return TSingle(b, 3).Put(9, 2); }
Bits& PSingle(Bits& b) { return b.Put(4, 0).Put(4, 0); }

struct DamageCase {
  const char* name;
  std::function<Bytes()> stream;
  int32_t code;
};

class DamagedStream : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStream, EndsWithItsCode) {
  Bytes out;
  EXPECT_EQ(Expand(GetParam().stream(), &out), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStream,
    ::testing::Values(
        DamageCase{"valid_hand_made_head", [] { Bits b(1); PSingle(TwoSymbolC(b)).Put(1, 0); return b.Done(); }, 0},
        DamageCase{"length_field_cut", [] { return Bytes{1, 0}; }, 650},
        DamageCase{"negative_length", [] { return Bytes{0xFF, 0xFF, 0xFF, 0xFF}; }, 650},
        DamageCase{"zero_length_reads_no_block", [] { return Bytes{0, 0, 0, 0}; }, 0},
        DamageCase{"no_coded_data", [] { return Bytes{10, 0, 0, 0}; }, 651},
        DamageCase{"ends_before_its_length", [] { Bits b(2); PSingle(TwoSymbolC(b)).Put(1, 0); return b.Done(); }, 651},
        DamageCase{"t_count_over_19", [] { return Bits(1).Put(16, 1).Put(5, 20).Put(32, 0).Done(); }, 651},
        DamageCase{"t_single_code_out_of_set", [] { return Bits(1).Put(16, 1).Put(5, 0).Put(5, 25).Put(32, 0).Done(); }, 651},
        DamageCase{"t_lengths_oversubscribed",
                   [] { return Bits(1).Put(16, 1).Put(5, 3).Put(3, 1).Put(3, 1).Put(3, 1).Put(2, 0).Put(32, 0).Done(); }, 651},
        DamageCase{"t_lengths_fill_the_space_twice",
                   [] { return Bits(1).Put(16, 1).Put(5, 4).Put(3, 1).Put(3, 1).Put(3, 1).Put(2, 0).Put(3, 1).Put(32, 0).Done(); },
                   651},
        DamageCase{"t_lengths_all_zero",
                   [] { return Bits(1).Put(16, 1).Put(5, 3).Put(3, 0).Put(3, 0).Put(3, 0).Put(2, 0).Put(32, 0).Done(); }, 651},
        DamageCase{"t_length_escape_past_16",
                   [] { return Bits(1).Put(16, 1).Put(5, 1).Put(3, 7).Put(10, 0x3FF).Put(1, 0).Put(32, 0).Done(); }, 651},
        DamageCase{"c_count_over_510", [] { Bits b(1); TSingle(b, 3).Put(9, 511).Put(32, 0); return b.Done(); }, 651},
        DamageCase{"c_single_symbol_out_of_set", [] { Bits b(1); TSingle(b, 3).Put(9, 0).Put(9, 510).Put(32, 0); return b.Done(); }, 651},
        DamageCase{"c_zero_run_past_510", [] { Bits b(1); TSingle(b, 2).Put(9, 510).Put(9, 511).Put(32, 0); return b.Done(); }, 651},
        DamageCase{"c_lengths_oversubscribed", [] { Bits b(1); TSingle(b, 3).Put(9, 3).Put(32, 0); return b.Done(); }, 651},
        DamageCase{"c_lengths_all_zero", [] { Bits b(1); TSingle(b, 0).Put(9, 5).Put(32, 0); return b.Done(); }, 651},
        DamageCase{"p_count_over_14", [] { Bits b(1); TwoSymbolC(b).Put(4, 15).Put(32, 0); return b.Done(); }, 651},
        DamageCase{"p_single_class_out_of_set", [] { Bits b(1); TwoSymbolC(b).Put(4, 0).Put(4, 14).Put(32, 0); return b.Done(); }, 651}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedStream, CutStreamFailsAndWritesOnlyDecodedBytes) {
  Bytes in = lhatest::Text(60000, 31);
  Bytes coded = Compress(in);
  for (size_t keep : {coded.size() - 1, coded.size() / 2, size_t{40}}) {
    Bytes out;
    EXPECT_EQ(Expand(Bytes(coded.begin(), coded.begin() + static_cast<long>(keep)), &out), 651) << keep;
    ASSERT_LE(out.size(), in.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << keep;
  }
}

TEST(DamagedStream, RandomBytesNeverOverrunOrRunAway) {
  for (uint32_t seed = 1; seed <= 200; seed++) {
    Bytes junk = lhatest::RandomBytes(64 + seed % 300, seed);
    junk[0] = static_cast<uint8_t>(seed);  // a small declared length keeps the output bounded
    junk[1] = 1;
    junk[2] = junk[3] = 0;
    Bytes out;
    int32_t r = Expand(junk, &out);
    EXPECT_TRUE(r == 0 || r == 651) << seed << ": " << r;
    EXPECT_LE(out.size(), 256u + 255u);
  }
}

// ---------------------------------------------------------------------------------------------
// Streams that fail

// Promises more bytes than it holds, as a file that shrinks while it is read.
class ShrinkingSource : public vcl::TStream {
 public:
  explicit ShrinkingSource(Bytes data) : data_(std::move(data)) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(data_.size()) - pos_);
    std::memcpy(Buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    pos_ = Origin == vcl::soFromBeginning ? Offset : Origin == vcl::soFromCurrent ? pos_ + Offset : Size() + Offset;
    return pos_;
  }
  bool SetSize(int64_t) override { return false; }
  int64_t Size() override { return static_cast<int64_t>(data_.size()) + 100; }

 private:
  Bytes data_;
  int64_t pos_ = 0;
};

// Takes only the first Limit bytes.
class FullDisk : public vcl::TMemoryStream {
 public:
  explicit FullDisk(int64_t limit) : limit_(limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    int64_t n = std::min(Count, std::max<int64_t>(0, limit_ - Size()));
    return n > 0 ? vcl::TMemoryStream::Write(Buffer, n) : 0;
  }

 private:
  int64_t limit_;
};

// Holds more bytes than its size says, as a file that grows while it is read.
class GrowingSource : public ShrinkingSource {
 public:
  GrowingSource(Bytes data, int64_t size) : ShrinkingSource(std::move(data)), size_(size) {}
  int64_t Size() override { return size_; }

 private:
  int64_t size_;
};

TEST(CodecStreams, SourceGrowingWhileReadIsCodedUpToItsFirstSize) {
  Bytes in = lhatest::Text(30000, 44);
  GrowingSource src(in, 20000);
  vcl::TMemoryStream dst;
  ASSERT_EQ(UnitQvFile::LzhCompress(src, dst), 0);
  Bytes coded(dst.Bytes());
  Bytes out;
  ASSERT_EQ(Expand(coded, &out), 0);
  EXPECT_EQ(out, Bytes(in.begin(), in.begin() + 20000)) << "the length and the data agree";
}

TEST(CodecStreams, SourceShorterThanItsSizeFailsInsteadOfWritingAWrongLength) {
  ShrinkingSource src(lhatest::Text(30000, 41));
  vcl::TMemoryStream dst;
  EXPECT_EQ(UnitQvFile::LzhCompress(src, dst), -93);
}

TEST(CodecStreams, ShortWriteIs92BothWaysAndEndsTheRun) {
  Bytes in = lhatest::Text(1 << 20, 42);
  vcl::TMemoryStream src;
  src.Write(in.data(), static_cast<int64_t>(in.size()));
  for (int64_t limit : {0, 3, 5000}) {
    src.SetPosition(0);
    FullDisk dst(limit);
    EXPECT_EQ(UnitQvFile::LzhCompress(src, dst), -92) << limit;
    // The failed write ends the coding; the rest of the input is not read.
    EXPECT_LT(src.Position(), static_cast<int64_t>(in.size()) / 2) << limit;
  }
  Bytes coded = Compress(in);
  vcl::TMemoryStream codedStream;
  codedStream.Write(coded.data(), static_cast<int64_t>(coded.size()));
  codedStream.SetPosition(0);
  FullDisk out(20000);
  EXPECT_EQ(UnitQvFile::LzhExpand(codedStream, out), -92);
}

TEST(CodecStreams, StreamsAreCodedFromTheirCurrentPosition) {
  Bytes in = lhatest::Text(20000, 43);
  vcl::TMemoryStream src, dst;
  src.Write("skip", 4);
  src.Write(in.data(), static_cast<int64_t>(in.size()));
  src.SetPosition(4);
  dst.Write("head", 4);
  ASSERT_EQ(UnitQvFile::LzhCompress(src, dst), 0);
  dst.SetPosition(4);
  vcl::TMemoryStream out;
  ASSERT_EQ(UnitQvFile::LzhExpand(dst, out), 0);
  EXPECT_TRUE(out.Bytes() == in);
}

}  // namespace
