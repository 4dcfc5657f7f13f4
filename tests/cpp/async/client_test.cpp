// The client engine against scripted devices: a TCP peer on loopback and a serial line on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "client/client_core.hpp"
#include "client/pending_table.hpp"
#include "data_unit/common/frame.hpp"
#include "hex.hpp"
#include "support.hpp"

namespace tessaly::engine {
namespace {

using core::Request;
using core::CoreErrorKind;
using test::FakeDevice;
using test::hex;
using namespace std::chrono_literals;

Request read_registers(std::uint16_t address = 0, std::uint16_t quantity = 1,
                             core::UnitId unit = 1) {
  return Request{unit, Request::ReadHoldingRegisters{address, quantity}};
}

struct TcpClient {
  FakeDevice device;
  std::shared_ptr<ClientHandle> handle;

  explicit TcpClient(std::uint32_t timeout_ms = 2000) {
    handle = ClientHandle::create_tcp("127.0.0.1", device.port(), timeout_ms);
    EXPECT_TRUE(handle->connect());
    EXPECT_TRUE(device.accept());
  }
};

ClientError core_error(CoreErrorKind kind) {
  return ClientError(core::CoreError(kind));
}

TEST(ClientCore, UnitAndWordListChecksComeFirst) {
  TcpClient client;
  EXPECT_EQ(client.handle->request(read_registers(0, 1, 0)).error(),
            core_error(CoreErrorKind::InvalidBroadcastAddress));
  EXPECT_EQ(client.handle->request(read_registers(0, 1, 248)).error(),
            core_error(CoreErrorKind::InvalidSlaveAddress));
  std::vector<std::uint16_t> words(253, 1);
  EXPECT_EQ(core::write_registers_request(0, words).error().kind, CoreErrorKind::BufferTooSmall);
  words.pop_back();
  // 252 words reach the protocol core, which refuses them by its own limit.
  auto request = Request{1, *core::write_registers_request(0, words)};
  EXPECT_EQ(client.handle->request(request).error(), core_error(CoreErrorKind::InvalidQuantity));
  EXPECT_FALSE(client.device.read_frame(100ms));  // nothing reached the wire
  // Units 1 and 247 are sent.
  for (core::UnitId unit : {1, 247}) {
    auto call = client.handle->submit(read_registers(0, 1, unit));
    ASSERT_TRUE(call);
    auto frame = client.device.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[6], unit);
    client.device.answer_registers(*frame, {unit});
    EXPECT_TRUE(call->wait());
  }
}

TEST(ClientTask, ReadRebasedOnTheRequest) {
  TcpClient client;
  std::thread device([&] {
    auto frame = client.device.read_frame();
    EXPECT_EQ(test::transaction_of(*frame), 1);  // the first id is 1
    client.device.answer_registers(*frame, {10, 20, 30});
  });
  auto run = expect<core::Registers>(client.handle->request(read_registers(100, 3)));
  device.join();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->from_address, 100);
  EXPECT_EQ(*run->get(102), 30);
  EXPECT_FALSE(client.handle->has_pending_requests());
}

TEST(ClientTask, PipelinesAThousandAndQueuesTheRest) {
  TcpClient client(10000);
  std::vector<Call> calls;
  for (int i = 0; i < 1001; ++i) calls.push_back(*client.handle->submit(read_registers(i)));
  std::vector<test::Bytes> frames;
  for (int i = 0; i < 1000; ++i) {
    auto frame = client.device.read_frame();
    ASSERT_TRUE(frame) << i;
    frames.push_back(*frame);
  }
  EXPECT_FALSE(client.device.read_frame(200ms));  // the 1001st waits
  EXPECT_TRUE(client.handle->has_pending_requests());
  client.device.answer_registers(frames[0], {0});
  auto last = client.device.read_frame();
  ASSERT_TRUE(last);
  EXPECT_EQ(test::transaction_of(*last), 1001);
  frames.push_back(*last);
  // Answers in reverse order still reach their own callers.
  for (auto it = frames.rbegin(); it != frames.rend() - 1; ++it)
    client.device.answer_registers(*it, {test::transaction_of(*it)});
  for (int i = 0; i < 1001; ++i) {
    auto run = expect<core::Registers>(calls[i].wait());
    ASSERT_TRUE(run) << i;
    EXPECT_EQ(run->from_address, i);
    if (i > 0) {
      EXPECT_EQ(run->values[0], i + 1);
    }
  }
  EXPECT_FALSE(client.handle->has_pending_requests());
}

TEST(ClientTask, TransactionIdsWrapToOneNeverZero) {
  TcpClient client(10000);
  std::thread device([&] {
    for (int expected = 1; expected <= 65536 + 1; ++expected) {
      auto frame = client.device.read_frame();
      ASSERT_TRUE(frame);
      const int want = expected <= 65535 ? expected : expected - 65535;
      ASSERT_EQ(test::transaction_of(*frame), want);
      client.device.answer_registers(*frame, {1});
    }
  });
  std::vector<Call> calls;
  for (int sent = 0; sent < 65537;) {
    for (int i = 0; i < 500 && sent < 65537; ++i, ++sent)
      calls.push_back(*client.handle->submit(read_registers()));
    for (auto& call : calls) ASSERT_TRUE(call.wait());
    calls.clear();
  }
  device.join();
}

TEST(ClientTask, BlockingCallersOnManyThreadsShareOneConnection) {
  // Blocking callers write and read on their own threads; whichever of them reads hands the
  // other callers their answers, and queued (non-blocking) requests mix in.
  TcpClient client;
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop) {
      auto frame = client.device.read_frame(100ms);
      if (!frame) continue;
      const std::uint16_t address = static_cast<std::uint16_t>(((*frame)[8] << 8) | (*frame)[9]);
      client.device.answer_registers(*frame, {static_cast<std::uint16_t>(address + 1)});
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto address = static_cast<std::uint16_t>(t * 1000 + i);
        ClientResult<core::ClientResponse> result =
            (i % 3 == 0) ? client.handle->submit(read_registers(address))->wait()
                         : client.handle->request(read_registers(address));
        auto run = expect<core::Registers>(std::move(result));
        if (!run || run->from_address != address || run->values[0] != address + 1) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  stop = true;
  device.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(client.handle->has_pending_requests());
}

