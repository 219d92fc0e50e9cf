"""The pieces of the real-project benchmark (bench/suites) on a tiny inline
project, without network: drawing and undoing single-function edits, the
outcome recorder under a real pytest run, the safety check and the table."""
import ast
import itertools
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

SUITES = pathlib.Path(__file__).resolve().parent.parent / "bench" / "suites"
sys.path.append(str(SUITES))
import suites_mutate as mutate  # noqa: E402
import suites_report as report  # noqa: E402

PACKAGE = {
    "pkg/__init__.py": "",
    "pkg/core.py": '''
        """Core."""
        from typing import TYPE_CHECKING, overload

        LIMIT = 10

        def clamp(x):
            """Clamp to the limit."""
            if x > LIMIT:
                return LIMIT
            return x

        def label(name):
            s = "é—"  # non-ASCII before the code that changes
            return s + name if name != "" else s

        class Box:
            def __init__(self, items):
                global LIMIT
                self.items = list(items)
                self.size = len(self.items)

            def has(self, x):
                return x in self.items

            @staticmethod
            def nested(n):
                def inner(k):
                    return k * 2
                return [inner(i) for i in range(n)]

        @overload
        def typed(x: int) -> int: ...
        def typed(x):
            return x

        if TYPE_CHECKING:
            def only_for_types():
                return 1

        def docstring_only():
            """Nothing else."""
        ''',
    "pkg/tests/test_core.py": '''
        def test_in_package_tests_dir_is_not_a_target():
            assert True
        ''',
}


def write_tree(root, files):
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")


@pytest.fixture
def project(tmp_path):
    write_tree(tmp_path, PACKAGE)
    return tmp_path


def test_functions_leave_out_tests_stubs_and_type_checking(project):
    names = {f.qualname for f in mutate.functions(project, "pkg")}
    assert names == {"clamp", "label", "Box.__init__", "Box.has", "Box.nested", "Box.nested.inner", "typed"}


def test_edits_parse_change_one_function_and_revert_exactly(project):
    core = project / "pkg" / "core.py"
    before = core.read_text(encoding="utf-8")
    funcs = mutate.functions(project, "pkg")
    changes = mutate.draw_changes(funcs, 3, seed=7)
    mutations = list(itertools.islice(mutate.draw_mutations(funcs, seed=7), 20))
    assert len(changes) == 3 and len({e.function for e in changes}) == 3
    # A first round of one per function, then further rounds of edits not given before.
    assert sorted(e.function for e in mutations[:len(funcs)]) == sorted(f.qualname for f in funcs)
    assert len(mutations) > len(funcs)
    assert len({(e.path, e.start, e.kind) for e in mutations}) == len(mutations)
    dumps = _function_dumps(project)
    for edit in changes + mutations:
        edit.apply(project)
        after = core.read_text(encoding="utf-8")
        ast.parse(after)  # still Python
        if edit.kind != "edit":
            assert after.count("\n") == before.count("\n"), edit.describe()
        # Only the drawn function (and those enclosing it) changed.
        now = _function_dumps(project)
        changed = {q for q in dumps if dumps[q] != now.get(q)}
        assert edit.function in changed
        assert all(edit.function.startswith(q) for q in changed), (edit.describe(), changed)
        with pytest.raises(RuntimeError):
            edit.apply(project)  # the span no longer holds the original text
        edit.revert(project)
        assert core.read_text(encoding="utf-8") == before
    # Same seed, same draws; another seed, another order.
    again = list(itertools.islice(mutate.draw_mutations(mutate.functions(project, "pkg"), seed=7), 20))
    assert [e.to_json() for e in again] == [e.to_json() for e in mutations]


def _function_dumps(root):
    return {f.qualname: ast.dump(f.node) for f in mutate.functions(root, "pkg")}


@pytest.mark.parametrize("kind, function, old, new", [
    ("flip-compare", "clamp", ">", "<="),
    ("flip-compare", "label", "!=", "=="),   # columns counted in bytes after "é—"
    ("flip-compare", "Box.has", "in", "not in"),
    ("change-constant", "label", '""', "'_x'"),
    ("remove-statement", "Box.__init__", "self.size = len(self.items)", "pass"),
])
def test_mutation_kinds_touch_the_expected_text(project, kind, function, old, new):
    funcs = [f for f in mutate.functions(project, "pkg") if f.qualname == function]
    spans = [s for s in mutate._candidates(funcs[0], kind) if s[2] == old]
    assert spans, list(mutate._candidates(funcs[0], kind))
    edit = mutate._checked(funcs[0], spans[0], kind)
    before = _function_dumps(project)
    edit.apply(project)
    after = _function_dumps(project)
    assert edit.new == new
    # Only the mutated function (and functions enclosing it) changed.
    assert {q for q in before if before[q] != after.get(q)} == {function}
    edit.revert(project)


REGISTRY = {
    "pkg/__init__.py": "",
    "pkg/reg.py": '''
        import functools

        __all__ = ["pick", "both"]
        HANDLERS = {"a": len, "b": str.upper, None: None}

        class Conf:
            LEVEL = 3

        def pick(name, default="a"):
            return HANDLERS.get(name) or HANDLERS[default]

        @functools.lru_cache(
            maxsize=None)
        def both(x, y):
            return x and y
        ''',
}


