"""What a failed call says: the request it was (unit, method, address, quantity), why it failed in
one sentence, and the same as attributes; `args` as they have always been. Coils take bools.
Every public member of every class of the package has a text and a signature for help()."""

import asyncio
import inspect

import pytest

import peers
import tessaly
from tessaly import CoilState

On, Off = CoilState.On, CoilState.Off


def run(is_async, make):
    """`make(transport_class_kind)`: blocking, or the asyncio form awaited on a new loop."""
    if not is_async:
        return make(False)

    async def main():
        return await make(True)
    return asyncio.run(main())


@pytest.fixture(params=[False, True], ids=["blocking", "asyncio"])
def is_async(request):
    return request.param


def failure(is_async, port, call, setup=None):
    """The exception `call(client)` raises from a client of unit 1 (or `setup`'s unit)."""
    async def on_loop():
        transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", port)
        try:
            client = (setup or (lambda t: t.create_client(1)))(transport)
            with pytest.raises(tessaly.ModbusError) as raised:
                await call(client)
            return raised.value
        finally:
            await transport.close()

    if is_async:
        return asyncio.run(on_loop())
    with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
        client = (setup or (lambda t: t.create_client(1)))(transport)
        with pytest.raises(tessaly.ModbusError) as raised:
            call(client)
        return raised.value


def test_device_exception_names_request_and_code(pymodbus_tcp, is_async):
    port, _ = pymodbus_tcp
    error = failure(is_async, port, lambda c: c.read_holding_registers(60000, 2))
    assert type(error) is tessaly.ModbusDeviceException
    assert error.args == ("Device exception code 0x02", 2)
    assert (error.unit, error.function, error.address, error.quantity) == \
        (1, "read_holding_registers", 60000, 2)
    assert (error.exception_code, error.exception_name) == (2, "illegal data address")
    assert str(error) == "unit 1, read_holding_registers(60000, 2): device exception 2, " \
                         "illegal data address"
    assert error.peer is None and error.argument is None


def test_time_out_names_request_and_limit(silent_server, is_async):
    def setup(transport):
        transport.set_request_timeout(150)
        return transport.create_client(3)

    error = failure(is_async, silent_server.port, lambda c: c.read_input_registers(5, 1), setup)
    assert type(error) is tessaly.ModbusTimeout
    assert error.args == ("Request timed out",)
    assert (error.unit, error.function, error.address, error.quantity, error.timeout_ms) == \
        (3, "read_input_registers", 5, 1, 150)
    assert str(error) == "unit 3, read_input_registers(5, 1): request timed out after 150 ms"


def test_refused_connection_names_peer_and_reason(is_async):
    port = peers.free_port()
    with pytest.raises(tessaly.ModbusConnectionError) as raised:
        run(is_async, lambda a: (tessaly.AsyncTcpTransport if a else tessaly.TcpTransport)
            .connect("127.0.0.1", port))
    error = raised.value
    assert error.args == ("ConnectionFailed",)
    assert error.peer == f"127.0.0.1:{port}"
    assert isinstance(error.__cause__, ConnectionRefusedError)
    assert str(error) == f"cannot connect to 127.0.0.1:{port}: Connection refused"


def test_request_on_a_lost_connection_names_peer(stream_server):
    transport = tessaly.TcpTransport.connect("127.0.0.1", stream_server.port)
    client = transport.create_client(2)
    transport.close()
    with pytest.raises(tessaly.ModbusConnectionError) as raised:
        client.read_coils(4, 8)
    error = raised.value
    assert (error.unit, error.function, error.address, error.quantity) == (2, "read_coils", 4, 8)
    assert error.peer == f"127.0.0.1:{stream_server.port}"
    assert str(error).startswith("unit 2, read_coils(4, 8): ")
    assert f"127.0.0.1:{stream_server.port}" in str(error)


@pytest.mark.parametrize("host, said", [
    ("127.0.0.1:5021", 'connect("127.0.0.1", 5021)'),
    ("[::1]:5021", 'connect("::1", 5021)'),
    ("plc.local:502", 'connect("plc.local", 502)'),
])
def test_host_with_port_is_refused_with_a_sentence(host, said, stream_server):
    for connect in (tessaly.TcpTransport.connect, tessaly.RtuOverTcpTransport.connect):
        with pytest.raises(tessaly.ModbusConfigError) as raised:
            connect(host, stream_server.port)
        assert said in str(raised.value)
        assert (raised.value.argument, raised.value.value) == ("host", host)
    with pytest.raises(tessaly.ModbusConfigError):
        asyncio.run(tessaly.AsyncTcpTransport.connect(host))


