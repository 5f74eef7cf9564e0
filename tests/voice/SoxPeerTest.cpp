// sox as the independent peer: it reads the files we record, and the files it writes play with
// every byte of their data reaching the device; a file that is not PCM is refused.
#include <cstdio>

#include "VoiceFixture.h"

namespace voicetest {
namespace {

// Runs a shell command; its standard output, trimmed. `ok` false when it failed.
std::string Shell(const std::string& command, bool& ok) {
  std::string out;
  // Only standard output is captured. Error text is thrown away, so a failure shows in `ok` and
  // not in the string.
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) {
    ok = false;
    return out;
  }
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the command's wait status, which is 0 only for a normal exit with code 0. A
  // command the shell cannot find exits with 127 and so counts as failed.
  ok = pclose(p) == 0;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Single quotes keep the shell from splitting or expanding a path; the path itself must not
// contain one.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct Format {
  const char* name;
  uint32_t rate, channels, bits;
};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique within the suite.
std::string FormatName(const ::testing::TestParamInfo<Format>& info) { return info.param.name; }

// Shared by both directions, so each format we record is also one we play.
const auto kFormats = ::testing::Values(Format{"Mono8_8000", 8000, 1, 8}, Format{"Mono16_8000", 8000, 1, 16},
                                        Format{"Stereo8_11025", 11025, 2, 8}, Format{"Stereo16_22050", 22050, 2, 16},
                                        Format{"Stereo16_44100", 44100, 2, 16}, Format{"Mono16_48000", 48000, 1, 16});

class RecordedBySox : public VoiceTest, public ::testing::WithParamInterface<Format> {};

TEST_P(RecordedBySox, SoxReadsTheFormatRateAndLength) {
  QV_REQUIRE_PEER("soxi");
  const Format& f = GetParam();
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.cfSetRecSamplesPerSec(f.rate);
  v.cfSetRecChannels(f.channels);
  v.cfSetRecBitsPerSample(f.bits);
  std::string file = dir.File("ours.wav");
  ASSERT_EQ(v.Rec(static_cast<int32_t>(mic), file), 0);
  // Two full one-second buffers and a part of the third, so the length check covers the partly
  // filled one.
  RunFor(2300);
  v.RecStop();
  uint32_t bytes = ParseRecorded(ReadFile(file)).dataSize;
  ASSERT_GT(bytes, 0u);
  bool ok = false;
  // soxi prints one property per call. The first call decides whether the file can be read at all;
  // later failures show as a text that does not match.
  EXPECT_EQ(Shell("soxi -t " + Quote(file), ok), "wav");
  ASSERT_TRUE(ok) << "sox refused the file";
  EXPECT_EQ(Shell("soxi -r " + Quote(file), ok), std::to_string(f.rate));
  EXPECT_EQ(Shell("soxi -c " + Quote(file), ok), std::to_string(f.channels));
  EXPECT_EQ(Shell("soxi -b " + Quote(file), ok), std::to_string(f.bits));
  // WAVE stores 8-bit samples unsigned and 16-bit ones signed.
  EXPECT_EQ(Shell("soxi -e " + Quote(file), ok), f.bits == 8 ? "Unsigned Integer PCM" : "Signed Integer PCM");
  // soxi counts samples per channel, so the byte count is divided by the frame size: 4 for 16-bit
  // stereo.
  EXPECT_EQ(Shell("soxi -s " + Quote(file), ok), std::to_string(bytes / (f.channels * f.bits / 8)));
}

INSTANTIATE_TEST_SUITE_P(Voice, RecordedBySox, kFormats, FormatName);

class WrittenBySox : public VoiceTest, public ::testing::WithParamInterface<Format> {};

TEST_P(WrittenBySox, EveryDataByteIsPlayed) {
  QV_REQUIRE_PEER("sox");
  const Format& f = GetParam();
  std::string file = dir.File("theirs.wav"), raw = dir.File("theirs.raw");
  bool ok = false;
  // -n takes no input file and synth makes 2.5 s of tones. -D turns dithering off, here and in the
  // conversion below, so that the samples are not altered by added noise.
  Shell("sox -D -n -r " + std::to_string(f.rate) + " -c " + std::to_string(f.channels) + " -b " +
          std::to_string(f.bits) + " " + Quote(file) + " synth 2.5 sine 440 sine 660",
      ok);
  ASSERT_TRUE(ok);
  // The raw output is the sample data without a header, taken out by sox, so the expected bytes do
  // not depend on our own reading of the file.
  Shell("sox -D " + Quote(file) + " -t raw " + Quote(raw), ok);
  ASSERT_TRUE(ok);
  Bytes data = ReadFile(raw);
  ASSERT_FALSE(data.empty());

  Recorder rec;
  QvVoice& v = NewVoice(rec);
  ASSERT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 0);
  // These values come from the file's header and are known once Play has returned.
  EXPECT_EQ(v.FmtPlaySamplesPerSec(), f.rate);
  EXPECT_EQ(v.FmtPlayChannels(), f.channels);
  EXPECT_EQ(v.FmtPlayBitsPerSample(), f.bits);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  EXPECT_EQ(waves.Played(speaker).size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print the two byte lists; the sizes
  // are checked separately to tell a short play from wrong bytes.
  EXPECT_TRUE(waves.Played(speaker) == data) << "the bytes played differ from the file's data";
}

INSTANTIATE_TEST_SUITE_P(Voice, WrittenBySox, kFormats, FormatName);

class NotPcmBySox : public VoiceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NotPcmBySox, IsRefusedNeverPlayedAsNoise) {
  QV_REQUIRE_PEER("sox");
  std::string file = dir.File("np.wav");
  bool ok = false;
  // GetParam is a plain character pointer, so the chain has to start with a std::string for + to
  // join text.
  Shell(std::string("sox -n -r 8000 -c 1 ") + GetParam() + " " + Quote(file) + " synth 0.5 sine 440", ok);
  ASSERT_TRUE(ok);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  EXPECT_EQ(v.Play(static_cast<int32_t>(speaker), file, 0, -1), 37);
  // Longer than the half second of sound in the file, so playing that began despite the error code
  // would show in the device's bytes.
  RunFor(600);
  EXPECT_TRUE(waves.Played(speaker).empty());
  uint32_t a, b, c, d;
  EXPECT_EQ(v.ValidateFile(file, a, b, c, d), 37);
}

INSTANTIATE_TEST_SUITE_P(Voice, NotPcmBySox,
                         ::testing::Values("-e floating-point -b 32", "-e a-law", "-e u-law", "-e ima-adpcm",
                                           "-e ms-adpcm", "-e gsm-full-rate"),
                         [](const auto& info) {
                           // Test names may not hold spaces or hyphens, so only letters and digits
                           // are kept: "-e a-law" becomes "ealaw".
                           std::string n = info.param;
                           std::string out;
                           for (char ch : n)
                             if (std::isalnum(static_cast<unsigned char>(ch))) out += ch;
                           return out;
                         });

}  // namespace
}  // namespace voicetest