@pytest.mark.parametrize("kind, function, old, new", [
    ("swap-boolop", "both", "and", "or"),
    ("swap-boolop", "pick", "or", "and"),
    ("default-arg", "pick", '"a"', "'a_x'"),
    ("remove-decorator", "both", "@functools.lru_cache(\n    maxsize=None)", "\n"),
    ("module-constant", mutate.MODULE, "3", "4"),
    ("module-constant", mutate.MODULE, '"b"', "'b_x'"),
    ("registry-entry", mutate.MODULE, "len", "None"),
])
def test_module_and_signature_kinds_touch_the_expected_text(tmp_path, kind, function, old, new):
    write_tree(tmp_path, REGISTRY)
    reg = tmp_path / "pkg" / "reg.py"
    before = reg.read_text(encoding="utf-8")
    targets = mutate.functions(tmp_path, "pkg") + mutate.modules(tmp_path, "pkg")
    f = next(t for t in targets if t.qualname == function and t.path == "pkg/reg.py")
    spans = [s for s in mutate._candidates(f, kind) if s[2] == old]
    assert spans, list(mutate._candidates(f, kind))
    edit = mutate._checked(f, spans[0], kind)
    assert edit.new == new
    edit.apply(tmp_path)
    after = reg.read_text(encoding="utf-8")
    ast.parse(after)
    assert after.count("\n") == before.count("\n")
    edit.revert(tmp_path)
    assert reg.read_text(encoding="utf-8") == before


def test_module_kinds_leave_names_lists_and_none_entries(tmp_path):
    write_tree(tmp_path, REGISTRY)
    module = next(m for m in mutate.modules(tmp_path, "pkg") if m.path == "pkg/reg.py")
    constants = {s[2] for s in mutate._candidates(module, "module-constant")}
    assert not any("pick" in c for c in constants)   # __all__ is left alone
    assert {s[2] for s in mutate._candidates(module, "registry-entry")} == {"len", "str.upper"}
    # Functions and modules drawn together: every target once, module kinds among them.
    draws = list(mutate.draw_mutations(mutate.functions(tmp_path, "pkg"), 3, mutate.modules(tmp_path, "pkg")))
    assert sorted(e.function for e in draws[:3]) == ["<module>", "both", "pick"]
    assert len({(e.start, e.kind) for e in draws}) == len(draws) > 3
    assert next(e.kind for e in draws if e.function == "<module>") in mutate.MODULE_KINDS


def test_mutations_skip_docstrings_and_declarations(project):
    f = next(f for f in mutate.functions(project, "pkg") if f.qualname == "Box.__init__")
    removed = {s[2] for s in mutate._candidates(f, "remove-statement")}
    assert "global LIMIT" not in removed
    f = next(f for f in mutate.functions(project, "pkg") if f.qualname == "clamp")
    constants = {s[2] for s in mutate._candidates(f, "change-constant")}
    assert not any("Clamp" in c for c in constants)


TESTS = {
    "tests/conftest.py": '''
        import pytest

        @pytest.fixture
        def broken():
            raise RuntimeError("set-up fails")
        ''',
    "tests/test_a.py": '''
        import datetime

        import pytest
        from pkg.core import clamp

        def test_clamp():
            assert clamp(20) == 10

        def test_fails():
            assert clamp(1) == 2

        def test_errors(broken):
            pass

        @pytest.mark.xfail
        def test_xfail():
            assert False

        @pytest.mark.skip(reason="no")
        def test_skip():
            pass

        @pytest.mark.parametrize("x", [1, 2])
        def test_param(x):
            assert clamp(x) == x

        @pytest.mark.parametrize("when", [datetime.datetime.now().strftime("%H:%M:%S %Y-%m-%d")])
        def test_clock(when):
            pass

        def test_without_environ(monkeypatch):
            monkeypatch.setattr("os.environ", {})
            assert clamp(3) == 4
        ''',
}


