// The real quorvi-heartbeat in the sandbox against what a local user can arrange: deletes of
// things that are not a regular file fail and say why, a release across file systems does
// not hand a user's set-user-id file back as root's, and a daemon killed at any point while
// it quarantines leaves no file in the store that its record does not name; started with an
// open umask, neither daemon makes anything that a local user could write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/response/quarantine.h"
#include "tests/e2e/daemon_session.h"
#include "tests/e2e/dlp_scenario.h"
#include "tests/e2e/sandbox_test.h"
#include "tests/support/fake_soc_rules.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalUserE2E : public SandboxTest {};

TEST_F(LocalUserE2E, DeletesOfAFifoAFolderAndALinkFailWithTheReason) {
  HeartbeatSession session(paths());
  Sandbox& box = session.sandbox();
  box.write("/Users/bob/kept.txt", "kept");
  fs::create_directories(box.host_path("/Users/bob/folder"));
  ASSERT_EQ(::mkfifo(box.host_path("/Users/bob/pipe").c_str(), 0644), 0);
  fs::create_symlink("/Users/bob/kept.txt", box.host_path("/Users/bob/link"));
  ASSERT_TRUE(session.start()) << session.output();

  const std::vector<AckRecord> acks = session.send_signed({
      {"delete_file", {{"path", "/Users/bob/pipe"}}},
      {"delete_file", {{"path", "/Users/bob/folder"}}},
      {"delete_file", {{"path", "/Users/bob/link"}}},
  });
  ASSERT_EQ(acks.size(), 3u) << session.output();
  const std::pair<const char*, const char*> expected[] = {
      {"/Users/bob/pipe", "not a regular file (a FIFO)"},
      {"/Users/bob/folder", "Is a directory"},
      {"/Users/bob/link", "a symbolic link, not followed"},
  };
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].status, "failed") << acks[i].message;
    EXPECT_TRUE(acks[i].message.starts_with(std::string("delete_file : quarantaine de '") +
                                            expected[i].first + "' echouee : "))
        << acks[i].message;
    EXPECT_NE(acks[i].message.find(expected[i].second), std::string::npos) << acks[i].message;
  }
  // The agent still answers: nothing blocked on the FIFO.
  EXPECT_EQ(session.send_signed({{"unblock_ip", {{"ip", "192.0.2.1"}}}}).size(), 1u);
  EXPECT_EQ(read_file(box.host_path("/Users/bob/kept.txt")), "kept");
  EXPECT_TRUE(fs::is_fifo(box.host_path("/Users/bob/pipe")));
  EXPECT_TRUE(fs::is_directory(box.host_path("/Users/bob/folder")));
  EXPECT_TRUE(fs::is_symlink(box.host_path("/Users/bob/link")));
}

