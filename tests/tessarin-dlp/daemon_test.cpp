// The DLP daemon in process: start-up, the enabled switch, the network block applied and
// removed at shutdown, the dispatcher feeding the sink.
#include "tessarin-dlp/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "tessarin-dlp/expirer.h"
#include "tessarin-dlp/scanner/patterns.h"
#include "tessarin-dlp/scanner/policy.h"
#include "tessarin-dlp/scanner/scan.h"
#include "tessarin-dlp/sink.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;

std::vector<std::string> messages(const std::vector<log::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() : layout_(SystemLayout::rooted(dir_.path(), exe_dir_ / "tessarin-dlp")) {
    dir_.write("etc/hosts", "127.0.0.1 localhost\n");
  }

  DlpEnvironment environment() {
    DlpEnvironment env;
    env.layout = layout_;
    env.config_context.executable_path = exe_dir_ / "tessarin-dlp";
    env.config_context.working_dir = dir_.path();
    env.runner = runner_;
    env.clock = system_clock();
    env.install_file_logging = false;
    env.stop_token = stop_;
    return env;
  }

  // Runs the daemon on its own thread; stop() ends its wait.
  std::future<Status> run() {
    return std::async(std::launch::async,
                      [this] { return runtime_.block_on(run_dlp_daemon(runtime_, environment())); });
  }

  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  }

  std::string hosts() const { return read_file(layout_.hosts_file); }

  TempDir dir_;
  fs::path exe_dir_ = dir_.mkdir("opt/tessarin-dlp");
  SystemLayout layout_;
  std::shared_ptr<test::FakeProcessRunner> runner_ = std::make_shared<test::FakeProcessRunner>();
  CancellationToken stop_;
  test::LogCapture logs_;
  // Runs the dispatcher with `scan` and the sink over the jobs, as the daemon wires them;
  // true once the sink has ended (after the last job's event).
  bool scan_through_sink(ScanFunction scan, std::vector<DlpScanJob> jobs, const fs::path& events_path) {
    auto [job_sender, job_receiver] = Channel<DlpScanJob>::make(runtime_.executor(), kChannelCapacity);
    auto [event_sender, event_receiver] = Channel<DlpEvent>::make(runtime_.executor(), kChannelCapacity);
    asio::co_spawn(
        runtime_.make_strand(),
        scan_dispatcher_task(job_receiver, event_sender, std::move(scan), runtime_.blocking_pool()),
        asio::detached);
    event_sender.release();
    // Shared with the sink's coroutine, which may outlive a wait that timed out.
    auto sink_done = std::make_shared<std::promise<void>>();
    auto sink = [](Channel<DlpEvent>::Receiver events, fs::path path, BlockingPool& pool,
                   std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
      co_await event_sink_task(events, path, std::make_shared<EventFileLock>(), pool);
      done->set_value();
    };
    asio::co_spawn(runtime_.make_strand(),
                   sink(event_receiver, events_path, runtime_.blocking_pool(), sink_done), asio::detached);
    auto send_all = [&]() -> asio::awaitable<void> {
      for (DlpScanJob& job : jobs) co_await job_sender.send(job);
      job_sender.release();
    };
    runtime_.block_on(send_all());
    return sink_done->get_future().wait_for(20s) == std::future_status::ready;
  }

  Runtime runtime_{2};
};

