"""The package's side of an accelerated pytest run.

``SessionHooks`` is the object ``TestSessionO3`` is built with. The engine
calls ``start_master()`` on the master (which then neither collects nor runs
tests itself: it waits for its vassal's collection, runs the event loop and
reports what the workers send back) and ``start_vassal()`` on the process that
collects and whose forked workers run the tests. Which of the two a process
became is ``SessionHooks.role`` after ``finish_load``.

Worker side (``Vassal``): each test is run through pytest's own
``pytest_runtest_protocol`` hook on the item the vassal collected, so that
every plugin's wrapper applies as in a plain run (``filterwarnings`` marks and
the ini's warning filters, assertion explanations, time-outs, reruns); the
reports the run logs are gathered on the worker and go back to the master as
the test's payload (JSON of pytest's serializable reports), and the test
span's result is set from them. Every fixture set up on a worker has
a "fixture" span with coverage, and each test records the fixtures it uses as
called spans, so a change in a fixture reaches the tests that use it even
where the fixture ran only once for many tests.

Master side (``Master``): ``master_item_finished`` turns a payload back into
``TestReport`` objects and hands them to pytest's reporting hooks, so the
terminal reporter, ``-rA`` summaries and the exit status work as in a plain
run; once pytest's session would stop (``-x``, ``--maxfail``) it tells the
engine to hand out no more tests. A test counts by its first run, as in a
plain run: a failure is reported as such even when the engine runs the test
again, and the later runs are not reported to pytest (a retry that passes
may owe its pass to what the tests run in between left behind, so it cannot
make the failure a pass); their outcomes are named at the end of the run.

A test that logs many reports while it runs (subtests by the thousand) sends
them ahead in chunks (``master_item_progress``); the master decodes them as
they come and holds them, and hands the test's reports to pytest's hooks when
its payload arrives, as for any test: the terminal and the reports see every
test whole, in the order the tests ended.
"""
from __future__ import annotations

import collections
import datetime
import dis
import enum
import functools
import inspect
import io
import itertools
import json
import marshal
import os
import pathlib
import re
import sys
import threading
import types
import typing
from collections.abc import Callable, Generator, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from quon import pytest_compat
from quon.global_uses import ModuleUses
from quon.run import CHILD_NOTES, install_subprocess_env, record_unfollowed
from quon.sensor import o3

# For the type checker only. A Python child that joins the run does not
# import this module (its Popen patch lives in quon.run): the module imports
# pytest's own modules.
if TYPE_CHECKING:
    import pytest

    from quon.sensor.o3 import AppSessionO3, TestSessionO3

# A test's reports as its protocol logs them.
Reports = Sequence["pytest.TestReport"]
# A test's report data after pytest_report_to_serializable.
ReportData = dict[str, Any]
# What two tests of a worker may share: a kind ("fixture", "module",
# "object", "class") and the id of the object, ("unit", the id of a table,
# a unit of code naming it), or ("global", the id of a module's globals, a
# name its functions bind).
SharingKey = tuple[Any, ...]

# The span type of what a test leaves for the later tests of its worker.
TEST_STATE_SPAN_TYPE = "test.state"

# Fixture scopes as the sensor numbers them.
FIXTURE_SCOPES = {"function": 16, "class": 17, "module": 18, "package": 19, "session": 20}


def fixture_span_name(argname: str) -> str:
    """The name of a fixture's span (the key the test registry looks up)."""
    return argname


def collection_span_name(module: str | None) -> str:
    """The name of the span of what pytest's collection ran for the tests of
    ``module`` (its node id: ``pytest_generate_tests`` and the parameter ids
    it makes), or for every test (``None``: ``pytest_collection_modifyitems``),
    a name no fixture can have."""
    return "<collection %s>" % module if module else "<collection>"


# The collection spans the vassal recorded (the workers it forks after its
# collection inherit them): each test calls those of its module and the
# session's.
COLLECTION_SPANS: set[str] = set()


def item_collection_spans(item: pytest.Item) -> list[str]:
    names = (collection_span_name(item.nodeid.split("::", 1)[0]), collection_span_name(None))
    return [n for n in names if n in COLLECTION_SPANS]


def item_fixture_names(item: pytest.Item) -> list[str]:
    """The fixtures an item uses, in pytest's order."""
    defs = pytest_compat.fixture_defs(item)
    if defs is None:
        return []
    return [name for name in pytest_compat.fixture_names(item) if name in defs]


def item_fixture_scopes(item: pytest.Item) -> list[tuple[str, int]]:
    """The fixtures an item uses, in pytest's order, each with its scope as
    the sensor numbers it: also those of a test skipped before its fixtures
    were set up, which no set-up span gave one."""
    defs = pytest_compat.fixture_defs(item)
    if defs is None:
        return []
    return [(name, FIXTURE_SCOPES.get(defs[name][-1].scope, 16)) for name in pytest_compat.fixture_names(item)
            if name in defs and defs[name]]


def span_result(reports: Reports) -> Any:
    """The test span's result from the reports of one test's phases."""
    R = o3.SpanResult
    result = R.OK
    for rep in reports:
        xfail = hasattr(rep, "wasxfail")
        if rep.failed:
            return R.FAILED if rep.when == "call" else R.ERROR
        if rep.skipped:
            result = R.XFAIL if xfail else R.SKIPPED_IN_CODE
        elif rep.when == "call" and xfail:
            result = R.XPASS
    return result


# A serialized report's entry for where the test's captured standard output
# stood when it was logged, when the terminal's output went there (see
# ReportSink); read back and dropped before pytest sees the report.
_CAPTURED_AT = "quon_captured_at"
# A serialized report's entry for the live log's records its phase wrote on
# the worker, [phase, formatted record] each; the master writes them before
# it logs the report.
_LIVE_LOG = "quon_live_log"


def _report_data(config: pytest.Config, reports: Reports, captured_at: Mapping[int, int],
                 live_logs: Mapping[int, list[list[str]]] = {}) -> list[ReportData]:
    hook = config.hook
    out = []
    for r in reports:
        data = hook.pytest_report_to_serializable(config=config, report=r)
        at = captured_at.get(id(r)) if captured_at else None
        if at is not None:
            data[_CAPTURED_AT] = at
        logged = live_logs.get(id(r)) if live_logs else None
        if logged:
            data[_LIVE_LOG] = logged
        out.append(data)
    return out


def _test_data(config: pytest.Config, item: pytest.Item, reports: Reports,
               captured_at: Mapping[int, int] = {}, live_logs: Mapping[int, list[list[str]]] = {}) -> dict[str, Any]:
    return {
        "nodeid": item.nodeid,
        "location": list(item.location),
        "reports": _report_data(config, reports, captured_at, live_logs),
    }


# The first byte of a payload in marshal's format; a JSON payload begins
# with "{".
_MARSHALLED = b"\x00"
_JSON = json.JSONEncoder(default=repr)


def _pack(data: dict[str, Any]) -> bytes:
    try:
        return _MARSHALLED + marshal.dumps(data)
    except ValueError:
        # An object of a plugin or of the test (a user property, a
        # subclass of str or int): JSON names it as before.
        return _JSON.encode(data).encode("utf-8")


def _unpack(payload: bytes) -> Any:
    raw = bytes(payload)
    return marshal.loads(raw[1:]) if raw[:1] == _MARSHALLED else json.loads(raw.decode("utf-8"))


def encode_payload(config: pytest.Config, item: pytest.Item, reports: Reports,
                   earlier: Iterable[tuple[pytest.Item, Reports]] = (),
                   warnings: Sequence[WarningData] = (), streamed: tuple[str, int] | None = None,
                   captured_at: Mapping[int, int] = {}, failed_subtests: int = 0,
                   live_logs: Mapping[int, list[list[str]]] = {}) -> bytes:
    """The payload of one test; ``earlier``: (item, reports) of tests that
    ran before it, reported ahead of it (a late teardown's error);
    ``warnings``: what pytest recorded of the warnings its run raised;
    ``streamed``: (the run's key, how many of its first reports went ahead
    in progress payloads), ``reports`` being those after them;
    ``captured_at``: the id of a report logged while the terminal's output
    was captured -> where the captured output stood then;
    ``failed_subtests``: how many of the test's subtests pytest counted as
    failed in this run; ``live_logs``: the id of a report -> the live log's
    records its phase wrote.

    The serialized reports are marshalled when they hold only the
    interpreter's core types (the usual case: about a sixth of JSON's cost
    for a worker that sends one per test, and as much less to read on the
    master), else they go as JSON with ``repr`` for what JSON cannot hold,
    as before. The master runs the same interpreter."""
    data = _test_data(config, item, reports, captured_at, live_logs)
    if earlier:
        data["earlier"] = [_test_data(config, i, r) for i, r in earlier]
    if warnings:
        data["warnings"] = list(warnings)
    if streamed is not None and streamed[1]:
        data["streamed"] = list(streamed)
    if failed_subtests:
        data["failed_subtests"] = failed_subtests
    return _pack(data)


def encode_progress(config: pytest.Config, run: str, first: int, reports: Reports,
                    captured_at: Mapping[int, int] = {}, live_logs: Mapping[int, list[list[str]]] = {}) -> bytes:
    """A progress payload: the reports the test's run ``run`` (a key of its
    own: the worker's pid and thread and a count) logged from its ``first``
    on."""
    return _pack({"run": run, "first": first, "reports": _report_data(config, reports, captured_at, live_logs)})


# A warning pytest recorded, as JSON carries it to the master.
WarningData = dict[str, Any]


def warning_data(warning_message: Any, when: str, nodeid: str, location: tuple[str, int, str] | None) -> WarningData:
    """What the master needs to record a warning as pytest did here: its
    text, its category by name, where it was raised."""
    category = warning_message.category
    return {
        "when": when,
        "nodeid": nodeid,
        "location": list(location) if location is not None else None,
        "message": str(warning_message.message),
        "category": [getattr(category, "__module__", "builtins"), getattr(category, "__qualname__", "Warning")]
        if category is not None else None,
        "filename": str(warning_message.filename),
        "lineno": warning_message.lineno,
        "line": warning_message.line,
    }


def _warning_category(module: str, qualname: str) -> type[Warning]:
    """The category class named so, when this process has it (the built-in
    categories, pytest's own, any of a module imported here); otherwise a
    stand-in of the same name: nothing of the program is imported on the
    master for a warning's sake."""
    found: Any = sys.modules.get(module)
    for part in qualname.split("."):
        found = getattr(found, part, None)
    if isinstance(found, type) and issubclass(found, Warning):
        return found
    return types.new_class(qualname.rpartition(".")[2], (Warning,),
                           exec_body=lambda ns: ns.update(__module__=module, __qualname__=qualname))


def record_warning(config: pytest.Config, data: WarningData) -> None:
    """Hands a warning a worker or the vassal recorded to this process's
    pytest, as pytest's warnings plugin does (the terminal's warnings
    summary and count)."""
    import warnings

    category = _warning_category(*data["category"]) if data.get("category") else UserWarning
    try:
        message: Any = category(data["message"])
    except Exception:
        message = data["message"]
    record = warnings.WarningMessage(message, category, data["filename"], data["lineno"], None, data["line"])
    location = tuple(data["location"]) if data.get("location") is not None else None
    config.hook.pytest_warning_recorded.call_historic(
        kwargs=dict(warning_message=record, when=data["when"], nodeid=data["nodeid"], location=location))


def report_from_json(config: pytest.Config, data: ReportData) -> pytest.TestReport | pytest.CollectReport:
    """A report of ``pytest_report_to_serializable`` after a JSON round
    trip: a skip's (path, line, reason) comes back as a list, and pytest's
    reporters want the tuple."""
    if isinstance(data.get("longrepr"), list):
        data["longrepr"] = tuple(data["longrepr"])
    captured_at = data.pop(_CAPTURED_AT, None)
    live_log = data.pop(_LIVE_LOG, None)
    report: pytest.TestReport | pytest.CollectReport = config.hook.pytest_report_from_serializable(config=config,
                                                                                                 data=data)
    pytest_compat.subtest_report_sent_as(report, data)
    pytest_compat.collect_error_as_made(report)
    if captured_at is not None:
        report.__dict__[_CAPTURED_AT] = captured_at
    if live_log:
        report.__dict__[_LIVE_LOG] = live_log
    return report


# A test as a payload carries it: node id, location, reports.
DecodedTest = tuple[str, tuple[str, int | None, str], list[Any]]


