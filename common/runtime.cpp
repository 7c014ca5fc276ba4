/*
 * Thread management and awaitable primitives of the runtime. A BlockingPool keeps one job queue
 * under one mutex. submit starts a thread only when the waiting threads cannot absorb the queue.
 * Each thread counts itself idle while waiting in work() and, on leaving, moves itself to
 * finished_, to be joined by a later submit or by shutdown. Runtime runs one io_context, held
 * alive by a work guard, on its I/O threads, and stops them before draining the pool.
 * CancellationToken, AsyncMutex and AsyncRwLock park coroutine handlers as callbacks under a
 * std::mutex and resume them by posting to the handler's executor.
 */
#include "common/runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/system/error_code.hpp>

namespace quorvi {

std::thread start_system_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// ---- BlockingPool ----

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {
  // With a limit of zero, submit could never start a thread, so the limit is at least one.
  if (options_.max_threads == 0) options_.max_threads = 1;
  if (!options_.start_thread) options_.start_thread = start_system_thread;
}

BlockingPool::~BlockingPool() { shutdown(); }

Status BlockingPool::submit(Job& job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return fail("the blocking pool is shut down");
  // Threads that left work() since the last call are joined here, so exited threads do not pile up
  // between shutdowns.
  join_finished(lock);
  queue_.push_back(std::move(job));
  // A thread is started when the queue holds more jobs than there are threads waiting for
  // one; otherwise a waiting thread takes it.
  if (queue_.size() > idle_ && running_.size() < options_.max_threads) {
    // The placeholder is inserted first, so the new thread can be given its own list position;
    // list iterators stay valid while other entries are spliced away.
    auto self = running_.emplace(running_.end());
    try {
      // Under the lock: the new thread cannot leave work() before its handle is stored.
      *self = options_.start_thread([this, self] { work(self); });
    } catch (...) {
      // When other threads run, the job stays queued and submit still succeeds.
      running_.erase(self);
      if (running_.empty()) {
        // Nobody could ever take the job: hand it back.
        job = std::move(queue_.back());
        queue_.pop_back();
        Error cause = detail::join_error(std::current_exception(), {});
        return fail("cannot start a blocking thread: " + cause.what());
      }
      // The threads already running will take the job in turn.
    }
  }
  wake_.notify_one();
  return ok();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

// The thread counts as idle only while it waits, which is the count submit compares with the queue
// length. A thread beyond kept_threads waits at most idle_timeout.
void BlockingPool::work(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const auto ready = [this] { return !queue_.empty() || stopping_; };
    bool has_work = true;
    if (running_.size() <= options_.kept_threads) {
      // One of the kept: nothing to time out, so no wake-up until work or shutdown comes.
      wake_.wait(lock, ready);
    } else {
      has_work = wake_.wait_for(lock, options_.idle_timeout, ready);
    }
    --idle_;
    // A thread can time out while it is surplus and find itself among the kept at this check.
    // Example with kept_threads 1: two threads time out; the first leaves, running_ drops to 1,
    // and the second continues as the kept thread.
    if (!has_work && !stopping_ && running_.size() <= options_.kept_threads) continue;  // one of the kept
    // During shutdown, threads keep taking jobs until the queue is empty, so queued work is
    // drained rather than dropped.
    if (!has_work || queue_.empty()) break;  // idle too long, or shutting down with nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    // Were the job destroyed after lock(), a destructor that calls submit() would block on mutex_
    // held by this same thread.
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
  // A thread cannot join itself: its handle moves to finished_ for another thread to join. The
  // last one out wakes shutdown().
  finished_.splice(finished_.end(), running_, self);
  if (running_.empty()) all_gone_.notify_all();
}

void BlockingPool::join_finished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  Threads done;
  // Swapping under the lock hands each caller its own set of threads, which are then joined with
  // the lock released.
  done.swap(finished_);
  lock.unlock();
  // These threads have left work(): joining waits at most for their exit.
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  lock.lock();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  // From here submit refuses jobs; notify_all wakes every idle thread so it can drain the queue
  // and exit.
  stopping_ = true;
  wake_.notify_all();
  // Because threads exit only with an empty queue, this wait also covers every queued job. A
  // second call finds running_ empty and returns at once.
  all_gone_.wait(lock, [this] { return running_.empty(); });
  join_finished(lock);
}

// ---- Runtime ----

Runtime::Runtime(std::size_t io_threads) : Runtime(Options{.io_threads = io_threads, .blocking = {}}) {}

// The work guard keeps io_.run() from returning while there is nothing to do, until shutdown
// resets it.
Runtime::Runtime(Options options) : pool_(options.blocking), work_(asio::make_work_guard(io_)) {
  const std::size_t n = std::max<std::size_t>(1, options.io_threads);
  const ThreadStart& start =
      options.blocking.start_thread ? options.blocking.start_thread : start_system_thread;
  threads_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) threads_.push_back(start([this] { io_.run(); }));
  } catch (...) {
    shutdown();  // the threads already started are stopped and joined
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  try {
    // Only std::exception is turned into an error; the constructor has already stopped the threads
    // it started.
    return std::make_unique<Runtime>(std::move(options));
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("failed to start the runtime"));
  }
}

