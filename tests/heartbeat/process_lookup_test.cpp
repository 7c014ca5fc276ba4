#include "heartbeat/process_lookup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using test::PrintTo;

constexpr std::int32_t kOwnPid = 7;

struct NameCase {
  const char* name;
  const char* query;
  std::vector<std::uint32_t> pids;
};

const NameCase kNameCases[] = {
    {"same_word_in_any_case_but_not_a_longer_name", "sshd", {10, 11, 12}},
    {"query_trimmed_and_lower_cased", " \tSSHD\n", {10, 11, 12}},
    {"full_unicode_lower_casing", "ÉDITEUR", {14}},
    {"extension_in_the_query_must_be_in_the_table", "sshd.exe", {12}},
    {"name_not_valid_utf8_compared_with_replacement", "bad\xEF\xBF\xBD", {15}},
    {"no_such_process", "httpd", {}},
    {"blank_query_matches_only_the_unnamed", "  ", {16}},
};

class FindByName : public testing::TestWithParam<NameCase> {
 protected:
  FindByName() {
    info_.process_list = {{10, "sshd", std::nullopt},         {kOwnPid, "sshd", std::nullopt},
                          {11, "SshD", std::nullopt},         {12, "sshd.exe", std::nullopt},
                          {13, "sshd-session", std::nullopt}, {14, "Éditeur", std::nullopt},
                          {15, "bad\xff", std::nullopt},      {16, "", std::nullopt}};
  }
  test::FakeSystemInfo info_;
};

TEST_P(FindByName, MatchesTheWholeNameWithoutCaseSkippingTheAgent) {
  EXPECT_EQ(find_processes_by_name(info_, GetParam().query, kOwnPid), GetParam().pids);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindByName, testing::ValuesIn(kNameCases), test::CaseName{});

TEST(FindByNameDefaults, SkipsTheRunningProcessAndReadsAFreshTable) {
  test::FakeSystemInfo info;
  info.process_list = {{own_process_id(), "agent", std::nullopt}};
  EXPECT_TRUE(find_processes_by_name(info, "agent").empty());
  info.process_list.push_back({own_process_id() + 1, "agent", std::nullopt});
  EXPECT_EQ(find_processes_by_name(info, "agent"),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(own_process_id() + 1)});
}

// How a case writes the digest of its content.
enum class Form { kLower, kUpperPadded, kTruncated };

struct HashCase {
  const char* name;
  const char* content;
  Form form;
  std::vector<std::uint32_t> pids;
};

const HashCase kHashCases[] = {
    {"lower_case_digest_every_process_of_the_file", "alpha", Form::kLower, {20, 22}},
    {"upper_case_digest_with_blanks", "alpha", Form::kUpperPadded, {20, 22}},
    {"sixty_three_digits_match_nothing", "alpha", Form::kTruncated, {}},
    {"path_not_valid_utf8_reported_with_replacement", "gamma", Form::kLower, {27}},
    {"executable_that_cannot_be_opened_skipped", "delta", Form::kLower, {}},
    {"no_such_executable", "zeta", Form::kLower, {}},
    // The file at the executable path is never opened: a FIFO where a deleted executable was
    // neither blocks nor hides the process, and a link to a matching file misleads nothing.
    {"fifo_and_link_at_the_executable_path_not_hashed", "alpha", Form::kLower, {20, 22}},
    {"fifo_at_the_path_the_running_file_is_hashed", "theta", Form::kLower, {28}},
    {"link_at_the_path_the_running_file_is_hashed", "iota", Form::kLower, {29}},
};

