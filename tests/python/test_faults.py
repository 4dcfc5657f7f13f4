"""Engine faults pinned against real peers: answer matching, lost links, stalls, leaks, limits."""

import asyncio
import collections
import concurrent.futures
import json
import os
import pickle
import re
import select
import socket
import subprocess
import sys
import termios
import textwrap
import threading
import time
import tty

import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.pdu.bit_message import ReadCoilsRequest, ReadDiscreteInputsRequest
from pymodbus.pdu.register_message import ReadHoldingRegistersRequest, ReadInputRegistersRequest

import peers
import tessaly

# Hang guard for anything awaited in this module; never a measure of speed.
PATIENCE = 10


# --- frames -------------------------------------------------------------------------------------

def rtu(unit, pdu):
    body = bytes([unit]) + bytes.fromhex(pdu)
    return peers.with_crc(body)


def ascii_frame(unit, pdu, check=0):
    body = bytes([unit]) + bytes.fromhex(pdu)
    lrc = (-sum(body) & 0xFF) ^ check
    return b":" + (body + bytes([lrc])).hex().upper().encode() + b"\r\n"


def bad_rtu(unit, pdu):
    frame = rtu(unit, pdu)
    return frame[:-1] + bytes([frame[-1] ^ 0xFF])


FRAMERS = {"rtu": rtu, "ascii": ascii_frame}
SERIAL_TRANSPORTS = {"rtu": tessaly.RtuTransport, "ascii": tessaly.AsciiTransport}
ASYNC_SERIAL_TRANSPORTS = {"rtu": tessaly.AsyncRtuTransport, "ascii": tessaly.AsyncAsciiTransport}


def mbap(transaction, unit, pdu):
    return transaction.to_bytes(2, "big") + b"\0\0" + (len(pdu) + 1).to_bytes(2, "big") + \
        bytes([unit]) + pdu


# --- peers --------------------------------------------------------------------------------------

class Line:
    """A pseudo-terminal: the code under test opens `path`, the test plays the other end."""

    # A request counts as whole once the line has been quiet this long.
    QUIET = 0.06
    # RTU frames end with 3.5 characters of silence, at least 35 ms here. The receiver can only
    # time the silence when it gets to read, so the device leaves far more between its frames:
    # a receiver thread held up on a busy machine must not see two frames run together.
    FRAME_GAP = 0.15

    def __init__(self):
        self.far, self.near = os.openpty()
        tty.setraw(self.near)
        self.path = os.ttyname(self.near)
        self.settings = termios.tcgetattr(self.near)

    def wait_configured(self):
        """Until whoever opened `path` has set the line up, and so reads from it."""
        deadline = time.monotonic() + PATIENCE
        while termios.tcgetattr(self.near) == self.settings:
            assert time.monotonic() < deadline, "the line was never set up"
            time.sleep(0.005)

    def read(self, wait):
        """What arrives within `wait` seconds, read until the line has been quiet a while."""
        data = b""
        while select.select([self.far], [], [], wait if not data else self.QUIET)[0]:
            data += os.read(self.far, 1024)
        return data

    def frame(self):
        data = self.read(PATIENCE)
        assert data, "nothing arrived on the line"
        return data

    def write(self, *frames):
        for index, frame in enumerate(frames):
            if index:
                time.sleep(self.FRAME_GAP)
            os.write(self.far, frame)

    def hang_up(self):
        if self.far is not None:
            os.close(self.far)
            self.far = None

    def close(self):
        self.hang_up()
        os.close(self.near)


@pytest.fixture
def line():
    link = Line()
    yield link
    link.close()


