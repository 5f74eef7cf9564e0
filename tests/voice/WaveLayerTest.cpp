// The wave-device layer's rules that the voice component builds on: headers come back in order,
// a reset returns every queued header before it returns, the header checks, positions, and
// RIFF chunks written and read back by the multimedia file calls.
#include "VoiceFixture.h"
#include "win/Mmio.h"

namespace voicetest {
namespace {

using namespace win;

class WaveLayer : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    // Sorts what the devices post to the window: finished headers go to returned in order of
    // arrival, open and close notices to other. Both fill up only when the queue is turned, by
    // Pump or RunFor.
    window = AllocateHWnd([this](TMessage& m) {
      if (m.Msg == MM_WOM_DONE || m.Msg == MM_WIM_DATA) {
        auto* h = reinterpret_cast<WAVEHDR*>(static_cast<intptr_t>(m.LParam));
        returned.push_back(h);
        // Checked for every header that comes back in these tests: by the time its message is
        // handled it is marked done and no longer queued.
        EXPECT_TRUE(h->dwFlags & WHDR_DONE);
        EXPECT_FALSE(h->dwFlags & WHDR_INQUEUE);
      } else if (m.Msg == MM_WOM_OPEN || m.Msg == MM_WOM_CLOSE || m.Msg == MM_WIM_OPEN || m.Msg == MM_WIM_CLOSE) {
        other.push_back(m.Msg);
      }
    });
    // Mono, 16 bits, 8000 samples a second: 16000 bytes a second or 16 a millisecond, so a
    // 1600-byte header lasts 100 ms.
    format = WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    for (int i = 0; i < 3; ++i) {
      // Filled with 1, 2 and 3, so that a byte in the output tells which header it came from. The
      // vectors must not be resized afterwards, as lpData points into them.
      buffers[i].assign(1600, static_cast<char>(i + 1));
      headers[i].lpData = buffers[i].data();
      headers[i].dwBufferLength = 1600;
    }
  }
  void TearDown() override {
    DeallocateHWnd(window);
    VoiceTest::TearDown();
  }

  HWND window;
  WAVEFORMATEX format;
  std::array<std::vector<char>, 3> buffers;
  // Zeroed, so the headers start out with no flags set, neither prepared nor queued.
  std::array<WAVEHDR, 3> headers{};
  std::vector<WAVEHDR*> returned;
  std::vector<UINT> other;
};

