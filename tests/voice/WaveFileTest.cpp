// WAVE files read by ValidateFile, play times as text, and the timer settings' limits.
#include "VoiceFixture.h"
#include "vcl/FormFile.h"

namespace voicetest {
namespace {

// The size field leaves out the padding byte: size 13 writes 13 but takes 4 + 4 + 13 + 1 = 22
// bytes.
Bytes Chunk(const char* id, size_t size, uint8_t fill = 0) {
  Bytes b(id, id + 4);
  PutLe(b, static_cast<uint32_t>(size), 4);
  b.insert(b.end(), size, fill);
  if (size & 1) b.push_back(0);
  return b;
}

struct ValidateCase {
  const char* name;
  std::function<Bytes()> file;  // nullptr: no file
  int32_t code;
  // What ValidateFile must put in its four outputs; a refused file leaves zeros in all of them.
  uint32_t size, rate, bits, channels;
};

// Fills in the settings most cases vary; the rest keep WaveLayout's defaults of tag 1 and a
// 16-byte "fmt ".
WaveLayout Layout(uint32_t rate, uint16_t channels, uint16_t bits, size_t n) {
  WaveLayout s;
  s.rate = rate;
  s.channels = channels;
  s.bits = bits;
  s.data = Ramp(n);
  return s;
}

// The layout is taken by value, so a case's change applies to its own image only.
Bytes Image(WaveLayout s, const std::function<void(WaveLayout&)>& change = nullptr) {
  if (change) change(s);
  return WaveImage(s);
}

class Validate : public VoiceTest, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(Validate, ReportsTheDataChunkAndFormatOrTheCode) {
  const ValidateCase& c = GetParam();
  std::string path = dir.File("v.wav");
  // An empty function means that nothing is written, and the path then names a missing file.
  if (c.file) WriteFile(path, c.file());
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  // Started at 9, a value no case expects, so the zeros after a refusal prove that the outputs
  // were cleared and not just left alone.
  uint32_t size = 9, rate = 9, bits = 9, channels = 9;
  EXPECT_EQ(v.ValidateFile(path, size, rate, bits, channels), c.code);
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(rate, c.rate);
  EXPECT_EQ(bits, c.bits);
  EXPECT_EQ(channels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(
    Voice, Validate,
    ::testing::Values(
        ValidateCase{"Plain", [] { return Image(Layout(8000, 1, 16, 1000)); }, 0, 1000, 8000, 16, 1},
        ValidateCase{"Stereo8_22050", [] { return Image(Layout(22050, 2, 8, 500)); }, 0, 500, 22050, 8, 2},
        ValidateCase{"Fmt18", [] { return Image(Layout(8000, 1, 16, 10), [](WaveLayout& s) { s.fmtSize = 18; }); },
                     0, 10, 8000, 16, 1},
        ValidateCase{"Fmt40", [] { return Image(Layout(8000, 1, 16, 10), [](WaveLayout& s) { s.fmtSize = 40; }); },
                     0, 10, 8000, 16, 1},
        ValidateCase{"ChunksBeforeData_OddOnePadded",
                     [] {
                       return Image(Layout(8000, 1, 16, 10), [](WaveLayout& s) {
                         Bytes extra = Chunk("fact", 4);
                         // The odd size is the point: a reader that does not skip the padding byte
                         // would look for "data" one byte too early. Both extra chunks together
                         // take 12 + 22 = 34 bytes.
                         Bytes list = Chunk("LIST", 13, 'a');
                         extra.insert(extra.end(), list.begin(), list.end());
                         s.extraChunks = extra;
                       });
                     },
                     0, 10, 8000, 16, 1},
        ValidateCase{"NoDataChunk_37",
                     [] {
                       Bytes b = Image(Layout(8000, 1, 16, 0));
                       // With no data the image ends in the 8-byte "data" header, so this removes
                       // the whole chunk. The RIFF size still counts it.
                       b.resize(b.size() - 8);
                       return b;
                     },
                     37, 0, 0, 0, 0},
        ValidateCase{"EmptyData_Minus88", [] { return Image(Layout(8000, 1, 16, 0)); }, -88, 0, 0, 0, 0},
        ValidateCase{"MissingFile_Minus97", nullptr, -97, 0, 0, 0, 0},
        ValidateCase{"FmtCutShortByTheFileEnd_Minus93",
                     [] {
                       // The full image is 44 bytes: 12 for RIFF and "WAVE", 24 for the "fmt "
                       // chunk, 8 for the data header. Here the declared size fits the RIFF size
                       // and only the file is short, which gives -93 and not 37.
                       Bytes b = Image(Layout(8000, 1, 16, 0));
                       b.resize(20 + 10);  // "fmt " declares 16 bytes, 10 follow
                       return b;
                     },
                     -93, 0, 0, 0, 0},
        ValidateCase{"FmtLargerThanRiff_37",
                     [] {
                       Bytes b = Image(Layout(8000, 1, 16, 10));
                       // Low byte first this is 0x7FFFFFFF, far beyond the RIFF size, so the
                       // header contradicts itself and the file is refused as not a usable WAVE
                       // file, with 37.
                       b[16] = 0xFF, b[17] = 0xFF, b[18] = 0xFF, b[19] = 0x7F;  // "fmt " runs past the file
                       return b;
                     },
                     37, 0, 0, 0, 0},
        ValidateCase{"MuLaw_37", [] { return Image(Layout(8000, 1, 8, 10), [](WaveLayout& s) { s.tag = 7; }); }, 37,
                     0, 0, 0, 0},
        ValidateCase{"Extensible_37", [] { return Image(Layout(8000, 1, 16, 10), [](WaveLayout& s) { s.tag = 0xFFFE; }); },
                     37, 0, 0, 0, 0},
        ValidateCase{"EmptyFile_37", [] { return Bytes{}; }, 37, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty name has its own code, apart from the -97 of a file that does not exist.
TEST_F(VoiceTest, ValidateFileWithoutANameGivesMinus10) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  uint32_t a, b, c, d;
  EXPECT_EQ(v.ValidateFile("", a, b, c, d), -10);
}

// --- Play times ----------------------------------------------------------------------------------

struct TimeCase {
  const char* name;
  // precision is the number of digits after the seconds: 0 leaves them and their colon out.
  uint32_t rate, channels, bits, bytes, precision;
  const char* text;
};

class ByteToTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ByteToTime, FormatsThePlayTime) {
  const TimeCase& c = GetParam();
  EXPECT_EQ(FmtByteToTime(c.rate, c.channels, c.bits, c.bytes, c.precision), c.text);
  // Only the product of rate, channels and bits matters, so passing them in another order must
  // give the same text.
  EXPECT_EQ(FmtByteToTime(c.bits, c.rate, c.channels, c.bytes, c.precision), c.text) << "the order of the three";
}

// One million bytes at 16000 a second are 62.5 s, hence 01:02, 01:02:5 and 01:02:50. Digits are
// cut, minutes run past 59, and a zero product gives zero time instead of a division by zero. In
// LargeProduct 4000000000 / 6144000 is 651.04 s, though the byte count times 8 no longer fits in
// 32 bits.
INSTANTIATE_TEST_SUITE_P(Voice, ByteToTime,
                         ::testing::Values(TimeCase{"OneSecond", 8000, 1, 16, 16000, 0, "00:01"},
                                           TimeCase{"Million", 8000, 1, 16, 1000000, 0, "01:02"},
                                           TimeCase{"MillionTenths", 8000, 1, 16, 1000000, 1, "01:02:5"},
                                           TimeCase{"MillionHundredths", 8000, 1, 16, 1000000, 2, "01:02:50"},
                                           TimeCase{"TenMinutes", 8000, 1, 16, 9600000, 0, "10:00"},
                                           TimeCase{"ZeroProduct", 0, 1, 16, 5000, 2, "00:00:00"},
                                           TimeCase{"ATenthIsNotTruncatedBelow", 8000, 1, 16, 1600, 1, "00:00:1"},
                                           TimeCase{"HundredMinutes", 8000, 1, 8, 48000000, 0, "100:00"},
                                           TimeCase{"LargeProduct", 192000, 8, 32, 4000000000u, 2, "10:51:04"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Timer settings ------------------------------------------------------------------------------

TEST_F(VoiceTest, TimerSettingsRefuseOutOfRangeValuesAndKeepTheOld) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  TTimerSilence* s = v.SilenceDetection();
  // The defaults, which the recording tests rely on when they only enable the detector.
  EXPECT_EQ(s->Seconds(), 3u);
  EXPECT_EQ(s->Level(), 6500u);
  s->SetSeconds(61);
  EXPECT_EQ(s->Seconds(), 3u);
  // The upper limits themselves are accepted; 61 and 32001 are the first values refused.
  s->SetSeconds(60);
  EXPECT_EQ(s->Seconds(), 60u);
  s->cfSetLevel(32001);
  EXPECT_EQ(s->Level(), 6500u);
  s->cfSetLevel(32000);
  EXPECT_EQ(s->Level(), 32000u);
  // A refused value shows a message box, captured by the fixture. Exactly two entries mean that
  // the accepted values showed none.
  EXPECT_EQ(boxes.Messages(), (std::vector<std::string>{"Interval must be between 0 and 60 seconds",
                                                         "Level must be between 0 and 32000"}));
}

TEST_F(VoiceTest, AssigningATimerPropertyCopiesIntoTheOwnedObject) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  // A separate object on the stack that is gone when the test ends, so the component must copy its
  // settings and not keep the pointer.
  TTimerSilence other(win::HWND{}, 0);
  other.SetSeconds(7);
  other.cfSetLevel(1234);
  other.cfSetEnabled(true);
  TTimerSilence* owned = v.SilenceDetection();
  v.SetSilenceDetection(&other);
  // The owned object is still the same one, so pointers handed out earlier stay valid after the
  // assignment.
  EXPECT_EQ(v.SilenceDetection(), owned);
  EXPECT_EQ(owned->Seconds(), 7u);
  EXPECT_EQ(owned->Level(), 1234u);
  EXPECT_TRUE(owned->Enabled());
}

TEST_F(VoiceTest, SettingsTravelThroughAFormFile) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  v.SetName("Voice1");
  // Each value differs from its default, so a setting that was not stored would show up in the
  // copy.
  v.cfSetRecSamplesPerSec(22050);
  v.cfSetRecChannels(2);
  v.cfSetRecBitsPerSample(8);
  v.TimerPlay()->SetMilliseconds(250);
  v.TimerPlay()->cfSetEnabled(true);
  v.SilenceDetection()->SetSeconds(5);
  v.SilenceDetection()->cfSetLevel(900);
  std::string text = vcl::WriteComponentToText(v);
  EXPECT_EQ(text.find("NumberOfDevs"), std::string::npos) << "what only the devices say is not stored";

  // A fresh component with default settings; whatever differs from them afterwards came from the
  // text.
  QvVoice& copy = NewVoice(rec);
  vcl::ReadComponentFromText(text, copy);
  EXPECT_EQ(copy.FmtRecSamplesPerSec(), 22050u);
  EXPECT_EQ(copy.FmtRecChannels(), 2u);
  EXPECT_EQ(copy.FmtRecBitsPerSample(), 8u);
  // Not a setting of its own but derived from the format read back: 22050 * 2 * 8 / 8 = 44100
  // bytes for one second.
  EXPECT_EQ(copy.RecBufferSize(), 44100u);
  EXPECT_EQ(copy.TimerPlay()->Milliseconds(), 250u);
  EXPECT_TRUE(copy.TimerPlay()->Enabled());
  // Never enabled on the original, so this shows that the play timer's settings did not land in
  // the record timer.
  EXPECT_FALSE(copy.TimerRec()->Enabled());
  EXPECT_EQ(copy.SilenceDetection()->Seconds(), 5u);
  EXPECT_EQ(copy.SilenceDetection()->Level(), 900u);
}

}  // namespace
}  // namespace voicetest
