"""Module-level code that looks at its importer."""
import sys
import warnings

warnings.warn("lib.warned is deprecated", DeprecationWarning, stacklevel=2)
# The frames above the module's body while it runs.
CALLERS = (sys._getframe(1).f_globals.get("__name__"), sys._getframe(2).f_globals.get("__name__"))

