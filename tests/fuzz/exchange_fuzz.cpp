// Encoder against decoder, both ways: a client request built from the input and encoded decodes on
// the server side to the same request, and a server response built from the input and encoded
// decodes on the client side to the same values.
//
// Input: a selector byte (bits 0-1: TCP, RTU, ASCII, TCP; bit 2: request or response; bits 3-7:
// which message), the unit id, the transaction id (big-endian), then the message's fields.
#include <algorithm>
#include <array>
#include <variant>

#include "fuzz_support.hpp"

using namespace tessaly::core;
using tessaly::fuzz::check;
using tessaly::fuzz::Reader;
using tessaly::fuzz::same_bytes;
using R = Request;
using Q = Request;
using S = ServerResponse;
using P = ClientResponse;

namespace {

// The framing, unit and transaction id read once per input and used by either direction.
struct Link {
  tessaly::fuzz::AnyCodec codec;
  UnitId unit;
  TransactionId transaction_id;
};

// Packs words big-endian at two bytes each, so {0x1234} becomes 12 34.
ByteBuffer pack(std::span<const std::uint16_t> words) {
  ByteBuffer out;
  for (std::uint16_t w : words)
    out.push(static_cast<std::uint8_t>(w >> 8)), out.push(static_cast<std::uint8_t>(w));
  return out;
}

// Takes `count` big-endian words from the input in order.
WordList take_words(Reader& in, std::size_t count) {
  WordList out;
  for (std::size_t i = 0; i < count; ++i) out.push(in.u16());
  return out;
}

// Works for any buffer type with push, such as RunBytes, PduData and ByteBuffer.
template <typename Buffer>
Buffer take_bytes(Reader& in, std::size_t count) {
  Buffer out;
  for (std::size_t i = 0; i < count; ++i) out.push(in.u8());
  return out;
}

// ---- client request → server request ----

R::Body make_request(Reader& in, unsigned which) {
  // The address word is read before every case, even for requests that carry no address, so the
  // input layout stays the same up to that point.
  const std::uint16_t address = in.u16();
  // `which` is the selector's top five bits (0 to 31) reduced mod 20, so 20 to 31 repeat cases 0
  // to 11.
  switch (which % 20) {
    case 0:
      return R::ReadCoils{address, in.u16()};
    case 1:
      return R::ReadDiscreteInputs{address, in.u16()};
    case 2:
      return R::ReadHoldingRegisters{address, in.u16()};
    case 3:
      return R::ReadInputRegisters{address, in.u16()};
    case 4:
      return R::WriteSingleCoil{address, (in.u8() & 1) ? CoilState::On : CoilState::Off};
    case 5:
      return R::WriteSingleRegister{address, in.u16()};
    case 6: {
      // The quantity is kept from 1 to 2000, with 0 raised to 1. It needs (quantity + 7) / 8
      // packed bytes, so 10 coils take 2 bytes.
      std::uint16_t quantity = in.u16() % 2001;
      if (quantity == 0) quantity = 1;
      return R::WriteMultipleCoils{address, quantity,
                                   take_bytes<RunBytes>(in, (std::size_t{quantity} + 7) / 8)};
    }
    case 7:
      // Takes 0 to 129 words through write_registers_request, whose result is dereferenced without
      // a check.
      return *write_registers_request(address, take_words(in, in.u8() % 130).view());
    case 8:
      return R::MaskWriteRegister{address, in.u16(), in.u16()};
    case 9: {
      const std::uint16_t quantity = in.u16();
      const std::uint16_t write_address = in.u16();
      return *read_write_request(address, quantity, write_address,
                                 take_words(in, in.u8() % 130).view());
    }
    case 10:
      return R::ReadExceptionStatus{};
    case 11:
      // The data can be 0 to 129 words. Zero words is the case server_refuses expects the server
      // to reject.
      return *diagnostics_request(address, take_words(in, in.u8() % 130).view());
    case 12:
      return R::GetCommEventCounter{};
    case 13:
      return R::GetCommEventLog{};
    case 14:
      return R::ReportServerId{};
    case 15: {
      R::ReadFileRecord out{};
      // Up to 39 sub-requests are offered. add's result is discarded, so the loop goes on whatever
      // it returns.
      for (unsigned n = in.u8() % 40; n > 0; --n) {
        const std::uint16_t file = in.u16(), record = in.u16(), length = in.u16();
        (void)out.add(file, record, length);
      }
      return out;
    }
    case 16: {
      R::WriteFileRecord out{};
      for (unsigned n = in.u8() % 40; n > 0; --n) {
        const std::uint16_t file = in.u16(), record = in.u16();
        // Each sub-request takes 0 to 129 words, and the same length is passed to add along with
        // them.
        const std::uint16_t length = in.u8() % 130;
        const WordList values = take_words(in, length);
        (void)out.add(file, record, length, values.view());
      }
      return out;
    }
    case 17:
      return R::ReadFifoQueue{address};
    case 18:
      // The address's high byte and low byte become the two arguments.
      return read_device_identification(static_cast<std::uint8_t>(address >> 8),
                                        static_cast<std::uint8_t>(address));
    default:
      // The MEI type is the address's low byte, and the data length is a full byte from 0 to 255.
      return R::EncapsulatedInterfaceTransport{static_cast<std::uint8_t>(address),
                                               take_bytes<PduData>(in, in.u8())};
  }
}

// What the server must have decoded, given what the client sent.
void check_same_request(const R::Body& sent, const Q& got) {
  // std::get throws if the server decoded a different alternative than the one sent, which ends
  // the run with an uncaught exception.
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::ReadCoils>) {
          const auto& q = std::get<Q::ReadCoils>(got.body);
          check(q.address == r.address && q.quantity == r.quantity);
        } else if constexpr (std::is_same_v<T, R::ReadDiscreteInputs>) {
          const auto& q = std::get<Q::ReadDiscreteInputs>(got.body);
          check(q.address == r.address && q.quantity == r.quantity);
        } else if constexpr (std::is_same_v<T, R::ReadHoldingRegisters>) {
          const auto& q = std::get<Q::ReadHoldingRegisters>(got.body);
          check(q.address == r.address && q.quantity == r.quantity);
        } else if constexpr (std::is_same_v<T, R::ReadInputRegisters>) {
          const auto& q = std::get<Q::ReadInputRegisters>(got.body);
          check(q.address == r.address && q.quantity == r.quantity);
        } else if constexpr (std::is_same_v<T, R::WriteSingleCoil>) {
          const auto& q = std::get<Q::WriteSingleCoil>(got.body);
          check(q.address == r.address && q.state == r.state);
        } else if constexpr (std::is_same_v<T, R::WriteSingleRegister>) {
          const auto& q = std::get<Q::WriteSingleRegister>(got.body);
          check(q.address == r.address && q.value == r.value);
        } else if constexpr (std::is_same_v<T, R::WriteMultipleCoils>) {
          const auto& q = std::get<Q::WriteMultipleCoils>(got.body);
          check(q.address == r.address && q.quantity == r.quantity);
          check(same_bytes(q.bytes.view(), r.bytes.view()));
        } else if constexpr (std::is_same_v<T, R::WriteMultipleRegisters>) {
          const auto& q = std::get<Q::WriteMultipleRegisters>(got.body);
          check(q.address == r.address && q.quantity == r.quantity);
          check(same_bytes(q.bytes.view(), r.bytes.view()));
        } else if constexpr (std::is_same_v<T, R::MaskWriteRegister>) {
          const auto& q = std::get<Q::MaskWriteRegister>(got.body);
          check(q.address == r.address && q.and_mask == r.and_mask && q.or_mask == r.or_mask);
        } else if constexpr (std::is_same_v<T, R::ReadWriteMultipleRegisters>) {
          const auto& q = std::get<Q::ReadWriteMultipleRegisters>(got.body);
          check(q.read_address == r.read_address && q.read_quantity == r.read_quantity);
          check(q.write_address == r.write_address && q.write_quantity == r.write_quantity);
          check(same_bytes(q.bytes.view(), r.bytes.view()));
        } else if constexpr (std::is_same_v<T, R::ReadExceptionStatus>) {
          check(std::holds_alternative<Q::ReadExceptionStatus>(got.body));
        } else if constexpr (std::is_same_v<T, R::Diagnostics>) {
          // The server reads the sub-function and the first data word.
          const auto& q = std::get<Q::Diagnostics>(got.body);
          check(q.sub_function == r.sub_function && q.word() == r.word());
        } else if constexpr (std::is_same_v<T, R::GetCommEventCounter>) {
          check(std::holds_alternative<Q::GetCommEventCounter>(got.body));
        } else if constexpr (std::is_same_v<T, R::GetCommEventLog>) {
          check(std::holds_alternative<Q::GetCommEventLog>(got.body));
        } else if constexpr (std::is_same_v<T, R::ReportServerId>) {
          check(std::holds_alternative<Q::ReportServerId>(got.body));
        } else if constexpr (std::is_same_v<T, R::ReadFileRecord>) {
          const auto& q = std::get<Q::ReadFileRecord>(got.body);
          // File record sub-requests must come back in the same order with equal fields.
          check(q.items.size == r.items.size);
          for (std::size_t i = 0; i < q.items.size; ++i) {
            check(q.items[i].file_number == r.items[i].file_number);
            check(q.items[i].record_number == r.items[i].record_number);
            check(q.items[i].record_length == r.items[i].record_length);
          }
        } else if constexpr (std::is_same_v<T, R::WriteFileRecord>) {
          const auto& q = std::get<Q::WriteFileRecord>(got.body);
          check(q.items.size == r.items.size);
          for (std::size_t i = 0; i < q.items.size; ++i) {
            const auto& mine = r.items[i];
            check(q.items[i].file_number == mine.file_number);
            check(q.items[i].record_number == mine.record_number);
            check(q.items[i].record_length == mine.record_length);
            // Written values are compared as bytes, sub-request by sub-request.
            check(same_bytes(q.values_of(q.items[i]), r.values_of(mine)));
          }
        } else if constexpr (std::is_same_v<T, R::ReadFifoQueue>) {
          check(std::get<Q::ReadFifoQueue>(got.body).pointer_address == r.pointer_address);
        } else if constexpr (std::is_same_v<T, R::Raw>) {
          check(false);  // make_request makes no raw requests: the server has no decoding of them
        } else {
          static_assert(std::is_same_v<T, R::EncapsulatedInterfaceTransport>);
          const auto& q = std::get<Q::EncapsulatedInterfaceTransport>(got.body);
          check(q.mei_type == r.mei_type && same_bytes(q.data.view(), r.data.view()));
        }
      },
      sent);
}

