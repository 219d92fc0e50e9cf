"""Every use of pytest's private API by the package, in one place.

The package supports pytest 7 and later (pyproject.toml); the test machines
run pytest 9. Each function below says what it reaches and why no public
API serves, so that a new pytest that moves one of these breaks here only.
Nothing of pytest is imported when this module is: the sensor's loader asks
about pytest's rewriting hook in processes that never import pytest.
"""
from __future__ import annotations

import contextlib
import inspect
import pathlib
import sys
import types
from typing import TYPE_CHECKING, Any, ContextManager

if TYPE_CHECKING:
    import ast
    import types
    from collections.abc import Callable, Generator, Iterator, Mapping, Sequence

    import pytest

_REWRITE_MODULE = "_pytest.assertion.rewrite"


# ---- The terminal reporter.


def terminal_reporter(config: pytest.Config) -> Any:
    """The session's terminal reporter, None without one.

    Found by its name, else among all the plugins: the plugin framework
    pytest imports may be the project's own copy, and a broken lookup by
    name there must not leave a worker writing to a terminal it does not
    own (pytest 7-9: the reporter registers itself as "terminalreporter")."""
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None:
        from _pytest.terminal import TerminalReporter

        reporter = next((p for p in config.pluginmanager.get_plugins() if isinstance(p, TerminalReporter)), None)
    return reporter


def quiet_terminal(config: pytest.Config) -> None:
    """Sends what the terminal reporter writes to ``os.devnull`` (a process
    whose output would repeat another's).

    pytest 7-9: the reporter's writer is its private ``_tw``, made by
    ``_pytest.config.create_terminal_writer``; there is no public way to
    point the reporter elsewhere, and unregistering it would take it from
    the plugins that write through it."""
    reporter = terminal_reporter(config)
    if reporter is not None:
        import os

        from _pytest.config import create_terminal_writer

        reporter._tw = create_terminal_writer(config, open(os.devnull, "w"))
        _mute_test_reports(config, reporter)


# The reporter's hooks that write a test's progress and count its reports.
_PER_TEST_HOOKS = ("pytest_runtest_logstart", "pytest_runtest_logreport", "pytest_runtest_logfinish")


def _mute_test_reports(config: pytest.Config, reporter: Any) -> None:
    """The reporter's own per-test hooks do nothing in this process: what
    they write goes nowhere, and the process that reports the run calls
    its reporter's with the same reports (which asks the plugins'
    ``pytest_report_teststatus`` once per report, as a plain run does, not
    once more here). The reporter stays registered for the plugins that
    write through it.

    pluggy 1.x: a hook calls each implementation's ``HookImpl.function``
    (``HookCaller.get_hookimpls``); no public API takes one plugin's
    implementation out of a hook while the plugin stays registered."""
    for name in _PER_TEST_HOOKS:
        caller = getattr(config.hook, name, None)
        if caller is None:
            continue
        for impl in caller.get_hookimpls():
            if impl.plugin is not reporter or getattr(impl, "hookwrapper", False) or getattr(impl, "wrapper", False):
                continue
            try:
                impl.function = _ignore
            except AttributeError:
                pass


def _ignore(*args: Any) -> None:
    return None


def terminal_collection_start(config: pytest.Config) -> None:
    """What the terminal reporter writes as a collection starts, for a
    process that does not collect itself.

    pytest 7-9: the reporter's own ``pytest_collection`` implementation, a
    method of the reporter that takes no argument."""
    start = getattr(terminal_reporter(config), "pytest_collection", None)
    if start is not None:
        start()


def terminal_collection_end(config: pytest.Config, collected: int, deselected: int) -> None:
    """What the terminal reporter writes as a collection that another process
    made ends: ``collected`` tests, ``deselected`` of them; the deselected
    tests count in the run's final line.

    pytest 7-9: the reporter counts the collected tests in its
    ``_numcollected`` and the deselected ones in its stats, from the
    collection's reports and ``pytest_deselected`` (whose items this process
    does not have), and writes the line with ``report_collect(final=True)``."""
    reporter = terminal_reporter(config)
    if reporter is None or not hasattr(reporter, "_numcollected") or not hasattr(reporter, "report_collect"):
        return
    reporter._numcollected = collected
    if deselected:
        # pytest keeps the deselected items there; plugins read each entry's
        # attributes (``entry.__dict__``), so each stands for one by an
        # object of its own, holding nothing.
        reporter._add_stats("deselected", [types.SimpleNamespace() for _ in range(deselected)])
    reporter.report_collect(True)


@contextlib.contextmanager
def terminal_written_to(config: pytest.Config, file: Any) -> Any:
    """What the terminal reporter writes in the block goes to ``file``; its
    own state (the current line, the path it last named) goes on as if it
    had reached the terminal.

    pytest 7-9: the reporter's ``_tw`` is a ``TerminalWriter`` writing to its
    private ``_file``."""
    writer = getattr(terminal_reporter(config), "_tw", None)
    if writer is None or not hasattr(writer, "_file"):
        yield
        return
    terminal, writer._file = writer._file, file
    try:
        yield
    finally:
        writer._file = terminal


