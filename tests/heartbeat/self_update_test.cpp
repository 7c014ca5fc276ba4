/*
 * Tests the heartbeat's self-update end to end: an update check and a digest-checked download from
 * a test server, and an installation through a scripted process runner. A flat package goes
 * straight to the installer; a disk image is attached with hdiutil, its package installed, and the
 * image detached. The SelfUpdate fixture roots a SystemLayout in a temporary folder, seeds a
 * configuration, a data folder and a key, and run() drives run_self_update to completion. The
 * derived fixtures cover the start-up sweep of interrupted runs (remove_leftovers), configuration
 * restores that fail, a disk image still mounted, and real helper programs. The checks that recur
 * are an empty "tmp", no "maj-en-cours.json" marker, the acks sent and the logged messages.
 */
#include "heartbeat/self_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <tuple>

#include "common/crypto.h"
#include "common/files.h"
#include "common/platform/process_runner.h"
#include "heartbeat/leftovers.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_soc_rules.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using test::FakeProcessRunner;
using test::Json;
using test::PrintTo;
using test::SocReply;

// 300003 bytes, ending in "end" so that a copy cut short anywhere differs from the whole. Both the
// offered digest and the installed bytes are compared against it.
const std::string kPackage = std::string(300000, 'p') + "end";

class SelfUpdate : public ::testing::Test {
 protected:
  // Seeds a configuration whose text later checks expect to come back after a restore, a nested
  // data file, and a key under the state folder. "tmp" is the folder leftovers() lists.
  SelfUpdate() : runtime_(2) {
    dir_.mkdir("tmp");
    dir_.write("etc/quorvi/config.toml", "[sender]\nserver_url = \"kept\"\n");
    dir_.write("etc/quorvi/data/inner.txt", "inner");
    dir_.write("var/lib/quorvi/nevlox-edr.key", "key-1");
  }

  // The whole system tree and the install folder both sit under the test's temporary folder.
  SystemLayout layout() const {
    return SystemLayout::rooted(dir_.path(), dir_.path() / "opt/quorvi-heartbeat");
  }

  // The update check answers `info` for every identifier.
  void offer(Json info) {
    // The lambda holds its own copy of `info` and ignores both arguments, so each platform
    // identifier gets the same reply.
    test::serve_update_check(soc_, [info](const std::string&, const std::string&) {
      return SocReply{200, info.dump()};
    });
  }
  // The digest is computed from `bytes`, not from the file name. A different name with the default
  // bytes still matches kPackage, and the disk-image tests pass their own image text. The download
  // address is absolute, under the test server.
  Json newer(const std::string& file = "quorvi-2.4.0.pkg", const std::string& bytes = kPackage) {
    return Json{{"update_available", true},
                {"latest_version", "2.4.0"},
                {"download_url", soc_.base_url() + "/pkg/" + file},
                {"sha256", crypto::sha256_hex(bytes)}};
  }

  // The base address ends in "/" here and not in run_with_standins; both forms reach
  // "/update/check". The key provider returns the same "key-1" that the check request must carry.
  Result<std::string> run() {
    SocEndpoint endpoint{soc_.base_url() + "/", false, [] { return std::string("key-1"); }};
    const SystemLayout l = layout();
    return runtime_.block_on(
        run_self_update(endpoint, l, runtime_.blocking_pool(), runner_, clock_, "cmd-7", "host-1"));
  }

  // Lists only the direct entries of "tmp". An empty list after an attempt is how the tests show
  // that the update and backup folders were removed.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "tmp")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // The marker lives in the state folder, beside the key.
  bool marker_exists() const {
    return std::filesystem::exists(dir_.path() / "var/lib/quorvi/maj-en-cours.json");
  }

  test::FakeSoc soc_;
  test::TempDir dir_;
  Runtime runtime_;
  FakeProcessRunner runner_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  test::LogCapture logs_;
};

TEST_F(SelfUpdate, InstallsAFlatPackage) {
  offer(newer());
  test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage);
  const SystemLayout l = layout();
  std::string installed;
  bool marker_during_install = false;
  std::size_t acks_before_install = 0;
  runner_.on(l.installer, {}, [&](const ProcessSpec& job) -> Result<ProcessOutcome> {
    installed = test::read_file(job.args.at(1));
    marker_during_install = marker_exists();
    acks_before_install = soc_.acks().size();
    dir_.write("etc/quorvi/config.toml", "replaced by the package");
    return FakeProcessRunner::exited(0);
  });
  Result<std::string> result = run();
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(*result, "Updated to v2.4.0");
  EXPECT_EQ(installed, kPackage);
  EXPECT_TRUE(marker_during_install);
  // Exactly one "in_progress" ack goes out before the installer starts.
  ASSERT_EQ(acks_before_install, 1u);
  EXPECT_EQ(soc_.acks()[0].status, "in_progress");
  EXPECT_EQ(soc_.acks()[0].message, "paquet 2.4.0 telecharge, installation lancee");
  EXPECT_EQ(test::read_file(dir_.path() / "etc/quorvi/config.toml"), "[sender]\nserver_url = \"kept\"\n");
  EXPECT_FALSE(marker_exists());
  EXPECT_TRUE(leftovers().empty());
  // The package address gets no API key; the update check does.
  for (const auto& r : soc_.requests()) {
    if (r.path == "/pkg/quorvi-2.4.0.pkg") {
      EXPECT_FALSE(r.header("X-EDR-API-Key"));
    }
    if (r.path == "/update/check") {
      // The query names the primary identifier "macos_x86_64" and the running version "2.3.4".
      EXPECT_EQ(r.query, "platform=macos_x86_64&version=2.3.4");
      EXPECT_EQ(r.header("X-EDR-API-Key"), "key-1");
    }
  }
  // One restore and one data backup are logged, each exactly once.
  EXPECT_EQ(logs_.count("Config restored from backup"), 1u);
  EXPECT_EQ(logs_.count("Repertoire de donnees sauvegarde"), 1u);
}

TEST_F(SelfUpdate, PackageWithoutContentLength) {
  offer(newer());
  // The final `false` serves the package without a declared length; the download still completes,
  // and the installer runs once.
  test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage, false);
  Result<std::string> result = run();
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(runner_.arg_lists(layout().installer).size(), 1u);
}

