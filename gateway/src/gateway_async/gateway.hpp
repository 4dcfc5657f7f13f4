// The gateway engine: downstream channels, the accept loop and one session per upstream client
// that forwards requests by unit id under its own transaction ids.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_async/channel.hpp"
#include "gateway_async/routing.hpp"
#include "management/tcp_transport.hpp"
#include "runtime/async_mutex.hpp"
#include "server/guard.hpp"

namespace tessaly::gateway {

// Where the gateway reports what its sessions do (session ids are always 0 and left out).
class GatewayEventSink {
 public:
  virtual ~GatewayEventSink() = default;
  virtual void on_forward(core::UnitId unit, std::size_t channel) = 0;
  virtual void on_routing_miss(core::UnitId unit) = 0;
  virtual void on_downstream_timeout(core::TransactionId internal_txn) = 0;
  virtual void on_response_returned(core::TransactionId upstream_txn) = 0;
  virtual void on_upstream_disconnect() = 0;
  // A downstream unit was isolated after failing to answer (`up` false), or answered again.
  virtual void on_unit_state(std::size_t /*channel*/, core::UnitId /*unit*/, bool /*up*/) {}
};

// Internal: the run itself failed (an exception escaped it); never a clean stop.
enum class GatewayErrorKind { Bind, Accept, Internal };
struct GatewayError {
  GatewayErrorKind kind;
  std::string os_error;
  core::OsCause cause{};  // behind `os_error`, for Bind and Accept
  std::string text() const {
    switch (kind) {
      case GatewayErrorKind::Bind:
        return "gateway bind failed: " + os_error;
      case GatewayErrorKind::Accept:
        return "gateway accept failed: " + os_error;
      case GatewayErrorKind::Internal:
        break;
    }
    return "gateway failed: " + os_error;
  }
};

// Wakes every run waiting on it. A stop given while a run is still starting (connecting its
// downstreams) is remembered by that run: it ends as soon as it would start accepting.
class GatewayStop {
 public:
  std::uint64_t epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }
  void signal() {
    std::vector<std::function<void()>> stoppers;
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
      stoppers = stoppers_;
    }
    for (auto& stop : stoppers) stop();
  }
  // Registers a running run's stopper; false if a stop came since `epoch` was read.
  bool attach(std::uint64_t since, std::size_t& id, std::function<void()> stopper) {
    std::lock_guard lock(mutex_);
    if (epoch_ != since) return false;
    id = next_id_++;
    stoppers_.push_back(std::move(stopper));
    ids_.push_back(id);
    return true;
  }
  void detach(std::size_t id) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) {
        ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i));
        stoppers_.erase(stoppers_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::size_t next_id_ = 0;
  std::vector<std::function<void()>> stoppers_;
  std::vector<std::size_t> ids_;
};

struct GatewayRun {
  std::string bind_address;
  Channels channels;
  RouteTable routes;
  std::shared_ptr<GatewayEventSink> events;  // may be null
  std::chrono::nanoseconds response_timeout{std::chrono::seconds(1)};
  std::shared_ptr<GatewayStop> stop;
  std::uint64_t stop_epoch = 0;  // read before the run started connecting
  // Upstream clients connect over TLS (Modbus/TCP Security) when set.
  std::shared_ptr<net::TlsContext> tls = nullptr;
  // The answer to a request for a unit without a route.
  core::ExceptionCode no_route = core::ExceptionCode::ServerDeviceFailure;
  // Called once the upstream socket is bound, with the address it is bound to.
  std::function<void(const asio::ip::tcp::endpoint&)> on_bound = nullptr;
};

// The accept loop, admitting connections through `guard` when given; sessions are detached and
// outlive it. Returns when stopped.
asio::awaitable<std::expected<void, GatewayError>> run_gateway(
    GatewayRun run, std::shared_ptr<engine::Guard> guard = nullptr);

}  // namespace tessaly::gateway
