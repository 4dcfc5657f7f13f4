// Request and response codecs for both directions (the client encodes requests and decodes
// responses, the server decodes requests and encodes responses), and the frame codecs, one per
// framing: TcpCodec (MBAP), RtuCodec (CRC-16) and AsciiCodec (LRC).
#pragma once

#include <concepts>
#include <span>
#include <variant>

#include "data_unit/common/frame.hpp"
#include "data_unit/common/records.hpp"

namespace tessaly::core {

// Builds the request PDU, checking every limit first (a codec's encode_request frames it; the
// unit is not checked there, see validate_unit_id).
// Errors: InvalidQuantity for a read of other than 1..2000 bits or 1..125 registers, a write of
// other than 1..1968 coils or 1..123 registers (read/write: a read of 1..125, a write of 1..123);
// BufferTooSmall for a read/write of more than 121 registers, diagnostics data of more than 125
// words, or encapsulated data of 252 bytes or more; InvalidByteCount for a write whose packed
// values do not fill the bytes its quantity takes (a record not made by its builder);
// BufferLenMissmatch when the PDU overflows anyway.
Status encode_request_pdu(PduBytes& out, const Request::Body& request);
// The same, written into `out` (kPduCapacity bytes, the most a PDU may take): its size.
Result<std::size_t> write_request_pdu(std::span<std::uint8_t> out,
                                      const Request::Body& request);

// Errors:
// - ModbusException(code) for an exception PDU;
// - InvalidPduLength for an answer of fixed size that has another (4 data bytes for single
//   writes, multiple-write echoes and the event counter, 1 for the exception status), an empty
//   answer where a byte count or MEI type must come, diagnostics of an odd size or below 2
//   bytes, a FIFO answer below 4 bytes, or a device identification below 6 bytes or whose
//   objects run past its end;
// - InvalidByteCount when a byte count does not match the data, for an odd number of register
//   bytes, or an event log below 6 bytes;
// - InvalidQuantity for bits that make no run (none, or more than 2000), more than 125
//   registers, and a multiple-write echo whose quantity makes no run;
// - ParseError for a malformed file sub-response, a FIFO count that disagrees with its byte
//   count, or a conformity level outside 1..3 and 0x81..0x83;
// - InvalidAduLength for a FIFO byte count that does not match the data;
// - BufferLenMissmatch for a FIFO count above 31;
// - BufferTooSmall for more than 35 file sub-responses or 126 words in them;
// - ReservedSubFunction(value) for an unknown diagnostics sub-function or MEI type;
// - InvalidDeviceIdCode for a read device id code outside 1..4;
// - UnsupportedFunction(code) for a function that is not one of ours (not for decoded PDUs).
Result<ClientResponse> decode_response_pdu(const PduView& pdu);

// What a pending request must remember to re-base its response: the read it asked for.
struct RequestContext {
  enum class Kind : std::uint8_t {
    Other,
    ReadCoils,
    ReadDiscreteInputs,
    ReadHoldingRegisters,
    ReadInputRegisters,
    ReadWriteMultipleRegisters,
    ReadFifoQueue,
    Raw,  // answered by the bytes after the function code, whatever the function
  };
  Kind kind = Kind::Other;
  std::uint8_t function_code = 0;  // of the request; an answer carries it, or its exception form
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  // Raw requests of a function the core knows: the answer must decode, and a read's must be
  // of the kind and size below (`shape`, with `address` and `quantity`).
  bool known = false;
  Kind shape = Kind::Other;
};
RequestContext request_context(const Request& request);

// The context of a request given as a PDU's bytes (a gateway forwards requests as they come,
// a raw request carries its own): Raw, its shape read off the bytes when the function is known.
RequestContext raw_request_context(std::span<const std::uint8_t> pdu);

// Whether a device's answer fits the Raw request of `request`: it carries the request's
// function, or its exception form with one code byte; for a function the core knows, it decodes
// and a read returns exactly what was asked.
// Errors: UnexpectedResponse for another function; InvalidPduLength for an exception form of
// another size; those of decode_response_pdu (ModbusException aside) and of check_response.
Status check_raw_answer(const PduView& answer, const RequestContext& request);

// The function code a request is sent with.
std::uint8_t function_code_of(const Request::Body& request);

// Whether a decoded answer has the size its request asked for: a read must return exactly the
// values asked for (coils rounded up to whole bytes).
// Errors: InvalidByteCount otherwise.
Status check_response(const ClientResponse& response, const RequestContext& request);

// Re-bases a read response on the pending request's address and quantity.
ClientResponse attach_request_context(ClientResponse response, const RequestContext& request);
inline ClientResponse attach_request_context(ClientResponse response,
                                             const Request& request) {
  return attach_request_context(std::move(response), request_context(request));
}

// The function code of a decoded request.
std::uint8_t function_code_of(const Request& request);

// Quantities are not checked here (see check_request_limits). A function the core does not name
// (in a PDU decoded with Functions::Any) becomes a Raw request.
// Errors: InvalidFunctionCode for an exception form; UnsupportedFunction(0) for function 0; InvalidPduLength for a request of fixed size that has another, or
// too short for its fields; InvalidByteCount when a byte count does not match the data (a file
// read: more than 245 bytes or not whole sub-requests; a file write: more than 251 bytes or
// values past its end); InvalidValue for a file reference type other than 6; InvalidQuantity
// for a file record length of 0; BufferLenMissmatch for a file write past 35 sub-requests.
Result<Request> decode_request(UnitId unit, TransactionId transaction_id,
                                     const PduView& pdu);

// The protocol's limits on a well-formed request's quantities: reads of 1..2000 bits or 1..125
// registers, writes of 1..1968 coils or 1..123 registers (121 with a read), each with the byte
// count its quantity implies. A server answers a request outside them with exception 3.
// Errors: InvalidQuantity for a quantity outside them; InvalidByteCount for a byte count that
// does not match its quantity.
Status check_request_limits(const Request& request);

// The answer a device gives to a write it applied: the echo of single writes and mask-writes,
// the address and quantity of multiple writes. Nullopt for requests that are no such write.
std::optional<ServerResponse> write_echo(const Request& request);

// Errors: Unexpected for Nothing (there is no answer to encode); InvalidByteCount for a
// byte-counted payload of 256 bytes or more; BufferTooSmall for one of 252..255 bytes, FIFO
// data past 250 bytes, or device-identification objects that pass the PDU;
// InvalidFunctionCode for an Exception whose function is already an exception form;
// InvalidPduLength for device-identification objects that run past their end or number more
// than 255; BufferLenMissmatch when the PDU overflows anyway.
Status encode_response_pdu(PduBytes& out, const ServerResponse& response);
// The same, written into `out` (kPduCapacity bytes): its size.
Result<std::size_t> write_response_pdu(std::span<std::uint8_t> out, const ServerResponse& response);

// Known diagnostics sub-functions of a response.
bool is_known_diagnostics_sub_function(std::uint16_t sub_function);
// Diagnostics sub-functions that change how a device talks to every client: restart
// communications (0x01), change the ASCII delimiter (0x03), force listen-only mode (0x04).
inline bool changes_communication(std::uint16_t sub_function) {
  return sub_function == 0x01 || sub_function == 0x03 || sub_function == 0x04;
}
inline bool is_accepted_conformity_level(std::uint8_t level) {
  return (level >= 1 && level <= 3) || (level >= 0x81 && level <= 0x83);
}

// ---------------------------------------------------------------------------------------------
// Frame codecs. Each framing has one codec type with the same static interface (FrameCodec):
//   encode(out, transaction_id, unit, pdu)      frames PDU bytes;
//   encode_request(out, request, transaction_id) and
//   encode_response(out, response, transaction_id, unit)
//                                                build the PDU of a record and frame it;
//   decode(frame)                                checks the framing once and hands on the unit,
//                                                the transaction id and a view of the PDU;
//   decode_response(frame)                       decode, then decode_response_pdu;
//   kLine                                        a serial line's rules (one request at a time,
//                                                no transaction ids, broadcasts unanswered).
// Engines are written against the codec they use (a template parameter, or the codec chosen
// once where a serial line is opened: SerialCodec); nothing switches on the framing per call.

// What every codec builds from its own encode and decode. TCP and RTU frames hold the PDU
// as it is, so a record's PDU is written straight into the frame (`kPduOffset`, then `seal`
// writes what goes around it); ASCII writes it as text, from the PDU's bytes.
template <typename Codec>
struct FrameCodecBase {
  // Builds the request PDU and frames it. Errors: those of encode_request_pdu.
  static Status encode_request(Frame& out, const Request& request,
                               TransactionId transaction_id) {
    return encode_written(out, transaction_id, request.unit, [&](std::span<std::uint8_t> room) {
      return write_request_pdu(room, request.body);
    });
  }
  // Builds the response PDU and frames it. Errors: those of encode_response_pdu.
  static Status encode_response(Frame& out, const ServerResponse& response,
                                TransactionId transaction_id, UnitId unit) {
    return encode_written(out, transaction_id, unit, [&](std::span<std::uint8_t> room) {
      return write_response_pdu(room, response);
    });
  }
  // Outer error: the frame itself could not be decoded (those of decode, then view_pdu). Inner
  // error: tied to the transaction (those of decode_response_pdu).
  static Result<TaggedResponse> decode_response(std::span<const std::uint8_t> frame) {
    auto view = Codec::decode(frame);
    auto pdu = frame_pdu(view);
    if (!pdu) return std::unexpected(pdu.error());
    return TaggedResponse{view->transaction_id, received_unit(view->unit),
                          decode_response_pdu(*pdu)};
  }

