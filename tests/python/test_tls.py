"""Modbus/TCP Security: our TLS transports and servers against pymodbus's TLS client and server
and against each other, with certificates made here by the openssl command line; verification
failures, roles, and configuration errors."""

import asyncio
import socket
import ssl

import pytest
from pymodbus.client import AsyncModbusTlsClient, ModbusTlsClient
from pymodbus.server import ModbusTlsServer

import peers
import tessaly

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return peers.Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(params=[tessaly.TlsServer, tessaly.AsyncTlsServer], ids=lambda c: c.__name__)
def tls_server(request, pki):
    """A store (holding 0..99) behind a TLS server that lets operators write, viewers read and
    role-less clients do nothing; yields (port, store)."""
    store = tessaly.DataStore(holding=100)
    store.holding[:] = list(range(100))
    port = peers.free_port()
    server = request.param("127.0.0.1", store, port=port, cafile=pki.ca,
                           roles={"operator": {3, 6, 16}, "viewer": [3]}, **pki.server)
    stop = peers.serve(server, port)
    yield port, store
    stop()


def tessaly_client(pki, port, identity, **options):
    return tessaly.TlsTransport.connect("127.0.0.1", port, cafile=pki.ca, **identity, **options)


def test_roles_decide_what_a_client_may_do(tls_server, pki):
    port, store = tls_server
    with tessaly_client(pki, port, pki.operator) as transport:
        client = transport.create_client(1)
        assert client.read_holding_registers(5, 3) == [5, 6, 7]
        client.write_registers(10, [1, 2])
        assert store.holding[10:12] == [1, 2]
    for identity in (pki.viewer, pki.nobody):
        with tessaly_client(pki, port, identity) as transport:
            client = transport.create_client(1)
            if identity is pki.viewer:
                assert client.read_holding_registers(5, 1) == [5]
            with pytest.raises(tessaly.ModbusDeviceException) as raised:
                client.write_register(0, 9)
            assert raised.value.args[1] == 1  # illegal function: not this role's
    assert store.holding[0] == 0


def test_pymodbus_tls_clients_against_our_servers(tls_server, pki):
    port, _ = tls_server
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=pki.ca)
    context.check_hostname = False  # pymodbus gives no server name; the chain is still verified
    context.load_cert_chain(**pki.operator)
    client = ModbusTlsClient("127.0.0.1", port=port, sslctx=context, timeout=3, retries=0)
    assert client.connect()
    try:
        assert client.read_holding_registers(20, count=4, device_id=1).registers == [20, 21, 22, 23]
        assert not client.write_register(30, 77, device_id=1).isError()
        assert client.read_holding_registers(30, count=1, device_id=1).registers == [77]
    finally:
        client.close()

    async def asyncio_client():
        client = AsyncModbusTlsClient("127.0.0.1", port=port, sslctx=context, timeout=3)
        assert await client.connect()
        try:
            answers = await asyncio.gather(*(client.read_holding_registers(i, count=2, device_id=1)
                                             for i in range(10)))
            assert [a.registers for a in answers] == [[i, i + 1] for i in range(10)]
        finally:
            client.close()

    asyncio.run(asyncio_client())


@pytest.fixture
def pymodbus_tls(pki):
    """pymodbus's TLS server, requiring a client certificate from our authority."""
    context, _ = peers.make_context()
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(**pki.server)
    server_context.load_verify_locations(pki.ca)
    server_context.verify_mode = ssl.CERT_REQUIRED
    port = peers.free_port()
    thread = peers.ServerThread(lambda: ModbusTlsServer(context, address=("127.0.0.1", port),
                                                        sslctx=server_context))
    peers.wait_listening(port)
    yield port
    thread.stop()


def test_our_transports_against_pymodbus(pymodbus_tls, pki):
    with tessaly_client(pki, pymodbus_tls, pki.operator) as transport:
        client = transport.create_client(1)
        assert client.read_holding_registers(0, 5) == [0, 1, 2, 3, 4]
        client.write_registers(40, [4, 5])
        assert client.read_holding_registers(40, 2) == [4, 5]
        assert client.read_range(0, 100)[90:] == list(range(90, 100))

    async def asyncio_transport():
        transport = await tessaly.AsyncTlsTransport.connect(
            "127.0.0.1", pymodbus_tls, cafile=pki.ca, **pki.operator)
        async with transport:
            # pymodbus's TLS framer takes whatever one read brings as one request: it cannot
            # take requests pipelined, so they go one at a time.
            transport.set_max_in_flight(1)
            client = transport.create_client(1)
            answers = await asyncio.gather(*(client.read_holding_registers(i, 1)
                                             for i in range(30)))
            assert answers == [[i] for i in range(30)]

    asyncio.run(asyncio_transport())