TEST_F(DaemonTest, DisabledByDefaultItLogsOneLineAndTouchesNothing) {
  std::future<Status> done = run();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(messages(logs_.records()), std::vector<std::string>{"tessarin_dlp disabled in config, exiting"});
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_FALSE(fs::exists(exe_dir_ / "data"));
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(DaemonTest, ABrokenConfigurationEndsWithLoadConfigAndNoLogFile) {
  dir_.write("opt/tessarin-dlp/config.toml", "[tessarin_dlp\nenabled = true\n");
  DlpEnvironment env = environment();
  env.install_file_logging = true;
  Status done = runtime_.block_on(run_dlp_daemon(runtime_, std::move(env)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), "load config");
  EXPECT_FALSE(done.error().causes().empty());
  EXPECT_FALSE(fs::exists(exe_dir_ / "logs"));
}

TEST_F(DaemonTest, StartsAppliesTheMergedBlockAndRemovesItAtShutdown) {
  dir_.write("opt/tessarin-dlp/config.toml",
             "[tessarin_dlp]\nenabled = true\n\n[tessarin_dlp.network]\nenabled = true\n"
             "blocked_domains = [\"B.com\", \" a.com\"]\nipv6_block = false\ndisable_browser_doh = true\n");
  dir_.write("opt/tessarin-dlp/data/dlp_policy_remote.json",
             R"({"version":"5","blocked_domains":["A.COM","c.com"],"fetched_at":"f"})");
  dir_.write("etc/pf.conf", "pass all\n");
  std::future<Status> done = run();
  ASSERT_TRUE(wait_for([&] {
    return logs_.count("DLP reload tick") >= 1 &&
           logs_.count("DoH block applied: browser policies + 6 firewall rules");
  })) << hosts();
  EXPECT_EQ(
      hosts(),
      "127.0.0.1 localhost\n\n# BEGIN Quorvi DLP\n127.0.0.1 b.com\n127.0.0.1 www.b.com\n127.0.0.1 a.com\n"
      "127.0.0.1 www.a.com\n127.0.0.1 c.com\n127.0.0.1 www.c.com\n# END Quorvi DLP\n");
  EXPECT_NE(read_file(layout_.pf_conf).find("# Quorvi DoH anchor"), std::string::npos);
  const std::vector<std::string> start = {
      "Quorvi DLP starting",
      "policies file not found at " + (dir_.path() / "opt/tessarin-dlp/dlp_policies.yaml").string() +
          " \u2014 using empty default",
      "loaded 0 DLP policies", "network DLP: 3 blocked domains (config + server v5)"};
  std::vector<std::string> seen = messages(logs_.records());
  ASSERT_GE(seen.size(), start.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), start);

  stop_.cancel();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(logs_.contains(log::Level::Info, "Shutdown"));
  EXPECT_TRUE(logs_.contains(log::Level::Info, "hosts: Quorvi block removed"));
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_EQ(read_file(layout_.pf_conf), "pass all\n");
  runtime_.shutdown();
}

TEST_F(DaemonTest, NetworkBlockingOffLeavesTheHostsFileAndShutdownRemovesNothing) {
  dir_.write("opt/tessarin-dlp/config.toml", "[tessarin_dlp]\nenabled = true\n");
  std::future<Status> done = run();
  ASSERT_TRUE(wait_for([&] { return logs_.count("DLP reload task started") == 1; }));
  EXPECT_TRUE(logs_.find("network DLP: 0 blocked domains (config + server vnone)").has_value());
  stop_.cancel();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(runner_->calls().empty());
  runtime_.shutdown();
}

// --- The dispatcher and the sink --------------------------------------------------------

TEST_F(DaemonTest, TheSinkWritesEveryScannedEventAndEndsWhenTheLastSenderGoes) {
  const fs::path events_path = dir_.path() / "data/dlp_events.jsonl";
  ScanFunction scan = [](const DlpScanJob& job) -> std::optional<DlpEvent> {
    if (job.size == 0) return std::nullopt;
    DlpEvent e;
    e.id = job.path.filename().string();
    e.file_path = job.path;
    e.file_size = job.size;
    e.channel = job.is_cloud ? DlpChannel::kCloudSync : DlpChannel::kRemovableUsb;
    e.findings = {{"EMAIL", 5, DlpSeverity::kLow}, {"IBAN", 3, DlpSeverity::kHigh}};
    e.severity = DlpSeverity::kHigh;
    return e;
  };
  std::vector<DlpScanJob> jobs;
  for (int i = 0; i < 20; ++i) {
    jobs.push_back({"/Volumes/USB/f" + std::to_string(i), std::nullopt, i == 7 ? 0u : 100u, i % 2 == 1});
  }
  ASSERT_TRUE(scan_through_sink(scan, jobs, events_path));
  EXPECT_EQ(read_event_file(events_path).size(), 19u);
  auto logged = logs_.with_message("DLP event: /Volumes/USB/f3");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(test::field(logged[0], "channel"), "CloudSync");
  EXPECT_EQ(test::field(logged[0], "severity"), "High");
  EXPECT_EQ(test::field(logged[0], "matches"), "2");
  runtime_.shutdown();
}