# ``terminal_capture_position`` of a report logged while a ``capfd``
# fixture's capture holds the standard output.
FIXTURE_CAPTURE = -1


def terminal_capture_position(config: pytest.Config) -> int | None:
    """Where the standard output captured for the running test phase stands
    now (bytes written to it), when what the terminal reporter writes lands
    there too; FIXTURE_CAPTURE when it lands in the capture of a ``capfd``
    fixture the test holds; else None.

    That is pytest's capture of the file descriptors (the default) while it
    is on (not suspended): the reporter writes to the process's standard
    output, whose descriptor the capture redirects, so a report logged at
    such a time (a unittest subtest's) has its progress written into the
    test's captured output, or into the fixture's, where the test may read
    it.

    pytest 7-9: the ``CaptureManager``'s ``_global_capturing`` and
    ``_capture_fixture`` (whose ``_capture``), ``MultiCapture``'s ``_state``
    and the ``FDCapture``'s ``targetfd`` and ``tmpfile`` are not public."""
    capman = config.pluginmanager.get_plugin("capturemanager")
    multi = getattr(capman, "_global_capturing", None)
    if getattr(multi, "_state", None) not in ("started", "resumed"):
        return None
    out = getattr(multi, "out", None)
    tmpfile = getattr(out, "tmpfile", None)
    if getattr(out, "targetfd", None) != 1 or tmpfile is None or getattr(out, "_state", None) != "started":
        return None
    fixture = getattr(capman, "_capture_fixture", None)
    if fixture is not None and getattr(getattr(fixture, "captureclass", None), "__name__", "").startswith("FD"):
        held = getattr(fixture, "_capture", None)
        held_out = getattr(held, "out", None)
        if (getattr(held, "_state", None) in ("started", "resumed") and getattr(held_out, "targetfd", None) == 1
                and getattr(held_out, "_state", None) == "started"):
            return FIXTURE_CAPTURE
        return None
    import os

    try:
        return os.lseek(tmpfile.fileno(), 0, os.SEEK_CUR)
    except (OSError, ValueError, AttributeError):
        return None


def terminal_report_written_here(config: pytest.Config, report: Any, first: bool) -> bool:
    """Writes to this process's standard output what its terminal reporter,
    quiet here (``quiet_terminal``), writes for ``report``; whether it did.
    ``first``: the first such report of its test, before which the reporter
    takes the state it has as the test starts (where its line begins).

    pytest 7-9: the reporter's ``pytest_runtest_logstart`` and
    ``pytest_runtest_logreport`` methods; the latter asks the plugins for the
    report's status and writes its letter (or its line, verbose)."""
    reporter = terminal_reporter(config)
    logreport = getattr(reporter, "pytest_runtest_logreport", None)
    logstart = getattr(reporter, "pytest_runtest_logstart", None)
    if logreport is None or logstart is None:
        return False
    import io
    import os

    out = io.StringIO()
    try:
        if first:
            with terminal_written_to(config, io.StringIO()):
                logstart(nodeid=report.nodeid, location=report.location)
        with terminal_written_to(config, out):
            logreport(report=report)
        data = out.getvalue().encode("utf-8", "replace")
        while data:
            data = data[os.write(1, data):]
    except Exception:
        return False
    return True


def subtest_report_sent_as(report: Any, data: Mapping[str, Any]) -> None:
    """Gives a subtest report read back from its serialized form the
    parameters it was sent with.

    pytest 9: a ``SubtestContext`` turns its parameters into their reprs as
    it is made, and again as it is read back (``_from_json`` makes a new
    one), so that ``n=1`` would come back shown as ``n='1'``; pytest 7-8's
    plugin keeps them as they are, and this changes nothing there."""
    context = getattr(report, "context", None)
    sent = data.get("_subtest.context")
    kwargs = sent.get("kwargs") if isinstance(sent, dict) else None
    if context is None or not isinstance(kwargs, dict) or getattr(context, "kwargs", None) == kwargs:
        return
    try:
        object.__setattr__(context, "kwargs", dict(kwargs))
    except (AttributeError, TypeError):
        pass


def collect_error_as_made(report: Any) -> None:
    """Gives a failed collection report read back from its serialized form
    the kind of explanation pytest made for it.

    pytest 7-9: a collection error given as text (a test module that does
    not import) is made a ``_pytest.reports.CollectErrorRepr``, which
    serializes as its text; read back, the text alone makes the short
    summary add its first line ("ERROR x.py - ImportError while ...") where
    a plain run shows the node id only."""
    if not getattr(report, "failed", False) or not isinstance(getattr(report, "longrepr", None), str):
        return
    from _pytest import reports

    if isinstance(report, reports.CollectReport) and hasattr(reports, "CollectErrorRepr"):
        report.longrepr = reports.CollectErrorRepr(str(report.longrepr))


