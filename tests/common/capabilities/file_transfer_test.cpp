/*
 * Tests file transfer: the pure helpers parse_max_bytes, check_transfer_path, push_temp_path and
 * file_pull_url, then run_file_transfer against a fake SOC server. "rmm_file_push" downloads a
 * remote file, applies the size cap and optional sha256 check, and writes through a temporary file
 * beside the target. "rmm_file_pull" reads a local file and POSTs it to /file-pull/<command_id>.
 * The FileTransfer fixture connects an endpoint with a fixed API key to the fake server and sets
 * TransferGuards state and executable directories inside a temp dir, so paths under them are
 * refused. Case tables check error prefixes and that failures leave the disk as it was.
 */
#include "common/capabilities/services/file_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_soc_rmm.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

using test::PrintTo;
namespace fs = std::filesystem;

// ---- pure rules ----

struct CapCase {
  const char* name;
  std::optional<std::string> text;
  std::uint64_t cap;
};

// As the cases show, a missing or empty value, a sign other than a leading '+', a blank, exponent
// notation or a value overflowing 64 bits each fall back to 16777216. Zero is kept as a real cap.
// The parser does not clamp: 268435457 is returned as is, and the ceiling is enforced later by the
// push (see CeilingExceeded below).
const CapCase kCapCases[] = {
    {"Absent", std::nullopt, 16777216},
    {"Empty", "", 16777216},
    {"Plus", "+1024", 1024},
    {"Zero", "0", 0},
    {"Exponent", "1e6", 16777216},
    {"Negative", "-5", 16777216},
    {"LeadingBlank", " 5", 16777216},
    {"Ceiling", "268435456", 268435456},
    {"AboveCeilingKept", "268435457", 268435457},
    {"Overflow", "18446744073709551616", 16777216},
};

class ParseMaxBytes : public testing::TestWithParam<CapCase> {};
TEST_P(ParseMaxBytes, ReadsTheCap) { EXPECT_EQ(parse_max_bytes(GetParam().text), GetParam().cap); }
INSTANTIATE_TEST_SUITE_P(Cases, ParseMaxBytes, testing::ValuesIn(kCapCases), test::CaseName{});

struct PathCase {
  const char* name;
  const char* path;
  const char* error;  // "" when the path passes
};

// The path must be absolute, and an empty path counts as relative. A ".." component is rejected
// even when it would climb back out of a root, while dots inside a name pass. Forbidden roots
// match regardless of case, and "/ETCETERA" is caught too, so the match is not limited to a whole
// component. /private/etc is refused while /private/var/tmp is allowed.
const PathCase kPathCases[] = {
    {"TraversalBeforeRoot", "/tmp/../etc/passwd",
     "path traversal rejected: '/tmp/../etc/passwd' contains '..' component"},
    {"DotsInsideANameAllowed", "/srv/...x/..y", ""},
    {"EtcAnyCase", "/Etc/hosts", "forbidden root '/Etc/hosts' — refusing to write/read system files"},
    {"EtcLookAlike", "/ETCETERA/x", "forbidden root '/ETCETERA/x' — refusing to write/read system files"},
    {"SystemLibrary", "/System/Library/x",
     "forbidden root '/System/Library/x' — refusing to write/read system files"},
    {"Keychains", "/Library/Keychains/login.keychain-db",
     "forbidden root '/Library/Keychains/login.keychain-db' — refusing to write/read system files"},
    {"PrivateEtc", "/private/etc/hosts",
     "forbidden root '/private/etc/hosts' — refusing to write/read system files"},
    {"Bootstrap", "/bootstrap", "forbidden root '/bootstrap' — refusing to write/read system files"},
    {"PrivateVarTmp", "/private/var/tmp/x", ""},
    {"Relative", "etc/passwd", "relative path rejected: 'etc/passwd' must be absolute"},
    {"Empty", "", "relative path rejected: '' must be absolute"},
};