def test_bare_ipv6_host_is_a_host():
    with pytest.raises(tessaly.ModbusConnectionError):
        tessaly.TcpTransport.connect("::1", peers.free_port(), timeout_ms=500)


# (call, class, args or None, (argument, value, allowed), text)
ARGUMENT_ERRORS = [
    (lambda c: c.read_holding_registers(0, 200), tessaly.ModbusInvalidArgument,
     ("InvalidQuantity",), ("quantity", 200, range(1, 126)),
     "unit 1, read_holding_registers: quantity 200 is outside 1..125: read_range reads more, "
     "in as many requests as it takes"),
    (lambda c: c.read_coils(0, 2001), tessaly.ModbusInvalidArgument, ("InvalidQuantity",),
     ("quantity", 2001, range(1, 2001)),
     "unit 1, read_coils: quantity 2001 is outside 1..2000: read_range reads more, in as many "
     "requests as it takes"),
    (lambda c: c.read_input_registers(0, 0), tessaly.ModbusInvalidArgument, ("InvalidQuantity",),
     ("quantity", 0, range(1, 126)), "unit 1, read_input_registers: quantity 0 is outside 1..125"),
    (lambda c: c.write_coils(0, [True] * 1969), tessaly.ModbusInvalidArgument,
     ("InvalidQuantity",), ("quantity", 1969, range(1, 1969)),
     "unit 1, write_coils: quantity 1969 is outside 1..1968"),
    (lambda c: c.write_registers(0, [1] * 124), tessaly.ModbusInvalidArgument,
     ("InvalidQuantity",), ("quantity", 124, range(1, 124)),
     "unit 1, write_registers: quantity 124 is outside 1..123"),
    (lambda c: c.read_coils(70000, 1), tessaly.ModbusOutOfRange, None,
     ("address", 70000, range(0, 65536)), "unit 1, read_coils: address 70000 is outside 0..65535"),
    (lambda c: c.read_holding_registers(-1, 2), tessaly.ModbusOutOfRange, None,
     ("address", -1, range(0, 65536)),
     "unit 1, read_holding_registers: address -1 is outside 0..65535"),
    (lambda c: c.write_register(7, 65536), tessaly.ModbusOutOfRange, None,
     ("value", 65536, range(0, 65536)), "unit 1, write_register: value 65536 is outside 0..65535"),
    (lambda c: c.write_registers(7, [1, -5]), tessaly.ModbusOutOfRange, None,
     ("register value", -5, range(0, 65536)),
     "unit 1, write_registers: register value -5 is outside 0..65535"),
    (lambda c: c.mask_write_register(7, 1, 2**16), tessaly.ModbusOutOfRange, None,
     ("or_mask", 2**16, range(0, 65536)),
     "unit 1, mask_write_register: or_mask 65536 is outside 0..65535"),
]


@pytest.mark.parametrize("call, cls, args, described, text", ARGUMENT_ERRORS,
                         ids=[e[4].split(": ", 1)[1][:40] for e in ARGUMENT_ERRORS])
def test_argument_errors_name_argument_value_and_range(pymodbus_tcp, is_async, call, cls, args,
                                                       described, text):
    port, device = pymodbus_tcp

    async def awaited(client):
        return await call(client)

    error = failure(is_async, port, awaited if is_async else call)
    assert type(error) is cls
    if args is not None:
        assert error.args == args
    assert (error.argument, error.value, error.allowed) == described
    assert str(error) == text
    if cls is tessaly.ModbusOutOfRange:
        assert isinstance(error, OverflowError) and isinstance(error, tessaly.ModbusInvalidArgument)
        assert error.args == (text.split(": ", 1)[1],)


@pytest.mark.parametrize("unit, cls, args, text", [
    (300, tessaly.ModbusOutOfRange, ("unit_id 300 is outside 1..247",),
     "unit_id 300 is outside 1..247"),
    (-1, tessaly.ModbusOutOfRange, ("unit_id -1 is outside 1..247",),
     "unit_id -1 is outside 1..247"),
    (0, tessaly.ModbusConfigError, ("InvalidBroadcastAddress",),
     "unit_id 0 is outside 1..247: unit 0 is the broadcast address, see create_broadcast_client"),
    (248, tessaly.ModbusConfigError, ("InvalidSlaveAddress",), "unit_id 248 is outside 1..247"),
])
def test_unit_out_of_range(stream_server, unit, cls, args, text):
    with tessaly.TcpTransport.connect("127.0.0.1", stream_server.port) as transport:
        with pytest.raises(cls) as raised:
            transport.create_client(unit)
    assert raised.value.args == args
    assert (raised.value.argument, raised.value.value, raised.value.allowed) == \
        ("unit_id", unit, range(1, 248))
    assert str(raised.value) == text


