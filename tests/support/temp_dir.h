// A temporary directory removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvi::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative, creating parent directories; returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
  std::filesystem::path mkdir(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace quorvi::test
