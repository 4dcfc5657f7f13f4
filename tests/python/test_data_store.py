"""DataStore, the native server application, and several units behind one server: our clients and
pymodbus clients against TCP and serial servers serving it, its tables from Python, the write
observer, and the checks of its arguments."""

import asyncio
import contextlib
import queue
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from pymodbus import FramerType
from pymodbus.client import AsyncModbusTcpClient, ModbusSerialClient, ModbusTcpClient

import peers
import tessaly
from tessaly import CoilState

On, Off = CoilState.On, CoilState.Off

# Sizes of the store every served test uses, chosen unequal so a mix-up of tables shows.
SIZES = {"coils": 50, "discrete_inputs": 40, "holding": 200, "input": 30}


def seeded(**options):
    """A store whose values were written from Python: holding n is n, input n is 1000 + n,
    every third discrete input is on, the coils are off."""
    store = tessaly.DataStore(**SIZES, **options)
    store.holding[:] = range(200)
    store.input[:] = [1000 + n for n in range(30)]
    store.discrete_inputs[:] = [n % 3 == 0 for n in range(40)]
    return store


# Every function the store answers, in order, with its exact answer; they run one after another,
# so later reads see earlier writes (and the Python-side seeding).
OPERATIONS = [
    ("read_holding_registers", (0, 3), [0, 1, 2]),
    ("read_input_registers", (28, 2), [1028, 1029]),
    ("read_discrete_inputs", (0, 5), [True, False, False, True, False]),
    ("write_coil", (3, On), (3, On)),
    ("write_coils", (5, [On, Off, On]), (5, 3)),
    ("read_coils", (0, 9), [False, False, False, True, False, True, False, True, False]),
    ("write_register", (5, 555), (5, 555)),
    ("write_registers", (10, [7, 8, 9]), (10, 3)),
    ("read_holding_registers", (4, 8), [4, 555, 6, 7, 8, 9, 7, 8]),
    ("mask_write_register", (20, 0x00F0, 0x000F), None),  # (0x14 & 0xF0) | 0x0F
    ("read_write_registers", (30, 3, 31, [71, 72]), [30, 71, 72]),  # the write comes first
    ("read_holding_registers", (199, 1), [199]),  # the last address
    ("read_coils", (49, 1), [False]),
    ("diagnostics", (0, [0xABCD]), (0, [0xABCD])),  # the echo, answered by every server
]


def check_written(store):
    """What OPERATIONS left in the store, as Python reads it."""
    assert store.holding[5] == 555
    assert store.holding[10:13] == [7, 8, 9]
    assert store.holding[20] == 0x1F
    assert store.holding[30:33] == [30, 71, 72]
    assert store.coils[:9] == [False, False, False, True, False, True, False, True, False]
    assert store.input[:] == [1000 + n for n in range(30)]


def run_operations(client):
    for name, args, answer in OPERATIONS:
        assert getattr(client, name)(*args) == answer, name


async def run_operations_async(client):
    for name, args, answer in OPERATIONS:
        assert await getattr(client, name)(*args) == answer, name


class Serving:
    """A blocking server run by serve_forever on a thread of its own."""

    def __init__(self, app, cls=tessaly.TcpServer, **kwargs):
        self.port = peers.free_port()
        self.server = cls("127.0.0.1", app, port=self.port, **kwargs)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        peers.wait_listening(self.port)

    def stop(self):
        self.server.stop()
        self.thread.join(5)
        assert not self.thread.is_alive()


@contextlib.contextmanager
def serving(app, **kwargs):
    server = Serving(app, **kwargs)
    try:
        yield server.port
    finally:
        server.stop()


@contextlib.contextmanager
def tessaly_client(port, unit=1):
    with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
        transport.set_request_timeout(300)
        yield transport.create_client(unit)


@contextlib.contextmanager
def serial_server(app, path):
    """A SerialServer on `path`; it ends when the line goes away with the pty pair."""
    server = tessaly.SerialServer(path, app, baud_rate=19200)
    thread = threading.Thread(target=lambda: pytest.raises(Exception, server.serve_forever),
                              daemon=True)
    thread.start()
    time.sleep(0.2)  # the server opens its port on its thread
    yield server


class Fixed(tessaly.ModbusApp):
    """A Python application for a second unit: every holding register reads 42."""

    def handle_read_holding_registers(self, address, count):
        return [42] * count

    def handle_read_exception_status(self):
        return 0x5A