TEST_F(SelfUpdate, DiskImageThroughHdiutil) {
  offer(newer("quorvi.dmg"));
  test::serve_package(soc_, "/pkg/quorvi.dmg", kPackage);
  const SystemLayout l = layout();
  std::filesystem::path mount_point;
  // Plays "hdiutil attach": args[5] is the mount point, following the "-mountpoint" flag. Of the
  // two files placed in the volume, the test expects only "Quorvi.PKG" to reach the installer, so
  // the extension match ignores case.
  runner_.on(l.hdiutil, {"attach"}, [&](const ProcessSpec& job) -> Result<ProcessOutcome> {
    mount_point = job.args.at(5);
    std::ofstream(mount_point / "readme.txt") << "x";
    std::ofstream(mount_point / "Quorvi.PKG") << "inner package";
    return FakeProcessRunner::exited(0);
  });
  Result<std::string> result = run();
  ASSERT_TRUE(result) << result.error().report();
  const auto hdiutil = runner_.arg_lists(l.hdiutil);
  ASSERT_EQ(hdiutil.size(), 2u);
  // The image path at [1] is generated at run time, so it is taken from the call itself.
  EXPECT_EQ(hdiutil[0], (std::vector<std::string>{"attach", hdiutil[0][1], "-nobrowse", "-quiet",
                                                  "-mountpoint", mount_point.string()}));
  EXPECT_EQ(hdiutil[1], (std::vector<std::string>{"detach", mount_point.string(), "-quiet"}));
  EXPECT_EQ(runner_.arg_lists(l.installer),
            (std::vector<std::vector<std::string>>{
                {"-pkg", (mount_point / "Quorvi.PKG").string(), "-target", "/"}}));
  // The mount point is created under a "quorvi_update_dmg_" name and removed with the rest, since
  // "tmp" ends empty.
  EXPECT_TRUE(mount_point.filename().string().starts_with("quorvi_update_dmg_"));
  EXPECT_TRUE(leftovers().empty());
}

// The outcome a runner reports when a limit ran out: the process was killed with SIGKILL and
// `timed_out` is set.
ProcessOutcome hung() {
  ProcessOutcome outcome = FakeProcessRunner::killed_by(SIGKILL);
  outcome.timed_out = true;
  return outcome;
}

// Every helper program runs under a time limit; one that outlives it (its process group is
// then killed by the runner) fails the update with a text naming the limit, the marker goes and
// a mounted image is taken down again.
TEST_F(SelfUpdate, HelpersRunUnderTimeLimits) {
  struct Case {
    const char* name;
    std::string file;
    std::string hangs;  // "attach" or "installer"
    std::string error;
  };
  // Three cases: an attach that hangs, an installer that hangs inside an image, and a flat
  // package's installer that hangs. The error names 300 s or 1800 s accordingly.
  for (const Case& c :
       {Case{"attach", "quorvi.dmg", "attach", "hdiutil attach a depasse sa limite de 300 s et a ete arrete"},
        Case{"installer_in_image", "quorvi.dmg", "installer",
             "installer a depasse sa limite de 1800 s et a ete arrete"},
        Case{"installer", "quorvi.pkg", "installer",
             "installer a depasse sa limite de 1800 s et a ete arrete"}}) {
    SCOPED_TRACE(c.name);
    // Calls from the previous pass are cleared, so the timeout loop below sees only this case's
    // runs. The handlers are registered again each pass.
    runner_.clear_calls();
    offer(newer(c.file));
    test::serve_package(soc_, "/pkg/" + c.file, kPackage);
    const SystemLayout l = layout();
    std::filesystem::path mount_point;
    runner_.on(l.hdiutil, {"attach"}, [&](const ProcessSpec& job) -> Result<ProcessOutcome> {
      mount_point = job.args.at(5);
      std::ofstream(mount_point / "Quorvi.pkg") << "inner package";
      // The inner package is placed before the hang is reported, so the attach case fails on its
      // limit and not on a missing package.
      return c.hangs == "attach" ? hung() : FakeProcessRunner::exited(0);
    });
    runner_.answer(l.installer, {}, c.hangs == "installer" ? hung() : FakeProcessRunner::exited(0));
    Result<std::string> result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), c.error);
    EXPECT_FALSE(marker_exists());
    // Each call, whether or not it ran past its limit, carries a limit: 1800 s for the installer,
    // 300 s for attach, and 60 s for anything else, which here is detach.
    for (const ProcessSpec& job : runner_.calls()) {
      const std::string verb = job.program == l.installer ? "installer" : job.args.at(0);
      const auto expected = verb == "installer" ? std::chrono::seconds(1800)
                            : verb == "attach"  ? std::chrono::seconds(300)
                                                : std::chrono::seconds(60);
      EXPECT_EQ(job.timeout, std::optional<std::chrono::milliseconds>(expected)) << verb;
    }
    // For images, the last hdiutil call is a detach of the same mount point, even after a hung
    // attach, and the mount point folder is gone.
    if (c.file == "quorvi.dmg") {
      EXPECT_EQ(runner_.arg_lists(l.hdiutil).back(),
                (std::vector<std::string>{"detach", mount_point.string(), "-quiet"}));
      EXPECT_FALSE(std::filesystem::exists(mount_point));
    }
  }
}

// `info` is a function of the base address because the parameter table is built before any
// fixture, and therefore before the test server, exists.
struct Refusal {
  const char* name;
  std::function<Json(const std::string& base)> info;
  SocReply package;
  std::string error;
};

class RefusedDownloads : public SelfUpdate, public ::testing::WithParamInterface<Refusal> {};

// Each refusal happens before any ack, helper program, marker or folder. The error is matched by
// prefix because its tail varies, such as the actual digest.
TEST_P(RefusedDownloads, LeaveNothingBehind) {
  offer(GetParam().info(soc_.base_url()));
  // The route reads GetParam() when called, which is valid because it only runs inside this test.
  soc_.on("GET", "/pkg/quorvi-2.4.0.pkg", [](const test::SocRequest&) { return GetParam().package; });
  Result<std::string> result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().what().starts_with(GetParam().error)) << result.error().what();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(marker_exists());
  EXPECT_TRUE(soc_.acks().empty());
  EXPECT_TRUE(runner_.calls().empty());
}

// The digest and the announced size are optional so that cases can leave the digest out or
// announce a size smaller than the body.
Json package_info(const std::string& base, std::optional<std::string> digest,
                  std::optional<std::uint64_t> size = {}) {
  Json info{{"update_available", true},
            {"latest_version", "2.4.0"},
            {"download_url", base + "/pkg/quorvi-2.4.0.pkg"}};
  if (digest) info["sha256"] = *digest;
  if (size) info["size_bytes"] = *size;
  return info;
}

