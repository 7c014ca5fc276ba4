// Measures the real quorvi-heartbeat in the sandbox against the fake SOC.
//
// The idle run: resident memory and threads after 20 heartbeat passes, the process CPU time
// of an idle pass, and the time from start-up to the first heartbeat (about 200 s). The
// resident memory is also broken down by mapping (/proc/PID/smaps): the binary, each library,
// anonymous memory.
//
// The SOC runs, once against a SOC that keeps its connections and once against one that
// closes them after every answer, both answering acknowledgements with a body (about 140 s
// each): TLS connections per pass, the CPU a signed command costs beyond its Ed25519 check (a
// pass of kSignedCommands commands of an action no one serves, less the median idle pass, less
// the check as this process measures it), and the passes with a 10,000-entry quarantine
// record beside the idle passes of the same daemon (median CPU per pass, resident memory).
// The record is written while the daemon runs, after its idle passes.
//
// Then the same record present before the daemon starts, against a SOC that keeps its
// connections (about 80 s): the peak resident memory of start-up and the first pass, which
// both read it, and the resident memory after the passes beside the idle passes of the run
// above. Both record runs set their pass's CPU beside the CPU this process spends posting
// the same body over TLS with a plain libcurl client on a kept handle.
//
//   quorvi-daemon-bench [--idle | --soc] [--heartbeat BINARY] [sandbox root]
//
// Both parts run by default, with the quorvi-heartbeat of this build; --heartbeat runs another
// build's binary instead (a same-run baseline: the same fake SOC and measures, run right after).
// The daemon pauses 10 s between passes.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/response/quarantine.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"
#include "tests/support/quarantine_records.h"

namespace {

using namespace quorvi::test;

constexpr std::size_t kPasses = 20;
constexpr double kRssGoalMib = 15.0;
constexpr double kCpuGoalMsPerIdlePass = 3.0;
// The first reply carries commands; the passes after the second heartbeat are idle.
constexpr std::size_t kFirstIdleSample = 2;

// The fields of /proc/PID/status we report, read while the daemon runs.
struct DaemonFigures {
  long rss_kib = -1;
  long peak_rss_kib = -1;
  long threads = -1;
};

// "VmRSS:\t  1234 kB" -> 1234; the first number after the colon.
std::map<std::string, long> status_numbers(pid_t pid) {
  std::map<std::string, long> numbers;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    long n = 0;
    if (value >> n) numbers[line.substr(0, colon)] = n;
  }
  return numbers;
}

std::optional<DaemonFigures> read_figures(pid_t pid) {
  auto numbers = status_numbers(pid);
  if (!numbers.contains("VmRSS") || !numbers.contains("VmHWM") || !numbers.contains("Threads")) {
    return std::nullopt;
  }
  return DaemonFigures{numbers["VmRSS"], numbers["VmHWM"], numbers["Threads"]};
}

// CPU time the whole process has used so far (every thread, those that ended included), to
// the nanosecond; nullopt when the process is gone.
std::optional<std::chrono::nanoseconds> process_cpu(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return std::nullopt;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident KiB of one mapped object, and how much of it is the process's own copy (pages it
// wrote: relocations and data of a library; all of anonymous memory).
struct ObjectResidence {
  long resident_kib = 0;
  long private_copy_kib = 0;
};

// Per mapped object: the file's name for file mappings, "[anonymous]" for the heap, thread
// stacks and other anonymous memory, the kernel's names ("[vdso]", ...) as they are.
std::map<std::string, ObjectResidence> resident_by_object(pid_t pid, const std::string& sandbox_root) {
  std::map<std::string, ObjectResidence> resident;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::string object;
  while (std::getline(in, line)) {
    if (line.starts_with("Rss:")) {
      resident[object].resident_kib += std::stol(line.substr(4));
      continue;
    }
    if (line.starts_with("Anonymous:")) {
      resident[object].private_copy_kib += std::stol(line.substr(10));
      continue;
    }
    // A mapping's first line is "start-end perms offset dev inode [name]"; the lines that
    // follow are "Name:  value ...".
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode;
    if (!(fields >> range >> perms >> offset >> dev >> inode) || range.back() == ':') continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name.empty() || name == "[heap]" || name.starts_with("[stack")) name = "[anonymous]";
    if (name.starts_with(sandbox_root + "/")) name.erase(0, sandbox_root.size());
    object = name;
  }
  return resident;
}

