import sys

import pkg


def test_g():
    assert pkg.g() == "g"


def test_conn_is_the_subpackage():
    assert pkg.conn is sys.modules["pkg.conn"] and pkg.conn.h() == "h"


def test_star_import():
    assert pkg.f() == "a.conn" and sys.modules["pkg.a.conn"].name() == "a.conn"


def test_unrelated():
    assert True
