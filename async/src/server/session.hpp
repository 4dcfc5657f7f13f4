// The server session: one conversation (an accepted TCP connection or an open serial port)
// from received frames to sent answers, and the interface through which it reaches the
// application.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <bitset>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "data_unit/common/codec.hpp"

namespace tessaly::engine {

enum class ServerErrorKind : std::uint8_t { Core, ClientClosed, Framing, Bind };

// Why a session or a listener ended.
struct ServerError {
  ServerErrorKind kind = ServerErrorKind::Core;
  core::CoreError core{};
  std::string bind_error;  // the operating system's text, for Bind
  // The operating system's reason, where it gave one: why binding or opening the port failed.
  core::OsCause cause{};

  static ServerError client_closed() { return {ServerErrorKind::ClientClosed, {}, {}}; }
  static ServerError from(core::CoreError error) {
    if (error.kind == core::CoreErrorKind::ConnectionClosed) return client_closed();
    return {ServerErrorKind::Core, error, {}};
  }
};

// The unit ids a session answers: the server's one unit id, or several.
class Units {
 public:
  Units(core::UnitId unit) { set_.set(unit); }  // NOLINT: one unit is a set of one
  explicit Units(std::bitset<256> set) : set_(set) {}
  bool contains(core::UnitId unit) const { return set_.test(unit); }

 private:
  std::bitset<256> set_;
};

// What a session needs from the application. `handle` answers at once by returning the
// response, or returns nothing and calls `done` exactly once later, on any thread. Every failure
// is an exception-form response. Sessions of one server may call it at the same time.
class ServerApplication {
 public:
  using Done = std::move_only_function<void(core::ServerResponse)>;
  virtual ~ServerApplication() = default;
  virtual std::optional<core::ServerResponse> handle(core::Request& request, Done done) = 0;
  // Told of every exception-form answer before it is sent; may not fail.
  virtual void on_exception(core::TransactionId transaction_id, core::UnitId unit,
                            std::uint8_t function_code, std::uint8_t exception_code) = 0;
  // Whether it serves functions the core does not name (Request::Raw); otherwise their
  // frames are dropped unanswered, as frames that do not decode are.
  virtual bool takes_raw() const { return false; }
};

// Where a late answer meets the session that waits for it, whichever comes first. A session
// keeps one and uses it again for every late answer: it waits for one answer at a time.
struct LateAnswer {
  std::mutex mutex;
  std::optional<core::ServerResponse> value;
  std::move_only_function<void(core::ServerResponse)> waiter;

  void deliver(core::ServerResponse response) {
    std::unique_lock lock(mutex);
    if (waiter) {
      auto resume = std::exchange(waiter, nullptr);
      lock.unlock();
      resume(std::move(response));
    } else {
      value = std::move(response);
    }
  }
};

// Waits for the late answer in `box`, resuming on the caller's own executor through the
// runtime (the answer may come from any thread).
inline auto await_late_answer(LateAnswer& box) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(core::ServerResponse)>(
      [box = &box](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto resume = [handler = std::move(handler),
                       executor](core::ServerResponse response) mutable {
          asio::post(executor,
                     [handler = std::move(handler), response = std::move(response)]() mutable {
                       std::move(handler)(std::move(response));
                     });
        };
        std::unique_lock lock(box->mutex);
        if (box->value) {
          auto response = std::move(*box->value);
          box->value.reset();
          lock.unlock();
          resume(std::move(response));
        } else {
          box->waiter = std::move(resume);
        }
      },
      asio::use_awaitable);
}

// Transports that can write without waiting (TCP): an answer goes out from the session's own
// step when the socket takes it, with no completion queued through the runtime.
template <typename Transport>
concept WritesNow = requires(Transport& transport, std::span<const std::uint8_t> bytes) {
  { transport.write_now(bytes) } -> std::same_as<core::Result<std::size_t>>;
};

// Serves one conversation until its transport fails. `Transport` offers awaitable
// `receive(Frame&)` and `send(span)` (the TCP and serial transports do); `Codec` is the framing
// of its frames (a serial line's rules when `Codec::kLine`: a broadcast is never answered).
//
// A request costs one step of the session's coroutine: it is read, decoded, handed to the
// application and answered without leaving the thread that read it, unless the application
// answers late or the socket cannot take the whole answer at once. The session must therefore
// be started apart from whatever accepted it (see `accept_connections`): the application may
// hold the thread for long, and nothing else may be waiting on that thread meanwhile.
template <typename Transport, core::FrameCodec Codec>
class ServerSession {
 public:
  ServerSession(Transport transport, Units units, std::shared_ptr<ServerApplication> application)
      : transport_(std::move(transport)),
        units_(units),
        application_(std::move(application)),
        raw_(application_->takes_raw()) {}

