"""Every set-up and teardown of a class, module or session fixture, and
every test, is a line "<pid> <event>" in the file FIXTURE_LOG names. A
test's set-up prints its node id, a fixture's teardown its name."""
import os
import time

import pytest

from app import cleanup, settings as app_settings


def log(event):
    with open(os.environ["FIXTURE_LOG"], "a") as f:
        f.write("%d %s\n" % (os.getpid(), event))


def scope(name):
    log("set up " + name)
    yield name
    log("tear down " + name)
    print("tore down " + name)  # the teardown's captured output
    if os.environ.get("FAIL_TEARDOWN") == name:
        raise RuntimeError("teardown of %s fails" % name)


@pytest.fixture(scope="session")
def server():
    yield from scope("session")
    cleanup.stop("session")  # run by this teardown alone


@pytest.fixture(scope="module")
def settings(request):
    """Set up for each module using it, running code that depends on the
    module."""
    if request.module.__name__.endswith("test_c"):
        value = app_settings.for_c()
    else:
        # Long enough for a worker to report what ran before the next set-up.
        time.sleep(float(os.environ.get("SETTINGS_PAUSE", "0")))
        value = app_settings.for_others()
    yield from scope("settings " + value)


@pytest.fixture(autouse=True)
def each(request):
    log("test " + request.node.nodeid)
    print(request.node.nodeid)  # names the test in what -rA shows
    yield
    assert request.node.nodeid != os.environ.get("FAIL_TEST")