def failed_subtests(config: pytest.Config, node: Any) -> int:
    """How many subtests of ``node`` (an item, or a report of it) failed so
    far in this process, as pytest counts them for the ``subtests`` fixture
    (a unittest subtest's failure is not counted): a test whose count is
    not 0 fails with "contains N failed subtests" when the terminal
    reporter sees its passing report.

    pytest 9: ``_pytest.subtests.failed_subtests_key``, a stash entry of the
    config by the node's id (``_subtest_count_key``); pytest 7-8's plugin
    keeps no count (0 here)."""
    counts = _failed_subtest_counts(config)
    if counts is None:
        return 0
    key = _subtest_count_key(node)
    return counts[key] if key in counts else 0


def add_failed_subtests(config: pytest.Config, node: Any, count: int) -> None:
    """Adds to the count of ``failed_subtests`` the failed subtests of a
    test that ran in another process."""
    counts = _failed_subtest_counts(config)
    if counts is not None and count:
        counts[_subtest_count_key(node)] += count


def _failed_subtest_counts(config: pytest.Config) -> Any:
    key = getattr(sys.modules.get("_pytest.subtests"), "failed_subtests_key", None)
    return config.stash.get(key, None) if key is not None else None


def _subtest_count_key(node: Any) -> Any:
    """The key of a test's count in ``_failed_subtest_counts``, as pytest's
    own plugin keys it: pytest 9.2 and later, the structured id that its
    nodes and reports have as ``id``; pytest 9.0 and 9.1, which have no
    such property, the node id string."""
    return node.id if isinstance(getattr(type(node), "id", None), property) else node.nodeid


# ---- Fixtures and the set-up state of a session.


def fixture_defs(item: pytest.Item) -> Mapping[str, Sequence[pytest.FixtureDef[Any]]] | None:
    """The fixture definitions an item's fixtures resolve to, by name (the
    last of each sequence is the one the item gets); None for an item that
    has no fixtures of pytest's kind (a doctest, a plugin's own item).

    pytest 7-9: ``Function._fixtureinfo.name2fixturedefs``; the public
    ``fixturenames`` gives the names only."""
    info = getattr(item, "_fixtureinfo", None)
    return getattr(info, "name2fixturedefs", None)


def fixture_names(item: pytest.Item) -> Sequence[str]:
    """The names of the fixtures an item uses, in pytest's order (empty for
    an item without fixtures of pytest's kind).

    pytest 8-9: ``fixturenames`` of a test function and of a doctest item;
    pytest 7: a doctest item has none, its ``_fixtureinfo`` (made as it
    sets up) holds them, as the function's does, in ``names_closure``."""
    names = getattr(item, "fixturenames", None)
    if names is None:
        names = getattr(getattr(item, "_fixtureinfo", None), "names_closure", None)
    return names if names is not None else ()


def requested_fixture_defs(item: pytest.Item) -> dict[str, pytest.FixtureDef[Any]] | None:
    """The fixture definitions the item's request has resolved so far, by
    name: those collected for it and those requested through
    ``request.getfixturevalue``, in the test's body or in a fixture's (the
    requests of its fixtures share the item's table). None when the item
    has no request, or its table cannot be read.

    pytest 7-9: ``FixtureRequest._fixture_defs`` of ``Function._request``
    (the runner drops the request after the teardown)."""
    defs = getattr(getattr(item, "_request", None), "_fixture_defs", None)
    return dict(defs) if isinstance(defs, dict) else None


def fixture_function_types() -> tuple[type, ...]:
    """The types of what ``@pytest.fixture`` leaves in a module in place of
    the function it decorates, other than a plain function.

    pytest 8.4-9: ``_pytest.fixtures.FixtureFunctionDefinition``, a wrapper
    holding the function and its (frozen) marker; pytest 7-8.3 leave the
    function itself."""
    try:
        from _pytest import fixtures
    except ImportError:
        return ()
    found = getattr(fixtures, "FixtureFunctionDefinition", None)
    return (found,) if isinstance(found, type) else ()


# ---- The test loop.

_PROTOCOL_HOOK = "pytest_runtest_protocol"


