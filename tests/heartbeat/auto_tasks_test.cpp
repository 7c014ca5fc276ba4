// The automatic posture tasks of the heartbeat pass: the 900 s gate on the monotonic clock,
// the inventory age, the order of the tasks and the capabilities that decide them.
#include "heartbeat/auto_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/capabilities/audit.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_posture_tools.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeProcessRunner;
using test::PrintTo;

// The gate opens on the first call and then only once at least 900 whole seconds of steady time
// have passed since the last call that opened it. Trace: taken at 0 s; 899 s and 899.999 s are
// refused; 900.000 s opens it; an immediate second call at 900.000 s is refused, because that time
// is now the last one taken.
TEST(AutoTaskGate, OpensEveryNineHundredSecondsOfTheMonotonicClock) {
  test::ManualClock clock;
  AutoTaskGate gate;
  EXPECT_TRUE(gate.take_if_due(clock.now_steady()));
  clock.advance(899s);
  EXPECT_FALSE(gate.take_if_due(clock.now_steady()));
  clock.advance(999ms);
  EXPECT_FALSE(gate.take_if_due(clock.now_steady()));  // 899.999 s: not yet 900 whole seconds
  // Setting the wall clock back or forth changes nothing.
  clock.set_utc(UtcTime(std::chrono::seconds(0)));
  // Moving the wall clock to the epoch did not touch steady time, so this 1 ms brings it to
  // exactly 900 s after the first take.
  clock.advance(1ms);
  EXPECT_TRUE(gate.take_if_due(clock.now_steady()));
  EXPECT_FALSE(gate.take_if_due(clock.now_steady()));  // recorded when taken
}

