/*
 * Tests the script-execution service in four groups: the ordered checks that refuse a request, the
 * parsing and capping of the timeout parameter, the UTF-8-aware cutting of captured output, and
 * real runs through bash. The ScriptExec fixture calls run_script with a fresh temporary data
 * directory and a runner over the system process runner. files_left counts what remains in the
 * rmm-scripts folder, so each test can assert that no script file outlives its run. Some tests
 * replace runner_.processes with a FakeProcessRunner to inspect the request it receives or to
 * inject a lost wait.
 */
#include "common/capabilities/services/script_exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

using test::PrintTo;
namespace fs = std::filesystem;

// The top-level text of every refusal that comes after the action and parameter checks; the
// specific reason travels as the single cause.
constexpr std::string_view kRunFailed = "script execution failed";

// The script is base64-encoded under script_b64, then the extra pairs are copied in order, so an
// extra pair with the same key overwrites an earlier value, script_b64 included.
CommandParams script_params(std::string_view script,
                            std::initializer_list<std::pair<std::string, std::string>> more = {}) {
  CommandParams params;
  params["script_b64"] = text::base64_encode(script);
  for (const auto& [k, v] : more) params[k] = v;
  return params;
}

class ScriptExec : public testing::Test {
 protected:
  // The defaults are signatures enforced and the script action, so run tests reach execution; the
  // check cases override both.
  Result<std::string> run(const CommandParams& params, bool enforce = true,
                          std::string_view action = "rmm_script_exec") {
    return run_script(runner_, dir_.path(), enforce, action, params);
  }
  std::size_t files_left() const {
    const fs::path scripts = dir_.path() / "rmm-scripts";
    // A folder that was never created counts as zero files, so a refusal before anything is
    // written passes the same assertion as a run that cleaned up.
    if (!fs::exists(scripts)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(scripts), fs::directory_iterator()));
  }

  test::TempDir dir_;
  // Runs real bash through the system process runner; tests may swap processes or bash before
  // calling run.
  ScriptRunner runner_{make_system_process_runner(), "/bin/bash"};
};

// ---- checks, in their order ----

struct CheckCase {
  const char* name;
  std::string action;
  bool enforce;
  // nullopt leaves the key out of params entirely, which differs from an empty string (see
  // EmptyDigestNeverMatches).
  std::optional<std::string> script_b64;
  std::optional<std::string> sha256;
  std::string top;    // top-level message
  std::string lower;  // the single lower error, or "" for none
};

// One byte over kMaxScriptBytes, so the decoded script is 262145 bytes against the 262144 limit.
// It is defined before kCheckCases in this file, so it is built before the array that encodes it.
const std::string kBig(kMaxScriptBytes + 1, '#');
// Each case breaks exactly the checks that show their order. EnforcementBeforeDecoding sends text
// that is not base64 with enforcement off and still gets the enforcement message, so enforcement
// is tested before decoding. TooLargeBeforeDigest sends a wrong digest "00" yet reports the size,
// so size is tested before the digest. EmptyDigestNeverMatches shows an empty sha256 is compared,
// not treated as absent.
const CheckCase kCheckCases[] = {
    {"OtherAction", "rmm_file_push", false, std::nullopt, std::nullopt, "unsupported action: rmm_file_push",
     ""},
    {"MissingScriptBeforeEnforcement", "rmm_script_exec", false, std::nullopt, std::nullopt,
     "missing required parameter: script_b64", ""},
    {"EnforcementBeforeDecoding", "rmm_script_exec", false, "%%% not base64", std::nullopt,
     std::string(kRunFailed),
     "enforce_command_signature must be true to run scripts (currently false). rmm_script_exec is too risky "
     "to "
     "dispatch without verified signatures."},
    {"BadBase64", "rmm_script_exec", true, "ZWNobw=", std::nullopt, std::string(kRunFailed),
     "base64 decode failed: "},
    {"TooLargeBeforeDigest", "rmm_script_exec", true, text::base64_encode(kBig), "00",
     std::string(kRunFailed), "script too large: 262145 bytes > 262144"},
    {"EmptyDigestNeverMatches", "rmm_script_exec", true, text::base64_encode("true"), "",
     std::string(kRunFailed), "hash mismatch: expected , got " + crypto::sha256_hex("true")},
    {"WrongDigest", "rmm_script_exec", true, text::base64_encode("true"), crypto::sha256_hex("false"),
     std::string(kRunFailed),
     "hash mismatch: expected " + crypto::sha256_hex("false") + ", got " + crypto::sha256_hex("true")},
};

