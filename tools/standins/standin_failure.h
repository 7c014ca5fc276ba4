// Failure on demand for the stand-ins: when "<program>.fail" exists in the state folder, the
// stand-in records its call and exits with the status written there (1 when the file holds
// no number), so tests can make an external program fail.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tools/standins/standin.h"

namespace standin {

inline std::optional<int> requested_failure(std::string_view program) {
  std::ifstream in(state_dir() / (std::string(program) + ".fail"));
  if (!in) return std::nullopt;
  int status = 1;
  if (!(in >> status) || status == 0) status = 1;
  return status;
}

}  // namespace standin
