/*
 * Tests AppConfig::load and its helpers. It checks where the configuration file is found, with the
 * executable's directory tried before the working directory, and how TOML, JSON, YAML, INI, JSON5
 * and RON files are read by their extension. It also checks how EDR__ environment variables
 * override file values, which values are converted and which are refused, and that each error
 * names the key and where it came from. Tests pass an explicit ConfigLoadContext built over
 * temporary directories, so only the final test reads the real process environment. Further suites
 * cover validate_sender_config with a capturing log sink, the JSON5 and RON readers, and tree
 * merging with key lower-casing.
 */
#include "common/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "common/logging.h"
#include "common/platform/system_layout.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Env = std::vector<std::pair<std::string, std::string>>;

// An agent installed in <tmp>/opt/agent, started from the working directory <tmp>/work.
class ConfigLoadTest : public ::testing::Test {
 protected:
  // Creates both directories inside this test's own temporary tree. The returned paths feed
  // context() and the expected values built from exe_dir_.
  ConfigLoadTest() {
    exe_dir_ = temp_.mkdir("opt/agent");
    work_dir_ = temp_.mkdir("work");
  }

  ConfigLoadContext context(Env env = {}) const {
    // Only a path inside opt/agent is given. The tests show that its parent directory is both
    // where the loader looks first for config.toml and the base that relative directory settings
    // are joined to.
    return {.executable_path = exe_dir_ / "quorvi-heartbeat",
            .working_dir = work_dir_,
            .environment = std::move(env)};
  }
  Result<AppConfig> load(Env env = {}) const { return AppConfig::load(context(std::move(env))); }
  // On failure the error report is printed and a default AppConfig is returned, so the calling
  // test keeps running and its later checks simply fail.
  AppConfig load_ok(Env env = {}) const {
    auto config = load(std::move(env));
    EXPECT_TRUE(config.has_value()) << config.error().report();
    return config.value_or(AppConfig{});
  }
  std::string load_error(Env env = {}) const {
    auto config = load(std::move(env));
    EXPECT_FALSE(config.has_value());
    // Returns an empty text when the load unexpectedly succeeds, so any equality or substring
    // check on the message also fails.
    return config ? std::string() : config.error().what();
  }
  void beside_executable(std::string_view name, std::string_view content) const {
    // Paths are relative to the temporary root, matching the directories made in the constructor.
    temp_.write(fs::path("opt/agent") / name, content);
  }
  void in_working_dir(std::string_view name, std::string_view content) const {
    temp_.write(fs::path("work") / name, content);
  }

  test::TempDir temp_;
  fs::path exe_dir_;
  fs::path work_dir_;
};

// With no file and no environment, every section holds its built-in defaults. The four directory
// settings are joined to the executable directory, so data becomes <tmp>/opt/agent/data.
TEST_F(ConfigLoadTest, DefaultsAloneGiveTheCompleteRecord) {
  const AppConfig c = load_ok();
  const std::string dir = exe_dir_.string();

  EXPECT_EQ(c.agent.hostname, std::nullopt);
  EXPECT_EQ(c.agent.data_dir, fs::path(dir + "/data"));
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.directory, fs::path(dir + "/logs"));
  EXPECT_TRUE(c.logging.console_output);

  // The whole logs record is compared at once, so any added or changed default in it fails here.
  EXPECT_EQ(c.tessarin_logs, (TessarinLogsConfig{.enabled = true,
                                                 .interval_seconds = 30,
                                                 .event_logs = {"Security", "System", "Application"},
                                                 .max_events_per_pull = 5000,
                                                 .output_file = "logs.jsonl",
                                                 .checkpoint_file = "checkpoint-logs.json"}));

  const auto& t = c.tessarin_threats;
  EXPECT_TRUE(t.enabled);
  EXPECT_TRUE(t.sigma_enabled);
  EXPECT_EQ(t.sigma_rules_path, fs::path(dir + "/rules/sigma"));
  EXPECT_TRUE(t.yara_enabled);
  EXPECT_EQ(t.yara_rules_path, fs::path(dir + "/rules/yara"));
  EXPECT_EQ(t.output_file, "threats.jsonl");
  // Response defaults to off, with an empty rule allowlist and minimum severity critical.
  EXPECT_EQ(t.response, (ResponseConfig{.enabled = false,
                                        .prevention_enabled = false,
                                        .min_severity = "critical",
                                        .channel_capacity = 128,
                                        .allowlist_images = {"sshd", "ssh"},
                                        .allowlist_paths = {"C:\\Windows\\", "C:\\Program Files\\",
                                                            "C:\\Program Files (x86)\\"},
                                        .allowlist_rules = {}}));
  EXPECT_EQ(t.network, (NetworkConfig{.aggregation_enabled = true,
                                      .aggregation_max_entries = 20000,
                                      .aggregation_interval_buffer_size = 50}));
  // Keys without a built-in default hold their record defaults.
  EXPECT_EQ(t.memory_scan_interval_seconds, 0u);
  EXPECT_TRUE(t.ioc_enabled);
  EXPECT_EQ(t.ioc_file, "rules/iocs.json");
  EXPECT_EQ(t.ioc_min_confidence, 0u);
  EXPECT_EQ(t.ioc_severity_min, "high");
  EXPECT_FALSE(t.ioc_auto_response);
  EXPECT_EQ(t.data_staging_seuil_mo, 50u);
  EXPECT_EQ(t.network_scan_seuil, 30u);
  EXPECT_EQ(t.bruteforce_seuil, 10u);
  // Each entry must be true. The boolean flags default on, and the three lists (canary dirs,
  // honeytokens, SUID extra dirs) default empty.
  for (bool flag : {t.persistence_enabled, t.hosts_tamper_detection, t.account_watch, t.webshell_detection,
                    t.ransomware_canary_dirs.empty(), t.anon_proxy_detection, t.kmod_detection,
                    t.honeytokens.empty(), t.suid_extra_dirs.empty(), t.lolbin_detection}) {
    EXPECT_TRUE(flag);
  }

  // The default server URL uses https, so the default record also passes validate_sender_config.
  EXPECT_EQ(c.sender, (SenderConfig{.enabled = true,
                                    .server_url = "https://localhost",
                                    .api_key = "",
                                    .interval_seconds = 10,
                                    .batch_size = 100,
                                    .cursors_file = ".cursors.json",
                                    .verify_tls = true,
                                    .rules_sync_interval_seconds = 3600,
                                    .enforce_command_signature = false}));
  EXPECT_EQ(c.patch_management, (PatchManagementConfig{.enabled = false,
                                                       .scan_interval_seconds = 3600,
                                                       .auto_deploy = false,
                                                       .severity_threshold = "critical"}));
  EXPECT_EQ(c.tessarin_dlp,
            (TessarinDlpConfig{.enabled = false,
                               .usb_enabled = true,
                               .usb_poll_seconds = 5,
                               .decision_timeout_seconds = 300,
                               .events_file = "dlp_events.jsonl",
                               .ignore_extensions = {},
                               .cloud_folders = {"OneDrive", "Dropbox", "MEGA", "MEGAsync", "Google Drive"},
                               .network = NetworkDlpConfig{}}));
  // One network value is checked on its own, so the record's dns probe default of 600 is pinned
  // even if NetworkDlpConfig{} changes.
  EXPECT_EQ(c.tessarin_dlp.network.dns_probe_interval_seconds, 600u);
  EXPECT_EQ(c.rmm, RmmConfig{});
}

