// A bounded first-in-first-out channel between the daemon's tasks, with counted sending
// ends: it stays open while a sending end exists; once the last one is released the
// receiver gets the values still queued and then learns that the channel is closed.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "common/runtime.h"

namespace quorvi::dlp {

template <class T>
class Channel {
  // An empty value is the end marker that the last sending end leaves behind.
  using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

  struct State {
    State(asio::any_io_executor executor, std::size_t capacity) : queue(std::move(executor), capacity) {}
    Queue queue;
    std::atomic<std::size_t> senders{0};
    std::atomic<bool> ended{false};  // the last sending end is gone
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { take(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Moves `value` into the channel, waiting while it is full. False when the receiver has
    // gone. (A reference, so that no temporary lives in the caller's co_await expression.)
    asio::awaitable<bool> send(T& value) {
      std::optional<T> item(std::move(value));
      auto [ec] = co_await state_->queue.async_send(boost::system::error_code{}, std::move(item),
                                                    asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    }

    // Gives this sending end up; the last one closes the channel behind the queued values.
    void release() {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      if (state->senders.fetch_sub(1) != 1) return;
      // The marker is set before it is sent: when the queue is full, the receiver sees the
      // flag once it has emptied the queue.
      state->ended = true;
      (void)state->queue.try_send(boost::system::error_code{}, std::optional<T>());
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { take(); }
    void take() {
      if (state_) state_->senders.fetch_add(1);
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    // The next value; nullopt once the channel is closed and empty, or cancelled.
    asio::awaitable<std::optional<T>> receive() {
      if (state_->ended && !state_->queue.ready()) co_return std::nullopt;
      auto [ec, item] = co_await state_->queue.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !item) co_return std::nullopt;
      co_return std::move(item);
    }
    // Ends a receiver that waits, and every later send (at shutdown).
    void cancel() { state_->queue.close(); }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A channel of `capacity` values and its two ends.
  static std::pair<Sender, Receiver> make(asio::any_io_executor executor, std::size_t capacity) {
    auto state = std::make_shared<State>(std::move(executor), capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quorvi::dlp
