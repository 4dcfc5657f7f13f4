"""Transport features against real peers: the in-flight limit, broadcasts, reconnection, the
connection state, counters and frame tracing, blocking and asyncio, over TCP and RTU lines.

Each test body is a coroutine; a blocking transport's calls simply return their result there,
so one body covers both forms (see `done`)."""

import asyncio
import concurrent.futures
import contextlib
import inspect
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from pymodbus import FramerType
from pymodbus.server import ModbusSerialServer

import peers
import tessaly
from tessaly import CoilState

On, Off = CoilState.On, CoilState.Off

# Hang guard for anything waited on in this module; never a measure of speed.
PATIENCE = 10


async def done(value):
    """What a call gave: a blocking transport's result as it is, an asyncio one's awaited."""
    return await value if inspect.isawaitable(value) else value


def in_background(is_async, call, *args):
    """A call running while the test goes on: an asyncio call as a task, a blocking one on a
    thread."""
    if is_async:
        return asyncio.ensure_future(call(*args))
    return asyncio.ensure_future(asyncio.to_thread(call, *args))


async def until(condition, seconds=PATIENCE):
    """Waits (bounded) for something another thread or the loop does."""
    for _ in range(int(seconds * 100)):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the condition never held")


def frame(kind, pdu_hex, unit=1, transaction=1):
    """One whole frame as it travels on a TCP connection or an RTU line."""
    pdu = bytes.fromhex(pdu_hex)
    if kind == "tcp":
        return (transaction.to_bytes(2, "big") + b"\0\0" + (len(pdu) + 1).to_bytes(2, "big")
                + bytes([unit]) + pdu)
    body = bytes([unit]) + pdu
    return peers.with_crc(body)


class Device:
    """Where a device is (a loopback port, or a line's path) and how a transport reaches it."""

    def __init__(self, kind, address):
        self.kind = kind
        self.address = address
        self.peer = f"127.0.0.1:{address}" if kind == "tcp" else address

    def open(self, is_async, **options):
        if self.kind == "tcp":
            cls = tessaly.AsyncTcpTransport if is_async else tessaly.TcpTransport
            return cls.connect("127.0.0.1", self.address, **options)
        cls = tessaly.AsyncRtuTransport if is_async else tessaly.RtuTransport
        return cls.open(self.address, baud_rate=19200, **options)


@pytest.fixture(params=["blocking", "asyncio"])
def is_async(request):
    return request.param == "asyncio"


@pytest.fixture(params=["tcp", "rtu"])
def device(request):
    """A pymodbus device over TCP, or on the far end of an RTU line."""
    if request.param == "tcp":
        port, _ = request.getfixturevalue("pymodbus_tcp")
        return Device("tcp", port)
    link = request.getfixturevalue("pty_link")
    thread, _ = peers.start_serial_server(link.b, FramerType.RTU)
    request.addfinalizer(thread.stop)
    return Device("rtu", link.a)


@pytest.fixture(params=["tcp", "rtu"])
def silent_device(request):
    """A peer that never answers: a TCP listener, or a line nobody listens on."""
    if request.param == "tcp":
        return Device("tcp", request.getfixturevalue("silent_server").port)
    return Device("rtu", request.getfixturevalue("pty_link").a)


# ------------------------------------------------------------------------------------------
# Arguments

@pytest.mark.parametrize("call, error", [
    (lambda t: t.set_max_in_flight(0), tessaly.ModbusInvalidArgument),
    (lambda t: t.set_max_in_flight(1001), tessaly.ModbusInvalidArgument),
    (lambda t: t.set_max_in_flight(-1), OverflowError),
    (lambda t: t.set_max_in_flight(1.0), TypeError),
    (lambda t: t.set_max_in_flight("1"), TypeError),
    (lambda t: t.set_max_in_flight(None), TypeError),
    (lambda t: t.create_broadcast_client(-1), OverflowError),
    (lambda t: t.create_broadcast_client("100"), TypeError),
    (lambda t: t.on_state_change(42), TypeError),
    (lambda t: t.on_state_change(), TypeError),
    (lambda t: t.set_tracing(), TypeError),
    (lambda t: t.set_reconnect(True, 500, 100), tessaly.ModbusInvalidArgument),
    (lambda t: t.set_reconnect(True, delay_ms=10001), tessaly.ModbusInvalidArgument),
    (lambda t: t.set_reconnect(False, max_delay_ms=99), tessaly.ModbusInvalidArgument),
    (lambda t: t.set_reconnect(True, -1), OverflowError),
    (lambda t: t.set_reconnect(True, max_delay_ms="1"), TypeError),
    (lambda t: t.set_reconnect(), TypeError),
])
def test_setting_errors(call, error, stream_server):
    with tessaly.TcpTransport.connect("127.0.0.1", stream_server.port) as transport:
        with pytest.raises(error):
            call(transport)


