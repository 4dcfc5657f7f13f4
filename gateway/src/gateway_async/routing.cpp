// Routing rules, their checks and the lookup.
#include "gateway_async/routing.hpp"

namespace tessaly::gateway {

std::string Downstream::name() const {
  if (kind == Kind::Serial) return line.port;
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The unit is normalised by received_unit first, then the rules are scanned in insertion order and
// the first match returns. With rules [range 1..10 on channel 0, unit 5 on channel 1], unit 5
// resolves to channel 0 because the range was added first. A miss returns nullopt.
std::optional<Resolved> RouteTable::resolve(core::UnitId unit) const {
  const core::UnitId u = core::received_unit(unit);
  for (const Route& route : routes_) {
    if (const auto* single = std::get_if<UnitRoute>(&route)) {
      // Only a unit rule can rewrite the forwarded unit; without downstream_unit the received unit
      // is forwarded unchanged.
      if (single->unit == u) return Resolved{single->channel, single->downstream_unit.value_or(u)};
    } else {
      const auto& range = std::get<RangeRoute>(route);
      // A range rule always forwards the received unit itself.
      if (range.min <= u && u <= range.max) return Resolved{range.channel, u};
    }
  }
  return std::nullopt;
}

// Goes through add_downstream so the lock and the channel numbering stay in one place.
std::size_t GatewayConfig::add_tcp_downstream(std::string host, std::uint16_t port) {
  return add_downstream(Downstream{std::move(host), port});
}

// The returned index is the channel number that routes refer to. Downstreams are only appended, so
// an index stays valid.
std::size_t GatewayConfig::add_downstream(Downstream downstream) {
  std::lock_guard lock(mutex_);
  downstreams_.push_back(std::move(downstream));
  return downstreams_.size() - 1;
}

void GatewayConfig::set_response_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  response_timeout_ = timeout;
}

void GatewayConfig::set_unit_isolation(const engine::IsolationPolicy& policy) {
  std::lock_guard lock(mutex_);
  isolation_ = policy;
}

void GatewayConfig::set_require_downstreams(bool required) {
  std::lock_guard lock(mutex_);
  require_downstreams_ = required;
}

void GatewayConfig::set_no_route_exception(core::ExceptionCode code) {
  std::lock_guard lock(mutex_);
  no_route_ = code;
}

// Takes no lock: its callers already hold mutex_. With two downstreams, channel 2 fails with "only
// 2 downstream(s) configured".
ConfigResult GatewayConfig::check_channel(std::size_t channel) const {
  if (channel < downstreams_.size()) return {};
  return std::unexpected("channel " + std::to_string(channel) + " not registered (only " +
                         std::to_string(downstreams_.size()) + " downstream(s) configured)");
}

ConfigResult GatewayConfig::add_unit_route(core::UnitId unit, std::size_t channel,
                                           std::optional<core::UnitId> downstream_unit) {
  std::lock_guard lock(mutex_);
  // Units above 247 are refused as the message says: received units above 247 are looked up as
  // 255, so rules for 248..=254 could never match.
  if (unit == 0 || unit > core::kMaxIndividualUnit)
    return std::unexpected(std::string("unit ID must be 1..=247"));
  // Zero is accepted here, unlike for the upstream unit.
  if (downstream_unit && *downstream_unit > core::kMaxIndividualUnit)
    return std::unexpected(std::string("downstream unit ID must be 0..=247"));
  // Checked after the unit IDs, so a bad unit is reported before a bad channel. A route can only
  // name a downstream that was added before it.
  if (auto checked = check_channel(channel); !checked) return checked;
  routes_.add(UnitRoute{unit, channel, downstream_unit});
  return {};
}

ConfigResult GatewayConfig::add_range_route(core::UnitId min, core::UnitId max,
                                            std::size_t channel) {
  std::lock_guard lock(mutex_);
  // No upper bound is checked beyond the unit type.
  if (min < 1 || min > max)
    return std::unexpected(std::string("invalid range: require 1 <= min <= max"));
  if (auto checked = check_channel(channel); !checked) return checked;
  routes_.add(RangeRoute{min, max, channel});
  return {};
}

// Checks only that both lists are non-empty; whether downstreams can be reached is not tested
// here.
ConfigResult GatewayConfig::check_startable() const {
  std::lock_guard lock(mutex_);
  if (downstreams_.empty())
    return std::unexpected(
        std::string("at least one downstream must be registered before serve_forever()"));
  if (routes_.empty())
    return std::unexpected(
        std::string("at least one route must be registered before serve_forever()"));
  return {};
}

// Every field is copied under one lock, so the snapshot is consistent and later setter calls do
// not reach a gateway already started from it.
GatewaySnapshot GatewayConfig::snapshot() const {
  std::lock_guard lock(mutex_);
  return {bind_address_, downstreams_, routes_, response_timeout_, isolation_,
          require_downstreams_, no_route_};
}

std::string GatewayConfig::bind_address() const {
  std::lock_guard lock(mutex_);
  return bind_address_;
}

}  // namespace tessaly::gateway
