/*
 * Fetches rule pages from the server's rules endpoint, tier by tier and offset by offset, and
 * either hands them to a caller or writes each rule's content to its own file in a rules folder.
 * fetch_rules_page decodes one reply as it streams in and reads it as the wrapper form first, then
 * as a bare array. collect_rules_pages and download_family loop over offsets until a page is empty
 * or short, the first key of a page repeats, or the page cap is hit. sync_rule_family_blocking
 * stages every file under a temporary name during the download and publishes them only once every
 * page has come, then flushes the folder and saves the YARA metadata. The coroutine wrappers run
 * this blocking work on a pool.
 */
#include "common/rules/rules_sync.h"

#include <sys/stat.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/files.h"
#include "common/host/emplacements.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/rules/body_text.h"
#include "common/text.h"

namespace quorvi::rules {
namespace {

// Applies to each single page request, so a whole sync may take several times this long.
constexpr std::chrono::milliseconds kPageTimeout{300000};

// The de-duplication key of a rule: filename, else filepath, else rule_name.
const std::optional<std::string>& dedup_key(const RuleEntry& rule) {
  if (rule.filename) return rule.filename;
  if (rule.filepath) return rule.filepath;
  return rule.rule_name;
}

// A name that can only be an entry directly inside a folder.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Adds the family as the outermost context, so every failure of a page reads "Failed to fetch
// <family> rules" first.
Error fetch_context(Error error, std::string_view family) {
  return std::move(error).context("Failed to fetch " + std::string(family) + " rules");
}

}  // namespace

// Walks back from index `max` over UTF-8 continuation bytes (10xxxxxx) so no character is split;
// for example, "aé" (61 C3 A9) with max 2 finds A9 at index 2, steps back to 1 and returns "a".
// Text no longer than `max` comes back whole.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Only yara is fetched three times with a tier parameter; every other family is fetched once, with
// an empty tier that page_url leaves off the query.
std::vector<std::string> family_tiers(std::string_view family) {
  if (family == "yara") return {"prevent", "detect", "analyze"};
  return {""};
}

// For family "yara", platform "linux", offset 0 and tier "detect", the path is
// "/rules/yara/linux?limit=<kPageSize>&offset=0&tier=detect", which is then joined to server_url
// by server_endpoint.
std::string page_url(std::string_view server_url, std::string_view family, std::string_view platform,
                     std::uint64_t offset, std::string_view tier) {
  std::string url = server_endpoint(
      server_url, "/rules/" + std::string(family) + "/" + std::string(platform) +
                      "?limit=" + std::to_string(kPageSize) + "&offset=" + std::to_string(offset));
  if (!tier.empty()) {
    url += "&tier=";
    url += tier;
  }
  return url;
}

// An empty page gives nullopt; a first rule with no key gives an empty string, which the callers
// treat as a key that cannot be compared.
std::optional<std::string> page_key(const std::vector<RuleEntry>& rules) {
  if (rules.empty()) return std::nullopt;
  const std::optional<std::string>& key = dedup_key(rules.front());
  return key ? *key : std::string();
}

// Builds one request whose body is decoded as it streams, then checks connection, status and body
// errors in that order before any parsing.
Result<RulesPage> fetch_rules_page(std::string_view url, std::string_view api_key, std::string_view family,
                                   bool verify_tls) {
  HttpRequest request;
  request.url = std::string(url);
  request.headers.emplace_back(std::string(kApiKeyHeader), std::string(api_key));
  request.timeout = kPageTimeout;
  request.verify_tls = verify_tls;
  request.report_body_errors = true;
  request.max_body_bytes = kMaxRulesPageBytes;
  // The text is decoded as the body arrives: the raw body is never held beside it.
  std::optional<BodyDecoder> decoder;
  // The decoder exists only for a 2xx head, so the body of any other status is never decoded.
  request.on_head = [&decoder](int status, std::optional<std::uint64_t>, std::string_view content_type) {
    if (status >= 200 && status <= 299) decoder.emplace(content_type);
  };
  // Always returns true so the transfer goes on; pieces that arrive while there is no decoder are
  // dropped.
  request.body_sink = [&decoder](std::string_view piece) {
    if (decoder) decoder->feed(piece);
    return true;
  };
  request.drop_other_bodies = true;
  Result<HttpResponse> response = perform_request(request);
  if (!response) {
    return fail(fetch_context(std::move(response.error()).context("Failed to connect to " + std::string(url)),
                              family));
  }
  if (response->status < 200 || response->status > 299) {
    return fail(fetch_context(
        Error("Server returned " + status_text(response->status) + " for " + std::string(url)), family));
  }
  if (response->body_error) {
    return fail(fetch_context(Error(*response->body_error).context("Failed to read response body"), family));
  }
  // Without a decoder the text is empty, and it goes to both parsers as such.
  const std::string text = decoder ? decoder->finish() : std::string();
  // The wrapper is tried first and its total is kept; only when it fails is the text read as a
  // bare array, which carries no total.
  Result<RulesResponse> wrapper = parse_rules_response(text);
  if (wrapper) return RulesPage{std::move(wrapper->rules), wrapper->total};
  Result<std::vector<RuleEntry>> list = parse_rule_entry_list(text);
  if (list) return RulesPage{std::move(*list), std::nullopt};
  // Logs a preview of at most kPreviewBytes, cut on a character boundary, along with both parser
  // errors; the error returned below also carries both.
  log::error(kRulesSyncTarget, "Failed to parse rules response",
             {{"rule_type", std::string(family)},
              {"body_preview", std::string(utf8_prefix(text, kPreviewBytes))},
              {"wrapper_error", wrapper.error().what()},
              {"vec_error", list.error().what()}});
  return fail("Format de reponse inattendu du serveur pour " + std::string(family) +
              " (wrapper: " + wrapper.error().what() + ", vec: " + list.error().what() + ")");
}

// For each tier the offset starts at 0 and grows by the number of rules actually received. A fetch
// or sink failure ends the whole call, though pages already handed to `take` stay taken.
Status collect_rules_pages(std::string_view server_url, std::string_view api_key, std::string_view family,
                           std::string_view platform, bool verify_tls, const RulesPageSink& take) {
  std::uint64_t gathered = 0;
  for (const std::string& tier : family_tiers(family)) {
    std::uint64_t offset = 0;
    std::optional<std::string> previous_key;
    for (std::size_t pages = 1;; ++pages) {
      Result<RulesPage> page =
          fetch_rules_page(page_url(server_url, family, platform, offset, tier), api_key, family, verify_tls);
      if (!page) return propagate(page);
      if (page->rules.empty()) break;
      std::optional<std::string> key = page_key(page->rules);
      // `key` is engaged here because empty pages have already broken out. For example, if page 1
      // and page 2 both start with "a.yar", the server ignored the offset, and page 2 is not
      // passed on. An empty key never stops the loop.
      if (pages > 1 && !key->empty() && key == previous_key) {
        log::warn(kRulesSyncTarget, "Pagination ignoree par le serveur, arret",
                  {{"rule_type", std::string(family)}, {"offset", std::to_string(offset)}});
        break;
      }
      previous_key = std::move(key);
      const std::size_t count = page->rules.size();
      // `take` gets the vector by reference and may move from it, so its size is read first.
      if (Status taken = take(page->rules); !taken) return taken;
      gathered += count;
      offset += count;
      // `pages` restarts for each tier, so kPageCap limits the pages of one tier, not of the whole
      // family.
      if (count < kPageSize || pages >= kPageCap) break;
    }
  }
  log::info(kRulesSyncTarget, "Regles recuperees en memoire",
            {{"rule_type", std::string(family)},
             {"platform", std::string(platform)},
             {"total", std::to_string(gathered)}});
  return ok();
}

// Moves every rule of every tier into one vector, without the de-duplication that download_family
// applies.
Result<std::vector<RuleEntry>> collect_rules_in_memory(std::string_view server_url, std::string_view api_key,
                                                       std::string_view family, std::string_view platform,
                                                       bool verify_tls) {
  std::vector<RuleEntry> gathered;
  Status paged = collect_rules_pages(server_url, api_key, family, platform, verify_tls,
                                     [&gathered](std::vector<RuleEntry>& rules) {
                                       for (RuleEntry& rule : rules) gathered.push_back(std::move(rule));
                                       return ok();
                                     });
  if (!paged) return propagate(paged);
  return gathered;
}

// The job captures the coroutine's parameters by reference; they live in the coroutine frame, and
// the coroutine waits for the job to finish.
asio::awaitable<Status> fetch_rules_in_memory(BlockingPool& pool, SocEndpoint endpoint, std::string family,
                                              std::string platform, RulesPageSink take) {
  auto work = [&endpoint, &family, &platform, &take] {
    return collect_rules_pages(endpoint.server_url, endpoint.api_key(), family, platform, endpoint.verify_tls,
                               take);
  };
  Status paged = co_await spawn_blocking(pool, std::move(work), "fetch rules");
  co_return paged;
}

// Returns "analyze" for a value outside the three enumerators.
std::string_view action_tier_name(ActionTier tier) {
  switch (tier) {
    case ActionTier::Prevent:
      return "prevent";
    case ActionTier::Detect:
      return "detect";
    case ActionTier::Analyze:
      return "analyze";
  }
  return "analyze";
}

// For example, "  Prevent " becomes "prevent" and maps to Prevent; any other text, including an
// empty one, gives Analyze.
ActionTier parse_action_tier(std::string_view text) {
  const std::string tier = text::ascii_lower(text::trim(text));
  if (tier == "prevent") return ActionTier::Prevent;
  if (tier == "detect") return ActionTier::Detect;
  return ActionTier::Analyze;
}

namespace {

bool is_word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

}  // namespace

// Scans line by line, dropping a trailing CR and trimming, and takes the longest run of word
// characters right after "rule " or "private rule ". For example, "rule Foo_1 : tag {" yields
// "Foo_1", while "rule  Foo" (two spaces) yields nothing because the run starts at a space.
std::vector<std::string> extract_yara_rule_names(std::string_view source) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < source.size()) {
    std::size_t end = source.find('\n', start);
    std::string_view line =
        source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moves past the newline; a last line with no newline sets start to the end and ends the loop.
    start = end == std::string_view::npos ? source.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    std::size_t at = 0;
    if (line.starts_with("rule ")) {
      at = 5;
    } else if (line.starts_with("private rule ")) {
      // Length of "private rule ".
      at = 13;
    } else {
      continue;
    }
    std::size_t stop = at;
    while (stop < line.size()) {
      const text::Utf8Decoded d = text::decode_utf8(line, stop);
      // Invalid UTF-8 ends the name just as a non-word character does.
      if (!d.code_point || !is_word_char(*d.code_point)) break;
      stop += d.length;
    }
    if (stop > at) names.emplace_back(line.substr(at, stop - at));
  }
  return names;
}

