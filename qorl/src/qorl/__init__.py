"""The local QUON daemon and the `qorl` tool that runs it."""

__version__ = "0.1.0"
