// The serial transport over pseudo-terminals, and the line-setting checks.
#include <gtest/gtest.h>

#include <thread>

#include "data_unit/common/frame.hpp"
#include "hex.hpp"
#include "management/serial_transport.hpp"
#include "support.hpp"

namespace tessaly::serial {
namespace {

using core::CoreErrorKind;
using test::PtyPair;
using test::run_sync;
using namespace std::chrono_literals;

TEST(SerialChecks, Messages) {
  for (const char* even : {"even", "e"}) EXPECT_EQ(parse_parity(even), Parity::Even);
  EXPECT_EQ(parse_parity("none"), Parity::None);
  EXPECT_EQ(parse_parity("n"), Parity::None);
  EXPECT_EQ(parse_parity("o"), Parity::Odd);
  EXPECT_EQ(parse_parity("mark").error(),
            "Unknown parity 'mark'; expected 'none', 'even', or 'odd'");
  EXPECT_TRUE(check_data_bits(5));
  EXPECT_TRUE(check_data_bits(8));
  EXPECT_EQ(check_data_bits(9).error(), "Invalid data_bits '9'; expected one of 5, 6, 7, or 8");
  EXPECT_EQ(check_data_bits(4).error(), "Invalid data_bits '4'; expected one of 5, 6, 7, or 8");
  EXPECT_TRUE(check_stop_bits(1));
  EXPECT_TRUE(check_stop_bits(2));
  EXPECT_EQ(check_stop_bits(0).error(), "Invalid stop_bits '0'; expected 1 or 2");
  EXPECT_TRUE(check_port_path(std::string(64, 'a')));
  EXPECT_EQ(check_port_path(std::string(65, 'a')).error(),
            "Port path too long (max 64 chars): " + std::string(65, 'a'));
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";  // 40 characters, 80 bytes
  EXPECT_FALSE(check_port_path(wide));
}

TEST(SerialChecks, InterFrameDelay) {
  EXPECT_EQ(inter_frame_delay(300).count(), 128331);
  EXPECT_EQ(inter_frame_delay(1200).count(), 35000);
  EXPECT_EQ(inter_frame_delay(9600).count(), 35000);
  EXPECT_EQ(inter_frame_delay(250000).count(), 35000);
  EXPECT_EQ(inter_frame_delay(0).count(), 38500000);
}

struct OpenLine {
  PtyPair pty;
  std::shared_ptr<SerialConnection> connection;

  explicit OpenLine(core::SerialMode mode, std::uint32_t baud = 9600,
                    core::FrameDirection direction = core::FrameDirection::Request) {
    SerialConfig config{pty.path, baud, 8, Parity::None, 1, mode, {}};
    auto opened = open_serial(engine::runtime().get_executor(), config, mode, direction);
    if (!opened) throw std::runtime_error("open failed");
    connection = std::make_shared<SerialConnection>(std::move(*opened));
  }

  core::Result<test::Bytes> receive() {
    return run_sync([this]() -> asio::awaitable<core::Result<test::Bytes>> {
      core::Frame frame;
      auto status = co_await connection->receive(frame);
      if (!status) co_return std::unexpected(status.error());
      co_return test::to_vector(frame);
    }());
  }
};

TEST(SerialTransport, OpenChecksModeAndDevice) {
  PtyPair pty;
  SerialConfig ascii{pty.path, 9600, 8, Parity::None, 1, core::SerialMode::Ascii, {}};
  auto executor = engine::runtime().get_executor();
  constexpr auto kRequests = core::FrameDirection::Request;
  EXPECT_EQ(open_serial(executor, ascii, core::SerialMode::Rtu, kRequests).error().kind,
            CoreErrorKind::InvalidConfiguration);
  SerialConfig missing{"/dev/does-not-exist", 9600, 8, Parity::None, 1, core::SerialMode::Rtu, {}};
  EXPECT_EQ(open_serial(executor, missing, core::SerialMode::Rtu, kRequests).error().kind,
            CoreErrorKind::ConnectionFailed);
  // Non-standard rates, parity and character sizes are all accepted.
  SerialConfig odd{pty.path, 250000, 7, Parity::Odd, 2, core::SerialMode::Rtu, {}};
  auto opened = open_serial(executor, odd, core::SerialMode::Rtu, kRequests);
  ASSERT_TRUE(opened);
  // Exclusive use: a second open of the same line fails (root may override the lock).
  if (geteuid() != 0) {
    auto second = open_serial(executor, odd, core::SerialMode::Rtu, kRequests);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, CoreErrorKind::ConnectionFailed);
  }
}

TEST(SerialTransport, OpenFailuresCarryTheSystemsReason) {
  char file[] = "/tmp/tessaly-not-a-tty-XXXXXX";
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  const std::pair<std::string, int> table[] = {
      {"/dev/does-not-exist", ENOENT},
      {file, ENOTTY},  // opens, but is no terminal
      {"/tmp", EISDIR},
  };
  auto executor = engine::runtime().get_executor();
  for (const auto& [path, code] : table) {
    SerialConfig config{path, 9600, 8, Parity::None, 1, core::SerialMode::Rtu, {}};
    core::OsCause cause;
    auto opened =
        open_serial(executor, config, core::SerialMode::Rtu, core::FrameDirection::Request, &cause);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().kind, CoreErrorKind::ConnectionFailed) << path;
    EXPECT_EQ(cause, (core::OsCause{code, false})) << path;
  }
  ::close(fd);
  ::unlink(file);
  // A refused configuration never reached the system.
  SerialConfig ascii{"/dev/does-not-exist", 9600, 8, Parity::None, 1, core::SerialMode::Ascii, {}};
  core::OsCause cause;
  EXPECT_FALSE(
      open_serial(executor, ascii, core::SerialMode::Rtu, core::FrameDirection::Request, &cause));
  EXPECT_FALSE(cause);
}

