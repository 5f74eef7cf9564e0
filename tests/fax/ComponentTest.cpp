// QvFax as a component: the checks of FaxSend and FaxReceive, busy while the end message is
// pending, the identity setter, the text call outside its event, and a modem that never answers.
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "FaxFixture.h"

namespace faxtest {
namespace {

namespace fs = std::filesystem;

// One refused FaxSend call and the code it must return. A to of -1 passes the page check, unlike
// 0.
struct SendRefusal {
  const char* name;
  const char* file;      // made in the test folder: "two" a two-page TIFF, "empty" no bytes
  uint32_t from;
  int32_t to;
  bool linked;
  int32_t code;
};

class SendChecks : public FaxTest, public testing::WithParamInterface<SendRefusal> {};

TEST_P(SendChecks, RefusedBeforeTheModemIsTouched) {
  const auto& r = GetParam();
  MakeTiff(dir.File("two.tif"), {{true}, {true}});
  std::ofstream(dir.File("empty.tif")).flush();
  std::ofstream(dir.File("nopage.tif"), std::ios::binary).write("II*\0\0\0\0\0", 8);  // a header, no page
  MakeTiff(dir.File("two.bmp"), {{true}});
  auto& phone = OpenPhone(lineA);
  FaxRecorder rec;
  auto fax = NewFax(phone, rec);
  if (!r.linked) fax->SetLinkedTo(nullptr);
  EXPECT_EQ(fax->FaxSend(dir.File(r.file), r.from, r.to), r.code);
  EXPECT_FALSE(fax->Running());
  EXPECT_EQ(fax->Stage(), TFaxStage::fstIdle);
  Pump();
  EXPECT_TRUE(rec.events.empty()) << rec.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Fax, SendChecks,
    testing::Values(SendRefusal{"NotATiffName_401", "two.bmp", 1, -1, true, 401},
                    SendRefusal{"BitmapNameWinsOverBadRange_401", "two.bmp", 0, 0, true, 401},
                    SendRefusal{"ToPageZero_m10", "two.tif", 1, 0, true, -10},
                    SendRefusal{"FromPageZero_m10", "two.tif", 0, -1, true, -10},
                    SendRefusal{"ToBeforeFrom_m10", "two.tif", 2, 1, true, -10},
                    SendRefusal{"FromBeyondLastPage_m10", "two.tif", 3, -1, true, -10},
                    // The TIFF library opens no file without a page: such a file is not a TIFF.
                    SendRefusal{"NoPageInTheFile_404", "nopage.tif", 1, -1, true, 404},
                    SendRefusal{"NoLinkedPhone_313", "two.tif", 1, -1, false, 313},
                    SendRefusal{"MissingFile_m97", "none.tif", 1, -1, true, -97},
                    SendRefusal{"NoCallOnThePhone_161", "two.tif", 1, -1, true, 161}),
    [](const auto& info) { return std::string(info.param.name); });

class ReceiveChecks : public FaxTest {};

// Only the last extension counts, so "in.TIFF.txt" is refused with 401.
TEST_F(ReceiveChecks, NameLinkAndAnExistingFileAreRefused) {
  auto& phone = OpenPhone(lineA);
  FaxRecorder rec;
  auto fax = NewFax(phone, rec);
  EXPECT_EQ(fax->FaxReceive(dir.File("in.TIFF.txt")), 401);
  fax->SetLinkedTo(nullptr);
  EXPECT_EQ(fax->FaxReceive(dir.File("in.tif")), 313);
  fax->SetLinkedTo(&phone);
  EXPECT_EQ(fax->FaxReceive(dir.File("in.tif")), 161) << "accepted past the checks: no call to answer";
  // A file of that name is never truncated or removed.
  std::ofstream(dir.File("old.tif")) << "keep me";
  // With a call up, the refusal below cannot be the 161 for a missing call and must come from the
  // existing file.
  CallOut(phone);
  EXPECT_NE(fax->FaxReceive(dir.File("old.tif")), 0);
  std::ifstream in(dir.File("old.tif"));
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep me");
  // The one entry is old.tif, so the refused receives of in.tif have not created anything either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no file left";
}

TEST_F(ReceiveChecks, LowerCaseExtensionIsAccepted) {
  auto& phone = OpenPhone(lineA);
  // Without a call even a good name would end in 161, as the test above shows.
  CallOut(phone);
  FaxRecorder rec;
  auto fax = NewFax(phone, rec);
  EXPECT_EQ(fax->FaxReceive(dir.File("in.tiff")), 0);
  fax->FaxStop();
}

// Nothing answers on the line's data channel: every fax ends with the time-out, once.
class SilentModem : public FaxTest {};

// The second FaxSend gets 302 because the first is still running. The fax must then fail between
// 3000 and 3200 ms on the fixture's clock, with 301 reported once and fsFaxDone as the last event.
TEST_F(SilentModem, SendEndsWith301AndOneFaxDone) {
  MakeTiff(dir.File("one.tif"), {{true}});
  auto& phone = OpenPhone(lineA);
  CallOut(phone);
  FaxRecorder rec;
  auto fax = NewFax(phone, rec);
  ASSERT_EQ(fax->FaxSend(dir.File("one.tif"), 1, -1), 0);
  EXPECT_EQ(fax->FaxSend(dir.File("one.tif"), 1, -1), 302);
  const int64_t start = clock.NowMs();
  ASSERT_TRUE(RunUntil([&] { return rec.Done(); }, 60000)) << rec.Describe();
  EXPECT_GE(clock.NowMs() - start, 3000);
  EXPECT_LT(clock.NowMs() - start, 3200);
  EXPECT_EQ(rec.Errors(), std::vector<int32_t>{301});
  EXPECT_EQ(rec.DoneParam(), 1);
  EXPECT_EQ(rec.events.back().state, TFaxState::fsFaxDone) << "fsError comes before fsFaxDone";
  EXPECT_EQ(rec.Count(TFaxState::fsFaxDone), 1);
  EXPECT_FALSE(fax->Running());
  EXPECT_EQ(fax->FaxSend(dir.File("one.tif"), 1, -1), 0) << "accepted again once fsFaxDone fired";
  fax->FaxStop();
}

// FaxStop only posts the end message, so Running stays true and a new fax gets 302 until Pump
// delivers fsFaxDone. The checks before and after Pump depend on that order. The done parameter is
// 1 here as it is after a time-out, so only the missing error tells a stop by the host from a
// failure.
TEST_F(SilentModem, BusyWhileTheEndMessageIsPending) {
  MakeTiff(dir.File("one.tif"), {{true}});
  auto& phone = OpenPhone(lineA);
  CallOut(phone);
  FaxRecorder rec;
  auto fax = NewFax(phone, rec);
  ASSERT_EQ(fax->FaxSend(dir.File("one.tif"), 1, -1), 0);
  fax->FaxStop();
  fax->FaxStop();  // a second stop posts nothing more
  EXPECT_TRUE(fax->Running());
  EXPECT_EQ(fax->FaxReceive(dir.File("in.tif")), 302);
  Pump();
  EXPECT_FALSE(fax->Running());
  EXPECT_EQ(rec.Count(TFaxState::fsFaxDone), 1);
  EXPECT_EQ(rec.DoneParam(), 1);
  EXPECT_TRUE(rec.Errors().empty()) << "a stop by the host is no error";
}

// With no handler there is no end message to wait for, so Running must be false without a Pump,
// unlike in the test above.
TEST_F(SilentModem, WithoutOnFaxStateStopClearsRunningAtOnce) {
  MakeTiff(dir.File("one.tif"), {{true}});
  auto& phone = OpenPhone(lineA);
  CallOut(phone);
  auto fax = vcl::MakeOwned<QvFax>(nullptr);
  fax->SetLinkedTo(&phone);
  ASSERT_EQ(fax->FaxSend(dir.File("one.tif"), 1, -1), 0);
  fax->FaxStop();
  EXPECT_FALSE(fax->Running());
}

// The test puts no file of its own in the folder, so an empty folder at the end proves that the
// receive removed what it made.
TEST_F(SilentModem, ReceiveLeavesNoFileWhenNoPageCame) {
  auto& phone = OpenPhone(lineA);
  CallOut(phone);
  FaxRecorder rec;
  auto fax = NewFax(phone, rec);
  ASSERT_EQ(fax->FaxReceive(dir.File("in.tif")), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.Done(); }, 60000)) << rec.Describe();
  EXPECT_EQ(rec.Errors(), std::vector<int32_t>{301});
  EXPECT_TRUE(fs::is_empty(dir.path())) << "neither the file nor its temporary remains";
}