// Both candidate files exist. The level comes out as debug, so the file beside the executable is
// the one read.
TEST_F(ConfigLoadTest, FileBesideTheExecutableWinsOverTheWorkingDirectory) {
  beside_executable("config.toml", "[logging]\nlevel = \"debug\"\n");
  in_working_dir("config.toml", "[logging]\nlevel = \"trace\"\n");
  EXPECT_EQ(load_ok().logging.level, "debug");
}

// A config.yaml beside the executable does not make that directory the source. The working
// directory's config.toml is read instead, giving trace.
TEST_F(ConfigLoadTest, OnlyConfigTomlMakesTheExecutableDirectoryCount) {
  beside_executable("config.yaml", "logging:\n  level: debug\n");
  in_working_dir("config.toml", "[logging]\nlevel = \"trace\"\n");
  EXPECT_EQ(load_ok().logging.level, "trace");
}

// Each file sits alone in a working directory and no executable path is given. None of them
// changes the level, and the load still succeeds, even for the TOML file whose bytes are not
// UTF-8.
TEST_F(ConfigLoadTest, NoUsableFileLeavesTheDefaults) {
  struct Case {
    std::string name;
    std::string content;
  };
  for (const Case& c : std::vector<Case>{
           {"config", "[logging]\nlevel = \"trace\"\n"},            // the base name itself, no extension
           {"config.txt", "[logging]\nlevel = \"trace\"\n"},        // unknown extension
           {"config.toml", "[logging]\nlevel = \"tr\xff\xfe\"\n"},  // not UTF-8
       }) {
    test::TempDir temp;
    temp.write(c.name, c.content);
    // With executable_path empty, the working directory is the only place searched.
    ConfigLoadContext ctx{.executable_path = std::nullopt, .working_dir = temp.path(), .environment = {}};
    auto config = AppConfig::load(ctx);
    ASSERT_TRUE(config) << c.name << ": " << config.error().report();
    EXPECT_EQ(config->logging.level, "info") << c.name;
  }
}

// The file exists in work_dir_, but this context names no working directory, so nothing finds it
// and level stays info.
TEST_F(ConfigLoadTest, NoWorkingDirectoryMeansNoRelativeFile) {
  in_working_dir("config.toml", "[logging]\nlevel = \"trace\"\n");
  auto config =
      AppConfig::load({.executable_path = std::nullopt, .working_dir = std::nullopt, .environment = {}});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->logging.level, "info");
  // With neither the executable's nor the working directory the paths stay relative.
  EXPECT_EQ(config->agent.data_dir, fs::path("data"));
}

// Every format read from a small document that sets a top-level section key, a sub-table key,
// a list, and keys that name no field.
TEST_F(ConfigLoadTest, EachFormatIsReadByItsExtension) {
  struct Case {
    std::string file;
    std::string content;
  };
  // Spellings vary on purpose. TOML uses mixed-case names, the .yml file gives batch_size as the
  // text '250', and JSON5 writes 250 as 0xFA and 256 as +256. RON names its records and wraps the
  // list in Some. Every file must still yield the same values, and the unknown keys and
  // other_component are ignored.
  const std::vector<Case> cases = {
      {"config.toml",
       "[Sender]\nBatch_Size = 250\nunknown = [1, 2]\n[tessarin_threats.response]\nchannel_capacity = 256\n"
       "allowlist_rules = [\"a\", \"b\"]\n[other_component]\nx = 1\n"},
      {"config.json",
       R"({"sender": {"batch_size": 250, "unknown": [1, 2]},
           "tessarin_threats": {"response": {"channel_capacity": 256, "allowlist_rules": ["a", "b"]}},
           "other_component": {"x": 1}})"},
      {"config.yaml",
       "sender:\n  batch_size: 250\n  unknown: [1, 2]\ntessarin_threats:\n  response:\n    channel_capacity: "
       "256\n"
       "    allowlist_rules:\n      - a\n      - b\nother_component:\n  x: 1\n"},
      {"config.yml",
       "sender: {batch_size: '250', unknown: [1, 2]}\ntessarin_threats:\n  response: {channel_capacity: 256, "
       "allowlist_rules: [a, b]}\n"},
      {"config.json5",
       "// comment\n{sender: {batch_size: 0xFA, 'unknown': [1, 2,],}, tessarin_threats: {response: "
       "{channel_capacity: +256, allowlist_rules: ['a', \"b\"]}}, /* more */ other_component: {x: .5}}\n"},
      {"config.ron",
       "// comment\nAppConfig(sender: (batch_size: 250, unknown: [1, 2],), tessarin_threats: "
       "Threats(response: "
       "(channel_capacity: 256, allowlist_rules: Some([\"a\", 'b'])),), other_component: {\"x\": 1},)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh directory per case guarantees a single config file, so each load reads only the
    // format under test.
    test::TempDir temp;
    temp.write(c.file, c.content);
    auto config =
        AppConfig::load({.executable_path = std::nullopt, .working_dir = temp.path(), .environment = {}});
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->sender.batch_size, 250u);
    EXPECT_EQ(config->sender.interval_seconds, 10u);  // the rest of the section keeps its defaults
    EXPECT_EQ(config->tessarin_threats.response.channel_capacity, 256u);
    EXPECT_THAT(config->tessarin_threats.response.allowlist_rules, ElementsAre("a", "b"));
    // The default min_severity in the same nested table survives a file that sets only two of its
    // keys.
    EXPECT_EQ(config->tessarin_threats.response.min_severity, "critical");
  }
}