@pytest.fixture
def background():
    """Blocking calls run here while the test plays the device."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        yield pool


class CountingSilentServer(peers._Listener):
    """Reads whatever arrives, counts the bytes, never answers."""

    def __init__(self):
        self.received = 0
        super().__init__()

    def _serve(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.received += len(data)


class ScriptedServer(peers._Listener):
    """Answers each Modbus TCP request with the next PDU of `answers`, under the request's own
    transaction and unit ids; a device that gets its answers wrong on cue."""

    def __init__(self):
        self.answers = collections.deque()
        super().__init__()

    def _serve(self, conn):
        for frame in peers.tcp_frames(conn):
            pdu = self.answers.popleft()
            try:
                conn.sendall(mbap(int.from_bytes(frame[:2], "big"), frame[6], pdu))
            except OSError:
                return


def serve_in_thread(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


class Registers(tessaly.ModbusApp):
    """Holding register n holds n; counts every handler call."""

    def __init__(self):
        self.calls = collections.Counter()
        self.diagnostics = []

    def handle_read_holding_registers(self, address, count):
        self.calls["read_holding_registers"] += 1
        return [address + i for i in range(count)]

    def handle_read_input_registers(self, address, count):
        self.calls["read_input_registers"] += 1
        return [address + i for i in range(count)]

    def handle_read_coils(self, address, count):
        self.calls["read_coils"] += 1
        return [tessaly.CoilState.Off] * count

    def handle_read_discrete_inputs(self, address, count):
        self.calls["read_discrete_inputs"] += 1
        return [tessaly.CoilState.Off] * count

    def handle_write_registers(self, address, values):
        self.calls["write_registers"] += 1

    def handle_write_coils(self, address, values):
        self.calls["write_coils"] += 1

    def handle_read_write_registers(self, read_address, read_count, write_address, write_values):
        self.calls["read_write_registers"] += 1
        return [0] * read_count

    def handle_diagnostics(self, sub_function, data):
        self.diagnostics.append((sub_function, data))
        return sub_function, data


@pytest.fixture
def registers_server():
    app = Registers()
    port = peers.free_port()
    server = tessaly.TcpServer("127.0.0.1", app, port=port)
    thread = serve_in_thread(server)
    peers.wait_listening(port)
    yield port, app
    server.stop()
    thread.join(PATIENCE)


# --- serial answers -----------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["rtu", "ascii"])
@pytest.mark.parametrize("late", [True, False], ids=["late-answer", "no-answer"])
def test_abandoned_request_keeps_the_line_until_its_answer_or_silence(mode, late, line,
                                                                      background):
    frame = FRAMERS[mode]
    request = frame(1, "0300000001")
    with SERIAL_TRANSPORTS[mode].open(line.path, baud_rate=19200, timeout_ms=300) as transport:
        client = transport.create_client(1)
        first = background.submit(client.read_holding_registers, 0, 1)
        assert line.frame() == request
        with pytest.raises(tessaly.ModbusTimeout):
            first.result(PATIENCE)
        # The line's guard is the first request's 300 ms; the second may wait longer than that.
        transport.set_request_timeout(5000)
        second = background.submit(client.read_holding_registers, 0, 1)
        # The first answer may still come: the second request is held back meanwhile.
        assert line.read(0.1) == b""
        if late:
            line.write(frame(1, "03020001"))
        assert line.frame() == request
        line.write(frame(1, "03020002"))
        assert second.result(PATIENCE) == [2]
        assert not transport.has_pending_requests()


# Well-formed frames that do not answer a read of two holding registers from unit 1.
NOISE = [
    ("rtu", "another unit", rtu(2, "030400010002")),
    ("rtu", "another function", rtu(1, "040400010002")),
    ("rtu", "another function's exception", rtu(1, "8402")),
    ("rtu", "fewer registers", rtu(1, "03020001")),
    ("rtu", "more registers", rtu(1, "0306000100020003")),
    ("rtu", "byte count beyond the data", rtu(1, "030600010002")),
    ("rtu", "odd byte count", rtu(1, "0303000100")),
    ("ascii", "another unit", ascii_frame(2, "030400010002")),
    ("ascii", "another function", ascii_frame(1, "040400010002")),
    ("ascii", "fewer registers", ascii_frame(1, "03020001")),
]


@pytest.mark.parametrize("mode, noise", [(m, n) for m, _, n in NOISE],
                         ids=[f"{m}-{name}" for m, name, _ in NOISE])
def test_only_the_fitting_answer_is_taken(mode, noise, line, background):
    frame = FRAMERS[mode]
    request = frame(1, "0300000002")
    with SERIAL_TRANSPORTS[mode].open(line.path, baud_rate=19200, timeout_ms=2000) as transport:
        client = transport.create_client(1)
        call = background.submit(client.read_holding_registers, 0, 2)
        assert line.frame() == request
        line.write(noise, frame(1, "0304000B000C"))
        assert call.result(PATIENCE) == [11, 12]
        # Noise alone answers nothing: the request waits for its time-out.
        transport.set_request_timeout(200)
        call = background.submit(client.read_holding_registers, 0, 2)
        assert line.frame() == request
        line.write(noise)
        with pytest.raises(tessaly.ModbusTimeout):
            call.result(PATIENCE)
        assert transport.counters()["dropped_frames"] == 2
        assert transport.counters()["rejected_frames"] == 0


# Frames that fail their checksum or text rules, and the error they fail the request with.
BROKEN = [
    ("rtu", "bad checksum", bad_rtu(1, "030400010002"), "ChecksumError"),
    ("rtu", "cut short", rtu(1, "030400010002")[:5], "ChecksumError"),
    ("rtu", "stray bytes", b"\x00\xff\x13", "InvalidAduLength"),
    ("ascii", "bad checksum", ascii_frame(1, "030400010002", check=0xFF), "ChecksumError"),
    ("ascii", "not hex", b":0103040001000G00F5\r\n", "BasicParseError"),
]


# A noisy or misconfigured line is told apart from a silent device: the request fails at once
# with the decoding error, and the line serves the next request.
@pytest.mark.parametrize("mode, broken, error", [(m, b, e) for m, _, b, e in BROKEN],
                         ids=[f"{m}-{name}" for m, name, _, _ in BROKEN])
@pytest.mark.parametrize("form", ["blocking", "asyncio"])
def test_a_broken_answer_fails_the_request_at_once(mode, broken, error, form, line, background):
    frame = FRAMERS[mode]
    request = frame(1, "0300000002")
    # A time-out far beyond the test's patience: the failure must come from the frame.
    timeout_ms = 60_000

    async def read_async():
        transport = await ASYNC_SERIAL_TRANSPORTS[mode].open(
            line.path, baud_rate=19200, timeout_ms=timeout_ms)
        try:
            return await transport.create_client(1).read_holding_registers(0, 2)
        finally:
            transport.close()

    if form == "asyncio":
        call = background.submit(asyncio.run, read_async())
        assert line.frame() == request
        line.write(broken)
        with pytest.raises(tessaly.ModbusProtocolError, match=error):
            call.result(PATIENCE)
        return
    with SERIAL_TRANSPORTS[mode].open(line.path, baud_rate=19200,
                                      timeout_ms=timeout_ms) as transport:
        call = background.submit(transport.create_client(1).read_holding_registers, 0, 2)
        assert line.frame() == request
        line.write(broken)
        with pytest.raises(tessaly.ModbusProtocolError, match=error):
            call.result(PATIENCE)
        assert transport.counters()["rejected_frames"] == 1
        call = background.submit(transport.create_client(1).read_holding_registers, 0, 2)
        assert line.frame() == request
        line.write(frame(1, "0304000B000C"))
        assert call.result(PATIENCE) == [11, 12]


@pytest.mark.parametrize("mode", ["rtu", "ascii"])
def test_exception_answer_of_the_request_function_is_taken(mode, line, background):
    frame = FRAMERS[mode]
    with SERIAL_TRANSPORTS[mode].open(line.path, baud_rate=19200, timeout_ms=2000) as transport:
        call = background.submit(transport.create_client(1).read_holding_registers, 0, 2)
        line.frame()
        line.write(frame(1, "8402"), frame(1, "8302"))
        with pytest.raises(tessaly.ModbusDeviceException) as raised:
            call.result(PATIENCE)
        assert raised.value.args[1] == 2


# Input already on the line when a request goes out: an answer nobody asked for, or a piece of one.
STALE = [
    ("rtu", "whole answer", rtu(1, "030400010002")),
    ("rtu", "start of an answer", rtu(1, "030400010002")[:4]),
    ("ascii", "whole answer", ascii_frame(1, "030400010002")),
    ("ascii", "unterminated answer", ascii_frame(1, "030400010002")[:-2]),
]


# Just before: an RTU frame is not over until 35 ms of silence, so the stale one would end while
# the request waits. Well before: the line has long been idle.
@pytest.mark.parametrize("lead", [0.02, 0.2], ids=["just-before", "well-before"])
@pytest.mark.parametrize("mode, stale", [(m, b) for m, _, b in STALE],
                         ids=[f"{m}-{name}" for m, name, _ in STALE])
def test_input_from_before_the_request_is_discarded(mode, stale, lead, line, background):
    frame = FRAMERS[mode]
    with SERIAL_TRANSPORTS[mode].open(line.path, baud_rate=19200, timeout_ms=2000) as transport:
        client = transport.create_client(1)
        line.write(stale)
        time.sleep(lead)
        call = background.submit(client.read_holding_registers, 0, 2)
        assert line.frame() == frame(1, "0300000002")
        line.write(frame(1, "0304000B000C"))
        assert call.result(PATIENCE) == [11, 12]


# --- lost connections ---------------------------------------------------------------------------

def test_lost_tcp_connection_fails_requests_in_flight_and_waiting():
    server = CountingSilentServer()
    request_size = 12
    total = 1200

    async def main():
        transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", server.port)
        transport.clear_request_timeout()
        client = transport.create_client(1)
        tasks = [asyncio.ensure_future(client.read_holding_registers(i % 100, 1))
                 for i in range(total)]
        # The connection carries a bounded number at once (1000): wait until that many are
        # out and quiet, with the rest queued behind them.
        deadline = time.monotonic() + PATIENCE
        last = -1
        while last != server.received or server.received < 1000 * request_size:
            assert time.monotonic() < deadline, server.received
            last = server.received
            await asyncio.sleep(0.05)
        assert server.received < total * request_size
        assert transport.has_pending_requests()
        server.drop_connections()
        outcomes = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True),
                                          PATIENCE)
        assert collections.Counter(type(o) for o in outcomes) == \
            {tessaly.ModbusConnectionError: total}
        assert not transport.has_pending_requests()
        with pytest.raises(tessaly.ModbusConnectionError):
            await asyncio.wait_for(client.read_holding_registers(0, 1), PATIENCE)
        await transport.close()

    try:
        asyncio.run(main())
    finally:
        server.close()


@pytest.mark.parametrize("style", ["blocking", "asyncio"])
def test_hung_up_serial_line_fails_the_request_on_it_and_the_one_waiting(style, line,
                                                                          background):
    if style == "blocking":
        transport = tessaly.RtuTransport.open(line.path, baud_rate=19200)
        transport.clear_request_timeout()
        client = transport.create_client(1)
        calls = [background.submit(client.read_holding_registers, a, 1) for a in (0, 1)]
        line.frame()
        assert line.read(0.1) == b""  # one on the line, one waiting
        line.hang_up()
        for call in calls:
            with pytest.raises(tessaly.ModbusConnectionError):
                call.result(PATIENCE)
        transport.close()
        return

    async def main():
        transport = await tessaly.AsyncRtuTransport.open(line.path, baud_rate=19200)
        transport.clear_request_timeout()
        client = transport.create_client(1)
        tasks = [asyncio.ensure_future(client.read_holding_registers(a, 1)) for a in (0, 1)]
        await asyncio.to_thread(line.frame)
        assert await asyncio.to_thread(line.read, 0.1) == b""
        line.hang_up()
        outcomes = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True),
                                          PATIENCE)
        assert [type(o) for o in outcomes] == [tessaly.ModbusConnectionError] * 2
        await transport.close()

    asyncio.run(main())


# --- slow handlers ------------------------------------------------------------------------------

class HeldApp(tessaly.ModbusApp):
    """Reads at 500 and above stay inside the handler, off the GIL, until released."""

    def __init__(self):
        self.entered = threading.Semaphore(0)
        self.release = threading.Event()
        self.left = 0
        self.lock = threading.Lock()

    def handle_read_holding_registers(self, address, count):
        if address >= 500:
            self.entered.release()
            self.release.wait(PATIENCE)
            with self.lock:
                self.left += 1
        return [address + i for i in range(count)]


def serve_blocking(app, port):
    server = tessaly.TcpServer("127.0.0.1", app, port=port)
    thread = serve_in_thread(server)

    def stop():
        server.stop()
        thread.join(PATIENCE)

    return stop


def serve_asyncio(app, port):
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    server = tessaly.AsyncTcpServer("127.0.0.1", app, port=port)

    async def start():
        return asyncio.ensure_future(server.serve_forever())

    run = asyncio.run_coroutine_threadsafe(start(), loop).result(PATIENCE)

    async def halt():
        await server.stop()
        await asyncio.wait_for(run, PATIENCE)

    def stop():
        asyncio.run_coroutine_threadsafe(halt(), loop).result(PATIENCE)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(PATIENCE)
        loop.close()

    return stop


@pytest.mark.parametrize("serve", [serve_blocking, serve_asyncio], ids=["TcpServer",
                                                                        "AsyncTcpServer"])
def test_handlers_held_in_python_do_not_stall_other_clients(serve, background):
    app = HeldApp()
    port = peers.free_port()
    stop = serve(app, port)
    try:
        peers.wait_listening(port)

        def slow(address):
            with tessaly.TcpTransport.connect("127.0.0.1", port, timeout_ms=20000) as transport:
                return transport.create_client(1).read_holding_registers(address, 1)

        for trial in range(5):
            app.release.clear()
            slow_calls = [background.submit(slow, 500 + i) for i in range(3)]
            try:
                for _ in slow_calls:
                    assert app.entered.acquire(timeout=PATIENCE), trial
                # Every handler is held: a new client is still accepted and answered, and
                # none of the held calls has returned meanwhile.
                with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
                    assert transport.create_client(1).read_holding_registers(1, 1) == [1]
                assert app.left == 3 * trial
            finally:
                app.release.set()
            assert sorted(c.result(PATIENCE) for c in slow_calls) == [[500], [501], [502]]
    finally:
        stop()


# --- per-loop resources -------------------------------------------------------------------------

def test_each_event_loop_gives_back_its_descriptors(stream_server):
    script = textwrap.dedent(f"""
        import asyncio, json, os, time
        import tessaly

        def census():
            kinds = []
            for fd in os.listdir("/proc/self/fd"):
                try:
                    kinds.append(os.readlink(f"/proc/self/fd/{{fd}}"))
                except OSError:
                    pass  # the directory's own descriptor, closed by now
            return len(kinds), sum("eventfd" in kind for kind in kinds)

        async def once():
            transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", {stream_server.port})
            assert await transport.create_client(1).read_holding_registers(4, 1) == [5]
            await transport.close()

        asyncio.run(once())  # the runtime and its workers start here, once
        time.sleep(0.2)
        before = census()
        for _ in range(50):
            asyncio.run(once())
        time.sleep(0.2)
        print(json.dumps({{"before": before, "after": census()}}))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    counts = json.loads(done.stdout)
    (fds_before, eventfds_before), (fds_after, eventfds_after) = counts["before"], counts["after"]
    assert fds_after - fds_before <= 3, counts
    assert eventfds_after - eventfds_before <= 3, counts


