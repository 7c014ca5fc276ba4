#include "common/capabilities/service.h"

namespace quorvi {

asio::awaitable<Status> CapabilityService::run(ServiceContext ctx, CancellationToken token) const {
  // The context copy lives in this frame, held for as long as the service runs.
  static_cast<void>(ctx);
  co_await token.wait();
  co_return ok();
}

Error unsupported_action(std::string_view action) {
  return Error("unsupported action: " + std::string(action));
}

std::optional<std::string> find_param(const CommandParams& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvi
