/*
 * Tests the rule sync code in two layers. Pure helpers (page URLs, tier lists, safe file names,
 * YARA rule-name extraction, tier parsing, body decoding) are called directly. Fetching, paging
 * and writing run against an in-process fake server. The RulesServer fixture owns that server, a
 * temporary folder and a log capture, and its helpers call the library with a fixed key and
 * platform. Each server test installs a page handler, calls one helper, then checks the recorded
 * queries, the returned summary or error, the files on disk and the captured log records.
 */
#include "common/rules/rules_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/rules/body_text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_soc_rules.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::rules {
namespace {

using test::FakeSoc;
using test::Json;
using test::PrintTo;
using test::RulePageQuery;
using test::SocReply;

// --- pure rules ----------------------------------------------------------------------------

TEST(PageUrl, SlashesTiersAndOffsets) {
  // A trailing slash on the base is dropped before /rules, the page size is always 2000, the
  // offset passes through unchanged and a tier is appended only when it is not empty.
  EXPECT_EQ(page_url("https://soc/", "yara", "macos", 4000, "detect"),
            "https://soc/rules/yara/macos?limit=2000&offset=4000&tier=detect");
  // Two trailing slashes collapse to one too, and an empty tier leaves the tier parameter out of
  // the query entirely.
  EXPECT_EQ(page_url("https://soc//", "sigma", "macos", 0, ""),
            "https://soc/rules/sigma/macos?limit=2000&offset=0");
  // yara is split into three tiers in this order, and later tests rely on it for the order of
  // requests.
  EXPECT_EQ(family_tiers("yara"), (std::vector<std::string>{"prevent", "detect", "analyze"}));
  // Family matching is case-sensitive: an unknown spelling gets a single empty tier, which means
  // one paging loop with no tier parameter.
  EXPECT_EQ(family_tiers("YARA"), std::vector<std::string>{""});
}

// One row of the file-name table; name labels the generated test case through CaseName.
struct SafeName {
  const char* name;
  std::string in;
  std::string out;
};
class SafeRuleFileName : public ::testing::TestWithParam<SafeName> {};
TEST_P(SafeRuleFileName, Replaces) { EXPECT_EQ(safe_rule_file_name(GetParam().in), GetParam().out); }
// By these rows, a slash or backslash becomes an underscore, a pair of dots becomes an underscore
// and a run of underscores collapses to one. For example '../../etc/x.yar' gives four underscores
// before etc, which collapse to '_etc_x.yar', and '...' keeps its third dot as '_.'. A lone dot
// before an extension survives.
INSTANTIATE_TEST_SUITE_P(Cases, SafeRuleFileName,
                         ::testing::Values(SafeName{"parent_dirs", "../../etc/x.yar", "_etc_x.yar"},
                                           SafeName{"inner_dots", "a..b.yar", "a_b.yar"},
                                           SafeName{"three_dots", "...", "_."},
                                           SafeName{"backslash_and_slash", "win\\x/y.yml", "win_x_y.yml"},
                                           SafeName{"underscore_run", "a__b", "a_b"},
                                           SafeName{"absolute", "/etc/passwd", "_etc_passwd"},
                                           SafeName{"plain", "rule.yar", "rule.yar"}),
                         test::CaseName{});

// The expected list shows which lines count. A CRLF ending, leading spaces with private, a
// non-ASCII letter and a last line without a newline all yield names, and a duplicate is kept in
// order. A tab or two spaces after 'rule', a tab-indented global line, a missing name and a
// commented line yield nothing.
TEST(ExtractYaraRuleNames, DeclaringLinesOnly) {
  const std::string source =
      "rule Foo : tag {\r\n  private rule Bar\n\tglobal rule G {}\nrule\tTab {}\nrule  Two {}\nrule {\n"
      "// rule Comment\nrule caf\u00e9_2{}\nrule Foo";
  EXPECT_EQ(extract_yara_rule_names(source), (std::vector<std::string>{"Foo", "Bar", "caf\u00e9_2", "Foo"}));
}

struct YaraName {
  const char* name;
  std::string line;
  std::vector<std::string> identifiers;
};
class YaraRuleIdentifier : public ::testing::TestWithParam<YaraName> {};
// The name is the run of letters, digits, letter-numbers, marks and underscores that follows 'rule
// ', judged by Unicode category and not by ASCII. It stops at the first other character, such as
// ':' in the private case.
TEST_P(YaraRuleIdentifier, IsTheRunOfUnicodeLettersDigitsAndUnderscores) {
  EXPECT_EQ(extract_yara_rule_names(GetParam().line), GetParam().identifiers);
}
// The case names carry what each row checks: caseless scripts and combining marks stay in the
// name, a middle dot or a hyphen ends it after the 'a', and a leading symbol gives no name at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, YaraRuleIdentifier,
    ::testing::Values(
        YaraName{"hebrew_without_case", "rule \u05e9\u05dc\u05d5\u05dd {", {"\u05e9\u05dc\u05d5\u05dd"}},
        YaraName{"thai_with_marks", "rule \u0e20\u0e32\u0e29\u0e32 {}", {"\u0e20\u0e32\u0e29\u0e32"}},
        YaraName{"superscript_digit", "rule x\u00b2y {}", {"x\u00b2y"}},
        YaraName{"arabic_indic_and_fullwidth_digits", "rule r\u0663\uff17 {}", {"r\u0663\uff17"}},
        YaraName{"roman_numeral_letter_number", "private rule v\u2167_x:t", {"v\u2167_x"}},
        YaraName{"cjk_and_hangul", "rule \u89c4\u5219\ud55c {}", {"\u89c4\u5219\ud55c"}},
        YaraName{"punctuation_ends_the_run", "rule a\u00b7b-c {}", {"a"}},
        YaraName{"symbol_is_no_letter", "rule \u2603x {}", {}}),
    test::CaseName{});

