"""Every test is a line "<pid> <node id>" in the file ORDER_LOG names, as
it starts: a process's lines are the order it ran its tests in."""
import os

import pytest


@pytest.fixture(autouse=True)
def order_log(request):
    with open(os.environ["ORDER_LOG"], "a") as f:
        f.write("%d %s\n" % (os.getpid(), request.node.nodeid))
