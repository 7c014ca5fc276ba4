// The asynchronous runtime of a program: one io_context driven by a few threads for the
// coroutines, one thread pool for blocking work, and the small awaitable primitives the
// tasks share (cancellation token, mutex, read-write lock, sleep).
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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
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

// One io_context run by `io_threads` threads (0: the hardware concurrency) and one thread
// pool of `blocking_threads` threads (0: the same count) for blocking work. The threads
// start in the constructor and stop in shutdown() or the destructor.
class Runtime {
 public:
  explicit Runtime(std::size_t io_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // A fresh strand: every task gets its own, so that its steps never run in parallel.
  asio::any_io_executor make_strand() { return asio::make_strand(io_); }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Runs `task` on its own strand and waits for it from a thread that is not one of the
  // runtime's (typically main). An exception escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    auto done = asio::co_spawn(make_strand(), std::move(task), asio::use_future);
    return done.get();
  }

  // Stops the io threads (pending tasks are abandoned), then lets the blocking work that is
  // running finish and joins the pool. Idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  asio::thread_pool pool_;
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

// Resumes a suspended coroutine's handler on its own executor, never inline.
template <class Handler, class... Args>
void post_completion(Handler handler, Args... args) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// An exception escaping `fn` becomes an error: the exception's text, wrapped under
// `join_context` when that is not empty (e.g. "spawn_blocking join"). The context is a view,
// not a string, so that a call inside a co_await expression creates no temporary that needs
// destroying (see the GCC 12 note above); it must outlive the call, as a literal does.
// Callers keep `fn` in a named local for the same reason.
template <class F>
auto spawn_blocking(asio::thread_pool& pool, F fn, std::string_view join_context = {})
    -> asio::awaitable<detail::BlockingResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Out = detail::BlockingResult<R>;
  auto work = [](F f, std::string join) -> asio::awaitable<Out> {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        co_return Out{};
      } else {
        co_return Out(f());
      }
    } catch (...) {
      co_return std::unexpected<Error>(detail::join_error(std::current_exception(), join));
    }
  };
  std::string join_copy(join_context);
  auto task = work(std::move(fn), join_copy);
  try {
    // co_spawn on the pool (not post): the body runs there, and the completion comes back
    // through the awaiting coroutine's own executor.
    co_return co_await asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected<Error>(detail::join_error(std::current_exception(), join_copy));
  }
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