def test_recorded_outcomes_and_safety_check(project, tmp_path):
    write_tree(project, TESTS)
    out = tmp_path / "outcomes"
    out.mkdir()
    env = dict(os.environ, SUITES_OUTCOMES=str(out),
               PYTHONPATH=os.pathsep.join([str(SUITES), str(project)]))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "suites_outcomes", "-q",
                           "tests"], cwd=project, env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    outcomes = report.read_outcomes(out)
    assert outcomes == {
        "tests/test_a.py::test_clamp": "passed",
        "tests/test_a.py::test_fails": "failed",
        "tests/test_a.py::test_errors": "error",
        "tests/test_a.py::test_xfail": "xfailed",
        "tests/test_a.py::test_skip": "skipped",
        "tests/test_a.py::test_param[1]": "passed",
        "tests/test_a.py::test_param[2]": "passed",
        "tests/test_a.py::test_clock[<clock> <clock>]": "passed",
        # Reported while the test's own environment stood in for the process'.
        "tests/test_a.py::test_without_environ": "failed",
    }
    # A phase reported by a second process (a worker) counts once.
    (out / "1.jsonl").write_text((next(out.glob("*.jsonl"))).read_text())
    assert report.read_outcomes(out) == outcomes

    assert report.failing(outcomes) == ["tests/test_a.py::test_errors", "tests/test_a.py::test_fails",
                                        "tests/test_a.py::test_without_environ"]
    assert report.missed(outcomes, outcomes) == []
    assert report.missed(outcomes, {"tests/test_a.py::test_fails"}) == ["tests/test_a.py::test_errors",
                                                                       "tests/test_a.py::test_without_environ"]
    assert report.missed(outcomes, set()) == report.failing(outcomes)
    assert report.outcome_diffs(outcomes, dict(outcomes, **{"tests/test_a.py::test_skip": "passed"})) == [
        ("tests/test_a.py::test_skip", "skipped", "passed")]
    # The first line of each failure's explanation, as pytest gives it.
    messages = report.read_messages(out)
    assert messages == {"tests/test_a.py::test_fails": "assert 1 == 2",
                        "tests/test_a.py::test_errors": "RuntimeError: set-up fails",
                        "tests/test_a.py::test_without_environ": "assert 3 == 4"}
    assert report.message_diffs(messages, dict(messages, **{"tests/test_a.py::test_fails": "AssertionError"})) == [
        ("tests/test_a.py::test_fails", "assert 1 == 2", "AssertionError")]
    # A selecting run that ran a test to another outcome than the full run.
    assert report.ran_differently(outcomes, {"tests/test_a.py::test_fails": "passed",
                                             "tests/test_a.py::test_clamp": "passed"}) == ["tests/test_a.py::test_fails"]


def test_plain_run_that_broke_down_inside_a_test_is_no_full_run(project, tmp_path):
    """A session that ends from inside a test (here the process exits; a
    mutant of the plugin framework pytest runs on ends it with an internal
    error) leaves that test set up and never reported again: counted as
    passed, it would make a selecting run that gave it a real outcome look
    different from the full run."""
    import suites

    write_tree(project, {"tests/test_b.py": '''
        import os

        def test_first():
            pass

        def test_ends_the_session():
            os._exit(1)

        def test_never_run():
            pass
        '''})
    b = suites.Bench(suites.Project("demo", "0", "pkg", args=["tests/test_b.py"]), "3", sys.executable, project,
                     tmp_path / "home", tmp_path / "out", False, timeout=120)
    run, outcomes = b.pytest("full")
    assert run["rc"] == 1 and outcomes["tests/test_b.py::test_ends_the_session"] == "passed"
    assert not run["ok"] and run["unfinished"] == ["tests/test_b.py::test_ends_the_session"]
    assert report.unfinished(tmp_path / "out" / "outcomes" / "01-full") == run["unfinished"]
    # A run that finished has none.
    write_tree(project, {"tests/test_b.py": "def test_first():\n    assert False\n"})
    run, _ = b.pytest("full")
    assert run["ok"] and "unfinished" not in run


def test_table_ratios_missed_and_empty_quon_columns(tmp_path):
    def run(wall, tests=10, **kw):
        return dict(wall=wall, tests=tests, ok=True, **kw)

    with_quon = {
        "project": "demo", "python": "3.12",
        "runs": {"plain": run(10.0, 100), "xdist4": run(4.0), "quon_record": run(11.0), "quon_nochange": run(0.5, 0),
                 "quon4_record": run(3.0), "quon_full": run(9.0), "quon4_full": run(2.5),
                 "testmon_record": run(12.0), "testmon_nochange": run(1.0, 0)},
        "changes": [{"quon": run(1.0, 4, missed=[]), "testmon": run(2.0, 6, missed=[])},
                    {"quon": run(3.0, 8, missed=["t::a"]), "testmon": run(4.0, 2, missed=[])}],
        "mutations": [{"full": {"failing": ["t::b"]}, "quon": run(1.0, missed=[])},
                      {"full": {"failing": []}, "quon": run(1.0, missed=[])},
                      {"full": {"failing": ["t::c"]}, "quon": dict(run(1.0, 0, missed=None), ok=False)}],
        "same_outcomes": {"quon": True, "quon4": False},
    }
    without = {"project": "plain", "python": "3.11", "runs": {"plain": run(2.0, 5), "xdist4": run(3.0)},
               "changes": [{"testmon": run(1.0, 1, missed=[])}], "mutations": [], "same_outcomes": {}}
    rows = [report.summarize(with_quon), report.summarize(without)]
    text = report.write_table(rows, tmp_path / "table.md")
    lines = text.split("\n\n")[0].splitlines()
    head = [c.strip() for c in lines[0].strip("|").split("|")]
    cells = [dict(zip(head, (c.strip() for c in line.strip("|").split("|")))) for line in lines[2:]]
    assert cells[0]["-n 4"] == "0.40×"
    assert cells[0]["quon rec"] == "1.10×"
    assert cells[0]["quon no-chg"] == "0.05×"
    assert cells[0]["quon change"] == "0.20×"          # median of 0.1 and 0.3
    assert cells[0]["quon tests/change"] == "6"
    assert cells[0]["4w speed-up"] == "3.67×"
    assert (cells[0]["quon4 full"], cells[0]["4w full speed-up"]) == ("0.25×", "3.60×")
    assert cells[0]["missed (changes)"] == "1"
    assert cells[0]["missed (mutations)"] == "0 (1 broken)"
    assert cells[0]["mutants killed"] == "2/3"
    assert cells[0]["rec = plain"] == "no (quon4)"
    assert [cells[1][k] for k in ("quon rec", "quon change", "missed (mutations)", "rec = plain")] == ["–"] * 4
    assert cells[1]["testmon change"] == "0.50×"
    assert (tmp_path / "table.md").read_text() == text
    # A test failing before the change does not make a mutant killing; a
    # project whose benchmark stopped early says so.
    stopped = report.summarize(dict(with_quon, plain_failing=["t::b"], partial=True))
    assert stopped["killed"] == "1/3 (stopped)" and stopped["kinds"] is None
    assert report.kills(["t::b", "t::c"], ["t::b"]) and not report.kills(["t::b"], ["t::b"])


