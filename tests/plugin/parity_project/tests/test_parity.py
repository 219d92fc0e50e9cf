import sys

from lib import checks
from lib.money import Money

# The frame above a test module's body while it runs.
MODULE_CALLER = sys._getframe(1).f_globals.get("__name__")


def test_list_diff():
    assert [1, 2, 3] == [1, 2, 4]


def test_rewritten_helper():
    checks.check_pair({"a": 1}, {"a": 2})


def test_assertrepr_compare_hook():
    assert Money(1) == Money(2)


class C:
    def __init__(self, x):
        self.x = x


def test_hash_lifetime():
    # The rewritten assert keeps the first object alive while the second is
    # made, so the two never share an address.
    assert hash(C(1)) != hash(C(1))


def test_module_caller():
    assert MODULE_CALLER == "_pytest.assertion.rewrite"


def test_import_time_frames(recwarn):
    import lib.warned

    w = recwarn.pop(DeprecationWarning)
    assert w.filename == __file__
    assert lib.warned.CALLERS == ("importlib._bootstrap", "importlib._bootstrap_external")


def test_file_spec_error_frames():
    # What the import system's function raises shows its frames and the
    # caller's, nothing in between.
    import importlib.util
    import traceback

    try:
        importlib.util.spec_from_file_location("by_path", 5)
    except TypeError as e:
        files = [f.filename for f in traceback.extract_tb(e.__traceback__)]
    assert files[0] == __file__ and files[1:] and all("importlib" in f for f in files[1:]), files