TEST(ClientTask, BatchedRequestsAllLeaveInOrderOnceFlushed) {
  TcpClient client;
  std::vector<Call> calls;
  int flushes_asked = 0;
  for (int i = 0; i < 50; ++i) {
    bool needs_flush = false;
    calls.push_back(*client.handle->submit_batched(read_registers(i), {}, needs_flush));
    flushes_asked += needs_flush;
  }
  // The first of a round asks for a flush (the task may also write queued frames on its own).
  EXPECT_GE(flushes_asked, 1);
  client.handle->flush();
  for (int i = 0; i < 50; ++i) {
    auto frame = client.device.read_frame();
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(test::transaction_of(*frame), i + 1);
    client.device.answer_registers(*frame, {static_cast<std::uint16_t>(i)});
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(expect<core::Registers>(calls[i].wait())->values[0], i);
}

TEST(ClientTask, PeerCloseFailsPendingAndLaterRequests) {
  TcpClient client;
  std::vector<Call> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(*client.handle->submit(read_registers()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.device.read_frame());
  client.device.close_connection();
  for (auto& call : calls)
    EXPECT_EQ(call.wait().error(), core_error(CoreErrorKind::ConnectionClosed));
  EXPECT_FALSE(client.handle->has_pending_requests());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.handle->request(read_registers()).error(),
            core_error(CoreErrorKind::ConnectionClosed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(ClientTask, MatchingByOwnTransactionIdOnly) {
  TcpClient client;
  auto first = *client.handle->submit(read_registers(1));
  auto second = *client.handle->submit(read_registers(2));
  auto f1 = client.device.read_frame();
  auto f2 = client.device.read_frame();
  ASSERT_TRUE(f1 && f2);
  // Unknown id and id 0: ignored, the connection stays up.
  client.device.send(hex("03E7 0000 0005 01 03 02 0063"));
  client.device.send(hex("0000 0000 0005 01 03 02 0063"));
  // An undecodable frame with a readable header fails only the request of its id.
  client.device.send(hex("0002 0001 0005 01 03 02 0063"));
  EXPECT_EQ(second.wait().error(),
            ClientError(ClientErrorKind::MalformedResponse, CoreErrorKind::BasicParseError));
  // An exception response is that request's error.
  client.device.send(hex("0001 0000 0003 01 83 02"));
  EXPECT_EQ(first.wait().error(), ClientError(core::CoreError(CoreErrorKind::ModbusException, 2)));
  auto third = *client.handle->submit(read_registers(3));
  auto f3 = client.device.read_frame();
  ASSERT_TRUE(f3);
  client.device.answer_registers(*f3, {7});
  EXPECT_EQ(expect<core::Registers>(third.wait())->values[0], 7);
}

// A device's answer that does not fit its request is a protocol error, never data.
TEST(ClientTask, AnswersThatDoNotFitTheRequestFailIt) {
  const ClientError malformed(ClientErrorKind::MalformedResponse, CoreErrorKind::InvalidByteCount);
  struct Case {
    const char* what;
    Request request;
    const char* pdu;
    ClientError error;
  };
  const Case cases[] = {
      {"one register of two", read_registers(0, 2), "03 02 000B", malformed},
      {"three registers of two", read_registers(0, 2), "03 06 000B 0016 0021", malformed},
      {"byte count beyond the data", read_registers(0, 2), "03 FA 000B 0016", malformed},
      {"odd byte count", read_registers(0, 1), "03 03 000B 00", malformed},
      {"one coil byte of two", {1, Request::ReadCoils{0, 9}}, "01 01 FF", malformed},
      {"a write echo for a read", read_registers(0, 2), "10 0000 0002",
       ClientError(ClientErrorKind::ResponseKindMismatch)},
      {"another read's code", read_registers(0, 2), "04 04 000B 0016",
       ClientError(ClientErrorKind::ResponseKindMismatch)},
      {"exception without its code", read_registers(0, 2), "83",
       ClientError(ClientErrorKind::MalformedResponse, CoreErrorKind::InvalidPduLength)},
  };
  TcpClient client;
  for (const auto& c : cases) {
    auto call = *client.handle->submit(c.request);
    auto frame = client.device.read_frame();
    ASSERT_TRUE(frame) << c.what;
    const auto pdu = hex(c.pdu);
    test::Bytes answer = {
        (*frame)[0], (*frame)[1], 0, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1), 1};
    answer.insert(answer.end(), pdu.begin(), pdu.end());
    client.device.send(answer);
    EXPECT_EQ(call.wait().error(), c.error) << c.what;
  }
  // Coils come in whole bytes: nine coils asked, two bytes answered, is a fit.
  auto call = *client.handle->submit(Request{1, Request::ReadCoils{0, 9}});
  auto frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  client.device.send({(*frame)[0], (*frame)[1], 0, 0, 0, 5, 1, 0x01, 0x02, 0xFF, 0x01});
  EXPECT_TRUE(expect<core::Coils>(call.wait()));
}

TEST(ClientTask, LostConnectionFailsInFlightAndWaitingAtOnce) {
  TcpClient client;
  client.handle->clear_request_timeout();  // nothing but the loss may end these requests
  std::vector<Call> calls;
  for (int i = 0; i < 1001; ++i) calls.push_back(*client.handle->submit(read_registers(i)));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(client.device.read_frame()) << i;
  client.device.close_connection();
  const auto limit = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; i < 1001; ++i) {
    auto result = calls[i].wait_until(limit);
    ASSERT_TRUE(result) << "request " << i << " still waits";
    EXPECT_EQ(result->error(), core_error(CoreErrorKind::ConnectionClosed)) << i;
  }
  EXPECT_FALSE(client.handle->has_pending_requests());
}

// Blocking callers read the connection on their own threads while the task's strand re-arms its
// wait on it; a peer that drops the connection in the middle of an answer makes whichever party
// reads the end lose the connection. Losing it must never race a wait or a write being started
// on the socket (the sanitizer builds run this); every caller gets its answer or an error.
TEST(ClientTask, PeerDropsWhileBlockingCallersDriveTheConnection) {
  for (int round = 0; round < 40; ++round) {
    TcpClient client;
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto result = client.handle->request(read_registers());
          if (!result) break;
        }
        ++finished;
      });
    }
    for (int answered = 0; answered < 3 + round % 5; ++answered) {
      auto frame = client.device.read_frame(500ms);
      if (!frame) break;
      client.device.answer_registers(*frame, {1});
    }
    if (auto frame = client.device.read_frame(500ms))
      client.device.send({(*frame)[0], (*frame)[1], 0, 0, 0, 5, 1, 3});  // half an answer
    client.device.close_connection();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(client.handle->request(read_registers()).error(),
              core_error(CoreErrorKind::ConnectionClosed));
  }
}

