"""``pytest --quon`` on the fixture project (tests/plugin/shop_project), against
the local daemon: the first run records a baseline and matches plain pytest;
after an edit only the tests the edit reaches run, the rest are skipped as
redundant; failures, reruns of failed tests, worker counts, a test's Python
child process and the selection dry run.

One copy of the project serves the whole module: every edit is undone after
its test, and every selecting run names the first run's job as its baseline,
so the tests do not depend on each other's runs.
"""
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from ports import reserve_port  # tests/servers, put on the path by conftest
from shop_runs import ShopRun, clean_env, make_shop

PROBES = sys.version_info < (3, 13)

# What each test of the project uses, beyond its own module: its part of the
# project's call graph (functions, fixtures, module constants, classes,
# dynamically imported modules, files run in a child process). A class-level
# statement belongs to the class every instance is made from: a test that
# makes a Cart uses "Cart".
P, C, S, M = "tests/test_prices.py::", "tests/test_cart.py::", "tests/test_stock.py::", "tests/test_misc.py::"
USES = {
    P + "test_net": {"net"},
    P + "test_gross": {"net", "gross", "TAX_RATE"},
    P + "test_tax": {"fixture tax", "TAX_RATE"},
    **{P + "test_net_values[%s]" % v: {"net"} for v in ("1-1", "1.5-1.5", "2.345-2.35", "0-0", "10.001-10.0")},
    C + "TestCart::test_empty": {"fixture cart", "Cart"},
    C + "TestCart::test_add": {"fixture cart", "Cart"},
    C + "TestCart::test_total": {"fixture cart", "Cart", "net", "gross", "TAX_RATE"},
    C + "TestCart::test_discount": {"Cart"},
    C + "TestCart::test_shared": {"fixture shared_cart", "Cart"},
    C + "test_catalog": {"fixture catalog"},
    **{S + "test_available[%s]" % v: {"level"} for v in ("apple-True", "pear-False", "kiwi-False")},
    S + "test_level": {"level"},
    "tests/test_formats.py::test_render": {"plain.render"},
    "tests/test_formats.py::test_render_empty": {"plain.render"},
    "tests/test_formats.py::test_render_patched": {"plain.render"},
    "tests/test_models.py::test_item_label": {"Item", "Item.label"},
    "tests/test_models.py::test_item_copies_and_pickles": {"Item"},
    M + "test_rounding": set(),
    M + "test_platform": set(),
    M + "test_label": {"fixture label", "make_label"},
    M + "test_currency": {"fixture currency"},
    M + "test_legacy": {"legacy"},
    M + "test_pure": set(),
    "tests/test_script.py::test_script": {"script.py", "net"},
    **{"tests/test_math.py::test_square[%d]" % n: set() for n in range(5)},
}


def affected(symbol):
    return {t for t, uses in USES.items() if symbol in uses}


@pytest.fixture(scope="module")
def shop(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon)
    run.plain = run.pytest(quon=False)
    run.first = run.pytest()
    return run


def test_first_run_matches_plain_pytest(shop):
    first, plain = shop.first, shop.plain
    assert first.returncode == plain.returncode == 0, first.output[-3000:]
    assert len(plain.outcomes) == len(USES) >= 30
    assert first.outcomes == plain.outcomes
    assert first.outcomes[M + "test_rounding"] == "xfailed"
    assert first.outcomes[M + "test_platform"] == "skipped"
    assert first.job_id, first.output[-2000:]


def test_without_quon_nothing_changes(shop):
    """The plugin loaded but not asked for leaves the run as it is."""
    res = shop.pytest("-p", "quon.plugin", quon=False)
    assert res.outcomes == shop.plain.outcomes
    assert "QUON" not in res.output


EDITS = [
    # (what, file, old text, new text, symbol the edit changes)
    ("function", "shop/prices.py", "return round(x, 2)", "return round(x, 2) + 0", "net"),
    ("fixture", "tests/conftest.py", "return Cart()\n", "return Cart() if True else None\n", "fixture cart"),
    ("conftest helper", "tests/conftest.py", 'return "[" + text + "]"', 'return "[" + text + "]" + ""', "make_label"),
    ("module constant", "shop/prices.py", "TAX_RATE = 0.2", "TAX_RATE = 0.2 + 0", "TAX_RATE"),
    ("class attribute", "shop/cart.py", "DISCOUNT = 0.0", "DISCOUNT = 0.0 + 0", "Cart"),
    ("dynamic import", "shop/formats/plain.py", 'return ", ".join(items)', 'return ", ".join(list(items))',
     "plain.render"),
    ("child process script", "script.py", "print(prices.net(", "print(0 + prices.net(", "script.py"),
    ("dataclass method", "shop/models.py", 'return "%s (%s)"', 'return "" + "%s (%s)"', "Item.label"),
]


@pytest.mark.parametrize("what,path,old,new,symbol", EDITS, ids=[e[0] for e in EDITS])
def test_edit_runs_the_tests_it_reaches(shop, what, path, old, new, symbol):
    res = shop.pytest_edited(path, old, new, "--quon-baseline", shop.first.job_id, "--quon-skip-redundant")
    assert res.returncode == 0, res.output[-3000:]
    if not PROBES:
        # Without probes nothing can be known to be redundant.
        assert res.ran == set(USES), res.output[-3000:]
        return
    assert res.ran == affected(symbol), res.output[-3000:]
    skipped = len(USES) - len(res.ran)
    assert "quon: %d tests skipped as redundant" % skipped in res.output


