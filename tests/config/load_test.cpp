// Loading: the twins of a path, the choice of the newer twin, the document repairs, clamps,
// migrations and their log lines, and the first-run default file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "config/config_cipher.hpp"
#include "config/config_load.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// A failed parse is recorded with EXPECT, since ASSERT needs a function returning void, and the
// caller then gets a null Json, so later comparisons fail instead of dereferencing an empty
// result.
Json parse(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// Sets access and modification time to the same instant with nanosecond precision, which the twin
// comparison needs. The ASSERT leaves only this helper, so a calling test goes on after a failure
// here.
void set_mtime(const std::string& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ConfigTwins, PathRules) {
  struct Case {
    std::string path, encrypted, plain;
  };
  // The encrypted twin is ".config" in the same folder, whatever the file is called. The plain
  // twin keeps a name that already ends in .json in any letter case; otherwise only the last
  // extension is replaced, so "x.tar.gz" gives "x.tar.json". ".hidden" counts as a name without an
  // extension and gains one, while ".config" itself maps back to "config.json". Blank paths have
  // no twins.
  const std::vector<Case> cases = {
      {"d/config.json", "d/.config", "d/config.json"},
      {"d/.config", "d/.config", "d/config.json"},
      {"d/my.JSON", "d/.config", "d/my.JSON"},
      {"d/settings.yaml", "d/.config", "d/settings.json"},
      {"d/foo.", "d/.config", "d/foo.json"},
      {"d/.hidden", "d/.config", "d/.hidden.json"},
      {"settings", ".config", "settings.json"},
      {"/abs/x.tar.gz", "/abs/.config", "/abs/x.tar.json"},
      {"  ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encrypted_config_path(c.path), c.encrypted) << c.path;
    EXPECT_EQ(plain_config_path(c.path), c.plain) << c.path;
  }
}

TEST(ConfigTwins, CanonicalPathFollowsLinksAndNormalisesMissingFiles) {
  TempFolder dir;
  // The temporary folder may itself be reached through a link, so expectations are built on its
  // resolved form and not on the path as handed out.
  const std::string real = canonical_path(dir.path().string());
  write_file(dir.file("config.json"), "{}");
  fs::create_symlink(dir.path() / "config.json", dir.path() / "link.json");
  EXPECT_EQ(canonical_path(dir.file("link.json")), real + "/config.json");
  // Neither "sub" nor ".config" exists here, so the ".." has to be removed from the text of the
  // path; asking the file system about the whole path would fail.
  EXPECT_EQ(canonical_path(dir.file("sub/../.config")), real + "/.config");
  EXPECT_EQ(canonical_path((dir.path() / "." / ".config").string()), real + "/.config");
}

TEST(ConfigTwins, ModifiedTimeHasNanoseconds) {
  TempFolder dir;
  write_file(dir.file("a"), "x");
  set_mtime(dir.file("a"), 1700000000, 123456789);
  auto t = file_modified_time(dir.file("a"));
  ASSERT_TRUE(t.has_value());
  // 1700000000 seconds times 10^9 plus 123456789 gives this count, which fits a signed 64-bit
  // integer. Exact equality fails if any step rounds to microseconds or whole seconds.
  EXPECT_EQ(t->count(), 1700000000123456789LL);
  EXPECT_FALSE(file_modified_time(dir.file("missing")).has_value());
}

TEST(ConfigTwins, SaveTargetAndExistence) {
  TempFolder dir;
  const std::string real = canonical_path(dir.path().string());
  // With neither twin on disk, saving goes to the encrypted one; the second member of the target
  // tells whether the encrypted layout is to be written.
  EXPECT_EQ(config_save_target(dir.file(".config")), (ConfigTarget{real + "/.config", true}));
  EXPECT_FALSE(config_file_exists(dir.file("config.json")));
  EXPECT_FALSE(config_file_exists("   "));
  // A blank path gives the value-initialised target, so callers can recognise it by comparison.
  EXPECT_EQ(config_save_target(" "), ConfigTarget{});

  write_file(dir.file("config.json"), "{}");
  EXPECT_TRUE(config_file_exists(dir.file(".config")));
  EXPECT_FALSE(config_file_exists(dir.file("other.yaml")));  // its twins are other.json, .config
  // Once only the plain twin exists, both names of the pair lead to it, and the flag turns false.
  // Saving therefore keeps the form the user already has instead of adding a second file.
  EXPECT_EQ(config_save_target(dir.file(".config")), (ConfigTarget{real + "/config.json", false}));
  EXPECT_EQ(config_save_target(dir.file("config.json")),
            (ConfigTarget{real + "/config.json", false}));
  // A "config.json" that is not the path's plain twin is never the target.
  EXPECT_EQ(config_save_target(dir.file("other.json")), (ConfigTarget{real + "/.config", true}));
  // The twins of this path are other.json and .config. Neither exists, so the encrypted twin is
  // chosen although a config.json lies in the same folder.
  EXPECT_EQ(config_save_target(dir.file("other.yaml")), (ConfigTarget{real + "/.config", true}));
}

// One folder state and the twin that must win. A twin without content is not created, and its time
// is then ignored.
struct TwinCase {
  std::string label;
  std::optional<std::string> plain;      // content of config.json
  // Text starting with "RAW:" is written without that prefix and without enciphering, which lets a
  // case store a damaged encrypted file.
  std::optional<std::string> encrypted;  // plaintext of .config (enciphered when written)
  long plain_ns, encrypted_ns;           // modification times, nanoseconds past a second
  std::string expected;                  // "plain", "encrypted" or "none"
};

class TwinChoiceTest : public ::testing::TestWithParam<TwinCase> {};

// Builds the folder from the case, then reads it through both names of the pair. The choice must
// depend on the files alone, so the two reads have to agree.
TEST_P(TwinChoiceTest, ReadsTheNewerTwin) {
  const TwinCase& c = GetParam();
  TempFolder dir;
  if (c.plain) {
    write_file(dir.file("config.json"), *c.plain);
    // Both files get the same whole second and differ only in nanoseconds, so a comparison in
    // seconds would see a tie in each two-file case.
    set_mtime(dir.file("config.json"), 1700000000, c.plain_ns);
  }
  if (c.encrypted) {
    write_file(dir.file(".config"), c.encrypted->starts_with("RAW:")
                                        ? c.encrypted->substr(4)
                                        : encrypt_config_text(*c.encrypted));
    set_mtime(dir.file(".config"), 1700000000, c.encrypted_ns);
  }
  LogCapture capture;
  for (const std::string& path : {dir.file("config.json"), dir.file(".config")}) {
    auto doc = read_newer_config_file(path);
    if (c.expected == "none") {
      EXPECT_FALSE(doc.ok());
    } else {
      // ASSERT is needed here because the next line dereferences the result.
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ((*doc)["from"], c.expected);
    }
  }
}

// The "from" member names the file the text was put in, so the parsed document itself shows which
// twin was read.
const std::string kPlain = R"({"from":"plain"})";
const std::string kEncrypted = R"({"from":"encrypted"})";

// At equal times, 5 and 5, the encrypted twin wins; one nanosecond more on the plain side, 6
// against 5, turns the choice. Being newer is not enough: a plain file at 9 that does not parse
// gives way to the readable encrypted one at 5, and the reverse holds too. Only when no twin can
// be read does the call fail. The labels become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Twins, TwinChoiceTest,
    ::testing::Values(
        TwinCase{"tie_goes_to_encrypted", kPlain, kEncrypted, 5, 5, "encrypted"},
        TwinCase{"plain_newer_by_one_ns", kPlain, kEncrypted, 6, 5, "plain"},
        TwinCase{"encrypted_newer_by_one_ns", kPlain, kEncrypted, 5, 6, "encrypted"},
        TwinCase{"only_plain", kPlain, std::nullopt, 5, 0, "plain"},
        TwinCase{"only_encrypted", std::nullopt, kEncrypted, 0, 5, "encrypted"},
        TwinCase{"newer_plain_invalid", "{broken", kEncrypted, 9, 5, "encrypted"},
        TwinCase{"newer_encrypted_damaged", kPlain, "RAW:TOLVANE-CFG-1\n00\n00\n", 5, 9, "plain"},
        TwinCase{"plain_file_with_magic_is_encrypted", "RAW:", std::nullopt, 0, 0, "none"},
        TwinCase{"both_bad", "{broken", "RAW:TOLVANE-CFG-1 x\n", 5, 5, "none"}),
    [](const auto& info) { return info.param.label; });

TEST(ReadNewer, FallsBackToThePathItselfAndRefusesBlankPaths) {
  TempFolder dir;
  write_file(dir.file("settings.yaml"), R"({"from":"itself"})");
  // Neither settings.json nor .config exists, so the twins give nothing and the named file is read
  // as it is, whatever its extension.
  auto doc = read_newer_config_file(dir.file("settings.yaml"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["from"], "itself");
  EXPECT_FALSE(read_newer_config_file(" \t").ok());
  // A plain twin that carries the encrypted layout is read as encrypted.
  write_file(dir.file("config.json"), encrypt_config_text(R"({"from":"magic"})"));
  // The folder has no .config, so this content can only come from config.json. The layout is
  // recognised by the file's content, not by its name.
  doc = read_newer_config_file(dir.file("config.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["from"], "magic");
}

// The defaults serve as the type pattern: a value whose JSON type differs is removed and its
// dotted path recorded, so that a later merge can fill in the default for that field alone.
TEST(DocumentRepair, DropsMistypedValuesLevelBeforeMembers) {
  const Json defaults = parse(
      R"({"cache":{"mode":"max_hit","volatile":{"roles":["system"]}},"server":{"host":"h","port":1},
          "models":{"default":null},"fallback":{"retries":1}})");
  struct Case {
    std::string document, repaired;
    std::vector<std::string> found;
  };
  // In the first case "server" is reported before "cache.mode", because a whole level is checked
  // before its members are entered. Null on either side fits any type, unknown members stay, and
  // array elements are not looked at. Numbers form one type, so 1.5 passes where the default is 1;
  // ranges and integer types are left to the typed reading. A document that is not an object is
  // left alone.
  const std::vector<Case> cases = {
      {R"({"server":"x","cache":{"mode":5}})", R"({"cache":{}})", {"server", "cache.mode"}},
      {R"({"server":{"port":"8787","host":"a"}})", R"({"server":{"host":"a"}})", {"server.port"}},
      {R"({"server":{"port":null},"models":{"default":"m"},"extra":1})",
       R"({"server":{"port":null},"models":{"default":"m"},"extra":1})", {}},
      {R"({"fallback":{"retries":1.5}})", R"({"fallback":{"retries":1.5}})", {}},
      {R"({"cache":{"volatile":{"roles":"system"}}})", R"({"cache":{"volatile":{}}})",
       {"cache.volatile.roles"}},
      {R"({"cache":{"volatile":{"roles":[1,2]}}})", R"({"cache":{"volatile":{"roles":[1,2]}}})", {}},
      {R"([1])", R"([1])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Json doc = parse(c.document);
    std::vector<std::string> found;
    // The empty prefix marks the top level, so recorded paths start with the member name and not
    // with a dot.
    drop_mistyped_fields(defaults, doc, "", found);
    EXPECT_EQ(doc, parse(c.repaired));
    EXPECT_EQ(found, c.found);
  }
}

// Objects are merged member by member, and anything else replaces the default whole: the array
// [1,2] becomes [3], not a mixture, and the object "c" gives way to 5. An explicit null also
// overrides, and members unknown to the defaults are added.
TEST(DocumentRepair, MergeOverDefaults) {
  Json base = parse(R"({"a":{"x":1,"y":[1,2]},"b":"keep","c":{"z":1}})");
  merge_over_defaults(base, parse(R"({"a":{"y":[3],"n":null},"c":5,"d":{"k":true}})"));
  EXPECT_EQ(base, parse(R"({"a":{"x":1,"y":[3],"n":null},"b":"keep","c":5,"d":{"k":true}})"));
}

// One stored document, what loading makes of it and the exact log lines.
struct LoadCase {
  std::string label;
  std::string document;
  std::function<void(Config&)> expect;  // turns default_config (level "standard") into the result
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
};

class LoadConfigTest : public ::testing::TestWithParam<LoadCase> {};

// Loads one stored document and compares the complete Config, so a field changed by accident fails
// the case as well. The log lists are compared exactly too: an empty list in a case means that
// nothing may be logged at that level.
TEST_P(LoadConfigTest, RepairsClampsAndMigrates) {
  const LoadCase& c = GetParam();
  TempFolder dir;
  write_file(dir.file("config.json"), c.document);
  LogCapture capture;
  Config loaded = load_config(dir.file("config.json"));

  Config expected = default_config();
  // Loading settles the level label from the effective parameters, and the default parameters
  // settle to "standard".
  expected.compression.level = "standard";
  // The store path names the encrypted twin even though only config.json exists in the folder.
  expected.store_path = canonical_path(dir.path().string()) + "/.config";
  // A null function means that the document must load as the plain defaults.
  if (c.expect) c.expect(expected);
  EXPECT_EQ(loaded, expected);
  EXPECT_EQ(capture.messages("WARNING"), c.warnings);
  EXPECT_EQ(capture.messages("INFO"), c.infos);
}

// Logged when the document has no compression.llm.intensity member. Cases about other rules
// therefore carry "intensity":"balanced"; without it this line would appear in their INFO list.
const std::string kMigration = "压缩配置迁移：LLM 抽取切换为均衡强度预设";

// Two kinds of bad value end differently. Port "8787" has the wrong JSON type, so only that field
// falls back and the host is kept. Port 70000 is a number and passes the type check, but does not
// fit 16 bits, so the typed reading fails and the whole document gives way to the defaults. An
// explicit null intensity takes the second way, and being present it does not start the migration.
// In the status list, 99, 600, -1, the text and the repeats go, leaving 429 and 503; an empty list
// means the default list.
INSTANTIATE_TEST_SUITE_P(
    Documents, LoadConfigTest,
    ::testing::Values(
        LoadCase{"defaults_with_intensity", R"({"compression":{"llm":{"intensity":"balanced"}}})",
                 nullptr, {}, {}},
        LoadCase{"port_as_text",
                 R"({"server":{"port":"8787","host":"0.0.0.0"},"compression":{"llm":{"intensity":"balanced"}}})",
                 [](Config& c) { c.server.host = "0.0.0.0"; },
                 {"配置字段类型不合法，已单独回落默认值: server.port"}, {}},
        LoadCase{"top_level_mismatch_first",
                 R"({"server":"x","cache":{"mode":5},"compression":{"llm":{"intensity":"balanced"}}})",
                 nullptr, {"配置字段类型不合法，已单独回落默认值: server, cache.mode"}, {}},
        LoadCase{"typed_reading_fails",
                 R"({"server":{"port":70000},"compression":{"llm":{"intensity":"balanced"}}})",
                 nullptr,
                 {"配置字段解析失败，使用默认配置: invalid value: integer `70000`, expected u16"}, {}},
        LoadCase{"status_list",
                 R"({"fallback":{"fallback_on_status":[429,429.0,99,600,503,503,-1,"429"]},"compression":{"llm":{"intensity":"balanced"}}})",
                 [](Config& c) { c.fallback.fallback_on_status = {429, 503}; }, {}, {}},
        LoadCase{"empty_status_list",
                 R"({"fallback":{"fallback_on_status":[]},"compression":{"llm":{"intensity":"balanced"}}})",
                 nullptr, {}, {}},
        LoadCase{"chain",
                 R"({"fallback":{"chain":[" a ","A","","b","c","d","e","f","g","h","i","j"],"retries":9,"retry_delay_ms":99999},"compression":{"llm":{"intensity":"balanced"}}})",
                 [](Config& c) {
                   // " a " is trimmed, "A" is dropped as a repeat regardless of letter case, and
                   // the empty entry is skipped. Ten names remain, and the list is cut after the
                   // eighth, so "i" and "j" are lost.
                   c.fallback.chain = {"a", "b", "c", "d", "e", "f", "g", "h"};
                   // 9 retries are cut to the upper limit of 5, and the delay of 99999 ms to
                   // 10000, without a log line.
                   c.fallback.retries = 5;
                   c.fallback.retry_delay_ms = 10000;
                 },
                 {}, {}},
        LoadCase{"clamps",
                 R"({"cache":{"anthropic":{"max_breakpoints":9},"min_prefix_msgs":0,"seal_idle_s":1},"compression":{"llm":{"intensity":"balanced","rate":0.99,"max_scan_tokens":100}}})",
                 [](Config& c) {
                   // Out-of-range numbers move to the nearest limit instead of falling back to the
                   // default: 9 breakpoints become 4, a prefix of 0 becomes 1, 1 idle second
                   // becomes 30, the rate 0.99 becomes 0.95 and 100 scan tokens become 256.
                   c.cache.anthropic.max_breakpoints = 4;
                   c.cache.min_prefix_msgs = 1;
                   c.cache.seal_idle_s = 30;
                   c.compression.llm.rate = 0.95;
                   c.compression.llm.max_scan_tokens = 256;
                 },
                 {}, {}},
        LoadCase{"llm_level_migrates", R"({"compression":{"level":"llm"}})",
                 [](Config& c) {
                   // The expected value is built with the production helpers, level first and
                   // preset second, so the case checks that migrating equals this sequence. It
                   // does not pin the preset's own numbers.
                   set_compression_level(c.compression, "llm");
                   apply_llm_intensity_preset(c.compression.llm, "balanced");
                 },
                 {}, {kMigration}},
        LoadCase{"migration_without_level", R"({})", nullptr, {}, {kMigration}},
        LoadCase{"explicit_null_intensity_counts", R"({"compression":{"llm":{"intensity":null}}})",
                 nullptr,
                 {"配置字段解析失败，使用默认配置: invalid type: null, expected a string"}, {}},
        LoadCase{"label_mismatch",
                 R"({"compression":{"level":"aggressive","threshold_lines":31,"llm":{"intensity":"balanced"}}})",
                 [](Config& c) {
                   // The label does not bring its parameters along: apart from the 31 lines the
                   // defaults stay in force. Such a set matches no named level, so the label
                   // becomes "custom" and the warning quotes the stored one. " Standard " is
                   // quoted with its blanks, which explains the double spaces in that case's
                   // message. An unknown name such as "turbo" is replaced without a warning.
                   c.compression.threshold_lines = 31;
                   c.compression.level = "custom";
                 },
                 {"压缩等级标签 aggressive 与生效参数不符，已按实际参数改为 custom"}, {}},
        LoadCase{"padded_level_corrected",
                 R"({"compression":{"level":" Standard ","llm":{"intensity":"balanced"}}})",
                 nullptr, {"压缩等级标签  Standard  与生效参数不符，已按实际参数改为 standard"},
                 {}},
        LoadCase{"unknown_level_silently_named",
                 R"({"compression":{"level":"turbo","llm":{"intensity":"balanced"}}})", nullptr,
                 {}, {}},
        LoadCase{"source_api", R"({"compression":{"llm":{"intensity":"balanced","source":" API "}}})",
                 [](Config& c) { c.compression.llm.source = "api"; }, {}, {}},
        LoadCase{"source_other", R"({"compression":{"llm":{"intensity":"balanced","source":"x"}}})",
                 nullptr, {}, {}},
        LoadCase{"blank_proxy_url",
                 R"({"proxy":{"enabled":true,"url":"  ","no_proxy":" a,b "},"compression":{"llm":{"intensity":"balanced"}}})",
                 [](Config& c) {
                   // A blank URL becomes empty and switches the proxy off, although the document
                   // enables it. The no_proxy text is trimmed at its ends only.
                   c.proxy.url = "";
                   c.proxy.enabled = false;
                   c.proxy.no_proxy = "a,b";
                 },
                 {}, {}}),
    [](const auto& info) { return info.param.label; });

TEST(LoadConfig, AddressTokensAreDecryptedAndBadOnesKeptButUnusable) {
  TempFolder dir;
  const std::string token = encrypt_base_url_field("https://good.example");
  // Mixes a valid token, undecipherable texts, an entry without a name and a plain address, in
  // both lists that hold addresses. The intensity is given so that no migration mixes into the
  // result.
  Json doc = {
      {"compression", {{"llm", {{"intensity", "balanced"}}}}},
      {"providers",
       {{"list", Json::array({{{"name", "good"}, {"base_url", token}, {"api_key", "k1"}},
                              {{"name", "bad"}, {"base_url", "AAAAAAAAAAAAAAAA"}, {"api_key", "k2"}},
                              {{"base_url", "zzzz"}},
                              {{"name", "plain"}, {"base_url", "https://p.example"}}})}}},
      {"models", {{"routes", Json::array({{{"name", "r"}, {"base_url", "garbage"}},
                                          {{"name", "r2"}, {"base_url", token}}})}}}};
  write_file(dir.file("config.json"), write_json(doc));
  LogCapture capture;
  const Config c = load_config(dir.file("config.json"));

  // Stops here if an entry was dropped, since the indexed checks below would read past the end.
  // Entries with bad addresses must stay in the list at their old positions.
  ASSERT_EQ(c.providers.list.size(), 4u);
  EXPECT_EQ(c.providers.list[0].base_url, "https://good.example");
  EXPECT_FALSE(c.providers.list[0].address_unusable);
  // The undecipherable text is kept as stored, together with the entry's key, so nothing the user
  // entered is lost; only the flag marks the address as unusable.
  EXPECT_EQ(c.providers.list[1].base_url, "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(c.providers.list[1].api_key, "k2");
  EXPECT_TRUE(c.providers.list[1].address_unusable);
  EXPECT_TRUE(c.providers.list[2].address_unusable);
  // An address that is already readable needs no token and is taken over unchanged.
  EXPECT_EQ(c.providers.list[3].base_url, "https://p.example");
  EXPECT_FALSE(c.providers.list[3].address_unusable);
  ASSERT_EQ(c.models.routes.size(), 2u);
  EXPECT_EQ(c.models.routes[0].base_url, "garbage");
  EXPECT_TRUE(c.models.routes[0].address_unusable);
  EXPECT_EQ(c.models.routes[1].base_url, "https://good.example");
  EXPECT_FALSE(c.models.routes[1].address_unusable);
  // One line for each bad entry, providers before routes and in list order. The unnamed entry
  // appears under a placeholder name, and the good ones cause no line.
  EXPECT_EQ(capture.messages("WARNING"),
            (std::vector<std::string>{
                "/providers/list 中 bad 的 base_url 密文解密失败，已保留原密文，该条目暂不参与路由",
                "/providers/list 中 (未命名) 的 base_url 密文解密失败，已保留原密文，该条目暂不参与路由",
                "/models/routes 中 r 的 base_url 密文解密失败，已保留原密文，该条目暂不参与路由"}));
}

TEST(LoadConfig, UnreadableFilesGiveTheDefaultsAndWriteNothing) {
  TempFolder dir;
  write_file(dir.file("config.json"), "{broken");
  LogCapture capture;
  const Config c = load_config(dir.file("config.json"));
  Config expected = default_config();
  expected.compression.level = "standard";  // settled, as a first start writes it
  expected.store_path = canonical_path(dir.path().string()) + "/.config";
  EXPECT_EQ(c, expected);
  // The message shows the path as the caller gave it, not its canonical form.
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"配置读取失败，使用默认配置: " + dir.file("config.json")});
  // The broken file must survive byte for byte so that the user can mend it. Writing defaults
  // beside it would also create a newer .config, which the twin rule would then prefer over the
  // mended file's older state.
  EXPECT_EQ(read_file(dir.file("config.json")), "{broken");
  EXPECT_FALSE(fs::exists(dir.path() / ".config"));
}

TEST(LoadConfig, FirstRunWritesTheEncryptedDefaultsAndReadsThemBack) {
  TempFolder dir;
  const std::string path = (dir.path() / "sub" / "config.json").string();
  // The folder "sub" does not exist yet, so the canonical form is taken from the temporary folder
  // and the rest is appended. Loading has to create the folder.
  const std::string encrypted = canonical_path(dir.path().string()) + "/sub/.config";

  LogCapture capture;
  const Config first = load_config(path);
  Config expected = default_config();
  expected.compression.level = "standard";
  expected.store_path = encrypted;
  EXPECT_EQ(first, expected);
  EXPECT_EQ(capture.messages("INFO"),
            std::vector<std::string>{"未找到配置，已生成加密配置: " + encrypted});
  EXPECT_TRUE(capture.messages("WARNING").empty());
  EXPECT_TRUE(read_file(encrypted).starts_with("TOLVANE-CFG-1\n"));
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "config.json"));
  struct stat st {};
  ASSERT_EQ(::stat(encrypted.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LogCapture second_capture;
  const Config second = load_config(path);
  // Equality after a second load shows that the default values survive enciphering, writing and
  // reading. The silence checked below shows that the file was found and not generated again.
  EXPECT_EQ(second, first);
  EXPECT_TRUE(second_capture.lines().empty());
}

TEST(LoadConfig, EncryptedPathReadsItsExistingPlainTwin) {
  TempFolder dir;
  write_file(dir.file("config.json"), R"({"compression":{"llm":{"intensity":"balanced"}}})");
  LogCapture capture;
  // Asking for the missing encrypted twin is not a first run as long as the plain one exists. Its
  // content is used, and no .config may be created by merely loading.
  const Config c = load_config(dir.file(".config"));
  EXPECT_EQ(c.compression.level, "standard");
  EXPECT_EQ(c.store_path, canonical_path(dir.path().string()) + "/.config");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(fs::exists(dir.path() / ".config"));
}

TEST(LoadConfig, FirstRunWriteFailureIsReported) {
  TempFolder dir;
  write_file(dir.file("blocker"), "file");
  // A regular file stands where a folder is needed, so creating the folder fails whatever rights
  // the test runs with.
  const std::string path = dir.file("blocker") + "/config.json";
  LogCapture capture;
  const Config c = load_config(path);
  EXPECT_EQ(c.compression.level, "standard");
  const auto warnings = capture.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared; what follows the last colon describes the cause and is left open.
  // The path names the encrypted twin, because that is the file the first run tries to write.
  EXPECT_TRUE(warnings[0].starts_with("未找到配置且写入默认配置失败: " + dir.file("blocker") +
                                      "/.config: "))
      << warnings[0];
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// What the service's start learns from loading: whether the defaults stand in for a file that
// exists but did not read (then nothing may be forwarded), and whether the default file was
// really written.
TEST(LoadConfigReport, TellsAFailedFileFromAFirstRunAndAGoodFile) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // contents of config.json; none: no file
    bool blocked_folder;              // the file's folder cannot be created
    bool written;
    std::optional<std::string> error_start;  // start of failure->error
  };
  // A repaired type mismatch is not a failure, as the rest of the file still counts. The -1 is a
  // number and passes the repair, but the typed reading refuses it, so the file counts as failed.
  // When no file exists there is nothing the defaults could wrongly stand in for, so even a failed
  // first write leaves failure empty and shows only in the written flag.
  const std::vector<Case> cases = {
      {"good_file", R"({"server":{"port":9001}})", false, false, std::nullopt},
      {"mistyped_value_is_repaired", R"({"server":{"port":"9001"}})", false, false, std::nullopt},
      {"negative_number", R"({"cache":{"max_conversations":-1}})", false, false,
       "配置字段解析失败，使用默认配置: "},
      {"not_json", "{broken", false, false, "配置读取失败，使用默认配置: "},
      {"no_file", std::nullopt, false, true, std::nullopt},
      {"no_file_unwritable", std::nullopt, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    std::string path = dir.file("config.json");
    if (c.blocked_folder) {
      write_file(dir.file("blocker"), "file");
      path = dir.file("blocker") + "/config.json";
    }
    // The blocked case has no content, so nothing is written below the blocker file here.
    if (c.file) write_file(path, *c.file);
    LogCapture capture;
    const ConfigLoadReport report = load_config_reporting(path);
    EXPECT_EQ(report.default_file_written, c.written);
    EXPECT_EQ(report.failure.has_value(), c.error_start.has_value());
    // The EXPECT above does not stop the test on a mismatch, so both sides are checked again
    // before they are dereferenced.
    if (report.failure && c.error_start) {
      EXPECT_EQ(report.failure->file, path);
      EXPECT_TRUE(report.failure->error.starts_with(*c.error_start)) << report.failure->error;
      // The refusal quotes the line the log shows.
      const auto warnings = capture.messages("WARNING");
      ASSERT_FALSE(warnings.empty());
      // The error must begin with the whole last warning, but may go on after it.
      EXPECT_TRUE(report.failure->error.starts_with(warnings.back())) << warnings.back();
    }
    // Loading again must give the same values. In the "no_file" case this second call reads the
    // encrypted file the first one wrote; in the failing cases it arrives at the defaults again.
    EXPECT_EQ(report.config, load_config(path));
    // Every path settles the level label, the defaults that stand in for a failed file too.
    EXPECT_EQ(report.config.compression.level, "standard");
  }
}

}  // namespace
}  // namespace tolvane
