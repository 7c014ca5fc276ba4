/*
 * Tests the capability supervisor: wiring services to their actions, comparing configs,
 * reconciling versioned CapabilitySets into running service tasks with audit records and a
 * persisted file, and dispatching actions to enabled services. FakeService records each config
 * handed to run and handle_action in a shared Seen, and its RunBehaviour decides how its
 * long-running task ends. Each handled action advances the ManualClock by a fixed amount, so
 * recorded durations are exact. SupervisorTest::build wires three fakes into a supervisor over a
 * fresh data directory and audit log, and each helper blocks on the runtime until a coroutine
 * finishes. Audit expectations compare JSONL lines as compact JSON without timestamps, built by
 * started, stopped and reconciled.
 */
#include "common/capabilities/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Default defers to the base run. FailWhenCancelled returns an error once stopped. FailAtOnce
// returns an error immediately, so the task ends on its own. ThrowWhenCancelled throws once
// stopped, which the supervisor sees as a join failure rather than a crash.
enum class RunBehaviour { Default, FailWhenCancelled, FailAtOnce, ThrowWhenCancelled };

// What the fakes saw, shared with the test.
struct Seen {
  // Guards both vectors: the fakes push from runtime threads, and tests read them under the same
  // lock.
  std::mutex mutex;
  std::vector<std::string> run_configs;
  std::vector<std::string> handler_configs;
};

class FakeService final : public CapabilityService {
 public:
  FakeService(Capability c, std::vector<std::string_view> actions, RunBehaviour behaviour,
              std::shared_ptr<test::ManualClock> clock, std::shared_ptr<Seen> seen)
      : capability_(c),
        actions_(std::move(actions)),
        behaviour_(behaviour),
        clock_(std::move(clock)),
        seen_(std::move(seen)) {}

  Capability capability() const override { return capability_; }
  std::span<const std::string_view> actions() const override { return actions_; }

  asio::awaitable<Status> run(ServiceContext ctx, CancellationToken token) const override {
    {
      std::lock_guard lock(seen_->mutex);
      // The config is recorded before the behaviour is chosen, so starts of failing services are
      // recorded too.
      seen_->run_configs.push_back(json::dump_compact(ctx.config));
    }
    switch (behaviour_) {
      case RunBehaviour::Default:
        co_return co_await CapabilityService::run(std::move(ctx), std::move(token));
      case RunBehaviour::FailWhenCancelled:
        co_await token.wait();
        co_return fail("worker lost its socket");
      case RunBehaviour::FailAtOnce:
        co_return fail("worker lost its socket");
      case RunBehaviour::ThrowWhenCancelled:
        co_await token.wait();
        throw std::runtime_error("worker panicked");
    }
    // Reached only when behaviour_ holds a value outside the four named ones.
    co_return ok();
  }

  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override {
    {
      std::lock_guard lock(seen_->mutex);
      seen_->handler_configs.push_back(json::dump_compact(ctx.config));
    }
    // Advances the clock by 1500 ms and 700 µs; the audit records duration_ms 1500, so the
    // sub-millisecond part does not appear.
    clock_->advance(1500ms + 700us);
    // A failure whose error carries a context, so dispatch tests can check that both the message
    // and the cause come back unchanged.
    if (action == "quarantine_delete")
      co_return fail(Error("disk on fire").context("quarantine delete failed"));
    auto x = params.find("x");
    // The reply names the action and the x parameter, or "-" when x is absent, so tests can see
    // which params reached the handler.
    co_return "done " + std::string(action) + " " + (x == params.end() ? std::string("-") : x->second);
  }

 private:
  Capability capability_;
  std::vector<std::string_view> actions_;
  RunBehaviour behaviour_;
  std::shared_ptr<test::ManualClock> clock_;
  std::shared_ptr<Seen> seen_;
};

struct Entry {
  Capability capability;
  bool enabled;
  // An empty string is tested by its first character and turns into a JSON null config; any other
  // text must be valid JSON, because the parse result is dereferenced.
  const char* config = "";  // JSON text; empty for null
  std::optional<std::string> policy_id = std::nullopt;
};