def test_redundant_count_is_what_the_selection_skipped(shop):
    """Tests deselected by -k did not run, but not as redundant."""
    shop.edit("shop/prices.py", "return round(x, 2)", "return round(x, 2) + 0")
    try:
        res = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant", "-k", "not test_net_values")
    finally:
        shop.restore()
    assert res.returncode == 0, res.output[-3000:]
    if PROBES:
        assert res.ran == {t for t in affected("net") if "test_net_values" not in t}, res.output[-3000:]
        assert "quon: %d tests skipped as redundant" % (len(USES) - len(affected("net"))) in res.output


def test_a_test_the_change_reached_that_k_left_out_runs_in_the_next_run(shop):
    """-k left out a test that the change reached: it never ran against the
    change, so the job of that run does not stand for it (its coverage in the
    baseline is of the old sources), and the next run against that job runs
    it."""
    shop.edit("shop/prices.py", "return round(x, 2)", "return round(x, 2) + 0")
    try:
        left_out = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant", "-k",
                               "not test_net_values")
        assert left_out.returncode == 0, left_out.output[-3000:]
        assert left_out.job_id, left_out.output[-2000:]
        res = shop.pytest("--quon-baseline", left_out.job_id, "--quon-skip-redundant")
    finally:
        shop.restore()
    assert res.returncode == 0, res.output[-3000:]
    net_values = {t for t in affected("net") if "test_net_values" in t}
    assert net_values and net_values <= res.ran, res.output[-3000:]


def test_new_test_file_runs(shop):
    (shop.root / "tests" / "test_new.py").write_text("from shop import stock\n\n\ndef test_new():\n"
                                                      "    assert stock.level('pear') == 0\n")
    try:
        res = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant")
    finally:
        shop.restore()
    assert res.returncode == 0, res.output[-3000:]
    assert "tests/test_new.py::test_new" in res.ran
    if PROBES:
        assert res.ran == {"tests/test_new.py::test_new"}


# Test files the selection cannot know (the analysis cannot load them): each
# goes to pytest, which reports its collection error and stops with status 2
# as a plain run does.
UNKNOWN_TEST_FILES = [
    # (case, file, text or bytes (None: an edit of the file))
    ("new file with a syntax error", "tests/test_broken.py", "def test_x(:\n    pass\n"),
    ("existing file made unparsable", "tests/test_stock.py", None),
    ("new file not UTF-8", "tests/test_bytes.py", b"def test_x():\n    assert '\xe9'\n"),
]


@pytest.mark.parametrize("case,rel,text", UNKNOWN_TEST_FILES, ids=[c[0] for c in UNKNOWN_TEST_FILES])
def test_test_files_unknown_to_the_selection_go_to_pytest(shop, case, rel, text):
    if text is None:
        shop.edit(rel, "def test_level():", "def test_level(:")
    elif isinstance(text, bytes):
        (shop.root / rel).write_bytes(text)
    else:
        (shop.root / rel).write_text(text)
    try:
        plain = shop.pytest(quon=False)
        res = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant")
    finally:
        shop.restore()
    assert plain.returncode == 2, plain.output[-3000:]
    assert res.returncode == 2, res.output[-3000:]
    assert "INTERNALERROR" not in res.output, res.output[-3000:]
    assert "ERROR collecting %s" % rel in res.output, res.output[-3000:]
    assert "SyntaxError" in res.output and "1 error" in res.output, res.output[-3000:]
    assert "skipped as redundant" not in res.output  # nothing ran


def shop_of_files(tmp_path_factory, python, home, name, files):
    """A shop (``make_shop``) of the project made of ``files`` (relative
    path -> text)."""
    src = tmp_path_factory.mktemp(name)
    for rel, text in files.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    return make_shop(tmp_path_factory, python, home, fixture=src)


