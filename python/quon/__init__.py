"""quon: a test-acceleration sensor for pytest."""

__version__ = "0.1.0"
