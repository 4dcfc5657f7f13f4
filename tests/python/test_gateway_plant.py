"""The gateway in a plant: serial, RTU-over-TCP and TLS downstreams, a TLS listener, unit
remapping, several requests at once on a TCP downstream, 0x0A for a downstream that cannot be
reached, the response time-out and the channel counters."""

import concurrent.futures
import contextlib
import socket
import tempfile
import threading
import time

import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.framer import FramerType
from pymodbus.server import ModbusSerialServer

import peers
import tessaly
from test_gateway import Running


def store(first):
    """A store whose holding registers 0..99 hold first, first + 1, ..."""
    registers = tessaly.DataStore(holding=100)
    registers.holding[:] = [first + i for i in range(100)]
    return registers


class Gateway(Running):
    """A blocking gateway on a free port, configured by `configure`, serving on a thread."""

    def __init__(self, configure):
        self.port = peers.free_port()
        gateway = tessaly.TcpGateway(f"127.0.0.1:{self.port}")
        configure(gateway)
        super().__init__(gateway)
        peers.wait_listening(self.port)


@pytest.fixture
def serial_devices():
    """Two lines: our SerialServer (units 1 and 2) and pymodbus's RTU server (unit 1)."""
    # Port paths are limited to 64 bytes, so the links live in short directories.
    ours_line, theirs_line = (peers.PtyLink(tempfile.mkdtemp(prefix="ty", dir="/tmp"))
                              for _ in range(2))
    server = tessaly.SerialServer(ours_line.b, {1: store(100), 2: store(200)}, baud_rate=115200)

    def serve():
        with contextlib.suppress(tessaly.ModbusConnectionError):
            server.serve_forever()  # until the line goes away with its socat

    threading.Thread(target=serve, daemon=True).start()
    context, _ = peers.make_context(units=[1])
    pymodbus = peers.ServerThread(lambda: ModbusSerialServer(
        context, framer=FramerType.RTU, port=theirs_line.b, baudrate=115200))
    time.sleep(0.3)
    yield ours_line.a, theirs_line.a
    pymodbus.stop()
    ours_line.close()
    theirs_line.close()


def test_serial_downstreams_with_remapped_units(serial_devices):
    ours, theirs = serial_devices

    def configure(gw):
        line = gw.add_serial_downstream(ours, 115200)
        other = gw.add_serial_downstream(theirs, baud_rate=115200, mode="rtu", parity="none")
        gw.add_unit_route(7, line, downstream_unit=1)   # upstream 7 → unit 1 on the line
        gw.add_unit_route(8, line, downstream_unit=2)
        gw.add_unit_route(9, other, downstream_unit=1)

    gateway = Gateway(configure)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port) as transport:
            assert transport.create_client(7).read_holding_registers(0, 3) == [100, 101, 102]
            assert transport.create_client(8).read_holding_registers(5, 2) == [205, 206]
            assert transport.create_client(9).read_holding_registers(0, 3) == [0, 1, 2]
            transport.create_client(7).write_register(10, 4242)
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                transport.create_client(7).read_holding_registers(99, 5)
            assert raised.value.args[1] == 2  # the device's own exception passes through
        client = ModbusTcpClient("127.0.0.1", port=gateway.port, timeout=3, retries=0)
        assert client.connect()
        try:
            answer = client.read_holding_registers(10, count=1, device_id=7)
            assert answer.registers == [4242] and answer.dev_id == 7  # with the upstream unit
        finally:
            client.close()
        counters = gateway.gateway.channel_counters()
        assert [c["kind"] for c in counters] == ["serial", "serial"]
        assert counters[0]["target"] == ours and counters[0]["answered"] == 5
        assert counters[1]["answered"] == 1 and counters[1]["latency_max"] > 0
    finally:
        gateway.stop()