def test_doctest_text_files_run_and_are_always_selected(tmp_path_factory, local_daemon, site_python):
    """A doctest text file is no Python module: its test runs in every run
    (no change can be traced to it), so an edit of the text is never missed,
    while the unaffected test module is left out."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "doc-src", {
        "app/__init__.py": "",
        "app/calc.py": "def add(a, b):\n    return a + b\n",
        "tests/test_calc.py": "from app import calc\n\n\ndef test_add():\n    assert calc.add(1, 2) == 3\n",
        "tests/test_calc.txt": ">>> from app import calc\n>>> calc.add(2, 2)\n4\n",
    })
    glob = ("--doctest-glob", "test*.txt")
    doc, unit = "tests/test_calc.txt::test_calc.txt", "tests/test_calc.py::test_add"
    first = run.pytest(*glob)
    assert first.returncode == 0, first.output[-3000:]
    assert "INTERNALERROR" not in first.output
    assert first.outcomes == {doc: "passed", unit: "passed"}, first.output[-3000:]
    again = run.pytest(*glob, "--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    if PROBES:
        assert again.ran == {doc}, again.output[-3000:]
    run.edit("tests/test_calc.txt", "\n4\n", "\n5\n")
    edited = run.pytest(*glob, "--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert edited.returncode == 1, edited.output[-3000:]
    assert edited.outcomes[doc] == "failed", edited.output[-3000:]


# A conftest's collector of ".case" files (the suffixes it takes are read
# from cases.cfg as it looks at each file) whose items read their file and
# the expected output beside it as they are made (as golden-file suites do),
# and compare what the project makes of the one with the other.
CASE_COLLECTOR = ("import pytest\n\nfrom app import text\n\n\n"
                  "def pytest_collect_file(parent, file_path):\n"
                  "    if file_path.suffix in (file_path.parent / 'cases.cfg').read_text().split():\n"
                  "        return CaseFile.from_parent(parent, path=file_path)\n\n\n"
                  "class CaseFile(pytest.File):\n"
                  "    def collect(self):\n"
                  "        yield CaseItem.from_parent(self, name='golden')\n\n\n"
                  "class CaseItem(pytest.Item):\n"
                  "    def __init__(self, **kw):\n"
                  "        super().__init__(**kw)\n"
                  "        self.input = self.path.read_text()\n"
                  "        self.expected = self.path.with_name(self.path.name + '.out').read_text()\n\n"
                  "    def runtest(self):\n"
                  "        assert text.shout(self.input) == self.expected\n")


@pytest.mark.skipif(not PROBES, reason="without probes every test runs")
def test_items_of_a_conftest_collector_are_selected_by_what_they_read(tmp_path_factory, local_daemon, site_python):
    """The items a conftest's collector makes of files that are no Python
    source run when their file, a file read as their file was looked at or
    as they were made, or the code they run changed, and not otherwise."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "cases-src", {
        "app/__init__.py": "",
        "app/text.py": "def shout(s):\n    return s.upper()\n",
        "app/calc.py": "def add(a, b):\n    return a + b\n",
        "tests/__init__.py": "",
        "tests/conftest.py": CASE_COLLECTOR,
        "tests/test_calc.py": "from app import calc\n\n\ndef test_add():\n    assert calc.add(1, 2) == 3\n",
        "tests/cases.cfg": ".case\n",
        "tests/a.case": "abc\n", "tests/a.case.out": "ABC\n",
        "tests/b.case": "xyz\n", "tests/b.case.out": "XYZ\n",
    })
    a, b, unit = "tests/a.case::golden", "tests/b.case::golden", "tests/test_calc.py::test_add"
    first = run.pytest()
    assert first.returncode == 0 and first.outcomes == {a: "passed", b: "passed", unit: "passed"}, \
        first.output[-3000:]
    again = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert again.returncode == 0 and again.ran == set(), again.output[-3000:]
    # The case files are left out of the collection when none of their
    # tests is selected; a job that ran another test then serves as the
    # baseline of an edit of one of them.
    unit_only = run.pytest_edited("app/calc.py", "a + b", "b + a", "--quon-baseline", first.job_id,
                                  "--quon-skip-redundant")
    assert unit_only.returncode == 0 and unit_only.ran == {unit}, unit_only.output[-3000:]
    assert "2 redundant" in unit_only.output, unit_only.output[-3000:]
    after = run.pytest_edited("tests/a.case", "abc", "abd", "--quon-baseline", unit_only.job_id,
                              "--quon-skip-redundant")
    assert after.outcomes.get(a) == "failed" and b not in after.ran, after.output[-3000:]
    # A run of another test file does not count the case files' tests among
    # its redundant ones: it does not collect them.
    other = run.pytest("tests/test_calc.py", "--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert other.returncode == 0 and other.ran == set(), other.output[-3000:]
    assert "quon: 1 tests skipped as redundant" in other.output, other.output[-3000:]
    cases = [
        # (file, old, new, the tests that run, those that fail)
        ("tests/a.case", "abc", "abd", {a}, {a}),
        ("tests/b.case.out", "XYZ", "XYW", {b}, {b}),
        ("tests/cases.cfg", ".case", ".case .other", {a, b}, set()),
        ("app/text.py", "s.upper()", "s.upper().strip() + '\\n'", {a, b}, set()),
        ("tests/conftest.py", "== self.expected", "!= self.expected", {a, b}, {a, b}),
    ]
    for rel, old, new, ran, failed in cases:
        res = run.pytest_edited(rel, old, new, "--quon-baseline", first.job_id, "--quon-skip-redundant")
        assert res.ran == ran, (rel, res.output[-3000:])
        assert {t for t, o in res.outcomes.items() if o == "failed"} == failed, (rel, res.output[-3000:])


def test_a_baseline_another_version_recorded_is_not_used(tmp_path_factory, local_daemon, site_python, stage_dir):
    """What a baseline records, and so what a change reaches in it, is its
    recording version's: after an upgrade, the branch's baseline of the
    version before (or one named) is dropped and every test runs, as
    without a baseline; the run's own baseline serves the next run."""
    from conftest import make_site

    old_stage = tmp_path_factory.mktemp("older") / "stage"
    shutil.copytree(stage_dir, old_stage, symlinks=True)
    (info,) = old_stage.glob("quon-*.dist-info")
    meta = info / "METADATA"
    meta.write_text(re.sub(r"(?m)^Version: .*$", "Version: 0.0.1", meta.read_text()))
    info.rename(old_stage / "quon-0.0.1.dist-info")
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "versions", {
        "app/__init__.py": "",
        "app/calc.py": "def add(a, b):\n    return a + b\n",
        "tests/test_calc.py": "from app import calc\n\n\ndef test_add():\n    assert calc.add(1, 2) == 3\n\n\n"
                              "def test_other():\n    assert True\n",
    })
    older = ShopRun(run.root, make_site(tmp_path_factory.mktemp("older-site") / "venv", old_stage), run.home)
    first = older.pytest()
    assert first.returncode == 0 and first.job_id, first.output[-3000:]
    everything = {"tests/test_calc.py::test_add", "tests/test_calc.py::test_other"}
    for args in ((), ("--quon-baseline", first.job_id)):
        res = run.pytest("--quon-skip-redundant", *args)
        out = re.sub(r"\x1b\[[0-9;]*m", "", res.output)
        assert res.returncode == 0 and res.ran == everything, out[-3000:]
        assert "recorded by quon 0.0.1, this is quon" in out, out[-3000:]
    again = run.pytest("--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    if PROBES:
        assert again.ran == set(), again.output[-3000:]


def test_project_below_a_directory_that_is_a_project(tmp_path_factory, local_daemon, site_python):
    """A repository checked out under a directory that is a project already
    (a run whose pytest root was that directory made it one): pytest names
    the tests from the repository's root, and the run looked them up under
    the directory above, found none of them and broke down (INTERNALERROR,
    no test run). The repository's root becomes a project of its own: the
    run is plain pytest's, and later runs select against it."""
    src = tmp_path_factory.mktemp("nested-src")
    for rel, text in {
        "app/__init__.py": "",
        "app/calc.py": "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n",
        "tests/test_calc.py": "from app import calc\n\n\ndef test_add():\n    assert calc.add(1, 2) == 3\n\n\n"
                              "def test_sub():\n    assert calc.sub(3, 2) == 1\n",
    }.items():
        (src / rel).parent.mkdir(exist_ok=True)
        (src / rel).write_text(text)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src, vcs="local")
    outer = run.root.parent
    (outer / ".quon").mkdir()
    (outer / ".quon" / "config.yaml").write_text('project:\n  uri: "file://%s"\n' % outer)
    plain = run.pytest(quon=False)
    first = run.pytest()
    assert "INTERNALERROR" not in first.output, first.output[-3000:]
    assert first.returncode == plain.returncode == 0, first.output[-3000:]
    assert first.outcomes == plain.outcomes == {"tests/test_calc.py::test_add": "passed",
                                                "tests/test_calc.py::test_sub": "passed"}
    assert (run.root / ".quon" / "config.yaml").is_file()
    run.edit("app/calc.py", "return a - b", "return a + b")
    edited = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert edited.returncode == 1, edited.output[-3000:]
    assert edited.outcomes["tests/test_calc.py::test_sub"] == "failed", edited.output[-3000:]
    if PROBES:
        assert edited.ran == {"tests/test_calc.py::test_sub"}, edited.output[-3000:]


