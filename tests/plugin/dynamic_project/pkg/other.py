"""Reached only through importlib.import_module, by a computed name."""
NAME = "other"
