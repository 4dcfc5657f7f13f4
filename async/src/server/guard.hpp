// Guard rails of a TCP listener (how many connections, how long idle, from which addresses) and
// the connection type through which its sessions are watched.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "management/tcp_transport.hpp"

namespace tessaly::engine {

// An address or a network in CIDR form ("10.0.0.0/8", "::1", "fe80::/10").
class Network {
 public:
  // Why the text is not a network, when it is not. Host bits set below the prefix are refused
  // ("10.0.0.1/8"): such an entry is more likely a typing error than a wish.
  static std::expected<Network, std::string> parse(std::string_view text);
  // IPv4 clients of a dual-stack listener arrive as IPv4-mapped IPv6 addresses; they are
  // compared as the IPv4 addresses they are.
  bool contains(const asio::ip::address& address) const;

 private:
  Network(asio::ip::address base, unsigned prefix) : base_(base), prefix_(prefix) {}
  asio::ip::address base_;
  unsigned prefix_;
};

// The rails; the defaults let everything through, as a listener without them does.
struct GuardRails {
  std::size_t max_connections = 0;            // 0: no limit
  std::chrono::milliseconds idle_timeout{0};  // 0: never closed for idling
  std::vector<Network> allowed;               // empty: every address
};

// What the rails did, since the guard was made.
struct GuardCounts {
  std::uint64_t open = 0;             // connections admitted and not yet ended
  std::uint64_t refused_limit = 0;    // closed at once: `max_connections` were open
  std::uint64_t refused_address = 0;  // closed at once: not on the allow-list
  std::uint64_t closed_idle = 0;      // closed after `idle_timeout` without a request
};

template <typename Connection>
class Guarded;

// The rails of one server (or gateway) and their counts, shared by the binding, every run of its
// listener and every session it admitted. New rails apply to connections accepted from then on;
// a connection keeps the idle time-out it was admitted with.
class Guard : public std::enable_shared_from_this<Guard> {
 public:
  void set(GuardRails rails);
  GuardCounts counts() const;

  // Admits a just-accepted socket as a connection, or closes it at once (counted) when it comes
  // from outside the allow-list or the connections allowed are all open.
  std::optional<Guarded<net::TcpConnection>> admit(asio::ip::tcp::socket socket);

 private:
  friend class GuardHold;
  friend class IdleWatch;
  bool take_place(std::size_t max);

  mutable std::mutex mutex_;
  std::shared_ptr<const GuardRails> rails_ = std::make_shared<GuardRails>();
  std::atomic<std::uint64_t> open_{0};
  std::atomic<std::uint64_t> refused_limit_{0};
  std::atomic<std::uint64_t> refused_address_{0};
  std::atomic<std::uint64_t> closed_idle_{0};
};

// Watches one connection for idling: one timer per connection, armed for the time-out and, when
// it fires, re-armed for whatever is left since the last activity. Requests only store a
// timestamp, so the timer is never re-armed per request.
class IdleWatch {
 public:
  IdleWatch(std::shared_ptr<Guard> guard, int socket, std::chrono::milliseconds timeout);
  // From now on the connection waits for a request (idles).
  void waiting() { since_.store(now_ticks(), std::memory_order_relaxed); }
  // A request came: it is being served, and the connection is not idle however long that takes.
  void serving() { since_.store(kServing, std::memory_order_relaxed); }
  void start(const std::shared_ptr<IdleWatch>& self);
  // The connection is going away: the timer stops and the socket is no longer touched.
  void end();

 private:
  static constexpr std::int64_t kServing = INT64_MIN;
  static std::int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }
  void arm(std::shared_ptr<IdleWatch> self, std::chrono::steady_clock::time_point at);
  void fired(std::shared_ptr<IdleWatch> self);

  std::shared_ptr<Guard> guard_;
  std::chrono::milliseconds timeout_;
  std::atomic<std::int64_t> since_;
  std::mutex mutex_;  // orders the timer's use and the socket's shutdown with `end`
  asio::steady_timer timer_;
  int socket_;
  bool ended_ = false;
};

// A connection's hold on its guard: its place among the open connections and its idle watch,
// when it has either. Given up (the place freed, the watch ended) when it is destroyed, which
// must come before its socket closes: the descriptor may be reused at once.
class GuardHold {
 public:
  GuardHold() = default;
  GuardHold(std::shared_ptr<Guard> guard, int socket, std::chrono::milliseconds idle_timeout);
  GuardHold(GuardHold&& other) noexcept = default;
  GuardHold& operator=(GuardHold&&) = delete;
  ~GuardHold();

  IdleWatch* watch() const { return watch_.get(); }

 private:
  std::shared_ptr<Guard> guard_;
  std::shared_ptr<IdleWatch> watch_;
};

// A connection admitted by a listener: the transport the sessions read and write (a TCP
// connection, or the same socket carrying serial frames), with its hold on the guard. Without a
// guard it is the plain connection and costs nothing per request.
template <typename Connection>
class Guarded {
 public:
  explicit Guarded(Connection connection, GuardHold hold = {})
      : connection_(std::move(connection)), hold_(std::move(hold)) {}
  Guarded(Guarded&& other) noexcept = default;
  Guarded& operator=(Guarded&&) = delete;

  // The transport's calls.
  asio::awaitable<core::Status> receive(core::Frame& out) {
    if (hold_.watch() == nullptr) return connection_.receive(out);
    return watched_receive(out);
  }
  asio::awaitable<core::Status> send(std::span<const std::uint8_t> frame) {
    return connection_.send(frame);
  }
  core::Result<std::size_t> write_now(std::span<const std::uint8_t> bytes)
    requires requires(Connection& c, std::span<const std::uint8_t> b) {
      { c.write_now(b) } -> std::same_as<core::Result<std::size_t>>;
    }
  {
    return connection_.write_now(bytes);
  }
  Connection& connection() { return connection_; }

  // The same hold, on the transport `make` builds from this one's.
  template <typename Make>
  auto rewrap(Make make) && -> Guarded<decltype(make(std::declval<Connection>()))> {
    auto other = make(std::move(connection_));
    return Guarded<decltype(other)>(std::move(other), std::move(hold_));
  }

 private:
  asio::awaitable<core::Status> watched_receive(core::Frame& out) {
    hold_.watch()->waiting();
    auto status = co_await connection_.receive(out);
    hold_.watch()->serving();
    co_return status;
  }

  Connection connection_;
  GuardHold hold_;  // after the connection: given up before it closes
};

using GuardedConnection = Guarded<net::TcpConnection>;

}  // namespace tessaly::engine
