"""Soak run: a tessaly TcpServer and a TcpGateway in front of it, in this process, driven for a set
time by steady clients (straight to the server and through the gateway) while hostile peers in a
separate process send garbage, partial and slow frames, hold idle connections, flood pipelined
requests, announce impossible lengths and use unit ids nobody serves. Prints traffic, errors, RSS
and open descriptors at the start and at the end; exits non-zero when a steady client stopped
getting answers, an answer was wrong, memory grew past its bound or descriptors leaked.

    python bench/soak.py [--seconds N]      (default: $SOAK_SECONDS or 180)
"""

import argparse
import collections
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
UNIT = 1
ADDRESS = 100
COUNT = 10
EXPECTED = [ADDRESS + i for i in range(COUNT)]
# A steady client that goes this long without an answer has stopped, whatever the load: its own
# request time-out is 2 s, so this leaves room for several lost requests and a reconnection.
STALL_LIMIT_S = 30.0
# Descriptors that may legitimately differ between the two samples: a steady client caught
# between dropping a broken connection and making its next one.
FD_SLACK = 4
SETTLE_S = 20.0


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection((HOST, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Counters:
    """Named counts shared by threads; engine threads call in holding the GIL, and so do ours."""

    def __init__(self):
        self._lock = threading.Lock()
        self._counts = collections.Counter()

    def add(self, name, n=1):
        with self._lock:
            self._counts[name] += n

    def snapshot(self):
        with self._lock:
            return dict(self._counts)


# ---------------------------------------------------------------------------------------------
# The served side: server, gateway and the steady clients, all in this process.


def make_app(tessaly, counters):
    class Registers(tessaly.ModbusApp):
        """Holding register n holds n; writes are taken and forgotten."""

        def handle_read_holding_registers(self, address, count):
            counters.add("served read")
            return [(address + i) & 0xFFFF for i in range(count)]

        def handle_write_register(self, address, value):
            counters.add("served write")

        def on_exception(self, txn_id, unit_id, function_code, exception_code):
            counters.add(f"exception fc=0x{function_code:02X} code={exception_code}")

    return Registers()


def make_events(tessaly, counters):
    class Events(tessaly.GatewayEventHandler):
        def on_forward(self, session_id, unit_id, channel_idx):
            counters.add("gateway forward")

        def on_routing_miss(self, session_id, unit_id):
            counters.add("gateway routing miss")

        def on_response_returned(self, session_id, upstream_txn):
            counters.add("gateway returned")

        def on_downstream_timeout(self, session_id, internal_txn):
            counters.add("gateway downstream timeout")

        def on_upstream_disconnect(self, session_id):
            counters.add("gateway upstream disconnect")

    return Events()


class Steady(threading.Thread):
    """Reads the same ten registers in a loop, reconnecting when the connection is lost."""

    def __init__(self, tessaly, name, port, stop):
        super().__init__(name=name, daemon=True)
        self.tessaly = tessaly
        self.port = port
        self.stop = stop
        self.answers = 0
        self.errors = collections.Counter()
        self.longest_gap = 0.0
        self.last_answer = None

    def run(self):
        tessaly = self.tessaly
        transport = client = None
        self.last_answer = time.monotonic()
        while not self.stop.is_set():
            try:
                if transport is None:
                    transport = tessaly.TcpTransport.connect(HOST, self.port, timeout_ms=2000)
                    client = transport.create_client(UNIT)
                values = client.read_holding_registers(ADDRESS, COUNT)
                now = time.monotonic()
                if values != EXPECTED:
                    self.errors["wrong values"] += 1
                    continue
                self.longest_gap = max(self.longest_gap, now - self.last_answer)
                self.last_answer = now
                self.answers += 1
            except tessaly.ModbusError as error:
                self.errors[type(error).__name__] += 1
                if isinstance(error, tessaly.ModbusConnectionError):
                    if transport is not None:
                        transport.close()
                    transport = client = None
                    time.sleep(0.1)
        if transport is not None:
            transport.close()

    def gap_now(self):
        return max(self.longest_gap, time.monotonic() - self.last_answer)


def figures(label, counters, steadies):
    counts = counters.snapshot()
    print(f"[{label}] RSS {rss_kib() / 1024:.1f} MiB, open fds {open_fds()}")
    print(f"  served: reads {counts.get('served read', 0)}, writes {counts.get('served write', 0)}")
    for s in steadies:
        errors = ", ".join(f"{k} {v}" for k, v in sorted(s.errors.items())) or "none"
        print(f"  steady {s.name}: answers {s.answers}, errors: {errors}, "
              f"longest wait {s.gap_now():.1f} s")
    for name in sorted(counts):
        if not name.startswith("served"):
            print(f"  {name}: {counts[name]}")


def soak(seconds):
    import tessaly

    counters = Counters()
    server_port, gateway_port = free_port(), free_port()
    while gateway_port == server_port:
        gateway_port = free_port()
    server = tessaly.TcpServer(HOST, make_app(tessaly, counters), port=server_port, unit_id=UNIT)
    gateway = tessaly.TcpGateway(f"{HOST}:{gateway_port}",
                                 event_handler=make_events(tessaly, counters))
    gateway.add_unit_route(UNIT, gateway.add_tcp_downstream(HOST, server_port))
    failures = []

    def serve(name, target):
        try:
            target()
        except Exception as error:  # noqa: BLE001
            failures.append(f"{name} stopped: {error!r}")

    runners = [threading.Thread(target=serve, args=("server", server.serve_forever), daemon=True)]
    runners[0].start()
    wait_listening(server_port)
    runners.append(threading.Thread(target=serve, args=("gateway", gateway.serve_forever),
                                    daemon=True))
    runners[1].start()
    wait_listening(gateway_port)

    stop = threading.Event()
    steadies = [Steady(tessaly, "direct", server_port, stop),
                Steady(tessaly, "gateway", gateway_port, stop)]
    for s in steadies:
        s.start()
    time.sleep(3)  # warm-up: connections made, first answers in, allocator settled

    start_rss, start_fds = rss_kib(), open_fds()
    print(f"soak: server on {server_port}, gateway on {gateway_port}, {seconds} s of hostile "
          f"traffic")
    figures("start", counters, steadies)

    hostile = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--hostile", "--seconds", str(seconds),
         "--ports", f"{server_port},{gateway_port}"],
        stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + seconds
    peak_rss, peak_fds = start_rss, start_fds
    next_report = time.monotonic() + 30
    while hostile.poll() is None:
        time.sleep(1)
        peak_rss, peak_fds = max(peak_rss, rss_kib()), max(peak_fds, open_fds())
        if time.monotonic() >= next_report:
            next_report += 30
            counts = counters.snapshot()
            print(f"  ... {max(0, deadline - time.monotonic()):.0f} s left: reads served "
                  f"{counts.get('served read', 0)}, steady answers "
                  f"{[s.answers for s in steadies]}, RSS {rss_kib() / 1024:.1f} MiB, "
                  f"fds {open_fds()}", flush=True)
        if time.monotonic() > deadline + 60:
            hostile.kill()
            failures.append("the hostile peers did not finish")
    output, _ = hostile.communicate()
    hostile_counts = json.loads(output) if hostile.returncode == 0 and output else {}
    if hostile.returncode != 0:
        failures.append(f"the hostile peers exited with {hostile.returncode}")

    # Every hostile socket is closed now; the server's and gateway's sessions see it and end.
    settle_end = time.monotonic() + SETTLE_S
    while open_fds() > start_fds + FD_SLACK and time.monotonic() < settle_end:
        time.sleep(0.5)
    before = {s.name: s.answers for s in steadies}
    time.sleep(2)  # answers must still be flowing after the storm

    end_rss, end_fds = rss_kib(), open_fds()
    figures("end", counters, steadies)
    print(f"  peak RSS {peak_rss / 1024:.1f} MiB, peak fds {peak_fds}")
    print("  hostile peers:")
    for name in sorted(hostile_counts):
        print(f"    {name}: {hostile_counts[name]}")

    for s in steadies:
        if s.answers == before[s.name]:
            failures.append(f"steady client {s.name} got no answers after the hostile run")
        if s.gap_now() > STALL_LIMIT_S:
            failures.append(f"steady client {s.name} went {s.gap_now():.1f} s without an answer")
        if s.errors.get("wrong values"):
            failures.append(f"steady client {s.name} got wrong values")
    if hostile_counts.get("flood wrong answer") or hostile_counts.get("bad unit wrong answer"):
        failures.append("hostile peers got wrong answers to valid requests")
    rss_bound = 2 * start_rss + 50 * 1024
    if end_rss > rss_bound:
        failures.append(f"RSS grew from {start_rss} KiB to {end_rss} KiB (bound {rss_bound} KiB)")
    if end_fds > start_fds + FD_SLACK:
        failures.append(f"open fds went from {start_fds} to {end_fds}")

    stop.set()
    for s in steadies:
        s.join(10)
    gateway.stop()
    server.stop()
    for r in runners:
        r.join(10)
    failures += [f"{r.name} did not stop" for r in runners if r.is_alive()]

    if failures:
        print("FAILED:")
        for f in failures:
            print(f"  {f}")
        return 1
    print("soak passed")
    return 0


# ---------------------------------------------------------------------------------------------
# The hostile side, run as its own process so its threads never wait on the served side's GIL.


def mbap(txn, unit, pdu, length=None, protocol=0):
    if length is None:
        length = len(pdu) + 1
    return struct.pack(">HHHB", txn, protocol, length, unit) + pdu


READ = struct.pack(">BHH", 3, ADDRESS, COUNT)
READ_ANSWER = bytes([3, 2 * COUNT]) + b"".join(struct.pack(">H", v) for v in EXPECTED)


def connect(port, timeout=2.0):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def abort(s):
    """Closes with a reset instead of a FIN, as a crashed peer would."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def read_frame(s):
    """One MBAP frame, or None when the peer closes or stays silent."""
    header = read_exactly(s, 7)
    if header is None:
        return None
    txn, _, length, unit = struct.unpack(">HHHB", header)
    pdu = read_exactly(s, length - 1) if length > 1 else b""
    return None if pdu is None else (txn, unit, pdu)


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return data


def closed_by_peer(s, wait):
    s.settimeout(wait)
    try:
        return s.recv(4096) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


class Hostile:
    def __init__(self, ports, seconds):
        self.ports = ports
        self.deadline = time.monotonic() + seconds
        self.counts = Counters()

    def running(self):
        return time.monotonic() < self.deadline

    def port(self):
        return random.choice(self.ports)

    def loop(self, name, body):
        while self.running():
            try:
                body()
            except OSError as error:
                self.counts.add(f"{name} {type(error).__name__}")

    def garbage(self):
        with connect(self.port()) as s:
            s.sendall(os.urandom(random.randint(1, 600)))
            self.counts.add("garbage sent")
            if closed_by_peer(s, 0.1):
                self.counts.add("garbage closed by peer")

    def partial(self):
        frame = mbap(random.randint(1, 65535), UNIT, READ)
        s = connect(self.port())
        s.sendall(frame[:random.randint(1, len(frame) - 1)])
        self.counts.add("partial sent")
        abort(s) if random.random() < 0.5 else s.close()

    def slow(self):
        txn = random.randint(1, 65535)
        with connect(self.port(), timeout=5) as s:
            for byte in mbap(txn, UNIT, READ):
                if not self.running():
                    return
                s.sendall(bytes([byte]))
                time.sleep(random.uniform(0.02, 0.1))
            answer = read_frame(s)
            if answer == (txn, UNIT, READ_ANSWER):
                self.counts.add("slow answered")
            else:
                self.counts.add("slow not answered" if answer is None else "slow wrong answer")

    def idle(self):
        held = collections.deque()
        while self.running():
            try:
                held.append(connect(self.port()))
                self.counts.add("idle opened")
            except OSError as error:
                self.counts.add(f"idle {type(error).__name__}")
            while len(held) > 16:
                held.popleft().close()
            time.sleep(0.5)
        for s in held:
            s.close()

    def flood(self):
        n = random.randint(20, 200)
        txns = [random.randint(1, 65535) for _ in range(n)]
        with connect(self.port(), timeout=5) as s:
            s.sendall(b"".join(mbap(t, UNIT, READ) for t in txns))
            self.counts.add("flood requests", n)
            if random.random() < 0.2:
                abort(s)  # gone before the answers: the server's writes must not pile up
                self.counts.add("flood abandoned")
                return
            for t in txns:
                answer = read_frame(s)
                if answer is None:
                    self.counts.add("flood unanswered")
                    return
                if answer != (t, UNIT, READ_ANSWER):
                    self.counts.add("flood wrong answer")
                    return
                self.counts.add("flood answered")

    def oversized(self):
        choice = random.randrange(5)
        with connect(self.port()) as s:
            if choice == 0:
                frame = mbap(1, UNIT, READ, length=0xFFFF) + os.urandom(300)
            elif choice == 1:
                frame = mbap(1, UNIT, b"", length=0)
            elif choice == 2:
                frame = mbap(1, UNIT, b"", length=1)
            elif choice == 3:
                frame = mbap(1, UNIT, bytes([0x10]) + os.urandom(300))
            else:
                frame = mbap(1, UNIT, READ, protocol=random.randint(1, 65535))
            s.sendall(frame)
            self.counts.add(f"oversized kind {choice} sent")
            if closed_by_peer(s, 0.5):
                self.counts.add(f"oversized kind {choice} closed by peer")

    def bad_units(self):
        unit = random.choice([0, 2, 200, 247, 248, 255])
        port = self.port()
        txn = random.randint(1, 65535)
        with connect(port, timeout=1) as s:
            s.sendall(mbap(txn, unit, READ))
            answer = read_frame(s)
            if answer is None:
                self.counts.add("bad unit not answered")
            elif answer[0] != txn:
                self.counts.add("bad unit wrong answer")
            elif answer[2][:1] == b"\x83":
                self.counts.add(f"bad unit exception {answer[2][1]}")
            elif answer[2] == READ_ANSWER:
                self.counts.add("bad unit served")
            else:
                self.counts.add("bad unit wrong answer")

    def odd_functions(self):
        code = random.choice([0x00, 0x01, 0x09, 0x2B, 0x41, 0x80, 0x83, 0xFF])
        with connect(self.port(), timeout=1) as s:
            s.sendall(mbap(7, UNIT, bytes([code]) + os.urandom(random.randint(0, 8))))
            answer = read_frame(s)
            if answer is None or not answer[2]:
                key = "none" if answer is None else "empty"
            elif answer[2][0] & 0x80 and len(answer[2]) > 1:
                key = f"0x{answer[2][0]:02X} exception {answer[2][1]}"
            else:
                key = f"0x{answer[2][0]:02X}"
            self.counts.add(f"function 0x{code:02X} answer {key}")

    def run(self):
        behaviours = {
            "garbage": self.garbage,
            "partial": self.partial,
            "slow": self.slow,
            "flood": self.flood,
            "oversized": self.oversized,
            "bad unit": self.bad_units,
            "function": self.odd_functions,
        }
        threads = [threading.Thread(target=self.loop, args=(name, body), daemon=True)
                   for name, body in behaviours.items()]
        threads += [threading.Thread(target=self.loop, args=("slow", self.slow), daemon=True)]
        threads.append(threading.Thread(target=self.idle, daemon=True))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        json.dump(self.counts.snapshot(), sys.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("SOAK_SECONDS", "180")))
    parser.add_argument("--hostile", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--ports", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hostile:
        Hostile([int(p) for p in args.ports.split(",")], args.seconds).run()
        return 0
    return soak(args.seconds)


if __name__ == "__main__":
    sys.exit(main())