// Whitespace is trimmed and case folded before matching, and any value that is not a known tier
// falls back to Analyze, whether it is unknown like 'block' or empty.
TEST(ParseActionTier, TrimsAndFoldsCase) {
  EXPECT_EQ(parse_action_tier(" Prevent "), ActionTier::Prevent);
  EXPECT_EQ(parse_action_tier("DETECT"), ActionTier::Detect);
  EXPECT_EQ(parse_action_tier("block"), ActionTier::Analyze);
  EXPECT_EQ(parse_action_tier(""), ActionTier::Analyze);
}

// One decoding row: the body bytes, the Content-Type header they arrive with and the UTF-8 text
// expected from them.
struct Decoding {
  const char* name;
  std::string body;
  std::string content_type;
  std::string text;
};
class DecodeBody : public ::testing::TestWithParam<Decoding> {};
TEST_P(DecodeBody, AsTheEncodingStandardSays) {
  EXPECT_EQ(decode_body(GetParam().body, GetParam().content_type), GetParam().text);
}
// A body decoded as it arrives, in pieces cut anywhere (inside a byte-order mark, a character
// or a surrogate pair), reads the same as the whole.
TEST_P(DecodeBody, PieceByPieceReadsAsTheWhole) {
  // With piece sizes 1, 2 and 3, size 1 alone splits every multi-byte unit at each internal
  // boundary, and sizes 2 and 3 give uneven cuts across the same bodies.
  const std::string& body = GetParam().body;
  for (std::size_t piece = 1; piece <= 3; ++piece) {
    // Each piece size starts from a new decoder, so no state from an earlier pass carries over.
    BodyDecoder decoder(GetParam().content_type);
    // The last piece may be shorter than piece; substr clamps to the bytes that remain.
    for (std::size_t at = 0; at < body.size(); at += piece)
      decoder.feed(std::string_view(body).substr(at, piece));
    // finish must flush any incomplete trailing sequence, which the unfinished_utf8_at_the_end row
    // expects to read as one replacement character.
    EXPECT_EQ(decoder.finish(), GetParam().text) << "pieces of " << piece;
  }
}
// A byte-order mark takes precedence over the charset label, as utf16le_bom with a latin1 label
// still yields '[]'. A label may be quoted or in any case, and an unknown label falls back to
// UTF-8. An incomplete sequence cut by an ASCII byte becomes one replacement and the ASCII byte is
// kept. A lone high surrogate and a leftover odd byte each give one replacement. A single byte
// that could begin a mark but ends the body is read as invalid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBody,
    ::testing::Values(
        Decoding{"utf8_default", "caf\xC3\xA9", "application/json", "caf\u00e9"},
        Decoding{"invalid_utf8_replaced",
                 "a\xFF"
                 "b",
                 "", "a\uFFFDb"},
        Decoding{"latin1_label", "caf\xE9", "application/json; charset=latin1", "caf\u00e9"},
        Decoding{"quoted_iso_label", "\x80", "text/plain; Charset=\"ISO-8859-1\"", "\u20ac"},
        Decoding{"windows_1252_undefined_byte", "\x81", "text/plain;charset=windows-1252", "\u0081"},
        Decoding{"utf16le_bom", std::string("\xFF\xFE[\0]\0", 6), "application/json; charset=latin1", "[]"},
        Decoding{"utf16be_bom", std::string("\xFE\xFF\0[\0]", 6), "", "[]"},
        Decoding{"utf8_bom_dropped", "\xEF\xBB\xBF{}", "text/plain; charset=latin1", "{}"},
        Decoding{"unknown_label_is_utf8", "caf\xC3\xA9", "text/plain; charset=x-unknown", "caf\u00e9"},
        Decoding{"koi8_through_icu", "\xC1", "text/plain; charset=koi8-r", "\u0430"},
        Decoding{"four_byte_utf8",
                 "a\xF0\x9F\x98\x80"
                 "b",
                 "", "a\U0001F600b"},
        Decoding{"unfinished_utf8_at_the_end", "a\xE2\x82", "", "a\uFFFD"},
        Decoding{"lead_byte_cut_short",
                 "\xE2\x82"
                 "a\xF0"
                 "b",
                 "",
                 "\uFFFD"
                 "a\uFFFD"
                 "b"},
        Decoding{"utf16le_surrogate_pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE!\0", 8), "", "\U0001F600!"},
        Decoding{"utf16be_lone_high_then_odd_byte",
                 "\xFE\xFF\xD8\x3D"
                 "x",
                 "", "\uFFFD\uFFFD"},
        Decoding{"utf16le_lone_low",
                 std::string("\xFF\xFE\x00\xDC"
                             "a\0",
                             6),
                 "",
                 "\uFFFD"
                 "a"},
        Decoding{"shift_jis_through_icu",
                 "\x82\xA0"
                 "a",
                 "text/plain; charset=shift_jis",
                 "\u3042"
                 "a"},
        Decoding{"short_body_without_mark", "\xFE", "", "\uFFFD"}),
    test::CaseName{});

