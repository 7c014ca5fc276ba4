// The `zero_trust` capability's service: runs the zero-trust analysis on command.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/capabilities/service.h"
#include "common/time.h"

namespace quorvi {

// The blocking work of a zero-trust command: for `analyze_zero_trust` (exactly), analyses
// the data directory's inputs and answers "<entities> entities, <anomalies> anomalies".
// Others: "unsupported action: <action>".
Result<std::string> run_zero_trust_action(std::string_view action, const std::filesystem::path& data_dir,
                                          UtcTime now);

class ZeroTrustService final : public CapabilityService {
 public:
  static constexpr std::array<std::string_view, 1> kActions = {"analyze_zero_trust"};

  ZeroTrustService(BlockingPool& pool, std::shared_ptr<const Clock> clock)
      : pool_(&pool), clock_(std::move(clock)) {}

  Capability capability() const override { return Capability::ZeroTrust; }
  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override;
  std::span<const std::string_view> actions() const override { return kActions; }

 private:
  BlockingPool* pool_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace quorvi
