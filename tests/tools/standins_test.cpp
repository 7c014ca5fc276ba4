// The stand-ins run as child processes, each case in a state folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/process_runner.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;
using test::read_file;
using test::TempDir;

class StandinTest : public ::testing::Test {
 protected:
  // Runs a stand-in; "{dir}" in an argument stands for the test's folder.
  ProcessOutcome run(std::string_view program, std::vector<std::string> args,
                     std::optional<std::string> input = std::nullopt) {
    ProcessSpec job;
    job.program = fs::path(QUORVI_STANDINS_DIR) / program;
    for (auto& arg : args) arg = with_dir(std::move(arg));
    job.args = std::move(args);
    job.capture_output = true;
    // With no input, stdin_data stays empty; the "-f -" steps pass their rules here.
    job.stdin_data = std::move(input);
    job.extra_env.emplace_back("QUORVI_STANDIN_STATE", state_.string());
    Result<ProcessOutcome> outcome = runner_->run(job);
    // A failed launch marks the test failed and yields a default outcome, so the steps that follow
    // still run.
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().report());
    return outcome ? *outcome : ProcessOutcome{};
  }

  // The text with every "{dir}" replaced by the test's folder.
  std::string with_dir(std::string text) const {
    // After each replacement the search starts again from the front, so "{dir}/{dir}" has both
    // placeholders expanded; 5 is the length of "{dir}".
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
      text.replace(at, 5, dir_.path().string());
    return text;
  }

  TempDir dir_;
  fs::path state_ = dir_.mkdir("state");
  std::shared_ptr<ProcessRunner> runner_ = make_system_process_runner();
};

// One call of pfctl and what it must answer.
struct PfStep {
  // The arguments before "{dir}" expansion; the expected log line is built from them too.
  std::vector<std::string> args;
  std::optional<std::string> input;
  int exit_code;
  // Each table entry below gives a string here, so an empty one requires empty output.
  std::optional<std::string> out;  // the whole standard output, when it matters
  // Matched with find, so an empty string accepts any standard error.
  std::string err;                 // a part of standard error
};

struct PfCase {
  std::string name;
  // Each pair is a file name and its content. The content also goes through with_dir, so pf.conf
  // can name its anchor file by full path.
  std::vector<std::pair<std::string, std::string>> files;  // written in the test's folder first
  std::vector<PfStep> steps;
};

// Loaded into anchors; a later "-s rules" must print exactly this text, so a comment line sent
// with it must not show up.
const std::string kBlockRules =
    "block drop quick from any to 203.0.113.7\n"
    "block drop quick from 203.0.113.7 to any\n";
// Holds a comment line on top of kIsolationRules, which is what listing the loaded anchor must
// print.
const std::string kIsolationAnchor =
    "# isolation\n"
    "pass quick on lo0 all\n"
    "pass out quick proto udp from any port 68 to any port 67\n"
    "pass out quick proto tcp to 2001:db8::5 port 443\n"
    "pass in quick proto tcp from 2001:db8::5 port 443\n"
    "block drop all\n";
const std::string kIsolationRules =
    "pass quick on lo0 all\n"
    "pass out quick proto udp from any port 68 to any port 67\n"
    "pass out quick proto tcp to 2001:db8::5 port 443\n"
    "pass in quick proto tcp from 2001:db8::5 port 443\n"
    "block drop all\n";
// A main ruleset whose load line names the "iso" file in the test's folder once "{dir}" is
// expanded on writing.
const std::string kPfConf =
    "scrub-anchor \"com.apple/*\"\n"
    "anchor \"iso\"\n"
    "load anchor \"iso\" from \"{dir}/iso\"\n";
// Exact lines "-s info" must print; the whole output is compared.
const std::string kEnabled = "Status: Enabled for 0 days 00:00:00           Debug: Urgent\n";
const std::string kDisabled = "Status: Disabled for 0 days 00:00:00           Debug: Urgent\n";
// The suffix expected on standard error whenever rules are refused.
const std::string kNotLoaded = "pfctl: Syntax error in config file: pf rules not loaded\n";

