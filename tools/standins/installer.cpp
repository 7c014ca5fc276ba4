// A stand-in for installer, for the sandbox and the demo: it logs its argument list (see
// standin.h), checks that it was asked "-pkg <file> -target /" for a package file that
// exists, and succeeds, or fails on demand (standin_failure.h).
//
// A successful call also records the package it installed, with its content, in
// "installed.pkg" of the state folder, so tests can see exactly which bytes were installed.
// When "installer.kill-caller" exists there, it then ends its caller with SIGKILL, as a
// package that replaces the running service does.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/standins/standin.h"
#include "tools/standins/standin_failure.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!standin::record_call("installer", args)) return 1;
  if (auto status = standin::requested_failure("installer")) {
    std::cerr << "installer: Error - the package could not be installed.\n";
    return *status;
  }
  if (args.size() != 4 || args[0] != "-pkg" || args[2] != "-target" || args[3] != "/") {
    std::cerr << "usage: installer -pkg <path> -target /\n";
    return 2;
  }
  std::ifstream package(args[1], std::ios::binary);
  if (!package) {
    std::cerr << "installer: Error - cannot open package " << args[1] << "\n";
    return 1;
  }
  std::ofstream copy(standin::state_dir() / "installed.pkg", std::ios::binary | std::ios::trunc);
  copy << package.rdbuf();
  copy.close();
  std::cout << "installer: The install was successful.\n" << std::flush;
  if (std::filesystem::exists(standin::state_dir() / "installer.kill-caller")) ::kill(::getppid(), SIGKILL);
  return 0;
}
