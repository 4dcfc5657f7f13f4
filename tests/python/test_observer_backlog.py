"""A DataStore observer's backlog is bounded: a write past the bound is applied and answered as
always, its observer call dropped and counted; a slow observer never holds a client back."""

import threading
import time

import pytest

import peers
import tessaly


class HeldObserver:
    """An observer whose calls wait until released; it records what it was told."""

    def __init__(self):
        self.heard = []
        self.entered = threading.Event()
        self.release = threading.Event()

    def __call__(self, table, address, values):
        self.heard.append((table, address, values))
        self.entered.set()
        self.release.wait(30)


class Serving:
    def __init__(self, store):
        self.port = peers.free_port()
        self.stop = peers.serve(tessaly.TcpServer("127.0.0.1", store, port=self.port), self.port)

    def client(self):
        transport = tessaly.TcpTransport.connect("127.0.0.1", self.port, 2000)
        return transport, transport.create_client(1)


@pytest.fixture
def served():
    stops = []

    def serve(store):
        serving = Serving(store)
        stops.append(serving.stop)
        return serving

    yield serve
    for stop in stops:
        stop()


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()


def test_writes_past_the_backlog_are_answered_and_their_calls_counted(served):
    observer = HeldObserver()
    store = tessaly.DataStore(holding=30, observer=observer, observer_backlog=5)
    assert store.observer_dropped == 0
    transport, client = served(store).client()
    with transport:
        client.write_register(0, 100)
        assert observer.entered.wait(10)  # the first call is under way, and holds
        # 5 calls wait behind it, the 14 after them are dropped; every write is answered.
        for address in range(1, 20):
            assert client.write_register(address, 100 + address) == (address, 100 + address)
        assert store.holding[:20] == [100 + n for n in range(20)]
        assert store.observer_dropped == 14
        observer.release.set()
        assert wait_for(lambda: len(observer.heard) == 6)
        assert observer.heard == [("holding", n, [100 + n]) for n in range(6)]

        # A new observer gets the store's backlog, and the count goes on.
        second = HeldObserver()
        store.set_observer(second)
        client.write_register(20, 1)
        assert second.entered.wait(10)
        for address in range(21, 28):
            client.write_register(address, 1)
        assert store.observer_dropped == 16
        second.release.set()
        assert wait_for(lambda: len(second.heard) == 6)
    assert [address for _, address, _ in second.heard] == list(range(20, 26))
    assert len(observer.heard) == 6


def rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def test_the_backlog_bounds_memory_under_a_flood(served):
    """Writes of 1968 coils each, with the observer held: unbounded, their calls would keep
    about 80 MiB; the default backlog keeps a fifth of that."""
    on, off = tessaly.CoilState.On, tessaly.CoilState.Off
    observer = HeldObserver()
    store = tessaly.DataStore(coils=2000, observer=observer)
    transport, client = served(store).client()
    writes = 20000
    try:
        with transport:
            client.write_coils(0, [on] * 1968)
            assert observer.entered.wait(10)
            before = rss_kib()
            for n in range(1, writes):
                client.write_coils(0, [off if n % 2 else on] * 1968)
            grown = rss_kib() - before  # while the calls are still held
    finally:
        observer.release.set()
    assert grown < 40 * 1024, f"{grown} KiB"
    assert store.observer_dropped == writes - 1 - 4096


@pytest.mark.parametrize("backlog, error", [
    (0, ValueError),
    (-1, OverflowError),
    (2 ** 31, OverflowError),
    ("5", TypeError),
    (1.0, TypeError),
])
def test_observer_backlog_arguments(backlog, error):
    with pytest.raises(error):
        tessaly.DataStore(holding=1, observer_backlog=backlog)


def test_observer_backlog_is_keyword_only_and_the_count_read_only():
    with pytest.raises(TypeError):
        tessaly.DataStore(1, 2, 3, 4, (), None, 5)
    store = tessaly.DataStore(holding=1, observer_backlog=1)
    with pytest.raises(AttributeError):
        store.observer_dropped = 3
