/*
 * Tests the JSON layer from three sides. First, parse_strict must refuse text that RFC 8259
 * forbids and name each fault with a 1-based line and column; a streaming mode hands over the
 * elements of one named top-level array. Second, json_record descriptors map structs to JSON
 * objects by key or to arrays by position, and read_document and read report typed errors with a
 * dotted path. Third, escape_string, dump_compact, dump_pretty and the float formatters must
 * produce fixed text. Every table pairs an input with the exact message or output, so any change
 * to wording, position or layout fails here.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvi::json {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// --- strict parsing -----------------------------------------------------------------------

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One refused input and the full what() text expected for it, position suffix included.
struct ParseFailure {
  std::string text;
  std::string error;
};

TEST(ParseStrictTest, RefusesWhatRfc8259DoesNotAllow) {
  // Columns count bytes from 1. In the first case, column 8 is the opening quote of the second
  // `a`: `{`=1, `"a"`=2..4, `:`=5, `1`=6, `,`=7. White space is skipped before a
  // trailing-character report, so `{} x` names column 4. Syntax faults point at the offending
  // byte, or one past the end on EOF, as `-` at column 2 and `nul` at column 4 show. The
  // out-of-range `1e400` points at the start of the number instead.
  const ParseFailure cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 8"},
      {"{\"x\":{\"b\":1,\n\"b\":2}}", "duplicate field `b` at line 2 column 1"},
      {nested(kMaxDepth + 1), "recursion limit exceeded at line 1 column 129"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"\xC2\xA0{}", "expected value at line 1 column 1"},  // no-break space is no JSON white space
      {"\v1", "expected value at line 1 column 1"},
      {"\"a\xFF\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // encoded surrogate
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},      // overlong
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"nulx", "invalid literal at line 1 column 4"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  // ASSERT rather than EXPECT, so error() is only read from a result that actually failed.
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().what(), c.error) << c.text;
  }
}

// Exactly kMaxDepth levels still parse. Space, tab, CR and LF are all allowed around every token.
TEST(ParseStrictTest, AcceptsTheEdgesOfTheGrammar) {
  EXPECT_TRUE(parse_strict(nested(kMaxDepth)));
  EXPECT_TRUE(parse_strict(" \t\r\n{\"a\" : [ 1 , 2 ] }\r\n"));
  EXPECT_TRUE(parse_strict(R"({"a":1,"b":{"a":2}})"));  // the same key in two objects

  auto text = parse_strict(R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000")");
  ASSERT_TRUE(text);
  // The explicit length 15 (6 bytes for the two non-ASCII characters, then 9 single bytes) keeps
  // the string constructor from stopping at the NUL.
  EXPECT_EQ(text->get<std::string>(), std::string("\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t\0", 15));

  auto keys = parse_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(dump_compact(*keys), R"({"z":1,"a":2,"m":3})");  // document order kept
}

// The classification rule: integers up to the u64 maximum stay unsigned, and negatives down to the
// i64 minimum stay signed. 2^64 falls back to float. Any fraction or exponent makes a float even
// when the value is integral, as 1.0 and 1e2 show.
TEST(ParseStrictTest, KeepsIntegersApartFromFloats) {
  auto r = parse_strict(
      "[0, 18446744073709551615, -9223372036854775808, 18446744073709551616, 1.0, 1e2, -0, 5e-324, 1e-400]");
  ASSERT_TRUE(r) << r.error().what();
  const Json& v = *r;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v[2].is_number_integer() && !v[2].is_number_unsigned());
  EXPECT_EQ(v[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v[3].is_number_float());  // beyond 64 bits
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());  // negative zero is no integer
  EXPECT_TRUE(std::signbit(v[6].get<double>()));
  EXPECT_GT(v[7].get<double>(), 0.0);  // the smallest subnormal survives
  EXPECT_EQ(v[8].get<double>(), 0.0);  // below it: zero, not an error
}

// The document and the elements handed over one at a time, each as its compact text.
struct Streamed {
  // On success this is the document with the named array left in place but emptied.
  Result<Json> doc;
  // Compact text of each element, in the order the callback received it.
  std::vector<std::string> elements;
};
// Calls the three-argument parse_strict with a callback that compacts each handed-over element.
// The lambda captures out by reference, so elements fill up during the call, and doc is assigned
// only once the call returns.
Streamed parse_streaming(std::string_view text, std::string_view member) {
  Streamed out;
  out.doc =
      parse_strict(text, member, [&](Json&& element) { out.elements.push_back(dump_compact(element)); });
  return out;
}

// One streaming expectation: the input, the elements the callback should receive, and the compact
// document left afterwards.
struct StreamCase {
  std::string text;
  std::vector<std::string> elements;  // handed over, in order
  std::string rest;                   // the document returned, compact
};

// Streaming applies only to a member of the root object whose name matches exactly and whose value
// is an array. Nested members of the same name, non-array values, near-miss names and non-object
// roots are left untouched, and nothing is handed over. The member keeps its position in the rest.
TEST(ParseStrictTest, HandsOverTheElementsOfTheNamedTopLevelArrayInOrder) {
  const StreamCase cases[] = {
      {R"({"n":1,"items":[{"a":1},2,[3,{"b":null}],"s"],"z":true})",
       {R"({"a":1})", "2", R"([3,{"b":null}])", R"("s")"},
       R"({"n":1,"items":[],"z":true})"},
      {R"({"items":[]})", {}, R"({"items":[]})"},
      // Only the top-level object's member, and only when it is an array.
      {R"({"x":{"items":[1,2]},"items":[3]})", {"3"}, R"({"x":{"items":[1,2]},"items":[]})"},
      {R"({"items":{"a":[1]}})", {}, R"({"items":{"a":[1]}})"},
      {R"({"items":7})", {}, R"({"items":7})"},
      {R"({"itemsx":[1],"item":[2]})", {}, R"({"itemsx":[1],"item":[2]})"},
      {R"([{"items":[1]}])", {}, R"([{"items":[1]}])"},
      {R"("items")", {}, R"("items")"},
  };
  for (const auto& c : cases) {
    const Streamed r = parse_streaming(c.text, "items");
    ASSERT_TRUE(r.doc) << c.text << ": " << r.doc.error().what();
    EXPECT_EQ(r.elements, c.elements) << c.text;
    EXPECT_EQ(dump_compact(*r.doc), c.rest) << c.text;
  }
}

// Each text is parsed both ways; acceptance, and the exact error text, must agree.
TEST(ParseStrictTest, TheStreamedParseChecksAndFailsAsTheWholeParse) {
  // The object and the items array take two levels, so this reaches kMaxDepth + 1 and must fail,
  // while the next reaches exactly kMaxDepth and must parse. The streamed path must count the
  // depth of handed-off elements the same way.
  const std::string deep_in_items = R"({"items":[)" + nested(kMaxDepth - 1) + "]}";
  const std::string deepest_in_items = R"({"items":[)" + nested(kMaxDepth - 2) + "]}";
  // These include faults inside streamed elements and a repeated items member after the first
  // array was already streamed, which must still be refused.
  const std::string texts[] = {
      R"({"items":[1,]})",
      R"({"items":[1 2]})",
      R"({"items":[{"a":1,"a":2}]})",
      R"({"items":[1],"items":[2]})",
      R"({"items":[1]} x)",
      R"({"items":[1])",
      R"({"items":[1,"a)",
      "{\"items\":[\"\xFF\"]}",
      deep_in_items,
      deepest_in_items,
      R"({"items":[{"items":[1]}]})",
  };
  for (const std::string& text : texts) {
    const Result<Json> whole = parse_strict(text);
    const Streamed streamed = parse_streaming(text, "items");
    // Checked with ASSERT first, so that error() below is only read when both parses failed.
    ASSERT_EQ(streamed.doc.has_value(), whole.has_value()) << text;
    if (!whole) {
      EXPECT_EQ(streamed.doc.error().what(), whole.error().what()) << text;
      continue;
    }
    // A document that parses is the same once its elements are put back.
    Json rebuilt = *streamed.doc;
    for (const std::string& element : streamed.elements) rebuilt["items"].push_back(*parse_strict(element));
    EXPECT_EQ(dump_compact(rebuilt), dump_compact(*whole)) << text;
  }
}

// --- record reading -----------------------------------------------------------------------

struct Entry {
  std::string rule_name;
  std::optional<std::string> process;
};
// The reader finds this overload through Tag<Entry>. Descriptor order is also the position order
// of the array form, which is why ["d"] and ["e",null] read as an Entry. A required key must be
// present; a defaulted one keeps the member's initial value when absent.
constexpr auto json_record(Tag<Entry>) {
  return record<Entry>("Entry", required("rule_name", &Entry::rule_name),
                       defaulted("process", &Entry::process));
}

// count starts at 7 so the tests can see that an absent defaulted field keeps it.
struct Payload {
  std::string id;
  OrderedMap<std::string> params;
  // Read from an RFC 3339 date-time string; the tests expect an offset to be folded into UTC.
  UtcTime issued_at;
  std::uint32_t count = 7;
};
// Four descriptors, so the array form must have between the required prefix and 4 elements. The
// failure tests expect the message "with 4 elements".
constexpr auto json_record(Tag<Payload>) {
  return record<Payload>("Payload", required("id", &Payload::id), defaulted("params", &Payload::params),
                         required("issued_at", &Payload::issued_at), defaulted("count", &Payload::count));
}

// A nested record: errors inside command get the path segment `.command`.
struct Signed {
  Payload command;
  std::string key_id;
};
constexpr auto json_record(Tag<Signed>) {
  return record<Signed>("Signed", required("command", &Signed::command), required("key_id", &Signed::key_id));
}

// Every field is defaulted, so both `{}` and `[]` read to an all-default Reply.
struct Reply {
  std::string status;
  std::vector<Signed> signed_commands;
  std::vector<Entry> allowlist;
  // Holds a raw value; null and absence both leave it empty.
  std::optional<Json> capabilities;
};
constexpr auto json_record(Tag<Reply>) {
  return record<Reply>(
      "Reply", defaulted("status", &Reply::status), defaulted("signed_commands", &Reply::signed_commands),
      defaulted("allowlist", &Reply::allowlist), defaulted("capabilities", &Reply::capabilities));
}

// A type with its own reader.
enum class Level { kLow, kHigh };
// A custom reader, found the same way as json_record. Any other value, strings included, fails
// through invalid_value, which supplies the expectation text and the path.
Result<Level> read_json(Tag<Level>, const Json& v, const Path& at) {
  if (v == "low") return Level::kLow;
  if (v == "high") return Level::kHigh;
  return fail(invalid_value(v, "`low` or `high`", at));
}
// One field per scalar reader, so each one's accept and refuse rules can be checked.
struct Leveled {
  Level level = Level::kLow;
  bool on = false;
  std::int64_t delta = 0;
  double ratio = 0;
  float share = 0;
  std::uint64_t big = 0;
};
constexpr auto json_record(Tag<Leveled>) {
  return record<Leveled>("Leveled", required("level", &Leveled::level), defaulted("on", &Leveled::on),
                         defaulted("delta", &Leveled::delta), defaulted("ratio", &Leveled::ratio),
                         defaulted("share", &Leveled::share), defaulted("big", &Leveled::big));
}

// Reference instant; the time-stamp tests compare against offsets from it.
const UtcTime kBase = UtcTime(seconds(1'893'456'000));  // 2030-01-01T00:00:00Z

// Both forms must read the same. The object form ignores an unknown key however deep it goes. Its
// time 02:00:00.50 at +02:00 is kBase plus 500 ms. The array form is positional and omits the
// trailing defaulted count.
TEST(RecordReadTest, ReadsObjectAndArrayForms) {
  const char* forms[] = {
      R"({"id":"c1","unknown":{"deep":[1,{"x":null}]},"params":{"ip":"10.0.0.1","b":"2"},"issued_at":"2030-01-01T02:00:00.50+02:00"})",
      R"(["c1",{"ip":"10.0.0.1","b":"2"},"2030-01-01T00:00:00.500Z"])",
  };
  for (const char* text : forms) {
    auto p = read_document<Payload>(text);
    ASSERT_TRUE(p) << text << ": " << p.error().what();
    EXPECT_EQ(p->id, "c1");
    ASSERT_EQ(p->params.size(), 2u);
    // `ip` comes first even though `b` sorts before it, so OrderedMap keeps document order.
    EXPECT_EQ(p->params.begin()->first, "ip");  // document order
    EXPECT_EQ(p->params.at("b"), "2");
    EXPECT_EQ(p->issued_at, kBase + milliseconds(500));
    EXPECT_EQ(p->count, 7u);  // absent: the record's default
  }
}

// An optional field is empty when it is absent, null, or past the end of a short array form.
TEST(RecordReadTest, OptionalFieldsTakeNullOrAbsence) {
  auto r = read_document<std::vector<Entry>>(
      R"([{"rule_name":"a"},{"rule_name":"b","process":null},{"rule_name":"c","process":"p"},["d"],["e",null]])");
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->size(), 5u);
  // Indexes 0, 1, 3 and 4 are, in turn, absent, null, a short array, and an explicit null.
  for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_FALSE((*r)[i].process) << i;
  EXPECT_EQ((*r)[2].process, "p");

  // Surrounding white space is accepted, and each defaulted field keeps its member default.
  auto empty = read_document<Reply>(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, "");
  EXPECT_TRUE(empty->signed_commands.empty());
  EXPECT_FALSE(empty->capabilities);
  auto null_caps = read_document<Reply>(R"({"capabilities":null})");
  ASSERT_TRUE(null_caps);
  EXPECT_FALSE(null_caps->capabilities);
}

// A map folds a repeated key: the first position is kept and the last value wins, so `a` stays
// first with value "2".
TEST(RecordReadTest, RepeatedMapKeyKeepsLastValueButRecordKeyFails) {
  auto p = read_document<Payload>(
      R"({"id":"x","issued_at":"2030-01-01T00:00:00Z","params":{"a":"1","c":"3","a":"2"}})");
  ASSERT_TRUE(p) << p.error().what();
  ASSERT_EQ(p->params.size(), 2u);
  EXPECT_EQ(p->params.begin()->first, "a");
  EXPECT_EQ(p->params.at("a"), "2");

  // Raw values fold repeats the same way.
  auto r = read_document<Reply>(R"({"capabilities":{"v":1,"v":2}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_compact(*r->capabilities), R"({"v":2})");

  // An Unread value keeps them, so the record read later refuses them as read_document does.
  auto kept = read_document<Unread>(R"({"id":"x","id":"y","issued_at":"2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(kept);
  auto later = read<Payload>(kept->value);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().what(), "duplicate field `id`");

  // An unknown key may repeat; a known one may not.
  EXPECT_TRUE(read_document<Entry>(R"({"rule_name":"a","z":1,"z":2})"));
}

// Like ParseFailure but with plain C strings; an empty error marks a case expected to succeed.
struct RecordFailure {
  const char* text;
  const char* error;
};

// "invalid type" means the JSON kind is wrong; "invalid value" means the kind is right but the
// content is out of range. The path follows " at ", and errors at the root have none. For the
// trailing text, the object closes at column 45 and a space follows, so x is at column 47.
TEST(RecordReadTest, ReportsErrorsInTheirFixedForms) {
  const RecordFailure cases[] = {
      {R"({"issued_at":"2030-01-01T00:00:00Z"})", "missing field `id`"},
      {R"({"id":"a","id":"b","issued_at":"2030-01-01T00:00:00Z"})", "duplicate field `id`"},
      {R"({"id":5,"issued_at":"2030-01-01T00:00:00Z"})",
       "invalid type: integer `5`, expected a string at id"},
      {R"({"id":"a","issued_at":"2030-01-01T00:00:00Z","count":2.5})",
       "invalid type: floating point `2.5`, expected u32 at count"},
      {R"({"id":"a","issued_at":"2030-01-01T00:00:00Z","count":-1})",
       "invalid value: integer `-1`, expected u32 at count"},
      {R"({"id":"a","issued_at":"2030-01-01T00:00:00Z","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at count"},
      {R"({"id":"a","issued_at":"tomorrow"})",
       "invalid value: string \"tomorrow\", expected an RFC 3339 date-time at issued_at"},
      {R"({"id":"a","issued_at":"2030-01-01T00:00:00Z","params":{"n":1}})",
       "invalid type: integer `1`, expected a string at params.n"},
      {R"({"id":"a","issued_at":"2030-01-01T00:00:00Z","params":[]})",
       "invalid type: sequence, expected a map at params"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Payload"},
      {"true", "invalid type: boolean `true`, expected struct Payload"},
      {"null", "invalid type: null, expected struct Payload"},
      {R"(["a"])", "invalid length 1, expected struct Payload with 4 elements"},
      {R"(["a",{},"2030-01-01T00:00:00Z",1,2])", "invalid length 5, expected struct Payload with 4 elements"},
      {R"({"id":"a","issued_at":"2030-01-01T00:00:00Z"} x)", "trailing characters at line 1 column 47"},
  };
  for (const auto& c : cases) {
    auto r = read_document<Payload>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().what(), c.error) << c.text;
  }
}

// Paths join array indexes in brackets and member names with dots. A non-optional vector refuses
// null. An empty array form is fine because every Reply field is defaulted, unlike ["a"] for
// Payload, whose issued_at is required.
TEST(RecordReadTest, OneBadElementFailsTheWholeDocumentAndNamesItsPath) {
  const RecordFailure cases[] = {
      {R"({"signed_commands":[{"command":{"id":"a","issued_at":"2030-01-01T00:00:00Z"},"key_id":"k"},{"command":{"id":"b","issued_at":"2030-01-01T00:00:00Z"}}]})",
       "missing field `key_id` at signed_commands[1]"},
      {R"({"signed_commands":[{"command":{"issued_at":"2030-01-01T00:00:00Z"},"key_id":"k"}]})",
       "missing field `id` at signed_commands[0].command"},
      {R"({"allowlist":[{"rule_name":"a"},{"rule_name":"b","process":7}]})",
       "invalid type: integer `7`, expected a string at allowlist[1].process"},
      {R"({"allowlist":null})", "invalid type: null, expected a sequence at allowlist"},
      {R"({"status":"ok","status":"ok"})", "duplicate field `status`"},
      {"[]", ""},  // the array form with every field defaulted is fine
  };
  for (const auto& c : cases) {
    auto r = read_document<Reply>(c.text);
    // An empty expected error marks a case that must succeed.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().what(), c.error) << c.text;
  }
}

// An integer is accepted where f64 is expected, but a numeric string is not. The u64 reader takes
// the full 64-bit range.
TEST(RecordReadTest, ScalarReadersAndCustomTypes) {
  auto ok = read_document<Leveled>(
      R"({"level":"high","on":true,"delta":-3,"ratio":2,"share":0.25,"big":18446744073709551615})");
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->level, Level::kHigh);
  EXPECT_TRUE(ok->on);
  EXPECT_EQ(ok->delta, -3);
  EXPECT_EQ(ok->ratio, 2.0);  // an integer is a fine f64
  EXPECT_EQ(ok->share, 0.25f);
  EXPECT_EQ(ok->big, std::numeric_limits<std::uint64_t>::max());

  // 2^63 is one past the i64 maximum, so it is an invalid value rather than an invalid type.
  const RecordFailure cases[] = {
      {R"({"level":"mid"})", "invalid value: string \"mid\", expected `low` or `high` at level"},
      {R"({"level":"low","on":1})", "invalid type: integer `1`, expected a boolean at on"},
      {R"({"level":"low","on":"true"})", "invalid type: string \"true\", expected a boolean at on"},
      {R"({"level":"low","delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at delta"},
      {R"({"level":"low","ratio":"1"})", "invalid type: string \"1\", expected f64 at ratio"},
      {R"({"level":"low","big":-1})", "invalid value: integer `-1`, expected u64 at big"},
      {R"({"level":"low","big":{}})", "invalid type: map, expected u64 at big"},
  };
  for (const auto& c : cases) {
    auto r = read_document<Leveled>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().what(), c.error) << c.text;
  }
}

// Values built with initializer lists read the same way as parsed ones.
TEST(RecordReadTest, ReadsValuesBuiltInCode) {
  Json v = {{"rule_name", "r"}, {"process", "p"}};
  auto e = read<Entry>(v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->process, "p");
  // Signed integers built in code still read as unsigned when they fit.
  auto n = read<std::uint32_t>(Json(5));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_FALSE(read<std::uint32_t>(Json(-5)));
}

// --- writing ------------------------------------------------------------------------------

TEST(WriterTest, EscapesStringsInTheFixedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},                                                       // invalid byte: U+FFFD
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},                              // truncated sequence: one U+FFFD
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
  };
  // escape_string and dump_compact must agree on every string.
  for (const auto& [raw, quoted] : cases) {
    EXPECT_EQ(escape_string(raw), quoted);
    EXPECT_EQ(dump_compact(Json(raw)), quoted);
  }
  // Object keys go through the same escaping as values.
  Json keyed = Json::object();
  keyed["k\n\xFF"] = 1;
  EXPECT_EQ(dump_compact(keyed), "{\"k\\n\xEF\xBF\xBD\":1}");
}

// Pretty layout indents by two spaces, puts ": " after keys, keeps empty containers on one line
// and ends without a newline. Both layouts keep insertion order rather than sorting.
TEST(WriterTest, CompactAndPrettyLayouts) {
  Json v = Json::object();
  v["a"] = Json::array({1, -2, true, nullptr});
  v["e"] = Json::array();
  v["o"] = Json::object();
  v["n"] = {{"x", "y"}};
  EXPECT_EQ(dump_compact(v), R"({"a":[1,-2,true,null],"e":[],"o":{},"n":{"x":"y"}})");
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"n\": {\n"
            "    \"x\": \"y\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
  EXPECT_EQ(dump_pretty(Json::object()), "{}");
  EXPECT_EQ(dump_pretty(Json("s")), "\"s\"");
}

// Integral values gain ".0" unless written with an exponent. Plain decimals are used from 1e-5 up
// to 1e15, and exponents outside that range, with no "+" sign and no leading zeros. NaN and
// infinities are written as null.
TEST(WriterTest, FloatsAreShortestRoundTripWithAFraction) {
  const std::pair<double, const char*> doubles[] = {
      {5.0, "5.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : doubles) {
    EXPECT_EQ(format_f64(value), text);
    EXPECT_EQ(dump_compact(json_f64(value)), text);
  }
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(1e13f), "1e13");
  EXPECT_EQ(format_f32(33.3f), "33.3");

  // A single-precision figure prints its own shortest digits, not the double's.
  EXPECT_EQ(dump_compact(Json(static_cast<double>(0.1f))), "0.10000000149011612");
  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"},   {5.0f, "5.0"},   {33.3f, "33.3"},
      {99.9f, "99.9"}, {-0.0f, "-0.0"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : floats) EXPECT_EQ(dump_compact(json_f32(value)), text);

  // What is written reads back to the same value.
  for (double d : {0.1, 1.0 / 3.0, 2.5e-300, 6.02214076e23, 123456789.125}) {
    auto back = parse_strict(format_f64(d));
    ASSERT_TRUE(back) << format_f64(d);
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(WriterTest, ParsedDocumentsWriteBackCompactly) {
  const char* text = R"({"seen":{"n1":{"expires_at":"2030-01-01T00:00:00Z"}},"k":[1,2.5,-3,"\u001f"]})";
  auto v = parse_strict(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), text);
}

}  // namespace
}  // namespace quorvi::json