TEST(ClientTask, LengthZeroFrameEndsTheConnection) {
  TcpClient client;
  auto call = *client.handle->submit(read_registers());
  ASSERT_TRUE(client.device.read_frame());
  client.device.send(hex("0001 0000 0000 01"));
  EXPECT_EQ(call.wait().error(), core_error(CoreErrorKind::ConnectionClosed));
  EXPECT_EQ(client.handle->request(read_registers()).error(),
            core_error(CoreErrorKind::ConnectionClosed));
}

TEST(ClientTask, TimeOutsAndLateAnswers) {
  TcpClient client(100);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.handle->request(read_registers(1)).error(),
            ClientError(ClientErrorKind::RequestTimedOut));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_TRUE(client.handle->has_pending_requests());  // the task keeps the entry
  auto late = client.device.read_frame();
  ASSERT_TRUE(late);
  // The late answer is discarded; the next request gets its own.
  client.device.answer_registers(*late, {111});
  auto next = *client.handle->submit(read_registers(2));
  auto frame = client.device.read_frame();
  client.device.answer_registers(*frame, {222});
  EXPECT_EQ(expect<core::Registers>(next.wait())->values[0], 222);

  // Cleared: waits until the connection is lost.
  client.handle->clear_request_timeout();
  auto unbounded = *client.handle->submit(read_registers(3));
  EXPECT_FALSE(unbounded.deadline());
  ASSERT_TRUE(client.device.read_frame());
  EXPECT_FALSE(unbounded.wait_until(std::chrono::steady_clock::now() + 300ms));
  client.device.close_connection();
  EXPECT_EQ(unbounded.wait().error(), core_error(CoreErrorKind::ConnectionClosed));
}

TEST(ClientCore, TimeoutSettings) {
  FakeDevice device;
  auto zero = ClientHandle::create_tcp("127.0.0.1", device.port(), 0);
  EXPECT_EQ(zero->request_timeout_ns(), 30'000'000'000ull);
  auto set = ClientHandle::create_tcp("127.0.0.1", device.port(), 1500);
  EXPECT_EQ(set->request_timeout_ns(), 1'500'000'000ull);
  set->set_request_timeout(0);
  EXPECT_EQ(set->request_timeout_ns(), 0u);
  set->set_request_timeout(4294967295u);
  EXPECT_EQ(set->request_timeout_ns(), 4294967295ull * 1'000'000u);
  set->clear_request_timeout();
  EXPECT_EQ(set->request_timeout_ns(), 0u);
}

TEST(ClientCore, ResponseOfAnotherKind) {
  TcpClient client;
  auto call = *client.handle->submit(Request{1, Request::ReadFifoQueue{5}});
  auto frame = client.device.read_frame();
  client.device.answer_registers(*frame, {1});
  EXPECT_EQ(expect<core::FifoQueue>(call.wait()).error(),
            ClientError(ClientErrorKind::ResponseKindMismatch));
}

TEST(ClientCore, WorkerClosedAfterTheTaskEnded) {
  TcpClient client;
  auto pending = *client.handle->submit(read_registers());
  ASSERT_TRUE(client.device.read_frame());
  client.handle->close();
  EXPECT_EQ(pending.wait().error(), ClientError(ClientErrorKind::WorkerClosed));
  EXPECT_EQ(client.handle->request(read_registers()).error(),
            ClientError(ClientErrorKind::WorkerClosed));
  EXPECT_EQ(client.handle->connect().error(), ClientError(ClientErrorKind::WorkerClosed));
  EXPECT_EQ(client.handle->disconnect().error(), ClientError(ClientErrorKind::WorkerClosed));
}

TEST(ClientTask, ConnectFailureThenSuccess) {
  std::uint16_t port;
  {
    FakeDevice gone;
    port = gone.port();
  }
  auto handle = ClientHandle::create_tcp("127.0.0.1", port, 1000);
  EXPECT_EQ(handle->connect().error(), core_error(CoreErrorKind::ConnectionFailed));
  EXPECT_EQ(handle->request(read_registers()).error(), core_error(CoreErrorKind::ConnectionClosed));

  FakeDevice device;
  auto other = ClientHandle::create_tcp("127.0.0.1", device.port(), 1000);
  EXPECT_TRUE(other->connect());
  ASSERT_TRUE(device.accept());
}

TEST(ClientTask, ConnectFailuresCarryTheSystemsReason) {
  std::uint16_t port;
  {
    FakeDevice gone;
    port = gone.port();
  }
  auto refused = ClientHandle::create_tcp("127.0.0.1", port, 1000)->connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, (core::OsCause{ECONNREFUSED, false}));
  serial::SerialConfig missing{"/dev/nope",           9600, 8, serial::Parity::None, 1,
                               core::SerialMode::Rtu, {}};
  auto absent = ClientHandle::create_serial(missing, core::SerialMode::Rtu, 1000)->connect();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().cause, (core::OsCause{ENOENT, false}));
}

