// Client response decoding (decode_response, decode_response_pdu) and re-basing on a pending
// request (attach_request_context), with the request context taken from the input.
//
// Input: one selector byte (bits 0-1: TCP, RTU, ASCII frame or a bare PDU record; bits 2-4: the
// context's kind), the context's address and quantity (big-endian), then the frame. A bare PDU
// record is a function-code byte, a flag byte (bit 0: exception), the exception code, then data.
#include <variant>

#include "data_unit/common/overloaded.hpp"
#include "fuzz_support.hpp"

using namespace tessaly::core;
using tessaly::fuzz::check;
using tessaly::fuzz::same_bytes;
using P = ClientResponse;
using K = RequestContext::Kind;

namespace {

constexpr std::uint8_t fc(FunctionCode code) {
  return static_cast<std::uint8_t>(code);
}

// A byte-counted answer's data after its count byte; the decoder has already checked the count.
std::span<const std::uint8_t> counted(const Pdu& pdu) {
  // The count byte must match the bytes after it exactly: a data_len of 5 needs data[0] == 4, and
  // a data_len of 0 fails here.
  check(pdu.data_len >= 1 && std::size_t{pdu.data[0]} + 1 == pdu.data_len);
  // Drops the count byte and leaves only the counted bytes.
  return pdu.payload().subspan(1);
}

// Serves both Coils and DiscreteInputs. Each one's fields are checked against the PDU it came
// from, and the function code picks which fields the PDU carries.
template <typename Run>
void check_bit_run(const Run& run, const Pdu& pdu) {
  // Any decoded bit run holds from 1 to kMaxBitRun bits, whatever function produced it.
  check(run.quantity >= 1 && run.quantity <= kMaxBitRun);
  const auto data = pdu.payload();
  // Read answers carry no address or bit count. The run starts at 0 and spans every bit of every
  // counted byte, so 3 data bytes give quantity 24.
  if (pdu.function_code == fc(FunctionCode::ReadCoils) ||
      pdu.function_code == fc(FunctionCode::ReadDiscreteInputs)) {
    const auto bytes = counted(pdu);
    check(run.from_address == 0 && run.quantity == 8 * bytes.size());
    check(same_bytes(run.packed(), bytes));
  } else if (pdu.function_code == fc(FunctionCode::WriteSingleCoil)) {
    // A single-coil echo holds the address word and then the value word. Only 0xFF00 reads as on;
    // any other value reads as off.
    check(run.from_address == read_u16(data, 0) && run.quantity == 1);
    check(run.bit(0) == (read_u16(data, 2) == 0xFF00));
  } else {
    // The Coils visitor checks no code itself, so this asserts that write-multiple is the only
    // other function that yields a bit run.
    check(pdu.function_code == fc(FunctionCode::WriteMultipleCoils));
    // A multiple-coils echo gives the address and quantity words and no bit values.
    check(run.from_address == read_u16(data, 0) && run.quantity == read_u16(data, 2));
  }
}

// Covers holding, input and read/write answers as well as the write-multiple echo, all of which
// decode into the same Registers shape.
void check_register_run(const Registers& run, const Pdu& pdu) {
  check(run.quantity <= kMaxRegisterRun);
  // Positions past the run read as zero: re-basing on a longer request relies on it.
  for (std::size_t i = run.quantity; i < run.values.size(); ++i) check(run.values[i] == 0);
  // The write-multiple echo has only its address and quantity words, so no values are compared.
  if (pdu.function_code == fc(FunctionCode::WriteMultipleRegisters)) {
    check(run.from_address == read_u16(pdu.payload(), 0));
    check(run.quantity == read_u16(pdu.payload(), 2));
    return;
  }
  // Read answers start at address 0 with two bytes per register, so 6 counted bytes mean quantity
  // 3, each value read big-endian.
  const auto bytes = counted(pdu);
  check(run.from_address == 0 && 2 * std::size_t{run.quantity} == bytes.size());
  for (std::size_t i = 0; i < run.quantity; ++i) check(run.values[i] == read_u16(bytes, 2 * i));
}

// What the decoded response must say about the PDU it came from.
void check_decoded(const Pdu& pdu, const Result<P>& response) {
  // An exception PDU must become a ModbusException error carrying its own exception code, never a
  // body.
  if (pdu.is_exception) {
    check(!response.has_value());
    check(response.error() == CoreError(CoreErrorKind::ModbusException, pdu.exception_code));
  }
  // Every other failure must still be an error of a kind that check_error accepts.
  if (!response) {
    tessaly::fuzz::check_error(response.error());
    return;
  }
  const auto data = pdu.payload();
  const std::uint8_t code = pdu.function_code;
  // Each body alternative is tied back to the function codes allowed to produce it, and its fields
  // to the payload bytes.
  std::visit(
      Overloaded{
          [&](const Coils& run) { check_bit_run(run, pdu); },
          [&](const DiscreteInputs& run) {
            check(code == fc(FunctionCode::ReadDiscreteInputs));
            check_bit_run(run, pdu);
          },
          [&](const Registers& run) {
            check(code == fc(FunctionCode::ReadHoldingRegisters) ||
                  code == fc(FunctionCode::ReadWriteMultipleRegisters) ||
                  code == fc(FunctionCode::WriteMultipleRegisters));
            check_register_run(run, pdu);
          },
          [&](const P::InputRegisters& input) {
            check(code == fc(FunctionCode::ReadInputRegisters));
            check_register_run(input.run, pdu);
          },
          [&](const P::SingleRegister& r) {
            // A single-register echo must be exactly 4 bytes: the address word, then the value
            // word.
            check(code == fc(FunctionCode::WriteSingleRegister) && data.size() == 4);
            check(r.address == read_u16(data, 0) && r.value == read_u16(data, 2));
          },
          [&](const P::MaskWriteRegister&) { check(code == fc(FunctionCode::MaskWriteRegister)); },
          [&](const FifoQueue& fifo) {
            check(code == fc(FunctionCode::ReadFifoQueue));
            // Four header bytes come before the queued words, so a count of 2 needs 8 data bytes.
            // Each value is read big-endian from offset 4 on.
            check(fifo.count <= kMaxFifoCount && data.size() == 4 + 2 * std::size_t{fifo.count});
            for (std::size_t i = 0; i < fifo.count; ++i)
              check(fifo.values[i] == read_u16(data, 4 + 2 * i));
          },
          [&](const P::FileRecordRead& read) {
            check(code == fc(FunctionCode::ReadFileRecord));
            const auto& records = read.records;
            // The slices must tile the word list in order with no gap or overlap. Slices of 3 and
            // 2 words start at 0 and 3 and end at 5, which must equal words.size.
            std::size_t next = 0;
            for (const auto& slice : records.items.view()) {
              check(slice.first == next && slice.first + slice.count <= records.words.size);
              next += slice.count;
            }
            check(next == records.words.size);
          },
          [&](const P::FileRecordWritten&) { check(code == fc(FunctionCode::WriteFileRecord)); },
          [&](const P::DeviceIdentification& id) {
            // The first data byte is the MEI type 0x0E, byte 5 is the object count, and the object
            // list starts at byte 6.
            check(code == fc(FunctionCode::EncapsulatedInterfaceTransport) && data[0] == 0x0E);
            check(id.code >= 1 && id.code <= 4);
            check(is_accepted_conformity_level(id.conformity_level));
            check(id.number_of_objects == data[5] &&
                  same_bytes(id.objects.view(), data.subspan(6)));
            // The decoder checked the list, so walking it yields every announced object.
            DeviceIdObjectIterator it = id.iterate();
            DeviceIdObject object;
            std::size_t seen = 0;
            const auto list = id.objects.view();
            while (it.next(object)) {
              // Each object's value must lie wholly inside the object list, so iterating never
              // reads past it.
              check(object.value.data() >= list.data() &&
                    object.value.data() + object.value.size() <= list.data() + list.size());
              check(object.id_class == classify_object_id(object.id));
              ++seen;
            }
            check(seen == id.number_of_objects);
          },
          [&](const P::EncapsulatedInterface& mei) {
            check(code == fc(FunctionCode::EncapsulatedInterfaceTransport));
            // Any other MEI answer keeps type 0x0D and every byte after it verbatim.
            check(mei.mei_type == 0x0D && same_bytes(mei.data.view(), data.subspan(1)));
          },
          [&](const P::ExceptionStatus& status) {
            check(code == fc(FunctionCode::ReadExceptionStatus) && data.size() == 1);
            check(status.status == data[0]);
          },
          [&](const P::Diagnostics& diag) {
            check(code == fc(FunctionCode::Diagnostics));
            check(is_known_diagnostics_sub_function(diag.sub_function));
            check(diag.sub_function == read_u16(data, 0) && 2 + 2 * diag.data.size == data.size());
            for (std::size_t i = 0; i < diag.data.size; ++i)
              check(diag.data[i] == read_u16(data, 2 + 2 * i));
          },
          [&](const P::CommEventCounter& counter) {
            check(code == fc(FunctionCode::GetCommEventCounter) && data.size() == 4);
            check(counter.status == read_u16(data, 0) && counter.event_count == read_u16(data, 2));
          },
          [&](const P::CommEventLog& log) {
            check(code == fc(FunctionCode::GetCommEventLog));
            const auto bytes = counted(pdu);
            // The status, event-count and message-count words take the first 6 counted bytes; the
            // events are whatever follows.
            check(bytes.size() >= 6 && same_bytes(log.events.view(), bytes.subspan(6)));
            check(log.status == read_u16(bytes, 0) && log.event_count == read_u16(bytes, 2) &&
                  log.message_count == read_u16(bytes, 4));
          },
          [&](const P::ServerId& id) {
            check(code == fc(FunctionCode::ReportServerId));
            check(same_bytes(id.bytes.view(), counted(pdu)));
          },
          // Raw answers are made by the client's matching for raw requests, never decoded.
          [&](const P::Raw&) { check(false); },
      },
      response->body);
}

// Compares a bit run before and after attach_request_context. The body must keep the same
// alternative either way.
template <typename Run>
void check_rebased_bits(const Run& before, const P& after_response, const RequestContext& context,
                        K wanted) {
  const Run* after = std::get_if<Run>(&after_response.body);
  check(after != nullptr);
  // The run is rebased only when the pending request's kind matches and its quantity is a valid
  // bit run; otherwise it must come back unchanged.
  const bool rebuilt =
      context.kind == wanted && context.quantity >= 1 && context.quantity <= kMaxBitRun;
  if (!rebuilt) {
    check(after->from_address == before.from_address && after->quantity == before.quantity);
    check(after->values == before.values);
    return;
  }
  check(after->from_address == context.address && after->quantity == context.quantity);
  // Whole bytes are copied, as many as both runs have; the rest reads as zero.
  const std::size_t copied = std::min(after->byte_count(), before.byte_count());
  for (std::size_t i = 0; i < after->values.size(); ++i)
    check(after->values[i] == (i < copied ? before.values[i] : 0));
  // After rebasing, the request's own start address must be readable in the run.
  check(after->get(context.address).has_value());
}

// The caller works out `wanted` from the context's kind, because holding and input registers match
// different request kinds.
void check_rebased_registers(const Registers& before, const Registers& after,
                             const RequestContext& context, bool wanted) {
  // A quantity above kMaxRegisterRun cannot be held, so the run must stay as it was.
  if (!wanted || context.quantity > kMaxRegisterRun) {
    check(after.from_address == before.from_address && after.quantity == before.quantity);
    check(after.values == before.values);
    return;
  }
  check(after.from_address == context.address && after.quantity == context.quantity);
  // Values up to the request's quantity are kept and the rest read as zero. An answer of 2
  // registers rebased on a request for 5 relies on positions 2 to 4 already being zero.
  for (std::size_t i = 0; i < after.values.size(); ++i)
    check(after.values[i] == (i < context.quantity ? before.values[i] : 0));
}

// Attaching never changes which body alternative a response holds. Bodies other than the five
// below are checked only for that.
void check_attached(const P& before, const P& after, const RequestContext& context) {
  check(before.body.index() == after.body.index());
  if (const auto* coils = std::get_if<Coils>(&before.body)) {
    check_rebased_bits(*coils, after, context, K::ReadCoils);
  } else if (const auto* inputs = std::get_if<DiscreteInputs>(&before.body)) {
    check_rebased_bits(*inputs, after, context, K::ReadDiscreteInputs);
  } else if (const auto* regs = std::get_if<Registers>(&before.body)) {
    check_rebased_registers(
        *regs, std::get<Registers>(after.body), context,
        context.kind == K::ReadHoldingRegisters || context.kind == K::ReadWriteMultipleRegisters);
  } else if (const auto* input = std::get_if<P::InputRegisters>(&before.body)) {
    check_rebased_registers(input->run, std::get<P::InputRegisters>(after.body).run, context,
                            context.kind == K::ReadInputRegisters);
  } else if (const auto* fifo = std::get_if<FifoQueue>(&before.body)) {
    // Only a ReadFifoQueue context replaces the pointer address; the count and values always stay
    // as decoded.
    const auto& rebased = std::get<FifoQueue>(after.body);
    check(rebased.pointer_address ==
          (context.kind == K::ReadFifoQueue ? context.address : fifo->pointer_address));
    check(rebased.count == fifo->count && rebased.values == fifo->values);
  }
}

// The context is attached only to a response that decoded, and both steps are checked on the same
// context.
void decode_and_attach(const Pdu& pdu, const Result<P>& response, const RequestContext& context) {
  check_decoded(pdu, response);
  if (!response) return;
  check_attached(*response, attach_request_context(*response, context), context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The header gives the input layout; the reader takes fields from it in that order.
  tessaly::fuzz::Reader in({data, size});
  const std::uint8_t selector = in.u8();
  RequestContext context;
  // The selector's bits above the framing bits are reduced mod 7, so several selector values map
  // to each kind.
  context.kind = static_cast<K>((selector >> 2) % 7);
  context.address = in.u16();
  context.quantity = in.u16();

  // The two low bits choose the framing. The value 3 builds a PDU record by hand instead of
  // decoding a frame.
  const unsigned framing = selector & 3;
  if (framing == 3) {
    // A PDU record as the engines could hold it, not only as decode_pdu makes it.
    Pdu pdu;
    pdu.function_code = in.u8();
    pdu.is_exception = (in.u8() & 1) != 0;
    pdu.exception_code = in.u8();
    // The payload is clipped to kPduDataCapacity, so data_len always fits and the copy stays
    // inside pdu.data.
    const auto payload = in.rest().first(std::min(in.rest().size(), kPduDataCapacity));
    pdu.data_len = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), pdu.data.begin());
    auto response = decode_response_pdu(pdu);
    // A non-exception PDU whose function code is not plain must fail with UnsupportedFunction
    // carrying that code, and nothing more is checked.
    if (!pdu.is_exception && !is_plain_function_code(pdu.function_code)) {
      check(!response &&
            response.error() == CoreError(CoreErrorKind::UnsupportedFunction, pdu.function_code));
      return 0;
    }
    decode_and_attach(pdu, response, context);
    return 0;
  }

