"""Servers and gateways that bind first and serve after: start(), `async with`, the bound
address (port 0 included), bind errors raised at once, and the port released when stopped."""

import asyncio
import socket
import threading

import pytest
from pymodbus.client import AsyncModbusTcpClient, ModbusTcpClient

import peers
import tessaly


def make_store():
    store = tessaly.DataStore(holding=10)
    store.holding[0:4] = [10, 11, 12, 13]
    return store


def refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def pymodbus_read(port):
    client = ModbusTcpClient("127.0.0.1", port=port)
    assert client.connect()
    try:
        return client.read_holding_registers(1, count=2, device_id=1).registers
    finally:
        client.close()



def test_start_binds_port_zero_and_serves_at_once():
    server = tessaly.TcpServer("127.0.0.1", make_store(), port=0)
    assert server.address is None
    server.start()
    try:
        host, port = server.address
        assert host == "127.0.0.1" and port != 0
        assert pymodbus_read(port) == [11, 12]  # no wait between start and connect
        with pytest.raises(RuntimeError):
            server.start()
    finally:
        server.close()
    assert server.address is None
    assert refused(port)
    # The port is free again at once: a new run binds it.
    again = tessaly.TcpServer("127.0.0.1", make_store(), port=port)
    with again:
        again.start()
        assert again.address == ("127.0.0.1", port)
        assert pymodbus_read(port) == [11, 12]
    assert refused(port)


def test_start_raises_bind_error_at_once():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        server = tessaly.TcpServer("127.0.0.1", make_store(), port=port)
        with pytest.raises(tessaly.ModbusError) as caught:
            server.start()
        assert "in use" in str(caught.value)
        assert server.address is None
    # A failed start leaves serve_forever as it was: it binds (and fails or serves) itself.
    server.start()
    server.close()


def test_serve_forever_after_start_waits_for_stop():
    server = tessaly.TcpServer("127.0.0.1", make_store(), port=0)
    server.start()
    port = server.address[1]
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(server.serve_forever()))
    thread.start()
    assert pymodbus_read(port) == [11, 12]
    thread.join(0.2)
    assert thread.is_alive()
    server.stop()
    thread.join(5)
    assert outcome == [None]
    assert refused(port)


def test_serve_forever_reports_its_address():
    server = tessaly.TcpServer("127.0.0.1", make_store(), port=0)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        for _ in range(200):
            if server.address is not None:
                break
            threading.Event().wait(0.01)
        assert pymodbus_read(server.address[1]) == [11, 12]
    finally:
        server.stop()
        thread.join(5)
    assert server.address is None


@pytest.mark.parametrize("cls", [tessaly.AsyncTcpServer, tessaly.AsyncRtuOverTcpServer])
def test_async_with_binds_on_entry(cls):
    async def main():
        async with cls("127.0.0.1", make_store(), port=0) as server:
            port = server.address[1]
            if cls is tessaly.AsyncTcpServer:
                transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", port)
            else:
                transport = await tessaly.AsyncRtuOverTcpTransport.connect("127.0.0.1", port)
            assert await transport.create_client(1).read_holding_registers(0, 2) == [10, 11]
            await transport.close()
        assert server.address is None
        assert refused(port)

    asyncio.run(main())


def test_async_start_serve_forever_and_stop():
    async def main():
        server = tessaly.AsyncTcpServer("127.0.0.1", make_store(), port=0)
        assert await server.start() is None
        port = server.address[1]
        run = asyncio.ensure_future(server.serve_forever())
        peer = AsyncModbusTcpClient("127.0.0.1", port=port)
        assert await peer.connect()
        assert (await peer.read_holding_registers(2, count=2, device_id=1)).registers == [12, 13]
        peer.close()
        await server.stop()
        assert await asyncio.wait_for(run, 5) is None
        assert refused(port)
        # Stopped before anyone waited: serve_forever returns at once, as a stop before
        # serve_forever always did.
        await server.start()
        await server.stop()
        assert await asyncio.wait_for(server.serve_forever(), 5) is None

    asyncio.run(main())


def test_async_start_bind_error():
    async def main():
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            server = tessaly.AsyncTcpServer("127.0.0.1", make_store(), port=taken.getsockname()[1])
            with pytest.raises(tessaly.ModbusError):
                async with server:
                    pytest.fail("entered though the bind failed")

    asyncio.run(main())


def test_serial_server_start_opens_the_line(pty_link, tmp_path):
    server = tessaly.SerialServer(pty_link.a, make_store(), baud_rate=19200)
    with server:
        server.start()  # the line is open when start returns: no wait needed
        with tessaly.RtuTransport.open(pty_link.b, baud_rate=19200, timeout_ms=1000) as transport:
            assert transport.create_client(1).read_holding_registers(1, 3) == [11, 12, 13]
    missing = tessaly.SerialServer(str(tmp_path / "missing")[-60:], make_store())
    with pytest.raises(tessaly.ModbusError):
        missing.start()


def test_async_serial_server_async_with(pty_link):
    link = pty_link

    async def main():
        async with tessaly.AsyncSerialServer(link.a, make_store(), baud_rate=19200):
            transport = await tessaly.AsyncRtuTransport.open(link.b, baud_rate=19200,
                                                             timeout_ms=1000)
            assert await transport.create_client(1).read_holding_registers(0, 1) == [10]
            await transport.close()

    asyncio.run(main())


def test_gateway_start_on_port_zero():
    thread, port, _ = peers.start_tcp_server()
    try:
        gateway = tessaly.TcpGateway("127.0.0.1:0")
        gateway.add_unit_route(1, gateway.add_tcp_downstream("127.0.0.1", port))
        with gateway:
            gateway.start()
            host, bound = gateway.address
            assert host == "127.0.0.1" and bound != 0
            assert pymodbus_read(bound) == [1, 2]
        assert gateway.address is None
        assert refused(bound)
    finally:
        thread.stop()


def test_async_gateway_async_with():
    thread, port, _ = peers.start_tcp_server()

    async def main():
        gateway = tessaly.AsyncTcpGateway("127.0.0.1:0")
        gateway.add_unit_route(1, gateway.add_tcp_downstream("127.0.0.1", port))
        async with gateway:
            transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", gateway.address[1])
            assert await transport.create_client(1).read_holding_registers(3, 2) == [3, 4]
            await transport.close()
        assert gateway.address is None

    try:
        asyncio.run(main())
    finally:
        thread.stop()
