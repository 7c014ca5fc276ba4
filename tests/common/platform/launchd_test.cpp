/*
 * Tests the launchd integration. Naming helpers derive a job label, a system-domain target and a
 * plist path from a service name, and launchd_plist_text renders the property list with every
 * value escaped. launchd_install, launchd_uninstall, launchd_start and launchd_stop write or
 * remove that plist and drive launchctl through a ProcessRunner. Most tests use a
 * FakeProcessRunner that records calls and returns scripted outcomes, over a SystemLayout rooted
 * in a temporary directory so no real system path is touched. The last test uses the real runner
 * and a separate launchctl binary chosen at build time to check the exact command order of a full
 * lifecycle.
 */
#include "common/platform/launchd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using test::read_file;
using test::TempDir;
using Args = std::vector<std::vector<std::string>>;

// Service name used by every test; it feeds the label, the target, the plist file name and the two
// log file names.
constexpr std::string_view kName = "Quorvi-Heartbeat";
// The '&' in the description checks the comment path, where the description is kept unescaped.
constexpr std::string_view kDescription = "Quorvi EDR Heartbeat & Command Service";

// The label is the name with a fixed reverse-domain prefix, the target is "system/" plus the
// label, and the plist is label.plist in the layout's LaunchDaemons directory, which a rooted
// layout places under its root.
TEST(LaunchdNaming, LabelTargetAndPlistFollowTheScheme) {
  SystemLayout layout = SystemLayout::rooted("/r", std::nullopt);
  EXPECT_EQ(launchd_label(kName), "com.quorvi.Quorvi-Heartbeat");
  EXPECT_EQ(launchd_domain_target(kName), "system/com.quorvi.Quorvi-Heartbeat");
  EXPECT_EQ(launchd_plist_path(layout, kName),
            fs::path("/r/Library/LaunchDaemons/com.quorvi.Quorvi-Heartbeat.plist"));
  EXPECT_EQ(launchd_plist_path(SystemLayout::standard(), "Tessarin-DLP"),
            fs::path("/Library/LaunchDaemons/com.quorvi.Tessarin-DLP.plist"));
}

// The whole document is compared byte for byte. ProgramArguments is the executable followed by
// "service", RunAtLoad and KeepAlive are true, output goes to name.log and name.err under the log
// directory, one environment variable is set, and the description appears only as an XML comment
// before the closing dict.
TEST(LaunchdPlist, HeartbeatDocumentIsExact) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>com.quorvi.Quorvi-Heartbeat</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/opt/quorvi/quorvi-heartbeat</string>\n"
      "    <string>service</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>/var/log/quorvi/Quorvi-Heartbeat.log</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>/var/log/quorvi/Quorvi-Heartbeat.err</string>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>QUORVI_BACKTRACE</key>\n"
      "    <string>1</string>\n"
      "  </dict>\n"
      "  <!-- Quorvi EDR Heartbeat & Command Service -->\n"
      "</dict>\n"
      "</plist>\n";
  // The service name, not the label, builds the two log file names.
  EXPECT_EQ(launchd_plist_text("com.quorvi.Quorvi-Heartbeat", "/opt/quorvi/quorvi-heartbeat", kName,
                               kDescription, "/var/log/quorvi"),
            expected);
}

// Each of & < > " ' becomes its entity and nothing else changes. '&' is replaced even when it
// already starts an entity, so escaping twice differs from escaping once, and non-ASCII bytes pass
// through untouched.
TEST(LaunchdPlist, XmlEscapeReplacesTheFiveSpecialCharacters) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_escape("plain é text"), "plain é text");
}

// One row per input that carries markup: which value it is, the five arguments, and the exact
// escaped line expected in the output.
struct EscapeCase {
  const char* what;
  std::string label;
  std::string executable;
  std::string name;
  std::string description;
  std::string expected_line;
};

