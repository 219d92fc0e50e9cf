"""Which skips at import the record may remember: only a module whose
statements above the skip are imports, a docstring or earlier
``importorskip`` calls, the skip itself one such call ending on the line
pytest reports."""
import pytest

from quon.collect_skips import _MISSING, _only_imports_before

# Source, the line pytest reports the skip at -> whether it may be remembered.
CASES = {
    "imports above": ('"""Doc."""\nimport pytest\nfrom app import (a,\n    b)\nnp = pytest.importorskip("numpy")\n', 5,
                      True),
    "earlier importorskip": ('import pytest\npytest.importorskip("os")\npytest.importorskip("numpy")\n', 3, True),
    "bare name": ("from pytest import importorskip\nimportorskip('numpy')\n", 2, True),
    "call over two lines": ('import pytest\nnp = pytest.importorskip(\n    "numpy")\n', 3, True),
    "call going on after the line": ('import pytest\nnp = pytest.importorskip(\n    "numpy")\n', 2, False),
    "assignment above": ('import pytest\nFLAG = 1\nnp = pytest.importorskip("numpy")\n', 3, False),
    "call above": ('import pytest\nprint("x")\nnp = pytest.importorskip("numpy")\n', 3, False),
    "inside a class body": ('import pytest\nclass T:\n    np = pytest.importorskip("numpy")\n', 3, False),
    "inside an if": ('import os, pytest\nif os.name:\n    pytest.importorskip("numpy")\n', 3, False),
    "not importorskip": ('import pytest\npytest.skip("no", allow_module_level=True)\n', 2, False),
    "second docstring": ('"""One."""\n"""Two."""\nimport pytest\npytest.importorskip("numpy")\n', 4, False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_only_imports_above_the_skip(case):
    source, line, expected = CASES[case]
    assert _only_imports_before(source.encode(), "t.py", line) is expected


@pytest.mark.parametrize("reason, missing", [
    ("Skipped: could not import 'numpy': No module named 'numpy'", "numpy"),
    ("Skipped: could not import 'pandas': No module named 'dateutil'", "dateutil"),
    # A dotted missing name would need its parent imported to be looked up.
    ("Skipped: could not import 'mpl_toolkits.a': No module named 'mpl_toolkits.a'", None),
    ("Skipped: could not import 'x': cannot import name 'y' from 'x'", None),
    ("Skipped: numpy is too old", None),
])
def test_only_pytests_reason_for_a_missing_top_level_module(reason, missing):
    m = _MISSING.match(reason)
    assert (m.group(1) if m else None) == missing
