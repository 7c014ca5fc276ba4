/*
 * Tests the remote-desktop service and the screen-sharing switch it runs through launchctl on a
 * scripted process runner. For the enable actions the service answers at once and runs the session
 * detached: it opens screen sharing, opens a tunnel to the server, and switches screen sharing off
 * when the session ends. The tests watch this through log records. Opening probes with print; on
 * exit 113 it runs enable and kickstart, on exit 0 it leaves the running service alone.
 * ScreenSharingUsers is shared by every ScreenSharingService built on it. It keeps a record file
 * while screen sharing is on for the agent and switches off only after the last overlapping
 * session. It refuses sessions after a shutdown, and retries a failed switch-off at pauses timed
 * by the manual clock.
 */
#include "common/capabilities/services/remote_desktop.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_soc_tunnel.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

using test::FakeProcessRunner;
using test::PrintTo;
using namespace std::chrono_literals;

// The launchctl path that every runner script and every arg_lists query is keyed on.
const std::filesystem::path kLaunchctl = "/bin/launchctl";
const std::string kJob(kScreenSharingJob);
// The launchctl calls that switch screen sharing off.
const std::vector<std::vector<std::string>> kSwitchedOff = {{"disable", kJob}, {"kill", "SIGTERM", kJob}};

class RemoteDesktop : public testing::Test {
 protected:
  // A test that scripts print to exit 0 stands for a host where screen sharing was already running
  // before the agent touched it.
  RemoteDesktop() {
    // Screen sharing is off until a test says otherwise.
    runner_->answer(kLaunchctl, {"print"}, FakeProcessRunner::exited(113));
  }

  LaunchctlRunner launchctl() const { return {runner_, kLaunchctl}; }
  // The record lives in the state directory. Tests treat its presence as "screen sharing was
  // switched on by us and is not yet off".
  std::filesystem::path record() const { return state_.path() / kScreenSharingRecordFile; }
  // Each call builds a new ScreenSharingUsers over the same record file and clock. Sessions share
  // counting and shutdown state only when they share one instance, as open_overlapping does.
  std::shared_ptr<ScreenSharingUsers> users() const {
    return std::make_shared<ScreenSharingUsers>(record(), clock_);
  }

  // Default timings are {2s, 30s}. The timeout test lowers opening_limit, and the shutdown test
  // lengthens both.
  RemoteDesktopService service(TunnelTimings timings = {2s, 30s}) {
    return RemoteDesktopService(RemoteDesktopSetup{runtime_.executor(), &runtime_.blocking_pool(),
                                                   launchctl(), timings, state_.path(), clock_});
  }

  // The API key "key" and the system UUID "uuid-7" appear in the tunnel target that the tests
  // check, with the key masked as *** in error text.
  ServiceContext context(std::string server_url) const {
    ServiceContext ctx;
    ctx.endpoint.server_url = std::move(server_url);
    ctx.endpoint.verify_tls = false;
    ctx.endpoint.api_key_provider = [] { return std::string("key"); };
    ctx.identity.system_uuid = "uuid-7";
    return ctx;
  }

  // Every action also gets an unrelated parameter, and none of the expected replies or errors
  // reflect it.
  Result<std::string> handle(const RemoteDesktopService& svc, const ServiceContext& ctx,
                             std::string_view action) {
    CommandParams params;
    params["ignored"] = "yes";
    return runtime_.block_on(svc.handle_action(ctx, action, params));
  }

  // Opens two sessions, first_ and second_, on one screen-sharing state (shared_), the first
  // switching it on; forgets the calls.
  void open_overlapping() {
    // first_ switches screen sharing on. After that, print is scripted to exit 0, as a real probe
    // would report. second_ must still count as one of our sessions and not record the service as
    // already running on the host.
    shared_ = users();
    first_ = std::make_unique<ScreenSharingService>(launchctl(), shared_);
    second_ = std::make_unique<ScreenSharingService>(launchctl(), shared_);
    ASSERT_TRUE(first_->open());
    // Once on, the probe would say "running": the second session must not take it for the host's.
    runner_->answer(kLaunchctl, {"print"}, FakeProcessRunner::exited(0));
    ASSERT_TRUE(second_->open());
    // Clears the opening calls so the tests see only what closing or stopping runs.
    runner_->clear_calls();
  }

