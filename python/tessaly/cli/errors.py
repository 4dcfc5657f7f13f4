"""Failures as the command line reports them: one line of text and an exit status."""

from __future__ import annotations

import errno
import os
import socket
from typing import TYPE_CHECKING

from .. import _tessaly as native

if TYPE_CHECKING:
    from .targets import Target

# Exception codes a device answers with, by name.
EXCEPTION_NAMES = {
    1: "illegal function",
    2: "illegal data address",
    3: "illegal data value",
    4: "server device failure",
    5: "acknowledge",
    6: "server device busy",
    7: "negative acknowledge",
    8: "memory parity error",
    10: "gateway path unavailable",
    11: "gateway target device failed to respond",
}


class CliError(Exception):
    """A failure the command reports as one line on stderr, with an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


class UsageError(CliError):
    """Arguments that do not make sense together (exit status 2, as argparse's own)."""

    def __init__(self, message: str) -> None:
        super().__init__(message, 2)


def exception_text(code: int) -> str:
    """'exception 2 (illegal data address)'."""
    name = EXCEPTION_NAMES.get(code)
    return f"exception {code} ({name})" if name else f"exception {code}"


def device_exception_code(error: BaseException) -> int | None:
    """The exception code a device answered with: the exception's `exception_code` where it has
    one, else the second of its args (None when neither is an int)."""
    code = getattr(error, "exception_code", None)
    if isinstance(code, int):
        return code
    args = getattr(error, "args", ())
    return args[1] if len(args) > 1 and isinstance(args[1], int) else None


def _os_reason(cause: BaseException) -> str | None:
    if isinstance(cause, socket.gaierror):
        return cause.strerror or str(cause)
    if isinstance(cause, OSError):
        if cause.errno is not None:
            return cause.strerror or os.strerror(cause.errno)
        return str(cause)
    return None


def describe(error: BaseException, target: Target | str | None = None, timeout: int | None = None,
             ) -> str:
    """One line that says what went wrong, for people."""
    where = f"{target}: " if target is not None else ""
    if isinstance(error, native.ModbusDeviceException):
        code = device_exception_code(error)
        if code is not None:
            return f"{where}the device answered {exception_text(code)}"
        return f"{where}the device answered with an exception ({error})"
    if isinstance(error, native.ModbusTimeout):
        after = f" within {timeout} ms" if timeout is not None else ""
        return f"{where}time-out: no answer{after}"
    cause = error.__cause__
    reason = _os_reason(cause) if cause is not None else None
    if isinstance(error, native.ModbusConnectionError):
        if reason is not None:
            if isinstance(cause, OSError) and cause.errno == errno.EBUSY:
                reason += " (another program holds the line)"
            return f"{where}{reason}"
        if error.args and error.args[0] == "ConnectionClosed":
            return f"{where}the connection was closed"
        return f"{where}connection failed ({error})"
    if isinstance(error, native.ModbusConfigError) and reason is not None:
        text = str(error)
        return f"{where}{text}" if reason in text else f"{where}{text}: {reason}"
    if isinstance(error, OSError) and error.errno is not None:
        name = f"{error.filename}: " if error.filename else where
        return f"{name}{_os_reason(error)}"
    text = str(error) or type(error).__name__
    if reason is not None and reason not in text:
        text += f" ({reason})"
    return f"{where}{text}"