std::string slurp_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

// The idle run: 20 passes of the scenario; true when its goals are met.
bool run_idle_bench(const std::filesystem::path& root, const std::filesystem::path& binary) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  std::cout << "running quorvi-heartbeat for " << kPasses << " heartbeat passes (about " << kPasses * 10
            << " s)..." << std::endl;
  std::optional<DaemonFigures> figures;
  std::optional<std::chrono::nanoseconds> cpu_at_first_idle;
  std::optional<std::chrono::nanoseconds> cpu_at_end;
  std::map<std::string, ObjectResidence> by_object;
  std::string missing;
  ScenarioResult r = run_heartbeat_scenario(
      ScenarioPaths{binary, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, root}, kPasses, nullptr,
      [&](std::optional<pid_t> daemon) {
        if (!daemon) {
          missing = "no quorvi-heartbeat process found under the sandbox runner";
          return;
        }
        // The last heartbeat was just received: let the daemon finish that pass and settle
        // into its pause before sampling.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        figures = read_figures(*daemon);
        cpu_at_end = process_cpu(*daemon);
        by_object = resident_by_object(*daemon, root.string());
        if (!figures) missing = "cannot read /proc/" + std::to_string(*daemon) + "/status";
      },
      [&](std::size_t n, std::optional<pid_t> daemon) {
        if (n != kFirstIdleSample || !daemon) return;
        // Sampled in the pause after the pass, like the last sample: the passes in between
        // are whole.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cpu_at_first_idle = process_cpu(*daemon);
      });

  if (r.heartbeats.size() < kPasses) {
    std::cerr << "quorvi-daemon-bench: only " << r.heartbeats.size() << " of " << kPasses
              << " heartbeats arrived; daemon output:\n"
              << r.daemon_output << std::endl;
    return false;
  }
  if (!figures) {
    std::cerr << "quorvi-daemon-bench: " << missing << std::endl;
    return false;
  }

  const bool rss_met = static_cast<double>(figures->rss_kib) <= kRssGoalMib * 1024.0;
  std::cout << "after " << kPasses << " passes (" << r.heartbeats.size() << " heartbeats, " << r.acks.size()
            << " acknowledgements):\n";
  std::cout << "  resident memory (VmRSS)     " << mib(figures->rss_kib) << "   goal <= " << kRssGoalMib
            << " MiB: " << (rss_met ? "met" : "MISSED") << "\n";
  bool cpu_met = false;
  if (cpu_at_first_idle && cpu_at_end) {
    const std::size_t idle_passes = kPasses - kFirstIdleSample;
    const double per_pass = ms(*cpu_at_end - *cpu_at_first_idle) / static_cast<double>(idle_passes);
    cpu_met = per_pass <= kCpuGoalMsPerIdlePass;
    std::printf("  CPU per idle pass           %.2f ms (passes %zu to %zu)   goal <= %.1f ms: %s\n", per_pass,
                kFirstIdleSample + 1, kPasses, kCpuGoalMsPerIdlePass, cpu_met ? "met" : "MISSED");
    std::printf("  CPU since start-up          %.1f ms, %.2f ms per pass   (informative)\n", ms(*cpu_at_end),
                ms(*cpu_at_end) / static_cast<double>(kPasses));
    std::fflush(stdout);
  } else {
    std::cout << "  CPU per idle pass           not measured (the daemon's CPU clock could not be read)\n";
  }
  std::cout << "  peak resident (VmHWM)       " << mib(figures->peak_rss_kib) << "   (informative)\n";
  std::cout << "  threads                     " << figures->threads << "   (informative)\n";
  std::vector<std::pair<ObjectResidence, std::string>> objects;
  for (const auto& [name, residence] : by_object) {
    if (residence.resident_kib > 0) objects.emplace_back(residence, name);
  }
  std::sort(objects.begin(), objects.end(),
            [](const auto& a, const auto& b) { return a.first.resident_kib > b.first.resident_kib; });
  std::cout << "  resident by mapped object (" << objects.size()
            << ", from /proc/PID/smaps; own copy in brackets):\n";
  for (const auto& [residence, name] : objects) {
    char row[80];
    std::snprintf(row, sizeof row, "    %6.2f MiB (%5.2f)  ",
                  static_cast<double>(residence.resident_kib) / 1024.0,
                  static_cast<double>(residence.private_copy_kib) / 1024.0);
    std::cout << row << name << "\n";
  }
  if (r.first_heartbeat_after) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*r.first_heartbeat_after).count();
    std::cout << "  start-up to first heartbeat " << ms << " ms   (informative)\n";
  }
  return rss_met && cpu_met;
}

