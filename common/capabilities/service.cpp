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

}  // namespace quorvi