// The requests the client encodes but the server does not take: diagnostics without data, file
// record requests without sub-requests, and sub-requests of length 0 (the client's lists accept
// those, the server's decoder does not).
bool server_refuses(const R::Body& sent) {
  // For diagnostics, only whether the data is empty decides refusal.
  if (const auto* diag = std::get_if<R::Diagnostics>(&sent)) return diag->data.empty();
  // True for an empty list, or for any sub-request whose record_length is 0.
  auto any_empty = [](const auto& items) {
    return items.empty() || std::any_of(items.view().begin(), items.view().end(),
                                        [](const auto& sub) { return sub.record_length == 0; });
  };
  if (const auto* read = std::get_if<R::ReadFileRecord>(&sent)) return any_empty(read->items);
  if (const auto* write = std::get_if<R::WriteFileRecord>(&sent))
    return any_empty(write->items);
  return false;
}

// The request is encoded with the input's framing, then decoded as the server would decode it.
void request_to_server(Reader& in, unsigned which, const Link& link) {
  const R request{link.unit, make_request(in, which)};
  Frame frame;
  auto encoded = std::visit(
      [&]<typename Codec>(Codec) {
        return Codec::encode_request(frame, request, link.transaction_id);
      },
      link.codec);
  // An encoder refusal must be an accepted error, and it ends this case.
  if (!encoded) {
    tessaly::fuzz::check_error(encoded.error());
    return;
  }
  auto got = std::visit(
      [&]<typename Codec>(Codec) {
        auto view = Codec::decode(frame.view());
        auto pdu = frame_pdu(view);
        check(pdu.has_value() && view->unit == link.unit);
        // Line codecs (kLine) carry no transaction id, so decoding gives 0; other codecs must keep
        // the id sent.
        check(view->transaction_id == (Codec::kLine ? 0 : link.transaction_id));
        return decode_request(view->unit, view->transaction_id, *pdu);
      },
      link.codec);
  // Requests the server should not take must fail to decode with an accepted error and are not
  // compared.
  if (server_refuses(request.body)) {
    check(!got.has_value());
    tessaly::fuzz::check_error(got.error());
    return;
  }
  check(got.has_value());
  check_same_request(request.body, *got);
}