def test_module_imported_inside_a_test_after_the_first_report(tmp_path_factory, local_daemon, site_python):
    """The worker knows a module a test imports in its body before the test
    runs it; when it runs after the worker's first coverage report (results
    go about once a second), its probes go with a later one: the master
    takes that report, saves the baseline, and an edit of the module selects
    the test."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "late-src", {
        "app/__init__.py": "",
        "app/late.py": "def price():\n    return 3\n",
        "tests/__init__.py": "",
        "tests/test_a.py": "import time\n\n\ndef test_first():\n    time.sleep(1.2)\n\n\n"
                           "def test_late():\n    from app import late\n\n    assert late.price() == 3\n\n\n"
                           "def test_after():\n    pass\n",
    })
    first = run.pytest("--quon-workers", "1")
    assert first.returncode == 0, first.output[-3000:]
    assert list(first.outcomes.values()) == ["passed"] * 3
    assert "deserialization error" not in first.output
    if PROBES:
        # Without probes (CPython 3.13) no baseline is saved.
        assert "Baseline saved" in first.output, first.output[-3000:]
    run.edit("app/late.py", "return 3", "return 3 + 0")
    second = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert second.returncode == 0, second.output[-3000:]
    if PROBES:
        assert second.ran == {"tests/test_a.py::test_late"}, second.output[-3000:]


def test_no_change_collects_no_test_module_but_other_test_files(shop):
    """With nothing changed no test module is collected (their tests count as
    redundant), while a file of tests the engine knows nothing of, one of
    another name pattern here, is still collected and run."""
    (shop.root / "tests" / "check_extra.py").write_text("def test_extra():\n    pass\n")
    try:
        res = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant",
                          "-o", "python_files=test_*.py check_*.py")
    finally:
        shop.restore()
    assert res.returncode == 0, res.output[-3000:]
    assert "tests/check_extra.py::test_extra" in res.ran, res.output[-3000:]
    if PROBES:
        assert res.ran == {"tests/check_extra.py::test_extra"}
        assert "Baseline tests not collected: 0 deleted, %d redundant" % len(USES) in res.output, res.output[-3000:]


@pytest.mark.skipif(not PROBES, reason="without probes every test runs")
def test_no_change_collects_nothing_under_a_conftest_that_answers_every_path(tmp_path_factory, local_daemon,
                                                                             site_python):
    """A conftest whose ``pytest_ignore_collect`` answers False for every path
    it keeps (the hook stops at the first answer that is not None) does not
    bring the unaffected test modules of its directory back into the
    collection."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "answers-src", {
        "app/__init__.py": "",
        "app/calc.py": "def add(a, b):\n    return a + b\n",
        "tests/__init__.py": "",
        "tests/conftest.py": "def pytest_ignore_collect(collection_path, config):\n"
                             "    return collection_path.name.endswith('_py2.py')\n",
        "tests/test_a.py": "from app import calc\n\n\ndef test_add():\n    assert calc.add(1, 2) == 3\n",
        "tests/test_b.py": "def test_b():\n    pass\n",
        # A file of another kind: the directory is walked.
        "tests/data.txt": "1 2 3\n",
    })
    first = run.pytest()
    assert first.returncode == 0 and len(first.outcomes) == 2, first.output[-3000:]
    again = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant", "--quon-debug")
    text = re.sub(r"\x1b\[[0-9;]*m", "", again.output)
    assert again.returncode == 0 and again.ran == set(), text[-3000:]
    assert "Vassal sent collected tests to master, n_tests=0" in text, text[-3000:]
    assert "Baseline tests not collected: 0 deleted, 2 redundant" in text, text[-3000:]


