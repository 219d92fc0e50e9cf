"""A pytest plugin (``-p suites_chain_probe``) for quon's workers: it times
the shared-state chain's ``follow`` (the CPU time of the process while it
runs, per test) and notes what ``follow`` answered for each test, so that two
builds can be compared on both (``chain_cost.py``).

Appends one line per test to ``$SUITES_CHAIN_PROBE/<pid>.tsv``: node id, the
CPU seconds ``follow`` took, whether the test shares state (keeps a state
span), and the node ids of the earlier tests it follows, sorted (``follow``
orders them by key, and keys hold object ids, which differ from run to run).
Nothing is written where the variable is unset or quon is not installed; the
file is opened and closed around each line, so a fork inherits nothing
pending.
"""
import os
import time

_OUT = os.environ.get("SUITES_CHAIN_PROBE")


def _wrap(chain_class):
    follow = chain_class.follow

    def timed_follow(self, item, *args, **kwargs):
        started = time.process_time()
        earlier, shares = follow(self, item, *args, **kwargs)
        took = time.process_time() - started
        try:
            with open(os.path.join(_OUT, "%d.tsv" % os.getpid()), "a", encoding="utf-8") as f:
                f.write("%s\t%.6f\t%d\t%s\n" % (item.nodeid, took, shares, "\x1f".join(sorted(earlier))))
        except OSError:
            pass
        return earlier, shares

    chain_class.follow = timed_follow


if _OUT:
    try:
        from quon import pytest_session
    except ImportError:
        pytest_session = None
    if pytest_session is not None:
        _wrap(pytest_session.SharedStateChain)
