/*
 * Checks run_blocking_core_action, parse_pid_param and is_valid_service_name against the replies
 * and side effects a maintainer can observe. Most tests build a CoreActionHost from the fixture's
 * fakes through host(), wrap an action and its params in a RoutedCommand through run(), and
 * compare the reply or error text. They also check what else happened: pids passed to kill,
 * launchctl argument lists, blocklist and isolation state files, the hosts file and the quarantine
 * store. The kill-by-hash tests use the fake system info's on_open hook and the fixture's on_kill
 * hook to change what a pid runs between the lookup's steps. Two tests do the same with real child
 * processes.
 */
#include "heartbeat/executor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/host/emplacements.h"
#include "common/response/blocklist.h"
#include "common/response/quarantine.h"
#include "tests/common/response/pf_host_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/running_process.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using test::PrintTo;

// Pid the host reports as the agent's own. The kill cases expect it to be refused when named by
// pid and skipped when matched by name.
constexpr std::int32_t kOwnPid = 777;

// Wraps a fixture member in a shared_ptr that owns nothing, so the host can hold it without ever
// deleting it. The member must outlive every host built from it.
template <class T>
std::shared_ptr<T> borrowed(T& object) {
  // Aliasing constructor with an empty owner: the pointer points at object while no control block
  // is shared or freed.
  return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

// Fixture giving each test a rooted layout, a fake process runner and a temp dir through
// PfHostTest. The constructor passes the hosts-file text the base starts from. The fields below
// are read when host() builds the host, so a test must set them before calling run().
class ExecutorTest : public test::PfHostTest {
 protected:
  ExecutorTest() : PfHostTest("127.0.0.1 localhost\n") {}

  // Builds a fresh host on every call, so later changes to hash_budget, kill_errors or on_kill are
  // seen by the next run. The fifth member is left null.
  CoreActionHost host() {
    CoreActionHost h{layout, borrowed(runner), borrowed(info), borrowed(network), nullptr};
    h.own_pid = kOwnPid;
    h.hash_budget = hash_budget;
    // Records the pid first, then lets on_kill change the fake host, then answers. A pid is
    // therefore listed in killed even when its kill fails.
    h.kill = [this](std::int32_t pid) {
      killed.push_back(pid);
      if (on_kill) on_kill(pid);
      auto it = kill_errors.find(pid);
      // Returns 0 for success or the errno-style value mapped for that pid. For example, 4242
      // mapped to ESRCH is answered as ESRCH, and the already_exited case still expects it in the
      // killed list.
      return it == kill_errors.end() ? 0 : it->second;
    };
    return h;
  }

  Result<std::string> run(std::string action, std::map<std::string, std::string> params = {}) {
    RoutedCommand command{"cmd-1", std::move(action), {}};
    // Params default to none, which is how the missing-parameter tests reach each action's error.
    for (auto& [k, v] : params) command.params[k] = v;
    CoreActionContext ctx{SocEndpoint{}, "mac-1"};
    ctx.endpoint.server_url = "https://soc.example:8443/api";
    return run_blocking_core_action(host(), ctx, command);
  }

  test::FakeSystemInfo info;
  test::FakeNetwork network;
  // Every pid passed to kill, in call order and across all runs of one test.
  std::vector<std::int32_t> killed;
  // Per-pid error the fake kill answers; pids not listed succeed.
  std::map<std::int32_t, int> kill_errors;
  std::function<void(std::int32_t pid)> on_kill;  // what happens on the host as a kill is sent
  // Byte and time budget for hashing executables; left default unless a test sets it before
  // running.
  HashBudget hash_budget;
};

// One action with no usable parameter and the exact error text expected for it.
struct MissingCase {
  std::string name;
  std::string action;
  std::string error;
};

class MissingParameter : public ExecutorTest, public testing::WithParamInterface<MissingCase> {};

// Only an unrelated param is given, so each action lacks what it needs. Nothing may run: no
// process call, no kill, and no blocklist state file written.
TEST_P(MissingParameter, AnswersItsTextAndRunsNothing) {
  Result<std::string> reply = run(GetParam().action, {{"unrelated", "x"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), GetParam().error);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(killed.empty());
  EXPECT_FALSE(fs::exists(layout.state_dir / "blocklist.etat"));
}

// kill_process needs one of pid, name or hash. The three service actions share one error text. An
// unknown action name is echoed back in its error.
INSTANTIATE_TEST_SUITE_P(
    Actions, MissingParameter,
    testing::Values(
        MissingCase{"block_ip", "block_ip", "block_ip: param 'ip' manquant"},
        MissingCase{"unblock_ip", "unblock_ip", "unblock_ip: param 'ip' manquant"},
        MissingCase{"block_domain", "block_domain", "block_domain: param 'domain' manquant"},
        MissingCase{"unblock_domain", "unblock_domain", "unblock_domain: param 'domain' manquant"},
        MissingCase{"delete_file", "delete_file", "delete_file: param 'path' manquant"},
        MissingCase{"kill_process", "kill_process", "kill_process: fournir 'pid', 'name' ou 'hash'"},
        MissingCase{"stop_service", "stop_service", "Missing service"},
        MissingCase{"start_service", "start_service", "Missing service"},
        MissingCase{"restart_service", "restart_service", "Missing service"},
        MissingCase{"unknown", "reboot", "Unknown action: reboot"}),
    test::CaseName{});

// One text for parse_pid_param and the pid expected from it.
struct PidCase {
  std::string name;
  std::string text;
  std::optional<std::uint32_t> pid;  // nullopt: "kill_process: pid invalide"
};

class PidParameter : public testing::TestWithParam<PidCase> {};

// The cases expect surrounding blanks to be trimmed and one leading plus to be allowed. The digits
// must form a decimal up to 4294967295. Any other text gets the same error, including a minus
// sign, two signs, letters, an empty string, a lone sign, an inner blank or 4294967296.
TEST_P(PidParameter, ReadsAnUnsignedDecimal) {
  Result<std::uint32_t> pid = parse_pid_param(GetParam().text);
  if (GetParam().pid) {
    ASSERT_TRUE(pid) << pid.error().what();
    EXPECT_EQ(*pid, *GetParam().pid);
  } else {
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().what(), "kill_process: pid invalide");
  }
}

// The largest accepted value is the top of the uint32 range; one more is rejected as too large.
INSTANTIATE_TEST_SUITE_P(
    Texts, PidParameter,
    testing::Values(PidCase{"plain", "42", 42}, PidCase{"blanks_around", " \t42\n ", 42},
                    PidCase{"plus_sign", "+42", 42}, PidCase{"largest", "4294967295", 4294967295u},
                    PidCase{"negative", "-5", std::nullopt}, PidCase{"two_signs", "+-5", std::nullopt},
                    PidCase{"word", "abc", std::nullopt}, PidCase{"empty", "", std::nullopt},
                    PidCase{"sign_only", "+", std::nullopt}, PidCase{"inner_blank", "4 2", std::nullopt},
                    PidCase{"too_large", "4294967296", std::nullopt}),
    test::CaseName{});

// A kill_process call with the fake kill errors, the expected success flag and text, and the pids
// expected to reach kill in order.
struct KillCase {
  std::string name;
  std::map<std::string, std::string> params;
  std::map<std::int32_t, int> errors;  // what kill answers per pid
  bool ok;
  std::string text;
  std::vector<std::int32_t> signalled;
};

class KillProcess : public ExecutorTest, public testing::WithParamInterface<KillCase> {};

// Names differ only by case for 100 and 101. The agent's own pid carries a matching name, and 102
// never matches. The reply text or the error text is compared against one string.
TEST_P(KillProcess, RepliesWithKilledAndFailed) {
  info.process_list = {{100, "Safari", fs::path("/Applications/Safari")},
                       {101, "safari", std::nullopt},
                       {kOwnPid, "safari", std::nullopt},
                       {102, "Mail", std::nullopt}};
  kill_errors = GetParam().errors;
  Result<std::string> reply = run("kill_process", GetParam().params);
  EXPECT_EQ(reply.has_value(), GetParam().ok);
  EXPECT_EQ(reply ? *reply : reply.error().what(), GetParam().text);
  EXPECT_EQ(killed, GetParam().signalled);
}

// By pid, the process table is not consulted: 42 is killed though absent from it. ESRCH still
// counts as killed. Pid wins over name. Name matching ignores case and surrounding blanks and
// skips the agent's own pid. A value that parses as uint32 but is beyond int32 range, pid 0, pid 1
// and the agent's pid are never sent to kill. An EPERM failure makes the whole reply an error
// listing both the killed and the failed pids.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillProcess,
    testing::Values(
        KillCase{
            "pid_with_blanks", {{"pid", " 42 "}}, {}, true, "kill_process : 1 process tue(s) [42]", {42}},
        KillCase{"already_exited",
                 {{"pid", "4242"}},
                 {{4242, ESRCH}},
                 true,
                 "kill_process : 1 process tue(s) [4242]",
                 {4242}},
        KillCase{"pid_wins_over_name",
                 {{"pid", "42"}, {"name", "safari"}},
                 {},
                 true,
                 "kill_process : 1 process tue(s) [42]",
                 {42}},
        KillCase{"by_name_skips_the_agent",
                 {{"name", " SAFARI "}},
                 {},
                 true,
                 "kill_process : 2 process tue(s) [100, 101]",
                 {100, 101}},
        KillCase{
            "no_match", {{"name", "absent"}}, {}, true, "kill_process : aucun process correspondant", {}},
        KillCase{"out_of_bounds",
                 {{"pid", "4294967295"}},
                 {},
                 false,
                 "kill_process : tues=[] echecs=[4294967295: pid 4294967295 hors bornes]",
                 {}},
        KillCase{
            "pid_zero", {{"pid", "0"}}, {}, false, "kill_process : tues=[] echecs=[0: pid 0 refuse]", {}},
        KillCase{"pid_one", {{"pid", "1"}}, {}, false, "kill_process : tues=[] echecs=[1: pid 1 refuse]", {}},
        KillCase{"the_agent",
                 {{"pid", "777"}},
                 {},
                 false,
                 "kill_process : tues=[] echecs=[777: pid 777 est l'agent lui-meme]",
                 {}},
        KillCase{"not_permitted",
                 {{"name", "safari"}},
                 {{101, EPERM}},
                 false,
                 "kill_process : tues=[100] echecs=[101: kill(101) a echoue : Operation not permitted (os "
                 "error 1)]",
                 {100, 101}}),
    test::CaseName{});

