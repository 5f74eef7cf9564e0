// The fax tests' fixture.
#include "FaxFixture.h"

#include <fstream>
#include <random>

namespace faxtest {

// The table is indexed by the enum's value, so its order must match TFaxState and a new state
// needs its name at the same position.
const char* StateName(TFaxState s) {
  static const char* names[] = {"fsInitializing",     "fsConnecting",      "fsNegotiating",   "fsRemoteFaxID",
                                "fsBPSRate",          "fsTraining",        "fsTrainingFailed", "fsReceivePageBegin",
                                "fsReceivePageDone",  "fsWritePageText",   "fsSendPageBegin", "fsSendPageDone",
                                "fsFaxDone",          "fsError"};
  return names[static_cast<int>(s)];
}

// The handlers keep a pointer to this recorder, so it must outlive their use by the fax. They
// replace handlers set earlier, and a test that later assigns its own OnPageProgress stops
// `progress` from filling.
void FaxRecorder::Attach(QvFax& fax) {
  fax.OnFaxState = [this](vcl::TObject*, TFaxState s, int32_t p1, const std::string& str) {
    events.push_back({s, p1, str, win::NowMs()});
    // The event is stored first, so a reaction that calls Count already sees the current event: a
    // count of 1 means this is the first.
    if (react) react(s, p1);
  };
  fax.OnPageProgress = [this](vcl::TObject*, TFaxOperation, uint32_t page, uint32_t bytes, uint32_t percent) {
    progress.push_back({page, bytes, percent});
  };
  fax.OnTrace = [this](const std::string& line) { trace.push_back(line); };
}

int FaxRecorder::Count(TFaxState s) const {
  int n = 0;
  for (const auto& e : events) n += e.state == s;
  return n;
}

std::vector<int32_t> FaxRecorder::Errors() const {
  std::vector<int32_t> codes;
  for (const auto& e : events)
    if (e.state == TFaxState::fsError) codes.push_back(e.p1);
  return codes;
}

int32_t FaxRecorder::DoneParam() const {
  for (const auto& e : events)
    if (e.state == TFaxState::fsFaxDone) return e.p1;
  return -1;
}

int64_t FaxRecorder::FirstMs(TFaxState s) const {
  for (const auto& e : events)
    if (e.state == s) return e.ms;
  return -1;
}

std::string FaxRecorder::Describe() const {
  std::string s;
  for (const auto& e : events) {
    s += StateName(e.state);
    // An event with p1 306 and no text prints as fsError(306), one with p1 0 and text as
    // fsBPSRate(0,"14400"), and one with neither as its bare name.
    if (e.p1 || !e.str.empty()) s += "(" + std::to_string(e.p1) + (e.str.empty() ? "" : ",\"" + e.str + "\"") + ")";
    s += " ";
  }
  return s;
}

std::string FaxRecorder::TraceTail(size_t n) const {
  std::string s;
  // The sizes are compared before subtracting because size_t would wrap: with n = 25, 30 lines
  // start at index 5 and 10 lines at 0.
  for (size_t i = trace.size() > n ? trace.size() - n : 0; i < trace.size(); ++i) s += "  " + trace[i] + "\n";
  return s;
}

// Counts one block per call. After Burst(3, 2, 2) the first block passes unchanged, the second and
// third are noisy, and the fourth switches the noise off. The noise is set as the countdown
// reaches zero, so a burst needs a delay of at least 1.
void NoisyLine::Hear(const int16_t* in, size_t count) {
  if (delay_ > 0 && --delay_ == 0) {
    noise_.Set(snrDb_, 7);
  } else if (delay_ == 0 && left_ > 0 && --left_ == 0) {
    noise_.Set(0, 7);
  }
  if (delay_ == 0 && left_ > 0 && snrDb_ <= 0) {
    // A drop-out: a V.21 frame survives any noise a line keeps it usable at, silence it does not.
    silence_.assign(count, 0);
    in = silence_.data();
  }
  end_.Hear(noise_.Apply(in, count), count);
}

// Wraps the OnTrace handler in place at the time of the call, so it belongs after Attach if the
// recorder is to keep its trace. `end` is held by reference and must outlive the handler.
void NoiseAfterTrace(QvFax& fax, NoisyLine& end, const std::string& text, double snrDb, int delay, int blocks) {
  auto traced = fax.OnTrace;
  // Shared because the lambda's own copies are const and std::function may copy the lambda; every
  // copy must see the same flag.
  auto done = std::make_shared<bool>(false);
  fax.OnTrace = [=, &end](const std::string& line) {
    if (traced) traced(line);
    if (!*done && line.find(text) != std::string::npos) {
      *done = true;
      end.Burst(snrDb, delay, blocks);
    }
  };
}

// --- Pages ------------------------------------------------------------------------------------

namespace {

// Black if the page's colour 0 is black, so bit value 0 in memory means black.
bool ZeroIsBlack(const UnitQvTiff::TFaxGraphic& g) {
  const auto& c = g.BitmapInfo.bmiColors[0];
  return c.rgbRed == 0 && c.rgbGreen == 0 && c.rgbBlue == 0;
}

void DrawPage(UnitQvTiff::TFaxGraphic& g, const TestPage& page) {
  const int rows = g.GetHeight();
  const bool zeroBlack = ZeroIsBlack(g);
  // The page is repeatable from its seed, since mt19937's sequence is fixed by the standard. Rows
  // draw from one generator, so an extra draw changes all the ink after it.
  std::mt19937 rng(static_cast<uint32_t>(page.seed));
  const int width = g.GetWidth();
  const int rowBytes = (width + 7) / 8;
  for (int r = 0; r < rows; ++r) {
    uint8_t* line = g.GetScanLine(r);
    std::vector<uint8_t> bits(rowBytes, 0);  // 1 = black
    // Lines of "text": bands of short black runs, blank between them.
    if (!page.blank && (r / 12) % 3 != 0 && r > 40 && r < rows - 40) {
      // Runs are 2 to 13 pixels long and start 20 to 59 apart, so at least 7 white pixels separate
      // them.
      for (int x = 40 + static_cast<int>(rng() % 30); x < width - 28; x += 20 + static_cast<int>(rng() % 40)) {
        int len = 2 + static_cast<int>(rng() % 12);
        // The leftmost pixel is the high bit: pixel 10 is mask 0x20 in byte 1.
        for (int k = x; k < x + len && k < width; ++k) bits[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
      }
    }
    for (int i = 0; i < rowBytes; ++i) line[i] = zeroBlack ? static_cast<uint8_t>(~bits[i]) : bits[i];
  }
}

}  // namespace

void MakeTiff(const std::string& path, const std::vector<TestPage>& pages) {
  vcl::TMemoryStream out;
  for (const auto& page : pages) {
    auto g = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
    const int rows = page.rows ? page.rows : (page.fine ? 1100 : 550);
    g->NewImage(page.width, rows, unitQvGraphic::ccBW, nullptr, 200, page.fine ? 200 : 100);
    // A fatal assertion returns from MakeTiff alone, before the file is written; the calling test
    // goes on.
    ASSERT_EQ(g->ErrorCode, 0);
    DrawPage(*g, page);
    out.SetPosition(0);
    ASSERT_EQ(g->AppendToStream(out), 0);
  }
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.Memory()), out.Size());
}