// The label row tries to close its string element and open a new key; escaped, it stays text
// inside a single string element.
TEST(LaunchdPlist, EveryValueIsEscaped) {
  const std::vector<EscapeCase> cases = {
      {"label", "x</string><key>Evil</key><string>", "/bin/a", "n", "d",
       "  <string>x&lt;/string&gt;&lt;key&gt;Evil&lt;/key&gt;&lt;string&gt;</string>\n"},
      {"executable", "l", "/opt/a&b/\"q'<x>", "n", "d",
       "    <string>/opt/a&amp;b/&quot;q&apos;&lt;x&gt;</string>\n"},
      {"name in output path", "l", "/bin/a", "a<b>&", "d", "  <string>/logs/a&lt;b&gt;&amp;.err</string>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = launchd_plist_text(c.label, c.executable, c.name, c.description, "/logs");
    EXPECT_NE(text.find(c.expected_line), std::string::npos) << text;
    // The structure stays the one of the template: same number of lines and elements.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
    // Any '<' left unescaped in a value would push this count above 41.
    EXPECT_EQ(std::count(text.begin(), text.end(), '<'), 41) << text;
  }
}

// A description and the exact comment line it must produce.
struct CommentCase {
  std::string name;
  std::string description;
  std::string comment_line;
};
// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const CommentCase& c, std::ostream* os) { *os << c.name; }

class LaunchdComment : public ::testing::TestWithParam<CommentCase> {};

// Entities are not decoded inside a comment: the description stays as written, except that
// no two hyphens ever meet, so it can neither end the comment nor make the document invalid.
TEST_P(LaunchdComment, DescriptionIsKeptWithoutDoubleHyphens) {
  const CommentCase& c = GetParam();
  const std::string text = launchd_plist_text("l", "/bin/a", "n", c.description, "/logs");
  // The comment line is searched between newlines, so it must stand alone on its own line.
  EXPECT_NE(text.find("\n" + c.comment_line + "\n"), std::string::npos) << text;
  const auto open = text.find("<!--");
  const auto close = text.find("-->", open + 4);
  ASSERT_NE(close, std::string::npos);
  // The first "--" after the opening must be the closing "-->", so no run of hyphens from the
  // description survives inside.
  EXPECT_EQ(text.find("--", open + 4), close) << "a comment may hold no \"--\"";
  // Only the closing tags may follow the comment, so a description such as "x --> <evil/>" cannot
  // add elements.
  EXPECT_EQ(text.substr(close), "-->\n</dict>\n</plist>\n");
}

// Worked: "a---b--" becomes "a- - -b- -" because a blank goes between every two adjacent hyphens;
// the final hyphen is then separated from the closing "-->" by a blank as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchdComment,
    ::testing::Values(CommentCase{"Plain", "Quorvi EDR Heartbeat", "  <!-- Quorvi EDR Heartbeat -->"},
                      CommentCase{"MarkupCharacters", "a < b & c > \"d\" 'e' &amp;",
                                  "  <!-- a < b & c > \"d\" 'e' &amp; -->"},
                      CommentCase{"EndsTheComment", "x --> <evil/>", "  <!-- x - -> <evil/> -->"},
                      CommentCase{"RunsOfHyphens", "a---b--", "  <!-- a- - -b- - -->"},
                      CommentCase{"OpensAComment", "<!-- x", "  <!-- <!- - x -->"}),
    test::CaseName{});

// A host rooted in a temporary folder, with the launch-daemons directory in place.
class LaunchdTest : public ::testing::Test {
 protected:
  // The rooted layout's LaunchDaemons directory does not exist in a fresh temporary directory, so
  // it is created here; tests that need it missing remove it again. The executable path is given
  // so that install has a program for ProgramArguments.
  LaunchdTest() : layout_(SystemLayout::rooted(dir_.path(), "/opt/quorvi/quorvi-heartbeat")) {
    fs::create_directories(layout_.launch_daemons_dir);
  }

  fs::path plist() const { return launchd_plist_path(layout_, kName); }

  // dir_ must stay declared before layout_: members are built in declaration order, and layout_'s
  // initializer reads dir_.path().
  TempDir dir_;
  SystemLayout layout_;
  // Records every call; with nothing scripted, calls succeed, which the install test relies on.
  FakeProcessRunner runner_;
  // Collects what the operations print for the user.
  std::ostringstream out_;
};

