"""Running a server or a gateway in the foreground until Ctrl-C or SIGTERM stops it."""

from __future__ import annotations

import signal
import sys
from collections.abc import Callable
from typing import Any

from .errors import CliError, describe
from .output import say


def _raise_interrupt(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def serve_until_stopped(server: Any, lines: list[str], errors: tuple[type[BaseException], ...],
                        where: Callable[[], Any]) -> int:
    """Prints `lines`, then serves until Ctrl-C or SIGTERM and prints "stopped". A failure of
    one of `errors` ends as one line, after `where()`."""
    signal.signal(signal.SIGTERM, _raise_interrupt)  # SIGTERM stops a server as Ctrl-C does
    try:
        for line in lines:
            say(line)
        with server:
            server.serve_forever()
    except KeyboardInterrupt:
        if sys.stdout.isatty():
            say("")  # past the "^C" the terminal echoed
    except errors as error:
        raise CliError(describe(error, where())) from None
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    say("stopped")
    return 0
