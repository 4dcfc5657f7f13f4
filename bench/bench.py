"""`make bench`: tessaly beside its peers, every contender reading 10 holding registers over
loopback TCP or a socat pseudo-terminal pair, printed as one table from one run.

    python3 bench/bench.py [--rounds N] [--seconds S] [--groups serial,client,server,store,transports,gateway]
                           [--baud B] [--cpus 0,...]

Defaults come from BENCH_ROUNDS (5), BENCH_SECONDS (1.0), BENCH_GROUPS (all six), BENCH_BAUD
(115200) and BENCH_CPUS (none: processes run where the scheduler puts them). Every contender runs
once per round for the same fixed time, round-robin, each in a fresh process against servers
that live for the whole run; the table gives each figure's median with its min..max over the
rounds, the ratio of the medians and whether the project's target for that ratio is met.
Needs a C compiler, libmodbus-dev, socat, pymodbus and tessaly."""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "bench")
HEADERS = ("clocks.h", "read_check.h")
C_PEERS = ("libmodbus_client", "libmodbus_server", "libmodbus_rtu", "rtu_responder", "pingpong",
           "epoll_server")
GROUPS = ("serial", "client", "server", "store", "transports", "gateway")


# --- what runs: C peers, long-lived servers and lines, contenders ---------------------------------

def compile_peers():
    """Builds the C peers into build/bench when their source or a shared header is newer than
    the binary."""
    os.makedirs(BUILD, exist_ok=True)
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libmodbus"], check=True,
                               capture_output=True, text=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        flags = ["-I/usr/include/modbus", "-lmodbus"]
    nice = ["nice", "-n", "10"] if shutil.which("nice") else []
    paths = {}
    for name in C_PEERS:
        source, binary = os.path.join(HERE, name + ".c"), os.path.join(BUILD, name)
        newest = max(os.path.getmtime(os.path.join(HERE, f)) for f in (name + ".c", *HEADERS))
        if not os.path.exists(binary) or os.path.getmtime(binary) < newest:
            subprocess.run([*nice, "cc", "-O2", "-pthread", source, "-o", binary, *flags],
                           check=True)
        paths[name] = binary
    return paths


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, every thread's, from /proc/PID/stat; None
    once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@dataclass
class Endpoint:
    """A server's address (a TCP port, or the client end of a serial line) and the process whose
    CPU time it costs (None where that is not measured)."""
    address: str
    pid: int | None = None


