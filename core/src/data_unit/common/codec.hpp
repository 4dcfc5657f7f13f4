// Request and response codecs for both directions: the client encodes requests and decodes
// responses, the server decodes requests and encodes responses.
#pragma once

#include <span>

#include "data_unit/common/frame.hpp"
#include "data_unit/common/records.hpp"

namespace tessaly::core {

// Builds the request PDU (checking every limit first) and frames it.
Status encode_request(Frame& out, const ClientRequest& request, TransactionId transaction_id,
                      TransportKind kind, SerialMode mode);
Status encode_request_pdu(PduBytes& out, const ClientRequest::Body& request);

// Outer error: the frame itself could not be decoded. Inner error: tied to the transaction.
Result<TaggedResponse> decode_response(std::span<const std::uint8_t> frame, TransportKind kind,
                                       SerialMode mode);
Result<ClientResponse> decode_response_pdu(const Pdu& pdu);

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
  };
  Kind kind = Kind::Other;
  std::uint8_t function_code = 0;  // of the request; an answer carries it, or its exception form
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
};
RequestContext request_context(const ClientRequest& request);

// The function code a request is sent with.
std::uint8_t function_code_of(const ClientRequest::Body& request);

// Whether a decoded answer has the size its request asked for: a read must return exactly the
// values asked for (coils rounded up to whole bytes). InvalidByteCount otherwise.
Status check_response(const ClientResponse& response, const RequestContext& request);

// Re-bases a read response on the pending request's address and quantity.
ClientResponse attach_request_context(ClientResponse response, const RequestContext& request);
inline ClientResponse attach_request_context(ClientResponse response,
                                             const ClientRequest& request) {
  return attach_request_context(std::move(response), request_context(request));
}

// The function code of a decoded request.
std::uint8_t function_code_of(const ServerRequest& request);

Result<ServerRequest> decode_request(UnitId unit, TransactionId transaction_id, const Pdu& pdu);

// The protocol's limits on a well-formed request's quantities: reads of 1..2000 bits or 1..125
// registers, writes of 1..1968 coils or 1..123 registers (121 with a read), each with the byte
// count its quantity implies. A server answers a request outside them with exception 3.
// InvalidQuantity or InvalidByteCount.
Status check_request_limits(const ServerRequest& request);

Status encode_response(Frame& out, const ServerResponse& response, TransactionId transaction_id,
                       UnitId unit, TransportKind kind, SerialMode mode);
Status encode_response_pdu(PduBytes& out, const ServerResponse& response);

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

}  // namespace tessaly::core