SET_ORDER_TESTS = {
    "tests/test_order.py": '''
        import pytest

        NAMES = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}

        # Ids by position in the set's order, which follows the hash seed.
        @pytest.mark.parametrize("names", [{n} for n in NAMES])
        def test_one(names):
            assert names != {"gamma"}
        ''',
}


def test_compared_runs_share_a_hash_seed_and_plain_variation_is_told_apart(project, tmp_path):
    """A suite whose test ids follow the order of a set of strings names
    other tests under another hash seed: runs compared test by test share
    the seed, and a test a second plain run gives either outcome is listed
    apart from the differences."""
    import suites

    write_tree(project, SET_ORDER_TESTS)
    b = suites.Bench(suites.Project("demo", "0", "pkg", args=["tests/test_order.py"]), "3.12", sys.executable,
                     project, tmp_path / "home", tmp_path / "out", False, timeout=120)
    # As the benchmark does, a first run writes the bytecode caches: a set
    # of constants is a frozenset in the compiled code, and the one read
    # back from a cache may iterate in another order than the one compiled
    # from source, whatever the seed.
    b.pytest("warm-up")
    _, out1 = b.pytest("first")
    seed = b.hashseed
    assert seed and len(out1) == 6 and len(report.failing(out1)) == 1
    _, same = b.pytest("same", hashseed=seed)
    assert b.hashseed == seed
    assert same == out1
    # Another seed fails the test of another id (the first seed that does).
    for other_seed in range(1, 200):
        _, other = b.pytest("other", hashseed=other_seed)
        if report.failing(other) != report.failing(out1):
            break
    else:
        pytest.fail("every hash seed named the failing test alike")
    moved = report.ran_differently(out1, other)
    assert len(moved) == 2
    # Against a second run of the first seed the two differ for real; against
    # one of the other seed, plain pytest gives them either outcome.
    assert report.vary_under_plain(out1, same, other) == []
    assert report.vary_under_plain(out1, other, other) == moved
    # A value only one side has counts as None; a third value is a difference.
    cases = [
        ({"t": "passed"}, {"t": "failed"}, {"t": "failed"}, ["t"]),
        ({"t": "passed"}, {"t": "passed"}, {"t": "failed"}, []),
        ({"t": "passed"}, {"t": "failed"}, {"t": "error"}, []),
        ({"t": "passed"}, {}, {}, ["t"]),
        ({}, {"t": "msg"}, {"t": "msg"}, ["t"]),
        ({"t": "msg"}, {"t": "msg"}, {"t": "msg"}, []),
    ]
    for first_run, second_run, got, expected in cases:
        assert report.vary_under_plain(first_run, second_run, got) == expected, (first_run, second_run, got)


def test_table_lists_tests_that_vary_under_plain_apart():
    def run(**kw):
        return dict(wall=1.0, tests=10, ok=True, **kw)

    result = {
        "project": "demo", "python": "3.12", "runs": {"plain": run()}, "changes": [],
        "mutations": [{"full": {"failing": ["t::a"]}, "quon": run(missed=[], differs=[], plain_varies=["t::b"])},
                      {"full": {"failing": ["t::a"]}, "quon": run(missed=[], differs=[], plain_varies=["t::c"])}],
        "same_outcomes": {"quon": True}, "plain_varies": {"quon": ["t::d"]},
    }
    row = report.summarize(result)
    assert row["same_selected"] == "yes (2 vary under plain)"
    assert row["same_outcomes"] == "yes (1 vary under plain)"
    result["mutations"][0]["quon"]["differs"] = ["t::e"]
    result["same_outcomes"] = {"quon": False}
    row = report.summarize(result)
    assert row["same_selected"] == "no (1 tests; 2 vary under plain)"
    assert row["same_outcomes"] == "no (quon; 1 vary under plain)"
    # Results of before the second plain run read as they did.
    del result["plain_varies"]
    for m in result["mutations"]:
        del m["quon"]["plain_varies"]
    row = report.summarize(result)
    assert (row["same_selected"], row["same_outcomes"]) == ("no (1 tests)", "no (quon)")


class _StubBench:
    """Runs that give set outcomes, for the check of a selecting run."""

    def __init__(self, quon_out, again_out):
        self.timeout = 60.0
        self.quon_out, self.again_out = quon_out, again_out
        self.calls = []

    def quon_args(self, workers, baseline=None, record=False):
        return ["--quon"]

    def timed(self, label, *args, hashseed=None, **kw):
        self.calls.append((label, args, hashseed))
        return dict(wall=1.0, ok=True, hashseed=hashseed), self.quon_out

    def pytest(self, label, *args, hashseed=None, **kw):
        self.calls.append((label, args, hashseed))
        return dict(wall=1.0, ok=True, hashseed=hashseed), self.again_out


