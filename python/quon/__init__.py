"""quon: a test-acceleration sensor for pytest.

PYTEST_DONT_REWRITE: a child process that the sensor follows imports this
package at start-up, before pytest (when the child is pytest) sets up its
assertion rewriting; pytest marks every installed plugin's package for
rewriting and would warn of this one as imported too early.
"""

import sys

__version__ = "0.1.0"


def unmark_for_rewrite() -> None:
    """Takes this package off the modules pytest's import hook rewrites.

    pytest rewrites the assertions of every module of an installed plugin's
    distribution (and of a plugin named by ``-p``): it compiles each from its
    source anew on every run where it may not write the result beside it
    (``PYTHONDONTWRITEBYTECODE``, a read-only site directory), some 0.1 s of
    every run for this package, whose code needs no rewritten assertions.
    Called before the package's other modules are imported, and again when
    a later run in the process (pytester's in-process runs) marks it anew.
    The hook's marks are its own attributes: a pytest without them is left
    as it is.
    """
    prefix = __name__ + "."
    for finder in sys.meta_path:
        if type(finder).__name__ != "AssertionRewritingHook":
            continue
        marks = getattr(finder, "_must_rewrite", None)
        cache = getattr(finder, "_marked_for_rewrite_cache", None)
        if not isinstance(marks, set) or not isinstance(cache, dict):
            continue
        ours = {name for name in marks if name == __name__ or name.startswith(prefix)}
        if ours:
            marks.difference_update(ours)
            cache.clear()


unmark_for_rewrite()