// ---- server response → client response ----

// A response the server can send and what the client must make of it; `check` gets the decoded
// result (or the error) and the response sent.
void response_to_client(Reader& in, unsigned which, const Link& link) {
  S sent;
  std::uint8_t expected_function = 0;
  switch (which % 10) {
    case 0: {  // registers
      // Holding, input and read/write answers share one byte-counted shape. Up to 125 words are
      // packed, so 2 words give 4 bytes.
      static constexpr std::array<std::uint8_t, 3> kCodes = {0x03, 0x04, 0x17};
      expected_function = kCodes[in.u8() % 3];
      const WordList words = take_words(in, in.u8() % 126);
      sent.body = S::ByteCounted{expected_function, pack(words.view())};
      break;
    }
    case 1: {  // bits
      expected_function = (in.u8() & 1) ? 0x02 : 0x01;
      // Bit answers take 0 to 250 raw bytes, including none at all, which the client must reject.
      sent.body = S::ByteCounted{expected_function, take_bytes<ByteBuffer>(in, in.u8() % 251)};
      break;
    }
    case 2: {  // FIFO
      expected_function = 0x18;
      // The FIFO body is one word holding the count, then that many words; the count is 0 to 31.
      const std::uint16_t count = in.u8() % 32;
      const WordList words = take_words(in, count);
      const std::uint16_t header[] = {count};
      ByteBuffer bytes = pack(header);
      check(bytes.append(pack(words.view()).view()));
      sent.body = S::FifoData{bytes};
      break;
    }
    case 3: {  // device identification
      static constexpr std::array<std::uint8_t, 6> kLevels = {1, 2, 3, 0x81, 0x82, 0x83};
      expected_function = 0x2B;
      S::DeviceIdentification id{};
      id.code = static_cast<std::uint8_t>(1 + in.u8() % 4);
      id.conformity_level = kLevels[in.u8() % kLevels.size()];
      id.more_follows = (in.u8() & 1) != 0;
      id.next_object_id = in.u8();
      // The object list is 0 to 255 raw bytes that may not parse, which is why this body is
      // allowed to fail encoding below.
      id.objects = take_bytes<ByteBuffer>(in, in.u8());
      sent.body = id;
      break;
    }
    case 4:
      expected_function = 0x07;
      sent.body = S::StatusByte{0x07, in.u8()};
      break;
    case 5: {
      expected_function = 0x08;
      const std::uint16_t sub = in.u16();
      sent.body = S::DiagnosticsEcho{sub, in.u16()};
      break;
    }
    case 6: {  // report server id or event log
      // Report-server-id and event-log answers are both byte-counted, with 0 to 251 bytes.
      expected_function = (in.u8() & 1) ? 0x11 : 0x0C;
      sent.body = S::ByteCounted{expected_function, take_bytes<ByteBuffer>(in, in.u8() % 252)};
      break;
    }
    case 7: {  // exceptions
      const std::uint8_t function = in.u8();
      const std::uint8_t code = in.u8();
      // The expected function is the byte with its high bit cleared. A byte with the high bit set
      // is sent as given in a RawException; otherwise it goes through function_code_from_byte, and
      // a byte that fails there ends the case unchecked.
      expected_function = function & 0x7F;
      if (function & 0x80) {
        sent.body = S::RawException{function, code};
      } else {
        auto member = function_code_from_byte(function);
        if (!member) return;
        sent.body = S::Exception{*member, code};
      }
      break;
    }
    case 8: {  // echoes
      const std::uint8_t pick = in.u8() % 6;
      const std::uint16_t a = in.u16(), b = in.u16(), c = in.u16();
      static constexpr std::array<std::uint8_t, 6> kCodes = {0x05, 0x06, 0x0F, 0x10, 0x0B, 0x16};
      // Pick 0 is a coil echo and 1 a register echo. Picks 2 to 4 (0x0F, 0x10, 0x0B) are two-field
      // echoes, and 5 is a mask-write echo with all three words.
      expected_function = kCodes[pick];
      if (pick == 0)
        sent.body = S::CoilEcho{a, b};
      else if (pick == 1)
        sent.body = S::RegisterEcho{a, b};
      else if (pick <= 4)
        sent.body = S::TwoFieldEcho{expected_function, a, b};
      else
        sent.body = S::MaskWriteEcho{a, b, c};
      break;
    }
    default:
      expected_function = 0x15;
      // The file record echo carries 0 to 252 raw bytes.
      sent.body = S::FileRecordEcho{take_bytes<PduData>(in, in.u8() % 253)};
      break;
  }

  Frame frame;
  auto encoded = std::visit(
      [&]<typename Codec>(Codec) {
        return Codec::encode_response(frame, sent, link.transaction_id, link.unit);
      },
      link.codec);
  if (!encoded) {
    // The server refuses only what does not fit or is not well formed; each is checked here.
    tessaly::fuzz::check_error(encoded.error());
    const auto* id = std::get_if<S::DeviceIdentification>(&sent.body);
    const auto* raw = std::get_if<S::RawException>(&sent.body);
    // Only these two body kinds may fail to encode; any other refusal fails the run.
    check(id != nullptr || raw != nullptr);
    return;
  }
  auto tagged = std::visit(
      [&]<typename Codec>(Codec) { return Codec::decode_response(frame.view()); }, link.codec);
  // A raw exception whose low seven bits are not a plain function code must be rejected with
  // UnsupportedFunction carrying those bits.
  if (const auto* raw = std::get_if<S::RawException>(&sent.body);
      raw && !is_plain_function_code(expected_function)) {
    check(!tagged && tagged.error() == CoreError(CoreErrorKind::UnsupportedFunction,
                                                 static_cast<std::uint16_t>(expected_function)));
    return;
  }
  check(tagged.has_value());
  // Only the codec at variant index 0 keeps the transaction id; the others decode it as 0.
  check(tagged->transaction_id == (link.codec.index() != 0 ? 0 : link.transaction_id));
  check(tagged->unit == received_unit(link.unit));
  const Result<P>& got = tagged->response;

  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, S::ByteCounted>) {
          const auto bytes = r.bytes.view();
          if (r.function_code == 0x01 || r.function_code == 0x02) {
            if (bytes.empty()) {  // no bits: not a run the client can hold
              check(!got && got.error().kind == CoreErrorKind::InvalidQuantity);
              return;
            }
            check(got.has_value());
            if (r.function_code == 0x01) {
              const auto& run = std::get<Coils>(got->body);
              // Quantity is eight bits per byte sent, so 2 bytes give 16, and the packed bits must
              // match the bytes.
              check(run.quantity == 8 * bytes.size() && same_bytes(run.packed(), bytes));
            } else {
              const auto& run = std::get<DiscreteInputs>(got->body);
              check(run.quantity == 8 * bytes.size() && same_bytes(run.packed(), bytes));
            }
          } else if (r.function_code == 0x11) {
            check(got.has_value());
            check(same_bytes(std::get<P::ServerId>(got->body).bytes.view(), bytes));
          } else if (r.function_code == 0x0C) {
            // The event log needs 6 bytes for its three header words; anything shorter is
            // InvalidByteCount.
            if (bytes.size() < 6) {
              check(!got && got.error().kind == CoreErrorKind::InvalidByteCount);
              return;
            }
            check(got.has_value());
            const auto& log = std::get<P::CommEventLog>(got->body);
            check(log.status == read_u16(bytes, 0) && log.event_count == read_u16(bytes, 2) &&
                  log.message_count == read_u16(bytes, 4));
            check(same_bytes(log.events.view(), bytes.subspan(6)));
          } else {
            check(got.has_value());
            // 0x04 decodes as InputRegisters, while 0x03 and 0x17 decode as Registers. Re-packing
            // the values must give back the bytes sent.
            const Registers& run = r.function_code == 0x04
                                       ? std::get<P::InputRegisters>(got->body).run
                                       : std::get<Registers>(got->body);
            check(same_bytes(pack(run.view()).view(), bytes));
          }
        } else if constexpr (std::is_same_v<T, S::FifoData>) {
          check(got.has_value());
          const auto& fifo = std::get<FifoQueue>(got->body);
          // The count comes from the first word; the values after it must re-pack to the remaining
          // bytes.
          check(fifo.count == read_u16(r.bytes.view(), 0));
          check(same_bytes(pack(fifo.view()).view(), r.bytes.view().subspan(2)));
        } else if constexpr (std::is_same_v<T, S::DeviceIdentification>) {
          check(got.has_value());
          const auto& id = std::get<P::DeviceIdentification>(got->body);
          check(id.code == r.code && id.conformity_level == r.conformity_level);
          check(id.more_follows == r.more_follows && id.next_object_id == r.next_object_id);
          check(same_bytes(id.objects.view(), r.objects.view()));
          DeviceIdObjectIterator it = id.iterate();
          DeviceIdObject object;
          std::size_t seen = 0;
          while (it.next(object)) ++seen;
          // Every object the answer announces must be reachable by iteration.
          check(seen == id.number_of_objects);
        } else if constexpr (std::is_same_v<T, S::StatusByte>) {
          check(got.has_value() && std::get<P::ExceptionStatus>(got->body).status == r.value);
        } else if constexpr (std::is_same_v<T, S::DiagnosticsEcho>) {
          // An unknown sub-function must fail with ReservedSubFunction carrying that sub-function.
          if (!is_known_diagnostics_sub_function(r.sub_function)) {
            check(!got &&
                  got.error() == CoreError(CoreErrorKind::ReservedSubFunction, r.sub_function));
            return;
          }
          check(got.has_value());
          const auto& diag = std::get<P::Diagnostics>(got->body);
          // The echo yields exactly one data word, equal to the word sent.
          check(diag.sub_function == r.sub_function && diag.data.size == 1 &&
                diag.data[0] == r.data);
        } else if constexpr (std::is_same_v<T, S::Exception> ||
                             std::is_same_v<T, S::RawException>) {
          // Both exception forms must decode to ModbusException with the exception code sent.
          check(!got && got.error() == CoreError(CoreErrorKind::ModbusException, r.code));
        } else if constexpr (std::is_same_v<T, S::CoilEcho>) {
          check(got.has_value());
          const auto& run = std::get<Coils>(got->body);
          check(run.from_address == r.address && run.quantity == 1);
          // Only the value 0xFF00 reads back as an on coil.
          check(run.bit(0) == (r.value == 0xFF00));
        } else if constexpr (std::is_same_v<T, S::RegisterEcho>) {
          check(got.has_value());
          const auto& single = std::get<P::SingleRegister>(got->body);
          check(single.address == r.address && single.value == r.value);
        } else if constexpr (std::is_same_v<T, S::TwoFieldEcho>) {
          if (r.function_code == 0x0B) {
            check(got.has_value());
            const auto& counter = std::get<P::CommEventCounter>(got->body);
            check(counter.status == r.first && counter.event_count == r.second);
          } else if (r.function_code == 0x0F) {
            // A coil quantity of 0 or above kMaxBitRun is not a run the client can hold.
            if (r.second == 0 || r.second > kMaxBitRun) {
              check(!got && got.error().kind == CoreErrorKind::InvalidQuantity);
              return;
            }
            check(got.has_value());
            const auto& run = std::get<Coils>(got->body);
            check(run.from_address == r.first && run.quantity == r.second);
          } else {
            // For 0x10, only quantities above kMaxRegisterRun are rejected; unlike coils, 0
            // passes.
            if (r.second > kMaxRegisterRun) {
              check(!got && got.error().kind == CoreErrorKind::InvalidQuantity);
              return;
            }
            check(got.has_value());
            const auto& run = std::get<Registers>(got->body);
            check(run.from_address == r.first && run.quantity == r.second);
          }
        } else if constexpr (std::is_same_v<T, S::MaskWriteEcho>) {
          check(got.has_value() && std::holds_alternative<P::MaskWriteRegister>(got->body));
        } else if constexpr (std::is_same_v<T, S::FileRecordEcho>) {
          check(got.has_value() && std::holds_alternative<P::FileRecordWritten>(got->body));
        } else {
          // Every body built above has its own branch, so reaching this one fails the run.
          check(false);
        }
      },
      sent.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in({data, size});
  const std::uint8_t selector = in.u8();
  Link link{};
  // The two low selector bits choose the codec through codec_of.
  const unsigned framing = selector & 3;
  link.codec = tessaly::fuzz::codec_of(framing);
  link.unit = in.u8();
  // Serial frames carry addresses up to 247 only; the decoder refuses the rest on its own.
  if (link.codec.index() != 0) link.unit %= kMaxIndividualUnit + 1;
  link.transaction_id = in.u16();
  // Bit 2 chooses the direction, and the remaining five bits choose the message.
  if (selector & 4)
    response_to_client(in, selector >> 3, link);
  else
    request_to_server(in, selector >> 3, link);
  return 0;
}