def _decode_test(config: pytest.Config, data: dict[str, Any]) -> DecodedTest:
    reports = [report_from_json(config, r) for r in data["reports"]]
    return data["nodeid"], tuple(data["location"]), reports


def decode_payload(config: pytest.Config,
                   payload: bytes) -> tuple[DecodedTest, list[DecodedTest], list[WarningData]]:
    """(nodeid, location, reports) of a payload's test, the same of the
    earlier tests reported ahead of it, and the warnings of its run."""
    test, earlier, warnings, _, _ = decode_payload_streamed(config, payload)
    return test, earlier, warnings


def decode_payload_streamed(
        config: pytest.Config,
        payload: bytes) -> tuple[DecodedTest, list[DecodedTest], list[WarningData], tuple[str, int], int]:
    """As ``decode_payload``, with the run's key and the number of its first
    reports that went ahead in progress payloads (not in this one), and how
    many of the test's subtests pytest counted as failed on its worker."""
    data = _unpack(payload)
    earlier = [_decode_test(config, d) for d in data.get("earlier", ())]
    run, streamed = data.get("streamed", ("", 0))
    return (_decode_test(config, data), earlier, data.get("warnings", []), (str(run), int(streamed)),
            int(data.get("failed_subtests", 0)))


def encode_late(config: pytest.Config, earlier: Iterable[tuple[pytest.Item, Reports]]) -> bytes:
    """A progress payload that holds no running test's reports: the
    teardown errors of tests run earlier on the worker, from a teardown of
    what they kept set up that no later test came to report with (the
    worker's end)."""
    return _pack({"late": [_test_data(config, i, r) for i, r in earlier]})


def decode_progress(config: pytest.Config, payload: bytes) -> tuple[str, int, list[Any]] | list[DecodedTest]:
    """(the run's key, index of its first report, reports) of a progress
    payload; for one of ``encode_late``, its tests."""
    data = _unpack(payload)
    if "late" in data:
        return [_decode_test(config, d) for d in data["late"]]
    return str(data["run"]), int(data["first"]), [report_from_json(config, r) for r in data["reports"]]


def final_outcome(reports: Reports) -> str:
    """A test's outcome as pytest's summary names it, from its reports."""
    outcome = "passed"
    for rep in reports:
        if rep.failed:
            return "failed" if rep.when == "call" else "error"
        if rep.skipped:
            outcome = "xfailed" if hasattr(rep, "wasxfail") else "skipped"
        elif rep.when == "call" and hasattr(rep, "wasxfail"):
            outcome = "xpassed"
    return outcome


class Retried:
    """A test the engine runs again after its first run failed: the outcome
    it counts by, and what its later runs ended with."""

    def __init__(self, counted: str) -> None:
        self.counted = counted
        self.runs = 1  # runs reported so far, the counted one included
        self.last: str | None = None  # the latest later run's outcome

    def line(self, nodeid: str) -> str:
        if self.last is None:
            return "RETRIED %s - no result on attempt %d" % (nodeid, self.runs + 1)
        text = "RETRIED %s - %s on attempt %d" % (nodeid, self.last, self.runs)
        if self.last != self.counted:
            text += " (counted as %s, as its first run)" % self.counted
        return text


class Master:
    """Reports on the master what the workers ran."""

    def __init__(self, config: pytest.Config) -> None:
        self.config = config
        self.finished = 0
        self.session: pytest.Session | None = None  # pytest's session, once the test loop runs
        # Node id -> a failed test the engine runs again, and its later runs.
        self.retried: dict[str, Retried] = {}
        self._ended: set[str] = set()  # tests whose failure stopped the run (-x, --maxfail)
        # A run of a test on a worker -> the reports it sent ahead while it
        # ran, decoded, in order. Keyed by the run, not the test: a test may
        # run again (retried, its worker died, run twice after a steal)
        # while an earlier run's reports are still held.
        self._progress: dict[str, list[Any]] = {}
        # Node id -> the teardown report logged last for the test, and its
        # JUnit test case: a late teardown's output is added to both.
        self._teardowns: dict[str, tuple[Any, Any]] = {}
        self._junit: Any = _UNKNOWN  # the JUnit XML writer, once looked up

    def master_item_progress(self, payload: bytes) -> None:
        """Holds what a running test reported so far until its payload
        comes; the chunks of one run come in order from its worker. Late
        teardown errors that no test's payload carries are reported now."""
        decoded = decode_progress(self.config, payload)
        if isinstance(decoded, list):
            self._report_earlier(decoded)
            return
        run, first, reports = decoded
        held = self._progress.setdefault(run, [])
        if len(held) == first:
            held.extend(reports)

    def _report_earlier(self, earlier: Iterable[DecodedTest]) -> None:
        for nodeid, location, reports in earlier:
            # What the live log wrote of a late teardown: where a plain run
            # writes it, after the test's outcome (and before its error).
            for rep in reports:
                pytest_compat.write_live_log(self.config, rep.__dict__.pop(_LIVE_LOG, ()))
            if reports and all(rep.when == "teardown" and rep.passed for rep in reports):
                # A late teardown that passed: what it printed goes where
                # pytest shows it, in the test's teardown report, and not as a
                # report of its own (a second JUnit test case).
                logged, case = self._teardowns.get(nodeid, (None, None))
                if logged is not None:
                    for rep in reports:
                        logged.sections = _merged_sections(logged.sections, rep.sections)
                    if case is not None:
                        pytest_compat.rewrite_junit_output(case, logged)
                continue
            _, case = self._teardowns.get(nodeid, (None, None))
            self._report_test(nodeid, location, reports)
            # A teardown error: pytest's JUnit writer has it in the test's
            # own test case, which it wrote with the test.
            late_report, late_case = self._teardowns.get(nodeid, (None, None))
            if case is not None and late_case is not None and pytest_compat.merge_junit_cases(case, late_case):
                self._teardowns[nodeid] = (late_report, case)

    def master_item_finished(self, payload: bytes, retrying: bool = False) -> bool:
        """Reports one finished test; true when the session asks to stop
        (-x or --maxfail reached, or a plugin's stop), so that the engine
        hands out no more tests. ``retrying``: the engine runs the test
        again; this run is still the one the test counts by, and the later
        ones are only noted."""
        (nodeid, location, reports), earlier, warnings, (run, streamed), failed_subtests = decode_payload_streamed(
            self.config, payload)
        if streamed:
            held = self._progress.pop(run, [])
            if len(held) != streamed:
                raise RuntimeError("quon: %d of the %d reports %s sent while it ran did not arrive"
                                   % (streamed - len(held), streamed, nodeid))
            reports = held + reports
        # Late teardown errors of tests run before it on its worker: theirs,
        # whatever this run is.
        self._report_earlier(earlier)
        if nodeid in self._ended:
            return self._should_stop()  # a retry the engine ran after the failure that stopped the run
        retried = self.retried.get(nodeid)
        if retried is not None:
            retried.runs += 1
            retried.last = final_outcome(reports)
            return self._should_stop()
        self._report_test(nodeid, location, reports, failed_subtests)
        # As pytest's warnings plugin records them, after the test's protocol;
        # a later run of a retried test is only noted, its warnings too.
        for w in warnings:
            record_warning(self.config, w)
        self.finished += 1
        stop = self._should_stop()
        if retrying:
            if stop:
                # -x or --maxfail: as in a plain run the run ends here; a
                # retry the engine started before the stop is not noted.
                self._ended.add(nodeid)
            else:
                self.retried[nodeid] = Retried(final_outcome(reports))
        return stop

    def _report_test(self, nodeid: str, location: tuple[str, int | None, str], reports: list[Any],
                     failed_subtests: int = 0) -> None:
        """Hands one test's reports to pytest's hooks, as its protocol logs
        them where it runs; ``failed_subtests``: how many of its subtests
        failed there (pytest's count, which makes the test's own report
        fail).

        A report the worker logged while the test's output was captured (a
        unittest subtest's) had, in a plain run, what the terminal reporter
        writes for it go into that capture and not to the terminal: so it
        is here, and the test's later reports carry it in their captured
        output where the test's own output stood at the time. Where a
        ``capfd`` fixture held that output, the worker wrote it there
        itself, and the terminal here shows nothing of it either."""
        config = self.config
        hook = config.hook
        hook.pytest_runtest_logstart(nodeid=nodeid, location=location)
        written: list[tuple[str, int, str]] = []  # (phase, where, what the terminal wrote)
        if failed_subtests and reports:
            pytest_compat.add_failed_subtests(config, reports[0], failed_subtests)
        for rep in reports:
            if rep.when == "teardown":
                writer = self._junit
                if writer is _UNKNOWN:
                    writer = self._junit = pytest_compat.junit_writer(config)
                self._teardowns[nodeid] = (rep, pytest_compat.junit_case(writer, rep) if writer is not None else None)
            at = rep.__dict__.pop(_CAPTURED_AT, None)
            # What the live log wrote in the report's phase comes before it,
            # as the phase ran before pytest logged it.
            pytest_compat.write_live_log(config, rep.__dict__.pop(_LIVE_LOG, ()))
            if at is None:
                if written and getattr(rep, "context", None) is None:
                    _insert_captured(rep, written)
                hook.pytest_runtest_logreport(report=rep)
                continue
            out = io.StringIO()
            with pytest_compat.terminal_written_to(config, out):
                hook.pytest_runtest_logreport(report=rep)
            # Into a capfd fixture's capture, the worker wrote it where the
            # test ran: what the test did not read of it is in its output.
            if out.getvalue() and at != pytest_compat.FIXTURE_CAPTURE:
                written.append((rep.when, at, out.getvalue()))
        hook.pytest_runtest_logfinish(nodeid=nodeid, location=location)

    def _should_stop(self) -> bool:
        session = self.session
        return bool(session is not None and (session.shouldfail or session.shouldstop))

    def retried_lines(self) -> list[str]:
        """One line per test run again after a failure, with its outcome."""
        return [retried.line(nodeid) for nodeid, retried in self.retried.items()]


_PHASES = ("setup", "call", "teardown")
_UNKNOWN = object()
_TEARDOWN_SECTIONS = ("Captured stdout teardown", "Captured stderr teardown", "Captured log teardown")


def _merged_sections(sections: Sequence[tuple[str, str]],
                     late: Sequence[tuple[str, str]]) -> list[tuple[str, str]]:
    """A teardown report's sections with those of a later teardown of the
    same test: as one capture of both would have them, each text after the
    one of its title (a log's on a line of its own), or a section of its
    own in pytest's order of a phase's sections."""
    out = list(sections)
    for title, text in late:
        i = next((k for k, (t, _) in enumerate(out) if t == title), None)
        if i is not None:
            before = out[i][1]
            joined = before + "\n" + text if title.startswith("Captured log ") and before and text else before + text
            out[i] = (title, joined)
            continue
        rank = _TEARDOWN_SECTIONS.index(title) if title in _TEARDOWN_SECTIONS else len(_TEARDOWN_SECTIONS)
        later = _TEARDOWN_SECTIONS[rank + 1:]
        i = next((k for k, (t, _) in enumerate(out) if t in later), len(out))
        out.insert(i, (title, text))
    return out


def _insert_captured(report: Any, written: Sequence[tuple[str, int, str]]) -> None:
    """Puts what the terminal wrote into the captured standard output of a
    test's phases, as ``report`` (a later report of the test: it holds the
    sections of every phase so far) carries it: each text where the
    phase's output stood (in bytes) when it was written; a phase that
    printed nothing gets the section."""
    sections: list[tuple[str, str]] = list(getattr(report, "sections", ()))
    phase_of = _PHASES.index(report.when) if report.when in _PHASES else len(_PHASES)
    for when in dict.fromkeys(w for w, _, _ in written):
        if when not in _PHASES or _PHASES.index(when) > phase_of:
            continue
        title = "Captured stdout " + when
        i = next((i for i, (t, _) in enumerate(sections) if t == title), None)
        if i is None:
            later = ("Captured stderr " + when, "Captured log " + when)
            i = next((k for k, (t, _) in enumerate(sections) if t in later or t.rsplit(" ", 1)[-1] in
                      _PHASES[_PHASES.index(when) + 1:]), len(sections))
            sections.insert(i, (title, ""))
        raw = sections[i][1].encode("utf-8")
        text, done = [], 0
        for _, at, what in sorted((x for x in written if x[0] == when), key=lambda x: x[1]):
            text.append(raw[done:at].decode("utf-8", "replace"))
            text.append(what)
            done = max(done, at)
        text.append(raw[done:].decode("utf-8", "replace"))
        sections[i] = (title, "".join(text))
    report.sections = sections


