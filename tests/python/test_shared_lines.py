"""Requests on shared lines, played against a device the test scripts: what a caller was told
failed never goes out, a unit that does not answer holds back only its own requests, a late
answer never answers another request (on the client transports and through the gateway's serial
and RTU-over-TCP downstreams), and a broken answer fails its request at once."""

import asyncio
import os
import socket
import struct
import threading
import time
import tty

import pytest

import peers
import tessaly
from test_gateway_plant import Gateway

PATIENCE = 10


def value(unit, address):
    return (unit * 1000 + address) & 0xFFFF


def rtu(unit, pdu):
    return peers.with_crc(bytes([unit]) + pdu)


def registers_pdu(unit, address, count):
    data = b"".join(struct.pack(">H", value(unit, address + i)) for i in range(count))
    return bytes([3, len(data)]) + data


class LineDevice:
    """Devices on one RTU line, played by a thread: each request (read holding registers or
    write single register, 8 bytes) is recorded, then `policy(unit, function, address)` says
    what to do: None answers at once as a device would, a number answers that many seconds
    later, "silent" answers nothing, and bytes are sent as they are."""

    def __init__(self, policy=lambda unit, function, address: None):
        self.policy = policy
        self.requests = []
        self._stop = threading.Event()

    def handle(self, request, write):
        unit, function, address, field = struct.unpack(">BBHH", request[:6])
        self.requests.append((unit, function, address))
        if function == 3:
            answer = rtu(unit, registers_pdu(unit, address, field))
        else:
            answer = request  # a write's echo
        action = self.policy(unit, function, address)
        if action == "silent":
            return
        if isinstance(action, bytes):
            write(action)
        elif action is None:
            write(answer)
        else:
            threading.Timer(action, write, args=(answer,)).start()

    def serve(self, read, write):
        buffer = b""
        while not self._stop.is_set():
            try:
                data = read()
            except OSError:
                return
            if not data:
                return
            buffer += data
            while len(buffer) >= 8:
                self.handle(buffer[:8], write)
                buffer = buffer[8:]

    def writes(self):
        return [r for r in self.requests if r[1] == 6]

    def stop(self):
        self._stop.set()


@pytest.fixture
def pty_device():
    """A LineDevice at the far end of a pseudo-terminal; `device.path` is the line to open."""
    far, near = os.openpty()
    tty.setraw(near)
    device = LineDevice()
    device.path = os.ttyname(near)

    def read():
        import select
        while not device._stop.is_set():
            if select.select([far], [], [], 0.1)[0]:
                return os.read(far, 1024)
        return b""

    thread = threading.Thread(target=device.serve, args=(read, lambda b: os.write(far, b)),
                              daemon=True)
    thread.start()
    yield device
    device.stop()
    thread.join(PATIENCE)
    os.close(far)
    os.close(near)


