"""Raw requests, reads of any size, several ranges at once, read limits and typed values on the
client classes: against pymodbus over TCP and RTU lines, tessaly's own TcpServer with a device
that counts the requests it gets, and small raw-socket peers."""

import asyncio
import inspect
import os
import select
import struct
import threading

import pytest
from pymodbus import FramerType

import peers
import tessaly
from tessaly import CoilState

On, Off = CoilState.On, CoilState.Off


# ---------------------------------------------------------------------------------------------
# Peers and helpers


def holding_value(address):
    return address


def input_value(address):
    return (address * 7 + 1) & 0xFFFF


def coil_value(address):
    return On if address % 3 == 0 else Off


def discrete_value(address):
    return On if address % 2 else Off


TABLE_VALUES = {"holding": holding_value, "input": input_value, "coils": coil_value,
                "discrete": discrete_value}


class CountingApp(tessaly.ModbusApp):
    """A device with all 65536 addresses of every table that records each read it gets as
    (table, address, count). A read that starts at an address of `failing` raises the exception
    given there, which the server answers with its exception code."""

    def __init__(self):
        self.requests = []
        self.failing = {}
        self.holding = [holding_value(a) for a in range(0x10000)]

    def _read(self, table, address, count, value):
        self.requests.append((table, address, count))
        if address in self.failing:
            raise self.failing[address](address)
        return [value(address + i) for i in range(count)]

    def handle_read_holding_registers(self, address, count):
        return self._read("holding", address, count, self.holding.__getitem__)

    def handle_read_input_registers(self, address, count):
        return self._read("input", address, count, input_value)

    def handle_read_coils(self, address, count):
        return self._read("coils", address, count, coil_value)

    def handle_read_discrete_inputs(self, address, count):
        return self._read("discrete", address, count, discrete_value)

    def handle_write_registers(self, address, values):
        self.requests.append(("write", address, len(values)))
        self.holding[address:address + len(values)] = values


@pytest.fixture
def counting():
    app = CountingApp()
    port = peers.free_port()
    server = tessaly.TcpServer("127.0.0.1", app, port=port)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    peers.wait_listening(port)
    yield ("tcp", port), app
    server.stop()
    thread.join(5)


def tcp_answer(frame, pdu):
    return frame[:4] + (len(pdu) + 1).to_bytes(2, "big") + frame[6:7] + pdu


def registers_pdu(address, count):
    body = b"".join(((address + i) & 0xFFFF).to_bytes(2, "big") for i in range(count))
    return bytes([3, len(body)]) + body


class GatheringPeer(peers._Listener):
    """Reads `expect` requests for holding registers (value = address) before it answers any,
    then answers them last first: a client that awaits one answer before it sends the next
    request gets none, and times out."""

    def __init__(self, expect):
        self.expect = expect
        self.received = []
        super().__init__()

    def _serve(self, conn):
        conn.settimeout(5)  # a client that never sends them all does not keep the thread
        for frame in peers.tcp_frames(conn):
            self.received.append(frame)
            if len(self.received) == self.expect:
                break
        else:
            return
        for frame in reversed(self.received):
            address, count = struct.unpack(">HH", frame[8:12])
            conn.sendall(tcp_answer(frame, registers_pdu(address, count)))


class VendorPeer(peers._Listener):
    """Answers every request, whatever its function code, with the request's data reversed.
    Data that starts with b"E" is answered with exception code data[1], data that starts with
    b"X" under the next function code."""

    def _serve(self, conn):
        for frame in peers.tcp_frames(conn):
            function, data = frame[7], frame[8:]
            if data[:1] == b"E":
                pdu = bytes([function | 0x80, data[1]])
            elif data[:1] == b"X":
                pdu = bytes([function + 1]) + data
            else:
                pdu = bytes([function]) + data[::-1]
            try:
                conn.sendall(tcp_answer(frame, pdu))
            except OSError:
                return