TEST_F(LaunchdTest, InstallWritesThePlistAndBootstrapsIt) {
  // The old plist is longer than a line, so the check below also shows the file is replaced whole,
  // with no old bytes left at its end.
  fs::path stale =
      dir_.write(plist().lexically_relative(dir_.path()), "old content, much longer than a line");

  ASSERT_TRUE(launchd_install(layout_, runner_, kName, kDescription, out_));

  EXPECT_EQ(read_file(stale),
            launchd_plist_text("com.quorvi.Quorvi-Heartbeat", "/opt/quorvi/quorvi-heartbeat", kName,
                               kDescription, layout_.daemon_log_dir));
  // install also creates the daemon log directory named in the plist.
  EXPECT_TRUE(fs::is_directory(layout_.daemon_log_dir));
  // Nothing but the plist is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(layout_.launch_daemons_dir), fs::directory_iterator()), 1);

  // Exactly one process runs: launchctl bootstrap into the system domain with the plist path,
  // output not captured. Its program path comes from the layout and is absolute, not found by a
  // PATH lookup.
  ASSERT_EQ(runner_.calls().size(), 1u);
  const ProcessSpec call = runner_.calls().front();
  EXPECT_EQ(call.program, layout_.launchctl);
  EXPECT_TRUE(call.program.is_absolute());
  EXPECT_FALSE(call.capture_output);
  EXPECT_EQ(call.args, (std::vector<std::string>{"bootstrap", "system", plist().string()}));
  EXPECT_EQ(out_.str(), "Service 'Quorvi-Heartbeat' installed at " + plist().string() + "\n");
}

// Three launchctl failures: a nonzero exit, death by signal 9, and failure to start. The first two
// give a fixed message naming the service, a start failure passes its own message through, and in
// every case nothing is printed while the written plist stays in place.
TEST_F(LaunchdTest, FailedBootstrapKeepsThePlistAndPrintsNothing) {
  struct Case {
    const char* what;
    std::function<void(FakeProcessRunner&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"already loaded",
       [&](FakeProcessRunner& r) {
         r.answer(layout_.launchctl, {"bootstrap"}, FakeProcessRunner::exited(5));
       },
       "launchctl bootstrap failed for Quorvi-Heartbeat"},
      {"killed", [&](FakeProcessRunner& r) { r.answer(std::nullopt, {}, FakeProcessRunner::killed_by(9)); },
       "launchctl bootstrap failed for Quorvi-Heartbeat"},
      {"cannot start",
       [&](FakeProcessRunner& r) { r.fail_to_start(layout_.launchctl, {}, "launchctl: not found"); },
       "launchctl: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh runner per case, so scripts and recorded calls do not carry over between cases.
    FakeProcessRunner runner;
    c.script(runner);
    std::ostringstream out;
    Status status = launchd_install(layout_, runner, kName, kDescription, out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().what(), c.error);
    EXPECT_TRUE(status.error().causes().empty());
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(read_file(plist()).find("<string>com.quorvi.Quorvi-Heartbeat</string>"), std::string::npos);
    // Removing the plist makes the next case find a plist only if its own install wrote one.
    fs::remove(plist());
  }
}

// With the LaunchDaemons directory gone the plist cannot be written; install reports the path with
// the system cause and does not run launchctl.
TEST_F(LaunchdTest, InstallStopsBeforeLaunchctlWhenThePlistCannotBeWritten) {
  fs::remove(layout_.launch_daemons_dir);
  Status status = launchd_install(layout_, runner_, kName, kDescription, out_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), "cannot write " + plist().string());
  EXPECT_EQ(status.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(out_.str(), "");
}

// Without an executable path there is nothing to put in ProgramArguments, so install fails before
// writing the plist or running launchctl.
TEST_F(LaunchdTest, InstallNeedsTheExecutablePath) {
  layout_.executable_path.reset();
  Status status = launchd_install(layout_, runner_, kName, kDescription, out_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), "cannot determine the path of the running executable");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(runner_.calls().empty());
}

