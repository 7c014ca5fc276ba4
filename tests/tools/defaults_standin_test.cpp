// The defaults stand-in, run as a child process: preferences kept as property-list files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform/process_runner.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Each test gets a fresh temporary folder, so the log, failure file and preference file of one
// test never reach another.
class DefaultsStandin : public ::testing::Test {
 protected:
  ProcessOutcome run(std::vector<std::string> args) {
    ProcessSpec job;
    job.program = fs::path(QUORVI_STANDINS_DIR) / "defaults";
    job.args = std::move(args);
    job.capture_output = true;
    job.extra_env.emplace_back("QUORVI_STANDIN_STATE", state_.string());
    Result<ProcessOutcome> outcome = runner_->run(job);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().report());
    return outcome ? *outcome : ProcessOutcome{};
  }

  TempDir dir_;
  // dir_ is declared first, so it already exists when state_ and prefs_ are built from it.
  fs::path state_ = dir_.mkdir("state");
  fs::path prefs_ = dir_.path() / "Managed Preferences" / "com.google.Chrome.plist";
  std::shared_ptr<ProcessRunner> runner_ = make_system_process_runner();
};

TEST_F(DefaultsStandin, WritesReadsAndDeletesAKeyOfAPreferenceFile) {
  const std::string file = prefs_.string();
  EXPECT_EQ(run({"write", file, "DnsOverHttpsMode", "-string", "off"}).exit_code, 0);
  // "a<b" is stored as "a&lt;b" in the file and must read back as "a<b".
  EXPECT_EQ(run({"write", file, "Other", "-string", "a<b"}).exit_code, 0);
  EXPECT_NE(read_file(prefs_).find("<key>DnsOverHttpsMode</key>\n  <string>off</string>"), std::string::npos)
      << read_file(prefs_);

  ProcessOutcome read = run({"read", file, "DnsOverHttpsMode"});
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.stdout_text, "off\n");
  EXPECT_EQ(run({"read", file, "Other"}).stdout_text, "a<b\n");

  EXPECT_EQ(run({"delete", file, "DnsOverHttpsMode"}).exit_code, 0);
  // A missing key exits 1, as a missing domain does.
  EXPECT_EQ(run({"read", file, "DnsOverHttpsMode"}).exit_code, 1);
  // The file stays with its other keys; a second delete finds nothing.
  EXPECT_EQ(run({"read", file}).stdout_text, "Other = a<b\n");
  EXPECT_EQ(run({"delete", file, "DnsOverHttpsMode"}).exit_code, 1);

  // Every call, failing ones included, is logged in call order as its arguments joined by single
  // spaces.
  EXPECT_EQ(read_file(state_ / "defaults.log"),
            "write " + file + " DnsOverHttpsMode -string off\nwrite " + file + " Other -string a<b\nread " +
                file + " DnsOverHttpsMode\nread " + file + " Other\ndelete " + file +
                " DnsOverHttpsMode\nread " + file + " DnsOverHttpsMode\nread " + file + "\ndelete " + file +
                " DnsOverHttpsMode\n");
}

TEST_F(DefaultsStandin, MissingDomainsAndBadArgumentsFail) {
  // No file exists yet, so the domain is missing for read and delete alike.
  EXPECT_EQ(run({"read", prefs_.string()}).exit_code, 1);
  EXPECT_EQ(run({"delete", prefs_.string(), "DnsOverHttpsMode"}).exit_code, 1);
  // Three arguments form neither "write DOMAIN KEY VALUE" nor the "-string" form, so this is a
  // usage error.
  EXPECT_EQ(run({"write", prefs_.string(), "DnsOverHttpsMode"}).exit_code, 64);
  EXPECT_EQ(run({}).exit_code, 64);
  // None of these calls reached the save step.
  EXPECT_FALSE(fs::exists(prefs_));
}

TEST_F(DefaultsStandin, AFailureFileMakesEveryWriteExitWithItsCode) {
  // The failure code is read as a number; write checks it before it loads or saves anything.
  std::ofstream(state_ / "defaults.fail") << "4\n";
  EXPECT_EQ(run({"write", prefs_.string(), "DnsOverHttpsMode", "-string", "off"}).exit_code, 4);
  // The forced exit happens before the domain file is worked out, so nothing is written.
  EXPECT_FALSE(fs::exists(prefs_));
}

}  // namespace
}  // namespace quorvi
