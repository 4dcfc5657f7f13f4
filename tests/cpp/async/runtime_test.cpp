// The shared runtime: workers held by long calls do not stop the rest of the I/O.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "runtime/runtime.hpp"

namespace tessaly::engine {
namespace {

using namespace std::chrono_literals;

// Every worker enters a blocking call that ends only once a task posted after them has run:
// without a worker added for it, that task would never run and the calls would never end.
TEST(Runtime, WorkersHeldByBlockingCallsAreJoinedByAnother) {
  auto& io = runtime();
  const unsigned before = runtime_workers();
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<unsigned> entered{0}, left{0};
  for (unsigned i = 0; i < before; ++i) {
    asio::post(io, [&, release] {
      BlockingCall call;
      ++entered;
      release.wait_for(10s);
      ++left;
    });
  }
  while (entered < before) std::this_thread::sleep_for(1ms);
  std::promise<void> ran;
  asio::post(io, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GT(runtime_workers(), before);
  released.set_value();
  while (left < before) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace tessaly::engine