def test_rtu_over_tcp_and_tls_downstreams_and_a_tls_listener(tmp_path):
    pki = peers.Pki(tmp_path)
    rtu_port, tls_port = peers.free_port(), peers.free_port()
    stops = [
        peers.serve(tessaly.RtuOverTcpServer("127.0.0.1", store(300), port=rtu_port), rtu_port),
        peers.serve(tessaly.TlsServer("127.0.0.1", store(400), port=tls_port, cafile=pki.ca,
                                      **pki.server), tls_port),
    ]

    def configure(gw):
        converter = gw.add_rtu_over_tcp_downstream("127.0.0.1", rtu_port)
        secure = gw.add_tls_downstream("127.0.0.1", tls_port, cafile=pki.ca, **pki.operator)
        gw.add_unit_route(1, converter)
        gw.add_unit_route(2, secure, downstream_unit=1)
        gw.set_tls(pki.server["certfile"], pki.server["keyfile"], cafile=pki.ca)

    gateway = Gateway(configure)
    try:
        with tessaly.TlsTransport.connect("127.0.0.1", gateway.port, cafile=pki.ca,
                                          **pki.viewer) as transport:
            assert transport.create_client(1).read_holding_registers(0, 2) == [300, 301]
            assert transport.create_client(2).read_holding_registers(0, 2) == [400, 401]
        # A plain client gets nothing from a TLS listener.
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port, timeout_ms=300) as plain:
            with pytest.raises((tessaly.ModbusTimeout, tessaly.ModbusConnectionError)):
                plain.create_client(1).read_holding_registers(0, 1)
    finally:
        gateway.stop()
        for stop in stops:
            stop()


def test_concurrent_clients_through_a_pipelining_downstream_get_their_own_answers():
    port = peers.free_port()
    stop = peers.serve(tessaly.TcpServer("127.0.0.1", store(0), port=port), port)

    def configure(gw):
        gw.add_unit_route(1, gw.add_tcp_downstream("127.0.0.1", port, max_in_flight=8))

    gateway = Gateway(configure)

    def client(offset):
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port) as transport:
            unit = transport.create_client(1)
            for i in range(200):
                address = (offset * 7 + i) % 90
                assert unit.read_holding_registers(address, 3) == [address, address + 1,
                                                                   address + 2]
        return True

    try:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            assert all(pool.map(client, range(8)))
        counters = gateway.gateway.channel_counters()[0]
        assert counters["forwarded"] == counters["answered"] == 1600
        assert counters["timeouts"] == counters["unavailable"] == 0
    finally:
        gateway.stop()
        stop()


class RawDevice(peers._Listener):
    """A Modbus TCP device on a plain socket that answers every read at once with zeros, each
    answer in a send of its own (Nagle's algorithm on), and can go away for good."""

    def _serve(self, conn):
        for request in peers.tcp_frames(conn):
            count = int.from_bytes(request[10:12], "big")
            conn.sendall(request[:4] + (3 + 2 * count).to_bytes(2, "big") + request[6:8] +
                         bytes([2 * count]) + bytes(2 * count))


def test_answers_held_by_a_device_that_keeps_nagle_on_come_without_the_delayed_ack():
    # The device sends each answer at once; its second answer waits (Nagle's algorithm) until
    # the gateway acknowledges the first. With no further request to carry the acknowledgement,
    # the gateway must send it itself, not leave it to the 40 ms delayed-ACK timer.
    device = RawDevice()

    def configure(gw):
        gw.add_unit_route(1, gw.add_tcp_downstream("127.0.0.1", device.port, max_in_flight=8))

    gateway = Gateway(configure)
    upstream = [socket.create_connection(("127.0.0.1", gateway.port)) for _ in range(8)]
    try:
        rounds = []
        for n in range(12):
            started = time.monotonic()
            for i, conn in enumerate(upstream):
                conn.sendall(bytes([0, n, 0, 0, 0, 6, 1, 3, 0, i, 0, 1]))
            for i, conn in enumerate(upstream):
                assert conn.recv(64) == bytes([0, n, 0, 0, 0, 5, 1, 3, 2, 0, 0])
            rounds.append(time.monotonic() - started)
        # Past the connection's first segments, which the kernel acknowledges at once anyway:
        # held answers would cost at least 40 ms a round.
        assert sum(rounds[4:]) < 0.16, rounds
    finally:
        for conn in upstream:
            conn.close()
        gateway.stop()
        device.close()


