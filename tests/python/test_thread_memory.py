"""Nothing is kept for a thread that used an asyncio transport once the thread has ended: a process
runs asyncio.run with an AsyncTcpTransport on many new threads, and its memory stays put."""

import json
import os
import subprocess
import sys
import textwrap

import peers

SCRIPT = textwrap.dedent("""
    import asyncio, gc, json, sys, threading, time
    import tessaly

    store = tessaly.DataStore(holding=5)
    store.holding[0:2] = [7, 8]
    port = int(sys.argv[1])
    server = tessaly.TcpServer("127.0.0.1", store, port=port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(0.3)

    async def once():
        transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", port)
        assert await transport.create_client(1).read_holding_registers(0, 2) == [7, 8]
        await transport.close()

    def on_a_new_thread():
        thread = threading.Thread(target=asyncio.run, args=(once(),))
        thread.start()
        thread.join()

    def rss_kib():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))

    for _ in range(200):  # what is made once (the runtime, caches) is made by now
        on_a_new_thread()
    gc.collect()
    before = rss_kib()
    for _ in range(int(sys.argv[2])):
        on_a_new_thread()
    gc.collect()
    print(json.dumps({"grown_kib": rss_kib() - before}))
    server.stop()
""")


def test_threads_that_used_an_asyncio_transport_leave_nothing_behind():
    threads = 2500
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(peers.free_port()), str(threads)],
        capture_output=True, text=True, timeout=300,
        env={**os.environ, "MALLOC_ARENA_MAX": "1"})  # no per-thread arenas in the figures
    assert done.returncode == 0, done.stderr
    grown = json.loads(done.stdout)["grown_kib"]
    # Each thread's loop and its record, kept for good, cost about 3 KiB: 7 MiB here. Python's
    # own allocator may still take a few hundred KiB more on the way.
    assert grown < 2048, f"{grown} KiB for {threads} threads"