# Reports a running test gathers before they go ahead to the master: a test
# of thousands of subtests has its reports decoded on the master while it
# runs, not all at its end (where they held up the master's loop and the
# run's end); a test of a few reports sends none ahead.
PROGRESS_CHUNK = 500


class ReportSink:
    """A plugin of the worker's pytest: the reports of the running test, as
    its protocol logs them. While ``stream`` is set (the test's config and
    its run's key), every PROGRESS_CHUNK reports go ahead to the master;
    ``sent`` counts those that went. ``captured_at``: the id of a report
    logged while the test's output was captured with the terminal's (a
    unittest subtest's), where that output stood then: what the master's
    terminal reporter writes for it goes there, as in a plain run."""

    def __init__(self, config: pytest.Config) -> None:
        self.config = config
        self.reports: list[pytest.TestReport] = []
        self.captured_at: dict[int, int] = {}
        # The live log's records written since the last report (kept by
        # pytest_compat.keep_live_log), and the id of a report -> those
        # written before it.
        self.live_log: list[list[str]] = []
        self.live_logs: dict[int, list[list[str]]] = {}
        # The test whose reports this process's terminal reporter last wrote.
        self.written_for: str | None = None
        self.warnings: list[WarningData] = []
        self.stream: tuple[pytest.Config, str] | None = None
        self.sent = 0
        # The fixtures the running test's request resolved by its teardown,
        # the requested ones included (None: not known).
        self.requested: dict[str, pytest.FixtureDef[Any]] | None = None

    def pytest_runtest_teardown(self, item: pytest.Item) -> None:
        # Registered after pytest's runner, this runs before it tears
        # anything down; the runner drops the request after the teardown,
        # and with it what the test requested.
        try:
            self.requested = pytest_compat.requested_fixture_defs(item)
        except Exception:
            self.requested = None

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        self.reports.append(report)
        if self.live_log:
            self.live_logs[id(report)], self.live_log = self.live_log, []
        at = pytest_compat.terminal_capture_position(self.config)
        if at == pytest_compat.FIXTURE_CAPTURE:
            first, self.written_for = self.written_for != report.nodeid, report.nodeid
            if not pytest_compat.terminal_report_written_here(self.config, report, first):
                at = None
        if at is not None:
            self.captured_at[id(report)] = at
        if self.stream is not None and len(self.reports) - self.sent >= PROGRESS_CHUNK:
            config, run = self.stream
            try:
                sent = o3.send_test_progress(
                    encode_progress(config, run, self.sent, self.reports[self.sent:], self.captured_at,
                                    self.live_logs))
            except Exception:
                # Never the test's failure: the payload at its end meets
                # whatever went wrong here, where it always did.
                sent = False
            if sent:
                self.sent = len(self.reports)
            else:
                # Nothing more goes ahead (a child the test forked runs this
                # hook, say): the rest goes with the test's payload.
                self.stream = None

    def pytest_warning_recorded(self, warning_message: Any, when: str, nodeid: str,
                                location: tuple[str, int, str] | None) -> None:
        # The hook is historic: registered on the worker, this plugin is
        # also told what the process recorded before (the configuration's
        # warnings, which the master records itself, and the vassal's
        # collection's): only the tests' own are taken.
        if when == "runtest":
            self.warnings.append(warning_data(warning_message, when, nodeid, location))

    def take(self) -> tuple[list[pytest.TestReport], dict[int, int], dict[int, list[list[str]]]]:
        """The reports, ``captured_at`` and ``live_logs`` of them. What the
        live log wrote after the last report (in a plugin's hook that logs
        it or ends the test) goes with that one."""
        reports, self.reports = self.reports, []
        captured_at, self.captured_at = self.captured_at, {}
        live_logs, self.live_logs = self.live_logs, {}
        if self.live_log and reports:
            live_logs.setdefault(id(reports[-1]), []).extend(self.live_log)
        self.live_log = []
        self.written_for = None
        return reports, captured_at, live_logs

    def keep_live_log(self, phase: str, text: str) -> None:
        self.live_log.append([phase, text])

    def take_live_log(self) -> list[list[str]]:
        """What the live log wrote since the last report."""
        live_log, self.live_log = self.live_log, []
        return live_log

    def take_requested(self) -> dict[str, pytest.FixtureDef[Any]] | None:
        requested, self.requested = self.requested, None
        return requested

    def take_warnings(self) -> list[WarningData]:
        warnings, self.warnings = self.warnings, []
        return warnings


class Vassal:
    """Runs the collected tests on the workers the engine forks.

    A test runs as in pytest's own loop, its teardown keeping the class,
    module and session fixtures that the test that runs next on this worker
    shares. Which test that is is asked as the teardown starts, not when the
    test starts: the master can steal the worker's queued tests while one
    runs, and a test torn down for one that then went to another worker
    would have torn down what the worker's real next test (from a later
    assignment: the same module, a retried test) sets up again, which plain
    pytest would not. The engine keeps the test claimed then for this
    worker (no steal takes it). A test with nothing queued after it (the
    last of a batch) tears down only what it holds itself, its function
    fixtures: the worker's next batch may share the rest. What the next
    test does not share is torn down before it sets up (``_tear_down_to``),
    and whatever is left when the worker closes, which the master has it do
    before the run ends. So each class, module, package
    and session fixture is set up and torn down on a worker as often as
    pytest's own loop would for the same tests. A failure of such a late
    teardown is the earlier test's teardown error, reported with the next
    test's payload, or on its own when the worker closes.
    """

    def __init__(self, hooks: SessionHooks) -> None:
        self._hooks = hooks
        self._sink: ReportSink | None = None
        self.items: dict[str, pytest.Item] = {}
        self.pytest_session: pytest.Session | None = None
        self._last: pytest.Item | None = None  # the item run last on this worker
        # (item, [report]) of late teardowns not yet sent: an error, or the
        # output of one that passed.
        self._late_errors: list[tuple[pytest.Item, Reports]] = []
        self._sharers = SharedStateChain()
        self._runs = 0  # tests run by this process, for each run's key
        # Puts back what the running test's teardown was not to tear down.
        self._restore_set_up: Callable[[], None] | None = None
        # pytest's loop frame under this worker's tests (False: none), and
        # each item's index in the session's list.
        self._loop_frame: types.FrameType | bool | None = None
        self._loop_index: dict[int, int] = {}
        # The worker's process: a child forked to run one test (or a group)
        # ends with it, so its last test tears down everything, as pytest's
        # last one does.
        self._pid = -1

    def set_items(self, session: pytest.Session, items: Iterable[pytest.Item]) -> None:
        self.pytest_session = session
        self.items = {item.nodeid: item for item in items}

    def prepare_workers(self) -> None:
        """In the vassal, before its workers fork: notes what the project's
        modules hold (``SharedStateChain.start``) once, which each worker
        would note at its first test, and inherits. Nothing runs in between
        that reaches those modules (the collection has ended, the worker's
        own start imports none of them), so each worker's first test finds
        them as noted; the vassal notes them while the master takes in the
        collection, and the workers' first tests no longer wait for it (a
        tenth of a second on a project of hundreds of modules)."""
        session = self.pytest_session
        if session is not None and session.items:
            self._sharers.start(session.items[0])

    # ---- The engine's worker callbacks.

    def init_worker(self, worker_num: int) -> None:
        self._hooks.worker_num = worker_num
        self._pid = os.getpid()
        _restore_interrupt_handlers()
        if self.pytest_session is not None:
            pytest_compat.own_capture_files(self.pytest_session.config)
        from quon.sensor import loader

        if not loader.SENSOR_SUPPORTED:
            # Nothing a child or a fork runs can be recorded: the tests'
            # processes start as plainly as their own.
            return
        assert self._hooks.session is not None  # made before the engine calls
        install_subprocess_env(self._hooks.session)
        CHILD_NOTES.env()  # made now: a process the test forks notes there
        _watch_test_forks()

    def close_worker(self) -> None:
        self._tear_down_to(None)
        CHILD_NOTES.close()
        late, self._late_errors = self._late_errors, []
        if not late:
            return
        try:
            # The master reads this worker until it has closed, when it asked.
            if self._last is not None and o3.send_test_progress(encode_late(self._last.config, late)):
                return
        except Exception:
            pass
        # No test follows to report them with, and the master no longer
        # reads this worker.
        for item, reports in late:
            for rep in reports:
                if rep.passed:
                    continue  # only output, which no report can carry now
                sys.stderr.write("quon: ERROR at teardown of %s (after its run, on the worker's close):\n%s\n"
                                 % (item.nodeid, rep.longreprtext))

    def finish_worker_batch(self) -> None:
        # The batch ended early (its queued tests were stolen). What the last
        # test kept set up for them is torn down when the worker's next test
        # comes, as far as that one does not share it, or when it closes.
        pass

    def _tear_down_to(self, nextitem: pytest.Item | None) -> None:
        """Tears down what is set up and ``nextitem`` (None: nothing) does not
        share; a failure becomes a teardown error report of the last test."""
        session = self.pytest_session
        stack = pytest_compat.set_up_nodes(session) if session is not None else None
        if session is None or stack is None or self._last is None:
            return
        needed = nextitem.listchain() if nextitem is not None else []
        if stack == needed[:len(stack)]:
            return
        import pytest

        last = self._last
        sections = pytest_compat.report_sections(last)
        before = len(sections) if sections is not None else 0

        def teardown() -> None:
            __tracebackhide__ = True  # the error's frames are the fixtures', as pytest shows them
            with pytest_compat.item_log_capture(last, "teardown"), pytest_compat.item_capture(last, "teardown"):
                pytest_compat.tear_down_to(session, nextitem)

        # As pytest's runner: an interrupt or an exit ends the run.
        call = pytest.CallInfo.from_call(teardown, when="teardown", reraise=(pytest.exit.Exception, KeyboardInterrupt))
        live_log = self._sink.take_live_log() if self._sink is not None else []
        if call.excinfo is not None:
            report = last.ihook.pytest_runtest_makereport(item=last, call=call)
            if live_log:
                report.__dict__[_LIVE_LOG] = live_log  # a report of this process's own, logged by the master only
            self._late_errors.append((last, [report]))
            self._record_late_error(last)
        elif (sections is not None and len(sections) > before) or live_log:
            # What it printed belongs to the earlier test's teardown, where
            # pytest's own loop would have run it: the master adds it to
            # that test's teardown report. Made here without the report
            # hook, which ran for that teardown already.
            late = [("Captured %s %s" % (key, when), text) for when, key, text in (sections or [])[before:]]
            report = pytest.TestReport(last.nodeid, last.location, {}, "passed", None, "teardown", sections=late,
                                       duration=call.duration, start=call.start, stop=call.stop,
                                       user_properties=list(last.user_properties))
            if live_log:
                report.__dict__[_LIVE_LOG] = live_log
            self._late_errors.append((last, [report]))

    def _record_late_error(self, item: pytest.Item) -> None:
        """The test's span went to the master with the test's result: a
        record of it with the error goes too, which the master merges into
        it, so that the run's baseline has the test failed and a later run
        runs it again, as after any failure."""
        session = self._hooks.session
        if session is None:
            return
        try:
            span = session.start_span(o3.SpanType.TEST, item.nodeid, coverage=1, sub_span=True)
            span.result = o3.SpanResult.ERROR
            session.finish_span(o3.SpanResult.ERROR)
        except Exception:
            pass  # the error is reported all the same

    def hide_kept(self, item: pytest.Item) -> None:
        """As ``item``'s teardown starts: what it keeps set up is out of the
        sight of pytest's teardown, until the test's protocol has ended."""
        kept = self.kept_for_next(item)
        if kept is not None and self._restore_set_up is None:
            self._restore_set_up = pytest_compat.hide_set_up(item.session, kept)

    def kept_for_next(self, item: pytest.Item) -> list[Any] | None:
        """As ``item``'s teardown starts: the nodes whose set-up it keeps,
        those of the chain of the test this worker runs next (claimed now:
        see the class), or with none queued every node of ``item``'s but
        itself; None where pytest's teardown is left as it is (a child
        forked to run the test, which ends with it; a session that stops,
        where pytest tears down as it was told)."""
        session = item.session
        if os.getpid() != self._pid or session.shouldfail or session.shouldstop:
            return None
        name = o3.claim_next_test()
        claimed = self.items.get(name) if name is not None else None
        return claimed.listchain() if claimed is not None else item.listchain()[:-1]

    def start_worker_task(self, pitem: Any) -> str:
        name: str = pitem.name
        return name

    def run_worker_task(self, pitem: Any, next_name: str | None, span: Any) -> Generator[Any, Any, bytes]:
        """Runs one test, as a generator the engine drives: it yields the
        call of pytest's protocol hook, ``(hook, kwargs)``, which the engine
        makes itself and sends back its result (or the exception it raised),
        and returns the test's payload. The test's frames thus stand on the
        engine's loop as on pytest's own, with no frame of this method in
        between: a test sees the stack depth of a plain run (how deep its
        recursion goes before RecursionError, what a traceback of it
        hides)."""
        item = self.items.get(pitem.name)
        if item is None:
            span.set_error("test not collected on this node: %s" % pitem.name)
            span.result = o3.SpanResult.INTERNAL_ERROR
            return b""
        nextitem = self.items.get(next_name) if next_name is not None else None
        if self._sink is None:
            self._sink = ReportSink(item.config)
            item.config.pluginmanager.register(self._sink, "quon-worker-reports")
            pytest_compat.keep_live_log(item.config, self._sink.keep_live_log)
            item.config.pluginmanager.register(_teardown_to_next(self), "quon-worker-teardown")
        self._tear_down_to(item)
        sink = self._sink
        sink.take()
        sink.take_warnings()
        sink.take_requested()
        self._sharers.start(item)
        # As pytest's own test loop calls it.
        self._last = item
        self._runs += 1
        run = "%d:%d:%d" % (os.getpid(), threading.get_ident(), self._runs)
        sink.stream, sink.sent = (item.config, run), 0
        failed_before = pytest_compat.failed_subtests(item.config, item)
        self._name_in_loop(item, nextitem)
        _TEST_RUNNING[0] = True
        protocol = (item.config.hook.pytest_runtest_protocol, {"item": item, "nextitem": nextitem})
        try:
            outcome = yield protocol
            if isinstance(outcome, BaseException):
                raise outcome
        finally:
            restore, self._restore_set_up = self._restore_set_up, None
            if restore is not None:
                restore()
            _TEST_RUNNING[0] = False
            sink.stream = None
        failed_subtests = pytest_compat.failed_subtests(item.config, item) - failed_before
        reports, captured_at, live_logs = sink.take()
        requested = sink.take_requested() or {}
        streamed = sink.sent
        warnings = self._sink.take_warnings()
        # After the test's set-up, so that every fixture it uses has run (a
        # fixture span that never ran cannot be recorded as called).
        session = self._hooks.session
        assert session is not None  # made before the engine calls
        # A Python child that ran without the sensor (it had to start before
        # anything it did could reach the test's outcome) makes the test run
        # on every run.
        record_unfollowed(session)
        called = item_fixture_scopes(item)
        for name, scope in called:
            session.add_called_span(o3.SpanType.FIXTURE, fixture_span_name(name), fixture_scope=scope)
        # Those it requested through ``request.getfixturevalue``, in its body
        # or in a fixture's: a module or session fixture an earlier test set
        # up runs nothing in this one.
        dynamic = {name: fixturedef for name, fixturedef in requested.items() if name not in dict(called)}
        for name, fixturedef in dynamic.items():
            session.add_called_span(o3.SpanType.FIXTURE, fixture_span_name(name),
                                    fixture_scope=FIXTURE_SCOPES.get(fixturedef.scope, 16))
        for name in item_collection_spans(item):
            session.add_called_span(o3.SpanType.FIXTURE, name, fixture_scope=FIXTURE_SCOPES["module"])
        # What the earlier tests of this worker that share state with this
        # one left behind, then what this one leaves for the later ones.
        earlier, shares = self._sharers.follow(item, session.state_reads, dynamic.values())
        for name in earlier:
            session.add_called_span(TEST_STATE_SPAN_TYPE, name)
        if shares:
            session.keep_test_state(item.nodeid)
        span.result = span_result(reports)
        late, self._late_errors = self._late_errors, []
        return encode_payload(item.config, item, reports[streamed:], late, warnings, (run, streamed), captured_at,
                              failed_subtests, live_logs)


    def _name_in_loop(self, item: pytest.Item, nextitem: pytest.Item | None) -> None:
        """Has pytest's loop frame, under the worker's tests, name ``item``
        as the test it runs, as in a plain run: the engine runs from that
        loop's call for its first test, whose locals (``item``, ``nextitem``
        and ``i``) would otherwise name the first test collected for the
        whole run, to a test or a tool that walks the stack up to them, and
        keep those two alive in every worker whatever the run drops."""
        frame = self._loop_frame
        if frame is None:
            # Resumed by the engine, this generator's caller is that loop.
            frame = pytest_compat.runtestloop_frame(sys._getframe(1))
            self._loop_frame = frame if frame is not None else False
            session = self.pytest_session
            if frame is not None and session is not None:
                self._loop_index = {id(it): n for n, it in enumerate(session.items)}
        if not isinstance(frame, types.FrameType):
            return
        n = self._loop_index.get(id(item))
        if n is None:
            return
        try:
            o3.set_frame_locals(frame, {"i": n, "item": item, "nextitem": nextitem})
        except Exception:
            self._loop_frame = False  # the frame keeps what it had; the test runs as it would