# --- served over TCP ---------------------------------------------------------------------------


def test_our_client_reads_and_writes_every_table():
    store = seeded()
    with serving(store) as port, tessaly_client(port) as client:
        run_operations(client)
    check_written(store)


# Requests past a table's end, or of a function the store does not answer; none changes the store.
REFUSED = [
    ("read_holding_registers", (199, 2), 2),
    ("read_input_registers", (30, 1), 2),
    ("read_coils", (50, 1), 2),
    ("read_discrete_inputs", (39, 2), 2),
    ("write_register", (200, 1), 2),
    ("write_coil", (50, On), 2),
    ("write_coils", (49, [On, On]), 2),
    ("write_registers", (198, [1, 2, 3]), 2),
    ("mask_write_register", (200, 0, 0), 2),
    ("read_write_registers", (199, 2, 0, [9]), 2),  # the read does not fit: no write either
    ("read_write_registers", (0, 1, 199, [9, 9]), 2),
    ("read_exception_status", (), 1),
    ("get_comm_event_log", (), 1),
    ("report_server_id", (), 1),
    ("read_fifo_queue", (0,), 1),
    ("read_file_record", ([(1, 0, 1)],), 1),
]


def test_refused_requests_answer_their_exception_and_change_nothing():
    store = seeded()
    with serving(store) as port, tessaly_client(port) as client:
        for name, args, code in REFUSED:
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                getattr(client, name)(*args)
            assert raised.value.args == (f"Device exception code 0x0{code}", code), name
        assert client.read_holding_registers(0, 1) == [0]  # the session goes on
    assert store.holding[:] == list(range(200))
    assert store.coils[:] == [False] * 50


def test_empty_store_answers_every_read_with_exception_2():
    with serving(tessaly.DataStore()) as port, tessaly_client(port) as client:
        for name in ("read_coils", "read_discrete_inputs", "read_holding_registers",
                     "read_input_registers"):
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                getattr(client, name)(0, 1)
            assert raised.value.args[1] == 2


WRITES = [
    ("write_coil", (0, On)),
    ("write_coils", (0, [On, On])),
    ("write_register", (0, 1)),
    ("write_registers", (0, [1, 2])),
    ("mask_write_register", (0, 0, 0xFFFF)),
    ("read_write_registers", (0, 1, 0, [1])),
]


def test_read_only_tables_refuse_clients_but_not_python():
    store = seeded(read_only=["coils", "holding"])
    assert [getattr(store, name).read_only for name in SIZES] == [True, False, True, False]
    with serving(store) as port, tessaly_client(port) as client:
        for name, args in WRITES:
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                getattr(client, name)(*args)
            assert raised.value.args[1] == 2, name
        assert store.holding[0] == 0 and store.coils[0] is False
        assert client.read_holding_registers(0, 2) == [0, 1]
        store.holding[0] = 77
        store.coils[0] = True
        assert client.read_holding_registers(0, 1) == [77]
        assert client.read_coils(0, 1) == [On]


def test_pymodbus_client_against_a_store():
    store = seeded(read_only=["coils"])
    with serving(store) as port, ModbusTcpClient("127.0.0.1", port=port) as client:
        assert client.read_holding_registers(0, count=3, device_id=1).registers == [0, 1, 2]
        assert client.read_input_registers(29, count=1, device_id=1).registers == [1029]
        assert client.read_discrete_inputs(0, count=4, device_id=1).bits[:4] == [
            True, False, False, True]
        assert not client.write_register(7, 0xFFFF, device_id=1).isError()
        assert not client.write_registers(100, [1, 2, 3], device_id=1).isError()
        assert not client.mask_write_register(address=8, and_mask=0xFF00, or_mask=0x0001,
                                              device_id=1).isError()
        rw = client.readwrite_registers(read_address=99, read_count=3, write_address=100,
                                        values=[5], device_id=1)
        assert rw.registers == [99, 5, 2]
        assert client.read_holding_registers(7, count=2, device_id=1).registers == [0xFFFF, 1]
        for response in (client.write_coil(0, True, device_id=1),  # read-only
                         client.read_input_registers(30, count=1, device_id=1)):
            assert response.isError() and response.exception_code == 2
        response = client.read_exception_status(device_id=1)
        assert response.isError() and response.exception_code == 1
    assert store.holding[7:9] == [0xFFFF, 1]
    assert store.holding[100:103] == [5, 2, 3]


