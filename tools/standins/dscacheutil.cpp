// A stand-in for dscacheutil, for the sandbox and the demo: it logs its argument list (see
// standin.h) and succeeds, so a flush of the resolver cache can be seen to have been asked for.
#include <string>
#include <vector>

#include "tools/standins/standin.h"

int main(int argc, char** argv) {
  return standin::record_call("dscacheutil", std::vector<std::string>(argv + 1, argv + argc)) ? 0 : 1;
}
