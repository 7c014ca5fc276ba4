// A stand-in for softwareupdate, for the sandbox and the demo. It logs every argument list
// (see standin.h), answers from the canned outputs in tools/standins/fixtures and keeps the
// labels it installed in "softwareupdate-installed" in its state folder, one a line: an
// installed update leaves the availability listing and joins the history. The forms:
//
//   --history --all              the history table (the fixture, then the installed updates)
//   -l --no-scan                 the offered updates (the fixture, less the installed ones)
//   --install --recommended      installs every offered update marked "Recommended: YES"
//   --install LABEL              installs one offered update; "No such update" (exit 1) else
//
// "softwareupdate.hang" in the state folder makes every call hang (standin.h).
#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "standin_fixtures.h"
#include "tools/standins/standin.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

struct Offer {
  std::string label;
  std::string label_line;
  std::string title_line;
  std::string title;
  std::string version;
  bool recommended = false;
};

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of "Key: value" among the ", "-separated parts of a title line.
std::string part_value(const std::string& line, std::string_view key) {
  std::size_t at = line.find(std::string(key) + ": ");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return line.substr(at, line.find(", ", at) - at);
}

// The labelled offers of the fixture; unlabelled title lines are kept as they are.
std::vector<Offer> offers() {
  std::vector<Offer> out;
  std::string label_line;
  for (const std::string& line : lines_of(standin::fixtures::kSoftwareupdateList)) {
    if (line.starts_with("* Label:")) {
      label_line = line;
    } else if (line.find("Title: ") != std::string::npos && !label_line.empty()) {
      std::string label = label_line.substr(8);
      label.erase(0, label.find_first_not_of(' '));
      out.push_back({label, label_line, line, part_value(line, "Title"), part_value(line, "Version"),
                     line.find("Recommended: YES") != std::string::npos});
      label_line.clear();
    }
  }
  return out;
}

std::set<std::string> installed() {
  std::set<std::string> labels;
  std::ifstream in(standin::state_dir() / "softwareupdate-installed");
  for (std::string line; std::getline(in, line);) labels.insert(line);
  return labels;
}

void mark_installed(const std::string& label) {
  std::ofstream out(standin::state_dir() / "softwareupdate-installed", std::ios::app);
  out << label << '\n';
}

int history() {
  std::cout << standin::fixtures::kSoftwareupdateHistory;
  const std::set<std::string> done = installed();
  for (const Offer& offer : offers()) {
    if (done.count(offer.label) == 0) continue;
    std::string name = offer.title;
    name.resize(std::max<std::size_t>(name.size() + 2, 51), ' ');
    std::cout << name << offer.version << "       12/13/2026, 09:00:00  \n";
  }
  return 0;
}

int list() {
  const std::set<std::string> done = installed();
  std::set<std::string> hidden;
  for (const Offer& offer : offers()) {
    if (done.count(offer.label) != 0) {
      hidden.insert(offer.label_line);
      hidden.insert(offer.title_line);
    }
  }
  for (const std::string& line : lines_of(standin::fixtures::kSoftwareupdateList)) {
    if (hidden.count(line) == 0) std::cout << line << '\n';
  }
  return 0;
}

int install(const std::string& what) {
  const std::set<std::string> done = installed();
  std::vector<Offer> chosen;
  for (const Offer& offer : offers()) {
    if (done.count(offer.label) != 0) continue;
    if (what == "--recommended" ? offer.recommended : offer.label == what) chosen.push_back(offer);
  }
  if (chosen.empty()) {
    if (what == "--recommended") {
      std::cout << "Software Update Tool\n\nFinding available software\nNo updates are available.\n";
      return 0;
    }
    std::cerr << what << ": No such update\nNo updates are available.\n";
    return kExitFailure;
  }
  std::cout << "Software Update Tool\n\nFinding available software\n\n";
  bool restart = false;
  for (const Offer& offer : chosen) {
    std::cout << "Downloading " << offer.title << "\nInstalling " << offer.title << "\nDone with "
              << offer.title << "\n";
    restart = restart || offer.title_line.find("Action: restart") != std::string::npos;
    mark_installed(offer.label);
  }
  std::cout << "Done.\n";
  if (restart)
    std::cout << "\nYou have installed one or more updates that require that you restart your computer.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!standin::record_call("softwareupdate", args)) return kExitFailure;
  standin::hang_if_asked("softwareupdate");
  if (args == std::vector<std::string>{"--history", "--all"}) return history();
  if (args == std::vector<std::string>{"-l", "--no-scan"}) return list();
  if (args.size() == 2 && args[0] == "--install") return install(args[1]);
  std::cerr << "usage: softwareupdate --history --all | -l --no-scan | --install LABEL|--recommended\n";
  return kExitUsage;
}
