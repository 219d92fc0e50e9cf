import lib.plugins  # noqa: F401  (fills the registries)
