"""Real exchanges through an installed tessaly: run by check.py in a fresh virtual environment,
under -W error, with no compiler on the PATH. argv[1] is a folder with the TLS material
(ca.pem, server.pem/.key, client.pem/.key)."""

import asyncio
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import tessaly

PATIENCE = 5.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect_when_listening(connect, port):
    deadline = time.monotonic() + PATIENCE
    while True:
        try:
            return connect(port)
        except tessaly.ModbusConnectionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def tcp():
    """A blocking TcpServer answering from a DataStore, and a blocking client."""
    port = free_port()
    server = tessaly.TcpServer("127.0.0.1", tessaly.DataStore(holding=100, coils=16),
                               port=port, unit_id=1)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        transport = connect_when_listening(
            lambda p: tessaly.TcpTransport.connect("127.0.0.1", p), port)
        with transport:
            client = transport.create_client(1)
            client.write_registers(10, [1, 2, 3])
            assert client.read_holding_registers(10, 3) == [1, 2, 3]
            client.write_coil(4, tessaly.CoilState.On)
            assert client.read_coils(4, 1) == [tessaly.CoilState.On]
    finally:
        server.stop()
        thread.join(PATIENCE)
    return "TCP: TcpServer(DataStore) and TcpTransport wrote and read registers and a coil"


async def tls(material):
    """An asyncio TLS server that requires client certificates, and an asyncio TLS client."""
    path = lambda name: os.path.join(material, name)  # noqa: E731
    port = free_port()
    server = tessaly.AsyncTlsServer("127.0.0.1", tessaly.DataStore(holding=10), port=port,
                                    certfile=path("server.pem"), keyfile=path("server.key"),
                                    cafile=path("ca.pem"))
    serving = asyncio.ensure_future(server.serve_forever())
    try:
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                transport = await tessaly.AsyncTlsTransport.connect(
                    "127.0.0.1", port, cafile=path("ca.pem"), certfile=path("client.pem"),
                    keyfile=path("client.key"))
                break
            except tessaly.ModbusConnectionError:
                if time.monotonic() > deadline:
                    raise
                await asyncio.sleep(0.02)
        async with transport:
            client = transport.create_client(1)
            await client.write_register(3, 4321)
            assert await client.read_holding_registers(3, 1) == [4321]
    finally:
        await server.stop()
        await asyncio.wait_for(serving, PATIENCE)
    return "TLS: AsyncTlsServer with client certificates and AsyncTlsTransport (OpenSSL " \
           "loaded from " + loaded("libssl") + ")"


async def rtu(line_a, line_b):
    """An asyncio RTU server on one end of a pseudo-terminal pair, a client on the other."""
    server = tessaly.AsyncSerialServer(line_b, tessaly.DataStore(holding=10), baud_rate=19200,
                                       unit_id=7, mode="rtu")
    serving = asyncio.ensure_future(server.serve_forever())
    try:
        await asyncio.sleep(0.1)  # the server opens its line
        transport = await tessaly.AsyncRtuTransport.open(line_a, baud_rate=19200)
        async with transport:
            client = transport.create_client(7)
            await client.write_registers(0, [11, 22])
            assert await client.read_holding_registers(0, 2) == [11, 22]
    finally:
        await server.stop()
        await asyncio.wait_for(serving, PATIENCE)
    return "RTU: AsyncSerialServer and AsyncRtuTransport over a socat pseudo-terminal pair"


def loaded(name):
    """Where this process loaded the shared library `name` from."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith(name):
                return path
    return "nowhere"


def main():
    material = sys.argv[1]
    print("tessaly", tessaly.__version__,
          "from", os.path.dirname(tessaly.__file__))
    assert tessaly.__file__.startswith(sys.prefix), "tessaly must come from the environment"
    print(tcp())
    print(asyncio.run(tls(material)))
    # The bundled OpenSSL, not the system's: the wheel needs nothing installed beside it.
    assert loaded("libssl").startswith(sys.prefix), loaded("libssl")
    with tempfile.TemporaryDirectory() as folder:
        a, b = os.path.join(folder, "a"), os.path.join(folder, "b")
        socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={a}",
                                  f"pty,raw,echo=0,link={b}"])
        try:
            deadline = time.monotonic() + PATIENCE
            while not (os.path.exists(a) and os.path.exists(b)):
                assert time.monotonic() < deadline, "socat made no pseudo-terminals"
                time.sleep(0.02)
            print(asyncio.run(rtu(a, b)))
        finally:
            socat.terminate()
            socat.wait(PATIENCE)


if __name__ == "__main__":
    main()
