/*
 * Tests the coroutine runtime: Runtime's io threads and block_on, AsyncMutex, AsyncRwLock,
 * CancellationToken, spawn_blocking and BlockingPool. Race tests use several io threads and start
 * each task on a strand of its own, so tasks really run in parallel. Ordering tests use one io
 * thread, where tasks interleave only at the suspension points that `yield` creates. Every wait is
 * bounded by kHang, so a hang fails the test instead of stalling it. Gate produces pool jobs that
 * park until opened, letting tests count how many run at once and check that shutdown waits for
 * them.
 */
#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace quorvi {
namespace {

using namespace std::chrono_literals;

// Generous bound: only proves that something finished instead of hanging.
constexpr auto kHang = 60s;

// Reposts the coroutine's continuation to its own executor. The coroutine suspends, other ready
// handlers run first, and then it resumes.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Starts `task` on a strand of its own and returns its completion.
template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> task) {
  // With a strand per task, tasks on a multi-thread runtime can run at the same time. use_future
  // rethrows a task's exception from get().
  return asio::co_spawn(rt.make_strand(), std::move(task), asio::use_future);
}

// The ASSERT returns only from this helper. A task's exception resurfaces through get() and fails
// the test.
template <class T>
void wait_all(std::vector<std::future<T>>& futures) {
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
    f.get();
  }
}

// block_on hands back the task's co_return value, and an exception thrown in the task escapes from
// block_on.
TEST(RuntimeTest, BlockOnReturnsTheValueAndRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  }()),
               std::runtime_error);
}

// Each round reads the counter, suspends while holding the lock, and then writes back. Without
// exclusion, two tasks could read the same value and one increment would be lost. 32 tasks × 50
// rounds must give exactly 1600. The final try_lock proves that no guard leaked.
TEST(AsyncMutexTest, ContendingCoroutinesOnSeveralThreadsLoseNoUpdate) {
  Runtime rt(4);
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: only the lock protects it
  constexpr int kTasks = 32;
  constexpr int kRounds = 50;
  // Coroutine lambdas are named so that their captures outlive the coroutines.
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      long seen = counter;
      co_await yield();  // hold the lock across a suspension
      counter = seen + 1;
    }
  };
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(start(rt, body()));
  wait_all(tasks);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

// On one io thread, each spawned waiter runs up to its lock request during the following yield.
// The waiters therefore queue in spawn order, and FIFO service gives 0..4.
TEST(AsyncMutexTest, WaitersAreServedInRequestOrder) {
  Runtime rt(1);
  AsyncMutex mutex;
  std::vector<int> order;
  int finished = 0;
  auto waiter = [&](int i) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(i);
    ++finished;
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, waiter(i), asio::detached);
      co_await yield();  // let waiter i queue before i + 1 starts
    }
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    // Giving up the held guard lets the queued waiters in. The loop keeps block_on's task alive by
    // yielding until all five have run.
    held.release();
    while (finished < 5) co_await yield();
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A moved-from guard no longer owns the lock, so the lock is released once, when `moved` leaves
// the scope.
TEST(AsyncMutexTest, GuardReleasesOnScopeExitAndMove) {
  Runtime rt(1);
  AsyncMutex mutex;
  rt.block_on([&]() -> asio::awaitable<void> {
    {
      auto guard = co_await mutex.lock();
      EXPECT_FALSE(mutex.try_lock().owns_lock());
      AsyncMutex::Guard moved = std::move(guard);
      EXPECT_FALSE(guard.owns_lock());
      EXPECT_TRUE(moved.owns_lock());
    }
    EXPECT_TRUE(mutex.try_lock().owns_lock());
  }());
}