def test_async_server_with_our_and_pymodbus_async_clients():
    store = seeded()

    async def main():
        port = peers.free_port()
        async with tessaly.AsyncTcpServer("127.0.0.1", store, port=port) as server:
            run = asyncio.ensure_future(server.serve_forever())
            await asyncio.sleep(0.1)
            transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", port)
            await run_operations_async(transport.create_client(1))
            await transport.close()
            peer = AsyncModbusTcpClient("127.0.0.1", port=port)
            assert await peer.connect()
            answers = await asyncio.gather(
                *(peer.read_holding_registers(n, count=2, device_id=1) for n in range(0, 40, 10)))
            assert [a.registers for a in answers] == [[0, 1], [7, 8], [0x1F, 21], [30, 71]]
            assert not (await peer.write_coils(40, [True] * 10, device_id=1)).isError()
            response = await peer.read_coils(45, count=10, device_id=1)
            assert response.isError() and response.exception_code == 2
            peer.close()
        assert await asyncio.wait_for(run, 2) is None

    asyncio.run(main())
    check_written(store)
    assert store.coils[40:] == [True] * 10


# --- served over a serial line -----------------------------------------------------------------


def test_serial_server_with_our_and_pymodbus_clients(pty_link):
    store = seeded()
    with serial_server({1: store, 2: Fixed()}, pty_link.a):
        with tessaly.RtuTransport.open(pty_link.b, baud_rate=19200) as transport:
            run_operations(transport.create_client(1))
            assert transport.create_client(2).read_holding_registers(0, 2) == [42, 42]
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                transport.create_client(1).read_holding_registers(200, 1)
            assert raised.value.args[1] == 2
        check_written(store)
        peer = ModbusSerialClient(pty_link.b, framer=FramerType.RTU, baudrate=19200, timeout=1)
        assert peer.connect()
        try:
            assert not peer.write_registers(150, [1, 2], device_id=1).isError()
            assert peer.read_holding_registers(149, count=3, device_id=1).registers == [149, 1, 2]
            assert peer.read_coils(3, count=3, device_id=1).bits[:3] == [True, False, True]
            response = peer.write_coil(60, True, device_id=1)
            assert response.isError() and response.exception_code == 2
            assert peer.read_exception_status(device_id=2).status == 0x5A
        finally:
            peer.close()
    assert store.holding[150:152] == [1, 2]


def test_async_serial_server_with_our_client(pty_link):
    store = seeded()

    async def main():
        server = tessaly.AsyncSerialServer(pty_link.a, store, baud_rate=19200)
        run = asyncio.ensure_future(server.serve_forever())
        await asyncio.sleep(0.2)
        transport = await tessaly.AsyncRtuTransport.open(pty_link.b, baud_rate=19200)
        await run_operations_async(transport.create_client(1))
        await transport.close()
        await server.stop()
        assert await asyncio.wait_for(run, 2) is None

    asyncio.run(main())
    check_written(store)


# --- several units -----------------------------------------------------------------------------


def test_several_units_each_answered_by_its_own_application():
    store, other = seeded(), tessaly.DataStore(holding=5)
    units = {1: store, 2: Fixed(), 7: store, 247: other}
    with serving(units) as port:
        with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
            transport.set_request_timeout(300)
            one, two, seven, last = (transport.create_client(u) for u in (1, 2, 7, 247))
            assert one.write_register(3, 33) == (3, 33)
            assert seven.read_holding_registers(3, 1) == [33]  # the same store
            assert last.read_holding_registers(3, 1) == [0]
            assert two.read_holding_registers(3, 2) == [42, 42]
            assert two.read_exception_status() == 0x5A
            with pytest.raises(tessaly.ModbusDeviceException):
                one.read_exception_status()  # the store's answer, not the app's
            with pytest.raises(tessaly.ModbusTimeout):
                transport.create_client(3).read_holding_registers(0, 1)
            assert one.read_holding_registers(0, 1) == [0]  # the unit not served costs nothing
        with ModbusTcpClient("127.0.0.1", port=port) as peer:
            assert peer.read_holding_registers(3, count=1, device_id=7).registers == [33]
            assert peer.read_holding_registers(0, count=1, device_id=2).registers == [42]
            response = peer.read_holding_registers(5, count=1, device_id=247)
            assert response.isError() and response.exception_code == 2