// Everything a reset connection owed fails with the reset as its reason, on the blocking path
// (the caller reads) and through the task alike; an orderly close gives no reason.
TEST(ClientTask, ALostConnectionCarriesTheReset) {
  for (const bool reset : {true, false}) {
    for (const bool blocking : {true, false}) {
      TcpClient client;
      auto first = blocking ? client.handle->submit_blocking(read_registers())
                            : client.handle->submit(read_registers());
      auto second = client.handle->submit(read_registers(1));
      ASSERT_TRUE(first && second);
      // Both read: a close with unread input would be a reset too.
      ASSERT_TRUE(client.device.read_frame());
      ASSERT_TRUE(client.device.read_frame());
      if (reset)
        client.device.reset_connection();
      else
        client.device.close_connection();
      const core::OsCause expected = reset ? core::OsCause{ECONNRESET, false} : core::OsCause{};
      for (auto* call : {&*first, &*second}) {
        auto answer = call->wait();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), core_error(CoreErrorKind::ConnectionClosed));
        EXPECT_EQ(answer.error().cause, expected) << reset << blocking;
      }
    }
  }
}

TEST(ClientTask, DisconnectFailsEverythingAndKeepsTheTask) {
  TcpClient client;
  auto call = *client.handle->submit(read_registers());
  ASSERT_TRUE(client.device.read_frame());
  EXPECT_TRUE(client.handle->disconnect());
  EXPECT_EQ(call.wait().error(), core_error(CoreErrorKind::ConnectionClosed));
  EXPECT_EQ(client.handle->request(read_registers()).error(),
            core_error(CoreErrorKind::ConnectionClosed));
  client.device.close_connection();
  EXPECT_TRUE(client.handle->connect());  // the task still runs
  ASSERT_TRUE(client.device.accept());
  std::thread device([&] { client.device.answer_registers(*client.device.read_frame(), {9}); });
  EXPECT_TRUE(client.handle->request(read_registers()));
  device.join();
}

// A blocking caller writes on an idle connection itself, without the command channel; a request
// made after a disconnect must still not reach the old connection. The runtime's workers are
// kept busy meanwhile, so the disconnect waits in the channel while the request is made.
TEST(ClientTask, NoRequestOvertakesADisconnect) {
  TcpClient client;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i)
    asio::post(runtime(), [] { std::this_thread::sleep_for(300ms); });
  ASSERT_TRUE(client.handle->disconnect());
  std::thread device([&] {
    if (auto frame = client.device.read_frame(500ms)) client.device.answer_registers(*frame, {9});
  });
  EXPECT_EQ(client.handle->request(read_registers()).error(),
            core_error(CoreErrorKind::ConnectionClosed));
  device.join();
}

TEST(PendingTable, CollidingIdsSurviveRemoval) {
  PendingTable table(4);
  auto slot = std::make_shared<ReplySlot<Reply>>();
  for (core::TransactionId id : {1, 5, 9}) table.insert(id, PendingRequest{{}, {}});
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.take(1));
  EXPECT_TRUE(table.take(9));  // reachable although its probe chain started at 1
  EXPECT_FALSE(table.take(9));
  EXPECT_TRUE(table.take(5));
  EXPECT_TRUE(table.empty());
}

// Random inserts and removals with many collisions, checked against a plain map: every entry
// stays reachable whichever moves the removals make.
TEST(PendingTable, AgreesWithAMapUnderCollisions) {
  PendingTable table(16);
  std::map<core::TransactionId, std::uint64_t> model;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    const auto id = static_cast<core::TransactionId>(random() % 64);
    if (model.size() < 12 && random() % 2 == 0) {
      table.insert(id, PendingRequest{{}, {}, 0, static_cast<std::uint64_t>(step)});
      model[id] = static_cast<std::uint64_t>(step);
    } else {
      auto taken = table.take(id);
      auto expected = model.find(id);
      ASSERT_EQ(taken.has_value(), expected != model.end()) << step;
      if (taken) {
        EXPECT_EQ(taken->timeout_ns, expected->second) << step;
        model.erase(expected);
      }
    }
    ASSERT_EQ(table.size(), model.size()) << step;
  }
  for (const auto& [id, stamp] : model) EXPECT_EQ(table.find_request(id)->timeout_ns, stamp);
}

struct SerialClient {
  test::PtyPair pty;
  std::shared_ptr<ClientHandle> handle;

  explicit SerialClient(core::SerialMode mode, std::uint32_t timeout_ms = 2000) {
    serial::SerialConfig config{pty.path, 19200, 8, serial::Parity::None, 1, mode, {}};
    handle = ClientHandle::create_serial(config, mode, timeout_ms);
    EXPECT_TRUE(handle->connect());
  }

  test::Bytes read_request(std::size_t size, std::chrono::milliseconds timeout = 2000ms) {
    return test::read_exactly(pty.master, size, timeout);
  }
  void answer(const test::Bytes& pdu, core::SerialMode mode, core::UnitId unit = 1) {
    core::Frame frame;
    EXPECT_TRUE(std::visit(
        [&]<typename Codec>(Codec) { return Codec::encode(frame, 0, unit, pdu); },
        core::serial_codec(mode)));
    test::write_all(pty.master, test::to_vector(frame));
  }
};

TEST(SerialClientTask, OneRequestAtATime) {
  SerialClient client(core::SerialMode::Rtu);
  auto first = *client.handle->submit(read_registers(0, 1));
  auto second = *client.handle->submit(read_registers(7, 1));
  EXPECT_EQ(client.read_request(8), hex("01 03 0000 0001 840A"));
  EXPECT_TRUE(client.read_request(8, 200ms).empty());  // the second waits for the answer
  client.answer(hex("03 02 0005"), core::SerialMode::Rtu);
  EXPECT_EQ(expect<core::Registers>(first.wait())->values[0], 5);
  auto frame = client.read_request(8);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame[3], 7);
  client.answer(hex("03 02 0006"), core::SerialMode::Rtu);
  auto run = expect<core::Registers>(second.wait());
  EXPECT_EQ(run->from_address, 7);
  EXPECT_EQ(run->values[0], 6);
}

TEST(SerialClientTask, AsciiExchange) {
  SerialClient client(core::SerialMode::Ascii);
  auto call = *client.handle->submit(read_registers(0, 1));
  EXPECT_EQ(client.read_request(17), test::bytes_of(":010300000001FB\r\n"));
  test::write_all(client.pty.master, test::bytes_of(":0103020005F5\r\n"));
  EXPECT_EQ(expect<core::Registers>(call.wait())->values[0], 5);
}