// "digest_mismatch" offers a well-formed digest of 64 'a' that the body cannot match.
// "larger_than_announced" announces 1000 bytes for a 300003-byte body. "no_url" never reaches the
// package route, so its reply is unused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDownloads,
    ::testing::Values(
        Refusal{"digest_mismatch", [](const std::string& b) { return package_info(b, std::string(64, 'a')); },
                SocReply{200, kPackage}, "SHA256 mismatch: expected " + std::string(64, 'a') + ", got "},
        Refusal{"no_digest", [](const std::string& b) { return package_info(b, std::nullopt); },
                SocReply{200, kPackage}, "Le manifeste ne fournit aucune empreinte sha256 pour "},
        Refusal{"server_stops_mid_download",
                [](const std::string& b) { return package_info(b, crypto::sha256_hex(kPackage)); },
                SocReply{
                    200, kPackage, "application/octet-stream", std::chrono::milliseconds(0), {}, false, 1000},
                "Failed to read update body"},
        Refusal{"larger_than_announced",
                [](const std::string& b) { return package_info(b, crypto::sha256_hex(kPackage), 1000); },
                SocReply{200, kPackage, "application/octet-stream", std::chrono::milliseconds(0), {}, true},
                "Failed to read update body"},
        Refusal{"not_found",
                [](const std::string& b) { return package_info(b, crypto::sha256_hex(kPackage)); },
                SocReply{404, ""}, "Download returned 404 Not Found"},
        Refusal{"no_url",
                [](const std::string&) {
                  // Flags an update with a version but no "download_url".
                  return Json{{"update_available", true}, {"latest_version", "2.4.0"}};
                },
                SocReply{200, ""}, "No download URL in update info"}),
    test::CaseName{});

// The backup is private while the installer runs and gone once the attempt is over: it
// holds copies of the API key.
TEST_F(SelfUpdate, FailingInstallerKeepsTheBackupAndDropsTheMarker) {
  offer(newer());
  test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage);
  std::vector<std::string> during;
  std::filesystem::path backup;
  // Checked while the installer runs: the backup folder is 0700 and its files 0600. It mirrors the
  // configuration folder under "etc" and the state folder's key under "var".
  runner_.on(layout().installer, {}, [&](const ProcessSpec&) -> Result<ProcessOutcome> {
    during = leftovers();
    for (const std::string& name : during) {
      if (name.starts_with("quorvi_update_backup_")) backup = dir_.path() / "tmp" / name;
    }
    if (!backup.empty()) {
      EXPECT_EQ(std::filesystem::status(backup).permissions(), std::filesystem::perms::owner_all);
      EXPECT_EQ(test::read_file(backup / "etc/config.toml"), "[sender]\nserver_url = \"kept\"\n");
      EXPECT_EQ(test::read_file(backup / "etc/data/inner.txt"), "inner");
      EXPECT_EQ(test::read_file(backup / "var/nevlox-edr.key"), "key-1");
      EXPECT_EQ(std::filesystem::status(backup / "etc/config.toml").permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    dir_.write("etc/quorvi/config.toml", "half installed");
    return FakeProcessRunner::exited(1);
  });
  Result<std::string> result = run();
  ASSERT_FALSE(result);
  // The exit code is reported in the "Some(1)" form.
  EXPECT_EQ(result.error().what(), "installer a echoue avec le code Some(1)");
  EXPECT_FALSE(marker_exists());
  EXPECT_EQ(test::read_file(dir_.path() / "etc/quorvi/config.toml"), "half installed");
  EXPECT_FALSE(backup.empty()) << "no backup while the installer ran";
  EXPECT_TRUE(leftovers().empty());
}

// Configuration items that are links are backed up as links, and "config.toml" comes back
// as the link it was once the package has replaced it.
TEST_F(SelfUpdate, LinkedConfigurationIsBackedUpAndRestoredAsALink) {
  // The configuration becomes an absolute link to a file elsewhere, and the key a relative link
  // whose target does not exist.
  std::filesystem::remove(dir_.path() / "etc/quorvi/config.toml");
  const std::filesystem::path shared =
      dir_.write("srv/shared/config.toml", "[sender]\nserver_url = \"shared\"\n");
  std::filesystem::create_symlink(shared, dir_.path() / "etc/quorvi/config.toml");
  std::filesystem::create_symlink("../../srv/shared/key", dir_.path() / "etc/quorvi/nevlox-edr.key");
  offer(newer());
  test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage);
  std::filesystem::path backup;
  runner_.on(layout().installer, {}, [&](const ProcessSpec&) -> Result<ProcessOutcome> {
    for (const std::string& name : leftovers()) {
      if (name.starts_with("quorvi_update_backup_")) backup = dir_.path() / "tmp" / name / "etc";
    }
    EXPECT_TRUE(std::filesystem::is_symlink(backup / "config.toml"));
    // Both links are copied as links, with their targets verbatim: absolute stays absolute, and
    // relative stays relative even though its target is missing.
    EXPECT_EQ(std::filesystem::read_symlink(backup / "config.toml"), shared);
    EXPECT_EQ(std::filesystem::read_symlink(backup / "nevlox-edr.key"), "../../srv/shared/key");
    // The package puts a file of its own in the link's place.
    std::filesystem::remove(dir_.path() / "etc/quorvi/config.toml");
    dir_.write("etc/quorvi/config.toml", "replaced by the package");
    return FakeProcessRunner::exited(0);
  });
  Result<std::string> result = run();
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_FALSE(backup.empty());
  const std::filesystem::path config = dir_.path() / "etc/quorvi/config.toml";
  ASSERT_TRUE(std::filesystem::is_symlink(config));
  EXPECT_EQ(std::filesystem::read_symlink(config), shared);
  // The shared file behind the link is left unchanged.
  EXPECT_EQ(test::read_file(shared), "[sender]\nserver_url = \"shared\"\n");
  // The backup message names the "etc" subfolder of the backup.
  EXPECT_EQ(logs_.count("Data backed up to " + (backup).string()), 1u);
  EXPECT_EQ(logs_.count("Config restored from backup"), 1u);
  EXPECT_TRUE(leftovers().empty());
}

