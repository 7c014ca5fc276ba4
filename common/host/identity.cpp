/*
 * Probes the host for its identity, and each probe falls back to kUnknown instead of failing. The
 * hostname comes from gethostname. The MAC address comes from the first qualifying interface under
 * the layout's network directory. The IPv4 address is the local address the kernel picks for the
 * route toward a public resolver. The system UUID is the DMI product UUID, or else the machine id
 * reshaped as a UUID. The selection rules are pure functions, so they can be exercised without
 * touching files or sockets.
 */
#include "common/host/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "common/text.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;

// A public resolver: connecting a UDP socket to it only picks the outgoing route.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr std::uint16_t kRouteProbePort = 53;
constexpr std::size_t kMinHostNameBuffer = 256;

std::string probe_hostname() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  // sysconf returns -1 when the limit is indeterminate, which gives the 256-byte floor; otherwise
  // one extra byte is added for the terminator.
  std::size_t size =
      max < static_cast<long>(kMinHostNameBuffer) ? kMinHostNameBuffer : static_cast<std::size_t>(max) + 1;
  std::string buf(size, '\0');
  // The last byte is withheld so that the buffer stays NUL-terminated even if a long name is
  // truncated.
  if (::gethostname(buf.data(), size - 1) != 0) return std::string(kUnknown);
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  return text::utf8_lossy(buf);
}

std::string probe_mac_address(const fs::path& net_dir) {
  std::vector<InterfaceAddress> interfaces;
  std::error_code ec;
  // An error opening or iterating the directory ends the listing. The iteration order is
  // unspecified, and that order decides which interface counts as first.
  for (fs::directory_iterator it(net_dir, ec), end; !ec && it != end; it.increment(ec)) {
    interfaces.push_back({it->path().filename().string(), files::read_utf8_file(it->path() / "address")});
  }
  return choose_mac_address(interfaces).value_or(std::string(kUnknown));
}

std::string probe_ip_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(kUnknown);
  std::string result(kUnknown);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // The steps short-circuit, so a host with no IPv4 route fails at connect and keeps "unknown".
  // The socket is closed on every path after it was opened.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    result = text;
  }
  ::close(fd);
  return result;
}

}  // namespace

std::optional<std::string> choose_mac_address(const std::vector<InterfaceAddress>& interfaces) {
  for (const InterfaceAddress& iface : interfaces) {
    // An interface whose address file could not be read is skipped rather than ending the search.
    if (iface.name == "lo" || !iface.address) continue;
    std::string mac = text::unicode_upper(text::trim(*iface.address));
    // Example: " 52:54:00:ab:cd:ef\n" becomes "52:54:00:AB:CD:EF". An all-zero address is passed
    // over so that a later interface can win.
    if (!mac.empty() && mac != "00:00:00:00:00:00") return mac;
  }
  return std::nullopt;
}

std::optional<std::string> format_machine_id(std::string_view machine_id) {
  std::string_view id = text::trim(machine_id);
  if (id.empty()) return std::nullopt;
  // Characters, not bytes, decide "shorter than 32": count UTF-8 lead bytes.
  std::size_t chars = 0;
  // Continuation bytes (10xxxxxx) are not counted, so each UTF-8 character adds one.
  for (char c : id) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars < 32) return std::string(id);
  std::string_view head = id.substr(0, 32);
  bool single_bytes =
      std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // substr counts bytes, so when a multi-byte character is present the 32-byte head would not be
  // 32 characters, and the id is kept whole.
  if (!single_bytes) return std::string(id);
  // Example: "0123456789abcdef0123456789abcdef" becomes "01234567-89AB-CDEF-0123-456789ABCDEF".
  // Characters after the first 32 are dropped.
  std::string uuid;
  uuid.append(head.substr(0, 8)).append("-");
  uuid.append(head.substr(8, 4)).append("-");
  uuid.append(head.substr(12, 4)).append("-");
  uuid.append(head.substr(16, 4)).append("-");
  uuid.append(head.substr(20, 12));
  return text::ascii_upper(uuid);
}

std::string system_uuid_from(const std::optional<std::string>& product_uuid,
                             const std::optional<std::string>& machine_id) {
  if (product_uuid) {
    std::string_view uuid = text::trim(*product_uuid);
    // The literal "Not Settable" is rejected like an empty value, so the machine id is used
    // instead.
    if (!uuid.empty() && uuid != "Not Settable") return std::string(uuid);
  }
  if (machine_id) {
    if (auto formatted = format_machine_id(*machine_id)) return *formatted;
  }
  return std::string(kUnknown);
}

HostIdentity collect_identity(const SystemLayout& layout, std::string_view platform) {
  HostIdentity id;
  id.hostname = probe_hostname();
  id.mac_address = probe_mac_address(layout.sys_class_net);
  // Both files are read even when the product UUID alone would suffice.
  id.system_uuid = system_uuid_from(files::read_utf8_file(layout.dmi_product_uuid),
                                    files::read_utf8_file(layout.machine_id));
  id.ip_address = probe_ip_address();
  id.platform = std::string(platform);
  return id;
}

}  // namespace quorvi