# ------------------------------------------------------------------------------------------
# In-flight limit

@pytest.mark.parametrize("limit", [None, 1000, 1])
async def test_pymodbus_answers_a_burst_only_one_request_at_a_time(pymodbus_tcp, limit):
    # pymodbus answers only the first of several requests that reach it together; 1000 is the
    # default.
    port, _ = pymodbus_tcp
    async with await tessaly.AsyncTcpTransport.connect("127.0.0.1", port) as transport:
        transport.set_request_timeout(300)
        if limit is not None:
            transport.set_max_in_flight(limit)
        client = transport.create_client(1)
        outcomes = await asyncio.gather(*(client.read_holding_registers(i, 1) for i in range(50)),
                                        return_exceptions=True)
    answered = {i: o for i, o in enumerate(outcomes) if not isinstance(o, BaseException)}
    assert all(answer == [i] for i, answer in answered.items())
    if limit == 1:
        assert len(answered) == 50
    else:
        failed = [o for o in outcomes if isinstance(o, BaseException)]
        assert failed and all(isinstance(o, tessaly.ModbusTimeout) for o in failed)


def test_blocking_threads_against_pymodbus_with_limit_one(pymodbus_tcp):
    port, _ = pymodbus_tcp
    with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
        transport.set_max_in_flight(1)
        transport.set_request_timeout(PATIENCE * 1000)
        client = transport.create_client(1)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda i: client.read_holding_registers(i, 1), range(40)))
    assert answers == [[i] for i in range(40)]


class IgnoresFirstRequest(peers.StreamServer):
    """Never answers the first request it gets; answers every later read of holding registers
    with address + 1 per register. Keeps every frame it got."""

    def __init__(self):
        self.frames = []
        super().__init__()

    def _serve(self, conn):
        for request in peers.tcp_frames(conn):
            self.frames.append(request)
            if len(self.frames) == 1:
                continue
            address = int.from_bytes(request[8:10], "big")
            count = int.from_bytes(request[10:12], "big")
            body = b"".join((address + i + 1).to_bytes(2, "big") for i in range(count))
            pdu = bytes([3, len(body)]) + body
            with contextlib.suppress(OSError):
                conn.sendall(request[:4] + (len(pdu) + 1).to_bytes(2, "big") + request[6:7] + pdu)


@pytest.fixture
def ignores_first():
    server = IgnoresFirstRequest()
    yield server
    server.close()


@pytest.mark.parametrize("give_up", ["time-out", "cancellation"])
async def test_a_request_given_up_frees_the_limit_for_the_one_waiting(ignores_first, give_up):
    transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", ignores_first.port)
    async with transport:
        transport.set_max_in_flight(1)
        client = transport.create_client(1)
        # The time-out is taken when a request is made: the first gets a short one (or none).
        if give_up == "time-out":
            transport.set_request_timeout(300)
        else:
            transport.clear_request_timeout()
        first = asyncio.ensure_future(client.read_holding_registers(0, 1))
        transport.set_request_timeout(2000)
        second = asyncio.ensure_future(client.read_holding_registers(5, 1))
        await until(lambda: len(ignores_first.frames) == 1)
        if give_up == "cancellation":
            first.cancel()
        with pytest.raises(tessaly.ModbusTimeout if give_up == "time-out"
                           else asyncio.CancelledError):
            await first
        assert await second == [6]
        assert [f[8:12] for f in ignores_first.frames] == [bytes.fromhex("00000001"),
                                                           bytes.fromhex("00050001")]
        assert transport.counters()["timeouts"] == (1 if give_up == "time-out" else 0)