// However large a configuration item, it is copied (never held in memory whole), and the
// items after it are backed up as well.
TEST_F(SelfUpdate, LargeConfigurationItemIsBackedUpWithTheItemsAfterIt) {
  // 64 MiB plus one byte, 67108865 bytes.
  constexpr std::uintmax_t kLarge = (std::uintmax_t{64} << 20) + 1;
  const std::filesystem::path key = dir_.write("etc/quorvi/nevlox-edr.key", "");
  std::filesystem::resize_file(key, kLarge);  // sparse: nothing to write in the test's folder
  dir_.write("etc/quorvi/admin.hash", "hash");
  offer(newer());
  test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage);
  std::optional<std::uintmax_t> key_copy;
  std::string hash_copy;
  std::string data_copy;
  runner_.on(layout().installer, {}, [&](const ProcessSpec&) -> Result<ProcessOutcome> {
    for (const std::string& name : leftovers()) {
      if (!name.starts_with("quorvi_update_backup_")) continue;
      const std::filesystem::path etc = dir_.path() / "tmp" / name / "etc";
      std::error_code ec;
      if (const std::uintmax_t size = std::filesystem::file_size(etc / "nevlox-edr.key", ec); !ec)
        key_copy = size;
      hash_copy = test::read_file(etc / "admin.hash");
      data_copy = test::read_file(etc / "data/inner.txt");
    }
    return FakeProcessRunner::exited(0);
  });
  Result<std::string> result = run();
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(key_copy, kLarge);
  EXPECT_EQ(hash_copy, "hash");
  EXPECT_EQ(data_copy, "inner");
  std::size_t backed_up = 0;
  for (const auto& record : logs_.records()) {
    // No backup failure may be logged, and the success message appears once for the whole backup.
    EXPECT_FALSE(record.message.starts_with("Config backup failed")) << record.message;
    if (record.message.starts_with("Data backed up to ")) ++backed_up;
  }
  EXPECT_EQ(backed_up, 1u);
}

TEST_F(SelfUpdate, UnknownPackageKindAfterTheMarker) {
  // A ".zip" address passes the download and digest check and is refused only by its kind.
  offer(newer("quorvi.zip"));
  test::serve_package(soc_, "/pkg/quorvi.zip", kPackage);
  Result<std::string> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "Type de paquet macOS non gere : .zip (attendu .pkg ou .dmg)");
  // The one ack shows that the refusal comes after the "in_progress" ack, and the marker is still
  // removed.
  EXPECT_EQ(soc_.acks().size(), 1u);
  EXPECT_FALSE(marker_exists());
}

// --- leftovers of interrupted runs, removed at start-up ------------------------------------

struct LeftoverCase {
  std::string name;
  std::string folder;  // under the test root: "tmp", "var/lib/quorvi", "data", "rules"
  std::string entry;
  // A plain file, a file owned by uid 65534, a folder with mode 0700 or 0777, or a link to a
  // folder or file.
  enum Kind { kFile, kPrivateDir, kOpenDir, kLinkToDir, kLinkToFile, kForeignFile } kind;
  bool removed;
};

// What the table shows: in "tmp", only 0700 folders with an update prefix go. Names of the form
// ".<name>.tmp-<digits>" go only in the state, data and rule folders and never in "tmp". Links go
// nowhere, whatever their name.
const LeftoverCase kLeftoverCases[] = {
    {"update_folder", "tmp", "quorvi_update_Ab12Cd", LeftoverCase::kPrivateDir, true},
    {"backup_folder", "tmp", "quorvi_update_backup_Xy34Zw", LeftoverCase::kPrivateDir, true},
    {"update_folder_open_to_all", "tmp", "quorvi_update_shared", LeftoverCase::kOpenDir, false},
    {"link_named_like_an_update_folder", "tmp", "quorvi_update_link", LeftoverCase::kLinkToDir, false},
    // The agent writes no such file in the temporary folder: another program's stays.
    {"another_programs_temp_file_in_tmp", "tmp", ".x.tmp-1", LeftoverCase::kFile, false},
    {"another_daemons_temp_file_in_tmp", "tmp", ".other-daemon.conf.tmp-42", LeftoverCase::kFile, false},
    {"temp_file_of_another_user", "tmp", ".theirs.tmp-55", LeftoverCase::kForeignFile, false},
    {"temp_name_without_digits", "tmp", ".config.toml.tmp-abc", LeftoverCase::kFile, false},
    {"temp_name_without_leading_dot", "tmp", "config.toml.tmp-1", LeftoverCase::kFile, false},
    {"update_folder_only_in_tmp", "data", "quorvi_update_Ab12Cd", LeftoverCase::kPrivateDir, false},
    {"temp_file_beside_state_files", "var/lib/quorvi", ".isolation.etat.tmp-42", LeftoverCase::kFile, true},
    {"temp_file_in_data", "data", ".capabilities.json.tmp-7", LeftoverCase::kFile, true},
    {"temp_file_in_rules", "rules/yara", ".x.yar.tmp-9", LeftoverCase::kFile, true},
    {"link_named_like_a_temp_file", "data", ".inventory.json.tmp-3", LeftoverCase::kLinkToFile, false},
    {"state_file_itself", "data", "capabilities.json", LeftoverCase::kFile, false},
};

class Leftovers : public SelfUpdate, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftovers, OnlyTheAgentsOwnAreRemovedAndNamed) {
  const LeftoverCase& c = GetParam();
  const std::filesystem::path folder = dir_.mkdir(c.folder);
  const std::filesystem::path entry = folder / c.entry;
  const std::filesystem::path outside = dir_.write("outside/victim.txt", "keep me");
  switch (c.kind) {
    case LeftoverCase::kFile:
      dir_.write(c.folder + "/" + c.entry, "partial");
      break;
    case LeftoverCase::kForeignFile:
      dir_.write(c.folder + "/" + c.entry, "partial");
      // The file gets another owner, so the sweep must tell it apart from the agent's own files by
      // more than its name.
      ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
      break;
    case LeftoverCase::kPrivateDir:
    case LeftoverCase::kOpenDir:
      dir_.write(c.folder + "/" + c.entry + "/etc/config.toml", "copy");
      // A link inside is removed as a link: what it leads to stays.
      std::filesystem::create_symlink(outside, entry / "etc" / "link");
      // 0700 matches what mkdtemp produces; a folder open to all is left in place.
      std::filesystem::permissions(entry, c.kind == LeftoverCase::kPrivateDir
                                              ? std::filesystem::perms::owner_all
                                              : std::filesystem::perms::all);
      break;
    case LeftoverCase::kLinkToDir:
      std::filesystem::create_symlink(outside.parent_path(), entry);
      break;
    case LeftoverCase::kLinkToFile:
      std::filesystem::create_symlink(outside, entry);
      break;
  }
  const SystemLayout l = layout();
  // The folder list includes a path that does not exist, which the sweep must pass over.
  const std::vector<std::filesystem::path> removed =
      remove_leftovers(
          l, runner_,
          {l.state_dir, dir_.path() / "data", dir_.path() / "rules/yara", dir_.path() / "missing"})
          .removed;
  // symlink_status judges the entry itself, so a removed link counts as removed even though its
  // target remains.
  EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(entry)), c.removed);
  EXPECT_EQ(removed,
            c.removed ? std::vector<std::filesystem::path>{entry} : std::vector<std::filesystem::path>{});
  EXPECT_EQ(test::read_file(outside), "keep me");
  std::size_t named = 0;
  for (const auto& record : logs_.records()) {
    // Each removal is named exactly once in an Info record whose "path" field is the entry.
    if (record.level == log::Level::Info && test::field(record, "path") == entry.string()) ++named;
  }
  EXPECT_EQ(named, c.removed ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Cases, Leftovers, ::testing::ValuesIn(kLeftoverCases), test::CaseName{});

