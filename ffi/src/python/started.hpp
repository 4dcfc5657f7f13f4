// A listener or gateway started in the background: bound (or opened) before start() returns,
// then served on the runtime's threads until stopped. Shared by the server and gateway classes.
#pragma once

#include <Python.h>

#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/types.hpp"

namespace tessaly::py {

// The listening address of a TCP run, while it is bound (any thread).
class BoundAddress {
 public:
  void set(const asio::ip::tcp::endpoint& at) {
    std::lock_guard lock(mutex_);
    at_ = at;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    at_.reset();
  }
  std::optional<asio::ip::tcp::endpoint> get() const {
    std::lock_guard lock(mutex_);
    return at_;
  }
  // (host, port), or None when nothing is bound; a new reference.
  PyObject* to_python() const {
    auto at = get();
    if (!at) Py_RETURN_NONE;
    const std::string host = at->address().to_string();
    return Py_BuildValue("(sH)", host.c_str(), at->port());
  }

 private:
  mutable std::mutex mutex_;
  std::optional<asio::ip::tcp::endpoint> at_;
};

// One background run, from start to end. `T` is how the run ended.
template <typename T>
class Started {
 public:
  enum Phase { Starting, Serving, Ended };

  // Engine side: the run has bound (opened) and serves now.
  void serving() { advance(Serving, std::nullopt); }
  // Engine side: the run has ended with `outcome`.
  void ended(T outcome) { advance(Ended, std::move(outcome)); }

  Phase phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
  }
  // Blocks until the run has reached `phase` (true) or `limit` passed (false).
  bool wait_until(Phase phase, Clock::time_point limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, limit, [&] { return phase_ >= phase; });
  }
  // Runs `callback` once the run reaches `phase`: at once, here, when it has already. Returns a
  // number that `forget` takes.
  std::size_t when(Phase phase, std::function<void()> callback) {
    std::unique_lock lock(mutex_);
    if (phase_ >= phase) {
      lock.unlock();
      callback();
      return 0;
    }
    waiting_.push_back({++last_id_, phase, std::move(callback)});
    return last_id_;
  }
  // Drops a callback not yet run: false when it has run (or is running) already.
  bool forget(std::size_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if (it->id == id) {
        waiting_.erase(it);
        return true;
      }
    return false;
  }
  // The outcome, once Ended.
  const T& outcome() const { return *outcome_; }

 private:
  struct Waiter {
    std::size_t id;
    Phase phase;
    std::function<void()> callback;
  };
  void advance(Phase phase, std::optional<T> outcome) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      if (phase_ >= phase) return;
      phase_ = phase;
      if (outcome) outcome_ = std::move(outcome);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->phase <= phase) {
          due.push_back(std::move(it->callback));
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    changed_.notify_all();
    for (auto& callback : due) callback();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Starting;
  std::optional<T> outcome_;
  std::vector<Waiter> waiting_;
  std::size_t last_id_ = 0;
};

// Waits for a background run to reach a phase: start() waits for Serving (or an early end),
// serve_forever() and leaving `async with` for its end. Cancelling it, or interrupting a
// blocking caller, stops the run; `convert` turns an end into None or an exception.
template <typename T>
class StartedJob : public AsyncJob {
 public:
  using Run = Started<T>;
  StartedJob(std::shared_ptr<Run> run, typename Run::Phase phase, std::function<void()> stop,
             std::function<Ref(const T&)> convert, std::function<void()> ready = {},
             Ref value = Ref::borrow(Py_None))
      : run_(std::move(run)),
        phase_(phase),
        stop_(std::move(stop)),
        convert_(std::move(convert)),
        value_(std::move(value)) {
    if (ready) waiter_ = run_->when(phase_, std::move(ready));
  }
  bool wait_until(Clock::time_point limit) override { return run_->wait_until(phase_, limit); }
  bool ready() const override { return run_->phase() >= phase_; }
  bool abandon() override {
    stop_();
    return waiter_ != 0 && run_->forget(waiter_);
  }
  void interrupt() override {
    stop_();
    Py_BEGIN_ALLOW_THREADS;
    run_->wait_until(Run::Ended, Clock::now() + std::chrono::seconds(2));
    Py_END_ALLOW_THREADS;
  }
  bool stop_on_cancel() const override { return true; }
  Ref finish() override {
    if (run_->phase() == Run::Ended) {
      Ref converted = convert_(run_->outcome());
      if (!converted || value_.get() == Py_None) return converted;
    }
    return value_;
  }

 private:
  std::shared_ptr<Run> run_;
  typename Run::Phase phase_;
  std::function<void()> stop_;
  std::function<Ref(const T&)> convert_;
  std::size_t waiter_ = 0;
  Ref value_;
};

// What a server or gateway object keeps of its background run.
template <typename T>
struct Background {
  using Run = Started<T>;
  std::shared_ptr<Run> run;
  bool awaited = false;  // serve_forever has waited for `run` (or seen its end)
  std::shared_ptr<BoundAddress> address = std::make_shared<BoundAddress>();

  bool running() const { return run && run->phase() != Run::Ended; }
};