def test_blocking_time_out_frees_the_limit_for_the_caller_waiting(ignores_first):
    with tessaly.TcpTransport.connect("127.0.0.1", ignores_first.port) as transport:
        transport.set_max_in_flight(1)
        transport.set_request_timeout(300)
        client = transport.create_client(1)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first = pool.submit(client.read_holding_registers, 0, 1)
            asyncio.run(until(lambda: len(ignores_first.frames) == 1))
            transport.set_request_timeout(PATIENCE * 1000)
            second = pool.submit(client.read_holding_registers, 5, 1)
            with pytest.raises(tessaly.ModbusTimeout):
                first.result(PATIENCE)
            assert second.result(PATIENCE) == [6]
        # And from this thread, on the direct path.
        assert client.read_holding_registers(7, 1) == [8]


# ------------------------------------------------------------------------------------------
# Broadcasts

class Memory(tessaly.ModbusApp):
    def __init__(self):
        self.registers = [0] * 20
        self.coils = [Off] * 20

    def handle_read_holding_registers(self, address, count):
        return self.registers[address:address + count]

    def handle_read_coils(self, address, count):
        return self.coils[address:address + count]

    def handle_write_register(self, address, value):
        self.registers[address] = value

    def handle_write_registers(self, address, values):
        self.registers[address:address + len(values)] = values

    def handle_write_coil(self, address, value):
        self.coils[address] = value

    def handle_write_coils(self, address, values):
        self.coils[address:address + len(values)] = values

    def handle_mask_write_register(self, address, and_mask, or_mask):
        self.registers[address] = (self.registers[address] & and_mask) | (or_mask & ~and_mask)


class ServerThread:
    """A tessaly TcpServer serving `app` on a thread."""

    def __init__(self, app, **kwargs):
        self.port = peers.free_port()
        self.server = tessaly.TcpServer("127.0.0.1", app, port=self.port, **kwargs)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        peers.wait_listening(self.port)

    def stop(self):
        self.server.stop()
        self.thread.join(PATIENCE)


def start_broadcast_serial_server(path):
    """A pymodbus RTU device (unit 1) that acts on broadcasts."""
    context, _ = peers.make_context(units=[1])
    thread = peers.ServerThread(lambda: ModbusSerialServer(
        context, framer=FramerType.RTU, port=path, baudrate=19200, ignore_missing_devices=True,
        broadcast_enable=True))
    time.sleep(0.2)  # the server opens its port on its loop
    return thread


@pytest.fixture(params=["tcp", "rtu"])
def broadcast_device(request):
    """(device, its unit id): a tessaly TcpServer, which serves its unit (5) and broadcasts
    (unit 0) only, or a pymodbus RTU device, unit 1, that acts on broadcasts."""
    if request.param == "tcp":
        server = ServerThread(Memory(), unit_id=5)
        request.addfinalizer(server.stop)
        return Device("tcp", server.port), 5
    link = request.getfixturevalue("pty_link")
    request.addfinalizer(start_broadcast_serial_server(link.b).stop)
    return Device("rtu", link.a), 1


# (a broadcast write, a read through the device's own unit, what that read gives after it).
BROADCAST_WRITES = [
    (lambda c: c.write_register(3, 77), lambda c: c.read_holding_registers(3, 1), [77]),
    (lambda c: c.write_registers(4, [5, 6]), lambda c: c.read_holding_registers(4, 2), [5, 6]),
    (lambda c: c.mask_write_register(4, 0x00F0, 0x0003), lambda c: c.read_holding_registers(4, 1),
     [3]),
    (lambda c: c.write_coil(2, On), lambda c: c.read_coils(2, 1), [On]),
    (lambda c: c.write_coils(5, [On, Off, On]), lambda c: c.read_coils(5, 3), [On, Off, On]),
    (lambda c: c.write_values(8, "float32", 12.5), lambda c: c.read_holding_registers(8, 2),
     [0x4148, 0]),
    (lambda c: c.request(6, bytes.fromhex("000a 0063")), lambda c: c.read_holding_registers(10, 1),
     [99]),
]