# --- gateway ------------------------------------------------------------------------------------

# Diagnostics that would change how the shared device talks to every client: restart
# communications, change the ASCII delimiter, force listen-only mode.
SHARED_DEVICE_DIAGNOSTICS = [0x0001, 0x0003, 0x0004]


class Forwards(tessaly.GatewayEventHandler):
    def __init__(self):
        self.units = []

    def on_forward(self, session_id, unit_id, channel_idx):
        self.units.append(unit_id)


@pytest.fixture
def gateway_to_registers(registers_server):
    device_port, app = registers_server
    port = peers.free_port()
    forwards = Forwards()
    gateway = tessaly.TcpGateway(f"127.0.0.1:{port}", event_handler=forwards)
    gateway.add_tcp_downstream("127.0.0.1", device_port)
    gateway.add_unit_route(1, 0)
    thread = serve_in_thread(gateway)
    peers.wait_listening(port)
    yield port, app, forwards
    gateway.stop()
    thread.join(PATIENCE)


def test_gateway_answers_shared_device_diagnostics_itself(gateway_to_registers):
    port, app, forwards = gateway_to_registers
    with tessaly.TcpTransport.connect("127.0.0.1", port) as first:
        client = first.create_client(1)
        for sub_function in SHARED_DEVICE_DIAGNOSTICS:
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                client.diagnostics(sub_function, [0])
            assert raised.value.args[1] == 1, sub_function
        assert forwards.units == []
        assert client.read_holding_registers(3, 2) == [3, 4]
    # Had listen-only mode reached the device, it would now ignore everyone behind the gateway.
    with tessaly.TcpTransport.connect("127.0.0.1", port) as second:
        client = second.create_client(1)
        assert client.read_holding_registers(7, 2) == [7, 8]
        assert client.diagnostics(0x0000, [0xBEEF]) == (0x0000, [0xBEEF])
        assert client.diagnostics(0x000A, [0]) == (0x000A, [0])
    assert forwards.units == [1] * 4
    assert app.diagnostics == [(0x000A, 0)]


