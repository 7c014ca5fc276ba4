#include "common/response/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/link_swapper.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::response {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ManualClock;
using test::names_in;
using test::PrintTo;
using test::TempDir;

bool logged(const test::LogCapture& logs, std::string_view message) {
  for (const log::Record& r : logs.records()) {
    if (r.message == message) return true;
  }
  return false;
}

class QuarantineStoreTest : public ::testing::Test {
 protected:
  fs::path store_dir() const { return dir_.path() / "data"; }
  QuarantineStore open() { return QuarantineStore::open(store_dir(), clock_); }
  // A file outside the store with `content` and `mode`.
  std::string victim(const std::string& name, std::string_view content = "payload", mode_t mode = 0644) {
    fs::path p = dir_.write("victims/" + name, content);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  QuarantineEntry quarantine(QuarantineStore& store, const std::string& path) {
    Result<QuarantineEntry> e = store.quarantine_file(path, "host-1");
    EXPECT_TRUE(e) << e.error().chain();
    return e ? *e : QuarantineEntry{};
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  test::LogCapture logs_;
};

TEST_F(QuarantineStoreTest, QuarantinesARegularFileAndPersistsTheEntry) {
  QuarantineStore store = open();
  const std::string path = victim("report.pdf", "secret", 0644);
  const QuarantineEntry e = quarantine(store, path);

  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(e.status, "quarantined");
  EXPECT_EQ(e.name, "report.pdf");
  EXPECT_EQ(e.original_path, path);
  EXPECT_EQ(e.quarantine_path, (store.quarantine_dir() / (e.id + ".pdf.quarantined")).string());
  EXPECT_EQ(test::file_mode(e.quarantine_path), 0400u);
  EXPECT_EQ(e.mode_origine, 0644u);
  EXPECT_EQ(e.file_hash, crypto::sha256_hex(std::string_view("secret")));
  EXPECT_EQ(e.quarantine_date, "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(e.source, "host-1");
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(e.id[14], '4');
  EXPECT_TRUE(logged(logs_, "Item quarantined"));

  QuarantineInfo on_disk = open().snapshot();
  EXPECT_EQ(on_disk, store.snapshot());
  EXPECT_EQ(on_disk.total_items, 1u);
  EXPECT_EQ(on_disk.files_quarantined, 1u);
}

struct NameCase {
  const char* name;
  const char* file;
  const char* suffix;
};

class QuarantineNameTest : public QuarantineStoreTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(QuarantineNameTest, KeepsTheLastExtension) {
  QuarantineStore store = open();
  const QuarantineEntry e = quarantine(store, victim(GetParam().file));
  EXPECT_EQ(e.quarantine_path, (store.quarantine_dir() / (e.id + GetParam().suffix)).string());
}

const NameCase kNameCases[] = {
    {"plain_extension", "report.pdf", ".pdf.quarantined"},
    {"last_of_two", "archive.tar.gz", ".gz.quarantined"},
    {"no_dot", "README", ".quarantined"},
    {"leading_dot_only", ".profile", ".quarantined"},
    {"trailing_dot", "odd.", "..quarantined"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineNameTest, testing::ValuesIn(kNameCases), test::CaseName{});

// The entry's name and the quarantine name come from the path's final plain component,
// whatever "/" or "/." follows it.
struct FinalComponentCase {
  const char* name;
  const char* path;        // under the victims folder
  const char* entry_name;  // nullptr: the whole path as given
  const char* suffix;
};

class QuarantineFinalComponentTest : public QuarantineStoreTest,
                                     public ::testing::WithParamInterface<FinalComponentCase> {};

TEST_P(QuarantineFinalComponentTest, NamesTheEntry) {
  QuarantineStore store = open();
  dir_.mkdir("victims/data.d");
  victim("report.pdf");
  const std::string path = (dir_.path() / "victims").string() + "/" + GetParam().path;
  const QuarantineEntry e = quarantine(store, path);
  EXPECT_EQ(e.name, GetParam().entry_name ? std::string(GetParam().entry_name) : path);
  EXPECT_EQ(e.quarantine_path, (store.quarantine_dir() / (e.id + GetParam().suffix)).string());
  EXPECT_EQ(e.original_path, path);
}

const FinalComponentCase kFinalComponentCases[] = {
    {"trailing_slash", "data.d/", "data.d", ".d.quarantined"},
    {"trailing_slash_dot", "data.d/.", "data.d", ".d.quarantined"},
    {"file_then_dot", "report.pdf/.", "report.pdf", ".pdf.quarantined"},
    {"slashes_and_dots", "report.pdf//.//", "report.pdf", ".pdf.quarantined"},
    {"parent_component", "missing/..", nullptr, ".quarantined"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineFinalComponentTest, testing::ValuesIn(kFinalComponentCases),
                         test::CaseName{});

enum class PathKind { Missing, Directory, Symlink };

struct PendingCase {
  const char* name;
  PathKind kind;
};

class QuarantinePendingTest : public QuarantineStoreTest,
                              public ::testing::WithParamInterface<PendingCase> {};

TEST_P(QuarantinePendingTest, RecordsAsPendingAndLeavesThePathAlone) {
  QuarantineStore store = open();
  const fs::path path = dir_.path() / "victims" / "thing";
  const std::string target = victim("target", "payload", 0640);
  if (GetParam().kind == PathKind::Directory) dir_.mkdir("victims/thing");
  if (GetParam().kind == PathKind::Symlink) fs::create_symlink(target, path);
  const QuarantineEntry e = quarantine(store, path.string());

  EXPECT_EQ(e.status, "pending");
  EXPECT_FALSE(e.file_hash);
  EXPECT_EQ(fs::exists(fs::symlink_status(path)), GetParam().kind != PathKind::Missing);
  EXPECT_EQ(test::file_mode(target), 0640u);
  EXPECT_FALSE(fs::exists(e.quarantine_path));
  EXPECT_TRUE(logged(logs_, "Could not move file to quarantine, recording as pending"));
  EXPECT_EQ(open().snapshot().items.size(), 1u);
}

const PendingCase kPendingCases[] = {
    {"missing", PathKind::Missing},
    {"directory", PathKind::Directory},
    {"symlink", PathKind::Symlink},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantinePendingTest, testing::ValuesIn(kPendingCases), test::CaseName{});

TEST_F(QuarantineStoreTest, SamePathWhileActiveReturnsTheFirstEntry) {
  QuarantineStore store = open();
  const std::string path = (dir_.path() / "gone").string();
  const QuarantineEntry first = quarantine(store, path);
  logs_.clear();
  EXPECT_EQ(quarantine(store, path), first);
  EXPECT_EQ(store.snapshot().items.size(), 1u);
  EXPECT_TRUE(logs_.records().empty());

  ASSERT_TRUE(store.release(first.id));
  const QuarantineEntry again = quarantine(store, path);
  EXPECT_NE(again.id, first.id);
  EXPECT_EQ(store.snapshot().items.size(), 2u);
}

TEST_F(QuarantineStoreTest, RefusesAPathInsideTheStore) {
  QuarantineStore store = open();
  const QuarantineEntry e = quarantine(store, victim("a.txt"));
  for (const std::string& path : {e.quarantine_path, store.record_file().string()}) {
    Result<QuarantineEntry> refused = store.quarantine_file(path, "host-1");
    ASSERT_FALSE(refused) << path;
    EXPECT_NE(refused.error().chain().find("quarantine store"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(e.quarantine_path));
  EXPECT_EQ(store.snapshot().items.size(), 1u);
}

TEST_F(QuarantineStoreTest, ReleaseMovesTheFileBackWithItsMode) {
  QuarantineStore store = open();
  const std::string path = victim("tool.sh", "#!/bin/sh", 0755);
  const QuarantineEntry e = quarantine(store, path);
  fs::remove_all(fs::path(path).parent_path());

  ASSERT_TRUE(store.release(e.id));
  EXPECT_EQ(files::read_file(path).value_or(""), "#!/bin/sh");
  EXPECT_EQ(test::file_mode(path), 0755u);
  EXPECT_FALSE(fs::exists(e.quarantine_path));
  const QuarantineInfo info = open().snapshot();
  EXPECT_EQ(info.items.at(0).status, "released");
  EXPECT_EQ(info.total_items, 0u);
  EXPECT_EQ(info.items_this_week, 1u);
  EXPECT_TRUE(logged(logs_, "Item released from quarantine"));

  Status twice = store.release(e.id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().chain(), "Item already released");
}

TEST_F(QuarantineStoreTest, ReleaseMarksAMissingOrPendingFileReleased) {
  QuarantineStore store = open();
  const QuarantineEntry removed_by_hand = quarantine(store, victim("a.txt"));
  fs::remove(removed_by_hand.quarantine_path);
  const QuarantineEntry pending = quarantine(store, (dir_.path() / "absent").string());

  for (const QuarantineEntry& e : {removed_by_hand, pending}) {
    ASSERT_TRUE(store.release(e.id)) << e.original_path;
  }
  EXPECT_EQ(store.snapshot().total_items, 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

TEST_F(QuarantineStoreTest, ReleaseRefusals) {
  QuarantineStore store = open();
  const std::string path = victim("sub/a.txt");
  const QuarantineEntry e = quarantine(store, path);

  struct Refusal {
    std::string id;
    std::string error;
  };
  std::string upper = e.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Refusal& r : {Refusal{upper, "Item " + upper + " not found"}, Refusal{"", "Item  not found"}}) {
    Status s = store.release(r.id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain(), r.error);
  }

  // Something stands at the original path again: it is kept, the item stays quarantined.
  dir_.write("victims/sub/a.txt", "new");
  Status occupied = store.release(e.id);
  ASSERT_FALSE(occupied);
  EXPECT_NE(occupied.error().chain().find("exists again"), std::string::npos);
  EXPECT_EQ(files::read_file(path).value_or(""), "new");

  // The way back is blocked (the parent became a file): the move fails.
  fs::remove_all(fs::path(path).parent_path());
  dir_.write("victims/sub", "blocker");
  Status blocked = store.release(e.id);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().chain().find("could not move"), std::string::npos);

  EXPECT_TRUE(fs::exists(e.quarantine_path));
  EXPECT_EQ(open().snapshot().items.at(0).status, "quarantined");
}

struct ForeignPathCase {
  const char* name;
  const char* quarantine_path;  // relative to the test directory; the store lives in "data"
};

class QuarantineForeignPathTest : public QuarantineStoreTest,
                                  public ::testing::WithParamInterface<ForeignPathCase> {};

// A record naming a quarantine path outside the quarantine folder (a hand-edited or forged
// "quarantine.json") never makes release or delete move or remove that path.
TEST_P(QuarantineForeignPathTest, ReleaseAndDeleteLeaveThePathAlone) {
  dir_.write("elsewhere/passwd", "root:x:0:0");
  QuarantineStore::open(store_dir(), clock_);  // creates the folder
  QuarantineInfo info;
  QuarantineEntry e;
  e.id = "item-1";
  e.name = "passwd";
  e.item_type = "file";
  e.original_path = (dir_.path() / "restored").string();
  e.quarantine_path = (dir_.path() / GetParam().quarantine_path).string();
  e.status = "quarantined";
  info.items.push_back(e);
  dir_.write("data/quarantine.json", quarantine_info_json(info));
  const fs::path target = fs::weakly_canonical(e.quarantine_path);
  ASSERT_TRUE(fs::exists(target));

  QuarantineStore store = open();
  Status released = store.release("item-1");
  ASSERT_FALSE(released);
  EXPECT_NE(released.error().chain().find("is not in the quarantine folder"), std::string::npos)
      << released.error().chain();
  EXPECT_FALSE(fs::exists(e.original_path));
  EXPECT_EQ(store.snapshot().items.at(0).status, "quarantined");

  ASSERT_TRUE(store.delete_item("item-1"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(store.snapshot().items.empty());
  EXPECT_TRUE(logged(logs_, "Failed to delete quarantined file"));
}

const ForeignPathCase kForeignPathCases[] = {
    {"outside_the_store", "elsewhere/passwd"},
    {"the_folder_itself", "data/quarantine"},
    {"climbing_out_of_the_folder", "data/quarantine/../../elsewhere/passwd"},
    {"the_folder_as_dot", "data/quarantine/."},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineForeignPathTest, testing::ValuesIn(kForeignPathCases),
                         test::CaseName{});

struct DeleteCase {
  const char* name;
  bool pending;
  bool release_first;
};

class QuarantineDeleteTest : public QuarantineStoreTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(QuarantineDeleteTest, RemovesTheEntryAndOnlyTheQuarantinedFile) {
  QuarantineStore store = open();
  const std::string path = victim("a.txt");
  const QuarantineEntry keep = quarantine(store, victim("other.txt"));
  if (GetParam().pending) fs::rename(path, dir_.path() / "aside");
  const QuarantineEntry e = quarantine(store, path);
  if (GetParam().pending) fs::rename(dir_.path() / "aside", path);
  if (GetParam().release_first) {
    ASSERT_TRUE(store.release(e.id));
  }

  ASSERT_TRUE(store.delete_item(e.id));
  EXPECT_FALSE(fs::exists(e.quarantine_path));
  EXPECT_EQ(fs::exists(path), GetParam().pending || GetParam().release_first);
  const QuarantineInfo info = open().snapshot();
  ASSERT_EQ(info.items.size(), 1u);
  EXPECT_EQ(info.items[0], keep);
  EXPECT_EQ(info.total_items, 1u);
  EXPECT_TRUE(logged(logs_, "Item deleted from quarantine"));

  Status again = store.delete_item(e.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "Item " + e.id + " not found");
}

const DeleteCase kDeleteCases[] = {
    {"quarantined", false, false},
    {"pending", true, false},
    {"released", false, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineDeleteTest, testing::ValuesIn(kDeleteCases), test::CaseName{});

// The copy fallback needs a second file system; /dev/shm is one on the test machines.
TEST_F(QuarantineStoreTest, MoveAcrossFileSystemsCopiesWithModeAndRemovesTheSource) {
  struct stat here {
  }, there{};
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path destination =
      fs::path("/dev/shm") / ("quarantine-test-" + fs::path(dir_.path()).filename().string());
  const std::string source = victim("a.bin", "bytes", 0750);
  ASSERT_TRUE(move_file_with_copy_fallback(source, destination));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(files::read_file(destination).value_or(""), "bytes");
  EXPECT_EQ(test::file_mode(destination), 0750u);
  fs::remove(destination);
}

TEST_F(QuarantineStoreTest, MoveOntoADirectoryFailsAndKeepsTheSource) {
  const std::string source = victim("a.bin");
  const fs::path destination = dir_.mkdir("occupied");
  dir_.write("occupied/inside", "x");
  EXPECT_FALSE(move_file_with_copy_fallback(source, destination));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_TRUE(logged(logs_, "Failed to move file to quarantine"));
  logs_.clear();
  EXPECT_FALSE(move_file_with_copy_fallback(dir_.path() / "absent", dir_.path() / "b"));
  EXPECT_TRUE(logs_.records().empty());
}

// A reader holding the old record never sees a half-written one: every write puts a new file
// in place by a rename, and an unusable record set aside at opening is never written over.
TEST_F(QuarantineStoreTest, WritesReplaceTheRecordWholeAndLeaveACorruptOneAside) {
  dir_.write("data/quarantine.json", "{oops");
  QuarantineStore store = open();
  quarantine(store, victim("a.txt"));
  const std::string first = files::read_file(store.record_file()).value_or("");
  ASSERT_EQ(parse_quarantine_info(first).value_or(QuarantineInfo{}).items.size(), 1u);
  const fs::path reader = dir_.path() / "reader-view";
  fs::create_hard_link(store.record_file(), reader);

  quarantine(store, victim("b.txt"));
  EXPECT_EQ(files::read_file(reader).value_or(""), first);
  EXPECT_EQ(open().snapshot().items.size(), 2u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store_dir()))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"quarantine", "quarantine.json",
                                             "quarantine.json.corrupt-20300101T000000Z"}));
  EXPECT_EQ(files::read_file(store_dir() / "quarantine.json.corrupt-20300101T000000Z").value_or(""), "{oops");
}

TEST_F(QuarantineStoreTest, OpenCreatesTheFolderButNoRecord) {
  QuarantineStore store = open();
  EXPECT_EQ(test::file_mode(store_dir() / "quarantine"), 0700u);
  EXPECT_FALSE(fs::exists(store_dir() / "quarantine.json"));
  EXPECT_EQ(store.snapshot(), QuarantineInfo{});
}

struct CorruptCase {
  const char* name;
  std::string content;
};

class QuarantineCorruptTest : public QuarantineStoreTest,
                              public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(QuarantineCorruptTest, MovesTheRecordAsideAndStartsEmpty) {
  dir_.write("data/quarantine.json", GetParam().content);
  QuarantineStore store = open();
  EXPECT_EQ(store.snapshot(), QuarantineInfo{});
  EXPECT_FALSE(fs::exists(store_dir() / "quarantine.json"));
  EXPECT_EQ(files::read_file(store_dir() / "quarantine.json.corrupt-20300101T000000Z").value_or(""),
            GetParam().content);
  EXPECT_TRUE(logged(logs_, "Failed to read quarantine.json, starting fresh"));
}

const std::string kEntryMissingStatus = R"({"total_items":0,"files_quarantined":0,"processes_quarantined":0,
  "items_this_week":0,"items":[{"id":"i","name":"n","item_type":"file","original_path":"/a",
  "quarantine_path":"/q","quarantine_date":"","source":"s","threat_level":"manual",
  "detection_reason":"r","detection_engine":"e"}]})";

const CorruptCase kCorruptCases[] = {
    {"not_json", "{oops"},
    {"not_utf8", "{\"total_items\":\xff}"},
    {"empty_object", "{}"},
    {"counter_too_large",
     R"({"total_items":4294967296,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0,"items":[]})"},
    {"entry_without_status", kEntryMissingStatus},
    {"trailing_text",
     R"({"total_items":0,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0,"items":[]} x)"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineCorruptTest, testing::ValuesIn(kCorruptCases), test::CaseName{});

TEST_F(QuarantineStoreTest, ReportsStoreFilesThatNoEntryNamesAndKeepsThem) {
  QuarantineStore store = open();
  const QuarantineEntry e = quarantine(store, victim("a.txt"));
  const fs::path stray = dir_.write("data/quarantine/left-by-a-crash.quarantined", "x");
  logs_.clear();
  EXPECT_EQ(QuarantineStore::report_unrecorded_files(store_dir()), std::vector<fs::path>{stray});
  const std::optional<log::Record> warned =
      logs_.find("Quarantined file named by no entry of quarantine.json");
  ASSERT_TRUE(warned);
  EXPECT_EQ(test::field(*warned, "path"), stray.string());
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(e.quarantine_path));
}

// A record that cannot be read for a passing reason stays in place and is never written over.
TEST_F(QuarantineStoreTest, AnUnreadableRecordIsLeftInPlaceAndRefusesChanges) {
  fs::create_directories(store_dir() / "quarantine.json");
  QuarantineStore store = open();
  ASSERT_TRUE(store.load_error());
  EXPECT_TRUE(logged(logs_, "Failed to read quarantine.json, left in place"));
  const std::string path = victim("a.txt");
  Result<QuarantineEntry> refused = store.quarantine_file(path, "h");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("quarantine.json could not be read, nothing changed"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(store.release("any"));
  EXPECT_FALSE(store.delete_item("any"));
  store.persist();
  EXPECT_TRUE(fs::is_directory(store_dir() / "quarantine.json"));
}

// When the record cannot take the moved file, the file goes back where it was with its mode,
// and the record still names the path as pending.
TEST_F(QuarantineStoreTest, RecordWriteFailureAfterTheMoveMovesTheFileBack) {
  // The size of the record once the file is quarantined, from a twin run: the paths, the
  // date, the id's length and the digest are the same.
  TempDir twin_dir;
  ASSERT_EQ(twin_dir.path().string().size(), dir_.path().string().size());
  const fs::path twin_victim = twin_dir.write("victims/tool.sh", "#!/bin/sh");
  ::chmod(twin_victim.c_str(), 0750);
  QuarantineStore twin = QuarantineStore::open(twin_dir.path() / "data", clock_);
  ASSERT_EQ(quarantine(twin, twin_victim.string()).status, "quarantined");
  const auto quarantined_size = fs::file_size(twin.record_file());

  const std::string path = victim("tool.sh", "#!/bin/sh", 0750);
  QuarantineStore store = open();
  const pid_t child = ::fork();
  if (child == 0) {
    // The pending record fits ("pending" is four bytes shorter than "quarantined"); the
    // quarantined one does not.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{quarantined_size - 2, quarantined_size - 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Result<QuarantineEntry> e = store.quarantine_file(path, "host-1");
    const bool moved_back =
        !e && e.error().chain().find("could not be written after the move; the file was moved back") !=
                  std::string::npos;
    ::_exit(moved_back ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(path), "#!/bin/sh");
  EXPECT_EQ(test::file_mode(path), 0750u);
  EXPECT_TRUE(fs::is_empty(store.quarantine_dir()));
  const QuarantineInfo on_disk = open().snapshot();
  ASSERT_EQ(on_disk.items.size(), 1u);
  EXPECT_EQ(on_disk.items[0].status, "pending");
  EXPECT_EQ(on_disk.items[0].original_path, path);
}

// A copy across file systems takes the owner of the file before its mode, both ways: a
// user's set-user-id file never comes back as root's with the bit.
TEST_F(QuarantineStoreTest, ReleaseAcrossFileSystemsKeepsTheOwnerOfASetUidFile) {
  struct stat here {
  }, there{};
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path folder = fs::path("/dev/shm") / ("quarantine-test-" + dir_.path().filename().string());
  fs::create_directory(folder);
  const fs::path path = folder / "tool";
  { std::ofstream(path) << "#!/bin/sh"; }
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);

  QuarantineStore store = open();
  const QuarantineEntry e = quarantine(store, path.string());
  ASSERT_EQ(e.status, "quarantined");
  EXPECT_EQ(e.mode_origine, 04755u);
  struct stat kept {};
  ASSERT_EQ(::stat(e.quarantine_path.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, 65534u);
  EXPECT_EQ(kept.st_mode & 07777, 0400u);

  ASSERT_TRUE(store.release(e.id));
  struct stat back {};
  ASSERT_EQ(::stat(path.c_str(), &back), 0);
  EXPECT_EQ(back.st_uid, 65534u);
  EXPECT_EQ(back.st_mode & 07777, 04755u);
  EXPECT_EQ(test::read_file(path), "#!/bin/sh");
  fs::remove_all(folder);
}

// A clock that runs `on_read` each time the store reads the wall time, which it does between
// the steps of its work: a test acts there, or stops the process there.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::function<void()> on_read) : on_read_(std::move(on_read)) {}
  UtcTime now_utc() const override {
    on_read_();
    return clock_.now_utc();
  }
  std::chrono::steady_clock::time_point now_steady() const override { return clock_.now_steady(); }

 private:
  ManualClock clock_;
  std::function<void()> on_read_;
};

// Runs `work` in a child process that is killed (SIGKILL) at the first read of the clock
// after `stop_when` holds; true when it was.
bool killed_during(const std::function<void(std::shared_ptr<const Clock>)>& work,
                   const std::function<bool()>& stop_when) {
  const pid_t child = ::fork();
  if (child == 0) {
    work(std::make_shared<SteppingClock>([&] {
      if (stop_when()) ::raise(SIGKILL);
    }));
    ::_exit(0);
  }
  int status = -1;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

enum class Stop { AfterTheMove, AfterTheMoveBack, AfterTheMoveBackThenChanged };

struct StoppedCase {
  const char* name;
  Stop stop;
  const char* status_before;  // in the record the stopped run left
  const char* status_after;   // once start-up has settled it
  bool in_store;              // where the file is
};

class QuarantineStoppedTest : public QuarantineStoreTest,
                              public ::testing::WithParamInterface<StoppedCase> {};

// A run killed between a move and the record write leaves the record saying the opposite of
// where the file is; start-up brings the record in line (and only when the file is the one
// recorded).
TEST_P(QuarantineStoppedTest, StartUpSettlesTheRecordWithTheFile) {
  const StoppedCase& c = GetParam();
  const std::string path = victim("tool.sh", "#!/bin/sh", 0750);
  const fs::path folder = store_dir() / "quarantine";
  if (c.stop == Stop::AfterTheMove) {
    ASSERT_TRUE(killed_during(
        [&](std::shared_ptr<const Clock> clock) {
          (void)QuarantineStore::open(store_dir(), clock).quarantine_file(path, "host-1");
        },
        [&] { return !fs::is_empty(folder); }));
  } else {
    QuarantineStore store = open();
    const std::string id = quarantine(store, path).id;
    ASSERT_TRUE(killed_during(
        [&](std::shared_ptr<const Clock> clock) {
          (void)QuarantineStore::open(store_dir(), clock).release(id);
        },
        [&] { return fs::exists(path); }));
    if (c.stop == Stop::AfterTheMoveBackThenChanged) victim("tool.sh", "#!/bin/sh\nrm -rf ~\n", 0750);
  }
  const QuarantineEntry stopped = open().snapshot().items.at(0);
  ASSERT_EQ(stopped.status, c.status_before);
  ASSERT_EQ(fs::exists(stopped.quarantine_path), c.in_store);
  ASSERT_EQ(fs::exists(path), !c.in_store);

  logs_.clear();
  const bool changes = std::string_view(c.status_before) != c.status_after;
  EXPECT_EQ(QuarantineStore::settle_interrupted_work(store_dir(), clock_), changes ? 1u : 0u);
  const QuarantineInfo settled = open().snapshot();
  EXPECT_EQ(settled.items.at(0).status, c.status_after);
  EXPECT_EQ(settled.total_items, std::string_view(c.status_after) == "released" ? 0u : 1u);
  EXPECT_EQ(test::file_mode(c.in_store ? fs::path(stopped.quarantine_path) : fs::path(path)),
            c.in_store ? 0400u : 0750u);
  // One WARN: the change, or why the entry is left as it is.
  EXPECT_EQ(logs_.records().size(), 1u);
  // Settled once, nothing is left to settle.
  EXPECT_EQ(QuarantineStore::settle_interrupted_work(store_dir(), clock_), 0u);
}

const StoppedCase kStoppedCases[] = {
    {"quarantine_stopped_after_the_move", Stop::AfterTheMove, "pending", "quarantined", true},
    {"release_stopped_after_the_move_back", Stop::AfterTheMoveBack, "quarantined", "released", false},
    {"release_stopped_then_the_file_changed", Stop::AfterTheMoveBackThenChanged, "quarantined", "quarantined",
     false},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineStoppedTest, testing::ValuesIn(kStoppedCases), test::CaseName{});

// A later quarantine of the path finds the file of a stopped run in the quarantine folder:
// that entry is the quarantined file, and a new file at the path gets an entry of its own.
TEST_F(QuarantineStoreTest, QuarantineAfterAStopFindsTheMovedFile) {
  const std::string path = victim("evil.bin", "first", 0644);
  const fs::path folder = store_dir() / "quarantine";
  ASSERT_TRUE(killed_during(
      [&](std::shared_ptr<const Clock> clock) {
        (void)QuarantineStore::open(store_dir(), clock).quarantine_file(path, "host-1");
      },
      [&] { return !fs::is_empty(folder); }));
  QuarantineStore store = open();
  const QuarantineEntry stopped = store.snapshot().items.at(0);
  ASSERT_EQ(stopped.status, "pending");

  std::string not_moved = "stale";
  Result<QuarantineEntry> again = store.quarantine_file(path, "host-1", &not_moved);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->id, stopped.id);
  EXPECT_EQ(again->status, "quarantined");
  EXPECT_EQ(not_moved, "");
  EXPECT_EQ(test::file_mode(stopped.quarantine_path), 0400u);
  EXPECT_EQ(open().snapshot().items.at(0).status, "quarantined");

  victim("evil.bin", "second", 0644);
  const QuarantineEntry second = quarantine(store, path);
  EXPECT_NE(second.id, stopped.id);
  EXPECT_EQ(second.status, "quarantined");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(test::read_file(second.quarantine_path), "second");
  EXPECT_EQ(test::read_file(stopped.quarantine_path), "first");
  EXPECT_EQ(open().snapshot().total_items, 2u);
}

struct LinkedCase {
  const char* name;
  bool across_file_systems;
};

class QuarantineLinkedWhileMovingTest : public QuarantineStoreTest,
                                        public ::testing::WithParamInterface<LinkedCase> {};

// A hard link made after the file was opened and counted keeps it within reach however it
// moves (a rename, or a copy to another file system and the removal of the original): it
// goes back to its path, and the entry stays pending.
TEST_P(QuarantineLinkedWhileMovingTest, TheFileGoesBack) {
  fs::path store = store_dir();
  if (GetParam().across_file_systems) {
    struct stat here {
    }, there{};
    if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev) {
      GTEST_SKIP() << "no second file system at /dev/shm";
    }
    store = fs::path("/dev/shm") / ("quarantine-test-" + dir_.path().filename().string());
  }
  const std::string path = victim("evil.bin", "payload", 0640);
  const fs::path link = dir_.path() / "victims" / "kept-name";
  auto clock = std::make_shared<SteppingClock>([&] {
    std::error_code ec;
    if (fs::exists(path) && !fs::exists(link)) fs::create_hard_link(path, link, ec);
  });
  std::string not_moved;
  Result<QuarantineEntry> e;
  {
    QuarantineStore quarantine_store = QuarantineStore::open(store, clock);
    e = quarantine_store.quarantine_file(path, "host-1", &not_moved);
  }
  const QuarantineInfo recorded = QuarantineStore::open(store, clock_).snapshot();
  const bool store_empty = fs::is_empty(store / "quarantine");
  if (GetParam().across_file_systems) fs::remove_all(store);

  ASSERT_TRUE(e) << e.error().chain();
  EXPECT_TRUE(fs::exists(link));
  EXPECT_EQ(e->status, "pending");
  EXPECT_NE(not_moved.find("has 2 hard links"), std::string::npos) << not_moved;
  EXPECT_EQ(test::read_file(path), "payload");
  EXPECT_EQ(test::file_mode(path), 0640u);
  EXPECT_TRUE(store_empty);
  ASSERT_EQ(recorded.items.size(), 1u);
  EXPECT_EQ(recorded.items[0].status, "pending");
}

const LinkedCase kLinkedCases[] = {
    {"same_file_system", false},
    {"across_file_systems", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineLinkedWhileMovingTest, testing::ValuesIn(kLinkedCases),
                         test::CaseName{});

// ---- A run killed at each step of its work, then start-up ----

// The folder on a second file system (/dev/shm on the test machines) that a test's store
// lives in, so that its moves copy; removed with everything in it.
class SecondFileSystem {
 public:
  explicit SecondFileSystem(const fs::path& beside) {
    struct stat here {
    }, there{};
    if (::stat(beside.c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 &&
        here.st_dev != there.st_dev) {
      path_ = fs::path("/dev/shm") / ("quarantine-test-" + beside.filename().string());
    }
  }
  ~SecondFileSystem() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  SecondFileSystem(const SecondFileSystem&) = delete;
  SecondFileSystem& operator=(const SecondFileSystem&) = delete;
  bool available() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The step a forked child is killed at (read by the step hook in the child only).
std::string kill_at_step;

// Runs `work` in a child process that is killed (SIGKILL) when its work passes the step
// `step`, or, for the step "copying", ended by the file-size limit (SIGXFSZ) once a copy
// has written `limit` bytes. True when it was killed.
bool killed_at(const std::string& step, const std::function<void()>& work, rlim_t limit = 64 * 1024) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (step == "copying") {
      const rlimit none{0, 0};
      const rlimit file_size{limit, limit};
      ::signal(SIGXFSZ, SIG_DFL);
      if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(2);
    } else {
      kill_at_step = step;
      detail::set_quarantine_step_hook([](std::string_view passed) {
        if (passed == kill_at_step) ::raise(SIGKILL);
      });
    }
    work();
    ::_exit(0);
  }
  int status = -1;
  if (::waitpid(child, &status, 0) != child || !WIFSIGNALED(status)) return false;
  return WTERMSIG(status) == (step == "copying" ? SIGXFSZ : SIGKILL);
}

// A file's content as a test expects it: 256 KiB, more than a copy writes before the
// file-size limit of "copying" stops it.
std::string large_content() {
  std::string content(256 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  return content;
}

enum class Work { kQuarantine, kRelease, kDelete };

struct KilledCase {
  const char* name;
  Work work;
  const char* step;     // where the run is killed
  const char* settled;  // the status start-up leaves; "" when the entry is gone
};

class QuarantineKilledTest : public QuarantineStoreTest, public ::testing::WithParamInterface<KilledCase> {};

// A quarantine and a release across file systems, and a deletion, killed at each of their
// steps: start-up leaves each in one true state (the file whole where the record says it is,
// nothing else left but, for a deletion, a file no entry names), and the item, released,
// gives back the original bytes and mode.
TEST_P(QuarantineKilledTest, StartUpSettlesEachStepToOneTrueState) {
  const KilledCase& c = GetParam();
  SecondFileSystem other(dir_.path());
  if (!other.available()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path store = other.path();
  const fs::path folder = store / "quarantine";
  const std::string content = large_content();
  const std::string path = victim("evil.bin", content, 0640);
  const fs::path victims = fs::path(path).parent_path();

  std::string id;
  if (c.work == Work::kQuarantine) {
    ASSERT_TRUE(
        killed_at(c.step, [&] { (void)QuarantineStore::open(store, clock_).quarantine_file(path, "h"); }));
    const QuarantineInfo stopped = QuarantineStore::open(store, clock_).snapshot();
    ASSERT_EQ(stopped.items.size(), 1u);
    id = stopped.items[0].id;
  } else {
    QuarantineStore before = QuarantineStore::open(store, clock_);
    id = quarantine(before, path).id;
    ASSERT_EQ(before.snapshot().items.at(0).status, "quarantined");
    ASSERT_TRUE(killed_at(c.step, [&] {
      QuarantineStore killed = QuarantineStore::open(store, clock_);
      (void)(c.work == Work::kRelease ? killed.release(id) : killed.delete_item(id));
    }));
  }

  // Whatever the stop, a file under its own name, in the folder or at the original path, is
  // whole; a copy cut short has only its temporary name.
  for (const fs::path& kept : {folder, victims}) {
    for (const std::string& name : names_in(kept)) {
      if (name.starts_with(".")) continue;
      EXPECT_EQ(test::read_file(kept / name), content) << name << " is not whole";
    }
  }
  if (std::string_view(c.step) == "copying") {
    const fs::path copying = c.work == Work::kQuarantine ? folder : victims;
    const std::vector<std::string> names = names_in(copying);
    const auto cut_short =
        std::ranges::find_if(names, [](const std::string& n) { return n.ends_with(".part"); });
    ASSERT_NE(cut_short, names.end());
    EXPECT_EQ(fs::file_size(copying / *cut_short), 64u * 1024u);
  }

  logs_.clear();
  QuarantineStore::settle_interrupted_work(store, clock_);
  const QuarantineInfo settled = QuarantineStore::open(store, clock_).snapshot();
  EXPECT_FALSE(fs::exists(store / kReleaseIntentFileName));
  for (const std::string& name : names_in(victims))
    EXPECT_EQ(name, "evil.bin") << "left beside the original path";
  const std::string status = settled.items.empty() ? "" : settled.items[0].status;
  ASSERT_EQ(status, c.settled);
  if (status.empty()) {
    // A deletion recorded: its file, named by no entry, is left for a look and named.
    const std::vector<fs::path> unnamed = QuarantineStore::report_unrecorded_files(store);
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(test::read_file(unnamed[0]), content);
    return;
  }
  const QuarantineEntry& e = settled.items[0];
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(settled.total_items, status == "released" ? 0u : 1u);
  EXPECT_TRUE(QuarantineStore::report_unrecorded_files(store).empty());
  if (status == "quarantined") {
    EXPECT_EQ(names_in(folder), std::vector<std::string>{fs::path(e.quarantine_path).filename().string()});
    EXPECT_EQ(test::read_file(e.quarantine_path), content);
    EXPECT_EQ(test::file_mode(e.quarantine_path), 0400u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  } else {
    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_EQ(test::read_file(path), content);
    EXPECT_EQ(test::file_mode(path), 0640u);
  }

  // Carried to its end, the work gives the file back as it was.
  QuarantineStore again = QuarantineStore::open(store, clock_);
  if (status == "pending") {
    EXPECT_EQ(quarantine(again, path).status, "quarantined");
    EXPECT_EQ(again.snapshot().items.size(), 1u);
  }
  if (status != "released") {
    ASSERT_TRUE(again.release(id));
  }
  EXPECT_EQ(test::read_file(path), content);
  EXPECT_EQ(test::file_mode(path), 0640u);
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_EQ(QuarantineStore::open(store, clock_).snapshot().items.at(0).status, "released");
}

const KilledCase kKilledCases[] = {
    {"quarantine_during_the_copy", Work::kQuarantine, "copying", "pending"},
    {"quarantine_after_the_copy_is_flushed", Work::kQuarantine, "copy synced", "pending"},
    {"quarantine_after_the_copy_is_named", Work::kQuarantine, "copy linked", "pending"},
    {"quarantine_after_the_temporary_name_goes", Work::kQuarantine, "copy in place", "pending"},
    {"quarantine_after_the_original_goes", Work::kQuarantine, "source removed", "quarantined"},
    {"release_after_its_intent", Work::kRelease, "release intent written", "quarantined"},
    {"release_during_the_copy", Work::kRelease, "copying", "quarantined"},
    {"release_after_the_copy_is_flushed", Work::kRelease, "copy synced", "quarantined"},
    {"release_after_the_copy_is_named", Work::kRelease, "copy linked", "released"},
    {"release_after_the_temporary_name_goes", Work::kRelease, "copy in place", "released"},
    {"release_after_the_quarantined_file_goes", Work::kRelease, "source removed", "released"},
    {"release_after_the_record", Work::kRelease, "release recorded", "released"},
    {"delete_after_the_record", Work::kDelete, "delete recorded", ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineKilledTest, testing::ValuesIn(kKilledCases), test::CaseName{});

// What a stop may have left in the quarantine folder beside a pending entry, older runs
// included (they copied straight to the final name).
enum class Kept { kNothing, kWhole, kCutShort, kCutShortUnderTemporaryName };

struct LeftCase {
  const char* name;
  bool digest;    // the entry has the file's digest
  bool original;  // the original still stands at its path
  Kept kept;
  const char* status;  // after start-up
  Kept after;          // what is left in the folder after start-up
  const char* log;     // the WARN that says what was done; nullptr: nothing logged
};

class QuarantineLeftInFolderTest : public QuarantineStoreTest,
                                   public ::testing::WithParamInterface<LeftCase> {};

// An entry is settled as quarantined only when the file in the folder is the one recorded
// and its original path no longer holds it; where the original stands, a copy goes and the
// entry stays pending; what cannot be proven is left as it is.
TEST_P(QuarantineLeftInFolderTest, StartUpKeepsOnlyWhatItCanProve) {
  const LeftCase& c = GetParam();
  const std::string content = large_content();
  const std::string path = victim("evil.bin", content, 0640);
  QuarantineStore::open(store_dir(), clock_);
  QuarantineEntry e;
  e.id = "2b1f4c7e-0d3a-4e5b-9c6d-7e8f9a0b1c2d";
  e.name = "evil.bin";
  e.item_type = "file";
  e.original_path = path;
  e.quarantine_path = (store_dir() / "quarantine" / (e.id + ".bin.quarantined")).string();
  e.status = "pending";
  e.mode_origine = 0640;
  if (c.digest) e.file_hash = crypto::sha256_hex(std::string_view(content));
  QuarantineInfo info;
  info.items.push_back(e);
  dir_.write("data/quarantine.json", quarantine_info_json(info));
  const fs::path temporary = store_dir() / "quarantine" / ("." + e.id + ".bin.quarantined.part");
  if (c.kept == Kept::kWhole) dir_.write("data/quarantine/" + e.id + ".bin.quarantined", content);
  if (c.kept == Kept::kCutShort)
    dir_.write("data/quarantine/" + e.id + ".bin.quarantined", content.substr(0, 4096));
  if (c.kept == Kept::kCutShortUnderTemporaryName)
    dir_.write(fs::relative(temporary, dir_.path()), content.substr(0, 4096));
  if (!c.original) fs::remove(path);

  QuarantineStore::settle_interrupted_work(store_dir(), clock_);
  EXPECT_EQ(open().snapshot().items.at(0).status, c.status);
  EXPECT_EQ(fs::exists(path), c.original);
  if (c.original) {
    EXPECT_EQ(test::read_file(path), content);
    EXPECT_EQ(test::file_mode(path), 0640u);
  }
  switch (c.after) {
    case Kept::kNothing:
      EXPECT_TRUE(names_in(store_dir() / "quarantine").empty());
      break;
    case Kept::kWhole:
      EXPECT_EQ(test::read_file(e.quarantine_path), content);
      break;
    case Kept::kCutShort:
      EXPECT_EQ(test::read_file(e.quarantine_path), content.substr(0, 4096));
      break;
    case Kept::kCutShortUnderTemporaryName:
      EXPECT_EQ(test::read_file(temporary), content.substr(0, 4096));
      break;
  }
  if (c.log == nullptr) {
    EXPECT_TRUE(logs_.records().empty());
  } else {
    EXPECT_TRUE(logged(logs_, c.log)) << c.log;
  }
}

constexpr const char* kCopyRemoved = "Copy in the quarantine folder removed: the original stands at its path";
constexpr const char* kFoundMoved = "Item found in the quarantine folder, recorded as quarantined";
constexpr const char* kNotProven =
    "Item left as pending: its file in the quarantine folder is not proven to be the one recorded";

const LeftCase kLeftCases[] = {
    {"cut_short_beside_the_original", true, true, Kept::kCutShort, "pending", Kept::kNothing, kCopyRemoved},
    {"whole_beside_the_original", true, true, Kept::kWhole, "pending", Kept::kNothing, kCopyRemoved},
    {"cut_short_under_its_temporary_name", true, true, Kept::kCutShortUnderTemporaryName, "pending",
     Kept::kNothing, kCopyRemoved},
    {"whole_and_the_original_gone", true, false, Kept::kWhole, "quarantined", Kept::kWhole, kFoundMoved},
    {"cut_short_and_the_original_gone", true, false, Kept::kCutShort, "pending", Kept::kCutShort, kNotProven},
    {"cut_short_under_its_temporary_name_and_the_original_gone", true, false,
     Kept::kCutShortUnderTemporaryName, "pending", Kept::kCutShortUnderTemporaryName,
     "Copy cut short left in the quarantine folder: no original stands at its path"},
    {"nothing_in_the_folder", true, true, Kept::kNothing, "pending", Kept::kNothing, nullptr},
    {"without_digest_beside_the_original", false, true, Kept::kWhole, "pending", Kept::kWhole, kNotProven},
    {"without_digest_and_the_original_gone", false, false, Kept::kWhole, "quarantined", Kept::kWhole,
     kFoundMoved},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineLeftInFolderTest, testing::ValuesIn(kLeftCases), test::CaseName{});

// An original path that cannot be looked at (a link on the way that a user could have
// placed) proves nothing: the entry stays pending and its file stays in the folder.
TEST_F(QuarantineStoreTest, StartUpLeavesAnEntryWhoseOriginalPathCannotBeLookedAt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  const std::string content = "payload";
  victim("evil.bin", content, 0640);
  const fs::path linked = dir_.path() / "linked";
  fs::create_directory_symlink(dir_.path() / "victims", linked);
  ASSERT_EQ(::lchown(linked.c_str(), 65534, 65534), 0);
  QuarantineStore::open(store_dir(), clock_);
  QuarantineEntry e;
  e.id = "7d0e2a4b-5c6d-4e7f-8a9b-0c1d2e3f4a5b";
  e.name = "evil.bin";
  e.item_type = "file";
  e.original_path = (linked / "evil.bin").string();
  e.quarantine_path = (store_dir() / "quarantine" / (e.id + ".bin.quarantined")).string();
  e.file_hash = crypto::sha256_hex(std::string_view(content));
  e.status = "pending";
  QuarantineInfo info;
  info.items.push_back(e);
  dir_.write("data/quarantine.json", quarantine_info_json(info));
  dir_.write("data/quarantine/" + e.id + ".bin.quarantined", content);

  EXPECT_EQ(QuarantineStore::settle_interrupted_work(store_dir(), clock_), 0u);
  EXPECT_EQ(open().snapshot().items.at(0).status, "pending");
  EXPECT_EQ(test::read_file(e.quarantine_path), content);
  EXPECT_TRUE(logged(logs_, "Item left as it is: its original path cannot be looked at"));
}

struct BackHomeCase {
  const char* name;
  bool intent;         // a release intent names the entry
  bool digest;         // the entry has the file's digest (the collector's items may not)
  bool same_file;      // the file at the original path is the one that was in the folder
  const char* status;  // after start-up
};

class QuarantineBackHomeTest : public QuarantineStoreTest,
                               public ::testing::WithParamInterface<BackHomeCase> {};

// A "quarantined" entry whose file is gone from the folder while a file stands at its
// original path: only a release under way, by its intent and the digest it noted, makes it
// "released". Without one (a deleted item whose file was dropped there again) the entry and
// the file are left as they are.
TEST_P(QuarantineBackHomeTest, OnlyAReleaseUnderWayMarksItReleased) {
  const BackHomeCase& c = GetParam();
  const std::string content = "#!/bin/sh\nexec payload\n";
  const std::string path = victim("dropper.sh", content, 0755);
  QuarantineStore store = open();
  QuarantineEntry e = quarantine(store, path);
  if (!c.digest) {
    QuarantineInfo info = store.snapshot();
    info.items[0].file_hash.reset();
    dir_.write("data/quarantine.json", quarantine_info_json(info));
  }
  // The file stands at its original path again, with the store's mode.
  fs::rename(e.quarantine_path, path);
  if (!c.same_file) {
    fs::remove(path);
    victim("dropper.sh", "#!/bin/sh\nexec other\n", 0400);
  }
  if (c.intent) {
    dir_.write(
        fs::path("data") / kReleaseIntentFileName,
        R"({"id":")" + e.id + R"(","sha256":")" + crypto::sha256_hex(std::string_view(content)) + R"("})");
  }

  QuarantineStore::settle_interrupted_work(store_dir(), clock_);
  const QuarantineInfo settled = open().snapshot();
  EXPECT_EQ(settled.items.at(0).status, c.status);
  const bool released = std::string_view(c.status) == "released";
  EXPECT_EQ(test::file_mode(path), released ? 0755u : 0400u);
  EXPECT_EQ(settled.total_items, released ? 0u : 1u);
  EXPECT_FALSE(fs::exists(store_dir() / kReleaseIntentFileName));
  EXPECT_TRUE(logged(
      logs_,
      released ? "Item found back at its original path, recorded as released"
               : (c.intent ? "Item left as it is: a release was under way, but its file is "
                             "neither in the quarantine folder nor recognised at its original path"
                           : "Item recorded as quarantined, but its file is not in the quarantine folder")));
}

const BackHomeCase kBackHomeCases[] = {
    {"release_under_way", true, true, true, "released"},
    {"release_under_way_without_digest", true, false, true, "released"},
    {"release_under_way_then_another_file", true, true, false, "quarantined"},
    {"no_release_the_same_bytes_dropped_again", false, true, true, "quarantined"},
    {"no_release_without_digest", false, false, true, "quarantined"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineBackHomeTest, testing::ValuesIn(kBackHomeCases), test::CaseName{});

// Start-up reads files within one allowance: what does not fit is left as it is (the intent
// too, for the next start) and named in a WARN; the next start with room settles it.
TEST_F(QuarantineStoreTest, StartUpReadsWithinItsAllowance) {
  const std::string content = large_content();
  const std::string path = victim("evil.bin", content, 0640);
  QuarantineStore store = open();
  const QuarantineEntry e = quarantine(store, path);
  fs::rename(e.quarantine_path, path);
  dir_.write(fs::path("data") / kReleaseIntentFileName,
             R"({"id":")" + e.id + R"(","sha256":")" + *e.file_hash + R"("})");

  SettleAllowance short_of_one_file(content.size() - 1);
  EXPECT_EQ(QuarantineStore::settle_interrupted_work(store_dir(), clock_, &short_of_one_file), 0u);
  EXPECT_EQ(short_of_one_file.left(), content.size() - 1);
  EXPECT_TRUE(logged(logs_, "Item left as it is: its file is beyond what start-up may still read"));
  EXPECT_EQ(open().snapshot().items.at(0).status, "quarantined");
  EXPECT_TRUE(fs::exists(store_dir() / kReleaseIntentFileName));

  SettleAllowance room(content.size());
  EXPECT_EQ(QuarantineStore::settle_interrupted_work(store_dir(), clock_, &room), 1u);
  EXPECT_EQ(room.left(), 0u);
  EXPECT_EQ(open().snapshot().items.at(0).status, "released");
  EXPECT_FALSE(fs::exists(store_dir() / kReleaseIntentFileName));
}

// A release under way whose original path cannot be looked at (a link on the way that a user
// could have placed) while its file is gone from the folder may have landed: the entry and
// the intent stay for a start that can look, which then marks it released.
TEST_F(QuarantineStoreTest, AReleaseWhoseOriginalPathCannotBeLookedAtKeepsItsIntent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  const std::string content = "payload";
  QuarantineStore store = open();
  const QuarantineEntry moved = quarantine(store, victim("evil.bin", content, 0640));
  // The release moved the file home, then stopped; the folder on the way is now reached
  // through a link of another user's.
  const fs::path home = dir_.path() / "home";
  fs::create_directory(home);
  fs::rename(moved.quarantine_path, home / "evil.bin");
  const fs::path linked = dir_.path() / "linked";
  fs::create_directory_symlink(home, linked);
  ASSERT_EQ(::lchown(linked.c_str(), 65534, 65534), 0);
  QuarantineInfo info = store.snapshot();
  info.items.at(0).original_path = (linked / "evil.bin").string();
  dir_.write("data/quarantine.json", quarantine_info_json(info));
  dir_.write(fs::path("data") / kReleaseIntentFileName,
             R"({"id":")" + moved.id + R"(","sha256":")" + *moved.file_hash + R"("})");

  EXPECT_EQ(QuarantineStore::settle_interrupted_work(store_dir(), clock_), 0u);
  EXPECT_EQ(open().snapshot().items.at(0).status, "quarantined");
  EXPECT_TRUE(fs::exists(store_dir() / kReleaseIntentFileName));
  EXPECT_TRUE(logged(logs_, "Item left as it is: its original path cannot be looked at"));

  // The folder is reached directly again: the file moved back is recognised.
  fs::remove(linked);
  fs::rename(home, linked);
  EXPECT_EQ(QuarantineStore::settle_interrupted_work(store_dir(), clock_), 1u);
  EXPECT_EQ(open().snapshot().items.at(0).status, "released");
  EXPECT_EQ(test::read_file(linked / "evil.bin"), content);
  EXPECT_FALSE(fs::exists(store_dir() / kReleaseIntentFileName));
}

// A deletion is written to the record before its file goes: a record that cannot be written
// fails the deletion and keeps both the entry and its file.
TEST_F(QuarantineStoreTest, ADeletionThatCannotBeRecordedRemovesNothing) {
  QuarantineStore store = open();
  const QuarantineEntry e = quarantine(store, victim("a.txt"));
  const QuarantineEntry kept = quarantine(store, victim("b.txt"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(2);
    Status deleted = store.delete_item(e.id);
    const bool refused = !deleted && deleted.error().chain().find("not deleted") != std::string::npos &&
                         fs::exists(e.quarantine_path) && store.snapshot().items.size() == 2 &&
                         store.snapshot().items[0].id == e.id;
    ::_exit(refused ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(e.quarantine_path));
  EXPECT_EQ(open().snapshot().items.size(), 2u);
  EXPECT_EQ(open().snapshot().items[1], kept);
}

// ---- A user of another uid at the original path of a release ----

// Runs `act` in a child process that has dropped to the unprivileged user; true when it
// returned true.
bool as_user(const std::function<bool()>& act) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(test::kUnprivilegedGid, test::kUnprivilegedGid, test::kUnprivilegedGid) != 0 ||
        ::setresuid(test::kUnprivilegedUid, test::kUnprivilegedUid, test::kUnprivilegedUid) != 0) {
      ::_exit(2);
    }
    ::_exit(act() ? 0 : 1);
  }
  int status = -1;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The names in `folder` that a copy under way has: "." first, ".part" last.
std::vector<std::string> parts_in(const fs::path& folder) {
  std::vector<std::string> parts;
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with(".") && name.ends_with(".part")) parts.push_back(name);
  }
  return parts;
}

// A store on a second file system, so that a release copies its file back, and a folder of
// the unprivileged user's holding the file it quarantined.
class QuarantineUserFolderTest : public QuarantineStoreTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!other_.available()) GTEST_SKIP() << "no second file system at /dev/shm";
    ::chmod(dir_.path().c_str(), 0755);
    home_ = dir_.mkdir("home");
    ASSERT_EQ(::chown(home_.c_str(), test::kUnprivilegedUid, test::kUnprivilegedGid), 0);
  }
  // A file of the user's in the folder, quarantined into the store.
  QuarantineEntry quarantined(const std::string& name) {
    const fs::path path = dir_.write(fs::path("home") / name, content_);
    ::chown(path.c_str(), test::kUnprivilegedUid, test::kUnprivilegedGid);
    ::chmod(path.c_str(), 0640);
    QuarantineStore store = store_open();
    QuarantineEntry e = quarantine(store, path.string());
    EXPECT_EQ(e.status, "quarantined");
    return e;
  }
  QuarantineStore store_open() { return QuarantineStore::open(other_.path(), clock_); }
  // The item is kept whole, and the record says so.
  void expect_kept(const QuarantineEntry& e) {
    EXPECT_EQ(test::read_file(e.quarantine_path), content_);
    const QuarantineInfo record = store_open().snapshot();
    auto it = std::ranges::find(record.items, e.id, &QuarantineEntry::id);
    ASSERT_NE(it, record.items.end());
    EXPECT_EQ(it->status, "quarantined");
    EXPECT_FALSE(fs::exists(other_.path() / kReleaseIntentFileName));
  }

  SecondFileSystem other_{dir_.path()};
  fs::path home_;
  const std::string content_ = large_content();
};

// What the user puts at the temporary name of the copy back as soon as it is there.
enum class Racer { kSymlink, kFifo, kFolder, kRemove, kTake };

struct ReplacedCopyCase {
  const char* name;
  Racer racer;
};

// The folder and the racer of the step hook (read in this process).
struct RaceAt {
  fs::path home;
  Racer racer = Racer::kSymlink;
  std::string part;
  bool done = false;
};
RaceAt race_at;

bool user_acts(const RaceAt& at) {
  const std::string part = (at.home / at.part).string();
  const std::string lure = (at.home / "lure").string();
  switch (at.racer) {
    case Racer::kSymlink:
      return ::symlink("/etc/passwd", lure.c_str()) == 0 && ::rename(lure.c_str(), part.c_str()) == 0;
    case Racer::kFifo:
      return ::mkfifo(lure.c_str(), 0600) == 0 && ::rename(lure.c_str(), part.c_str()) == 0;
    case Racer::kFolder:
      // A folder cannot be renamed over a file: the copy goes first.
      return ::unlink(part.c_str()) == 0 && ::mkdir(lure.c_str(), 0700) == 0 &&
             ::rename(lure.c_str(), part.c_str()) == 0;
    case Racer::kRemove:
      return ::unlink(part.c_str()) == 0;
    case Racer::kTake:
      return ::rename(part.c_str(), (at.home / "mine").c_str()) == 0;
  }
  return false;
}

class QuarantineReplacedCopyTest : public QuarantineUserFolderTest,
                                   public ::testing::WithParamInterface<ReplacedCopyCase> {};

// The user replaces, removes or takes the copy back once it is flushed, before it is named:
// the release fails and says why, the item stays in the store, the record says
// "quarantined", and nothing of the user's is removed.
TEST_P(QuarantineReplacedCopyTest, TheItemStaysInTheStore) {
  const QuarantineEntry e = quarantined("evil.bin");
  race_at = RaceAt{home_, GetParam().racer, "", false};
  detail::set_quarantine_step_hook([](std::string_view step) {
    if (step != "copy synced" || race_at.done) return;
    race_at.done = true;
    const std::vector<std::string> parts = parts_in(race_at.home);
    if (parts.size() == 1) race_at.part = parts[0];
    if (!race_at.part.empty() && !as_user([] { return user_acts(race_at); })) race_at.part.clear();
  });
  Status released = store_open().release(e.id);
  detail::set_quarantine_step_hook(nullptr);
  ASSERT_FALSE(race_at.part.empty()) << "the user could not act";

  ASSERT_FALSE(released);
  EXPECT_NE(
      released.error().chain().find((home_ / race_at.part).string() + " no longer holds the copy written"),
      std::string::npos)
      << released.error().chain();
  expect_kept(e);
  struct stat at_path {};
  const bool something = ::lstat(e.original_path.c_str(), &at_path) == 0;
  EXPECT_FALSE(something && S_ISREG(at_path.st_mode)) << "a file was put at the original path";
  // What the user put there stays.
  const Racer racer = GetParam().racer;
  if (racer == Racer::kSymlink || racer == Racer::kFifo || racer == Racer::kFolder) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(home_ / race_at.part)));
  }
  if (racer == Racer::kTake) {
    EXPECT_EQ(test::read_file(home_ / "mine"), content_);
  }
}

const ReplacedCopyCase kReplacedCopyCases[] = {
    {"symbolic_link", Racer::kSymlink}, {"fifo", Racer::kFifo},  {"folder", Racer::kFolder},
    {"removed", Racer::kRemove},        {"taken", Racer::kTake},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineReplacedCopyTest, testing::ValuesIn(kReplacedCopyCases),
                         test::CaseName{});

// A racing process of the user's puts a link or a FIFO at each temporary name it sees appear
// in its folder, while the agent releases items into it: a release is answered as done only
// with the item's bytes at its original path, and every other item stays whole in the store.
TEST_F(QuarantineUserFolderTest, ARacingUserNeverCostsAnItem) {
  constexpr int kItems = 24;
  std::vector<QuarantineEntry> items;
  for (int i = 0; i < kItems; ++i) items.push_back(quarantined("evil-" + std::to_string(i) + ".bin"));

  const files::UniqueFd folder(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const pid_t racer = ::fork();
  if (racer == 0) {
    // Only system calls from here.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(test::kUnprivilegedGid, test::kUnprivilegedGid, test::kUnprivilegedGid) != 0 ||
        ::setresuid(test::kUnprivilegedUid, test::kUnprivilegedUid, test::kUnprivilegedUid) != 0) {
      ::_exit(2);
    }
    alignas(8) static char entries[16384];
    for (unsigned round = 0;; ++round) {
      ::lseek(folder.get(), 0, SEEK_SET);
      for (ssize_t n; (n = ::getdents64(folder.get(), entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
          at += entry->d_reclen;
          const std::string_view name(entry->d_name);
          if (!name.starts_with(".") || !name.ends_with(".part")) continue;
          const bool made = round % 2 == 0 ? ::symlinkat("/etc/passwd", folder.get(), ".lure") == 0
                                           : ::mkfifoat(folder.get(), ".lure", 0600) == 0;
          if (made && ::renameat(folder.get(), ".lure", folder.get(), entry->d_name) != 0)
            ::unlinkat(folder.get(), ".lure", 0);
        }
      }
    }
  }
  ASSERT_GT(racer, 0);
  std::vector<bool> released;
  for (const QuarantineEntry& e : items) released.push_back(static_cast<bool>(store_open().release(e.id)));
  ::kill(racer, SIGKILL);
  int status = -1;
  ::waitpid(racer, &status, 0);

  for (std::size_t i = 0; i < items.size(); ++i) {
    const QuarantineEntry& e = items[i];
    if (released[i]) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.original_path.c_str(), &st), 0) << e.original_path;
      // Never opened unless it is a file: a FIFO there would block the read.
      ASSERT_TRUE(S_ISREG(st.st_mode)) << e.original_path << " is " << files::file_kind(st);
      EXPECT_EQ(test::read_file(e.original_path), content_) << e.original_path;
      EXPECT_FALSE(fs::exists(e.quarantine_path));
    } else {
      expect_kept(e);
    }
  }
}