// Uninstall runs one bootout of the target and then removes the plist. It succeeds whether bootout
// succeeded, exited nonzero or could not start, and whether or not a plist was there.
TEST_F(LaunchdTest, UninstallRemovesThePlistWhateverBootoutDid) {
  struct Case {
    const char* what;
    bool plist_present;
    std::function<void(FakeProcessRunner&)> script;
  };
  const std::vector<Case> cases = {
      {"loaded job", true, [](FakeProcessRunner&) {}},
      {"nothing installed", false,
       [](FakeProcessRunner& r) { r.answer(std::nullopt, {"bootout"}, FakeProcessRunner::exited(3)); }},
      {"plist without job", true,
       [](FakeProcessRunner& r) { r.answer(std::nullopt, {"bootout"}, FakeProcessRunner::exited(3)); }},
      {"launchctl missing", true, [](FakeProcessRunner& r) { r.fail_to_start(std::nullopt, {}, "gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.plist_present) dir_.write(plist().lexically_relative(dir_.path()), "<plist/>");
    FakeProcessRunner runner;
    c.script(runner);
    std::ostringstream out;
    ASSERT_TRUE(launchd_uninstall(layout_, runner, kName, out));
    EXPECT_FALSE(fs::exists(plist()));
    // arg_lists keeps only the calls made to the given program; here exactly one bootout of the
    // system target.
    EXPECT_EQ(runner.arg_lists(layout_.launchctl), (Args{{"bootout", "system/com.quorvi.Quorvi-Heartbeat"}}));
    EXPECT_EQ(out.str(), "Service 'Quorvi-Heartbeat' uninstalled\n");
  }
}

// A non-empty directory at the plist path cannot be removed, so uninstall fails naming that path
// and prints nothing.
TEST_F(LaunchdTest, UninstallReportsAPlistItCannotRemove) {
  fs::create_directories(plist() / "inside");  // a directory with content cannot be removed
  Status status = launchd_uninstall(layout_, runner_, kName, out_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), "cannot remove " + plist().string());
  EXPECT_EQ(out_.str(), "");
}

// A control operation, the launchctl arguments it must use, its success message, and its message
// for a nonzero launchctl exit.
struct ControlCase {
  const char* what;
  std::function<Status(const SystemLayout&, ProcessRunner&, std::ostream&)> operation;
  std::vector<std::string> args;
  std::string message;
  std::string failure;
};

// start is kickstart of the target and stop is kickstart -k, which kills the running job. Each
// operation is tried three ways: success, a nonzero exit giving a fixed message, and a start
// failure whose message is passed through unchanged.
TEST_F(LaunchdTest, StartAndStopKickstartTheJob) {
  const std::vector<ControlCase> cases = {
      {"start",
       [](const SystemLayout& l, ProcessRunner& r, std::ostream& o) { return launchd_start(l, r, kName, o); },
       {"kickstart", "system/com.quorvi.Quorvi-Heartbeat"},
       "Service 'Quorvi-Heartbeat' started\n",
       "launchctl kickstart failed for Quorvi-Heartbeat"},
      {"stop",
       [](const SystemLayout& l, ProcessRunner& r, std::ostream& o) { return launchd_stop(l, r, kName, o); },
       {"kickstart", "-k", "system/com.quorvi.Quorvi-Heartbeat"},
       "Service 'Quorvi-Heartbeat' stopped (will restart if KeepAlive=true)\n",
       "launchctl kickstart -k failed for Quorvi-Heartbeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      FakeProcessRunner runner;
      std::ostringstream out;
      ASSERT_TRUE(c.operation(layout_, runner, out));
      EXPECT_EQ(runner.arg_lists(layout_.launchctl), Args{c.args});
      EXPECT_EQ(out.str(), c.message);
    }
    {
      FakeProcessRunner runner;
      runner.answer(layout_.launchctl, {"kickstart"}, FakeProcessRunner::exited(113));
      std::ostringstream out;
      Status status = c.operation(layout_, runner, out);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().what(), c.failure);
      EXPECT_EQ(out.str(), "");
    }
    {
      FakeProcessRunner runner;
      runner.fail_to_start(layout_.launchctl, {}, "cannot run /bin/launchctl");
      std::ostringstream out;
      Status status = c.operation(layout_, runner, out);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().what(), "cannot run /bin/launchctl");
    }
  }
}

// Runs through the real runner with the stand-in's state kept in the test's folder.
class StandinStateRunner : public ProcessRunner {
 public:
  // Wraps another runner and adds a variable naming a state directory to every job's environment,
  // so the launchctl binary used below keeps its log and state in the test's folder.
  StandinStateRunner(std::shared_ptr<ProcessRunner> real, fs::path state)
      : real_(std::move(real)), state_(std::move(state)) {}
  Result<ProcessOutcome> run(const ProcessSpec& job) override {
    // The job is copied so the caller's ProcessSpec stays unchanged.
    ProcessSpec with_state = job;
    with_state.extra_env.emplace_back("QUORVI_STANDIN_STATE", state_.string());
    return real_->run(with_state);
  }

