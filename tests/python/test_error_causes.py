"""The operating system's reason behind a failed connect, open, bind or lost connection: chained
as the __cause__ (and __context__) of the exception tessaly raises, whose args stay as they were,
as `raise ... from` would chain it."""

import asyncio
import errno
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import traceback

import pytest

import peers
import tessaly

HOST = "no-such-host.invalid"


class App(tessaly.ModbusApp):
    pass


def failure(make, is_async):
    """The exception that make() raises, or that awaiting its result raises."""
    async def waited():
        return await make()

    with pytest.raises(BaseException) as raised:
        asyncio.run(waited()) if is_async else make()
    return raised.value


def resolver_failure(port):
    """What Python's own getaddrinfo raises for the unknown host."""
    with pytest.raises(socket.gaierror) as raised:
        socket.getaddrinfo(HOST, port, type=socket.SOCK_STREAM)
    return raised.value


def check(error, cls, args, cause_cls, code, text, target):
    assert type(error) is cls
    assert error.args == args
    cause = error.__cause__
    assert type(cause) is cause_cls
    assert (cause.errno, cause.strerror, cause.filename) == (code, text, target)
    assert error.__context__ is cause and error.__suppress_context__
    # What a traceback shows: the system's error first, then the one it caused.
    shown = "".join(traceback.format_exception(error))
    assert traceback.format_exception_only(cause)[-1] in shown
    assert "The above exception was the direct cause of the following exception" in shown


@pytest.fixture
def not_a_tty():
    with tempfile.NamedTemporaryFile(dir="/tmp", prefix="ty") as file:
        yield file.name


@pytest.fixture
def taken_port():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    yield holder.getsockname()[1]
    holder.close()


TCP = [(tessaly.TcpTransport, False), (tessaly.AsyncTcpTransport, True)]
SERIAL = [(tessaly.RtuTransport, False), (tessaly.AsciiTransport, False),
          (tessaly.AsyncRtuTransport, True), (tessaly.AsyncAsciiTransport, True)]
SERIAL_SERVERS = [(tessaly.SerialServer, False), (tessaly.AsyncSerialServer, True)]
TCP_SERVERS = [(tessaly.TcpServer, False), (tessaly.AsyncTcpServer, True)]
GATEWAYS = [(tessaly.TcpGateway, False), (tessaly.AsyncTcpGateway, True)]


def name(value):
    return getattr(value, "__name__", str(value))


@pytest.mark.parametrize("cls, is_async", TCP, ids=name)
def test_tcp_connect_failures(cls, is_async):
    port = peers.free_port()
    refused = failure(lambda: cls.connect("127.0.0.1", port), is_async)
    check(refused, tessaly.ModbusConnectionError, ("ConnectionFailed",), ConnectionRefusedError,
          errno.ECONNREFUSED, os.strerror(errno.ECONNREFUSED), f"127.0.0.1:{port}")
    assert f"127.0.0.1:{port}" in str(refused.__cause__)
    unknown = failure(lambda: cls.connect(HOST, port), is_async)
    own = resolver_failure(port)
    check(unknown, tessaly.ModbusConnectionError, ("ConnectionFailed",), socket.gaierror,
          own.errno, own.strerror, f"{HOST}:{port}")


@pytest.mark.parametrize("cls, is_async", SERIAL, ids=name)
def test_serial_open_failures(cls, is_async, not_a_tty):
    cases = [
        ("/dev/does-not-exist", FileNotFoundError, errno.ENOENT),
        (not_a_tty, OSError, errno.ENOTTY),
    ]
    for path, cause_cls, code in cases:
        error = failure(lambda: cls.open(path), is_async)
        check(error, tessaly.ModbusConnectionError, ("ConnectionFailed",), cause_cls, code,
              os.strerror(code), path)


@pytest.mark.parametrize("cls, is_async", SERIAL_SERVERS, ids=name)
def test_serial_server_open_failures(cls, is_async, not_a_tty):
    for path, cause_cls, code in [("/dev/does-not-exist", FileNotFoundError, errno.ENOENT),
                                  (not_a_tty, OSError, errno.ENOTTY)]:
        error = failure(lambda: cls(path, App()).serve_forever(), is_async)
        check(error, tessaly.ModbusConnectionError, ("ConnectionFailed",), cause_cls, code,
              os.strerror(code), path)


@pytest.mark.parametrize("cls, is_async", TCP_SERVERS, ids=name)
def test_tcp_server_bind_failures(cls, is_async, taken_port):
    in_use = failure(lambda: cls("127.0.0.1", App(), port=taken_port).serve_forever(), is_async)
    check(in_use, tessaly.ModbusConfigError, ("Server bind failed: Address already in use",),
          OSError, errno.EADDRINUSE, os.strerror(errno.EADDRINUSE), f"127.0.0.1:{taken_port}")
    unknown = failure(lambda: cls(HOST, App(), port=taken_port).serve_forever(), is_async)
    own = resolver_failure(taken_port)
    check(unknown, tessaly.ModbusConfigError,
          ("Server bind failed: could not resolve to any address",), socket.gaierror, own.errno,
          own.strerror, f"{HOST}:{taken_port}")


