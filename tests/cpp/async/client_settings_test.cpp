// A transport's settings travel to its task as commands while requests are under way, and a
// serial line lent to blocking callers on several threads carries each one's own answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "client/client_core.hpp"
#include "data_unit/common/frame.hpp"
#include "hex.hpp"
#include "support.hpp"

namespace tessaly::engine {
namespace {

using core::Request;
using core::CoreErrorKind;
using namespace std::chrono_literals;

Request read_register(std::uint16_t address) {
  return Request{1, Request::ReadHoldingRegisters{address, 1}};
}

// Answers every RTU read of one register at `address` with `address + 1`, until stopped.
class RtuResponder {
 public:
  explicit RtuResponder(int fd)
      : thread_([this, fd] {
          while (!stop_) {
            auto request = test::read_exactly(fd, 8, 50ms);
            if (request.size() != 8) continue;
            const auto address = static_cast<std::uint16_t>((request[2] << 8) | request[3]);
            const auto value = static_cast<std::uint16_t>(address + 1);
            const test::Bytes pdu{0x03, 0x02, static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value & 0xFF)};
            core::Frame frame;
            if (core::RtuCodec::encode(frame, 0, 1, pdu))
              test::write_all(fd, test::to_vector(frame));
          }
        }) {}
  ~RtuResponder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Blocking callers on two threads take turns on the line (each exchange on the caller's own
// thread when it finds the line free), while a third thread changes the settings: every caller
// gets its own answer, and every setting its outcome.
TEST(ClientSettings, SerialLineSharedByThreadsWhileSettingsChange) {
  test::PtyPair pty;
  serial::SerialConfig config{pty.path, 115200, 8, serial::Parity::None, 1, core::SerialMode::Rtu,
                              {}};
  auto handle = ClientHandle::create_serial(config, core::SerialMode::Rtu, 2000);
  ASSERT_TRUE(handle->connect());
  // What the driver says to RS-485 on this line, asked once with nothing else going on.
  const ClientResult<void> rs485 = handle->set_rs485(serial::Rs485{});
  if (!rs485) {
    EXPECT_EQ(rs485.error().core.kind, CoreErrorKind::InvalidConfiguration);
    EXPECT_TRUE(rs485.error().cause);  // the driver's reason comes back with the refusal
  }
  RtuResponder responder(pty.master);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, differing{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto address = static_cast<std::uint16_t>(t * 1000 + i);
        auto run = expect<core::Registers>(handle->request(read_register(address)));
        if (!run || run->from_address != address || run->values[0] != address + 1) ++wrong;
      }
    });
  }
  std::thread settings([&] {
    for (bool on = true; !done; on = !on) {
      handle->set_options(ClientOptions{on, 10, 100});
      handle->set_in_flight_limit(on ? 1 : kTcpInFlightLimit);
      auto again = handle->set_rs485(serial::Rs485{});
      if (again.has_value() != rs485.has_value() || (!again && again.error() != rs485.error()))
        ++differing;
    }
  });
  for (auto& caller : callers) caller.join();
  done = true;
  settings.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(differing, 0);
  EXPECT_FALSE(handle->has_pending_requests());
}

// A line reached over TCP has no RS-485 mode, nor has a TCP connection: the refusal comes back
// to the caller, with no reason from any driver.
TEST(ClientSettings, Rs485RefusedWhereThereIsNoSerialLine) {
  test::FakeDevice device;
  const std::shared_ptr<ClientHandle> handles[] = {
      ClientHandle::create_rtu_over_tcp("127.0.0.1", device.port(), 1000),
      ClientHandle::create_tcp("127.0.0.1", device.port(), 1000),
  };
  for (const auto& handle : handles) {
    auto refused = handle->set_rs485(serial::Rs485{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().core.kind, CoreErrorKind::InvalidConfiguration);
    EXPECT_FALSE(refused.error().cause);
  }
}

// A state hook runs on the task's own executor: a setting made from there is applied there and
// then, where waiting for the task would wait for ever.
TEST(ClientSettings, MadeFromTheTasksOwnStateHook) {
  test::FakeDevice device;
  auto handle = ClientHandle::create_tcp("127.0.0.1", device.port(), 1000);
  ASSERT_TRUE(handle->connect());
  ASSERT_TRUE(device.accept());
  auto applied = std::make_shared<std::promise<void>>();
  std::weak_ptr<ClientHandle> weak = handle;
  handle->monitor()->on_state_change([weak, applied](bool connected) {
    auto self = weak.lock();
    if (connected || !self) return;
    self->set_options(ClientOptions{true, 10, 100});
    self->set_in_flight_limit(1);
    applied->set_value();
  });
  device.close_connection();
  EXPECT_FALSE(handle->request(read_register(0)));  // finds the connection closed
  EXPECT_EQ(applied->get_future().wait_for(2s), std::future_status::ready);
  // Reconnection is on now: the next request connects again.
  auto call = *handle->submit(read_register(3));
  ASSERT_TRUE(device.accept());
  auto frame = device.read_frame();
  ASSERT_TRUE(frame);
  device.answer_registers(*frame, {33});
  EXPECT_EQ(expect<core::Registers>(call.wait())->values[0], 33);
  handle->monitor()->on_state_change({});
}

// Blocking callers on many threads while the in-flight limit moves between one and the most:
// no request is stranded behind a limit that has changed under it.
TEST(ClientSettings, InFlightLimitChangedUnderBlockingCallers) {
  test::FakeDevice device;
  auto handle = ClientHandle::create_tcp("127.0.0.1", device.port(), 2000);
  ASSERT_TRUE(handle->connect());
  ASSERT_TRUE(device.accept());
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      auto frame = device.read_frame(50ms);
      if (!frame) continue;
      const auto address = static_cast<std::uint16_t>(((*frame)[8] << 8) | (*frame)[9]);
      device.answer_registers(*frame, {static_cast<std::uint16_t>(address + 1)});
    }
  });
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread limits([&] {
    for (std::size_t limit = 1; !done; limit = limit == 1 ? kTcpInFlightLimit : 1)
      handle->set_in_flight_limit(limit);
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto address = static_cast<std::uint16_t>(t * 1000 + i);
        auto run = expect<core::Registers>(handle->request(read_register(address)));
        if (!run || run->values[0] != address + 1) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  done = true;
  limits.join();
  stop = true;
  peer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(handle->has_pending_requests());
}

}  // namespace
}  // namespace tessaly::engine
