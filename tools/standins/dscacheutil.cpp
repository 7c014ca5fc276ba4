// A stand-in for dscacheutil, for the sandbox and the demo: it logs its argument list (see
// standin.h) and succeeds, so a flush of the resolver cache can be seen to have been asked for.
// "dscacheutil.hang" in the state folder makes it hang.
#include <string>
#include <vector>

#include "tools/standins/standin.h"

int main(int argc, char** argv) {
  if (!standin::record_call("dscacheutil", std::vector<std::string>(argv + 1, argv + argc))) return 1;
  standin::hang_if_asked("dscacheutil");
  return 0;
}