async def test_broadcast_writes_reach_the_device_and_wait_for_no_answer(broadcast_device,
                                                                        is_async):
    device, unit = broadcast_device
    transport = await done(device.open(is_async))
    try:
        transport.set_request_timeout(PATIENCE * 1000)
        # Long enough for pymodbus's device to take each frame alone: it drops frames that reach
        # it together.
        broadcast = transport.create_broadcast_client(turnaround_ms=100)
        assert type(broadcast) is type(transport.create_client(unit))
        client = transport.create_client(unit)
        for write, read, expected in BROADCAST_WRITES:
            # The device acts on it; an answer is neither awaited nor taken (tessaly's TCP
            # server answers unit 0, pymodbus's serial one does not).
            assert await done(write(broadcast)) is None
            assert await done(read(client)) == expected
        counts = transport.counters()
        assert counts["requests"] == 2 * len(BROADCAST_WRITES)
        assert counts["answers"] == len(BROADCAST_WRITES)
        assert counts["timeouts"] == 0
    finally:
        await done(transport.close())


def test_broadcast_frame_on_the_line_is_for_unit_zero(pty_link):
    far = os.open(pty_link.b, os.O_RDWR | os.O_NOCTTY)
    try:
        with tessaly.RtuTransport.open(pty_link.a, baud_rate=19200) as transport:
            broadcast = transport.create_broadcast_client()
            assert broadcast.write_register(1, 2) is None  # nobody answers, nothing is awaited
            assert os.read(far, 64) == frame("rtu", "06 0001 0002", unit=0)
    finally:
        os.close(far)


BROADCAST_READS = [
    lambda c: c.read_coils(0, 1),
    lambda c: c.read_discrete_inputs(0, 1),
    lambda c: c.read_holding_registers(0, 1),
    lambda c: c.read_input_registers(0, 1),
    lambda c: c.read_write_registers(0, 1, 0, [1]),
    lambda c: c.read_fifo_queue(0),
    lambda c: c.read_file_record([(1, 0, 1)]),
    lambda c: c.read_exception_status(),
    lambda c: c.get_event_counter(),
    lambda c: c.diagnostics(0, [1]),
    lambda c: c.get_comm_event_log(),
    lambda c: c.report_server_id(),
    lambda c: c.get_device_identification(),
    lambda c: c.read_range(0, 300),
    lambda c: c.read_ranges([(0, 1), (200, 1)]),
    lambda c: c.read_values(0, "float32"),
]


async def test_broadcast_reads_are_refused_before_anything_is_sent(stream_server, is_async):
    transport = await done(Device("tcp", stream_server.port).open(is_async))
    try:
        broadcast = transport.create_broadcast_client()
        for read in BROADCAST_READS:
            with pytest.raises(tessaly.ModbusInvalidArgument):
                await done(read(broadcast))
        assert transport.counters()["requests"] == 0
    finally:
        await done(transport.close())


# ------------------------------------------------------------------------------------------
# Reconnection and connection state

SERVER_SCRIPT = textwrap.dedent("""
    import sys, time, tessaly

    class Device(tessaly.ModbusApp):
        def handle_read_holding_registers(self, address, count):
            if address == 99:
                print("stalled", flush=True)
                time.sleep(60)
            return [address + i for i in range(count)]

    tessaly.TcpServer("127.0.0.1", Device(), port=int(sys.argv[1])).serve_forever()
""")


def refused(server_process, request):
    """What a request says when its connection cannot be made again: the request, the peer and
    the system's reason."""
    return (f"^unit 1, {re.escape(request)}: cannot connect to "
            f"{re.escape(server_process.device.peer)}: Connection refused$")


def closed(server_process, request):
    """What a request says on a connection that stays closed."""
    return (f"^unit 1, {re.escape(request)}: the connection to "
            f"{re.escape(server_process.device.peer)} is closed")


