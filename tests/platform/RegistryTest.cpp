// The file-backed registry: value round trips through the file, keys, type and size errors,
// root keys without a hive, names that look like paths, atomic replacement, corrupt hives and
// writers in two processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "vcl/Registry.h"
#include "vcl/StringList.h"

using namespace vcl;
namespace fs = std::filesystem;

namespace {

// Points the registry at a fresh folder for one test and puts the environment back after.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three are saved, because FolderFromTheEnvironment changes them as well.
    for (const char* name : {"QVTEL_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // Copies the text, since setenv may invalidate the pointer. An unset variable is kept apart
      // from an empty one.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    // The folder itself is not created, so the first write has to do that.
    folder = dir.path() / "config";
    setenv("QVTEL_CONFIG_DIR", folder.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  // A hive is one file, named after its root key.
  std::string Hive(const char* name = "HKEY_CURRENT_USER") const { return (folder / (std::string(name) + ".reg")).string(); }
  // Reads raw bytes, so comparisons notice any change. A missing file gives an empty string.
  static std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  qvtest::TempDir dir;
  fs::path folder;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Registry, ValuesRoundTripThroughTheFile) {
  std::string phoneConfig(1025, '\0');
  // Multiplying by 7 steps through all 256 byte values before repeating, as 7 and 256 share no
  // factor. The 1025 bytes thus include NUL, line breaks and bytes above ASCII.
  for (size_t i = 0; i < phoneConfig.size(); ++i) phoneConfig[i] = static_cast<char>(i * 7);
  // Holds what a line-based file with separators and % escapes could trip over: tab, comma,
  // percent sign, backslash, line break and non-ASCII letters.
  const std::string oddText = "tab\there, 100% \\ back, line\nbreak, ümlaut";
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Qvtel\\Line 1", true));
    reg.WriteString("Name", oddText);
    // An empty name is valid and addresses the default value of the key.
    reg.WriteString("", "the default value");
    reg.WriteExpandString("Path", "%HOME%/x");
    reg.WriteInteger("Min", INT32_MIN);
    reg.WriteInteger("Count", 42);
    reg.WriteBool("On", true);
    reg.WriteBinaryData("Config", phoneConfig.data(), static_cast<int32_t>(phoneConfig.size()));
    // A null pointer is accepted together with size 0, and the value exists afterwards.
    reg.WriteBinaryData("Empty", nullptr, 0);
    reg.WriteInteger("Count", 43);  // overwritten in place
  }
  // A second object, so the results do not rest on state held by the writer, which is gone by now.
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\Qvtel\\Line 1", false));
  EXPECT_EQ(reg.ReadString("Name"), oddText);
  EXPECT_EQ(reg.ReadString(""), "the default value");
  EXPECT_EQ(reg.ReadString("Path"), "%HOME%/x");
  EXPECT_EQ(reg.GetDataType("Path"), TRegDataType::rdExpandString);
  EXPECT_EQ(reg.ReadInteger("Min"), INT32_MIN);
  EXPECT_EQ(reg.ReadInteger("Count"), 43);
  EXPECT_TRUE(reg.ReadBool("On"));
  std::string back(2000, 'x');
  EXPECT_EQ(reg.GetDataSize("Config"), 1025);
  // The buffer is larger than the value. The call returns the size of the data, and just that part
  // is compared.
  EXPECT_EQ(reg.ReadBinaryData("Config", back.data(), 2000), 1025);
  EXPECT_EQ(back.substr(0, 1025), phoneConfig);
  EXPECT_EQ(reg.ReadBinaryData("Empty", back.data(), 0), 0);
  EXPECT_TRUE(reg.ValueExists("Empty"));
  EXPECT_EQ(reg.GetDataSize("Name"), static_cast<int32_t>(oddText.size() + 1));  // with its NUL
  EXPECT_EQ(reg.GetDataSize("Count"), 4);
  // A missing value reports -1, which keeps it apart from an empty one of size 0.
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);
  // Names are case-insensitive.
  EXPECT_EQ(reg.ReadInteger("COUNT"), 43);
  TStringList names;
  reg.GetValueNames(names);
  // Name, the default value, Path, Min, Count, On, Config and Empty. Count was written twice and
  // appears once.
  EXPECT_EQ(names.Count(), 8);
  EXPECT_TRUE(reg.DeleteValue("name"));
  EXPECT_FALSE(reg.ValueExists("Name"));
  // The delete above matched the name in lower case, so nothing is left to remove.
  EXPECT_FALSE(reg.DeleteValue("Name"));
}

TEST_F(Registry, Keys) {
  TRegistry reg;
  // Without permission to create, a missing key is refused and not made.
  EXPECT_FALSE(reg.OpenKey("Software\\Qvtel", false));
  ASSERT_TRUE(reg.OpenKey("Software\\Qvtel", true));  // makes every level
  EXPECT_EQ(reg.CurrentPath(), "Software\\Qvtel");
  ASSERT_TRUE(reg.OpenKey("Lines\\1", true));  // relative to the open key
  EXPECT_EQ(reg.CurrentPath(), "Software\\Qvtel\\Lines\\1");
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\qvtel", false));  // absolute; found case-insensitively
  EXPECT_EQ(reg.CurrentPath(), "Software\\Qvtel");     // spelt as created
  EXPECT_TRUE(reg.HasSubKeys());
  TStringList keys;
  reg.GetKeyNames(keys);
  ASSERT_EQ(keys.Count(), 1);
  EXPECT_EQ(keys[0], "Lines");
  // With no key open, the relative paths below start at the root.
  reg.CloseKey();
  EXPECT_TRUE(reg.KeyExists("Software\\Qvtel\\Lines\\1"));  // empty keys persist
  EXPECT_TRUE(reg.KeyExists("\\software\\QVTEL\\lines"));
  EXPECT_TRUE(reg.DeleteKey("Software\\Qvtel\\Lines"));  // with everything below
  EXPECT_FALSE(reg.KeyExists("Software\\Qvtel\\Lines\\1"));
  EXPECT_TRUE(reg.KeyExists("Software\\Qvtel"));
  EXPECT_FALSE(reg.DeleteKey("Software\\Qvtel\\Lines"));
  EXPECT_FALSE(reg.DeleteKey("\\"));  // the root stays

  // An empty part in the middle, an embedded NUL (hence the explicit length 3), a part of 256
  // characters and a doubled leading separator. None may be created, even when creation is asked
  // for.
  for (const std::string& bad : {std::string("a\\\\b"), std::string("a\0b", 3), std::string(256, 'k'), std::string("\\\\a")}) {
    EXPECT_FALSE(reg.OpenKey(bad, true)) << bad;
    EXPECT_FALSE(reg.KeyExists(bad)) << bad;
  }
  // 255 characters is the longest part allowed, one less than the refused name above.
  EXPECT_TRUE(reg.OpenKey(std::string(255, 'k'), true));
  EXPECT_TRUE(reg.OpenKey("\\Trailing\\", true));
  // The separator at the end is dropped and does not count as an empty part.
  EXPECT_EQ(reg.CurrentPath(), "Trailing");
}

TEST_F(Registry, TypeAndSizeErrorsRaise) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("Text", "abc");
  reg.WriteInteger("Number", 5);
  reg.WriteBinaryData("Blob", "12345678", 8);
  // Eight letters fill the array with no terminating NUL, so any byte written by a failed read
  // shows up. Strings are built from it with an explicit length.
  char buf[8] = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'd'};
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* fragment;
  } cases[] = {
      {"integer read of a string", [&] { reg.ReadInteger("Text"); }, "Invalid data type for 'Text'"},
      {"string read of an integer", [&] { reg.ReadString("Number"); }, "Invalid data type for 'Number'"},
      {"binary read of a string", [&] { reg.ReadBinaryData("Text", buf, 8); }, "Invalid data type for 'Text'"},
      {"integer read of binary", [&] { reg.ReadInteger("Blob"); }, "Invalid data type for 'Blob'"},
      {"buffer too small", [&] { reg.ReadBinaryData("Blob", buf, 7); }, "Buffer too small for 'Blob'"},
      {"missing integer", [&] { reg.ReadInteger("Nothing"); }, "Failed to get data for 'Nothing'"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const ERegistryException& e) {
      // The message has to name the value, which tells the caller which entry is at fault.
      EXPECT_NE(e.Message().find(c.fragment), std::string::npos) << c.name << ": " << e.Message();
    }
  }
  // The 7-byte read of the 8-byte blob failed without copying the part that would have fitted.
  EXPECT_EQ(std::string(buf, 8), "untouchd");
  // Missing strings and binary data give an empty result, whereas a missing integer raises, as no
  // number could stand for absence.
  EXPECT_EQ(reg.ReadString("Nothing"), "");
  EXPECT_EQ(reg.ReadBinaryData("Nothing", buf, 8), 0);
}

