// All eleven DLP detectors over realistic mixed text and over adversarial inputs, in bytes per
// second, beside two baselines over the same bytes in the same run: memchr for a byte that
// does not occur, and one RE2 pass of a trivial literal pattern.
//
// The second corpus ("mixed": prose in several languages, CSV, JSON logs, code, base64, a dozen
// ill-formed sequences per MiB; "mixed_ascii": the same kinds of text in ASCII only) is timed
// end to end too: lossy decoding alone, detection with decoding, and `scan_file` on a file in
// the page cache, beside a plain read of the same file into a buffer made once.
// Goals: scan_file at 1 GB/s or more on "mixed", 1.5 GB/s or more on "mixed_ascii".
//
// "mixed_latin1" is the mixed corpus saved as ISO-8859-1 (every accented letter an ill-formed
// sequence); "ill_formed_N" is the ASCII corpus at 50 MiB with N single bytes 0xFF spread
// evenly. Each case scans over and over in one process, as the daemon does.
// Goals: scan_file at 1 GB/s or more on "mixed_latin1" at 10 and 50 MiB; with 70000 ill-formed
// bytes at least 0.7 times the speed with 65536; find_sensitive_data (content in memory)
// within 1.3 times the time of scan_file on the same text.
//
// "prose" is prose alone in French, German and Spanish with English now and then (valid UTF-8),
// "prose_latin1" the same saved as ISO-8859-1: about one accented letter, so one ill-formed
// byte, in 45 (some 1.2 million at 50 MiB). Beside scan_file, the detectors alone on the decoded
// text, and the decoding alone: in place, in a buffer with the room a scan leaves, and into a
// buffer kept from one decoding to the next.
// Goal: scan_file on "prose_latin1" at least 0.8 times the speed on "prose", at 10 and 50 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bench/dlp_corpus.h"
#include "common/text.h"
#include "common/time.h"
#include "tessarin-dlp/scanner/patterns.h"
#include "tessarin-dlp/scanner/scan.h"

namespace {

using quorvi::dlp::build_detector_table;
using quorvi::dlp::count_accepted_matches;

constexpr std::size_t kMiB = 1024 * 1024;

// Prose, log lines and source code in turn, with a few findings per MiB.
std::string realistic(std::size_t size) {
  static const char* const kProse[] = {
      "Le comité a examiné la proposition et décidé de reporter la réunion à la semaine prochaine. ",
      "The quarterly report shows steady growth across all regions, with costs kept under control. ",
      "Après une longue discussion, l'équipe a validé la nouvelle architecture du système de fichiers. ",
  };
  static const char* const kLogs[] = {
      "2026-12-13T14:05:20.123Z INFO worker[4312]: request id=7f3a9c handled in 12 ms status=200\n",
      "2026-12-13T14:05:21.004Z WARN db: slow query took 1532 ms rows=10234 table=orders\n",
  };
  static const char* const kCode[] = {
      "for (std::size_t i = 0; i < items.size(); ++i) { total += items[i].price * items[i].count; }\n",
      "if (config.timeout_ms > 0 && retries < max_retries) { schedule(retry, config.timeout_ms); }\n",
  };
  static const char* const kFindings[] = {
      "contact: jean.dupont@example.fr ",
      "carte 4539 1488 0343 6467 ",
      "IBAN FR76 3000 6000 0112 3456 7890 189 ",
      "api_key=\"sk_live_0123456789abcdefghij\" ",
      "tel 01 23 45 67 89 ",
  };
  std::mt19937 rng(7);
  std::string out;
  out.reserve(size + 256);
  std::size_t next_finding = 0;
  while (out.size() < size) {
    switch (rng() % 3) {
      case 0:
        out += kProse[rng() % 3];
        break;
      case 1:
        out += kLogs[rng() % 2];
        break;
      default:
        out += kCode[rng() % 2];
        break;
    }
    if (out.size() > next_finding) {
      out += kFindings[rng() % 5];
      next_finding += kMiB / 4;
    }
  }
  out.resize(size);
  return out;
}

// The ASCII corpus (its few names in other letters made ASCII) with `count` bytes 0xFF spread
// evenly: exactly `count` ill-formed subparts.
std::string with_ill_formed_bytes(std::size_t count, std::size_t size) {
  std::string out = quorvi::bench::mixed_corpus(size, {.ascii_only = true});
  for (char& c : out) c = static_cast<unsigned char>(c) < 0x80 ? c : '?';
  for (std::size_t k = 0; k < count; ++k) out[k * (size / count)] = '\xFF';
  return out;
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// Texts are built on first use, so that a filtered run builds only what it measures.
const std::string& text_of(const std::string& name, std::size_t size);

void BM_ElevenDetectors(benchmark::State& state, const std::string& name, std::size_t size) {
  // The detectors take valid UTF-8: the mixed corpus is decoded first, outside the timing.
  const std::string text = quorvi::text::utf8_lossy(text_of(name, size));
  const auto table = build_detector_table();
  for (auto _ : state) benchmark::DoNotOptimize(count_accepted_matches(*table, text));
  report(state, text.size());
}

void BM_Memchr(benchmark::State& state, const std::string& name, std::size_t size) {
  const std::string& text = text_of(name, size);
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '\x01', text.size()));
  report(state, text.size());
}