class ServerProcess:
    """A tessaly TcpServer in a process of its own, on one port, killed and started again at
    will. Reading address 99 stalls it (it says "stalled" first)."""

    def __init__(self):
        self.port = peers.free_port()
        self.device = Device("tcp", self.port)
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen([sys.executable, "-c", SERVER_SCRIPT, str(self.port)],
                                        stdout=subprocess.PIPE, text=True)
        peers.wait_listening(self.port)

    def wait_stalled(self):
        assert self.process.stdout.readline().strip() == "stalled"

    def kill(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait(PATIENCE)
            self.process.stdout.close()
            self.process = None


@pytest.fixture
def server_process():
    server = ServerProcess()
    yield server
    server.kill()


async def test_reconnection_after_the_server_comes_back(server_process, is_async):
    transport = await done(server_process.device.open(is_async))
    transport.set_reconnect(True, delay_ms=50, max_delay_ms=50)
    seen = []
    transport.on_state_change(lambda connected: seen.append((connected, threading.get_ident())))
    client = transport.create_client(1)
    assert transport.connected
    assert await done(client.read_holding_registers(0, 2)) == [0, 1]
    # A request in flight when the server goes fails.
    stalled = in_background(is_async, client.read_holding_registers, 99, 1)
    await asyncio.to_thread(server_process.wait_stalled)
    server_process.kill()
    with pytest.raises(tessaly.ModbusConnectionError):
        await stalled
    assert not transport.connected
    # The next request tries to connect again, and fails while the server is away.
    with pytest.raises(tessaly.ModbusConnectionError,
                       match=refused(server_process, "read_holding_registers(0, 2)")):
        await done(client.read_holding_registers(0, 2))
    server_process.start()
    await asyncio.sleep(0.1)  # past the next attempt's due time (50 ms at most)
    assert await done(client.read_holding_registers(2, 2)) == [2, 3]
    assert transport.connected
    await until(lambda: len(seen) == 2)
    assert transport.counters()["connection_losses"] == 1
    await done(transport.close())
    assert not transport.connected
    await until(lambda: len(seen) == 3)
    assert [connected for connected, _ in seen] == [False, True, False]
    # Blocking transports call back on a runtime thread, asyncio ones on the loop's.
    here = threading.get_ident()
    assert all((thread == here) == is_async for _, thread in seen)


@pytest.mark.parametrize("turned_off", [False, True])
async def test_without_reconnection_a_lost_connection_stays_lost(server_process, is_async,
                                                                 turned_off):
    transport = await done(server_process.device.open(is_async))
    if turned_off:
        transport.set_reconnect(True)
        transport.set_reconnect(False)
    client = transport.create_client(1)
    assert await done(client.read_holding_registers(0, 1)) == [0]
    server_process.kill()
    with pytest.raises(tessaly.ModbusConnectionError):
        await done(client.read_holding_registers(0, 1))
    server_process.start()
    for _ in range(2):
        with pytest.raises(tessaly.ModbusConnectionError,
                           match=closed(server_process, "read_holding_registers(0, 1)")):
            await done(client.read_holding_registers(0, 1))
    assert not transport.connected
    assert transport.counters()["connection_losses"] == 1
    await done(transport.close())


async def test_idle_loss_is_mended_at_once_and_failed_attempts_are_spaced(server_process,
                                                                          is_async):
    transport = await done(server_process.device.open(is_async))
    transport.set_reconnect(True, delay_ms=PATIENCE * 1000, max_delay_ms=PATIENCE * 1000)
    client = transport.create_client(1)
    assert await done(client.read_holding_registers(0, 1)) == [0]
    # Lost while idle and the server back: the next request goes out on a new connection.
    server_process.kill()
    server_process.start()
    assert await done(client.read_holding_registers(1, 1)) == [1]
    assert transport.counters()["connection_losses"] == 1
    # Lost with the server away: the attempt is made at once and fails; the next is not due
    # for seconds, and requests until then fail at once, even with the server back.
    server_process.kill()
    with pytest.raises(tessaly.ModbusConnectionError,
                       match=refused(server_process, "read_holding_registers(0, 1)")):
        await done(client.read_holding_registers(0, 1))
    server_process.start()
    with pytest.raises(tessaly.ModbusConnectionError,
                       match=closed(server_process, "read_holding_registers(0, 1)")):
        await done(client.read_holding_registers(0, 1))
    assert not transport.connected
    assert transport.counters()["connection_losses"] == 2
    await done(transport.close())


def relink(link):
    """Cuts a socat link and makes it again on the same paths, over new pseudo-terminals."""
    link.close()
    for path in (link.a, link.b):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)  # socat may leave them behind
    link.process = peers.PtyLink(os.path.dirname(link.a)).process