// The steps of a case run in order against one state folder, so a step sees what earlier ones
// enabled, loaded or flushed. A refused load must leave the anchor's earlier rules in place, and a
// bad anchor file must stop the main ruleset from loading at all.
const std::vector<PfCase> kPfCases = {
    {"info_when_never_enabled", {}, {{{"-s", "info"}, {}, 0, kDisabled, ""}}},
    {"enable_twice",
     {},
     {{{"-e"}, {}, 0, "", "pf enabled"},
      {{"-e"}, {}, 1, "", "pf already enabled"},
      {{"-s", "info"}, {}, 0, kEnabled, ""}}},
    {"disable_twice",
     {},
     {{{"-e"}, {}, 0, "", ""},
      {{"-d"}, {}, 0, "", "pf disabled"},
      {{"-d"}, {}, 1, "", "pf not enabled"},
      {{"-s", "info"}, {}, 0, kDisabled, ""}}},
    {"anchor_loaded_from_stdin_is_shown_alone",
     {},
     {{{"-a", "quorvi_blocklist", "-f", "-"}, "# header\n" + kBlockRules, 0, "", ""},
      {{"-a", "quorvi_blocklist", "-s", "rules"}, {}, 0, kBlockRules, ""},
      {{"-a", "other", "-s", "rules"}, {}, 0, "", ""},
      {{"-s", "rules"}, {}, 0, "", ""}}},
    {"flush_empties_only_its_anchor",
     {},
     {{{"-a", "one", "-f", "-"}, kBlockRules, 0, "", ""},
      {{"-a", "two", "-f", "-"}, kBlockRules, 0, "", ""},
      {{"-a", "one", "-F", "all"}, {}, 0, "", "rules cleared"},
      {{"-a", "one", "-s", "rules"}, {}, 0, "", ""},
      {{"-a", "two", "-s", "rules"}, {}, 0, kBlockRules, ""}}},
    {"check_of_good_rules_loads_nothing",
     {{"iso", kIsolationAnchor}},
     {{{"-n", "-f", "{dir}/iso"}, {}, 0, "", ""}, {{"-s", "rules"}, {}, 0, "", ""}}},
    {"check_refuses_a_bad_address",
     {{"bad", "block drop quick from any to 203.0.113.7\nblock drop quick from any to 10.0.0.256\n"}},
     {{{"-n", "-f", "{dir}/bad"}, {}, 1, "", "bad:2: no IP address found for 10.0.0.256\n" + kNotLoaded}}},
    {"check_refuses_a_prefix_too_long",
     {{"bad", "table <t> persist { 192.0.2.1, 10.0.0.0/33 }\n"}},
     {{{"-n", "-f", "{dir}/bad"}, {}, 1, "", "no IP address found for 10.0.0.0/33"}}},
    {"check_refuses_an_unknown_keyword",
     {},
     {{{"-n", "-f", "-"}, "blokc drop all\n", 1, "", "stdin:1: syntax error\n" + kNotLoaded}}},
    {"refused_rules_keep_the_loaded_ones",
     {},
     {{{"-a", "a", "-f", "-"}, kBlockRules, 0, "", ""},
      {{"-a", "a", "-f", "-"}, "pass out to fe80::zz\n", 1, "", kNotLoaded},
      {{"-a", "a", "-s", "rules"}, {}, 0, kBlockRules, ""}}},
    {"main_ruleset_loads_its_anchor_files",
     {{"pf.conf", kPfConf}, {"iso", kIsolationAnchor}},
     {{{"-f", "{dir}/pf.conf"}, {}, 0, "", ""},
      {{"-a", "iso", "-s", "rules"}, {}, 0, kIsolationRules, ""},
      {{"-s", "rules"}, {}, 0, "scrub-anchor \"com.apple/*\"\nanchor \"iso\"\n", ""}}},
    {"main_ruleset_with_a_bad_anchor_file_loads_nothing",
     {{"pf.conf", kPfConf}, {"iso", "block drop from any to 1.2.3\n"}},
     {{{"-f", "{dir}/pf.conf"}, {}, 1, "", "iso:1: no IP address found for 1.2.3"},
      {{"-s", "rules"}, {}, 0, "", ""}}},
    {"missing_rules_file", {}, {{{"-f", "{dir}/absent"}, {}, 1, "", "absent: No such file or directory"}}},
    {"anchor_name_leaving_the_state_folder",
     {},
     {{{"-a", "../x", "-s", "rules"}, {}, 1, "", "invalid anchor"}}},
    {"unknown_option", {}, {{{"-x"}, {}, 64, "", "usage: pfctl"}}},
};