// ---- the SOC runs ----

constexpr std::size_t kSignedCommands = 100;
constexpr std::size_t kQuarantineEntries = 10000;
constexpr double kCpuGoalMsPerCommand = 0.3;
constexpr double kQuarantineCpuGoalMs = 2.0;
constexpr double kQuarantineRssGoalMib = 8.0;
// Heartbeats (from 1) after which the figures are sampled. Pass 1 starts the daemon; passes
// 2-6 are idle; pass 7 carries the signed commands; the record is written after it, passes 8
// and 9 load it (a file changed within the last 2 s is read again), passes 10-14 report it.
// A pass's CPU is taken as the median of its kind: on a busy machine one pass in a few costs
// several times the others.
constexpr std::size_t kIdleFrom = 1, kIdleTo = 6, kCommandPass = 7, kRecordFrom = 9, kRecordTo = 14;
// The record present at start-up: start-up and pass 1 read it; passes 2-8 report it.
constexpr double kStartupPeakGoalMib = 48.0;
constexpr std::size_t kStartupFrom = 2, kStartupTo = 8;
// Posts of the same body by the plain client, after a first that opens the connection.
constexpr int kPlainPosts = 7;

// Where the 10,000-entry record is when the daemon meets it.
enum class RecordAt {
  kWrittenWhileRunning,  // after the idle passes and the signed commands
  kPresentAtStartUp,     // written before the daemon starts
};

// The bare Ed25519 verification of a command-sized text, in microseconds (the mean of many).
double ed25519_check_us() {
  using namespace quorvi;
  auto key = crypto::Ed25519KeyPair::generate();
  if (!key) return 0.0;
  const std::string text =
      R"({"id":"cmd-0042","action":"no_such_action","params":{},"issued_at":"2026-12-14T02:00:00Z",)"
      R"("expires_at":"2026-12-14T02:05:00Z","agent_id":"5F0C1D2E-3A4B-5C6D-7E8F-90A1B2C3D4E5",)"
      R"("nonce":"nonce-42-0123456789abcdef0123456789abcdef"})";
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  auto signature = key->sign(message);
  if (!signature) return 0.0;
  constexpr int kRounds = 4000;
  int good = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    good += crypto::ed25519_verify(key->public_key, message, *signature) ? 1 : 0;
  const auto took = std::chrono::steady_clock::now() - start;
  if (good != kRounds) return 0.0;
  return std::chrono::duration<double, std::micro>(took).count() / kRounds;
}

// What is read at the end of a pass, in the pause after it.
struct PassSample {
  std::chrono::nanoseconds cpu{0};
  long rss_kib = 0;
  long peak_rss_kib = 0;
  std::size_t connections = 0;
};

struct SocRunFigures {
  bool complete = false;
  std::string failure;
  std::map<std::size_t, PassSample> after;  // by heartbeat number
  std::size_t acks = 0;
  std::size_t heartbeat_bytes = 0;  // the body of the last heartbeat
  // Resident memory by mapped object after the idle passes and after the record's passes.
  std::map<std::string, ObjectResidence> idle_objects;
  std::map<std::string, ObjectResidence> record_objects;
  // This process's CPU for posting the last heartbeat's body with a plain client (median).
  std::optional<double> plain_post_ms;
};

