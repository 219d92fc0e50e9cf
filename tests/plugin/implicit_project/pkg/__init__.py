from pkg.zones import get_zone, make_zone


def __getattr__(name):
    # The version is looked up lazily; every other missing name stays missing
    # (pytest looks up "pytest_plugins" and "setup_module" on the package
    # while it sets up the tests inside it).
    if name == "__version__":
        return "1.0"
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