class Lab:
    """Starts the servers and serial lines the contenders talk to on first use, keeps them for
    the whole run, and stops them at its end."""

    def __init__(self, peers, baud):
        self.peers, self.baud = peers, baud
        self.folder = tempfile.mkdtemp(prefix="tessaly-bench-")
        self.processes = []
        self.endpoints = {}

    def __getitem__(self, name):
        if name not in self.endpoints:
            self.endpoints[name] = self.start(name)
        return self.endpoints[name]

    def start(self, name):
        py = [sys.executable, os.path.join(HERE, "servers.py")]
        if name == "libmodbus":
            return self.tcp_server([self.peers["libmodbus_server"]])
        if name == "epoll-server":
            return self.tcp_server([self.peers["epoll_server"]])
        if name == "libmodbus-nodelay":
            return self.tcp_server([self.peers["libmodbus_server"]], "nodelay")
        if name in ("tessaly-tcp", "tessaly-async-tcp", "tessaly-store", "pymodbus-tcp",
                    "tessaly-rtu-over-tcp-store"):
            return self.tcp_server([*py, name])
        if name == "tessaly-tls-store":
            return self.tcp_server([*py, name], self.pki())
        if name == "gateway":
            return self.tcp_server([*py, "gateway"], self["libmodbus"].address)
        if name == "gateway-pipelined":
            return self.tcp_server([*py, "gateway"], self["libmodbus"].address, "8")
        if name == "responder":
            device, far_end = self.line("responder")
            self.process([self.peers["rtu_responder"], far_end], "responder")
            return Endpoint(device)
        if name == "serial-server":
            device, far_end = self.line("serial-server")
            server = self.process([*py, "serial", far_end, str(self.baud)], "serial-server")
            time.sleep(0.2)  # let it open the line and start reading
            return Endpoint(device, server.pid)
        raise KeyError(name)

    def pki(self):
        """A certificate authority, and a server and a client certificate it signed, made once
        with the openssl command line; the TLS contenders find them through BENCH_PKI."""
        folder = os.path.join(self.folder, "pki")
        if os.path.isdir(folder):
            return folder
        os.makedirs(folder)

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
                "-subj", "/CN=bench CA")
        for name, extension in (("server", "subjectAltName=IP:127.0.0.1"),
                                ("client", "extendedKeyUsage=clientAuth")):
            with open(os.path.join(folder, name + ".ext"), "w") as f:
                f.write(extension + "\n")
            openssl("req", *curve, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                    "/CN=" + name)
            openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-days", "1", "-extfile", name + ".ext", "-out",
                    name + ".pem")
        os.environ["BENCH_PKI"] = folder
        return folder

    def process(self, argv, log_name):
        log = open(os.path.join(self.folder, log_name + ".log"), "w")
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log, text=True)
        self.processes.append(process)
        if process.stdout.readline().strip() != "ready":
            raise SystemExit(f"bench: {' '.join(argv)} did not start; see {log.name}")
        return process

    def tcp_server(self, prefix, *suffix):
        port = free_port()
        log_name = f"{os.path.basename(prefix[-1])}-{port}"
        process = self.process([*prefix, str(port), *suffix], log_name)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return Endpoint(str(port), process.pid)
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit(f"bench: {' '.join(prefix)} does not accept on {port}")
                time.sleep(0.05)

    def line(self, name):
        """A socat-linked pseudo-terminal pair: returns the clients' end and the server's end."""
        ends = [os.path.join(self.folder, f"{name}-{side}") for side in ("client", "server")]
        self.processes.append(subprocess.Popen(
            ["socat", *(f"pty,raw,echo=0,link={end}" for end in ends)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        while not all(map(os.path.exists, ends)):
            if time.monotonic() > deadline:
                raise SystemExit("bench: socat did not make the serial line")
            time.sleep(0.02)
        return ends

    def stop(self):
        for process in reversed(self.processes):
            process.kill()
            process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


@dataclass
class Sample:
    rate: float              # requests per second
    client_cpu: float        # the contender's own CPU time per request, microseconds
    server_cpu: float | None  # the serving process's CPU time per request, microseconds


@dataclass
class Contender:
    """One way of reading registers; `argv(lab)` is its command line, `server` the endpoint of
    the lab whose process's CPU time is read around the window (or None)."""
    name: str
    argv: object
    server: str | None = None
    samples: list = field(default_factory=list)
    failures: int = 0

    def run(self, lab, seconds):
        """One run of `seconds`; a sample, or None when the contender failed."""
        pid = lab[self.server].pid if self.server else None
        with tempfile.TemporaryFile("w+") as errors:
            process = subprocess.Popen(self.argv(lab), stdout=subprocess.PIPE, stderr=errors,
                                       text=True)
            watchdog = threading.Timer(seconds + 60, process.kill)
            watchdog.start()
            try:
                started = process.stdout.readline().strip() == "start"
                before = cpu_seconds(pid) if started and pid else None
                result = process.stdout.readline().split()
                after = cpu_seconds(pid) if before is not None else None
                process.communicate()
            finally:
                watchdog.cancel()
            errors.seek(0)
            complaint = errors.read().strip()[-300:]
        if process.returncode != 0 or not started or len(result) != 6 or int(result[1]) == 0:
            self.failures += 1
            print(f"  {self.name} failed (exit {process.returncode}): {complaint}",
                  file=sys.stderr, flush=True)
            return None
        count, elapsed, cpu = int(result[1]), float(result[3]), float(result[5])
        server_cpu = None
        if before is not None and after is not None:
            server_cpu = (after - before) / count * 1e6
        sample = Sample(count / elapsed, cpu / count * 1e6, server_cpu)
        self.samples.append(sample)
        return sample


def contenders(peers, seconds, baud):
    """Every contender by key, in the order a round runs them."""
    secs = str(seconds)
    py = [sys.executable, os.path.join(HERE, "contenders.py")]

    def python(mode, endpoint):
        return lambda lab: [*py, mode, lab[endpoint].address, secs, str(baud)]

    def libmodbus(endpoint, connections):
        client = peers["libmodbus_client"]
        return lambda lab: [client, lab[endpoint].address, str(connections), secs]

    def libmodbus_rtu(endpoint):
        return lambda lab: [peers["libmodbus_rtu"], lab[endpoint].address, str(baud), secs]

    found = [
        Contender("rtu-tessaly", python("tessaly-rtu", "responder")),
        Contender("rtu-libmodbus", libmodbus_rtu("responder")),
        Contender("rtu-pymodbus", python("pymodbus-rtu", "responder")),
        Contender("rtu-serial-server", libmodbus_rtu("serial-server"), "serial-server"),
        Contender("floor", lambda lab: [peers["pingpong"], secs]),
        Contender("libmodbus-x1", libmodbus("libmodbus", 1), "libmodbus"),
        Contender("tessaly-blocking", python("tessaly-blocking", "libmodbus")),
        Contender("pymodbus-sync", python("pymodbus-sync", "libmodbus")),
        Contender("tessaly-async-1", python("tessaly-async-tasks-1", "libmodbus")),
        Contender("pymodbus-async-1", python("pymodbus-async-tasks-1", "libmodbus")),
        Contender("tessaly-async-100", python("tessaly-async-tasks-100", "libmodbus")),
        Contender("pymodbus-async-100", python("pymodbus-async-tasks-100", "libmodbus")),
        Contender("tessaly-burst", python("tessaly-async-burst-100", "libmodbus")),
        Contender("pymodbus-burst", python("pymodbus-async-burst-100", "libmodbus")),
        Contender("tessaly-burst-nodelay", python("tessaly-async-burst-100", "libmodbus-nodelay")),
        Contender("tessaly-threads-8", python("tessaly-threads-8", "libmodbus")),
        Contender("libmodbus-x8", libmodbus("libmodbus", 8), "libmodbus"),
        Contender("libmodbus-x64", libmodbus("libmodbus", 64), "libmodbus"),
        Contender("server-x1", libmodbus("tessaly-tcp", 1), "tessaly-tcp"),
        Contender("server-x8", libmodbus("tessaly-tcp", 8), "tessaly-tcp"),
        Contender("server-x64", libmodbus("tessaly-tcp", 64), "tessaly-tcp"),
        Contender("async-server-x8", libmodbus("tessaly-async-tcp", 8), "tessaly-async-tcp"),
        Contender("store-x1", libmodbus("tessaly-store", 1), "tessaly-store"),
        Contender("store-x8", libmodbus("tessaly-store", 8), "tessaly-store"),
        Contender("store-x64", libmodbus("tessaly-store", 64), "tessaly-store"),
        Contender("store-blocking", python("tessaly-blocking", "tessaly-store")),
        Contender("store-async-100", python("tessaly-async-tasks-100", "tessaly-store")),
        Contender("rtu-over-tcp-blocking",
                  python("tessaly-rtu-over-tcp", "tessaly-rtu-over-tcp-store")),
        Contender("tls-blocking", python("tessaly-tls", "tessaly-tls-store")),
        Contender("tls-async-100", python("tessaly-tls-async-tasks-100", "tessaly-tls-store")),
        Contender("epoll-server-x1", libmodbus("epoll-server", 1), "epoll-server"),
        Contender("epoll-server-x8", libmodbus("epoll-server", 8), "epoll-server"),
        Contender("epoll-server-x64", libmodbus("epoll-server", 64), "epoll-server"),
        Contender("pymodbus-server-x8", libmodbus("pymodbus-tcp", 8), "pymodbus-tcp"),
        Contender("gateway-x1", libmodbus("gateway", 1), "gateway"),
        Contender("gateway-x8", libmodbus("gateway", 8), "gateway"),
        Contender("gateway-pipelined-x8", libmodbus("gateway-pipelined", 8), "gateway-pipelined"),
    ]
    return {c.name: c for c in found}


# --- the table ------------------------------------------------------------------------------------

RATE, CLIENT_CPU, SERVER_CPU = "rate", "client_cpu", "server_cpu"


@dataclass
class Row:
    """One line of the table: `tessaly` against `peer` (contender keys), compared by `metric`;
    `target` is ("≥" or "≤", ratio), or None for a figure given for reference. Without a peer
    the target is for tessaly's own figure (microseconds or requests per second)."""
    group: str
    path: str
    tessaly: str
    peer: str | None
    metric: str = RATE
    target: tuple | None = None


ROWS = [
    Row("serial", "RTU client: RtuTransport vs libmodbus RTU client (C)",
        "rtu-tessaly", "rtu-libmodbus", target=("≥", 0.8)),
    Row("serial", "RTU client: RtuTransport vs pymodbus RTU client",
        "rtu-tessaly", "rtu-pymodbus"),
    Row("serial", "RTU SerialServer + Python app vs plain responder (libmodbus client)",
        "rtu-serial-server", "rtu-libmodbus", target=("≥", 0.5)),
    Row("client", "TCP client, sequential: TcpTransport vs libmodbus C client",
        "tessaly-blocking", "libmodbus-x1", target=("≥", 1.2)),
    Row("client", "TCP client CPU per request: TcpTransport vs libmodbus C client",
        "tessaly-blocking", "libmodbus-x1", CLIENT_CPU, ("≤", 1.0)),
    Row("client", "TCP client, sequential: TcpTransport vs pymodbus sync client",
        "tessaly-blocking", "pymodbus-sync"),
    Row("client", "TCP client, sequential: TcpTransport vs C ping-pong floor",
        "tessaly-blocking", "floor"),
    Row("client", "asyncio, one at a time: AsyncTcpTransport vs pymodbus async",
        "tessaly-async-1", "pymodbus-async-1", target=("≥", 2.5)),
    Row("client", "asyncio, one at a time: AsyncTcpTransport vs TcpTransport",
        "tessaly-async-1", "tessaly-blocking", target=("≥", 0.7)),
    Row("client", "asyncio, 100 tasks in flight: AsyncTcpTransport vs pymodbus async",
        "tessaly-async-100", "pymodbus-async-100", target=("≥", 30)),
    Row("client", "asyncio gather bursts of 100, Nagle server: vs pymodbus async",
        "tessaly-burst", "pymodbus-burst", target=("≥", 15)),
    Row("client", "asyncio gather bursts of 100: Nagle server vs TCP_NODELAY server",
        "tessaly-burst", "tessaly-burst-nodelay"),
    Row("client", "8 threads on one blocking TcpTransport vs one thread",
        "tessaly-threads-8", "tessaly-blocking", target=("≥", 2)),
    Row("server", "TCP server CPU per request, 1 conn: TcpServer vs libmodbus server",
        "server-x1", "libmodbus-x1", SERVER_CPU, ("≤", 1.0)),
    Row("server", "TCP server CPU per request, 8 conns: TcpServer vs libmodbus server",
        "server-x8", "libmodbus-x8", SERVER_CPU, ("≤", 1.0)),
    Row("server", "TCP server, 1 conn: TcpServer vs libmodbus server",
        "server-x1", "libmodbus-x1"),
    Row("server", "TCP server, 8 conns: TcpServer vs libmodbus server",
        "server-x8", "libmodbus-x8", target=("≥", 1.1)),
    Row("server", "TCP server, 64 conns: TcpServer vs libmodbus server",
        "server-x64", "libmodbus-x64", target=("≥", 1.1)),
    Row("server", "TCP server, 8 conns: TcpServer vs pymodbus server",
        "server-x8", "pymodbus-server-x8"),
    Row("server", "TCP server, 8 conns: AsyncTcpServer vs libmodbus server",
        "async-server-x8", "libmodbus-x8"),
    Row("store", "DataStore server CPU per request, 1 conn: vs libmodbus server",
        "store-x1", "libmodbus-x1", SERVER_CPU, ("≤", 0.7)),
    Row("store", "DataStore server CPU per request, 8 conns: vs libmodbus server",
        "store-x8", "libmodbus-x8", SERVER_CPU, ("≤", 0.7)),
    Row("store", "DataStore server, 8 conns: TcpServer vs libmodbus server",
        "store-x8", "libmodbus-x8", target=("≥", 1.3)),
    Row("store", "DataStore server, 64 conns: TcpServer vs libmodbus server",
        "store-x64", "libmodbus-x64", target=("≥", 1.3)),
    Row("store", "least server (C, epoll, a recv and a send) CPU, 1 conn: vs libmodbus",
        "epoll-server-x1", "libmodbus-x1", SERVER_CPU),
    Row("store", "least server (C, epoll, a recv and a send) CPU, 8 conns: vs libmodbus",
        "epoll-server-x8", "libmodbus-x8", SERVER_CPU),
    Row("store", "least server (C, epoll, a recv and a send), 8 conns: vs libmodbus",
        "epoll-server-x8", "libmodbus-x8"),
    Row("store", "least server (C, epoll, a recv and a send), 64 conns: vs libmodbus",
        "epoll-server-x64", "libmodbus-x64"),
    Row("store", "DataStore server CPU per request, 8 conns: vs least server",
        "store-x8", "epoll-server-x8", SERVER_CPU),
    Row("transports", "RTU over TCP, sequential: RtuOverTcpTransport vs TcpTransport",
        "rtu-over-tcp-blocking", "store-blocking", target=("≥", 0.9)),
    Row("transports", "TLS, sequential: TlsTransport vs TcpTransport",
        "tls-blocking", "store-blocking", target=("≥", 0.8)),
    Row("transports", "TLS, asyncio, 100 tasks in flight: AsyncTlsTransport vs AsyncTcpTransport",
        "tls-async-100", "store-async-100", target=("≥", 0.8)),
    Row("gateway", "gateway, 1 conn: through TcpGateway vs direct",
        "gateway-x1", "libmodbus-x1"),
    Row("gateway", "gateway, 8 conns: through TcpGateway vs direct",
        "gateway-x8", "libmodbus-x8"),
    Row("gateway", "gateway, 8 conns, downstream taking 8 at once: through TcpGateway vs direct",
        "gateway-pipelined-x8", "libmodbus-x8", target=("≥", 0.5)),
    Row("gateway", "gateway CPU per forwarded request, 8 conns, downstream taking 8 at once",
        "gateway-pipelined-x8", None, SERVER_CPU, ("≤", 30)),
]


LEGEND = """\
Cells: median [min..max] over the rounds, in requests per second (/s) or CPU microseconds per
request (us); ratio = tessaly's median / the peer's. Loopback TCP; "libmodbus server" is a
one-thread poll() server in C that leaves Nagle's algorithm on (the "Nagle server"); every TCP
client runs against it, but for one bursts row against its TCP_NODELAY twin. TcpServer,
AsyncTcpServer and SerialServer answer from a trivial Python ModbusApp, the DataStore rows from
a DataStore (no Python per request); servers run under
libmodbus C clients, one thread per connection; server CPU is the serving process's, from
/proc/PID/stat; client CPU is the client process's, all its threads. The gateway forwards to the
libmodbus server. RTU: socat pty pairs at {baud} baud (a pty does not pace bytes); the plain
responder answers each request at once. The floor is a 12-byte request and a 29-byte answer
between two C processes' sockets. The transports rows talk to DataStore servers: TcpServer,
RtuOverTcpServer, and TlsServer (TLS 1.3, P-256 certificates, the client's verified). The "least
server" is a one-thread epoll server in C that
makes one recv() and one send() per request and nothing else: what any server's figures are
bounded by on this machine. {cpus}"""


def figures(contender, metric):
    return [getattr(s, metric) for s in contender.samples if getattr(s, metric) is not None]


def cell(values, metric):
    if not values:
        return "failed"
    unit, digits = ("/s", 0) if metric == RATE else (" us", 1)
    median = statistics.median(values)
    return f"{median:.{digits}f}{unit} [{min(values):.{digits}f}..{max(values):.{digits}f}]"


def table(rows, everything):
    lines = [("path", "tessaly", "peer", "ratio", "target ratio")]
    for row in rows:
        mine = figures(everything[row.tessaly], row.metric)
        theirs = figures(everything[row.peer], row.metric) if row.peer else []
        ratio, verdict = "-", "- (reference)"
        if row.target:
            sign, wanted = row.target
            verdict = f"{sign} {wanted} unknown"
        if row.peer is None and mine and row.target:
            value = statistics.median(mine)
            met = value >= wanted if sign == "≥" else value <= wanted
            unit = "/s" if row.metric == RATE else " us"
            verdict = f"{sign} {wanted}{unit} {'met' if met else 'NOT met'}"
        elif mine and theirs and statistics.median(theirs) > 0:
            value = statistics.median(mine) / statistics.median(theirs)
            ratio = f"{value:.2f}"
            if row.target:
                met = value >= wanted if sign == "≥" else value <= wanted
                verdict = f"{sign} {wanted} {'met' if met else 'NOT met'}"
        peer = cell(theirs, row.metric) if row.peer else "-"
        lines.append((row.path, cell(mine, row.metric), peer, ratio, verdict))
    widths = [max(len(line[i]) for line in lines) for i in range(5)]
    out = []
    for n, line in enumerate(lines):
        out.append("| " + " | ".join(text.ljust(width) for text, width in zip(line, widths)) + " |")
        if n == 0:
            out.append("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    return "\n".join(out)


# --- the run --------------------------------------------------------------------------------------

def settings(argv):
    env = os.environ.get
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=int(env("BENCH_ROUNDS", "5")))
    parser.add_argument("--seconds", type=float, default=float(env("BENCH_SECONDS", "1.0")))
    parser.add_argument("--groups", default=env("BENCH_GROUPS", ",".join(GROUPS)),
                        help="comma-separated: " + ", ".join(GROUPS))
    parser.add_argument("--baud", type=int, default=int(env("BENCH_BAUD", "115200")))
    parser.add_argument("--cpus", default=env("BENCH_CPUS", ""),
                        help="comma-separated CPUs to confine every process of the run to")
    args = parser.parse_args(argv)
    try:
        args.cpus = {int(c) for c in args.cpus.split(",") if c.strip()}
    except ValueError:
        parser.error("cpus are CPU numbers, comma-separated")
    args.groups = [g.strip() for g in args.groups.split(",") if g.strip()]
    unknown = set(args.groups) - set(GROUPS)
    if unknown or not args.groups or args.rounds < 1 or args.seconds <= 0:
        parser.error(f"groups are {', '.join(GROUPS)}; rounds >= 1; seconds > 0"
                     + (f" (unknown: {', '.join(sorted(unknown))})" if unknown else ""))
    return args


def main(argv):
    args = settings(argv)
    began = time.monotonic()
    if args.cpus:
        # Every process started from here on inherits the set. A sequential figure on loopback
        # depends on whether client and server share a core (a wake-up on another core costs
        # more); on one CPU that is settled, and rates follow each side's CPU cost.
        os.sched_setaffinity(0, args.cpus)
    if "serial" in args.groups and shutil.which("socat") is None:
        print("bench: socat is not installed; the serial group is left out", file=sys.stderr)
        args.groups.remove("serial")
    rows = [row for row in ROWS if row.group in args.groups]
    peers = compile_peers()
    everything = contenders(peers, args.seconds, args.baud)
    wanted = {key for row in rows for key in (row.tessaly, row.peer) if key}
    order = [c for key, c in everything.items() if key in wanted]
    lab = Lab(peers, args.baud)
    try:
        for contender in order:  # start every server before the first round
            if contender.server:
                lab[contender.server]
            contender.argv(lab)
        for n in range(args.rounds):
            started = time.monotonic()
            for contender in order:
                contender.run(lab, args.seconds)
            print(f"round {n + 1}/{args.rounds}: {len(order)} contenders in "
                  f"{time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
    finally:
        lab.stop()
    print(f"tessaly beside its peers, reading 10 holding registers: {args.rounds} interleaved "
          f"rounds of {args.seconds:g} s per contender")
    print(table(rows, everything))
    cpus = (f"Every process ran on CPU {','.join(map(str, sorted(args.cpus)))}." if args.cpus else
            "Processes ran where the scheduler put them.")
    print(LEGEND.format(baud=args.baud, cpus=cpus))
    print(f"total {time.monotonic() - began:.0f} s")
    return 1 if any(c.failures for c in order) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
