// The shared runtime and its worker threads.
#include "runtime/runtime.hpp"

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace tessaly::engine {

namespace {

thread_local bool t_worker = false;

struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = 0;  // threads inside context.run(), guarded by `mutex`
  bool stopping = false;

  // Blocking calls (BlockingCall): the watch that adds a worker while all of them are held.
  std::atomic<unsigned> workers{0};
  std::atomic<unsigned> blocked{0};
  std::atomic<std::uint64_t> calls_finished{0};
  std::atomic<bool> watch_armed{false};
  bool watch_started = false;  // guarded by `mutex`
  std::condition_variable watch;

  Runtime() {
    // Error categories are function-local statics: build them now, before the exit hook is
    // registered, so that they outlive it and no worker ever meets a destroyed one.
    (void)std::system_category();
    (void)std::generic_category();
    (void)asio::error::get_system_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    // One worker to start with: callers and loops do their own client I/O, so the runtime's
    // work is mostly the servers' and gateways', and with two workers every event one of them
    // takes from epoll_wait wakes the other to wait for the next (a futex wake and a context
    // switch per request on a busy connection). Workers are added while calls hold them (see
    // BlockingCall), so a slow handler still holds back only its own connection.
    std::lock_guard lock(mutex);
    add_worker();
  }

  // With `mutex` held.
  void add_worker() {
    ++running;
    workers.fetch_add(1, std::memory_order_acq_rel);
    // Detached: the runtime lives until the process exits, and exiting must not wait on it
    // for longer than the exit hook allows.
    std::thread([this] {
      t_worker = true;
      context.run();
      leave();
    }).detach();
  }

  void leave() {
    std::lock_guard lock(mutex);
    if (--running == 0) finished.notify_all();
  }

  bool below_limit() const {
    return workers.load() < std::max(1u, std::thread::hardware_concurrency()) + kMaxAddedWorkers;
  }

  void enter_blocking(bool deferred) {
    const unsigned now = blocked.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (deferred && now >= workers.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex);
      if (!stopping && all_held() && below_limit()) add_worker();
      return;
    }
    if (now >= workers.load(std::memory_order_acquire) &&
        !watch_armed.exchange(true, std::memory_order_acq_rel)) {
      std::lock_guard lock(mutex);
      if (!watch_started) {
        watch_started = true;
        std::thread([this] { watch_workers(); }).detach();
      }
      watch.notify_one();
    }
  }

  void leave_blocking() {
    calls_finished.fetch_add(1, std::memory_order_relaxed);
    blocked.fetch_sub(1, std::memory_order_acq_rel);
  }

  bool all_held() const {
    return blocked.load(std::memory_order_acquire) >= workers.load(std::memory_order_acquire);
  }

  // Woken when every worker is held; adds one if none of their calls ends within the limit.
  // It sleeps on a condition, never polls: while some worker is free it waits to be armed.
  void watch_workers() {
    std::unique_lock lock(mutex);
    for (;;) {
      watch.wait(lock, [this] { return stopping || watch_armed.load(); });
      if (stopping) return;
      const std::uint64_t seen = calls_finished.load(std::memory_order_relaxed);
      watch.wait_for(lock, kStallLimit, [this] { return stopping; });
      if (stopping) return;
      if (all_held() && calls_finished.load(std::memory_order_relaxed) == seen && below_limit())
        add_worker();
      // Disarmed first, then looked at again: a call that held the last worker meanwhile either
      // sees the watch disarmed and arms it, or is seen here.
      watch_armed.store(false, std::memory_order_release);
      if (all_held()) watch_armed.store(true, std::memory_order_release);
    }
  }

  // At exit, before static objects go: stop the workers and give them a moment to leave, so
  // none of them runs while the rest of the process is being torn down.
  void stop() {
    context.stop();
    std::unique_lock lock(mutex);
    stopping = true;
    watch.notify_all();
    finished.wait_for(lock, std::chrono::seconds(1), [this] { return running == 0; });
  }
};

Runtime* g_runtime = nullptr;

}  // namespace

asio::io_context& runtime() {
  // Deliberately leaked: destroying it at exit would race with its own worker threads.
  static Runtime* instance = [] {
    g_runtime = new Runtime();
    std::atexit([] { g_runtime->stop(); });
    return g_runtime;
  }();
  return instance->context;
}

bool on_runtime_thread() {
  return t_worker;
}

BlockingCall::BlockingCall(bool deferred) : counted_(t_worker && g_runtime != nullptr) {
  if (counted_) g_runtime->enter_blocking(deferred);
}

BlockingCall::~BlockingCall() {
  if (counted_) g_runtime->leave_blocking();
}

std::string escaped_text(std::exception_ptr escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

unsigned runtime_workers() {
  return g_runtime != nullptr ? g_runtime->workers.load() : 0;
}

void stop_runtime() {
  if (g_runtime != nullptr) g_runtime->stop();
}

void retire_worker() {
  if (!t_worker || g_runtime == nullptr) return;
  t_worker = false;
  g_runtime->leave();
}

}  // namespace tessaly::engine