@pytest.fixture
def vendor_peer():
    peer = VendorPeer()
    yield ("tcp", peer.port)
    peer.close()


@pytest.fixture
def rtu_peer(pty_link):
    thread, _ = peers.start_serial_server(pty_link.b, FramerType.RTU)
    yield ("rtu", pty_link.a)
    thread.stop()


@pytest.fixture(params=["blocking", "asyncio"])
def mode(request):
    return request.param


def run(mode, link, calls, **limits):
    """Runs `calls` (functions of a client, which may return awaitables) in order on one client
    of one transport, with read limits set as given. Returns each call's result, or the exception
    it raised."""
    kind, where = link
    if mode == "blocking":
        transport = (tessaly.TcpTransport.connect("127.0.0.1", where) if kind == "tcp"
                     else tessaly.RtuTransport.open(where, baud_rate=19200))
        with transport:
            client = transport.create_client(1)
            for name, value in limits.items():
                setattr(client, name, value)
            out = []
            for call in calls:
                try:
                    out.append(call(client))
                except Exception as error:  # noqa: BLE001
                    out.append(error)
            assert not transport.has_pending_requests()
            return out

    async def main():
        transport = await (tessaly.AsyncTcpTransport.connect("127.0.0.1", where) if kind == "tcp"
                           else tessaly.AsyncRtuTransport.open(where, baud_rate=19200))
        async with transport:
            client = transport.create_client(1)
            for name, value in limits.items():
                setattr(client, name, value)
            out = []
            for call in calls:
                try:
                    result = call(client)
                    out.append(await result if inspect.isawaitable(result) else result)
                except Exception as error:  # noqa: BLE001
                    out.append(error)
            assert not transport.has_pending_requests()
            return out

    return asyncio.run(main())


def one(mode, link, call, **limits):
    result = run(mode, link, [call], **limits)[0]
    if isinstance(result, Exception):
        raise result
    return result


def expected(table, address, count):
    return [TABLE_VALUES[table](address + i) for i in range(count)]


def assert_device_exception(outcome, code):
    assert isinstance(outcome, tessaly.ModbusDeviceException), outcome
    assert outcome.args == (f"Device exception code 0x{code:02X}", code)


# ---------------------------------------------------------------------------------------------
# read_range


# (table, address, count, read limits, the requests the device must get)
SPLITS = [
    ("holding", 10, 300, {}, [(10, 125), (135, 125), (260, 50)]),
    ("holding", 10, 300, {"max_registers": 50},
     [(10, 50), (60, 50), (110, 50), (160, 50), (210, 50), (260, 50)]),
    ("holding", 7, 3, {"max_registers": 1}, [(7, 1), (8, 1), (9, 1)]),
    ("input", 0, 125, {}, [(0, 125)]),
    ("input", 0, 126, {}, [(0, 125), (125, 1)]),
    ("holding", 65336, 200, {}, [(65336, 125), (65461, 75)]),
    ("holding", 65535, 1, {}, [(65535, 1)]),
    ("coils", 0, 4000, {}, [(0, 2000), (2000, 2000)]),
    ("coils", 3, 10, {"max_registers": 1}, [(3, 10)]),
    ("discrete", 5, 2001, {"max_bits": 1000}, [(5, 1000), (1005, 1000), (2005, 1)]),
]


@pytest.mark.parametrize("table, address, count, limits, requests", SPLITS)
def test_read_range_splits_by_the_limit(mode, counting, table, address, count, limits, requests):
    link, app = counting
    values = one(mode, link, lambda c: c.read_range(address, count, table), **limits)
    assert values == expected(table, address, count)
    assert app.requests == [(table, a, n) for a, n in requests]


def test_read_range_by_keyword_and_default_table(mode, counting):
    link, app = counting
    values = one(mode, link, lambda c: c.read_range(count=130, address=1))
    assert values == expected("holding", 1, 130)
    assert app.requests == [("holding", 1, 125), ("holding", 126, 5)]