CapabilitySet make_set(std::uint64_t version, std::vector<Entry> entries) {
  // Every set gets the same creation time, so sets built with the same version and entries compare
  // equal.
  CapabilitySet set = CapabilitySet::empty(UtcTime(std::chrono::seconds(1'893'456'000)));
  set.version = version;
  for (const Entry& e : entries) {
    Json config = *e.config ? *json::parse_strict(e.config) : Json(nullptr);
    // A capability listed twice keeps its last entry.
    set.capabilities[e.capability] = CapabilityState{e.enabled, std::move(config), e.policy_id};
  }
  return set;
}

// Audit lines without their timestamp, as compact JSON.
std::vector<std::string> audit_events(const fs::path& file) {
  std::istringstream in(test::read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    Json parsed = *json::parse_strict(line);
    // With timestamps removed, the expected lines depend only on the event content.
    parsed.erase("timestamp");
    out.push_back(json::dump_compact(parsed));
  }
  return out;
}

std::string started(const char* c, const char* policy = nullptr) {
  // A missing policy is written as JSON null, not omitted.
  return std::string(R"({"event":"service_started","capability":")") + c + R"(","policy_id":)" +
         (policy ? std::string("\"") + policy + "\"" : "null") + "}";
}
std::string stopped(const char* c, const char* reason) {
  return std::string(R"({"event":"service_stopped","capability":")") + c + R"(","reason":")" + reason + "\"}";
}
std::string reconciled(std::uint64_t from, std::uint64_t to, std::uint64_t changes) {
  return R"({"event":"reconciled","from_version":)" + std::to_string(from) + R"(,"to_version":)" +
         std::to_string(to) + R"(,"changes":)" + std::to_string(changes) + "}";
}

class SupervisorTest : public testing::Test {
 protected:
  // A non-empty data_dir lets a test place the data directory somewhere it cannot be created. Only
  // the script service takes the chosen behaviour; quarantine, with two actions, and dlp always
  // use Default.
  void build(RunBehaviour script_behaviour = RunBehaviour::Default, fs::path data_dir = {}) {
    data_ = data_dir.empty() ? dir_.path() / "data" : data_dir;
    // The audit log is created before the supervisor, which receives it by reference.
    audit_ = std::make_unique<AuditLog>(data_, runtime_.blocking_pool(), clock_);
    std::vector<std::shared_ptr<const CapabilityService>> services = {
        std::make_shared<FakeService>(
            Capability::Quarantine, std::vector<std::string_view>{"quarantine_release", "quarantine_delete"},
            RunBehaviour::Default, clock_, seen_),
        std::make_shared<FakeService>(Capability::Dlp, std::vector<std::string_view>{"dlp_clear_policy"},
                                      RunBehaviour::Default, clock_, seen_),
        std::make_shared<FakeService>(Capability::RmmScriptExec,
                                      std::vector<std::string_view>{"rmm_script_exec"}, script_behaviour,
                                      clock_, seen_),
    };
    ServiceContext ctx;
    ctx.data_dir = data_;
    ctx.endpoint.server_url = "https://soc.example";
    supervisor_ = std::make_unique<CapabilitySupervisor>(ctx, services, *audit_, data_, runtime_.executor(),
                                                         runtime_.blocking_pool(), clock_);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the coroutine completes on the runtime and returns its
    // result.
    return runtime_.block_on(std::move(task));
  }
  Result<std::size_t> reconcile(CapabilitySet set) { return run(supervisor_->reconcile(std::move(set))); }
  bool enabled(Capability c) { return run(supervisor_->is_enabled(c)); }
  fs::path audit_file() const { return data_ / "capability_audit.jsonl"; }
  fs::path set_file() const { return data_ / "capabilities.json"; }

  Runtime runtime_{3};  // first: outlives everything that posts to it
  TempDir dir_;
  fs::path data_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<AuditLog> audit_;
  // Declared after audit_, so it is destroyed first while it still refers to *audit_; both are
  // created in build once data_ is known.
  std::unique_ptr<CapabilitySupervisor> supervisor_;
};

TEST(WireServices, RefusesADuplicateCapabilityOrAction) {
  auto clock = std::make_shared<test::ManualClock>();
  auto seen = std::make_shared<Seen>();
  // Every service in these cases shares one clock and one Seen, since only registration is tested.
  auto svc = [&](Capability c,
                 std::vector<std::string_view> actions) -> std::shared_ptr<const CapabilityService> {
    return std::make_shared<FakeService>(c, std::move(actions), RunBehaviour::Default, clock, seen);
  };
  const struct {
    const char* name;
    std::vector<std::shared_ptr<const CapabilityService>> services;
    const char* error;
  } cases[] = {
      {"capability_twice",
       {svc(Capability::Dlp, {"a"}), svc(Capability::Dlp, {"b"})},
       "duplicate service registered for capability dlp"},
      {"action_twice",
       {svc(Capability::Quarantine, {"a", "shared"}), svc(Capability::ZeroTrust, {"shared"})},
       "action 'shared' claimed by both quarantine and zero_trust"},
  };
  for (const auto& c : cases) {
    // A capability registered twice, or an action claimed by two services, fails the whole wiring;
    // the message names the action and both capabilities.
    Result<ServiceWiring> wiring = wire_services(c.services);
    ASSERT_FALSE(wiring) << c.name;
    EXPECT_EQ(wiring.error().what(), c.error) << c.name;
  }

  Result<ServiceWiring> good =
      wire_services({svc(Capability::Quarantine, {"q1", "q2"}), svc(Capability::Dlp, {"d"})});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->services.size(), 2u);
  // routes maps each action to the capability whose service claimed it.
  EXPECT_EQ(good->routes.at("q2"), Capability::Quarantine);
  EXPECT_EQ(good->routes.at("d"), Capability::Dlp);
}

TEST(ConfigEqual, MemberOrderIgnoredNumberKindsKept) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"null", "null", true},
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"-3", "-3", true},
      {"-3", "3", false},
      {R"({"a":1,"b":{"c":[1,2]}})", R"({"b":{"c":[1,2]},"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {"[1,2]", "[2,1]", false},
      {R"([{"x":1}])", R"([{"x":1.0}])", false},
      {R"("1")", "1", false},
      {"true", "true", true},
      {"false", "0", false},
      {"null", "{}", false},
      {"[]", "{}", false},
  };
  // Each pair is compared in both directions. Object member order is ignored, but array order,
  // integer versus float (1 vs 1.0) and value kinds all count.
  for (const auto& c : cases) {
    const Json a = *json::parse_strict(c.a);
    const Json b = *json::parse_strict(c.b);
    EXPECT_EQ(config_equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(config_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(config_equal(Json(5), *json::parse_strict("5")));  // signed and unsigned integers
}

TEST_F(SupervisorTest, NothingIsEnabledBeforeTheFirstReconciliation) {
  build();
  for (Capability c : kAllCapabilities) EXPECT_FALSE(enabled(c)) << capability_name(c);
  // Before any reconciliation the held set has version 0 and no entries.
  EXPECT_EQ(run(supervisor_->current()).version, 0u);
  EXPECT_TRUE(run(supervisor_->current_set()).capabilities.empty());
}

struct ReconcileCase {
  const char* name;
  CapabilitySet first;
  CapabilitySet next;
  std::size_t changes;
  // Only the audit lines written by the second reconcile; an empty list means the set was ignored.
  std::vector<std::string> events;  // written while applying `next`
  std::uint64_t held_version;
  std::vector<Capability> enabled_after;
};

class ReconcileTest : public SupervisorTest, public testing::WithParamInterface<ReconcileCase> {};

TEST_P(ReconcileTest, AppliesTheVersionRuleAndServiceChanges) {
  const ReconcileCase& c = GetParam();
  build();
  ASSERT_TRUE(reconcile(c.first));
  // The audit count and persisted file are taken after the first set, so the checks below see only
  // what the second set changed.
  const std::size_t before = audit_events(audit_file()).size();
  const std::string file_before = test::read_file(set_file());

  Result<std::size_t> changes = reconcile(c.next);
  ASSERT_TRUE(changes) << changes.error().report();
  EXPECT_EQ(*changes, c.changes);

  const auto events = audit_events(audit_file());
  EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
            c.events);

  const CapabilitySet held = run(supervisor_->current());
  EXPECT_EQ(held.version, c.held_version);
  // An accepted set always writes at least a reconciled line and an ignored one writes nothing. So
  // the held set and the file either become next or stay exactly as they were.
  const bool applied = !c.events.empty();
  EXPECT_EQ(held, applied ? c.next : c.first);
  EXPECT_EQ(test::read_file(set_file()), applied ? write_capability_set(c.next) : file_before);
  for (Capability cap : kAllCapabilities) {
    const bool expected =
        std::find(c.enabled_after.begin(), c.enabled_after.end(), cap) != c.enabled_after.end();
    EXPECT_EQ(enabled(cap), expected) << capability_name(cap);
  }
}

using C = Capability;

// A set is applied only when its version is above the held one, except that a held 0 accepts
// another 0; a held maximum version accepts nothing more. Each started, stopped or restarted
// service counts as one change, and a restart writes stopped then started with reason
// config_changed. A reordered config or an enabled DllHijack, which has no service here, is held
// and counted as 0, but still records reconciled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReconcileTest,
    testing::Values(
        ReconcileCase{"older_version_ignored",
                      make_set(5, {{C::Quarantine, true}}),
                      make_set(3, {{C::Quarantine, false}, {C::Dlp, true}}),
                      0,
                      {},
                      5,
                      {C::Quarantine}},
        ReconcileCase{"equal_version_ignored",
                      make_set(5, {{C::Quarantine, true}}),
                      make_set(5, {}),
                      0,
                      {},
                      5,
                      {C::Quarantine}},
        ReconcileCase{"version_zero_ignored_once_five_held",
                      make_set(5, {{C::Quarantine, true}}),
                      make_set(0, {}),
                      0,
                      {},
                      5,
                      {C::Quarantine}},
        ReconcileCase{"maximum_version_held_forever",
                      make_set(kMax, {}),
                      make_set(kMax, {{C::Dlp, true}}),
                      0,
                      {},
                      kMax,
                      {}},
        ReconcileCase{"version_zero_held_accepts_zero",
                      make_set(0, {{C::Quarantine, true}}),
                      make_set(0, {{C::Quarantine, true}, {C::Dlp, true}}),
                      1,
                      {started("dlp"), reconciled(0, 0, 1)},
                      0,
                      {C::Quarantine, C::Dlp}},
        ReconcileCase{"start",
                      make_set(0, {}),
                      make_set(7, {{C::Dlp, true, "", "pol-1"}}),
                      1,
                      {started("dlp", "pol-1"), reconciled(0, 7, 1)},
                      7,
                      {C::Dlp}},
        ReconcileCase{"stop_when_no_longer_listed",
                      make_set(1, {{C::Quarantine, true}}),
                      make_set(2, {}),
                      1,
                      {stopped("quarantine", "disabled_by_policy"), reconciled(1, 2, 1)},
                      2,
                      {}},
        ReconcileCase{"stop_when_disabled",
                      make_set(1, {{C::Quarantine, true}}),
                      make_set(2, {{C::Quarantine, false}}),
                      1,
                      {stopped("quarantine", "disabled_by_policy"), reconciled(1, 2, 1)},
                      2,
                      {}},
        ReconcileCase{"restart_when_integer_becomes_float",
                      make_set(1, {{C::Quarantine, true, "1"}}),
                      make_set(2, {{C::Quarantine, true, "1.0"}}),
                      1,
                      {stopped("quarantine", "config_changed"), started("quarantine"), reconciled(1, 2, 1)},
                      2,
                      {C::Quarantine}},
        ReconcileCase{"no_restart_when_members_reorder",
                      make_set(1, {{C::Quarantine, true, R"({"a":1,"b":[1,2]})"}}),
                      make_set(2, {{C::Quarantine, true, R"({"b":[1,2],"a":1})"}}),
                      0,
                      {reconciled(1, 2, 0)},
                      2,
                      {C::Quarantine}},
        ReconcileCase{
            "restart_when_policy_appears",
            make_set(1, {{C::Quarantine, true}}),
            make_set(2, {{C::Quarantine, true, "", "p2"}}),
            1,
            {stopped("quarantine", "config_changed"), started("quarantine", "p2"), reconciled(1, 2, 1)},
            2,
            {C::Quarantine}},
        ReconcileCase{"dll_hijack_is_held_but_starts_nothing",
                      make_set(1, {}),
                      make_set(2, {{C::DllHijack, true}}),
                      0,
                      {reconciled(1, 2, 0)},
                      2,
                      {C::DllHijack}},
        ReconcileCase{"two_started_one_stopped",
                      make_set(1, {{C::Dlp, true}}),
                      make_set(2, {{C::Quarantine, true}, {C::Dlp, false}, {C::RmmScriptExec, true}}),
                      3,
                      {started("quarantine"), stopped("dlp", "disabled_by_policy"),
                       started("rmm_script_exec"), reconciled(1, 2, 3)},
                      2,
                      {C::Quarantine, C::RmmScriptExec}}),
    test::CaseName{});

TEST_F(SupervisorTest, RestartHandsTheNewConfigToTheService) {
  build();
  ASSERT_TRUE(reconcile(make_set(1, {{C::Dlp, true, R"({"n":1})"}})));
  // 1 and 1.0 differ, so the service restarts and its run receives the new text unchanged.
  ASSERT_TRUE(reconcile(make_set(2, {{C::Dlp, true, R"({"n":1.0})"}})));
  std::lock_guard lock(seen_->mutex);
  EXPECT_EQ(seen_->run_configs, (std::vector<std::string>{R"({"n":1})", R"({"n":1.0})"}));
}

TEST_F(SupervisorTest, PersistenceFailureKeepsTheNewSetAndReportsTheError) {
  dir_.write("not-a-dir", "");
  // The data directory lies under a regular file, so creating it fails when the set is persisted.
  build(RunBehaviour::Default, dir_.path() / "not-a-dir" / "data");
  test::LogCapture logs;
  const CapabilitySet next = make_set(4, {{C::Dlp, true}});

  Result<std::size_t> failed = reconcile(next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "persist CapabilitySet");
  ASSERT_FALSE(failed.error().causes().empty());
  EXPECT_EQ(failed.error().causes()[0], "create " + data_.string());

  // The services were already applied, so the new set stays held even though it could not be
  // persisted; only the success log is skipped.
  EXPECT_EQ(run(supervisor_->current()), next);
  EXPECT_TRUE(enabled(C::Dlp));
  EXPECT_EQ(logs.count("Service started"), 1u);
  EXPECT_EQ(logs.count("Capabilities reconciled"), 0u);
  // The held version was raised: a resend is now ignored.
  Result<std::size_t> resend = reconcile(next);
  ASSERT_TRUE(resend);
  EXPECT_EQ(*resend, 0u);
}

TEST_F(SupervisorTest, PersistWritesThroughTheTemporaryFile) {
  build();
  // A stale temporary file does not stop the write and is gone afterwards; the file on disk then
  // loads back equal to the held set.
  dir_.write("data/capabilities.tmp", "stale leftover");
  ASSERT_TRUE(reconcile(make_set(3, {{C::Quarantine, true, R"({"k":"v"})", "p"}})));
  EXPECT_FALSE(fs::exists(data_ / "capabilities.tmp"));
  Result<CapabilitySet> loaded = CapabilitySet::load(data_);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(*loaded, run(supervisor_->current()));
}

TEST_F(SupervisorTest, AServiceFailingWhenStoppedIsReportedAsCrashed) {
  build(RunBehaviour::FailWhenCancelled);
  test::LogCapture logs;
  ASSERT_TRUE(reconcile(make_set(1, {{C::RmmScriptExec, true}})));
  // Stopping cancels the token, and the fake then returns an error. That error is logged as a
  // crash at error level and as an exit with error at warn level.
  Result<std::size_t> changes = reconcile(make_set(2, {}));
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes, 1u);

  const auto crashed = logs.find("Service crashed");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->level, log::Level::Error);
  EXPECT_EQ(crashed->target, "common::capabilities::supervisor");
  EXPECT_EQ(test::field(*crashed, "capability"), "rmm_script_exec");
  EXPECT_EQ(test::field(*crashed, "error"), "worker lost its socket");
  const auto exited = logs.find("Service exited with error");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->level, log::Level::Warn);
  const auto stopped_line = logs.find("Service stopped");
  ASSERT_TRUE(stopped_line);
  // The log uses the reason's enum-style name, while the audit line uses disabled_by_policy.
  EXPECT_EQ(test::field(*stopped_line, "reason"), "DisabledByPolicy");

  // The crash line falls between the first reconciled line and the stopped line, because the task
  // ends before the stop is recorded.
  EXPECT_EQ(
      audit_events(audit_file()),
      (std::vector<std::string>{
          started("rmm_script_exec"), reconciled(0, 1, 1),
          R"({"event":"service_crashed","capability":"rmm_script_exec","error":"worker lost its socket"})",
          stopped("rmm_script_exec", "disabled_by_policy"), reconciled(1, 2, 1)}));
}

