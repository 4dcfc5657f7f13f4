"""Targets: where a client connects or a server listens (HOST[:PORT] or a serial device), and
the transports the client commands open to them."""

from __future__ import annotations

import argparse
import logging
import sys
from dataclasses import dataclass
from typing import Any

from .. import _tessaly as native
from .errors import CliError, UsageError, describe

DEFAULT_PORTS = {"tcp": 502, "rtu-over-tcp": 502, "tls": 802}
SERIAL_KINDS = ("rtu", "ascii")

KIND_NAMES = {
    "tcp": "Modbus TCP",
    "rtu-over-tcp": "RTU over TCP",
    "tls": "Modbus TCP over TLS",
    "rtu": "RTU",
    "ascii": "ASCII",
}


@dataclass(frozen=True)
class Target:
    """Where a client connects or a server listens: a network address or a serial line."""

    kind: str  # a key of KIND_NAMES
    host: str | None = None
    port: int | None = None
    device: str | None = None

    @property
    def serial(self) -> bool:
        return self.kind in SERIAL_KINDS

    @property
    def overlapping(self) -> bool:
        """Whether requests may overlap on it: Modbus TCP and TLS number their transactions;
        a serial line, and RTU over TCP, carry one request at a time."""
        return self.kind in ("tcp", "tls")

    def __str__(self) -> str:
        if self.serial:
            return str(self.device)
        host = f"[{self.host}]" if self.host and ":" in self.host else self.host
        return f"{host}:{self.port}"


def _port_number(text: str, what: str) -> int:
    try:
        port = int(text, 10)
    except ValueError:
        raise UsageError(f"{what}: port {text!r} is not a number") from None
    if not 0 < port < 65536:
        raise UsageError(f"{what}: port {port} is outside 1..65535")
    return port