// Pid 300 runs the written file and 301 has no executable path, so only 300 can match. The digest
// is given here in uppercase hex.
TEST_F(ExecutorTest, KillByHashUsesTheExecutableDigest) {
  dir.write("bin/tool", "payload");
  info.process_list = {{300, "tool", dir.path() / "bin/tool"}, {301, "other", std::nullopt}};
  info.running = {{300, dir.path() / "bin/tool"}};
  // SHA-256 of "payload".
  Result<std::string> reply =
      run("kill_process", {{"hash", "239F59ED55E737C77147CF55AD0C1B030B6D7EE748A7426952F9B852D5A935E5"}});
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(*reply, "kill_process : 1 process tue(s) [300]");
}

// A lookup by hash cut short by its budget says so after the reply it would give anyway.
struct PartialCase {
  // Case label.
  std::string name;
  std::string content;  // whose SHA-256 is looked for
  std::uint64_t bytes;  // the budget
  // Per-pid kill errors, as in KillCase.
  std::map<std::int32_t, int> errors;
  // Whether the reply is a success.
  bool ok;
  std::string text;
};

class KillByHashBudget : public ExecutorTest, public testing::WithParamInterface<PartialCase> {};

// The two 1 MiB files come first in the table and the 7-byte one last. With a 7-byte budget, the
// cases expect both large files to go unhashed while the small one is still hashed. The partial
// note therefore counts 2 processes even when 300 is found and killed.
TEST_P(KillByHashBudget, TellsHowManyProcessesWereNotHashed) {
  const PartialCase& c = GetParam();
  // Two processes run files of 1 MiB (sparse), listed before the one of 7 bytes.
  for (std::int32_t pid : {310, 311}) {
    // Each large file starts with distinct bytes, so neither shares the small file's digest.
    const auto big = dir.write("bin/big-" + std::to_string(pid), "big-" + std::to_string(pid));
    fs::resize_file(big, 1 << 20);
    info.process_list.push_back({pid, "big", big});
    info.running[pid] = big;
  }
  const auto tool = dir.write("bin/tool", "payload");
  info.process_list.push_back({300, "tool", tool});
  info.running[300] = tool;
  // Set before run because host() copies the budget when the command starts; the one-hour time
  // limit never ends these runs.
  hash_budget = {c.bytes, std::chrono::hours(1)};
  kill_errors = c.errors;
  test::LogCapture logs;

  Result<std::string> reply =
      run("kill_process", {{"hash", crypto::sha256_hex(std::string_view(c.content))}});
  EXPECT_EQ(reply.has_value(), c.ok);
  EXPECT_EQ(reply ? *reply : reply.error().what(), c.text);
  // Exactly one budget-exhausted log line is expected when the reply mentions a partial search,
  // and none otherwise.
  EXPECT_EQ(logs.count("Budget de hachage epuise : process non haches"),
            c.text.find("partielle") != std::string::npos ? 1u : 0u);
}

