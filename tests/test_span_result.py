"""The extension's SpanResult class, on every supported interpreter."""
import pytest

o3 = pytest.importorskip("quon.sensor.o3")
SpanResult = o3.SpanResult

NAMES = [
    "NOT_SET", "OK", "FAILED", "ERROR", "SKIPPED_IN_CODE", "KILLED", "XPASS", "XFAIL",
    "SKIPPED_BY_CONFIG", "INTERNAL_ERROR", "OK_FLAKY", "SKIPPED_AUTO",
]


@pytest.mark.parametrize("number,name", list(enumerate(NAMES)))
def test_names_numbers_and_repr(number, name):
    value = getattr(SpanResult, name)
    assert type(value) is SpanResult
    assert int(value) == number
    assert repr(value) == f"SpanResult.{name}"


def test_skipped_auto_is_the_cores_skipped_redundant():
    assert int(SpanResult.SKIPPED_AUTO) == 11
    assert not hasattr(SpanResult, "SKIPPED_REDUNDANT")


def test_no_member_for_12():
    assert not hasattr(SpanResult, "SKIPPED_AFTER_ERROR")
    members = [n for n in dir(SpanResult) if not n.startswith("_")]
    assert sorted(members) == sorted(NAMES)
    assert sorted(int(getattr(SpanResult, n)) for n in members) == list(range(12))


def test_each_access_is_a_new_equal_instance():
    a, b = SpanResult.OK, SpanResult.OK
    assert a is not b
    assert a == b
    assert not (a != b)
    assert SpanResult.OK != SpanResult.FAILED
    assert not (SpanResult.OK == SpanResult.FAILED)
    # Through an instance too.
    assert SpanResult.OK.FAILED == SpanResult.FAILED


def test_comparisons_with_other_types_and_ordering():
    assert not (SpanResult.OK == 1)
    assert SpanResult.OK != 1
    assert (1 == SpanResult.OK) is False
    assert SpanResult.OK.__eq__(1) is NotImplemented
    assert SpanResult.OK.__lt__(SpanResult.FAILED) is NotImplemented
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"SpanResult.OK {op} SpanResult.FAILED")
    with pytest.raises(TypeError):
        SpanResult.OK < 2


def test_plain_class_without_constructor_or_hash():
    assert SpanResult.__bases__ == (object,)
    assert SpanResult.__doc__ == ""
    assert SpanResult.__name__ == "SpanResult"
    with pytest.raises(TypeError):
        SpanResult()
    with pytest.raises(TypeError):
        hash(SpanResult.OK)
    with pytest.raises(TypeError):
        {SpanResult.OK}


def test_class_attribute_cannot_make_a_foreign_object():
    # The attribute's __get__ always builds a SpanResult, whatever owner it is given.
    descr = SpanResult.__dict__["OK"]
    assert type(descr.__get__(None, int)) is SpanResult


def test_instances_release_their_class():
    import sys

    before = sys.getrefcount(SpanResult)
    values = [SpanResult.OK for _ in range(100)]
    assert sys.getrefcount(SpanResult) >= before + 100
    del values
    assert sys.getrefcount(SpanResult) == before
