"""Forwarding the program's ``logging`` records to the sensor.

The records are observed, not handled: ``install`` wraps
``logging.Logger.callHandlers``, through which a logger hands each record it
passes (its level, its filters) to the handlers up its hierarchy, in an
``o3.ObservedCall``: a method with no Python frame of its own, so that the
handlers run below the logger's frame as they would without it. No handler
is added anywhere and no level changes, so the program's own set-up stays as
plain Python has it: ``logging.basicConfig`` still configures a root logger
without handlers, pytest's ``caplog`` sees what it would, and a record no
handler takes still goes to ``logging.lastResort``.

Each record at or above the forwarder's own threshold (WARNING unless
``QUON_USER_LOG_LEVEL`` names another level, by name such as ``INFO`` or by
number; the sensor's own debug and trace switches do not open the program's
debug records to telemetry) goes to ``session.log`` (which redacts
credentials and sends it to the console and to telemetry) with the formatted
exception when it carries one, after the program's handlers had it. A
failure to forward is the sensor's and never reaches the program.
"""
from __future__ import annotations

import logging
import os
import threading
import traceback

from quon.sensor import o3

# Names for the type checker only (which takes any TYPE_CHECKING as true):
# typing is not imported into a program that the sensor follows.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Any

    from quon.sensor.o3 import AppSessionO3, TestSessionO3

DEFAULT_LEVEL = logging.WARNING
LEVEL_ENV = "QUON_USER_LOG_LEVEL"


def user_log_level(environ: Mapping[str, str] = os.environ) -> int:
    """The threshold from the environment, or WARNING when unset or unknown."""
    text = environ.get(LEVEL_ENV, "").strip()
    if not text:
        return DEFAULT_LEVEL
    if text.isdigit():
        return int(text)
    level = logging.getLevelName(text.upper())
    return level if isinstance(level, int) else DEFAULT_LEVEL


class RecordForwarder:
    """Hands records to ``session.log``; at most one per process is installed."""

    def __init__(self, session: TestSessionO3 | AppSessionO3, level: int | None = None) -> None:
        self.session = session
        self.level = user_log_level() if level is None else level
        self._busy = threading.local()

    def forward(self, record: logging.LogRecord) -> None:
        if record.levelno < self.level or getattr(self._busy, "on", False):
            return
        self._busy.on = True  # a record logged while forwarding is not forwarded again
        try:
            exc_dump = None
            if record.exc_info and record.exc_info[0] is not None:
                exc_dump = "".join(traceback.format_exception(*record.exc_info)).rstrip("\n")
            self.session.log(record, exc_dump)
        except Exception:
            pass
        finally:
            self._busy.on = False


# (forwarder, the original callHandlers, its wrapper)
_installed: tuple[RecordForwarder, Any, Any] | None = None


def install(session: TestSessionO3 | AppSessionO3, level: int | None = None) -> RecordForwarder:
    """Forwards the records of every logger to ``session``; replaces an
    earlier forwarder. Returns the forwarder."""
    global _installed
    forwarder = RecordForwarder(session, level)
    if _installed is not None:
        _installed = (forwarder,) + _installed[1:]
        return forwarder
    call_handlers = logging.Logger.callHandlers

    def observe(logger: logging.Logger, record: logging.LogRecord, *args: Any, **kwargs: Any) -> None:
        current = _installed
        if current is not None:
            current[0].forward(record)

    # Called from C, the original runs from the logger's own frame: a
    # formatter that walks the stack to name its caller, handleError's call
    # stack and a handler's traceback see the program's frames only.
    callHandlers = o3.ObservedCall(call_handlers, observe)
    logging.Logger.callHandlers = callHandlers  # type: ignore[method-assign]
    _installed = (forwarder, call_handlers, callHandlers)
    return forwarder


def uninstall(forwarder: RecordForwarder | None = None) -> None:
    """Stops forwarding (only ``forwarder``'s, when given). The original
    method comes back unless something wrapped it after us; our wrapper then
    stays in its chain and forwards nothing."""
    global _installed
    if _installed is None or (forwarder is not None and _installed[0] is not forwarder):
        return
    _, original, wrapper = _installed
    if logging.Logger.__dict__.get("callHandlers") is wrapper:
        logging.Logger.callHandlers = original  # type: ignore[method-assign]
    _installed = None
