// Memory of the self-update download: a 256 MiB package streamed from the fake SOC (run in a
// child process, so that its copy of the package does not count) into a private folder,
// hashed on the way. Reports the peak resident memory of this process above its idle level
// before the download. Goal: under 16 MiB, with and without a Content-Length.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/agent_bench_support.h"
#include "common/crypto.h"
#include "heartbeat/self_update.h"
#include "tests/support/fake_soc_rules.h"

namespace {

using namespace quorvi;

constexpr std::size_t kPackageBytes = std::size_t{256} << 20;
constexpr double kGoalMiB = 16.0;

// The package: a pseudo-random 1 MiB block repeated, with the block number in each copy.
std::string block(std::size_t index) {
  std::string b(std::size_t{1} << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ index;
  for (char& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return b;
}

std::string package_digest() {
  crypto::Sha256 hash;
  for (std::size_t i = 0; i < kPackageBytes >> 20; ++i) hash.update(block(i));
  return hash.finish_hex();
}

// Starts the fake SOC in a child process serving the package; returns its pid and port.
std::pair<pid_t, std::uint16_t> start_server(bool with_length) {
  return bench::fake_soc_in_child([with_length](test::FakeSoc& soc) {
    std::string bytes;
    bytes.reserve(kPackageBytes);
    for (std::size_t i = 0; i < kPackageBytes >> 20; ++i) bytes += block(i);
    test::serve_package(soc, "/pkg/quorvi.pkg", std::move(bytes), with_length);
  });
}

double status_mib(const std::string& field) { return bench::proc_status(field) / 1024.0; }

void download(benchmark::State& state, bool with_length) {
  const std::string digest = package_digest();
  auto [server, port] = start_server(with_length);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("update_bench_" + std::to_string(::getpid()));
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    heartbeat::UpdateInfo info;
    info.update_available = true;
    info.latest_version = "2.4.0";
    info.download_url = "https://127.0.0.1:" + std::to_string(port) + "/pkg/quorvi.pkg";
    info.sha256 = digest;
    const double idle = status_mib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current level
    state.ResumeTiming();
    Result<heartbeat::DownloadedPackage> got = heartbeat::download_update(info, dir, false, {});
    state.PauseTiming();
    if (!got) state.SkipWithError(got.error().report().c_str());
    worst = std::max(worst, status_mib("VmHWM") - idle);
    state.ResumeTiming();
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  state.counters["peak_rss_above_idle_MiB"] = worst;
  state.counters["goal_MiB"] = kGoalMiB;
  state.SetBytesProcessed(static_cast<std::int64_t>(kPackageBytes) * state.iterations());
}

BENCHMARK_CAPTURE(download, with_content_length, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(download, chunked, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