// A private folder as mkdtemp makes it, under the test's temporary folder.
std::filesystem::path private_folder(const test::TempDir& dir, const std::string& name) {
  const std::filesystem::path folder = dir.mkdir("tmp/" + name);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  return folder;
}

// Sets both access and modification time, and changes a link itself rather than its target.
void set_mtime(const std::filesystem::path& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // ASSERT in a void helper only ends the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct BackupCase {
  std::string name;
  // Backup folders: name, saved "config.toml" (none when empty), modification time.
  std::vector<std::tuple<std::string, std::string, std::time_t>> backups;
  std::string config_after;  // "config.toml" in the configuration folder once swept
};

const std::string kPackageConfig = "written by the package";

// The newest backup wins by modification time in either listing order: 2000 beats 1000. A backup
// with no "config.toml" leaves the package's file in place.
const BackupCase kBackupCases[] = {
    {"one_backup",
     {{"quorvi_update_backup_Ab12Cd", "[sender]\nserver_url = \"kept\"\n", 1000}},
     "[sender]\nserver_url = \"kept\"\n"},
    {"newest_of_two",
     {{"quorvi_update_backup_Old111", "older", 1000}, {"quorvi_update_backup_New222", "newer", 2000}},
     "newer"},
    {"newest_of_two_listed_first",
     {{"quorvi_update_backup_New222", "newer", 2000}, {"quorvi_update_backup_Old111", "older", 1000}},
     "newer"},
    {"backup_without_config", {{"quorvi_update_backup_Ab12Cd", "", 1000}}, kPackageConfig},
};

class LeftoverBackups : public SelfUpdate, public ::testing::WithParamInterface<BackupCase> {};

// The installer restarts the service before the update can put the configuration back: the
// sweep of the next start does it before the backup goes.
TEST_P(LeftoverBackups, PutTheConfigurationBackBeforeTheyGo) {
  const BackupCase& c = GetParam();
  // The package's configuration, in place before the sweep.
  dir_.write("etc/quorvi/config.toml", kPackageConfig);
  std::vector<std::filesystem::path> folders;
  for (const auto& [name, saved, mtime] : c.backups) {
    const std::filesystem::path folder = private_folder(dir_, name);
    dir_.mkdir("tmp/" + name + "/etc");
    dir_.write("tmp/" + name + "/etc/nevlox-edr.key", "key-1");
    if (!saved.empty()) dir_.write("tmp/" + name + "/etc/config.toml", saved);
    folders.push_back(folder);
  }
  // Times are set only after all contents are written, because writing inside a folder updates its
  // modification time.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(set_mtime(folders[i], std::get<2>(c.backups[i])));
  }
  // With no extra folders, only "tmp" and the state folder are swept.
  const LeftoverSweep sweep = remove_leftovers(layout(), runner_, {});
  EXPECT_EQ(test::read_file(dir_.path() / "etc/quorvi/config.toml"), c.config_after);
  // `config_restored` is true exactly when the file's content changed.
  EXPECT_EQ(sweep.config_restored, c.config_after != kPackageConfig);
  EXPECT_EQ(logs_.count("Config restored from backup"), c.config_after != kPackageConfig ? 1u : 0u);
  EXPECT_TRUE(leftovers().empty()) << "the backups hold copies of secrets";
  // Each backup folder, the older ones included, is reported removed.
  EXPECT_EQ(sweep.removed.size(), folders.size());
}
INSTANTIATE_TEST_SUITE_P(Cases, LeftoverBackups, ::testing::ValuesIn(kBackupCases), test::CaseName{});

TEST_F(SelfUpdate, LeftoverBackupOfALinkedConfigurationPutsTheLinkBack) {
  const std::filesystem::path folder = private_folder(dir_, "quorvi_update_backup_Ln12Kk");
  dir_.mkdir("tmp/quorvi_update_backup_Ln12Kk/etc");
  // An absolute link whose target does not exist is still put back as a link.
  std::filesystem::create_symlink("/srv/shared/config.toml", folder / "etc/config.toml");
  dir_.write("etc/quorvi/config.toml", kPackageConfig);
  EXPECT_TRUE(remove_leftovers(layout(), runner_, {}).config_restored);
  const std::filesystem::path config = dir_.path() / "etc/quorvi/config.toml";
  ASSERT_TRUE(std::filesystem::is_symlink(config));
  EXPECT_EQ(std::filesystem::read_symlink(config), "/srv/shared/config.toml");
  EXPECT_TRUE(leftovers().empty());
}

// --- a configuration that cannot be put back ----------------------------------------------

struct RestoreFailure {
  std::string name;
  // The folder is deleted by the package, or its file system is full.
  enum Fault { kFolderMissing, kFileSystemFull } fault;
  // Either the update's own restore fails, or the sweep at the next start does.
  enum When { kAfterTheInstallation, kAtTheNextStart } when;
};

const RestoreFailure kRestoreFailures[] = {
    {"folder_missing_after_the_installation", RestoreFailure::kFolderMissing,
     RestoreFailure::kAfterTheInstallation},
    {"folder_missing_at_the_next_start", RestoreFailure::kFolderMissing, RestoreFailure::kAtTheNextStart},
    {"file_system_full_after_the_installation", RestoreFailure::kFileSystemFull,
     RestoreFailure::kAfterTheInstallation},
    {"file_system_full_at_the_next_start", RestoreFailure::kFileSystemFull, RestoreFailure::kAtTheNextStart},
};

