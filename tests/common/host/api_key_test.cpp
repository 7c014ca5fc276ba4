/*
 * Tests how ApiKeyCache picks an API key from a state-directory file, a legacy file under
 * opt/quorvi or a configuration callback, and when it re-reads them. The fixture roots a
 * SystemLayout in a temporary directory and counts configuration loads, so each test can check
 * whether the fallback ran.
 */
#include "common/host/api_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

class ApiKeyTest : public ::testing::Test {
 protected:
  // dir_ is declared before layout_, so the temp directory exists before the layout is built from
  // its path.
  ApiKeyTest() : layout_(SystemLayout::rooted(dir_.path(), dir_.path() / "opt/quorvi/quorvi-heartbeat")) {}

  std::filesystem::path state_key() const { return layout_.state_dir / kKeyFileName; }
  std::filesystem::path legacy_key() const { return dir_.path() / "opt/quorvi" / kKeyFileName; }
  void write(const std::filesystem::path& p, std::string_view text) const {
    // TempDir::write takes paths relative to its root, so absolute fixture paths are converted
    // first.
    dir_.write(std::filesystem::relative(p, dir_.path()), text);
  }
  ApiKeyCache cache(std::string config_key = "") {
    // The callback captures this, so a returned cache must not outlive the fixture; each call
    // bumps config_loads_.
    return ApiKeyCache(layout_, [this, config_key] {
      ++config_loads_;
      return config_key;
    });
  }

  test::TempDir dir_;
  SystemLayout layout_;
  int config_loads_ = 0;
};

TEST_F(ApiKeyTest, StateFileIsTrimmedAndServedFromTheCacheUntilItChanges) {
  write(state_key(), "k-123\n");
  auto keys = cache();
  EXPECT_EQ(keys.read_api_key(), "k-123");
  // Same content under the same time: not read again, even if the bytes changed behind it.
  struct stat st {};
  // The original times are saved so the rewrite below can be hidden behind them.
  ASSERT_EQ(::stat(state_key().c_str(), &st), 0);
  write(state_key(), "k-999\n");
  timespec times[2] = {st.st_atim, st.st_mtim};
  // Restoring the old modification time makes the changed bytes invisible to the cache.
  ASSERT_EQ(::utimensat(AT_FDCWD, state_key().c_str(), times, 0), 0);
  EXPECT_EQ(keys.read_api_key(), "k-123");
  // A new modification time is noticed.
  timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  // Moving mtime 5 seconds later is enough to trigger a re-read.
  ASSERT_EQ(::utimensat(AT_FDCWD, state_key().c_str(), later, 0), 0);
  EXPECT_EQ(keys.read_api_key(), "k-999");
  // A key file was always present, so the configuration was never consulted.
  EXPECT_EQ(config_loads_, 0);
}

TEST_F(ApiKeyTest, WhichSourceWins) {
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::optional<std::string> legacy;
    std::string config;
    std::string expected;
  } cases[] = {
      {"legacy only", std::nullopt, " legacy-key \n", "", "legacy-key"},
      {"state over legacy", "state-key", "legacy-key", "", "state-key"},
      {"blank state file skips legacy", "\n", "legacy-key", "", ""},
      {"blank state file falls to config", "  ", "legacy-key", "cfg", "cfg"},
      {"config kept with its blanks", std::nullopt, std::nullopt, "  cfg  ", "  cfg  "},
      {"nothing anywhere", std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // Both files are removed each round so one case cannot leak into the next.
    std::filesystem::remove(state_key());
    std::filesystem::remove(legacy_key());
    if (c.state) write(state_key(), *c.state);
    if (c.legacy) write(legacy_key(), *c.legacy);
    auto keys = cache(c.config);
    EXPECT_EQ(keys.read_api_key(), c.expected) << c.name;
  }
}

TEST_F(ApiKeyTest, NoKeyReloadsTheConfigurationEveryTimeAndPicksUpANewFile) {
  auto keys = cache("");
  EXPECT_EQ(keys.read_api_key(), "");
  EXPECT_EQ(keys.read_api_key(), "");
  // An empty result is not cached: two reads mean two configuration loads.
  EXPECT_EQ(config_loads_, 2);
  write(state_key(), "late-key");
  EXPECT_EQ(keys.read_api_key(), "late-key");
}

TEST_F(ApiKeyTest, ConfigKeyIsCachedWhileNoKeyFileExists) {
  auto keys = cache("cfg");
  EXPECT_EQ(keys.read_api_key(), "cfg");
  EXPECT_EQ(keys.read_api_key(), "cfg");
  // Two reads but one load: the configuration key is reused.
  EXPECT_EQ(config_loads_, 1);
}

}  // namespace
}  // namespace quorvi