 private:
  template <typename Write>
  static Status encode_written(Frame& out, TransactionId transaction_id, UnitId unit,
                               Write&& write) {
    if constexpr (requires { Codec::kPduOffset; }) {
      const auto room = std::span<std::uint8_t>(out.items).subspan(Codec::kPduOffset, kPduCapacity);
      auto size = write(room);
      if (!size) return std::unexpected(size.error());
      Codec::seal(out, transaction_id, unit, *size);
      return {};
    } else {
      PduBytes pdu;
      auto size = write(std::span<std::uint8_t>(pdu.items));
      if (!size) return std::unexpected(size.error());
      pdu.size = *size;
      return Codec::encode(out, transaction_id, unit, pdu.view());
    }
  }
};

// Modbus TCP: the MBAP header (transaction id, protocol id 0, length, unit id), then the PDU.
struct TcpCodec : FrameCodecBase<TcpCodec> {
  static constexpr bool kLine = false;
  static constexpr std::size_t kPduOffset = kMbapHeaderSize;

  // Errors: InvalidPduLength when the PDU passes kPduCapacity (253) bytes.
  static Status encode(Frame& out, TransactionId transaction_id, UnitId unit,
                       std::span<const std::uint8_t> pdu);
  // Bytes past the length the header announces are ignored.
  // Errors: InvalidAduLength below eight bytes; BasicParseError for a protocol id other than 0;
  // InvalidPduLength for a length field of 0 or one that announces more bytes than there are.
  static Result<FrameView> decode(std::span<const std::uint8_t> frame);
  // Writes the header around a PDU of `pdu_size` bytes already at kPduOffset.
  static void seal(Frame& out, TransactionId transaction_id, UnitId unit, std::size_t pdu_size);
};

// RTU: the address, the PDU and its CRC-16 (low byte first). The transaction id is not sent.
struct RtuCodec : FrameCodecBase<RtuCodec> {
  static constexpr bool kLine = true;
  static constexpr std::size_t kPduOffset = 1;