// A file system of its own inside the sandbox, like a removable volume; unmounted at the end.
class Volume {
 public:
  explicit Volume(fs::path host) : host_(std::move(host)) {
    fs::create_directories(host_);
    mounted_ = ::mount("tmpfs", host_.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
  }
  ~Volume() {
    if (mounted_) ::umount2(host_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path host_;
  bool mounted_ = false;
};

TEST_F(LocalUserE2E, ReleaseAcrossFileSystemsOfAUsersSetUidFileKeepsItsOwner) {
  HeartbeatSession session(paths());
  Sandbox& box = session.sandbox();
  Volume volume(box.host_path("/Volumes/usb"));
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a second file system here";
  box.write("/Volumes/usb/tool", "#!/bin/sh\nexit 0\n", 04755);
  const fs::path tool = box.host_path("/Volumes/usb/tool");
  ASSERT_EQ(::chown(tool.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(tool.c_str(), 04755), 0);

  // Quarantined into the data directory's store with the agent's own code (a copy, the
  // store lying on another file system), its paths then named as the daemon sees them.
  const fs::path data = box.host_path(kSandboxDataDir);
  std::string id;
  {
    response::QuarantineStore store = response::QuarantineStore::open(data);
    Result<response::QuarantineEntry> e = store.quarantine_file(tool.string(), "web1");
    ASSERT_TRUE(e && e->status == "quarantined") << (e ? e->status : e.error().chain());
    id = e->id;
    response::QuarantineInfo info = store.snapshot();
    info.items[0].original_path = "/Volumes/usb/tool";
    info.items[0].quarantine_path =
        std::string(kSandboxDataDir) + "/quarantine/" + fs::path(e->quarantine_path).filename().string();
    ASSERT_TRUE(
        files::replace_file(data / response::kQuarantineFileName, response::quarantine_info_json(info)));
  }
  ASSERT_FALSE(fs::exists(tool));

  ASSERT_TRUE(session.start()) << session.output();
  auto now = std::chrono::system_clock::now();
  session.soc().script_heartbeat(Json{
      {"commands", {{{"id", "q-release"}, {"action", "quarantine_release"}, {"params", {{"item_id", id}}}}}},
      {"capabilities",
       {{"version", 7},
        {"asserted_at", FakeSoc::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now))},
        {"capabilities",
         {{"quarantine", {{"enabled", true}, {"config", Json::object()}, {"policy_id", "q"}}}}}}},
  });
  ASSERT_TRUE(session.soc().wait_for_acks(1, 60s)) << session.output();
  const AckRecord ack = session.soc().acks().at(0);
  EXPECT_EQ(ack.status, "completed") << ack.message;

  struct stat back {};
  ASSERT_EQ(::stat(tool.c_str(), &back), 0) << session.output();
  EXPECT_FALSE(back.st_uid == 0 && (back.st_mode & (S_ISUID | S_ISGID)) != 0) << std::oct << back.st_mode;
  EXPECT_EQ(back.st_uid, 65534u);
  EXPECT_EQ(back.st_mode & 07777, 04755u);
  EXPECT_EQ(read_file(tool), "#!/bin/sh\nexit 0\n");
  session.stop();
}

// Every file of the state directory's quarantine folder is named by its record, and every
// path asked for is either where it was or named by an entry.
void expect_record_names_everything(const Sandbox& box, const std::vector<std::string>& asked, int round) {
  const fs::path store = box.host_path("/var/lib/quorvi");
  const std::string text = read_file(store / "quarantine.json");
  Result<response::QuarantineInfo> info = response::parse_quarantine_info(text.empty() ? "{}" : text);
  response::QuarantineInfo record = info ? *info : response::QuarantineInfo{};
  ASSERT_TRUE(info || text.empty()) << "round " << round << ": " << info.error().chain();
  std::set<std::string> named, originals;
  for (const response::QuarantineEntry& e : record.items) {
    named.insert(fs::path(e.quarantine_path).filename().string());
    originals.insert(e.original_path);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store / "quarantine", ec)) {
    EXPECT_TRUE(named.contains(entry.path().filename().string()))
        << "round " << round << ": " << entry.path() << " is named by no entry";
  }
  for (const std::string& path : asked) {
    EXPECT_TRUE(fs::exists(box.host_path(path)) || originals.contains(path))
        << "round " << round << ": " << path << " is neither in place nor recorded";
  }
}

TEST_F(LocalUserE2E, KilledAtAnyPointWhileQuarantiningTheRecordNamesEveryStoreFile) {
  constexpr int kRoundsOfKills = 6;
  constexpr int kFilesPerRound = 12;
  HeartbeatSession session(paths());
  Sandbox& box = session.sandbox();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::string> asked;
  for (int round = 0; round < kRoundsOfKills; ++round) {
    std::vector<SignedOrder> orders;
    for (int i = 0; i < kFilesPerRound; ++i) {
      const std::string path = "/Users/bob/r" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
      box.write(path, std::string(4096, static_cast<char>('a' + i)));
      asked.push_back(path);
      orders.push_back({"delete_file", {{"path", path}}});
    }
    ASSERT_TRUE(session.start()) << session.output();
    const std::size_t acked_before = session.soc().acks().size();
    std::thread sender([&] { (void)session.send_signed(orders, 5s); });
    // Once the first order is answered the others are under way: kill somewhere among them.
    const bool started = session.soc().wait_for_acks(acked_before + 1, 30s);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    if (std::optional<pid_t> daemon = box.find_process("quorvi-heartbeat")) ::kill(*daemon, SIGKILL);
    sender.join();
    session.stop();
    ASSERT_TRUE(started) << session.output();
    expect_record_names_everything(box, asked, round);
  }
}

// The entries of the sandbox by their path inside it, with their inode and mode: everything
// but the kernel's trees, the overlay of /usr and the mount point of the runner's private
// /tmp. Links are listed, never followed; an entry that goes while the walk runs is passed
// over.
struct TreeEntry {
  ino_t inode;
  mode_t mode;
};
using Tree = std::map<fs::path, TreeEntry>;

void walk(const fs::path& host, const fs::path& inside, Tree& tree) {
  std::error_code ec;
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (inside == "/" && (name == "proc" || name == "sys" || name == "dev" || name == "usr" ||
                          name == ".overlay" || name == "tmp")) {
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    tree[inside / name] = TreeEntry{st.st_ino, st.st_mode};
    if (S_ISDIR(st.st_mode)) walk(it->path(), inside / name, tree);
  }
}

Tree tree_of(const Sandbox& box) {
  Tree tree;
  walk(box.host_path("/"), "/", tree);
  return tree;
}

// The agent's own trees: everything in them is checked, whoever made it.
bool in_agent_tree(const fs::path& path) {
  for (const fs::path tree : {"/var/lib/quorvi", "/var/log/quorvi", "/opt/quorvi"}) {
    const auto [end, unused] = std::mismatch(tree.begin(), tree.end(), path.begin(), path.end());
    if (end == tree.end()) return true;
  }
  return false;
}

// What group or others could write among what the daemons (and the programs they ran) made
// or changed since `before`, and in the agent's own trees; each path made or changed goes
// into `made`.
std::string open_to_others(const Tree& before, const Tree& now, std::set<fs::path>& made) {
  std::ostringstream faults;
  for (const auto& [path, entry] : now) {
    if (S_ISLNK(entry.mode)) continue;  // a link's own mode gives no access
    const auto was = before.find(path);
    const bool changed =
        was == before.end() || was->second.inode != entry.inode || was->second.mode != entry.mode;
    if (changed) made.insert(path);
    if (!changed && !in_agent_tree(path)) continue;
    if ((entry.mode & (S_IWGRP | S_IWOTH)) != 0) {
      faults << path.string() << " " << std::oct << (entry.mode & 07777) << std::dec << "\n";
    }
  }
  return faults.str();
}

// A launch with umask 000 (a wrapper script, an operator's shell): the modes that the daemons
// give "less the umask" must still leave group and others without write, for the launchd jobs
// that `install` writes, for everything of the state, data and log directories, and for the
// system files the DLP daemon edits.
TEST_F(LocalUserE2E, StartedWithAnOpenUmaskTheDaemonsMakeNothingOthersCanWrite) {
  constexpr mode_t kOpen = 0;
  // The sandbox itself is laid out as an installation would be, whatever this test's umask.
  const mode_t own_umask = ::umask(022);
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{own_umask};

  HeartbeatSession session(
      paths(),
      "\n[patch_management]\nenabled = true\n\n[rmm]\ninventory_enabled = true\n" + dlp_config_sections());
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = session.sandbox();
  box.write("/etc/hosts", "127.0.0.1\tlocalhost\n");
  box.write("/etc/pf.conf", "pass all\n");
  box.write("/Users/bob/doomed.txt", "doomed");
  box.write("/var/lib/quorvi/cle_regles", std::string(64, 'a') + "\n", 0600);
  serve_rule_pages(session.soc(), "sigma", "macos", [](const RulePageQuery&) {
    return SocReply{200, bare_page({rule_json("s.yml", "title: s")})};
  });
  serve_rule_pages(session.soc(), "yara", "macos", [](const RulePageQuery& q) {
    std::vector<Json> rules;
    if (q.tier == "prevent") rules.push_back(rule_json("y.yar", "rule Y {}", "prevent"));
    return SocReply{200, wrapper_page(rules, rules.size())};
  });
  serve_manifest(session.soc(), "macos", "sig-1");
  const Tree before = tree_of(box);

  ASSERT_EQ(box.run({kSandboxHeartbeatBinary, "install"}, kOpen), 0);
  ASSERT_EQ(box.run({std::string(kDlpInstallPath), "install"}, kOpen), 0);
  ASSERT_TRUE(session.start(std::chrono::seconds(30), kOpen)) << session.output();
  dlp.start(kOpen);
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 1, 60s))
      << dlp.log_text();
  const std::vector<AckRecord> acks = session.send_signed({
      {"block_ip", {{"ip", "203.0.113.9"}}},
      {"block_domain", {{"domain", "c2.example"}}},
      {"delete_file", {{"path", "/Users/bob/doomed.txt"}}},
      {"sync_rules"},
  });
  ASSERT_EQ(acks.size(), 4u) << session.output();
  for (const AckRecord& ack : acks) EXPECT_EQ(ack.status, "completed") << ack.message;
  // Some passes more, with their posture tasks and state files.
  const std::size_t seen = session.heartbeats().size();
  ASSERT_TRUE(session.soc().wait_for_heartbeats(seen + 2, 60s)) << session.output();

  std::set<fs::path> made;
  // While both run (the DLP daemon's block is in place), then once both have stopped.
  EXPECT_EQ(open_to_others(before, tree_of(box), made), "");
  EXPECT_TRUE(std::filesystem::exists(box.host_path("/etc/pf.anchors/quorvi-doh-block")));
  EXPECT_EQ(dlp.stop(), 0) << dlp.log_text();
  session.stop();
  EXPECT_EQ(open_to_others(before, tree_of(box), made), "");

  // What the walk must have seen made, lest it prove nothing.
  for (const char* path :
       {"/Library/LaunchDaemons/com.quorvi.Quorvi-Heartbeat.plist",
        "/Library/LaunchDaemons/com.quorvi.Quorvi-TessarinDlp.plist", "/var/lib/quorvi/blocklist.etat",
        "/var/lib/quorvi/quarantine.json", "/var/lib/quorvi/quarantine", "/opt/quorvi/data",
        "/opt/quorvi/data/command_nonces.journal", "/opt/quorvi/data/capabilities.json",
        "/opt/quorvi/data/capability_audit.jsonl", "/opt/quorvi/data/allowlist.json",
        "/opt/quorvi/rules/sigma", "/opt/quorvi/rules/yara", "/var/lib/quorvi/bdd.quorvi", "/opt/quorvi/logs",
        "/etc/hosts", "/etc/pf.anchors/quorvi-doh-block",
        "/Library/Managed Preferences/com.google.Chrome.plist"}) {
    EXPECT_TRUE(made.contains(path)) << path << " was not made or changed";
  }
  if (HasFailure()) {
    std::ostringstream listed;
    for (const fs::path& path : made) listed << path.string() << "\n";
    ADD_FAILURE() << "made or changed:\n" << listed.str();
  }
}

}  // namespace
}  // namespace quorvi::test