// Works in two passes: each ".." met left to right becomes '_', then '\\' and '/' become '_' and
// runs of '_' collapse. Trace: "../a//b" gives "_/a//b", then "_a_b"; "..." gives "_.".
std::string safe_rule_file_name(std::string_view name) {
  std::string step;
  for (std::size_t i = 0; i < name.size();) {
    if (name.compare(i, 2, "..") == 0) {
      step += '_';
      i += 2;
    } else {
      step += name[i++];
    }
  }
  std::string out;
  for (char c : step) {
    if (c == '\\' || c == '/') c = '_';
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out += c;
  }
  return out;
}

namespace {

// Pages through every tier of a family, handing the first copy of each keyed rule to `keep`
// as its page arrives.
struct Download {
  // Counts every rule handed to `keep`, whether or not its file gets written later.
  std::uint64_t kept = 0;
  // The sum of the first total reported by each tier; nullopt when no page reports one.
  std::optional<std::uint64_t> total;
  bool pagination_stopped = false;
};

// Pages like collect_rules_pages but keeps only the first rule for each non-empty key across all
// tiers, and advances the offset by kPageSize rather than by the count received.
Result<Download> download_family(std::string_view server_url, std::string_view api_key,
                                 std::string_view family, std::string_view platform, bool verify_tls,
                                 const std::function<void(RuleEntry& rule)>& keep) {
  Download d;
  std::unordered_set<std::string> seen;
  for (const std::string& tier : family_tiers(family)) {
    std::uint64_t offset = 0;
    std::optional<std::string> previous_key;
    std::optional<std::uint64_t> tier_total;
    for (std::size_t pages = 1;; ++pages) {
      Result<RulesPage> page =
          fetch_rules_page(page_url(server_url, family, platform, offset, tier), api_key, family, verify_tls);
      if (!page) return propagate(page);
      if (page->total) {
        // Only the first page of a tier that reports a total adds to the family total; for
        // example, tier totals of 40, 10 and 0 give 50.
        if (!tier_total) d.total = d.total.value_or(0) + *page->total;
        tier_total = page->total;
      }
      if (page->rules.empty()) break;
      std::optional<std::string> key = page_key(page->rules);
      if (pages > 1 && !key->empty() && key == previous_key) {
        d.pagination_stopped = true;
        log::warn(kRulesSyncTarget, "Le serveur renvoie le meme lot malgre `offset` : arret de la pagination",
                  {{"rule_type", std::string(family)}});
        break;
      }
      previous_key = std::move(key);
      const std::size_t count = page->rules.size();
      for (RuleEntry& rule : page->rules) {
        const std::optional<std::string>& k = dedup_key(rule);
        // Rules with no key or an empty key are always kept; the set is touched only for non-empty
        // keys.
        if (!k || k->empty() || seen.insert(*k).second) {
          ++d.kept;
          keep(rule);
        }
      }
      page->rules.clear();
      log::info(kRulesSyncTarget, "Telechargement des regles en cours",
                {{"rule_type", std::string(family)},
                 {"lot", std::to_string(pages)},
                 {"cumul", std::to_string(d.kept)},
                 {"total", std::to_string(d.total.value_or(0))}});
      offset += kPageSize;
      const bool full = count >= kPageSize;
      // For example, with pages of 100 rules and a tier total of 250, the offset reaches 300 after
      // the third page, which ends the tier even if that page was full.
      const bool below_total = !tier_total || offset < *tier_total;
      if (!full || !below_total || pages >= kPageCap) break;
    }
  }
  log::info(kRulesSyncTarget, "Telechargement des regles termine",
            {{"rule_type", std::string(family)},
             {"recues", std::to_string(d.kept)},
             {"total", std::to_string(d.total.value_or(0))}});
  return d;
}

// True when `name` names an entry directly inside the folder open as `dir_fd` that is not a
// symbolic link and not the folder itself or its parent: the only place a rule file may be
// written.
bool stays_inside(int dir_fd, const std::string& name) {
  if (!usable_name(name)) return false;
  struct stat st {};
  // A name that does not exist yet passes, since only a successful no-follow stat that finds a
  // link refuses it.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return false;
  return true;
}

// Writes one object per key; action_tier is always present, and the score and the fp rate appear
// only when known.
std::string yara_metadata_json(const std::unordered_map<std::string, YaraRuleMeta>& metadata) {
  Json doc = Json::object();
  for (const auto& [key, meta] : metadata) {
    Json entry = Json::object();
    entry["action_tier"] = std::string(action_tier_name(meta.action_tier));
    if (meta.confidence_score) entry["confidence_score"] = *meta.confidence_score;
    if (meta.estimated_fp_rate) entry["estimated_fp_rate"] = *meta.estimated_fp_rate;
    doc[key] = std::move(entry);
  }
  return json::dump_pretty(doc);
}

// Strips ".yar" first and ".yara" second, so "x.yara.yar" gives "x", while "x.yar.yara" gives
// "x.yar".
std::string strip_yara_extensions(std::string stem) {
  while (stem.ends_with(".yar")) stem.resize(stem.size() - 4);
  while (stem.ends_with(".yara")) stem.resize(stem.size() - 5);
  return stem;
}

}  // namespace