// A reader can finish only once all eight hold the read lock together, when the eighth cancels
// `all_inside`, which serves as a one-shot latch. If readers excluded each other, the first would
// wait forever and wait_all would fail at kHang.
TEST(AsyncRwLockTest, ReadersOverlap) {
  Runtime rt(4);
  AsyncRwLock lock;
  CancellationToken all_inside;
  std::atomic<int> inside{0};
  constexpr int kReaders = 8;
  auto reader = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    if (++inside == kReaders) all_inside.cancel();
    // Every reader waits, holding its lock, until all of them hold it together.
    co_await all_inside.wait();
  };
  std::vector<std::future<void>> readers;
  for (int r = 0; r < kReaders; ++r) readers.push_back(start(rt, reader()));
  wait_all(readers);
}

// Writers check that they are alone with no reader inside, and readers check that no writer is
// inside; any breach counts a violation. A read, yield, write cycle under the write lock must
// reach 8 × 40 = 320.
TEST(AsyncRwLockTest, WriterExcludesReadersAndWritersAndLosesNoUpdate) {
  Runtime rt(4);
  AsyncRwLock lock;
  long value = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  constexpr int kWriters = 8;
  constexpr int kReaders = 8;
  constexpr int kRounds = 40;
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await lock.write();
      if (++writers_inside != 1 || readers_inside.load() != 0) ++violations;
      long seen = value;
      co_await yield();
      value = seen + 1;
      --writers_inside;
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await lock.read();
      ++readers_inside;
      if (writers_inside.load() != 0) ++violations;
      co_await yield();
      --readers_inside;
    }
  };
  std::vector<std::future<void>> tasks;
  for (int w = 0; w < kWriters; ++w) tasks.push_back(start(rt, writer()));
  for (int r = 0; r < kReaders; ++r) tasks.push_back(start(rt, reader()));
  wait_all(tasks);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(value, kWriters * kRounds);
}

// With one read lock held, a writer queues and then a reader arrives. The late reader must not
// share the existing read lock past the queued writer. After the first reader lets go, the writer
// runs in full before the late reader.
TEST(AsyncRwLockTest, WaitingWriterGoesBeforeLaterReaders) {
  Runtime rt(1);
  AsyncRwLock lock;
  std::vector<std::string> order;
  int finished = 0;
  auto writer = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    order.push_back("writer");
    co_await yield();
    order.push_back("writer done");
    ++finished;
  };
  auto late_reader = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    order.push_back("late reader");
    ++finished;
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await lock.read();
    asio::co_spawn(ex, writer(), asio::detached);
    co_await yield();
    asio::co_spawn(ex, late_reader(), asio::detached);
    for (int i = 0; i < 5; ++i) co_await yield();
    EXPECT_TRUE(order.empty()) << "the writer must wait for the first reader, the late reader for the writer";
    first.release();
    while (finished < 2) co_await yield();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "late reader"}));
}

// Each waiter receives a copy of the token, and the copies share state, so one cancel wakes all 32
// across four threads. A wait that starts after the cancel completes at once, so the final
// block_on returns.
TEST(CancellationTokenTest, CancelWakesEveryWaiterOnEveryThread) {
  Runtime rt(4);
  CancellationToken token;
  std::atomic<int> woken{0};
  auto waiter = [&](CancellationToken copy) -> asio::awaitable<void> {
    co_await copy.wait();
    EXPECT_TRUE(copy.is_cancelled());
    ++woken;
  };
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 32; ++i) waiters.push_back(start(rt, waiter(token)));
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  token.cancel();  // a second cancel is harmless
  wait_all(waiters);
  EXPECT_EQ(woken.load(), 32);
  // A wait after the cancellation completes at once.
  rt.block_on(token.wait());
}

// The cancel comes from a plain OS thread racing with a wait on the io threads. Over 200 rounds,
// the wait must finish whether it registered before or after the cancel.
TEST(CancellationTokenTest, CancelRacingWithWaitNeverLosesTheWakeUp) {
  Runtime rt(4);
  for (int round = 0; round < 200; ++round) {
    CancellationToken token;
    auto waiter = start(rt, token.wait());
    std::thread canceller([token] { token.cancel(); });
    canceller.join();
    ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready) << "round " << round;
    waiter.get();
  }
}