 private:
  std::shared_ptr<ProcessRunner> real_;
  fs::path state_;
};

// Runs the real process runner against a launchctl binary copied to the rooted layout's launchctl
// path. print exits 113 while the job is not loaded and 0 after bootstrap, and a second install
// fails because bootstrap refuses a loaded job. After uninstall, start fails and a second
// uninstall still succeeds, its failing bootout ignored.
TEST_F(LaunchdTest, LifecycleAgainstTheLaunchctlStandin) {
#ifndef QUORVI_LAUNCHCTL_STANDIN
  GTEST_SKIP() << "the launchctl stand-in is not part of this build";
#else
  const fs::path standin = QUORVI_LAUNCHCTL_STANDIN;
  if (!fs::exists(standin)) GTEST_SKIP() << "the launchctl stand-in is not built: " << standin;
  // The copy goes to the layout's launchctl path, which is where every launchd_* call looks for
  // the program.
  fs::create_directories(layout_.launchctl.parent_path());
  fs::copy_file(standin, layout_.launchctl);
  const fs::path state = dir_.mkdir("standin-state");
  StandinStateRunner runner(make_system_process_runner(), state);
  const std::string target = "system/com.quorvi.Quorvi-Heartbeat";

  // Runs launchctl print for the target with output captured and returns its exit code, or -1 when
  // the run failed or ended by a signal.
  auto print_status = [&] {
    ProcessSpec job;
    job.program = layout_.launchctl;
    job.args = {"print", target};
    job.capture_output = true;
    Result<ProcessOutcome> outcome = runner.run(job);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().report());
    return outcome ? outcome->exit_code.value_or(-1) : -1;
  };

  EXPECT_EQ(print_status(), 113);
  ASSERT_TRUE(launchd_install(layout_, runner, kName, kDescription, out_));
  EXPECT_EQ(print_status(), 0);

  Status again = launchd_install(layout_, runner, kName, kDescription, out_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), "launchctl bootstrap failed for Quorvi-Heartbeat");

  EXPECT_TRUE(launchd_start(layout_, runner, kName, out_));
  EXPECT_TRUE(launchd_stop(layout_, runner, kName, out_));
  EXPECT_TRUE(launchd_uninstall(layout_, runner, kName, out_));
  EXPECT_EQ(print_status(), 113);
  EXPECT_FALSE(fs::exists(plist()));

  Status start = launchd_start(layout_, runner, kName, out_);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().what(), "launchctl kickstart failed for Quorvi-Heartbeat");
  EXPECT_TRUE(launchd_uninstall(layout_, runner, kName, out_));  // bootout fails, ignored

  // That binary logs each command line it gets. The expected log holds the helper's print calls
  // plus one command per operation, in call order.
  const std::string p = plist().string();
  EXPECT_EQ(read_file(state / "launchctl.log"), "print " + target +
                                                    "\n"
                                                    "bootstrap system " +
                                                    p +
                                                    "\n"
                                                    "print " +
                                                    target +
                                                    "\n"
                                                    "bootstrap system " +
                                                    p +
                                                    "\n"
                                                    "kickstart " +
                                                    target +
                                                    "\n"
                                                    "kickstart -k " +
                                                    target +
                                                    "\n"
                                                    "bootout " +
                                                    target +
                                                    "\n"
                                                    "print " +
                                                    target +
                                                    "\n"
                                                    "kickstart " +
                                                    target +
                                                    "\n"
                                                    "bootout " +
                                                    target + "\n");
  // Only successful operations print, so the failed second install and the failed start add no
  // line while both uninstalls do.
  EXPECT_EQ(out_.str(), "Service 'Quorvi-Heartbeat' installed at " + p +
                            "\n"
                            "Service 'Quorvi-Heartbeat' started\n"
                            "Service 'Quorvi-Heartbeat' stopped (will restart if KeepAlive=true)\n"
                            "Service 'Quorvi-Heartbeat' uninstalled\n"
                            "Service 'Quorvi-Heartbeat' uninstalled\n");
#endif
}

}  // namespace
}  // namespace quorvi