// A release killed once its copy back is flushed, while at the next start the original
// folder is reached through a link of another user's: the intent stays, and a start that
// reaches the folder removes the copy left there; the item is released afterwards.
TEST_F(QuarantineUserFolderTest, ACopyLeftByAStoppedReleaseIsRemovedByALaterStart) {
  const QuarantineEntry e = quarantined("evil.bin");
  ASSERT_TRUE(killed_at("copy synced", [&] { (void)store_open().release(e.id); }));
  const std::vector<std::string> left = parts_in(home_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(test::read_file(home_ / left[0]), content_);

  const fs::path real = dir_.path() / "home-real";
  fs::rename(home_, real);
  fs::create_directory_symlink(real, home_);
  ASSERT_EQ(::lchown(home_.c_str(), test::kUnprivilegedUid, test::kUnprivilegedGid), 0);
  EXPECT_EQ(QuarantineStore::settle_interrupted_work(other_.path(), clock_), 0u);
  EXPECT_TRUE(fs::exists(other_.path() / kReleaseIntentFileName));
  EXPECT_TRUE(logged(logs_, "Item left as it is: its original path cannot be looked at"));
  EXPECT_EQ(parts_in(real), left);

  fs::remove(home_);
  fs::rename(real, home_);
  logs_.clear();
  EXPECT_EQ(QuarantineStore::settle_interrupted_work(other_.path(), clock_), 0u);
  EXPECT_TRUE(logged(logs_, "Copy cut short removed beside the original path; the item stays in quarantine"));
  EXPECT_TRUE(parts_in(home_).empty());
  expect_kept(e);

  ASSERT_TRUE(store_open().release(e.id));
  EXPECT_EQ(test::read_file(e.original_path), content_);
  EXPECT_EQ(test::file_mode(e.original_path), 0640u);
  EXPECT_TRUE(parts_in(home_).empty());
}

// A name that the user made beforehand where the copy back was once written (the item ids
// are in the record and the log) blocks no release and is left as it is.
TEST_F(QuarantineUserFolderTest, APlantedTemporaryNameDoesNotBlockARelease) {
  const QuarantineEntry e = quarantined("evil.bin");
  const fs::path planted = home_ / ("." + fs::path(e.quarantine_path).filename().string() + ".part");
  ASSERT_TRUE(as_user([&] {
    const files::UniqueFd fd(::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd && ::write(fd.get(), "mine", 4) == 4;
  }));

  Status released = store_open().release(e.id);
  ASSERT_TRUE(released) << released.error().chain();
  EXPECT_EQ(test::read_file(e.original_path), content_);
  EXPECT_EQ(test::read_file(planted), "mine");
  EXPECT_EQ(parts_in(home_), std::vector<std::string>{planted.filename().string()});
}

// An intent of an older run names no temporary name: start-up looks at the fixed one, and
// removes there only the agent's copy of the item, never a file the user put there.
struct OldIntentCase {
  const char* name;
  bool users;  // the file at the fixed name is the user's own, not a copy of the item
};

class QuarantineOldIntentTest : public QuarantineUserFolderTest,
                                public ::testing::WithParamInterface<OldIntentCase> {};

TEST_P(QuarantineOldIntentTest, StartUpRemovesOnlyTheAgentsCopy) {
  const QuarantineEntry e = quarantined("evil.bin");
  const fs::path fixed = home_ / ("." + fs::path(e.quarantine_path).filename().string() + ".part");
  if (GetParam().users) {
    ASSERT_TRUE(as_user([&] {
      const files::UniqueFd fd(::open(fixed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      return fd && ::write(fd.get(), "mine", 4) == 4;
    }));
  } else {
    dir_.write(fs::relative(fixed, dir_.path()), content_.substr(0, 4096));
  }
  ASSERT_TRUE(files::replace_file(other_.path() / kReleaseIntentFileName,
                                  R"({"id":")" + e.id + R"(","sha256":")" + *e.file_hash + R"("})"));

  EXPECT_EQ(QuarantineStore::settle_interrupted_work(other_.path(), clock_), 0u);
  EXPECT_EQ(fs::exists(fixed), GetParam().users);
  if (GetParam().users) {
    EXPECT_EQ(test::read_file(fixed), "mine");
    EXPECT_TRUE(logged(logs_, "Left beside the original path: not a copy of the item"));
  }
  expect_kept(e);
}

const OldIntentCase kOldIntentCases[] = {
    {"the_agents_copy", false},
    {"the_users_file", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineOldIntentTest, testing::ValuesIn(kOldIntentCases),
                         test::CaseName{});

// ---- A file system without hard links ----

struct NoHardLinkCase {
  const char* name;
  bool made_before_the_rename;  // a file is made at the original path just before the copy's rename
};

class QuarantineNoHardLinkTest : public QuarantineStoreTest,
                                 public ::testing::WithParamInterface<NoHardLinkCase> {
 protected:
  void TearDown() override {
    detail::set_copy_link_error(0);
    detail::set_quarantine_step_hook(nullptr);
  }
};

std::string made_at;  // where the step hook makes a file (read in this process)

// Where no hard link can be made, the copy takes its name by a rename that replaces nothing:
// a file made at the name just before the rename is kept and the move fails.
TEST_P(QuarantineNoHardLinkTest, TheCopyNeverReplacesAName) {
  SecondFileSystem other(dir_.path());
  if (!other.available()) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string content = large_content();
  const std::string path = victim("evil.bin", content, 0640);
  detail::set_copy_link_error(EPERM);
  QuarantineStore store = QuarantineStore::open(other.path(), clock_);
  const QuarantineEntry e = quarantine(store, path);
  ASSERT_EQ(e.status, "quarantined");
  EXPECT_EQ(test::read_file(e.quarantine_path), content);
  EXPECT_FALSE(fs::exists(path));

  made_at = GetParam().made_before_the_rename ? path : "";
  detail::set_quarantine_step_hook([](std::string_view step) {
    if (step == "copy naming" && !made_at.empty()) {
      std::ofstream(made_at) << "made meanwhile";
      made_at.clear();
    }
  });
  Status released = store.release(e.id);
  if (!GetParam().made_before_the_rename) {
    ASSERT_TRUE(released) << released.error().chain();
    EXPECT_EQ(test::read_file(path), content);
    EXPECT_EQ(test::file_mode(path), 0640u);
    EXPECT_TRUE(names_in(other.path() / "quarantine").empty());
  } else {
    ASSERT_FALSE(released);
    EXPECT_NE(released.error().chain().find("File exists"), std::string::npos) << released.error().chain();
    EXPECT_EQ(test::read_file(path), "made meanwhile");
    EXPECT_EQ(test::read_file(e.quarantine_path), content);
    EXPECT_EQ(QuarantineStore::open(other.path(), clock_).snapshot().items.at(0).status, "quarantined");
  }
  EXPECT_EQ(names_in(fs::path(path).parent_path()), std::vector<std::string>{"evil.bin"});
}

const NoHardLinkCase kNoHardLinkCases[] = {
    {"nothing_at_the_name", false},
    {"a_file_made_before_the_rename", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineNoHardLinkTest, testing::ValuesIn(kNoHardLinkCases),
                         test::CaseName{});

// ---- A file that gained a name while it moved, then the run stopped ----

struct OtherNameCase {
  const char* name;
  bool path_taken;  // a file stands at the original path
};

class QuarantineOtherNameTest : public QuarantineStoreTest,
                                public ::testing::WithParamInterface<OtherNameCase> {};

// A file in the quarantine folder that has another name is within reach: start-up never
// marks it quarantined nor gives it the store's mode. It goes back to its original path
// when nothing stands there; otherwise it stays, pending.
TEST_P(QuarantineOtherNameTest, StartUpDoesNotSettleIt) {
  const std::string content = "payload";
  const std::string path = victim("evil.bin", content, 0640);
  QuarantineStore::open(store_dir(), clock_);
  QuarantineEntry e;
  e.id = "4c2d6e8f-1a3b-4c5d-8e7f-9a0b1c2d3e4f";
  e.name = "evil.bin";
  e.item_type = "file";
  e.original_path = path;
  e.quarantine_path = (store_dir() / "quarantine" / (e.id + ".bin.quarantined")).string();
  e.file_hash = crypto::sha256_hex(std::string_view(content));
  e.status = "pending";
  e.mode_origine = 0640;
  QuarantineInfo info;
  info.items.push_back(e);
  dir_.write("data/quarantine.json", quarantine_info_json(info));
  // The move was a rename; the owner made a second name on the way.
  fs::rename(path, e.quarantine_path);
  const fs::path other_name = dir_.path() / "victims" / "kept-name";
  fs::create_hard_link(e.quarantine_path, other_name);
  if (GetParam().path_taken) victim("evil.bin", "another file", 0644);

  EXPECT_EQ(QuarantineStore::settle_interrupted_work(store_dir(), clock_), 0u);
  EXPECT_EQ(open().snapshot().items.at(0).status, "pending");
  EXPECT_EQ(test::file_mode(other_name), 0640u);
  EXPECT_EQ(test::read_file(other_name), content);
  if (GetParam().path_taken) {
    EXPECT_EQ(test::read_file(path), "another file");
    EXPECT_EQ(test::read_file(e.quarantine_path), content);
    EXPECT_TRUE(logged(logs_, "Item left as pending: its file in the quarantine folder has other names"));
  } else {
    EXPECT_EQ(test::read_file(path), content);
    EXPECT_EQ(fs::hard_link_count(path), 2u);
    EXPECT_TRUE(names_in(store_dir() / "quarantine").empty());
    EXPECT_TRUE(logged(logs_, "Item moved back to its original path: its file has other names"));
  }
}

const OtherNameCase kOtherNameCases[] = {
    {"nothing_at_the_original_path", false},
    {"a_file_at_the_original_path", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineOtherNameTest, testing::ValuesIn(kOtherNameCases),
                         test::CaseName{});

// The record names other users' files: it is written 0600, an older one readable by others
// is made so at start-up and at its next write.
TEST_F(QuarantineStoreTest, TheRecordIsReadableByRootAlone) {
  QuarantineStore store = open();
  quarantine(store, victim("a.txt"));
  EXPECT_EQ(test::file_mode(store.record_file()), 0600u);

  ::chmod(store.record_file().c_str(), 0644);
  QuarantineStore::settle_interrupted_work(store_dir(), clock_);
  EXPECT_EQ(test::file_mode(store.record_file()), 0600u);

  ::chmod(store.record_file().c_str(), 0644);
  quarantine(store, victim("b.txt"));
  EXPECT_EQ(test::file_mode(store.record_file()), 0600u);
}

TEST(QuarantineJsonTest, WritesKeysInOrderWithNullsAndWithoutAnAbsentMode) {
  const std::string stored = R"({"total_items": 7, "files_quarantined": 0, "processes_quarantined": 0,
    "items_this_week": 0, "extra": 1, "items": [{"id": "i", "name": "n", "item_type": "file",
    "original_path": "/a", "quarantine_path": "/q", "quarantine_date": "d", "source": "s",
    "threat_level": "manual", "detection_reason": "r", "detection_engine": "e", "status": "pending",
    "mode_origine": null, "unknown": true}]})";
  Result<QuarantineInfo> info = parse_quarantine_info(stored);
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_EQ(info->total_items, 7u);
  EXPECT_EQ(quarantine_info_json(*info), R"({
  "total_items": 7,
  "files_quarantined": 0,
  "processes_quarantined": 0,
  "items_this_week": 0,
  "items": [
    {
      "id": "i",
      "name": "n",
      "item_type": "file",
      "original_path": "/a",
      "quarantine_path": "/q",
      "quarantine_date": "d",
      "source": "s",
      "threat_level": "manual",
      "detection_reason": "r",
      "detection_engine": "e",
      "process_id": null,
      "file_hash": null,
      "status": "pending"
    }
  ]
})");
}

// A record read entry by entry still reports the fault the whole record shows first: one that
// is no JSON document, then a missing or bad counter, then `items`, then its first bad entry.
struct ParseFaultCase {
  const char* name;
  std::string text;
  std::string error;  // the chain
};

class QuarantineParseFaultTest : public ::testing::TestWithParam<ParseFaultCase> {};

TEST_P(QuarantineParseFaultTest, IsTheFirstFaultOfTheWholeRecord) {
  Result<QuarantineInfo> info = parse_quarantine_info(GetParam().text);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().chain(), GetParam().error);
}

const std::string kCounters =
    R"("total_items":0,"files_quarantined":0,"processes_quarantined":0,"items_this_week":0)";
const std::string kGoodEntry =
    R"({"id":"i","name":"n","item_type":"file","original_path":"/a","quarantine_path":"/q",)"
    R"("quarantine_date":"d","source":"s","threat_level":"manual","detection_reason":"r",)"
    R"("detection_engine":"e","status":"quarantined"})";

const ParseFaultCase kParseFaultCases[] = {
    {"bad_entry_then_broken_text", "{" + kCounters + R"(,"items":[{"id":"i"}],"x":})",
     "expected value at line 1 column 111"},
    {"bad_entry_then_duplicate_key", "{" + kCounters + R"(,"items":[{"id":"i"}],"total_items":0})",
     "duplicate field `total_items` at line 1 column 107"},
    {"bad_entry_before_a_missing_counter", R"({"items":[{"id":"i"}],"total_items":0})",
     "missing field `files_quarantined`"},
    {"bad_entry_before_a_bad_counter",
     R"({"items":[{"id":"i"}],"total_items":-1,"files_quarantined":0,"processes_quarantined":0,)"
     R"("items_this_week":0})",
     "field `total_items` is not an unsigned 32-bit number"},
    {"items_not_a_list", "{" + kCounters + R"(,"items":{"a":[{"id":"i"}]}})", "field `items` is not a list"},
    {"first_of_two_bad_entries", "{" + kCounters + ",\"items\":[" + kGoodEntry + R"(,{"id":"i"},{"id":7}]})",
     "item 1: missing field `name`"},
    {"bad_entry_with_counters_after_the_items",
     "{\"items\":[" + kGoodEntry + R"(,{"id":7}],)" + kCounters + "}", "item 1: field `id` is not a string"},
};
INSTANTIATE_TEST_SUITE_P(Cases, QuarantineParseFaultTest, testing::ValuesIn(kParseFaultCases),
                         test::CaseName{});

TEST(QuarantineParseTest, ReadsEntriesWhereverTheCountersStand) {
  const std::string entries = "[" + kGoodEntry + "," + kGoodEntry + "]";
  for (const std::string& text :
       {"{" + kCounters + ",\"items\":" + entries + "}", "{\"items\":" + entries + "," + kCounters + "}"}) {
    Result<QuarantineInfo> info = parse_quarantine_info(text);
    ASSERT_TRUE(info) << info.error().chain();
    ASSERT_EQ(info->items.size(), 2u) << text;
    EXPECT_EQ(info->items[1].id, "i");
    EXPECT_EQ(info->items[1].status, "quarantined");
  }
}

struct RecountCase {
  const char* name;
  std::string status;
  std::string item_type;
  std::string date;
  std::uint32_t total, files, processes, week;
};

class RecountTest : public ::testing::TestWithParam<RecountCase> {};

TEST_P(RecountTest, CountsActiveItemsAndTheLastSevenDays) {
  const RecountCase& c = GetParam();
  QuarantineInfo info;
  QuarantineEntry entry;
  entry.item_type = c.item_type;
  entry.quarantine_date = c.date;
  entry.status = c.status;
  info.items.push_back(entry);
  info.recount(*parse_rfc3339("2030-01-08T00:00:00Z"));
  EXPECT_EQ(info.total_items, c.total);
  EXPECT_EQ(info.files_quarantined, c.files);
  EXPECT_EQ(info.processes_quarantined, c.processes);
  EXPECT_EQ(info.items_this_week, c.week);
}

const RecountCase kRecountCases[] = {
    {"file_at_cutoff", "quarantined", "file", "2030-01-01T00:00:00+00:00", 1, 1, 0, 1},
    {"second_before_cutoff", "pending", "file", "2029-12-31T23:59:59+00:00", 1, 1, 0, 0},
    {"other_offset_inside", "quarantined", "file", "2030-01-01T00:59:00+01:00", 1, 1, 0, 0},
    {"released_counts_in_week", "released", "file", "2030-01-07T00:00:00+00:00", 0, 0, 0, 1},
    {"released_other_case_is_active", "Released", "file", "2030-01-07T00:00:00+00:00", 1, 1, 0, 1},
    {"process", "quarantined", "process", "2030-01-07 00:00:00Z", 1, 0, 1, 1},
    {"empty_date", "quarantined", "file", "", 1, 1, 0, 0},
    {"not_a_date", "quarantined", "file", "yesterday", 1, 1, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, RecountTest, testing::ValuesIn(kRecountCases), test::CaseName{});

}  // namespace
}  // namespace quorvi::response
