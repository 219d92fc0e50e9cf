"""Forwarding the program's ``logging`` records to the sensor.

``SensorLogHandler`` hands each record to ``session.log`` (which redacts
credentials and sends the record to the console and to telemetry), with the
formatted exception when the record carries one. It keeps its own level
threshold, WARNING unless ``QUON_USER_LOG_LEVEL`` names another (a level name
such as ``INFO`` or a number): the sensor's own debug and trace switches do
not open the program's debug records to telemetry.
"""
import logging
import os
import traceback

DEFAULT_LEVEL = logging.WARNING
LEVEL_ENV = "QUON_USER_LOG_LEVEL"


def user_log_level(environ=os.environ):
    """The threshold from the environment, or WARNING when unset or unknown."""
    text = environ.get(LEVEL_ENV, "").strip()
    if not text:
        return DEFAULT_LEVEL
    if text.isdigit():
        return int(text)
    level = logging.getLevelName(text.upper())
    return level if isinstance(level, int) else DEFAULT_LEVEL


class SensorLogHandler(logging.Handler):
    def __init__(self, session, level=None):
        super().__init__(user_log_level() if level is None else level)
        self._session = session

    def emit(self, record):
        exc_dump = None
        if record.exc_info and record.exc_info[0] is not None:
            exc_dump = "".join(traceback.format_exception(*record.exc_info)).rstrip("\n")
        try:
            self._session.log(record, exc_dump)
        except Exception:
            self.handleError(record)


def install(session, logger=None, level=None):
    """Adds a handler for ``session`` to ``logger`` (the root logger by default)."""
    handler = SensorLogHandler(session, level)
    (logger or logging.getLogger()).addHandler(handler)
    return handler
