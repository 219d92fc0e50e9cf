"""``pytest --quon`` on sources in other encodings than UTF-8: a module with a
coding declaration imports under the sensor as under plain Python, its
functions are analysed like any other's (an edit of one selects only its
test), and a source Python itself cannot decode fails with Python's own
error."""
import sys

from shop_runs import make_shop

PROBES = sys.version_info < (3, 13)

NAMES = """\
# -*- coding: latin-1 -*-
# Noms accentu\xe9s : \xe9, \xe0, \xe7.
GREETING = "Caf\xe9"


def greet(name):
    return "%s, %s" % (GREETING, name)


def shout(name):
    return name.upper() + "!"
"""

TESTS = """\
# vim: set fileencoding=cp1252 :
# \u20ac signs and \xab quotes \xbb in a comment.
from app import names


def test_greet():
    assert names.greet("L\xe9a") == "Caf\xe9, L\xe9a"


def test_shout():
    assert names.shout("\xe9t\xe9") == "\xc9T\xc9!"
"""


def test_module_with_a_coding_declaration(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("enc-src")
    (src / "app").mkdir()
    (src / "tests").mkdir()
    (src / "app" / "__init__.py").write_text("")
    (src / "app" / "names.py").write_bytes(NAMES.encode("latin-1"))
    (src / "tests" / "test_names.py").write_bytes(TESTS.encode("cp1252"))
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    greet, shout = "tests/test_names.py::test_greet", "tests/test_names.py::test_shout"

    plain = run.pytest(quon=False)
    first = run.pytest()
    assert plain.returncode == first.returncode == 0, first.output[-3000:]
    assert first.outcomes == plain.outcomes == {greet: "passed", shout: "passed"}, first.output[-3000:]
    assert "not valid UTF-8" not in first.output and "cannot be decoded" not in first.output
    assert first.job_id, first.output[-2000:]

    names = run.root / "app" / "names.py"
    names.write_bytes(NAMES.replace('"!"', '"!" * 2').encode("latin-1"))
    edited = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert edited.returncode == 1, edited.output[-3000:]
    assert edited.outcomes[shout] == "failed", edited.output[-3000:]
    if PROBES:
        assert edited.ran == {shout}, edited.output[-3000:]


def test_source_python_cannot_decode_gets_pythons_error(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("enc-bad-src")
    (src / "app").mkdir()
    (src / "tests").mkdir()
    (src / "app" / "__init__.py").write_text("")
    (src / "app" / "bad.py").write_bytes(b"# coding: no-such-codec\nX = 1\n")
    (src / "tests" / "test_bad.py").write_text("def test_bad():\n    from app import bad\n")
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    plain = run.pytest(quon=False)
    res = run.pytest()
    assert plain.returncode == res.returncode == 1, res.output[-3000:]
    assert res.outcomes == plain.outcomes == {"tests/test_bad.py::test_bad": "failed"}, res.output[-3000:]
    assert "SyntaxError: unknown encoding: no-such-codec" in res.output, res.output[-3000:]