// INI values are texts converted per field: '250' becomes 250, 'off' becomes false and 'yes'
// becomes true. The dotted section header reaches the nested response table, and the ';' line is
// skipped as a comment.
TEST_F(ConfigLoadTest, IniSectionsAreTablesOfTexts) {
  in_working_dir("config.ini",
                 "; comment\n[sender]\nbatch_size = 250\nverify_tls = off\n[tessarin_threats.response]\n"
                 "channel_capacity = 256\n[rmm]\ninventory_enabled = yes\n");
  const AppConfig c = load_ok();
  EXPECT_EQ(c.sender.batch_size, 250u);
  EXPECT_FALSE(c.sender.verify_tls);
  EXPECT_EQ(c.tessarin_threats.response.channel_capacity, 256u);
  EXPECT_TRUE(c.rmm.inventory_enabled);
}

TEST_F(ConfigLoadTest, IniLineTooLongForTheReaderIsRefusedNotCut) {
  in_working_dir("config.ini", "[sender]\nserver_url = https://" + std::string(300, 'a') + "\n");
  EXPECT_THAT(load_error(), HasSubstr("line 2 is longer than"));
}

TEST_F(ConfigLoadTest, ParseErrorsNameTheFileAsSeenFromTheWorkingDirectory) {
  beside_executable("config.toml", "[sender\nbatch_size = 1\n");
  const std::string message = load_error();
  EXPECT_THAT(message, HasSubstr("line 1"));
  EXPECT_TRUE(message.ends_with(" in ../opt/agent/config.toml")) << message;

  test::TempDir temp;
  // Column 12 is the '}' that stands where the value of sender was expected: '{', the quoted key
  // in columns 2 to 9, the colon in 10 and a space in 11.
  temp.write("config.json", "{\"sender\": }");
  auto config =
      AppConfig::load({.executable_path = std::nullopt, .working_dir = temp.path(), .environment = {}});
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().what(), HasSubstr("parse error at line 1, column 12"));
  // A file found in the working directory itself is named by its bare file name.
  EXPECT_TRUE(config.error().what().ends_with(" in config.json")) << config.error().what();
}

TEST_F(ConfigLoadTest, ADocumentThatIsNoTableIsRefused) {
  // A top-level JSON list is refused with one exact message that carries the file name.
  in_working_dir("config.json", "[1, 2]");
  EXPECT_EQ(load_error(), "the document is not a table of keys in config.json");
}

TEST_F(ConfigLoadTest, EnvironmentOverridesWithTyping) {
  in_working_dir("config.toml",
                 "[sender]\napi_key = \"from-file\"\nbatch_size = 50\n[logging]\nlevel = \"warn\"\n"
                 "console_output = false\n");
  // Names start with the EDR prefix and separate keys with double underscores, matched without
  // regard to case. A single underscore after the prefix, a bare EDR__, an empty segment of four
  // underscores and any other prefix are all ignored. Boolean texts No, YES, off, On and 1 are
  // accepted, and +256 parses as an integer.
  const AppConfig c = load_ok({
      {"EDR__SENDER__VERIFY_TLS", "No"},
      {"EDR__SENDER__API_KEY", ""},
      {"EDR__SENDER__BATCH_SIZE", "250"},
      {"edr__logging__level", "debug"},
      {"EDR_LOGGING__CONSOLE_OUTPUT", "true"},
      {"EDR__TESSARIN_THREATS__IOC_AUTO_RESPONSE", "YES"},
      {"EDR__TESSARIN_THREATS__RESPONSE__CHANNEL_CAPACITY", "+256"},
      {"EDR__TESSARIN_DLP__NETWORK__IPV6_BLOCK", "off"},
      {"EDR__RMM__SCRIPT_EXEC_ENABLED", "On"},
      {"EDR__SENDER__ENFORCE_COMMAND_SIGNATURE", "1"},
      {"EDR__TESSARIN_THREATS__IOC_FILE", ""},
      {"EDR__", "ignored"},
      {"EDR__SENDER____X", "ignored"},
      {"OTHER__SENDER__BATCH_SIZE", "7"},
  });
  EXPECT_FALSE(c.sender.verify_tls);
  EXPECT_EQ(c.sender.api_key, "");            // empty variable wins over the file
  EXPECT_EQ(c.sender.batch_size, 250u);       // environment over file
  EXPECT_EQ(c.sender.interval_seconds, 10u);  // default untouched
  EXPECT_EQ(c.logging.level, "debug");        // lower-case variable name
  EXPECT_FALSE(c.logging.console_output);     // one-underscore variable ignored: file value
  EXPECT_TRUE(c.tessarin_threats.ioc_auto_response);
  EXPECT_EQ(c.tessarin_threats.response.channel_capacity, 256u);
  EXPECT_FALSE(c.tessarin_dlp.network.ipv6_block);
  // No variable names disable_browser_doh, so it keeps its record default of true while a sibling
  // in the same nested table changes.
  EXPECT_TRUE(c.tessarin_dlp.network.disable_browser_doh);
  EXPECT_TRUE(c.rmm.script_exec_enabled);
  EXPECT_TRUE(c.sender.enforce_command_signature);
  // The empty text is applied as a value, as with api_key, rather than treated as unset.
  EXPECT_EQ(c.tessarin_threats.ioc_file, "");
}

TEST_F(ConfigLoadTest, EnvironmentEntriesThatAreNotUtf8AreSkipped) {
  // Each entry holding bytes that are not UTF-8 is dropped, whether the bad bytes are in the value
  // or in the name. The valid third entry still applies.
  const AppConfig c = load_ok({
      {"EDR__LOGGING__LEVEL", "deb\xff"},
      {"EDR__SENDER__API_KEY\xff", "x"},
      {"EDR__SENDER__BATCH_SIZE", "3"},
  });
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.sender.api_key, "");
  EXPECT_EQ(c.sender.batch_size, 3u);
}

