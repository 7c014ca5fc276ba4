// The network side of the fake SOC: an HTTPS/1.1 server on 127.0.0.1 that hands each request
// to one handler. Asio, Beast and the TLS stream stay in https_server.cpp, so that what
// includes this header compiles none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/fake_soc.h"

namespace quorvi::test {

class HttpsServer {
 public:
  using Handler = std::function<SocReply(const SocRequest&)>;

  // Listens at once on 127.0.0.1, on a port chosen by the system, with the certificate chain
  // and private key given in PEM; two threads of its own serve the connections, each
  // connection on its own strand, so `handler` may run on either thread.
  HttpsServer(const std::string& certificate_chain_pem, const std::string& private_key_pem, Handler handler);
  // Stops serving and joins the threads: `handler` is not called afterwards.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // TLS connections accepted so far (handshake done).
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvi::test