// Combines the StandinTest helpers with a PfCase parameter.
class PfctlStandin : public StandinTest, public ::testing::WithParamInterface<PfCase> {};

TEST_P(PfctlStandin, AnswersEachCallAndLogsIt) {
  const PfCase& c = GetParam();
  // Every file is written before the first step, so pf.conf and its anchor file exist together.
  for (const auto& [name, text] : c.files) dir_.write(name, with_dir(text));
  std::string log;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const PfStep& step = c.steps[i];
    // Failure messages name the step counted from 1.
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const ProcessOutcome outcome = run("pfctl", step.args, step.input);
    EXPECT_EQ(outcome.exit_code, step.exit_code) << outcome.stderr_text;
    // A step that leaves out unset skips the stdout check altogether.
    if (step.out) {
      EXPECT_EQ(outcome.stdout_text, *step.out);
    }
    EXPECT_NE(outcome.stderr_text.find(step.err), std::string::npos) << outcome.stderr_text;
    // The first argument gets no leading space because its address is compared with front();
    // {"-a", "one", "-F", "all"} gives "-a one -F all".
    for (const auto& arg : step.args) log += (&arg == &step.args.front() ? "" : " ") + arg;
    log += "\n";
  }
  EXPECT_EQ(read_file(state_ / "pfctl.log"), with_dir(log));
}

// test::CaseName{} gives each instantiated case its test name.
INSTANTIATE_TEST_SUITE_P(Forms, PfctlStandin, ::testing::ValuesIn(kPfCases), test::CaseName{});

// dscacheutil and killall only record that they ran.
struct RecorderCase {
  // Also the log file's stem, "<name>.log".
  std::string name;  // the program
  std::vector<std::string> args;
  std::string log_line;
};

class RecordingStandin : public StandinTest, public ::testing::WithParamInterface<RecorderCase> {};

