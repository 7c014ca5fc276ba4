/*
 * Adds the file push and file pull routes to a FakeSoc, each as a fixed reply registered through
 * `FakeSoc::on`, and reads the pull uploads back from the recorded requests.
 */
#include "tests/support/fake_soc_rmm.h"

namespace quorvi::test {

namespace {

constexpr std::string_view kPullPrefix = "/file-pull/";

// Percent-encoding of everything outside A-Z a-z 0-9 - . _ ~, written here apart from the
// agent's own so that a shared mistake cannot hide.
std::string encode_segment(std::string_view text) {
  // Hex digits are upper case, so a space becomes %20 and "a/b" becomes a%2Fb. Each byte of a
  // multibyte character is encoded separately.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

void serve_file_push(FakeSoc& soc, const std::string& path, SocReply reply) {
  soc.on("GET", path, [reply = std::move(reply)](const SocRequest&) { return reply; });
}

void accept_file_pull(FakeSoc& soc, std::string_view command_id, int status) {
  // The route uses the encoded path, and each pull is answered with an empty body and no content
  // type.
  soc.on("POST", std::string(kPullPrefix) + encode_segment(command_id), [status](const SocRequest&) {
    return SocReply{status, "", ""};
  });
}

std::vector<SocRequest> file_pulls(const FakeSoc& soc) {
  std::vector<SocRequest> pulls;
  // `requests()` returns a copy, so its entries can be moved out. Any POST under /file-pull/
  // counts, whether or not a route was added for it.
  for (SocRequest& request : soc.requests()) {
    if (request.method == "POST" && request.path.starts_with(kPullPrefix))
      pulls.push_back(std::move(request));
  }
  return pulls;
}

}  // namespace quorvi::test