def test_selecting_run_checks_its_differences_against_a_second_full_run():
    import suites

    full = {"t::flaky": "failed", "t::changed": "failed", "t::same": "passed"}
    quon = {"t::flaky": "passed", "t::changed": "passed", "t::same": "passed"}
    # The second full run passes the flaky test, and fails the other again.
    b = _StubBench(quon, dict(full, **{"t::flaky": "passed"}))
    item = {"edit": {"function": "f"}, "full": {"wall": 1.0, "hashseed": 77}}
    suites.quon_selecting_run(b, "mutant1", item, full, {"quon": "job"}, suites.QUON_SERIES[:1], full_args=["-n", "2"])
    assert item["quon"]["differs"] == ["t::changed"] and item["quon"]["plain_varies"] == ["t::flaky"]
    assert item["quon"]["missed"] == []
    # Both runs had the full run's hash seed; the second full run its arguments.
    assert b.calls == [("mutant1-quon", ("--quon",), 77), ("mutant1-full-again", ("-n", "2"), 77)]
    # No difference: no second run.
    b = _StubBench(full, None)
    item = {"edit": {"function": "f"}, "full": {"wall": 1.0, "hashseed": 5}}
    suites.quon_selecting_run(b, "mutant2", item, full, {"quon": "job"}, suites.QUON_SERIES[:1])
    assert item["quon"]["differs"] == [] and "plain_varies" not in item["quon"] and len(b.calls) == 1


def test_a_selecting_run_that_broke_down_as_plain_pytest_does_is_told_apart():
    """pytest-xdist runs on past a module that fails to collect, where
    pytest and a quon run stop: the quon run broke down as plain pytest in
    one process does, which the check runs without the full run's extra
    arguments."""
    import suites

    class Plain(_StubBench):
        def __init__(self, rc):
            super().__init__({}, {})
            self.rc = rc

        def pytest(self, label, *args, hashseed=None, **kw):
            self.calls.append((label, args, hashseed))
            return dict(wall=1.0, ok=self.rc in (0, 1), rc=self.rc), {}

    def item(ok, rc):
        return {"full": {"hashseed": 9}, "quon": {"ok": ok, "rc": rc}}

    b = Plain(2)
    assert suites.broke_as_plain(b, item(False, 2), "quon", "mutant3-plain")
    assert b.calls == [("mutant3-plain", (), 9)]
    # Plain pytest runs the tests, or stops otherwise: the quon run broke down.
    assert not suites.broke_as_plain(Plain(1), item(False, 2), "quon", "m")
    assert not suites.broke_as_plain(Plain(4), item(False, 2), "quon", "m")
    # A run that did not break down needs no check.
    b = Plain(2)
    assert not suites.broke_as_plain(b, item(True, 1), "quon", "m") and b.calls == []

@pytest.mark.skipif(sys.version_info < (3, 12), reason="lines are recorded through sys.monitoring")
def test_mutants_drawn_only_on_lines_the_tests_ran(project, tmp_path):
    write_tree(project, TESTS)
    lines = tmp_path / "lines.json"
    env = dict(os.environ, SUITES_LINES=str(lines), SUITES_LINES_ROOT=str(project / "pkg"),
               PYTHONPATH=os.pathsep.join([str(SUITES), str(project)]))
    subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "suites_lines", "-q", "tests"],
                   cwd=project, env=env, capture_output=True, text=True, timeout=120)
    ran = mutate.read_lines(lines, project)
    assert ran and all(path.startswith("pkg/") for path in ran)
    funcs = mutate.functions(project, "pkg")
    every = list(mutate.draw_mutations(funcs, 7, mutate.modules(project, "pkg")))
    covered = list(mutate.draw_mutations(funcs, 7, mutate.modules(project, "pkg"), ran))
    assert covered and all(e.line in ran[e.path] for e in covered)
    assert len(covered) < len(every)
    assert mutate.read_lines(tmp_path / "absent.json", project) is None