TEST_F(ConfigLoadTest, EnvironmentTypeErrorsNameKeyAndOrigin) {
  struct Case {
    Env env;
    std::string message;
  };
  // Environment texts are typed by their target field. '-5' is refused as not an integer for an
  // unsigned field, and a plain or empty text is refused for every list. 4294967296, one past the
  // 32-bit unsigned maximum, overflows ioc_min_confidence.
  const std::vector<Case> cases = {
      {{{"EDR__SENDER__INTERVAL_SECONDS", "soon"}},
       "invalid type: string \"soon\", expected an integer for key `sender.interval_seconds` in the "
       "environment"},
      {{{"EDR__SENDER__BATCH_SIZE", "-5"}},
       "invalid type: string \"-5\", expected an integer for key `sender.batch_size` in the environment"},
      {{{"EDR__LOGGING__CONSOLE_OUTPUT", "maybe"}},
       "invalid type: string \"maybe\", expected a boolean for key `logging.console_output` in the "
       "environment"},
      {{{"EDR__TESSARIN_DLP__CLOUD_FOLDERS", "OneDrive"}},
       "invalid type: string \"OneDrive\", expected a sequence for key `tessarin_dlp.cloud_folders` in the "
       "environment"},
      {{{"EDR__TESSARIN_THREATS__HONEYTOKENS", ""}},
       "invalid type: string \"\", expected a sequence for key `tessarin_threats.honeytokens` in the "
       "environment"},
      {{{"EDR__LOGGING", "debug"}},
       "invalid type: string \"debug\", expected struct LogConfig for key `logging` in the environment"},
      {{{"EDR__TESSARIN_THREATS__IOC_MIN_CONFIDENCE", "4294967296"}},
       "invalid type: integer `4294967296`, expected an unsigned 32 bit integer for key "
       "`tessarin_threats.ioc_min_confidence` in the environment"},
      // A section set to a text wins over keys set below it, in either order.
      {{{"EDR__SENDER", "abc"}, {"EDR__SENDER__SERVER_URL", "https://soc"}},
       "invalid type: string \"abc\", expected struct SenderConfig for key `sender` in the environment"},
      {{{"EDR__SENDER__SERVER_URL", "https://soc"}, {"EDR__SENDER", "abc"}},
       "invalid type: string \"abc\", expected struct SenderConfig for key `sender` in the environment"},
      {{{"EDR__TESSARIN_THREATS__RESPONSE__ENABLED", "true"},
        {"EDR__TESSARIN_THREATS", "x"},
        {"EDR__TESSARIN_THREATS__RESPONSE", "y"}},
       "invalid type: string \"x\", expected struct TessarinThreatsConfig for key `tessarin_threats` in the "
       "environment"},
  };
  // Each case runs with only its own variables and no file in the working directory, so the
  // message comes from the environment alone.
  for (const Case& c : cases) EXPECT_EQ(load_error(c.env), c.message);
}

TEST_F(ConfigLoadTest, FileTypeErrorsNameKeyAndFile) {
  struct Case {
    std::string toml;
    std::string message;
  };
  // Messages differ from the environment's: a negative TOML integer reports 'unsigned 64 bit or
  // less', and list elements carry an index such as ignore_extensions[1]. In the ninth case
  // console_output = 2.5e0 is converted without error, so the reported key is
  // rmm.inventory_enabled.
  const std::vector<Case> cases = {
      {"[patch_management]\nscan_interval_seconds = -5\n",
       "invalid type: integer `-5`, expected an unsigned 64 bit or less integer for key "
       "`patch_management.scan_interval_seconds` in config.toml"},
      {"[patch_management]\nscan_interval_seconds = \"abc\"\n",
       "invalid type: string \"abc\", expected an integer for key `patch_management.scan_interval_seconds` "
       "in "
       "config.toml"},
      {"[tessarin_threats]\nbruteforce_seuil = -1\n",
       "invalid type: integer `-1`, expected an unsigned 64 bit or less integer for key "
       "`tessarin_threats.bruteforce_seuil` in config.toml"},
      {"[tessarin_threats]\nioc_min_confidence = 4294967296\n",
       "invalid type: integer `4294967296`, expected an unsigned 32 bit integer for key "
       "`tessarin_threats.ioc_min_confidence` in config.toml"},
      {"[tessarin_threats]\nresponse = \"off\"\n",
       "invalid type: string \"off\", expected struct ResponseConfig for key `tessarin_threats.response` in "
       "config.toml"},
      {"[sender]\nbatch_size = [1]\n",
       "invalid type: sequence, expected an integer for key `sender.batch_size` in config.toml"},
      {"[sender]\nserver_url = { a = 1 }\n",
       "invalid type: map, expected a string for key `sender.server_url` in config.toml"},
      {"[tessarin_dlp]\nignore_extensions = [\"a\", [1]]\n",
       "invalid type: sequence, expected a string for key `tessarin_dlp.ignore_extensions[1]` in "
       "config.toml"},
      {"[logging]\nconsole_output = 2.5e0\nlevel = \"x\"\n[rmm]\ninventory_enabled = \"sometimes\"\n",
       "invalid type: string \"sometimes\", expected a boolean for key `rmm.inventory_enabled` in "
       "config.toml"},
      {"rmm = 3.0\n",
       "invalid type: floating point `3.0`, expected struct RmmConfig for key `rmm` in config.toml"},
      {"sender = true\n",
       "invalid type: boolean `true`, expected struct SenderConfig for key `sender` in config.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    // A new directory per case keeps each document the only file the load can find.
    test::TempDir temp;
    temp.write("config.toml", c.toml);
    auto config =
        AppConfig::load({.executable_path = std::nullopt, .working_dir = temp.path(), .environment = {}});
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().what(), c.message);
  }
}

