// A stand-in for killall, for the sandbox and the demo: it logs its argument list (see
// standin.h) and succeeds without signalling anything, so the restart of a system service
// (such as the resolver's) can be seen to have been asked for.
// "killall.hang" in the state folder makes it hang.
#include <string>
#include <vector>

#include "tools/standins/standin.h"

int main(int argc, char** argv) {
  if (!standin::record_call("killall", std::vector<std::string>(argv + 1, argv + argc))) return 1;
  standin::hang_if_asked("killall");
  return 0;
}