// One label of every encoding of the standard, each with bytes that only that encoding
// reads this way.
INSTANTIATE_TEST_SUITE_P(
    EveryEncoding, DecodeBody,
    ::testing::Values(
        Decoding{"utf8_unicode11utf8", "caf\xC3\xA9", "text/plain; charset=unicode11utf8", "caf\u00e9"},
        Decoding{"ibm866_866", "\x80", "text/plain; charset=866", "\u0410"},
        Decoding{"iso8859_2_latin2", "\xB1", "text/plain; charset=latin2", "\u0105"},
        Decoding{"iso8859_3_l3", "\xA1", "text/plain; charset=l3", "\u0126"},
        Decoding{"iso8859_4_iso_ir_110", "\xA1", "text/plain; charset=iso-ir-110", "\u0104"},
        Decoding{"iso8859_5_cyrillic", "\xB0", "text/plain; charset=cyrillic", "\u0410"},
        Decoding{"iso8859_6_arabic", "\xC7", "text/plain; charset=arabic", "\u0627"},
        Decoding{"iso8859_6_asmo_708", "\xC7", "text/plain; charset=ASMO-708", "\u0627"},
        Decoding{"iso8859_7_greek", "\xC1", "text/plain; charset=greek", "\u0391"},
        Decoding{"iso8859_8_hebrew", "\xE0", "text/plain; charset=hebrew", "\u05d0"},
        Decoding{"iso8859_8_i_logical", "\xE0", "text/plain; charset=logical", "\u05d0"},
        Decoding{"iso8859_10_latin6", "\xA1", "text/plain; charset=latin6", "\u0104"},
        Decoding{"iso8859_13", "\xA1", "text/plain; charset=iso885913", "\u201d"},
        Decoding{"iso8859_14", "\xA1", "text/plain; charset=iso-8859-14", "\u1e02"},
        Decoding{"iso8859_15_l9", "\xA4", "text/plain; charset=l9", "\u20ac"},
        Decoding{"iso8859_16", "\xAA\xDE", "text/plain; charset=iso-8859-16", "\u0218\u021a"},
        Decoding{"koi8_r_koi", "\xC1", "text/plain; charset=koi", "\u0430"},
        Decoding{"koi8_u_koi8_ru", "\xA4", "text/plain; charset=koi8-ru", "\u0454"},
        Decoding{"macintosh_mac", "\x80", "text/plain; charset=mac", "\u00c4"},
        Decoding{"windows_874_tis_620", "\xA1", "text/plain; charset=tis-620", "\u0e01"},
        Decoding{"windows_874_iso_8859_11", "\xA1", "text/plain; charset=iso-8859-11", "\u0e01"},
        Decoding{"windows_1250", "\x8A", "text/plain; charset=x-cp1250", "\u0160"},
        Decoding{"windows_1251", "\xC0", "text/plain; charset=cp1251", "\u0410"},
        Decoding{"windows_1252_ascii", "\x80", "text/plain; charset=ascii", "\u20ac"},
        Decoding{"windows_1253", "\xC1", "text/plain; charset=x-cp1253", "\u0391"},
        Decoding{"windows_1254_iso_8859_9", "\xD0", "text/plain; charset=iso-8859-9", "\u011e"},
        Decoding{"windows_1255", "\xE0", "text/plain; charset=cp1255", "\u05d0"},
        Decoding{"windows_1256", "\xC7", "text/plain; charset=windows-1256", "\u0627"},
        Decoding{"windows_1257", "\xC0", "text/plain; charset=cp1257", "\u0104"},
        Decoding{"windows_1258", "\xC3", "text/plain; charset=x-cp1258", "\u0102"},
        Decoding{"x_mac_cyrillic_ukrainian", "\x80", "text/plain; charset=x-mac-ukrainian", "\u0410"},
        Decoding{"gbk_gb2312", "\xC4\xE3", "text/plain; charset=gb2312", "\u4f60"},
        Decoding{"gbk_reads_gb18030_sequences", "\x81\x30\x81\x30", "text/plain; charset=gbk", "\u0080"},
        Decoding{"gb18030", "\x81\x30\x81\x30", "text/plain; charset=gb18030", "\u0080"},
        Decoding{"big5_hkscs", "\xA4\x40", "text/plain; charset=big5-hkscs", "\u4e00"},
        Decoding{"euc_jp", "\xA4\xA2", "text/plain; charset=x-euc-jp", "\u3042"},
        Decoding{"iso_2022_jp", "\x1B$B$\"\x1B(B", "text/plain; charset=csiso2022jp", "\u3042"},
        Decoding{"shift_jis_sjis", "\x82\xA0", "text/plain; charset=sjis", "\u3042"},
        Decoding{"euc_kr_korean", "\xB0\xA1", "text/plain; charset=korean", "\uac00"},
        Decoding{"replacement_iso_2022_kr", "[1]", "text/plain; charset=iso-2022-kr", "\uFFFD"},
        Decoding{"replacement_empty_body", "", "text/plain; charset=hz-gb-2312", ""},
        Decoding{"replacement_after_bom", "\xEF\xBB\xBF[]", "text/plain; charset=iso-2022-cn", "[]"},
        Decoding{"utf16be_unicodefffe", std::string("\0[\0]", 4), "text/plain; charset=unicodefffe", "[]"},
        Decoding{"utf16le_ucs2", std::string("[\0]\0", 4), "text/plain; charset=ucs-2", "[]"},
        Decoding{"x_user_defined",
                 "\x80"
                 "a\xFF",
                 "text/plain; charset=x-user-defined", "\uf780a\uf7ff"},
        Decoding{"label_trimmed_and_folded", "\xC7", "text/plain; charset=\" Windows-1256\t\"", "\u0627"}),
    test::CaseName{});