// The file's modification time is set to now minus age, so a negative age puts the file in the
// future.
struct AgeCase {
  const char* name;
  std::optional<std::chrono::seconds> age;  // nullopt: no file
  bool due;
};
// The boundary cases show a refresh is due at an age of 86,400 s or more: 86,399 s is not due and
// 86,400 s is. A missing file is also due, and so is a modification time even one second after
// now.
const AgeCase kAgeCases[] = {
    {"missing", std::nullopt, true},
    {"fresh", 0s, false},
    {"one_second_short_of_a_day", 86'399s, false},
    {"a_day_old", 86'400s, true},
    {"in_the_future", -1s, true},
};
class InventoryAge : public testing::TestWithParam<AgeCase> {};
TEST_P(InventoryAge, Due) {
  test::TempDir dir;
  // A fixed now makes the modification time, and therefore the age, exact rather than dependent on
  // the real clock.
  const UtcTime now = UtcTime(std::chrono::seconds(1'893'456'000));
  const fs::path file = dir.path() / "inventory.json";
  if (GetParam().age) {
    dir.write("inventory.json", "{}");
    const UtcTime modified = now - *GetParam().age;
    // Access and modification times are both set to the same whole second. With AT_FDCWD and flag
    // 0, the path is resolved normally and symlinks are followed.
    const timespec times[2] = {{modified.seconds_since_epoch(), 0}, {modified.seconds_since_epoch(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  EXPECT_EQ(inventory_due(file, now), GetParam().due);
}
INSTANTIATE_TEST_SUITE_P(Cases, InventoryAge, testing::ValuesIn(kAgeCases), test::CaseName{});

// Wires an audit log and a capability supervisor to one data directory and one manual clock.
// enable() pushes a capability set through reconcile(), and pass() runs one heartbeat pass of
// automatic tasks. Both use the fixture's single runtime.
class AutoTasksTest : public testing::Test {
 protected:
  AutoTasksTest() {
    // The supervisor is given *audit_, so the audit log is built first. Because audit_ is declared
    // before supervisor_, it is also destroyed after it.
    audit_ = std::make_unique<AuditLog>(data(), runtime_.blocking_pool(), clock_);
    ServiceContext ctx;
    ctx.data_dir = data();
    supervisor_ = std::make_unique<CapabilitySupervisor>(
        ctx, std::vector<std::shared_ptr<const CapabilityService>>{}, *audit_, data(), runtime_.executor(),
        runtime_.blocking_pool(), clock_);
  }
  fs::path data() const { return dir_.path() / "data"; }

  void enable(std::initializer_list<Capability> enabled) {
    CapabilitySet set = CapabilitySet::empty(clock_->now_utc());
    // The version rises by one on each call, so successive sets carry distinct, increasing
    // versions.
    set.version = ++version_;
    // Only the listed capabilities get an enabled state; every other capability keeps its value
    // from the empty set.
    for (Capability c : enabled) set.capabilities[c] = CapabilityState{true, nullptr, ""};
    ASSERT_TRUE(runtime_.block_on(supervisor_->reconcile(std::move(set))));
  }
  AutoTaskFlags pass() {
    // Every pass shares the fixture's gate_, so the 900 s gate carries over from one pass to the
    // next within a test.
    AutoTaskRun run{supervisor_.get(), &gate_, &runtime_.blocking_pool(), tools_, data(), "mac-01"};
    return runtime_.block_on(run_due_auto_tasks(std::move(run)));
  }
  std::vector<std::string> completions() const {
    std::vector<std::string> messages;
    for (const log::Record& r : logs_.records()) {
      if (r.message.starts_with("Auto ")) messages.push_back(r.message);
    }
    return messages;
  }

  test::TempDir dir_;
  Runtime runtime_{1};
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
  posture::PostureTools tools_ = test::fake_posture_tools(runner_, clock_);
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<CapabilitySupervisor> supervisor_;
  AutoTaskGate gate_;
  std::uint64_t version_ = 0;
  test::LogCapture logs_;
};

TEST_F(AutoTasksTest, FirstPassRunsAllThreeInOrder) {
  enable({Capability::PatchManagement, Capability::ZeroTrust, Capability::RmmInventory});
  EXPECT_EQ(pass(), (AutoTaskFlags{true, true, true}));
  EXPECT_EQ(completions(),
            (std::vector<std::string>{"Auto patch scan completed", "Auto zero trust analysis completed",
                                      "Auto inventory refresh completed"}));
  EXPECT_EQ(runner_->command_lines(),
            (std::vector<std::string>{
                "/usr/sbin/softwareupdate --history --all", "/usr/sbin/softwareupdate -l --no-scan",
                "/usr/sbin/system_profiler -json SPApplicationsDataType", "/usr/sbin/sysctl -n hw.model"}));
  for (const char* file : {"patches.json", "zero_trust.json", "inventory.json"}) {
    EXPECT_TRUE(fs::exists(data() / file)) << file;
  }
  // Within 900 s and with a fresh inventory nothing runs.
  clock_->advance(899s);
  // The refreshed inventory was stamped with the real time. Putting the manual UTC one second past
  // real time makes its age about 1 s, so the inventory is fresh.
  clock_->set_utc(system_clock()->now_utc() + 1s);  // the file was written at the real time
  EXPECT_EQ(pass(), AutoTaskFlags{});
}

// Zero trust analysis launches no external command here. It runs again once 900 s have passed,
// while the disabled patch and inventory tasks stay off.
TEST_F(AutoTasksTest, OnlyTheEnabledPeriodicTaskRuns) {
  enable({Capability::ZeroTrust});
  EXPECT_EQ(pass(), (AutoTaskFlags{false, true, false}));
  EXPECT_TRUE(runner_->calls().empty());
  clock_->advance(900s);
  EXPECT_EQ(pass(), (AutoTaskFlags{false, true, false}));
}

// The first pass closes the gate even with nothing enabled. Enabling patch management afterwards
// therefore waits a full 900 s from that first pass.
TEST_F(AutoTasksTest, ARunWithNothingEnabledStillClosesTheGate) {
  EXPECT_EQ(pass(), AutoTaskFlags{});
  enable({Capability::PatchManagement});
  clock_->advance(899s);
  EXPECT_EQ(pass(), AutoTaskFlags{});  // not at once: the gate was taken by the first pass
  clock_->advance(1s);
  EXPECT_EQ(pass(), (AutoTaskFlags{true, false, false}));
}

TEST_F(AutoTasksTest, AnInventoryFromTheFutureIsRefreshedOnEveryPass) {
  enable({Capability::RmmInventory});
  dir_.write("data/inventory.json", "{}");
  const std::int64_t future = clock_->now_utc().seconds_since_epoch() + 3600;
  const timespec times[2] = {{future, 0}, {future, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (data() / "inventory.json").c_str(), times, 0), 0);
  // The collection writes the file at the real time, which lies before the manual clock's.
  EXPECT_TRUE(pass().inventory);
  // This second pass comes at once, while the gate is closed. The inventory still refreshes, so
  // its decision rests on the file's age alone.
  EXPECT_TRUE(pass().inventory);
}

TEST_F(AutoTasksTest, AFailingTaskDoesNotStopTheOthers) {
  enable({Capability::PatchManagement, Capability::ZeroTrust, Capability::RmmInventory});
  // A file inside inventory.tmp keeps that path from being used.
  dir_.write("data/inventory.tmp/blocker", "");  // the inventory cannot be written
  runner_->fail_to_start(std::nullopt, {}, "gone");
  // The flags report each task as attempted, the failed inventory refresh included.
  EXPECT_EQ(pass(), (AutoTaskFlags{true, true, true}));
  EXPECT_EQ(completions(),
            (std::vector<std::string>{"Auto patch scan completed", "Auto zero trust analysis completed",
                                      "Auto inventory refresh failed"}));
  // Without a readable inventory the refresh is tried again on the next pass.
  EXPECT_TRUE(pass().inventory);
}

}  // namespace
}  // namespace quorvi::heartbeat