TEST_F(SupervisorTest, AServiceTaskThatCannotBeJoinedIsLoggedAndStillStopped) {
  build(RunBehaviour::ThrowWhenCancelled);
  test::LogCapture logs;
  ASSERT_TRUE(reconcile(make_set(1, {{C::RmmScriptExec, true}})));
  // The throw comes out when the task is joined: it is logged as a join failure at warn level,
  // produces no crash record, and the service still counts as stopped.
  Result<std::size_t> changes = reconcile(make_set(2, {{C::RmmScriptExec, false}}));
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes, 1u);

  const auto join = logs.find("Service join failed");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->level, log::Level::Warn);
  EXPECT_EQ(test::field(*join, "capability"), "rmm_script_exec");
  EXPECT_EQ(test::field(*join, "error"), "worker panicked");
  EXPECT_EQ(logs.count("Service crashed"), 0u);
  EXPECT_EQ(
      audit_events(audit_file()),
      (std::vector<std::string>{started("rmm_script_exec"), reconciled(0, 1, 1),
                                stopped("rmm_script_exec", "disabled_by_policy"), reconciled(1, 2, 1)}));
}

TEST_F(SupervisorTest, ADeadServiceIsPrunedEvenByAnIgnoredSetAndStartedAgainLater) {
  // This task fails as soon as it starts, so its handle goes dead without any change of policy.
  build(RunBehaviour::FailAtOnce);
  test::LogCapture logs;
  const CapabilitySet first = make_set(1, {{C::RmmScriptExec, true}});
  ASSERT_TRUE(reconcile(first));

  // The task ends on its own; resending the held version (ignored by the version rule) prunes
  // it once it has ended. Poll for that state, not for a duration.
  for (int i = 0; i < 10'000 && logs.count("Pruning dead service handle") == 0; ++i) {
    Result<std::size_t> ignored = reconcile(first);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(*ignored, 0u);
    // The test sleeps only while no prune has been logged, so the loop stops right after the prune
    // instead of waiting out its 10,000 rounds.
    if (logs.count("Pruning dead service handle") == 0) run(sleep_for(1ms));
  }
  ASSERT_EQ(logs.count("Pruning dead service handle"), 1u);
  EXPECT_EQ(test::field(*logs.find("Pruning dead service handle"), "capability"), "rmm_script_exec");
  // The crash is logged once for the first task, and no exit-with-error line appears, since no
  // stop waited on it.
  EXPECT_EQ(logs.count("Service crashed"), 1u);
  EXPECT_EQ(logs.count("Service exited with error"), 0u);

  Result<std::size_t> again = reconcile(make_set(2, {{C::RmmScriptExec, true}}));
  ASSERT_TRUE(again);
  // Version 2 enables the capability again; the pruned service counts as not running, so it is
  // started and counted as one change.
  EXPECT_EQ(*again, 1u);
  // The task runs before its start is recorded, so a crash line may come first; the rest keeps
  // its order.
  const std::string crash =
      R"({"event":"service_crashed","capability":"rmm_script_exec","error":"worker lost its socket"})";
  std::vector<std::string> lifecycle;
  std::size_t crashes = 0;
  // Crash lines may come from either task at any point, so they are counted apart and only the
  // start and reconcile order is checked.
  for (const std::string& e : audit_events(audit_file())) {
    if (e == crash) {
      ++crashes;
    } else {
      lifecycle.push_back(e);
    }
  }
  EXPECT_GE(crashes, 1u);
  EXPECT_EQ(lifecycle, (std::vector<std::string>{started("rmm_script_exec"), reconciled(0, 1, 1),
                                                 started("rmm_script_exec"), reconciled(1, 2, 1)}));
}

