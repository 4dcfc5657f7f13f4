"""Reads that time out are sent again when a transport asks for it (set_retries); writes never
are, device exceptions are not, and every new attempt is counted and traced."""

import asyncio
import logging
import tempfile
import threading

import pytest
from pymodbus import FramerType

import peers
import tessaly


class SwallowingServer(peers._Listener):
    """Modbus TCP peer that leaves the first `swallow` requests unanswered, then answers reads
    of holding registers with address + 1 per register, writes of one register with their echo,
    and anything at address 999 with exception 2. It keeps every request's function code."""

    def __init__(self, swallow):
        self.swallow = swallow
        self.seen = []
        self.lock = threading.Lock()
        super().__init__()

    def _serve(self, conn):
        for frame in peers.tcp_frames(conn):
            function = frame[7]
            address = int.from_bytes(frame[8:10], "big")
            with self.lock:
                self.seen.append(function)
                if self.swallow > 0:
                    self.swallow -= 1
                    continue
            if address == 999:
                pdu = bytes([function | 0x80, 2])
            elif function == 3:
                count = int.from_bytes(frame[10:12], "big")
                body = b"".join((address + i + 1).to_bytes(2, "big") for i in range(count))
                pdu = bytes([3, len(body)]) + body
            else:
                pdu = frame[7:12]
            try:
                conn.sendall(frame[:4] + (len(pdu) + 1).to_bytes(2, "big") + frame[6:7] + pdu)
            except OSError:
                return


def blocking_call(transport, call):
    return call(transport.create_client(1))


async def async_call(port, call, retries, timeout_ms):
    transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", port)
    try:
        transport.set_request_timeout(timeout_ms)
        transport.set_retries(retries)
        try:
            result = await call(transport.create_client(1))
        except tessaly.ModbusError as error:
            result = error
        return result, transport.counters()
    finally:
        await transport.close()


READ = (lambda c: c.read_holding_registers(10, 2))
WRITE = (lambda c: c.write_register(10, 5))
FAULTY = (lambda c: c.read_holding_registers(999, 1))

# (what is asked, requests swallowed, retries allowed, outcome, requests the peer sees, retries)
CASES = [
    ("read answered on its second attempt", READ, 1, 2, [11, 12], 2, 1),
    ("read answered on its last attempt", READ, 2, 2, [11, 12], 3, 2),
    ("read out of attempts", READ, 5, 2, tessaly.ModbusTimeout, 3, 2),
    ("read with retries off", READ, 1, 0, tessaly.ModbusTimeout, 1, 0),
    ("write never sent twice", WRITE, 1, 3, tessaly.ModbusTimeout, 1, 0),
    ("device exception not retried", FAULTY, 0, 3, tessaly.ModbusError, 1, 0),
]


def check(outcome, expected):
    if isinstance(expected, type):
        assert isinstance(outcome, expected), outcome
    else:
        assert outcome == expected


@pytest.mark.parametrize("mode", ["blocking", "asyncio"])
@pytest.mark.parametrize("name,call,swallow,retries,expected,seen,counted",
                         CASES, ids=[c[0] for c in CASES])
def test_retries_over_tcp(mode, name, call, swallow, retries, expected, seen, counted):
    peer = SwallowingServer(swallow)
    try:
        if mode == "blocking":
            transport = tessaly.TcpTransport.connect("127.0.0.1", peer.port)
            try:
                transport.set_request_timeout(150)
                transport.set_retries(retries)
                try:
                    outcome = call(transport.create_client(1))
                except tessaly.ModbusError as error:
                    outcome = error
                counters = transport.counters()
            finally:
                transport.close()
        else:
            outcome, counters = asyncio.run(async_call(peer.port, call, retries, 150))
        check(outcome, expected)
        if expected is tessaly.ModbusError:
            assert not isinstance(outcome, tessaly.ModbusTimeout)
        assert len(peer.seen) == seen
        assert counters["retries"] == counted
        assert counters["requests"] == seen
        assert counters["timeouts"] == min(swallow, seen)
    finally:
        peer.close()


def test_read_range_parts_are_retried():
    peer = SwallowingServer(1)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", peer.port) as transport:
            transport.set_request_timeout(150)
            transport.set_retries(1)
            client = transport.create_client(1)
            client.max_registers = 2
            assert client.read_range(0, 6) == [1, 2, 3, 4, 5, 6]
            assert transport.counters()["retries"] == 1
    finally:
        peer.close()


def test_trace_notes_each_attempt(caplog):
    peer = SwallowingServer(2)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", peer.port) as transport:
            transport.set_request_timeout(150)
            transport.set_retries(3)
            transport.set_tracing(True)
            with caplog.at_level(logging.DEBUG, logger="tessaly"):
                assert transport.create_client(1).read_holding_registers(0, 1) == [1]
        sent = [r.getMessage() for r in caplog.records if r.getMessage().startswith("send")]
        notes = [m for m in sent if "attempt" in m]
        assert len(sent) == 5  # three frames, two notes
        assert "attempt 2 of 4" in notes[0] and "attempt 3 of 4" in notes[1]
    finally:
        peer.close()


def test_retries_argument_checked():
    peer = SwallowingServer(0)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", peer.port) as transport:
            with pytest.raises(tessaly.ModbusInvalidArgument):
                transport.set_retries(11)
            with pytest.raises(OverflowError):
                transport.set_retries(-1)
    finally:
        peer.close()


def test_serial_read_retried():
    """On a serial line: a pymodbus RTU server at the end of two pty pairs answers; between
    them a forwarder loses the first request's bytes."""
    link = peers.PtyLink(tempfile.mkdtemp(prefix="ty", dir="/tmp"))
    inner = peers.PtyLink(tempfile.mkdtemp(prefix="ty", dir="/tmp"))
    server, _ = peers.start_serial_server(inner.b, FramerType.RTU)
    stop = threading.Event()

    def forward():
        import os
        import select
        import termios
        import tty
        a = os.open(link.b, os.O_RDWR | os.O_NOCTTY)
        b = os.open(inner.a, os.O_RDWR | os.O_NOCTTY)
        for fd in (a, b):
            tty.setraw(fd)
            attrs = termios.tcgetattr(fd)
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
        to_drop = 8  # one read request: unit, function, address, count, CRC
        try:
            while not stop.is_set():
                ready, _, _ = select.select([a, b], [], [], 0.05)
                for fd in ready:
                    data = os.read(fd, 256)
                    if fd == a and to_drop:
                        lost = min(to_drop, len(data))
                        to_drop -= lost
                        data = data[lost:]
                        if not data:
                            continue
                    os.write(b if fd == a else a, data)
        finally:
            os.close(a)
            os.close(b)

    thread = threading.Thread(target=forward, daemon=True)
    thread.start()
    try:
        with tessaly.RtuTransport.open(link.a, baud_rate=19200, timeout_ms=1000) as transport:
            transport.set_retries(1)
            assert transport.create_client(1).read_holding_registers(3, 2) == [3, 4]
            assert transport.counters()["retries"] == 1
            assert transport.counters()["timeouts"] == 1
    finally:
        stop.set()
        thread.join(2)
        server.stop()
        inner.close()
        link.close()
