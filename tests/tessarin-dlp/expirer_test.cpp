// The event expirer's decisions on a controlled clock, and its pass over the events file.
#include "tessarin-dlp/expirer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PrintTo;
using test::read_file;
using test::TempDir;

// A fixed instant that every case is measured against, so each decision depends only on offsets
// from it and never on the real clock.
const UtcTime kNow = UtcTime(std::chrono::sys_days{std::chrono::year{2030} / 6 / 1});
// The pending timeout passed to the expirer in these tests: a pending event older than 300 s is
// expired.
constexpr std::chrono::seconds kTimeout{300};

// Builds a minimal event with a fixed id and path, where only the timestamp, the decision and the
// channel vary between cases; the channel defaults to removable USB, one that does expire.
DlpEvent event_at(UtcTime timestamp, DlpDecision decision, DlpChannel channel = DlpChannel::kRemovableUsb) {
  DlpEvent e;
  e.id = "e";
  e.timestamp = timestamp;
  e.channel = channel;
  e.file_path = "/Volumes/USB/a.txt";
  e.decision = decision;
  return e;
}

struct ExpiryCase {
  std::string name;
  DlpEvent event;
  ExpiryStep step;
};

// Both limits are inclusive: an event exactly at the timeout or the retention stays, and one
// nanosecond older changes. Network-upload events are neither expired nor dropped at any age. The
// last case shows that age counts from the timestamp, so a pending event already past the
// retention goes straight to kDrop rather than kExpire.
const ExpiryCase kExpiryCases[] = {
    {"pending_exactly_at_timeout_stays", event_at(kNow - kTimeout, DlpDecision::kPending), ExpiryStep::kKeep},
    {"pending_a_nanosecond_older_expires", event_at(kNow - kTimeout - 1ns, DlpDecision::kPending),
     ExpiryStep::kExpire},
    {"pending_in_the_future_stays", event_at(kNow + 1h, DlpDecision::kPending), ExpiryStep::kKeep},
    {"pending_network_upload_stays_for_ever",
     event_at(kNow - 3650 * 24h, DlpDecision::kPending, DlpChannel::kNetworkUpload), ExpiryStep::kKeep},
    {"decided_network_upload_is_never_dropped",
     event_at(kNow - 3650 * 24h, DlpDecision::kAllowed, DlpChannel::kNetworkUpload), ExpiryStep::kKeep},
    {"decided_exactly_seven_days_old_stays", event_at(kNow - kDecidedRetention, DlpDecision::kDenied),
     ExpiryStep::kKeep},
    {"decided_a_nanosecond_older_is_dropped", event_at(kNow - kDecidedRetention - 1ns, DlpDecision::kAllowed),
     ExpiryStep::kDrop},
    {"old_pending_is_expired_and_dropped_at_once", event_at(kNow - 8 * 24h, DlpDecision::kPending),
     ExpiryStep::kDrop},
};

class ExpiryDecision : public ::testing::TestWithParam<ExpiryCase> {};