TEST_F(Registry, WritesNeedAnOpenWritableKey) {
  TRegistry reg;
  EXPECT_THROW(reg.WriteString("x", "y"), ERegistryException);
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("x", "y");
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\K"));
  EXPECT_EQ(reg.ReadString("x"), "y");
  EXPECT_THROW(reg.WriteString("x", "z"), ERegistryException);
  // Deleting through a read-only key reports false, while writing through one raises.
  EXPECT_FALSE(reg.DeleteValue("x"));
  // A key deleted behind an open registry object takes no more values.
  ASSERT_TRUE(reg.OpenKey("\\K", false));
  TRegistry other;
  ASSERT_TRUE(other.DeleteKey("K"));
  // The write does not quietly bring the deleted key back.
  EXPECT_THROW(reg.WriteInteger("n", 1), ERegistryException);
  EXPECT_FALSE(reg.ValueExists("x"));
  // 1048577 bytes, one more than 1 MiB.
  std::string big((1u << 20) + 1, 'b');
  // Created again, so that the next failure is due to the size and not to the deleted key.
  ASSERT_TRUE(reg.OpenKey("\\K", true));
  EXPECT_THROW(reg.WriteBinaryData("big", big.data(), static_cast<int32_t>(big.size())), ERegistryException);
}

TEST_F(Registry, RootKeysAreSeparateHives) {
  // The first one keeps its default root, which is the current user's hive.
  TRegistry user, machine;
  machine.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(user.OpenKey("Same", true));
  ASSERT_TRUE(machine.OpenKey("Same", true));
  user.WriteInteger("v", 1);
  machine.WriteInteger("v", 2);
  EXPECT_EQ(user.ReadInteger("v"), 1);
  EXPECT_EQ(machine.ReadInteger("v"), 2);
  EXPECT_TRUE(fs::exists(Hive("HKEY_LOCAL_MACHINE")));

  // Handles with no hive behind them. Opening fails even with creation allowed, queries answer
  // false, and writes raise.
  for (HKEY none : {HKEY(0), HKEY(1), HKEY_PERFORMANCE_DATA, HKEY_DYN_DATA, HKEY(0x80000007)}) {
    TRegistry reg;
    reg.SetRootKey(none);
    EXPECT_FALSE(reg.OpenKey("Same", true)) << none;
    EXPECT_FALSE(reg.KeyExists("Same")) << none;
    EXPECT_FALSE(reg.ValueExists("v")) << none;
    EXPECT_THROW(reg.WriteInteger("v", 3), ERegistryException) << none;
  }
  // Changing the root closes the key.
  user.SetRootKey(HKEY_CURRENT_USER);
  // The value is still stored under Same, but with no key open it cannot be seen.
  EXPECT_FALSE(user.ValueExists("v"));
}

