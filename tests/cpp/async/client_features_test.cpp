// The client engine's opt-in behaviours against a scripted TCP device: raw requests, the
// in-flight limit, broadcasts, reconnection, and what the monitor counts.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "client/client_core.hpp"
#include "hex.hpp"
#include "support.hpp"

namespace tessaly::engine {
namespace {

using core::ClientRequest;
using core::CoreErrorKind;
using test::FakeDevice;
using test::hex;
using namespace std::chrono_literals;

// Builds a unit-1 read of one holding register; tests pass different addresses so their frames and
// answers can be told apart.
ClientRequest read_registers(std::uint16_t address = 0) {
  return ClientRequest{1, ClientRequest::ReadHoldingRegisters{address, 1}};
}

// A Raw request for unit 1 that carries any function code and copies `data` in as the bytes that
// follow it.
ClientRequest raw(std::uint8_t function, const test::Bytes& data) {
  ClientRequest::Raw body{function, {}};
  body.data.assign(data);
  return ClientRequest{1, body};
}

// Connects a handle to a loopback fake device and accepts on the device side, so once built the
// device can read frames at once; `timeout_ms` is the handle's request time-out.
struct TcpClient {
  FakeDevice device;
  std::shared_ptr<ClientHandle> handle;

  explicit TcpClient(std::uint32_t timeout_ms = 2000) {
    handle = ClientHandle::create_tcp("127.0.0.1", device.port(), timeout_ms);
    EXPECT_TRUE(handle->connect());
    EXPECT_TRUE(device.accept());
  }
};

// An answer frame for `request` carrying `pdu`.
test::Bytes answer_with(const test::Bytes& request, const test::Bytes& pdu) {
  // Builds an MBAP answer: the transaction id (bytes 0–1) and unit (byte 6) come from the request,
  // and the protocol id stays zero. Only the low length byte is set, to PDU size plus one for the
  // unit byte, so PDUs here must stay short. Example: PDU "41 AA BB CC" gives an 11-byte frame
  // with byte 5 = 5.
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
  // Bytes after the 7-byte header are the PDU: function 0x41, then the data as given.
  EXPECT_EQ(test::Bytes(frame->begin() + 7, frame->end()), hex("41 01 02"));
  // The answer keeps the request's function code; the Raw response holds only the bytes after it.
  client.device.send(answer_with(*frame, hex("41 AA BB CC")));
  auto answer = expect<core::ClientResponse::Raw>(call.wait());
  ASSERT_TRUE(answer);
  EXPECT_EQ(test::Bytes(answer->data.view().begin(), answer->data.view().end()), hex("AA BB CC"));

  // The device's exception, and an answer under another function, as for any request.
  call = *client.handle->submit(raw(0x64, {}));
  frame = client.device.read_frame();
  // 0xE4 is 0x64 with the exception bit set; code 2 becomes the ModbusException's code.
  client.device.send(answer_with(*frame, hex("E4 02")));
  EXPECT_EQ(call.wait().error(), ClientError(core::CoreError(CoreErrorKind::ModbusException, 2)));
  call = *client.handle->submit(raw(0x64, {}));
  frame = client.device.read_frame();
  // 0x65 differs from the asked 0x64, so the answer is refused rather than handed back.
  client.device.send(answer_with(*frame, hex("65 00")));
  EXPECT_EQ(call.wait().error(), ClientError(ClientErrorKind::ResponseKindMismatch));

  // Function 0 and the exception forms are never sent.
  for (std::uint8_t function : {0x00, 0x80, 0xFF})
    EXPECT_EQ(client.handle->request(raw(function, {})).error().core.kind,
              CoreErrorKind::UnsupportedFunction);
  // None of the refused functions reached the wire.
  EXPECT_FALSE(client.device.read_frame(100ms));
}

TEST(ClientLimit, RequestsBeyondTheLimitWaitAndTimeOutsFreeTheirPlace) {
  // A 300 ms time-out keeps the unanswered request below short.
  TcpClient client(300);
  client.handle->set_in_flight_limit(2);
  std::vector<Call> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(*client.handle->submit(read_registers(i)));
  auto first = client.device.read_frame(), second = client.device.read_frame();
  ASSERT_TRUE(first && second);
  // With a limit of 2, only two frames are out.
  EXPECT_FALSE(client.device.read_frame(100ms));  // the third waits its turn
  client.device.answer_registers(*first, {1});
  // Answering the first frees a place, and the waiting third is written.
  auto third = client.device.read_frame();
  ASSERT_TRUE(third);
  client.device.answer_registers(*second, {2});
  client.device.answer_registers(*third, {3});
  // Answers went out as {1}, {2}, {3} for calls 0, 1, 2, so call i reads i + 1.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(expect<core::Registers>(calls[i].wait())->values[0], i + 1);

  // With one place, a request the device never answers frees it when it times out.
  client.handle->set_in_flight_limit(1);
  // Blocks for the whole 300 ms; its frame was still written and is read below.
  EXPECT_EQ(client.handle->request(read_registers()).error(),
            ClientError(ClientErrorKind::RequestTimedOut));
  ASSERT_TRUE(client.device.read_frame());  // the unanswered one
  // The timed-out request no longer holds the single place, so this one goes out without an answer
  // to the other.
  auto next = *client.handle->submit(read_registers(7));
  auto frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  client.device.answer_registers(*frame, {77});
  EXPECT_EQ(expect<core::Registers>(next.wait())->values[0], 77);
}

TEST(ClientBroadcast, DoneOnceSentAndAnAnswerIsDropped) {
  TcpClient client;
  // Unit 0 is the broadcast address.
  auto write = ClientRequest{0, ClientRequest::WriteSingleRegister{3, 9}};
  auto call = *client.handle->submit_broadcast(write, 0);
  EXPECT_TRUE(expect<core::ClientResponse::Raw>(call.wait()));
  auto frame = client.device.read_frame();
  ASSERT_TRUE(frame);
  // From offset 6: unit 0, function 06, register 3, value 9.
  EXPECT_EQ(test::Bytes(frame->begin() + 6, frame->end()), hex("00 06 00 03 00 09"));
  // No request waits on this id, so the echo must not be taken as the next read's answer.
  client.device.send(*frame);  // a device that echoes anyway is ignored
  auto next = *client.handle->submit(read_registers());
  auto asked = client.device.read_frame();
  client.device.answer_registers(*asked, {5});
  EXPECT_EQ(expect<core::Registers>(next.wait())->values[0], 5);
}

TEST(ClientReconnect, OffALossIsFinalOnTheNextRequestConnects) {
  TcpClient client;
  std::mutex mutex;
  std::vector<bool> states;
  // Reports come from the task's strand, hence the mutex around `states`.
  client.handle->monitor()->on_state_change([&](bool connected) {
    std::lock_guard guard(mutex);
    states.push_back(connected);
  });
  EXPECT_TRUE(client.handle->monitor()->connected());
  client.device.close_connection();
  EXPECT_FALSE(client.handle->request(read_registers()));  // written to a closed connection
  EXPECT_FALSE(client.handle->monitor()->connected());
  EXPECT_EQ(client.handle->request(read_registers()).error().core.kind,
            CoreErrorKind::ConnectionClosed);
  // With reconnection off, the loss is final and no connect is attempted.
  EXPECT_FALSE(client.device.accept(100ms));  // no attempt is made

  // Turns reconnection on, so the next submit opens a new connection.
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
  // One loss per close_connection above.
  EXPECT_EQ(counts.losses, 2u);
  std::this_thread::sleep_for(50ms);  // the reports run on the task's strand
  std::lock_guard guard(mutex);
  // Down at the first loss, up on reconnecting, and the same again for the second close.
  EXPECT_EQ(states, (std::vector<bool>{false, true, false, true}));
}

TEST(ClientReconnect, FailedAttemptsAreSpacedOut) {
  // Attempts 60 s apart, so after one failure no attempt is due within the test; a success makes
  // one due at once.
  ReconnectPacing pacing(ClientOptions{true, 60'000, 120'000});
  EXPECT_TRUE(pacing.due());
  pacing.failed();
  EXPECT_FALSE(pacing.due());
  pacing.succeeded();
  EXPECT_TRUE(pacing.due());
  // Default options leave reconnection off.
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
  // 0x83 is the exception form of read function 03, with code 2.
  client.device.send(answer_with(*frame, hex("83 02")));
  EXPECT_FALSE(call.wait());
  EXPECT_FALSE(client.handle->request(read_registers()));  // never answered: times out
  ASSERT_TRUE(client.device.read_frame());
  const auto counts = monitor.counts();
  EXPECT_EQ(counts.requests, 3u);
  EXPECT_EQ(counts.answers, 2u);
  // The exception also counts among the answers.
  EXPECT_EQ(counts.exceptions, 1u);
  EXPECT_EQ(counts.timeouts, 1u);
  // Three 12-byte requests are 36 bytes.
  EXPECT_EQ(counts.bytes_sent, 36u);
  // A one-register answer is 7 header + 4 PDU bytes = 11; the exception is 7 + 2 = 9.
  EXPECT_EQ(counts.bytes_received, 11u + 9u);
  // With two timed answers, the larger latency is at least half their sum.
  EXPECT_GE(counts.latency_max_ns, counts.latency_total_ns / 2);
  auto trace = monitor.take_trace();
  // Sent and received for each of the two answered requests, plus the third's send.
  ASSERT_EQ(trace.size(), 5u);
  EXPECT_TRUE(trace[0].sent);
  EXPECT_EQ(trace[0].transaction_id, 1);
  // Transaction 1, protocol 0, length 6, unit 1, function 03, address 0, quantity 1.
  EXPECT_EQ(trace[0].bytes, hex("00 01 00 00 00 06 01 03 00 00 00 01"));
  EXPECT_FALSE(trace[1].sent);
  EXPECT_TRUE(trace[1].latency_ns);
  EXPECT_TRUE(trace[4].sent);  // the request that timed out
  monitor.set_tracing(false);
  call = *client.handle->submit(read_registers());
  frame = client.device.read_frame();
  client.device.answer_registers(*frame, {1});
  ASSERT_TRUE(call.wait());
  // With tracing off, the fourth exchange left no entries.
  EXPECT_TRUE(monitor.take_trace().empty());
}

}  // namespace
}  // namespace tessaly::engine