@pytest.fixture
def socket_device():
    """A LineDevice behind a TCP listener carrying RTU frames; `device.port` is where."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    listener.settimeout(0.2)
    device = LineDevice()
    device.port = listener.getsockname()[1]

    def accept():
        while not device._stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            conn.settimeout(0.2)

            def read(conn=conn):
                while not device._stop.is_set():
                    try:
                        return conn.recv(1024)
                    except socket.timeout:
                        continue
                return b""

            threading.Thread(target=device.serve, args=(read, conn.sendall), daemon=True).start()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield device
    device.stop()
    thread.join(PATIENCE)
    listener.close()


def started(function, *args):
    """Runs function(*args) on a thread; the result (or exception) of .result()."""
    import concurrent.futures
    pool = concurrent.futures.ThreadPoolExecutor(1)
    future = pool.submit(function, *args)
    pool.shutdown(wait=False)
    return future


# --- given up means never written -----------------------------------------------------------------

def test_a_write_that_timed_out_behind_a_busy_line_is_never_written(pty_device):
    pty_device.policy = lambda unit, function, address: 0.8 if function == 3 else None
    with tessaly.RtuTransport.open(pty_device.path, baud_rate=19200, timeout_ms=3000) as transport:
        client = transport.create_client(1)
        read = started(client.read_holding_registers, 0, 1)
        time.sleep(0.1)  # the read is on the line, answered in 0.8 s
        transport.set_request_timeout(300)
        with pytest.raises(tessaly.ModbusTimeout):
            client.write_register(5, 99)
        assert read.result(PATIENCE) == [1000]
        time.sleep(0.5)  # the line has been free for a while
        assert pty_device.writes() == []
        # The caller may try again: the device acts once.
        transport.set_request_timeout(3000)
        client.write_register(5, 99)
        assert pty_device.writes() == [(1, 6, 5)]


def test_an_asyncio_write_cancelled_while_queued_is_never_written(pty_device):
    pty_device.policy = lambda unit, function, address: 0.5 if function == 3 else None

    async def main():
        transport = await tessaly.AsyncRtuTransport.open(pty_device.path, baud_rate=19200,
                                                        timeout_ms=3000)
        client = transport.create_client(1)
        read = asyncio.ensure_future(client.read_holding_registers(0, 1))
        await asyncio.sleep(0.1)
        write = asyncio.ensure_future(client.write_register(5, 99))
        await asyncio.sleep(0.1)
        write.cancel()
        assert await read == [1000]
        await asyncio.sleep(0.5)
        transport.close()

    asyncio.run(main())
    assert pty_device.writes() == []


# --- a dead unit costs only its own time-out ---------------------------------------------------------

@pytest.mark.parametrize("form", ["blocking", "asyncio"])
def test_a_silent_unit_makes_no_request_to_another_unit_fail(pty_device, form):
    pty_device.policy = lambda unit, function, address: "silent" if unit == 1 else None
    cycles = 6

    def poll(read):
        healthy = []
        for _ in range(cycles):
            with pytest.raises(tessaly.ModbusTimeout):
                read(1)
            healthy.append((read(2), read(3)))
        return healthy

    if form == "blocking":
        with tessaly.RtuTransport.open(pty_device.path, baud_rate=19200,
                                       timeout_ms=200) as transport:
            healthy = poll(lambda unit: transport.create_client(unit).read_holding_registers(0, 1))
            counts = transport.counters()
    else:
        async def main():
            transport = await tessaly.AsyncRtuTransport.open(pty_device.path, baud_rate=19200,
                                                            timeout_ms=200)
            healthy = []
            for _ in range(cycles):
                with pytest.raises(tessaly.ModbusTimeout):
                    await transport.create_client(1).read_holding_registers(0, 1)
                healthy.append((await transport.create_client(2).read_holding_registers(0, 1),
                                await transport.create_client(3).read_holding_registers(0, 1)))
            counts = transport.counters()
            transport.close()
            return healthy, counts

        healthy, counts = asyncio.run(main())
    assert healthy == [([2000], [3000])] * cycles
    assert (counts["timeouts"], counts["answers"]) == (cycles, 2 * cycles)


def test_a_late_answer_is_dropped_and_holds_back_only_its_units_requests(pty_device):
    # Unit 1 answers its read of address 0 after the time-out; unit 2 answers at once.
    pty_device.policy = lambda unit, function, address: 0.45 if (unit, address) == (1, 0) else None
    with tessaly.RtuTransport.open(pty_device.path, baud_rate=19200, timeout_ms=300) as transport:
        with pytest.raises(tessaly.ModbusTimeout):
            transport.create_client(1).read_holding_registers(0, 2)
        # Another unit is served before the late answer comes; the same unit after it.
        assert transport.create_client(2).read_holding_registers(0, 2) == [2000, 2001]
        assert transport.create_client(1).read_holding_registers(100, 2) == [1100, 1101]
        assert transport.counters()["dropped_frames"] == 1


# --- the gateway's line downstreams ------------------------------------------------------------------

def line_gateway(kind, device, timeout_ms=300):
    def configure(gw):
        if kind == "serial":
            line = gw.add_serial_downstream(device.path, 19200)
        else:
            line = gw.add_rtu_over_tcp_downstream("127.0.0.1", device.port)
        for unit in (1, 2, 3):
            gw.add_unit_route(unit, line)
        gw.set_response_timeout(timeout_ms)
    return Gateway(configure)


@pytest.fixture(params=["serial", "rtu-over-tcp"])
def line_downstream(request):
    fixture = "pty_device" if request.param == "serial" else "socket_device"
    return request.param, request.getfixturevalue(fixture)


def test_gateway_never_hands_a_late_answer_to_the_next_request(line_downstream):
    kind, device = line_downstream
    device.policy = lambda unit, function, address: 0.45 if (unit, address) == (1, 0) else None
    gateway = line_gateway(kind, device)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port, timeout_ms=5000) as upstream:
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                upstream.create_client(1).read_holding_registers(0, 2)
            assert raised.value.args[1] == 0x0B
            assert upstream.create_client(1).read_holding_registers(100, 2) == [1100, 1101]
        counts = gateway.gateway.channel_counters()[0]
        assert (counts["timeouts"], counts["dropped_frames"]) == (1, 1)
    finally:
        gateway.stop()


def test_gateway_answers_a_broken_answer_with_0x0b_at_once(line_downstream):
    kind, device = line_downstream
    broken = bytearray(rtu(1, registers_pdu(1, 0, 2)))
    broken[-1] ^= 0xFF
    device.policy = lambda unit, function, address: bytes(broken) if address == 0 else None
    # A time-out far beyond the test's patience: the 0x0B must come from the broken answer.
    gateway = line_gateway(kind, device, timeout_ms=60_000)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port,
                                          timeout_ms=PATIENCE * 1000) as upstream:
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                upstream.create_client(1).read_holding_registers(0, 2)
            assert raised.value.args[1] == 0x0B
            assert upstream.create_client(1).read_holding_registers(7, 2) == [1007, 1008]
        counts = gateway.gateway.channel_counters()[0]
        assert (counts["rejected_frames"], counts["timeouts"]) == (1, 0)
    finally:
        gateway.stop()


def test_gateway_line_with_a_silent_unit_serves_the_others(line_downstream):
    kind, device = line_downstream
    device.policy = lambda unit, function, address: "silent" if unit == 1 else None
    gateway = line_gateway(kind, device)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port, timeout_ms=5000) as upstream:
            for _ in range(4):
                with pytest.raises(tessaly.ModbusDeviceException):
                    upstream.create_client(1).read_holding_registers(0, 1)
                assert upstream.create_client(2).read_holding_registers(0, 1) == [2000]
                assert upstream.create_client(3).read_holding_registers(0, 1) == [3000]
    finally:
        gateway.stop()


# --- opt-in isolation of a failing unit --------------------------------------------------------------

def test_an_isolated_unit_fails_at_once_and_is_probed_back(pty_device):
    dead = {1}
    pty_device.policy = lambda unit, function, address: "silent" if unit in dead else None
    states = []
    with tessaly.RtuTransport.open(pty_device.path, baud_rate=19200, timeout_ms=150) as transport:
        transport.set_unit_isolation(2, hold_ms=300, max_hold_ms=600)
        transport.on_unit_state(lambda unit, up: states.append((unit, up)))
        client = transport.create_client(1)
        for _ in range(2):
            with pytest.raises(tessaly.ModbusTimeout) as raised:
                client.read_holding_registers(0, 1)
            assert type(raised.value) is tessaly.ModbusTimeout
        sent = len(pty_device.requests)
        # Isolated: fails at once, unsent, with the unit named; other units are served.
        with pytest.raises(tessaly.ModbusUnitIsolated) as raised:
            client.read_holding_registers(0, 1)
        assert raised.value.args[1] == 1
        assert transport.create_client(2).read_holding_registers(0, 1) == [2000]
        assert len(pty_device.requests) == sent + 1
        # After the hold, one probe goes out; while it waits, others to the unit still fail.
        time.sleep(0.35)
        probe = started(client.read_holding_registers, 0, 1)
        time.sleep(0.05)
        with pytest.raises(tessaly.ModbusUnitIsolated):
            client.read_holding_registers(0, 1)
        with pytest.raises(tessaly.ModbusTimeout):
            probe.result(PATIENCE)
        # The unit comes back: the next probe (after a doubled hold) brings it up.
        dead.clear()
        with pytest.raises(tessaly.ModbusUnitIsolated):
            client.read_holding_registers(0, 1)
        time.sleep(0.65)
        assert client.read_holding_registers(0, 1) == [1000]
        assert client.read_holding_registers(1, 1) == [1001]
        counts = transport.counters()
    time.sleep(0.1)  # the callback runs on a runtime thread
    assert states == [(1, False), (1, True)]
    assert (counts["unit_isolations"], counts["isolated_requests"]) == (1, 3)


def test_an_isolated_unit_fails_at_once_in_asyncio(pty_device):
    pty_device.policy = lambda unit, function, address: "silent" if unit == 1 else None

    async def main():
        transport = await tessaly.AsyncRtuTransport.open(pty_device.path, baud_rate=19200,
                                                        timeout_ms=150)
        states = []
        transport.set_unit_isolation(1, hold_ms=10_000)
        transport.on_unit_state(lambda unit, up: states.append((unit, up)))
        client = transport.create_client(1)
        with pytest.raises(tessaly.ModbusTimeout):
            await client.read_holding_registers(0, 1)
        with pytest.raises(tessaly.ModbusUnitIsolated):
            await client.read_holding_registers(0, 1)
        assert await transport.create_client(2).read_holding_registers(0, 1) == [2000]
        await asyncio.sleep(0.05)
        transport.close()
        return states

    assert asyncio.run(main()) == [(1, False)]


@pytest.mark.parametrize("arguments, error", [
    ((1,), None),
    ((0,), None),
    ((2, 0), tessaly.ModbusInvalidArgument),
    ((2, 500, 100), tessaly.ModbusInvalidArgument),
    ((-1,), OverflowError),
    (("3",), TypeError),
])
def test_isolation_arguments(pty_device, arguments, error):
    with tessaly.RtuTransport.open(pty_device.path, baud_rate=19200) as transport:
        if error is None:
            transport.set_unit_isolation(*arguments)
        else:
            with pytest.raises(error):
                transport.set_unit_isolation(*arguments)


class UnitEvents(tessaly.GatewayEventHandler):
    def __init__(self):
        self.states = []

    def on_unit_state(self, channel, unit_id, up):
        self.states.append((channel, unit_id, up))


def test_gateway_isolates_a_dead_unit_on_its_line(line_downstream):
    kind, device = line_downstream
    device.policy = lambda unit, function, address: "silent" if unit == 1 else None
    events = UnitEvents()
    port = peers.free_port()
    gw = tessaly.TcpGateway(f"127.0.0.1:{port}", event_handler=events)
    line = (gw.add_serial_downstream(device.path, 19200) if kind == "serial"
            else gw.add_rtu_over_tcp_downstream("127.0.0.1", device.port))
    gw.add_unit_route(1, line)
    gw.add_unit_route(2, line)
    gw.set_response_timeout(150)
    gw.set_unit_isolation(2, hold_ms=60_000)
    from test_gateway import Running
    running = Running(gw)
    peers.wait_listening(port)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", port, timeout_ms=5000) as upstream:
            for _ in range(5):
                with pytest.raises(tessaly.ModbusDeviceException) as raised:
                    upstream.create_client(1).read_holding_registers(0, 1)
                assert raised.value.args[1] == 0x0B
                assert upstream.create_client(2).read_holding_registers(0, 1) == [2000]
        counts = gw.channel_counters()[0]
    finally:
        running.stop()
    assert sum(1 for r in device.requests if r[0] == 1) == 2  # the 3 others answered at once
    assert (counts["timeouts"], counts["unit_isolations"], counts["isolated_requests"]) == (2, 1, 3)
    assert events.states == [(0, 1, False)]