// --- against the fake server ---------------------------------------------------------------

class RulesServer : public ::testing::Test {
 protected:
  // Fetches the first page of family for macos with no tier, so exactly one request reaches the
  // fake server.
  Result<RulesPage> page(const std::string& family = "sigma") {
    return fetch_rules_page(page_url(soc_.base_url(), family, "macos", 0, ""), "key-1", family, false);
  }
  // Passes the base with an added trailing slash and relies on page_url to drop it; the result
  // holds every rule of every tier in memory.
  Result<std::vector<RuleEntry>> collect(const std::string& family) {
    return collect_rules_in_memory(soc_.base_url() + "/", "key-1", family, "macos", false);
  }
  // Writes the family into dir. The returned summary carries the fetched, written, skipped, total,
  // pagination_stopped and errors fields that the tests below check.
  Result<RuleSyncSummary> sync(const std::string& family, const std::filesystem::path& dir) {
    return sync_rule_family_blocking(soc_.base_url(), "key-1", family, "macos", dir, false);
  }
  // The requests the fake server saw for family, in order, parsed into offset, limit and tier.
  std::vector<RulePageQuery> queries(const std::string& family) const {
    return test::rule_page_queries(soc_, family);
  }

  // gtest builds a new fixture for each test, so installed handlers and recorded requests never
  // carry over between tests.
  FakeSoc soc_;
  test::TempDir dir_;
  // Holds the log records emitted during the test so a message and its fields can be looked up
  // afterwards.
  test::LogCapture logs_;
};

// A bare page is a plain JSON array, so it yields its rules with total unset, and the request must
// carry the key in X-EDR-API-Key.
TEST_F(RulesServer, PageCarriesTheKeyAndReadsBothForms) {
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) {
    return SocReply{200, test::bare_page({test::rule_json("a.yml", "title: a")})};
  });
  Result<RulesPage> bare = page();
  ASSERT_TRUE(bare) << bare.error().report();
  EXPECT_EQ(bare->rules.size(), 1u);
  EXPECT_FALSE(bare->total);
  EXPECT_EQ(soc_.requests().at(0).header("X-EDR-API-Key"), "key-1");
}

// The header declares the body as latin-1, so matching the UTF-8 filename shows the body is
// decoded by its charset before the JSON is read.
TEST_F(RulesServer, Latin1BodyIsDecodedBeforeReading) {
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) {
    return SocReply{200, "{\"rules\":[{\"filename\":\"caf\xE9.yml\",\"content\":\"x\"}],\"total\":1}",
                    "application/json; charset=iso-8859-1"};
  });
  Result<RulesPage> latin1 = page();
  ASSERT_TRUE(latin1) << latin1.error().report();
  EXPECT_EQ(latin1->rules.at(0).filename, "caf\u00e9.yml");
  EXPECT_EQ(latin1->total, 1u);
}

// A non-2xx status and an unreadable 200 body fail differently. The status error keeps the URL in
// a cause, while the parse error has no cause and its message names both shapes it tried, wrapper
// and vec.
TEST_F(RulesServer, PageErrors) {
  test::serve_rule_pages(soc_, "yara", "macos", [](const RulePageQuery&) { return SocReply{404, "{}"}; });
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) { return SocReply{200, "oops"}; });
  Result<RulesPage> missing = page("yara");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "Failed to fetch yara rules");
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"Server returned 404 Not Found for " +
                                     page_url(soc_.base_url(), "yara", "macos", 0, "")});

  Result<RulesPage> garbage = page("sigma");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(
      garbage.error().what(),
      "Format de reponse inattendu du serveur pour sigma (wrapper: expected value at line 1 column 1, vec: "
      "expected value at line 1 column 1)");
  EXPECT_TRUE(garbage.error().causes().empty());
  // The body that failed to parse is logged under body_preview, so the server's reply can be seen.
  std::optional<log::Record> logged = logs_.find("Failed to parse rules response");
  ASSERT_TRUE(logged);
  EXPECT_EQ(test::field(*logged, "body_preview"), "oops");
}

