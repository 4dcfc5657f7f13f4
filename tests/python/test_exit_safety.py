"""A process exits with status 0 and no fatal error whatever tessaly's threads still owe Python:
observer calls queued or under way, a handler, a gateway hook or a state hook still running, and
a call that outlasts the exit's grace. Each case is a real process that exits mid-way."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import peers
import tessaly

# The start of every script: two free ports, a blocking server on a daemon thread, and busy work.
PRELUDE = """
import asyncio, sys, threading, time
import tessaly

PORT, OTHER_PORT = map(int, sys.argv[1:3])

def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            tessaly.TcpTransport.connect("127.0.0.1", PORT, 200).close()
            return
        except tessaly.ModbusError:
            time.sleep(0.02)
    raise SystemExit("the server never listened")

# Python that gives the GIL up and takes it back again and again, as most code does.
def busy(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.005)
"""

SCRIPTS = {
    # Every write's observer call takes half a second: at exit one is under way and the rest
    # are queued.
    "observer calls queued, blocking server": """
        def observer(table, address, values):
            time.sleep(0.5)
        store = tessaly.DataStore(holding=10, observer=observer)
        server = tessaly.TcpServer("127.0.0.1", store, port=PORT)
        serve(server)
        client = tessaly.TcpTransport.connect("127.0.0.1", PORT).create_client(1)
        for n in range(10):
            client.write_register(0, n)
        server.stop()
    """,
    "observer calls queued, asyncio server": """
        def observer(table, address, values):
            time.sleep(0.5)
        async def main():
            store = tessaly.DataStore(holding=10, observer=observer)
            server = tessaly.AsyncTcpServer("127.0.0.1", store, port=PORT)
            serving = asyncio.ensure_future(server.serve_forever())
            for _ in range(100):
                try:
                    transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", PORT, 200)
                    break
                except tessaly.ModbusError:
                    await asyncio.sleep(0.05)
            client = transport.create_client(1)
            for n in range(10):
                await client.write_register(0, n)
            await transport.close()
            server.stop()
            await serving
        asyncio.run(main())
    """,
    # The process leaves while a handler runs (within the exit's grace); a client still waits
    # for its answer.
    "a handler under way": """
        entered = threading.Event()
        class Slow(tessaly.ModbusApp):
            def handle_read_holding_registers(self, address, count):
                entered.set()
                busy(1.5)
                return [1] * count
        serve(tessaly.TcpServer("127.0.0.1", Slow(), port=PORT))
        client = tessaly.TcpTransport.connect("127.0.0.1", PORT, 5000).create_client(1)
        threading.Thread(target=client.read_holding_registers, args=(0, 1), daemon=True).start()
        entered.wait(10)
    """,
    # A handler that never returns, taking the GIL again and again: it outlasts the grace and
    # meets the interpreter finalizing.
    "a handler that never returns": """
        entered = threading.Event()
        class Endless(tessaly.ModbusApp):
            def handle_read_holding_registers(self, address, count):
                entered.set()
                busy(3600)
        serve(tessaly.TcpServer("127.0.0.1", Endless(), port=PORT))
        client = tessaly.TcpTransport.connect("127.0.0.1", PORT, 60000).create_client(1)
        threading.Thread(target=client.read_holding_registers, args=(0, 1), daemon=True).start()
        entered.wait(10)
    """,
    "a gateway hook under way": """
        entered = threading.Event()
        class Hooks(tessaly.GatewayEventHandler):
            def on_forward(self, session_id, unit_id, channel_idx):
                entered.set()
                busy(1.5)
        device = tessaly.TcpServer("127.0.0.1", tessaly.DataStore(holding=5), port=OTHER_PORT)
        threading.Thread(target=device.serve_forever, daemon=True).start()
        time.sleep(0.3)  # the gateway connects to the device as it starts
        gateway = tessaly.TcpGateway(f"127.0.0.1:{PORT}", Hooks())
        gateway.add_unit_route(1, gateway.add_tcp_downstream("127.0.0.1", OTHER_PORT))
        serve(gateway)
        client = tessaly.TcpTransport.connect("127.0.0.1", PORT, 5000).create_client(1)
        threading.Thread(target=client.read_holding_registers, args=(0, 1), daemon=True).start()
        entered.wait(10)
    """,
    # The device drops the connection, a request finds it gone, and the transport's state hook
    # (called on a runtime thread) is still running at exit.
    "a state hook under way": """
        import socket
        entered = threading.Event()
        def hook(connected):
            if not connected:
                entered.set()
                busy(1.5)
        listener = socket.create_server(("127.0.0.1", PORT))
        transport = tessaly.TcpTransport.connect("127.0.0.1", PORT)
        transport.on_state_change(hook)
        listener.accept()[0].close()
        def request():
            try:
                transport.create_client(1).read_holding_registers(0, 1)
            except tessaly.ModbusError:
                pass
        threading.Thread(target=request, daemon=True).start()
        entered.wait(10)
    """,
}


@pytest.mark.parametrize("name", SCRIPTS)
def test_the_process_exits_cleanly(name):
    script = PRELUDE + textwrap.dedent(SCRIPTS[name]) + "\nprint('leaving', flush=True)\n"
    ports = [str(peers.free_port()) for _ in range(2)]
    done = subprocess.run([sys.executable, "-c", script, *ports],
                          capture_output=True, text=True, timeout=60)
    assert "Fatal Python error" not in done.stderr, done.stderr
    assert (done.returncode, done.stdout.strip()) == (0, "leaving"), done.stderr


def test_serve_stopped_with_ctrl_c_after_a_write_flood_exits_cleanly():
    """The command line's observer prints every write; stdout is not read during the flood, so
    its prints block and the calls pile up behind them. The interrupt comes then, and stdout is
    read slowly from there on: calls still printing at exit meet the interpreter's end."""
    port = peers.free_port()
    process = subprocess.Popen(
        [sys.executable, "-m", "tessaly", "serve", f"127.0.0.1:{port}", "--holding", "100"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().startswith("serving"), process.stderr.read()
        peers.wait_listening(port)
        errors = []

        def flood():
            try:
                with tessaly.TcpTransport.connect("127.0.0.1", port, 5000) as transport:
                    client = transport.create_client(1)
                    for n in range(30000):
                        client.write_registers(0, [n % 1000] * 50)
            except tessaly.ModbusError as error:
                errors.append(error)

        writer = threading.Thread(target=flood)
        writer.start()
        writer.join(120)
        assert not writer.is_alive() and not errors, errors
        process.send_signal(signal.SIGINT)
        chunks = []
        deadline = time.monotonic() + 60
        while chunk := os.read(process.stdout.fileno(), 4096):
            chunks.append(chunk)
            assert time.monotonic() < deadline, "the process does not end"
            time.sleep(0.005)
        out = b"".join(chunks).decode()
        err = process.stderr.read()
        process.wait(10)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert "Fatal Python error" not in err, err
    assert process.returncode == 0, err
    # An observer call under way at the interrupt may still print its line after this one.
    assert "stopped" in out.splitlines(), out[-300:]