class CheckTransferPath : public testing::TestWithParam<PathCase> {};
TEST_P(CheckTransferPath, RefusesWithItsText) {
  Status checked = check_transfer_path(GetParam().path);
  // An empty expected error means the path must pass the check.
  if (std::string_view(GetParam().error).empty()) {
    EXPECT_TRUE(checked) << checked.error().what();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().what(), GetParam().error);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, CheckTransferPath, testing::ValuesIn(kPathCases), test::CaseName{});

struct TempCase {
  const char* name;
  const char* target;
  const char* temp;
};

// Only the last extension of the file name is replaced by the temporary suffix, so a.tar.gz keeps
// "a.tar". A leading-dot name such as .profile and a name without a dot get the suffix appended.
// Dots in directory names are ignored.
const TempCase kTempCases[] = {
    {"Extension", "/srv/report.pdf", "/srv/report.quorvi.tmp"},
    {"NoExtension", "/srv/README", "/srv/README.quorvi.tmp"},
    {"LeadingDot", "/srv/.profile", "/srv/.profile.quorvi.tmp"},
    {"TwoExtensions", "/srv/a.tar.gz", "/srv/a.tar.quorvi.tmp"},
    {"DotInDirectory", "/srv/v1.2/file", "/srv/v1.2/file.quorvi.tmp"},
};

class PushTempPath : public testing::TestWithParam<TempCase> {};
TEST_P(PushTempPath, ReplacesTheExtension) {
  EXPECT_EQ(push_temp_path(GetParam().target).string(), GetParam().temp);
}
INSTANTIATE_TEST_SUITE_P(Cases, PushTempPath, testing::ValuesIn(kTempCases), test::CaseName{});

// Trailing slashes on the server are trimmed and the command id is percent-encoded, so
// "a/../b?x=1" cannot add path segments or a query; it becomes a%2F..%2Fb%3Fx%3D1.
TEST(FilePullUrl, TrimsTheServerAndEncodesTheCommandId) {
  EXPECT_EQ(file_pull_url("https://soc.example//", "c1"), "https://soc.example/file-pull/c1");
  EXPECT_EQ(file_pull_url("https://soc.example/", "a/../b?x=1"),
            "https://soc.example/file-pull/a%2F..%2Fb%3Fx%3D1");
}

// ---- against the fake SOC ----

class FileTransfer : public testing::Test {
 protected:
  // The server URL gets a trailing "/" so every request also shows that it is trimmed. The key
  // provider's "key-123" is what the tests expect in X-EDR-API-Key. The state and executable
  // directories are created inside the temp dir so the guard cases can put files under them.
  FileTransfer() {
    endpoint_.server_url = soc_.base_url() + "/";
    endpoint_.verify_tls = false;
    endpoint_.api_key_provider = [] { return std::string("key-123"); };
    guards_.state_dir = dir_.path() / "state";
    guards_.executable_dir = dir_.path() / "bin";
    fs::create_directories(guards_.state_dir);
    fs::create_directories(*guards_.executable_dir);
  }

  // The remote path defaults to "files/a.bin" without a leading slash. Entries in more are
  // assigned last, so they can override remote_path or local_path.
  Result<std::string> push(std::string local,
                           std::initializer_list<std::pair<std::string, std::string>> more = {},
                           std::string remote = "files/a.bin") {
    CommandParams params;
    params["remote_path"] = std::move(remote);
    params["local_path"] = std::move(local);
    for (const auto& [k, v] : more) params[k] = v;
    return run_file_transfer(endpoint_, enforce_, guards_, "rmm_file_push", params);
  }

  // Same pattern as push; the command id defaults to "c1", which matches what the refusal cases
  // register on the fake server.
  Result<std::string> pull(std::string local, std::string command_id = "c1",
                           std::initializer_list<std::pair<std::string, std::string>> more = {}) {
    CommandParams params;
    params["local_path"] = std::move(local);
    params["command_id"] = std::move(command_id);
    for (const auto& [k, v] : more) params[k] = v;
    return run_file_transfer(endpoint_, enforce_, guards_, "rmm_file_pull", params);
  }

  // Every entry of the folder, so a stray temporary file shows.
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    // Sorting keeps the comparison against an expected vector independent of directory iteration
    // order.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::FakeSoc soc_;
  test::TempDir dir_;
  SocEndpoint endpoint_;
  TransferGuards guards_;
  // Passed to run_file_transfer by the push and pull helpers; true lets the signature gate pass.
  bool enforce_ = true;
};

