// The process-wide runtime: one io_context driven by one worker thread per processor.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>

namespace tessaly::engine {

// Created on first use (exactly once, also under concurrent first use) and never destroyed.
asio::io_context& runtime();

// True on one of the runtime's worker threads, where a blocking wait would deadlock.
bool on_runtime_thread();

// Marks a call that may hold its worker for long: a call into Python, which may sleep, wait for
// the interpreter lock or compute. While every worker is inside such a call and none of those
// calls has finished for kStallLimit, the runtime starts one more worker, so that the I/O of
// every other connection, client and gateway goes on. A quick call costs a few atomic
// operations. Does nothing on threads other than the runtime's workers.
//
// A `deferred` call is one no request waits for (a write observer's, run after the answer has
// gone). Calls like it come back to back while their backlog lasts, each ending soon, so the
// stall watch would never see the worker held for long, and the I/O that arrives meanwhile
// would wait for each of them in turn. One that holds the last free worker has another started
// at once instead.
class BlockingCall {
 public:
  explicit BlockingCall(bool deferred = false);
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

 private:
  bool counted_;
};

// How long every worker may be held before another is started, and how many may be added.
inline constexpr std::chrono::milliseconds kStallLimit{10};
inline constexpr unsigned kMaxAddedWorkers = 256;

// What an exception that escaped an engine coroutine says, for reporting it as an error.
std::string escaped_text(std::exception_ptr escaped);

// The number of worker threads the runtime runs now (for tests and benchmarks).
unsigned runtime_workers();

// Stops the workers (waiting up to a second for them to leave) if the runtime exists. For the
// embedding program's own shutdown, before whatever the workers call into goes away.
void stop_runtime();

// Called on a worker that will never return to the runtime (it sleeps until the process ends,
// because what it was calling into has gone): stopping no longer waits for it.
void retire_worker();

}  // namespace tessaly::engine