// Writes into the rules folder: reached by the walk, a link at a rule's name replaced.
const files::ReplaceOptions kUserReachable{
    .temp_name = {}, .mode = {}, .force_mode = false, .user_reachable = true};

namespace {

// The rules folder, reached once by the walk for all the files of a call; its error when it
// cannot be reached, which each file to write then reports.
struct RulesFolder {
  // Empty when `error` is set.
  files::UniqueFd fd;
  std::filesystem::path path;  // as resolved
  // Set when either resolving or walking failed; the sync still goes on, and each file to write
  // reports this error.
  std::optional<Error> error;
};

RulesFolder open_rules_folder(const std::filesystem::path& rules_dir) {
  RulesFolder folder;
  Result<std::filesystem::path> resolved = files::resolve_path(rules_dir);
  if (!resolved) {
    folder.error = std::move(resolved.error());
    return folder;
  }
  Result<files::UniqueFd> fd = files::walk_to_dir(*resolved);
  if (!fd) {
    folder.error = std::move(fd.error());
    return folder;
  }
  folder.fd = std::move(*fd);
  folder.path = std::move(*resolved);
  return folder;
}

// One rule file of the call, in the order of the kept rules: written under a temporary name
// while the pages arrive, or the error met in writing it.
struct PendingFile {
  // Already sanitized; it may still be unusable, such as ".", and is then skipped before
  // publishing.
  std::string name;
  std::optional<files::StagedReplace> staged;
  std::optional<Error> error;
};

}  // namespace

