/*
 * Gives capability services the default run body and the small helpers their command handlers
 * share for errors and parameters.
 */
#include "common/capabilities/service.h"

#include <charconv>

namespace quorvi {

asio::awaitable<Status> CapabilityService::run(ServiceContext ctx, CancellationToken token) const {
  // The context copy lives in this frame, held for as long as the service runs.
  static_cast<void>(ctx);
  // The run stays suspended here until cancellation, so the context copy held by this frame lives
  // just as long.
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

std::optional<std::uint64_t> parse_unsigned_param(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Rejects blanks, "-" and a second "+" before conversion, so "+42" passes as 42 but "++42" or "
  // 42" gives nullopt.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond 64 bits, such as "18446744073709551616", sets ec to out-of-range and gives
  // nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quorvi
