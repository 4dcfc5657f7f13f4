"""The RS-485 mode of serial transports and servers: asked of a pseudo-terminal, which refuses it
as a driver without RS-485 support does; the arguments' checks."""

import asyncio
import errno
import inspect
import os

import pytest

import tessaly

TRANSPORTS = [tessaly.RtuTransport, tessaly.AsciiTransport, tessaly.AsyncRtuTransport,
              tessaly.AsyncAsciiTransport]


@pytest.fixture
def pty_path():
    main, sub = os.openpty()
    yield os.ttyname(sub)
    os.close(sub)
    os.close(main)


async def opened(cls, path):
    transport = cls.open(path, 19200)
    return await transport if inspect.isawaitable(transport) else transport


def assert_refused(raised, path):
    assert str(raised.value) == "RS-485 mode refused by the line's driver"
    cause = raised.value.__cause__
    assert isinstance(cause, OSError) and cause.errno == errno.ENOTTY
    assert cause.filename == path


@pytest.mark.parametrize("cls", TRANSPORTS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("arguments", [{}, {"enabled": False},
                                       {"rts_on_send": False, "rts_after_send": True,
                                        "delay_before_send_ms": 2, "delay_after_send_ms": 3}])
async def test_a_transport_whose_driver_refuses(cls, arguments, pty_path):
    transport = await opened(cls, pty_path)
    with pytest.raises(tessaly.ModbusConfigError) as raised:
        transport.set_rs485(**arguments)
    assert_refused(raised, pty_path)
    # The line stays open and usable, in the mode it had.
    assert transport.connected
    closing = transport.close()
    if inspect.isawaitable(closing):
        await closing


@pytest.mark.parametrize("arguments, error", [
    ({"delay_before_send_ms": -1}, OverflowError),
    ({"delay_after_send_ms": 2**32}, OverflowError),
    ({"delay_before_send_ms": 1.5}, TypeError),
    ({"mode": "on"}, TypeError),
    ((1, 1, 1, 1, 1, 1), TypeError),
])
def test_bad_arguments_are_refused_before_the_driver_is_asked(arguments, error, pty_path):
    with tessaly.RtuTransport.open(pty_path) as transport:
        with pytest.raises(error):
            if isinstance(arguments, tuple):
                transport.set_rs485(*arguments)
            else:
                transport.set_rs485(**arguments)
    server = tessaly.SerialServer(pty_path, tessaly.DataStore(holding=1))
    with pytest.raises(error):
        if isinstance(arguments, tuple):
            server.set_rs485(*arguments)
        else:
            server.set_rs485(**arguments)


def test_a_blocking_server_whose_driver_refuses(pty_path):
    server = tessaly.SerialServer(pty_path, tessaly.DataStore(holding=1))
    server.set_rs485(rts_on_send=False, rts_after_send=True)
    with pytest.raises(tessaly.ModbusConfigError) as raised:
        server.serve_forever()
    assert_refused(raised, pty_path)


async def test_an_asyncio_server_whose_driver_refuses(pty_path):
    server = tessaly.AsyncSerialServer(pty_path, tessaly.DataStore(holding=1))
    server.set_rs485()
    with pytest.raises(tessaly.ModbusConfigError) as raised:
        await asyncio.wait_for(server.serve_forever(), 5)
    assert_refused(raised, pty_path)


def test_transports_without_a_line_have_no_rs485_mode():
    assert not hasattr(tessaly.RtuOverTcpTransport, "set_rs485")
    assert not hasattr(tessaly.TcpTransport, "set_rs485")
    assert not hasattr(tessaly.TcpServer, "set_rs485")
