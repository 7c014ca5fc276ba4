/*
 * Loads the remote DLP policy cache and re-applies the network block when its version changes.
 * load checks the file with stat (regular file, size limit) before reading it as UTF-8 and parsing
 * it through the json_record below. policy_reload_task waits on a TickInterval and loads the cache
 * in the blocking pool. When the version differs from the last one acted on, it merges the
 * configured and remote domains and passes them to the blocker in another blocking job.
 */
#include "tessarin-dlp/cache.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi::dlp {
namespace {

constexpr std::string_view kLogTarget = "tessarin_dlp";

}  // namespace

constexpr auto json_record(json::Tag<DlpPolicyCache>) {
  return json::record<DlpPolicyCache>("DlpPolicyCache", json::required("version", &DlpPolicyCache::version),
                                      json::defaulted("blocked_domains", &DlpPolicyCache::blocked_domains),
                                      json::required("fetched_at", &DlpPolicyCache::fetched_at));
}

std::optional<DlpPolicyCache> DlpPolicyCache::parse(std::string_view text) {
  Result<DlpPolicyCache> cache = json::read_document<DlpPolicyCache>(text);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

std::optional<DlpPolicyCache> DlpPolicyCache::load(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kPolicyCacheFile;
  struct stat st {};
  // A failed stat or anything but a regular file, such as a directory, gives nullopt; checking the
  // size first keeps an oversized file from being read at all.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > kMaxPolicyCacheBytes) return std::nullopt;
  std::optional<std::string> text = files::read_utf8_file(path);
  // The size is checked again on the text actually read, since the file can grow between the stat
  // and the read.
  if (!text || text->size() > kMaxPolicyCacheBytes) return std::nullopt;
  return parse(*text);
}

// Example: configured [" Example.COM", ""] and remote ["example.com", "b.org"] give
// ["example.com", "b.org"]: the empty entry is dropped and the second example.com is already in
// `seen`.
std::vector<std::string> merge_blocked_domains(const std::vector<std::string>& configured,
                                               const std::vector<std::string>& remote) {
  std::vector<std::string> merged;
  std::set<std::string> seen;
  for (const auto* list : {&configured, &remote}) {
    for (const auto& entry : *list) {
      std::string name = text::ascii_lower(text::trim(entry));
      if (name.empty() || !seen.insert(name).second) continue;
      merged.push_back(std::move(name));
    }
  }
  return merged;
}

TickInterval::TickInterval(asio::any_io_executor executor, std::chrono::steady_clock::duration period)
    : timer_(std::move(executor)), period_(period), next_(std::chrono::steady_clock::now()) {}

asio::awaitable<void> TickInterval::tick() {
  // Waiting for an absolute deadline keeps the ticks on a fixed grid. Example: period 60 s,
  // started at t0, next tick() called at t0+150: the t0+60 and t0+120 deadlines are past and
  // complete at once, then the next call waits until t0+180.
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  next_ += period_;
}

TickInterval new_tick_interval(asio::any_io_executor executor) {
  return TickInterval(std::move(executor), kTickPeriod);
}

asio::awaitable<void> policy_reload_task(std::string initial_version, std::filesystem::path data_dir,
                                         std::vector<std::string> configured,
                                         std::shared_ptr<NetworkBlocker> blocker, BlockingPool& pool,
                                         std::chrono::steady_clock::duration period) {
  log::info(kLogTarget, "DLP reload task started", {{"initial", initial_version}});
  std::string last = std::move(initial_version);
  TickInterval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await interval.tick();
    // data_dir is copied into the job, which then does not depend on the coroutine frame.
    auto load = [data_dir] { return DlpPolicyCache::load(data_dir); };
    Result<std::optional<DlpPolicyCache>> loaded = co_await spawn_blocking(pool, std::move(load));
    // Both a job error and an unreadable cache skip the tick with `last` unchanged, so the next
    // tick tries again.
    if (!loaded || !*loaded) {
      log::debug(kLogTarget, "DLP reload: policy file not readable, skipping tick");
      continue;
    }
    DlpPolicyCache cache = std::move(**loaded);
    log::debug(kLogTarget, "DLP reload tick", {{"cached", cache.version}, {"last", last}});
    if (cache.version == last) continue;
    log::info(
        kLogTarget, "DLP policy version changed \u2014 re-applying network block",
        {{"old", last}, {"new", cache.version}, {"domains", std::to_string(cache.blocked_domains.size())}});
    std::vector<std::string> merged = merge_blocked_domains(configured, cache.blocked_domains);
    log::info(kLogTarget, "merged config+remote, about to rewrite hosts",
              {{"merged_count", std::to_string(merged.size())}});
    // The shared_ptr copy keeps the blocker alive for the job, and the merged list is moved into
    // it.
    auto apply = [blocker, merged = std::move(merged)] { return blocker->apply(merged); };
    Result<bool> applied = co_await spawn_blocking(pool, std::move(apply));
    (void)applied;
    last = std::move(cache.version);
  }
}

}  // namespace quorvi::dlp
