// Guard rails of the TCP listener (connection limit, idle time-out, allow-list) against raw
// socket clients and a fake application.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <thread>

#include "hex.hpp"
#include "server/guard.hpp"
#include "server/listeners.hpp"
#include "support.hpp"

namespace tessaly::engine {
namespace {

using core::Request;
using core::ServerResponse;
using test::Bytes;
using test::hex;
using test::RawClient;
using namespace std::chrono_literals;

// Answers a holding-register read with one register holding 7: at once, or, for address 1,
// late after 600 ms (a request in progress).
class SlowApp : public ServerApplication {
 public:
  // Every request gets the same ByteCounted answer for function 0x03 with the bytes 00 07, one
  // register holding 7. Only a holding-register read of address 1 is answered late: a detached
  // thread calls `done` after 600 ms, and the nullopt returned tells the listener that the answer
  // is still to come.
  std::optional<ServerResponse> handle(Request& request, Done done) override {
    core::ByteBuffer bytes;
    bytes.push(0);
    bytes.push(7);
    ServerResponse response{ServerResponse::ByteCounted{0x03, bytes}};
    auto* read = std::get_if<Request::ReadHoldingRegisters>(&request.body);
    if (read == nullptr || read->address != 1) return response;
    // `done` is moved into the thread and the response copied, so both live on after `handle`
    // returns.
    std::thread([done = std::move(done), response]() mutable {
      std::this_thread::sleep_for(600ms);
      done(std::move(response));
    }).detach();
    return std::nullopt;
  }
  void on_exception(core::TransactionId, core::UnitId, std::uint8_t, std::uint8_t) override {}
};

// MBAP framing: transaction 1, protocol 0, and length 6 (the unit byte plus five PDU bytes). Then
// unit 1 and a read of one holding register at address 0. kRead1 differs only in transaction 2 and
// address 1, the address SlowApp answers late.
const Bytes kRead0 = hex("0001 0000 0006 01 03 0000 0001");
const Bytes kRead1 = hex("0002 0000 0006 01 03 0001 0001");
// Answers have length 5: unit, function, byte count 2 and the two bytes of the value 7. Each keeps
// its request's transaction id.
const Bytes kAnswer0 = hex("0001 0000 0005 01 03 02 0007");
const Bytes kAnswer1 = hex("0002 0000 0005 01 03 02 0007");

// Runs one TCP listener on a free port under its own Guard, from construction until destruction;
// the run's result lands in `done`.
struct GuardedServer {
  // Shared with the listener coroutine, so a test can change the rails and read the counts while
  // connections are served.
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::uint16_t port = test::free_port();
  std::future<std::expected<void, ServerError>> done;

