// How both client tasks tie a received frame to the request it answers, and what it tells it.
#pragma once

#include <optional>
#include <span>

#include "client/pending_table.hpp"
#include "data_unit/common/codec.hpp"

namespace tessaly::engine {

struct Answer {
  PendingRequest request;
  Reply reply;
};

inline Reply malformed(core::CoreError error) {
  return std::unexpected(ClientError(ClientErrorKind::MalformedResponse, error));
}

// What the device's PDU tells the request: its data, the device's exception, or why it is not a
// fitting answer (ResponseKindMismatch for another function, MalformedResponse for a PDU that
// does not decode or has the wrong size).
inline Reply interpret(const core::PduView& pdu, const core::RequestContext& context) {
  if (pdu.function_code != context.function_code)
    return std::unexpected(ClientError(ClientErrorKind::ResponseKindMismatch));
  if (context.kind == core::RequestContext::Kind::Raw) {
    if (pdu.is_exception)
      return std::unexpected(ClientError(
          core::fail(core::CoreErrorKind::ModbusException, pdu.exception_code).error()));
    if (auto fits = core::check_raw_answer(pdu, context); !fits) return malformed(fits.error());
    core::ClientResponse::Raw raw{};
    raw.data.assign(pdu.payload());
    return core::ClientResponse{raw};
  }
  auto response = core::decode_response_pdu(pdu);
  if (!response) {
    if (response.error().kind == core::CoreErrorKind::ModbusException)
      return std::unexpected(ClientError(response.error()));
    return malformed(response.error());
  }
  if (auto fits = core::check_response(*response, context); !fits) return malformed(fits.error());
  return core::attach_request_context(std::move(*response), context);
}

// A raw request's answer may carry any function code; the others' only the known ones.
inline core::Functions accepted_by(const core::RequestContext& context) {
  return context.kind == core::RequestContext::Kind::Raw ? core::Functions::Any
                                                         : core::Functions::Known;
}

// What a TCP frame is: the answer to the request its transaction id names (`answer`), and the
// id and unit its header carries, for the monitor.
struct TcpFrame {
  std::optional<core::TransactionId> id;
  core::UnitId unit = 0;
  std::optional<Answer> answer;
};

// TCP: a frame answers the request with its own transaction id, and no other; id 0 is never
// one of ours. The codec reads the header once and hands on the PDU where it lies. A frame it
// refuses still fails the request its header names: the transport never hands over fewer than
// seven bytes, so that header can be read.
inline TcpFrame match_tcp_frame(std::span<const std::uint8_t> frame, PendingTable& pending) {
  TcpFrame seen;
  auto view = core::TcpCodec::decode(frame);
  if (view) {
    seen.id = view->transaction_id;
    seen.unit = view->unit;
  } else if (auto header = core::read_mbap_header(frame)) {
    seen.id = header->transaction_id;
    seen.unit = header->unit_id;
  }
  if (!seen.id || *seen.id == 0) return seen;
  auto request = pending.take(*seen.id);
  if (!request) return seen;
  auto pdu = core::frame_pdu(view, accepted_by(request->context));
  Reply reply = pdu ? interpret(*pdu, request->context) : malformed(pdu.error());
  seen.answer = Answer{std::move(*request), std::move(reply)};
  return seen;
}

// A request given up while it was on a line: its answer may still come, late.
struct LateRequest {
  core::UnitId unit = 0;
  core::RequestContext context;
};

// What a frame read off a line is: the answer to the request on it (`answer`, which may also be
// the failure a broken frame brings it), or nothing to anyone.
struct LineFrame {
  Received what = Received::Dropped;
  bool late = false;               // dropped as the late answer of the request given up
  core::CoreError error{};         // why a frame was rejected
  std::optional<Answer> answer;
};

// Errors of a frame that fails its checksum or text rules, as opposed to a well-formed frame
// whose contents fit nothing.
inline bool breaks_framing(core::CoreErrorKind kind) {
  using K = core::CoreErrorKind;
  return kind == K::ChecksumError || kind == K::InvalidAduLength || kind == K::BasicParseError ||
         kind == K::BufferTooSmall;
}

// Whether a well-formed frame answers a request to `unit`: it comes from that unit with the
// request's function (or its exception form) and the size the request implies; `reply` is what
// it tells the request.
inline bool answers(core::UnitId from, const core::PduView& pdu, core::UnitId unit,
                    const core::RequestContext& context, Reply& reply) {
  if (core::received_unit(from) != unit) return false;
  reply = interpret(pdu, context);
  return reply || reply.error().kind == ClientErrorKind::Core;
}

// Serial lines (and RTU over TCP): at most one request is on the line. A frame that fails its
// checksum or text rules fails it at once with that error; only a well-formed frame that fits it
// answers it; anything else (another unit, function or size; the late answer of `late`) is
// dropped and leaves the request waiting. `Codec` is the line's framing.
template <core::FrameCodec Codec>
LineFrame match_line_frame(std::span<const std::uint8_t> frame, PendingTable& pending,
                           const LateRequest* late) {
  LineFrame seen;
  const auto id = pending.first_id();
  auto view = Codec::decode(frame);
  auto pdu = core::frame_pdu(view, core::Functions::Any);
  if (!pdu) {
    if (!breaks_framing(pdu.error().kind)) return seen;  // well-formed, but of nobody's
    seen.what = Received::Rejected;
    seen.error = pdu.error();
    if (id) seen.answer = Answer{std::move(*pending.take(*id)), malformed(pdu.error())};
    return seen;
  }
  Reply reply;
  if (id && answers(view->unit, *pdu, pending.find_request(*id)->unit,
                    pending.find_request(*id)->context, reply)) {
    seen.what = Received::Answer;
    seen.answer = Answer{std::move(*pending.take(*id)), std::move(reply)};
    return seen;
  }
  seen.late = late != nullptr && answers(view->unit, *pdu, late->unit, late->context, reply);
  return seen;
}

// Counts (and traces) a received frame; `answer` when it answered a request.
inline void observe(Monitor& monitor, std::span<const std::uint8_t> frame,
                    std::optional<core::TransactionId> id, core::UnitId unit,
                    const std::optional<Answer>& answer, Received what = Received::Answer,
                    core::CoreError why = {}) {
  std::optional<Monitor::Clock::time_point> sent_at;
  bool exception = false;
  if (answer && what == Received::Answer) {
    sent_at = answer->request.sent_at;
    const auto& reply = answer->reply;
    exception = !reply && reply.error().kind == ClientErrorKind::Core &&
                reply.error().core.kind == core::CoreErrorKind::ModbusException;
  } else if (!answer && what == Received::Answer) {
    what = Received::Dropped;
  }
  monitor.received(id, unit, frame, sent_at, exception, what, why);
}

inline void observe_tcp(Monitor& monitor, std::span<const std::uint8_t> frame,
                        const TcpFrame& seen) {
  observe(monitor, frame, seen.id, seen.unit, seen.answer);
}

}  // namespace tessaly::engine