TEST_F(WaveLayer, OutputReturnsHeadersInOrderAndResetReturnsTheRestBeforeItReturns) {
  HWAVEOUT h;
  ASSERT_EQ(waveOutOpen(&h, speaker, &format, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  for (auto& hdr : headers) {
    // Refused because the header is not prepared yet; the same write is accepted two lines further
    // on.
    EXPECT_EQ(waveOutWrite(h, &hdr, sizeof hdr), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveOutWrite(h, &headers[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutUnprepareHeader(h, &headers[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  // A close with headers still queued is refused and leaves the handle usable, as the calls that
  // follow show.
  EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
  RunFor(120);  // 1920 bytes: the first header has played
  ASSERT_EQ(returned, std::vector<WAVEHDR*>{&headers[0]});
  MMTIME t;
  ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.u.cb % 2, 0u);
  EXPECT_GE(t.u.cb, 1600u);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  // Looked at before Pump: the flags must have changed inside waveOutReset itself, while the
  // messages are handled only when the queue turns.
  for (auto& hdr : headers) EXPECT_FALSE(hdr.dwFlags & WHDR_INQUEUE) << "returned before the reset returns";
  Pump();
  EXPECT_EQ(returned, (std::vector<WAVEHDR*>{&headers[0], &headers[1], &headers[2]}));
  ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.u.cb, 0u);
  for (auto& hdr : headers) EXPECT_EQ(waveOutUnprepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  Pump();
  // One notice of each kind, so the refused close sent none.
  EXPECT_EQ(other, (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_CLOSE}));
  // headers[0] is unprepared again by now, so this result also shows that the handle is checked
  // before the header.
  EXPECT_EQ(waveOutWrite(h, &headers[0], sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE) << "a closed handle stays dead";
}

// A sound card's queue: a header is done once heard, not once handed over; a pause on a card
// that cannot hold its buffer gives the unheard bytes back, and they are taken again, once.
TEST_F(WaveLayer, OutputThroughADeviceBufferReturnsAHeaderOnceHeard) {
  WaveQueue queue(window, MM_WOM_DONE, 1, format, true);
  queue.HoldUntilHeard();
  for (int i = 0; i < 2; ++i) {
    // The queue is driven directly, without waveOutPrepareHeader, so the flag is set by hand.
    headers[i].dwFlags = WHDR_PREPARED;
    queue.Add(&headers[i]);
  }
  std::vector<uint8_t> out(4000);
  ASSERT_EQ(queue.Take(out.data(), 2000), 2000u);  // all of header 0 and 400 bytes of header 1
  // Heard is given how many of the taken bytes are still unheard: 401 of 2000, which leaves 1599
  // heard, one short of header 0's end.
  queue.Heard(2000 - 1599);                        // header 0's last byte not played yet
  Pump();
  EXPECT_TRUE(returned.empty());
  EXPECT_FALSE(queue.Empty());
  // This reaches back over a header boundary: 400 bytes return to header 1 and 200 to header 0.
  queue.Untake(600);  // the card let go of bytes 1400 to 1999
  EXPECT_EQ(queue.Moved(), 1400u);
  // 2600 bytes are asked for, but from 1400 on the two headers hold just 3200 - 1400 = 1800.
  ASSERT_EQ(queue.Take(out.data() + 1400, 2600), 1800u);
  std::vector<uint8_t> expected(1600, 1);
  expected.resize(3200, 2);
  out.resize(3200);
  EXPECT_EQ(out, expected) << "every byte once, in order";
  // All 3200 bytes are taken now; with 1600 unheard, exactly header 0 is finished.
  queue.Heard(1600);
  Pump();
  EXPECT_EQ(returned, (std::vector<WAVEHDR*>{&headers[0]}));
  queue.Heard(0);
  Pump();
  EXPECT_EQ(returned, (std::vector<WAVEHDR*>{&headers[0], &headers[1]}));
  EXPECT_TRUE(queue.Empty());
}

TEST_F(WaveLayer, PausedOutputHoldsItsPosition) {
  HWAVEOUT h;
  ASSERT_EQ(waveOutOpen(&h, speaker, &format, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  waveOutPrepareHeader(h, &headers[0], sizeof(WAVEHDR));
  waveOutWrite(h, &headers[0], sizeof(WAVEHDR));
  RunFor(40);
  ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  MMTIME a, b;
  waveOutGetPosition(h, &a, sizeof a);
  // Far longer than the 60 ms or so left in the header, so a device that kept playing would move
  // the position and return it.
  RunFor(500);
  waveOutGetPosition(h, &b, sizeof b);
  EXPECT_EQ(a.u.cb, b.u.cb);
  EXPECT_TRUE(returned.empty());
  waveOutRestart(h);
  RunFor(200);
  EXPECT_EQ(returned.size(), 1u);
  EXPECT_EQ(waves.Played(speaker), Bytes(1600, 1));
  waveOutUnprepareHeader(h, &headers[0], sizeof(WAVEHDR));
  waveOutClose(h);
}

TEST_F(WaveLayer, InputFillsHeadersInOrderAndResetReturnsThePartOneWithWhatItHolds) {
  waves.SetSource(mic, sim::SourceBytes(Ramp(100000)));
  HWAVEIN h;
  ASSERT_EQ(waveInOpen(&h, mic, &format, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  for (int i = 0; i < 2; ++i) {
    waveInPrepareHeader(h, &headers[i], sizeof(WAVEHDR));
    ASSERT_EQ(waveInAddBuffer(h, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  // Long enough to fill both headers if the device were already recording.
  RunFor(200);
  EXPECT_TRUE(returned.empty()) << "nothing is recorded before the start";
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  RunFor(140);  // 2240 bytes: the first header full, the second holds 640
  ASSERT_EQ(returned, std::vector<WAVEHDR*>{&headers[0]});
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  Pump();
  ASSERT_EQ(returned, (std::vector<WAVEHDR*>{&headers[0], &headers[1]}));
  EXPECT_EQ(headers[0].dwBytesRecorded, 1600u);
  // About 640, but the exact count depends on timing, so the content check below uses whatever was
  // reported.
  uint32_t second = headers[1].dwBytesRecorded;
  EXPECT_GT(second, 0u);
  Bytes got(buffers[0].begin(), buffers[0].end());
  got.insert(got.end(), buffers[1].begin(), buffers[1].begin() + second);
  // Starting at the ramp's first byte also shows that the wait before waveInStart used up none of
  // the source.
  EXPECT_EQ(got, Ramp(1600 + second));
  waveInUnprepareHeader(h, &headers[0], sizeof(WAVEHDR));
  waveInUnprepareHeader(h, &headers[1], sizeof(WAVEHDR));
  EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveLayer, OpenRefusesWhatNoDeviceCanPlay) {
  HWAVEOUT h;
  WAVEFORMATEX bad = format;
  // One channel of 16 bits makes a block of 2 bytes, so 3 contradicts the other fields.
  bad.nBlockAlign = 3;
  EXPECT_EQ(waveOutOpen(&h, speaker, &bad, window, 0, CALLBACK_WINDOW), WAVERR_BADFORMAT);
  bad = format;
  bad.wFormatTag = 3;
  EXPECT_EQ(waveOutOpen(&h, speaker, &bad, window, 0, CALLBACK_WINDOW), WAVERR_BADFORMAT);
  EXPECT_EQ(waveOutOpen(&h, 99, &format, window, 0, CALLBACK_WINDOW), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveOutOpen(&h, speaker, &format, HWND{12345678}, 0, CALLBACK_WINDOW), MMSYSERR_INVALPARAM);
}

// --- RIFF chunks -------------------------------------------------------------------------------

TEST_F(WaveLayer, CreatedChunksGetTheirSizesAndAPadByteAndReadBack) {
  std::string path = dir.File("c.riff");
  MMIOINFO info;
  HMMIO f = mmioOpen(path, &info, MMIO_CREATE | MMIO_WRITE | MMIO_EXCLUSIVE);
  ASSERT_TRUE(f);
  MMCKINFO riff, odd, even;
  riff.fccType = mmioFOURCC('T', 'E', 'S', 'T');
  odd.ckid = mmioFOURCC('o', 'd', 'd', ' ');
  even.ckid = mmioFOURCC('e', 'v', 'e', 'n');
  // MMIO_CREATERIFF supplies the RIFF id itself, so just the form type was filled in above.
  ASSERT_EQ(mmioCreateChunk(f, &riff, MMIO_CREATERIFF), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioCreateChunk(f, &odd, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioWrite(f, "abc", 3), 3);
  // Ascending goes back to write the size, 3, and adds a zero byte to reach an even offset. The
  // pad is not counted in that size.
  ASSERT_EQ(mmioAscend(f, &odd, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioCreateChunk(f, &even, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(mmioWrite(f, "wxyz", 4), 4);
  ASSERT_EQ(mmioAscend(f, &even, 0), MMSYSERR_NOERROR);
  // The outer chunk is closed last, since its size covers the inner ones: 4 for the form type, 8 +
  // 3 + 1 for the odd chunk and 8 + 4 for the even one make 28.
  ASSERT_EQ(mmioAscend(f, &riff, 0), MMSYSERR_NOERROR);
  mmioClose(f, 0);
  Bytes want{'R', 'I', 'F', 'F', 28, 0, 0, 0, 'T', 'E', 'S', 'T', 'o', 'd', 'd', ' ', 3, 0, 0, 0, 'a', 'b', 'c', 0,
             'e', 'v', 'e', 'n', 4, 0, 0, 0, 'w', 'x', 'y', 'z'};
  EXPECT_EQ(ReadFile(path), want);

  f = mmioOpen(path, &info, MMIO_READ);
  ASSERT_TRUE(f);
  MMCKINFO r2, c2;
  r2.fccType = mmioFOURCC('T', 'E', 'S', 'T');
  ASSERT_EQ(mmioDescend(f, &r2, nullptr, MMIO_FINDRIFF), MMSYSERR_NOERROR);
  c2.ckid = mmioFOURCC('e', 'v', 'e', 'n');
  ASSERT_EQ(mmioDescend(f, &c2, &r2, MMIO_FINDCHUNK), MMSYSERR_NOERROR) << "found behind the padded chunk";
  char got[4];
  ASSERT_EQ(mmioRead(f, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "wxyz");
  c2.ckid = mmioFOURCC('n', 'o', 'n', 'e');
  // The search runs forward from the current position, so it is put back to the first inner chunk,
  // behind the 12 bytes of RIFF id, size and form type.
  mmioSeek(f, 12, SEEK_SET);
  EXPECT_EQ(mmioDescend(f, &c2, &r2, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
  mmioClose(f, 0);
  EXPECT_FALSE(mmioOpen(dir.File("missing"), &info, MMIO_READ));
  EXPECT_EQ(info.wErrorRet, MMIOERR_FILENOTFOUND);
}

}  // namespace
}  // namespace voicetest