// Thread CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::size_t discard_answer(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The CPU this thread spends posting `body` over TLS to `url` with libcurl on one kept
// handle (a new connection for each post when the server closes them, as the daemon's has),
// verifying the server against `ca_file`: the median of kPlainPosts posts after a first that
// opens the connection. The fake SOC answers on threads of its own, so this
// thread's clock counts the client alone.
std::optional<double> plain_client_post_ms(const std::string& url, const std::filesystem::path& ca_file,
                                           const std::string& body) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return std::nullopt;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_answer);
  std::vector<double> posts;
  bool sent = curl_easy_perform(h) == CURLE_OK;
  for (int i = 0; sent && i < kPlainPosts; ++i) {
    const auto before = thread_cpu();
    sent = curl_easy_perform(h) == CURLE_OK;
    posts.push_back(ms(thread_cpu() - before));
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (!sent) return std::nullopt;
  std::sort(posts.begin(), posts.end());
  return posts[posts.size() / 2];
}

SocRunFigures run_soc_case(const std::filesystem::path& root, const std::filesystem::path& binary,
                           bool soc_closes, RecordAt record_at = RecordAt::kWrittenWhileRunning) {
  const bool at_start = record_at == RecordAt::kPresentAtStartUp;
  const std::size_t last_pass = at_start ? kStartupTo : kRecordTo;
  SocRunFigures out;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  FakeSoc soc;
  soc.answer_acks_with(R"({"status":"received","detail":"acknowledgement stored"})");
  soc.close_connections(soc_closes);
  std::mutex mutex;
  std::condition_variable answered_more;
  std::size_t answered = 0;
  std::string last_body;
  soc.on("POST", "/heartbeat", [&](const SocRequest& request) {
    std::lock_guard lock(mutex);
    ++answered;
    last_body = request.body;
    Json reply = Json::object();
    if (answered == kCommandPass && !at_start) {
      const std::string agent = request.json.value("system_uuid", std::string());
      const auto now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      Json commands = Json::array();
      for (std::size_t i = 0; i < kSignedCommands; ++i) {
        CommandSpec command{"cmd-bench-" + std::to_string(i),
                            "no_such_action",
                            {},
                            now - std::chrono::seconds(1),
                            now + std::chrono::minutes(5),
                            agent,
                            "nonce-bench-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef"};
        commands.push_back(soc.sign_command(command));
      }
      reply["signed_commands"] = std::move(commands);
    }
    answered_more.notify_all();
    return SocReply{200, reply.dump()};
  });
  soc.on("POST", "/plain", [](const SocRequest&) { return SocReply{200, "{}"}; });

  Sandbox sandbox(root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR);
  prepare_heartbeat_sandbox(sandbox, soc, binary);
  const auto record = std::filesystem::path(kSandboxDataDir) / quorvi::response::kQuarantineFileName;
  if (at_start) {
    sandbox.write(record, quorvi::response::quarantine_info_json(quarantine_record(kQuarantineEntries)));
    // A record found at start-up has usually stood for a while: one changed within the last
    // 2 s would be read again by the passes that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  const auto output = root / "daemon.out";
  sandbox.start({kSandboxHeartbeatBinary, "run"}, output);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 * last_pass);
  for (std::size_t n = 1; n <= last_pass; ++n) {
    {
      std::unique_lock lock(mutex);
      if (!answered_more.wait_until(lock, deadline, [&] { return answered >= n; })) {
        out.failure = "only " + std::to_string(answered) + " heartbeats arrived";
        break;
      }
    }
    if (n == kCommandPass && !at_start && !soc.wait_for_acks(kSignedCommands, std::chrono::seconds(60))) {
      out.failure = "only " + std::to_string(soc.acks().size()) + " acknowledgements arrived";
      break;
    }
    // Let the daemon finish the pass and settle into its pause.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::optional<pid_t> daemon = sandbox.find_process("quorvi-heartbeat");
    std::optional<std::chrono::nanoseconds> cpu = daemon ? process_cpu(*daemon) : std::nullopt;
    std::optional<DaemonFigures> figures = daemon ? read_figures(*daemon) : std::nullopt;
    if (!cpu || !figures) {
      out.failure = "the daemon could not be measured after pass " + std::to_string(n);
      break;
    }
    out.after[n] = PassSample{*cpu, figures->rss_kib, figures->peak_rss_kib, soc.connections()};
    if (n == kIdleTo && !at_start) out.idle_objects = resident_by_object(*daemon, root.string());
    if (n == last_pass) out.record_objects = resident_by_object(*daemon, root.string());
    if (n == kCommandPass && !at_start) {
      sandbox.write(record, quorvi::response::quarantine_info_json(quarantine_record(kQuarantineEntries)));
    }
  }
  sandbox.stop();
  out.acks = soc.acks().size();
  std::string body;
  {
    std::lock_guard lock(mutex);
    body = std::move(last_body);
  }
  out.heartbeat_bytes = body.size();
  if (out.failure.empty()) {
    out.plain_post_ms =
        plain_client_post_ms(soc.base_url() + "/plain", soc.write_ca_file(root / "soc-ca.pem"), body);
  }
  out.complete = out.failure.empty();
  if (!out.complete) out.failure += "; daemon output:\n" + slurp_file(output);
  return out;
}