// The target sits two folders deep under folders that do not exist yet, so the push must create
// them. The digest is sent in upper case and still accepted.
TEST_F(FileTransfer, PushWritesTheFileAndSendsTheKey) {
  test::LogCapture logs;
  const std::string bytes = "pushed \x00 bytes";
  test::serve_file_push(soc_, "/files/a.bin", bytes);
  const fs::path target = dir_.path() / "new" / "deep" / "a.bin";
  Result<std::string> reply =
      push(target.string(), {{"sha256", text::ascii_upper(crypto::sha256_hex(bytes))}});
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(*reply,
            "Pushed " + std::to_string(bytes.size()) + " bytes from files/a.bin to " + target.string());
  EXPECT_EQ(test::read_file(target), bytes);
  // Only a.bin is left in the folder, so the temporary file did not survive the rename.
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"a.bin"});
  auto requests = soc_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/files/a.bin");
  EXPECT_EQ(requests[0].header("X-EDR-API-Key"), "key-123");
  // The "Push fetching" log line carries the full URL: the trimmed server base joined with the
  // remote path.
  auto fetching = logs.find("Push fetching");
  ASSERT_TRUE(fetching);
  EXPECT_EQ(test::field(*fetching, "remote"), soc_.base_url() + "/files/a.bin");
  EXPECT_TRUE(logs.find("File pushed"));
}

struct PushFailCase {
  const char* name;
  std::size_t size;  // bytes served
  bool chunked;      // no Content-Length
  // Copied to SocReply::cut_after, which sets how many body bytes the fake server sends before
  // closing.
  std::optional<std::size_t> close_after;
  int status;
  // "" means max_bytes is not sent, so the default cap applies.
  std::string max_bytes;
  std::string sha256;  // "" for none; "@" for the right digest
  std::string error;   // "" for success; a prefix otherwise
};

// The cap is inclusive: 1000 bytes under a cap of 1000 succeeds and 1001 fails, whether the length
// is declared or streamed. With a declared length the error reports that length, as in 5000000 >
// 10. A cap of 0 still accepts an empty body. An empty sha256 is still compared and fails. A
// requested cap above 268435456 is refused.
const PushFailCase kPushCases[] = {
    {"ExactlyTheCap", 1000, false, std::nullopt, 200, "1000", "", ""},
    {"CapPlusOneDeclared", 1001, false, std::nullopt, 200, "1000", "", "size cap exceeded: 1001 > 1000"},
    {"CapPlusOneStreamed", 1001, true, std::nullopt, 200, "1000", "", "size cap exceeded: 1001 > 1000"},
    {"DeclaredFarAboveTheCap", 5000000, false, std::nullopt, 200, "10", "",
     "size cap exceeded: 5000000 > 10"},
    // Without a declared length the body is cap + 1 bytes at least when the download stops.
    {"StreamedFarAboveTheCap", 3000000, true, std::nullopt, 200, "100000", "",
     "size cap exceeded: 100001 > 100000"},
    {"ZeroCapEmptyBody", 0, false, std::nullopt, 200, "0", "@", ""},
    {"ZeroCapOneByte", 1, false, std::nullopt, 200, "0", "", "size cap exceeded: 1 > 0"},
    {"DigestMismatch", 10, false, std::nullopt, 200, "", "00ff", "hash mismatch: expected 00ff, got "},
    {"EmptyDigestMismatch", 10, false, std::nullopt, 200, "", " ", "hash mismatch: expected , got "},
    {"NotFound", 10, false, std::nullopt, 404, "", "", "HTTP error: GET "},
    {"ServerClosesMidBody", 200000, false, 50000, 200, "", "", "HTTP error: "},
    {"CeilingExceeded", 10, false, std::nullopt, 200, "268435457", "",
     "size cap exceeded: 268435457 > 268435456"},
};

class PushOutcome : public FileTransfer, public testing::WithParamInterface<PushFailCase> {};

