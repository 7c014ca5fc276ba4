#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/temp_dir.h"

namespace quorvi::files {
namespace {

TEST(FilesTest, ReadFileAndReadUtf8File) {
  test::TempDir dir;
  const std::string big(200000, 'x');  // more than one read
  dir.write("text", "caf\xC3\xA9\n");
  dir.write("empty", "");
  dir.write("big", big);
  dir.write("latin1", "caf\xE9");
  dir.mkdir("subdir");

  struct Case {
    std::string name;
    Result<std::string> bytes;
    std::optional<std::string> utf8;
  };
  const std::vector<Case> cases = {
      {"text", std::string("caf\xC3\xA9\n"), std::string("caf\xC3\xA9\n")},
      {"empty", std::string(), std::string()},
      {"big", big, big},
      {"latin1", std::string("caf\xE9"), std::nullopt},
      {"missing", fail("No such file or directory (os error 2)"), std::nullopt},
      {"subdir", fail("Is a directory (os error 21)"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file(dir.path() / c.name), c.bytes);
    EXPECT_EQ(read_utf8_file(dir.path() / c.name), c.utf8);
  }
}

TEST(FilesTest, WriteAllWritesEverything) {
  test::TempDir dir;
  const std::string big(300000, 'y');  // more than a pipe or a single write takes
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {{"empty", ""}, {"line", "one line\n"}, {"big", big}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_all(fd, c.bytes), ok());
    ::close(fd);
    EXPECT_EQ(read_file(path), c.bytes);
  }
  EXPECT_EQ(write_all(-1, "x"), fail("Bad file descriptor (os error 9)"));
}

TEST(FilesTest, ReadAllLeavesTheDescriptorOpen) {
  test::TempDir dir;
  const auto path = dir.write("f", "abc");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd), std::string("abc"));
  EXPECT_EQ(read_all(fd), std::string());  // at the end already
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(read_all(-1), fail("Bad file descriptor (os error 9)"));
}

TEST(FilesTest, AppendUtf8EncodesEachLength) {
  struct Case {
    char32_t code_point;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    text::append_utf8(out, c.code_point);
    EXPECT_EQ(out, "<" + c.utf8) << static_cast<std::uint32_t>(c.code_point);
  }
}

}  // namespace
}  // namespace quorvi::files
