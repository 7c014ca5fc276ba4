/*
 * Carries out the rule synchronisation command. It loads the configuration, syncs the sigma and
 * yara rule families into their configured paths, feeds the encrypted rule base when the host's
 * key can be read, and finally restarts the threat collector. Blocking work runs on the pool
 * through spawn_blocking. A failed part is logged or folded into its summary, and the later parts
 * still run.
 */
#include "heartbeat/sync_rules.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/host/emplacements.h"
#include "common/logging.h"
#include "common/rules/base_regles.h"
#include "common/rules/rules_sync.h"

namespace quorvi::heartbeat {
namespace {

constexpr std::string_view kTarget = "quorvi_heartbeat";
constexpr std::string_view kPlatform = "macos";

// A family that failed counts as nothing written, its error kept in the summary.
rules::RuleSyncSummary failed_family(std::string family, const Error& error) {
  rules::RuleSyncSummary summary;
  summary.family = std::move(family);
  summary.errors.push_back(error.what());
  return summary;
}

}  // namespace

asio::awaitable<Result<std::string>> run_sync_rules(const SocEndpoint& endpoint, const SystemLayout& layout,
                                                    const ConfigLoadContext& config_context,
                                                    BlockingPool& pool, ProcessRunner& runner,
                                                    std::shared_ptr<const Clock> clock) {
  auto load = [&config_context] { return AppConfig::load(config_context); };
  Result<AppConfig> config = co_await spawn_blocking(pool, std::move(load), "load config");
  // Without a configuration the rule paths are unknown, so the command stops here before any sync
  // or restart.
  if (!config) co_return propagate(config);

  // One key for the whole command, so that every request of it authenticates alike.
  const SocEndpoint keyed = endpoint.with_key(endpoint.api_key());
  Result<rules::RuleSyncSummary> sigma = co_await rules::sync_rule_family(
      pool, keyed, "sigma", std::string(kPlatform), config->tessarin_threats.sigma_rules_path);
  const bool sigma_ok = sigma.has_value();
  // The error replaces the summary so that the reply below can still read a written count from it,
  // while sigma_ok keeps whether the sync really succeeded.
  if (!sigma) sigma = failed_family("sigma", sigma.error());
  Result<rules::RuleSyncSummary> yara = co_await rules::sync_rule_family(
      pool, keyed, "yara", std::string(kPlatform), config->tessarin_threats.yara_rules_path);
  const bool yara_ok = yara.has_value();
  if (!yara) yara = failed_family("yara", yara.error());

  const std::filesystem::path state = state_dir(layout);
  auto read_key = [&state] { return rules::read_rule_base_key(state); };
  Result<crypto::Aes256Key> key = co_await spawn_blocking(pool, std::move(read_key), "read rule key");
  std::string suffix;
  bool base_ok = false;
  if (!key) {
    log::error(kTarget, "Cle de poste absente : la base chiffree ne peut pas etre alimentee",
               {{"raison", key.error().chain()}});
    suffix = ", base SANS CLE";
  } else {
    Result<rules::RuleBaseOutcome> base =
        co_await rules::sync_rule_base(pool, keyed, std::string(kPlatform), *key, state, clock);
    // The key is wiped as soon as the base sync returns, whether it succeeded or not.
    key->fill(0);
    if (!base) {
      log::error(kTarget,
                 "Synchro de la base chiffree ECHOUEE \xE2\x80\x94 le moteur reste sur son jeu precedent",
                 {{"erreur", base.error().chain()}});
      suffix = ", base EN ECHEC";
    } else {
      base_ok = true;
      suffix = ", base " + std::string(base->rebuilt ? "reconstruite" : "a jour") + " (" +
               std::to_string(base->yara) + " yara + " + std::to_string(base->sigma) + " sigma)";
    }
  }

#if defined(__GLIBC__)
  // The pages and rows of the command are gone: their memory goes back to the system rather
  // than stay resident until the next command.
  ::malloc_trim(0);
#endif

  // The restart runs whatever the outcome of the syncs, and its result is ignored, so a failed
  // restart changes neither the reply nor its status.
  auto restart = [&runner, &layout] {
    ProcessSpec job;
    job.program = layout.launchctl;
    job.args = {"kickstart", "-k", std::string(kThreatCollectorTarget)};
    // Best effort, and bounded: a launchctl that hangs must not hold the command.
    job.timeout = kKickstartTimeLimit;
    (void)runner.run(job);
  };
  (void)co_await spawn_blocking(pool, std::move(restart), "restart threat collector");

  // With 40 sigma and 12 yara rules written and a rebuilt base, this reads "Sigma: 40, YARA: 12,
  // base reconstruite (12 yara + 40 sigma)".
  std::string reply =
      "Sigma: " + std::to_string(sigma->written) + ", YARA: " + std::to_string(yara->written) + suffix;
  // The same text becomes the error only when sigma, yara and the base all failed; any single
  // success makes it the reply, and the other parts' errors stay out of it.
  if (!sigma_ok && !yara_ok && !base_ok) co_return fail(std::move(reply));
  co_return reply;
}

}  // namespace quorvi::heartbeat
