/*
 * Tests build_diagnostic_report and render_log_section against a fake installation under a
 * temporary root. The fixture writes an eth0 address and a machine id, and each test adds key
 * files, a sender status, rule files or logs with chosen modification times, then compares the
 * report or one of its sections. journal_part cuts out the log section, which comes last. EnvGuard
 * swaps the user-name variables and puts them back. LogCapture collects the records that key
 * migration logs, so tests can check what was logged.
 */
#include "common/host/diagnostic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "common/host/identity.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using test::FakeSystemInfo;

// Sets or removes an environment variable for the length of a test.
class EnvGuard {
 public:
  // Saves any existing value before changing the variable so the destructor can restore it. A null
  // value unsets the variable instead of setting it.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied into a std::string at once, because a later setenv may overwrite the storage behind
    // the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it had none. Guards are destroyed in
  // reverse order of construction, so nested guards in one test unwind back to the environment
  // they started from.
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the caller's pointer is stored, so the name must outlive the guard; every caller here
  // passes a string literal.
  const char* name_;
  // Empty when the variable was not set at construction.
  std::optional<std::string> old_;
};

std::string lines_text(int from, int to, std::size_t width = 0) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    std::string l = "line " + std::to_string(i);
    // resize only lengthens here, so a line already at least width long is kept as it is.
    if (l.size() < width) l.resize(width, '.');
    s += l + "\n";
  }
  return s;
}

// The report's text after its last section header.
std::string journal_part(const std::string& report) {
  // Must match the report's header byte for byte, trailing line feed included, or every journal
  // comparison fails.
  const std::string header = "=== JOURNAUX (fin des fichiers les plus recents) ===\n";
  auto at = report.find(header);
  // A missing header is recorded as a failure, but an empty string is still returned so the
  // caller's own comparison runs and shows the report.
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? "" : report.substr(at + header.size());
}

// Members are initialised in declaration order, so tmp_ exists before layout_ reads its path. The
// layout puts the executable in tmp/app, so logs, data and rules are looked up under tmp/app. The
// constructor body then adds the address and machine id that the identity lines read.
class DiagnosticTest : public ::testing::Test {
 protected:
  DiagnosticTest() {
    tmp_.write("sys/class/net/eth0/address", "de:ad:be:ef:00:01\n");
    tmp_.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  }
  std::string report() { return build_diagnostic_report(layout_, system_); }
  // Backdating each log by hours_old hours lets a test fix which files count as the newest.
  void log_file(const std::string& name, std::string_view content, int hours_old) {
    fs::path p = tmp_.write("app/logs/" + name, content);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours_old));
  }

  test::TempDir tmp_;
  SystemLayout layout_ = SystemLayout::rooted(tmp_.path(), tmp_.path() / "app" / "quorvi-heartbeat");
  FakeSystemInfo system_;
  // Pins the user name line. Tests that need it unset add their own guards, which are destroyed
  // first and leave this one to restore the real value.
  EnvGuard username_{"USERNAME", "operator"};
  test::LogCapture logs_;
};

// Every section is given readable input. The sender status loses its surrounding blank lines.
// Sigma counts 3 because every entry in the directory counts, the .txt file and the subdirectory
// included. The log's CRLF becomes a plain line feed, and its last line, which has no line feed,
// still counts, so its header says 3 lines.
TEST_F(DiagnosticTest, WholeReport) {
  tmp_.write("var/lib/quorvi/nevlox-edr.key", "key\n");
  tmp_.write("app/data/sender_status.json", "\n  {\"last_logs_send\": null}\n\n");
  tmp_.write("app/rules/sigma/a.yml", "");
  tmp_.write("app/rules/sigma/b.txt", "");
  tmp_.mkdir("app/rules/sigma/sub");
  log_file("heartbeat.log.2026-01-02", "first\r\nsecond\nthird", 1);

  // The host name is the real machine's, so it is taken from collect_identity rather than written
  // into the expected text.
  const std::string host = collect_identity(layout_, "").hostname;
  EXPECT_EQ(report(),
            "=== POSTE ===\n"
            "Systeme       : Darwin 14.5\n"
            "Noyau         : 23.5.0\n"
            "Utilisateur   : operator\n"
            "Poste         : " +
                host +
                "\n"
                "Identifiant   : 01234567-89AB-CDEF-0123-456789ABCDEF\n"
                "Adresse MAC   : DE:AD:BE:EF:00:01\n"
                "\n"
                "=== AGENT ===\n"
                "Version       : 2.3.4\n"
                "Plateforme    : macos_x86_64\n"
                "Cle d'API     : presente\n"
                "Tenant        : resolu par le serveur a la reception\n"
                "\n"
                "=== TRANSMISSION ===\n"
                "{\"last_logs_send\": null}\n"
                "\n"
                "=== REGLES POSEES ===\n"
                "Sigma : 3\n"
                "YARA  : 0\n"
                "\n"
                "=== JOURNAUX (fin des fichiers les plus recents) ===\n"
                "\n"
                "--- heartbeat.log.2026-01-02 (3 lignes au total) ---\n"
                "first\n"
                "second\n"
                "third\n");
}

