// What every stand-in shares: the folder holding its state and the log of its calls.
//
// The folder is $QUORVI_STANDIN_STATE, or /var/db/quorvi-standins when that is unset or empty.
// Each call appends its argument list, joined by blanks, as one line to "<program>.log" there.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace standin {

inline std::filesystem::path state_dir() {
  const char* dir = std::getenv("QUORVI_STANDIN_STATE");
  return (dir != nullptr && *dir != '\0') ? std::filesystem::path(dir)
                                          : std::filesystem::path("/var/db/quorvi-standins");
}

// Creates the state folder and logs the call; false, with a message on standard error, when
// the log cannot be written (a stand-in that cannot record its calls must not pretend to work).
inline bool record_call(std::string_view program, const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir(), ec);
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  line += '\n';
  std::ofstream log(state_dir() / (std::string(program) + ".log"), std::ios::binary | std::ios::app);
  log << line << std::flush;  // one write, so concurrent callers do not interleave
  if (!log) {
    std::cerr << program << " stand-in: cannot write its log in " << state_dir().string() << "\n";
    return false;
  }
  return true;
}

// When "<program>.hang" exists in the state folder, the stand-in never ends: it starts a
// child that sleeps as well (so only a kill of the whole process group ends both) and sleeps.
inline void hang_if_asked(std::string_view program) {
  std::error_code ec;
  if (!std::filesystem::exists(state_dir() / (std::string(program) + ".hang"), ec)) return;
  std::cout << std::flush;
  [[maybe_unused]] pid_t child = ::fork();
  for (;;) ::pause();
}

}  // namespace standin