// Only a well-formed answer from the addressed unit, with the request's function code and size,
// answers a serial request; everything else on the line is dropped and the request waits on.
// A well-formed frame that does not fit the request is dropped and counted, and the request
// keeps waiting; a frame that fails its checksum or text rules fails it at once with that error.
TEST(SerialClientTask, OnlyAFittingAnswerIsAccepted) {
  struct Case {
    core::SerialMode mode;
    const char* what;
    test::Bytes noise;
    std::optional<CoreErrorKind> fails;  // the request's error; none: it waits on
  };
  auto rtu = [](core::UnitId unit, const char* pdu) {
    core::Frame frame;
    EXPECT_TRUE(core::RtuCodec::encode(frame, 0, unit, hex(pdu)));
    return test::to_vector(frame);
  };
  auto ascii = [](core::UnitId unit, const char* pdu) {
    core::Frame frame;
    EXPECT_TRUE(core::AsciiCodec::encode(frame, 0, unit, hex(pdu)));
    return test::to_vector(frame);
  };
  const Case cases[] = {
      {core::SerialMode::Ascii, "bad checksum", test::bytes_of(":0103020005F4\r\n"),
       CoreErrorKind::ChecksumError},
      {core::SerialMode::Ascii, "not hex", test::bytes_of(":01030200X5F4\r\n"),
       CoreErrorKind::BasicParseError},
      {core::SerialMode::Ascii, "too short", test::bytes_of(":0103\r\n"),
       CoreErrorKind::InvalidAduLength},
      {core::SerialMode::Ascii, "another unit", ascii(2, "03 02 0063"), std::nullopt},
      {core::SerialMode::Ascii, "another unit's exception", ascii(2, "83 02"), std::nullopt},
      {core::SerialMode::Ascii, "another function", ascii(1, "04 02 0063"), std::nullopt},
      {core::SerialMode::Ascii, "too few registers", ascii(1, "03 02 0063"), std::nullopt},
      {core::SerialMode::Ascii, "bad byte count", ascii(1, "03 05 0063 0063"), std::nullopt},
      {core::SerialMode::Ascii, "a request echoed", ascii(1, "03 0000 0002"), std::nullopt},
      {core::SerialMode::Rtu, "bad CRC", hex("01 03 04 0063 0063 0000"),
       CoreErrorKind::ChecksumError},
      {core::SerialMode::Rtu, "another unit", rtu(9, "03 04 0063 0063"), std::nullopt},
      {core::SerialMode::Rtu, "too many registers", rtu(1, "03 06 0063 0063 0063"), std::nullopt},
  };
  for (const auto& c : cases) {
    SerialClient client(c.mode);
    auto call = *client.handle->submit(read_registers(0, 2));
    ASSERT_FALSE(client.read_request(c.mode == core::SerialMode::Rtu ? 8 : 17).empty()) << c.what;
    test::write_all(client.pty.master, c.noise);
    const auto counts = [&] { return client.handle->monitor()->counts(); };
    if (c.fails) {
      auto result = call.wait_until(std::chrono::steady_clock::now() + 500ms);
      ASSERT_TRUE(result) << c.what;
      EXPECT_EQ(result->error(), ClientError(ClientErrorKind::MalformedResponse, *c.fails))
          << c.what;
      EXPECT_EQ(counts().rejected, 1u) << c.what;
      continue;
    }
    EXPECT_FALSE(call.wait_until(std::chrono::steady_clock::now() + 150ms)) << c.what;
    client.answer(hex("03 04 0005 0006"), c.mode);
    auto run = expect<core::Registers>(call.wait());
    ASSERT_TRUE(run) << c.what;
    EXPECT_EQ(run->values[1], 6) << c.what;
    EXPECT_EQ(counts().dropped, 1u) << c.what;
    EXPECT_EQ(counts().rejected, 0u) << c.what;
  }
  // The addressed unit's exception is its answer.
  SerialClient client(core::SerialMode::Rtu);
  auto call = *client.handle->submit(read_registers(0, 2));
  ASSERT_FALSE(client.read_request(8).empty());
  client.answer(hex("83 02"), core::SerialMode::Rtu);
  EXPECT_EQ(call.wait().error(), ClientError(core::CoreError(CoreErrorKind::ModbusException, 2)));
}

// A device that answers after the caller gave up must not answer the next request: the line
// stays reserved until the late answer comes (or a silence), and only then is the next sent.
TEST(SerialClientTask, LateAnswerIsNeverDeliveredToTheNextRequest) {
  SerialClient client(core::SerialMode::Rtu, 300);
  auto first = *client.handle->submit(read_registers(0, 1));
  ASSERT_EQ(client.read_request(8).size(), 8u);
  EXPECT_EQ(first.wait().error(), ClientError(ClientErrorKind::RequestTimedOut));
  auto second = *client.handle->submit(read_registers(0, 1));
  EXPECT_TRUE(client.read_request(8, 100ms).empty());       // held for the late answer
  client.answer(hex("03 02 0001"), core::SerialMode::Rtu);  // the first request's, late
  ASSERT_EQ(client.read_request(8).size(), 8u);             // the line is free again
  client.answer(hex("03 02 0002"), core::SerialMode::Rtu);
  EXPECT_EQ(expect<core::Registers>(second.wait())->values[0], 2);
}

// Bytes that arrive while no request is on the line are not the start of the next answer.
TEST(SerialClientTask, InputBeforeARequestIsDiscarded) {
  SerialClient client(core::SerialMode::Ascii);
  test::write_all(client.pty.master, test::bytes_of(":01030200"));  // a fragment, no end
  std::this_thread::sleep_for(50ms);
  auto call = *client.handle->submit(read_registers(0, 1));
  ASSERT_EQ(client.read_request(17).size(), 17u);
  test::write_all(client.pty.master, test::bytes_of("05F5\r\n:0103020007F3\r\n"));
  EXPECT_EQ(expect<core::Registers>(call.wait())->values[0], 7);
}

TEST(SerialClientTask, LostLineFailsInFlightAndWaitingAtOnce) {
  SerialClient client(core::SerialMode::Rtu);
  client.handle->clear_request_timeout();
  auto first = *client.handle->submit(read_registers(0, 1));
  auto second = *client.handle->submit(read_registers(1, 1));
  ASSERT_EQ(client.read_request(8).size(), 8u);
  ::close(client.pty.master);  // the line goes away (a hang-up on the client's side)
  client.pty.master = -1;
  const auto limit = std::chrono::steady_clock::now() + 2s;
  for (auto* call : {&first, &second}) {
    auto result = call->wait_until(limit);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), core_error(CoreErrorKind::ConnectionClosed));
  }
}