SERVER_CLASSES = [
    (tessaly.TcpServer, "127.0.0.1"),
    (tessaly.AsyncTcpServer, "127.0.0.1"),
    (tessaly.SerialServer, "/dev/x"),
    (tessaly.AsyncSerialServer, "/dev/x"),
]

STORE = tessaly.DataStore(holding=1)

BAD_APPS = [
    ({}, {}, tessaly.ModbusInvalidArgument),
    ({1: STORE}, {"unit_id": 1}, tessaly.ModbusInvalidArgument),
    ({0: STORE}, {}, tessaly.ModbusConfigError),  # as unit_id=0 is refused
    ({248: STORE}, {}, tessaly.ModbusConfigError),
    ({256: STORE}, {}, OverflowError),
    ({-1: STORE}, {}, OverflowError),
    ({"1": STORE}, {}, TypeError),
    ({1: STORE, 2: object()}, {}, TypeError),
    ({1: {2: STORE}}, {}, TypeError),
    (object(), {}, TypeError),
    ([STORE], {}, TypeError),
    (None, {}, TypeError),
]


@pytest.mark.parametrize("cls, where", SERVER_CLASSES, ids=lambda v: getattr(v, "__name__", v))
@pytest.mark.parametrize("app, kwargs, error", BAD_APPS)
def test_server_app_checks(cls, where, app, kwargs, error):
    with pytest.raises(error):
        cls(where, app, **kwargs)


@pytest.mark.parametrize("cls, where", SERVER_CLASSES, ids=lambda v: getattr(v, "__name__", v))
def test_server_app_accepted(cls, where):
    cls(where, STORE)
    cls(where, STORE, unit_id=247)
    cls(where, {1: STORE, 247: Fixed(), 2: STORE})


@pytest.mark.parametrize("change", ["units[5000] = store", "units[2] = object()"])
def test_units_changed_after_the_server_was_made_are_not_served(change):
    # In a process of its own: a key the server never checked could index past its table.
    source = textwrap.dedent(f"""
        import threading, peers, tessaly
        store = tessaly.DataStore(holding=2)
        units = {{1: store}}
        port = peers.free_port()
        server = tessaly.TcpServer("127.0.0.1", units, port=port)
        {change}
        threading.Thread(target=server.serve_forever, daemon=True).start()
        peers.wait_listening(port)
        with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
            transport.set_request_timeout(300)
            assert transport.create_client(1).read_holding_registers(0, 2) == [0, 0]
            try:
                transport.create_client(2).read_holding_registers(0, 1)
                raise SystemExit("unit 2 answered")
            except tessaly.ModbusTimeout:
                pass
        server.stop()
    """)
    result = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                            timeout=30, cwd=peers.__file__.rsplit("/", 1)[0])
    assert result.returncode == 0, result.stderr[-500:]


# --- Python and clients at once ----------------------------------------------------------------


@pytest.mark.parametrize("key", [slice(0, 100), slice(1, 100, 3)], ids=["whole", "stepped"])
def test_python_writes_are_seen_whole_by_client_reads(key):
    store = tessaly.DataStore(holding=100)
    picked = range(100)[key]
    done = threading.Event()

    def write_from_python():
        n = 0
        while not done.is_set():
            n = (n + 1) & 0xFFFF
            store.holding[key] = [n] * len(picked)

    def read_with(read):
        return [read() for _ in range(60)]

    with serving(store) as port:
        writer = threading.Thread(target=write_from_python)
        writer.start()
        try:
            with tessaly_client(port) as ours, \
                    ModbusTcpClient("127.0.0.1", port=port) as theirs:
                results = {}
                peer = threading.Thread(target=lambda: results.update(theirs=read_with(
                    lambda: theirs.read_holding_registers(0, count=100, device_id=1).registers)))
                peer.start()
                results["ours"] = read_with(lambda: ours.read_holding_registers(0, 100))
                peer.join(10)
        finally:
            done.set()
            writer.join(5)
    for reads in results.values():
        assert len(reads) == 60
        for values in reads:
            assert len({values[i] for i in picked}) == 1, values


