"""A project that is its own pytest plugin (found by entry point, or named
with ``-p`` in its ``addopts``) runs that plugin, and what it imports, before
the sensor starts: those modules count as used as a whole by every test. A
rerun without change runs nothing; a change of such a module (a function's
body, its import-time code, a hook it gains), or of a module imported later
that one of them names, runs every test; a change of a module imported later
that none of them names runs the tests that ran it; so does an edit of a
data file of the project, or a file added to it (what they read as they
were imported is not known)."""
import pytest

from test_quon_runs import PROBES, shop_of_files

FILES = {
    "pkg/__init__.py": "",
    "pkg/core.py": "def total(items):\n    return sum(items)\n",
    "pkg/helper.py": "def scale(x):\n    return x * 10\n",
    "pkg/extra.py": "def double(x):\n    return x * 2\n",
    # The plugin: a fixture, a constant its import sets, a function that
    # imports a module of the project only when a test calls it.
    "pkg/plug.py": ("import pytest\n\nfrom pkg import core\n\nOFFSET = 0\n\n\n"
                    "@pytest.fixture\ndef scaled():\n    from pkg import helper\n\n"
                    "    return helper.scale(2) + OFFSET\n"),
    "tests/test_core.py": "from pkg.core import total\n\n\ndef test_total():\n    assert total([1, 2]) == 3\n",
    "tests/test_scaled.py": "def test_scaled(scaled):\n    assert scaled == 20\n",
    "tests/test_other.py": "def test_unrelated():\n    assert True\n",
    "tests/test_extra.py": "from pkg.extra import double\n\n\ndef test_double():\n    assert double(2) == 4\n",
}
LOADS = {
    "addopts": {"pytest.ini": "[pytest]\naddopts = -p pkg.plug\n"},
    # A distribution's metadata on sys.path (the project's directory, first
    # under ``python -m pytest``) is what an installed plugin leaves.
    "entry point": {"shop_plug-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: shop-plug\nVersion: 1.0\n",
                    "shop_plug-1.0.dist-info/entry_points.txt": "[pytest11]\nshop_plug = pkg.plug\n"},
}
TOTAL, SCALED, OTHER, EXTRA = ("tests/test_core.py::test_total", "tests/test_scaled.py::test_scaled",
                               "tests/test_other.py::test_unrelated", "tests/test_extra.py::test_double")
# The plugin also holds a list that tests fill and read through its
# functions; a value that a test puts there comes from a module imported later.
STATE = {
    "pkg/values.py": "VALUE = 1\n",
    "pkg/plug.py": FILES["pkg/plug.py"] + ("\n\n_SEEN = []\n\n\ndef remember(x):\n    _SEEN.append(x)\n\n\n"
                                          "def seen():\n    return list(_SEEN)\n"),
    "tests/test_put.py": "from pkg import plug, values\n\n\ndef test_put():\n    plug.remember(values.VALUE)\n",
    "tests/test_seen.py": "from pkg import plug\n\n\ndef test_seen():\n    assert plug.seen() == [1]\n",
}
PUT, SEEN = "tests/test_put.py::test_put", "tests/test_seen.py::test_seen"


@pytest.fixture(scope="module", params=sorted(LOADS))
def plugin_shop(request, tmp_path_factory, local_daemon, site_python):
    files = dict(FILES, **LOADS[request.param])
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "preimport-src", files)
    run.first = run.pytest("--quon-workers", "1")
    return run


def test_a_rerun_without_change_runs_nothing(plugin_shop):
    first = plugin_shop.first
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == dict.fromkeys((TOTAL, SCALED, OTHER, EXTRA), "passed"), first.output[-3000:]
    assert "ran before the sensor started" in first.output or not PROBES, first.output[-3000:]
    assert "runs without the sensor" not in first.output, first.output[-3000:]
    again = plugin_shop.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    if PROBES:
        assert again.ran == set(), again.output[-3000:]


EVERY = None  # every test the plain run ran


