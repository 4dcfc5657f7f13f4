// The server session and the TCP listener against raw socket clients, our own client and a
// fake application.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/client_core.hpp"
#include "data_unit/common/frame.hpp"
#include "hex.hpp"
#include "management/serial_transport.hpp"
#include "server/data_store.hpp"
#include "server/listeners.hpp"
#include "support.hpp"

namespace tessaly::engine {
namespace {

using core::Request;
using core::ServerResponse;
using test::Bytes;
using test::hex;
using namespace std::chrono_literals;

// Registers hold their own address; requests are answered at once, or after 400 ms when the
// address read is 500 to 599. A read of 600 to 699 holds the calling thread inside the call, as
// a slow Python handler does, until `release_held`.
class FakeApp : public ServerApplication {
 public:
  // Atomic because listener threads bump it while the test thread reads it.
  std::atomic<int> calls{0};
  // Guards held, released and exceptions, and pairs with `changed` for the held calls and
  // wait_held.
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;  // calls inside the application now, held there
  // Never cleared: once set, every held call and every later read of 600 to 699 goes through.
  bool released = false;
  std::vector<std::array<int, 4>> exceptions;  // txn, unit, function, code

  // Waits up to 2 s for exactly `count` held calls. The predicate also catches a count reached
  // before the wait began; false means the wait timed out.
  bool wait_held(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 2s, [&] { return held == count; });
  }
  // The flag is set under the lock before notifying, so no held call can miss it.
  void release_held() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  // Counts the call, holds reads of 600 to 699 until release_held, then builds the answer from the
  // request's kind. Reads of 500 to 599 get their answer from a detached thread after 400 ms, with
  // nullopt telling the session it is still to come.
  std::optional<ServerResponse> handle(Request& request, Done done) override {
    ++calls;
    if (auto* read = std::get_if<Request::ReadHoldingRegisters>(&request.body);
        read != nullptr && read->address >= 600 && read->address < 700) {
      // The runtime test shows that while every worker sits in a BlockingCall scope, another
      // worker is added. This scope lasts until the held call leaves this block.
      BlockingCall blocking;  // counted as a Python call is
      std::unique_lock lock(mutex);
      ++held;
      changed.notify_all();
      // The predicate form survives spurious wake-ups; `held` drops only after the release.
      changed.wait(lock, [&] { return released; });
      --held;
    }
    std::chrono::milliseconds delay{0};
    ServerResponse response = std::visit(
        [&](auto& r) -> ServerResponse {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, Request::ReadHoldingRegisters>) {
            if (r.address >= 500 && r.address < 600) delay = 400ms;
            // Widened to size_t so the sum cannot wrap: address 999 with quantity 2 gives 1001,
            // past 1000, so exception 2.
            if (std::size_t{r.address} + r.quantity > 1000)
              return {ServerResponse::Exception{core::FunctionCode::ReadHoldingRegisters, 2}};
            core::ByteBuffer bytes;
            // Address 900 is answered with one register more than the protocol allows.
            const std::uint16_t count = r.address == 900 ? 126 : r.quantity;
            for (std::uint16_t i = 0; i < count; ++i) {
              // Each register holds its own address, sent high byte first.
              const auto value = static_cast<std::uint16_t>(r.address + i);
              bytes.push(static_cast<std::uint8_t>(value >> 8));
              bytes.push(static_cast<std::uint8_t>(value));
            }
            return {ServerResponse::ByteCounted{0x03, bytes}};
          } else if constexpr (std::is_same_v<T, Request::WriteSingleRegister>) {
            // Nothing is stored, so later reads still return addresses.
            return {ServerResponse::RegisterEcho{r.address, r.value}};
          } else if constexpr (std::is_same_v<T, Request::Diagnostics>) {
            // Echoes the sub-function with the data AAAA, which the listen-only test sees for
            // sub-function 000A.
            return {ServerResponse::DiagnosticsEcho{r.sub_function, 0xAAAA}};
          } else if constexpr (std::is_same_v<T, Request::ReadFileRecord>) {
            // Raw exceptions for read file record and device identification; the tests expect them
            // answered without on_exception firing.
            return {ServerResponse::RawException{0x14, 1}};
          } else if constexpr (std::is_same_v<T, Request::EncapsulatedInterfaceTransport>) {
            return {ServerResponse::RawException{0x2B, 1}};
          } else {
            // Every other request kind gets exception 1 under the read-coils function code.
            return {ServerResponse::Exception{core::FunctionCode::ReadCoils, 1}};
          }
        },
        request.body);
    // With no delay, the return value answers at once.
    if (delay.count() == 0) return response;
    // `done` is moved into the thread and the response copied, so both outlive this call.
    std::thread([done = std::move(done), response, delay]() mutable {
      std::this_thread::sleep_for(delay);
      done(std::move(response));
    }).detach();
    return std::nullopt;
  }

