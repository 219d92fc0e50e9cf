"""A worker's test payload (quon.pytest_session.encode_payload) comes back on
the master (decode_payload) as the reports pytest logged on the worker,
whichever form it travels in: marshalled when it holds only core types,
JSON (with ``repr`` for what JSON cannot hold) otherwise."""
import collections
import contextlib
import json
import types

import pytest

pytest_session = pytest.importorskip("quon.pytest_session")


class Name(str):
    pass


class Thing:
    def __repr__(self):
        return "<thing>"


def report(when="call", outcome="passed", longrepr=None, sections=(), user_properties=(), duration=0.25):
    return pytest.TestReport("tests/test_x.py::test_one[\u00e9]", ("tests/test_x.py", 3, "test_one[\u00e9]"),
                             {"test_one[\u00e9]": 1, "tests": 1}, outcome, longrepr, when,
                             sections=list(sections), duration=duration, start=1.5, stop=1.75,
                             user_properties=list(user_properties))


ITEM = types.SimpleNamespace(nodeid="tests/test_x.py::test_one[\u00e9]",
                             location=("tests/test_x.py", 3, "test_one[\u00e9]"))

# (case, reports, the payload's first byte, the user properties the master reads)
CASES = [
    ("three phases, output with a non-ASCII text and a lone surrogate",
     [report("setup"), report(sections=[("Captured stdout call", "caf\u00e9 \udcff\n")]), report("teardown")],
     b"\x00", [[]] * 3),
    ("a failure's text", [report(outcome="failed", longrepr="E   assert 1 == 2")], b"\x00", [[]]),
    ("a skip's (path, line, reason)", [report("setup", "skipped", ("tests/test_x.py", 3, "Skipped: no"))],
     b"\x00", [[]]),
    ("user properties of core types", [report(user_properties=[("n", 1), ("names", {"a": [1.5, None]})])],
     b"\x00", [[("n", 1), ("names", {"a": [1.5, None]})]]),
    ("an object of the test's among the user properties: JSON, with its repr",
     [report(user_properties=[("thing", Thing())])], b"{", [[["thing", "<thing>"]]]),
    ("a subclass of str among the user properties: JSON", [report(user_properties=[("name", Name("x"))])],
     b"{", [[["name", "x"]]]),
]


