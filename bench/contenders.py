"""The Python client contenders of the benchmark. Each reads 10 holding registers from address 5
of unit 1, checking that register 5 holds 5, for SECONDS:

    contenders.py MODE TARGET SECONDS [BAUD]

TARGET is a TCP port on 127.0.0.1, or a serial device for the RTU modes; the TLS modes
(tessaly-tls, tessaly-tls-async-...) take their certificates from the folder BENCH_PKI names. Like the C peers, a
contender prints "start" when its timed window opens (connected and warmed up) and
"count N seconds T cpu C" when it closes, C being this process's CPU seconds in the window
(every thread's, the engine's worker threads included)."""

import asyncio
import logging
import sys
import threading
import time
import warnings

WARM_UP = 200


class Window:
    """The timed part of a run, opened once the contender is connected and warmed up."""

    def __init__(self, seconds):
        print("start", flush=True)
        self.cpu = time.process_time()
        self.start = time.perf_counter()
        self.end = self.start + seconds

    def open(self):
        return time.perf_counter() < self.end

    def close(self, count):
        elapsed = time.perf_counter() - self.start
        cpu = time.process_time() - self.cpu
        print(f"count {count} seconds {elapsed:.6f} cpu {cpu:.6f}", flush=True)


def check(values):
    if values[0] != 5:
        sys.exit(f"contenders.py: register 5 holds {values[0]}")


def sequential(read, seconds, warm_up=WARM_UP):
    for _ in range(warm_up):
        read()
    window, count = Window(seconds), 0
    while window.open():
        for _ in range(10):
            read()
        count += 10
    window.close(count)


def threads(read, seconds, number):
    for _ in range(WARM_UP):
        read()
    counts = [0] * number
    go = threading.Barrier(number + 1)
    window = None

    def run(i):
        go.wait()
        while window.open():
            read()
            counts[i] += 1

    workers = [threading.Thread(target=run, args=(i,)) for i in range(number)]
    for worker in workers:
        worker.start()
    window = Window(seconds)
    go.wait()
    for worker in workers:
        worker.join()
    window.close(sum(counts))


async def in_flight(read, seconds, tasks):
    """`tasks` tasks each awaiting one request after the other."""
    for _ in range(WARM_UP):
        await read()
    window = Window(seconds)

    async def worker():
        count = 0
        while window.open():
            await read()
            count += 1
        return count

    window.close(sum(await asyncio.gather(*(worker() for _ in range(tasks)))))


async def bursts(read, seconds, size):
    """`size` requests gathered at once, the next burst only when all are answered."""
    for _ in range(WARM_UP):
        await read()
    window, count = Window(seconds), 0
    while window.open():
        await asyncio.gather(*(read() for _ in range(size)))
        count += size
    window.close(count)


async def run_async(read, style, seconds):
    kind, number = style.rsplit("-", 1)
    if kind == "burst":
        await bursts(read, seconds, int(number))
    else:
        await in_flight(read, seconds, int(number))


def tls_files():
    """The client's certificate, key and authority for the TLS modes."""
    import os

    pki = os.environ["BENCH_PKI"]
    return {"cafile": f"{pki}/ca.pem", "certfile": f"{pki}/client.pem",
            "keyfile": f"{pki}/client.key"}


def tessaly_mode(mode, target, seconds, baud):
    import tessaly

    if mode == "tessaly-blocking":
        with tessaly.TcpTransport.connect("127.0.0.1", int(target)) as transport:
            client = transport.create_client(1)
            sequential(lambda: check(client.read_holding_registers(5, 10)), seconds)
    elif mode == "tessaly-threads-8":
        with tessaly.TcpTransport.connect("127.0.0.1", int(target)) as transport:
            client = transport.create_client(1)
            threads(lambda: check(client.read_holding_registers(5, 10)), seconds, 8)
    elif mode == "tessaly-rtu-over-tcp":
        with tessaly.RtuOverTcpTransport.connect("127.0.0.1", int(target)) as transport:
            client = transport.create_client(1)
            sequential(lambda: check(client.read_holding_registers(5, 10)), seconds)
    elif mode == "tessaly-tls":
        with tessaly.TlsTransport.connect("127.0.0.1", int(target), **tls_files()) as transport:
            client = transport.create_client(1)
            sequential(lambda: check(client.read_holding_registers(5, 10)), seconds)
    elif mode == "tessaly-rtu":
        with tessaly.RtuTransport.open(target, baud_rate=baud) as transport:
            client = transport.create_client(1)
            sequential(lambda: check(client.read_holding_registers(5, 10)), seconds, 20)
    elif mode.startswith(("tessaly-async-", "tessaly-tls-async-")):
        tls = mode.startswith("tessaly-tls-")

        async def main():
            if tls:
                transport = await tessaly.AsyncTlsTransport.connect("127.0.0.1", int(target),
                                                                    **tls_files())
            else:
                transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", int(target))
            client = transport.create_client(1)

            async def read():
                check(await client.read_holding_registers(5, 10))

            await run_async(read, mode.rsplit("async-", 1)[1], seconds)
            await transport.close()

        asyncio.run(main())
    else:
        sys.exit(f"contenders.py: unknown mode {mode}")


def pymodbus_mode(mode, target, seconds, baud):
    warnings.filterwarnings("ignore")
    logging.disable(logging.CRITICAL)
    from pymodbus.client import AsyncModbusTcpClient, ModbusSerialClient, ModbusTcpClient

    def sync(client, warm_up):
        if not client.connect():
            sys.exit(f"contenders.py: {mode} cannot connect to {target}")

        def read():
            check(client.read_holding_registers(5, count=10, device_id=1).registers)

        try:
            sequential(read, seconds, warm_up)
        finally:
            client.close()

    if mode == "pymodbus-sync":
        sync(ModbusTcpClient("127.0.0.1", port=int(target)), WARM_UP)
    elif mode == "pymodbus-rtu":
        sync(ModbusSerialClient(target, baudrate=baud), 20)
    elif mode.startswith("pymodbus-async-"):
        async def main():
            client = AsyncModbusTcpClient("127.0.0.1", port=int(target))
            if not await client.connect():
                sys.exit(f"contenders.py: {mode} cannot connect to {target}")

            async def read():
                check((await client.read_holding_registers(5, count=10, device_id=1)).registers)

            await run_async(read, mode.removeprefix("pymodbus-async-"), seconds)
            client.close()

        asyncio.run(main())
    else:
        sys.exit(f"contenders.py: unknown mode {mode}")


def main(argv):
    mode, target, seconds = argv[1], argv[2], float(argv[3])
    baud = int(argv[4]) if len(argv) > 4 else 115200
    if mode.startswith("tessaly-"):
        tessaly_mode(mode, target, seconds, baud)
    else:
        pymodbus_mode(mode, target, seconds, baud)


if __name__ == "__main__":
    main(sys.argv)