TEST_F(SilentModem, FreedDuringTheFaxFiresNothing) {
  MakeTiff(dir.File("one.tif"), {{true}});
  auto& phone = OpenPhone(lineA);
  CallOut(phone);
  FaxRecorder rec;
  auto fax = NewFax(phone, rec);
  ASSERT_EQ(fax->FaxSend(dir.File("one.tif"), 1, -1), 0);
  // Events raised inside FaxSend are already recorded, so the count is taken here and only later
  // ones would change it.
  const size_t before = rec.events.size();
  fax.reset();
  Pump();
  EXPECT_EQ(rec.events.size(), before);
  EXPECT_TRUE(phone.IsConnected()) << "the call stays up";
}

// The handler destroys the component while its own FaxSend is still on the stack. FaxSend must
// notice this, return a nonzero code and not touch its members again; the Pump then runs whatever
// was still queued for the freed object.
TEST_F(SilentModem, HandlerThatFreesTheComponentInsideAStep) {
  MakeTiff(dir.File("one.tif"), {{true}});
  auto& phone = OpenPhone(lineA);
  CallOut(phone);
  FaxRecorder rec;
  vcl::Owned<QvFax> fax = NewFax(phone, rec);
  rec.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsInitializing) fax.reset();
  };
  EXPECT_NE(fax->FaxSend(dir.File("one.tif"), 1, -1), 0);
  EXPECT_FALSE(fax);
  Pump();
}