@pytest.mark.parametrize("reports, first, properties", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_master_reads_the_reports_the_worker_sent(pytestconfig, reports, first, properties):
    payload = pytest_session.encode_payload(pytestconfig, ITEM, reports)
    assert payload[:1] == first
    (nodeid, location, got), earlier, warnings = pytest_session.decode_payload(pytestconfig, payload)
    assert (nodeid, location, earlier, warnings) == (ITEM.nodeid, ITEM.location, [], [])
    assert [r.user_properties for r in got] == properties
    for sent, back in zip(reports, got, strict=True):
        assert (back.nodeid, back.when, back.outcome, back.duration, back.keywords) == \
               (sent.nodeid, sent.when, sent.outcome, sent.duration, sent.keywords)
        assert tuple(back.location) == sent.location
        assert [tuple(s) for s in back.sections] == [tuple(s) for s in sent.sections]
        assert back.longreprtext == sent.longreprtext
        # pytest's reporters take a skip's reason from the tuple.
        assert type(back.longrepr) is type(sent.longrepr)


def test_earlier_tests_travel_with_the_payload(pytestconfig):
    late = report("teardown", "failed", "E   teardown broke")
    payload = pytest_session.encode_payload(pytestconfig, ITEM, [report()], [(ITEM, [late])])
    (_, _, got), earlier, _ = pytest_session.decode_payload(pytestconfig, payload)
    assert [r.when for r in got] == ["call"]
    assert [(n, [r.longreprtext for r in rs]) for n, _, rs in earlier] == [(ITEM.nodeid, ["E   teardown broke"])]


def test_a_json_payload_is_still_read(pytestconfig):
    data = {"nodeid": ITEM.nodeid, "location": list(ITEM.location),
            "reports": [pytestconfig.hook.pytest_report_to_serializable(config=pytestconfig, report=report())]}
    (nodeid, _, got), _, _ = pytest_session.decode_payload(pytestconfig, json.dumps(data).encode())
    assert nodeid == ITEM.nodeid and [r.outcome for r in got] == ["passed"]


def test_the_warnings_of_a_run_travel_with_its_payload(pytestconfig):
    import warnings

    with warnings.catch_warnings(record=True) as log:
        warnings.simplefilter("always")
        warnings.warn("caf\u00e9 deprecated", DeprecationWarning)
    sent = pytest_session.warning_data(log[0], "runtest", ITEM.nodeid, None)
    payload = pytest_session.encode_payload(pytestconfig, ITEM, [report()], warnings=[sent])
    assert payload[:1] == b"\x00"
    _, _, got = pytest_session.decode_payload(pytestconfig, payload)
    assert got == [sent]


class Replay:
    """A config for the master whose reporting hooks note what they are
    handed (pytest's own serialization hooks behind them)."""

    def __init__(self, pytestconfig):
        real = pytestconfig.hook
        self.logged = []
        self.hook = types.SimpleNamespace(
            pytest_report_to_serializable=lambda config, report: real.pytest_report_to_serializable(
                config=pytestconfig, report=report),
            pytest_report_from_serializable=lambda config, data: real.pytest_report_from_serializable(
                config=pytestconfig, data=data),
            pytest_runtest_logstart=lambda nodeid, location: self.logged.append(("start", nodeid)),
            pytest_runtest_logreport=lambda report: self.logged.append((report.when, report.duration)),
            pytest_runtest_logfinish=lambda nodeid, location: self.logged.append(("finish", nodeid)))


def test_reports_sent_ahead_are_reported_with_the_rest_when_the_run_ends(pytestconfig):
    """Chunks of two runs of one test (a run cut short by its worker's death,
    then its run again) interleave; each run's payload takes its own, and the
    test is reported whole, once, when its payload comes."""
    config = Replay(pytestconfig)
    master = pytest_session.Master(config)  # type: ignore[arg-type]
    reps = [report(duration=float(i)) for i in range(5)]
    for run, first, chunk in [("dead", 0, reps[:2]), ("again", 0, reps[:2]), ("again", 2, reps[2:4])]:
        master.master_item_progress(pytest_session.encode_progress(config, run, first, chunk))
    assert config.logged == []
    master.master_item_finished(pytest_session.encode_payload(config, ITEM, reps[4:], streamed=("again", 4)))
    assert config.logged == [("start", ITEM.nodeid), *[("call", float(i)) for i in range(5)], ("finish", ITEM.nodeid)]


def test_a_run_whose_reports_sent_ahead_did_not_all_arrive_is_an_error(pytestconfig):
    config = Replay(pytestconfig)
    master = pytest_session.Master(config)  # type: ignore[arg-type]
    reps = [report(duration=float(i)) for i in range(4)]
    master.master_item_progress(pytest_session.encode_progress(config, "r", 0, reps[:1]))
    master.master_item_progress(pytest_session.encode_progress(config, "r", 2, reps[2:3]))  # the chunk at 1 is lost
    with pytest.raises(RuntimeError, match=r"2 of the 3 reports .*test_one.* sent while it ran did not arrive"):
        master.master_item_finished(pytest_session.encode_payload(config, ITEM, reps[3:], streamed=("r", 3)))
    assert config.logged == []


# (case, the report's phase, its sections, (phase, byte position, text) the
# terminal wrote into the capture, the sections after)
CAPTURED = [
    ("into the test's output, at byte positions past non-ASCII text", "call",
     [("Captured stdout call", "\u00e9a\nb\n"), ("Captured stderr call", "e\n")],
     [("call", 4, "u"), ("call", 6, "u")],
     [("Captured stdout call", "\u00e9a\nub\nu"), ("Captured stderr call", "e\n")]),
    ("a phase that printed nothing gets the section after the set-up's and before its stderr and log", "call",
     [("Captured stdout setup", "s\n"), ("Captured stderr call", "e\n"), ("Captured log call", "l")],
     [("call", 0, "uu")],
     [("Captured stdout setup", "s\n"), ("Captured stdout call", "uu"), ("Captured stderr call", "e\n"),
      ("Captured log call", "l")]),
    ("a teardown report holds the call's output too, before the teardown's", "teardown",
     [("Captured stdout teardown", "t\n")], [("call", 0, "u")],
     [("Captured stdout call", "u"), ("Captured stdout teardown", "t\n")]),
    ("a set-up report holds nothing of the call", "setup", [("Captured stdout setup", "s\n")], [("call", 0, "u")],
     [("Captured stdout setup", "s\n")]),
]


@pytest.mark.parametrize("when, sections, written, expected", [c[1:] for c in CAPTURED],
                         ids=[c[0] for c in CAPTURED])
def test_what_the_terminal_wrote_into_a_capture_goes_into_the_reports_output(when, sections, written, expected):
    rep = report(when, sections=sections)
    pytest_session._insert_captured(rep, written)
    assert rep.sections == expected


def test_the_master_counts_the_failed_subtests_the_worker_counted(pytestconfig):
    subtests = pytest.importorskip("_pytest.subtests")
    key = subtests.failed_subtests_key
    config = types.SimpleNamespace(stash={key: collections.defaultdict(int)})
    calls = []
    hook = types.SimpleNamespace(
        pytest_runtest_logstart=lambda **kw: None, pytest_runtest_logfinish=lambda **kw: None,
        pytest_runtest_logreport=lambda report: calls.append(dict(config.stash[key])),
        pytest_report_from_serializable=pytestconfig.hook.pytest_report_from_serializable,
        pytest_report_to_serializable=pytestconfig.hook.pytest_report_to_serializable)
    config.hook = hook
    pytest_session.Master(config).master_item_finished(pytest_session.encode_payload(pytestconfig, ITEM, [report()], failed_subtests=2))
    # Counted before the test's report is logged: pytest's reporter then
    # fails the test.
    assert calls == [{report().id: 2}]


# (case, the sections of the test's teardown report, those of a late
# teardown that passed, the teardown report's sections after)
LATE_OUTPUT = [
    ("after the text of its title", [("Captured stdout setup", "s\n"), ("Captured stdout teardown", "a\n")],
     [("Captured stdout teardown", "b\n")], [("Captured stdout setup", "s\n"), ("Captured stdout teardown", "a\nb\n")]),
    ("a log's records on lines of their own", [("Captured log teardown", "WARNING a")],
     [("Captured log teardown", "WARNING b")], [("Captured log teardown", "WARNING a\nWARNING b")]),
    ("a title the report lacks, in pytest's order of a phase's sections",
     [("Captured stdout call", "c\n"), ("Captured stderr teardown", "e\n"), ("Captured log teardown", "l")],
     [("Captured stdout teardown", "t\n"), ("Captured stderr teardown", "f\n")],
     [("Captured stdout call", "c\n"), ("Captured stdout teardown", "t\n"), ("Captured stderr teardown", "e\nf\n"),
      ("Captured log teardown", "l")]),
    ("a test whose teardown printed nothing", [], [("Captured stderr teardown", "f\n")],
     [("Captured stderr teardown", "f\n")]),
]


@pytest.mark.parametrize("own, late, expected", [c[1:] for c in LATE_OUTPUT], ids=[c[0] for c in LATE_OUTPUT])
def test_a_late_teardowns_output_goes_into_the_tests_teardown_report(pytestconfig, own, late, expected):
    """It comes after the test was reported: it is added to the teardown
    report logged then, which pytest's terminal shows at the end, and is no
    report of its own."""
    config = Replay(pytestconfig)
    logged = []
    config.hook.pytest_runtest_logreport = lambda report: logged.append(report)
    master = pytest_session.Master(config)  # type: ignore[arg-type]
    master.master_item_finished(pytest_session.encode_payload(
        config, ITEM, [report("setup"), report(), report("teardown", sections=own)]))
    master.master_item_progress(pytest_session.encode_late(config, [(ITEM, [report("teardown", sections=late)])]))
    assert [r.when for r in logged] == ["setup", "call", "teardown"]
    assert [tuple(s) for s in logged[2].sections] == expected


class OldItem:
    """An item of pytest 9.0 and 9.1, which have no structured ``id``."""
    nodeid = ITEM.nodeid


@pytest.mark.parametrize("node, key", [(OldItem(), ITEM.nodeid), (report(), report().id)],
                         ids=["by node id (pytest 9.0, 9.1)", "by structured id (pytest 9.2)"])
def test_the_failed_subtests_are_counted_under_the_key_pytest_reads(node, key):
    subtests = pytest.importorskip("_pytest.subtests")
    pytest_compat = pytest.importorskip("quon.pytest_compat")
    config = types.SimpleNamespace(stash={subtests.failed_subtests_key: collections.defaultdict(int)})
    config.stash[subtests.failed_subtests_key][key] = 1
    assert pytest_compat.failed_subtests(config, node) == 1
    pytest_compat.add_failed_subtests(config, node, 2)
    assert dict(config.stash[subtests.failed_subtests_key]) == {key: 3}


class LoggingPlugin:
    """pytest's logging plugin as a late teardown's log capture uses it."""

    def __init__(self, form):
        self.form = form
        self.ran = []
        self.log_cli_handler = types.SimpleNamespace(set_when=lambda when: None)

    def _phase(self, item, when):
        self.ran.append("enter " + when)
        try:
            yield
        finally:
            self.ran.append("leave " + when)

    def _runtest_for(self, item, when):
        phase = self._phase(item, when)
        return phase if self.form == "generator" else contextlib.contextmanager(lambda: (yield from phase))()


@pytest.mark.parametrize("form", ["generator", "context manager"],
                         ids=["a generator (pytest 7, 8)", "a context manager (pytest 9)"])
def test_a_late_teardown_runs_inside_the_logging_plugins_capture_of_its_phase(form):
    """Under pytest 7 and 8 every late teardown failed with a TypeError of
    the capture's own (the worker's close reported a teardown error of the
    module fixture's last test)."""
    pytest_compat = pytest.importorskip("quon.pytest_compat")
    plugin = LoggingPlugin(form)
    pluginmanager = types.SimpleNamespace(get_plugin=lambda name: plugin if name == "logging-plugin" else None)
    item = types.SimpleNamespace(stash=pytest.Stash(), config=types.SimpleNamespace(pluginmanager=pluginmanager))
    with pytest_compat.item_log_capture(item, "teardown"):
        plugin.ran.append("teardown")
    assert plugin.ran == ["enter teardown", "teardown", "leave teardown"]


@pytest.mark.parametrize("item, names", [
    (types.SimpleNamespace(fixturenames=["tmp_path", "db"],
                           _fixtureinfo=types.SimpleNamespace(names_closure=["tmp_path", "db"])), ["tmp_path", "db"]),
    (types.SimpleNamespace(_fixtureinfo=types.SimpleNamespace(names_closure=["doctest_namespace"])),
     ["doctest_namespace"]),
    (types.SimpleNamespace(), []),
], ids=["a test function", "a doctest item of pytest 7", "an item without fixtures"])
def test_the_fixtures_an_item_uses_are_named_under_every_pytest(item, names):
    """Under pytest 7 a doctest item has no ``fixturenames``: every worker
    that ran a doctest died after it, and the run ended with its tests
    unfinished."""
    pytest_compat = pytest.importorskip("quon.pytest_compat")
    assert list(pytest_compat.fixture_names(item)) == names


class OldStyle:
    """A pytest 7 capture of a phase: what it took goes into the report
    after its ``yield``, which pluggy's old-style hook wrapper reaches also
    when the phase raised (the exception is not thrown into it)."""

    def __init__(self):
        self.ran = []
        self.log_cli_handler = types.SimpleNamespace(set_when=lambda when: None)

    def _runtest_for(self, item, when):
        self.ran.append("enter " + when)
        yield
        self.ran.append("report " + when)

    @contextlib.contextmanager
    def item_capture(self, when, item):
        yield from self._runtest_for(item, when)


@pytest.mark.parametrize("capture, plugin_name", [
    ("item_log_capture", "logging-plugin"),
    ("item_capture", "capturemanager"),
])
def test_a_late_teardowns_error_leaves_what_pytest_7_captured_in_its_report(capture, plugin_name):
    """Under pytest 7 a late teardown that failed lost what it printed and
    logged: the error was thrown into the capture, which skipped adding it."""
    pytest_compat = pytest.importorskip("quon.pytest_compat")
    plugin = OldStyle()
    impl = types.SimpleNamespace(plugin=plugin, hookwrapper=True)
    config = types.SimpleNamespace(
        pluginmanager=types.SimpleNamespace(get_plugin=lambda name: plugin if name == plugin_name else None),
        hook=types.SimpleNamespace(pytest_runtest_teardown=types.SimpleNamespace(get_hookimpls=lambda: [impl])))
    item = types.SimpleNamespace(stash=pytest.Stash(), config=config)
    with pytest.raises(RuntimeError, match="cannot close"):
        with getattr(pytest_compat, capture)(item, "teardown"):
            raise RuntimeError("cannot close")
    assert plugin.ran == ["enter teardown", "report teardown"]
