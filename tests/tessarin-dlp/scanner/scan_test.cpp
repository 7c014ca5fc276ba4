#include "tessarin-dlp/scanner/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

using quorvi::test::PrintTo;
using testing::UnorderedElementsAre;

struct AliasCase {
  const char* name;
  std::string entry;
  std::vector<std::string_view> detectors;
};

class ResolveDetectorNameTest : public testing::TestWithParam<AliasCase> {};

TEST_P(ResolveDetectorNameTest, NamesTheDetectors) {
  EXPECT_EQ(resolve_detector_name(GetParam().entry), GetParam().detectors);
}

const AliasCase kAliasCases[] = {
    {"cb", "cb", {"CREDIT_CARD"}},
    {"credit_card_upper", "CREDIT_CARD", {"CREDIT_CARD"}},
    {"iban_fr", "IBAN_FR", {"IBAN"}},
    {"ssn_fr", "ssn_fr", {"FRENCH_NIR"}},
    {"french_nir_is_unknown", "FRENCH_NIR", {}},
    {"private_key_block_is_unknown", "private_key_block", {}},
    {"generic_api_key_is_unknown", "GENERIC_API_KEY", {}},
    {"phone", "Phone", {"PHONE_FR"}},
    {"api_key", "api_key", {"GENERIC_API_KEY", "AWS_KEY", "GCP_KEY", "AZURE_KEY", "JWT"}},
    {"secret", "SECRET", {"GENERIC_API_KEY", "AWS_KEY", "GCP_KEY", "AZURE_KEY", "JWT", "PRIVATE_KEY_BLOCK"}},
    {"no_trimming", " cb", {}},
    {"unicode_lower_case", "\u0130BAN", {}},  // İ lowers to i + combining dot: no alias
};
INSTANTIATE_TEST_SUITE_P(Cases, ResolveDetectorNameTest, testing::ValuesIn(kAliasCases),
                         quorvi::test::CaseName{});

Policy policy(std::vector<std::string> detectors, std::map<std::string, ContextRule> contexts) {
  return Policy{"p", std::move(detectors), std::nullopt, std::move(contexts)};
}

struct DecisionCase {
  const char* name;
  Policies policies;
  std::set<std::string> found;
  std::string context;
  Action expected;
};

class EvaluatePoliciesTest : public testing::TestWithParam<DecisionCase> {};

TEST_P(EvaluatePoliciesTest, CombinesToTheStrongestAction) {
  const DecisionCase& c = GetParam();
  EXPECT_EQ(evaluate_policies(c.policies, c.found, c.context), c.expected);
}

