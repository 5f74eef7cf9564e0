// The stream family: memory stream growth and copying, handle streams over good and failed
// handles, and the raising file stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestSupport.h"
#include "vcl/Streams.h"
#include "vcl/SysUtils.h"
#include "win/Errors.h"
#include "win/Files.h"

using namespace vcl;

namespace {

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Contents(TMemoryStream& m) { return std::string(m.Bytes().begin(), m.Bytes().end()); }

TEST(MemoryStream, SeekPastEndThenWriteZeroesTheGap) {
  TMemoryStream m;
  m.WriteBuffer("ab", 2);
  EXPECT_EQ(m.Seek(2, soFromCurrent), 4);
  EXPECT_EQ(m.Size(), 2);  // seeking alone does not grow
  m.WriteBuffer("c", 1);
  EXPECT_EQ(Contents(m), std::string("ab\0\0c", 5));
  EXPECT_EQ(m.Seek(-1, soFromBeginning), -1);
  EXPECT_EQ(m.Seek(-2, soFromEnd), 3);
}

TEST(MemoryStream, ReadsAreShortAtTheEndAndReadBufferRaises) {
  TMemoryStream m;
  m.WriteBuffer("xyz", 3);
  m.SetPosition(1);
  char buf[8] = {};
  EXPECT_EQ(m.Read(buf, 8), 2);
  EXPECT_EQ(m.Read(buf, 8), 0);
  m.SetPosition(2);
  EXPECT_THROW(m.ReadBuffer(buf, 2), EReadError);
}

TEST(MemoryStream, SetSizeClampsThePosition) {
  TMemoryStream m;
  m.WriteBuffer("0123456789", 10);
  EXPECT_TRUE(m.SetSize(4));
  EXPECT_EQ(m.Position(), 4);
  EXPECT_FALSE(m.SetSize(-1));
  EXPECT_TRUE(m.SetSize(6));
  EXPECT_EQ(Contents(m), std::string("0123\0\0", 6));
}

TEST(MemoryStream, CopyFromZeroCopiesAllFromTheStartOtherwiseFromThePosition) {
  TMemoryStream src;
  src.WriteBuffer("abcdef", 6);
  src.SetPosition(4);
  TMemoryStream all;
  EXPECT_EQ(all.CopyFrom(src, 0), 6);
  EXPECT_EQ(Contents(all), "abcdef");
  src.SetPosition(1);
  TMemoryStream part;
  EXPECT_EQ(part.CopyFrom(src, 3), 3);
  EXPECT_EQ(Contents(part), "bcd");
  EXPECT_THROW(part.CopyFrom(src, 10), EReadError);  // only 2 bytes left
}

TEST(MemoryStream, LoadAndSave) {
  TMemoryStream a, b;
  a.WriteBuffer("data", 4);
  b.LoadFromStream(a);
  EXPECT_EQ(Contents(b), "data");
  EXPECT_EQ(b.Position(), 0);
  TMemoryStream c;
  b.SaveToStream(c);
  EXPECT_EQ(Contents(c), "data");
}

class HandleStreams : public ::testing::Test {
 protected:
  qvtest::TempDir dir;
};

TEST_F(HandleStreams, FailedHandleGivesMinusOneEverywhere) {
  for (win::HANDLE h : {win::INVALID_HANDLE_VALUE, win::HANDLE{}}) {
    THandleStream s(h);
    char c = 0;
    win::SetLastError(0);
    EXPECT_EQ(s.Read(&c, 1), -1);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    EXPECT_EQ(s.Write(&c, 1), -1);
    EXPECT_EQ(s.Seek(0, soFromBeginning), -1);
    EXPECT_EQ(s.Size(), -1);
    EXPECT_FALSE(s.SetSize(0));
    EXPECT_THROW(s.ReadBuffer(&c, 1), EReadError);
    EXPECT_THROW(s.WriteBuffer(&c, 1), EWriteError);
  }
}

TEST_F(HandleStreams, ReadWriteSeekSizeOnAFile) {
  win::HANDLE h = win::FileCreate(dir.File("f"));
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  {
    THandleStream s(h);
    s.WriteBuffer("0123456789", 10);
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(s.Position(), 10);
    EXPECT_TRUE(s.SetSize(4));
    EXPECT_EQ(s.Size(), 4);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_TRUE(s.SetSize(6));  // extending fills with zeroes
    s.SetPosition(0);
    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, 8), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("0123\0\0", 6));
    TMemoryStream m;
    EXPECT_EQ(m.CopyFrom(s, 0), 6);
  }
  // The handle stream never closes its handle.
  EXPECT_EQ(win::FileSeek(h, 0, 2), 6);
  win::FileClose(h);
}

TEST_F(HandleStreams, FileStreamRaisesAndCloses) {
  EXPECT_THROW(TFileStream(dir.File("absent"), win::fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir.File("no/such/folder"), win::fmCreate), EFCreateError);
  try {
    TFileStream(dir.File("absent"), win::fmOpenRead);
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message().find("absent"), std::string::npos) << e.Message();
  }
  std::ofstream(dir.File("f")) << "previous";
  {
    TFileStream s(dir.File("f"), win::fmCreate);
    EXPECT_EQ(s.Size(), 0);
    s.WriteBuffer("new", 3);
    EXPECT_THROW(TFileStream(dir.File("f"), win::fmOpenRead | win::fmShareDenyNone), EFOpenError);
  }
  EXPECT_EQ(ReadAll(dir.File("f")), "new");
  TFileStream again(dir.File("f"), win::fmOpenRead | win::fmShareExclusive);  // the first one closed
  EXPECT_EQ(again.FileName(), dir.File("f"));
  EXPECT_EQ(again.Size(), 3);
}

}  // namespace