def test_table_rounds_min_median_and_ratios_to_testmon(tmp_path):
    def run(*walls, tests=10, **kw):
        return dict(wall=walls[-1], walls=list(walls), tests=tests, ok=True, **kw)

    result = {
        "project": "demo", "python": "3.12",
        "runs": {"plain": run(10.0, 12.0, 20.0, tests=100), "quon_record": run(11.0, 13.0, 12.0),
                 "quon_nochange": run(0.5, 2.0, 1.0, tests=0), "testmon_nochange": run(1.0, 1.0, 4.0, tests=0),
                 "xdist4": dict(run(4.0, 4.0, 4.0), ok=False)},
        # One change: quon against testmon on the same change.
        "changes": [{"quon": run(1.0, 3.0, 2.0, tests=4, missed=[]), "testmon": run(2.0, 2.0, 2.0, tests=4,
                                                                                      missed=[])}],
        "mutations": [], "same_outcomes": {},
    }
    single = {"project": "once", "python": "3.12",
              "runs": {"plain": dict(wall=10.0, tests=5, ok=True), "quon_nochange": dict(wall=1.0, tests=0, ok=True),
                       "testmon_nochange": dict(wall=2.0, tests=0, ok=True)},
              "changes": [], "mutations": [], "same_outcomes": {}}
    text = report.write_table([report.summarize(result), report.summarize(single)], tmp_path / "table.md")
    lines = text.split("\n\n")[0].splitlines()
    head = [c.strip() for c in lines[0].strip("|").split("|")]
    cells = [dict(zip(head, (c.strip() for c in line.strip("|").split("|")))) for line in lines[2:]]
    # Fastest rounds over fastest rounds, then medians over medians.
    assert cells[0]["quon rec"] == "1.10/1.00×"
    assert cells[0]["quon no-chg"] == "0.05/0.08×"
    assert cells[0]["no-chg / testmon"] == "0.50/1.00×"
    assert cells[0]["change / testmon"] == "0.50/1.00×"
    assert cells[0]["quon change"] == "0.10/0.17×"
    assert cells[0]["-n 4"] == "–"  # a round broke down
    # One round: one ratio per cell, as before.
    assert cells[1]["quon no-chg"] == "0.10×"
    assert cells[1]["no-chg / testmon"] == "0.50×"


def test_phase_lines_and_phase_table(tmp_path):
    log = ("pytest ... --quon-debug\n\n"
           "\x1b[2m00:00:00.070 master.t1 \x1b[34md\x1b[0m quon_engine::phase \x1b[37mRun phase start_up took 0.561s"
           "\x1b[0m\n00:00:00.077 master.t1 d quon_engine::phase Run phase baseline_load took 0.012s\n"
           "00:00:03.400 master.t1 I quon_engine::live::pgraph_report \x1b[37mPGraph sizes: 583 modules, 14941 "
           "symbols, 29605 spans, 4 registries\x1b[0m\n"
           "00:00:03.511 master.t1 d quon_engine::phase Run phase total took 4.003s\n"
           "tests/test_x.py::test_phase took 1s: not a phase line\n")
    phases = report.read_phases(log)
    assert phases == {"start_up": 0.561, "baseline_load": 0.012, "total": 4.003}
    assert report.read_graph_modules(log) == 583
    assert report.read_graph_modules("no report") is None
    results = [{"project": "big", "python": "3.12", "modules": 500, "runs": {"plain": {"tests": 9000}},
                "phases": {"record": {"wall": 4.2, "tests": 100, "phases": phases, "graph_modules": 583},
                           "nochange": {"wall": 1.0, "tests": 0, "phases": {"selection": 0.9, "save": None}}}},
               {"project": "plain", "python": "3.11"},
               # An earlier results file: no graph count, the package's files instead.
               {"project": "small", "python": "3.12", "modules": 10, "runs": {"plain": {"tests": 300}},
                "phases": {"nochange": {"wall": 0.5, "tests": 0, "phases": {"selection": 0.03}}}}]
    rows = report.phase_rows(results)
    # The rows of a run together, the smaller project first.
    assert [(r["project"], r["run"]) for r in rows] == [("small", "nochange"), ("big", "nochange"),
                                                        ("big", "record")]
    (tmp_path / "table.md").write_text("the main table\n")
    text = report.write_phase_table(rows, tmp_path / "table.md")
    assert (tmp_path / "table.md").read_text() == "the main table\n\n" + text

    def table(block):
        lines = block.splitlines()
        head = [c.strip() for c in lines[0].strip("|").split("|")]
        return [dict(zip(head, (c.strip() for c in line.strip("|").split("|")))) for line in lines[2:]]

    seconds, per_module, per_test = [table(b) for b in text.split("\n\n") if b.startswith("|")]
    assert seconds[2]["modules"] == "583" and seconds[2]["suite tests"] == "9000"
    assert seconds[2]["wall s"] == "4.20" and seconds[2]["tests run"] == "100"
    assert [seconds[2][p] for p in ("start_up", "analysis", "baseline_load", "total")] == ["0.561", "–", "0.012",
                                                                                           "4.003"]
    assert seconds[1]["selection"] == "0.900" and seconds[0]["modules"] == "10"
    # Per unit of size: per module and per test of each project.
    assert [r["modules"] for r in per_module] == ["10", "500", "583"]
    assert per_module[0]["start_up ms per module"] == "–" and per_module[0]["selection"] == "3.000"
    assert per_module[1]["selection"] == "1.800" and per_module[1]["save"] == "–"
    assert per_module[2]["start_up ms per module"] == "0.962"
    assert [r["suite tests"] for r in per_test] == ["300", "9000", "9000"]
    assert per_test[0]["selection"] == "100.0" and per_test[1]["selection"] == "100.0"
    assert per_test[2]["total"] == "444.8"


