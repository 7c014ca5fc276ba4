/*
 * Adds rule-set, manifest, update and package routes to a FakeSoc, plus JSON helpers for rule
 * pages. `serve_rule_pages` reads tier, offset and limit from the query and passes them to a page
 * function supplied by the test. `serve_rule_set` builds that function by slicing a full rule
 * list. `rule_page_queries` rebuilds the same queries from the recorded requests, so a test can
 * check how a client paged.
 */
#include "tests/support/fake_soc_rules.h"

#include <memory>

namespace quorvi::test {

// Returns the raw text after the first "name=" part, without percent-decoding, or empty when there
// is none. For query "tier=core&offset=20", name "offset" gives "20", while name "off" gives empty
// because the match needs the "=".
std::string query_value(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t end = query.find('&', at);
    const std::string part = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

Json rule_json(const std::optional<std::string>& filename, const std::optional<std::string>& content,
               const std::optional<std::string>& action_tier) {
  Json rule = Json::object();
  if (filename) rule["filename"] = *filename;
  if (content) rule["content"] = *content;
  if (action_tier) rule["action_tier"] = *action_tier;
  return rule;
}

std::vector<Json> numbered_rules(std::string_view prefix, std::size_t first, std::size_t count) {
  std::vector<Json> rules;
  rules.reserve(count);
  // Names count up from `first`: prefix "r", first 3 and count 2 give r3.yar and r4.yar, each
  // holding a rule whose condition is true.
  for (std::size_t i = first; i < first + count; ++i) {
    const std::string name = std::string(prefix) + std::to_string(i);
    rules.push_back(rule_json(name + ".yar", "rule r" + std::to_string(i) + " { condition: true }"));
  }
  return rules;
}

std::string wrapper_page(const std::vector<Json>& rules, std::optional<std::uint64_t> total) {
  Json page = Json::object();
  page["rules"] = rules;
  // The total is included only when given, which yields {"rules":[...],"total":N}.
  if (total) page["total"] = *total;
  return page.dump();
}

std::string bare_page(const std::vector<Json>& rules) { return Json(rules).dump(); }

void serve_rule_pages(FakeSoc& soc, const std::string& family, const std::string& platform,
                      std::function<SocReply(const RulePageQuery&)> pages) {
  soc.on("GET", "/rules/" + family + "/" + platform,
         [family, platform, pages = std::move(pages)](const SocRequest& request) {
           RulePageQuery query{family, platform, query_value(request.query, "tier"),
                               std::stoull("0" + query_value(request.query, "offset")),
                               std::stoull("0" + query_value(request.query, "limit"))};
           return pages(query);
         });
}

void serve_rule_set(FakeSoc& soc, const std::string& family, const std::string& platform,
                    std::function<std::vector<Json>(const std::string& tier)> rules) {
  serve_rule_pages(soc, family, platform, [rules = std::move(rules)](const RulePageQuery& q) {
    const std::vector<Json> all = rules(q.tier);
    std::vector<Json> page;
    // Offset 2 and limit 3 over four rules give rules 2 and 3. A limit of 0, or an offset past the
    // end, gives an empty page, and the total is still the full count.
    for (std::size_t i = q.offset; i < all.size() && i < q.offset + q.limit; ++i) page.push_back(all[i]);
    return SocReply{200, wrapper_page(page, all.size())};
  });
}

std::vector<RulePageQuery> rule_page_queries(const FakeSoc& soc, const std::string& family) {
  std::vector<RulePageQuery> out;
  const std::string prefix = "/rules/" + family + "/";
  for (const SocRequest& r : soc.requests()) {
    // Requests of every method count, and the platform is the whole remainder of the path after
    // the family.
    if (r.path.rfind(prefix, 0) != 0) continue;
    out.push_back(RulePageQuery{family, r.path.substr(prefix.size()), query_value(r.query, "tier"),
                                std::stoull("0" + query_value(r.query, "offset")),
                                std::stoull("0" + query_value(r.query, "limit"))});
  }
  return out;
}

void serve_manifest(FakeSoc& soc, const std::string& platform, const std::string& signature) {
  soc.on("GET", "/rules/manifest/" + platform, [signature](const SocRequest&) {
    Json body = Json::object();
    body["signature"] = signature;
    // The reply uses SocReply's default content type, application/json.
    return SocReply{200, body.dump()};
  });
}

void serve_update_check(FakeSoc& soc,
                        std::function<SocReply(const std::string&, const std::string&)> answer) {
  soc.on("GET", "/update/check", [answer = std::move(answer)](const SocRequest& request) {
    // A missing platform or version reaches the answer function as an empty string.
    return answer(query_value(request.query, "platform"), query_value(request.query, "version"));
  });
}

void serve_package(FakeSoc& soc, const std::string& path, std::string bytes, bool with_length) {
  // The bytes are held once behind a shared pointer, so copies of the handler do not each keep
  // their own copy.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  soc.on("GET", path, [shared, with_length](const SocRequest&) {
    SocReply reply{200, *shared, "application/octet-stream"};
    // Without a length, the body is sent in chunks.
    reply.chunked = !with_length;
    return reply;
  });
}

}  // namespace quorvi::test