TEST_P(PushOutcome, KeepsTheTargetWholeAndLeavesNoTemporaryFile) {
  const PushFailCase& c = GetParam();
  // Every seventh byte is replaced with a letter chosen by its index, so the body is not uniform:
  // byte 0 is 'a', byte 7 'h', byte 14 'o'.
  std::string bytes(c.size, 'z');
  for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>('a' + i % 26);
  test::SocReply reply{c.status, bytes, "application/octet-stream"};
  reply.chunked = c.chunked;
  reply.cut_after = c.close_after;
  test::serve_file_push(soc_, "/files/a.bin", reply);
  const fs::path folder = dir_.mkdir("target");
  // "old content" must survive each failure, showing that the target is replaced only after the
  // download and all checks pass.
  const fs::path target = dir_.write("target/a.bin", "old content");

  std::vector<std::pair<std::string, std::string>> more;
  if (!c.max_bytes.empty()) more.emplace_back("max_bytes", c.max_bytes);
  if (c.sha256 == "@") {
    more.emplace_back("sha256", crypto::sha256_hex(bytes));
  } else if (!c.sha256.empty()) {
    // A single space in the table stands for an empty digest parameter.
    more.emplace_back("sha256", c.sha256 == " " ? "" : c.sha256);
  }
  CommandParams params;
  params["remote_path"] = "/files/a.bin";
  params["local_path"] = target.string();
  for (const auto& [k, v] : more) params[k] = v;
  Result<std::string> result = run_file_transfer(endpoint_, true, guards_, "rmm_file_push", params);

  if (c.error.empty()) {
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(test::read_file(target), bytes);
  } else {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().what().starts_with(c.error)) << result.error().what();
    EXPECT_EQ(test::read_file(target), "old content");
  }
  // In every case the folder holds only a.bin, so no temporary file is left behind on failure or
  // on success.
  EXPECT_EQ(entries(folder), std::vector<std::string>{"a.bin"});
  if (c.max_bytes == "268435457") {
    // The ceiling case must be refused before the download is requested at all.
    EXPECT_TRUE(soc_.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PushOutcome, testing::ValuesIn(kPushCases), test::CaseName{});

struct RefusedPushCase {
  const char* name;
  int status;
  std::string max_bytes;
  std::string sha256;
};

class RefusedPush : public FileTransfer, public testing::WithParamInterface<RefusedPushCase> {};

// The folders of the target are made only once the body was accepted.
TEST_P(RefusedPush, MakesNoFolder) {
  // The body is 10 bytes, so the "9" cap case is exactly one byte over.
  test::serve_file_push(soc_, "/files/a.bin", test::SocReply{GetParam().status, "0123456789", "text/plain"});
  std::vector<std::pair<std::string, std::string>> more;
  if (!GetParam().max_bytes.empty()) more.emplace_back("max_bytes", GetParam().max_bytes);
  if (!GetParam().sha256.empty()) more.emplace_back("sha256", GetParam().sha256);
  CommandParams params{{"remote_path", "/files/a.bin"},
                       {"local_path", (dir_.path() / "new" / "deep" / "a.bin").string()}};
  for (const auto& [k, v] : more) params[k] = v;
  ASSERT_FALSE(run_file_transfer(endpoint_, true, guards_, "rmm_file_push", params));
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPush,
                         testing::Values(RefusedPushCase{"DigestMismatch", 200, "", "00ff"},
                                         RefusedPushCase{"OverTheCap", 200, "9", ""},
                                         RefusedPushCase{"ServerRefuses", 404, "", ""}),
                         test::CaseName{});

// With enforcement off, both transfer actions fail with the same message naming the action, and no
// request reaches the server. An unknown action is still reported as unsupported rather than
// hitting this gate.
TEST_F(FileTransfer, PushNeedsSignatureEnforcementBeforeAnything) {
  enforce_ = false;
  for (const char* action : {"rmm_file_push", "rmm_file_pull"}) {
    Result<std::string> result = run_file_transfer(endpoint_, false, guards_, action, CommandParams{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), std::string("enforce_command_signature must be true to transfer files "
                                                 "(currently false). ") +
                                         action + " is too risky to dispatch without verified signatures.");
  }
  EXPECT_TRUE(soc_.requests().empty());
  Result<std::string> other = run_file_transfer(endpoint_, false, guards_, "rmm_file_list", CommandParams{});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "unsupported action: rmm_file_list");
}

