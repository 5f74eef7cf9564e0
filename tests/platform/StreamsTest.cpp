// The stream family: memory stream growth and copying, handle streams over good and failed
// handles, and the raising file stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "vcl/StringList.h"
#include "vcl/Streams.h"
#include "vcl/SysUtils.h"
#include "win/Errors.h"
#include "win/Files.h"

using namespace vcl;

namespace {

// Each test drives the streams or the string list through public calls and compares the outcome
// with literal bytes, counts and exception types. Two styles of failure appear side by side: Read,
// Write, Seek and SetSize answer with -1, a short count or false, while ReadBuffer, WriteBuffer
// and CopyFrom raise. Many checks depend on the position left by the call before, so the order
// inside a test matters. ReadAll fetches a saved file without the stream classes, so their own
// reading cannot mask a wrong write.
std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Built from an iterator range, so NUL bytes inside the stream are kept and take part in
// comparisons.
std::string Contents(TMemoryStream& m) { return std::string(m.Bytes().begin(), m.Bytes().end()); }

TEST(MemoryStream, SeekPastEndThenWriteZeroesTheGap) {
  TMemoryStream m;
  m.WriteBuffer("ab", 2);
  EXPECT_EQ(m.Seek(2, soFromCurrent), 4);
  EXPECT_EQ(m.Size(), 2);  // seeking alone does not grow
  m.WriteBuffer("c", 1);
  // The gap covers offsets 2 and 3, giving five bytes. The explicit length is needed because a
  // plain literal would end at its first NUL.
  EXPECT_EQ(Contents(m), std::string("ab\0\0c", 5));
  EXPECT_EQ(m.Seek(-1, soFromBeginning), -1);
  EXPECT_EQ(m.Seek(-2, soFromEnd), 3);
}

TEST(MemoryStream, FarSeeksAndHugeSizesFailCleanly) {
  TMemoryStream m;
  m.WriteBuffer("ab", 2);
  // A position may lie far beyond the data; it is the write there that fails, because its end
  // would pass INT64_MAX.
  EXPECT_EQ(m.Seek(INT64_MAX, soFromBeginning), INT64_MAX);
  EXPECT_EQ(m.Seek(1, soFromCurrent), -1);  // would overflow
  EXPECT_EQ(m.Write("c", 1), -1);
  EXPECT_THROW(m.WriteBuffer("c", 1), EWriteError);
  EXPECT_FALSE(m.SetSize(INT64_MAX));
  EXPECT_EQ(Contents(m), "ab");
}

TEST(MemoryStream, ReadsAreShortAtTheEndAndReadBufferRaises) {
  TMemoryStream m;
  m.WriteBuffer("xyz", 3);
  m.SetPosition(1);
  char buf[8] = {};
  // From position 1 two bytes are left, so 2 of the 8 arrive. A further read at the end gives 0,
  // not an error.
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
  // The refused -1 left the size at 4. Growing to 6 must zero the new bytes, or the old "45" from
  // before the cut would reappear.
  EXPECT_TRUE(m.SetSize(6));
  EXPECT_EQ(Contents(m), std::string("0123\0\0", 6));
}

TEST(MemoryStream, CopyFromZeroCopiesAllFromTheStartOtherwiseFromThePosition) {
  TMemoryStream src;
  src.WriteBuffer("abcdef", 6);
  src.SetPosition(4);
  TMemoryStream all;
  // A count of 0 rewinds the source first; from its position 4 only "ef" would have been copied.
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
  // Writing left the source at its end, so loading has to take it from the start to get anything.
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
    // Cleared first, so the code checked below can only come from the failed Read.
    win::SetLastError(0);
    EXPECT_EQ(s.Read(&c, 1), -1);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
    EXPECT_EQ(s.Write(&c, 1), -1);
    EXPECT_EQ(s.Seek(0, soFromBeginning), -1);
    EXPECT_EQ(s.Size(), -1);
    EXPECT_FALSE(s.SetSize(0));
    EXPECT_THROW(s.ReadBuffer(&c, 1), EReadError);
    EXPECT_THROW(s.WriteBuffer(&c, 1), EWriteError);
    TMemoryStream m;
    EXPECT_THROW(m.CopyFrom(s, 0), EReadError);  // its size is unknown, not huge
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
    // The position was 10, past the new end, and is pulled back to 4.
    EXPECT_TRUE(s.SetSize(4));
    EXPECT_EQ(s.Size(), 4);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_TRUE(s.SetSize(6));  // extending fills with zeroes
    s.SetPosition(0);
    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, 8), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("0123\0\0", 6));
    TMemoryStream m;
    // The source stands at its end after the read, so all 6 bytes arrive only because a count of 0
    // starts over.
    EXPECT_EQ(m.CopyFrom(s, 0), 6);
  }
  // The handle stream never closes its handle.
  EXPECT_EQ(win::FileSeek(h, 0, 2), 6);
  // Closing stays the test's job, since the stream above only borrowed the handle.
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
  // Old content makes it visible that fmCreate empties an existing file.
  std::ofstream(dir.File("f")) << "previous";
  {
    TFileStream s(dir.File("f"), win::fmCreate);
    EXPECT_EQ(s.Size(), 0);
    s.WriteBuffer("new", 3);
    // The creating stream holds the file exclusively, so a second open fails even though it offers
    // to share.
    EXPECT_THROW(TFileStream(dir.File("f"), win::fmOpenRead | win::fmShareDenyNone), EFOpenError);
  }
  EXPECT_EQ(ReadAll(dir.File("f")), "new");
  TFileStream again(dir.File("f"), win::fmOpenRead | win::fmShareExclusive);  // the first one closed
  EXPECT_EQ(again.FileName(), dir.File("f"));
  EXPECT_EQ(again.Size(), 3);
}