TEST_F(ConfigLoadTest, PositionalForms) {
  struct Case {
    std::string toml;
    std::string error;  // empty when the load succeeds
  };
  // Sections may be written as lists that fill fields in declaration order. Each of these lists is
  // refused with its record's full element count, e.g. 2 items for LogConfig's 3.
  const std::vector<Case> failing = {
      {"logging = [\"debug\", \"logs\"]\n", "invalid length 2, expected struct LogConfig with 3 elements"},
      {"[tessarin_threats]\nnetwork = [true]\n",
       "invalid length 1, expected struct NetworkConfig with 3 elements"},
      {"tessarin_logs = [true, 30, [], 1, \"a\"]\n",
       "invalid length 5, expected struct TessarinLogsConfig with 6 elements"},
      {"sender = [true, \"https://h\"]\n", "invalid length 2, expected struct SenderConfig with 9 elements"},
      {"patch_management = [true, 1, false]\n",
       "invalid length 3, expected struct PatchManagementConfig with 4 elements"},
  };
  for (const Case& c : failing) {
    test::TempDir temp;
    temp.write("config.toml", c.toml);
    auto config =
        AppConfig::load({.executable_path = std::nullopt, .working_dir = temp.path(), .environment = {}});
    ASSERT_FALSE(config) << c.toml;
    EXPECT_EQ(config.error().what(), c.error);
  }

  // One directory is shared; load_toml overwrites config.toml before each load, so every call sees
  // only its own document.
  test::TempDir temp;
  auto load_toml = [&](const std::string& toml) {
    temp.write("config.toml", toml);
    auto config =
        AppConfig::load({.executable_path = std::nullopt, .working_dir = temp.path(), .environment = {}});
    EXPECT_TRUE(config) << toml << ": " << config.error().report();
    return config.value_or(AppConfig{});
  };
  // An empty TOML document gives the plain defaults that the following results are compared
  // against.
  const AppConfig defaults = load_toml("");
  EXPECT_EQ(load_toml("[tessarin_threats]\nnetwork = [true, 20000, 50]\n"), defaults);
  // An extra fourth element beyond NetworkConfig's three is ignored rather than refused.
  EXPECT_EQ(load_toml("[tessarin_threats]\nnetwork = [true, 20000, 50, \"extra\"]\n"), defaults);

  const AppConfig sender = load_toml("sender = [false, \"https://h\", \"k\", 1, 2, \"c\", false, 3]\n");
  // Eight elements are given for a nine-field record; the ninth, enforce_command_signature, ends
  // up false.
  EXPECT_EQ(sender.sender, (SenderConfig{false, "https://h", "k", 1, 2, "c", false, 3, false}));

  const AppConfig rmm = load_toml("rmm = [true]\n");
  // The single element sets inventory_enabled; every other RMM field equals a default-constructed
  // RmmConfig.
  EXPECT_EQ(rmm.rmm, (RmmConfig{.inventory_enabled = true}));

  // Six elements set enabled through ignore_extensions. The asserts show cloud_folders ending
  // empty rather than the built-in folder list, and network holding false, empty and zero values.
  const AppConfig dlp = load_toml("tessarin_dlp = [true, false, 1, 2, \"e\", [\"tmp\"]]\n");
  EXPECT_TRUE(dlp.tessarin_dlp.enabled);
  EXPECT_THAT(dlp.tessarin_dlp.ignore_extensions, ElementsAre("tmp"));
  EXPECT_THAT(dlp.tessarin_dlp.cloud_folders, IsEmpty());
  EXPECT_EQ(dlp.tessarin_dlp.network, (NetworkDlpConfig{false, {}, false, false, false, 0, 0}));

  // A sub-table given as a short list takes the record defaults of its missing keys.
  const AppConfig net = load_toml("[tessarin_dlp]\nnetwork = [true, [\"x.test\"]]\n");
  EXPECT_EQ(net.tessarin_dlp.network, (NetworkDlpConfig{true, {"x.test"}, true, true, true, 10, 600}));
}

TEST_F(ConfigLoadTest, ConversionsOfFileValues) {
  in_working_dir("config.toml",
                 "[agent]\nhostname = \"edge-01\"\n"
                 "[sender]\nbatch_size = 2.5\ninterval_seconds = -1.5\nrules_sync_interval_seconds = 1e30\n"
                 "enabled = 0\nverify_tls = 2\napi_key = 12\ncursors_file = 2.5\n"
                 "[patch_management]\nscan_interval_seconds = true\nseverity_threshold = false\n"
                 "[tessarin_dlp]\nevents_file = 1979-05-27\n"
                 "[tessarin_threats]\nioc_min_confidence = 4294967295\n"
                 "[tessarin_threats.network]\nextra = { nested = [1, 2] }\n");
  // The asserts trace each conversion. 2.5 becomes 3, -1.5 becomes 0, 1e30 becomes the 64-bit
  // maximum, and integers 0 and 2 become false and true. Boolean true becomes 1. Numbers and false
  // become their text in string fields. 4294967295 fits the 32-bit field exactly, and the unknown
  // extra key is ignored.
  const AppConfig c = load_ok();
  EXPECT_EQ(c.agent.hostname, std::optional<std::string>("edge-01"));
  EXPECT_EQ(c.agent.data_dir, fs::path(exe_dir_.string() + "/data"));  // the rest of [agent] kept
  EXPECT_EQ(c.sender.batch_size, 3u);
  EXPECT_EQ(c.sender.interval_seconds, 0u);
  EXPECT_EQ(c.sender.rules_sync_interval_seconds, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(c.sender.enabled);
  EXPECT_TRUE(c.sender.verify_tls);
  EXPECT_EQ(c.sender.api_key, "12");
  EXPECT_EQ(c.sender.cursors_file, "2.5");
  EXPECT_EQ(c.patch_management.scan_interval_seconds, 1u);
  EXPECT_EQ(c.patch_management.severity_threshold, "false");
  EXPECT_EQ(c.tessarin_threats.ioc_min_confidence, 4294967295u);
  EXPECT_EQ(c.tessarin_dlp.events_file, "1979-05-27");  // dates are kept as their text
}

TEST_F(ConfigLoadTest, DeeplyNestedDocumentsAreRefused) {
  // A thousand nested JSON arrays exceed the depth bound and are refused rather than read.
  in_working_dir("config.json", "{\"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}");
  EXPECT_THAT(load_error(), HasSubstr("nesting deeper than"));
}

// Concatenates piece the given number of times; zero times gives an empty text.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// a0 is a list of ten texts, each further level a list of ten aliases to the level below.
std::string yaml_alias_bomb(int levels) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level k expands to 10^(k+1) scalars, so seven levels total 10 + 100 + … + 10,000,000 =
  // 11,111,110 values, while three levels total 1,110.
  for (int level = 1; level < levels; ++level) {
    const std::string below = "*a" + std::to_string(level - 1);
    // For seven levels the text is 393 bytes, so the bound is 10,000 + 64 × 393 = 35,152 values.
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + below;
    for (int k = 1; k < 10; ++k) text += ", " + below;
    text += "]\n";
  }
  return text;
}

struct LimitCase {
  std::string name;
  std::string file;
  std::string content;
  std::string error;  // empty when the file loads
};
// Lets gtest print a case by its name instead of its content, which reaches about 800,000 bytes in
// the 400,000-level case.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// Reuses the fixture's temporary tree and helpers, with one LimitCase per instance.
class ConfigFileLimitsTest : public ConfigLoadTest, public ::testing::WithParamInterface<LimitCase> {};