  // Errors: InvalidPduLength when the PDU passes kPduCapacity (253) bytes.
  static Status encode(Frame& out, TransactionId transaction_id, UnitId unit,
                       std::span<const std::uint8_t> pdu);
  // Errors: InvalidAduLength below four bytes; ChecksumError for a wrong CRC;
  // InvalidSlaveAddress for an address above 247.
  static Result<FrameView> decode(std::span<const std::uint8_t> frame);
  static void seal(Frame& out, TransactionId transaction_id, UnitId unit, std::size_t pdu_size);
  // The address a frame starts with (0 when there is none), for traces of frames that fail.
  static UnitId address_of(std::span<const std::uint8_t> frame);
};

// ASCII: ':', the address, the PDU and its LRC as hex digits, CR LF. The transaction id is not
// sent.
struct AsciiCodec : FrameCodecBase<AsciiCodec> {
  static constexpr bool kLine = true;

  // Errors: InvalidPduLength when the PDU passes kPduCapacity (253) bytes.
  static Status encode(Frame& out, TransactionId transaction_id, UnitId unit,
                       std::span<const std::uint8_t> pdu);
  // Errors: InvalidAduLength up to eight characters; BasicParseError without the leading ':'
  // and the closing CR LF, for an odd number of hex digits or for a character that is not one;
  // BufferTooSmall past kMaxAsciiBinary (260) bytes; ChecksumError for a wrong LRC;
  // InvalidSlaveAddress for an address above 247.
  static Result<AsciiFrameView> decode(std::span<const std::uint8_t> frame);
  // The address its first two digits spell (0 when they are not there), for traces.
  static UnitId address_of(std::span<const std::uint8_t> frame);
};

template <typename C>
concept FrameCodec = requires(Frame& out, std::span<const std::uint8_t> bytes,
                              TransactionId transaction_id, UnitId unit,
                              const Request& request, const ServerResponse& response) {
  { C::kLine } -> std::convertible_to<bool>;
  { C::encode(out, transaction_id, unit, bytes) } -> std::same_as<Status>;
  { C::encode_request(out, request, transaction_id) } -> std::same_as<Status>;
  { C::encode_response(out, response, transaction_id, unit) } -> std::same_as<Status>;
  { C::decode(bytes)->pdu() } -> std::same_as<std::span<const std::uint8_t>>;
  { C::decode(bytes)->unit } -> std::convertible_to<UnitId>;
  { C::decode(bytes)->transaction_id } -> std::convertible_to<TransactionId>;
  { C::decode_response(bytes) } -> std::same_as<Result<TaggedResponse>>;
};
static_assert(FrameCodec<TcpCodec> && FrameCodec<RtuCodec> && FrameCodec<AsciiCodec>);

// The PDU of a frame a codec decoded, checked as view_pdu checks it (left where it lies); a
// frame the codec refused gives the codec's error.
template <typename View>
Result<PduView> frame_pdu(const Result<View>& frame, Functions accepted = Functions::Known) {
  if (!frame) return std::unexpected(frame.error());
  return view_pdu(frame->pdu(), accepted);
}

// The codec of a serial line, chosen once where the line is opened from its configured mode
// and visited once per frame.
using SerialCodec = std::variant<RtuCodec, AsciiCodec>;
constexpr SerialCodec serial_codec(SerialMode mode) {
  if (mode == SerialMode::Ascii) return AsciiCodec{};
  return RtuCodec{};
}

}  // namespace tessaly::core