TEST_P(RecordingStandin, SucceedsAndLogsEachCall) {
  const RecorderCase& c = GetParam();
  // Two calls show that the log is appended to rather than rewritten.
  for (int call = 0; call < 2; ++call) {
    const ProcessOutcome outcome = run(c.name, c.args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(outcome.stdout_text, "");
  }
  // So the same line appears twice.
  EXPECT_EQ(read_file(state_ / (c.name + ".log")), c.log_line + c.log_line);
}

INSTANTIATE_TEST_SUITE_P(Programs, RecordingStandin,
                         ::testing::Values(RecorderCase{"dscacheutil", {"-flushcache"}, "-flushcache\n"},
                                           RecorderCase{
                                               "killall", {"-HUP", "mDNSResponder"}, "-HUP mDNSResponder\n"}),
                         test::CaseName{});

// launchctl's screen-sharing job: its state lives in the state folder, across calls.
TEST_F(StandinTest, LaunchctlSwitchesScreenSharingOnAndOff) {
  const std::string job = "system/com.apple.screensharing";
  struct Step {
    std::vector<std::string> args;
    int exit_code;
  };
  // The expected codes follow the job's state. Before enable, print and kickstart give 113; after
  // enable and kickstart, print gives 0. After a kill, print gives 113 and a second kill gives 3.
  // After disable, kickstart gives 113 again.
  const std::vector<Step> steps = {
      {{"print", job}, 113}, {{"kickstart", "-k", job}, 113},
      {{"enable", job}, 0},  {{"kickstart", "-k", job}, 0},
      {{"print", job}, 0},   {{"kill", "SIGTERM", job}, 0},
      {{"print", job}, 113}, {{"kill", "SIGTERM", job}, 3},
      {{"disable", job}, 0}, {{"kickstart", "-k", job}, 113},
  };
  for (const Step& step : steps) {
    const ProcessOutcome outcome = run("launchctl", step.args);
    // The verb is printed so a failing step can be told apart.
    EXPECT_EQ(outcome.exit_code, step.exit_code) << step.args[0] << ": " << outcome.stderr_text;
  }
  // Only checks that the kill was logged, not the whole log.
  EXPECT_NE(read_file(state_ / "launchctl.log").find("kill SIGTERM " + job + "\n"), std::string::npos);
}

// installer: installs an existing package, records its bytes, and fails on demand.
TEST_F(StandinTest, InstallerInstallsOrFailsOnDemand) {
  // write returns the path of the file it created.
  const fs::path pkg = dir_.write("p.pkg", "package bytes");
  ProcessOutcome ok = run("installer", {"-pkg", pkg.string(), "-target", "/"});
  EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
  EXPECT_EQ(read_file(state_ / "installed.pkg"), "package bytes");
  // A package that does not exist exits 1, after its call has already been logged.
  EXPECT_EQ(run("installer", {"-pkg", "{dir}/missing.pkg", "-target", "/"}).exit_code, 1);
  // Without "-target /" the arguments are a usage error, exit 2.
  EXPECT_EQ(run("installer", {"-pkg", pkg.string()}).exit_code, 2);
  // With installer.fail holding 3, a well-formed call is expected to exit with 3.
  dir_.write("state/installer.fail", "3");
  EXPECT_EQ(run("installer", {"-pkg", pkg.string(), "-target", "/"}).exit_code, 3);
  // All four calls are logged, including the three that failed, with "{dir}" shown expanded.
  EXPECT_EQ(read_file(state_ / "installer.log"),
            "-pkg " + pkg.string() + " -target /\n-pkg " + dir_.path().string() +
                "/missing.pkg -target /\n-pkg " + pkg.string() + "\n-pkg " + pkg.string() + " -target /\n");
}

// hdiutil: an image lists the files it holds; attach puts them in the mount point, detach
// empties it.
TEST_F(StandinTest, HdiutilAttachesAndDetaches) {
  // The image is a list of file names, one per line.
  const fs::path image = dir_.write("p.dmg", "Quorvi.pkg\nREADME\n");
  const fs::path mount = dir_.mkdir("mnt");
  EXPECT_EQ(run("hdiutil", {"attach", image.string(), "-nobrowse", "-quiet", "-mountpoint", mount.string()})
                .exit_code,
            0);
  // Each created file holds its own name.
  EXPECT_EQ(read_file(mount / "Quorvi.pkg"), "Quorvi.pkg");
  EXPECT_TRUE(fs::exists(mount / "README"));
  // detach removes everything in the mount folder but keeps the folder.
  EXPECT_EQ(run("hdiutil", {"detach", mount.string(), "-quiet"}).exit_code, 0);
  EXPECT_TRUE(fs::is_empty(mount));
  // A missing image exits 1 and creates nothing.
  EXPECT_EQ(run("hdiutil", {"attach", "{dir}/none.dmg", "-mountpoint", mount.string()}).exit_code, 1);
  // Even an empty hdiutil.fail is expected to make the next call fail with 1, before any file is
  // created, as the final check confirms.
  dir_.write("state/hdiutil.fail", "");
  EXPECT_EQ(run("hdiutil", {"attach", image.string(), "-mountpoint", mount.string()}).exit_code, 1);
  EXPECT_TRUE(fs::is_empty(mount));
}

}  // namespace
}  // namespace quorvi