  // Completes when the session ends, with the error that ended it.
  asio::awaitable<ServerError> run() {
    core::Frame frame;
    core::Frame answer;
    auto late = std::make_shared<LateAnswer>();
    for (;;) {
      if (auto received = co_await transport_.receive(frame); !received)
        co_return ServerError::from(received.error());
      const Step step = inspect(frame);
      if (step == Step::Drop) continue;
      if (step == Step::Ask) {
        auto now = application_->handle(request_, [late](core::ServerResponse response) {
          late->deliver(std::move(response));
        });
        if (now)
          response_ = std::move(*now);
        else
          response_ = co_await await_late_answer(*late);
        if (auto* exception = std::get_if<core::ServerResponse::Exception>(&response_.body)) {
          application_->on_exception(request_.transaction_id, request_.unit,
                                     core::requested_function_byte(static_cast<std::uint8_t>(exception->function)),
                                     exception->code);
        }
      }
      if (std::holds_alternative<core::ServerResponse::Nothing>(response_.body)) continue;
      if (auto encoded = Codec::encode_response(answer, response_, request_.transaction_id,
                                                request_.unit);
          !encoded)
        co_return ServerError::from(encoded.error());
      std::span<const std::uint8_t> unsent = answer.view();
      if constexpr (WritesNow<Transport>) {
        auto written = transport_.write_now(unsent);
        if (!written) co_return ServerError::from(written.error());
        unsent = unsent.subspan(*written);
      }
      if (unsent.empty()) continue;
      if (auto sent = co_await transport_.send(unsent); !sent)
        co_return ServerError::from(sent.error());
    }
  }

  bool listen_only() const { return listen_only_; }

 private:
  // What a frame asks of the session.
  enum class Step {
    Drop,    // no answer
    Answer,  // answered by the session itself, with `response_`
    Ask,     // `request_` goes to the application
  };

  // Decides on a frame without the application; the request decoded is left in `request_`.
  Step inspect(const core::Frame& frame) {
    using core::Request;
    using core::ServerResponse;
    auto view = Codec::decode(frame.view());
    auto pdu = core::frame_pdu(view, raw_ ? core::Functions::Any : core::Functions::Known);
    if (!pdu) return Step::Drop;  // undecodable: dropped without an answer
    const core::UnitId unit = view->unit;
    if (unit != core::kBroadcastUnit && !units_.contains(unit)) return Step::Drop;
    auto request = core::decode_request(unit, view->transaction_id, *pdu);
    if (!request) return Step::Drop;  // malformed requests never get an exception answer
    request_ = std::move(*request);
    auto* diagnostics = std::get_if<Request::Diagnostics>(&request_.body);
    if (listen_only_ && diagnostics == nullptr) return Step::Drop;
    if (diagnostics != nullptr) {
      switch (diagnostics->sub_function) {
        case 0x0004:
          listen_only_ = true;
          return Step::Drop;
        case 0x0001:
          listen_only_ = false;
          [[fallthrough]];
        case 0x0000:
          response_ = ServerResponse{
              ServerResponse::DiagnosticsEcho{diagnostics->sub_function, diagnostics->word()}};
          return Step::Answer;
        default:
          break;
      }
    }
    // A serial broadcast is never answered, so the application never sees it.
    if (Codec::kLine && unit == core::kBroadcastUnit) return Step::Drop;
    // Quantities beyond the protocol's limits: answered as devices do, not handed on.
    if (!core::check_request_limits(request_)) {
      const auto function = static_cast<core::FunctionCode>(core::function_code_of(request_));
      response_ = ServerResponse{ServerResponse::Exception{
          function, static_cast<std::uint8_t>(core::ExceptionCode::IllegalDataValue)}};
      return Step::Answer;
    }
    return Step::Ask;
  }

  Transport transport_;
  Units units_;
  std::shared_ptr<ServerApplication> application_;
  bool raw_;  // the application serves functions the core does not name
  bool listen_only_ = false;
  core::Request request_;    // the request being served
  core::ServerResponse response_;  // its answer
};

}  // namespace tessaly::engine