// A budget of 2 GiB (2 << 30 bytes) covers the 2 MiB plus 7 bytes, so that lookup is whole. A
// failed kill turns the reply into an error that still carries the partial-search suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillByHashBudget,
    testing::Values(
        PartialCase{"whole_lookup",
                    "payload",
                    std::uint64_t{2} << 30,
                    {},
                    true,
                    "kill_process : 1 process tue(s) [300]"},
        PartialCase{"partial_with_a_match",
                    "payload",
                    7,
                    {},
                    true,
                    "kill_process : 1 process tue(s) [300] ; recherche partielle : 2 process non hache(s)"},
        PartialCase{
            "partial_without_a_match",
            "absent",
            7,
            {},
            true,
            "kill_process : aucun process correspondant ; recherche partielle : 2 process non hache(s)"},
        PartialCase{
            "partial_with_a_failed_kill",
            "payload",
            7,
            {{300, EPERM}},
            false,
            "kill_process : tues=[] echecs=[300: kill(300) a echoue : Operation not permitted (os error "
            "1)] ; recherche partielle : 2 process non hache(s)"}),
    test::CaseName{});

// What happens to the second process of the file between the lookup and its kill.
struct ChangeCase {
  // Case label.
  std::string name;
  // Applied to the fake table when pid 300 is killed, before the executor checks 301 again.
  void (*change)(test::FakeSystemInfo& info, const fs::path& other);
  // Pids expected to reach kill, in order.
  std::vector<std::int32_t> signalled;
  std::string text;
};

class KillByHashRecheck : public ExecutorTest, public testing::WithParamInterface<ChangeCase> {};

// Both pids run the same hashed file, with start times 5000 and 6000 recorded at lookup. The
// change made during 300's kill is what the executor must notice before signalling 301. A spared
// 301 is not a failure: the reply still succeeds and lists only 300.
TEST_P(KillByHashRecheck, KillsOnlyAPidThatStillRunsWhatWasHashed) {
  const ChangeCase& c = GetParam();
  const auto tool = dir.write("bin/tool", "payload");
  const auto other = dir.write("bin/other", "other");
  info.process_list = {{300, "tool", tool}, {301, "tool", tool}};
  info.running = {{300, tool}, {301, tool}};
  info.start_times = {{300, 5000}, {301, 6000}};
  // Captures the case by reference; GetParam's value lives for the whole test.
  on_kill = [&](std::int32_t pid) {
    if (pid == 300) c.change(info, other);
  };
  test::LogCapture logs;

  Result<std::string> reply =
      run("kill_process", {{"hash", crypto::sha256_hex(std::string_view("payload"))}});
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(*reply, c.text);
  EXPECT_EQ(killed, c.signalled);
  // The warning must carry the pid and the executable that was hashed, not the file it runs now.
  const auto spared = logs.with_message("Process non tue : il ne lance plus l'executable hache");
  // One warning exactly when 301 was spared, none when both were killed.
  ASSERT_EQ(spared.size(), c.signalled.size() == 2 ? 0u : 1u);
  if (!spared.empty()) {
    EXPECT_EQ(test::field(spared[0], "pid"), "301");
    EXPECT_EQ(test::field(spared[0], "executable"), tool.string());
  }
}

// A newer modification time alone still leads to a kill. Running another file, a start time moved
// from 6000 to 6001 on the same file, or an ended process each spare 301 with no kill attempted.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillByHashRecheck,
    testing::Values(
        ChangeCase{"unchanged",
                   [](test::FakeSystemInfo&, const fs::path&) {},
                   {300, 301},
                   "kill_process : 2 process tue(s) [300, 301]"},
        // Its file touched: it still runs what was hashed.
        ChangeCase{"file_touched",
                   [](test::FakeSystemInfo& table, const fs::path&) {
                     // Moves the file's modification time an hour ahead without changing its
                     // bytes.
                     fs::last_write_time(table.running[301],
                                         fs::file_time_type::clock::now() + std::chrono::hours(1));
                   },
                   {300, 301},
                   "kill_process : 2 process tue(s) [300, 301]"},
        ChangeCase{"ran_another_file",
                   [](test::FakeSystemInfo& table, const fs::path& other) { table.running[301] = other; },
                   {300},
                   "kill_process : 1 process tue(s) [300]"},
        ChangeCase{"pid_taken_by_a_later_process_of_the_same_file",
                   [](test::FakeSystemInfo& table, const fs::path&) { table.start_times[301] = 6001; },
                   {300},
                   "kill_process : 1 process tue(s) [300]"},
        ChangeCase{"ended",
                   [](test::FakeSystemInfo& table, const fs::path&) { table.ended.insert(301); },
                   {300},
                   "kill_process : 1 process tue(s) [300]"}),
    test::CaseName{});