def _teardown_to_next(vassal: Vassal) -> object:
    """The worker's plugin that has pytest's teardown after a test keep what
    ``vassal.kept_for_next`` names. Its hook runs first and returns: no frame
    of it is on the stack while the fixtures' teardowns run, and an error
    there reaches pytest as in a plain run (a hook wrapper would re-raise
    it, its traceback then showing the plugin framework's frames)."""
    import pytest

    class TeardownToNext:
        @pytest.hookimpl(tryfirst=True)
        def pytest_runtest_teardown(self, item: pytest.Item) -> None:
            vassal.hide_kept(item)

    return TeardownToNext()


class SharedStateChain:
    """Which earlier tests of this worker a test may read the state of.

    A test can read what an earlier test of its process left in an object
    that outlives both: an object a module holds (built at import), what
    ``setup_class`` or ``setup_module`` made, a class, module, package or
    session fixture's value, a parameter made at collection. When that
    earlier test filled a cache there (a ``functools.cached_property``, a
    memo attribute), the later test reads the cached value and runs none of
    the code that made it, so nothing it records leads to that code. Each
    test therefore calls the state span (what it ran, kept by
    ``keep_test_state``) of the last earlier test of its worker that shares
    such state with it; a state span calls the ones its test called, so a
    change that selects a test selects every later test of its worker that
    shares state with it, directly or through others.

    What two tests share, each a key of its own:
    - a class or module fixture (``setup_class`` and ``setup_module`` are
      such fixtures of pytest's), and a package or session fixture that the
      project defines (pytest's and plugins' own, such as a temporary
      directory factory, hold nothing a test fills);
    - an object that holds state (anything but a function, class, module,
      immutable value or container of such values) that the test reads, and
      the module whose global it is: read by the test function or a fixture
      of the project it uses, directly, through the functions of their
      module that they name, or as an attribute of a module they name
      (``options.DEFAULT``);
    - a parametrized test's parameters that are such objects, and its
      module;
    - the class of a test whose class holds such an object;
    - an object a class of the project holds (or a class defined in its
      body) that a test's code reaches through the class (``Registry.items``,
      ``cls.current.level += 1``): a list, set or dict whatever it holds
      (code reaching the class reaches it as ``self.items`` too, and an
      edit may make that code fill it), and an object a test left something
      in, judged as a module's global is; the classes are those the test's
      code or a function of the project that it ran names;
    - what the closure of a function such code names holds (a decorator's
      memo, ``cache = {}`` filled by the wrapper it returns), and a
      ``functools.cache`` method once it holds a result;
    - an object held by a module of the project that the project's code the
      test ran names as a global (``return _CACHE``, ``REGISTRY.make(...)``,
      ``SETTINGS.colors``; a method bound to it, kept as a global, stands
      for it: ``add = _NAMES.add``): a test may reach an object only through
      the project's code, as what a function returns. Such an object is
      judged by its type too; one that holds a list, set or dict, itself or
      through its class, counts whatever that holds; a list, set or dict of
      immutable values whose contents are no longer those it had before the
      worker's first test (a memo of strings that a test filled), or that
      was not there then, counts for every test naming it.
    A list, set or dict of immutable values or of code that no test changed
    (a table of constants, a seen-set that no test added to yet, a registry
    of classes whose readers run only the classes' unchanged methods) is
    what tests may fill, too: a change may make an earlier test add to it,
    or stop adding what a later one looks up. A test whose code names it
    otherwise than to read it (``SEEN.add(x)``, ``_KINDS[name] = cls``,
    ``return _CACHE``: ``global_uses``), or that reads it while it holds
    lists, sets or dicts (``KINDS[name].append(cls)``), may change it, and
    it is a key of that test's. A test whose code only reads it follows the last such test
    without standing for it: what it ran cannot change the table unless
    that code changes, and then the tests that ran it run. So it also
    follows, for each unit naming the table that an earlier test ran and it
    did not, the last test that ran that unit (a change of that code may
    make it change the table), and stands for the units it ran.
    When the keys cannot be told (an error while looking), the test
    follows, and stands for, the last test of every key. Only a test with a
    key keeps a state span: no later test can follow one without.
    """

    def __init__(self) -> None:
        self._last: dict[SharingKey, str] = {}  # sharing key -> node id of the last test that had it
        # id of a FixtureDef (they live as long as the session) -> the project's?
        self._project_fixture: dict[int, bool] = {}
        # id of a code object -> (the code object, keys of what it reads).
        # Keyed by id: a code object's hash walks its bytecode and constants
        # (CPython 3.12), and every test asks for the code it names.
        self._reads: dict[int, tuple[types.CodeType, tuple[SharingKey, ...], tuple[type, ...],
                                     tuple[tuple[dict[str, Any], str], ...]]] = {}
        self._project_files: dict[str, bool] = {}  # file path -> whether it is the project's
        self._root: str | None = None
        # id -> (list, set or dict of immutable values held by a module of the
        # project, a copy of it) before the worker's first test; None until
        # then. The original is kept so that its id stays its own.
        self._tables: dict[int, tuple[Any, Any]] | None = None
        # The modules imported before the worker's first test.
        self._imported: set[str] = set()
        # id -> (a class that a module of the project holds, a copy of its
        # namespace) before the worker's first test: what a test binds there
        # later is told by identity (the copy keeps the objects, and so their
        # ids, alive).
        self._class_members: dict[int, tuple[type, dict[str, Any]]] = {}
        # id of the globals of a module of the project -> (the globals, a
        # copy of them) from before the worker's first test, or from when
        # the module was first looked at (imported later): a value that a
        # test bound there since is told by identity (``_rebound``).
        self._bindings: dict[int, tuple[dict[str, Any], dict[str, Any]]] = {}
        # id of a class that was not noted before the worker's first test ->
        # (it, a copy of its namespace when the chain first looked at it):
        # what a test binds there later is told by identity
        # (``_class_rebound``).
        self._class_data: dict[int, tuple[type, dict[str, Any]]] = {}
        # id of a function or class of the project -> (it, the cached
        # functions its code names).
        self._cached_named: dict[int, tuple[Any, list[Any]]] = {}
        # id of a cached function -> (it, its misses when a test last asked).
        self._cache_misses: dict[int, tuple[Any, int]] = {}
        self._uses: dict[str, ModuleUses] = {}  # file path -> the uses of its globals
        # id of a table of constants or of code that no test changed -> (the
        # table, the units naming it that tests ran): ("unit", id, unit) keys
        # the last test that ran one.
        self._table_units: dict[int, tuple[Any, set[str]]] = {}
        # A type of the interpreter's or of an extension's -> whether its
        # instances may hold what a test left (``_holds_left_state_of``).
        self._static_types: dict[type, bool] = {}
        # id of a code object -> (the code object, the code objects among its
        # constants, the names it names that may be a test's state).
        self._names: dict[int, tuple[types.CodeType, list[types.CodeType], list[str]]] = {}
        # id of a class -> (the class, the keys of what it holds) for the
        # test being followed.
        self._judged: dict[int, tuple[type, list[SharingKey]]] = {}
        # (module name, name) of a global that a test's code named, holding a
        # function or class of the project -> (that function or class, the
        # code of the function, the cached functions it names
        # (``_cached_functions_named``), the classes whose state it reads
        # (``_names_read``)): what ``_globals_read`` tells of it while the
        # name holds that object (and the function that code). Kept only once
        # ``_names_read`` keeps its answer for that code: a plan holds no
        # object that those caches do not hold already.
        self._pair_plans: dict[tuple[str, str], tuple[Any, types.CodeType | None, list[Any], tuple[type, ...]]] = {}
        # id of a noted class -> (the class, its metaclass, the members of
        # its noted namespace that neither their name nor their type tells
        # as holding nothing, the keys of those whose answer was settled):
        # what is judged while every name of the class is bound as it was.
        self._judged_members: dict[int, tuple[type, type, list[tuple[str, Any, bool]], list[SharingKey]]] = {}
        self._preimported: bool | None = None  # ``_preimported_state``, once told

    def start(self, item: pytest.Item) -> None:
        """Notes, before the worker's first test (``item``), what the lists,
        sets and dicts of immutable values that the project's modules hold
        contain (their globals, their classes' attributes, the attributes of
        their objects), so that ``follow`` can tell a table of constants
        from a memo that tests filled."""
        if self._tables is not None:
            return
        self._tables = {}
        try:
            self._imported = {name for name in list(sys.modules) if isinstance(name, str)}
            modules: list[object] = list(sys.modules.values())  # a program may put anything there
            for module in modules:
                if not isinstance(module, types.ModuleType):
                    continue
                members = vars(module)
                if not self._in_project(members.get("__file__"), item):
                    continue
                self._bindings[id(members)] = (members, dict(members))
                for value in map(_bound_object, list(members.values())):
                    if issubclass(type(value), type):
                        self._note_class(value, 0)
                    else:
                        self._note(value)
                        attributes = _instance_dict(value)
                        if attributes is not None:
                            self._note(attributes)
        except Exception:
            # Whatever was not noted counts as filled.
            pass

    def _note_class(self, cls: type, depth: int) -> None:
        """Notes the namespace of ``cls``, what the tables and objects it
        holds contain, and the same for the classes defined in its body."""
        namespace = dict(type.__dict__["__dict__"].__get__(cls))
        self._class_members[id(cls)] = (cls, namespace)
        for member in namespace.values():
            if issubclass(type(member), type):
                if depth < _NESTED_DEPTH and _nested_in(member, cls):
                    self._note_class(member, depth + 1)
                continue
            self._note(member)
            attributes = _instance_dict(member)
            if attributes is not None:
                self._note(attributes)

    def _note(self, value: Any) -> None:
        if self._tables is not None and type(value) in _TABLES and not _holds_state(_contents(value)):
            self._tables[id(value)] = (value, _copy_table(value))

    def follow(self, item: pytest.Item, run_reads: Callable[[], Iterable[tuple[str, str, str]]] | None = None,
               requested: Iterable[pytest.FixtureDef[Any]] = ()) -> tuple[list[str], bool]:
        """The node ids of the earlier tests ``item`` shares state with (the
        last one per key), recording ``item`` as the last of its keys, and
        whether it has any: only then may a later test follow it.
        ``run_reads``: a callable giving the (module name, name, unit)
        triples of the globals that the code the test ran names
        (``state_reads``)."""
        self._judged.clear()
        try:
            keys = self._keys(item, requested)
            after: set[SharingKey] = set()  # keys it follows without standing for them
            stands: set[SharingKey] = set()  # keys it stands for without following them
            if run_reads is not None:
                found, after, stands = self._globals_read(run_reads(), item)
                keys |= found
            if self._preimported_state():
                keys.add(("preimported",))
        except Exception:
            # What it shares is unknown: it follows, and stands for, the last
            # test of every key.
            keys, after, stands = set(self._last), set(), set()
        earlier = []
        for key in sorted(keys) + sorted(after - keys):
            last = self._last.get(key)
            if last is not None and last != item.nodeid and last not in earlier:
                earlier.append(last)
        for key in keys | stands:
            self._last[key] = item.nodeid
        return earlier, bool(keys or stands)

    def _preimported_state(self) -> bool:
        """Whether a module of the project that ran before the sensor
        started (``loader.preimported_modules``) may hold what a test left:
        such a module carries no probes, so what a test ran of it, and
        what that read or changed, is unknown. Then every test shares one
        key: each follows, and stands for, the last earlier test of its
        worker. Told once, at the worker's first test, and so told of what
        may come to hold state later too: a list, set or dict (tests may
        fill it), any other object that may hold state, a class the module
        defines (its methods may change what it holds), a function that
        binds a global of its module."""
        if self._preimported is None:
            from quon.sensor import loader

            self._preimported = any(_module_may_hold_state(m) for m in loader.preimported_modules())
        return self._preimported

    def _keys(self, item: pytest.Item, requested: Iterable[pytest.FixtureDef[Any]] = ()) -> set[SharingKey]:
        keys: set[SharingKey] = set()
        defs = pytest_compat.fixture_defs(item) or {}
        fixturedefs = [fixturedef for name in item_fixture_names(item) for fixturedef in defs.get(name, ())]
        for fixturedef in itertools.chain(fixturedefs, requested):
            own = self._defined_by_project(item, fixturedef)
            if fixturedef.scope in ("class", "module") or (own and fixturedef.scope in ("package", "session")):
                keys.add(("fixture", id(fixturedef)))
            if own:
                keys.update(self._reads_of(fixturedef.func, item))
        fn = getattr(item, "obj", None)
        keys.update(self._reads_of(getattr(fn, "__func__", fn), item))
        callspec = getattr(item, "callspec", None)
        module = getattr(item, "module", None) if callspec is not None else None
        if module is not None and callspec is not None:
            for value in callspec.params.values():
                if _holds_state(value):
                    keys.update((("module", id(vars(module))), ("object", id(value))))
        cls = getattr(item, "cls", None)
        if cls is not None:
            for k, v in vars(cls).items():
                if type(v) not in _STATELESS_TYPES and (k[:1] != "_" or not k.startswith("__")) and _holds_state(v):
                    keys.add(("class", id(cls)))
                    break
            # A value a test kept in its own class (``type(self).memo =
            # compute()``), read by a later test as ``self.memo``.
            keys.update(self._class_data_bound(cls))
        return keys

    def _class_data_bound(self, cls: type) -> list[SharingKey]:
        """Keys of the numbers, strings, tuples and the like that ``cls``
        holds bound anew since the worker's first test (``_class_rebound``)."""
        namespace = type.__dict__["__dict__"].__get__(cls)
        noted = self._class_members.get(id(cls))
        before = noted[1] if noted is not None and noted[0] is cls else None
        return [("class data", id(cls), name) for name, member in list(namespace.items())
                if type(member) in _DATA_TYPES and not (name[:2] == "__" and name[-2:] == "__") and
                self._class_rebound(cls, namespace, before, name, member)]

    def _reads_of(self, func: object, item: pytest.Item) -> tuple[SharingKey, ...]:
        """Keys of the objects ``func`` reads that hold state, and of the
        modules whose globals they are, itself or through the functions of
        its module that it names. An object read as an attribute of one of
        the project's modules (``options.DEFAULT``) is one whose name the
        code names too (the standard library's and other packages' own
        objects, ``os.environ``, are no state the project caches in)."""
        if not isinstance(func, types.FunctionType):
            return ()
        known, named, data = self._names_read(func, item)
        if data:
            # Data a test bound anew in a global it names (``app.STATE``).
            known += tuple(("global", id(members), name) for members, name in data
                           if self._rebound(members, name, members.get(name, _MISSING)))
        return known + self._classes_state(named, item)

    def _names_read(self, func: types.FunctionType, item: pytest.Item) -> tuple[
            tuple[SharingKey, ...], tuple[type, ...], tuple[tuple[dict[str, Any], str], ...]]:
        """The keys of ``_reads_of`` but those of the classes ``func`` names,
        and those classes."""
        code = func.__code__
        entry = self._reads.get(id(code))
        if entry is not None and entry[0] is code:
            return entry[1], entry[2], entry[3]
        namespace = func.__globals__
        found: set[SharingKey] = set()
        # The project's classes it names: what they hold is judged at every
        # test (``_class_state``).
        classes: dict[int, type] = {}
        # The globals holding data that it names, told again at every test
        # (``_rebound``): (the module's globals, the name).
        data: dict[tuple[int, str], tuple[dict[str, Any], str]] = {}
        # A table reached through a method bound to it counts once filled: the
        # answer may change, so it is not kept while such a table is empty.
        unsettled = False
        todo: list[types.CodeType] = [code]
        seen: dict[int, types.CodeType] = {}  # by id, holding each (see _reads)
        while todo:
            c = todo.pop()
            if id(c) in seen:
                continue
            seen[id(c)] = c
            nested, names = self._code_names(c)
            todo.extend(nested)
            for name in names:
                held = namespace.get(name, _MISSING)
                value = _bound_object(held) if type(held) in _BOUND_METHODS else held
                if isinstance(value, types.FunctionType) and value.__globals__ is namespace:
                    todo.append(value.__code__)
                    enclosed = self._closure_state(value)
                    if enclosed:
                        # What the closure holds is told again at every test
                        # (a function may bind another memo there).
                        found.update(enclosed)
                        unsettled = True
                elif isinstance(value, types.ModuleType) and self._in_project(vars(value).get("__file__"), item):
                    members = vars(value)
                    for attr in names:
                        member = members.get(attr, _MISSING)
                        if member is _MISSING:
                            continue
                        if type(member) is types.FunctionType:
                            enclosed = self._closure_state(member)
                            if enclosed:
                                found.update(enclosed)
                                unsettled = True
                        if type(member) in _DATA_TYPES:
                            data[(id(members), attr)] = (members, attr)
                        if type(member) in _SCALARS:
                            # ``_config.enabled``, which the module's functions set.
                            if self._module_uses(members["__file__"]).bound_in_functions(attr):
                                found.add(("global", id(members), attr))
                        elif self._may_hold_state(member):
                            found.add(("object", id(_bound_object(member))))
                        elif type(member) in _BOUND_METHODS:
                            unsettled |= _bound_table(member)
                        elif type(member) is _CACHED_FUNCTION:
                            unsettled = True  # counts once a call filled it
                        elif issubclass(type(member), type) and self._noted_class(member):
                            classes[id(member)] = member
                elif held is not _MISSING:
                    if type(held) in _DATA_TYPES:
                        data[(id(namespace), name)] = (namespace, name)
                    if self._may_hold_state(held):
                        found.update((("module", id(namespace)), ("object", id(value))))
                    elif type(held) in _BOUND_METHODS:
                        unsettled |= _bound_table(held)
                    elif type(held) is _CACHED_FUNCTION:
                        unsettled = True
                    elif issubclass(type(held), type) and self._noted_class(held):
                        classes[id(held)] = held
        known = tuple(found)
        named = tuple(classes.values())
        bound = tuple(data.values())
        if not unsettled:
            self._reads[id(code)] = (code, known, named, bound)
        return known, named, bound

    def _noted_class(self, cls: type) -> bool:
        """Whether ``cls`` is a class that a module of the project held
        before the worker's first test (or one defined in such a class)."""
        noted = self._class_members.get(id(cls))
        return noted is not None and noted[0] is cls

    def _classes_state(self, classes: tuple[type, ...], item: pytest.Item) -> tuple[SharingKey, ...]:
        if not classes:
            return ()
        keys: list[SharingKey] = []
        judged = self._judged
        for cls in classes:
            known = judged.get(id(cls))
            keys.extend(known[1] if known is not None and known[0] is cls else self._judged_class(cls, item))
        return tuple(keys)

    def _judged_class(self, cls: type, item: pytest.Item) -> list[SharingKey]:
        """``_class_state(cls)``, judged once per test: the many functions a
        test ran name the same few classes."""
        judged = self._judged.get(id(cls))
        if judged is None or judged[0] is not cls:
            # Most classes a test names hold nothing left to judge while
            # every name is bound as it was: their keys are told at once.
            keys = o3.settled_keys(cls, self._judged_members, self._class_members)
            judged = self._judged[id(cls)] = (cls, self._class_state(cls, item, 0) if keys is None else keys)
        return judged[1]

    def _code_names(self, code: types.CodeType) -> tuple[list[types.CodeType], list[str]]:
        """The code objects among the constants of ``code`` and the names it
        names, without the sensor's (the probe's callback, found through
        ``__builtins__``) and those the interpreter gives every module: the
        same in every module, no test's state. Kept per code object, which
        never changes: a test module's helpers are named by many tests."""
        entry = self._names.get(id(code))
        if entry is not None and entry[0] is code:
            return entry[1], entry[2]
        nested = [const for const in code.co_consts if isinstance(const, types.CodeType)]
        names = [n for n in code.co_names if n[:1] != "_" or not _own_or_dunder(n)]
        self._names[id(code)] = (code, nested, names)
        return nested, names

    def _may_hold_state(self, held: Any) -> bool:
        """Whether the global ``held`` that a test's code names may hold what
        a test left, judged by type; a method bound to a table
        (``remember = _SEEN.add``) hands the table to whoever calls it, so
        that table counts as soon as a test filled it, as the project's own
        tables do."""
        t = type(held)
        if t is _CACHED_FUNCTION:
            return _cache_filled(held)
        if (t in _STATELESS_TYPES and t not in _BOUND_METHODS) or issubclass(t, type):
            # A class, a function, a module, a string: what most names name.
            return False
        value = _bound_object(held)
        if _holds_state(value):
            return True
        return _bound_table(held) and self._holds_left_state(value)

    def _globals_read(self, reads: Iterable[tuple[str, str, str]],
                      item: pytest.Item) -> tuple[set[SharingKey], set[SharingKey], set[SharingKey]]:
        """The keys (to follow and stand for), the keys to follow only and
        the keys to stand for only of the objects that may hold state among
        the globals of the project's modules that the units of ``reads``
        name."""
        found: set[SharingKey] = set()
        # Cached functions whose results the test only read: it follows the
        # test that last ran one of them, without standing for it.
        cached_read: set[SharingKey] = set()
        tables: dict[int, tuple[Any, bool, set[str]]] = {}  # id -> (table, changes it, units naming it)
        units_of = o3.group_reads(reads)  # (module name, name) -> the units naming it
        # Module name -> (its globals, its file) when it is a module of the
        # project, else None: most tests name several globals of each.
        project_modules: dict[str, tuple[dict[str, Any], str] | None] = {}
        plans = self._pair_plans
        judged = self._judged

        def on_cached(f: Any) -> None:
            if _cache_filled(f):
                (found if self._cache_ran(f) else cached_read).add(("object", id(f)))

        def on_class(cls: type) -> list[SharingKey]:
            return self._judged_class(cls, item)

        def on_pair(pair: tuple[str, str], units: list[str], looked: tuple[Any] | None) -> None:
            module_name, name = pair
            if name[:1] == "_" and _own_or_dunder(name):
                return
            if module_name in project_modules:
                module_globals = project_modules[module_name]
            else:
                module_globals = project_modules[module_name] = self._project_globals(module_name, item)
            if module_globals is None:
                return
            members, path = module_globals
            value = members.get(name, _MISSING) if looked is None else looked[0]
            plan = plans.get(pair)
            if plan is not None and plan[0] is value and (plan[1] is None or value.__code__ is plan[1]):
                # The function or class the pair named at an earlier test:
                # what it names is what it named then; only what those hold
                # now is told.
                for f in plan[2]:
                    if _cache_filled(f):
                        (found if self._cache_ran(f) else cached_read).add(("object", id(f)))
                for cls in plan[3]:
                    known = judged.get(id(cls))
                    found.update(known[1] if known is not None and known[0] is cls else self._judged_class(cls, item))
                return
            held = value
            t = type(value)
            if t in _DATA_TYPES:
                # A value the project's code computed once and keeps in a
                # global (``_ENCODING = detect()`` under ``global``): a later
                # test reads it and runs none of the code that made it.
                if self._rebound(members, name, value):
                    found.add(("global", id(members), name))
            elif t is _CACHED_FUNCTION and _cache_filled(value):
                # ``functools.cache``: a later caller gets what an earlier
                # test's call computed and runs none of the function.
                (found if self._cache_ran(value) else cached_read).add(("object", id(value)))
            if t in _BOUND_METHODS:
                value = _bound_object(value)
                t = type(value)
            if issubclass(t, type) or t is types.FunctionType:
                # The cached functions its code calls: a later test gets what
                # an earlier one's call computed and runs none of them.
                cached = self._cached_functions_named(value)
                for f in cached:
                    if _cache_filled(f):
                        (found if self._cache_ran(f) else cached_read).add(("object", id(f)))
            if issubclass(t, type):
                if held is value:
                    plans[pair] = (value, None, cached, (value,))
                found.update(self._judged_class(value, item))
                return
            if t is types.FunctionType:
                # A function of the project reads the classes it names
                # (``len(Registry.items)``) as attributes: no global stands
                # for what it reads there.
                code = value.__code__
                named = self._names_read(value, item)[1]
                settled = self._reads.get(id(code))
                enclosed = self._closure_state(value)
                if held is value and settled is not None and settled[0] is code and not enclosed:
                    plans[pair] = (value, code, cached, named)
                found.update(enclosed)
                found.update(self._classes_state(named, item))
                return
            if t in _SCALARS:
                if self._module_uses(path).bound_in_functions(name):
                    found.add(("global", id(members), name))
                return
            if value is _MISSING or t in _STATELESS_TYPES:
                return
            if t in _TABLES:
                # Whether it changed since the worker's first test (or was
                # not there then) is told first: such a table counts without
                # a scan of everything it holds (a table of locales, loaded
                # by the test that first asked, is scanned at every test).
                if not _holds_classes(value) and (self._filled(value) or _holds_state(_contents(value))):
                    found.add(("object", id(value)))
                    return
                # What a read hands out (``TABLE[key].append(x)``) must hold
                # nothing that changes.
                changes = _holds_tables(value) or not self._reads_only(module_name, path, name)
                table, before, named_by = tables.get(id(value), (value, False, set()))
                tables[id(value)] = (table, before or changes, named_by.union(units))
            elif self._holds_left_state_of(value, t):
                found.add(("object", id(value)))
        # The pairs whose plan holds are told in the extension, in order with
        # the others (``on_pair``): most of what a test's code names is the
        # same functions and classes at every test.
        o3.follow_plans(units_of, plans, project_modules, judged, found, _MISSING, on_pair, on_cached, on_class)
        after: set[SharingKey] = cached_read - found
        stands: set[SharingKey] = set()
        for ident, (table, changes, named_by) in tables.items():
            (found if changes else after).add(("object", ident))
            # Held here, so that its id names no other object while keys use it.
            known = self._table_units.setdefault(ident, (table, set()))[1]
            after.update(("unit", ident, u) for u in known - named_by)
            stands.update(("unit", ident, u) for u in named_by)
            known |= named_by
        return found, after, stands

    def _closure_state(self, func: Any) -> list[SharingKey]:
        """Keys of the lists, sets and dicts, whatever they hold, and of the
        objects that may hold what a test left, that the closure of ``func``
        holds: a decorator's memo (``cache = {}`` read and filled by the
        ``wrapper`` it returns), a table the functions made together share.
        Whoever runs the function reaches them, and a change of any function
        sharing them may make it fill them. A function, class, module or
        immutable value there holds nothing a test left. A function of
        ``functools.cache`` is a key once it holds a result; anything else
        that is no function of Python's, none."""
        keys: list[SharingKey] = []
        if type(func) is _CACHED_FUNCTION:
            # ``functools.cache`` on a method (as ``staticmethod``): a later
            # caller gets what an earlier test's call computed.
            if _cache_filled(func):
                keys.append(("object", id(func)))
            return keys
        for held in _enclosed(func):
            t = type(held)
            if t in _TABLES:
                keys.append(("object", id(held)))
            elif t not in _STATELESS_TYPES and t not in _DATA_TYPES and self._holds_left_state_of(held, t):
                keys.append(("object", id(held)))
        return keys

    def _class_state(self, cls: type, item: pytest.Item, depth: int) -> list[SharingKey]:
        """Keys of the objects among the attributes of ``cls`` (and of the
        classes defined in its body) that may hold what a test left.

        An attribute bound after the worker's first test began (all of them
        for a class that was not there then) counts when it holds state: a
        singleton that a class method makes on first use and keeps in the
        class, which the tests after the one that made it use as made,
        running none of its set-up. What the class held before counts when
        it is a list, set or dict, whatever it holds (``self.items.append(x)``
        reaches it through any instance, and an edit may make code reaching
        the class fill it), or an object a test left something in
        (``cls.current.level += 1``), judged as a module's global is; a
        method counts by what its closure holds (``_closure_state``)."""
        noted = self._class_members.get(id(cls))
        before = noted[1] if noted is not None and noted[0] is cls else None
        keys: list[SharingKey] = []
        meta = type(cls)
        enum_class = issubclass(meta, enum.EnumMeta)
        namespace = type.__dict__["__dict__"].__get__(cls)
        if before is not None and (o3.same_namespace(namespace, before) or o3.same_bindings(namespace, before)):
            # Every name is bound to the object it held before the first
            # test: only the members that no name or type tells at once
            # are judged (most of a class is its methods). Special names
            # hold nothing a test left (below too): one the interpreter
            # added since (``__slotnames__``, noted by the first copy of an
            # instance) changes no answer.
            members = self._judged_members.get(id(cls))
            if members is None or members[0] is not cls or members[1] is not meta:
                members = self._judged_members[id(cls)] = (cls, meta, [
                    (name, member, _type_decides(type(member))) for name, member in before.items()
                    if not _told_for_good(name, type(member), enum_class) or
                    (not (name[:2] == "__" and name[-2:] == "__") and _encloses(member))], [])
            keys.extend(members[3])
            settled = False
            for name, member, decides in members[2]:
                t = type(member)
                if _encloses(member):
                    keys.extend(self._closure_state(_unwrapped(member)))
                elif not _told(name, t, enum_class):
                    self._judge_member(cls, name, member, t, item, depth, keys)
                settled = settled or (decides and t in self._static_types) or t in _TABLES or _scalars_only(member)
            if settled:
                # The answer for an object whose type decides is kept for
                # its type (``_holds_left_state_of``): it is the same at
                # every later test while the name is bound to the object.
                # A list, set or dict is a key whatever it holds
                # (``_judge_member``), the same while the name is bound to it;
                # a tuple or frozenset of numbers and strings holds nothing,
                # for good.
                judged = []
                for name, member, decides in members[2]:
                    t = type(member)
                    holds: bool | None
                    if t in _TABLES:
                        holds = not _told(name, t, enum_class)
                    elif _scalars_only(member):
                        holds = False
                    else:
                        holds = self._static_types.get(t) if decides else None
                    if holds is None:
                        judged.append((name, member, decides))
                    elif holds:
                        members[3].append(("object", id(member)))
                members[2][:] = judged
            return keys
        for name, member in list(namespace.items()):
            t = type(member)
            if name[:2] == "__" and name[-2:] == "__":
                continue
            if _encloses(member):
                # A method a decorator gave a memo of its own, a cached one.
                keys.extend(self._closure_state(_unwrapped(member)))
                continue
            if before is None or before.get(name, _MISSING) is not member:
                if (t in _TABLES and not _told(name, t, enum_class)) or (t not in _STATELESS_TYPES and
                                                                       _holds_state(member)):
                    keys.append(("object", id(member)))
                elif t in _DATA_TYPES and self._class_rebound(cls, namespace, before, name, member):
                    keys.append(("class data", id(cls), name))
                continue
            if _told(name, t, enum_class):
                continue
            self._judge_member(cls, name, member, t, item, depth, keys)
        return keys

    def _judge_member(self, cls: type, name: str, member: Any, t: type, item: pytest.Item, depth: int,
                      keys: list[SharingKey]) -> None:
        """Adds to ``keys`` those of ``member``, bound to ``name`` in ``cls``
        (of type ``t``) as it was before the worker's first test."""
        if issubclass(t, type):
            if depth < _NESTED_DEPTH and _nested_in(member, cls):
                keys.extend(self._class_state(member, item, depth + 1))
        elif t in _TABLES:
            # Whatever it holds now: any code reaching the class reaches it,
            # ``self.items.append(x)`` through an instance as well, and a
            # change may make such code fill it (code naming the class's
            # module global would show that change; this does not).
            keys.append(("object", id(member)))
        elif self._holds_left_state_of(member, t):
            keys.append(("object", id(member)))

    def _cached_functions_named(self, value: Any) -> list[Any]:
        """The ``functools.cache`` functions among the globals that the code
        of a function, or of the functions a class defines in its body,
        names; kept per function or class."""
        entry = self._cached_named.get(id(value))
        if entry is not None and entry[0] is value:
            return entry[1]
        found: dict[int, Any] = {}
        try:
            functions = [value] if isinstance(value, types.FunctionType) else [
                _unwrapped(member) for member in type.__dict__["__dict__"].__get__(value).values()]
            for func in functions:
                if not isinstance(func, types.FunctionType):
                    continue
                namespace = func.__globals__
                todo = [func.__code__]
                while todo:
                    nested, names = self._code_names(todo.pop())
                    todo.extend(nested)
                    for name in names:
                        held = namespace.get(name, _MISSING)
                        if type(held) is _CACHED_FUNCTION:
                            found[id(held)] = held
        except Exception:
            pass
        cached = list(found.values())
        self._cached_named[id(value)] = (value, cached)
        return cached

    def _cache_ran(self, cached: Any) -> bool:
        """Whether the cached function ran (missed its cache) since the last
        test that asked: that test computed what later callers read."""
        try:
            misses = _CACHED_FUNCTION.cache_info(cached).misses
        except Exception:
            return True
        seen = self._cache_misses.get(id(cached))
        self._cache_misses[id(cached)] = (cached, misses)
        return seen is None or seen[0] is not cached or seen[1] != misses

    def _rebound(self, members: dict[str, Any], name: str, value: Any) -> bool:
        """Whether the global ``name`` of the module whose globals are
        ``members`` holds another object than it did before the worker's
        first test (or, for a module imported later, when the chain first
        looked at it): a test bound it since."""
        return _bound_since_first_look(self._bindings, members, members, name, value)

    def _class_rebound(self, cls: type, namespace: Mapping[str, Any], before: dict[str, Any] | None, name: str,
                       member: Any) -> bool:
        """Whether ``name`` of ``cls`` (whose namespace is ``namespace``)
        holds another object than it did before the worker's first test
        (``before``, the class's noted namespace), or, for a class that was
        not there then, when the chain first looked at it: a test bound it
        since (``cls.memo = compute()``), and a later test reads what it
        computed without running the code that made it."""
        if before is None:
            return _bound_since_first_look(self._class_data, cls, namespace, name, member)
        return before.get(name, _MISSING) is not member

    def _project_globals(self, module_name: str, item: pytest.Item) -> tuple[dict[str, Any], str] | None:
        """The globals and the file of the module imported as
        ``module_name`` when it is a module of the project, else None."""
        module = sys.modules.get(module_name)
        if not isinstance(module, types.ModuleType):
            return None
        members = vars(module)
        path = members.get("__file__")
        if not isinstance(path, str) or not self._in_project(path, item):
            return None
        return members, path

    def _holds_left_state_of(self, value: Any, t: type) -> bool:
        """``_holds_left_state(value)`` for a ``value`` of type ``t`` that is
        no list, set or dict nor of ``_STATELESS_TYPES``, told without
        looking into it where its type decides: a class (its type is a
        metaclass, which stays a subclass of ``type`` whatever its bases
        become) holds nothing, nor does a form of the typing module; an
        instance of a type of the interpreter's or of an extension's
        (whose bases and namespace never change) holds state or not as
        every other instance of that type does."""
        if issubclass(t, type) or t in _TYPING_FORM_TYPES:
            return False
        known = self._static_types.get(t)
        if known is not None:
            return known
        holds = self._holds_left_state(value)
        if t not in _LOOKED_INTO:
            if not type.__dict__["__flags__"].__get__(t) & _HEAPTYPE:
                self._static_types[t] = holds
            elif not holds and _fixed_type(t) and not _holds_state(value):
                # An extension's immutable type (a compiled pattern): its
                # type alone told, and no class of its order can change.
                self._static_types[t] = False
        return holds

    def _reads_only(self, module_name: str, path: str, name: str) -> bool:
        """Whether the code of the module ``module_name`` (its file ``path``)
        uses its global ``name`` only to read the object it holds."""
        return self._module_uses(path).reads_only(name, module_name in self._imported)

    def _module_uses(self, path: str) -> ModuleUses:
        uses = self._uses.get(path)
        if uses is None:
            uses = self._uses[path] = ModuleUses(_read_source(path))
        return uses

    def _holds_left_state(self, value: Any) -> bool:
        """Whether ``value``, a global of a module of the project, may hold
        what a test left there. By its type, as for the objects a test reads
        itself; but a list, set or dict of immutable values (a dict's keys
        may be anything: ``_contents``) counts only when ``_filled``, and so
        does an object whose attributes all live in its ``__dict__`` (a
        sentinel, a singleton holding a cached property) and hold immutable
        values, when its classes hold nothing but code, constants and such
        tables: what a test stored there is new there. A type variable or a
        form of the typing module holds nothing."""
        if type(value) in _TABLES:
            return self._filled(value) or _holds_state(_contents(value))
        if not _holds_state(value) or _typing_form(value):
            return False
        attributes = _instance_dict(value)
        if attributes is None or _holds_state(_contents(attributes)):
            return True
        for name, held in attributes.items():
            # A list, set or dict it holds, even empty: the code reaching the
            # object may fill it (``self.items.append(x)``) once changed. A
            # special name holds what the interpreter keeps (a function
            # wrapper's ``__annotations__``).
            if type(held) in _TABLES and not (name[:2] == "__" and name[-2:] == "__"):
                return True
        # The loop below, member by member in the extension (a class of a
        # library holds dozens of methods, looked at for each object at each
        # test); None where Python's loop must answer.
        held_by_classes = _classes_hold_state(value)
        if held_by_classes:
            return True
        if held_by_classes is None:
            for c in type.__dict__["__mro__"].__get__(type(value))[:-1]:
                for name, member in type.__dict__["__dict__"].__get__(c).items():
                    if (name.startswith("__") and name.endswith("__")) or name == "_abc_impl":
                        continue
                    if type(member) in _TABLES:
                        # As held by the object itself: it reaches it as ``self.items``.
                        return True
                    elif type(member) is not functools.cached_property and _holds_state(member):
                        return True
        return self._filled(attributes)

    def _filled(self, value: Any) -> bool:
        """Whether ``value``, a list, set or dict of immutable values (of any
        keys: ``_contents``), holds values that are no code (a memo's
        products) and other contents than before the worker's first test,
        or was not there then."""
        if type(value) not in _TABLES or not _holds_data(value):
            return False
        noted = (self._tables or {}).get(id(value))
        return noted is None or noted[0] is not value or not _same_table(noted[1], value)

    def _defined_by_project(self, item: pytest.Item, fixturedef: pytest.FixtureDef[Any]) -> bool:
        known = self._project_fixture.get(id(fixturedef))
        if known is None:
            try:
                path = inspect.getsourcefile(fixturedef.func)
            except (TypeError, OSError):
                path = None
            known = self._project_fixture[id(fixturedef)] = self._in_project(path, item)
        return known

    def _in_project(self, path: object, item: pytest.Item) -> bool:
        """Whether the file ``path`` is the project's (under the root
        directory, not in an installed package's directory)."""
        if not isinstance(path, str):
            return False
        known = self._project_files.get(path)
        if known is None:
            if self._root is None:
                self._root = os.path.realpath(str(item.config.rootpath))
            real = os.path.realpath(path)
            known = self._project_files[path] = (real.startswith(self._root + os.sep)
                                                 and "site-packages" not in real.split(os.sep))
        return known


