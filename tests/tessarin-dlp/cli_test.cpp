// The command line of tessarin-dlp: its names, and the shared dispatch driving its own job.
#include "tessarin-dlp/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/launchd.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using Args = std::vector<std::vector<std::string>>;

// Each test gets a fresh temporary root, and the layout is rooted inside it, so the plist that
// install writes and the files that uninstall removes stay in that directory.
class DlpCliTest : public ::testing::Test {
 protected:
  // Install writes its plist into launch_daemons_dir, so the directory is created up front; the
  // install test then reads the plist back from it.
  DlpCliTest() : layout_(SystemLayout::rooted(dir_.path(), "/opt/quorvi/tessarin-dlp")) {
    fs::create_directories(layout_.launch_daemons_dir);
  }

  // The program name is put in front as argv[0], and argv points into the strings of args, which
  // stay alive until run_dlp_cli returns. The lambda stands in for the daemon: it counts each call
  // and returns daemon_result_, so tests can check which subcommands start it and how its Status
  // becomes the exit code.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "tessarin-dlp");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return run_dlp_cli(static_cast<int>(argv.size()), argv.data(), layout_, runner_, out_, err_,
                       [this]() -> Status {
                         ++daemon_runs_;
                         return daemon_result_;
                       });
  }

  test::TempDir dir_;
  SystemLayout layout_;
  FakeProcessRunner runner_;
  std::ostringstream out_, err_;
  int daemon_runs_ = 0;
  Status daemon_result_ = ok();
};

TEST_F(DlpCliTest, RunAndServiceRunTheDaemonAndExitWithItsOutcome) {
  EXPECT_EQ(run({"run"}), 0);
  EXPECT_EQ(run({"service"}), 0);
  EXPECT_EQ(daemon_runs_, 2);
  daemon_result_ = fail(Error("initial").context("load config"));
  EXPECT_EQ(run({"run"}), 1);
  // The report lists the outermost context first, then each cause indented under "Caused by:".
  EXPECT_EQ(err_.str(), "Error: load config\n\nCaused by:\n    initial\n");
  EXPECT_TRUE(runner_.calls().empty());
}

// An empty command line, an unknown subcommand, an extra argument and help with an argument all
// exit 2 without starting the daemon.
TEST_F(DlpCliTest, UsageErrorsExit2AndHelpNamesTheDaemon) {
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"scan"}), 2);
  EXPECT_EQ(run({"run", "extra"}), 2);
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(out_.str().find("Quorvi EDR DLP enforcement"), std::string::npos);
  // out_ is cleared so that the second search only sees what help printed.
  out_.str("");
  EXPECT_EQ(run({"help"}), 0);
  EXPECT_NE(out_.str().find("Quorvi EDR DLP enforcement"), std::string::npos);
  EXPECT_EQ(run({"help", "bogus"}), 2);
  EXPECT_EQ(daemon_runs_, 0);
}

TEST_F(DlpCliTest, ManagementSubcommandsDriveTheDlpJob) {
  const std::string target = "system/com.quorvi.Quorvi-TessarinDlp";
  const std::string plist = launchd_plist_path(layout_, "Quorvi-TessarinDlp").string();
  EXPECT_EQ(run({"install"}), 0);
  EXPECT_EQ(out_.str(), "Service 'Quorvi-TessarinDlp' installed at " + plist + "\n");
  const std::string text = test::read_file(plist);
  EXPECT_NE(text.find("<string>com.quorvi.Quorvi-TessarinDlp</string>"), std::string::npos) << text;
  EXPECT_NE(text.find("<!-- Quorvi EDR DLP enforcement (USB + cloud folders, content-aware) -->"),
            std::string::npos);
  EXPECT_NE(text.find((layout_.daemon_log_dir / "Quorvi-TessarinDlp.err").string() + "</string>"),
            std::string::npos);
  EXPECT_EQ(run({"start"}), 0);
  EXPECT_EQ(run({"stop"}), 0);
  EXPECT_EQ(run({"uninstall"}), 0);
  EXPECT_FALSE(fs::exists(plist));
  // Each subcommand issues exactly one launchctl call, in this order: install bootstraps the
  // plist, start kickstarts the job, stop uses kickstart -k, and uninstall boots it out.
  EXPECT_EQ(runner_.arg_lists(layout_.launchctl), (Args{{"bootstrap", "system", plist},
                                                        {"kickstart", target},
                                                        {"kickstart", "-k", target},
                                                        {"bootout", target}}));

  // The answer matches any kickstart call, so stop's "kickstart -k" exits with 3, which becomes
  // exit code 1 and an error naming the service.
  runner_.answer(layout_.launchctl, {"kickstart"}, FakeProcessRunner::exited(3));
  err_.str("");
  EXPECT_EQ(run({"stop"}), 1);
  EXPECT_EQ(err_.str(), "Error: launchctl kickstart -k failed for Quorvi-TessarinDlp\n");
}

}  // namespace
}  // namespace quorvi::dlp