@pytest.mark.skipif(not PROBES, reason="without probes every test runs")
def test_no_change_spares_pytest_the_modules_no_collector_takes(tmp_path_factory, local_daemon, site_python,
                                                                 tmp_path):
    """pytest's own ignore hook builds each conftest's ``collect_ignore``
    list anew for every path it is asked about (a package of thousands of
    modules beside its tests): the vassal's filter answers for the modules
    that no collector takes, quon's own recording of the collect-file hook
    notwithstanding, so that a run without change does not walk them."""
    files = {f"app/m{i}.py": f"VALUE = {i}\n" for i in range(30)}
    files.update({
        "app/__init__.py": "",
        # Counts how often pytest reads the list (once for each path its
        # ignore hook is asked about).
        "conftest.py": "import os\n\n\nclass _Counted(list):\n"
                       "    def __iter__(self):\n"
                       "        with open(os.environ['IGNORE_READS'], 'a') as f:\n"
                       "            f.write('read\\n')\n"
                       "        return super().__iter__()\n\n\n"
                       "collect_ignore = _Counted(['app/m0.py'])\n",
        "tests/__init__.py": "",
        "tests/test_a.py": "from app import m1\n\n\ndef test_one():\n    assert m1.VALUE == 1\n",
    })
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "ignore-reads-src", files)
    reads = tmp_path / "reads.log"
    first = run.pytest(env={"IGNORE_READS": str(reads)})
    assert first.returncode == 0 and first.outcomes == {"tests/test_a.py::test_one": "passed"}, first.output[-3000:]
    reads.unlink()
    again = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant", env={"IGNORE_READS": str(reads)})
    assert again.returncode == 0 and again.ran == set(), again.output[-3000:]
    asked = len(reads.read_text().splitlines()) if reads.exists() else 0
    assert asked < 30, (asked, again.output[-3000:])


# Files that only a conftest's collector or --doctest-modules collects, new
# since the baseline: the vassal's filter, which answers for the files no
# collector takes, leaves them to pytest, and their tests run.
YAML_COLLECTOR = ("import pytest\n\n\n"
                  "def pytest_collect_file(parent, file_path):\n"
                  "    if file_path.suffix == '.yaml':\n"
                  "        return YamlFile.from_parent(parent, path=file_path)\n\n\n"
                  "class YamlFile(pytest.File):\n"
                  "    def collect(self):\n"
                  "        yield YamlItem.from_parent(self, name='entry')\n\n\n"
                  "class YamlItem(pytest.Item):\n"
                  "    def runtest(self):\n"
                  "        assert self.path.read_text().strip() == 'ok'\n")
OTHER_COLLECTORS = [
    # (case, files of the project, the file added after the first run, pytest arguments)
    ("a conftest's collector of YAML files", {
        "conftest.py": YAML_COLLECTOR,
    }, ("tests/check_a.yaml", "ok\n"), ()),
    # The directory of the new file holds only a library module besides:
    # its conftest's collector is not registered before pytest enters it.
    ("a collector of the conftest beside the file", {
        "app/conftest.py": YAML_COLLECTOR,
    }, ("app/check_b.yaml", "ok\n"), ()),
    ("a library module's doctest", {},
     ("app/doc.py", "def double(x):\n    \"\"\"\n    >>> double(2)\n    4\n    \"\"\"\n    return 2 * x\n"),
     ("--doctest-modules",)),
]