  // Waits for a detached session to log its end; the record, or nullopt after 5 s.
  std::optional<log::Record> wait_for(const test::LogCapture& logs, std::string_view message) {
    // 500 polls × 10 ms gives the 5-second limit.
    for (int i = 0; i < 500; ++i) {
      if (auto record = logs.find(message)) return record;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  test::TempDir state_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  Runtime runtime_{2};
  std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<ScreenSharingUsers> shared_;
  std::unique_ptr<ScreenSharingService> first_;
  std::unique_ptr<ScreenSharingService> second_;
};

struct ActionCase {
  const char* name;
  const char* action;
  const char* error;
};

// Disable and status are refused as unsupported on this platform. An unknown action gets the
// generic message.
const ActionCase kActionCases[] = {
    {"Disable", "rmm_remote_desktop_disable", "rmm_remote_desktop is not supported on this platform"},
    {"Status", "rmm_remote_desktop_status", "rmm_remote_desktop is not supported on this platform"},
    {"Other", "rmm_file_push", "unsupported action: rmm_file_push"},
};

class RemoteDesktopAction : public RemoteDesktop, public testing::WithParamInterface<ActionCase> {};

TEST_P(RemoteDesktopAction, FailsWithoutRunningAnything) {
  RemoteDesktopService svc = service();
  Result<std::string> reply = handle(svc, context("https://127.0.0.1:1"), GetParam().action);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), GetParam().error);
  // A plain error with no chained causes, and no launchctl call is made.
  EXPECT_TRUE(reply.error().causes().empty());
  EXPECT_TRUE(runner_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteDesktopAction, testing::ValuesIn(kActionCases), test::CaseName{});

// print exits 113 here, so open runs enable and kickstart, and close runs disable and then kill
// with SIGTERM.
TEST_F(RemoteDesktop, ScreenSharingOffIsSwitchedOnThenOffAgain) {
  test::LogCapture logs;
  ScreenSharingService screen(launchctl(), users());
  ASSERT_TRUE(screen.open());
  ASSERT_TRUE(screen.close());
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), (std::vector<std::vector<std::string>>{
                                                {"print", kJob},
                                                {"enable", kJob},
                                                {"kickstart", "-k", kJob},
                                                {"disable", kJob},
                                                {"kill", "SIGTERM", kJob},
                                            }));
  // A second close finds nothing recorded.
  runner_->clear_calls();
  // The first close already cleared what was recorded, so a second close succeeds without running
  // anything.
  ASSERT_TRUE(screen.close());
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(RemoteDesktop, ScreenSharingAlreadyOnIsLeftAlone) {
  test::LogCapture logs;
  runner_->answer(kLaunchctl, {"print"}, FakeProcessRunner::exited(0));
  ScreenSharingService screen(launchctl(), users());
  ASSERT_TRUE(screen.open());
  ASSERT_TRUE(screen.close());
  // Only the probe runs: a service that was already on is neither enabled nor switched off, and
  // both decisions are logged.
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), (std::vector<std::vector<std::string>>{{"print", kJob}}));
  EXPECT_TRUE(logs.find("service d'affichage deja actif sur ce poste : laisse tel quel"));
  EXPECT_TRUE(logs.find("service d'affichage laisse actif : il l'etait avant notre session"));
}

struct EnableFailCase {
  const char* name;
  bool cannot_start;
  const char* error;
};

const EnableFailCase kEnableFailCases[] = {
    {"EnableExitsNonZero", false, "command failed: Operation not permitted"},
    {"LaunchctlMissing", true, "command failed: /bin/launchctl: No such file or directory (os error 2)"},
};

class ScreenSharingEnableFailure : public RemoteDesktop,
                                   public testing::WithParamInterface<EnableFailCase> {};

