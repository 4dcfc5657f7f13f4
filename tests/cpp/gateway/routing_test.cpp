// The gateway's routing table: the add checks and their order, first-match lookup.
#include <gtest/gtest.h>

#include "gateway_async/routing.hpp"

namespace tessaly::gateway {
namespace {

TEST(GatewayConfig, AddChecksInOrder) {
  GatewayConfig config("127.0.0.1:5020");
  // With no downstream registered, the channel check fails first, and its message reports how many
  // downstreams exist, here 0.
  EXPECT_EQ(config.add_unit_route(1, 0).error(),
            "channel 0 not registered (only 0 downstream(s) configured)");
  EXPECT_EQ(config.add_range_route(1, 5, 0).error(),
            "channel 0 not registered (only 0 downstream(s) configured)");
  // Each TCP downstream returns its channel, numbered from 0 in order of registration; the port
  // defaults to 502 when omitted, as the snapshot shows below.
  EXPECT_EQ(config.add_tcp_downstream("10.0.0.1"), 0u);
  EXPECT_EQ(config.add_tcp_downstream("10.0.0.2", 1502), 1u);
  // Channels 0 and 1 now exist, so 2 is one past the end.
  EXPECT_EQ(config.add_unit_route(1, 2).error(),
            "channel 2 not registered (only 2 downstream(s) configured)");
  EXPECT_TRUE(config.add_unit_route(1, 1));
  // The unit is checked before the channel: unit 0 with the unregistered channel 9 reports the
  // unit error.
  EXPECT_EQ(config.add_unit_route(0, 9).error(), "unit ID must be 1..=247");  // unit first
  EXPECT_EQ(config.add_unit_route(248, 0).error(), "unit ID must be 1..=247");
  EXPECT_TRUE(config.add_unit_route(247, 0));
  // Pair {0, 5} fails because min is below 1 and {6, 5} because min exceeds max; both report the
  // range error although channel 9 does not exist either.
  for (auto [min, max] : {std::pair{0, 5}, std::pair{6, 5}})
    EXPECT_EQ(config.add_range_route(min, max, 9).error(),
              "invalid range: require 1 <= min <= max");
  EXPECT_TRUE(config.add_range_route(5, 5, 0));
  // Ranges may reach 255, while single unit routes stop at 247.
  EXPECT_TRUE(config.add_range_route(1, 255, 1));
  // Four adds succeeded: units 1 and 247, and ranges 5..=5 and 1..=255.
  EXPECT_EQ(config.snapshot().routes.size(), 4u);  // failed adds changed nothing
  EXPECT_EQ(config.snapshot().downstreams[1].port, 1502);
  EXPECT_EQ(config.snapshot().downstreams[0].port, 502);
  EXPECT_EQ(config.bind_address(), "127.0.0.1:5020");
}

TEST(GatewayConfig, StartableNeedsDownstreamsThenRoutes) {
  GatewayConfig config("x:1");
  EXPECT_EQ(config.check_startable().error(),
            "at least one downstream must be registered before serve_forever()");
  config.add_tcp_downstream("h");
  EXPECT_EQ(config.check_startable().error(),
            "at least one route must be registered before serve_forever()");
  ASSERT_TRUE(config.add_unit_route(3, 0));
  EXPECT_TRUE(config.check_startable());
}

TEST(RouteTable, FirstMatchWins) {
  RouteTable range_first;
  range_first.add(RangeRoute{1, 10, 0});
  range_first.add(UnitRoute{5, 1});
  // The range was added first and covers 5, so it answers before the unit route; Resolved holds
  // the channel and then the unit.
  EXPECT_EQ(range_first.resolve(5), (Resolved{0, 5}));

  RouteTable unit_first;
  unit_first.add(UnitRoute{5, 1});
  unit_first.add(RangeRoute{1, 10, 0});
  EXPECT_EQ(unit_first.resolve(5), (Resolved{1, 5}));
  EXPECT_EQ(unit_first.resolve(6), (Resolved{0, 6}));
  EXPECT_FALSE(unit_first.resolve(11));
  EXPECT_FALSE(unit_first.resolve(0));  // broadcast never matches

  RouteTable high;
  high.add(RangeRoute{200, 255, 3});
  // 250 becomes 255, which lies in 200..=255, so channel 3 is chosen and 255 is the resolved unit.
  EXPECT_EQ(high.resolve(250), (Resolved{3, 255}));  // looked up as 255
  RouteTable exact;
  exact.add(RangeRoute{249, 251, 3});
  EXPECT_FALSE(exact.resolve(250));  // 250 reads as 255, outside 249..=251

  RouteTable remapped;  // upstream 7 → unit 1 downstream; ranges keep their units
  // The third field gives the unit used downstream, so upstream 7 resolves to unit 1 on channel 2.
  remapped.add(UnitRoute{7, 2, 1});
  remapped.add(RangeRoute{8, 9, 2});
  EXPECT_EQ(remapped.resolve(7), (Resolved{2, 1}));
  EXPECT_EQ(remapped.resolve(9), (Resolved{2, 9}));
}

TEST(GatewayConfig, SnapshotIsACopy) {
  GatewayConfig config("a:1");
  config.add_tcp_downstream("h");
  ASSERT_TRUE(config.add_unit_route(1, 0));
  auto snapshot = config.snapshot();
  config.add_tcp_downstream("i");
  ASSERT_TRUE(config.add_unit_route(2, 1));
  EXPECT_EQ(snapshot.downstreams.size(), 1u);
  // Routes added after the snapshot are absent from it.
  EXPECT_FALSE(snapshot.routes.resolve(2));
}

}  // namespace
}  // namespace tessaly::gateway
