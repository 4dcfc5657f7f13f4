"""Every code example of README.md and of the documentation site's front page and guides
(docs/index.md, docs/guides/*.md) runs as written, against local peers on loopback and pseudo-terminals.

An example is a fenced block:

- ```` ```python ````: executed as a script. Each ``print(...)  # text`` line says what that print
  writes: the printed line must be ``text``, or the part of ``text`` before a ``": "`` that starts
  a remark (``# (0, 3): the device's echo``); ``...`` in ``text`` stands for anything
  (``# Serial ports: [...]``).
- ```` ```console ````: ``$ tessaly ...`` lines are run through the installed command and must
  print the lines that follow them (``...`` again stands for anything); run only when marked
  ``cli`` (below), since most show sessions on real devices.
- ```` ```toml ```` marked ``file=NAME``: written to NAME in the folder where the document's
  console examples run.
- ```` ```sh ```` marked ``makes-pki``: the commands that make a test bench's certificates; they
  run (with bash) in the folder of every example marked ``pki``.

Anything else (``sh``, ``text``, ``toml`` without a name) is for reading only.

Every example has a pymodbus device on ``127.0.0.1:5020`` (unit 1, holding register n holds n,
as in ``peers``). An example asks for more with an HTML comment on the line before its fence,
which neither GitHub nor the site shows: ``<!-- test: NAME NAME -->``, names from ``NEEDS``.
"""

import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sysconfig
import tempfile
import threading
import time

import pytest
from pymodbus import FramerType

import peers

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", ROOT / "docs" / "index.md",
             *sorted((ROOT / "docs" / "guides").glob("*.md"))]
LANGUAGES = {"python", "console", "toml", "sh"}
FENCE = re.compile(r"(?:<!-- test: (?P<needs>[^>]*?) -->\n)?^```(?P<lang>[\w-]*)\n(?P<code>.*?)^```",
                   re.S | re.M)
# What an example may ask for: the peer or set-up it runs with.
NEEDS = {
    "serial-device": "/dev/ttyUSB0 is one end of a pty pair; a pymodbus RTU device (unit 1, "
                     "19200 baud) answers on the other",
    "pty-pair": "/dev/ttyUSB0 and /dev/ttyUSB1 are the two ends of a pty pair",
    "pki": "runs in a folder where the document's makes-pki commands have made certificates",
    "makes-pki": "the shell commands that make the certificates (run by pki examples)",
    "serial-ports": "tessaly.serial_ports() sees a machine with an FTDI adapter on ttyUSB0",
    "sigint": "the process gets SIGINT (Ctrl-C) a second after the example starts",
    "cli": "a console example whose tessaly commands run",
}


class Example:
    def __init__(self, document, index, language, code, needs):
        self.document = document
        self.index = index
        self.language = language
        self.code = code
        self.needs = set(needs)
        self.file = next((n.split("=", 1)[1] for n in needs if n.startswith("file=")), None)

    @property
    def runs(self):
        if self.language == "python":
            return True
        if self.language == "console":
            return "cli" in self.needs
        return False

    def __repr__(self):
        return f"{self.document.name}:{self.index}"


def examples(document):
    found = []
    for match in FENCE.finditer(document.read_text()):
        needs = (match["needs"] or "").split()
        found.append(Example(document, len(found), match["lang"], match["code"], needs))
    return found


ALL = [example for document in DOCUMENTS for example in examples(document)]


def test_examples_declare_known_needs():
    """A misspelt need would leave an example without its peer; say which."""
    for example in ALL:
        unknown = {n for n in example.needs if n not in NEEDS and not n.startswith("file=")}
        assert not unknown, f"{example}: unknown needs {unknown}"
        if example.needs:
            assert example.language in LANGUAGES, example


# --- the peers ---

@pytest.fixture
def device_on_5020():
    from pymodbus.server import ModbusTcpServer

    import socket

    with socket.socket() as probe:   # another program's device there would answer instead
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", 5020))
        except OSError as error:
            pytest.fail(f"port 5020 is taken, the examples' device cannot listen there: {error}")
    context, _ = peers.make_context()
    thread = peers.ServerThread(lambda: ModbusTcpServer(context, address=("127.0.0.1", 5020)))
    peers.wait_listening(5020)
    yield
    thread.stop()


def short_folder():
    # Port paths are limited to 64 bytes, so pty links live in a short directory.
    return tempfile.mkdtemp(prefix="ty", dir="/tmp")


class Setting:
    """What one example runs with: its folder, replacements in its code, what to undo."""

    def __init__(self, folder):
        self.folder = folder
        self.replace = {}
        self.outputs = {}
        self.cleanups = []

    def close(self):
        for cleanup in reversed(self.cleanups):
            cleanup()