void print_goal(const char* label, double value, const char* unit, const char* comparison, double goal,
                bool met) {
  std::printf("    %-44s %9.3f %-3s  goal %s %.1f %s: %s\n", label, value, unit, comparison, goal, unit,
              met ? "met" : "MISSED");
}

// The CPU of posting the same body with a plain client, and the pass's CPU as a multiple of it.
void print_plain_post(const SocRunFigures& f, double pass_ms) {
  if (!f.plain_post_ms) {
    std::printf("    %-44s not measured (the post failed)\n", "  the same body posted by a plain client");
    return;
  }
  std::printf("    %-44s %9.3f ms (the pass: %.2fx)\n", "  the same body posted by a plain client",
              *f.plain_post_ms, *f.plain_post_ms > 0.0 ? pass_ms / *f.plain_post_ms : 0.0);
}

// The median CPU of the passes after `from` up to `to` of a run.
double median_pass_ms(const SocRunFigures& f, std::size_t from, std::size_t to) {
  std::vector<double> passes;
  for (std::size_t n = from + 1; n <= to; ++n)
    passes.push_back(ms(f.after.at(n).cpu - f.after.at(n - 1).cpu));
  std::sort(passes.begin(), passes.end());
  const std::size_t k = passes.size();
  return k % 2 == 1 ? passes[k / 2] : (passes[k / 2 - 1] + passes[k / 2]) / 2.0;
}

// Resident memory by mapped object, `after` less `before`, where it grew or shrank by 256 KiB
// or more.
void print_growth_by_object(const std::map<std::string, ObjectResidence>& before,
                            const std::map<std::string, ObjectResidence>& after) {
  std::printf("    %-44s", "resident growth by mapped object");
  for (const auto& [name, residence] : after) {
    const auto idle = before.find(name);
    const long was = idle == before.end() ? 0 : idle->second.resident_kib;
    if (std::abs(residence.resident_kib - was) >= 256) {
      std::printf(" %s %+.1f MiB", name.c_str(), static_cast<double>(residence.resident_kib - was) / 1024.0);
    }
  }
  std::printf("\n");
}