@pytest.mark.skipif(not PROBES, reason="without probes every test runs")
@pytest.mark.parametrize("case,files,added,args", OTHER_COLLECTORS, ids=[c[0] for c in OTHER_COLLECTORS])
def test_files_of_other_collectors_go_to_pytest(tmp_path_factory, local_daemon, site_python, case, files, added,
                                                args):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "collectors-src", {
        "app/__init__.py": "",
        "app/calc.py": "def add(a, b):\n    return a + b\n",
        "tests/__init__.py": "",
        "tests/test_a.py": "from app import calc\n\n\ndef test_add():\n    assert calc.add(1, 2) == 3\n",
        **files,
    })
    first = run.pytest(*args)
    assert first.returncode == 0 and first.ran == {"tests/test_a.py::test_add"}, first.output[-3000:]
    (run.root / added[0]).write_text(added[1])
    try:
        again = run.pytest(*args, "--quon-baseline", first.job_id, "--quon-skip-redundant")
    finally:
        run.restore()
    assert again.returncode == 0, again.output[-3000:]
    # The new file's test ran; the unaffected test module was left out.
    assert list(again.outcomes.values()) == ["passed"], again.output[-3000:]
    assert "tests/test_a.py::test_add" not in again.ran, again.output[-3000:]


@pytest.mark.skipif(not PROBES, reason="without probes every test runs")
def test_no_change_starts_no_worker_and_saves_no_graph_of_its_own(shop):
    """With nothing changed the vassal collects no test and forks no worker:
    it ends on the master's close. The run still reports every test as
    skipped as redundant; it saves no graph of its own but names the first
    run's, against which later runs select: by this job's id, and by the
    branch (this job is the branch's latest), both after a change and when
    nothing changed again (that job names the first run's graph, not this
    one's)."""
    import re

    res = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant", "--quon-debug")
    assert res.returncode == 0, res.output[-3000:]
    text = re.sub(r"\x1b\[[0-9;]*m", "", res.output)
    assert res.ran == set(), text[-3000:]
    assert "quon: %d tests skipped as redundant" % len(USES) in text, text[-3000:]
    assert "Waiting for the master to start workers" in text, text[-3000:]
    assert "all workers spawned" not in text and "Pytest worker #" not in text, text[-3000:]
    assert "Baseline saved" not in text, text[-3000:]
    assert "Nothing ran on the sources of job %s: its saved graph serves as this job's baseline" \
        % shop.first.job_id in text, text[-3000:]
    assert res.job_id and res.job_id != shop.first.job_id
    follows = "ran nothing on the sources of job %s: loading that job's graph" % shop.first.job_id

    path, old, new, symbol = EDITS[0][1:]
    for how in (("--quon-baseline", res.job_id), ()):
        edited = shop.pytest_edited(path, old, new, *how, "--quon-skip-redundant")
        assert edited.returncode == 0, edited.output[-3000:]
        assert edited.ran == affected(symbol), edited.output[-3000:]
        assert follows in edited.output, edited.output[-3000:]
        assert "Baseline saved" in edited.output, edited.output[-3000:]
        # The edited run is now the branch's latest: the next run finds it.
        again = shop.pytest("--quon-baseline", res.job_id, "--quon-skip-redundant")
        assert again.returncode == 0 and again.ran == set(), again.output[-3000:]
        assert "Nothing ran on the sources of job %s" % shop.first.job_id in again.output, again.output[-3000:]

    # Nothing changed since the first run: a run by the branch finds the last
    # job, which names the first run's graph.
    latest = shop.pytest("--quon-skip-redundant")
    assert latest.returncode == 0 and latest.ran == set(), latest.output[-3000:]
    assert follows in latest.output, latest.output[-3000:]


@pytest.mark.skipif(not PROBES, reason="without probes every test runs")
def test_a_run_that_runs_nothing_on_changed_bytes_saves_every_skipped_tests_uses(shop):
    """A comment changes a file's bytes and no unit: the run runs nothing
    and, its sources being new, saves its graph, with the coverage of every
    test it skipped. A later edit selected against that graph reaches the
    tests that use what it changed."""
    prices = shop.root / "shop/prices.py"
    prices.write_text(prices.read_text() + "\n# a note\n")
    try:
        quiet = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant", "--quon-debug")
        assert quiet.returncode == 0 and quiet.ran == set(), quiet.output[-3000:]
        assert "Baseline saved" in quiet.output, quiet.output[-3000:]
        path, old, new, symbol = EDITS[0][1:]
        edited = shop.pytest_edited(path, old, new, "--quon-baseline", quiet.job_id, "--quon-skip-redundant")
    finally:
        shop.restore()
    assert edited.returncode == 0, edited.output[-3000:]
    assert edited.ran == affected(symbol), edited.output[-3000:]


@pytest.mark.parametrize("run", ["record", "nochange"])
def test_summary_and_status_survive_buffered_output_to_a_pipe(shop, run):
    """With standard output a pipe and Python buffering it (no
    PYTHONUNBUFFERED), pytest's summary is written at the end, after the
    session's capture of the terminal ended and pytest's own capture put
    back the descriptors it saved: they must be the terminal's, not the
    capture's pipe (the summary was lost there and the run ended with 1)."""
    if run == "record":
        res = shop.pytest("--quon-no-baseline", buffered=True)
    else:
        res = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant", buffered=True)
    assert res.returncode == 0, res.output[-3000:]
    # Without probes (CPython 3.13) every test runs.
    if run == "nochange" and PROBES:
        assert "quon: %d tests skipped as redundant" % len(USES) in res.output, res.output[-3000:]
        assert re.search(r"no tests ran in [0-9.]+s", res.output), res.output[-3000:]
    else:
        assert re.search(r"\d+ passed.* in [0-9.]+s", res.output), res.output[-3000:]


