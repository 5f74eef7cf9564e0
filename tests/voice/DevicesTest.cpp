// Devices: names, the Sound Mapper's default devices and what happens with none at all.
#include "VoiceFixture.h"

namespace voicetest {
namespace {

// Adds devices behind the base fixture's own speaker and microphone, which stay first in their
// lists and so are what a failed default lookup falls back to.
class DevicesTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    speaker2 = waves.AddOut("Sim Speaker 2");
    // Longer than the 31 characters a wave device name can hold beside its terminating null, so
    // the system reports it cut short.
    longOut = waves.AddOut("A device name that is much longer than thirty-one characters");
    mic2 = waves.AddIn("Sim Microphone 2");
  }
  win::UINT speaker2 = 0, longOut = 0, mic2 = 0;
};

struct MapperCase {
  const char* name;
  const char* playback;  // the Sound Mapper's "Playback" value
  const char* expected;  // what PlayGetDevName(-1) gives
};

// Joins the fixture with the extra devices to the parameter interface, so that one body runs for
// each MapperCase.
class SoundMapper : public DevicesTest, public ::testing::WithParamInterface<MapperCase> {};

TEST_P(SoundMapper, DefaultDeviceIsTheOneNamed) {
  SetSoundMapper(GetParam().playback, "");
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string name;
  // -1 asks for the default device. The name that comes back shows which device the lookup settled
  // on, without playing anything.
  EXPECT_EQ(v.PlayGetDevName(-1, name), 0);
  EXPECT_EQ(name, GetParam().expected);
}

// The lookup is an exact comparison with the names as the system reports them. "sim speaker 2"
// differs only in case and still falls back to the first device, while the long device is found by
// its 31 cut characters.
INSTANTIATE_TEST_SUITE_P(Voice, SoundMapper,
                         ::testing::Values(MapperCase{"Named", "Sim Speaker 2", "Sim Speaker 2"},
                                           MapperCase{"Empty_DeviceZero", "", "Sim Speaker"},
                                           MapperCase{"Unknown_DeviceZero", "Elsewhere", "Sim Speaker"},
                                           MapperCase{"CaseDiffers_DeviceZero", "sim speaker 2", "Sim Speaker"},
                                           MapperCase{"MatchesTheCutName", "A device name that is much long",
                                                      "A device name that is much long"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevicesTest, NamesAreCutTo31CharactersAndBadIdsGive11) {
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string name;
  EXPECT_EQ(v.PlayGetDevName(static_cast<int32_t>(longOut), name), 0);
  EXPECT_EQ(name, "A device name that is much long");
  // -1 means the default device, so -2 is the first value below the valid range. On failure the
  // name is overwritten with the error text, so a caller must look at the code before using it.
  EXPECT_EQ(v.PlayGetDevName(-2, name), 11);
  EXPECT_EQ(name, "ERROR: Invalid device identifier.");
  // 40 lies far past the two recording devices, which tests the upper end.
  EXPECT_EQ(v.RecGetDevName(40, name), 11);
  EXPECT_EQ(name, "ERROR: Invalid device identifier.");
  EXPECT_EQ(v.RecGetDevName(static_cast<int32_t>(mic2), name), 0);
  EXPECT_EQ(name, "Sim Microphone 2");
  EXPECT_EQ(v.PlayNumberOfDevs(), 3u);
  EXPECT_EQ(v.RecNumberOfDevs(), 2u);
}

TEST_F(DevicesTest, PlayAndRecordOnTheDefaultDevicesGoWhereTheSoundMapperSays) {
  SetSoundMapper("Sim Speaker 2", "Sim Microphone 2");
  // With one repeated byte the check doesn't depend on which part of the source the recorder
  // picked up, but a block from another microphone would show.
  waves.SetSource(mic2, sim::SourceBytes(Bytes(200000, 0x11)));
  WaveLayout layout;
  layout.data = Ramp(3000);
  std::string play = Wave("p.wav", layout);
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  ASSERT_EQ(v.Play(-1, play, 0, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return v.PlayingState() == TPlayingState::psIdle; }));
  EXPECT_EQ(waves.Played(speaker2), layout.data);
  // This is the first device, the one a failed lookup would have used, so its silence proves the
  // choice.
  EXPECT_TRUE(waves.Played(speaker).empty());

  // The continue after a pause finds the same default device as the start did.
  std::string file = dir.File("r.wav");
  ASSERT_EQ(v.Rec(-1, file), 0);
  RunFor(500);
  ASSERT_EQ(v.RecPause(), 0);
  ASSERT_EQ(v.RecContinue(), 0);
  RunFor(500);
  v.RecStop();
  RecordedFile r = ParseRecorded(ReadFile(file));
  // Without this, an empty recording with a size of zero would pass the comparison below.
  ASSERT_FALSE(r.data.empty());
  // Building the expected bytes from dataSize also checks that the stated size matches the data
  // really in the file.
  EXPECT_EQ(r.data, Bytes(r.dataSize, 0x11));
}

TEST_F(VoiceTest, WithNoDeviceTheDefaultGives16) {
  sim::SimWaveSystem none;  // no devices while it lives
  Recorder rec;
  QvVoice& v = NewVoice(rec);
  std::string name;
  // 16 is kept apart from 11: here the default was asked for and there is nothing to choose from,
  // while 11 means a bad ID was given.
  EXPECT_EQ(v.PlayGetDevName(-1, name), 16);
  EXPECT_EQ(name, "ERROR: There is no sound device installed.");
  EXPECT_EQ(v.RecGetDevName(-1, name), 16);
  WaveLayout layout;
  layout.data = Ramp(100);
  EXPECT_EQ(v.Play(-1, Wave("a.wav", layout), 0, -1), 16);
  EXPECT_EQ(v.Rec(-1, dir.File("r.wav")), 16);
  // The refusal must come before the file is created, or a failed recording would leave an empty
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.File("r.wav")));
  EXPECT_EQ(v.PlayNumberOfDevs(), 0u);
}

}  // namespace
}  // namespace voicetest