async def test_serial_line_opens_again_once_the_link_is_back(pty_link, is_async):
    server, _ = peers.start_serial_server(pty_link.b, FramerType.RTU)
    try:
        transport = await done(Device("rtu", pty_link.a).open(is_async))
        transport.set_reconnect(True, delay_ms=50, max_delay_ms=50)
        seen = []
        transport.on_state_change(seen.append)
        client = transport.create_client(1)
        assert await done(client.read_holding_registers(0, 2)) == [0, 1]
        server.stop()
        relink(pty_link)
        with pytest.raises(tessaly.ModbusConnectionError):
            await done(client.read_holding_registers(0, 2))
        assert not transport.connected
        server, _ = peers.start_serial_server(pty_link.b, FramerType.RTU)  # waits long enough
        assert await done(client.read_holding_registers(2, 2)) == [2, 3]
        assert transport.connected
        assert transport.counters()["connection_losses"] == 1
        await until(lambda: len(seen) >= 2)
        await done(transport.close())
        await until(lambda: len(seen) >= 3)
        assert seen == [False, True, False]
    finally:
        server.stop()


async def test_state_on_open_and_close(device, is_async):
    transport = await done(device.open(is_async))
    # A client keeps the transport's engine alive past close(), which a close without one may
    # end before it reports (see test_close_that_ends_the_engine_reports_the_state).
    client = transport.create_client(1)
    seen = []
    transport.on_state_change(seen.append)
    assert transport.connected is True
    await done(transport.close())
    assert transport.connected is False
    await until(lambda: False in seen)
    assert seen == [False]
    with pytest.raises(tessaly.ModbusConnectionError):
        await done(client.read_holding_registers(0, 1))


async def test_close_that_ends_the_engine_reports_the_state(pty_link):
    # The line is busy with a broadcast's turnaround when close() lets the last reference to
    # the transport's engine go: the disconnect waiting for the engine is dropped with its
    # channel, and the engine ends on its own.
    far = os.open(pty_link.b, os.O_RDWR | os.O_NOCTTY)
    try:
        transport = await tessaly.AsyncRtuTransport.open(pty_link.a, baud_rate=19200)
        seen = []
        transport.on_state_change(seen.append)
        sent = transport.create_broadcast_client(turnaround_ms=300).write_register(1, 2)
        assert await asyncio.to_thread(os.read, far, 64) == frame("rtu", "06 0001 0002", unit=0)
        await transport.close()
        await until(lambda: False in seen, seconds=2)
        assert await sent is None
    finally:
        os.close(far)


