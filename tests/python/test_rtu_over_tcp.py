"""RTU frames over TCP: our transports against pymodbus's TCP server with its RTU framer, our
servers against pymodbus's TCP client with that framer and against raw sockets, and the serial
line's rules (CRC, broadcasts, late answers) on a TCP connection."""

import asyncio
import socket
import threading
import time

import pytest
from pymodbus.client import AsyncModbusTcpClient, ModbusTcpClient
from pymodbus.framer import FramerType

import peers
import tessaly
from peers import with_crc


@pytest.fixture
def pymodbus_rtu_tcp():
    thread, port, device = peers.start_tcp_server(framer=FramerType.RTU, units=[1])
    yield port, device
    thread.stop()


def test_blocking_transport_against_pymodbus(pymodbus_rtu_tcp):
    port, _ = pymodbus_rtu_tcp
    with tessaly.RtuOverTcpTransport.connect("127.0.0.1", port, timeout_ms=1000) as transport:
        client = transport.create_client(1)
        assert isinstance(client, tessaly.SerialModbusClient)
        assert client.read_holding_registers(3, 4) == [3, 4, 5, 6]
        assert client.read_input_registers(0, 2) == [1000, 1001]
        assert client.read_discrete_inputs(0, 4) == [True, False, False, True]
        client.write_registers(10, [7, 8])
        client.write_coil(2, tessaly.CoilState.On)
        assert client.read_holding_registers(10, 2) == [7, 8]
        assert client.read_coils(0, 3) == [False, False, True]
        # More than one request's worth goes out one request after another.
        assert client.read_range(0, 100) == [*range(10), 7, 8, *range(12, 100)]
        with pytest.raises(tessaly.ModbusDeviceException) as raised:
            client.read_holding_registers(99, 5)
        assert raised.value.args[1] == 2


async def test_asyncio_transport_against_pymodbus(pymodbus_rtu_tcp):
    port, _ = pymodbus_rtu_tcp
    transport = await tessaly.AsyncRtuOverTcpTransport.connect("127.0.0.1", port)
    async with transport:
        client = transport.create_client(1)
        assert isinstance(client, tessaly.AsyncSerialModbusClient)
        # Requests made together still go one at a time, each answered with its own values.
        answers = await asyncio.gather(*(client.read_holding_registers(i, 3) for i in range(20)))
        assert answers == [[i, i + 1, i + 2] for i in range(20)]
        await client.write_register(50, 4242)
        assert await client.read_holding_registers(50, 1) == [4242]


@pytest.fixture(params=[tessaly.RtuOverTcpServer, tessaly.AsyncRtuOverTcpServer],
                ids=lambda c: c.__name__)
def store_server(request):
    """A store of 100 registers and coils served over RTU-over-TCP for units 1 and 4."""
    store = tessaly.DataStore(coils=100, holding=100)
    store.holding[:] = list(range(100))
    port = peers.free_port()
    server = request.param("127.0.0.1", {1: store, 4: store}, port=port)
    stop = peers.serve(server, port)
    yield server, store, port
    stop()


def test_pymodbus_client_against_our_servers(store_server):
    _, store, port = store_server
    client = ModbusTcpClient("127.0.0.1", port=port, framer=FramerType.RTU, timeout=2)
    assert client.connect()
    try:
        assert client.read_holding_registers(5, count=3, device_id=4).registers == [5, 6, 7]
        assert not client.write_registers(20, [11, 12], device_id=1).isError()
        assert store.holding[20:22] == [11, 12]
        assert not client.write_coil(7, True, device_id=1).isError()
        assert store.coils[7] is True
        answer = client.read_holding_registers(99, count=2, device_id=1)
        assert answer.isError() and answer.exception_code == 2
    finally:
        client.close()


async def test_asyncio_pymodbus_client_against_our_servers(store_server):
    _, _, port = store_server
    client = AsyncModbusTcpClient("127.0.0.1", port=port, framer=FramerType.RTU, timeout=2)
    assert await client.connect()
    try:
        for address in (0, 40, 90):
            answer = await client.read_holding_registers(address, count=10, device_id=1)
            assert answer.registers == list(range(address, address + 10))
    finally:
        client.close()


def exchange(sock, frame, expect_answer=True):
    sock.sendall(frame)
    sock.settimeout(0.3 if not expect_answer else 2)
    try:
        return sock.recv(300)
    except socket.timeout:
        return None