  // The rails are set before the listener is spawned, so even the first accepted connection meets
  // them. `host` takes the bracketed form "[::1]" for IPv6.
  explicit GuardedServer(GuardRails rails, std::string host = "127.0.0.1") {
    guard->set(std::move(rails));
    // The promise is held by a shared pointer so that the coroutine's copy keeps it alive after
    // the constructor returns.
    auto promise = std::make_shared<std::promise<std::expected<void, ServerError>>>();
    done = promise->get_future();
    TcpListenerConfig config{
        host + ":" + std::to_string(port), 1, std::make_shared<SlowApp>(), stop, false, {}, {}};
    asio::co_spawn(
        runtime(),
        [config, promise, guard = guard]() -> asio::awaitable<void> {
          // Success and ServerError alike end up in the future, so the destructor's wait also
          // works for a failed bind.
          promise->set_value(co_await run_tcp_listener(config, guard));
        },
        asio::detached);
    // No readiness is reported; clients rely on this pause having let the listener bind.
    std::this_thread::sleep_for(30ms);  // bound by then
  }
  // Signals the stop, waits at most 2 s and ignores the result, so a listener that does not end
  // cannot hang the test program.
  ~GuardedServer() {
    stop->signal();
    done.wait_for(2s);
  }
  // Waits (against hangs only) until the count of open connections is `n`.
  bool open_becomes(std::uint64_t n) {
    // At most 400 polls 5 ms apart, about 2 s. The final check is returned, so a count that never
    // arrives gives false to ASSERT_TRUE.
    for (int i = 0; i < 400 && guard->counts().open != n; ++i) std::this_thread::sleep_for(5ms);
    return guard->counts().open == n;
  }
};

// Default rails with only the connection limit changed; `idle` below changes only the time-out.
GuardRails limit(std::size_t max) {
  GuardRails rails;
  rails.max_connections = max;
  return rails;
}

GuardRails idle(std::chrono::milliseconds timeout) {
  GuardRails rails;
  rails.idle_timeout = timeout;
  return rails;
}

// True only if the full 11-byte answer to kRead0 comes back; a connection closed by the guard
// yields other bytes.
bool served(RawClient& client) {
  client.send(kRead0);
  return client.answer(kAnswer0.size()) == kAnswer0;
}

TEST(Network, ParsesAddressesAndNetworks) {
  struct Case {
    const char* text;
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {"10.0.0.0/8", "10.255.1.2", "11.0.0.1"},
      {"192.168.4.0/22", "192.168.7.255", "192.168.8.0"},
      {"0.0.0.0/0", "203.0.113.9", "::1"},
      {"::1", "::1", "::2"},
      {"fe80::/10", "febf::1", "fec0::1"},
      {"::/0", "2001:db8::1", "127.0.0.1"},
      {"127.0.0.0/8", "::ffff:127.0.0.5", "::ffff:128.0.0.1"},  // mapped clients are IPv4
      {"::ffff:10.0.0.0/104", "10.1.2.3", "11.1.2.3"},          // mapped networks too
  };
  for (const auto& c : cases) {
    auto network = Network::parse(c.text);
    ASSERT_TRUE(network) << c.text << ": " << network.error();
    EXPECT_TRUE(network->contains(asio::ip::make_address(c.inside))) << c.text;
    EXPECT_FALSE(network->contains(asio::ip::make_address(c.outside))) << c.text;
  }
}

TEST(Network, RefusesWhatIsNotANetwork) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "is not an IPv4 or IPv6 address"},
      {"localhost", "is not an IPv4 or IPv6 address"},
      {"256.0.0.1", "is not an IPv4 or IPv6 address"},
      {"10.0.0.0/", "prefix length that is not 0 to 32"},
      {"10.0.0.0/33", "prefix length that is not 0 to 32"},
      {"10.0.0.0/-1", "prefix length that is not 0 to 32"},
      {"10.0.0.0/8x", "prefix length that is not 0 to 32"},
      {"::/129", "prefix length that is not 0 to 128"},
      {"10.0.0.1/8", "has host bits set"},
      {"fe80::1/10", "has host bits set"},
  };
  for (const auto& [text, why] : cases) {
    auto network = Network::parse(text);
    ASSERT_FALSE(network) << text;
    EXPECT_NE(network.error().find(why), std::string::npos) << text << ": " << network.error();
  }
}

// Waiting for two open connections before the third connects keeps the third from racing the first
// two for the places.
TEST(Guard, TheConnectionBeyondTheLimitIsClosedWhileTheOthersAreServed) {
  GuardedServer server(limit(2));
  RawClient first(server.port), second(server.port);
  ASSERT_TRUE(server.open_becomes(2));
  RawClient third(server.port);
  EXPECT_TRUE(third.closed_by_peer());
  EXPECT_TRUE(served(first));
  EXPECT_TRUE(served(second));
  EXPECT_EQ(server.guard->counts().refused_limit, 1u);

  // A place that is given up is taken again.
  ::close(first.fd);
  // The raw close ends the connection from the client's side; the descriptor is then marked as
  // gone.
  first.fd = -1;
  // The guard must have counted the place free before the fourth client connects, or it could be
  // refused; refused_limit stays at 1.
  ASSERT_TRUE(server.open_becomes(1));
  RawClient fourth(server.port);
  EXPECT_TRUE(served(fourth));
  EXPECT_EQ(server.guard->counts().refused_limit, 1u);
}