void Runtime::shutdown() {
  // The flag makes the destructor a no-op after an explicit shutdown.
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  // stop() makes run() return even with handlers pending. The I/O threads are joined before the
  // pool, so blocking work still runs to completion after the I/O side is gone.
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  pool_.shutdown();
}

namespace detail {

Error join_error(std::exception_ptr failure, const std::string& join_context) {
  // The exception's text, with "blocking task" as the fallback text, is wrapped under the context.
  return join_error(Error(exception_text(failure, "blocking task")), join_context);
}

Error join_error(Error failure, const std::string& join_context) {
  if (join_context.empty()) return failure;
  return std::move(failure).context(join_context);
}

}  // namespace detail

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // With use_awaitable, a cancelled wait ends this coroutine with an exception rather than
  // returning.
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- CancellationToken ----

struct CancellationToken::State {
  using Waiter = std::move_only_function<void(boost::system::error_code)>;

  std::mutex mutex;
  // cancelled is atomic so is_cancelled() reads it without the lock, but it is written under the
  // mutex, so registration and cancel() cannot interleave.
  std::atomic<bool> cancelled{false};
  // Each waiter gets its own key, so a per-operation cancellation removes only its own entry.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Waiter> waiters;

  // Removes and returns one waiter, if it is still registered.
  Waiter take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = waiters.find(id);
    // Empty when cancel() has already taken the waiter, so each waiter runs at most once.
    if (it == waiters.end()) return {};
    Waiter w = std::move(it->second);
    waiters.erase(it);
    return w;
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, State::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first call swaps the waiters out; later calls return at once. The waiters are run
    // after the lock is released.
    if (state_->cancelled.load()) return;
    state_->cancelled.store(true);
    woken.swap(state_->waiters);
  }
  for (auto& [id, waiter] : woken) waiter(boost::system::error_code{});
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