def test_client_writes_are_seen_whole_by_python_reads():
    store = tessaly.DataStore(holding=100, coils=100)
    done = threading.Event()
    errors = []

    def write_with_client(port):
        try:
            with tessaly_client(port) as client:
                for n in range(1, 80):
                    client.write_registers(0, [n] * 100)
                    client.write_coils(0, [On if n % 2 else Off] * 100)
        except Exception as error:  # noqa: BLE001
            errors.append(error)
        done.set()

    with serving(store) as port:
        writer = threading.Thread(target=write_with_client, args=(port,))
        writer.start()
        reads = 0
        while not done.is_set() or reads < 10:
            assert len(set(store.holding[:])) == 1
            assert len(set(store.holding[::7])) == 1
            assert len(set(store.coils[1::3])) == 1
            reads += 1
        writer.join(5)
    assert not errors
    assert store.holding[:] == [79] * 100 and store.coils[:] == [True] * 100


# --- the write observer ------------------------------------------------------------------------


def test_observer_hears_each_client_write_in_order():
    heard = queue.Queue()
    store = tessaly.DataStore(coils=10, holding=20,
                              observer=lambda *write: heard.put((write, threading.get_ident())))
    with serving(store) as port, tessaly_client(port) as client:
        client.write_coil(1, On)
        client.write_coils(2, [On, Off, On])
        store.holding[0] = 9  # Python's own writes are not told
        client.write_register(3, 7)
        with pytest.raises(tessaly.ModbusDeviceException):
            client.write_register(20, 1)  # a refused write is not told
        client.read_holding_registers(0, 5)  # nor a read
        client.write_registers(4, [8, 0xFFFF])
        client.mask_write_register(3, 0xFF00, 0x00F0)
        client.read_write_registers(0, 1, 10, [5, 6])
        writes = [heard.get(timeout=5) for _ in range(6)]
    assert [write for write, _ in writes] == [
        ("coils", 1, [True]),
        ("coils", 2, [True, False, True]),
        ("holding", 3, [7]),
        ("holding", 4, [8, 0xFFFF]),
        ("holding", 3, [0xF0]),  # the register as the mask left it
        ("holding", 10, [5, 6]),
    ]
    assert all(type(v) is bool for v in writes[1][0][2])
    assert all(type(v) is int for v in writes[3][0][2])
    assert threading.get_ident() not in {thread for _, thread in writes}
    assert heard.empty()


def test_observer_can_be_replaced_and_removed():
    first, second = queue.Queue(), queue.Queue()
    store = tessaly.DataStore(holding=5, observer=lambda *w: first.put(w))
    with serving(store) as port, tessaly_client(port) as client:
        client.write_register(0, 1)
        assert first.get(timeout=5) == ("holding", 0, [1])
        store.set_observer(None)
        client.write_register(1, 2)
        store.set_observer(lambda *w: second.put(w))
        client.write_register(2, 3)
        assert second.get(timeout=5) == ("holding", 2, [3])
    assert first.empty() and second.empty()
    with pytest.raises(TypeError):
        store.set_observer(5)


def test_observer_errors_go_to_the_unraisable_hook(monkeypatch):
    raised = queue.Queue()
    monkeypatch.setattr(sys, "unraisablehook", raised.put)

    def observer(table, address, values):
        raise ValueError(address)

    store = tessaly.DataStore(holding=5, observer=observer)
    with serving(store) as port, tessaly_client(port) as client:
        for address in (1, 2):
            assert client.write_register(address, 5) == (address, 5)
            report = raised.get(timeout=5)
            assert report.exc_type is ValueError and report.exc_value.args == (address,)
            assert report.object is observer
    assert store.holding[:] == [0, 5, 5, 0, 0]


# --- DataStore and DataTable from Python -------------------------------------------------------


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {"holding": 65537}, OverflowError),
    ((), {"coils": -1}, OverflowError),
    ((2 ** 64,), {}, OverflowError),
    (("3",), {}, TypeError),
    ((1.0,), {}, TypeError),
    ((1, 2, 3, 4, ["coils"]), {}, TypeError),  # read_only is keyword-only
    ((), {"registers": 1}, TypeError),
    ((), {"read_only": ["registers"]}, ValueError),
    ((), {"read_only": "holding"}, ValueError),  # a string is not a list of names
    ((), {"read_only": [1]}, ValueError),
    ((), {"read_only": 5}, TypeError),
    ((), {"observer": 5}, TypeError),
])
def test_data_store_arguments(args, kwargs, error):
    with pytest.raises(error):
        tessaly.DataStore(*args, **kwargs)


