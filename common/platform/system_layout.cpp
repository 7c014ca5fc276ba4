/*
 * Builds the SystemLayout of fixed absolute paths for state, configuration, kernel files and the
 * system tools the programs run. standard() uses them as they are and adds the running
 * executable's path read from /proc/self/exe. rooted() moves each path listed by path_members
 * under a given root and takes the executable path from the caller unchanged.
 */
#include "common/platform/system_layout.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorvi {
namespace {

namespace fs = std::filesystem;

// The kernel's link to the running executable.
constexpr const char* kSelfExeLink = "/proc/self/exe";

// The standard locations, all absolute; rooted() re-anchors them under another root.
SystemLayout absolute_layout() {
  SystemLayout l;
  l.state_dir = "/var/lib/quorvi";
  // Built from the absolute state_dir; rooted() then moves it like any other member, so it stays
  // inside the rooted state directory.
  l.system_files_lock = l.state_dir / "system_files.lock";
  l.hosts_file = "/etc/hosts";
  l.pf_conf = "/etc/pf.conf";
  l.pf_anchors_dir = "/etc/pf.anchors";
  l.launch_daemons_dir = "/Library/LaunchDaemons";
  l.managed_prefs_dir = "/Library/Managed Preferences";
  l.daemon_log_dir = "/var/log/quorvi";
  l.etc_quorvi = "/etc/quorvi";
  l.tmp_dir = "/tmp";
  l.sys_class_net = "/sys/class/net";
  l.dmi_product_uuid = "/sys/class/dmi/id/product_uuid";
  l.machine_id = "/etc/machine-id";
  l.os_release_file = "/etc/os-release";
  l.proc_dir = "/proc";

  l.launchctl = "/bin/launchctl";
  l.pfctl = "/sbin/pfctl";
  l.softwareupdate = "/usr/sbin/softwareupdate";
  l.system_profiler = "/usr/sbin/system_profiler";
  l.sysctl = "/usr/sbin/sysctl";
  l.defaults = "/usr/bin/defaults";
  l.dscacheutil = "/usr/bin/dscacheutil";
  l.killall = "/usr/bin/killall";
  l.installer = "/usr/sbin/installer";
  l.hdiutil = "/usr/bin/hdiutil";
  l.bash = "/bin/bash";
  return l;
}

// Every path member, so that rooted() cannot forget one.
std::vector<fs::path*> path_members(SystemLayout& l) {
  // A path member left out of this list would keep its absolute value in every rooted layout.
  return {&l.state_dir,
          &l.system_files_lock,
          &l.hosts_file,
          &l.pf_conf,
          &l.pf_anchors_dir,
          &l.launch_daemons_dir,
          &l.managed_prefs_dir,
          &l.daemon_log_dir,
          &l.etc_quorvi,
          &l.tmp_dir,
          &l.sys_class_net,
          &l.dmi_product_uuid,
          &l.machine_id,
          &l.os_release_file,
          &l.proc_dir,
          &l.launchctl,
          &l.pfctl,
          &l.softwareupdate,
          &l.system_profiler,
          &l.sysctl,
          &l.defaults,
          &l.dscacheutil,
          &l.killall,
          &l.installer,
          &l.hdiutil,
          &l.bash};
}

}  // namespace

SystemLayout SystemLayout::standard() {
  SystemLayout l = absolute_layout();
  l.executable_path = current_executable_path();
  return l;
}

SystemLayout SystemLayout::rooted(const fs::path& root, std::optional<fs::path> executable_path) {
  SystemLayout l = absolute_layout();
  // relative_path drops the leading "/", so with root "/tmp/r", "/etc/hosts" becomes
  // "/tmp/r/etc/hosts".
  for (fs::path* p : path_members(l)) *p = root / p->relative_path();
  // The executable path is not re-rooted, and a nullopt here also leaves executable_dir() empty.
  l.executable_path = std::move(executable_path);
  return l;
}

std::optional<fs::path> SystemLayout::executable_dir() const {
  // The root directory has no parent, although parent_path() gives it back.
  if (!executable_path || !executable_path->has_relative_path()) return std::nullopt;
  fs::path parent = executable_path->parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<fs::path> current_executable_path() {
  // readlink does not say how long the target is: grow the buffer until it fits.
  std::string buf(256, '\0');
  for (;;) {
    // readlink writes no terminating NUL and returns the count of bytes written, so a result that
    // fills the whole buffer may have been cut short.
    ssize_t n = ::readlink(kSelfExeLink, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return fs::path(buf);
    }
    // The buffer doubles (256, 512, 1024 bytes and on) until the result is shorter than it.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace quorvi
