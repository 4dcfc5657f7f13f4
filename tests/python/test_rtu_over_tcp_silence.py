"""An RTU-over-TCP server after a pause in a frame: bytes a client left half-sent are dropped once
a request follows them, as a serial line drops them at its silence, and never act; a request
whose bytes merely came slowly is still answered. Raw sockets play the clients."""

import socket
import time

import pytest

import peers
import tessaly
from peers import with_crc

READ = with_crc(bytes([1, 3, 0, 0, 0, 2]))
ANSWER = with_crc(bytes([1, 3, 4, 0, 11, 0, 22]))
WRITE = with_crc(bytes([1, 6, 0, 5, 0x12, 0x34]))
# Write multiple registers announcing 6 data bytes and carrying 4.
SHORT_WRITE = with_crc(bytes([1, 0x10, 0, 5, 0, 2, 6, 0, 1, 0, 2]))
PAUSE = 0.2  # far past the silence that ends a frame (35 ms)


@pytest.fixture(params=[tessaly.RtuOverTcpServer, tessaly.AsyncRtuOverTcpServer],
                ids=lambda c: c.__name__)
def server(request):
    store = tessaly.DataStore(holding=10)
    store.holding[0:2] = [11, 22]
    port = peers.free_port()
    stop = peers.serve(request.param("127.0.0.1", store, port=port), port)
    yield store, port
    stop()


@pytest.mark.parametrize("before", [
    READ[:4],          # a read given up after its fourth byte
    WRITE[:5],         # a write given up before its value's second byte
    SHORT_WRITE[:-2],  # a write whose data is short, without its CRC
    SHORT_WRITE,       # the same with a CRC: still two bytes short of its announced length
], ids=["read", "write", "short write", "short write with CRC"])
def test_a_request_after_a_paused_partial_frame_is_answered(server, before):
    store, port = server
    with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
        sock.sendall(before)
        time.sleep(PAUSE)
        for _ in range(3):
            sock.sendall(READ)
            assert sock.recv(64) == ANSWER
    assert store.holding[:] == [11, 22] + [0] * 8  # what was left half-sent never acted


def test_a_request_whose_bytes_come_slowly_is_answered(server):
    """A TCP segment may come late: a frame short of its length waits across the pause."""
    store, port = server
    with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in (WRITE[:3], WRITE[3:6], WRITE[6:]):
            sock.sendall(piece)
            time.sleep(PAUSE)
        assert sock.recv(64) == WRITE
    assert store.holding[5] == 0x1234