def run_from_pytests_loop(session: pytest.Session, own: object, stand_in: Callable[[Callable[[], Any]], Any]) -> bool:
    """Whether pytest's own test loop is set to call ``stand_in(before)``
    (the vassal's run of the engine) in place of the protocol hook of its first
    test, so that the workers forked there run their tests on the frame of
    pytest's loop, at its line, as a plain run does: a stack a test walks or
    prints shows no frame of the package above the test. ``before`` puts the
    hook back; the caller's implementation of the loop hook (``own``'s) then
    returns None so that pytest's comes next.

    Only where pytest's loop would call the hook at all, and next: no other
    plugin implements the loop hook between ``own``'s and pytest's (an
    implementation of its own would run instead), and the run has tests,
    lists more than what it collected, and was not stopped by collection
    errors (pytest's loop raises on those before any test).

    pytest 7-9: ``_pytest.main.pytest_runtestloop`` calls
    ``item.config.hook.pytest_runtest_protocol(item=item, nextitem=...)``
    for each of ``session.items`` in turn; the hook relay (or pytest's proxy
    of it) keeps the caller as an attribute, replaced on the instance."""
    import functools

    try:
        from _pytest import main
    except ImportError:
        return False
    loop = getattr(main, "pytest_runtestloop", None)
    config = session.config
    if loop is None or not session.items or getattr(config.option, "collectonly", False) or \
            session.shouldfail or session.shouldstop:
        return False
    if session.testsfailed and not getattr(config.option, "continue_on_collection_errors", False):
        return False
    # pluggy calls the implementations last first.
    called = [impl for impl in reversed(config.pluginmanager.hook.pytest_runtestloop.get_hookimpls())
              if not getattr(impl, "hookwrapper", False) and not getattr(impl, "wrapper", False)]
    mine = [i for i, impl in enumerate(called) if impl.plugin is own]
    if len(mine) != 1 or mine[0] + 1 >= len(called) or called[mine[0] + 1].function is not loop:
        return False
    hook = session.items[0].config.hook
    try:
        held = vars(hook)
    except TypeError:
        return False
    before: Callable[[], Any]
    if _PROTOCOL_HOOK in held:
        before = functools.partial(setattr, hook, _PROTOCOL_HOOK, held[_PROTOCOL_HOOK])
    else:
        before = functools.partial(delattr, hook, _PROTOCOL_HOOK)
    # A builtin function: pytest's call of it counts into the recursion depth
    # as its call of the hook caller does, which the run then gives back.
    call = stand_in(before)
    try:
        setattr(hook, _PROTOCOL_HOOK, call)
        if getattr(hook, _PROTOCOL_HOOK) is call:
            return True
    except (AttributeError, TypeError):
        return False
    before()
    return False


def set_up_nodes(session: pytest.Session) -> list[Any] | None:
    """The nodes whose set-up is in force, outermost (the session) first;
    None when the session keeps no such state.

    pytest 7-9: ``Session._setupstate.stack`` (a dict by node since 7.0),
    which only pytest's runner reads."""
    state = getattr(session, "_setupstate", None)
    return None if state is None else list(state.stack)


def tear_down_to(session: pytest.Session, nextitem: pytest.Item | None) -> None:
    """Tears down what ``nextitem`` (None: nothing) does not share, as
    pytest's runner does after a test, raising the first error.

    pytest 7-9: ``SetupState.teardown_exact(nextitem)`` (its signature since
    7.0)."""
    __tracebackhide__ = True
    session._setupstate.teardown_exact(nextitem)


def runtestloop_frame(frame: types.FrameType | None) -> types.FrameType | None:
    """pytest's own test loop's frame among ``frame`` and its callers, or
    None: where the engine runs from that loop (``run_from_pytests_loop``),
    the frame under every test of a worker.

    pytest 7-9: ``_pytest.main.pytest_runtestloop`` names the test it runs
    ``item``, its index in ``session.items`` ``i`` and the test after it
    ``nextitem``, the two it passes to the protocol hook."""
    try:
        from _pytest import main
    except ImportError:
        return None
    code = getattr(getattr(main, "pytest_runtestloop", None), "__code__", None)
    while frame is not None and code is not None:
        if frame.f_code is code:
            return frame
        frame = frame.f_back
    return None


def own_capture_files(config: pytest.Config) -> None:
    """Gives this process (a worker forked from the process that set up
    pytest's capture) capture files of its own for standard output and
    error.

    pytest's capture of the file descriptors writes to a temporary file it
    opened before the fork: every worker would share it, with its file
    position, and one worker's reading of its test's output (which empties
    the file) would take what another's test printed, or lose it. What the
    file held at the fork is the forking process's, not this one's.

    The capture's file objects stay as they are: ``sys.stdout`` and
    ``sys.stderr`` are those objects while the capture runs, and the
    program may hold them since its import (a logger that pickles itself as
    "stdout" when its file is the ``sys.stdout`` it saw then). Only the
    descriptor under each is pointed at a new temporary file.

    pytest 7-9: the ``CaptureManager``'s ``_global_capturing`` and its
    ``FDCapture`` objects (``targetfd``, ``tmpfile``, ``_state``) are not
    public; the file is unbuffered, as ``FDCapture`` makes it."""
    import os
    import tempfile

    capman = config.pluginmanager.get_plugin("capturemanager")
    multi = getattr(capman, "_global_capturing", None)
    for cap in (getattr(multi, "out", None), getattr(multi, "err", None)):
        tmpfile: Any = getattr(cap, "tmpfile", None)
        if cap is None or getattr(cap, "targetfd", None) not in (1, 2) or tmpfile is None or \
                not hasattr(tmpfile, "buffer"):
            continue
        try:
            fd = tmpfile.fileno()
        except (OSError, ValueError):
            continue
        with tempfile.TemporaryFile(buffering=0) as fresh:
            os.dup2(fresh.fileno(), fd, inheritable=False)
        if getattr(cap, "_state", None) == "started":
            os.dup2(fd, cap.targetfd)