def test_tools_venv_shared_by_checkouts_of_the_same_daemon(tmp_path, monkeypatch):
    import suites
    made = []
    monkeypatch.setattr(suites, "make_venv",
                        lambda path, version, packages, key: made.append((path, packages, key)) or path)
    trees = {}
    for name in ("one", "two", "changed"):
        root = tmp_path / name / "qorl"
        (root / "src" / "qorl").mkdir(parents=True)
        (root / "src" / "qorl" / "__init__.py").write_text("VERSION = 1\n" if name != "changed" else "VERSION = 2\n")
        trees[name] = root
    # What building and running leave behind is not the daemon's sources.
    (trees["two"] / "src" / "qorl" / "__pycache__").mkdir()
    (trees["two"] / "src" / "qorl" / "__pycache__" / "x.pyc").write_bytes(b"\0")
    (trees["two"] / "build").mkdir()
    (trees["two"] / "qorl.egg-info").mkdir()
    (trees["two"] / "qorl.egg-info" / "PKG-INFO").write_text("x")
    venvs = {name: suites.tools_venv(tmp_path / "cache", root) for name, root in trees.items()}
    # Another checkout of the same daemon reuses the venv (a venv per
    # checkout path was removed and made again by each one that started).
    assert venvs["one"] == venvs["two"] != venvs["changed"]
    assert venvs["one"].parent == tmp_path / "cache" / "venvs" and venvs["one"].name.startswith("tools-")
    # Installed from the checkout at hand; the venv's stamp stands for the
    # content, not for the path.
    assert made[0][1][-1] == str(trees["one"]) and made[1][1][-1] == str(trees["two"])
    assert made[0][2] == made[1][2] != made[2][2]


def test_a_test_counts_by_the_reports_of_the_process_the_run_started_in(tmp_path):
    """quon's master reports a retried failure by its first run; the worker
    that ran it again reports both runs, the passing one last."""
    node = "tests/test_a.py::test_default"

    def write(name, *entries):
        (tmp_path / name).write_text("".join(json.dumps(e) + "\n" for e in entries))

    def phase(when, outcome, main, msg=None):
        entry = {"nodeid": node, "when": when, "outcome": outcome, "xfail": False, "main": main}
        if msg is not None:
            entry["msg"] = msg
        return entry

    first = [phase("setup", "passed", False), phase("call", "failed", False, "assert True is False"),
             phase("teardown", "passed", False)]
    again = [phase("setup", "passed", False), phase("call", "passed", False), phase("teardown", "passed", False)]
    write("200.jsonl", *first, *again)
    write("100.jsonl", *[dict(e, main=True) for e in first])
    assert report.read_outcomes(tmp_path) == {node: "failed"}
    assert report.read_messages(tmp_path) == {node: "assert True is False"}
    # Without the mark (earlier runs), a phase still counts by its first report.
    (tmp_path / "100.jsonl").unlink()
    write("200.jsonl", *[{k: v for k, v in e.items() if k != "main"} for e in first + again])
    assert report.read_outcomes(tmp_path) == {node: "failed"}
    # A run of quon that logged a failure it ran again as "rerun" counted
    # the test by its last run.
    (tmp_path / "200.jsonl").unlink()
    write("100.jsonl", *[dict(e, main=True) for e in [dict(first[1], outcome="rerun")] + again])
    assert report.read_outcomes(tmp_path) == {node: "passed"}


def test_worker_timeline_of_a_debug_log():
    import worker_timeline

    d, i = "\x1b[34md\x1b[0m", "\x1b[32;1mI\x1b[0m"
    log = "\n".join([
        "00:00:00.070 master.t1   root   %s quon_engine::phase Run phase start_up took 0.450s" % d,
        "00:00:04.249 vassal0.t2     %s quon_engine::vassal Vassal sent collected tests to master, n_tests=3" % i,
        "00:00:04.278 jw0.t3     d quon_hub::direct::factory client jw0 connecting to master at [::1]:1",
        "00:00:04.298 jw1.t4     d quon_hub::direct::factory client jw1 connecting to master at [::1]:1",
        "00:00:04.660 jw0.t3     d quon_engine::worker Worker #0 received work batch: 2 items, first=t.py::a",
        "00:00:04.661 jw0.t3   t.py::a d quon_engine::worker Test started, attempt 1, #1 in batch #1 t.py::a",
        # A progress dot of pytest's in front of the time.
        ".00:00:05.000 jw0.t3   t.py::b d quon_engine::worker Test started, attempt 1, #2 in batch #1 t.py::b",
        "00:00:06.500 jw0.t3   jw0.b0   I quon_engine::worker finished test batch",
        "00:00:04.670 jw1.t4     d quon_engine::worker Worker #1 received work batch: 1 items, first=t.py::c",
        "00:00:04.671 jw1.t4   t.py::c d quon_engine::worker Test started, attempt 1, #1 in batch #1 t.py::c",
        "00:00:09.000 jw1.t4   jw1.b0   I quon_engine::worker finished test batch",
        "00:00:09.300 master.t1    d quon_engine::phase Run phase total took 9.300s",
    ])
    phases, collected, forks, workers = worker_timeline.parse(log)
    assert phases == {"start_up": 0.45, "total": 9.3}
    assert collected == 4.249
    assert forks == [("jw0", 4.278), ("jw1", 4.298)]
    assert workers == {"jw0": [4.661, 6.5, 2, 1], "jw1": [4.671, 9.0, 1, 1]}