def split_host_port(text: str, default_port: int) -> tuple[str, int]:
    """HOST, HOST:PORT, [IPV6] or [IPV6]:PORT as (host, port)."""
    if text.startswith("["):
        host, bracket, rest = text[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise UsageError(f"{text}: expected [IPV6-ADDRESS] or [IPV6-ADDRESS]:PORT")
        return host, _port_number(rest[1:], text) if rest else default_port
    if text.count(":") == 1:
        host, _, port = text.partition(":")
        return host or "127.0.0.1", _port_number(port, text)
    return text, default_port  # a name, an IPv4 address, or an IPv6 address without a port


def parse_target(text: str, args: argparse.Namespace) -> Target:
    """The target of `text` with the options that choose a framing (--ascii, --rtu-over-tcp,
    --tls). A text with a "/" is a serial device path; anything else is HOST[:PORT]."""
    ascii_mode = getattr(args, "ascii", False)
    over_tcp = getattr(args, "rtu_over_tcp", False)
    tls = getattr(args, "tls", False)
    mode = getattr(args, "mode", None)
    port = getattr(args, "port", None)
    if "/" in text:
        if over_tcp or tls:
            option = "--rtu-over-tcp" if over_tcp else "--tls"
            raise UsageError(f"{option} needs HOST[:PORT], not the serial device {text}")
        if mode == "tcp":
            raise UsageError(f"-m tcp needs HOST[:PORT], not the serial device {text}")
        if port is not None:
            raise UsageError(f"-p is a TCP port; {text} is a serial device (its speed is -b)")
        return Target("ascii" if ascii_mode else "rtu", device=text)
    if mode == "rtu":
        raise UsageError(f"-m rtu needs a serial device path such as /dev/ttyUSB0, not {text}; "
                         "for RTU frames over TCP give --rtu-over-tcp")
    if getattr(args, "rs485", None) is not None:
        raise UsageError(f"-F and -R (RS-485) apply to serial devices, not to {text}")
    if ascii_mode:
        raise UsageError(f"--ascii applies to serial devices (a path such as /dev/ttyUSB0), "
                         f"not to {text}")
    if over_tcp and tls:
        raise UsageError("--rtu-over-tcp and --tls exclude each other")
    kind = "rtu-over-tcp" if over_tcp else "tls" if tls else "tcp"
    if not text:
        raise UsageError("the target is empty; expected HOST[:PORT] or a serial device path")
    host, given = split_host_port(text, 0)
    if port is not None and given not in (0, port):
        raise UsageError(f"-p {port} and the port of {text} differ: give one")
    return Target(kind, host=host, port=port or given or DEFAULT_PORTS[kind])


def _serial_settings(args: argparse.Namespace) -> dict[str, Any]:
    return {"baud_rate": args.baud, "data_bits": args.data_bits, "parity": args.parity,
            "stop_bits": args.stop_bits}


def _tls_settings(args: argparse.Namespace) -> dict[str, Any]:
    return {"cafile": args.cafile, "certfile": args.certfile, "keyfile": args.keyfile,
            "server_hostname": args.server_name, "check_hostname": not args.no_check_hostname}


def open_transport(target: Target, args: argparse.Namespace) -> Any:
    """A blocking transport to `target`, with the time-out and line settings of `args`."""
    timeout = args.timeout
    transport: Any
    try:
        if target.kind == "tcp":
            transport = native.TcpTransport.connect(target.host, target.port, timeout_ms=timeout)
        elif target.kind == "rtu-over-tcp":
            transport = native.RtuOverTcpTransport.connect(target.host, target.port,
                                                           timeout_ms=timeout)
        elif target.kind == "tls":
            transport = native.TlsTransport.connect(target.host, target.port, timeout_ms=timeout,
                                                    **_tls_settings(args))
        else:
            opener = native.AsciiTransport if target.kind == "ascii" else native.RtuTransport
            transport = opener.open(target.device, timeout_ms=timeout, **_serial_settings(args))
    except native.ModbusError as error:
        raise CliError(describe(error, target)) from None
    try:
        _settle_transport(transport, target, args)
    except BaseException:
        transport.close()
        raise
    if target.overlapping:
        transport.set_max_in_flight(args.in_flight)
    return transport


RS485_MODES = {"on-send": {"rts_on_send": True, "rts_after_send": False},
               "after-send": {"rts_on_send": False, "rts_after_send": True}}


def _settle_transport(transport: Any, target: Target, args: argparse.Namespace) -> None:
    """RS-485 (-F, -R) and frame tracing (-v) of `args` on a transport just opened."""
    mode = getattr(args, "rs485", None)
    if mode is not None:
        try:
            transport.set_rs485(True, **RS485_MODES[mode])
        except (native.ModbusError, OSError) as error:
            raise CliError(describe(error, f"{target}: RS-485")) from None
    if getattr(args, "verbose", False):
        trace_frames()
        transport.set_tracing(True)


class _FrameLines(logging.Handler):
    """Each frame traced, as one line on stderr."""

    def emit(self, record: logging.LogRecord) -> None:
        sys.stdout.flush()
        sys.stderr.write(self.format(record) + "\n")
        sys.stderr.flush()


def trace_frames() -> None:
    """Prints the frames the transports trace (the "tessaly" logger at DEBUG) on stderr."""
    logger = logging.getLogger("tessaly")
    if not any(isinstance(handler, _FrameLines) for handler in logger.handlers):
        logger.addHandler(_FrameLines())
    logger.setLevel(logging.DEBUG)
    logger.propagate = False


async def open_async_transport(target: Target, args: argparse.Namespace) -> Any:
    """An asyncio transport to `target`, with the time-out and line settings of `args`."""
    timeout = args.timeout
    transport: Any
    try:
        if target.kind == "tcp":
            transport = await native.AsyncTcpTransport.connect(target.host, target.port,
                                                               timeout_ms=timeout)
        elif target.kind == "rtu-over-tcp":
            transport = await native.AsyncRtuOverTcpTransport.connect(
                target.host, target.port, timeout_ms=timeout)
        elif target.kind == "tls":
            transport = await native.AsyncTlsTransport.connect(
                target.host, target.port, timeout_ms=timeout, **_tls_settings(args))
        else:
            opener = (native.AsyncAsciiTransport if target.kind == "ascii"
                      else native.AsyncRtuTransport)
            transport = await opener.open(target.device, timeout_ms=timeout,
                                          **_serial_settings(args))
    except native.ModbusError as error:
        raise CliError(describe(error, target)) from None
    try:
        _settle_transport(transport, target, args)
    except BaseException:
        await transport.close()
        raise
    return transport
