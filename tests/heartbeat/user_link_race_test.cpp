// A local user swaps a folder of the path for a link in a tight loop while the agent works on
// that path as root: quarantine, release, push, pull and the lookup by hash either act inside
// the user's real folder or fail, never touch the root-owned folder the link leads to, and
// never block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/capabilities/services/file_transfer.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/response/quarantine.h"
#include "heartbeat/process_lookup.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_soc.h"
#include "tests/support/fake_soc_rmm.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/link_swapper.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;

constexpr int kRounds = 60;

// A user's home with a real folder "d" and a link "other" to a root-owned folder "system";
// the user keeps exchanging the two names.
class UserLinkRace;
struct RaceCase {
  std::string name;
  std::function<void(UserLinkRace&)> prepare;     // before the user starts swapping
  std::function<void(UserLinkRace&, int)> round;  // one operation, while the user swaps
};

class UserLinkRace : public testing::TestWithParam<RaceCase> {
 public:
  UserLinkRace() {
    ::chmod(dir_.path().c_str(), 0755);
    home_ = dir_.mkdir("home");
    system_ = dir_.mkdir("system");
    ::chmod(system_.c_str(), 0755);
    fs::create_directory(home_ / "d");
    fs::create_directory_symlink(system_, home_ / "other");
    for (const fs::path& p : {home_, home_ / "d", home_ / "other"}) {
      ::lchown(p.c_str(), test::kUnprivilegedUid, test::kUnprivilegedGid);
    }
    real_.reset(::open((home_ / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    root_file("guard", "root");
    endpoint_.server_url = soc_.base_url();
    endpoint_.verify_tls = false;
    endpoint_.api_key_provider = [] { return std::string("key"); };
    guards_.state_dir = dir_.path() / "state";
  }

  // The path as the agent is asked to work on it: through the name the user keeps swapping.
  std::string path(const std::string& name) const { return (home_ / "d" / name).string(); }
  // A file of the user in the real folder, whatever name it stands under right now.
  void user_file(const std::string& name, std::string_view content, mode_t mode = 0644) {
    files::UniqueFd fd(::openat(real_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(files::write_all(fd.get(), content));
    ::fchown(fd.get(), test::kUnprivilegedUid, test::kUnprivilegedGid);
    ::fchmod(fd.get(), mode);
  }
  std::optional<std::string> in_real(const std::string& name) const {
    Result<files::OpenedFile> file = files::open_regular_at(real_.get(), name);
    if (!file) return std::nullopt;
    Result<std::string> bytes = files::read_all(file->fd.get());
    return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
  }
  // A file of root's in the folder the link leads to.
  void root_file(const std::string& name, std::string_view content) {
    const fs::path p = dir_.write("system/" + name, content);
    ::chmod(p.c_str(), 0600);
  }
  // Every entry of the root folder with its mode and content: what the race must not change.
  std::vector<std::string> system_view() const {
    std::vector<std::string> view;
    for (const auto& entry : fs::directory_iterator(system_)) {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      view.push_back(entry.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
                     std::to_string(st.st_uid) + " " +
                     (S_ISREG(st.st_mode) ? test::read_file(entry.path()) : ""));
    }
    std::ranges::sort(view);
    return view;
  }

  test::TempDir dir_;
  fs::path home_, system_;
  files::UniqueFd real_;
  test::FakeSoc soc_;
  SocEndpoint endpoint_;
  TransferGuards guards_;
  test::FakeSystemInfo processes_;
  std::vector<std::string> ids_;
};

TEST_P(UserLinkRace, NeverActsOutsideTheUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (GetParam().prepare) GetParam().prepare(*this);
  const std::vector<std::string> before = system_view();
  {
    test::LinkSwapper user(home_ / "d", home_ / "other");
    ASSERT_TRUE(user.swapping());
    for (int i = 0; i < kRounds; ++i) GetParam().round(*this, i);
  }
  EXPECT_EQ(system_view(), before);
}

std::string n(const char* prefix, int i) { return prefix + std::to_string(i); }

const RaceCase kRaceCases[] = {
    {"quarantine",
     [](UserLinkRace& t) {
       for (int i = 0; i < kRounds; ++i) t.root_file(n("victim-", i), "root");
     },
     [](UserLinkRace& t, int i) {
       t.user_file(n("victim-", i), "user");
       response::QuarantineStore store = response::QuarantineStore::open(t.dir_.path() / "store");
       Result<response::QuarantineEntry> e = store.quarantine_file(t.path(n("victim-", i)), "h");
       ASSERT_TRUE(e) << e.error().chain();
       if (e->status == "quarantined") {
         EXPECT_EQ(test::read_file(e->quarantine_path), "user");
         EXPECT_EQ(e->file_hash, crypto::sha256_hex(std::string_view("user")));
       }
     }},
    {"release",
     [](UserLinkRace& t) {
       response::QuarantineStore store = response::QuarantineStore::open(t.dir_.path() / "store");
       for (int i = 0; i < kRounds; ++i) {
         t.user_file(n("kept-", i), "user", 0640);
         Result<response::QuarantineEntry> e = store.quarantine_file(t.path(n("kept-", i)), "h");
         ASSERT_TRUE(e && e->status == "quarantined");
         t.ids_.push_back(e->id);
       }
     },
     [](UserLinkRace& t, int i) {
       response::QuarantineStore store = response::QuarantineStore::open(t.dir_.path() / "store");
       if (store.release(t.ids_.at(static_cast<std::size_t>(i)))) {
         EXPECT_EQ(t.in_real(n("kept-", i)), "user");
         struct stat st {};
         ASSERT_EQ(::fstatat(t.real_.get(), n("kept-", i).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
       }
     }},
    {"push", [](UserLinkRace& t) { test::serve_file_push(t.soc_, "/f", "pushed"); },
     [](UserLinkRace& t, int i) {
       for (const std::string& name : {n("p-", i), n("new-", i) + "/p"}) {
         CommandParams params{{"remote_path", "/f"}, {"local_path", t.path(name)}};
         if (run_file_transfer(t.endpoint_, true, t.guards_, "rmm_file_push", params)) {
           EXPECT_EQ(t.in_real(name), "pushed");
         }
       }
     }},
    {"pull",
     [](UserLinkRace& t) {
       t.user_file("secret", "user");
       t.root_file("secret", "root");
       for (int i = 0; i < kRounds; ++i) test::accept_file_pull(t.soc_, n("c", i));
     },
     [](UserLinkRace& t, int i) {
       CommandParams params{{"local_path", t.path("secret")}, {"command_id", n("c", i)}};
       (void)run_file_transfer(t.endpoint_, true, t.guards_, "rmm_file_pull", params);
       for (const test::SocRequest& pulled : test::file_pulls(t.soc_)) EXPECT_EQ(pulled.body, "user");
     }},
    {"lookup_by_hash",
     [](UserLinkRace& t) {
       t.user_file("prog", "user-prog");
       t.user_file("prog2", "user-prog2");
       ASSERT_EQ(::mkfifo((t.system_ / "prog").c_str(), 0600), 0);
       t.root_file("prog2", "root-prog2");
       t.processes_.process_list = {{100, "prog", t.path("prog")}, {101, "prog2", t.path("prog2")}};
       // What the processes run, as the system holds it, whatever the link at their paths.
       t.processes_.running = {{100, t.dir_.write("held/prog", "user-prog")},
                               {101, t.dir_.write("held/prog2", "user-prog2")}};
     },
     [](UserLinkRace& t, int) {
       // The root file never matches, and the FIFO behind the link never blocks the lookup.
       EXPECT_TRUE(find_processes_by_hash(t.processes_, crypto::sha256_hex(std::string_view("root-prog2")), 1)
                       .empty());
       const auto matches =
           find_processes_by_hash(t.processes_, crypto::sha256_hex(std::string_view("user-prog")), 1);
       ASSERT_EQ(matches.size(), 1u);
       EXPECT_EQ(matches[0].pid, 100u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UserLinkRace, testing::ValuesIn(kRaceCases), test::CaseName{});

}  // namespace
}  // namespace quorvi::heartbeat