// A page above its cap fails like a body that cannot be read, on its declared length before
// any of it is read and as it streams; the next page is asked afresh.
TEST_F(RulesServer, PageAboveItsCapIsRefused) {
  // false declares a length one byte over kMaxRulesPageBytes, so the refusal comes before any byte
  // is read. true streams without a length up to 1 << 30 bytes (1 GiB), so the cap must be
  // enforced while reading.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "streamed" : "declared");
    test::serve_rule_pages(soc_, "sigma", "macos", [chunked](const RulePageQuery&) {
      return test::filler_reply(chunked ? std::uint64_t{1} << 30 : kMaxRulesPageBytes + 1, chunked);
    });
    Result<RulesPage> refused = page();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "Failed to fetch sigma rules");
    // Only the declared case can name the length, 67108865, which is the cap of 67108864 plus one;
    // the streamed case can only report that the cap was passed.
    EXPECT_EQ(refused.error().causes(),
              (std::vector<std::string>{"Failed to read response body",
                                        chunked ? "response body exceeds the cap of 67108864 bytes"
                                                : "response body of 67108865 bytes exceeds the cap of "
                                                  "67108864 bytes"}));
  }
  // A normal reply right after the refusals must succeed, so a refused oversized page leaves
  // nothing behind that breaks the next fetch.
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) {
    return SocReply{200, test::bare_page({test::rule_json("a.yml", "title: a")})};
  });
  Result<RulesPage> next = page();
  ASSERT_TRUE(next) << next.error().report();
  EXPECT_EQ(next->rules.size(), 1u);
}

TEST_F(RulesServer, NoServerIsAConnectionFailure) {
  // Port 1 on loopback has no listener here, so connecting fails and the first cause quotes the
  // full URL.
  Result<RulesPage> none =
      fetch_rules_page("https://127.0.0.1:1/rules/sigma/macos?limit=2000&offset=0", "k", "sigma", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "Failed to fetch sigma rules");
  EXPECT_EQ(none.error().causes().at(0),
            "Failed to connect to https://127.0.0.1:1/rules/sigma/macos?limit=2000&offset=0");
}

// 799 ASCII bytes plus a two-byte character are not JSON. The logged preview is cut to 500 bytes,
// inside the ASCII run, so no character is split.
TEST_F(RulesServer, LongUnreadableBodyIsPreviewedInFiveHundredBytes) {
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) {
    return SocReply{200, std::string(799, 'x') + "\u00e9"};
  });
  ASSERT_FALSE(page());
  EXPECT_EQ(test::field(*logs_.find("Failed to parse rules response"), "body_preview")->size(), 500u);
}

// In-memory paging: how the server's pages end a tier.
struct Paging {
  // Labels the generated case through CaseName.
  const char* name;
  // Builds each reply from the query's offset, limit and tier.
  std::function<SocReply(const RulePageQuery&)> server;
  std::size_t requests;  // for the one tier of "sigma"
  // Rules expected in the collected result.
  std::size_t rules;
  std::vector<std::uint64_t> offsets;  // of the first requests
};

// Combines the server fixture with a Paging row, so each row runs against its own fake server.
class InMemoryPaging : public RulesServer, public ::testing::WithParamInterface<Paging> {};

// sigma has a single tier, so every recorded query belongs to one paging loop. Only the offsets
// listed in the row are checked, and every one of those requests must ask for 2000.
TEST_P(InMemoryPaging, EndsTheTier) {
  test::serve_rule_pages(soc_, "sigma", "macos", GetParam().server);
  Result<std::vector<RuleEntry>> rules = collect("sigma");
  ASSERT_TRUE(rules) << rules.error().report();
  EXPECT_EQ(rules->size(), GetParam().rules);
  const std::vector<RulePageQuery> asked = queries("sigma");
  EXPECT_EQ(asked.size(), GetParam().requests);
  // Bounded by both sizes, so a short request list fails the count check above instead of indexing
  // past its end.
  for (std::size_t i = 0; i < GetParam().offsets.size() && i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].offset, GetParam().offsets[i]) << "request " << i;
    EXPECT_EQ(asked[i].limit, 2000u);
  }
}

// A 200 reply of count numbered rules starting at offset, as a wrapper object or, when wrapper is
// false, as a bare array.
SocReply page_of(std::uint64_t offset, std::size_t count, bool wrapper = true) {
  auto rules = test::numbered_rules("r", offset, count);
  return SocReply{200, wrapper ? test::wrapper_page(rules) : test::bare_page(rules)};
}

// An empty first page ends at once, and 5 rules, fewer than 2000, end after one request. Exactly
// 2000 needs one more request at 2000 to see the end. 2500 rules make the next offset 2500, so the
// offset advances by rules received and not by the limit, and 3 more give 2503. A page identical
// to the last one stops paging without being counted twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, InMemoryPaging,
    ::testing::Values(
        Paging{"first_page_empty", [](const RulePageQuery&) { return page_of(0, 0); }, 1, 0, {0}},
        Paging{"short_page", [](const RulePageQuery& q) { return page_of(q.offset, 5, false); }, 1, 5, {0}},
        Paging{"exactly_2000_then_empty",
               [](const RulePageQuery& q) { return page_of(q.offset, q.offset == 0 ? 2000 : 0); },
               2,
               2000,
               {0, 2000}},
        Paging{"server_ignores_limit",
               [](const RulePageQuery& q) { return page_of(q.offset, q.offset == 0 ? 2500 : 3); },
               2,
               2503,
               {0, 2500}},
        Paging{"repeated_page", [](const RulePageQuery&) { return page_of(0, 2000); }, 2, 2000, {0, 2000}},
        Paging{"repeated_unkeyed_pages_stop_at_the_cap",
               [](const RulePageQuery&) {
                 // Empty objects give nothing to recognise a repeat by, so paging ends only at a
                 // cap of 200 requests: 200 × 2000 = 400000 rules, at offsets 0, 2000, 4000 and
                 // on.
                 return SocReply{200, test::bare_page(std::vector<Json>(2000, Json::object()))};
               },
               200,
               400000,
               {0, 2000, 4000}}),
    test::CaseName{});