PHASES = ["start_up", "analysis", "baseline_load", "selection", "collection", "tests", "save", "end", "total"]


def test_fixtures_of_tests_skipped_before_set_up_keep_their_scope(tmp_path_factory, local_daemon, site_python):
    """A fixture that only tests skipped before their set-up name (a skip
    mark; pytest's set-up method of a test class is such a fixture) never
    runs, yet the baseline knows it from the tests: it keeps its scope
    there, so the next selection reads each fixture's scope as saved."""
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "skipfix-src", {
        "tests/__init__.py": "",
        "tests/test_s.py": "import pytest\n\n\n@pytest.fixture(scope=\"module\")\ndef res():\n    return 1\n\n\n"
                           "class TestSkipped:\n    def setup_method(self):\n        self.x = 1\n\n"
                           "    @pytest.mark.skip(reason=\"off\")\n    def test_off(self, res):\n        pass\n\n\n"
                           "def test_on():\n    pass\n",
    })
    first = run.pytest()
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == {"tests/test_s.py::TestSkipped::test_off": "skipped",
                              "tests/test_s.py::test_on": "passed"}, first.output[-3000:]
    again = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant", "--quon-debug")
    assert again.returncode == 0, again.output[-3000:]
    if PROBES:
        assert "Loaded 2/2 tests and " in again.output, again.output[-3000:]
    assert "invalid scope" not in again.output and "has no scope" not in again.output, again.output[-3000:]


def test_debug_output_names_the_cost_of_each_phase(shop):
    """With --quon-debug the master logs one line per phase of the run, in
    the order of the run, each with its seconds (benchmarks tabulate them);
    a run without it prints none."""
    import re

    path, old, new = EDITS[0][1:4]
    res = shop.pytest_edited(path, old, new, "--quon-baseline", shop.first.job_id, "--quon-skip-redundant",
                             "--quon-debug")
    assert res.returncode == 0, res.output[-3000:]
    text = re.sub(r"\x1b\[[0-9;]*m", "", res.output)
    found = re.findall(r"Run phase (\w+) took ([0-9]+\.[0-9]{3})s", text)
    # Without probes (CPython 3.13) nothing is recorded and no baseline saved.
    assert [name for name, _ in found] == [p for p in PHASES if PROBES or p != "save"], text[-3000:]
    seconds = {name: float(v) for name, v in found}
    # The process's age covers every phase after the start-up.
    assert seconds["total"] >= seconds["start_up"] + seconds["collection"] + seconds["tests"] - 0.03
    assert "Run phase" not in shop.first.output