// Prints the figures of the run with the record present at start-up, beside the idle passes
// of `idle` (the same daemon against the same kind of SOC, without the record); true when its
// goals are met.
bool report_startup_case(const char* title, const SocRunFigures& f, const SocRunFigures& idle) {
  std::cout << title << ":\n";
  if (!f.complete || !idle.complete) {
    std::cout << "    not measured: " << (f.complete ? "the idle run failed" : f.failure) << "\n";
    return false;
  }
  const long idle_kib = idle.after.at(kIdleTo).rss_kib;
  const double peak_mib = static_cast<double>(f.after.at(1).peak_rss_kib) / 1024.0;
  const double rss_more_mib = static_cast<double>(f.after.at(kStartupTo).rss_kib - idle_kib) / 1024.0;
  const double pass_ms = median_pass_ms(f, kStartupFrom, kStartupTo);
  const double idle_ms = median_pass_ms(idle, kIdleFrom, kIdleTo);
  const bool peak_met = peak_mib < kStartupPeakGoalMib;
  const bool rss_met = rss_more_mib < kQuarantineRssGoalMib;
  const bool cpu_met = pass_ms - idle_ms <= kQuarantineCpuGoalMs;
  print_goal("peak resident (VmHWM), start-up and pass 1", peak_mib, "MiB", "<", kStartupPeakGoalMib,
             peak_met);
  std::printf("    %-44s %9.1f MiB (after pass %zu)\n", "peak resident (VmHWM), all passes",
              static_cast<double>(f.after.at(kStartupTo).peak_rss_kib) / 1024.0, kStartupTo);
  std::printf("    %-44s %9.1f MiB after pass 1, %.1f MiB after pass %zu\n", "resident (VmRSS)",
              static_cast<double>(f.after.at(1).rss_kib) / 1024.0,
              static_cast<double>(f.after.at(kStartupTo).rss_kib) / 1024.0, kStartupTo);
  std::printf("    %-44s %9.1f MiB\n", "resident of the idle passes (run above)",
              static_cast<double>(idle_kib) / 1024.0);
  print_goal("  more than idle", rss_more_mib, "MiB", "<", kQuarantineRssGoalMib, rss_met);
  std::printf("    %-44s %9.3f ms (heartbeat body %.1f MiB)\n", "CPU per pass with 10,000 entries (median)",
              pass_ms, static_cast<double>(f.heartbeat_bytes) / 1048576.0);
  print_goal("  more than idle (run above)", pass_ms - idle_ms, "ms", "<=", kQuarantineCpuGoalMs, cpu_met);
  print_plain_post(f, pass_ms);
  std::printf("    %-44s %.1f", "CPU of each pass, start-up and pass 1 first", ms(f.after.at(1).cpu));
  for (std::size_t n = 2; n <= kStartupTo; ++n)
    std::printf(" %.1f", ms(f.after.at(n).cpu - f.after.at(n - 1).cpu));
  std::printf(" ms\n");
  print_growth_by_object(idle.idle_objects, f.record_objects);
  std::cout << std::flush;
  return peak_met && rss_met && cpu_met;
}

// Prints the figures of one SOC run; true when its goals are met.
bool report_soc_case(const char* title, const SocRunFigures& f, double check_us) {
  std::cout << title << ":\n";
  if (!f.complete) {
    std::cout << "    not measured: " << f.failure << "\n";
    return false;
  }
  auto cpu_ms = [&](std::size_t from, std::size_t to) {
    return ms(f.after.at(to).cpu - f.after.at(from).cpu);
  };
  auto connections = [&](std::size_t from, std::size_t to) {
    return static_cast<double>(f.after.at(to).connections - f.after.at(from).connections);
  };
  const double idle_passes = static_cast<double>(kIdleTo - kIdleFrom);
  const double idle_ms = median_pass_ms(f, kIdleFrom, kIdleTo);
  const double idle_connections = connections(kIdleFrom, kIdleTo) / idle_passes;
  const double command_pass_ms = cpu_ms(kIdleTo, kCommandPass);
  const double per_command_ms = (command_pass_ms - idle_ms) / static_cast<double>(kSignedCommands);
  const double beyond_check_ms = per_command_ms - check_us / 1000.0;
  const double command_connections = connections(kIdleTo, kCommandPass);
  const double record_passes = static_cast<double>(kRecordTo - kRecordFrom);
  const double record_ms = median_pass_ms(f, kRecordFrom, kRecordTo);
  const double record_connections = connections(kRecordFrom, kRecordTo) / record_passes;
  const double rss_more_mib =
      static_cast<double>(f.after.at(kRecordTo).rss_kib - f.after.at(kIdleTo).rss_kib) / 1024.0;

  const bool connections_met = command_connections <= 1.0;
  const bool command_met = beyond_check_ms <= kCpuGoalMsPerCommand;
  const bool record_cpu_met = record_ms - idle_ms <= kQuarantineCpuGoalMs;
  const bool record_rss_met = rss_more_mib < kQuarantineRssGoalMib;
  std::printf("    %-44s %9.2f\n", "connections per idle pass", idle_connections);
  std::printf("    %-44s %9.0f      goal <= 1 where the SOC keeps them: %s\n",
              "new connections in the pass of 100 commands", command_connections,
              connections_met ? "met" : "not met");
  std::printf("    %-44s %9.2f\n", "connections per pass with 10,000 entries", record_connections);
  std::printf("    %-44s %9.3f ms\n", "CPU per idle pass (median)", idle_ms);
  std::printf("    %-44s %9.3f ms (%zu acknowledgements)\n", "CPU of the pass of 100 signed commands",
              command_pass_ms, f.acks);
  std::printf("    %-44s %9.3f ms\n", "CPU per signed command", per_command_ms);
  std::printf("    %-44s %9.3f ms\n", "  of which the Ed25519 check (measured here)", check_us / 1000.0);
  print_goal("CPU per signed command beyond the check", beyond_check_ms, "ms", "<=", kCpuGoalMsPerCommand,
             command_met);
  std::printf("    %-44s %9.3f ms (heartbeat body %.1f MiB)\n", "CPU per pass with 10,000 entries (median)",
              record_ms, static_cast<double>(f.heartbeat_bytes) / 1048576.0);
  print_goal("  more than idle", record_ms - idle_ms, "ms", "<=", kQuarantineCpuGoalMs, record_cpu_met);
  print_plain_post(f, record_ms);
  std::printf("    %-44s %9.1f MiB -> %.1f MiB\n", "resident (VmRSS), idle -> 10,000 entries",
              static_cast<double>(f.after.at(kIdleTo).rss_kib) / 1024.0,
              static_cast<double>(f.after.at(kRecordTo).rss_kib) / 1024.0);
  print_goal("  more than idle", rss_more_mib, "MiB", "<", kQuarantineRssGoalMib, record_rss_met);
  std::printf("    %-44s", "CPU of each pass, idle");
  for (std::size_t n = kIdleFrom + 1; n <= kIdleTo; ++n) std::printf(" %.1f", cpu_ms(n - 1, n));
  std::printf(" ms\n    %-44s", "CPU of each pass from the record's writing on");
  for (std::size_t n = kCommandPass + 1; n <= kRecordTo; ++n) std::printf(" %.1f", cpu_ms(n - 1, n));
  std::printf(" ms (the first %zu load it)\n", kRecordFrom - kCommandPass);
  print_growth_by_object(f.idle_objects, f.record_objects);
  std::cout << std::flush;
  return command_met && record_cpu_met && record_rss_met;
}

}  // namespace