def test_the_serial_rules_hold_on_a_connection(store_server):
    """A frame whose CRC fails, a unit the server does not have and a broadcast get no answer; a
    good frame after them is answered at once."""
    _, store, port = store_server
    with socket.create_connection(("127.0.0.1", port)) as sock:
        good = with_crc(bytes([1, 3, 0, 2, 0, 2]))
        bad_crc = good[:-1] + bytes([good[-1] ^ 0xFF])
        assert exchange(sock, bad_crc, expect_answer=False) is None
        assert exchange(sock, with_crc(bytes([9, 3, 0, 2, 0, 2])), expect_answer=False) is None
        assert exchange(sock, with_crc(bytes([0, 6, 0, 30, 0, 99])), expect_answer=False) is None
        assert exchange(sock, good) == with_crc(bytes([1, 3, 4, 0, 2, 0, 3]))
        # A request split across segments is put together as on a line.
        sock.sendall(good[:3])
        time.sleep(0.05)
        assert exchange(sock, good[3:]) == with_crc(bytes([1, 3, 4, 0, 2, 0, 3]))


def test_guard_rails_on_an_rtu_over_tcp_server():
    store = tessaly.DataStore(holding=10)
    port = peers.free_port()
    server = tessaly.RtuOverTcpServer("127.0.0.1", store, port=port)
    server.set_guard(max_connections=1, idle_timeout_ms=300)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    peers.wait_listening(port)
    try:
        with tessaly.RtuOverTcpTransport.connect("127.0.0.1", port) as transport:
            assert transport.create_client(1).read_holding_registers(0, 2) == [0, 0]
            with socket.create_connection(("127.0.0.1", port)) as extra:
                extra.settimeout(2)
                assert extra.recv(10) == b""  # refused beyond the limit: closed at once
            time.sleep(0.6)  # idle beyond the time-out: the server closes it
            with pytest.raises(tessaly.ModbusConnectionError):
                transport.create_client(1).read_holding_registers(0, 2)
        counts = server.connection_counts()
        assert counts["refused_limit"] == 1 and counts["closed_idle"] == 1
    finally:
        server.stop()
        thread.join(5)


class LateDevice:
    """A raw RTU-over-TCP device that answers its first request late and every other one at
    once, each answer carrying the request's start address as its one register."""

    def __init__(self, delay):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.delay = delay
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conn, _ = self.listener.accept()
        with conn:
            first = True
            while True:
                request = conn.recv(64)
                if not request:
                    return
                if first:
                    time.sleep(self.delay)
                    first = False
                conn.sendall(with_crc(bytes([request[0], 3, 2, request[2], request[3]])))

    def close(self):
        self.listener.close()


def test_a_late_answer_is_never_taken_for_the_next_request():
    # Given up after 0.2 s, the request keeps the line until its answer comes at 0.3 s (or the
    # line is silent for another 0.2 s).
    device = LateDevice(delay=0.3)
    try:
        with tessaly.RtuOverTcpTransport.connect("127.0.0.1", device.port) as transport:
            client = transport.create_client(1)
            transport.set_request_timeout(200)
            with pytest.raises(tessaly.ModbusTimeout):
                client.read_holding_registers(7, 1)
            transport.set_request_timeout(2000)
            # The line stays reserved until the late answer (for address 7) has come and gone.
            assert client.read_holding_registers(8, 1) == [8]
    finally:
        device.close()


class OneAnswerDevice(peers._Listener):
    """A raw RTU-over-TCP device that answers one request per connection, with the
    connection's number, then closes it."""

    def _serve(self, conn):
        number = self.connections.index(conn) + 1
        with conn:
            request = conn.recv(64)
            if request:
                conn.sendall(with_crc(bytes([request[0], 3, 2, 0, number])))


def test_connection_failures_and_reconnection():
    with pytest.raises(tessaly.ModbusConnectionError) as raised:
        tessaly.RtuOverTcpTransport.connect("127.0.0.1", peers.free_port())
    assert isinstance(raised.value.__cause__, ConnectionRefusedError)

    device = OneAnswerDevice()
    try:
        with tessaly.RtuOverTcpTransport.connect("127.0.0.1", device.port) as transport:
            client = transport.create_client(1)
            assert client.read_holding_registers(0, 1) == [1]
            time.sleep(0.1)  # the device has closed the connection meanwhile
            # Without reconnection the loss is final.
            with pytest.raises(tessaly.ModbusConnectionError):
                client.read_holding_registers(0, 1)
            with pytest.raises(tessaly.ModbusConnectionError):
                client.read_holding_registers(0, 1)
        with tessaly.RtuOverTcpTransport.connect("127.0.0.1", device.port) as transport:
            transport.set_reconnect(True, delay_ms=10, max_delay_ms=50)
            client = transport.create_client(1)
            for expected in (2, 3, 4):  # each on a connection of its own, none failing
                assert client.read_holding_registers(0, 1) == [expected]
                time.sleep(0.1)
            assert transport.counters()["connection_losses"] == 2
    finally:
        device.close()