// expire_event changes the event it is given, so the test works on a copy and compares it with the
// untouched parameter.
TEST_P(ExpiryDecision, FollowsTheTimeoutAndTheRetention) {
  DlpEvent event = GetParam().event;
  const ExpiryStep step = expire_event(event, kNow, kTimeout);
  EXPECT_EQ(step, GetParam().step);
  // An expiry turns the decision into kExpired and stamps decided_at with the pass's own time.
  if (step == ExpiryStep::kExpire) {
    EXPECT_EQ(event.decision, DlpDecision::kExpired);
    EXPECT_EQ(event.decided_at, kNow);
  } else if (step == ExpiryStep::kKeep) {
    EXPECT_EQ(event, GetParam().event);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpiryDecision, ::testing::ValuesIn(kExpiryCases), test::CaseName{});

struct TimeoutCase {
  std::string name;
  std::uint64_t configured;
  std::chrono::seconds used;
};

// Configured values below 10 s are raised to 10 and values from 10 up are kept as given, up to a
// cap: the largest 64-bit value comes back as 9,000,000,000 s.
const TimeoutCase kTimeoutCases[] = {
    {"zero", 0, 10s},       {"five", 5, 10s},
    {"ten", 10, 10s},       {"eleven", 11, 11s},
    {"default", 300, 300s}, {"huge", 18446744073709551615ull, std::chrono::seconds(9'000'000'000)},
};

class ExpirerTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ExpirerTimeout, IsAtLeastTenSeconds) {
  EXPECT_EQ(expirer_timeout(GetParam().configured), GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpirerTimeout, ::testing::ValuesIn(kTimeoutCases), test::CaseName{});

// --- The pass over the file -------------------------------------------------------------

class ExpirerPass : public ::testing::Test {
 protected:
  // The stored one-line JSON form of an event, ending in a line feed, as it appears in the events
  // file.
  std::string line(const DlpEvent& e) { return *event_json(e) + "\n"; }
  // The events file's inode: a rewrite replaces it.
  ino_t inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_ino;
  }

  TempDir dir_;
  // dir_ is declared first, so it already exists when this member is initialised from it.
  fs::path path_ = dir_.path() / "dlp_events.jsonl";
};

TEST_F(ExpirerPass, NothingToChangeLeavesTheFileUntouched) {
  // A pending event 1 s old, a junk line, an empty line and an allowed event 1 h old: nothing is
  // due, so the junk and the blank line must not trigger a rewrite either.
  const std::string text = line(event_at(kNow - 1s, DlpDecision::kPending)) + "junk\n\n" +
                           line(event_at(kNow - 1h, DlpDecision::kAllowed));
  dir_.write("dlp_events.jsonl", text);
  const ino_t before = inode();
  // The inode check below tells a rewrite apart from a file left as it was, even where the bytes
  // come out the same.
  Result<ExpiryPass> pass = expire_and_compact(path_, kTimeout, kNow);
  ASSERT_TRUE(pass) << pass.error().report();
  EXPECT_FALSE(pass->rewritten);
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(read_file(path_), text);
}

// A missing file counts as a successful pass over no events, and the pass does not create the
// file.
TEST_F(ExpirerPass, AMissingFileIsNotCreated) {
  Result<ExpiryPass> pass = expire_and_compact(path_, kTimeout, kNow);
  ASSERT_TRUE(pass);
  EXPECT_FALSE(pass->rewritten);
  EXPECT_FALSE(fs::exists(path_));
}

// Lines in order: a 30-day-old decision (dropped), a cut-off line (kept), a 1 h old pending event
// (expired), a whitespace-only line (removed), a non-UTF-8 line ending in CRLF, a fresh event in
// offset form, and a fresh event without a final line feed. Four of these are events and three
// survive.
TEST_F(ExpirerPass, ExpiresDropsAndKeepsUnreadableLinesAsTheyWere) {
  const DlpEvent fresh = event_at(kNow - 1s, DlpDecision::kPending);
  const DlpEvent stale = event_at(kNow - 1h, DlpDecision::kPending);
  const DlpEvent old = event_at(kNow - 30 * 24h, DlpDecision::kAllowed);
  const std::string unreadable = "{\"id\":\"cut in the mid";
  const std::string not_utf8 = "\xff\xfe not an event";
  // A readable line in another form is written back in the stored form.
  std::string offset_form = line(fresh);
  // The 20-character Z timestamp is replaced by the same instant written two hours ahead with
  // +02:00, so the event still parses but is not in the stored form.
  offset_form.replace(offset_form.find("2030-05-31T23:59:59Z"), 20, "2030-06-01T01:59:59+02:00");
  dir_.write("dlp_events.jsonl", line(old) + unreadable + "\n" + line(stale) + " \t\n" + not_utf8 + "\r\n" +
                                     offset_form + line(fresh).substr(0, line(fresh).size() - 1));

  Result<ExpiryPass> pass = expire_and_compact(path_, kTimeout, kNow);
  ASSERT_TRUE(pass) << pass.error().report();
  EXPECT_TRUE(pass->rewritten);
  EXPECT_EQ(pass->events_read, 4u);
  EXPECT_EQ(pass->events_kept, 3u);
  DlpEvent expired = stale;
  expired.decision = DlpDecision::kExpired;
  expired.decided_at = kNow;
  // Expected output: unreadable lines keep their bytes, except that the CRLF ending becomes a
  // plain line feed. The blank line is gone, both fresh events are in the stored form, and the
  // last one gains its line feed.
  EXPECT_EQ(read_file(path_),
            unreadable + "\n" + line(expired) + not_utf8 + "\n" + line(fresh) + line(fresh));
  // The rewrite goes through a temporary file beside the events file, and that file must be gone
  // once the pass succeeds.
  EXPECT_FALSE(fs::exists(dir_.path() / "dlp_events.jsonl.tmp"));

  // A second pass at the same time finds nothing to do.
  Result<ExpiryPass> again = expire_and_compact(path_, kTimeout, kNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->rewritten);
}

// The big event's path holds 3 << 20 characters, 3,145,728 bytes, so its line spans several reads.
// It is followed by a 30-day-old decided event made unparseable, which is kept as it stands
// instead of dropped, and by a stale pending event. Only the first and the last count as events
// read.
TEST_F(ExpirerPass, ALineLongerThanAReadChunkAndALineThatOnlyStartsWellAreKept) {
  DlpEvent big = event_at(kNow - 1s, DlpDecision::kPending);
  big.file_path = "/Volumes/USB/" + std::string(3 << 20, 'x');
  const DlpEvent stale = event_at(kNow - 1h, DlpDecision::kPending);
  // Begins as the stored form of an old decided event, but is no event.
  std::string broken = line(event_at(kNow - 30 * 24h, DlpDecision::kAllowed));
  // Turns the opening bracket of the findings array into a brace; the 12 replaced characters are
  // exactly the quoted key, the colon and the bracket.
  broken.replace(broken.find("\"findings\":["), 12, "\"findings\":{");
  dir_.write("dlp_events.jsonl", line(big) + broken + line(stale));

  Result<ExpiryPass> pass = expire_and_compact(path_, kTimeout, kNow);
  ASSERT_TRUE(pass) << pass.error().report();
  EXPECT_EQ(pass->events_read, 2u);
  EXPECT_EQ(pass->events_kept, 2u);
  DlpEvent expired = stale;
  expired.decision = DlpDecision::kExpired;
  expired.decided_at = kNow;
  EXPECT_EQ(read_file(path_), line(big) + broken + line(expired));
}

struct NoChangeCase {
  std::string name;
  DlpDecision decision;  // of the old event the broken line begins like
};

const NoChangeCase kNoChangeCases[] = {
    {"begins_like_an_old_pending_event", DlpDecision::kPending},
    {"begins_like_an_old_decided_event", DlpDecision::kAllowed},
};

class LinesThatOnlyBeginWell : public ExpirerPass, public ::testing::WithParamInterface<NoChangeCase> {};

// Whether the broken line starts like an old pending event or an old decided one, it is not an
// event and is not acted on. The second pass runs a minute later to show that the later time
// changes nothing either.
TEST_P(LinesThatOnlyBeginWell, ChangeNothingAndLeaveTheFileUntouched) {
  std::string broken = line(event_at(kNow - 30 * 24h, GetParam().decision));
  broken.replace(broken.find("\"findings\":["), 12, "\"findings\":{");
  const std::string text = line(event_at(kNow - 1s, DlpDecision::kPending)) + broken;
  dir_.write("dlp_events.jsonl", text);
  const ino_t before = inode();
  for (int pass_number = 0; pass_number < 2; ++pass_number) {
    Result<ExpiryPass> pass = expire_and_compact(path_, kTimeout, kNow + pass_number * 1min);
    ASSERT_TRUE(pass) << pass.error().report();
    EXPECT_FALSE(pass->rewritten);
  }
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(read_file(path_), text);
}
INSTANTIATE_TEST_SUITE_P(Cases, LinesThatOnlyBeginWell, ::testing::ValuesIn(kNoChangeCases),
                         test::CaseName{});

TEST_F(ExpirerPass, APathThatCannotBeReadIsNoEventsAndNoError) {
  // A folder in the place of the file (as an empty events_file name gives): read as empty.
  fs::create_directories(path_);
  Result<ExpiryPass> pass = expire_and_compact(path_, kTimeout, kNow);
  ASSERT_TRUE(pass) << pass.error().report();
  EXPECT_FALSE(pass->rewritten);
  EXPECT_EQ(pass->events_read, 0u);
  EXPECT_TRUE(fs::is_directory(path_));
  // The events file's own folder given as the path is also treated as no events.
  pass = expire_and_compact(dir_.path(), kTimeout, kNow);
  ASSERT_TRUE(pass) << pass.error().report();
  EXPECT_FALSE(pass->rewritten);
}

// When no event survives, the file is rewritten as empty rather than removed.
TEST_F(ExpirerPass, EveryEventGoneLeavesAnEmptyFile) {
  dir_.write("dlp_events.jsonl", line(event_at(kNow - 8 * 24h, DlpDecision::kPending)) +
                                     line(event_at(kNow - 9 * 24h, DlpDecision::kDenied)));
  Result<ExpiryPass> pass = expire_and_compact(path_, kTimeout, kNow);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->events_read, 2u);
  EXPECT_EQ(pass->events_kept, 0u);
  EXPECT_EQ(read_file(path_), "");
}

// The first event, 1 h old and pending, would expire. A directory already at the temporary name
// makes creating the temporary file fail, so the pass reports an error whose chain starts with
// that create and leaves the original bytes as they were.
TEST_F(ExpirerPass, AFailedRewriteKeepsTheFile) {
  const std::string text = line(event_at(kNow - 1h, DlpDecision::kPending));
  dir_.write("dlp_events.jsonl", text);
  fs::create_directories(dir_.path() / "dlp_events.jsonl.tmp" / "x");  // the temporary name is taken
  Result<ExpiryPass> pass = expire_and_compact(path_, kTimeout, kNow);
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().chain().starts_with("create " + (dir_.path() / "dlp_events.jsonl.tmp").string()))
      << pass.error().chain();
  EXPECT_EQ(read_file(path_), text);
}