// As the daemon wires them: a scan job handed to the dispatcher is read, inspected and
// decided by the real scan, and the sink appends its event line.
TEST_F(DaemonTest, AScanJobBecomesTheEventLineTheSinkAppends) {
  const fs::path events_path = dir_.path() / "data/dlp_events.jsonl";
  dir_.write("Volumes/USB/card.txt", "Carte : 4111 1111 1111 1111, contact jean.dupont@example.fr\n");
  const fs::path file = dir_.path() / "Volumes/USB/card.txt";
  std::shared_ptr<const DetectorTable> detectors = build_detector_table();
  auto policies = std::make_shared<const Policies>(Policies::built_in_default());
  ScanFunction scan = [detectors, policies](const DlpScanJob& job) {
    return scan_file(job, *detectors, *policies, *system_clock());
  };
  ASSERT_TRUE(scan_through_sink(scan, {DlpScanJob{file, std::string("USB"), 61, false}}, events_path));

  std::string line = read_file(events_path);
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_NE(line.find(R"("channel":"removable_usb","direction":"outbound","file_path":")" + file.string() +
                      R"(","file_size":61,"drive_label":"USB","process":null,)"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"({"entity":"CREDIT_CARD","match_count":1,"severity":"critical"})"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"({"entity":"EMAIL","match_count":1,"severity":"medium"})"), std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(R"(,"severity":"critical"})"
                             "\n"))
      << line;
  EXPECT_EQ(line.find("4111"), std::string::npos);  // the secret itself is never stored
  runtime_.shutdown();
}

// Each appended event is already past its time-out, so nearly every expirer pass rewrites
// the file while the sink appends: with the shared lock no appended line is lost. (Without
// the lock, most runs lose lines appended between a pass's read and its rename.)
TEST_F(DaemonTest, TheSinkAndTheExpirerNeverLoseAnEvent) {
  constexpr int kEvents = 150;
  const fs::path events_path = dir_.path() / "data/dlp_events.jsonl";
  auto [event_sender, event_receiver] = Channel<DlpEvent>::make(runtime_.executor(), kChannelCapacity);
  auto lock = std::make_shared<EventFileLock>();
  std::promise<void> sink_done;
  auto sink = [&]() -> asio::awaitable<void> {
    co_await event_sink_task(event_receiver, events_path, lock, runtime_.blocking_pool());
    sink_done.set_value();
  };
  asio::co_spawn(runtime_.make_strand(), sink(), asio::detached);
  asio::co_spawn(runtime_.make_strand(),
                 event_expirer_task(events_path, 10s, lock, system_clock(), runtime_.blocking_pool(), 1ms),
                 asio::detached);

  auto send_all = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kEvents; ++i) {
      DlpEvent e;
      e.id = "e" + std::to_string(i);
      e.timestamp = system_clock()->now_utc() - 11s;
      e.file_path = "/Volumes/USB/f";
      co_await event_sender.send(e);
      if (i % 5 == 0) co_await sleep_for(1ms);
    }
    event_sender.release();
  };
  runtime_.block_on(send_all());
  ASSERT_EQ(sink_done.get_future().wait_for(30s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // a last pass expires the last events
  std::vector<DlpEvent> stored = read_event_file(events_path);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i)
    EXPECT_EQ(stored[static_cast<std::size_t>(i)].id, "e" + std::to_string(i));
  runtime_.shutdown();
}

}  // namespace
}  // namespace quorvi::dlp