// With the system fields reset and both user variables unset, each value that cannot be read shows
// as "?". A missing key shows as ABSENTE, a missing sender status puts a notice on the header
// line, and a missing logs directory gives a single placeholder line.
TEST_F(DiagnosticTest, FallbacksWhenNothingCanBeRead) {
  system_.type.reset();
  system_.release.reset();
  system_.product.reset();
  EnvGuard no_username("USERNAME", nullptr);
  // USER is unset as well because the report falls back to it when USERNAME is absent, as the
  // second half of this test shows.
  EnvGuard no_user("USER", nullptr);
  std::string r = report();
  EXPECT_NE(r.find("Systeme       : Darwin ?\nNoyau         : ?\nUtilisateur   : ?\n"), std::string::npos)
      << r;
  EXPECT_NE(r.find("Cle d'API     : ABSENTE (agent muet)\n"), std::string::npos);
  EXPECT_NE(
      r.find(
          "\n\n=== TRANSMISSION === (statut indisponible)\n\n=== REGLES POSEES ===\nSigma : 0\nYARA  : 0\n"),
      std::string::npos)
      << r;
  EXPECT_EQ(journal_part(r), "(aucun journal accessible)\n");

  // A type that is not text also becomes "?", and the system line then shows "? ?" in place of
  // "Darwin ?".
  system_.type = "\xff\xfe";
  // Declared after no_user, so it is destroyed first. Its saved state is "unset", and no_user then
  // restores the real USER.
  EnvGuard user("USER", "fallback-user");
  r = report();
  EXPECT_NE(r.find("Systeme       : ? ?\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Utilisateur   : fallback-user\n"), std::string::npos) << r;
}

// A status file of only whitespace trims to nothing. The section then shows its header, an empty
// line and the blank separator, and not the "statut indisponible" notice used when the file is
// missing.
TEST_F(DiagnosticTest, SenderStatusOfWhiteSpaceGivesAnEmptyLine) {
  tmp_.write("app/data/sender_status.json", " \n\t \n");
  EXPECT_NE(report().find("\n=== TRANSMISSION ===\n\n\n=== REGLES POSEES ===\n"), std::string::npos);
}

// Each case builds its own root, because the fixture's root holds no key. The key line, and the
// single record logged or the absence of any, show whether a legacy key in the install directory
// was migrated.
TEST_F(DiagnosticTest, KeyLineAndMigration) {
  struct Case {
    const char* name;
    std::optional<std::string> state_key;
    std::optional<std::string> legacy_key;
    bool block_state_dir;
    const char* want;
    const char* logged;
  };
  // A blank legacy key counts as absent. A blank state key is replaced by the legacy one. A plain
  // file named var keeps the state directory from being made: the key still counts as present and
  // the failure is logged.
  for (const Case& c : {
           Case{"no key", std::nullopt, std::nullopt, false, "ABSENTE (agent muet)", nullptr},
           Case{"blank legacy key", std::nullopt, "  \n", false, "ABSENTE (agent muet)", nullptr},
           Case{"blank state key, valid legacy", "\n", "legacy\n", false, "presente",
                "Secret migre hors du repertoire d'installation (survivra aux mises a jour)"},
           Case{"state directory cannot be made", std::nullopt, "legacy", true, "presente",
                "Migration du secret impossible"},
       }) {
    test::TempDir tmp;
    auto layout = SystemLayout::rooted(tmp.path(), tmp.path() / "app" / "quorvi-heartbeat");
    if (c.state_key) tmp.write("var/lib/quorvi/nevlox-edr.key", *c.state_key);
    if (c.legacy_key) tmp.write("app/nevlox-edr.key", *c.legacy_key);
    if (c.block_state_dir) tmp.write("var", "not a directory");
    // The fixture's capture collects records across iterations, so it is cleared before each case
    // counts its own.
    logs_.clear();
    std::string r = build_diagnostic_report(layout, system_);
    EXPECT_NE(r.find(std::string("Cle d'API     : ") + c.want + "\n"), std::string::npos) << c.name;
    if (c.logged) {
      EXPECT_EQ(logs_.count(c.logged), 1u) << c.name;
    } else {
      EXPECT_TRUE(logs_.records().empty()) << c.name;
    }
    // Only the case with both files reaches this check. The state file ends up holding the legacy
    // key with its line feed trimmed.
    if (c.state_key && c.legacy_key) {
      EXPECT_EQ(test::read_file(layout.state_dir / "nevlox-edr.key"), "legacy") << c.name;
    }
  }
}