TEST_F(RulesServer, YaraIsFetchedInThreeTiers) {
  // Each tier gets one rule, fewer than 2000, so each takes one request, and the recorded tiers
  // show the order of the loops.
  test::serve_rule_pages(soc_, "yara", "macos", [](const RulePageQuery&) { return page_of(0, 1); });
  ASSERT_TRUE(collect("yara"));
  std::vector<std::string> tiers;
  for (const RulePageQuery& q : queries("yara")) tiers.push_back(q.tier);
  EXPECT_EQ(tiers, (std::vector<std::string>{"prevent", "detect", "analyze"}));
}

// The stop is logged with the offset of the request that brought the repeat, 2000, not the offset
// of the page it repeats.
TEST_F(RulesServer, RepeatedPageIsLoggedWithItsOffset) {
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) { return page_of(0, 2000); });
  ASSERT_TRUE(collect("sigma"));
  std::optional<log::Record> warn = logs_.find("Pagination ignoree par le serveur, arret");
  ASSERT_TRUE(warn);
  EXPECT_EQ(test::field(*warn, "offset"), "2000");
}

// --- one family into its folder ------------------------------------------------------------

TEST_F(RulesServer, FamilyPagingFollowsTheServerTotal) {
  // A total of 2500 with full pages: a second request at 2000 and no third.
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery& q) {
    // Every request gets a full page whatever its offset, so only the declared total can end
    // paging: after 2000 the next offset, 4000, is past 2500.
    return SocReply{200, test::wrapper_page(test::numbered_rules("s", q.offset, 2000), 2500)};
  });
  Result<RuleSyncSummary> summary = sync("sigma", dir_.path() / "sigma");
  ASSERT_TRUE(summary) << summary.error().report();
  EXPECT_EQ(queries("sigma").size(), 2u);
  EXPECT_EQ(summary->total, 2500u);
  // total reports the server's figure, while fetched and written count what arrived: 2 × 2000 =
  // 4000, more than the total.
  EXPECT_EQ(summary->fetched, 4000u);
  EXPECT_EQ(summary->written, 4000u);
}

// prevent returns x.yara with two declarations and a scored shared.yar. detect returns a second
// shared.yar and a name that climbs out of the folder, tagged with the unknown tier 'block'.
// analyze returns nothing.
TEST_F(RulesServer, YaraTiersDeduplicateAndWriteMetadata) {
  test::serve_rule_pages(soc_, "yara", "macos", [](const RulePageQuery& q) {
    std::vector<Json> rules;
    if (q.tier == "prevent") {
      rules.push_back(test::rule_json("x.yara", "rule Foo : tag {\nprivate rule Bar\n", " Prevent "));
      Json scored = test::rule_json("shared.yar", "rule Shared {} // prevent copy", "prevent");
      scored["confidence_score"] = 90;
      scored["estimated_fp_rate"] = "0.01";
      rules.push_back(scored);
    } else if (q.tier == "detect") {
      rules.push_back(test::rule_json("shared.yar", "rule Shared {} // detect copy", "detect"));
      rules.push_back(test::rule_json("../../etc/evil.yar", "rule Evil {}", "block"));
    }
    return SocReply{200, test::wrapper_page(rules, rules.size() * 10)};
  });
  const std::filesystem::path yara_dir = dir_.path() / "rules" / "yara";
  Result<RuleSyncSummary> summary = sync("yara", yara_dir);
  ASSERT_TRUE(summary) << summary.error().report();
  // fetched is 3, not 4, because the detect copy of shared.yar is dropped once an earlier tier
  // supplied that file, so the prevent copy is the one on disk.
  EXPECT_EQ(summary->fetched, 3u);
  EXPECT_EQ(summary->written, 3u);
  EXPECT_EQ(summary->total, 40u);  // 20 + 20 + 0
  EXPECT_EQ(test::read_file(yara_dir / "shared.yar"), "rule Shared {} // prevent copy");
  // The escaping name is written under its safe form inside the folder and nothing appears above
  // it.
  EXPECT_EQ(test::read_file(yara_dir / "_etc_evil.yar"), "rule Evil {}");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "etc" / "evil.yar"));

  // Each rule adds its declared names and its file stem as keys, so x.yara gives Foo, Bar and x.
  // The tier is trimmed and folded, 'block' becomes analyze and the score fields appear only when
  // the rule has them.
  Result<Json> metadata = Json::parse(test::read_file(yara_dir / "yara_metadata.json"));
  ASSERT_TRUE(metadata->is_object());
  EXPECT_EQ((*metadata)["Foo"], (Json{{"action_tier", "prevent"}}));
  EXPECT_EQ((*metadata)["Bar"], (Json{{"action_tier", "prevent"}}));
  EXPECT_EQ((*metadata)["x"], (Json{{"action_tier", "prevent"}}));
  EXPECT_EQ((*metadata)["Shared"],
            (Json{{"action_tier", "prevent"}, {"confidence_score", 90}, {"estimated_fp_rate", "0.01"}}));
  EXPECT_EQ((*metadata)["Evil"], (Json{{"action_tier", "analyze"}}));
  EXPECT_EQ((*metadata)["_etc_evil"], (Json{{"action_tier", "analyze"}}));
  EXPECT_EQ(metadata->size(), 7u);  // Foo, Bar, x, Shared, shared, Evil, _etc_evil
}