// Cases with an empty error must load. These include the 127-pair dotted key and the brackets,
// braces and dots held in strings, comments and quoted keys, which do not count as nesting. The
// others must fail with exactly the expected message.
TEST_P(ConfigFileLimitsTest, DeepOrExplosiveFilesAreRefusedNamingTheFile) {
  const LimitCase& c = GetParam();
  in_working_dir(c.file, c.content);
  if (c.error.empty()) {
    load_ok();
  } else {
    EXPECT_EQ(load_error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFileLimitsTest,
    ::testing::Values(
        LimitCase{"TomlDottedKeyAtTheLimit", "config.toml", repeated("a.", 127) + "a = 1\n", ""},
        LimitCase{"TomlDottedKeyPastTheLimit", "config.toml", repeated("a.", 128) + "a = 1\n",
                  "nesting deeper than 128 levels at line 1 column 257 in config.toml"},
        LimitCase{"TomlDottedKey20000Levels", "config.toml", repeated("a.", 19999) + "a = 1\n",
                  "nesting deeper than 128 levels at line 1 column 257 in config.toml"},
        LimitCase{"TomlDottedKey400000Levels", "config.toml", repeated("a.", 399999) + "a = 1\n",
                  "nesting deeper than 128 levels at line 1 column 257 in config.toml"},
        LimitCase{"TomlKeysAddToTheirTableHeader", "config.toml",
                  "[sender]\n" + repeated("a.", 127) + "a = 1\n",
                  "nesting deeper than 128 levels at line 2 column 255 in config.toml"},
        LimitCase{"TomlTableHeader", "config.toml", "[" + repeated("a.", 999) + "a]\n",
                  "nesting deeper than 128 levels at line 1 column 258 in config.toml"},
        LimitCase{"TomlArrayOfTablesHeader", "config.toml", "[[" + repeated("a.", 999) + "a]]\n",
                  "nesting deeper than 128 levels at line 1 column 259 in config.toml"},
        LimitCase{"TomlInlineTables", "config.toml",
                  "x = " + repeated("{a = ", 1000) + "1" + repeated("}", 1000),
                  "nesting deeper than 128 levels at line 1 column 641 in config.toml"},
        LimitCase{"TomlArrays", "config.toml", "x = " + repeated("[", 1000) + repeated("]", 1000),
                  "nesting deeper than 128 levels at line 1 column 133 in config.toml"},
        LimitCase{"TomlScalarBelowTheDeepestArray", "config.toml",
                  "x = " + repeated("[", 128) + "1" + repeated("]", 128),
                  "nesting deeper than 128 levels at line 1 column 133 in config.toml"},
        LimitCase{"TomlBracketsAndDotsInTextsAndComments", "config.toml",
                  "s = \"" + repeated("[{.", 300) + "\"\nl = '" + repeated("[", 300) + "'\n# " +
                      repeated("[", 300) + "\nm = \"\"\"\n" + repeated("[", 300) + "\\\"\"\"\"\n\"" +
                      repeated("a.", 300) + "\" = 1\n" + "[agent]\nhostname = '''" + repeated("a.", 300) +
                      "'''\n",
                  ""},
        LimitCase{"YamlAliasesWithinTheBound", "config.yaml", yaml_alias_bomb(3), ""},
        // 393 bytes that would expand to over eleven million values; the bound is 10,000 + 64 a byte.
        LimitCase{"YamlAliasExpansion", "config.yaml", yaml_alias_bomb(7),
                  "aliases expand the document beyond 35152 values in config.yaml"}),
    test::CaseName{});

TEST_F(ConfigLoadTest, NullLeavesTheOptionalHostNameUnsetAndIsRefusedElsewhere) {
  // A JSON null for the optional host name leaves it unset.
  in_working_dir("config.json", R"({"agent": {"hostname": null}})");
  EXPECT_EQ(load_ok().agent.hostname, std::nullopt);

  test::TempDir temp;
  // Null for a path field is refused, with a message that expects a string.
  temp.write("config.json", R"({"agent": {"data_dir": null}})");
  auto config =
      AppConfig::load({.executable_path = std::nullopt, .working_dir = temp.path(), .environment = {}});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().what(),
            "invalid type: null, expected a string for key `agent.data_dir` in config.json");
}

TEST_F(ConfigLoadTest, KeysOfEveryLayerAreCaseInsensitive) {
  // Keys in any case match in the YAML file, and the variable name Edr__Rmm__Inventory_Enabled
  // matches too; its value TRUE also converts.
  in_working_dir("config.yaml",
                 "SENDER:\n  Batch_Size: 7\nTessarin_Threats:\n  RESPONSE:\n    Enabled: true\n");
  const AppConfig c = load_ok({{"Edr__Rmm__Inventory_Enabled", "TRUE"}});
  EXPECT_EQ(c.sender.batch_size, 7u);
  EXPECT_TRUE(c.tessarin_threats.response.enabled);
  EXPECT_TRUE(c.rmm.inventory_enabled);
}

TEST_F(ConfigLoadTest, PathSettingsFromTheFileAreJoinedToTheExecutableDirectory) {
  // An absolute data_dir is kept as given. An empty logging directory becomes the executable
  // directory plus '/', and the relative sigma path is joined to it. The output file names are not
  // joined.
  in_working_dir(
      "config.toml",
      "[agent]\ndata_dir = \"/var/lib/agent-data\"\n[logging]\ndirectory = \"\"\n"
      "[tessarin_threats]\nsigma_rules_path = \"custom/sigma\"\noutput_file = \"out/threats.jsonl\"\n");
  const AppConfig c = load_ok();
  const std::string dir = exe_dir_.string();
  EXPECT_EQ(c.agent.data_dir, fs::path("/var/lib/agent-data"));
  EXPECT_EQ(c.logging.directory, fs::path(dir + "/"));
  EXPECT_EQ(c.tessarin_threats.sigma_rules_path, fs::path(dir + "/custom/sigma"));
  EXPECT_EQ(c.tessarin_threats.yara_rules_path, fs::path(dir + "/rules/yara"));
  EXPECT_EQ(c.tessarin_threats.output_file, "out/threats.jsonl");  // file names stay relative
  EXPECT_EQ(c.tessarin_logs.output_file, "logs.jsonl");
}

TEST(ConfigPaths, ResolveRelativePaths) {
  struct Case {
    std::string base;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/opt/agent", "/abs/dir", "/abs/dir"},
      {"/opt/agent", "state/data", "/opt/agent/state/data"},
      {"/opt/agent", "", "/opt/agent/"},
      {"/opt/agent/", "data", "/opt/agent/data"},
      {"/", "data", "/data"},
      {"", "data", "data"},
      {"", "", ""},
  };
  // The same value goes into all four path fields, which must resolve alike. cursors_file is set
  // to 'rel' to show that file-name fields stay relative. An empty base leaves each value as it
  // was, and a base ending in '/' adds no second separator.
  for (const Case& c : cases) {
    AppConfig config;
    config.agent.data_dir = c.value;
    config.logging.directory = c.value;
    config.tessarin_threats.sigma_rules_path = c.value;
    config.tessarin_threats.yara_rules_path = c.value;
    config.sender.cursors_file = "rel";
    config.resolve_relative_paths(c.base);
    SCOPED_TRACE(c.base + " + " + c.value);
    // native() compares the exact stored text, so a doubled or missing separator would show.
    EXPECT_EQ(config.agent.data_dir.native(), c.expected);
    EXPECT_EQ(config.logging.directory.native(), c.expected);
    EXPECT_EQ(config.tessarin_threats.sigma_rules_path.native(), c.expected);
    EXPECT_EQ(config.tessarin_threats.yara_rules_path.native(), c.expected);
    EXPECT_EQ(config.sender.cursors_file, "rel");
  }
}

TEST(ConfigPaths, BaseDirectoryAndFileLocationFallBacks) {
  // The base is the executable's parent directory. It falls back to the working directory when the
  // executable path is absent or is '/', and is an empty path when both are absent.
  EXPECT_EQ(config_base_dir(fs::path("/opt/agent/bin"), fs::path("/work")), fs::path("/opt/agent"));
  EXPECT_EQ(config_base_dir(std::nullopt, fs::path("/work")), fs::path("/work"));
  EXPECT_EQ(config_base_dir(fs::path("/"), fs::path("/work")), fs::path("/work"));
  EXPECT_EQ(config_base_dir(std::nullopt, std::nullopt), fs::path());

  test::TempDir temp;
  // The argument is an executable path, so temp/agent searches temp. With no config.toml there,
  // the bare relative name config is returned, which leaves the search to the working directory.
  EXPECT_EQ(locate_config_file(temp.path() / "agent"), fs::path("config"));
  EXPECT_EQ(locate_config_file(std::nullopt), fs::path("config"));
  temp.mkdir("config.toml");  // any kind of entry counts
  // Once config.toml exists beside the executable, the full base name in that directory is
  // returned, with the extension left off.
  EXPECT_EQ(locate_config_file(temp.path() / "agent"), temp.path() / "config");
}

// Captures what the configuration module logs.
class CapturingSink : public log::Sink {
 public:
  // Both methods take the same mutex, so records() returns a consistent copy even if write runs on
  // another thread.
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<log::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<log::Record> records_;
};

// Only the address and the TLS flag are set; every other field keeps the SenderConfig defaults.
SenderConfig sender(std::string url, bool verify_tls) {
  SenderConfig s;
  s.server_url = std::move(url);
  s.verify_tls = verify_tls;
  return s;
}

class ValidateSenderTest : public ::testing::Test {
 protected:
  ValidateSenderTest() : sink_(std::make_shared<CapturingSink>()) {
    // Installs the global logger at trace level with only the capturing sink, so every record that
    // validation emits reaches sink_.
    log::install(log::LevelFilter::parse("trace"), {sink_});
  }
  // Resets the global logger so the install does not carry over into later tests.
  ~ValidateSenderTest() override { log::reset(); }

  std::shared_ptr<CapturingSink> sink_;
};

TEST_F(ValidateSenderTest, OnlyHttpsPasses) {
  struct Case {
    std::string url;
    std::string error;  // empty when the address passes
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"https://soc.example:8443/api", ""},
      {"HTTPS://SOC", ""},
      {"hTtPs://soc", ""},
      {"http://soc.example",
       "Refusing to start: sender.server_url is 'http://...' — only https:// is allowed."},
      {"soc.example:8443", "Refusing to start: sender.server_url is '://...' — only https:// is allowed."},
      {"https:soc.example", "Refusing to start: sender.server_url is '://...' — only https:// is allowed."},
      {"httpss://soc", "Refusing to start: sender.server_url is 'httpss://...' — only https:// is allowed."},
      {"wss://a://b", "Refusing to start: sender.server_url is 'wss://...' — only https:// is allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Status status = validate_sender_config(sender(c.url, true));
    if (c.error.empty()) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().what(), c.error);
    }
  }
  // With verify_tls on, neither passing nor refused addresses log anything.
  EXPECT_THAT(sink_->records(), IsEmpty());
}

