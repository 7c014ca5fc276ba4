// The remote-management endpoints of the fake SOC: the file push download and the file pull
// upload (over FakeSoc's HTTPS server), and the session tunnel, a WSS server whose operator a
// test scripts (fake_soc_tunnel.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_soc.h"

namespace quorvi::test {

// File push: GET `path` answers `reply`, whose body is the file.
void serve_file_push(FakeSoc& soc, const std::string& path, SocReply reply);
inline void serve_file_push(FakeSoc& soc, const std::string& path, std::string bytes) {
  serve_file_push(soc, path, SocReply{200, std::move(bytes), "application/octet-stream"});
}

// File pull: POST /file-pull/<command id, percent-encoded> answers `status`.
void accept_file_pull(FakeSoc& soc, std::string_view command_id, int status = 200);

// The uploads received so far, in arrival order.
std::vector<SocRequest> file_pulls(const FakeSoc& soc);

}  // namespace quorvi::test
