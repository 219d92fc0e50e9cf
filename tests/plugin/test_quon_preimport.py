"""A project module imported before the sensor starts (by a pytest plugin of
the project named with ``-p``, as by pytest itself or a start-up hook) ran
without probes, so what the tests use of it was never recorded: a change of
it selects every test that reaches it (tests/plugin/preimport_project). A
module that a registry imports by name (loading its members on first use
and keeping them), with probes or without, reaches every test that takes
them from the registry."""
import pytest

from shop_runs import make_shop

PLUGIN = ("-p", "pkg.plug")


@pytest.fixture(scope="module")
def preimport(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="preimport_project", vcs="local")
    run.first = run.pytest(*PLUGIN)
    return run


def test_edit_of_a_module_imported_before_the_sensor_selects_its_tests(preimport):
    first = preimport.first
    assert first.outcomes == {"tests/test_core.py::test_total": "passed",
                              "tests/test_kind_by_name.py::test_double": "passed",
                              "tests/test_kind_by_name.py::test_triple": "passed",
                              "tests/test_kind_by_name.py::test_quad": "passed",
                              "tests/test_kind_by_name.py::test_penta": "passed",
                              "tests/test_kinds.py::test_listed[Kind0]": "passed",
                              "tests/test_kinds.py::test_listed[Kind1]": "passed",
                              "tests/test_kinds.py::test_listed[Kind2]": "passed",
                              "tests/test_kinds.py::test_listed[Kind3]": "passed",
                              "tests/test_other.py::test_unrelated": "passed"}, first.output[-3000:]
    assert first.job_id, first.output[-2000:]
    res = preimport.pytest_edited("pkg/core.py", "return sum(items)", "return sum(items) + 1", *PLUGIN,
                                  "--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert res.outcomes.get("tests/test_core.py::test_total") == "failed", res.output[-3000:]


@pytest.fixture(scope="module")
def with_probes(tmp_path_factory, local_daemon, site_python):
    """The same project without the plugin: the registry runs with probes."""
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="preimport_project", vcs="local")
    run.first = run.pytest()
    assert run.first.job_id, run.first.output[-2000:]
    return run


@pytest.mark.parametrize("plugin", [True, False], ids=["registry-before-the-sensor", "registry-with-probes"])
@pytest.mark.parametrize("kind, failing", [
    ("double", {"tests/test_kinds.py::test_listed[Kind0]", "tests/test_kind_by_name.py::test_double"}),
    ("triple", {"tests/test_kinds.py::test_listed[Kind1]", "tests/test_kind_by_name.py::test_triple"}),
    ("quad", {"tests/test_kinds.py::test_listed[Kind2]", "tests/test_kind_by_name.py::test_quad"}),
    ("penta", {"tests/test_kinds.py::test_listed[Kind3]", "tests/test_kind_by_name.py::test_penta"}),
])
def test_a_module_imported_by_name_for_a_registry_reaches_its_users(request, plugin, kind, failing):
    # pkg.registry imports the kind (with `__import__`, importlib's
    # `import_module` for "triple", `__import__` with what an import
    # statement passes for "quad", importlib's `import_module` as the
    # registry bound it when it was imported for "penta") while the collection of
    # tests/test_kinds.py runs, and keeps its class: a test elsewhere takes
    # it from there by name, on whichever worker. What the class statement
    # ran (its factor) reaches both, whether the registry ran before the
    # sensor started (the plugin imports it) or with probes.
    run = request.getfixturevalue("preimport" if plugin else "with_probes")
    args = PLUGIN if plugin else ()
    res = run.pytest_edited("pkg/kind_%s.py" % kind, "return n", "return n + 1", *args,
                            "--quon-baseline", run.first.job_id, "--quon-skip-redundant")
    failed = {t for t, o in res.outcomes.items() if o == "failed"}
    assert failed == failing, res.output[-3000:]