class FindByHash : public testing::TestWithParam<HashCase> {
 protected:
  FindByHash() {
    const auto alpha = dir_.write("alpha", "alpha");
    const auto gone = dir_.write("gone", "delta");
    std::filesystem::remove(gone);
    executables_ = {{20, alpha},
                    {21, dir_.write("beta", "beta")},
                    {22, alpha},
                    {kOwnPid, alpha},
                    {24, std::filesystem::path()},
                    {25, gone},
                    {26, dir_.mkdir("folder")},
                    {27, dir_.write("c\xff", "gamma")},
                    {28, dir_.path() / "prog (deleted)"},
                    {29, dir_.path() / "link"},
                    {30, dir_.path() / "fifo"}};
    ::mkfifo((dir_.path() / "prog (deleted)").c_str(), 0644);
    ::mkfifo((dir_.path() / "fifo").c_str(), 0644);
    std::filesystem::create_symlink(alpha, dir_.path() / "link");
    for (const auto& [pid, path] : executables_) info_.process_list.push_back({pid, "p", path});
    info_.process_list.push_back({23, "p", std::nullopt});
    // What the processes run, as the system holds it: for most the file at their path; for
    // 28 and 29 a file held elsewhere; 23, 24 and 25 cannot be read; 26 and 30 are no files.
    for (const std::int32_t pid : {20, 21, 22, kOwnPid, 26, 27, 30})
      info_.running[pid] = executables_.at(pid);
    info_.running[28] = dir_.write("held/28", "theta");
    info_.running[29] = dir_.write("held/29", "iota");
  }
  test::TempDir dir_;
  std::map<std::int32_t, std::filesystem::path> executables_;
  test::FakeSystemInfo info_;
};

