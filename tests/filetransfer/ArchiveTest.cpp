// Archive files of QvFile: naming, round trips with and without a password, the obfuscation
// itself, header reads, refused names, damaged archives, busy/stop, progress, and what is left on
// disk after a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "LhaContainer.h"
#include "LzhInputs.h"
#include "filetransfer/UnitQvFile.h"
#include "support/TestSupport.h"
#include "vcl/Dialogs.h"
#include "vcl/FormFile.h"

namespace {

namespace fs = std::filesystem;
using lhatest::Bytes;
using UnitQvFile::QvFile;
using UnitQvFile::TFileCompOperation;

// Every test gets a temporary folder of its own, so a listing of it shows exactly what an
// operation created, replaced or left behind.
class Archive : public ::testing::Test {
 protected:
  vcl::Owned<QvFile> file = vcl::MakeOwned<QvFile>(nullptr);
  qvtest::TempDir dir;

  std::string Put(const std::string& name, const Bytes& data) {
    std::string path = dir.File(name);
    lhatest::WriteFile(path, data);
    return path;
  }
  Bytes Get(const std::string& name) { return lhatest::ReadFile(dir.File(name)); }
  std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    // Directory order is unspecified; collecting the names in a set makes listings comparable.
    // Subfolders appear by name only and are not entered.
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  std::set<std::string> Listing() { return Listing(dir.path()); }
  // An archive built by hand: kind byte, check value taken from a real archive, value, name.
  static Bytes Handmade(const Bytes& real, const std::string& name, const Bytes& rest) {
    // The fixed head is 9 bytes: 1 kind byte, 4 check bytes and 4 value bytes. The name follows
    // without a length, so rest has to begin with the marks that end it.
    Bytes a(real.begin(), real.begin() + 9);
    a.insert(a.end(), name.begin(), name.end());
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  // Makes a plain archive of a two-byte file in the subfolder seeds and deletes the source, so
  // that only "seeds" is left in the top folder. Tests that list that folder count on this.
  Bytes RealArchive() {
    std::string src = Put("seed.txt", {'h', 'i'});
    fs::create_directory(dir.path() / "seeds");
    // A failure is recorded without ending the test, since the fatal macros cannot be used in a
    // function that returns a value.
    EXPECT_EQ(file->FileCompCompress(src, 7, dir.File("seeds")), 0);
    fs::remove(src);
    return lhatest::ReadFile(dir.File("seeds/seed.BKP"));
  }
};

// ---------------------------------------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  Bytes data;
  std::string password;
  // A number the caller stores in the header and must get back unchanged. The cases cover 0, a
  // negative number and numbers whose high byte is 0x10. That byte lies directly before the name
  // and equals the second mark after it, so a reader searching for the marks too early would trip
  // over it.
  int32_t value;
};

class ArchiveRoundTrip : public Archive, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(ArchiveRoundTrip, ExpandsToTheSameBytesAndReadsItsHeader) {
  const auto& c = GetParam();
  file->Compress()->SetPassword(c.password);
  std::string src = Put("Report.txt", c.data);
  // An empty target folder means the folder of the source.
  ASSERT_EQ(file->FileCompCompress(src, c.value, ""), 0);
  ASSERT_TRUE(fs::exists(dir.File("Report.BKP")));

  std::string stored;
  // size starts at -1 so that the empty cases prove the call really wrote 0.
  int32_t value = 0, size = -1;
  ASSERT_EQ(file->FileCompGetInfo(dir.File("Report.BKP"), stored, value, size), 0);
  EXPECT_EQ(stored, "Report.txt");
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(size, static_cast<int32_t>(c.data.size()));

