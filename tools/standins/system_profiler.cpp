// A stand-in for system_profiler, for the sandbox and the demo. It logs every argument list
// (see standin.h) and answers `-json SPApplicationsDataType` with the canned report in
// tools/standins/fixtures. "system_profiler.hang" in the state folder makes it hang.
#include <iostream>
#include <string>
#include <vector>

#include "standin_fixtures.h"
#include "tools/standins/standin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!standin::record_call("system_profiler", args)) return 1;
  standin::hang_if_asked("system_profiler");
  if (args == std::vector<std::string>{"-json", "SPApplicationsDataType"}) {
    std::cout << standin::fixtures::kSystemProfilerApplications;
    return 0;
  }
  std::cerr << "usage: system_profiler -json SPApplicationsDataType\n";
  return 64;
}