// The `||` operator completes with the first operation to finish and cancels the other. Index 1
// means the 1 ms sleep won. Cancelling the wait operation does not cancel the token.
TEST(CancellationTokenTest, WaitGivesWayWhenItsOperationIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  CancellationToken token;
  auto result = rt.block_on([&]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
    co_return co_await (token.wait() || sleep_for(1ms));
  }());
  EXPECT_EQ(result.index(), 1u);
  EXPECT_FALSE(token.is_cancelled());
  // The abandoned wait left nothing behind: a later cancel still wakes a new waiter.
  auto waiter = start(rt, token.wait());
  token.cancel();
  ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready);
}

// The work reports whether its thread is running the io_context. The continuation must resume on
// an io thread and on the same strand the coroutine started on.
TEST(SpawnBlockingTest, RunsOffTheIoThreadsAndResumesOnTheCallersStrand) {
  Runtime rt(2);
  struct Seen {
    Result<bool> work_off_io = false;
    bool resumed_on_io = false;
    bool resumed_on_own_strand = false;
  };
  Seen seen = rt.block_on([&]() -> asio::awaitable<Seen> {
    auto strand = co_await asio::this_coro::executor;
    Seen s;
    s.work_off_io = co_await spawn_blocking(rt.blocking_pool(),
                                            [&] { return !rt.io().get_executor().running_in_this_thread(); });
    s.resumed_on_io = rt.io().get_executor().running_in_this_thread();
    // target<> yields nullptr when the coroutine's executor is not an io_context strand, which
    // fails the check.
    auto* own = strand.target<asio::strand<asio::io_context::executor_type>>();
    s.resumed_on_own_strand = own != nullptr && own->running_in_this_thread();
    co_return s;
  }());
  ASSERT_TRUE(seen.work_off_io.has_value());
  EXPECT_TRUE(*seen.work_off_io) << "the blocking work ran on an io thread";
  EXPECT_TRUE(seen.resumed_on_io);
  EXPECT_TRUE(seen.resumed_on_own_strand) << "resumed outside the caller's strand";
}

// Work that returns a Result passes its own error through unchanged. A thrown exception becomes an
// Error whose message is the context string and whose single cause is the exception's message.
// Without a context, the exception's message is the whole error.
TEST(SpawnBlockingTest, ResultsPassThroughAndExceptionsBecomeTheJoinError) {
  Runtime rt(2);
  auto& pool = rt.blocking_pool();

  Result<std::string> own_error = rt.block_on(spawn_blocking(
      pool, []() -> Result<std::string> { return fail("scan failed"); }, "spawn_blocking join"));
  ASSERT_FALSE(own_error.has_value());
  EXPECT_EQ(own_error.error(), Error("scan failed")) << "the work's own error is returned unchanged";

  Result<int> thrown = rt.block_on(spawn_blocking(
      pool, []() -> int { throw std::runtime_error("boom"); }, "spawn_blocking join"));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().what(), "spawn_blocking join");
  EXPECT_EQ(thrown.error().causes(), (std::vector<std::string>{"boom"}));

  Status bare = rt.block_on(spawn_blocking(pool, [] { throw std::logic_error("bare failure"); }));
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), Error("bare failure")) << "without a context the join failure stands alone";

  // The pool keeps working after a failure.
  Result<int> next = rt.block_on(spawn_blocking(
      pool, [] { return 7; }, "spawn_blocking join"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 7);
}

// ---- BlockingPool ----

