// Arbitrary bytes into every decoder: a value or a CoreError, never a crash or a read outside
// the input (the sanitizer build makes the latter fail loudly).
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "data_unit/common/codec.hpp"

namespace tessaly::core {
namespace {

// Copies into an exactly sized heap block so any overread lands outside it.
template <typename F>
void with_exact_copy(const std::vector<std::uint8_t>& bytes, F&& f) {
  // The block is exactly the input's length, so an empty input gives a zero-length allocation and
  // a zero-length span.
  auto block = std::make_unique<std::uint8_t[]>(bytes.size() + 0);
  std::copy(bytes.begin(), bytes.end(), block.get());
  f(std::span<const std::uint8_t>(block.get(), bytes.size()));
}

// Each input goes through all three framed response decoders, then the bare PDU decoder and both
// PDU interpreters. It also checks two invariants a decoder could break while still returning a
// value.
void feed_everything(std::span<const std::uint8_t> bytes) {
  // The same bytes are given to every framing and the results are kept in one array, so a single
  // loop checks them all.
  const Result<TaggedResponse> decoded[] = {TcpCodec::decode_response(bytes),
                                             RtuCodec::decode_response(bytes),
                                             AsciiCodec::decode_response(bytes)};
  for (const auto& tagged : decoded) {
    if (tagged && tagged->response) {
      if (auto* id = std::get_if<ClientResponse::DeviceIdentification>(&tagged->response->body)) {
        DeviceIdObject object;
        // The object count in the header must match what walking the object list actually yields.
        // A decoder that accepted a list whose walk disagreed with its count would fail here.
        auto it = id->iterate();
        std::size_t n = 0;
        while (it.next(object)) ++n;
        EXPECT_EQ(n, id->number_of_objects);
      }
    }
  }
  // Input that is not even a PDU cannot reach the request or response interpreters, so the run
  // stops here.
  auto pdu = decode_pdu(bytes);
  if (!pdu) return;
  (void)decode_response_pdu(*pdu);
  // Unit 1 and transaction 1 are arbitrary; only the PDU body matters to the decoding rules.
  auto request = decode_request(1, 1, *pdu);
  if (!request) return;
  if (auto* writes = std::get_if<Request::WriteFileRecord>(&request->body)) {
    for (const auto& sub : writes->items.view()) {
      // Each write sub-request must expose two value bytes per record word. For example, a
      // record_length of 3 must give a 6-byte slice.
      EXPECT_EQ(writes->values_of(sub).size(), 2u * sub.record_length);
    }
  }
}

TEST(Robustness, RandomBytesIntoEveryDecoder) {
  // A fixed seed makes any failing round reproducible.
  std::mt19937 rng(20261211);
  std::uniform_int_distribution<int> byte(0, 255);
  // Lengths run from 0 to 520 inclusive, so empty input is among the cases.
  std::uniform_int_distribution<int> length(0, 520);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length(rng)));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
    with_exact_copy(bytes, feed_everything);
  }
}

TEST(Robustness, PlausiblePdusWithRandomTails) {
  // Valid function codes and byte counts that agree more often than chance gets far into the
  // per-function rules.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 252);
  for (int round = 0; round < 20000; ++round) {
    const FunctionCode code =
        kPlainFunctionCodes[static_cast<std::size_t>(round) % kPlainFunctionCodes.size()];
    // The PDU is the function byte plus 0 to 252 random bytes.
    std::vector<std::uint8_t> pdu(1 + static_cast<std::size_t>(length(rng)));
    pdu[0] = static_cast<std::uint8_t>(code);
    for (std::size_t i = 1; i < pdu.size(); ++i) pdu[i] = static_cast<std::uint8_t>(byte(rng));
    // On odd rounds the second byte is set to the number of bytes after it, so byte-counted forms
    // pass their count check. A 10-byte PDU gets 8 here.
    if (pdu.size() > 1 && round % 2) pdu[1] = static_cast<std::uint8_t>(pdu.size() - 2);
    // Every third round, this function has its second byte forced to 0x0E, the MEI type the
    // device-identification cases elsewhere use. This reaches the object-list walk more often than
    // random bytes would.
    if (code == FunctionCode::EncapsulatedInterfaceTransport && pdu.size() > 1 && round % 3 == 0)
      pdu[1] = 0x0E;
    with_exact_copy(pdu, feed_everything);
    Frame frame;
    // The same PDU is wrapped in a valid RTU frame and a valid TCP frame. That way the random body
    // passes the framing checks and reaches the per-function rules, and both encoders must accept
    // it.
    ASSERT_TRUE(RtuCodec::encode(frame, 1, 1, pdu));
    // The frame bytes are copied out into their own exact block, because `frame` is reused by the
    // next encode.
    with_exact_copy(std::vector<std::uint8_t>(frame.view().begin(), frame.view().end()),
                    feed_everything);
    ASSERT_TRUE(TcpCodec::encode(frame, 1, 1, pdu));
    with_exact_copy(std::vector<std::uint8_t>(frame.view().begin(), frame.view().end()),
                    feed_everything);
  }
}

}  // namespace
}  // namespace tessaly::core
