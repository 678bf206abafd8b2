#pragma once
// A bounded channel: many senders, one receiver. A full channel blocks the sender; the
// channel closes for the receiver once the last Sender copy is gone, and a send fails once
// the Receiver is gone. Senders and the receiver are cheap handles that can be moved into
// tasks.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/error.hpp"

namespace loftwise::util {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  explicit ChannelState(std::size_t room) : capacity(room == 0 ? 1 : room) {}
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits while the channel is full. Fails when the receiver has gone.
  Result<> send(T value) const {
    if (!state_) return fail("channel closed");
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
    if (!state_->receiver_alive) return fail("channel closed");
    state_->items.push_back(std::move(value));
    state_->readable.notify_one();
    return {};
  }

  // Gives up this sender's share early, as if it had been destroyed.
  void close() {
    detach();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->readable.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  // The channel this receiver read from is closed for its senders, as on destruction.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      Receiver closing(std::move(*this));
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->writable.notify_all();
  }

  // The next value, or nothing once every sender is gone and the queue is drained.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->writable.notify_one();
    return value;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace loftwise::util