TEST_P(ScreenSharingEnableFailure, OpenFailsWithTheCommandError) {
  // Either launchctl cannot start at all, or enable exits 1. The expected text shows the padded
  // stderr trimmed after "command failed: ".
  if (GetParam().cannot_start) {
    runner_->fail_to_start(kLaunchctl, {}, "/bin/launchctl: No such file or directory (os error 2)");
  } else {
    runner_->answer(kLaunchctl, {"enable"},
                    FakeProcessRunner::exited(1, "", "  \n Operation not permitted \n"));
  }
  ScreenSharingService screen(launchctl(), users());
  Status opened = screen.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().what(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenSharingEnableFailure, testing::ValuesIn(kEnableFailCases),
                         test::CaseName{});

TEST_F(RemoteDesktop, OverlappingSessionsSwitchOffOnlyAfterTheLast) {
  test::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(open_overlapping());
  ASSERT_TRUE(first_->close());
  // Closing the first of two sessions must run nothing.
  EXPECT_TRUE(runner_->calls().empty()) << "screen sharing cut while a session still uses it";
  ASSERT_TRUE(second_->close());
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOff);
}

// The fake operator closes at once. The reply still comes back immediately with local port 5900.
// Later, the detached session logs its end with issue NoOperator and switches screen sharing off.
TEST_F(RemoteDesktop, DisplaySessionAnswersAtOnceAndPutsScreenSharingBack) {
  test::LogCapture logs;
  test::FakeSoc soc;
  test::FakeSocTunnel tunnel(soc, [](test::TunnelOperator& op) { op.close(); });
  RemoteDesktopService svc = service();
  Result<std::string> reply = handle(svc, context(tunnel.base_url()), "rmm_remote_desktop_enable");
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(*reply, "session affichage ouverte (port local 5900, service referme en fin de session)");

  std::optional<log::Record> ended = wait_for(logs, "session distante terminee, service referme");
  ASSERT_TRUE(ended);
  EXPECT_EQ(test::field(*ended, "service"), "affichage");
  EXPECT_EQ(test::field(*ended, "issue"), "NoOperator");
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), (std::vector<std::vector<std::string>>{
                                                {"print", kJob},
                                                {"enable", kJob},
                                                {"kickstart", "-k", kJob},
                                                {"disable", kJob},
                                                {"kill", "SIGTERM", kJob},
                                            }));
  EXPECT_TRUE(logs.find("service d'affichage referme (etat par defaut : coupe)"));
  // Waits up to 5 s for one finished tunnel session before reading its target.
  ASSERT_TRUE(tunnel.wait_for_finished(1, 5s));
  // The UUID is in the path and the API key in the query string.
  EXPECT_EQ(tunnel.sessions().at(0).target, "/api/rmm/agent-tunnel/uuid-7?api_key=key");
}

TEST_F(RemoteDesktop, FailedTunnelStillSwitchesScreenSharingOff) {
  test::LogCapture logs;
  RemoteDesktopService svc = service();
  ASSERT_TRUE(handle(svc, context("http://soc.example"), "rmm_remote_desktop_enable"));
  std::optional<log::Record> ended = wait_for(logs, "session distante interrompue, service referme");
  ASSERT_TRUE(ended);
  EXPECT_EQ(test::field(*ended, "erreur"), "server_url en http:// — le tunnel de prise de main exige TLS");
  EXPECT_EQ(runner_->arg_lists(kLaunchctl).back(), (std::vector<std::string>{"kill", "SIGTERM", kJob}));
}

// Enable is refused, so the calls stop at enable and no disable or kill follows. The end is logged
// with the same "interrompue" message as the other failed sessions.
TEST_F(RemoteDesktop, EnableFailureInterruptsWithoutClosing) {
  test::LogCapture logs;
  runner_->answer(kLaunchctl, {"enable"}, FakeProcessRunner::exited(1, "", " denied "));
  RemoteDesktopService svc = service();
  ASSERT_TRUE(handle(svc, context("https://127.0.0.1:1"), "rmm_remote_desktop_enable"));
  std::optional<log::Record> ended = wait_for(logs, "session distante interrompue, service referme");
  ASSERT_TRUE(ended);
  EXPECT_EQ(test::field(*ended, "erreur"), "demarrage du service d'affichage local");
  EXPECT_EQ(runner_->arg_lists(kLaunchctl),
            (std::vector<std::vector<std::string>>{{"print", kJob}, {"enable", kJob}}));
}