def test_data_store_sizes_and_defaults():
    store = tessaly.DataStore(65536, 0, 65536, 1, read_only=("input", "discrete_inputs"))
    assert [len(getattr(store, name)) for name in SIZES] == [65536, 0, 65536, 1]
    assert [getattr(store, name).read_only for name in SIZES] == [False, True, False, True]
    assert store.holding[65535] == 0 and store.coils[-1] is False
    assert [len(getattr(tessaly.DataStore(), name)) for name in SIZES] == [0, 0, 0, 0]
    assert repr(store.holding) == "<tessaly.DataTable holding of 65536>"
    assert repr(store.discrete_inputs) == "<tessaly.DataTable discrete_inputs of 0>"
    with pytest.raises(TypeError):
        type(store.holding)()
    table = tessaly.DataStore(input=3).input  # a table keeps its store alive
    table[0] = 4
    assert table[:] == [4, 0, 0]


@pytest.fixture
def registers():
    store = tessaly.DataStore(holding=10, coils=4)
    store.holding[:] = range(10)
    return store.holding


@pytest.mark.parametrize("key, value", [
    (0, 0), (9, 9), (-1, 9), (-10, 0),
    (slice(2, 5), [2, 3, 4]),
    (slice(None, None, 3), [0, 3, 6, 9]),
    (slice(1, None, 4), [1, 5, 9]),
    (slice(4, 3, -1), [4]),  # a single address, whatever the step
    (slice(-3, None), [7, 8, 9]),
    (slice(5, 100), [5, 6, 7, 8, 9]),
    (slice(100, None), []),
    (slice(5, 2), []),
])
def test_table_reads(registers, key, value):
    assert registers[key] == value
    assert registers[key] == list(range(10))[key]


@pytest.mark.parametrize("key, error", [
    (10, IndexError), (-11, IndexError), (2 ** 70, IndexError),
    (1.5, TypeError), ("a", TypeError), (None, TypeError),
    (slice(0, 1, 0), ValueError),
])
def test_table_read_errors(registers, key, error):
    with pytest.raises(error):
        registers[key]


@pytest.mark.parametrize("key, value, after", [
    (0, 65535, [65535, 1, 2, 3, 4, 5, 6, 7, 8, 9]),
    (-1, 0, [0, 1, 2, 3, 4, 5, 6, 7, 8, 0]),
    (slice(1, 3), (11, 12), [0, 11, 12, 3, 4, 5, 6, 7, 8, 9]),
    (slice(None, None, 4), [7, 7, 7], [7, 1, 2, 3, 7, 5, 6, 7, 7, 9]),
    (slice(9, 5, -5), [1], [0, 1, 2, 3, 4, 5, 6, 7, 8, 1]),
    (slice(8, 8), [], list(range(10))),
])
def test_table_writes(registers, key, value, after):
    registers[key] = value
    assert registers[:] == after
    assert list(registers) == after


@pytest.mark.parametrize("key, value, error", [
    (0, 65536, OverflowError),
    (0, -1, OverflowError),
    (0, "1", TypeError),
    (0, 1.0, TypeError),
    (10, 1, IndexError),
    (slice(0, 2), [1], ValueError),  # a table keeps its size
    (slice(0, 2), [1, 2, 3], ValueError),
    (slice(None, None, 2), [1] * 4, ValueError),
    (slice(0, 2), 5, TypeError),
    (slice(0, 3), [1, 2, 65536], OverflowError),  # nothing written: the values come first
    (slice(0, 3, 2), [1, None], TypeError),
])
def test_table_write_errors(registers, key, value, error):
    with pytest.raises(error):
        registers[key] = value
    assert registers[:] == list(range(10))


@pytest.mark.parametrize("statement", [
    "assert table[::-1] == list(range(9, -1, -1))",
    "assert table[8:2:-3] == [8, 5]",
    "assert table[5:3:-1] == [5, 4]",
    "table[::-3] = range(4); assert table[:] == [3, 1, 2, 2, 4, 5, 1, 7, 8, 0]",
    "table[5:3:-1] = [0, 0]; assert table[3:7] == [3, 0, 0, 6]",
])
def test_table_negative_steps(registers, statement):
    exec(statement, {"table": registers})


def test_table_deletion_and_bits(registers):
    for key in (0, slice(0, 2)):
        with pytest.raises(TypeError):
            del registers[key]
    assert len(registers) == 10 and 9 in registers and 10 not in registers
    store = tessaly.DataStore(coils=4)
    store.coils[0] = 2
    store.coils[1:4] = [0, "x", None]
    assert store.coils[:] == [True, False, True, False]
    assert all(type(bit) is bool for bit in store.coils)


