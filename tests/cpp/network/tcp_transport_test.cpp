// The TCP transport over loopback: framing by the length field, errors and closed state.
#include <gtest/gtest.h>
#include <netdb.h>

#include "hex.hpp"
#include "management/tcp_transport.hpp"
#include "support.hpp"

namespace tessaly::net {
namespace {

using core::CoreErrorKind;
using test::FakeDevice;
using test::hex;
using test::run_sync;
using namespace std::chrono_literals;

// Connects to the fake device, lets it accept, checks that connect_tcp turned on TCP_NODELAY, then
// moves the connection into a shared pointer.
std::shared_ptr<TcpConnection> connect_to(FakeDevice& device) {
  auto connection = run_sync(connect_tcp("127.0.0.1", device.port()));
  EXPECT_TRUE(connection);
  EXPECT_TRUE(device.accept());
  auto socket_delay = connection->socket().native_handle();
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  // A nonzero value means Nagle's delay is off, so small frames are written at once rather than
  // held back to coalesce.
  getsockopt(socket_delay, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
  EXPECT_NE(nodelay, 0);
  return std::make_shared<TcpConnection>(std::move(*connection));
}

// Runs the connection's coroutine receive to completion on the test runtime and returns the frame
// as a byte vector, or passes its error through.
core::Result<test::Bytes> receive(TcpConnection& connection) {
  return run_sync([&]() -> asio::awaitable<core::Result<test::Bytes>> {
    core::Frame frame;
    auto status = co_await connection.receive(frame);
    if (!status) co_return std::unexpected(status.error());
    co_return test::to_vector(frame);
  }());
}

core::Status send(TcpConnection& connection, const test::Bytes& bytes) {
  return run_sync(connection.send(bytes));
}

TEST(TcpTransport, TwoFramesInOneSegmentComeOneByOne) {
  FakeDevice device;
  auto connection = connect_to(device);
  // The length field counts the bytes after it: 0005 covers unit, function and three data bytes,
  // giving 6 + 5 = 11 bytes; the second frame's 0003 gives 9.
  const auto first = hex("0001 0000 0005 01 03 02 0007");
  const auto second = hex("0002 0000 0003 01 83 02");
  auto both = first;
  both.insert(both.end(), second.begin(), second.end());
  device.send(both);
  EXPECT_EQ(*receive(*connection), first);
  device.close_connection();  // the second must come from the buffer, not the socket
  EXPECT_EQ(*receive(*connection), second);
  // Only once the buffer is drained does the peer's close show.
  EXPECT_EQ(receive(*connection).error().kind, CoreErrorKind::ConnectionClosed);
}

TEST(TcpTransport, FrameSplitOverSegments) {
  FakeDevice device;
  auto connection = connect_to(device);
  const auto frame = hex("0009 0000 0005 01 03 02 ABCD");
  std::thread writer([&] {
    // The first burst ends right after the length field and the second adds unit and function;
    // receive must hold the partial frame until all 6 + 5 = 11 bytes are in.
    device.send({frame.begin(), frame.begin() + 6});
    std::this_thread::sleep_for(30ms);
    device.send({frame.begin() + 6, frame.begin() + 8});
    std::this_thread::sleep_for(30ms);
    device.send({frame.begin() + 8, frame.end()});
  });
  EXPECT_EQ(*receive(*connection), frame);
  writer.join();
  EXPECT_TRUE(send(*connection, hex("0001 0000 0006 01 03 0000 0001")));
  EXPECT_EQ(device.read_frame(), hex("0001 0000 0006 01 03 0000 0001"));
}

TEST(TcpTransport, ImpossibleLengthFieldsEmptyTheBuffer) {
  FakeDevice device;
  auto connection = connect_to(device);
  // A length of 0 leaves no room for the unit byte, so it is refused as InvalidDataLen and the
  // bytes behind it are dropped.
  device.send(hex("0001 0000 0000 01 03 AABBCC"));
  EXPECT_EQ(receive(*connection).error().kind, CoreErrorKind::InvalidDataLen);
  // 508 is one past the largest accepted length, which caps a frame at 6 + 507 = 513 bytes.
  device.send(hex("0002 0000 01FC 01"));  // 508
  EXPECT_EQ(receive(*connection).error().kind, CoreErrorKind::BufferTooSmall);
  // Both left the connection usable and the buffer empty: the next frame stands alone.
  std::this_thread::sleep_for(20ms);
  device.send(hex("0003 0000 0003 01 83 02"));
  EXPECT_EQ(*receive(*connection), hex("0003 0000 0003 01 83 02"));
  // 507 is the largest length accepted.
  test::Bytes largest = hex("0004 0000 01FB 01");
  // Pads with 0x11 to the 6 header bytes plus the 507 the length announces, 513 in all.
  largest.resize(507 + 6, 0x11);
  device.send(largest);
  EXPECT_EQ(receive(*connection)->size(), 513u);
}

TEST(TcpTransport, PeerCloseIsFinal) {
  FakeDevice device;
  auto connection = connect_to(device);
  device.close_connection();
  EXPECT_EQ(receive(*connection).error().kind, CoreErrorKind::ConnectionClosed);
  // Once the close is seen, the connection reports itself disconnected, and both receive and send
  // keep failing with ConnectionClosed.
  EXPECT_FALSE(connection->connected());
  EXPECT_EQ(receive(*connection).error().kind, CoreErrorKind::ConnectionClosed);
  EXPECT_EQ(send(*connection, hex("00")).error().kind, CoreErrorKind::ConnectionClosed);
}

TEST(TcpTransport, ConnectFailures) {
  std::uint16_t closed_port;
  {
    FakeDevice device;
    // The device is destroyed at the end of this block, so its port is left with no listener and
    // connecting is refused.
    closed_port = device.port();
  }
  EXPECT_EQ(run_sync(connect_tcp("127.0.0.1", closed_port)).error().kind,
            CoreErrorKind::ConnectionFailed);
  // The reserved .invalid domain never resolves, so a resolver failure also maps to
  // ConnectionFailed.
  EXPECT_EQ(run_sync(connect_tcp("no-such-host.invalid", 502)).error().kind,
            CoreErrorKind::ConnectionFailed);
  FakeDevice device;
  EXPECT_TRUE(run_sync(connect_tcp("localhost", device.port())));
}

TEST(TcpTransport, ErrorMapping) {
  // Wraps a raw errno value in the system category, the form the OS reports it in.
  auto sys = [](int e) { return map_tcp_error(std::error_code(e, std::system_category())).kind; };
  EXPECT_EQ(sys(ECONNREFUSED), CoreErrorKind::ConnectionFailed);
  EXPECT_EQ(sys(ENOENT), CoreErrorKind::ConnectionFailed);
  EXPECT_EQ(sys(ECONNRESET), CoreErrorKind::ConnectionClosed);
  EXPECT_EQ(sys(ECONNABORTED), CoreErrorKind::ConnectionClosed);
  EXPECT_EQ(sys(EPIPE), CoreErrorKind::ConnectionClosed);
  EXPECT_EQ(sys(EAGAIN), CoreErrorKind::Timeout);
  EXPECT_EQ(sys(ETIMEDOUT), CoreErrorKind::Timeout);
  // EINVAL falls back to IoError.
  EXPECT_EQ(sys(EINVAL), CoreErrorKind::IoError);
  EXPECT_EQ(map_tcp_error(asio::error::eof).kind, CoreErrorKind::ConnectionClosed);
}

// What getaddrinfo itself says of `host`: its EAI code (0 if the name resolves).
int getaddrinfo_code(const char* host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The service string matches the port connect_tcp is given below; the result list is freed only
  // when one was returned.
  const int code = ::getaddrinfo(host, "502", &hints, &found);
  if (found) ::freeaddrinfo(found);
  return code;
}

TEST(TcpTransport, ConnectFailuresCarryTheSystemsReason) {
  std::uint16_t closed_port;
  {
    FakeDevice device;
    closed_port = device.port();
  }
  core::OsCause cause;
  EXPECT_FALSE(run_sync(connect_tcp("127.0.0.1", closed_port, &cause)));
  EXPECT_EQ(cause, (core::OsCause{ECONNREFUSED, false}));
  // The resolver's failure comes back as the code getaddrinfo gives for the same name.
  EXPECT_FALSE(run_sync(connect_tcp("no-such-host.invalid", 502, &cause)));
  EXPECT_TRUE(cause.resolver);
  // Comparing against the system's own answer keeps the test independent of which EAI code this
  // resolver gives for an unknown name.
  EXPECT_EQ(cause.code, getaddrinfo_code("no-such-host.invalid"));
  EXPECT_NE(cause.code, 0);
}

TEST(TcpTransport, ReasonsFromAsioErrors) {
  // Asio's resolver errors map back to the matching EAI codes with the resolver flag set, socket
  // errors keep their errno with the flag clear, and an empty cause means no reason.
  const std::pair<std::error_code, core::OsCause> table[] = {
      {asio::error::host_not_found, {EAI_NONAME, true}},
      {asio::error::host_not_found_try_again, {EAI_AGAIN, true}},
      {asio::error::no_recovery, {EAI_FAIL, true}},
      {asio::error::no_data, {EAI_NODATA, true}},
      {asio::error::service_not_found, {EAI_SERVICE, true}},
      {asio::error::socket_type_not_supported, {EAI_SOCKTYPE, true}},
      {std::error_code(ECONNRESET, std::system_category()), {ECONNRESET, false}},
      {asio::error::connection_refused, {ECONNREFUSED, false}},
      {asio::error::eof, {}},  // an orderly end: the system gave no reason
      {std::error_code(), {}},
  };
  for (const auto& [error, cause] : table) EXPECT_EQ(os_cause(error), cause) << error.message();
}

TEST(TcpTransport, AResetIsTheReasonTheConnectionWasLost) {
  // Runs once with an abortive reset and once with an orderly close; only the reset leaves
  // ECONNRESET as the cause.
  for (const bool reset : {true, false}) {
    FakeDevice device;
    auto connection = connect_to(device);
    if (reset)
      device.reset_connection();
    else
      device.close_connection();
    EXPECT_EQ(receive(*connection).error().kind, CoreErrorKind::ConnectionClosed);
    const core::OsCause expected = reset ? core::OsCause{ECONNRESET, false} : core::OsCause{};
    // cause() keeps the reason after receive has already reported the loss.
    EXPECT_EQ(connection->cause(), expected);
  }
}

}  // namespace
}  // namespace tessaly::net