_MISSING = object()


def _bound_since_first_look(noted: dict[int, tuple[Any, dict[str, Any]]], owner: Any, namespace: Mapping[str, Any],
                            name: str, value: Any) -> bool:
    """Whether ``name`` of ``namespace`` (that of ``owner``: a module's
    globals, a class) holds another object than when it was first looked at
    (its copy kept in ``noted`` by the owner's id, which the copy keeps
    alive); the first look notes it and answers no."""
    seen = noted.get(id(owner))
    if seen is None or seen[0] is not owner:
        noted[id(owner)] = (owner, dict(namespace))
        return False
    return seen[1].get(name, _MISSING) is not value


# How deep classes defined in a class's body are looked into.
_NESTED_DEPTH = 3
# The mutable containers whose contents tell a table of constants from a memo.
_TABLES = (list, set, dict)
# A fixture function as pytest leaves it in its module is code like any
# function: what it makes is cached on pytest's FixtureDef (keyed by scope,
# ``_keys``), never on the wrapper.
_FIXTURE_FUNCTIONS = pytest_compat.fixture_function_types()
# The unbound methods and attribute descriptors of the interpreter's types
# (``_setattr = object.__setattr__``) hold their type only; a method bound to
# an object (``object().__setattr__``) holds the object, and is not here.
# A named tuple's field (an index into the tuple) is a descriptor of the
# interpreter's, as a slot's is.
_TUPLE_FIELD = type(vars(collections.namedtuple("_Fields", "field"))["field"])
_STATELESS = (type(None), types.EllipsisType, types.NotImplementedType, bool, int, float, complex, str, bytes, range,
              type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.WrapperDescriptorType,
              types.MethodDescriptorType, types.ClassMethodDescriptorType, types.GetSetDescriptorType, types.MemberDescriptorType, _TUPLE_FIELD,
              types.MethodType, staticmethod, classmethod, property, re.Pattern, enum.Enum, pathlib.PurePath,
              datetime.date, datetime.time, datetime.timedelta, datetime.tzinfo, inspect.Signature,
              inspect.Parameter) + _FIXTURE_FUNCTIONS