// Of the seven rules only the filepath one is written, its slash made an underscore. The rest are
// skipped: an empty name, a rule_name with no file name, a directory, a symlink, '.' and empty
// content. Only the directory becomes an error.
TEST_F(RulesServer, UnwritableNamesAreSkippedOrReported) {
  const std::filesystem::path sigma_dir = dir_.mkdir("sigma");
  dir_.mkdir("sigma/taken.yml");
  // A symlink to a system file where a rule would go; the write must neither follow it nor replace
  // it.
  ASSERT_EQ(::symlink("/etc/passwd", (sigma_dir / "linked.yml").c_str()), 0);
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) {
    Json only_path = Json::object();
    only_path["filepath"] = "rules/x.yml";
    only_path["content"] = "path rule";
    Json named_only = Json::object();
    named_only["rule_name"] = "n";
    named_only["content"] = "c";
    return SocReply{
        200, test::bare_page({test::rule_json("", "empty name"), only_path, named_only,
                              test::rule_json("taken.yml", "dir in the way"),
                              test::rule_json("linked.yml", "through a link"),
                              test::rule_json(".", "the folder itself"), test::rule_json("blank.yml", "")})};
  });
  Result<RuleSyncSummary> summary = sync("sigma", sigma_dir);
  ASSERT_TRUE(summary) << summary.error().report();
  EXPECT_EQ(summary->fetched, 7u);
  EXPECT_EQ(summary->written, 1u);
  EXPECT_EQ(summary->skipped, 6u);
  EXPECT_EQ(test::read_file(sigma_dir / "rules_x.yml"), "path rule");
  ASSERT_EQ(summary->errors.size(), 1u);
  EXPECT_TRUE(summary->errors[0].starts_with("Failed to write taken.yml: ")) << summary->errors[0];
  // The system's own words, without the steps of the replace around them.
  EXPECT_EQ(summary->errors[0], "Failed to write taken.yml: Is a directory (os error 21)");
  // The link was neither followed nor replaced.
  EXPECT_TRUE(std::filesystem::is_symlink(sigma_dir / "linked.yml"));
  // Only two of the six skips are logged as leaving the folder; the others are skipped for other
  // reasons.
  EXPECT_EQ(logs_.count("Rule file name leaves the rules directory, skipped"), 2u);
  // A sigma sync writes no YARA metadata even though a file was written.
  EXPECT_FALSE(std::filesystem::exists(sigma_dir / "yara_metadata.json"));
}

// Neither file can be written, one through a link and one onto a folder, yet the metadata still
// records both rules under their declared names and file stems, with their tiers.
TEST_F(RulesServer, YaraMetadataIsKeptForRulesWhoseFileIsNotWritten) {
  const std::filesystem::path yara_dir = dir_.mkdir("yara");
  dir_.mkdir("yara/taken.yar");
  ASSERT_EQ(::symlink("/etc/passwd", (yara_dir / "linked.yar").c_str()), 0);
  test::serve_rule_pages(soc_, "yara", "macos", [](const RulePageQuery& q) {
    std::vector<Json> rules;
    if (q.tier == "prevent") {
      rules.push_back(test::rule_json("linked.yar", "rule Linked {}", "prevent"));
      rules.push_back(test::rule_json("taken.yar", "rule Taken {}", "detect"));
    }
    return SocReply{200, test::bare_page(rules)};
  });
  Result<RuleSyncSummary> summary = sync("yara", yara_dir);
  ASSERT_TRUE(summary) << summary.error().report();
  // Nothing is written and only the directory gives an error; the symlink is skipped without one.
  EXPECT_EQ(summary->written, 0u);
  ASSERT_EQ(summary->errors.size(), 1u);
  EXPECT_EQ(summary->errors[0], "Failed to write taken.yar: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_symlink(yara_dir / "linked.yar"));
  Result<Json> metadata = Json::parse(test::read_file(yara_dir / "yara_metadata.json"));
  ASSERT_TRUE(metadata->is_object());
  EXPECT_EQ((*metadata)["Linked"], (Json{{"action_tier", "prevent"}}));
  EXPECT_EQ((*metadata)["linked"], (Json{{"action_tier", "prevent"}}));
  EXPECT_EQ((*metadata)["Taken"], (Json{{"action_tier", "detect"}}));
  EXPECT_EQ((*metadata)["taken"], (Json{{"action_tier", "detect"}}));
  EXPECT_EQ(metadata->size(), 4u);
}

// prevent succeeds but detect answers 503, so the whole sync fails. The folder, which the sync
// itself created, stays empty, so nothing from the earlier tier is written.
TEST_F(RulesServer, FailureInALaterTierWritesNothing) {
  test::serve_rule_pages(soc_, "yara", "macos", [](const RulePageQuery& q) {
    if (q.tier == "detect") return SocReply{503, "busy"};
    return SocReply{200, test::wrapper_page({test::rule_json("a.yar", "rule A {}")})};
  });
  const std::filesystem::path yara_dir = dir_.path() / "yara";
  Result<RuleSyncSummary> summary = sync("yara", yara_dir);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().what(), "Failed to fetch yara rules");
  EXPECT_TRUE(std::filesystem::is_empty(yara_dir));
}

