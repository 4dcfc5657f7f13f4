"""`make bench`, after the main table: what one dead unit costs a bus polled round-robin.

    python3 bench/dead_unit.py [--cycles N] [--timeout-ms T] [--baud B]

A socat pseudo-terminal pair carries an RTU line whose far end is rtu_responder answering units
2, 3 and 4 at once; unit 1 never answers. A blocking RtuTransport polls one register of each
unit in turn, and the time of each whole cycle is taken:

- live: units 2..4 only, the live units' own cycle;
- dead: units 1..4, unit 1 costing its time-out every cycle;
- isolated: units 1..4 with set_unit_isolation(3): after its first three time-outs unit 1
  fails at once, apart from a probe after 1 s, 2 s, 4 s... (each costing one time-out).

Prints the median and mean cycle of each and the isolated median over the live median (the
target: within 10 %), and how many healthy reads failed (the target: none)."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import tessaly

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench import compile_peers  # noqa: E402


def line(folder):
    ends = [os.path.join(folder, side) for side in ("client", "device")]
    socat = subprocess.Popen(["socat", *(f"pty,raw,echo=0,link={end}" for end in ends)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not all(map(os.path.exists, ends)):
        if time.monotonic() > deadline:
            raise SystemExit("dead_unit: socat did not make the serial line")
        time.sleep(0.02)
    return socat, ends


def poll(transport, units, cycles):
    """Cycle times (seconds) and the failures of units other than 1."""
    clients = {unit: transport.create_client(unit) for unit in units}
    times, failed = [], 0
    for _ in range(cycles):
        start = time.perf_counter()
        for unit, client in clients.items():
            try:
                client.read_holding_registers(0, 1)
            except tessaly.ModbusTimeout:
                failed += unit != 1
        times.append(time.perf_counter() - start)
    return times, failed


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--timeout-ms", type=int, default=100)
    parser.add_argument("--baud", type=int, default=115200)
    args = parser.parse_args(argv)
    peers = compile_peers()
    folder = tempfile.mkdtemp(prefix="ty", dir="/tmp")
    socat, (client_end, device_end) = line(folder)
    responder = subprocess.Popen([peers["rtu_responder"], device_end, "2,3,4"],
                                 stdout=subprocess.PIPE, text=True)
    assert responder.stdout.readline().strip() == "ready"
    rows = []
    try:
        for name, units, isolate in (("live", (2, 3, 4), False), ("dead", (1, 2, 3, 4), False),
                                     ("isolated", (1, 2, 3, 4), True)):
            with tessaly.RtuTransport.open(client_end, baud_rate=args.baud,
                                           timeout_ms=args.timeout_ms) as transport:
                if isolate:
                    transport.set_unit_isolation(3)
                    poll(transport, units, 3)  # the time-outs that isolate unit 1
                times, failed = poll(transport, units, args.cycles)
                counts = transport.counters()
            rows.append((name, statistics.median(times), statistics.fmean(times), failed,
                         counts["timeouts"]))
    finally:
        responder.kill()
        socat.kill()
        responder.wait()
        socat.wait()
    print(f"\nOne dead unit on a bus polled round-robin ({args.cycles} cycles, "
          f"{args.timeout_ms} ms time-out, {args.baud} baud)")
    print(f"{'bus':<10} {'median cycle':>13} {'mean cycle':>11} {'healthy failed':>15} "
          f"{'time-outs':>10}")
    for name, median, mean, failed, timeouts in rows:
        print(f"{name:<10} {median * 1e3:>10.2f} ms {mean * 1e3:>8.2f} ms {failed:>15} "
              f"{timeouts:>10}")
    live, isolated = rows[0][1], rows[2][1]
    ratio = isolated / live
    print(f"isolated / live median: {ratio:.3f} (target ≤ 1.10: "
          f"{'met' if ratio <= 1.10 else 'MISSED'}); healthy reads failed: "
          f"{sum(r[3] for r in rows)} (target 0)")


if __name__ == "__main__":
    main(sys.argv[1:])
