"""A pytest plugin (``-p suites_lines``) that writes the lines of the files
under ``$SUITES_LINES_ROOT`` that the run executed to ``$SUITES_LINES`` (JSON:
absolute path -> sorted line numbers), for mutants drawn only where some test
runs (a mutant of code no test runs kills nothing and costs a full run).

Through ``sys.monitoring`` (CPython 3.12 and later; elsewhere it records
nothing and writes no file), each line location reported once and then
disabled. Started when pytest imports the plugin, before conftests and the
project are imported, so import-time code counts too. For plain runs only:
it takes a monitoring tool id of its own.
"""
import json
import os
import sys

_TOOL = 4
_lines = {}
_root = os.environ.get("SUITES_LINES_ROOT")
_on = bool(os.environ.get("SUITES_LINES") and _root and hasattr(sys, "monitoring"))

if _on:
    _root = os.path.join(os.path.realpath(_root), "")
    _mon = sys.monitoring

    def _line(code, line):
        path = code.co_filename
        if path.startswith(_root):
            _lines.setdefault(path, set()).add(line)
        return _mon.DISABLE

    _mon.use_tool_id(_TOOL, "suites-lines")
    _mon.register_callback(_TOOL, _mon.events.LINE, _line)
    _mon.set_events(_TOOL, _mon.events.LINE)


def pytest_unconfigure(config):
    if not _on:
        return
    _mon.set_events(_TOOL, 0)
    with open(os.environ["SUITES_LINES"], "w", encoding="utf-8") as f:
        json.dump({p: sorted(ls) for p, ls in _lines.items()}, f)