@pytest.mark.parametrize("path, old, new, failing, ran", [
    # The plugin's own import runs every test: a function's body of a module
    # it imported, its import-time code, a hook it gains.
    ("pkg/core.py", "return sum(items)", "return sum(items) + 1", {TOTAL}, EVERY),
    ("pkg/plug.py", "OFFSET = 0", "OFFSET = 1", {SCALED}, EVERY),
    ("pkg/plug.py", "OFFSET = 0\n", "OFFSET = 0\n\n\ndef pytest_collection_modifyitems(items):\n"
     "    items[:] = [i for i in items if 'unrelated' not in i.nodeid]\n", set(), EVERY),
    # A module imported later, which the plugin's fixture names: which tests
    # ran the fixture's code is not known, so every test runs.
    ("pkg/helper.py", "x * 10", "x * 11", {SCALED}, EVERY),
    # A module imported later that no module run without probes names: only
    # its test.
    ("pkg/extra.py", "x * 2", "x * 3", {EXTRA}, {EXTRA}),
])
def test_an_edit_runs_the_tests_that_used_it(plugin_shop, path, old, new, failing, ran):
    assert_edit_runs(plugin_shop, path, old, new, failing, ran)


def test_state_the_plugin_holds_chains_the_tests_that_may_use_it(tmp_path_factory, local_daemon, site_python):
    """A value that a test leaves in the plugin's list, read by a later test
    through the plugin's function: what either used of the plugin is not
    known, so every test that follows the edited one in its worker runs."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "preimport-state",
                        dict(FILES, **LOADS["addopts"], **STATE))
    run.first = run.pytest("--quon-workers", "1")
    assert run.first.returncode == 0, run.first.output[-3000:]
    later = {t for t in run.first.ran if t > "tests/test_put.py"}
    assert SEEN in later
    assert_edit_runs(run, "pkg/values.py", "VALUE = 1", "VALUE = 2", {SEEN}, {PUT} | later)


# The plugin reads files of the project as it is imported, before the
# sensor can see a read: a number, and the names in a directory.
READS = {
    "pkg/plug.py": FILES["pkg/plug.py"] + ("\n\nimport os\n\n_HERE = os.path.dirname(__file__)\n"
                                          "with open(os.path.join(_HERE, 'limit.txt')) as f:\n"
                                          "    LIMIT = int(f.read())\n"
                                          "NAMES = sorted(os.listdir(os.path.join(_HERE, 'names')))\n"),
    "pkg/limit.txt": "20\n",
    "pkg/names/a.txt": "",
    "tests/test_limit.py": "from pkg import plug\n\n\ndef test_limit():\n    assert plug.LIMIT == 20\n",
    "tests/test_names.py": "from pkg import plug\n\n\ndef test_names():\n    assert plug.NAMES == ['a.txt']\n",
}
LIMIT, NAMES = "tests/test_limit.py::test_limit", "tests/test_names.py::test_names"


def test_files_the_plugin_read_as_it_was_imported_run_every_test(tmp_path_factory, local_daemon, site_python):
    """What the plugin read as it was imported is not known: an edit of a
    data file of the project, or a file added to it, runs every test; a
    rerun without change runs nothing."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "preimport-reads",
                        dict(FILES, **LOADS["addopts"], **READS))
    run.first = run.pytest("--quon-workers", "1")
    assert run.first.returncode == 0, run.first.output[-3000:]
    again = run.pytest("--quon-baseline", run.first.job_id, "--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    if PROBES:
        assert again.ran == set(), again.output[-3000:]
    assert_edit_runs(run, "pkg/limit.txt", "20", "21", {LIMIT}, EVERY)
    (run.root / "pkg" / "names" / "b.txt").write_text("")
    try:
        plain = run.pytest(quon=False)
        res = run.pytest("--quon-workers", "1", "--quon-baseline", run.first.job_id, "--quon-skip-redundant")
    finally:
        run.restore()
    for r in (plain, res):
        assert {t for t, o in r.outcomes.items() if o == "failed"} == {NAMES}, r.output[-3000:]
    assert res.ran == plain.ran, res.output[-3000:]


def assert_edit_runs(plugin_shop, path, old, new, failing, ran):
    """Plain pytest and a 1-worker ``--quon`` run fail the ``failing`` tests
    after the edit; the latter runs the tests ``ran`` (EVERY: those plain
    pytest ran)."""
    plain = plugin_shop.pytest_edited(path, old, new, quon=False)
    assert {t for t, o in plain.outcomes.items() if o == "failed"} == failing, plain.output[-3000:]
    res = plugin_shop.pytest_edited(path, old, new, "--quon-workers", "1", "--quon-baseline",
                                    plugin_shop.first.job_id, "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == failing, res.output[-3000:]
    if ran is EVERY:
        assert res.ran == plain.ran, res.output[-3000:]
    elif PROBES:
        assert res.ran == ran, res.output[-3000:]