  fs::create_directory(dir.path() / "out");
  // An empty name argument selects the name stored in the archive. The second expansion passes a
  // name of its own, and its folder ends in a slash, which must make no difference.
  ASSERT_EQ(file->FileCompExpand(dir.File("Report.BKP"), dir.File("out"), ""), 0);
  EXPECT_TRUE(lhatest::ReadFile(dir.File("out/Report.txt")) == c.data);
  ASSERT_EQ(file->FileCompExpand(dir.File("Report.BKP"), dir.File("out") + "/", "Renamed.dat"), 0);
  EXPECT_TRUE(lhatest::ReadFile(dir.File("out/Renamed.dat")) == c.data);
  EXPECT_EQ(Listing(dir.path() / "out"), (std::set<std::string>{"Report.txt", "Renamed.dat"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveRoundTrip,
    ::testing::Values(RoundTripCase{"empty_plain", {}, "", 0}, RoundTripCase{"empty_password", {}, "pw", 0},
                      RoundTripCase{"text_plain", lhatest::Text(50000, 1), "", 42},
                      RoundTripCase{"binary_password", lhatest::Binary(120000, 2), "Geheim!", -5},
                      RoundTripCase{"value_msb_0x10_plain", lhatest::Text(3000, 3), "", 0x10ABCDEF},
                      RoundTripCase{"value_msb_0x10_password", lhatest::Text(3000, 3), "x", 0x10101010}),
    [](const auto& info) { return std::string(info.param.name); });

// Archives already on disk are read by these bytes: a round trip alone would not notice a field
// moved or written in the other byte order on both sides.
TEST_F(Archive, PlainArchiveIsKindCheckValueNameMarksThenTheCodedStream) {
  Bytes data = lhatest::Text(3000, 17);
  std::string src = Put("Memo.txt", data);
  ASSERT_EQ(file->FileCompCompress(src, 0x01020304, ""), 0);
  // The kind byte and the four check bytes are followed by the value with its lowest byte first:
  // 0x01020304 is stored as 04 03 02 01.
  Bytes expected = {0x0E, 0x48, 0x51, 0x56, 0x4B, 0x04, 0x03, 0x02, 0x01};
  for (char c : std::string("Memo.txt")) expected.push_back(static_cast<uint8_t>(c));
  // The name has neither a length nor a terminating zero: 0x0E ends it and 0x10 announces the
  // data. A name containing 0x0E would therefore be cut short on reading.
  expected.insert(expected.end(), {0x0E, 0x10});
  Bytes stream = lhatest::QvCompress(data);  // the 4-byte length, then the blocks
  expected.insert(expected.end(), stream.begin(), stream.end());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes.
  EXPECT_TRUE(Get("Memo.BKP") == expected);
}

TEST_F(Archive, OutputNameTakesTheArchiveExtension) {
  Put("Report.txt", {'1'});
  Put("README", {'2'});
  // The archive extension replaces an existing one, so Report.txt gives Report.BKP; README has
  // none, and there it is appended.
  ASSERT_EQ(file->FileCompCompress(dir.File("Report.txt"), 0, ""), 0);
  ASSERT_EQ(file->FileCompCompress(dir.File("README"), 0, dir.path().string()), 0);
  // The dot may be left out. Changing the extension affects later archives only, so Report.BKP
  // stays beside the new Report.bak.
  file->Compress()->cfSetExtension("bak");
  ASSERT_EQ(file->FileCompCompress(dir.File("Report.txt"), 0, ""), 0);
  EXPECT_EQ(Listing(), (std::set<std::string>{"Report.txt", "README", "Report.BKP", "README.BKP", "Report.bak"}));
}

struct ExtCase {
  const char* value;
  const char* stored;  // nullptr: refused
};

TEST(ArchiveExtension, AcceptsOneToThreeAllowedCharactersAfterTheDot) {
  // ".abcd" fails by length, "." and "" because nothing follows the dot, and the others by their
  // characters. In UTF-8 the é takes two bytes, which is within the limit of three, so its refusal
  // rests on the character set alone.
  const ExtCase cases[] = {{"bak", ".bak"}, {".z", ".z"}, {".A_1", ".A_1"}, {"~$!", ".~$!"}, {".abcd", nullptr},
                           {".", nullptr},  {"", nullptr},   {".a b", nullptr}, {".a/b", nullptr}, {".é", nullptr}};
  for (const auto& c : cases) {
    // Each case starts with a fresh object, so a refused value must leave the default ".BKP" and
    // cannot be hidden by the extension of an earlier case.
    UnitQvFile::TFileComp comp;
    vcl::ScopedMessageCapture shown;
    comp.cfSetExtension(c.value);
    if (c.stored) {
      EXPECT_EQ(comp.FileExt(), c.stored) << c.value;
      EXPECT_TRUE(shown.Messages().empty()) << c.value;
    } else {
      EXPECT_EQ(comp.FileExt(), ".BKP") << c.value;
      EXPECT_EQ(shown.Messages(), std::vector<std::string>{"Invalid file extension name."}) << c.value;
    }
  }
  UnitQvFile::TFileComp comp;
  vcl::ScopedMessageCapture shown;
  comp.cfSetExtension(".BKP");
  EXPECT_TRUE(shown.Messages().empty());
}

TEST(ArchiveSettings, PasswordIsReadButNeverWrittenToAFormFile) {
  auto file = vcl::MakeOwned<QvFile>(nullptr);
  file->SetName("File1");
  file->Compress()->cfSetExtension(".arc");
  file->Compress()->SetPassword("hunter2");
  std::string form = vcl::WriteComponentToText(*file);
  EXPECT_NE(form.find("Compress.FileExt = '.arc'"), std::string::npos) << form;
  // Neither the value nor the property name may appear, so a form file does not even show that a
  // password was set.
  EXPECT_EQ(form.find("hunter2"), std::string::npos) << form;
  EXPECT_EQ(form.find("Password"), std::string::npos) << form;

  auto loaded = vcl::MakeOwned<QvFile>(nullptr);
  // Reading is more generous than writing: a password present in the form text is taken over,
  // although the component would not write it out itself.
  vcl::ReadComponentFromText("object File1: QvFile\n  Compress.FileExt = '.zzz'\n  Compress.Password = 'from a form'\nend\n",
                             *loaded);
  EXPECT_EQ(loaded->Compress()->FileExt(), ".zzz");
  EXPECT_EQ(loaded->Compress()->Password(), "from a form");
  // Assigning settings copies them into the owned object.
  file->SetCompress(loaded->Compress());
  EXPECT_EQ(file->Compress()->Password(), "from a form");
  // Different addresses show that only the settings were copied. Each component keeps its own
  // settings object, so destroying one cannot leave the other with a dangling pointer.
  EXPECT_NE(file->Compress(), loaded->Compress());
}

// The obfuscation by hand for password "ab": key A = 0x5A ^ 'a' ^ 1 ^ 'b' ^ 2 = 0x5A (even
// offsets), key B = 'b'^2 * ('a'^2 * (0xC3 + 0x2D) + 0x2D) mod 256 = 0xF4 (odd offsets); each
// byte from offset 1 on is also XORed with its offset's low byte.
TEST_F(Archive, PasswordXorsEveryByteButTheFirstByKeyAndOffset) {
  std::string src = Put("n.txt", lhatest::Text(70000, 9));
  // Both archives are called n.BKP, so they need separate folders to be compared byte by byte.
  fs::create_directory(dir.path() / "plain");
  fs::create_directory(dir.path() / "pw");
  ASSERT_EQ(file->FileCompCompress(src, 3, dir.File("plain")), 0);
  file->Compress()->SetPassword("ab");
  ASSERT_EQ(file->FileCompCompress(src, 3, dir.File("pw")), 0);
  Bytes plain = Get("plain/n.BKP"), pw = Get("pw/n.BKP");
  ASSERT_EQ(plain.size(), pw.size());
  // The kind byte stays readable, so a file can be recognised as an archive without the password.
  ASSERT_EQ(pw[0], 0x0E);
  for (size_t k = 1; k < plain.size(); k++) {
    // In the formula for key B above, ^2 means squared, while in key A the ^ is XOR. Thus 'a'
    // squared is 9409, and 9409 * 0xF0 + 0x2D = 2258205 has the low byte 0x1D; times 'b' squared,
    // 9604, the low byte is 0xF4.
    uint8_t key = (k & 1) ? 0xF4 : 0x5A;
    // At offset 1 the plain byte 0x48 becomes 0x48 ^ 0xF4 ^ 0x01 = 0xBD, and at offset 2 the byte
    // 0x51 becomes 0x51 ^ 0x5A ^ 0x02 = 0x09. The cast keeps only the low byte of the offset, so
    // at 256 the offset adds nothing.
    ASSERT_EQ(pw[k], plain[k] ^ key ^ static_cast<uint8_t>(k)) << "offset " << k;
  }
}

struct PasswordCase {
  const char* name;
  const char* compressWith;
  const char* expandWith;
};

class WrongPassword : public Archive, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(WrongPassword, Is652ForExpandAndHeaderRead) {
  std::string src = Put("a.txt", lhatest::Text(2000, 4));
  file->Compress()->SetPassword(GetParam().compressWith);
  ASSERT_EQ(file->FileCompCompress(src, 0, ""), 0);
  file->Compress()->SetPassword(GetParam().expandWith);
  // With the source gone, the final listing also proves that the refused expansion did not create
  // a.txt.
  fs::remove(src);
  EXPECT_EQ(file->FileCompExpand(dir.File("a.BKP"), "", ""), 652);
  std::string name;
  int32_t value = 0, size = 0;
  EXPECT_EQ(file->FileCompGetInfo(dir.File("a.BKP"), name, value, size), 652);
  EXPECT_EQ(Listing(), std::set<std::string>{"a.BKP"});
}

// A password given for a plain archive is refused just like a missing one, because the check bytes
// come out wrong either way. The last case differs only in the case of its first letter.
INSTANTIATE_TEST_SUITE_P(Cases, WrongPassword,
                         ::testing::Values(PasswordCase{"none_for_obfuscated", "secret", ""},
                                           PasswordCase{"one_for_plain", "", "secret"},
                                           PasswordCase{"other_key_bytes", "secret", "Secret"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Names from archives and callers

TEST_F(Archive, StoredOrGivenNameThatIsNotOnePlainFileNameIs650) {
  Bytes real = RealArchive();
  // The rest of a real archive after its name "seed.txt" (0x0E 0x10 and the stream).
  Bytes rest(real.begin() + 9 + 8, real.end());
  fs::create_directory(dir.path() / "in");
  fs::create_directory(dir.path() / "out");
  // The list covers ways out of the target folder, names that mean a folder, a control character,
  // the empty name and a backslash. The literal "a\x01" "b" is split because b is a hex digit and
  // would otherwise become part of the escape.
  for (const std::string& bad : std::vector<std::string>{"../escaped", "sub/x", "/tmp/abs", ".", "..", "a\x01" "b",
                                                         "", "back\\slash"}) {
    lhatest::WriteFile(dir.File("in/evil.BKP"), Handmade(real, bad, rest));
    EXPECT_EQ(file->FileCompExpand(dir.File("in/evil.BKP"), dir.File("out"), ""), 650) << bad;
    // The same names are then given by the caller for a good archive. Only the empty one succeeds,
    // since it means "use the stored name", and it is what creates seed.txt in out.
    EXPECT_EQ(file->FileCompExpand(dir.File("seeds/seed.BKP"), dir.File("out"), bad), bad.empty() ? 0 : 650) << bad;
  }
  EXPECT_EQ(Listing(dir.path() / "out"), std::set<std::string>{"seed.txt"});
  // "../escaped" seen from out would land in this folder, so the listing shows that nothing got
  // out.
  EXPECT_EQ(Listing(), (std::set<std::string>{"in", "out", "seeds"}));
}

TEST_F(Archive, NameOf255BytesIsReadAndOneOf256Is650) {
  Bytes real = RealArchive();
  Bytes rest(real.begin() + 9 + 8, real.end());
  // 255 bytes is the longest name that is accepted. It is also the usual limit of Linux file
  // systems, so the expansion below can really create the file.
  std::string name255(255, 'n');
  lhatest::WriteFile(dir.File("long.BKP"), Handmade(real, name255, rest));
  std::string stored;
  int32_t value = 0, size = 0;
  EXPECT_EQ(file->FileCompGetInfo(dir.File("long.BKP"), stored, value, size), 0);
  EXPECT_EQ(stored, name255);
  EXPECT_EQ(file->FileCompExpand(dir.File("long.BKP"), "", ""), 0);
  EXPECT_TRUE(Get(name255) == (Bytes{'h', 'i'}));
  lhatest::WriteFile(dir.File("longer.BKP"), Handmade(real, name255 + "n", rest));
  // One byte more is refused by the header read as well, so a caller never receives a name that
  // could not be expanded.
  EXPECT_EQ(file->FileCompGetInfo(dir.File("longer.BKP"), stored, value, size), 650);
  EXPECT_EQ(file->FileCompExpand(dir.File("longer.BKP"), "", ""), 650);
}

TEST_F(Archive, SourceNameThatCannotComeBackIsRefusedBeforeAnythingIsCreated) {
  fs::create_directory(dir.path() / "d");
  // The byte 0x0E is the mark that ends a stored name, so this file would come back under the name
  // "a".
  Put("a\x0e" "b.txt", {'x'});
  EXPECT_EQ(file->FileCompCompress("", 0, ""), -10);
  // After the trailing slash no file name is left, which counts as an empty name and not as a
  // folder given as source.
  EXPECT_EQ(file->FileCompCompress(dir.File("d") + "/", 0, ""), -10);
  EXPECT_EQ(file->FileCompCompress(dir.File("a\x0e" "b.txt"), 0, ""), -10);
  EXPECT_EQ(file->FileCompCompress(dir.File("d"), 0, ""), -100);  // a folder is no source
  EXPECT_EQ(Listing(), (std::set<std::string>{"d", "a\x0e" "b.txt"}));
  EXPECT_TRUE(Listing(dir.path() / "d").empty());
}

TEST_F(Archive, OutputThatIsItsOwnInputIsRefused) {
  Bytes original = lhatest::Text(5000, 6);
  Put("self.BKP", original);
  // Replacing the extension of self.BKP gives self.BKP again, so creating the output would destroy
  // the source while it is being read.
  EXPECT_EQ(file->FileCompCompress(dir.File("self.BKP"), 0, ""), -10);
  EXPECT_TRUE(Get("self.BKP") == original);
  // An archive whose stored name is its own file name.
  Put("x.txt", original);
  ASSERT_EQ(file->FileCompCompress(dir.File("x.txt"), 0, ""), 0);
  Bytes archive = Get("x.BKP");
  // The stored name is x.txt, but the name given here turns the target into the archive itself, so
  // the call has to refuse before it opens the output.
  EXPECT_EQ(file->FileCompExpand(dir.File("x.BKP"), "", "x.BKP"), -10);
  EXPECT_TRUE(Get("x.BKP") == archive);
  EXPECT_EQ(Listing(), (std::set<std::string>{"self.BKP", "x.txt", "x.BKP"}));
}

TEST_F(Archive, OutputReplacesALinkAtItsNameInsteadOfWritingThroughIt) {
  Put("victim", {'v'});
  Put("r.txt", lhatest::Text(1000, 16));
  ASSERT_EQ(file->FileCompCompress(dir.File("r.txt"), 0, ""), 0);
  fs::create_directory(dir.path() / "out");
  // Opening the existing name for writing would follow this link and overwrite victim, a file
  // outside the target folder. The link itself has to be replaced by a regular file.
  fs::create_symlink(dir.path() / "victim", dir.path() / "out" / "r.txt");
  ASSERT_EQ(file->FileCompExpand(dir.File("r.BKP"), dir.File("out"), ""), 0);
  EXPECT_TRUE(Get("victim") == (Bytes{'v'}));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "out" / "r.txt"));
  EXPECT_TRUE(Get("out/r.txt") == lhatest::Text(1000, 16));
}

// ---------------------------------------------------------------------------------------------
// Damaged archives

struct DamagedArchiveCase {
  const char* name;
  std::function<Bytes(const Bytes& plain)> make;  // from a plain archive of "t.txt" (40000 bytes)
  // The two calls may end differently: expanding needs the entire archive, while the header read
  // stops after the length. An archive with a cut stream therefore fails to expand and still
  // yields its header.
  int32_t expand;
  int32_t info;
};

class DamagedArchive : public Archive, public ::testing::WithParamInterface<DamagedArchiveCase> {};

TEST_P(DamagedArchive, EndsWithItsCodesAndLeavesTheOldFileAlone) {
  Bytes in = lhatest::Text(40000, 12);
  Put("t.txt", in);
  ASSERT_EQ(file->FileCompCompress(dir.File("t.txt"), 0, ""), 0);
  Bytes plain = Get("t.BKP");
  // An older file now occupies the target name. It must survive the failed expansion, so the
  // output may take over the name only after all data has been decoded.
  Put("t.txt", {'o', 'l', 'd'});
  Put("t.BKP", GetParam().make(plain));
  EXPECT_EQ(file->FileCompExpand(dir.File("t.BKP"), "", "t.txt"), GetParam().expand);
  EXPECT_TRUE(Get("t.txt") == (Bytes{'o', 'l', 'd'}));
  std::string name;
  int32_t value = 0, size = 0;
  EXPECT_EQ(file->FileCompGetInfo(dir.File("t.BKP"), name, value, size), GetParam().info);
  EXPECT_EQ(Listing(), (std::set<std::string>{"t.txt", "t.BKP"})) << "no temporary file may stay";
}

// n is limited to the size of b, so a cut beyond the end returns the entire input instead of
// reading past it.
Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

// Offsets in the plain archive of t.txt: kind at 0, check bytes at 1 to 4, value at 5 to 8, name
// at 9 to 13, marks at 14 and 15, length at 16 to 19. Cutting to 3, 7 or 12 bytes therefore ends
// inside the check bytes, the value or the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedArchive,
    ::testing::Values(
        DamagedArchiveCase{"empty_file", [](const Bytes&) { return Bytes{}; }, 650, 650},
        DamagedArchiveCase{"other_kind_byte", [](Bytes b) { b[0] = 0x1F; return b; }, 650, 650},
        DamagedArchiveCase{"check_value_cut", [](const Bytes& b) { return Cut(b, 3); }, 650, 650},
        DamagedArchiveCase{"check_value_wrong", [](Bytes b) { b[2] ^= 0x40; return b; }, 652, 652},
        DamagedArchiveCase{"value_cut", [](const Bytes& b) { return Cut(b, 7); }, 651, 650},
        DamagedArchiveCase{"name_unended", [](const Bytes& b) { return Cut(b, 12); }, 651, 650},
        DamagedArchiveCase{"no_data_start_within_300",
                           [](const Bytes& b) {
                             // The head stays valid and a one-letter name is ended properly, but
                             // the 400 filler bytes contain no 0x10, so the search for the start
                             // of the data has to give up at its limit.
                             Bytes a = Cut(b, 9);
                             a.push_back('t');
                             a.push_back(0x0E);
                             a.insert(a.end(), 400, 'q');
                             return a;
                           },
                           651, 650},
        DamagedArchiveCase{"stream_cut", [](const Bytes& b) { return Cut(b, b.size() / 2); }, 651, 0},
        DamagedArchiveCase{"negative_length",
                           [](Bytes b) {
                             // Index 19 holds the top byte, as the length is stored lowest byte
                             // first. 40000 is 40 9C 00 00; with 0x80 on top it reads as
                             // 0x80009C40, which is negative as a signed 32-bit number.
                             b[9 + 5 + 2 + 3] = 0x80;  // high byte of the length after "t.txt" 0x0E 0x10
                             return b;
                           },
                           650, 652}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Busy, stop, progress

TEST_F(Archive, BusyFlagIsClearedOnEveryExitAndRefusesNestedOperations) {
  // Each of these calls fails early. If one of them left the busy flag set, the next would return
  // 653 instead of -97.
  EXPECT_EQ(file->FileCompCompress(dir.File("missing.txt"), 0, ""), -97);
  EXPECT_EQ(file->FileCompExpand(dir.File("missing.BKP"), "", ""), -97);
  std::string name;
  int32_t value = 0, size = 0;
  EXPECT_EQ(file->FileCompGetInfo(dir.File("missing.BKP"), name, value, size), -97);
  std::string src = Put("big.txt", lhatest::Text(100000, 13));
  std::vector<int32_t> nested;
  file->OnFileCompProgress = [&](vcl::TObject*, TFileCompOperation, uint32_t percent) {
    if (percent == 0 || percent == 100) return;
    std::string n;
    int32_t v, s;
    // The handler runs inside the outer operation, so each nested call meets the busy flag. All
    // three must get 653, which also means that a refused call may not clear a flag belonging to
    // the outer one.
    nested.push_back(file->FileCompCompress(src, 0, ""));
    nested.push_back(file->FileCompExpand(dir.File("big.BKP"), "", ""));
    nested.push_back(file->FileCompGetInfo(dir.File("big.BKP"), n, v, s));
  };
  EXPECT_EQ(file->FileCompCompress(src, 0, ""), 0);
  // Without a report between 0 and 100 the loop below would check nothing and still pass.
  ASSERT_FALSE(nested.empty());
  for (int32_t r : nested) EXPECT_EQ(r, 653);
}

TEST_F(Archive, StopEndsWith654AndLeavesNoOutput) {
  std::string src = Put("big.txt", lhatest::Text(200000, 14));
  // A complete archive is made first, so that the stopped run has something to lose.
  ASSERT_EQ(file->FileCompCompress(src, 0, ""), 0);
  Bytes archive = Get("big.BKP");
  // A neighbour with a similar name: clearing up after the stop may remove only what the operation
  // itself created.
  Put("big.txt.keep", {});
  file->OnFileCompProgress = [&](vcl::TObject*, TFileCompOperation, uint32_t percent) {
    // Stopping only after 10 percent makes sure that output is already under way, so there is
    // something to clear up. The handler stays set and stops the expansion below too.
    if (percent > 10 && percent < 100) file->FileCompStop();
  };
  EXPECT_EQ(file->FileCompCompress(src, 0, ""), 654);
  EXPECT_TRUE(Get("big.BKP") == archive) << "the old archive stays as it was";
  EXPECT_EQ(Listing(), (std::set<std::string>{"big.txt", "big.BKP", "big.txt.keep"}));
  fs::create_directory(dir.path() / "out");
  EXPECT_EQ(file->FileCompExpand(dir.File("big.BKP"), dir.File("out"), ""), 654);
  EXPECT_TRUE(Listing(dir.path() / "out").empty());
  // A stop asked for while idle is cleared by the next operation.
  file->OnFileCompProgress = nullptr;
  file->FileCompStop();
  EXPECT_EQ(file->FileCompExpand(dir.File("big.BKP"), dir.File("out"), ""), 0);
}

TEST_F(Archive, ProgressRisesFrom0To100AndReportsEachPercentOnce) {
  std::string src = Put("p.txt", lhatest::Text(300000, 15));
  for (const char* password : {"", "pw"}) {
    file->Compress()->SetPassword(password);
    for (auto op : {TFileCompOperation::coCompressing, TFileCompOperation::coExpanding}) {
      std::vector<uint32_t> seen;
      // The handler refers to op and seen of this round, so every round has to install a new one
      // before starting its operation.
      file->OnFileCompProgress = [&](vcl::TObject* sender, TFileCompOperation o, uint32_t percent) {
        EXPECT_EQ(sender, file.get());
        EXPECT_EQ(o, op);
        seen.push_back(percent);
      };
      if (op == TFileCompOperation::coCompressing) {
        ASSERT_EQ(file->FileCompCompress(src, 0, ""), 0);
      } else {
        // The result goes to p2.txt so that p.txt stays in place as the source for the round with
        // the next password.
        ASSERT_EQ(file->FileCompExpand(dir.File("p.BKP"), "", "p2.txt"), 0);
      }
      // At least five reports are required because a bare 0 and 100 would also pass the checks
      // that follow.
      ASSERT_GE(seen.size(), 5u) << password;
      EXPECT_EQ(seen.front(), 0u);
      EXPECT_EQ(seen.back(), 100u);
      // Strictly greater rules out repeated percentages as well as falling ones.
      for (size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]) << password << " at " << i;
    }
  }
}

TEST_F(Archive, SourceOf2GiBIsRefusedBeforeAnythingIsWritten) {
  std::string src = dir.File("huge.bin");
  lhatest::WriteFile(src, {});
  // 1 << 31 is 2147483648, one more than the largest int32_t, the type in which the header read
  // returns the size. The file is only extended and not filled, so it takes hardly any disk space.
  fs::resize_file(src, 1ull << 31);  // sparse
  EXPECT_EQ(file->FileCompCompress(src, 0, ""), -10);
  // Neither an archive nor a temporary file may appear, so the size has to be checked before the
  // output is created.
  EXPECT_EQ(Listing(), std::set<std::string>{"huge.bin"});
}

TEST(QvFileComponent, RegistersOnThePalettePageAndFindsItsRow) {
  UnitQvFile::Register();
  const auto& entries = vcl::RegisteredComponents();
  // Other components may be registered in the same process, so the entry is searched for instead
  // of being expected at a fixed place. The class is compared by the address of its class object.
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const vcl::TPaletteEntry& e) {
    return e.Page == "Vaskon" && e.Class == &QvFile::StaticClass();
  }));
  // The capture has to exist before the component, or a message shown during construction would be
  // missed.
  vcl::ScopedMessageCapture shown;
  auto f = vcl::MakeOwned<QvFile>(nullptr);
  EXPECT_TRUE(shown.Messages().empty());
  EXPECT_EQ(f->Version(), "2.1 (Build 41)");
  EXPECT_EQ(f->Compress()->FileExt(), ".BKP");
}

}  // namespace