class ScriptChecks : public ScriptExec, public testing::WithParamInterface<CheckCase> {};

TEST_P(ScriptChecks, RefuseWithTheirTextAndLeaveNoFile) {
  const CheckCase& c = GetParam();
  CommandParams params;
  if (c.script_b64) params["script_b64"] = *c.script_b64;
  if (c.sha256) params["sha256"] = *c.sha256;
  // Params are built by hand rather than through script_params so that script_b64 itself can be
  // absent or malformed.
  Result<std::string> reply = run(params, c.enforce, c.action);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), c.top);
  if (c.lower.empty()) {
    EXPECT_TRUE(reply.error().causes().empty());
  } else {
    // The cause is matched by prefix because decoder detail may follow "base64 decode failed: ".
    ASSERT_EQ(reply.error().causes().size(), 1u);
    EXPECT_TRUE(reply.error().causes()[0].starts_with(c.lower)) << reply.error().causes()[0];
  }
  // Whichever check refused, no script file may remain in the folder.
  EXPECT_EQ(files_left(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptChecks, testing::ValuesIn(kCheckCases), test::CaseName{});

// ---- the time limit ----

struct TimeoutCase {
  const char* name;
  std::optional<std::string> text;
  std::uint64_t secs;
};

// Absent text and any text that does not parse fall back to 60. Parsed values above 300 are
// capped: "301" gives 300 and the largest 64-bit value gives 300. One past that value overflows
// and falls back to 60 instead of capping. A leading '+' is accepted; a '-' or a leading space is
// not. "0" stays zero rather than taking the default.
const TimeoutCase kTimeoutCases[] = {
    {"Absent", std::nullopt, 60},
    {"Plain", "30", 30},
    {"Plus", "+30", 30},
    {"AboveCeiling", "301", 300},
    {"Zero", "0", 0},
    {"Negative", "-5", 60},
    {"Word", "soon", 60},
    {"Empty", "", 60},
    {"LoneSign", "+", 60},
    {"Blank", " 30", 60},
    {"TooLargeFor64Bits", "18446744073709551616", 60},
    {"Max64Bits", "18446744073709551615", 300},
};

class ScriptTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(ScriptTimeout, IsParsedAndCapped) {
  EXPECT_EQ(parse_script_timeout(GetParam().text), GetParam().secs);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptTimeout, testing::ValuesIn(kTimeoutCases), test::CaseName{});

// ---- output kept ----

struct OutputCase {
  const char* name;
  std::string raw;
  std::size_t size;
  bool truncated;
};

// "é" is two bytes: 65,535 ASCII bytes and then "é" straddle the limit.
const OutputCase kOutputCases[] = {
    {"ExactlyTheLimit", std::string(65536, 'a'), 65536, false},
    {"OneByteOver", std::string(65537, 'a'), 65548, true},
    {"CharacterAcrossTheLimit", std::string(65535, 'a') + "\xC3\xA9" + "b", 65535 + 12, true},
    {"InvalidBytesReplaced", "a\xFF", 4, false},
};

class KeepOutput : public testing::TestWithParam<OutputCase> {};

// The kept limit is 65536 bytes; anything longer is cut and "\n[truncated]" (12 bytes) is
// appended. For example, 65537 'a' gives 65536 + 12 = 65548. When a two-byte character would end
// past the limit, the cut falls back to 65535, giving 65535 + 12. The lone invalid byte in "a\xFF"
// becomes a three-byte replacement character, so 1 + 3 = 4 bytes, untruncated.
TEST_P(KeepOutput, CutsOnCharacterBoundaries) {
  const OutputCase& c = GetParam();
  KeptOutput kept = keep_output(c.raw);
  EXPECT_EQ(kept.text.size(), c.size);
  EXPECT_EQ(kept.truncated, c.truncated);
  EXPECT_TRUE(text::is_valid_utf8(kept.text));
  if (c.truncated) {
    EXPECT_TRUE(kept.text.ends_with("\n[truncated]"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepOutput, testing::ValuesIn(kOutputCases), test::CaseName{});

// ---- runs ----

TEST_F(ScriptExec, ReportsExitCodeAndOutputSizes) {
  test::LogCapture logs;
  const std::string script = "printf 'hello'\nprintf 'oops' >&2\nexit 3\n";
  Result<std::string> reply =
      run(script_params(script, {{"sha256", text::ascii_upper(crypto::sha256_hex(script))}}));
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_TRUE(reply->starts_with("exit=3 duration=")) << *reply;
  // "hello" is 5 bytes on stdout and "oops" is 4 on stderr; the duration between the two fixed
  // parts varies.
  EXPECT_TRUE(reply->ends_with("ms stdout=5B stderr=4B")) << *reply;
  EXPECT_EQ(files_left(), 0u);
  auto started = logs.find("Executing RMM script");
  ASSERT_TRUE(started);
  // The start log reports the decoded script length, not the base64 length.
  EXPECT_EQ(test::field(*started, "bytes"), std::to_string(script.size()));
  EXPECT_TRUE(logs.find("Script complete"));
}

TEST_F(ScriptExec, LargestScriptRunsAndTruncatedStreamIsMarked) {
  // A script of exactly the limit: a command, then a comment filling the rest.
  std::string script = "head -c 65537 /dev/zero | tr '\\0' a\n#";
  script.resize(kMaxScriptBytes, 'x');
  Result<std::string> reply = run(script_params(script));
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_TRUE(reply->starts_with("exit=0 ")) << *reply;
  // 65537 'a' is one byte over the kept limit, so stdout is 65536 plus the 12-byte marker, the
  // same as KeepOutput's OneByteOver.
  EXPECT_TRUE(reply->ends_with("stdout=65548B(truncated) stderr=0B")) << *reply;
}

// Far more output than is kept, with a two-byte character across the limit: the stream is
// read to its end, cut at the character boundary as for a short stream, and the run answers.
TEST_F(ScriptExec, OutputFarBeyondTheLimitIsCutAtACharacterBoundary) {
  // stdout gets 65535 'a', then a two-byte character ending past the limit, then 50 MB of zero
  // bytes, so its cut falls back to 65535 + 12 = 65547. stderr holds only single-byte zeros, so it
  // cuts at 65536 + 12 = 65548.
  const std::string script =
      "head -c 65535 /dev/zero | tr '\\0' a\nprintf '\\303\\251'\nhead -c 50000000 /dev/zero\n"
      "head -c 50000000 /dev/zero >&2\n";
  Result<std::string> reply = run(script_params(script));
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_TRUE(reply->starts_with("exit=0 ")) << *reply;
  EXPECT_TRUE(reply->ends_with("stdout=65547B(truncated) stderr=65548B(truncated)")) << *reply;
}

TEST_F(ScriptExec, AsksTheRunnerToKeepOnlyWhatTheCutNeeds) {
  auto fake = std::make_shared<test::FakeProcessRunner>();
  runner_.processes = fake;
  ASSERT_TRUE(run(script_params("true\n")));
  ASSERT_EQ(fake->calls().size(), 1u);
  // Three bytes beyond the kept limit let the cut tell whether a UTF-8 character of up to four
  // bytes, starting at or before the limit, is complete.
  EXPECT_EQ(fake->calls()[0].max_output_bytes, kMaxKeptOutputBytes + 3);
}

// A run the runner could no longer watch (killed and reaped there) is "wait: {}".
TEST_F(ScriptExec, FailedWaitIsAnIoErrorAndRemovesTheFile) {
  auto fake = std::make_shared<test::FakeProcessRunner>();
  ProcessOutcome lost = test::FakeProcessRunner::killed_by(SIGKILL);
  lost.wait_error = Error("Invalid argument (os error 22)");
  fake->answer(std::nullopt, {}, lost);
  runner_.processes = fake;
  Result<std::string> reply = run(script_params("true\n"));
  ASSERT_FALSE(reply);
  // The wait error wins over the kill signal in the same outcome: the run fails rather than
  // answering "exit=killed".
  EXPECT_EQ(reply.error().what(), kRunFailed);
  ASSERT_EQ(reply.error().causes().size(), 1u);
  EXPECT_EQ(reply.error().causes()[0], "io error: wait: Invalid argument (os error 22)");
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(ScriptExec, ShellKilledBySignalReportsKilled) {
  // $$ is the shell's own process, so bash itself dies by signal; that is still a successful
  // reply, reported as exit=killed.
  Result<std::string> reply = run(script_params("kill -9 $$\n"));
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_TRUE(reply->starts_with("exit=killed ")) << *reply;
}

TEST_F(ScriptExec, StandardInputIsEmpty) {
  // wc -c counts the bytes read from standard input, and that count becomes the exit status, so
  // exit=0 means nothing could be read.
  Result<std::string> reply = run(script_params("n=$(wc -c); exit $n\n"));
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_TRUE(reply->starts_with("exit=0 ")) << *reply;
}

TEST_F(ScriptExec, StandardInputIsTheNullDevice) {
  // Exits 0 only when standard input is the null device, not a pipe.
  Result<std::string> reply = run(script_params("[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]\n"));
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_TRUE(reply->starts_with("exit=0 ")) << *reply;
}

TEST_F(ScriptExec, MissingBashIsASpawnFailureAndRemovesTheFile) {
  // No file exists at this path in the fresh temporary directory, so the spawn fails; the script
  // file still must not remain.
  runner_.bash = dir_.path() / "no-bash";
  Result<std::string> reply = run(script_params("true\n"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), kRunFailed);
  ASSERT_EQ(reply.error().causes().size(), 1u);
  EXPECT_TRUE(reply.error().causes()[0].starts_with("spawn failed: ")) << reply.error().causes()[0];
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(ScriptExec, DataDirectoryThatCannotHoldTheFolderIsAnIoError) {
  // A regular file in place of the rmm-scripts folder makes the folder creation fail, which is
  // reported as an io error with the create_dir_all prefix.
  dir_.write("rmm-scripts", "a file where the folder goes");
  Result<std::string> reply = run(script_params("true\n"));
  ASSERT_FALSE(reply);
  ASSERT_EQ(reply.error().causes().size(), 1u);
  EXPECT_TRUE(reply.error().causes()[0].starts_with("io error: create_dir_all: "))
      << reply.error().causes()[0];
}

bool process_alive(pid_t pid) {
  // A zombie waiting for its reaper has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter sits two characters after the last ')', because the command name in
  // parentheses may itself contain ')' or spaces. A stat file that cannot be read means the
  // process is gone and reaped.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(ScriptExec, TimeoutKillsTheWholeProcessGroup) {
  test::LogCapture logs;
  const fs::path pid_file = dir_.path() / "child.pid";
  // The background sleep writes its pid to a file while the shell sleeps in the foreground. Only a
  // kill reaching the whole process group ends the background child as well as bash.
  const std::string script = "sleep 60 &\necho $! > '" + pid_file.string() + "'\nsleep 60\n";
  Result<std::string> reply = run(script_params(script, {{"timeout_secs", "1"}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), kRunFailed);
  ASSERT_EQ(reply.error().causes().size(), 1u);
  EXPECT_EQ(reply.error().causes()[0], "timeout: script killed after 1s");
  auto warned = logs.find("Script timed out");
  ASSERT_TRUE(warned);
  EXPECT_EQ(test::field(*warned, "secs"), "1");
  EXPECT_EQ(files_left(), 0u);

  const pid_t child = static_cast<pid_t>(std::stol(test::read_file(pid_file)));
  // Signal delivery and reaping are asynchronous, so the test polls for up to 100 × 20 ms = 2 s
  // before declaring the child survived.
  for (int i = 0; i < 100 && process_alive(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(child)) << "background child " << child << " survived the timeout";
}

TEST_F(ScriptExec, ZeroLimitTimesOutAtOnce) {
  // A zero limit is kept rather than replaced by the default, so even a 5-second sleep times out
  // immediately and the message reports 0s.
  Result<std::string> reply = run(script_params("sleep 5\n", {{"timeout_secs", "0"}}));
  ASSERT_FALSE(reply);
  ASSERT_EQ(reply.error().causes().size(), 1u);
  EXPECT_EQ(reply.error().causes()[0], "timeout: script killed after 0s");
}

}  // namespace
}  // namespace quorvi
