// Holds a fake server's answer until the test lets it go. It gives up by itself after a
// while, so that a client that waits without bound fails its test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvi::test {

class Gate {
 public:
  explicit Gate(std::chrono::milliseconds give_up_after = std::chrono::seconds(20))
      : give_up_(give_up_after) {}

  // Called by the server: blocks until let go (true) or given up (false).
  bool wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    const bool released = changed_.wait_for(lock, give_up_, [this] { return open_; });
    if (!released) gave_up_ = true;
    return released;
  }
  // Lets every waiting and later server call through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once a server call has given up waiting.
  bool gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }
  // True once a server call waits at the gate; false when `timeout` passed first.
  bool wait_for_caller(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return waiting_ > 0; });
  }

 private:
  const std::chrono::milliseconds give_up_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool gave_up_ = false;
  int waiting_ = 0;
};

}  // namespace quorvi::test
