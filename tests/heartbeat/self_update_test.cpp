#include "heartbeat/self_update.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/crypto.h"
#include "common/platform/process_runner.h"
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

const std::string kPackage = std::string(300000, 'p') + "end";

class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() : runtime_(2) {
    dir_.mkdir("tmp");
    dir_.write("etc/quorvi/config.toml", "[sender]\nserver_url = \"kept\"\n");
    dir_.write("etc/quorvi/data/inner.txt", "inner");
    dir_.write("var/lib/quorvi/nevlox-edr.key", "key-1");
  }

  SystemLayout layout() const {
    return SystemLayout::rooted(dir_.path(), dir_.path() / "opt/quorvi-heartbeat");
  }

  // The update check answers `info` for every identifier.
  void offer(Json info) {
    test::serve_update_check(soc_, [info](const std::string&, const std::string&) {
      return SocReply{200, info.dump()};
    });
  }
  Json newer(const std::string& file = "quorvi-2.4.0.pkg", const std::string& bytes = kPackage) {
    return Json{{"update_available", true},
                {"latest_version", "2.4.0"},
                {"download_url", soc_.base_url() + "/pkg/" + file},
                {"sha256", crypto::sha256_hex(bytes)}};
  }

  Result<std::string> run() {
    SocEndpoint endpoint{soc_.base_url() + "/", false, [] { return std::string("key-1"); }};
    const SystemLayout l = layout();
    return runtime_.block_on(
        run_self_update(endpoint, l, runtime_.blocking_pool(), runner_, clock_, "cmd-7", "host-1"));
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "tmp")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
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
      EXPECT_EQ(r.query, "platform=macos_x86_64&version=2.3.4");
      EXPECT_EQ(r.header("X-EDR-API-Key"), "key-1");
    }
  }
  EXPECT_EQ(logs_.count("Config restored from backup"), 1u);
  EXPECT_EQ(logs_.count("Repertoire de donnees sauvegarde"), 1u);
}

TEST_F(SelfUpdate, PackageWithoutContentLength) {
  offer(newer());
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
  EXPECT_EQ(hdiutil[0], (std::vector<std::string>{"attach", hdiutil[0][1], "-nobrowse", "-quiet",
                                                  "-mountpoint", mount_point.string()}));
  EXPECT_EQ(hdiutil[1], (std::vector<std::string>{"detach", mount_point.string(), "-quiet"}));
  EXPECT_EQ(runner_.arg_lists(l.installer),
            (std::vector<std::vector<std::string>>{
                {"-pkg", (mount_point / "Quorvi.PKG").string(), "-target", "/"}}));
  EXPECT_TRUE(mount_point.filename().string().starts_with("quorvi_update_dmg_"));
  EXPECT_TRUE(leftovers().empty());
}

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
  for (const Case& c :
       {Case{"attach", "quorvi.dmg", "attach", "hdiutil attach a depasse sa limite de 300 s et a ete arrete"},
        Case{"installer_in_image", "quorvi.dmg", "installer",
             "installer a depasse sa limite de 1800 s et a ete arrete"},
        Case{"installer", "quorvi.pkg", "installer",
             "installer a depasse sa limite de 1800 s et a ete arrete"}}) {
    SCOPED_TRACE(c.name);
    runner_.clear_calls();
    offer(newer(c.file));
    test::serve_package(soc_, "/pkg/" + c.file, kPackage);
    const SystemLayout l = layout();
    std::filesystem::path mount_point;
    runner_.on(l.hdiutil, {"attach"}, [&](const ProcessSpec& job) -> Result<ProcessOutcome> {
      mount_point = job.args.at(5);
      std::ofstream(mount_point / "Quorvi.pkg") << "inner package";
      return c.hangs == "attach" ? hung() : FakeProcessRunner::exited(0);
    });
    runner_.answer(l.installer, {}, c.hangs == "installer" ? hung() : FakeProcessRunner::exited(0));
    Result<std::string> result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), c.error);
    EXPECT_FALSE(marker_exists());
    for (const ProcessSpec& job : runner_.calls()) {
      const std::string verb = job.program == l.installer ? "installer" : job.args.at(0);
      const auto expected = verb == "installer" ? std::chrono::seconds(1800)
                            : verb == "attach"  ? std::chrono::seconds(300)
                                                : std::chrono::seconds(60);
      EXPECT_EQ(job.timeout, std::optional<std::chrono::milliseconds>(expected)) << verb;
    }
    if (c.file == "quorvi.dmg") {
      EXPECT_EQ(runner_.arg_lists(l.hdiutil).back(),
                (std::vector<std::string>{"detach", mount_point.string(), "-quiet"}));
      EXPECT_FALSE(std::filesystem::exists(mount_point));
    }
  }
}

struct Refusal {
  const char* name;
  std::function<Json(const std::string& base)> info;
  SocReply package;
  std::string error;
};

