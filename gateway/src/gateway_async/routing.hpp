// The gateway's configuration: downstream channels, the ordered routing rules that map unit ids
// to them, and the lookup made for every request.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <chrono>
#include <memory>

#include "client/unit_health.hpp"
#include "data_unit/common/pdu.hpp"
#include "management/serial_transport.hpp"

namespace tessaly::net {
class TlsContext;
}  // namespace tessaly::net

namespace tessaly::gateway {

// How the gateway reaches one downstream device, or one line of devices.
struct Downstream {
  enum class Kind : std::uint8_t {
    Tcp,         // Modbus TCP
    Tls,         // Modbus TCP inside TLS
    RtuOverTcp,  // RTU frames over a TCP connection, one request at a time
    Serial,      // RTU or ASCII on a serial line, one request at a time
  };
  Downstream() = default;
  Downstream(std::string host_name, std::uint16_t port_number, Kind of = Kind::Tcp)
      : host(std::move(host_name)), port(port_number), kind(of) {}

  std::string host;  // Tcp, Tls, RtuOverTcp
  std::uint16_t port = 502;
  Kind kind = Kind::Tcp;
  // Tcp and Tls: requests the connection carries at once, matched by transaction id. Lines
  // carry one.
  std::size_t max_in_flight = 1;
  std::shared_ptr<net::TlsContext> tls;  // Tls
  serial::SerialConfig line;             // Serial: device, settings, RTU or ASCII, RS-485

  bool is_line() const { return kind == Kind::RtuOverTcp || kind == Kind::Serial; }
  // "host:port", or the device path.
  std::string name() const;
};
using TcpDownstream = Downstream;

struct UnitRoute {
  core::UnitId unit;
  std::size_t channel;
  // The unit the request is forwarded to, when it is another one; the answer goes back with
  // the upstream unit.
  std::optional<core::UnitId> downstream_unit = std::nullopt;
};
struct RangeRoute {
  core::UnitId min, max;
  std::size_t channel;
};
using Route = std::variant<UnitRoute, RangeRoute>;

// Where a request goes: the channel and the unit it is forwarded to.
struct Resolved {
  std::size_t channel;
  core::UnitId unit;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Rules in insertion order; the first that matches wins.
class RouteTable {
 public:
  void add(Route route) { routes_.push_back(route); }
  bool empty() const { return routes_.empty(); }
  std::size_t size() const { return routes_.size(); }
  // The channel for a received unit (248..=255 are looked up as 255) and the unit to forward
  // to, or nothing on a miss.
  std::optional<Resolved> resolve(core::UnitId unit) const;

 private:
  std::vector<Route> routes_;
};

// What a running gateway works on: a copy taken when it starts.
struct GatewaySnapshot {
  std::string bind_address;
  std::vector<Downstream> downstreams;
  RouteTable routes;
  std::chrono::milliseconds response_timeout{1000};
  engine::IsolationPolicy isolation;  // of failing downstream units (opt-in)
  // Whether every downstream must be reached for the run to start; when not, one that cannot
  // be is connected again at each request and answered for with 0x0A meanwhile.
  bool require_downstreams = true;
  // The exception a request for a unit without a route is answered with.
  core::ExceptionCode no_route = core::ExceptionCode::ServerDeviceFailure;
};

// A failed configuration step carries the message users see (raised as ValueError).
using ConfigResult = std::expected<void, std::string>;

// Owned by one gateway object; every operation takes the lock for its whole duration.
class GatewayConfig {
 public:
  explicit GatewayConfig(std::string bind_address) : bind_address_(std::move(bind_address)) {}

  std::size_t add_tcp_downstream(std::string host, std::uint16_t port = 502);
  // Any kind of downstream; its channel index.
  std::size_t add_downstream(Downstream downstream);
  ConfigResult add_unit_route(core::UnitId unit, std::size_t channel,
                              std::optional<core::UnitId> downstream_unit = std::nullopt);
  void set_response_timeout(std::chrono::milliseconds timeout);
  void set_unit_isolation(const engine::IsolationPolicy& policy);
  void set_require_downstreams(bool required);
  void set_no_route_exception(core::ExceptionCode code);
  ConfigResult add_range_route(core::UnitId min, core::UnitId max, std::size_t channel);
  ConfigResult check_startable() const;
  GatewaySnapshot snapshot() const;
  std::string bind_address() const;

 private:
  ConfigResult check_channel(std::size_t channel) const;

  mutable std::mutex mutex_;
  std::string bind_address_;
  std::vector<Downstream> downstreams_;
  RouteTable routes_;
  std::chrono::milliseconds response_timeout_{1000};
  engine::IsolationPolicy isolation_;
  bool require_downstreams_ = true;
  core::ExceptionCode no_route_ = core::ExceptionCode::ServerDeviceFailure;
};

}  // namespace tessaly::gateway
