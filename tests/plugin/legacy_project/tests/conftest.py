import pytest

PROTOCOL_WRAPPED = set()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    # What plugins such as time-outs and reruns rely on: every test runs
    # inside the pytest_runtest_protocol hooks.
    PROTOCOL_WRAPPED.add(item.nodeid)
    yield


@pytest.fixture
def protocol_wrapped():
    return PROTOCOL_WRAPPED
