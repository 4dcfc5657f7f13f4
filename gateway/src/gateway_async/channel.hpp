// A gateway's downstream channels: how a forwarded request reaches its device and its answer
// comes back, over Modbus TCP (plain or TLS, several requests at once when allowed) or a line
// (a serial port, or RTU frames over TCP; one request at a time).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

#include "data_unit/common/buffer.hpp"
#include "client/client_core.hpp"
#include "gateway_async/link.hpp"
#include "gateway_async/routing.hpp"
#include "management/serial_transport.hpp"
#include "management/tcp_transport.hpp"
#include "runtime/async_mutex.hpp"

namespace tessaly::gateway {

// What a channel has done since its run began.
struct ChannelCounts {
  std::uint64_t forwarded = 0;    // requests sent downstream
  std::uint64_t answered = 0;     // answers returned upstream (device exceptions included)
  std::uint64_t timeouts = 0;     // requests not answered in time (exception 0x0B)
  std::uint64_t unavailable = 0;  // requests the downstream could not take (exception 0x0A)
  std::uint64_t rejected = 0;     // frames that failed their checksum or text rules
  std::uint64_t dropped = 0;      // well-formed answers that fitted no request waiting
  std::uint64_t isolations = 0;   // units isolated after failing (opt-in)
  std::uint64_t isolated = 0;     // requests answered 0x0B at once as their unit was isolated
  std::uint64_t latency_total_ns = 0, latency_max_ns = 0;  // over the answered requests
};

struct ConnectFailure {
  Downstream downstream;
  core::CoreError error;
  core::OsCause cause{};  // the operating system's reason, if it gave one
  std::string reason;     // in words, where there is no code (a TLS handshake)
};


class DownstreamChannel {
 public:
  explicit DownstreamChannel(Downstream target, const engine::IsolationPolicy& isolation = {});
  ~DownstreamChannel();

  // Connects (or opens the line) now, at the run's start; the failure with its reason.
  asio::awaitable<std::expected<void, ConnectFailure>> open();
  // Forwards `pdu` to `unit` and waits at most `timeout` for the answer. A channel whose
  // connection was lost connects again first, within the time-out. `replies` is the calling
  // session's own.
  asio::awaitable<Outcome> forward(core::UnitId unit, std::span<const std::uint8_t> pdu,
                                   std::chrono::nanoseconds timeout, Replies& replies);

  const Downstream& target() const { return target_; }
  ChannelCounts counts() const;

 private:
  asio::awaitable<Outcome> forward_tcp(core::UnitId unit, std::span<const std::uint8_t> pdu,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::chrono::nanoseconds timeout, Replies& replies);
  asio::awaitable<Outcome> forward_line(core::UnitId unit, std::span<const std::uint8_t> pdu,
                                        std::chrono::nanoseconds timeout);
  // The live connection, made anew when there is none, by the deadline; null if it cannot be.
  asio::awaitable<std::shared_ptr<Link>> link(std::chrono::steady_clock::time_point deadline);
  // A connected socket (TLS made on it, for Tls), by the deadline.
  asio::awaitable<std::expected<net::TcpConnection, ConnectFailure>> connect_socket(
      std::chrono::steady_clock::time_point deadline);
  asio::awaitable<std::expected<std::shared_ptr<Link>, ConnectFailure>> connect_link(
      std::chrono::steady_clock::time_point deadline);
  // The client engine that keeps the line's rules (one request at a time, answers matched and
  // checked, late answers dropped, dead units costing only their own requests), reconnecting on
  // demand, with each request's time-out running from its write.
  std::shared_ptr<engine::ClientHandle> make_line() const;
  core::TransactionId next_id();
  void count_answer(std::chrono::steady_clock::time_point since);

  Downstream target_;
  engine::AsyncSemaphore slots_;                    // requests under way at once
  engine::AsyncMutex connecting_;                   // one connection attempt at a time
  mutable std::mutex mutex_;                        // guards link_, line_ and the id counter
  std::shared_ptr<Link> link_;                      // Tcp, Tls
  std::shared_ptr<engine::ClientHandle> line_;      // Serial, RtuOverTcp
  core::TransactionId next_id_ = 0;
  std::uint64_t dropped_by_lost_links_ = 0;  // answers the links replaced so far dropped

  std::atomic<std::uint64_t> forwarded_{0}, answered_{0}, timeouts_{0}, unavailable_{0};
  engine::UnitHealth health_;  // of the downstream units (isolation is opt-in)
  std::atomic<std::uint64_t> latency_total_ns_{0}, latency_max_ns_{0};
};

using Channels = std::vector<std::shared_ptr<DownstreamChannel>>;

// Opens every downstream in list order; the first failure drops what was opened. With
// `require_all` false a downstream that cannot be opened is kept as it is: its requests connect
// again (and are answered with 0x0A while they cannot), as after a connection lost in a run.
asio::awaitable<std::expected<Channels, ConnectFailure>> connect_downstreams(
    std::vector<Downstream> downstreams, engine::IsolationPolicy isolation = {},
    bool require_all = true);

}  // namespace tessaly::gateway
