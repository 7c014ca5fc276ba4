// A stand-in for hdiutil, for the sandbox and the demo: it logs its argument list (see
// standin.h) and fails on demand (standin_failure.h). Its disk images are plain text files
// that list, one per line, the names of the files the image holds:
//   attach <image> -nobrowse -quiet -mountpoint <dir>   creates those files (each holding its
//                                                       own name) in <dir>, which must exist
//   detach <dir> -quiet                                 removes every file in <dir>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "tools/standins/standin.h"
#include "tools/standins/standin_failure.h"

namespace {

std::string option_value(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

int attach(const std::vector<std::string>& args) {
  const std::string mount_point = option_value(args, "-mountpoint");
  if (args.size() < 2 || mount_point.empty()) {
    std::cerr << "hdiutil: attach: a disk image and -mountpoint are required\n";
    return 1;
  }
  std::ifstream image(args[1]);
  if (!image) {
    std::cerr << "hdiutil: attach failed - No such file or directory\n";
    return 1;
  }
  if (!std::filesystem::is_directory(mount_point)) {
    std::cerr << "hdiutil: attach failed - mount point " << mount_point << " does not exist\n";
    return 1;
  }
  std::string name;
  while (std::getline(image, name)) {
    if (name.empty() || name.find('/') != std::string::npos) continue;
    std::ofstream(std::filesystem::path(mount_point) / name, std::ios::binary) << name;
  }
  return 0;
}

int detach(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::cerr << "hdiutil: detach: a mount point is required\n";
    return 1;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(args[1], ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!standin::record_call("hdiutil", args)) return 1;
  if (auto status = standin::requested_failure("hdiutil")) {
    std::cerr << "hdiutil: failed on demand\n";
    return *status;
  }
  if (!args.empty() && args[0] == "attach") return attach(args);
  if (!args.empty() && args[0] == "detach") return detach(args);
  std::cerr << "hdiutil: unknown verb\n";
  return 1;
}
