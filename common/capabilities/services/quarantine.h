// The `quarantine` capability's service: gives back or destroys one item of the quarantine
// store in the data directory.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/capabilities/service.h"

namespace quorvi {

// The blocking work of a quarantine command. Opens the store of `data_dir` first (so its
// folder exists even for a refused command), then needs the parameter `item_id`, taken as
// given. `quarantine_release` answers "Item <id> released", `quarantine_delete`
// "Item <id> deleted". Errors: "missing item_id param", "unsupported action: <action>", and
// the store's own ("Item <id> not found", "Item already released", a refused move back).
Result<std::string> run_quarantine_action(const std::filesystem::path& data_dir, std::string_view action,
                                          const CommandParams& params);

class QuarantineService final : public CapabilityService {
 public:
  static constexpr std::array<std::string_view, 2> kActions = {"quarantine_release", "quarantine_delete"};

  explicit QuarantineService(BlockingPool& pool) : pool_(&pool) {}

  Capability capability() const override { return Capability::Quarantine; }
  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override;
  std::span<const std::string_view> actions() const override { return kActions; }

 private:
  BlockingPool* pool_;
};

}  // namespace quorvi
