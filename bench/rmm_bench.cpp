// Remote management on loopback:
// - the session tunnel relaying an operator's bytes to a local echo service and back, against
//   a plain TCP relay of the same bytes in the same pattern;
// - a 256 MiB file push (peak resident memory above idle, throughput) against `curl -k -o`
//   from the same server.
// The push server runs in a forked child, so that its copy of the file is not counted here.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/capabilities/services/file_transfer.h"
#include "common/platform/process_runner.h"
#include "common/rmm_tunnel.h"
#include "tests/support/fake_soc_rmm.h"
#include "tests/support/fake_soc_tunnel.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorvi;
using namespace std::chrono_literals;

// One 64 KiB unit serves as the size of every relay buffer, of each block the operators send, and
// of the shared block() payload.
constexpr std::size_t kBlock = 65536;
constexpr std::size_t kWindowBlocks = 4;  // blocks in flight before the echo is awaited
constexpr std::size_t kRounds = 128;      // 128 x 256 KiB = 32 MiB each way per session
// 256u << 20 is 268,435,456 bytes; the push also passes this exact figure as max_bytes, so the
// limit equals the file size.
constexpr std::size_t kPushBytes = 256u << 20;

// ---- loopback plumbing ----

// Copies from one socket to another until end of file, then passes the end on.
void pump(int from, int to) {
  // A single read fetches at most one block, so the copy proceeds in pieces of up to 64 KiB.
  std::string buffer(kBlock, '\0');
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    // Zero means the peer ended its side and a negative value is an error; either one stops the
    // copy and goes on to the half-close.
    if (n <= 0) break;
    // A write may take fewer bytes than asked, so it resumes from offset done until all n bytes
    // are out; a failed write returns at once, skipping the half-close.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// A local echo service for one connection.
class EchoService {
 public:
  // port_ is declared before listener_, so its zero is in place before listen_on_loopback receives
  // it here and port() can later report the bound port.
  EchoService() : listener_(test::listen_on_loopback(port_)) {
    // The thread accepts a single connection and hands the same fd to pump as source and sink, so
    // every byte read is written straight back until the client half-closes.
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      pump(fd, fd);
      ::close(fd);
    });
  }
  // Shutting the listener down first lets a thread still blocked in accept return with an error,
  // so the join below does not hang when no client ever connected.
  ~EchoService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::thread thread_;
};

// Built on first use and shared by both relays, so neither benchmark allocates the payload inside
// its timed loop.
const std::string& block() {
  static const std::string bytes(kBlock, 'x');
  return bytes;
}

// ---- the tunnel ----

void BM_tunnel_relay(benchmark::State& state) {
  test::FakeSoc soc;
  test::FakeSocTunnel tunnel(soc, [](test::TunnelOperator& op) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < kWindowBlocks; ++i) op.send_binary(block());
      std::size_t back = 0;
      // Echoes can arrive split or merged differently from the sends, so bytes are counted rather
      // than messages; an empty receive ends the operator without close.
      while (back < kWindowBlocks * kBlock) {
        std::optional<std::string> echoed = op.receive();
        if (!echoed) return;
        back += echoed->size();
      }
    }
    op.close();
  });
  Runtime runtime(2);
  std::uint64_t relayed = 0;
  for (auto _ : state) {
    // A fresh echo service each iteration, because each one accepts only one connection.
    EchoService echo;
    TunnelConfig config{tunnel.base_url(),       "bench",     "bench-uuid",
                        "/api/rmm/agent-tunnel", echo.port(), false};
    Result<TunnelOutcome> outcome = runtime.block_on(run_tunnel(config));
    // An error, or any outcome other than an ended session, marks the benchmark as failed and
    // stops its loop.
    if (!outcome || outcome->kind != TunnelOutcome::Kind::SessionEnded) {
      state.SkipWithError("the tunnel did not relay");
      break;
    }
    relayed += outcome->bytes_in + outcome->bytes_out;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(relayed));
}