TEST(SerialTransport, RtuFramesEndAtTheSilence) {
  // At 300 baud the silence is 128 ms: a loaded machine's late wake-up does not pass for one.
  OpenLine line(core::SerialMode::Rtu, 300);
  std::thread writer([&] {
    for (std::uint8_t b : {0x01, 0x03, 0x02, 0x00}) {
      test::write_all(line.pty.master, {b});
      std::this_thread::sleep_for(20ms);  // well under the silence: same frame
    }
    test::write_all(line.pty.master, {0x07});
    std::this_thread::sleep_for(300ms);  // ends the frame
    test::write_all(line.pty.master, {0xAA, 0xBB});
  });
  EXPECT_EQ(*line.receive(), (test::Bytes{0x01, 0x03, 0x02, 0x00, 0x07}));
  EXPECT_EQ(*line.receive(), (test::Bytes{0xAA, 0xBB}));
  writer.join();
}

test::Bytes rtu(std::string_view pdu_hex) {
  core::Frame frame;
  EXPECT_TRUE(core::RtuCodec::encode(frame, 0, 1, test::hex(pdu_hex)));
  return test::to_vector(frame);
}

test::Bytes joined(test::Bytes first, const test::Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Frames sent back to back, with no silence between them, come apart once each is whole and
// checks: the frames a line reads are sized by the direction it reads.
TEST(SerialTransport, RtuFramesEndOnceSizedAndChecked) {
  struct Case {
    core::FrameDirection direction;
    test::Bytes first, second;
  };
  const Case cases[] = {
      {core::FrameDirection::Request, rtu("03 0001 000A"), rtu("10 0001 0002 04 000A 0102")},
      {core::FrameDirection::Response, rtu("03 04 0001 0002"), rtu("83 02")},
      {core::FrameDirection::Response, rtu("10 0001 0002"), rtu("01 01 05")},
  };
  for (const auto& c : cases) {
    OpenLine line(core::SerialMode::Rtu, 9600, c.direction);
    test::write_all(line.pty.master, joined(c.first, c.second));
    ASSERT_EQ(*line.receive(), c.first);  // merged with the second, nothing would be left
    EXPECT_EQ(*line.receive(), c.second);
  }
}

// Only a whole frame that checks ends early; anything else still ends at the silence.
TEST(SerialTransport, RtuFramesThatDoNotCheckWaitForTheSilence) {
  OpenLine line(core::SerialMode::Rtu);
  // A wrong CRC at the announced length: the bytes may belong to a longer frame.
  test::Bytes bad_crc = rtu("03 0001 000A");
  bad_crc.back() ^= 0xFF;
  const test::Bytes longer = joined(bad_crc, {0x12, 0x34});
  test::write_all(line.pty.master, longer);
  EXPECT_EQ(*line.receive(), longer);
  // A function that does not tell its length keeps what follows it until the silence.
  const test::Bytes unsized = joined({0x01, 0x41, 0x00}, rtu("03 0001 000A"));
  test::write_all(line.pty.master, unsized);
  EXPECT_EQ(*line.receive(), unsized);
  // A frame delivered in bursts, with gaps under the silence, is not cut at a gap. At 300 baud
  // the silence is 128 ms: a loaded machine's late wake-up does not pass for one.
  OpenLine slow(core::SerialMode::Rtu, 300);
  const test::Bytes whole = rtu("10 0001 0002 04 000A 0102");
  std::thread writer([&] {
    // The third burst ends after the byte count: the length is known, the frame not yet whole.
    const std::size_t cuts[] = {0, 3, 7, 12, whole.size()};
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
      test::write_all(slow.pty.master,
                      test::Bytes(whole.begin() + cuts[i], whole.begin() + cuts[i + 1]));
      std::this_thread::sleep_for(20ms);  // well under the silence
    }
  });
  EXPECT_EQ(*slow.receive(), whole);
  writer.join();
}