// The shell action answers with port 22, but its detached session ends with the error text shown.
// It opens no tunnel and runs no launchctl call.
TEST_F(RemoteDesktop, ConsoleSessionEndsBeforeAnyTunnel) {
  test::LogCapture logs;
  test::FakeSoc soc;
  test::FakeSocTunnel tunnel(soc, [](test::TunnelOperator& op) { op.close(); });
  RemoteDesktopService svc = service();
  Result<std::string> reply = handle(svc, context(tunnel.base_url()), "rmm_shell_enable");
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(*reply, "session console SSH ouverte (port local 22, service referme en fin de session)");
  std::optional<log::Record> ended = wait_for(logs, "session distante interrompue, service referme");
  ASSERT_TRUE(ended);
  EXPECT_EQ(test::field(*ended, "service"), "console SSH");
  EXPECT_EQ(test::field(*ended, "erreur"), "demarrage du service d'affichage local");
  EXPECT_TRUE(tunnel.sessions().empty());
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(RemoteDesktop, ServerThatNeverAnswersDoesNotHoldTheCommand) {
  // Accepts the connection (the kernel does) but never speaks TLS.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The kernel accepts connections on it, but nothing
  // ever answers.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  RemoteDesktopService svc = service();
  const auto started = std::chrono::steady_clock::now();
  Result<std::string> reply = handle(svc, context(url), "rmm_remote_desktop_enable");
  ASSERT_TRUE(reply) << reply.error().report();
  // The command answers in under 2 s even though the tunnel never opens, because the reply does
  // not wait for the tunnel.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(RemoteDesktop, TunnelThatCannotOpenInTimeEndsTheSessionAndSwitchesScreenSharingOff) {
  test::LogCapture logs;
  // Accepts the connection (the kernel does) but never speaks TLS.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string authority = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  TunnelTimings timings{2s, 30s};
  // After 300 ms without an open tunnel, the session ends with an error that names the wss URL,
  // API key masked.
  timings.opening_limit = 300ms;
  RemoteDesktopService svc = service(timings);
  ASSERT_TRUE(handle(svc, context("https://" + authority), "rmm_remote_desktop_enable"));
  std::optional<log::Record> ended = wait_for(logs, "session distante interrompue, service referme");
  ASSERT_TRUE(ended);
  EXPECT_EQ(test::field(*ended, "erreur"),
            "ouverture du tunnel wss://" + authority + "/api/rmm/agent-tunnel/uuid-7?api_key=***");
  EXPECT_EQ(runner_->arg_lists(kLaunchctl).back(), (std::vector<std::string>{"kill", "SIGTERM", kJob}));
  // Switching off succeeded, so the record is gone.
  EXPECT_FALSE(std::filesystem::exists(record()));
}

// ---- the screen-sharing record, across a stop and a restart ----

struct RecordCase {
  // recorded_after_close is true only when the switch-off failed, leaving the record for a later
  // try.
  const char* name;
  std::function<void(FakeProcessRunner&)> script;
  bool opens;
  bool recorded_while_open;
  bool recorded_after_close;  // kept for the next start-up when screen sharing could not go off
};

const RecordCase kRecordCases[] = {
    {"SwitchedOnThenOff", [](FakeProcessRunner&) {}, true, true, false},
    {"AlreadyOnLeftAlone",
     [](FakeProcessRunner& r) { r.answer(kLaunchctl, {"print"}, FakeProcessRunner::exited(0)); }, true, false,
     false},
    {"EnableRefused",
     [](FakeProcessRunner& r) { r.answer(kLaunchctl, {"enable"}, FakeProcessRunner::exited(1, "", "no")); },
     false, false, false},
    {"DisableRefused",
     [](FakeProcessRunner& r) { r.answer(kLaunchctl, {"disable"}, FakeProcessRunner::exited(1, "", "no")); },
     true, true, true},
};

class ScreenSharingRecord : public RemoteDesktop, public testing::WithParamInterface<RecordCase> {};

TEST_P(ScreenSharingRecord, IsOnDiskWhileScreenSharingIsOnForUs) {
  const RecordCase& c = GetParam();
  std::optional<bool> recorded_at_enable;
  // The enable hook notes whether the record already exists at the moment enable runs. The record
  // must be written before screen sharing is switched on.
  runner_->on(kLaunchctl, {"enable"}, [&](const ProcessSpec&) -> Result<ProcessOutcome> {
    recorded_at_enable = std::filesystem::exists(record());
    return FakeProcessRunner::exited(0);
  });
  c.script(*runner_);  // a case's own answer to enable replaces the check above
  ScreenSharingService screen(launchctl(), users());
  ASSERT_EQ(static_cast<bool>(screen.open()), c.opens);
  // This stays unset when enable is never called (AlreadyOnLeftAlone) or when a case replaced the
  // hook (EnableRefused).
  if (recorded_at_enable) {
    EXPECT_TRUE(*recorded_at_enable) << "switched on before it was recorded";
  }
  EXPECT_EQ(std::filesystem::exists(record()), c.recorded_while_open);
  // The close result is ignored because DisableRefused makes close fail. Only the record's
  // presence is checked.
  static_cast<void>(screen.close());
  EXPECT_EQ(std::filesystem::exists(record()), c.recorded_after_close);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenSharingRecord, testing::ValuesIn(kRecordCases), test::CaseName{});

TEST_F(RemoteDesktop, StopSwitchesScreenSharingOffOnceAndRefusesLaterSessions) {
  test::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(open_overlapping());

  // The shutdown switches off once for both open sessions, removes the record and logs the default
  // state.
  close_screen_sharing_for_shutdown(launchctl(), *shared_);
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOff);
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_TRUE(logs.find("service d'affichage referme (etat par defaut : coupe)"));

  // The sessions' own close, when their tasks end after the stop, finds nothing left to do;
  // a session asked for afterwards switches nothing on.
  runner_->clear_calls();
  // Closes that come after the stop succeed and run nothing.
  EXPECT_TRUE(first_->close());
  EXPECT_TRUE(second_->close());
  ScreenSharingService third(launchctl(), shared_);
  Status refused = third.open();
  ASSERT_FALSE(refused);
  // A session asked for after the stop is refused without running launchctl.
  EXPECT_EQ(refused.error().what(), "the agent is stopping");
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(record()));
}