  // Runs on listener threads, so it records under the mutex the test also locks before reading.
  void on_exception(core::TransactionId txn, core::UnitId unit, std::uint8_t function,
                    std::uint8_t code) override {
    std::lock_guard lock(mutex);
    exceptions.push_back({txn, unit, function, code});
  }
};

// The FakeApp and stop signal survive restarts: start() may be called again on the same port, as
// StopSemantics does.
struct RunningServer {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::uint16_t port = 0;
  std::future<std::expected<void, ServerError>> done;

  explicit RunningServer(std::uint16_t fixed_port = 0) {
    // A fixed port lets a second server clash with the first one's bind.
    port = fixed_port ? fixed_port : test::free_port();
    done = start();
  }

  // No readiness is reported; the 30 ms pause gives the listener time to bind before clients
  // connect.
  std::future<std::expected<void, ServerError>> start() {
    TcpListenerConfig config{"127.0.0.1:" + std::to_string(port), 1, app, stop, false, {}, {}};
    auto future = test::start(run_tcp_listener(config));
    std::this_thread::sleep_for(30ms);  // bound by then
    return future;
  }
};

using test::RawClient;

// Unit 1 and broadcast unit 0 are answered, the broadcast with unit 0 kept in its answer. Units 2,
// FF and F8 get no answer within 150 ms and never reach the application, so calls stays at 2.
TEST(ServerSession, AnswersItsUnitAndBroadcastOnly) {
  RunningServer server;
  RawClient client(server.port);
  client.send(hex("0001 0000 0006 01 03 0005 0001"));
  // 11 bytes: a 7-byte MBAP header, function, byte count and two data bytes.
  EXPECT_EQ(client.answer(11), hex("0001 0000 0005 01 03 02 0005"));
  client.send(hex("0002 0000 0006 00 03 0006 0001"));  // broadcast on TCP is served
  EXPECT_EQ(client.answer(11), hex("0002 0000 0005 00 03 02 0006"));
  for (auto unit : {"02", "FF", "F8"}) {
    client.send(hex(std::string("0003 0000 0006 ") + unit + " 03 0000 0001"));
    EXPECT_TRUE(client.answer(1, 150ms).empty()) << unit;
  }
  EXPECT_EQ(server.app->calls, 2);
}

// Each malformed frame is dropped without an answer, a closed connection or an application call.
// Only transaction 4 is answered and calls ends at 1.
TEST(ServerSession, MalformedFramesAreDroppedAndTheNextIsAnswered) {
  RunningServer server;
  RawClient client(server.port);
  client.send(hex("0001 0000 0005 01 01 0000 00"));    // read coils with three data bytes
  client.send(hex("0002 0000 0003 01 09 00"));         // unsupported function
  client.send(hex("0003 0001 0006 01 03 0000 0001"));  // protocol id 1
  client.send(hex("0005 0000 0006 01 83 0000 0001"));  // an exception form is no request
  client.send(hex("0004 0000 0006 01 03 0007 0001"));
  EXPECT_EQ(client.answer(11), hex("0004 0000 0005 01 03 02 0007"));
  // Nothing more arrives for the dropped frames.
  EXPECT_TRUE(client.answer(1, 150ms).empty());
  EXPECT_EQ(server.app->calls, 1);
}

// Diagnostics sub-function 0004 silences only the connection it came on; `second` is still
// answered. Sub-functions 0000 and 0001 are answered by the session without an application call,
// and after 0001 the connection answers reads again.
TEST(ServerSession, ListenOnlyPerConnection) {
  RunningServer server;
  RawClient first(server.port), second(server.port);
  first.send(hex("0001 0000 0006 01 08 0004 0000"));  // force listen only: no answer
  first.send(hex("0002 0000 0006 01 03 0000 0001"));
  // The 200 ms of silence covers both the listen-only request and the read after it.
  EXPECT_TRUE(first.answer(1, 200ms).empty());
  second.send(hex("0003 0000 0006 01 03 0001 0001"));  // the other connection still answers
  EXPECT_EQ(second.answer(11), hex("0003 0000 0005 01 03 02 0001"));
  // Snapshot, so the check below covers only the two diagnostics that follow.
  const int calls = server.app->calls;
  first.send(hex("0004 0000 0006 01 08 0000 1234"));  // echoed by the session itself
  EXPECT_EQ(first.answer(12), hex("0004 0000 0006 01 08 0000 1234"));
  first.send(hex("0005 0000 0006 01 08 0001 5678"));  // restart communications
  EXPECT_EQ(first.answer(12), hex("0005 0000 0006 01 08 0001 5678"));
  EXPECT_EQ(server.app->calls, calls);
  first.send(hex("0006 0000 0006 01 03 0002 0001"));
  EXPECT_EQ(first.answer(11), hex("0006 0000 0005 01 03 02 0002"));
  first.send(hex("0007 0000 0006 01 08 000A 0000"));  // other sub-functions go to the application
  EXPECT_EQ(first.answer(12), hex("0007 0000 0006 01 08 000A AAAA"));
}