// A blocking caller that finds the line free reads its answer itself: noise before the answer
// is dropped as the line's reader would drop it; a caller that gives up hands the line to the
// guard (the late answer is never the next request's); a line lost under a reading caller
// fails it at once.
TEST(SerialClientTask, CallerOnTheLineReadsLikeTheLinesReader) {
  {
    SerialClient client(core::SerialMode::Rtu);
    auto call = std::async(std::launch::async,
                           [&] { return client.handle->request(read_registers(0, 2)); });
    ASSERT_EQ(client.read_request(8).size(), 8u);
    core::Frame other;
    ASSERT_TRUE(core::RtuCodec::encode(other, 0, 9, hex("03 04 0063 0063")));
    test::write_all(client.pty.master, test::to_vector(other));  // another unit's answer
    std::this_thread::sleep_for(50ms);
    client.answer(hex("03 04 0005 0006"), core::SerialMode::Rtu);
    auto run = expect<core::Registers>(call.get());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->values[1], 6);
  }
  {
    SerialClient client(core::SerialMode::Rtu);
    auto call = std::async(std::launch::async,
                           [&] { return client.handle->request(read_registers(0, 2)); });
    ASSERT_EQ(client.read_request(8).size(), 8u);
    test::write_all(client.pty.master, hex("01 03 04 0063 0063 0000"));  // a bad CRC
    EXPECT_EQ(call.get().error(),
              ClientError(ClientErrorKind::MalformedResponse, CoreErrorKind::ChecksumError));
  }
  {
    SerialClient client(core::SerialMode::Rtu, 300);
    EXPECT_EQ(client.handle->request(read_registers(0, 1)).error(),
              ClientError(ClientErrorKind::RequestTimedOut));
    ASSERT_EQ(client.read_request(8).size(), 8u);
    auto second = std::async(std::launch::async,
                             [&] { return client.handle->request(read_registers(0, 1)); });
    EXPECT_TRUE(client.read_request(8, 100ms).empty());       // held for the late answer
    client.answer(hex("03 02 0001"), core::SerialMode::Rtu);  // the first request's, late
    ASSERT_EQ(client.read_request(8).size(), 8u);             // the line is free again
    client.answer(hex("03 02 0002"), core::SerialMode::Rtu);
    EXPECT_EQ(expect<core::Registers>(second.get())->values[0], 2);
  }
  {
    SerialClient client(core::SerialMode::Rtu);
    client.handle->clear_request_timeout();
    auto call = std::async(std::launch::async,
                           [&] { return client.handle->request(read_registers(0, 1)); });
    ASSERT_EQ(client.read_request(8).size(), 8u);
    ::close(client.pty.master);  // a hang-up under the reading caller
    client.pty.master = -1;
    ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(call.get().error(), core_error(CoreErrorKind::ConnectionClosed));
  }
}

TEST(SerialClientTask, TimedOutRequestIsNeverResentAndFreesTheLine) {
  SerialClient client(core::SerialMode::Rtu, 150);
  EXPECT_EQ(client.handle->request(read_registers(1, 1)).error(),
            ClientError(ClientErrorKind::RequestTimedOut));
  EXPECT_EQ(client.read_request(8).size(), 8u);
  EXPECT_TRUE(client.read_request(8, 300ms).empty());  // sent once, never again
  // The next request gets the line although the first never got an answer.
  auto next = *client.handle->submit(read_registers(2, 1));
  auto frame = client.read_request(8);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame[3], 2);
  client.answer(hex("03 02 0009"), core::SerialMode::Rtu);
  EXPECT_EQ(expect<core::Registers>(next.wait())->values[0], 9);
}

// A request given up before it was written is withdrawn: it never goes out afterwards, behind
// a busy line or behind the in-flight limit alike.
TEST(SerialClientTask, RequestGivenUpWhileWaitingIsNeverWritten) {
  SerialClient client(core::SerialMode::Rtu, 300);
  auto first = *client.handle->submit(read_registers(0, 1));
  ASSERT_EQ(client.read_request(8).size(), 8u);
  client.handle->clear_request_timeout();
  auto second = *client.handle->submit(Request{1, Request::WriteSingleRegister{5, 99}});
  second.abandon();  // cancelled while the line is busy
  client.answer(hex("03 02 0001"), core::SerialMode::Rtu);
  EXPECT_EQ(expect<core::Registers>(first.wait())->values[0], 1);
  EXPECT_TRUE(client.read_request(8, 300ms).empty());
  auto third = *client.handle->submit(read_registers(3, 1));
  auto frame = client.read_request(8);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame[1], 0x03);  // the read, not the write given up
}

TEST(ClientLimit, RequestTimedOutWhileWaitingForRoomIsNeverWritten) {
  TcpClient client(500);
  client.handle->set_in_flight_limit(1);
  auto first = *client.handle->submit(read_registers(0));
  auto write = *client.handle->submit(Request{1, Request::WriteSingleRegister{5, 99}});
  auto frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(write.wait().error(), ClientError(ClientErrorKind::RequestTimedOut));
  client.device.answer_registers(*frame, {1});  // room again, after the write gave up
  EXPECT_FALSE(client.device.read_frame(300ms));
}