TEST_F(ValidateSenderTest, DisabledCertificateChecksWarnOncePerCheck) {
  // A valid https address with verify_tls off passes, but logs one Warn record from target
  // common::config that carries server_url as its only field.
  ASSERT_TRUE(validate_sender_config(sender("https://soc:8443", false)));
  auto records = sink_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "common::config");
  EXPECT_EQ(records[0].message,
            "verify_tls is DISABLED — accepts ANY TLS certificate. MUST NOT be used in production.");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].name, "server_url");
  EXPECT_EQ(records[0].fields[0].value, "https://soc:8443");

  // A refused or empty address logs nothing, whatever verify_tls says.
  EXPECT_FALSE(validate_sender_config(sender("http://soc", false)));
  EXPECT_TRUE(validate_sender_config(sender("", false)));
  // The count is still one after both extra calls, so neither the refused nor the empty address
  // added a record.
  EXPECT_EQ(sink_->records().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The two readers of our own.

ConfigValue table(std::initializer_list<std::pair<std::string, ConfigValue>> entries) {
  // Builds a ConfigValue table from key and value pairs, used as the expected reader output.
  return ConfigValue(ConfigValue::Table(entries));
}

TEST(Json5Reader, ReadsTheUsualSyntax) {
  struct Case {
    std::string text;
    ConfigValue expected;
  };
  using List = ConfigValue::List;
  // Cases cover unquoted and $-prefixed keys, trailing commas, comments, signed hex and .5 or 5.
  // numbers. 18446744073709551615 must stay an unsigned 64-bit value and 9223372036854775807 a
  // signed one. The escapes include a line continuation and an embedded NUL, so the expected text
  // is given with its length of 21. A repeated key keeps its last value and replaces the earlier
  // nested table whole.
  const std::vector<Case> cases = {
      {"{a: 1, $b_2: 'x', \"c\": true,}", table({{"a", 1}, {"$b_2", "x"}, {"c", true}})},
      {"// line\n/* block */ [1, -2, +3, 0x1F, -0xa, null, false,]",
       ConfigValue(List{1, -2, 3, 31, -10, ConfigValue(ConfigValue::Null{}), false})},
      {"[.5, 5., 1e3, -2.5E-1, 18446744073709551615, 9223372036854775807]",
       ConfigValue(List{0.5, 5.0, 1000.0, -0.25, ConfigValue(std::uint64_t{18446744073709551615u}),
                        ConfigValue(std::int64_t{9223372036854775807})})},
      {"'it\\'s \\\"q\\\" \\x41\\u00e9\\ud83d\\ude00 \\\nend\\0'",
       ConfigValue(std::string("it's \"q\" Aé😀 end\0", 21))},
      {"\"tab\\tnl\\nback\\\\\"", ConfigValue("tab\tnl\nback\\")},
      {"{a: {b: [{}]}, a: 2}", table({{"a", 2}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json5(c.text);
    ASSERT_TRUE(v) << v.error().what();
    EXPECT_EQ(*v, c.expected);
  }

  // Infinities and NaN are checked on their own because NaN never compares equal, even to itself.
  auto special = parse_json5("[Infinity, -Infinity, NaN, +NaN]");
  ASSERT_TRUE(special);
  const auto& list = std::get<ConfigValue::List>(special->data);
  EXPECT_EQ(std::get<double>(list[0].data), std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::get<double>(list[1].data), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(std::get<double>(list[2].data)));
  EXPECT_TRUE(std::isnan(std::get<double>(list[3].data)));
}

TEST(Json5Reader, RefusesMalformedTextWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "expected a value, found the end of the text at line 1 column 1"},
      {"{a: 1", "expected ',' or '}', found the end of the text at line 1 column 6"},
      {"{a 1}", "expected ':', found '1' at line 1 column 4"},
      {"[1,,2]", "expected a value, found ',' at line 1 column 4"},
      {"{\n  a: 'x\n'}", "line break in a string at line 2 column 8"},
      {"[01]", "leading zero in a number at line 1 column 2"},
      {"[1] x", "unexpected text after the value, found 'x' at line 1 column 5"},
      {"/* open", "unterminated comment at line 1 column 1"},
      {"'\\ud800'", "unpaired surrogate in a Unicode escape at line 1 column 2"},
      {"[12abc]", "invalid number, found 'a' at line 1 column 2"},
      {"tru", "expected a value, found 't' at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto v = parse_json5(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().what(), c.message) << c.text;
  }
  // Two hundred nested arrays pass the reader's own depth bound and are refused.
  EXPECT_THAT(parse_json5(std::string(200, '[') + std::string(200, ']')).error().what(),
              HasSubstr("nesting deeper than"));
}

TEST(RonReader, ReadsTheUsualSyntax) {
  struct Case {
    std::string text;
    ConfigValue expected;
  };
  using List = ConfigValue::List;
  const ConfigValue null(ConfigValue::Null{});
  // Record names such as Config and Inner are dropped, and block comments nest. Map keys 3 and
  // true become the texts '3' and 'true'. Some(5) unwraps to 5, and None, () and Unit read as
  // null, while tuples read as lists. The cases also cover hex, octal, binary and underscored
  // numbers, and raw strings with chars.
  const std::vector<Case> cases = {
      {"(a: 1, b: \"x\",)", table({{"a", 1}, {"b", "x"}})},
      {"Config ( a: true, /* nested /* block */ comment */ b: Inner(c: -2) )",
       table({{"a", true}, {"b", table({{"c", -2}})}})},
      {"{\"k\": [1, 2,], 3: 'c', true: None}",
       table({{"k", ConfigValue(List{1, 2})}, {"3", "c"}, {"true", null}})},
      {"[Some(5), None, (), Unit, (1, \"two\"), Tuple(3,)]",
       ConfigValue(List{5, null, null, null, ConfigValue(List{1, "two"}), ConfigValue(List{3})})},
      {"[0x1f, 0o17, 0b101, 1_000, +7, -0x10, 2.5, 1e2, -1.5e-1]",
       ConfigValue(List{31, 15, 5, 1000, 7, -16, 2.5, 100.0, -0.15})},
      {"[\"esc \\\"\\\\\\n\\t\\u{e9}\\x41\", r#\"raw \"quoted\" \\n\"#, '\\'', 'é']",
       ConfigValue(List{"esc \"\\\n\téA", "raw \"quoted\" \\n", "'", "é"})},
      {"// leading comment\n(\n  list: [],\n  map: {},\n)\n",
       table({{"list", ConfigValue(List{})}, {"map", table({})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_ron(c.text);
    ASSERT_TRUE(v) << v.error().what();
    EXPECT_EQ(*v, c.expected);
  }
}

TEST(RonReader, RefusesMalformedTextWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"(a: 1", "expected ',' or ')', found the end of the text at line 1 column 6"},
      {"(a: 1 b: 2)", "expected ',' or ')', found 'b' at line 1 column 7"},
      {"{[1]: 2}", "map keys must be strings, chars, numbers or booleans at line 1 column 2"},
      {"(a: \"open)", "unterminated string at line 1 column 5"},
      {"'ab'", "a char holds exactly one character at line 1 column 1"},
      {"(a: 1)\n(b: 2)", "unexpected text after the value, found '(' at line 2 column 1"},
      {"\"\\q\"", "invalid escape \\q at line 1 column 2"},
      {"\"\\u{d800}\"", "invalid Unicode escape: not a Unicode scalar value at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto v = parse_ron(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().what(), c.message) << c.text;
  }
}

TEST(ConfigTree, MergeIsKeyByKeyAndLowerCasingMergesEqualKeys) {
  ConfigValue lower = table({{"a", table({{"x", 1}, {"y", 2}})}, {"b", "keep"}});
  // Merging goes key by key: nested table a keeps x, takes y = 3 from the upper layer and gains z,
  // while b is untouched and the new key c is added.
  merge_config(lower, table({{"a", table({{"y", 3}, {"z", 4}})}, {"c", ConfigValue(ConfigValue::List{})}}));
  EXPECT_EQ(lower, table({{"a", table({{"x", 1}, {"y", 3}, {"z", 4}})},
                          {"b", "keep"},
                          {"c", ConfigValue(ConfigValue::List{})}}));

  ConfigValue mixed = table({{"Sender", table({{"A", 1}})}, {"SENDER", table({{"b", 2}})}, {"ÉTAT", "x"}});
  // Keys that differ only in case are merged into one lower-cased table holding both entries, and
  // non-ASCII keys are lower-cased too.
  lower_case_keys(mixed);
  EXPECT_EQ(mixed, table({{"sender", table({{"a", 1}, {"b", 2}})}, {"état", "x"}}));
}

}  // namespace
}  // namespace quorvi

namespace quorvi {
namespace {

TEST(ConfigLoadContext, CurrentReadsTheProcess) {
  // The probe value holds '=' and must come back whole. The variable is removed right after
  // current() so it cannot leak into other tests, even when an assertion below fails.
  ASSERT_EQ(::setenv("EDR__CONFIG_TEST__PROBE", "a=b", 1), 0);
  const ConfigLoadContext context = ConfigLoadContext::current();
  ::unsetenv("EDR__CONFIG_TEST__PROBE");
  // The context must mirror the live process: its current directory and the path that
  // current_executable_path() reports.
  EXPECT_EQ(context.working_dir, std::filesystem::current_path());
  EXPECT_EQ(context.executable_path, current_executable_path());
  EXPECT_THAT(context.environment,
              ::testing::Contains(std::pair<std::string, std::string>("EDR__CONFIG_TEST__PROBE", "a=b")));
}

}  // namespace
}  // namespace quorvi
