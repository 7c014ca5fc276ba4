// Figures a pass keeps for the next one: line counts that read only what was appended, and the
// quarantine record loaded again only when its file changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "heartbeat/figures.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PrintTo;

// ---- LineCounter ----

enum class Change {
  Write,    // the file's content, written in place (same inode, truncated first)
  Append,   // added at the end
  Replace,  // a new file renamed over it
  Remove,
};

// One change to the file, and the line count that both a kept counter and a fresh full count must
// give after it.
struct Step {
  Change change;
  std::string text;
  std::uint64_t lines;  // expected afterwards
};

struct CountCase {
  const char* name;
  std::vector<Step> steps;
};

// Uses raw system calls so that Write keeps the inode and truncates it, Append only extends it,
// and Replace gives the path a new inode.
void apply(const fs::path& file, const Step& step) {
  switch (step.change) {
    case Change::Write:
    case Change::Append: {
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (step.change == Change::Write ? O_TRUNC : O_APPEND);
      const int fd = ::open(file.c_str(), flags, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, step.text.data(), step.text.size()), static_cast<ssize_t>(step.text.size()));
      ::close(fd);
      break;
    }
    case Change::Replace: {
      const fs::path fresh = file.string() + ".new";
      const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, step.text.data(), step.text.size()), static_cast<ssize_t>(step.text.size()));
      ::close(fd);
      // The rename swaps in the new inode in one step; the old file is never truncated.
      fs::rename(fresh, file);
      break;
    }
    case Change::Remove:
      fs::remove(file);
      break;
  }
}

class LineCounterTest : public testing::TestWithParam<CountCase> {};

// Each step is also checked against count_file_lines, so the expected figure is what a full read
// gives. The same counter is kept across all the steps.
TEST_P(LineCounterTest, AgreesWithAFullCountAfterEveryChange) {
  test::TempDir dir;
  const fs::path file = dir.path() / "logs.jsonl";
  LineCounter counter;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    apply(file, step);
    EXPECT_EQ(counter.count(file), step.lines);
    EXPECT_EQ(count_file_lines(file), step.lines);
  }
}

// Same line shape as the full-count tests: line lengths cycle from 1 to 97 bytes, so appends end
// at varied offsets.
std::string many_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(static_cast<std::size_t>(i % 97), 'x') + "\n";
  return out;
}

