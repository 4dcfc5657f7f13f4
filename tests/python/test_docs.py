"""The documentation site: it builds without warnings, its API reference names every public
name of ``tessaly`` (and every public member of its classes), shows the typing stubs' signatures,
and draws the exception hierarchy as the classes define it.

The site is built once for this module (Sphinx, in a temporary folder) from docs/ and the
installed package, as ``make docs`` builds it."""

import html
import html.parser
import json
import pathlib
import re
import zlib

import pytest

import tessaly
import tessaly.values

ROOT = pathlib.Path(__file__).resolve().parents[2]
# myst-parser reaches Sphinx attributes that Sphinx 9 marks as going away; nothing of this site's.
pytestmark = pytest.mark.filterwarnings("ignore:.*is deprecated.*")


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    try:
        from sphinx.cmd.build import build_main
    except ImportError:
        pytest.fail("Sphinx is not installed: make docs-deps installs it")
    out = tmp_path_factory.mktemp("site")
    status = build_main(["-E", "-W", "--keep-going", "-q", "-b", "html",
                         "-d", str(out / "doctrees"), str(ROOT / "docs"), str(out / "html")])
    assert status == 0, "the site has warnings or errors (see above)"
    return out / "html"


def inventory(site):
    """{name: (role, page)} from the site's objects.inv."""
    data = (site / "objects.inv").read_bytes()
    header_end = 0
    for _ in range(4):
        header_end = data.index(b"\n", header_end) + 1
    entries = {}
    for line in zlib.decompress(data[header_end:]).decode().splitlines():
        match = re.match(r"(.+?)\s+(\S+):(\S+)\s+(-?\d+)\s+(\S+)\s+(.*)", line)
        if match and match[2] == "py":
            entries[match[1]] = (match[3], match[5].split("#")[0])
    return entries


def public_members(cls):
    """The public members of ``cls`` and of the bases tessaly defines for it (a client class's
    native base)."""
    return sorted({name for klass in cls.__mro__ if klass.__module__.startswith("tessaly")
                   for name in vars(klass) if not name.startswith("_")})


def test_every_public_name_and_member_is_in_the_reference(site):
    documented = inventory(site)
    missing = [f"tessaly.{name}" for name in tessaly.__all__ if f"tessaly.{name}" not in documented]
    missing += [f"tessaly.values.{name}" for name in tessaly.values.__all__
                if f"tessaly.values.{name}" not in documented]
    for name in tessaly.__all__:
        obj = getattr(tessaly, name)
        if isinstance(obj, type):
            missing += [f"tessaly.{name}.{member}" for member in public_members(obj)
                        if f"tessaly.{name}.{member}" not in documented]
    assert not missing, f"not in the API reference: {missing}"


def test_reference_entries_are_on_reference_pages(site):
    documented = inventory(site)
    for name in tessaly.__all__:
        role, page = documented[f"tessaly.{name}"]
        assert page.startswith("reference/"), (name, page)
        expected = "exception" if isinstance(getattr(tessaly, name), type) and issubclass(
            getattr(tessaly, name), BaseException) else None
        if expected:
            assert role == expected, (name, role)


def signatures(site, page, ident):
    """The text of each signature line documented under ``ident`` (overloads give several)."""
    text = (site / page).read_text()
    start = text.index(f'id="{ident}"')
    position = text.rindex("<dt", 0, start)
    # A long signature holds its parameters in a list of its own (<dl><dd>) inside the <dt>.
    line = re.compile(r'\s*<dt class="sig sig-object py"[^>]*>(.*?)</dt>', re.S)
    found = []
    while (match := line.match(text, position)) is not None:
        found.append(match[1])
        position = match.end()
    return [re.sub(r"\s+", " ", html.unescape(re.sub(r"<[^>]+>", "", sig))).strip()
            .replace("( ", "(").replace(", )", ")").rstrip("¶") for sig in found]


