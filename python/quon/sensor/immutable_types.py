"""The types whose instances the sensor treats as immutable values.

A module-level name bound to an instance of one of these types cannot change
what a test sees through it without being rebound, so the sensor does not
record reads of such names as dependencies on the value. Containers count
only when they cannot be changed in place (``tuple``, ``frozenset``); enum
members' types are left out on purpose, since enum classes may carry mutable
attributes.
"""
import datetime
import decimal
import fractions

_IMMUTABLE_TYPES = (
    frozenset,
    bytes,
    str,
    int,
    float,
    complex,
    bool,
    range,
    type(None),
    tuple,
    decimal.Decimal,
    fractions.Fraction,
    datetime.date,
    datetime.time,
    datetime.datetime,
    datetime.timedelta,
    datetime.timezone,
)


def get_immutable_types() -> tuple[type, ...]:
    """Return the tuple of immutable types the sensor session reads once."""
    return _IMMUTABLE_TYPES