// With no session and no record, the shutdown runs no launchctl call.
TEST_F(RemoteDesktop, StopWithoutSessionsRunsNothing) {
  auto shared = users();
  close_screen_sharing_for_shutdown(launchctl(), *shared);
  EXPECT_TRUE(runner_->calls().empty());
}

// stay_silent keeps the tunnel open, and the long timings keep the session alive until the
// shutdown cuts it.
TEST_F(RemoteDesktop, StopDuringADisplaySessionSwitchesScreenSharingOff) {
  test::LogCapture logs;
  test::FakeSoc soc;
  test::FakeSocTunnel tunnel(soc, [](test::TunnelOperator& op) { op.stay_silent(); });
  RemoteDesktopService svc = service({30s, 60s});
  ASSERT_TRUE(handle(svc, context(tunnel.base_url()), "rmm_remote_desktop_enable"));
  // The tunnel is open, so screen sharing is on and recorded.
  ASSERT_TRUE(wait_for(logs, "tunnel de prise de main ouvert"));
  EXPECT_TRUE(std::filesystem::exists(record()));
  runner_->clear_calls();

  svc.close_sessions_for_shutdown();
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOff);
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(RemoteDesktop, RestartAfterAnEndWithoutCloseSwitchesScreenSharingOff) {
  {
    // A run killed while its session holds screen sharing on: close never runs.
    ScreenSharingService screen(launchctl(), users());
    // The service is destroyed without close, so the record is left behind as after a killed run.
    ASSERT_TRUE(screen.open());
  }
  ASSERT_TRUE(std::filesystem::exists(record()));
  runner_->clear_calls();

  test::LogCapture logs;
  // The start-up pass finds the record, logs a warning naming the file, switches off and removes
  // the record.
  switch_off_leftover_screen_sharing(launchctl(), record());
  std::optional<log::Record> warned =
      logs.find("partage d'ecran laisse actif par une execution precedente : coupe au demarrage");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, log::Level::Warn);
  EXPECT_EQ(test::field(*warned, "fichier"), record().string());
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOff);
  EXPECT_FALSE(std::filesystem::exists(record()));

  // The next start-up finds nothing to do.
  runner_->clear_calls();
  switch_off_leftover_screen_sharing(launchctl(), record());
  EXPECT_TRUE(runner_->calls().empty());
  // A second start-up finds no record and neither warns again nor runs anything.
  EXPECT_EQ(logs.count("partage d'ecran laisse actif par une execution precedente : coupe au demarrage"), 1u);
}