@pytest.mark.parametrize("cls, is_async", GATEWAYS, ids=name)
def test_gateway_start_failures(cls, is_async, taken_port):
    dead = peers.free_port()
    gateway = cls(f"127.0.0.1:{peers.free_port()}")
    gateway.add_tcp_downstream("127.0.0.1", dead)
    gateway.add_unit_route(1, 0)
    refused = failure(gateway.serve_forever, is_async)
    check(refused, ConnectionError,
          (f"downstream connect to 127.0.0.1:{dead} failed: ConnectionFailed",),
          ConnectionRefusedError, errno.ECONNREFUSED, os.strerror(errno.ECONNREFUSED),
          f"127.0.0.1:{dead}")
    device = peers.SilentServer()
    try:
        clash = cls(f"127.0.0.1:{taken_port}")
        clash.add_tcp_downstream("127.0.0.1", device.port)
        clash.add_unit_route(1, 0)
        in_use = failure(clash.serve_forever, is_async)
    finally:
        device.close()
    check(in_use, RuntimeError, ("gateway bind failed: Address already in use",), OSError,
          errno.EADDRINUSE, os.strerror(errno.EADDRINUSE), f"127.0.0.1:{taken_port}")


# Opens a line that the opening user may not use, after giving up root (a root process may open
# any device). Prints what was raised as JSON.
DENIED = r"""
import asyncio, json, os, sys
import tessaly
path, which = sys.argv[1], sys.argv[2]
if os.geteuid() == 0:
    try:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    except PermissionError:
        print(json.dumps(None))
        sys.exit()
async def waited(make):
    return await make()
try:
    if which == "RtuTransport":
        tessaly.RtuTransport.open(path)
    elif which == "AsyncRtuTransport":
        asyncio.run(waited(lambda: tessaly.AsyncRtuTransport.open(path)))
    else:
        tessaly.SerialServer(path, tessaly.ModbusApp()).serve_forever()
except Exception as error:
    cause = error.__cause__
    print(json.dumps([type(error).__name__, error.args, type(cause).__name__, cause.errno,
                      cause.filename]))
"""


@pytest.mark.parametrize("which", ["RtuTransport", "AsyncRtuTransport", "SerialServer"])
def test_a_line_without_permission(which):
    master, slave = os.openpty()
    try:
        path = os.ttyname(slave)
        os.chmod(path, 0)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        ran = subprocess.run([sys.executable, "-c", DENIED, path, which], env=env,
                             capture_output=True, text=True, timeout=30)
    finally:
        os.close(master)
        os.close(slave)
    assert ran.returncode == 0, ran.stderr
    seen = json.loads(ran.stdout)
    if seen is None:
        pytest.skip("this process may not give up root")
    assert seen == ["ModbusConnectionError", ["ConnectionFailed"], "PermissionError",
                    errno.EACCES, path]


class EndingPeer:
    """Accepts one connection, reads one request, then ends the connection: with a reset, or
    with an orderly close."""

    def __init__(self, reset):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, args=(reset,))
        self.thread.start()

    def _serve(self, reset):
        conn, _ = self.sock.accept()
        next(peers.tcp_frames(conn), None)
        if reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def close(self):
        self.thread.join(5)
        self.sock.close()


@pytest.mark.parametrize("is_async", [False, True], ids=["blocking", "asyncio"])
@pytest.mark.parametrize("reset", [True, False], ids=["reset", "closed"])
def test_a_lost_connection_names_the_reset(is_async, reset):
    peer = EndingPeer(reset)
    try:
        if is_async:
            async def request():
                transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", peer.port)
                async with transport:
                    return await transport.create_client(1).read_holding_registers(0, 1)
            error = failure(request, True)
        else:
            with tessaly.TcpTransport.connect("127.0.0.1", peer.port) as transport:
                error = failure(lambda: transport.create_client(1).read_holding_registers(0, 1),
                                False)
    finally:
        peer.close()
    assert type(error) is tessaly.ModbusConnectionError
    assert error.args == ("ConnectionClosed",)
    if not reset:
        assert error.__cause__ is None  # an orderly close has no reason to tell
        return
    cause = error.__cause__
    assert type(cause) is ConnectionResetError
    assert (cause.errno, cause.strerror) == (errno.ECONNRESET, os.strerror(errno.ECONNRESET))
    assert error.__context__ is cause and error.__suppress_context__