// After a unit fails to answer, requests to other units go at once (the late answer cannot pass
// for theirs, and is dropped if it comes meanwhile); requests to the same unit are held back
// until its late answer comes or for its time-out, with their own clocks stopped meanwhile.
TEST(SerialClientTask, ADeadUnitHoldsBackOnlyItsOwnRequests) {
  SerialClient client(core::SerialMode::Rtu, 300);
  EXPECT_EQ(client.handle->request(read_registers(0, 1, 1)).error(),
            ClientError(ClientErrorKind::RequestTimedOut));
  ASSERT_EQ(client.read_request(8).size(), 8u);
  auto other = *client.handle->submit(read_registers(0, 1, 2));
  ASSERT_EQ(client.read_request(8, 100ms).size(), 8u);  // not held for unit 1
  client.answer(hex("03 02 0001"), core::SerialMode::Rtu, 1);  // unit 1's late answer: dropped
  std::this_thread::sleep_for(20ms);
  client.answer(hex("03 02 0002"), core::SerialMode::Rtu, 2);
  EXPECT_EQ(expect<core::Registers>(other.wait())->values[0], 2);
  EXPECT_EQ(client.handle->monitor()->counts().dropped, 1u);

  // Unit 1 fails again and stays silent: its next request waits for the guard, then gets its
  // whole time-out.
  EXPECT_EQ(client.handle->request(read_registers(0, 1, 1)).error(),
            ClientError(ClientErrorKind::RequestTimedOut));
  ASSERT_EQ(client.read_request(8).size(), 8u);
  auto same = *client.handle->submit(read_registers(0, 1, 1));
  EXPECT_TRUE(client.read_request(8, 200ms).empty());  // held for the late answer
  ASSERT_EQ(client.read_request(8, 500ms).size(), 8u);  // the guard's end
  std::this_thread::sleep_for(200ms);  // past the time-out counted from its submission
  client.answer(hex("03 02 0007"), core::SerialMode::Rtu, 1);
  EXPECT_EQ(expect<core::Registers>(same.wait())->values[0], 7);

  // A unit that stayed silent through a whole guard is taken as dead: its next time-out holds
  // nothing back, so polling it costs one time-out per request.
  EXPECT_EQ(client.handle->request(read_registers(0, 1, 1)).error(),
            ClientError(ClientErrorKind::RequestTimedOut));
  ASSERT_EQ(client.read_request(8).size(), 8u);
  auto held = *client.handle->submit(read_registers(0, 1, 1));
  EXPECT_TRUE(client.read_request(8, 200ms).empty());   // held: unit 1 was heard last time
  ASSERT_EQ(client.read_request(8, 500ms).size(), 8u);  // the guard ended in silence
  EXPECT_EQ(held.wait().error(), ClientError(ClientErrorKind::RequestTimedOut));
  auto next = *client.handle->submit(read_registers(0, 1, 1));
  ASSERT_EQ(client.read_request(8, 100ms).size(), 8u);  // not held again
  client.answer(hex("03 02 0008"), core::SerialMode::Rtu, 1);
  EXPECT_EQ(expect<core::Registers>(next.wait())->values[0], 8);
}

TEST(SerialClientTask, ModeMismatchAndMissingDevice) {
  serial::SerialConfig ascii{"/dev/null", 9600, 8, serial::Parity::None, 1, core::SerialMode::Ascii,
                             {}};
  auto handle = ClientHandle::create_serial(ascii, core::SerialMode::Rtu, 1000);
  EXPECT_EQ(handle->connect().error(), core_error(CoreErrorKind::InvalidConfiguration));
  serial::SerialConfig missing{"/dev/nope",           9600, 8, serial::Parity::None, 1,
                               core::SerialMode::Rtu, {}};
  auto gone = ClientHandle::create_serial(missing, core::SerialMode::Rtu, 1000);
  EXPECT_EQ(gone->connect().error(), core_error(CoreErrorKind::ConnectionFailed));
}

// --- opt-in behaviours: raw requests, the in-flight limit, broadcasts, reconnection, the
// monitor

Request raw(std::uint8_t function, const test::Bytes& data) {
  Request::Raw body{function, {}};
  body.data.assign(data);
  return Request{1, body};
}

// An answer frame for `request` carrying `pdu`.
test::Bytes answer_with(const test::Bytes& request, const test::Bytes& pdu) {
  test::Bytes frame(7 + pdu.size());
  frame[0] = request[0];
  frame[1] = request[1];
  frame[5] = static_cast<std::uint8_t>(pdu.size() + 1);
  frame[6] = request[6];
  std::copy(pdu.begin(), pdu.end(), frame.begin() + 7);
  return frame;
}

TEST(ClientRaw, AnyFunctionAndItsAnswerBytes) {
  TcpClient client;
  auto call = *client.handle->submit(raw(0x41, {0x01, 0x02}));
  auto frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(test::Bytes(frame->begin() + 7, frame->end()), hex("41 01 02"));
  client.device.send(answer_with(*frame, hex("41 AA BB CC")));
  auto answer = expect<core::ClientResponse::Raw>(call.wait());
  ASSERT_TRUE(answer);
  EXPECT_EQ(test::Bytes(answer->data.view().begin(), answer->data.view().end()), hex("AA BB CC"));

  // The device's exception, and an answer under another function, as for any request.
  call = *client.handle->submit(raw(0x64, {}));
  frame = client.device.read_frame();
  client.device.send(answer_with(*frame, hex("E4 02")));
  EXPECT_EQ(call.wait().error(), ClientError(core::CoreError(CoreErrorKind::ModbusException, 2)));
  call = *client.handle->submit(raw(0x64, {}));
  frame = client.device.read_frame();
  client.device.send(answer_with(*frame, hex("65 00")));
  EXPECT_EQ(call.wait().error(), ClientError(ClientErrorKind::ResponseKindMismatch));

  // Function 0 and the exception forms are never sent.
  for (std::uint8_t function : {0x00, 0x80, 0xFF})
    EXPECT_EQ(client.handle->request(raw(function, {})).error().core.kind,
              CoreErrorKind::UnsupportedFunction);
  EXPECT_FALSE(client.device.read_frame(100ms));
}

TEST(ClientLimit, RequestsBeyondTheLimitWaitAndTimeOutsFreeTheirPlace) {
  TcpClient client(300);
  client.handle->set_in_flight_limit(2);
  std::vector<Call> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(*client.handle->submit(read_registers(i)));
  auto first = client.device.read_frame(), second = client.device.read_frame();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(client.device.read_frame(100ms));  // the third waits its turn
  client.device.answer_registers(*first, {1});
  auto third = client.device.read_frame();
  ASSERT_TRUE(third);
  client.device.answer_registers(*second, {2});
  client.device.answer_registers(*third, {3});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(expect<core::Registers>(calls[i].wait())->values[0], i + 1);

  // With one place, a request the device never answers frees it when it times out.
  client.handle->set_in_flight_limit(1);
  EXPECT_EQ(client.handle->request(read_registers()).error(),
            ClientError(ClientErrorKind::RequestTimedOut));
  ASSERT_TRUE(client.device.read_frame());  // the unanswered one
  auto next = *client.handle->submit(read_registers(7));
  auto frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  client.device.answer_registers(*frame, {77});
  EXPECT_EQ(expect<core::Registers>(next.wait())->values[0], 77);
}