def test_unreachable_and_silent_downstreams():
    silent = socket.create_server(("127.0.0.1", 0))
    device = RawDevice()
    device_port = device.port

    def configure(gw):
        gw.add_unit_route(1, gw.add_tcp_downstream("127.0.0.1", device_port))
        gw.add_unit_route(2, gw.add_tcp_downstream("127.0.0.1", silent.getsockname()[1]))
        gw.set_response_timeout(200)

    gateway = Gateway(configure)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port, timeout_ms=3000) as t:
            assert t.create_client(1).read_holding_registers(0, 1) == [0]
            started = time.monotonic()
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                t.create_client(2).read_holding_registers(0, 1)
            assert raised.value.args[1] == 0x0B
            assert 0.15 < time.monotonic() - started < 1.0  # the gateway's time-out, not 1 s
            device.close()  # the device goes away: its connection ends, connecting is refused
            time.sleep(0.1)
            for _ in range(2):
                started = time.monotonic()
                with pytest.raises(tessaly.ModbusDeviceException) as raised:
                    t.create_client(1).read_holding_registers(0, 1)
                assert raised.value.args[1] == 0x0A  # gateway path unavailable, at once
                assert time.monotonic() - started < 0.15
        counters = gateway.gateway.channel_counters()
        assert (counters[0]["answered"], counters[0]["unavailable"]) == (1, 2)
        assert (counters[1]["timeouts"], counters[1]["answered"]) == (1, 0)
    finally:
        gateway.stop()
        silent.close()


def test_gateway_configuration_errors(tmp_path):
    gw = tessaly.TcpGateway("127.0.0.1:1")
    cases = [
        (lambda: gw.add_tcp_downstream("127.0.0.1", 502, max_in_flight=0),
         tessaly.ModbusInvalidArgument, "1..1000"),
        (lambda: gw.add_tcp_downstream("127.0.0.1", 502, 4), TypeError, "positional"),
        (lambda: gw.add_unit_route(1, 0, downstream_unit=250), ValueError, "0..=247"),
        (lambda: gw.set_response_timeout(0), tessaly.ModbusInvalidArgument, "at least 1"),
        (lambda: gw.add_serial_downstream("/dev/null", parity="mark"), tessaly.ModbusConfigError,
         "parity"),
        (lambda: gw.add_serial_downstream("/dev/null", mode="binary"), tessaly.ModbusConfigError,
         "serial mode"),
        (lambda: gw.add_serial_downstream("/dev/null", rs485={"delay": 1}), TypeError, "delay"),
        (lambda: gw.add_tls_downstream("127.0.0.1", cafile=str(tmp_path / "none.pem")),
         tessaly.ModbusConfigError, "cannot read"),
        (lambda: gw.set_tls(str(tmp_path / "none.pem"), str(tmp_path / "none.key")),
         tessaly.ModbusConfigError, "cannot read"),
    ]
    gw.add_tcp_downstream("127.0.0.1", 502)
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()


def test_a_serial_downstream_that_cannot_be_opened_names_its_device():
    gw = tessaly.TcpGateway(f"127.0.0.1:{peers.free_port()}")
    missing = "/dev/ttyNoSuchLine"
    gw.add_unit_route(1, gw.add_serial_downstream(missing))
    with pytest.raises(ConnectionError, match=f"downstream connect to {missing} failed") as raised:
        gw.serve_forever()
    assert isinstance(raised.value.__cause__, FileNotFoundError)