// Waits until `done` holds, polling; false after kHang.
template <class Pred>
bool eventually(Pred done) {
  // Polls every 5 ms and gives up once kHang has passed.
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Jobs that block until released, counting how many are inside at once.
class Gate {
 public:
  // The job counts itself inside and notifies under the mutex so that wait_inside sees it, then
  // parks until open_ is set. `finished_` is bumped after the lock is dropped.
  BlockingPool::Job job() {
    return [this] {
      {
        std::unique_lock lock(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      ++finished_;
    };
  }
  int finished() const { return finished_.load(); }
  // Waits up to kHang for at least n jobs to be parked at once.
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHang, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
  std::atomic<int> finished_{0};
};

// Runs `stop` while the gate's jobs are still blocked, opening the gate a little later from
// another thread: `stop` must wait for them.
template <class Stop>
void stop_while_blocked(Gate& gate, Stop stop) {
  // The 20 ms delay lets `stop` begin while the jobs are still parked. If `stop` returned without
  // waiting for them, the finished counts checked afterwards would be short.
  std::thread opener([&gate] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  stop();
  opener.join();
}

// Jobs are passed as lvalues because submit leaves a refused job with the caller. The ASSERT stops
// only this helper.
void submit_all(BlockingPool& pool, Gate& gate, int count) {
  for (int i = 0; i < count; ++i) {
    BlockingPool::Job job = gate.job();
    ASSERT_TRUE(pool.submit(job).has_value());
  }
}

// A default pool starts empty and adds a thread for each job that finds none free, so 64 parked
// jobs need 64 threads.
TEST(BlockingPoolTest, StartsWithNoThreadAndGrowsUntilEveryBlockedJobRuns) {
  BlockingPool pool;
  EXPECT_EQ(pool.thread_count(), 0u);
  Gate gate;
  submit_all(pool, gate, 64);
  EXPECT_TRUE(gate.wait_inside(64)) << "only " << gate.inside() << " of 64 jobs ran at once";
  EXPECT_EQ(pool.thread_count(), 64u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return gate.finished() == 64; }));
}

// After 50 ms idle, every thread exits, and a later submit starts a thread again.
TEST(BlockingPoolTest, IdleThreadsExitAndNewWorkStartsThemAgain) {
  BlockingPool pool({.max_threads = 512, .idle_timeout = 50ms});
  Gate gate;
  submit_all(pool, gate, 8);
  ASSERT_TRUE(gate.wait_inside(8));
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }))
      << pool.thread_count() << " threads stayed";
  EXPECT_EQ(gate.finished(), 8);

  std::atomic<bool> ran{false};
  BlockingPool::Job again = [&ran] { ran = true; };
  ASSERT_TRUE(pool.submit(again).has_value());
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// With kept_threads = 2, only the four extra threads exit when idle. The counting starter shows
// that later jobs, submitted one at a time, reuse the kept threads: six starts in all. shutdown
// joins the kept two as well.
TEST(BlockingPoolTest, KeptThreadsOutliveTheIdleTimeoutAndTakeTheNextJobs) {
  std::atomic<int> started{0};
  auto counting = [&started](std::function<void()> body) {
    ++started;
    return start_system_thread(std::move(body));
  };
  BlockingPool pool({.max_threads = 512, .idle_timeout = 20ms, .kept_threads = 2, .start_thread = counting});
  Gate gate;
  submit_all(pool, gate, 6);
  ASSERT_TRUE(gate.wait_inside(6));
  gate.open();
  // The four beyond the kept two leave once idle; the two stay through many idle timeouts.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 2; })) << pool.thread_count() << " threads";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.thread_count(), 2u);
  ASSERT_EQ(started.load(), 6);

  // Work that comes later, one job at a time as a pass gives it, starts no thread.
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> ran{false};
    BlockingPool::Job job = [&ran] { ran = true; };
    ASSERT_TRUE(pool.submit(job).has_value());
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
  }
  EXPECT_EQ(started.load(), 6);
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
}

// With default options, 512 jobs run at once and the other 88 wait in the queue. After 20 ms there
// are still 512 inside, and once the gate opens all 600 finish.
TEST(BlockingPoolTest, JobsBeyondTheThreadLimitWaitAndAllComplete) {
  BlockingPool pool;
  Gate gate;
  submit_all(pool, gate, 600);
  ASSERT_TRUE(gate.wait_inside(512));
  EXPECT_EQ(pool.thread_count(), 512u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate.inside(), 512) << "a job ran beyond the thread limit";
  gate.open();
  EXPECT_TRUE(eventually([&] { return gate.finished() == 600; })) << gate.finished() << " of 600 finished";
}

