#include "common/runtime.h"

#include <algorithm>
#include <atomic>

#include <boost/system/error_code.hpp>

namespace quorvi {

namespace {

std::size_t thread_count(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : pool_(thread_count(blocking_threads)), work_(asio::make_work_guard(io_)) {
  const std::size_t n = thread_count(io_threads);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  pool_.stop();
  pool_.join();
}

namespace detail {

Error join_error(std::exception_ptr failure, const std::string& join_context) {
  Error error(exception_text(failure, "blocking task"));
  if (join_context.empty()) return error;
  return std::move(error).context(join_context);
}

}  // namespace detail

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- CancellationToken ----

struct CancellationToken::State {
  using Waiter = std::move_only_function<void(boost::system::error_code)>;

  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Waiter> waiters;

  // Removes and returns one waiter, if it is still registered.
  Waiter take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = waiters.find(id);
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
    if (state_->cancelled.load()) return;
    state_->cancelled.store(true);
    woken.swap(state_->waiters);
  }
  for (auto& [id, waiter] : woken) waiter(boost::system::error_code{});
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

asio::awaitable<void> CancellationToken::wait() const {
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
        std::unique_lock lock(state->mutex);
        if (state->cancelled.load()) {
          lock.unlock();
          resume(std::move(handler), boost::system::error_code{});
          return;
        }
        const std::uint64_t id = state->next_id++;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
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
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (Guard guard = try_lock(); guard.owns_lock()) co_return guard;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          detail::post_completion(std::move(handler));
          return;
        }
        waiters_.emplace_back(
            [h = std::move(handler)]() mutable { detail::post_completion(std::move(h)); });
      },
      asio::use_awaitable);
  // The unlocking side handed the lock over to us before resuming us.
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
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