// A modem that takes every command but answers ERROR to each attempt to receive a frame, as one
// that never decodes one would: the engine listens again a few times, then gives up.
TEST_F(SilentModem, FramesThatAlwaysFailTheirCheckEndTheSendWith305) {
  MakeTiff(dir.File("one.tif"), {{false, 100}});
  auto& phone = OpenPhone(lineA);
  CallOut(phone);
  const int far = ex.DataPeer(ex.CurrentCall(lineA));
  ASSERT_GE(far, 0);
  FaxRecorder rec;
  auto fax = NewFax(phone, rec);
  int listens = 0;
  std::string line;
  auto answer = [&] {
    char buf[256];
    for (ssize_t n; (n = ::read(far, buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\r') {
          line += buf[i];
          continue;
        }
        const bool listen = line == "AT+FRH=3" || line == "ATD";
        listens += line == "AT+FRH=3";
        const std::string reply = listen ? "\r\nERROR\r\n" : "\r\nOK\r\n";
        EXPECT_EQ(::write(far, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        line.clear();
      }
    }
  };
  ASSERT_EQ(fax->FaxSend(dir.File("one.tif"), 1, -1), 0);
  ASSERT_TRUE(RunUntil(
      [&] {
        answer();
        return rec.Done();
      },
      60000))
      << rec.Describe() << rec.TraceTail();
  EXPECT_EQ(rec.Errors(), std::vector<int32_t>{305}) << rec.TraceTail();
  EXPECT_EQ(listens, 3);
}

class Identity : public FaxTest {};

// The limit is tested on both sides: 21 characters bring up the message box and keep the old
// value, 20 are stored. Control characters are refused even in a short text, again with the old
// value kept.
TEST_F(Identity, TwentyPrintableCharactersAtMost) {
  auto fax = vcl::MakeOwned<QvFax>(nullptr);
  fax->cfSetFaxID("+1 555 0100");
  fax->cfSetFaxID(std::string(21, '1'));
  EXPECT_EQ(fax->FaxID(), "+1 555 0100");
  ASSERT_EQ(boxes.Messages().size(), 1u);
  EXPECT_EQ(boxes.Messages()[0], "Value must not be greater than 20 characters.");
  fax->cfSetFaxID(std::string(20, '1'));
  EXPECT_EQ(fax->FaxID(), std::string(20, '1'));
  fax->cfSetFaxID("12\x10\x03");
  EXPECT_EQ(fax->FaxID(), std::string(20, '1')) << "a DLE would end the identity frame early";
}

// Outside the event the call returns -1. The font checks read the values a new component starts
// with, size 18 and black.
TEST_F(Identity, WriteTextOnlyInsideItsEvent) {
  auto fax = vcl::MakeOwned<QvFax>(nullptr);
  EXPECT_EQ(fax->FaxSendWriteText(10, 10, "x"), -1);
  EXPECT_EQ(fax->Font()->Size(), 18);
  EXPECT_EQ(fax->Font()->Color(), vcl::clBlack);
}

}  // namespace
}  // namespace faxtest
