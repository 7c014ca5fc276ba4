/*
 * Tests the platform layer. SystemLayout fixes where system files and tools live, at standard
 * absolute paths or under a chosen root. The system ProcessRunner runs programs without a shell,
 * feeding input, draining and capping output and handling timeouts and failed waits. The
 * SystemInfo parsers and host reader turn /proc and /etc text into figures, and hash_executable
 * digests an open file from its start up to a size cap and a deadline. Tests that read the live
 * host expect Linux and a test binary named platform_test, while rooted layouts let SystemInfo
 * read a small /proc tree written into a temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_info.h"
#include "common/platform/system_layout.h"
#include "tests/support/case_name.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::PrintTo;

// ---- SystemLayout ----

TEST(SystemLayoutTest, StandardHasTheFixedLocationsAndThisExecutable) {
  // standard() takes executable_path from the running program, which is why its file name must be
  // this test binary's.
  SystemLayout l = SystemLayout::standard();
  EXPECT_EQ(l.state_dir, "/var/lib/quorvi");
  EXPECT_EQ(l.system_files_lock, "/var/lib/quorvi/system_files.lock");
  EXPECT_EQ(l.managed_prefs_dir, "/Library/Managed Preferences");
  EXPECT_EQ(l.launchctl, "/bin/launchctl");
  EXPECT_EQ(l.bash, "/bin/bash");
  ASSERT_TRUE(l.executable_path);
  EXPECT_EQ(l.executable_path->filename(), "platform_test");
  EXPECT_EQ(l.executable_dir(), l.executable_path->parent_path());
}

TEST(SystemLayoutTest, RootedPlacesEveryLocationUnderTheRoot) {
  // The second argument is the executable file itself, so "/sandbox/app/bin" has "/sandbox/app" as
  // its directory.
  SystemLayout l = SystemLayout::rooted("/sandbox", fs::path("/sandbox/app/bin"));
  EXPECT_EQ(l.state_dir, "/sandbox/var/lib/quorvi");
  EXPECT_EQ(l.system_files_lock, "/sandbox/var/lib/quorvi/system_files.lock");
  EXPECT_EQ(l.managed_prefs_dir, "/sandbox/Library/Managed Preferences");
  EXPECT_EQ(l.proc_dir, "/sandbox/proc");
  EXPECT_EQ(l.installer, "/sandbox/usr/sbin/installer");
  EXPECT_EQ(l.executable_dir(), fs::path("/sandbox/app"));
}

// executable_dir is empty with no path, for the root itself, and for a bare relative name with no
// parent; "/tool" still has "/" as its parent.
TEST(SystemLayoutTest, ExecutableDirIsAbsentWithoutAParent) {
  EXPECT_FALSE(SystemLayout::rooted("/r", std::nullopt).executable_dir());
  EXPECT_FALSE(SystemLayout::rooted("/r", fs::path("/")).executable_dir());
  EXPECT_FALSE(SystemLayout::rooted("/r", fs::path("tool")).executable_dir());
  EXPECT_EQ(SystemLayout::rooted("/r", fs::path("/tool")).executable_dir(), fs::path("/"));
}

// ---- ProcessRunner ----

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // Runs a shell snippet: the tests need small programs, the runner itself never uses a shell.
  Result<ProcessOutcome> sh(std::string script, ProcessSpec job = {}) {
    // bash from the standard layout is preferred, with /bin/sh used where bash is missing.
    job.program = SystemLayout::standard().bash;
    if (!fs::exists(job.program)) job.program = "/bin/sh";
    job.args = {"-c", std::move(script)};
    // Output is always captured so tests can inspect stdout_text and stderr_text.
    job.capture_output = true;
    return runner_->run(job);
  }
  // A real runner, created anew with each test's fixture.
  std::shared_ptr<ProcessRunner> runner_ = make_system_process_runner();
  test::TempDir tmp_;
};

// True once the process whose pid the file holds has ended (gone, or a zombie: "Z" after the
// command name in its stat line), waiting up to 5 s.
bool ends_soon(const fs::path& pid_file) {
  std::string pid = test::read_file(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // With the standard layout this is /proc/<pid>/stat; an empty read means the entry is gone.
  const fs::path stat_file = SystemLayout::standard().proc_dir / pid / "stat";
  // 500 polls with 10 ms sleeps give the 5 s limit.
  for (int i = 0; i < 500; ++i) {
    const std::string stat = test::read_file(stat_file);
    // The state field follows the last ") ", since the command name inside the parentheses may
    // itself hold ") ".
    const auto paren = stat.rfind(") ");
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0)) return true;
    ::usleep(10000);
  }
  return false;
}

// A normal exit sets exit_code and leaves term_signal empty; death by a signal sets term_signal
// with no exit code, and status_text renders the exit code as Some(n) or None.
TEST_F(ProcessRunnerTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::string status_text;
  };
  for (const Case& c :
       {Case{"exit 0", 0, std::nullopt, "Some(0)"}, Case{"exit 3", 3, std::nullopt, "Some(3)"},
        Case{"kill -TERM $$", std::nullopt, SIGTERM, "None"}}) {
    auto r = sh(c.script);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->term_signal, c.signal) << c.script;
    EXPECT_EQ(r->status_text(), c.status_text) << c.script;
    EXPECT_EQ(r->success(), c.exit_code == 0) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

// echo receives each argument as one argv entry, so the blank, $HOME, the semicolon and the star
// arrive literally; a shell would have split, expanded or globbed them.
TEST_F(ProcessRunnerTest, ArgumentsArePassedAsIsWithoutAShell) {
  ProcessSpec job;
  job.program = "/bin/echo";
  job.args = {"a b", "$HOME", "; rm -rf /", "*"};
  job.capture_output = true;
  auto r = runner_->run(job);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->stdout_text, "a b $HOME ; rm -rf / *\n");
}

// Worked: 2000 lines of 201 bytes on stdout and 101 bytes on stderr. A runner that read one stream
// to its end before the other would stall once the child filled the unread pipe.
TEST_F(ProcessRunnerTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far beyond a pipe's buffer on each stream, written interleaved.
  auto r =
      sh("i=0; while [ $i -lt 2000 ]; do "
         "printf '%0200d\\n' $i; printf '%0100d\\n' $i >&2; i=$((i+1)); done");
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text.size(), 2000u * 201);
  EXPECT_EQ(r->stderr_text.size(), 2000u * 101);
  EXPECT_TRUE(r->stdout_text.ends_with(std::string(196, '0') + "1999\n"));
}

struct OutputCapCase {
  const char* name;
  std::size_t cap;
  std::uint64_t out_bytes;  // written to standard output
  std::uint64_t err_bytes;  // written to standard error
};

// Cases around the edges: 256 MiB per stream far above the cap, one stream over and one under, a
// zero cap that keeps nothing, and output exactly the cap's size.
const OutputCapCase kOutputCapCases[] = {
    {"FarAboveTheCapOnBothStreams", 65539, std::uint64_t{256} << 20, std::uint64_t{256} << 20},
    {"OneStreamAboveOneBelow", 1000, 5000, 999},
    {"ZeroKeepsNothing", 0, 70000, 1},
    {"ExactlyTheCap", 4096, 4096, 4096},
};

class ProcessOutputCap : public ProcessRunnerTest, public testing::WithParamInterface<OutputCapCase> {};

// Far more output than the cap: the first bytes are kept, every byte is counted, the program
// runs to its end (nothing stalls on a full pipe) and this process does not grow with it.
TEST_P(ProcessOutputCap, KeepsTheFirstBytesAndCountsTheRest) {
  const OutputCapCase& c = GetParam();
  ProcessSpec job;
  // The cap applies to each stream separately, as the per-stream size checks below show.
  job.max_output_bytes = c.cap;
  // Numbered lines, so that the kept bytes can be checked as the start of the stream.
  const std::string script = "seq 1 100000000 | head -c " + std::to_string(c.out_bytes) +
                             "; seq 1 100000000 | head -c " + std::to_string(c.err_bytes) + " >&2; exit 7";
  // Measured around the run only, so the figure reflects what the runner held while draining.
  test::PeakMemory memory;
  auto r = sh(script, job);
  const double grown_mib = memory.peak_above_start_mib();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->wait_error);
  EXPECT_EQ(r->stdout_bytes, c.out_bytes);
  EXPECT_EQ(r->stderr_bytes, c.err_bytes);
  ASSERT_EQ(r->stdout_text.size(), std::min<std::uint64_t>(c.cap, c.out_bytes));
  ASSERT_EQ(r->stderr_text.size(), std::min<std::uint64_t>(c.cap, c.err_bytes));
  const std::string start = "1\n2\n3\n4\n5\n";
  // The kept text must be the stream's start; the min covers caps of fewer than 10 bytes,
  // including zero.
  EXPECT_EQ(r->stdout_text.substr(0, 10), start.substr(0, std::min<std::size_t>(10, r->stdout_text.size())));
  EXPECT_EQ(r->stderr_text.substr(0, 10), start.substr(0, std::min<std::size_t>(10, r->stderr_text.size())));
  // Half a gigabyte went through; what stays is the two kept prefixes and the read buffer.
  EXPECT_LT(grown_mib, 32.0) << "peak resident memory grew by " << grown_mib << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessOutputCap, testing::ValuesIn(kOutputCapCases), test::CaseName{});

// When the runner can no longer watch the program (here poll() refuses more descriptors than
// the process may hold), the program is killed with its group and reaped, and the failure is
// reported beside the outcome.
//
// Once the program runs, the squeeze leaves room for fewer descriptors than the runner watches. A bare
// thread: the sanitizers' own checks of a std::thread need descriptors at its end.
struct Squeeze {
  // The pid file whose appearance shows the program is running, and the open-file limit from
  // before the squeeze, from which the tight one is built.
  fs::path pid_file;
  rlimit saved{};
};

// Waits up to 5 s for the pid file, then 100 ms more, then lowers the soft open-file limit to 1
// while leaving the hard limit as it was.
void* squeeze_descriptors(void* arg) {
  const auto* squeeze = static_cast<const Squeeze*>(arg);
  for (int i = 0; i < 500 && !fs::exists(squeeze->pid_file); ++i) ::usleep(10000);
  ::usleep(100000);
  rlimit tight = squeeze->saved;
  tight.rlim_cur = 1;
  ::setrlimit(RLIMIT_NOFILE, &tight);
  return nullptr;
}

// The limit is restored after the squeezer thread ends and before any assertion, so later tests
// and the test framework get their descriptors back.
TEST_F(ProcessRunnerTest, FailedWaitKillsAndReapsTheProgram) {
  Squeeze squeeze{tmp_.path() / "child.pid"};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &squeeze.saved), 0);
  pthread_t squeezer;
  ASSERT_EQ(::pthread_create(&squeezer, nullptr, &squeeze_descriptors, &squeeze), 0);
  auto r =
      sh("sleep 60 & echo $! > '" + squeeze.pid_file.string() + "'; while :; do echo tick; sleep 0.05; done");
  ::pthread_join(squeezer, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &squeeze.saved);
  const fs::path pid_file = squeeze.pid_file;
  ASSERT_TRUE(r) << r.error().report();
  ASSERT_TRUE(r->wait_error);
  EXPECT_EQ(r->wait_error->what(), "Invalid argument (os error 22)");
  // The runner answered the failed wait by killing the program with SIGKILL.
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_FALSE(r->success());
  // Reaped by the runner: no zombie of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The background child of the group went too.
  EXPECT_TRUE(ends_soon(pid_file)) << "the background child survived the failed wait";
}

TEST_F(ProcessRunnerTest, FeedsStandardInput) {
  ProcessSpec job;
  std::string big(1 << 20, 'x');  // larger than a pipe: must be fed while output is read
  job.stdin_data = big + "\nend";
  auto r = sh("cat", job);
  ASSERT_TRUE(r) << r.error().report();
  // The output must equal the input exactly, including its last line, which has no newline.
  EXPECT_EQ(r->stdout_text, *job.stdin_data);

  // A child that stops reading neither blocks the runner nor ends this process.
  job.stdin_data = std::string(1 << 20, 'y');
  // exit 4 never reads its input, so the runner's writes to that pipe fail, yet the run still
  // reports exit code 4.
  r = sh("exit 4", job);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->exit_code, 4);
}

// With no stdin_data, cat sees end of file at once instead of waiting on this process's own input.
TEST_F(ProcessRunnerTest, CapturedRunWithoutInputReadsEndOfFile) {
  auto r = sh("cat; echo done");
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->stdout_text, "done\n");
}

// Without stdin_data standard input is /dev/null, but an empty stdin_data still gives a pipe, so
// empty input and no input differ.
TEST_F(ProcessRunnerTest, CapturedRunWithoutInputReadsTheNullDevice) {
  auto r = sh("readlink /proc/self/fd/0");
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->stdout_text, "/dev/null\n");
  ProcessSpec fed;
  fed.stdin_data = "";
  r = sh("readlink /proc/self/fd/0", fed);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_TRUE(r->stdout_text.starts_with("pipe:")) << r->stdout_text;
}

// With the status gone the runner's wait fails with "No child processes": the run still yields an
// outcome, carrying a wait_error, no exit code and no read error.
TEST_F(ProcessRunnerTest, AStatusTakenByAnotherReaperIsAWaitError) {
  // With SIGCHLD ignored the kernel reaps the child itself: its status is gone.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto r = sh("exit 3");
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_TRUE(r) << r.error().report();
  ASSERT_TRUE(r->wait_error);
  EXPECT_EQ(r->wait_error->what(), "No child processes (os error 10)");
  EXPECT_FALSE(r->exit_code);
  EXPECT_FALSE(r->success());
  EXPECT_FALSE(r->read_error);
}

// working_dir sets the child's current directory and extra_env adds a variable whose blank
// survives; the expected path is canonical because the directory is reported with links resolved.
TEST_F(ProcessRunnerTest, EnvironmentAndWorkingDirectory) {
  ProcessSpec job;
  job.working_dir = tmp_.path();
  job.extra_env = {{"QUORVI_TEST_VALUE", "v 1"}};
  auto r = sh("pwd; printf '%s' \"$QUORVI_TEST_VALUE\"", job);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->stdout_text, fs::canonical(tmp_.path()).string() + "\nv 1");
}

// The kill reaches the whole process group, including the background sleep that inherited the
// output pipe; the outcome is timed_out with SIGKILL and no exit code.
TEST_F(ProcessRunnerTest, TimeoutKillsTheWholeProcessTree) {
  fs::path pid_file = tmp_.path() / "grandchild.pid";
  ProcessSpec job;
  job.timeout = milliseconds(300);
  // The grandchild keeps the output pipe open: without the group kill the run never ends.
  auto r = sh("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait", job);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->status_text(), "None");

  // The orphaned grandchild is re-parented and reaped by someone else.
  EXPECT_TRUE(ends_soon(pid_file)) << "the grandchild survived the timeout";
}

// Start failures are errors, not outcomes: the message names the program and the system reason,
// for a missing file and for one without execute permission. A missing working directory also
// fails, with its path in the message.
TEST_F(ProcessRunnerTest, ProgramThatCannotStartIsAnErrorNamingIt) {
  ProcessSpec job;
  job.program = tmp_.path() / "nope";
  auto r = runner_->run(job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "failed to start " + job.program.string() + ": No such file or directory (os error 2)");

  test::TempDir other;
  job.program = other.write("not-executable", "#!/bin/sh\n");
  r = runner_->run(job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "failed to start " + job.program.string() + ": Permission denied (os error 13)");

  job.program = "/bin/echo";
  job.working_dir = tmp_.path() / "missing";
  r = runner_->run(job);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find((tmp_.path() / "missing").string()), std::string::npos) << r.error().what();
}

// ---- SystemInfo ----

TEST(SystemInfoParseTest, OsReleaseVersionId) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // VERSION_ID may be bare, double-quoted or single-quoted, and a backslash escapes a quote inside
  // double quotes. A missing key or an empty value gives no version, and BUILD_ID must not be
  // taken for VERSION_ID.
  for (const Case& c :
       {Case{"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
        Case{"VERSION_ID=22.04", "22.04"}, Case{"VERSION_ID='3.18'\n", "3.18"},
        Case{"VERSION_ID=\"a\\\"b\"\n", "a\"b"}, Case{"ID=arch\nBUILD_ID=rolling\n", std::nullopt},
        Case{"VERSION_ID=\"\"\n", std::nullopt}}) {
    EXPECT_EQ(parse_os_release_version_id(c.text), c.want) << c.text;
  }
}

// A small /proc/stat: an aggregate cpu line, two processors, and a btime line for the boot time.
constexpr std::string_view kProcStat =
    "cpu  300 0 300 1400 0 0 0 0 0 0\n"
    "cpu0 100 0 100 700 100 0 0 0 0 0\n"
    "cpu1 200 10 200 500 0 5 5 0 50 0\n"
    "intr 12345 0 0\n"
    "btime 1700000000\n"
    "processes 42\n";

TEST(SystemInfoParseTest, ProcStatGivesBootTimeAndPerProcessorCounters) {
  EXPECT_EQ(parse_boot_time(kProcStat), 1700000000);
  EXPECT_EQ(parse_boot_time("cpu 1 2 3 4\n"), std::nullopt);

  // Worked: cpu0 sums to 1000 and its busy part is 1000 minus idle 700 and iowait 100, so 200.
  // cpu1 sums to 970; leaving out guest 50 gives 920, and minus idle 500 the busy part is 420.
  CpuSample s = parse_cpu_sample(kProcStat);
  // The aggregate "cpu" line is not a processor; iowait counts as idle, guest is inside user.
  EXPECT_EQ(s.total, (std::vector<std::uint64_t>{1000, 920}));
  EXPECT_EQ(s.busy, (std::vector<std::uint64_t>{200, 420}));
}

// Each processor's busy delta over its total delta, then the mean: (100/100 + 0/100) / 2 gives
// 50%. Samples are built busy first, total second.
TEST(SystemInfoParseTest, CpuUsageIsTheMeanOfEveryProcessor) {
  CpuSample before{{100, 100}, {1000, 1000}};
  CpuSample after{{200, 100}, {1100, 1100}};  // first fully busy, second idle
  EXPECT_FLOAT_EQ(cpu_usage_percent(before, after), 50.0f);
  // Equal or empty samples give 0 instead of dividing by zero.
  EXPECT_FLOAT_EQ(cpu_usage_percent(before, before), 0.0f);
  EXPECT_FLOAT_EQ(cpu_usage_percent(CpuSample{}, CpuSample{}), 0.0f);
  // A counter that went backwards is no negative use.
  EXPECT_FLOAT_EQ(cpu_usage_percent(after, before), 0.0f);
}

// Worked: used is MemTotal less MemAvailable, 16000 minus 6000, so 10000 kB. Without MemAvailable,
// free, buffers and cached are subtracted: 100 minus 10, 20 and 30 gives 40 kB. Unreadable text
// gives zeros.
TEST(SystemInfoParseTest, MeminfoUsedIsTotalLessAvailable) {
  MemoryFigures m = parse_meminfo(
      "MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    6000 kB\nBuffers: 500 kB\n");
  EXPECT_EQ(m.total_bytes, 16000u * 1024);
  EXPECT_EQ(m.used_bytes, 10000u * 1024);
  // Older kernels have no MemAvailable.
  m = parse_meminfo("MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 20 kB\nCached: 30 kB\n");
  EXPECT_EQ(m.used_bytes, 40u * 1024);
  m = parse_meminfo("garbage\n");
  EXPECT_EQ(m.total_bytes, 0u);
  EXPECT_EQ(m.used_bytes, 0u);
}

// proc, tmpfs, sysfs and cgroup2 entries are dropped and overlays are kept. Of the two entries
// from /dev/vda1 only the first stays, and the \040 escape in a mount point becomes a blank.
TEST(SystemInfoParseTest, RealMountsSkipPseudoFileSystemsAndBindMounts) {
  auto mounts = parse_real_mounts(
      "overlay / overlay rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /dev tmpfs rw 0 0\n"
      "sysfs /sys sysfs ro 0 0\n"
      "/dev/vda1 /etc/hosts ext4 rw 0 0\n"
      "/dev/vda1 /etc/hostname ext4 rw 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
      "overlay /other overlay rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n");
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/etc/hosts", "/media/My Disk", "/other"}));
}

// Reads the live host, so it asserts only what any Linux host gives, plus finding this process by
// pid with its name and executable.
TEST(SystemInfoHostTest, ReadsThisHost) {
  auto info = make_host_system_info();
  EXPECT_EQ(info->os_type(), "Linux");
  EXPECT_TRUE(info->os_release());
  ASSERT_TRUE(info->boot_time_seconds());
  EXPECT_GT(*info->boot_time_seconds(), 0);
  MemoryFigures m = info->memory();
  EXPECT_GT(m.total_bytes, 0u);
  EXPECT_LE(m.used_bytes, m.total_bytes);
  EXPECT_FALSE(info->cpu_sample().total.empty());

  bool found_self = false;
  for (const auto& p : info->processes()) {
    if (p.pid == ::getpid()) {
      found_self = true;
      EXPECT_EQ(p.name, "platform_test");
      EXPECT_EQ(p.executable, SystemLayout::standard().executable_path);
    }
  }
  EXPECT_TRUE(found_self);
}

// Everything is read under the temporary root. Only numeric entries under proc count as processes,
// so proc/self is skipped, and 77 has a comm but no executable. Used memory is 2048 minus 1024 kB.
TEST(SystemInfoHostTest, ReadsTheLayoutsFiles) {
  test::TempDir tmp;
  tmp.write("proc/stat", kProcStat);
  tmp.write("proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  tmp.write("proc/mounts", "");
  tmp.write("proc/77/comm", "worker\n");
  tmp.write("proc/self/comm", "not a pid\n");
  tmp.write("etc/os-release", "VERSION_ID=\"14.5\"\n");
  auto info = make_host_system_info(SystemLayout::rooted(tmp.path(), std::nullopt));
  EXPECT_EQ(info->os_product_version(), "14.5");
  EXPECT_EQ(info->boot_time_seconds(), 1700000000);
  // The processor sample carries the boot time of the same read.
  EXPECT_EQ(info->cpu_sample().boot_time_seconds, 1700000000);
  EXPECT_EQ(info->memory().used_bytes, 1024u * 1024);
  EXPECT_TRUE(info->disks().empty());
  auto procs = info->processes();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].pid, 77);
  EXPECT_EQ(procs[0].name, "worker");
  EXPECT_FALSE(procs[0].executable);

  // A root holding no files gives empty answers rather than errors.
  auto empty = make_host_system_info(SystemLayout::rooted(tmp.path() / "none", std::nullopt));
  EXPECT_EQ(empty->os_product_version(), std::nullopt);
  EXPECT_EQ(empty->boot_time_seconds(), std::nullopt);
  EXPECT_TRUE(empty->cpu_sample().total.empty());
}

// ---- Hashing what a process runs ----

TEST(SystemInfoHostTest, OpensTheFileThisProcessRunsWhateverItsPath) {
  auto info = make_host_system_info();
  auto fd = info->open_process_executable(::getpid());
  ASSERT_TRUE(fd) << fd.error().what();
  struct stat opened {
  }, running{};
  ASSERT_EQ(::fstat(fd->get(), &opened), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
  EXPECT_EQ(opened.st_ino, running.st_ino);
  EXPECT_EQ(opened.st_dev, running.st_dev);
  EXPECT_FALSE(info->open_process_executable(0));
  EXPECT_FALSE(info->open_process_executable(-1));
}

struct StartCase {
  std::string name;
  std::string line;
  std::optional<std::uint64_t> start;
};

class ProcessStartTimeTest : public testing::TestWithParam<StartCase> {};

// The start time is field 22 counted from the pid, and fields are counted after the last ')'.
// Worked: in the plain case the fields from state S onward are numbers 3 to 22, and the twentieth
// of them is 987654. Short lines, a missing name, a zombie or a non-numeric value give nothing.
TEST_P(ProcessStartTimeTest, ReadsFieldTwentyTwoAfterTheName) {
  EXPECT_EQ(parse_process_start_time(GetParam().line), GetParam().start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessStartTimeTest,
    testing::Values(
        StartCase{"plain_name",
                  "4242 (sleep) S 1 4242 4242 0 -1 4194304 93 0 0 0 0 0 0 0 20 0 1 0 987654 8192000 220 "
                  "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
                  987654},
        // A name may hold blanks and parentheses: only the last ')' ends it.
        StartCase{"name_with_blanks_and_parentheses",
                  "4242 (a) b (c) d) R 1 4242 4242 0 -1 4194304 93 0 0 0 0 0 0 0 20 0 1 0 55 8192000 220\n",
                  55},
        StartCase{"cut_before_the_start_time",
                  "4242 (sleep) S 1 4242 4242 0 -1 4194304 93 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
        StartCase{"no_name", "4242 sleep S 1", std::nullopt},
        // A zombie has ended: its pid holds no running process.
        StartCase{"zombie", "4242 (sleep) Z 1 4242 4242 0 -1 4194304 93 0 0 0 0 0 0 0 20 0 1 0 987654 0 0\n",
                  std::nullopt},
        StartCase{"start_time_not_a_number",
                  "4242 (sleep) S 1 4242 4242 0 -1 4194304 93 0 0 0 0 0 0 0 20 0 1 0 x 8192000\n",
                  std::nullopt}),
    test::CaseName{});

// A live pid's start time matches its own stat file and stays the same between reads, and pid 1
// started no later than this process.
TEST(SystemInfoHostTest, ReadsTheStartOfAProcessAndNothingForAPidWithout) {
  auto info = make_host_system_info();
  const auto own = info->process_start_time(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own, parse_process_start_time(test::read_file("/proc/self/stat")));
  EXPECT_EQ(info->process_start_time(::getpid()), own);
  // pid 1 started first of all; 0 and negative numbers are no process.
  const auto init = info->process_start_time(1);
  ASSERT_TRUE(init);
  EXPECT_LE(*init, *own);
  EXPECT_EQ(info->process_start_time(0), std::nullopt);
  EXPECT_EQ(info->process_start_time(-1), std::nullopt);
}

struct HashCase {
  std::string name;
  std::uint64_t size;   // the file's size; a hole past the content when larger
  std::string content;  // written at its start
  std::uint64_t cap;
  bool hashed;
};

// A size above the cap gives no digest, while a size exactly at the cap is hashed. The 20 GiB
// sparse file is over the cap and is refused from its size alone, without reading; the 1 MiB one
// is hashed together with its zero-filled hole.
const HashCase kHashCases[] = {
    {"small_file", 5, "small", kMaxHashedExecutableBytes, true},
    {"empty_file", 0, "", kMaxHashedExecutableBytes, true},
    {"exactly_the_cap", 5, "small", 5, true},
    {"one_byte_past_the_cap", 6, "small!", 5, false},
    {"sparse_file_of_20_gib_not_read", std::uint64_t{20} << 30,
     "\x7f"
     "ELF",
     kMaxHashedExecutableBytes, false},
    {"sparse_file_under_the_cap_hashed_with_its_hole", 1 << 20,
     "\x7f"
     "ELF",
     kMaxHashedExecutableBytes, true},
};

class HashExecutableTest : public testing::TestWithParam<HashCase> {};

TEST_P(HashExecutableTest, HashesFromTheStartUpToTheCap) {
  const HashCase& c = GetParam();
  test::TempDir tmp;
  const fs::path file = tmp.write("exe", c.content);
  // Extends the file with a hole of zeros past the content, or leaves it as it is when the sizes
  // already match.
  fs::resize_file(file, c.size);
  files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // What was read before on the descriptor changes nothing.
  char first = 0;
  if (c.size > 0) {
    ASSERT_EQ(::read(fd.get(), &first, 1), 1);
  }

  auto digest = hash_executable(fd.get(), c.cap);
  ASSERT_TRUE(digest) << digest.error().what();
  // The size is reported even when the file is not hashed.
  EXPECT_EQ(digest->size, c.size);
  if (!c.hashed) {
    EXPECT_EQ(digest->hex, std::nullopt);
    return;
  }
  // The expected digest covers the content followed by zeros up to the size, as the hole reads
  // back.
  std::string whole = c.content;
  whole.resize(c.size, '\0');
  EXPECT_EQ(digest->hex, crypto::sha256_hex(std::string_view(whole)));
}

INSTANTIATE_TEST_SUITE_P(Cases, HashExecutableTest, testing::ValuesIn(kHashCases), test::CaseName{});

// A clock that moves on one second each time it is read.
class SecondPerLook final : public Clock {
 public:
  // UTC time is fixed; only the steady clock, which the deadline is measured on, moves.
  UtcTime now_utc() const override { return UtcTime(std::chrono::seconds(0)); }
  std::chrono::steady_clock::time_point now_steady() const override {
    // Each look returns one second later than the one before: 1 s, then 2 s, and so on.
    return now_ += std::chrono::seconds(1);
  }

 private:
  // mutable because now_steady is const yet must advance on every call.
  mutable std::chrono::steady_clock::time_point now_{};
};

// The 4 MiB file needs many reads, and with one second per clock look a 10-second deadline passes
// before the end, so no digest is given and out_of_time is set. The same clock then stays far
// below a one-hour deadline, so the whole file is hashed and matches a run without a deadline.
TEST(HashExecutableDeadlineTest, GivesUpAFileOnceTheDeadlineComes) {
  test::TempDir tmp;
  const fs::path file = tmp.write("exe",
                                  "\x7f"
                                  "ELF");
  fs::resize_file(file, 4 << 20);  // 64 blocks of 64 KiB
  files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  SecondPerLook clock;

  auto cut = hash_executable(fd.get(), kMaxHashedExecutableBytes, clock,
                             std::chrono::steady_clock::time_point{} + std::chrono::seconds(10));
  ASSERT_TRUE(cut) << cut.error().what();
  EXPECT_TRUE(cut->out_of_time);
  EXPECT_EQ(cut->hex, std::nullopt);

  auto whole = hash_executable(fd.get(), kMaxHashedExecutableBytes, clock,
                               std::chrono::steady_clock::time_point{} + std::chrono::hours(1));
  ASSERT_TRUE(whole) << whole.error().what();
  EXPECT_FALSE(whole->out_of_time);
  EXPECT_EQ(whole->hex, hash_executable(fd.get(), kMaxHashedExecutableBytes)->hex);
  EXPECT_TRUE(whole->hex);
}

// A FIFO and a directory are refused by their file kind before any read, so hashing cannot hang on
// a pipe with no writer; O_NONBLOCK lets the FIFO open without a writer.
TEST(HashExecutableKindTest, RefusesWhatIsNoRegularFileWithoutBlocking) {
  test::TempDir tmp;
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files::UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(fd);
  auto digest = hash_executable(fd.get(), kMaxHashedExecutableBytes);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().what(), "not a regular file (a FIFO)");
  files::UniqueFd folder(::open(tmp.path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  ASSERT_TRUE(folder);
  EXPECT_FALSE(hash_executable(folder.get(), kMaxHashedExecutableBytes));
}

}  // namespace
}  // namespace quorvi
