// The serial listener: opens the port anew for each run and serves one session on it until the
// session ends or the run is stopped.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "management/serial_transport.hpp"
#include "server/listeners.hpp"

namespace tessaly::engine {

namespace {

using namespace asio::experimental::awaitable_operators;
using RunResult = std::expected<void, ServerError>;

// Ends once `stopped` is set; the stopper also cancels the timer, to wake a wait under way.
asio::awaitable<void> wait_for_stop(std::shared_ptr<asio::steady_timer> timer,
                                    std::shared_ptr<bool> stopped) {
  while (!*stopped) co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// One session on the open line, framed by `Codec`, until it fails or the run is stopped.
template <core::FrameCodec Codec>
asio::awaitable<RunResult> serve_session(serial::SerialConnection line,
                                         const SerialListenerConfig& config,
                                         std::shared_ptr<asio::steady_timer> timer,
                                         std::shared_ptr<bool> stopped) {
  ServerSession<serial::SerialConnection, Codec> session(std::move(line), config.unit_id,
                                                         config.application);
  if (!config.stop) {
    ServerError error = co_await session.run();
    co_return std::unexpected(std::move(error));
  }
  // The stop cancels the session where it waits; leaving closes the port.
  auto serving = session.run();
  auto stopping = wait_for_stop(std::move(timer), std::move(stopped));
  auto ended = co_await (std::move(serving) || std::move(stopping));
  if (ended.index() == 1) co_return RunResult{};
  co_return std::unexpected(std::get<0>(std::move(ended)));
}

asio::awaitable<RunResult> serve_line(const SerialListenerConfig& config,
                                      std::shared_ptr<asio::steady_timer> timer,
                                      std::shared_ptr<bool> stopped) {
  auto executor = co_await asio::this_coro::executor;
  core::OsCause cause;
  auto opened = serial::open_serial(executor, config.line, config.line.mode,
                                    core::FrameDirection::Request, &cause);
  if (!opened)
    co_return std::unexpected(ServerError{ServerErrorKind::Core, opened.error(), {}, cause});
  if (config.on_open) config.on_open();
  // The line's codec picks the session's once, for the whole run.
  auto serving = std::visit(
      [&]<typename Codec>(Codec) {
        return serve_session<Codec>(std::move(*opened), config, std::move(timer),
                                    std::move(stopped));
      },
      opened->codec());
  co_return co_await std::move(serving);
}

}  // namespace

asio::awaitable<RunResult> run_serial_listener(SerialListenerConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto stopped = std::make_shared<bool>(false);
  if (config.stop && !config.stop->attach([executor, timer, stopped] {
        asio::post(executor, [timer, stopped] {
          *stopped = true;
          timer->cancel();
        });
      }))
    co_return RunResult{};  // a stop was waiting
  auto ended = co_await serve_line(config, timer, stopped);
  if (config.stop) config.stop->detach();
  co_return ended;
}

}  // namespace tessaly::engine