const DecisionCase kDecisionCases[] = {
    {"default_only", Policies{{}, Action::kAlert, 10}, {"EMAIL"}, "usb", Action::kAlert},
    {"block_beats_quarantine",
     Policies{{policy({"email"}, {{"usb", {Action::kBlock, true}}}),
               policy({"email"}, {{"usb", {Action::kQuarantine, true}}})},
              Action::kAllow,
              10},
     {"EMAIL"},
     "usb",
     Action::kBlock},
    {"quarantine_beats_alert",
     Policies{{policy({"email"}, {{"usb", {Action::kAlert, true}}}),
               policy({"cb"}, {{"usb", {Action::kQuarantine, true}}})},
              Action::kAllow,
              10},
     {"EMAIL", "CREDIT_CARD"},
     "usb",
     Action::kQuarantine},
    {"weaker_rule_keeps_default",
     Policies{{policy({"email"}, {{"usb", {Action::kAlert, true}}})}, Action::kBlock, 10},
     {"EMAIL"},
     "usb",
     Action::kBlock},
    {"no_found_name",
     Policies{{policy({"cb"}, {{"usb", {Action::kBlock, true}}})}, Action::kAllow, 10},
     {"EMAIL"},
     "usb",
     Action::kAllow},
    {"usb_rule_not_for_cloud",
     Policies{{policy({"email"}, {{"usb", {Action::kBlock, true}}})}, Action::kAllow, 10},
     {"EMAIL"},
     "cloud",
     Action::kAllow},
    {"context_key_case_sensitive",
     Policies{{policy({"email"}, {{"USB", {Action::kBlock, true}}})}, Action::kAllow, 10},
     {"EMAIL"},
     "usb",
     Action::kAllow},
    {"french_nir_never_applies",
     Policies{{policy({"FRENCH_NIR"}, {{"usb", {Action::kBlock, true}}})}, Action::kAllow, 10},
     {"FRENCH_NIR"},
     "usb",
     Action::kAllow},
    {"nir_alias_applies",
     Policies{{policy({"NIR"}, {{"usb", {Action::kBlock, true}}})}, Action::kAllow, 10},
     {"FRENCH_NIR"},
     "usb",
     Action::kBlock},
    {"secret_covers_private_key",
     Policies{{policy({"secret"}, {{"cloud", {Action::kQuarantine, true}}})}, Action::kAllow, 10},
     {"PRIVATE_KEY_BLOCK"},
     "cloud",
     Action::kQuarantine},
    {"api_key_does_not_cover_private_key",
     Policies{{policy({"api_key"}, {{"cloud", {Action::kQuarantine, true}}})}, Action::kAllow, 10},
     {"PRIVATE_KEY_BLOCK"},
     "cloud",
     Action::kAllow},
    {"unknown_entry_does_not_stop_others",
     Policies{{policy({"nonsense", "email"}, {{"usb", {Action::kAlert, true}}})}, Action::kAllow, 10},
     {"EMAIL"},
     "usb",
     Action::kAlert},
};
INSTANTIATE_TEST_SUITE_P(Cases, EvaluatePoliciesTest, testing::ValuesIn(kDecisionCases),
                         quorvi::test::CaseName{});

TEST(EvaluatePolicies, LogsUnknownEntriesOnEveryScanEvenWithoutFindings) {
  quorvi::test::LogCapture logs;
  const Policies p{{policy({"FRENCH_NIR"}, {{"usb", {Action::kBlock, true}}})}, Action::kAllow, 10};
  evaluate_policies(p, {}, "usb");
  evaluate_policies(p, {}, "usb");
  EXPECT_EQ(logs.count("unknown detector french_nir"), 2U);
  EXPECT_EQ(logs.find("unknown detector french_nir")->target, "tessarin_dlp::policy");
}

// A scan over real files with a manual clock.
class ScanFileTest : public testing::Test {
 protected:
  std::filesystem::path file(std::string_view content) { return dir_.write("file.txt", content); }
  std::optional<DlpEvent> scan(const std::filesystem::path& path, bool cloud, const Policies& policies) {
    return scan_file(DlpScanJob{path, std::string("KEY"), 4242, cloud}, *table_, policies, clock_);
  }

  quorvi::test::TempDir dir_;
  std::shared_ptr<const DetectorTable> table_ = build_detector_table();
  quorvi::test::ManualClock clock_{UtcTime(std::chrono::nanoseconds(1'893'456'000'123'456'789))};
};

const std::string kCard = "4539 1488 0343 6467";

TEST_F(ScanFileTest, CountsFindingsAndTakesTheHighestSeverity) {
  const std::string text = "mail a@b.fr a@b.fr a@b.fr a@b.fr a@b.fr, card " + kCard + "\n";
  const auto event = scan(file(text), false, Policies{});
  ASSERT_TRUE(event);
  EXPECT_THAT(event->findings, UnorderedElementsAre(Finding{"EMAIL", 5, DlpSeverity::kMedium},
                                                    Finding{"CREDIT_CARD", 1, DlpSeverity::kCritical}));
  EXPECT_EQ(event->severity, DlpSeverity::kCritical);
  EXPECT_EQ(event->decision, DlpDecision::kPending);
  EXPECT_EQ(event->channel, DlpChannel::kRemovableUsb);
  EXPECT_EQ(event->direction, DlpDirection::kOutbound);
  EXPECT_EQ(event->id, "1893456000123456789");
  EXPECT_EQ(event->timestamp, clock_.now_utc());
  EXPECT_EQ(event->file_size, 4242U);
  EXPECT_EQ(event->drive_label, "KEY");
  EXPECT_FALSE(event->process);
  EXPECT_FALSE(event->decided_by);
  EXPECT_FALSE(event->decided_at);
}