def test_read_range_parts_are_in_flight_together(mode):
    # The peer answers only once it holds all three requests, and answers them last first.
    peer = GatheringPeer(expect=3)
    try:
        values = one(mode, ("tcp", peer.port), lambda c: c.read_range(10, 300))
    finally:
        peer.close()
    assert values == expected("holding", 10, 300)
    assert [struct.unpack(">HH", f[8:12]) for f in peer.received] == [(10, 125), (135, 125),
                                                                     (260, 50)]


# (case, the parts that fail by start address and what their handler raises, code expected)
FAILURES = [
    ("middle part", {135: ValueError}, 2),
    ("last part", {260: NotImplementedError}, 1),
    ("first of two failing", {135: ValueError, 260: NotImplementedError}, 2),
    ("first part fails, later one too", {10: RuntimeError, 260: ValueError}, 4),
]


@pytest.mark.parametrize("failing, code", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_failing_part_raises_its_exception(mode, counting, failing, code):
    link, app = counting

    def heal(client):
        app.failing.clear()

    app.failing.update(failing)
    failed, _, again = run(mode, link, [lambda c: c.read_range(10, 300), heal,
                                        lambda c: c.read_range(10, 300)])
    assert_device_exception(failed, code)
    # The answers of the other parts never reach the next read on the same connection.
    assert again == expected("holding", 10, 300)


# ---------------------------------------------------------------------------------------------
# read_ranges


# (ranges, table, gap, the requests the device must get)
MERGES = [
    ("overlapping", [(0, 10), (5, 10)], "holding", 0, [(0, 15)]),
    ("adjacent", [(0, 10), (10, 5)], "holding", 0, [(0, 15)]),
    ("one address apart, gap 0", [(0, 10), (11, 1)], "holding", 0, [(0, 10), (11, 1)]),
    ("gap exactly", [(0, 10), (13, 2)], "holding", 3, [(0, 15)]),
    ("gap plus one", [(0, 10), (14, 2)], "holding", 3, [(0, 10), (14, 2)]),
    ("unsorted, one inside another", [(50, 5), (0, 10), (2, 3)], "holding", 0,
     [(0, 10), (50, 5)]),
    ("same range twice", [(7, 3), (7, 3)], "input", 0, [(7, 3)]),
    ("chain joined through the middle", [(0, 4), (20, 4), (10, 4)], "input", 6, [(0, 24)]),
    ("merged span split by the limit", [(0, 100), (100, 100)], "holding", 0,
     [(0, 125), (125, 75)]),
    ("coils with a gap", [(0, 8), (20, 8)], "coils", 12, [(0, 28)]),
    ("discrete apart", [(0, 8), (21, 8)], "discrete", 12, [(0, 8), (21, 8)]),
    ("last address", [(65530, 6), (65500, 1)], "holding", 29, [(65500, 36)]),
]


@pytest.mark.parametrize("ranges, table, gap, requests", [m[1:] for m in MERGES],
                         ids=[m[0] for m in MERGES])
def test_read_ranges_merges_then_splits(mode, counting, ranges, table, gap, requests):
    link, app = counting
    values = one(mode, link, lambda c: c.read_ranges(ranges, table, gap=gap))
    assert values == [expected(table, a, n) for a, n in ranges]
    assert app.requests == [(table, a, n) for a, n in requests]


def test_read_ranges_with_small_limit_and_a_failing_part(mode, counting):
    link, app = counting
    app.failing[60] = ValueError
    out = run(mode, link, [
        lambda c: c.read_ranges([(0, 30), (30, 25)], "holding"),
        lambda c: c.read_ranges([(40, 10), (70, 5)], "holding", gap=100),
    ], max_registers=20)
    assert out[0] == [expected("holding", 0, 30), expected("holding", 30, 25)]
    assert_device_exception(out[1], 2)
    assert app.requests == [("holding", 0, 20), ("holding", 20, 20), ("holding", 40, 15),
                            ("holding", 40, 20), ("holding", 60, 15)]


# ---------------------------------------------------------------------------------------------
# Argument errors: raised before anything is sent

ARGUMENT_ERRORS = [
    ("negative address", lambda c: c.read_range(-1, 1), tessaly.ModbusInvalidArgument),
    ("address past 65535", lambda c: c.read_range(65536, 1), tessaly.ModbusInvalidArgument),
    ("count 0", lambda c: c.read_range(0, 0), tessaly.ModbusInvalidArgument),
    ("past the last address", lambda c: c.read_range(65535, 2), tessaly.ModbusInvalidArgument),
    ("unknown table", lambda c: c.read_range(0, 1, "holdings"), tessaly.ModbusInvalidArgument),
    ("table not a str", lambda c: c.read_range(0, 1, 3), tessaly.ModbusInvalidArgument),
    ("str address", lambda c: c.read_range("0", 1), TypeError),
    ("float count", lambda c: c.read_range(0, 1.0), TypeError),
    ("bool address", lambda c: c.read_range(True, 1), TypeError),
    ("no ranges", lambda c: c.read_ranges([]), tessaly.ModbusInvalidArgument),
    ("negative gap", lambda c: c.read_ranges([(0, 1)], gap=-1), tessaly.ModbusInvalidArgument),
    ("float gap", lambda c: c.read_ranges([(0, 1)], gap=1.5), TypeError),
    ("triple for a range", lambda c: c.read_ranges([(0, 1, 2)]), TypeError),
    ("int for a range", lambda c: c.read_ranges([5]), TypeError),
    ("ranges not iterable", lambda c: c.read_ranges(5), TypeError),
    ("empty range among good ones", lambda c: c.read_ranges([(0, 1), (3, 0)]),
     tessaly.ModbusInvalidArgument),
    ("values from coils", lambda c: c.read_values(0, "float32", table="coils"),
     tessaly.ModbusInvalidArgument),
    ("zero values", lambda c: c.read_values(0, "float32", count=0), tessaly.ModbusInvalidArgument),
    ("unknown type", lambda c: c.read_values(0, "float16"), tessaly.ModbusInvalidArgument),
    ("unknown order", lambda c: c.read_values(0, "int32", order="ACBD"),
     tessaly.ModbusInvalidArgument),
    ("string without length", lambda c: c.read_values(0, "string"),
     tessaly.ModbusInvalidArgument),
    ("values past the last address", lambda c: c.read_values(65534, "int64"),
     tessaly.ModbusInvalidArgument),
    ("write of 124 registers", lambda c: c.write_values(0, "uint16", list(range(124))),
     tessaly.ModbusInvalidArgument),
    ("write of 31 int64", lambda c: c.write_values(0, "int64", [0] * 31),
     tessaly.ModbusInvalidArgument),
    ("int16 out of range", lambda c: c.write_values(0, "int16", [70000]), OverflowError),
    ("float for an int", lambda c: c.write_values(0, "uint16", [1.5]), TypeError),
    ("string too long", lambda c: c.write_values(0, "string", "abcde", length=2), ValueError),
    ("function code 0", lambda c: c.request(0), tessaly.ModbusInvalidArgument),
    ("function code 128", lambda c: c.request(128), tessaly.ModbusInvalidArgument),
    ("function code 255", lambda c: c.request(255, b"\x00"), tessaly.ModbusInvalidArgument),
    ("function code 256", lambda c: c.request(256), OverflowError),
    ("negative function code", lambda c: c.request(-1), OverflowError),
    ("253 bytes of data", lambda c: c.request(0x41, bytes(253)), tessaly.ModbusInvalidArgument),
    ("str data", lambda c: c.request(0x41, "ab"), TypeError),
    ("list data", lambda c: c.request(0x41, [1, 2]), TypeError),
    ("no function code", lambda c: c.request(), TypeError),
]


@pytest.mark.parametrize("call, error", [e[1:] for e in ARGUMENT_ERRORS],
                         ids=[e[0] for e in ARGUMENT_ERRORS])
def test_argument_errors_send_nothing(mode, counting, call, error):
    link, app = counting
    outcome, after = run(mode, link, [call, lambda c: c.read_holding_registers(4, 2)])
    assert type(outcome) is error, outcome
    assert after == [4, 5]
    assert app.requests == [("holding", 4, 2)]


def test_argument_error_messages(counting):
    link, _ = counting
    out = run("blocking", link, [
        lambda c: c.request(128),
        lambda c: c.request(3, bytes(253)),
        lambda c: c.read_range(0, 1, "holdings"),
        lambda c: c.write_values(0, "uint16", list(range(124))),
        lambda c: c.read_values(0, "int32", order="ACBD"),
    ])
    assert [e.args for e in out] == [
        ("function_code must be in 1..127, not 128",),
        ("data must be at most 252 bytes, not 253",),
        ("table must be one of 'holding', 'input', 'coils', 'discrete', not 'holdings'",),
        ("one write carries at most 123 registers; these values take 124",),
        ("unknown order 'ACBD'; expected one of ABCD, CDAB, BADC, DCBA",),
    ]


# ---------------------------------------------------------------------------------------------
# Read limits

# (attribute, value, error or None for accepted)
LIMITS = [
    ("max_registers", 1, None),
    ("max_registers", 125, None),
    ("max_registers", 0, tessaly.ModbusInvalidArgument),
    ("max_registers", 126, tessaly.ModbusInvalidArgument),
    ("max_registers", -1, OverflowError),
    ("max_registers", 65536, OverflowError),
    ("max_registers", "5", TypeError),
    ("max_registers", 2.0, TypeError),
    ("max_registers", None, TypeError),
    ("max_bits", 1, None),
    ("max_bits", 2000, None),
    ("max_bits", 0, tessaly.ModbusInvalidArgument),
    ("max_bits", 2001, tessaly.ModbusInvalidArgument),
    ("max_bits", 1.0, TypeError),
]


def with_limit_clients(link, check):
    """Calls `check(client, other)` with a blocking and with an asyncio client of the device,
    `other` being another client of the same transport."""
    _, port = link
    with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
        check(transport.create_client(1), transport.create_client(2))

    async def main():
        async with await tessaly.AsyncTcpTransport.connect("127.0.0.1", port) as transport:
            check(transport.create_client(1), transport.create_client(2))

    asyncio.run(main())


@pytest.mark.parametrize("name, value, error", LIMITS)
def test_read_limits(counting, name, value, error):
    def check(client, other):
        assert (client.max_registers, client.max_bits) == (125, 2000)
        default = getattr(client, name)
        if error is None:
            setattr(client, name, value)
            assert getattr(client, name) == value
        else:
            with pytest.raises(error):
                setattr(client, name, value)
            assert getattr(client, name) == default
        # A limit belongs to its client alone.
        assert (other.max_registers, other.max_bits) == (125, 2000)

    with_limit_clients(counting[0], check)


def test_read_limit_messages_and_deletion(counting):
    def check(client, _):
        with pytest.raises(tessaly.ModbusInvalidArgument) as raised:
            client.max_registers = 126
        assert raised.value.args == ("a read limit must be in 1..125, not 126",)
        with pytest.raises(tessaly.ModbusInvalidArgument) as raised:
            client.max_bits = 0
        assert raised.value.args == ("a read limit must be in 1..2000, not 0",)
        with pytest.raises(AttributeError):
            del client.max_bits
        assert client.max_bits == 2000

    with_limit_clients(counting[0], check)


# ---------------------------------------------------------------------------------------------
# Typed values

FLOATS = [i * 0.25 - 3.0 for i in range(40)]


def test_values_split_reads_and_the_write_limit(mode, counting):
    link, app = counting
    written_a, written_b, floats, full, too_many, registers = run(mode, link, [
        lambda c: c.write_values(0, "float64", FLOATS[:20]),
        lambda c: c.write_values(80, "float64", FLOATS[20:]),
        lambda c: c.read_values(0, "float64", 40),
        lambda c: c.write_values(1000, "uint16", list(range(123))),
        lambda c: c.write_values(2000, "uint16", list(range(124))),
        lambda c: c.read_values(1000, "uint16", count=124),
    ])
    assert (written_a, written_b) == ((0, 80), (80, 80))
    assert floats == FLOATS
    assert full == (1000, 123)
    assert isinstance(too_many, tessaly.ModbusInvalidArgument)
    assert registers == list(range(123)) + [1123]
    assert app.requests == [("write", 0, 80), ("write", 80, 80), ("holding", 0, 125),
                            ("holding", 125, 35), ("write", 1000, 123), ("holding", 1000, 124)]


def peer_registers(port, address, count):
    """What the device holds, read with pymodbus's own client."""
    from pymodbus.client import ModbusTcpClient

    with ModbusTcpClient("127.0.0.1", port=port) as client:
        return list(client.read_holding_registers(address, count=count, device_id=1).registers)


# (type, order, length, values, the registers they take)
ROUND_TRIPS = [
    ("float32", "CDAB", None, [12.5, -1.0], [0x0000, 0x4148, 0x0000, 0xBF80]),
    ("int64", "ABCD", None, [-2, 2**62], [0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE, 0x4000, 0, 0, 0]),
    ("int64", "CDAB", None, [0x0102030405060708], [0x0708, 0x0506, 0x0304, 0x0102]),
    ("uint32", "DCBA", None, [0x01020304], [0x0403, 0x0201]),
    ("string", "ABCD", 3, ["Hi!"], [0x4869, 0x2100, 0x0000]),
    ("string", "BADC", 2, ["ab", "c"], [0x6261, 0x0000, 0x0063, 0x0000]),
]


@pytest.mark.parametrize("type_, order, length, values, registers", ROUND_TRIPS)
def test_values_round_trip_through_pymodbus(mode, pymodbus_tcp, type_, order, length, values,
                                            registers):
    port, _ = pymodbus_tcp
    count = len(values)
    written, read = run(mode, ("tcp", port), [
        lambda c: c.write_values(40, type_, values[0] if count == 1 else values, order,
                                 length=length),
        lambda c: c.read_values(40, type_, count, order, length=length),
    ])
    assert written == (40, len(registers))
    assert peer_registers(port, 40, len(registers)) == registers
    assert read == values


def test_read_values_of_known_contents(mode, pymodbus_tcp):
    port, _ = pymodbus_tcp
    # pymodbus holds register n = n and input register n = 1000 + n.
    out = run(mode, ("tcp", port), [
        lambda c: c.read_values(2, "uint32"),
        lambda c: c.read_values(2, "uint32", order="CDAB"),
        lambda c: c.read_values(4, "int16", 2, "BADC"),
        lambda c: c.read_values(0, "uint16", 3, table="input"),
        lambda c: c.read_values(type="int32", address=10, count=2, table="holding"),
        lambda c: c.read_values(98, "uint32", 2),
    ])
    assert out[:5] == [[0x00020003], [0x00030002], [0x0400, 0x0500], [1000, 1001, 1002],
                       [0x000A000B, 0x000C000D]]
    assert_device_exception(out[5], 2)  # past the device's 100 registers


# ---------------------------------------------------------------------------------------------
# Raw requests

# (function code, data, expected answer bytes or exception code)
PYMODBUS_RAW = [
    ("read holding registers", 3, bytes.fromhex("00000003"), bytes.fromhex("06000000010002")),
    ("read input registers from a bytearray", 4, bytearray(bytes.fromhex("00020001")),
     bytes.fromhex("0203ea")),
    ("write register from a memoryview", 6, memoryview(bytes.fromhex("000a1234")),
     bytes.fromhex("000a1234")),
    ("device identification", 0x2B, bytes.fromhex("0e0100"),
     bytes.fromhex("0e01830000030004") + b"Acme" + b"\x01\x04AC-1\x02\x031.2"),
    ("read exception status without data", 7, b"", b"\x00"),
    ("address past the device", 3, bytes.fromhex("00630002"), 2),
    ("write of coils with a wrong byte count", 0x0F, bytes.fromhex("0000000a01ff"), 3),
]


@pytest.mark.parametrize("function, data, answer", [r[1:] for r in PYMODBUS_RAW],
                         ids=[r[0] for r in PYMODBUS_RAW])
def test_raw_request_to_pymodbus(mode, pymodbus_tcp, function, data, answer):
    port, _ = pymodbus_tcp
    got, after = run(mode, ("tcp", port), [lambda c: c.request(function, data),
                                           lambda c: c.read_holding_registers(10, 1)])
    if isinstance(answer, int):
        assert_device_exception(got, answer)
    else:
        assert got == answer
    assert after == ([0x1234] if function == 6 else [10])


def test_raw_request_of_an_unknown_function_to_pymodbus(mode, pymodbus_tcp):
    # pymodbus 3.16 answers a function it does not know with exception 1 under function code 0
    # (bytes 80 01), not under the request's own code: an answer that does not fit the request.
    port, _ = pymodbus_tcp
    got, after = run(mode, ("tcp", port), [lambda c: c.request(0x41, b"\x01\x02"),
                                           lambda c: c.request(3, bytes.fromhex("00050001"))])
    assert isinstance(got, tessaly.ModbusProtocolError), got
    assert not isinstance(got, tessaly.ModbusDeviceException)
    assert after == bytes.fromhex("020005")


# (function code, data, expected answer bytes, or exception class and code)
VENDOR = [
    ("vendor function", 0x41, b"\x01\x02\x03", b"\x03\x02\x01"),
    ("no data either way", 0x41, b"", b""),
    ("highest function code, 252 bytes", 0x7F, bytes(range(252)), bytes(range(252))[::-1]),
    ("known function, answer not decoded", 3, b"\x01\x02\x03", b"\x03\x02\x01"),
    ("device exception", 0x64, b"E\x05", (tessaly.ModbusDeviceException, 5)),
    ("answer under another function code", 0x41, b"X", (tessaly.ModbusProtocolError, None)),
]


@pytest.mark.parametrize("function, data, answer", [v[1:] for v in VENDOR],
                         ids=[v[0] for v in VENDOR])
def test_raw_request_to_a_vendor_device(mode, vendor_peer, function, data, answer):
    got, after = run(mode, vendor_peer, [lambda c: c.request(function, data),
                                         lambda c: c.request(0x42, data=b"ok")])
    if isinstance(answer, tuple):
        error, code = answer
        assert type(got) is error, got
        if code is not None:
            assert_device_exception(got, code)
    else:
        assert type(got) is bytes
        assert got == answer
    assert after == b"ko"


def test_raw_requests_in_flight_together(vendor_peer):
    async def main():
        async with await tessaly.AsyncTcpTransport.connect("127.0.0.1", vendor_peer[1]) as t:
            client = t.create_client(1)
            return await asyncio.gather(*(client.request(0x41 + i % 3, bytes([i, i + 1]))
                                          for i in range(50)))

    assert asyncio.run(main()) == [bytes([i + 1, i]) for i in range(50)]


# ---------------------------------------------------------------------------------------------
# Serial line: pymodbus's RTU server on a socat pty pair


def test_serial_reads_of_any_size_and_raw_requests(mode, rtu_peer):
    # pymodbus holds registers 0..99 with value n, input registers 1000 + n, discrete inputs
    # 1, 0, 0, 1 repeated.
    out = run(mode, rtu_peer, [
        lambda c: c.read_range(5, 90),
        lambda c: c.read_range(0, 64, "discrete"),
        lambda c: c.read_range(0, 100, "input"),
        lambda c: c.read_range(50, 60),
        lambda c: c.read_ranges([(90, 5), (0, 3), (40, 2)], gap=37),
        lambda c: c.write_values(20, "float32", [12.5, -1.0], "CDAB"),
        lambda c: c.read_values(20, "float32", 2, "CDAB"),
        lambda c: c.read_holding_registers(20, 4),
        lambda c: c.request(3, bytes.fromhex("00020002")),
        lambda c: c.request(8, bytes.fromhex("0000beef")),
        lambda c: c.request(3, bytes.fromhex("03840001")),
        lambda c: c.read_range(0, 3),
    ], max_registers=30, max_bits=20)
    assert out[0] == list(range(5, 95))
    assert out[1] == [1, 0, 0, 1] * 16
    assert out[2] == [1000 + i for i in range(100)]
    assert_device_exception(out[3], 2)  # the second part, 80..109, runs past the device
    assert out[4] == [[90, 91, 92, 93, 94], [0, 1, 2], [40, 41]]
    assert out[5] == (20, 4)
    assert out[6] == [12.5, -1.0]
    assert out[7] == [0x0000, 0x4148, 0x0000, 0xBF80]
    assert out[8] == bytes.fromhex("0400020003")
    assert out[9] == bytes.fromhex("0000beef")
    assert_device_exception(out[10], 2)
    assert out[11] == [0, 1, 2]


def read_available(fd, wait):
    ready, _, _ = select.select([fd], [], [], wait)
    return os.read(fd, 1024) if ready else b""


def test_serial_vendor_function(pty_link):
    # An answer of an unknown function carries no length of its own: the silence after it ends
    # it. The far end of the line is driven by hand.
    assert peers.with_crc(bytes.fromhex("010300000001")) == bytes.fromhex("010300000001840a")
    far = os.open(pty_link.b, os.O_RDWR | os.O_NOCTTY)
    try:
        with tessaly.RtuTransport.open(pty_link.a, baud_rate=19200) as transport:
            client = transport.create_client(1)
            for data, answer, expected_outcome in [
                (b"\x01\x02", peers.with_crc(b"\x01\x41vendor"), b"vendor"),
                (b"", peers.with_crc(b"\x01\x41"), b""),
                (b"\x09", peers.with_crc(b"\x01\xc1\x04"), 4),
            ]:
                outcome = []

                def ask(data=data, outcome=outcome):
                    try:
                        outcome.append(client.request(0x41, data))
                    except tessaly.ModbusError as error:
                        outcome.append(error)

                thread = threading.Thread(target=ask)
                thread.start()
                assert read_available(far, 2.0) == peers.with_crc(b"\x01\x41" + data)
                os.write(far, answer)
                thread.join(5)
                if isinstance(expected_outcome, int):
                    assert_device_exception(outcome[0], expected_outcome)
                else:
                    assert outcome == [expected_outcome]
            assert not transport.has_pending_requests()
    finally:
        os.close(far)


# ---------------------------------------------------------------------------------------------
# Signatures

SIGNATURES = {
    "request": "(self, /, function_code, data=b'')",
    "read_range": "(self, /, address, count, table='holding')",
    "read_ranges": "(self, /, ranges, table='holding', gap=0)",
    "read_values": "(self, /, address, type, count=1, order='ABCD', table='holding', *, "
                   "length=None)",
    "write_values": "(self, /, address, type, values, order='ABCD', *, length=None)",
}


@pytest.mark.parametrize("cls", [tessaly.TcpModbusClient, tessaly.SerialModbusClient,
                                 tessaly.AsyncTcpModbusClient, tessaly.AsyncSerialModbusClient])
def test_signatures_and_docstrings(cls):
    for name, signature in SIGNATURES.items():
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == signature
        assert method.__doc__
    for name in ("max_registers", "max_bits"):
        assert getattr(cls, name).__doc__.startswith("The most ")