// Only ServerResponse::Exception answers reach on_exception. 999 plus 2 is past 1000, giving code
// 2 and one hook call with transaction 0x31, unit 1, function 3 and code 2. The raw exceptions for
// 0x14 and 0x2B come back as 94 01 and AB 01 with no call.
TEST(ServerSession, ExceptionsFireTheHookButRawExceptionsDoNot) {
  RunningServer server;
  RawClient client(server.port);
  client.send(hex("0031 0000 0006 01 03 03E7 0002"));  // past the end: exception code 2
  EXPECT_EQ(client.answer(9), hex("0031 0000 0003 01 83 02"));
  client.send(hex("0032 0000 000A 01 14 07 06 0001 0000 0001"));  // read file record
  EXPECT_EQ(client.answer(9), hex("0032 0000 0003 01 94 01"));
  client.send(hex("0033 0000 0005 01 2B 0E 01 00"));  // device identification
  EXPECT_EQ(client.answer(9), hex("0033 0000 0003 01 AB 01"));
  // on_exception writes from listener threads under this mutex.
  std::lock_guard lock(server.app->mutex);
  ASSERT_EQ(server.app->exceptions.size(), 1u);
  EXPECT_EQ(server.app->exceptions[0], (std::array<int, 4>{0x31, 1, 0x03, 2}));
}

// Quantities outside the protocol's limits get exception 3, as devices answer them, without a
// call to the application; the connection stays up.
TEST(ServerSession, QuantitiesBeyondTheLimitsAreAnsweredWithException3) {
  // The cases share one connection, so each right answer also shows that the frame before it was
  // consumed whole.
  RunningServer server;
  RawClient client(server.port);
  struct Case {
    const char* pdu;
    std::size_t zeros;  // data bytes that follow, as the byte count announces
  };
  const Case cases[] = {
      {"01 0000 0000", 0},                    // no coils
      {"01 0000 07D1", 0},                    // 2001 coils
      {"02 0000 07D1", 0},                    // 2001 inputs
      {"03 0000 0000", 0},                    // no registers
      {"03 0000 007E", 0},                    // 126 registers
      {"04 0000 007E", 0},                    // 126 input registers
      {"0F 0000 07B1 F7", 0xF7},              // 1969 coils
      {"0F 0000 0009 01 FF", 0},              // nine coils in one byte
      {"10 0000 0002 02 0001", 0},            // two registers in two bytes
      {"10 0000 007C 02 0001", 0},            // 124 registers (no frame can carry their bytes)
      {"17 0000 007E 0000 0001 02 0001", 0},  // read 126
      {"17 0000 0001 0000 007A 02 0001", 0},  // write 122
  };
  // One transaction id per case, counting up from 0x40, so a missed or shifted answer shows in the
  // comparison.
  std::uint8_t txn = 0x40;
  for (const auto& c : cases) {
    Bytes pdu = hex(c.pdu);
    // Appends the data bytes the byte count promises, zero-filled; only the 1969-coil write needs
    // them, 0xF7 of them.
    pdu.resize(pdu.size() + c.zeros);
    // The length counts the unit byte plus the PDU. The 0 inserted at index 4 makes the protocol
    // id two zero bytes and the length's high byte 0. For the 1969-coil write the PDU is 6 + 247 =
    // 253 bytes, so the length is 254, which still fits its low byte.
    Bytes frame = {0, txn, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1), 1};
    frame.insert(frame.begin() + 4, 0);  // the length's high byte
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    client.send(frame);
    // 9 bytes: a header with length 3, unit 1, the function with 0x80 set, and code 3.
    const Bytes expected = {0, txn, 0, 0, 0, 3, 1, static_cast<std::uint8_t>(pdu[0] | 0x80), 3};
    EXPECT_EQ(client.answer(9), expected) << c.pdu;
    ++txn;
  }
  EXPECT_EQ(server.app->calls, 0);
  // The largest quantities pass.
  client.send(hex("0050 0000 0006 01 03 0000 007D"));
  // 125 registers pass: 7 header bytes, function, byte count and 250 data bytes make 259.
  EXPECT_EQ(client.answer(9 + 250).size(), 259u);
}