def hide_set_up(session: pytest.Session, chain: Sequence[Any]) -> Callable[[], None] | None:
    """Before pytest's runner tears down after a test: takes the nodes set
    up that ``chain`` (a next test's ``listchain()``) starts with out of its
    sight, so that whatever next item it was told, it tears down the others
    only. Returns the call that puts them back, outermost first, once it is
    done (None when the session keeps no such state).

    pytest 7-9: ``SetupState.stack`` is a dict by node, outermost first;
    ``teardown_exact(nextitem)`` pops it from the end while its nodes are
    not those ``nextitem.listchain()`` starts with (all of them for None).
    What remains visible never starts with the session, the first node of
    every chain, so it pops all of that."""
    state = getattr(session, "_setupstate", None)
    stack = getattr(state, "stack", None)
    if not isinstance(stack, dict):
        return None
    kept: dict[Any, Any] = {}
    for node in list(stack):
        if len(kept) >= len(chain) or chain[len(kept)] is not node:
            break
        kept[node] = stack.pop(node)

    def restore() -> None:
        rest = dict(stack)
        stack.clear()
        stack.update(kept)
        stack.update(rest)

    return restore


def item_capture(item: pytest.Item, when: str) -> ContextManager[Any]:
    """Captures the output of ``item``'s phase ``when`` as pytest's runner
    does (into the item's report sections), or nothing without capturing.

    pytest 7-9: the ``CaptureManager`` (plugin "capturemanager") and its
    ``item_capture`` are not public."""
    capture = item.config.pluginmanager.get_plugin("capturemanager")
    capturing = getattr(capture, "item_capture", None)
    if capturing is None:
        return contextlib.nullcontext()
    manager = capturing(when, item)
    return _as_old_style_wrapper(manager) if _wraps_phase_old_style(item.config, capture, when) else manager


def _wraps_phase_old_style(config: pytest.Config, plugin: Any, when: str) -> bool:
    """Whether pytest runs ``plugin``'s hook of phase ``when`` as an
    old-style hook wrapper (pytest 7), one that an exception of the phase
    does not reach: the capture pytest 7 runs in it adds its report
    sections after its ``yield``, not in a ``finally``.

    pluggy 1.x: ``HookImpl.hookwrapper`` of the hook's implementations."""
    caller = getattr(getattr(config, "hook", None), "pytest_runtest_" + when, None)
    if caller is None:
        return False
    return any(impl.plugin is plugin and getattr(impl, "hookwrapper", False) for impl in caller.get_hookimpls())


@contextlib.contextmanager
def _as_old_style_wrapper(manager: ContextManager[Any]) -> Generator[None, None, None]:
    """``manager`` around the body as an old-style hook wrapper is around
    its hook: the body's exception is not thrown into it, which ends as
    after a body that returned, and the exception goes on after it."""
    manager.__enter__()
    try:
        yield
    finally:
        manager.__exit__(None, None, None)


def report_sections(item: pytest.Item) -> list[tuple[str, str, str]] | None:
    """The (phase, kind, text) of what ``item``'s captures took so far, in
    order, as its reports' sections are made from them; None when unknown.

    pytest 7-9: ``Item._report_sections``, which ``add_report_section``
    fills, is not public."""
    sections = getattr(item, "_report_sections", None)
    return sections if isinstance(sections, list) else None


def junit_writer(config: pytest.Config) -> Any:
    """The JUnit XML writer of the run (``--junitxml``), or None.

    pytest 7-9: ``LogXML``, in the config's stash under
    ``_pytest.junitxml.xml_key``, is not public."""
    try:
        from _pytest import junitxml

        return config.stash.get(junitxml.xml_key, None)
    except Exception:
        return None


def junit_case(writer: Any, report: Any) -> Any:
    """The test case of ``report``'s test that the JUnit XML writer
    (``junit_writer``) has open, which ``rewrite_junit_output`` writes to
    later; None when unknown.

    pytest 7-9: ``LogXML.node_reporter`` returns the test's open
    ``_NodeReporter``; neither is public."""
    try:
        return writer, writer.node_reporter(report)
    except Exception:
        return None


def rewrite_junit_output(case: Any, report: Any) -> None:
    """Writes the captured output of ``report``, a teardown report, into
    its test case (``junit_case``) again, as the JUnit writer writes a
    teardown report's: the test case was written with fewer sections.

    pytest 7-9: a written ``_NodeReporter``'s ``to_xml`` returns its
    element; a ``_NodeReporter`` of its own writes the output
    (``write_captured_output``) as the writer does, into its ``nodes``. The
    writer writes a passed teardown's output only with
    ``log_passing_tests``; then the "system-out" and "system-err" of the
    test case are that output's alone."""
    try:
        from _pytest import junitxml

        xml, reporter = case
        if report.passed and not xml.log_passing_tests:
            return
        element = reporter.to_xml()
        fresh = junitxml._NodeReporter(report.nodeid, xml)
        fresh.write_captured_output(report)
        for old in [child for child in element if child.tag in ("system-out", "system-err")]:
            element.remove(old)
        for node in fresh.nodes:
            element.append(node)
    except Exception:
        pass