// Real processes: two run copies of one program (the same digest) and wait; as the first is
// killed, the second runs another program in its own place, keeping its pid. It is spared.
TEST(KillByHashRunning, SparesAProcessThatRanAnotherProgramSinceTheLookup) {
  // Uses real processes, so the host's table and kills reach the operating system.
  test::TempDir dir;
  const fs::path other = dir.path() / "other";
  // The program the spared process is asked to run in place of its own; its path is checked
  // through /proc at the end.
  fs::copy_file("/bin/sleep", other);
  const std::string nonce = "\nkill-by-hash-" + std::to_string(::getpid());
  test::RunningProcess first(dir.path() / "first", nonce, {0, other});
  test::RunningProcess second(dir.path() / "second", nonce, {0, other});
  // Both children get the same nonce, and the test stops unless their digests agree, so one hash
  // matches both.
  ASSERT_EQ(first.digest(), second.digest());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  // The system info is given only the two children's pids.
  auto host_info = std::make_shared<test::ChildrenOfTheTest>();
  host_info->children = {static_cast<std::int32_t>(first.pid()), static_cast<std::int32_t>(second.pid())};

  // No process runner or network is supplied; kill_process by hash needs only system info and
  // kill.
  CoreActionHost host{SystemLayout::rooted(dir.path() / "root", std::nullopt), nullptr, host_info, nullptr,
                      nullptr};
  // The test's own pid is the agent's, so the lookup never targets the test runner.
  host.own_pid = ::getpid();
  std::vector<std::int32_t> signalled;
  bool changed = false;
  // Sends a real SIGKILL and answers 0 or errno. On the first kill only, it makes the other child
  // run `other` in place. Which child is hit first depends on lookup order, so the lambda picks
  // the one not being killed.
  host.kill = [&](std::int32_t pid) {
    signalled.push_back(pid);
    const int err = ::kill(pid, SIGKILL) == 0 ? 0 : errno;
    if (!changed) {
      changed = true;
      EXPECT_TRUE((pid == static_cast<std::int32_t>(first.pid()) ? second : first).exec_next());
    }
    return err;
  };
  RoutedCommand command{"cmd-1", "kill_process", {}};
  command.params["hash"] = first.digest();
  test::LogCapture logs;

  Result<std::string> reply =
      run_blocking_core_action(host, CoreActionContext{SocEndpoint{}, "mac-1"}, command);
  ASSERT_TRUE(reply) << reply.error().what();
  // Exactly one signal must be sent, and the reply names that pid alone.
  ASSERT_EQ(signalled.size(), 1u);
  EXPECT_EQ(*reply, "kill_process : 1 process tue(s) [" + std::to_string(signalled[0]) + "]");
  const std::uint32_t spared =
      signalled[0] == static_cast<std::int32_t>(first.pid()) ? second.pid() : first.pid();
  // Signal 0 only checks that the spared pid still exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(spared), 0), 0);
  std::error_code ec;
  // The spared pid now runs the copied program, showing it really changed executable under the
  // same pid.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(spared) + "/exe", ec), other);
  EXPECT_EQ(logs.count("Process non tue : il ne lance plus l'executable hache"), 1u);
}

// An executable past the size cap is not hashed: its process may have matched, so the reply
// says the search was partial, whether another process matched or none did.
TEST_F(ExecutorTest, KillByHashCountsAnExecutablePastTheCapAsNotHashed) {
  // The padded file has the same leading bytes as tool; only its size keeps it from matching.
  const auto padded = dir.write("bin/padded", "payload");
  fs::resize_file(padded, kMaxHashedExecutableBytes + (1 << 20));  // 513 MiB, sparse
  const auto tool = dir.write("bin/tool", "payload");
  // The over-cap process is listed first and is skipped whether or not a later one matches.
  info.process_list = {{320, "padded", padded}, {300, "tool", tool}};
  info.running = {{320, padded}, {300, tool}};
  test::LogCapture logs;

  Result<std::string> reply =
      run("kill_process", {{"hash", crypto::sha256_hex(std::string_view("payload"))}});
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(*reply, "kill_process : 1 process tue(s) [300] ; recherche partielle : 1 process non hache(s)");
  // The second lookup matches nothing, but the skipped file still makes it partial.
  reply = run("kill_process", {{"hash", crypto::sha256_hex(std::string_view("absent"))}});
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(*reply,
            "kill_process : aucun process correspondant ; recherche partielle : 1 process non hache(s)");
  // killed accumulates across both runs: only 300 from the first, nothing from the second.
  EXPECT_EQ(killed, std::vector<std::int32_t>{300});
  // One too-large log line per lookup, two runs in all.
  EXPECT_EQ(logs.count("Executable trop gros pour etre hache : process ignore"), 2u);
}

// The files a process of the lookup may run in its place, its pid kept.
struct OtherFiles {
  fs::path copy;    // the same bytes as the one it ran, another inode
  fs::path other;   // other bytes
  fs::path padded;  // past the size cap
};

// What happens to the process as its file is opened for the `at`-th time: 1 at the first
// pass over the table, 2 when its file is hashed, 3 at the check before its kill.
struct LookAgainCase {
  std::string name;
  // Which open of the file triggers the change: 1, 2 or 3.
  int at;
  // Change applied to the fake table at that open.
  void (*change)(test::FakeSystemInfo& info, const OtherFiles& files);
  std::uint64_t bytes;  // the budget
  // Pids expected to reach kill.
  std::vector<std::int32_t> signalled;
  std::string text;
};

class KillByHashLooksAgain : public ExecutorTest, public testing::WithParamInterface<LookAgainCase> {};

// Pid 300 runs tool from start time 5000. Every open of any file increments the counter, and the
// change fires once when it reaches `at`. The padded file is one byte past the cap.
TEST_P(KillByHashLooksAgain, JudgesAProcessOnTheFileItRunsWhenLookedAt) {
  const LookAgainCase& c = GetParam();
  const auto tool = dir.write("bin/tool", "payload");
  const OtherFiles files{dir.write("bin/copy", "payload"), dir.write("bin/other", "other"),
                         dir.write("bin/padded", "payload")};
  fs::resize_file(files.padded, kMaxHashedExecutableBytes + 1);
  info.process_list = {{300, "tool", tool}};
  info.running = {{300, tool}};
  info.start_times = {{300, 5000}};
  int opened = 0;
  // The pid argument is ignored; only the count matters.
  info.on_open = [&](std::int32_t) {
    if (++opened == c.at) c.change(info, files);
  };
  // Budget set before run, since host() reads it then.
  hash_budget = {c.bytes, std::chrono::hours(1)};
  test::LogCapture logs;

  Result<std::string> reply =
      run("kill_process", {{"hash", crypto::sha256_hex(std::string_view("payload"))}});
  ASSERT_TRUE(reply) << reply.error().what();
  EXPECT_EQ(*reply, c.text);
  EXPECT_EQ(killed, c.signalled);
  // A process found by the lookup and not killed is named in a warning.
  const bool spared = c.at == 3 && c.signalled.empty();
  EXPECT_EQ(logs.count("Process non tue : il ne lance plus l'executable hache"), spared ? 1u : 0u);
}

