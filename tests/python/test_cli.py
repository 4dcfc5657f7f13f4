"""The tessaly command line, run as the installed console script against pymodbus and tessaly
devices over TCP and over socat-linked pseudo-terminals, and under tmux where a terminal counts."""

import csv
import dataclasses
import io
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sysconfig
import sys
import tempfile
import time

import pytest
from pymodbus import FramerType
from pymodbus.client import ModbusSerialClient, ModbusTcpClient

import peers
import tessaly
from tessaly.values import decode, encode

# What the devices hold (the pymodbus peer's contents; the tessaly device gets the same).
CONTENTS = {"coils": peers.COILS, "discrete": peers.DISCRETE, "holding": peers.HOLDING,
            "input": peers.INPUT}
IDENTITY = {0: "Acme", 1: "AC-1", 2: "1.2"}


def command():
    # On PATH as installed; else where this interpreter's pip puts console scripts.
    path = shutil.which("tessaly") or shutil.which(
        "tessaly", path=sysconfig.get_path("scripts"))
    if path is None:
        pytest.fail("the tessaly command is not on PATH: install the package first (make install)")
    return path


def run(*args, timeout=30):
    return subprocess.run([command(), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def ok(*args):
    done = run(*args)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout


def start(*args):
    return subprocess.Popen([command(), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def interrupt(process):
    """Ctrl-C to a running command; returns its exit status, stdout and stderr."""
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=10)
    return process.returncode, out, err


def assert_one_error_line(done, status, fragment):
    assert done.returncode == status, (done.stdout, done.stderr)
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("tessaly: ")
    assert fragment in lines[0]


def new_store(**sizes):
    store = tessaly.DataStore(**{"coils": 64, "discrete_inputs": 64, "holding": 100,
                                 "input": 100, **sizes})
    store.coils[0:64] = [bool(v) for v in peers.COILS]
    store.discrete_inputs[0:64] = [bool(v) for v in peers.DISCRETE]
    store.holding[0:100] = peers.HOLDING
    store.input[0:100] = peers.INPUT
    store.set_device_identification(IDENTITY)
    return store


def serve_tessaly(app, server_class=tessaly.TcpServer, **options):
    port = peers.free_port()
    stop = peers.serve(server_class("127.0.0.1", app, port=port, **options), port)
    return port, stop


@pytest.fixture(params=["pymodbus", "tessaly"])
def device(request):
    """A TCP device holding CONTENTS at unit 1: "127.0.0.1:PORT"."""
    if request.param == "pymodbus":
        thread, port, _ = peers.start_tcp_server()
        yield f"127.0.0.1:{port}"
        thread.stop()
    else:
        port, stop = serve_tessaly(new_store())
        yield f"127.0.0.1:{port}"
        stop()


def library_client(target):
    host, port = target.rsplit(":", 1)
    return tessaly.TcpTransport.connect(host, int(port))


# --- read --------------------------------------------------------------------------------------

# (arguments, table, first protocol address, registers or bits, type, order, printed first address)
READS = [
    (["--address", "3", "-c", "4"], "holding", 3, 4, "uint16", "ABCD", 3),
    (["-t", "input", "--address", "2", "-c", "2", "--type", "uint32"], "input", 2, 4, "uint32",
     "ABCD", 2),
    (["-t", "3", "--address", "0", "--type", "float32", "--order", "CDAB"], "input", 0, 2, "float32",
     "CDAB", 0),
    (["-t", "4:int", "--address", "8", "-c", "2"], "holding", 8, 4, "int32", "CDAB", 8),
    (["-t", "holding", "--address", "60", "--type", "int64", "--order", "DCBA"], "holding", 60, 4,
     "int64", "DCBA", 60),
    (["--one-based", "-t", "4", "--address", "1", "-c", "2"], "holding", 0, 2, "uint16", "ABCD", 1),
    (["-t", "1", "--address", "0", "-c", "8"], "discrete", 0, 8, None, None, 0),
    (["-t", "coils", "--address", "0x10", "-c", "3"], "coils", 16, 3, None, None, 16),
]


def expected_rows(table, address, quantity, type_name, order, shown):
    raw = CONTENTS[table][address:address + quantity]
    if type_name is None:
        return [{"address": shown + i, "value": bool(bit)} for i, bit in enumerate(raw)]
    width = quantity // len(decode(raw, type_name, order))
    values = decode(raw, type_name, order)
    return [{"address": shown + i * width, "registers": raw[i * width:(i + 1) * width],
             "value": value} for i, value in enumerate(values)]


@pytest.mark.parametrize("args, table, address, quantity, type_name, order, shown", READS)
def test_read_prints_the_values_as_json(device, args, table, address, quantity, type_name, order,
                                        shown):
    out = json.loads(ok("read", device, *args, "--json"))
    assert out["table"] == table and out["unit"] == 1 and out["target"] == device
    rows = out["values"]
    expected = expected_rows(table, address, quantity, type_name, order, shown)
    if type_name == "float32":  # printed in the shortest form of the same float32
        for row, want in zip(rows, expected):
            assert encode(row["value"], "float32") == encode(want["value"], "float32")
            row["value"] = want["value"]
    assert rows == expected


@pytest.mark.parametrize("args", [["--address", "5", "-c", "3", "--type", "int16"],
                                  ["-t", "discrete", "--address", "1", "-c", "5"]],
                         ids=["registers", "bits"])
def test_table_csv_and_json_say_the_same(device, args):
    rows = json.loads(ok("read", device, *args, "--json"))["values"]
    bits = "registers" not in rows[0]

    def from_json(row):
        if bits:
            return [str(row["address"]), str(int(row["value"]))]
        return [str(row["address"]), " ".join(f"0x{r:04X}" for r in row["registers"]),
                str(row["value"])]

    header = ["address", "value"] if bits else ["address", "raw", "value"]
    table = ok("read", device, *args).splitlines()
    assert table[0].split() == header
    # Aligned columns: each value starts where its column's name does.
    edges = [table[0].index(name) for name in header[1:]]
    cells = [[line[a:b].strip() for a, b in zip([0] + edges, edges + [None])]
             for line in table[1:]]
    assert cells == [from_json(row) for row in rows]
    parsed = list(csv.reader(io.StringIO(ok("read", device, *args, "--csv"))))
    assert parsed[0] == header
    assert parsed[1:] == [from_json(r) for r in rows]


def test_string_values_round_trip(device):
    ok("write", device, "--address", "30", "--type", "string", "--length", "4", "PUMP 1")
    out = json.loads(ok("read", device, "--address", "30", "--type", "string", "--length", "4",
                        "--json"))
    assert out["values"] == [{"address": 30, "registers": encode("PUMP 1", "string", length=4),
                              "value": "PUMP 1"}]
    assert ok("read", device, "--address", "30", "--type", "string", "--length", "4").splitlines()[1] \
        .endswith('"PUMP 1"')


class Counted(tessaly.DataStore):
    """Holding register n holds n % 65536; each read request is noted."""

    def __init__(self, **sizes):
        self.reads = []

    def handle_read_holding_registers(self, address, count):
        self.reads.append((address, count))
        return [(address + i) & 0xFFFF for i in range(count)]


@pytest.mark.parametrize("in_flight", ["1", "8"])
def test_long_reads_are_cut_into_requests(in_flight):
    app = Counted(holding=1000)
    port, stop = serve_tessaly(app)
    try:
        out = json.loads(ok("read", f"127.0.0.1:{port}", "--address", "10", "-c", "150", "--type",
                            "uint32", "--in-flight", in_flight, "--json"))
    finally:
        stop()
    assert [row["registers"] for row in out["values"]] == [[10 + 2 * i, 11 + 2 * i]
                                                           for i in range(150)]
    assert sorted(app.reads) == [(10, 125), (135, 125), (260, 50)]


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """An authority, a server certificate for 127.0.0.1 and a client certificate (PEM paths)."""
    folder = tmp_path_factory.mktemp("pki")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
            "-subj", "/CN=Test CA")
    for name, extension in [("server", "subjectAltName=IP:127.0.0.1"),
                            ("client", "extendedKeyUsage=clientAuth")]:
        (folder / f"{name}.ext").write_text(extension + "\n")
        openssl("req", *curve, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj",
                f"/CN={name}")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "1", "-extfile", f"{name}.ext", "-out",
                f"{name}.pem")
    return {"ca": str(folder / "ca.pem"), "server": str(folder / "server.pem"),
            "server_key": str(folder / "server.key"), "client": str(folder / "client.pem"),
            "client_key": str(folder / "client.key")}


@pytest.mark.parametrize("options, failure", [
    ([], None),
    (["--server-name", "plc.example"], "hostname mismatch"),
    (["--server-name", "plc.example", "--no-check-hostname"], None),
    (["--cafile", "{server}"], "certificate verify failed"),
])
def test_read_over_tls(certificates, options, failure):
    port, stop = serve_tessaly(new_store(), tessaly.TlsServer, cafile=certificates["ca"],
                               certfile=certificates["server"],
                               keyfile=certificates["server_key"])
    try:
        done = run("read", f"127.0.0.1:{port}", "--tls", "--cafile", certificates["ca"],
                   "--certfile", certificates["client"], "--keyfile",
                   certificates["client_key"], "--address", "7", "--json",
                   *[option.format(**certificates) for option in options])
    finally:
        stop()
    if failure is None:
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["values"][0]["value"] == peers.HOLDING[7]
    else:
        assert_one_error_line(done, 1, failure)


@pytest.mark.parametrize("peer", ["pymodbus", "tessaly serve"])
def test_rtu_over_tcp(peer):
    if peer == "pymodbus":
        thread, port, _ = peers.start_tcp_server(framer=FramerType.RTU, units=[1])
        stop = thread.stop
    else:
        port = peers.free_port()
        server = start("serve", f"127.0.0.1:{port}", "--rtu-over-tcp", "--holding", "100")
        peers.wait_listening(port)
        stop = lambda: interrupt(server)  # noqa: E731
    target = f"127.0.0.1:{port}"
    try:
        ok("write", target, "--rtu-over-tcp", "--address", "3", "41", "42")
        out = json.loads(ok("read", target, "--rtu-over-tcp", "--address", "2", "-c", "3", "--json"))
    finally:
        stop()
    assert [row["value"] for row in out["values"]] == [peers.HOLDING[2] if peer == "pymodbus"
                                                       else 0, 41, 42]


# --- write -------------------------------------------------------------------------------------

# (arguments, holding address, registers it must then hold)
REGISTER_WRITES = [
    (["--address", "10", "1", "2", "3"], 10, [1, 2, 3]),
    (["--address", "13", "0xFFFF"], 13, [0xFFFF]),
    (["--address", "14", "--", "-2"], 14, [0xFFFE]),
    (["--address", "15", "--order", "BADC", "0x1234"], 15, [0x3412]),
    (["--address", "20", "--type", "float32", "--", "12.5", "-0.25"], 20,
     encode([12.5, -0.25], "float32")),
    (["--address", "24", "--type", "int32", "--order", "CDAB", "--", "-100000"], 24,
     encode(-100000, "int32", "CDAB")),
    (["--address", "26", "--type", "uint64", "--order", "BADC", "0x0102030405060708"], 26,
     encode(0x0102030405060708, "uint64", "BADC")),
    (["--one-based", "--address", "40", "--type", "float64", "1e300"], 39, encode(1e300, "float64")),
]


@pytest.mark.parametrize("args, address, registers", REGISTER_WRITES)
def test_writes_reach_the_registers(device, args, address, registers):
    out = ok("write", device, *args)
    assert out.startswith(f"wrote {len(registers)} register")
    with library_client(device) as transport:
        assert transport.create_client(1).read_holding_registers(address, len(registers)) \
            == registers


def test_written_values_read_back_typed(device):
    ok("write", device, "--address", "50", "--type", "float32", "--order", "DCBA", "--", "3.1", "-7.5")
    out = json.loads(ok("read", device, "--address", "50", "-c", "2", "--type", "float32", "--order",
                        "DCBA", "--json"))
    assert [row["value"] for row in out["values"]] == [3.1, -7.5]


@pytest.mark.parametrize("words, bits", [
    (["on", "off", "TRUE"], [True, False, True]),
    (["1"], [True]),
    (["false", "0", "1"], [False, False, True]),
])
def test_writes_reach_the_coils(device, words, bits):
    ok("write", device, "-t", "coils", "--address", "4", *words)
    with library_client(device) as transport:
        assert [bool(c) for c in transport.create_client(1).read_coils(4, len(bits))] == bits


class Writes(tessaly.DataStore):
    """Notes each write request as (function code, address, values)."""

    def __init__(self, **sizes):
        self.calls = []

    def handle_write_register(self, address, value):
        self.calls.append((6, address, [value]))

    def handle_write_registers(self, address, values):
        self.calls.append((16, address, list(values)))

    def handle_write_coil(self, address, value):
        self.calls.append((5, address, [bool(value)]))

    def handle_write_coils(self, address, values):
        self.calls.append((15, address, [bool(v) for v in values]))


@pytest.mark.parametrize("args, call", [
    (["--address", "1", "7"], (6, 1, [7])),
    (["--address", "1", "--multiple", "7"], (16, 1, [7])),
    (["--address", "2", "7", "8"], (16, 2, [7, 8])),
    (["--address", "3", "--type", "int16", "7"], (16, 3, [7])),
    (["--one-based", "--address", "5", "9"], (6, 4, [9])),
    (["-t", "coils", "--address", "3", "on"], (5, 3, [True])),
    (["-t", "0", "--address", "3", "--multiple", "on"], (15, 3, [True])),
    (["-t", "coils", "--address", "3", "on", "off"], (15, 3, [True, False])),
])
def test_write_functions(args, call):
    app = Writes(coils=64, holding=100)
    port, stop = serve_tessaly(app)
    try:
        ok("write", f"127.0.0.1:{port}", *args)
    finally:
        stop()
    assert app.calls == [call]


# --- poll --------------------------------------------------------------------------------------


def test_poll_prints_each_poll_and_a_summary(device):
    lines = ok("poll", device, "--address", "2", "-c", "2", "-l", "20", "-n", "3", "--json").splitlines()
    polls = [json.loads(line) for line in lines[:-1]]
    assert [p["poll"] for p in polls] == [1, 2, 3]
    for p in polls:
        assert [row["value"] for row in p["values"]] == peers.HOLDING[2:4]
    assert [p["time"] for p in polls] == sorted(p["time"] for p in polls)
    assert polls[-1]["time"] - polls[0]["time"] >= 0.035  # two intervals of 20 ms
    summary = json.loads(lines[-1])["summary"]
    assert (summary["requests"], summary["answers"], summary["errors"],
            summary["loss_percent"]) == (3, 3, 0, 0.0)
    latencies = sorted(p["latency_ms"] for p in polls)
    assert summary["latency_min_ms"] == latencies[0]
    assert summary["latency_max_ms"] == latencies[-1]
    assert summary["latency_mean_ms"] == pytest.approx(sum(latencies) / 3)


@pytest.mark.parametrize("case, args, counts, error", [
    ("exception", ["--address", "5000"], (2, 2, 0, 0.0), "exception 2 (illegal data address)"),
    ("time-out", ["-T", "100"], (2, 0, 2, 100.0), "time-out"),
])
def test_poll_counts_failed_polls(case, args, counts, error, silent_server):
    if case == "time-out":
        target, stop = f"127.0.0.1:{silent_server.port}", (lambda: None)
    else:
        port, stop = serve_tessaly(new_store())
        target = f"127.0.0.1:{port}"
    try:
        done = run("poll", target, *args, "-l", "10", "-n", "2", "--json")
    finally:
        stop()
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    assert [json.loads(line)["poll"] for line in lines[:-1]] == [1, 2]
    assert all(error in json.loads(line)["error"] for line in lines[:-1])
    summary = json.loads(lines[-1])["summary"]
    assert (summary["requests"], summary["answers"], summary["errors"],
            summary["loss_percent"]) == counts
    assert [line.startswith("tessaly: poll ") and error in line
            for line in done.stderr.splitlines()] == [True, True]


def test_poll_csv_rows(device):
    done = run("poll", device, "-t", "discrete", "-c", "4", "-l", "10", "-n", "2", "--csv")
    assert done.returncode == 0
    rows = list(csv.reader(io.StringIO(done.stdout)))
    assert rows[0] == ["poll", "time", "address", "value"]
    assert [(r[0], r[2], r[3]) for r in rows[1:]] == [
        (str(n), str(a), str(peers.DISCRETE[a])) for n in (1, 2) for a in range(4)]
    assert "2 requests, 2 answers, 0 errors, 0.0% loss" in done.stderr


class Tmux:
    """A tmux server of its own, whose one window (120x30) runs a command in a real terminal."""

    def __init__(self, shell_command):
        # A socket of its own (short: socket paths are limited to 108 bytes), removed at close.
        self.folder = tempfile.mkdtemp(prefix="tx", dir="/tmp")
        self.socket = os.path.join(self.folder, "tmux")
        environment = {k: os.environ[k] for k in ("PATH", "PYTHONPATH") if k in os.environ}
        prefix = "env " + " ".join(f"{k}={shlex.quote(v)}" for k, v in environment.items())
        line = f"{prefix} {shell_command}; echo EXIT=$?; sleep 60"
        subprocess.run(["tmux", "-S", self.socket, "new-session", "-d", "-x", "120", "-y", "30",
                        line], check=True)

    def screen(self):
        return subprocess.run(["tmux", "-S", self.socket, "capture-pane", "-p"], check=True,
                              capture_output=True, text=True).stdout

    def wait_for(self, text, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            screen = self.screen()
            if text in screen:
                return screen
            time.sleep(0.05)
        raise AssertionError(f"{text!r} never showed; the screen:\n{self.screen()}")

    def keys(self, *keys):
        subprocess.run(["tmux", "-S", self.socket, "send-keys", *keys], check=True)

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def tmux():
    if shutil.which("tmux") is None:
        pytest.fail("tmux is required for the terminal tests (make deps installs it)")
    sessions = []

    def open_session(shell_command):
        session = Tmux(shell_command)
        sessions.append(session)
        return session

    yield open_session
    for session in sessions:
        session.close()


def test_poll_ends_at_ctrl_c_with_a_summary_on_a_terminal(device, tmux):
    term = tmux(f"tessaly poll {device} --address 1 -c 2 -l 50")
    term.wait_for("-- poll 3 at")
    term.keys("C-c")
    screen = term.wait_for("EXIT=")
    assert "EXIT=0" in screen
    assert "Traceback" not in screen
    lines = screen.splitlines()
    header = next(i for i, line in enumerate(lines) if "poll statistics ---" in line)
    assert lines[header].startswith(f"--- {device} unit 1, holding 1-2 poll statistics")
    requests, answers, errors, loss = lines[header + 1].split(", ")
    assert int(requests.split()[0]) == int(answers.split()[0]) >= 3
    assert (errors, loss) == ("0 errors", "0.0% loss")
    low, mean, high = map(float, lines[header + 2].split("= ")[1].split()[0].split("/"))
    assert 0 < low <= mean <= high


# --- scan --------------------------------------------------------------------------------------


def scan_units(*args):
    out = json.loads(ok("scan", *args, "--json"))
    return {entry["unit"]: entry.get("exception") for entry in out["units"]}, out["probed"]


def test_scan_finds_the_units_of_a_tessaly_server():
    port, stop = serve_tessaly({unit: new_store() for unit in (3, 7, 200)})
    try:
        assert scan_units(f"127.0.0.1:{port}") == ({3: None, 7: None, 200: None}, 247)
        assert scan_units(f"127.0.0.1:{port}", "--units", "5-9,200", "--address", "5000") \
            == ({7: 2, 200: 2}, 6)
    finally:
        stop()


def test_scan_finds_a_pymodbus_device_one_request_at_a_time(pymodbus_tcp):
    # pymodbus 3.16 drops requests that arrive together, so it is scanned one at a time; it
    # answers every unit.
    port, _ = pymodbus_tcp
    assert scan_units(f"127.0.0.1:{port}", "--units", "1-4,9", "--in-flight", "1") \
        == ({1: None, 2: None, 3: None, 4: None, 9: None}, 5)


def test_scan_probes_again_one_at_a_time_a_device_that_drops_requests_sent_together(
        pymodbus_tcp):
    port, _ = pymodbus_tcp
    done = run("scan", f"127.0.0.1:{port}", "--units", "1-20", "--json")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert [entry["unit"] for entry in out["units"]] == list(range(1, 21))
    assert out["one_at_a_time"] is True
    assert done.stderr == (f"tessaly: 127.0.0.1:{port} left requests that arrived together "
                           "unanswered: the units that were silent were probed again one at a "
                           "time (--in-flight 1 does that from the start)\n")


def test_scan_shows_progress_only_on_a_terminal(tmux):
    port, stop = serve_tessaly({unit: new_store() for unit in (5, 9)})
    try:
        term = tmux(f"tessaly scan 127.0.0.1:{port} --units 1-30 --in-flight 1 -T 100")
        progress = term.wait_for("scanning units:")
        line = next(line for line in progress.splitlines() if "scanning units:" in line)
        done, total = line.split(": ")[1].split(",")[0].split("/")
        assert total == "30" and 0 < int(done) < 30
        screen = term.wait_for("EXIT=")
        piped = ok("scan", f"127.0.0.1:{port}", "--units", "1-30", "-T", "100")
    finally:
        stop()
    assert "EXIT=0" in screen
    assert "scanning" not in screen  # the progress line is gone once the scan is over
    result = [line.split() for line in screen.splitlines() if line.strip()][:-1]
    assert result == [["unit", "answer"], ["5", "values"], ["9", "values"],
                      ["2", "of", "30", "units", "answered"]]
    assert "scanning" not in piped and "\r" not in piped
    assert piped.splitlines()[-1] == "2 of 30 units answered"


class Sparse(tessaly.ModbusApp):
    """Holding registers in a few runs, the rest refused with exception 2."""

    RUNS = [(0, 9), (95, 102), (150, 349), (1000, 1000), (2012, 2025), (3003, 3006)]

    def handle_read_holding_registers(self, address, count):
        last = address + count - 1
        if not any(first <= address and last <= end for first, end in self.RUNS):
            raise ValueError("not here")
        return [0] * count


FOUND = [[0, 9], [95, 102], [150, 349], [1000, 1000], [2012, 2025]]


# 3003-3006 lies inside a refused block between two of the single addresses read, so only a
# finer --step finds it.
@pytest.mark.parametrize("args, ranges", [
    (["-c", "4000"], FOUND),
    (["-c", "4000", "--block", "125", "--step", "25"], FOUND),
    (["--address", "3000", "-c", "100", "--step", "1"], [[3003, 3006]]),
    (["--address", "100", "-c", "200", "--one-based"], [[100, 103], [151, 299]]),
])
def test_scan_registers_finds_the_ranges_that_answer(args, ranges):
    port, stop = serve_tessaly(Sparse())
    try:
        out = json.loads(ok("scan", f"127.0.0.1:{port}", "--registers", "-t", "holding", *args,
                            "--json"))
    finally:
        stop()
    assert out["tables"] == {"holding": {"ranges": ranges}}


def test_scan_registers_of_a_pymodbus_device(pymodbus_tcp):
    port, _ = pymodbus_tcp
    out = ok("scan", f"127.0.0.1:{port}", "--registers", "--in-flight", "1", "-c", "1000")
    rows = [line.split() for line in out.splitlines()]
    assert rows == [["table", "first", "last", "count"],
                    ["coils", "0", "63", "64"], ["discrete", "0", "63", "64"],
                    ["holding", "0", "99", "100"], ["input", "0", "99", "100"]]


@pytest.mark.parametrize("app, holding, why", [
    (lambda: tessaly.DataStore(holding=10), ["0", "9", "10"],
     "nothing answered between 0 and 9"),
    (Sparse, ["0", "9", "10"], "not served: the device answered exception 1 (illegal function)"),
], ids=["empty tables", "no such function"])
def test_scan_registers_says_why_a_table_is_empty(app, holding, why):
    port, stop = serve_tessaly(app())
    try:
        out = ok("scan", f"127.0.0.1:{port}", "--registers", "-c", "10")
    finally:
        stop()
    lines = out.splitlines()
    assert lines[1].split() == ["holding"] + holding
    assert lines[2:] == [f"{table}: {why}" for table in ("coils", "discrete", "input")]


# --- serve -------------------------------------------------------------------------------------

INIT = {
    "holding": {"0": [1, 2, 3], "0x10": 7},
    "coils": {"5": [True, False, True]},
    "values": [{"address": 20, "type": "float32", "value": 12.5, "order": "CDAB"}],
    "identification": {"0": "Tessaly Works", "1": "SIM-7", "2": "0.9"},
    "units": {"2": {"holding": {"0": [9, 9]}}},
}
INIT_TOML = """\
[holding]
0 = [1, 2, 3]
"0x10" = 7

[coils]
5 = [true, false, true]

[[values]]
address = 20
type = "float32"
value = 12.5
order = "CDAB"

[identification]
0 = "Tessaly Works"
1 = "SIM-7"
2 = "0.9"

[units.2.holding]
0 = [9, 9]
"""


def wait_for_line(process, fragment, timeout=10):
    """Reads the process's stdout up to the line with `fragment`; returns the lines read."""
    lines = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if fragment in line:
            return lines
    raise AssertionError(f"{fragment!r} never printed; got {lines}, {process.stderr.read()}")


@pytest.mark.parametrize("form", ["toml", "json"])
def test_serve_answers_clients_and_prints_their_writes(form, tmp_path):
    init = tmp_path / f"plant.{form}"
    init.write_text(INIT_TOML if form == "toml" else json.dumps(INIT))
    port = peers.free_port()
    target = f"127.0.0.1:{port}"
    server = start("serve", target, "-u", "1,2", "--holding", "50", "--coils", "16", "--init",
                   init)
    try:
        assert "serving units 1,2 on" in wait_for_line(server, "serving")[0]
        peers.wait_listening(port)
        client = ModbusTcpClient("127.0.0.1", port=port)
        client.connect()
        assert client.read_holding_registers(0, count=4, device_id=1).registers == [1, 2, 3, 0]
        assert client.read_holding_registers(0, count=4, device_id=2).registers == [9, 9, 3, 0]
        assert client.read_holding_registers(16, count=1, device_id=2).registers == [7]
        assert client.read_coils(5, count=3, device_id=1).bits[:3] == [True, False, True]
        client.write_registers(5, [70, 80], device_id=1)
        assert client.read_holding_registers(5, count=2, device_id=2).registers == [0, 0]
        client.close()
        float_read = json.loads(ok("read", target, "--address", "20", "--type", "float32", "--order",
                                   "CDAB", "--json"))
        assert float_read["values"][0]["value"] == 12.5
        ok("write", target, "-u", "2", "-t", "coils", "--address", "15", "on")
        info = json.loads(ok("info", target, "-u", "2", "--json"))
        assert {o["id"]: o["value"] for o in info["objects"]} == {0: "Tessaly Works",
                                                                  1: "SIM-7", 2: "0.9"}
        printed = [line.split(" ", 1)[1] for line in wait_for_line(server, "coils 15")]
        assert printed == ["unit 1 write holding 5-6: 70 80", "unit 2 write coils 15: 1"]
        past_end = run("read", target, "--address", "50")
        assert_one_error_line(past_end, 1, "exception 2 (illegal data address)")
    finally:
        status, out, err = interrupt(server)
    assert status == 0
    assert out.splitlines()[-1] == "stopped"
    assert err == ""


def test_serve_with_one_shared_store():
    port = peers.free_port()
    target = f"127.0.0.1:{port}"
    server = start("serve", target, "-u", "1-3", "--shared", "--holding", "10", "-1")
    try:
        wait_for_line(server, "serving")
        peers.wait_listening(port)
        ok("write", target, "-u", "3", "--address", "2", "5")
        assert json.loads(ok("read", target, "-u", "1", "--address", "2", "--json"))["values"][0][
            "value"] == 5
        assert wait_for_line(server, "write")[-1].split(" ", 1)[1] == \
            "units 1,2,3 write holding 3: 5"
    finally:
        status, _, err = interrupt(server)
    assert (status, err) == (0, "")


@pytest.mark.parametrize("content, fragment", [
    ('{"holding": {"8": [1, 2, 3]}}', "reach past the 10 addresses of holding"),
    ('{"holding": {"0": [70000]}}', "not a register value"),
    ('{"coils": {"0": [2]}}', "not a bit"),
    ('{"registers": {}}', "unknown key 'registers'"),
    ('{"values": [{"address": 0, "type": "float16", "value": 1}]}', "unknown type"),
    ('{"units": {"9": {"holding": {"0": 1}}}}', "unit 9 is not served"),
    ('{"holding": ', "not valid JSON"),
])
def test_serve_refuses_a_bad_init_file(content, fragment, tmp_path):
    init = tmp_path / "bad.json"
    init.write_text(content)
    done = run("serve", f"127.0.0.1:{peers.free_port()}", "--holding", "10", "--init", init)
    assert_one_error_line(done, 1, fragment)


# --- serial lines ------------------------------------------------------------------------------


@pytest.fixture(params=["rtu", "ascii"])
def pymodbus_serial(request, pty_link):
    """A pymodbus device on one end of a pty pair: (the other end, the framing option)."""
    framer = FramerType.RTU if request.param == "rtu" else FramerType.ASCII
    thread, _ = peers.start_serial_server(pty_link.a, framer)
    yield pty_link.b, ["--ascii"] if request.param == "ascii" else []
    thread.stop()


def test_serial_read_write_poll_and_info(pymodbus_serial):
    line, mode = pymodbus_serial
    out = json.loads(ok("read", line, *mode, "-b", "19200", "-P", "none", "--address", "4", "-c", "3",
                        "--json"))
    assert [row["value"] for row in out["values"]] == peers.HOLDING[4:7]
    ok("write", line, *mode, "--address", "4", "--type", "int32", "--", "-5")
    out = json.loads(ok("read", line, *mode, "--address", "4", "--type", "int32", "--json"))
    assert out["values"][0]["value"] == -5
    lines = ok("poll", line, *mode, "-t", "input", "-c", "2", "-l", "10", "-n", "2",
               "--json").splitlines()
    assert [[row["value"] for row in json.loads(p)["values"]] for p in lines[:2]] \
        == [peers.INPUT[0:2]] * 2
    assert json.loads(lines[2])["summary"]["answers"] == 2
    info = json.loads(ok("info", line, *mode, "--json"))
    assert {o["id"]: o["value"] for o in info["objects"]} == IDENTITY


def test_serve_and_scan_on_a_serial_line(pty_link):
    server = start("serve", pty_link.a, "-u", "2,4", "--holding", "20", "-P", "none")
    try:
        wait_for_line(server, "serving")
        # The server opens its line once it runs: read until it answers.
        end = time.monotonic() + 10
        while run("read", pty_link.b, "-u", "2", "-P", "none", "-T", "200").returncode:
            assert time.monotonic() < end, "the serial server never answered"
        ok("write", pty_link.b, "-u", "4", "-P", "none", "--address", "3", "11", "12")
        found, probed = scan_units(pty_link.b, "-P", "none", "--units", "1-5", "-T", "100")
        assert (found, probed) == ({2: None, 4: None}, 5)
        client = ModbusSerialClient(pty_link.b, baudrate=19200, timeout=1)
        client.connect()
        assert client.read_holding_registers(3, count=2, device_id=4).registers == [11, 12]
        assert client.read_holding_registers(3, count=2, device_id=2).registers == [0, 0]
        client.close()
        ranges = json.loads(ok("scan", pty_link.b, "-P", "none", "--registers", "-u", "4", "-t",
                               "holding", "-c", "100", "--json"))
        assert ranges["tables"] == {"holding": {"ranges": [[0, 19]]}}
        assert wait_for_line(server, "write")[-1].split(" ", 1)[1] == \
            "unit 4 write holding 3-4: 11 12"
    finally:
        status, _, err = interrupt(server)
    assert (status, err) == (0, "")


# --- gateway -----------------------------------------------------------------------------------


def test_gateway_routes_units_and_prints_events(tmp_path, pymodbus_tcp):
    pymodbus_port, _ = pymodbus_tcp
    ours, stop = serve_tessaly({15: new_store(holding=200)})
    port = peers.free_port()
    config = tmp_path / "gateway.toml"
    config.write_text(f"""\
bind = "127.0.0.1:{port}"
timeout_ms = 1000

[[downstream]]
name = "pym"
host = "127.0.0.1"
port = {pymodbus_port}

[[downstream]]
name = "ours"
kind = "tcp"
host = "127.0.0.1"
port = {ours}

[[route]]
unit = 1
downstream = "pym"

[[route]]
units = ["10-20", 30]
downstream = "ours"
""")
    gateway = start("gateway", config, "-v")
    try:
        wait_for_line(gateway, "Ctrl-C stops")
        peers.wait_listening(port)
        target = f"127.0.0.1:{port}"
        assert json.loads(ok("read", target, "-u", "15", "--address", "150", "--json"))["values"][0][
            "value"] == 0
        ok("write", target, "-u", "15", "--address", "150", "77")
        client = ModbusTcpClient("127.0.0.1", port=port)
        client.connect()
        assert client.read_holding_registers(150, count=1, device_id=15).registers == [77]
        assert client.read_holding_registers(0, count=3, device_id=1).registers \
            == peers.HOLDING[0:3]
        client.close()
        missing = run("read", target, "-u", "5")
        assert_one_error_line(missing, 1, "exception 10 (gateway path unavailable)")
        events = [line.split(" ", 1)[1] for line in wait_for_line(gateway, "no route")]
    finally:
        status, out, err = interrupt(gateway)
    assert status == 0 and err == ""
    assert out.splitlines()[-1] == "stopped"
    forwards = [e.split(": ", 1)[1] for e in events if "->" in e]
    assert forwards == ["unit 15 -> ours"] * 3 + ["unit 1 -> pym"]
    assert events[-1].endswith("no route for unit 5")


GOOD_DOWNSTREAM = '[[downstream]]\nname = "a"\nhost = "127.0.0.1"\nport = 1502\n'
GOOD_ROUTE = '[[route]]\nunit = 1\ndownstream = "a"\n'


@pytest.mark.parametrize("text, fragment", [
    ('bind = "127.0.0.1:5999"\ncolour = 1\n' + GOOD_DOWNSTREAM + GOOD_ROUTE,
     "unknown key 'colour'"),
    ('bind = "127.0.0.1:5999"\n[[downstream]]\nname = "a"\nkind = "udp"\n' + GOOD_ROUTE,
     "unknown kind 'udp'; known kinds: tcp, tls, rtu-over-tcp, serial"),
    ('bind = "127.0.0.1:5999"\n' + GOOD_DOWNSTREAM + '[[route]]\nunits = "2-3"\n'
     'downstream = "a"\ndownstream_unit = 1\n', "downstream_unit goes with a single unit"),
    ('bind = "127.0.0.1:5999"\n[[downstream]]\nname = "a"\nkind = "serial"\nhost = "x"\n'
     + GOOD_ROUTE, "unknown key 'host'"),
    ('bind = "127.0.0.1:5999"\n' + GOOD_DOWNSTREAM + '[[downstream]]\nname = "a"\nhost = "x"\n'
     + GOOD_ROUTE, "the name is used twice"),
    ('bind = "127.0.0.1:5999"\n' + GOOD_DOWNSTREAM + '[[route]]\nunit = 1\ndownstream = "b"\n',
     "downstream 'b' is not a [[downstream]] name"),
    ('bind = "127.0.0.1:5999"\n' + GOOD_DOWNSTREAM + '[[route]]\nunit = 1\nunits = "2-3"\n'
     'downstream = "a"\n', "give either unit or units"),
    ('bind = "127.0.0.1:5999"\n' + GOOD_DOWNSTREAM + '[[route]]\nunits = "9-3"\n'
     'downstream = "a"\n', "the lower end first"),
    ('bind = "127.0.0.1:5999"\n' + GOOD_DOWNSTREAM + '[[route]]\nunit = 1\ndownstream = "a"\n'
     'weight = 2\n', "unknown key 'weight'"),
    (GOOD_DOWNSTREAM + GOOD_ROUTE, "needs bind"),
    ('bind = "127.0.0.1:5999"\n' + GOOD_DOWNSTREAM, "needs at least one [[route]]"),
    ('bind = "127.0.0.1:5999\n', "not valid TOML"),
])
def test_gateway_refuses_a_bad_file(text, fragment, tmp_path):
    config = tmp_path / "gateway.toml"
    config.write_text(text)
    assert_one_error_line(run("gateway", config), 1, fragment)


def test_gateway_with_an_rtu_over_tcp_downstream_and_a_remapped_unit(tmp_path):
    device = tessaly.DataStore(holding=10)
    device.holding[0:2] = [31, 32]
    device_port = peers.free_port()
    stop_device = peers.serve(tessaly.RtuOverTcpServer("127.0.0.1", device, port=device_port),
                              device_port)
    port = peers.free_port()
    config = tmp_path / "gateway.toml"
    config.write_text(f'bind = "127.0.0.1:{port}"\ntimeout_ms = 300\n'
                      f'[[downstream]]\nname = "converter"\nkind = "rtu-over-tcp"\n'
                      f'host = "127.0.0.1"\nport = {device_port}\n'
                      '[[route]]\nunit = 7\ndownstream = "converter"\ndownstream_unit = 1\n')
    gateway = start("gateway", config)
    try:
        lines = wait_for_line(gateway, "Ctrl-C stops")
        assert "  route unit 7 -> converter unit 1" in lines
        peers.wait_listening(port)
        read = json.loads(ok("read", f"127.0.0.1:{port}", "-u", "7", "-c", "2", "--json"))
        assert [v["value"] for v in read["values"]] == [31, 32]
    finally:
        status, _, err = interrupt(gateway)
        stop_device()
    assert status == 0 and err == ""


def test_gateway_starts_with_a_downstream_down_and_serves_it_once_it_is_back(tmp_path):
    absent, port = peers.free_port(), peers.free_port()
    config = tmp_path / "gateway.toml"
    config.write_text(f'bind = "127.0.0.1:{port}"\n[[downstream]]\nname = "a"\n'
                      f'host = "127.0.0.1"\nport = {absent}\n' + GOOD_ROUTE)
    gateway = start("gateway", config)
    stop_device = None
    try:
        printed = wait_for_line(gateway, "Ctrl-C stops")
        assert any("not reachable now (Connection refused)" in line for line in printed)
        peers.wait_listening(port)
        down = run("read", f"127.0.0.1:{port}")
        assert_one_error_line(down, 1, "exception 10 (gateway path unavailable)")
        late = tessaly.TcpServer("127.0.0.1", new_store(), port=absent)
        stop_device = peers.serve(late, absent)
        out = json.loads(ok("read", f"127.0.0.1:{port}", "--address", "3", "--json"))
        assert out["values"][0]["value"] == peers.HOLDING[3]
    finally:
        status, _, err = interrupt(gateway)
        if stop_device is not None:
            stop_device()
    assert status == 0 and err == ""


def test_scan_through_a_gateway_finds_only_the_routed_units(tmp_path):
    # Units 3 and 12 are routed and answer; 7 is routed and silent (0x0B); the rest have no
    # route (0x0A).
    device_port, stop_device = serve_tessaly({3: new_store(), 12: new_store()})
    port = peers.free_port()
    config = tmp_path / "gateway.toml"
    config.write_text(f'bind = "127.0.0.1:{port}"\ntimeout_ms = 100\n[[downstream]]\n'
                      f'name = "a"\nhost = "127.0.0.1"\nport = {device_port}\n'
                      '[[route]]\nunits = [3, 7, 12]\ndownstream = "a"\n')
    gateway = start("gateway", config)
    try:
        wait_for_line(gateway, "Ctrl-C stops")
        peers.wait_listening(port)
        out = json.loads(ok("scan", f"127.0.0.1:{port}", "--units", "1-20", "-T", "1000",
                            "--json"))
        text = ok("scan", f"127.0.0.1:{port}", "--units", "1-20", "-T", "1000")
    finally:
        interrupt(gateway)
        stop_device()
    assert [entry["unit"] for entry in out["units"]] == [3, 12]
    assert out["absent_behind_gateway"] == [u for u in range(1, 21) if u not in (3, 12)]
    assert text.splitlines()[-1] == ("2 of 20 units answered; a gateway answered for 18 more "
                                     "with exception 10 or 11 (no device there), counted as "
                                     "absent")


# --- ports and info ----------------------------------------------------------------------------


def test_ports_lists_what_the_library_finds():
    ports = tessaly.serial_ports()
    assert json.loads(ok("ports", "--json")) == [dataclasses.asdict(p) for p in ports]
    lines = ok("ports").splitlines()
    if ports:
        assert lines[0].split()[:2] == ["device", "description"]
        assert [line.split()[0] for line in lines[1:]] == [p.device for p in ports]
    else:
        assert lines == ["no serial ports found"]


def test_info_prints_the_identification(device):
    out = json.loads(ok("info", device, "--json"))
    assert out["kind"] == "basic"
    assert [(o["id"], o["name"], o["value"]) for o in out["objects"]] == [
        (0, "VendorName", "Acme"), (1, "ProductCode", "AC-1"), (2, "MajorMinorRevision", "1.2")]
    table = ok("info", device).splitlines()
    assert table[0].split() == ["id", "name", "value"]
    assert [line.split(None, 2) for line in table[1:]] == [
        ["0x00", "VendorName", "Acme"], ["0x01", "ProductCode", "AC-1"],
        ["0x02", "MajorMinorRevision", "1.2"]]


class Nameless(peers._Listener):
    """Answers every identification request (43/14) with no objects at all."""

    def _serve(self, conn):
        for frame in peers.tcp_frames(conn):
            pdu = bytes([0x2B, 0x0E, frame[9], 0x01, 0x00, 0x00, 0x00])
            conn.sendall(frame[:4] + (len(pdu) + 1).to_bytes(2, "big") + frame[6:7] + pdu)


def test_info_says_when_a_device_has_no_objects():
    device = Nameless()
    try:
        table = run("info", f"127.0.0.1:{device.port}")
        as_json = run("info", f"127.0.0.1:{device.port}", "--json")
    finally:
        device.close()
    assert table.stdout == ""
    assert_one_error_line(table, 1, "the device answered with no identification objects "
                                    "(basic, from object 0)")
    assert json.loads(as_json.stdout)["objects"] == []
    assert_one_error_line(as_json, 1, "no identification objects")


# --- mbpoll's options --------------------------------------------------------------------------

# (mbpoll-style arguments, the same read in tessaly's own words)
MBPOLL_SAME = [
    (["-r", "1", "-c", "3"], ["--one-based", "--address", "1", "-c", "3"]),
    (["-0", "-r", "4", "-c", "2"], ["--address", "4", "-c", "2"]),
    (["-t", "4:int", "-r", "5", "-c", "2"], ["--one-based", "--address", "5", "-c", "2",
                                             "--type", "int32", "--order", "CDAB"]),
    (["-t", "4:int", "-B", "-r", "5"], ["--one-based", "--address", "5", "--type", "int32"]),
    (["-t", "3:float", "-r", "1"], ["--one-based", "-t", "input", "--address", "1", "--type",
                                    "float32", "--order", "CDAB"]),
    (["-t", "0", "-r", "2", "-c", "5", "-1"], ["--one-based", "-t", "coils", "--address", "2",
                                               "-c", "5"]),
    (["-t", "1", "-0", "-r", "3", "-c", "4"], ["-t", "discrete", "--address", "3", "-c", "4"]),
    (["-o", "0.5", "-m", "tcp", "-r", "9"], ["-T", "500", "--one-based", "--address", "9"]),
]


@pytest.mark.parametrize("mbpoll_args, own_args", MBPOLL_SAME)
def test_mbpoll_options_mean_the_same(device, mbpoll_args, own_args):
    host, port = device.rsplit(":", 1)
    assert ok("read", host, "-p", port, *mbpoll_args, "--json") \
        == ok("read", device, *own_args, "--json").replace(device, f"{host}:{port}")


# (arguments after "read TARGET", or a whole command line with {target}; status; fragment)
MBPOLL_REFUSED = [
    (["-a", "7"], 2, "-a 7: mbpoll's -a is the unit (slave address): here that is -u 7"),
    (["-u", "248"], 2, "unit id 248 is outside 1..247"),
    (["-u", "255"], 2, "a TCP device that answers any unit id answers -u 1 as well"),
    (["-u", "0"], 2, "unit 0 is the broadcast address, which nobody answers: only writes"),
    (["read", "-u", "{target}"], 2, "mbpoll's -u, what a device says of itself, is "
                                    "'tessaly info'"),
    (["read", "{target}", "-u", "-r", "1"], 2, "mbpoll's -u (what a device says of itself) "
                                               "is 'tessaly info'"),
    (["-l", "500"], 2, "-l is the interval of 'tessaly poll'"),
    (["-m", "rtu"], 2, "for RTU frames over TCP give --rtu-over-tcp"),
    (["-F"], 2, "-F and -R (RS-485) apply to serial devices"),
    (["-1", "--address", "5"], 2, "-1 means once, as in mbpoll; for 1-based addresses give "
                                  "--one-based"),
    (["-B", "--order", "BADC"], 2, "-B is --order ABCD, which --order BADC contradicts"),
    (["-r", "1", "--address", "1"], 2, "-r and --address both give the first address"),
    (["-0", "--one-based"], 2, "-0 and --one-based exclude each other"),
    (["-p", "1"], 2, "-p 1 and the port of {target} differ"),
    (["-o", "0"], 2, "time-out 0 s is outside 0.001..3600"),
    (["poll", "{target}", "-n", "0"], 2, "-n 0 polls nothing"),
    (["poll", "{target}", "-1", "-n", "3"], 2, "-1 polls once, -n 3 3 times"),
    (["info", "{target}", "-u", "0"], 2, "only writes go to it"),
    (["scan", "{target}", "--units", "240-250"], 2, "'240-250' must lie within 1..247"),
]


@pytest.mark.parametrize("args, status, fragment", MBPOLL_REFUSED,
                         ids=[" ".join(case[0]) for case in MBPOLL_REFUSED])
def test_mbpoll_options_that_differ_are_refused_before_anything_is_sent(args, status,
                                                                       fragment):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        target = f"127.0.0.1:{listener.getsockname()[1]}"
        argv = [a.format(target=target) for a in args]
        if argv[0] not in ("read", "poll", "info", "scan"):
            argv = ["read", target, *argv]
        done = run(*argv)
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()  # nobody connected
    assert_one_error_line(done, status, fragment.format(target=target))


def test_verbose_prints_each_frame(device):
    done = run("read", device, "--address", "5", "-c", "2", "-v")
    assert done.returncode == 0, done.stderr
    sent, received = done.stderr.splitlines()
    assert sent.startswith(f"send {device} unit=1 ") and sent.endswith("01 03 00 05 00 02")
    assert received.startswith(f"recv {device} unit=1 ")
    assert "01 03 04 00 05 00 06" in received
    assert done.stdout.splitlines()[1].split() == ["5", "0x0005", "5"]


def test_rs485_options_reach_the_line(pty_link):
    # A pseudo-terminal has no RS-485 mode: the request reaches the driver, which refuses it.
    done = run("read", pty_link.a, "-F", "-T", "100")
    assert_one_error_line(done, 1, f"{pty_link.a}: RS-485")


def test_write_broadcasts_to_unit_0():
    app = Writes(holding=100)
    port, stop = serve_tessaly(app)
    try:
        out = ok("write", f"127.0.0.1:{port}", "-u", "0", "--address", "4", "9")
        end = time.monotonic() + 5
        while not app.calls and time.monotonic() < end:
            time.sleep(0.01)
    finally:
        stop()
    assert "broadcast" in out
    assert app.calls == [(6, 4, [9])]


# mbpoll's arguments for each read, and tessaly's: side by side in a terminal each.
SIDE_BY_SIDE = [
    ["-t", "4", "-r", "1", "-c", "4"],
    ["-t", "3", "-0", "-r", "10", "-c", "3"],
    ["-t", "4:int", "-r", "5", "-c", "2"],
    ["-t", "4:int", "-B", "-r", "5", "-c", "2"],
    ["-t", "0", "-r", "1", "-c", "8"],
    ["-t", "1", "-r", "3", "-c", "4"],
]


def mbpoll_values(screen):
    """{address: value} of mbpoll's "[3]:  196610" lines."""
    found = re.findall(r"^\[(\d+)\]:\s+(-?\d+)", screen, re.MULTILINE)
    return {int(address): int(value) for address, value in found}


def tessaly_values(screen):
    """{address: value} of tessaly's table (bits print as 0 and 1)."""
    rows = [line.split() for line in screen.split("EXIT=")[0].splitlines()]
    return {int(cells[0]): int(cells[-1]) for cells in rows if cells and cells[0].isdigit()}


@pytest.mark.parametrize("args", SIDE_BY_SIDE, ids=" ".join)
def test_mbpoll_and_tessaly_read_the_same(pymodbus_tcp, tmux, args):
    if shutil.which("mbpoll") is None:
        pytest.fail("mbpoll is required for this test (make deps installs it)")
    port, _ = pymodbus_tcp
    words = " ".join(args)
    theirs = tmux(f"mbpoll -1 -p {port} -a 2 {words} 127.0.0.1").wait_for("EXIT=")
    ours = tmux(f"tessaly read 127.0.0.1 -p {port} -u 2 {words}").wait_for("EXIT=")
    assert "EXIT=0" in theirs and "EXIT=0" in ours, (theirs, ours)
    count = int(args[args.index("-c") + 1])
    assert len(mbpoll_values(theirs)) == count
    assert tessaly_values(ours) == mbpoll_values(theirs)


# --- failures ----------------------------------------------------------------------------------


@pytest.fixture
def failing_targets(silent_server, pty_link):
    """Targets that fail in each way: (refused, silent, exception-raising, busy serial line)."""
    port, stop = serve_tessaly(new_store())
    holder = tessaly.RtuTransport.open(pty_link.a)  # tessaly holds its lines exclusively
    yield {"refused": f"127.0.0.1:{peers.free_port()}",
           "silent": f"127.0.0.1:{silent_server.port}",
           "device": f"127.0.0.1:{port}",
           "busy": pty_link.a}
    holder.close()
    stop()


FAILURES = [
    ("refused", ["read", "{refused}"], 1, "Connection refused"),
    ("time-out", ["read", "{silent}", "-T", "150"], 1, "time-out: no answer within 150 ms"),
    ("exception", ["read", "{device}", "--address", "99", "-c", "2"], 1,
     "holding 99-100: the device answered exception 2 (illegal data address)"),
    ("exception-write", ["write", "{device}", "-t", "coils", "--address", "64", "1"], 1,
     "exception 2 (illegal data address)"),
    ("busy", ["read", "{busy}"], 1, "Device or resource busy"),
    ("count", ["read", "{device}", "-c", "0"], 2, "count 0 is outside 1..65536"),
    ("table", ["read", "{device}", "-t", "9"], 2, "unknown table '9'"),
    ("span", ["read", "{device}", "--address", "65535", "-c", "2"], 2, "reach past the last address"),
    ("one-based", ["read", "{device}", "--one-based", "--address", "0"], 2,
     "address 0 is outside 1..65536"),
    ("type on bits", ["read", "{device}", "-t", "coils", "--type", "int32"], 2,
     "apply to registers, not to coils"),
    ("string length", ["read", "{device}", "--type", "string"], 2, "needs --length"),
    ("read-only", ["write", "{device}", "-t", "input", "1"], 2, "input are read-only"),
    ("coil word", ["write", "{device}", "-t", "coils", "maybe"], 2, "'maybe' is not one of"),
    ("register", ["write", "{device}", "70000"], 2, "outside -32768..65535"),
    ("float", ["write", "{device}", "--type", "float32", "twelve"], 2, "is not a number"),
    ("port", ["read", "127.0.0.1:99999"], 2, "port 99999 is outside 1..65535"),
    ("ascii on tcp", ["read", "{device}", "--ascii"], 2, "--ascii applies to serial devices"),
    ("tls on serial", ["read", "{busy}", "--tls"], 2, "--tls needs HOST[:PORT]"),
    ("no command", [], 2, "the following arguments are required: COMMAND"),
    ("unknown option", ["read", "{device}", "--colour"], 2, "unrecognized arguments: --colour"),
    ("negative value", ["write", "{device}", "--type", "int16", "-5"], 2,
     "put -- before values that start with -"),
]


@pytest.mark.parametrize("case, args, status, fragment", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_are_one_line(case, args, status, fragment, failing_targets):
    prefix = []
    if case == "busy" and os.geteuid() == 0:
        # Root may open a line another program holds exclusively; without CAP_SYS_ADMIN it
        # meets the lock as everyone else does.
        prefix = ["setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin"]
    argv = prefix + [command()] + [a.format(**failing_targets) for a in args]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    assert_one_error_line(done, status, fragment)
    assert done.stdout == ""


# --- help --------------------------------------------------------------------------------------

COMMANDS = ["read", "write", "poll", "scan", "serve", "gateway", "ports", "info"]


def test_help_lists_every_command():
    out = ok("--help")
    listed = out.split("commands:")[1].split("TARGET is")[0]
    assert [line.split()[0] for line in listed.splitlines()[2:] if line.strip()] == COMMANDS
    assert "counted from 0" in out and "-1" in out


@pytest.mark.parametrize("name", COMMANDS)
def test_each_command_has_help_with_examples(name):
    out = ok(name, "--help")
    assert out.startswith(f"usage: tessaly {name}")
    examples = out.split("Examples:\n")[1].splitlines()
    assert all(line.split()[:2] == ["tessaly", name] for line in examples if line.strip())
    if name in ("read", "write", "poll", "scan", "info"):
        assert "HOST[:PORT]" in out and "/dev/" in out


def test_python_m_tessaly_is_the_same_command():
    done = subprocess.run([sys.executable, "-m", "tessaly", "--version"], capture_output=True,
                          text=True, timeout=30)
    assert done.stdout.strip() == ok("--version").strip() == f"tessaly {tessaly.__version__}"