# --- functions the library does not name -------------------------------------------------------


class Vendor(tessaly.ModbusApp):
    """Serves vendor functions: 0x41 echoes its data reversed after a status byte, 0x42 answers
    with the exception code in its data, 0x43 raises what its data names."""

    raised = {b"value": ValueError, b"missing": NotImplementedError, b"other": RuntimeError}

    def handle_custom_function(self, function_code, data):
        if function_code == 0x41:
            return b"\x01" + data[::-1]
        if function_code == 0x42:
            return data[0]
        raise self.raised[data]()


@pytest.mark.parametrize("function, data, outcome", [
    (0x41, b"abc", b"\x01cba"),
    (0x41, b"", b"\x01"),
    (0x42, b"\x05", 5),
    (0x43, b"value", 2),
    (0x43, b"missing", 1),
    (0x43, b"other", 4),
])
def test_custom_functions_are_answered_by_the_hook(function, data, outcome):
    with serving(Vendor()) as port, tessaly_client(port) as client:
        if isinstance(outcome, bytes):
            assert client.request(function, data) == outcome
        else:
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                client.request(function, data)
            assert raised.value.args[1] == outcome
        # The named functions are served as ever beside it.
        with pytest.raises(tessaly.ModbusDeviceException):
            client.read_holding_registers(0, 1)


def test_custom_functions_without_the_hook_stay_unanswered():
    # A unit whose app has no hook drops them as before, beside a unit whose app has one.
    with serving({1: Vendor(), 2: Fixed(), 3: seeded()}) as port:
        for unit in (2, 3):
            with tessaly_client(port, unit) as client:
                with pytest.raises(tessaly.ModbusTimeout):
                    client.request(0x41, b"x")
                assert client.read_holding_registers(0, 1) in ([42], [0])
        with tessaly_client(port, 1) as client:
            assert client.request(0x41, b"xy") == b"\x01yx"


def test_custom_function_frames_on_the_wire_and_over_a_serial_line(pty_link):
    with serving(Vendor()) as port:
        with socket_to(port) as sock:
            sock.sendall(bytes.fromhex("0007 0000 0004 01 41 0a0b"))
            assert receive(sock, 11) == bytes.fromhex("0007 0000 0005 01 41 01 0b0a")
    with serial_server(Vendor(), pty_link.a):
        with tessaly.RtuTransport.open(pty_link.b, baud_rate=19200) as transport:
            client = transport.create_client(1)
            assert client.request(0x41, b"\x10\x20") == b"\x01\x20\x10"
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                client.request(0x42, b"\x03")
            assert raised.value.args[1] == 3


def test_custom_functions_awaited_on_an_async_server():
    class AsyncVendor(tessaly.ModbusApp):
        async def handle_custom_function(self, function_code, data):
            await asyncio.sleep(0)
            return bytes([function_code]) + data

    async def main():
        port = peers.free_port()
        server = tessaly.AsyncTcpServer("127.0.0.1", AsyncVendor(), port=port)
        serving_task = asyncio.ensure_future(server.serve_forever())
        try:
            await asyncio.to_thread(peers.wait_listening, port)
            async with await tessaly.AsyncTcpTransport.connect("127.0.0.1", port) as transport:
                assert await transport.create_client(1).request(100, b"zz") == b"dzz"
        finally:
            await server.stop()
            with contextlib.suppress(Exception):
                await serving_task

    asyncio.run(main())


@contextlib.contextmanager
def socket_to(port):
    import socket

    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        yield sock


