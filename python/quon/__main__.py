"""Command line of the package: ``python -m quon select [--trace] [--workers N]``.

``select`` shows which tests a run in the current directory would select
against its baselines, and how they would spread over workers, without running
anything (the selection report, and the selection trace with ``--trace``). On
CPython 3.13, where a run selects nothing, it says so and shows no selection.
"""
from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quon")
    commands = parser.add_subparsers(dest="command", required=True)
    select = commands.add_parser("select", help="print the tests a run here would select (dry run)")
    select.add_argument("--trace", action="store_true", help="also print the selection trace")
    select.add_argument("--workers", type=int, default=None, metavar="N", help="simulate N workers per node")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 0:
        parser.error("--workers must not be negative")
    from quon.sensor import loader, o3

    if not loader.SENSOR_SUPPORTED:
        # A run here selects nothing: no selection is shown that it would
        # not apply.
        print("quon select: CPython %d.%d has no line probes: a run here selects no tests, every test runs"
              % sys.version_info[:2])
        return 0
    try:
        o3.select_tests(args.workers, args.trace)
    except (o3.QuonUserError, OSError, RuntimeError, ImportError) as e:
        print("quon select: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