def test_state_callback_removed_or_raising(stream_server, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    removed = []
    with tessaly.TcpTransport.connect("127.0.0.1", stream_server.port) as first:
        kept = [first.create_client(1)]  # see test_state_on_open_and_close
        first.on_state_change(removed.append)
        first.on_state_change(None)

    def fails(connected):
        raise ValueError(connected)

    with tessaly.TcpTransport.connect("127.0.0.1", stream_server.port) as second:
        kept.append(second.create_client(1))
        second.on_state_change(fails)
    asyncio.run(until(lambda: reported))
    assert reported[0].object is fails
    assert isinstance(reported[0].exc_value, ValueError)
    assert removed == []


# ------------------------------------------------------------------------------------------
# Counters and tracing

# Frame sizes: a read of two registers, its answer, an exception answer.
SIZES = {"tcp": (12, 13, 9), "rtu": (8, 9, 5)}


async def test_counters_after_answers_and_a_device_exception(device, is_async):
    transport = await done(device.open(is_async))
    assert transport.counters() == {
        "requests": 0, "answers": 0, "exceptions": 0, "timeouts": 0, "connection_losses": 0,
        "rejected_frames": 0, "dropped_frames": 0, "unit_isolations": 0, "isolated_requests": 0,
        "retries": 0,
        "bytes_sent": 0, "bytes_received": 0,
        "latency_mean": None, "latency_max": None}
    client = transport.create_client(1)
    for address in (0, 2, 4):
        assert await done(client.read_holding_registers(address, 2)) == [address, address + 1]
    with pytest.raises(tessaly.ModbusDeviceException):
        await done(client.read_holding_registers(500, 2))
    counts = transport.counters()
    await done(transport.close())
    mean, most = counts.pop("latency_mean"), counts.pop("latency_max")
    request, answer, exception = SIZES[device.kind]
    assert counts == {
        "requests": 4, "answers": 4, "exceptions": 1, "timeouts": 0, "connection_losses": 0,
        "rejected_frames": 0, "dropped_frames": 0, "unit_isolations": 0, "isolated_requests": 0,
        "retries": 0,
        "bytes_sent": 4 * request,
        "bytes_received": 3 * answer + exception}
    assert 0 < mean <= most


def test_counters_stay_readable_after_close(pymodbus_tcp):
    port, _ = pymodbus_tcp
    transport = tessaly.TcpTransport.connect("127.0.0.1", port)
    assert transport.create_client(1).read_holding_registers(0, 2) == [0, 1]
    transport.close()
    counts = transport.counters()
    # Closing is the user's doing, not a lost connection.
    assert (counts["requests"], counts["connection_losses"]) == (1, 0)


def trace(caplog):
    return [r for r in caplog.records if r.name == "tessaly"]


async def test_tracing_logs_each_frame(device, is_async, caplog):
    caplog.set_level(logging.DEBUG, logger="tessaly")
    transport = await done(device.open(is_async))
    client = transport.create_client(1)
    transport.set_tracing(True)
    assert await done(client.read_holding_registers(0, 2)) == [0, 1]
    transport.set_tracing(False)
    assert await done(client.read_holding_registers(2, 2)) == [2, 3]
    await done(transport.close())
    kind, peer = device.kind, device.peer
    sent, got = frame(kind, "03 0000 0002"), frame(kind, "03 04 0000 0001")
    txn = 1 if kind == "tcp" else None
    records = trace(caplog)
    assert [(r.levelno, r.direction, r.peer, r.unit, r.transaction_id, r.frame)
            for r in records] == [(logging.DEBUG, "send", peer, 1, txn, sent),
                                  (logging.DEBUG, "recv", peer, 1, txn, got)]
    assert records[0].latency is None and records[1].latency > 0
    txn_text = " txn=1" if kind == "tcp" else ""
    assert records[0].getMessage() == f"send {peer} unit=1{txn_text} {sent.hex(' ')}"
    assert re.fullmatch(rf"recv {re.escape(peer)} unit=1{txn_text} {got.hex(' ')} "
                        rf"latency=\d+\.\d{{3}}ms", records[1].getMessage())


async def test_timed_out_request_is_counted_and_its_frame_traced(silent_device, is_async, caplog):
    caplog.set_level(logging.DEBUG, logger="tessaly")
    transport = await done(silent_device.open(is_async))
    transport.set_request_timeout(200)
    transport.set_tracing(True)
    with pytest.raises(tessaly.ModbusTimeout):
        await done(transport.create_client(1).read_holding_registers(0, 2))
    counts = transport.counters()
    await done(transport.close())
    assert counts == {
        "requests": 1, "answers": 0, "exceptions": 0, "timeouts": 1, "connection_losses": 0,
        "rejected_frames": 0, "dropped_frames": 0, "unit_isolations": 0, "isolated_requests": 0,
        "retries": 0,
        "bytes_sent": SIZES[silent_device.kind][0],
        "bytes_received": 0, "latency_mean": None, "latency_max": None}
    assert [(r.direction, r.frame) for r in trace(caplog)] == [
        ("send", frame(silent_device.kind, "03 0000 0002"))]