const std::string kSavedConfig = "[sender]\nserver_url = \"kept\"\n";

// The configuration folder refuses the restore: gone, or on a small file system of its own
// (mounted by the test, as root) that the package filled.
class ConfigNotRestored : public SelfUpdate, public ::testing::WithParamInterface<RestoreFailure> {
 protected:
  // Only the full-file-system fault needs a mount. The tmpfs of 64 KiB hides what "etc/quorvi"
  // held before, so the configuration is written again on top of it.
  void SetUp() override {
    if (GetParam().fault != RestoreFailure::kFileSystemFull) return;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    if (::mount("none", etc_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    }
    mounted_ = true;
    dir_.write("etc/quorvi/config.toml", kSavedConfig);
  }
  void TearDown() override {
    // A lazy detach, so teardown goes ahead even if something still holds the mount.
    if (mounted_) (void)::umount2(etc_.c_str(), MNT_DETACH);
  }

  // What the package leaves: no configuration folder, or one with no room left.
  void break_folder() {
    if (GetParam().fault == RestoreFailure::kFolderMissing) {
      std::filesystem::remove_all(etc_);
      return;
    }
    dir_.write("etc/quorvi/config.toml", "written by the package");
    // Written a page at a time until a write returns 0 or fails. The failure must then be ENOSPC,
    // or the folder is not really full.
    const files::UniqueFd filler(::open((etc_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler);
    const std::string page(4096, 'f');
    while (::write(filler.get(), page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  void mend_folder() {
    if (GetParam().fault == RestoreFailure::kFolderMissing) {
      // The folder takes a file again once it exists.
      dir_.mkdir("etc/quorvi");
    } else {
      // Removing the filler frees the space it took.
      std::filesystem::remove(etc_ / "filler");
    }
  }
  // The system's text for the expected errno, which the logged cause must contain.
  std::string cause() const {
    return GetParam().fault == RestoreFailure::kFolderMissing ? std::strerror(ENOENT) : std::strerror(ENOSPC);
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    for (const std::string& name : leftovers()) {
      if (name.starts_with("quorvi_update_backup_")) names.push_back(name);
    }
    return names;
  }

  // Initialised after the base fixture, so dir_ already exists, and before SetUp mounts over it.
  std::filesystem::path etc_ = dir_.mkdir("etc/quorvi");
  bool mounted_ = false;
};

// The failure is logged with its step and cause, nothing is said restored, and the backups
// stay until a later start puts the configuration back from them.
TEST_P(ConfigNotRestored, KeepsTheBackupsUntilARestoreWorks) {
  const RestoreFailure& c = GetParam();
  // The installer breaks the folder; the update still reports success and removes its marker.
  if (c.when == RestoreFailure::kAfterTheInstallation) {
    offer(newer());
    test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage);
    runner_.on(layout().installer, {}, [&](const ProcessSpec&) -> Result<ProcessOutcome> {
      break_folder();
      return FakeProcessRunner::exited(0);
    });
    Result<std::string> result = run();
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(*result, "Updated to v2.4.0");
    EXPECT_FALSE(marker_exists());
  } else {
    // Two backups with saved configurations, the older one dated 1000, and one package folder that
    // is not a backup.
    private_folder(dir_, "quorvi_update_backup_Ab12Cd");
    dir_.write("tmp/quorvi_update_backup_Ab12Cd/etc/config.toml", kSavedConfig);
    private_folder(dir_, "quorvi_update_backup_Old111");
    dir_.write("tmp/quorvi_update_backup_Old111/etc/config.toml", "older");
    ASSERT_NO_FATAL_FAILURE(set_mtime(dir_.path() / "tmp/quorvi_update_backup_Old111", 1000));
    private_folder(dir_, "quorvi_update_Pk12Aa");
    ASSERT_NO_FATAL_FAILURE(break_folder());
    const LeftoverSweep sweep = remove_leftovers(layout(), runner_, {});
    EXPECT_FALSE(sweep.config_restored);
    // Only the package folder goes.
    EXPECT_EQ(sweep.removed, std::vector<std::filesystem::path>{dir_.path() / "tmp/quorvi_update_Pk12Aa"});
    // Each of the two backups is logged as kept.
    EXPECT_EQ(logs_.count("Leftover update backup kept: the configuration is not restored"), 2u);
  }
  EXPECT_EQ(logs_.count("Config restored from backup"), 0u);
  // Exactly one Warn record, prefixed by the step "write <config path>: " and carrying the cause.
  // With two backups, only one restore attempt is logged.
  std::size_t warned = 0;
  for (const auto& record : logs_.records()) {
    if (!record.message.starts_with("Config restore failed: ")) continue;
    ++warned;
    EXPECT_EQ(record.level, log::Level::Warn);
    EXPECT_TRUE(
        record.message.starts_with("Config restore failed: write " + (etc_ / "config.toml").string() + ": "))
        << record.message;
    EXPECT_NE(record.message.find(cause()), std::string::npos) << record.message;
  }
  EXPECT_EQ(warned, 1u);
  const std::vector<std::string> kept = backups();
  ASSERT_FALSE(kept.empty()) << "the only copy of the configuration was deleted";
  // Every entry still in "tmp" is a backup.
  EXPECT_EQ(leftovers().size(), kept.size()) << "the package's folder goes all the same";
  std::vector<std::string> saved;
  for (const std::string& name : kept)
    saved.push_back(test::read_file(dir_.path() / "tmp" / name / "etc/config.toml"));
  EXPECT_NE(std::find(saved.begin(), saved.end(), kSavedConfig), saved.end());

  // Once the folder takes a file again, the next start puts the configuration back, and only
  // then do the backups go.
  ASSERT_NO_FATAL_FAILURE(mend_folder());
  // With the folder mended, the sweep restores the newer backup's text, not "older", and only then
  // removes all the backups.
  const LeftoverSweep later = remove_leftovers(layout(), runner_, {});
  EXPECT_TRUE(later.config_restored);
  EXPECT_EQ(test::read_file(etc_ / "config.toml"), kSavedConfig);
  EXPECT_EQ(logs_.count("Config restored from backup"), 1u);
  EXPECT_TRUE(leftovers().empty());
}
INSTANTIATE_TEST_SUITE_P(Cases, ConfigNotRestored, ::testing::ValuesIn(kRestoreFailures), test::CaseName{});

// A disk image still mounted inside a killed update's folder: detached first, never entered.
class MountedLeftover : public SelfUpdate {
 protected:
  // An update folder holding an image file and a tmpfs mounted at a disk-image-named subfolder.
  // The volume file is written after the mount, so it lives on the mounted file system.
  void SetUp() override {
    private_folder(dir_, "quorvi_update_Mn12Op");
    mount_point_ = dir_.mkdir("tmp/quorvi_update_Mn12Op/quorvi_update_dmg_4242");
    dir_.write("tmp/quorvi_update_Mn12Op/quorvi-2.4.0.dmg", "image");
    if (::mount("none", mount_point_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    }
    mounted_ = true;
    volume_file_ = dir_.write("tmp/quorvi_update_Mn12Op/quorvi_update_dmg_4242/Quorvi.pkg", "volume");
  }
  void TearDown() override {
    if (mounted_) (void)::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  // hdiutil detach: checks the volume is still whole, then takes it down when `works`.
  void script_detach(bool works) {
    // Records whether the volume's file was still intact when detach ran, then unmounts only if
    // `works` is true.
    runner_.on(layout().hdiutil, {"detach"}, [this, works](const ProcessSpec&) -> Result<ProcessOutcome> {
      volume_whole_at_detach_ = test::read_file(volume_file_) == "volume";
      if (!works) return FakeProcessRunner::exited(1, "", "hdiutil: detach failed - Resource busy");
      // Cleared so that teardown does not try to unmount a second time.
      if (::umount2(mount_point_.c_str(), 0) == 0) mounted_ = false;
      return FakeProcessRunner::exited(0);
    });
  }

  std::filesystem::path mount_point_;
  std::filesystem::path volume_file_;
  bool mounted_ = false;
  // Stays empty if detach is never called.
  std::optional<bool> volume_whole_at_detach_;
};

TEST_F(MountedLeftover, IsDetachedBeforeTheFolderGoes) {
  script_detach(true);
  const LeftoverSweep sweep = remove_leftovers(layout(), runner_, {});
  // One detach of the mount point, before the folder is removed.
  EXPECT_EQ(runner_.arg_lists(layout().hdiutil),
            (std::vector<std::vector<std::string>>{{"detach", mount_point_.string(), "-quiet"}}));
  EXPECT_EQ(volume_whole_at_detach_, true) << "the volume's content was deleted before the detach";
  EXPECT_EQ(sweep.removed, std::vector<std::filesystem::path>{dir_.path() / "tmp/quorvi_update_Mn12Op"});
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(logs_.find("Leftover disk image detached"));
}

TEST_F(MountedLeftover, ThatCannotBeDetachedIsLeftWhole) {
  script_detach(false);
  const LeftoverSweep sweep = remove_leftovers(layout(), runner_, {});
  EXPECT_EQ(volume_whole_at_detach_, true);
  EXPECT_EQ(test::read_file(volume_file_), "volume") << "the sweep crossed into the mounted volume";
  // When the detach fails, nothing is removed and the volume's content is untouched.
  EXPECT_TRUE(sweep.removed.empty());
  std::optional<log::Record> warned = logs_.find("Leftover could not be removed");
  ASSERT_TRUE(warned);
  // The warning names the update folder as its path and the mount point in its error.
  EXPECT_EQ(test::field(*warned, "path"), (dir_.path() / "tmp/quorvi_update_Mn12Op").string());
  EXPECT_EQ(test::field(*warned, "error"),
            mount_point_.string() + " is a volume still mounted; another file system is not entered");
}

// A configured rule folder is reached without following a link that a user could have placed:
// the sweep never cleans the folder such a link leads to.
TEST_F(SelfUpdate, RuleFolderBehindAUsersLinkIsNotSwept) {
  const std::filesystem::path home = dir_.mkdir("home/user");
  // The home folder and the "rules" link inside it are owned by uid 65534, and the link leads to a
  // folder holding a file named like a temp file.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::filesystem::path victim = dir_.write("etc/other/.settings.conf.tmp-3", "another program's");
  std::filesystem::create_symlink(victim.parent_path(), home / "rules");
  ASSERT_EQ(::lchown((home / "rules").c_str(), 65534, 65534), 0);
  const std::filesystem::path own = dir_.write("rules/sigma/.x.yml.tmp-9", "partial");
  const LeftoverSweep sweep =
      remove_leftovers(layout(), runner_, {home / "rules", dir_.path() / "rules/sigma"});
  EXPECT_TRUE(std::filesystem::exists(victim));
  // Only the file in the folder reached without that link is removed.
  EXPECT_EQ(sweep.removed, std::vector<std::filesystem::path>{own});
}

struct Check {
  const char* name;
  // Builds the reply from the platform identifier in the query.
  std::function<SocReply(const std::string& platform)> server;
  std::string outcome;  // "Already up to date", "update", or an error
};

class UpdateChecks : public SelfUpdate, public ::testing::WithParamInterface<Check> {};

TEST_P(UpdateChecks, Decide) {
  test::serve_update_check(
      soc_, [](const std::string& platform, const std::string&) { return GetParam().server(platform); });
  // The package text is "pkg", which matches the digest check_reply offers.
  test::serve_package(soc_, "/pkg/p.pkg", "pkg");
  Result<std::string> result = run();
  if (GetParam().outcome == "update") {
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_TRUE(result->starts_with("Updated to v")) << *result;
  } else if (GetParam().outcome == "Already up to date") {
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(*result, "Already up to date");
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), GetParam().outcome);
  }
}

// The download address is always set, relative "/pkg/p.pkg" when no base is given, and the digest
// is that of "pkg".
SocReply check_reply(bool available, std::optional<std::string> version, const std::string& base = "") {
  Json info{{"update_available", available}};
  if (version) info["latest_version"] = *version;
  info["download_url"] = base + "/pkg/p.pkg";
  info["sha256"] = crypto::sha256_hex(std::string_view("pkg"));
  return SocReply{200, info.dump()};
}

// The primary identifier is "macos_x86_64" and the fallback "macos". An unflagged reply with the
// running "2.3.4" or an unreadable "two" gives no update. A flagged primary with no version and a
// failing fallback gives the fallback's 503. A body cut after 10 bytes, or a reply without
// "update_available", fails to parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateChecks,
    ::testing::Values(Check{"same_version_not_flagged",
                            [](const std::string&) { return check_reply(false, "2.3.4"); },
                            "Already up to date"},
                      Check{"garbled_version", [](const std::string&) { return check_reply(false, "two"); },
                            "Already up to date"},
                      Check{"primary_fails_fallback_has_no_version",
                            [](const std::string& p) {
                              return p == "macos" ? check_reply(true, std::nullopt) : SocReply{500, ""};
                            },
                            "Already up to date"},
                      Check{"primary_has_no_version_fallback_fails",
                            [](const std::string& p) {
                              return p == "macos" ? SocReply{503, ""} : check_reply(true, std::nullopt);
                            },
                            "Update check returned 503 Service Unavailable"},
                      Check{"body_cut_short",
                            [](const std::string&) {
                              SocReply reply{200, check_reply(true, "2.4.0").body};
                              reply.cut_after = 10;
                              return reply;
                            },
                            "Failed to parse update response"},
                      Check{"bad_reply",
                            [](const std::string&) {
                              return SocReply{200, R"({"latest_version":"2.4.0"})"};
                            },
                            "Failed to parse update response"}),
    test::CaseName{});

// An update-check reply above its cap is refused as unreadable, on its declared length and
// as it streams, with the cap named beneath.
TEST_F(SelfUpdate, UpdateCheckReplyAboveItsCapIsRefused) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "streamed" : "declared");
    test::serve_update_check(soc_, [chunked](const std::string&, const std::string&) {
      // Declared: a body of kMaxUpdateInfoBytes + 1 = 1048577 bytes. Streamed: 1 GiB with no
      // length, refused once it passes 1048576 bytes.
      return test::filler_reply(chunked ? std::uint64_t{1} << 30 : kMaxUpdateInfoBytes + 1, chunked);
    });
    Result<std::optional<UpdateInfo>> checked = check_for_update(soc_.base_url(), "key-1", false, "2.3.4");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().what(), "Failed to parse update response");
    EXPECT_EQ(checked.error().causes(),
              std::vector<std::string>{
                  chunked ? "response body exceeds the cap of 1048576 bytes"
                          : "response body of 1048577 bytes exceeds the cap of 1048576 bytes"});
  }
}