std::vector<PageBits> ReadTiff(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  vcl::TMemoryStream m;
  m.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto g = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
  uint32_t count = 0;
  m.SetPosition(0);
  std::vector<PageBits> pages;
  if (g->GetImageCount(m, count) != 0) return pages;
  for (uint32_t p = 1; p <= count; ++p) {
    m.SetPosition(0);
    // A page that fails to load ends the reading, so callers compare the number of pages returned
    // with the number they expect.
    if (g->LoadPageFromStream(m, static_cast<int32_t>(p)) != 0) break;
    PageBits page;
    page.width = g->GetWidth();
    page.height = g->GetHeight();
    page.yDpi = g->GetYDotsPerInch();
    const bool zeroBlack = ZeroIsBlack(*g);
    for (int r = 0; r < page.height; ++r) {
      const uint8_t* line = g->GetScanLine(r);
      std::vector<uint8_t> row(line, line + (page.width + 7) / 8);
      if (zeroBlack)
        for (auto& b : row) b = static_cast<uint8_t>(~b);
      // Clears the padding after any inversion, so unused bits cannot make rows differ. A width of
      // 10 keeps the top two bits of the last byte (0xC0); 1728 has no padding.
      if (page.width % 8) row.back() &= static_cast<uint8_t>(0xFF << (8 - page.width % 8));
      page.rows.push_back(std::move(row));
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

int DifferingRows(const PageBits& a, const PageBits& b) {
  if (a.width != b.width) return -1;
  int differ = 0;
  // Extra rows of the taller page are not counted, so a caller that cares about height checks it
  // separately.
  const int rows = std::min(a.height, b.height);
  for (int r = 0; r < rows; ++r) differ += a.rows[r] != b.rows[r];
  return differ;
}

// --- Fixture ----------------------------------------------------------------------------------

FaxTest::FaxTest() {
  sim::SimLineConfig a;
  a.name = "Line A";
  a.number = "100";
  sim::SimLineConfig b;
  b.name = "Line B";
  b.number = "200";
  lineA = ex.AddLine(a);
  lineB = ex.AddLine(b);
}

FaxTest::~FaxTest() {
  // Members are destroyed after this body, so without the clear the phones would outlive the TAPI
  // reset.
  phones.clear();
  win::TapiResetForTests();
}

UnitQvPhone::QvPhone& FaxTest::OpenPhone(win::DWORD line) {
  phones.push_back(vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr));
  auto& p = *phones.back();
  EXPECT_EQ(p.LineActive(line, true), 0);
  Pump();
  return p;
}

void FaxTest::CallOut(UnitQvPhone::QvPhone& p) {
  p.cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
  ASSERT_EQ(p.DialNumber("5551234"), 0);
  Pump();
  ASSERT_TRUE(p.IsConnected());
}

void FaxTest::CallBetween(UnitQvPhone::QvPhone& from, UnitQvPhone::QvPhone& to) {
  from.cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
  to.cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
  ASSERT_EQ(from.DialNumber("200"), 0);
  // Lets the call reach the other phone before it answers.
  Pump();
  ASSERT_EQ(to.Answer(), 0);
  Pump();
  ASSERT_TRUE(from.IsConnected());
  ASSERT_TRUE(to.IsConnected());
}

vcl::Owned<QvFax> FaxTest::NewFax(UnitQvPhone::QvPhone& phone, FaxRecorder& rec) {
  auto fax = vcl::MakeOwned<QvFax>(nullptr);
  fax->SetLinkedTo(&phone);
  rec.Attach(*fax);
  return fax;
}

void FaxTest::Pump() {
  // The cap keeps messages that post further messages from looping forever.
  for (int i = 0; i < 50 && win::DispatchPending() > 0; ++i) {
  }
}

// `done` is tested before the limit, so success at the deadline still counts. A `done` that stays
// false simply runs the loop for `maxMs`.
bool FaxTest::RunUntil(const std::function<bool()>& done, int64_t maxMs) {
  const int64_t end = clock.NowMs() + maxMs;
  while (!done()) {
    if (clock.NowMs() >= end) return false;
    win::DispatchPending();
    // Tested again so that no wait follows once the messages have met the condition.
    if (done()) break;
    win::WaitForWork(50);
  }
  return true;
}

}  // namespace faxtest
