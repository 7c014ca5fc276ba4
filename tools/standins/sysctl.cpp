// A stand-in for sysctl, for the sandbox and the demo. It logs every argument list (see
// standin.h) and answers `-n hw.model` with the canned model in tools/standins/fixtures;
// other names are unknown. "sysctl.hang" in the state folder makes it hang.
#include <iostream>
#include <string>
#include <vector>

#include "standin_fixtures.h"
#include "tools/standins/standin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!standin::record_call("sysctl", args)) return 1;
  standin::hang_if_asked("sysctl");
  if (args == std::vector<std::string>{"-n", "hw.model"}) {
    std::cout << standin::fixtures::kSysctlHwModel;
    return 0;
  }
  std::cerr << "sysctl: unknown oid '" << (args.empty() ? std::string() : args.back()) << "'\n";
  return 1;
}