# (page, object, what one signature line must contain: the stub's types, aliases written out)
STUB_SIGNATURES = [
    ("reference/transports.html", "tessaly.TcpTransport.connect",
     "connect(host: str, port: int = 502, timeout_ms: int = 1000) → TcpTransport"),
    ("reference/transports.html", "tessaly.TlsTransport.connect",
     "server_hostname: str | None = None, check_hostname: bool = True"),
    ("reference/transports.html", "tessaly.RtuTransport.set_rs485",
     "delay_after_send_ms: int = 0"),
    ("reference/transports.html", "tessaly.AsyncTcpTransport.close", "close() → Awaitable[None]"),
    ("reference/transports.html", "tessaly.TcpTransport.counters", "counters() → dict"),
    ("reference/clients.html", "tessaly.TcpModbusClient.read_coils",
     "read_coils(address: int, quantity: int) → list[CoilState]"),
    ("reference/clients.html", "tessaly.AsyncSerialModbusClient.request",
     "request(function_code: int, data: bytes | bytearray | memoryview = b'') → Awaitable[bytes]"),
    ("reference/servers.html", "tessaly.TcpServer",
     "app: ModbusApp | DataStore | dict[int, ModbusApp | DataStore]"),
    ("reference/servers.html", "tessaly.TlsServer", "certfile: str, keyfile: str"),
    ("reference/servers.html", "tessaly.DataStore", "read_only: Iterable["),
    ("reference/gateway.html", "tessaly.TcpGateway.add_serial_downstream",
     "rs485: bool | dict | None = None"),
    ("reference/gateway.html", "tessaly.AsyncTcpGateway.add_unit_route",
     "downstream_unit: int | None = None"),
    ("reference/values.html", "tessaly.values.encode", "length: int | None = None"),
]


@pytest.mark.parametrize("page, ident, text", STUB_SIGNATURES, ids=[s[1] for s in STUB_SIGNATURES])
def test_signatures_show_the_stubs_types(site, page, ident, text):
    lines = signatures(site, page, ident)
    assert any(text in line for line in lines), lines


@pytest.mark.parametrize("ident, count", [
    ("tessaly.TcpModbusClient.read_range", 3),
    ("tessaly.AsyncTcpModbusClient.read_values", 4),
    ("tessaly.SerialModbusClient.read_ranges", 3),
])
def test_overloads_give_one_signature_each(site, ident, count):
    lines = signatures(site, "reference/clients.html", ident)
    assert len(lines) == count, lines
    assert all("→" in line for line in lines), lines


def entries(site):
    """{ident: description html} of every object entry on the reference pages: what the entry's
    <dd> holds before any nested entry."""
    found = {}
    for page in sorted((site / "reference").glob("*.html")):
        text = page.read_text()
        for match in re.finditer(r'<dt class="sig sig-object py" id="([^"]+)">.*?</dt>\s*<dd>'
                                 r'(.*?)(?:<dl|</dd>)', text, flags=re.S):
            found[match[1]] = match[2]
    return found


def test_every_reference_entry_says_what_it_does(site):
    bare = [ident for ident, description in entries(site).items()
            if not re.search(r"<p>|<ul|<div class=\"highlight", description)]
    assert not bare, f"reference entries without a description: {bare}"


# Members described by their own run-time text, or (plain class attributes) by the stub's.
DESCRIPTIONS = [
    ("tessaly.AsyncTcpModbusClient.read_coils", "Read coils (FC 01)."),
    ("tessaly.AsyncSerialModbusClient.read_file_record", "Read file record (FC 14)."),
    ("tessaly.SerialModbusClient.read_holding_registers", "Read holding registers (FC 03)."),
    ("tessaly.TcpGateway.add_unit_route", "Map a single unit ID to a channel."),
    ("tessaly.TcpTransport.create_client", "A client for unit"),
    ("tessaly.AsyncRtuTransport.close", "An awaitable that closes"),
    ("tessaly.CoilState.On", "The coil is on (1)."),
    ("tessaly.SerialPortInfo.by_id", "/dev/serial/by-id"),
    ("tessaly.RtuTransport", "A serial line speaking Modbus RTU"),
]


