// A stand-in for defaults, for the sandbox and the demo. It logs every argument list (see
// standin.h) and keeps preferences as XML property lists of string values. A domain given
// as an absolute path is that file (".plist" added when missing), so managed preferences
// land in the sandbox's "/Library/Managed Preferences"; any other domain is kept in
// "defaults/<domain>.plist" in the state folder. The forms it answers:
//
//   write DOMAIN KEY [-string] VALUE   sets the key (exit 0)
//   read DOMAIN [KEY]                  prints the value, or every "KEY = VALUE" line
//                                      (exit 1 when the domain or key does not exist)
//   delete DOMAIN [KEY]                removes the key, or the whole domain (exit 1 when
//                                      it does not exist)
//
// When "defaults.fail" in the state folder holds a number, every write exits with it, so a
// failing defaults can be seen. When "defaults.hang" exists there, every call is logged and
// then never ends (see standin.h).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/standins/standin.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

using Prefs = std::map<std::string, std::string>;

fs::path domain_file(const std::string& domain) {
  fs::path file = domain.starts_with('/') ? fs::path(domain) : standin::state_dir() / "defaults" / domain;
  if (file.extension() != ".plist") file += ".plist";
  return file;
}

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("&amp;"))
      out += '&', i += 4;
    else if (text.substr(i).starts_with("&lt;"))
      out += '<', i += 3;
    else if (text.substr(i).starts_with("&gt;"))
      out += '>', i += 3;
    else
      out += text[i];
  }
  return out;
}

// The text between <tag> and </tag> on a line, if the line holds it.
std::optional<std::string> element(const std::string& line, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const auto start = line.find(open);
  const auto end = line.rfind(close);
  if (start == std::string::npos || end == std::string::npos || end < start) return std::nullopt;
  return unescape(line.substr(start + open.size(), end - start - open.size()));
}

std::optional<Prefs> load(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Prefs prefs;
  std::optional<std::string> key;
  for (std::string line; std::getline(in, line);) {
    if (auto k = element(line, "key")) {
      key = *k;
    } else if (auto v = element(line, "string"); v && key) {
      prefs[*key] = *v;
      key.reset();
    }
  }
  return prefs;
}

bool save(const fs::path& file, const Prefs& prefs) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : prefs) {
    text += "  <key>" + escape(key) + "</key>\n  <string>" + escape(value) + "</string>\n";
  }
  text += "</dict>\n</plist>\n";
  const fs::path temporary = file.string() + "~";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text << std::flush;
    if (!out) return false;
  }
  fs::rename(temporary, file, ec);
  return !ec;
}

std::optional<int> forced_failure() {
  std::ifstream in(standin::state_dir() / "defaults.fail");
  int code = 0;
  if (in >> code) return code;
  return std::nullopt;
}

int write(const std::vector<std::string>& args) {
  // write DOMAIN KEY [-string] VALUE
  if (args.size() != 4 && !(args.size() == 5 && args[3] == "-string")) return kExitUsage;
  if (std::optional<int> code = forced_failure()) {
    std::cerr << "defaults: could not write domain " << args[1] << "\n";
    return *code;
  }
  const fs::path file = domain_file(args[1]);
  Prefs prefs = load(file).value_or(Prefs{});
  prefs[args[2]] = args.back();
  if (!save(file, prefs)) {
    std::cerr << "defaults: could not write domain " << args[1] << "; exiting\n";
    return kExitFailure;
  }
  return 0;
}

int read(const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3) return kExitUsage;
  std::optional<Prefs> prefs = load(domain_file(args[1]));
  if (!prefs) {
    std::cerr << "Domain " << args[1] << " does not exist\n";
    return kExitFailure;
  }
  if (args.size() == 2) {
    for (const auto& [key, value] : *prefs) std::cout << key << " = " << value << "\n";
    return 0;
  }
  const auto it = prefs->find(args[2]);
  if (it == prefs->end()) {
    std::cerr << "The domain/default pair of (" << args[1] << ", " << args[2] << ") does not exist\n";
    return kExitFailure;
  }
  std::cout << it->second << "\n";
  return 0;
}

int remove(const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3) return kExitUsage;
  const fs::path file = domain_file(args[1]);
  std::optional<Prefs> prefs = load(file);
  if (!prefs) {
    std::cerr << "Domain (" << args[1] << ") not found.\nDefaults have not been changed.\n";
    return kExitFailure;
  }
  if (args.size() == 2) {
    std::error_code ec;
    fs::remove(file, ec);
    return ec ? kExitFailure : 0;
  }
  if (prefs->erase(args[2]) == 0) {
    std::cerr << "Domain (" << args[1] << ") not found.\nDefaults have not been changed.\n";
    return kExitFailure;
  }
  return save(file, *prefs) ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!standin::record_call("defaults", args)) return kExitFailure;
  standin::hang_if_asked("defaults");
  int status = kExitUsage;
  if (!args.empty() && args[0] == "write") status = write(args);
  if (!args.empty() && args[0] == "read") status = read(args);
  if (!args.empty() && args[0] == "delete") status = remove(args);
  if (status == kExitUsage) std::cerr << "usage: defaults write|read|delete DOMAIN [KEY] [-string VALUE]\n";
  return status;
}