TEST_F(SupervisorTest, DispatchOfAnUnknownActionRecordsNothing) {
  build();
  Result<std::string> reply = run(supervisor_->dispatch("rmm_format_disk", CommandParams{}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), "unknown action: rmm_format_disk");
  // An unknown action is refused before any audit write, so the audit file is not even created.
  EXPECT_FALSE(fs::exists(audit_file()));
}

TEST_F(SupervisorTest, DispatchOfADisabledCapabilityIsRefusedAndAudited) {
  build();
  ASSERT_TRUE(reconcile(make_set(1, {{C::RmmScriptExec, false}})));
  const std::size_t before = audit_events(audit_file()).size();
  // The capability is listed but disabled, so the action is refused with one command_refused
  // record and its handler is never called.
  Result<std::string> reply = run(supervisor_->dispatch("rmm_script_exec", CommandParams{}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(),
            "capability 'rmm_script_exec' is disabled \xE2\x80\x94 action 'rmm_script_exec' refused");
  const auto events = audit_events(audit_file());
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back(),
            R"({"event":"command_refused","action":"rmm_script_exec","capability":"rmm_script_exec"})");
  std::lock_guard lock(seen_->mutex);
  EXPECT_TRUE(seen_->handler_configs.empty());
}

TEST_F(SupervisorTest, DispatchOfAnEnabledCapabilityRunsItsHandlerWithTheHeldConfig) {
  build();
  ASSERT_TRUE(reconcile(make_set(1, {{C::RmmScriptExec, true, R"({"limit":5})"}, {C::Quarantine, true}})));
  const std::size_t before = audit_events(audit_file()).size();
  CommandParams params;
  params["x"] = "42";

  // The handler receives the config held for its capability and the caller's params unchanged.
  Result<std::string> reply = run(supervisor_->dispatch("rmm_script_exec", params));
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(*reply, "done rmm_script_exec 42");

  // A failing handler: its error comes back unchanged, after the record.
  Result<std::string> failed = run(supervisor_->dispatch("quarantine_delete", params));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "quarantine delete failed");
  EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"disk on fire"});

  const auto events = audit_events(audit_file());
  // Each dispatch writes one command_executed record; duration_ms 1500 comes from the clock
  // advance in handle_action, and success is false for the failed handler.
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(
      events[before],
      R"({"event":"command_executed","action":"rmm_script_exec","capability":"rmm_script_exec","duration_ms":1500,"success":true})");
  EXPECT_EQ(
      events[before + 1],
      R"({"event":"command_executed","action":"quarantine_delete","capability":"quarantine","duration_ms":1500,"success":false})");
  std::lock_guard lock(seen_->mutex);
  // Quarantine was listed with no config, so its handler saw JSON null.
  EXPECT_EQ(seen_->handler_configs, (std::vector<std::string>{R"({"limit":5})", "null"}));
}

TEST(DefaultRun, EndsWhenItsTokenIsCancelled) {
  Runtime runtime(1);
  auto clock = std::make_shared<test::ManualClock>();
  FakeService service(Capability::Dlp, {}, RunBehaviour::Default, clock, std::make_shared<Seen>());

  CancellationToken already;
  already.cancel();
  // The base run returns ok without suspending when its token is already cancelled.
  EXPECT_TRUE(runtime.block_on(service.run(ServiceContext{}, already)));

  CancellationToken later;
  auto pending =
      asio::co_spawn(runtime.make_strand(), service.run(ServiceContext{}, later), asio::use_future);
  later.cancel();
  EXPECT_TRUE(pending.get());
}

}  // namespace
}  // namespace quorvi