// Only a failure to create the folder or a failed page fails the call; per-file write errors end
// up in the summary.
Result<RuleSyncSummary> sync_rule_family_blocking(std::string_view server_url, std::string_view api_key,
                                                  std::string_view family, std::string_view platform,
                                                  const std::filesystem::path& rules_dir, bool verify_tls) {
  if (Status made = create_dir_all(rules_dir); !made) {
    return fail(std::move(made.error()).context("Failed to create rules directory: " + rules_dir.string()));
  }
  // (The rules folder comes from the configuration and may lie where users can write: it is
  // reached without following a link a user could have placed, and used through one
  // descriptor.)
  RulesFolder folder = open_rules_folder(rules_dir);
  const bool yara = family == "yara";
  std::unordered_map<std::string, YaraRuleMeta> metadata;
  std::vector<PendingFile> pending;

  // Each kept rule's file is written as its page arrives, under a temporary name beside its
  // target; the page's rules are then dropped.
  auto keep = [&](RuleEntry& rule) {
    // Rules with no content, or with no name once sanitized, leave no file and no metadata, yet
    // they count as kept and so as skipped.
    const std::string name = safe_rule_file_name(rule.filename ? *rule.filename : rule.filepath.value_or(""));
    if (name.empty() || !rule.content || rule.content->empty()) return;
    PendingFile file{name, std::nullopt, std::nullopt};
    if (!usable_name(name)) {
      // Left for the check below, which skips it.
    } else if (folder.error) {
      file.error = *folder.error;
    } else {
      // Writes the content under a temporary name beside the target, through the folder
      // descriptor.
      Result<files::StagedReplace> staged = files::stage_replace_at(
          folder.fd.get(), folder.path, name, [&rule](int fd) { return files::write_all(fd, *rule.content); },
          kUserReachable);
      if (staged) {
        file.staged = std::move(*staged);
      } else {
        file.error = std::move(staged.error());
      }
    }
    // The metadata of a rule is kept whether its file can be written or not.
    if (yara) {
      YaraRuleMeta meta{parse_action_tier(rule.action_tier), rule.confidence_score, rule.estimated_fp_rate};
      // Every rule declared in the content maps to this metadata, later rules overwriting earlier
      // ones; the file stem is added only if it is not already there. For example, "mal.yar"
      // holding "rule A" and "private rule B" gives the keys "A", "B" and "mal".
      for (std::string& id : extract_yara_rule_names(*rule.content)) metadata[std::move(id)] = meta;
      metadata.try_emplace(strip_yara_extensions(name), meta);
    }
    pending.push_back(std::move(file));
  };
  // A failed page drops every file written so far: the folder stays as it was.
  Result<Download> download = download_family(server_url, api_key, family, platform, verify_tls, keep);
  if (!download) return propagate(download);

  RuleSyncSummary summary;
  summary.family = std::string(family);
  summary.fetched = download->kept;
  summary.total = download->total;
  summary.pagination_stopped = download->pagination_stopped;

  // Every page has come: the files go in place, in the order of the rules.
  for (PendingFile& file : pending) {
    // Checked right before publishing, so an entry that became a link after staging is still
    // refused.
    if (!file.error && !stays_inside(folder.fd.get(), file.name)) {
      log::warn(kRulesSyncTarget, "Rule file name leaves the rules directory, skipped",
                {{"file", file.name}, {"rule_type", std::string(family)}});
      file.staged.reset();
      continue;
    }
    if (!file.error) {
      Status put = file.staged->publish();
      if (put) {
        log::debug(kRulesSyncTarget, "Rule written", {{"file", file.name}});
        ++summary.written;
        continue;
      }
      file.error = std::move(put.error());
    }
    // The system's own words, without the steps of the replace around them.
    std::string text = "Failed to write " + file.name + ": " + file.error->root();
    log::error(kRulesSyncTarget, text);
    summary.errors.push_back(std::move(text));
  }
  pending.clear();
  // Flushes only when the folder was reached and at least one file was put in place.
  if (folder.fd && summary.written > 0) {
    if (Status synced = files::sync_folder(folder.fd.get(), folder.path); !synced) {
      log::warn(kRulesSyncTarget, "Rules folder not flushed", {{"error", synced.error().chain()}});
    }
  }
  // Counts kept rules without a written file: no content, a skipped name or a failed write. For
  // example, 10 kept and 7 written give 3.
  summary.skipped = summary.fetched > summary.written ? summary.fetched - summary.written : 0;

  // Written by path rather than through the folder descriptor; a failure here is only logged and
  // does not fail the sync.
  if (yara && !metadata.empty()) {
    const std::filesystem::path path = rules_dir / kYaraMetadataFile;
    if (Status saved = files::replace_file(path, yara_metadata_json(metadata), kUserReachable); saved) {
      log::info(kRulesSyncTarget, "YARA metadata saved (action_tier mapping)",
                {{"rules", std::to_string(metadata.size())}});
    } else {
      log::error(kRulesSyncTarget, "Failed to save yara_metadata.json",
                 {{"error", "Failed to write " + path.string()}});
    }
  }
  // "downloaded" reports the files written and "total" the rules kept.
  log::info(kRulesSyncTarget, "Rules sync complete",
            {{"rule_type", std::string(family)},
             {"downloaded", std::to_string(summary.written)},
             {"total", std::to_string(summary.fetched)}});
  return summary;
}

// Same capture pattern as fetch_rules_in_memory: the references point into the coroutine frame,
// which waits for the job to finish.
asio::awaitable<Result<RuleSyncSummary>> sync_rule_family(BlockingPool& pool, SocEndpoint endpoint,
                                                          std::string family, std::string platform,
                                                          std::filesystem::path rules_dir) {
  auto work = [&endpoint, &family, &platform, &rules_dir] {
    return sync_rule_family_blocking(endpoint.server_url, endpoint.api_key(), family, platform, rules_dir,
                                     endpoint.verify_tls);
  };
  Result<RuleSyncSummary> summary = co_await spawn_blocking(pool, std::move(work), "sync rule family");
  co_return summary;
}

}  // namespace quorvi::rules