// The session closes the connection whose answer it cannot encode, while the listener goes on
// accepting and serving others.
TEST(ServerSession, AnAnswerThatCannotBeEncodedClosesTheConnection) {
  RunningServer server;
  RawClient client(server.port);
  client.send(hex("0001 0000 0006 01 03 0384 0001"));  // answered with 126 registers
  EXPECT_TRUE(client.closed_by_peer());
  RawClient next(server.port);  // the server itself goes on
  next.send(hex("0002 0000 0006 01 03 0000 0001"));
  EXPECT_EQ(next.answer(11).size(), 11u);
}

// Addresses 500 and 501 are answered after 400 ms, address 1 at once. `slow` must still get its
// three answers in request order, 33 bytes back to back, while `fast` on its own connection is not
// held back.
TEST(ServerSession, AnswersInOrderAndSlowCallsHoldBackOnlyTheirConnection) {
  RunningServer server;
  RawClient slow(server.port), fast(server.port);
  slow.send(hex("0001 0000 0006 01 03 01F4 0001"));  // address 500: answered after 400 ms
  slow.send(hex("0002 0000 0006 01 03 0001 0001"));
  slow.send(hex("0004 0000 0006 01 03 01F5 0001"));  // a second late answer on the connection
  const auto start = std::chrono::steady_clock::now();
  fast.send(hex("0003 0000 0006 01 03 0002 0001"));
  EXPECT_EQ(fast.answer(11), hex("0003 0000 0005 01 03 02 0002"));
  // Under 300 ms shows `fast` did not wait behind the 400 ms answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);  // the slow one takes 400 ms
  EXPECT_EQ(slow.answer(33, 2000ms), hex("0001 0000 0005 01 03 02 01F4 0002 0000 0005 01 03 02 0001"
                                         "0004 0000 0005 01 03 02 01F5"));
}

// A call that holds its thread holds back only its own connection, also when its request is
// already waiting as the connection is accepted: the session must not be served inside the
// accept loop's step, nor keep other work waiting on its thread.
TEST(ServerSession, ACallThatHoldsItsThreadHoldsBackOnlyItsConnection) {
  // Each held client's read of 600 (0258) is sent right after connecting, so it may already be
  // waiting as the connection is accepted.
  RunningServer server;
  std::vector<std::unique_ptr<RawClient>> held;
  for (int trial = 0; trial < 3; ++trial) {
    held.push_back(std::make_unique<RawClient>(server.port));
    held.back()->send(hex("0001 0000 0006 01 03 0258 0001"));  // sent as soon as connected
    // The count is cumulative: earlier held calls stay held until the release.
    ASSERT_TRUE(server.app->wait_held(trial + 1)) << trial;
    RawClient other(server.port);
    other.send(hex("0002 0000 0006 01 03 0001 0001"));
    // Another connection must still be answered while one to three calls hold their threads.
    EXPECT_EQ(other.answer(11), hex("0002 0000 0005 01 03 02 0001")) << trial;
  }
  server.app->release_held();
  // After the release, each held call finishes and its client gets register 600's value.
  for (auto& client : held) EXPECT_EQ(client->answer(11), hex("0001 0000 0005 01 03 02 0258"));
}

// Register 12 holds 12 in a read of 10 to 12, and the write is echoed with its value 99.
TEST(TcpListener, OurClientAgainstOurServer) {
  RunningServer server;
  auto handle = ClientHandle::create_tcp("127.0.0.1", server.port, 2000);
  ASSERT_TRUE(handle->connect());
  auto run = expect<core::Registers>(
      handle->request(core::Request{1, core::Request::ReadHoldingRegisters{10, 3}}));
  ASSERT_TRUE(run);
  EXPECT_EQ(*run->get(12), 12);
  auto echo = expect<core::ClientResponse::SingleRegister>(
      handle->request(core::Request{1, core::Request::WriteSingleRegister{4, 99}}));
  EXPECT_EQ(echo->value, 99);
}

