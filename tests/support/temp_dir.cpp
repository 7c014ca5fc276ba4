/*
 * Makes a uniquely named folder under the system temp path and removes it with everything inside
 * on destruction; write and mkdir create parent folders as needed, and the free helpers answer an
 * unreadable path with an empty result or nullopt.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quorvi::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvi-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the string must be writable.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view content) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full;
}

std::filesystem::path TempDir::mkdir(const std::filesystem::path& relative) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full);
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::uint32_t> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Sorted because directory order is unspecified.
  std::ranges::sort(names);
  return names;
}

}  // namespace quorvi::test