TEST(StringList, AddFindSortAndBounds) {
  TStringList l;
  EXPECT_EQ(l.Add("pear"), 0);
  l.Add("Apple");
  l.Add("fig");
  EXPECT_EQ(l.IndexOf("APPLE"), 1);  // case-insensitive by default
  EXPECT_EQ(l.IndexOf("plum"), -1);
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOf("APPLE"), -1);
  l.SetCaseSensitive(false);
  l.Sort();
  EXPECT_EQ(l.CommaText(), "Apple,fig,pear");
  EXPECT_THROW(l.Strings(3), EListError);
  EXPECT_THROW(l.Strings(-1), EListError);
  l.Delete(0);
  EXPECT_EQ(l.Count(), 2);

  TStringList sorted;
  sorted.SetSorted(true);
  // "C" equals the stored "c" and is dropped, leaving three of the four strings.
  for (const char* s : {"m", "c", "x", "C"}) sorted.Add(s);
  EXPECT_EQ(sorted.CommaText(), "c,m,x");  // duplicates ignored, compared without case
  int32_t at = -1;
  // A failed Find still reports where the string belongs: "d" goes between "c" at 0 and "m" at 1,
  // hence 1.
  EXPECT_FALSE(sorted.Find("d", at));
  EXPECT_EQ(at, 1);
  sorted.Duplicates = TDuplicates::dupError;
  EXPECT_THROW(sorted.Add("M"), EListError);
  // "a" is no duplicate and 0 is its proper place; it is refused because a sorted list takes no
  // explicit index.
  EXPECT_THROW(sorted.Insert(0, "a"), EListError);
}

TEST(StringList, TextSplitsEveryLineBreak) {
  TStringList l;
  // CR LF counts as one break, a lone CR or LF as one each, so the double LF yields the empty
  // fourth line.
  l.SetText("one\r\ntwo\rthree\n\nfive");
  ASSERT_EQ(l.Count(), 5);
  EXPECT_EQ(l[1], "two");
  EXPECT_EQ(l[3], "");
  EXPECT_EQ(l.Text(), "one\ntwo\nthree\n\nfive\n");
  l.SetText("last\n");
  EXPECT_EQ(l.Count(), 1);
}

