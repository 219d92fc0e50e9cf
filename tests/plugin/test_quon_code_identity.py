"""``pytest --quon`` with class hooks runs code that frameworks compare by
identity, copy and ship as plain pytest does: a decorator that records a
function's code sees the code the function runs (a class decorator above
``@dataclass`` the generated ``__init__``), and project code objects go
through marshal and cloudpickle (tests/plugin/frames_project). An edit of
the dataclass's fields still selects the test that constructs it."""
import pytest

from conftest import WHEELS, make_site
from shop_runs import make_shop

F = "tests/test_frames.py::"
TESTS = {
    "tests/test_frames.py::test_decorated_methods_run_the_code_their_decorator_saw",
    "tests/test_frames.py::test_dataclass_init_is_the_code_its_class_decorator_saw",
    "tests/test_frames.py::test_decorated_nested_function_and_method_of_a_local_class",
    "tests/test_frames.py::test_marshal_round_trip_of_project_code",
    "tests/test_frames.py::test_cloudpickle_of_a_class_made_in_a_function_and_a_function",
}


@pytest.fixture(scope="module")
def pickling_python(tmp_path_factory, stage_dir):
    if not any(WHEELS.glob("cloudpickle-*.whl")):
        pytest.skip("test wheels missing: run scripts/setup")
    return make_site(tmp_path_factory.mktemp("pickling") / "venv", stage_dir, ["cloudpickle"])


def test_frames_and_copies_behave_as_in_plain_pytest(tmp_path_factory, local_daemon, pickling_python):
    run = make_shop(tmp_path_factory, pickling_python, local_daemon, fixture="frames_project", class_hooks=True)
    plain = run.pytest(quon=False)
    assert plain.outcomes == dict.fromkeys(TESTS, "passed"), plain.output[-3000:]
    run.first = run.pytest()
    assert run.first.returncode == 0, run.first.output[-3000:]
    assert run.first.outcomes == plain.outcomes
    assert run.first.job_id, run.first.output[-2000:]
    # The dataclass decorator is import-time code that writes outside the
    # project: an edit of the fields selects every test, the one it breaks
    # among them.
    edited = run.pytest_edited("frames/__init__.py", "    y: int = 0\n", "    y: int = 1\n", "--quon-baseline",
                               run.first.job_id, "--quon-skip-redundant")
    failed = {t for t, o in edited.outcomes.items() if o == "failed"}
    assert failed == {F + "test_dataclass_init_is_the_code_its_class_decorator_saw"}, edited.output[-3000:]