TEST_F(RemoteDesktop, LeftoverRecordStaysWhenScreenSharingCannotBeSwitchedOff) {
  // Only the file's existence matters here; its content is a bare JSON object.
  state_.write(std::string(kScreenSharingRecordFile), "{}");
  runner_->answer(kLaunchctl, {"disable"}, FakeProcessRunner::exited(1, "", " denied\n"));
  test::LogCapture logs;
  switch_off_leftover_screen_sharing(launchctl(), record());
  std::optional<log::Record> failed =
      logs.find("ECHEC de la fermeture du service d'affichage — il peut rester ouvert");
  ASSERT_TRUE(failed);
  // The error is "command failed: " followed by the trimmed stderr.
  EXPECT_EQ(test::field(*failed, "erreur"), "command failed: denied");
  // A failed switch-off keeps the record for the next try.
  EXPECT_TRUE(std::filesystem::exists(record())) << "the next start-up must try again";
}

// ---- launchctl that answers late, hangs, then recovers ----

// launchctl killed at its time limit: whether it did what it was asked is unknown.
ProcessOutcome hung() {
  ProcessOutcome outcome;
  outcome.term_signal = 9;
  outcome.timed_out = true;
  return outcome;
}

// Only disable: when disable hangs, kill is not sent.
const std::vector<std::vector<std::string>> kSwitchedOffTried = {{"disable", kJob}};

struct LateEnableCase {
  const char* name;
  bool disable_hangs;
  std::vector<std::vector<std::string>> calls_after_enable;
  bool record_kept;
};

const LateEnableCase kLateEnableCases[] = {
    {"SwitchedOffAtOnce", false, kSwitchedOff, false},
    {"SwitchOffHangsToo", true, kSwitchedOffTried, true},
};

class ScreenSharingLateEnable : public RemoteDesktop, public testing::WithParamInterface<LateEnableCase> {};

// An enable that worked but answered after the limit fails the session; screen sharing may be
// on, so it is switched off, and the record stays until that works.
TEST_P(ScreenSharingLateEnable, SwitchesOffAndKeepsTheRecordUntilItIsOff) {
  const LateEnableCase& c = GetParam();
  test::LogCapture logs;
  // Enable hangs past its limit. open fails, yet switches off as a precaution because enable may
  // have worked.
  runner_->answer(kLaunchctl, {"enable"}, hung());
  if (c.disable_hangs) runner_->answer(kLaunchctl, {"disable"}, hung());
  auto shared = users();
  ScreenSharingService screen(launchctl(), shared);
  Status opened = screen.open();
  ASSERT_FALSE(opened);
  // The limit text comes from the launchctl runner; this test never sets it.
  EXPECT_EQ(opened.error().what(), "command failed: /bin/launchctl did not finish within 15 s");
  std::vector<std::vector<std::string>> expected = {{"print", kJob}, {"enable", kJob}};
  expected.insert(expected.end(), c.calls_after_enable.begin(), c.calls_after_enable.end());
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), expected);
  EXPECT_EQ(std::filesystem::exists(record()), c.record_kept);
  EXPECT_TRUE(logs.find("activation du partage d'ecran sans reponse : coupe par precaution"));

  // launchctl answers again: the next try switches it off and the record goes.
  runner_->answer(kLaunchctl, {"disable"}, FakeProcessRunner::exited(0));
  runner_->clear_calls();
  // If the precautionary switch-off already worked, nothing is owed and the retry runs nothing.
  // Otherwise it now switches off and removes the record.
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  EXPECT_EQ(runner_->arg_lists(kLaunchctl),
            c.record_kept ? kSwitchedOff : std::vector<std::vector<std::string>>{});
  EXPECT_FALSE(std::filesystem::exists(record()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenSharingLateEnable, testing::ValuesIn(kLateEnableCases),
                         test::CaseName{});

// A restart while launchctl hangs keeps the record; the switch-off is tried again until
// launchctl answers, not only at the next start-up.
TEST_F(RemoteDesktop, KeptRecordIsRetriedUntilTheSwitchOffWorks) {
  // A record left by an earlier run, with disable hanging, so the start-up pass cannot clear it.
  state_.write(std::string(kScreenSharingRecordFile), "{}");
  runner_->answer(kLaunchctl, {"disable"}, hung());
  switch_off_leftover_screen_sharing(launchctl(), record());
  ASSERT_TRUE(std::filesystem::exists(record()));

  auto shared = users();
  // Two more failed tries, each a single disable call, with the record kept each time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    runner_->clear_calls();
    clock_->advance(kLongestRetryPause);  // past the pause after a failed try
    retry_kept_screen_sharing_switch_off(launchctl(), *shared);
    EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOffTried);
    EXPECT_TRUE(std::filesystem::exists(record()));
  }

  runner_->answer(kLaunchctl, {"disable"}, FakeProcessRunner::exited(0));
  runner_->clear_calls();
  clock_->advance(kLongestRetryPause);
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOff);
  EXPECT_FALSE(std::filesystem::exists(record()));

  // Nothing left: later tries run nothing.
  runner_->clear_calls();
  // Nothing is owed, so no clock advance is needed for the retry to run nothing.
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  EXPECT_TRUE(runner_->calls().empty());
}