TEST(StringList, DelimitedText) {
  // The texts with a NUL carry their length, or the part after it would never reach the parser.
  struct Case {
    const char* name;
    std::string text;
    bool strict;
    std::vector<std::string> items;
  } cases[] = {
      {"plain", "a,b,c", false, {"a", "b", "c"}},
      {"blanks separate", "a b,c", false, {"a", "b", "c"}},
      {"blanks kept when strict", "a b,c", true, {"a b", "c"}},
      {"quoted with delimiter", "\"x,y\",z", false, {"x,y", "z"}},
      {"doubled quote", "\"say \"\"hi\"\"\"", false, {"say \"hi\""}},
      {"empty in the middle", "a,,b", false, {"a", "", "b"}},
      {"trailing delimiter", "a,", false, {"a", ""}},
      {"leading blanks", "   a", false, {"a"}},
      {"ends at a NUL", std::string("a,b\0c,d", 7), false, {"a", "b"}},
      {"ends at a NUL, strict", std::string("a \0 b", 5), true, {"a "}},
  };
  for (const auto& c : cases) {
    TStringList l;
    l.StrictDelimiter = c.strict;
    l.SetDelimitedText(c.text);
    // Asserted before the loop, because the indexes below rely on the count.
    ASSERT_EQ(l.Count(), static_cast<int32_t>(c.items.size())) << c.name;
    for (size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(l[static_cast<int32_t>(i)], c.items[i]) << c.name;
    // Writing and reading again gives the same items.
    TStringList again;
    again.StrictDelimiter = c.strict;
    again.SetDelimitedText(l.DelimitedText());
    EXPECT_EQ(again.DelimitedText(), l.DelimitedText()) << c.name;
    EXPECT_EQ(again.Count(), l.Count()) << c.name << ": " << l.DelimitedText();
  }
  TStringList semi;
  semi.Delimiter = ';';
  semi.Add("a b");
  semi.Add("c;d");
  semi.Add("e");
  // Quotes appear only where an item holds a blank or the delimiter, so "e" stays bare.
  EXPECT_EQ(semi.DelimitedText(), "\"a b\";\"c;d\";e");
  TStringList single;
  single.Add("");
  // Quoting a lone empty item tells it apart from a list with no items.
  EXPECT_EQ(single.DelimitedText(), "\"\"");
}

TEST(StringList, NamesAndValues) {
  TStringList l;
  l.Add("Speed=115200");
  l.Add("plain");
  l.Add("Port=COM1");
  EXPECT_EQ(l.Values("port"), "COM1");
  EXPECT_EQ(l.Names(0), "Speed");
  EXPECT_EQ(l.Names(1), "");
  EXPECT_EQ(l.ValueFromIndex(0), "115200");
  EXPECT_EQ(l.Values("none"), "");
  // An existing name is changed in place and keeps index 2; an unknown one is appended, here at 3.
  l.SetValues("Port", "COM2");
  EXPECT_EQ(l[2], "Port=COM2");
  l.SetValues("New", "1");
  EXPECT_EQ(l.IndexOfName("new"), 3);
  l.SetValues("Speed", "");  // an empty value removes the entry
  EXPECT_EQ(l.IndexOfName("Speed"), -1);
  EXPECT_EQ(l.Count(), 3);
}

TEST(StringList, FilesAndStreams) {
  qvtest::TempDir dir;
  TStringList l;
  l.Add("first");
  l.Add("second line");
  l.SaveToFile(dir.File("list.txt"));
  EXPECT_EQ(ReadAll(dir.File("list.txt")), "first\nsecond line\n");
  TStringList back;
  back.LoadFromFile(dir.File("list.txt"));
  EXPECT_EQ(back.Text(), l.Text());
  EXPECT_THROW(back.LoadFromFile(dir.File("absent")), EFOpenError);
  TMemoryStream m;
  l.SaveToStream(m);
  // Saving left the position behind the text, so the stream is rewound before it is read back.
  m.SetPosition(0);
  TStringList fromStream;
  fromStream.LoadFromStream(m);
  EXPECT_EQ(fromStream.Count(), 2);
  TStringList copy;
  copy.Assign(&l);
  EXPECT_EQ(copy.CommaText(), l.CommaText());
}

}  // namespace
