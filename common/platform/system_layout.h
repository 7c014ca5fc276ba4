// Every fixed location and external program the agent uses, by absolute path.
//
// The daemons use SystemLayout::standard(); tests build one rooted in a temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvi {

struct SystemLayout {
  // Directories and files.
  std::filesystem::path state_dir;  // /var/lib/quorvi
  // The lock both daemons take around changes to hosts_file and pf_conf.
  std::filesystem::path system_files_lock;   // /var/lib/quorvi/system_files.lock
  std::filesystem::path hosts_file;          // /etc/hosts
  std::filesystem::path pf_conf;             // /etc/pf.conf
  std::filesystem::path pf_anchors_dir;      // /etc/pf.anchors
  std::filesystem::path launch_daemons_dir;  // /Library/LaunchDaemons
  std::filesystem::path managed_prefs_dir;   // /Library/Managed Preferences
  std::filesystem::path daemon_log_dir;      // /var/log/quorvi
  std::filesystem::path etc_quorvi;          // /etc/quorvi
  std::filesystem::path tmp_dir;             // /tmp
  std::filesystem::path sys_class_net;       // /sys/class/net
  std::filesystem::path dmi_product_uuid;    // /sys/class/dmi/id/product_uuid
  std::filesystem::path machine_id;          // /etc/machine-id
  std::filesystem::path os_release_file;     // /etc/os-release
  std::filesystem::path proc_dir;            // /proc

  // External programs.
  std::filesystem::path launchctl;        // /bin/launchctl
  std::filesystem::path pfctl;            // /sbin/pfctl
  std::filesystem::path softwareupdate;   // /usr/sbin/softwareupdate
  std::filesystem::path system_profiler;  // /usr/sbin/system_profiler
  std::filesystem::path sysctl;           // /usr/sbin/sysctl
  std::filesystem::path defaults;         // /usr/bin/defaults
  std::filesystem::path dscacheutil;      // /usr/bin/dscacheutil
  std::filesystem::path killall;          // /usr/bin/killall
  std::filesystem::path installer;        // /usr/sbin/installer
  std::filesystem::path hdiutil;          // /usr/bin/hdiutil
  std::filesystem::path bash;             // /bin/bash

  // The running executable's path as the system reports it (symbolic links not resolved
  // beyond what the system does); nullopt when it cannot be read.
  std::optional<std::filesystem::path> executable_path;

  // The locations of a real host, with the running executable's path.
  static SystemLayout standard();
  // Every location of standard() placed under `root` (root / "var/lib/quorvi", ...), with
  // the given executable path.
  static SystemLayout rooted(const std::filesystem::path& root,
                             std::optional<std::filesystem::path> executable_path);

  // The parent of executable_path; nullopt when there is no path or it has no parent.
  std::optional<std::filesystem::path> executable_dir() const;
};

// The path of the running executable (/proc/self/exe here); nullopt when it cannot be read.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace quorvi