int main(int argc, char** argv) {
  bool idle = true;
  bool socs = true;
  std::filesystem::path root = "/tmp/quorvi-daemon-bench";
  std::filesystem::path binary = QUORVI_HEARTBEAT_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--idle") {
      socs = false;
    } else if (arg == "--soc") {
      idle = false;
    } else if (arg == "--heartbeat" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      root = arg;
    }
  }
  if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) {
    std::cerr << "quorvi-daemon-bench: " << *why << std::endl;
    return 77;
  }
  std::cout << "quorvi-heartbeat: " << binary.string() << std::endl;
  bool met = true;
  if (idle) met = run_idle_bench(root, binary) && met;
  if (socs) {
    const double check_us = ed25519_check_us();
    std::printf("the bare Ed25519 check of a signed command, in this process: %.1f us\n", check_us);
    std::cout << "running quorvi-heartbeat against a SOC that keeps its connections (about " << kRecordTo * 10
              << " s)..." << std::endl;
    const SocRunFigures kept = run_soc_case(root, binary, false);
    std::cout << "running quorvi-heartbeat against a SOC that closes its connections (about "
              << kRecordTo * 10 << " s)..." << std::endl;
    const SocRunFigures closed = run_soc_case(root, binary, true);
    std::cout
        << "running quorvi-heartbeat with the 10,000-entry record present at start-up, against a SOC that "
           "keeps its connections (about "
        << kStartupTo * 10 << " s)..." << std::endl;
    const SocRunFigures at_start = run_soc_case(root, binary, false, RecordAt::kPresentAtStartUp);
    met = report_soc_case("against a SOC that keeps its connections, acknowledgements answered with a body",
                          kept, check_us) &&
          met;
    met = report_soc_case("against a SOC that closes its connections, acknowledgements answered with a body",
                          closed, check_us) &&
          met;
    met = report_startup_case(
              "the 10,000-entry record present at start-up, against a SOC that keeps its connections",
              at_start, kept) &&
          met;
  }
  return met ? 0 : 1;
}