// Two threads take two of the five jobs and three are queued. shutdown waits for all five and
// joins both threads. A second call does nothing. A later submit is refused, and the job is not
// moved from.
TEST(BlockingPoolTest, ShutdownLetsRunningAndQueuedJobsFinishAndJoinsEveryThread) {
  BlockingPool pool({.max_threads = 2, .idle_timeout = 5000ms});
  Gate gate;
  submit_all(pool, gate, 5);
  ASSERT_TRUE(gate.wait_inside(2));
  stop_while_blocked(gate, [&pool] { pool.shutdown(); });
  EXPECT_EQ(gate.finished(), 5);
  EXPECT_EQ(pool.thread_count(), 0u);
  pool.shutdown();  // idempotent

  BlockingPool::Job late = [] {};
  Status refused = pool.submit(late);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "the blocking pool is shut down");
  EXPECT_TRUE(static_cast<bool>(late)) << "a refused job stays with the caller";
}

// Stands in for a failing thread start by throwing the same system_error that std::thread throws
// when it cannot create a thread.
std::thread refuse_thread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// No thread can ever start, so the job never runs. spawn_blocking turns that into its join error
// with a single "cannot start a blocking thread" cause.
TEST(BlockingPoolTest, AJobNoThreadCanTakeBecomesTheJoinError) {
  Runtime rt(Runtime::Options{.io_threads = 1, .blocking = {}});
  BlockingPool refusing({.max_threads = 4, .idle_timeout = 5000ms, .start_thread = refuse_thread});
  Result<int> refused = rt.block_on(spawn_blocking(
      refusing, [] { return 1; }, "spawn_blocking join"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "spawn_blocking join");
  ASSERT_EQ(refused.error().causes().size(), 1u);
  EXPECT_TRUE(refused.error().causes()[0].starts_with("cannot start a blocking thread: "))
      << refused.error().causes()[0];
}

// A thread that fails to start makes create fail, with the system_error's message as the only
// cause.
TEST(RuntimeTest, CreateReportsAThreadThatCannotStart) {
  Result<std::unique_ptr<Runtime>> made =
      Runtime::create({.io_threads = 2, .blocking = {.start_thread = refuse_thread}});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().what(), "failed to start the runtime");
  EXPECT_EQ(
      made.error().causes(),
      (std::vector<std::string>{std::make_error_code(std::errc::resource_unavailable_try_again).message()}));
}

TEST(RuntimeTest, CreateStopsTheThreadsStartedBeforeOneFails) {
  std::atomic<int> started{0};
  ThreadStart second_fails = [&started](std::function<void()> body) {
    // Post-increment means the second call (started == 1) throws, while the first starts a real
    // thread; `started` ends at 2. create must join that first thread before failing, because a
    // joinable std::thread that is destroyed calls std::terminate.
    if (started++ == 1) refuse_thread(body);
    return std::thread(std::move(body));
  };
  Result<std::unique_ptr<Runtime>> made =
      Runtime::create({.io_threads = 2, .blocking = {.start_thread = second_fails}});
  ASSERT_FALSE(made.has_value()) << "the first thread must be joined, not leaked";
  EXPECT_EQ(started.load(), 2);

  Result<std::unique_ptr<Runtime>> fine = Runtime::create();
  ASSERT_TRUE(fine.has_value()) << fine.error().report();
  EXPECT_EQ((*fine)->block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);
}

// Runtime shutdown also waits for the three parked blocking jobs and leaves the pool with no
// threads.
TEST(RuntimeTest, ShutdownWaitsForRunningBlockingWork) {
  Runtime rt(1);
  Gate gate;
  submit_all(rt.blocking_pool(), gate, 3);
  ASSERT_TRUE(gate.wait_inside(3));
  stop_while_blocked(gate, [&rt] { rt.shutdown(); });
  EXPECT_EQ(gate.finished(), 3);
  EXPECT_EQ(rt.blocking_pool().thread_count(), 0u);
}

}  // namespace
}  // namespace quorvi
