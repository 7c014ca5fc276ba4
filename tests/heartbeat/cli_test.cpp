/*
 * Tests the heartbeat command line by calling run_cli with an argv built from strings, a system
 * layout rooted in a temporary directory, a fake process runner that records launchctl calls, and
 * captured output and error streams. The agent body is injected, so run and service only count
 * invocations and return a chosen status. Exit status is 0 for success and help, 1 for a failed
 * command or agent, and 2 for a refused command line. Errors are printed as "Error: " plus the
 * outer message, followed by a "Caused by:" section with each cause indented.
 */
#include "heartbeat/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform/launchd.h"
#include "common/platform/system_layout.h"
#include "heartbeat/agent.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using Args = std::vector<std::vector<std::string>>;

class CliTest : public ::testing::Test {
 protected:
  // The plist is written inside the temporary root. Its launch daemons directory is created here
  // so that install can succeed by default.
  CliTest() : layout_(SystemLayout::rooted(dir_.path(), "/opt/quorvi/quorvi-heartbeat")) {
    fs::create_directories(layout_.launch_daemons_dir);
  }

  // Runs the command line with the given arguments after the program name.
  int run(std::vector<std::string> args) {
    // Each agent invocation is counted and returns agent_result_, so tests can see whether run or
    // service reached the agent and how often.
    return run_with(std::move(args), [this]() -> Status {
      ++agent_runs_;
      return agent_result_;
    });
  }

  int run_with(std::vector<std::string> args, const AgentBody& agent) {
    // The program name is prepended so that argc includes it. The argv array ends with a null
    // pointer, as main's does.
    args.insert(args.begin(), "quorvi-heartbeat");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return run_cli(static_cast<int>(args.size()), argv.data(), layout_, runner_, out_, err_, agent);
  }

  std::string plist() const { return launchd_plist_path(layout_, "Quorvi-Heartbeat").string(); }

  test::TempDir dir_;
  SystemLayout layout_;
  FakeProcessRunner runner_;
  std::ostringstream out_;
  std::ostringstream err_;
  int agent_runs_ = 0;
  // The agent fails by default, so run and service return 1 unless a test sets ok().
  Status agent_result_ = fail("stopped");
};

struct RefusedCase {
  std::vector<std::string> args;
  std::string in_stderr;
};