namespace quorvi::dlp {
namespace {

TEST_F(DaemonTest, AStopWhileTheNetworkStepWaitsOnPfctlEndsTheStartUpAndRemovesTheBlock) {
  dir_.write("opt/tessarin-dlp/config.toml",
             "[tessarin_dlp]\nenabled = true\n\n[tessarin_dlp.network]\nenabled = true\n"
             "blocked_domains = [\"a.com\"]\nipv6_block = false\ndisable_browser_doh = true\n");
  dir_.write("etc/pf.conf", "pass all\n");
  // pfctl hangs at the check of the hooked pf.conf until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hung{false};
  runner_->on(layout_.pfctl, {"-n"}, [&, released](const ProcessSpec& job) -> Result<ProcessOutcome> {
    EXPECT_TRUE(job.timeout.has_value());
    hung = true;
    released.wait();
    return test::FakeProcessRunner::exited(0);
  });
  std::future<Status> done = run();
  ASSERT_TRUE(wait_for([&] { return hung.load(); }));

  stop_.cancel();
  // The start-up gives way: the shutdown begins while pfctl still hangs.
  ASSERT_TRUE(wait_for([&] { return logs_.count("Shutdown") == 1; }));
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // What the start-up applied is taken away again.
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_EQ(read_file(layout_.pf_conf), "pass all\n");
  EXPECT_FALSE(fs::exists(layout_.pf_anchors_dir / "quorvi-doh-block"));
  runtime_.shutdown();
}

// A start-up whose network step did not go through (here no hosts file yet) applies the
// block once it can, without waiting for a start-up or a policy change.
TEST_F(DaemonTest, ANetworkBlockThatDidNotGoThroughIsAppliedOnceItCan) {
  dir_.write("opt/tessarin-dlp/config.toml",
             "[tessarin_dlp]\nenabled = true\n\n[tessarin_dlp.network]\nenabled = true\n"
             "blocked_domains = [\"a.com\"]\nipv6_block = false\n");
  fs::remove(layout_.hosts_file);
  DlpEnvironment env = environment();
  env.retry_first_pause = 10ms;
  env.retry_longest_pause = 40ms;
  std::future<Status> done = std::async(
      std::launch::async, [&] { return runtime_.block_on(run_dlp_daemon(runtime_, std::move(env))); });
  ASSERT_TRUE(wait_for([&] { return !logs_.with_message("DLP reload task started").empty(); }));
  ASSERT_TRUE(wait_for([&] {
    for (const log::Record& r : logs_.records()) {
      if (r.message.starts_with("hosts apply failed: read ")) return true;
    }
    return false;
  }));
  dir_.write("etc/hosts", "127.0.0.1 localhost\n");
  ASSERT_TRUE(wait_for([&] { return logs_.count("hosts: applied 1 blocked domains") == 1; }));
  EXPECT_EQ(
      hosts(),
      "127.0.0.1 localhost\n\n# BEGIN Quorvi DLP\n127.0.0.1 a.com\n127.0.0.1 www.a.com\n# END Quorvi DLP\n");
  stop_.cancel();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // The block a retry wrote is the daemon's too: the shutdown takes it away.
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  runtime_.shutdown();
}

// A stop while the network step waits for the system files lock that another holder keeps:
// the shutdown starts at once instead of after the lock's 30 s deadline.
TEST_F(DaemonTest, AStopWhileTheNetworkStepWaitsForTheLockEndsTheStartUpAtOnce) {
  dir_.write("opt/tessarin-dlp/config.toml",
             "[tessarin_dlp]\nenabled = true\n\n[tessarin_dlp.network]\nenabled = true\n"
             "blocked_domains = [\"a.com\"]\nipv6_block = false\ndisable_browser_doh = true\n");
  auto held = files::lock_system_files(layout_.system_files_lock);
  ASSERT_TRUE(held);
  std::future<Status> done = run();
  ASSERT_TRUE(wait_for([&] { return !logs_.with_message("DLP reload task started").empty(); }));
  std::this_thread::sleep_for(50ms);
  stop_.cancel();
  // Far below the lock's deadline: this only catches a shutdown that waits it out.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(logs_.contains(log::Level::Info, "Shutdown"));
  for (const log::Record& r : logs_.records())
    EXPECT_FALSE(r.message.starts_with("hosts apply failed")) << r.message;
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(runner_->calls().empty());
  runtime_.shutdown();
}

// A stop while another holder keeps the system files lock after the block was applied: the
// clean-up waits for the lock until its deadline, not the lock's own 30 s for each removal,
// leaves the block in place and names it, and the daemon ends.
TEST_F(DaemonTest, AStopUnderALockHeldAfterTheApplyEndsAtTheCleanUpsDeadline) {
  dir_.write("opt/tessarin-dlp/config.toml",
             "[tessarin_dlp]\nenabled = true\n\n[tessarin_dlp.network]\nenabled = true\n"
             "blocked_domains = [\"a.com\"]\nipv6_block = false\ndisable_browser_doh = true\n");
  dir_.write("etc/pf.conf", "pass all\n");
  DlpEnvironment env = environment();
  env.cleanup_lock_wait = 500ms;
  std::future<Status> done = std::async(
      std::launch::async, [&] { return runtime_.block_on(run_dlp_daemon(runtime_, std::move(env))); });
  ASSERT_TRUE(
      wait_for([&] { return logs_.count("DoH block applied: browser policies + 6 firewall rules") == 1; }));
  const std::string applied = hosts();
  ASSERT_NE(applied.find("# BEGIN Quorvi DLP\n"), std::string::npos) << applied;
  auto held = files::lock_system_files(layout_.system_files_lock);
  ASSERT_TRUE(held);

  stop_.cancel();
  // Far below the lock's own deadline: this only catches a clean-up that waits it out.
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  const auto left =
      logs_.with_message("network DLP: cleanup left the hosts block and the DoH block in place");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].level, log::Level::Error);
  EXPECT_EQ(test::field(left[0], "hosts"), "system files lock " + layout_.system_files_lock.string() +
                                               " still held by another holder after 500 ms");
  EXPECT_EQ(hosts(), applied);
  EXPECT_NE(read_file(layout_.pf_conf).find("# Quorvi DoH anchor"), std::string::npos);
  runtime_.shutdown();
}

}  // namespace
}  // namespace quorvi::dlp
