// How an RTU-over-TCP server cuts requests out of a connection's bytes, across silences.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "hex.hpp"
#include "server/rtu_stream.hpp"

namespace tessaly::engine {
namespace {

using test::hex;
using Cut = RtuRequestCutter::Cut;

// Requests to unit 1, with their CRCs.
constexpr const char* kRead = "01 03 00 00 00 02 c4 0b";   // read holding 0..1
constexpr const char* kWrite = "01 06 00 05 12 34 94 bc";  // write holding 5
constexpr const char* kCustom = "01 41 00 10 50";          // a function that tells no length
constexpr const char* kBadCrc = "01 03 00 00 00 02 3b f4";
// Write multiple registers announcing 6 data bytes and carrying 4: two short of its length.
constexpr const char* kShortWrite = "01 10 00 00 00 02 06 00 01 00 02 5a 6e";

struct Silence {};
using Step = std::variant<std::string, Silence>;  // bytes read at once, or a silence

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> frames;  // what the cutter hands on, in order, as hex
  bool overflow = false;
};

std::string spaced(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string joined(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* part : parts) out += std::string(out.empty() ? "" : " ") + part;
  return out;
}

// The first `count` bytes of a fixture, and the rest.
std::string head(const char* fixture, std::size_t count) {
  const auto bytes = hex(fixture);
  return spaced(std::span(bytes).first(count));
}
std::string tail(const char* fixture, std::size_t from) {
  const auto bytes = hex(fixture);
  return spaced(std::span(bytes).subspan(from));
}

class Cutting : public testing::TestWithParam<Case> {};

TEST_P(Cutting, HandsOnTheFramesALineWould) {
  RtuRequestCutter cutter;
  core::Frame frame;
  std::vector<std::string> frames;
  bool overflow = false;
  auto collect = [&](Cut cut) {
    if (cut == Cut::Frame) frames.push_back(spaced(frame.view()));
    if (cut == Cut::Overflow) overflow = true;
    return cut == Cut::Frame;
  };
  for (const auto& step : GetParam().steps) {
    if (const auto* text = std::get_if<std::string>(&step)) {
      const auto bytes = hex(*text);
      for (std::size_t at = 0; at < bytes.size();) {
        auto room = cutter.room();
        ASSERT_FALSE(room.empty());
        const std::size_t n = std::min(room.size(), bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        cutter.received(n);
        at += n;
        while (collect(cutter.next(frame))) {
        }
      }
    } else {
      collect(cutter.silence(frame));
      while (collect(cutter.next(frame))) {
      }
    }
  }
  EXPECT_EQ(frames, GetParam().frames);
  EXPECT_EQ(overflow, GetParam().overflow);
}

const std::string kJunk(2 * 600, 'a');  // 600 bytes of 0xAA: a function no one names

INSTANTIATE_TEST_SUITE_P(
    RtuOverTcp, Cutting,
    testing::Values(
        Case{"one_request", {kRead}, {kRead}},
        Case{"two_requests_in_one_read", {joined({kRead, kWrite})}, {kRead, kWrite}},
        Case{"a_request_in_pieces", {head(kRead, 3), tail(kRead, 3)}, {kRead}},
        // A TCP segment may come late: a frame short of its length waits across silences.
        Case{"a_request_dribbled_across_silences",
             {"01", Silence{}, "03 00", Silence{}, "00 00", Silence{}, "02 c4", Silence{}, "0b"},
             {kRead}},
        // The fault this cutter mends: a partial frame given up by its client must not swallow
        // the request that follows it.
        Case{"a_stale_partial_then_a_request", {head(kRead, 4), Silence{}, kRead}, {kRead}},
        Case{"a_stale_partial_then_two_requests",
             {head(kRead, 4), Silence{}, joined({kWrite, kRead})},
             {kWrite, kRead}},
        Case{"a_stale_partial_then_a_request_in_pieces",
             {head(kRead, 4), Silence{}, head(kWrite, 5), tail(kWrite, 5), kRead},
             {kWrite, kRead}},
        Case{"a_write_short_of_its_data_then_a_request",
             {kShortWrite, Silence{}, kRead, kRead},
             {kRead, kRead}},
        Case{"a_long_stale_partial_then_a_request",
             {"01 10 00 00 00 7b f6 00 01", Silence{}, kRead},
             {kRead}},
        // Frames that only a silence ends, as on a line.
        Case{"a_bad_crc_ends_at_the_silence", {kBadCrc, Silence{}, kRead}, {kBadCrc, kRead}},
        Case{"a_function_without_length_ends_at_the_silence",
             {kCustom, Silence{}},
             {kCustom}},
        Case{"junk_and_a_request_in_one_read_are_one_frame",
             {joined({"ff 00 13", kRead}), Silence{}},
             {joined({"ff 00 13", kRead})}},
        // After a silence the stale bytes are dropped once the frame under way has failed, and
        // what came after them is the frame.
        Case{"a_stale_partial_then_a_function_without_length",
             {head(kRead, 4), Silence{}, kCustom, Silence{}},
             {kCustom}},
        Case{"two_stale_partials_then_a_request",
             {head(kRead, 4), Silence{}, head(kWrite, 3), Silence{}, kRead},
             {kRead}},
        Case{"nothing_before_the_silence", {Silence{}, kRead}, {kRead}},
        Case{"a_frame_longer_than_any", {kJunk}, {}, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaly::engine
