"""Engine errors to Python exceptions and back, through the test-only hooks module."""
import functools
import sys

import pytest


TO_PY = [
    # (engine error made by the hook, exception type, its one argument)
    (("MsgBus", "connect to master", "refused"), OSError, "connect to master: refused"),
    (("Io", "No such file", "reading config"), OSError, "No such file"),
    (("MasterDown", "sending result"), RuntimeError, "Master is Down when sending result"),
    (("Errno", 13, "fork"), RuntimeError, "Error in fork: EACCES: Permission denied"),
    (("Other", "load baselines", "fetch graph", "timed out"), RuntimeError, "load baselines: fetch graph: timed out"),
    (("Module", "pkg.mod"), ImportError, "Module error: Module not found: get_child_module:pkg.mod"),
    (("Signaled",), KeyboardInterrupt, "Process was killed"),
    (("InitFailed",), KeyboardInterrupt, "Process was killed"),
    (("Encoding", "unexpected end of input"), ValueError, "unexpected end of input"),
]


@pytest.mark.parametrize("fields,exc_type,message", TO_PY, ids=[f[0][0] for f in TO_PY])
def test_to_py_err(o3_hooks, fields, exc_type, message):
    with pytest.raises(BaseException) as info:
        o3_hooks.to_py_err(*fields)
    assert type(info.value) is exc_type
    assert info.value.args == (message,)


def _raise(exc):
    def fn():
        raise exc
    return fn


def test_from_py_err_with_traceback(o3_hooks):
    kind, text = o3_hooks.from_py_err(_raise(ValueError("x")))
    assert kind == "Other"
    head, _, tb = text.partition(": Traceback (most recent call last):\n")
    assert head == "ValueError: x"
    assert 'in fn\n' in tb and __file__ in tb


def test_from_py_err_names_the_qualified_type(o3_hooks):
    class Outer:
        class Failure(Exception):
            pass

    _, text = o3_hooks.from_py_err(_raise(Outer.Failure("deep")))
    assert text.startswith("test_from_py_err_names_the_qualified_type.<locals>.Outer.Failure: deep: Traceback")


def test_from_py_err_when_str_fails(o3_hooks):
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    _, text = o3_hooks.from_py_err(_raise(Unprintable()))
    assert ".Unprintable: <exception str() failed>: Traceback" in text


def test_from_py_err_without_traceback(o3_hooks):
    # Raised by C code called from C: no Python frame, so no traceback.
    assert o3_hooks.from_py_err(functools.partial(int, "x")) == (
        "Other", "ValueError: invalid literal for int() with base 10: 'x'")
    assert o3_hooks.from_py_err(lambda: None) is None


class Interrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("exc", [KeyboardInterrupt("x"), Interrupt()])
def test_keyboard_interrupt_becomes_signaled_and_stays_an_interrupt(o3_hooks, exc):
    assert o3_hooks.from_py_err(_raise(exc)) == ("Signaled", "Signaled")
    with pytest.raises(KeyboardInterrupt) as info:
        o3_hooks.through_engine(_raise(exc))
    assert type(info.value) is KeyboardInterrupt
    assert info.value.args == ("Process was killed",)


def test_python_error_through_the_engine_is_a_runtime_error(o3_hooks):
    with pytest.raises(RuntimeError) as info:
        o3_hooks.through_engine(_raise(ValueError("x")))
    (message,) = info.value.args
    assert message.startswith("ValueError: x: Traceback (most recent call last):\n")


def test_carried_exception_comes_back_unchanged(o3_hooks):
    exc = LookupError("kept")
    with pytest.raises(LookupError) as info:
        o3_hooks.carried(_raise(exc), "loading a module")
    assert info.value is exc
    assert info.value.__traceback__ is not None


def test_other_threads(o3_hooks):
    # from_py_err takes the interpreter lock itself; a carried exception may be
    # released on a thread that does not hold it.
    kind, text = o3_hooks.from_py_err_on_thread(_raise(ValueError("t")))
    assert kind == "Other" and text.startswith("ValueError: t: Traceback")
    exc = ValueError("dropped")
    before = sys.getrefcount(exc)
    o3_hooks.drop_carried_on_thread(_raise(exc))
    assert sys.getrefcount(exc) <= before + 1  # the traceback's frame may still hold it