// Lossy decoding alone (what the scan does to content that is not valid UTF-8).
void BM_Utf8Lossy(benchmark::State& state, const std::string& name, std::size_t size) {
  const std::string& text = text_of(name, size);
  for (auto _ : state) benchmark::DoNotOptimize(quorvi::text::utf8_lossy(text));
  report(state, text.size());
}

// Decoding in the text's own buffer, with the room after it that a scan reserves; the copy of
// the text into that buffer before each decoding is not timed.
void BM_Utf8LossyInPlace(benchmark::State& state, const std::string& name, std::size_t size) {
  const std::string& text = text_of(name, size);
  std::string buffer;
  buffer.reserve(text.size() + text.size() / 16 + 64);
  for (auto _ : state) {
    state.PauseTiming();
    buffer.assign(text);
    state.ResumeTiming();
    quorvi::text::utf8_lossy_in_place(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, text.size());
}

// Decoding into a buffer kept from one decoding to the next, as for content in memory.
void BM_Utf8LossyInto(benchmark::State& state, const std::string& name, std::size_t size) {
  const std::string& text = text_of(name, size);
  std::string buffer;
  buffer.reserve(text.size() + text.size() / 16 + 64);
  for (auto _ : state) {
    quorvi::text::utf8_lossy_into(text, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, text.size());
}

// Decoding and detection: the scan's work on bytes already in memory.
void BM_FindSensitiveData(benchmark::State& state, const std::string& name, std::size_t size) {
  const std::string& text = text_of(name, size);
  const auto table = build_detector_table();
  for (auto _ : state) benchmark::DoNotOptimize(quorvi::dlp::find_sensitive_data(*table, text));
  report(state, text.size());
}

// The text written once to a file under the temporary directory (left in the page cache).
std::filesystem::path file_of(const std::string& name, std::size_t size) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quorvi-bench-dlp-" + name + "-" + std::to_string(size) + ".txt");
  const std::string& text = text_of(name, size);
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != text.size()) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  return path;
}

// Baseline: open the file and read it whole into a buffer made before the loop.
void BM_PlainRead(benchmark::State& state, const std::string& name, std::size_t size) {
  const auto path = file_of(name, size);
  std::string buffer(size + 1, '\0');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t used = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data() + used, buffer.size() - used)) > 0;) {
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(used);
  }
  report(state, size);
}

// The whole scan of one removable-media job: read, decode, detect, decide.
void BM_ScanFile(benchmark::State& state, const std::string& name, std::size_t size) {
  namespace dlp = quorvi::dlp;
  const auto path = file_of(name, size);
  const auto table = build_detector_table();
  const dlp::Policies policies = dlp::Policies::built_in_default();
  const quorvi::SystemClock clock;
  dlp::DlpScanJob job;
  job.path = path;
  job.size = size;
  std::size_t findings = 0;
  for (auto _ : state) {
    std::optional<dlp::DlpEvent> event = dlp::scan_file(job, *table, policies, clock);
    findings = event ? event->findings.size() : 0;
    benchmark::DoNotOptimize(event);
  }
  state.counters["findings"] = static_cast<double>(findings);
  report(state, size);
}

void BM_Re2Literal(benchmark::State& state, const std::string& name, std::size_t size) {
  const std::string& text = text_of(name, size);
  const RE2 literal("zqxjv");
  for (auto _ : state) {
    re2::StringPiece input(text);
    int found = 0;
    while (RE2::FindAndConsume(&input, literal)) ++found;
    benchmark::DoNotOptimize(found);
  }
  report(state, text.size());
}