def test_errors_raised_by_hand_read_as_before():
    assert str(tessaly.ModbusError("x")) == "x"
    made = tessaly.ModbusDeviceException("Device exception code 0x02", 2)
    assert str(made) == "('Device exception code 0x02', 2)"
    assert made.unit is made.exception_code is made.allowed is None
    with pytest.raises(AttributeError):
        made.no_such_attribute
    made.unit = 4
    assert str(made) == "unit 4: Device exception code 0x02"


def test_coils_take_bools(pymodbus_tcp, is_async):
    port, device = pymodbus_tcp

    async def on_loop():
        transport = await tessaly.AsyncTcpTransport.connect("127.0.0.1", port)
        client = transport.create_client(1)
        out = [await client.write_coil(3, True), await client.write_coils(4, [False, True, On]),
               await client.read_coils(3, 4), await client.write_coil(3, False),
               await client.read_coils(3, 1)]
        await transport.close()
        return out

    if is_async:
        out = asyncio.run(on_loop())
    else:
        with tessaly.TcpTransport.connect("127.0.0.1", port) as transport:
            client = transport.create_client(1)
            out = [client.write_coil(3, True), client.write_coils(4, [False, True, On]),
                   client.read_coils(3, 4), client.write_coil(3, False), client.read_coils(3, 1)]
    assert out == [(3, On), (4, 3), [On, Off, On, On], (3, Off), [Off]]
    assert out[2] == [True, False, True, True]  # results stay CoilState and compare with bools
    assert all(type(state) is CoilState for state in out[2])


def test_coils_refuse_other_integers(stream_server):
    with tessaly.TcpTransport.connect("127.0.0.1", stream_server.port) as transport:
        client = transport.create_client(1)
        for call in (lambda: client.write_coil(0, 1), lambda: client.write_coil(0, 0xFF00),
                     lambda: client.write_coils(0, [True, 2])):
            with pytest.raises(TypeError, match="must be CoilState or bool"):
                call()


def public_classes():
    return [(name, obj) for name, obj in vars(tessaly).items()
            if not name.startswith("_") and inspect.isclass(obj)]


def own_members(cls):
    """The public members help() shows for `cls`: those of the classes tessaly defines in its
    method resolution order, with the context-manager methods."""
    names = set()
    for klass in cls.__mro__:
        if klass.__module__.split(".")[0] != "tessaly":
            continue
        names |= {name for name in vars(klass)
                  if not name.startswith("_")
                  or name in ("__enter__", "__exit__", "__aenter__", "__aexit__")}
    return sorted(names)


def test_every_public_member_has_text_and_signature():
    missing = []
    for class_name, cls in public_classes():
        if not (cls.__doc__ or "").strip():
            missing.append(f"{class_name} (class text)")
        for name in own_members(cls):
            static = inspect.getattr_static(cls, name)
            member = getattr(cls, name)
            if isinstance(member, cls):
                continue  # an enumeration's member: a value, described by its class
            if name in getattr(cls, "__dataclass_fields__", {}):
                # A record's field: its class's text describes each one.
                if f"``{name}``" not in cls.__doc__:
                    missing.append(f"{class_name}.{name} (in the class text)")
                continue
            if not (getattr(static, "__doc__", None) or "").strip() and \
                    not (getattr(member, "__doc__", None) or "").strip():
                missing.append(f"{class_name}.{name} (text)")
            if callable(member) and not isinstance(static, property):
                try:
                    inspect.signature(member)
                except (TypeError, ValueError):
                    missing.append(f"{class_name}.{name} (signature)")
    assert public_classes(), "no classes found"
    assert not missing, missing


def test_isolated_unit_names_request_without_a_time_out(silent_server):
    with tessaly.TcpTransport.connect("127.0.0.1", silent_server.port, timeout_ms=100) as transport:
        transport.set_unit_isolation(1, hold_ms=10000)
        client = transport.create_client(6)
        with pytest.raises(tessaly.ModbusTimeout) as timed_out:
            client.read_coils(0, 1)
        with pytest.raises(tessaly.ModbusUnitIsolated) as raised:
            client.read_coils(2, 3)
    assert timed_out.value.timeout_ms == 100
    error = raised.value
    assert error.args[1] == 6
    assert error.timeout_ms is None  # sent nothing, waited for nothing
    assert (error.unit, error.function, error.address, error.quantity) == (6, "read_coils", 2, 3)
    assert str(error) == f"unit 6, read_coils(2, 3): {error.args[0]}"