// With a 300 ms time-out: `idle` never sends and is closed, and `talking` sends every 100 ms.
// `waiting` has a request whose answer takes 600 ms and stays open through it, so an outstanding
// request counts as activity.
TEST(Guard, AnIdleConnectionIsClosedAndABusyOneIsNot) {
  GuardedServer server(idle(300ms));
  RawClient idle(server.port), talking(server.port), waiting(server.port);
  ASSERT_TRUE(server.open_becomes(3));
  waiting.send(kRead1);          // its answer takes 600 ms: longer than the time-out
  for (int i = 0; i < 6; ++i) {  // requests every 100 ms keep it open for 600 ms
    EXPECT_TRUE(served(talking)) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(waiting.answer(kAnswer1.size(), 2000ms), kAnswer1);
  EXPECT_TRUE(idle.closed_by_peer());
  // Only `idle` has been closed so far: the others were active or awaiting an answer.
  EXPECT_EQ(server.guard->counts().closed_idle, 1u);
  EXPECT_TRUE(served(talking));
  EXPECT_TRUE(served(waiting));  // the time-out counts again from the answer
  // Both now fall silent and are closed 300 ms after their last answers, which brings closed_idle
  // to 3.
  EXPECT_TRUE(waiting.closed_by_peer());
  EXPECT_TRUE(talking.closed_by_peer());
  EXPECT_EQ(server.guard->counts().closed_idle, 3u);
  EXPECT_TRUE(server.open_becomes(0));
}

TEST(Guard, ConnectionsFromOutsideTheAllowListAreClosed) {
  struct Case {
    std::vector<const char*> allowed;
    bool admitted;
  };
  const Case cases[] = {
      {{"127.0.0.2"}, false},
      {{"10.0.0.0/8"}, false},
      {{"::1"}, false},
      {{"127.0.0.0/8"}, true},
      {{"10.0.0.0/8", "127.0.0.1"}, true},
      {{"::ffff:127.0.0.1"}, true},
  };
  for (const auto& c : cases) {
    GuardRails rails;
    // Every text in the cases parses, so the result is dereferenced unchecked.
    for (const char* text : c.allowed) rails.allowed.push_back(*Network::parse(text));
    GuardedServer server(std::move(rails));
    RawClient client(server.port);
    const std::string name = c.allowed.back();
    if (c.admitted) {
      EXPECT_TRUE(served(client)) << name;
      EXPECT_EQ(server.guard->counts().refused_address, 0u) << name;
    } else {
      EXPECT_TRUE(client.closed_by_peer()) << name;
      EXPECT_EQ(server.guard->counts().refused_address, 1u) << name;
    }
  }
}

// Binding a socket to ::1 with port 0 tells whether the host has an IPv6 loopback; the socket is
// closed at once either way.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST(Guard, IPv6ClientsAreMatchedAgainstIPv6Networks) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  for (const auto& [text, admitted] :
       {std::pair{"::1", true}, std::pair{"8000::/1", false}, std::pair{"127.0.0.1", false}}) {
    GuardRails rails;
    rails.allowed.push_back(*Network::parse(text));
    GuardedServer server(std::move(rails), "[::1]");
    RawClient client(server.port, true);
    if (admitted)
      EXPECT_TRUE(served(client)) << text;
    else
      EXPECT_TRUE(client.closed_by_peer()) << text;
  }
}

// `before` is accepted with no rails. Limit 1 then refuses `after`, since one connection is
// already open, without touching `before`. With the rails cleared again, `again` is admitted, so
// two are open: `before` and `again`.
TEST(Guard, NewRailsApplyToConnectionsAcceptedFromThenOn) {
  GuardedServer server(GuardRails{});
  RawClient before(server.port);
  ASSERT_TRUE(server.open_becomes(1));
  server.guard->set(limit(1));
  RawClient after(server.port);
  EXPECT_TRUE(after.closed_by_peer());
  EXPECT_TRUE(served(before));
  server.guard->set(GuardRails{});
  RawClient again(server.port);
  EXPECT_TRUE(served(again));
  EXPECT_EQ(server.guard->counts().open, 2u);
}

}  // namespace
}  // namespace tessaly::engine