// --- Passes that remember what they read --------------------------------------------------

std::string stored(const DlpEvent& e) { return *event_json(e) + "\n"; }

// Binary append mode, so nothing is translated and the existing bytes are kept; the temporary
// stream is flushed and closed at the end of the statement.
void append(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A pass that changed nothing, then a change to the file or to the time, then a second pass
// with what the first remembered: it does what a pass that remembers nothing does.
struct RememberCase {
  std::string name;
  std::string initial;
  std::function<void(const fs::path&)> change;
  // Added to kNow, this gives the time of the second pass and of the pass on the copy without
  // memory that it is compared with.
  std::chrono::nanoseconds later;  // the second pass's time, after kNow
};

const std::string kFresh = stored(event_at(kNow - 1s, DlpDecision::kPending));
const std::string kStale = stored(event_at(kNow - 1h, DlpDecision::kPending));
// Six days old and decided, so it is kept at kNow and dropped once the clock moves on by more than
// a day.
const std::string kDecidedSixDays = stored(event_at(kNow - 6 * 24h, DlpDecision::kAllowed));

std::string many(const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

// Writes `to` over the first `from` at or after `offset`, in place (same size, same file).
void overwrite(const fs::path& path, std::size_t offset, std::string_view from, std::string_view to) {
  // The edit must keep the file's size, so that only change detection beyond size can notice it; a
  // failed assertion returns from this helper early.
  ASSERT_EQ(from.size(), to.size());
  const std::string text = read_file(path);
  const std::size_t at = text.find(from, offset);
  ASSERT_NE(at, std::string::npos);
  // Opening for both input and output leaves the file's length and other bytes as they were.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(to.data(), static_cast<std::streamsize>(to.size()));
}

// Waits until the file system's clock has moved past the file's change time, so that a change
// made now gets a later one even where change times are coarse.
void past_the_change_time_of(const fs::path& path) {
  // The events file's change time, taken before probing.
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  const fs::path probe = path.string() + ".probe";
  // Each rewrite of the probe file gives it a fresh change time, and the loop stops once that time
  // is later than the file's, compared by seconds and then by nanoseconds.
  for (int i = 0; i < 100'000; ++i) {
    std::ofstream(probe, std::ios::binary | std::ios::trunc) << i;
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    if (now.st_ctim.tv_sec > file.st_ctim.tv_sec ||
        (now.st_ctim.tv_sec == file.st_ctim.tv_sec && now.st_ctim.tv_nsec > file.st_ctim.tv_nsec)) {
      fs::remove(probe);
      return;
    }
  }
  FAIL() << "the change time never moved on";
}

// In every case the first pass must change nothing. The changes then cover appends, a replacement
// by a new file of the same size, truncation and regrowth, same-size rewrites in place, a last
// line completed later and small edits in the middle. A decided event six days old plus 25 h
// passes the retention, while a 30-day-old pending network upload stays.
const RememberCase kRememberCases[] = {
    {"appended_event_that_expires", kFresh, [](const fs::path& p) { append(p, kStale); }, 1s},
    {"appended_events_that_stay", kFresh + kFresh, [](const fs::path& p) { append(p, kFresh); }, 1s},
    {"nothing_appended", kFresh + "junk\n", [](const fs::path&) {}, 1s},
    {"time_passes_the_timeout", kFresh, [](const fs::path&) {}, 1h},
    {"decided_event_turns_seven_days_old", stored(event_at(kNow - 6 * 24h, DlpDecision::kAllowed)) + kFresh,
     [](const fs::path& p) { append(p, kFresh); }, 25h},
    {"network_upload_never_changes",
     stored(event_at(kNow - 30 * 24h, DlpDecision::kPending, DlpChannel::kNetworkUpload)),
     [](const fs::path& p) { append(p, kFresh); }, 1s},
    {"file_replaced_by_one_as_large", kFresh,
     [](const fs::path& p) {
       const fs::path other = p.string() + ".new";
       std::ofstream(other, std::ios::binary) << kStale;
       // The rename puts a different inode of the same size at the path.
       fs::rename(other, p);
     },
     1s},
    {"file_emptied_and_written_again", kFresh + kFresh,
     [](const fs::path& p) {
       // Truncation, then more bytes than before, starting with a stale event that the second pass
       // must expire.
       std::ofstream(p, std::ios::binary | std::ios::trunc) << kStale + kFresh + kFresh;
     },
     1s},
    {"file_rewritten_in_place_at_its_size", kFresh + kFresh,
     [](const fs::path& p) {
       std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
       // Overwrites from the first byte without truncating, so the size is unchanged and the stale
       // event takes the first line's place.
       f << kStale << kFresh;
     },
     1s},
    {"last_line_finished_later", kFresh + kStale.substr(0, 40),
     [](const fs::path& p) { append(p, kStale.substr(40)); }, 1s},
    // Edits in place at the same size, far from the first bytes and from the end.
    {"status_edited_in_place_in_the_middle", many(kFresh, 10) + kDecidedSixDays + many(kFresh, 10),
     [](const fs::path& p) { overwrite(p, 10 * kFresh.size(), "\"allowed\"", "\"pending\""); }, 1s},
    {"timestamp_digit_edited_in_place_in_the_middle", many(kFresh, 21),
     [](const fs::path& p) { overwrite(p, 10 * kFresh.size(), "2030-", "2020-"); }, 1s},
};

class ExpirerMemory : public ::testing::TestWithParam<RememberCase> {
 protected:
  TempDir dir_;
};

TEST_P(ExpirerMemory, DoesWhatAPassWithoutMemoryDoes) {
  const RememberCase& c = GetParam();
  const fs::path path = dir_.write("dlp_events.jsonl", c.initial);
  // A fresh memory, filled in by the first pass.
  ExpiryMemory memory;
  Result<ExpiryPass> first = expire_and_compact(path, kTimeout, kNow, memory);
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_FALSE(first->rewritten);
  EXPECT_TRUE(memory.known);

  // Without this wait, a change made within the change-time resolution could look like no change
  // to a pass that remembers.
  past_the_change_time_of(path);
  c.change(path);
  // A byte-for-byte copy, read by a pass without memory, gives the expected result for the same
  // file and time.
  const fs::path copy = dir_.write("copy.jsonl", read_file(path));
  Result<ExpiryPass> expected = expire_and_compact(copy, kTimeout, kNow + c.later);
  Result<ExpiryPass> second = expire_and_compact(path, kTimeout, kNow + c.later, memory);
  ASSERT_TRUE(expected) << expected.error().report();
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(second->rewritten, expected->rewritten);
  EXPECT_EQ(second->events_read, expected->events_read);
  EXPECT_EQ(second->events_kept, expected->events_kept);
  EXPECT_EQ(read_file(path), read_file(copy));
  // After a rewrite the next pass reads the new file whole; otherwise it goes on from here.
  EXPECT_EQ(memory.known, !second->rewritten);
}
INSTANTIATE_TEST_SUITE_P(Cases, ExpirerMemory, ::testing::ValuesIn(kRememberCases), test::CaseName{});

// The daemon's own appends keep what a pass remembered; a change by anyone else before one
// of them is still seen by the next pass.
TEST(ExpirerMemoryAndTheSink, TheSinksAppendsAreKnownAndAnEditBeforeThemIsStillSeen) {
  TempDir dir;
  const fs::path path = dir.write("dlp_events.jsonl", many(kFresh, 10) + kDecidedSixDays + many(kFresh, 10));
  ExpiryMemory memory;
  ASSERT_TRUE(expire_and_compact(path, kTimeout, kNow, memory));
  // After a pass with nothing to rewrite, the memory holds a stamp of the file as that pass read
  // it.
  ASSERT_TRUE(memory.known && memory.file);

  // The sink's appends move the remembered file on.
  const DlpEvent fresh = event_at(kNow - 1s, DlpDecision::kPending);
  past_the_change_time_of(path);
  // Each append given the remembered stamp moves it on to the file as it is after the append, so
  // the next pass can still rely on what it remembered.
  ASSERT_TRUE(append_event_line(path, fresh, &memory.file));
  ASSERT_TRUE(append_event_line(path, fresh, &memory.file));
  ASSERT_TRUE(memory.file);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The stamp after two appends matches a fresh stat of the file.
  EXPECT_EQ(*memory.file, EventFileStamp::of(after));
  Result<ExpiryPass> quiet = expire_and_compact(path, kTimeout, kNow + 1s, memory);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->rewritten);
  EXPECT_TRUE(memory.known);

  // Someone else turns the decided event back to pending in place; the sink then appends.
  past_the_change_time_of(path);
  // Swaps the decided event's decision for pending in place; both quoted words are nine bytes, so
  // the file's size stays the same.
  overwrite(path, 10 * kFresh.size(), "\"allowed\"", "\"pending\"");
  ASSERT_TRUE(append_event_line(path, fresh, &memory.file));
  // The file did not match the stamp before this append, so the stamp is cleared instead of moved
  // on.
  EXPECT_FALSE(memory.file);
  // With the stamp gone, this pass reads the edit. The event, now pending and six days old, is far
  // past the timeout, so it is expired and the file rewritten.
  Result<ExpiryPass> seen = expire_and_compact(path, kTimeout, kNow + 2s, memory);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->rewritten);
  EXPECT_EQ(read_file(path).find("\"allowed\""), std::string::npos);
  EXPECT_NE(read_file(path).find("\"expired\""), std::string::npos);
}

}  // namespace
}  // namespace quorvi::dlp
