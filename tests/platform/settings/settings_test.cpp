/*
 * Tests the process-wide settings store from the outside. Each case writes YAML into a temporary
 * directory, loads it through LoadFile or Reload, and reads values back through GetString, GetInt,
 * GetBool, Lookup and FindChild, with environment variables and Set layered on top. The fixture
 * resets the store before and after every case, so cases share nothing even though the store
 * outlives them. Watch cases poll with WaitFor because reloads arrive on their own schedule. The
 * last case calls FindFile without the fixture.
 */
#include "platform/settings/settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/servers.h"

namespace plomb::settings {
namespace {

namespace fs = std::filesystem;

// Truncating matters because cases rewrite the same file with shorter bodies, and bytes left from
// a longer earlier body would change what the parser reads; binary mode keeps the text byte for
// byte.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  // The watch is stopped before the reset, so it can no longer reload the file into a store that
  // is being cleared.
  void TearDown() override {
    StopWatch();
    ResetForTest();
  }
  // Each case gets its own directory, so the names LoadFile searches see only what that case
  // wrote.
  testing::TempDir dir_;
};

// Mixed-case keys written in the file are read back with any case, and a dotted key walks into
// nested maps: "rtmp.port" reaches Port under RTMP.
TEST_F(SettingsTest, KeysMatchWithoutRegardToCaseAndDotsWalkNestedMaps) {
  WriteFile(fs::path(dir_.path()) / "config.yaml",
            "Record_Path: /data/records\nRTMP:\n  Port: 1935\nsave_tmp: TRUE\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  EXPECT_EQ(GetString("record_path"), "/data/records");
  EXPECT_EQ(GetString("RECORD_PATH"), "/data/records");
  EXPECT_EQ(GetInt("rtmp.port"), 1935);
  EXPECT_EQ(GetInt("Rtmp.PORT"), 1935);
  EXPECT_TRUE(GetBool("save_tmp"));
  // A key that is not there reads as the empty value of its type: "", 0 or false.
  EXPECT_EQ(GetString("absent"), "");
  EXPECT_EQ(GetInt("absent"), 0);
  EXPECT_FALSE(GetBool("absent"));
  // A section is no text.
  EXPECT_EQ(GetString("rtmp"), "");
}

// The table fixes the one conversion rule. The listed spellings of true and t, and 1, are truth,
// while yes and on are not. A number must be a whole integer that fits in int64: "12.0" reads as
// 12, but "12.5", "19x" and the twenty-digit value all read as 0.
TEST_F(SettingsTest, TruthValuesAndNumbersFollowOneRule) {
  struct Case {
    std::string text;
    bool truth;
    int64_t number;
  } cases[] = {
      {"true", true, 0},  {"TRUE", true, 0},  {"True", true, 0},  {"t", true, 0},
      {"T", true, 0},     {"1", true, 1},     {"false", false, 0}, {"0", false, 0},
      {"f", false, 0},    {"yes", false, 0},  {"on", false, 0},   {"", false, 0},
      {"1935", false, 1935}, {"-7", false, -7}, {"12.0", false, 12}, {"12.5", false, 0},
      {"19x", false, 0},  {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // The same rule holds for the file and for the environment.
    WriteFile(fs::path(dir_.path()) / "config.yaml", "v: \"" + c.text + "\"\n");
    ASSERT_TRUE(LoadFile(dir_.path()));
    EXPECT_EQ(GetBool("v"), c.truth) << "file " << c.text;
    EXPECT_EQ(GetInt("v"), c.number) << "file " << c.text;
    // The empty case skips the environment run because an empty variable does not override (see
    // the next case).
    if (!c.text.empty()) {
      // The file gets an unrelated key, so the value can only come from the variable. Its name is
      // the key in capitals with the dot kept, and it is still found through the lower-case key.
      WriteFile(fs::path(dir_.path()) / "config.yaml", "other: 1\n");
      ASSERT_TRUE(LoadFile(dir_.path()));
      setenv("PLOMB_SETTINGS_TEST.V", c.text.c_str(), 1);
      EXPECT_EQ(GetBool("plomb_settings_test.v"), c.truth) << "env " << c.text;
      EXPECT_EQ(GetInt("plomb_settings_test.v"), c.number) << "env " << c.text;
      unsetenv("PLOMB_SETTINGS_TEST.V");
    }
  }
}

// A set variable beats the file value. Once it is emptied, the file's 1935 shows through again.
TEST_F(SettingsTest, EnvironmentWinsOverTheFileUnlessEmpty) {
  WriteFile(fs::path(dir_.path()) / "config.yaml", "plomb_env_case:\n  port: 1935\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  setenv("PLOMB_ENV_CASE.PORT", "1936", 1);
  EXPECT_EQ(GetInt("plomb_env_case.port"), 1936);
  EXPECT_EQ(GetString("plomb_env_case.Port"), "1936");
  setenv("PLOMB_ENV_CASE.PORT", "", 1);
  EXPECT_EQ(GetInt("plomb_env_case.port"), 1935);
  unsetenv("PLOMB_ENV_CASE.PORT");
  // A section is looked up as one key: the override replaces it by a text.
  setenv("PLOMB_ENV_CASE", "not a section", 1);
  // Lookup of the section name returns the variable's scalar, not the map from the file.
  auto node = Lookup("plomb_env_case");
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(node->IsScalar());
  EXPECT_EQ(node->Scalar(), "not a section");
  unsetenv("PLOMB_ENV_CASE");
}

TEST_F(SettingsTest, SetWinsOverEnvironmentAndFile) {
  WriteFile(fs::path(dir_.path()) / "config.yaml", "plomb_set_case: file\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  setenv("PLOMB_SET_CASE", "env", 1);
  EXPECT_EQ(GetString("plomb_set_case"), "env");
  // The key is given in mixed case and still replaces the lower-case key that the file and the
  // environment supply.
  Set("Plomb_Set_Case", "memory");
  EXPECT_EQ(GetString("plomb_set_case"), "memory");
  unsetenv("PLOMB_SET_CASE");
}

// Lookup hands back a node that keeps the file's own spellings, such as maxOpenConn, while
// FindChild matches child keys without regard to case.
TEST_F(SettingsTest, SectionsReadWithOriginalKeysAndCaseFreeChildren) {
  WriteFile(fs::path(dir_.path()) / "config.yaml",
            "mysql:\n  type: mysql\n  maxOpenConn: 20\n  autoMigrate: true\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  auto section = Lookup("MySQL");
  ASSERT_TRUE(section.has_value());
  ASSERT_TRUE(section->IsMap());
  auto max = FindChild(*section, "maxopenconn");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->as<int>(), 20);
  EXPECT_FALSE(FindChild(*section, "nothing").has_value());
  // The copy is the caller's own.
  (*section)["type"] = "kingbase";
  EXPECT_EQ(GetString("mysql.type"), "mysql");
  EXPECT_FALSE(Lookup("absent").has_value());
}

// Every LoadFile searches the name list from the top, so a file under an earlier name takes over.
// config.yaml beats the bare config, config.json beats config.yaml, and whatever the extension,
// the content is parsed as YAML.
TEST_F(SettingsTest, FileNamesAreSearchedInOrderAndAlwaysReadAsYaml) {
  fs::path d(dir_.path());
  WriteFile(d / "config", "which: bare\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  EXPECT_EQ(GetString("which"), "bare");
  WriteFile(d / "config.yaml", "which: yaml\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  EXPECT_EQ(GetString("which"), "yaml");
  EXPECT_EQ(FilePath(), (d / "config.yaml").string());
  WriteFile(d / "config.json", "which: yaml-in-json\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  EXPECT_EQ(GetString("which"), "yaml-in-json");
  // A directory under a searched name is passed over.
  fs::create_directory(d / "config.toml");
  // With a directory named config.toml in place, the chosen file stays config.json.
  ASSERT_TRUE(LoadFile(dir_.path()));
  EXPECT_EQ(FilePath(), (d / "config.json").string());
  // The search list holds 13 names and ends with the bare "config".
  EXPECT_EQ(FileNames().size(), 13u);
  EXPECT_EQ(FileNames().back(), "config");
}

// A missing directory fails with a text naming "Not Found". An unclosed flow list, a bare text and
// a top-level list each fail, and ok keeps its earlier value of 1.
TEST_F(SettingsTest, LoadFailuresNameTheirCauseAndKeepValues) {
  fs::path d(dir_.path());
  auto missing = LoadFile((d / "nothing-here").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().What().find("Not Found"), std::string::npos);
  WriteFile(d / "config.yaml", "ok: 1\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  for (const char* bad : {"a: [1, 2\n", "just a text\n", "- a\n- b\n"}) {
    WriteFile(d / "config.yaml", bad);
    auto st = LoadFile(dir_.path());
    EXPECT_FALSE(st) << bad;
    EXPECT_EQ(GetInt("ok"), 1) << bad;
  }
}

// A self-referring anchor and the doubling chain both fail as parse errors, and the store keeps ok
// at 1 rather than the 2 that either file sets.
TEST_F(SettingsTest, AliasesThatLoopOrMultiplyAreRefused) {
  fs::path d(dir_.path());
  WriteFile(d / "config.yaml", "ok: 1\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  // Each level of the second file doubles the keys below it: 2^40 in all.
  std::string laughs = "l0: &l0 {a: 1, b: 2}\n";
  // The doubled braces yield literal ones; for i = 1 the line is "l1: &l1 {x: *l0, y: *l0}".
  for (int i = 1; i <= 40; ++i) laughs += fmt::format("l{}: &l{} {{x: *l{}, y: *l{}}}\n", i, i, i - 1, i - 1);
  for (const std::string& bad : {std::string("ok: 2\na: &x\n  b: *x\n"), "ok: 2\n" + laughs}) {
    WriteFile(d / "config.yaml", bad);
    auto st = LoadFile(dir_.path());
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().What().find("parse settings file"), std::string::npos) << st.error().What();
    EXPECT_EQ(GetInt("ok"), 1);
  }
}

// Pin holds the listed keys at their loaded values across Reload: record_path stays /a though the
// file now says /b. The callback receives only pinned keys whose file value changed, so tmp_path
// (still /t) is not reported. Unpinned keys take the new file's values, and keys the new file
// lacks, such as mysql, vanish.
TEST_F(SettingsTest, ReloadReplacesFileValuesButKeepsPinnedKeys) {
  fs::path d(dir_.path());
  WriteFile(d / "config.yaml", "record_path: /a\ntmp_path: /t\ndebug: false\nmysql:\n  type: mysql\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  std::vector<std::string> changed;
  Pin({"record_path", "tmp_path"}, [&](const std::string& k) { changed.push_back(k); });
  WriteFile(d / "config.yaml", "record_path: /b\ntmp_path: /t\ndebug: true\n");
  ASSERT_TRUE(Reload());
  EXPECT_TRUE(GetBool("debug"));
  EXPECT_EQ(GetString("record_path"), "/a");
  EXPECT_EQ(GetString("tmp_path"), "/t");
  EXPECT_FALSE(Lookup("mysql").has_value());
  EXPECT_EQ(changed, std::vector<std::string>{"record_path"});
  WriteFile(d / "config.yaml", "debug: [unclosed\n");
  // A reload that fails to parse leaves debug as the last good load set it.
  EXPECT_FALSE(Reload());
  EXPECT_TRUE(GetBool("debug"));
}

// An empty or comment-only file is reported as "is empty", and a bare text or a list as "not a
// map". On Reload the earlier values stay. After ResetForTest, LoadFile fails the same way, and
// its text also holds the file's path.
TEST_F(SettingsTest, AnEmptyOrNonMapFileIsAFailedParseThatKeepsEveryValue) {
  fs::path d(dir_.path());
  const std::string good = "rtmp:\n  port: 1935\nsave_tmp: true\n";
  struct Case { const char* name; const char* text; const char* says; } cases[] = {
      {"empty", "", "is empty"},
      {"blank lines and a comment", "\n  \n# cut short\n", "is empty"},
      {"a bare text", "truncated\n", "not a map"},
      {"a list", "- rtmp\n- 1935\n", "not a map"},
  };
  for (const auto& c : cases) {
    WriteFile(d / "config.yaml", good);
    ASSERT_TRUE(LoadFile(dir_.path())) << c.name;
    WriteFile(d / "config.yaml", c.text);
    auto st = Reload();
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().What().find(c.says), std::string::npos) << c.name << ": " << st.error().What();
    EXPECT_EQ(GetInt("rtmp.port"), 1935) << c.name;
    EXPECT_TRUE(GetBool("save_tmp")) << c.name;
    // At start-up the same file is an error that names it.
    ResetForTest();
    auto start = LoadFile(dir_.path());
    ASSERT_FALSE(start) << c.name;
    EXPECT_NE(start.error().What().find((d / "config.yaml").string()), std::string::npos) << start.error().What();
    EXPECT_NE(start.error().What().find(c.says), std::string::npos) << c.name << ": " << start.error().What();
  }
}

// Waits until pred holds or the window closes.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds window = std::chrono::seconds(5)) {
  // Polls every 5 ms. The final check after the window counts a condition that came true during
  // the last sleep.
  auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST_F(SettingsTest, WatchReadsTheFileAgainAsYamlAndKeepsValuesOnBadYaml) {
  fs::path d(dir_.path());
  WriteFile(d / "config.yaml", "tmp_path: /t\nmysql:\n  type: mysql\n");
  ASSERT_TRUE(LoadFile(dir_.path()));
  // The watch lives until TearDown, past this body's locals: the callback
  // shares ownership of its counters.
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  // The callback counts good and failed reloads separately by testing the Status it gets.
  ASSERT_TRUE(Watch([ok, failed](const Status& st) { (st ? *ok : *failed)++; }));
  WriteFile(d / "config.yaml", "tmp_path: /u\nmysql:\n  type: kingbase\n");
  ASSERT_TRUE(WaitFor([] { return GetString("tmp_path") == "/u"; }));
  EXPECT_EQ(GetString("mysql.type"), "kingbase");
  WriteFile(d / "config.yaml", "tmp_path: [broken\n");
  // The wait is on the failure count, since a bad file must leave tmp_path unchanged and there is
  // no new value to wait for.
  ASSERT_TRUE(WaitFor([&] { return failed->load() >= 1; }));
  EXPECT_EQ(GetString("tmp_path"), "/u");
  // A file renamed into place counts as a new version.
  WriteFile(d / "next.yaml", "tmp_path: /v\n");
  fs::rename(d / "next.yaml", d / "config.yaml");
  ASSERT_TRUE(WaitFor([] { return GetString("tmp_path") == "/v"; }));
}

// config.yaml is a link through the data directory link. Renaming a new link over data switches
// the target to v2 without touching config.yaml, and the watch must still notice and reload.
TEST_F(SettingsTest, WatchFollowsALinkThatPointsElsewhere) {
  fs::path d(dir_.path());
  fs::create_directory(d / "v1");
  fs::create_directory(d / "v2");
  WriteFile(d / "v1" / "config.yaml", "which: one\n");
  WriteFile(d / "v2" / "config.yaml", "which: two\n");
  fs::create_directory_symlink("v1", d / "data");
  fs::create_symlink("data/config.yaml", d / "config.yaml");
  ASSERT_TRUE(LoadFile(dir_.path()));
  EXPECT_EQ(GetString("which"), "one");
  ASSERT_TRUE(Watch());
  fs::create_directory_symlink("v2", d / "data.new");
  // The rename replaces the data link in one step, so no moment exists where config.yaml resolves
  // to nothing.
  fs::rename(d / "data.new", d / "data");
  ASSERT_TRUE(WaitFor([] { return GetString("which") == "two"; }));
}

TEST_F(SettingsTest, ReadersNeverSeeAHalfReplacedStore) {
  fs::path d(dir_.path());
  auto body = [](int v) {
    std::string s;
    for (int i = 0; i < 20; ++i) {
      s.append("k").append(std::to_string(i)).append(": ").append(std::to_string(v)).append("\n");
    }
    return s;
  };
  WriteFile(d / "config.yaml", body(0));
  ASSERT_TRUE(LoadFile(dir_.path()));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // Values written together are replaced together; a torn read would see
      // k0 older than k19 (the reader reads in that order and values grow).
      int64_t first = GetInt("k0");
      int64_t last = GetInt("k19");
      if (last < first) torn++;
      (void)Lookup("k5");
    }
  });
  // Each of the 200 reloads sets all 20 keys to v while the reader keeps reading.
  for (int v = 1; v <= 200; ++v) {
    WriteFile(d / "config.yaml", body(v));
    ASSERT_TRUE(Reload());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // After the loop, the store holds the last body, 200.
  EXPECT_EQ(GetInt("k7"), 200);
}

}  // namespace
}  // namespace plomb::settings

namespace plomb::settings {
namespace {

// FindFile with an empty directory must behave exactly like the default directory: the same path
// when a file is found, else an error naming the file "config" and the directory searched.
TEST(SettingsSearchTest, AnEmptyDirectorySearchesTheDefaultOne) {
  auto found = FindFile("");
  auto same = FindFile("/etc/vantrel/plomb");
  ASSERT_EQ(found.has_value(), same.has_value());
  if (found) {
    EXPECT_EQ(*found, *same);
  } else {
    EXPECT_EQ(found.error().What(), "Config File \"config\" Not Found in \"[/etc/vantrel/plomb]\"");
  }
}

}  // namespace
}  // namespace plomb::settings