def merge_junit_cases(case: Any, late: Any) -> bool:
    """Moves ``late``, the test case the JUnit writer made for a teardown
    error of a test reported later than its teardown (``junit_case`` both),
    into ``case``, the one it wrote for the test: the writer has both in one
    test case when the error comes with the test's teardown report, unless
    the test's call failed (then the error gets a test case of its own).
    The late report's captured output is the whole test's, as a teardown
    report's is. False when it left them as they were.

    pytest 7-9: a written ``_NodeReporter``'s ``to_xml`` returns its
    element; ``LogXML.node_reporters_ordered`` lists the cases it writes;
    neither is public."""
    try:
        xml, reporter = case
        late_xml, late_reporter = late
        if late_xml is not xml or late_reporter is reporter:
            return False
        element, extra = reporter.to_xml(), late_reporter.to_xml()
        if any(child.tag == "failure" for child in element):
            return False
        if (extra.get("classname"), extra.get("name")) != (element.get("classname"), element.get("name")):
            return False
        ordered = xml.node_reporters_ordered
        if late_reporter not in ordered:
            return False
        ordered.remove(late_reporter)
        for old in [child for child in element if child.tag in ("system-out", "system-err")]:
            element.remove(old)
        for child in extra:
            if child.tag != "properties":
                element.append(child)
        element.set("time", "%.3f" % (float(element.get("time", 0)) + float(extra.get("time", 0))))
        return True
    except Exception:
        return False


def item_log_capture(item: pytest.Item, when: str) -> ContextManager[Any]:
    """Captures the log records of ``item``'s phase ``when`` as pytest's
    logging plugin does around a phase (into the item's report sections,
    and for its ``caplog``), or nothing without the plugin.

    pytest 7-9: the ``LoggingPlugin`` (plugin "logging-plugin"), its
    ``_runtest_for`` (a generator in pytest 7 and 8, a context manager
    since 9.0) and the item's stash keys of ``caplog`` are not public."""
    plugin = item.config.pluginmanager.get_plugin("logging-plugin")
    runtest_for = getattr(plugin, "_runtest_for", None)
    if runtest_for is None:
        return contextlib.nullcontext()
    return _log_capture(plugin, runtest_for, item, when)


@contextlib.contextmanager
def _log_capture(plugin: Any, runtest_for: Any, item: pytest.Item, when: str) -> Generator[None, None, None]:
    try:
        from _pytest import logging as pytest_logging

        records_key, handler_key = pytest_logging.caplog_records_key, pytest_logging.caplog_handler_key
        if records_key not in item.stash:
            item.stash[records_key] = {}
        plugin.log_cli_handler.set_when(when)
        capture = runtest_for(item, when)
        if inspect.isgenerator(capture):
            generator = capture
            capture = contextlib.contextmanager(lambda: (yield from generator))()
        if _wraps_phase_old_style(item.config, plugin, when):
            capture = _as_old_style_wrapper(capture)
    except Exception:
        yield
        return
    try:
        with capture:
            yield
    finally:
        # As the plugin's teardown hook leaves them: gone.
        if records_key in item.stash:
            del item.stash[records_key]
        if handler_key in item.stash:
            del item.stash[handler_key]


def _live_log_handler(config: pytest.Config) -> Any:
    """The logging plugin's live log handler when the live log is on, else
    None.

    pytest 7-9: the plugin's ``log_cli_handler`` is a private
    ``_LiveLoggingStreamHandler`` (its phase ``_when``, set by its
    ``set_when``) when the live log is on, a ``_LiveLoggingNullHandler``
    when it is off."""
    plugin = config.pluginmanager.get_plugin("logging-plugin")
    handler = getattr(plugin, "log_cli_handler", None)
    try:
        from _pytest.logging import _LiveLoggingStreamHandler
    except ImportError:
        return None
    return handler if isinstance(handler, _LiveLoggingStreamHandler) else None


def keep_live_log(config: pytest.Config, keep: Callable[[str, str], None]) -> bool:
    """Has the live log's handler of pytest's logging plugin (``-o
    log_cli=true``) hand each record it would write to the terminal to
    ``keep``, as (phase, formatted record), and write nothing: this
    process's terminal is quiet, and the process that reports the run
    writes them in their places (``write_live_log``). False when the live
    log is off.

    pytest 7-9: see ``_live_log_handler``; no public hook sees the records
    the handler writes."""
    import logging

    handler = _live_log_handler(config)
    if handler is None:
        return False

    def emit(record: logging.LogRecord) -> None:
        try:
            text = handler.format(record)
        except Exception:
            handler.handleError(record)  # as the stream handler's own emit
            return
        keep(str(getattr(handler, "_when", None) or ""), text)

    handler.emit = emit
    return True