def bytecode_caches(root):
    """The bytecode cache files under ``root`` (its own and pytest's), as
    paths relative to it."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("__pycache__/*.pyc") if ".quon" not in p.parts)


def test_bytecode_caches_are_read_and_written_as_without_quon(tmp_path_factory, local_daemon, site_python):
    """With bytecode writing on, a run under the sensor writes the caches a
    plain run writes (pytest's rewritten test modules and conftests, the
    project's compiled modules); the next run takes the modules' code from
    them with the same outcomes, and a module edited since runs its new
    code."""
    plain = make_shop(tmp_path_factory, site_python, local_daemon, class_hooks=False,
                      remote="git@example.com:acme/shop-pyc-plain.git")
    shop = make_shop(tmp_path_factory, site_python, local_daemon, class_hooks=False,
                     remote="git@example.com:acme/shop-pyc.git")
    expected = plain.pytest(quon=False, write_bytecode=True)
    assert expected.returncode == 0, expected.output[-3000:]
    first = shop.pytest(write_bytecode=True)
    assert first.outcomes == expected.outcomes, first.output[-3000:]
    written = bytecode_caches(shop.root)
    assert written == bytecode_caches(plain.root), (written, bytecode_caches(plain.root))
    assert any("-pytest-" in name for name in written), written
    again = shop.pytest("--quon-baseline", first.job_id, write_bytecode=True)
    assert again.outcomes == expected.outcomes, again.output[-3000:]
    # A change of size, so that no cache passes for the edited module.
    edited = shop.pytest_edited("shop/prices.py", "return round(x, 2)", "return round(x, 2) + 1000",
                                "--quon-baseline", first.job_id, write_bytecode=True)
    assert edited.returncode == 1, edited.output[-3000:]
    assert edited.outcomes[P + "test_net"] == "failed", edited.output[-3000:]


def test_deleted_module_fails_its_importers(shop):
    """Deleting a module the tests import is a collection error, not a silent skip."""
    (shop.root / "shop" / "legacy.py").unlink()
    try:
        res = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant")
    finally:
        shop.restore()
    assert res.returncode != 0
    assert "tests/test_misc.py" in res.output and "legacy" in res.output


def test_failure_sets_exit_status_and_rerun_failed_runs_only_those(shop):
    shop.edit("shop/stock.py", "return LEVELS.get(name, 0)", "return LEVELS.get(name, 0) - 1")
    try:
        failing = shop.pytest("--quon-baseline", shop.first.job_id, "--quon-skip-redundant")
        assert failing.returncode == 1, failing.output[-3000:]
        failed = {t for t, o in failing.outcomes.items() if o == "failed"}
        assert failed == {S + "test_level"}
        rerun = shop.pytest("--quon-rerun-failed", failing.job_id, "--quon-skip-redundant")
    finally:
        shop.restore()
    assert rerun.returncode == 1
    if PROBES:
        assert rerun.ran == failed, rerun.output[-3000:]


def test_one_and_four_workers_give_the_same_results(shop):
    one = shop.pytest("--quon-no-baseline", "--quon-workers", "1")
    four = shop.pytest("--quon-no-baseline", "--quon-workers", "4")
    assert one.outcomes == four.outcomes == shop.plain.outcomes


def test_dry_run_prints_the_select_report(shop):
    shop.edit("shop/prices.py", "return round(x, 2)", "return round(x, 2) + 0")
    try:
        out = subprocess.run([str(shop.python), "-m", "quon", "select", "--trace"], cwd=shop.root,
                             env=clean_env(shop.home), capture_output=True, text=True, timeout=120)
    finally:
        shop.restore()
    assert out.returncode == 0, out.stdout + out.stderr
    if not PROBES:
        # A run here selects nothing: no selection is shown.
        assert "no line probes" in out.stdout and "select report" not in out.stdout + out.stderr
        return
    assert "select report" in out.stdout + out.stderr
    # The trace names every test the edit reaches, the child process's included.
    traced = {line for line in out.stdout.splitlines() if line.startswith("tests/")}
    if PROBES:
        assert traced == affected("net"), out.stdout


def test_django_preload(tmp_path_factory, local_daemon, django_python):
    """DJANGO_SETTINGS_MODULE in the ini file: Django is set up before the
    tests are selected and collected, as pytest alone would not."""
    site = make_shop(tmp_path_factory, django_python, local_daemon, fixture="django_project")
    plain = site.pytest(quon=False)
    assert plain.outcomes["tests/test_greet.py::test_apps_ready"] == "failed"
    first = site.pytest()
    assert first.returncode == 0, first.output[-3000:]
    assert set(first.outcomes.values()) == {"passed"} and len(first.outcomes) == 4
    assert "Detected DJANGO_SETTINGS_MODULE=mysite.settings" in first.output
    site.edit("greeter/greet.py", 'return "%s, %s"', 'return "" + "%s, %s"')
    try:
        second = site.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    finally:
        site.restore()
    assert second.returncode == 0, second.output[-3000:]
    if PROBES:
        assert second.ran == {"tests/test_greet.py::test_greet", "tests/test_greet.py::test_shout"}


def test_usage_errors(shop):
    res = shop.pytest("--quon-threaded-workers")
    assert res.returncode == 4 and "--quon-threaded-workers is not supported" in res.output


def test_daemon_that_cannot_start_is_a_usage_error(tmp_path, site_python):
    home = tmp_path / "home"
    local = home / ".quon" / "local.env"
    local.mkdir(parents=True)
    (home / ".quon" / "default.env").write_text("ENV=local\n")
    (local / "daemon.yaml").write_text("listen:\n  web_port: 9\n  kv_port: 9\n")
    (local / "services-client.env").write_text("ENV_TYPE=local\nWEB_ADDR=http://localhost:9\nKV_ADDR=localhost:9\n")
    (tmp_path / "test_a.py").write_text("def test_a():\n    pass\n")
    env = dict(clean_env(home), PATH="/usr/bin:/bin")  # no qorl to start a daemon with
    res = subprocess.run([str(site_python), "-m", "pytest", "-p", "quon.plugin", "--quon", "-p", "no:cacheprovider"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == 4, res.stdout + res.stderr
    assert "ERROR: " in res.stderr and "Traceback" not in res.stderr


def test_qorl_beside_the_interpreter_starts_the_daemon(tmp_path, own_site_python):
    """``venv/bin/python -m pytest --quon`` with qorl installed in that
    virtual environment, which is not activated: qorl is not on PATH, but
    beside the interpreter, and starts the daemon."""
    python = own_site_python
    purelib = next(python.parent.parent.glob("lib/python3*/site-packages"))
    (purelib / "qorl-src.pth").write_text(str(pathlib.Path(__file__).resolve().parents[2] / "qorl" / "src") + "\n")
    qorl = python.parent / "qorl"
    qorl.write_text("#!%s\nimport sys\nfrom qorl.cli import main\nsys.exit(main())\n" % python)
    qorl.chmod(0o755)
    home = tmp_path / "home"
    local = home / ".quon" / "local.env"
    local.mkdir(parents=True)
    ports = [reserve_port(), reserve_port()]
    (local / "daemon.yaml").write_text("listen:\n  web_port: %d\n  kv_port: %d\n" % tuple(ports))
    project = tmp_path / "project"
    project.mkdir()
    (project / "test_a.py").write_text("def test_a():\n    pass\n")
    env = dict(clean_env(home), PATH="/usr/bin:/bin")
    try:
        res = subprocess.run([str(python), "-m", "pytest", "-p", "quon.plugin", "--quon", "-p", "no:cacheprovider"],
                             cwd=project, env=env, capture_output=True, text=True, timeout=180)
        assert "no 'qorl' binary found" not in res.stderr, res.stderr[-3000:]
        assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
        assert (local / "daemon.pid").exists()
    finally:
        subprocess.run([str(qorl), "daemon", "down"], env=env, capture_output=True, timeout=60)