// Same bytes under another inode.
void run_copy(test::FakeSystemInfo& info, const OtherFiles& files) { info.running[300] = files.copy; }
// Different bytes.
void run_other(test::FakeSystemInfo& info, const OtherFiles& files) { info.running[300] = files.other; }
// Past the size cap, so it cannot be hashed.
void run_padded(test::FakeSystemInfo& info, const OtherFiles& files) { info.running[300] = files.padded; }
// Removing the pid's entry leaves its file unopenable.
void cannot_open(test::FakeSystemInfo& info, const OtherFiles&) { info.running.erase(300); }
// Marks pid 300 as ended.
void end_process(test::FakeSystemInfo& info, const OtherFiles&) { info.ended.insert(300); }
// A later process has the pid, running the same bytes.
void take_pid(test::FakeSystemInfo& info, const OtherFiles& files) {
  // Differs from the 5000 recorded at the first pass, so this is another process using the pid.
  info.start_times[300] = 5001;
  info.running[300] = files.copy;
}

// 2 GiB, far above every file here, so the budget never cuts these lookups short.
constexpr std::uint64_t kWhole = std::uint64_t{2} << 30;
// Reply when the lookup found no process to kill.
const std::string kNoneFound = "kill_process : aucun process correspondant";
// Reply when the lookup found a match but the check before its kill spared it; it differs from
// kNoneFound.
const std::string kNoneKilled = "kill_process : 0 process tue(s) []";
const std::string kKilled = "kill_process : 1 process tue(s) [300]";
// Suffix when one process could not be judged, appended to either reply.
const std::string kOneNotHashed = " ; recherche partielle : 1 process non hache(s)";

// Before the hash, a byte-identical copy still matches and is killed. Other bytes, an ended
// process or a taken pid give no match and no partial note. An unopenable or over-cap file counts
// as not hashed. At the kill check, the same changes give kNoneKilled instead, with the copy still
// killed. With a 7-byte budget, the first hash spends it all, so the copy cannot be hashed again
// and nothing is killed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KillByHashLooksAgain,
    testing::Values(
        LookAgainCase{"file_cannot_be_opened", 1, cannot_open, kWhole, {}, kNoneFound + kOneNotHashed},
        LookAgainCase{"copy_run_before_the_hash", 2, run_copy, kWhole, {300}, kKilled},
        LookAgainCase{"other_program_run_before_the_hash", 2, run_other, kWhole, {}, kNoneFound},
        LookAgainCase{"program_past_the_cap_run_before_the_hash",
                      2,
                      run_padded,
                      kWhole,
                      {},
                      kNoneFound + kOneNotHashed},
        LookAgainCase{"ended_before_the_hash", 2, end_process, kWhole, {}, kNoneFound},
        LookAgainCase{"pid_taken_before_the_hash", 2, take_pid, kWhole, {}, kNoneFound},
        LookAgainCase{"copy_run_before_the_kill", 3, run_copy, kWhole, {300}, kKilled},
        LookAgainCase{"other_program_run_before_the_kill", 3, run_other, kWhole, {}, kNoneKilled},
        LookAgainCase{"program_past_the_cap_run_before_the_kill",
                      3,
                      run_padded,
                      kWhole,
                      {},
                      kNoneKilled + kOneNotHashed},
        LookAgainCase{
            "file_cannot_be_opened_before_the_kill", 3, cannot_open, kWhole, {}, kNoneKilled + kOneNotHashed},
        // The budget holds the 7 bytes of the first file only.
        LookAgainCase{
            "copy_run_before_the_kill_budget_spent", 3, run_copy, 7, {}, kNoneKilled + kOneNotHashed},
        LookAgainCase{"ended_before_the_kill", 3, end_process, kWhole, {}, kNoneKilled},
        LookAgainCase{"pid_taken_before_the_kill", 3, take_pid, kWhole, {}, kNoneKilled}),
    test::CaseName{});

// A real process that runs byte-identical copies of one program in turn, another about every
// millisecond, beside 300 processes each running a program of its own: the lookup opens every
// file twice and hashes the 300 first (the copies are larger), so the process runs another
// copy by the time its file is hashed, and often another again at its kill. Each time it is
// killed, or the reply says the search was partial.
TEST(KillByHashHopping, KillsAProcessWhicheverIdenticalCopyItRuns) {
  // Real processes again; all share one directory and nonce prefix.
  test::TempDir dir;
  const std::string nonce = "\nhopping-" + std::to_string(::getpid());
  auto host_info = std::make_shared<test::ChildrenOfTheTest>();
  std::vector<std::unique_ptr<test::RunningProcess>> others;
  // Each gets its own suffix on the nonce, so their digests differ from the hopper's.
  for (int i = 0; i < 300; ++i) {
    others.push_back(std::make_unique<test::RunningProcess>(dir.path() / ("other-" + std::to_string(i)),
                                                            nonce + "-" + std::to_string(i)));
  }
  for (const auto& other : others) {
    ASSERT_TRUE(other->started());
    host_info->children.push_back(static_cast<std::int32_t>(other->pid()));
  }
  CoreActionHost host{SystemLayout::rooted(dir.path() / "root", std::nullopt), nullptr, host_info, nullptr,
                      nullptr};
  // The test's own pid is never a target.
  host.own_pid = ::getpid();
  // Sends a real SIGKILL and answers 0 or errno.
  host.kill = [](std::int32_t pid) { return ::kill(pid, SIGKILL) == 0 ? 0 : errno; };

  // Twenty rounds, each with a new hopper, to catch timings that occur only now and then.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Created in the loop body, so each hopper is destroyed at the end of its round.
    test::HoppingProcess hopper(QUORVI_EXEC_HOPPER, dir.path() / ("round-" + std::to_string(round)),
                                nonce + "-hopper", 3, 1 << 20);
    ASSERT_TRUE(hopper.hopping());
    // Appended for this round and removed after the lookup, so each table holds the 300 others
    // plus one hopper.
    host_info->children.push_back(static_cast<std::int32_t>(hopper.pid()));
    RoutedCommand command{"cmd-1", "kill_process", {}};
    command.params["hash"] = hopper.digest();

    Result<std::string> reply =
        run_blocking_core_action(host, CoreActionContext{SocEndpoint{}, "mac-1"}, command);
    host_info->children.pop_back();
    ASSERT_TRUE(reply) << reply.error().what();
    // A partial reply is accepted and ends the round without further checks.
    if (reply->find(" ; recherche partielle : ") != std::string::npos) continue;
    // Otherwise, the hopper alone must be named and then actually die within ten seconds.
    EXPECT_EQ(*reply, "kill_process : 1 process tue(s) [" + std::to_string(hopper.pid()) + "]");
    EXPECT_TRUE(hopper.killed_within(std::chrono::seconds(10)));
  }
}