def write_live_log(config: pytest.Config, kept: Sequence[Sequence[str]]) -> None:
    """Writes records that ``keep_live_log`` kept where another process ran
    the test, through this process's live log handler, each in its phase
    as the handler writes its own records: under the phase's title, on a
    line of its own after a test's outcome.

    pytest 7-9: see ``_live_log_handler``; the handler's ``set_when``
    starts a phase, and its ``emit`` writes a record through its formatter,
    which is swapped here for one that writes the record as it was
    formatted."""
    import logging

    handler = _live_log_handler(config) if kept else None
    if handler is None:
        return
    formatter = handler.formatter
    handler.setFormatter(logging.Formatter("%(message)s"))
    try:
        when = None
        for phase, text in kept:
            if phase != when:
                when = phase
                handler.set_when(phase or None)
            handler.emit(logging.makeLogRecord({"msg": text}))
    finally:
        handler.setFormatter(formatter)


def keep_terminal_after_capture(config: pytest.Config) -> None:
    """Points the descriptors that pytest's global capture saved for standard
    output and error at the files descriptors 1 and 2 now name.

    The session's own capture of the terminal starts before pytest's, so the
    descriptors pytest saved (and puts back whenever it suspends or ends its
    capture) are those of the session's capture, whose reader is gone once
    the session closed: what pytest writes later (its summary, held in a
    buffered standard output until the end when that is a file or a pipe)
    would fail there (EPIPE) and be lost, and the run end with status 1.
    Only a capture that is suspended (the descriptors are then its saved
    ones, or what the session's capture put back) is touched.

    pytest 7-9: the ``CaptureManager``'s ``_global_capturing`` and its
    ``FDCapture`` objects (``targetfd``, ``targetfd_save``, ``_state``) are
    not public."""
    import os

    capman = config.pluginmanager.get_plugin("capturemanager")
    multi = getattr(capman, "_global_capturing", None)
    for cap in (getattr(multi, "out", None), getattr(multi, "err", None)):
        fd, saved = getattr(cap, "targetfd", None), getattr(cap, "targetfd_save", None)
        if fd not in (1, 2) or not isinstance(saved, int) or getattr(cap, "_state", None) != "suspended":
            continue
        try:
            if not os.path.samestat(os.fstat(fd), os.fstat(saved)):
                os.dup2(fd, saved)
        except OSError:
            pass


# ---- The hook wrappers of the worker, whose frames a failure must not show.


def fixture_setup_wrapper(function: Callable[..., Generator[None, Any, Any]]) -> Callable[..., Any]:
    """``function(self, fixturedef, request)``, a new-style hook wrapper of
    ``pytest_fixture_setup`` (its ``yield`` gives the fixture's value or
    raises its error), marked as a wrapper of the installed pluggy.

    pluggy 1.1 and later run new-style wrappers (``wrapper=True``); pluggy
    1.0, which pytest 7 allows, knows only the old style, whose wrapper is
    given an outcome object and cannot see the error pass. There the error's
    traceback keeps pluggy's frames of the old-style wrapper."""
    import pytest

    if "wrapper" in inspect.signature(pytest.hookimpl).parameters:
        return pytest.hookimpl(wrapper=True)(function)

    def old_style(self: Any, fixturedef: Any, request: Any) -> Generator[None, Any, None]:
        inner = function(self, fixturedef, request)
        next(inner)
        outcome = yield
        try:
            if outcome.excinfo is None:
                inner.send(outcome.get_result())
            else:
                inner.throw(outcome.excinfo[1])
        except BaseException:  # its end, or the fixture's own error passing
            pass

    return pytest.hookimpl(hookwrapper=True)(old_style)


def drop_wrapper_frames(error: BaseException, wrapper: Callable[..., Any]) -> None:
    """Takes out of the traceback of ``error``, and of the errors it chains,
    the entries a new-style hook wrapper ``wrapper`` added as the error went
    through it: the wrapper's own, and the one before it of the hook
    caller's frame that threw the error into the wrapper.

    pluggy 1.1-1.x: ``_multicall`` throws an implementation's error into each
    wrapper at its ``yield``; the caller's frame then holds the error both
    before the wrapper's entry (the throw) and after it (the implementation
    it called), where a call without the wrapper holds it once. Only such an
    entry, between two of one frame, is taken; the first entry of a traceback
    (the frame that caught the error) always stays."""
    code = getattr(wrapper, "__code__", None)
    todo: list[BaseException | None] = [error]
    seen = set()
    while todo:
        err = todo.pop()
        if err is None or id(err) in seen:
            continue
        seen.add(id(err))
        todo += (err.__cause__, err.__context__)
        entries = []
        tb = err.__traceback__
        while tb is not None:
            entries.append(tb)
            tb = tb.tb_next
        dropped: set[int] = set()
        for i in range(2, len(entries) - 1):
            if entries[i].tb_frame.f_code is code and entries[i - 1].tb_frame is entries[i + 1].tb_frame:
                dropped.update((i - 1, i))
        if not dropped:
            continue
        kept = [tb for i, tb in enumerate(entries) if i not in dropped]
        for tb, after in zip(kept, kept[1:]):
            if tb.tb_next is not after:
                tb.tb_next = after


# ---- The assertion rewriting hook (the sensor's loader runs test modules
# and conftests as it does).


