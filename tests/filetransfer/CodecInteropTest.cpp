// The codec against independent LHA tools: our streams in an LHA container pass lhasa's test and
// extract to the input; streams that the lha tool made decode with our decoder. Every row of the
// shared input table also round-trips through our own encoder and decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "LhaContainer.h"
#include "LzhInputs.h"
#include "filetransfer/UnitQvFile_Codec.h"
#include "support/TestSupport.h"

namespace {

using lhatest::Bytes;

Bytes Compress(const Bytes& in) { return lhatest::QvCompress(in); }
int32_t Expand(const Bytes& stream, Bytes* out) { return lhatest::QvExpand(stream, out); }

class CodecInputs : public ::testing::TestWithParam<lhatest::NamedInput> {};

TEST_P(CodecInputs, RoundTripsThroughOurCodec) {
  const Bytes& in = GetParam().data;
  Bytes coded = Compress(in);
  ASSERT_GE(coded.size(), 4u);
  Bytes out;
  ASSERT_EQ(Expand(coded, &out), 0);
  EXPECT_TRUE(out == in) << "decoded " << out.size() << " bytes of " << in.size();
}

TEST_P(CodecInputs, OurStreamPassesLhasa) {
  QV_REQUIRE_PEER("lhasa");
  const Bytes& in = GetParam().data;
  Bytes coded = Compress(in);
  Bytes packed(coded.begin() + 4, coded.end());
  qvtest::TempDir dir;
  std::string archive = dir.File("ours.lzh");
  lhatest::WriteFile(archive, lhatest::WrapLevel0(GetParam().name, in, packed));
  std::string log;
  ASSERT_EQ(lhatest::Run("lhasa t '" + archive + "'", &log), 0) << log;
  std::filesystem::create_directory(dir.path() / "x");
  ASSERT_EQ(lhatest::Run("lhasa xfw='" + dir.File("x") + "' '" + archive + "'", &log), 0) << log;
  EXPECT_TRUE(lhatest::ReadFile(dir.File("x/" + GetParam().name)) == in);
}

// Fixtures made by make-fixtures.sh with the lha tool from the same inputs.
TEST_P(CodecInputs, LhaToolStreamDecodes) {
  if (!GetParam().fixture) GTEST_SKIP() << "no fixture: stored uncompressed by the lha tool, or too large to commit";
  std::string path = std::string(QV_TEST_DATA_DIR) + "/filetransfer/" + GetParam().name + ".lzh";
  auto entries = lhatest::ReadArchive(lhatest::ReadFile(path));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].method, "-lh5-");
  Bytes out;
  ASSERT_EQ(Expand(lhatest::WithLengthPrefix(entries[0].originalSize, entries[0].packed), &out), 0);
  EXPECT_TRUE(out == GetParam().data);
  EXPECT_EQ(lhatest::Crc16(out), entries[0].crc);
}

// The container writer itself is checked on a stream that did not come from our encoder, so a
// wrapper fault cannot hide or fake an encoder fault.
TEST(LhaContainer, RewrappedToolStreamPassesLhasa) {
  QV_REQUIRE_PEER("lhasa");
  const auto& in = lhatest::CodecInputs();
  auto text = std::find_if(in.begin(), in.end(), [](const auto& i) { return i.name == "text"; });
  ASSERT_NE(text, in.end());
  auto entries = lhatest::ReadArchive(lhatest::ReadFile(std::string(QV_TEST_DATA_DIR) + "/filetransfer/text.lzh"));
  ASSERT_EQ(entries.size(), 1u);
  qvtest::TempDir dir;
  std::string archive = dir.File("rewrapped.lzh");
  lhatest::WriteFile(archive, lhatest::WrapLevel0("text", text->data, entries[0].packed));
  std::string log;
  EXPECT_EQ(lhatest::Run("lhasa t '" + archive + "'", &log), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, CodecInputs, ::testing::ValuesIn(lhatest::CodecInputs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