// A service action with the fake launchctl exit codes, matched by argument prefix, and the
// argument lists expected in order.
struct ServiceCase {
  std::string name;
  std::string action;
  std::vector<std::pair<std::vector<std::string>, int>> exits;  // launchctl answers by prefix
  bool ok;
  std::string text;
  std::vector<std::vector<std::string>> calls;
};

class ServiceControl : public ExecutorTest, public testing::WithParamInterface<ServiceCase> {};

// Prefixes with no answer configured are expected to succeed.
TEST_P(ServiceControl, RunsLaunchctlByItsPath) {
  for (const auto& [prefix, code] : GetParam().exits)
    runner.answer(layout.launchctl, prefix, FakeProcessRunner::exited(code));
  // The service name "agent" is turned into the system-domain job label seen in the expected
  // calls.
  Result<std::string> reply = run(GetParam().action, {{"service", "agent"}});
  EXPECT_EQ(reply.has_value(), GetParam().ok);
  EXPECT_EQ(reply ? *reply : reply.error().what(), GetParam().text);
  // "PLIST" stands for the job's plist in the rooted layout.
  std::vector<std::vector<std::string>> expected = GetParam().calls;
  for (auto& args : expected) {
    for (auto& arg : args) {
      // Replaces the placeholder with the job's plist path under layout.launch_daemons_dir.
      if (arg == "PLIST") arg = (layout.launch_daemons_dir / "com.quorvi.agent.plist").string();
    }
  }
  // Compares argument lists only for the launchctl path found in the layout.
  EXPECT_EQ(runner.arg_lists(layout.launchctl), expected);
  // With the count above, this proves no program other than launchctl ran.
  EXPECT_EQ(runner.calls().size(), GetParam().calls.size());
}

// stop uses bootout, restart uses kickstart -k, and start uses bootstrap with the plist. Any
// nonzero exit on stop or restart fails with an action-specific message. A bootstrap exit of 5
// (the start_already_loaded case) is followed by a plain kickstart, and success there still counts
// as started. If that kickstart also fails, start fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceControl,
    testing::Values(
        ServiceCase{
            "stop", "stop_service", {}, true, "agent arrete", {{"bootout", "system/com.quorvi.agent"}}},
        ServiceCase{"stop_fails",
                    "stop_service",
                    {{{"bootout"}, 3}},
                    false,
                    "launchctl bootout a echoue pour agent",
                    {{"bootout", "system/com.quorvi.agent"}}},
        ServiceCase{"restart",
                    "restart_service",
                    {},
                    true,
                    "agent redemarre",
                    {{"kickstart", "-k", "system/com.quorvi.agent"}}},
        ServiceCase{"restart_fails",
                    "restart_service",
                    {{{"kickstart"}, 1}},
                    false,
                    "launchctl kickstart -k a echoue pour agent",
                    {{"kickstart", "-k", "system/com.quorvi.agent"}}},
        ServiceCase{"start", "start_service", {}, true, "agent demarre", {{"bootstrap", "system", "PLIST"}}},
        ServiceCase{"start_already_loaded",
                    "start_service",
                    {{{"bootstrap"}, 5}},
                    true,
                    "agent demarre",
                    {{"bootstrap", "system", "PLIST"}, {"kickstart", "system/com.quorvi.agent"}}},
        ServiceCase{"start_fails",
                    "start_service",
                    {{{"bootstrap"}, 5}, {{"kickstart"}, 113}},
                    false,
                    "launchctl n'a pas pu demarrer agent",
                    {{"bootstrap", "system", "PLIST"}, {"kickstart", "system/com.quorvi.agent"}}}),
    test::CaseName{});

// When launchctl cannot be started at all, its start error is the whole reply error, with no
// prefix added.
TEST_F(ExecutorTest, LaunchctlThatCannotStartIsTheError) {
  runner.fail_to_start(layout.launchctl, {}, "No such file or directory (os error 2)");
  Result<std::string> stopped = run("stop_service", {{"service", "agent"}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(), "No such file or directory (os error 2)");
}

// Refused names: empty, with a path separator or "..", with a leading dot, with a blank, semicolon
// or trailing newline, and non-ASCII. Each is refused by all three actions before launchctl is
// run.
TEST_F(ExecutorTest, ServiceNamesThatCouldAddressAnotherJobAreRefused) {
  for (std::string name : {"", "../x", ".hidden", "a..b", "a b", "a/b", "a;b", "agent\n", "é"}) {
    for (std::string action : {"stop_service", "start_service", "restart_service"}) {
      Result<std::string> reply = run(action, {{"service", name}});
      ASSERT_FALSE(reply) << action << " " << name;
      EXPECT_EQ(reply.error().what(), "service invalide : " + name);
    }
  }
  EXPECT_TRUE(runner.calls().empty());
  // Dots, hyphens, digits and underscores are accepted.
  for (std::string name : {"agent", "com.vendor.tool-2", "a_b.c"})
    EXPECT_TRUE(is_valid_service_name(name)) << name;
}

// Replies echo the param exactly as received, blanks and case included. The stored state holds the
// IP trimmed and the domain lowercased without its trailing dot. Unblocking with the normalised
// values empties the state and returns the hosts file to the user's own content.
TEST_F(ExecutorTest, BlocklistActionsReplyWithTheValueAsReceived) {
  Result<std::string> ip = run("block_ip", {{"ip", " 10.0.0.9 "}});
  ASSERT_TRUE(ip) << ip.error().chain();
  EXPECT_EQ(*ip, "block_ip :  10.0.0.9  bloquee");
  Result<std::string> domain = run("block_domain", {{"domain", "Evil.Example."}});
  ASSERT_TRUE(domain) << domain.error().chain();
  EXPECT_EQ(*domain, "block_domain : Evil.Example. bloque (sinkhole hosts)");
  EXPECT_EQ(blocklist::load_blocklist_state(layout),
            (blocklist::EtatBlocklist{{"10.0.0.9"}, {"evil.example"}}));

  EXPECT_EQ(*run("unblock_ip", {{"ip", "10.0.0.9"}}), "unblock_ip : 10.0.0.9 debloquee");
  EXPECT_EQ(*run("unblock_domain", {{"domain", "evil.example"}}), "unblock_domain : evil.example debloque");
  EXPECT_EQ(blocklist::load_blocklist_state(layout), blocklist::EtatBlocklist{});
  EXPECT_EQ(read(layout.hosts_file), kUserHosts);
}

// An octet above 255 and a domain containing a newline followed by a hosts-style line are refused
// with the raw value in the message. The hosts file is left unchanged.
TEST_F(ExecutorTest, BlocklistErrorsPassUnchanged) {
  Result<std::string> ip = run("block_ip", {{"ip", "10.0.0.300"}});
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().what(), "adresse IP invalide : 10.0.0.300");
  Result<std::string> domain = run("block_domain", {{"domain", "bad domain\n127.0.0.1 soc"}});
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().what(), "domaine invalide : bad domain\n127.0.0.1 soc");
  EXPECT_EQ(read(layout.hosts_file), kUserHosts);
}

