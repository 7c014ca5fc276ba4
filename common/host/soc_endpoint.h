// Where the agent reaches its SOC: the server's address, whether its certificate is checked,
// and the source of the API key that authenticates each request. The three travel together.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace quorvi {

// Yields the current API key on every call; "" when none is configured.
using ApiKeyProvider = std::function<std::string()>;

struct SocEndpoint {
  std::string server_url;
  bool verify_tls = true;
  ApiKeyProvider api_key_provider;

  // The key the provider yields now; "" without a provider.
  std::string api_key() const { return api_key_provider ? api_key_provider() : std::string(); }

  // The same server whose key is fixed to `key`: for work that must use the key one
  // heartbeat pass authenticated with, even when the key file changes meanwhile.
  SocEndpoint with_key(std::string key) const {
    return SocEndpoint{server_url, verify_tls, [key = std::move(key)] { return key; }};
  }
};

}  // namespace quorvi