TEST_F(Registry, KeyAndValueNamesNeverBecomePaths) {
  // Made up front, so the folder itself is part of the listing taken before the writes.
  fs::create_directories(folder);
  std::set<std::string> outsideBefore;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) outsideBefore.insert(e.path().string());
  const std::string names[] = {"..\\..\\..\\etc", "../../escape", "/tmp/abs", "..", ".", "a/b\\..\\c", "HKEY_CURRENT_USER.reg"};
  TRegistry reg;
  for (const auto& name : names) {
    // The leading separator makes each path start at the root and not below the key opened before
    // it. Names such as .. are ordinary key names here.
    ASSERT_TRUE(reg.OpenKey("\\" + name, true)) << name;
    reg.WriteString("../value", name);
  }
  // Runs after all the writes, so two names that ended up at the same key would show as a wrong
  // value.
  for (const auto& name : names) {
    ASSERT_TRUE(reg.OpenKey("\\" + name, false)) << name;
    EXPECT_EQ(reg.ReadString("../value"), name);
  }
  // Only the hive and its lock file are new, and only inside the folder.
  std::set<std::string> added;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (!outsideBefore.count(e.path().string())) added.insert(e.path().string());
  EXPECT_EQ(added, (std::set<std::string>{Hive(), (folder / "HKEY_CURRENT_USER.lock").string()}));
  EXPECT_FALSE(fs::exists("/tmp/abs"));
}

TEST_F(Registry, ReplacesTheHiveAtomically) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("v", "old");
  // Stays open across the next write. It also keeps the old inode in use, so the number cannot be
  // given to the new file and the comparison below is reliable.
  std::ifstream before(Hive(), std::ios::binary);  // a reader that opened the old file
  struct stat st{};
  ASSERT_EQ(stat(Hive().c_str(), &st), 0);
  // Readable and writable by the owner and closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ino_t oldInode = st.st_ino;
  reg.WriteString("v", "new");
  ASSERT_EQ(stat(Hive().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, oldInode);  // a new file took the name
  std::string old(std::istreambuf_iterator<char>(before), {});
  // The open reader sees the old content in full, with no mix of both versions.
  EXPECT_NE(old.find("old"), std::string::npos);
  EXPECT_EQ(old.find("new"), std::string::npos);
  for (const auto& e : fs::directory_iterator(folder))  // no temporary file left behind
    EXPECT_TRUE(e.path().extension() == ".reg" || e.path().extension() == ".lock") << e.path();
}

