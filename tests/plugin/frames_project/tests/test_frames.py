import marshal
import pickle
import types

import pytest

import frames


def test_decorated_methods_run_the_code_their_decorator_saw():
    assert frames.Context().ok and frames.Context().call()
    assert frames.Factory().ok


def test_dataclass_init_is_the_code_its_class_decorator_saw():
    point = frames.Point(2)
    assert point.ok and (point.x, point.y) == (2, 0)


def test_decorated_nested_function_and_method_of_a_local_class():
    assert frames.outer()
    assert frames.make_local()().run()


def test_marshal_round_trip_of_project_code():
    for fn, args, want in ((frames.add, (2, 3), 5), (frames.outer, (), True)):
        copy = types.FunctionType(marshal.loads(marshal.dumps(fn.__code__)), vars(frames))
        assert copy(*args) == want


def test_cloudpickle_of_a_class_made_in_a_function_and_a_function():
    cloudpickle = pytest.importorskip("cloudpickle")
    cls = pickle.loads(cloudpickle.dumps(frames.make_local()))
    assert cls().total(2) == 5
    # By value, as for a function of a module that is not importable by name.
    cloudpickle.register_pickle_by_value(frames)
    try:
        add = pickle.loads(cloudpickle.dumps(frames.add))
    finally:
        cloudpickle.unregister_pickle_by_value(frames)
    assert add is not frames.add and add(2, 3) == 5
