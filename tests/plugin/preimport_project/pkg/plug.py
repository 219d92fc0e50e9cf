"""A pytest plugin of the project: `-p pkg.plug` imports it, and pkg.core
with it, before any conftest, and so before the sensor starts."""
from pkg import core  # noqa: F401