// After the stop the run ends with success, yet `kept`, accepted before it, is still served.
TEST(TcpListener, StopSemantics) {
  RunningServer server;
  RawClient kept(server.port);
  kept.send(hex("0009 0000 0006 01 03 0003 0001"));  // accepted and served before the stop
  ASSERT_EQ(kept.answer(11).size(), 11u);
  server.stop->signal();
  ASSERT_EQ(server.done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(server.done.get());
  // A client connected before the stop is still served.
  kept.send(hex("0001 0000 0006 01 03 0003 0001"));
  EXPECT_EQ(kept.answer(11), hex("0001 0000 0005 01 03 02 0003"));
  // A stop given while nothing runs ends the next run as soon as it has bound.
  server.stop->signal();
  server.stop->signal();  // one permit only
  // This run binds and then ends at once with success, on the waiting permit.
  auto second = server.start();
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  // The permit was used up: the third run serves.
  auto third = server.start();
  RawClient client(server.port);
  client.send(hex("0002 0000 0006 01 03 0004 0001"));
  EXPECT_EQ(client.answer(11).size(), 11u);
  // Still running after 50 ms: the permit was used up, so only the next signal ends it.
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  server.stop->signal();
  // Blocks until the run ends on the signal just given.
  EXPECT_TRUE(third.get());
}

// A second server on the same port fails with a Bind error carrying the system's message. A name
// in the reserved .invalid domain cannot resolve and gives a message of its own.
TEST(TcpListener, BindFailures) {
  RunningServer server;
  RunningServer clash(server.port);
  ASSERT_EQ(clash.done.wait_for(2s), std::future_status::ready);
  auto result = clash.done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ServerErrorKind::Bind);
  EXPECT_EQ(result.error().bind_error, "Address already in use");
  // Ends the first server; the clash never ran.
  server.stop->signal();

  auto app = std::make_shared<FakeApp>();
  auto stop = std::make_shared<StopSignal>();
  auto unresolved = test::run_sync(
      run_tcp_listener(TcpListenerConfig{"no-such-host.invalid:502", 1, app, stop, false, {}, {}}));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().bind_error, "could not resolve to any address");
}

// The same failures, checked through `cause`: errno EADDRINUSE for the clash, and for the
// unresolvable name the resolver flag and a non-zero code.
TEST(TcpListener, BindFailuresCarryTheSystemsReason) {
  RunningServer server;
  RunningServer clash(server.port);
  ASSERT_EQ(clash.done.wait_for(2s), std::future_status::ready);
  auto result = clash.done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause, (core::OsCause{EADDRINUSE, false}));
  server.stop->signal();
  auto app = std::make_shared<FakeApp>();
  auto unresolved = test::run_sync(run_tcp_listener(TcpListenerConfig{
      "no-such-host.invalid:502", 1, app, std::make_shared<StopSignal>(), false, {}, {}}));
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().cause.resolver);
  EXPECT_NE(unresolved.error().cause.code, 0);
}

// A unit-7 RTU session over a pseudo-terminal. Broadcast writes and reads, a request to unit 9 and
// a frame with a broken CRC all go unanswered, and the broadcasts make no application call. Unit
// 7's read and a broadcast diagnostics sub-function 0 are answered.
TEST(SerialSession, BroadcastIsDroppedAndTheUnitIsServed) {
  test::PtyPair pty;
  serial::SerialConfig config{pty.path, 19200, 8, serial::Parity::None, 1, core::SerialMode::Rtu,
                              {}};
  auto opened = serial::open_serial(runtime().get_executor(), config, core::SerialMode::Rtu,
                                    core::FrameDirection::Request);
  ASSERT_TRUE(opened);
  auto app = std::make_shared<FakeApp>();
  auto session = std::make_shared<ServerSession<serial::SerialConnection, core::RtuCodec>>(
      std::move(*opened), 7, app);
  asio::co_spawn(
      runtime(), [session]() -> asio::awaitable<void> { co_await session->run(); }, asio::detached);
  // Builds a whole RTU frame with CRC for a PDU and unit, so answers compare byte for byte; the
  // encode result is discarded.
  auto rtu = [](std::string_view pdu_hex, core::UnitId unit) {
    core::Frame frame;
    (void)core::RtuCodec::encode(frame, 0, unit, hex(pdu_hex));
    return test::to_vector(frame);
  };
  test::write_all(pty.master, rtu("06 0001 0005", 0));  // broadcast write
  // Any byte within 200 ms would be an answer; none must come.
  EXPECT_TRUE(test::read_exactly(pty.master, 1, 200ms).empty());
  test::write_all(pty.master, rtu("03 0001 0001", 0));  // broadcast read
  EXPECT_TRUE(test::read_exactly(pty.master, 1, 200ms).empty());
  EXPECT_EQ(app->calls, 0);
  test::write_all(pty.master, rtu("03 0001 0001", 9));  // another unit
  EXPECT_TRUE(test::read_exactly(pty.master, 1, 200ms).empty());
  test::write_all(pty.master, rtu("03 0001 0001", 7));
  // 7 bytes: unit, function, byte count, two data bytes and the CRC; register 1 holds 1.
  EXPECT_EQ(test::read_exactly(pty.master, 7, 1000ms), rtu("03 02 0001", 7));
  Bytes bad_crc = rtu("03 0001 0001", 7);
  // Flipping the last byte's bits breaks the CRC.
  bad_crc.back() ^= 0xFF;
  test::write_all(pty.master, bad_crc);
  EXPECT_TRUE(test::read_exactly(pty.master, 1, 200ms).empty());
  test::write_all(pty.master, rtu("08 0000 1234", 0));  // broadcast diagnostics 0: answered
  // 8 bytes: unit 0, function, sub-function, data and CRC.
  EXPECT_EQ(test::read_exactly(pty.master, 8, 1000ms), rtu("08 0000 1234", 0));
}