TEST_F(ScanFileTest, RemovableFileWithoutFindingsStillGivesAnEvent) {
  const auto event = scan(file("nothing to see\n"), false, Policies{});
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->findings.empty());
  EXPECT_EQ(event->severity, DlpSeverity::kLow);
  EXPECT_EQ(event->decision, DlpDecision::kPending);
}

TEST_F(ScanFileTest, CloudFileWithoutFindingsAndAllowGivesNothing) {
  EXPECT_FALSE(scan(file("nothing\n"), true, Policies{}));
}

TEST_F(ScanFileTest, CloudFileWithoutFindingsUnderAlertIsPending) {
  const auto event = scan(file("nothing\n"), true, Policies{{}, Action::kAlert, 10});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->decision, DlpDecision::kPending);
  EXPECT_EQ(event->channel, DlpChannel::kCloudSync);
}

TEST_F(ScanFileTest, CloudFileWithFindingsAndAllowIsAllowed) {
  const auto event = scan(file("a@b.fr"), true, Policies{});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->decision, DlpDecision::kAllowed);
  EXPECT_EQ(event->findings.size(), 1U);
}

TEST_F(ScanFileTest, CloudFileBlockedByPolicyIsPending) {
  const Policies p{{policy({"cb"}, {{"cloud", {Action::kBlock, true}}})}, Action::kAllow, 10};
  const auto event = scan(file(kCard), true, p);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->decision, DlpDecision::kPending);
}

TEST_F(ScanFileTest, MissingFileIsAFileWithoutFindings) {
  const auto event = scan(dir_.path() / "absent", false, Policies{});
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->findings.empty());
  EXPECT_EQ(event->file_size, 4242U);
}

TEST_F(ScanFileTest, InvalidUtf8AndNulBytesAreScannedAround) {
  const std::string text = std::string("\xff\xfe a@b.fr\0\0", 12) + "\xc3" + kCard + "\xe2\x82";
  const auto event = scan(file(text), false, Policies{});
  ASSERT_TRUE(event);
  EXPECT_THAT(event->findings, UnorderedElementsAre(Finding{"EMAIL", 1, DlpSeverity::kMedium},
                                                    Finding{"CREDIT_CARD", 1, DlpSeverity::kCritical}));
}

// Scans one after another: each reads and decodes its own file, whatever an earlier scan left
// in the memory they share; text that grows past the room left for decoding in place (every
// byte ill-formed) is decoded all the same.
TEST_F(ScanFileTest, ScansInARowEachSeeOnlyTheirOwnFile) {
  const std::string big = std::string(300'000, 'x') + " a@b.fr " + kCard + "\n";
  const std::string garbage = std::string(200'000, '\xff') + " " + kCard + " " + std::string(1000, '\x80');
  struct Step {
    std::string content;
    std::vector<Finding> findings;
  };
  const std::vector<Step> steps{
      {big, {Finding{"EMAIL", 1, DlpSeverity::kMedium}, Finding{"CREDIT_CARD", 1, DlpSeverity::kCritical}}},
      {"0612345678", {Finding{"PHONE_FR", 1, DlpSeverity::kMedium}}},
      {"", {}},
      {garbage, {Finding{"CREDIT_CARD", 1, DlpSeverity::kCritical}}},
      {"caf\xe9 a@b.fr", {Finding{"EMAIL", 1, DlpSeverity::kMedium}}},
  };
  for (const Step& step : steps) {
    const auto event = scan(file(step.content), false, Policies{});
    ASSERT_TRUE(event);
    EXPECT_THAT(event->findings, testing::UnorderedElementsAreArray(step.findings)) << step.content.size();
  }
}

TEST_F(ScanFileTest, LogsNeverCarryTheMatchedSecret) {
  quorvi::test::LogCapture logs;
  const Policies p{{policy({"secret", "bogus"}, {{"usb", {Action::kBlock, true}}})}, Action::kAllow, 10};
  const auto event = scan(file("api_key=AKIAIOSFODNN7EXAMPLE " + kCard), false, p);
  ASSERT_TRUE(event);
  EXPECT_FALSE(logs.records().empty());
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("4539"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("AKIA"), std::string::npos);
  }
}

TEST(ReadScanContent, ReadsUpToTheLimitAndRefusesLarger) {
  quorvi::test::TempDir dir;
  const auto exact = dir.write("exact", "");
  const auto over = dir.write("over", "");
  std::filesystem::resize_file(exact, kMaxScanBytes);
  std::filesystem::resize_file(over, 60'000'000);
  const auto content = read_scan_content(exact);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), kMaxScanBytes);
  EXPECT_FALSE(read_scan_content(over));
  EXPECT_FALSE(read_scan_content(dir.path()));  // a directory fails its read
}

