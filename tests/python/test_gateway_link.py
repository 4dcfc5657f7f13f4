"""A gateway's Modbus TCP downstream link against devices that label answers wrongly, send bytes
that cannot begin an answer, and fail under many pipelined requests."""

import socket
import struct
import threading

import pytest

import peers
import tessaly
from test_gateway_plant import Gateway


def values(unit, address, count):
    return [(unit * 1000 + address + i) & 0xFFFF for i in range(count)]


def answer(request, unit=None, function=3, count=None):
    """The answer to a read of holding registers, under the request's id; another unit,
    function or count makes it an answer to another request."""
    unit = request[6] if unit is None else unit
    address = int.from_bytes(request[8:10], "big")
    count = int.from_bytes(request[10:12], "big") if count is None else count
    body = b"".join(v.to_bytes(2, "big") for v in values(unit, address, count))
    pdu = bytes([function, len(body)]) + body
    return request[:4] + (len(pdu) + 1).to_bytes(2, "big") + bytes([unit]) + pdu


class Device(peers._Listener):
    """Answers reads of holding registers with values of their unit and address; `before`
    gives the bytes it sends ahead of its n-th answer (counted over all its connections)."""

    def __init__(self, before=lambda n, request: b""):
        self.before = before
        self.answered = 0
        super().__init__()

    def _serve(self, conn):
        for request in peers.tcp_frames(conn):
            self.answered += 1
            try:
                conn.sendall(self.before(self.answered, request) + answer(request))
            except OSError:
                return


def gateway_to(device, max_in_flight=1):
    def configure(gw):
        gw.add_range_route(1, 3, gw.add_tcp_downstream("127.0.0.1", device.port,
                                                        max_in_flight=max_in_flight))
        gw.set_response_timeout(1000)

    return Gateway(configure)


@pytest.mark.parametrize("misfit", [
    pytest.param(lambda request: answer(request, unit=request[6] % 3 + 1), id="another unit"),
    pytest.param(lambda request: answer(request, function=4), id="another function"),
    pytest.param(lambda request: answer(request, count=1), id="fewer registers"),
    pytest.param(lambda request: request[:4] + bytes([0, 3, request[6], 0x84, 2]),
                 id="another function's exception"),
])
def test_an_answer_that_does_not_fit_its_request_never_reaches_the_client(misfit):
    # Every answer is preceded by one under the same id that answers another request.
    device = Device(before=lambda n, request: misfit(request))
    gateway = gateway_to(device)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port, timeout_ms=3000) as t:
            for unit in (1, 2, 3):
                client = t.create_client(unit)
                for address in (0, 100, 65533):
                    assert client.read_holding_registers(address, 3) == values(unit, address, 3)
        counters = gateway.gateway.channel_counters()[0]
        assert (counters["answered"], counters["timeouts"], counters["unavailable"]) == (9, 0, 0)
    finally:
        gateway.stop()
        device.close()


@pytest.mark.parametrize("header", [
    pytest.param(bytes.fromhex("1234beef00fe"), id="protocol id 0xBEEF"),
    pytest.param(bytes.fromhex("123400000001"), id="length 1"),
    pytest.param(bytes.fromhex("1234000000ff"), id="length 255"),
])
def test_a_header_that_cannot_begin_an_answer_drops_the_link_at_once(header):
    # Before its third answer the device sends six bytes that cannot begin one: that request
    # is answered 0x0A, and the next ones are answered over a new connection, not held behind
    # the bytes the header announced until they time out.
    device = Device(before=lambda n, request: header if n == 3 else b"")
    gateway = gateway_to(device)
    try:
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port, timeout_ms=3000) as t:
            client = t.create_client(1)
            outcomes = []
            for address in range(8):
                try:
                    assert client.read_holding_registers(address, 2) == values(1, address, 2)
                    outcomes.append("answered")
                except tessaly.ModbusDeviceException as error:
                    outcomes.append(hex(error.args[1]))
        assert outcomes == ["answered"] * 2 + ["0xa"] + ["answered"] * 5
        assert len(device.connections) == 2
    finally:
        gateway.stop()
        device.close()


class FailingDevice(Device):
    """Ends each connection after a few dozen answers, in turn by closing it, by resetting it,
    and by junk (a header with protocol id 0xBEEF) before an answer."""

    def _serve(self, conn):
        ending = len(self.connections) % 3
        for n, request in enumerate(peers.tcp_frames(conn), 1):
            junk = b"\xde\xad\xbe\xef\x00" if ending == 2 and n == 30 else b""
            try:
                conn.sendall(junk + answer(request))
            except OSError:
                return
            if ending != 2 and n == 30:
                if ending == 1:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return


def test_a_pipelining_link_that_fails_under_load_answers_every_request():
    # Eight clients with eight requests in flight on a downstream that keeps failing: each
    # read gets its own values or 0x0A (the link failed under it), and the gateway lives on.
    device = FailingDevice()
    gateway = gateway_to(device, max_in_flight=8)
    outcomes = []

    def client(unit):
        got = {"answered": 0, "unavailable": 0, "other": []}
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port, timeout_ms=3000) as t:
            c = t.create_client(unit)
            for address in range(0, 2000, 10):
                try:
                    result = c.read_holding_registers(address, unit + 1)
                    if result == values(unit, address, unit + 1):
                        got["answered"] += 1
                    else:
                        got["other"].append(result)
                except tessaly.ModbusDeviceException as error:
                    if error.args[1] == 0x0A:
                        got["unavailable"] += 1
                    else:
                        got["other"].append(error)
        outcomes.append(got)

    try:
        threads = [threading.Thread(target=client, args=(1 + k % 3,)) for k in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(outcomes) == 8
        assert [o["other"] for o in outcomes] == [[]] * 8
        assert sum(o["answered"] for o in outcomes) > 0
        assert sum(o["unavailable"] for o in outcomes) > 0
        assert len(device.connections) > 3
        with tessaly.TcpTransport.connect("127.0.0.1", gateway.port, timeout_ms=3000) as t:
            assert t.create_client(2).read_holding_registers(7, 2) == values(2, 7, 2)
    finally:
        gateway.stop()
        device.close()