TEST(ClientBroadcast, DoneOnceSentAndAnAnswerIsDropped) {
  TcpClient client;
  auto write = Request{0, Request::WriteSingleRegister{3, 9}};
  auto call = *client.handle->submit_broadcast(write, 0);
  EXPECT_TRUE(expect<core::ClientResponse::Raw>(call.wait()));
  auto frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(test::Bytes(frame->begin() + 6, frame->end()), hex("00 06 00 03 00 09"));
  client.device.send(*frame);  // a device that echoes anyway is ignored
  auto next = *client.handle->submit(read_registers());
  auto asked = client.device.read_frame();
  client.device.answer_registers(*asked, {5});
  EXPECT_EQ(expect<core::Registers>(next.wait())->values[0], 5);
  // Done means sent: a disconnect right behind it does not drop it.
  ASSERT_TRUE(client.handle->submit_broadcast(write, 0)->wait());
  ASSERT_TRUE(client.handle->disconnect());
  EXPECT_TRUE(client.device.read_frame());
}

TEST(ClientReconnect, OffALossIsFinalOnTheNextRequestConnects) {
  TcpClient client;
  // Shared with the hook: the task reports its end after this test's scope has gone.
  struct States {
    std::mutex mutex;
    std::vector<bool> seen;
  };
  auto reported = std::make_shared<States>();
  client.handle->monitor()->on_state_change([reported](bool connected) {
    std::lock_guard guard(reported->mutex);
    reported->seen.push_back(connected);
  });
  EXPECT_TRUE(client.handle->monitor()->connected());
  client.device.close_connection();
  EXPECT_FALSE(client.handle->request(read_registers()));  // written to a closed connection
  EXPECT_FALSE(client.handle->monitor()->connected());
  EXPECT_EQ(client.handle->request(read_registers()).error().core.kind,
            CoreErrorKind::ConnectionClosed);
  EXPECT_FALSE(client.device.accept(100ms));  // no attempt is made

  client.handle->set_options(ClientOptions{true, 50, 1000});
  auto call = *client.handle->submit(read_registers(4));
  ASSERT_TRUE(client.device.accept());
  auto frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  client.device.answer_registers(*frame, {44});
  EXPECT_EQ(expect<core::Registers>(call.wait())->values[0], 44);
  EXPECT_TRUE(client.handle->monitor()->connected());
  // The peer closing an idle connection is noticed before the next request is written.
  client.device.close_connection();
  call = *client.handle->submit(read_registers(5));
  ASSERT_TRUE(client.device.accept());
  frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  client.device.answer_registers(*frame, {55});
  EXPECT_EQ(expect<core::Registers>(call.wait())->values[0], 55);
  const auto counts = client.handle->monitor()->counts();
  EXPECT_EQ(counts.losses, 2u);
  std::this_thread::sleep_for(50ms);  // the reports run on the task's strand
  std::lock_guard guard(reported->mutex);
  EXPECT_EQ(reported->seen, (std::vector<bool>{false, true, false, true}));
}

TEST(ClientReconnect, FailedAttemptsAreSpacedOut) {
  ReconnectPacing pacing(ClientOptions{true, 60'000, 120'000});
  EXPECT_TRUE(pacing.due());
  pacing.failed();
  EXPECT_FALSE(pacing.due());
  pacing.succeeded();
  EXPECT_TRUE(pacing.due());
  ReconnectPacing off(ClientOptions{});
  EXPECT_FALSE(off.enabled());
}

TEST(ClientMonitor, CountsFramesAnswersAndTimeOutsAndTracesWhenAsked) {
  TcpClient client(200);
  auto& monitor = *client.handle->monitor();
  EXPECT_EQ(monitor.peer(), "127.0.0.1:" + std::to_string(client.device.port()));
  monitor.set_tracing(true);
  auto call = *client.handle->submit(read_registers());
  auto frame = client.device.read_frame();
  client.device.answer_registers(*frame, {1});
  ASSERT_TRUE(call.wait());
  call = *client.handle->submit(read_registers());
  frame = client.device.read_frame();
  client.device.send(answer_with(*frame, hex("83 02")));
  EXPECT_FALSE(call.wait());
  EXPECT_FALSE(client.handle->request(read_registers()));  // never answered: times out
  ASSERT_TRUE(client.device.read_frame());
  const auto counts = monitor.counts();
  EXPECT_EQ(counts.requests, 3u);
  EXPECT_EQ(counts.answers, 2u);
  EXPECT_EQ(counts.exceptions, 1u);
  EXPECT_EQ(counts.timeouts, 1u);
  EXPECT_EQ(counts.bytes_sent, 36u);
  EXPECT_EQ(counts.bytes_received, 11u + 9u);
  EXPECT_GE(counts.latency_max_ns, counts.latency_total_ns / 2);
  auto trace = monitor.take_trace();
  ASSERT_EQ(trace.size(), 5u);
  EXPECT_TRUE(trace[0].sent);
  EXPECT_EQ(trace[0].transaction_id, 1);
  EXPECT_EQ(trace[0].bytes, hex("00 01 00 00 00 06 01 03 00 00 00 01"));
  EXPECT_FALSE(trace[1].sent);
  EXPECT_TRUE(trace[1].latency_ns);
  EXPECT_TRUE(trace[4].sent);  // the request that timed out
  monitor.set_tracing(false);
  call = *client.handle->submit(read_registers());
  frame = client.device.read_frame();
  client.device.answer_registers(*frame, {1});
  ASSERT_TRUE(call.wait());
  EXPECT_TRUE(monitor.take_trace().empty());
}

}  // namespace
}  // namespace tessaly::engine