@pytest.mark.parametrize("sub_function", SHARED_DEVICE_DIAGNOSTICS)
def test_gateway_refusal_is_a_plain_exception_frame(sub_function, gateway_to_registers):
    port, app, forwards = gateway_to_registers
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as sock:
        sock.sendall(mbap(0x4242, 1, bytes([0x08]) + sub_function.to_bytes(2, "big") + b"\0\0"))
        assert sock.recv(100) == mbap(0x4242, 1, b"\x88\x01")
    assert forwards.units == [] and app.diagnostics == []


# --- malformed answers --------------------------------------------------------------------------

# Answers to a read of two holding registers that do not fit it.
MALFORMED = [
    ("fewer registers", "0302000B"),
    ("more registers", "0306000B000C000D"),
    ("byte count beyond the data", "0306000B000C"),
    ("byte count short of the data", "0302000B000C"),
    ("odd byte count", "0303000B00"),
    ("no byte count", "03"),
    ("another function", "0404000B000C"),
    ("another function's exception", "8402"),
]


def outcome(call):
    try:
        return call()
    except tessaly.ModbusError as error:
        return error


async def async_outcome(awaitable):
    try:
        return await asyncio.wait_for(awaitable, PATIENCE)
    except tessaly.ModbusError as error:
        return error


