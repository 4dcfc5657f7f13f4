// Client request → server decode → server response → client decode, for every function code
// and every framing, against a small in-memory device.
#include <gtest/gtest.h>

#include <vector>

#include "data_unit/common/codec.hpp"
#include "data_unit/common/overloaded.hpp"
#include "data_unit/common/payload.hpp"

namespace tessaly::core {
namespace {

using R = Request;
using Q = Request;
using S = ServerResponse;
using P = ClientResponse;

// Registers hold address * 3, coils are on at odd addresses; writes are echoed.
S serve(const Q& request) {
  // Each register read yields the value address * 3 per word. For example, address 100 with
  // quantity 125 gives 300 through 672.
  auto registers = [](std::uint16_t address, std::uint16_t quantity) {
    std::vector<std::uint16_t> words;
    for (std::uint16_t i = 0; i < quantity; ++i)
      words.push_back(static_cast<std::uint16_t>((address + i) * 3));
    return *pack_registers(words);
  };
  auto bits = [](std::uint16_t address, std::uint16_t quantity) {
    std::vector<CoilState> states;
    for (std::uint16_t i = 0; i < quantity; ++i)
      states.push_back((address + i) % 2 == 1 ? CoilState::On : CoilState::Off);
    return *pack_coils(states);
  };
  // Each request alternative is mapped to the response form the server encodes for it.
  return std::visit(
      Overloaded{
          [&](const Q::ReadCoils& r) {
            return S{S::ByteCounted{to_byte(r.kFunction), bits(r.address, r.quantity)}};
          },
          [&](const Q::ReadDiscreteInputs& r) {
            return S{S::ByteCounted{to_byte(r.kFunction), bits(r.address, r.quantity)}};
          },
          [&](const Q::ReadHoldingRegisters& r) {
            return S{S::ByteCounted{to_byte(r.kFunction), registers(r.address, r.quantity)}};
          },
          [&](const Q::ReadInputRegisters& r) {
            return S{S::ByteCounted{to_byte(r.kFunction), registers(r.address, r.quantity)}};
          },
          [&](const Q::WriteSingleCoil& r) {
            // An On write echoes 0xFF00; any other state echoes 0.
            return S{S::CoilEcho{
                r.address, static_cast<std::uint16_t>(r.state == CoilState::On ? 0xFF00 : 0)}};
          },
          [&](const Q::WriteSingleRegister& r) { return S{S::RegisterEcho{r.address, r.value}}; },
          [&](const Q::WriteMultipleCoils& r) {
            // Multi-write answers echo only the address and the quantity, never the written
            // values.
            return S{S::TwoFieldEcho{to_byte(r.kFunction), r.address, r.quantity}};
          },
          [&](const Q::WriteMultipleRegisters& r) {
            return S{S::TwoFieldEcho{to_byte(r.kFunction), r.address, r.quantity}};
          },
          [&](const Q::MaskWriteRegister& r) {
            return S{S::MaskWriteEcho{r.address, r.and_mask, r.or_mask}};
          },
          [&](const Q::ReadWriteMultipleRegisters& r) {
            // The read half answers from the read range. Written values are not stored, so reading
            // address 52 later still gives 52 * 3 = 156.
            return S{
                S::ByteCounted{to_byte(r.kFunction), registers(r.read_address, r.read_quantity)}};
          },
          [&](const Q::ReadExceptionStatus&) { return S{S::StatusByte{0x07, 0x6D}}; },
          [&](const Q::Diagnostics& r) { return S{S::DiagnosticsEcho{r.sub_function, r.word()}}; },
          [&](const Q::GetCommEventCounter&) { return S{S::TwoFieldEcho{0x0B, 0xFFFF, 0x0108}}; },
          [&](const Q::GetCommEventLog&) {
            // The log bytes are status 0000, event count 0108 and message count 0121, followed by
            // the two event bytes 20 and 00. The test below expects a message count of 0x121 and
            // two events.
            ByteBuffer log;
            for (auto b : {0x00, 0x00, 0x01, 0x08, 0x01, 0x21, 0x20, 0x00})
              log.push(static_cast<std::uint8_t>(b));
            return S{S::ByteCounted{0x0C, log}};
          },
          [&](const Q::ReportServerId&) {
            ByteBuffer id;
            // Three identification bytes, the last one 'T', which the test reads back at index 2.
            for (int b : {0x2A, 0xFF, int{'T'}}) id.push(static_cast<std::uint8_t>(b));
            return S{S::ByteCounted{0x11, id}};
          },
          [&](const Q::EncapsulatedInterfaceTransport& r) {
            // A single object: id 0, length 2, value "OK".
            ByteBuffer objects;
            for (int b : {0x00, 0x02, int{'O'}, int{'K'}})
              objects.push(static_cast<std::uint8_t>(b));
            // The read code echoes the request's first data byte, 0x81 fills the next header
            // field, and no more objects follow. The encoder then counts the objects itself.
            return S{S::DeviceIdentification{r.data[0], 0x81, false, 0, objects}};
          },
          [&](const Q::ReadFifoQueue&) {
            // Two queued words; the test below expects count 2 with 0x01B8 first.
            return S{S::FifoData{*fifo_payload(std::vector<std::uint16_t>{0x01B8, 0x1284})}};
          },
          [&](const Q::ReadFileRecord& r) {
            ByteBuffer out;
            for (const auto& sub : r.items.view()) {
              // Each sub-response is a length byte covering the reference byte plus two bytes per
              // word, then reference 6, then words whose high byte is the file number and low byte
              // is the index. File 5 with length 3 gives 0x0500, 0x0501, 0x0502.
              out.push(static_cast<std::uint8_t>(1 + 2 * sub.record_length));
              out.push(6);
              for (std::uint16_t i = 0; i < sub.record_length; ++i)
                out.push(static_cast<std::uint8_t>(sub.file_number)),
                    out.push(static_cast<std::uint8_t>(i));
            }
            return S{S::ByteCounted{0x14, out}};
          },
          [&](const Q::WriteFileRecord& r) { return S{S::FileRecordEcho{r.request}}; },
          [&](const Q::Raw& r) { return S{S::RawException{r.function, 1}}; },
      },
      request.body);
}

template <typename Codec>
P exchange(const R& request) {
  Frame frame;
  // Transaction id 77 travels out with the request; whether it comes back depends on the framing.
  auto encoded = Codec::encode_request(frame, request, 77);
  EXPECT_TRUE(encoded) << error_text(encoded.error()).view();
  auto view = Codec::decode(frame.view());
  auto pdu = frame_pdu(view);
  EXPECT_TRUE(pdu);
  // The server sees only what the frame carried, so the unit and transaction id come from the
  // decoded frame rather than from `request`.
  auto server_request = decode_request(received_unit(view->unit), view->transaction_id, *pdu);
  EXPECT_TRUE(server_request) << error_text(server_request.error()).view();
  EXPECT_EQ(server_request->unit, request.unit);
  // Both sides name the function the request went out with.
  EXPECT_EQ(pdu->function_code, function_code_of(request.body));
  EXPECT_EQ(function_code_of(*server_request), function_code_of(request.body));
  Frame answer;
  // The answer is framed with the server's decoded ids, so the client-side checks below prove
  // those ids survived both directions.
  auto encoded_answer =
      Codec::encode_response(answer, serve(*server_request), server_request->transaction_id,
                             server_request->unit);
  EXPECT_TRUE(encoded_answer) << error_text(encoded_answer.error()).view();
  auto tagged = Codec::decode_response(answer.view());
  EXPECT_TRUE(tagged);
  // Serial framings (kLine) carry no transaction id and decode it as 0. TCP gives back the 77
  // sent.
  EXPECT_EQ(tagged->transaction_id, Codec::kLine ? 0 : 77);
  EXPECT_EQ(tagged->unit, request.unit);
  EXPECT_TRUE(tagged->response) << error_text(tagged->response.error()).view();
  // Read answers carry no address, so values such as `from_address` are filled in from the request
  // joined here.
  return attach_request_context(*tagged->response, request);
}

using AnyCodec = std::variant<TcpCodec, RtuCodec, AsciiCodec>;

// Parameterised over a variant of the three codecs, so one test body runs once per framing.
class RoundTrip : public testing::TestWithParam<AnyCodec> {
 protected:
  P run(R::Body body) {
    // Every request in the suite goes to unit 17.
    const R request{17, std::move(body)};
    // The generic lambda takes the codec by value only to name its type for `exchange`.
    return std::visit([&]<typename Codec>(Codec) { return exchange<Codec>(request); }, GetParam());
  }
};

TEST_P(RoundTrip, EveryFunctionCode) {
  // 13 coils from address 10 cover addresses 10 through 22, which is exactly the range the loop
  // checks.
  auto coils = std::get<Coils>(run(R::ReadCoils{10, 13}).body);
  EXPECT_EQ(coils.from_address, 10);
  EXPECT_EQ(coils.quantity, 13);
  for (std::uint16_t a = 10; a < 23; ++a)
    EXPECT_EQ(*coils.get(a), a % 2 ? CoilState::On : CoilState::Off) << a;

  // 2000 inputs starting at 1 end at 2000, which is even and therefore Off; 1999 is odd and
  // therefore On.
  auto inputs = std::get<DiscreteInputs>(run(R::ReadDiscreteInputs{1, 2000}).body);
  EXPECT_EQ(inputs.quantity, 2000);
  EXPECT_EQ(*inputs.get(2000), CoilState::Off);
  EXPECT_EQ(*inputs.get(1999), CoilState::On);

  auto holding = std::get<Registers>(run(R::ReadHoldingRegisters{100, 125}).body);
  EXPECT_EQ(holding.quantity, 125);
  // The last of 125 registers from 100 is address 224, holding 672.
  EXPECT_EQ(*holding.get(224), 224 * 3);

  auto input = std::get<P::InputRegisters>(run(R::ReadInputRegisters{7, 2}).body).run;
  // Two input registers from address 7; address 8 holds 8 * 3 = 24.
  EXPECT_EQ(*input.get(8), 24);

  // A single-coil write decodes into a Coils run, so the written state is read back by address.
  auto coil = std::get<Coils>(run(R::WriteSingleCoil{5, CoilState::On}).body);
  EXPECT_EQ(*coil.get(5), CoilState::On);

  auto reg = std::get<P::SingleRegister>(run(R::WriteSingleRegister{6, 0xBEEF}).body);
  EXPECT_EQ(reg.address, 6);
  EXPECT_EQ(reg.value, 0xBEEF);

  // 1968 Off states pack into 246 bytes.
  const std::vector<CoilState> all_off(1968, CoilState::Off);
  auto written_coils = std::get<Coils>(run(*write_coils_request(3, all_off)).body);
  EXPECT_EQ(written_coils.from_address, 3);
  EXPECT_EQ(written_coils.quantity, 1968);

  WordList values;
  // 123 words make 246 value bytes.
  for (int i = 0; i < 123; ++i) values.push(static_cast<std::uint16_t>(i));
  auto written = std::get<Registers>(run(*write_registers_request(9, values.view())).body);
  EXPECT_EQ(written.from_address, 9);
  EXPECT_EQ(written.quantity, 123);

  EXPECT_TRUE(
      std::holds_alternative<P::MaskWriteRegister>(run(R::MaskWriteRegister{4, 0xF2, 0x25}).body));

  WordList few;
  few.push(1);
  // Reads 3 registers from 50 and writes one word at 60. The answer comes from the read range, so
  // address 52 gives 156.
  auto rw = std::get<Registers>(run(*read_write_request(50, 3, 60, few.view())).body);
  EXPECT_EQ(rw.from_address, 50);
  EXPECT_EQ(*rw.get(52), 156);

  EXPECT_EQ(std::get<P::ExceptionStatus>(run(R::ReadExceptionStatus{}).body).status, 0x6D);

  WordList echo;
  echo.push(0xA537);
  // Sub-function 0 is echoed with its data word, which comes back as a one-word list.
  auto diag = std::get<P::Diagnostics>(run(*diagnostics_request(0, echo.view())).body);
  EXPECT_EQ(diag.sub_function, 0);
  ASSERT_EQ(diag.data.size, 1u);
  EXPECT_EQ(diag.data[0], 0xA537);

  auto counter = std::get<P::CommEventCounter>(run(R::GetCommEventCounter{}).body);
  EXPECT_EQ(counter.status, 0xFFFF);
  EXPECT_EQ(counter.event_count, 0x108);

  auto log = std::get<P::CommEventLog>(run(R::GetCommEventLog{}).body);
  EXPECT_EQ(log.message_count, 0x121);
  EXPECT_EQ(log.events.size, 2u);

  auto id = std::get<P::ServerId>(run(R::ReportServerId{}).body);
  EXPECT_EQ(id.bytes.size, 3u);
  EXPECT_EQ(id.bytes[2], 'T');

  FileReadList reads;
  // The arguments are file number, record number and record length. The second sub-request asks
  // file 5 for 3 words, which the server builds as 0x0500 through 0x0502.
  ASSERT_TRUE(reads.add(4, 1, 2));
  ASSERT_TRUE(reads.add(5, 9, 3));
  auto records = std::get<P::FileRecordRead>(run(R::ReadFileRecord{reads}).body).records;
  ASSERT_EQ(records.items.size, 2u);
  auto second = records.words_of(records.items[1]);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2], 0x0502);