// Each action names the first parameter it lacks: remote_path for push and command_id for pull,
// while local_path is present for both.
TEST_F(FileTransfer, MissingParametersAreNamed) {
  CommandParams only_local;
  only_local["local_path"] = "/tmp/x";
  Result<std::string> push_result = run_file_transfer(endpoint_, true, guards_, "rmm_file_push", only_local);
  ASSERT_FALSE(push_result);
  EXPECT_EQ(push_result.error().what(), "missing required parameter: remote_path");
  Result<std::string> pull_result = run_file_transfer(endpoint_, true, guards_, "rmm_file_pull", only_local);
  ASSERT_FALSE(pull_result);
  EXPECT_EQ(pull_result.error().what(), "missing required parameter: command_id");
}

// The literal path contains no system root, but it leads through a link into /etc. The check sees
// through the link, yet the error quotes the path as given. No request is made and nothing is
// created under /etc.
TEST_F(FileTransfer, PushThroughALinkedDirectoryIntoASystemRootIsRefused) {
  test::serve_file_push(soc_, "/files/a.bin", "x");
  fs::create_directory_symlink("/etc", dir_.path() / "etc-link");
  const std::string target = (dir_.path() / "etc-link" / "sub" / "pwned").string();
  Result<std::string> result = push(target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "forbidden root '" + target + "' — refusing to write/read system files");
  EXPECT_TRUE(soc_.requests().empty());
  EXPECT_FALSE(fs::exists("/etc/sub"));
}

// The target itself is a link to victim. The push leaves a regular file at the target holding the
// new bytes, and victim keeps its content.
TEST_F(FileTransfer, PushReplacesALinkAtTheTargetNotWhatItPointsTo) {
  test::serve_file_push(soc_, "/files/a.bin", "new");
  const fs::path victim = dir_.write("victim", "untouched");
  const fs::path target = dir_.path() / "target";
  fs::create_symlink(victim, target);
  // A link planted under the temporary name is removed, never written through.
  fs::create_symlink(victim, dir_.path() / "target.quorvi.tmp");
  Result<std::string> result = push(target.string());
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(test::read_file(victim), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "target.quorvi.tmp")));
}

// A server URL ending in "//", and remote paths with or without a leading slash, all produce the
// same request target.
TEST_F(FileTransfer, PushTrimsTheServerAndPrefixesTheRemotePath) {
  endpoint_.server_url = soc_.base_url() + "//";
  test::serve_file_push(soc_, "/files/a.bin", "x");
  ASSERT_TRUE(push((dir_.path() / "one").string(), {}, "files/a.bin"));
  ASSERT_TRUE(push((dir_.path() / "two").string(), {}, "/files/a.bin"));
  auto requests = soc_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/files/a.bin");
  EXPECT_EQ(requests[1].target, "/files/a.bin");
}

