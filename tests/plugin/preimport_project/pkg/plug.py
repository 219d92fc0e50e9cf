"""A pytest plugin of the project: `-p pkg.plug` imports it, and pkg.core and
pkg.registry with it, before any conftest, and so before the sensor starts."""
from pkg import core, registry  # noqa: F401
