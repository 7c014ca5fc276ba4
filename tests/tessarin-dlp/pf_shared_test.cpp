// pf shared by the heartbeat's blocklist and isolation and the DLP daemon's DNS-over-HTTPS
// block: every order in which up to three of them turn on and off, against a pfctl that keeps
// pf's state. pf must end enabled exactly when a feature still needs it, and must never be
// turned off while one does; pf that was on before any feature is never turned off.
#include "common/response/pf_shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/response/blocklist.h"
#include "common/response/isolation.h"
#include "tessarin-dlp/network.h"
#include "tests/common/response/pf_host_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace quorvi::pf {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using test::PrintTo;

struct Step {
  Feature feature;
  bool on;
};

struct OrderCase {
  std::string name;
  std::vector<Step> steps;
  bool pf_on_before;  // pf was enabled by someone else before any feature
};

char letter(Feature f) {
  switch (f) {
    case Feature::kBlocklist:
      return 'B';
    case Feature::kIsolation:
      return 'I';
    case Feature::kDohBlock:
      return 'D';
  }
  return '?';
}

// Every interleaving of the features' on and off steps, each feature's on before its off.
void interleavings(std::vector<Step>& prefix, std::set<Feature>& pending_on, std::set<Feature>& pending_off,
                   std::vector<std::vector<Step>>& out) {
  if (pending_on.empty() && pending_off.empty()) {
    out.push_back(prefix);
    return;
  }
  for (const Feature f : std::set<Feature>(pending_on)) {
    pending_on.erase(f);
    pending_off.insert(f);
    prefix.push_back({f, true});
    interleavings(prefix, pending_on, pending_off, out);
    prefix.pop_back();
    pending_off.erase(f);
    pending_on.insert(f);
  }
  for (const Feature f : std::set<Feature>(pending_off)) {
    pending_off.erase(f);
    prefix.push_back({f, false});
    interleavings(prefix, pending_on, pending_off, out);
    prefix.pop_back();
    pending_off.insert(f);
  }
}

std::vector<OrderCase> all_orders() {
  const std::vector<std::vector<Feature>> subsets = {
      {Feature::kBlocklist},
      {Feature::kIsolation},
      {Feature::kDohBlock},
      {Feature::kBlocklist, Feature::kIsolation},
      {Feature::kBlocklist, Feature::kDohBlock},
      {Feature::kIsolation, Feature::kDohBlock},
      {Feature::kBlocklist, Feature::kIsolation, Feature::kDohBlock}};
  std::vector<OrderCase> out;
  for (const bool pf_on_before : {false, true}) {
    for (const auto& subset : subsets) {
      std::vector<std::vector<Step>> orders;
      std::vector<Step> prefix;
      std::set<Feature> on(subset.begin(), subset.end()), off;
      interleavings(prefix, on, off, orders);
      for (auto& order : orders) {
        std::string name = pf_on_before ? "pf_on_before_" : "";
        for (const Step& s : order) name += std::string(1, letter(s.feature)) + (s.on ? "on_" : "off_");
        name.pop_back();
        out.push_back({name, std::move(order), pf_on_before});
      }
    }
  }
  return out;
}

class PfOrderTest : public testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override {
    fs::create_directories(layout_.state_dir);
    fs::create_directories(layout_.pf_anchors_dir);
    dir_.write("etc/pf.conf", kUserPfConf);
    dir_.write("etc/hosts", "127.0.0.1 localhost\n");
    network_.answers["soc.example.com"] = {"10.1.2.3"};
    network_.open = {"10.1.2.3"};
    pf_on_ = GetParam().pf_on_before;
    runner_.on(layout_.pfctl, {"-s", "info"}, [this](const ProcessSpec&) -> Result<ProcessOutcome> {
      std::lock_guard lock(mutex_);
      return FakeProcessRunner::exited(0, pf_on_ ? "Status: Enabled\n" : "Status: Disabled\n");
    });
    runner_.on(layout_.pfctl, {"-e"}, [this](const ProcessSpec&) -> Result<ProcessOutcome> {
      std::lock_guard lock(mutex_);
      if (pf_on_) return FakeProcessRunner::exited(1, "", "pfctl: pf already enabled\n");
      pf_on_ = true;
      return FakeProcessRunner::exited(0);
    });
    runner_.on(layout_.pfctl, {"-d"}, [this](const ProcessSpec&) -> Result<ProcessOutcome> {
      std::lock_guard lock(mutex_);
      if (!active_.empty())
        faults_.push_back("pf turned off while " + std::string(1, letter(*active_.begin())) + " needs it");
      if (GetParam().pf_on_before) faults_.push_back("pf turned off though it was on before any feature");
      if (!pf_on_) return FakeProcessRunner::exited(1, "", "pfctl: pf not enabled\n");
      pf_on_ = false;
      return FakeProcessRunner::exited(0);
    });
  }

  void run(const Step& step) {
    {
      std::lock_guard lock(mutex_);
      if (step.on) {
        active_.insert(step.feature);
      } else {
        active_.erase(step.feature);
      }
    }
    const blocklist::Host host{layout_, runner_};
    const isolation::Host isolated{layout_, runner_, network_};
    switch (step.feature) {
      case Feature::kBlocklist: {
        const Status done =
            step.on ? blocklist::block_ip(host, "192.0.2.7") : blocklist::unblock_ip(host, "192.0.2.7");
        ASSERT_TRUE(done) << done.error().chain();
        break;
      }
      case Feature::kIsolation:
        if (step.on) {
          const auto isolated_state = isolation::isolate_host(isolated, "https://soc.example.com");
          ASSERT_TRUE(isolated_state) << isolated_state.error().chain();
        } else {
          const Status lifted = isolation::lift_isolation(isolated);
          ASSERT_TRUE(lifted) << lifted.error().chain();
        }
        break;
      case Feature::kDohBlock:
        if (step.on) {
          const Status applied = dlp::apply_doh_block(host);
          ASSERT_TRUE(applied) << applied.error().chain();
        } else {
          dlp::remove_doh_block(host);
        }
        break;
    }
  }

  const std::string kUserPfConf = "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n";
  test::TempDir dir_;
  SystemLayout layout_ = SystemLayout::rooted(dir_.path(), std::nullopt);
  FakeProcessRunner runner_;
  test::FakeNetwork network_;
  std::mutex mutex_;
  bool pf_on_ = false;
  std::set<Feature> active_;
  std::vector<std::string> faults_;
};

TEST_P(PfOrderTest, PfIsOnExactlyWhileAFeatureNeedsIt) {
  const OrderCase& c = GetParam();
  for (const Step& step : c.steps) {
    SCOPED_TRACE(std::string(1, letter(step.feature)) + (step.on ? " on" : " off"));
    run(step);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(pf_on_, c.pf_on_before || !active_.empty());
  }
  EXPECT_EQ(faults_, std::vector<std::string>{});
  EXPECT_FALSE(pf_on_ && !c.pf_on_before);
  for (const Feature f : {Feature::kBlocklist, Feature::kIsolation, Feature::kDohBlock}) {
    EXPECT_FALSE(fs::exists(record_path(layout_, f))) << record_path(layout_, f);
  }
  EXPECT_EQ(test::read_file(layout_.pf_conf), kUserPfConf);
}

INSTANTIATE_TEST_SUITE_P(Orders, PfOrderTest, testing::ValuesIn(all_orders()), test::CaseName{});

}  // namespace
}  // namespace quorvi::pf