def test_verification_failures_name_their_reason(tls_server, pki):
    port, _ = tls_server
    cases = [
        ({"cafile": pki.rogue, **pki.operator}, "certificate verify failed"),
        ({"cafile": pki.ca, "server_hostname": "plc.example", **pki.operator}, "hostname mismatch"),
    ]
    for options, reason in cases:
        with pytest.raises(tessaly.ModbusConnectionError, match=reason):
            tessaly.TlsTransport.connect("127.0.0.1", port, **options)
    # Without the name check, the chain alone is verified.
    with tessaly.TlsTransport.connect("127.0.0.1", port, cafile=pki.ca, server_hostname="plc",
                                      check_hostname=False, **pki.operator) as transport:
        assert transport.create_client(1).read_holding_registers(0, 1) == [0]
    # A server that refuses the client's certificate says so in its alert, which a TLS 1.3 client
    # may read only after its own handshake has ended: then the first request fails with it.
    for identity, alert in (({}, "certificate required"), (pki.outsider, "unknown ca")):
        with pytest.raises(tessaly.ModbusConnectionError, match=alert):
            with tessaly.TlsTransport.connect("127.0.0.1", port, cafile=pki.ca, **identity) as t:
                t.create_client(1).read_holding_registers(0, 1)


def test_a_silent_server_times_the_handshake_out_and_a_plain_client_is_not_served(tls_server,
                                                                                    pki):
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        with pytest.raises(tessaly.ModbusConnectionError, match="timed out"):
            tessaly.TlsTransport.connect("127.0.0.1", port, timeout_ms=300, cafile=pki.ca)
    port, _ = tls_server
    with tessaly.TcpTransport.connect("127.0.0.1", port, timeout_ms=300) as plain:
        with pytest.raises((tessaly.ModbusTimeout, tessaly.ModbusConnectionError)):
            plain.create_client(1).read_holding_registers(0, 1)
    with tessaly_client(pki, port, pki.viewer) as transport:  # still serving
        assert transport.create_client(1).read_holding_registers(1, 1) == [1]


def test_a_server_may_admit_clients_without_certificates(pki):
    calls = []

    def roles(role, unit, function):
        calls.append((role, unit, function))
        return function == 3

    port = peers.free_port()
    server = tessaly.TlsServer("127.0.0.1", tessaly.DataStore(holding=4), port=port,
                               cafile=pki.ca, require_client_certificate=False, roles=roles,
                               **pki.server)
    stop = peers.serve(server, port)
    try:
        with tessaly.TlsTransport.connect("127.0.0.1", port, cafile=pki.ca) as transport:
            client = transport.create_client(1)
            assert client.read_holding_registers(0, 2) == [0, 0]
            with pytest.raises(tessaly.ModbusDeviceException):
                client.write_register(0, 1)
        with tessaly_client(pki, port, pki.operator) as transport:
            transport.create_client(1).read_holding_registers(0, 1)
        assert calls == [(None, 1, 3), (None, 1, 6), ("operator", 1, 3)]
    finally:
        stop()


def test_configuration_errors(pki, tmp_path):
    port = peers.free_port()
    store = tessaly.DataStore(holding=1)
    missing = str(tmp_path / "missing.pem")
    cases = [
        (lambda: tessaly.TlsTransport.connect("127.0.0.1", port, cafile=missing),
         tessaly.ModbusConfigError, "cannot read the CA file"),
        (lambda: tessaly.TlsTransport.connect("127.0.0.1", port, certfile=pki.operator["certfile"],
                                              keyfile=pki.viewer["keyfile"]),
         tessaly.ModbusConfigError, "key values mismatch"),
        (lambda: tessaly.TlsTransport.connect("127.0.0.1", port, certfile=pki.operator["certfile"]),
         tessaly.ModbusConfigError, "given together"),
        (lambda: tessaly.TlsTransport.connect("127.0.0.1", port, 1000, pki.ca), TypeError,
         "positional"),
        (lambda: tessaly.TlsServer("127.0.0.1", store, cafile=pki.ca), tessaly.ModbusConfigError,
         "needs a certificate"),
        (lambda: tessaly.TlsServer("127.0.0.1", store, roles=[3], **pki.server), TypeError,
         "roles must be"),
        (lambda: tessaly.TlsServer("127.0.0.1", store, roles={1: [3]}, **pki.server), TypeError,
         "role must be str"),
        (lambda: tessaly.TlsServer("127.0.0.1", store, roles={"a": [0]}, **pki.server),
         tessaly.ModbusInvalidArgument, "1..127"),
        (lambda: tessaly.AsyncTlsServer("127.0.0.1", store, 802, 1, pki.server["certfile"]),
         TypeError, "positional"),
    ]
    for make, error, text in cases:
        with pytest.raises(error, match=text):
            make()


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1 is deprecated")
@pytest.mark.parametrize("version, served", [(ssl.TLSVersion.TLSv1_2, True),
                                             (ssl.TLSVersion.TLSv1_3, True),
                                             (ssl.TLSVersion.TLSv1_1, False)])
def test_tls_versions_from_1_2_on_are_served(tls_server, pki, version, served):
    port, _ = tls_server
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(pki.ca)
    context.load_cert_chain(**pki.operator)
    if version < ssl.TLSVersion.TLSv1_2:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = context.maximum_version = version
    request = bytes.fromhex("0007 0000 0006 01 03 0002 0001")
    with socket.create_connection(("127.0.0.1", port), timeout=3) as raw:
        if not served:
            with pytest.raises(ssl.SSLError):
                context.wrap_socket(raw, server_hostname="127.0.0.1")
            return
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            assert tls.version() == version.name.replace("_", ".")
            tls.sendall(request)
            assert tls.recv(64) == bytes.fromhex("0007 0000 0005 01 03 02 0002")