TEST_F(SelfUpdate, NewerVersionOfferedOnTheFallbackIdentifier) {
  // The primary identifier flags an update but names no version, so the fallback is asked. The
  // fallback does not flag one but names 2.4.0, newer than 2.3.4, with an absolute address, and
  // that version is installed.
  test::serve_update_check(soc_, [this](const std::string& platform, const std::string&) {
    return platform == "macos" ? check_reply(false, "2.4.0", soc_.base_url())
                               : check_reply(true, std::nullopt);
  });
  test::serve_package(soc_, "/pkg/p.pkg", "pkg");
  Result<std::string> result = run();
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(*result, "Updated to v2.4.0");
  EXPECT_TRUE(logs_.find("Aucune entree de manifeste pour l'identifiant principal ; repli utilise"));
  EXPECT_TRUE(logs_.find("Server did not flag an update but advertises a newer version; offering it"));
}

TEST(PackageKind, Extensions) {
  // The extension is lowercased and taken after the last dot, a query included. A name that is
  // only ".pkg", or one with no dot, gives the empty string.
  EXPECT_EQ(package_kind("a.PKG"), "pkg");
  EXPECT_EQ(package_kind("a.pkg?x=1"), "pkg?x=1");
  EXPECT_EQ(package_kind(".pkg"), "");
  EXPECT_EQ(package_kind("noext"), "");
}