class RefusedDownloads : public SelfUpdate, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedDownloads, LeaveNothingBehind) {
  offer(GetParam().info(soc_.base_url()));
  soc_.on("GET", "/pkg/quorvi-2.4.0.pkg", [](const test::SocRequest&) { return GetParam().package; });
  Result<std::string> result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().what().starts_with(GetParam().error)) << result.error().what();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(marker_exists());
  EXPECT_TRUE(soc_.acks().empty());
  EXPECT_TRUE(runner_.calls().empty());
}

Json package_info(const std::string& base, std::optional<std::string> digest,
                  std::optional<std::uint64_t> size = {}) {
  Json info{{"update_available", true},
            {"latest_version", "2.4.0"},
            {"download_url", base + "/pkg/quorvi-2.4.0.pkg"}};
  if (digest) info["sha256"] = *digest;
  if (size) info["size_bytes"] = *size;
  return info;
}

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
                  return Json{{"update_available", true}, {"latest_version", "2.4.0"}};
                },
                SocReply{200, ""}, "No download URL in update info"}),
    test::CaseName{});

TEST_F(SelfUpdate, FailingInstallerKeepsTheBackupAndDropsTheMarker) {
  offer(newer());
  test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage);
  runner_.on(layout().installer, {}, [&](const ProcessSpec&) -> Result<ProcessOutcome> {
    dir_.write("etc/quorvi/config.toml", "half installed");
    return FakeProcessRunner::exited(1);
  });
  Result<std::string> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "installer a echoue avec le code Some(1)");
  EXPECT_FALSE(marker_exists());
  EXPECT_EQ(test::read_file(dir_.path() / "etc/quorvi/config.toml"), "half installed");
  const std::vector<std::string> left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("quorvi_update_backup_"));
  const std::filesystem::path backup = dir_.path() / "tmp" / left[0];
  EXPECT_EQ(std::filesystem::status(backup).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(test::read_file(backup / "etc/config.toml"), "[sender]\nserver_url = \"kept\"\n");
  EXPECT_EQ(test::read_file(backup / "etc/data/inner.txt"), "inner");
  EXPECT_EQ(test::read_file(backup / "var/nevlox-edr.key"), "key-1");
  EXPECT_EQ(std::filesystem::status(backup / "etc/config.toml").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SelfUpdate, UnknownPackageKindAfterTheMarker) {
  offer(newer("quorvi.zip"));
  test::serve_package(soc_, "/pkg/quorvi.zip", kPackage);
  Result<std::string> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "Type de paquet macOS non gere : .zip (attendu .pkg ou .dmg)");
  EXPECT_EQ(soc_.acks().size(), 1u);
  EXPECT_FALSE(marker_exists());
}

struct Check {
  const char* name;
  std::function<SocReply(const std::string& platform)> server;
  std::string outcome;  // "Already up to date", "update", or an error
};

class UpdateChecks : public SelfUpdate, public ::testing::WithParamInterface<Check> {};

TEST_P(UpdateChecks, Decide) {
  test::serve_update_check(
      soc_, [](const std::string& platform, const std::string&) { return GetParam().server(platform); });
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

SocReply check_reply(bool available, std::optional<std::string> version, const std::string& base = "") {
  Json info{{"update_available", available}};
  if (version) info["latest_version"] = *version;
  info["download_url"] = base + "/pkg/p.pkg";
  info["sha256"] = crypto::sha256_hex(std::string_view("pkg"));
  return SocReply{200, info.dump()};
}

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
  EXPECT_EQ(package_kind("a.PKG"), "pkg");
  EXPECT_EQ(package_kind("a.pkg?x=1"), "pkg?x=1");
  EXPECT_EQ(package_kind(".pkg"), "");
  EXPECT_EQ(package_kind("noext"), "");
}

// The real installer and hdiutil stand-ins, run as programs.
class SelfUpdateThroughStandins : public SelfUpdate {
 protected:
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
  std::shared_ptr<ProcessRunner> runner_ = make_system_process_runner();
};

TEST_F(SelfUpdateThroughStandins, FlatPackage) {
  offer(newer());
  test::serve_package(soc_, "/pkg/quorvi-2.4.0.pkg", kPackage, false);
  Result<std::string> result = run_with_standins();
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(test::read_file(state_ / "installed.pkg"), kPackage);
}

TEST_F(SelfUpdateThroughStandins, DiskImage) {
  const std::string image = "README\nQuorvi.pkg\n";
  offer(newer("quorvi.dmg", image));
  test::serve_package(soc_, "/pkg/quorvi.dmg", image);
  Result<std::string> result = run_with_standins();
  ASSERT_TRUE(result) << result.error().report();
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
  dir_.write("standin-state/hdiutil.fail", "2");
  Result<std::string> result = run_with_standins();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what(), "hdiutil attach a echoue avec le code Some(2)");
  EXPECT_FALSE(std::filesystem::exists(state_ / "installed.pkg"));
  EXPECT_FALSE(marker_exists());
}

}  // namespace
}  // namespace quorvi::heartbeat