  // All remaining input is one frame for the codec that codec_of picks for this framing.
  const auto frame = in.rest();
  return std::visit(
      [&]<typename Codec>(Codec) {
        // The frame is decoded two ways: the tagged response path, and a plain frame decode
        // followed by frame_pdu. Both must agree on success and on the error.
        auto tagged = Codec::decode_response(frame);
        auto view = Codec::decode(frame);
        auto pdu = frame_pdu(view);
        check(tagged.has_value() == pdu.has_value());
        if (!tagged) {
          check(tagged.error() == pdu.error());
          tessaly::fuzz::check_error(tagged.error());
          return 0;
        }
        check(tagged->transaction_id == view->transaction_id);
        check(tagged->unit == received_unit(view->unit));
        // After received_unit, the unit is either an individual address or 255.
        check(tagged->unit <= kMaxIndividualUnit || tagged->unit == 255);
        // The tagged response is exactly what the PDU alone decodes to.
        auto alone = decode_response_pdu(*pdu);
        check(alone.has_value() == tagged->response.has_value());
        if (alone)
          check(alone->body.index() == tagged->response->body.index());
        else
          check(alone.error() == tagged->response.error());
        // frame_pdu succeeded above, so decode_pdu's result is dereferenced directly to rebuild
        // the Pdu that check_decoded compares against.
        decode_and_attach(*decode_pdu(view->pdu()), tagged->response, context);
        return 0;
      },
      tessaly::fuzz::codec_of(framing));
}