// Each refusal exits with 2, names the offending token, and prints usage on stderr with nothing on
// stdout. No launchctl call is made and the agent is never reached.
TEST_F(CliTest, ParserRefusesBadCommandLinesWithStatus2) {
  const std::vector<RefusedCase> cases = {
      {{}, "error: a subcommand is required but one was not provided\n"},
      {{"bogus"}, "bogus"},
      {{"install", "extra"}, "extra"},
      {{"install", "start"}, "start"},
      {{"--verbose"}, "--verbose"},
      {{"run", "--config", "x"}, "--config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    err_.str("");
    out_.str("");
    EXPECT_EQ(run(c.args), 2);
    EXPECT_NE(err_.str().find(c.in_stderr), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("Usage:"), std::string::npos) << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(agent_runs_, 0);
}

TEST_F(CliTest, HelpListsTheSubcommandsAndExits0) {
  for (const char* flag : {"--help", "-h", "help"}) {
    SCOPED_TRACE(flag);
    out_.str("");
    EXPECT_EQ(run({flag}), 0);
    EXPECT_NE(out_.str().find("Quorvi EDR Heartbeat & Command Service"), std::string::npos);
    for (const char* sub : {"run", "service", "install", "uninstall", "start", "stop"}) {
      EXPECT_NE(out_.str().find(sub), std::string::npos) << sub;
    }
    // Six subcommands are listed: `help` works but is not one of them.
    EXPECT_EQ(out_.str().find("Print this message or the help of the given subcommand"), std::string::npos)
        << out_.str();
    // A line beginning "\n  help " would list help as a subcommand entry.
    EXPECT_EQ(out_.str().find("\n  help "), std::string::npos) << out_.str();
  }
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(agent_runs_, 0);
}

TEST_F(CliTest, HelpSubcommandDescribesTheSubcommandItNames) {
  EXPECT_EQ(run({"help", "install"}), 0);
  EXPECT_NE(out_.str().find("Install and load the launchd job"), std::string::npos) << out_.str();
  EXPECT_EQ(err_.str(), "");
  out_.str("");
  // Help for an unknown subcommand, or help given an extra argument, is refused like any other bad
  // command line.
  EXPECT_EQ(run({"help", "bogus"}), 2);
  EXPECT_NE(err_.str().find("bogus"), std::string::npos) << err_.str();
  EXPECT_EQ(out_.str(), "");
  err_.str("");
  EXPECT_EQ(run({"help", "run", "stop"}), 2);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(agent_runs_, 0);
}

struct ManageCase {
  std::string subcommand;
  Args launchctl_args;
  std::string message;  // with {plist} for the plist path
};

TEST_F(CliTest, ManagementSubcommandsDriveTheHeartbeatJob) {
  // The launchctl target is "system/" followed by the job label.
  const std::string target = "system/com.quorvi.Quorvi-Heartbeat";
  const std::vector<ManageCase> cases = {
      {"install",
       {{"bootstrap", "system", plist()}},
       "Service 'Quorvi-Heartbeat' installed at " + plist() + "\n"},
      {"uninstall", {{"bootout", target}}, "Service 'Quorvi-Heartbeat' uninstalled\n"},
      {"start", {{"kickstart", target}}, "Service 'Quorvi-Heartbeat' started\n"},
      {"stop",
       {{"kickstart", "-k", target}},
       "Service 'Quorvi-Heartbeat' stopped (will restart if KeepAlive=true)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subcommand);
    runner_.clear_calls();
    out_.str("");
    EXPECT_EQ(run({c.subcommand}), 0);
    // Each subcommand runs launchctl exactly once, with the argument list shown in its case.
    EXPECT_EQ(runner_.arg_lists(layout_.launchctl), c.launchctl_args);
    EXPECT_EQ(out_.str(), c.message);
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_EQ(agent_runs_, 0);
}

TEST_F(CliTest, InstallOfALoadedJobFailsWithStatus1) {
  // Bootstrap exiting with 5 becomes status 1 and a one-line error.
  runner_.answer(layout_.launchctl, {"bootstrap"}, FakeProcessRunner::exited(5));
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(err_.str(), "Error: launchctl bootstrap failed for Quorvi-Heartbeat\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(fs::exists(plist()));  // nothing is rolled back
}

TEST_F(CliTest, ErrorReportCarriesTheCauses) {
  // Without the launch daemons directory the plist write fails. The OS error becomes the cause
  // beneath the outer message.
  fs::remove(layout_.launch_daemons_dir);
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(err_.str(), "Error: cannot write " + plist() +
                            "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(CliTest, RunAndServiceBothRunTheAgent) {
  for (const char* sub : {"run", "service"}) {
    SCOPED_TRACE(sub);
    err_.str("");
    agent_runs_ = 0;
    // context() wraps the OS error, and the report prints the context first and the wrapped error
    // under "Caused by:".
    agent_result_ =
        fail(Error("No such file or directory (os error 2)").context("Failed to load configuration"));
    EXPECT_EQ(run({sub}), 1);
    EXPECT_EQ(agent_runs_, 1);
    EXPECT_EQ(
        err_.str(),
        "Error: Failed to load configuration\n\nCaused by:\n    No such file or directory (os error 2)\n");

    agent_result_ = ok();
    EXPECT_EQ(run({sub}), 0);
    EXPECT_EQ(agent_runs_, 2);
  }
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(CliTest, ARuntimeWhoseThreadsCannotStartIsReportedWithStatus1) {
  // The expected text comes from the same error code, so the test does not depend on the
  // platform's wording.
  const std::string refusal = std::make_error_code(std::errc::resource_unavailable_try_again).message();
  // Every attempt to start a runtime thread throws, so agent_main fails before any agent work
  // begins.
  auto no_threads = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EQ(run_with({"run"}, [&] { return agent_main({.blocking = {.start_thread = no_threads}}); }), 1);
  EXPECT_EQ(err_.str(), "Error: failed to start the runtime\n\nCaused by:\n    " + refusal + "\n");
}

}  // namespace
}  // namespace quorvi::heartbeat