# The exact types of _STATELESS that a lookup tells at once (a subclass of
# one, or another type of it, is told by issubclass).
_STATELESS_TYPES = frozenset((type(None), bool, int, float, complex, str, bytes, range, type, types.ModuleType,
                              types.FunctionType, types.BuiltinFunctionType, types.MethodType, staticmethod,
                              classmethod, property))
# The containers whose contents are looked into.
_CONTAINERS = frozenset((tuple, frozenset, list, set, dict))
# Immutable values that are no code: data wherever they are.
_SCALARS = frozenset((type(None), bool, int, float, complex, str, bytes))
# What a global may hold that is data and no object to change in place:
# only binding it anew changes it.
_DATA_TYPES = _SCALARS | {tuple, frozenset}
# A function of ``functools.cache`` or ``functools.lru_cache``.
_CACHED_FUNCTION = type(functools.lru_cache(maxsize=None)(len))


def _unwrapped(member: Any) -> Any:
    """The function of a static or class method, else ``member``."""
    return member.__func__ if type(member) in (staticmethod, classmethod) else member


def _encloses(member: Any) -> bool:
    """Whether ``member`` is a function (or the static or class method of
    one) whose closure holds anything but functions, classes, modules and
    immutable values, or a function of ``functools.cache``: what
    ``SharedStateChain._closure_state`` judges."""
    func = _unwrapped(member)
    if type(func) is _CACHED_FUNCTION:
        return True
    return any(type(held) not in _STATELESS_TYPES and type(held) not in _DATA_TYPES for held in _enclosed(func))