// Starts a serial listener with a stop signal on a strand of its own; its end goes to `done`.
std::future<std::expected<void, ServerError>> start_serial_listener(
    const std::string& path, std::shared_ptr<StopSignal> stop, std::shared_ptr<FakeApp> app) {
  // The completion handler fills the promise; its exception_ptr is ignored.
  auto promise = std::make_shared<std::promise<std::expected<void, ServerError>>>();
  auto done = promise->get_future();
  serial::SerialConfig line{path, 19200, 8, serial::Parity::None, 1, core::SerialMode::Rtu, {}};
  // The run gets a strand of its own on the shared runtime.
  asio::co_spawn(asio::make_strand(runtime()),
                 run_serial_listener(SerialListenerConfig{line, 7, app, std::move(stop)}),
                 [promise](std::exception_ptr, std::expected<void, ServerError> result) {
                   promise->set_value(std::move(result));
                 });
  return done;
}

// A running listener ends with success on its signal. A signal given while none runs is held and
// ends the next run with success before it tries the missing path. With the permit gone, the same
// path then fails to open.
TEST(SerialListener, StopsThroughItsSignal) {
  test::PtyPair pty;
  auto app = std::make_shared<FakeApp>();
  auto stop = std::make_shared<StopSignal>();
  auto done = start_serial_listener(pty.path, stop, app);
  core::Frame frame;
  (void)core::RtuCodec::encode(frame, 0, 7, hex("03 0001 0001"));
  test::write_all(pty.master, test::to_vector(frame));
  // A 7-byte answer shows that the listener is serving before the stop.
  EXPECT_EQ(test::read_exactly(pty.master, 7, 1000ms).size(), 7u);  // serving
  stop->signal();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // A stop given while nothing runs ends the next run before it opens its port.
  stop->signal();
  auto next = start_serial_listener("/dev/no-such-port", stop, app);
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  // Without a waiting stop, the same run fails to open the port.
  auto failed = start_serial_listener("/dev/no-such-port", stop, app);
  ASSERT_EQ(failed.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(failed.get());
}

// Opening a path that does not exist fails as ConnectionFailed, with errno ENOENT and the resolver
// flag false.
TEST(SerialListener, OpenFailureCarriesTheSystemsReason) {
  auto failed = start_serial_listener("/dev/no-such-port", std::make_shared<StopSignal>(),
                                      std::make_shared<FakeApp>());
  ASSERT_EQ(failed.wait_for(2s), std::future_status::ready);
  auto result = failed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().core.kind, core::CoreErrorKind::ConnectionFailed);
  EXPECT_EQ(result.error().cause, (core::OsCause{ENOENT, false}));
}

// --- the data store and the unit router ---------------------------------------------------

// The store's answer to a request PDU, as PDU bytes (empty for no answer).
Bytes ask(ServerApplication& app, const char* request_pdu, core::UnitId unit = 1) {
  const auto bytes = hex(request_pdu);
  auto pdu = core::decode_pdu(bytes);
  EXPECT_TRUE(pdu) << request_pdu;
  auto request = core::decode_request(unit, 1, *pdu);
  EXPECT_TRUE(request) << request_pdu;
  auto answer = app.handle(*request, [](ServerResponse) { ADD_FAILURE() << "answered late"; });
  EXPECT_TRUE(answer.has_value());
  if (std::holds_alternative<ServerResponse::Nothing>(answer->body)) return {};
  core::PduBytes out;
  EXPECT_TRUE(core::encode_response_pdu(out, *answer));
  return test::to_vector(out);
}