// In last_line_completed_by_an_append, "a", newline, "b" counts 2. Appending c gives a and bc,
// still 2. Appending a line feed and d gives 3, and a final line feed ends d without adding a
// line. In truncated_and_written_past_its_old_size, the 5-byte file becomes 8 bytes in place.
// Reading only bytes 5 to 7 would find two line feeds and give 3, but the count must be 4.
const CountCase kCountCases[] = {
    {"lines_appended", {{Change::Write, "a\nb\n", 2}, {Change::Append, "c\n", 3}, {Change::Append, "", 3}}},
    {"last_line_completed_by_an_append",
     {{Change::Write, "a\nb", 2},
      {Change::Append, "c", 2},
      {Change::Append, "\nd", 3},
      {Change::Append, "\n", 3}}},
    {"empty_file_that_grows",
     {{Change::Write, "", 0}, {Change::Append, "x", 1}, {Change::Append, "\n\n", 2}}},
    {"shrunk_in_place",
     {{Change::Write, "a\nb\nc\n", 3}, {Change::Write, "a\n", 1}, {Change::Append, "b\n", 2}}},
    {"emptied_in_place", {{Change::Write, "a\nb\n", 2}, {Change::Write, "", 0}, {Change::Append, "c\n", 1}}},
    {"replaced_by_a_longer_file", {{Change::Write, "a\n", 1}, {Change::Replace, "x\ny\nz\n", 3}}},
    {"replaced_by_a_shorter_file", {{Change::Write, "a\nb\nc\n", 3}, {Change::Replace, "x\n", 1}}},
    {"truncated_and_written_past_its_old_size",
     {{Change::Write, "aaaa\n", 1}, {Change::Write, "b\nb\nb\nb\n", 4}, {Change::Append, "c\n", 5}}},
    {"removed_then_created_again",
     {{Change::Write, "a\n", 1}, {Change::Remove, "", 0}, {Change::Write, "a\nb\n", 2}}},
    {"large_appends_across_read_buffers",
     {{Change::Write, many_lines(20000), 20000},
      {Change::Append, many_lines(30000), 50000},
      {Change::Append, "tail", 50001}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LineCounterTest, testing::ValuesIn(kCountCases), test::CaseName{});

TEST(LineCounter, ReadsOnlyWhatWasAppended) {
  test::TempDir dir;
  // 202 bytes: an x, 200 a's and a line feed, which is one line.
  const fs::path file = dir.write("logs.jsonl", "x" + std::string(200, 'a') + "\n");
  LineCounter counter;
  ASSERT_EQ(counter.count(file), 1u);
  // A byte well before the end changes without the file's size changing: a file that only
  // grows never does that, and the count does not read that part again.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Replaces the leading x with a line feed; the size stays 202 bytes.
  ASSERT_EQ(::pwrite(fd, "\n", 1, 0), 1);
  ::close(fd);
  // apply ignores the step's line figure. The append adds 2 bytes holding one line feed.
  apply(file, {Change::Append, "b\n", 0});
  EXPECT_EQ(counter.count(file), 2u);
  // The kept count read only the 2 appended bytes, so 1 + 1 = 2. A full read also sees the line
  // feed at offset 0 and gives 3.
  EXPECT_EQ(count_file_lines(file), 3u);
  // Each counter keeps its own memory: a new one counts the file whole.
  EXPECT_EQ(LineCounter().count(file), 3u);
}

TEST(LineCounter, MissingFileOrDirectoryCountsZero) {
  test::TempDir dir;
  LineCounter counter;
  EXPECT_EQ(counter.count(dir.path() / "missing.jsonl"), 0u);
  // A directory at the path counts zero, like a missing file.
  EXPECT_EQ(counter.count(dir.mkdir("threats.jsonl")), 0u);
}

// ---- QuarantineFigure ----

constexpr const char* kEmptyRecord =
    R"({"total_items":0,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0,"items":[]})";

// The name holds quotes and the detection reason a non-ASCII character, so the text must escape
// and encode both. Given a pid, the entry is a process with no file hash; otherwise it is a file
// with a 64-character hash.
response::QuarantineEntry entry(std::string id, std::optional<std::uint32_t> pid = std::nullopt,
                                std::optional<std::uint32_t> mode = std::nullopt) {
  response::QuarantineEntry e;
  e.id = std::move(id);
  e.name = "a \"b\".sh";
  e.item_type = pid ? "process" : "file";
  e.original_path = "/Users/x/a.sh";
  e.quarantine_path = "/var/lib/quorvi/quarantine/" + e.id;
  e.quarantine_date = "2030-01-01T00:00:00+00:00";
  e.source = "soc";
  e.threat_level = "high";
  e.detection_reason = "r\u00e9";
  e.detection_engine = "manual";
  e.process_id = pid;
  if (!pid) e.file_hash = std::string(64, 'f');
  e.status = "quarantined";
  e.mode_origine = mode;
  return e;
}

TEST(QuarantineFigureText, IsTheRecordsOwnCompactText) {
  response::QuarantineInfo info;
  EXPECT_EQ(quarantine_figure_text(info), kEmptyRecord);
  info.total_items = 3;
  info.files_quarantined = 2;
  info.processes_quarantined = 1;
  info.items_this_week = 7;
  info.items = {entry("a"), entry("b", 42), entry("c", std::nullopt, 0644)};
  // A file entry, a process entry and one with a mode origin must give the same text as a compact
  // dump of the record's JSON.
  EXPECT_EQ(quarantine_figure_text(info), json::dump_compact(response::quarantine_info_to_json(info)));
}

// A loader over the store's own that counts its calls.
struct CountingLoader {
  // The count sits behind a shared pointer, so every copy of the loader, including the one the
  // figure keeps, adds to the same number.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  QuarantineFigure::Loader loader() const {
    return [calls = calls](const fs::path& data_dir) {
      ++*calls;
      return load_quarantine_record(data_dir);
    };
  }
};

// Ids of equal length give texts of equal size, which the same-size rewrite check below depends
// on.
std::string record_text(std::string_view id) {
  response::QuarantineInfo info;
  info.total_items = 1;
  info.items = {entry(std::string(id))};
  return response::quarantine_info_json(info);
}

// Sets both the access and modification times. The change time still moves, because the call
// itself changes the inode.
void set_mtime(const fs::path& file, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(QuarantineFigure, LoadsAgainOnlyWhenTheRecordFileChanged) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = data / "quarantine.json";
  // The clock stands far after every change made here: none of them counts as recent.
  auto clock = std::make_shared<test::ManualClock>(UtcTime(std::chrono::sys_days(2100y / 1 / 1)));
  CountingLoader counting;
  QuarantineFigure figure(counting.loader(), clock);

  struct Check {
    const char* what;
    std::function<void()> change;
    bool loads;
    std::string record_id;  // empty: the empty record
  };
  // The checks run in order on one figure and one file, so each expectation follows from the
  // checks before it. While a folder stands at the path, every call loads and still returns the
  // dddddd record. Once the file is back, it loads again even though its content matches what was
  // last returned.
  const Check checks[] = {
      {"no record yet", [] {}, true, ""},
      {"still none", [] {}, false, ""},
      {"record created", [&] { dir.write("data/quarantine.json", record_text("aaaa")); }, true, "aaaa"},
      {"unchanged", [] {}, false, "aaaa"},
      {"same size, same modification time, rewritten in place",
       [&] {
         const timespec before = mtime_of(file);
         dir.write("data/quarantine.json", record_text("bbbb"));
         set_mtime(file, before);  // only the change time tells
       },
       true, "bbbb"},
      {"unchanged again", [] {}, false, "bbbb"},
      {"replaced by a rename",
       [&] {
         dir.write("data/next.json", record_text("cccc"));
         fs::rename(data / "next.json", file);
       },
       true, "cccc"},
      {"longer record", [&] { dir.write("data/quarantine.json", record_text("dddddd")); }, true, "dddddd"},
      // A folder in the record's place: every read of it fails (EISDIR), a passing failure.
      {"unreadable for now: the last figures",
       [&] {
         fs::rename(file, data / "aside.json");
         fs::create_directory(file);
       },
       true, "dddddd"},
      {"still unreadable: tried again", [] {}, true, "dddddd"},
      {"readable again",
       [&] {
         fs::remove(file);
         fs::rename(data / "aside.json", file);
       },
       true, "dddddd"},
      {"removed", [&] { fs::remove(file); }, true, ""},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.what);
    const int before = *counting.calls;
    c.change();
    const JsonText text = figure.text(data);
    // One load when a load is expected, and none when the kept text is reused.
    EXPECT_EQ(*counting.calls - before, c.loads ? 1 : 0);
    // An empty id expects the empty record's text; otherwise the id must appear among the items.
    if (c.record_id.empty()) {
      EXPECT_EQ(text.text(), kEmptyRecord);
    } else {
      EXPECT_NE(text.text().find("\"id\":\"" + c.record_id + "\""), std::string::npos) << text.text();
    }
  }
}

TEST(QuarantineFigure, ARecordChangedJustNowIsLoadedUntilItSettles) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  dir.write("data/quarantine.json", record_text("aaaa"));
  const timespec written = mtime_of(data / "quarantine.json");
  // The clock stands at the write's whole second with the nanoseconds dropped, so the change is as
  // recent as it can be.
  auto clock = std::make_shared<test::ManualClock>(UtcTime(std::chrono::seconds(written.tv_sec)));
  CountingLoader counting;
  QuarantineFigure figure(counting.loader(), clock);

  // Another change within the same tick of the file system's clock would not show in the
  // file's times: while the change is that recent, every call loads.
  figure.text(data);
  figure.text(data);
  EXPECT_EQ(*counting.calls, 2);
  // After kRecentChange plus one second, one call loads and refreshes the kept text, and the next
  // reuses it: 3 loads in all rather than 4.
  clock->advance(QuarantineFigure::kRecentChange + 1s);
  figure.text(data);
  figure.text(data);
  EXPECT_EQ(*counting.calls, 3);
}

}  // namespace
}  // namespace quorvi::heartbeat