  FileWriteList writes;
  const std::uint16_t data[] = {1, 2};
  // Writes 2 words to file 4, record 7. Only the echo's form is checked here.
  ASSERT_TRUE(writes.add(4, 7, 2, data));
  EXPECT_TRUE(std::holds_alternative<P::FileRecordWritten>(run(R::WriteFileRecord{writes}).body));

  // The FIFO answer holds only a count and the values, so the pointer address 0x4DE comes from the
  // request.
  auto fifo = std::get<FifoQueue>(run(R::ReadFifoQueue{0x4DE}).body);
  EXPECT_EQ(fifo.pointer_address, 0x4DE);
  EXPECT_EQ(fifo.count, 2);
  EXPECT_EQ(fifo.values[0], 0x01B8);

  // Read code 1 is the request's first data byte, and the server echoes it back as `code`.
  auto device = std::get<P::DeviceIdentification>(run(read_device_identification(1, 0)).body);
  EXPECT_EQ(device.code, 1);
  EXPECT_EQ(device.number_of_objects, 1);
  DeviceIdObject object;
  auto it = device.iterate();
  ASSERT_TRUE(it.next(object));
  EXPECT_EQ(std::string(object.value.begin(), object.value.end()), "OK");
}

// Each test in RoundTrip runs once per framing.
INSTANTIATE_TEST_SUITE_P(Framings, RoundTrip,
                         testing::Values(AnyCodec{TcpCodec{}}, AnyCodec{RtuCodec{}},
                                         AnyCodec{AsciiCodec{}}));

}  // namespace
}  // namespace tessaly::core
