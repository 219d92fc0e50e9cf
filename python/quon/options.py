"""The plugin's command-line options and ini values, from one table.

Each row is one setting: its command-line flag (the attribute of pytest's
option namespace is the flag without its dashes, "-" as "_":
``--quon-max-worker-mem-mb`` is ``quon_max_worker_mem_mb``), its type, its
default, its help, and where it has them the flag that turns it off and the
ini value that turns it on. ``TestSessionO3`` reads the attributes from
``early_config.known_args_namespace`` and has no defaults of its own: every
row's attribute exists after parsing, with the default given here.

- ``bool``: a flag that stores true; with ``off``, a second flag stores
  false into the same attribute (a default of None then means "not given");
- ``int``: a number (``metavar`` names it in the help);
- ``list``: a repeatable option, each use appending one text.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple

if TYPE_CHECKING:
    import pytest

GROUP = ("quon", "quon test acceleration")


class Ini(NamedTuple):
    """An ini value of the same type and default as its option."""

    name: str
    help: str


class Option(NamedTuple):
    flag: str
    type: type
    default: Any
    help: str
    metavar: str | None = None
    # The flag that stores false, and its help.
    off: tuple[str, str] | None = None
    ini: Ini | None = None

    @property
    def dest(self) -> str:
        return self.flag[2:].replace("-", "_")


OPTIONS: tuple[Option, ...] = (
    Option("--quon", bool, False,
           "Run the tests in parallel under quon, which records what each test uses and reports the tests no "
           "change since the baseline can affect; every test still runs unless --quon-skip-redundant is given "
           "(also: ini value quon = true).",
           ini=Ini("quon", "Run pytest with quon (as --quon).")),
    Option("--quon-trace", bool, False, "quon: log at trace level on the console and to telemetry."),
    Option("--quon-debug", bool, False, "quon: log at debug level."),
    Option("--quon-offline", bool, False, "quon: use no services (no local daemon, no result store, no baselines)."),
    Option("--quon-web-tunnel", bool, False, "quon: carry hub traffic through the WebSocket relay."),
    Option("--quon-canary", bool, False, "quon: use the canary section of the admin configuration."),
    Option("--quon-capture", bool, None, "quon: capture the terminal output through a pseudo-terminal.",
           off=("--quon-no-capture", "quon: do not capture the terminal output.")),
    Option("--quon-discover-deps", bool, False, "quon: a dependency-discovery run (every test alone, no baseline)."),
    Option("--quon-keep-modules", bool, False, "quon: keep loaded modules between tests."),
    Option("--quon-disable-sensors", bool, False, "quon: run without recording coverage (no baseline is saved)."),
    Option("--quon-tiny-tests", bool, False, "quon: batch very short tests."),
    Option("--quon-threaded-workers", bool, False,
           "quon: run the worker as an interpreter thread (one worker per node)."),
    Option("--quon-workers", int, None, "quon: workers per node (default: from the machine's cores).", metavar="N"),
    Option("--quon-no-baseline", bool, False, "quon: ignore stored baselines and run every test."),
    Option("--quon-stealing", bool, True, "quon: let idle workers steal queued tests (the default).",
           off=("--quon-no-stealing", "quon: no work stealing between workers.")),
    Option("--quon-baseline", list, None, "quon: select against this job's baseline (repeatable).",
           metavar="JOB_ID"),
    Option("--quon-rerun-failed", list, [], "quon: run only the tests that failed in this job (repeatable).",
           metavar="JOB_ID"),
    Option("--quon-max-worker-mem-mb", int, 0,
           "quon: restart a worker whose memory passes this many megabytes (0: no limit).", metavar="MB"),
    Option("--quon-skip-redundant", bool, None, "quon: skip the tests no change can affect.",
           off=("--quon-no-skip-redundant", "quon: run every test, also those no change can affect.")),
    Option("--quon-always-coverage", bool, None, "quon: record full coverage for every test.",
           off=("--quon-no-always-coverage", "quon: record coverage only where it is needed.")),
    Option("--quon-tolerate-threads", bool, False,
           "quon: go on when other threads (of a plugin, a .pth file, sitecustomize) are running as the run forks "
           "its processes; they are not copied into the forked ones (also: ini value quon_tolerate_threads = true).",
           ini=Ini("quon_tolerate_threads", "quon: as --quon-tolerate-threads.")),
)

# Ini values of no option: (name, help), read as text (None when unset).
TEXT_INI: tuple[Ini, ...] = (
    Ini("DJANGO_SETTINGS_MODULE", "Django settings module, set up before the tests are selected."),
)

def add_options(parser: pytest.Parser) -> None:
    """Adds the table's options (in its order, in quon's group of the help)
    and then its ini values to pytest's parser."""
    add = parser.getgroup(*GROUP).addoption
    for opt in OPTIONS:
        if opt.type is bool:
            add(opt.flag, action="store_true", dest=opt.dest, default=opt.default, help=opt.help)
            if opt.off is not None:
                flag, text = opt.off
                add(flag, action="store_false", dest=opt.dest, help=text)
        elif opt.type is int:
            add(opt.flag, type=int, dest=opt.dest, default=opt.default, metavar=opt.metavar, help=opt.help)
        elif opt.type is list:
            # Each parser its own list: argparse appends to a copy, but a
            # plugin could change the default itself.
            default = None if opt.default is None else list(opt.default)
            add(opt.flag, action="append", dest=opt.dest, default=default, metavar=opt.metavar, help=opt.help)
        else:
            raise TypeError("%s: no option of type %s" % (opt.flag, opt.type.__name__))
    for opt in OPTIONS:
        if opt.ini is not None:
            if opt.type is not bool:
                raise TypeError("%s: only a flag has an ini value" % opt.flag)
            parser.addini(opt.ini.name, type="bool", default=opt.default, help=opt.ini.help)
    for ini in TEXT_INI:
        parser.addini(ini.name, default=None, help=ini.help)