def receive(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def test_a_subclass_answers_what_it_overrides_and_the_store_the_rest():
    class Clocked(tessaly.DataStore):
        def handle_read_input_registers(self, address, count):
            return [7] * count

        def handle_custom_function(self, function_code, data):
            return b"ok"

    store = Clocked(holding=4, input=4)
    store.input[:] = [1, 2, 3, 4]  # the override answers instead
    with serving(store) as port, tessaly_client(port) as client:
        assert client.read_input_registers(0, 2) == [7, 7]
        assert client.request(0x41) == b"ok"
        assert client.write_register(1, 9) == (1, 9)
        assert client.read_holding_registers(0, 2) == [0, 9]
        with pytest.raises(tessaly.ModbusDeviceException) as raised:
            client.read_holding_registers(4, 1)  # still the store's range check
        assert raised.value.args[1] == 2


def test_fifo_queues_filled_from_python():
    store = seeded()
    store.set_fifo(7, [3, 2, 1])
    store.set_fifo(8, [])
    assert (store.fifo(7), store.fifo(8), store.fifo(9)) == ([3, 2, 1], [], None)
    with serving(store) as port, tessaly_client(port) as client:
        assert client.read_fifo_queue(7) == [3, 2, 1]
        assert client.read_fifo_queue(8) == []
        with pytest.raises(tessaly.ModbusDeviceException) as raised:
            client.read_fifo_queue(9)
        assert raised.value.args[1] == 2
        store.set_fifo(7, None)
        store.set_fifo(8, None)
        with pytest.raises(tessaly.ModbusDeviceException) as raised:
            client.read_fifo_queue(7)
        assert raised.value.args[1] == 1  # no queue left: the function is not served
    with pytest.raises(tessaly.ModbusInvalidArgument):
        store.set_fifo(1, range(32))
    with pytest.raises(OverflowError):
        store.set_fifo(1, [70000])


def test_device_identification_from_a_store():
    store = seeded()
    store.set_device_identification({0: "Acme", 1: b"PLC-1", 2: "1.0", 0x80: b"x" * 200,
                                     0x81: b"y" * 100})
    with serving(store) as port, tessaly_client(port) as client:
        assert client.get_device_identification(0, "basic") == {0: b"Acme", 1: b"PLC-1",
                                                               2: b"1.0"}
        assert client.get_device_identification(1, "specific") == {1: b"PLC-1"}
        # Not every object fits one answer: the first answer ends before 0x81, the next has it.
        first = client.get_device_identification(0, "extended")
        assert sorted(first) == [0, 1, 2, 0x80]
        assert client.get_device_identification(0x81, "extended") == {0x81: b"y" * 100}
        # An object not held: a stream starts over at 0, a single read answers exception 2.
        assert client.get_device_identification(0x50, "basic")[0] == b"Acme"
        with pytest.raises(tessaly.ModbusDeviceException) as raised:
            client.get_device_identification(0x50, "specific")
        assert raised.value.args[1] == 2
        store.set_device_identification(None)
        with pytest.raises(tessaly.ModbusDeviceException) as raised:
            client.get_device_identification(0, "basic")
        assert raised.value.args[1] == 1
    peer_store = seeded()
    peer_store.set_device_identification({0: "Acme", 1: "PLC-1", 2: "1.0"})
    with serving(peer_store) as port:
        peer = ModbusTcpClient("127.0.0.1", port=port, timeout=2)
        assert peer.connect()
        try:
            response = peer.read_device_information(read_code=1, object_id=0)
            assert response.information == {0: b"Acme", 1: b"PLC-1", 2: b"1.0"}
        finally:
            peer.close()
    with pytest.raises(tessaly.ModbusInvalidArgument):
        store.set_device_identification({0: b"z" * 245})
    with pytest.raises(TypeError):
        store.set_device_identification([b"Acme"])


def test_file_records_filled_from_python():
    store = seeded()
    store.set_file(4, range(100, 120))
    store.set_file(5, [0] * 3)
    with serving(store) as port, tessaly_client(port) as client:
        records = client.read_file_record([(4, 2, 3), (5, 0, 3)])
        assert [r["record_data"] for r in records] == [[102, 103, 104], [0, 0, 0]]
        client.write_file_record([(5, 1, [7, 8]), (4, 19, [9])])
        assert store.file(5) == [0, 7, 8] and store.file(4)[19] == 9
        for sub in ([(4, 18, 3)], [(6, 0, 1)]):  # past a file's end; a file not held
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                client.read_file_record(sub)
            assert raised.value.args[1] == 2
        # A write that does not fit changes nothing, not even its sub-requests that do.
        with pytest.raises(tessaly.ModbusDeviceException):
            client.write_file_record([(5, 0, [1]), (5, 3, [1])])
        assert store.file(5) == [0, 7, 8]
        store.set_file(4, None)
        store.set_file(5, None)
        with pytest.raises(tessaly.ModbusDeviceException) as raised:
            client.read_file_record([(4, 0, 1)])
        assert raised.value.args[1] == 1
    assert store.file(4) is None