// The real installer and hdiutil stand-ins, run as programs.
class SelfUpdateThroughStandins : public SelfUpdate {
 protected:
  // The helper programs in QUORVI_STANDINS_DIR keep their state in `state_`, named through the
  // environment; the destructor removes the variable again.
  SelfUpdateThroughStandins() {
    ::setenv("QUORVI_STANDIN_STATE", state_.c_str(), 1);
    layout_.installer = std::filesystem::path(QUORVI_STANDINS_DIR) / "installer";
    layout_.hdiutil = std::filesystem::path(QUORVI_STANDINS_DIR) / "hdiutil";
  }
  ~SelfUpdateThroughStandins() override { ::unsetenv("QUORVI_STANDIN_STATE"); }

  Result<std::string> run_with_standins() {
    SocEndpoint endpoint{soc_.base_url(), false, [] { return std::string("key-1"); }};
    return runtime_.block_on(
        run_self_update(endpoint, layout_, runtime_.blocking_pool(), *runner_, clock_, "cmd-8", "host-1"));
  }

  std::filesystem::path state_ = dir_.mkdir("standin-state");
  SystemLayout layout_ = layout();
  // Hides the base's scripted runner, so the helpers run as real processes.
  std::shared_ptr<ProcessRunner> runner_ = make_system_process_runner();
};

TEST_F(SelfUpdateThroughStandins, FlatPackage) {
  offer(newer());
  test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage, false);
  Result<std::string> result = run_with_standins();
  ASSERT_TRUE(result) << result.error().report();
  // The installer program keeps a copy of what it was given.
  EXPECT_EQ(test::read_file(state_ / "installed.pkg"), kPackage);
}

TEST_F(SelfUpdateThroughStandins, DiskImage) {
  const std::string image = "README\nQuorvi.pkg\n";
  offer(newer("quorvi.dmg", image));
  test::serve_package(soc_, "/pkg/quorvi.dmg", image);
  Result<std::string> result = run_with_standins();
  ASSERT_TRUE(result) << result.error().report();
  // The test expects the program chosen from the image to be the one recorded as installed, and
  // hdiutil.log to show both an attach and a detach.
  EXPECT_EQ(test::read_file(state_ / "installed.pkg"), "Quorvi.pkg");
  const std::string calls = test::read_file(state_ / "hdiutil.log");
  EXPECT_NE(calls.find("attach "), std::string::npos);
  EXPECT_NE(calls.find("detach "), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SelfUpdateThroughStandins, FailingAttach) {
  const std::string image = "Quorvi.pkg\n";
  offer(newer("quorvi.dmg", image));
  test::serve_package(soc_, "/pkg/quorvi.dmg", image);
  // Makes attach exit with 2; the error must carry that code, and the installer must never run.
  dir_.write("standin-state/hdiutil.fail", "2");
  Result<std::string> result = run_with_standins();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "hdiutil attach a echoue avec le code Some(2)");
  EXPECT_FALSE(std::filesystem::exists(state_ / "installed.pkg"));
  EXPECT_FALSE(marker_exists());
}

}  // namespace
}  // namespace quorvi::heartbeat
