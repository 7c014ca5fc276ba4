// A host rooted in a temporary folder for the pf-based response actions: the state and anchor
// directories, the user's pf.conf and hosts file, and a scripted pfctl whose "-s info" answer
// the test sets; and a network whose answers the test sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/system_layout.h"
#include "common/response/isolation.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {

// Name resolution and reachability as the test sets them, with every question recorded.
class FakeNetwork : public isolation::Network {
 public:
  Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) override {
    resolved.push_back(host + ":" + std::to_string(port));
    if (resolve_error) return fail("nom inconnu");
    return answers[host];
  }
  bool connects(const std::string& address, std::uint16_t port, std::chrono::seconds timeout) override {
    tried.push_back(address + ":" + std::to_string(port));
    EXPECT_EQ(timeout, std::chrono::seconds(8));
    return std::find(open.begin(), open.end(), address) != open.end();
  }

  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> open;
  bool resolve_error = false;
  std::vector<std::string> resolved;
  std::vector<std::string> tried;
};

class PfHostTest : public testing::Test {
 protected:
  explicit PfHostTest(std::string user_hosts) : kUserHosts(std::move(user_hosts)) {}

  void SetUp() override {
    std::filesystem::create_directories(layout.state_dir);
    std::filesystem::create_directories(layout.pf_anchors_dir);
    dir.write("etc/pf.conf", kUserPfConf);
    dir.write("etc/hosts", kUserHosts);
    pf_enabled(false);
  }

  void pf_enabled(bool on) {
    runner.answer(layout.pfctl, {"-s", "info"},
                  FakeProcessRunner::exited(0, on ? "Status: Enabled for 1 days\n" : "Status: Disabled\n"));
  }
  std::string read(const std::filesystem::path& path) const { return read_file(path); }

  const std::string kUserPfConf = "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n";
  const std::string kUserHosts;
  TempDir dir;
  SystemLayout layout = SystemLayout::rooted(dir.path(), std::nullopt);
  FakeProcessRunner runner;
};

}  // namespace quorvi::test
