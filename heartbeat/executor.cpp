/*
 * Carries out the core actions the server may order. update and sync_rules are awaited directly;
 * every other action goes to run_blocking_core_action, which runs as one pool job and dispatches
 * on the exact action name to helpers for isolation, blocklists, quarantine, process kills,
 * launchd services and the diagnostic report. Each helper returns the reply text on success, or a
 * failure whose message goes back to the server. A missing parameter fails before any system call
 * is made. CoreActionHost supplies the layout, runner, process table, network, clock, kill
 * function and own pid that every helper acts through.
 */
#include "heartbeat/executor.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "common/host/diagnostic.h"
#include "common/host/emplacements.h"
#include "common/logging.h"
#include "common/platform/launchd.h"
#include "common/response/blocklist.h"
#include "common/response/quarantine.h"
#include "common/text.h"
#include "heartbeat/process_lookup.h"
#include "heartbeat/self_update.h"
#include "heartbeat/sync_rules.h"

namespace quorvi::heartbeat {

namespace {

// This is the largest pid a signed 32-bit value can hold; a larger parsed pid would turn negative
// when cast for kill.
constexpr std::int64_t kMaxSignedPid = 2147483647;
constexpr std::string_view kLogTarget = "quorvi_heartbeat";

// Returns a pointer into the command's parameters, or null when the key is absent; an empty value
// still counts as present.
const std::string* param(const RoutedCommand& command, std::string_view key) {
  auto it = command.params.find(std::string(key));
  return it == command.params.end() ? nullptr : &it->second;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// For example, {12, 40} becomes "[12, 40]" and an empty list becomes "[]".
std::string bracketed(const std::vector<std::uint32_t>& pids) {
  std::vector<std::string> texts;
  texts.reserve(pids.size());
  for (std::uint32_t pid : pids) texts.push_back(std::to_string(pid));
  return "[" + join(texts, ", ") + "]";
}

blocklist::Host blocklist_host(const CoreActionHost& host) { return {host.layout, *host.runner}; }

Result<std::string> isolate(const CoreActionHost& host, const CoreActionContext& ctx) {
  isolation::Host where{host.layout, *host.runner, *host.network};
  // The server URL is passed so that isolation can keep the SOC reachable; the reply lists the SOC
  // addresses it allowed.
  Result<isolation::EtatIsolation> state = isolation::isolate_host(where, ctx.endpoint.server_url);
  if (!state) {
    Error error = std::move(state.error());
    // The error's own message is read before the move so the added context can quote it.
    std::string top = error.what();
    return fail(std::move(error).context("isolation echouee : " + top));
  }
  return "poste isole ; SOC autorise : " + join(state->ips_soc, ", ");
}

Result<std::string> unisolate(const CoreActionHost& host) {
  isolation::Host where{host.layout, *host.runner, *host.network};
  Status lifted = isolation::lift_isolation(where);
  if (!lifted) return fail(std::move(lifted.error()).context("levee de l'isolation"));
  return std::string("poste desisole");
}

// The four blocklist actions share one shape: a required parameter, one call, one reply.
Result<std::string> blocklist_action(const CoreActionHost& host, const RoutedCommand& command,
                                     std::string_view key,
                                     Status (*call)(const blocklist::Host&, std::string_view),
                                     std::string_view done) {
  const std::string* value = param(command, key);
  // For example, block_ip without 'ip' fails with "block_ip: param 'ip' manquant" before anything
  // runs.
  if (!value) return fail(command.action + ": param '" + std::string(key) + "' manquant");
  // A failure from the blocklist goes back unchanged.
  if (Status applied = call(blocklist_host(host), *value); !applied) return propagate(applied);
  return command.action + " : " + *value + " " + std::string(done);
}

Result<std::string> delete_file(const CoreActionHost& host, const RoutedCommand& command) {
  const std::string* path = param(command, "path");
  if (!path) return fail("delete_file: param 'path' manquant");
  const std::string* hostname = param(command, "hostname");
  // The store is opened for each command on the state directory, with the host's clock.
  response::QuarantineStore store = response::QuarantineStore::open(state_dir(host.layout), host.clock);
  std::string not_moved;
  Result<response::QuarantineEntry> entry =
      store.quarantine_file(*path, hostname ? *hostname : std::string("?"), &not_moved);
  const std::string failed = "delete_file : quarantaine de '" + *path + "' echouee : ";
  if (!entry) {
    Error error = std::move(entry.error());
    std::string top = error.what();
    return fail(std::move(error).context(failed + top));
  }
  // Only a file that now lies in the store counts: a pending entry moved nothing.
  if (entry->status != "quarantined") {
    // Uses the store's explanation when it gave one, otherwise a fixed text; the entry id is
    // reported either way.
    return fail(failed + (not_moved.empty() ? "nothing was moved" : not_moved) + " (id " + entry->id + ")");
  }
  return "delete_file : '" + *path + "' mis en quarantaine (id " + entry->id + ")";
}

std::optional<std::string> refusal(const CoreActionHost& host, std::uint32_t pid) {
  // Checked first so that the cast for kill never sees a value above the signed range.
  if (pid > kMaxSignedPid) return "pid " + std::to_string(pid) + " hors bornes";
  // Signal 9 to 0 would reach the agent's whole process group, to 1 launchd itself.
  if (pid == 0 || pid == 1) return "pid " + std::to_string(pid) + " refuse";
  // A literal pid parameter reaches this point unfiltered, so the agent's own pid is refused here.
  if (static_cast<std::int64_t>(pid) == host.own_pid)
    return "pid " + std::to_string(pid) + " est l'agent lui-meme";
  return std::nullopt;
}

Result<std::string> kill_process(const CoreActionHost& host, const RoutedCommand& command) {
  std::vector<std::uint32_t> candidates;
  // For a lookup by hash: what it found and what it needs to look at each candidate again
  // before the kill, since its pid may have gone to another process, or the process may have
  // run another file, while the lookup read files.
  std::optional<HashLookup> by_hash;
  const std::shared_ptr<const Clock> clock = host.clock ? host.clock : system_clock();
  std::size_t not_hashed = 0;
  // A suffix added to every reply when some processes could not be hashed; for example, 2 unhashed
  // processes add " ; recherche partielle : 2 process non hache(s)".
  const auto partial = [&]() -> std::string {
    if (not_hashed == 0) return "";
    return " ; recherche partielle : " + std::to_string(not_hashed) + " process non hache(s)";
  };
  // Only the first of pid, name and hash that is present is used, in that order.
  if (const std::string* pid = param(command, "pid")) {
    Result<std::uint32_t> parsed = parse_pid_param(*pid);
    if (!parsed) return propagate(parsed);
    candidates.push_back(*parsed);
  } else if (const std::string* name = param(command, "name")) {
    candidates = find_processes_by_name(*host.system_info, *name, host.own_pid);
  } else if (const std::string* hash = param(command, "hash")) {
    by_hash = lookup_processes_by_hash(*host.system_info, *hash, host.own_pid, host.hash_budget, *clock);
    // Candidates keep the order of by_hash->found, so index i below refers to the same process in
    // both.
    for (const HashedProcess& found : by_hash->found) candidates.push_back(found.match.pid);
    not_hashed = by_hash->not_hashed;
  } else {
    return fail("kill_process: fournir 'pid', 'name' ou 'hash'");
  }
  // Finding no matching process is a success, not a failure.
  if (candidates.empty()) return "kill_process : aucun process correspondant" + partial();

  std::vector<std::uint32_t> killed;
  std::vector<std::string> failures;
  // A refused pid skips the kill and records its reason. A process that changed since the hash
  // lookup is skipped with a warning, counted neither as killed nor as failed.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint32_t pid = candidates[i];
    std::optional<std::string> failure = refusal(host, pid);
    if (!failure) {
      if (by_hash) {
        const HashedProcess& found = by_hash->found[i];
        const HashLookup::Verdict verdict = by_hash->recheck(*host.system_info, *clock, found);
        if (verdict != HashLookup::Verdict::kKill) {
          // What it runs now could not be hashed: it may still have matched.
          if (verdict == HashLookup::Verdict::kNotHashed) ++not_hashed;
          log::warn(kLogTarget, "Process non tue : il ne lance plus l'executable hache",
                    {{"pid", std::to_string(pid)}, {"executable", found.match.executable}});
          continue;
        }
      }
      int err = host.kill(static_cast<std::int32_t>(pid));
      // ESRCH means the process had already gone; it is counted as killed.
      if (err == 0 || err == ESRCH) {
        killed.push_back(pid);
        continue;
      }
      failure = "kill(" + std::to_string(pid) + ") a echoue : " + Error::from_errno(err).what();
    }
    failures.push_back(std::to_string(pid) + ": " + *failure);
  }
  // Any failure fails the whole command, and the reply still lists the processes killed, e.g.
  // "kill_process : tues=[12] echecs=[1: pid 1 refuse]".
  if (!failures.empty()) {
    return fail("kill_process : tues=" + bracketed(killed) + " echecs=[" + join(failures, "; ") + "]" +
                partial());
  }
  return "kill_process : " + std::to_string(killed.size()) + " process tue(s) " + bracketed(killed) +
         partial();
}

// Runs launchctl from the layout's path with the given arguments and returns the outcome whether
// or not it exited successfully.
Result<ProcessOutcome> launchctl(const CoreActionHost& host, std::vector<std::string> args) {
  ProcessSpec job;
  job.program = host.layout.launchctl;
  job.args = std::move(args);
  return host.runner->run(job);
}

Result<std::string> service_name(const RoutedCommand& command) {
  const std::string* service = param(command, "service");
  if (!service) return fail("Missing service");
  // Only names that pass this check reach launchctl, so a server-given name never carries a
  // leading dot, "..", or a slash.
  if (!is_valid_service_name(*service)) return fail("service invalide : " + *service);
  return *service;
}

// stop_service and restart_service: one launchctl run.
Result<std::string> control_service(const CoreActionHost& host, const RoutedCommand& command,
                                    std::vector<std::string> verb, std::string_view failure_prefix,
                                    std::string_view done) {
  Result<std::string> service = service_name(command);
  if (!service) return propagate(service);
  // The domain target is added last, so {"kickstart", "-k"} becomes "launchctl kickstart -k
  // <target>".
  verb.push_back(launchd_domain_target(*service));
  Result<ProcessOutcome> ran = launchctl(host, std::move(verb));
  if (!ran) return propagate(ran);
  // A failed launchctl run is reported by the prefix and service name only, not by its output.
  if (!ran->success()) return fail(std::string(failure_prefix) + *service);
  return *service + " " + std::string(done);
}

Result<std::string> start_service(const CoreActionHost& host, const RoutedCommand& command) {
  Result<std::string> service = service_name(command);
  if (!service) return propagate(service);
  Result<ProcessOutcome> bootstrap =
      launchctl(host, {"bootstrap", "system", launchd_plist_path(host.layout, *service).string()});
  // A failed bootstrap, a run error included, falls through to kickstart.
  if (bootstrap && bootstrap->success()) return *service + " demarre";
  // Already loaded, or bootstrap unusable: ask launchd to start the loaded job.
  Result<ProcessOutcome> kickstart = launchctl(host, {"kickstart", launchd_domain_target(*service)});
  if (!kickstart) return propagate(kickstart);
  if (!kickstart->success()) return fail("launchctl n'a pas pu demarrer " + *service);
  return *service + " demarre";
}

}  // namespace

bool is_core_action(std::string_view action) {
  return std::find(kCoreActions.begin(), kCoreActions.end(), action) != kCoreActions.end();
}

// errno is read right after the failed kill, before any other call can change it.
int kill_with_sigkill(std::int32_t pid) { return ::kill(pid, SIGKILL) == 0 ? 0 : errno; }

Result<std::uint32_t> parse_pid_param(std::string_view param_text) {
  std::string_view digits = text::trim(param_text);
  // One leading '+' is dropped after trimming, since from_chars accepts none; " +42 " gives 42.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // from_chars takes no sign of its own, so "-5" and "+-5" stop here too.
  if (digits.empty() || ec != std::errc() || ptr != end) return fail("kill_process: pid invalide");
  return value;
}

bool is_valid_service_name(std::string_view name) {
  // For example, "com.x-y_1" passes, while ".hidden", "a..b" and "a/b" are refused.
  if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Names outside this list, including update and sync_rules, reach the final "Unknown action"
// failure.
Result<std::string> run_blocking_core_action(const CoreActionHost& host, const CoreActionContext& ctx,
                                             const RoutedCommand& command) {
  const std::string& action = command.action;
  if (action == "isolate") return isolate(host, ctx);
  if (action == "unisolate") return unisolate(host);
  if (action == "block_ip") return blocklist_action(host, command, "ip", blocklist::block_ip, "bloquee");
  if (action == "unblock_ip")
    return blocklist_action(host, command, "ip", blocklist::unblock_ip, "debloquee");
  if (action == "block_domain") {
    return blocklist_action(host, command, "domain", blocklist::block_domain, "bloque (sinkhole hosts)");
  }
  if (action == "unblock_domain") {
    return blocklist_action(host, command, "domain", blocklist::unblock_domain, "debloque");
  }
  if (action == "delete_file") return delete_file(host, command);
  if (action == "kill_process") return kill_process(host, command);
  if (action == "stop_service") {
    return control_service(host, command, {"bootout"}, "launchctl bootout a echoue pour ", "arrete");
  }
  if (action == "restart_service") {
    return control_service(host, command, {"kickstart", "-k"}, "launchctl kickstart -k a echoue pour ",
                           "redemarre");
  }
  if (action == "start_service") return start_service(host, command);
  if (action == "collect_artifacts") return build_diagnostic_report(host.layout, *host.system_info);
  return fail("Unknown action: " + action);
}

asio::awaitable<Result<std::string>> HostCoreExecutor::execute(const CoreActionContext& ctx,
                                                               const RoutedCommand& command) {
  // update and sync_rules do their own pool and network work, so they are not wrapped in a single
  // blocking job.
  if (command.action == "update") {
    Result<std::string> updated = co_await run_self_update(ctx.endpoint, host_.layout, *pool_, *host_.runner,
                                                           host_.clock, command.id, ctx.hostname);
    co_return updated;
  }
  if (command.action == "sync_rules") {
    Result<std::string> synced = co_await run_sync_rules(ctx.endpoint, host_.layout, host_.config_context,
                                                         *pool_, *host_.runner, host_.clock);
    co_return synced;
  }
  // The job borrows ctx and command by reference; the caller must keep both alive until execute
  // completes.
  auto work = [this, &ctx, &command] { return run_blocking_core_action(host_, ctx, command); };
  Result<std::string> reply = co_await spawn_blocking(*pool_, work, "core action join");
  co_return reply;
}

asio::awaitable<Result<std::string>> UnavailableCoreExecutor::execute(const CoreActionContext&,
                                                                      const RoutedCommand& command) {
  // Replies with a failure that names the action, e.g. "core action 'isolate' is not available on
  // this agent".
  co_return fail("core action '" + command.action + "' is not available on this agent");
}

}  // namespace quorvi::heartbeat
