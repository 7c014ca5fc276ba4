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
#include "tests/support/running_process.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using test::ChildrenOfTheTest;
using test::PrintTo;
using test::RunningProcess;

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

// A steady clock that moves forward by `tick` each time it is read, so that a time budget runs
// out after a known number of looks, whatever the machine's speed.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(std::chrono::seconds tick) : tick_(tick) {}
  UtcTime now_utc() const override { return UtcTime(std::chrono::seconds(1'893'456'000)); }
  std::chrono::steady_clock::time_point now_steady() const override { return now_ += tick_; }

 private:
  std::chrono::seconds tick_;
  mutable std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// The size of each large executable: just under the cap, so that only the budget stops them.
constexpr std::uint64_t kLargeSize = 511 * kMiB;
constexpr int kLargeCount = 40;

struct BudgetCase {
  const char* name;
  const char* wanted;  // "target" or "medium-<i>": whose digest is looked for
  HashBudget budget;
  std::chrono::seconds tick;  // how far the clock moves at each look; 0 for a still clock
  std::vector<std::int32_t> found;
  std::size_t not_hashed;  // by the budget; the process past the size cap comes on top
};

const BudgetCase kBudgetCases[] = {
    {"bytes_for_the_smallest_only", "target", {6, std::chrono::hours(1)}, {}, {50}, 3 + kLargeCount},
    {"bytes_for_two_medium_files",
     "medium-1",
     {6 + 2 * kMiB + 1, std::chrono::hours(1)},
     {},
     {61},
     1 + kLargeCount},
    {"file_past_the_bytes_not_matched",
     "medium-2",
     {6 + 2 * kMiB + 1, std::chrono::hours(1)},
     {},
     {},
     1 + kLargeCount},
    {"bytes_for_all_but_the_large",
     "medium-2",
     {6 + 3 * kMiB + 3, std::chrono::hours(1)},
     {},
     {62},
     kLargeCount},
    {"nothing_read_without_bytes", "target", {0, std::chrono::hours(1)}, {}, {}, 4 + kLargeCount},
    {"no_time_at_all", "target", {HashBudget{}.bytes, std::chrono::seconds(0)}, {}, {}, 4 + kLargeCount},
    // The smallest file takes a few looks at the clock, and the next, of 1 MiB, one for each of its
    // sixteen blocks: the ten seconds run out inside it.
    {"time_runs_out_inside_a_file",
     "target",
     {HashBudget{}.bytes, std::chrono::seconds(10)},
     std::chrono::seconds(1),
     {50},
     3 + kLargeCount},
};

// Forty distinct executables of 511 MiB each (sparse files, no disk used), three of about
// 1 MiB, one of 6 bytes last in the table, and one past the size cap. Hashing them all takes
// close to a minute; within its budget the lookup hashes the smallest and stops.
class FindByHashBudget : public testing::TestWithParam<BudgetCase> {
 protected:
  FindByHashBudget() {
    const auto add = [this](std::int32_t pid, const std::string& name, std::uint64_t size) {
      const auto path = dir_.write(name, name);
      std::filesystem::resize_file(path, std::max<std::uint64_t>(size, name.size()));
      info_.process_list.push_back({pid, name, path});
      info_.running[pid] = path;
      paths_[name] = path;
    };
    add(45, "huge", std::uint64_t{20} << 30);
    for (int i = 0; i < kLargeCount; ++i) add(100 + i, "large-" + std::to_string(i), kLargeSize);
    for (int i = 0; i < 3; ++i)
      add(60 + i, "medium-" + std::to_string(i), kMiB + static_cast<std::uint64_t>(i));
    add(50, "target", 0);
  }
  // The digest of the executable named `name`, read as the test wrote it.
  std::string digest_of(const std::string& name) const {
    std::string bytes = name;
    bytes.resize(std::filesystem::file_size(paths_.at(name)), '\0');
    return crypto::sha256_hex(std::string_view(bytes));
  }
  test::TempDir dir_;
  test::FakeSystemInfo info_;
  std::map<std::string, std::filesystem::path> paths_;
};

TEST_P(FindByHashBudget, HashesTheSmallestFirstAndNamesWhatTheBudgetLeftOut) {
  const BudgetCase& c = GetParam();
  TickingClock clock(c.tick);
  test::LogCapture logs;

  const HashLookup lookup = lookup_processes_by_hash(info_, digest_of(c.wanted), kOwnPid, c.budget, clock);

  std::vector<std::int32_t> found;
  for (const HashedProcess& p : lookup.found) found.push_back(static_cast<std::int32_t>(p.match.pid));
  EXPECT_EQ(found, c.found);
  // The process past the cap is counted as not hashed too, but named in its own warning.
  EXPECT_EQ(lookup.not_hashed, c.not_hashed + 1);
  EXPECT_EQ(logs.count("Executable trop gros pour etre hache : process ignore"), 1u);
  const auto warnings = logs.with_message("Budget de hachage epuise : process non haches");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(test::field(warnings[0], "nombre"), std::to_string(c.not_hashed));
  // Named in the order of the table: the large files come first there, ten of them at most.
  const std::string listed = test::field(warnings[0], "process").value_or("");
  EXPECT_TRUE(listed.starts_with("pid=100 nom=large-0 executable=" + paths_.at("large-0").string() +
                                 " taille=" + std::to_string(kLargeSize) + "; pid=101 nom=large-1 "))
      << listed;
  EXPECT_TRUE(listed.ends_with("; ... (+" + std::to_string(c.not_hashed - 10) + ")")) << listed;
  EXPECT_EQ(std::ranges::count(listed, '='), 40) << listed;
  EXPECT_EQ(test::field(warnings[0], "budget_octets"), std::to_string(c.budget.bytes));
}

INSTANTIATE_TEST_SUITE_P(Cases, FindByHashBudget, testing::ValuesIn(kBudgetCases), test::CaseName{});

TEST(FindByHashBudgetWhole, NoWarningWhenEveryExecutableIsHashed) {
  test::TempDir dir;
  const auto tool = dir.write("tool", "tool");
  test::FakeSystemInfo info;
  info.process_list = {{40, "tool", tool}, {41, "tool", tool}};
  info.running = {{40, tool}, {41, tool}};
  test::LogCapture logs;
  const HashLookup lookup =
      lookup_processes_by_hash(info, crypto::sha256_hex(std::string_view("tool")), kOwnPid,
                               {4, std::chrono::hours(1)}, TickingClock(std::chrono::seconds(0)));
  EXPECT_EQ(lookup.found.size(), 2u);
  EXPECT_EQ(lookup.not_hashed, 0u);
  EXPECT_EQ(logs.count("Budget de hachage epuise : process non haches"), 0u);
}

// The descriptors this process holds now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Processes each running a file of its own, which notes how many descriptors the lookup holds
// each time it opens one more.
class CountedDescriptors : public test::FakeSystemInfo {
 public:
  Result<files::UniqueFd> open_process_executable(std::int32_t pid) override {
    most = std::max(most, open_descriptors());
    return FakeSystemInfo::open_process_executable(pid);
  }
  std::size_t most = 0;
};

TEST(FindByHashDescriptors, HoldsAFewDescriptorsWhateverTheNumberOfExecutables) {
  test::TempDir dir;
  CountedDescriptors info;
  for (std::int32_t pid = 1000; pid < 1600; ++pid) {
    const auto path = dir.write("bin/tool-" + std::to_string(pid), "tool-" + std::to_string(pid));
    info.process_list.push_back({pid, "tool", path});
    info.running[pid] = path;
  }
  const std::size_t before = open_descriptors();
  EXPECT_EQ(find_processes_by_hash(info, crypto::sha256_hex(std::string_view("tool-1599")), kOwnPid),
            (std::vector<HashMatch>{{1599, (dir.path() / "bin/tool-1599").string()}}));
  EXPECT_LE(info.most, before + 2);
  EXPECT_EQ(open_descriptors(), before);
}

// Bytes this process has read from files so far, as the kernel counts them.
std::uint64_t bytes_read_so_far() {
  const std::string io = test::read_file("/proc/self/io");
  const auto at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// The host's children, with their program touched (its modification time moved on) each time
// the lookup opens what one of them runs, as a user who owns the file could do all along.
class TouchedChildren : public ChildrenOfTheTest {
 public:
  Result<files::UniqueFd> open_process_executable(std::int32_t pid) override {
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++touches, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
    return ChildrenOfTheTest::open_process_executable(pid);
  }
  std::filesystem::path program;
  int touches = 0;
};

TEST(FindRunningByHashTouched, ReadsAFileManyProcessesRunOnceWhateverItsModificationTime) {
  test::TempDir dir;
  constexpr std::uint64_t kSize = 4 * kMiB;
  constexpr int kProcesses = 4;
  const auto program = dir.path() / "tool";
  RunningProcess first(program, "\ntouched-" + std::to_string(::getpid()), {kSize, std::nullopt});
  TouchedChildren host;
  host.program = program;
  host.children.push_back(static_cast<std::int32_t>(first.pid()));
  // The others run the very same file through hard links to it, and are reaped at the end
  // whatever happens.
  struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
      for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } others;
  for (int i = 1; i < kProcesses; ++i) {
    const auto link = dir.path() / ("tool-" + std::to_string(i));
    std::filesystem::create_hard_link(program, link);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(link.c_str(), "tool", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    others.pids.push_back(pid);
    host.children.push_back(pid);
  }
  // Each runs the file by now (its exec done), within a generous deadline.
  struct stat file {};
  ASSERT_EQ(::stat(program.c_str(), &file), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::int32_t pid : host.children) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (struct stat running{}; ::stat(exe.c_str(), &running) != 0 || running.st_ino != file.st_ino;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pid " << pid << " did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const std::uint64_t before = bytes_read_so_far();
  const std::vector<HashMatch> found = find_processes_by_hash(host, first.digest(), kOwnPid);
  const std::uint64_t read = bytes_read_so_far() - before;

  EXPECT_EQ(found.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_GE(host.touches, kProcesses);
  // Once the file, and a little of the process table: far from once per process.
  EXPECT_GE(read, kSize);
  EXPECT_LT(read, 2 * kSize);
}

}  // namespace
}  // namespace quorvi::heartbeat