// How the class starts and stops its run, and turns its end into None or an exception.
template <typename T>
struct RunControl {
  std::function<void(std::shared_ptr<Started<T>>)> launch;  // starts the run on the runtime
  std::function<void()> stop;
  std::function<Ref(const T&)> convert;
};

// start(): launches a background run and returns once it serves (blocking) or an awaitable
// that does (asyncio), with `value` as the result; a run that fails to start raises.
template <typename T>
PyObject* start_background(Background<T>& state, bool async, const RunControl<T>& control,
                           Ref value = Ref::borrow(Py_None)) {
  if (state.running()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "already started: stop() it (or leave its with block) before starting again");
    return nullptr;
  }
  if (!async && !check_blocking_allowed()) return nullptr;
  auto run = std::make_shared<Started<T>>();
  state.run = run;
  state.awaited = false;
  control.launch(run);
  if (async)
    return make_awaitable([&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
             return std::make_unique<StartedJob<T>>(run, Started<T>::Serving, control.stop,
                                                    control.convert, std::move(ready),
                                                    std::move(value));
           })
        .release();
  StartedJob<T> job(run, Started<T>::Serving, control.stop, control.convert, {}, std::move(value));
  return run_blocking(job).release();
}

// serve_forever() over a background run: waits for its end when it runs (or returns at once
// when it ended by a stop that nobody has waited for yet). Nullopt when there is no such run:
// serve_forever then binds and serves as it always has.
template <typename T>
std::optional<PyObject*> serve_background(Background<T>& state, bool async,
                                          const RunControl<T>& control) {
  if (!state.run) return std::nullopt;
  auto run = state.run;
  if (run->phase() == Started<T>::Ended) {
    Ref ended = control.convert(run->outcome());
    PyErr_Clear();
    if (state.awaited || !ended) {
      state.run.reset();
      return std::nullopt;
    }
  }
  state.awaited = true;
  if (async)
    return make_awaitable([&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
             return std::make_unique<StartedJob<T>>(run, Started<T>::Ended, control.stop,
                                                    control.convert, std::move(ready));
           })
        .release();
  if (!check_blocking_allowed()) return nullptr;
  StartedJob<T> job(run, Started<T>::Ended, control.stop, control.convert);
  return run_blocking(job).release();
}

// Stops a background run and waits until it has ended (its sockets closed): blocking, up to
// `limit` with the GIL released; asyncio, an awaitable of `value`. Nullopt when no background
// run is under way (the caller then does what it always did).
template <typename T>
std::optional<PyObject*> stop_background(Background<T>& state, bool async,
                                         const RunControl<T>& control, Ref value) {
  if (!state.running()) return std::nullopt;
  auto run = state.run;
  control.stop();
  if (async) {
    auto ignore_end = [](const T&) { return Ref::borrow(Py_None); };
    return make_awaitable([&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
             return std::make_unique<StartedJob<T>>(run, Started<T>::Ended, [] {}, ignore_end,
                                                    std::move(ready), std::move(value));
           })
        .release();
  }
  Py_BEGIN_ALLOW_THREADS;
  run->wait_until(Started<T>::Ended, Clock::now() + std::chrono::seconds(5));
  Py_END_ALLOW_THREADS;
  return value.release();
}

// `close`, `with` and `async with` of a class whose runs may start in the background:
// `Leave(self, async, value)` stops such a run (returning `value`, or an awaitable of it for
// asyncio), `Start(self, value)` starts one, `Async(self)` says which form `self` is. `async with`
// starts the run on entry; `with` leaves it as it is (a blocking run is started by start()).
template <PyObject* (*Leave)(PyObject*, bool, PyObject*), PyObject* (*Start)(PyObject*, Ref),
          bool (*Async)(PyObject*)>
struct StartedContext {
  static PyObject* close(PyObject* self, PyObject*) { return Leave(self, Async(self), Py_None); }
  static PyObject* enter(PyObject* self, PyObject*) { return Py_NewRef(self); }
  static PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!parse_exit_args("__exit__", args, nargs, kw)) return nullptr;
    return Leave(self, false, Py_False);
  }
  static PyObject* aenter(PyObject* self, PyObject*) { return Start(self, Ref::borrow(self)); }
  static PyObject* aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!parse_exit_args("__aexit__", args, nargs, kw)) return nullptr;
    return Leave(self, true, Py_False);
  }
  // Appends `close` and the context pair for `async`, with their texts.
  static void add(std::vector<PyMethodDef>& methods, bool async, const char* close_text,
                  const char* enter_text) {
    methods.push_back(method("close", close, METH_NOARGS, "close($self)", close_text));
    if (async) {
      methods.push_back(
          method("__aenter__", aenter, METH_NOARGS, "__aenter__($self)", enter_text));
      methods.push_back(
          method("__aexit__", aexit, kFastKw, "__aexit__($self, _exc_type, _exc_val, _exc_tb)"));
    } else {
      methods.push_back(method("__enter__", enter, METH_NOARGS, "__enter__($self)"));
      methods.push_back(
          method("__exit__", exit, kFastKw, "__exit__($self, _exc_type, _exc_val, _exc_tb)"));
    }
  }
};

}  // namespace tessaly::py
