// The asynchronous runtime of a program: one io_context driven by one or two threads for the
// coroutines, a blocking pool that grows with demand for blocking work, and the small
// awaitable primitives the tasks share (cancellation token, mutex, read-write lock, sleep).
//
// Two GCC 12 coroutine traps met here:
// - A lambda coroutine keeps its captures in the lambda object, not in the frame: a
//   capturing lambda must outlive its coroutine (name it; never `[&]{...}()` on a task
//   that is spawned and left running). Pass what the task needs as parameters instead.
// - Temporaries with non-trivial destructors inside a `co_await` expression may be
//   destroyed twice. Keep such values in named locals; awaitables themselves are safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/awaitable.h"
#include "common/error.h"

namespace quorvi {

// Starts a thread running `body`; throws std::system_error when the system refuses one.
using ThreadStart = std::function<std::thread(std::function<void()>)>;
std::thread start_system_thread(std::function<void()> body);

struct BlockingPoolOptions {
  std::size_t max_threads = 512;
  std::chrono::milliseconds idle_timeout{5000};  // a thread idle this long exits...
  std::size_t kept_threads = 0;                  // ...unless no more than this many are left
  ThreadStart start_thread = start_system_thread;
};

// A pool for blocking work that grows with demand: it starts with no thread, starts one
// whenever a job arrives and no thread is free to take it (up to `max_threads`), and lets a
// thread that has waited `idle_timeout` for work exit, down to `kept_threads` threads that
// stay for the next burst. Beyond `max_threads` busy threads a job waits in the queue; no job
// is dropped.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  using Options = BlockingPoolOptions;

  explicit BlockingPool(Options options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`, taking it from the caller. Fails, leaving `job` with the caller, after
  // shutdown or when no thread can be started and none is running to take it later.
  Status submit(Job& job);

  // The threads alive now, busy or idle.
  std::size_t thread_count() const;

  // Lets every queued and running job finish, then joins every thread. Idempotent.
  void shutdown();

 private:
  using Threads = std::list<std::thread>;

  void work(Threads::iterator self);
  void join_finished(std::unique_lock<std::mutex>& lock);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // a job arrived, or shutdown began
  std::condition_variable all_gone_;  // the last thread left
  std::deque<Job> queue_;
  Threads running_;   // threads inside work()
  Threads finished_;  // threads that left work(), to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Two I/O threads by default. Nothing blocks on them, so one would carry the coroutines; the
// second keeps timers and socket completions moving while the first is busy with a CPU-bound
// step (building or checking JSON, verifying a signature). More threads would only add
// contention and memory: the heavy work is on the blocking pool.
inline constexpr std::size_t kDefaultRuntimeIoThreads = 2;

struct RuntimeOptions {
  std::size_t io_threads = kDefaultRuntimeIoThreads;
  BlockingPoolOptions blocking;
};

// One io_context run by `io_threads` threads and one blocking pool. The I/O threads start in
// the constructor (through the pool's start_thread) and stop in shutdown() or the destructor.
class Runtime {
 public:
  static constexpr std::size_t kDefaultIoThreads = kDefaultRuntimeIoThreads;
  using Options = RuntimeOptions;

  // Throws std::system_error when a thread cannot be started; programs use create().
  explicit Runtime(std::size_t io_threads = kDefaultIoThreads);
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime, or the error that kept its threads from starting.
  static Result<std::unique_ptr<Runtime>> create(Options options = {});

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // A fresh strand: every task gets its own, so that its steps never run in parallel.
  asio::any_io_executor make_strand() { return asio::make_strand(io_); }
  BlockingPool& blocking_pool() { return pool_; }

  // Runs `task` on its own strand and waits for it from a thread that is not one of the
  // runtime's (typically main). An exception escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto done = asio::co_spawn(make_strand(), std::move(task), asio::use_future);
    return done.get();
  }

  // Stops the io threads (pending tasks are abandoned), then lets the blocking work that is
  // queued or running finish and joins the pool. Idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  BlockingPool pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// What spawn_blocking yields for a function returning R: R itself when it is already a
// Result, Status for void, Result<R> otherwise.
template <class R>
using BlockingResult =
    std::conditional_t<IsResult<R>::value, R, std::conditional_t<std::is_void_v<R>, Status, Result<R>>>;

Error join_error(std::exception_ptr failure, const std::string& join_context);
Error join_error(Error failure, const std::string& join_context);

// Resumes a suspended coroutine's handler on its own executor, never inline.
template <class Handler, class... Args>
void post_completion(Handler handler, Args... args) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex,
             [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result,
// never inline. An exception escaping `fn`, or a pool that cannot take the job, becomes an
// error: the failure's text, wrapped under `join_context` when that is not empty (e.g.
// "spawn_blocking join"). The context is a view, not a string, so that a call inside a
// co_await expression creates no temporary that needs destroying (see the GCC 12 note above);
// it must outlive the call, as a literal does. Callers keep `fn` in a named local for the
// same reason.
template <class F>
auto spawn_blocking(BlockingPool& pool, F fn, std::string_view join_context = {})
    -> asio::awaitable<detail::BlockingResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Out = detail::BlockingResult<R>;
  std::string join(join_context);
  // The initiation captures only references to this frame's locals (trivial to destroy).
  auto initiate = [&pool, &fn, &join](auto handler) {
    using Handler = decltype(handler);
    struct Pending {
      Handler handler;
      F fn;
      std::string join;
    };
    auto pending = std::make_unique<Pending>(Pending{std::move(handler), std::move(fn), join});
    Pending* raw = pending.get();
    BlockingPool::Job job = [pending = std::move(pending)]() mutable {
      Out out = [&]() -> Out {
        try {
          if constexpr (std::is_void_v<R>) {
            pending->fn();
            return Out{};
          } else {
            return Out(pending->fn());
          }
        } catch (...) {
          return fail(detail::join_error(std::current_exception(), pending->join));
        }
      }();
      detail::post_completion(std::move(pending->handler), std::move(out));
    };
    if (Status submitted = pool.submit(job); !submitted) {
      Out refused = std::unexpected<Error>(detail::join_error(std::move(submitted.error()), raw->join));
      detail::post_completion(std::move(raw->handler), std::move(refused));
    }
  };
  Out out =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(initiate, asio::use_awaitable);
  co_return out;
}

// Completes after `duration` on the calling coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// A shareable stop signal: every copy refers to one flag that is set once and never cleared.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Completes when the token is cancelled (at once when it already is). The wait itself
  // honours Asio per-operation cancellation (e.g. the losing side of `||`), then failing
  // with operation_aborted.
  asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An awaitable mutual exclusion lock, granted in request order. A coroutine holds it across
// co_await without blocking a thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    bool owns_lock() const { return owner_ != nullptr; }
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it; an empty guard otherwise.
  Guard try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// An awaitable read-write lock: readers share it, a writer holds it alone. Requests are
// served in order, so a waiting writer holds back readers that come after it.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { release(); }
    bool owns_lock() const { return owner_ != nullptr; }
    void release();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { release(); }
    bool owns_lock() const { return owner_ != nullptr; }
    void release();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();

 private:
  struct Waiter {
    bool writer;
    std::move_only_function<void()> resume;
  };

  void unlock_read();
  void unlock_write();
  // Grants the lock to the waiters at the head of the queue that can have it now; returns
  // their resumptions, to be run once mutex_ is released.
  std::vector<std::move_only_function<void()>> grant_locked();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace quorvi