TEST_F(Registry, CorruptHiveIsNeitherReadNorOverwritten) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("v", "x");
  std::string good = ReadAll(Hive());
  // Each entry damages a hive that was valid, most of them by one extra line, so a single bad line
  // must be enough to reject the whole file.
  const std::string damaged[] = {
      good.substr(0, good.size() - 3),                 // cut short
      "not a hive\n",                                  // wrong header
      good + "V S name%G0 x\n",                        // bad escape
      good + "V I n 99999999999\n",                    // integer out of range
      good + "V B n ABC\n",                            // odd hex
      good + "K a\\\\b\n",                             // empty key part
      good + "V S v again\n",                          // the same value twice
  };
  for (const auto& text : damaged) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the registry looks at it.
    std::ofstream(Hive(), std::ios::binary | std::ios::trunc) << text;
    TRegistry r;
    EXPECT_FALSE(r.OpenKey("K", false)) << text;
    EXPECT_FALSE(r.OpenKey("K", true)) << text;
    EXPECT_FALSE(r.KeyExists("K")) << text;
    // This object opened its key while the hive was good. It must notice the damage too and not
    // write its data over the file.
    EXPECT_THROW(reg.WriteString("v", "y"), ERegistryException) << text;
    // Refused calls leave the damaged bytes untouched, so the content can still be recovered by
    // hand.
    EXPECT_EQ(ReadAll(Hive()), text);
  }
  std::ofstream(Hive(), std::ios::binary | std::ios::trunc) << good;
  // The older object works again once the file is restored, so a failure is not remembered.
  EXPECT_EQ(reg.ReadString("v"), "x");
}

TEST_F(Registry, FolderFromTheEnvironment) {
  // An absent value means the variable is unset. The own folder is used as it is, XDG gets qvtel
  // added, and home gets .config/qvtel. A relative XDG path counts as not set, so the home folder
  // wins.
  struct Case {
    const char* name;
    std::optional<std::string> own, xdg, home;
    fs::path expected;
  } cases[] = {
      {"own folder first", (dir.path() / "own").string(), (dir.path() / "xdg").string(), dir.path().string(), dir.path() / "own"},
      {"XDG next", std::nullopt, (dir.path() / "xdg").string(), dir.path().string(), dir.path() / "xdg" / "qvtel"},
      {"relative XDG ignored", std::nullopt, "relative", (dir.path() / "home").string(), dir.path() / "home" / ".config" / "qvtel"},
      {"home last", std::nullopt, std::nullopt, (dir.path() / "home2").string(), dir.path() / "home2" / ".config" / "qvtel"},
  };
  for (const auto& c : cases) {
    auto set = [](const char* n, const std::optional<std::string>& v) { v ? setenv(n, v->c_str(), 1) : unsetenv(n); };
    set("QVTEL_CONFIG_DIR", c.own);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    // Made after the variables are in place, so each case finds its own folder.
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("K", true)) << c.name;
    EXPECT_TRUE(fs::exists(c.expected / "HKEY_CURRENT_USER.reg")) << c.name;
  }
}

TEST_F(Registry, WritersInTwoProcessesLoseNothing) {
  TRegistry reg;
  // Has to exist before the fork, because both writers open it without creating it.
  ASSERT_TRUE(reg.OpenKey("K", true));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // Runs in both processes with a registry object of its own. The prefix keeps the names apart,
  // and the return value becomes the child's exit code.
  auto writeSome = [](const char* prefix) {
    TRegistry r;
    if (!r.OpenKey("\\K", false)) return 1;
    for (int i = 0; i < 10; ++i) r.WriteInteger(prefix + std::to_string(i), i);
    return 0;
  };
  // Leaves without running destructors or the rest of the test. An ordinary return would let the
  // child remove the temporary folder while the parent still uses it.
  if (child == 0) _exit(writeSome("child"));
  EXPECT_EQ(writeSome("parent"), 0);
  int status = 0;
  // The child must be finished before the names are counted.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  TStringList names;
  reg.GetValueNames(names);
  // Ten names from each process. A write replaces the whole hive file, so one based on an outdated
  // copy would erase an entry of the other process and lower the count.
  EXPECT_EQ(names.Count(), 20);
}

}  // namespace