asio::awaitable<void> CancellationToken::wait() const {
  // Already cancelled: completes without suspending. The frame's copy of the shared state keeps it
  // alive during the suspension.
  if (state_->cancelled.load()) co_return;
  const std::shared_ptr<State> owned = state_;
  // GCC 12 may destroy temporaries of a co_await expression twice, so the initiation
  // captures only a pointer to the frame's own copy.
  const std::shared_ptr<State>* shared = &owned;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [shared](auto handler) {
        const std::shared_ptr<State>& state = *shared;
        // Resumes the waiter on its own executor; the cancellation handler we installed is
        // removed there, in the waiter's context, before it goes on.
        auto resume = [](auto h, boost::system::error_code ec) {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), ec]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };
        // The check and the registration happen under the same lock cancel() takes, so a cancel in
        // between cannot be missed.
        std::unique_lock lock(state->mutex);
        if (state->cancelled.load()) {
          lock.unlock();
          resume(std::move(handler), boost::system::error_code{});
          return;
        }
        const std::uint64_t id = state->next_id++;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // The slot handler holds only a weak reference, so it keeps no state alive. It completes
          // its waiter with operation_aborted, which use_awaitable raises in the waiting
          // coroutine; a waiter already taken by cancel() is left alone.
          slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            if (auto waiter = s->take(id)) waiter(asio::error::operation_aborted);
          });
        }
        state->waiters.emplace(id, [h = std::move(handler), resume](boost::system::error_code ec) mutable {
          resume(std::move(h), ec);
        });
      },
      asio::use_awaitable);
}

// ---- AsyncMutex ----

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  // owner_ is cleared before unlock, so a second release or the destructor does nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  // locked_ is false only with no waiters, since unlock() hands the lock over otherwise.
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (Guard guard = try_lock(); guard.owns_lock()) co_return guard;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        // The lock may have been freed between try_lock and this point, so it is tested again
        // under mutex_.
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          detail::post_completion(std::move(handler));
          return;
        }
        waiters_.emplace_back([h = std::move(handler)]() mutable { detail::post_completion(std::move(h)); });
      },
      asio::use_awaitable);
  // The unlocking side handed the lock over to us before resuming us.
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    // With no waiters, the lock becomes free; otherwise locked_ stays true for the next holder.
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Hand the lock straight to the oldest waiter: it stays locked, so nobody can overtake.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

// ---- AsyncRwLock ----

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock_write();
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  {
    std::lock_guard lock(mutex_);
    // A new reader enters only when nobody is queued. Example: with a reader holding the lock and
    // a writer queued, a second reader queues behind the writer.
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return ReadGuard(this);
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        if (!writer_ && waiters_.empty()) {
          ++readers_;
          lock.unlock();
          detail::post_completion(std::move(handler));
          return;
        }
        waiters_.push_back(
            Waiter{false, [h = std::move(handler)]() mutable { detail::post_completion(std::move(h)); }});
      },
      asio::use_awaitable);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  {
    std::lock_guard lock(mutex_);
    // A writer needs no holder and no queue at all.
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        if (!writer_ && readers_ == 0 && waiters_.empty()) {
          writer_ = true;
          lock.unlock();
          detail::post_completion(std::move(handler));
          return;
        }
        waiters_.push_back(
            Waiter{true, [h = std::move(handler)]() mutable { detail::post_completion(std::move(h)); }});
      },
      asio::use_awaitable);
  co_return WriteGuard(this);
}

std::vector<std::move_only_function<void()>> AsyncRwLock::grant_locked() {
  std::vector<std::move_only_function<void()>> granted;
  // Consecutive readers at the head are all granted; a writer is granted only when the lock is
  // free, and granting stops after it. Example: after a write, a queue [R, R, W, R] grants both
  // readers; W and the reader behind it wait.
  while (!waiters_.empty()) {
    Waiter& next = waiters_.front();
    if (next.writer) {
      if (writer_ || readers_ != 0) break;
      writer_ = true;
      granted.push_back(std::move(next.resume));
      waiters_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    granted.push_back(std::move(next.resume));
    waiters_.pop_front();
  }
  return granted;
}

void AsyncRwLock::unlock_read() {
  std::vector<std::move_only_function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    // Only the last reader out lets the queue advance.
    if (readers_ == 0) granted = grant_locked();
  }
  for (auto& resume : granted) resume();
}

void AsyncRwLock::unlock_write() {
  std::vector<std::move_only_function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    granted = grant_locked();
  }
  for (auto& resume : granted) resume();
}

}  // namespace quorvi
