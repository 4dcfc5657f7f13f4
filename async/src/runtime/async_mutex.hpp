// A fair asynchronous semaphore, and the fair asynchronous mutex that is one with a single
// permit: waiters are served in the order in which they asked.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tessaly::engine {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}

  // Suspends until one of the permits is this caller's.
  asio::awaitable<void> acquire() {
    {
      std::lock_guard guard(mutex_);
      if (free_ > 0) {
        --free_;
        co_return;
      }
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          std::unique_lock guard(mutex_);
          if (free_ > 0) {  // released meanwhile
            --free_;
            guard.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          waiters_.push_back([handler = std::move(handler), executor]() mutable {
            asio::post(executor, std::move(handler));
          });
        },
        asio::use_awaitable);
  }

  // Hands the permit straight to the oldest waiter, if any.
  void release() {
    std::move_only_function<void()> next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

 private:
  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::move_only_function<void()>> waiters_;
};

class AsyncMutex {
 public:
  // Suspends until the lock is this caller's.
  asio::awaitable<void> lock() { return permit_.acquire(); }
  // Hands the lock straight to the oldest waiter, if any.
  void unlock() { permit_.release(); }

 private:
  AsyncSemaphore permit_{1};
};

}  // namespace tessaly::engine