// The fake resolves the server's host to two addresses and marks only the first as reachable. The
// reply lists both, and the first attempt uses the port from server_url. The isolation state file
// exists while isolated and is removed, with the hosts file restored, by unisolate.
TEST_F(ExecutorTest, IsolateRepliesWithTheSocAddressesAndUnisolateLiftsIt) {
  network.answers["soc.example"] = {"192.0.2.10", "192.0.2.11"};
  network.open = {"192.0.2.10"};
  Result<std::string> isolated = run("isolate");
  ASSERT_TRUE(isolated) << isolated.error().chain();
  EXPECT_EQ(*isolated, "poste isole ; SOC autorise : 192.0.2.10, 192.0.2.11");
  EXPECT_EQ(network.tried.front(), "192.0.2.10:8443");
  EXPECT_TRUE(fs::exists(layout.state_dir / "isolation.etat"));

  Result<std::string> lifted = run("unisolate");
  ASSERT_TRUE(lifted) << lifted.error().chain();
  EXPECT_EQ(*lifted, "poste desisole");
  EXPECT_FALSE(fs::exists(layout.state_dir / "isolation.etat"));
  EXPECT_EQ(read(layout.hosts_file), kUserHosts);
}

// A resolve failure must not leave isolation state or hosts changes behind. The reply is the
// prefix plus a non-empty top message.
TEST_F(ExecutorTest, IsolationFailureShowsItsTopMessage) {
  network.resolve_error = true;
  Result<std::string> isolated = run("isolate");
  ASSERT_FALSE(isolated);
  EXPECT_TRUE(isolated.error().what().starts_with("isolation echouee : ")) << isolated.error().what();
  EXPECT_NE(isolated.error().what(), "isolation echouee : ");
  EXPECT_FALSE(fs::exists(layout.state_dir / "isolation.etat"));
  EXPECT_EQ(read(layout.hosts_file), kUserHosts);
}

// The file is moved out of place into the store under the layout's state directory, and the reply
// quotes the single entry's id. With no hostname param, the source is recorded as "?".
TEST_F(ExecutorTest, DeleteFileQuarantinesIntoTheStateDirectoryStore) {
  dir.write("Users/a/evil.bin", "malware");
  fs::path target = dir.path() / "Users/a/evil.bin";
  Result<std::string> reply = run("delete_file", {{"path", target.string()}});
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_FALSE(fs::exists(target));

  // Opened after the run to read what the executor recorded.
  response::QuarantineStore store = response::QuarantineStore::open(state_dir(layout));
  response::QuarantineInfo recorded = store.snapshot();
  ASSERT_EQ(recorded.items.size(), 1u);
  EXPECT_EQ(*reply,
            "delete_file : '" + target.string() + "' mis en quarantaine (id " + recorded.items[0].id + ")");
  EXPECT_EQ(recorded.items[0].source, "?");
  EXPECT_TRUE(fs::exists(recorded.items[0].quarantine_path));
}