def two_reads(style, port):
    """A malformed answer's outcome, then the next request's on the same connection."""
    if style == "blocking":
        with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
            client = transport.create_client(1)
            return [outcome(lambda: client.read_holding_registers(0, 2)) for _ in range(2)]

    async def main():
        async with await tessaly.AsyncTcpTransport.connect("127.0.0.1", port) as transport:
            client = transport.create_client(1)
            return [await async_outcome(client.read_holding_registers(0, 2)) for _ in range(2)]

    return asyncio.run(main())


@pytest.mark.parametrize("style", ["blocking", "asyncio"])
@pytest.mark.parametrize("answer", [a for _, a in MALFORMED], ids=[n for n, _ in MALFORMED])
def test_malformed_answer_is_a_protocol_error(style, answer):
    server = ScriptedServer()
    server.answers.extend([bytes.fromhex(answer), bytes.fromhex("0304000B000C")])
    try:
        malformed, following = two_reads(style, server.port)
    finally:
        server.close()
    # The device's fault, not the caller's: no made-up values, no argument error.
    assert type(malformed) is tessaly.ModbusProtocolError, malformed
    assert following == [11, 12]


# --- import and pickling ------------------------------------------------------------------------

def test_import_is_silent_under_warnings_as_errors():
    done = subprocess.run([sys.executable, "-W", "error", "-c", "import tessaly"],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")


def test_public_classes_name_the_package_as_their_module():
    enums = {tessaly.CoilState, tessaly.SerialMode}  # plain enumerations stay where defined
    classes = [getattr(tessaly, name) for name in tessaly.__all__
               if isinstance(getattr(tessaly, name), type)]
    assert {cls.__module__ for cls in classes if cls not in enums} == {"tessaly"}
    assert {cls.__module__ for cls in enums} == {"tessaly._tessaly"}
    for cls in classes:
        assert pickle.loads(pickle.dumps(cls)) is cls, cls


class PicklableApp(tessaly.ModbusApp):
    def __init__(self):
        self.values = [40, 41, 42]

    def handle_read_holding_registers(self, address, count):
        return self.values[address:address + count]


def test_engine_objects_refuse_pickling_and_apps_round_trip(stream_server):
    with tessaly.TcpTransport.connect("127.0.0.1", stream_server.port) as transport:
        for obj in (transport, transport.create_client(1),
                    tessaly.TcpServer("127.0.0.1", tessaly.ModbusApp()),
                    tessaly.TcpGateway("127.0.0.1:1502")):
            name = f"{type(obj).__module__}.{type(obj).__name__}"
            with pytest.raises(TypeError, match=f"^cannot pickle '{re.escape(name)}' object$"):
                pickle.dumps(obj)
    # An application is plain Python state on a native base: a copy still serves.
    app = pickle.loads(pickle.dumps(PicklableApp()))
    assert type(app) is PicklableApp and app.values == [40, 41, 42]
    port = peers.free_port()
    server = tessaly.TcpServer("127.0.0.1", app, port=port)
    thread = serve_in_thread(server)
    try:
        peers.wait_listening(port)
        with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
            assert transport.create_client(1).read_holding_registers(1, 2) == [41, 42]
    finally:
        server.stop()
        thread.join(PATIENCE)


# --- quantities beyond the protocol's limits ----------------------------------------------------

# Request PDUs beyond the limits (1..125 registers read, 1..2000 bits read, 1..123 registers and
# 1..1968 coils written, byte counts that fit the quantity), with the handler they would reach.
BEYOND_LIMITS = [
    ("126 holding registers", "03 0000 007E", "read_holding_registers"),
    ("no holding registers", "03 0000 0000", "read_holding_registers"),
    ("126 input registers", "04 0000 007E", "read_input_registers"),
    ("2001 coils", "01 0000 07D1", "read_coils"),
    ("2001 discrete inputs", "02 0000 07D1", "read_discrete_inputs"),
    ("register byte count short", "10 0000 0002 02 0001", "write_registers"),
    ("register byte count long", "10 0000 0001 04 0001 0002", "write_registers"),
    ("124 registers written", "10 0000 007C 04 0001 0002", "write_registers"),
    ("1969 coils written", "0F 0000 07B1 F7" + " FF" * 247, "write_coils"),
    ("coil byte count long", "0F 0000 000A 03 FF 03 00", "write_coils"),
    ("126 registers read back", "17 0000 007E 0000 0001 02 0001", "read_write_registers"),
    ("read/write byte count short", "17 0000 0001 0000 0002 02 0001", "read_write_registers"),
]


@pytest.mark.parametrize("pdu, handler", [(p, h) for _, p, h in BEYOND_LIMITS],
                         ids=[n for n, _, _ in BEYOND_LIMITS])
def test_tcp_server_answers_exception_3_beyond_limits(pdu, handler, registers_server):
    port, app = registers_server
    request = bytes.fromhex(pdu)
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as sock:
        sock.sendall(mbap(1, 1, request))
        assert sock.recv(300) == mbap(1, 1, bytes([0x80 | request[0], 3]))
        assert app.calls[handler] == 0
        sock.sendall(mbap(2, 1, bytes.fromhex("03 0000 0002")))
        assert sock.recv(300) == mbap(2, 1, bytes.fromhex("03 04 0000 0001"))


def beyond(request_class):
    """The pymodbus request, with its own client-side limit lifted."""
    return type("Unlimited" + request_class.__name__, (request_class,), {"MAX_COUNT": 0xFFFF})


@pytest.mark.parametrize("request_class, count, handler", [
    (ReadHoldingRegistersRequest, 126, "read_holding_registers"),
    (ReadInputRegistersRequest, 126, "read_input_registers"),
    (ReadCoilsRequest, 2001, "read_coils"),
    (ReadDiscreteInputsRequest, 2001, "read_discrete_inputs"),
], ids=["holding", "input", "coils", "discrete"])
def test_tcp_server_limits_seen_by_pymodbus(request_class, count, handler, registers_server):
    port, app = registers_server
    with ModbusTcpClient("127.0.0.1", port=port, timeout=PATIENCE) as client:
        response = client.execute(False, beyond(request_class)(address=0, count=count, dev_id=1))
        assert response.isError() and response.exception_code == 3
        assert app.calls[handler] == 0
        # Up to the limit itself the handler answers, on the same connection.
        at_limit = client.execute(False, request_class(address=0, count=count - 1, dev_id=1))
        assert not at_limit.isError()
        assert app.calls[handler] == 1


def test_serial_server_answers_exception_3_beyond_limits(line):
    app = Registers()
    server = tessaly.SerialServer(line.path, app, baud_rate=19200)
    thread = threading.Thread(target=lambda: outcome(server.serve_forever), daemon=True)
    thread.start()
    try:
        line.wait_configured()
        line.write(rtu(1, "0300 00007E"))
        assert line.frame() == rtu(1, "8303")
        assert app.calls["read_holding_registers"] == 0
        line.write(rtu(1, "0300000002"))
        assert line.frame() == rtu(1, "030400000001")
    finally:
        line.hang_up()  # ends the run
        thread.join(PATIENCE)
    assert not thread.is_alive()
