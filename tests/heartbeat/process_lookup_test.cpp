#include "heartbeat/process_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_system_info.h"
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
    {"deleted_executable_skipped", "delta", Form::kLower, {}},
    {"no_such_executable", "zeta", Form::kLower, {}},
    // A FIFO where a deleted executable was (never opened blocking) and a link to a matching
    // file (never followed) are skipped.
    {"fifo_and_link_at_the_executable_path_skipped", "alpha", Form::kLower, {20, 22}},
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
                    {29, dir_.path() / "link"}};
    ::mkfifo((dir_.path() / "prog (deleted)").c_str(), 0644);
    std::filesystem::create_symlink(alpha, dir_.path() / "link");
    for (const auto& [pid, path] : executables_) info_.process_list.push_back({pid, "p", path});
    info_.process_list.push_back({23, "p", std::nullopt});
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

}  // namespace
}  // namespace quorvi::heartbeat