// The record of a session that runs is its own: no retry cuts screen sharing under it, nor
// after the agent has begun to stop.
TEST_F(RemoteDesktop, RetryLeavesARunningSessionAndAStoppingAgentAlone) {
  // A retry while sessions hold screen sharing runs nothing and leaves their record.
  ASSERT_NO_FATAL_FAILURE(open_overlapping());
  retry_kept_screen_sharing_switch_off(launchctl(), *shared_);
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_TRUE(std::filesystem::exists(record()));

  // The shutdown's disable hangs, so the record stays. After the stop, the retry leaves it to the
  // next start-up.
  runner_->answer(kLaunchctl, {"disable"}, hung());
  close_screen_sharing_for_shutdown(launchctl(), *shared_);
  ASSERT_TRUE(std::filesystem::exists(record()));
  runner_->clear_calls();
  retry_kept_screen_sharing_switch_off(launchctl(), *shared_);
  EXPECT_TRUE(runner_->calls().empty()) << "the next start-up takes it over";
}

// ---- a kept record, and a session that opens meanwhile ----

struct KeptRecordCase {
  const char* name;
  // 113 means the probe found screen sharing stopped.
  int probe_exit;     // launchctl print: 0 when screen sharing runs
  bool enable_fails;  // launchctl enable refuses
  std::vector<std::vector<std::string>> open_calls;
  bool opens;
};

// A record is already kept when the session opens. A running service is taken as the one we left
// on, so it is not re-enabled and the record stays ours.
const KeptRecordCase kKeptRecordCases[] = {
    // Running while our record stands: ours, left on by us, not the host's.
    {"RunningIsOursAndTakenOver", 0, false, {{"print", kJob}}, true},
    {"StoppedIsSwitchedOn", 113, false, {{"print", kJob}, {"enable", kJob}, {"kickstart", "-k", kJob}}, true},
    {"RefusedEnableLeavesTheRecordToTheRetry", 113, true, {{"print", kJob}, {"enable", kJob}}, false},
};

class ScreenSharingKeptRecord : public RemoteDesktop, public testing::WithParamInterface<KeptRecordCase> {};