@pytest.mark.parametrize("ident, text", DESCRIPTIONS, ids=[d[0] for d in DESCRIPTIONS])
def test_bare_members_are_described_from_twins_and_stubs(site, ident, text):
    description = html.unescape(re.sub(r"<[^>]+>", "", entries(site)[ident]))
    assert text in re.sub(r"\s+", " ", description), description


class TreeParser(html.parser.HTMLParser):
    """The exception tree's list: each linked class name with the class it is nested under."""

    def __init__(self):
        super().__init__()
        self.depth = 0          # <ul> nesting inside the tree
        self.inside = False
        self.stack = []         # the last class named at each depth
        self.parents = {}

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "div" and "tessaly-exception-tree" in (attrs.get("class") or ""):
            self.inside = True
        elif self.inside and tag == "ul":
            self.depth += 1
        elif self.inside and tag == "a" and attrs.get("href", "").count("#tessaly."):
            name = attrs["href"].split("#tessaly.")[1]
            del self.stack[self.depth - 1:]
            self.parents[name] = self.stack[-1] if self.stack else None
            self.stack.append(name)

    def handle_endtag(self, tag):
        if self.inside and tag == "ul":
            self.depth -= 1
            if self.depth == 0:
                self.inside = False


def test_exception_tree_follows_the_classes(site):
    parser = TreeParser()
    parser.feed((site / "reference" / "exceptions.html").read_text())
    exceptions = {name: getattr(tessaly, name) for name in tessaly.__all__
                  if isinstance(getattr(tessaly, name), type)
                  and issubclass(getattr(tessaly, name), BaseException)}
    assert set(parser.parents) == set(exceptions)
    for name, cls in exceptions.items():
        parent = cls.__mro__[1].__name__
        assert parser.parents[name] == (None if name == "ModbusError" else parent), name


# --- what a newcomer meets ---------------------------------------------------------------------


def test_front_page_shows_the_install_line(site):
    text = (site / "index.html").read_text()
    first_code = re.search(r'<div class="highlight-sh[^"]*"><div class="highlight"><pre>(.*?)</pre>',
                           text, re.S)
    assert first_code is not None, "no shell block on the front page"
    words = re.sub(r"<[^>]+>", "", first_code[1]).split()
    assert words == ["pip", "install", "tessaly"]
    assert first_code.start() < text.index('class="highlight-python')  # before the first example


def test_code_blocks_have_a_copy_button(site):
    pages = [site / "index.html", site / "guides" / "cli.html"]
    for page in pages:
        text = page.read_text()
        assert "copybutton.js" in text, page
        assert "copybutton.css" in text, page
    script = (site / "_static" / "copybutton.js").read_text()
    # The shell and Python prompts stay out of what is copied.
    assert r"\\$ |>>> |\\.\\.\\. " in script


def search_index(site):
    text = (site / "searchindex.js").read_text()
    return json.loads(text[text.index("(") + 1:text.rindex(")")])


# Words users search for, and a page each must lead to.
SEARCH_WORDS = [
    ("slave", "guides/getting-started"),
    ("master", "guides/getting-started"),
    ("mbpoll", "guides/cli"),
    ("endianness", "guides/getting-started"),
    ("rs485", "guides/getting-started"),
    ("modpoll", "guides/getting-started"),
    ("proxy", "guides/getting-started"),
    ("baud", "guides/serial"),
]


@pytest.mark.parametrize("word, page", SEARCH_WORDS)
def test_search_finds_the_words_users_search_for(site, word, page):
    import snowballstemmer

    index = search_index(site)
    stem = snowballstemmer.stemmer("english").stemWord(word.lower())
    pages = set()
    for kind in ("terms", "titleterms"):  # a word of a page's headings is in the second
        found = index[kind].get(stem, [])
        pages.update(index["docnames"][n] for n in ([found] if isinstance(found, int) else found))
    assert page in pages, (word, stem)