TEST(ReadScanContent, ReadsWholeFilesIntoABufferUsedBefore) {
  quorvi::test::TempDir dir;
  const std::string small = "short file\n";
  const auto path = dir.write("small", small);
  // A larger buffer with other bytes in it: only the file's bytes come back.
  auto content = read_scan_content(path, std::string(100'000, 'z'));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, small);
  // A file that reports no size (the kernel's files) is read to its end all the same.
  content = read_scan_content("/proc/self/status", std::move(*content));
  ASSERT_TRUE(content);
  EXPECT_NE(content->find("Name:"), std::string::npos);
}

// A file with many ill-formed bytes, around the number the in-place decode lists at once and
// past it, read and decoded as a scan does and read again as the next scan does: the findings
// are those of the text decoded apart, the decoding stays in the read buffer, and that buffer
// has the room the next read of the file asks for (each ill-formed byte grows by two, within the
// room the read leaves).
struct IllFormedFileCase {
  const char* name;
  std::size_t ill_formed;
};

class IllFormedFileTest : public testing::TestWithParam<IllFormedFileCase> {};

TEST_P(IllFormedFileTest, DecodesInTheReadBufferAndKeepsItsRoom) {
  std::string text;
  for (std::size_t k = 0; k < GetParam().ill_formed; ++k) {
    text += k == 1000 ? "card " + kCard + " \xFF" : "word and another word and more a@b.fr \xFF";
  }
  quorvi::test::TempDir dir;
  const auto path = dir.write("ill-formed.txt", text);
  const auto table = build_detector_table();
  const std::vector<Finding> expected = find_sensitive_data(*table, text);
  ASSERT_THAT(expected,
              UnorderedElementsAre(Finding{"EMAIL", GetParam().ill_formed - 1, DlpSeverity::kMedium},
                                   Finding{"CREDIT_CARD", 1, DlpSeverity::kCritical}));

  auto content = read_scan_content(path);
  ASSERT_TRUE(content);
  const char* const buffer = content->data();
  EXPECT_EQ(find_sensitive_data_decoding(*table, *content), expected);
  EXPECT_EQ(content->size(), text.size() + 2 * GetParam().ill_formed);
  EXPECT_EQ(content->data(), buffer);
  content = read_scan_content(path, std::move(*content));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->data(), buffer);
  EXPECT_TRUE(*content == text);
}

const IllFormedFileCase kIllFormedFileCases[] = {
    {"ill_formed_65535", 65535},
    {"ill_formed_65536", 65536},
    {"ill_formed_65537", 65537},
    {"ill_formed_70000", 70000},
};
INSTANTIATE_TEST_SUITE_P(Cases, IllFormedFileTest, testing::ValuesIn(kIllFormedFileCases),
                         quorvi::test::CaseName{});

TEST(ReadScanContent, AGrowingFileIsCutAtTheLimit) {
  // /dev/zero reports size 0 and never ends: the read stops at the limit.
  const auto content = read_scan_content("/dev/zero");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), kMaxScanBytes);
}

}  // namespace
}  // namespace quorvi::dlp