TEST(DataStore, AnswersFromItsTables) {
  // Sizes in order: 20 coils, 10 discrete inputs, 10 holding registers and 4 input registers, as
  // the past-end cases show.
  DataStore store(DataStoreSizes{20, 10, 10, 4});
  const std::uint16_t inputs[] = {7, 8, 9, 10};
  ASSERT_TRUE(store.write(Table::InputRegisters, 0, inputs));
  const std::uint16_t bits[] = {1, 0, 1};
  // Only the first two values land: discrete inputs 8 and 9 become 1 and 0.
  ASSERT_TRUE(store.write(Table::DiscreteInputs, 8, std::span(bits, 2)));
  struct Case {
    const char* request;
    const char* answer;
  };
  // The cases run in order and build on each other. 1234 and 5678 land at 1 and 2 and ABCD at 9.
  // The mask write keeps AB under the AND mask FF00 and takes 12 from the OR mask, giving AB12. 0F
  // sets coils 8 to 19, so with coil 3 on, the 20-coil read gives 08 FF 0F. A read or write runs
  // past the end when address plus quantity exceeds the size: 9 + 2 = 11 > 10.
  const Case cases[] = {
      {"03 00 00 00 02", "03 04 00 00 00 00"},
      {"10 00 01 00 02 04 12 34 56 78", "10 00 01 00 02"},
      {"03 00 00 00 03", "03 06 00 00 12 34 56 78"},
      {"06 00 09 AB CD", "06 00 09 AB CD"},
      {"16 00 09 FF 00 00 12", "16 00 09 FF 00 00 12"},  // mask: (AB CD & FF00) | 12
      {"03 00 09 00 01", "03 02 AB 12"},
      {"17 00 00 00 02 00 05 00 01 02 00 63", "17 04 00 00 12 34"},  // write 5, then read 0..1
      {"03 00 05 00 01", "03 02 00 63"},
      {"05 00 03 FF 00", "05 00 03 FF 00"},
      {"0F 00 08 00 0C 02 FF 0F", "0F 00 08 00 0C"},
      {"01 00 00 00 14", "01 03 08 FF 0F"},
      {"02 00 08 00 02", "02 01 01"},
      {"04 00 01 00 03", "04 06 00 08 00 09 00 0A"},
      // Past a table's end, exception 2; a function the store does not serve, exception 1.
      {"03 00 09 00 02", "83 02"},
      {"01 00 13 00 02", "81 02"},
      {"06 00 0A 00 01", "86 02"},
      {"17 00 00 00 01 00 09 00 02 04 00 01 00 02", "97 02"},
      {"07", "87 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(store, c.request), hex(c.answer)) << c.request;
}

// The observer hears only writes made by requests: coils 1 to 3 as 1, 0, 1 from the byte 05, and
// holding register 2 as 7. It hears no reads and not the owner's write. Read-only holding
// registers refuse 06 and 16 with exception 2 but still answer reads; coils stay writable, and
// their write is the third call.
TEST(DataStore, ReadOnlyTablesAndTheObserver) {
  DataStore store(DataStoreSizes{8, 0, 8, 0});
  std::vector<std::tuple<Table, std::uint16_t, std::vector<std::uint16_t>>> told;
  store.set_observer([&](Table table, std::uint16_t address, std::vector<std::uint16_t> values) {
    told.emplace_back(table, address, std::move(values));
  });
  ASSERT_EQ(ask(store, "0F 00 01 00 03 01 05"), hex("0F 00 01 00 03"));
  ASSERT_EQ(ask(store, "06 00 02 00 07"), hex("06 00 02 00 07"));
  ASSERT_EQ(ask(store, "03 00 02 00 01"), hex("03 02 00 07"));  // reads tell nothing
  const std::uint16_t mine[] = {5};
  ASSERT_TRUE(store.write(Table::HoldingRegisters, 3, mine));  // nor do the owner's writes
  using Told = std::tuple<Table, std::uint16_t, std::vector<std::uint16_t>>;
  EXPECT_EQ(told,
            (std::vector<Told>{{Table::Coils, 1, {1, 0, 1}}, {Table::HoldingRegisters, 2, {7}}}));
  store.set_read_only(Table::HoldingRegisters, true);
  EXPECT_EQ(ask(store, "06 00 02 00 08"), hex("86 02"));
  EXPECT_EQ(ask(store, "16 00 02 00 00 00 01"), hex("96 02"));
  EXPECT_EQ(ask(store, "03 00 02 00 01"), hex("03 02 00 07"));
  EXPECT_EQ(ask(store, "05 00 00 FF 00"), hex("05 00 00 FF 00"));  // coils stay writable
  EXPECT_EQ(told.size(), 3u);
  std::uint16_t out[2];
  // Two coils from 7 run past the end of an 8-coil table, and a write at 8 starts past it.
  EXPECT_FALSE(store.read(Table::Coils, 7, out));  // past the end: nothing
  EXPECT_FALSE(store.write(Table::Coils, 8, std::span(mine)));
}

// An empty store answers FIFO reads and device identification with exception 1, and a queue of 32
// values is refused. FIFO 5 gives byte count 6, count 2 and its two values, while an unknown
// pointer gives exception 2. With objects 0, 1 and 0x80: code 01 returns 0 and 1, and code 03 from
// 0x80 returns 0x80. Start id 0x55 answers as a start from 0, and code 04 returns one object. A
// missing object gives exception 2, code 05 exception 3, and a 245-byte object is refused.
TEST(DataStore, FifoQueuesAndDeviceIdentification) {
  DataStore store(DataStoreSizes{});
  EXPECT_EQ(ask(store, "18 00 05"), hex("98 01"));     // no queue at all
  EXPECT_EQ(ask(store, "2B 0E 01 00"), hex("AB 01"));  // no objects at all
  ASSERT_TRUE(store.set_fifo(5, std::vector<std::uint16_t>{0x0102, 0x0304}));
  EXPECT_FALSE(store.set_fifo(6, std::vector<std::uint16_t>(32)));
  EXPECT_EQ(ask(store, "18 00 05"), hex("18 00 06 00 02 01 02 03 04"));
  EXPECT_EQ(ask(store, "18 00 06"), hex("98 02"));
  ASSERT_TRUE(store.set_identification({{0, {'A'}}, {1, {'B'}}, {0x80, {'X'}}}));
  EXPECT_EQ(ask(store, "2B 0E 01 00"), hex("2B 0E 01 83 00 00 02 00 01 41 01 01 42"));
  EXPECT_EQ(ask(store, "2B 0E 03 80"), hex("2B 0E 03 83 00 00 01 80 01 58"));
  EXPECT_EQ(ask(store, "2B 0E 01 55"), hex("2B 0E 01 83 00 00 02 00 01 41 01 01 42"));
  EXPECT_EQ(ask(store, "2B 0E 04 01"), hex("2B 0E 04 83 00 00 01 01 01 42"));
  EXPECT_EQ(ask(store, "2B 0E 04 02"), hex("AB 02"));
  EXPECT_EQ(ask(store, "2B 0E 05 00"), hex("AB 03"));
  EXPECT_FALSE(store.set_identification({{0, std::vector<std::uint8_t>(245)}}));
}

// 248 slots, indexed by unit. Units 1 and 7 hold stores, while unit 2 has none and gets no answer.
// units() lists only the filled slots, not 0 or 2, and unit 7 reads 42, 0x2A.
TEST(UnitRouter, EachUnitItsApplicationOthersNone) {
  auto one = std::make_shared<DataStore>(DataStoreSizes{0, 0, 2, 0});
  auto two = std::make_shared<DataStore>(DataStoreSizes{0, 0, 2, 0});
  const std::uint16_t value[] = {42};
  two->write(Table::HoldingRegisters, 0, value);
  std::array<std::shared_ptr<ServerApplication>, 248> units{};
  units[1] = one;
  units[7] = two;
  UnitRouter router(units);
  EXPECT_EQ(ask(router, "03 00 00 00 01", 1), hex("03 02 00 00"));
  EXPECT_EQ(ask(router, "03 00 00 00 01", 7), hex("03 02 00 2A"));
  EXPECT_EQ(ask(router, "03 00 00 00 01", 2), Bytes{});
  const Units answered = router.units();
  EXPECT_TRUE(answered.contains(1) && answered.contains(7));
  EXPECT_FALSE(answered.contains(2) || answered.contains(0));
}

// Kinds is indexed by the request variant's index. With ReadInputRegisters set, that read goes to
// `other` and returns its 5, while a holding-register write goes to `base` and lands there as 3.
TEST(HandlerOverrides, ChosenKindsGoToTheOverrides) {
  auto base = std::make_shared<DataStore>(DataStoreSizes{0, 0, 2, 2});
  auto other = std::make_shared<DataStore>(DataStoreSizes{0, 0, 2, 2});
  const std::uint16_t value[] = {5};
  other->write(Table::InputRegisters, 0, value);
  HandlerOverrides::Kinds kinds;
  kinds.set(Request::Body(Request::ReadInputRegisters{}).index());
  HandlerOverrides app(base, other, kinds);
  EXPECT_EQ(ask(app, "04 00 00 00 01"), hex("04 02 00 05"));
  EXPECT_EQ(ask(app, "06 00 00 00 03"), hex("06 00 00 00 03"));
  std::uint16_t written[1];
  ASSERT_TRUE(base->read(Table::HoldingRegisters, 0, written));
  EXPECT_EQ(written[0], 3);
  EXPECT_FALSE(app.takes_raw());
}

}  // namespace
}  // namespace tessaly::engine
