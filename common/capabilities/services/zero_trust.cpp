#include "common/capabilities/services/zero_trust.h"

#include "common/posture/zero_trust.h"

namespace quorvi {

Result<std::string> run_zero_trust_action(std::string_view action, const std::filesystem::path& data_dir,
                                          UtcTime now) {
  if (action != "analyze_zero_trust") return fail(unsupported_action(action));
  posture::ZeroTrustAnalyzer analyzer = posture::ZeroTrustAnalyzer::open(data_dir);
  auto [entities, anomalies] = analyzer.analyze(now);
  return std::to_string(entities) + " entities, " + std::to_string(anomalies) + " anomalies";
}

asio::awaitable<Result<std::string>> ZeroTrustService::handle_action(ServiceContext ctx,
                                                                     std::string_view action,
                                                                     const CommandParams& /*params*/) const {
  auto work = [owned_action = std::string(action), data_dir = std::move(ctx.data_dir), clock = clock_]() {
    return run_zero_trust_action(owned_action, data_dir, (clock ? clock : system_clock())->now_utc());
  };
  Result<std::string> reply = co_await run_blocking_request(*pool_, std::move(work));
  co_return reply;
}

}  // namespace quorvi