TEST_P(FindByHash, MatchesTheDigestOfReadableExecutablesSkippingTheAgent) {
  const HashCase& c = GetParam();
  std::string digest = crypto::sha256_hex(std::string_view(c.content));
  if (c.form == Form::kUpperPadded) digest = " " + text::ascii_upper(digest) + "\t";
  if (c.form == Form::kTruncated) digest.pop_back();
  std::vector<HashMatch> expected;
  for (std::uint32_t pid : c.pids)
    expected.push_back({pid, text::utf8_lossy(executables_.at(static_cast<std::int32_t>(pid)).string())});
  EXPECT_EQ(find_processes_by_hash(info_, digest, kOwnPid), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FindByHash, testing::ValuesIn(kHashCases), test::CaseName{});

// A process past the size cap is skipped at once, named in a warning, without reading the
// file: a sparse file claims 20 GiB without using the disk.
TEST(FindByHashCap, SkipsAnExecutableLargerThanTheCapWithAWarningNamingIt) {
  test::TempDir dir;
  const auto huge = dir.write("huge", "");
  std::filesystem::resize_file(huge, std::uint64_t{20} << 30);
  const auto small = dir.write("small", "small");
  test::FakeSystemInfo info;
  info.process_list = {{40, "huge-tool", huge}, {41, "small-tool", small}, {42, "huge-again", huge}};
  info.running = {{40, huge}, {41, small}, {42, huge}};
  test::LogCapture logs;

  EXPECT_EQ(find_processes_by_hash(info, crypto::sha256_hex(std::string_view("small")), kOwnPid),
            (std::vector<HashMatch>{{41, small.string()}}));
  const std::vector<log::Record> warnings =
      logs.with_message("Executable trop gros pour etre hache : process ignore");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(test::field(warnings[0], "pid"), "40");
  EXPECT_EQ(test::field(warnings[0], "nom"), "huge-tool");
  EXPECT_EQ(test::field(warnings[0], "executable"), huge.string());
  EXPECT_EQ(test::field(warnings[0], "taille"), std::to_string(std::uint64_t{20} << 30));
  EXPECT_EQ(test::field(warnings[1], "pid"), "42");
}

// Real processes of this host, each started from its own copy of a small program (with bytes
// of its own appended, so that no other process shares its digest), then their files changed
// as a user who owns the folder could.
class RunningProcess {
 public:
  RunningProcess(const std::filesystem::path& program, std::string_view nonce) : program_(program) {
    std::filesystem::copy_file("/bin/sleep", program);
    {
      std::ofstream out(program, std::ios::binary | std::ios::app);
      out << nonce;
    }
    bytes_ = test::read_file(program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.filename().c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Whether the child runs the program by now (its exec done), within a generous deadline.
  bool started() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (std::filesystem::read_symlink(exe, ec) == program_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  const std::filesystem::path& program() const { return program_; }
  std::string digest() const { return crypto::sha256_hex(std::string_view(bytes_)); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::filesystem::path program_;
  std::string bytes_;
  pid_t pid_ = -1;
};

struct RunningCase {
  const char* name;
  // Changes the files once both processes run: `target` runs the program looked for,
  // `bystander` another one from the same folder.
  void (*change)(const RunningProcess& target, const RunningProcess& bystander);
};

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

const RunningCase kRunningCases[] = {
    {"nothing_changed", [](const RunningProcess&, const RunningProcess&) {}},
    {"file_deleted",
     [](const RunningProcess& t, const RunningProcess&) { std::filesystem::remove(t.program()); }},
    {"file_replaced",
     [](const RunningProcess& t, const RunningProcess&) {
       const auto other = t.program().string() + ".new";
       write_file(other, "harmless");
       std::filesystem::rename(other, t.program());
     }},
    {"fifo_where_the_deleted_file_was",
     [](const RunningProcess& t, const RunningProcess&) {
       std::filesystem::remove(t.program());
       ASSERT_EQ(::mkfifo((t.program().string() + " (deleted)").c_str(), 0644), 0);
     }},
    // The bystander's tool deleted and the target's bytes written where the system reports the
    // deleted tool: the bystander runs something else and must not be matched.
    {"decoy_where_another_deleted_file_was",
     [](const RunningProcess& t, const RunningProcess& b) {
       std::filesystem::remove(t.program());
       std::filesystem::remove(b.program());
       write_file(b.program().string() + " (deleted)", t.bytes());
     }},
};

// This host's process table cut down to the test's own children (hashing every executable of
// a busy host takes seconds), read and opened by the host's own implementation.
class ChildrenOfTheTest : public test::FakeSystemInfo {
 public:
  std::vector<ProcessEntry> processes() override {
    std::vector<ProcessEntry> mine;
    for (ProcessEntry& entry : host_->processes()) {
      if (std::ranges::find(children, entry.pid) != children.end()) mine.push_back(std::move(entry));
    }
    return mine;
  }
  Result<files::UniqueFd> open_process_executable(std::int32_t pid) override {
    return host_->open_process_executable(pid);
  }
  std::vector<std::int32_t> children;

 private:
  std::shared_ptr<SystemInfo> host_ = make_host_system_info();
};

class FindRunningByHash : public testing::TestWithParam<RunningCase> {
 protected:
  test::TempDir dir_;
  std::unique_ptr<ChildrenOfTheTest> host_ = std::make_unique<ChildrenOfTheTest>();
};

TEST_P(FindRunningByHash, MatchesWhatEachProcessRunsWhateverStandsAtItsPath) {
  const RunningCase& c = GetParam();
  const std::string nonce = std::to_string(::getpid()) + "-" + c.name;
  RunningProcess target(dir_.path() / "malware", "\ntarget-" + nonce);
  RunningProcess bystander(dir_.path() / "tool", "\nbystander-" + nonce);
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(bystander.started());
  host_->children = {static_cast<std::int32_t>(target.pid()), static_cast<std::int32_t>(bystander.pid())};
  c.change(target, bystander);

  const auto matches = find_processes_by_hash(*host_, target.digest());
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].pid, target.pid());
  EXPECT_NE(matches[0].executable.find("malware"), std::string::npos) << matches[0].executable;
  const auto others = find_processes_by_hash(*host_, bystander.digest());
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].pid, bystander.pid());
  EXPECT_EQ(find_processes_by_hash(*host_, crypto::sha256_hex(std::string_view("harmless"))),
            std::vector<HashMatch>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, FindRunningByHash, testing::ValuesIn(kRunningCases), test::CaseName{});

}  // namespace
}  // namespace quorvi::heartbeat