// A page identical to the one before sets pagination_stopped and is not counted again, so fetched
// stays 2000 after two requests.
TEST_F(RulesServer, RepeatedPageStopsTheFamilyTier) {
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) { return page_of(0, 2000); });
  Result<RuleSyncSummary> summary = sync("sigma", dir_.path() / "sigma");
  ASSERT_TRUE(summary) << summary.error().report();
  EXPECT_TRUE(summary->pagination_stopped);
  EXPECT_EQ(summary->fetched, 2000u);
  EXPECT_EQ(queries("sigma").size(), 2u);
}

// A regular file in the path makes creating the folder fail, and this happens before any request,
// so the fake server records none.
TEST_F(RulesServer, DirectoryThatCannotBeMade) {
  dir_.write("file", "x");
  Result<RuleSyncSummary> summary = sync("sigma", dir_.path() / "file" / "sub");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().what(),
            "Failed to create rules directory: " + (dir_.path() / "file" / "sub").string());
  EXPECT_TRUE(soc_.requests().empty());
}

// The entries of a folder whose name is that of a file written but not yet in place.
std::vector<std::string> staged_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (files::is_replace_temp_name(e.path().filename().string()))
      names.push_back(e.path().filename().string());
  }
  return names;
}

// The name and content of every entry of a folder.
std::map<std::string, std::string> folder_content(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().string()] = test::read_file(e.path());
  }
  return out;
}

// The files of a page are on disk as soon as the page has come, under temporary names beside
// their targets, so that no page stays in memory; the targets change only once every page
// has come.
TEST_F(RulesServer, PagesAreWrittenAsTheyArriveAndPutInPlaceAtTheEnd) {
  const std::filesystem::path sigma_dir = dir_.mkdir("sigma");
  dir_.write("sigma/s0.yar", "old s0");
  // Filled inside the handler while the sync waits for its second page.
  struct Seen {
    std::size_t staged = 0;
    std::string first_target;
  };
  // A shared pointer, so the handler stored in the fake server writes to the same Seen that the
  // test reads afterwards.
  auto seen = std::make_shared<Seen>();
  test::serve_rule_pages(soc_, "sigma", "macos", [seen, sigma_dir](const RulePageQuery& q) {
    // The request at offset 2000 comes after the first page is staged and before the second page
    // arrives, the moment to inspect the folder.
    if (q.offset == 2000) {
      seen->staged = staged_files(sigma_dir).size();
      seen->first_target = test::read_file(sigma_dir / "s0.yar");
    }
    // A full first page, then a last one of a single rule.
    return SocReply{200, test::wrapper_page(test::numbered_rules("s", q.offset, q.offset == 0 ? 2000 : 1))};
  });
  Result<RuleSyncSummary> summary = sync("sigma", sigma_dir);
  ASSERT_TRUE(summary) << summary.error().report();
  EXPECT_EQ(seen->staged, 2000u);  // the whole first page, while the second was asked
  // At that moment the old s0 is still in place, although its new content is already staged.
  EXPECT_EQ(seen->first_target, "old s0");
  EXPECT_EQ(summary->written, 2001u);
  EXPECT_EQ(test::read_file(sigma_dir / "s0.yar"), "rule r0 { condition: true }");
  EXPECT_EQ(test::read_file(sigma_dir / "s2000.yar"), "rule r2000 { condition: true }");
  // No staging entry remains once every page is in place.
  EXPECT_TRUE(staged_files(sigma_dir).empty());
}

// A page that fails after others were written leaves the folder exactly as it was: old files
// with their content, no new file and nothing written on the way.
TEST_F(RulesServer, LaterPageFailureLeavesTheFolderAsItWas) {
  const std::filesystem::path sigma_dir = dir_.mkdir("sigma");
  dir_.write("sigma/s0.yar", "old s0");
  dir_.write("sigma/other.yml", "kept");
  // Snapshot taken before the sync, so it can be compared name by name and byte by byte
  // afterwards.
  const std::map<std::string, std::string> before = folder_content(sigma_dir);
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery& q) {
    // The first page is full, so a second request is made, and it fails after the first page's
    // 2000 files are already staged.
    if (q.offset == 2000) return SocReply{503, "busy"};
    return SocReply{200, test::wrapper_page(test::numbered_rules("s", q.offset, 2000))};
  });
  Result<RuleSyncSummary> summary = sync("sigma", sigma_dir);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().what(), "Failed to fetch sigma rules");
  EXPECT_EQ(queries("sigma").size(), 2u);
  // Equality shows the first page's staged files were removed, s0 kept its old content and
  // other.yml was left alone.
  EXPECT_EQ(folder_content(sigma_dir), before);
}

}  // namespace
}  // namespace quorvi::rules