def test_worker_timeline_waits_and_longest_tests():
    import worker_timeline

    i = "\x1b[32;1mI\x1b[0m"
    log = "\n".join([
        "00:00:01.000 jw0.t3     d quon_engine::worker Worker #0 requesting work, assigned=0 finished=0",
        "00:00:01.100 jw0.t3     d quon_engine::worker Worker #0 received work batch: 2 items, first=t.py::a",
        "00:00:02.100 jw0.t3   jw0.b0  %s quon_engine::worker Worker item finished OK (1/2=50.0%%) elapsed=1.0s "
        "in batch #1: #1 t.py::a" % i,
        # A request answered by a steal 0.5 s later, then one at the end
        # that no batch answers: only the first counts as waiting.
        "00:00:02.200 jw0.t3     d quon_engine::worker Worker #0 requesting work, assigned=1 finished=2",
        "00:00:02.700 jw0.t3     d quon_engine::worker Worker #0 received work batch: 1 items, first=t.py::c",
        ".00:00:09.700 jw0.t3   jw0.b1  %s quon_engine::worker Worker item finished FAILED (3/3=100.0%%) "
        "elapsed=7.0s in batch #2: #3 t.py::c[x-1]" % i,
        "00:00:09.800 jw0.t3     d quon_engine::worker Worker #0 requesting work, assigned=2 finished=3",
        "00:00:01.000 jw1.t4     d quon_engine::worker Worker #1 requesting work, assigned=0 finished=0",
        "00:00:01.050 jw1.t4     d quon_engine::worker Worker #1 received work batch: 1 items, first=t.py::b",
        "00:00:03.050 jw1.t4   jw1.b0  %s quon_engine::worker Worker item finished OK (1/1=100.0%%) elapsed=2.0s "
        "in batch #1: #2 t.py::b" % i,
    ])
    waited, tests = worker_timeline.parse_waits(log)
    assert waited == {"jw0": 0.6, "jw1": 0.05}
    assert tests == [(7.0, 2.7, "jw0", "t.py::c[x-1]"), (2.0, 1.05, "jw1", "t.py::b"), (1.0, 1.1, "jw0", "t.py::a")]


def test_suites_times_of_a_parallel_run(tmp_path):
    import suites_times

    def write(pid, *events):
        (tmp_path / ("%d.txt" % pid)).write_text("".join("%s %.6f\n" % e for e in events))

    # The process the run started in reports every test; it is no worker.
    write(10, ("main", 100.0), ("first", 103.0), ("end", 109.5))
    write(11, ("first", 102.0), ("end", 102.5), ("end", 108.0))
    write(12, ("first", 102.5), ("end", 109.0))
    # A worker's file with a test's end only (its first test started in a
    # process it replaced) counts its end.
    write(13, ("end", 107.0))
    assert suites_times.read_times(tmp_path, 100.0, 110.0) == {
        "workers": 2, "first_min": 2.0, "first_max": 2.5, "tail": 2.0, "idle_end": 3.0, "after_last": 1.0}
    # A run that no worker reported (plain pytest): nothing to say.
    for f in tmp_path.glob("1[123].txt"):
        f.unlink()
    assert suites_times.read_times(tmp_path, 100.0, 110.0) is None


def test_worker_timeline_retries():
    import worker_timeline

    log = "\n".join([
        "00:00:01.000 jw0.t3   t.py::a d quon_engine::worker Test started, attempt 1, #1 in batch #1 t.py::a",
        # A retry ends at the next test's start on its worker ...
        "00:00:02.000 jw0.t3   t.py::a d quon_engine::worker Test started, attempt 2, #2 in batch #1 t.py::a",
        "00:00:02.500 jw0.t3   t.py::b d quon_engine::worker Test started, attempt 1, #3 in batch #1 t.py::b",
        # ... or at the end of its batch; another worker's lines in between
        # end nothing of it.
        ".00:00:03.000 jw0.t3   t.py::c d quon_engine::worker Test started, attempt 2, #1 in batch #2 t.py::c",
        "00:00:03.100 jw1.t4   t.py::d d quon_engine::worker Test started, attempt 1, #1 in batch #1 t.py::d",
        "00:00:03.250 jw0.t3   jw0.b1   I quon_engine::worker finished test batch",
        "00:00:04.000 jw1.t4   jw1.b0   I quon_engine::worker finished test batch",
    ])
    assert {w: (n, round(s, 3)) for w, (n, s) in worker_timeline.parse_retries(log).items()} == {"jw0": (2, 0.75)}


@pytest.mark.parametrize("roots,drop,selected", [
    ({"a"}, None, {"a", "b", "c"}),
    # Without the edges of the key "object x" neither b nor c follows.
    ({"a"}, "object x", {"a"}),
    # The retry of a (run again after c) follows c: selecting c selects the
    # retry, and not b, which follows the first run of a.
    ({"c"}, None, {"c", "a"}),
    ({"b"}, None, {"b", "c", "a"}),
])
def test_chain_keys_closure_follows_each_run_of_a_test_from_its_own_place(roots, drop, selected):
    import chain_keys

    rows = [
        {"t": "a", "e": []},
        {"t": "b", "e": [["a", "object x", True]]},
        {"t": "c", "e": [["b", "object x", True]]},
        {"t": "a", "e": [["c", "class data K.n", True]]},
    ]
    assert chain_keys.chain_closure(rows, roots, drop) == selected