def is_rewrite_hook(loader: object) -> bool:
    """Whether ``loader`` is pytest's assertion rewriting hook (False
    whenever pytest is not imported).

    pytest 7-9: ``_pytest.assertion.rewrite.AssertionRewritingHook``, which
    pytest puts on ``sys.meta_path`` itself and does not export."""
    rewrite = sys.modules.get(_REWRITE_MODULE)
    hook = getattr(rewrite, "AssertionRewritingHook", None)
    return hook is not None and type(loader) is hook


def rewritten_code(hook: Any, path: str) -> types.CodeType | None:
    """pytest's rewritten code of the test module at ``path``, as its
    rewriting hook's ``exec_module`` gets it: from its bytecode cache when
    that holds the current source's, else rewritten and compiled, and then
    written to the cache unless bytecode is not to be written.

    pytest 7-9: the cache's helpers (``get_cache_dir``, ``try_makedirs``,
    ``PYC_TAIL``, ``_read_pyc``, ``_rewrite_test``, ``_write_pyc``), the
    hook's ``config`` and ``_writing_pyc``, and the stash key
    ``assertstate_key``: the hook offers no call that gives the code
    without running the module."""
    from _pytest.assertion import rewrite as r

    fn = pathlib.Path(path)
    state = hook.config.stash[r.assertstate_key]
    write = not sys.dont_write_bytecode
    cache_dir = r.get_cache_dir(fn)
    if write and not r.try_makedirs(cache_dir):
        write = False
    pyc = cache_dir / (fn.name[:-3] + r.PYC_TAIL)
    code = r._read_pyc(fn, pyc, state.trace)
    if code is None:
        stamp, code = r._rewrite_test(fn, hook.config)
        if write:
            hook._writing_pyc = True
            try:
                r._write_pyc(state, code, stamp, pyc)
            finally:
                hook._writing_pyc = False
    return code


def mark_rewritten(hook: Any, name: str, path: str) -> None:
    """Tells the hook that it rewrote module ``name`` (from ``path``), as its
    own ``exec_module`` notes it: the record serves the module's resources
    (``importlib.resources``) and tells pytest, when a plugin later asks for
    the module to be rewritten, that it was.

    pytest 7-9: ``AssertionRewritingHook._rewritten_names``."""
    try:
        hook._rewritten_names[name] = pathlib.Path(path)
    except (AttributeError, TypeError):
        pass


def rewrite_asserts(hook: Any, tree: ast.Module, source: bytes, path: str) -> None:
    """Applies pytest's assertion rewrite to ``tree`` (the module's source
    ``source`` at ``path``), with the hook's configuration.

    pytest 7-9: ``_pytest.assertion.rewrite.rewrite_asserts(mod, source,
    module_path, config)``, the function the hook itself calls."""
    from _pytest.assertion.rewrite import rewrite_asserts as rewrite

    rewrite(tree, source, path, hook.config)


def rewrite_key(hook: Any) -> str | None:
    """A text naming what pytest's assertion rewrite of a module depends on
    besides its source and path: pytest's version and the settings the
    rewrite reads. None when they cannot be read.

    pytest 7-9: the rewriter reads the ini value
    ``enable_assertion_pass_hook`` of the hook's ``config``."""
    try:
        import _pytest

        version = _pytest.__version__
        pass_hook = hook.config.getini("enable_assertion_pass_hook")
    except Exception:
        return None
    return "pytest %s enable_assertion_pass_hook=%r" % (version, pass_hook)


def rewrite_exec_site(hook_type: type) -> tuple[str, int, dict[str, Any]] | None:
    """Where the rewriting hook's ``exec_module`` runs a module's body: the
    file and line of its ``exec(co, module.__dict__)`` and the globals of
    its module; None when pytest's source cannot be read or has no such
    line.

    pytest 7-9: the body of ``AssertionRewritingHook.exec_module``; a frame
    made to stand where pytest's stands keeps import-time code that looks
    at its caller seeing what it sees without the sensor."""
    fn = hook_type.exec_module  # type: ignore[attr-defined]
    try:
        lines, first = inspect.getsourcelines(fn)
        line = first + next(i for i, text in enumerate(lines) if text.strip() == "exec(co, module.__dict__)")
    except (OSError, TypeError, StopIteration):
        return None
    return fn.__code__.co_filename, line, fn.__globals__


# ---- Warnings of the collection.


def collect_warning_count() -> int | None:
    """How many warnings the innermost ``warnings.catch_warnings(record=True)``
    has recorded so far, None when no such recording is under way.

    pytest 7-9 record the collection's warnings that way
    (``_pytest.warnings.catch_warnings_for_item``) and hand them to
    ``pytest_warning_recorded`` only once the whole collection ends; while it
    goes on, the list is reachable only as the bound ``append`` that
    ``catch_warnings`` put in place of ``warnings._showwarnmsg_impl``
    (CPython 3.10-3.13)."""
    import warnings

    log = getattr(getattr(warnings, "_showwarnmsg_impl", None), "__self__", None)
    return len(log) if isinstance(log, list) else None
