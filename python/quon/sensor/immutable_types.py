"""The types whose instances the sensor treats as immutable values.

A module-level name bound to an instance of one of these types cannot change
what a test sees through it without being rebound, so the sensor does not
record reads of such names as dependencies on the value. Containers count
only when they cannot be changed in place (``tuple``, ``frozenset``); enum
members' types are left out on purpose, since enum classes may carry mutable
attributes.

The library's types are named by module and name: the sensor looks each one
up once the program has imported its module (no instance exists before
that), so that a program the sensor follows gets none of these modules
imported for its sake.
"""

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
)

_LIBRARY_TYPES = (
    ("decimal", "Decimal"),
    ("fractions", "Fraction"),
    ("datetime", "date"),
    ("datetime", "time"),
    ("datetime", "datetime"),
    ("datetime", "timedelta"),
    ("datetime", "timezone"),
)


def get_immutable_types() -> tuple[type, ...]:
    """The built-in immutable types, which the sensor session reads once."""
    return _IMMUTABLE_TYPES


def get_library_types() -> tuple[tuple[str, str], ...]:
    """The library's immutable types, as (module, name)."""
    return _LIBRARY_TYPES