def _enclosed(func: Any) -> Iterator[Any]:
    """What the closure of ``func``, a function of Python's, holds (its cells
    bound so far); nothing for anything else."""
    if type(func) is not types.FunctionType:
        return
    for cell in func.__closure__ or ():
        try:
            held = cell.cell_contents
        except ValueError:  # not bound yet
            continue
        yield held


def _cache_filled(cached: Any) -> bool:
    """Whether a ``functools.cache`` function holds a result (its counters
    only are read: nothing of the program runs)."""
    try:
        return bool(_CACHED_FUNCTION.cache_info(cached).currsize)
    except Exception:
        return True

# What annotations name (type variables, the typing module's forms): nothing
# a test fills.
_TYPING_FORMS = tuple({type(form) for form in (typing.TypeVar("_T"), typing.ParamSpec("_P"), typing.List[int],
                                               typing.Union[int, str], typing.Callable[[int], int], typing.Literal[1],
                                               typing.ClassVar[int], typing.Any, list[int], int | str)})
_TYPING_MODULES = ("typing", "typing_extensions")
_TYPING_FORM_TYPES = frozenset(_TYPING_FORMS)
# Values that are code: a container of them is a registry of code.
_CODE = (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.MethodType, staticmethod,
         classmethod, property) + _FIXTURE_FUNCTIONS
_HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE: a class made by a class statement
_IMMUTABLETYPE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE (CPython 3.10 and later)
_THREAD_LOCAL = type(threading.local())
# The types whose instances ``_holds_left_state`` looks into (their contents,
# the dict a view shows, a thread's attributes): the type alone tells nothing.
_LOOKED_INTO = frozenset((tuple, frozenset, list, set, dict, types.MappingProxyType, _THREAD_LOCAL))