void BM_plain_tcp_relay(benchmark::State& state) {
  std::uint64_t relayed = 0;
  for (auto _ : state) {
    EchoService echo;
    std::uint16_t relay_port = 0;
    const int listener = test::listen_on_loopback(relay_port);
    std::thread relay([&] {
      const int client = ::accept(listener, nullptr, nullptr);
      const int upstream = test::connect_to_loopback(echo.port());
      // One thread copies echo replies back to the client while this one copies client bytes
      // upstream; each pump's half-close carries one side's end to the other.
      std::thread back([&] { pump(upstream, client); });
      pump(client, upstream);
      back.join();
      ::close(upstream);
      ::close(client);
    });
    const int fd = test::connect_to_loopback(relay_port);
    std::string buffer(kBlock, '\0');
    for (std::size_t round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < kWindowBlocks; ++i) ::write(fd, block().data(), block().size());
      std::size_t back = 0;
      while (back < kWindowBlocks * kBlock) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        back += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
    // Draining until end of file waits for the half-close to travel through the relay and the echo
    // and back, so relay.join() finds both pumps finished.
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    relay.join();
    ::close(fd);
    ::close(listener);
    // A fixed count rather than a measured one: 2 × 128 × 4 × 65,536 = 67,108,864 bytes, both
    // directions, matching the tunnel's bytes_in plus bytes_out.
    relayed += 2 * kRounds * kWindowBlocks * kBlock;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(relayed));
}

// ---- the file push ----

// A fake SOC serving the 256 MiB file, in a forked child.
struct PushServer {
  pid_t child = -1;
  // The parent keeps the control pipe's write end open; closing it is the only signal that lets
  // the child leave.
  int control = -1;
  std::string base_url;
};
PushServer* push_server = nullptr;

PushServer start_push_server() {
  int ports[2];
  int control[2];
  // The ports pipe carries the child's bound port up to the parent; the control pipe carries
  // nothing and only signals the child's lifetime.
  if (::pipe(ports) != 0 || ::pipe(control) != 0) std::abort();
  const pid_t child = ::fork();
  // The child builds its fake SOC holding the 256 MiB file, reports the port, then blocks until
  // the control pipe reaches end of file; the inner scope destroys soc before _exit, which skips
  // the parent's static destructors.
  if (child == 0) {
    ::close(ports[0]);
    ::close(control[1]);
    {
      test::FakeSoc soc;
      test::serve_file_push(soc, "/files/big.bin", std::string(kPushBytes, 'p'));
      const std::uint16_t port = soc.port();
      [[maybe_unused]] ssize_t written = ::write(ports[1], &port, sizeof port);
      char byte = 0;
      while (::read(control[0], &byte, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(control[0]);
  std::uint16_t port = 0;
  // The parent blocks until the child reports its port; a short read or a failure aborts the run.
  if (::read(ports[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::abort();
  ::close(ports[0]);
  return PushServer{child, control[1], "https://127.0.0.1:" + std::to_string(port)};
}

// Given "VmRSS:   12345 kB", stod skips the spaces and stops at " kB", returning 12345; a missing
// field yields 0.
double status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void BM_file_push_256MiB(benchmark::State& state) {
  test::TempDir dir;
  SocEndpoint endpoint{push_server->base_url, false, [] { return std::string("bench"); }};
  TransferGuards guards{dir.path() / "state", std::nullopt};
  CommandParams params;
  params["remote_path"] = "/files/big.bin";
  params["local_path"] = (dir.path() / "big.bin").string();
  params["max_bytes"] = std::to_string(kPushBytes);
  double peak_above_idle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double idle = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak from the current size
    state.ResumeTiming();
    Result<std::string> pushed = run_file_transfer(endpoint, true, guards, "rmm_file_push", params);
    if (!pushed) {
      state.SkipWithError(pushed.error().what().c_str());
      break;
    }
    // VmHWM is the peak since the clear_refs reset; subtracting the idle level gives the push's
    // own growth, and the largest of the three iterations is kept.
    peak_above_idle = std::max(peak_above_idle, status_kib("VmHWM") - idle);
  }
  state.counters["peak_rss_above_idle_MiB"] = peak_above_idle / 1024.0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPushBytes));
}

void BM_curl_download_256MiB(benchmark::State& state) {
  test::TempDir dir;
  auto runner = make_system_process_runner();
  ProcessSpec curl;
  curl.program = "/usr/bin/curl";
  // -k skips certificate checks against the local HTTPS server, -s silences progress, and -o
  // writes to the temporary file.
  curl.args = {"-k", "-s", "-o", (dir.path() / "big.bin").string(), push_server->base_url + "/files/big.bin"};
  for (auto _ : state) {
    Result<ProcessOutcome> done = runner->run(curl);
    if (!done || !done->success()) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPushBytes));
}

BENCHMARK(BM_tunnel_relay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_tcp_relay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_file_push_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_curl_download_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Forked before any thread exists.
  PushServer server = start_push_server();
  // The pointer refers to a local in main, which outlives every benchmark run below.
  push_server = &server;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(server.control);
  // Closing the control end lets the child's read loop finish and exit; waitpid then reaps it.
  int status = 0;
  ::waitpid(server.child, &status, 0);
  return 0;
}