// A session opened while a switch-off is still owed: the pass retry leaves screen sharing
// alone while the session runs, and the session's close switches it off and removes the
// record. A session that could not open leaves the record to the retry.
TEST_P(ScreenSharingKeptRecord, SessionHoldsItAndItsCloseSwitchesItOff) {
  const KeptRecordCase& c = GetParam();
  test::LogCapture logs;
  state_.write(std::string(kScreenSharingRecordFile), "{}");
  // The probe answer and an optional enable refusal are scripted before the session opens over the
  // kept record.
  runner_->answer(kLaunchctl, {"print"}, FakeProcessRunner::exited(c.probe_exit));
  if (c.enable_fails) runner_->answer(kLaunchctl, {"enable"}, FakeProcessRunner::exited(1, "", "denied"));
  auto shared = users();
  ScreenSharingService screen(launchctl(), shared);
  ASSERT_EQ(static_cast<bool>(screen.open()), c.opens);
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), c.open_calls);
  EXPECT_TRUE(std::filesystem::exists(record()));
  // Screen sharing that we left on must not be logged as the host's own.
  EXPECT_FALSE(logs.find("service d'affichage deja actif sur ce poste : laisse tel quel"))
      << "screen sharing that we left on taken for the host's own";

  runner_->clear_calls();
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  // A session that failed to open holds nothing, so the retry switches off at once.
  if (!c.opens) {
    // No session holds it: the retry switches it off.
    EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOff);
    EXPECT_FALSE(std::filesystem::exists(record()));
    return;
  }
  EXPECT_TRUE(runner_->calls().empty()) << "screen sharing cut under a running session";
  EXPECT_TRUE(std::filesystem::exists(record()));

  // The session's close switches off and clears the kept record. It is not treated as a service
  // that was on before the session.
  ASSERT_TRUE(screen.close());
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOff);
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_FALSE(logs.find("service d'affichage laisse actif : il l'etait avant notre session"));

  // Nothing is owed any more.
  runner_->clear_calls();
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  EXPECT_TRUE(runner_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenSharingKeptRecord, testing::ValuesIn(kKeptRecordCases),
                         test::CaseName{});

// A switch-off that fails every time is tried again after 1, 2, 4 ... minutes, then every
// hour, not on every pass; once it works, a later failure starts again at a minute.
TEST_F(RemoteDesktop, FailingSwitchOffIsRetriedAtGrowingPauses) {
  test::LogCapture logs;
  state_.write(std::string(kScreenSharingRecordFile), "{}");
  runner_->answer(kLaunchctl, {"disable"}, FakeProcessRunner::exited(1, "", "denied"));
  auto shared = users();
  // The number of launchctl calls since the last clear; each failed try adds one disable call.
  auto tries = [&] { return runner_->arg_lists(kLaunchctl).size(); };

  // The first try runs at once, with no pause.
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);  // the first try is at once
  ASSERT_EQ(tries(), 1u);
  const std::chrono::minutes pauses[] = {1min, 2min, 4min, 8min, 16min, 32min, 60min, 60min};
  std::size_t expected = 1;
  for (std::chrono::minutes pause : pauses) {
    // Passes every 10 s up to just before the pause ends: nothing.
    for (auto waited = 10s; waited < pause; waited += 10s) {
      clock_->advance(10s);
      retry_kept_screen_sharing_switch_off(launchctl(), *shared);
    }
    EXPECT_EQ(tries(), expected) << "tried again before a pause of " << pause.count() << " min";
    clock_->advance(10s);
    retry_kept_screen_sharing_switch_off(launchctl(), *shared);
    EXPECT_EQ(tries(), ++expected) << "not tried again after a pause of " << pause.count() << " min";
  }
  // One log line per try, nine in all: the immediate one plus one after each of the eight pauses.
  EXPECT_EQ(logs.count("partage d'ecran peut-etre encore actif : nouvel essai de coupure"), expected);
  EXPECT_TRUE(std::filesystem::exists(record()));

  // launchctl answers again: switched off, the record goes.
  runner_->answer(kLaunchctl, {"disable"}, FakeProcessRunner::exited(0));
  runner_->clear_calls();
  // Past the 60-minute cap, so this pass is due.
  clock_->advance(60min);
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  EXPECT_EQ(runner_->arg_lists(kLaunchctl), kSwitchedOff);
  EXPECT_FALSE(std::filesystem::exists(record()));

  // A new owed switch-off, failing: tried at once, then after a minute again.
  state_.write(std::string(kScreenSharingRecordFile), "{}");
  runner_->answer(kLaunchctl, {"disable"}, FakeProcessRunner::exited(1, "", "denied"));
  runner_->clear_calls();
  // After a success the schedule starts again: an immediate try, nothing at 50 s, and a second try
  // at 60 s.
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  EXPECT_EQ(tries(), 1u);
  clock_->advance(50s);
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  EXPECT_EQ(tries(), 1u);
  clock_->advance(10s);
  retry_kept_screen_sharing_switch_off(launchctl(), *shared);
  EXPECT_EQ(tries(), 2u);
}

}  // namespace
}  // namespace quorvi