# The types ``_bound_object`` looks into; any other value stands for itself.
_BOUND_METHODS = frozenset((types.MethodType, types.BuiltinMethodType))


def _own_or_dunder(name: str) -> bool:
    """Whether ``name`` is the sensor's (``_quon_``) or one the interpreter
    gives every module (``__builtins__``). Asked for every name a test's
    code names: the first character answers most (a slice of one character
    is a cached string, where ``startswith`` parses its arguments)."""
    return name[:1] == "_" and (name.startswith("_quon_") or (name.startswith("__") and name.endswith("__")))


def _bound_object(value: Any) -> Any:
    """What a global stands for: for a method bound to an object, of the
    program's classes (``add = _NAMES.add``) or of the interpreter's types
    (``remember = _SEEN.add``), that object, which calling it may change
    while no code names it; else the value itself (a method bound to a class
    stands for the class, a function of a module that the interpreter's
    modules define, ``len`` or ``math.floor``, for itself)."""
    t = type(value)
    if t is types.MethodType:
        return value.__self__
    if t is types.BuiltinMethodType:
        owner = value.__self__
        if owner is not None and not isinstance(owner, (types.ModuleType, type)):
            return owner
    return value


def _read_source(path: str) -> bytes | None:
    """The source of the module file ``path``; None for a file that is no
    Python source or cannot be read."""
    if not path.endswith(".py"):
        return None
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


# What the interpreter keeps in a class of the program: what ``isinstance``
# found (``abc``), a named tuple's defaults.
_INTERPRETER_MEMBERS = frozenset(("_abc_impl", "_field_defaults"))


def _told(name: str, t: type, enum_class: bool) -> bool:
    """Whether a member of a class (an enumeration's: ``enum_class``), of
    type ``t`` and bound to ``name`` as before the worker's first test,
    holds nothing a test left, told by its name and type alone: a special
    name; the interpreter's caches of a class (what ``isinstance`` found, an
    enumeration's members by value), which change no answer; a cached
    property, which keeps what it made in the instances (and a lock of its
    own before 3.12); a function, number, string and the like; a named
    tuple's defaults. A class is judged by what it holds."""
    if name[:2] == "__" and name[-2:] == "__":
        return True
    if issubclass(t, type):
        return False
    return name in _INTERPRETER_MEMBERS or (enum_class and name[:1] == "_" and name[-1:] == "_") or \
        t in _STATELESS_TYPES or t is functools.cached_property


def _type_decides(t: type) -> bool:
    """Whether ``_judge_member`` judges a member of type ``t`` by its type
    alone, for good, once ``_holds_left_state_of`` kept the answer for
    ``t``: a type of the interpreter's or of an extension's keeps its
    instances (an object's class can be set to or from a module's type
    only, and never to or from an immutable type's), and is no list, set,
    dict or class."""
    return t not in _TABLES and t is not types.ModuleType and not issubclass(t, type) and \
        (not type.__dict__["__flags__"].__get__(t) & _HEAPTYPE or _fixed_type(t))


def _scalars_only(value: Any) -> bool:
    """Whether ``value`` is a tuple or frozenset of at most a thousand
    immutable values that are no code (``_SCALARS``): what ``_holds_state``
    tells as holding nothing, now and for good."""
    t = type(value)
    return (t is tuple or t is frozenset) and len(value) <= 1000 and all(type(v) in _SCALARS for v in value)


def _fixed_type(t: type) -> bool:
    """Whether every class of the method resolution order of ``t`` is
    immutable (``Py_TPFLAGS_IMMUTABLETYPE``: the interpreter's types and the
    extensions' that say so): none can be given attributes or other bases,
    nor its instances another class, so the order and what ``_holds_state``
    tells of an instance by its type stay as they are."""
    return all(type.__dict__["__flags__"].__get__(c) & _IMMUTABLETYPE for c in type.__dict__["__mro__"].__get__(t))


def _told_for_good(name: str, t: type, enum_class: bool) -> bool:
    """``_told``, where no later change of the member's class can change
    the answer: an object of one of the interpreter's fixed types keeps its
    type, but a module or a cached property may be given another class."""
    return _told(name, t, enum_class) and t is not types.ModuleType and t is not functools.cached_property


def _nested_in(inner: type, outer: type) -> bool:
    """Whether the class ``inner`` was defined in the body of ``outer`` (and
    not merely named there, as a base or a field's type)."""
    name = type.__dict__["__qualname__"].__get__(inner)
    prefix = type.__dict__["__qualname__"].__get__(outer)
    return (type.__dict__["__module__"].__get__(inner) == type.__dict__["__module__"].__get__(outer)
            and name.startswith(prefix) and name[len(prefix):len(prefix) + 1] == "." and "." not in name[len(prefix) + 1:])


def _bound_table(held: Any) -> bool:
    """Whether ``held`` is a method bound to a list, set or dict."""
    value = _bound_object(held)
    return value is not held and type(value) in _TABLES


def _typing_form(value: object) -> bool:
    t = type(value)
    return issubclass(t, _TYPING_FORMS) or vars(t).get("__module__") in _TYPING_MODULES


def _contents(table: Any) -> Any:
    """What a table hands out: a dict's values (a key is only looked up, and
    whoever looks it up holds it already), or the table itself."""
    return list(table.values()) if type(table) is dict else table


# Whether a list, set, tuple, frozenset or dict (its values) holds
# anything but code (``_CODE``, a class), at any depth (below four levels:
# counted as data); a value that is no such container is data unless it is
# code.
_holds_data = functools.partial(o3.holds_data, _CODE)

# Whether a list, set or dict hands out (``_contents``) classes only, or
# lists and tuples of classes (a registry), and not more than a thousand of
# either: such a table holds no state (``_holds_state``) and no data
# (``_holds_data``), which one pass over it tells, where each of those would
# look into every list in it.
_holds_classes = o3.holds_classes


# Whether what a list, set, dict, tuple or frozenset hands out
# (``_contents``) holds a list, set or dict, at any depth (below four
# levels: counted as one); in the extension, as every check the chain makes
# at each test over what a table holds.
_holds_tables = o3.holds_tables


def _instance_dict(value: object) -> dict[str, Any] | None:
    """The ``__dict__`` of ``value`` when it keeps every attribute there: an
    instance of classes made by class statements (no base of the
    interpreter's, such as dict or deque, that keeps contents of its own;
    no slots), or of ``threading.local``; else None. Nothing of the program
    runs: the type's own fields and namespaces are read, and the dict
    through the interpreter's own descriptor."""
    t = type(value)
    if t is _THREAD_LOCAL:
        return vars(value)
    mro = type.__dict__["__mro__"].__get__(t)
    if len(mro) < 2 or mro[-1] is not object:
        return None
    descriptor = None
    for c in mro[:-1]:
        if not type.__dict__["__flags__"].__get__(c) & _HEAPTYPE or c is _THREAD_LOCAL:
            return None
        namespace = type.__dict__["__dict__"].__get__(c)
        if namespace.get("__slots__"):
            return None
        if descriptor is None and "__dict__" in namespace:
            descriptor = namespace["__dict__"]
    if type(descriptor) is not types.GetSetDescriptorType:
        return None
    attributes = descriptor.__get__(value, t)
    return attributes if type(attributes) is dict else None


def _copy_table(value: Any) -> Any:
    """A copy of the list, set, dict, tuple or frozenset ``value`` and of
    the containers in it (a set as its members in their order), for
    ``_same_table``."""
    if type(value) is dict:
        return {k: _copy_table(v) for k, v in value.items()}
    if type(value) in (list, tuple):
        return type(value)(_copy_table(v) for v in value)
    if type(value) in (set, frozenset):
        return list(value)
    return value


# Whether a table holds what it held when ``_copy_table`` made a copy of
# it: the same objects in the same order. Values are compared by identity,
# so no ``__eq__`` of the program runs (an equal value put in place of
# another counts as a change).
_same_table = o3.same_table


def _module_may_hold_state(module: types.ModuleType) -> bool:
    """Whether ``module``'s globals may hold, now or once its code ran,
    what a test leaves (``SharedStateChain._preimported_state``)."""
    name = getattr(module, "__name__", None)
    for key, value in list(vars(module).items()):
        if isinstance(key, str) and key[:2] == "__" and key[-2:] == "__":
            continue  # the import system's (its spec, its loader, the builtins)
        t = type(value)
        if t in _SCALARS or t is types.ModuleType:
            continue
        if t in _FIXTURE_FUNCTIONS:
            # pytest's wrapper of the function it decorates.
            value = getattr(value, "_fixture_function", None) or getattr(value, "__wrapped__", None)
            t = type(value)
        if t is types.FunctionType:
            if _binds_globals(value.__code__):
                return True
            continue
        if issubclass(t, type):
            if getattr(value, "__module__", None) == name:
                return True
            continue
        if t in _TABLES or _holds_state(value):
            return True
    return False


def _binds_globals(code: types.CodeType) -> bool:
    """Whether ``code`` (or code defined in it) binds or deletes a global."""
    if any(i.opname in ("STORE_GLOBAL", "DELETE_GLOBAL") for i in dis.get_instructions(code)):
        return True
    return any(isinstance(c, types.CodeType) and _binds_globals(c) for c in code.co_consts)


# Whether a value may hold what a test fills: anything but a function, a
# class, a module, an immutable value, or a container of at most a thousand
# of them (a table of cases; what a test appends to one is that test's own
# doing, not a cache of the project's code). Only the value's own type is
# asked (a proxy's ``__class__`` may run code). A dict's items count as (key,
# value) pairs one level down, their keys and values two: a dict three
# levels down holds state when it holds anything; a fifth level of
# containers holds state. A bare ``object()`` (a sentinel) has no attributes
# and takes none; nor does a form of the typing module, such as the
# subscripted class an instance of a generic class keeps in its
# ``__orig_class__``. A read-only view holds state unless nothing but it
# holds the dict it shows (``MappingProxyType({})``), which no code can
# change then, and that dict holds none.
_holds_state = functools.partial(o3.holds_state, _STATELESS_TYPES, _STATELESS, _TYPING_FORMS)
_classes_hold_state = functools.partial(o3.classes_hold_state, _STATELESS_TYPES, _STATELESS, _TYPING_FORMS,
                                        functools.cached_property)


# Whether this worker is inside a test's protocol; a process forked then is
# the test's (the engine's own forks happen between tests).
_TEST_RUNNING = [False]
_FORKS_WATCHED = [False]


def _restore_interrupt_handlers() -> None:
    """Gives SIGINT and SIGTERM the handlers the interpreter says they have.

    The vassal runs its loop with both at their default actions (the
    handlers the run's own processes install are theirs, not the
    program's), and a worker forked there starts with them, while the
    interpreter still names its own: a test that interrupts itself
    (``signal.raise_signal(signal.SIGINT)``, ``os.kill``) would end the
    worker where plainly it gets a KeyboardInterrupt, and whether it did
    would depend on whether an earlier test of the worker had set a handler
    (as a library that checks for the main thread by setting one does)."""
    import signal

    for sig in (signal.SIGINT, signal.SIGTERM):
        handler = signal.getsignal(sig)
        if handler is None:
            continue  # installed outside the interpreter: left as it is
        try:
            signal.signal(sig, handler)
        except (ValueError, OSError):
            pass  # a worker thread: the process's handlers are its own


def _note_test_fork() -> None:
    if _TEST_RUNNING[0]:
        _TEST_RUNNING[0] = False
        # What the forked process runs is recorded nowhere the master sees.
        CHILD_NOTES.note_in_fork("a process forked by the test")


def _watch_test_forks() -> None:
    if not _FORKS_WATCHED[0]:
        _FORKS_WATCHED[0] = True
        # The interpreter runs the hooks before a fork wherever it runs those
        # after it in the child: the parent then reads its notes file again.
        os.register_at_fork(before=CHILD_NOTES.forking, after_in_child=_note_test_fork)


class SessionHooks:
    """What the engine calls on this process's package side."""

    def __init__(self, config: pytest.Config) -> None:
        self.config = config
        self.session: TestSessionO3 | None = None  # set once it is made
        self.role: str | None = None  # "master" or "vassal", decided by the engine
        self.master: Master | None = None
        self.vassal: Vassal | None = None
        self.worker_num: int | None = None

    def start_master(self) -> Master:
        self.role = "master"
        self.master = Master(self.config)
        return self.master

    def start_vassal(self) -> Vassal:
        self.role = "vassal"
        self.vassal = Vassal(self)
        return self.vassal