// Bytes already read past a frame's end are input like those still in the kernel's queue.
TEST(SerialTransport, DiscardForgetsBytesReadPastAFrame) {
  OpenLine line(core::SerialMode::Rtu);
  const test::Bytes request = rtu("03 0001 000A");
  test::write_all(line.pty.master, joined(request, {0x01, 0x03}));
  ASSERT_EQ(*line.receive(), request);
  line.connection->discard_input();
  const test::Bytes next = rtu("06 0001 0003");
  test::write_all(line.pty.master, next);
  EXPECT_EQ(*line.receive(), next);
}

TEST(SerialTransport, AsciiFramesEndAtCrLf) {
  OpenLine line(core::SerialMode::Ascii);
  std::thread writer([&] {
    test::write_all(line.pty.master, {':', '0', '1', '\r', 'X', '\n'});
    std::this_thread::sleep_for(50ms);  // a long pause does not end an ASCII frame
    test::write_all(line.pty.master, {'\r', '\n', ':', 'A', '\r', '\n'});
  });
  EXPECT_EQ(*line.receive(), (test::Bytes{':', '0', '1', '\r', 'X', '\n', '\r', '\n'}));
  EXPECT_EQ(*line.receive(), (test::Bytes{':', 'A', '\r', '\n'}));
  writer.join();
}

TEST(SerialTransport, FrameOfMoreThan513BytesIsRefused) {
  OpenLine line(core::SerialMode::Ascii);
  test::Bytes long_frame{':'};
  long_frame.insert(long_frame.end(), 514, 'A');  // the 514th byte is read and dropped
  for (std::uint8_t byte : {'\r', '\n', ':', '0', '1', '\r', '\n'}) long_frame.push_back(byte);
  test::write_all(line.pty.master, long_frame);
  EXPECT_EQ(line.receive().error().kind, CoreErrorKind::BufferTooSmall);
  // What followed is noise up to the next colon, which starts the next frame afresh.
  EXPECT_EQ(*line.receive(), (test::Bytes{':', '0', '1', '\r', '\n'}));

  OpenLine exact(core::SerialMode::Ascii);
  test::Bytes fits{':'};
  fits.insert(fits.end(), 510, 'B');
  fits.push_back('\r');
  fits.push_back('\n');
  test::write_all(exact.pty.master, fits);
  EXPECT_EQ(exact.receive()->size(), 513u);
}

// An ASCII frame starts at its colon: noise before it is skipped, and a colon inside a frame cut
// short starts the next one.
TEST(SerialTransport, AsciiFramesResynchroniseAtTheColon) {
  OpenLine line(core::SerialMode::Ascii);
  const std::string input = "\x7f!x:0103\r\n:01:0104\r\n";
  test::write_all(line.pty.master, test::Bytes(input.begin(), input.end()));
  EXPECT_EQ(*line.receive(), (test::Bytes{':', '0', '1', '0', '3', '\r', '\n'}));
  EXPECT_EQ(*line.receive(), (test::Bytes{':', '0', '1', '0', '4', '\r', '\n'}));
}

TEST(SerialTransport, SendWritesEveryByte) {
  OpenLine line(core::SerialMode::Rtu);
  test::Bytes frame(300);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  EXPECT_TRUE(run_sync(line.connection->send(frame)));
  EXPECT_EQ(test::read_exactly(line.pty.master, frame.size(), 1000ms), frame);
}

}  // namespace
}  // namespace tessaly::serial