const std::string& text_of(const std::string& name, std::size_t size) {
  static std::map<std::string, std::string> cache;
  auto [it, inserted] = cache.try_emplace(name + std::to_string(size));
  if (!inserted) return it->second;
  if (name == "mixed") {
    it->second = quorvi::bench::mixed_corpus(size);
  } else if (name == "mixed_ascii") {
    it->second = quorvi::bench::mixed_corpus(size, {.ascii_only = true});
  } else if (name == "mixed_latin1") {
    it->second = quorvi::bench::latin1_corpus(size);
  } else if (name == "prose") {
    it->second = quorvi::bench::mixed_corpus(size, {.western_prose = true, .ill_formed_per_mib = 0});
  } else if (name == "prose_latin1") {
    it->second = quorvi::bench::latin1_corpus(size, {.western_prose = true, .ill_formed_per_mib = 0});
  } else if (name.starts_with("ill_formed_")) {
    it->second = with_ill_formed_bytes(std::stoul(name.substr(std::strlen("ill_formed_"))), size);
  } else if (name == "realistic") {
    it->second = realistic(size);
  } else if (name == "digits") {
    it->second = repeated("0123456789", size);
  } else if (name == "email_dots") {
    it->second =
        repeated("a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.@", size);
  } else if (name == "base64_no_padding") {
    it->second = repeated(
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODkrLw", size);
  } else if (name == "eyJ") {
    it->second = repeated("eyJ-", size);
  } else if (name == "api_key") {
    it->second = repeated("api_key=", size);
  }
  return it->second;
}

void register_all() {
  for (std::size_t mib : {std::size_t{1}, std::size_t{10}, std::size_t{50}}) {
    const std::string text = "realistic";
    const std::string suffix = "/realistic/" + std::to_string(mib) + "MiB";
    benchmark::RegisterBenchmark(("eleven_detectors" + suffix).c_str(), BM_ElevenDetectors, text, mib * kMiB);
    benchmark::RegisterBenchmark(("memchr" + suffix).c_str(), BM_Memchr, text, mib * kMiB);
    benchmark::RegisterBenchmark(("re2_literal" + suffix).c_str(), BM_Re2Literal, text, mib * kMiB);
  }
  for (const std::string text : {"mixed", "mixed_ascii", "mixed_latin1"}) {
    for (std::size_t mib : {std::size_t{1}, std::size_t{10}, std::size_t{50}}) {
      const std::string suffix = "/" + text + "/" + std::to_string(mib) + "MiB";
      const std::size_t size = mib * kMiB;
      benchmark::RegisterBenchmark(("eleven_detectors" + suffix).c_str(), BM_ElevenDetectors, text, size);
      benchmark::RegisterBenchmark(("utf8_lossy" + suffix).c_str(), BM_Utf8Lossy, text, size);
      benchmark::RegisterBenchmark(("find_sensitive_data" + suffix).c_str(), BM_FindSensitiveData, text,
                                   size);
      benchmark::RegisterBenchmark(("plain_read" + suffix).c_str(), BM_PlainRead, text, size);
      benchmark::RegisterBenchmark(("scan_file" + suffix).c_str(), BM_ScanFile, text, size);
      benchmark::RegisterBenchmark(("memchr" + suffix).c_str(), BM_Memchr, text, size);
    }
  }
  // One ill-formed byte in about 45 beside the same text in UTF-8.
  for (const std::string text : {"prose", "prose_latin1"}) {
    for (std::size_t mib : {std::size_t{10}, std::size_t{50}}) {
      const std::string suffix = "/" + text + "/" + std::to_string(mib) + "MiB";
      const std::size_t size = mib * kMiB;
      benchmark::RegisterBenchmark(("scan_file" + suffix).c_str(), BM_ScanFile, text, size);
      benchmark::RegisterBenchmark(("eleven_detectors" + suffix).c_str(), BM_ElevenDetectors, text, size);
      benchmark::RegisterBenchmark(("utf8_lossy_in_place" + suffix).c_str(), BM_Utf8LossyInPlace, text, size);
      benchmark::RegisterBenchmark(("utf8_lossy_into" + suffix).c_str(), BM_Utf8LossyInto, text, size);
    }
  }
  // Past 65536 ill-formed subparts, the count the in-place decoding lists at once.
  for (std::size_t count :
       {std::size_t{65536}, std::size_t{65537}, std::size_t{70000}, std::size_t{1000000}}) {
    const std::string text = "ill_formed_" + std::to_string(count);
    const std::string suffix = "/" + text + "/50MiB";
    benchmark::RegisterBenchmark(("scan_file" + suffix).c_str(), BM_ScanFile, text, 50 * kMiB);
    benchmark::RegisterBenchmark(("find_sensitive_data" + suffix).c_str(), BM_FindSensitiveData, text,
                                 50 * kMiB);
  }
  for (const char* name : {"digits", "email_dots", "base64_no_padding", "eyJ", "api_key"}) {
    benchmark::RegisterBenchmark((std::string("eleven_detectors/adversarial/") + name + "/50MiB").c_str(),
                                 BM_ElevenDetectors, std::string(name), 50 * kMiB);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
