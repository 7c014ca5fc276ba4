// The fixture of a test of the real daemons in a sandbox: skipped, with the reason, where no
// sandbox can be made here.
#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) GTEST_SKIP() << *why;
  }

  // The binaries of this build, with the sandbox's root in the test's own folder.
  ScenarioPaths paths() const {
    return ScenarioPaths{QUORVI_HEARTBEAT_BINARY, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR,
                         dir_.path() / "root"};
  }

  TempDir dir_;
};

}  // namespace quorvi::test