// Five entries are looked at, newest first. The directory and the non-text log use up attempts but
// print nothing, so only big, c and d appear. big.log shows just its last 150 lines, 51 to 200,
// while its header gives the total of 200.
TEST_F(DiagnosticTest, OnlyTheFiveNewestLogsAndTheirLastLines) {
  // Newest first: an unreadable entry (a directory), a 200-line log, three small ones; the
  // sixth, oldest, is never looked at.
  tmp_.mkdir("app/logs/a-directory");
  // Dated now, so it is newer than big.log, which is backdated one hour.
  fs::last_write_time(tmp_.path() / "app/logs/a-directory", fs::file_time_type::clock::now());
  log_file("big.log", lines_text(1, 200), 1);
  log_file("not-text.log", "\xff\xfe\n", 2);
  log_file("c.log", "c1\n", 3);
  log_file("d.log", "d1\n", 4);
  log_file("oldest.log", "never\n", 5);

  std::string j = journal_part(report());
  std::string big_block = "\n--- big.log (200 lignes au total) ---\n" + lines_text(51, 200);
  EXPECT_EQ(j, big_block + "\n--- c.log (1 lignes au total) ---\nc1\n" +
                   "\n--- d.log (1 lignes au total) ---\nd1\n");
}

TEST_F(DiagnosticTest, LongLogsAreCutWithANotice) {
  log_file("huge.log", lines_text(1, 160, 399), 1);  // 400 bytes a line with its line feed
  log_file("older.log", "never shown\n", 2);
  std::string j = journal_part(report());

  const std::string notice = "\n[... tronque : envoyer les journaux complets sur demande ...]\n";
  // On failure, only the last 200 characters are printed, to keep the output short.
  ASSERT_TRUE(j.ends_with(notice)) << j.substr(j.size() > 200 ? j.size() - 200 : 0);
  std::string section = j.substr(0, j.size() - notice.size());
  EXPECT_GT(section.size(), kLogSectionLimit);
  // The last line added is the one that took the section past the limit.
  EXPECT_LE(section.size() - 400, kLogSectionLimit);
  EXPECT_TRUE(section.starts_with("\n--- huge.log (160 lignes au total) ---\n" + lines_text(11, 11, 399)));
  EXPECT_EQ(section.find("never shown"), std::string::npos);
}

// The FIFO is the newest entry, and opening it to read with no writer would block. The report
// therefore runs on another thread, and the test gives it 30 seconds.
TEST_F(DiagnosticTest, AFifoAmongTheLogsIsSkippedWithoutWaiting) {
  log_file("a.log", "a1\n", 2);
  log_file("b.log", "b1\n", 3);
  const fs::path fifo = tmp_.path() / "app/logs/pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // the newest entry: no writer will ever come

  std::future<std::string> built = std::async(std::launch::async, [&] { return report(); });
  if (built.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
    // Let the blocked reader go before failing, so the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    // FAIL returns from the test, but the future from std::async still waits for its thread on
    // destruction, which is why the writer is opened first.
    FAIL() << "the report waited on the FIFO";
  }
  // The FIFO counts as one of the files looked at, like any unreadable entry.
  EXPECT_EQ(journal_part(built.get()),
            "\n--- a.log (1 lignes au total) ---\na1\n\n--- b.log (1 lignes au total) ---\nb1\n");
}

// render_log_section is fed name and optional-text pairs directly, so attempts and limits can be
// checked without files.
TEST(LogSectionTest, AttemptsAndLimits) {
  // Unreadable files count toward the five attempts.
  std::vector<LogFileText> files = {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt},
                                    {"d", std::nullopt}, {"e", std::nullopt}, {"f", "f1\n"}};
  // The first five files are unreadable and use up all five attempts, so f is never rendered and
  // the section is empty.
  EXPECT_EQ(render_log_section(files), "");
  // An empty file still gets its header; a last line without line feed counts.
  EXPECT_EQ(render_log_section({{"empty", ""}, {"x", "a\n\nb"}}),
            "\n--- empty (0 lignes au total) ---\n\n--- x (3 lignes au total) ---\na\n\nb\n");
  // Once past the limit no further file is started.
  std::string big(kLogSectionLimit, 'z');
  // big alone is kLogSectionLimit bytes plus its header, which passes the limit, so next is never
  // started.
  std::string s = render_log_section({{"big", big}, {"next", "n\n"}});
  EXPECT_EQ(s.find("next"), std::string::npos);
  // big is shown whole as one line with an added line feed, and render_log_section puts no
  // truncation notice after it.
  EXPECT_TRUE(s.ends_with(big + "\n"));
}

}  // namespace
}  // namespace quorvi
