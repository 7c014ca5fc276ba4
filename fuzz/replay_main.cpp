// Runs a fuzz target once on every file of the folders it is given, so that the seed corpus
// and the saved regression inputs replay under the sanitizers of the normal test build.
//
//   fuzz_NAME [--known-pending FILE] FOLDER...
//
// FILE lists inputs to leave out, one "<folder name>/<file name>" a line ('#' starts a
// comment): inputs that still break a reader whose fix has not landed yet. Files whose names
// start with '.' are not inputs. A folder that does not exist is passed over; replaying no
// file at all is a failure, since it means the folders were named wrongly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::set<std::string> read_known_pending(const fs::path& list) {
  std::set<std::string> entries;
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    entries.insert(line.substr(first, last - first + 1));
  }
  return entries;
}

bool read_whole(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> known_pending;
  std::vector<fs::path> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--known-pending") {
      if (i + 1 == argc) {
        std::fprintf(stderr, "replay: --known-pending needs a file\n");
        return 2;
      }
      known_pending = read_known_pending(argv[++i]);
    } else {
      folders.emplace_back(arg);
    }
  }

  std::size_t replayed = 0;
  std::size_t skipped = 0;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      std::fprintf(stderr, "replay: no folder %s, nothing replayed from it\n", folder.c_str());
      continue;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    const std::string folder_name = folder.filename().string();
    for (const fs::path& file : files) {
      if (known_pending.contains(folder_name + "/" + file.filename().string())) {
        std::fprintf(stderr, "replay: skipping known pending %s\n", file.c_str());
        ++skipped;
        continue;
      }
      std::vector<std::uint8_t> bytes;
      if (!read_whole(file, bytes)) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return 1;
      }
      // Named before the run, so that a crash report says which input caused it.
      std::fprintf(stderr, "replay: %s\n", file.c_str());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::fprintf(stderr, "replay: %zu inputs replayed, %zu skipped\n", replayed, skipped);
  if (replayed == 0) {
    std::fprintf(stderr, "replay: no input found\n");
    return 1;
  }
  return 0;
}
