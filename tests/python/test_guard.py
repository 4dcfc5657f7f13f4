"""Guard rails of the TCP servers and gateways: the connection limit, the idle time-out and the
allow-list, against our clients, pymodbus clients and raw sockets; their argument checks."""

import asyncio
import socket
import threading
import time

import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ConnectionException

import peers
import tessaly

LISTENERS = [tessaly.TcpServer, tessaly.AsyncTcpServer, tessaly.TcpGateway,
             tessaly.AsyncTcpGateway]


def make(cls, port=None):
    port = port or peers.free_port()
    if cls in (tessaly.TcpGateway, tessaly.AsyncTcpGateway):
        return cls(f"127.0.0.1:{port}")
    return cls("127.0.0.1", tessaly.DataStore(holding=10), port=port)


@pytest.mark.parametrize("cls", LISTENERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("arguments, error, text", [
    ({"max_connections": -1}, OverflowError, "negative"),
    ({"max_connections": 0}, tessaly.ModbusInvalidArgument, "max_connections must be at least 1"),
    ({"max_connections": 2**32}, OverflowError, "greater than maximum"),
    ({"max_connections": 1.5}, TypeError, "float"),
    ({"idle_timeout_ms": -5}, OverflowError, "negative"),
    ({"idle_timeout_ms": 0}, tessaly.ModbusInvalidArgument, "idle_timeout_ms must be at least 1"),
    ({"idle_timeout_ms": "1"}, TypeError, "str"),
    ({"allow": []}, tessaly.ModbusInvalidArgument, "allow is empty"),
    ({"allow": "127.0.0.1"}, TypeError, "must be a sequence"),
    ({"allow": [1]}, TypeError, "must be str"),
    ({"allow": ["localhost"]}, tessaly.ModbusInvalidArgument, "not an IPv4 or IPv6"),
    ({"allow": ["10.0.0.0/33"]}, tessaly.ModbusInvalidArgument, "prefix length"),
    ({"allow": ["::/200"]}, tessaly.ModbusInvalidArgument, "prefix length"),
    ({"allow": ["10.0.0.1/8"]}, tessaly.ModbusInvalidArgument, "host bits"),
    ({"allow": ["127.0.0.1", "10.0.0/8"]}, tessaly.ModbusInvalidArgument, "'10.0.0/8'"),
    ({"limit": 3}, TypeError, "limit"),
])
def test_bad_rails_are_refused_at_the_call(cls, arguments, error, text):
    listener = make(cls)
    with pytest.raises(error, match=text):
        listener.set_guard(**arguments)


@pytest.mark.parametrize("cls", LISTENERS, ids=lambda c: c.__name__)
def test_good_rails_and_the_counts_of_a_listener_not_yet_run(cls):
    listener = make(cls)
    listener.set_guard(5, 1000, ["127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8", "::ffff:0:0/96"])
    listener.set_guard(max_connections=None, idle_timeout_ms=None, allow=None)
    listener.set_guard()
    assert listener.connection_counts() == {
        "open": 0, "refused_limit": 0, "refused_address": 0, "closed_idle": 0}


class Serving:
    """A blocking server or gateway serving on its own thread."""

    def __init__(self, listener, port):
        self.listener, self.port = listener, port
        self.thread = threading.Thread(target=listener.serve_forever, daemon=True)
        self.thread.start()
        peers.wait_listening(port)
        # The probe above may still wait to be accepted: one that is answered shows that every
        # earlier connection has been taken, and the test's rails will not meet them.
        sock = raw(port)
        assert raw_served(sock)
        sock.close()
        assert self.counts_become(open=0)

    def counts_become(self, **expected):
        end = time.monotonic() + 5  # against hangs only
        while time.monotonic() < end:
            counts = self.listener.connection_counts()
            if all(counts[k] == v for k, v in expected.items()):
                return True
            time.sleep(0.01)
        return False

    def stop(self):
        self.listener.stop()
        self.thread.join(5)
        assert not self.thread.is_alive()


@pytest.fixture
def store_server():
    port = peers.free_port()
    store = tessaly.DataStore(holding=10)
    store.holding[:] = list(range(10))
    serving = Serving(tessaly.TcpServer("127.0.0.1", store, port=port), port)
    yield serving
    serving.stop()


@pytest.fixture
def gateway(store_server):
    port = peers.free_port()
    gw = tessaly.TcpGateway(f"127.0.0.1:{port}")
    gw.add_unit_route(1, gw.add_tcp_downstream("127.0.0.1", store_server.port))
    serving = Serving(gw, port)
    yield serving
    serving.stop()


@pytest.fixture(params=["server", "gateway"])
def listener(request, store_server):
    return store_server if request.param == "server" else request.getfixturevalue("gateway")


def raw(port, family=socket.AF_INET, host="127.0.0.1"):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(5)  # against hangs only
    sock.connect((host, port))
    return sock


def closed_by_peer(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    finally:
        sock.close()


READ = bytes.fromhex("0001 0000 0006 01 03 0002 0002")
ANSWER = bytes.fromhex("0001 0000 0007 01 03 04 0002 0003")


def raw_served(sock):
    sock.sendall(READ)
    answer = b""
    while len(answer) < len(ANSWER):
        chunk = sock.recv(64)
        if not chunk:
            break
        answer += chunk
    return answer == ANSWER


def test_the_connection_beyond_the_limit_is_closed_while_the_others_are_served(listener):
    listener.listener.set_guard(max_connections=2)
    with tessaly.TcpTransport.connect("127.0.0.1", listener.port) as transport, \
            ModbusTcpClient("127.0.0.1", port=listener.port) as pymodbus_client:
        client = transport.create_client(1)
        assert client.read_holding_registers(0, 2) == [0, 1]
        assert pymodbus_client.read_holding_registers(1, count=2, device_id=1).registers == [1, 2]
        assert listener.counts_become(open=2)
        assert closed_by_peer(raw(listener.port))
        # Closed at once: pymodbus sees the end, or a reset when its request was already there.
        with ModbusTcpClient("127.0.0.1", port=listener.port, retries=0, timeout=1) as refused, \
                pytest.raises((ConnectionException, ConnectionResetError)):
            refused.read_holding_registers(0, count=1, device_id=1)
        assert client.read_holding_registers(4, 2) == [4, 5]
        assert pymodbus_client.read_holding_registers(6, count=1, device_id=1).registers == [6]
        assert listener.listener.connection_counts()["refused_limit"] >= 2
    # The places given up are taken again.
    assert listener.counts_become(open=0)
    sock = raw(listener.port)
    assert raw_served(sock)
    sock.close()


def test_an_idle_connection_is_closed_and_a_busy_one_is_not(listener):
    listener.listener.set_guard(idle_timeout_ms=300)
    idle = raw(listener.port)
    with tessaly.TcpTransport.connect("127.0.0.1", listener.port) as transport:
        client = transport.create_client(1)
        for _ in range(6):  # a request every 100 ms keeps it open past the time-out
            assert client.read_holding_registers(0, 1) == [0]
            time.sleep(0.1)
        assert closed_by_peer(idle)
        assert listener.listener.connection_counts()["closed_idle"] == 1
        assert client.read_holding_registers(1, 1) == [1]
        time.sleep(0.6)  # now it idles too, and our client sees its connection go
        with pytest.raises(tessaly.ModbusConnectionError):
            client.read_holding_registers(1, 1)
    assert listener.counts_become(open=0, closed_idle=2)


def test_a_request_in_progress_is_not_cut_by_the_idle_time_out():
    class Slow(tessaly.ModbusApp):
        async def handle_read_holding_registers(self, address, count):
            await asyncio.sleep(0.6)
            return [address] * count

    async def main():
        port = peers.free_port()
        async with tessaly.AsyncTcpServer("127.0.0.1", Slow(), port=port) as server:
            server.set_guard(idle_timeout_ms=200)
            run = asyncio.ensure_future(server.serve_forever())
            await asyncio.sleep(0.1)
            transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", port)
            client = transport.create_client(1)
            assert await client.read_holding_registers(7, 2) == [7, 7]  # 600 ms of 200 allowed
            assert await client.read_holding_registers(8, 1) == [8]
            assert server.connection_counts()["closed_idle"] == 0
            await transport.close()
        assert await asyncio.wait_for(run, 2) is None

    asyncio.run(main())


@pytest.mark.parametrize("allow, admitted", [
    (["127.0.0.2"], False),
    (["10.0.0.0/8"], False),
    (["::1"], False),
    (["127.0.0.0/8"], True),
    (["10.0.0.0/8", "127.0.0.1"], True),
])
def test_clients_from_outside_the_allow_list_are_closed(listener, allow, admitted):
    listener.listener.set_guard(allow=allow)
    sock = raw(listener.port)
    if admitted:
        assert raw_served(sock)
        with ModbusTcpClient("127.0.0.1", port=listener.port) as client:
            assert client.read_holding_registers(2, count=1, device_id=1).registers == [2]
        sock.close()
    else:
        assert closed_by_peer(sock)
        assert listener.counts_become(refused_address=1)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not has_ipv6_loopback(), reason="no IPv6 loopback")
@pytest.mark.parametrize("allow, admitted", [(["::1"], True), (["::/128", "127.0.0.1"], False)])
def test_ipv6_clients_against_the_allow_list(allow, admitted):
    port = peers.free_port()
    store = tessaly.DataStore(holding=10)
    store.holding[:] = list(range(10))
    server = tessaly.TcpServer("::1", store, port=port)
    server.set_guard(allow=allow)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        end = time.monotonic() + 5
        while True:
            try:
                sock = raw(port, socket.AF_INET6, "::1")
                break
            except OSError:
                assert time.monotonic() < end
                time.sleep(0.02)
        if admitted:
            assert raw_served(sock)
            sock.close()
        else:
            assert closed_by_peer(sock)
    finally:
        server.stop()
        thread.join(5)


def test_rails_change_while_serving_and_counts_outlive_a_run(store_server):
    server = store_server.listener
    kept = raw(store_server.port)
    assert raw_served(kept)
    server.set_guard(max_connections=1)
    assert closed_by_peer(raw(store_server.port))
    assert raw_served(kept)  # what was open stays open
    server.set_guard()
    extra = raw(store_server.port)
    assert raw_served(extra)
    extra.close()
    kept.close()
    server.stop()
    store_server.thread.join(5)
    assert server.connection_counts()["refused_limit"] == 1
    store_server.thread = threading.Thread(target=server.serve_forever, daemon=True)
    store_server.thread.start()
    peers.wait_listening(store_server.port)
    sock = raw(store_server.port)
    assert raw_served(sock)
    sock.close()
    assert store_server.counts_become(open=0, refused_limit=1)


def test_async_gateway_guard_rails(store_server):
    async def main():
        port = peers.free_port()
        gw = tessaly.AsyncTcpGateway(f"127.0.0.1:{port}")
        gw.add_unit_route(1, gw.add_tcp_downstream("127.0.0.1", store_server.port))
        gw.set_guard(max_connections=1, allow=["127.0.0.0/8"])
        async with gw:
            run = asyncio.ensure_future(gw.serve_forever())
            await asyncio.sleep(0.3)
            transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", port)
            assert await transport.create_client(1).read_holding_registers(3, 2) == [3, 4]
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            assert await asyncio.wait_for(reader.read(1), 5) == b""
            writer.close()
            assert gw.connection_counts()["refused_limit"] == 1
            await transport.close()
        assert await asyncio.wait_for(run, 3) is None

    asyncio.run(main())
