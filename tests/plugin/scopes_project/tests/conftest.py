"""Every set-up and teardown of a class, module or session fixture, and
every test, is a line "<pid> <event>" in the file FIXTURE_LOG names."""
import os

import pytest

from app import cleanup


def log(event):
    with open(os.environ["FIXTURE_LOG"], "a") as f:
        f.write("%d %s\n" % (os.getpid(), event))


def scope(name):
    log("set up " + name)
    yield name
    log("tear down " + name)
    if os.environ.get("FAIL_TEARDOWN") == name:
        raise RuntimeError("teardown of %s fails" % name)


@pytest.fixture(scope="session")
def server():
    yield from scope("session")
    cleanup.stop("session")  # run by this teardown alone


@pytest.fixture(autouse=True)
def each(request):
    log("test " + request.node.nodeid)
    yield
    assert request.node.nodeid != os.environ.get("FAIL_TEST")