// A file inside the quarantine directory itself is refused and left in place.
TEST_F(ExecutorTest, DeleteFileFailureNamesThePath) {
  response::QuarantineStore store = response::QuarantineStore::open(state_dir(layout));
  fs::path inside = store.quarantine_dir() / "x";
  // dir.write takes a path relative to the temp dir, hence the conversion.
  dir.write(fs::relative(inside, dir.path()).string(), "x");
  Result<std::string> reply = run("delete_file", {{"path", inside.string()}, {"hostname", "mac-1"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(
      reply.error().what().starts_with("delete_file : quarantaine de '" + inside.string() + "' echouee : "))
      << reply.error().what();
  EXPECT_TRUE(fs::exists(inside));
}

// Kinds of path a delete must not move: absent, a directory, a symbolic link, a FIFO, a device, a
// file with a second hard link, or a path already recorded as pending.
enum class NotMoved { Missing, Directory, Symlink, Fifo, Device, HardLinked, AlreadyPending };

struct NotMovedCase {
  std::string name;
  NotMoved kind;
  // Substring expected somewhere in the error text.
  std::string reason;  // found in the failed reply
};

class DeleteFileNotMoved : public ExecutorTest, public testing::WithParamInterface<NotMovedCase> {};

// Nothing that stays where it was is answered as quarantined: the reply fails and says why,
// and whatever stands at the path is untouched.
TEST_P(DeleteFileNotMoved, FailsWithTheReason) {
  // The link cases point at this file; its content and its mode 0644 must survive, showing neither
  // link was followed.
  const fs::path target_file = dir.write("Users/a/target", "kept");
  ::chmod(target_file.c_str(), 0644);
  fs::path path = dir.path() / "Users/a/thing";
  switch (GetParam().kind) {
    case NotMoved::Missing:
    // Both start with nothing at the path; AlreadyPending runs one failing delete first.
    case NotMoved::AlreadyPending:
      break;
    case NotMoved::Directory:
      fs::create_directory(path);
      break;
    case NotMoved::Symlink:
      fs::create_symlink(target_file, path);
      break;
    case NotMoved::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case NotMoved::Device:
      // An existing character device outside the temp dir, which must stay where it is.
      path = "/dev/zero";
      break;
    case NotMoved::HardLinked:
      fs::create_hard_link(target_file, path);
      break;
  }
  if (GetParam().kind == NotMoved::AlreadyPending) {
    // The first delete of the missing path fails and leaves a pending entry; the second must then
    // report it as already pending.
    ASSERT_FALSE(run("delete_file", {{"path", path.string()}}));
  }

  Result<std::string> reply = run("delete_file", {{"path", path.string()}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(
      reply.error().what().starts_with("delete_file : quarantaine de '" + path.string() + "' echouee : "))
      << reply.error().what();
  EXPECT_NE(reply.error().what().find(GetParam().reason), std::string::npos) << reply.error().what();
  EXPECT_EQ(test::read_file(target_file), "kept");
  EXPECT_EQ(test::file_mode(target_file), 0644u);
  if (GetParam().kind != NotMoved::Missing && GetParam().kind != NotMoved::AlreadyPending) {
    // symlink_status, so a dangling or link entry is checked as itself, not its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  // Each failure leaves exactly one pending entry, whose id appears in the error text. For
  // AlreadyPending, the second failure adds no entry.
  const response::QuarantineInfo recorded = response::QuarantineStore::open(state_dir(layout)).snapshot();
  ASSERT_EQ(recorded.items.size(), 1u);
  EXPECT_EQ(recorded.items[0].status, "pending");
  EXPECT_NE(reply.error().what().find("(id " + recorded.items[0].id + ")"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteFileNotMoved,
    testing::Values(NotMovedCase{"missing", NotMoved::Missing, "No such file or directory"},
                    NotMovedCase{"directory", NotMoved::Directory, "Is a directory"},
                    NotMovedCase{"symbolic_link", NotMoved::Symlink, "a symbolic link, not followed"},
                    NotMovedCase{"fifo", NotMoved::Fifo, "not a regular file (a FIFO)"},
                    NotMovedCase{"device", NotMoved::Device, "not a regular file (a character device)"},
                    NotMovedCase{"hard_linked", NotMoved::HardLinked, "has 2 hard links"},
                    NotMovedCase{"already_pending", NotMoved::AlreadyPending, "already recorded as pending"}),
    test::CaseName{});

// What stands at the path at the first delete.
enum class First { Quarantined, Missing, Fifo, Directory, Symlink };

struct AgainCase {
  std::string name;
  First first;
  bool same_id;  // the second reply names the first entry (a pending entry tried again)
};

class DeleteFileAgain : public ExecutorTest, public testing::WithParamInterface<AgainCase> {};

// Whatever became of a first delete of a path (quarantined, or pending because of what stood
// there), a regular file dropped there later is quarantined by the next delete, and the reply
// names the entry that now holds it.
TEST_P(DeleteFileAgain, QuarantinesTheNewFile) {
  // The link case points at this file, which must stay untouched.
  const fs::path target_file = dir.write("Users/a/target", "kept");
  const fs::path path = dir.path() / "Users/a/thing";
  switch (GetParam().first) {
    case First::Quarantined:
      dir.write("Users/a/thing", "first");
      break;
    case First::Missing:
      break;
    case First::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case First::Directory:
      fs::create_directory(path);
      break;
    case First::Symlink:
      fs::create_symlink(target_file, path);
      break;
  }
  // Only a regular file is quarantined; every other first case fails and leaves a pending entry.
  const Result<std::string> first = run("delete_file", {{"path", path.string()}});
  ASSERT_EQ(first.has_value(), GetParam().first == First::Quarantined);
  // The first entry's id, whether that entry is quarantined or pending.
  const std::string first_id = response::QuarantineStore::open(state_dir(layout)).snapshot().items.at(0).id;
  // Tried again while the same thing stands there: no second entry.
  ASSERT_EQ(run("delete_file", {{"path", path.string()}}).has_value(),
            GetParam().first == First::Quarantined);
  ASSERT_EQ(response::QuarantineStore::open(state_dir(layout)).snapshot().items.size(), 1u);

  // Removes the FIFO, empty directory, link itself or nothing, then drops a regular file with mode
  // 0755 in its place.
  fs::remove(path);
  dir.write("Users/a/thing", "second");
  ::chmod(path.c_str(), 0755);
  // The hostname param is what the entry records as its source.
  Result<std::string> reply = run("delete_file", {{"path", path.string()}, {"hostname", "mac-1"}});
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(test::read_file(target_file), "kept");

  const response::QuarantineInfo recorded = response::QuarantineStore::open(state_dir(layout)).snapshot();
  // A pending entry is reused for the new file; a quarantined one is kept and a second entry is
  // added.
  ASSERT_EQ(recorded.items.size(), GetParam().same_id ? 1u : 2u);
  const response::QuarantineEntry& holder = recorded.items.back();
  EXPECT_EQ(holder.id == first_id, GetParam().same_id);
  EXPECT_EQ(*reply, "delete_file : '" + path.string() + "' mis en quarantaine (id " + holder.id + ")");
  EXPECT_EQ(holder.status, "quarantined");
  EXPECT_EQ(holder.source, "mac-1");
  // The file's mode before the move is recorded with the entry.
  EXPECT_EQ(holder.mode_origine, 0755u);
  EXPECT_EQ(test::read_file(holder.quarantine_path), "second");
  // The store's total count agrees with its item list.
  EXPECT_EQ(recorded.total_items, static_cast<std::uint32_t>(recorded.items.size()));
  if (GetParam().first == First::Quarantined) {
    // The first quarantined copy is still held unchanged beside the new one.
    EXPECT_EQ(test::read_file(recorded.items[0].quarantine_path), "first");
  }

  // Nothing stands at the path now: its first active entry answers for it, as it is.
  EXPECT_EQ(run("delete_file", {{"path", path.string()}}).value_or(""),
            "delete_file : '" + path.string() + "' mis en quarantaine (id " + first_id + ")");
}

// Only a first quarantined file leads to a second entry; every pending case is completed in place.
INSTANTIATE_TEST_SUITE_P(Cases, DeleteFileAgain,
                         testing::Values(AgainCase{"after_a_quarantined_file", First::Quarantined, false},
                                         AgainCase{"after_nothing", First::Missing, true},
                                         AgainCase{"after_a_fifo", First::Fifo, true},
                                         AgainCase{"after_a_folder", First::Directory, true},
                                         AgainCase{"after_a_symbolic_link", First::Symlink, true}),
                         test::CaseName{});

// Only checks that the report is produced and non-empty.
TEST_F(ExecutorTest, CollectArtifactsAnswersTheDiagnosticReport) {
  Result<std::string> report = run("collect_artifacts");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->empty());
}

}  // namespace
}  // namespace quorvi::heartbeat