// A 70000-byte file is uploaded as the raw body. The slash and space in the command id are
// percent-encoded in the URL path. The headers carry the key, the content type, the hex sha256 of
// the bytes and the local path as given.
TEST_F(FileTransfer, PullUploadsTheBytesWithTheirHeaders) {
  test::LogCapture logs;
  const std::string bytes(70000, 'q');
  const fs::path source = dir_.write("data/report.log", bytes);
  test::accept_file_pull(soc_, "cmd/1 x");
  Result<std::string> reply = pull(source.string(), "cmd/1 x");
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(*reply, "Pulled 70000 bytes from " + source.string() + " (command_id=cmd/1 x)");
  auto pulls = test::file_pulls(soc_);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].path, "/file-pull/cmd%2F1%20x");
  EXPECT_EQ(pulls[0].body, bytes);
  EXPECT_EQ(pulls[0].header("X-EDR-API-Key"), "key-123");
  EXPECT_EQ(pulls[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(pulls[0].header("X-EDR-File-SHA256"), crypto::sha256_hex(bytes));
  EXPECT_EQ(pulls[0].header("X-EDR-File-Path"), source.string());
  auto uploading = logs.find("Pull uploading");
  ASSERT_TRUE(uploading);
  EXPECT_EQ(test::field(*uploading, "bytes"), "70000");
  EXPECT_TRUE(logs.find("File pulled"));
}

struct PullFailCase {
  const char* name;
  const char* error;  // prefix; "@" stands for the path as received
};

class PullRefusal : public FileTransfer, public testing::WithParamInterface<PullFailCase> {
 protected:
  // The path the case pulls, after setting up what it needs.
  std::string prepare(std::string_view name) {
    // 11 bytes against the cap of 10 chosen for this case in the test below.
    if (name == "OverTheCap") return dir_.write("big", std::string(11, 'b')).string();
    // The last component is a link to a readable file, yet the pull fails at its stat step.
    if (name == "LinkAsFinalComponent") {
      fs::create_symlink(dir_.write("real", "r"), dir_.path() / "link");
      return (dir_.path() / "link").string();
    }
    if (name == "Directory") return dir_.mkdir("folder").string();
    if (name == "Missing") return (dir_.path() / "missing").string();
    // A newline in the file name triggers the control-character rejection.
    if (name == "ControlCharacter") return dir_.write("bad\nname", "x").string();
    // The file lies inside guards_.state_dir, so it is refused as a forbidden root quoting its own
    // path.
    if (name == "StateDirectory") return dir_.write("state/nevlox-edr.key", "secret").string();
    if (name == "ExecutableDirectory") return dir_.write("bin/quorvi-heartbeat", "elf").string();
    // The "innocent" directory is a link to the state directory, and the pull is still refused as
    // a forbidden root.
    if (name == "LinkIntoStateDirectory") {
      dir_.write("state/soc_keys.json", "{}");
      fs::create_directory_symlink(guards_.state_dir, dir_.path() / "innocent");
      return (dir_.path() / "innocent" / "soc_keys.json").string();
    }
    if (name == "ServerRefuses") {
      // The fake server answers 500 for command id "c1", which produces the "HTTP error: POST"
      // prefix.
      accept_file_pull(soc_, "c1", 500);
      return dir_.write("ok", "x").string();
    }
    return {};
  }
  static void accept_file_pull(test::FakeSoc& soc, std::string_view id, int status) {
    test::accept_file_pull(soc, id, status);
  }
};

const PullFailCase kPullCases[] = {
    {"OverTheCap", "size cap exceeded: 11 > 10"},
    {"LinkAsFinalComponent", "IO error: stat @: "},
    {"Directory", "IO error: read @: "},
    {"Missing", "IO error: stat @: "},
    {"ControlCharacter", "path rejected: the path contains control characters"},
    {"StateDirectory", "forbidden root '@' — refusing to write/read system files"},
    {"ExecutableDirectory", "forbidden root '@' — refusing to write/read system files"},
    {"LinkIntoStateDirectory", "forbidden root '@' — refusing to write/read system files"},
    {"ServerRefuses", "HTTP error: POST "},
};

TEST_P(PullRefusal, FailsWithItsText) {
  const std::string path = prepare(GetParam().name);
  // The cap is lower than the test files but above a directory's size.
  const std::string cap = std::string_view(GetParam().name) == "OverTheCap" ? "10" : "100000";
  Result<std::string> result = pull(path, "c1", {{"max_bytes", cap}});
  ASSERT_FALSE(result);
  std::string expected = GetParam().error;
  // Only the first "@" is replaced, which is enough since each expected text holds at most one.
  if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
  EXPECT_TRUE(result.error().what().starts_with(expected)) << result.error().what();
  // Every case except ServerRefuses must fail before any upload reaches the server.
  if (std::string_view(GetParam().name) != "ServerRefuses") {
    EXPECT_TRUE(test::file_pulls(soc_).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PullRefusal, testing::ValuesIn(kPullCases), test::CaseName{});

}  // namespace
}  // namespace quorvi