def set_up(example, setting):
    if example.needs & {"serial-device", "pty-pair"}:
        directory = short_folder()
        link = peers.PtyLink(directory)
        setting.cleanups.append(lambda: shutil.rmtree(directory, ignore_errors=True))
        setting.cleanups.append(link.close)
        setting.replace["/dev/ttyUSB0"] = link.a
        if "pty-pair" in example.needs:
            setting.replace["/dev/ttyUSB1"] = link.b
        else:
            thread, _ = peers.start_serial_server(link.b, FramerType.RTU)
            setting.cleanups.append(thread.stop)
    if "pki" in example.needs:
        commands = [e for e in examples(example.document) if "makes-pki" in e.needs]
        assert commands, f"{example}: the document has no makes-pki commands"
        for block in commands:
            subprocess.run(["bash", "-e", "-c", block.code], cwd=setting.folder, check=True,
                           capture_output=True)
    if "serial-ports" in example.needs:
        from test_ports import Machine

        machine = Machine(pathlib.Path(setting.folder) / "machine")
        machine.ftdi("ttyUSB0")
        machine.by("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0")
        import tessaly

        saved = tessaly.serial_ports.__kwdefaults__
        tessaly.serial_ports.__kwdefaults__ = {"sysfs": str(machine.sys), "dev": str(machine.dev)}
        setting.cleanups.append(lambda: setattr(tessaly.serial_ports, "__kwdefaults__", saved))
        # The fake machine's paths appear as the real ones would.
        setting.outputs = {str(machine.dev): "/dev"}
    if example.language == "console":
        for block in examples(example.document):
            if block.file is not None:
                (pathlib.Path(setting.folder) / block.file).write_text(block.code)
    if "sigint" in example.needs:
        timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        setting.cleanups.append(timer.cancel)


# --- comparing what was printed ---

def matches(got, text):
    """Whether the printed line ``got`` is what ``text`` says: all of it, or the part before a
    ": " that starts a remark; ``...`` stands for anything."""
    text = text.strip()
    ends = [len(text)] + [m.start() for m in re.finditer(": ", text)]
    for end in ends:
        pattern = ".*".join(re.escape(part) for part in text[:end].rstrip().split("..."))
        if re.fullmatch(pattern, got.rstrip()):
            return True
    return False


def expected_prints(code):
    """What each commented print line says it prints, in order."""
    out = []
    for line in code.splitlines():
        if re.match(r"\s*print\(", line) and "  # " in line:
            out.append(line.split("  # ", 1)[1])
    return out


def stop_servers(namespace):
    """Stops what an example left serving when it failed half-way, so no thread outlives it."""
    import tessaly

    for value in list(namespace.values()):
        if isinstance(value, (tessaly.TcpServer, tessaly.TcpGateway)):
            value.stop()


def run_python(example, setting, capsys):
    code = example.code
    for old, new in setting.replace.items():
        code = code.replace(old, new)
    namespace = {"__name__": "__main__"}
    cwd = os.getcwd()
    os.chdir(setting.folder)
    try:
        exec(compile(code, repr(example), "exec"), namespace)
    finally:
        os.chdir(cwd)
        stop_servers(namespace)
    printed = capsys.readouterr().out
    # The paths the example was given appear in its output as the ones it names.
    for shown, real in setting.replace.items():
        printed = printed.replace(real, shown)
    for old, new in setting.outputs.items():
        printed = printed.replace(old, new)
    printed = printed.strip().splitlines()
    expected = expected_prints(example.code)
    assert len(printed) == len(expected), (printed, expected)
    for got, text in zip(printed, expected):
        assert matches(got, text), (got, text)


def tessaly_command():
    path = shutil.which("tessaly") or shutil.which("tessaly", path=sysconfig.get_path("scripts"))
    if path is None:
        pytest.fail("the tessaly command is not on PATH: install the package first (make install)")
    return path


def run_console(example, setting):
    """Runs each ``$ tessaly ...`` line and compares its output with the lines after it."""
    steps = []
    for line in example.code.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            assert steps, f"{example}: output before the first command"
            steps[-1][1].append(line)
    assert steps, f"{example}: no command"
    for command, expected in steps:
        argv = shlex.split(command)
        assert argv[0] == "tessaly", f"{example}: only tessaly commands run: {command}"
        done = subprocess.run([tessaly_command(), *argv[1:]], capture_output=True, text=True,
                              timeout=30, cwd=setting.folder)
        got = (done.stdout + done.stderr).rstrip("\n").splitlines()
        assert len(got) == len(expected), (command, got, expected)
        for line, text in zip(got, expected):
            pattern = ".*".join(re.escape(part) for part in text.rstrip().split("..."))
            assert re.fullmatch(pattern, line.rstrip()), (command, line, text)


@pytest.mark.parametrize("example", [e for e in ALL if e.runs], ids=repr)
def test_example(example, device_on_5020, capsys):
    setting = Setting(tempfile.mkdtemp(prefix="tessaly-doc-"))
    try:
        set_up(example, setting)
        if example.language == "python":
            run_python(example, setting, capsys)
        else:
            run_console(example, setting)
    finally:
        setting.close()
        shutil.rmtree(setting.folder, ignore_errors=True)


@pytest.mark.parametrize("got, text, expected", [
    ("[10, 20, 30]", "[10, 20, 30]", True),
    ("(0, 3)", "(0, 3): the device's echo", True),
    ("(0, 4)", "(0, 3): the device's echo", False),
    ("Serial ports: []", "Serial ports: [...]", True),
    ("b''", "b'': two connections were open", True),
    ("1 12 13", "1 12 13", True),
    ("1 12", "1 12 13", False),
    ("[[400]", "[[400], [0, 1]]", False),
    ("FTDI adapter: /dev/serial/by-id/usb-FTDI_X", "FTDI adapter: /dev/serial/by-id/usb-FTDI_...",
     True),
    ("", "[1, 2]", False),
])
def test_print_comments_are_compared(got, text, expected):
    assert matches(got, text) is expected
